// Owner and mode of a file a write script makes: the calls that would give
// the file what it was made with are left out, and whatever else is asked
// for is what the file ends with.
#include "harness/FileProbes.h"
#include "objects/ObjectsTestSupport.h"
#include "objects/WriteScript.h"
#include "platform/host/ZbACL.h"
#include "platform/host/ZbPathScope.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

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

// A whole item's script, made by this process: its owner, mode, bytes and times.
void wholeItem(FsrWriteScript& script, ZbPathScope& scope, const std::string& path, uid_t uid, gid_t gid,
               mode_t mode, const std::string& bytes)
{
    script.creatorUid = ::geteuid();
    script.creatorGid = ::getegid();
    script.dir = scope.parentOf(path, script.leaf);
    ASSERT_TRUE(script.dir);
    script.add(FsrWriteScript::Op::Open);
    script.add(FsrWriteScript::Op::Chown);
    script.steps.back().a = uid;
    script.steps.back().b = gid;
    script.add(FsrWriteScript::Op::Chmod);
    // The item's mode as the object passes it on: the type bits with it.
    script.steps.back().a = S_IFREG | mode;
    script.addWrite(bytes.data(), bytes.size());
    script.add(FsrWriteScript::Op::Close);
    script.add(FsrWriteScript::Op::Utimes);
    script.steps.back().atime = 1500000000;
    script.steps.back().mtime = 1400000000;
    script.add(FsrWriteScript::Op::Commit);
}

// The same with the process's own owner.
void wholeItem(FsrWriteScript& script, ZbPathScope& scope, const std::string& path, mode_t mode)
{
    wholeItem(script, scope, path, ::geteuid(), ::getegid(), mode, "twelve bytes");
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
    wholeItem(script, scope, path, uid, gid, c.mode, "new bytes\n");
    ASSERT_TRUE(script.dir);
    if (!c.creatorKnown) {
        script.creatorUid = static_cast<uid_t>(-1);
        script.creatorGid = static_cast<gid_t>(-1);
    }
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
        script.add(FsrWriteScript::Op::Commit);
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
    // Made without a name: what it was made with, through its descriptor.
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);

    EXPECT_FALSE(own.takeSameOwner(fd + 1, st.st_uid, st.st_gid)) << "another descriptor";
    EXPECT_FALSE(own.takeSameOwner(fd, st.st_uid, st.st_gid)) << "asked once already";

    EXPECT_FALSE(own.takeSameMode(fd, 0644)) << "not the mode it was made with";
    ASSERT_EQ(::fchmod(fd, 0644), 0);
    EXPECT_FALSE(own.takeSameMode(fd, st.st_mode & 07777)) << "the mode moved since the open";
    ::close(fd);

    ZbOwnFile second;
    const int fd2 = scope.openOwnFile(work.path() + "/second", ZbOwnMode::Whole, second);
    ASSERT_GE(fd2, 0);
    struct stat st2;
    ASSERT_EQ(::fstat(fd2, &st2), 0);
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


// A writer thread's umask is its own and 0: where the directory lets the
// file have exactly the bits it is made with, the file is not looked at
// after its open.
struct UmaskOf {
    mode_t was;
    explicit UmaskOf(mode_t m) : was(::umask(m)) {}
    ~UmaskOf() { ::umask(was); }
};

int runOnWriter(FsrWriteScript& script, bool* ownUmask = nullptr)
{
    int rc = -1;
    std::thread writer([&] {
        const bool own = FsrWriteScript::enterWriterThread();
        if (ownUmask)
            *ownUmask = own;
        rc = script.run();
    });
    writer.join();
    return rc;
}

bool setDefaultAcl(const std::string& dir, const char* text)
{
    return fsrtest::SetAclFromText(dir, ACL_TYPE_DEFAULT, text);
}

TEST(WriterThreadFiles, AreMadeWithTheirBitsWhateverTheProcessUmaskAndTakenBackOnlyAsLeft)
{
    TempDir work;
    const UmaskOf umask(077);
    ZbPathScope scope(work.path(), true);
    const std::string path = work.path() + "/item";
    FsrWriteScript script;
    wholeItem(script, scope, path, 0755);
    bool ownUmask = false;
    ASSERT_EQ(runOnWriter(script, &ownUmask), 0) << "step " << script.failedStep;
    ASSERT_TRUE(ownUmask);
    EXPECT_FALSE(script.own.identified) << "the file was looked at after its open";
    struct stat st = LStat(path);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_mtime, 1400000000);
    EXPECT_EQ(ReadFile(path), "twelve bytes");
    // The process keeps its own umask.
    EXPECT_EQ(::umask(077), 077u);

    // Taken back (the job dropped it): the name holds what the script left.
    script.undo();
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the whole item was not taken back";

    // Another file put at the name since is left, whichever way it differs.
    struct Other {
        const char* label;
        const char* bytes;
        mode_t mode;
        time_t mtime;
    };
    for (const Other& o : {Other{"other bytes", "other", 0755, 1400000000},
                           Other{"other mode", "twelve bytes", 0700, 1400000000},
                           Other{"other time", "twelve bytes", 0755, 1400000001}}) {
        SCOPED_TRACE(o.label);
        FsrWriteScript again;
        wholeItem(again, scope, path, 0755);
        ASSERT_EQ(runOnWriter(again), 0);
        ASSERT_EQ(::unlink(path.c_str()), 0);
        WriteFile(path, o.bytes);
        ASSERT_EQ(::chmod(path.c_str(), o.mode), 0);
        const struct timespec ts[2] = {{o.mtime, 0}, {o.mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
        again.undo();
        EXPECT_EQ(ReadFile(path), o.bytes);
        ASSERT_EQ(::unlink(path.c_str()), 0);
    }

    // A step after the close that fails (a change through a descriptor no
    // longer open): the file was looked at before its close, and is taken
    // back by its identity.
    FsrWriteScript failed;
    wholeItem(failed, scope, path, 0644);
    failed.add(FsrWriteScript::Op::Chmod);
    failed.steps.back().a = S_IFREG | 0600;
    EXPECT_EQ(runOnWriter(failed), EBADF);
    EXPECT_TRUE(failed.own.identified);
    EXPECT_EQ(LStat(path).st_mode & 07777, 0644u);
    failed.undo();
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the failed item was not taken back";
}

// Where the directory changes what a new file gets (its set-group-id bit,
// a default ACL), the file is looked at and given what was asked.
TEST(WriterThreadFiles, AreLookedAtWhereTheDirectoryChangesWhatTheyGet)
{
    TempDir work;
    struct Dir {
        const char* label;
        bool setgid;
        const char* defaultAcl;
    };
    for (const Dir& d : {Dir{"set-group-id", true, nullptr}, Dir{"default ACL", false, "u::rwx,g::r-x,o::---"}}) {
        SCOPED_TRACE(d.label);
        const std::string dir = work.path() + "/" + (d.setgid ? "sgid" : "acl");
        ASSERT_EQ(::mkdir(dir.c_str(), 0775), 0);
        if (d.setgid) {
            ASSERT_EQ(::chmod(dir.c_str(), 02775), 0);
        }
        if (d.defaultAcl && !setDefaultAcl(dir, d.defaultAcl))
            GTEST_SKIP() << "the file system keeps no ACLs";
        ZbPathScope scope(work.path(), true);
        FsrWriteScript script;
        wholeItem(script, scope, dir + "/item", 0644);
        uint64_t generation = 0;
        EXPECT_FALSE(script.dir->makesExactModes(generation));
        ASSERT_EQ(runOnWriter(script), 0) << "step " << script.failedStep;
        EXPECT_TRUE(script.own.identified);
        EXPECT_EQ(LStat(dir + "/item").st_mode & 07777, 0644u);
    }
}

// What a directory handle knew is asked again once the engine gave a
// directory a default ACL, and a directory made in another knows what the
// other knew without being asked.
TEST(WriterThreadFiles, ADirectoryIsAskedAgainOnceTheEngineChangedOne)
{
    TempDir work;
    ZbPathScope scope(work.path(), true);
    const ZbDirRef made = scope.openDir(work.path() + "/a/b", true);
    ASSERT_TRUE(made);
    uint64_t generation = 0;
    EXPECT_TRUE(made->makesExactModes(generation));

    auto helper = ZbACL::Helper::getInstance(0x13);
    const std::string text = "FSRACL1\naccess=u::rwx,g::r-x,o::r-x\ndefault=u::rwx,g::---,o::---\n";
    ASSERT_EQ(helper->fromNetworkBuffer(text.data(), text.size(), 0), 0);
    const int fd = ::open((work.path() + "/a/b").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const int rc = helper->setByDescriptor(fd, true);
    ::close(fd);
    if (rc != 0 && helper->isFailureAnError() == 0)
        GTEST_SKIP() << "the file system keeps no ACLs";
    ASSERT_EQ(rc, 0);
    uint64_t after = 0;
    EXPECT_FALSE(made->makesExactModes(after));
    EXPECT_NE(after, generation);

    // Made in a directory with a default ACL: it has one too.
    const ZbDirRef child = scope.openDir(work.path() + "/a/b/c", true);
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->makesExactModes(after));
}

// A directory known to make exact modes gives new files the maker's group
// without being examined; once the engine gives it the set-group-id bit,
// its own group.
TEST(WriterThreadFiles, TheGroupOfNewFilesFollowsTheEngineGivingADirectoryItsBit)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the directory gets a group the process is not in";
    TempDir work;
    ZbPathScope scope(work.path(), true);
    const ZbDirRef made = scope.openDir(work.path() + "/a/b", true);
    ASSERT_TRUE(made);
    uint64_t generation = 0;
    ASSERT_TRUE(made->makesExactModes(generation));
    gid_t group = 0;
    ASSERT_TRUE(made->newFileGroup(::getegid(), group));
    EXPECT_EQ(group, ::getegid());

    const gid_t dirGroup = ::getegid() + 4343;
    ASSERT_EQ(scope.chown(work.path() + "/a/b", ::geteuid(), dirGroup), 0);
    ASSERT_EQ(scope.chmod(work.path() + "/a/b", 02775), 0);
    ASSERT_TRUE(made->newFileGroup(::getegid(), group));
    EXPECT_EQ(group, dirGroup);
}

}  // namespace
