// The polling schedule, counted in polls: the fake queues a frame just before a
// chosen select() call, so where its text lands in stdout shows what the program
// did before and after that poll.
#include <gtest/gtest.h>

#include <termios.h>

#include "support.h"

namespace {

const long pass = 10001;
const long cycle = 100 * pass;

TEST(Schedule, BannerCountdownAndSendFallOnTheirPolls)
{
    Pty pty;
    const long polls[] = {pass - 1,  pass,      20 * pass, cycle - 1,
                          cycle,     cycle + pass - 1,     cycle + pass};
    std::string inject;
    for (long p : polls)
        inject += (inject.empty() ? "" : ",") + std::to_string(p);
    Demo demo({{"FAKE_GPIOCHIPS", "0=pinctrl-bcm2835"}, {"FAKE_TTY", pty.path},
               {"FAKE_INJECT", inject}});

    const std::string expected =
        std::string(sudo_lines) + "this is a can receive demo\r\n" +
        "set wiringPi lib success  !!! \r\n" +
        injected(pass - 1) +                          // last poll before the pass ends
        banner(0) + "Count Down :" + injected(pass) + // pass-end work comes before the poll
        "5 " + injected(20 * pass) +                  // a frame mid-countdown
        "4 3 2 " + injected(cycle - 1) +
        "1 \r\n" + echo_text() + injected(cycle) +    // sent before that iteration's poll
        injected(cycle + pass - 1) +
        banner(1) + "Count Down :" + injected(cycle + pass);

    ASSERT_TRUE(demo.wait_for(injected(cycle + pass), 120000)) << demo.stdout_text;
    demo.stop();
    EXPECT_EQ(demo.stdout_through(injected(cycle + pass)), expected);
    EXPECT_EQ(demo.stderr_text, "");

    // The line holds the CR of set-up and one payload, untranslated.
    EXPECT_EQ(hex(pty.drain()), "0D 11 22 33 44 55 66 77 88");
    struct termios t;
    ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(cfgetispeed(&t), B115200);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CLOCAL | CREAD),
              (tcflag_t)(CS8 | CLOCAL | CREAD));
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
}

}  // namespace
