// CAN side of the demo: brings can0 up and prints the frames with identifier 0x123.
#pragma once

#include <linux/can.h>

// Raw CAN socket bound to can0; valid after CAN_INIT returned 0. Never closed.
extern int s;
// The last frame read; all zero until the first one arrives.
extern struct can_frame frame;

// Runs "sudo ip link set can0 type can bitrate 250000" and "sudo ifconfig can0 up"
// (their results are ignored), prints "this is a can receive demo\r", then opens a
// CAN_RAW socket, installs the filter 0x123/0x7FF and binds it to can0.
// Returns 0 when the socket is filtered and bound; 1 when socket, interface index,
// filter or bind fails, after perror() has told why on stderr.
int CAN_INIT(void);

// Checks the socket without waiting and prints at most one frame: identifier (flags
// included), length code and all eight data bytes. A failed readiness check prints
// "Error in select()\r"; a read that yields nothing prints nothing. Always returns 0.
int CAN_Read(void);
