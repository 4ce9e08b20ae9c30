/*
 * Counts how far a buffer's leading run of zeros or of data reaches: both scanners step by bytes
 * to an eight-byte boundary, then by whole words.
 */
#include "objects/ZeroRuns.h"

#include <cstdint>
#include <cstring>

namespace {

inline uint64_t loadWord(const char* p)
{
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

inline bool aligned8(const char* p) { return (reinterpret_cast<uintptr_t>(p) & 7u) == 0; }

}  // namespace

long find_hole(char* buffer, long length)
{
    const char* p = buffer;
    long count = 0;
    while (length > 0 && !aligned8(p) && *p == 0) {
        ++p;
        ++count;
        --length;
    }
    if (length <= 0 || *p != 0)
        return count;

    long words = length / 8;
    long zeroWords = 0;
    // Four words per step while whole groups are zero.
    while (words - zeroWords >= 4) {
        const char* q = p + zeroWords * 8;
        if ((loadWord(q) | loadWord(q + 8) | loadWord(q + 16) | loadWord(q + 24)) != 0)
            break;
        zeroWords += 4;
    }
    // At most three zero words are left here, before the data of a failed group or after the last
    // whole group; the byte loop below makes the count exact.
    while (zeroWords < words && loadWord(p + zeroWords * 8) == 0)
        ++zeroWords;
    long bytes = zeroWords * 8;
    const long left = length;
    while (bytes < left && p[bytes] == 0)
        ++bytes;
    return count + bytes;
}

long find_data(char* buffer, long length)
{
    const char* p = buffer;
    long count = 0;
    while (length > 0 && !aligned8(p) && *p != 0) {
        ++p;
        ++count;
        --length;
    }
    if (length <= 0 || *p == 0)
        return count;
    // An aligned buffer of 5 data bytes holds no whole word and gives 0, so a result of 0 does not
    // prove that a hole starts here.
    const long words = length / 8;
    long dataWords = 0;
    while (dataWords < words && loadWord(p + dataWords * 8) != 0)
        ++dataWords;
    return count + dataWords * 8;
}
