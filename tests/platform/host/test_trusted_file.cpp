// Programs and libraries run or loaded as root from a path a setting names:
// only a file nobody but root can change, on a path nobody but root can
// change, is taken; the reason names what is at fault.
#include "harness/SessionHarness.h"
#include "platform/store/MediaManagerClient.h"
#include "platform/host/ZbTrustedFile.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

using namespace fsrtest;

namespace {

// chown takes the bare number, so no account has to exist. The cases pair it with group 0, which
// leaves the owner as the only difference from root's files.
constexpr uid_t kOther = 65534;

// One path and the verdict expected for it. The fixture is built anew for each case, so arrange
// may change owners and modes in place without undoing them.
struct TrustCase {
    // Also becomes the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* label;
    // Makes the case below dir and answers the path to check.
    std::function<std::string(const std::string& dir, const std::string& library)> arrange;
    ZbTrustedFile::Kind kind;
    // Otherwise a part of the expected message, searched for anywhere in it, since the full text
    // also names paths that change from run to run.
    const char* reason;  // null: trusted
};

// GoogleTest finds this by argument lookup and prints the label; without it a failing case would
// be shown as the raw bytes of the struct.
void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.label; }

// Gives each case a private copy of the client library in sys, a directory set to 0755, and
// remembers where the built one lies.
class TrustedFiles : public ::testing::TestWithParam<TrustCase> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root (files of root's and of another user)";
        // The media manager's client library, as built beside the engine.
        m_env.setting("MediaManager", "sClientLibrary", "");
        // Must be asked while the setting is empty: the test body later points the setting at the
        // case's path, and the answer then depends on that path.
        m_built = ZbMMClientLibraryPath();
        ASSERT_FALSE(m_built.empty());
        // The directory is created with a mode cut by the umask, so the mode is set explicitly
        // afterwards.
        std::filesystem::create_directories(m_dir.sub("sys"));
        ::chmod(m_dir.sub("sys").c_str(), 0755);
        // A copy, because the cases change the owner and mode of the library and must not touch
        // the one that was built.
        std::filesystem::copy_file(m_built, m_dir.sub("sys/libclient.so"));
        ::chmod(m_dir.sub("sys/libclient.so").c_str(), 0755);
    }

    TestEnvironment m_env;
    TempDir m_dir;
    std::string m_built;
};

// Checks each path directly through open and then, for libraries, a second time through the
// setting that names the client library. Both ways must reach the same verdict.
TEST_P(TrustedFiles, TakesOnlyWhatOnlyRootCanChange)
{
    const TrustCase& c = GetParam();
    const std::string path = c.arrange(m_dir.path(), m_dir.sub("sys/libclient.so"));
    std::string why;
    const int fd = ZbTrustedFile::open(path, c.kind, why);
    if (c.reason == nullptr) {
        ASSERT_GE(fd, 0) << why;
        // The descriptor is the checked file's.
        struct stat byFd, byPath;
        // stat follows links, so for a path through root's links this compares the descriptor with
        // the file at the end of them.
        ASSERT_EQ(::fstat(fd, &byFd), 0);
        ASSERT_EQ(::stat(path.c_str(), &byPath), 0);
        EXPECT_EQ(byFd.st_ino, byPath.st_ino);
        ::close(fd);
    } else {
        EXPECT_LT(fd, 0);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
    // Program cases end here, as the setting below names a library.
    if (c.kind != ZbTrustedFile::Kind::Library)
        return;
    // The media manager's client library is loaded from such a path only.
    m_env.setting("MediaManager", "sClientLibrary", path);
    const std::string chosen = ZbMMClientLibraryPath();
    if (c.reason == nullptr) {
        ASSERT_EQ(chosen, path);
        // Loads the chosen path for real: it must be a working library that has the expected
        // entry, not merely a path that passed.
        void* handle = ::dlopen(chosen.c_str(), RTLD_LAZY | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << ::dlerror();
        EXPECT_NE(::dlsym(handle, kMMMountPathInfoEntry), nullptr);
        ::dlclose(handle);
    } else {
        // A refused setting gives an empty path, not the built library in its place, and the
        // reason has to appear in the log.
        EXPECT_EQ(chosen, "");
        EXPECT_TRUE(m_env.logged(c.reason)) << c.label;
    }
}

// Writes a small script and then sets mode and owner. The stream creates the file with a mode cut
// by the umask, so the chmod is needed for a case like 0757 to get its write bit for others.
std::string make(const std::string& path, mode_t mode, uid_t owner = 0)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    ::chmod(path.c_str(), mode);
    ::lchown(path.c_str(), owner, 0);
    return path;
}

// lchown changes the link itself. A plain chown would follow it and give the target away, and the
// case would then test the wrong owner.
std::string linkTo(const std::string& target, const std::string& at, uid_t owner = 0)
{
    ::symlink(target.c_str(), at.c_str());
    ::lchown(at.c_str(), owner, 0);
    return at;
}

using K = ZbTrustedFile::Kind;

INSTANTIATE_TEST_SUITE_P(
    Paths, TrustedFiles,
    ::testing::Values(
        TrustCase{"root_library_0755", [](const std::string&, const std::string& lib) { return lib; }, K::Library,
                  nullptr},
        TrustCase{"group_writable_library",
                  [](const std::string&, const std::string& lib) {
                      ::chmod(lib.c_str(), 0775);
                      // The group write bit alone is enough for a refusal; others still have no
                      // write access with 0775.
                      return lib;
                  },
                  K::Library, "can be written by others than root"},
        TrustCase{"library_of_another_user",
                  [](const std::string&, const std::string& lib) {
                      ::chown(lib.c_str(), kOther, 0);
                      // The mode stays 0755, so the owner is the only ground for the refusal.
                      return lib;
                  },
                  K::Library, "does not belong to root"},
        TrustCase{"library_in_a_directory_of_another_user",
                  [](const std::string& dir, const std::string& lib) {
                      ::chown((dir + "/sys").c_str(), kOther, 0);
                      // The library is still root's and 0755, but the owner of its directory could
                      // put another file under the same name.
                      return lib;
                  },
                  K::Library, "the directory [" },
        TrustCase{"library_in_a_directory_anyone_writes",
                  [](const std::string& dir, const std::string& lib) {
                      ::chmod((dir + "/sys").c_str(), 0777);
                      return lib;
                  },
                  K::Library, "can be written by others than root"},
        TrustCase{"library_in_a_shared_sticky_directory",
                  [](const std::string& dir, const std::string& lib) {
                      ::chmod((dir + "/sys").c_str(), 01777);
                      // The sticky bit keeps others from renaming or removing root's file, yet a
                      // library standing directly in such a directory is refused, with a reason of
                      // its own.
                      return lib;
                  },
                  K::Library, "stands in a directory others can write"},
        TrustCase{"link_of_another_user_to_the_library",
                  [](const std::string& dir, const std::string& lib) {
                      // The target alone would pass, as the first case shows; the owner of the
                      // link decides.
                      return linkTo(lib, dir + "/sys/libother.so", kOther);
                  },
                  K::Library, "the link ["},
        TrustCase{"roots_link_to_the_library",
                  [](const std::string& dir, const std::string&) {
                      // The relative target counts from the directory holding the link, so this
                      // ends at sys/libclient.so.
                      return linkTo("libclient.so", dir + "/sys/libclient.so.1");
                  },
                  K::Library, nullptr},
        TrustCase{"directory_link_of_another_user_on_the_way",
                  [](const std::string& dir, const std::string&) {
                      linkTo(dir + "/sys", dir + "/via", kOther);
                      // Here the foreign link is a directory in the middle of the path, not its
                      // last name, and it must be judged as well.
                      return dir + "/via/libclient.so";
                  },
                  K::Library, "does not belong to root"},
        TrustCase{"roots_directory_link_with_dot_dot",
                  [](const std::string& dir, const std::string&) {
                      std::filesystem::create_directories(dir + "/usr/lib");
                      // From usr/lib the two steps up lead to usr and then to the case's
                      // directory, so the path ends at sys/libclient.so. Each ".." has to be taken
                      // from where the link stands.
                      linkTo("../../sys", dir + "/usr/lib/up");
                      return dir + "/usr/lib/up/libclient.so";
                  },
                  K::Library, nullptr},
        TrustCase{"not_absolute", [](const std::string&, const std::string&) { return std::string("sys/libclient.so"); },
                  K::Library, "not an absolute path"},
        TrustCase{"missing", [](const std::string& dir, const std::string&) { return dir + "/sys/none.so"; },
                  K::Library, "No such file"},
        TrustCase{"link_loop",
                  [](const std::string& dir, const std::string&) {
                      // The link names itself, so following it never reaches a file; the walk has
                      // to give up with a message instead of running on.
                      linkTo("loop", dir + "/sys/loop");
                      return dir + "/sys/loop";
                  },
                  K::Library, "too many links"},
        TrustCase{"root_program_0755",
                  [](const std::string& dir, const std::string&) { return make(dir + "/bin/prog", 0755); },
                  K::Program, nullptr},
        TrustCase{"program_others_may_write",
                  [](const std::string& dir, const std::string&) { return make(dir + "/bin/prog", 0757); },
                  K::Program, "can be written by others than root"},
        TrustCase{"program_of_another_user",
                  [](const std::string& dir, const std::string&) { return make(dir + "/bin/prog", 0755, kOther); },
                  K::Program, "does not belong to root"},
        TrustCase{"a_directory_is_no_program",
                  [](const std::string& dir, const std::string&) { return dir + "/sys"; }, K::Program,
                  "is not a regular file"}),
    [](const auto& info) { return std::string(info.param.label); });

// A descriptor number comes back after the load that used it; the library
// loaded through it next is still the one checked, not the earlier one.
TEST(TrustedLibraries, EachLoadGetsTheLibraryItChecked)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root (libraries of root's)";
    TestEnvironment env;
    env.setting("MediaManager", "sClientLibrary", "");
    const std::string client = ZbMMClientLibraryPath();
    ASSERT_FALSE(client.empty());
    // The second library is expected beside the client library, so only the file name is
    // exchanged.
    const std::string vm = std::filesystem::path(client).replace_filename("libZBVSAgentless.so");
    TempDir dir;
    std::filesystem::create_directories(dir.sub("sys"));
    ::chmod(dir.sub("sys").c_str(), 0755);
    // Two libraries with different exported entries, so that looking up a name tells which of them
    // a handle really belongs to.
    struct Library {
        std::string path;
        const char* entry; // found in this library only
    } libraries[] = {{dir.sub("sys/a.so"), kMMMountPathInfoEntry},
                     {dir.sub("sys/b.so"), "CreateVSAgentlessRestoreToVMObject"}};
    std::filesystem::copy_file(client, libraries[0].path);
    std::filesystem::copy_file(vm, libraries[1].path);
    for (const Library& l : libraries)
        ::chmod(l.path.c_str(), 0755);

    // The handles of round 0, kept only to be compared; they are already closed when round 1 looks
    // at them.
    void* first[2] = {nullptr, nullptr};
    for (int round = 0; round < 2; ++round) {
        // The loads alternate a, b, a, b, and each handle is closed before the next load. That
        // gives a descriptor number the chance to come back for the other library.
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(libraries[i].path + " round " + std::to_string(round));
            std::string why;
            void* handle = ZbTrustedFile::load(libraries[i].path, RTLD_LAZY, why);
            ASSERT_NE(handle, nullptr) << why;
            EXPECT_NE(::dlsym(handle, libraries[i].entry), nullptr);
            // With i = 0 the handle must have entry 0 and lack entry 1; with i = 1 it is the other
            // way round. Mixed up libraries would fail both checks.
            EXPECT_EQ(::dlsym(handle, libraries[1 - i].entry), nullptr);
            // Round 1 expects the same handle as round 0 for each path, although it was closed in
            // between.
            if (round == 0)
                first[i] = handle;
            else
                EXPECT_EQ(handle, first[i]);
            ::dlclose(handle);
        }
    }
}

// The directories root keeps its records in: reached from "/" under the
// same rule, made where missing through the descriptor of the directory
// above, never through a link of another user's; the directory itself is
// root's and closed to group and others.
struct DirectoryCase {
    const char* label;
    // Makes the case below dir and answers the directory to open.
    std::function<std::string(const std::string& dir)> arrange;
    // Otherwise a part of the refusal's message, as in the file cases.
    const char* reason;  // null: opened (made where missing)
};

void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.label; }

// Each case starts from an empty directory of root's with mode 0755, so that only what arrange
// adds can be the ground for a refusal.
class TrustedDirectories : public ::testing::TestWithParam<DirectoryCase> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root (directories of root's and of another user)";
        ::chmod(m_dir.path().c_str(), 0755);
        // Where a link of another user's would lead: it must stay empty.
        std::filesystem::create_directories(m_dir.sub("elsewhere"));
        ::chown(m_dir.sub("elsewhere").c_str(), kOther, 0);
    }
    TempDir m_dir;
};

// Accepts a directory that already exists and sets its mode and owner afterwards, because the
// umask would otherwise take bits from 01777 or 0770. Levels missing above it are made too, but
// keep their default mode. The path is returned so that a case can extend it.
std::string directory(const std::string& path, mode_t mode, uid_t owner = 0)
{
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), mode);
    ::lchown(path.c_str(), owner, 0);
    return path;
}

TEST_P(TrustedDirectories, MakesAndOpensOnlyDirectoriesOnlyRootCanChange)
{
    const DirectoryCase& c = GetParam();
    const std::string path = c.arrange(m_dir.path());
    std::string why;
    // Starts at -1 so that the 0 expected in both branches proves that the call has set it.
    int error = -1;
    // The mode is the one for directories that have to be made; a case whose directory exists
    // already sets its own mode in arrange.
    const int fd = ZbTrustedFile::openDirectory(path, 0750, why, &error);
    if (c.reason == nullptr) {
        ASSERT_GE(fd, 0) << why;
        EXPECT_EQ(error, 0);
        struct stat byFd, byPath;
        ASSERT_EQ(::fstat(fd, &byFd), 0);
        ASSERT_EQ(::stat(path.c_str(), &byPath), 0);
        EXPECT_EQ(byFd.st_ino, byPath.st_ino);
        EXPECT_TRUE(S_ISDIR(byFd.st_mode));
        EXPECT_EQ(byFd.st_uid, 0u);
        // 022 covers the write bits of group and others. 0750 & 022 is 0, while 0770 would leave
        // 020.
        EXPECT_EQ(byFd.st_mode & 022, 0u);
        ::close(fd);
    } else {
        EXPECT_LT(fd, 0);
        EXPECT_EQ(error, 0) << "a refusal, not a failed call";
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
    // Checked whether the case opened or refused: a directory made through the other user's link
    // would show up here, even if the call then reported a refusal.
    EXPECT_TRUE(std::filesystem::is_empty(m_dir.sub("elsewhere")));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, TrustedDirectories,
    ::testing::Values(
        DirectoryCase{"roots_directory", [](const std::string& d) { return directory(d + "/base", 0750); }, nullptr},
        DirectoryCase{"missing_directories_are_made",
                      [](const std::string& d) { return d + "/base/jobresults/temporaries"; }, nullptr},
        DirectoryCase{"made_below_a_shared_sticky_directory",
                      [](const std::string& d) {
                          // A sticky directory is accepted on the way, since others cannot rename
                          // or remove what root makes in it. Further down, the same directory is
                          // refused when it is itself the one to open.
                          directory(d + "/shared", 01777);
                          return d + "/shared/base/log";
                      },
                      nullptr},
        DirectoryCase{"roots_link_on_the_way",
                      [](const std::string& d) {
                          directory(d + "/real", 0755);
                          // The link and the directory it leads to are both root's, so log is made
                          // as real/log.
                          linkTo("real", d + "/base");
                          return d + "/base/log";
                      },
                      nullptr},
        DirectoryCase{"directory_of_another_user",
                      [](const std::string& d) { return directory(d + "/base", 0750, kOther); },
                      "the directory [" },
        DirectoryCase{"directory_of_another_user_on_the_way",
                      [](const std::string& d) {
                          // With mode 0755 nobody else can write here, so the owner alone is at
                          // fault, although the directory to be made would have been root's.
                          directory(d + "/base", 0755, kOther);
                          return d + "/base/log";
                      },
                      "does not belong to root"},
        DirectoryCase{"made_first_by_another_user_below_a_shared_directory",
                      [](const std::string& d) {
                          directory(d + "/shared", 01777);
                          // The sticky bit does not keep another user from taking the name first.
                          // The shared directory passes as before, and the level below it is what
                          // gets refused.
                          directory(d + "/shared/base", 0700, kOther);
                          return d + "/shared/base/log";
                      },
                      "does not belong to root"},
        DirectoryCase{"group_writable_directory",
                      [](const std::string& d) { return directory(d + "/base", 0770); },
                      "can be written by others than root"},
        DirectoryCase{"the_shared_sticky_directory_itself",
                      [](const std::string& d) { return directory(d + "/shared", 01777); },
                      "can be written by others than root"},
        DirectoryCase{"the_shared_directory_itself_through_dot",
                      [](const std::string& d) { return directory(d + "/shared", 01777) + "/."; },
                      "can be written by others than root"},
        DirectoryCase{"link_of_another_user_at_the_name",
                      [](const std::string& d) {
                          directory(d + "/base", 0750);
                          // Here the link is the last name on the path, where opening it would
                          // land in the other user's directory.
                          linkTo(d + "/elsewhere", d + "/base/log", kOther);
                          return d + "/base/log";
                      },
                      "the link ["},
        DirectoryCase{"link_of_another_user_to_a_missing_directory",
                      [](const std::string& d) {
                          directory(d + "/base", 0750);
                          // The target does not exist yet. If the missing level were made through
                          // the link, it would appear in elsewhere, which the check at the end of
                          // the test would notice.
                          linkTo(d + "/elsewhere/made", d + "/base/jobresults", kOther);
                          return d + "/base/jobresults";
                      },
                      "the link ["},
        DirectoryCase{"roots_link_in_a_shared_directory",
                      [](const std::string& d) {
                          directory(d + "/shared", 01777);
                          directory(d + "/real", 0755);
                          // The link and its target are both root's; only the place of the link is
                          // at fault. A directory of root's in the same spot is accepted, as the
                          // earlier case below a shared directory shows.
                          linkTo(d + "/real", d + "/shared/base");
                          return d + "/shared/base";
                      },
                      "stands in a directory others can write"},
        DirectoryCase{"a_file_at_the_name",
                      [](const std::string& d) { return make(d + "/base/log", 0644); }, "is not a directory"}),
    [](const auto& info) { return std::string(info.param.label); });

// Without making anything, a missing element is told apart from a refusal.
TEST(TrustedDirectories, WithoutMakingAMissingDirectoryIsNoRefusal)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root (directories of root's)";
    TempDir dir;
    std::string why;
    // Starts at 0, the value that stands for a refusal, so ENOENT can only come from the call.
    int error = 0;
    // Mode 0 asks for nothing to be made. The path lacks both base and log, so the walk ends at
    // base.
    EXPECT_LT(ZbTrustedFile::openDirectory(dir.sub("base/log"), 0, why, &error), 0);
    EXPECT_EQ(error, ENOENT) << why;
    // Looks at the upper of the two missing levels, which would be the first to appear if anything
    // were made.
    EXPECT_FALSE(std::filesystem::exists(dir.sub("base")));
}

}  // namespace
