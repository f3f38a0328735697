// Numbered frames and blocks: their check, count, pace and loss line, a frame's bits on the bus.
#include "numbered.h"

#include <cstring>

// Builds and checks numbered CAN frames, tallies which numbers arrived, and turns the tallies into
// missing counts, a pass decision and report text. A sender fills a frame with numbered_frame; a
// receiver gives it to numbered_seq and hands an accepted number to count_arrival, while a failed
// check is left for the caller to add to corrupted. No state is kept here: the arrivals, marks and
// times belong to the caller.
uint16_t crc16(const unsigned char *p, size_t n)
{
    uint16_t crc = 0xFFFF;
    while (n--) {
        crc ^= (uint16_t)(*p++ << 8);
        for (int bit = 0; bit < 8; bit++)
            crc = crc & 0x8000 ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
    }
    return crc;
}

// The width of arrivals.seen in bits; the shifts below rely on the two being equal.
static const unsigned seen_span = 64;

// With highest 5, number 7 shifts seen by 2 and leaves bit 1 clear for 6. When 6 then comes it is
// out of order and intact; a second 6 finds its bit set and is a duplicate.
void count_arrival(arrivals &a, unsigned long seq)
{
    // In a zeroed arrivals highest is 0, so numbering has to start at 1 for the first unit to
    // count as in order.
    if (seq > a.highest) {
        unsigned long ahead = seq - a.highest;
        // Shifting a 64-bit value by 64 or more is undefined, so a jump that far empties the
        // window instead.
        a.seen = (ahead < seen_span ? a.seen << ahead : 0) | 1;
        a.highest = seq;
        a.intact++;
        return;
    }
    unsigned long back = a.highest - seq;
    if (back < seen_span && (a.seen >> back & 1)) {
        a.duplicated++;
        return;
    }
    // A number older than the window is not added to intact, so arrivals_missing still counts it.
    a.out_of_order++;
    if (back < seen_span) {
        a.seen |= (uint64_t)1 << back;
        a.intact++;
    }
}

static const unsigned char mark = 0xA5;

// Only the low 32 bits of seq travel in the frame.
void numbered_frame(struct can_frame &f, canid_t id, unsigned char tag, unsigned long seq)
{
    memset(&f, 0, sizeof(f));
    f.can_id = id;
    f.can_dlc = 8;
    f.data[0] = mark;
    f.data[1] = tag;
    for (int i = 0; i < 4; i++)
        f.data[2 + i] = (unsigned char)(seq >> (24 - 8 * i));
    uint16_t crc = crc16(f.data, 6);
    f.data[6] = (unsigned char)(crc >> 8);
    f.data[7] = (unsigned char)crc;
}

int numbered_seq(const struct can_frame &f, canid_t id, unsigned char tag, unsigned long *seq)
{
    // The whole can_id is compared, so a frame with any flag set is -1 as well, not a failed
    // check.
    if (f.can_id != id || f.can_dlc != 8 || f.data[0] != mark || f.data[1] != tag)
        return -1;
    if (crc16(f.data, 6) != (uint16_t)(f.data[6] << 8 | f.data[7]))
        return 0;
    *seq = (unsigned long)f.data[2] << 24 | (unsigned long)f.data[3] << 16 |
           (unsigned long)f.data[4] << 8 | f.data[5];
    return 1;
}

// Eight data bytes give 98 bits before stuffing, so 111 plus the stuff bits in all.
unsigned frame_bits(const struct can_frame &f)
{
    // Start of frame, identifier, RTR, IDE, r0, DLC, data, then the CRC-15 of them.
    unsigned char bits[1 + 11 + 3 + 4 + 64 + 15];
    unsigned n = 0;
    // Keeps the data loop inside f.data and bits.
    unsigned dlc = f.can_dlc > 8 ? 8 : f.can_dlc;
    bits[n++] = 0;
    for (int i = 10; i >= 0; i--)
        bits[n++] = (f.can_id >> i) & 1;
    bits[n++] = 0;
    bits[n++] = 0;
    bits[n++] = 0;
    for (int i = 3; i >= 0; i--)
        bits[n++] = (dlc >> i) & 1;
    for (unsigned byte = 0; byte < dlc; byte++)
        for (int i = 7; i >= 0; i--)
            bits[n++] = (f.data[byte] >> i) & 1;
    unsigned crc = 0;
    // The bound is n as it stands before the CRC bits are appended: the CRC covers unstuffed bits
    // only.
    for (unsigned i = 0; i < n; i++) {
        unsigned next = bits[i] ^ ((crc >> 14) & 1);
        crc = (crc << 1) & 0x7FFF;
        if (next)
            crc ^= 0x4599;
    }
    for (int i = 14; i >= 0; i--)
        bits[n++] = (crc >> i) & 1;
    // A stuff bit is the complement of the five before it, and starts the next run.
    unsigned stuffed = 0, run = 1;
    unsigned char last = bits[0];
    for (unsigned i = 1; i < n; i++) {
        if (bits[i] == last) {
            run++;
        } else {
            last = bits[i];
            run = 1;
        }
        if (run == 5) {
            stuffed++;
            last = !last;
            run = 1;
        }
    }
    // CRC delimiter, ACK slot and delimiter, end of frame (7), intermission (3).
    return n + stuffed + 13;
}

unsigned long long count_since(unsigned long long now, unsigned long long then)
{
    return now > then ? now - then : 0;
}

// A late unit within the window is already in intact; duplicates are left out, so they cannot hide
// a loss.
unsigned long long arrivals_missing(const arrivals &a, unsigned long long sent)
{
    return count_since(sent, a.intact + a.corrupted);
}

bool arrivals_passed(const arrivals &a, unsigned long long sent, unsigned long long not_sent)
{
    // A way on which nothing was sent does not pass.
    return sent > 0 && not_sent == 0 && a.intact == sent && a.corrupted == 0 &&
           a.out_of_order == 0 && a.duplicated == 0;
}

void arrival_parts(char *text, size_t size, size_t *used, const arrivals &a,
                   unsigned long long sent, unsigned long long not_sent, const char *unit)
{
    add_part(text, size, used, "%llu of %llu %s%s arrived intact", a.intact, sent, unit,
             plural(sent));
    const struct {
        unsigned long long n;
        const char *what;
    } parts[] = {{arrivals_missing(a, sent), "missing"},
                 {a.corrupted, "corrupted"},
                 {a.out_of_order, "out of order"},
                 {a.duplicated, "duplicated"},
                 {not_sent, "not sent"}};
    for (const auto &p : parts)
        if (p.n)
            add_part(text, size, used, "%llu %s", p.n, p.what);
}

void mark_phase(phase_mark &m, const arrivals &a, unsigned long long sent)
{
    m.sent = sent;
    m.arrived = a.intact + a.corrupted;
    m.corrupted = a.corrupted;
}

unsigned long long phase_missing(const phase_mark &m, const arrivals &a, unsigned long long sent)
{
    // Marked at 100 sent and 98 arrived, now 150 and 145: 50 less 47 leaves 3. Stragglers from
    // before the mark count as arrivals here, hence the clamp at 0.
    return count_since(sent - m.sent, a.intact + a.corrupted - m.arrived);
}

void say_units_lost(const char *from, const char *to, const char *unit, unsigned long long n,
                    const counted &c, const char *where, const char *advice)
{
    // Without advice, where is ignored; with it, where is dereferenced and must not be null.
    if (!advice) {
        say_line("%s -> %s: load: %llu %s%s missing or corrupted, %llu in all", from, to, n, unit,
                 plural(n), c.in_all);
        return;
    }
    say_line("%s -> %s: load: %llu %s%s missing or corrupted, %llu in all%s%s: %s", from, to, n,
             unit, plural(n), c.in_all, *where ? ": " : "", where, advice);
}

long long next_due(long long due, long long interval, long long now)
{
    due += interval;
    // With due 100 and interval 10, now 115 gives 110, already past, so the next unit catches up;
    // now 121 gives 121.
    return due + interval < now ? now : due;
}

unsigned long long per_second(unsigned long long n, unsigned long long ns)
{
    // Long double keeps n * 1e9 from overflowing 64 bits; adding 0.5 rounds the cut to the
    // nearest.
    return ns ? (unsigned long long)((long double)n * 1e9L / ns + 0.5L) : 0;
}

unsigned long long percent_of(unsigned long long n, unsigned long long ns, long long limit)
{
    // 1e11 is 1e9 ns a second times 100 percent: 125000 units in one second against a limit of
    // 250000 give 50. The limit must not be 0.
    return ns ? (unsigned long long)((long double)n * 1e11L / ((long double)ns * limit) + 0.5L)
              : 0;
}
