// Jobs that need a road this client does not have fail when they are set
// up, with a sentence, an event and the job failed; jobs next to them that
// do not need it go on.
#include "control/FqnRestoreUNIX.h"
#include "harness/SessionHarness.h"
#include "session/FqnRestore.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>

using namespace std::chrono_literals;
using fsrtest::SessionRun;
using fsrtest::TestEnvironment;

namespace {

int fetchNothing(FqnRestore*, bool) { return 0; }

// A user other than the process's own, by name and by id. Jobs that do
// restore as such a user are in test_restore_as_user.cpp.
std::string otherUserName() { return ::getuid() == 0 ? "nobody" : "root"; }
std::string otherUserId() { return ::getuid() == 0 ? "65534" : "0"; }

struct RoadCase {
    const char* label;
    uint64_t appType;
    uint64_t options;          // set-parameters option word
    nlohmann::json task;       // the job's task options
    bool enforceUserIds;       // global parameter EnforceUnixUserPermissionsOnRestore
    bool mysqlSupport;         // the database support installed its index fetch
    const char* sentence;      // null: the job goes on
};

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.label; }

class UnavailableRoads : public ::testing::TestWithParam<RoadCase> {};

TEST_P(UnavailableRoads, FailAtSetParameters)
{
    const RoadCase& c = GetParam();
    TestEnvironment env;
    const long long jobId = 930;
    if (!c.task.is_null())
        env.taskOptions(jobId, c.task);
    if (c.enforceUserIds)
        env.setting("GlobalParam", "EnforceUnixUserPermissionsOnRestore", "1");
    SessionRun run;
    if (c.mysqlSupport)
        run.session().m_mysqlIndexFetch = &fetchNothing;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData(jobId, c.appType)));
    ASSERT_TRUE(run.peer().sendSetParams("/restore", 1, c.options | 0x20));
    if (c.sentence) {
        EXPECT_TRUE(run.peer().waitFor(FSR_MSG_JOB_FAILURE, 10s));
        ASSERT_TRUE(run.finished());
        EXPECT_TRUE(run.session().hasFatalError());
        EXPECT_EQ(run.session().getFailureReason(), c.sentence);
        std::vector<nlohmann::json> events = env.events(0x13000359);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]["severity"], "critical");
        EXPECT_EQ(events[0]["args"][0]["value"], c.sentence);
        // No restore objects can be made for the job.
        EXPECT_EQ(run.session().getFactory(), nullptr);
    } else {
        ASSERT_TRUE(run.peer().sendSrcPath(0, 0, "/src"));
        ASSERT_TRUE(run.peer().send(FSR_MSG_WAIT_ARCHIVE_CLOSED));
        ASSERT_TRUE(run.peer().waitFor(FSR_MSG_WAIT_ARCHIVE_CLOSED, 10s));
        EXPECT_NE(run.session().getFactory(), nullptr);
        EXPECT_FALSE(run.session().hasFatalError());
        EXPECT_EQ(run.peer().count(FSR_MSG_JOB_FAILURE), 0u);
        EXPECT_TRUE(env.events(0x13000359).empty());
        ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
        ASSERT_TRUE(run.finished());
    }
}

const nlohmann::json kSyncPaths =
    nlohmann::json::array({"<MapFilePath sourcePath=\"/src\" destinationPath=\"/restore/src\"/>"});
// A restore into a virtual machine that names no disk image.
const char kAgentless[] = "Restore: The virtual machine's disk cannot be used: the job names no disk image "
                          "(\"restoreToVM\").";

INSTANTIATE_TEST_SUITE_P(
    Jobs, UnavailableRoads,
    ::testing::Values(
        // Sync restores have their mapping: they go on.
        RoadCase{"sync_restore", 29, 0, {{"options", {{"0x1686915f", true}, {"0x5e93ea78", kSyncPaths}}}}, false,
                 false, nullptr},
        RoadCase{"sync_restore_of_a_database", 22, 0,
                 {{"options", {{"0x1686915f", true}, {"0x5e93ea78", kSyncPaths}}}}, false, false, nullptr},
        RoadCase{"not_a_sync_restore", 29, 0, {{"options", {{"0x1686915f", false}}}}, false, false, nullptr},
        RoadCase{"restore_as_user_switched_off", 29, 0,
                 {{"options", {{"0x3dc4af91", 0}, {"0x4322b07d", otherUserName()}}}}, false, false, nullptr},
        RoadCase{"enforced_owner_is_the_process_user", 29, 0,
                 {{"options", {{"0x1d4ca", std::to_string(::getuid())}}}}, true, false, nullptr},
        RoadCase{"owner_id_not_enforced", 29, 0, {{"options", {{"0x1d4ca", otherUserId()}}}}, false, false, nullptr},
        // The database hooks check these jobs later (test_db_job_hooks.cpp,
        // test_snapshot_revert.cpp).
        RoadCase{"mysql", 104, 0, nullptr, false, false, nullptr},
        RoadCase{"mysql_with_database_support", 104, 0, nullptr, false, true, nullptr},
        RoadCase{"postgresql_revert", 125, 0, {{"options", {{"0x8e66a87", true}}}}, false, false, nullptr},
        RoadCase{"postgresql_from_the_archive", 125, 0, {{"options", {{"0x8e66a87", false}}}}, false, false,
                 nullptr},
        RoadCase{"postgresql_log_restore", 125, 0x1000000, nullptr, false, false, nullptr},
        RoadCase{"agentless_virtual_machine", 29, 0, {{"jobOption", {{"vmAgentless", true}}}}, false, false,
                 kAgentless}),
    [](const auto& info) { return info.param.label; });

}  // namespace
