// The RS485 side of the bench's load (peer_load.h): numbered blocks, board to
// adapter with the direction line high, then, once the board's last stop bit is
// out, adapter to board with it low; the line high again after. Each sending
// port is non-blocking while it sends, and as it was after. Losses are placed
// by the receiving port's counts: overruns in its UART, in its tty buffer.
// Called by the load's coordinator alone, with the clock's reading (ns).
#pragma once

#include <sys/select.h>

#include "counted.h"

// The adapter's port and its path; the load's percent and each direction's
// sending time.
void serial_load_init(int adapter_fd, const char *adapter_path, long load_percent,
                      long long load_ns);

// After the exchange: board to adapter begins (nothing without init).
void serial_load_start(long long now);

// The port the load reads now: added to set, the new nfds returned.
int serial_load_read_set(fd_set *set, int nfds);

// Reads what set marks (nullptr: nothing), sends what is due, moves on; true
// while the load is under way.
bool serial_load_poll(const fd_set *set, long long now);

// Ends it now: what was counted stays, the direction line high again.
void serial_load_end(long long now);

// The counted lines that ready() finds due (count_due, count_left).
void serial_load_counts(bool (*ready)(counted &, unsigned long long *));

// A line each way with the totals; the verdict, a FAIL line for each way that failed.
void serial_load_summary(void);
bool serial_load_verdict(void);
