// The bench under load (--peer-load), seen from outside: the fake plays the CAN
// bus between the four sockets and the RS485 wire between the two ptys as the
// kernel and the wire would, losing, garbling, dropping or overflowing what a
// case says, and counting each loss where the kernel counts it: the receiving
// socket's SO_MEMINFO, the controller's error frames and rx_over_errors, the
// UART's TIOCGICOUNT. What each run shows: its load lines on stderr, stdout, the
// direction line's levels, the exit status.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "numbered.h"
#include "support.h"

namespace {

const std::vector<std::string> both_peers = {"--peer-can", "can1", "--peer-serial",
                                             "/dev/ttyUSB0"};

// The program with the adapters args names, its clock ten microseconds a poll:
// each load direction's second is 100000 polls, whatever the host's speed.
struct LoadBench {
    Pty board, adapter;
    std::unique_ptr<Demo> demo;
    LoadBench(Env env, const std::vector<std::string> &args,
              const std::vector<std::string> &peers = both_peers,
              const std::function<void(const std::string &root)> &setup = nullptr)
    {
        env["FAKE_GPIOCHIPS"] = "0=pinctrl-bcm2835";
        env["FAKE_TTY"] = board.path;
        env["FAKE_PEER_TTY"] = adapter.path;
        env["FAKE_TTY_MASTER_FD"] = std::to_string(board.master);
        env["FAKE_PEER_TTY_MASTER_FD"] = std::to_string(adapter.master);
        env.emplace("FAKE_CLOCK_PER_POLL", "10000");
        // What the ports send leaves them: a long load does not fill the ptys.
        env["FAKE_WIRE"] = env.count("FAKE_WIRE") ? env["FAKE_WIRE"] + ",gone" : "gone";
        Launch how;
        how.args = peers;
        how.args.insert(how.args.end(), args.begin(), args.end());
        how.inherit = {board.master, adapter.master};
        demo.reset(new Demo(env, how, setup));
    }
};

// The lines of stderr that are the load's, in order.
std::string load_lines(const std::string &err)
{
    std::istringstream lines(err);
    std::string line, kept;
    while (std::getline(lines, line))
        if (line.find(": load: ") != std::string::npos)
            kept += line + "\n";
    return kept;
}

const std::string up = "can1 -> can0", down = "can0 -> can1";
const std::string board_way = "/dev/ttyS0 -> /dev/ttyUSB0", adapter_way = "/dev/ttyUSB0 -> /dev/ttyS0";

// A CAN direction's summary line; extra after "out of order" (", N duplicated").
std::string can_load(const std::string &way, int sent, int intact, int missing, int corrupted,
                     int out_of_order, int drops, int overflows, const std::string &rate = "215",
                     const std::string &percent = "10", const std::string &extra = "",
                     const std::string &not_sent = "")
{
    const std::string to = way.substr(way.size() - 4);
    return way + ": load: " + std::to_string(sent) + " frame" + (sent == 1 ? "" : "s") + " sent" +
           not_sent + ", " + std::to_string(intact) + " arrived intact, " +
           std::to_string(missing) + " missing, " + std::to_string(corrupted) + " corrupted, " +
           std::to_string(out_of_order) + " out of order" + extra + ", " + rate + " frames/s (" +
           percent + "% of the bus at 250000 bit/s), dropped in " + to +
           "'s socket queue: " + std::to_string(drops) + ", overflows in " + to +
           "'s controller: " + std::to_string(overflows) + "\n";
}

std::string can_passes(const std::string &way, int sent = 215)
{
    return can_load(way, sent, sent, 0, 0, 0, 0, 0);
}

// An RS485 direction's summary line at 10%: 72 blocks of 16 bytes.
std::string serial_load(const std::string &way, int intact, int missing, int arrived_bytes,
                        int overruns = 0, int in_buffer = 0)
{
    const std::string to = way.substr(way.find("-> ") + 3);
    return way + ": load: 72 blocks sent, 1152 bytes, " + std::to_string(intact) +
           " arrived intact, " + std::to_string(missing) + " missing, 0 corrupted, 0 out of "
           "order, " + std::to_string(arrived_bytes) + " bytes arrived, 1152 bytes/s (10% of the "
           "line at 115200 baud), overruns in " + to + "'s UART: " + std::to_string(overruns) +
           ", in its tty buffer: " + std::to_string(in_buffer) + "\n";
}

std::string serial_passes(const std::string &way)
{
    return serial_load(way, 72, 0, 1152);
}

const std::string serial_both_pass = serial_passes(board_way) + serial_passes(adapter_way);
const std::string can_both_pass = can_passes(up) + can_passes(down);

// What the FAIL lines and the first counted line say to check, by where the loss was.
const std::string socket_advice =
    "check what else keeps the Pi busy (top): the program did not read the socket in time";
const std::string board_controller =
    "check the board's controller: its interrupt line and pin (interrupt= in the overlay), the "
    "SPI clock, another load on the Pi's CPU; or a lower bit rate (--bitrate)";
const std::string adapter_controller =
    "check the adapter: its driver, its USB port (a hub?), another load on the Pi's CPU; or a "
    "lower bit rate (--bitrate)";
const std::string silent_board =
    "the board's controller lost them and its driver counted no overrun (two nodes that "
    "acknowledge and resend lose no frame on a sound wire): check its interrupt line (interrupt= "
    "in the overlay), the SPI clock, another load on the Pi's CPU; or a lower bit rate";
const std::string silent_adapter =
    "the adapter lost them and its driver counted no overrun (two nodes that acknowledge and "
    "resend lose no frame on a sound wire): check the adapter, its USB port; or a lower bit rate";
const std::string garbled =
    "check the board's seating on the header (its SPI): the bus passed frames that were garbled "
    "between a controller and its computer";
const std::string order =
    "check the receiving controller and its driver: on a sound bus each frame comes once, in "
    "order";
const std::string none_out =
    "no frame went out, the transmit queue stayed full: check that the other node acknowledges "
    "(the wires, the bit rate on both)";
const std::string not_sent_advice = "check the sending interface (ip -details link show)";
const std::string uart_board =
    "check what else keeps the Pi busy: the board's UART overran; the mini UART's FIFO is "
    "shallower than the PL011's (dtoverlay=disable-bt or miniuart-bt gives GPIO 14/15 the PL011)";
const std::string uart_adapter =
    "check the adapter: its UART overran (its driver, its USB port, another load on the Pi's CPU)";
const std::string tty_buffer =
    "check what else keeps the Pi busy (top): the program did not read the port in time";
const std::string wire =
    "check the wires (a loose one?), A to A and B to B, termination (120 Ohm at both ends)";
const std::string swapped =
    "check A and B (swapped?) and the baud rate: bytes arrived, but no block intact";

struct LoadCase {
    const char *name;
    Env env;
    std::string lines;  // the load's lines on stderr, in order
    int status;
    std::vector<std::string> args = {"--peer-load", "10", "--cycles", "1"};
    // Files under the fake's root before the start: the counters from before the run.
    std::vector<std::pair<std::string, std::string>> files = {};
};

// One cycle at 10% unless said: 215 frames (plus the closing one) and 72 blocks
// each way. FAKE_BUS's load_up:N is the adapter's Nth load frame, load_down:N the
// board's; FAKE_WIRE's byte K counts the exchange's 9 bytes from the board (8
// from the adapter) first, so the load's 5th block starts at 74 (73 the other way).
std::vector<LoadCase> load_cases()
{
    return {
        {"everything_arrives", {}, can_both_pass + serial_both_pass, 0},
        // Five frames find can0's load socket full, one can1's: counted there, and
        // only the drops, not the frames missing, are its count.
        {"dropped_in_the_socket_queue", {{"FAKE_BUS", "load_up:5-9:drop,load_down:3:drop"}},
         up + ": load: 5 frames missing or corrupted, 5 in all: 5 dropped in can0's socket "
              "queue: " + socket_advice + "\n" +
             down + ": load: 1 frame missing or corrupted, 1 in all: 1 dropped in can1's socket "
                    "queue: " + socket_advice + "\n" +
             can_load(up, 215, 210, 5, 0, 0, 5, 0) + can_load(down, 215, 214, 1, 0, 0, 1, 0) +
             serial_both_pass +
             up + ": load: FAIL: 210 of 215 frames arrived intact, 5 missing, 5 dropped in "
                  "can0's socket queue: " + socket_advice + "\n" +
             down + ": load: FAIL: 214 of 215 frames arrived intact, 1 missing, 1 dropped in "
                    "can1's socket queue: " + socket_advice + "\n",
         3},
        // Two overflow events (five frames in one, one in the other), each said by
        // an error frame and by rx_over_errors: two, not four, and not six.
        {"controller_overflows", {{"FAKE_BUS", "load_up:5-9:overflow,load_up:20:overflow"}},
         up + ": load: 6 frames missing or corrupted, 6 in all: 2 overflows in can0's "
              "controller: " + board_controller + "\n" +
             can_load(up, 215, 209, 6, 0, 0, 0, 2) + can_passes(down) + serial_both_pass +
             up + ": load: FAIL: 209 of 215 frames arrived intact, 6 missing, 2 overflows in "
                  "can0's controller: " + board_controller + "\n",
         3},
        // can0's driver sends error frames only, the adapter's counts only.
        {"overflows_said_one_way_each",
         {{"FAKE_BUS", "load_up:5-9:overflow_frame,load_down:7:overflow_count"}},
         up + ": load: 5 frames missing or corrupted, 5 in all: 1 overflow in can0's "
              "controller: " + board_controller + "\n" +
             down + ": load: 1 frame missing or corrupted, 1 in all: 1 overflow in can1's "
                    "controller: " + adapter_controller + "\n" +
             can_load(up, 215, 210, 5, 0, 0, 0, 1) + can_load(down, 215, 214, 1, 0, 0, 0, 1) +
             serial_both_pass +
             up + ": load: FAIL: 210 of 215 frames arrived intact, 5 missing, 1 overflow in "
                  "can0's controller: " + board_controller + "\n" +
             down + ": load: FAIL: 214 of 215 frames arrived intact, 1 missing, 1 overflow in "
                    "can1's controller: " + adapter_controller + "\n",
         3},
        // The counters held 41 and 7 before the run: only the run's events count,
        // the larger of the two counters, not their sum.
        {"counters_from_before_the_run",
         {{"FAKE_BUS", "load_up:5:overflow_count,load_up:9:overflow_count"}},
         up + ": load: 2 frames missing or corrupted, 2 in all: 2 overflows in can0's "
              "controller: " + board_controller + "\n" +
             can_load(up, 215, 213, 2, 0, 0, 0, 2) + can_passes(down) + serial_both_pass +
             up + ": load: FAIL: 213 of 215 frames arrived intact, 2 missing, 2 overflows in "
                  "can0's controller: " + board_controller + "\n",
         3, {"--peer-load", "10", "--cycles", "1"},
         {{"/sys/class/net/can0/statistics/rx_over_errors", "41\n"},
          {"/sys/class/net/can0/statistics/rx_fifo_errors", "7\n"}}},
        // Lost with nothing counted anywhere: a driver that does not say its overruns.
        {"lost_silently", {{"FAKE_BUS", "load_up:5:lose,load_down:7-8:lose"}},
         up + ": load: 1 frame missing or corrupted, 1 in all: " + silent_board + "\n" +
             down + ": load: 2 frames missing or corrupted, 2 in all: " + silent_adapter + "\n" +
             can_load(up, 215, 214, 1, 0, 0, 0, 0) + can_load(down, 215, 213, 2, 0, 0, 0, 0) +
             serial_both_pass +
             up + ": load: FAIL: 214 of 215 frames arrived intact, 1 missing: " + silent_board +
             "\n" + down + ": load: FAIL: 213 of 215 frames arrived intact, 2 missing: " +
             silent_adapter + "\n",
         3},
        {"corrupted_duplicated_reordered",
         {{"FAKE_BUS", "load_up:5:corrupt,load_down:7:twice,load_down:9:swap"}},
         up + ": load: 1 frame missing or corrupted, 1 in all: " + garbled + "\n" +
             can_load(up, 215, 214, 0, 1, 0, 0, 0) +
             can_load(down, 215, 215, 0, 0, 1, 0, 0, "215", "10", ", 1 duplicated") +
             serial_both_pass +
             up + ": load: FAIL: 214 of 215 frames arrived intact, 1 corrupted: " + garbled +
             "\n" + down + ": load: FAIL: 215 of 215 frames arrived intact, 1 out of order, 1 "
                           "duplicated: " + order + "\n",
         3},
        // The board's transmit queue is full for 5000 tries (50 ms): each is tried
        // again, none lost, the rate lower; the adapter's full for 50 tries
        // catches up. At 100%: 2149 frames and 720 blocks each way.
        {"the_transmit_queue_full_for_a_while",
         {{"FAKE_BUS", "load_up:1-50:=105,load_down:1-5000:=105"}},
         can_load(up, 2149, 2149, 0, 0, 0, 0, 0, "2149", "100") +
             can_load(down, 2043, 2043, 0, 0, 0, 0, 0, "2043", "95") +
             board_way + ": load: 720 blocks sent, 11520 bytes, 720 arrived intact, 0 missing, 0 "
                         "corrupted, 0 out of order, 11520 bytes arrived, 11520 bytes/s (100% of "
                         "the line at 115200 baud), overruns in /dev/ttyUSB0's UART: 0, in its "
                         "tty buffer: 0\n" +
             adapter_way + ": load: 720 blocks sent, 11520 bytes, 720 arrived intact, 0 missing, "
                           "0 corrupted, 0 out of order, 11520 bytes arrived, 11520 bytes/s (100% "
                           "of the line at 115200 baud), overruns in /dev/ttyS0's UART: 0, in its "
                           "tty buffer: 0\n",
         0, {"--peer-load", "100", "--cycles", "1"}},
        {"nothing_ever_goes_out", {{"FAKE_BUS", "load_up:*:=105"}},
         can_load(up, 0, 0, 0, 0, 0, 0, 0, "0", "0") + can_passes(down) + serial_both_pass +
             up + ": load: FAIL: 0 of 0 frames arrived intact: " + none_out + "\n",
         3},
        // The 7th write fails for good (EIO): not sent, and no frame is missing for it.
        {"a_write_fails", {{"FAKE_BUS", "load_up:7:=5"}},
         can_load(up, 214, 214, 0, 0, 0, 0, 0, "214", "10", "", ", 1 not sent") +
             can_passes(down) + serial_both_pass +
             up + ": load: FAIL: 214 of 214 frames arrived intact, 1 not sent: " +
             not_sent_advice + "\n",
         3},
        {"uart_overruns", {{"FAKE_WIRE", "overrun_up=73,overrun_down=74"}},
         board_way + ": load: 1 block missing or corrupted, 1 in all: 1 overrun in "
                     "/dev/ttyUSB0's UART: " + uart_adapter + "\n" +
             adapter_way + ": load: 1 block missing or corrupted, 1 in all: 1 overrun in "
                           "/dev/ttyS0's UART: " + uart_board + "\n" +
             can_both_pass + serial_load(board_way, 71, 1, 1151, 1) +
             serial_load(adapter_way, 71, 1, 1151, 1) +
             board_way + ": load: FAIL: 71 of 72 blocks arrived intact, 1 missing, 1151 of 1152 "
                         "bytes arrived, 1 overrun in /dev/ttyUSB0's UART: " + uart_adapter +
             "\n" + adapter_way + ": load: FAIL: 71 of 72 blocks arrived intact, 1 missing, 1151 "
                                  "of 1152 bytes arrived, 1 overrun in /dev/ttyS0's UART: " +
             uart_board + "\n",
         3},
        {"tty_buffer_overruns", {{"FAKE_WIRE", "buf_overrun_up=73,buf_overrun_down=74"}},
         board_way + ": load: 1 block missing or corrupted, 1 in all: 1 in /dev/ttyUSB0's tty "
                     "buffer: " + tty_buffer + "\n" +
             adapter_way + ": load: 1 block missing or corrupted, 1 in all: 1 in /dev/ttyS0's "
                           "tty buffer: " + tty_buffer + "\n" +
             can_both_pass + serial_load(board_way, 71, 1, 1151, 0, 1) +
             serial_load(adapter_way, 71, 1, 1151, 0, 1) +
             board_way + ": load: FAIL: 71 of 72 blocks arrived intact, 1 missing, 1151 of 1152 "
                         "bytes arrived, 1 in /dev/ttyUSB0's tty buffer: " + tty_buffer + "\n" +
             adapter_way + ": load: FAIL: 71 of 72 blocks arrived intact, 1 missing, 1151 of "
                           "1152 bytes arrived, 1 in /dev/ttyS0's tty buffer: " + tty_buffer +
             "\n",
         3},
        // Cut after the exchange's 17 bytes and 165 of the load's: 10 blocks
        // whole, the 11th in part.
        {"the_wire_cut", {{"FAKE_WIRE", "cut_after=182"}},
         board_way + ": load: 61 blocks missing or corrupted, 61 in all: " + wire + "\n" +
             adapter_way + ": load: 72 blocks missing or corrupted, 72 in all: " + wire + "\n" +
             can_both_pass + serial_load(board_way, 11, 61, 176) +
             serial_load(adapter_way, 0, 72, 0) +
             board_way + ": load: FAIL: 11 of 72 blocks arrived intact, 61 missing, 176 of 1152 "
                         "bytes arrived: " + wire + "\n" +
             adapter_way + ": load: FAIL: 0 of 72 blocks arrived intact, 72 missing, 0 of 1152 "
                           "bytes arrived: " + wire + "\n",
         3},
        {"a_and_b_swapped", {{"FAKE_WIRE", "swap"}},
         board_way + ": load: 72 blocks missing or corrupted, 72 in all: " + swapped + "\n" +
             adapter_way + ": load: 72 blocks missing or corrupted, 72 in all: " + swapped + "\n" +
             can_both_pass + serial_load(board_way, 0, 72, 1152) +
             serial_load(adapter_way, 0, 72, 1152) +
             board_way + ": load: FAIL: 0 of 72 blocks arrived intact, 72 missing, 1152 of 1152 "
                         "bytes arrived: " + swapped + "\n" +
             adapter_way + ": load: FAIL: 0 of 72 blocks arrived intact, 72 missing, 1152 of "
                           "1152 bytes arrived: " + swapped + "\n",
         3},
        // Three cycles: the first loss at once with its place and advice, later
        // ones at a cycle's end, numbers only; the drops of each phase its own
        // (2 in all, not 1 + 2). A cycle is 216 of the adapter's frames.
        {"losses_over_three_cycles",
         {{"FAKE_BUS", "load_up:5:drop,load_up:300:lose,load_up:301:lose,load_up:600:drop"},
          {"FAKE_WIRE", "lose_down=74"}},
         up + ": load: 1 frame missing or corrupted, 1 in all: 1 dropped in can0's socket "
              "queue: " + socket_advice + "\n" +
             board_way + ": load: 1 block missing or corrupted, 1 in all: " + wire + "\n" +
             up + ": load: 2 frames missing or corrupted, 3 in all\n" +
             up + ": load: 1 frame missing or corrupted, 4 in all\n" +
             can_load(up, 647, 643, 4, 0, 0, 2, 0, "216") +
             can_load(down, 647, 647, 0, 0, 0, 0, 0, "216") +
             board_way + ": load: 216 blocks sent, 3456 bytes, 215 arrived intact, 1 missing, 0 "
                         "corrupted, 0 out of order, 3455 bytes arrived, 1152 bytes/s (10% of "
                         "the line at 115200 baud), overruns in /dev/ttyUSB0's UART: 0, in its "
                         "tty buffer: 0\n" +
             adapter_way + ": load: 216 blocks sent, 3456 bytes, 216 arrived intact, 0 missing, "
                           "0 corrupted, 0 out of order, 3456 bytes arrived, 1152 bytes/s (10% of "
                           "the line at 115200 baud), overruns in /dev/ttyS0's UART: 0, in its "
                           "tty buffer: 0\n" +
             up + ": load: FAIL: 643 of 647 frames arrived intact, 4 missing, 2 dropped in "
                  "can0's socket queue: " + socket_advice + "\n" +
             board_way + ": load: FAIL: 215 of 216 blocks arrived intact, 1 missing, 3455 of "
                         "3456 bytes arrived: " + wire + "\n",
         3, {"--peer-load", "10", "--cycles", "3"}},
    };
}

TEST(Load, EachLossIsCountedWhereTheKernelCountedItAndSaidWithWhatToCheck)
{
    for (const LoadCase &c : load_cases()) {
        SCOPED_TRACE(c.name);
        LoadBench bench(c.env, c.args, both_peers, [&c](const std::string &root) {
            for (const auto &f : c.files)
                write_file(root + f.first, f.second);
        });
        Demo &demo = *bench.demo;
        ASSERT_TRUE(demo.wait_exit(120000)) << demo.stderr_text;
        ASSERT_TRUE(WIFEXITED(demo.status)) << demo.status;
        EXPECT_EQ(WEXITSTATUS(demo.status), c.status);
        EXPECT_EQ(load_lines(demo.stderr_text), c.lines);
    }
}

// The bits a frame takes, worked out by hand from its fields: SOF, identifier,
// RTR, IDE, r0, DLC, data and the CRC-15 are stuffed (a bit of the other level
// after five equal ones, itself the first of the next run); then the CRC
// delimiter, the ACK slot and delimiter, 7 of end of frame, 3 of intermission.
TEST(Load, AFramesBitsCountItsStuffBits)
{
    struct can_frame f = {};
    // Identifier 0, no data: 34 zeros (their CRC is 0), a stuff bit after each
    // fifth: 6; 34 + 6 + 13.
    f.can_id = 0;
    f.can_dlc = 0;
    EXPECT_EQ(frame_bits(f), 53u);
    // Eight zero bytes: 15 zeros (3 stuff bits), the DLC's 1, then 67 zeros (13),
    // the last two of them and the CRC's (0x145B) first two make four: 98 bits,
    // 16 stuffed, 13 after.
    f.can_dlc = 8;
    EXPECT_EQ(frame_bits(f), 127u);
    // 0x078, no data: 00000 1111 0000000000 and its CRC 111110101100101. A
    // stuff bit starts the next run: 00000 [1] 1111 [0] 0000 [1] 00000 [1] 0
    // 11111 [0] 0101100101: 5 stuff bits, 34 + 5 + 13.
    f.can_id = 0x078;
    f.can_dlc = 0;
    EXPECT_EQ(frame_bits(f), 52u);
    f.can_dlc = 8;
    // 0x555 and eight 0x55: the bits alternate but for RTR, IDE, r0 (0 0 0), DLC
    // 1000 and data's first 0, no run longer than four; the CRC (0x1B04,
    // 001101100000100) has five zeros: one stuff bit, 98 + 1 + 13.
    f.can_id = 0x555;
    for (unsigned char &b : f.data)
        b = 0x55;
    EXPECT_EQ(frame_bits(f), 112u);
}

// A load that loses nothing changes nothing the bench printed: stdout byte for
// byte as without --peer-load, and the same stderr but for the load's lines and
// the run's time.
TEST(Load, AWholeLoadChangesNothingOnStdout)
{
    LoadBench loaded({}, {"--peer-load", "100", "--cycles", "2"});
    LoadBench plain({}, {"--cycles", "2"});
    ASSERT_TRUE(loaded.demo->wait_exit(120000)) << loaded.demo->stderr_text;
    ASSERT_TRUE(plain.demo->wait_exit(120000)) << plain.demo->stderr_text;
    ASSERT_TRUE(WIFEXITED(loaded.demo->status));
    EXPECT_EQ(WEXITSTATUS(loaded.demo->status), 0);
    EXPECT_EQ(WEXITSTATUS(plain.demo->status), 0);
    EXPECT_EQ(loaded.demo->stdout_text, plain.demo->stdout_text);
    static const std::regex time(", time [0-9.]+ s, [0-9.]+ s a send cycle");
    std::string rest;
    std::istringstream lines(loaded.demo->stderr_text);
    for (std::string line; std::getline(lines, line);)
        if (line.find(": load: ") == std::string::npos)
            rest += line + "\n";
    EXPECT_EQ(std::regex_replace(rest, time, ", time T"),
              std::regex_replace(plain.demo->stderr_text, time, ", time T"));
    const std::string lines_at_100 =
        can_load(up, 4299, 4299, 0, 0, 0, 0, 0, "2150", "100") +
        can_load(down, 4299, 4299, 0, 0, 0, 0, 0, "2150", "100") + board_way +
        ": load: 1440 blocks sent, 23040 bytes, 1440 arrived intact, 0 missing, 0 corrupted, 0 "
        "out of order, 23040 bytes arrived, 11520 bytes/s (100% of the line at 115200 baud), "
        "overruns in /dev/ttyUSB0's UART: 0, in its tty buffer: 0\n" +
        adapter_way +
        ": load: 1440 blocks sent, 23040 bytes, 1440 arrived intact, 0 missing, 0 corrupted, 0 "
        "out of order, 23040 bytes arrived, 11520 bytes/s (100% of the line at 115200 baud), "
        "overruns in /dev/ttyS0's UART: 0, in its tty buffer: 0\n";
    EXPECT_EQ(load_lines(loaded.demo->stderr_text), lines_at_100);
}

// The line high for the board's blocks (as after the exchange), low for the
// adapter's once the board's UART is empty, high again after: each cycle
// "0 1" for the exchange's reply, then "0 1" for the load's way back.
TEST(Load, TheDirectionLineIsLowOnlyForTheAdaptersBlocks)
{
    LoadBench bench({}, {"--peer-load", "10", "--cycles", "2"});
    ASSERT_TRUE(bench.demo->wait_exit(120000)) << bench.demo->stderr_text;
    EXPECT_EQ(WEXITSTATUS(bench.demo->status), 0);
    EXPECT_EQ(direction_levels(bench.demo->log()), "1 0 1 0 1 0 1 0 1");
    // No byte of the adapter's passed while it was high, none of the board's while low.
    EXPECT_EQ(occurrences(bench.demo->log(), "wire lost (the direction line"), 0u);
}

// Ctrl-C in the second direction of both loads: what was counted so far is in
// the summary, the direction line is high again, and the program ends by the
// signal. How far the phase went depends on when the exchange ended: the
// counts are checked for what they say, not for a number.
TEST(Load, CtrlCInALoadPhaseSaysTheCountsSoFarWithTheLineHigh)
{
    LoadBench bench({{"FAKE_SIGNAL", "1160000"}}, {"--peer-load", "10"});
    Demo &demo = *bench.demo;
    ASSERT_TRUE(demo.wait_exit(120000)) << demo.stderr_text;
    ASSERT_TRUE(WIFSIGNALED(demo.status)) << demo.status;
    EXPECT_EQ(WTERMSIG(demo.status), SIGINT);
    const std::string lines = load_lines(demo.stderr_text);
    std::smatch m;
    static const std::regex so_far(
        "^" + std::string("can1 -> can0: load: 215 frames sent, 215 arrived intact, 0 missing, 0 "
                          "corrupted, 0 out of order, 215 frames/s \\(10% of the bus at 250000 "
                          "bit/s\\), dropped in can0's socket queue: 0, overflows in can0's "
                          "controller: 0\n") +
        "can0 -> can1: load: ([0-9]+) frames sent, ([0-9]+) arrived intact, 0 missing, 0 "
        "corrupted, 0 out of order, 21[45] frames/s \\(10% of the bus at 250000 bit/s\\), "
        "dropped in can1's socket queue: 0, overflows in can1's controller: 0\n"
        "/dev/ttyS0 -> /dev/ttyUSB0: load: 72 blocks sent, 1152 bytes, 72 arrived intact, 0 "
        "missing, 0 corrupted, 0 out of order, 1152 bytes arrived, 1152 bytes/s \\(10% of the "
        "line at 115200 baud\\), overruns in /dev/ttyUSB0's UART: 0, in its tty buffer: 0\n"
        "/dev/ttyUSB0 -> /dev/ttyS0: load: ([0-9]+) blocks sent, ([0-9]+) bytes, ([0-9]+) "
        "arrived intact, 0 missing, 0 corrupted, 0 out of order, ([0-9]+) bytes arrived, "
        "1[0-9]{3} bytes/s \\(1[0-9]% of the line at 115200 baud\\), overruns in /dev/ttyS0's "
        "UART: 0, in its tty buffer: 0\n$");
    ASSERT_TRUE(std::regex_match(lines, m, so_far)) << lines;
    EXPECT_EQ(m[1], m[2]);
    EXPECT_GT(std::stoi(m[1]), 0);
    EXPECT_LT(std::stoi(m[1]), 215);
    EXPECT_EQ(m[3], m[5]);
    EXPECT_EQ(std::stoi(m[4]), 16 * std::stoi(m[3]));
    EXPECT_EQ(m[6], m[4]);
    EXPECT_GT(std::stoi(m[3]), 0);
    EXPECT_LT(std::stoi(m[3]), 72);
    EXPECT_EQ(direction_levels(demo.log()), "1 0 1 0 1");
}

// Each adapter alone carries its own bus's load; the other bus has none.
TEST(Load, EachAdapterAloneCarriesItsBussLoad)
{
    const struct {
        std::vector<std::string> peers;
        std::string lines;
    } cases[] = {
        {{"--peer-can", "can1"}, can_both_pass},
        {{"--peer-serial", "/dev/ttyUSB0"}, serial_both_pass},

    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.peers[0]);
        // A frame of another node for can0, which has no adapter's then.
        LoadBench bench({{"FAKE_INJECT", "7"}}, {"--peer-load", "10", "--cycles", "1"}, c.peers);
        ASSERT_TRUE(bench.demo->wait_exit(120000)) << bench.demo->stderr_text;
        ASSERT_TRUE(WIFEXITED(bench.demo->status));
        EXPECT_EQ(WEXITSTATUS(bench.demo->status), 0);
        EXPECT_EQ(load_lines(bench.demo->stderr_text), c.lines);
    }
}

}  // namespace
