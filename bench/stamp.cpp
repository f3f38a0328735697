// stamp TEXT [COUNT]: copies stdin to stdout and prints on stderr "<seconds> <n>" each
// time a line holding TEXT arrives (monotonic clock), for timing a program from
// outside. With COUNT it ends after the COUNT-th such line, so that a caller can
// wait for it without polling (and without taking processor time from the program).
// stamp -r TEXT...: the same as bytes come, not lines, for marks that end no
// line (the countdown's digits): "<seconds> <n> <i>" each time the stream so far
// ends in the i-th TEXT (from 0); each read is passed on at once.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <time.h>
#include <unistd.h>

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}

static bool write_all(const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(1, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

static int raw(int count, char **texts)
{
    static char buf[4096], tail[256];
    size_t have = 0, longest = 0;
    for (int i = 0; i < count; i++) {
        size_t len = strlen(texts[i]);
        if (len == 0 || len >= sizeof(tail)) {
            fprintf(stderr, "stamp: each TEXT 1 to %zu bytes\n", sizeof(tail) - 1);
            return 2;
        }
        if (len > longest)
            longest = len;
    }
    long n = 0;
    for (;;) {
        ssize_t got = read(0, buf, sizeof(buf));
        if (got <= 0)
            return 0;
        double t = now();
        for (ssize_t b = 0; b < got; b++) {
            // The last bytes, as many as the longest TEXT.
            if (have == longest) {
                memmove(tail, tail + 1, have - 1);
                have--;
            }
            tail[have++] = buf[b];
            for (int i = 0; i < count; i++) {
                size_t len = strlen(texts[i]);
                if (len <= have && memcmp(tail + have - len, texts[i], len) == 0)
                    fprintf(stderr, "%.6f %ld %d\n", t, n++, i);
            }
        }
        if (!write_all(buf, (size_t)got))
            return 0;
    }
}

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "-r") == 0) {
        setvbuf(stderr, nullptr, _IOLBF, 0);
        return raw(argc - 2, argv + 2);
    }
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: %s TEXT [COUNT]\n       %s -r TEXT...\n", argv[0], argv[0]);
        return 2;
    }
    static char line[65536];
    long n = 0;
    long stop = argc == 3 ? atol(argv[2]) : -1;
    while (fgets(line, sizeof(line), stdin)) {
        fputs(line, stdout);
        if (strstr(line, argv[1])) {
            fprintf(stderr, "%.6f %ld\n", now(), n++);
            if (n == stop)
                break;
        }
    }
    return 0;
}
