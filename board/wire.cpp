// board/wire: the RS485 pair between the emulated board's UART and the USB
// RS485 adapter, run on the host beside one boot. QEMU holds both ends as
// socket chardevs (the board's UART and the adapter's usb-serial); this
// program connects to both and passes bytes as the board's transceiver would:
// the board's bytes reach the adapter only while the transceiver's direction
// input (a GPIO line, traced by QEMU or sampled by board/qmp-watch) is high,
// the adapter's reach the board only while it is low, and the board never
// hears itself. A case (cut wire, A and B swapped, another direction GPIO) is
// chosen by the guest: a line "WIRE-CASE NAME MODE GPIO" on its console; the
// wire answers "WIRE-OK NAME" to the adapter once the case is on.
//
// Usage: wire RUN-DIR pl061|levels
//   pl061:  RUN-DIR/gpio.trace holds QEMU's pl061_set_output lines (any line)
//   levels: RUN-DIR/gpio4.levels holds GPIO 4's sampled levels, "0"/"1" a line
// Writes to RUN-DIR: rs485.bin (every byte the board's UART sent), wire.log
// (each read: direction, level seen, passed or dropped, the bytes), and per
// case wire-NAME.b2a and wire-NAME.a2b (the bytes delivered each way) and
// wire-NAME.timeline (the followed line's levels and the bytes passed and
// dropped between them, in order).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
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
bool swapped = false;
int line = 4;
FILE *b2a_file = nullptr;
FILE *a2b_file = nullptr;
std::string timeline;
std::string last_token;
long token_count = 0;

// The levels the followed line held since the read before last: a byte that
// shows up now was sent since then, so it passes if the level it needs is
// among them. The loop runs every millisecond, so this is at most a couple of
// milliseconds wide around a change.
unsigned held_before = 0;
unsigned held_now = 0;
// The followed line's changes read in this step, in order, and the level
// before them: a step's bytes go into the timeline where they could first
// have gone (bytes that passed right after the change that let them pass;
// those dropped after every change).
std::string step_events;
int step_start_level = 0;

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

void token(const std::string &t, long n) {
    if (t == last_token && n > 0) {
        token_count += n;
        return;
    }
    if (!last_token.empty()) {
        timeline += timeline.empty() ? "" : " ";
        timeline += last_token;
        if (token_count > 0)
            timeline += std::to_string(token_count);
    }
    last_token = t;
    token_count = n;
}

FILE *open_out(const std::string &suffix) {
    std::string p = run_dir + "/wire-" + case_name + "." + suffix;
    FILE *f = fopen(p.c_str(), "wb");
    if (!f)
        die(p.c_str());
    return f;
}

void end_case() {
    token("", 0);
    FILE *t = open_out("timeline");
    fprintf(t, "%s\n", timeline.c_str());
    fclose(t);
    fclose(b2a_file);
    fclose(a2b_file);
}

void begin_case() {
    b2a_file = open_out("b2a");
    a2b_file = open_out("a2b");
    timeline.clear();
    last_token.clear();
    token_count = 0;
    held_before = held_now = 1u << level[line];
    token(std::to_string(level[line]), 0);
    fprintf(log_file, "%ld ms: case %s: %s, %s, the direction line GPIO %d (now %d)\n", ms(),
            case_name.c_str(), cut ? "cut" : "joined", swapped ? "A and B swapped" : "A to A, B to B", line, level[line]);
    fflush(log_file);
}

bool step();

// A console line "WIRE-CASE NAME MODE GPIO": MODE is normal, cut or swap.
void console_line(const std::string &l) {
    char name[64], mode[16];
    int g;
    if (sscanf(l.c_str(), "WIRE-CASE %63s %15s %d", name, mode, &g) != 3 || g < 0 || g > 63)
        return;
    // What the guest sent before it said so belongs to the case before.
    step();
    end_case();
    case_name = name;
    cut = strcmp(mode, "cut") == 0;
    swapped = strcmp(mode, "swap") == 0;
    line = g;
    begin_case();
    std::string ok = "WIRE-OK " + case_name + "\n";
    write_all(adapter_fd, reinterpret_cast<const unsigned char *>(ok.data()), ok.size());
}

void gpio_line(const std::string &l) {
    int n, v;
    if (levels_source) {
        // board/qmp-watch: GPIO 4's level, a line per change.
        if (sscanf(l.c_str(), "%d", &v) != 1)
            return;
        n = 4;
    } else {
        const char *p = strstr(l.c_str(), "setting output ");
        if (!p || sscanf(p, "setting output %d to %d", &n, &v) != 2 || n < 0 || n > 63)
            return;
    }
    v = v != 0;
    if (level[n] == v)
        return;
    level[n] = v;
    if (n == line) {
        held_now |= 1u << v;
        step_events += static_cast<char>('0' + v);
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

// A step's bytes each way, as a timeline token, where they go among the step's events.
struct StepBytes {
    std::string token;
    long n = 0;
    size_t at = 0;
};
StepBytes step_bytes[2];

// pass: bytes read from one end; they reach the other end when the direction
// line allowed it (high for the board's, low for the adapter's) and the wire
// is joined. Swapped A and B invert each bit.
void pass(bool from_board, unsigned char *p, size_t n) {
    unsigned held = held_before | held_now;
    bool ok = !cut && (held & (1u << (from_board ? 1 : 0)));
    const char *dir = from_board ? "b2a" : "a2b";
    fprintf(log_file, "%ld ms: %s level %s %s:", ms(), dir, held == 3 ? "0/1" : held == 2 ? "1" : "0", ok ? "passed" : "dropped");
    for (size_t i = 0; i < n; i++)
        fprintf(log_file, " %02x", p[i]);
    fputc('\n', log_file);
    fflush(log_file);
    size_t at = step_events.size();
    if (ok) {
        char need = from_board ? '1' : '0';
        at = step_start_level == need - '0' ? 0 : step_events.find(need) + 1;
    }
    step_bytes[from_board ? 0 : 1] = {std::string(ok ? "" : "x") + (from_board ? ">" : "<"), static_cast<long>(n), at};
    if (!ok)
        return;
    if (swapped)
        for (size_t i = 0; i < n; i++)
            p[i] = static_cast<unsigned char>(0xFF ^ p[i]);
    fwrite(p, 1, n, from_board ? b2a_file : a2b_file);
    fflush(from_board ? b2a_file : a2b_file);
    write_all(from_board ? adapter_fd : board_fd, p, n);
}

// step: the bytes each end has sent, then the levels up to now (the bytes
// were sent before this read of the levels and after the one before last),
// then each end's bytes passed or dropped. False once QEMU has gone.
bool step() {
    static unsigned char buf[4096];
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
    step_start_level = level[line];
    step_events.clear();
    step_bytes[0].n = step_bytes[1].n = 0;
    tail_read(gpio_tail, gpio_line);
    if (!from[0].empty()) {
        fwrite(from[0].data(), 1, from[0].size(), line_file);
        fflush(line_file);
        pass(true, reinterpret_cast<unsigned char *>(&from[0][0]), from[0].size());
    }
    if (!from[1].empty())
        pass(false, reinterpret_cast<unsigned char *>(&from[1][0]), from[1].size());
    for (size_t i = 0; i <= step_events.size(); i++) {
        for (const StepBytes &b : step_bytes)
            if (b.n > 0 && b.at == i)
                token(b.token, b.n);
        if (i < step_events.size())
            token(std::string(1, step_events[i]), 0);
    }
    held_before = held_now;
    held_now = 1u << level[line];
    return !ended;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3 || (strcmp(argv[2], "pl061") != 0 && strcmp(argv[2], "levels") != 0)) {
        fprintf(stderr, "usage: wire RUN-DIR pl061|levels\n");
        return 2;
    }
    run_dir = argv[1];
    levels_source = strcmp(argv[2], "levels") == 0;
    gpio_tail.path = run_dir + (levels_source ? "/gpio4.levels" : "/gpio.trace");
    console_tail.path = run_dir + "/console.log";
    line_file = fopen((run_dir + "/rs485.bin").c_str(), "wb");
    log_file = fopen((run_dir + "/wire.log").c_str(), "w");
    if (!line_file || !log_file)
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
    }
    end_case();
    fclose(line_file);
    fclose(log_file);
    return 0;
}
