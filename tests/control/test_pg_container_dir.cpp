// A PostgreSQL data directory in a Linux container: its pid file and
// configuration are taken away (regular files only, never through a link)
// and the job waits for the server, less when it is stopped.
#include "harness/SessionHarness.h"
#include "session/FqnRestore.h"
#include "stream/AppTypeRewrites.h"
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <ostream>

using fsrtest::SessionRun;
using fsrtest::TestEnvironment;

namespace {

// Prepares a PostgreSQL data directory for each case, runs prepPGSrcDirUnderLinuxContainer on it
// directly or through a source-path message, and looks at the files that remain and the length of
// the wait. A fake clock and sleep hook replace real time: each sleep moves the clock one second,
// so a wait of 60 seconds ends at once. Clock, sleep hook and container probe are process-wide and
// are set back to null after use.
std::atomic<int64_t> g_now{1000};
// Time stands still unless a sleep hook moves it, so a wait begun at 1000 that sleeps 60 times
// ends at 1060.
int64_t fakeClock() { return g_now.load(); }

// The count of sleeps starts at one inside the hook, so a stopAfterSleeps of 0 never matches.
struct PgDirCase {
    const char* label;
    std::function<void(const std::string& dir, const std::string& outside)> prepare;
    nlohmann::json options;  // task options of the job
    int stopAfterSleeps;     // 0: never stopped
    std::vector<std::string> remaining;
    int sleeps;              // slices slept (each one second on the fake clock)
    bool outsideKept;        // the files a link names are untouched
};

void PrintTo(const PgDirCase& c, std::ostream* os) { *os << c.label; }

// PG_VERSION is there to show that removal goes by name and does not empty the directory. The
// unused second parameter keeps the signature that PgDirCase::prepare asks for.
void regularPair(const std::string& dir, const std::string&)
{
    fsrtest::Spit(dir + "/postmaster.pid", "4242\n");
    fsrtest::Spit(dir + "/postgresql.conf", "port = 5432\n");
    fsrtest::Spit(dir + "/PG_VERSION", "15\n");
}

class PgContainerSourceDir : public ::testing::TestWithParam<PgDirCase> {};

TEST_P(PgContainerSourceDir, RemovesAndWaits)
{
    const PgDirCase& c = GetParam();
    TestEnvironment env;
    fsrtest::TempDir scratch;
    const std::string dir = scratch.sub("data");
    const std::string outside = scratch.sub("outside");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
    // Files with the same two names and a known content, so that a removal or a write through a
    // link would be noticed.
    fsrtest::Spit(outside + "/postmaster.pid", "outside\n");
    fsrtest::Spit(outside + "/postgresql.conf", "outside\n");
    c.prepare(dir, outside);
    const long long jobId = 6401;
    env.taskOptions(jobId, {{"options", c.options}});

    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData(jobId, 125)));
    FqnRestore& session = run.session();
    // The clock is shared by all cases and still holds the previous one's end time.
    g_now = 1000;
    FqnRestore::setClockForTesting(fakeClock);
    std::atomic<int> sleeps{0};
    FqnRestore::setPgServerWaitSleepForTesting([&](std::chrono::milliseconds) {
        // With 3 the stop is requested during the third sleep, and the wait must notice it before
        // a fourth: three sleeps, not 60.
        if (++sleeps == c.stopAfterSleeps)
            session.terminateProcessMsgsThread();
        // Without this step the clock would not move and a wait measured on it would not run out.
        g_now += 1;
    });
    session.prepPGSrcDirUnderLinuxContainer(dir.c_str());
    // The hook refers to locals of this test, so it must be gone before they are. No ASSERT stands
    // between setting and clearing it that could return early.
    FqnRestore::setPgServerWaitSleepForTesting(nullptr);
    FqnRestore::setClockForTesting(nullptr);

    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // Byte order puts capitals first, so PG_VERSION leads the expected lists.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.remaining);
    EXPECT_EQ(sleeps.load(), c.sleeps);
    if (c.outsideKept) {
        EXPECT_EQ(fsrtest::Slurp(outside + "/postmaster.pid"), "outside\n");
        EXPECT_EQ(fsrtest::Slurp(outside + "/postgresql.conf"), "outside\n");
    }
}

// The wait depends on something being at the pid file's name, not on its removal: links, a FIFO
// and a directory stay in place and still cost the full 60 sleeps. Without a pid file there is no
// wait, and the configuration is kept as well. A redirect restore changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, PgContainerSourceDir,
    ::testing::Values(
        PgDirCase{"pid_file_and_configuration", regularPair, {{"0x16ceae7e", false}}, 0, {"PG_VERSION"}, 60, true},
        PgDirCase{"stopped_during_the_wait", regularPair, {{"0x16ceae7e", false}}, 3, {"PG_VERSION"}, 3, true},
        PgDirCase{"redirect_restore", regularPair, {{"0x16ceae7e", true}}, 0,
                  {"PG_VERSION", "postgresql.conf", "postmaster.pid"}, 0, true},
        // Without a readable redirect option nothing is removed.
        PgDirCase{"redirect_option_missing", regularPair, nlohmann::json::object(), 0,
                  {"PG_VERSION", "postgresql.conf", "postmaster.pid"}, 0, true},
        PgDirCase{"no_pid_file",
                  [](const std::string& dir, const std::string&) {
                      fsrtest::Spit(dir + "/postgresql.conf", "port = 5432\n");
                  },
                  {{"0x16ceae7e", false}}, 0, {"postgresql.conf"}, 0, true},
        // Links stand for the two names: the links stay, and what they name
        // outside is not touched.
        PgDirCase{"links_at_both_names",
                  [](const std::string& dir, const std::string& outside) {
                      ASSERT_EQ(::symlink((outside + "/postmaster.pid").c_str(), (dir + "/postmaster.pid").c_str()),
                                0);
                      ASSERT_EQ(
                          ::symlink((outside + "/postgresql.conf").c_str(), (dir + "/postgresql.conf").c_str()), 0);
                  },
                  {{"0x16ceae7e", false}}, 0, {"postgresql.conf", "postmaster.pid"}, 60, true},
        // A FIFO and a directory at the names are not regular files.
        PgDirCase{"not_regular_files",
                  [](const std::string& dir, const std::string&) {
                      // Opening a FIFO for reading normally blocks until a writer comes, so code
                      // that opened it before checking its type could hang here.
                      ASSERT_EQ(::mkfifo((dir + "/postmaster.pid").c_str(), 0600), 0);
                      ASSERT_EQ(::mkdir((dir + "/postgresql.conf").c_str(), 0700), 0);
                  },
                  {{"0x16ceae7e", false}}, 0, {"postgresql.conf", "postmaster.pid"}, 60, true}),
    [](const auto& info) { return info.param.label; });

// The directory itself reached through a link is left alone.
TEST(PgContainerSourceDirLink, DirectoryThatIsALink)
{
    TestEnvironment env;
    fsrtest::TempDir scratch;
    const std::string real = scratch.sub("real");
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    regularPair(real, "");
    ASSERT_EQ(::symlink(real.c_str(), scratch.sub("data").c_str()), 0);
    env.taskOptions(6402, {{"options", {{"0x16ceae7e", false}}}});
    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData(6402, 125)));
    int sleeps = 0;
    // Counts without moving a clock, since no wait is expected at all.
    FqnRestore::setPgServerWaitSleepForTesting([&](std::chrono::milliseconds) { ++sleeps; });
    run.session().prepPGSrcDirUnderLinuxContainer(scratch.sub("data").c_str());
    FqnRestore::setPgServerWaitSleepForTesting(nullptr);
    // Checked under the real path, where a removal through the link would show.
    EXPECT_TRUE(std::filesystem::exists(real + "/postmaster.pid"));
    EXPECT_TRUE(std::filesystem::exists(real + "/postgresql.conf"));
    EXPECT_EQ(sleeps, 0);
}

// The source-path handler calls it for PostgreSQL jobs in a container only.
TEST(PgContainerSourceDirLink, CalledForPostgresSourcePathsInAContainer)
{
    for (bool container : {true, false}) {
        TestEnvironment env;
        fsrtest::TempDir scratch;
        const std::string dir = scratch.sub("data");
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        regularPair(dir, "");
        env.taskOptions(6403, {{"options", {{"0x16ceae7e", false}}}});
        // The probe takes the value by copy and answers for the whole process, so it is set before
        // the session starts.
        FsrSetLinuxContainerProbe([container] { return container; });
        g_now = 1000;
        FqnRestore::setClockForTesting(fakeClock);
        FqnRestore::setPgServerWaitSleepForTesting([](std::chrono::milliseconds) { g_now += 1; });
        {
            // The inner block ends the session before the hooks are cleared below, so its threads
            // do not lose them in the middle of a wait.
            SessionRun run;
            ASSERT_TRUE(run.startJob(fsrtest::MakeInitData(6403, 125)));
            ASSERT_TRUE(run.peer().sendSetParams("/restore", 1, 0x20));
            ASSERT_TRUE(run.peer().sendSrcPath(0, 0, dir.c_str()));
            ASSERT_TRUE(run.peer().send(FSR_MSG_WAIT_ARCHIVE_CLOSED));
            // The reply shows that the source path sent before has been handled, including the
            // wait on the fake clock.
            ASSERT_TRUE(run.peer().waitFor(FSR_MSG_WAIT_ARCHIVE_CLOSED, std::chrono::seconds(20)));
            ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
            ASSERT_TRUE(run.finished());
        }
        FqnRestore::setPgServerWaitSleepForTesting(nullptr);
        FqnRestore::setClockForTesting(nullptr);
        FsrSetLinuxContainerProbe(nullptr);
        // Outside a container both files must survive although the task options are the same, so
        // the probe alone makes the difference.
        EXPECT_EQ(std::filesystem::exists(dir + "/postmaster.pid"), !container);
        EXPECT_EQ(std::filesystem::exists(dir + "/postgresql.conf"), !container);
        EXPECT_TRUE(std::filesystem::exists(dir + "/PG_VERSION"));
    }
}

}  // namespace
