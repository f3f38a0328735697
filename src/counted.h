// What repeats is counted, and said at a bounded rate: frames the socket dropped,
// overflows in the controller, bus errors, failed writes to the serial port.
// One rule for all of them, on one clock, the send cycle:
//   - the first is said at once, with its reason and what to check;
//   - after that a kind has a line only at the end of a send cycle (right after
//     its transmission), with the count since its last line and in all, numbers
//     only; not at the end of the cycle in which its last line was said. So a
//     kind has at most one line per send cycle, and a burst is said in full by
//     the end of the cycle after it, though nothing follows it;
//   - at the end of the run whatever is left is said at once, so that the last
//     "in all" is the run's total.
// Their lines, and every line of the run's end, go to stderr through say_line.
#pragma once

#include <cstddef>

struct counted {
    unsigned long long in_all;  // every one seen so far
    unsigned long long said;    // in_all as the last line said it
    unsigned long said_in;      // the send cycle of the last line; 0 before the first
};

// Ends the send cycle now: called once per cycle, after every count's line due
// at its end; the cycles are counted from 1.
void next_send_cycle(void);

// After c.in_all grew: true when nothing of the kind was said yet; the caller
// then says the first line, with the reason, now.
bool count_first(counted &c);

// At the end of a send cycle: true when c's line is due now, with *since the
// count it says; the caller says it.
bool count_due(counted &c, unsigned long long *since);

// At the end of the run: true when some of c is not said yet, with *since.
bool count_left(counted &c, unsigned long long *since);

// "s" for a count other than 1.
inline const char *plural(unsigned long long n)
{
    return n == 1 ? "" : "s";
}

// Appends ", " (unless text is empty so far) and the formatted part to text,
// whose first *used bytes are taken, and moves *used on; what does not fit is
// cut, and nothing is appended once text is full.
void add_part(char *text, size_t size, size_t *used, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// One line on stderr, its line end added, written whole: what stderr takes, then
// the rest. When stderr would block (O_NONBLOCK, as when it shares stdout's open
// file description and a stop signal made that non-blocking) it waits up to 1 s
// for room, each time it takes nothing; after that the rest of the line is left,
// so that a stderr nobody reads cannot hold up the end. A signal does not cut the
// line. errno is kept: the loop's check of stdout reports errno as a failed write
// left it.
void say_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
