// The test bench: frames each way between can0 and the USB CAN adapter, counted, and the verdict.
#include "peer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bus_news.h"
#include "can_setup.h"
#include "counted.h"
#include "numbered.h"
#include "peer_load.h"
#include "peer_serial.h"

const char *peer_interface;
const char *peer_serial_device;
bool peer_on;
bool peer_busy;
unsigned peer_polls;

static const char *board_interface;
static int board_socket = -1;
static int peer_socket = -1;
static bus_news peer_news;
static bus_news board_sends;  // only for the board's failed writes, said after its name
static unsigned long long board_no_ack;  // can0's error frames saying nobody acknowledged

// The bench's frames (numbered.h): tag 0x01 to the board, 0x02 to the adapter.
static const canid_t to_board_id = 0x123, to_peer_id = 0x321;
static const unsigned char to_board_tag = 0x01, to_peer_tag = 0x02;

// One way on the bus.
struct direction {
    unsigned long seq;  // the last number sent; the frames tried
    unsigned long long sent, not_sent;
    arrivals got;
};
static direction to_board, to_peer;
// Error frames that tell of trouble, each side's: "no error at all" is a
// signature too.
static unsigned long long board_error_frames, peer_error_frames;

// A cycle's frames on their way: a USB adapter hands a frame over some
// milliseconds after the bus carried it. Till both are in (or the window
// closed) select() looks at the adapter's socket; then it is read every
// peer_look_every polls, since each descriptor in select() costs every poll. Its
// queue holds far more than the frames of peer_look_every polls: ours, one a
// cycle, and its error frames.
static bool frames_on_the_way;
static struct timespec frames_sent_at;

static void send_frame(int sock, direction &d, canid_t id, unsigned char tag, bus_news &news)
{
    struct can_frame f;
    numbered_frame(f, id, tag, ++d.seq);
    ssize_t n = write(sock, &f, sizeof(f));
    if (n == (ssize_t)sizeof(f)) {
        d.sent++;
    } else {
        d.not_sent++;
        news_write_failed(news, n < 0 ? errno : EIO);
    }
}

// A frame of the bench's for this direction: counted intact, or corrupted when
// its check does not hold.
static void frame_arrived(direction &d, const struct can_frame &f, canid_t id, unsigned char tag)
{
    unsigned long seq;
    int ours = numbered_seq(f, id, tag, &seq);
    if (ours == 0)
        d.got.corrupted++;
    else if (ours > 0)
        count_arrival(d.got, seq);
}

// Trouble: not a lost arbitration, which is the bus's way, nor a controller back
// to ERROR-ACTIVE.
static bool trouble(const struct can_frame &f)
{
    const canid_t classes = CAN_ERR_TX_TIMEOUT | CAN_ERR_PROT | CAN_ERR_TRX | CAN_ERR_ACK |
                            CAN_ERR_BUSOFF | CAN_ERR_BUSERROR;
    return (f.can_id & classes) ||
           ((f.can_id & CAN_ERR_CRTL) && (f.data[1] & ~CAN_ERR_CRTL_ACTIVE));
}

// After "no such device": what does exist, and where an adapter's interface comes from.
static void say_missing_adapter(void)
{
    char names[512];
    can_interfaces(names, sizeof(names), board_interface);  // the board's is no choice
    say_line("%s: no such interface; CAN interfaces here: %s. A USB CAN adapter shows up as a "
            "SocketCAN interface once it is plugged in and its driver loaded (ip link lists "
            "it): give that name to --peer-can",
            peer_interface, *names ? names : "none");
}

static int open_peer_can(long bitrate)
{
    news_start(peer_news, peer_interface, bitrate);
    news_start(board_sends, board_interface, bitrate);
    bring_link_up(peer_interface, bitrate);

    peer_socket = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (peer_socket < 0) {
        perror("socket PF_CAN failed");
        return 1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", peer_interface);
    if (ioctl(peer_socket, SIOCGIFINDEX, &ifr) < 0) {
        int error = errno;
        perror("ioctl failed");
        if (error == ENODEV)
            say_missing_adapter();
        return 1;
    }
    // Before bind, as for can0: no other frame is queued in between.
    struct can_filter filter = {to_peer_id, CAN_SFF_MASK};
    if (setsockopt(peer_socket, SOL_CAN_RAW, CAN_RAW_FILTER, &filter, sizeof(filter)) < 0) {
        perror("setsockopt failed");
        return 1;
    }
    can_err_mask_t err_mask = CAN_ERR_MASK;
    if (setsockopt(peer_socket, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &err_mask, sizeof(err_mask)) < 0)
        perror("setsockopt CAN_RAW_ERR_FILTER failed");
    struct sockaddr_can addr;
    memset(&addr, 0, sizeof(addr));
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(peer_socket, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
        perror("bind failed");
        return 1;
    }
    news_link(peer_news, ifr.ifr_ifindex);
    // A frame nobody acknowledges stays in the transmit queue; once it is full a
    // write fails at once instead of waiting, and the loop goes on.
    const int sockets[] = {peer_socket, board_socket};
    for (int sock : sockets) {
        int flags = fcntl(sock, F_GETFL);
        if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
            perror("fcntl O_NONBLOCK failed");
            return 1;
        }
    }
    return 0;
}

int PEER_INIT(const char *board_iface, long bitrate, int board_sock)
{
    if (!peer_interface && !peer_serial_device)
        return 0;
    board_interface = board_iface;
    board_socket = board_sock;
    if (peer_interface)
        warn_if_swapped(board_interface, peer_interface);
    if (peer_interface && open_peer_can(bitrate) != 0)
        return 1;
    if (peer_serial_device && serial_peer_init(peer_serial_device) != 0)
        return 1;
    if (load_percent && load_init(board_interface, peer_interface, bitrate,
                                  peer_serial_device ? serial_peer_fd() : -1,
                                  peer_serial_device) != 0)
        return 1;
    peer_on = true;
    return 0;
}

int PEER_Read_Set(fd_set *set, int nfds)
{
    if (peer_socket >= 0 && frames_on_the_way) {
        FD_SET(peer_socket, set);
        if (peer_socket + 1 > nfds)
            nfds = peer_socket + 1;
    }
    if (load_on)
        nfds = load_read_set(set, nfds);
    return serial_peer_read_set(set, nfds);
}

// What the adapter's socket holds (non-blocking), a bounded number of frames
// at a time so that an error storm cannot hold up can0's polls.
static void read_peer_socket(void)
{
    for (int i = 0; i < 64; i++) {
        struct can_frame f;
        ssize_t n = read(peer_socket, &f, sizeof(f));
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                news_read_failed(peer_news, errno);
            return;
        }
        if (n != (ssize_t)sizeof(f))
            return;
        news_frame_read(peer_news);
        if (f.can_id & CAN_ERR_FLAG) {
            peer_error_frames += trouble(f);
            news_error_frame(peer_news, f);
        } else {
            frame_arrived(to_peer, f, to_peer_id, to_peer_tag);
        }
    }
}

static bool all_in(const direction &d)
{
    return d.got.intact + d.got.corrupted >= d.sent;
}

void PEER_Poll(int ready, const fd_set *set)
{
    int saved = errno;  // the receiver tells a signal's EINTR by it
    bool look = peer_polls % peer_look_every == 0;
    if (peer_socket >= 0) {
        if (frames_on_the_way ? ready > 0 && FD_ISSET(peer_socket, set) : look)
            read_peer_socket();
        if (frames_on_the_way &&
            ((all_in(to_board) && all_in(to_peer)) || (look && peer_window_over(frames_sent_at))))
            frames_on_the_way = false;
    }
    serial_peer_poll(ready > 0 ? set : nullptr, look);
    if (load_on)
        load_poll(ready > 0 ? set : nullptr, serial_peer_over() && !frames_on_the_way);
    peer_busy = frames_on_the_way || !serial_peer_over() || load_on;
    errno = saved;
}

void PEER_Board_Frame(const struct can_frame &f)
{
    if (peer_socket < 0)
        return;
    if (f.can_id & CAN_ERR_FLAG) {
        board_error_frames += trouble(f);
        if (f.can_id & CAN_ERR_ACK)
            board_no_ack++;
    } else {
        frame_arrived(to_board, f, to_board_id, to_board_tag);
    }
}

void PEER_End_Exchange(void)
{
    serial_peer_end();
    load_end();
}

void PEER_Send(void)
{
    int saved = errno;  // the loop's check of stdout reports errno as a failed write left it
    serial_peer_start();
    if (peer_socket >= 0) {
        send_frame(peer_socket, to_board, to_board_id, to_board_tag, peer_news);
        send_frame(board_socket, to_peer, to_peer_id, to_peer_tag, board_sends);
        frames_on_the_way = true;
        clock_gettime(CLOCK_MONOTONIC, &frames_sent_at);
    }
    load_due();
    peer_busy = true;
    errno = saved;
}

void PEER_Cycle(void)
{
    if (peer_socket >= 0)
        news_cycle_end(peer_news, -1);
    load_cycle();
}

bool PEER_Exchange_Over(void)
{
    return serial_peer_over() && !frames_on_the_way;
}

bool PEER_Load_Over(void)
{
    return !load_on;
}

void PEER_Last_Counts(void)
{
    if (peer_socket >= 0)
        news_last_counts(peer_news, -1);
    load_last_counts();
}

static unsigned long long missing(const direction &d)
{
    unsigned long long got = d.got.intact + d.got.corrupted;
    return d.sent > got ? d.sent - got : 0;
}

static void say_direction(const char *from, const char *to, const direction &d)
{
    char not_sent[48] = "", duplicated[48] = "";
    if (d.not_sent)
        snprintf(not_sent, sizeof(not_sent), ", %llu not sent", d.not_sent);
    if (d.got.duplicated)
        snprintf(duplicated, sizeof(duplicated), ", %llu duplicated", d.got.duplicated);
    say_line("%s -> %s: in all: %llu frame%s sent%s, %llu arrived intact, %llu missing, %llu "
            "corrupted, %llu out of order%s",
            from, to, d.sent, plural(d.sent), not_sent, d.got.intact, missing(d), d.got.corrupted,
            d.got.out_of_order, duplicated);
}

void PEER_Summary(void)
{
    if (peer_socket >= 0) {
        say_direction(peer_interface, board_interface, to_board);
        say_direction(board_interface, peer_interface, to_peer);
    }
    serial_peer_summary();
    load_summary();
}

// Intact, every one, once, in order. A duplicate loses nothing, but a sound bus
// and controller deliver each frame once: it fails the direction, as a frame out
// of order does.
static bool direction_passed(const direction &d)
{
    return d.sent > 0 && d.not_sent == 0 && d.got.intact == d.sent && d.got.corrupted == 0 &&
           d.got.out_of_order == 0 && d.got.duplicated == 0;
}

// What to check, by what was seen both ways. The bus's own check passes a frame
// that a controller and its Pi garbled between them; a controller or driver
// reorders or repeats; only a node missing from the bus leaves frames
// unacknowledged; an SPI controller whose interrupt never reaches the Pi takes
// frames in that the Pi never hears of, and its driver, waiting for the interrupt
// to send the next frame, sends its first only; with the adapter on another bus
// nothing crosses and nothing is wrong. Else frames were lost on the way.
static const char advice_lost[] =
    "check the bit rate on both (--bitrate), CAN_H to CAN_H and CAN_L to CAN_L, 120 Ohm at both "
    "ends";
static const char advice_garbled[] =
    "check the board's seating on the header (its SPI): the bus passed a frame that was garbled "
    "between a controller and the Pi";
static const char advice_receiver[] =
    "check the receiving controller and its driver: on a sound bus each frame comes once, in "
    "order";
static const char advice_no_ack[] =
    "check that the other node is on the bus: the wires, the bit rate on both (--bitrate), the "
    "oscillator frequency in the overlay";
static const char advice_interrupt[] =
    "check interrupt= in the overlay: the Pi heard nothing from the board's controller after "
    "its first frame";
static const char advice_other_bus[] =
    "check that --peer-can is on the board's bus: nothing crossed either way, and no error was "
    "seen";

static bool none_arrived(const direction &d)
{
    return d.got.intact + d.got.corrupted + d.got.duplicated == 0;
}

// The board's first frame out, none after it, none of the adapter's in.
static bool interrupt_dead(void)
{
    return none_arrived(to_board) && to_peer.got.highest == 1 && to_peer.got.corrupted == 0;
}

static const char *advice(const direction &d, unsigned long long no_ack,
                          unsigned long long other_no_ack)
{
    if (d.got.corrupted)
        return advice_garbled;
    if (d.got.out_of_order || d.got.duplicated)
        return advice_receiver;
    if (no_ack || (other_no_ack && none_arrived(d)))
        return advice_no_ack;
    if (interrupt_dead())
        return advice_interrupt;
    if (none_arrived(to_board) && none_arrived(to_peer) && to_board.not_sent == 0 &&
        to_peer.not_sent == 0 && board_error_frames == 0 && peer_error_frames == 0)
        return advice_other_bus;
    return advice_lost;
}

static void say_direction_fail(const char *from, const char *to, const direction &d,
                               unsigned long long no_ack, unsigned long long other_no_ack)
{
    char text[256] = "";
    size_t used = 0;
    add_part(text, sizeof(text), &used, "%llu of %lu frame%s arrived", d.got.intact, d.seq,
             plural(d.seq));
    const struct {
        unsigned long long n;
        const char *what;
    } parts[] = {{d.not_sent, "not sent"},
                 {d.got.corrupted, "corrupted"},
                 {d.got.out_of_order, "out of order"},
                 {d.got.duplicated, "duplicated"}};
    for (const auto &p : parts)
        if (p.n)
            add_part(text, sizeof(text), &used, "%llu %s", p.n, p.what);
    if (no_ack)
        add_part(text, sizeof(text), &used, "no acknowledgement");
    say_line("%s -> %s: FAIL: %s: %s", from, to, text, advice(d, no_ack, other_no_ack));
}

bool PEER_Verdict(void)
{
    bool passed = true;
    if (peer_socket >= 0) {
        if (!direction_passed(to_board)) {
            say_direction_fail(peer_interface, board_interface, to_board, peer_news.no_ack,
                               board_no_ack);
            passed = false;
        }
        if (!direction_passed(to_peer)) {
            say_direction_fail(board_interface, peer_interface, to_peer, board_no_ack,
                               peer_news.no_ack);
            passed = false;
        }
    }
    bool serial_passed = serial_peer_verdict();
    bool load_passed = load_verdict();
    return passed && serial_passed && load_passed;
}
