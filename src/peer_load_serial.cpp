// The bench's RS485 load: numbered blocks each way on the line, counted, and where a loss was.
#include "peer_load_serial.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "board_access.h"
#include "counted.h"
#include "numbered.h"
#include "rs485_sender.h"

// A USB adapter passes on what it heard after its latency timer (16 ms by
// default); the wait ends as soon as every block is in, so only a loss costs it.
static const long long serial_wait_ns = 1000000000;

// Turning it on keeps the old flags in saved_flags; turning it off puts exactly those back. A
// negative saved_flags means F_GETFL failed, so there is nothing to restore and that counts as
// success.
static bool set_nonblocking(int fd, bool on, int *saved_flags)
{
    if (on) {
        *saved_flags = fcntl(fd, F_GETFL);
        return *saved_flags >= 0 && fcntl(fd, F_SETFL, *saved_flags | O_NONBLOCK) == 0;
    }
    return *saved_flags < 0 || fcntl(fd, F_SETFL, *saved_flags) == 0;
}

// A block: the sync marker 0x7E 0xA5, its number (big-endian, 32 bits), eight
// bytes of a pattern that moves with the number, and the CRC of the fourteen
// before it (big-endian). A lost byte, a duplicate or a slip breaks a block,
// not only a wrong byte.
static const unsigned block_size = 16;
static const unsigned char sync0 = 0x7E, sync1 = 0xA5;
// 115200 baud, ten bits a byte (8N1).
static const long long line_bytes_per_s = 11520;

// One direction's state. The counts above the phase's fields run over the whole run;
// serial_way_start takes marks of them, and serial_way_finish works out one phase's losses from
// the difference.
struct serial_way {
    const char *from, *to;
    bool to_board;  // the receiving UART is the board's
    int send_fd, recv_fd;
    int send_flags;  // the sending port's flags before it was made non-blocking
    // The number of the last block made. It goes on from phase to phase, and the first block is
    // number 1.
    unsigned long seq;
    unsigned long long sent, not_sent, bytes_sent, bytes_arrived, send_ns;
    arrivals got;
    // The receiving port's overruns: in the UART, in the tty's buffer.
    unsigned long long overrun, buf_overrun;
    counted lost;
    int write_error_said;
    unsigned char out[block_size], in[block_size];
    unsigned out_at, out_len, in_len;
    // This phase's:
    long long start, next_at, wait_start;
    bool counters;
    struct serial_icounter_struct at_start;
    phase_mark phase;
    unsigned long long bytes_at_start, bytes_sent_at_start;
};
static serial_way serial_ways[2];  // board to adapter, adapter to board
static int serial_adapter_fd = -1;
static bool serial_loaded;
static long percent;
static long long phase_ns;
// One load runs sending, waiting, turning for way 0, then sending, waiting for way 1, and back to
// idle. serial_at says which way the step belongs to.
enum step { idle, sending, waiting, turning };
static step serial_step = idle;
static int serial_at;

static void make_block(serial_way &w)
{
    // Only the low 32 bits of the number go on the line, whatever the width of unsigned long.
    unsigned long seq = ++w.seq;
    w.out[0] = sync0;
    w.out[1] = sync1;
    for (int i = 0; i < 4; i++)
        w.out[2 + i] = (unsigned char)(seq >> (24 - 8 * i));
    // Block 1 multiplies 8 to 15, block 2 16 to 23, so the pattern runs on from block to block and
    // comes round again after 32 of them. Block 1 begins 8 * 0x9D = 0x4E8, kept as 0xE8, then 9 *
    // 0x9D = 0x585, kept as 0x85.
    for (int i = 0; i < 8; i++)
        w.out[6 + i] = (unsigned char)((seq * 8 + (unsigned)i) * 0x9D);
    uint16_t crc = crc16(w.out, block_size - 2);
    w.out[14] = (unsigned char)(crc >> 8);
    w.out[15] = (unsigned char)crc;
    // out_at below out_len is what marks a block as still to be written, here and in serial_poll.
    w.out_at = 0;
    w.out_len = block_size;
}

// What is left of the block goes out as the port takes it; a full port
// (EAGAIN) keeps it for a later poll.
static void write_block(serial_way &w)
{
    ssize_t n = write(w.send_fd, w.out + w.out_at, w.out_len - w.out_at);
    if (n > 0) {
        w.out_at += (unsigned)n;
        w.bytes_sent += (unsigned long long)n;
        // A block counts as sent only when the port has taken its last byte; bytes_sent also holds
        // those of a block cut short.
        if (w.out_at == w.out_len)
            w.sent++;
        return;
    }
    // A write that takes nothing without an error leaves errno unset, so EIO stands in for it.
    int error = n < 0 ? errno : EIO;
    if (error == EAGAIN || error == EINTR)
        return;
    // The rest of a failed block is given up: with out_at at out_len the next due time makes a new
    // block instead of trying this one for ever.
    w.not_sent++;
    w.out_at = w.out_len;
    // The same error is said once until a different one comes, as a dead port would fail on each
    // block.
    if (error != w.write_error_said)
        say_line("serial: %s: a block of the load could not be written: %s", w.from,
                 strerror(error));
    w.write_error_said = error;
}

static void serial_send_due(serial_way &w, long long now)
{
    // The rest of a begun block goes first, whatever the time: a new block would overwrite it in
    // out and leave half a block on the line.
    if (w.out_at < w.out_len) {
        write_block(w);
        return;
    }
    if (now < w.next_at)
        return;
    make_block(w);
    write_block(w);
    // The time from block to block that fills the asked share of the line: at 100 percent 16 bytes
    // take 1388888 ns, at 50 percent 2777777 ns. percent divides here, so it must not be zero.
    long long interval = (long long)block_size * 1000000000LL * 100 / (line_bytes_per_s * percent);
    w.next_at = next_due(w.next_at, interval, now);
}

// After a block that failed its check: the next sync marker among its bytes, if any.
static void resync(serial_way &w)
{
    // The search starts at 1, so at least one byte goes and in_len falls below block_size again. A
    // sync0 in the last place is kept as a possible half marker. With one byte lost, the sixteen
    // hold fifteen of the broken block and the next one's 0x7E: k stops at 15 and the next block
    // is read whole. With no marker found, k reaches in_len and the buffer empties.
    unsigned k = 1;
    while (k < w.in_len && !(w.in[k] == sync0 && (k + 1 == w.in_len || w.in[k + 1] == sync1)))
        k++;
    memmove(w.in, w.in + k, w.in_len - k);
    w.in_len -= k;
}

// in_len is the place in the block: the first two bytes must be the marker, then the block fills
// up to its CRC. Each path leaves in_len below block_size, so the next byte has room.
static void take_byte(serial_way &w, unsigned char b)
{
    w.bytes_arrived++;
    w.in[w.in_len++] = b;
    // Bytes outside a block are dropped and show in bytes_arrived only; a block whose marker was
    // hit is therefore missing, not corrupted.
    if (w.in_len == 1 && b != sync0) {
        w.in_len = 0;
        return;
    }
    // In 0x7E 0x7E 0xA5 the second 0x7E may be the true start. in[0] already holds that value, so
    // setting in_len to 1 is enough.
    if (w.in_len == 2 && b != sync1) {
        w.in_len = b == sync0 ? 1 : 0;
        return;
    }
    if (w.in_len < block_size)
        return;
    if (crc16(w.in, block_size - 2) != (uint16_t)(w.in[14] << 8 | w.in[15])) {
        w.got.corrupted++;
        resync(w);
        return;
    }
    count_arrival(w.got, (unsigned long)w.in[2] << 24 | (unsigned long)w.in[3] << 16 |
                             (unsigned long)w.in[4] << 8 | w.in[5]);
    w.in_len = 0;
}

static void serial_read(serial_way &w)
{
    // One read a poll, at most 256 bytes; an error or an empty read leaves the loop with nothing
    // to do. The receiving port is not made non-blocking here, so this is called only when the set
    // marks it.
    unsigned char buf[256];
    ssize_t n = read(w.recv_fd, buf, sizeof(buf));
    for (ssize_t i = 0; i < n; i++)
        take_byte(w, buf[i]);
}

static void serial_way_start(serial_way &w, long long now)
{
    w.send_fd = w.to_board ? serial_adapter_fd : fd;
    w.recv_fd = w.to_board ? fd : serial_adapter_fd;
    w.start = now;
    w.next_at = now;
    // A block left half read or half written by an earlier phase is dropped, so it cannot run into
    // this one.
    w.in_len = 0;
    w.out_at = w.out_len = 0;
    mark_phase(w.phase, w.got, w.sent);
    w.bytes_at_start = w.bytes_arrived;
    w.bytes_sent_at_start = w.bytes_sent;
    // Without the driver's counts the phase runs all the same, and its overruns stay at zero.
    w.counters = ioctl(w.recv_fd, TIOCGICOUNT, &w.at_start) == 0;
    if (!set_nonblocking(w.send_fd, true, &w.send_flags))
        perror("fcntl O_NONBLOCK failed");
}

static const char advice_uart_board[] =
    "check what else keeps the Pi busy: the board's UART overran; the mini UART's FIFO is "
    "shallower than the PL011's (dtoverlay=disable-bt or miniuart-bt gives GPIO 14/15 the PL011)";
static const char advice_uart_adapter[] =
    "check the adapter: its UART overran (its driver, its USB port, another load on the Pi's CPU)";
static const char advice_tty_buffer[] =
    "check what else keeps the Pi busy (top): the program did not read the port in time";
static const char advice_wire[] =
    "check the wires (a loose one?), A to A and B to B, termination (120 Ohm at both ends)";
static const char advice_swapped[] =
    "check A and B (swapped?) and the baud rate: bytes arrived, but no block intact";
static const char advice_garbled_from_board[] =
    "check the board's baud rate (the mini UART's clock is tied to the core's: core_freq fixed, "
    "or the PL011), termination: the mini UART cannot tell a frame or parity error, so bytes "
    "garbled from the board show at the adapter only";
static const char advice_garbled_to_board[] =
    "check termination (120 Ohm at both ends), the wires, the adapter's baud rate";
static const char advice_none_written[] = "check the sending port";

// Adds the overruns to the text and lets them replace the caller's advice, the UART's before the
// tty buffer's; with neither, that advice stands. It serves one phase's counts and the run's
// totals alike.
static void serial_where(const serial_way &w, char *text, size_t size, size_t *used,
                         unsigned long long overrun, unsigned long long buf_overrun,
                         const char **advice)
{
    if (overrun)
        add_part(text, size, used, "%llu overrun%s in %s's UART", overrun, plural(overrun), w.to);
    if (buf_overrun)
        add_part(text, size, used, "%llu in %s's tty buffer", buf_overrun, w.to);
    if (overrun)
        *advice = w.to_board ? advice_uart_board : advice_uart_adapter;
    else if (buf_overrun)
        *advice = advice_tty_buffer;
}

// Bytes came, nine in ten or more, but no block held: the line inverts or
// garbles every byte.
static bool mostly_arrived(unsigned long long arrived, unsigned long long sent)
{
    // In whole numbers: 90 of 100 bytes gives 900 >= 900, true; 89 gives 890, false.
    return sent > 0 && arrived * 10 >= sent * 9;
}

static void serial_way_finish(serial_way &w, bool say)
{
    struct serial_icounter_struct now;
    unsigned long long overrun = 0, buf_overrun = 0;
    if (w.counters && ioctl(w.recv_fd, TIOCGICOUNT, &now) == 0) {
        overrun = count_since((unsigned)now.overrun, (unsigned)w.at_start.overrun);
        buf_overrun = count_since((unsigned)now.buf_overrun, (unsigned)w.at_start.buf_overrun);
    }
    // Added before the early returns below, so the totals keep overruns of a phase that lost no
    // block or is not spoken of.
    w.overrun += overrun;
    w.buf_overrun += buf_overrun;
    if (!set_nonblocking(w.send_fd, false, &w.send_flags))
        perror("fcntl failed");
    unsigned long long got = w.got.intact + w.got.corrupted - w.phase.arrived;
    unsigned long long corrupted = w.got.corrupted - w.phase.corrupted;
    unsigned long long lost = phase_missing(w.phase, w.got, w.sent) + corrupted;
    if (lost == 0)
        return;
    w.lost.in_all += lost;
    // With say false the loss is still in w.lost, for serial_load_counts to tell, and count_first
    // is not asked at all.
    if (!say || !count_first(w.lost))
        return;
    char text[256] = "";
    size_t used = 0;
    // Later findings replace earlier ones: the wires, then garbled blocks, then swapped lines when
    // no block at all was made out, and last the overruns.
    const char *advice = advice_wire;
    if (corrupted)
        advice = w.to_board ? advice_garbled_to_board : advice_garbled_from_board;
    if (got == 0 && mostly_arrived(w.bytes_arrived - w.bytes_at_start,
                                   w.bytes_sent - w.bytes_sent_at_start))
        advice = advice_swapped;
    serial_where(w, text, sizeof(text), &used, overrun, buf_overrun, &advice);
    say_units_lost(w.from, w.to, "block", lost, w.lost, text, advice);
}

// The board's port has sent its last bit: the adapter's is a USB device's, its
// own timing.
static bool serial_all_out(const serial_way &w)
{
    return w.to_board || RS485_All_Out();
}

static void serial_poll(long long now)
{
    // Moves the current way on by at most one write or one change of way a call; it never waits,
    // but returns and looks again at the next poll.
    serial_way &w = serial_ways[serial_at];
    if (serial_step == turning) {
        // The transceiver turns round once the board's last stop bit is out;
        // what the board heard of itself is dropped.
        if (!RS485_All_Out() && now - w.wait_start < serial_wait_ns)
            return;
        // The flush comes before the adapter's first block; done later, it would throw away blocks
        // of the load.
        tcflush(fd, TCIFLUSH);
        digitalWrite(direction_gpio, LOW);
        serial_at = 1;
        serial_way_start(serial_ways[1], now);
        serial_step = sending;
        return;
    }
    if (serial_step == sending) {
        if (now - w.start < phase_ns) {
            serial_send_due(w, now);
            return;
        }
        // The sending time alone goes into the rate, not the waiting. The poll then falls through
        // to the waiting checks below.
        w.send_ns += phase_ns;
        w.wait_start = now;
        serial_step = waiting;
    }
    // The block begun goes out whole; then the last bytes' way to the adapter.
    if (w.out_at < w.out_len && now - w.wait_start < serial_wait_ns) {
        write_block(w);
        return;
    }
    // Ends as soon as no block of the phase is missing, or one second after the sending ended.
    if (phase_missing(w.phase, w.got, w.sent) > 0 && now - w.wait_start < serial_wait_ns)
        return;
    // Counted from the same wait_start, so the board's UART has up to two seconds in all to empty.
    if (!serial_all_out(w) && now - w.wait_start < 2 * serial_wait_ns)
        return;
    serial_way_finish(w, true);
    if (serial_at == 0) {
        // The turn gets a wait of its own, a fresh second from here.
        w.wait_start = now;
        serial_step = turning;
    } else {
        // Only now, with the adapter's blocks in or given up, may the board drive the line again.
        digitalWrite(direction_gpio, HIGH);
        tcflush(serial_adapter_fd, TCIFLUSH);  // what the adapter heard of itself
        serial_step = idle;
    }
}

void serial_load_init(int adapter_fd, const char *adapter_path, long load_percent,
                      long long load_ns)
{
    // The paths are kept as pointers, not copied: adapter_path must live as long as the load's
    // lines are said.
    serial_adapter_fd = adapter_fd;
    percent = load_percent;
    phase_ns = load_ns;
    serial_way &down = serial_ways[0], &up = serial_ways[1];
    down.from = up.to = serial_device;
    down.to = up.from = adapter_path;
    up.to_board = true;
    serial_loaded = true;
}

void serial_load_start(long long now)
{
    if (!serial_loaded)
        return;
    // The direction line is not set here: it must be high already, as RS485_INIT and the end of an
    // exchange leave it.
    serial_at = 0;
    serial_way_start(serial_ways[0], now);
    serial_step = sending;
}

int serial_load_read_set(fd_set *set, int nfds)
{
    // While turning, the board's port is not read, so what it heard of itself is not counted
    // before the flush.
    if (serial_step != sending && serial_step != waiting)
        return nfds;
    int r = serial_ways[serial_at].recv_fd;
    FD_SET(r, set);
    return r + 1 > nfds ? r + 1 : nfds;
}

bool serial_load_poll(const fd_set *set, long long now)
{
    if (serial_step == idle)
        return false;
    // Reading comes before serial_poll, so the last block's arrival can end the wait in this same
    // poll.
    if (set && (serial_step == sending || serial_step == waiting) &&
        FD_ISSET(serial_ways[serial_at].recv_fd, set))
        serial_read(serial_ways[serial_at]);
    serial_poll(now);
    return serial_step != idle;
}

void serial_load_end(long long now)
{
    if (serial_step == idle)
        return;
    serial_way &w = serial_ways[serial_at];
    // A phase cut short adds only the time it ran, which keeps the rate true; in the waiting step
    // serial_poll has already added it.
    if (serial_step == sending)
        w.send_ns += now - w.start < phase_ns ? now - w.start : phase_ns;
    // While turning, way 0 is finished already; a second finish would count its losses and
    // overruns twice.
    if (serial_step != turning)
        serial_way_finish(w, false);
    if (serial_at == 1)
        digitalWrite(direction_gpio, HIGH);
    serial_step = idle;
}

void serial_load_counts(bool (*ready)(counted &, unsigned long long *))
{
    unsigned long long n;
    if (serial_loaded)
        for (serial_way &w : serial_ways)
            if (ready(w.lost, &n))
                say_units_lost(w.from, w.to, "block", n, w.lost);
}

void serial_load_summary(void)
{
    if (serial_loaded)
        for (const serial_way &w : serial_ways) {
            char not_sent[48] = "";
            if (w.not_sent)
                snprintf(not_sent, sizeof(not_sent), ", %llu not sent", w.not_sent);
            say_line("%s -> %s: load: %llu block%s sent%s, %llu byte%s, %llu arrived intact, "
                     "%llu missing, %llu corrupted, %llu out of order, %llu byte%s arrived, %llu "
                     "bytes/s (%llu%% of the line at 115200 baud), overruns in %s's UART: %llu, "
                     "in its tty buffer: %llu",
                     w.from, w.to, w.sent, plural(w.sent), not_sent, w.bytes_sent,
                     plural(w.bytes_sent), w.got.intact, arrivals_missing(w.got, w.sent),
                     w.got.corrupted, w.got.out_of_order, w.bytes_arrived, plural(w.bytes_arrived),
                     per_second(w.bytes_sent, w.send_ns),
                     percent_of(w.bytes_sent, w.send_ns, line_bytes_per_s), w.to, w.overrun,
                     w.buf_overrun);
        }
}

static bool serial_way_verdict(const serial_way &w)
{
    if (arrivals_passed(w.got, w.sent, w.not_sent))
        return true;
    char text[384] = "";
    size_t used = 0;
    arrival_parts(text, sizeof(text), &used, w.got, w.sent, w.not_sent, "block");
    add_part(text, sizeof(text), &used, "%llu of %llu byte%s arrived", w.bytes_arrived,
             w.bytes_sent, plural(w.bytes_sent));
    // Stands when no block went out whole. Otherwise the choice goes as in serial_way_finish, but
    // over the run's totals, so an overrun in one phase alone decides the advice.
    const char *advice = advice_none_written;
    if (w.sent > 0) {
        if (w.got.corrupted)
            advice = w.to_board ? advice_garbled_to_board : advice_garbled_from_board;
        else if (arrivals_missing(w.got, w.sent))
            advice = advice_wire;
        if (w.got.intact == 0 && mostly_arrived(w.bytes_arrived, w.bytes_sent))
            advice = advice_swapped;
    }
    serial_where(w, text, sizeof(text), &used, w.overrun, w.buf_overrun, &advice);
    say_line("%s -> %s: load: FAIL: %s: %s", w.from, w.to, text, advice);
    return false;
}

bool serial_load_verdict(void)
{
    // Stays true without serial_load_init. Below, the verdict is called before all is tested, so a
    // failure of the first way does not hide the second's FAIL line.
    bool all = true;
    if (serial_loaded)
        for (const serial_way &w : serial_ways)
            all = serial_way_verdict(w) && all;
    return all;
}
