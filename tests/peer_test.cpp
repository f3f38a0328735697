// The test bench (--peer-can, --peer-serial), seen from outside: a CAN adapter on
// the bus of can0 and an RS485 adapter on the board's A and B. The fake plays the
// bus between the two CAN sockets and the wire between the two ptys, passing the
// board's bytes to the adapter only while the direction line is high and the
// adapter's to the board only while it is low; each case loses, corrupts,
// reorders or delays something. What each run shows: stdout, stderr, the bytes
// each port got, the direction line's levels in order, the exit status.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "support.h"

namespace {

// The bench's windows run on a clock of the polls, so the summary's time is
// theirs: its figures are left out, the rest compared byte for byte. A --cycles
// run whose windows ran out still ends with its last cycle on stdout.
std::string timeless(const std::string &err)
{
    static const std::regex figures(", time [0-9]+\\.[0-9]{2} s(, [0-9]+\\.[0-9]{2} s a send cycle)?");
    static const std::regex mean("[0-9]+\\.[0-9]{2} s a send cycle");
    return std::regex_replace(std::regex_replace(err, figures, ", time T s$1"), mean,
                              "C s a send cycle");
}

// The run's length in the summary, in seconds; -1 without one.
double run_time(const std::string &err)
{
    static const std::regex time(", time ([0-9]+\\.[0-9]{2}) s");
    std::smatch m;
    return std::regex_search(err, m, time) ? std::stod(m[1]) : -1;
}

const std::string payload = "11 22 33 44 55 66 77 88";
const std::string reply = "A1 B2 C3 D4 E5 F6 17 28";
// What a CAN direction's FAIL line says to check, after its counts, by what was
// seen both ways.
const std::string check_lost =
    ": check the bit rate on both (--bitrate), CAN_H to CAN_H and CAN_L to CAN_L, 120 Ohm at "
    "both ends\n";
const std::string check_garbled =
    ": check the board's seating on the header (its SPI): the bus passed a frame that was "
    "garbled between a controller and the Pi\n";
const std::string check_receiver =
    ": check the receiving controller and its driver: on a sound bus each frame comes once, in "
    "order\n";
const std::string check_no_ack =
    ": check that the other node is on the bus: the wires, the bit rate on both (--bitrate), "
    "the oscillator frequency in the overlay\n";
const std::string check_interrupt =
    ": check interrupt= in the overlay: the Pi heard nothing from the board's controller after "
    "its first frame\n";
const std::string check_other_bus =
    ": check that --peer-can is on the board's bus: nothing crossed either way, and no error "
    "was seen\n";

// CRC-16/CCITT-FALSE, bit by bit, as its definition has it.
uint16_t crc_ccitt_false(const std::vector<unsigned char> &bytes)
{
    uint16_t crc = 0xFFFF;
    for (unsigned char b : bytes)
        for (int bit = 7; bit >= 0; bit--) {
            bool top = ((crc >> 15) & 1) != (((unsigned)b >> bit) & 1);
            crc = (uint16_t)(crc << 1);
            if (top)
                crc ^= 0x1021;
        }
    return crc;
}

TEST(Bench, TheFramesCheckIsCrc16CcittFalse)
{
    // The catalogue's check value: the test's CRC is the one the bench names.
    const std::string nine = "123456789";
    EXPECT_EQ(crc_ccitt_false(std::vector<unsigned char>(nine.begin(), nine.end())), 0x29B1);
}

// The adapter's frame number seq as can0 prints it; flip changes data[3] as the
// fake's "corrupt" does.
std::string adapter_frame(unsigned seq, unsigned char flip = 0)
{
    std::vector<unsigned char> d = {0xA5, 0x01, (unsigned char)(seq >> 24),
                                    (unsigned char)(seq >> 16), (unsigned char)(seq >> 8),
                                    (unsigned char)seq};
    uint16_t crc = crc_ccitt_false(d);
    struct can_frame f = {};
    f.can_id = 0x123;
    f.can_dlc = 8;
    for (int i = 0; i < 6; i++)
        f.data[i] = d[i];
    f.data[6] = (unsigned char)(crc >> 8);
    f.data[7] = (unsigned char)crc;
    f.data[3] ^= flip;
    return frame_text(f);
}

// What a bench run prints before its loop: can0's set-up, then the adapter's link.
std::string bench_start()
{
    return std::string(sudo_lines) + "this is a can receive demo\r\n" +
           "sudo ip link set can1 type can bitrate 250000\nsudo ifconfig can1 up\n" +
           "set wiringPi lib success  !!! \r\n";
}

// The bytes of the log's lines that begin with what, in hexadecimal, in order.
std::string logged_bytes(const std::string &log, const std::string &what)
{
    std::istringstream lines(log);
    std::string line, bytes;
    while (std::getline(lines, line))
        if (line.compare(0, what.size(), what) == 0)
            bytes += (bytes.empty() ? "" : " ") + line.substr(line.find(": ") + 2);
    return bytes;
}

// The program with both adapters, its clock one microsecond a poll: the 200 ms
// windows are 200000 polls, whatever the host's speed.
struct Bench {
    Pty board, adapter;
    std::unique_ptr<Demo> demo;
    // waiting: bytes the adapter's port has received before the start.
    Bench(Env env, const std::vector<std::string> &args, const std::string &waiting = "")
    {
        if (!waiting.empty()) {
            struct termios t;
            // Raw, so that they are pending as they are and not echoed back.
            if (tcgetattr(adapter.slave, &t) != 0)
                abort();
            cfmakeraw(&t);
            struct pollfd in = {adapter.slave, POLLIN, 0};
            if (tcsetattr(adapter.slave, TCSANOW, &t) != 0 ||
                write(adapter.master, waiting.data(), waiting.size()) != (ssize_t)waiting.size() ||
                poll(&in, 1, 10000) != 1)
                abort();
        }
        env["FAKE_GPIOCHIPS"] = "0=pinctrl-bcm2835";
        env["FAKE_TTY"] = board.path;
        env["FAKE_PEER_TTY"] = adapter.path;
        env["FAKE_TTY_MASTER_FD"] = std::to_string(board.master);
        env["FAKE_PEER_TTY_MASTER_FD"] = std::to_string(adapter.master);
        env["FAKE_CLOCK_PER_POLL"] = "1000";
        Launch how;
        how.args = {"--peer-can", "can1", "--peer-serial", "/dev/ttyUSB0"};
        how.args.insert(how.args.end(), args.begin(), args.end());
        how.inherit = {board.master, adapter.master};
        demo.reset(new Demo(env, how));
    }
};

std::string can_line(const std::string &way, int sent, int intact, int missing, int corrupted,
                     int out_of_order, const std::string &not_sent = "",
                     const std::string &duplicated = "")
{
    return way + ": in all: " + std::to_string(sent) + " frame" + (sent == 1 ? "" : "s") +
           " sent" + not_sent + ", " + std::to_string(intact) + " arrived intact, " +
           std::to_string(missing) + " missing, " + std::to_string(corrupted) + " corrupted, " +
           std::to_string(out_of_order) + " out of order" + duplicated + "\n";
}

const std::string board_way = "/dev/ttyS0 -> /dev/ttyUSB0";
const std::string adapter_way = "/dev/ttyUSB0 -> /dev/ttyS0";
const std::string no_line_errors = "line errors: 0 frame, 0 overrun, 0 parity, 0 break";

std::string serial_lines(int arrived_down, int wrong_down, int arrived_up, int wrong_up,
                         const std::string &line_errors = no_line_errors)
{
    return board_way + ": in all: 2 messages sent, 17 bytes, " + std::to_string(arrived_down) +
           " arrived, " + std::to_string(17 - arrived_down) + " missing, " +
           std::to_string(wrong_down) + " wrong, " + line_errors + "\n" + adapter_way +
           ": in all: 2 replies sent, 16 bytes, " + std::to_string(arrived_up) + " arrived, " +
           std::to_string(16 - arrived_up) + " missing, " + std::to_string(wrong_up) +
           " wrong\n";
}

// Today's two summary lines of a two-cycle run with printed frames on can0.
std::string board_summary(int printed, int bus_errors = 0)
{
    Totals t;
    t.printed = (unsigned long long)printed;
    t.bus_errors = (unsigned long long)bus_errors;
    t.whole = 2;
    return summary_text(t);
}

// can0's verdict when none of the adapter's frames reached it.
std::string no_frame_at_can0()
{
    return "can0: FAIL: no frame with identifier 0x123 arrived: " + check_the_bus + "\n";
}

struct ExchangeCase {
    const char *name;
    Env env;
    std::string out;      // stdout after bench_start()
    std::string err;      // whole stderr
    std::string adapter_got, board_got;  // what the wire brought each port
    int status;
    std::string waiting = "";  // at the adapter's port before the start
};

std::vector<ExchangeCase> exchange_cases()
{
    const std::string cycle0 = banner(0) + cycle_text(), cycle1 = banner(1) + cycle_text();
    const std::string all_down = "0D " + payload + " " + payload;
    const std::string all_up = reply + " " + reply;
    const std::string can_intact = can_line("can1 -> can0", 2, 2, 0, 0, 0) +
                                   can_line("can0 -> can1", 2, 2, 0, 0, 0);
    const std::string both_frames = cycle0 + adapter_frame(1) + cycle1 + adapter_frame(2);
    return {
        {"everything_arrives", {}, both_frames,
         board_summary(2) + can_intact + serial_lines(17, 0, 16, 0), all_down, all_up, 0},
        {"a_frame_lost_each_way", {{"FAKE_BUS", "up:1:lose,down:2:lose"}},
         cycle0 + cycle1 + adapter_frame(2),
         board_summary(1) + can_line("can1 -> can0", 2, 1, 1, 0, 0) +
             can_line("can0 -> can1", 2, 1, 1, 0, 0) + serial_lines(17, 0, 16, 0) +
             "can1 -> can0: FAIL: 1 of 2 frames arrived" + check_lost +
             "can0 -> can1: FAIL: 1 of 2 frames arrived" + check_lost,
         all_down, all_up, 3},
        {"a_frame_corrupted_each_way", {{"FAKE_BUS", "up:2:corrupt,down:1:corrupt"}},
         cycle0 + adapter_frame(1) + cycle1 + adapter_frame(2, 0x10),
         board_summary(2) + can_line("can1 -> can0", 2, 1, 0, 1, 0) +
             can_line("can0 -> can1", 2, 1, 0, 1, 0) + serial_lines(17, 0, 16, 0) +
             "can1 -> can0: FAIL: 1 of 2 frames arrived, 1 corrupted" + check_garbled +
             "can0 -> can1: FAIL: 1 of 2 frames arrived, 1 corrupted" + check_garbled,
         all_down, all_up, 3},
        // The first frame each way comes after the second.
        {"out_of_order", {{"FAKE_BUS", "up:1:swap,down:1:swap"}},
         cycle0 + cycle1 + adapter_frame(2) + adapter_frame(1),
         board_summary(2) + can_line("can1 -> can0", 2, 2, 0, 0, 1) +
             can_line("can0 -> can1", 2, 2, 0, 0, 1) + serial_lines(17, 0, 16, 0) +
             "can1 -> can0: FAIL: 2 of 2 frames arrived, 1 out of order" + check_receiver +
             "can0 -> can1: FAIL: 2 of 2 frames arrived, 1 out of order" + check_receiver,
         all_down, all_up, 3},
        // The board's writes fail: the transmit queue is full.
        {"the_boards_frames_not_sent", {{"FAKE_BUS", "down:*:=105"}}, both_frames,
         "can0: a frame could not be sent: No buffer space available: the transmit queue is "
         "full: no other node acknowledges its frames\n" +
             board_summary(2) + can_line("can1 -> can0", 2, 2, 0, 0, 0) +
             can_line("can0 -> can1", 0, 0, 0, 0, 0, ", 2 not sent") +
             serial_lines(17, 0, 16, 0) + "can0 -> can1: FAIL: 0 of 2 frames arrived, 2 not sent" +
             check_lost,
         all_down, all_up, 3},
        // Nobody acknowledges the adapter's frames: it says so as can0 would.
        {"no_acknowledgement", {{"FAKE_BUS", "up:*:noack"}}, cycle0 + cycle1,
         "can1: 1 bus error, 1 in all: " + check_the_bus + "\ncan1: 1 bus error, 2 in all\n" +
             summary_text([] {
                 Totals t;
                 t.whole = 2;
                 return t;
             }()) +
             can_line("can1 -> can0", 2, 0, 2, 0, 0) + can_line("can0 -> can1", 2, 2, 0, 0, 0) +
             serial_lines(17, 0, 16, 0) +
             "can0: FAIL: no frame with identifier 0x123 arrived: " + check_the_bus + "\n" +
             "can1 -> can0: FAIL: 0 of 2 frames arrived, no acknowledgement" + check_no_ack,
         all_down, all_up, 3},
        // The adapter off the bus, on a board whose driver does not report a
        // missing acknowledgement (an MCP2515's): its frames stall, unsaid; the
        // adapter's reason is the board's direction's too.
        {"the_adapter_off_the_bus", {{"FAKE_BUS", "up:*:noack,down:*:lose"}}, cycle0 + cycle1,
         "can1: 1 bus error, 1 in all: " + check_the_bus + "\ncan1: 1 bus error, 2 in all\n" +
             board_summary(0) + can_line("can1 -> can0", 2, 0, 2, 0, 0) +
             can_line("can0 -> can1", 2, 0, 2, 0, 0) + serial_lines(17, 0, 16, 0) +
             no_frame_at_can0() +
             "can1 -> can0: FAIL: 0 of 2 frames arrived, no acknowledgement" + check_no_ack +
             "can0 -> can1: FAIL: 0 of 2 frames arrived" + check_no_ack,
         all_down, all_up, 3},
        // The board's frames unacknowledged, on a driver that says so: can0's
        // error frames are bus errors of its own, and its direction's reason.
        {"the_boards_frames_not_acknowledged", {{"FAKE_BUS", "down:*:noack"}}, both_frames,
         "can0: 1 bus error, 1 in all: " + check_the_bus + "\ncan0: 1 bus error, 2 in all\n" +
             board_summary(2, 2) + can_line("can1 -> can0", 2, 2, 0, 0, 0) +
             can_line("can0 -> can1", 2, 0, 2, 0, 0) + serial_lines(17, 0, 16, 0) +
             "can0: FAIL: 2 bus errors\n" +
             "can0 -> can1: FAIL: 0 of 2 frames arrived, no acknowledgement" + check_no_ack,
         all_down, all_up, 3},
        // Each way, one write fails with the transmit queue full and the other's
        // frame arrives: a frame not sent fails the direction.
        {"one_write_fails_each_way", {{"FAKE_BUS", "up:2:=105,down:1:=105"}},
         cycle0 + adapter_frame(1) + cycle1,
         "can0: a frame could not be sent: No buffer space available: the transmit queue is "
         "full: no other node acknowledges its frames\n"
         "can1: a frame could not be sent: No buffer space available: the transmit queue is "
         "full: no other node acknowledges its frames\n" +
             board_summary(1) + can_line("can1 -> can0", 1, 1, 0, 0, 0, ", 1 not sent") +
             can_line("can0 -> can1", 1, 1, 0, 0, 0, ", 1 not sent") +
             serial_lines(17, 0, 16, 0) +
             "can1 -> can0: FAIL: 1 of 2 frames arrived, 1 not sent" + check_lost +
             "can0 -> can1: FAIL: 1 of 2 frames arrived, 1 not sent" + check_lost,
         all_down, all_up, 3},
        // Each frame arrives twice: a duplicate is said, and fails the direction.
        {"frames_twice", {{"FAKE_BUS", "up:1:twice,down:2:twice"}},
         cycle0 + adapter_frame(1) + adapter_frame(1) + cycle1 + adapter_frame(2),
         board_summary(3) + can_line("can1 -> can0", 2, 2, 0, 0, 0, "", ", 1 duplicated") +
             can_line("can0 -> can1", 2, 2, 0, 0, 0, "", ", 1 duplicated") +
             serial_lines(17, 0, 16, 0) +
             "can1 -> can0: FAIL: 2 of 2 frames arrived, 1 duplicated" + check_receiver +
             "can0 -> can1: FAIL: 2 of 2 frames arrived, 1 duplicated" + check_receiver,
         all_down, all_up, 3},
        // A duplicate where a frame was lost: the loss is not hidden.
        {"a_lost_frame_and_a_duplicate", {{"FAKE_BUS", "up:1:twice,up:2:lose,down:1:twice,down:2:lose"}},
         cycle0 + adapter_frame(1) + adapter_frame(1) + cycle1,
         board_summary(2) + can_line("can1 -> can0", 2, 1, 1, 0, 0, "", ", 1 duplicated") +
             can_line("can0 -> can1", 2, 1, 1, 0, 0, "", ", 1 duplicated") +
             serial_lines(17, 0, 16, 0) +
             "can1 -> can0: FAIL: 1 of 2 frames arrived, 1 duplicated" + check_receiver +
             "can0 -> can1: FAIL: 1 of 2 frames arrived, 1 duplicated" + check_receiver,
         all_down, all_up, 3},
        // The board's interrupt line dead: its controller takes the adapter's
        // frames in (and acknowledges them) but the Pi never hears of them; of
        // its own frames the first goes out, then the driver waits for the
        // interrupt for good: the rest stall in the queue, or fail once it is full.
        {"the_interrupt_line_dead", {{"FAKE_BUS", "up:*:lose,down:2:lose"}}, cycle0 + cycle1,
         board_summary(0) + can_line("can1 -> can0", 2, 0, 2, 0, 0) +
             can_line("can0 -> can1", 2, 1, 1, 0, 0) + serial_lines(17, 0, 16, 0) +
             no_frame_at_can0() + "can1 -> can0: FAIL: 0 of 2 frames arrived" + check_interrupt +
             "can0 -> can1: FAIL: 1 of 2 frames arrived" + check_interrupt,
         all_down, all_up, 3},
        {"the_interrupt_line_dead_the_queue_full", {{"FAKE_BUS", "up:*:lose,down:2:=105"}},
         cycle0 + cycle1,
         "can0: a frame could not be sent: No buffer space available: the transmit queue is "
         "full: no other node acknowledges its frames\n" +
             board_summary(0) + can_line("can1 -> can0", 2, 0, 2, 0, 0) +
             can_line("can0 -> can1", 1, 1, 0, 0, 0, ", 1 not sent") +
             serial_lines(17, 0, 16, 0) + no_frame_at_can0() +
             "can1 -> can0: FAIL: 0 of 2 frames arrived" + check_interrupt +
             "can0 -> can1: FAIL: 1 of 2 frames arrived, 1 not sent" + check_interrupt,
         all_down, all_up, 3},
        // Nothing reached the board, and of its frames the second came garbled:
        // it went out, so the interrupt works; the adapter's were lost.
        {"nothing_in_a_frame_out_garbled", {{"FAKE_BUS", "up:*:lose,down:2:corrupt"}},
         cycle0 + cycle1,
         board_summary(0) + can_line("can1 -> can0", 2, 0, 2, 0, 0) +
             can_line("can0 -> can1", 2, 1, 0, 1, 0) + serial_lines(17, 0, 16, 0) +
             no_frame_at_can0() + "can1 -> can0: FAIL: 0 of 2 frames arrived" + check_lost +
             "can0 -> can1: FAIL: 1 of 2 frames arrived, 1 corrupted" + check_garbled,
         all_down, all_up, 3},
        // Nothing crosses either way and nothing is wrong: the adapter is on
        // another bus, whose nodes acknowledge its frames. A lost arbitration,
        // and a controller's word that it is ERROR-ACTIVE, are no trouble.
        {"the_adapter_on_another_bus",
         {{"FAKE_BUS", "up:*:lose,down:*:lose"},
          {"FAKE_PEER_INJECT", "1000!20000002:0000000000000000,1500!20000004:0040000000000000"}},
         cycle0 + cycle1,
         board_summary(0) + can_line("can1 -> can0", 2, 0, 2, 0, 0) +
             can_line("can0 -> can1", 2, 0, 2, 0, 0) + serial_lines(17, 0, 16, 0) +
             no_frame_at_can0() + "can1 -> can0: FAIL: 0 of 2 frames arrived" + check_other_bus +
             "can0 -> can1: FAIL: 0 of 2 frames arrived" + check_other_bus,
         all_down, all_up, 3},
        // Nothing crosses, but a controller is in trouble, or the board's writes
        // fail: not a quiet bus elsewhere; frames lost on the way.
        {"nothing_crosses_the_adapter_error_passive",
         {{"FAKE_BUS", "up:*:lose,down:*:lose"}, {"FAKE_PEER_INJECT", "1000!20000004:0020000000000000"}},
         cycle0 + cycle1,
         "can1: the controller is ERROR-PASSIVE: " + check_the_bus + "\n" + board_summary(0) +
             can_line("can1 -> can0", 2, 0, 2, 0, 0) + can_line("can0 -> can1", 2, 0, 2, 0, 0) +
             serial_lines(17, 0, 16, 0) + no_frame_at_can0() +
             "can1 -> can0: FAIL: 0 of 2 frames arrived" + check_lost +
             "can0 -> can1: FAIL: 0 of 2 frames arrived" + check_lost,
         all_down, all_up, 3},
        {"nothing_crosses_the_boards_writes_fail", {{"FAKE_BUS", "up:*:lose,down:*:=105"}},
         cycle0 + cycle1,
         "can0: a frame could not be sent: No buffer space available: the transmit queue is "
         "full: no other node acknowledges its frames\n" +
             board_summary(0) + can_line("can1 -> can0", 2, 0, 2, 0, 0) +
             can_line("can0 -> can1", 0, 0, 0, 0, 0, ", 2 not sent") +
             serial_lines(17, 0, 16, 0) + no_frame_at_can0() +
             "can1 -> can0: FAIL: 0 of 2 frames arrived" + check_lost +
             "can0 -> can1: FAIL: 0 of 2 frames arrived, 2 not sent" + check_lost,
         all_down, all_up, 3},
        // Each frame reaches the other end 50 ms after it was sent (a USB
        // adapter's latency): the first is printed amid the next countdown, and
        // the run waits for the last.
        {"frames_late", {{"FAKE_BUS", "up:*:delay,down:*:delay"}},
         cycle0 + banner(1) + "Count Down :" + adapter_frame(1) +
             cycle_text().substr(std::string("Count Down :").size()) + adapter_frame(2),
         board_summary(2) + can_intact + serial_lines(17, 0, 16, 0), all_down, all_up, 0},
        // The board's bytes reach the adapter 16 ms after they went out (a USB
        // adapter's latency timer): the board waits for them before it turns round,
        // in each cycle.
        {"the_message_late", {{"FAKE_WIRE", "late_down=16000"}}, both_frames,
         board_summary(2) + can_intact + serial_lines(17, 0, 16, 0), all_down, all_up, 0},
        // The board's port does not say when its last stop bit is out (as a USB
        // port's driver): an empty output queue is enough.
        {"the_boards_port_says_only_its_queue", {{"FAKE_TTY_OUTQ", "0"}}, both_frames,
         board_summary(2) + can_intact + serial_lines(17, 0, 16, 0), all_down, all_up, 0},
        // What the adapter's port got before the run is not the board's.
        {"a_byte_waiting_at_the_adapter", {}, both_frames,
         board_summary(2) + can_intact + serial_lines(17, 0, 16, 0), all_down, all_up, 0, "\x55"},
        // Its receiver stays on while it sends: it hears its own bytes, dropped
        // at the turn.
        {"the_board_hears_itself", {{"FAKE_WIRE", "board_echo"}}, both_frames,
         board_summary(2) + can_intact + serial_lines(17, 0, 16, 0), all_down,
         "0D " + payload + " " + reply + " " + payload + " " + reply, 0},
        // One way late only: the run waits for that way's last frame too.
        {"the_adapters_frames_late", {{"FAKE_BUS", "up:*:delay"}},
         cycle0 + banner(1) + "Count Down :" + adapter_frame(1) +
             cycle_text().substr(std::string("Count Down :").size()) + adapter_frame(2),
         board_summary(2) + can_intact + serial_lines(17, 0, 16, 0), all_down, all_up, 0},
        {"the_boards_frames_late", {{"FAKE_BUS", "down:*:delay"}}, both_frames,
         board_summary(2) + can_intact + serial_lines(17, 0, 16, 0), all_down, all_up, 0},
        // The reply reaches the board 300 ms after it was written: the board has
        // turned its transceiver back by then, and hears nothing.
        {"the_reply_late", {{"FAKE_WIRE", "late=300000"}}, both_frames,
         board_summary(2) + can_intact + serial_lines(17, 0, 0, 0) + adapter_way +
             ": FAIL: no reply heard: check the board's receiver and the direction line "
             "(--gpio)\n",
         all_down, "", 3},
        {"the_reply_wrong", {{"FAKE_WIRE", "garble=3"}}, both_frames,
         board_summary(2) + can_intact + serial_lines(17, 0, 16, 1) + adapter_way +
             ": FAIL: 1 of 16 bytes wrong: check A and B (swapped?), the baud rate, termination "
             "(120 Ohm at both ends)\n",
         all_down, "A1 B2 3C D4 E5 F6 17 28 " + reply, 3},
        // It hears its own reply, as some adapters do: skipped, not counted.
        {"the_adapter_hears_itself", {{"FAKE_WIRE", "echo"}, {"FAKE_PEER_ICOUNT", "none"}},
         both_frames,
         board_summary(2) + can_intact +
             serial_lines(17, 0, 16, 0, "line errors: not reported by the adapter's driver"),
         "0D " + payload + " " + reply + " " + payload + " " + reply, all_up, 0},
        // Its echo comes after the exchange, with the board's next message.
        {"the_adapter_hears_itself_late", {{"FAKE_WIRE", "late_echo"}}, both_frames,
         board_summary(2) + can_intact + serial_lines(17, 0, 16, 0),
         "0D " + payload + " " + reply + " " + payload, all_up, 0},
        // The adapter's driver had counted errors before the run: only the run's are said.
        {"a_and_b_swapped", {{"FAKE_WIRE", "swap"}, {"FAKE_PEER_ICOUNT", "1/2/3/4>4/7/11/5"}},
         both_frames,
         board_summary(2) + can_intact +
             serial_lines(17, 17, 16, 16, "line errors: 3 frame, 5 overrun, 8 parity, 1 break") +
             board_way +
             ": FAIL: 17 of 17 bytes wrong: check A and B (swapped?), the baud rate, termination "
             "(120 Ohm at both ends)\n" +
             adapter_way +
             ": FAIL: 16 of 16 bytes wrong: check A and B (swapped?), the baud rate, termination "
             "(120 Ohm at both ends)\n",
         "F2 EE DD CC BB AA 99 88 77 EE DD CC BB AA 99 88 77",
         "5E 4D 3C 2B 1A 09 E8 D7 5E 4D 3C 2B 1A 09 E8 D7", 3},
        // Nothing either way: both windows run out, 400 ms.
        {"the_wire_cut", {{"FAKE_WIRE", "cut"}}, both_frames,
         board_summary(2) + can_intact + serial_lines(0, 0, 0, 0) + board_way +
             ": FAIL: nothing arrived at the adapter: check A to A and B to B, the adapter's port "
             "(--peer-serial), the GPIO that drives the direction line (--gpio)\n" +
             adapter_way +
             ": FAIL: no reply heard: check the board's receiver and the direction line "
             "(--gpio)\n",
         "", "", 3},
    };
}

TEST(Bench, EachExchangeIsCountedEachWayAndTheVerdictSaysWhatToCheck)
{
    for (const ExchangeCase &c : exchange_cases()) {
        SCOPED_TRACE(c.name);
        Bench bench(c.env, {"--cycles", "2"}, c.waiting);
        Demo &demo = *bench.demo;
        ASSERT_TRUE(demo.wait_exit(180000)) << demo.stdout_text << demo.stderr_text;
        EXPECT_EQ(demo.stdout_text, bench_start() + c.out);
        EXPECT_EQ(timeless(demo.stderr_text), timeless(c.err));
        // On the fake's clock two cycles take 2.0002 s: the end waits for the last
        // exchange and its frames (200 ms at most each), never a cycle more.
        const double took = run_time(demo.stderr_text);
        EXPECT_GE(took, 2.0);
        EXPECT_LT(took, 2.5);
        const std::string log = demo.log();
        // What the board's port sent, and what the adapter's.
        EXPECT_EQ(hex(bench.board.drain()), "0D " + payload + " " + payload);
        EXPECT_EQ(hex(bench.adapter.drain()), reply + " " + reply);
        EXPECT_EQ(logged_bytes(log, "wire to the adapter"), c.adapter_got);
        EXPECT_EQ(logged_bytes(log, "wire to the board"), c.board_got);
        // Low only while the adapter replies, high at the end.
        EXPECT_EQ(direction_levels(log), "1 0 1 0 1");
        ASSERT_TRUE(WIFEXITED(demo.status)) << demo.status;
        EXPECT_EQ(WEXITSTATUS(demo.status), c.status);
    }
}

// One RS485 way's totals as the summary has them.
struct WayCounts {
    int sent, not_sent, bytes, arrived, wrong;
};

std::string serial_way_lines(const WayCounts &down, const WayCounts &up)
{
    auto of = [](int n, const char *one, const char *more) {
        return std::to_string(n) + " " + (n == 1 ? one : more);
    };
    auto bytes = [&of](const WayCounts &w) {
        return of(w.bytes, "byte", "bytes") + ", " + std::to_string(w.arrived) + " arrived, " +
               std::to_string(w.bytes - w.arrived) + " missing, " + std::to_string(w.wrong) +
               " wrong";
    };
    return board_way + ": in all: " + of(down.sent, "message", "messages") + " sent, " +
           bytes(down) + ", " + no_line_errors + "\n" + adapter_way + ": in all: " +
           of(up.sent, "reply", "replies") + " sent" +
           (up.not_sent ? ", " + std::to_string(up.not_sent) + " not sent" : "") + ", " +
           bytes(up) + "\n";
}

struct FailLineCase {
    const char *name;
    Env env;
    int cycles;
    WayCounts down, up;
    std::string fail;  // the FAIL lines after the summary
};

const std::string check_nothing_down =
    "check A to A and B to B, the adapter's port (--peer-serial), the GPIO that drives the "
    "direction line (--gpio)\n";
const std::string check_reply = "check the board's receiver and the direction line (--gpio)\n";
const std::string check_wiring = "check A to A and B to B, termination (120 Ohm at both ends)\n";
const std::string check_swapped =
    "check A and B (swapped?), the baud rate, termination (120 Ohm at both ends)\n";
const std::string check_adapter_port = "check the adapter's port (--peer-serial)\n";
const std::string failed_reply = "serial: /dev/ttyUSB0: the reply could not be written: Input/"
                                 "output error\n";

// Each way's FAIL line for each mix of what it saw: replies written or none,
// bytes arrived none, some or all, wrong or not, more than sent, replies not
// written none, one or several. (The exchange table above has the rest: the
// wire cut, a reply late or garbled, A and B swapped.) "N=5" in
// FAKE_PEER_TTY_WRITES: the adapter's Nth reply fails with EIO.
std::vector<FailLineCase> fail_line_cases()
{
    const WayCounts down_all2 = {2, 0, 17, 17, 0},
                    down_all3 = {3, 0, 25, 25, 0};
    const std::string down = board_way + ": FAIL: ", up = adapter_way + ": FAIL: ";
    return {
        // Its port never says the message is out: the board never turns round.
        {"no_reply_sent", {{"FAKE_TTY_OUTQ", "9"}}, 2, down_all2, {0, 0, 0, 0, 0},
         up + "no reply sent, the board's port never said its message was out: check that "
              "--serial is the board's UART and --peer-serial the adapter's port\n"},
        // The message's last byte lost; the only reply not written.
        {"a_message_short_and_no_reply_written",
         {{"FAKE_WIRE", "lose_down=9"}, {"FAKE_PEER_TTY_WRITES", "1=5"}}, 1, {1, 0, 9, 8, 0},
         {0, 1, 0, 0, 0},
         down + "8 of 9 bytes arrived: " + check_wiring + up + "1 reply not sent: " +
             check_adapter_port},
        // The first message's third byte lost: the rest of it one place early.
        {"a_message_byte_lost_and_no_reply_written",
         {{"FAKE_WIRE", "lose_down=3"}, {"FAKE_PEER_TTY_WRITES", "1=5*2"}}, 2, {2, 0, 17, 16, 6},
         {0, 2, 0, 0, 0},
         down + "16 of 17 bytes arrived, 6 wrong: " + check_wiring + up +
             "2 replies not sent: " + check_adapter_port},
        // A byte of noise after the first message; the first reply too late.
        {"noise_and_no_reply_heard_one_not_sent",
         {{"FAKE_WIRE", "noise=9,late=300000"}, {"FAKE_PEER_TTY_WRITES", "2=5"}}, 2,
         {2, 0, 17, 17, 1}, {1, 1, 8, 0, 0},
         down + "1 byte more than sent: " + check_wiring + up +
             "no reply heard, 1 reply not sent: " + check_reply},
        {"all_of_it_and_no_reply_heard_replies_not_sent",
         {{"FAKE_WIRE", "lose_down=3,noise=25,late=300000"}, {"FAKE_PEER_TTY_WRITES", "2=5*2"}},
         3, {3, 0, 25, 24, 7}, {1, 2, 8, 0, 0},
         down + "24 of 25 bytes arrived, 6 wrong, 1 byte more than sent: " + check_wiring + up +
             "no reply heard, 2 replies not sent: " + check_reply},
        // The first reply's last byte lost.
        {"a_reply_short", {{"FAKE_WIRE", "lose_up=8"}}, 2, down_all2, {2, 0, 16, 15, 0},
         up + "15 of 16 bytes arrived: " + check_wiring},
        {"a_reply_short_one_not_sent",
         {{"FAKE_WIRE", "lose_up=8"}, {"FAKE_PEER_TTY_WRITES", "2=5"}}, 2, down_all2,
         {1, 1, 8, 7, 0}, up + "7 of 8 bytes arrived, 1 reply not sent: " + check_wiring},
        {"a_reply_short_replies_not_sent",
         {{"FAKE_WIRE", "lose_up=8"}, {"FAKE_PEER_TTY_WRITES", "2=5*2"}}, 3, down_all3,
         {1, 2, 8, 7, 0}, up + "7 of 8 bytes arrived, 2 replies not sent: " + check_wiring},
        // The first reply's third byte lost: the rest of it one place early.
        {"a_reply_byte_lost", {{"FAKE_WIRE", "lose_up=3"}}, 2, down_all2, {2, 0, 16, 15, 5},
         up + "15 of 16 bytes arrived, 5 wrong: " + check_wiring},
        {"a_reply_byte_lost_one_not_sent",
         {{"FAKE_WIRE", "lose_up=3"}, {"FAKE_PEER_TTY_WRITES", "2=5"}}, 2, down_all2,
         {1, 1, 8, 7, 5}, up + "7 of 8 bytes arrived, 5 wrong, 1 reply not sent: " + check_wiring},
        {"a_reply_byte_lost_replies_not_sent",
         {{"FAKE_WIRE", "lose_up=3"}, {"FAKE_PEER_TTY_WRITES", "2=5*2"}}, 3, down_all3,
         {1, 2, 8, 7, 5},
         up + "7 of 8 bytes arrived, 5 wrong, 2 replies not sent: " + check_wiring},
        {"a_reply_byte_wrong_one_not_sent",
         {{"FAKE_WIRE", "garble=3"}, {"FAKE_PEER_TTY_WRITES", "2=5"}}, 2, down_all2,
         {1, 1, 8, 8, 1}, up + "1 of 8 bytes wrong, 1 reply not sent: " + check_swapped},
        {"a_reply_byte_wrong_replies_not_sent",
         {{"FAKE_WIRE", "garble=3"}, {"FAKE_PEER_TTY_WRITES", "2=5*2"}}, 3, down_all3,
         {1, 2, 8, 8, 1}, up + "1 of 8 bytes wrong, 2 replies not sent: " + check_swapped},
        // All that was written arrived right.
        {"a_reply_not_sent", {{"FAKE_PEER_TTY_WRITES", "2=5"}}, 2, down_all2, {1, 1, 8, 8, 0},
         up + "1 reply not sent: " + check_adapter_port},
        {"replies_not_sent", {{"FAKE_PEER_TTY_WRITES", "2=5*2"}}, 3, down_all3, {1, 2, 8, 8, 0},
         up + "2 replies not sent: " + check_adapter_port},
    };
}

TEST(Bench, EachRs485FailLineIsBuiltFromTheCountsSeen)
{
    for (const FailLineCase &c : fail_line_cases()) {
        SCOPED_TRACE(c.name);
        Bench bench(c.env, {"--cycles", std::to_string(c.cycles)});
        Demo &demo = *bench.demo;
        ASSERT_TRUE(demo.wait_exit(180000)) << demo.stdout_text << demo.stderr_text;
        Totals t;
        t.printed = t.whole = (unsigned long long)c.cycles;
        const std::string written = c.up.not_sent ? failed_reply : "";
        EXPECT_EQ(timeless(demo.stderr_text),
                  timeless(written + summary_text(t) +
                           can_line("can1 -> can0", c.cycles, c.cycles, 0, 0, 0) +
                           can_line("can0 -> can1", c.cycles, c.cycles, 0, 0, 0) +
                           serial_way_lines(c.down, c.up) + c.fail));
        ASSERT_TRUE(WIFEXITED(demo.status)) << demo.status;
        EXPECT_EQ(WEXITSTATUS(demo.status), 3);
    }
}

TEST(Bench, ASignalDuringAnExchangeTurnsTheLineBackBeforeTheSummary)
{
    // The first cycle's send comes after poll 1000099; with the wire cut the
    // board listens from poll 1200099 on (the countdown's 5 is out by then), and
    // SIGINT comes then.
    Bench bench({{"FAKE_WIRE", "cut"}, {"FAKE_SIGNAL", "1300000"}}, {});
    Demo &demo = *bench.demo;
    ASSERT_TRUE(demo.wait_exit(180000)) << demo.stdout_text << demo.stderr_text;
    ASSERT_TRUE(WIFSIGNALED(demo.status)) << demo.status;
    EXPECT_EQ(WTERMSIG(demo.status), SIGINT);
    EXPECT_EQ(demo.stdout_text, bench_start() + banner(0) + cycle_text() + adapter_frame(1) +
                                    banner(1) + "Count Down :5 ");
    Totals t;
    t.printed = 1;
    t.whole = 1;
    EXPECT_EQ(timeless(demo.stderr_text),
              timeless(summary_text(t) + can_line("can1 -> can0", 1, 1, 0, 0, 0) +
                  can_line("can0 -> can1", 1, 1, 0, 0, 0) + board_way +
                  ": in all: 1 message sent, 9 bytes, 0 arrived, 9 missing, 0 wrong, " +
                  no_line_errors + "\n" + adapter_way +
                  ": in all: 1 reply sent, 8 bytes, 0 arrived, 8 missing, 0 wrong\n"));
    EXPECT_EQ(direction_levels(demo.log()), "1 0 1");
}

TEST(Bench, TheAdaptersStateIsSaidBetweenTheCyclesFrames)
{
    // The adapter's controller warns at poll 1000, long before the first send
    // (poll 1000099); SIGINT at poll 600000. The adapter's socket carries no frame
    // of the bench's yet: only a look at it between the cycles' frames finds the
    // news, said at once as can0's would be.
    Bench bench({{"FAKE_PEER_INJECT", "1000!20000004:0004000000000000"}, {"FAKE_SIGNAL", "600000"}},
                {});
    Demo &demo = *bench.demo;
    ASSERT_TRUE(demo.wait_exit(180000)) << demo.stdout_text << demo.stderr_text;
    ASSERT_TRUE(WIFSIGNALED(demo.status)) << demo.status;
    EXPECT_EQ(demo.stdout_text, bench_start() + banner(0) + "Count Down :5 4 ");
    Totals t;
    EXPECT_EQ(timeless(demo.stderr_text),
              timeless("can1: the controller is ERROR-WARNING: " + check_the_bus + "\n" +
                       summary_text(t) + can_line("can1 -> can0", 0, 0, 0, 0, 0) +
                       can_line("can0 -> can1", 0, 0, 0, 0, 0) + board_way +
                       ": in all: 0 messages sent, 0 bytes, 0 arrived, 0 missing, 0 wrong, " +
                       no_line_errors + "\n" + adapter_way +
                       ": in all: 0 replies sent, 0 bytes, 0 arrived, 0 missing, 0 wrong\n"));
}

TEST(Bench, TheAdaptersBusErrorsAreSaidAtTheEndOfEachCycle)
{
    // None of the adapter's frames acknowledged, three cycles: the first bus
    // error said at once, the next at the end of the cycle after, the last at
    // the end of the run, as can0's would be.
    Bench bench({{"FAKE_BUS", "up:*:noack"}}, {"--cycles", "3"});
    Demo &demo = *bench.demo;
    ASSERT_TRUE(demo.wait_exit(180000)) << demo.stdout_text << demo.stderr_text;
    EXPECT_EQ(demo.stdout_text, bench_start() + banner(0) + cycle_text() + banner(1) +
                                    cycle_text() + banner(2) + cycle_text());
    Totals t;
    t.whole = 3;
    EXPECT_EQ(timeless(demo.stderr_text),
              timeless("can1: 1 bus error, 1 in all: " + check_the_bus +
                       "\ncan1: 1 bus error, 2 in all\ncan1: 1 bus error, 3 in all\n" +
                       summary_text(t) + can_line("can1 -> can0", 3, 0, 3, 0, 0) +
                       can_line("can0 -> can1", 3, 3, 0, 0, 0) + board_way +
                       ": in all: 3 messages sent, 25 bytes, 25 arrived, 0 missing, 0 wrong, " +
                       no_line_errors + "\n" + adapter_way +
                       ": in all: 3 replies sent, 24 bytes, 24 arrived, 0 missing, 0 wrong\n" +
                       no_frame_at_can0() +
                       "can1 -> can0: FAIL: 0 of 3 frames arrived, no acknowledgement" +
                       check_no_ack));
    ASSERT_TRUE(WIFEXITED(demo.status)) << demo.status;
    EXPECT_EQ(WEXITSTATUS(demo.status), 3);
}

TEST(Bench, WithoutAPeerTheDirectionLineStaysHigh)
{
    Pty pty;
    Launch how;
    how.args = {"--cycles", "2"};
    Demo demo({{"FAKE_GPIOCHIPS", "0=pinctrl-bcm2835"}, {"FAKE_TTY", pty.path}}, how);
    ASSERT_TRUE(demo.wait_exit(120000)) << demo.stderr_text;
    EXPECT_EQ(direction_levels(demo.log()), "1");
    EXPECT_EQ(demo.log().find("SIOCGIFINDEX can1"), std::string::npos) << demo.log();
}

TEST(Bench, EachAdapterWorksWithoutTheOther)
{
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string start;  // stdout's set-up lines
        std::string lines;  // the bench's summary lines
        std::string levels, adapter_sent;
    } cases[] = {
        {"can_alone", {"--peer-can", "can1"}, bench_start(),
         can_line("can1 -> can0", 1, 1, 0, 0, 0) + can_line("can0 -> can1", 1, 1, 0, 0, 0), "1",
         ""},
        // The adapter's link at the board's bit rate, whatever it is.
        {"can_alone_at_500000", {"--peer-can", "can1", "--bitrate", "500000"},
         "sudo ip link set can0 type can bitrate 500000\nsudo ifconfig can0 up\n"
         "this is a can receive demo\r\n"
         "sudo ip link set can1 type can bitrate 500000\nsudo ifconfig can1 up\n"
         "set wiringPi lib success  !!! \r\n",
         can_line("can1 -> can0", 1, 1, 0, 0, 0) + can_line("can0 -> can1", 1, 1, 0, 0, 0), "1",
         ""},
        {"rs485_alone", {"--peer-serial", "/dev/ttyUSB0"}, start_text(),
         board_way + ": in all: 1 message sent, 9 bytes, 9 arrived, 0 missing, 0 wrong, " +
             no_line_errors + "\n" + adapter_way +
             ": in all: 1 reply sent, 8 bytes, 8 arrived, 0 missing, 0 wrong\n",
         "1 0 1", reply},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bool can = c.args[0] == "--peer-can";
        Pty board, adapter;
        Launch how;
        how.args = c.args;
        how.args.insert(how.args.end(), {"--cycles", "1"});
        Env env = {{"FAKE_GPIOCHIPS", "0=pinctrl-bcm2835"}, {"FAKE_TTY", board.path},
                   {"FAKE_PEER_TTY", adapter.path}, {"FAKE_INJECT", "7"},
                   {"FAKE_CLOCK_PER_POLL", "1000"}};
        if (!can) {
            how.inherit = {board.master, adapter.master};
            env["FAKE_TTY_MASTER_FD"] = std::to_string(board.master);
            env["FAKE_PEER_TTY_MASTER_FD"] = std::to_string(adapter.master);
        }
        Demo demo(env, how);
        ASSERT_TRUE(demo.wait_exit(120000)) << demo.stdout_text << demo.stderr_text;
        EXPECT_EQ(demo.stdout_text, c.start + injected(7) + banner(0) + cycle_text() +
                                        (can ? adapter_frame(1) : ""));
        Totals t;
        t.printed = can ? 2 : 1;
        t.whole = 1;
        EXPECT_EQ(timeless(demo.stderr_text), timeless(summary_text(t) + c.lines));
        const std::string log = demo.log();
        EXPECT_EQ(direction_levels(log), c.levels);
        EXPECT_EQ(hex(adapter.drain(50)), c.adapter_sent);
        // The other adapter is not looked for.
        EXPECT_EQ(log.find(can ? "/dev/ttyUSB0" : "SIOCGIFINDEX can1"), std::string::npos) << log;
        ASSERT_TRUE(WIFEXITED(demo.status));
        EXPECT_EQ(WEXITSTATUS(demo.status), 0);
    }
}

TEST(Bench, TheBusABenchLeavesOutIsJudgedAsInAPlainRun)
{
    // The RS485 adapter alone, and no other node sending can0 a frame 0x123:
    // can0 fails as it would without the bench.
    Pty board, adapter;
    Launch how;
    how.args = {"--peer-serial", "/dev/ttyUSB0", "--cycles", "1"};
    how.inherit = {board.master, adapter.master};
    Demo demo({{"FAKE_GPIOCHIPS", "0=pinctrl-bcm2835"}, {"FAKE_TTY", board.path},
               {"FAKE_PEER_TTY", adapter.path}, {"FAKE_CLOCK_PER_POLL", "1000"},
               {"FAKE_TTY_MASTER_FD", std::to_string(board.master)},
               {"FAKE_PEER_TTY_MASTER_FD", std::to_string(adapter.master)}},
              how);
    ASSERT_TRUE(demo.wait_exit(120000)) << demo.stdout_text << demo.stderr_text;
    EXPECT_EQ(demo.stdout_text, start_text() + banner(0) + cycle_text());
    Totals t;
    t.whole = 1;
    EXPECT_EQ(timeless(demo.stderr_text),
              timeless(summary_text(t) + board_way +
                       ": in all: 1 message sent, 9 bytes, 9 arrived, 0 missing, 0 wrong, " +
                       no_line_errors + "\n" + adapter_way +
                       ": in all: 1 reply sent, 8 bytes, 8 arrived, 0 missing, 0 wrong\n" +
                       no_frame_at_can0()));
    ASSERT_TRUE(WIFEXITED(demo.status));
    EXPECT_EQ(WEXITSTATUS(demo.status), 3);
}

struct SetUpCase {
    const char *name;
    std::vector<std::string> args;
    Env env;
    std::string out;  // stdout after can0's set-up
    std::string err;
};

TEST(Bench, AnAdapterThatCannotBeSetUpEndsTheStartWithWhatToDo)
{
    const std::string adapter_link =
        "sudo ip link set can1 type can bitrate 250000\nsudo ifconfig can1 up\n";
    const SetUpCase cases[] = {
        // The board's own interface (--can) is no choice: not listed.
        {"no_such_interface", {"--peer-can", "can2"}, {},
         "sudo ip link set can2 type can bitrate 250000\nsudo ifconfig can2 up\nINIT err",
         "ioctl failed: No such device\ncan2: no such interface; CAN interfaces here: "
         "can1. A USB CAN adapter shows up as a SocketCAN interface once it is plugged in and "
         "its driver loaded (ip link lists it): give that name to --peer-can\n"},
        {"no_such_port", {"--peer-serial", "/dev/ttyUSB0"}, {{"FAKE_PEER_TTY", "<unset>"}},
         "INIT err",
         "serial: /dev/ttyUSB0: No such file or directory\nserial: /dev/ttyUSB0: is the USB "
         "RS485 adapter plugged in? ls /dev/ttyUSB* /dev/ttyACM* lists the ports there are\n"},
        {"port_in_use", {"--peer-serial", "/dev/ttyUSB0"}, {{"FAKE_PEER_TTY_ERRNO", "16"}},
         "INIT err",
         "serial: /dev/ttyUSB0: Device or resource busy\n"
         "serial: /dev/ttyUSB0 is in use by another program\n"},
        {"port_not_the_users", {"--peer-can", "can1", "--peer-serial", "/dev/ttyUSB1"},
         {{"FAKE_PEER_TTY_PATH", "/dev/ttyUSB1"}, {"FAKE_PEER_TTY_ERRNO", "13"}},
         adapter_link + "INIT err",
         "serial: /dev/ttyUSB1: Permission denied\nserial: /dev/ttyUSB1: the user needs the "
         "group that owns it (dialout): sudo usermod -aG dialout $USER, then log in again\n"},
    };
    for (const SetUpCase &c : cases) {
        SCOPED_TRACE(c.name);
        Pty board, adapter;
        Env env = c.env;
        env["FAKE_GPIOCHIPS"] = "0=pinctrl-bcm2835";
        env["FAKE_TTY"] = board.path;
        env.emplace("FAKE_PEER_TTY", adapter.path);
        Launch how;
        how.args = c.args;
        Demo demo(env, how, [](const std::string &root) {
            write_file(root + "/proc/net/dev",
                       "Inter-|   Receive                            |  Transmit\n"
                       " face |bytes    packets errs drop fifo frame compressed multicast|bytes\n"
                       "  can0:     0   0 0 0 0 0 0 0     0   0 0 0 0 0 0 0\n"
                       "  can1:     0   0 0 0 0 0 0 0     0   0 0 0 0 0 0 0\n");
            write_file(root + "/sys/class/net/can0/type", "280\n");
            write_file(root + "/sys/class/net/can1/type", "280\n");
        });
        ASSERT_TRUE(demo.wait_exit()) << demo.stderr_text;
        EXPECT_EQ(demo.stdout_text,
                  std::string(sudo_lines) + "this is a can receive demo\r\n" + c.out);
        EXPECT_EQ(demo.stderr_text, c.err);
        ASSERT_TRUE(WIFEXITED(demo.status));
        EXPECT_EQ(WEXITSTATUS(demo.status), 1);
        // Before the board's own port and direction line: neither is touched.
        EXPECT_EQ(demo.log().find("gpio request"), std::string::npos) << demo.log();
        EXPECT_EQ(hex(board.drain(50)), "");
    }
}

}  // namespace
