// Where the session's threads meet: a send waiting for the restore head's
// lock while a failed open clears the head, an open while the previous
// archive's reader still runs, a restore end while the reader is inside an
// item, and the archive-open flag read from other threads. `make tsan` runs
// these under ThreadSanitizer as well.
#include "archive/RoadHarness.h"
#include "harness/SessionHarness.h"
#include "harness/StoreSession.h"
#include "harness/StreamBuilder.h"
#include "platform/messaging/RestoreArbiter.h"
#include "session/FqnRestore.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using fsrtest::Gate;
using fsrtest::StoreEnv;
using fsrtest::StreamBuilder;
using fsrtest::TempDir;
using fsrtest::TestEnvironment;

namespace {

// Holds the processing thread inside the arbiter on the first message of
// one code, so that the messages behind it stay queued.
class ArbiterHold {
public:
    explicit ArbiterHold(uint64_t code)
    {
        RestoreArbiter::setDecision([this, code](FSRInitData*, FSRSetParams*, FSRSrcPath*, FqnRestoreMsg* msg, bool&) {
            if (msg->code != code)
                return 0;
            std::unique_lock<std::mutex> g(m_lock);
            m_holding = true;
            m_changed.notify_all();
            m_changed.wait(g, [this] { return m_open; });
            return 0;
        });
    }
    ~ArbiterHold()
    {
        open();
        RestoreArbiter::setDecision({});
    }
    bool waitHolding(std::chrono::milliseconds t)
    {
        std::unique_lock<std::mutex> g(m_lock);
        return m_changed.wait_for(g, t, [this] { return m_holding; });
    }
    void open()
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_holding = false;
    bool m_open = false;
};

// A recording session whose test reaches what the threads share.
class ProbeSession : public fsrtest::RecordingSession {
public:
    std::mutex& headSendLock() { return m_headSendMutex; }
    // What a failed open does to the head; the caller holds its lock.
    void clearHeadLocked() { m_headSession = nullptr; }
    bool readerAskedToStop() const { return m_stopPipeline != 0; }
};

class ProbeRun : public fsrtest::SessionRun {
public:
    ProbeRun() : SessionRun(std::make_shared<ProbeSession>()) {}
    ProbeSession& session() { return static_cast<ProbeSession&>(SessionRun::session()); }

    bool sendOpen(uint64_t archiveId)
    {
        FSROpenArchive open;
        open.archiveFirstId = 2;
        open.archiveGroupId = 1;
        open.archiveId = archiveId;
        open.copyId = 1;
        return peer().send(FSR_MSG_OPEN_ARCHIVE, &open, sizeof open);
    }
    // Opens an archive and waits for its success reply.
    bool open(uint64_t archiveId)
    {
        const size_t before = peer().count(FSR_MSG_SUCCESS);
        return sendOpen(archiveId) &&
               fsrtest::Eventually([&] { return peer().count(FSR_MSG_SUCCESS) > before; }, 20s);
    }
};

// True while the thread sleeps in the kernel (on a lock or a wait).
bool ThreadSleeps(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

// The index of the first log line holding text (the count when none does).
size_t FirstLine(const std::vector<std::string>& lines, const std::string& text)
{
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos)
            return i;
    return lines.size();
}

// An item of ten bytes in two data buffers, with no end of file read yet
// when its reader is held at the first.
std::vector<unsigned char> TwoBufferItem(const std::string& name)
{
    StreamBuilder b;
    b.fileHeader(fsrtest::MakeHeader(name, 10)).data(std::string("12345")).data(std::string("67890")).eof();
    return b.serialize();
}

}  // namespace

TEST(SessionThreads, ASendWaitingForTheHeadLockSeesTheHeadAFailedOpenCleared)
{
    StoreEnv s;
    fsrtest::ScriptedReaderScope scope;
    ProbeRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    ASSERT_TRUE(run.open(1));
    fsrtest::ScriptedArchiveReader* reader = scope.reader();
    ASSERT_NE(reader, nullptr);
    fsrtest::ScriptedPeer& head = *reader->head();
    ASSERT_TRUE(head.waitFor(FSR_MSG_OPEN_ARCHIVE, 10s));

    // A sender (the receiver's keep-alive, a stop) comes while the head's
    // lock is taken; a failed open clears the head before it gets the lock.
    ProbeSession& session = run.session();
    std::atomic<pid_t> senderTid{0};
    std::atomic<int> sent{-1};
    std::thread sender;
    {
        std::unique_lock<std::mutex> held(session.headSendLock());
        sender = std::thread([&] {
            senderTid = ::gettid();
            sent = session.sendMsgToRestoreHead(FSR_MSG_KEEPALIVE);
        });
        EXPECT_TRUE(fsrtest::Eventually([&] { return senderTid != 0 && ThreadSleeps(senderTid); }));
        session.clearHeadLocked();
    }
    sender.join();
    EXPECT_EQ(sent.load(), 0);
    EXPECT_TRUE(s.env.logged("Could not send FSR_MSG_KEEPALIVE to Restore Head - not connected!"));
    EXPECT_EQ(head.count(FSR_MSG_KEEPALIVE), 0u);

    reader->push(StreamBuilder().closeArchive().buffers()[0]);
    EXPECT_TRUE(fsrtest::Eventually([&] { return !session.pipelineRunning(); }));
    EXPECT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
    EXPECT_TRUE(run.finished());
    EXPECT_FALSE(session.hasFatalError());
}

TEST(SessionThreads, AnOpenWithoutACloseEndsThePreviousReaderBeforeTheNewArchiveIsOpened)
{
    StoreEnv s;
    fsrtest::PutArchive(s.store.path(), 1, 1, TwoBufferItem("/one"));
    StreamBuilder two;
    two.regularFile("/two", "22");
    fsrtest::PutArchive(s.store.path(), 2, 1, two.serialize());

    ProbeRun run;
    Gate gate;
    run.session().makeObjectPath = [&](const std::string& name) { return s.store.sub("object" + name); };
    run.session().onCall = [&](const std::string& call) {
        if (call == "DATA 5")
            gate.wait();
    };
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    ASSERT_TRUE(run.open(1));
    ASSERT_TRUE(run.peer().send(FSR_MSG_READ_ALL));
    ASSERT_TRUE(fsrtest::Eventually([&] { return gate.reached.load(); }));

    // The next archive is opened with no close of the first, while the
    // first one's reader is inside an item.
    ASSERT_TRUE(run.sendOpen(2));
    ASSERT_TRUE(fsrtest::Eventually(
        [&] { return s.env.logged("The readPipeline thread of the previous archive is still running; ending it"); }));
    gate.release();
    ASSERT_TRUE(fsrtest::Eventually([&] { return run.peer().count(FSR_MSG_SUCCESS) == 3; }, 20s))
        << "the second open was never answered";

    // The first reader ended (and disposed of its item) before anything of
    // the second archive was opened; it never read past the first archive.
    const std::vector<std::string> lines = s.env.logLines();
    const size_t readerEnded = FirstLine(lines, "Exiting the readPipeline thread...");
    ASSERT_LT(readerEnded, lines.size());
    EXPECT_LT(readerEnded, FirstLine(lines, "Opening archive <2 1 2"));
    EXPECT_EQ(run.session().objectLog->closed.load(), 1);
    EXPECT_EQ(run.session().objectLog->deleted.load(), 1);
    const size_t secondHead = FirstLine(lines, "Restore Head Name = store:" + s.store.path() + ":2");
    EXPECT_TRUE(secondHead == lines.size() || secondHead > readerEnded) << "the first reader read the second archive";

    ASSERT_TRUE(run.peer().send(FSR_MSG_READ_ALL));
    ASSERT_TRUE(run.session().waitForCall("EOF", 20s));
    ASSERT_TRUE(run.peer().send(FSR_MSG_CLOSE_ARCHIVE));
    ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
    EXPECT_TRUE(run.finished());
    const std::vector<std::string> expected = {"HDR /one", "DATA 5", "HDR /two", "DATA 2", "EOF"};
    EXPECT_EQ(run.session().calls(), expected);
    EXPECT_EQ(run.session().restoreHeadName(), "store:" + s.store.path() + ":2");
    EXPECT_FALSE(run.session().hasFatalError());
}

struct ReaderInsideCase {
    const char* label;
    bool stop;  // the restore end is the one a stop put behind a queued wait-for-close
};

class SessionThreadsAtRestoreEnd : public ::testing::TestWithParam<ReaderInsideCase> {};

TEST_P(SessionThreadsAtRestoreEnd, WaitsForTheReaderInsideAnItemBeforeClosingIt)
{
    const ReaderInsideCase& c = GetParam();
    StoreEnv s;
    fsrtest::PutArchive(s.store.path(), 1, 1, TwoBufferItem("/item"));
    std::unique_ptr<ArbiterHold> hold;
    if (c.stop)
        hold = std::make_unique<ArbiterHold>(FSR_MSG_DEST_PATH);

    ProbeRun run;
    Gate gate;
    run.session().makeObjectPath = [&](const std::string&) { return s.store.sub("partly-written"); };
    run.session().onCall = [&](const std::string& call) {
        if (call == "DATA 5")
            gate.wait();
    };
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    ASSERT_TRUE(run.open(1));
    ASSERT_TRUE(run.peer().send(FSR_MSG_READ_ALL));
    ASSERT_TRUE(fsrtest::Eventually([&] { return gate.reached.load(); }));

    if (c.stop) {
        // The processing thread is held on a message of its own, so that a
        // wait-for-close is queued when the stop comes; the stop puts a
        // restore end behind it.
        FSRDestPath dest;
        dest.destPath = const_cast<char*>("/d");
        ASSERT_TRUE(run.peer().send(FSR_MSG_DEST_PATH, &dest, sizeof dest));
        ASSERT_TRUE(hold->waitHolding(10s));
        ASSERT_TRUE(run.peer().send(FSR_MSG_WAIT_ARCHIVE_CLOSED));
        ASSERT_TRUE(run.peer().send(FSR_MSG_STOP));
        const std::vector<uint64_t> queued = {FSR_MSG_WAIT_ARCHIVE_CLOSED, FSR_MSG_RESTORE_END, FSR_MSG_STOP};
        ASSERT_TRUE(fsrtest::Eventually([&] { return FqnRestoreTestAccess::queuedCodes(run.session()) == queued; }));
        hold->open();
        EXPECT_TRUE(run.peer().waitFor(FSR_MSG_WAIT_ARCHIVE_CLOSED, 10s));
    } else {
        ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
    }

    // The restore end asks the reader to end and waits for it: the item the
    // reader is inside stays the reader's.
    ASSERT_TRUE(fsrtest::Eventually([&] { return run.session().readerAskedToStop(); }));
    EXPECT_EQ(run.session().objectLog->closed.load(), 0) << "the item was closed under its reader";
    EXPECT_EQ(run.session().objectLog->deleted.load(), 0) << "the item was deleted under its reader";
    gate.release();
    EXPECT_TRUE(run.finished());
    // The reader disposed of it as it ended, once.
    EXPECT_EQ(run.session().objectLog->closed.load(), 1);
    EXPECT_EQ(run.session().objectLog->deleted.load(), 1);
    EXPECT_EQ(run.session().currentObject(), nullptr);
    EXPECT_EQ(run.session().count("DATA"), 1u);
    EXPECT_EQ(run.session().count("EOF"), 0u);
    EXPECT_FALSE(s.env.logged("The readPipeline thread has not ended"));
    EXPECT_EQ(s.env.logged("Restore failed"), c.stop);
}

INSTANTIATE_TEST_SUITE_P(Ends, SessionThreadsAtRestoreEnd,
                         ::testing::Values(ReaderInsideCase{"restore_end_without_a_close", false},
                                           ReaderInsideCase{"stop_with_a_wait_for_close_queued", true}),
                         [](const auto& info) { return info.param.label; });

TEST(SessionThreads, TheOpenFlagIsReadFromOtherThreadsWhileOpensSetIt)
{
    StoreEnv s;
    for (uint64_t id = 1; id <= 3; ++id) {
        StreamBuilder b;
        b.regularFile("/f" + std::to_string(id), "x");
        fsrtest::PutArchive(s.store.path(), id, 1, b.serialize());
    }
    ProbeRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    // As the reader's progress reports do, another thread reads the flag
    // while the processing thread opens archive after archive.
    std::atomic<bool> done{false};
    std::atomic<int> seenOpen{0};
    std::thread watcher([&] {
        while (!done) {
            if (run.session().isArchiveOpen())
                seenOpen++;
            std::this_thread::yield();
        }
    });
    bool ok = true;
    for (uint64_t id = 1; id <= 3 && ok; ++id) {
        ok = run.open(id) && fsrtest::Eventually([&] { return run.session().isArchiveOpen(); }) &&
             run.peer().send(FSR_MSG_READ_ALL) && run.session().waitForCall("HDR /f" + std::to_string(id), 20s) &&
             run.peer().send(FSR_MSG_CLOSE_ARCHIVE) &&
             fsrtest::Eventually([&] { return !run.session().pipelineRunning(); });
        EXPECT_TRUE(ok) << "archive " << id;
    }
    done = true;
    watcher.join();
    EXPECT_GT(seenOpen.load(), 0);
    EXPECT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
    EXPECT_TRUE(run.finished());
    EXPECT_EQ(run.session().count("EOF"), 3u);
}
