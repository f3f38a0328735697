// What the program says on stderr when something is lost or goes away: frames the
// socket dropped, reads that failed, a stdout nobody reads any more, and set-up
// steps that could not be had. Stdout must stay exactly the schedule and frames.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.h"

namespace {

const Env board = {{"FAKE_GPIOCHIPS", "0=pinctrl-bcm2835"}};

const long cycle = 1000100;  // polls in a send cycle

// A drop line: the first (which says all so far) with its reason and what to
// check, the later ones numbers only.
std::string dropped(unsigned now, unsigned long long in_all)
{
    return "can0: " + std::to_string(now) + (now == 1 ? " frame" : " frames") + " dropped, " +
           std::to_string(in_all) + " in all" +
           (now == in_all ? ": the receive queue was full: the prints go out more slowly than "
                            "the frames come (a slow terminal; into a file or a pipe the "
                            "program keeps up)"
                          : "") +
           "\n";
}

// The frame the fake queues at poll n, carrying the drop count d.
std::string at(long n, unsigned long long d)
{
    return std::to_string(n) + "/" + std::to_string(d);
}

Env with(Env extra, const std::string &tty)
{
    extra.insert(board.begin(), board.end());
    extra["FAKE_TTY"] = tty;
    return extra;
}

// stdout and stderr as one stream, so that where a line falls shows which poll
// said it; until `last` is there.
std::string merged_output(const Env &env, const std::string &last)
{
    Pty pty;
    Launch how;
    how.stderr_to_stdout = true;
    Demo demo(with(env, pty.path), how);
    EXPECT_TRUE(demo.wait_for(last)) << demo.stdout_text;
    demo.stop();
    return demo.stdout_through(last);
}

TEST(Losses, DropsAreSaidOnStderrAtMostOncePerSendCycle)
{
    // The kernel's counter rides on every frame once it is not zero. The first
    // three drops are said with the frame that brings them, with the reason; the
    // growth to 11 in the same cycle waits past that cycle's end to the next
    // one's, where it is said with the growth to 12 of that cycle, numbers only;
    // an unchanged count says nothing.
    const std::string last = injected(2 * cycle + 5);
    const std::string out = merged_output(
        {{"FAKE_INJECT", "5/3,100/10,10005/10,30000/11," + at(cycle + 5, 11) + "," +
                             at(cycle + 10, 12) + "," + std::to_string(2 * cycle + 5)}},
        last);
    EXPECT_EQ(out, start_text() + dropped(3, 3) + injected(5) + injected(100) + banner(0) +
                       "Count Down :" + injected(10005) + injected(30000) +
                       "5 4 3 2 1 \r\n" + echo_text() +
                       injected(cycle + 5) + injected(cycle + 10) + banner(1) + cycle_text() +
                       dropped(9, 12) + last);
}

TEST(Losses, DropsNoFrameCarriesAreSaidByTheEndOfTheNextCycle)
{
    // The socket is asked at the end of every send cycle, so the drops at the end
    // of a burst are said though no frame follows: the first at once, with its
    // reason, when the socket is the first to tell; and a frame queued before
    // them, still carrying the older count, does not take it back.
    const std::string two_cycles =
        banner(0) + cycle_text() + banner(1) + cycle_text();
    const struct {
        const char *name;
        Env env;
        std::string out;
    } cases[] = {
        {"end_of_burst", {{"FAKE_INJECT", "5/3"}, {"FAKE_SOCKET_DROPS", "10002=8"}},
         start_text() + dropped(3, 3) + injected(5) + two_cycles + dropped(5, 8)},
        // Said first in one cycle, the socket alone tells more in the next: the end
        // of that cycle asks it before it says what is due.
        {"more_from_the_socket_a_cycle_later",
         {{"FAKE_INJECT", "5/3"}, {"FAKE_SOCKET_DROPS", std::to_string(cycle + 10) + "=8"}},
         start_text() + dropped(3, 3) + injected(5) + two_cycles + dropped(5, 8)},
        {"first_from_the_socket", {{"FAKE_SOCKET_DROPS", "2=8"}},
         start_text() + banner(0) + cycle_text() + dropped(8, 8)},
        {"older_count_later",
         {{"FAKE_INJECT", at(cycle + 10, 3) + "," + at(cycle + 20, 9)},
          {"FAKE_SOCKET_DROPS", "2=8"}},
         start_text() + banner(0) + cycle_text() + dropped(8, 8) + injected(cycle + 10) +
             injected(cycle + 20) + banner(1) + cycle_text() + dropped(1, 9)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(merged_output(c.env, c.out), c.out);
    }
}

TEST(Losses, DropCounterWrapsAround)
{
    // The kernel's counter is 32 bits: from 0xFFFFFFF0 to 5 is 21 frames more. It
    // gets there in steps of less than half its range, as any count that grows.
    const std::string last = dropped(21, 0xFFFFFFF0ull + 21);
    const std::string out = merged_output(
        {{"FAKE_INJECT", "5/2147483647," + at(cycle + 5, 4294967280) + "," + at(2 * cycle + 5, 5)}},
        last);
    EXPECT_EQ(out, start_text() + dropped(0x7FFFFFFF, 0x7FFFFFFF) + injected(5) + banner(0) +
                       cycle_text() + injected(cycle + 5) + banner(1) + cycle_text() +
                       dropped(0x7FFFFFF1, 0xFFFFFFF0) + injected(2 * cycle + 5) + banner(2) +
                       cycle_text() + last);
}

TEST(Losses, ReadFailuresAreSaidOncePerChange)
{
    // ENETDOWN (100) twice with no frame between is one line; a frame read again
    // ends it, so the next failure is said; ENODEV (19) says what it means.
    const std::string out =
        merged_output({{"FAKE_INJECT", "10=100,20=100,30,40=100,50=19,60=19"}}, "Count Down :");
    EXPECT_EQ(out, start_text() + "can0: Network is down\n" + injected(30) + "can0: Network is down\n" +
                       "can0: No such device: frames will not be received until the program "
                       "is restarted\n" +
                       banner(0) + "Count Down :");
}

TEST(Losses, BestEffortSetUpStepsThatFailAreOneLineEach)
{
    const struct {
        const char *name;
        Env env;
        const char *err;
    } cases[] = {
        {"receive_buffer", {{"FAKE_FAIL_SO_RCVBUF", "1"}},
         "setsockopt SO_RCVBUF failed: Operation not permitted\n"},
        {"drop_counter", {{"FAKE_FAIL_SO_RXQ_OVFL", "92"}},
         "setsockopt SO_RXQ_OVFL failed: Protocol not available\n"},
        // The bus's errors then go unsaid; frames are printed as ever.
        {"error_frames", {{"FAKE_FAIL_ERR_FILTER", "92"}},
         "setsockopt CAN_RAW_ERR_FILTER failed: Protocol not available\n"},
        {"pipe_size", {{"FAKE_FAIL_SETPIPE_SZ", "1"}},
         "fcntl F_SETPIPE_SZ failed: Operation not permitted\n"},
        {"no_rmem_max", {{"FAKE_ENOENT", "/proc/sys/net/core/rmem_max"}},
         "/proc/sys/net/core/rmem_max: No such file or directory\n"},
        {"no_pipe_max_size", {{"FAKE_ENOENT", "/proc/sys/fs/pipe-max-size"}},
         "/proc/sys/fs/pipe-max-size: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        Env env = with(c.env, pty.path);
        env["FAKE_INJECT"] = "7";
        Demo demo(env);
        ASSERT_TRUE(demo.wait_for("Count Down :")) << demo.stdout_text << demo.stderr_text;
        EXPECT_EQ(demo.stdout_through("Count Down :"), start_text() + injected(7) + banner(0) + "Count Down :");
        EXPECT_EQ(demo.stderr_text, c.err);
    }
}

TEST(Losses, StdoutGoneEndsTheProgram)
{
    // The reader goes after the first banner; the next write is the countdown's
    // first digit, 19 passes later. The summary follows the reason, on stderr. A
    // signal that comes while it ends (the end's query of the socket) ends it, and
    // stdout, of which we keep a descriptor, is as it came.
    const struct {
        const char *name;
        bool ignore_sigpipe;
        bool terminal;  // stdout a terminal that hangs up, else a pipe whose reader closes
        Env env;
        int signal;     // 0: exits with status 1 and err
        std::string err;
    } cases[] = {
        {"pipe_sigpipe_ignored", true, false, {}, 0,
         "write to stdout failed: Broken pipe\n" + summary_text({})},
        {"pipe_sigpipe_default", false, false, {}, SIGPIPE, ""},
        {"terminal_hung_up", false, true, {}, 0,
         "write to stdout failed: Input/output error\n" + summary_text({})},
        {"sigterm_while_it_ends", true, false, {{"FAKE_MEMINFO_SIGNAL", "1=15"}}, SIGTERM,
         "write to stdout failed: Broken pipe\n" + summary_text({})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Pty line, terminal;
        int pipe_fds[2];
        ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        Launch how;
        how.ignore_sigpipe = c.ignore_sigpipe;
        how.stdout_fd = c.terminal ? terminal.slave : pipe_fds[1];
        Demo demo(with(c.env, line.path), how);
        std::string seen;
        if (c.terminal) {
            for (int i = 0; i < 100 && seen.find("Count Down :") == std::string::npos; i++)
                seen += terminal.drain(100);
            ASSERT_NE(seen.find("Count Down :"), std::string::npos) << seen;
            terminal.hang_up();
        } else {
            char buf[4096];
            for (ssize_t n; seen.find("Count Down :") == std::string::npos &&
                            (n = read(pipe_fds[0], buf, sizeof(buf))) > 0;)
                seen.append(buf, (size_t)n);
            ASSERT_NE(seen.find("Count Down :"), std::string::npos) << seen;
            close(pipe_fds[0]);
        }
        ASSERT_TRUE(demo.wait_exit(30000)) << demo.stderr_text;
        if (c.terminal) {
            close(pipe_fds[0]);
        } else {
            EXPECT_EQ(fcntl(pipe_fds[1], F_GETFL) & O_NONBLOCK, 0);
        }
        close(pipe_fds[1]);
        EXPECT_EQ(demo.stderr_text, c.err);
        // It ends at the failed write, before the send: no payload goes out unseen.
        EXPECT_EQ(hex(line.drain()), "0D");
        if (c.signal) {
            ASSERT_TRUE(WIFSIGNALED(demo.status));
            EXPECT_EQ(WTERMSIG(demo.status), c.signal);
        } else {
            ASSERT_TRUE(WIFEXITED(demo.status));
            EXPECT_EQ(WEXITSTATUS(demo.status), 1);
        }
    }
}

}  // namespace
