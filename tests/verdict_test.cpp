// The end of a run, seen from outside: a --cycles run's stdout, its summary and
// verdict on stderr, its exit status and what reached the line; a run stopped by
// SIGINT or SIGTERM, which ends by that signal after the summary, also when it is
// blocked writing to a stdout nobody reads; a signal ignored at start.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.h"

namespace {

const Env board = {{"FAKE_GPIOCHIPS", "0=pinctrl-bcm2835"}};
const long cycle = 1000100;  // polls in a send cycle

const std::string serial_reason =
    " (the bytes did not go out on the RS485 line: an adapter unplugged, the port hung up)";
const std::string overflow_frame = "!20000004:0001000000000000";
const std::string bus_error_frame = "!20000088:0000040000000000";
const std::string payload = "11 22 33 44 55 66 77 88";

Totals totals(unsigned long long printed, unsigned long long whole)
{
    Totals t;
    t.printed = printed;
    t.whole = whole;
    return t;
}

// Whether the program ended within 30 s by sig itself, as a shell sees 128 + sig.
::testing::AssertionResult ended_by(Demo &demo, int sig)
{
    if (!demo.wait_exit(30000))
        return ::testing::AssertionFailure() << "still running: " << demo.stderr_text;
    if (!WIFSIGNALED(demo.status))
        return ::testing::AssertionFailure() << "not ended by a signal: status " << demo.status
                                             << ": " << demo.stderr_text;
    if (WTERMSIG(demo.status) != sig)
        return ::testing::AssertionFailure() << "ended by signal " << WTERMSIG(demo.status);
    return ::testing::AssertionSuccess();
}

// The rest of what the program wrote into the pipe's read end fd, appended to
// *out; fd is closed after it.
void read_to_the_end(int fd, std::string *out)
{
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
        out->append(buf, (size_t)n);
    close(fd);
}

struct RunCase {
    const char *name;
    Env env;
    std::string args;  // --cycles' value
    std::string out;   // whole stdout, after the start's lines
    std::string err;   // whole stderr
    std::string line;  // what reached the serial line, in hexadecimal
    int status;
};

std::vector<RunCase> run_cases()
{
    const std::string one = banner(0) + cycle_text();
    Totals two = totals(2, 2);
    two.time = ", time 10.07 s, 0.05 s a send cycle";
    Totals dropped = totals(1, 1);
    dropped.dropped = 3;
    Totals dropped_one = totals(1, 1);
    dropped_one.dropped = 1;
    Totals dropped_at_end = totals(1, 1);
    dropped_at_end.dropped = 4;
    Totals dropped_before_and_at_end = totals(1, 1);
    dropped_before_and_at_end.dropped = 7;
    Totals overflowed = totals(1, 1);
    overflowed.overflows = 1;
    Totals errored = totals(1, 1);
    errored.bus_errors = 1;
    Totals recovered = totals(1, 1);
    recovered.state = ", the controller was ERROR-PASSIVE, is ERROR-ACTIVE";
    Totals back_to_warning = totals(1, 1);
    back_to_warning.state = ", the controller was ERROR-PASSIVE, is ERROR-WARNING";
    Totals off = totals(1, 1);
    off.state = ", the controller is BUS-OFF";
    Totals short_write = totals(1, 0);
    short_write.failed = 1;
    short_write.cycles = 1;
    Totals one_of_two_cut = totals(1, 1);
    one_of_two_cut.failed = 1;
    one_of_two_cut.cycles = 2;
    Totals two_failed = totals(1, 0);
    two_failed.failed = 2;
    two_failed.cycles = 1;
    Totals cr_lost = totals(1, 1);
    cr_lost.failed = 1;
    Totals all_bad = totals(0, 0);
    all_bad.dropped = 4;
    all_bad.overflows = 2;
    all_bad.bus_errors = 3;
    all_bad.failed = 8;
    all_bad.cycles = 1;
    all_bad.state = ", the controller is ERROR-PASSIVE";
    return {
        {"a_frame_passes", {{"FAKE_INJECT", "7"}}, "1", injected(7) + one,
         summary_text(totals(1, 1)), "0D " + payload, 0},
        // Found by the poll right after the N-th transmission: it is the run's last.
        {"a_frame_at_the_last_poll", {{"FAKE_INJECT", std::to_string(cycle)}}, "1",
         one + injected(cycle), summary_text(totals(1, 1)), "0D " + payload, 0},
        // The clock read at the start, at each send cycle's end and at the end: the
        // run's length, and the mean cycle up to the last one's end, two decimals.
        {"two_cycles_two_frames",
         {{"FAKE_INJECT", "7," + std::to_string(cycle + 7)}, {"FAKE_CLOCK", "2000,2050,2100,12070"}},
         "2", injected(7) + one + injected(cycle + 7) + banner(1) + cycle_text(),
         summary_text(two), "0D " + payload + " " + payload, 0},
        {"no_frame", {}, "1", one,
         summary_text(totals(0, 1)) +
             "can0: FAIL: no frame with identifier 0x123 arrived: " + check_the_bus + "\n",
         "0D " + payload, 3},
        {"drops", {{"FAKE_INJECT", "7/3"}}, "1", injected(7) + one,
         "can0: 3 frames dropped, 3 in all: the receive queue was full: the prints go out more "
         "slowly than the frames come (a slow terminal; into a file or a pipe the program "
         "keeps up)\n" +
             summary_text(dropped) + "can0: FAIL: 3 dropped in the receive queue\n",
         "0D " + payload, 3},
        // One is as much a loss as many.
        {"one_drop", {{"FAKE_INJECT", "7/1"}}, "1", injected(7) + one,
         "can0: 1 frame dropped, 1 in all: the receive queue was full: the prints go out more "
         "slowly than the frames come (a slow terminal; into a file or a pipe the program "
         "keeps up)\n" +
             summary_text(dropped_one) + "can0: FAIL: 1 dropped in the receive queue\n",
         "0D " + payload, 3},
        // Dropped after the last cycle's end asked the socket: the end asks again.
        {"drops_after_the_last_query",
         {{"FAKE_INJECT", "7"}, {"FAKE_SOCKET_DROPS", std::to_string(cycle) + "=4"}}, "1",
         injected(7) + one,
         "can0: 4 frames dropped, 4 in all: the receive queue was full: the prints go out more "
         "slowly than the frames come (a slow terminal; into a file or a pipe the program "
         "keeps up)\n" +
             summary_text(dropped_at_end) + "can0: FAIL: 4 dropped in the receive queue\n",
         "0D " + payload, 3},
        // Said already, and more after the last cycle's end: the end asks the socket
        // before it says what is left, so that the last "in all" is the summary's.
        {"drops_said_then_more_after_the_last_query",
         {{"FAKE_INJECT", "7/3"}, {"FAKE_SOCKET_DROPS", std::to_string(cycle) + "=7"}}, "1",
         injected(7) + one,
         "can0: 3 frames dropped, 3 in all: the receive queue was full: the prints go out more "
         "slowly than the frames come (a slow terminal; into a file or a pipe the program "
         "keeps up)\n"
         "can0: 4 frames dropped, 7 in all\n" +
             summary_text(dropped_before_and_at_end) +
             "can0: FAIL: 7 dropped in the receive queue\n",
         "0D " + payload, 3},
        {"a_controller_overflow", {{"FAKE_INJECT", "5" + overflow_frame + ",7"}}, "1",
         injected(7) + one,
         "can0: 1 controller overflow, 1 in all: frames were lost in the controller, before the "
         "kernel saw them (a busy Pi, a slow SPI clock, a bus too full for the controller)\n" +
             summary_text(overflowed) + "can0: FAIL: 1 controller overflow\n",
         "0D " + payload, 3},
        {"a_bus_error", {{"FAKE_INJECT", "5" + bus_error_frame + ",7"}}, "1", injected(7) + one,
         "can0: 1 bus error, 1 in all: " + check_the_bus + "\n" + summary_text(errored) +
             "can0: FAIL: 1 bus error\n",
         "0D " + payload, 3},
        {"passive_and_back",
         {{"FAKE_INJECT", "5!20000004:0010000000000000,6!20000004:0040000000000000,7"}}, "1",
         injected(7) + one,
         "can0: the controller is ERROR-PASSIVE: " + check_the_bus + "\n" +
             "can0: the controller is ERROR-ACTIVE again\n" + summary_text(recovered) +
             "can0: FAIL: the controller left ERROR-ACTIVE\n",
         "0D " + payload, 3},
        // Back part of the way: the worst state was, the state now is.
        {"passive_then_warning",
         {{"FAKE_INJECT", "5!20000004:0010000000000000,6!20000004:0004000000000000,7"}}, "1",
         injected(7) + one,
         "can0: the controller is ERROR-PASSIVE: " + check_the_bus + "\n" +
             "can0: the controller is ERROR-WARNING: " + check_the_bus + "\n" +
             summary_text(back_to_warning) + "can0: FAIL: the controller left ERROR-ACTIVE\n",
         "0D " + payload, 3},
        // The state at start counts as much as one that comes with an error frame.
        {"bus_off_at_start", {{"FAKE_INJECT", "7"}, {"FAKE_LINK", "kind=can,bitrate=250000,state=3"}},
         "1", injected(7) + one,
         "can0: the controller is BUS-OFF: it stays off the bus until restarted: sudo ip link set "
         "can0 type can restart, or have the kernel restart it (sudo ip link set can0 down, then "
         "sudo ip link set can0 up type can restart-ms 100); " +
             check_the_bus + "\n" + summary_text(off) +
             "can0: FAIL: the controller left ERROR-ACTIVE\n",
         "0D " + payload, 3},
        // The message's third byte: the port takes none of it.
        {"a_short_serial_write", {{"FAKE_INJECT", "7"}, {"FAKE_TTY_WRITES", "4=short"}}, "1",
         injected(7) + one,
         "serial: /dev/ttyS0: 1 write failed, 1 in all: the port took nothing" + serial_reason +
             "\n" + summary_text(short_write) +
             "serial: /dev/ttyS0: FAIL: 1 of 1 test message not written whole, 1 write failed\n",
         "0D 11 22 44 55 66 77 88", 3},
        // The second message's first byte: a plural follows the count it stands after.
        {"one_of_two_messages_cut", {{"FAKE_INJECT", "7"}, {"FAKE_TTY_WRITES", "10=5"}}, "2",
         injected(7) + one + banner(1) + cycle_text(),
         "serial: /dev/ttyS0: 1 write failed, 1 in all: Input/output error" + serial_reason +
             "\n" + summary_text(one_of_two_cut) +
             "serial: /dev/ttyS0: FAIL: 1 of 2 test messages not written whole, 1 write failed\n",
         "0D " + payload + " 22 33 44 55 66 77 88", 3},
        // The CR, said at once, then a byte of the message in the same cycle: said at
        // the end, one more of two.
        {"a_second_failed_write_said_at_the_end",
         {{"FAKE_INJECT", "7"}, {"FAKE_TTY_WRITES", "1=5,3=5"}}, "1", injected(7) + one,
         "serial: /dev/ttyS0: 1 write failed, 1 in all: Input/output error" + serial_reason +
             "\nserial: /dev/ttyS0: 1 write failed, 2 in all\n" + summary_text(two_failed) +
             "serial: /dev/ttyS0: FAIL: 1 of 1 test message not written whole, 2 writes "
             "failed\n",
         "11 33 44 55 66 77 88", 3},
        // The start's CR is a write like the others; the message itself went out whole.
        {"the_cr_failed", {{"FAKE_INJECT", "7"}, {"FAKE_TTY_WRITES", "1=5"}}, "1",
         injected(7) + one,
         "serial: /dev/ttyS0: 1 write failed, 1 in all: Input/output error" + serial_reason +
             "\n" + summary_text(cr_lost) + "serial: /dev/ttyS0: FAIL: 1 write failed\n",
         payload, 3},
        // Every reason at once, in their order; the counts not said yet come before
        // the summary, numbers only, so that the last "in all" is the total.
        {"everything_fails",
         {{"FAKE_INJECT", "5" + overflow_frame + ",6" + bus_error_frame + ",7!20000004:" +
                              "0010000000000000,8" + bus_error_frame + ",9" + overflow_frame +
                              ",10" + bus_error_frame},
          {"FAKE_SOCKET_DROPS", "20=4"},
          {"FAKE_TTY_WRITES", "2=5*8"}},
         "1", one,
         "can0: 1 controller overflow, 1 in all: frames were lost in the controller, before the "
         "kernel saw them (a busy Pi, a slow SPI clock, a bus too full for the controller)\n"
         "can0: 1 bus error, 1 in all: " +
             check_the_bus + "\ncan0: the controller is ERROR-PASSIVE: " + check_the_bus +
             "\nserial: /dev/ttyS0: 1 write failed, 1 in all: Input/output error" +
             serial_reason +
             "\ncan0: 4 frames dropped, 4 in all: the receive queue was full: the prints go out "
             "more slowly than the frames come (a slow terminal; into a file or a pipe the "
             "program keeps up)\n"
             "can0: 1 controller overflow, 2 in all\ncan0: 2 bus errors, 3 in all\n"
             "serial: /dev/ttyS0: 7 writes failed, 8 in all\n" +
             summary_text(all_bad) +
             "can0: FAIL: no frame with identifier 0x123 arrived, 4 dropped in the receive "
             "queue, 2 controller overflows, 3 bus errors, the controller left ERROR-ACTIVE: " +
             check_the_bus +
             "\nserial: /dev/ttyS0: FAIL: 1 of 1 test message not written whole, 8 writes "
             "failed\n",
         "0D", 3},
    };
}

TEST(Verdict, ACyclesRunEndsWithItsSummaryAndSaysWhetherTheBusesPassed)
{
    for (const RunCase &c : run_cases()) {
        SCOPED_TRACE(c.name);
        Pty pty;
        Env env = c.env;
        env.insert(board.begin(), board.end());
        env["FAKE_TTY"] = pty.path;
        Launch how;
        how.args = {"--cycles", c.args};
        Demo demo(env, how);
        ASSERT_TRUE(demo.wait_exit(120000)) << demo.stdout_text << demo.stderr_text;
        // Exactly the first cycles of the endless run: no banner of the next.
        EXPECT_EQ(demo.stdout_text, start_text() + c.out);
        EXPECT_EQ(demo.stderr_text, c.err);
        EXPECT_EQ(hex(pty.drain()), c.line);
        ASSERT_TRUE(WIFEXITED(demo.status)) << demo.status;
        EXPECT_EQ(WEXITSTATUS(demo.status), c.status);
        // The clock is read at the start, at each send cycle's end and at the end:
        // never per poll.
        EXPECT_EQ(occurrences(demo.log(), "clock_gettime CLOCK_MONOTONIC\n"),
                  std::stoul(c.args) + 2);
    }
}

TEST(Verdict, EveryCountFollowsOneClock)
{
    // Four kinds said first in the first send cycle, each at once; what more of
    // them comes in that cycle is said at the end of the next, all four there,
    // the serial one first, then the bus's in their order; the stream merged, so
    // that a line's place shows its poll.
    Pty pty;
    Env env = board;
    env["FAKE_TTY"] = pty.path;
    env["FAKE_INJECT"] = "5" + overflow_frame + ",6" + bus_error_frame + ",7/2,8" +
                         overflow_frame + ",9" + bus_error_frame + ",10/3," +
                         std::to_string(2 * cycle + 5);
    env["FAKE_TTY_WRITES"] = "2=5*8";
    Launch how;
    how.stderr_to_stdout = true;
    Demo demo(env, how);
    const std::string last = injected(2 * cycle + 5);
    ASSERT_TRUE(demo.wait_for(last, 120000)) << demo.stdout_text;
    demo.stop();
    const std::string cycle_with_a_failed_write =
        "Count Down :5 4 3 2 1 \r\nRS485 Send Data:\nRS485 Send Data[0]:11\n"
        "serial: /dev/ttyS0: 1 write failed, 1 in all: Input/output error" +
        serial_reason + "\n" + echo_text().substr(echo_text().find("RS485 Send Data[1]"));
    EXPECT_EQ(demo.stdout_through(last),
              start_text() +
                  "can0: 1 controller overflow, 1 in all: frames were lost in the controller, "
                  "before the kernel saw them (a busy Pi, a slow SPI clock, a bus too full for "
                  "the controller)\n"
                  "can0: 1 bus error, 1 in all: " +
                  check_the_bus +
                  "\ncan0: 2 frames dropped, 2 in all: the receive queue was full: the prints "
                  "go out more slowly than the frames come (a slow terminal; into a file or a "
                  "pipe the program keeps up)\n" +
                  injected(7) + injected(10) + banner(0) + cycle_with_a_failed_write +
                  banner(1) + cycle_text() +
                  "serial: /dev/ttyS0: 7 writes failed, 8 in all\n"
                  "can0: 1 frame dropped, 3 in all\ncan0: 1 controller overflow, 2 in all\n"
                  "can0: 1 bus error, 2 in all\n" +
                  last);
}

TEST(Verdict, ASignalEndsTheRunByItselfAfterTheSummary)
{
    // Frames at polls 7 and 5000: the signal comes after the first countdown has
    // begun, but a busy host may let the program run on further; what stdout holds
    // is the start of the endless run, and the summary counts what it shows.
    const std::string endless = start_text() + injected(7) + injected(5000) + banner(0) +
                                cycle_text() + banner(1) + cycle_text() + banner(2);
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        Pty pty;
        Env env = board;
        env["FAKE_TTY"] = pty.path;
        env["FAKE_INJECT"] = "7,5000";
        Demo demo(env);
        ASSERT_TRUE(demo.wait_for("Count Down :")) << demo.stdout_text << demo.stderr_text;
        EXPECT_EQ(demo.stderr_text, "");
        kill(demo.pid, sig);
        ASSERT_TRUE(ended_by(demo, sig));
        ASSERT_LT(demo.stdout_text.size(), endless.size());
        EXPECT_EQ(endless.compare(0, demo.stdout_text.size(), demo.stdout_text), 0)
            << demo.stdout_text;
        EXPECT_EQ(demo.stderr_text,
                  summary_text(totals(2, occurrences(demo.stdout_text, echo_text()))));
    }
}

// The program with its stdout into a pipe of ours (fds) and a pty for its port;
// how.stderr_to_stdout puts its stderr into that pipe too.
struct PipedDemo {
    int fds[2] = {-1, -1};
    Pty pty;
    std::unique_ptr<Demo> demo;
    explicit PipedDemo(Env env, Launch how = Launch())
    {
        if (pipe2(fds, O_CLOEXEC) != 0)
            abort();
        env["FAKE_TTY"] = pty.path;
        how.stdout_fd = fds[1];
        demo.reset(new Demo(env, how));
    }
};

// Whether the open file description behind fd (one the program's stdout shares)
// is non-blocking.
bool non_blocking(int fd)
{
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

TEST(Verdict, ASignalAtAPollOrAtTheEndEndsTheRunByItselfWithStdoutAsItCame)
{
    // The signal at a poll (select() interrupted: no "Error in select()"), or
    // while a --cycles run ends (the end's query of the socket): the summary, then
    // the end by that signal, not the run's own status; the counts said since the
    // first line of their cycle are said at the end; and the pipe stdout shares
    // with us is blocking again.
    Totals dropped = totals(2, 0);
    dropped.dropped = 5;
    const struct {
        const char *name;
        Env env;
        std::vector<std::string> args;
        std::string out;  // after the start's lines
        std::string err;
        int sig;
    } cases[] = {
        {"at_a_poll", {{"FAKE_INJECT", "3"}, {"FAKE_SIGNAL", "5"}}, {}, injected(3),
         summary_text(totals(1, 0)), SIGINT},
        {"drops_since_the_first_line",
         {{"FAKE_INJECT", "3/2,4/5"}, {"FAKE_SIGNAL", "6"}}, {}, injected(3) + injected(4),
         "can0: 2 frames dropped, 2 in all: the receive queue was full: the prints go out more "
         "slowly than the frames come (a slow terminal; into a file or a pipe the program "
         "keeps up)\ncan0: 3 frames dropped, 5 in all\n" +
             summary_text(dropped),
         SIGINT},
        {"as_a_passing_run_ends", {{"FAKE_INJECT", "7"}, {"FAKE_MEMINFO_SIGNAL", "2=15"}},
         {"--cycles", "1"}, injected(7) + banner(0) + cycle_text(), summary_text(totals(1, 1)),
         SIGTERM},
        {"as_a_failing_run_ends", {{"FAKE_MEMINFO_SIGNAL", "2=2"}}, {"--cycles", "1"},
         banner(0) + cycle_text(),
         summary_text(totals(0, 1)) +
             "can0: FAIL: no frame with identifier 0x123 arrived: " + check_the_bus + "\n",
         SIGINT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Env env = c.env;
        env.insert(board.begin(), board.end());
        Launch how;
        how.args = c.args;
        PipedDemo piped(env, how);
        Demo &demo = *piped.demo;
        ASSERT_TRUE(ended_by(demo, c.sig));
        EXPECT_FALSE(non_blocking(piped.fds[1]));
        std::string out;
        close(piped.fds[1]);
        read_to_the_end(piped.fds[0], &out);
        EXPECT_EQ(out, start_text() + c.out);
        EXPECT_EQ(demo.stderr_text, c.err);
    }
}

// The program's own word on its signals: the masks of /proc/PID/status.
unsigned long long signal_mask(pid_t pid, const std::string &field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    return ~0ull;
}

bool in(unsigned long long mask, int sig)
{
    return (mask >> (sig - 1)) & 1;
}

TEST(Verdict, ASignalIgnoredAtStartStaysIgnored)
{
    // As for a script's background job or nohup: that signal does nothing; the
    // other one still ends the program, after the summary.
    const struct {
        int ignored, ending;
    } cases[] = {{SIGINT, SIGTERM}, {SIGTERM, SIGINT}};
    for (const auto &c : cases) {
        SCOPED_TRACE(strsignal(c.ignored));
        Pty pty;
        Env env = board;
        env["FAKE_TTY"] = pty.path;
        Launch how;
        how.ignore_sigint = c.ignored == SIGINT;
        how.ignore_sigterm = c.ignored == SIGTERM;
        Demo demo(env, how);
        ASSERT_TRUE(demo.wait_for("Count Down :")) << demo.stdout_text << demo.stderr_text;
        EXPECT_TRUE(in(signal_mask(demo.pid, "SigIgn"), c.ignored));
        EXPECT_FALSE(in(signal_mask(demo.pid, "SigCgt"), c.ignored));
        EXPECT_TRUE(in(signal_mask(demo.pid, "SigCgt"), c.ending));
        kill(demo.pid, c.ignored);
        // Two more writes: the first may have been under way when the signal came.
        ASSERT_TRUE(demo.wait_for("Count Down :5 4 ")) << demo.stdout_text;
        EXPECT_EQ(demo.stderr_text, "");
        kill(demo.pid, c.ending);
        ASSERT_TRUE(ended_by(demo, c.ending));
        EXPECT_EQ(demo.stderr_text,
                  summary_text(totals(0, occurrences(demo.stdout_text, echo_text()))));
    }
}

// pid's state letter in /proc/PID/stat ('T' stopped, 'S' asleep, ...).
char process_state(pid_t pid)
{
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(stat_file, stat);
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

// True once pid sleeps in system call number call (the kernel's /proc/PID/syscall and stat).
bool asleep_in(pid_t pid, long call)
{
    std::ifstream syscall_file("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    syscall_file >> number;
    return number == call && process_state(pid) == 'S';
}

bool blocked_in_write(pid_t pid)
{
    return asleep_in(pid, SYS_write);
}

// True once pid sleeps in poll() (ppoll() where the kernel has no poll).
bool waiting_in_poll(pid_t pid)
{
#ifdef SYS_poll
    if (asleep_in(pid, SYS_poll))
        return true;
#endif
    return asleep_in(pid, SYS_ppoll);
}

TEST(Verdict, SigintEndsTheProgramWhileItIsBlockedWritingToStdout)
{
    // A frame at every poll fills the pipe, whose reader never reads: the program
    // sleeps in write() until the signal interrupts it.
    Env env = board;
    env["FAKE_INJECT"] = "10*100000000";
    PipedDemo piped(env);
    Demo &demo = *piped.demo;
    int *pipe_fds = piped.fds;
    close(pipe_fds[1]);
    bool blocked = false;
    for (int i = 0; i < 3000 && !(blocked = blocked_in_write(demo.pid)); i++)
        usleep(10000);
    ASSERT_TRUE(blocked) << "never blocked in write()";
    int queued = 0;
    ASSERT_EQ(ioctl(pipe_fds[0], FIONREAD, &queued), 0);
    kill(demo.pid, SIGINT);
    ASSERT_TRUE(ended_by(demo, SIGINT));
    // Nothing more reached stdout after the signal.
    int after = 0;
    ASSERT_EQ(ioctl(pipe_fds[0], FIONREAD, &after), 0);
    EXPECT_EQ(after, queued);
    std::string out(queued, '\0');
    ASSERT_EQ(read(pipe_fds[0], &out[0], out.size()), queued);
    close(pipe_fds[0]);
    const std::string start = start_text() + injected(10);
    ASSERT_EQ(out.compare(0, start.size(), start), 0);
    EXPECT_EQ(demo.stderr_text,
              summary_text(totals(occurrences(out, "CAN Read Data:"), 0)));
}

// Reads the program's stdout (the pipe's read end, pipe_fds[0]) into *out until it
// holds text, then stops the program, fills the pipe behind its back (*filler) and
// closes the write end: its next write waits for a reader that never reads.
void fill_its_stdout_after(const Demo &demo, const int pipe_fds[2], const std::string &text,
                           std::string *out, std::string *filler)
{
    while (out->find(text) == std::string::npos) {
        char buf[4096];
        ssize_t n = read(pipe_fds[0], buf, sizeof(buf));
        ASSERT_GT(n, 0);
        out->append(buf, (size_t)n);
    }
    kill(demo.pid, SIGSTOP);
    for (int i = 0; i < 3000 && process_state(demo.pid) != 'T'; i++)
        usleep(10000);
    ASSERT_EQ(process_state(demo.pid), 'T');
    int size = fcntl(pipe_fds[1], F_GETPIPE_SZ), queued = 0;
    ASSERT_EQ(ioctl(pipe_fds[0], FIONREAD, &queued), 0);
    filler->assign(size - queued, 'x');
    ASSERT_EQ(write(pipe_fds[1], filler->data(), filler->size()), (ssize_t)filler->size());
    close(pipe_fds[1]);
}

TEST(Verdict, WithStderrInAStdoutPipeReadSlowlyTheWholeEndArrives)
{
    // As with 2>&1 | tee, or a service's one journal stream: stderr is stdout's
    // pipe, so the signal makes it non-blocking too. The pipe is full when SIGTERM
    // comes, and the reader stalls until the program waits for room (the fake's
    // poll then waits as long as it takes): every line of the summary arrives
    // whole after what filled the pipe, and the wait asked for is the 1 s bound.
    Env env = board;
    env["FAKE_STDERR_WAITS"] = "1";
    Launch how;
    how.stderr_to_stdout = true;
    PipedDemo piped(env, how);
    Demo &demo = *piped.demo;
    int *pipe_fds = piped.fds;
    std::string out, filler;
    ASSERT_NO_FATAL_FAILURE(fill_its_stdout_after(demo, pipe_fds, "Count Down :", &out, &filler));
    kill(demo.pid, SIGTERM);
    kill(demo.pid, SIGCONT);
    bool waiting = false;
    for (int i = 0; i < 3000 && !(waiting = waiting_in_poll(demo.pid)); i++)
        usleep(10000);
    ASSERT_TRUE(waiting) << "never waited for room";
    read_to_the_end(pipe_fds[0], &out);
    ASSERT_TRUE(ended_by(demo, SIGTERM));
    const size_t end = out.find(filler);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(out.substr(end + filler.size()),
              summary_text(totals(0, occurrences(out, echo_text()))));
    EXPECT_NE(demo.log().find("poll stderr POLLOUT timeout=1000\n"), std::string::npos);
}

TEST(Verdict, WithStderrInAStdoutPipeNobodyReadsTheEndIsNotHeldUp)
{
    // The same full pipe, never read: each line of the end waits for room up to
    // its bound and is given up, and SIGTERM ends the program; the pipe, of which
    // we keep a descriptor, is blocking again. Were the flags put back before the
    // summary, its first line would wait for good.
    Launch how;
    how.stderr_to_stdout = true;
    PipedDemo piped(board, how);
    Demo &demo = *piped.demo;
    int *pipe_fds = piped.fds;
    const int kept = dup(pipe_fds[1]);
    std::string out, filler;
    ASSERT_NO_FATAL_FAILURE(fill_its_stdout_after(demo, pipe_fds, "Count Down :", &out, &filler));
    kill(demo.pid, SIGTERM);
    kill(demo.pid, SIGCONT);
    EXPECT_TRUE(ended_by(demo, SIGTERM));
    EXPECT_FALSE(non_blocking(kept));
    close(kept);
    close(pipe_fds[0]);
}

TEST(Verdict, ASignalBetweenWritesEndsTheProgramBeforeItsNextWrite)
{
    // The program is stopped while it polls, its stdout filled up behind its
    // back, and SIGINT comes as it goes on: were the signal looked for only when a
    // write failed, its next write (the countdown's digit) would wait for a reader
    // forever.
    PipedDemo piped(board);
    Demo &demo = *piped.demo;
    int *pipe_fds = piped.fds;
    std::string out, filler;
    ASSERT_NO_FATAL_FAILURE(fill_its_stdout_after(demo, pipe_fds, "Count Down :", &out, &filler));
    kill(demo.pid, SIGINT);
    kill(demo.pid, SIGCONT);
    ASSERT_TRUE(ended_by(demo, SIGINT));
    // What it wrote before it was stopped, then the filler: nothing after it.
    read_to_the_end(pipe_fds[0], &out);
    ASSERT_GE(out.size(), filler.size());
    EXPECT_EQ(out.substr(out.size() - filler.size()), filler);
    out.resize(out.size() - filler.size());
    const std::string start = start_text() + banner(0) + "Count Down :";
    EXPECT_EQ(out.compare(0, start.size(), start), 0) << out;
    EXPECT_EQ(demo.stderr_text, summary_text(totals(0, occurrences(out, echo_text()))));
}

TEST(Verdict, ASignalEndsTheProgramAtTheNextPollNotTheEndOfThePass)
{
    // A frame at every poll, read as fast as it comes: after the signal at most
    // the print under way when it came goes out, not the rest of the pass; and the
    // summary counts every print stdout got.
    Env env = board;
    env["FAKE_INJECT"] = "10*100000000";
    PipedDemo piped(env);
    Demo &demo = *piped.demo;
    int *pipe_fds = piped.fds;
    close(pipe_fds[1]);
    std::string out;
    char buf[65536];
    size_t at_signal = std::string::npos;
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof(buf))) > 0;) {
        out.append(buf, (size_t)n);
        if (at_signal == std::string::npos && occurrences(out, "CAN Read Data:") >= 50) {
            kill(demo.pid, SIGINT);
            int queued = 0;
            ASSERT_EQ(ioctl(pipe_fds[0], FIONREAD, &queued), 0);
            at_signal = out.size() + (size_t)queued;
        }
    }
    close(pipe_fds[0]);
    ASSERT_TRUE(ended_by(demo, SIGINT));
    ASSERT_NE(at_signal, std::string::npos);
    ASSERT_LE(at_signal, out.size());
    EXPECT_LE(occurrences(out.substr(at_signal), "CAN Read Data:"), 1u);
    EXPECT_EQ(demo.stderr_text,
              summary_text(totals(occurrences(out, "CAN Read Data:"), 0)));
}

TEST(Verdict, SigintWhileBlockedInTheCountdownEndsTheProgramThoughMoreWritesFollow)
{
    // Stopped after the digit 2, its stdout filled behind its back: the digit 1
    // waits for a reader. The signal interrupts that write, but the line's end and
    // the echo come right after it: each would wait again, and a Ctrl-C would not
    // end the program.
    PipedDemo piped(board);
    Demo &demo = *piped.demo;
    int *pipe_fds = piped.fds;
    std::string out, filler;
    ASSERT_NO_FATAL_FAILURE(fill_its_stdout_after(demo, pipe_fds, "Count Down :5 4 3 2 ", &out, &filler));
    kill(demo.pid, SIGCONT);
    bool blocked = false;
    for (int i = 0; i < 3000 && !(blocked = blocked_in_write(demo.pid)); i++)
        usleep(10000);
    ASSERT_TRUE(blocked) << "never blocked in write()";
    kill(demo.pid, SIGINT);
    ASSERT_TRUE(ended_by(demo, SIGINT));
    read_to_the_end(pipe_fds[0], &out);
    const std::string start = start_text() + banner(0) + "Count Down :5 4 3 2 ";
    EXPECT_EQ(out, start + filler);
    // The transmission under way when the signal came still goes out whole, and
    // the summary counts what the line got.
    const std::string line = hex(piped.pty.drain());
    EXPECT_TRUE(line == "0D" || line == "0D " + payload) << line;
    EXPECT_EQ(demo.stderr_text, summary_text(totals(0, line == "0D" ? 0 : 1)));
}

}  // namespace
