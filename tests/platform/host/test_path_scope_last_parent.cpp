// The directories of recent calls are reused for the next path of the same
// directory; these cases check that reuse never answers differently from a
// full walk, and that everything which drops cached descriptors drops it too.
#include "objects/ObjectsTestSupport.h"
#include "platform/host/ZbPathScope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using fsrtest::LStat;
using fsrtest::TempDir;

// Device and inode of the directory a handle stands for.
std::pair<dev_t, ino_t> IdOf(const ZbDirRef& dir)
{
    struct stat st {};
    if (!dir || ::fstat(dir->fd(), &st) != 0)
        return {0, 0};
    return {st.st_dev, st.st_ino};
}

std::pair<dev_t, ino_t> IdOf(const std::string& path)
{
    struct stat st = LStat(path);
    return {st.st_dev, st.st_ino};
}

// Creates a new file through the scope; false with errno on failure.
bool CreateThrough(ZbPathScope& scope, const std::string& path)
{
    int fd = scope.open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

struct ParentCase {
    const char* name;
    const char* warm;  // what came first: an earlier path, or the directory opened
    const char* path;  // then this one
    const char* dir;   // expected directory (below the root), or null when refused
    const char* leaf;
    int err;           // errno when refused
};

// The directory and last name the scope gives c.path (below root) are
// those a full walk gives: c.dir and c.leaf, or refused with c.err.
void ExpectAsWalked(ZbPathScope& scope, const std::string& root, const ParentCase& c)
{
    std::string leaf;
    errno = 0;
    ZbDirRef dir = scope.parentOf(root + c.path, leaf);
    if (c.dir == nullptr) {
        EXPECT_FALSE(dir) << c.name;
        EXPECT_EQ(errno, c.err) << c.name;
        return;
    }
    ASSERT_TRUE(dir) << c.name;
    EXPECT_EQ(IdOf(dir), IdOf(root + c.dir)) << c.name;
    EXPECT_EQ(leaf, c.leaf) << c.name;
}

std::string CaseName(const ::testing::TestParamInfo<ParentCase>& info)
{
    std::string n = info.param.name;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return n;
}

class PathScopeLastParent : public ::testing::TestWithParam<ParentCase> {};

// Whatever came before, a path gets the directory and last name a full walk
// gives it: names with dots and trailing slashes never reuse the directory
// of a plain name before them.
TEST_P(PathScopeLastParent, GivesWhatAFullWalkGives)
{
    const ParentCase& c = GetParam();
    TempDir dest;
    ASSERT_EQ(::mkdir((dest.path() + "/d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dest.path() + "/d/e").c_str(), 0755), 0);
    for (bool confined : {true, false}) {
        SCOPED_TRACE(confined ? "confined" : "open");
        // An open scope is the whole system, as in place.
        ZbPathScope scope(confined ? dest.path() : std::string("/"), confined);
        std::string leaf;
        ASSERT_TRUE(scope.parentOf(dest.path() + c.warm, leaf));
        ExpectAsWalked(scope, dest.path(), c);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathScopeLastParent,
    ::testing::Values(ParentCase{"same directory", "/d/a", "/d/b", "/d", "b", 0},
                      ParentCase{"dot-dot leaf", "/d/a", "/d/..", nullptr, nullptr, EXDEV},
                      ParentCase{"dot leaf", "/d/a", "/d/.", "", "d", 0},
                      ParentCase{"trailing slash", "/d/a", "/d/e/", "/d", "e", 0},
                      ParentCase{"trailing slashes", "/d/a", "/d/e//", "/d", "e", 0},
                      ParentCase{"plain name after a trailing slash", "/d/e/", "/d/b", "/d", "b", 0},
                      ParentCase{"trailing slash of the directory itself", "/d/a", "/d/", "", "d", 0},
                      ParentCase{"dot with a trailing slash", "/d/e/f", "/d/e/./", "/d", "e", 0},
                      ParentCase{"dot-dot with a trailing slash", "/d/e/f", "/d/e/../", nullptr, nullptr, EXDEV},
                      ParentCase{"subdirectory", "/d/a", "/d/e/f", "/d/e", "f", 0},
                      ParentCase{"dot directory after its plain name", "/d/e/f", "/d/e/./g", "/d/e", "g", 0},
                      ParentCase{"doubled slash", "/d/a", "/d//b", "/d", "b", 0},
                      ParentCase{"dot-dot in the directory", "/d/a", "/d/e/../b", nullptr, nullptr, EXDEV}),
    CaseName);

// A directory opened (or made) by its own name is then the parent of the
// items inside it, whatever form its name took (here `warm` is the
// directory opened); an item's path still gets what a full walk gives it.
class PathScopeOpenedDirectory : public ::testing::TestWithParam<ParentCase> {};

TEST_P(PathScopeOpenedDirectory, GivesWhatAFullWalkGives)
{
    const ParentCase& c = GetParam();
    for (bool confined : {true, false}) {
        SCOPED_TRACE(confined ? "confined" : "open");
        TempDir dest;
        ASSERT_EQ(::mkdir((dest.path() + "/d").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dest.path() + "/d/e").c_str(), 0755), 0);
        ZbPathScope scope(confined ? dest.path() : std::string("/"), confined);
        std::vector<std::string> made;
        ZbDirRef opened = scope.openDir(dest.path() + c.warm, true, [&made](const std::string& d) { made.push_back(d); });
        ASSERT_TRUE(opened) << c.name;
        // Asked again by the same name, the same directory, and nothing made twice.
        const size_t madeOnce = made.size();
        EXPECT_EQ(IdOf(scope.openDir(dest.path() + c.warm, true)), IdOf(opened)) << c.name;
        EXPECT_EQ(made.size(), madeOnce) << c.name;
        ExpectAsWalked(scope, dest.path(), c);
        if (c.dir == nullptr)
            continue;
        // And a file made through it lands there.
        ASSERT_TRUE(CreateThrough(scope, dest.path() + c.path + "-new")) << c.name;
        EXPECT_TRUE(S_ISREG(LStat(dest.path() + c.dir + "/" + c.leaf + "-new").st_mode)) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathScopeOpenedDirectory,
    ::testing::Values(ParentCase{"an item inside", "/d/e", "/d/e/f", "/d/e", "f", 0},
                      ParentCase{"opened with a trailing slash", "/d/e/", "/d/e/f", "/d/e", "f", 0},
                      ParentCase{"opened with trailing slashes", "/d/e//", "/d/e/f", "/d/e", "f", 0},
                      ParentCase{"the directory's own item", "/d/e/", "/d/e", "/d", "e", 0},
                      ParentCase{"made by the open", "/d/n/", "/d/n/f", "/d/n", "f", 0},
                      ParentCase{"made with its parent", "/d/m/n", "/d/m/n/f", "/d/m/n", "f", 0},
                      ParentCase{"opened through a dot", "/d/./e", "/d/./e/f", "/d/e", "f", 0},
                      ParentCase{"opened ending in a dot", "/d/e/.", "/d/e/./f", "/d/e", "f", 0},
                      ParentCase{"a sibling of the opened one", "/d/e", "/d/g", "/d", "g", 0},
                      ParentCase{"dot-dot below the opened one", "/d/e", "/d/e/../f", nullptr, nullptr, EXDEV}),
    CaseName);

// A directory replaced behind the scope's back is reached anew once the
// scope is told to forget it: the next file lands in the new directory.
TEST(PathScopeLastParentDrops, ForgetDropsTheRememberedDirectory)
{
    TempDir dest;
    const std::string d = dest.path() + "/d";
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    ZbPathScope scope(dest.path(), true);
    ASSERT_TRUE(CreateThrough(scope, d + "/a"));

    ASSERT_EQ(::rename(d.c_str(), (dest.path() + "/old").c_str()), 0);
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    scope.forget(d);
    ASSERT_TRUE(CreateThrough(scope, d + "/b"));
    EXPECT_TRUE(S_ISREG(LStat(d + "/b").st_mode));
    EXPECT_EQ(LStat(dest.path() + "/old/b").st_mode, 0u);
}

// In place, a link the job restored is never walked through, even where a
// directory of that name was in use a moment before.
TEST(PathScopeLastParentDrops, RestoredLinkDropsTheRememberedDirectory)
{
    TempDir dest;
    TempDir elsewhere;
    const std::string d = dest.path() + "/d";
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    ZbPathScope scope("/", false);
    ASSERT_TRUE(CreateThrough(scope, d + "/a"));

    ASSERT_EQ(::rename(d.c_str(), (dest.path() + "/old").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), d.c_str()), 0);
    scope.noteRestoredLink(d);
    errno = 0;
    EXPECT_FALSE(CreateThrough(scope, d + "/b"));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(LStat(elsewhere.path() + "/b").st_mode, 0u);
    EXPECT_EQ(LStat(dest.path() + "/old/b").st_mode, 0u);
}

// Removing the directory through the scope drops it as well: a new
// directory of the same name gets the next file.
TEST(PathScopeLastParentDrops, RemovalThroughTheScopeDropsTheRememberedDirectory)
{
    TempDir dest;
    const std::string d = dest.path() + "/d";
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    ZbPathScope scope(dest.path(), true);
    ASSERT_TRUE(CreateThrough(scope, d + "/a"));
    ASSERT_EQ(scope.removeTree(d), 0);
    ASSERT_EQ(scope.mkdirs(d), 0);
    ASSERT_TRUE(CreateThrough(scope, d + "/b"));
    EXPECT_TRUE(S_ISREG(LStat(d + "/b").st_mode));
}

// A directory's own item and the items inside it take turns: the directory
// of the call before the previous one is kept too, answers as a walk would,
// and is dropped with the latest whenever cached descriptors are.
TEST(PathScopeLastParentDrops, TheDirectoryBeforeTheLatestIsKeptAndDroppedAlike)
{
    struct Drop {
        const char* name;
        bool viaForget;
    };
    for (const Drop& drop : {Drop{"forget", true}, Drop{"removal", false}}) {
        SCOPED_TRACE(drop.name);
        TempDir dest;
        const std::string d = dest.path() + "/d";
        const std::string e = dest.path() + "/d/e";
        ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(e.c_str(), 0755), 0);
        ZbPathScope scope(dest.path(), true);
        ASSERT_TRUE(CreateThrough(scope, d + "/a"));
        ASSERT_TRUE(CreateThrough(scope, e + "/x"));
        std::string leaf;
        EXPECT_EQ(IdOf(scope.parentOf(d + "/b", leaf)), IdOf(d));
        EXPECT_EQ(leaf, "b");
        EXPECT_EQ(IdOf(scope.parentOf(e + "/y", leaf)), IdOf(e));
        EXPECT_EQ(leaf, "y");

        // d is now the older of the two.
        if (drop.viaForget) {
            ASSERT_EQ(::rename(d.c_str(), (dest.path() + "/old").c_str()), 0);
            ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
            scope.forget(d);
        } else {
            ASSERT_EQ(scope.removeTree(d), 0);
            ASSERT_EQ(scope.mkdirs(d), 0);
        }
        ASSERT_TRUE(CreateThrough(scope, d + "/c"));
        EXPECT_TRUE(S_ISREG(LStat(d + "/c").st_mode));
        EXPECT_EQ(LStat(dest.path() + "/old/c").st_mode, 0u);
    }
}

}  // namespace

namespace {

// Making sure of a file's parent reuses the previous item's directory only
// while it is the one a walk would find: after the directory went through
// the scope, it is made anew and reported as made.
TEST(PathScopeLastParentDrops, ParentIsMadeAnewAfterItWentThroughTheScope)
{
    for (bool confined : {true, false}) {
        SCOPED_TRACE(confined ? "confined" : "open");
        TempDir dest;
        const std::string d = dest.path() + "/d";
        ZbPathScope scope(confined ? dest.path() : std::string("/"), confined);
        std::vector<std::string> made;
        auto note = [&made](const std::string& dir) { made.push_back(dir); };
        ASSERT_EQ(scope.mkdirs(d, note), 0);
        ASSERT_TRUE(CreateThrough(scope, d + "/a"));
        ZbDirRef again = scope.openDir(d, true, note);
        ASSERT_TRUE(again);
        EXPECT_EQ(IdOf(again), IdOf(d));
        EXPECT_EQ(made, std::vector<std::string>{d}) << "an existing directory is not made twice";

        ASSERT_EQ(scope.removeTree(d), 0);
        made.clear();
        ASSERT_EQ(scope.mkdirs(d, note), 0);
        EXPECT_EQ(made, std::vector<std::string>{d});
        EXPECT_TRUE(S_ISDIR(LStat(d).st_mode));
        ASSERT_TRUE(CreateThrough(scope, d + "/b"));
        EXPECT_TRUE(S_ISREG(LStat(d + "/b").st_mode));
    }
}

// Another directory's text, a trailing slash or a relative name never take
// the previous item's directory.
TEST(PathScopeLastParentDrops, OnlyTheSameDirectoryTextReusesIt)
{
    TempDir dest;
    ASSERT_EQ(::mkdir((dest.path() + "/d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dest.path() + "/d/e").c_str(), 0755), 0);
    for (bool confined : {true, false}) {
        SCOPED_TRACE(confined ? "confined" : "open");
        ZbPathScope scope(confined ? dest.path() : std::string("/"), confined);
        const std::string tag = confined ? "c" : "o";
        ASSERT_TRUE(CreateThrough(scope, dest.path() + "/d/e/x" + tag));
        EXPECT_EQ(IdOf(scope.openDir(dest.path() + "/d/e")), IdOf(dest.path() + "/d/e"));
        EXPECT_EQ(IdOf(scope.openDir(dest.path() + "/d")), IdOf(dest.path() + "/d"));
        ASSERT_TRUE(CreateThrough(scope, dest.path() + "/d/e/y" + tag));
        EXPECT_EQ(IdOf(scope.openDir(dest.path() + "/d/e/")), IdOf(dest.path() + "/d/e"));
        EXPECT_EQ(IdOf(scope.openDir(dest.path() + "/d/e/.")), IdOf(dest.path() + "/d/e"));
        errno = 0;
        EXPECT_FALSE(scope.openDir(dest.path() + "/d/e/.."));
        EXPECT_EQ(errno, EXDEV);
    }
}

// Whoever is told of a new directory may work on it through the same scope
// (a restore as a user hands each one over with a chown): the walk that made
// it must not still hold the scope.
TEST(PathScopeCreatedDirectories, WhoIsToldMayUseTheScope)
{
    TempDir dest;
    for (bool confined : {true, false}) {
        SCOPED_TRACE(confined ? "confined" : "open");
        ZbPathScope scope(confined ? dest.path() : std::string("/"), confined);
        const std::string tag = confined ? "/c" : "/o";
        std::vector<std::string> told;
        auto tell = [&](const std::string& dir) {
            told.push_back(dir);
            EXPECT_EQ(scope.chmod(dir, 0750), 0) << dir;
        };
        ASSERT_EQ(scope.mkdirs(dest.path() + tag + "/a/b", tell), 0);
        std::string leaf;
        ASSERT_TRUE(scope.parentOf(dest.path() + tag + "/a/b/c/f", leaf, true, tell));
        const std::vector<std::string> want = {dest.path() + tag, dest.path() + tag + "/a",
                                               dest.path() + tag + "/a/b", dest.path() + tag + "/a/b/c"};
        EXPECT_EQ(told, want);
        for (const std::string& dir : want)
            EXPECT_EQ(LStat(dir).st_mode & 07777, 0750u) << dir;
    }
}

}  // namespace
