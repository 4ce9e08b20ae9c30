/*
 * Exercises the helpers that create directories, open files for writing, test access and format a
 * Lustre fid path, mostly on real files below the fixture's root directory. Directory creation and
 * file opening are tried both by plain path and through a ZbPathScope rooted at that same
 * directory. Results come back as 1 or 0, while created directories show up in the global
 * g_dirMap, so the tests depend on that map and its companion flags being reset.
 */
#include "objects/ObjectsTestSupport.h"
#include "objects/StaticUtils.h"
#include "platform/records/ZBPlatformInfo.h"
#include "platform/host/ZbPathScope.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using fsrtest::LStat;
using fsrtest::ReadFile;
using fsrtest::WriteFile;

// g_dirMap, g_preserveOwnership and unlinkFlag are globals that outlive a test, so they are reset
// on both sides of each one; a leftover entry would upset the size checks below.
class StaticUtilsTest : public fsrtest::ObjectsTest {
protected:
    void SetUp() override
    {
        ObjectsTest::SetUp();
        g_dirMap.clear();
        g_preserveOwnership = false;
        unlinkFlag = 0;
    }
    void TearDown() override
    {
        g_dirMap.clear();
        g_preserveOwnership = false;
        unlinkFlag = 0;
        ObjectsTest::TearDown();
    }
};

TEST_F(StaticUtilsTest, CreatesMissingDirectoriesAndRecordsThemWhileOwnershipIsPreserved)
{
    ASSERT_EQ(::mkdir((root + "/a").c_str(), 0755), 0);
    g_preserveOwnership = true;
    std::string path = root + "/a/b/c";
    // The function takes a writable buffer, so it gets a copy; the comparison with path afterwards
    // proves the buffer is handed back unchanged.
    std::string copy = path;
    // With the mask cleared, the 0700 checked below must come from the function; a mask of 077
    // would turn even a 0777 request into 0700.
    mode_t old = ::umask(0);
    int ok = StaticUtils::createDirsIteratively(copy.data());
    ::umask(old);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(copy, path);
    EXPECT_EQ(LStat(root + "/a/b").st_mode & 07777, 0700u);
    EXPECT_TRUE(S_ISDIR(LStat(root + "/a/b/c").st_mode));
    // Only b and c are new; a stood before the call and must not be recorded.
    EXPECT_EQ(g_dirMap.size(), 2u);
    EXPECT_EQ(g_dirMap.count(root + "/a/b"), 1u);
    EXPECT_EQ(g_dirMap.count(root + "/a/b/c"), 1u);

    // The same through a job's scope.
    ZbPathScope scope(root, true);
    // Without this the two earlier entries would stay and the size would be 4.
    g_dirMap.clear();
    EXPECT_EQ(StaticUtils::createDirsIteratively(scope, (root + "/a/x/y").c_str()), 1);
    EXPECT_EQ(g_dirMap.size(), 2u);
    EXPECT_EQ(g_dirMap.count(root + "/a/x/y"), 1u);
}

TEST_F(StaticUtilsTest, DirectoryCreationCases)
{
    struct Case {
        const char* what;
        std::string path;
        int expected;
        size_t recorded;
    };
    ASSERT_EQ(::mkdir((root + "/exists").c_str(), 0755), 0);
    WriteFile(root + "/file", "x");
    // Recording is on, so a count of 0 means nothing was created.
    g_preserveOwnership = true;
    const Case cases[] = {
        {"existing directory", root + "/exists", 1, 0},
        {"below a regular file", root + "/file/sub/dir", 0, 0},
        {"empty path", "", 0, 0},
    };
    ZbPathScope scope(root, true);
    for (const Case& c : cases) {
        g_dirMap.clear();
        std::string copy = c.path;
        EXPECT_EQ(StaticUtils::createDirsIteratively(copy.data()), c.expected) << c.what;
        EXPECT_EQ(g_dirMap.size(), c.recorded) << c.what;
        EXPECT_EQ(StaticUtils::createDirsIteratively(scope, c.path.c_str()), c.expected) << c.what;
    }
}

TEST_F(StaticUtilsTest, OpenRestoreFileMakesParentsAndReplacesALinkAtTheName)
{
    int fd = -1;
    std::string path = root + "/x/y/f";
    ASSERT_EQ(StaticUtils::openRestoreFile(path.c_str(), &fd), 1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "data", 4), 4);
    ::close(fd);
    EXPECT_EQ(ReadFile(path), "data");
    EXPECT_EQ(LStat(path).st_mode & 0077, 0u);

    // A link at the name is removed, not written through.
    WriteFile(root + "/victim", "keep");
    // Relies on x having been made by the first open above.
    ASSERT_EQ(::symlink((root + "/victim").c_str(), (root + "/x/link").c_str()), 0);
    ZbPathScope scope(root, true);
    fd = -1;
    ASSERT_EQ(StaticUtils::openRestoreFile(scope, (root + "/x/link").c_str(), &fd), 1);
    ::close(fd);
    EXPECT_EQ(ReadFile(root + "/victim"), "keep");
    EXPECT_TRUE(S_ISREG(LStat(root + "/x/link").st_mode));

    // A parent that is a file is not retried.
    WriteFile(root + "/plain", "p");
    fd = -1;
    errno = 0;
    EXPECT_EQ(StaticUtils::openRestoreFile((root + "/plain/f").c_str(), &fd), 0);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(StaticUtils::openRestoreFile(scope, (root + "/plain/f").c_str(), &fd), 0);
}

TEST_F(StaticUtilsTest, OpenRestoreFileRemovesFirstWhenTheSettingAsks)
{
    m_env.setting("FileSystemAgent", "nRemoveBeforeOpen", "1");
    std::string path = root + "/f";
    WriteFile(path, "old");
    ASSERT_EQ(::link(path.c_str(), (root + "/other").c_str()), 0);
    int fd = -1;
    ASSERT_EQ(StaticUtils::openRestoreFile(path.c_str(), &fd), 1);
    ::close(fd);
    EXPECT_EQ(unlinkFlag, 1);
    // The other name of the old file kept its bytes: the file was replaced, not truncated.
    EXPECT_EQ(ReadFile(root + "/other"), "old");
    EXPECT_EQ(ReadFile(path), "");
}

TEST_F(StaticUtilsTest, ImageOpenKeepsExistingBytes)
{
    std::string path = root + "/img";
    WriteFile(path, "0123456789");
    int fd = -1;
    ASSERT_EQ(StaticUtils::openImageRestoreFile(path.c_str(), &fd, false), 1);
    // Overwrites "45" at offset 4; had the open truncated the file, the first four bytes would
    // read back as zeros.
    ASSERT_EQ(::pwrite(fd, "AB", 2, 4), 2);
    ::close(fd);
    EXPECT_EQ(ReadFile(path), "0123AB6789");
    // A single component of 1100 bytes exceeds the 255 that common file systems allow for a name.
    std::string tooLong(1100, 'a');
    EXPECT_EQ(StaticUtils::openImageRestoreFile(("/" + tooLong).c_str(), &fd, false), 0);
}

TEST_F(StaticUtilsTest, AccessTestLooksAtTheNearestExistingAncestor)
{
    EXPECT_TRUE(StaticUtils::isAccessDenied(nullptr));
    EXPECT_TRUE(StaticUtils::isAccessDenied(""));
    // Neither new nor dir exists, so the writable root decides.
    EXPECT_FALSE(StaticUtils::isAccessDenied((root + "/new/dir/").c_str()));
    WriteFile(root + "/file", "x");
    EXPECT_FALSE(StaticUtils::isAccessDenied((root + "/file").c_str()));
    // The superuser bypasses mode bits, so 0500 would deny nothing.
    if (!fsrtest::IsRoot()) {
        ASSERT_EQ(::chmod(root.c_str(), 0500), 0);
        EXPECT_TRUE(StaticUtils::isAccessDenied((root + "/new/dir").c_str()));
        ::chmod(root.c_str(), 0700);
    }
}

TEST(PathLustre, FormatsTheFidPath)
{
    char buf[128];
    lu_fid fid{0x400, 1, 0};
    int n = path_lustre(buf, sizeof buf, "/mnt/lfs", &fid);
    EXPECT_STREQ(buf, "/mnt/lfs/.lustre/fid/0x400:0x1:0x0");
    EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));
    // Ten bytes hold the nine characters of "/mnt/lfs/" and the terminator. The return value is
    // still the full length, 34, as with snprintf, so a result not below the buffer size signals
    // truncation.
    char small[10];
    EXPECT_EQ(path_lustre(small, sizeof small, "/mnt/lfs", &fid), n);
    EXPECT_STREQ(small, "/mnt/lfs/");
}

}  // namespace
