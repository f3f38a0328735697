// System-call seam for running the program on a host without CAN or GPIO: linked
// into the program under test with -Wl,--wrap=..., configured from the environment,
// recording what it was given as lines in $FAKE_LOG.
//
//   FAKE_CAN_FD           socket(PF_CAN, SOCK_RAW, CAN_RAW) returns a dup of this fd
//                         (one end of a SOCK_SEQPACKET socketpair); unset: EAFNOSUPPORT
//   FAKE_CAN_PEER_FD      the other end, written by FAKE_INJECT
//   FAKE_INJECT           "N,N,..": before the Nth select() (1-based), queue a 0x123
//                         frame of length 8 whose data bytes 0..3 hold N, big-endian
//                         (queued only when the socket's filter takes it); "N/D":
//                         that frame arrives with the socket's drop counter at D (a
//                         SO_RXQ_OVFL control message, once the program asked for it); "N=E": the read of that frame fails with errno E;
//                         "N!ID:DATA": an error frame instead, identifier ID and the
//                         eight data bytes DATA in hexadecimal (queued, as the kernel
//                         does, only when the error mask the program set holds one of
//                         its classes); "...*K" after any of these: at K polls in a
//                         row from N on
//   FAKE_FAIL_SOCKET, FAKE_FAIL_IOCTL, FAKE_FAIL_SETSOCKOPT, FAKE_FAIL_BIND
//                         errno number with which that CAN call fails
//   FAKE_FAIL_SO_RCVBUF, FAKE_FAIL_SO_RXQ_OVFL, FAKE_FAIL_ERR_FILTER, FAKE_FAIL_SETPIPE_SZ
//                         errno number with which that setsockopt() or fcntl() fails
//   FAKE_LINK             the link the kernel describes to an RTM_GETLINK request over
//                         rtnetlink, comma-separated: "kind=K" (default vcan: no CAN
//                         data; "can" has it), "bitrate=N", "state=N" (enum can_state),
//                         "berr=TX/RX" (the error counters), "dbitrate=N" (a CAN FD
//                         link's data bit rate), "down" (not IFF_UP);
//                         "errno=E": the kernel answers with that error instead.
//                         Unset: an up link of kind vcan
//   FAKE_FAIL_NETLINK     errno number with which socket(AF_NETLINK) fails
//   FAKE_ENOENT           a path whose open() fails with ENOENT
//   FAKE_SOCKET_DROPS     "N=D": from the Nth select() on, the socket's drop counter
//                         as getsockopt(SO_MEMINFO) shows it is D; before, or unset,
//                         it is the count the last frame queued carries
//   FAKE_SIGNAL           "N": the Nth select() sends the process SIGINT and fails with
//                         EINTR, as one that a caught signal interrupts
//   FAKE_MEMINFO_SIGNAL   "N=SIG": the Nth getsockopt(SO_MEMINFO) of the CAN socket
//                         first sends the process signal number SIG (the run's last
//                         one asks at its end: a signal while the run is ending)
//   FAKE_CLOCK            "MS,MS,...": what each clock_gettime(CLOCK_MONOTONIC) reads,
//                         in ms, one value a call; past the last, each call one step
//                         (the last two values' difference) further. Default
//                         "1000,6215": a step of 5.215 s. Each call is recorded
//   FAKE_STDERR_WAITS     set: a poll() for room on stderr waits until there is
//                         room, whatever timeout it was given (recorded), so that a
//                         test's slow reader need not be quick
//   FAKE_CAN_NAME         the one interface SIOCGIFINDEX knows (index 7); default can0
//   FAKE_GPIOCHIPS        "0=label,1=label": the /dev/gpiochipN that exist
//   FAKE_GPIO_LINES       the number of lines each chip has; default 64
//   FAKE_GPIO_CHIPINFO_ERRNO  errno number with which asking a chip for its label
//                         and line count fails
//   FAKE_GPIO_LINE_ERRNO  errno number with which a line request fails; "E,E,...":
//                         the Nth request with the Nth (0: it succeeds), every
//                         one past the list with the last
//   FAKE_GPIO_SET_ERRNO   errno number with which setting a requested line's level fails
//   FAKE_TTY              path opened in place of the serial port, which is
//                         FAKE_TTY_PATH (default /dev/ttyS0); every other /dev/tty* and
//                         /dev/serial* fails with ENOENT, as that one does when unset;
//                         each open is recorded with the flags given
//   FAKE_TTY_ERRNO        errno number with which opening the serial port fails
//   FAKE_TTY_WRITES       "N=E,N=short,...": the Nth write() to the serial port (1-based;
//                         the start's CR is the first) fails with errno E, or "short"
//                         writes half the bytes given, rounded down (none of one byte);
//                         "...*K" after either: K writes in a row from N on
//   FAKE_TTY_TAKES_BAUD   once settings were set on the serial port, tcgetattr() shows
//                         this speed (9600, 38400, 115200 or 1000000), as a UART that
//                         cannot do the one asked
//   FAKE_TTY_OUTQ         N: the board's port says nothing of its last stop bit
//                         (TIOCSERGETLSR fails with ENOTTY, as a USB port's driver) and
//                         TIOCOUTQ shows N bytes still queued, whatever was written
//   FAKE_PEER_CAN_FD      the second socket(PF_CAN, ...) (the bench's CAN adapter)
//                         returns a dup of this fd, one end of a socketpair; its
//                         other end is FAKE_PEER_CAN_OTHER_FD
//   FAKE_PEER_CAN_NAME    the interface SIOCGIFINDEX knows on that socket (index 8);
//                         default can1
//   (the load's sockets)  the third and fourth socket(PF_CAN, ...) (the load's, on
//                         can0 and on the adapter's interface) are socketpairs of
//                         the fake's own, each with its filters, its queue (a frame
//                         that finds it full is dropped) and its SO_MEMINFO drop count
//   FAKE_BUS              the CAN bus between the sockets: a frame written on one
//                         reaches every other socket of its interface and every
//                         socket of the other interface (through the ends above)
//                         whose filter the program gave takes it (CAN_RAW_FILTER;
//                         error frames by CAN_RAW_ERR_FILTER), as the kernel has it,
//                         but as "WAY:N:FAULT,..." says: WAY "up" (the adapter to the
//                         board) or "down", "load_up" or "load_down" (the load's
//                         sockets' writes), N the Nth write that way, "N-M" those, or
//                         "*" each; the faults are the wire's (the sender's own
//                         interface gets the frame whatever they are):
//                         FAULT "lose", "corrupt" (data[3] changed), "swap" (held
//                         and sent after the next one), "twice" (it arrives twice, as
//                         a frame sent again after an error the receiver did not
//                         see), "noack" (lost, and the sender
//                         gets an error frame CAN_ERR_ACK), "delay" (it arrives 50000
//                         polls later, as a USB adapter hands a frame over after its
//                         latency), "=E" (the write fails with errno E), "drop" (the
//                         receiving load socket's queue has no room: it counts it in
//                         SO_MEMINFO), "overflow" (the receiving controller loses it:
//                         the first of a run of them is one event, an error frame
//                         CAN_ERR_CRTL with data[1] CAN_ERR_CRTL_RX_OVERFLOW to that
//                         interface's sockets and its rx_over_errors one more under
//                         FAKE_ROOT/sys/class/net), "overflow_frame" (the error frame
//                         only), "overflow_count" (the counter only)
//   FAKE_PEER_INJECT      as FAKE_INJECT, "N!ID:DATA" entries, for the adapter's
//                         socket: before the Nth select() that error frame reaches it
//                         (through FAKE_PEER_CAN_OTHER_FD) when its error mask holds
//                         one of its classes, whether or not the program looks at
//                         that socket then
//   FAKE_PEER_TTY         path opened in place of the bench's RS485 adapter, at
//                         FAKE_PEER_TTY_PATH (default /dev/ttyUSB0); FAKE_PEER_TTY_ERRNO
//                         errno number with which opening it fails
//   FAKE_PEER_TTY_WRITES  as FAKE_TTY_WRITES, for the writes to the adapter's port
//   FAKE_TTY_MASTER_FD, FAKE_PEER_TTY_MASTER_FD
//                         the master sides of the two ptys: with both, the fake plays
//                         the RS485 wire: bytes the board writes reach the adapter
//                         only while the direction line (GPIO FAKE_WIRE_GPIO, default
//                         4) is high, the adapter's reach the board only while it is
//                         low; never the board's back to the board. Each port's
//                         speed is the one its last tcsetattr() gave it (B38400, the
//                         kernel's, before): when the two differ every byte arrives
//                         garbled, as 0x00, both ways
//   FAKE_WIRE             the wire's faults, comma-separated: "cut" (nothing passes),
//                         "swap" (A and B swapped: each byte inverted, both ways),
//                         "echo" (the adapter hears what it writes), "late_echo"
//                         (it hears it only just before the board's next byte, as a
//                         USB adapter passes it on after its latency timer), "late=N" (the
//                         adapter's bytes reach the board N polls later, if the line
//                         is low then), "garble=K" (the Kth byte from the adapter to
//                         the board arrives inverted), "lose_up=K" (that byte lost);
//                         of the bytes the board writes (the start's CR the first):
//                         "lose_down=K" (the Kth lost), "noise=K" (right after the
//                         Kth the adapter hears one byte 0xFF more, in the same read),
//                         "late_down=N" (they reach the adapter N polls later, as a
//                         USB adapter passes them on after its latency timer),
//                         "board_echo" (the board's receiver stays on while it sends:
//                         it hears what it writes, at once, whatever the wire),
//                         "gone" (what each port writes is read off its pty's master
//                         and dropped, as a UART's bytes leave it: a long load does not
//                         fill the pty), "cut_after=N" (nothing passes once N bytes passed, either
//                         way), "overrun_up=K", "buf_overrun_up=K" (the Kth byte from
//                         the adapter is lost at the board's port, counted in its
//                         TIOCGICOUNT overrun or buf_overrun), "overrun_down=K",
//                         "buf_overrun_down=K" (the Kth byte the board writes, at
//                         the adapter's port)
//   FAKE_PEER_ICOUNT      "F/O/P/B": the adapter's line errors (TIOCGICOUNT) after its
//                         first query (which shows none); "F/O/P/B>F/O/P/B": at the
//                         first query (errors from before the run), then after;
//                         "none": the driver has no counts (ENOTTY); unset: none
//                         ever; FAKE_WIRE's overruns are added. The board's port's
//                         TIOCGICOUNT has FAKE_WIRE's overruns only. The board's
//                         port says TIOCSER_TEMT: its last stop bit is always out
//                         (but see FAKE_TTY_OUTQ)
//   FAKE_CLOCK_PER_POLL   nanoseconds: CLOCK_MONOTONIC is the select() calls so far
//                         times this (unset: the real clock)
//   FAKE_ROOT             a directory standing in for the board's own files: /proc/consoles,
//                         /proc/device-tree/*, /proc/net/dev and /sys/class/net/* are read
//                         from it only (ENOENT when missing there), /proc/sys/* from it
//                         when there, and links under /dev/ (readlink) from it only;
//                         realpath() of a /sys/class/net/ path resolves there and
//                         gives the board's path, FAKE_ROOT taken off;
//                         its /proc/sys/net/core/rmem_default is the CAN socket's
//                         SO_RCVBUF until the program sets one
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/netlink.h>
#include <linux/can/raw.h>
#include <linux/gpio.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/serial.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "injected_frame.h"
#include "netlink_message.h"

extern "C" {
int __real_socket(int domain, int type, int protocol);
int __real_ioctl(int fd, unsigned long request, ...);
int __real_bind(int fd, const struct sockaddr *addr, socklen_t len);
int __real_setsockopt(int fd, int level, int name, const void *value, socklen_t len);
int __real_open(const char *path, int flags, ...);
int __real_select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *t);
ssize_t __real_recvmsg(int fd, struct msghdr *msg, int flags);
int __real_getsockopt(int fd, int level, int name, void *value, socklen_t *len);
int __real_fcntl(int fd, int cmd, ...);
ssize_t __real_readlink(const char *path, char *buf, size_t size);
char *__real_realpath(const char *path, char *resolved);
int __real_tcsetattr(int fd, int when, const struct termios *t);
int __real_tcgetattr(int fd, struct termios *t);
ssize_t __real_write(int fd, const void *buf, size_t len);
int __real_clock_gettime(clockid_t id, struct timespec *t);
int __real_poll(struct pollfd *fds, nfds_t n, int timeout);
ssize_t __real_sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to,
                      socklen_t tolen);
}

#define MAX_FD 1024

static int chip_of_fd[MAX_FD];  // chip number + 1 for fake chip descriptors
static int line_of_fd[MAX_FD];  // line offset + 1 for fake line descriptors
static char chip_label[MAX_FD][GPIO_MAX_NAME_SIZE];
enum { board_tty = 1, adapter_tty = 2 };
static int tty_fd[MAX_FD];      // descriptors of the FAKE_TTY (board_tty) and FAKE_PEER_TTY
// What each port's UART (overrun) and tty buffer (buf_overrun) lost, by kind
// (board_tty, adapter_tty), as TIOCGICOUNT shows it.
static int uart_overruns[3], buffer_overruns[3];
// The CAN sockets in the order the program opens them: can0's, the adapter's,
// then the load's on can0 and on the adapter's interface.
enum { board_can = 1, peer_can = 2, board_load = 3, peer_load = 4, can_kinds = 5 };
static int can_sock[MAX_FD];    // each CAN socket's kind
static int load_end_fd[can_kinds];  // the fake's end of each load socket's socketpair
static unsigned load_drops[can_kinds];  // frames each load socket's queue had no room for

// Whether the socket of that kind is on can0 (else on the adapter's interface).
static bool on_board(int kind)
{
    return kind == board_can || kind == board_load;
}
static int gpio_level[64] = {   // each line's level as last driven; high before
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
};
static int netlink_peer[MAX_FD];  // for a fake rtnetlink socket, the end the answers go into, + 1

static void record(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void record(const char *format, ...)
{
    const char *path = getenv("FAKE_LOG");
    char line[512];
    va_list ap;

    if (!path)
        return;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof(line) - 1, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (n > (int)sizeof(line) - 2)
        n = sizeof(line) - 2;
    line[n++] = '\n';
    int lfd = __real_open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (lfd >= 0) {
        ssize_t ignored = write(lfd, line, (size_t)n);
        (void)ignored;
        close(lfd);
    }
}

static int env_int(const char *name, int fallback)
{
    const char *v = getenv(name);
    return v && *v ? atoi(v) : fallback;
}

static int fail_with(const char *name)
{
    int e = env_int(name, 0);
    if (e == 0)
        return 0;
    errno = e;
    return -1;
}

static bool is_can_fd(int fd)
{
    return fd >= 0 && fd < MAX_FD && chip_of_fd[fd] == 0 && line_of_fd[fd] == 0 &&
           getenv("FAKE_CAN_FD") != nullptr;
}

// The kernel's rtnetlink as a socketpair: a request sent is answered into the other end.
static int fake_netlink_socket(int type)
{
    record("socket AF_NETLINK %s%s NETLINK_ROUTE",
           (type & 0xf) == SOCK_RAW ? "SOCK_RAW" : (type & 0xf) == SOCK_DGRAM ? "SOCK_DGRAM" : "other",
           type & SOCK_CLOEXEC ? "|SOCK_CLOEXEC" : "");
    if (fail_with("FAKE_FAIL_NETLINK"))
        return -1;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0)
        return -1;
    if (sv[0] >= MAX_FD) {
        close(sv[0]);
        close(sv[1]);
        errno = EMFILE;
        return -1;
    }
    netlink_peer[sv[0]] = sv[1] + 1;
    return sv[0];
}

extern "C" int __wrap_socket(int domain, int type, int protocol)
{
    if (domain == AF_NETLINK && protocol == NETLINK_ROUTE)
        return fake_netlink_socket(type);
    if (domain != PF_CAN)
        return __real_socket(domain, type, protocol);
    record("socket %d %d %d", domain, type, protocol);
    if (fail_with("FAKE_FAIL_SOCKET"))
        return -1;
    static int can_sockets;
    const int kind = ++can_sockets == 2 ? peer_can : can_sockets == 3 ? board_load
                                                   : can_sockets == 4 ? peer_load
                                                                      : board_can;
    int can_fd = env_int(kind == peer_can ? "FAKE_PEER_CAN_FD" : "FAKE_CAN_FD", -1);
    if (can_fd < 0) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    int fd;
    if (kind == board_load || kind == peer_load) {
        // A socket of its own: its queue, its filters, its drop count. The fake's
        // end does not wait: a frame that finds the queue full is dropped and
        // counted, as the kernel does.
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0)
            return -1;
        __real_fcntl(sv[1], F_SETFL, O_NONBLOCK);
        load_end_fd[kind] = sv[1];
        fd = sv[0];
    } else {
        fd = dup(can_fd);
    }
    if (fd >= 0 && fd < MAX_FD)
        can_sock[fd] = kind;
    return fd;
}

static bool rxq_ovfl_on;
static bool rcvbuf_set;  // SO_RCVBUF set on the CAN socket
// Each CAN socket's filters, by its kind (can_sock): the error classes it asked
// for (none at first, as the kernel has it) and the frames it takes (every one
// at first: the kernel's default filter is 0/0).
static can_err_mask_t err_mask[can_kinds];
static const int max_filters = 8;
static struct can_filter can_filters[can_kinds][max_filters];
static int filter_count[can_kinds] = {1, 1, 1, 1, 1};

// As the kernel's raw socket: a frame is taken when a filter matches it, or with
// CAN_INV_FILTER, when it does not.
static bool filter_takes(int kind, canid_t id)
{
    for (int i = 0; i < filter_count[kind]; i++) {
        const struct can_filter &f = can_filters[kind][i];
        bool match = (id & f.can_mask) == (f.can_id & ~CAN_INV_FILTER & f.can_mask);
        if (match != ((f.can_id & CAN_INV_FILTER) != 0))
            return true;
    }
    return false;
}

extern "C" int __wrap_setsockopt(int fd, int level, int name, const void *value, socklen_t len)
{
    if (level == SOL_SOCKET && is_can_fd(fd) && (name == SO_RCVBUF || name == SO_RXQ_OVFL)) {
        int v = len >= sizeof(int) ? *(const int *)value : -1;
        record("setsockopt %s %d", name == SO_RCVBUF ? "SO_RCVBUF" : "SO_RXQ_OVFL", v);
        if (fail_with(name == SO_RCVBUF ? "FAKE_FAIL_SO_RCVBUF" : "FAKE_FAIL_SO_RXQ_OVFL"))
            return -1;
        if (name == SO_RXQ_OVFL)
            rxq_ovfl_on = v != 0;
        int r = __real_setsockopt(fd, level, name, value, len);
        if (r == 0 && name == SO_RCVBUF && can_sock[fd] < board_load)
            rcvbuf_set = true;
        return r;
    }
    if (level != SOL_CAN_RAW)
        return __real_setsockopt(fd, level, name, value, len);
    if (name == CAN_RAW_ERR_FILTER) {
        // As the kernel: a mask of any other size is refused, and of the one given
        // only the error classes are kept. What it keeps is what is recorded.
        can_err_mask_t mask = len == sizeof(mask) ? *(const can_err_mask_t *)value : 0;
        if (len != sizeof(mask)) {
            record("setsockopt CAN_RAW_ERR_FILTER len=%u", (unsigned)len);
            errno = EINVAL;
            return -1;
        }
        record("setsockopt CAN_RAW_ERR_FILTER classes=0x%x", mask & CAN_ERR_MASK);
        if (fail_with("FAKE_FAIL_ERR_FILTER"))
            return -1;
        err_mask[fd >= 0 && fd < MAX_FD ? can_sock[fd] : 0] = mask & CAN_ERR_MASK;
        return 0;
    }
    const struct can_filter *f = (const struct can_filter *)value;
    record("setsockopt level=%d name=%d len=%u filter=0x%x/0x%x", level, name, (unsigned)len,
           len >= sizeof(*f) ? f->can_id : 0, len >= sizeof(*f) ? f->can_mask : 0);
    if (fail_with("FAKE_FAIL_SETSOCKOPT"))
        return -1;
    if (name == CAN_RAW_FILTER && fd >= 0 && fd < MAX_FD) {
        // As the kernel: whole filters only; none at all takes no frame.
        if (len % sizeof(*f) != 0 || len / sizeof(*f) > (size_t)max_filters) {
            fprintf(stderr, "fake: CAN_RAW_FILTER of %u bytes\n", (unsigned)len);
            errno = EINVAL;
            return -1;
        }
        const int kind = can_sock[fd];
        filter_count[kind] = (int)(len / sizeof(*f));
        memcpy(can_filters[kind], f, len);
    }
    return 0;
}

extern "C" int __wrap_bind(int fd, const struct sockaddr *addr, socklen_t len)
{
    if (addr->sa_family != AF_CAN)
        return __real_bind(fd, addr, len);
    const struct sockaddr_can *can = (const struct sockaddr_can *)addr;
    record("bind family=%d ifindex=%d len=%u", can->can_family, can->can_ifindex, (unsigned)len);
    return fail_with("FAKE_FAIL_BIND");
}

// The label of /dev/gpiochipN from FAKE_GPIOCHIPS, or nullptr when it does not exist.
static const char *fake_chip(int n, char *label, size_t size)
{
    const char *p = getenv("FAKE_GPIOCHIPS");
    while (p && *p) {
        char *end;
        long num = strtol(p, &end, 10);
        if (*end != '=')
            return nullptr;
        const char *start = end + 1;
        const char *stop = strchr(start, ',');
        size_t len = stop ? (size_t)(stop - start) : strlen(start);
        if (num == n) {
            snprintf(label, size, "%.*s", (int)len, start);
            return label;
        }
        p = stop ? stop + 1 : nullptr;
    }
    return nullptr;
}

// open()'s flags as the program would write them; others in hexadecimal.
static const char *open_flags(int flags, char *text, size_t size)
{
    static const struct {
        int flag;
        const char *name;
    } names[] = {{O_CREAT, "O_CREAT"},   {O_EXCL, "O_EXCL"},         {O_NOCTTY, "O_NOCTTY"},
                 {O_TRUNC, "O_TRUNC"},   {O_APPEND, "O_APPEND"},     {O_NONBLOCK, "O_NONBLOCK"},
                 {O_SYNC, "O_SYNC"},     {O_CLOEXEC, "O_CLOEXEC"}};
    int mode = flags & O_ACCMODE;
    const char *access_mode = mode == O_RDONLY   ? "O_RDONLY"
                              : mode == O_WRONLY ? "O_WRONLY"
                                                 : "O_RDWR";
    size_t n = (size_t)snprintf(text, size, "%s", access_mode);
    flags &= ~O_ACCMODE;
    for (const auto &f : names)
        if ((flags & f.flag) == f.flag && n < size) {
            n += (size_t)snprintf(text + n, size - n, "|%s", f.name);
            flags &= ~f.flag;
        }
    if (flags && n < size)
        snprintf(text + n, size - n, "|0x%x", (unsigned)flags);
    return text;
}

// Whether path is one of the board's files that FAKE_ROOT stands in for: 1 read
// from there only, 2 from there when it is there; served is its path there.
static int from_fake_root(const char *path, char *served, size_t size)
{
    static const char *const only[] = {"/proc/consoles", "/proc/device-tree/", "/proc/net/dev",
                                       "/sys/class/net/"};
    const char *root = getenv("FAKE_ROOT");
    if (!root)
        return 0;
    snprintf(served, size, "%s%s", root, path);
    for (const char *prefix : only)
        if (strncmp(path, prefix, strlen(prefix)) == 0)
            return 1;
    return strncmp(path, "/proc/sys/", 10) == 0 ? 2 : 0;
}

static int null_fd(void)
{
    return __real_open("/dev/null", O_RDWR | O_CLOEXEC);
}

extern "C" int __wrap_open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    int n;
    if (sscanf(path, "/dev/gpiochip%d", &n) == 1) {
        char label[GPIO_MAX_NAME_SIZE];
        if (!fake_chip(n, label, sizeof(label))) {
            errno = ENOENT;
            return -1;
        }
        record("open %s", path);
        int fd = null_fd();
        if (fd >= 0 && fd < MAX_FD) {
            chip_of_fd[fd] = n + 1;
            snprintf(chip_label[fd], sizeof(chip_label[fd]), "%s", label);
        }
        return fd;
    }
    if (strncmp(path, "/dev/tty", 8) == 0 || strncmp(path, "/dev/serial", 11) == 0) {
        char text[128];
        record("open %s %s", path, open_flags(flags, text, sizeof(text)));
        const char *tty_path = getenv("FAKE_TTY_PATH");
        const char *peer_path = getenv("FAKE_PEER_TTY_PATH");
        const int kind = strcmp(path, tty_path ? tty_path : "/dev/ttyS0") == 0 ? board_tty
                         : strcmp(path, peer_path ? peer_path : "/dev/ttyUSB0") == 0 ? adapter_tty
                                                                                     : 0;
        const char *tty = getenv(kind == adapter_tty ? "FAKE_PEER_TTY" : "FAKE_TTY");
        if (!tty || kind == 0) {
            errno = ENOENT;
            return -1;
        }
        if (fail_with(kind == adapter_tty ? "FAKE_PEER_TTY_ERRNO" : "FAKE_TTY_ERRNO"))
            return -1;
        int fd = __real_open(tty, flags, mode);
        if (fd >= 0 && fd < MAX_FD)
            tty_fd[fd] = kind;
        return fd;
    }
    const char *missing = getenv("FAKE_ENOENT");
    if (missing && strcmp(path, missing) == 0) {
        errno = ENOENT;
        return -1;
    }
    char served[512];
    switch (from_fake_root(path, served, sizeof(served))) {
    case 1:
        return __real_open(served, flags, mode);
    case 2:
        if (access(served, F_OK) == 0)
            return __real_open(served, flags, mode);
        break;
    }
    return __real_open(path, flags, mode);
}

extern "C" ssize_t __wrap_readlink(const char *path, char *buf, size_t size)
{
    char served[512];
    if (strncmp(path, "/dev/", 5) == 0 && getenv("FAKE_ROOT")) {
        snprintf(served, sizeof(served), "%s%s", getenv("FAKE_ROOT"), path);
        return __real_readlink(served, buf, size);
    }
    return __real_readlink(path, buf, size);
}

extern "C" char *__wrap_realpath(const char *path, char *resolved)
{
    char served[512], root[PATH_MAX], got[PATH_MAX];
    if (strncmp(path, "/sys/class/net/", 15) != 0 || !getenv("FAKE_ROOT") || !resolved)
        return __real_realpath(path, resolved);
    snprintf(served, sizeof(served), "%s%s", getenv("FAKE_ROOT"), path);
    if (!__real_realpath(getenv("FAKE_ROOT"), root) || !__real_realpath(served, got))
        return nullptr;
    size_t n = strlen(root);
    snprintf(resolved, PATH_MAX, "%s", strncmp(got, root, n) == 0 ? got + n : got);
    return resolved;
}

// The serial port as a UART that cannot run at every speed: it takes the settings
// but reads back its own speed.
static bool tty_set[MAX_FD];  // tcsetattr() has succeeded on this serial-port descriptor

static void tty_speed_set(int fd, const struct termios *t);

extern "C" int __wrap_tcsetattr(int fd, int when, const struct termios *t)
{
    int r = __real_tcsetattr(fd, when, t);
    if (r == 0 && fd >= 0 && fd < MAX_FD && tty_fd[fd]) {
        tty_set[fd] = true;
        tty_speed_set(fd, t);
    }
    return r;
}

extern "C" int __wrap_tcgetattr(int fd, struct termios *t)
{
    int r = __real_tcgetattr(fd, t);
    static const struct {
        int baud;
        speed_t speed;
    } speeds[] = {{9600, B9600}, {38400, B38400}, {115200, B115200}, {1000000, B1000000}};
    int baud = env_int("FAKE_TTY_TAKES_BAUD", 0);
    if (r == 0 && fd >= 0 && fd < MAX_FD && tty_set[fd])
        for (const auto &s : speeds)
            if (s.baud == baud) {
                cfsetispeed(t, s.speed);
                cfsetospeed(t, s.speed);
            }
    return r;
}

// How FAKE_TTY_WRITES (or FAKE_PEER_TTY_WRITES: name) has the nth write to that
// port go: 0 as asked, else the errno, or -1 for a short write.
static int tty_write_fault(const char *name, long nth)
{
    const char *p = getenv(name);
    while (p && *p) {
        char *end;
        long from = strtol(p, &end, 10);
        if (*end != '=')
            return 0;
        int fault = strncmp(end + 1, "short", 5) == 0 ? -1 : (int)strtol(end + 1, &end, 10);
        if (fault == -1)
            end += 6;
        long copies = *end == '*' ? strtol(end + 1, &end, 10) : 1;
        if (nth >= from && nth < from + copies)
            return fault;
        p = *end == ',' ? end + 1 : nullptr;
    }
    return 0;
}

static ssize_t bus_write(int fd, const void *buf, size_t len);
static void wire_gone(const char *env);
static void wire_from_board(const unsigned char *bytes, size_t n);
static void wire_from_adapter(const unsigned char *bytes, size_t n);

extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t len)
{
    static long tty_writes;
    if (fd >= 0 && fd < MAX_FD && can_sock[fd])
        return bus_write(fd, buf, len);
    if (fd < 0 || fd >= MAX_FD || !tty_fd[fd])
        return __real_write(fd, buf, len);
    if (tty_fd[fd] == adapter_tty) {
        static long adapter_writes;
        int fault = tty_write_fault("FAKE_PEER_TTY_WRITES", ++adapter_writes);
        if (fault > 0) {
            errno = fault;
            return -1;
        }
        ssize_t n = __real_write(fd, buf, fault < 0 ? len / 2 : len);
        if (n > 0)
            wire_from_adapter((const unsigned char *)buf, (size_t)n);
        wire_gone("FAKE_PEER_TTY_MASTER_FD");
        return n;
    }
    int fault = tty_write_fault("FAKE_TTY_WRITES", ++tty_writes);
    if (fault > 0) {
        errno = fault;
        return -1;
    }
    ssize_t n = __real_write(fd, buf, fault < 0 ? len / 2 : len);
    if (n > 0)
        wire_from_board((const unsigned char *)buf, (size_t)n);
    wire_gone("FAKE_TTY_MASTER_FD");
    return n;
}

extern "C" int __wrap_fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    long arg = va_arg(ap, long);
    va_end(ap);
    if (cmd == F_SETPIPE_SZ) {
        record("fcntl %d F_SETPIPE_SZ %ld", fd, arg);
        if (fail_with("FAKE_FAIL_SETPIPE_SZ"))
            return -1;
    }
    return __real_fcntl(fd, cmd, arg);
}

// The Nth line request's errno from FAKE_GPIO_LINE_ERRNO's list; true when it fails.
static bool line_request_fails(void)
{
    static int requests;
    const char *p = getenv("FAKE_GPIO_LINE_ERRNO");
    int e = 0;
    for (int i = 0; p && *p && i <= requests; i++) {
        e = atoi(p);
        p = strchr(p, ',');
        p = p ? p + 1 : nullptr;
    }
    requests++;
    if (e == 0)
        return false;
    errno = e;
    return true;
}

static int fake_gpio_ioctl(int fd, unsigned long request, void *arg)
{
    if (request == GPIO_GET_CHIPINFO_IOCTL && chip_of_fd[fd]) {
        if (fail_with("FAKE_GPIO_CHIPINFO_ERRNO"))
            return -1;
        struct gpiochip_info *info = (struct gpiochip_info *)arg;
        memset(info, 0, sizeof(*info));
        snprintf(info->name, sizeof(info->name), "gpiochip%d", chip_of_fd[fd] - 1);
        snprintf(info->label, sizeof(info->label), "%s", chip_label[fd]);
        info->lines = (unsigned)env_int("FAKE_GPIO_LINES", 64);
        return 0;
    }
    if (request == GPIO_V2_GET_LINE_IOCTL && chip_of_fd[fd]) {
        struct gpio_v2_line_request *req = (struct gpio_v2_line_request *)arg;
        int value = -1;
        for (unsigned i = 0; i < req->config.num_attrs; i++)
            if (req->config.attrs[i].attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES)
                value = (int)(req->config.attrs[i].attr.values & req->config.attrs[i].mask & 1);
        record("gpio request /dev/gpiochip%d lines=%u line=%u %s value=%d consumer=%s",
               chip_of_fd[fd] - 1, req->num_lines, req->offsets[0],
               (req->config.flags & GPIO_V2_LINE_FLAG_OUTPUT) ? "output" : "input", value,
               req->consumer);
        if (line_request_fails())
            return -1;
        int lfd = null_fd();
        if (lfd >= 0 && lfd < MAX_FD)
            line_of_fd[lfd] = (int)req->offsets[0] + 1;
        if (req->offsets[0] < 64 && value >= 0)
            gpio_level[req->offsets[0]] = value;
        req->fd = lfd;
        return 0;
    }
    if (request == GPIO_V2_LINE_SET_VALUES_IOCTL && line_of_fd[fd]) {
        struct gpio_v2_line_values *v = (struct gpio_v2_line_values *)arg;
        record("gpio set line=%d value=%d", line_of_fd[fd] - 1, (int)(v->bits & v->mask & 1));
        if (fail_with("FAKE_GPIO_SET_ERRNO"))
            return -1;
        if (line_of_fd[fd] <= 64)
            gpio_level[line_of_fd[fd] - 1] = (int)(v->bits & v->mask & 1);
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

// The board's UART has always sent its last stop bit, or with FAKE_TTY_OUTQ its
// driver says only its queue; the adapter's driver counts line errors as
// FAKE_PEER_ICOUNT has them.
static int fake_tty_ioctl(int fd, unsigned long request, void *arg)
{
    const char *outq = getenv("FAKE_TTY_OUTQ");
    if (request == TIOCOUTQ) {
        *(int *)arg = atoi(outq);
        return 0;
    }
    if (request == TIOCSERGETLSR) {
        if (tty_fd[fd] != board_tty)
            return __real_ioctl(fd, request, arg);
        if (outq) {
            errno = ENOTTY;
            return -1;
        }
        *(int *)arg = TIOCSER_TEMT;
        return 0;
    }
    static int queries;
    const char *counts = getenv("FAKE_PEER_ICOUNT");
    struct serial_icounter_struct *c = (struct serial_icounter_struct *)arg;
    if (tty_fd[fd] == board_tty) {
        memset(c, 0, sizeof(*c));
        c->overrun = uart_overruns[board_tty];
        c->buf_overrun = buffer_overruns[board_tty];
        return 0;
    }
    if (counts && strcmp(counts, "none") == 0) {
        errno = ENOTTY;
        return -1;
    }
    memset(c, 0, sizeof(*c));
    // "BEFORE>AFTER": the first query shows BEFORE; "AFTER" alone: none before.
    const char *after = counts ? strchr(counts, '>') : nullptr;
    if (counts && queries++ == 0 && after)
        sscanf(counts, "%d/%d/%d/%d", &c->frame, &c->overrun, &c->parity, &c->brk);
    else if (counts && queries > 1)
        sscanf(after ? after + 1 : counts, "%d/%d/%d/%d", &c->frame, &c->overrun, &c->parity,
               &c->brk);
    c->overrun += uart_overruns[adapter_tty];
    c->buf_overrun += buffer_overruns[adapter_tty];
    return 0;
}

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);

    if (fd >= 0 && fd < MAX_FD && (chip_of_fd[fd] || line_of_fd[fd]))
        return fake_gpio_ioctl(fd, request, arg);
    if (fd >= 0 && fd < MAX_FD && tty_fd[fd] &&
        (request == TIOCSERGETLSR || request == TIOCGICOUNT ||
         (request == TIOCOUTQ && tty_fd[fd] == board_tty && getenv("FAKE_TTY_OUTQ"))))
        return fake_tty_ioctl(fd, request, arg);
    if (request == SIOCGIFINDEX && fd >= 0 && fd < MAX_FD && can_sock[fd] &&
        !on_board(can_sock[fd])) {
        struct ifreq *ifr = (struct ifreq *)arg;
        record("ioctl SIOCGIFINDEX %s", ifr->ifr_name);
        const char *name = getenv("FAKE_PEER_CAN_NAME");
        if (strcmp(ifr->ifr_name, name ? name : "can1") != 0) {
            errno = ENODEV;
            return -1;
        }
        ifr->ifr_ifindex = 8;
        return 0;
    }
    if (request == SIOCGIFINDEX && is_can_fd(fd)) {
        struct ifreq *ifr = (struct ifreq *)arg;
        record("ioctl SIOCGIFINDEX %s", ifr->ifr_name);
        if (fail_with("FAKE_FAIL_IOCTL"))
            return -1;
        const char *name = getenv("FAKE_CAN_NAME");
        if (strcmp(ifr->ifr_name, name ? name : "can0") != 0) {
            errno = ENODEV;
            return -1;
        }
        ifr->ifr_ifindex = 7;
        return 0;
    }
    return __real_ioctl(fd, request, arg);
}

// The value of "key=" in FAKE_LINK, or nullptr.
static const char *link_setting(const char *key)
{
    const char *p = getenv("FAKE_LINK");
    size_t n = strlen(key);
    while (p && *p) {
        if (strncmp(p, key, n) == 0 && (p[n] == '=' || p[n] == ',' || p[n] == '\0'))
            return p[n] == '=' ? p + n + 1 : p + n;
        p = strchr(p, ',');
        p = p ? p + 1 : nullptr;
    }
    return nullptr;
}

static void put_u32(struct nlmsghdr *nh, int type, uint32_t value)
{
    put_attr(nh, type, &value, sizeof(value));
}

static void put_u8(struct nlmsghdr *nh, int type, uint8_t value)
{
    put_attr(nh, type, &value, sizeof(value));
}

static void put_string(struct nlmsghdr *nh, int type, const char *text)
{
    put_attr(nh, type, text, strlen(text) + 1);
}

// IFLA_INFO_DATA of a CAN link, in the kernel's order.
static void put_can_data(struct nlmsghdr *nh)
{
    // Newer kernels flag nested attributes; the program must read them either way.
    struct rtattr *data = put_attr(nh, IFLA_INFO_DATA | NLA_F_NESTED, nullptr, 0);
    struct can_bittiming t;
    memset(&t, 0, sizeof(t));
    t.sample_point = 875;
    if (const char *bitrate = link_setting("bitrate")) {
        t.bitrate = (uint32_t)strtoul(bitrate, nullptr, 10);
        put_attr(nh, IFLA_CAN_BITTIMING, &t, sizeof(t));
    }
    struct can_bittiming_const limits;
    memset(&limits, 0, sizeof(limits));
    snprintf(limits.name, sizeof(limits.name), "ctucanfd");
    put_attr(nh, IFLA_CAN_BITTIMING_CONST, &limits, sizeof(limits));
    struct can_clock clock = {100000000};
    put_attr(nh, IFLA_CAN_CLOCK, &clock, sizeof(clock));
    if (const char *state = link_setting("state"))
        put_u32(nh, IFLA_CAN_STATE, (uint32_t)atoi(state));
    struct can_ctrlmode mode = {CAN_CTRLMODE_FD, 0};
    put_attr(nh, IFLA_CAN_CTRLMODE, &mode, sizeof(mode));
    put_u32(nh, IFLA_CAN_RESTART_MS, 0);
    if (const char *berr = link_setting("berr")) {
        struct can_berr_counter c;
        char *end;
        c.txerr = (uint16_t)strtoul(berr, &end, 10);
        c.rxerr = (uint16_t)(*end == '/' ? strtoul(end + 1, nullptr, 10) : 0);
        put_attr(nh, IFLA_CAN_BERR_COUNTER, &c, sizeof(c));
    }
    if (const char *dbitrate = link_setting("dbitrate")) {
        t.bitrate = (uint32_t)strtoul(dbitrate, nullptr, 10);
        put_attr(nh, IFLA_CAN_DATA_BITTIMING, &t, sizeof(t));
    }
    put_attr(nh, IFLA_CAN_DATA_BITTIMING_CONST, &limits, sizeof(limits));
    put_u32(nh, IFLA_CAN_BITRATE_MAX, 0xffffffff);
    struct rtattr *ext = put_attr(nh, IFLA_CAN_CTRLMODE_EXT, nullptr, 0);
    put_u32(nh, IFLA_CAN_CTRLMODE_SUPPORTED, CAN_CTRLMODE_LOOPBACK | CAN_CTRLMODE_FD);
    end_nest(nh, ext);
    end_nest(nh, data);
}

// The kernel's answer to an RTM_GETLINK request, as FAKE_LINK has the link: all
// that a 6.1 kernel sends of the emulated boards' CTU CAN FD controller, in its
// order and sizes (1000 bytes with bit rate, state and counters; 1036 with a data
// bit rate too), most of it statistics and limits the program has no use for.
static size_t link_answer(const struct nlmsghdr *request, char *buf, size_t size)
{
    memset(buf, 0, size);
    struct nlmsghdr *nh = (struct nlmsghdr *)buf;
    nh->nlmsg_seq = request->nlmsg_seq;
    nh->nlmsg_pid = 0;
    const char *error = link_setting("errno");
    if (error) {
        nh->nlmsg_type = NLMSG_ERROR;
        nh->nlmsg_len = NLMSG_LENGTH(sizeof(struct nlmsgerr));
        struct nlmsgerr *e = (struct nlmsgerr *)NLMSG_DATA(nh);
        e->error = -atoi(error);
        e->msg = *request;
        return nh->nlmsg_len;
    }
    const struct ifinfomsg *asked = (const struct ifinfomsg *)NLMSG_DATA(request);
    const bool up = !link_setting("down");
    nh->nlmsg_type = RTM_NEWLINK;
    nh->nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
    struct ifinfomsg *ifi = (struct ifinfomsg *)NLMSG_DATA(nh);
    ifi->ifi_index = asked->ifi_index;
    ifi->ifi_type = 280;  // ARPHRD_CAN
    ifi->ifi_flags = up ? IFF_UP | IFF_RUNNING | IFF_NOARP : IFF_NOARP;
    const char *name = getenv("FAKE_CAN_NAME");
    put_string(nh, IFLA_IFNAME, name ? name : "can0");
    put_u32(nh, IFLA_TXQLEN, 10);
    put_u8(nh, IFLA_OPERSTATE, up ? 6 : 2);  // IF_OPER_UP, IF_OPER_DOWN (linux/if.h)
    put_u8(nh, IFLA_LINKMODE, 0);
    put_u32(nh, IFLA_MTU, 16);
    put_u32(nh, IFLA_MIN_MTU, 16);
    put_u32(nh, IFLA_MAX_MTU, 72);
    put_u32(nh, IFLA_GROUP, 0);
    put_u32(nh, IFLA_PROMISCUITY, 0);
    put_u32(nh, IFLA_ALLMULTI, 0);
    put_u32(nh, IFLA_NUM_TX_QUEUES, 1);
    put_u32(nh, IFLA_GSO_MAX_SEGS, 65535);
    put_u32(nh, IFLA_GSO_MAX_SIZE, 65536);
    put_u32(nh, IFLA_GRO_MAX_SIZE, 65536);
    put_u32(nh, IFLA_TSO_MAX_SIZE, 65536);
    put_u32(nh, IFLA_TSO_MAX_SEGS, 65535);
    put_u32(nh, IFLA_NUM_RX_QUEUES, 1);
    put_u8(nh, IFLA_CARRIER, up);
    put_string(nh, IFLA_QDISC, up ? "pfifo_fast" : "noop");
    put_u32(nh, IFLA_CARRIER_CHANGES, up ? 1 : 0);
    put_u32(nh, IFLA_CARRIER_UP_COUNT, up ? 1 : 0);
    put_u32(nh, IFLA_CARRIER_DOWN_COUNT, 0);
    put_u8(nh, IFLA_PROTO_DOWN, 0);
    struct rtnl_link_ifmap map;
    memset(&map, 0, sizeof(map));
    put_attr(nh, IFLA_MAP, &map, sizeof(map));
    struct rtnl_link_stats64 stats64;
    memset(&stats64, 0, sizeof(stats64));
    put_attr(nh, IFLA_STATS64, &stats64, sizeof(stats64));
    struct rtnl_link_stats stats;
    memset(&stats, 0, sizeof(stats));
    put_attr(nh, IFLA_STATS, &stats, sizeof(stats));
    struct rtattr *xdp = put_attr(nh, IFLA_XDP | NLA_F_NESTED, nullptr, 0);
    put_u8(nh, IFLA_XDP_ATTACHED, XDP_ATTACHED_NONE);
    end_nest(nh, xdp);
    struct rtattr *info = put_attr(nh, IFLA_LINKINFO | NLA_F_NESTED, nullptr, 0);
    const char *kind = link_setting("kind");
    char kind_text[16];
    snprintf(kind_text, sizeof(kind_text), "%.*s", kind ? (int)strcspn(kind, ",") : 4,
             kind ? kind : "vcan");
    put_string(nh, IFLA_INFO_KIND, kind_text);
    const bool can = strcmp(kind_text, "can") == 0;
    if (can) {
        struct can_device_stats device_stats;
        memset(&device_stats, 0, sizeof(device_stats));
        put_attr(nh, IFLA_INFO_XSTATS, &device_stats, sizeof(device_stats));
        put_can_data(nh);
    }
    end_nest(nh, info);
    // The IPv4 settings every link has, 33 of them, even one that cannot carry IP.
    struct rtattr *af = put_attr(nh, IFLA_AF_SPEC | NLA_F_NESTED, nullptr, 0);
    struct rtattr *inet = put_attr(nh, AF_INET | NLA_F_NESTED, nullptr, 0);
    uint32_t inet_conf[33];
    memset(inet_conf, 0, sizeof(inet_conf));
    put_attr(nh, IFLA_INET_CONF, inet_conf, sizeof(inet_conf));
    end_nest(nh, inet);
    end_nest(nh, af);
    if (can) {
        put_string(nh, IFLA_PARENT_DEV_NAME, "0000:00:02.0");
        put_string(nh, IFLA_PARENT_DEV_BUS_NAME, "pci");
    }
    return nh->nlmsg_len;
}

extern "C" ssize_t __wrap_sendto(int fd, const void *buf, size_t len, int flags,
                                 const struct sockaddr *to, socklen_t tolen)
{
    if (fd < 0 || fd >= MAX_FD || !netlink_peer[fd])
        return __real_sendto(fd, buf, len, flags, to, tolen);
    const struct nlmsghdr *nh = (const struct nlmsghdr *)buf;
    const struct sockaddr_nl *kernel = (const struct sockaddr_nl *)to;
    if (len < NLMSG_LENGTH(sizeof(struct ifinfomsg)) || nh->nlmsg_len > len) {
        errno = EINVAL;
        return -1;
    }
    const struct ifinfomsg *ifi = (const struct ifinfomsg *)NLMSG_DATA(nh);
    bool to_kernel = kernel && tolen >= sizeof(*kernel) && kernel->nl_family == AF_NETLINK &&
                     kernel->nl_pid == 0;
    record("netlink %s flags=0x%x ifindex=%d to %s",
           nh->nlmsg_type == RTM_GETLINK ? "RTM_GETLINK" : "another request", nh->nlmsg_flags,
           ifi->ifi_index, to_kernel ? "the kernel" : "another address");
    static char answer[4096];
    size_t n = link_answer(nh, answer, sizeof(answer));
    ssize_t ignored = write(netlink_peer[fd] - 1, answer, n);
    (void)ignored;
    return (ssize_t)len;
}

static void wire_poll(void);
static void bus_poll(void);

// What the frames queued so far carry, in the order they are read.
struct Injected {
    long poll;
    long copies;     // queued at polls poll .. poll + copies - 1
    long drops;      // -1: no control message
    int error;       // 0: the read succeeds
    bool error_frame;
    struct can_frame f;  // the error frame
};
// The program reads in the poll a frame is queued: a few places suffice, in a ring.
static Injected queued[64];
static long queued_count, read_count;
static long polls;
static uint32_t last_drops;  // the count the last frame queued carries

// One entry of FAKE_INJECT at p; the position after it.
static const char *parse_inject(const char *p, Injected &i)
{
    char *end;
    memset(&i, 0, sizeof(i));
    i.poll = strtol(p, &end, 10);
    i.drops = *end == '/' ? strtol(end + 1, &end, 10) : -1;
    i.error = *end == '=' ? (int)strtol(end + 1, &end, 10) : 0;
    if (*end == '!') {
        i.error_frame = true;
        i.f.can_id = (canid_t)strtoul(end + 1, &end, 16);
        i.f.can_dlc = CAN_ERR_DLC;
        if (*end == ':')
            end++;
        for (int k = 0; k < 8 && isxdigit((unsigned char)end[0]) && isxdigit((unsigned char)end[1]);
             k++, end += 2) {
            char byte[3] = {end[0], end[1], 0};
            i.f.data[k] = (unsigned char)strtoul(byte, nullptr, 16);
        }
    }
    i.copies = *end == '*' ? strtol(end + 1, &end, 10) : 1;
    return *end == ',' ? end + 1 : nullptr;
}

// The entries of the list in environment variable name, at most max; their count.
static int parse_injects(const char *name, Injected *list, int max)
{
    int count = 0;
    const char *p = getenv(name);
    while (p && *p && count < max)
        p = parse_inject(p, list[count++]);
    return count;
}

extern "C" int __wrap_select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *t)
{
    static Injected inject[64], peer_inject[16];
    static const int injects = parse_injects("FAKE_INJECT", inject, 64);
    static const int peer_injects = parse_injects("FAKE_PEER_INJECT", peer_inject, 16);
    static int next, peer_next;
    static const long signal_at = env_int("FAKE_SIGNAL", 0);
    polls++;
    if (peer_next < peer_injects && polls >= peer_inject[peer_next].poll) {
        if (peer_inject[peer_next].f.can_id & err_mask[peer_can]) {
            ssize_t ignored = __real_write(env_int("FAKE_PEER_CAN_OTHER_FD", -1),
                                           &peer_inject[peer_next].f, sizeof(struct can_frame));
            (void)ignored;
        }
        peer_next++;
    }
    wire_poll();
    bus_poll();
    if (polls == signal_at) {
        raise(SIGINT);
        errno = EINTR;
        return -1;
    }
    if (next < injects && polls >= inject[next].poll) {
        const Injected &i = inject[next];
        // As the kernel: an error frame only for a socket whose mask has one of its classes.
        const bool taken = i.error_frame ? (i.f.can_id & err_mask[board_can]) != 0
                                         : filter_takes(board_can, injected_frame(polls).can_id);
        if (taken) {
            struct can_frame f = i.error_frame ? i.f : injected_frame(polls);
            ssize_t ignored = write(env_int("FAKE_CAN_PEER_FD", -1), &f, sizeof(f));
            (void)ignored;
            queued[queued_count++ % 64] = i;
            if (i.drops > 0)
                last_drops = (uint32_t)i.drops;
        }
        if (polls >= i.poll + i.copies - 1)
            next++;
    }
    return __real_select(n, r, w, e, t);
}

extern "C" ssize_t __wrap_recvmsg(int fd, struct msghdr *msg, int flags)
{
    size_t room = msg->msg_controllen;
    // A read that fails writes nothing into the program's buffer: the frame queued
    // for it is taken off the socketpair into one of our own.
    if (is_can_fd(fd) && read_count < queued_count && queued[read_count % 64].error) {
        struct can_frame unread;
        if (recv(fd, &unread, sizeof(unread), flags) <= 0)
            return -1;
        errno = queued[read_count++ % 64].error;
        return -1;
    }
    ssize_t n = __real_recvmsg(fd, msg, flags);
    if (n <= 0 || !is_can_fd(fd) || read_count >= queued_count)
        return n;
    const Injected &i = queued[read_count++ % 64];
    // As the kernel does: the counter comes only when asked for and not zero.
    if (i.drops > 0 && rxq_ovfl_on && room >= CMSG_SPACE(sizeof(uint32_t))) {
        struct cmsghdr *c = (struct cmsghdr *)msg->msg_control;
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SO_RXQ_OVFL;
        c->cmsg_len = CMSG_LEN(sizeof(uint32_t));
        uint32_t drops = (uint32_t)i.drops;
        memcpy(CMSG_DATA(c), &drops, sizeof(drops));
        msg->msg_controllen = CMSG_SPACE(sizeof(uint32_t));
    } else {
        msg->msg_controllen = 0;
    }
    return n;
}

// The socket's drop counter now: FAKE_SOCKET_DROPS once in effect, else the count
// the last frame queued so far carries (the kernel's counter when it was queued).
static uint32_t socket_drops(void)
{
    const char *setting = getenv("FAKE_SOCKET_DROPS");
    if (setting) {
        char *end;
        long from = strtol(setting, &end, 10);
        if (*end == '=' && polls >= from)
            return (uint32_t)strtoul(end + 1, nullptr, 10);
    }
    return last_drops;
}

// A new socket's receive buffer is net.core.rmem_default: the CAN socket's, until
// the program sets one, is FAKE_ROOT's when it has that file, not the socketpair's.
// False, value untouched, when that does not apply.
static bool fake_rcvbuf_default(int *value)
{
    const char *root = getenv("FAKE_ROOT");
    char path[512];
    if (rcvbuf_set || !root)
        return false;
    snprintf(path, sizeof(path), "%s/proc/sys/net/core/rmem_default", root);
    FILE *f = fopen(path, "re");
    if (!f)
        return false;
    int n;
    bool read = fscanf(f, "%d", &n) == 1;
    fclose(f);
    if (read)
        *value = n;
    return read;
}

extern "C" int __wrap_getsockopt(int fd, int level, int name, void *value, socklen_t *len)
{
    const bool load = is_can_fd(fd) && can_sock[fd] >= board_load;
    if (level == SOL_SOCKET && name == SO_MEMINFO && is_can_fd(fd) && !load) {
        static long queries;
        const char *setting = getenv("FAKE_MEMINFO_SIGNAL");
        char *end;
        if (setting && strtol(setting, &end, 10) == ++queries && *end == '=')
            raise(atoi(end + 1));
    }
    int r = __real_getsockopt(fd, level, name, value, len);
    if (r == 0 && level == SOL_SOCKET && name == SO_RCVBUF && is_can_fd(fd) && !load &&
        *len >= sizeof(int))
        fake_rcvbuf_default((int *)value);
    if (r == 0 && level == SOL_SOCKET && name == SO_MEMINFO && is_can_fd(fd) &&
        *len > SK_MEMINFO_DROPS * sizeof(uint32_t))
        ((uint32_t *)value)[SK_MEMINFO_DROPS] = load ? load_drops[can_sock[fd]] : socket_drops();
    return r;
}

// The nth reading of the clock (1-based), in ms, as FAKE_CLOCK scripts it.
static long long clock_reading(long n)
{
    const char *p = getenv("FAKE_CLOCK");
    long long values[64];
    int count = 0;
    for (p = p ? p : "1000,6215"; *p && count < 64; p += *p == ',') {
        char *end;
        values[count++] = strtoll(p, &end, 10);
        p = end;
    }
    if (count == 0)
        return 0;
    if (n <= count)
        return values[n - 1];
    long long step = count > 1 ? values[count - 1] - values[count - 2] : 0;
    return values[count - 1] + (n - count) * step;
}

extern "C" int __wrap_clock_gettime(clockid_t id, struct timespec *t)
{
    if (id != CLOCK_MONOTONIC)
        return __real_clock_gettime(id, t);
    // The bench's windows: a clock of the polls, so that they close after as
    // many polls whatever the host's speed.
    static const long per_poll = env_int("FAKE_CLOCK_PER_POLL", 0);
    if (per_poll > 0) {
        long long ns = (long long)polls * per_poll;
        record("clock_gettime CLOCK_MONOTONIC");
        t->tv_sec = (time_t)(ns / 1000000000);
        t->tv_nsec = (long)(ns % 1000000000);
        return 0;
    }
    static long readings;
    long long ms = clock_reading(++readings);
    record("clock_gettime CLOCK_MONOTONIC");
    t->tv_sec = (time_t)(ms / 1000);
    t->tv_nsec = (long)(ms % 1000) * 1000000;
    return 0;
}

extern "C" int __wrap_poll(struct pollfd *fds, nfds_t n, int timeout)
{
    if (n == 1 && fds[0].fd == STDERR_FILENO && (fds[0].events & POLLOUT)) {
        record("poll stderr POLLOUT timeout=%d", timeout);
        if (getenv("FAKE_STDERR_WAITS"))
            timeout = -1;
    }
    return __real_poll(fds, n, timeout);
}

// "AB CD ..." of n bytes, into text.
static const char *hex_text(const unsigned char *bytes, size_t n, char *text, size_t size)
{
    size_t used = 0;
    text[0] = '\0';
    for (size_t i = 0; i < n && used + 4 < size; i++)
        used += (size_t)snprintf(text + used, size - used, "%s%02X", i ? " " : "", bytes[i]);
    return text;
}

// The value of FAKE_WIRE's "name" (or "name=N": N), or -1 when it is not there.
static long wire_setting(const char *name)
{
    const char *p = getenv("FAKE_WIRE");
    size_t n = strlen(name);
    while (p && *p) {
        if (strncmp(p, name, n) == 0 && (p[n] == '=' || p[n] == ',' || p[n] == '\0'))
            return p[n] == '=' ? strtol(p + n + 1, nullptr, 10) : 0;
        p = strchr(p, ',');
        p = p ? p + 1 : nullptr;
    }
    return -1;
}

static bool wire_high(void)
{
    static const int line = env_int("FAKE_WIRE_GPIO", 4);
    return gpio_level[line & 63] != 0;
}

// Puts bytes into the pty whose master is the descriptor in env: they reach
// its slave's reader.
static void wire_put(const char *env, const char *to, const unsigned char *bytes, size_t n)
{
    char text[256];
    ssize_t ignored = __real_write(env_int(env, -1), bytes, n);
    (void)ignored;
    record("wire to %s: %s", to, hex_text(bytes, n, text, sizeof(text)));
}

static void wire_lost(const char *why, const unsigned char *bytes, size_t n)
{
    char text[256];
    record("wire lost (%s): %s", why, hex_text(bytes, n, text, sizeof(text)));
}

static bool wire_on(void)
{
    return getenv("FAKE_TTY_MASTER_FD") && getenv("FAKE_PEER_TTY_MASTER_FD");
}

// Whether the wire is cut now: "cut", or "cut_after=N" once N bytes passed
// (either way); counts the n bytes that would pass.
static bool wire_cut(size_t n)
{
    static long passed;
    const long after = wire_setting("cut_after");
    if (wire_setting("cut") >= 0 || (after >= 0 && passed >= after))
        return true;
    passed += (long)n;
    return false;
}

// Whether the byte that is the nth one way ("_down" or "_up" of the names) is
// lost at the receiving port (kind) for want of room, counted there.
static bool lost_at_port(const char *way, long nth, int kind)
{
    char name[32];
    snprintf(name, sizeof(name), "overrun%s", way);
    if (wire_setting(name) == nth) {
        uart_overruns[kind]++;
        return true;
    }
    snprintf(name, sizeof(name), "buf_overrun%s", way);
    if (wire_setting(name) == nth) {
        buffer_overruns[kind]++;
        return true;
    }
    return false;
}

// With FAKE_WIRE's "gone": what a port sent has left it, as a UART's bytes do;
// the pty's master keeps none of it (a long load would fill it).
static void wire_gone(const char *env)
{
    if (!wire_on() || wire_setting("gone") < 0)
        return;
    unsigned char sink[4096];
    while (read(env_int(env, -1), sink, sizeof(sink)) > 0)
        ;
}

// The adapter's echo held for "late_echo".
static unsigned char echo_bytes[256];
static size_t echo_count;

// --- The two ports' speeds, and the board's bytes on their way ---------------
// Each serial descriptor's speed as its last tcsetattr() set it, and the
// descriptor of each kind (board_tty, adapter_tty) that was set last.
static speed_t tty_speed[MAX_FD];
static int tty_latest[3] = {-1, -1, -1};

static void tty_speed_set(int fd, const struct termios *t)
{
    // What sticks is what the port took: a UART that cannot do the speed asked
    // keeps its own (FAKE_TTY_TAKES_BAUD); tcgetattr() shows it.
    struct termios now;
    speed_t speed = cfgetospeed(t);
    if (__wrap_tcgetattr(fd, &now) == 0)
        speed = cfgetospeed(&now);
    tty_speed[fd] = speed;
    tty_latest[tty_fd[fd]] = fd;
}

static speed_t speed_of(int kind)
{
    return tty_latest[kind] >= 0 ? tty_speed[tty_latest[kind]] : B38400;
}

// A receiver at another speed than the sender's reads no byte as it was sent.
static unsigned char on_the_line(unsigned char byte)
{
    if (speed_of(board_tty) != speed_of(adapter_tty))
        return 0x00;
    return wire_setting("swap") >= 0 ? (unsigned char)(0xFF ^ byte) : byte;
}

// The board's bytes held for "late_down": when they reach the adapter.
// Bytes on their way, held until a poll: the board's late ones, the adapter's.
struct held {
    unsigned char bytes[256];
    size_t count;
    long until;
};
static held down_held, up_held;

// Holds n bytes more (as many as there is room for), all due late polls from now.
static void hold(held &h, const unsigned char *b, size_t n, long late)
{
    n = n < sizeof(h.bytes) - h.count ? n : sizeof(h.bytes) - h.count;
    memcpy(h.bytes + h.count, b, n);
    h.count += n;
    h.until = polls + late;
}

// True when held bytes are due now.
static bool due(const held &h)
{
    return h.count > 0 && polls >= h.until;
}

static void wire_from_board(const unsigned char *bytes, size_t n)
{
    static long written;  // bytes the board wrote so far
    if (!wire_on())
        return;
    // Its own receiver, on the same transceiver: the wire does not come into it.
    if (wire_setting("board_echo") >= 0)
        wire_put("FAKE_TTY_MASTER_FD", "the board (its echo)", bytes, n);
    if (echo_count > 0) {
        wire_put("FAKE_PEER_TTY_MASTER_FD", "the adapter (its echo)", echo_bytes, echo_count);
        echo_count = 0;
    }
    if (wire_cut(n)) {
        written += (long)n;
        return wire_lost("cut", bytes, n);
    }
    if (!wire_high()) {
        written += (long)n;
        return wire_lost("the direction line low", bytes, n);
    }
    unsigned char b[512];
    size_t m = 0;
    const long lose = wire_setting("lose_down"), noise = wire_setting("noise");
    for (size_t i = 0; i < n && m + 2 <= sizeof(b); i++) {
        if (++written == lose) {
            wire_lost("lose_down", bytes + i, 1);
            continue;
        }
        if (lost_at_port("_down", written, adapter_tty)) {
            wire_lost("the adapter's port overran", bytes + i, 1);
            continue;
        }
        b[m++] = on_the_line(bytes[i]);
        if (written == noise)
            b[m++] = 0xFF;
    }
    const long late = wire_setting("late_down");
    if (m == 0)
        return;
    if (late < 0)
        return wire_put("FAKE_PEER_TTY_MASTER_FD", "the adapter", b, m);
    hold(down_held, b, m, late);
}

// At each poll: the board's late bytes, once due. They were on the line while
// the direction line was high; the adapter passes them on whatever it is now.
static void wire_down_poll(void)
{
    if (!due(down_held))
        return;
    wire_put("FAKE_PEER_TTY_MASTER_FD", "the adapter", down_held.bytes, down_held.count);
    down_held.count = 0;
}
// --- end of the ports' speeds and the board's bytes on their way -----------

static void wire_from_adapter(const unsigned char *bytes, size_t n)
{
    static long passed;  // bytes from the adapter the wire passed so far
    if (!wire_on())
        return;
    if (wire_setting("echo") >= 0)
        wire_put("FAKE_PEER_TTY_MASTER_FD", "the adapter (its echo)", bytes, n);
    if (wire_setting("late_echo") >= 0) {
        size_t room = sizeof(echo_bytes) - echo_count;
        memcpy(echo_bytes + echo_count, bytes, n < room ? n : room);
        echo_count += n < room ? n : room;
    }
    if (wire_cut(n))
        return wire_lost("cut", bytes, n);
    if (wire_high())
        return wire_lost("the direction line high", bytes, n);
    unsigned char b[256];
    n = n < sizeof(b) ? n : sizeof(b);
    const long garble = wire_setting("garble"), lose = wire_setting("lose_up");
    size_t m = 0;
    for (size_t i = 0; i < n; i++) {
        if (++passed == lose) {
            wire_lost("lose_up", bytes + i, 1);
            continue;
        }
        if (lost_at_port("_up", passed, board_tty)) {
            wire_lost("the board's port overran", bytes + i, 1);
            continue;
        }
        b[m] = on_the_line(bytes[i]);
        if (passed == garble)
            b[m] ^= 0xFF;
        m++;
    }
    if (m == 0)
        return;
    n = m;
    const long late = wire_setting("late");
    if (late < 0)
        return wire_put("FAKE_TTY_MASTER_FD", "the board", b, n);
    hold(up_held, b, n, late);
}

// At each poll: the adapter's late bytes, once due.
static void wire_poll(void)
{
    wire_down_poll();
    if (!due(up_held))
        return;
    if (wire_high())
        wire_lost("late, the direction line high", up_held.bytes, up_held.count);
    else
        wire_put("FAKE_TTY_MASTER_FD", "the board", up_held.bytes, up_held.count);
    up_held.count = 0;
}

// FAKE_BUS's fault for the nth frame of way ("up", "down", "load_up",
// "load_down"): its name ("lose", "=E" with *error, ...), or nullptr.
static const char *bus_fault(const char *way, long nth, int *error)
{
    const char *p = getenv("FAKE_BUS");
    size_t w = strlen(way);
    while (p && *p) {
        if (strncmp(p, way, w) == 0 && p[w] == ':') {
            char *end;
            const char *at = p + w + 1;
            long first = *at == '*' ? nth : strtol(at, &end, 10);
            long last = *at != '*' && *end == '-' ? strtol(end + 1, nullptr, 10) : first;
            const char *fault = strchr(at, ':');
            if (fault && nth >= first && nth <= last) {
                if (fault[1] == '=')
                    *error = atoi(fault + 2);
                return fault + 1;
            }
        }
        p = strchr(p, ',');
        p = p ? p + 1 : nullptr;
    }
    return nullptr;
}

// Whether fault is the one named (it ends at a comma or the end).
static bool is_fault(const char *fault, const char *name)
{
    size_t n = strlen(name);
    return fault && strncmp(fault, name, n) == 0 && (fault[n] == ',' || fault[n] == '\0');
}

static void frame_text(const char *what, const struct can_frame &f)
{
    char text[64];
    record("bus %s: %03X#%s", what, f.can_id, hex_text(f.data, 8, text, sizeof(text)));
}

static const char *const socket_names[can_kinds] = {
    "", "to the board", "to the adapter", "to the board's load socket",
    "to the adapter's load socket"};

// A frame on the bus reaches a socket whose filter takes it; can0's reads are
// kept in step with the frames queued for it (recvmsg). A load socket whose
// queue is full drops it and counts it.
static void bus_deliver(int to, const struct can_frame &f)
{
    const bool error = (f.can_id & CAN_ERR_FLAG) != 0;
    if (error ? !(f.can_id & err_mask[to]) : !filter_takes(to, f.can_id))
        return;
    if (to == board_load || to == peer_load) {
        if (load_end_fd[to] <= 0)
            return;
        if (__real_write(load_end_fd[to], &f, sizeof(f)) != (ssize_t)sizeof(f)) {
            frame_text("dropped, the queue full", f);
            load_drops[to]++;
            return;
        }
        frame_text(socket_names[to], f);
        return;
    }
    frame_text(socket_names[to], f);
    ssize_t ignored = __real_write(env_int(to == board_can ? "FAKE_CAN_PEER_FD" : "FAKE_PEER_CAN_OTHER_FD", -1),
                                   &f, sizeof(f));
    (void)ignored;
    if (to == board_can) {
        Injected &i = queued[queued_count++ % 64];
        memset(&i, 0, sizeof(i));
        i.drops = -1;
    }
}

// To every socket on one side of the bus (can0's, or the adapter's interface's)
// but the one given.
static void side_deliver(bool board, int but, const struct can_frame &f)
{
    for (int kind = board_can; kind < can_kinds; kind++)
        if (on_board(kind) == board && kind != but)
            bus_deliver(kind, f);
}

// The interface's counter in /sys/class/net under FAKE_ROOT, one more.
static void count_up(const char *iface, const char *name)
{
    const char *root = getenv("FAKE_ROOT");
    if (!root)
        return;
    char path[512];
    const char *parts[] = {"/sys", "/class", "/net", "/", iface, "/statistics"};
    snprintf(path, sizeof(path), "%s", root);
    for (const char *part : parts) {
        snprintf(path + strlen(path), sizeof(path) - strlen(path), "%s", part);
        if (strcmp(part, "/") != 0)
            mkdir(path, 0755);
    }
    snprintf(path + strlen(path), sizeof(path) - strlen(path), "/%s", name);
    unsigned long long n = 0;
    if (FILE *f = fopen(path, "re")) {
        if (fscanf(f, "%llu", &n) != 1)
            n = 0;
        fclose(f);
    }
    if (FILE *f = fopen(path, "we")) {
        fprintf(f, "%llu\n", n + 1);
        fclose(f);
    }
    record("%s: %s %llu", iface, name, n + 1);
}

static const char *iface_name(bool board)
{
    const char *name = getenv(board ? "FAKE_CAN_NAME" : "FAKE_PEER_CAN_NAME");
    return name ? name : board ? "can0" : "can1";
}

// The receiving controller lost a frame. The first of a run of them is one
// overflow event, said as the kernel's drivers say it: an error frame to every
// socket of its interface that asks for the class ("overflow_count": none), and
// the interface's rx_over_errors one more ("overflow_frame": not).
static void overflow(bool board, const char *fault, bool *in_run, const struct can_frame &f)
{
    frame_text("lost, the controller overflowed", f);
    if (*in_run)
        return;
    *in_run = true;
    if (!is_fault(fault, "overflow_count")) {
        struct can_frame e;
        memset(&e, 0, sizeof(e));
        e.can_id = CAN_ERR_FLAG | CAN_ERR_CRTL;
        e.can_dlc = CAN_ERR_DLC;
        e.data[1] = CAN_ERR_CRTL_RX_OVERFLOW;
        side_deliver(board, 0, e);
    }
    if (!is_fault(fault, "overflow_frame"))
        count_up(iface_name(board), "rx_over_errors");
}

// Frames the bus holds for "delay", each with the poll it arrives at.
static const long bus_delay = 50000;
static struct {
    bool board;  // the side it arrives at
    long at;
    struct can_frame f;
} delayed[8];
static int delayed_count;

// At each poll: the delayed frames that are due.
static void bus_poll(void)
{
    int kept = 0;
    for (int i = 0; i < delayed_count; i++) {
        if (polls >= delayed[i].at)
            side_deliver(delayed[i].board, 0, delayed[i].f);
        else
            delayed[kept++] = delayed[i];
    }
    delayed_count = kept;
}

static ssize_t bus_write(int fd, const void *buf, size_t len)
{
    static long sent[can_kinds];
    static struct can_frame held[can_kinds];
    static bool holding[can_kinds], overflowing[can_kinds];
    static const char *const ways[can_kinds] = {"", "down", "up", "load_down", "load_up"};
    if (len != sizeof(struct can_frame)) {
        errno = EINVAL;
        return -1;
    }
    const int from = can_sock[fd];
    const bool board = on_board(from), there = !board;  // the sender's side, the other
    struct can_frame f;
    memcpy(&f, buf, sizeof(f));
    int error = 0;
    const char *fault = bus_fault(ways[from], ++sent[from], &error);
    if (fault && *fault == '=') {
        errno = error;
        return -1;
    }
    frame_text(board ? "sent by the board" : "sent by the adapter", f);
    // The sender's interface passes it to its other sockets before the wire.
    side_deliver(board, from, f);
    const bool overflows = is_fault(fault, "overflow") || is_fault(fault, "overflow_frame") ||
                           is_fault(fault, "overflow_count");
    if (!overflows)
        overflowing[from] = false;
    if (is_fault(fault, "lose")) {
        frame_text("lost", f);
    } else if (overflows) {
        overflow(there, fault, &overflowing[from], f);
    } else if (is_fault(fault, "drop")) {
        // Into the receiving load socket's count, as one whose queue is full.
        for (int kind = board_load; kind < can_kinds; kind++)
            if (on_board(kind) == there && filter_takes(kind, f.can_id)) {
                frame_text("dropped in the socket's queue", f);
                load_drops[kind]++;
            }
        for (int kind = board_can; kind < board_load; kind++)
            if (on_board(kind) == there)
                bus_deliver(kind, f);
    } else if (is_fault(fault, "noack")) {
        frame_text("lost, not acknowledged", f);
        struct can_frame ack;
        memset(&ack, 0, sizeof(ack));
        ack.can_id = CAN_ERR_FLAG | CAN_ERR_ACK;
        ack.can_dlc = CAN_ERR_DLC;
        side_deliver(board, 0, ack);
    } else if (is_fault(fault, "swap")) {
        held[from] = f;
        holding[from] = true;
    } else if (is_fault(fault, "twice")) {
        side_deliver(there, 0, f);
        frame_text("again", f);
        side_deliver(there, 0, f);
    } else if (is_fault(fault, "delay")) {
        if (delayed_count == 8) {
            fprintf(stderr, "fake: more than 8 frames delayed at once\n");
            abort();
        }
        delayed[delayed_count].board = there;
        delayed[delayed_count].at = polls + bus_delay;
        delayed[delayed_count++].f = f;
    } else {
        if (is_fault(fault, "corrupt"))
            f.data[3] ^= 0x10;
        side_deliver(there, 0, f);
        if (holding[from]) {
            holding[from] = false;
            side_deliver(there, 0, held[from]);
        }
    }
    return (ssize_t)len;
}
