#pragma once
// Asks for the cache lines of [at, at + bytes) ahead of their use: memory
// another thread wrote last costs a wait of its own at the first touch,
// which a prefetch moves under the work done meanwhile.

#include <cstddef>
#include <cstdint>

inline void FsrPrefetch(const void* at, size_t bytes)
{
    constexpr uintptr_t kLine = 64;
    if (bytes == 0)
        return;
    // Every line the range touches, the last one too when it starts
    // part-way into a line.
    const uintptr_t first = reinterpret_cast<uintptr_t>(at) & ~(kLine - 1);
    const uintptr_t last = (reinterpret_cast<uintptr_t>(at) + bytes - 1) & ~(kLine - 1);
    for (uintptr_t line = first; line <= last; line += kLine)
        __builtin_prefetch(reinterpret_cast<const void*>(line));
}
