// GPIO and serial-port calls on the kernel's interfaces: the GPIO character device, termios.
#include "board_access.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#define GPIO_PINS 64
#define GPIO_CHIPS 32

static int chip_fd = -1;
static char chip_path[32];
static unsigned chip_lines = GPIO_PINS;
static bool pin_output[GPIO_PINS];
// One request per pin, held open: the kernel releases the line when it is closed.
static int line_fd[GPIO_PINS] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
};
// The last warning said of each pin: the errno of a failed request or of a failed
// level change, or beyond_lines. The bench asks for the line at each turn-round:
// a warning that does not change is said once a run.
static const int beyond_lines = -1;
static int request_said[GPIO_PINS], set_said[GPIO_PINS];

static bool soc_label(const char *label)
{
    return strncmp(label, "pinctrl-bcm", 11) == 0 || strncmp(label, "pinctrl-rp1", 11) == 0;
}

int wiringPiSetupGpio(void)
{
    char path[32];
    int first_fd = -1;
    int first_errno = 0;
    unsigned first_lines = GPIO_PINS;

    if (chip_fd >= 0)
        return 0;
    // Chip numbers follow probe order, so the SoC's chip is found by its label.
    for (int i = 0; i < GPIO_CHIPS; i++) {
        struct gpiochip_info info;
        snprintf(path, sizeof(path), "/dev/gpiochip%d", i);
        int cfd = open(path, O_RDWR | O_CLOEXEC);
        if (cfd < 0) {
            if (i == 0)
                first_errno = errno;
            continue;
        }
        memset(&info, 0, sizeof(info));
        bool have_info = ioctl(cfd, GPIO_GET_CHIPINFO_IOCTL, &info) == 0;
        if (have_info && soc_label(info.label)) {
            if (first_fd >= 0)
                close(first_fd);
            chip_fd = cfd;
            chip_lines = info.lines;
            snprintf(chip_path, sizeof(chip_path), "%s", path);
            return 0;
        }
        if (i == 0) {
            first_fd = cfd;
            // A chip that does not say how many lines it has: the kernel judges the request.
            if (have_info)
                first_lines = info.lines;
        } else {
            close(cfd);
        }
    }
    if (first_fd < 0) {
        fprintf(stderr, "gpio: /dev/gpiochip0: %s\n", strerror(first_errno));
        return -1;
    }
    chip_fd = first_fd;
    chip_lines = first_lines;
    snprintf(chip_path, sizeof(chip_path), "/dev/gpiochip0");
    return 0;
}

// True when warning is not the one said last in said, which it becomes.
static bool not_said_last(int &said, int warning)
{
    if (said == warning)
        return false;
    said = warning;
    return true;
}

static bool usable_pin(const char *call, int pin)
{
    if (chip_fd < 0) {
        fprintf(stderr, "gpio: %s(%d) before wiringPiSetupGpio\n", call, pin);
        return false;
    }
    if (pin < 0 || pin >= GPIO_PINS) {
        fprintf(stderr, "gpio: %s: no GPIO %d\n", call, pin);
        return false;
    }
    return true;
}

void pinMode(int pin, int mode)
{
    if (!usable_pin("pinMode", pin))
        return;
    if (mode != OUTPUT) {
        fprintf(stderr, "gpio: pinMode: GPIO %d: mode %d not supported\n", pin, mode);
        return;
    }
    pin_output[pin] = true;
}

void digitalWrite(int pin, int value)
{
    if (!usable_pin("digitalWrite", pin))
        return;
    if (!pin_output[pin]) {
        fprintf(stderr, "gpio: digitalWrite: GPIO %d is not an output\n", pin);
        return;
    }
    __u64 bit = value ? 1 : 0;

    if (line_fd[pin] >= 0) {
        struct gpio_v2_line_values values;
        memset(&values, 0, sizeof(values));
        values.bits = bit;
        values.mask = 1;
        if (ioctl(line_fd[pin], GPIO_V2_LINE_SET_VALUES_IOCTL, &values) < 0 &&
            not_said_last(set_said[pin], errno))
            fprintf(stderr, "gpio: GPIO %d: %s\n", pin, strerror(errno));
        return;
    }

    if ((unsigned)pin >= chip_lines) {
        if (not_said_last(request_said[pin], beyond_lines))
            fprintf(stderr, "gpio: GPIO %d on %s: the chip has lines 0 to %u\n", pin,
                    chip_path, chip_lines - 1);
        return;
    }
    struct gpio_v2_line_request req;
    memset(&req, 0, sizeof(req));
    req.offsets[0] = (__u32)pin;
    req.num_lines = 1;
    snprintf(req.consumer, sizeof(req.consumer), "can-rs485-demo");
    req.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
    req.config.num_attrs = 1;
    req.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    req.config.attrs[0].attr.values = bit;
    req.config.attrs[0].mask = 1;
    // EBUSY here: another process, or a kernel driver such as 1-wire, holds the line.
    if (ioctl(chip_fd, GPIO_V2_GET_LINE_IOCTL, &req) < 0) {
        if (not_said_last(request_said[pin], errno))
            fprintf(stderr, "gpio: GPIO %d on %s: %s\n", pin, chip_path, strerror(errno));
        return;
    }
    line_fd[pin] = req.fd;
}

static speed_t termios_speed(int baud)
{
    switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return B0;
    }
}

// tcsetattr() succeeds when any part of the request applied, so the port is read
// back and the fields this layer relies on compared.
static bool same_settings(const struct termios *want, const struct termios *got)
{
    const tcflag_t cflags = CSIZE | PARENB | CSTOPB | CRTSCTS | CLOCAL | CREAD;
    const tcflag_t iflags = IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK;
    const tcflag_t lflags = ICANON | ECHO | ISIG | IEXTEN;

    return (want->c_cflag & cflags) == (got->c_cflag & cflags) &&
           (want->c_iflag & iflags) == (got->c_iflag & iflags) &&
           (want->c_oflag & OPOST) == (got->c_oflag & OPOST) &&
           (want->c_lflag & lflags) == (got->c_lflag & lflags) &&
           want->c_cc[VMIN] == got->c_cc[VMIN] && want->c_cc[VTIME] == got->c_cc[VTIME] &&
           cfgetispeed(want) == cfgetispeed(got) && cfgetospeed(want) == cfgetospeed(got);
}

// Says why device cannot be used and returns -1 with errno at error (EINVAL when 0).
static int serial_fail(int sfd, const char *device, int error, const char *reason = nullptr)
{
    fprintf(stderr, "serial: %s: %s\n", device, reason ? reason : strerror(error));
    if (sfd >= 0)
        close(sfd);
    errno = error ? error : EINVAL;
    return -1;
}

int serialOpen(const char *device, int baud)
{
    struct termios want;
    struct termios got;
    speed_t speed = termios_speed(baud);

    if (speed == B0) {
        fprintf(stderr, "serial: %s: unsupported baud rate %d\n", device, baud);
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK: the open must not wait for carrier on a line with modem control.
    int sfd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (sfd < 0)
        return serial_fail(-1, device, errno);
    // The line is this program's alone: bytes of another writer would go out among
    // the test messages. A later open() by anyone but root fails with EBUSY.
    if (ioctl(sfd, TIOCEXCL) < 0)
        return serial_fail(sfd, device, errno);
    if (tcgetattr(sfd, &want) < 0)
        return serial_fail(sfd, device, errno);

    cfmakeraw(&want);
    want.c_cflag &= ~(tcflag_t)(CSTOPB | CRTSCTS);
    want.c_cflag |= CLOCAL | CREAD;
    want.c_iflag &= ~(tcflag_t)(IXON | IXOFF | IXANY);
    want.c_cc[VMIN] = 1;
    want.c_cc[VTIME] = 0;
    cfsetispeed(&want, speed);
    cfsetospeed(&want, speed);
    if (tcsetattr(sfd, TCSANOW, &want) < 0)
        return serial_fail(sfd, device, errno);
    if (tcgetattr(sfd, &got) < 0)
        return serial_fail(sfd, device, errno);
    if (!same_settings(&want, &got))
        return serial_fail(sfd, device, EINVAL, "the port did not take raw 8N1 at the requested speed");

    int flags = fcntl(sfd, F_GETFL);
    if (flags < 0 || fcntl(sfd, F_SETFL, flags & ~O_NONBLOCK) < 0)
        return serial_fail(sfd, device, errno);
    return sfd;
}

void serialFlush(int fd)
{
    if (tcflush(fd, TCIOFLUSH) < 0)
        fprintf(stderr, "serial: flush: %s\n", strerror(errno));
}

// Whole or not at all: a short write goes on with the rest, as the kernel may
// stop a write to a tty early; a signal's EINTR is retried.
static int write_all(int fd, const unsigned char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = 0;
            return -1;
        }
        buf += n;
        len -= (size_t)n;
    }
    return 0;
}

int serialPrintf(int fd, const char *message, ...)
{
    char text[256];
    va_list ap;

    va_start(ap, message);
    int n = vsnprintf(text, sizeof(text), message, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    if ((size_t)n >= sizeof(text))
        n = sizeof(text) - 1;
    return write_all(fd, (const unsigned char *)text, (size_t)n);
}

int serialPutchar(int fd, unsigned char c)
{
    return write_all(fd, &c, 1);
}
