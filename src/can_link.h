// The CAN link as the kernel has it: what `ip -details link show` prints of its
// bit rate, state and error counters, asked for over rtnetlink.
#pragma once

#include <cstddef>
#include <cstdint>

struct can_link {
    bool up;             // IFF_UP: the link is up
    bool can;            // it has CAN link data (kind "can"; a vcan has none)
    uint32_t bitrate;    // bit/s; 0 when the link has no bit timing
    int state;           // enum can_state (linux/can/netlink.h); -1 when not reported
    bool counters;       // rxerr and txerr hold the controller's error counters
    uint16_t rxerr, txerr;
};

// Reads the kernel's answer to an RTM_GETLINK request whose sequence number was
// seq: len bytes at reply. Returns 0 with *link filled from the RTM_NEWLINK in
// it; -1 with errno the kernel's reason when it answered with an error, or
// EBADMSG when the answer holds no whole link message. Calls nothing.
int can_link_parse(const void *reply, size_t len, uint32_t seq, struct can_link *link);

// Asks the kernel for interface ifindex over a NETLINK_ROUTE socket of its own,
// closed again before it returns; the answer goes into a fixed buffer and is
// not waited for (the kernel answers within the request). Returns 0 with *link
// filled, or -1 with errno set: the failed call's, the kernel's reason, EAGAIN
// when no answer was there, EMSGSIZE when it did not fit.
int can_link_query(int ifindex, struct can_link *link);
