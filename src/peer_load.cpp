// The bench under load: each bus at PERCENT of its limit, both ways, counted, and where a loss was.
#include "peer_load.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bus_news.h"
#include "can_setup.h"
#include "counted.h"
#include "numbered.h"
#include "peer_load_serial.h"
#include "system_files.h"

long load_percent;
bool load_on;

// After a direction's sending time, how long its last frames may take: a
// delaying interface (a USB adapter, a qdisc) hands them over late. The wait
// ends as soon as every frame, or the closing one, is in.
static const long long can_wait_ns = 2000000000;

static long long clock_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000 + t.tv_nsec;
}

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
    phase_mark phase;
    unsigned int drops_at_start;
    unsigned long long overflow_frames, over_errors_at_start, fifo_errors_at_start;
};
static can_way can_ways[2];  // adapter to board, board to adapter
static bool can_loaded;
static long can_bitrate_set;
enum step { idle, sending, waiting };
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
    // As deep as can0's: a board that keeps up loses nothing for a short queue.
    deepen_queue(sock);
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

// The frames the socket dropped so far for want of room; 0 where it does not tell.
static unsigned int drops_of(int sock)
{
    unsigned int count = 0;
    return socket_drops(sock, &count) ? count : 0;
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
    w.next_at = next_due(w.next_at, (long long)bits * 1000000000LL * 100 /
                                         (can_bitrate_set * load_percent), now);
}

// At most most frames a call, so that a full queue cannot hold up can0's polls;
// all the socket holds, where a direction ends.
static const int each_poll = 64, all_queued = 1 << 30;
static void can_read(can_way &w, int most)
{
    for (int i = 0; i < most; i++) {
        struct can_frame f;
        ssize_t n = read(w.recv_sock, &f, sizeof(f));
        if (n != (ssize_t)sizeof(f))
            return;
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
}

static void can_way_start(can_way &w, long long now)
{
    w.start = now;
    w.next_at = now;
    w.has_waiting = w.closing_seen = false;
    mark_phase(w.phase, w.got, w.sent);
    w.drops_at_start = drops_of(w.recv_sock);
    w.overflow_frames = 0;
    w.over_errors_at_start = interface_count(w.to, "rx_over_errors");
    w.fifo_errors_at_start = interface_count(w.to, "rx_fifo_errors");
}

static const char advice_socket[] =
    "check what else keeps the Pi busy (top): the program did not read the socket in time";
static const char advice_board_controller[] =
    "check the board's controller: its interrupt line and pin (interrupt= in the overlay), the "
    "SPI clock, another load on the Pi's CPU; or a lower bit rate (--bitrate)";
static const char advice_adapter_controller[] =
    "check the adapter: its driver, its USB port (a hub?), another load on the Pi's CPU; or a "
    "lower bit rate (--bitrate)";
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
    unsigned long long drops = count_since(drops_of(w.recv_sock), w.drops_at_start);
    // One event may be told three ways (an error frame and both counters): the
    // most any of them says, never their sum.
    unsigned long long over = count_since(interface_count(w.to, "rx_over_errors"),
                                          w.over_errors_at_start);
    unsigned long long fifo = count_since(interface_count(w.to, "rx_fifo_errors"),
                                          w.fifo_errors_at_start);
    unsigned long long overflows = std::max({w.overflow_frames, over, fifo});
    w.drops += drops;
    w.overflows += overflows;
    unsigned long long missing = phase_missing(w.phase, w.got, w.sent);
    unsigned long long lost = missing + (w.got.corrupted - w.phase.corrupted);
    if (lost == 0)
        return;
    w.lost.in_all += lost;
    if (!say || !count_first(w.lost))
        return;
    char text[256] = "";
    size_t used = 0;
    const char *advice = advice_garbled;
    can_where(w, text, sizeof(text), &used, drops, overflows, missing, &advice);
    say_units_lost(w.from, w.to, "frame", lost, w.lost, text, advice);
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
        if (w.has_waiting)
            w.seq--;
        numbered_frame(w.waiting, w.id, closing_tag, (unsigned long)w.sent);
        w.has_waiting = true;
        w.wait_start = now;
        can_step = waiting;
    }
    if (w.has_waiting && write_waiting(w) != later)
        w.has_waiting = false;
    if (!w.closing_seen && phase_missing(w.phase, w.got, w.sent) > 0 &&
        now - w.wait_start < can_wait_ns)
        return;
    // A Pi held up past the wait leaves frames in the socket's queue: they
    // are in, not missing.
    can_read(w, all_queued);
    can_way_finish(w, true);
    if (can_at == 0) {
        can_at = 1;
        can_way_start(can_ways[1], now);
        can_step = sending;
    } else {
        can_step = idle;
    }
}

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
    if (adapter_fd >= 0)
        serial_load_init(adapter_fd, adapter_path, load_percent, load_ns);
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
    return serial_load_read_set(set, highest + 1);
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
        serial_load_start(now);
    }
    if (set && can_step != idle)
        for (can_way &w : can_ways)
            if (FD_ISSET(w.recv_sock, set))
                can_read(w, each_poll);
    long long now = clock_ns();
    if (can_step != idle)
        can_poll(now);
    bool serial_under_way = serial_load_poll(set, now);
    if (can_step == idle && !serial_under_way)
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
            can_read(each, all_queued);
        can_way_finish(w, false);
        can_step = idle;
    }
    serial_load_end(now);
    running = load_on = false;
}

// The counted lines that ready() finds due (counted.h), numbers only.
static void say_counts(bool (*ready)(counted &, unsigned long long *))
{
    unsigned long long n;
    if (can_loaded)
        for (can_way &w : can_ways)
            if (ready(w.lost, &n))
                say_units_lost(w.from, w.to, "frame", n, w.lost);
    serial_load_counts(ready);
}

void load_cycle(void)
{
    say_counts(count_due);
}

void load_last_counts(void)
{
    say_counts(count_left);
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
                     arrivals_missing(w.got, w.sent), w.got.corrupted, w.got.out_of_order,
                     duplicated,
                     per_second(w.sent, w.send_ns), percent_of(w.bits, w.send_ns, can_bitrate_set),
                     can_bitrate_set, w.to, w.drops, w.to, w.overflows);
        }
    serial_load_summary();
}

static bool can_way_verdict(const can_way &w)
{
    if (arrivals_passed(w.got, w.sent, w.not_sent))
        return true;
    char text[384] = "";
    size_t used = 0;
    arrival_parts(text, sizeof(text), &used, w.got, w.sent, w.not_sent, "frame");
    const char *advice = advice_not_sent;
    if (w.sent == 0 && w.not_sent == 0)
        advice = advice_none_out;
    else if (w.got.corrupted)
        advice = advice_garbled;
    else if (w.got.out_of_order || w.got.duplicated)
        advice = advice_order;
    can_where(w, text, sizeof(text), &used, w.drops, w.overflows,
              arrivals_missing(w.got, w.sent), &advice);
    say_line("%s -> %s: load: FAIL: %s: %s", w.from, w.to, text, advice);
    return false;
}

bool load_verdict(void)
{
    bool all = true;
    if (can_loaded)
        for (const can_way &w : can_ways)
            all = can_way_verdict(w) && all;
    bool serial_passed = serial_load_verdict();
    return all && serial_passed;
}
