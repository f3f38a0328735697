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
// Once bound, it asks the kernel for the link (rtnetlink) and says on stderr, one
// line each, "IFACE: ..." when the link is down (the first read's "Network is
// down" is then not said again), runs more than 5% off the bit rate asked for,
// or its controller is ERROR-WARNING, ERROR-PASSIVE or BUS-OFF; a query that
// fails is one line. A link without CAN data (a vcan) gets none.
// Returns 0 when the socket is filtered and bound; 1 when socket, interface index,
// filter or bind fails, after perror() has told why on stderr. A kernel without
// CAN sockets gets one more line saying so, and where to run the program on a PC
// without the board. When the interface does not exist, one more line names the CAN interfaces there are and what a
// Raspberry Pi needs for its CAN controller.
int CAN_INIT(void);

// Checks the socket without waiting and prints at most one frame, in one write to
// stdout: identifier (flags included), length code and all eight data bytes. A
// failed readiness check prints "Error in select()\r"; a read that yields nothing
// prints nothing. On stderr, never stdout:
//   "IFACE: N frames dropped, T in all: the receive queue was full" once the
//   kernel's drop count has grown (it comes with the next frame, and is asked of
//   the socket once every 10001 calls), at most once per 10001 calls;
//   "IFACE: <reason>" when a read fails, once until a frame is read again; for
//   ENODEV (the interface removed) it adds that frames will not be received until the
//   program is restarted;
//   for an error frame, which is never printed: "IFACE: the controller is STATE..."
//   once per change of state, "IFACE: the controller restarted...", and counts of
//   overflows in the controller (at most once per 10001 calls) and of bus errors
//   (the first at once, then at most once per 1,000,100 calls), each "N ..., T in
//   all"; a count not yet said is said within 10001 calls of its line being due.
// Always returns 0; a failed write to stdout is left in stdout's error flag.
int CAN_Read(void);
