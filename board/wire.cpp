// board/wire: the RS485 pair between the emulated board's UART and the USB
// RS485 adapter, run on the host beside one boot. QEMU holds both ends as
// socket chardevs (the board's UART and the adapter's usb-serial); this
// program connects to both and passes bytes as the board's transceiver would:
// the board's bytes reach the adapter only while the transceiver's direction
// input (a GPIO line, traced by QEMU or sampled by board/qmp-watch) is high,
// the adapter's reach the board only while it is low, and the board never
// hears itself. A case (cut wire, a wire that breaks after so many bytes, A
// and B swapped, an adapter that hears itself, another direction GPIO) is
// chosen by the guest: a line "WIRE-CASE
// NAME MODE GPIO" on its console; the wire answers "WIRE-OK NAME" to the
// adapter once the case is on. "WIRE-SYNC NAME B A" asks for the same answer
// once B more bytes from the board and A from the adapter have come and been
// judged: the guest waits for it before it changes the level again, since the
// bytes (on a socket) and the level (in a trace, or sampled over QMP) reach
// the wire on channels that keep no order between them. Both answers also
// wait for every level the guest set before its line: a trace is read again,
// and two samples are taken after the line was read.
//
// Usage: wire RUN-DIR pl061|levels [LEAKED-BYTE-IN-HEX...]
//   pl061:  RUN-DIR/gpio.trace holds QEMU's pl061_set_output lines (any line)
//   levels: RUN-DIR/gpio4.samples holds every sample of GPIO 4 that
//           board/qmp-watch took, "0"/"1" a line
//   LEAKED-BYTE: what the emulated UART sends as data when its divisor
//           changes; dropped before the first other byte of each case
// Writes to RUN-DIR: rs485.bin (every byte the board's UART sent), wire.log
// (each read: direction, level seen, passed or dropped, the bytes), and per
// case wire-NAME.b2a and wire-NAME.a2b (the bytes delivered each way) and
// wire-NAME.timeline (the followed line's levels and the bytes passed and
// dropped between them, in order). wire.carried has the timelines as they
// grow, for scripts/emulate to show, a line each: "case NAME GPIO" at a
// case's start, "level GPIO 0|1" (the followed line's level at the start and
// each change), "> HEX..." and "< HEX..." (bytes passed board to adapter, as
// delivered, and adapter to board), "x> HEX..." and "x< HEX..." (dropped),
// "leak HEX..." (the emulated UART's own, dropped); each line once nothing
// judged later can come before it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace {

std::string run_dir;
bool levels_source = false;

int board_fd = -1;
int adapter_fd = -1;
FILE *line_file = nullptr;
FILE *log_file = nullptr;
FILE *carried_file = nullptr;

// The GPIO source and the console, read as they grow.
struct Tail {
    std::string path;
    int fd = -1;
    std::string partial;
};
Tail gpio_tail;
Tail console_tail;

int level[64];

// The case on now.
std::string case_name = "boot";
bool cut = false;
// cut-after:N: the wire joined until N bytes have passed in the case (either
// way), then cut; -1: no such cut. passed: the bytes passed so far.
long cut_after = -1;
long passed = 0;
bool swapped = false;
bool echoed = false;
int line = 4;
FILE *b2a_file = nullptr;
FILE *a2b_file = nullptr;
// The followed line's levels in this case, in order: with pl061 each change
// (the first: the level at the case's start), with levels each sample.
std::vector<int> lv;
// The timeline: level tokens (with their index in lv) and bytes tokens
// (text "leak": the emulated UART's, shown in wire.carried only).
struct Tok {
    std::string text;
    long n;     // bytes; 0 for a level
    size_t idx; // a level's index in lv
    std::string bytes;
};
std::vector<Tok> toks;
// How many of toks are in wire.carried: a prefix that no later token can
// come before.
size_t carried = 0;

// Bytes read from one end and not judged yet: they were sent after the level
// lv[lo] was read and before lv[hi] was; they pass if the level they need is
// among lv[lo..hi]. With pl061 that is known at once; sampled, lv[hi] is the
// second sample after the read, certainly taken after the bytes were sent.
struct Pending {
    bool from_board;
    std::string bytes;
    size_t lo, hi;
};
std::vector<Pending> pending;
// lv's size when the step before last read it, before its bytes.
size_t lv_before_prev = 1;
size_t lv_before_now = 1;
// The bytes QEMU's mini UART sends as data when the divisor changes (the
// profile's LINE_LEAK), dropped before a case's first byte from the board.
std::string leak;
bool board_spoke = false;

// Bytes from each end since the last answer, and samples of GPIO 4 taken in all.
long board_count = 0, adapter_count = 0;
long samples = 0;
// A WIRE-CASE or WIRE-SYNC line waiting for its answer.
struct Waiting {
    bool on = false;
    bool is_case = false;
    std::string name;
    std::string mode;
    int gpio = 4;
    long b = 0, a = 0;
    long samples_at = 0;
};
Waiting waiting;

// ms: milliseconds since the wire started, for the log.
long ms() {
    static timespec t0;
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    if (t0.tv_sec == 0)
        t0 = t;
    return (t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000;
}

void die(const char *what) {
    fprintf(stderr, "wire: %s: %s\n", what, strerror(errno));
    exit(1);
}

int connect_to(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // QEMU makes its sockets as it starts: try for a minute.
    for (int tries = 0; tries < 1200; tries++) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0)
            die("socket");
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            return fd;
        }
        close(fd);
        usleep(50000);
    }
    fprintf(stderr, "wire: no QEMU socket at %s\n", path.c_str());
    exit(1);
}

void write_all(int fd, const unsigned char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EAGAIN) {
            pollfd pfd{fd, POLLOUT, 0};
            poll(&pfd, 1, 100);
            continue;
        }
        if (w < 0)
            return; // QEMU has gone: the loop sees the end.
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void level_token(size_t idx) { toks.push_back({std::to_string(lv[idx]), 0, idx, ""}); }

// carry: toks[carried..upto) to wire.carried.
void carry(size_t upto) {
    for (; carried < upto; carried++) {
        const Tok &t = toks[carried];
        if (t.n == 0) {
            fprintf(carried_file, "level %d %s\n", line, t.text.c_str());
            continue;
        }
        fputs(t.text.c_str(), carried_file);
        for (unsigned char c : t.bytes)
            fprintf(carried_file, " %02x", c);
        fputc('\n', carried_file);
    }
    fflush(carried_file);
}

// carry_settled: the tokens that nothing judged later can come before. Bytes
// yet to be judged, pending or still to be read, were sent after level lo
// (the next step's lo: the size of lv before this step's bytes, less one);
// they go after the first level token past it at the earliest, or at the end.
void carry_settled() {
    size_t bound = lv_before_now - 1;
    for (const Pending &p : pending)
        bound = p.lo < bound ? p.lo : bound;
    size_t upto = carried;
    while (upto < toks.size() && !(toks[upto].n == 0 && toks[upto].idx > bound))
        upto++;
    carry(upto);
}

FILE *open_out(const std::string &suffix) {
    std::string p = run_dir + "/wire-" + case_name + "." + suffix;
    FILE *f = fopen(p.c_str(), "wb");
    if (!f)
        die(p.c_str());
    return f;
}

void end_case() {
    carry(toks.size());
    std::vector<Tok> ts;
    for (const Tok &t : toks)
        if (t.text != "leak")
            ts.push_back(t);
    std::string timeline;
    for (size_t i = 0; i < ts.size(); i++) {
        long n = ts[i].n;
        // Bytes the same way with no change between: one token.
        while (n > 0 && i + 1 < ts.size() && ts[i + 1].n > 0 && ts[i + 1].text == ts[i].text)
            n += ts[++i].n;
        timeline += (timeline.empty() ? "" : " ") + ts[i].text + (n > 0 ? std::to_string(n) : "");
    }
    FILE *t = open_out("timeline");
    fprintf(t, "%s\n", timeline.c_str());
    fclose(t);
    fclose(b2a_file);
    fclose(a2b_file);
}

void begin_case() {
    b2a_file = open_out("b2a");
    a2b_file = open_out("a2b");
    lv.assign(1, level[line]);
    toks.clear();
    carried = 0;
    fprintf(carried_file, "case %s %d\n", case_name.c_str(), line);
    level_token(0);
    lv_before_prev = lv_before_now = 1;
    board_spoke = false;
    fprintf(log_file, "%ld ms: case %s: %s%s, %s, the direction line GPIO %d (now %d)\n", ms(),
            case_name.c_str(), cut ? "cut" : echoed ? "joined, the adapter hearing itself" : "joined",
            cut_after >= 0 ? (" until " + std::to_string(cut_after) + " bytes have passed").c_str() : "",
            swapped ? "A and B swapped" : "A to A, B to B", line, level[line]);
    fflush(log_file);
}

bool step();
void judge(Pending &b);

// answer: what the waiting line asked for is done: a new case begins, or
// simply the answer goes back.
void answer() {
    if (waiting.is_case) {
        end_case();
        case_name = waiting.name;
        cut = waiting.mode == "cut";
        cut_after = waiting.mode.compare(0, 10, "cut-after:") == 0 ? atol(waiting.mode.c_str() + 10) : -1;
        passed = 0;
        swapped = waiting.mode == "swap";
        echoed = waiting.mode == "echo";
        line = waiting.gpio;
        begin_case();
    } else {
        fprintf(log_file, "%ld ms: sync %s: %ld bytes from the board, %ld from the adapter\n", ms(),
                waiting.name.c_str(), board_count, adapter_count);
        fflush(log_file);
    }
    waiting.on = false;
    board_count = adapter_count = 0;
    std::string ok = "WIRE-OK " + waiting.name + "\n";
    write_all(adapter_fd, reinterpret_cast<const unsigned char *>(ok.data()), ok.size());
}

// try_answer: the waiting line is answered once its bytes have come, two
// samples were taken after it (sampled levels) and every byte is judged.
void try_answer() {
    if (waiting.on && board_count >= waiting.b && adapter_count >= waiting.a &&
        (!levels_source || samples >= waiting.samples_at + 2) && pending.empty())
        answer();
}

// A console line "WIRE-CASE NAME MODE GPIO": MODE is normal, cut, swap,
// echo (the adapter hears its own bytes too, as some do) or cut-after:N (a
// wire that breaks once N bytes have passed); or "WIRE-SYNC NAME B A".
void console_line(const std::string &l) {
    char name[64], mode[32];
    int g;
    Waiting w;
    if (sscanf(l.c_str(), "WIRE-CASE %63s %31s %d", name, mode, &g) == 3 && g >= 0 && g <= 63) {
        w.is_case = true;
        w.mode = mode;
        w.gpio = g;
    } else if (sscanf(l.c_str(), "WIRE-SYNC %63s %ld %ld", name, &w.b, &w.a) != 3) {
        return;
    }
    // The guest waits for each answer: a line before it means it gave up.
    if (waiting.on) {
        fprintf(log_file, "%ld ms: %s answered unfinished: %ld of %ld bytes from the board, %ld of %ld from the adapter\n",
                ms(), waiting.name.c_str(), board_count, waiting.b, adapter_count, waiting.a);
        step();
        for (Pending &p : pending)
            judge(p);
        pending.clear();
        answer();
    }
    w.on = true;
    w.name = name;
    // What the guest sent and set before the line: bytes on their way, the
    // trace's lines, the next samples.
    step();
    w.samples_at = samples;
    waiting = w;
    try_answer();
}

void gpio_line(const std::string &l) {
    int n, v;
    if (levels_source) {
        // board/qmp-watch: a sample of GPIO 4, a line each.
        if (sscanf(l.c_str(), "%d", &v) != 1)
            return;
        v = v != 0;
        level[4] = v;
        samples++;
        if (line != 4)
            return;
        lv.push_back(v);
        if (v != lv[lv.size() - 2])
            level_token(lv.size() - 1);
        return;
    }
    const char *p = strstr(l.c_str(), "setting output ");
    if (!p || sscanf(p, "setting output %d to %d", &n, &v) != 2 || n < 0 || n > 63)
        return;
    v = v != 0;
    if (level[n] == v)
        return;
    level[n] = v;
    if (n == line) {
        lv.push_back(v);
        level_token(lv.size() - 1);
    }
}

// tail_read: the new whole lines of a growing file, each to handle().
void tail_read(Tail &t, void (*handle)(const std::string &)) {
    if (t.fd < 0) {
        t.fd = open(t.path.c_str(), O_RDONLY);
        if (t.fd < 0)
            return;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(t.fd, buf, sizeof buf)) > 0) {
        t.partial.append(buf, static_cast<size_t>(n));
        size_t at;
        while ((at = t.partial.find('\n')) != std::string::npos) {
            std::string l = t.partial.substr(0, at);
            if (!l.empty() && l.back() == '\r')
                l.pop_back();
            handle(l);
            t.partial.erase(0, at + 1);
        }
    }
}

// judge: bytes from one end reach the other when the direction line allowed
// it (high for the board's, low for the adapter's) and the wire is joined.
// Swapped A and B invert each bit. In the timeline, bytes that passed go
// where they first could have (after the change that let them), those
// dropped at the end.
void judge(Pending &b) {
    // The wire breaks inside a batch: what came before the break passes.
    if (cut_after >= 0 && !cut) {
        long room = cut_after - passed;
        if (room < static_cast<long>(b.bytes.size())) {
            if (room > 0) {
                Pending first{b.from_board, b.bytes.substr(0, static_cast<size_t>(room)), b.lo, b.hi};
                judge(first);
                b.bytes.erase(0, static_cast<size_t>(room));
            }
            if (passed >= cut_after) {
                cut = true;
                fprintf(log_file, "%ld ms: the wire is cut after %ld bytes\n", ms(), passed);
            } else if (room > 0) {
                // The level let none of them pass: the rest, the break still ahead.
                judge(b);
                return;
            }
        }
    }
    const int need = b.from_board ? 1 : 0;
    size_t hi = b.hi < lv.size() ? b.hi : lv.size() - 1;
    size_t lo = b.lo < hi ? b.lo : hi;
    size_t first = hi + 1;
    unsigned held = 0;
    for (size_t i = lo; i <= hi; i++) {
        held |= 1u << lv[i];
        if (lv[i] == need && first > hi)
            first = i;
    }
    bool ok = !cut && first <= hi;
    size_t n = b.bytes.size();
    unsigned char *p = reinterpret_cast<unsigned char *>(&b.bytes[0]);
    const char *dir = b.from_board ? "b2a" : "a2b";
    fprintf(log_file, "%ld ms: %s level %s %s:", ms(), dir, held == 3 ? "0/1" : held == 2 ? "1" : "0", ok ? "passed" : "dropped");
    for (size_t i = 0; i < n; i++)
        fprintf(log_file, " %02x", p[i]);
    fputc('\n', log_file);
    fflush(log_file);
    if (ok && swapped)
        for (size_t i = 0; i < n; i++)
            p[i] = static_cast<unsigned char>(0xFF ^ p[i]);
    Tok t{std::string(ok ? "" : "x") + (b.from_board ? ">" : "<"), static_cast<long>(n), 0, b.bytes};
    size_t at = toks.size();
    if (ok)
        for (size_t i = 0; i < toks.size(); i++)
            if (toks[i].n == 0 && toks[i].idx > first) {
                at = i;
                break;
            }
    toks.insert(toks.begin() + static_cast<long>(at), t);
    if (!ok)
        return;
    passed += static_cast<long>(n);
    fwrite(p, 1, n, b.from_board ? b2a_file : a2b_file);
    fflush(b.from_board ? b2a_file : a2b_file);
    write_all(b.from_board ? adapter_fd : board_fd, p, n);
    // An adapter that hears itself: what it sent comes back to it as well.
    if (echoed && !b.from_board) {
        fprintf(log_file, "%ld ms: a2b echoed to the adapter\n", ms());
        write_all(adapter_fd, reinterpret_cast<const unsigned char *>(b.bytes.data()), n);
    }
}

// step: the levels so far, the bytes each end has sent, the levels again;
// then every batch of bytes whose levels are all in is judged, in the order
// read. False once QEMU has gone.
bool step() {
    static unsigned char buf[4096];
    tail_read(gpio_tail, gpio_line);
    lv_before_prev = lv_before_now;
    lv_before_now = lv.size();
    std::string from[2];
    bool ended = false;
    int fds[2] = {board_fd, adapter_fd};
    for (int i = 0; i < 2; i++) {
        ssize_t n;
        while ((n = read(fds[i], buf, sizeof buf)) > 0)
            from[i].append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            ended = true;
    }
    tail_read(gpio_tail, gpio_line);
    // Sent after the level the step before last had read, before the one
    // read now (pl061) or the second sample from now.
    size_t lo = lv_before_prev - 1, hi = levels_source && line == 4 ? lv.size() + 1 : lv.size() - 1;
    if (!from[0].empty()) {
        fwrite(from[0].data(), 1, from[0].size(), line_file);
        fflush(line_file);
        // What the emulated UART leaks as the port opens comes before the
        // case's first byte; a Pi's line never carries it.
        size_t k = 0;
        while (!board_spoke && k < from[0].size() && leak.find(from[0][k]) != std::string::npos)
            fprintf(log_file, "%ld ms: b2a %02x: the emulated UART's, not the program's: dropped\n", ms(),
                    static_cast<unsigned char>(from[0][k++]));
        if (k > 0)
            toks.push_back({"leak", static_cast<long>(k), 0, from[0].substr(0, k)});
        from[0].erase(0, k);
        board_spoke = board_spoke || !from[0].empty();
    }
    board_count += static_cast<long>(from[0].size());
    adapter_count += static_cast<long>(from[1].size());
    if (!from[0].empty())
        pending.push_back({true, from[0], lo, hi});
    if (!from[1].empty())
        pending.push_back({false, from[1], lo, hi});
    size_t done = 0;
    while (done < pending.size() && (pending[done].hi < lv.size() || ended))
        judge(pending[done++]);
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(done));
    carry_settled();
    return !ended;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3 || (strcmp(argv[2], "pl061") != 0 && strcmp(argv[2], "levels") != 0)) {
        fprintf(stderr, "usage: wire RUN-DIR pl061|levels [LEAKED-BYTE-IN-HEX...]\n");
        return 2;
    }
    for (int i = 3; i < argc; i++)
        leak += static_cast<char>(strtol(argv[i], nullptr, 16));
    run_dir = argv[1];
    levels_source = strcmp(argv[2], "levels") == 0;
    gpio_tail.path = run_dir + (levels_source ? "/gpio4.samples" : "/gpio.trace");
    console_tail.path = run_dir + "/console.log";
    line_file = fopen((run_dir + "/rs485.bin").c_str(), "wb");
    log_file = fopen((run_dir + "/wire.log").c_str(), "w");
    carried_file = fopen((run_dir + "/wire.carried").c_str(), "w");
    if (!line_file || !log_file || !carried_file)
        die(run_dir.c_str());
    board_fd = connect_to(run_dir + "/board.sock");
    adapter_fd = connect_to(run_dir + "/adapter.sock");
    begin_case();

    for (;;) {
        pollfd fds[2] = {{board_fd, POLLIN, 0}, {adapter_fd, POLLIN, 0}};
        poll(fds, 2, 1);
        if (!step())
            break;
        tail_read(console_tail, console_line);
        try_answer();
    }
    end_case();
    fclose(line_file);
    fclose(log_file);
    fclose(carried_file);
    return 0;
}
