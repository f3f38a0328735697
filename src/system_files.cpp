// Small text files of the kernel's (/proc, /sys) read whole, without stdio.
#include "system_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

bool read_text(const char *path, char *text, size_t size)
{
    int f = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t n = f < 0 ? -1 : read(f, text, size - 1);
    int error = errno;
    if (f >= 0)
        close(f);
    // An empty file (n 0) gives "" and still returns true.
    text[n > 0 ? n : 0] = '\0';
    errno = error;
    return n >= 0;
}

long proc_number(const char *path)
{
    char text[32];
    if (!read_text(path, text, sizeof(text))) {
        perror(path);
        return -1;
    }
    return strtol(text, nullptr, 10);
}
