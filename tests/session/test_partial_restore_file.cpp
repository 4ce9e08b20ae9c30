// The partial-restore file a database job leaves in its job-results
// directory: whatever stands at its name beforehand is replaced, never
// written through.
#include "harness/SessionHarness.h"
#include "platform/records/ZBPlatformInfo.h"
#include "session/FqnRestore.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

using namespace std::chrono_literals;
using fsrtest::SessionRun;
using fsrtest::TestEnvironment;

namespace {

// Returns the bytes unchanged, newlines included. A file that cannot be opened gives an empty
// string, so comparing it with expected text fails rather than throws.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sorted because a directory iterator gives entries in no set order; the result can then be
// compared with a literal list.
std::vector<std::string> Names(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The label also becomes the last part of the test's name, so it may hold only letters, digits and
// underscores.
struct StandingCase {
    const char* label;
    // Puts something at `name`; `outside` is a file beside the job's
    // directory holding "outside\n".
    std::function<void(const std::string& name, const std::string& outside)> place;
};

class PartialRestoreFile : public ::testing::TestWithParam<StandingCase> {};

}  // namespace

TEST_P(PartialRestoreFile, ReplacesWhatStandsAtItsName)
{
    TestEnvironment env;
    const long long jobId = 1234;
    // A database type that leaves the file; the init data's Fenwold number is 2.
    const std::string base = ZBPI_Base::getJobResultsDirectory();
    ASSERT_FALSE(base.empty());
    // Made here, ahead of the session, so that something can already stand at the file's name when
    // the job comes to write it.
    const std::string dir = base + "/ZB_JobResults/2/0/" + std::to_string(jobId);
    std::filesystem::create_directories(dir);
    const std::string outside = env.dir().sub("outside");
    std::ofstream(outside) << "outside\n";
    const std::string name = dir + "/PartialRestore.txt";
    GetParam().place(name, outside);

    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData(jobId, 5)));
    ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
    ASSERT_TRUE(run.finished());

    struct stat st;
    // lstat, not stat: a symbolic link left at the name must show up as a link instead of being
    // followed to the regular file behind it.
    ASSERT_EQ(0, ::lstat(name.c_str(), &st));
    // Must end the test on failure: opening a fifo that was left in place would block ReadText,
    // since nothing writes to it.
    ASSERT_TRUE(S_ISREG(st.st_mode)) << "not replaced: mode " << std::oct << st.st_mode;
    // Bytes succeeded, compressed bytes succeeded, items succeeded.
    EXPECT_EQ(ReadText(name), "0 0 0\n");
    // A file rewritten in place in the hard-link case would still count 2 links.
    EXPECT_EQ(st.st_nlink, 1u);
    // The mask can be read only by setting it, so it is put back at once. With a mask of 022 the
    // expected mode stays 0640; with 077 it becomes 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 07777, 0640u & ~mask);
    EXPECT_EQ(ReadText(outside), "outside\n") << "written through what stood at the name";
    // Compares the whole directory, so a leftover under any other name fails too.
    EXPECT_EQ(Names(dir), std::vector<std::string>{"PartialRestore.txt"}) << "a temporary file was left";
    EXPECT_TRUE(env.logged("Created the file <" + name + ">"));
}

INSTANTIATE_TEST_SUITE_P(
    Standing, PartialRestoreFile,
    ::testing::Values(
        StandingCase{"nothing", [](const std::string&, const std::string&) {}},
        StandingCase{"older_file",
                     [](const std::string& name, const std::string&) { std::ofstream(name) << "99 99 99\nmore\n"; }},
        StandingCase{"link_to_a_file_outside",
                     [](const std::string& name, const std::string& outside) {
                         // The target exists, so a plain open for writing would follow the link
                         // and change the outside file.
                         ASSERT_EQ(0, ::symlink(outside.c_str(), name.c_str()));
                     }},
        StandingCase{"hard_link_of_a_file_outside",
                     [](const std::string& name, const std::string& outside) {
                         // Both names share one inode, so even a truncating open of the name would
                         // change the outside file. A hard link needs both paths on the same file
                         // system.
                         ASSERT_EQ(0, ::link(outside.c_str(), name.c_str()));
                     }},
        StandingCase{"fifo",
                     [](const std::string& name, const std::string&) { ASSERT_EQ(0, ::mkfifo(name.c_str(), 0600)); }}),
    [](const auto& info) { return info.param.label; });
