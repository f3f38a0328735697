// The CAN bus's news: what the kernel says of the link and the bus, said on
// stderr after the interface's name, never on stdout. The link at start, the
// error frames (the controller's state, its overflows, bus errors), the frames
// the socket dropped, failed reads; and at the end the run's totals and verdict.
// The receiver calls it and passes in what it needs; it needs nothing back.
#pragma once

#include <linux/can.h>

// Before any other call: the interface's name as given, for every line, and the
// bit rate asked for.
void news_start(const char *iface, long bitrate);

// After bind: the link as the kernel has it, where that explains frames that
// will not come, one line each: "IFACE: Network is down: ..." when the link is
// down (the first read's "Network is down" is then not said again), "IFACE: the
// link runs at N bit/s, not B: ..." more than 5% off the bit rate asked for, the
// controller's state when ERROR-WARNING, ERROR-PASSIVE or BUS-OFF; a query that
// fails is one line. A link without CAN data (a vcan) gets none.
void news_link(int ifindex);

// A read failed with error: "IFACE: <reason>", once until a frame is read again
// (news_frame_read); for ENODEV (the interface removed) it adds that frames
// will not be received until the program is restarted. EINTR says nothing.
void news_read_failed(int error);
void news_frame_read(void);

// The kernel's count of frames the socket dropped, as a frame carried it or the
// socket gave it; a reading older than the one held is passed over. Counted
// (counted.h): the first "IFACE: N frames dropped, N in all: the receive queue
// was full: ..." with what to check, then "IFACE: N frames dropped, T in all".
void news_drops(unsigned int count);

// An error frame (linux/can/error.h), never printed: "IFACE: the controller is
// STATE..." once per change of state, "IFACE: the controller restarted: ...";
// overflows in the controller and bus errors counted: "IFACE: N controller
// overflows, T in all" (the first with the reason and what to check) and
// "IFACE: N bus errors, T in all" (the first with what to check).
void news_error_frame(const struct can_frame &f);

// At the end of a send cycle: asks socket s for its drop count, then says the
// counts whose line is due (counted.h).
void news_cycle_end(int s);

// At the end of the run: asks socket s for its drop count, then says what is not
// said yet (counted.h), so that the last "in all" of each is the total.
void news_last_counts(int s);

// The bus's summary line, after news_last_counts:
//   "IFACE: in all: F frames printed, D dropped in the receive queue,
//    O controller overflows, B bus errors"
// and, when the controller was ERROR-WARNING or worse at some time (at start
// too), ", the controller is STATE" while it is still in its worst state, else
// ", the controller was WORST, is NOW".
void news_summary(unsigned long long printed);

// The bus's verdict: true when it passed (a frame printed, none lost, no bus
// error, the controller never ERROR-WARNING or worse); else one line "IFACE:
// FAIL: " and the reasons, with what to check when no frame arrived.
bool news_verdict(unsigned long long printed);
