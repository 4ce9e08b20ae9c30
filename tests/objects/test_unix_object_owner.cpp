// Owners and modes, the object's construction and its small answers.
#include "objects/ObjectsTestSupport.h"
#include "session/SessionGlobals.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using fsrtest::LStat;
using fsrtest::MakeHeader;
using fsrtest::TestFactory;
using fsrtest::WriteFile;

class OwnerTest : public fsrtest::ObjectsTest {
protected:
    // These globals are shared by the whole test program. Left set, they would make later tests
    // run as the restore user or give their items the wrong owner.
    void TearDown() override
    {
        g_impersonated = false;
        uName.clear();
        std::memset(&uPwd, 0, sizeof uPwd);
        ObjectsTest::TearDown();
    }
};

struct OwnerCase {
    const char* what;
    uint32_t mode; // with file type
    // True hands the object an open descriptor to work on; false leaves it with the path.
    bool byDescriptor;
    bool preventSticky;
    bool ibrix;
    // Compared under 07777, so the set-id and sticky bits count as well.
    uint32_t expectMode; // permission bits on disk
};

class OwnerModeTable : public OwnerTest, public ::testing::WithParamInterface<OwnerCase> {};

// Owner, group and mode are all read back from disk. The plain set-uid row also fixes an order: on
// Linux chown() clears the set-uid bit of an executable file, so 04755 survives only if the mode
// is applied after the owner.
TEST_P(OwnerModeTable, AppliesOwnerAndMaskedMode)
{
    if (!fsrtest::IsRoot())
        GTEST_SKIP() << "needs root";
    const OwnerCase& c = GetParam();
    if (c.ibrix)
        m_env.setting("FileSystemAgent", "nIbrixEnabled", "1");
    // The top four bits hold the file type: 040750 is 0x41E8 and gives 0x4000, a directory, while
    // 0104755 gives 0x8000, a regular file.
    const bool dir = (c.mode & 0xF000) == 0x4000;
    const std::string path = root + "/item";
    if (dir)
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    else
        WriteFile(path, "x");

    TestFactory factory(root, 0x8);
    factory.name(path);
    KJFileHeader h = MakeHeader(c.mode);
    h.h_uid = 1234;
    h.h_gid = 2345;
    FsRestoreUnixObject object(&h, &factory);
    // Takes no object, as the flag is shared by all of them. It is set after construction because
    // the first object built reads the flag from the settings and would replace a value set
    // earlier.
    FsrObjectsTestAccess::setPreventSticky(c.preventSticky);
    int fd = -1;
    if (c.byDescriptor) {
        fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        FsrObjectsTestAccess::setHandle(object, fd);
    }
    EXPECT_EQ(object.postOpenObject(IMPERSONATION_NONE), 1) << c.what;
    if (fd >= 0)
        ::close(fd);
    struct stat st = LStat(path);
    EXPECT_EQ(st.st_mode & 07777, c.expectMode) << c.what;
    EXPECT_EQ(st.st_uid, 1234u) << c.what;
    EXPECT_EQ(st.st_gid, 2345u) << c.what;
    EXPECT_EQ(factory.getErrCode(), 0u) << c.what;
}

// The two masks combine. Late sticky bits drop everything above 0777, so 04755 becomes 0755 and
// 01777 becomes 0777. The nIbrixEnabled setting drops the group and other bits, so 04755 becomes
// 04600. Both together leave 0600.
INSTANTIATE_TEST_SUITE_P(
    Masks, OwnerModeTable,
    ::testing::Values(OwnerCase{"file by descriptor", 0100644, true, false, false, 0644},
                      OwnerCase{"set-uid file", 0104755, true, false, false, 04755},
                      OwnerCase{"set-uid file, sticky bits late", 0104755, true, true, false, 0755},
                      OwnerCase{"set-uid file on IBRIX", 0104755, true, false, true, 04600},
                      OwnerCase{"set-uid file on IBRIX, sticky bits late", 0104755, true, true, true, 0600},
                      OwnerCase{"directory by path", 040750, false, false, false, 0750},
                      OwnerCase{"sticky directory by path, sticky bits late", 041777, false, true, false, 0777}));

TEST_F(OwnerTest, LinkOwnerIsSetOnTheLinkAndItsModeIsLeftAlone)
{
    if (!fsrtest::IsRoot())
        GTEST_SKIP() << "needs root";
    WriteFile(root + "/target", "t");
    ASSERT_EQ(::chown((root + "/target").c_str(), 0, 0), 0);
    ASSERT_EQ(::symlink("target", (root + "/link").c_str()), 0);
    const mode_t targetMode = LStat(root + "/target").st_mode;
    TestFactory factory(root, 0x8);
    factory.name(root + "/link");
    KJFileHeader h = MakeHeader(0120777);
    h.h_uid = 77;
    h.h_gid = 88;
    FsRestoreUnixObject object(&h, &factory);
    EXPECT_EQ(object.postOpenObject(IMPERSONATION_NONE), 1);
    EXPECT_EQ(LStat(root + "/link").st_uid, 77u);
    EXPECT_EQ(LStat(root + "/target").st_uid, 0u);
    // chmod() follows links, so applying the link's mode would have given the target 0777.
    EXPECT_EQ(LStat(root + "/target").st_mode, targetMode);
}

// Ignoring chown errors does not hide the failure of the mode change that comes after it. For a
// stub kept back a missing file is expected, since its item may never have been created, so the
// result is 1 and no code is set.
TEST_F(OwnerTest, FailuresAreReportedAndTolerancesApply)
{
    struct Case {
        const char* what;
        const char* ignoreChownErrors;
        bool dataNotStub;
        int result;
        unsigned long code;
    };
    const Case cases[] = {
        {"missing item", nullptr, false, 0, 0x17000014},
        {"chown errors ignored, mode failure still reported", "2", false, 0, 0x17000014},
        {"stub kept back tolerates ENOENT", nullptr, true, 1, 0},
    };
    for (const Case& c : cases) {
        // Settings can be read once per process and then kept. Without the reset a row could run
        // with the value of the row before it, so it comes before the setting is changed and the
        // object is built.
        FsRestoreUnixObject::ResetProcessStateForTesting();
        if (c.ignoreChownErrors)
            m_env.setting("FileSystemAgent", "ignoreChownErrors", c.ignoreChownErrors);
        else
            m_env.hideSetting("FileSystemAgent", "ignoreChownErrors");
        TestFactory factory(root, 0x8);
        factory.setDataNotStub(c.dataNotStub);
        factory.name(root + "/missing");
        KJFileHeader h = MakeHeader(040755);
        if (c.dataNotStub)
            h.h_flags = 0xC;
        FsRestoreUnixObject object(&h, &factory);
        // Called with descriptor -1, so the work is done by path and fails on the missing name.
        EXPECT_EQ(object._postOpenObject(-1, (root + "/missing").c_str(), IMPERSONATION_NONE), c.result) << c.what;
        EXPECT_EQ(factory.getErrCode(), c.code) << c.what;
    }
}

// For an item with flag 0x4000 the calls report success without touching the file. The header asks
// for 0777 while the file has 0600, so a change would be seen.
TEST_F(OwnerTest, ExtentItemsAndSkippedItemsChangeNothing)
{
    const std::string path = root + "/f";
    WriteFile(path, "x");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    TestFactory factory(root, 0x8);
    factory.name(path);
    KJFileHeader h = MakeHeader(0100777);
    h.h_flags = 0x4000;
    FsRestoreUnixObject extent(&h, &factory);
    EXPECT_EQ(extent.ChmodFile(path, 0777), 0);
    EXPECT_EQ(extent.lChownFile(path, 5, 5), 0);
    // A real fchmod() on -1 would fail, so 0 shows that no system call was made.
    EXPECT_EQ(extent.FChmodFile(-1, 0777), 0);
    EXPECT_EQ(LStat(path).st_mode & 0777, 0600u);
    EXPECT_FALSE(extent.seekToExtentOffset());

    // Cleared so that the 95 checked below, EOPNOTSUPP on Linux, comes from this call. Owners
    // given as names are refused that way.
    errno = 0;
    EXPECT_EQ(extent.ChownFile(path, std::string("user"), std::string("group")), -1);
    EXPECT_EQ(errno, 95);
}

struct ReadCase {
    const char* what;
    uint64_t owner, group;
    uint32_t mode;
    bool onlyUserData;
    int result;
    unsigned long code;
};

class ImpersonatedReadTable : public OwnerTest, public ::testing::WithParamInterface<ReadCase> {};

// The process keeps running as root, which could read anything. A refusal can therefore come only
// from comparing the header's owner, group and mode with the ids in uPwd.
TEST_P(ImpersonatedReadTable, RestoreUserMustBeAbleToReadTheItem)
{
    if (!fsrtest::IsRoot())
        GTEST_SKIP() << "needs root";
    const ReadCase& c = GetParam();
    if (c.onlyUserData)
        m_env.setting("FileSystemAgent", "nRestoreOnlyUserData", "1");
    // Stands in for a restore user with uid and gid 1000, without changing the ids of the process.
    g_impersonated = true;
    uPwd.pw_uid = 1000;
    uPwd.pw_gid = 1000;
    const bool dir = (c.mode & 0xF000) == 0x4000;
    const std::string path = root + "/item";
    if (dir)
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    else
        WriteFile(path, "x");
    TestFactory factory(root, 0x8);
    factory.name(path);
    KJFileHeader h = MakeHeader(c.mode);
    h.h_uid = c.owner;
    h.h_gid = c.group;
    FsRestoreUnixObject object(&h, &factory);
    EXPECT_EQ(object.postOpenObject(IMPERSONATION_NONE), c.result) << c.what;
    EXPECT_EQ(factory.getErrCode(), c.code) << c.what;
}

// Owner, group and other read bits are tried in turn: 0640 passes with group 1000 and fails with
// group 3000. With nRestoreOnlyUserData a read bit for others no longer helps an item owned by
// 2000. The directory row passes although neither its owner nor its mode lets the user in.
INSTANTIATE_TEST_SUITE_P(
    Reads, ImpersonatedReadTable,
    ::testing::Values(ReadCase{"owner", 1000, 5, 0100600, false, 1, 0},
                      ReadCase{"owner without read, only user data", 1000, 5, 0100200, true, 0, 0x170000ad},
                      ReadCase{"others may read", 2000, 5, 0100604, false, 1, 0},
                      ReadCase{"others may read, but only user data", 2000, 5, 0100604, true, 0, 0x170000ad},
                      ReadCase{"group of the user may read", 2000, 1000, 0100640, false, 1, 0},
                      ReadCase{"group of someone else", 2000, 3000, 0100640, false, 0, 0x170000ad},
                      ReadCase{"no read at all", 2000, 3000, 0100600, false, 0, 0x170000ad},
                      ReadCase{"directories are restored anyway", 2000, 3000, 040700, false, 1, 0}));

// Owner and mode must be set with the starting ids, and the effective ids must be those of the
// restore user when the call returns.
TEST_F(OwnerTest, OwnerAndModeUnderTheStartingIdsThenBackToTheRestoreUser)
{
    if (!fsrtest::IsRoot())
        GTEST_SKIP() << "needs root";
    const std::string path = root + "/f";
    WriteFile(path, "x");
    g_impersonated = true;
    uPwd.pw_uid = 65534;
    uPwd.pw_gid = 65534;
    uid_orig = 0;
    gid_orig = 0;
    TestFactory factory(root, 0x8);
    factory.name(path);
    KJFileHeader h = MakeHeader(0100640);
    h.h_uid = 65534;
    // A group the restore user does not belong to. An unprivileged process could not set it, so
    // finding it on disk proves that the starting ids were in use.
    h.h_gid = 4321;
    FsRestoreUnixObject object(&h, &factory);
    const int rc = object.postOpenObject(IMPERSONATION_AS_ORIGINAL);
    // Taken before the way back to root, which would overwrite them.
    const uid_t euidAfter = ::geteuid();
    const gid_t egidAfter = ::getegid();
    // Back to root for the rest of the test run.
    ASSERT_EQ(::setreuid(0, 0), 0);
    ASSERT_EQ(::setregid(0, 0), 0);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(euidAfter, 65534u);
    EXPECT_EQ(egidAfter, 65534u);
    EXPECT_EQ(LStat(path).st_uid, 65534u);
    EXPECT_EQ(LStat(path).st_gid, 4321u);
    EXPECT_EQ(LStat(path).st_mode & 0777, 0640u);
}

TEST_F(OwnerTest, ErrorNumbersMapToItemCodes)
{
    TestFactory factory(root, 0);
    KJFileHeader h = MakeHeader(0100644);
    FsRestoreUnixObject object(&h, &factory);
    // On Linux 28 is ENOSPC and 122 is EDQUOT, and both mean a full destination. Other values,
    // including a negative one passed as ZBDWORD, share 0x17000012.
    const std::pair<ZBDWORD, unsigned long> cases[] = {
        {28, 0x17000046}, {122, 0x17000046}, {5, 0x17000012}, {static_cast<ZBDWORD>(-3), 0x17000012}};
    for (const auto& [error, code] : cases) {
        // One object takes all the errors in a row, so a later code has to replace the one before
        // it.
        object.handleError(error);
        EXPECT_EQ(factory.getErrCode(), code) << error;
    }
}

// ---- construction ----

TEST_F(OwnerTest, HfsIndicatorAndForkSizesComeFromTheHeader)
{
    struct Case {
        const char* what;
        uint32_t version;
        uint8_t bytes[4];
        uint64_t size, dataFork;
        uint32_t isFromHFS;
        uint64_t data, rsrc, attr;
    };
    // In version 1 the four bytes form one number with the high byte first, so {0, 0, 0, 5} is 5;
    // in version 2 the first byte alone counts and the same bytes give 0. With a nonzero indicator
    // the 1000 bytes split into 600 of data and a remaining 400, here 308 and 92. With 0 all 1000
    // are data, even if a fork size is present.
    const Case cases[] = {
        {"version 1 reads four bytes", 1, {0, 0, 0, 5}, 1000, 600, 5, 600, 308, 92},
        {"other versions read the first byte", 2, {0, 0, 0, 5}, 1000, 600, 0, 1000, 0, 0},
        {"first byte set", 2, {3, 0, 0, 0}, 1000, 600, 3, 600, 308, 92},
        {"ordinary item", 2, {0, 0, 0, 0}, 1000, 0, 0, 1000, 0, 0},
    };
    TestFactory factory(root, 0);
    for (const Case& c : cases) {
        KJFileHeader h = MakeHeader(0100644, c.size);
        h.h_version = c.version;
        h.h_isFromHFS = c.bytes[0];
        // The indicator byte and the reserved bytes after it together make up the four-byte value
        // of version 1.
        std::memcpy(h.h_reservedBytes, c.bytes + 1, 3);
        // For these items the extent offset field carries the size of the data fork.
        h.h_extentOffset = c.dataFork;
        FsRestoreUnixObject object(&h, &factory);
        EXPECT_EQ(object.isFromHFSFlags(), c.isFromHFS) << c.what;
        EXPECT_EQ(object.hfsDataBytes(), c.data) << c.what;
        EXPECT_EQ(object.hfsRsrcBytes(), c.rsrc) << c.what;
        EXPECT_EQ(object.hfsAttrBytes(), c.attr) << c.what;
    }
}

TEST_F(OwnerTest, RestoreAsUserOwnsEveryItemAndStubsAreReportedAsStubs)
{
    uName = "someone";
    uPwd.pw_uid = 4242;
    uPwd.pw_gid = 4343;
    TestFactory factory(root, 0);
    KJFileHeader h = MakeHeader(0100644);
    h.h_uid = 1;
    h.h_gid = 2;
    FsRestoreUnixObject object(&h, &factory);
    EXPECT_EQ(object.ownerUid(), 4242u);
    EXPECT_EQ(object.ownerGid(), 4343u);
    EXPECT_EQ(object.GetRestoredItemType(), " DATA");
    // A nonempty uName is what switches the owner override on. uPwd still holds 4242 afterwards,
    // yet the next object takes uid 0 from its header.
    uName.clear();

    KJFileHeader stub = MakeHeader(0100644);
    // This platform flag makes the item a stub on its own, without any bit in h_flags.
    stub.h_platform_flags = 0x0200000000000000ULL;
    FsRestoreUnixObject stubObject(&stub, &factory);
    EXPECT_EQ(stubObject.GetRestoredItemType(), " STUB");
    EXPECT_EQ(stubObject.ownerUid(), 0u);
}

// The value is read once per process and shared by all objects, so changing the setting to "no"
// has no effect on the second object. The test depends on the flag not having been read when it
// starts.
TEST_F(OwnerTest, OnlyTheFirstObjectReadsPreventStickyBeforeWrite)
{
    m_env.setting("FileSystemAgent", "preventStickyBeforeWrite", "yes");
    TestFactory factory(root, 0);
    KJFileHeader h = MakeHeader(0100644);
    FsRestoreUnixObject first(&h, &factory);
    EXPECT_TRUE(FsRestoreUnixObject::preventStickyBeforeWrite());
    m_env.setting("FileSystemAgent", "preventStickyBeforeWrite", "no");
    FsRestoreUnixObject second(&h, &factory);
    EXPECT_TRUE(FsRestoreUnixObject::preventStickyBeforeWrite());
}

}  // namespace
