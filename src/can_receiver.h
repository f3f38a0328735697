// CAN side of the demo: brings the CAN interface (can0) up and prints the frames with identifier 0x123.
#pragma once

#include <linux/can.h>

// The interface and its bit rate: "can0" and 250000 unless the command line says
// otherwise. Set before CAN_INIT; the name is a valid interface name.
extern const char *can_interface;
extern long can_bitrate;
// Raw CAN socket bound to can_interface; valid after CAN_INIT returned 0. Never closed.
extern int s;
// The last frame read (an error frame too); all zero until the first one arrives.
extern struct can_frame frame;

// Runs "sudo ip link set IFACE type can bitrate BPS" and "sudo ifconfig IFACE up"
// with the settings above, as argument vectors, no shell (their results are
// ignored; a sudo that cannot be run at all is said on stderr), prints "this is a
// can receive demo\r", then opens a CAN_RAW socket, installs the filter
// 0x123/0x7FF and binds it to the interface.
// On the way it asks, best effort, for the largest receive queue net.core.rmem_max
// allows, grows stdout to fs.pipe-max-size when it is a pipe, and has the kernel
// count the frames the socket drops, and asks for error frames of every class;
// each of these that fails is one perror() line on stderr and set-up goes on.
// Once bound, it has the bus's news say the link as the kernel has it (bus_news.h).
// Returns 0 when the socket is filtered and bound; 1 when socket, interface index,
// filter or bind fails, after perror() has told why on stderr. A kernel without
// CAN sockets gets one more line saying so, and where to run the program on a PC
// without the board. When the interface does not exist, one more line names the CAN interfaces there are and what a
// Raspberry Pi needs for its CAN controller.
int CAN_INIT(void);

// Checks the socket without waiting and prints at most one frame, in one write to
// stdout: identifier (flags included), length code and all eight data bytes. A
// failed readiness check prints "Error in select()\r" (not when a signal
// interrupted it); a read that yields nothing prints nothing. A failed read, the
// kernel's drop count that comes with a frame, and an error frame (never
// printed) go to the bus's news, on stderr (bus_news.h).
// Always returns 0; a failed write to stdout is left in stdout's error flag.
int CAN_Read(void);

// At the end of each send cycle: the bus's counts whose line is due (counted.h).
void CAN_Cycle(void);

// At the end of the run: the counts not said yet (bus_news.h).
void CAN_Last_Counts(void);

// Then the bus's summary line (bus_news.h), with the frames printed, counted here.
void CAN_Summary(void);

// After the summary of a run that reached its end: true when the bus passed,
// else its FAIL line (bus_news.h).
bool CAN_Verdict(void);
