// The test bench: the board's two buses against adapters of the same kinds on a
// PC or the same Pi. A USB CAN adapter on the same CAN bus (--peer-can) and a USB
// RS485 adapter wired to the board's A and B (--peer-serial). Each send cycle one
// numbered frame goes each way on CAN, and on RS485 the board's message reaches
// the adapter, whose reply the board hears with its transceiver turned round;
// every frame and byte is counted, and the run's verdict holds each direction.
//
// Called by main (set-up, the cycle's end, the end of the run) and by the CAN
// receiver's readiness check; it calls neither. Without a peer option nothing of
// it runs but the test of peer_on; between exchanges, the count of PEER_Idle.
#pragma once

#include <linux/can.h>
#include <sys/select.h>

// From the command line: the adapters' interface and port, nullptr when not given.
extern const char *peer_interface;
extern const char *peer_serial_device;
// True once PEER_INIT found a peer option: the receiver's poll then calls in.
extern bool peer_on;

// For the receiver's poll, owned here: true while a cycle's frames, its RS485
// exchange or a load is under way; and the polls, counted by PEER_Idle.
extern bool peer_busy;
extern unsigned peer_polls;
static const unsigned peer_look_every = 256;

// Counts the poll; true when the bench has nothing to do in it: nothing under
// way, and not one of the polls on which it looks (one in peer_look_every). The
// receiver then polls can0 alone, as without the bench: between exchanges the
// poll costs what it does without one.
inline bool PEER_Idle(void)
{
    return ++peer_polls % peer_look_every != 0 && !peer_busy;
}

// After CAN_INIT, before RS485_INIT (so that the adapter is open and flushed
// before the board's CR goes out), with can0's name, the bit rate for both, and
// can0's socket, on which the board's frames go out (made non-blocking: a full
// transmit queue fails the write, it never holds up the loop). The CAN adapter: a
// warning when can0 and it look swapped (can_setup.h), its link brought up as can0's is,
// a CAN_RAW socket filtered to 0x321 with error frames of every class, bound;
// the RS485 adapter: opened as the board's port is, flushed. Returns 0 (also
// without peers); 1 after the reason and what to do were said on stderr.
int PEER_INIT(const char *board_iface, long bitrate, int board_socket);

// The receiver's readiness check, on a poll that is not PEER_Idle: adds the
// bench's descriptors to set and returns the new highest descriptor + 1 (at
// least nfds); after select() returned ready (set as select left it), reads the
// ones marked and moves the RS485 exchange and the load on. errno is kept.
int PEER_Read_Set(fd_set *set, int nfds);
void PEER_Poll(int ready, const fd_set *set);

// Every frame can0 read and printed: one of the CAN adapter's is counted.
void PEER_Board_Frame(const struct can_frame &f);

// Right before the board's transmission, and at the end of a run: an RS485
// exchange still open ends now, the direction line high again.
void PEER_End_Exchange(void);

// Right after the board's transmission: one frame each way on CAN; the RS485
// exchange begins.
void PEER_Send(void);

// At the end of each send cycle: the CAN adapter's counted lines that are due.
void PEER_Cycle(void);

// True unless an RS485 exchange is open or the last cycle's CAN frames are
// still on their way (200 ms at most after they were sent); true without peers.
bool PEER_Exchange_Over(void);

// True unless a load (--peer-load) is due or under way; true without one. The
// next send cycle's countdown waits for it.
bool PEER_Load_Over(void);

// At the end of the run: the CAN adapter's counts not said yet; then one line
// a direction with its totals; and after a --cycles run the verdict: true when
// every direction passed, else a FAIL line for each that did not.
void PEER_Last_Counts(void);
void PEER_Summary(void);
bool PEER_Verdict(void);
