// The bench's RS485 side: the exchange with the USB RS485 adapter, its counts and its verdict.
#include "peer_serial.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "board_access.h"
#include "counted.h"
#include "rs485_sender.h"

// The adapter's reply, each send cycle.
static const unsigned char reply[8] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x17, 0x28};
// Each of the two windows: 8 bytes take 0.7 ms at 115200 baud; a USB adapter
// passes on what it heard after its latency timer (16 ms by default).
static const long window_ns = 200000000;

bool peer_window_over(const struct timespec &start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = (long long)(now.tv_sec - start.tv_sec) * 1000000000 + (now.tv_nsec - start.tv_nsec);
    return ns >= window_ns;
}

static const char *adapter_path;
static int adapter = -1;

enum phase { idle, sending, listening };
static phase now_in = idle;
static struct timespec since;  // the board's send, then the reply's write

// One way of the line. What an exchange sends one way is held, byte for byte in
// order, against what arrives: a byte in the place of one sent arrived (right
// or wrong); one after them all is an unexpected extra, wrong too. Bytes an
// exchange did not get are missing, and the next one starts afresh.
struct way {
    unsigned long long sent;     // messages or replies
    unsigned long long not_sent; // replies the adapter could not write
    unsigned long long bytes;    // bytes sent
    unsigned long long arrived;  // in the place of one sent
    unsigned long long wrong;    // of those, and the extras
    unsigned long long extra;    // of the wrong, those after all that was sent
    const unsigned char *unit;   // what this exchange sent that way
    unsigned length, at;         // its length, and the place of the next byte
};
static way down, up;  // board to adapter, adapter to board
static unsigned char first_message[9];  // the CR of the board's set-up, then its message
// Bytes of the last reply the adapter heard of itself; the reply's length once
// another byte came (or before the first reply).
static unsigned echo_at = sizeof(reply);
static int write_error_said;
static bool counters_at_start;
static struct serial_icounter_struct icount_start;

static void expect(way &w, const unsigned char *unit, unsigned length)
{
    w.unit = unit;
    w.length = length;
    w.at = 0;
    w.bytes += length;
}

static void check(way &w, unsigned char got)
{
    if (w.at < w.length) {
        w.arrived++;
        if (got != w.unit[w.at])
            w.wrong++;
        w.at++;
    } else {
        w.wrong++;
        w.extra++;
    }
}

int serial_peer_init(const char *device)
{
    adapter_path = device;
    adapter = serialOpen(device, 115200);
    if (adapter < 0) {
        int error = errno;
        if (!RS485_Access_Hint(device, error) &&
            (error == ENOENT || error == ENODEV || error == ENXIO))
            say_line("serial: %s: is the USB RS485 adapter plugged in? ls /dev/ttyUSB* "
                     "/dev/ttyACM* lists the ports there are",
                    device);
        return 1;
    }
    serialFlush(adapter);
    // The driver's counts of line errors, where it keeps them (a UART's, ftdi_sio).
    counters_at_start = ioctl(adapter, TIOCGICOUNT, &icount_start) == 0;
    return 0;
}

int serial_peer_fd(void)
{
    return adapter;
}

int serial_peer_read_set(fd_set *set, int nfds)
{
    if (now_in == idle)
        return nfds;
    FD_SET(adapter, set);
    int highest = adapter;
    if (now_in == listening) {
        FD_SET(fd, set);
        highest = fd > highest ? fd : highest;
    }
    return highest + 1 > nfds ? highest + 1 : nfds;
}

static void read_adapter(void)
{
    unsigned char buf[64];
    ssize_t n = read(adapter, buf, sizeof(buf));
    for (ssize_t i = 0; i < n; i++) {
        // Some adapters hear themselves: the reply's own bytes, in order, are
        // skipped. A USB adapter passes them on after its latency timer, maybe
        // after the exchange: they are read with the next message.
        if (echo_at < sizeof(reply) && buf[i] == reply[echo_at]) {
            echo_at++;
            continue;
        }
        echo_at = sizeof(reply);
        check(down, buf[i]);
    }
}

static void read_board(void)
{
    unsigned char buf[64];
    ssize_t n = read(fd, buf, sizeof(buf));
    for (ssize_t i = 0; i < n; i++)
        check(up, buf[i]);
}

static void turn_back(void)
{
    digitalWrite(direction_gpio, HIGH);
    now_in = idle;
}

// Whatever the board heard of itself is dropped; the line low, the adapter replies.
static void turn_round(void)
{
    tcflush(fd, TCIFLUSH);
    digitalWrite(direction_gpio, LOW);
    size_t done = 0;
    ssize_t n = 0;
    while (done < sizeof(reply) && ((n = write(adapter, reply + done, sizeof(reply) - done)) > 0 ||
                                    (n < 0 && errno == EINTR)))
        done += n > 0 ? (size_t)n : 0;
    if (done < sizeof(reply)) {
        int error = n < 0 ? errno : EIO;
        up.not_sent++;
        if (error != write_error_said)
            say_line("serial: %s: the reply could not be written: %s", adapter_path,
                    strerror(error));
        write_error_said = error;
        turn_back();
        return;
    }
    up.sent++;
    expect(up, reply, sizeof(reply));
    echo_at = 0;
    clock_gettime(CLOCK_MONOTONIC, &since);
    now_in = listening;
}

void serial_peer_poll(const fd_set *set, bool look)
{
    if (now_in == idle)
        return;
    if (set && FD_ISSET(adapter, set))
        read_adapter();
    if (now_in == listening && set && FD_ISSET(fd, set))
        read_board();
    // The UART and the clock are asked only on the polls that look: each costs
    // as much as a poll.
    if (now_in == sending && look && RS485_All_Out() && (down.at >= down.length || peer_window_over(since)))
        turn_round();
    else if (now_in == listening && (up.at >= up.length || (look && peer_window_over(since))))
        turn_back();
}

void serial_peer_start(void)
{
    if (adapter < 0)
        return;
    // The CR went out at the board's set-up: the adapter reads it with the first message.
    if (down.sent++ == 0) {
        first_message[0] = '\r';
        memcpy(first_message + 1, data, 8);
        expect(down, first_message, sizeof(first_message));
    } else {
        expect(down, data, 8);
    }
    clock_gettime(CLOCK_MONOTONIC, &since);
    now_in = sending;
}

void serial_peer_end(void)
{
    if (now_in == listening)
        turn_back();
    now_in = idle;
}

bool serial_peer_over(void)
{
    return now_in == idle;
}

static void line_errors(char *text, size_t size)
{
    struct serial_icounter_struct now;
    if (!counters_at_start || ioctl(adapter, TIOCGICOUNT, &now) != 0) {
        snprintf(text, size, "not reported by the adapter's driver");
        return;
    }
    snprintf(text, size, "%d frame, %d overrun, %d parity, %d break",
             now.frame - icount_start.frame, now.overrun - icount_start.overrun,
             now.parity - icount_start.parity, now.brk - icount_start.brk);
}

void serial_peer_summary(void)
{
    if (adapter < 0)
        return;
    char errors[96];
    line_errors(errors, sizeof(errors));
    say_line("%s -> %s: in all: %llu message%s sent, %llu byte%s, %llu arrived, %llu missing, "
            "%llu wrong, line errors: %s",
            serial_device, adapter_path, down.sent, plural(down.sent), down.bytes,
            plural(down.bytes), down.arrived, down.bytes - down.arrived, down.wrong, errors);
    char not_sent[48] = "";
    if (up.not_sent)
        snprintf(not_sent, sizeof(not_sent), ", %llu not sent", up.not_sent);
    say_line("%s -> %s: in all: %llu repl%s sent%s, %llu byte%s, %llu arrived, %llu missing, "
            "%llu wrong",
            adapter_path, serial_device, up.sent, up.sent == 1 ? "y" : "ies", not_sent, up.bytes,
            plural(up.bytes), up.arrived, up.bytes - up.arrived, up.wrong);
}

static const char check_wiring[] = "check A to A and B to B, termination (120 Ohm at both ends)";
static const char check_swapped[] =
    "check A and B (swapped?), the baud rate, termination (120 Ohm at both ends)";

// A way's words: what it sends, one and more ("reply", "replies"); when some
// went and nothing arrived, that, and what to check; the same when none went.
struct way_words {
    const char *one, *more;
    const char *nothing, *nothing_check;
    const char *none_sent, *none_sent_check;
};

// The counts of a way that failed, each part from what was seen, and what to
// check by the worst of it: nothing arrived, nothing sent, bytes wrong or more
// than sent, bytes missing, or only writes of the adapter's that failed.
static void say_fail(const char *from, const char *to, const way &w, const way_words &words)
{
    char text[256] = "";
    size_t used = 0;
    const unsigned long long missing = w.bytes - w.arrived;
    const unsigned long long wrong_in_place = w.wrong - w.extra;
    const char *what = "check the adapter's port (--peer-serial)";
    if (w.sent > 0 && w.arrived == 0 && w.wrong == 0) {
        add_part(text, sizeof(text), &used, "%s", words.nothing);
        what = words.nothing_check;
    } else if (w.sent == 0 && w.not_sent == 0) {
        add_part(text, sizeof(text), &used, "%s", words.none_sent);
        what = words.none_sent_check;
    } else {
        if (missing > 0) {
            add_part(text, sizeof(text), &used, "%llu of %llu byte%s arrived", w.arrived, w.bytes,
                     plural(w.bytes));
            what = check_wiring;
        }
        if (wrong_in_place > 0) {
            if (missing > 0)
                add_part(text, sizeof(text), &used, "%llu wrong", wrong_in_place);
            else
                add_part(text, sizeof(text), &used, "%llu of %llu byte%s wrong", wrong_in_place,
                         w.bytes, plural(w.bytes));
        }
        if (w.extra > 0) {
            add_part(text, sizeof(text), &used, "%llu byte%s more than sent", w.extra,
                     plural(w.extra));
            what = check_wiring;
        }
        // Bytes after a lost one come a place early and count wrong: that is the
        // lost byte's wiring, not A and B.
        if (wrong_in_place > 0 && missing == 0)
            what = check_swapped;
    }
    if (w.not_sent > 0)
        add_part(text, sizeof(text), &used, "%llu %s not sent", w.not_sent,
                 w.not_sent == 1 ? words.one : words.more);
    say_line("%s -> %s: FAIL: %s: %s", from, to, text, what);
}

static bool passed(const way &w)
{
    return w.sent > 0 && w.not_sent == 0 && w.arrived == w.bytes && w.wrong == 0;
}

bool serial_peer_verdict(void)
{
    if (adapter < 0)
        return true;
    static const way_words down_words = {
        "message", "messages", "nothing arrived at the adapter",
        "check A to A and B to B, the adapter's port (--peer-serial), the GPIO that drives the "
        "direction line (--gpio)",
        "no message sent", "check the board's port (--serial)"};
    // The board turns round once its port says the message is out: a port that
    // never says so is no UART of the board's (the two ports swapped, say).
    static const way_words up_words = {
        "reply", "replies", "no reply heard",
        "check the board's receiver and the direction line (--gpio)",
        "no reply sent, the board's port never said its message was out",
        "check that --serial is the board's UART and --peer-serial the adapter's port"};
    if (!passed(down))
        say_fail(serial_device, adapter_path, down, down_words);
    if (!passed(up))
        say_fail(adapter_path, serial_device, up, up_words);
    return passed(down) && passed(up);
}
