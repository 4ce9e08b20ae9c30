// The path operations of hard-link groups on a real destination: whether a
// path may be rewritten, making one link with its parents, and the
// translation of archive paths.
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "harness/SessionHarness.h"
#include "objects/FsrObjectsJobState.h"
#include "platform/host/ZbPathScope.h"
#include "session/SessionGlobals.h"
#include "stream/FileResult.h"
#include "stream/HardLinkPaths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

using namespace fsrtest;

namespace {

// The archived modification time that the overwrite and link calls below receive. Files on disk
// are stamped a few seconds before, at or after it, which makes them older, equal or newer.
constexpr uint64_t kArchiveTime = 1600000000;
constexpr long long kJob = 9811;

// The job state is released first because that call takes the factory itself. Deleting the factory
// before it would leave the call with a dangling pointer.
struct FactoryCloser {
    void operator()(FsRestoreUnixObjectsFactory* f) const
    {
        FsrObjectsJobState::releaseForFactory(f);
        delete f;
    }
};
using FactoryPtr = std::unique_ptr<FsRestoreUnixObjectsFactory, FactoryCloser>;

// A job's factory without a session: source path "/src" (strip level 0)
// restored below dest, with the job options of the task document.
FactoryPtr makeFactory(TestEnvironment& env, const std::string& dest, uint64_t options,
                       const nlohmann::json& task = nlohmann::json::object())
{
    // The task document is registered under kJob before InitializeJobOptions runs for the same
    // number, so the options are in place by then.
    env.taskOptions(kJob, task);
    // calloc leaves the other fields of this single entry zero, and the 32 zeroed bytes of its
    // path hold "/src" with its terminator.
    FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
    table[0].path = static_cast<char*>(std::calloc(32, 1));
    std::strcpy(table[0].path, "/src");
    FactoryPtr f(new FsRestoreUnixObjectsFactory(nullptr, table, 1, const_cast<char*>(dest.c_str()), options, nullptr));
    f->InitializeJobOptions(kJob);
    return f;
}

// Creates or truncates a file and gives it a chosen modification time. ASSERT_EQ needs a void
// function and, when it fails, leaves only this helper; the calling test goes on.
void writeFile(const std::string& path, const std::string& content, time_t mtime)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A
    // stream still open at utimensat could write later and move the modification time to now.
    std::ofstream(path, std::ios::binary) << content;
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW)) << path;
}

// Gives an empty string for a file that cannot be opened, so a comparison with non-empty content
// also proves that the file is there.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Uses lstat, so a symlink reports its own inode. A missing path gives 0, and two missing paths
// would therefore compare equal; callers have to rule out 0.
ino_t inodeOf(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// lstat does not follow the last component, so a dangling symlink counts as existing.
bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// ---- IfHLToBeOverWritten ----

enum class OnDisk { Missing, Older, Equal, Newer };

// The first four fields are the input; answer is the expected return value and baseFlag the
// expected state of the flag passed by reference.
struct OverwriteCase {
    OnDisk state;
    bool unconditional;
    bool onlyIfExists;
    bool primary;
    bool answer;
    bool baseFlag;
};

// The 32 rows are the full product of four disk states and three booleans. The flag is expected
// true in just the two rows where a missing primary meets the only-existing option.
TEST(HardLinkOverwrite, DecidesByWhatIsOnDiskAndTheJobOptions)
{
    using O = OnDisk;
    const OverwriteCase cases[] = {
        // missing: written unless only existing files are restored; then a primary is a base file
        {O::Missing, false, false, false, true, false},
        {O::Missing, false, false, true, true, false},
        {O::Missing, true, false, false, true, false},
        {O::Missing, true, false, true, true, false},
        {O::Missing, false, true, false, false, false},
        {O::Missing, false, true, true, false, true},
        {O::Missing, true, true, false, false, false},
        {O::Missing, true, true, true, false, true},
        // older: always rewritten
        {O::Older, false, false, false, true, false},
        {O::Older, false, false, true, true, false},
        {O::Older, true, false, false, true, false},
        {O::Older, true, false, true, true, false},
        {O::Older, false, true, false, true, false},
        {O::Older, false, true, true, true, false},
        {O::Older, true, true, false, true, false},
        {O::Older, true, true, true, true, false},
        // equal or newer: only with unconditional overwrite
        {O::Equal, false, false, false, false, false},
        {O::Equal, false, false, true, false, false},
        {O::Equal, true, false, false, true, false},
        {O::Equal, true, false, true, true, false},
        {O::Equal, false, true, false, false, false},
        {O::Equal, false, true, true, false, false},
        {O::Equal, true, true, false, true, false},
        {O::Equal, true, true, true, true, false},
        {O::Newer, false, false, false, false, false},
        {O::Newer, false, false, true, false, false},
        {O::Newer, true, false, false, true, false},
        {O::Newer, true, false, true, true, false},
        {O::Newer, false, true, false, false, false},
        {O::Newer, false, true, true, false, false},
        {O::Newer, true, true, false, true, false},
        {O::Newer, true, true, true, true, false},
    };
    // Counts from 1 and is printed on failure, because the message does not show the fields of the
    // row.
    int row = 0;
    for (const OverwriteCase& k : cases) {
        ++row;
        // Each row gets its own environment and destination, so no file or option of one row can
        // influence the next.
        TestEnvironment env;
        TempDir dest;
        uint64_t options = FSR_OPT_OUT_OF_PLACE | FSR_OPT_STRIP_LEVELS;
        if (k.unconditional)
            options |= FSR_OPT_UNCONDITIONAL_OVERWRITE;
        // The only-if-exists choice travels in the task document and not in the option bits. An
        // empty object leaves it unset.
        nlohmann::json task = nlohmann::json::object();
        if (k.onlyIfExists)
            task = {{"groups", {{"7", {{"0x31", true}}}}}};
        FactoryPtr f = makeFactory(env, dest.path(), options, task);
        // For O::Missing none of the branches below writes anything, so this path stays absent.
        std::string path = dest.sub("f");
        if (k.state == O::Older)
            writeFile(path, "x", kArchiveTime - 10);
        else if (k.state == O::Equal)
            writeFile(path, "x", kArchiveTime);
        else if (k.state == O::Newer)
            writeFile(path, "x", kArchiveTime + 10);
        // Starts false in each row, so a true value can only come from the call. For row 6, a
        // missing primary with only-existing set, the answer is false and the flag becomes true.
        bool flag = false;
        EXPECT_EQ(IfHLToBeOverWritten(path, kArchiveTime, f.get(), nullptr, flag, k.primary), k.answer) << "row " << row;
        EXPECT_EQ(flag, k.baseFlag) << "row " << row;
    }
}

TEST(HardLinkOverwrite, AJobThatKeepsExistingFilesKeepsThemFromLinks)
{
    TestEnvironment env;
    TempDir dest;
    FactoryPtr f = makeFactory(env, dest.path(), FSR_OPT_OUT_OF_PLACE | FSR_OPT_STRIP_LEVELS,
                               {{"options", {{"0x67d7f74f", false}}}});
    std::string older = dest.sub("older");
    writeFile(older, "x", kArchiveTime - 100);
    std::string missing = dest.sub("missing");
    bool flag = false;
    // A file 100 seconds older would be rewritten under default options, as the table above shows;
    // here the task option keeps it. The missing path is still written, and the flag stays false
    // although it is a primary.
    EXPECT_FALSE(IfHLToBeOverWritten(older, kArchiveTime, f.get(), nullptr, flag, false));
    EXPECT_TRUE(IfHLToBeOverWritten(missing, kArchiveTime, f.get(), nullptr, flag, true));
    EXPECT_FALSE(flag);
}

TEST(HardLinkOverwrite, ALinkAtThePathIsJudgedByItselfNotItsTarget)
{
    TestEnvironment env;
    TempDir dest, outside;
    FactoryPtr f = makeFactory(env, dest.path(), FSR_OPT_OUT_OF_PLACE | FSR_OPT_STRIP_LEVELS);
    // The target is 1000 seconds newer than the archive time and the link itself 5 seconds older.
    // Judging the target would answer false, judging the link answers true.
    writeFile(outside.sub("new"), "x", kArchiveTime + 1000);
    std::string link = dest.sub("l");
    ASSERT_EQ(0, ::symlink(outside.sub("new").c_str(), link.c_str()));
    struct timespec ts[2] = {{kArchiveTime - 5, 0}, {kArchiveTime - 5, 0}};
    // AT_SYMLINK_NOFOLLOW stamps the link. Without it the target would get this time and the link
    // would keep its creation time, which is newer than the archive time.
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, link.c_str(), ts, AT_SYMLINK_NOFOLLOW));
    bool flag = false;
    EXPECT_TRUE(IfHLToBeOverWritten(link, kArchiveTime, f.get(), nullptr, flag, false));
}

// ---- CreateHLDirTree ----

TEST(HardLinkCreate, LinksThroughTheScopeInEveryStateOfTheLinkPath)
{
    enum Setup { MissingParent, SecondFailure, SameString, OtherSpelling, OlderFile, NewerFile, DirectoryInTheWay,
                 ExistingMissing };
    struct Case {
        const char* label;
        Setup setup;
        bool unconditional;
        bool answer;
        unsigned long code;  // the factory's code afterwards (kUnchanged: as before)
        bool linked;         // link names existing's file afterwards
    };
    // A marker put into the factory before the call. It tells a call that leaves the code alone
    // from one that sets it to 0.
    constexpr unsigned long kUnchanged = 0x4711;
    const Case cases[] = {
        {"missing parent is made, then linked", MissingParent, false, true, 0, true},
        {"second failure after the parent was made", SecondFailure, false, false, FSR_ITEM_CREATE_FAILED, false},
        {"same string", SameString, true, true, kUnchanged, true},
        {"same file under another spelling, unconditional", OtherSpelling, true, true, 0, true},
        {"older file is replaced by the link", OlderFile, false, true, 0, true},
        {"newer file is left", NewerFile, false, true, FSR_ITEM_SKIPPED, false},
        {"directory in the way is never removed", DirectoryInTheWay, true, false, FSR_ITEM_CREATE_FAILED, false},
        {"nothing to link to makes no directories", ExistingMissing, false, false, FSR_ITEM_CREATE_FAILED, false},
    };
    for (const Case& k : cases) {
        TestEnvironment env;
        TempDir dest;
        uint64_t options = FSR_OPT_OUT_OF_PLACE | FSR_OPT_STRIP_LEVELS;
        if (k.unconditional)
            options |= FSR_OPT_UNCONDITIONAL_OVERWRITE;
        FactoryPtr f = makeFactory(env, dest.path(), options);
        std::string existing = dest.sub("primary");
        writeFile(existing, "group data", kArchiveTime);
        std::string link = dest.sub("member");
        switch (k.setup) {
        case MissingParent:
            // Neither "new" nor "deeper" exists, so more than one directory level has to be made
            // before the link can succeed.
            link = dest.sub("new/deeper/member");
            break;
        case SecondFailure:
            // A 300-character name is over the 255-byte limit of common file systems. Linking
            // therefore still fails once the missing parent "made" has been created.
            link = dest.sub("made/") + std::string(300, 'n');
            break;
        case SameString:
            link = existing;
            break;
        case OtherSpelling:
            // The doubled slash makes a different string that names the same file. Clearing the
            // link path under unconditional overwrite would delete the group's only copy, which
            // the content check below would notice.
            link = dest.path() + "//primary";
            break;
        case OlderFile:
            writeFile(link, "old", kArchiveTime - 50);
            break;
        case NewerFile:
            // Fifty seconds newer without unconditional overwrite: the call still answers true,
            // and only the code FSR_ITEM_SKIPPED tells that no link was made.
            writeFile(link, "new", kArchiveTime + 50);
            break;
        case DirectoryInTheWay:
            ASSERT_EQ(0, ::mkdir(link.c_str(), 0755));
            break;
        case ExistingMissing:
            // With the primary gone, the parent "nodir" must not appear either; the last check of
            // the loop looks for it.
            ASSERT_EQ(0, ::unlink(existing.c_str()));
            link = dest.sub("nodir/member");
            break;
        }
        // Taken after the setup, so it is 0 when the primary was removed. The comparison below
        // demands a nonzero value, since a missing link would otherwise match a missing primary as
        // 0 == 0.
        const ino_t before = inodeOf(existing);
        f->setErrCode(kUnchanged);
        const bool answer = CreateHLDirTree(existing, link, kArchiveTime, f.get(), nullptr);
        EXPECT_EQ(answer, k.answer) << k.label;
        EXPECT_EQ(f->getErrCode(), k.code) << k.label;
        EXPECT_EQ(inodeOf(link) == before && before != 0, k.linked) << k.label;
        if (k.setup != ExistingMissing) {
            EXPECT_EQ(readFile(existing), "group data") << k.label << ": the group's file is never lost";
        }
        if (k.setup == NewerFile) {
            EXPECT_EQ(readFile(link), "new") << k.label;
        }
        if (k.setup == DirectoryInTheWay) {
            struct stat st;
            // lstat is used so that a symlink to a directory would not pass for the directory made
            // by the setup.
            EXPECT_TRUE(::lstat(link.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << k.label;
        }
        if (k.setup == ExistingMissing) {
            EXPECT_FALSE(exists(dest.sub("nodir"))) << k.label;
        }
    }
}

// Nothing stands at door/member, a state the overwrite rule lets through. The refusal therefore
// comes from the parent "door", a symlink leading out of the destination.
TEST(HardLinkCreate, NeverPassesThroughALinkOutOfPlace)
{
    TestEnvironment env;
    TempDir dest, outside;
    FactoryPtr f = makeFactory(env, dest.path(), FSR_OPT_OUT_OF_PLACE | FSR_OPT_STRIP_LEVELS |
                                                     FSR_OPT_UNCONDITIONAL_OVERWRITE);
    std::string existing = dest.sub("primary");
    writeFile(existing, "data", kArchiveTime);
    ASSERT_EQ(0, ::symlink(outside.path().c_str(), dest.sub("door").c_str()));
    std::string link = dest.sub("door/member");
    EXPECT_FALSE(CreateHLDirTree(existing, link, kArchiveTime, f.get(), nullptr));
    EXPECT_FALSE(exists(outside.sub("member")));
}

TEST(HardLinkCreate, NeverPassesThroughALinkTheJobRestoredInPlace)
{
    TestEnvironment env;
    TempDir work, outside;
    // An empty destination without FSR_OPT_OUT_OF_PLACE makes this an in-place job, so the paths
    // below are absolute ones inside the temporary directory.
    FactoryPtr f = makeFactory(env, "", FSR_OPT_UNCONDITIONAL_OVERWRITE);
    std::string existing = work.sub("primary");
    writeFile(existing, "data", kArchiveTime);
    const std::string door = work.sub("door");
    ASSERT_EQ(0, ::symlink(outside.path().c_str(), door.c_str()));
    // Tells the factory's scope that this job created the link. The second half of the test uses
    // the same kind of link to the same target without this call, and there the link is followed.
    FsrHardLinkScope(f.get())->noteRestoredLink(door);
    std::string link = door + "/member";
    EXPECT_FALSE(CreateHLDirTree(existing, link, kArchiveTime, f.get(), nullptr));
    EXPECT_FALSE(exists(outside.sub("member")));
    // A link that stood before the job is followed in place.
    const std::string systemLink = work.sub("system");
    ASSERT_EQ(0, ::symlink(outside.path().c_str(), systemLink.c_str()));
    std::string through = systemLink + "/member";
    EXPECT_TRUE(CreateHLDirTree(existing, through, kArchiveTime, f.get(), nullptr));
    // The primary exists, so its inode is not 0 and equality proves a real hard link and not a
    // copy.
    EXPECT_EQ(inodeOf(outside.sub("member")), inodeOf(existing));
}

// ---- translation ----

TEST(HardLinkTranslate, NamesAPathLikeItsItemAndSaysWhyItCannot)
{
    TestEnvironment env;
    TempDir dest;
    FactoryPtr f = makeFactory(env, dest.path(), FSR_OPT_OUT_OF_PLACE | FSR_OPT_STRIP_LEVELS);
    KJFileHeader h;
    // The header's name is empty, so the translated name can only come from the path argument. The
    // mode marks a regular file.
    std::memset(h.h_filename, 0, sizeof h.h_filename);
    h.h_mode = S_IFREG | 0644;
    // With strip level 0 the source path stays part of the name: "/src/a/b" lands at dest +
    // "/src/a/b", and a trailing slash is dropped. A path that climbs out with ".." gives an empty
    // string and an error code.
    struct Case {
        const char* path;
        std::string dest;
        int code;
    } cases[] = {
        {"/src/a/b", dest.path() + "/src/a/b", 0},
        {"/src/dir/", dest.path() + "/src/dir", 0},
        {"/src/../../etc/passwd", "", static_cast<int>(FSR_ERR_INVALID_PATH)},
    };
    for (const Case& k : cases) {
        std::string path = k.path;
        // Starts at -1, so the expected 0 shows that the call writes the code on success too.
        int code = -1;
        EXPECT_EQ(HLTranslatePathNameUsingRestoreObjFacotry(path, &h, f.get(), nullptr, &code), k.dest) << k.path;
        EXPECT_EQ(code, k.code) << k.path;
    }
    // The current item's byte range is not changed by naming another path.
    fileRange = fileRange_t(100, 200);
    std::string other = "/src/x";
    // The code pointer is optional and left out here. The global range was set to 100..200 just
    // before and has to come back the same; it is reset at the end so that later tests do not
    // inherit it.
    HLTranslatePathNameUsingRestoreObjFacotry(other, &h, f.get(), nullptr);
    EXPECT_EQ(fileRange.start, 100);
    EXPECT_EQ(fileRange.end, 200);
    fileRange = fileRange_t();
}

TEST(HardLinkTranslate, WindowsPathsBecomeUnixPathsWithinTheNameLimit)
{
    TestEnvironment env;
    FactoryPtr plain = makeFactory(env, "/d", FSR_OPT_OUT_OF_PLACE);
    // With FSR_OPT_SYNTH_FULL the same input passes through unconverted, backslashes and drive
    // letter included.
    FactoryPtr asIs = makeFactory(env, "/d", FSR_OPT_OUT_OF_PLACE | FSR_OPT_SYNTH_FULL);
    // A leading slash is added only where the converted path lacks one: "C:\dir\f" gains it,
    // "\share\f" does not. The limit applies to the input: 1023 characters pass and give 1024 with
    // the slash, 1024 characters throw.
    struct Case {
        FsRestoreObjectsFactory* factory;
        std::string in;
        std::string out;
        bool throws;
    } cases[] = {
        {plain.get(), "C:\\dir\\f", "/C:/dir/f", false},
        {plain.get(), "\\share\\f", "/share/f", false},
        {plain.get(), "/unix/f", "/unix/f", false},
        {asIs.get(), "C:\\dir\\f", "C:\\dir\\f", false},
        {plain.get(), std::string(1023, 'a'), "/" + std::string(1023, 'a'), false},
        {plain.get(), std::string(1024, 'a'), "", true},
    };
    for (const Case& k : cases) {
        // A non-empty start value shows that the function appends to the string and, when it
        // throws, leaves it as it was.
        std::string out = "pre:";
        if (k.throws) {
            // Written as try and catch because the error code is checked as well as the
            // exception's type.
            try {
                HLConvertWindowsPathToUnixPath(k.in.c_str(), out, k.factory, nullptr);
                ADD_FAILURE() << "no exception for " << k.in.size() << " characters";
            } catch (const ClExceptError& e) {
                EXPECT_EQ(static_cast<uint32_t>(e.getErrCode()), 0x1700002eu);
            }
            EXPECT_EQ(out, "pre:") << "nothing is appended";
        } else {
            HLConvertWindowsPathToUnixPath(k.in.c_str(), out, k.factory, nullptr);
            EXPECT_EQ(out, "pre:" + k.out);
        }
    }
}
