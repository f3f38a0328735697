// Preloaded into a program (LD_PRELOAD) to count its heap allocations: after each
// one, the running count is written to $ALLOC_COUNT_FILE.<pid>, so a caller can
// read the count at one moment and again later and compare.
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
}

static unsigned long count;
static int out = -2;

static void counted()
{
    count++;
    if (out == -2) {
        out = -1;  // the calls below may allocate: no recursion into here
        const char *base = getenv("ALLOC_COUNT_FILE");
        if (base) {
            char path[256];
            snprintf(path, sizeof(path), "%s.%d", base, (int)getpid());
            out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        }
    }
    if (out >= 0) {
        char text[32];
        int n = snprintf(text, sizeof(text), "%lu\n", count);
        if (pwrite(out, text, (size_t)n, 0) < 0)
            out = -1;
    }
}

extern "C" void *malloc(size_t n)
{
    void *p = __libc_malloc(n);
    counted();
    return p;
}

extern "C" void *calloc(size_t a, size_t b)
{
    void *p = __libc_calloc(a, b);
    counted();
    return p;
}

extern "C" void *realloc(void *old, size_t n)
{
    void *p = __libc_realloc(old, n);
    counted();
    return p;
}

extern "C" void *memalign(size_t align, size_t n)
{
    void *p = __libc_memalign(align, n);
    counted();
    return p;
}
