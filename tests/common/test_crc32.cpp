// The folded checksum gives zlib's value for every length, alignment and
// starting value: the archive reader compares it with what the writer
// stored through zlib.
#include "common/Crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

void checkAgainstZlib();

}  // namespace

// Both folds where the processor has the 512-bit one: long pieces take it
// unless it is turned off.
TEST(Crc32, GivesZlibsValueForEveryLengthAndAlignment)
{
    if (!FsrCrc32Folds())
        GTEST_SKIP() << "this processor has no carry-less multiplication: the checksum is zlib's own";
    const bool wide = FsrCrc32FoldsWide(true);
    {
        SCOPED_TRACE(wide ? "512-bit fold" : "128-bit fold (the only one here)");
        checkAgainstZlib();
    }
    if (wide) {
        FsrCrc32FoldsWide(false);
        SCOPED_TRACE("128-bit fold");
        checkAgainstZlib();
        FsrCrc32FoldsWide(true);
    }
}

namespace {

void checkAgainstZlib()
{
    std::mt19937_64 rng(20261215);
    std::vector<unsigned char> bytes((1u << 20) + 128);
    for (unsigned char& b : bytes)
        b = static_cast<unsigned char>(rng());
    // Around the block sizes of the folds (16, 64 and 256 bytes), where the
    // wide one starts (1,024), and far past them.
    const size_t lengths[] = {0,    1,    15,   16,   17,   63,   64,   65,   79,    80,   127,     128,
                              129,  191,  1023, 1024, 1039, 1040, 1087, 1279, 1280,  1296, 1343,    2047,
                              2048, 4095, 4096, 4112, 4160, 4352, 8191, 65537, 1u << 20};
    for (size_t length : lengths) {
        for (size_t offset : {0, 1, 7, 8, 15, 33}) {
            for (uint32_t seed : {0u, 0xffffffffu, static_cast<uint32_t>(rng())}) {
                const unsigned char* p = bytes.data() + offset;
                const auto expected = static_cast<uint32_t>(::crc32(seed, p, static_cast<uInt>(length)));
                ASSERT_EQ(FsrCrc32(seed, p, length), expected) << length << " bytes at " << offset << " from " << seed;
            }
        }
    }
    // Many random pieces, and a value carried over from one piece to the next.
    for (int i = 0; i < 2000; ++i) {
        const size_t offset = rng() % 64;
        const size_t length = rng() % 9000;
        const size_t split = length ? rng() % length : 0;
        const unsigned char* p = bytes.data() + offset;
        const auto whole = static_cast<uint32_t>(::crc32(0, p, static_cast<uInt>(length)));
        ASSERT_EQ(FsrCrc32(FsrCrc32(0, p, split), p + split, length - split), whole) << length << " split at " << split;
    }
    // All zeros and all ones, where a wrong constant still shows.
    for (unsigned char fill : {0x00, 0xff}) {
        std::vector<unsigned char> same(4096 + 48, fill);
        EXPECT_EQ(FsrCrc32(0, same.data(), same.size()),
                  static_cast<uint32_t>(::crc32(0, same.data(), static_cast<uInt>(same.size()))));
    }
}

}  // namespace
