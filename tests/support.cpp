/*
 * Runs the program in a child process with a made-up environment, collects its output and builds
 * the texts that the tests expect of it. Demo's constructor prepares a temporary directory,
 * descriptors and variables, then forks; from there output moves only when a test calls in,
 * because wait_for, wait_exit and stop all read the two pipes through pump into stdout_text and
 * stderr_text. A program that writes a lot can therefore stall on a full pipe between such calls.
 * Pty stands in for a serial line and must outlive its use by the child. The remaining functions
 * are mostly plain builders of strings.
 */
#include "support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "injected_frame.h"

// What the fake sudo written by Demo's constructor echoes for the two commands, so a change of its
// echo line must be matched here.
const char *const sudo_lines =
    "sudo ip link set can0 type can bitrate 250000\n"
    "sudo ifconfig can0 up\n";

const std::string check_the_bus =
    "check the bus: one bit rate on every node, the oscillator frequency in the overlay, "
    "120 Ohm at both ends, at least one other node to acknowledge";

std::string no_can(const std::string &iface, const std::string &listed)
{
    return iface + ": no such interface; CAN interfaces here: " + listed +
           ". On a Raspberry Pi the CAN controller needs SPI and its overlay in config.txt: "
           "dtparam=spi=on and dtoverlay=mcp2515-can0,oscillator=...,interrupt=... (see "
           "README.md in the program's source, or man can-rs485-demo once installed)\n";
}

std::string uart_off(const std::string &model)
{
    return "serial: the UART on GPIO 14/15 is off on this board" +
           (model.empty() ? "" : " (" + model + ")") +
           ": enable_uart=1 in config.txt turns it on as /dev/serial0; or use --serial DEVICE\n";
}

// The slave stays open here as well, so that the line does not hang up when the program closes its
// port, and tests can read the port's settings through it.
Pty::Pty()
{
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0)
        abort();
    path = ptsname(master);
    slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Non-blocking, so that the read in drain cannot hang.
    fcntl(master, F_SETFL, O_NONBLOCK);
}

Pty::~Pty()
{
    hang_up();
}

// Closing the master is what hangs up the line for a program that still has the slave open. The
// descriptors become -1 so that the destructor, which calls this again, does not close numbers
// that may since belong to something else.
void Pty::hang_up()
{
    if (slave >= 0)
        close(slave);
    if (master >= 0)
        close(master);
    slave = master = -1;
}

// Waits up to timeout_ms for the first byte, then goes on until the line has been quiet for 50 ms.
// A longer gap in the sending splits the data over two calls; nothing at all gives an empty
// string.
std::string Pty::drain(int timeout_ms)
{
    std::string got;
    struct pollfd p = {master, POLLIN, 0};
    while (poll(&p, 1, got.empty() ? timeout_ms : 50) > 0) {
        char buf[256];
        ssize_t n = read(master, buf, sizeof(buf));
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    return got;
}

// Monotonic, so a change of the wall clock cannot stretch or cut a timeout.
static long now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

Demo::Demo(std::map<std::string, std::string> env, const Launch &how,
           const std::function<void(const std::string &root)> &setup)
{
    char tmpl[] = "/tmp/demo-test-XXXXXX";
    dir = mkdtemp(tmpl);
    if (!how.no_sudo) {
        // Each run appends its arguments one to a line, closed by "--", so runs stay apart: "sudo
        // ifconfig can0 up" adds ifconfig, can0, up and --.
        std::ofstream(dir + "/sudo") << "#!/bin/sh\necho \"sudo $*\"\n"
                                     << "printf '%s\\n' \"$@\" -- >>'" << dir << "/sudo.runs'\n"
                                     << "printf 'PATH=%s\\n' \"$PATH\" >>'" << dir << "/sudo.paths'\n"
                                     << "exit " << how.sudo_exit << "\n";
        chmod((dir + "/sudo").c_str(), 0755);
    }
    const std::string root = dir + "/root";
    mkdir(root.c_str(), 0755);
    // Before the fork, so the files are in place when the program starts.
    if (setup)
        setup(root);
    // emplace keeps a value the caller has given, "<unset>" included, whereas FAKE_LOG and PATH
    // below are overwritten whatever the caller passed.
    env.emplace("FAKE_ROOT", root);

    int can[2];
    // Made without close-on-exec: the child must hold these descriptors under the very numbers the
    // variables name. SOCK_SEQPACKET keeps message boundaries, so one write is read as one record.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, can) < 0)
        abort();
    can_end = can[0];
    can_peer = can[1];
    env.emplace("FAKE_CAN_FD", std::to_string(can_end));
    env.emplace("FAKE_CAN_PEER_FD", std::to_string(can_peer));
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, adapter_can) < 0)
        abort();
    env.emplace("FAKE_PEER_CAN_FD", std::to_string(adapter_can[0]));
    env.emplace("FAKE_PEER_CAN_OTHER_FD", std::to_string(adapter_can[1]));
    env["FAKE_LOG"] = dir + "/calls.log";
    env["PATH"] = how.no_sudo ? dir : dir + ":/usr/bin:/bin";

    int o[2], e[2];
    // Close-on-exec removes the child's original pipe descriptors; only the copies that dup2 puts
    // on 1 and 2 survive.
    if (pipe2(o, O_CLOEXEC) < 0 || pipe2(e, O_CLOEXEC) < 0)
        abort();
    pid = fork();
    if (pid == 0) {
        // Stdout has to be settled first, since stderr_to_stdout copies whatever descriptor 1 is
        // by then.
        dup2(how.stdout_fd >= 0 ? how.stdout_fd : o[1], 1);
        dup2(how.stderr_to_stdout ? 1 : e[1], 2);
        if (chdir(dir.c_str()) < 0)
            _exit(126);
        for (int fd : how.inherit)
            if (fcntl(fd, F_SETFD, 0) < 0)
                _exit(125);
        // SIGHUP as a service has it, even when the tests run under nohup.
        if (how.session_leader && (setsid() < 0 || signal(SIGHUP, SIG_DFL) == SIG_ERR))
            _exit(125);
        // Ignored signals stay ignored across exec; a default one is reset by it.
        if (signal(SIGPIPE, how.ignore_sigpipe ? SIG_IGN : SIG_DFL) == SIG_ERR ||
            signal(SIGCHLD, how.ignore_sigchld ? SIG_IGN : SIG_DFL) == SIG_ERR ||
            signal(SIGINT, how.ignore_sigint ? SIG_IGN : SIG_DFL) == SIG_ERR ||
            signal(SIGTERM, how.ignore_sigterm ? SIG_IGN : SIG_DFL) == SIG_ERR)
            _exit(125);
        std::vector<std::string> strings;
        for (auto &kv : env)
            if (kv.second != "<unset>")
                strings.push_back(kv.first + "=" + kv.second);
        // ASan's options pass through, so a sanitizer report fails the test.
        for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (getenv(keep))
                strings.push_back(std::string(keep) + "=" + getenv(keep));
        // Pointers are taken only once strings is complete, as its growth could move the texts
        // they point to.
        std::vector<char *> envp;
        for (auto &s : strings)
            envp.push_back(&s[0]);
        envp.push_back(nullptr);
        std::vector<char *> argv = {(char *)DEMO_PATH};
        for (const std::string &a : how.args)
            argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execve(DEMO_PATH, argv.data(), envp.data());
        _exit(127);
    }
    // While the parent held a write end, pump would never see the end of the output.
    close(o[1]);
    close(e[1]);
    out = o[0];
    err = e[0];
}

Demo::~Demo()
{
    stop();
    close(can_end);
    close(can_peer);
    close(adapter_can[0]);
    close(adapter_can[1]);
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir.c_str());
}

// Reads what is ready on stdout and stderr; false once both are closed.
bool Demo::pump(int timeout_ms)
{
    // poll skips a negative descriptor, so a stream already closed costs nothing while the other
    // is still read.
    struct pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    if (out < 0 && err < 0)
        return false;
    // A timeout also returns true: the result says whether a stream is still open, not whether
    // anything came.
    if (poll(p, 2, timeout_ms) <= 0)
        return true;
    for (int i = 0; i < 2; i++) {
        if (!p[i].revents)
            continue;
        char buf[65536];
        ssize_t n = read(p[i].fd, buf, sizeof(buf));
        if (n > 0) {
            (i == 0 ? stdout_text : stderr_text).append(buf, (size_t)n);
        } else {
            close(p[i].fd);
            (i == 0 ? out : err) = -1;
            p[i].fd = -1;
        }
    }
    return true;
}

// Searches all output so far, so a text printed before the call succeeds at once; to wait for a
// later occurrence the text must be unique.
bool Demo::wait_for(const std::string &text, int timeout_ms)
{
    long end = now_ms() + timeout_ms;
    while (stdout_text.find(text) == std::string::npos) {
        long left = end - now_ms();
        if (left <= 0 || !pump((int)left))
            return stdout_text.find(text) != std::string::npos;
    }
    return true;
}

std::string Demo::stdout_through(const std::string &text) const
{
    size_t at = stdout_text.find(text);
    return at == std::string::npos ? stdout_text : stdout_text.substr(0, at + text.size());
}

// Returns true only when both pipes have closed and the child is reaped within the same deadline.
// The status stored here keeps stop from signalling a pid that is no longer ours.
bool Demo::wait_exit(int timeout_ms)
{
    long end = now_ms() + timeout_ms;
    while (now_ms() < end && pump((int)(end - now_ms())))
        ;
    if (out >= 0 || err >= 0)
        return false;
    // Its output may be elsewhere (Launch::stdout_fd): the end itself is waited for.
    for (;;) {
        int got;
        pid_t r = waitpid(pid, &got, WNOHANG);
        if (r == pid) {
            status = got;
            return true;
        }
        if (r < 0 || now_ms() >= end)
            return false;
        usleep(10000);
    }
}

void Demo::stop()
{
    if (pid <= 0)
        return;
    // A status of -1 means not yet reaped. After the kill the pipes are read to their end, so text
    // written before it is still collected.
    if (status == -1) {
        kill(pid, SIGKILL);
        while (pump(1000))
            ;
        waitpid(pid, &status, 0);
    }
    pid = -1;
}

static std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string Demo::log() const
{
    return file_text(dir + "/calls.log");
}

std::string Demo::sudo_runs() const
{
    return file_text(dir + "/sudo.runs");
}

std::string Demo::sudo_paths() const
{
    return file_text(dir + "/sudo.paths");
}

std::string output_of(int fd, const std::function<void()> &fn)
{
    char path[] = "/tmp/demo-output-XXXXXX";
    int file = mkstemp(path);
    // The open descriptor keeps the file alive without its name, so nothing is left to clean up.
    unlink(path);
    FILE *stream = fd == 1 ? stdout : stderr;
    // Flushed before the switch, so older buffered text does not land in the file, and again after
    // fn, so its own text does.
    fflush(stream);
    int saved = dup(fd);
    dup2(file, fd);
    fn();
    fflush(stream);
    dup2(saved, fd);
    close(saved);
    std::string text;
    char buf[4096];
    ssize_t n;
    // pread takes its own offset; the file's shared one stands at the end after the writes.
    for (off_t at = 0; (n = pread(file, buf, sizeof(buf), at)) > 0; at += n)
        text.append(buf, (size_t)n);
    close(file);
    return text;
}

void write_file(const std::string &path, const std::string &text)
{
    // The path needs a slash, and no single quote because of the shell command.
    std::string dir = path.substr(0, path.rfind('/'));
    std::string cmd = "mkdir -p '" + dir + "'";
    if (system(cmd.c_str()) != 0 || !(std::ofstream(path) << text))
        abort();
}

std::string frame_text(const struct can_frame &f)
{
    char buf[512];
    int n = snprintf(buf, sizeof(buf), "\r\nCAN Read Data:\r\ncan_id = 0x%X\r\ncan_dlc = %d \r\n",
                     f.can_id, f.can_dlc);
    std::string text(buf, (size_t)n);
    // Eight data lines whatever can_dlc says, each byte without a leading zero: 0x0A prints as
    // "a".
    for (int i = 0; i < 8; i++) {
        n = snprintf(buf, sizeof(buf), "CAN Read data[%d] = %x\r\n", i, f.data[i]);
        text.append(buf, (size_t)n);
    }
    return text;
}

std::string injected(long n)
{
    return frame_text(injected_frame(n));
}

std::string start_text()
{
    return std::string(sudo_lines) + "this is a can receive demo\r\n" +
           "set wiringPi lib success  !!! \r\n";
}

std::string banner(int count)
{
    return "======================== NEW Data " + std::to_string(count) +
           " =========================\r\n";
}

std::string echo_text()
{
    return "RS485 Send Data:\n"
           "RS485 Send Data[0]:11\nRS485 Send Data[1]:22\nRS485 Send Data[2]:33\n"
           "RS485 Send Data[3]:44\nRS485 Send Data[4]:55\nRS485 Send Data[5]:66\n"
           "RS485 Send Data[6]:77\nRS485 Send Data[7]:88\n";
}

std::string cycle_text()
{
    return "Count Down :5 4 3 2 1 \r\n" + echo_text();
}

static std::string count(unsigned long long n, const std::string &one)
{
    return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

// The time the summary gives after cycles send cycles with the fake's clock at its
// default: one step of 5.215 s a reading.
static std::string default_time(long cycles)
{
    // One reading at the start and one per cycle: 3 cycles give 4 * 5215 = 20860 ms, printed as
    // 20.86. Hundredths are cut, not rounded, so 0 cycles give 5.21.
    const long long step = 5215, run = (cycles + 1) * step;
    char text[64];
    snprintf(text, sizeof(text), ", time %lld.%02lld s", run / 1000, run % 1000 / 10);
    return std::string(text) + (cycles > 0 ? ", 5.21 s a send cycle" : "");
}

std::string summary_text(const Totals &t, const std::string &iface, const std::string &port)
{
    // A negative cycles stands for as many cycles as messages sent whole.
    const long cycles = t.cycles >= 0 ? t.cycles : (long)t.whole;
    return iface + ": in all: " + count(t.printed, "frame") + " printed, " +
           std::to_string(t.dropped) + " dropped in the receive queue, " +
           count(t.overflows, "controller overflow") + ", " + count(t.bus_errors, "bus error") +
           t.state + "\nserial: " + port + ": in all: " + count(t.whole, "test message") +
           " sent whole, " + count(t.failed, "write") + " failed" +
           (t.time.empty() ? default_time(cycles) : t.time) + "\n";
}

std::string hex(const std::string &bytes)
{
    std::string text;
    char buf[4];
    // Unsigned, or a byte such as 0x88 would be sign-extended and print as FFFFFF88.
    for (unsigned char c : bytes) {
        snprintf(buf, sizeof(buf), "%s%02X", text.empty() ? "" : " ", c);
        text += buf;
    }
    return text;
}

size_t occurrences(const std::string &text, const std::string &piece)
{
    size_t n = 0;
    // Moves on by one character, so overlapping matches count: "aa" is found twice in "aaa".
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        n++;
    return n;
}

// Lists the levels in log order, from the request and from each later set: a request with value=1,
// then sets to 0 and 1, gives "1 0 1". Other lines' entries are passed over.
std::string direction_levels(const std::string &log, int line)
{
    std::istringstream lines(log);
    std::string text, levels;
    const std::string request = "line=" + std::to_string(line) + " output value=";
    const std::string set = "gpio set line=" + std::to_string(line) + " value=";
    while (std::getline(lines, text)) {
        size_t at = text.find(request);
        if (text.compare(0, 13, "gpio request ") == 0 && at != std::string::npos)
            levels += (levels.empty() ? "" : " ") + text.substr(at + request.size(), 1);
        else if (text.compare(0, set.size(), set) == 0)
            levels += (levels.empty() ? "" : " ") + text.substr(set.size(), 1);
    }
    return levels;
}

