// What an item gathers in memory has a limit: a link's target, the resource
// fork and the Finder information of an HFS item. Past it the item fails and
// its further data is dropped.
#include "objects/FsRestoreSymlink.h"
#include "objects/ObjectsTestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>

namespace {

using fsrtest::LStat;
using fsrtest::MakeHeader;
using fsrtest::TestFactory;

// Adds nothing to the base fixture; it only gives these tests a suite name of their own.
class LimitTest : public fsrtest::ObjectsTest {};

TEST_F(LimitTest, LinkTargetUpToTheLongestALinkHolds)
{
    struct Case {
        const char* what;
        size_t length;
        bool made;
    };
    // PATH_MAX counts the terminating null, so the longest target is one byte shorter. The first
    // two rows sit on either side of that edge.
    const Case cases[] = {
        {"PATH_MAX - 1 bytes", PATH_MAX - 1, true},
        {"PATH_MAX bytes", PATH_MAX, false},
        {"a megabyte", 1 << 20, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = root + "/link" + std::to_string(n++);
        TestFactory factory(root, 0x8);
        factory.name(name);
        KJFileHeader h = MakeHeader(0120777, c.length, 1000);
        h.h_uid = ::geteuid();
        h.h_gid = ::getegid();
        FsRestoreSymlink object(&h, &factory);
        ASSERT_EQ(object.openObject(), 1) << c.what;
        // A target of "a/a/a/..." delivered in pieces of 1,000 bytes.
        std::string piece;
        // Slashes at every second byte keep each path component one character long, so only the
        // total length can be refused.
        for (size_t i = 0; i < 1000; ++i)
            piece.push_back(i % 2 ? '/' : 'a');
        size_t sent = 0;
        int lastResult = 1;
        while (sent < c.length) {
            const size_t len = std::min(piece.size(), c.length - sent);
            const int rc = object.writeData(piece.data(), static_cast<int>(len));
            // With a PATH_MAX of 4,096, four pieces bring 4,000 bytes. A last piece of 95 reaches
            // 4,095 and is taken, one of 96 is refused. In the megabyte row the fifth piece fails
            // and so must each one after it.
            const int expected = sent + len <= static_cast<size_t>(PATH_MAX - 1) ? 1 : 0;
            EXPECT_EQ(rc, expected) << c.what << " at " << sent;
            lastResult = rc;
            sent += len;
        }
        EXPECT_EQ(lastResult, c.made ? 1 : 0) << c.what;
        // Nothing past the limit is kept.
        EXPECT_LE(object.target().size(), static_cast<size_t>(PATH_MAX - 1)) << c.what;
        EXPECT_EQ(object.closeObject(), c.made ? 1 : 0) << c.what;
        const struct stat st = LStat(name);
        EXPECT_EQ(S_ISLNK(st.st_mode), c.made) << c.what;
        if (c.made) {
            // The size of a symbolic link is the length of its target, so this shows that nothing
            // was cut off.
            EXPECT_EQ(static_cast<size_t>(st.st_size), c.length) << c.what;
            EXPECT_EQ(factory.getErrCode(), 0u) << c.what;
        } else {
            EXPECT_EQ(factory.getErrCode(), 0x17000017u) << c.what;
        }
    }
}

TEST_F(LimitTest, ResourceForkPastItsLimitFailsTheItem)
{
    constexpr uint64_t kLimit = 16u << 20;
    constexpr uint64_t kFork = kLimit + 1;
    TestFactory factory(root, 0x8);
    factory.name(root + "/mac");
    // The stream is 10 bytes of data, then a fork one byte over its limit, then 92 bytes that are
    // sent only after the failure.
    KJFileHeader h = MakeHeader(0100644, 10 + kFork + 92, 1000);
    h.h_isFromHFS = 0x10;
    h.h_extentOffset = 10;
    FsRestoreUnixObject object(&h, &factory);
    const int fd = ::open((root + "/mac").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The descriptor is put in directly, without openObject(), and stays the test's own. It is
    // taken out again before it is closed, so the object never holds a closed descriptor.
    FsrObjectsTestAccess::setHandle(object, fd);
    std::string chunk(1 << 20, 'R');
    std::memset(chunk.data(), 'D', 10);
    uint64_t sent = 0;
    int rc = 1;
    while (rc == 1 && sent < 10 + kFork) {
        const size_t len = static_cast<size_t>(std::min<uint64_t>(chunk.size(), 10 + kFork - sent));
        rc = object.writeData(chunk.data(), static_cast<int>(len));
        sent += len;
    }
    EXPECT_EQ(rc, 0);
    // The refused piece is counted too. Sixteen 1 MiB chunks make exactly kLimit, with 10 bytes of
    // that outside the fork, so only a refusal of the 17th piece, 11 bytes long, passes here.
    EXPECT_GT(sent, kLimit) << "the item failed before its fork reached the limit";
    EXPECT_EQ(factory.getErrCode(), 0x1700000bu);
    EXPECT_EQ(object.hfsStream(HFS_DATA_RESOURCE_FORK), nullptr) << "the collected fork is kept";
    // The rest of the item's data is dropped.
    EXPECT_EQ(object.writeData(chunk.data(), 92), 0);
    EXPECT_EQ(object.hfsStream(HFS_DATA_FINDERINFO), nullptr);
    FsrObjectsTestAccess::setHandle(object, -1);
    ::close(fd);
}

}  // namespace
