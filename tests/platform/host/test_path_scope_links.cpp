// Links that stood before the job: an open scope (in place), and the way
// from "/" to a confined scope's root, follow one only when root or the
// user the job writes as owns it and no one else can write the directory
// holding it. Every other link is refused with ELOOP, nothing is written or
// removed through it, and the scope names it for the item that failed.
#include "harness/SessionHarness.h"
#include "harness/TinyFuse.h"
#include "platform/host/ThreadIds.h"
#include "platform/host/ZbPathScope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace {

using fsrtest::TempDir;
using fsrtest::TinyFuse;

// Ids no account of the machine needs: the kernel takes any number.
constexpr uid_t kWriter = 61731;
constexpr uid_t kOther = 61732;

enum class Who { Root, Writer, Other };

uid_t idOf(Who who)
{
    switch (who) {
    case Who::Root: return 0;
    case Who::Writer: return kWriter;
    case Who::Other: return kOther;
    }
    return 0;
}

bool Exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Creates a file through the scope; errno of the failure, or 0.
int CreateThrough(ZbPathScope& scope, const std::string& path)
{
    errno = 0;
    const int fd = scope.open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

// Runs `work` on a thread of its own whose effective ids are the writer's,
// as a job that restores as another user runs its reader.
template <class Work>
void AsWriter(bool asWriter, Work work)
{
    if (!asWriter) {
        work();
        return;
    }
    std::thread t([&] {
        ZbThreadIds::Ids ids;
        ids.uid = kWriter;
        ids.gid = kWriter;
        ASSERT_EQ(ZbThreadIds::becomeUser(ids), 0);
        work();
        ASSERT_EQ(ZbThreadIds::becomeProcess(), 0);
    });
    t.join();
}

// base/target (where links point; the writer may write there),
// base/holder (owner and mode per case) with the link holder/lnk.
class LinkScene {
public:
    LinkScene()
    {
        ::chmod(base.path().c_str(), 0755);
        target = base.sub("target");
        holder = base.sub("holder");
        ::mkdir(target.c_str(), 0755);
        ::chown(target.c_str(), kWriter, kWriter);
        ::mkdir(holder.c_str(), 0755);
    }
    void placeLink(const std::string& name, const std::string& to, Who owner)
    {
        const std::string at = holder + "/" + name;
        ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0);
        ASSERT_EQ(::lchown(at.c_str(), idOf(owner), idOf(owner)), 0);
    }

    TempDir base;
    std::string target;
    std::string holder;
};

struct RuleCase {
    const char* label;
    Who linkOwner;
    Who holderOwner;
    mode_t holderMode;
    bool relativeTarget;
    bool asWriter;  // the job writes as the writer, not as root
    bool followed;
};

class PathScopeLinkRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(PathScopeLinkRule, FollowsOnlyLinksNoOneElseControls)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const RuleCase& c = GetParam();
    LinkScene s;
    ASSERT_EQ(::chown(s.holder.c_str(), idOf(c.holderOwner), idOf(c.holderOwner)), 0);
    ASSERT_EQ(::chmod(s.holder.c_str(), c.holderMode), 0);
    s.placeLink("lnk", c.relativeTarget ? "../target" : s.target, c.linkOwner);

    ZbPathScope scope("/", false);
    const std::string file = s.holder + "/lnk/deeper/f";
    int made = -1;
    int removed = -1;
    AsWriter(c.asWriter, [&] {
        // A directory and a file below the link: one walk finds the link
        // with the whole rest of the path, the next from the cached level.
        made = scope.mkdirs(s.holder + "/lnk/deeper") == 0 ? 0 : errno;
        if (made == 0)
            made = CreateThrough(scope, file);
        removed = scope.removeTree(s.holder + "/lnk/deeper") == 0 ? 0 : errno;
    });
    if (c.followed) {
        EXPECT_EQ(made, 0);
        EXPECT_EQ(removed, 0);
        EXPECT_FALSE(Exists(s.target + "/deeper"));
        EXPECT_EQ(scope.refusedLinkOn(file), "");
    } else {
        EXPECT_EQ(made, ELOOP);
        EXPECT_EQ(removed, ELOOP);
        EXPECT_FALSE(Exists(s.target + "/deeper"));
        EXPECT_EQ(scope.refusedLinkOn(file), s.holder + "/lnk");
        // Paths beside the link are not blamed on it.
        EXPECT_EQ(scope.refusedLinkOn(s.holder + "/other/f"), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Owners, PathScopeLinkRule,
    ::testing::Values(
        RuleCase{"RootLinkRootDir", Who::Root, Who::Root, 0755, false, false, true},
        RuleCase{"RootLinkRootDirRelative", Who::Root, Who::Root, 0755, true, false, true},
        RuleCase{"OtherLinkRootDir", Who::Other, Who::Root, 0755, false, false, false},
        RuleCase{"RootLinkGroupWritableDir", Who::Root, Who::Root, 0775, false, false, false},
        RuleCase{"RootLinkStickyWorldWritableDir", Who::Root, Who::Root, 01777, true, false, false},
        RuleCase{"RootLinkOtherUsersDir", Who::Root, Who::Other, 0755, false, false, false},
        // A user's own link in the user's home, the job writing as root.
        RuleCase{"UserLinkUserDirRootJob", Who::Writer, Who::Writer, 0755, false, false, false},
        RuleCase{"RootLinkUserDirRootJob", Who::Root, Who::Writer, 0755, true, false, false},
        // The same, the job writing as that user: the user's links are theirs.
        RuleCase{"UserLinkUserDirUserJob", Who::Writer, Who::Writer, 0755, true, true, true},
        RuleCase{"RootLinkUserDirUserJob", Who::Root, Who::Writer, 0755, false, true, true},
        RuleCase{"UserLinkGroupWritableUserDirUserJob", Who::Writer, Who::Writer, 0770, false, true, false},
        RuleCase{"OtherLinkUserDirUserJob", Who::Other, Who::Writer, 0755, false, true, false}),
    [](const ::testing::TestParamInfo<RuleCase>& i) { return std::string(i.param.label); });

// The directories above the one holding the link: a user who can write one
// of them can move a directory of root's, its link and all, to a name the
// job walks (a rename needs write access only to the directories it
// changes). base/up/par/holder/lnk -> base/target, the holder and the link
// root's.
struct AncestorCase {
    const char* label;
    Who upOwner;
    mode_t upMode;
    Who parOwner;
    mode_t parMode;
    bool asWriter;
    bool followed;
};

class PathScopeLinkAncestors : public ::testing::TestWithParam<AncestorCase> {};

TEST_P(PathScopeLinkAncestors, NoOneElseCanHaveMovedTheLinksDirectory)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const AncestorCase& c = GetParam();
    LinkScene s;
    const std::string up = s.base.sub("up");
    const std::string par = up + "/par";
    const std::string holder = par + "/holder";
    for (const std::string& d : {up, par, holder})
        ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(::chown(up.c_str(), idOf(c.upOwner), idOf(c.upOwner)), 0);
    ASSERT_EQ(::chmod(up.c_str(), c.upMode), 0);
    ASSERT_EQ(::chown(par.c_str(), idOf(c.parOwner), idOf(c.parOwner)), 0);
    ASSERT_EQ(::chmod(par.c_str(), c.parMode), 0);
    ASSERT_EQ(::symlink(s.target.c_str(), (holder + "/lnk").c_str()), 0);

    ZbPathScope scope("/", false);
    const std::string file = holder + "/lnk/f";
    int made = -1;
    bool reachable = !c.followed;
    std::string link;
    AsWriter(c.asWriter, [&] {
        made = CreateThrough(scope, file);
        reachable = ZbPathScope::reachableFromRoot(holder + "/lnk/dest", idOf(c.asWriter ? Who::Writer : Who::Root),
                                                   link);
    });
    EXPECT_EQ(reachable, c.followed);
    if (c.followed) {
        EXPECT_EQ(made, 0);
        EXPECT_TRUE(Exists(s.target + "/f"));
        EXPECT_EQ(link, "");
    } else {
        EXPECT_EQ(made, ELOOP);
        EXPECT_FALSE(Exists(s.target + "/f"));
        EXPECT_EQ(scope.refusedLinkOn(file), holder + "/lnk");
        EXPECT_EQ(link, holder + "/lnk");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Owners, PathScopeLinkAncestors,
    ::testing::Values(
        AncestorCase{"RootsAllTheWay", Who::Root, 0755, Who::Root, 0755, false, true},
        // A directory of root's with root's link, inside a user's directory.
        AncestorCase{"UsersParentRootJob", Who::Root, 0755, Who::Writer, 0755, false, false},
        AncestorCase{"UsersGrandparentRootJob", Who::Writer, 0755, Who::Root, 0755, false, false},
        AncestorCase{"GroupWritableParent", Who::Root, 0755, Who::Root, 0775, false, false},
        AncestorCase{"WorldWritableGrandparent", Who::Root, 0777, Who::Root, 0755, false, false},
        // Like /tmp: only the owner of the holder may move it.
        AncestorCase{"StickyWorldWritableParent", Who::Root, 0755, Who::Root, 01777, false, true},
        AncestorCase{"StickyWorldWritableGrandparent", Who::Root, 01777, Who::Root, 0755, false, true},
        // The job writes as the user: their own directories are theirs to move.
        AncestorCase{"WritersParentWritersJob", Who::Root, 0755, Who::Writer, 0755, true, true},
        AncestorCase{"OthersParentWritersJob", Who::Root, 0755, Who::Other, 0755, true, false},
        AncestorCase{"WritersGroupWritableParentWritersJob", Who::Root, 0755, Who::Writer, 0775, true, false}),
    [](const ::testing::TestParamInfo<AncestorCase>& i) { return std::string(i.param.label); });

// The system's own merged /usr, where this machine has one (/lib -> usr/lib).
TEST(PathScopeLinkTargets, TheMachinesMergedUsrIsFollowed)
{
    struct stat st;
    if (::lstat("/lib", &st) != 0 || !S_ISLNK(st.st_mode))
        GTEST_SKIP() << "/lib is no link on this machine";
    struct stat usrLib;
    ASSERT_EQ(::stat("/lib", &usrLib), 0);
    std::string link;
    EXPECT_TRUE(ZbPathScope::reachableFromRoot("/lib/not-there/below", 0, link)) << link;
    ZbPathScope scope("/", false);
    ZbDirRef dir = scope.openDir("/lib");
    ASSERT_NE(dir, nullptr) << std::strerror(errno);
    struct stat byScope;
    ASSERT_EQ(::fstat(dir->fd(), &byScope), 0);
    EXPECT_EQ(byScope.st_ino, usrLib.st_ino);
    EXPECT_EQ(byScope.st_dev, usrLib.st_dev);
}

// Owners on a FUSE file system are what its server says: root's link in
// root's directory there is refused all the same.
TEST(PathScopeLinkTargets, LinksOnFuseAreRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root (mounting)";
    LinkScene s;
    const std::string mnt = s.base.sub("mnt");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    TinyFuse fuse(mnt, "lnk", s.target);
    if (!fuse.ok())
        GTEST_SKIP() << "no FUSE mount here: " << fuse.error();
    struct statfs fs;
    ASSERT_EQ(::statfs(mnt.c_str(), &fs), 0);
    ASSERT_EQ(static_cast<unsigned long>(fs.f_type), 0x65735546UL);
    struct stat st;
    ASSERT_EQ(::lstat((mnt + "/lnk").c_str(), &st), 0);
    ASSERT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);

    ZbPathScope scope("/", false);
    EXPECT_EQ(CreateThrough(scope, mnt + "/lnk/f"), ELOOP);
    EXPECT_FALSE(Exists(s.target + "/f"));
    EXPECT_EQ(scope.refusedLinkOn(mnt + "/lnk/f"), mnt + "/lnk");
    std::string link;
    EXPECT_FALSE(ZbPathScope::reachableFromRoot(mnt + "/lnk/dest", 0, link));
    EXPECT_EQ(link, mnt + "/lnk");
    EXPECT_GT(fuse.answered(), 0u);
}

// Targets are resolved a name at a time under the same rule.
TEST(PathScopeLinkTargets, ChainsAreJudgedLinkByLink)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    LinkScene s;
    const std::string open = s.base.sub("open");
    ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    // holder/a -> holder/b -> ../target: every link root's, in root's 0755 directory.
    s.placeLink("b", "../target", Who::Root);
    s.placeLink("a", s.holder + "/./b", Who::Root);
    // holder/c -> ../open/d, and open/d (root's, but in a directory anyone
    // may write) -> ../target.
    s.placeLink("c", "../open/d", Who::Root);
    ASSERT_EQ(::symlink("../target", (open + "/d").c_str()), 0);
    // holder/e -> holder/o, a link of another user.
    s.placeLink("o", s.target, Who::Other);
    s.placeLink("e", "o", Who::Root);

    ZbPathScope scope("/", false);
    EXPECT_EQ(CreateThrough(scope, s.holder + "/a/viaChain"), 0);
    EXPECT_TRUE(Exists(s.target + "/viaChain"));

    EXPECT_EQ(CreateThrough(scope, s.holder + "/c/viaOpen"), ELOOP);
    EXPECT_FALSE(Exists(s.target + "/viaOpen"));
    // The link refused is the one in the target, named as the walk met it.
    EXPECT_EQ(scope.refusedLinkOn(s.holder + "/c/viaOpen"), s.base.path() + "/open/d");

    EXPECT_EQ(CreateThrough(scope, s.holder + "/e/viaOther"), ELOOP);
    EXPECT_FALSE(Exists(s.target + "/viaOther"));
    EXPECT_EQ(scope.refusedLinkOn(s.holder + "/e/viaOther"), s.holder + "/o");
}

TEST(PathScopeLinkTargets, HopsAreBoundedAndLoopsEnd)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    LinkScene s;
    // l0 -> l1 -> ... -> l<n-1> -> ../target: n links on one path.
    auto chain = [&](const std::string& prefix, int n) {
        for (int i = 0; i < n; ++i) {
            const std::string to = i + 1 < n ? prefix + std::to_string(i + 1) : "../target";
            s.placeLink(prefix + std::to_string(i), to, Who::Root);
        }
    };
    chain("k", 40);
    chain("m", 41);
    s.placeLink("loopA", "loopB", Who::Root);
    s.placeLink("loopB", "loopA", Who::Root);

    ZbPathScope scope("/", false);
    EXPECT_EQ(CreateThrough(scope, s.holder + "/k0/forty"), 0);
    EXPECT_TRUE(Exists(s.target + "/forty"));
    EXPECT_EQ(CreateThrough(scope, s.holder + "/m0/fortyOne"), ELOOP);
    EXPECT_FALSE(Exists(s.target + "/fortyOne"));
    EXPECT_EQ(CreateThrough(scope, s.holder + "/loopA/f"), ELOOP);
}

// Removals never act on a path reached through a refused link.
TEST(PathScopeLinkTargets, NothingIsRemovedThroughARefusedLink)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    LinkScene s;
    ASSERT_EQ(::chown(s.holder.c_str(), kWriter, kWriter), 0);
    ASSERT_EQ(::mkdir((s.target + "/ssl").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((s.target + "/ssl/certs").c_str(), 0755), 0);
    const int fd = ::open((s.target + "/ssl/certs/ca.pem").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    s.placeLink("docs", s.target, Who::Writer);

    ZbPathScope scope("/", false);
    errno = 0;
    EXPECT_NE(scope.removeTree(s.holder + "/docs/ssl"), 0);
    EXPECT_EQ(errno, ELOOP);
    errno = 0;
    EXPECT_NE(scope.unlink(s.holder + "/docs/ssl/certs/ca.pem"), 0);
    EXPECT_EQ(errno, ELOOP);
    errno = 0;
    EXPECT_NE(scope.rmdir(s.holder + "/docs/ssl/certs"), 0);
    EXPECT_EQ(errno, ELOOP);
    errno = 0;
    EXPECT_NE(scope.symlink("x", s.holder + "/docs/ssl"), 0);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_TRUE(Exists(s.target + "/ssl/certs/ca.pem"));
    // The link itself is the leaf of its own path: it can be replaced.
    struct stat st;
    ASSERT_EQ(scope.lstat(s.holder + "/docs", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// The root of a confined scope is reached from "/" under the same rule.
TEST(PathScopeLinkTargets, ConfinedRootIsReachedUnderTheRule)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    LinkScene s;
    ASSERT_EQ(::chown(s.holder.c_str(), kWriter, kWriter), 0);
    s.placeLink("restored", s.target, Who::Writer);
    const std::string through = s.holder + "/restored/new";

    std::string link;
    EXPECT_FALSE(ZbPathScope::reachableFromRoot(through, 0, link));
    EXPECT_EQ(link, s.holder + "/restored");
    // The user's own link is the user's road when the job writes as them.
    EXPECT_TRUE(ZbPathScope::reachableFromRoot(through, kWriter, link));
    EXPECT_EQ(link, "");
    // Missing levels are no refusal, and neither is a plain path.
    EXPECT_TRUE(ZbPathScope::reachableFromRoot(s.holder + "/missing/deeper", 0, link));

    ZbPathScope confined(through, true);
    EXPECT_EQ(CreateThrough(confined, through + "/f"), ELOOP);
    EXPECT_EQ(confined.mkdirs(through + "/d"), -1);
    EXPECT_FALSE(Exists(s.target + "/new"));
    EXPECT_EQ(confined.refusedLinkOn(through + "/d/f"), s.holder + "/restored");

    // A root-owned link in a directory of root's (a merged /usr) is the
    // system's own: the destination is reached and its missing levels made.
    const std::string sys = s.base.sub("sys");
    ASSERT_EQ(::symlink("target", sys.c_str()), 0);
    const std::string dest = sys + "/made/dest";
    EXPECT_TRUE(ZbPathScope::reachableFromRoot(dest, 0, link));
    ZbPathScope system(dest, true);
    EXPECT_EQ(CreateThrough(system, dest + "/f"), 0);
    EXPECT_TRUE(Exists(s.target + "/made/dest/f"));
    struct stat st;
    ASSERT_EQ(::stat((s.target + "/made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
