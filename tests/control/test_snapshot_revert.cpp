// The snapshot revert of database restores at archive open: with the
// platform's own client and a store that recorded no snapshots, and with a
// snapshot client put in its place that reverts or fails.
#include "control/DbJobHooks.h"
#include "harness/SessionHarness.h"
#include "platform/volumes/ZBSnapClientAPI.h"
#include "session/FqnRestore.h"
#include "session/FsRestoreStatistics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

using namespace std::chrono_literals;
using fsrtest::SessionRun;
using fsrtest::TestEnvironment;

namespace {

// Stands in for the platform's snapshot client and plays back two fixed answers: whether the store
// knows snapshots, and what a revert returns. A test installs it with setClient before the archive
// is opened. The session then queries it and, if the query says yes, asks it to revert. The
// counters and the copy of the last query let the test tell "never asked" from "asked and
// refused".
class RecordingSnapClient : public ZBSnapClientAPI {
public:
    RecordingSnapClient(bool known, int reverted) : m_known(known), m_reverted(reverted) {}
    bool getVolumeSnaps(SMVolSnapInfo& info) override
    {
        // The test thread may copy m_asked while the session is still at work, so both sides take
        // this lock; the counters are atomic and are read without it.
        std::lock_guard<std::mutex> g(m_lock);
        m_asked = info;
        ++m_queries;
        return m_known;
    }
    int revertVolumeSnaps(SMVolSnapInfo&) override
    {
        ++m_reverts;
        return m_reverted;
    }
    SMVolSnapInfo asked()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_asked;
    }
    std::atomic<int> m_queries{0};
    std::atomic<int> m_reverts{0};

private:
    bool m_known;
    int m_reverted;
    std::mutex m_lock;
    SMVolSnapInfo m_asked;
};

class SnapshotRevert : public ::testing::Test {
protected:
    // The client is process-wide, so it has to be reset after each test, including one that an
    // ASSERT ended early; otherwise the next test would meet this test's fake.
    void TearDown() override { ZBSnapClientAPI::setClient(nullptr); }

    // Starts a job and opens one archive; the answer to the open (0 when
    // none is awaited).
    uint64_t openArchive(uint64_t appType, const nlohmann::json& options, FSRInitData init = {},
                         bool awaitAnswer = true)
    {
        m_env.taskOptions(kJob, {{"options", options}});
        // A zero job id marks the defaulted argument. A caller that passes its own init data keeps
        // its other fields, such as copyId, but appType and numFiles are overwritten either way.
        if (init.jobId == 0)
            init = fsrtest::MakeInitData(kJob, appType);
        init.appType = appType;
        // The revert test expects exactly this number as succeeded files, although no file is ever
        // sent.
        init.numFiles = 42;
        EXPECT_TRUE(m_run.startJob(init));
        EXPECT_TRUE(m_run.peer().sendSetParams("/restore", 1, 0x20));
        EXPECT_TRUE(m_run.peer().sendSrcPath(0, 0, "/src"));
        FSROpenArchive open;
        open.archiveFirstId = m_fenwold;
        open.archiveGroupId = 3;
        open.archiveId = m_archiveId;
        open.copyId = 1;
        // The start-up was answered with a success already.
        m_successesBefore = m_run.peer().count(FSR_MSG_SUCCESS);
        EXPECT_TRUE(m_run.peer().send(FSR_MSG_OPEN_ARCHIVE, &open, sizeof open));
        if (!awaitAnswer)
            return 0;
        uint64_t answer = 0;
        EXPECT_TRUE(fsrtest::eventually(
            [&] {
                // Compares with the count taken before the open was sent: if one success was there
                // already, a count of 2 is the answer. A failure needs no such baseline. After 20
                // seconds without either, the expectation fails and 0 is returned, which no caller
                // takes for an answer.
                answer = m_run.peer().count(FSR_MSG_SUCCESS) > m_successesBefore ? uint64_t{FSR_MSG_SUCCESS}
                         : m_run.peer().count(FSR_MSG_FAILURE)                   ? uint64_t{FSR_MSG_FAILURE}
                                                                                 : uint64_t{0};
                return answer != 0;
            },
            20s));
        return answer;
    }

    bool causeSet(const char* code)
    {
        // A record without a code reads as an empty string and so does not match.
        for (const auto& r : m_env.journal("pendingCause"))
            if (r.value("code", "") == code)
                return true;
        return false;
    }

    static constexpr long long kJob = 7402;
    size_t m_successesBefore = 0;
    // Fields rather than constants, so that a test can widen them beyond 32 bits before it calls
    // openArchive.
    uint64_t m_fenwold = 2;
    uint64_t m_archiveId = 5;
    // Declared before m_run so that it is destroyed after it: the session must not outlive the
    // environment it runs in.
    TestEnvironment m_env;
    SessionRun m_run;
};

const nlohmann::json kRevertOn = {{"0x8e66a87", true}};

// The job ends without an answer to the open: the peer learns of the
// failure from the job's end.
TEST_F(SnapshotRevert, WithoutSnapshotsTheJobFailsUnanswered)
{
    // Waiting for an answer here would use up the 20 seconds and fail, so the end of the job is
    // awaited instead.
    openArchive(104, kRevertOn, {}, false);
    ASSERT_TRUE(m_run.finished());
    EXPECT_TRUE(m_run.session().hasFatalError());
    EXPECT_EQ(m_env.events(0x17000075).size(), 1u);
    EXPECT_TRUE(causeSet("0x17000075"));
    EXPECT_EQ(m_run.peer().count(FSR_MSG_SUCCESS), m_successesBefore);
    EXPECT_EQ(m_run.peer().count(FSR_MSG_FAILURE), 0u);
    EXPECT_EQ(m_run.session().getFailureReason(), "Restore: The snapshot is not available for revert restore.");
    EXPECT_TRUE(m_env.logged("has no snapshot set in the store"));
}

// The same outcome for application type 125: the option alone leads to the snapshot lookup, and
// with no snapshots recorded the job ends with the same cause.
TEST_F(SnapshotRevert, PostgreSqlRevertFailsTooWithoutSnapshots)
{
    openArchive(125, kRevertOn, {}, false);
    ASSERT_TRUE(m_run.finished());
    EXPECT_TRUE(causeSet("0x17000075"));
    EXPECT_EQ(m_run.peer().count(FSR_MSG_FAILURE), 0u);
}

TEST_F(SnapshotRevert, ARevertCountsEveryFileAndIgnoresSnapshotPathsUntilClose)
{
    auto client = std::make_shared<RecordingSnapClient>(true, 1);
    ZBSnapClientAPI::setClient(client);
    EXPECT_EQ(openArchive(104, kRevertOn), FSR_MSG_SUCCESS);
    EXPECT_EQ(client->m_reverts, 1);
    // The flag is static and outlives the session object, so its state is checked both after the
    // open and after the close.
    EXPECT_TRUE(FqnRestore::m_ignoreMsgsForRevert);
    ASSERT_TRUE(m_run.peer().send(FSR_MSG_CLOSE_ARCHIVE));
    ASSERT_TRUE(m_run.peer().send(FSR_MSG_WAIT_ARCHIVE_CLOSED));
    // The reply serves as a barrier. Messages are handled in order, so once it arrives the close
    // has been handled too; without it the next check would race with the session.
    ASSERT_TRUE(m_run.peer().waitFor(FSR_MSG_WAIT_ARCHIVE_CLOSED, 10s));
    EXPECT_FALSE(FqnRestore::m_ignoreMsgsForRevert) << "the close of the archive ends the switch";
    EXPECT_EQ(m_run.session().getStats()->getNumFilesSucceeded(), 42u);
    EXPECT_EQ(m_run.peer().count(FSR_MSG_SUCCESS), m_successesBefore + 1) << "one answer to the open";
    EXPECT_EQ(m_run.peer().count(FSR_MSG_FAILURE), 0u);
    ASSERT_TRUE(m_run.peer().send(FSR_MSG_RESTORE_END));
    ASSERT_TRUE(m_run.finished());
    EXPECT_FALSE(m_run.session().hasFatalError());
}

// The snapshots are known but the revert returns 0. Unlike the case without snapshots, the open is
// answered with a failure, and the cause for unavailable snapshots must stay unset.
TEST_F(SnapshotRevert, AFailedRevertFailsTheJob)
{
    auto client = std::make_shared<RecordingSnapClient>(true, 0);
    ZBSnapClientAPI::setClient(client);
    EXPECT_EQ(openArchive(104, kRevertOn), FSR_MSG_FAILURE);
    ASSERT_TRUE(m_run.finished());
    EXPECT_TRUE(m_run.session().hasFatalError());
    EXPECT_EQ(client->m_reverts, 1);
    EXPECT_FALSE(causeSet("0x17000075"));
    EXPECT_FALSE(FqnRestore::m_ignoreMsgsForRevert);
}

TEST_F(SnapshotRevert, TheQueryCarriesTheLow32BitsOfEachValue)
{
    auto client = std::make_shared<RecordingSnapClient>(true, 1);
    ZBSnapClientAPI::setClient(client);
    FSRInitData init = fsrtest::MakeInitData(kJob, 104);
    // Each value has a different upper half, which must be dropped: 0x300000001 becomes 1,
    // 0x400000002 becomes 2 and 0x500000009 becomes 9.
    init.copyId = 0x300000001ull;
    m_fenwold = 0x400000002ull;
    m_archiveId = 0x500000009ull;
    EXPECT_EQ(openArchive(104, kRevertOn, init), FSR_MSG_SUCCESS);
    const SMVolSnapInfo asked = client->asked();
    EXPECT_EQ(asked.getJobId(), static_cast<int>(kJob));
    EXPECT_EQ(asked.getArchFileId(), 9);
    EXPECT_EQ(asked.getFenwoldId(), 2);
    EXPECT_EQ(asked.getCopyParam(), 1);
    // 0x1E is binary 11110: bits 1 to 4 are set and bit 0 is clear.
    EXPECT_EQ(asked.getRetrieveValidFlags(), 0x1E);
    ASSERT_TRUE(m_run.peer().send(FSR_MSG_CLOSE_ARCHIVE));
    ASSERT_TRUE(m_run.peer().send(FSR_MSG_RESTORE_END));
    ASSERT_TRUE(m_run.finished());
}

TEST(SnapshotRevertSkipped, WithoutARevertTheSnapshotClientIsNotAsked)
{
    constexpr long long kJob = 7403;
    // The platform's own client is back whatever this test ends in.
    struct Restore {
        ~Restore() { ZBSnapClientAPI::setClient(nullptr); }
    } restore;
    struct Case {
        const char* label;
        uint64_t appType;
        nlohmann::json options;
    } cases[] = {
        {"mysql_revert_off", 104, {{"0x8e66a87", false}}},
        {"mysql_revert_unreadable", 104, nlohmann::json::object()},
        {"file_system_with_revert", 29, kRevertOn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // This client would agree to both the query and the revert, so a session that wrongly
        // reached it would show up in reverted and in the counters.
        auto client = std::make_shared<RecordingSnapClient>(true, 1);
        ZBSnapClientAPI::setClient(client);
        TestEnvironment env;
        env.taskOptions(kJob, {{"options", c.options}});
        SessionRun run;
        FSRInitData init = fsrtest::MakeInitData(kJob, c.appType);
        ASSERT_TRUE(run.startJob(init));
        ASSERT_TRUE(run.peer().sendSetParams("/restore", 1, 0x20));
        ASSERT_TRUE(run.peer().sendSrcPath(0, 0, "/src"));
        ASSERT_TRUE(run.peer().send(FSR_MSG_WAIT_ARCHIVE_CLOSED));
        // The parameters and the source path must have been handled before the test calls into the
        // session directly.
        ASSERT_TRUE(run.peer().waitFor(FSR_MSG_WAIT_ARCHIVE_CLOSED, 10s));
        // The archive open's first step, as it would run it.
        FSROpenArchive open;
        open.archiveFirstId = 2;
        open.archiveId = 5;
        bool reverted = false;
        // A result of 0 with reverted still false means that there was nothing to revert and the
        // open may go on.
        EXPECT_EQ(run.session().CheckAndDoRevertForDB(&open, reverted), 0);
        EXPECT_FALSE(reverted);
        ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
        ASSERT_TRUE(run.finished());
        EXPECT_FALSE(run.session().hasFatalError());
        EXPECT_EQ(client->m_queries, 0);
        EXPECT_FALSE(FqnRestore::m_ignoreMsgsForRevert);
        EXPECT_FALSE(env.logged("Attempting revert ..."));
    }
}

}  // namespace
