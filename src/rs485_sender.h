// RS485 side of the demo: drives the transceiver's line on GPIO 4 high and sends a
// fixed 8-byte test message on /dev/ttyS0 at 115200 baud.
#pragma once

// Descriptor of the serial port; valid after RS485_INIT returned 0. Never closed.
extern int fd;
// The test message: 0x11 0x22 0x33 0x44 0x55 0x66 0x77 0x88.
extern unsigned char data[8];
// Transmissions made so far.
extern int Number_Received;

// Sets up GPIO access, makes GPIO 4 an output driven high, opens /dev/ttyS0 at
// 115200 baud, flushes it and sends one CR (0x0D).
// Returns 0 when the port is ready; 1 when GPIO set-up fails ("set wiringPi lib
// failed\t!!! \r" printed); -1 when the port cannot be opened ("serial err" printed).
int RS485_INIT(void);

// Echoes "RS485 Send Data:" and one line per byte while writing the eight bytes of
// data to the port one by one, then adds 1 to Number_Received. Always returns 0,
// also when a write fails (the board-access layer reports that on stderr).
int RS485_Send(void);
