// The credential layer: a switch changes the calling thread only, keeps the
// way back, and the job's own files stay writable from a thread that runs
// as another user.
#include "harness/SessionHarness.h"
#include "harness/ThrowawayUser.h"
#include "platform/records/JobJournal.h"
#include "platform/records/StoreResults.h"
#include "platform/host/ThreadIds.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>

using fsrtest::TestEnvironment;

namespace {

// The kernel's id of the calling thread. getpid would answer the same number for every thread, and
// these tests must tell the worker from the test's own thread.
pid_t tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Gives each test a user of its own and the ids to switch to: uid, gid and the groups that
// groupsOfUser looks up by name.
class ThreadIdsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::getuid() != 0)
            GTEST_SKIP() << "switching ids needs root";
        // Created only after the root check, so a skipped run makes no account.
        m_user = std::make_unique<fsrtest::ThrowawayUser>("unused-Pw1");
        ASSERT_TRUE(m_user->ok()) << m_user->error();
        m_ids.uid = m_user->uid();
        m_ids.gid = m_user->gid();
        ASSERT_TRUE(ZbThreadIds::groupsOfUser(m_user->name().c_str(), m_user->gid(), m_ids.groups));
    }
    std::unique_ptr<fsrtest::ThrowawayUser> m_user;
    ZbThreadIds::Ids m_ids;
};

// One step of the worker, run on the worker and checked from the test's
// thread while the worker waits.
TEST_F(ThreadIdsTest, OnlyTheCallingThreadChangesAndItComesBack)
{
    // Read before the worker starts, as the measure for the groups compared at the end.
    const ZbThreadIds::Ids process = ZbThreadIds::processIds();
    const unsigned u = m_ids.uid;
    const unsigned g = m_ids.gid;
    // The promises fire in the order switched, look, inGuard, done, finish. Between them the
    // worker stands still, so the test's thread reads its ids in a known state.
    std::promise<pid_t> switched;
    std::promise<void> look;
    std::promise<std::pair<uid_t, uid_t>> inGuard;
    std::promise<void> done;
    std::promise<void> finish;
    std::thread worker([&] {
        EXPECT_EQ(ZbThreadIds::becomeUser(m_ids), 0);
        switched.set_value(tid());
        look.get_future().wait();
        uid_t guarded = 0;
        {
            // The guard lives for this block only: 0 is read inside it, and the user's id must be
            // back once it has ended.
            ZbThreadIds::AsProcess asProcess;
            guarded = ::geteuid();
        }
        inGuard.set_value({guarded, ::geteuid()});
        // The owner switch of the restore objects and back.
        EXPECT_EQ(ZbThreadIds::effectiveToProcess(), 0);
        EXPECT_EQ(::geteuid(), 0u);
        EXPECT_EQ(ZbThreadIds::effectiveToUser(m_ids), 0);
        EXPECT_EQ(::geteuid(), m_ids.uid);
        EXPECT_EQ(ZbThreadIds::becomeProcess(), 0);
        done.set_value();
        // Keeps the thread alive until its ids have been read again; a thread that has ended has
        // no status left to look at.
        finish.get_future().wait();
    });
    const pid_t worker_tid = switched.get_future().get();
    // The four numbers are the real, effective, saved and file system id. Only the effective and
    // file system ids are the user's; the saved 0 is what lets the thread switch back.
    EXPECT_EQ(fsrtest::ThreadStatusLine(worker_tid, "Uid:"), fsrtest::IdsLine(0, u, 0, u));
    EXPECT_EQ(fsrtest::ThreadStatusLine(worker_tid, "Gid:"), fsrtest::IdsLine(0, g, 0, g));
    EXPECT_EQ(fsrtest::ThreadStatusLine(tid(), "Uid:"), fsrtest::IdsLine(0, 0, 0, 0));
    EXPECT_EQ(fsrtest::ThreadStatusLine(tid(), "Gid:"), fsrtest::IdsLine(0, 0, 0, 0));
    // A thread counts as a holder while it is switched; after becomeProcess and the join the set
    // must be empty.
    EXPECT_EQ(ZbThreadIds::holders().count(worker_tid), 1u);
    EXPECT_EQ(::geteuid(), 0u);
    look.set_value();
    const auto guard = inGuard.get_future().get();
    EXPECT_EQ(guard.first, 0u);
    EXPECT_EQ(guard.second, m_ids.uid);
    done.get_future().wait();
    EXPECT_EQ(fsrtest::ThreadStatusLine(worker_tid, "Uid:"), fsrtest::IdsLine(0, 0, 0, 0));
    EXPECT_EQ(fsrtest::ThreadStatusLine(worker_tid, "Gid:"), fsrtest::IdsLine(0, 0, 0, 0));
    finish.set_value();
    worker.join();
    EXPECT_TRUE(ZbThreadIds::holders().empty());
    EXPECT_EQ(ZbThreadIds::current().groups, process.groups);
}

// Real ids of the user for access(2), effective ids the process's.
TEST_F(ThreadIdsTest, RealUserForTheAccessTest)
{
    fsrtest::TempDir dir;
    const std::string closed = dir.sub("closed");
    ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
    fsrtest::OpenPathForSearch(dir.path());
    std::thread worker([&] {
        ASSERT_EQ(ZbThreadIds::becomeRealUser(m_ids), 0);
        // access(2) judges by the real ids, so root's 0700 directory is closed to the user
        // although the effective id is still 0. After becomeProcess the same call succeeds.
        EXPECT_NE(::access(closed.c_str(), W_OK), 0);
        EXPECT_EQ(::geteuid(), 0u);
        EXPECT_EQ(ZbThreadIds::becomeProcess(), 0);
        EXPECT_EQ(::access(closed.c_str(), W_OK), 0);
    });
    worker.join();
}

TEST_F(ThreadIdsTest, TheJobsFilesAreWrittenFromAThreadRunningAsTheUser)
{
    TestEnvironment env;
    const long long jobId = 77;
    JobJournal::setJobId(jobId);
    StoreResults results(2, jobId, true, nullptr);
    std::thread worker([&] {
        ASSERT_EQ(ZbThreadIds::becomeUser(m_ids), 0);
        // The result of this call is not looked at here; the journal is read back after the join,
        // and the log is searched for the failure message.
        JobJournal::record(jobId, "note", {{"what", "written as the user"}});
        EXPECT_EQ(results.openFile(0, false, false), 0);
        EXPECT_EQ(::geteuid(), m_ids.uid);
        EXPECT_EQ(ZbThreadIds::becomeProcess(), 0);
    });
    worker.join();
    std::ifstream in(JobJournal::journalPath(jobId));
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("written as the user"), std::string::npos);
    EXPECT_FALSE(env.logged("Cannot write job journal"));
}

}  // namespace
