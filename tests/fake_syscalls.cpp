// System-call seam for running the program on a host without CAN or GPIO: linked
// into the program under test with -Wl,--wrap=..., configured from the environment,
// recording what it was given as lines in $FAKE_LOG.
//
//   FAKE_CAN_FD           socket(PF_CAN, SOCK_RAW, CAN_RAW) returns a dup of this fd
//                         (one end of a SOCK_SEQPACKET socketpair); unset: EAFNOSUPPORT
//   FAKE_CAN_PEER_FD      the other end, written by FAKE_INJECT
//   FAKE_INJECT           "N,N,..": before the Nth select() (1-based), queue a 0x123
//                         frame of length 8 whose data bytes 0..3 hold N, big-endian;
//                         "N/D": that frame arrives with the socket's drop counter at
//                         D (a SO_RXQ_OVFL control message, once the program asked
//                         for it); "N=E": the read of that frame fails with errno E
//   FAKE_FAIL_SOCKET, FAKE_FAIL_IOCTL, FAKE_FAIL_SETSOCKOPT, FAKE_FAIL_BIND
//                         errno number with which that CAN call fails
//   FAKE_FAIL_SO_RCVBUF, FAKE_FAIL_SO_RXQ_OVFL, FAKE_FAIL_SETPIPE_SZ
//                         errno number with which that setsockopt() or fcntl() fails
//   FAKE_ENOENT           a path whose open() fails with ENOENT
//   FAKE_SOCKET_DROPS     "N=D": from the Nth select() on, the socket's drop counter
//                         as getsockopt(SO_MEMINFO) shows it is D; before, or unset,
//                         it is the count the last frame queued carries
//   FAKE_CAN_NAME         the one interface SIOCGIFINDEX knows (index 7); default can0
//   FAKE_GPIOCHIPS        "0=label,1=label": the /dev/gpiochipN that exist
//   FAKE_GPIO_LINES       the number of lines each chip has; default 64
//   FAKE_GPIO_CHIPINFO_ERRNO  errno number with which asking a chip for its label
//                         and line count fails
//   FAKE_GPIO_LINE_ERRNO  errno number with which a line request fails
//   FAKE_TTY              path opened in place of the serial port, which is
//                         FAKE_TTY_PATH (default /dev/ttyS0); every other /dev/tty* and
//                         /dev/serial* fails with ENOENT, as that one does when unset;
//                         each open is recorded with the flags given
//   FAKE_TTY_ERRNO        errno number with which opening the serial port fails
//   FAKE_TTY_TAKES_BAUD   once settings were set on the serial port, tcgetattr() shows
//                         this speed (9600, 38400, 115200 or 1000000), as a UART that
//                         cannot do the one asked
//   FAKE_ROOT             a directory standing in for the board's own files: /proc/consoles,
//                         /proc/device-tree/*, /proc/net/dev and /sys/class/net/* are read
//                         from it only (ENOENT when missing there), /proc/sys/* from it
//                         when there, and links under /dev/ (readlink) from it only;
//                         its /proc/sys/net/core/rmem_default is the CAN socket's
//                         SO_RCVBUF until the program sets one
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <linux/gpio.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "injected_frame.h"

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
int __real_tcsetattr(int fd, int when, const struct termios *t);
int __real_tcgetattr(int fd, struct termios *t);
}

#define MAX_FD 1024

static int chip_of_fd[MAX_FD];  // chip number + 1 for fake chip descriptors
static int line_of_fd[MAX_FD];  // line offset + 1 for fake line descriptors
static char chip_label[MAX_FD][GPIO_MAX_NAME_SIZE];
static bool tty_fd[MAX_FD];     // descriptors of the FAKE_TTY opened for the serial port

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

extern "C" int __wrap_socket(int domain, int type, int protocol)
{
    if (domain != PF_CAN)
        return __real_socket(domain, type, protocol);
    record("socket %d %d %d", domain, type, protocol);
    if (fail_with("FAKE_FAIL_SOCKET"))
        return -1;
    int can_fd = env_int("FAKE_CAN_FD", -1);
    if (can_fd < 0) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return dup(can_fd);
}

static bool rxq_ovfl_on;
static bool rcvbuf_set;  // SO_RCVBUF set on the CAN socket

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
        if (r == 0 && name == SO_RCVBUF)
            rcvbuf_set = true;
        return r;
    }
    if (level != SOL_CAN_RAW)
        return __real_setsockopt(fd, level, name, value, len);
    const struct can_filter *f = (const struct can_filter *)value;
    record("setsockopt level=%d name=%d len=%u filter=0x%x/0x%x", level, name, (unsigned)len,
           len >= sizeof(*f) ? f->can_id : 0, len >= sizeof(*f) ? f->can_mask : 0);
    return fail_with("FAKE_FAIL_SETSOCKOPT");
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
        const char *tty = getenv("FAKE_TTY");
        const char *tty_path = getenv("FAKE_TTY_PATH");
        if (!tty || strcmp(path, tty_path ? tty_path : "/dev/ttyS0") != 0) {
            errno = ENOENT;
            return -1;
        }
        if (fail_with("FAKE_TTY_ERRNO"))
            return -1;
        int fd = __real_open(tty, flags, mode);
        if (fd >= 0 && fd < MAX_FD)
            tty_fd[fd] = true;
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

// The serial port as a UART that cannot run at every speed: it takes the settings
// but reads back its own speed.
static bool tty_set[MAX_FD];  // tcsetattr() has succeeded on this serial-port descriptor

extern "C" int __wrap_tcsetattr(int fd, int when, const struct termios *t)
{
    int r = __real_tcsetattr(fd, when, t);
    if (r == 0 && fd >= 0 && fd < MAX_FD && tty_fd[fd])
        tty_set[fd] = true;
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
        if (fail_with("FAKE_GPIO_LINE_ERRNO"))
            return -1;
        int lfd = null_fd();
        if (lfd >= 0 && lfd < MAX_FD)
            line_of_fd[lfd] = (int)req->offsets[0] + 1;
        req->fd = lfd;
        return 0;
    }
    if (request == GPIO_V2_LINE_SET_VALUES_IOCTL && line_of_fd[fd]) {
        struct gpio_v2_line_values *v = (struct gpio_v2_line_values *)arg;
        record("gpio set line=%d value=%d", line_of_fd[fd] - 1, (int)(v->bits & v->mask & 1));
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);

    if (fd >= 0 && fd < MAX_FD && (chip_of_fd[fd] || line_of_fd[fd]))
        return fake_gpio_ioctl(fd, request, arg);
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

// What the frames queued so far carry, in the order they are read.
struct Injected {
    long poll;
    long drops;  // -1: no control message
    int error;   // 0: the read succeeds
};
static Injected queued[64];
static int queued_count, read_count;
static long polls;

extern "C" int __wrap_select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *t)
{
    static Injected inject[64];
    static int injects = -1;

    if (injects < 0) {
        injects = 0;
        const char *p = getenv("FAKE_INJECT");
        while (p && *p && injects < 64) {
            char *end;
            Injected &i = inject[injects++];
            i.poll = strtol(p, &end, 10);
            i.drops = *end == '/' ? strtol(end + 1, &end, 10) : -1;
            i.error = *end == '=' ? (int)strtol(end + 1, &end, 10) : 0;
            p = *end == ',' ? end + 1 : nullptr;
        }
    }
    polls++;
    if (queued_count < injects && inject[queued_count].poll == polls) {
        struct can_frame f = injected_frame(polls);
        ssize_t ignored = write(env_int("FAKE_CAN_PEER_FD", -1), &f, sizeof(f));
        (void)ignored;
        queued[queued_count] = inject[queued_count];
        queued_count++;
    }
    return __real_select(n, r, w, e, t);
}

extern "C" ssize_t __wrap_recvmsg(int fd, struct msghdr *msg, int flags)
{
    size_t room = msg->msg_controllen;
    ssize_t n = __real_recvmsg(fd, msg, flags);
    if (n <= 0 || !is_can_fd(fd) || read_count >= queued_count)
        return n;
    const Injected &i = queued[read_count++];
    if (i.error) {
        errno = i.error;
        return -1;
    }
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
    uint32_t drops = 0;
    for (int i = 0; i < queued_count; i++)
        if (queued[i].drops > 0)
            drops = (uint32_t)queued[i].drops;
    return drops;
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
    int r = __real_getsockopt(fd, level, name, value, len);
    if (r == 0 && level == SOL_SOCKET && name == SO_RCVBUF && is_can_fd(fd) &&
        *len >= sizeof(int))
        fake_rcvbuf_default((int *)value);
    if (r == 0 && level == SOL_SOCKET && name == SO_MEMINFO && is_can_fd(fd) &&
        *len > SK_MEMINFO_DROPS * sizeof(uint32_t))
        ((uint32_t *)value)[SK_MEMINFO_DROPS] = socket_drops();
    return r;
}
