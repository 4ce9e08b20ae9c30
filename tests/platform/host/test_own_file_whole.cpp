// The whole mode of a file of one's own: what stands at the name is never
// opened, changed or removed by the open; the new file is made without a
// name in the same directory (or, where the file system refuses that, beside
// it under a temporary name) and takes the name at the commit, or goes at
// the discard.
#include "objects/ObjectsTestSupport.h"
#include "platform/host/ThreadIds.h"
#include "platform/host/ZbPathScope.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using fsrtest::LStat;
using fsrtest::ReadFile;
using fsrtest::TempDir;
using fsrtest::WriteFile;

std::set<std::string> namesIn(const std::string& dir)
{
    std::set<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                out.insert(name);
        }
        ::closedir(d);
    }
    return out;
}

// O_TMPFILE refused while it lives, as on a file system without it.
struct RefuseAnonymous {
    explicit RefuseAnonymous(bool on = true) { ZbPathScope::refuseAnonymousFiles(on); }
    ~RefuseAnonymous() { ZbPathScope::refuseAnonymousFiles(false); }
    RefuseAnonymous(const RefuseAnonymous&) = delete;
    RefuseAnonymous& operator=(const RefuseAnonymous&) = delete;
};

struct WholeCase {
    const char* label;
    // Puts something at path (in dir) before the open.
    std::function<void(const std::string& path, const std::string& outside)> make;
};

class OwnFileWhole : public ::testing::TestWithParam<WholeCase> {};

TEST_P(OwnFileWhole, CommitReplacesAndDiscardKeepsWhatStood)
{
    const WholeCase& c = GetParam();
    for (const bool named : {false, true})
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "discard");
        SCOPED_TRACE(named ? "named temporary" : "without a name");
        RefuseAnonymous refuse(named);
        TempDir work;
        TempDir outsideDir;
        const std::string outside = outsideDir.path() + "/kept";
        WriteFile(outside, "outside bytes\n");
        const std::string path = work.path() + "/name";
        c.make(path, outside);
        const struct stat before = LStat(path);
        const std::set<std::string> namesBefore = namesIn(work.path());

        ZbPathScope scope(work.path(), true);
        ZbOwnFile own;
        const int fd = scope.openOwnFile(path, ZbOwnMode::Whole, own);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(own.fd, fd);
        EXPECT_FALSE(own.created);
        ASSERT_TRUE(own.replacing());
        if (named) {
            // Beside the name, in the same directory, and nothing at the name changed.
            EXPECT_EQ(own.temp.rfind(".name.", 0), 0u) << own.temp;
            EXPECT_LE(own.temp.size(), static_cast<size_t>(NAME_MAX));
            const struct stat temp = LStat(work.path() + "/" + own.temp);
            EXPECT_TRUE(S_ISREG(temp.st_mode));
            EXPECT_EQ(temp.st_mode & 07777, 0600u);
            EXPECT_EQ(temp.st_ino, own.ino);
        } else {
            // No name at all: nothing beside the name, in the same directory.
            EXPECT_TRUE(own.temp.empty()) << own.temp;
            EXPECT_EQ(namesIn(work.path()), namesBefore);
            struct stat temp;
            ASSERT_EQ(::fstat(fd, &temp), 0);
            EXPECT_TRUE(S_ISREG(temp.st_mode));
            EXPECT_EQ(temp.st_nlink, 0u);
            EXPECT_EQ(temp.st_mode & 07777, 0600u);
            EXPECT_EQ(temp.st_ino, own.ino);
            EXPECT_EQ(temp.st_dev, LStat(work.path()).st_dev);
        }
        EXPECT_EQ(LStat(path).st_ino, before.st_ino);
        EXPECT_EQ(::write(fd, "new", 3), 3);
        ::close(fd);
        ASSERT_EQ(ZbPathScope::ownFileTimes(own, 1500000000, 1600000000), 0);

        if (commit) {
            ASSERT_EQ(ZbPathScope::commitOwnFile(own), 0) << std::strerror(errno);
            const struct stat after = LStat(path);
            EXPECT_TRUE(S_ISREG(after.st_mode));
            EXPECT_EQ(after.st_ino, own.ino);
            EXPECT_EQ(after.st_mtime, 1600000000);
            EXPECT_EQ(ReadFile(path), "new");
        } else {
            ZbPathScope::discardOwnFile(own);
            const struct stat after = LStat(path);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
        }
        EXPECT_FALSE(own.replacing());
        // Only the name: no temporary is left.
        EXPECT_EQ(namesIn(work.path()), namesBefore);
        // The outside file is what it was, whatever linked to it.
        EXPECT_EQ(ReadFile(outside), "outside bytes\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Whole, OwnFileWhole,
    ::testing::Values(
        WholeCase{"regular_file",
                  [](const std::string& p, const std::string&) { WriteFile(p, "the bytes that stood here"); }},
        WholeCase{"second_name_of_an_outside_file",
                  [](const std::string& p, const std::string& o) { ASSERT_EQ(::link(o.c_str(), p.c_str()), 0); }},
        WholeCase{"link_to_an_outside_file",
                  [](const std::string& p, const std::string& o) { ASSERT_EQ(::symlink(o.c_str(), p.c_str()), 0); }},
        WholeCase{"fifo", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }}),
    [](const auto& info) { return info.param.label; });

// Where nothing stands, the new file gets no name either until the commit
// (a crash before it leaves nothing at the name), and then takes it in one
// step; one that someone put at the name meanwhile is replaced.
struct NewNameCase {
    const char* label;
    bool named;  // O_TMPFILE refused: made beside under a temporary name
    bool appearsMeanwhile;
};

class OwnFileWholeNewName : public ::testing::TestWithParam<NewNameCase> {};

TEST_P(OwnFileWholeNewName, TheFileTakesItsNameOnlyAtTheCommit)
{
    const NewNameCase& c = GetParam();
    RefuseAnonymous refuse(c.named);
    TempDir work;
    const std::string path = work.path() + "/new";
    ZbPathScope scope(work.path(), true);
    ZbOwnFile own;
    const int fd = scope.openOwnFile(path, ZbOwnMode::Whole, own);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "whole\n", 6), 6);
    ::close(fd);
    EXPECT_TRUE(own.created);
    EXPECT_TRUE(own.replacing());
    EXPECT_EQ(own.anonymous != nullptr, !c.named);

    // Before the commit: nothing at the name, beside it only a temporary.
    const std::set<std::string> before = namesIn(work.path());
    EXPECT_EQ(before.count("new"), 0u);
    EXPECT_EQ(before.size(), c.named ? 1u : 0u);
    for (const std::string& n : before)
        EXPECT_TRUE(ZbPathScope::isTemporaryName(n)) << n;
    if (c.appearsMeanwhile)
        WriteFile(path, "someone's\n");

    EXPECT_EQ(ZbPathScope::commitOwnFile(own), 0) << std::strerror(errno);
    EXPECT_FALSE(own.replacing());
    EXPECT_EQ(ReadFile(path), "whole\n");
    EXPECT_EQ(namesIn(work.path()), std::set<std::string>{"new"});
}

INSTANTIATE_TEST_SUITE_P(NewName, OwnFileWholeNewName,
                         ::testing::Values(NewNameCase{"without_a_name", false, false},
                                           NewNameCase{"without_a_name_replacing_what_appeared", false, true},
                                           NewNameCase{"named_temporary", true, false},
                                           NewNameCase{"named_temporary_replacing_what_appeared", true, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// The names a later job may remove for a killed one: ours, and only ours.
TEST(OwnFileWholeMode, OnlyTheTemporaryFormIsATemporaryName)
{
    for (const char* yes : {".f.fsr0123456789ab", "..fsr0123456789ab", ".a.b.fsrabcdefabcdef"})
        EXPECT_TRUE(ZbPathScope::isTemporaryName(yes)) << yes;
    for (const char* no : {"precious", ".fsr0123456789ab", "f.fsr0123456789ab", ".f.fsr0123456789a", ".f.fsr0123456789abc",
                           ".f.fsr0123456789AB", ".f.fsx0123456789ab", ".f.fsr0123456789ag", ""})
        EXPECT_FALSE(ZbPathScope::isTemporaryName(no)) << no;
}

TEST(OwnFileWholeMode, ADirectoryAtTheNameFailsTheOpen)
{
    TempDir work;
    ASSERT_EQ(::mkdir((work.path() + "/d").c_str(), 0755), 0);
    ZbPathScope scope(work.path(), true);
    ZbOwnFile own;
    errno = 0;
    EXPECT_EQ(scope.openOwnFile(work.path() + "/d", ZbOwnMode::Whole, own), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(namesIn(work.path()), std::set<std::string>{"d"});
}

// The longest name a component may have still gets a temporary beside it,
// made at the open or, for a file without a name, at its commit.
TEST(OwnFileWholeMode, ALongestNameGetsATemporaryOfLegalLength)
{
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary" : "without a name");
        RefuseAnonymous refuse(named);
        TempDir work;
        const std::string leaf(NAME_MAX, 'n');
        WriteFile(work.path() + "/" + leaf, "old");
        ZbPathScope scope(work.path(), true);
        ZbOwnFile own;
        const int fd = scope.openOwnFile(work.path() + "/" + leaf, ZbOwnMode::Whole, own);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ::close(fd);
        ASSERT_TRUE(own.replacing());
        ASSERT_EQ(ZbPathScope::nameOwnFile(own), 0) << std::strerror(errno);
        EXPECT_FALSE(own.temp.empty());
        EXPECT_LE(own.temp.size(), static_cast<size_t>(NAME_MAX));
        EXPECT_EQ(LStat(work.path() + "/" + own.temp).st_ino, own.ino);
        EXPECT_EQ(ZbPathScope::commitOwnFile(own), 0);
        EXPECT_EQ(ReadFile(work.path() + "/" + leaf), "");
        EXPECT_EQ(namesIn(work.path()), std::set<std::string>{leaf});
    }
}

// What another program put under the temporary name is never moved to the
// item's name: the commit fails and the name keeps what stood there.
TEST(OwnFileWholeMode, ACommitTakesOnlyTheFileTheOpenMade)
{
    RefuseAnonymous refuse;
    TempDir work;
    const std::string path = work.path() + "/name";
    WriteFile(path, "stood");
    ZbPathScope scope(work.path(), true);
    ZbOwnFile own;
    const int fd = scope.openOwnFile(path, ZbOwnMode::Whole, own);
    ASSERT_GE(fd, 0);
    // (Held open, so that the other file cannot get its inode number.)
    const std::string temp = work.path() + "/" + own.temp;
    ASSERT_EQ(::unlink(temp.c_str()), 0);
    WriteFile(temp, "someone else's");
    ::close(fd);
    errno = 0;
    EXPECT_EQ(ZbPathScope::commitOwnFile(own), -1);
    EXPECT_EQ(errno, ESTALE);
    EXPECT_EQ(ReadFile(path), "stood");
    EXPECT_EQ(ReadFile(temp), "someone else's");
    // Nor is it removed by a discard.
    ZbPathScope::discardOwnFile(own);
    EXPECT_EQ(ReadFile(temp), "someone else's");
}

// Two opens of one name at once each get a temporary of their own.
TEST(OwnFileWholeMode, TemporariesNeverClash)
{
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary" : "without a name");
        RefuseAnonymous refuse(named);
        TempDir work;
        const std::string path = work.path() + "/name";
        WriteFile(path, "stood");
        ZbPathScope scope(work.path(), true);
        std::set<std::string> temps;
        std::vector<ZbOwnFile> opened(50);
        for (ZbOwnFile& own : opened) {
            const int fd = scope.openOwnFile(path, ZbOwnMode::Whole, own);
            ASSERT_GE(fd, 0);
            ::close(fd);
            ASSERT_EQ(ZbPathScope::nameOwnFile(own), 0);
            temps.insert(own.temp);
        }
        EXPECT_EQ(temps.size(), opened.size());
        for (ZbOwnFile& own : opened)
            ZbPathScope::discardOwnFile(own);
        EXPECT_EQ(namesIn(work.path()), std::set<std::string>{"name"});
        EXPECT_EQ(ReadFile(path), "stood");
    }
}

// A file without a name is dropped with its last descriptor: neither a
// discard nor an end before the commit leaves anything in the directory.
TEST(OwnFileWholeMode, AFileWithoutANameLeavesNothingWhenDropped)
{
    TempDir work;
    const std::string path = work.path() + "/name";
    WriteFile(path, "stood");
    ZbPathScope scope(work.path(), true);
    {
        ZbOwnFile own;
        const int fd = scope.openOwnFile(path, ZbOwnMode::Whole, own);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(own.anonymous != nullptr);
        ASSERT_EQ(::write(fd, "partial", 7), 7);
        ::close(fd);
        // Copies share the file; the last one dropped ends it.
        ZbOwnFile copy = own;
        own = ZbOwnFile();
        EXPECT_TRUE(copy.replacing());
    }
    EXPECT_EQ(namesIn(work.path()), std::set<std::string>{"name"});
    EXPECT_EQ(ReadFile(path), "stood");
}

// A thread that writes as another user, without the right to link a
// descriptor directly, commits through its entry in /proc; the new file is
// the user's.
TEST(OwnFileWholeMode, AThreadOfAnotherUserCommitsItsFileWithoutAName)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching a thread to another user needs root";
    TempDir work;
    ASSERT_EQ(::chmod(work.path().c_str(), 0777), 0);
    const std::string path = work.path() + "/name";
    WriteFile(path, "stood");
    ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
    ZbPathScope scope(work.path(), true);
    int rc = -1;
    int err = 0;
    ZbOwnFile own;
    std::thread writer([&] {
        ZbThreadIds::Ids user;
        user.uid = 4321;
        user.gid = 4321;
        if (ZbThreadIds::effectiveToUser(user) != 0) {
            err = errno;
            return;
        }
        const int fd = scope.openOwnFile(path, ZbOwnMode::Whole, own);
        if (fd >= 0) {
            rc = ::write(fd, "new", 3) == 3 ? 0 : -1;
            ::close(fd);
            if (rc == 0)
                rc = ZbPathScope::commitOwnFile(own);
        }
        err = errno;
        ZbThreadIds::effectiveToProcess();
    });
    writer.join();
    ASSERT_EQ(rc, 0) << std::strerror(err);
    const struct stat after = LStat(path);
    EXPECT_EQ(ReadFile(path), "new");
    EXPECT_EQ(after.st_uid, 4321u);
    EXPECT_EQ(after.st_gid, 4321u);
    EXPECT_EQ(after.st_ino, own.ino);
    EXPECT_EQ(namesIn(work.path()), std::set<std::string>{"name"});
}

}  // namespace
