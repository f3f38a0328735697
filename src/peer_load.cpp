// The bench under load: each bus at PERCENT of its limit, both ways, counted, and where a loss was.
#include "peer_load.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <linux/serial.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "board_access.h"
#include "bus_news.h"
#include "counted.h"
#include "numbered.h"
#include "rs485_sender.h"
#include "system_files.h"

long load_percent;
bool load_on;

// After a direction's sending time, how long its last frames may take: a
// delaying interface (a USB adapter, a qdisc) hands them over late. The wait
// ends as soon as every frame, or the closing one, is in.
static const long long can_wait_ns = 2000000000;
// A USB adapter passes on what it heard after its latency timer (16 ms by
// default); the wait ends as soon as every block is in, so only a loss costs it.
static const long long serial_wait_ns = 1000000000;

static long long clock_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000 + t.tv_nsec;
}

// The next unit's time: evenly spaced. One that is late by less than a unit's
// time is caught up; later than that (the program was stopped, a poll took
// long) the spacing starts again from now, so that no burst follows.
static long long next_time(long long due, long long interval, long long now)
{
    due += interval;
    return due + interval < now ? now : due;
}

static bool set_nonblocking(int fd, bool on, int *saved_flags)
{
    if (on) {
        *saved_flags = fcntl(fd, F_GETFL);
        return *saved_flags >= 0 && fcntl(fd, F_SETFL, *saved_flags | O_NONBLOCK) == 0;
    }
    return *saved_flags < 0 || fcntl(fd, F_SETFL, *saved_flags) == 0;
}

// ---- CAN ----

// The load's identifiers, one a direction, and its tags: a load frame, and
// the one that closes a direction's frames (its number: the frames sent).
static const canid_t to_board_id = 0x6A1, to_peer_id = 0x6A2;
static const unsigned char load_tag = 0x11, closing_tag = 0x1F;

struct can_way {
    const char *from, *to;        // the sending and the receiving interface
    canid_t id;
    int send_sock, recv_sock;
    bool to_board;                // the receiving controller is the board's
    bus_news sends;               // failed writes, said after the sender's name
    unsigned long seq;            // the last number used
    unsigned long long sent, not_sent;
    arrivals got;
    unsigned long long bits, send_ns;  // bits put on the bus, time spent sending
    unsigned long long drops;          // frames the receiving socket dropped
    unsigned long long overflows;      // overflow events of the receiving controller
    counted lost;
    // This phase's:
    struct can_frame waiting;     // a frame the full transmit queue did not take yet
    bool has_waiting, closing_seen;
    long long start, next_at, wait_start;
    unsigned long long sent_at_start, arrived_at_start, corrupted_at_start;
    unsigned int drops_at_start;
    unsigned long long overflow_frames, over_errors_at_start, fifo_errors_at_start;
};
static can_way can_ways[2];  // adapter to board, board to adapter
static bool can_loaded;
static long can_bitrate_set;
enum step { idle, sending, waiting, turning };
static step can_step = idle;
static int can_at;  // the way under way

static int open_load_socket(const char *iface, canid_t take)
{
    int sock = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (sock < 0) {
        perror("socket PF_CAN failed");
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", iface);
    if (ioctl(sock, SIOCGIFINDEX, &ifr) < 0) {
        perror("ioctl failed");
        return -1;
    }
    // Before bind, so that no other frame is queued in between; the
    // controller's overflows reach it as error frames.
    struct can_filter filter = {take, CAN_SFF_MASK};
    can_err_mask_t err_mask = CAN_ERR_CRTL;
    if (setsockopt(sock, SOL_CAN_RAW, CAN_RAW_FILTER, &filter, sizeof(filter)) < 0 ||
        setsockopt(sock, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &err_mask, sizeof(err_mask)) < 0) {
        perror("setsockopt failed");
        return -1;
    }
    // The deepest queue the kernel gives (it takes at most rmem_max, and
    // doubles it): a board that keeps up loses nothing for a short queue.
    int want = 0x3fffffff;
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want)) < 0)
        perror("setsockopt SO_RCVBUF failed");
    struct sockaddr_can addr;
    memset(&addr, 0, sizeof(addr));
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(sock, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
        perror("bind failed");
        return -1;
    }
    // A full transmit queue fails the write (ENOBUFS) rather than holding the loop.
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        perror("fcntl O_NONBLOCK failed");
        return -1;
    }
    return sock;
}

// The frames the socket dropped so far for want of room, as the kernel counts them.
static unsigned int socket_drops(int sock)
{
    unsigned int meminfo[SK_MEMINFO_VARS];
    socklen_t len = sizeof(meminfo);
    if (getsockopt(sock, SOL_SOCKET, SO_MEMINFO, meminfo, &len) == 0 &&
        len > SK_MEMINFO_DROPS * sizeof(meminfo[0]))
        return meminfo[SK_MEMINFO_DROPS];
    return 0;
}

// One of the interface's counters in /sys/class/net; 0 where it has none.
static unsigned long long interface_count(const char *iface, const char *name)
{
    char path[96], text[32];
    snprintf(path, sizeof(path), "/sys/class/net/%s/statistics/%s", iface, name);
    if (!read_text(path, text, sizeof(text)))
        return 0;
    return strtoull(text, nullptr, 10);
}

// Writes the frame waiting. A full transmit queue (ENOBUFS; poll() does not
// say when it has room) keeps it for a later poll: no frame is skipped.
enum written { out, failed, later };
static written write_waiting(can_way &w)
{
    ssize_t n = write(w.send_sock, &w.waiting, sizeof(w.waiting));
    if (n == (ssize_t)sizeof(w.waiting))
        return out;
    int error = n < 0 ? errno : EIO;
    if (error == ENOBUFS || error == EAGAIN || error == EINTR)
        return later;
    news_write_failed(w.sends, error);
    return failed;
}

static void can_send_due(can_way &w, long long now)
{
    if (!w.has_waiting) {
        if (now < w.next_at)
            return;
        numbered_frame(w.waiting, w.id, load_tag, ++w.seq);
        w.has_waiting = true;
    }
    written result = write_waiting(w);
    if (result == later)
        return;
    w.has_waiting = false;
    unsigned bits = frame_bits(w.waiting);
    if (result == out) {
        w.sent++;
        w.bits += bits;
    } else {
        w.not_sent++;
    }
    w.next_at = next_time(w.next_at, (long long)bits * 1000000000LL * 100 /
                                         (can_bitrate_set * load_percent), now);
}

// At most 64 frames a call; true when the socket may hold more.
static bool can_read(can_way &w)
{
    for (int i = 0; i < 64; i++) {
        struct can_frame f;
        ssize_t n = read(w.recv_sock, &f, sizeof(f));
        if (n != (ssize_t)sizeof(f))
            return false;
        if (f.can_id & CAN_ERR_FLAG) {
            if ((f.can_id & CAN_ERR_CRTL) && (f.data[1] & CAN_ERR_CRTL_RX_OVERFLOW))
                w.overflow_frames++;
            continue;
        }
        unsigned long seq;
        if (numbered_seq(f, w.id, closing_tag, &seq) > 0) {
            w.closing_seen = true;
            continue;
        }
        int ours = numbered_seq(f, w.id, load_tag, &seq);
        if (ours == 0)
            w.got.corrupted++;
        else if (ours > 0)
            count_arrival(w.got, seq);
    }
    return true;
}

static void can_way_start(can_way &w, long long now)
{
    w.start = now;
    w.next_at = now;
    w.has_waiting = w.closing_seen = false;
    w.sent_at_start = w.sent;
    w.arrived_at_start = w.got.intact + w.got.corrupted;
    w.corrupted_at_start = w.got.corrupted;
    w.drops_at_start = socket_drops(w.recv_sock);
    w.overflow_frames = 0;
    w.over_errors_at_start = interface_count(w.to, "rx_over_errors");
    w.fifo_errors_at_start = interface_count(w.to, "rx_fifo_errors");
}

static unsigned long long larger(unsigned long long a, unsigned long long b)
{
    return a > b ? a : b;
}

static unsigned long long since(unsigned long long now, unsigned long long then)
{
    return now > then ? now - then : 0;
}

static const char advice_socket[] =
    "check what else keeps the Pi busy (top): the program did not read the socket in time";
static const char advice_board_controller[] =
    "check the board's controller: its interrupt line and pin (interrupt= in the overlay), the "
    "SPI clock, another load on the Pi's CPU; or a lower bit rate (--bitrate)";
static const char advice_adapter_controller[] =
    "check the adapter: its driver and its USB port, another load on its computer; or a lower "
    "bit rate (--bitrate)";
static const char advice_silent_board[] =
    "the board's controller lost them and its driver counted no overrun (two nodes that "
    "acknowledge and resend lose no frame on a sound wire): check its interrupt line (interrupt= "
    "in the overlay), the SPI clock, another load on the Pi's CPU; or a lower bit rate";
static const char advice_silent_adapter[] =
    "the adapter lost them and its driver counted no overrun (two nodes that acknowledge and "
    "resend lose no frame on a sound wire): check the adapter, its USB port; or a lower bit rate";
static const char advice_garbled[] =
    "check the board's seating on the header (its SPI): the bus passed frames that were garbled "
    "between a controller and its computer";
static const char advice_order[] =
    "check the receiving controller and its driver: on a sound bus each frame comes once, in "
    "order";
static const char advice_none_out[] =
    "no frame went out, the transmit queue stayed full: check that the other node acknowledges "
    "(the wires, the bit rate on both)";
static const char advice_not_sent[] = "check the sending interface (ip -details link show)";

// Where a way's frames were lost, from the kernel's counts, and what to check.
static void can_where(const can_way &w, char *text, size_t size, size_t *used,
                      unsigned long long drops, unsigned long long overflows,
                      unsigned long long missing, const char **advice)
{
    if (drops)
        add_part(text, size, used, "%llu dropped in %s's socket queue", drops, w.to);
    if (overflows)
        add_part(text, size, used, "%llu overflow%s in %s's controller", overflows,
                 plural(overflows), w.to);
    if (drops)
        *advice = advice_socket;
    else if (overflows)
        *advice = w.to_board ? advice_board_controller : advice_adapter_controller;
    else if (missing)
        *advice = w.to_board ? advice_silent_board : advice_silent_adapter;
}

static void can_way_finish(can_way &w, bool say)
{
    unsigned long long drops = since(socket_drops(w.recv_sock), w.drops_at_start);
    unsigned long long overflows =
        larger(w.overflow_frames,
               larger(since(interface_count(w.to, "rx_over_errors"), w.over_errors_at_start),
                      since(interface_count(w.to, "rx_fifo_errors"), w.fifo_errors_at_start)));
    w.drops += drops;
    w.overflows += overflows;
    unsigned long long missing =
        since(w.sent - w.sent_at_start, w.got.intact + w.got.corrupted - w.arrived_at_start);
    unsigned long long lost = missing + (w.got.corrupted - w.corrupted_at_start);
    if (lost == 0)
        return;
    w.lost.in_all += lost;
    if (!say || !count_first(w.lost))
        return;
    char text[256] = "";
    size_t used = 0;
    const char *advice = advice_garbled;
    can_where(w, text, sizeof(text), &used, drops, overflows, missing, &advice);
    say_line("%s -> %s: load: %llu frame%s missing or corrupted, %llu in all%s%s: %s", w.from, w.to,
             lost, plural(lost), w.lost.in_all, *text ? ": " : "", text, advice);
}

static bool can_all_in(const can_way &w)
{
    return w.got.intact + w.got.corrupted >= w.sent;
}

static void can_poll(long long now)
{
    can_way &w = can_ways[can_at];
    if (can_step == sending) {
        if (now - w.start < load_ns) {
            can_send_due(w, now);
            return;
        }
        w.send_ns += load_ns;
        // A frame the queue did not take in time never went out; then the closing one.
        if (w.has_waiting && w.waiting.data[1] == load_tag)
            w.seq--;
        numbered_frame(w.waiting, w.id, closing_tag, (unsigned long)w.sent);
        w.has_waiting = true;
        w.wait_start = now;
        can_step = waiting;
    }
    if (w.has_waiting && write_waiting(w) != later)
        w.has_waiting = false;
    if (!w.closing_seen && !can_all_in(w) && now - w.wait_start < can_wait_ns)
        return;
    // A Pi held up past the wait leaves frames in the socket's queue: they
    // are in, not missing.
    for (int i = 0; i < 64 && can_read(w); i++) {
    }
    can_way_finish(w, true);
    if (can_at == 0) {
        can_at = 1;
        can_way_start(can_ways[1], now);
        can_step = sending;
    } else {
        can_step = idle;
    }
}

// ---- RS485 ----

// A block: the sync marker 0x7E 0xA5, its number (big-endian, 32 bits), eight
// bytes of a pattern that moves with the number, and the CRC of the fourteen
// before it (big-endian). A lost byte, a duplicate or a slip breaks a block,
// not only a wrong byte.
static const unsigned block_size = 16;
static const unsigned char sync0 = 0x7E, sync1 = 0xA5;
// 115200 baud, ten bits a byte (8N1).
static const long long line_bytes_per_s = 11520;

struct serial_way {
    const char *from, *to;
    bool to_board;  // the receiving UART is the board's
    int send_fd, recv_fd;
    int send_flags;  // the sending port's flags before it was made non-blocking
    unsigned long seq;
    unsigned long long sent, not_sent, bytes_sent, bytes_arrived, send_ns;
    arrivals got;
    unsigned long long overrun, buf_overrun;  // of the receiving port: in the UART, in the tty's buffer
    counted lost;
    int write_error_said;
    unsigned char out[block_size], in[block_size];
    unsigned out_at, out_len, in_len;
    // This phase's:
    long long start, next_at, wait_start;
    bool counters;
    struct serial_icounter_struct at_start;
    unsigned long long sent_at_start, arrived_at_start, corrupted_at_start, bytes_at_start;
};
static serial_way serial_ways[2];  // board to adapter, adapter to board
static int serial_adapter_fd = -1;
static bool serial_loaded;
static step serial_step = idle;
static int serial_at;

static void make_block(serial_way &w)
{
    unsigned long seq = ++w.seq;
    w.out[0] = sync0;
    w.out[1] = sync1;
    for (int i = 0; i < 4; i++)
        w.out[2 + i] = (unsigned char)(seq >> (24 - 8 * i));
    for (int i = 0; i < 8; i++)
        w.out[6 + i] = (unsigned char)((seq * 8 + (unsigned)i) * 0x9D);
    uint16_t crc = crc16(w.out, block_size - 2);
    w.out[14] = (unsigned char)(crc >> 8);
    w.out[15] = (unsigned char)crc;
    w.out_at = 0;
    w.out_len = block_size;
}

// What is left of the block goes out as the port takes it; a full port
// (EAGAIN) keeps it for a later poll.
static void write_block(serial_way &w)
{
    ssize_t n = write(w.send_fd, w.out + w.out_at, w.out_len - w.out_at);
    if (n > 0) {
        w.out_at += (unsigned)n;
        w.bytes_sent += (unsigned long long)n;
        if (w.out_at == w.out_len)
            w.sent++;
        return;
    }
    int error = n < 0 ? errno : EIO;
    if (error == EAGAIN || error == EINTR)
        return;
    w.not_sent++;
    w.out_at = w.out_len;
    if (error != w.write_error_said)
        say_line("serial: %s: a block of the load could not be written: %s", w.from,
                 strerror(error));
    w.write_error_said = error;
}

static void serial_send_due(serial_way &w, long long now)
{
    if (w.out_at < w.out_len) {
        write_block(w);
        return;
    }
    if (now < w.next_at)
        return;
    make_block(w);
    write_block(w);
    long long interval = (long long)block_size * 1000000000LL * 100 / (line_bytes_per_s * load_percent);
    w.next_at = next_time(w.next_at, interval, now);
}

// After a block that failed its check: the next sync marker among its bytes, if any.
static void resync(serial_way &w)
{
    unsigned k = 1;
    while (k < w.in_len && !(w.in[k] == sync0 && (k + 1 == w.in_len || w.in[k + 1] == sync1)))
        k++;
    memmove(w.in, w.in + k, w.in_len - k);
    w.in_len -= k;
}

static void take_byte(serial_way &w, unsigned char b)
{
    w.bytes_arrived++;
    w.in[w.in_len++] = b;
    if (w.in_len == 1 && b != sync0) {
        w.in_len = 0;
        return;
    }
    if (w.in_len == 2 && b != sync1) {
        w.in_len = b == sync0 ? 1 : 0;
        return;
    }
    if (w.in_len < block_size)
        return;
    if (crc16(w.in, block_size - 2) != (uint16_t)(w.in[14] << 8 | w.in[15])) {
        w.got.corrupted++;
        resync(w);
        return;
    }
    count_arrival(w.got, (unsigned long)w.in[2] << 24 | (unsigned long)w.in[3] << 16 |
                             (unsigned long)w.in[4] << 8 | w.in[5]);
    w.in_len = 0;
}

static void serial_read(serial_way &w)
{
    unsigned char buf[256];
    ssize_t n = read(w.recv_fd, buf, sizeof(buf));
    for (ssize_t i = 0; i < n; i++)
        take_byte(w, buf[i]);
}

static void serial_way_start(serial_way &w, long long now)
{
    w.send_fd = w.to_board ? serial_adapter_fd : fd;
    w.recv_fd = w.to_board ? fd : serial_adapter_fd;
    w.start = now;
    w.next_at = now;
    w.in_len = 0;
    w.out_at = w.out_len = 0;
    w.sent_at_start = w.sent;
    w.arrived_at_start = w.got.intact + w.got.corrupted;
    w.corrupted_at_start = w.got.corrupted;
    w.bytes_at_start = w.bytes_arrived;
    w.counters = ioctl(w.recv_fd, TIOCGICOUNT, &w.at_start) == 0;
    if (!set_nonblocking(w.send_fd, true, &w.send_flags))
        perror("fcntl O_NONBLOCK failed");
}

static const char advice_uart_board[] =
    "check what else keeps the Pi busy: the board's UART overran; the mini UART's FIFO is "
    "shallower than the PL011's (dtoverlay=disable-bt or miniuart-bt gives GPIO 14/15 the PL011)";
static const char advice_uart_adapter[] =
    "check the adapter's side: its port overran (its computer too busy to empty it)";
static const char advice_tty_buffer[] =
    "check what else keeps the Pi busy (top): the program did not read the port in time";
static const char advice_wire[] =
    "check the wires (a loose one?), A to A and B to B, termination (120 Ohm at both ends)";
static const char advice_swapped[] =
    "check A and B (swapped?) and the baud rate: bytes arrived, but no block intact";
static const char advice_garbled_from_board[] =
    "check the board's baud rate (the mini UART's clock is tied to the core's: core_freq fixed, "
    "or the PL011), termination: the mini UART cannot tell a frame or parity error, so bytes "
    "garbled from the board show at the adapter only";
static const char advice_garbled_to_board[] =
    "check termination (120 Ohm at both ends), the wires, the adapter's baud rate";
static const char advice_none_written[] = "check the sending port";

static void serial_where(const serial_way &w, char *text, size_t size, size_t *used,
                         unsigned long long overrun, unsigned long long buf_overrun,
                         const char **advice)
{
    if (overrun)
        add_part(text, size, used, "%llu overrun%s in %s's UART", overrun, plural(overrun), w.to);
    if (buf_overrun)
        add_part(text, size, used, "%llu in %s's tty buffer", buf_overrun, w.to);
    if (overrun)
        *advice = w.to_board ? advice_uart_board : advice_uart_adapter;
    else if (buf_overrun)
        *advice = w.to_board ? advice_tty_buffer : advice_uart_adapter;
}

static void serial_way_finish(serial_way &w, bool say)
{
    struct serial_icounter_struct now;
    unsigned long long overrun = 0, buf_overrun = 0;
    if (w.counters && ioctl(w.recv_fd, TIOCGICOUNT, &now) == 0) {
        overrun = since((unsigned)now.overrun, (unsigned)w.at_start.overrun);
        buf_overrun = since((unsigned)now.buf_overrun, (unsigned)w.at_start.buf_overrun);
    }
    w.overrun += overrun;
    w.buf_overrun += buf_overrun;
    if (!set_nonblocking(w.send_fd, false, &w.send_flags))
        perror("fcntl failed");
    unsigned long long sent = w.sent - w.sent_at_start;
    unsigned long long got = w.got.intact + w.got.corrupted - w.arrived_at_start;
    unsigned long long corrupted = w.got.corrupted - w.corrupted_at_start;
    unsigned long long lost = since(sent, got) + corrupted;
    if (lost == 0)
        return;
    w.lost.in_all += lost;
    if (!say || !count_first(w.lost))
        return;
    char text[256] = "";
    size_t used = 0;
    const char *advice = corrupted ? (w.to_board ? advice_garbled_to_board : advice_garbled_from_board)
                                   : advice_wire;
    if (got == 0 && w.bytes_arrived - w.bytes_at_start >= w.bytes_sent / (w.sent ? w.sent : 1))
        advice = advice_swapped;
    serial_where(w, text, sizeof(text), &used, overrun, buf_overrun, &advice);
    say_line("%s -> %s: load: %llu block%s missing or corrupted, %llu in all%s%s: %s", w.from,
             w.to, lost, plural(lost), w.lost.in_all, *text ? ": " : "", text, advice);
}

static bool serial_all_in(const serial_way &w)
{
    return w.got.intact + w.got.corrupted - w.arrived_at_start >= w.sent - w.sent_at_start;
}

// The board's port has sent its last bit: the adapter's is a USB device's, its
// own timing.
static bool serial_all_out(const serial_way &w)
{
    return w.to_board || RS485_All_Out();
}

static void serial_poll(long long now)
{
    serial_way &w = serial_ways[serial_at];
    if (serial_step == turning) {
        // The transceiver turns round once the board's last stop bit is out;
        // what the board heard of itself is dropped.
        if (!RS485_All_Out() && now - w.wait_start < serial_wait_ns)
            return;
        tcflush(fd, TCIFLUSH);
        digitalWrite(direction_gpio, LOW);
        serial_at = 1;
        serial_way_start(serial_ways[1], now);
        serial_step = sending;
        return;
    }
    if (serial_step == sending) {
        if (now - w.start < load_ns) {
            serial_send_due(w, now);
            return;
        }
        w.send_ns += load_ns;
        w.wait_start = now;
        serial_step = waiting;
    }
    // The block begun goes out whole; then the last bytes' way to the adapter.
    if (w.out_at < w.out_len && now - w.wait_start < serial_wait_ns) {
        write_block(w);
        return;
    }
    if (!serial_all_in(w) && now - w.wait_start < serial_wait_ns)
        return;
    if (!serial_all_out(w) && now - w.wait_start < 2 * serial_wait_ns)
        return;
    serial_way_finish(w, true);
    if (serial_at == 0) {
        w.wait_start = now;
        serial_step = turning;
    } else {
        digitalWrite(direction_gpio, HIGH);
        tcflush(serial_adapter_fd, TCIFLUSH);  // what the adapter heard of itself
        serial_step = idle;
    }
}

// ---- both ----

static bool due, running;

int load_init(const char *board_iface, const char *peer_iface, long bitrate, int adapter_fd,
              const char *adapter_path)
{
    can_bitrate_set = bitrate;
    if (peer_iface) {
        int board_sock = open_load_socket(board_iface, to_board_id);
        if (board_sock < 0)
            return 1;
        int peer_sock = open_load_socket(peer_iface, to_peer_id);
        if (peer_sock < 0)
            return 1;
        can_way &in = can_ways[0], &out = can_ways[1];
        in.from = out.to = peer_iface;
        in.to = out.from = board_iface;
        in.id = to_board_id;
        out.id = to_peer_id;
        in.send_sock = out.recv_sock = peer_sock;
        in.recv_sock = out.send_sock = board_sock;
        in.to_board = true;
        news_start(in.sends, peer_iface, bitrate);
        news_start(out.sends, board_iface, bitrate);
        can_loaded = true;
    }
    if (adapter_fd >= 0) {
        serial_adapter_fd = adapter_fd;
        serial_way &down = serial_ways[0], &up = serial_ways[1];
        down.from = up.to = serial_device;
        down.to = up.from = adapter_path;
        up.to_board = true;
        serial_loaded = true;
    }
    return 0;
}

void load_due(void)
{
    if (load_percent == 0)
        return;
    due = true;
    load_on = true;
}

int load_read_set(fd_set *set, int nfds)
{
    if (!running)
        return nfds;
    int highest = nfds - 1;
    if (can_step != idle)
        for (const can_way &w : can_ways) {
            FD_SET(w.recv_sock, set);
            highest = w.recv_sock > highest ? w.recv_sock : highest;
        }
    if (serial_step == sending || serial_step == waiting) {
        int r = serial_ways[serial_at].recv_fd;
        FD_SET(r, set);
        highest = r > highest ? r : highest;
    }
    return highest + 1;
}

void load_poll(const fd_set *set, bool exchange_over)
{
    if (!running) {
        if (!due || !exchange_over)
            return;
        due = false;
        running = true;
        long long now = clock_ns();
        if (can_loaded) {
            can_at = 0;
            can_way_start(can_ways[0], now);
            can_step = sending;
        }
        if (serial_loaded) {
            serial_at = 0;
            serial_way_start(serial_ways[0], now);
            serial_step = sending;
        }
    }
    if (set) {
        if (can_step != idle)
            for (can_way &w : can_ways)
                if (FD_ISSET(w.recv_sock, set))
                    can_read(w);
        if ((serial_step == sending || serial_step == waiting) &&
            FD_ISSET(serial_ways[serial_at].recv_fd, set))
            serial_read(serial_ways[serial_at]);
    }
    long long now = clock_ns();
    if (can_step != idle)
        can_poll(now);
    if (serial_step != idle)
        serial_poll(now);
    if (can_step == idle && serial_step == idle)
        running = load_on = false;
}

void load_end(void)
{
    due = false;
    if (!running) {
        load_on = false;
        return;
    }
    long long now = clock_ns();
    if (can_step != idle) {
        can_way &w = can_ways[can_at];
        if (can_step == sending) {
            w.send_ns += now - w.start < load_ns ? now - w.start : load_ns;
            if (w.has_waiting)
                w.seq--;
        }
        for (can_way &each : can_ways)
            can_read(each);
        can_way_finish(w, false);
        can_step = idle;
    }
    if (serial_step != idle) {
        serial_way &w = serial_ways[serial_at];
        if (serial_step == sending)
            w.send_ns += now - w.start < load_ns ? now - w.start : load_ns;
        if (serial_step != turning)
            serial_way_finish(w, false);
        if (serial_at == 1)
            digitalWrite(direction_gpio, HIGH);
        serial_step = idle;
    }
    running = load_on = false;
}

void load_cycle(void)
{
    unsigned long long n;
    if (can_loaded)
        for (can_way &w : can_ways)
            if (count_due(w.lost, &n))
                say_line("%s -> %s: load: %llu frame%s missing or corrupted, %llu in all", w.from,
                         w.to, n, plural(n), w.lost.in_all);
    if (serial_loaded)
        for (serial_way &w : serial_ways)
            if (count_due(w.lost, &n))
                say_line("%s -> %s: load: %llu block%s missing or corrupted, %llu in all", w.from,
                         w.to, n, plural(n), w.lost.in_all);
}

void load_last_counts(void)
{
    unsigned long long n;
    if (can_loaded)
        for (can_way &w : can_ways)
            if (count_left(w.lost, &n))
                say_line("%s -> %s: load: %llu frame%s missing or corrupted, %llu in all", w.from,
                         w.to, n, plural(n), w.lost.in_all);
    if (serial_loaded)
        for (serial_way &w : serial_ways)
            if (count_left(w.lost, &n))
                say_line("%s -> %s: load: %llu block%s missing or corrupted, %llu in all", w.from,
                         w.to, n, plural(n), w.lost.in_all);
}

static unsigned long long per_second(unsigned long long n, unsigned long long ns)
{
    return ns ? (unsigned long long)((long double)n * 1e9L / ns + 0.5L) : 0;
}

static unsigned long long missing(const arrivals &got, unsigned long long sent)
{
    return since(sent, got.intact + got.corrupted);
}

void load_summary(void)
{
    if (can_loaded)
        for (const can_way &w : can_ways) {
            char not_sent[48] = "", duplicated[48] = "";
            if (w.not_sent)
                snprintf(not_sent, sizeof(not_sent), ", %llu not sent", w.not_sent);
            if (w.got.duplicated)
                snprintf(duplicated, sizeof(duplicated), ", %llu duplicated", w.got.duplicated);
            say_line("%s -> %s: load: %llu frame%s sent%s, %llu arrived intact, %llu missing, "
                     "%llu corrupted, %llu out of order%s, %llu frames/s (%llu%% of the bus at "
                     "%ld bit/s), dropped in %s's socket queue: %llu, overflows in %s's "
                     "controller: %llu",
                     w.from, w.to, w.sent, plural(w.sent), not_sent, w.got.intact,
                     missing(w.got, w.sent), w.got.corrupted, w.got.out_of_order, duplicated,
                     per_second(w.sent, w.send_ns), per_second(w.bits * 100, w.send_ns) / can_bitrate_set,
                     can_bitrate_set, w.to, w.drops, w.to, w.overflows);
        }
    if (serial_loaded)
        for (const serial_way &w : serial_ways) {
            char not_sent[48] = "";
            if (w.not_sent)
                snprintf(not_sent, sizeof(not_sent), ", %llu not sent", w.not_sent);
            say_line("%s -> %s: load: %llu block%s sent%s, %llu byte%s, %llu arrived intact, "
                     "%llu missing, %llu corrupted, %llu out of order, %llu byte%s arrived, %llu "
                     "bytes/s (%llu%% of the line at 115200 baud), overruns in %s's UART: %llu, "
                     "in its tty buffer: %llu",
                     w.from, w.to, w.sent, plural(w.sent), not_sent, w.bytes_sent,
                     plural(w.bytes_sent), w.got.intact, missing(w.got, w.sent), w.got.corrupted,
                     w.got.out_of_order, w.bytes_arrived, plural(w.bytes_arrived),
                     per_second(w.bytes_sent, w.send_ns),
                     per_second(w.bytes_sent * 100, w.send_ns) / line_bytes_per_s, w.to,
                     w.overrun, w.buf_overrun);
        }
}

static bool passed(const arrivals &got, unsigned long long sent, unsigned long long not_sent)
{
    return sent > 0 && not_sent == 0 && got.intact == sent && got.corrupted == 0 &&
           got.out_of_order == 0 && got.duplicated == 0;
}

// The counts of a way that failed, the parts that hold.
static void fail_parts(char *text, size_t size, size_t *used, const arrivals &got,
                       unsigned long long sent, unsigned long long not_sent, const char *unit)
{
    add_part(text, size, used, "%llu of %llu %s%s arrived intact", got.intact, sent, unit,
             plural(sent));
    const struct {
        unsigned long long n;
        const char *what;
    } parts[] = {{missing(got, sent), "missing"},
                 {got.corrupted, "corrupted"},
                 {got.out_of_order, "out of order"},
                 {got.duplicated, "duplicated"},
                 {not_sent, "not sent"}};
    for (const auto &p : parts)
        if (p.n)
            add_part(text, size, used, "%llu %s", p.n, p.what);
}

static bool can_way_verdict(const can_way &w)
{
    if (passed(w.got, w.sent, w.not_sent))
        return true;
    char text[384] = "";
    size_t used = 0;
    fail_parts(text, sizeof(text), &used, w.got, w.sent, w.not_sent, "frame");
    const char *advice = advice_not_sent;
    if (w.sent == 0 && w.not_sent == 0)
        advice = advice_none_out;
    else if (w.got.corrupted)
        advice = advice_garbled;
    else if (w.got.out_of_order || w.got.duplicated)
        advice = advice_order;
    can_where(w, text, sizeof(text), &used, w.drops, w.overflows, missing(w.got, w.sent), &advice);
    say_line("%s -> %s: load: FAIL: %s: %s", w.from, w.to, text, advice);
    return false;
}

static bool serial_way_verdict(const serial_way &w)
{
    if (passed(w.got, w.sent, w.not_sent))
        return true;
    char text[384] = "";
    size_t used = 0;
    fail_parts(text, sizeof(text), &used, w.got, w.sent, w.not_sent, "block");
    add_part(text, sizeof(text), &used, "%llu of %llu byte%s arrived", w.bytes_arrived,
             w.bytes_sent, plural(w.bytes_sent));
    const char *advice = advice_none_written;
    if (w.sent > 0) {
        if (w.got.corrupted)
            advice = w.to_board ? advice_garbled_to_board : advice_garbled_from_board;
        else if (missing(w.got, w.sent))
            advice = advice_wire;
        if (w.got.intact == 0 && w.bytes_arrived * 10 >= w.bytes_sent * 9)
            advice = advice_swapped;
    }
    serial_where(w, text, sizeof(text), &used, w.overrun, w.buf_overrun, &advice);
    say_line("%s -> %s: load: FAIL: %s: %s", w.from, w.to, text, advice);
    return false;
}

bool load_verdict(void)
{
    bool all = true;
    if (can_loaded)
        for (const can_way &w : can_ways)
            all = can_way_verdict(w) && all;
    if (serial_loaded)
        for (const serial_way &w : serial_ways)
            all = serial_way_verdict(w) && all;
    return all;
}
