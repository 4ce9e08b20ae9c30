#include "objects/ObjectsTestSupport.h"
#include "objects/StaticUtils.h"
#include "platform/host/ZbLongPathHandler.h"
#include "platform/host/ZbPathScope.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>

namespace {

using fsrtest::LStat;
using fsrtest::ReadFile;
using fsrtest::TempDir;
using fsrtest::WriteFile;

std::string LongDir(const std::string& base, size_t minLength)
{
    std::string p = base;
    int i = 0;
    while (p.size() < minLength)
        p += "/" + std::string(200, static_cast<char>('a' + (i++ % 26)));
    return p;
}

TEST(PathScope, ConfinedScopeNeverWalksThroughALinkBelowTheRoot)
{
    TempDir dest;
    TempDir outside;
    ASSERT_EQ(::mkdir((dest.path() + "/real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), (dest.path() + "/escape").c_str()), 0);
    ZbPathScope scope(dest.path(), true);

    EXPECT_LT(scope.open(dest.path() + "/escape/f", O_WRONLY | O_CREAT, 0600), 0);
    EXPECT_EQ(LStat(outside.path() + "/f").st_mode, 0u);
    EXPECT_NE(scope.mkdirs(dest.path() + "/escape/sub"), 0);
    EXPECT_EQ(LStat(outside.path() + "/sub").st_mode, 0u);

    // The last component is never followed either.
    ASSERT_EQ(::symlink((outside.path() + "/target").c_str(), (dest.path() + "/real/link").c_str()), 0);
    errno = 0;
    EXPECT_LT(scope.open(dest.path() + "/real/link", O_WRONLY | O_CREAT, 0600), 0);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(LStat(outside.path() + "/target").st_mode, 0u);
    struct stat st;
    ASSERT_EQ(scope.lstat(dest.path() + "/real/link", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(PathScope, ConfinedScopeRefusesParentComponentsAndOutsidePaths)
{
    TempDir dest;
    ZbPathScope scope(dest.path(), true);
    errno = 0;
    EXPECT_LT(scope.open(dest.path() + "/a/../../x", O_WRONLY | O_CREAT, 0600), 0);
    EXPECT_EQ(errno, EXDEV);
    errno = 0;
    EXPECT_LT(scope.open("/etc/passwd", O_RDONLY), 0);
    EXPECT_EQ(errno, EXDEV);
    // A relative name is taken below the root.
    int fd = scope.open("rel/../x", O_WRONLY | O_CREAT, 0600);
    EXPECT_LT(fd, 0);
    ASSERT_EQ(scope.mkdirs("rel/d"), 0);
    EXPECT_TRUE(S_ISDIR(LStat(dest.path() + "/rel/d").st_mode));
}

TEST(PathScope, OpenScopeFollowsSystemLinksButNotRestoredOnes)
{
    TempDir base;
    ASSERT_EQ(::mkdir((base.path() + "/real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("real", (base.path() + "/system").c_str()), 0);
    ZbPathScope scope("/", false);
    int fd = scope.open(base.path() + "/system/f", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(S_ISREG(LStat(base.path() + "/real/f").st_mode));

    ASSERT_EQ(scope.symlink("real", base.path() + "/restored"), 0);
    scope.noteRestoredLink(base.path() + "/restored");
    errno = 0;
    EXPECT_LT(scope.open(base.path() + "/restored/g", O_WRONLY | O_CREAT, 0600), 0);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(LStat(base.path() + "/real/g").st_mode, 0u);
}

TEST(PathScope, ReachesPathsLongerThanTheSystemLimit)
{
    TempDir dest;
    ZbPathScope scope(dest.path(), true);
    const std::string dir = LongDir(dest.path(), PATH_MAX + 600);
    ASSERT_GT(dir.size(), static_cast<size_t>(PATH_MAX));
    std::vector<std::string> made;
    ASSERT_EQ(scope.mkdirs(dir, [&](const std::string& d) { made.push_back(d); }), 0);
    EXPECT_GE(made.size(), 20u);
    EXPECT_EQ(made.back(), dir);
    const std::string file = dir + "/file";
    int fd = scope.open(file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ::close(fd);
    struct stat st;
    ASSERT_EQ(scope.lstat(file, &st), 0);
    EXPECT_EQ(st.st_size, 3);
    ASSERT_EQ(scope.chmod(file, 0640), 0);
    ASSERT_EQ(scope.utimes(file, 111, 222), 0);
    ASSERT_EQ(scope.lstat(file, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, 222);

    ZbLongPathHandler* h = ZbLongPathHandler::GetHandler();
    ASSERT_NE(h, nullptr);
    std::map<std::string, bool> dirMap;
    int fd2 = h->openRestoreFile_long(dir + "/more/deeper/f2", &dirMap, true, &scope);
    ASSERT_GE(fd2, 0);
    ::close(fd2);
    EXPECT_EQ(dirMap.size(), 2u);
    EXPECT_EQ(dirMap.count(dir + "/more"), 1u);
    EXPECT_EQ(scope.removeTree(made.front()), 0);
    EXPECT_EQ(LStat(made.front()).st_mode, 0u);
}

// A mode is given to the name itself: a directory, a file, and never what
// a link at the name points to.
TEST(PathScope, ModesAreGivenToTheNameNeverThroughALink)
{
    TempDir dest;
    ZbPathScope scope(dest.path(), true);
    const std::string dir = dest.path() + "/d";
    const std::string file = dest.path() + "/f";
    const std::string link = dest.path() + "/l";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    WriteFile(file, "x");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(::symlink("f", link.c_str()), 0);
    struct Case {
        const std::string& path;
        mode_t mode;
    };
    for (const Case& c : {Case{dir, 02755}, Case{file, 0640}}) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(scope.chmod(c.path, c.mode), 0);
        EXPECT_EQ(LStat(c.path).st_mode & 07777, c.mode);
    }
    EXPECT_EQ(scope.chmod(link, 0777), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(LStat(file).st_mode & 07777, 0640u) << "the link's target changed";
    EXPECT_EQ(scope.chmod(dest.path() + "/missing", 0644), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(PathScope, CachesDirectoryDescriptorsPerDirectory)
{
    TempDir dest;
    ZbPathScope scope(dest.path(), true);
    ASSERT_EQ(scope.mkdirs(dest.path() + "/a/b"), 0);
    size_t before = 0;
    for (int i = 0; i < 50; ++i) {
        int fd = scope.open(dest.path() + "/a/b/f" + std::to_string(i), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
        if (i == 0)
            before = scope.cachedDirectories();
    }
    EXPECT_EQ(scope.cachedDirectories(), before);
    // A removed directory is forgotten, so a new one of that name is reached.
    ASSERT_EQ(scope.removeTree(dest.path() + "/a"), 0);
    ASSERT_EQ(scope.mkdirs(dest.path() + "/a/b"), 0);
    int fd = scope.open(dest.path() + "/a/b/new", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(S_ISREG(LStat(dest.path() + "/a/b/new").st_mode));
}

TEST(PathScope, TreeRemovalDoesNotFollowLinks)
{
    TempDir dest;
    TempDir outside;
    WriteFile(outside.path() + "/keep", "x");
    ASSERT_EQ(::mkdir((dest.path() + "/t").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), (dest.path() + "/t/out").c_str()), 0);
    ZbPathScope scope(dest.path(), true);
    ASSERT_EQ(scope.removeTree(dest.path() + "/t"), 0);
    EXPECT_EQ(ReadFile(outside.path() + "/keep"), "x");
}

TEST(PathScope, RenameWithoutReplaceKeepsAnExistingFile)
{
    TempDir dest;
    ZbPathScope scope(dest.path(), true);
    WriteFile(dest.path() + "/a", "new");
    WriteFile(dest.path() + "/b", "old");
    errno = 0;
    EXPECT_NE(scope.rename(dest.path() + "/a", dest.path() + "/b", true), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadFile(dest.path() + "/b"), "old");
    EXPECT_EQ(scope.rename(dest.path() + "/a", dest.path() + "/c", true), 0);
    EXPECT_EQ(ReadFile(dest.path() + "/c"), "new");
}

}  // namespace

// In a directory the scope made itself, a name it never created is known to
// be missing without asking the file system; every way the scope creates a
// name must make the name visible again.
// A name the scope never made in its own directory is taken as missing
// without asking; what another program put there meanwhile is still met.
TEST(PathScope, AWalkThroughItsOwnDirectoryMeetsWhatAnotherProgramPutThere)
{
    TempDir dest;
    TempDir outside;
    ZbPathScope scope(dest.path(), true);
    const std::string d = dest.path() + "/made";
    ASSERT_EQ(scope.mkdirs(d + "/first"), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), (d + "/link").c_str()), 0);
    WriteFile(d + "/file", "x");
    ASSERT_EQ(::mkdir((d + "/dir").c_str(), 0755), 0);

    EXPECT_NE(scope.mkdirs(d + "/link/sub"), 0);
    EXPECT_EQ(LStat(outside.path() + "/sub").st_mode, 0u);
    EXPECT_TRUE(S_ISLNK(LStat(d + "/link").st_mode));
    EXPECT_NE(scope.mkdirs(d + "/file/sub"), 0);
    EXPECT_EQ(ReadFile(d + "/file"), "x");
    ASSERT_EQ(scope.mkdirs(d + "/dir/sub"), 0) << "a directory made meanwhile is used as it stands";
    EXPECT_TRUE(S_ISDIR(LStat(d + "/dir/sub").st_mode));
}

TEST(PathScope, NamesCreatedInItsOwnDirectoriesAreAlwaysSeen)
{
    TempDir dest;
    ZbPathScope scope(dest.path(), true);
    const std::string d = dest.path() + "/made";
    ASSERT_EQ(scope.mkdirs(d + "/sub"), 0);
    struct stat st;
    errno = 0;
    EXPECT_EQ(scope.lstat(d + "/missing", &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(scope.lstat(d + "/sub", &st), 0) << "a directory made by the walk";

    int fd = scope.open(d + "/file", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(scope.symlink("file", d + "/sym"), 0);
    ASSERT_EQ(scope.link(d + "/file", d + "/hard"), 0);
    ASSERT_EQ(scope.mknod(d + "/fifo", S_IFIFO | 0600, 0), 0);
    fd = scope.open(d + "/sub/moved", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(scope.rename(d + "/sub/moved", d + "/renamed", false), 0);
    fd = ZbLongPathHandler::GetHandler()->openRestoreFile_long(d + "/long", nullptr, true, &scope);
    ASSERT_GE(fd, 0);
    ::close(fd);
    for (const char* name : {"file", "sym", "hard", "fifo", "renamed", "long"})
        EXPECT_EQ(scope.lstat(d + "/" + name, &st), 0) << name;

    // A descriptor handed out may create names the scope never sees.
    int dirfd = ZbLongPathHandler::GetHandler()->opendir_long(d, &scope);
    ASSERT_GE(dirfd, 0);
    ASSERT_EQ(::mkdirat(dirfd, "behind", 0700), 0);
    ::close(dirfd);
    EXPECT_EQ(scope.lstat(d + "/behind", &st), 0);

    // A directory that stood before the scope is always asked.
    ASSERT_EQ(::mkdir((dest.path() + "/old").c_str(), 0755), 0);
    ASSERT_EQ(scope.mkdirs(dest.path() + "/old"), 0);
    WriteFile(dest.path() + "/old/earlier", "x");
    EXPECT_EQ(scope.lstat(dest.path() + "/old/earlier", &st), 0);

    // A name said to be missing is created, never replaced: a file another
    // program put there after the answer survives.
    const std::string e = dest.path() + "/fresh";
    ASSERT_EQ(scope.mkdirs(e), 0);
    errno = 0;
    EXPECT_EQ(scope.lstat(e + "/late", &st), -1);
    EXPECT_EQ(errno, ENOENT);
    WriteFile(e + "/late", "theirs");
    EXPECT_LT(scope.open(e + "/late", O_WRONLY | O_CREAT | O_TRUNC, 0600), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadFile(e + "/late"), "theirs");
    // The answer is used once: a later replace of a name the scope made works.
    EXPECT_EQ(scope.lstat(e + "/mine", &st), -1);
    fd = scope.open(e + "/mine", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    fd = scope.open(e + "/mine", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0) << "a second copy of an item replaces the first";
    if (fd >= 0)
        ::close(fd);
    // A name the scope itself made after the answer is its own: a later
    // create meets it as before (a link at the name, not "exists").
    EXPECT_EQ(scope.lstat(e + "/sym", &st), -1);
    ASSERT_EQ(scope.symlink("mine", e + "/sym"), 0);
    EXPECT_LT(scope.open(e + "/sym", O_WRONLY | O_CREAT | O_TRUNC, 0600), 0);
    EXPECT_EQ(errno, ELOOP);

    // In place, other programs may write into what the job made: always asked.
    ZbPathScope inPlace("/", false);
    const std::string live = dest.path() + "/live";
    ASSERT_EQ(inPlace.mkdirs(live), 0);
    WriteFile(live + "/other", "x");
    EXPECT_EQ(inPlace.lstat(live + "/other", &st), 0);

    // Thousands of names fill the filter: none is ever missed.
    const std::string many = dest.path() + "/many";
    ASSERT_EQ(scope.mkdirs(many), 0);
    for (int i = 0; i < 20000; ++i) {
        fd = scope.open(many + "/n" + std::to_string(i), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    for (int i = 0; i < 20000; ++i)
        ASSERT_EQ(scope.lstat(many + "/n" + std::to_string(i), &st), 0) << i;
    EXPECT_EQ(scope.lstat(many + "/absent", &st), -1);
}
