// The CAN receiver: the socket's set-up, its reads and the prints of the frames;
// what the kernel says of the bus goes to the bus's news (bus_news.h).
#include "can_receiver.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bus_news.h"
#include "can_setup.h"
#include "peer.h"
#include "system_files.h"

const char *can_interface = "can0";
long can_bitrate = 250000;
int s;
struct can_frame frame;

static unsigned long long printed;  // frames printed so far
static bus_news news;

// A burst outlasts the default queue (about 256 frames, 0.11 s at 250 kbit/s)
// whenever the reader of stdout lags; the most an unprivileged process may ask
// for doubles it, and a full-size pipe holds about two seconds of prints.
// Each step is best effort: without it the program still works, only with less
// headroom.
static void deepen_buffers(void)
{
    deepen_queue(s);

    struct stat st;
    if (fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) {
        long pipe_max = proc_number("/proc/sys/fs/pipe-max-size");
        int size = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
        if (pipe_max > size && fcntl(STDOUT_FILENO, F_SETPIPE_SZ, (int)pipe_max) < 0)
            perror("fcntl F_SETPIPE_SZ failed");
    }
}

// After "no such device": what does exist, and what a Pi needs for its controller.
static void say_missing_interface(void)
{
    char names[512];
    can_interfaces(names, sizeof(names));
    fprintf(stderr,
            "%s: no such interface; CAN interfaces here: %s. On a Raspberry Pi the CAN "
            "controller needs SPI and its overlay in config.txt: dtparam=spi=on and "
            "dtoverlay=mcp2515-can0,oscillator=...,interrupt=... (see README.md in the "
            "program's source, or man can-rs485-demo once installed)\n",
            can_interface, *names ? names : "none");
}

int CAN_INIT(void)
{
    struct sockaddr_can addr;
    struct ifreq ifr;
    struct can_filter rfilter[1];
    int on = 1;

    memset(&frame, 0, sizeof(frame));
    news_start(news, can_interface, can_bitrate);

    bring_link_up(can_interface, can_bitrate);
    printf("this is a can receive demo\r\n");

    s = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (s < 0) {
        int error = errno;
        perror("socket PF_CAN failed");
        // A kernel built without CAN, or whose CAN modules cannot be loaded (a
        // container's, some cloud machines'), has no such address family.
        if (error == EAFNOSUPPORT)
            fputs("this kernel has no CAN sockets (Raspberry Pi OS's has them); on a PC "
                  "without the board, scripts/emulate in the program's source runs it on an "
                  "emulated board\n",
                  stderr);
        return 1;
    }

    memset(&ifr, 0, sizeof(ifr));
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", can_interface);
    if (ioctl(s, SIOCGIFINDEX, &ifr) < 0) {
        int error = errno;
        perror("ioctl failed");
        if (error == ENODEV)
            say_missing_interface();
        return 1;
    }

    // A new raw socket receives every identifier; the filter goes on before bind so
    // that no other frame can be queued in between.
    rfilter[0].can_id = 0x123;
    rfilter[0].can_mask = CAN_SFF_MASK;
    if (setsockopt(s, SOL_CAN_RAW, CAN_RAW_FILTER, &rfilter, sizeof(rfilter)) < 0) {
        perror("setsockopt failed");
        return 1;
    }

    deepen_buffers();
    // With this, every frame carries the number of frames the socket has dropped
    // so far for want of room: the only way to tell such losses from a quiet bus.
    if (setsockopt(s, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on)) < 0)
        perror("setsockopt SO_RXQ_OVFL failed");
    // Error frames (state changes, overflows in the controller, bus errors) reach
    // only a socket that asks for them, past its identifier filter.
    can_err_mask_t err_mask = CAN_ERR_MASK;
    if (setsockopt(s, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &err_mask, sizeof(err_mask)) < 0)
        perror("setsockopt CAN_RAW_ERR_FILTER failed");

    memset(&addr, 0, sizeof(addr));
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(s, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
        perror("bind failed");
        return 1;
    }

    news_link(news, ifr.ifr_ifindex);
    return 0;
}

// The print's fixed pieces; the buffer is sized from them and the widest fields,
// so no frame can overrun it.
static const char print_head[] = "\r\nCAN Read Data:\r\ncan_id = 0x";
static const char print_dlc[] = "\r\ncan_dlc = ";
static const char print_dlc_end[] = " \r\n";
static const char print_data[] = "CAN Read data[0] = ";
static const size_t print_data_index = sizeof("CAN Read data[") - 1;
static const char print_data_end[] = "\r\n";
static const size_t longest_print =
    (sizeof(print_head) - 1) + 8 + (sizeof(print_dlc) - 1) + 3 + (sizeof(print_dlc_end) - 1) +
    8 * ((sizeof(print_data) - 1) + 2 + (sizeof(print_data_end) - 1));
static char text[longest_print];

template <size_t N>
static char *put(char *p, const char (&piece)[N])
{
    memcpy(p, piece, N - 1);
    return p + N - 1;
}

// value in hexadecimal without leading zeros, at least one digit.
static char *put_hex(char *p, unsigned long value, int max_digits, const char *digits)
{
    int shift = (max_digits - 1) * 4;
    while (shift > 0 && ((value >> shift) & 0xF) == 0)
        shift -= 4;
    for (; shift >= 0; shift -= 4)
        *p++ = digits[(value >> shift) & 0xF];
    return p;
}

static size_t format_frame(void)
{
    char *p = put(text, print_head);
    p = put_hex(p, frame.can_id, 8, "0123456789ABCDEF");
    p = put(p, print_dlc);
    unsigned dlc = frame.can_dlc;
    if (dlc >= 100)
        *p++ = (char)('0' + dlc / 100);
    if (dlc >= 10)
        *p++ = (char)('0' + dlc / 10 % 10);
    *p++ = (char)('0' + dlc % 10);
    p = put(p, print_dlc_end);
    for (int i = 0; i < 8; i++) {
        char *line = p;
        p = put(p, print_data);
        line[print_data_index] = (char)('0' + i);
        p = put_hex(p, frame.data[i], 2, "0123456789abcdef");
        p = put(p, print_data_end);
    }
    return (size_t)(p - text);
}

int CAN_Read(void)
{
    fd_set rdfs;
    struct timeval timeout;
    int ret;
    ssize_t nbytes;
    static struct iovec iov = {&frame, sizeof(frame)};
    static char control[CMSG_SPACE(sizeof(unsigned int))];
    struct msghdr msg;

    FD_ZERO(&rdfs);
    FD_SET(s, &rdfs);
    timeout.tv_sec = 0;
    timeout.tv_usec = 0;

    if (!peer_on || PEER_Idle()) {
        ret = select(s + 1, &rdfs, NULL, NULL, &timeout);
    } else {
        // The bench's descriptors in the same check: nothing of it waits.
        ret = select(PEER_Read_Set(&rdfs, s + 1), &rdfs, NULL, NULL, &timeout);
        PEER_Poll(ret, &rdfs);
    }
    if (ret > 0 && FD_ISSET(s, &rdfs)) {
        memset(&msg, 0, sizeof(msg));
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        // A link going down marks the socket once: one read fails with ENETDOWN.
        // When the interface is removed, one read fails with ENODEV and the socket is unbound.
        nbytes = recvmsg(s, &msg, 0);
        if (nbytes < 0)
            news_read_failed(news, errno);
        if (nbytes > 0) {
            news_frame_read(news);
            // The counter comes only once the socket has dropped something.
            for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
                    c->cmsg_len >= CMSG_LEN(sizeof(unsigned int))) {
                    unsigned int count;
                    memcpy(&count, CMSG_DATA(c), sizeof(count));
                    news_drops(news, count);
                }
            // An error frame is the bus's news, said on stderr; never a print.
            if (frame.can_id & CAN_ERR_FLAG) {
                news_error_frame(news, frame);
            } else {
                // One write for the whole print: a reader or a kill never sees it cut.
                // A print whose write failed (stdout gone, or a signal interrupted it)
                // stays in stdio's buffer, never seen: not counted.
                size_t n = format_frame();
                if (fwrite(text, 1, n, stdout) == n && !ferror_unlocked(stdout))
                    printed++;
            }
            if (peer_on)
                PEER_Board_Frame(frame);
        }
    } else if (ret < 0 && errno != EINTR) {
        // EINTR: a signal that ends the program came; the loop ends it next.
        printf("Error in select()\r\n");
    }
    return 0;
}

void CAN_Cycle(void)
{
    news_cycle_end(news, s);
}

void CAN_Last_Counts(void)
{
    news_last_counts(news, s);
}

void CAN_Summary(void)
{
    news_summary(news, printed);
}

bool CAN_Verdict(void)
{
    return news_verdict(news, printed);
}
