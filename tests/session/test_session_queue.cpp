// The receiver, the queue and its stop handling, the processing thread, the
// sends and the end of a job, on a real session over the real transport.
#include "control/FqnRestoreUNIX.h"
#include "harness/SessionHarness.h"
#include "platform/messaging/RestoreArbiter.h"
#include "session/FqnRestore.h"
#include "session/FsRestoreStatistics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using fsrtest::SessionRun;
using fsrtest::TestEnvironment;
using fsrtest::eventually;

namespace {

// Holds the processing thread inside the arbiter on the first message it
// sees, so that later messages stay queued until the gate opens.
class ArbiterGate {
public:
    // Has to be made before the job starts, since a job goes by the decision that was set at its
    // start-up. The decision captures this, so the gate must also outlive the session; the tests
    // declare it ahead of the SessionRun for that reason.
    ArbiterGate()
    {
        RestoreArbiter::setDecision([this](FSRInitData*, FSRSetParams*, FSRSrcPath*, FqnRestoreMsg*, bool&) {
            std::unique_lock<std::mutex> g(m_lock);
            // Set before waiting and never cleared, so only the first message is held and later
            // ones pass straight through.
            if (!m_heldOnce) {
                m_heldOnce = true;
                m_holding = true;
                m_changed.notify_all();
                // Waiting releases the lock, which open() and waitHolding() need. The predicate
                // also covers an open() that came before the wait, and wake-ups without a cause.
                m_changed.wait(g, [this] { return m_open; });
                m_holding = false;
            }
            // Zero with the consumed flag untouched lets the message go on to its normal handler.
            return 0;
        });
    }
    ~ArbiterGate()
    {
        // The gate is opened before the decision is removed, so that a thread still held can leave
        // the wait while the members it uses exist.
        open();
        RestoreArbiter::setDecision({});
    }
    // Once this returns true, the processing thread sits inside the first message and takes
    // nothing more, so whatever arrives next stays in the queue. False means that the time ran
    // out.
    bool waitHolding(std::chrono::milliseconds t)
    {
        std::unique_lock<std::mutex> g(m_lock);
        return m_changed.wait_for(g, t, [this] { return m_holding; });
    }
    // m_open is never reset, so a gate serves one hold only and a new test needs a new gate.
    void open()
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_heldOnce = false;
    bool m_holding = false;
    bool m_open = false;
};

// A seek list with a single entry. ASSERT_TRUE leaves only this helper when it fails, so the
// calling test goes on with the failure recorded.
void sendSeek(fsrtest::ScriptedPeer& peer)
{
    FSRSeekArchive entry;
    entry.offset = 1;
    FSRSeekArchiveArray arr;
    arr.count = 1;
    arr.entries = &entry;
    ASSERT_TRUE(peer.send(FSR_MSG_SEEK_TO_OFFSET, &arr, FSR_LEN_SEEK_ARRAY_FWD));
}

// The version 10 list has its own record types and its own code. Stop handling tells the two apart
// by the code and leaves this one in the queue.
void sendSeek10(fsrtest::ScriptedPeer& peer)
{
    FSRSeekArchive_10 entry;
    FSRSeekArchiveArray_10 arr;
    arr.count = 1;
    arr.entries = &entry;
    ASSERT_TRUE(peer.send(FSR_MSG_SEEK_TO_OFFSET_10, &arr, 16));
}

// Also the filler for tests that need an ordinary message which takes a place in the queue.
void sendDest(fsrtest::ScriptedPeer& peer, uint64_t id)
{
    FSRDestPath d;
    d.destId = id;
    d.destPath = const_cast<char*>("/x");
    ASSERT_TRUE(peer.send(FSR_MSG_DEST_PATH, &d, sizeof d));
}

// Sends a code with the record it needs, or bare when it has no case of its own. A code that
// carries a record has to get a case here before a StopCase can use it.
void send(fsrtest::ScriptedPeer& peer, uint64_t code)
{
    switch (code) {
    case FSR_MSG_SEEK_TO_OFFSET: sendSeek(peer); break;
    case FSR_MSG_SEEK_TO_OFFSET_10: sendSeek10(peer); break;
    case FSR_MSG_SET_PARAMS: ASSERT_TRUE(peer.sendSetParams("/d", 0, 0)); break;
    case FSR_MSG_DEST_PATH: sendDest(peer, 1); break;
    default: ASSERT_TRUE(peer.send(code)); break;
    }
}

// queued is sent while the processing thread is held. after is compared as a whole, so the order
// of the messages counts as well as their number.
struct StopCase {
    const char* label;
    std::vector<uint64_t> queued;
    std::vector<uint64_t> after;  // queue after the stop, the stop last
};

class StopRearrangesTheQueue : public ::testing::TestWithParam<StopCase> {};

// The gate stays closed until the new queue has been checked, so the rearranging has to happen
// when the stop arrives and not when the processing thread gets round to it.
TEST_P(StopRearrangesTheQueue, DropsSeeksAndPutsRestoreEndsBehindWaits)
{
    const StopCase& c = GetParam();
    TestEnvironment env;
    ArbiterGate gate;
    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    fsrtest::ScriptedPeer& head = run.attachRestoreHead();

    sendDest(run.peer(), 7);  // taken by the processing thread and held
    ASSERT_TRUE(gate.waitHolding(10s));
    for (uint64_t code : c.queued)
        send(run.peer(), code);
    // Sending and queueing happen on different threads. Waiting for the full number makes sure
    // that the stop meets the complete queue.
    ASSERT_TRUE(eventually([&] { return FqnRestoreTestAccess::queuedCodes(run.session()).size() == c.queued.size(); }));

    ASSERT_TRUE(run.peer().send(FSR_MSG_STOP));
    // The head hears the stop while the processing thread is still held, so the forwarding cannot
    // depend on that thread.
    ASSERT_TRUE(head.waitFor(FSR_MSG_STOP, 10s));
    ASSERT_TRUE(eventually([&] { return FqnRestoreTestAccess::queuedCodes(run.session()) == c.after; }))
        << "queue differs";
    size_t waits = std::count(c.queued.begin(), c.queued.end(), FSR_MSG_WAIT_ARCHIVE_CLOSED);
    // Each queued wait gets one restore end made by the session itself, so two_waits must count 2
    // and a queue without waits 0.
    EXPECT_EQ(FqnRestoreTestAccess::queuedSynthetic(run.session()), waits);
    EXPECT_TRUE(run.session().stopReceived());

    gate.open();
    if (waits > 0) {
        // The first synthetic restore end ends the job.
        EXPECT_TRUE(run.peer().waitFor(FSR_MSG_WAIT_ARCHIVE_CLOSED, 10s));
        EXPECT_TRUE(run.finished());
    } else {
        // Nothing ends a stopped job but its restore end.
        ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
        EXPECT_TRUE(run.finished());
    }
    // A stopped job does not report its end to the controlling peer, and the
    // restore head heard exactly one stop.
    EXPECT_EQ(run.peer().count(FSR_MSG_RESTORE_END), 0u);
    // A stop makes the job count as failed, even when a restore end then closes it in the ordinary
    // way.
    EXPECT_TRUE(env.logged("Restore failed"));
    EXPECT_EQ(head.count(FSR_MSG_STOP), 1u);
    // Dropped seeks were never handled.
    EXPECT_FALSE(env.logged("FSR_MSG_SEEK_TO_OFFSET is not available"));
}

// In two_waits the seek goes and each wait gets a restore end directly behind it, so three
// messages become five with the stop. In seeks_params_wait three seeks go and one restore end
// comes in, so five become four. The last case shows that only the older seek code is dropped.
INSTANTIATE_TEST_SUITE_P(
    Queues, StopRearrangesTheQueue,
    ::testing::Values(
        StopCase{"empty", {}, {FSR_MSG_STOP}},
        StopCase{"seeks_params_wait",
                 {FSR_MSG_SEEK_TO_OFFSET, FSR_MSG_SEEK_TO_OFFSET, FSR_MSG_SEEK_TO_OFFSET, FSR_MSG_SET_PARAMS,
                  FSR_MSG_WAIT_ARCHIVE_CLOSED},
                 {FSR_MSG_SET_PARAMS, FSR_MSG_WAIT_ARCHIVE_CLOSED, FSR_MSG_RESTORE_END, FSR_MSG_STOP}},
        StopCase{"two_waits",
                 {FSR_MSG_WAIT_ARCHIVE_CLOSED, FSR_MSG_SEEK_TO_OFFSET, FSR_MSG_WAIT_ARCHIVE_CLOSED},
                 {FSR_MSG_WAIT_ARCHIVE_CLOSED, FSR_MSG_RESTORE_END, FSR_MSG_WAIT_ARCHIVE_CLOSED, FSR_MSG_RESTORE_END,
                  FSR_MSG_STOP}},
        StopCase{"version10_seeks_stay",
                 {FSR_MSG_SEEK_TO_OFFSET_10, FSR_MSG_SEEK_TO_OFFSET, FSR_MSG_DEST_PATH},
                 {FSR_MSG_SEEK_TO_OFFSET_10, FSR_MSG_DEST_PATH, FSR_MSG_STOP}}),
    [](const auto& info) { return info.param.label; });

// Fills the queue to its limit behind a held message, then checks that a keep-alive still gets
// through and that one more ordinary message is taken off the connection but not queued.
TEST(SessionReceiver, KeepAliveIsHandledInlineEvenWithTheQueueFull)
{
    TestEnvironment env;
    ArbiterGate gate;
    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    fsrtest::ScriptedPeer& head = run.attachRestoreHead();

    sendDest(run.peer(), 0);
    ASSERT_TRUE(gate.waitHolding(10s));
    // The held message has already left the queue, so it takes 256 more to fill it.
    for (int i = 0; i < 256; ++i)
        sendDest(run.peer(), i + 1);
    ASSERT_TRUE(eventually([&] { return FqnRestoreTestAccess::queuedCodes(run.session()).size() == 256; }));

    // The head was last used long ago, so the keep-alive test sends one.
    FqnRestoreTestAccess::setHeadLastUsed(run.session(), FqnRestore::now() - 4000);
    ASSERT_TRUE(run.peer().send(FSR_MSG_KEEPALIVE));
    // With the queue full and the processing thread held, only the receiving side can have passed
    // this on.
    EXPECT_TRUE(head.waitFor(FSR_MSG_KEEPALIVE, 10s));
    // The next ordinary message waits for a slot; nothing beyond 256 is queued.
    // The receiver counts every message it takes off the connection (timer
    // 13): once it has taken this one it holds it for a free slot.
    auto received = [&] {
        // The call fills in both values, but only the count is of use here.
        double seconds = 0;
        unsigned int count = 0;
        run.session().getPerf().GetStatTime(13, seconds, count);
        return count;
    };
    // Read after the keep-alive has reached the head, so that the next step of the counter belongs
    // to message 999. The exact comparison with before + 1 relies on this.
    const unsigned int before = received();
    sendDest(run.peer(), 999);
    ASSERT_TRUE(eventually([&] { return received() == before + 1; })) << "the receiver never took the message";
    EXPECT_EQ(FqnRestoreTestAccess::queuedCodes(run.session()).size(), 256u);
    // No other code may appear, which also shows that the keep-alive never took a slot.
    for (uint64_t code : FqnRestoreTestAccess::queuedCodes(run.session()))
        ASSERT_EQ(code, FSR_MSG_DEST_PATH);

    gate.open();
    ASSERT_TRUE(eventually([&] { return FqnRestoreTestAccess::queuedCodes(run.session()).empty(); }));
    ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
    EXPECT_TRUE(run.peer().waitFor(FSR_MSG_RESTORE_END, 10s));
    EXPECT_TRUE(run.finished());
    EXPECT_EQ(env.logLines().size() > 0, true);
    // Counted after the job's end, so a late second keep-alive would be noticed too.
    EXPECT_EQ(head.count(FSR_MSG_KEEPALIVE), 1u);
}

TEST(SessionProcessing, UnrecognisedCodesRaiseTheirEventAndAQueuedStopNone)
{
    TestEnvironment env;
    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    // The session knows these codes by name, as the log line below shows, but has no handling for
    // them as messages to a running job.
    const uint64_t codes[] = {FSR_MSG_SUCCESS, FSR_MSG_FAILURE, FSR_MSG_HI_WATER_MARK};
    for (uint64_t code : codes)
        ASSERT_TRUE(run.peer().send(code));
    FSRErrorReport report;
    ASSERT_TRUE(run.peer().send(FSR_MSG_ERROR_REPORT, &report, FSR_LEN_ERROR_REPORT));
    // Init data is accepted only as the first message. A second one during the job is unrecognised
    // like the others.
    FSRInitData again = fsrtest::MakeInitData();
    ASSERT_TRUE(run.peer().sendInitData(again));
    // Three bare codes, the error report and the second init data make five. They are handled in
    // the order sent, so event 0 belongs to FSR_MSG_SUCCESS and event 4 to FSR_MSG_INIT_DATA.
    ASSERT_TRUE(eventually([&] { return env.events(0x1700000e).size() == 5; }));
    auto events = env.events(0x1700000e);
    EXPECT_EQ(events[0]["severity"], "major");
    EXPECT_EQ(events[0]["args"][0]["value"], FSR_MSG_SUCCESS);
    EXPECT_EQ(events[4]["args"][0]["value"], FSR_MSG_INIT_DATA);
    EXPECT_TRUE(env.logged("Unrecognized message [18000006][FSR_MSG_SUCCESS] from ZBRestoreFiles object"));

    ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
    EXPECT_TRUE(run.finished());
    // The restore end adds no event, and the unrecognised messages before it did not keep the job
    // from ending.
    EXPECT_EQ(env.events(0x1700000e).size(), 5u);
}

// Atomic because session threads read it while a test moves it on. It is not set back between
// tests, so each test has to work with differences from the current value.
std::atomic<int64_t> g_fakeNow{1000000};
int64_t fakeClock() { return g_fakeNow.load(); }

// Declared ahead of the SessionRun in the tests that use it, so the fake clock is in place before
// the session starts and is removed only after the session is gone.
struct ClockGuard {
    ClockGuard() { FqnRestore::setClockForTesting(&fakeClock); }
    ~ClockGuard() { FqnRestore::setClockForTesting(nullptr); }
};

// The answer to one error report. It settles one outstanding report and counts the file as failed,
// but only while a report is outstanding.
void sendErrorAnswer(fsrtest::ScriptedPeer& peer, const char* path)
{
    FSRErrorReport answer;
    answer.path = const_cast<char*>(path);
    ASSERT_TRUE(peer.send(FSR_MSG_ERROR_REPORT_7_0, &answer, FSR_LEN_ERROR_REPORT));
}

// Follows the count of outstanding reports from 2 to 0: the answer to the wait is held back at 2
// and at 1, goes out at 0, and a surplus answer must not push the count below zero.
TEST(SessionProcessing, WaitArchiveClosedWaitsForOutstandingErrorReports)
{
    TestEnvironment env;
    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));

    // Nothing outstanding: answered at once.
    ASSERT_TRUE(run.peer().send(FSR_MSG_WAIT_ARCHIVE_CLOSED));
    ASSERT_TRUE(run.peer().waitFor(FSR_MSG_WAIT_ARCHIVE_CLOSED, 10s));

    // Two reports went out, as the read-error handler counts them.
    FqnRestoreTestAccess::setPendingErrorReports(run.session(), 2);
    // Three minutes ahead on the real clock, far beyond the waits in this test, so only the
    // answers can release the reply.
    FqnRestoreTestAccess::setErrorReportDeadline(run.session(), FqnRestore::now() + 180);
    ASSERT_TRUE(run.peer().send(FSR_MSG_WAIT_ARCHIVE_CLOSED));
    ASSERT_TRUE(eventually([&] { return FqnRestoreTestAccess::waitArchiveClosedDeferred(run.session()); }));
    sendErrorAnswer(run.peer(), "/a/failed");
    // One of the two reports is still open, so nothing may arrive. The short limit is there
    // because a check for absence always uses up its whole time.
    EXPECT_FALSE(run.peer().waitFor(FSR_MSG_WAIT_ARCHIVE_CLOSED, 1500ms));
    sendErrorAnswer(run.peer(), "/b/failed");
    EXPECT_TRUE(run.peer().waitFor(FSR_MSG_WAIT_ARCHIVE_CLOSED, 10s));
    EXPECT_FALSE(FqnRestoreTestAccess::waitArchiveClosedDeferred(run.session()));
    EXPECT_EQ(run.session().getStats()->getNumFilesFailed(), 2u);
    // The 1 is what remains of the two reports after the first answer.
    EXPECT_TRUE(env.logged("Will wait all (1) reply for FSR_MSG_ERROR_REPORT_7_0."));

    // An answer with nothing outstanding records nothing and the count stays 0.
    sendErrorAnswer(run.peer(), "/c/stray");
    // Handled after the stray answer because the queue keeps its order, so the reply to this wait
    // shows that the stray one has been dealt with before the counts are read.
    ASSERT_TRUE(run.peer().send(FSR_MSG_WAIT_ARCHIVE_CLOSED));
    EXPECT_TRUE(run.peer().waitFor(FSR_MSG_WAIT_ARCHIVE_CLOSED, 10s));
    EXPECT_EQ(run.session().getStats()->getNumFilesFailed(), 2u);
    EXPECT_EQ(FqnRestoreTestAccess::pendingErrorReports(run.session()), 0);

    ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
    EXPECT_TRUE(run.finished());
}

// The report is never answered here, so only the clock can release the reply. With the clock at
// 1000000 the deadline is 1000180: at 1000180 the reply is still held, at 1000181 it goes out.
TEST(SessionProcessing, OwedAnswerGoesOutWhenTheDeadlinePasses)
{
    TestEnvironment env;
    ClockGuard clock;
    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    FqnRestoreTestAccess::setPendingErrorReports(run.session(), 1);
    FqnRestoreTestAccess::setErrorReportDeadline(run.session(), g_fakeNow + 180);
    ASSERT_TRUE(run.peer().send(FSR_MSG_WAIT_ARCHIVE_CLOSED));
    ASSERT_TRUE(eventually([&] { return FqnRestoreTestAccess::waitArchiveClosedDeferred(run.session()); }));
    // Lands exactly on the deadline, which does not count as passed.
    g_fakeNow += 180;  // not yet later than the deadline
    EXPECT_FALSE(run.peer().waitFor(FSR_MSG_WAIT_ARCHIVE_CLOSED, 1500ms));
    g_fakeNow += 1;
    // The peer sends nothing at this point, so the session has to look at the deadline by itself
    // between messages.
    EXPECT_TRUE(run.peer().waitFor(FSR_MSG_WAIT_ARCHIVE_CLOSED, 10s));
    EXPECT_TRUE(env.logged("Sending FSR_MSG_WAIT_ARCHIVE_CLOSED after timeout for FSR_MSG_ERROR_REPORT"));
    ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
    EXPECT_TRUE(run.finished());
}

TEST(SessionProcessing, ConsumedOpenIsAnsweredWithSuccess)
{
    TestEnvironment env;
    // Consuming tells the session that the arbiter has dealt with the message, so its own handler
    // is passed over.
    RestoreArbiter::setDecision([](FSRInitData*, FSRSetParams*, FSRSrcPath*, FqnRestoreMsg* msg, bool& consumed) {
        consumed = msg->code == FSR_MSG_OPEN_ARCHIVE || msg->code == FSR_MSG_PRE_OPEN_ARCHIVE;
        return 0;
    });
    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    // The running job keeps the decision it started with, as the open below shows. Clearing it at
    // once means that nothing is left for the next test.
    RestoreArbiter::setDecision({});
    FSROpenArchive open;
    open.archiveId = 5;
    ASSERT_TRUE(run.peer().send(FSR_MSG_OPEN_ARCHIVE, &open, FSR_LEN_OPEN_ARCHIVE_FWD));
    EXPECT_TRUE(run.peer().waitFor(FSR_MSG_SUCCESS, 10s));
    // The normal handler would have logged this line, so its absence shows that the handler was
    // never reached.
    EXPECT_FALSE(env.logged("FSR_MSG_OPEN_ARCHIVE is not available"));
    ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
    EXPECT_TRUE(run.finished());
}

// The suspension is lifted by the processing thread once it finds the seeks sent below the seeks
// allowed. The test never asks for a resume; it only raises the allowance.
TEST(SessionProcessing, SuspensionHoldsMessagesUntilSeeksAreBelowTheAllowance)
{
    TestEnvironment env;
    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    fsrtest::ScriptedPeer& head = run.attachRestoreHead();
    FqnRestoreUNIX* unix = run.session().getUnix();
    // As the seek forwarding does when the count reaches the allowance.
    while (unix->GetSeeksSent() < unix->GetSeeksAllowed())
        unix->IncrementSeeksSent();
    // The count has to be at the allowance already, or the thread would find room for more seeks
    // and lift the suspension straight away.
    unix->SuspendRestoreMessageProcessor(RESTORE_MSG_PROCESSOR_SUSPEND_SEEK_ALLOWANCE);
    // A turn already waiting on the queue may take one message; after that
    // the thread holds everything.
    std::this_thread::sleep_for(1200ms);
    // A head that has been idle this long is due a keep-alive, which the check further down waits
    // for.
    FqnRestoreTestAccess::setHeadLastUsed(run.session(), FqnRestore::now() - 4000);
    ASSERT_TRUE(run.peer().send(FSR_MSG_WAIT_ARCHIVE_CLOSED));
    EXPECT_FALSE(run.peer().waitFor(FSR_MSG_WAIT_ARCHIVE_CLOSED, 2500ms));
    // The message is still in the queue, so it was held and not lost or handled without an answer.
    EXPECT_EQ(FqnRestoreTestAccess::queuedCodes(run.session()).size(), 1u);
    // Every tenth suspended second keeps the restore head alive.
    EXPECT_TRUE(head.waitFor(FSR_MSG_KEEPALIVE, 15s));
    unix->RaiseSeeksAllowed();  // a marker reply grants one more batch
    EXPECT_TRUE(run.peer().waitFor(FSR_MSG_WAIT_ARCHIVE_CLOSED, 10s));
    // The reason has been cleared by the time the held message is answered, because the thread
    // takes messages again only after that.
    EXPECT_EQ(unix->GetSuspendReasons(), 0);
    ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
    EXPECT_TRUE(run.finished());
}

// One setting of the idle rule: an interval and an idle time, both in seconds, and whether the
// head must get a keep-alive.
struct KeepAliveCase {
    const char* label;
    uint64_t interval;
    int64_t idle;  // seconds since the head was last used; -1: never used
    bool sent;
};

class KeepAliveRule : public ::testing::TestWithParam<KeepAliveCase> {};

// The fake clock stands still during a case, so the idle time is exact and the limit itself can be
// tested without a second slipping by.
TEST_P(KeepAliveRule, SendsOnlyWhenIdleLongerThanTheInterval)
{
    const KeepAliveCase& c = GetParam();
    TestEnvironment env;
    ClockGuard clock;
    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    fsrtest::ScriptedPeer& head = run.attachRestoreHead();
    FqnRestoreTestAccess::setKeepAliveInterval(run.session(), c.interval);
    // A last use of 0 stands for never. Taken as a time it would mean an idle period of at least
    // 1000000 seconds and a keep-alive, so never_used shows that 0 is treated apart.
    FqnRestoreTestAccess::setHeadLastUsed(run.session(), c.idle < 0 ? 0 : g_fakeNow - c.idle);
    ASSERT_TRUE(run.peer().send(FSR_MSG_KEEPALIVE));
    // When a keep-alive is expected the wait ends as soon as it comes, so its limit can be long.
    // When none is expected the limit is always used up, so it is short.
    EXPECT_EQ(head.waitFor(FSR_MSG_KEEPALIVE, c.sent ? 10s : 1500ms).has_value(), c.sent);
    if (c.sent) {
        // The use is recorded once the send is done, after the head has it.
        EXPECT_TRUE(eventually([&] { return FqnRestoreTestAccess::headLastUsed(run.session()) == g_fakeNow.load(); }))
            << FqnRestoreTestAccess::headLastUsed(run.session());
    }
    // Keep-alives are never answered.
    EXPECT_EQ(run.peer().count(FSR_MSG_KEEPALIVE), 0u);
    ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
    EXPECT_TRUE(run.finished());
}

// The idle time has to exceed the interval: 1800 against 1800 sends nothing, 1801 does. An
// interval of 0 turns keep-alives off however long the head was idle.
INSTANTIATE_TEST_SUITE_P(Idle, KeepAliveRule,
                         ::testing::Values(KeepAliveCase{"equal", 1800, 1800, false},
                                           KeepAliveCase{"above", 1800, 1801, true},
                                           KeepAliveCase{"off", 0, 100000, false},
                                           KeepAliveCase{"never_used", 1800, -1, false}),
                         [](const auto& info) { return info.param.label; });

// The second call to terminateOnFatalError must change nothing, and the job has to end without a
// message from the controlling peer.
TEST(SessionFailure, FatalErrorSendsOneStopAndEndsTheJobAsFailed)
{
    TestEnvironment env;
    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    fsrtest::ScriptedPeer& head = run.attachRestoreHead();
    run.session().setFailureReason("Restore: Something broke.");
    run.session().terminateOnFatalError();
    run.session().terminateOnFatalError();
    EXPECT_TRUE(run.finished());
    EXPECT_TRUE(head.waitFor(FSR_MSG_STOP, 5s));
    EXPECT_EQ(head.count(FSR_MSG_STOP), 1u);
    // The two full stops at the end are the reason's own and the one the log line adds.
    EXPECT_TRUE(env.logged("Restore: Job Failure reason is Restore: Something broke.."));
    EXPECT_EQ(run.peer().count(FSR_MSG_RESTORE_END), 0u);
    EXPECT_FALSE(FqnRestoreTestAccess::processRunning(run.session()));
    // A failed job still writes its closing record to the journal.
    EXPECT_FALSE(env.journal("workFinished").empty());
}

TEST(SessionShutdown, NormalEndReportsTheRestoreEndAndJoinsTheThreads)
{
    TestEnvironment env;
    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    fsrtest::ScriptedPeer& head = run.attachRestoreHead();
    ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
    EXPECT_TRUE(run.finished());
    EXPECT_TRUE(run.peer().waitFor(FSR_MSG_RESTORE_END, 5s));
    EXPECT_TRUE(head.waitFor(FSR_MSG_RESTORE_END, 5s));
    // finished() has been awaited, so the flags and the state of the thread are final and can be
    // read without polling.
    EXPECT_TRUE(FqnRestoreTestAccess::stopProcessSet(run.session()));
    EXPECT_TRUE(FqnRestoreTestAccess::stopReceiveSet(run.session()));
    EXPECT_FALSE(FqnRestoreTestAccess::processRunning(run.session()));
    EXPECT_TRUE(env.logged("Restore successful - sending FSR_MSG_RESTORE_END"));
    EXPECT_TRUE(env.logged("File Statistics: Total [10], Succeeded [0], Skipped [0] Failed [0]"));
    EXPECT_EQ(env.journal("workFinished").size(), 1u);
}

TEST(SessionShutdown, HostCanAskForTheEndReportAfterAStop)
{
    TestEnvironment env;
    SessionRun run;
    // Set before start-up. Without it a stopped job says nothing about its end to the controlling
    // peer, as the queue cases above check.
    run.session().m_restoreEndOnStop = 1;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    ASSERT_TRUE(run.peer().send(FSR_MSG_STOP));
    ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
    EXPECT_TRUE(run.finished());
    EXPECT_TRUE(run.peer().waitFor(FSR_MSG_RESTORE_END, 5s));
}

// A connection closed without a restore end is a fatal error and not a quiet end of the job.
TEST(SessionShutdown, LostControllingPeerFailsTheJob)
{
    TestEnvironment env;
    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    run.peer().close();
    EXPECT_TRUE(run.finished());
    EXPECT_TRUE(run.session().hasFatalError());
    EXPECT_TRUE(env.logged("from CZbNetwork::ReceiveXDRMessage."));
    EXPECT_TRUE(env.logged("Restore failed"));
}

TEST(SessionHandlers, DestPathsOpenChunkAndMetadataFolder)
{
    TestEnvironment env;
    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    fsrtest::ScriptedPeer& head = run.attachRestoreHead();

    // The session has no use for a destination path in this mode. It logs the fact and goes on, so
    // the messages below are still handled.
    sendDest(run.peer(), 3);
    ASSERT_TRUE(eventually([&] { return env.logged("which is not applicable to this restore mode."); }));

    // The record is laid out by hand: the chunk id at byte 32, the length of the extra data at
    // byte 80 and the data itself from byte 96. memcpy avoids writing wider types through a byte
    // pointer.
    unsigned char chunk[FSR_LEN_OPEN_CHUNK_FIXED + 4] = {};
    uint64_t chunkId = 77;
    uint32_t extra = 4;
    std::memcpy(chunk + 32, &chunkId, 8);
    std::memcpy(chunk + 80, &extra, 4);
    std::memcpy(chunk + 96, "abcd", 4);
    ASSERT_TRUE(run.peer().send(FSR_MSG_OPEN_CHUNK, chunk, sizeof chunk));
    auto fwd = head.waitFor(FSR_MSG_OPEN_CHUNK, 10s);
    ASSERT_TRUE(fwd);
    // The head must get the message byte for byte, extra data included, although no archive file
    // is open yet.
    ASSERT_EQ(fwd->length(), sizeof chunk);
    EXPECT_EQ(0, std::memcmp(fwd->buf->getDataBuffer(), chunk, sizeof chunk));
    EXPECT_TRUE(env.logged("recd the open chunk message and the arch file is not open yet."));

    // An extra length beyond what arrived is not forwarded.
    extra = 400;
    std::memcpy(chunk + 80, &extra, 4);
    // The record now claims 400 extra bytes while 4 were sent, so forwarding by the claimed length
    // would read past the end of the message.
    ASSERT_TRUE(run.peer().send(FSR_MSG_OPEN_CHUNK, chunk, sizeof chunk));
    EXPECT_FALSE(head.waitFor(FSR_MSG_OPEN_CHUNK, 1500ms));

    FSRMetaDataFolder req;
    req.requestId1 = 11;
    req.requestId2 = 12;
    // Filled in only to show that the folder of the request is not echoed. The two ids come back
    // so that the peer can match the answer to its request.
    req.folder = const_cast<char*>("/ignored");
    ASSERT_TRUE(run.peer().send(FSR_GET_META_DATA_FOLDER, &req, sizeof req));
    auto answer = run.peer().waitFor(FSR_META_DATA_FOLDER, 10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->record<FSRMetaDataFolder>()->requestId1, 11u);
    EXPECT_EQ(answer->record<FSRMetaDataFolder>()->requestId2, 12u);
    EXPECT_STREQ(answer->record<FSRMetaDataFolder>()->folder, "");

    // The peer's own send refuses this code without a body, so nothing reaches the session and the
    // success awaited below belongs to the full record.
    ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_VSRESTOREINFO2, nullptr, 0) == false);
    FSRVirtualServerRestoreInfo info;
    ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_VSRESTOREINFO2, &info, sizeof info));
    EXPECT_TRUE(run.peer().waitFor(FSR_MSG_SUCCESS, 10s));

    ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
    EXPECT_TRUE(run.finished());
}

}  // namespace
