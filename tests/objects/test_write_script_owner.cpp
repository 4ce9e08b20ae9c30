// Owner and mode of a file a write script makes: the calls that would give
// the file what it was made with are left out, and whatever else is asked
// for is what the file ends with.
#include "objects/ObjectsTestSupport.h"
#include "objects/WriteScript.h"
#include "platform/host/ZbLongPathHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using fsrtest::LStat;
using fsrtest::ReadFile;
using fsrtest::TempDir;
using fsrtest::WriteFile;

// The owner a new file in `dir` gets from this process.
struct MadeOwner {
    uid_t uid;
    gid_t gid;
};

MadeOwner ownerOfNewFileIn(const std::string& dir)
{
    const std::string probe = dir + "/probe";
    WriteFile(probe, "");
    const struct stat st = LStat(probe);
    ::unlink(probe.c_str());
    return {st.st_uid, st.st_gid};
}

struct OwnerModeCase {
    const char* label;
    bool sameOwner;  // the owner the file is made with
    bool otherUidOnly;
    mode_t mode;
    bool standing;   // a file stands at the name (the script writes beside it)
    bool creatorKnown;  // the script is told who makes the file
    mode_t made;     // the permission bits the open makes the file with
};

class WriteScriptOwner : public ::testing::TestWithParam<OwnerModeCase> {};

TEST_P(WriteScriptOwner, TheFileEndsWithTheOwnerAndModeAskedFor)
{
    const OwnerModeCase& c = GetParam();
    const bool root = ::geteuid() == 0;
    if (!c.sameOwner && !root)
        GTEST_SKIP() << "needs root";
    TempDir work;
    const MadeOwner made = ownerOfNewFileIn(work.path());
    const std::string path = work.path() + "/item";
    if (c.standing) {
        WriteFile(path, "what stood here\n");
        ::chmod(path.c_str(), 0640);
    }
    const uid_t uid = c.sameOwner ? made.uid : made.uid + 4242;
    const gid_t gid = c.sameOwner || c.otherUidOnly ? made.gid : made.gid + 4343;

    ZbPathScope scope(work.path(), true);
    FsrWriteScript script;
    if (c.creatorKnown) {
        script.creatorUid = ::geteuid();
        script.creatorGid = ::getegid();
    }
    script.dir = scope.parentOf(path, script.leaf);
    ASSERT_TRUE(script.dir);
    script.add(FsrWriteScript::Op::Open);
    script.add(FsrWriteScript::Op::Chown);
    script.steps.back().a = uid;
    script.steps.back().b = gid;
    script.add(FsrWriteScript::Op::Chmod);
    // The item's mode as the object passes it on: the type bits with it.
    script.steps.back().a = S_IFREG | c.mode;
    script.addWrite("new bytes\n", 10);
    script.add(FsrWriteScript::Op::Close);
    script.add(FsrWriteScript::Op::Utimes);
    script.steps.back().atime = 1500000000;
    script.steps.back().mtime = 1400000000;
    script.add(FsrWriteScript::Op::Commit);
    // Nobody else ever has bits the file is made with.
    EXPECT_EQ(script.creationMode(), c.made);
    ASSERT_EQ(script.run(), 0) << "step " << script.failedStep;

    const struct stat st = LStat(path);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_mtime, 1400000000);
    EXPECT_EQ(st.st_atime, 1500000000);
    EXPECT_EQ(ReadFile(path), "new bytes\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteScriptOwner,
    ::testing::Values(OwnerModeCase{"SameOwnerCreationMode", true, false, 0600, false, true, 0600},
                      OwnerModeCase{"SameOwnerOtherMode", true, false, 0644, false, true, 0644},
                      OwnerModeCase{"SameOwnerCreatorUnknown", true, false, 0644, false, false, 0600},
                      OwnerModeCase{"SameOwnerSetuid", true, false, 04755, false, true, 0755},
                      OwnerModeCase{"SameOwnerBesideAStandingFile", true, false, 0664, true, true, 0664},
                      OwnerModeCase{"OtherOwnerCreationMode", false, false, 0600, false, true, 0600},
                      OwnerModeCase{"OtherUidSameGroup", false, true, 0644, false, true, 0600},
                      OwnerModeCase{"OtherOwnerSetgid", false, false, 02750, true, true, 0600}),
    [](const ::testing::TestParamInfo<OwnerModeCase>& info) { return std::string(info.param.label); });

// In a set-group-id directory a new file takes the directory's group: only
// a file whose later group is that one is made with its bits at once.
TEST(WriteScriptOwner, ASetGroupIdDirectoryGivesItsGroupToTheFilesMadeInIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the directory gets a group the process is not in";
    TempDir work;
    const std::string dir = work.path() + "/shared";
    ASSERT_EQ(::mkdir(dir.c_str(), 0775), 0);
    const gid_t dirGroup = ::getegid() + 4343;
    ASSERT_EQ(::chown(dir.c_str(), ::geteuid(), dirGroup), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 02775), 0);

    ZbPathScope scope(work.path(), true);
    for (const gid_t group : {dirGroup, ::getegid()}) {
        FsrWriteScript script;
        script.creatorUid = ::geteuid();
        script.creatorGid = ::getegid();
        const std::string path = dir + "/f" + std::to_string(group);
        script.dir = scope.parentOf(path, script.leaf);
        ASSERT_TRUE(script.dir);
        script.add(FsrWriteScript::Op::Open);
        script.add(FsrWriteScript::Op::Chown);
        script.steps.back().a = ::geteuid();
        script.steps.back().b = group;
        script.add(FsrWriteScript::Op::Chmod);
        script.steps.back().a = S_IFREG | 0640;
        script.add(FsrWriteScript::Op::Close);
        EXPECT_EQ(script.creationMode(), group == dirGroup ? 0640u : 0600u) << group;
        ASSERT_EQ(script.run(), 0) << "step " << script.failedStep;
        const struct stat st = LStat(path);
        EXPECT_EQ(st.st_gid, group);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

// What the open examined holds only for the first change asked after it:
// once the mode was changed, asking for the creation mode again is a change.
TEST(OwnFileMadeWith, EachAnswerIsGivenOnceAndOnlyForTheFileTheOpenMade)
{
    TempDir work;
    ZbPathScope scope(work.path(), true);
    ZbOwnFile own;
    const int fd = scope.openOwnFile(work.path() + "/made", ZbOwnMode::Whole, own);
    ASSERT_GE(fd, 0);
    const struct stat st = LStat(work.path() + "/made");

    EXPECT_FALSE(own.takeSameOwner(fd + 1, st.st_uid, st.st_gid)) << "another descriptor";
    EXPECT_FALSE(own.takeSameOwner(fd, st.st_uid, st.st_gid)) << "asked once already";

    EXPECT_FALSE(own.takeSameMode(fd, 0644)) << "not the mode it was made with";
    ASSERT_EQ(::fchmod(fd, 0644), 0);
    EXPECT_FALSE(own.takeSameMode(fd, st.st_mode & 07777)) << "the mode moved since the open";
    ::close(fd);

    ZbOwnFile second;
    const int fd2 = scope.openOwnFile(work.path() + "/second", ZbOwnMode::Whole, second);
    ASSERT_GE(fd2, 0);
    const struct stat st2 = LStat(work.path() + "/second");
    EXPECT_TRUE(second.takeSameOwner(fd2, st2.st_uid, st2.st_gid));
    EXPECT_TRUE(second.takeSameMode(fd2, S_IFREG | (st2.st_mode & 07777)));
    ::close(fd2);

    // A file that stood at the name and is written in place was not made
    // by the open: nothing is known of it.
    WriteFile(work.path() + "/stood", "x");
    ZbOwnFile inPlace;
    const int fd3 = scope.openOwnFile(work.path() + "/stood", ZbOwnMode::Truncate, inPlace);
    ASSERT_GE(fd3, 0);
    const struct stat st3 = LStat(work.path() + "/stood");
    EXPECT_FALSE(inPlace.takeSameOwner(fd3, st3.st_uid, st3.st_gid));
    EXPECT_FALSE(inPlace.takeSameMode(fd3, st3.st_mode));
    ::close(fd3);
}

}  // namespace
