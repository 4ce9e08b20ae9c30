// Writing file data: holes, mapped ranges, HFS forks, raw devices, Lustre.
#include "objects/FsRestoreFile.h"
#include "harness/FileProbes.h"
#include "objects/ObjectsTestSupport.h"
#include "objects/StaticUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using fsrtest::MakeHeader;
using fsrtest::ReadFile;
using fsrtest::TestFactory;

// Data and hole extents of a file, from SEEK_DATA and SEEK_HOLE.
std::vector<std::pair<off_t, off_t>> DataExtents(const std::string& path)
{
    // Each pair is a half-open byte range. The copy into a vector gives the type that the tables
    // of expected extents use, so both can be compared directly.
    const auto ranges = fsrtest::DataRanges(path);
    return std::vector<std::pair<off_t, off_t>>(ranges.begin(), ranges.end());
}

// Fixture for the data tests. Hole creation, the minimum hole size, the mapped range and the
// Lustre hook are process-wide, so they go back to the values that the other tests count on.
class WriterTest : public fsrtest::ObjectsTest {
protected:
    void TearDown() override
    {
        FsRestoreUnixObject::createHoles(0);
        FsRestoreUnixObject::setMinHoleSize(512);
        fileRange = fileRange_t();
        StaticUtils::setLustreIoctl(nullptr);
        ObjectsTest::TearDown();
    }

    // Opens a regular-file object on `path` with the given header.
    std::unique_ptr<FsRestoreFile> openFile(TestFactory& factory, KJFileHeader& h, const std::string& path)
    {
        factory.name(path);
        auto object = std::make_unique<FsRestoreFile>(&h, &factory);
        // This function returns a value, so it cannot use ASSERT, which returns without one. A
        // failed open is recorded here and the test goes on with the object.
        EXPECT_EQ(object->openObject(), 1);
        return object;
    }
};

// One row of the hole table: the content as runs of a byte, the settings that decide about holes,
// and the extents that must hold data afterwards. A null blockSize leaves the setting untouched.
struct SparseCase {
    const char* what;
    std::vector<std::pair<char, size_t>> pattern; // runs of a byte value
    int createHoles;
    int minHole;
    const char* blockSize; // "iStorlet"/"nBlockSize", or null
    bool noHolesFlag;
    std::vector<std::pair<off_t, off_t>> extents; // expected data extents
};

class SparseTable : public WriterTest, public ::testing::WithParamInterface<SparseCase> {};

TEST_P(SparseTable, WritesHolesWhereTheRulesMakeThem)
{
    const SparseCase& c = GetParam();
    if (c.blockSize)
        m_env.setting("iStorlet", "nBlockSize", c.blockSize);
    FsRestoreUnixObject::createHoles(c.createHoles);
    FsRestoreUnixObject::setMinHoleSize(c.minHole);
    std::string bytes;
    for (const auto& [value, count] : c.pattern)
        bytes.append(count, value);
    TestFactory factory(root, 0x8);
    KJFileHeader h = MakeHeader(0100644, bytes.size(), 1000);
    if (c.noHolesFlag)
        h.h_platform_flags = 0x8000000000000000ULL;
    const std::string path = root + "/sparse";
    auto object = openFile(factory, h, path);
    ASSERT_EQ(object->writeData(bytes.data(), static_cast<int>(bytes.size())), 1) << c.what;
    ASSERT_EQ(object->closeObject(), 1) << c.what;
    // Holes read back as zeros, so the content must match in every case. Only the extents show
    // whether a hole was made.
    EXPECT_EQ(ReadFile(path), bytes) << c.what;
    EXPECT_EQ(DataExtents(path), c.extents) << c.what;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(bytes.size()));
    off_t dataBytes = 0;
    for (const auto& [from, to] : c.extents)
        dataBytes += to - from;
    // st_blocks counts units of 512 bytes. One extra 4096-byte block is allowed per extent: two
    // extents of 4096 bytes may take up to 16384. With no extent the limit is 0, so the all-zero
    // file may not own a block.
    EXPECT_LE(static_cast<off_t>(st.st_blocks) * 512, dataBytes + 4096 * static_cast<off_t>(c.extents.size()))
        << c.what;
}

const size_t K = 4096;
// The rows turn on sizes. A zero run of 8 * 4096 = 32768 is below a minimum of 65536 and stays
// data, as do 300 zeros below 512. With a block size of 16384, the four-block file is one block
// containing data, so nothing is skipped; the setting 512 has no effect and the hole from 4096 to
// 12288 remains.
INSTANTIATE_TEST_SUITE_P(
    Patterns, SparseTable,
    ::testing::Values(
        SparseCase{"all zero, holes on: one hole, length kept without a block", {{0, 4 * K}}, 1, 512, nullptr,
                   false, {}},
        SparseCase{"all zero, holes off", {{0, 4 * K}}, 0, 512, nullptr, false, {{0, 4 * K}}},
        SparseCase{"data, hole, data", {{'a', K}, {0, 8 * K}, {'b', K}}, 1, 512, nullptr, false,
                   {{0, K}, {9 * K, 10 * K}}},
        SparseCase{"the no-holes flag", {{'a', K}, {0, 8 * K}, {'b', K}}, 1, 512, nullptr, true, {{0, 10 * K}}},
        SparseCase{"zero runs below the minimum are data", {{'a', K}, {0, 8 * K}, {'b', K}}, 1, 16 * 4096, nullptr,
                   false, {{0, 10 * K}}},
        SparseCase{"short zero run with data after it", {{0, 300}, {'d', 4 * K - 300}}, 1, 512, nullptr, false,
                   {{0, 4 * K}}},
        SparseCase{"large block size swallows the hole", {{'a', K}, {0, 2 * K}, {'b', K}}, 1, 512, "16384", false,
                   {{0, 4 * K}}},
        SparseCase{"small block-size setting is ignored", {{'a', K}, {0, 2 * K}, {'b', K}}, 1, 512, "512", false,
                   {{0, K}, {3 * K, 4 * K}}}));

TEST_F(WriterTest, HoleRecordsAndTheTrailingHole)
{
    TestFactory factory(root, 0x8);
    KJFileHeader h = MakeHeader(0100644, 3 * K, 1000);
    const std::string path = root + "/holes";
    auto object = openFile(factory, h, path);
    // The temporary string lives until the end of the full expression, so its buffer stays valid
    // throughout the call.
    ASSERT_EQ(object->writeData(const_cast<char*>(std::string(K, 'x').data()), static_cast<int>(K)), 1);
    ASSERT_EQ(object->makeHole(static_cast<int>(2 * K)), 1);
    EXPECT_TRUE(object->lastWasHole());
    ASSERT_EQ(object->closeObject(), 1);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The hole is the last thing in the file and no write follows it, so the length 4096 + 8192 =
    // 12288 has to be set by the close.
    EXPECT_EQ(st.st_size, static_cast<off_t>(3 * K));
    // The trailing hole stays a hole: the length comes without a data block.
    std::vector<std::pair<off_t, off_t>> expected = {{0, static_cast<off_t>(K)}};
    EXPECT_EQ(DataExtents(path), expected);
    EXPECT_EQ(ReadFile(path), std::string(K, 'x') + std::string(2 * K, '\0'));

    // Without an open file a hole does nothing.
    KJFileHeader d = MakeHeader(040755);
    FsRestoreUnixObject dir(&d, &factory);
    EXPECT_EQ(dir.makeHole(100), 1);
    EXPECT_FALSE(dir.lastWasHole());
}

// Passes a 1000-byte stream through a range and expects only the bytes inside it, written from the
// start of the file. An end of -1 means up to the end of the stream.
TEST_F(WriterTest, MappedRangeWritesOnlyItsBytes)
{
    struct Case {
        const char* what;
        int64_t start, end;
        std::vector<int> buffers;
        std::string expected;
        int64_t offset;
    };
    std::string all;
    for (int i = 0; i < 1000; ++i)
        all.push_back(static_cast<char>('A' + i % 26));
    // With buffers of 150, 20 and 830 bytes, the range [100,200) takes 50 bytes from the first,
    // all 20 of the second and 30 from the third. The offset ends at 1000 in every case because
    // skipped bytes count too.
    const Case cases[] = {
        {"[100,200) in one buffer", 100, 200, {1000}, all.substr(100, 100), 1000},
        {"[100,200) over three buffers", 100, 200, {150, 20, 830}, all.substr(100, 100), 1000},
        {"start beyond the first buffer", 600, -1, {500, 500}, all.substr(600), 1000},
        {"whole file", 0, -1, {1000}, all, 1000},
    };
    int n = 0;
    for (const Case& c : cases) {
        TestFactory factory(root, 0x8);
        KJFileHeader h = MakeHeader(0100644, 1000, 1000);
        const std::string path = root + "/range" + std::to_string(n++);
        auto object = openFile(factory, h, path);
        // The range is a global whose offset advances with the writes, so each file needs a fresh
        // one.
        fileRange = fileRange_t(c.start, c.end);
        size_t pos = 0;
        for (int len : c.buffers) {
            ASSERT_EQ(object->writeData(const_cast<char*>(all.data() + pos), len), 1) << c.what;
            pos += static_cast<size_t>(len);
        }
        EXPECT_EQ(fileRange.offset, c.offset) << c.what;
        ASSERT_EQ(object->closeObject(), 1);
        EXPECT_EQ(ReadFile(path), c.expected) << c.what;
    }
}

TEST_F(WriterTest, HfsStreamIsSplitIntoItsForks)
{
    TestFactory factory(root, 0x8);
    KJFileHeader h = MakeHeader(0100644, 10 + 5 + 92, 1000);
    h.h_isFromHFS = 0x10;
    h.h_extentOffset = 10;
    factory.name(root + "/hfs");
    FsRestoreUnixObject object(&h, &factory);
    const int fd = ::open((root + "/hfs").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    FsrObjectsTestAccess::setHandle(object, fd);
    std::string stream = std::string(10, 'D') + std::string(5, 'R');
    for (int i = 0; i < 92; ++i)
        stream.push_back(static_cast<char>(i));
    // The cut at 40 falls inside the attribute block: 10 data bytes, 5 resource bytes and 25
    // attribute bytes come first, the other 67 in the second call. The split must carry its
    // position from one buffer to the next.
    ASSERT_EQ(object.writeData(stream.data(), 40), 1);
    ASSERT_EQ(object.writeData(stream.data() + 40, static_cast<int>(stream.size()) - 40), 1);
    ASSERT_NE(object.hfsStream(HFS_DATA_RESOURCE_FORK), nullptr);
    EXPECT_EQ(std::string(object.hfsStream(HFS_DATA_RESOURCE_FORK)->data(), 5), "RRRRR");
    ASSERT_NE(object.hfsStream(HFS_DATA_FINDERINFO), nullptr);
    EXPECT_EQ(object.hfsStream(HFS_DATA_FINDERINFO)->size(), 92u);
    EXPECT_EQ(ReadFile(root + "/hfs"), std::string(10, 'D'));
    // With no fork bytes left to come, a further buffer is data of the file.
    char extra = 'x';
    EXPECT_EQ(object.writeData(&extra, 1), 1);
    EXPECT_EQ(factory.getErrCode(), 0u);
    EXPECT_EQ(ReadFile(root + "/hfs"), std::string(10, 'D') + "x");
    // The object gives up the descriptor before the test closes it, so that it no longer holds a
    // number the system may hand out again.
    FsrObjectsTestAccess::setHandle(object, -1);
    ::close(fd);

    // One buffer that holds more than the forks fails the item.
    FsRestoreUnixObject overfull(&h, &factory);
    const int fd2 = ::open((root + "/hfs2").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd2, 0);
    FsrObjectsTestAccess::setHandle(overfull, fd2);
    // The stream is now 108 bytes against a header size of 107. The same extra byte was accepted
    // above in a buffer of its own; here it shares one with the forks.
    stream.push_back('x');
    EXPECT_EQ(overfull.writeData(stream.data(), static_cast<int>(stream.size())), 0);
    EXPECT_EQ(factory.getErrCode(), 0x17000012u);
    FsrObjectsTestAccess::setHandle(overfull, -1);
    ::close(fd2);

    KJFileHeader skipped = MakeHeader(0100644, 100);
    skipped.h_isFromHFS = 0x5;
    skipped.h_extentOffset = 8;
    FsRestoreUnixObject none(&skipped, &factory);
    // No descriptor was given to this object, yet the write reports success: with flags 0x5 the
    // stream is accepted without a file to put it in.
    EXPECT_EQ(none.writeData(stream.data(), 100), 1);
}

// A regular file plays the device here. Its 200000 bytes are no multiple of 512 (390 * 512 =
// 199680, with 320 left over), so the incomplete end has to arrive as well.
TEST_F(WriterTest, RawDeviceWritesGoThroughTheAlignedBufferInPieces)
{
    TestFactory factory(root, 0x8);
    factory.setOpenSpecial(1);
    const std::string path = root + "/rawfile";
    factory.name(path);
    KJFileHeader h = MakeHeader(0100644, 200000);
    FsRestoreUnixObject object(&h, &factory);
    std::string data(200000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    // The device is opened by the first write.
    ASSERT_EQ(object.writeData(data.data(), static_cast<int>(data.size())), 1);
    EXPECT_GE(object.handle(), 0);
    ASSERT_EQ(object.closeObject(), 1);
    EXPECT_EQ(ReadFile(path), data);
}

// Different causes of a failed write must give different codes. A read-only descriptor makes write
// fail with EBADF, and /dev/full makes it fail with ENOSPC.
TEST_F(WriterTest, WriteFailuresMapToTheirCodes)
{
    TestFactory factory(root, 0x8);
    KJFileHeader h = MakeHeader(0100644, 10);
    factory.name(root + "/ro");
    FsRestoreUnixObject object(&h, &factory);
    fsrtest::WriteFile(root + "/ro", "");
    const int fd = ::open((root + "/ro").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    FsrObjectsTestAccess::setHandle(object, fd);
    EXPECT_EQ(object.writeData(const_cast<char*>("0123456789"), 10), 0);
    EXPECT_EQ(factory.getErrCode(), 0x17000012u); // EBADF is no full disk
    FsrObjectsTestAccess::setHandle(object, -1);
    ::close(fd);

    if (::access("/dev/full", W_OK) == 0) {
        // The factory still holds the code of the first failure, which has to be cleared for the
        // second check to mean anything.
        factory.setErrCode(0);
        const int full = ::open("/dev/full", O_WRONLY);
        ASSERT_GE(full, 0);
        FsrObjectsTestAccess::setHandle(object, full);
        EXPECT_EQ(object.writeData(const_cast<char*>("0123456789"), 10), 0);
        EXPECT_EQ(factory.getErrCode(), 0x17000046u);
        FsrObjectsTestAccess::setHandle(object, -1);
        ::close(full);
    }
}

TEST_F(WriterTest, LustreStripeIsRequestedOnceBeforeTheFirstData)
{
    int calls = 0;
    unsigned long request = 0;
    uint32_t magic = 0;
    uint16_t stripes = 0;
    // The hook records the request in locals captured by reference, so it must not be called after
    // the test body ends; TearDown removes it. The argument is untyped, so the fields are copied
    // out at offsets 0 and 28.
    StaticUtils::setLustreIoctl([&](int, unsigned long req, void* arg) {
        ++calls;
        request = req;
        std::memcpy(&magic, arg, 4);
        std::memcpy(&stripes, static_cast<char*>(arg) + 28, 2);
        // The hook reports failure, yet both writes must return 1: an EEXIST answer to the stripe
        // request does not fail the file.
        errno = EEXIST;
        return -1;
    });
    FqnRestore session;
    TestFactory factory(root, 0x8, &session);
    KJFileHeader h = MakeHeader(0100644, 20);
    const std::string path = root + "/lustre";
    factory.name(path);
    FsRestoreFile object(&h, &factory);
    ASSERT_EQ(object.openObject(), 1);
    FsrObjectsTestAccess::setInLustre(object, true);
    ASSERT_EQ(object.writeData(const_cast<char*>("0123456789"), 10), 1);
    ASSERT_EQ(object.writeData(const_cast<char*>("0123456789"), 10), 1);
    // Two buffers were written but the request was made once, so the second write must know that
    // it has already been tried, even though it failed.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(request, 0x8008669AUL);
    EXPECT_EQ(magic, 0x0BD10BD0u);
    EXPECT_EQ(stripes, 1);
    ASSERT_EQ(object.closeObject(), 1);
    EXPECT_EQ(ReadFile(path), "01234567890123456789");
}

}  // namespace
