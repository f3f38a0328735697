// What repeats is counted and said at a bounded rate; say_line writes a line of the end whole.
#include "counted.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include <poll.h>
#include <unistd.h>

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

// How long a line waits for room on a stderr that would block, each time.
static const int room_wait_ms = 1000;

void say_line(const char *format, ...)
{
    int saved = errno;
    char line[1280];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof(line) - 1, format, ap);
    va_end(ap);
    if (n < 0) {
        errno = saved;
        return;
    }
    size_t len = (size_t)n < sizeof(line) - 1 ? (size_t)n : sizeof(line) - 2;
    line[len++] = '\n';
    // A line is far shorter than PIPE_BUF: once a pipe or a socket has room for
    // any of it, it takes all of it, so there the wait is at most 1 s a line.
    for (size_t done = 0; done < len;) {
        ssize_t w = write(STDERR_FILENO, line + done, len - done);
        if (w > 0) {
            done += (size_t)w;
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno == EAGAIN) {
            struct pollfd room = {STDERR_FILENO, POLLOUT, 0};
            int r = poll(&room, 1, room_wait_ms);
            if (r > 0 || (r < 0 && errno == EINTR))
                continue;
        }
        break;  // stderr failed, or took nothing for room_wait_ms
    }
    errno = saved;
}

void add_part(char *text, size_t size, size_t *used, const char *format, ...)
{
    if (*used >= size)
        return;
    if (*used > 0)
        *used += (size_t)snprintf(text + *used, size - *used, ", ");
    if (*used >= size)
        return;
    va_list ap;
    va_start(ap, format);
    *used += (size_t)vsnprintf(text + *used, size - *used, format, ap);
    va_end(ap);
}
