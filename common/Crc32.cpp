#include "common/Crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

#if defined(__x86_64__)

#define FSR_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

FSR_FOLD_TARGET inline __m128i load(const unsigned char* at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// a folded onto the next block b: the low and high halves of a multiplied
// by the two constants of k, added to b.
FSR_FOLD_TARGET inline __m128i fold(__m128i a, __m128i k, __m128i b)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11)), b);
}

// Folds 16-byte blocks of the message four at a time, then one at a time,
// down to 64 bits and by Barrett reduction to the 32-bit remainder. The
// constants are powers of x modulo the reflected CRC-32 polynomial:
// x^(4*128+32) and x^(4*128-32) for the four-way fold, x^(128+32) and
// x^(128-32) for the single fold, x^64 for the 64-to-32-bit step, and the
// polynomial with its Barrett quotient. `length` is at least 64 and a
// multiple of 16; `crc` is already inverted.
FSR_FOLD_TARGET uint32_t foldBlocks(const unsigned char* p, size_t length, uint32_t crc)
{
    alignas(16) static const uint64_t kFour[2] = {0x0154442bd4ULL, 0x01c6e41596ULL};
    alignas(16) static const uint64_t kOne[2] = {0x01751997d0ULL, 0x00ccaa009eULL};
    alignas(16) static const uint64_t kLast[2] = {0x0163cd6124ULL, 0};
    alignas(16) static const uint64_t kPoly[2] = {0x01db710641ULL, 0x01f7011641ULL};
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load(p + 16);
    __m128i x3 = load(p + 32);
    __m128i x4 = load(p + 48);
    p += 64;
    length -= 64;
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFour));
    for (; length >= 64; p += 64, length -= 64) {
        x1 = fold(x1, k, load(p));
        x2 = fold(x2, k, load(p + 16));
        x3 = fold(x3, k, load(p + 32));
        x4 = fold(x4, k, load(p + 48));
    }
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(kOne));
    x1 = fold(x1, k, x2);
    x1 = fold(x1, k, x3);
    x1 = fold(x1, k, x4);
    for (; length >= 16; p += 16, length -= 16)
        x1 = fold(x1, k, load(p));

    // 128 bits to 64.
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k, 0x10));
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kLast));
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), _mm_srli_si128(x1, 4));
    // Barrett reduction to 32 bits.
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(kPoly));
    __m128i t = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10), low32);
    x1 = _mm_xor_si128(x1, _mm_clmulepi64_si128(t, k, 0x00));
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool detectFolding()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

#else

bool detectFolding()
{
    return false;
}

#endif

const bool g_folds = detectFolding();

uint32_t zlibCrc(uint32_t crc, const unsigned char* p, size_t length)
{
    uLong c = crc;
    while (length > 0) {
        const uInt n = length > (1u << 30) ? (1u << 30) : static_cast<uInt>(length);
        c = crc32(c, p, n);
        p += n;
        length -= n;
    }
    return static_cast<uint32_t>(c);
}

}  // namespace

bool FsrCrc32Folds()
{
    return g_folds;
}

uint32_t FsrCrc32(uint32_t crc, const void* data, size_t length)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
    if (g_folds && length >= 64) {
        const size_t blocks = length & ~static_cast<size_t>(15);
        crc = ~foldBlocks(p, blocks, ~crc);
        p += blocks;
        length -= blocks;
    }
#endif
    return length == 0 ? crc : zlibCrc(crc, p, length);
}
