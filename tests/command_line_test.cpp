// The command line, seen from outside: what bad input, --help and --version print
// and touch, and how the options reach the commands, the sockets and the devices.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

const Env board = {{"FAKE_GPIOCHIPS", "0=pinctrl-bcm2835"}};

struct BadCase {
    std::vector<std::string> args;
    std::string said;  // the first line on stderr, after "can-rs485-demo: "
};

const BadCase bad_cases[] = {
    {{"--foo"}, "unrecognized option '--foo'"},
    {{"-x"}, "invalid option -- 'x'"},
    {{"--can"}, "option '--can' requires an argument"},
    {{"--help=yes"}, "option '--help' doesn't allow an argument"},
    {{"can1"}, "unexpected argument 'can1'"},
    {{"--bitrate", "0"}, "invalid bit rate '0': give a number from 1 to 1000000"},
    {{"--bitrate=1000001"}, "invalid bit rate '1000001': give a number from 1 to 1000000"},
    {{"--bitrate", "250k"}, "invalid bit rate '250k': give a number from 1 to 1000000"},
    {{"--bitrate", "-5"}, "invalid bit rate '-5': give a number from 1 to 1000000"},
    {{"--gpio", "64"}, "invalid GPIO '64': give a number from 0 to 63"},
    {{"--gpio="}, "invalid GPIO '': give a number from 0 to 63"},
    {{"--can", ""}, "invalid interface name '': give 1 to 15 bytes, without '/', ':' or white space"},
    {{"--can", "a/b"}, "invalid interface name 'a/b': give 1 to 15 bytes, without '/', ':' or white space"},
    {{"--can=can 0"}, "invalid interface name 'can 0': give 1 to 15 bytes, without '/', ':' or white space"},
    {{"--can", "can0:1"}, "invalid interface name 'can0:1': give 1 to 15 bytes, without '/', ':' or white space"},
    {{"--can", "sixteen_bytes_00"},
     "invalid interface name 'sixteen_bytes_00': give 1 to 15 bytes, without '/', ':' or white space"},
    {{"--serial="}, "invalid serial device '': give the path of a serial port"},
    // The first fault ends it, before later options are looked at.
    {{"--bitrate", "9", "--gpio", "99", "--help"}, "invalid GPIO '99': give a number from 0 to 63"},
};

// The program with args ends by itself with status, having run no command and
// opened no socket, GPIO chip or tty.
void ends_untouched(Demo &demo, int status)
{
    ASSERT_TRUE(demo.wait_exit());
    ASSERT_TRUE(WIFEXITED(demo.status));
    EXPECT_EQ(WEXITSTATUS(demo.status), status);
    EXPECT_EQ(demo.sudo_runs(), "");
    EXPECT_EQ(demo.log(), "");
}

Launch with_args(const std::vector<std::string> &args)
{
    Launch how;
    how.args = args;
    return how;
}

TEST(CommandLine, BadInputSaysWhatIsWrongAndTouchesNothing)
{
    for (const BadCase &c : bad_cases) {
        SCOPED_TRACE(c.said);
        Demo demo(board, with_args(c.args));
        ends_untouched(demo, 2);
        EXPECT_EQ(demo.stdout_text, "");
        EXPECT_EQ(demo.stderr_text,
                  "can-rs485-demo: " + c.said + "\nTry 'can-rs485-demo --help'.\n");
    }
}

TEST(CommandLine, HelpAndVersionPrintAndTouchNothing)
{
    const std::string version = std::string("can-rs485-demo ") + PROGRAM_VERSION + "\n";
    const struct {
        std::vector<std::string> args;
        bool help;
    } cases[] = {{{"--help"}, true}, {{"-h"}, true}, {{"--version"}, false}, {{"-V"}, false},
                 {{"--can", "can1", "--help"}, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        Demo demo(board, with_args(c.args));
        ends_untouched(demo, 0);
        if (c.help) {
            EXPECT_EQ(demo.stdout_text.rfind("Usage: can-rs485-demo [OPTION]...\n", 0), 0u)
                << demo.stdout_text;
            for (const char *option : {"--can IFACE", "--bitrate BPS", "--serial DEVICE",
                                       "--gpio N", "-h, --help", "-V, --version"})
                EXPECT_NE(demo.stdout_text.find(option), std::string::npos) << option;
        } else {
            EXPECT_EQ(demo.stdout_text, version);
        }
        EXPECT_EQ(demo.stderr_text, "");
    }
}

TEST(CommandLine, OptionsReachTheCommandsSocketGpioAndPort)
{
    Pty pty;
    Launch how;
    how.args = {"--can", "can1", "--bitrate=500000", "--serial", "/dev/ttyAMA0", "--gpio", "5"};
    Env env = board;
    env["FAKE_CAN_NAME"] = "can1";
    env["FAKE_TTY_PATH"] = "/dev/ttyAMA0";
    env["FAKE_TTY"] = pty.path;
    env["FAKE_INJECT"] = "10=100";  // a read failing with ENETDOWN names the interface
    Demo demo(env, how);
    ASSERT_TRUE(demo.wait_for("Count Down :")) << demo.stdout_text << demo.stderr_text;
    EXPECT_EQ(demo.stdout_text, "sudo ip link set can1 type can bitrate 500000\n"
                                "sudo ifconfig can1 up\n"
                                "this is a can receive demo\r\n"
                                "set wiringPi lib success  !!! \r\n" +
                                    banner(0) + "Count Down :");
    EXPECT_EQ(demo.stderr_text, "can1: Network is down\n");
    // Word for word, each its own argument.
    EXPECT_EQ(demo.sudo_runs(), "ip\nlink\nset\ncan1\ntype\ncan\nbitrate\n500000\n--\n"
                                "ifconfig\ncan1\nup\n--\n");
    const std::string log = demo.log();
    for (const char *call : {"ioctl SIOCGIFINDEX can1\n",
                             "gpio request /dev/gpiochip0 lines=1 line=5 output value=1 "
                             "consumer=can-rs485-demo\n",
                             "open /dev/ttyAMA0 O_RDWR|O_NOCTTY|O_NONBLOCK|O_CLOEXEC\n"})
        EXPECT_NE(log.find(call), std::string::npos) << call << " in " << log;
    EXPECT_EQ(log.find("line=4"), std::string::npos) << log;
    EXPECT_EQ(log.find("/dev/ttyS0"), std::string::npos) << log;
    EXPECT_EQ(hex(pty.drain()), "0D");
}

TEST(CommandLine, AnInterfaceNameNeverReachesAShell)
{
    // A valid interface name for the kernel, and a command for a shell.
    Launch how;
    how.args = {"--can", "$(id>p)"};
    Demo demo(board, how);
    ASSERT_TRUE(demo.wait_exit());
    EXPECT_EQ(demo.sudo_runs(), "ip\nlink\nset\n$(id>p)\ntype\ncan\nbitrate\n250000\n--\n"
                                "ifconfig\n$(id>p)\nup\n--\n");
    struct stat st;
    EXPECT_NE(stat((demo.dir + "/p").c_str(), &st), 0) << "a shell ran the name";
    EXPECT_NE(demo.log().find("ioctl SIOCGIFINDEX $(id>p)\n"), std::string::npos);
}

TEST(CommandLine, ALineTheChipLacksIsSaidAndTheRunGoesOn)
{
    Pty pty;
    Launch how;
    how.args = {"--gpio", "60"};
    Env env = board;
    env["FAKE_GPIO_LINES"] = "54";
    env["FAKE_TTY"] = pty.path;
    Demo demo(env, how);
    ASSERT_TRUE(demo.wait_for("Count Down :")) << demo.stderr_text;
    EXPECT_EQ(demo.stderr_text, "gpio: GPIO 60 on /dev/gpiochip0: the chip has lines 0 to 53\n");
    EXPECT_EQ(demo.log().find("gpio request"), std::string::npos) << demo.log();
    EXPECT_EQ(hex(pty.drain()), "0D");
}

}  // namespace
