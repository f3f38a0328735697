// Small text files of the kernel's (/proc, /sys) read whole, without stdio.
#pragma once

#include <cstddef>

// Reads the file at path into text, as much as fits in size - 1 bytes, and ends it
// with a NUL. Returns true; false with errno set when it cannot be opened or
// read, text then "".
bool read_text(const char *path, char *text, size_t size);

// A number from a /proc/sys file, or -1 after perror() has said why there is none.
long proc_number(const char *path);
