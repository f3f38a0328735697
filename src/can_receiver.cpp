#include "can_receiver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

int s;
struct can_frame frame;

int CAN_INIT(void)
{
    struct sockaddr_can addr;
    struct ifreq ifr;
    struct can_filter rfilter[1];

    memset(&frame, 0, sizeof(frame));

    // The bitrate can only be set while the link is down; when it is already up the
    // first command fails with "Device or resource busy" and the link keeps its rate.
    // Their results are left unread on purpose: set-up goes on whatever they return.
    [[maybe_unused]] int bitrate_set = system("sudo ip link set can0 type can bitrate 250000");
    [[maybe_unused]] int link_up = system("sudo ifconfig can0 up");
    printf("this is a can receive demo\r\n");

    s = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (s < 0) {
        perror("socket PF_CAN failed");
        return 1;
    }

    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "can0");
    if (ioctl(s, SIOCGIFINDEX, &ifr) < 0) {
        perror("ioctl failed");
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

    memset(&addr, 0, sizeof(addr));
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(s, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
        perror("bind failed");
        return 1;
    }

    return 0;
}

int CAN_Read(void)
{
    fd_set rdfs;
    struct timeval timeout;
    int ret;
    ssize_t nbytes;
    int i;

    FD_ZERO(&rdfs);
    FD_SET(s, &rdfs);
    timeout.tv_sec = 0;
    timeout.tv_usec = 0;

    ret = select(s + 1, &rdfs, NULL, NULL, &timeout);
    if (ret > 0 && FD_ISSET(s, &rdfs)) {
        // When can0 goes down the socket turns readable once and read() reports
        // ENETDOWN; that is passed over like any other empty read.
        nbytes = read(s, &frame, sizeof(struct can_frame));
        if (nbytes > 0) {
            // The whole print goes out in one write: line by line it cost ten
            // system calls a frame, and a reader or a kill could see it cut.
            static char text[320];
            int n = snprintf(text, sizeof(text), "\r\nCAN Read Data:\r\ncan_id = 0x%X\r\ncan_dlc = %d \r\n",
                             frame.can_id, frame.can_dlc);
            for (i = 0; i < 8; i++)
                n += snprintf(text + n, sizeof(text) - n, "CAN Read data[%d] = %x\r\n", i, frame.data[i]);
            fwrite(text, 1, n, stdout);
        }
    } else if (ret != 0) {
        printf("Error in select()\r\n");
    }
    return 0;
}
