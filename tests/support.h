// Helpers shared by the host tests: the program under test as a child process,
// a pty standing in for the serial port, and the texts the program prints.
#pragma once

#include <linux/can.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

// A pty whose slave stands in for /dev/ttyS0; the master receives what was sent.
struct Pty {
    int master = -1;
    int slave = -1;  // kept open so the master never sees a hang-up
    std::string path;
    Pty();
    ~Pty();
    // Closes both ends, as when the line is unplugged: the slave side is hung up.
    void hang_up();
    // Everything the master holds now (waits up to timeout_ms for the first byte).
    std::string drain(int timeout_ms = 200);
};

// How the program under test is started, beyond its environment.
struct Launch {
    std::vector<std::string> args;  // the program's arguments, after its name
    int sudo_exit = 0;            // exit status of the stub sudo (it always prints its arguments)
    bool no_sudo = false;         // no sudo at all on PATH
    bool session_leader = false;  // a session of its own with no controlling terminal, as a service
    bool ignore_sigpipe = false;  // SIGPIPE ignored, as some supervisors start their children
    bool ignore_sigchld = false;  // SIGCHLD ignored: children are reaped unwaited for
    bool ignore_sigint = false;   // SIGINT ignored, as for a script's background job
    bool ignore_sigterm = false;  // SIGTERM ignored
    bool stderr_to_stdout = false;  // one stream, so the order of the two shows
    int stdout_fd = -1;           // stdout goes here instead of into a pipe of ours
    std::vector<int> inherit;     // descriptors of ours the program gets too (a pty's master)
};

// The program under test, started with the fake system calls configured by env.
struct Demo {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    std::string stdout_text;
    std::string stderr_text;
    int status = -1;  // waitpid status once ended
    std::string dir;  // working directory with the sudo stub and the fake's log
    int can_peer = -1;
    int adapter_can[2] = {-1, -1};  // the bench's CAN adapter: its socket's end, and the other

    // The fake's board files are written under root by setup before the start.
    explicit Demo(std::map<std::string, std::string> env, const Launch &how = Launch(),
                  const std::function<void(const std::string &root)> &setup = nullptr);
    ~Demo();
    // Reads output until stdout holds text, the program ends, or timeout_ms passes.
    bool wait_for(const std::string &text, int timeout_ms = 30000);
    // Reads until the program ends by itself; false when it has not ended after timeout_ms.
    bool wait_exit(int timeout_ms = 10000);
    // Kills the program and collects what is left of its output.
    void stop();
    // stdout up to the end of text's first appearance (all of it without one):
    // what the program went on to print before a stop on a slow host is cut.
    std::string stdout_through(const std::string &text) const;
    std::string log() const;
    // Each run of the stub sudo: its arguments one a line, then "--".
    std::string sudo_runs() const;
    // Each run of the stub sudo: "PATH=" and the PATH it was given, a line.
    std::string sudo_paths() const;
    // The program's end of the fake CAN socket (a dup shares its options).
    int can_socket() const { return can_end; }

private:
    bool pump(int timeout_ms);
    int can_end = -1;
};

using Env = std::map<std::string, std::string>;

// What fn() wrote on descriptor fd (1 or 2), byte for byte.
std::string output_of(int fd, const std::function<void()> &fn);

// Writes path whole, making the directories it needs (the fake's board files).
void write_file(const std::string &path, const std::string &text);


std::string frame_text(const struct can_frame &f);
// The print of the frame the fake queues before poll n (injected_frame.h).
std::string injected(long n);
// What a normal start prints before the loop: the stub sudo's two lines, then
// the two greetings.
std::string start_text();
std::string banner(int count);
std::string echo_text();
// One whole send cycle after its banner: the countdown, its line end, the echo.
std::string cycle_text();
// The run's summary on stderr: the CAN line (state: "" or ", the controller ..."),
// then the serial line, with the run's time as the fake's clock has it: by
// default one step of 5.215 s from the start to each send cycle's end and one
// more to the end of the run; time, when given, in its place (", time ...").
struct Totals {
    unsigned long long printed = 0, dropped = 0, overflows = 0, bus_errors = 0;
    std::string state;
    unsigned long long whole = 0, failed = 0;
    long cycles = -1;  // send cycles ended; -1: as many as test messages sent whole
    std::string time;
};
std::string summary_text(const Totals &t, const std::string &iface = "can0",
                         const std::string &port = "/dev/ttyS0");
std::string hex(const std::string &bytes);

// How many times piece is in text (overlapping ones too).
size_t occurrences(const std::string &text, const std::string &piece);
extern const char *const sudo_lines;
// What the CAN lines tell a user to check when the bus itself is in question.
extern const std::string check_the_bus;
// What the program says on stderr after "ioctl failed: No such device" for iface,
// with the CAN interfaces listed ("none" when there are none).
std::string no_can(const std::string &iface, const std::string &listed);
// After the serial port's reason when the board has no /dev/serial0; model in
// parentheses when there is one ("" for none).
std::string uart_off(const std::string &model);

// The levels GPIO line was driven to, as the fake's log has them, in order:
// "1 0 1 ...".
std::string direction_levels(const std::string &log, int line = 4);
