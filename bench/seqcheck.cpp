// seqcheck FILE: reads what a receiver printed of the frames that flood sent, either
// this program's own frame blocks or candump's lines ("can0  123   [8]  00 00 ..."),
// and reports "frames N first F last L missing M out_of_order O torn T other B": the
// sequence numbers found, the numbers absent between first and last, frame
// records that were cut short, and whole frames that are not flood's (data
// bytes 4..7 not all zero: the test bench's own frames, for one), which count
// nowhere else.
#include <cstdio>
#include <cstdlib>
#include <cstring>

static unsigned long frames, first, last, missing, disorder, torn, other;
static bool any;

// One whole frame, its data bytes in b.
static void seen(const unsigned *b)
{
    if (b[4] | b[5] | b[6] | b[7]) {
        other++;
        return;
    }
    unsigned long seq = (unsigned long)b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3];
    frames++;
    if (!any) {
        first = last = seq;
        any = true;
        return;
    }
    if (seq > last) {
        missing += seq - last - 1;
        last = seq;
    } else {
        disorder++;
    }
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    FILE *in = fopen(argv[1], "r");
    if (!in) {
        perror(argv[1]);
        return 1;
    }
    static char line[4096];
    unsigned bytes[8];
    int have = -1;  // data lines seen of the current frame block, -1: none open
    while (fgets(line, sizeof(line), in)) {
        unsigned i, v;
        char iface[32];
        unsigned id, dlc;
        if (strncmp(line, "CAN Read Data:", 14) == 0) {
            if (have >= 0)
                torn++;
            have = 0;
        } else if (have >= 0 && sscanf(line, "CAN Read data[%u] = %x", &i, &v) == 2) {
            if (i != (unsigned)have) {
                torn++;
                have = -1;
                continue;
            }
            bytes[i] = v;
            if (++have == 8) {
                seen(bytes);
                have = -1;
            }
        } else if (sscanf(line, " %31s %x [%u] %x %x %x %x %x %x %x %x", iface, &id, &dlc,
                          &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4], &bytes[5],
                          &bytes[6], &bytes[7]) == 11) {
            seen(bytes);
        }
    }
    if (have >= 0)
        torn++;
    printf("frames %lu first %lu last %lu missing %lu out_of_order %lu torn %lu other %lu\n",
           frames, first, last, missing, disorder, torn, other);
    return 0;
}
