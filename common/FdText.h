#pragma once
// Small helpers shared by the writers and parsers of several subsystems.
#include <cstddef>

// Writes all `n` bytes, going on after an interruption; false with errno
// set otherwise (EIO when the descriptor takes nothing).
bool FsrWriteAll(int fd, const void* data, size_t n);

// The value of a hexadecimal digit, or -1.
int FsrHexDigit(char c);
