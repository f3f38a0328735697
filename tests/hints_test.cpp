// What the program tells a Pi user on stderr when a bus cannot be set up, or is
// set up on a console of the kernel, from the board's own files (FAKE_ROOT):
// /proc/net/dev and /sys/class/net, /proc/device-tree/model, /dev/serial0,
// /proc/consoles. Stdout and the exit status stay those of any failed set-up.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support.h"

namespace {

// Stdout from the start up to the program's own first line, with can0 as the interface. The sudo
// lines come from the commands and not from the program: the no_sudo case at the end expects the
// same start without them.
const std::string head = std::string(sudo_lines) + "this is a can receive demo\r\n";
// Comes after the CAN socket is set up and before the serial port is opened, so a serial failure
// has this line on stdout and a missing CAN interface does not.
const std::string gpio_ok = "set wiringPi lib success  !!! \r\n";

// The device tree's model ends in a NUL, as the kernel gives it.
void board_model(const std::string &root, const std::string &model)
{
    // The NUL is built as a one-character string because appending the literal "\0" would stop at
    // its first byte and add nothing.
    write_file(root + "/proc/device-tree/model", model + std::string(1, '\0'));
}

// Makes the fake root's /dev/serial0 a link to target, a bare name such as "ttyAMA0", as a
// relative link within the same directory. The target need not exist: symlink() stores the text
// unchecked, so the link may dangle.
void serial0(const std::string &root, const std::string &target)
{
    // symlink() creates no directories, so this file is written first to have /dev there.
    write_file(root + "/dev/.keep", "");
    // A second call for the same root would fail here with EEXIST. The assertion leaves only this
    // helper, not the test that uses it.
    ASSERT_EQ(symlink(target.c_str(), (root + "/dev/serial0").c_str()), 0);
}

// Waits for the program to end by itself, then compares both streams whole, so an extra line on
// either one fails the case. A failed assertion returns from this helper only, which lets a loop
// over cases go on to the next.
void ends_in_init_err(Demo &demo, const std::string &out, const std::string &err)
{
    ASSERT_TRUE(demo.wait_exit());
    EXPECT_EQ(demo.stdout_text, out);
    EXPECT_EQ(demo.stderr_text, err);
    // WEXITSTATUS means something only after a normal exit, so a death by signal has to stop the
    // check here.
    ASSERT_TRUE(WIFEXITED(demo.status));
    EXPECT_EQ(WEXITSTATUS(demo.status), 1);
}

// The interface asked for, can2, is in neither listing. Of the four that are, the message must
// name can0 and vcan1, whose type files read 280, and leave out lo (772) and eth0 (1).
TEST(Hints, AMissingCanInterfaceNamesTheOnesThereAre)
{
    Launch how;
    how.args = {"--can", "can2"};
    // No FAKE_TTY is given: the run ends at the CAN socket, before any serial port is opened.
    Demo demo({{"FAKE_GPIOCHIPS", "0=pinctrl-bcm2835"}}, how, [](const std::string &root) {
        write_file(root + "/proc/net/dev",
                   "Inter-|   Receive                            |  Transmit\n"
                   " face |bytes    packets errs drop fifo frame compressed multicast|bytes\n"
                   "    lo:  1000  10 0 0 0 0 0 0  1000  10 0 0 0 0 0 0\n"
                   "  can0:     0   0 0 0 0 0 0 0     0   0 0 0 0 0 0 0\n"
                   "  eth0:  2000  20 0 0 0 0 0 0  2000  20 0 0 0 0 0 0\n"
                   " vcan1:     0   0 0 0 0 0 0 0     0   0 0 0 0 0 0 0\n");
        write_file(root + "/sys/class/net/lo/type", "772\n");
        write_file(root + "/sys/class/net/can0/type", "280\n");
        write_file(root + "/sys/class/net/eth0/type", "1\n");
        write_file(root + "/sys/class/net/vcan1/type", "280\n");
    });
    // Spelled out instead of using head, since the sudo commands carry the name given with --can.
    // The missing gpio_ok shows that nothing after the CAN step was tried.
    ends_in_init_err(demo,
                     "sudo ip link set can2 type can bitrate 250000\nsudo ifconfig can2 up\n"
                     "this is a can receive demo\r\nINIT err",
                     "ioctl failed: No such device\n" + no_can("can2", "can0, vcan1"));
}

// One failing serial set-up: the board's files and the port's behaviour go in, the whole of stderr
// comes out.
struct SerialCase {
    const char *name;
    // Settings for this case only; the loop adds the GPIO chip, which is the same for all.
    Env env;
    std::function<void(const std::string &root)> board;
    // All of stderr, not just the advice: the line with the reason comes first, and in some cases
    // it is the only one.
    std::string hint;
    const char *serial = nullptr;  // the --serial given; none: the default
};

// Stdout is the same in every case, so only stderr tells them apart. Which advice is expected
// depends on the model, on where serial0 points, on the port given and on the error: errno 6 and
// 19 get the same advice as a missing file, while 5 gets the reason alone.
TEST(Hints, ASerialPortThatCannotBeHadNamesWhatToDo)
{
    const std::string zero = "Raspberry Pi Zero Rev 1.3";
    const std::string pi5 = "Raspberry Pi 5 Model B Rev 1.0";
    const std::string pi3 = "Raspberry Pi 3 Model B Rev 1.2";
    const std::string cm5 = "Raspberry Pi Compute Module 5 Rev 1.0";
    const std::string cm3 = "Raspberry Pi Compute Module 3 Plus Rev 1.0";
    // A port that is there but keeps another speed: it refuses raw 8N1 at 115200.
    Pty pty;
    // Holds only the path, so pty is declared outside the loop to stay open for every case that
    // uses it.
    const Env stubborn = {{"FAKE_TTY", pty.path}, {"FAKE_TTY_TAKES_BAUD", "9600"}};
    auto refused = [](const std::string &port) {
        return "serial: " + port + ": the port did not take raw 8N1 at the requested speed\n";
    };
    // Takes env by value, so stubborn itself stays unchanged. Cases that give --serial along with
    // a fake port name that port here; those on the default port leave the setting out.
    auto with = [](Env env, const char *port) {
        env["FAKE_TTY_PATH"] = port;
        return env;
    };
    // The board lambdas capture the model strings by reference and run inside the loop below,
    // while those strings are still in scope.
    const SerialCase cases[] = {
        // A Pi 1, 2 or Zero as it ships: the PL011 is the header's UART.
        {"pi_zero_pl011", {},
         [&](const std::string &root) { board_model(root, zero); serial0(root, "ttyAMA0"); },
         "serial: /dev/ttyS0: No such file or directory\n"
         "serial: the UART on GPIO 14/15 of this board (" + zero +
             ") is /dev/ttyAMA0 (/dev/serial0): use --serial /dev/serial0\n"},
        // A Compute Module 3 has no Bluetooth: its header's UART is the PL011 too.
        {"cm3_pl011", {},
         [&](const std::string &root) { board_model(root, cm3); serial0(root, "ttyAMA0"); },
         "serial: /dev/ttyS0: No such file or directory\n"
         "serial: the UART on GPIO 14/15 of this board (" + cm3 +
             ") is /dev/ttyAMA0 (/dev/serial0): use --serial /dev/serial0\n"},
        // A Pi 5: no mini UART, and serial0 is the debug connector's UART.
        {"pi5", {},
         [&](const std::string &root) { board_model(root, pi5); serial0(root, "ttyAMA10"); },
         "serial: /dev/ttyS0: No such file or directory\n"
         "serial: on a " + pi5 +
             " the UART on GPIO 14/15 is /dev/ttyAMA0 once dtparam=uart0=on is in config.txt: "
             "use --serial /dev/ttyAMA0\n"},
        // The Compute Module 5 is a Pi 5 too.
        {"cm5", {},
         [&](const std::string &root) { board_model(root, cm5); serial0(root, "ttyAMA10"); },
         "serial: /dev/ttyS0: No such file or directory\n"
         "serial: on a " + cm5 +
             " the UART on GPIO 14/15 is /dev/ttyAMA0 once dtparam=uart0=on is in config.txt: "
             "use --serial /dev/ttyAMA0\n"},
        // The port the hint would name is the one given: only the config.txt line is news.
        {"pi5_ttyAMA0_missing", {},
         [&](const std::string &root) { board_model(root, pi5); serial0(root, "ttyAMA10"); },
         "serial: /dev/ttyAMA0: No such file or directory\n"
         "serial: on a " + pi5 + " the UART on GPIO 14/15 needs dtparam=uart0=on in config.txt\n",
         "/dev/ttyAMA0"},
        // A port that is there and failed: the reason alone, no other port named.
        {"pi5_ttyAMA0_refusing_its_settings", with(stubborn, "/dev/ttyAMA0"),
         [&](const std::string &root) { board_model(root, pi5); serial0(root, "ttyAMA10"); },
         refused("/dev/ttyAMA0"), "/dev/ttyAMA0"},
        {"pi5_ttyAMA0_io_error", {{"FAKE_TTY", "/dev/null"}, {"FAKE_TTY_ERRNO", "5"}, {"FAKE_TTY_PATH", "/dev/ttyAMA0"}},
         [&](const std::string &root) { board_model(root, pi5); serial0(root, "ttyAMA10"); },
         "serial: /dev/ttyAMA0: Input/output error\n", "/dev/ttyAMA0"},
        {"pi3_usb_adapter_refusing_its_settings", with(stubborn, "/dev/ttyUSB0"),
         [&](const std::string &root) { board_model(root, pi3); serial0(root, "ttyS0"); },
         refused("/dev/ttyUSB0"), "/dev/ttyUSB0"},
        {"pi3_serial0_refusing_its_settings", with(stubborn, "/dev/serial0"),
         [&](const std::string &root) { board_model(root, pi3); serial0(root, "ttyS0"); },
         refused("/dev/serial0"), "/dev/serial0"},
        // The port the hint would name is the one given, missing: the reason alone.
        {"pi3_serial0_missing", {},
         [&](const std::string &root) { board_model(root, pi3); serial0(root, "ttyS0"); },
         "serial: /dev/serial0: No such file or directory\n", "/dev/serial0"},
        {"pi3_serial0_enxio", {{"FAKE_TTY", "/dev/null"}, {"FAKE_TTY_ERRNO", "6"}, {"FAKE_TTY_PATH", "/dev/serial0"}},
         [&](const std::string &root) { board_model(root, pi3); serial0(root, "ttyS0"); },
         "serial: /dev/serial0: No such device or address\n", "/dev/serial0"},
        {"uart_off", {}, [&](const std::string &root) { board_model(root, pi3); },
         "serial: /dev/ttyS0: No such file or directory\n" + uart_off(pi3)},
        // A node whose device is gone, or was never probed, is missing too.
        {"uart_off_enxio", {{"FAKE_TTY", "/dev/null"}, {"FAKE_TTY_ERRNO", "6"}},
         [&](const std::string &root) { board_model(root, pi3); },
         "serial: /dev/ttyS0: No such device or address\n" + uart_off(pi3)},
        {"uart_off_enodev", {{"FAKE_TTY", "/dev/null"}, {"FAKE_TTY_ERRNO", "19"}},
         [&](const std::string &root) { board_model(root, pi3); },
         "serial: /dev/ttyS0: No such device\n" + uart_off(pi3)},
        {"no_rights", {{"FAKE_TTY", "/dev/null"}, {"FAKE_TTY_ERRNO", "13"}},
         [&](const std::string &root) { board_model(root, pi3); serial0(root, "ttyS0"); },
         "serial: /dev/ttyS0: Permission denied\n"
         "serial: /dev/ttyS0: the user needs the group that owns it (dialout): sudo usermod "
         "-aG dialout $USER, then log in again\n"},
        {"in_use", {{"FAKE_TTY", "/dev/null"}, {"FAKE_TTY_ERRNO", "16"}},
         [&](const std::string &root) { board_model(root, pi3); serial0(root, "ttyS0"); },
         "serial: /dev/ttyS0: Device or resource busy\n"
         "serial: /dev/ttyS0 is in use by another program\n"},
    };
    for (const SerialCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The case is const, so the common setting goes into a copy.
        Env env = c.env;
        env["FAKE_GPIOCHIPS"] = "0=pinctrl-bcm2835";
        Launch how;
        // Without the option the program falls back to its default, and the expected text then
        // names /dev/ttyS0.
        if (c.serial)
            how.args = {"--serial", c.serial};
        // Each case launches its own program on its own root, so a serial0 link from one case
        // can't reach the next.
        Demo demo(env, how, c.board);
        ends_in_init_err(demo, head + gpio_ok + "serial err\nINIT err", c.hint);
    }
}

// Here the port does open, so the warning is the only difference from a normal start, and the
// program runs on into its countdown.
TEST(Hints, AKernelConsoleOnThePortIsWarnedAboutAndTheRunGoesOn)
{
    // The console's name is the first word, without /dev/, so the path given with --serial has to
    // be reduced to a device name before the two can match.
    const std::string consoles_s0 = "ttyS0                -W- (EC p a)    4:64\n";
    const std::string warning = " is a console of the kernel: its messages will go out on the "
                                "RS485 line; take console=serial0,115200 out of cmdline.txt (or "
                                "turn the serial console off in raspi-config)\n";
    // The last case guards against a prefix match: ttyS01 begins with ttyS0 but is another device,
    // so stderr must stay empty.
    const struct {
        const char *name;
        const char *device;
        std::string consoles;
        std::string err;
    } cases[] = {
        {"the_port_itself", "/dev/ttyS0", "tty1                 -WU (E  p  )    4:1\n" + consoles_s0,
         std::string("serial: /dev/ttyS0") + warning},
        // Named through Raspberry Pi OS's link, listed by the device's own name.
        {"through_serial0", "/dev/serial0", consoles_s0, std::string("serial: /dev/serial0") + warning},
        {"another_console", "/dev/ttyS0", "ttyS01               -W- (EC p a)    4:65\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new pty for each case, so the bytes drained at the end are this run's alone.
        Pty pty;
        Launch how;
        how.args = {"--serial", c.device};
        Demo demo({{"FAKE_GPIOCHIPS", "0=pinctrl-bcm2835"}, {"FAKE_TTY", pty.path},
                   {"FAKE_TTY_PATH", c.device}},
                  how, [&](const std::string &root) {
                      write_file(root + "/proc/consoles", c.consoles);
                      // The link is there in all three cases, but only the second one names the
                      // port through it.
                      serial0(root, "ttyS0");
                  });
        // The program does not end by itself here, so the test waits for a text that is printed
        // after set-up instead of for an exit.
        ASSERT_TRUE(demo.wait_for("Count Down :")) << demo.stdout_text << demo.stderr_text;
        // Cut at the marker, because the countdown may already have printed more.
        EXPECT_EQ(demo.stdout_through("Count Down :"), head + gpio_ok + banner(0) + "Count Down :");
        EXPECT_EQ(demo.stderr_text, c.err);
        // One carriage return is all the port has received by now; the payload is sent only after
        // the countdown.
        EXPECT_EQ(hex(pty.drain()), "0D");
    }
}

// The interface as sysfs has it: /sys/class/net/IFACE a relative link to the
// net directory of its device's (path, from /sys/devices on), where device is a
// relative link back to path; "" for a virtual interface, which has no device.
void can_device(const std::string &root, const std::string &iface, const std::string &path)
{
    const std::string device = path.empty() ? "/sys/devices/virtual" : path;
    const std::string dir = device + "/net/" + iface;
    write_file(root + dir + "/type", "280\n");
    write_file(root + "/sys/class/net/.keep", "");
    ASSERT_EQ(symlink(("../.." + dir.substr(4)).c_str(),
                      (root + "/sys/class/net/" + iface).c_str()),
              0);
    if (path.empty())
        return;
    ASSERT_EQ(symlink(("../../.." + path.substr(path.rfind('/'))).c_str(),
                      (root + dir + "/device").c_str()),
              0);
}

TEST(Hints, CanNamesThatLookSwappedAreWarnedAboutAndTheRunGoesOn)
{
    const std::string pi4_spi = "/sys/devices/platform/soc/fe204000.spi/spi_master/spi0/spi0.0";
    const std::string pi4_usb = "/sys/devices/platform/scb/fd500000.pcie/pci0000:00/0000:00:00.0/"
                                "0000:01:00.0/usb1/1-1/1-1.3/1-1.3:1.0";
    // A Pi 5's SPI and USB controllers both hang on the PCIe bus of its RP1.
    const std::string pi5_spi = "/sys/devices/platform/axi/1000120000.pcie/1f00074000.spi/"
                                "spi_master/spi0/spi0.0";
    const std::string pi5_usb = "/sys/devices/platform/axi/1000120000.pcie/1f00200000.usb/"
                                "xhci-hcd.0/usb1/1-1/1-1:1.0";
    const std::string pci = "/sys/devices/pci0000:00/0000:00:02.0";
    auto swapped = [](const std::string &board, const std::string &peer) {
        return board + " (--can) is on USB and " + peer + " (--peer-can) on SPI: swapped? The "
               "board's controller is the one on SPI, the adapter the one on USB: --can " + peer +
               " --peer-can " + board + "\n";
    };
    const struct {
        const char *name;
        const char *board, *peer;            // --can, --peer-can
        std::string board_path, peer_path;   // their devices
        std::string err;
    } cases[] = {
        {"swapped", "can1", "can0", pi4_usb, pi4_spi, swapped("can1", "can0")},
        {"swapped_on_a_pi5", "can0", "can1", pi5_usb, pi5_spi, swapped("can0", "can1")},
        {"as_wired", "can0", "can1", pi4_spi, pi4_usb, ""},
        // A board with two controllers, one of them the peer: a bench of its own.
        // A USB adapter with an SPI controller inside is on USB all the same.
        {"swapped_an_adapter_with_spi_inside", "can1", "can0",
         pi4_usb + "/spi_master/spi1/spi1.0", pi4_spi, swapped("can1", "can0")},
        {"two_spi_controllers", "can0", "can1", pi4_spi,
         "/sys/devices/platform/soc/fe204000.spi/spi_master/spi0/spi0.1", ""},
        // The emulated boards' controllers are on PCI, or virtual: unknown.
        {"the_peer_on_pci", "can1", "can0", pi4_usb, pci, ""},
        {"the_peer_virtual", "can1", "can0", pi4_usb, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        Launch how;
        how.args = {"--can", c.board, "--peer-can", c.peer};
        Demo demo({{"FAKE_GPIOCHIPS", "0=pinctrl-bcm2835"}, {"FAKE_TTY", pty.path},
                   {"FAKE_CAN_NAME", c.board}, {"FAKE_PEER_CAN_NAME", c.peer}},
                  how, [&](const std::string &root) {
                      can_device(root, c.board, c.board_path);
                      can_device(root, c.peer, c.peer_path);
                  });
        ASSERT_TRUE(demo.wait_for("Count Down :")) << demo.stdout_text << demo.stderr_text;
        auto link_up = [](const std::string &iface) {
            return "sudo ip link set " + iface + " type can bitrate 250000\nsudo ifconfig " +
                   iface + " up\n";
        };
        EXPECT_EQ(demo.stdout_through("Count Down :"),
                  link_up(c.board) + "this is a can receive demo\r\n" + link_up(c.peer) +
                      gpio_ok + banner(0) + "Count Down :");
        EXPECT_EQ(demo.stderr_text, c.err);
    }
}

// Failing to run sudo is not fatal: the interface may be up already, and the later steps decide
// whether the start succeeds.
TEST(Hints, ASudoThatCannotBeRunIsSaidOnceAndSetUpGoesOn)
{
    Pty pty;
    Launch how;
    how.no_sudo = true;
    Demo demo({{"FAKE_GPIOCHIPS", "0=pinctrl-bcm2835"}, {"FAKE_TTY", pty.path}}, how);
    ASSERT_TRUE(demo.wait_for("Count Down :")) << demo.stdout_text << demo.stderr_text;
    // The start is written out without head, as no sudo command ran to print its lines.
    EXPECT_EQ(demo.stdout_through("Count Down :"),
              "this is a can receive demo\r\n" + gpio_ok + banner(0) + "Count Down :");
    // Set-up calls sudo twice, once for the bit rate and once to bring the interface up, yet the
    // reason must appear a single time.
    EXPECT_EQ(demo.stderr_text, "could not run sudo: No such file or directory\n");
}

}  // namespace
