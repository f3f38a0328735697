// select_loop IFACE POLLS: the bare cost of polling, for comparison with the
// program's send cycle: POLLS zero-timeout select() calls on a raw CAN socket bound
// to IFACE with the filter 0x123/0x7FF. Prints "polls N seconds S".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s IFACE POLLS\n", argv[0]);
        return 2;
    }
    long polls = atol(argv[2]);
    int s = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (s < 0) {
        perror("socket");
        return 1;
    }
    struct can_filter filter = {0x123, CAN_SFF_MASK};
    setsockopt(s, SOL_CAN_RAW, CAN_RAW_FILTER, &filter, sizeof(filter));
    struct sockaddr_can addr;
    memset(&addr, 0, sizeof(addr));
    addr.can_family = AF_CAN;
    addr.can_ifindex = (int)if_nametoindex(argv[1]);
    if (addr.can_ifindex == 0 || bind(s, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
        perror(argv[1]);
        return 1;
    }
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (long i = 0; i < polls; i++) {
        fd_set set;
        struct timeval zero = {0, 0};
        FD_ZERO(&set);
        FD_SET(s, &set);
        if (select(s + 1, &set, NULL, NULL, &zero) > 0) {
            struct can_frame f;
            if (read(s, &f, sizeof(f)) < 0)
                perror("read");
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &b);
    printf("polls %ld seconds %.6f\n", polls, (double)(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9);
    return 0;
}
