/*
 * Checks find_hole and find_data on buffers placed at a chosen offset from an 8-byte boundary,
 * since the data scanner's answer depends on alignment as well as on the bytes. A table pairs
 * fixed patterns with their expected lengths; a seeded random test then holds find_hole to a
 * byte-by-byte count and find_data to looser rules. Both tests build their input in Buffer and
 * hand its data pointer to the scanners with the length.
 */
#include "objects/ZeroRuns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

// A buffer whose first byte sits `misalign` bytes past an 8-byte boundary.
struct Buffer {
    explicit Buffer(size_t length, size_t misalign) : storage(length + 16, 0)
    {
        uintptr_t base = reinterpret_cast<uintptr_t>(storage.data());
        // Reaching the boundary takes at most 7 bytes and the callers add at most 7 more, so 16
        // spare bytes are enough. With base % 8 = 5 and misalign 6 the pad is 3 + 6 = 9, which
        // puts data at remainder 6.
        size_t pad = (8 - base % 8) % 8 + misalign;
        data = storage.data() + pad;
    }
    std::vector<char> storage;
    char* data;
};

struct ScanCase {
    const char* what;
    size_t misalign;
    std::vector<int> bytes; // 0 or 1 per byte (1 = 0x5a)
    long hole;
    long data;
};

std::vector<int> Repeat(int value, size_t n) { return std::vector<int>(n, value); }
std::vector<int> Cat(std::vector<int> a, const std::vector<int>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class ZeroRunTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ZeroRunTable, GivesTheExactAnswers)
{
    const ScanCase& c = GetParam();
    Buffer b(c.bytes.size(), c.misalign);
    for (size_t i = 0; i < c.bytes.size(); ++i)
        b.data[i] = c.bytes[i] ? 0x5a : 0;
    EXPECT_EQ(find_hole(b.data, static_cast<long>(c.bytes.size())), c.hole) << c.what;
    EXPECT_EQ(find_data(b.data, static_cast<long>(c.bytes.size())), c.data) << c.what;
}

// The data answers count single bytes up to the first aligned address, then whole words until one
// is all zero: misalign 6 with 12 data bytes gives 2 + 8 = 10, the last 2 bytes being too few for
// a word. One non-zero byte is enough for its word to count as 8, yet a buffer that starts with a
// zero byte gives 0.
INSTANTIATE_TEST_SUITE_P(
    Scanners, ZeroRunTable,
    ::testing::Values(
        ScanCase{"4096 zero bytes", 0, Repeat(0, 4096), 4096, 0},
        ScanCase{"3 zeros then data", 0, Cat(Repeat(0, 3), Repeat(1, 13)), 3, 0},
        ScanCase{"starts with data", 0, Cat(Repeat(1, 1), Repeat(0, 15)), 0, 8},
        ScanCase{"unaligned 5 zero bytes", 3, Repeat(0, 5), 5, 0},
        ScanCase{"aligned 5 zero bytes", 0, Repeat(0, 5), 5, 0},
        ScanCase{"16 aligned data bytes", 0, Repeat(1, 16), 0, 16},
        ScanCase{"20 aligned data bytes: the tail is not counted", 0, Repeat(1, 20), 0, 16},
        ScanCase{"one data byte first in a word, then a zero word", 0, Cat(Cat(Repeat(1, 1), Repeat(0, 7)), Repeat(0, 8)),
                 0, 8},
        ScanCase{"the data byte is not the first", 0, Cat(Cat(Repeat(0, 1), Repeat(1, 1)), Repeat(0, 14)), 1, 0},
        ScanCase{"short unaligned data never exceeds the length", 5, Repeat(1, 3), 0, 3},
        ScanCase{"unaligned data reaching a word", 6, Repeat(1, 12), 0, 10},
        ScanCase{"zeros across words end inside a word", 0, Cat(Repeat(0, 21), Repeat(1, 11)), 21, 0},
        ScanCase{"unaligned zeros then aligned zero words", 1, Cat(Repeat(0, 47), Repeat(1, 1)), 47, 0},
        ScanCase{"empty", 0, {}, 0, 0}));

// The hole scanner is exact everywhere; the data scanner never claims a zero
// run of a whole aligned word, and never passes the first zero word.
TEST(ZeroRuns, MatchByteWiseReferenceOnRandomBuffers)
{
    std::mt19937 rng(42);
    for (int round = 0; round < 2000; ++round) {
        size_t len = rng() % 200;
        size_t misalign = rng() % 8;
        Buffer b(len, misalign);
        size_t pos = 0;
        while (pos < len) {
            size_t run = 1 + rng() % 40;
            bool zero = rng() % 2;
            for (size_t i = 0; i < run && pos < len; ++i, ++pos)
                b.data[pos] = zero ? 0 : static_cast<char>(1 + rng() % 255);
        }
        long zeros = 0;
        while (static_cast<size_t>(zeros) < len && b.data[zeros] == 0)
            ++zeros;
        ASSERT_EQ(find_hole(b.data, static_cast<long>(len)), zeros);

        // No exact answer is demanded here: a count that stops early passes, one that takes in an
        // all-zero aligned word does not.
        long data = find_data(b.data, static_cast<long>(len));
        ASSERT_GE(data, 0);
        ASSERT_LE(data, static_cast<long>(len));
        // Everything counted up to the first aligned position is non-zero.
        long i = 0;
        while (i < data && (reinterpret_cast<uintptr_t>(b.data + i) % 8) != 0) {
            ASSERT_NE(b.data[i], 0);
            ++i;
        }
        // Every whole counted word holds some data.
        for (; i + 8 <= data; i += 8) {
            bool any = false;
            for (int k = 0; k < 8; ++k)
                any = any || b.data[i + k] != 0;
            ASSERT_TRUE(any);
        }
    }
}

}  // namespace
