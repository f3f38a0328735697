// The bench's RS485 side (peer.h): the USB RS485 adapter on the board's A and B,
// and the exchange of each send cycle. The board's message goes out with the
// direction line high and is checked at the adapter; once it has left the UART,
// the board's transceiver is turned round (the line low), the adapter replies
// and the board's port checks what it hears; then the line is high again.
// Driven from the polls, never waiting; the windows are CLOCK_MONOTONIC.
#pragma once

#include <sys/select.h>
#include <time.h>

// True once one of the bench's windows (200 ms) has passed since start, on
// CLOCK_MONOTONIC.
bool peer_window_over(const struct timespec &start);

// Opens the adapter's port as the board's is (board_access.h) and flushes it.
// Returns 0; 1 after its reason and what to do were said on stderr.
int serial_peer_init(const char *device);

// The adapter's port, once open.
int serial_peer_fd(void);

// The descriptors the open exchange reads: added to set, the new nfds returned.
int serial_peer_read_set(fd_set *set, int nfds);

// Reads what set marks (nullptr: nothing was ready) and moves the exchange on;
// the UART's state and the windows' ends are looked at only when look is true.
void serial_peer_poll(const fd_set *set, bool look);

// Right after the board's transmission: the exchange of this cycle begins.
void serial_peer_start(void);

// An open exchange ends now, the direction line high again.
void serial_peer_end(void);

bool serial_peer_over(void);

// One line each way with the run's totals; then the verdict, a FAIL line for
// each way that did not pass.
void serial_peer_summary(void);
bool serial_peer_verdict(void);
