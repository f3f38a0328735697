// stamp TEXT: copies stdin to stdout and prints on stderr "<seconds> <n>" each time
// a line holding TEXT arrives (monotonic clock), for timing a program from outside.
#include <cstdio>
#include <cstring>

#include <time.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s TEXT\n", argv[0]);
        return 2;
    }
    static char line[65536];
    long n = 0;
    while (fgets(line, sizeof(line), stdin)) {
        fputs(line, stdout);
        if (strstr(line, argv[1])) {
            struct timespec t;
            clock_gettime(CLOCK_MONOTONIC, &t);
            fprintf(stderr, "%.6f %ld\n", (double)t.tv_sec + t.tv_nsec / 1e9, n++);
        }
    }
    return 0;
}
