// Building rtnetlink messages as the kernel writes them, for the fake's answers
// and for the parser's own cases: attributes appended to the message in place.
#pragma once

#include <cstring>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

// Appends an attribute to nh (which must have room) and returns it, for nesting.
inline struct rtattr *put_attr(struct nlmsghdr *nh, int type, const void *data, size_t size)
{
    struct rtattr *a = (struct rtattr *)((char *)nh + NLMSG_ALIGN(nh->nlmsg_len));
    a->rta_type = (unsigned short)type;
    a->rta_len = (unsigned short)RTA_LENGTH(size);
    if (size)
        memcpy(RTA_DATA(a), data, size);
    nh->nlmsg_len = NLMSG_ALIGN(nh->nlmsg_len) + RTA_ALIGN(a->rta_len);
    return a;
}

// Closes a nested attribute opened with put_attr(nh, type, nullptr, 0).
inline void end_nest(struct nlmsghdr *nh, struct rtattr *nest)
{
    nest->rta_len = (unsigned short)((char *)nh + nh->nlmsg_len - (char *)nest);
}
