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
    // Inside a cluster getopt has not moved on to the next argument: the option
    // before it is not the one to blame.
    {{"--gpio=5", "-xh"}, "invalid option -- 'x'"},
    {{"--version=1"}, "option '--version' doesn't allow an argument"},
    // Digits only: what sscanf or strtol would take is no number here.
    {{"--bitrate", "+5"}, "invalid bit rate '+5': give a number from 1 to 1000000"},
    {{"--bitrate", " 5"}, "invalid bit rate ' 5': give a number from 1 to 1000000"},
    {{"--gpio", "+5"}, "invalid GPIO '+5': give a number from 0 to 63"},
    {{"--gpio", " 5"}, "invalid GPIO ' 5': give a number from 0 to 63"},
    {{"--gpio", "-1"}, "invalid GPIO '-1': give a number from 0 to 63"},
    // 2^64 + 250000 and 2^64 + 4: checked only after the digits, they wrap to good values.
    {{"--bitrate", "18446744073709801616"},
     "invalid bit rate '18446744073709801616': give a number from 1 to 1000000"},
    {{"--gpio", "18446744073709551620"},
     "invalid GPIO '18446744073709551620': give a number from 0 to 63"},
    {{"--cycles", "0"}, "invalid number of cycles '0': give a number from 1 to 1000000000"},
    {{"--cycles=-1"}, "invalid number of cycles '-1': give a number from 1 to 1000000000"},
    {{"--cycles", "ten"}, "invalid number of cycles 'ten': give a number from 1 to 1000000000"},
    {{"--cycles", "5x"}, "invalid number of cycles '5x': give a number from 1 to 1000000000"},
    {{"--cycles", "1000000001"},
     "invalid number of cycles '1000000001': give a number from 1 to 1000000000"},
    {{"--cycles="}, "invalid number of cycles '': give a number from 1 to 1000000000"},
    {{"--cycles"}, "option '--cycles' requires an argument"},
    // 2^64 + 2: checked only after the digits, it would wrap to a good value.
    {{"--cycles", "18446744073709551618"},
     "invalid number of cycles '18446744073709551618': give a number from 1 to 1000000000"},
    // Names the kernel refuses: a set-up failure later, were they let through.
    {{"--can", "."}, "invalid interface name '.': give 1 to 15 bytes, without '/', ':' or white space"},
    {{"--can", ".."}, "invalid interface name '..': give 1 to 15 bytes, without '/', ':' or white space"},
    {{"--can", "can\t0"},
     "invalid interface name 'can\t0': give 1 to 15 bytes, without '/', ':' or white space"},
    // The first fault ends it, before later options are looked at.
    {{"--bitrate", "9", "--gpio", "99", "--help"}, "invalid GPIO '99': give a number from 0 to 63"},
    // The bench's adapters: named as the board's own are, and not the board's own,
    // whichever option comes first.
    {{"--peer-can"}, "option '--peer-can' requires an argument"},
    {{"--peer-can", "a/b"},
     "invalid interface name 'a/b': give 1 to 15 bytes, without '/', ':' or white space"},
    {{"--peer-serial="}, "invalid peer port '': give the path of the RS485 adapter's serial port"},
    {{"--peer-can", "can0"},
     "the peer interface 'can0' is the board's own (--can): give the CAN adapter's interface"},
    {{"--peer-can", "can1", "--can", "can1"},
     "the peer interface 'can1' is the board's own (--can): give the CAN adapter's interface"},
    {{"--peer-serial", "/dev/ttyS0"},
     "the peer port '/dev/ttyS0' is the board's own (--serial): give the RS485 adapter's port"},
    {{"--peer-serial", "/dev/ttyUSB0", "--serial=/dev/ttyUSB0"},
     "the peer port '/dev/ttyUSB0' is the board's own (--serial): give the RS485 adapter's port"},
    // One character device by two names, as /dev/serial0 and the port it links to.
    {{"--serial", "/dev/null", "--peer-serial", "/dev/./null"},
     "the peer port '/dev/./null' is the board's own (--serial): give the RS485 adapter's port"},
    // A fault of an option comes before the adapters are held against the board's.
    {{"--peer-can", "can0", "--gpio", "64"}, "invalid GPIO '64': give a number from 0 to 63"},
    // The load: a percent of each bus's limit, and only with an adapter to load.
    {{"--peer-can", "can1", "--peer-load", "0"}, "invalid load '0': give a percent from 1 to 100"},
    {{"--peer-serial", "/dev/ttyUSB0", "--peer-load=101"},
     "invalid load '101': give a percent from 1 to 100"},
    {{"--peer-can", "can1", "--peer-load", "abc"},
     "invalid load 'abc': give a percent from 1 to 100"},
    {{"--peer-can", "can1", "--peer-load", ""}, "invalid load '': give a percent from 1 to 100"},
    {{"--peer-can", "can1", "--peer-load", "+5"},
     "invalid load '+5': give a percent from 1 to 100"},
    {{"--peer-load"}, "option '--peer-load' requires an argument"},
    {{"--peer-load", "50"},
     "--peer-load needs --peer-can or --peer-serial: the load runs between the board and the "
     "adapters"},
    {{"--peer-load", "100", "--cycles", "2"},
     "--peer-load needs --peer-can or --peer-serial: the load runs between the board and the "
     "adapters"},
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

// The text of one option in the usage, its lines joined by one space each.
std::string option_text(const std::string &usage, const std::string &option)
{
    size_t at = usage.find("  " + option + " ");
    if (at == std::string::npos)
        return "(no " + option + ")";
    std::string text;
    at = usage.find_first_not_of(' ', at + 2 + option.size());
    // The entry goes on while the lines are indented beyond the options.
    for (size_t end; at != std::string::npos; at = usage.find_first_not_of(' ', end + 1)) {
        end = usage.find('\n', at);
        text += (text.empty() ? "" : " ") + usage.substr(at, end - at);
        if (end == std::string::npos || usage.compare(end + 1, 24, std::string(24, ' ')) != 0)
            break;
    }
    return text;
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
                                       "--gpio N", "--cycles N", "--peer-can IFACE",
                                       "--peer-serial DEVICE", "-h, --help", "-V, --version"})
                EXPECT_NE(demo.stdout_text.find(option), std::string::npos) << option;
            // A user follows this to the port of the board at hand: on a Pi 5
            // /dev/serial0 is the debug connector, on a Zero W the mini UART, on a
            // CM3 (no Bluetooth) the PL011.
            EXPECT_EQ(option_text(demo.stdout_text, "--serial DEVICE"),
                      "the serial port of the RS485 transceiver, the UART on GPIO 14/15: "
                      "/dev/ttyS0 (the default) on a Pi 3, 4, 400, Zero W, Zero 2 W or CM4; "
                      "/dev/serial0 on a Pi 1, 2, Zero (no W), CM1 or CM3; /dev/ttyAMA0 on a "
                      "Pi 5 or CM5");
            EXPECT_EQ(option_text(demo.stdout_text, "--cycles N"),
                      "end after N send cycles, 1 to 1000000000, with a verdict: exit status 0 "
                      "when both buses passed, 3 when one failed");
            // The last line must lead somewhere for a bare executable too.
            EXPECT_NE(demo.stdout_text.find("README.md in the program's\nsource; man "
                                            "can-rs485-demo once the package is installed.\n"),
                      std::string::npos)
                << demo.stdout_text;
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
    EXPECT_EQ(demo.stdout_through("Count Down :"), "sudo ip link set can1 type can bitrate 500000\n"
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

TEST(CommandLine, ValuesAtTheEndsOfTheirRangesReachSudoAndTheGpioRequestWordForWord)
{
    const struct {
        std::vector<std::string> args;
        std::string iface, bitrate;
        int line;
    } cases[] = {
        {{"--bitrate", "1"}, "can0", "1", 4},
        {{"--bitrate", "1000000"}, "can0", "1000000", 4},
        {{"--gpio", "0"}, "can0", "250000", 0},
        {{"--gpio=63"}, "can0", "250000", 63},
        {{"--can", "fifteen_bytes_0"}, "fifteen_bytes_0", "250000", 4},
        {{"--cycles", "1000000000"}, "can0", "250000", 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        Pty pty;
        Env env = board;
        env["FAKE_CAN_NAME"] = c.iface;
        env["FAKE_TTY"] = pty.path;
        Demo demo(env, with_args(c.args));
        ASSERT_TRUE(demo.wait_for("Count Down :")) << demo.stdout_text << demo.stderr_text;
        EXPECT_EQ(demo.stderr_text, "");
        EXPECT_EQ(demo.sudo_runs(), "ip\nlink\nset\n" + c.iface + "\ntype\ncan\nbitrate\n" +
                                        c.bitrate + "\n--\nifconfig\n" + c.iface + "\nup\n--\n");
        const std::string request = "gpio request /dev/gpiochip0 lines=1 line=" +
                                    std::to_string(c.line) +
                                    " output value=1 consumer=can-rs485-demo\n";
        EXPECT_NE(demo.log().find(request), std::string::npos) << demo.log();
        EXPECT_NE(demo.log().find("ioctl SIOCGIFINDEX " + c.iface + "\n"), std::string::npos);
    }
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
    // The chip's own count decides, the SoC's controller's and the fallback
    // chip's alike; the last line there is still requested.
    const struct {
        const char *name;
        const char *chips;
        const char *lines;
        const char *gpio;
        std::string said;  // "" for a request of that line
    } cases[] = {
        {"beyond_a_54_line_chip", "0=pinctrl-bcm2835", "54", "60",
         "gpio: GPIO 60 on /dev/gpiochip0: the chip has lines 0 to 53\n"},
        {"just_beyond_a_54_line_chip", "0=pinctrl-bcm2835", "54", "54",
         "gpio: GPIO 54 on /dev/gpiochip0: the chip has lines 0 to 53\n"},
        {"the_last_line_of_a_54_line_chip", "0=pinctrl-bcm2835", "54", "53", ""},
        {"beyond_the_fallback_chip", "0=9030000.pl061", "8", "8",
         "gpio: GPIO 8 on /dev/gpiochip0: the chip has lines 0 to 7\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        Env env = {{"FAKE_GPIOCHIPS", c.chips}, {"FAKE_GPIO_LINES", c.lines},
                   {"FAKE_TTY", pty.path}};
        Demo demo(env, with_args({"--gpio", c.gpio}));
        ASSERT_TRUE(demo.wait_for("Count Down :")) << demo.stderr_text;
        EXPECT_EQ(demo.stderr_text, c.said);
        const std::string request = std::string("gpio request /dev/gpiochip0 lines=1 line=") +
                                    c.gpio + " output value=1 consumer=can-rs485-demo\n";
        if (c.said.empty())
            EXPECT_NE(demo.log().find(request), std::string::npos) << demo.log();
        else
            EXPECT_EQ(demo.log().find("gpio request"), std::string::npos) << demo.log();
        EXPECT_EQ(hex(pty.drain()), "0D");
    }
}

}  // namespace
