// Start-up of the whole program, seen from outside: stdout, stderr, exit status, and
// the system calls that reached the (fake) kernel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/can.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <sstream>

#include "support.h"
#include "system_files.h"

namespace {

const char *const demo_line = "this is a can receive demo\r\n";
const char *const gpio_ok = "set wiringPi lib success  !!! \r\n";

struct FailureCase {
    const char *name;
    std::map<std::string, std::string> env;
    std::string out;        // whole stdout
    std::string err;        // whole stderr
};

// tty: a port that opens (a pty's path).
std::vector<FailureCase> failure_cases(const std::string &tty)
{
    const std::string can = std::string(sudo_lines) + demo_line;
    const std::map<std::string, std::string> board = {{"FAKE_GPIOCHIPS", "0=pinctrl-bcm2835"}};
    auto with = [&](std::map<std::string, std::string> extra) {
        extra.insert(board.begin(), board.end());
        return extra;
    };
    return {
        {"socket", with({{"FAKE_FAIL_SOCKET", "97"}}), can + "INIT err",
         "socket PF_CAN failed: Address family not supported by protocol\n"
         "this kernel has no CAN sockets (Raspberry Pi OS's has them); on a PC without the "
         "board, scripts/emulate in the program's source runs it on an emulated board\n"},
        // A kernel with CAN sockets that could not give one now: the reason alone.
        {"socket_other_reason", with({{"FAKE_FAIL_SOCKET", "24"}}), can + "INIT err",
         "socket PF_CAN failed: Too many open files\n"},
        {"interface_index", with({{"FAKE_FAIL_IOCTL", "19"}}), can + "INIT err",
         "ioctl failed: No such device\n" + no_can("can0", "none")},
        {"filter", with({{"FAKE_FAIL_SETSOCKOPT", "92"}}), can + "INIT err",
         "setsockopt failed: Protocol not available\n"},
        {"bind", with({{"FAKE_FAIL_BIND", "100"}}), can + "INIT err",
         "bind failed: Network is down\n"},
        {"no_gpio_chip", {{"FAKE_GPIOCHIPS", ""}},
         can + "set wiringPi lib failed\t!!! \r\nINIT err",
         "gpio: /dev/gpiochip0: No such file or directory\n"},
        {"no_serial_port", board, can + gpio_ok + "serial err\nINIT err",
         "serial: /dev/ttyS0: No such file or directory\n" + uart_off("")},
        // Sending at a speed the receivers do not expect would be garbage, unsaid.
        {"port_keeps_another_speed", with({{"FAKE_TTY", tty}, {"FAKE_TTY_TAKES_BAUD", "9600"}}),
         can + gpio_ok + "serial err\nINIT err",
         "serial: /dev/ttyS0: the port did not take raw 8N1 at the requested speed\n"},
    };
}

TEST(Startup, EachFailureEndsWithInitErrAndStatus1)
{
    Pty pty;
    for (const FailureCase &c : failure_cases(pty.path)) {
        SCOPED_TRACE(c.name);
        Demo demo(c.env);
        ASSERT_TRUE(demo.wait_exit());
        EXPECT_EQ(demo.stdout_text, c.out);
        EXPECT_EQ(demo.stderr_text, c.err);
        ASSERT_TRUE(WIFEXITED(demo.status));
        EXPECT_EQ(WEXITSTATUS(demo.status), 1);
    }
}

TEST(Startup, SuccessRunsCommandsThenSetsUpInOrder)
{
    Pty pty;
    // As on Raspberry Pi OS: the most a process may ask for is the default, so only
    // the kernel's doubling of the request deepens the queue.
    const long rmem_max = 212992;
    Demo demo({{"FAKE_GPIOCHIPS", "0=pinctrl-bcm2835"}, {"FAKE_TTY", pty.path}}, Launch(),
              [&](const std::string &root) {
                  write_file(root + "/proc/sys/net/core/rmem_max", std::to_string(rmem_max) + "\n");
                  write_file(root + "/proc/sys/net/core/rmem_default",
                             std::to_string(rmem_max) + "\n");
              });
    ASSERT_TRUE(demo.wait_for("Count Down :")) << demo.stdout_text << demo.stderr_text;
    EXPECT_EQ(demo.stdout_through("Count Down :"),
              std::string(sudo_lines) + demo_line + gpio_ok + banner(0) + "Count Down :");
    EXPECT_EQ(demo.stderr_text, "");
    // The filter goes on before bind, so no other identifier is ever queued; so do
    // the deeper buffers, the drop counter and the error classes (every one), so
    // that they hold from the first frame.
    const std::string bind_len = std::to_string(sizeof(struct sockaddr_can));
    const long pipe_max = proc_number("/proc/sys/fs/pipe-max-size");
    EXPECT_EQ(demo.log(),
              "socket 29 3 1\n"
              "ioctl SIOCGIFINDEX can0\n"
              "setsockopt level=101 name=1 len=8 filter=0x123/0x7ff\n"
              "setsockopt SO_RCVBUF " + std::to_string(rmem_max) + "\n"
              "fcntl 1 F_SETPIPE_SZ " + std::to_string(pipe_max) + "\n"
              "setsockopt SO_RXQ_OVFL 1\n"
              // What the kernel keeps of the mask given: every error class (CAN_ERR_MASK).
              "setsockopt CAN_RAW_ERR_FILTER classes=0x1fffffff\n"
              "bind family=29 ifindex=7 len=" + bind_len + "\n"
              // Once bound, the link as the kernel has it: one request for that index.
              "socket AF_NETLINK SOCK_RAW|SOCK_CLOEXEC NETLINK_ROUTE\n"
              "netlink RTM_GETLINK flags=0x1 ifindex=7 to the kernel\n"
              "open /dev/gpiochip0\n"
              "gpio request /dev/gpiochip0 lines=1 line=4 output value=1 consumer=can-rs485-demo\n"
              // Without O_NONBLOCK the open waits for a carrier when CLOCAL is off.
              "open /dev/ttyS0 O_RDWR|O_NOCTTY|O_NONBLOCK|O_CLOEXEC\n"
              // The run's clock starts once the port is ready; no poll reads it.
              "clock_gettime CLOCK_MONOTONIC\n");
    EXPECT_EQ(hex(pty.drain()), "0D");
    // What the kernel holds now: the queue doubled, the pipe at its largest.
    int rcvbuf = 0;
    socklen_t len = sizeof(rcvbuf);
    ASSERT_EQ(getsockopt(demo.can_socket(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len), 0);
    EXPECT_EQ(rcvbuf, 2 * rmem_max);
    EXPECT_EQ(fcntl(demo.out, F_GETPIPE_SZ), pipe_max);
    // The line is the program's alone: a second opener that is not root gets EBUSY.
    int exclusive = 0;
    ASSERT_EQ(ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
}

TEST(Startup, SetUpGoesOnWhateverBecomesOfTheShellCommands)
{
    Launch failing_sudo;
    failing_sudo.sudo_exit = 2;
    // A supervisor may start the program with SIGCHLD ignored: the kernel then
    // reaps sudo itself, and the wait for it ends with ECHILD, not with a status.
    Launch sigchld_ignored;
    sigchld_ignored.ignore_sigchld = true;
    const struct {
        const char *name;
        Launch how;
    } cases[] = {{"sudo_fails", failing_sudo}, {"sigchld_ignored", sigchld_ignored}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        Demo demo({{"FAKE_GPIOCHIPS", "0=pinctrl-bcm2835"}, {"FAKE_TTY", pty.path}}, c.how);
        ASSERT_TRUE(demo.wait_for("Count Down :")) << demo.stdout_text << demo.stderr_text;
        EXPECT_EQ(demo.stdout_through("Count Down :"),
                  std::string(sudo_lines) + demo_line + gpio_ok + banner(0) + "Count Down :");
        EXPECT_EQ(demo.sudo_runs(), "ip\nlink\nset\ncan0\ntype\ncan\nbitrate\n250000\n--\n"
                                    "ifconfig\ncan0\nup\n--\n");
        EXPECT_EQ(hex(pty.drain()), "0D");
    }
}

TEST(Startup, SudoRunsWithTheProgramsEnvironment)
{
    // Where sudoers sets no secure_path, sudo finds ip and ifconfig by the PATH it
    // was started with.
    Pty pty;
    Demo demo({{"FAKE_GPIOCHIPS", "0=pinctrl-bcm2835"}, {"FAKE_TTY", pty.path}});
    ASSERT_TRUE(demo.wait_for("Count Down :")) << demo.stdout_text << demo.stderr_text;
    const std::string path = "PATH=" + demo.dir + ":/usr/bin:/bin\n";
    EXPECT_EQ(demo.sudo_paths(), path + path);
}

struct ChipCase {
    const char *name;
    const char *chips;
    const char *requested;  // the chip whose line 4 is requested
};

// Pin N is line N of the SoC's own controller, wherever it sits among the chips.
const ChipCase chip_cases[] = {
    {"only_chip_other_label", "0=9030000.pl061", "/dev/gpiochip0"},
    {"soc_chip_first", "0=pinctrl-bcm2711,1=brcmvirt-gpio", "/dev/gpiochip0"},
    {"soc_chip_second", "0=raspberrypi-exp-gpio,1=pinctrl-bcm2835", "/dev/gpiochip1"},
    // A Pi 4: its controller has a label of its own, and need not be gpiochip0 either.
    {"bcm2711_second", "0=raspberrypi-exp-gpio,1=pinctrl-bcm2711", "/dev/gpiochip1"},
    {"rp1_after_a_hole", "0=gpio-brcmstb@107d508500,3=pinctrl-rp1", "/dev/gpiochip3"},
    // A Pi 5 on older kernels: the RP1 comes after the four chips of the SoC itself.
    {"rp1_fifth",
     "0=gpio-brcmstb@107d508500,1=gpio-brcmstb@107d508520,2=gpio-brcmstb@107d517c00,"
     "3=gpio-brcmstb@107d517c20,4=pinctrl-rp1",
     "/dev/gpiochip4"},
};

TEST(Gpio, Line4OfTheSocChipIsRequestedHighInTheRequestItself)
{
    for (const ChipCase &c : chip_cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        Demo demo({{"FAKE_GPIOCHIPS", c.chips}, {"FAKE_TTY", pty.path}});
        ASSERT_TRUE(demo.wait_for("Count Down :")) << demo.stderr_text;
        std::string log = demo.log();
        std::string request = std::string("gpio request ") + c.requested +
                              " lines=1 line=4 output value=1 consumer=can-rs485-demo\n";
        EXPECT_NE(log.find(request), std::string::npos) << log;
        // One request, never a level other than high.
        EXPECT_EQ(log.find("gpio request"), log.rfind("gpio request")) << log;
        EXPECT_EQ(log.find("value=0"), std::string::npos) << log;
    }
}

TEST(Gpio, AChipThatCannotSayItsLinesStillGetsTheRequest)
{
    // Without the chip's line count the kernel judges the request, as it would anyway.
    Pty pty;
    Demo demo({{"FAKE_GPIOCHIPS", "0=pinctrl-bcm2835"}, {"FAKE_GPIO_CHIPINFO_ERRNO", "25"},
               {"FAKE_TTY", pty.path}});
    ASSERT_TRUE(demo.wait_for("Count Down :")) << demo.stderr_text;
    EXPECT_EQ(demo.stderr_text, "");
    EXPECT_NE(demo.log().find("gpio request /dev/gpiochip0 lines=1 line=4 output value=1 "
                              "consumer=can-rs485-demo\n"),
              std::string::npos)
        << demo.log();
}

TEST(Gpio, NoChip0AndNoSocChipFailsSetUp)
{
    Demo demo(Env{{"FAKE_GPIOCHIPS", "1=9030000.pl061"}});
    ASSERT_TRUE(demo.wait_exit());
    EXPECT_EQ(demo.stdout_text,
              std::string(sudo_lines) + demo_line + "set wiringPi lib failed\t!!! \r\nINIT err");
    EXPECT_EQ(demo.stderr_text, "gpio: /dev/gpiochip0: No such file or directory\n");
}

TEST(Gpio, BusyLineIsReportedAndTheProgramGoesOn)
{
    Pty pty;
    Demo demo({{"FAKE_GPIOCHIPS", "0=pinctrl-bcm2835"},
               {"FAKE_GPIO_LINE_ERRNO", "16"},
               {"FAKE_TTY", pty.path}});
    ASSERT_TRUE(demo.wait_for("Count Down :"));
    EXPECT_EQ(demo.stderr_text, "gpio: GPIO 4 on /dev/gpiochip0: Device or resource busy\n");
    EXPECT_EQ(demo.stdout_through("Count Down :"),
              std::string(sudo_lines) + demo_line + gpio_ok + banner(0) + "Count Down :");
    EXPECT_EQ(hex(pty.drain()), "0D");
}

// The lines of text that begin with what, in order.
std::string lines_of(const std::string &text, const std::string &what)
{
    std::istringstream in(text);
    std::string line, got;
    while (std::getline(in, line))
        if (line.compare(0, what.size(), what) == 0)
            got += line + "\n";
    return got;
}

TEST(Gpio, AWarningOfTheLineIsSaidOnceARunNotAtEachTurnRound)
{
    // The bench's RS485 exchange drives the line low and high again each cycle, the
    // line asked for at each write: three cycles, seven writes.
    const struct {
        const char *name;
        Env env;
        const char *gpio;
        std::string said;          // stderr's gpio lines
        const char *asked;         // what the log holds at each write
        size_t times;              // how often it does
    } cases[] = {
        {"beyond_the_chips_lines", {{"FAKE_GPIO_LINES", "8"}}, "60",
         "gpio: GPIO 60 on /dev/gpiochip0: the chip has lines 0 to 7\n", "gpio", 0},
        {"busy", {{"FAKE_GPIO_LINE_ERRNO", "16"}}, "4",
         "gpio: GPIO 4 on /dev/gpiochip0: Device or resource busy\n", "gpio request", 7},
        // Another reason is news: said when it comes, once too.
        {"busy_then_no_rights", {{"FAKE_GPIO_LINE_ERRNO", "16,16,13"}}, "4",
         "gpio: GPIO 4 on /dev/gpiochip0: Device or resource busy\n"
         "gpio: GPIO 4 on /dev/gpiochip0: Permission denied\n",
         "gpio request", 7},
        {"level_not_set", {{"FAKE_GPIO_SET_ERRNO", "5"}}, "4",
         "gpio: GPIO 4: Input/output error\n", "gpio set", 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Pty board, adapter;
        Env env = c.env;
        env.insert({{"FAKE_GPIOCHIPS", "0=pinctrl-bcm2835"}, {"FAKE_TTY", board.path},
                    {"FAKE_PEER_TTY", adapter.path},
                    {"FAKE_TTY_MASTER_FD", std::to_string(board.master)},
                    {"FAKE_PEER_TTY_MASTER_FD", std::to_string(adapter.master)},
                    {"FAKE_CLOCK_PER_POLL", "1000"}});
        Launch how;
        how.args = {"--peer-serial", "/dev/ttyUSB0", "--gpio", c.gpio, "--cycles", "3"};
        how.inherit = {board.master, adapter.master};
        Demo demo(env, how);
        ASSERT_TRUE(demo.wait_exit(180000)) << demo.stdout_text << demo.stderr_text;
        EXPECT_EQ(lines_of(demo.stderr_text, "gpio"), c.said) << demo.stderr_text;
        EXPECT_EQ(occurrences(demo.log(), c.asked + std::string(" ")), c.times) << demo.log();
        EXPECT_EQ(occurrences(demo.stdout_text, "RS485 Send Data:\n"), 3u);
    }
}

}  // namespace
