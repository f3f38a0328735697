// The CAN bus's news: what the kernel says of the link and the bus, said on
// stderr after the interface's name, never on stdout. The link at start, the
// error frames (the controller's state, its overflows, bus errors), the frames
// the socket dropped, failed reads; and at the end the run's totals and verdict.
// The receiver calls it and passes in what it needs; it needs nothing back.
// Each interface has its news in a struct of its own, held by its caller: the
// board's can0, and the bench's CAN adapter (peer.h), whose lines are said the
// same way after its own name.
#pragma once

#include <linux/can.h>

#include "counted.h"

struct bus_news {
    const char *iface;   // the interface's name as given, for every line
    long bitrate_asked;
    unsigned int drops_seen;  // the kernel's counter, as last read (with a frame, or of the socket)
    counted drops, overflows, bus_errors;
    unsigned long long no_ack;  // error frames saying no other node acknowledged (among bus_errors)
    int read_error_said;   // errno of the failure said last; 0 after a good read
    int write_error_said;  // errno of the failed write said last
    int state_said;        // enum can_state; zero, ERROR-ACTIVE, at first
    int worst_state;       // of ERROR-ACTIVE to BUS-OFF, over the run
};

// Before any other call: the interface's name as given, for every line, and the
// bit rate asked for.
void news_start(bus_news &b, const char *iface, long bitrate);

// After bind: the link as the kernel has it, where that explains frames that
// will not come, one line each: "IFACE: Network is down: ..." when the link is
// down (the first read's "Network is down" is then not said again), "IFACE: the
// link runs at N bit/s, not B: ..." more than 5% off the bit rate asked for, the
// controller's state when ERROR-WARNING, ERROR-PASSIVE or BUS-OFF; a query that
// fails is one line. A link without CAN data (a vcan) gets none.
void news_link(bus_news &b, int ifindex);

// A read failed with error: "IFACE: <reason>", once until a frame is read again
// (news_frame_read); for ENODEV (the interface removed) it adds that frames
// will not be received until the program is restarted. EINTR says nothing.
void news_read_failed(bus_news &b, int error);
void news_frame_read(bus_news &b);

// A frame that could not be sent: "IFACE: a frame could not be sent: <reason>"
// once for each new reason; ENOBUFS adds that nobody acknowledges.
void news_write_failed(bus_news &b, int error);

// The kernel's count of frames the socket dropped, as a frame carried it or the
// socket gave it; a reading older than the one held is passed over. Counted
// (counted.h): the first "IFACE: N frames dropped, N in all: the receive queue
// was full: ..." with what to check, then "IFACE: N frames dropped, T in all".
void news_drops(bus_news &b, unsigned int count);

// The kernel's count of the frames socket s has dropped for want of room
// (SO_MEMINFO): true with *count; false where it does not tell. errno is kept.
bool socket_drops(int s, unsigned int *count);

// An error frame (linux/can/error.h), never printed: "IFACE: the controller is
// STATE..." once per change of state, "IFACE: the controller restarted: ...";
// overflows in the controller and bus errors counted: "IFACE: N controller
// overflows, T in all" (the first with the reason and what to check) and
// "IFACE: N bus errors, T in all" (the first with what to check); a missing
// acknowledgement is a bus error, and counted apart too (no_ack).
void news_error_frame(bus_news &b, const struct can_frame &f);

// At the end of a send cycle: asks socket s for its drop count (not when s is
// -1), then says the counts whose line is due (counted.h).
void news_cycle_end(bus_news &b, int s);

// At the end of the run: asks socket s for its drop count, then says what is not
// said yet (counted.h), so that the last "in all" of each is the total.
void news_last_counts(bus_news &b, int s);

// The bus's summary line, after news_last_counts:
//   "IFACE: in all: F frames printed, D dropped in the receive queue,
//    O controller overflows, B bus errors"
// and, when the controller was ERROR-WARNING or worse at some time (at start
// too), ", the controller is STATE" while it is still in its worst state, else
// ", the controller was WORST, is NOW".
void news_summary(bus_news &b, unsigned long long printed);

// The bus's verdict: true when it passed (a frame printed, none lost, no bus
// error, the controller never ERROR-WARNING or worse); else one line "IFACE:
// FAIL: " and the reasons, with what to check when no frame arrived.
bool news_verdict(bus_news &b, unsigned long long printed);
