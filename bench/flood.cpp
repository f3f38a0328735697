// flood IFACE ID RATE SECONDS: sends 8-byte frames with identifier ID (hex; above
// 0x7FF or with an "x" suffix: extended) on IFACE at RATE frames/s (0: as fast as
// the interface takes them) for SECONDS. Data bytes 0..3 carry a sequence number,
// big-endian, from 0, so a receiver can tell lost frames from filtered ones.
// Prints "sent N" at the end; a frame counts as sent only once write() took it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static long long now_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s IFACE ID RATE SECONDS\n", argv[0]);
        return 2;
    }
    char *end;
    canid_t id = (canid_t)strtoul(argv[2], &end, 16);
    if (*end == 'x' || id > CAN_SFF_MASK)
        id |= CAN_EFF_FLAG;
    double rate = atof(argv[3]);
    long long duration = (long long)(atof(argv[4]) * 1e9);

    int s = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (s < 0) {
        perror("socket");
        return 1;
    }
    // Nothing to receive here; without this every own frame on the bus queues up.
    setsockopt(s, SOL_CAN_RAW, CAN_RAW_FILTER, NULL, 0);
    struct sockaddr_can addr;
    memset(&addr, 0, sizeof(addr));
    addr.can_family = AF_CAN;
    addr.can_ifindex = (int)if_nametoindex(argv[1]);
    if (addr.can_ifindex == 0 || bind(s, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
        perror(argv[1]);
        return 1;
    }

    struct can_frame f;
    memset(&f, 0, sizeof(f));
    f.can_id = id;
    f.can_dlc = 8;
    unsigned long seq = 0;
    long long start = now_ns();
    long long gap = rate > 0 ? (long long)(1e9 / rate) : 0;
    while (now_ns() - start < duration) {
        if (gap) {
            // Absolute deadlines: a late wake-up does not slow the rate down.
            long long due = start + (long long)seq * gap;
            struct timespec t = {(time_t)(due / 1000000000LL), (long)(due % 1000000000LL)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL);
        }
        f.data[0] = (unsigned char)(seq >> 24);
        f.data[1] = (unsigned char)(seq >> 16);
        f.data[2] = (unsigned char)(seq >> 8);
        f.data[3] = (unsigned char)seq;
        if (write(s, &f, sizeof(f)) == (ssize_t)sizeof(f)) {
            seq++;
            continue;
        }
        // A full transmit queue: wait until it drains rather than drop the frame.
        if (errno == ENOBUFS || errno == EAGAIN) {
            struct pollfd p = {s, POLLOUT, 0};
            poll(&p, 1, 10);
            continue;
        }
        perror("write");
        return 1;
    }
    printf("sent %lu\n", seq);
    return 0;
}
