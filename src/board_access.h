// GPIO and serial-port calls of the RS485 sender. By default they are this program's
// own, on the kernel's GPIO character device and termios; built with WITH_WIRINGPI
// they come from an installed wiringPi instead.
#pragma once

#ifdef WITH_WIRINGPI
#include <wiringPi.h>
#include <wiringSerial.h>
#else

#define INPUT 0
#define OUTPUT 1
#define LOW 0
#define HIGH 1

extern "C" {

// Opens the SoC's GPIO chip, so that pin N is its line N: the chip whose label is a
// Raspberry Pi pin controller (pinctrl-bcm..., pinctrl-rp1), else /dev/gpiochip0.
// Returns 0, or -1 with the chip's path and the reason on stderr.
int wiringPiSetupGpio(void);

// Makes pin an output (only OUTPUT is supported). The line is requested from the
// kernel by the first digitalWrite, with that level in the request itself, so it is
// never driven to a level that was not written.
void pinMode(int pin, int mode);

// Drives an output pin LOW (0) or HIGH (any other value). The line stays requested,
// and so at that level, until the process ends. A line that cannot be had (held by
// another process or a kernel driver, no rights, beyond the chip's lines), or a
// level that cannot be set, is reported on stderr with the pin: once a run, and
// again only when the reason changes.
void digitalWrite(int pin, int value);

// Opens device for raw 8N1 transfer at baud, no flow control, modem lines ignored,
// writes blocking, in exclusive use (TIOCEXCL). Returns the descriptor, or -1 with
// errno set and the reason on stderr (failed open, unsupported baud rate or
// settings the port did not take: EINVAL).
int serialOpen(const char *device, int baud);

// Discards what is pending in both directions of the port.
void serialFlush(int fd);

// Writes the formatted text (at most 255 bytes) whole. Returns 0; -1 when it did
// not go out whole, with errno the failed write's reason, or 0 when a write took
// nothing. (wiringPi's own returns nothing; the caller says what failed.)
int serialPrintf(int fd, const char *message, ...) __attribute__((format(printf, 2, 3)));

// Writes one byte, untranslated. Returns as serialPrintf.
int serialPutchar(int fd, unsigned char c);
}

#endif
