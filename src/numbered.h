// Numbered units, the bench's CAN frames and its RS485 blocks: each carries its
// sequence number and a check, so that a lost, repeated or reordered one is told
// apart from a garbled one; and the count of those that arrived, one way.
#pragma once

#include <cstddef>
#include <cstdint>

#include <linux/can.h>

#include "counted.h"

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

// How far now is past then, or 0.
unsigned long long count_since(unsigned long long now, unsigned long long then);

// Units sent and not arrived at all.
unsigned long long arrivals_missing(const arrivals &a, unsigned long long sent);

// Units were sent, none failed to be, each arrived intact once, in order.
bool arrivals_passed(const arrivals &a, unsigned long long sent, unsigned long long not_sent);

// The counts of a way that failed, the parts that hold, appended to text
// (counted.h's add_part): "I of S UNITs arrived intact", then missing,
// corrupted, out of order, duplicated and not sent where not 0.
void arrival_parts(char *text, size_t size, size_t *used, const arrivals &a,
                   unsigned long long sent, unsigned long long not_sent, const char *unit);

// A way's counts when a phase began, so that the phase's own are told apart.
struct phase_mark {
    unsigned long long sent, arrived, corrupted;
};
void mark_phase(phase_mark &m, const arrivals &a, unsigned long long sent);

// Of the units the phase sent, those that did not arrive (yet).
unsigned long long phase_missing(const phase_mark &m, const arrivals &a, unsigned long long sent);

// A load's line of lost units (counted.h): "FROM -> TO: load: N UNITs missing
// or corrupted, T in all", and when advice is given, ": WHERE: ADVICE" (where
// may be "").
void say_units_lost(const char *from, const char *to, const char *unit, unsigned long long n,
                    const counted &c, const char *where = nullptr, const char *advice = nullptr);

// The time of the next unit of a load spaced evenly by interval, after the one
// due at due went out at now (ns). One late by less than an interval is caught
// up; later than that (the program was stopped, a poll took long) the spacing
// starts again from now, so that no burst follows.
long long next_due(long long due, long long interval, long long now);

// n units over ns nanoseconds: a second's, rounded; and in percent of a limit
// of limit units a second, rounded. 0 for no time.
unsigned long long per_second(unsigned long long n, unsigned long long ns);
unsigned long long percent_of(unsigned long long n, unsigned long long ns, long long limit);
