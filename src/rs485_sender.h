// RS485 side of the demo: drives the transceiver's direction line high and sends a
// fixed 8-byte test message on the serial port at 115200 baud.
#pragma once

// The serial port and the direction line (BCM numbering): "/dev/ttyS0" and 4
// unless the command line says otherwise. Set before RS485_INIT.
extern const char *serial_device;
extern int direction_gpio;
// Descriptor of the serial port; valid after RS485_INIT returned 0. Never closed.
extern int fd;
// The test message: 0x11 0x22 0x33 0x44 0x55 0x66 0x77 0x88.
extern unsigned char data[8];
// Transmissions made so far.
extern int Number_Received;

// Sets up GPIO access, makes the direction line an output driven high, opens the
// serial port at 115200 baud for this program alone (TIOCEXCL: a second program
// that is not root gets EBUSY), flushes it and sends one CR (0x0D). When the port
// is a console of the kernel, one warning line on stderr says so; set-up goes on.
// Returns 0 when the port is ready; 1 when GPIO set-up fails ("set wiringPi lib
// failed\t!!! \r" printed); -1 when the port cannot be opened ("serial err"
// printed, and on stderr, after the reason, at most one line on what to do: the
// group the port needs, or that another program has it; or, only when the port
// is not there (ENOENT, ENODEV, ENXIO), which port the UART on GPIO 14/15 of this
// board is and the --serial option to use it (never the port given), what a Pi 5
// needs in config.txt for it, or, when the board has no /dev/serial0, that the
// UART is off). Once the port is ready the run's clock starts (RS485_Summary).
int RS485_INIT(void);

// After the reason a serial port (device) could not be opened with error: the
// line on what to do when the port is not the user's (EACCES: the dialout group)
// or another program has it (EBUSY); true when one was said.
bool RS485_Access_Hint(const char *device, int error);

// Echoes "RS485 Send Data:" and one line per byte while writing the eight bytes of
// data to the port one by one, then adds 1 to Number_Received. Always returns 0,
// also when a write fails. Failed writes (the start's CR too) are counted
// (counted.h): the first "serial: PORT: 1 write failed, 1 in all: REASON (...)",
// then "serial: PORT: N writes failed, T in all".
int RS485_Send(void);

// True once the port's last stop bit is out (a transceiver turned round earlier
// would cut the end of what was sent).
bool RS485_All_Out(void);

// At the end of each send cycle: the time of its end (CLOCK_MONOTONIC), and the
// count of failed writes, when its line is due.
void RS485_Cycle(void);

// At the end of the run: the failed writes not said yet.
void RS485_Last_Counts(void);

// Then "serial: PORT: in all: M test messages sent whole, W writes failed, time
// T s, C s a send cycle": T the run's length from the end of RS485_INIT, C the
// mean send cycle up to the last one's end, two decimals; ", time T s" alone
// when no send cycle ended yet.
void RS485_Summary(void);

// After the summary of a run that reached its end: true when every test message
// went out whole and no write failed; else "serial: PORT: FAIL: K of N test
// messages not written whole, W writes failed" (the parts that hold).
bool RS485_Verdict(void);
