// The CAN link as the kernel has it, asked over netlink: its state, bit rate and counters.
#include "can_link.h"

#include <cerrno>
#include <cstring>

#include <linux/can/netlink.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

// An attribute's payload, copied out when it is at least size bytes long.
static bool attr_value(const struct rtattr *a, void *value, size_t size)
{
    if (RTA_PAYLOAD(a) < size)
        return false;
    memcpy(value, RTA_DATA(a), size);
    return true;
}

// The attribute's type without the flags newer kernels set on nested ones.
static int attr_type(const struct rtattr *a)
{
    return a->rta_type & NLA_TYPE_MASK;
}

static void read_can_data(const struct rtattr *data, struct can_link *link)
{
    int len = (int)RTA_PAYLOAD(data);
    for (const struct rtattr *a = (const struct rtattr *)RTA_DATA(data); RTA_OK(a, len);
         a = RTA_NEXT(a, len)) {
        struct can_bittiming timing;
        struct can_berr_counter counters;
        uint32_t state;
        switch (attr_type(a)) {
        case IFLA_CAN_BITTIMING:
            if (attr_value(a, &timing, sizeof(timing)))
                link->bitrate = timing.bitrate;
            break;
        case IFLA_CAN_STATE:
            if (attr_value(a, &state, sizeof(state)))
                link->state = (int)state;
            break;
        case IFLA_CAN_BERR_COUNTER:
            if (attr_value(a, &counters, sizeof(counters))) {
                link->counters = true;
                link->rxerr = counters.rxerr;
                link->txerr = counters.txerr;
            }
            break;
        }
    }
}

// The kind is a string, with its NUL as the kernel puts it.
static bool is_kind(const struct rtattr *a, const char *kind)
{
    size_t n = strlen(kind), len = RTA_PAYLOAD(a);
    const char *text = (const char *)RTA_DATA(a);
    return (len == n || (len == n + 1 && text[n] == '\0')) && memcmp(text, kind, n) == 0;
}

// IFLA_LINKINFO: the kind, and for a CAN link its data (which may come first).
static void read_link_info(const struct rtattr *info, struct can_link *link)
{
    const struct rtattr *data = nullptr;
    int len = (int)RTA_PAYLOAD(info);
    for (const struct rtattr *a = (const struct rtattr *)RTA_DATA(info); RTA_OK(a, len);
         a = RTA_NEXT(a, len)) {
        if (attr_type(a) == IFLA_INFO_KIND)
            link->can = is_kind(a, "can");
        else if (attr_type(a) == IFLA_INFO_DATA)
            data = a;
    }
    if (link->can && data)
        read_can_data(data, link);
}

// The message after nh, and what is left after it: nothing when nh is the last.
// NLMSG_NEXT would step over the padding of a last message whose length is not
// a multiple of 4, and the count of what is left would wrap.
static const struct nlmsghdr *next_message(const struct nlmsghdr *nh, unsigned int *left)
{
    unsigned int step = NLMSG_ALIGN(nh->nlmsg_len);
    if (step > *left)
        step = *left;
    *left -= step;
    return (const struct nlmsghdr *)((const char *)nh + step);
}

int can_link_parse(const void *reply, size_t len, uint32_t seq, struct can_link *link)
{
    memset(link, 0, sizeof(*link));
    link->state = -1;
    unsigned int left = len > 0x7fffffff ? 0x7fffffff : (unsigned int)len;
    for (const struct nlmsghdr *nh = (const struct nlmsghdr *)reply; NLMSG_OK(nh, left);
         nh = next_message(nh, &left)) {
        if (nh->nlmsg_seq != seq)
            continue;
        if (nh->nlmsg_type == NLMSG_ERROR) {
            if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(struct nlmsgerr)))
                break;
            const struct nlmsgerr *e = (const struct nlmsgerr *)NLMSG_DATA(nh);
            if (e->error == 0)  // an acknowledgement, not an answer
                continue;
            errno = -e->error;
            return -1;
        }
        if (nh->nlmsg_type != RTM_NEWLINK || nh->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg)))
            continue;
        const struct ifinfomsg *ifi = (const struct ifinfomsg *)NLMSG_DATA(nh);
        link->up = (ifi->ifi_flags & IFF_UP) != 0;
        int attrs = (int)IFLA_PAYLOAD(nh);
        for (const struct rtattr *a = IFLA_RTA(ifi); RTA_OK(a, attrs); a = RTA_NEXT(a, attrs))
            if (attr_type(a) == IFLA_LINKINFO)
                read_link_info(a, link);
        return 0;
    }
    errno = EBADMSG;
    return -1;
}

int can_link_query(int ifindex, struct can_link *link)
{
    // A CAN link's answer is about 1 KiB, most of it statistics and limits (a 6.1
    // kernel's for a CAN FD controller: 1000 bytes, 1036 once it has a data bit
    // rate); newer kernels add attributes.
    static char reply[16384] __attribute__((aligned(NLMSG_ALIGNTO)));
    const uint32_t seq = 1;
    struct {
        struct nlmsghdr nh;
        struct ifinfomsg ifi;
    } request;
    memset(&request, 0, sizeof(request));
    request.nh.nlmsg_len = sizeof(request);
    request.nh.nlmsg_type = RTM_GETLINK;
    request.nh.nlmsg_flags = NLM_F_REQUEST;
    request.nh.nlmsg_seq = seq;
    request.ifi.ifi_family = AF_UNSPEC;
    request.ifi.ifi_index = ifindex;

    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    ssize_t n = sendto(fd, &request, sizeof(request), 0, (struct sockaddr *)&kernel, sizeof(kernel));
    // The kernel answers a request for one link before sendto returns.
    if (n == (ssize_t)sizeof(request))
        n = recv(fd, reply, sizeof(reply), MSG_DONTWAIT | MSG_TRUNC);
    else if (n >= 0) {
        errno = EIO;
        n = -1;
    }
    int error = errno;
    close(fd);
    if (n < 0) {
        errno = error;
        return -1;
    }
    if ((size_t)n > sizeof(reply)) {
        errno = EMSGSIZE;
        return -1;
    }
    return can_link_parse(reply, (size_t)n, seq, link);
}
