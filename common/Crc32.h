#pragma once
// The CRC-32 of the pipeline buffers (the polynomial and bit order of
// zlib's crc32), computed by folding with carry-less multiplication where
// the processor has it: the archive reader checks every byte it reads, and
// the table-driven loop was a third of its time on large files.
#include <cstddef>
#include <cstdint>

// crc32 as zlib computes it: `crc` is the value of the bytes before.
uint32_t FsrCrc32(uint32_t crc, const void* data, size_t length);

// Whether this processor takes the folding road.
bool FsrCrc32Folds();
// Whether long pieces take the 512-bit fold; `allow` false keeps them on
// the 128-bit one (tests compare the two), true lets the processor decide.
bool FsrCrc32FoldsWide(bool allow);
