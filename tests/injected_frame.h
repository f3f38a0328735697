// The frame the system-call fake queues before a chosen poll: identifier 0x123,
// length 8, data bytes 0..3 holding the poll's number big-endian, the rest zero.
#pragma once

#include <cstring>

#include <linux/can.h>

inline struct can_frame injected_frame(long poll)
{
    struct can_frame f;
    memset(&f, 0, sizeof(f));
    f.can_id = 0x123;
    f.can_dlc = 8;
    f.data[0] = (unsigned char)(poll >> 24);
    f.data[1] = (unsigned char)(poll >> 16);
    f.data[2] = (unsigned char)(poll >> 8);
    f.data[3] = (unsigned char)poll;
    return f;
}
