// The CAN bus's news: the link at start, error frames, failed reads, counted lines, the summary.
#include "bus_news.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <linux/can/error.h>
#include <linux/can/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include "can_link.h"
#include "counted.h"

// What to check when the bus has errors: the causes of nearly all of them.
static const char check_the_bus[] =
    "check the bus: one bit rate on every node, the oscillator frequency in the overlay, "
    "120 Ohm at both ends, at least one other node to acknowledge";

static const char *const state_names[] = {"ERROR-ACTIVE", "ERROR-WARNING", "ERROR-PASSIVE",
                                          "BUS-OFF", "STOPPED", "SLEEPING"};

// One line on stderr after the interface's name (say_line: written whole, errno kept).
static void say(const bus_news &b, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void say(const bus_news &b, const char *format, ...)
{
    int saved = errno;
    char line[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    errno = saved;
    say_line("%s: %s", b.iface, line);
}

void news_start(bus_news &b, const char *name, long bitrate)
{
    b.iface = name;
    b.bitrate_asked = bitrate;
}

// A change of the controller's state, once; counters is "" or " (error counters: ...)".
static void say_state(bus_news &b, int state, const char *counters)
{
    if (state == b.state_said)
        return;
    b.state_said = state;
    if (state > b.worst_state && state <= CAN_STATE_BUS_OFF)
        b.worst_state = state;
    if (state == CAN_STATE_ERROR_ACTIVE)
        say(b, "the controller is ERROR-ACTIVE again%s", counters);
    else if (state == CAN_STATE_BUS_OFF)
        // The kernel restarts a controller by itself only with restart-ms set,
        // and takes that setting only while the link is down.
        say(b, "the controller is BUS-OFF%s: it stays off the bus until restarted: sudo ip link set "
            "%s type can restart, or have the kernel restart it (sudo ip link set %s down, then "
            "sudo ip link set %s up type can restart-ms 100); %s",
            counters, b.iface, b.iface, b.iface, check_the_bus);
    else
        say(b, "the controller is %s%s: %s", state_names[state], counters, check_the_bus);
}

static void counters_text(char *text, size_t size, unsigned rx, unsigned tx)
{
    snprintf(text, size, " (error counters: rx %u, tx %u)", rx, tx);
}

void news_link(bus_news &b, int ifindex)
{
    struct can_link link;
    if (can_link_query(ifindex, &link) < 0) {
        say(b, "reading the link's bit rate and state failed: %s", strerror(errno));
        return;
    }
    if (!link.up) {
        char bitrate[40] = "";
        if (link.can)
            snprintf(bitrate, sizeof(bitrate), " type can bitrate %ld", b.bitrate_asked);
        say(b, "Network is down: the set-up commands did not bring the link up (sudo refused, or "
            "asked for a password); bring it up: sudo ip link set %s up%s",
            b.iface, bitrate);
        // bind marked the socket: its first read fails with ENETDOWN, said here.
        b.read_error_said = ENETDOWN;
        return;
    }
    if (!link.can)
        return;
    // The kernel itself takes a bit rate up to 5% off the one asked for, when the
    // controller's clock cannot make it exactly.
    unsigned long long asked = (unsigned long long)b.bitrate_asked;
    unsigned long long off = link.bitrate > asked ? link.bitrate - asked : asked - link.bitrate;
    if (link.bitrate != 0 && off * 1000 > asked * 50)
        say(b, "the link runs at %u bit/s, not %ld: a link that is up keeps its bit rate. To set "
            "%ld, take it down first (sudo ip link set %s down) and start again; to follow the "
            "link, --bitrate %u",
            link.bitrate, b.bitrate_asked, b.bitrate_asked, b.iface, link.bitrate);
    // QEMU's CTU CAN FD says STOPPED of a link that is up and receiving: only the
    // states of a controller in trouble are said.
    if (link.state == CAN_STATE_ERROR_WARNING || link.state == CAN_STATE_ERROR_PASSIVE ||
        link.state == CAN_STATE_BUS_OFF) {
        char counters[64] = "";
        if (link.counters)
            counters_text(counters, sizeof(counters), link.rxerr, link.txerr);
        say_state(b, link.state, counters);
    }
}

void news_read_failed(bus_news &b, int error)
{
    // A signal that ends the program interrupted the read: nothing to say of the bus.
    if (error == b.read_error_said || error == EINTR)
        return;
    b.read_error_said = error;
    if (error == ENODEV)
        // The kernel unbinds a socket whose interface goes away, and a new one of the
        // same name is another interface: nothing reaches this socket again.
        say(b, "%s: frames will not be received until the program is restarted", strerror(error));
    else
        say(b, "%s", strerror(error));
}

void news_frame_read(bus_news &b)
{
    b.read_error_said = 0;
}

void news_write_failed(bus_news &b, int error)
{
    if (error == b.write_error_said || error == EINTR)
        return;
    b.write_error_said = error;
    // The controller retries a frame nobody acknowledges until the queue is full.
    say(b, "a frame could not be sent: %s%s", strerror(error),
        error == ENOBUFS ? ": the transmit queue is full: no other node acknowledges its frames"
                         : "");
}

static void say_drops(const bus_news &b, unsigned long long n, bool first)
{
    say(b, "%llu frame%s dropped, %llu in all%s", n, plural(n), b.drops.in_all,
        first ? ": the receive queue was full: the prints go out more slowly than the frames "
                "come (a slow terminal; into a file or a pipe the program keeps up)"
              : "");
}

static void say_overflows(const bus_news &b, unsigned long long n, bool first)
{
    say(b, "%llu controller overflow%s, %llu in all%s", n, plural(n), b.overflows.in_all,
        first ? ": frames were lost in the controller, before the kernel saw them (a busy Pi, "
                "a slow SPI clock, a bus too full for the controller)"
              : "");
}

static void say_bus_errors(const bus_news &b, unsigned long long n, bool first)
{
    say(b, "%llu bus error%s, %llu in all%s%s", n, plural(n), b.bus_errors.in_all, first ? ": " : "",
        first ? check_the_bus : "");
}

void news_drops(bus_news &b, unsigned int count)
{
    // A frame queued before the last drops still carries the count from before
    // them. The counter is 32 bits and wraps; the difference is still right.
    if ((int)(count - b.drops_seen) <= 0)
        return;
    b.drops.in_all += count - b.drops_seen;
    b.drops_seen = count;
    if (count_first(b.drops))
        say_drops(b, b.drops.in_all, true);
}

void news_error_frame(bus_news &b, const struct can_frame &f)
{
    canid_t classes = f.can_id;
    char counters[64] = "";
    if (classes & CAN_ERR_CNT)
        counters_text(counters, sizeof(counters), f.data[7], f.data[6]);
    if (classes & CAN_ERR_CRTL) {
        unsigned char problem = f.data[1];
        if (problem & (CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE))
            say_state(b, CAN_STATE_ERROR_PASSIVE, counters);
        else if (problem & (CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING))
            say_state(b, CAN_STATE_ERROR_WARNING, counters);
        else if (problem & CAN_ERR_CRTL_ACTIVE)
            say_state(b, CAN_STATE_ERROR_ACTIVE, counters);
        if (problem & CAN_ERR_CRTL_RX_OVERFLOW) {
            b.overflows.in_all++;
            if (count_first(b.overflows))
                say_overflows(b, 1, true);
        }
    }
    if (classes & CAN_ERR_BUSOFF)
        say_state(b, CAN_STATE_BUS_OFF, counters);
    if (classes & CAN_ERR_RESTARTED) {
        b.state_said = CAN_STATE_ERROR_ACTIVE;
        say(b, "the controller restarted: it is ERROR-ACTIVE again");
    }
    // Lost arbitration and a transmit timeout concern a sender: the bench's
    // frames, one a send cycle, tell more by arriving or not.
    if (classes & (CAN_ERR_PROT | CAN_ERR_BUSERROR | CAN_ERR_ACK | CAN_ERR_TRX)) {
        b.bus_errors.in_all++;
        if (count_first(b.bus_errors))
            say_bus_errors(b, 1, true);
    }
    if (classes & CAN_ERR_ACK)
        b.no_ack++;
}

// Frames dropped at the end of a burst come with no later frame: the socket
// itself is asked.
static void ask_socket(bus_news &b, int s)
{
    unsigned int count;
    if (s >= 0 && socket_drops(s, &count))
        news_drops(b, count);
}

bool socket_drops(int s, unsigned int *count)
{
    unsigned int meminfo[SK_MEMINFO_VARS];
    socklen_t len = sizeof(meminfo);
    int saved = errno;  // the loop's check of stdout reports errno as a failed write left it
    bool told = getsockopt(s, SOL_SOCKET, SO_MEMINFO, meminfo, &len) == 0 &&
                len > SK_MEMINFO_DROPS * sizeof(meminfo[0]);
    if (told)
        *count = meminfo[SK_MEMINFO_DROPS];
    errno = saved;
    return told;
}

// The counts whose line ready() finds due, after the socket's latest drop count.
static void say_counts(bus_news &b, int s, bool (*ready)(counted &, unsigned long long *))
{
    unsigned long long n;
    ask_socket(b, s);
    if (ready(b.drops, &n))
        say_drops(b, n, false);
    if (ready(b.overflows, &n))
        say_overflows(b, n, false);
    if (ready(b.bus_errors, &n))
        say_bus_errors(b, n, false);
}

void news_cycle_end(bus_news &b, int s)
{
    say_counts(b, s, count_due);
}

void news_last_counts(bus_news &b, int s)
{
    say_counts(b, s, count_left);
}

void news_summary(bus_news &b, unsigned long long printed)
{
    const int worst_state = b.worst_state, state_said = b.state_said;
    char state[80] = "";
    if (worst_state != CAN_STATE_ERROR_ACTIVE && worst_state == state_said)
        snprintf(state, sizeof(state), ", the controller is %s", state_names[worst_state]);
    else if (worst_state != CAN_STATE_ERROR_ACTIVE)
        snprintf(state, sizeof(state), ", the controller was %s, is %s", state_names[worst_state],
                 state_names[state_said]);
    say(b, "in all: %llu frame%s printed, %llu dropped in the receive queue, %llu controller "
        "overflow%s, %llu bus error%s%s",
        printed, plural(printed), b.drops.in_all, b.overflows.in_all,
        plural(b.overflows.in_all), b.bus_errors.in_all, plural(b.bus_errors.in_all), state);
}

// The reasons of a verdict, joined by ", ".
struct reasons {
    char text[512];
    size_t used;
};

static void add_reason(reasons &r, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void add_reason(reasons &r, const char *format, ...)
{
    if (r.used > 0 && r.used + 2 < sizeof(r.text)) {
        memcpy(r.text + r.used, ", ", 3);
        r.used += 2;
    }
    va_list ap;
    va_start(ap, format);
    int w = vsnprintf(r.text + r.used, sizeof(r.text) - r.used, format, ap);
    va_end(ap);
    if (w > 0)
        r.used = r.used + (size_t)w < sizeof(r.text) ? r.used + (size_t)w : sizeof(r.text) - 1;
}

bool news_verdict(bus_news &b, unsigned long long printed)
{
    reasons r = {};
    if (printed == 0)
        add_reason(r, "no frame with identifier 0x123 arrived");
    if (b.drops.in_all)
        add_reason(r, "%llu dropped in the receive queue", b.drops.in_all);
    if (b.overflows.in_all)
        add_reason(r, "%llu controller overflow%s", b.overflows.in_all, plural(b.overflows.in_all));
    if (b.bus_errors.in_all)
        add_reason(r, "%llu bus error%s", b.bus_errors.in_all, plural(b.bus_errors.in_all));
    if (b.worst_state != CAN_STATE_ERROR_ACTIVE)
        add_reason(r, "the controller left ERROR-ACTIVE");
    if (r.used == 0)
        return true;
    say(b, "FAIL: %s%s%s", r.text, printed == 0 ? ": " : "", printed == 0 ? check_the_bus : "");
    return false;
}
