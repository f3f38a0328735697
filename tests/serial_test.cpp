// The serial calls against a pty: what reaches the other side, the settings the
// port holds afterwards, and what a hang-up of the line does to the program.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "board_access.h"
#include "support.h"

namespace {

TEST(Serial, EveryByteReachesTheLineUntranslated)
{
    Pty pty;
    int port = serialOpen(pty.path.c_str(), 115200);
    ASSERT_GE(port, 0);
    std::string sent;
    for (int c = 0; c < 256; c++) {
        serialPutchar(port, (unsigned char)c);
        sent += (char)c;
    }
    serialPrintf(port, "\r%s%d\n", "ab", 7);
    sent += "\rab7\n";
    std::string got;
    while (got.size() < sent.size()) {
        std::string more = pty.drain(2000);
        if (more.empty())
            break;
        got += more;
    }
    EXPECT_EQ(hex(got), hex(sent));
    close(port);
}

TEST(Serial, PortHoldsRaw8N1AtTheRequestedSpeed)
{
    const struct {
        int baud;
        speed_t speed;
    } cases[] = {{115200, B115200}, {9600, B9600}, {1000000, B1000000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.baud);
        Pty pty;
        // Start from cooked settings with flow control, as a tty may be left.
        struct termios t;
        ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
        t.c_cflag |= CRTSCTS | CSTOPB | PARENB;
        t.c_iflag |= IXON | IXOFF | ICRNL;
        t.c_oflag |= OPOST | ONLCR;
        t.c_lflag |= ICANON | ECHO;
        ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &t), 0);

        int port = serialOpen(pty.path.c_str(), c.baud);
        ASSERT_GE(port, 0);
        ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CLOCAL | CREAD),
                  (tcflag_t)(CS8 | CLOCAL | CREAD));
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        // Writes block rather than fail with EAGAIN.
        EXPECT_EQ(fcntl(port, F_GETFL) & O_NONBLOCK, 0);
        close(port);
    }
}

TEST(Serial, OpenFailuresReturnMinusOneWithTheReason)
{
    Pty pty;
    const struct {
        std::string device;
        int baud;
        std::string err;
    } cases[] = {
        {"/nonexistent/ttyS0", 115200, "serial: /nonexistent/ttyS0: No such file or directory\n"},
        {pty.path, 12345, "serial: " + pty.path + ": unsupported baud rate 12345\n"},
        {"/dev/null", 115200, "serial: /dev/null: Inappropriate ioctl for device\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.device);
        int port = 0;
        EXPECT_EQ(output_of(2, [&] { port = serialOpen(c.device.c_str(), c.baud); }), c.err);
        EXPECT_EQ(port, -1);
    }
}

TEST(Serial, FlushDiscardsPendingInput)
{
    Pty pty;
    int port = serialOpen(pty.path.c_str(), 115200);
    ASSERT_GE(port, 0);
    ASSERT_EQ(write(pty.master, "stale", 5), 5);
    usleep(10000);
    serialFlush(port);
    int pending = -1;
    ASSERT_EQ(ioctl(port, FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 0);
    close(port);
}

TEST(Serial, InputPendingBeforeStartIsGoneOnceTheBannerIsOut)
{
    // What the line brought in before the program ran is not the program's.
    Pty pty;
    struct termios t;
    ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
    cfmakeraw(&t);  // no echo, and every byte counts as pending
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &t), 0);
    ASSERT_EQ(write(pty.master, "stale", 5), 5);
    struct pollfd arrived = {pty.slave, POLLIN, 0};
    ASSERT_EQ(poll(&arrived, 1, 10000), 1);
    int pending = -1;
    ASSERT_EQ(ioctl(pty.slave, FIONREAD, &pending), 0);
    ASSERT_EQ(pending, 5);

    Demo demo({{"FAKE_GPIOCHIPS", "0=pinctrl-bcm2835"}, {"FAKE_TTY", pty.path}});
    ASSERT_TRUE(demo.wait_for("Count Down :")) << demo.stdout_text << demo.stderr_text;
    ASSERT_EQ(ioctl(pty.slave, FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 0);
}

TEST(Serial, HangUpOfTheLineDoesNotEndTheProgram)
{
    // Started as a service, the program has no controlling terminal; were the port
    // to become one, its hang-up would kill the program with SIGHUP.
    Pty pty;
    Launch service;
    service.session_leader = true;
    Demo demo({{"FAKE_GPIOCHIPS", "0=pinctrl-bcm2835"}, {"FAKE_TTY", pty.path}}, service);
    ASSERT_TRUE(demo.wait_for("Count Down :")) << demo.stdout_text << demo.stderr_text;
    pty.hang_up();

    // It goes on to the send at the end of the countdown, and further.
    EXPECT_TRUE(demo.wait_for(echo_text() + banner(1) + "Count Down :")) << demo.stdout_text;
    int status = -1;
    pid_t ended = waitpid(demo.pid, &status, WNOHANG);
    EXPECT_EQ(ended, 0);
    if (ended == demo.pid)
        demo.status = status;  // reaped: stop() must not signal the pid again
    demo.stop();
    ASSERT_TRUE(WIFSIGNALED(demo.status));
    EXPECT_EQ(WTERMSIG(demo.status), SIGKILL) << strsignal(WTERMSIG(demo.status));
}

}  // namespace
