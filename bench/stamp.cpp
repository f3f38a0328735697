// stamp TEXT [COUNT]: copies stdin to stdout and prints on stderr "<seconds> <n>" each
// time a line holding TEXT arrives (monotonic clock), for timing a program from
// outside. With COUNT it ends after the COUNT-th such line, so that a caller can
// wait for it without polling (and without taking processor time from the program).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <time.h>

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: %s TEXT [COUNT]\n", argv[0]);
        return 2;
    }
    static char line[65536];
    long n = 0;
    long stop = argc == 3 ? atol(argv[2]) : -1;
    while (fgets(line, sizeof(line), stdin)) {
        fputs(line, stdout);
        if (strstr(line, argv[1])) {
            struct timespec t;
            clock_gettime(CLOCK_MONOTONIC, &t);
            fprintf(stderr, "%.6f %ld\n", (double)t.tv_sec + t.tv_nsec / 1e9, n++);
            if (n == stop)
                break;
        }
    }
    return 0;
}
