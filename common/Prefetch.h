#pragma once
// Asks for the cache lines of [at, at + bytes) ahead of their use: memory
// another thread wrote last costs a wait of its own at the first touch,
// which a prefetch moves under the work done meanwhile.

#include <cstddef>

inline void FsrPrefetch(const void* at, size_t bytes)
{
    constexpr size_t kLine = 64;
    const char* p = static_cast<const char*>(at);
    for (size_t i = 0; i < bytes; i += kLine)
        __builtin_prefetch(p + i);
}
