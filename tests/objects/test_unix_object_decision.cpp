// The restore decision for an existing destination, on a real file system.
#include "objects/ObjectsTestSupport.h"
#include "platform/volumes/KJHSM.h"

#include <sys/time.h>

#include <gtest/gtest.h>

namespace {

using fsrtest::MakeHeader;
using fsrtest::TestFactory;
using fsrtest::WriteFile;

// Destination times are placed around this value: 1000 for Older, 2000000000 itself for SameTime
// and 2000001000 for Newer, all of which fit a signed 32-bit time.
constexpr uint32_t kItemMtime = 2000000000u;

enum Dest { Absent, Older, SameTime, Newer, ExistingDir };

// Rows fill these fields by position, and the neighbouring bools would swap without a compile
// error, so a field moved or inserted here means editing each row of the table.
struct DecisionCase {
    const char* what;
    uint64_t options;
    bool stubsOnly, onlyIfExists, doNotOverwrite, silo, aclOnly;
    Dest dest;
    bool dirItem;
    uint32_t itemFlags;
    bool dataNotStub, stubWithNoData;
    // Decides when both mtimes are equal. The test cannot choose the destination's ctime, so rows
    // use the extremes 0 and kNewest on the item's side.
    uint32_t itemCtime;
    // Checked against both dontRestore() and isFileProcessed(), which have to agree.
    bool restored;
    unsigned long code;
};

// Fake HSM object: answers the stub query with a fixed value.
class FakeHsm : public KJHSMLowLevelDriverless {
public:
    FakeHsm(int stub, int inPlace) : m_stub(stub), m_inPlace(inPlace) {}
    int isStub(const std::string&) override { return m_stub; }
    int isHVRFSforInPlaceRestore(const std::string&) override { return m_inPlace; }

private:
    int m_stub;
    int m_inPlace;
};

class DecisionTable : public fsrtest::ObjectsTest, public ::testing::WithParamInterface<DecisionCase> {};

// A skipped item still counts as success: openObject() returns 1 for each row, and the skip shows
// in dontRestore(), isFileProcessed() and the factory's error code. The destination must be in its
// final state before openObject(), because the object looks at it once.
TEST_P(DecisionTable, DecidesByOptionsAndDestinationState)
{
    const DecisionCase& c = GetParam();
    FqnRestore session;
    FsrObjectsSessionAccess::setInit(session, 29);
    FsrObjectsSessionAccess::setSilo(session, c.silo);
    session.SetRestoreObjectModesForTesting(false, c.aclOnly);

    const std::string path = root + "/item";
    if (c.dest == ExistingDir) {
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    } else if (c.dest != Absent) {
        WriteFile(path, "existing");
        time_t t = c.dest == Older ? 1000 : (c.dest == SameTime ? kItemMtime : kItemMtime + 1000);
        // utimes() sets atime and mtime, while the kernel stamps ctime with the current time. A
        // SameTime row thus has equal mtimes and a destination ctime of now: item ctime 0 is older
        // and gets skipped, kNewest is later and gets restored.
        struct timeval tv[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(::utimes(path.c_str(), tv), 0);
    }

    TestFactory factory(root, c.options, &session);
    factory.setStubsOnly(c.stubsOnly);
    factory.setOnlyIfExists(c.onlyIfExists);
    factory.setDoNotOverwrite(c.doNotOverwrite);
    factory.setDataNotStub(c.dataNotStub);
    factory.name(path);

    // Size 8 equals the length of "existing", so a file item differs from its destination in times
    // and not in size.
    KJFileHeader h = MakeHeader(c.dirItem ? 040755 : 0100644, 8, kItemMtime, c.itemCtime);
    h.h_flags = c.itemFlags;
    FsRestoreUnixObject object(&h, &factory);
    // Has to be set before openObject(), where the decision falls. For a kStubGuid item with
    // dataNotStub it turns the code 99999 back into 0x1700008c.
    object.setStubWithNoData(c.stubWithNoData);
    ASSERT_EQ(object.openObject(), 1) << c.what;
    EXPECT_EQ(object.dontRestore() == 0, c.restored) << c.what;
    EXPECT_EQ(object.isFileProcessed() != 0, c.restored) << c.what;
    EXPECT_EQ(factory.getErrCode(), c.code) << c.what;
    EXPECT_EQ(object.filename(), path) << c.what;
}

// Both bits together, 0xC. With dataNotStub set, a skipped item that carries them reports 99999 or
// 99998 in place of 0x17000040, 0x1700008c and 0x17000065.
constexpr uint32_t kStubGuid = 0x4 | 0x8;
// Largest 32-bit time, later than the ctime the kernel gives a file written during the test.
constexpr uint32_t kNewest = 0xFFFFFFFFu;

// The rows pin down which rule wins. Option 0x4 beats a newer destination but not doNotOverwrite,
// and silo behaves the same way. Directories pass doNotOverwrite when they exist. Option 0x100
// lifts onlyIfExists. With stubsOnly an absent destination gives 0x17000040, not the 0x17000065 of
// onlyIfExists. Item flag 0x4000 beats both doNotOverwrite and a newer destination.
INSTANTIATE_TEST_SUITE_P(
    Options, DecisionTable,
    ::testing::Values(
        // what, options, stubsOnly, onlyIfExists, doNotOverwrite, silo, aclOnly, dest, dir, flags, dataNotStub,
        // stubWithNoData, item ctime, restored, code
        DecisionCase{"absent", 0, false, false, false, false, false, Absent, false, 0, false, false, 0, true, 0},
        DecisionCase{"older destination", 0, false, false, false, false, false, Older, false, 0, false, false, 0, true,
                     0},
        DecisionCase{"same mtime, destination ctime newer", 0, false, false, false, false, false, SameTime, false, 0,
                     false, false, 0, false, 0x17000040},
        DecisionCase{"same mtime, item ctime newer", 0, false, false, false, false, false, SameTime, false, 0, false,
                     false, kNewest, true, 0},
        DecisionCase{"newer destination", 0, false, false, false, false, false, Newer, false, 0, false, false, 0,
                     false, 0x17000040},
        DecisionCase{"unconditional over newer", 0x4, false, false, false, false, false, Newer, false, 0, false, false,
                     0, true, 0},
        DecisionCase{"do not overwrite, exists", 0x4, false, false, true, false, false, Older, false, 0, false, false,
                     0, false, 0x1700008c},
        DecisionCase{"do not overwrite, absent", 0, false, false, true, false, false, Absent, false, 0, false, false,
                     0, true, 0},
        DecisionCase{"do not overwrite, existing directory item", 0, false, false, true, false, false, ExistingDir,
                     true, 0, false, false, 0, true, 0},
        DecisionCase{"newer directory is not skipped", 0, false, false, false, false, false, ExistingDir, true, 0,
                     false, false, 0, true, 0},
        DecisionCase{"only if exists, absent", 0, false, true, false, false, false, Absent, false, 0, false, false, 0,
                     false, 0x17000065},
        DecisionCase{"only if exists, absent directory", 0, false, true, false, false, false, Absent, true, 0, false,
                     false, 0, false, 0x17000065},
        DecisionCase{"only if exists, index-cache restore", 0x100, false, true, false, false, false, Absent, false, 0,
                     false, false, 0, true, 0},
        DecisionCase{"only if exists, older", 0, false, true, false, false, false, Older, false, 0, false, false, 0,
                     true, 0},
        DecisionCase{"silo replaces newer", 0, false, false, false, true, false, Newer, false, 0, false, false, 0, true,
                     0},
        DecisionCase{"silo with do not overwrite", 0, false, false, true, true, false, Older, false, 0, false, false, 0,
                     false, 0x1700008c},
        DecisionCase{"stubs only ignores only-if-exists", 0, true, true, false, false, false, Absent, false, 0, false,
                     false, 0, false, 0x17000040},
        DecisionCase{"stubs only ignores do-not-overwrite, no HSM object keeps 0x4", 0x4, true, false, true, false,
                     false, Older, false, 0, false, false, 0, true, 0},
        DecisionCase{"ACL only, absent", 0, false, false, false, false, true, Absent, false, 0, false, false, 0, false,
                     0x17000065},
        DecisionCase{"ACL only, older", 0, false, false, false, false, true, Older, false, 0, false, false, 0, true, 0},
        DecisionCase{"stub kept back, do not overwrite", 0, false, false, true, false, false, Older, false, kStubGuid,
                     true, false, 0, false, 99999},
        DecisionCase{"stub kept back, only if exists", 0, false, true, false, false, false, Absent, false, kStubGuid,
                     true, false, 0, false, 99998},
        DecisionCase{"stub kept back, newer destination", 0, false, false, false, false, false, Newer, false,
                     kStubGuid, true, false, 0, false, 99999},
        DecisionCase{"stub without data uses the ordinary codes", 0, false, false, true, false, false, Older, false,
                     kStubGuid, true, true, 0, false, 0x1700008c},
        DecisionCase{"extent item always restored", 0, false, false, true, false, false, Newer, false, 0x4000, false,
                     false, 0, true, 0}));

class DecisionTest : public fsrtest::ObjectsTest {
protected:
    void TearDown() override
    {
        // The provider is set through a static call and would outlive the test. One test's
        // provider holds a reference to a local table row, so it must be gone before another test
        // can call it.
        KJHSMLowLevelCtx::setProvider(nullptr);
        ObjectsTest::TearDown();
    }
};

// Option 0x4 would let the item through on dates alone, as the table row without a fake shows.
// Once the HSM layer answers, its word decides: stub 0 is skipped with 0x17000040 in spite of 0x4,
// stub 1 is restored.
TEST_F(DecisionTest, StubsOnlyAsksTheHsmLayerWhetherTheDestinationIsAStub)
{
    const std::string path = root + "/f";
    for (int stub : {0, 1}) {
        WriteFile(path, "x");
        // Captures the loop value by copy. The in-place answer stays 1 in both rounds, so isStub()
        // is the one thing that varies.
        KJHSMLowLevelCtx::setProvider([stub](const std::string&) { return new FakeHsm(stub, 1); });
        FqnRestore session;
        TestFactory factory(root, 0x4, &session);
        factory.setStubsOnly(true);
        factory.name(path);
        KJFileHeader h = MakeHeader(0100644, 1, 1);
        FsRestoreUnixObject object(&h, &factory);
        ASSERT_EQ(object.openObject(), 1);
        EXPECT_EQ(object.dontRestore() == 0, stub == 1) << stub;
        EXPECT_EQ(factory.getErrCode(), stub == 1 ? 0u : 0x17000040u) << stub;
    }
}

// Two sources of the answer are told apart. Without option 0x8 the restore is in place and the HSM
// object's isHVRFSforInPlaceRestore() decides. With 0x8 the stub support stored in the session for
// the destination path decides, even though the HSM object answers 1 in both of those rows.
TEST_F(DecisionTest, StubThatTheDestinationCannotTakeIsSkipped)
{
    struct Case {
        const char* what;
        uint64_t options;
        int inPlaceAnswer;
        bool destSupportsStubs;
        unsigned long code;
    };
    const Case cases[] = {
        {"in place on a file system without stub support", 0, 0, false, 0x17000072},
        {"in place on a file system with stub support", 0, 1, false, 0},
        {"out of place to a destination without stub support", 0x8, 1, false, 0x17000072},
        {"out of place to a destination with stub support", 0x8, 1, true, 0},
    };
    for (const Case& c : cases) {
        // Capturing the row by reference works because the cases array lives until the test ends
        // and TearDown() then removes the provider.
        KJHSMLowLevelCtx::setProvider([&c](const std::string&) { return new FakeHsm(0, c.inPlaceAnswer); });
        FqnRestore session;
        FsrObjectsSessionAccess::setInit(session, 29);
        FsrObjectsSessionAccess::setDestPath(session, root);
        // Registered under the same path as the destination set one line earlier.
        FsrObjectsSessionAccess::setStubSupport(session, root, c.destSupportsStubs);
        TestFactory factory(root, c.options, &session);
        factory.name(root + "/stub");
        KJFileHeader h = MakeHeader(0100644, 1, 1);
        // Flag 0x4 alone makes the item a " STUB", and the type is reported the same for skipped
        // and restored rows.
        h.h_flags = 0x4;
        FsRestoreUnixObject object(&h, &factory);
        ASSERT_EQ(object.openObject(), 1) << c.what;
        EXPECT_EQ(factory.getErrCode(), c.code) << c.what;
        EXPECT_EQ(object.dontRestore() != 0, c.code != 0) << c.what;
        EXPECT_EQ(object.GetRestoredItemType(), " STUB");
    }
}

// The name is refused as a skip and not as a failure: openObject() still returns 1, and the code
// is 99999, the one also used for stubs kept back.
TEST_F(DecisionTest, NameWithTheSmartContentMonikerIsNeverWritten)
{
    TestFactory factory(root, 0);
    factory.name(root + "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/x");
    KJFileHeader h = MakeHeader(0100644);
    FsRestoreUnixObject object(&h, &factory);
    EXPECT_EQ(object.openObject(), 1);
    EXPECT_EQ(factory.getErrCode(), 99999u);
    EXPECT_FALSE(object.isFileProcessed());
}

TEST_F(DecisionTest, NamesOf1024BytesAndMoreUseTheLongPathHandler)
{
    for (size_t length : {1023u, 1024u}) {
        TestFactory factory(root, 0);
        std::string name = root + "/";
        // Pads the whole path, not the last component, to the wanted length. With a root of 20
        // characters name.size() is 21, so 1002 or 1003 letters follow.
        name += std::string(length - name.size(), 'n');
        factory.name(name);
        KJFileHeader h = MakeHeader(0100644);
        FsRestoreUnixObject object(&h, &factory);
        // Setting and resetting the switch leaves the choice to the length: at 1023 bytes no
        // handler may remain from the first call.
        object.SetLongPathRestore();
        object.ResetLongPathRestore();
        ASSERT_TRUE(object.ShouldRestoreFile());
        EXPECT_EQ(object.longPathHandler() != nullptr, length >= 1024) << length;
    }
}

// The first StatFile() result is kept for the life of the object. A test that changes the
// destination must therefore do so before the object first looks at it, or build a new object.
TEST_F(DecisionTest, DestinationIsExaminedOncePerObject)
{
    TestFactory factory(root, 0);
    const std::string path = root + "/late";
    factory.name(path);
    KJFileHeader h = MakeHeader(0100644, 1, 1);
    FsRestoreUnixObject object(&h, &factory);
    EXPECT_EQ(object.StatFile(path), -1);
    WriteFile(path, "now it exists");
    EXPECT_EQ(object.StatFile(path), -1);
    // The file now on disk is newer than the item's mtime of 1, so a second look would answer
    // differently here.
    EXPECT_FALSE(object.isArchiveOlder());
}

}  // namespace
