#include "counted.h"

static unsigned long send_cycle = 1;

void next_send_cycle(void)
{
    send_cycle++;
}

// Marks c said in this cycle; the count its line says, since the last one.
static unsigned long long said_now(counted &c)
{
    unsigned long long since = c.in_all - c.said;
    c.said = c.in_all;
    c.said_in = send_cycle;
    return since;
}

bool count_first(counted &c)
{
    if (c.said_in != 0 || c.in_all == c.said)
        return false;
    said_now(c);
    return true;
}

bool count_due(counted &c, unsigned long long *since)
{
    if (c.in_all == c.said || c.said_in == send_cycle)
        return false;
    *since = said_now(c);
    return true;
}

bool count_left(counted &c, unsigned long long *since)
{
    if (c.in_all == c.said)
        return false;
    *since = said_now(c);
    return true;
}
