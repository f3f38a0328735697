// The bench under load (--peer-load PERCENT): after each cycle's exchange, each
// bus the bench has is loaded one direction after the other, for load_ns each,
// at PERCENT of its limit; the two buses at the same time. CAN: numbered frames
// on sockets of the load's own, with identifiers of its own (neither can0's
// 0x123 nor the bench's 0x321), evenly spaced by each frame's own bits. RS485:
// numbered blocks, board to adapter with the direction line high, then adapter
// to board with it low. Every frame and block is counted, and each loss said
// with the place the kernel counted it in: the receiving socket's queue, the
// receiving controller, the receiving UART or its tty buffer; else the wire.
//
// The CAN side and the two buses' course here; the RS485 side in
// peer_load_serial.h. Called by the bench (peer.h) alone; it calls nothing of
// the bench's.
#pragma once

#include <sys/select.h>

// From the command line: 0 (no load), or 1 to 100.
extern long load_percent;
// True while a load is due or under way: the bench's poll calls in then.
extern bool load_on;

// Each direction's sending time: long enough for a receiver that falls behind
// to overflow.
static const long long load_ns = 1000000000;

// At the bench's set-up, with load_percent set: the interfaces (peer_iface
// nullptr without a CAN adapter) and their bit rate, the RS485 adapter's port
// and path (-1 and nullptr without one). Opens the load's two CAN sockets, each
// filtered on the other side's identifier. Returns 0; 1 after the failed call
// was said on stderr.
int load_init(const char *board_iface, const char *peer_iface, long bitrate, int adapter_fd,
              const char *adapter_path);

// Right after the board's transmission: a load is due once the exchange is over.
void load_due(void);

// The load's descriptors while it runs: added to set, the new nfds returned.
int load_read_set(fd_set *set, int nfds);

// On every poll while load_on: starts the load once exchange_over, reads what
// set marks (nullptr: nothing was ready), sends what is due by the clock, and
// moves each bus on; never waits.
void load_poll(const fd_set *set, bool exchange_over);

// A load under way ends now (a stop signal, the run's end): what arrived is
// counted, the direction line high again, the ports as they were.
void load_end(void);

// At the end of each send cycle, and of the run: the counted lines that are due.
void load_cycle(void);
void load_last_counts(void);

// One line a loaded direction with its totals; then the verdict: true when no
// loaded direction lost or garbled anything, else a FAIL line for each that did,
// with what to check by where the loss was.
void load_summary(void);
bool load_verdict(void);
