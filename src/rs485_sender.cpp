// The RS485 sender: the direction line, the serial port and the test message.
#include "rs485_sender.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "board_access.h"
#include "counted.h"
#include "system_files.h"

const char *serial_device = "/dev/ttyS0";
int direction_gpio = 4;
int fd;
unsigned char data[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
int Number_Received = 0;

static counted failed_writes;       // writes to the port that did not go out whole
static unsigned long long whole;    // test messages whose every byte went out
// The run's clock, in ms: its start (the end of set-up) and the end of the last
// send cycle. Read there and at the end only, never per poll.
static long long started_ms, last_cycle_end_ms;

static long long now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

#ifdef WITH_WIRINGPI
// wiringPi's serial calls say nothing of a write that failed; its serialPutchar is
// this one write of the byte, and its serialPrintf of "\r" the same.
static int put_byte(int port, unsigned char c)
{
    ssize_t n = write(port, &c, 1);
    if (n == 0)
        errno = 0;
    return n == 1 ? 0 : -1;
}
static int put_cr(int port)
{
    return put_byte(port, '\r');
}
#else
static int put_byte(int port, unsigned char c)
{
    return serialPutchar(port, c);
}
static int put_cr(int port)
{
    return serialPrintf(port, "\r");
}
#endif

static void say_failed_writes(unsigned long long n, const char *reason)
{
    say_line("serial: %s: %llu write%s failed, %llu in all%s%s%s", serial_device, n, plural(n),
             failed_writes.in_all, reason ? ": " : "", reason ? reason : "",
             reason ? " (the bytes did not go out on the RS485 line: an adapter unplugged, "
                      "the port hung up)"
                    : "");
}

// A write that did not go out whole, with errno its reason (0: the port took
// fewer bytes than given).
static void write_failed(void)
{
    int error = errno;
    failed_writes.in_all++;
    if (count_first(failed_writes))
        say_failed_writes(1, error ? strerror(error) : "the port took nothing");
    errno = error;
}

// The device a /dev/serial0-style link points to, as a path; false when path is
// no link.
static bool link_target(const char *path, char *target, size_t size)
{
    char text[64];
    ssize_t n = readlink(path, text, sizeof(text) - 1);
    if (n <= 0)
        return false;
    text[n] = '\0';
    // Raspberry Pi OS's udev rule makes a relative link: serial0 -> ttyAMA0.
    snprintf(target, size, "%s%s", text[0] == '/' ? "" : "/dev/", text);
    return true;
}

bool RS485_Access_Hint(const char *device, int error)
{
    if (error == EACCES) {
        fprintf(stderr, "serial: %s: the user needs the group that owns it (dialout): sudo "
                        "usermod -aG dialout $USER, then log in again\n",
                device);
        return true;
    }
    if (error == EBUSY) {
        fprintf(stderr, "serial: %s is in use by another program\n", device);
        return true;
    }
    return false;
}

// After the reason the port could not be had: the one thing the user can do.
static void say_serial_hint(int error)
{
    char model[128];
    char uart[80];

    if (RS485_Access_Hint(serial_device, error))
        return;
    // A port that is there but failed (refused its settings, EIO) is the one the
    // user meant: which port the header's UART is would be beside the point.
    if (error != ENOENT && error != ENODEV && error != ENXIO)
        return;
    read_text("/proc/device-tree/model", model, sizeof(model));
    model[strcspn(model, "\n")] = '\0';
    char board[sizeof(model) + 4] = "";
    if (*model)
        snprintf(board, sizeof(board), " (%s)", model);
    // A Pi 5 has no mini UART, and its /dev/serial0 is the debug connector's UART.
    if (strstr(model, "Raspberry Pi 5") || strstr(model, "Compute Module 5")) {
        if (strcmp(serial_device, "/dev/ttyAMA0") == 0)
            fprintf(stderr, "serial: on a %s the UART on GPIO 14/15 needs dtparam=uart0=on "
                            "in config.txt\n",
                    model);
        else
            fprintf(stderr, "serial: on a %s the UART on GPIO 14/15 is /dev/ttyAMA0 once "
                            "dtparam=uart0=on is in config.txt: use --serial /dev/ttyAMA0\n",
                    model);
        return;
    }
    if (!link_target("/dev/serial0", uart, sizeof(uart))) {
        fprintf(stderr, "serial: the UART on GPIO 14/15 is off on this board%s: "
                        "enable_uart=1 in config.txt turns it on as /dev/serial0; or use "
                        "--serial DEVICE\n",
                board);
        return;
    }
    if (strcmp(uart, serial_device) != 0 && strcmp(serial_device, "/dev/serial0") != 0)
        fprintf(stderr, "serial: the UART on GPIO 14/15 of this board%s is %s "
                        "(/dev/serial0): use --serial /dev/serial0\n",
                board, uart);
}

// A serial console on the port sends the kernel's messages (and a login prompt's
// getty, if one runs) out on the RS485 line among the test messages.
static void warn_if_console(void)
{
    static char consoles[4096];
    char target[80];
    const char *name = link_target(serial_device, target, sizeof(target)) ? target : serial_device;
    const char *slash = strrchr(name, '/');
    name = slash ? slash + 1 : name;
    size_t len = strlen(name);

    read_text("/proc/consoles", consoles, sizeof(consoles));
    // One console a line: its name, then its flags.
    for (const char *line = consoles; *line;) {
        if (strncmp(line, name, len) == 0 && line[len] == ' ') {
            fprintf(stderr, "serial: %s is a console of the kernel: its messages will go out on "
                            "the RS485 line; take console=serial0,115200 out of cmdline.txt "
                            "(or turn the serial console off in raspi-config)\n",
                    serial_device);
            return;
        }
        const char *end = strchr(line, '\n');
        if (!end)
            break;
        line = end + 1;
    }
}

int RS485_INIT(void)
{
    if (wiringPiSetupGpio() < 0) {
        printf("set wiringPi lib failed\t!!! \r\n");
        return 1;
    }
    printf("set wiringPi lib success  !!! \r\n");

    // The transceiver's direction line: high, the line is only sent on (the bench
    // alone turns it round for the adapter's reply, peer.h).
    pinMode(direction_gpio, OUTPUT);
    digitalWrite(direction_gpio, HIGH);

    fd = serialOpen(serial_device, 115200);
    if (fd < 0) {
        int error = errno;
        printf("serial err\n");
        say_serial_hint(error);
        return -1;
    }
    warn_if_console();
    serialFlush(fd);
    if (put_cr(fd) < 0)
        write_failed();
    started_ms = now_ms();
    return 0;
}

// TIOCSER_TEMT, or where the driver does not say, nothing left in its queue.
bool RS485_All_Out(void)
{
    int lsr = 0;
    if (ioctl(fd, TIOCSERGETLSR, &lsr) == 0)
        return (lsr & TIOCSER_TEMT) != 0;
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) == 0)
        return queued == 0;
    return true;
}

int RS485_Send(void)
{
    int dataSize = 8;
    int i;
    bool all_out = true;

    printf("RS485 Send Data:\n");
    for (i = 0; i < dataSize; i++) {
        printf("RS485 Send Data[%d]:%X\n", i, data[i]);
        if (put_byte(fd, data[i]) < 0) {
            write_failed();
            all_out = false;
        }
    }
    if (all_out)
        whole++;
    Number_Received++;
    return 0;
}

void RS485_Cycle(void)
{
    last_cycle_end_ms = now_ms();
    unsigned long long n;
    if (count_due(failed_writes, &n))
        say_failed_writes(n, nullptr);
}

void RS485_Last_Counts(void)
{
    unsigned long long n;
    if (count_left(failed_writes, &n))
        say_failed_writes(n, nullptr);
}

// ms as seconds, two decimals.
static void seconds(char *text, size_t size, long long ms)
{
    snprintf(text, size, "%lld.%02lld s", ms / 1000, ms % 1000 / 10);
}

void RS485_Summary(void)
{
    char run[32], cycle[64] = "";
    seconds(run, sizeof(run), now_ms() - started_ms);
    // Each send ends its cycle (RS485_Cycle follows it): the sends are the cycles.
    if (Number_Received > 0) {
        char mean[32];
        seconds(mean, sizeof(mean), (last_cycle_end_ms - started_ms) / Number_Received);
        snprintf(cycle, sizeof(cycle), ", %s a send cycle", mean);
    }
    say_line("serial: %s: in all: %llu test message%s sent whole, %llu write%s failed, time %s%s",
             serial_device, whole, plural(whole), failed_writes.in_all,
             plural(failed_writes.in_all), run, cycle);
}

bool RS485_Verdict(void)
{
    unsigned long long sent = (unsigned long long)Number_Received;
    if (whole == sent && failed_writes.in_all == 0)
        return true;
    char cut[96] = "";
    if (whole < sent)
        snprintf(cut, sizeof(cut), "%llu of %llu test message%s not written whole%s",
                 sent - whole, sent, plural(sent), failed_writes.in_all ? ", " : "");
    char failed[64] = "";
    if (failed_writes.in_all)
        snprintf(failed, sizeof(failed), "%llu write%s failed", failed_writes.in_all,
                 plural(failed_writes.in_all));
    say_line("serial: %s: FAIL: %s%s", serial_device, cut, failed);
    return false;
}
