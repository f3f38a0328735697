// Numbered units, the bench's CAN frames and its RS485 blocks: each carries its
// sequence number and a check, so that a lost, repeated or reordered one is told
// apart from a garbled one; and the count of those that arrived, one way.
#pragma once

#include <cstddef>
#include <cstdint>

#include <linux/can.h>

// CRC-16/CCITT-FALSE of n bytes.
uint16_t crc16(const unsigned char *p, size_t n);

// What arrived one way. A number is counted intact once: one that comes again
// is a duplicate, so that a duplicate cannot stand in for a lost one. Which
// numbers came is kept for the last seen_span below the highest (no heap); an
// older one cannot be told from a duplicate, and is counted out of order only.
struct arrivals {
    unsigned long long intact, corrupted, out_of_order, duplicated;
    unsigned long highest;  // the highest number that arrived intact
    uint64_t seen;          // bit k: number highest - k arrived intact
};

// A unit whose check held, with its number.
void count_arrival(arrivals &a, unsigned long seq);

// An 8-byte frame: mark 0xA5, tag, the number (big-endian, 32 bits) and the
// CRC of those six bytes (big-endian).
void numbered_frame(struct can_frame &f, canid_t id, unsigned char tag, unsigned long seq);

// Of a frame with identifier id: -1 when it is no numbered frame with tag, 0
// when its check fails, 1 with *seq its number.
int numbered_seq(const struct can_frame &f, canid_t id, unsigned char tag, unsigned long *seq);

// The bits a standard data frame takes on the bus, from its start of frame to
// the end of the intermission after it: stuff bits counted, as the controller
// inserts them (after five equal bits, through the CRC).
unsigned frame_bits(const struct can_frame &f);
