// The partition tables of a whole-disk image, as the restore-to-VM library
// reads them: tables that no tool would write, whose numbers lie far past
// the image or wrap around 2^64 once they are bytes, and GPT headers and
// entry arrays that fail their checksums. Each is refused, or read from the
// backup GPT where the primary one is damaged; never read as another range
// inside the image.
#include "harness/SessionHarness.h"
#include "platform/volumes/vsagentless/PartitionTable.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace fsrtest;

namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kSectors = 131072;  // a 64 MiB image, sparse
constexpr uint64_t k2e55 = uint64_t(1) << 55;  // times 512 is 2^64

void put(std::vector<unsigned char>& b, size_t at, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t crcOf(const std::vector<unsigned char>& b, size_t size)
{
    return static_cast<uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), b.data(), static_cast<uInt>(size)));
}

struct Span {
    uint64_t first;
    uint64_t last;
};

// One of the two GPTs of an image: its header and its entry array.
struct Side {
    uint64_t headerLba;
    uint64_t entriesLba;       // as the header says
    uint64_t entriesAt;        // where the array is written
    Span entry;                // partition 1, as written
    std::optional<Span> summed;  // partition 1 as the array's checksum has it
    uint32_t count = 128;
    uint32_t entrySize = 128;
    bool badHeaderSum = false;
};

struct Layout {
    Side primary{1, 2, 2, {2048, 4095}, std::nullopt};
    // A backup that differs from the primary, so that a test sees which
    // one was read.
    Side backup{kSectors - 1, kSectors - 33, kSectors - 33, {8192, 12287}, std::nullopt};
    bool gpt = true;
    // The DOS table's first entry, when not a GPT.
    uint64_t dosStart = 2048;
    uint64_t dosCount = 2048;
};

std::vector<unsigned char> entries(const Side& s, const Span& p1)
{
    std::vector<unsigned char> a(static_cast<size_t>(s.count) * s.entrySize, 0);
    if (a.size() < 128)
        return a;
    for (int i = 0; i < 16; ++i)
        a[i] = static_cast<unsigned char>(0x11 + i);  // a type GUID that is not "unused"
    put(a, 32, p1.first, 8);
    put(a, 40, p1.last, 8);
    return a;
}

void writeSide(int fd, const Side& s, uint64_t alternate)
{
    const std::vector<unsigned char> array = entries(s, s.entry);
    const std::vector<unsigned char> summed = entries(s, s.summed ? *s.summed : s.entry);
    std::vector<unsigned char> h(kSector, 0);
    std::memcpy(h.data(), "EFI PART", 8);
    put(h, 8, 0x00010000, 4);
    put(h, 12, 92, 4);
    put(h, 24, s.headerLba, 8);
    put(h, 32, alternate, 8);
    put(h, 40, 34, 8);
    put(h, 48, kSectors - 34, 8);
    put(h, 72, s.entriesLba, 8);
    put(h, 80, s.count, 4);
    put(h, 84, s.entrySize, 4);
    put(h, 88, crcOf(summed, summed.size()), 4);
    put(h, 16, crcOf(h, 92) ^ (s.badHeaderSum ? 1u : 0u), 4);
    ASSERT_EQ(::pwrite(fd, h.data(), h.size(), static_cast<off_t>(s.headerLba * kSector)), ssize_t(kSector));
    if (!array.empty()) {
        ASSERT_EQ(::pwrite(fd, array.data(), array.size(), static_cast<off_t>(s.entriesAt * kSector)),
                  static_cast<ssize_t>(array.size()));
    }
}

void writeImage(const std::string& path, const Layout& l)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSectors * kSector)), 0);
    std::vector<unsigned char> mbr(kSector, 0);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    mbr[446 + 4] = l.gpt ? 0xEE : 0x83;
    put(mbr, 446 + 8, l.gpt ? 1 : l.dosStart, 4);
    put(mbr, 446 + 12, l.gpt ? kSectors - 1 : l.dosCount, 4);
    ASSERT_EQ(::pwrite(fd, mbr.data(), mbr.size(), 0), ssize_t(kSector));
    if (l.gpt) {
        writeSide(fd, l.primary, l.backup.headerLba);
        writeSide(fd, l.backup, l.primary.headerLba);
    }
    ::close(fd);
}

struct TableCase {
    const char* label;
    std::function<void(Layout&)> arrange;
    uint32_t number;
    std::optional<Span> expected;  // none: refused
    const char* why;               // part of the reason when refused
};

void both(Layout& l, const std::function<void(Side&)>& f)
{
    f(l.primary);
    f(l.backup);
}

const Span kPrimary{2048, 4095};
const Span kBackup{8192, 12287};

}  // namespace

TEST(VmPartitionTable, NumbersAreCheckedInSectorsAndGptChecksumsHold)
{
    const TableCase cases[] = {
        {"a sound GPT", [](Layout&) {}, 1, kPrimary, ""},
        {"a partition that is not used", [](Layout&) {}, 2, std::nullopt, "no partition 2"},
        {"a partition past the entry count", [](Layout&) {}, 129, std::nullopt, "no partition 129"},
        {"a first LBA of 2^55", [](Layout& l) { both(l, [](Side& s) { s.entry = {k2e55, k2e55 + 2047}; }); }, 1,
         std::nullopt, "does not lie within"},
        // 2^55 + 2048 sectors is 1 MiB once it wraps: a range inside the image.
        {"a first LBA that wraps to 1 MiB",
         [](Layout& l) { both(l, [](Side& s) { s.entry = {k2e55 + 2048, k2e55 + 4095}; }); }, 1, std::nullopt,
         "does not lie within"},
        {"a span whose bytes wrap to 50 KiB",
         [](Layout& l) { both(l, [](Side& s) { s.entry = {2048, 2048 + k2e55 + 99}; }); }, 1, std::nullopt,
         "does not lie within"},
        // Size 0 would make the loop device run to the end of the image.
        {"a span whose bytes wrap to 0",
         [](Layout& l) { both(l, [](Side& s) { s.entry = {2048, 2048 + k2e55 - 1}; }); }, 1, std::nullopt,
         "does not lie within"},
        {"a span past the image's end", [](Layout& l) { both(l, [](Side& s) { s.entry = {2048, kSectors}; }); }, 1,
         std::nullopt, "does not lie within"},
        {"a span that ends before it starts", [](Layout& l) { both(l, [](Side& s) { s.entry = {4095, 2048}; }); }, 1,
         std::nullopt, "ends before it starts"},
        {"a first LBA of 0", [](Layout& l) { both(l, [](Side& s) { s.entry = {0, 2047}; }); }, 1, std::nullopt,
         "does not lie within"},
        // Read at 2^55 + 2 sectors, the array would be the one at sector 2.
        {"an entry array whose LBA wraps, in both",
         [](Layout& l) { both(l, [](Side& s) { s.entriesLba += k2e55; }); }, 1, std::nullopt, "a damaged GPT"},
        {"an entry array whose LBA wraps, in the primary", [](Layout& l) { l.primary.entriesLba += k2e55; }, 1,
         kBackup, ""},
        {"a primary header that fails its checksum", [](Layout& l) { l.primary.badHeaderSum = true; }, 1, kBackup,
         ""},
        {"a primary entry array that fails its checksum",
         [](Layout& l) {
             l.primary.summed = l.primary.entry;
             l.primary.entry = {2048, 5000};
         },
         1, kBackup, ""},
        {"no entries in the primary", [](Layout& l) { l.primary.count = 0; }, 1, kBackup, ""},
        {"entries of 100 bytes in the primary", [](Layout& l) { l.primary.entrySize = 100; }, 1, kBackup, ""},
        {"both headers fail their checksums", [](Layout& l) { both(l, [](Side& s) { s.badHeaderSum = true; }); }, 1,
         std::nullopt, "fails its checksum"},
        {"a DOS partition", [](Layout& l) { l.gpt = false; }, 1, Span{2048, 4095}, ""},
        {"a DOS partition past the image",
         [](Layout& l) {
             l.gpt = false;
             l.dosCount = 0xFFFFFFFF;
         },
         1, std::nullopt, "does not lie within"},
        {"a DOS partition at sector 0",
         [](Layout& l) {
             l.gpt = false;
             l.dosStart = 0;
         },
         1, std::nullopt, "does not lie within"},
    };
    TempDir dir;
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.label);
        Layout layout;
        c.arrange(layout);
        const std::string path = dir.sub("disk.img");
        writeImage(path, layout);
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        uint64_t offset = 0, size = 0;
        std::string why;
        const bool found = VmPartitionRange(fd, c.number, kSectors * kSector, offset, size, why);
        ::close(fd);
        if (c.expected) {
            ASSERT_TRUE(found) << why;
            EXPECT_EQ(offset, c.expected->first * kSector);
            EXPECT_EQ(size, (c.expected->last - c.expected->first + 1) * kSector);
        } else {
            EXPECT_FALSE(found) << "read as offset " << offset << ", size " << size;
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
}
