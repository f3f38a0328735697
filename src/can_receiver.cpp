#include "can_receiver.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/can/error.h>
#include <linux/can/netlink.h>
#include <linux/can/raw.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "can_link.h"
#include "system_files.h"

const char *can_interface = "can0";
long can_bitrate = 250000;
int s;
struct can_frame frame;

// Drops and controller overflows are said at most once per pass of the polling
// loop, bus errors once per send cycle (100 passes).
static const long polls_between_drop_lines = 10001;
static const long polls_between_bus_error_lines = 100 * polls_between_drop_lines;

static unsigned int drops_seen;      // the kernel's counter, as last read (with a frame, or of the socket)
static unsigned int drops_said;      // the counter as the last drop line said it
static unsigned long long drops_in_all;
static long polls_since_drop_line = polls_between_drop_lines;
static long polls_to_drop_count = polls_between_drop_lines;
static int read_error_said;          // errno of the failure said last; 0 after a good read
static unsigned long passes;         // whole passes polled: the clock of the counted lines

// What repeats is counted, and said at a bounded rate: since the last line and in all.
struct counted {
    unsigned long since_said;
    unsigned long long in_all;
    unsigned long long said_at;      // the poll of the last line
    bool said;
};
static counted overflows, bus_errors;
static int state_said = CAN_STATE_ERROR_ACTIVE;

// What to check when the bus has errors: the causes of nearly all of them.
static const char check_the_bus[] =
    "check the bus: one bit rate on every node, the oscillator frequency in the overlay, "
    "120 Ohm at both ends, at least one other node to acknowledge";

// One line on stderr after the interface's name, errno kept: the loop's check of
// stdout reports errno as a failed write left it.
static void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *format, ...)
{
    int saved = errno;
    char line[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    fprintf(stderr, "%s: %s\n", can_interface, line);
    errno = saved;
}

// A number from a /proc/sys file, or -1 after perror() has said why there is none.
static long proc_number(const char *path)
{
    char text[32];
    if (!read_text(path, text, sizeof(text))) {
        perror(path);
        return -1;
    }
    return strtol(text, nullptr, 10);
}

// A burst outlasts the default queue (about 256 frames, 0.11 s at 250 kbit/s)
// whenever the reader of stdout lags; the most an unprivileged process may ask
// for doubles it, and a full-size pipe holds about two seconds of prints.
// Each step is best effort: without it the program still works, only with less
// headroom.
static void deepen_buffers(void)
{
    long rmem_max = proc_number("/proc/sys/net/core/rmem_max");
    int rcvbuf = 0;
    socklen_t len = sizeof(rcvbuf);
    // The kernel doubles what is asked for, and takes at most rmem_max; a host
    // whose maximum is below its default would otherwise get a smaller queue.
    if (rmem_max > 0 && getsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len) == 0 &&
        rmem_max * 2 > rcvbuf) {
        int want = rmem_max > 0x3fffffff ? 0x3fffffff : (int)rmem_max;
        if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want)) < 0)
            perror("setsockopt SO_RCVBUF failed");
    }

    struct stat st;
    if (fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) {
        long pipe_max = proc_number("/proc/sys/fs/pipe-max-size");
        int size = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
        if (pipe_max > size && fcntl(STDOUT_FILENO, F_SETPIPE_SZ, (int)pipe_max) < 0)
            perror("fcntl F_SETPIPE_SZ failed");
    }
}

// Runs argv[0] from PATH with the program's stdin, stdout and stderr, and waits
// for it. An argument vector, not a shell: the interface name given on the
// command line is one word, whatever characters it holds.
// Returns false when it could not be run, after saying why on stderr.
static bool run_command(const char *const argv[])
{
    pid_t pid;
    fflush(stdout);
    int error = posix_spawnp(&pid, argv[0], nullptr, nullptr, (char *const *)argv, environ);
    if (error != 0) {
        fprintf(stderr, "could not run %s: %s\n", argv[0], strerror(error));
        return false;
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    return true;
}

// After "no such device": what does exist, and what a Pi needs for its controller.
static void say_missing_interface(void)
{
    static char list[16384];
    char names[512] = "";
    size_t used = 0;
    read_text("/proc/net/dev", list, sizeof(list));
    // One interface a line, "  name: counters...", after two lines of headings.
    for (char *line = strtok(list, "\n"); line; line = strtok(nullptr, "\n")) {
        char *colon = strchr(line, ':');
        if (!colon)
            continue;
        *colon = '\0';
        char *name = line + strspn(line, " ");
        char path[64], type[16];
        snprintf(path, sizeof(path), "/sys/class/net/%s/type", name);
        read_text(path, type, sizeof(type));
        if (strcmp(type, "280\n") != 0)  // ARPHRD_CAN
            continue;
        int w = snprintf(names + used, sizeof(names) - used, "%s%s", used ? ", " : "", name);
        if (w < 0 || (size_t)w >= sizeof(names) - used)
            break;
        used += (size_t)w;
    }
    fprintf(stderr,
            "%s: no such interface; CAN interfaces here: %s. On a Raspberry Pi the CAN "
            "controller needs SPI and its overlay in config.txt: dtparam=spi=on and "
            "dtoverlay=mcp2515-can0,oscillator=...,interrupt=... (see README.md in the "
            "program's source, or man can-rs485-demo once installed)\n",
            can_interface, used ? names : "none");
}

static const char *const state_names[] = {"ERROR-ACTIVE", "ERROR-WARNING", "ERROR-PASSIVE",
                                           "BUS-OFF", "STOPPED", "SLEEPING"};

// A change of the controller's state, once; counters is "" or " (error counters: ...)".
static void say_state(int state, const char *counters)
{
    if (state == state_said)
        return;
    state_said = state;
    if (state == CAN_STATE_ERROR_ACTIVE)
        say("the controller is ERROR-ACTIVE again%s", counters);
    else if (state == CAN_STATE_BUS_OFF)
        // The kernel restarts a controller by itself only with restart-ms set,
        // and takes that setting only while the link is down.
        say("the controller is BUS-OFF%s: it stays off the bus until restarted: sudo ip link set "
            "%s type can restart, or have the kernel restart it (sudo ip link set %s down, then "
            "sudo ip link set %s up type can restart-ms 100); %s",
            counters, can_interface, can_interface, can_interface, check_the_bus);
    else
        say("the controller is %s%s: %s", state_names[state], counters, check_the_bus);
}

static void counters_text(char *text, size_t size, unsigned rx, unsigned tx)
{
    snprintf(text, size, " (error counters: rx %u, tx %u)", rx, tx);
}

// After set-up, the link as the kernel has it, where that explains frames that
// will not come. Nothing here stops the program.
static void say_link(int ifindex)
{
    struct can_link link;
    if (can_link_query(ifindex, &link) < 0) {
        say("reading the link's bit rate and state failed: %s", strerror(errno));
        return;
    }
    if (!link.up) {
        char bitrate[40] = "";
        if (link.can)
            snprintf(bitrate, sizeof(bitrate), " type can bitrate %ld", can_bitrate);
        say("Network is down: the set-up commands did not bring the link up (sudo refused, or "
            "asked for a password); bring it up: sudo ip link set %s up%s",
            can_interface, bitrate);
        // bind marked the socket: its first read fails with ENETDOWN, said here.
        read_error_said = ENETDOWN;
        return;
    }
    if (!link.can)
        return;
    // The kernel itself takes a bit rate up to 5% off the one asked for, when the
    // controller's clock cannot make it exactly.
    unsigned long long asked = (unsigned long long)can_bitrate;
    unsigned long long off = link.bitrate > asked ? link.bitrate - asked : asked - link.bitrate;
    if (link.bitrate != 0 && off * 1000 > asked * 50)
        say("the link runs at %u bit/s, not %ld: a link that is up keeps its bit rate. To set "
            "%ld, take it down first (sudo ip link set %s down) and start again; to follow the "
            "link, --bitrate %u",
            link.bitrate, can_bitrate, can_bitrate, can_interface, link.bitrate);
    // QEMU's CTU CAN FD says STOPPED of a link that is up and receiving: only the
    // states of a controller in trouble are said.
    if (link.state == CAN_STATE_ERROR_WARNING || link.state == CAN_STATE_ERROR_PASSIVE ||
        link.state == CAN_STATE_BUS_OFF) {
        char counters[64] = "";
        if (link.counters)
            counters_text(counters, sizeof(counters), link.rxerr, link.txerr);
        say_state(link.state, counters);
    }
}

int CAN_INIT(void)
{
    struct sockaddr_can addr;
    struct ifreq ifr;
    struct can_filter rfilter[1];
    int on = 1;

    memset(&frame, 0, sizeof(frame));

    // The bitrate can only be set while the link is down; when it is already up the
    // first command fails with "Device or resource busy" and the link keeps its rate.
    // Their results are left unread on purpose: set-up goes on whatever they return.
    char bitrate[24];
    snprintf(bitrate, sizeof(bitrate), "%ld", can_bitrate);
    const char *set_bitrate[] = {"sudo", "ip",  "link",    "set", can_interface,
                                 "type", "can", "bitrate", bitrate, nullptr};
    const char *link_up[] = {"sudo", "ifconfig", can_interface, "up", nullptr};
    if (run_command(set_bitrate))
        run_command(link_up);
    printf("this is a can receive demo\r\n");

    s = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (s < 0) {
        int error = errno;
        perror("socket PF_CAN failed");
        // A kernel built without CAN, or whose CAN modules cannot be loaded (a
        // container's, some cloud machines'), has no such address family.
        if (error == EAFNOSUPPORT)
            fputs("this kernel has no CAN sockets (Raspberry Pi OS's has them); on a PC "
                  "without the board, scripts/emulate in the program's source runs it on an "
                  "emulated board\n",
                  stderr);
        return 1;
    }

    memset(&ifr, 0, sizeof(ifr));
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", can_interface);
    if (ioctl(s, SIOCGIFINDEX, &ifr) < 0) {
        int error = errno;
        perror("ioctl failed");
        if (error == ENODEV)
            say_missing_interface();
        return 1;
    }

    // A new raw socket receives every identifier; the filter goes on before bind so
    // that no other frame can be queued in between.
    rfilter[0].can_id = 0x123;
    rfilter[0].can_mask = CAN_SFF_MASK;
    if (setsockopt(s, SOL_CAN_RAW, CAN_RAW_FILTER, &rfilter, sizeof(rfilter)) < 0) {
        perror("setsockopt failed");
        return 1;
    }

    deepen_buffers();
    // With this, every frame carries the number of frames the socket has dropped
    // so far for want of room: the only way to tell such losses from a quiet bus.
    if (setsockopt(s, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on)) < 0)
        perror("setsockopt SO_RXQ_OVFL failed");
    // Error frames (state changes, overflows in the controller, bus errors) reach
    // only a socket that asks for them, past its identifier filter.
    can_err_mask_t err_mask = CAN_ERR_MASK;
    if (setsockopt(s, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &err_mask, sizeof(err_mask)) < 0)
        perror("setsockopt CAN_RAW_ERR_FILTER failed");

    memset(&addr, 0, sizeof(addr));
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(s, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
        perror("bind failed");
        return 1;
    }

    say_link(ifr.ifr_ifindex);
    return 0;
}

// The print's fixed pieces; the buffer is sized from them and the widest fields,
// so no frame can overrun it.
static const char print_head[] = "\r\nCAN Read Data:\r\ncan_id = 0x";
static const char print_dlc[] = "\r\ncan_dlc = ";
static const char print_dlc_end[] = " \r\n";
static const char print_data[] = "CAN Read data[0] = ";
static const size_t print_data_index = sizeof("CAN Read data[") - 1;
static const char print_data_end[] = "\r\n";
static const size_t longest_print =
    (sizeof(print_head) - 1) + 8 + (sizeof(print_dlc) - 1) + 3 + (sizeof(print_dlc_end) - 1) +
    8 * ((sizeof(print_data) - 1) + 2 + (sizeof(print_data_end) - 1));
static char text[longest_print];

template <size_t N>
static char *put(char *p, const char (&piece)[N])
{
    memcpy(p, piece, N - 1);
    return p + N - 1;
}

// value in hexadecimal without leading zeros, at least one digit.
static char *put_hex(char *p, unsigned long value, int max_digits, const char *digits)
{
    int shift = (max_digits - 1) * 4;
    while (shift > 0 && ((value >> shift) & 0xF) == 0)
        shift -= 4;
    for (; shift >= 0; shift -= 4)
        *p++ = digits[(value >> shift) & 0xF];
    return p;
}

static size_t format_frame(void)
{
    char *p = put(text, print_head);
    p = put_hex(p, frame.can_id, 8, "0123456789ABCDEF");
    p = put(p, print_dlc);
    unsigned dlc = frame.can_dlc;
    if (dlc >= 100)
        *p++ = (char)('0' + dlc / 100);
    if (dlc >= 10)
        *p++ = (char)('0' + dlc / 10 % 10);
    *p++ = (char)('0' + dlc % 10);
    p = put(p, print_dlc_end);
    for (int i = 0; i < 8; i++) {
        char *line = p;
        p = put(p, print_data);
        line[print_data_index] = (char)('0' + i);
        p = put_hex(p, frame.data[i], 2, "0123456789abcdef");
        p = put(p, print_data_end);
    }
    return (size_t)(p - text);
}

// What a failed read means for the user, said once until a frame gets through.
static void say_read_error(int error)
{
    if (error == read_error_said)
        return;
    read_error_said = error;
    if (error == ENODEV)
        // The kernel unbinds a socket whose interface goes away, and a new one of the
        // same name is another interface: nothing reaches this socket again.
        say("%s: frames will not be received until the program is restarted", strerror(error));
    else
        say("%s", strerror(error));
}

// A reading of the kernel's drop counter, unless it is older than the one held: a
// frame queued before the last drops still carries the count from before them.
static void drops_now(unsigned int count)
{
    if ((int)(count - drops_seen) > 0)
        drops_seen = count;
}

// The poll now, counted from the first: the passes so far and the polls of this one.
static unsigned long long poll_now(void)
{
    return (unsigned long long)passes * polls_between_drop_lines +
           (unsigned long long)(polls_between_drop_lines - polls_to_drop_count);
}

static bool due(const counted &c, long interval)
{
    return !c.said || poll_now() - c.said_at >= (unsigned long long)interval;
}

static void said_now(counted &c)
{
    c.in_all += c.since_said;
    c.said = true;
    c.said_at = poll_now();
}

// The counts whose line is due: now, or at the first pass after their wait.
static void say_counts(void)
{
    if (overflows.since_said && due(overflows, polls_between_drop_lines)) {
        unsigned long n = overflows.since_said;
        said_now(overflows);
        overflows.since_said = 0;
        say("%lu controller overflow%s, %llu in all: frames were lost in the controller, before "
            "the kernel saw them (a busy Pi, a slow SPI clock, a bus too full for the controller)",
            n, n == 1 ? "" : "s", overflows.in_all);
    }
    if (bus_errors.since_said && due(bus_errors, polls_between_bus_error_lines)) {
        unsigned long n = bus_errors.since_said;
        bool first = !bus_errors.said;
        said_now(bus_errors);
        bus_errors.since_said = 0;
        say("%lu bus error%s, %llu in all%s%s", n, n == 1 ? "" : "s", bus_errors.in_all,
            first ? ": " : "", first ? check_the_bus : "");
    }
}

// An error frame (linux/can/error.h: the classes in the identifier, details in
// the data): state changes are said as they come, overflows and bus errors counted.
static void say_error_frame(void)
{
    canid_t classes = frame.can_id;
    char counters[64] = "";
    if (classes & CAN_ERR_CNT)
        counters_text(counters, sizeof(counters), frame.data[7], frame.data[6]);
    if (classes & CAN_ERR_CRTL) {
        unsigned char problem = frame.data[1];
        if (problem & (CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE))
            say_state(CAN_STATE_ERROR_PASSIVE, counters);
        else if (problem & (CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING))
            say_state(CAN_STATE_ERROR_WARNING, counters);
        else if (problem & CAN_ERR_CRTL_ACTIVE)
            say_state(CAN_STATE_ERROR_ACTIVE, counters);
        if (problem & CAN_ERR_CRTL_RX_OVERFLOW)
            overflows.since_said++;
    }
    if (classes & CAN_ERR_BUSOFF)
        say_state(CAN_STATE_BUS_OFF, counters);
    if (classes & CAN_ERR_RESTARTED) {
        state_said = CAN_STATE_ERROR_ACTIVE;
        say("the controller restarted: it is ERROR-ACTIVE again");
    }
    // Lost arbitration and a transmit timeout concern a sender; this program sends nothing.
    if (classes & (CAN_ERR_PROT | CAN_ERR_BUSERROR | CAN_ERR_ACK | CAN_ERR_TRX))
        bus_errors.since_said++;
    say_counts();
}

static void say_drops(void)
{
    // Frames dropped at the end of a burst come with no later frame: once a pass,
    // the socket itself is asked.
    if (--polls_to_drop_count == 0) {
        polls_to_drop_count = polls_between_drop_lines;
        passes++;
        // A count not said at once waits here for its line to fall due.
        if (overflows.since_said || bus_errors.since_said)
            say_counts();
        unsigned int meminfo[SK_MEMINFO_VARS];
        socklen_t len = sizeof(meminfo);
        int saved = errno;  // the loop's check of stdout reports errno as a failed write left it
        if (getsockopt(s, SOL_SOCKET, SO_MEMINFO, meminfo, &len) == 0 &&
            len > SK_MEMINFO_DROPS * sizeof(meminfo[0]))
            drops_now(meminfo[SK_MEMINFO_DROPS]);
        errno = saved;
    }
    if (polls_since_drop_line < polls_between_drop_lines) {
        polls_since_drop_line++;
        return;
    }
    if (drops_seen == drops_said)
        return;
    // The kernel's counter is 32 bits and wraps; the difference is still right.
    unsigned int dropped = drops_seen - drops_said;
    drops_said = drops_seen;
    drops_in_all += dropped;
    polls_since_drop_line = 1;
    say("%u frame%s dropped, %llu in all: the receive queue was full", dropped,
        dropped == 1 ? "" : "s", drops_in_all);
}

int CAN_Read(void)
{
    fd_set rdfs;
    struct timeval timeout;
    int ret;
    ssize_t nbytes;
    static struct iovec iov = {&frame, sizeof(frame)};
    static char control[CMSG_SPACE(sizeof(unsigned int))];
    struct msghdr msg;

    FD_ZERO(&rdfs);
    FD_SET(s, &rdfs);
    timeout.tv_sec = 0;
    timeout.tv_usec = 0;

    ret = select(s + 1, &rdfs, NULL, NULL, &timeout);
    if (ret > 0 && FD_ISSET(s, &rdfs)) {
        memset(&msg, 0, sizeof(msg));
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        // A link going down marks the socket once: one read fails with ENETDOWN.
        // When the interface is removed, one read fails with ENODEV and the socket is unbound.
        nbytes = recvmsg(s, &msg, 0);
        if (nbytes < 0)
            say_read_error(errno);
        if (nbytes > 0) {
            read_error_said = 0;
            // The counter comes only once the socket has dropped something.
            for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
                    c->cmsg_len >= CMSG_LEN(sizeof(unsigned int))) {
                    unsigned int count;
                    memcpy(&count, CMSG_DATA(c), sizeof(count));
                    drops_now(count);
                }
        }
        // An error frame is the bus's news, said on stderr; never a print.
        bool error_frame = nbytes > 0 && (frame.can_id & CAN_ERR_FLAG);
        if (error_frame)
            say_error_frame();
        say_drops();
        // One write for the whole print: a reader or a kill never sees it cut.
        if (nbytes > 0 && !error_frame)
            fwrite(text, 1, format_frame(), stdout);
    } else {
        say_drops();
        if (ret != 0)
            printf("Error in select()\r\n");
    }
    return 0;
}
