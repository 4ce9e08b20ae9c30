// The job start and end of database restores, with the destination server
// answered by a stand-in and the instance records and task options of the
// job written for each case.
#include "MySql/GetMySqlInfo.h"
#include "control/DbJobHooks.h"
#include "harness/MariaDbServer.h"
#include "harness/SessionHarness.h"
#include "platform/apps/AppManager.h"
#include "session/FqnRestore.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>

using namespace std::chrono_literals;
using fsrtest::SessionRun;
using fsrtest::TestEnvironment;

namespace {

// What the stand-in server answers, and what was asked of it.
struct StandIn {
    // Zero lets Init succeed. The row that sets -1 expects the job to fail before the server is
    // pinged or stopped.
    std::atomic<int> initResult{0};
    std::atomic<int> ping{GetMySqlInfo::kPingDown};
    std::atomic<int> stopResult{0};
    // Calls counted since the test last set them to zero. They tell a job that pinged from one
    // that stopped the server or left it alone.
    std::atomic<int> pings{0};
    std::atomic<int> stops{0};
    // Stays at -1 until Init is called, which is no instance id used here.
    std::atomic<long> initId{-1};
};
// Global because the code under test creates the server object itself through a plain function, so
// a test has no other way to reach it. It outlives each case, and the parameterised test sets the
// answers and counters anew before starting its job.
StandIn g_standIn;

// Replaces the calls that would reach a real server with the answers in g_standIn. The using
// declaration keeps the other Init overloads visible, which the override below would otherwise
// hide.
class StandInMySqlInfo : public GetMySqlInfo {
public:
    using GetMySqlInfo::Init;
    int Init(long instanceId) override
    {
        g_standIn.initId = instanceId;
        return g_standIn.initResult;
    }
    int PingServer() override
    {
        ++g_standIn.pings;
        return g_standIn.ping;
    }
    // Ignores its argument and only counts the call and returns the prepared result.
    int StopServer(const char*) override
    {
        ++g_standIn.stops;
        return g_standIn.stopResult;
    }
};

// A free function, because its address is what gets installed as the maker.
std::unique_ptr<GetMySqlInfo> makeStandIn() { return std::make_unique<StandInMySqlInfo>(); }

// Compared with the journal word for word, so a change of wording in the hooks must be made here
// as well.
constexpr const char* kRunning =
    "Restoring from snap based backup, the destination MySQL server should be offline. Please shutdown the server "
    "and resume the job.";
constexpr const char* kNotStopped = "could not shutdown database server for revert restore.";
constexpr long long kJob = 7301;

enum class Outcome { GoesOn, Fails };

struct StartCase {
    const char* label;
    uint64_t appType;
    nlohmann::json task;  // null: no task file
    int initResult;
    int ping;
    int stopResult;
    Outcome outcome;
    const char* causeText;  // the pending cause's text; null when it is not checked
    int pings;
    int stops;
};

// Makes the test framework print the label instead of the raw bytes of the struct.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.label; }

// Builds task options whose destination is instance 8, the id that Init is later expected to
// receive. With withInstance false the id is left out, so that looking it up fails.
nlohmann::json Task(nlohmann::json options, bool withInstance = true)
{
    nlohmann::json t = {{"options", options}};
    if (withInstance)
        t["destinationInstanceId"] = 8;
    return t;
}

class DbJobStart : public ::testing::TestWithParam<StartCase> {
protected:
    void SetUp() override { FsrSetMySqlInfoMaker(&makeStandIn); }
    void TearDown() override { FsrSetMySqlInfoMaker(nullptr); }
};

TEST_P(DbJobStart, FailsUnlessTheServerIsKnownToBeDown)
{
    const StartCase& c = GetParam();
    TestEnvironment env;
    // A null task writes no file, which is how the no_task row gets a job without options.
    if (!c.task.is_null())
        env.taskOptions(kJob, c.task);
    // All answers must be in place before startJob, as the hooks ask for them while the job start
    // is handled.
    g_standIn.initResult = c.initResult;
    g_standIn.ping = c.ping;
    g_standIn.stopResult = c.stopResult;
    g_standIn.pings = 0;
    g_standIn.stops = 0;

    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData(kJob, c.appType)));
    ASSERT_TRUE(run.peer().sendSetParams("/restore", 1, 0x20));
    ASSERT_TRUE(run.peer().sendSrcPath(0, 0, "/src"));
    ASSERT_TRUE(run.peer().send(FSR_JOB_START));
    if (c.outcome == Outcome::GoesOn) {
        // Sent after the job start, and its answer is awaited, so the checks below do not run
        // before the session has got past the hook.
        ASSERT_TRUE(run.peer().send(FSR_MSG_WAIT_ARCHIVE_CLOSED));
        ASSERT_TRUE(run.peer().waitFor(FSR_MSG_WAIT_ARCHIVE_CLOSED, 10s));
        EXPECT_FALSE(run.session().hasFatalError());
        EXPECT_TRUE(env.journal("pendingCause").empty());
        ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
        ASSERT_TRUE(run.finished());
    } else {
        // No restore end is sent on this path: the session has to finish by itself once the hook
        // has failed.
        ASSERT_TRUE(run.finished());
        EXPECT_TRUE(run.session().hasFatalError());
        std::vector<nlohmann::json> causes = env.journal("pendingCause");
        ASSERT_EQ(causes.size(), 1u);
        EXPECT_EQ(causes[0]["code"], "0x57000056");
        EXPECT_EQ(causes[0]["msgType"], 300);
        ASSERT_EQ(causes[0]["args"].size(), 1u);
        // Rows without a text still have their code, type and argument count checked, and the
        // failure reason is compared with whatever text was recorded.
        if (c.causeText) {
            EXPECT_EQ(causes[0]["args"][0]["value"], c.causeText);
        }
        EXPECT_EQ(run.session().getFailureReason(),
                  "Restore: " + causes[0]["args"][0]["value"].get<std::string>());
    }
    EXPECT_EQ(g_standIn.pings, c.pings);
    EXPECT_EQ(g_standIn.stops, c.stops);
    // Rows that never reach the server have no id to compare.
    if (c.pings + c.stops > 0) {
        EXPECT_EQ(g_standIn.initId, 8);
    }
}

// The job start names the job's copy, file count, restart number and
// subclient as the job's records call them.
TEST_F(DbJobStart, NamesTheCopyAndTheFilesOfTheJob)
{
    TestEnvironment env;
    env.taskOptions(kJob, Task({{"0x127c15c8", 1}}));
    SessionRun run;
    FSRInitData init = fsrtest::MakeInitData(kJob, 104);
    // Set to distinct values so that swapped fields would show in the log line. The file count and
    // the subclient name are not set by this test.
    init.copyId = 3;
    init.initRestartNumer = 2;
    ASSERT_TRUE(run.startJob(init));
    ASSERT_TRUE(run.peer().sendSetParams("/restore", 1, 0x20));
    ASSERT_TRUE(run.peer().sendSrcPath(0, 0, "/src"));
    ASSERT_TRUE(run.peer().send(FSR_JOB_START));
    ASSERT_TRUE(run.peer().send(FSR_MSG_WAIT_ARCHIVE_CLOSED));
    ASSERT_TRUE(run.peer().waitFor(FSR_MSG_WAIT_ARCHIVE_CLOSED, 10s));
    EXPECT_TRUE(env.logged("copyId=[3] numFiles=[10] initRestartNumer=[2] subClient=[default]"));
    ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
    ASSERT_TRUE(run.finished());
}

constexpr int kAlive = GetMySqlInfo::kPingAlive;
constexpr int kDown = GetMySqlInfo::kPingDown;
// An answer that leaves the server's state unknown fails the job just as a running server does.
constexpr int kDenied = GetMySqlInfo::kPingUnknown;
// kCopy and kRevert differ only in the second option. False makes the job start ping the server
// and require it to be down, true makes it stop the server without a ping.
const nlohmann::json kCopy = {{"0x127c15c8", 0}, {"0x8e66a87", false}};
const nlohmann::json kRevert = {{"0x127c15c8", 0}, {"0x8e66a87", true}};

INSTANTIATE_TEST_SUITE_P(
    Cases, DbJobStart,
    ::testing::Values(
        StartCase{"file_system_job", 29, nullptr, 0, kAlive, 0, Outcome::GoesOn, nullptr, 0, 0},
        StartCase{"postgresql_job", 125, Task(kRevert), 0, kAlive, 0, Outcome::GoesOn, nullptr, 0, 0},
        StartCase{"server_down", 104, Task(kCopy), 0, kDown, 0, Outcome::GoesOn, nullptr, 1, 0},
        StartCase{"server_running", 104, Task(kCopy), 0, kAlive, 0, Outcome::Fails, kRunning, 1, 0},
        StartCase{"access_denied", 104, Task(kCopy), 0, kDenied, 0, Outcome::Fails, nullptr, 1, 0},
        StartCase{"do_not_recover", 104, Task({{"0x127c15c8", 1}}), 0, kAlive, 0, Outcome::GoesOn, nullptr, 0, 0},
        StartCase{"revert_stops_the_server", 104, Task(kRevert), 0, kAlive, 0, Outcome::GoesOn, nullptr, 0, 1},
        StartCase{"revert_server_not_stopped", 104, Task(kRevert), 0, kAlive, -1, Outcome::Fails, kNotStopped, 0, 1},
        StartCase{"no_task", 104, nullptr, 0, kDown, 0, Outcome::Fails, nullptr, 0, 0},
        StartCase{"restore_type_unreadable", 104, Task({{"0x8e66a87", false}}), 0, kDown, 0, Outcome::Fails, nullptr,
                  0, 0},
        StartCase{"revert_option_unreadable", 104, Task({{"0x127c15c8", 0}}), 0, kDown, 0, Outcome::Fails, nullptr,
                  0, 0},
        StartCase{"revert_option_of_another_type", 104, Task({{"0x127c15c8", 0}, {"0x8e66a87", "yes"}}), 0, kDown, 0,
                  Outcome::Fails, nullptr, 0, 0},
        StartCase{"destination_instance_unreadable", 104, Task(kCopy, false), 0, kDown, 0, Outcome::Fails, nullptr, 0,
                  0},
        StartCase{"instance_record_unreadable", 104, Task(kCopy), -1, kDown, 0, Outcome::Fails, nullptr, 0, 0}),
    [](const auto& info) { return info.param.label; });

// ---- job end: the marking of subclients ----

class DbJobEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so no test relies on records that
        // were not written.
        if (::geteuid() != 0)
            GTEST_SKIP() << "instance records must be owned by root";
        // The same client id as in the instance records written below.
        m_env.setting("Base", "nClientId", "3");
        fsrtest::MySqlRecordSpec spec;
        spec.instanceId = 7;
        spec.clientId = 3;
        spec.socketFile = "/nonexistent.sock";
        ASSERT_TRUE(fsrtest::WriteMySqlRecords(spec));
        // Only the id changes, so instances 7 and 9 have otherwise equal records and a difference
        // in the outcome comes from the id.
        spec.instanceId = 9;
        ASSERT_TRUE(fsrtest::WriteMySqlRecords(spec));
        // Two subclients of instance 7, one of instance 9.
        for (auto [id, instance] : {std::pair{21ul, 7ul}, {22ul, 7ul}, {31ul, 9ul}}) {
            // Each subclient starts with a backup time under key 1, for example 1021 for subclient
            // 21. Whether it is still there is what the tests look at.
            nlohmann::json rec = {{"subclientId", id}, {"instanceId", instance}, {"backupSetId", 11},
                                  {"name", "sc" + std::to_string(id)}, {"backupTimes", {{"1", 1000 + id}}}};
            ASSERT_TRUE(AppStore::writeRecord(AppStore::subclientPath(id), rec.dump()));
        }
    }

    // Runs a job of the given task whose peer sends the job end `ends` times;
    // with setUpFails the session must fail the job at set-parameters.
    void runJob(const nlohmann::json& task, int ends, bool setUpFails = false)
    {
        // The task must be written before the job starts. A failed ASSERT in this helper leaves
        // only the helper, and the calling test carries on with its own checks.
        m_env.taskOptions(kJob, task);
        SessionRun run;
        FSRInitData init = fsrtest::MakeInitData(kJob, 104);
        init.fenwoldNumber = 2;
        // Subclient 21 belongs to instance 7.
        init.appNumber = 21;
        ASSERT_TRUE(run.startJob(init));
        ASSERT_TRUE(run.peer().sendSetParams("/restore", 1, 0x20));
        // The failure is announced in answer to set-parameters, so no source path or job end is
        // sent on this path.
        if (setUpFails) {
            EXPECT_TRUE(run.peer().waitFor(FSR_MSG_JOB_FAILURE, std::chrono::seconds(10)));
            ASSERT_TRUE(run.finished());
            EXPECT_TRUE(run.session().hasFatalError());
            return;
        }
        ASSERT_TRUE(run.peer().sendSrcPath(0, 0, "/src"));
        for (int i = 0; i < ends; ++i)
            ASSERT_TRUE(run.peer().send(FSR_JOB_END));
        ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
        ASSERT_TRUE(run.finished());
    }

    // True while the record still has a time under key 1. A subclient marked for a full backup has
    // lost it, so false means marked.
    bool hasBackupTime(unsigned long subclient)
    {
        long long when = 0;
        return Subclient(subclient).getBackupTime(1, when) == 0;
    }

    // Built anew for each test with the fixture, but shared by all jobs that one test runs.
    TestEnvironment m_env;
};

TEST_F(DbJobEnd, MarksTheInstancesSubclientsOnceForAFullBackup)
{
    // The job end is sent twice on purpose. Subclient 22 must be marked although the job carries
    // 21, which shows that the marking goes by instance, and subclient 31 of instance 9 must keep
    // its time.
    runJob({{"options", {{"0x127c15c8", 0}, {"0x16e40911", false}}}}, 2);
    EXPECT_FALSE(hasBackupTime(21));
    EXPECT_FALSE(hasBackupTime(22));
    EXPECT_TRUE(hasBackupTime(31)) << "another instance's subclient";
    size_t marked = 0;
    // Adds 1 for each line that holds the message, so a second run of the handler would give 2.
    for (const std::string& line : m_env.logLines())
        marked += line.find("MYSQL Marking force full for the instance") != std::string::npos;
    EXPECT_EQ(marked, 1u) << "the end handler runs once per job";
    EXPECT_TRUE(m_env.journal("pendingCause").empty());
}

TEST_F(DbJobEnd, LeavesTheSubclientsWhenNothingIsToBeMarked)
{
    struct Case {
        const char* label;
        nlohmann::json options;
        const char* cause;  // the pending cause of a job that set-up already failed; null: none
    } cases[] = {
        {"do_not_recover", {{"0x127c15c8", 1}, {"0x16e40911", false}}, nullptr},
        {"restore_type_unreadable", {{"0x16e40911", false}}, nullptr},
        {"redirect_option_unreadable", {{"0x127c15c8", 0}}, nullptr},
        // A redirect whose map cannot be used fails the job at set-up, before
        // anything is restored; its end marks nothing either.
        {"redirect_without_a_map", {{"0x127c15c8", 0}, {"0x16e40911", true}}, "0x13000359"},
        {"redirect_map_with_a_relative_path",
         {{"0x127c15c8", 0},
          {"0x16e40911", true},
          {"0x16e40912", nlohmann::json::array({{{"source", "data"}, {"destination", "/new"}}})}},
         "0x13000359"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The journal keeps the entries of earlier cases, so each case compares its growth: one
        // more entry if a cause is expected, none otherwise.
        const size_t before = m_env.journal("pendingCause").size();
        runJob({{"options", c.options}}, 1, c.cause != nullptr);
        // The records are not rewritten between cases, so a case that wrongly marked them would
        // also make the later ones fail.
        EXPECT_TRUE(hasBackupTime(21));
        EXPECT_TRUE(hasBackupTime(22));
        const std::vector<nlohmann::json> causes = m_env.journal("pendingCause");
        ASSERT_EQ(causes.size(), before + (c.cause ? 1 : 0));
        if (c.cause) {
            EXPECT_EQ(causes.back()["code"], c.cause);
        }
    }
}

TEST_F(DbJobEnd, AFailedFixUpFailsTheJobAndMarksNothing)
{
    // The destination instance has no data directory: the lookup fails.
    runJob({{"sourceInstanceId", 7},
            {"destinationInstanceId", 9},
            {"toTime", 0},
            {"options",
             {{"0x127c15c8", 0},
              {"0x16e40911", true},
              {"0x16e40912", nlohmann::json::array({{{"source", "/a"}, {"destination", "/b"}}})}}}},
           1);
    // The marking comes after the fix-up and must not happen when that fails. The map itself has
    // absolute paths and passes set-up, so this job fails only at its end.
    EXPECT_TRUE(hasBackupTime(21));
    std::vector<nlohmann::json> causes = m_env.journal("pendingCause");
    ASSERT_EQ(causes.size(), 1u);
    EXPECT_EQ(causes[0]["code"], "0x57000056");
    EXPECT_EQ(causes[0]["args"][0]["value"], "Failed to get the Data Directories for the Redirect Restore");
    std::vector<nlohmann::json> completions = m_env.journal("complete");
    ASSERT_FALSE(completions.empty());
    // The failure must also reach the job's completion record, not just the pending cause.
    EXPECT_EQ(completions[0]["status"], 2);
}

}  // namespace
