#include "counted.h"

static unsigned long send_cycle = 1;

void next_send_cycle(void)
{
    send_cycle++;
}

static void said_now(counted &c, unsigned long long *since)
{
    *since = c.in_all - c.said;
    c.said = c.in_all;
    c.said_in = send_cycle;
}

bool count_first(counted &c)
{
    if (c.said_in != 0 || c.in_all == c.said)
        return false;
    unsigned long long since;
    said_now(c, &since);
    return true;
}

bool count_due(counted &c, unsigned long long *since)
{
    if (c.in_all == c.said || c.said_in == send_cycle)
        return false;
    said_now(c, since);
    return true;
}

bool count_left(counted &c, unsigned long long *since)
{
    if (c.in_all == c.said)
        return false;
    said_now(c, since);
    return true;
}
