#include "common/Crc32.h"

#include <zlib.h>

#include <atomic>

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
alignas(16) const uint64_t kOne[2] = {0x01751997d0ULL, 0x00ccaa009eULL};

// The last 16-byte blocks folded into x1 one at a time, then the 128 bits
// reduced to the 32-bit remainder.
FSR_FOLD_TARGET uint32_t finishBlocks(__m128i x1, const unsigned char* p, size_t length)
{
    alignas(16) static const uint64_t kLast[2] = {0x0163cd6124ULL, 0};
    alignas(16) static const uint64_t kPoly[2] = {0x01db710641ULL, 0x01f7011641ULL};
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kOne));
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

FSR_FOLD_TARGET uint32_t foldBlocks(const unsigned char* p, size_t length, uint32_t crc)
{
    alignas(16) static const uint64_t kFour[2] = {0x0154442bd4ULL, 0x01c6e41596ULL};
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
    return finishBlocks(x1, p, length);
}

#define FSR_WIDE_TARGET __attribute__((target("avx512f,avx512vl,vpclmulqdq,pclmul,sse4.1")))

FSR_WIDE_TARGET inline __m512i fold(__m512i a, __m512i k, __m512i b)
{
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(a, k, 0x00), _mm512_clmulepi64_epi128(a, k, 0x11), b,
                                     0x96);
}

FSR_WIDE_TARGET inline __m512i at(const unsigned char* q)
{
    return _mm512_loadu_si512(q);
}

// The masked form: the plain one leaves GCC 12 warning of its undefined source.
template <int N>
FSR_WIDE_TARGET inline __m128i lane(__m512i z)
{
    return _mm512_mask_extracti32x4_epi32(_mm_setzero_si128(), 0xF, z, N);
}

FSR_WIDE_TARGET inline __m512i pair(uint64_t low, uint64_t high)
{
    const auto l = static_cast<long long>(low);
    const auto h = static_cast<long long>(high);
    return _mm512_set_epi64(h, l, h, l, h, l, h, l);
}

// The same fold on processors with 512-bit carry-less multiplication: four
// registers of four 16-byte lanes, 256 bytes a step, where the narrow fold
// is bound by the latency of its four chains. Constants as above for
// distances of 2048 bits (the loop), 512 (register onto register, and 64
// bytes at a time after the loop) and 384, 256 and 128 (the lanes of the last
// register onto its top lane). `length` is at least 256 and a multiple of 16.
FSR_WIDE_TARGET uint32_t foldWide(const unsigned char* p, size_t length, uint32_t crc)
{
    __m512i z1 = _mm512_xor_si512(at(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
    __m512i z2 = at(p + 64);
    __m512i z3 = at(p + 128);
    __m512i z4 = at(p + 192);
    p += 256;
    length -= 256;
    const __m512i k2048 = pair(0x011542778aULL, 0x01322d1430ULL);
    for (; length >= 256; p += 256, length -= 256) {
        z1 = fold(z1, k2048, at(p));
        z2 = fold(z2, k2048, at(p + 64));
        z3 = fold(z3, k2048, at(p + 128));
        z4 = fold(z4, k2048, at(p + 192));
    }
    const __m512i k512 = pair(0x0154442bd4ULL, 0x01c6e41596ULL);
    z1 = fold(z1, k512, z2);
    z1 = fold(z1, k512, z3);
    z1 = fold(z1, k512, z4);
    for (; length >= 64; p += 64, length -= 64)
        z1 = fold(z1, k512, at(p));
    // Lanes 0, 1 and 2 onto lane 3, 384, 256 and 128 bits ahead of them.
    const __m512i kLanes = _mm512_set_epi64(0, 0, 0x00ccaa009eLL, 0x01751997d0LL, 0x015a546366LL, 0x00f1da05aaLL,
                                            0x0174359406LL, 0x003db1ecdcLL);
    const __m512i folded = _mm512_xor_si512(_mm512_clmulepi64_epi128(z1, kLanes, 0x00),
                                            _mm512_clmulepi64_epi128(z1, kLanes, 0x11));
    __m128i x1 = lane<3>(z1);
    x1 = _mm_xor_si128(x1, lane<0>(folded));
    x1 = _mm_xor_si128(x1, lane<1>(folded));
    x1 = _mm_xor_si128(x1, lane<2>(folded));
    return finishBlocks(x1, p, length);
}

bool detectFolding()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

bool detectWide()
{
    __builtin_cpu_init();
    return detectFolding() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("vpclmulqdq");
}

#else

bool detectFolding()
{
    return false;
}

bool detectWide()
{
    return false;
}

#endif

const bool g_folds = detectFolding();
std::atomic<bool> g_wide{detectWide()};

// The wide fold starts to pay from a few of its steps on.
constexpr size_t kWideFrom = 1024;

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

bool FsrCrc32FoldsWide(bool allow)
{
    if (!allow)
        g_wide.store(false, std::memory_order_relaxed);
    else
        g_wide.store(detectWide(), std::memory_order_relaxed);
    return g_wide.load(std::memory_order_relaxed);
}

uint32_t FsrCrc32(uint32_t crc, const void* data, size_t length)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
    if (g_folds && length >= 64) {
        const size_t blocks = length & ~static_cast<size_t>(15);
        const bool wide = blocks >= kWideFrom && g_wide.load(std::memory_order_relaxed);
        crc = wide ? ~foldWide(p, blocks, ~crc) : ~foldBlocks(p, blocks, ~crc);
        p += blocks;
        length -= blocks;
    }
#endif
    return length == 0 ? crc : zlibCrc(crc, p, length);
}
