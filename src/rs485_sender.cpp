#include "rs485_sender.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "board_access.h"
#include "system_files.h"

const char *serial_device = "/dev/ttyS0";
int direction_gpio = 4;
int fd;
unsigned char data[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
int Number_Received = 0;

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

// After the reason the port could not be had: the one thing the user can do.
static void say_serial_hint(int error)
{
    char model[128];
    char uart[80];

    if (error == EACCES) {
        fprintf(stderr, "serial: %s: the user needs the group that owns it (dialout): sudo "
                        "usermod -aG dialout $USER, then log in again\n",
                serial_device);
        return;
    }
    if (error == EBUSY) {
        fprintf(stderr, "serial: %s is in use by another program\n", serial_device);
        return;
    }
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

    // The transceiver's direction line: high for good, the line is only sent on.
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
    serialPrintf(fd, "\r");
    return 0;
}

int RS485_Send(void)
{
    int dataSize = 8;
    int i;

    printf("RS485 Send Data:\n");
    for (i = 0; i < dataSize; i++) {
        printf("RS485 Send Data[%d]:%X\n", i, data[i]);
        serialPutchar(fd, data[i]);
    }
    Number_Received++;
    return 0;
}
