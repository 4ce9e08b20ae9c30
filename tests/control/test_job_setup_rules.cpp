// Small rules of job setup: client GUIDs of reference copies and their
// short names, GlusterFS destinations, photo-library smart content and the
// job's cached restore task record.
#include "control/FqnRestoreUNIX.h"
#include "harness/ClientDirectory.h"
#include "harness/SessionHarness.h"
#include "platform/records/TaskOptions.h"
#include "session/FqnRestore.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using fsrtest::ClientDirectory;
using fsrtest::SessionRun;
using fsrtest::TestEnvironment;

namespace {

// Checks FqnRestoreUNIX through its return codes and out parameters, with a client directory, task
// options and mount table supplied by the test. The fixture's tests make several calls on one
// session, so what an earlier call cached or refused decides what a later one returns, and the
// order of rows matters. Rows that need an empty cache or a cleared flag build their own
// FqnRestore. The mount-table reader is process-wide and must be put back to null after use. The
// tests that start a job send it messages and read the session's flags before ending it.
const std::string kGuid = "0f2c9a1e-5b7d-4c3a-9e8f-1a2b3c4d5e6f";  // 36 characters

// Counts lines, not occurrences: a line holding the text twice adds one. The cache tests need the
// count because a return code alone cannot show that a mapping ran once.
int countLogged(const TestEnvironment& env, const std::string& text)
{
    int n = 0;
    for (const std::string& line : env.logLines())
        if (line.find(text) != std::string::npos)
            ++n;
    return n;
}

// GoogleTest builds a new fixture for each test, so no test sees names or failures remembered by
// another.
class SetupRulesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so an untrusted directory does not
        // show up as a failed lookup.
        if (!ClientDirectory::Trusted())
            GTEST_SKIP() << ClientDirectory::kNeedsRoot;
    }
    // Members are built in this order and destroyed in reverse: the directory file's path comes
    // from env, so env must stay declared before clients.
    TestEnvironment env;
    ClientDirectory clients{env.dir().sub("clients.json")};
    FqnRestore session;
    // Dereferenced without a check: the tests rely on a session having its companion as soon as it
    // is constructed, before any job starts.
    FqnRestoreUNIX& unix() { return *session.getUnix(); }
};

TEST_F(SetupRulesTest, GuidLookupsAreCachedAndFailuresRemembered)
{
    clients.add({{"id", 5}, {"guid", kGuid}, {"shortName", "alpha"}});
    std::string name;
    // The lookup has three failure codes: -1 for an empty GUID, -2 when a lookup fails the first
    // time, -3 when that failure is answered from memory.
    EXPECT_EQ(unix().GetClientNameFromGuid("", name), -1);
    EXPECT_EQ(name, "");
    EXPECT_EQ(unix().GetClientNameFromGuid(kGuid, name), 0);
    EXPECT_EQ(name, "alpha");

    // The directory is not asked again: a changed record is not seen.
    clients.writeRaw(R"({"clients": [ {"id": 5, "guid": ")" + kGuid + R"(", "shortName": "beta"} ]})");
    // Cleared so that "alpha" below must come from the second call and not be left over from the
    // first.
    name.clear();
    EXPECT_EQ(unix().GetClientNameFromGuid(kGuid, name), 0);
    EXPECT_EQ(name, "alpha");
    // One mapping line for two successful calls: the second was answered from the cache.
    EXPECT_EQ(countLogged(env, "mapped guid [" + kGuid + "] to [alpha]"), 1);

    // A failure is remembered, even once the client is known.
    const std::string unknown = "11111111-2222-3333-4444-555555555555";
    // The first call finds no client and returns -2. The client is then added, yet the next two
    // calls return -3, so within one session a GUID that failed stays failed.
    EXPECT_EQ(unix().GetClientNameFromGuid(unknown, name), -2);
    clients.add({{"id", 6}, {"guid", unknown}, {"shortName", "late"}});
    EXPECT_EQ(unix().GetClientNameFromGuid(unknown, name), -3);
    EXPECT_EQ(unix().GetClientNameFromGuid(unknown, name), -3);
    EXPECT_EQ(countLogged(env, "mapping guid [" + unknown + "]"), 1);
}

// A short name is used whole, even when longer than the GUID: cut to the
// GUID's length it would name another directory.
TEST_F(SetupRulesTest, LongShortNamesAreKeptWhole)
{
    // Three groups of 11 characters and one of 7 make 40, four more than the GUID. Cut to 36 the
    // name would end in "-abc" instead of "-abcdefg".
    const std::string forty = "abcdefghij-abcdefghij-abcdefghij-abcdefg";
    ASSERT_EQ(forty.size(), 40u);
    clients.add({{"id", 5}, {"guid", kGuid}, {"shortName", forty}});
    std::string name;
    EXPECT_EQ(unix().GetClientNameFromGuid(kGuid, name), 0);
    EXPECT_EQ(name, forty);
    std::string path;
    // Builds on the name lookup: the first path element is swapped for the short name and the rest
    // is kept, so this path grows from 41 to 45 characters.
    EXPECT_EQ(unix().GetRefCopyPath(("/" + kGuid + "/d/f").c_str(), path), 0);
    EXPECT_EQ(path, "/" + forty + "/d/f");
}

// A short name becomes a directory of the restore: one that is not a plain
// path element fails the lookup, and the GUID's paths stay as they came.
TEST_F(SetupRulesTest, HostileShortNamesFailTheLookup)
{
    // Covers dot names, slashes, control characters and an empty name. The \x7f stands at the end
    // of its literal because a hex escape would take in any hex digits that followed it.
    const std::vector<std::string> hostile = {"..", ".", "a/b", "/", "../../etc", std::string("a\nb"),
                                              std::string("tab\there"), std::string("del\x7f"), ""};
    for (size_t i = 0; i < hostile.size(); ++i) {
        // Each name needs a GUID of its own: the session remembers failures, so a reused GUID
        // would return -3 from the earlier row and the new name would not be judged.
        const std::string guid = "guid-" + std::to_string(i);
        clients.add({{"id", 100 + static_cast<int>(i)}, {"guid", guid}, {"shortName", hostile[i]}});
        std::string name = "untouched";
        EXPECT_EQ(unix().GetClientNameFromGuid(guid, name), -2) << i;
        EXPECT_EQ(unix().GetClientNameFromGuid(guid, name), -3) << i;
        std::string path;
        // The path call meets the failure already remembered, hence -3, and still fills in the
        // path it was given.
        EXPECT_EQ(unix().GetRefCopyPath(("/" + guid + "/x").c_str(), path), -3) << i;
        EXPECT_EQ(path, "/" + guid + "/x") << i;
    }
    // A NUL inside the name cannot come through JSON text unescaped; its
    // escaped form is refused the same way.
    clients.writeRaw(R"({"clients": [ {"id": 9, "guid": "nul", "shortName": "a\u0000b"} ]})");
    std::string name;
    // The directory text is a raw string literal, so the escape reaches the JSON parser undecoded.
    // This GUID is new to the session, hence -2 and not -3.
    EXPECT_EQ(unix().GetClientNameFromGuid("nul", name), -2);
}

TEST_F(SetupRulesTest, RefCopyPaths)
{
    clients.add({{"id", 5}, {"guid", kGuid}, {"shortName", "alpha"}});
    // newPath is what the output holds after the call; "unchanged" marks rows where the call must
    // not write to it.
    struct Case {
        std::string path;
        int result;
        std::string newPath;
    };
    // The rows share one session and their order counts: "/nobody/dir" fails first with -2, so
    // "/nobody/other", with the same first element, gets -3. Slashes after the GUID are carried
    // over as they are. An empty path leaves the output alone, while "//dir", whose first element
    // is empty, also returns -1 but copies the path out.
    const Case cases[] = {
        {"/" + kGuid + "/dir/file", 0, "/alpha/dir/file"},
        {"/" + kGuid, 0, "/alpha"},
        {"/" + kGuid + "/", 0, "/alpha/"},
        {"/" + kGuid + "//x", 0, "/alpha//x"},
        {"", -1, "unchanged"},
        {"/nobody/dir", -2, "/nobody/dir"},
        {"/nobody/other", -3, "/nobody/other"},
        {"//dir", -1, "//dir"},
    };
    for (const Case& c : cases) {
        std::string out = "unchanged";
        EXPECT_EQ(unix().GetRefCopyPath(c.path.c_str(), out), c.result) << c.path;
        EXPECT_EQ(out, c.newPath) << c.path;
    }
    std::string out = "unchanged";
    // A null path is treated like an empty one: -1, with the output untouched.
    EXPECT_EQ(unix().GetRefCopyPath(nullptr, out), -1);
    EXPECT_EQ(out, "unchanged");
}

TEST_F(SetupRulesTest, SmartContentThroughTheCompanion)
{
    const std::string prefix = "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/SmartContent";
    struct Case {
        std::string path;
        bool marked;
        std::string rest;
        bool library;
    };
    // The marker element is dropped from the result and the doubled slashes around it become one.
    // Three elements after the marker set the library flag, one or two do not. A path is not
    // marked when nothing stands between prefix and marker, when the marker's case differs or when
    // the prefix is missing; both outputs then keep their values.
    const Case cases[] = {
        {prefix + "/Lib/%Photo%/a/b/c.jpg", true, "/Lib/a/b/c.jpg", true},
        {prefix + "/Lib/%Photo%/c.jpg", true, "/Lib/c.jpg", false},
        {prefix + "/Lib/%Photo%/a/b", true, "/Lib/a/b", false},
        {prefix + "/Lib//%Photo%//a/b/c", true, "/Lib/a/b/c", true},
        {prefix + "/%Photo%/x", false, "unchanged", false},
        {prefix + "/Lib/%photo%/x", false, "unchanged", false},
        {"/other/Lib/%Photo%/c.jpg", false, "unchanged", false},
        {"", false, "unchanged", false},
    };
    for (const Case& c : cases) {
        std::string rest = "unchanged";
        bool library = false;
        EXPECT_EQ(unix().IsIphotoSmartContent(c.path, rest, library), c.marked) << c.path;
        EXPECT_EQ(rest, c.rest) << c.path;
        EXPECT_EQ(library, c.library) << c.path;
    }
}

TEST_F(SetupRulesTest, TaskRecordIsFetchedOnceUnlessContentIsWanted)
{
    env.taskOptions(77, {{"options", {{"0x10", 5}}}});
    struct Case {
        const char* label;
        bool first;
        bool second;
        bool reused;
    };
    // A cached record serves a later request unless that one wants content the record was fetched
    // without: only false followed by true gives a second object.
    const Case cases[] = {
        {"with_then_without_content", true, false, true},
        {"without_then_with_content", false, true, false},
        {"without_twice", false, false, true},
        {"with_twice", true, true, true},
    };
    for (const Case& c : cases) {
        // The cache belongs to the session, so each row starts with a new one; otherwise the first
        // row's record would answer the rest.
        FqnRestore s;
        std::shared_ptr<EvRstTask> a;
        std::shared_ptr<EvRstTask> b;
        ASSERT_FALSE(s.getUnix()->getRestoreTaskObject(77, a, c.first).IsError()) << c.label;
        ASSERT_FALSE(s.getUnix()->getRestoreTaskObject(77, b, c.second).IsError()) << c.label;
        // Must come before the comparison, since two null pointers would compare equal and pass as
        // reuse.
        ASSERT_TRUE(a && b) << c.label;
        EXPECT_EQ(a == b, c.reused) << c.label;
        int value = 0;
        // The option is stored under the text "0x10" and read by number, and it must be readable
        // from records fetched without content too.
        EXPECT_EQ(b->getOptionInt(0x10, value), 0) << c.label;
        EXPECT_EQ(value, 5) << c.label;
    }
    EXPECT_TRUE(env.logged("Reusing cached EvRstTask with m_bFetchContent=true"));
    EXPECT_TRUE(env.logged("Reusing cached EvRstTask with m_bFetchContent=false"));
}

// Installs a fixed mount table for as long as the object lives, also when a failed assertion
// leaves the test early. The destructor sets null, not the reader that was there before, so two of
// these must not overlap.
struct MountTable {
    explicit MountTable(std::vector<ZbMntTab::Entry> entries)
    {
        // The entries are captured by copy because the reader is called long after the
        // constructor's parameter is gone.
        FqnRestoreUNIX::setMountTableReaderForTesting([entries](std::vector<ZbMntTab::Entry>& out) {
            out = entries;
            return true;
        });
    }
    ~MountTable() { FqnRestoreUNIX::setMountTableReaderForTesting(nullptr); }
};

ZbMntTab::Entry Mount(const std::string& dir, const std::string& type)
{
    ZbMntTab::Entry e;
    e.mountPoint = dir;
    e.fsType = type;
    e.device = "dev";
    return e;
}

TEST(GlusterDestination, WholePathElementsOfAGlusterMount)
{
    // "/" is a prefix of each absolute destination but is no Gluster mount, so it must not count.
    // "/data/gfs/" is listed with a trailing slash and must still match "/data/gfs/y" but not
    // "/data/gfsy".
    const MountTable table({Mount("/", "ext4"), Mount("/mnt/gv", "fuse.glusterfs"), Mount("/mnt/gv/sub", "xfs"),
                            Mount("/srv/other", "nfs"), Mount("/data/gfs/", "fuse.glusterfs")});
    struct Case {
        const char* destination;
        bool gluster;
    };
    const Case cases[] = {
        {"/mnt/gv", true},
        {"/mnt/gv/", true},
        {"/mnt/gv/x", true},
        // Another file system mounted between the two does not matter.
        {"/mnt/gv/sub/x", true},
        {"/mnt/gvx", false},
        {"/mnt/gvx/y", false},
        {"/mnt", false},
        {"/srv/other/x", false},
        {"/data/gfs/y", true},
        {"/data/gfsy", false},
        {"", false},
    };
    TestEnvironment env;
    for (const Case& c : cases) {
        // The answer is kept as a flag in the session, so a new session per row stops a true from
        // carrying over.
        FqnRestore s;
        s.getUnix()->CheckIfDestinationIsGluster(c.destination);
        EXPECT_EQ(s.IsDestinationGluster(), c.gluster) << c.destination;
    }
}

TEST(GlusterDestination, NoMountTableMeansNotGluster)
{
    // Returning false means the table could not be read; MountTable cannot show this, as its
    // reader returns true.
    FqnRestoreUNIX::setMountTableReaderForTesting([](std::vector<ZbMntTab::Entry>&) { return false; });
    TestEnvironment env;
    FqnRestore s;
    s.getUnix()->CheckIfDestinationIsGluster("/mnt/gv");
    EXPECT_FALSE(s.IsDestinationGluster());
    // Reached even when the check above fails, because EXPECT, unlike ASSERT, does not return from
    // the test.
    FqnRestoreUNIX::setMountTableReaderForTesting(nullptr);
}

// The set-parameters handler checks the destination the restore uses:
// leading blanks trimmed, backslashes as slashes.
TEST(GlusterDestination, SetParametersChecksTheNormalisedDestination)
{
    const MountTable table({Mount("/mnt/gv", "fuse.glusterfs")});
    struct Case {
        const char* label;
        const char* destination;
        bool gluster;
    };
    // The second literal reaches the handler with single backslashes and has to become
    // "/mnt/gv/restore" before it is compared with the mounts.
    const Case cases[] = {
        {"leading_blanks", "   /mnt/gv/restore", true},
        {"backslashes", "\\mnt\\gv\\restore", true},
        {"elsewhere", "  /mnt/gvx", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestEnvironment env;
        SessionRun run;
        ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
        ASSERT_TRUE(run.peer().sendSetParams(c.destination, 0, 0x8));
        ASSERT_TRUE(run.peer().send(FSR_MSG_WAIT_ARCHIVE_CLOSED));
        // The reply shows that the set-parameters message sent earlier has been handled; without
        // the wait the flag could be read too soon.
        ASSERT_TRUE(run.peer().waitFor(FSR_MSG_WAIT_ARCHIVE_CLOSED, 10s));
        EXPECT_EQ(run.session().IsDestinationGluster(), c.gluster);
        ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
        ASSERT_TRUE(run.finished());
    }
}

// The initialisation data decide whether the job is a reference copy: by
// the source machine's client record.
TEST(RefCopyJob, SourceMachineDecides)
{
    if (!ClientDirectory::Trusted())
        GTEST_SKIP() << ClientDirectory::kNeedsRoot;
    struct Case {
        const char* label;
        const char* sourceMachine;
        bool refCopy;
    };
    // A source machine that is not in the directory, or none at all, gives an ordinary job and not
    // a failed start.
    const Case cases[] = {
        {"reference_copy_client", "rcsource", true},
        {"plain_client", "plain", false},
        {"unknown_client", "nobody", false},
        {"no_source_machine", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestEnvironment env;
        ClientDirectory clients(env.dir().sub("clients.json"));
        clients.add({{"id", 1}, {"name", "rcsource"}, {"referenceCopy", true}});
        // This record has no referenceCopy entry, and a missing entry counts as false.
        clients.add({{"id", 2}, {"name", "plain"}});
        SessionRun run;
        FSRInitData init = fsrtest::MakeInitData();
        // The field is a plain char pointer while the rows hold string literals, so whatever
        // receives it must not write through it.
        init.sourceMachine = const_cast<char*>(c.sourceMachine);
        ASSERT_TRUE(run.startJob(init));
        // Read straight after the start, with no further message sent: the decision has to be made
        // by then.
        EXPECT_EQ(run.session().getUnix()->IsRefCopyRestore(), c.refCopy);
        ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
        ASSERT_TRUE(run.finished());
    }
}

}  // namespace
