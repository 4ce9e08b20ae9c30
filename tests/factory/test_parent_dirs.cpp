// Parent directories the restore creates: levels, direct children and the
// mode and owner of the created directories, on a temporary tree.
#include "factory/FactoryTestSupport.h"
#include "objects/FsrObjectsJobState.h"
#include "platform/host/ZbPathScope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

using namespace fsrtest;

namespace {

mode_t ModeOf(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

void MakeDirs(const std::string& path, mode_t mode)
{
    std::filesystem::create_directories(path);
    chmod(path.c_str(), mode);
}

// Leading components of a path, as the levels count them.
int Depth(const std::string& path)
{
    int n = 0;
    for (char c : path.substr(1))
        n += c == '/';
    return n + 1;
}

class FactoryParentDirs : public ::testing::Test {
protected:
    TestEnvironment env;
    TempDir tree;
};

}  // namespace

TEST_F(FactoryParentDirs, OutOfPlaceFixesOnlyTheCreatedDirectories)
{
    const std::string dest = tree.sub("restore");
    MakeDirs(dest, 0711);
    auto f = MakeFactory({{"/home/user/docs", 0}}, dest, FSR_OPT_OUT_OF_PLACE, nullptr);
    ASSERT_EQ(f->getTopLevelDestPaths().size(), 1u);
    EXPECT_EQ(f->getTopLevelDestPaths()[0], dest + "/home/user/docs/");
    EXPECT_EQ(f->getMkdirLevels()[0], Depth(dest));

    // The objects create the missing ancestors privately.
    MakeDirs(dest + "/home/user/docs", 0700);
    std::string top = "/";
    int idx = -1;
    ASSERT_TRUE(f->isDirectChildDir((dest + "/home/user/docs").c_str(), top, idx));
    EXPECT_EQ(top, dest + "/home/user");
    EXPECT_EQ(idx, 0);
    f->resetMkdirPermOwnerGroup(top, idx, 040750, getuid(), getgid());
    EXPECT_EQ(ModeOf(dest), 0711u);
    EXPECT_EQ(ModeOf(dest + "/home"), 0750u);
    EXPECT_EQ(ModeOf(dest + "/home/user"), 0750u);
    EXPECT_EQ(ModeOf(dest + "/home/user/docs"), 0700u);

    // A directory matched the source path: no later directory is examined.
    std::string again = "/";
    EXPECT_FALSE(f->isDirectChildDir((dest + "/home/user/docs").c_str(), again, idx));
}

TEST_F(FactoryParentDirs, StripLevelsLeaveTheExistingDestinationAlone)
{
    const std::string dest = tree.sub("restore");
    MakeDirs(dest, 0711);
    auto f = MakeFactory({{"/home/user/docs", 2}}, dest, FSR_OPT_OUT_OF_PLACE, nullptr);
    EXPECT_EQ(f->getTopLevelDestPaths()[0], dest + "/docs/");
    MakeDirs(dest + "/docs", 0700);
    std::string top = "/";
    int idx = -1;
    ASSERT_TRUE(f->isDirectChildDir((dest + "/docs").c_str(), top, idx));
    EXPECT_EQ(top, dest);
    f->resetMkdirPermOwnerGroup(top, idx, 040750, getuid(), getgid());
    EXPECT_EQ(ModeOf(dest), 0711u);
    EXPECT_EQ(ModeOf(dest + "/docs"), 0700u);
}

TEST_F(FactoryParentDirs, FileMatchLeavesRoomForADirectory)
{
    const std::string dest = tree.sub("restore");
    MakeDirs(dest, 0755);
    auto f = MakeFactory({{"/home/user/docs", 0}}, dest, FSR_OPT_OUT_OF_PLACE, nullptr);
    std::string top = "/";
    int idx = -1;
    ASSERT_TRUE(f->isDirectChildDir((dest + "/home/user/docs/").c_str(), top, idx)); // a file item
    EXPECT_EQ(FsRestoreUnixObjectsFactoryTestAccess::processed(*f, 0), 1);
    EXPECT_FALSE(f->isDirectChildDir((dest + "/home/user/docs/").c_str(), top, idx));
    top = "/";
    EXPECT_TRUE(f->isDirectChildDir((dest + "/home/user/docs").c_str(), top, idx));
    EXPECT_EQ(FsRestoreUnixObjectsFactoryTestAccess::processed(*f, 0), 2);
    top = "/";
    EXPECT_FALSE(f->isDirectChildDir((dest + "/home/user/other").c_str(), top, idx));
}

// In place the top-level path holds nothing; the directories above the
// source path that stood before the job are still left alone.
TEST_F(FactoryParentDirs, InPlaceLeavesPreexistingAncestorsAlone)
{
    const std::string src = tree.sub("home/user/docs");
    MakeDirs(tree.sub("home"), 0711);
    auto f = MakeFactory({{src, 0}}, "", 0, nullptr);
    EXPECT_EQ(f->getTopLevelDestPaths()[0], "");
    EXPECT_EQ(f->getMkdirLevels()[0], 0);
    EXPECT_EQ(FsRestoreUnixObjectsFactoryTestAccess::fixupLevel(*f, 0), Depth(tree.sub("home")));

    MakeDirs(src, 0700);
    std::string top = "/";
    int idx = -1;
    ASSERT_TRUE(f->isDirectChildDir(src.c_str(), top, idx));
    EXPECT_EQ(top, tree.sub("home/user"));
    const mode_t treeMode = ModeOf(tree.path());
    f->resetMkdirPermOwnerGroup(top, idx, 040750, getuid(), getgid());
    EXPECT_EQ(ModeOf(tree.path()), treeMode);
    EXPECT_EQ(ModeOf(tree.sub("home")), 0711u);
    EXPECT_EQ(ModeOf(tree.sub("home/user")), 0750u);
}

// A link standing where the job created a directory is not followed.
TEST_F(FactoryParentDirs, LinkInTheCreatedPartStopsTheWalk)
{
    const std::string dest = tree.sub("restore");
    MakeDirs(dest, 0755);
    auto f = MakeFactory({{"/home/user/docs", 0}}, dest, FSR_OPT_OUT_OF_PLACE, nullptr);
    const std::string elsewhere = tree.sub("elsewhere");
    MakeDirs(elsewhere + "/user", 0700);
    chmod(elsewhere.c_str(), 0700);
    ASSERT_EQ(symlink(elsewhere.c_str(), (dest + "/home").c_str()), 0);
    f->resetMkdirPermOwnerGroup(dest + "/home/user", 0, 040777, getuid(), getgid());
    EXPECT_EQ(ModeOf(elsewhere), 0700u);
    EXPECT_EQ(ModeOf(elsewhere + "/user"), 0700u);
}

TEST_F(FactoryParentDirs, NothingToDo)
{
    const std::string dest = tree.sub("restore");
    MakeDirs(dest + "/a", 0700);
    struct Case {
        const char* label;
        uint64_t options;
        std::string path;
        int index;
    } cases[] = {
        {"empty path", FSR_OPT_OUT_OF_PLACE, "", 0},
        {"the root", FSR_OPT_OUT_OF_PLACE, "/", 0},
        {"no level for the index", FSR_OPT_OUT_OF_PLACE, dest + "/a", 5},
        {"no bookkeeping (NDMP)", FSR_OPT_OUT_OF_PLACE | FSR_OPT_NO_PARENT_BOOKKEEPING, dest + "/a", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        auto f = MakeFactory({{"/x/a", 1}}, dest, k.options, nullptr);
        f->resetMkdirPermOwnerGroup(k.path, k.index, 040755, getuid(), getgid());
        EXPECT_EQ(ModeOf(dest + "/a"), 0700u);
    }
    auto ndmp = MakeFactory({{"/x/a", 1}}, dest, FSR_OPT_NO_PARENT_BOOKKEEPING, nullptr);
    EXPECT_TRUE(ndmp->getTopLevelDestPaths().empty());
    EXPECT_TRUE(ndmp->getMkdirLevels().empty());
}

TEST_F(FactoryParentDirs, CreatedDirectoriesGetTheItemsOwner)
{
    if (!IsRoot())
        GTEST_SKIP() << "changing owners needs root";
    const std::string dest = tree.sub("restore");
    MakeDirs(dest, 0755);
    auto f = MakeFactory({{"/home/user/docs", 0}}, dest, FSR_OPT_OUT_OF_PLACE, nullptr);
    MakeDirs(dest + "/home/user/docs", 0700);
    f->resetMkdirPermOwnerGroup(dest + "/home/user", 0, 040750, 4321, 8765);
    struct stat st;
    ASSERT_EQ(lstat((dest + "/home/user").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
    ASSERT_EQ(lstat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

// Personal workstation, in place on the same machine, item not mapped: the
// created directories get owner and group 0.
TEST_F(FactoryParentDirs, PersonalWorkstationResetsOwners)
{
    if (!IsRoot())
        GTEST_SKIP() << "changing owners needs root";
    const std::string src = tree.sub("home/u/docs");
    MakeDirs(tree.sub("home"), 0755);
    auto session = MakeSession(9404, 29, "", 0, 1);
    FsrFactorySessionAccess::setPersonalWorkstation(*session, true);
    auto f = MakeFactory({{src, 0}}, "", 0, session.get());
    MakeDirs(src, 0700);
    chown(tree.sub("home/u").c_str(), 1234, 1234);
    f->resetMkdirPermOwnerGroup(tree.sub("home/u"), 0, 040750, 1234, 1234);
    struct stat st;
    ASSERT_EQ(lstat(tree.sub("home/u").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
}

namespace {

// An id of no account: the user who owns the directory holding the
// destination, and whose links the rule refuses to a job of root's.
constexpr uid_t kUser = 61741;

// Mode and owner of every directory below `root`, and of `root` itself.
std::map<std::string, std::string> ModesAndOwners(const std::string& root)
{
    std::map<std::string, std::string> out;
    auto note = [&out, &root](const std::string& path) {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0)
            out[path.substr(root.size())] = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                                            std::to_string(st.st_gid);
    };
    note(root);
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        note(e.path().string());
    return out;
}

struct SwapCase {
    const char* label;
    bool inPlace;
    // The objects reached the destination before the swap, as the job's
    // first items do; otherwise the reset is the first to reach it.
    bool reachedBefore;
};

class FactoryParentDirsSwap : public ::testing::TestWithParam<SwapCase> {
protected:
    TestEnvironment env;
    TempDir tree;
};

}  // namespace

// The directory holding the destination is a user's. After the factory
// counted what stood before the job, the user turns the part that stood
// into a link to a sentinel tree of root's that has the same directories
// below it: the reset changes none of the sentinel's modes and owners.
TEST_P(FactoryParentDirsSwap, ALinkPutInPlaceOfWhatStoodLeavesItsTargetAlone)
{
    if (!IsRoot())
        GTEST_SKIP() << "owning a directory and a link as another user needs root";
    const SwapCase& c = GetParam();
    ASSERT_EQ(chmod(tree.path().c_str(), 0755), 0);
    const std::string home = tree.sub("home-u");
    MakeDirs(home, 0755);
    ASSERT_EQ(chown(home.c_str(), kUser, kUser), 0);
    const std::string sentinel = tree.sub("sentinel");
    MakeDirs(sentinel + "/home/user", 0700);
    chmod((sentinel + "/home").c_str(), 0711);
    chmod(sentinel.c_str(), 0755);
    const std::map<std::string, std::string> before = ModesAndOwners(sentinel);

    // Out of place the destination stood; in place the user's `p` did, below
    // which the job makes home/user for the source path's item.
    const std::string stood = home + (c.inPlace ? "/p" : "/restore");
    MakeDirs(stood, 0755);
    ASSERT_EQ(chown(stood.c_str(), kUser, kUser), 0);
    const std::string src = c.inPlace ? stood + "/home/user/docs" : "/home/user/docs";
    const uint64_t options = c.inPlace ? uint64_t{0} : static_cast<uint64_t>(FSR_OPT_OUT_OF_PLACE);
    auto f = MakeFactory({{src, 0}}, c.inPlace ? "" : stood, options, nullptr);
    const std::string made = stood + "/home/user";
    ZbPathScope& scope = FsrObjectsJobState::forFactory(f.get())->scope(f.get());
    if (c.reachedBefore) {
        ASSERT_NE(scope.openDir(made + "/docs", true), nullptr) << std::strerror(errno);
    }

    ASSERT_EQ(rename(stood.c_str(), (home + "/moved").c_str()), 0);
    ASSERT_EQ(symlink(sentinel.c_str(), stood.c_str()), 0);
    ASSERT_EQ(lchown(stood.c_str(), kUser, kUser), 0);

    f->resetMkdirPermOwnerGroup(made, 0, 040777, 4321, 4321);
    EXPECT_EQ(ModesAndOwners(sentinel), before);
    if (c.reachedBefore) {
        // What the job made, where it made it, is what the reset changes.
        struct stat st;
        ASSERT_EQ(lstat((home + "/moved/home/user").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0777u);
        EXPECT_EQ(st.st_uid, 4321u);
    }
}

INSTANTIATE_TEST_SUITE_P(Jobs, FactoryParentDirsSwap,
                         ::testing::Values(SwapCase{"OutOfPlaceAfterTheFirstItems", false, true},
                                           SwapCase{"OutOfPlaceBeforeAnyItem", false, false},
                                           SwapCase{"InPlaceAfterTheFirstItems", true, true},
                                           SwapCase{"InPlaceBeforeAnyItem", true, false}),
                         [](const ::testing::TestParamInfo<SwapCase>& i) { return std::string(i.param.label); });
