// The writer pool: work comes back in the order it was handed over, work of
// one name never overlaps, a directory has one writer unless much waits, and
// a stop cancels what has not started.
#include "archive/RoadHarness.h"
#include "stream/ZbWriterPool.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A gate the work waits at until the test opens it.
class Gate {
public:
    void open()
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_open = true;
        m_cv.notify_all();
    }
    void pass()
    {
        std::unique_lock<std::mutex> g(m_mu);
        m_cv.wait(g, [this] { return m_open; });
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_open = false;
};

template <class Pred>
void waitUntil(Pred pred)
{
    while (!pred())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Pieces whose work returned its own number, from firstTicket on: all ran
// and came back in the order they were handed over.
void ExpectRanInOrder(const std::vector<ZbWriterPool::Done>& taken, uint64_t firstTicket)
{
    for (size_t i = 0; i < taken.size(); ++i) {
        EXPECT_EQ(taken[i].ticket, firstTicket + i);
        EXPECT_EQ(taken[i].code, static_cast<int>(i));
        EXPECT_FALSE(taken[i].cancelled);
    }
}

}  // namespace

TEST(WriterPool, WorkComesBackInTheOrderItWasHandedOver)
{
    ZbWriterPool pool(2, 8);
    Gate firstMayEnd;
    std::atomic<bool> secondEnded{false};
    std::vector<ZbWriterPool::Done> taken;
    EXPECT_EQ(pool.submit("a", [&] { firstMayEnd.pass(); return 11; }, taken), 1u);
    EXPECT_EQ(pool.submit("b", [&] { secondEnded = true; return 22; }, taken), 2u);
    EXPECT_TRUE(taken.empty());
    waitUntil([&] { return secondEnded.load(); });

    // The second has ended, but the first has not: nothing comes back yet.
    EXPECT_EQ(pool.takeEnded(taken), 0u);
    EXPECT_EQ(pool.outstanding(), 2u);

    firstMayEnd.open();
    ZbWriterPool::Done d;
    ASSERT_TRUE(pool.waitNext(d));
    EXPECT_EQ(d.ticket, 1u);
    EXPECT_EQ(d.code, 11);
    EXPECT_FALSE(d.cancelled);
    ASSERT_TRUE(pool.waitNext(d));
    EXPECT_EQ(d.ticket, 2u);
    EXPECT_EQ(d.code, 22);
    EXPECT_FALSE(pool.waitNext(d));
    EXPECT_EQ(pool.takeEnded(taken), 0u);
}

TEST(WriterPool, WorkOfOneNameNeverOverlapsAndKeepsItsOrder)
{
    ZbWriterPool pool(4, 6);
    std::mutex mu;
    std::map<std::string, int> running;
    std::map<std::string, std::vector<int>> order;
    int overlaps = 0;
    std::vector<ZbWriterPool::Done> taken;
    const char* keys[] = {"d/x", "d/y", "d/x", "e/x", "d/x", "d/y"};
    for (int i = 0; i < 60; ++i) {
        const std::string key = keys[i % 6];
        pool.submit(key, [&, key, i] {
            {
                std::lock_guard<std::mutex> g(mu);
                if (running[key]++ != 0)
                    ++overlaps;
                order[key].push_back(i);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::lock_guard<std::mutex> g(mu);
            --running[key];
            return i;
        }, taken);
        EXPECT_LE(pool.outstanding(), 6u);
    }
    ZbWriterPool::Done d;
    while (pool.waitNext(d))
        taken.push_back(d);

    ASSERT_EQ(taken.size(), 60u);
    ExpectRanInOrder(taken, 1);
    EXPECT_EQ(overlaps, 0);
    for (const auto& [key, seq] : order)
        EXPECT_TRUE(std::is_sorted(seq.begin(), seq.end())) << key;
    EXPECT_EQ(order["d/x"].size(), 30u);
}

TEST(WriterPool, AStopCancelsWorkThatHasNotStarted)
{
    ZbWriterPool pool(1, 8);
    Gate firstMayEnd;
    std::atomic<bool> firstStarted{false};
    std::atomic<int> laterRuns{0};
    std::vector<ZbWriterPool::Done> taken;
    pool.submit("a", [&] { firstStarted = true; firstMayEnd.pass(); return 1; }, taken);
    pool.submit("b", [&] { ++laterRuns; return 2; }, taken);
    pool.submit("c", [&] { ++laterRuns; return 3; }, taken);
    waitUntil([&] { return firstStarted.load(); });

    std::thread stopper([&] { pool.stop(); });
    waitUntil([&] { return pool.stopping(); });
    firstMayEnd.open();
    stopper.join();

    EXPECT_EQ(pool.submit("d", [&] { ++laterRuns; return 4; }, taken), 0u);
    ZbWriterPool::Done d;
    ASSERT_TRUE(pool.waitNext(d));
    EXPECT_EQ(d.ticket, 1u);
    EXPECT_FALSE(d.cancelled);
    EXPECT_EQ(d.code, 1);
    std::vector<ZbWriterPool::Done> rest;
    ASSERT_EQ(pool.takeEnded(rest), 2u);
    for (size_t i = 0; i < rest.size(); ++i) {
        EXPECT_EQ(rest[i].ticket, i + 2);
        EXPECT_TRUE(rest[i].cancelled);
    }
    EXPECT_EQ(pool.takeEnded(rest), 0u);
    EXPECT_EQ(laterRuns.load(), 0);
    pool.stop();
}

// Writers woken only once eight pieces wait: fewer pieces still run as soon
// as the caller waits, and a full pool still takes everything back in order.
TEST(WriterPool, BatchedWakesRunWhatTheCallerWaitsFor)
{
    ZbWriterPool pool(2, 16, 8);
    std::atomic<int> runs{0};
    std::vector<ZbWriterPool::Done> taken;
    const char* keys[] = {"a", "b", "a"};
    for (int i = 0; i < 3; ++i)
        pool.submit(keys[i], [&, i] { ++runs; return 100 + i; }, taken);
    ZbWriterPool::Done d;
    ASSERT_TRUE(pool.waitNext(d, SIZE_MAX));
    EXPECT_EQ(d.ticket, 1u);
    EXPECT_EQ(d.code, 100);
    // All three were waited for at once: the rest come back without a wait.
    EXPECT_EQ(runs.load(), 3);
    EXPECT_EQ(pool.takeEnded(taken), 2u);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].ticket, 2u);
    EXPECT_EQ(taken[1].ticket, 3u);
    EXPECT_EQ(taken[1].code, 102);

    taken.clear();
    for (int i = 0; i < 40; ++i) {
        pool.submit(std::to_string(i % 5), [i] { return i; }, taken);
        EXPECT_LE(pool.outstanding(), 16u);
    }
    while (pool.waitNext(d))
        taken.push_back(d);
    ASSERT_EQ(taken.size(), 40u);
    ExpectRanInOrder(taken, 4);
}

// Fewer pieces than a batch, and a caller that does not wait for them: they
// still run within moments.
TEST(WriterPool, AFewPiecesRunWithoutTheCallerWaiting)
{
    ZbWriterPool pool(3, 16, 8);
    // The writers are asleep before the piece comes: none finds it on its way in.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::atomic<bool> ran{false};
    std::vector<ZbWriterPool::Done> taken;
    pool.submit("only", [&] { ran = true; return 7; }, taken);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ran && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(ran.load());
    ZbWriterPool::Done d;
    ASSERT_TRUE(pool.waitNext(d));
    EXPECT_EQ(d.ticket, 1u);
    EXPECT_EQ(d.code, 7);
}

namespace {

// How many pieces of each directory run at once, at most.
struct Concurrency {
    std::mutex mu;
    std::map<std::string, int> running;
    std::map<std::string, int> most;

    void enter(const std::string& dir)
    {
        std::lock_guard<std::mutex> g(mu);
        most[dir] = std::max(most[dir], ++running[dir]);
    }
    void leave(const std::string& dir)
    {
        std::lock_guard<std::mutex> g(mu);
        --running[dir];
    }
    int runningIn(const std::string& dir)
    {
        std::lock_guard<std::mutex> g(mu);
        return running[dir];
    }
};

}  // namespace

// Writers take a directory each: the first piece of "a" waits until a piece
// of "b" runs beside it, and no two pieces of one directory ever overlap
// while the caller does not wait.
TEST(WriterPool, DirectoriesRunSideBySideAndOneDirectoryOnePieceAtATime)
{
    ZbWriterPool pool(3, 64, 1);
    Concurrency c;
    std::atomic<bool> bRan{false};
    std::atomic<bool> aSawB{false};
    std::vector<ZbWriterPool::Done> taken;
    for (int i = 0; i < 10; ++i) {
        for (const char* dir : {"a", "b"}) {
            const std::string d = dir;
            pool.submit(d + "/f" + std::to_string(i), [&, d, i] {
                c.enter(d);
                if (d == "a" && i == 0)
                    aSawB = fsrtest::Eventually([&] { return bRan.load(); });
                if (d == "b")
                    bRan = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                c.leave(d);
                return 0;
            }, taken);
        }
    }
    // Taken back without waiting: a caller that waits lets writers join.
    ASSERT_TRUE(fsrtest::Eventually([&] {
        pool.takeEnded(taken);
        return taken.size() == 20;
    }));
    EXPECT_TRUE(aSawB.load());
    EXPECT_EQ(c.most["a"], 1);
    EXPECT_EQ(c.most["b"], 1);
    for (size_t i = 0; i < taken.size(); ++i)
        EXPECT_EQ(taken[i].ticket, i + 1);
}

// One directory with much waiting, or a caller that waits: further writers
// join it, so that a tree of one directory is not written by one writer.
TEST(WriterPool, WritersJoinADirectoryWhenTheCallerWaitsOrMuchWaits)
{
    for (const bool callerWaits : {true, false}) {
        SCOPED_TRACE(callerWaits ? "the caller waits" : "half the pool waits");
        ZbWriterPool pool(3, 64, 1);
        Concurrency c;
        std::atomic<bool> joined{false};
        std::vector<ZbWriterPool::Done> taken;
        // Fewer than half the pool: no one joins until the caller waits.
        // The first writer takes a few pieces at once; the others are left.
        const int pieces = callerWaits ? 16 : 48;
        for (int i = 0; i < pieces; ++i) {
            pool.submit("d/f" + std::to_string(i), [&, i] {
                c.enter("d");
                if (i == 0)
                    joined = fsrtest::Eventually([&] { return c.runningIn("d") > 1; });
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                c.leave("d");
                return i;
            }, taken);
        }
        if (callerWaits) {
            // The first writer may start late on a busy machine: the check
            // is that no second one joins it while the caller does not wait.
            EXPECT_TRUE(fsrtest::Eventually([&] { return c.runningIn("d") >= 1; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(c.runningIn("d"), 1) << "a writer joined while little waited";
        } else {
            EXPECT_TRUE(fsrtest::Eventually([&] { return joined.load(); }));
        }
        ZbWriterPool::Done d;
        while (pool.waitNext(d))
            taken.push_back(d);
        ASSERT_EQ(taken.size(), static_cast<size_t>(pieces));
        ExpectRanInOrder(taken, 1);
        EXPECT_TRUE(joined.load());
    }
}

// A backlog handed over while every writer waits wakes one writer, at its
// last piece: another joins it all the same. The first piece holds its
// writer, so any other piece that runs meanwhile ran on a writer that
// joined. Which writer wakes is the system's choice, and one of them also
// looks for work now and then, so the scene is set several times.
TEST(WriterPool, ABacklogBuiltBeforeAnyWriterStartedIsJoined)
{
    constexpr int kPieces = 40;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        ZbWriterPool pool(3, 64, kPieces);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::atomic<bool> released{false};
        std::atomic<int> ranBeside{0};
        std::vector<ZbWriterPool::Done> taken;
        for (int i = 0; i < kPieces; ++i) {
            pool.submit("d/f" + std::to_string(i), [&, i] {
                if (i == 0)
                    waitUntil([&] { return released.load(); });
                else if (!released.load())
                    ++ranBeside;
                return i;
            }, taken);
        }
        // Looked for before the caller waits: a caller that waits lets
        // writers join by itself.
        const bool joined = fsrtest::Eventually([&] { return ranBeside.load() > 0; }, std::chrono::seconds(5));
        released = true;
        ZbWriterPool::Done d;
        while (pool.waitNext(d))
            taken.push_back(d);
        ASSERT_EQ(taken.size(), static_cast<size_t>(kPieces));
        ExpectRanInOrder(taken, 1);
        ASSERT_TRUE(joined) << "no other writer joined the first";
    }
}

// A pool of one writer and one in reserve. The first piece ("a/f0", 0)
// holds the writer until the scene releases it, so whatever else runs
// meanwhile runs on the reserve; the scene ends with every piece back in
// order, each having returned its own number.
struct ReserveScene {
    explicit ReserveScene(size_t inFlight) : pool(2, inFlight, 1, {}, 1) {}
    ~ReserveScene() { release(); }
    // True once the holding piece runs.
    bool holdTheWriter()
    {
        pool.submit("a/f0", [this] {
            holding = true;
            mayEnd.pass();
            return 0;
        }, taken);
        return fsrtest::Eventually([this] { return holding.load(); });
    }
    void release()
    {
        released = true;
        mayEnd.open();
    }
    void expectAllBackInOrder(size_t pieces)
    {
        release();
        ZbWriterPool::Done d;
        while (pool.waitNext(d))
            taken.push_back(d);
        ASSERT_EQ(taken.size(), pieces);
        ExpectRanInOrder(taken, 1);
    }

    Gate mayEnd;
    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};
    std::vector<ZbWriterPool::Done> taken;
    // Last: stopped first, once the holding piece may end.
    ZbWriterPool pool;
};

// A writer in reserve leaves a directory waiting while little waits, even
// with the other writer held; once half the pool waits it starts the oldest.
TEST(WriterPool, AWriterInReserveStartsOnlyWhileMuchWaits)
{
    constexpr size_t kInFlight = 64;
    ReserveScene sc(kInFlight);
    ASSERT_TRUE(sc.holdTheWriter());
    std::atomic<bool> otherRan{false};
    sc.pool.submit("b/f1", [&] {
        otherRan = true;
        return 1;
    }, sc.taken);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(otherRan.load()) << "the reserve started while one piece waited";
    // One short of half the pool waits: still nothing starts.
    int next = 2;
    for (; next < static_cast<int>(kInFlight / 2); ++next)
        sc.pool.submit("c/f" + std::to_string(next), [next] { return next; }, sc.taken);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(otherRan.load()) << "the reserve started before half the pool waited";
    sc.pool.submit("c/f" + std::to_string(next), [next] { return next; }, sc.taken);
    ++next;
    EXPECT_TRUE(fsrtest::Eventually([&] { return otherRan.load(); })) << "the reserve never started";
    sc.expectAllBackInOrder(static_cast<size_t>(next));
}

// However much waits, a writer in reserve never joins a directory that has
// a writer: the pieces of the one directory wait for the held writer.
TEST(WriterPool, AWriterInReserveNeverJoinsADirectoryThatHasAWriter)
{
    constexpr int kPieces = 48;
    ReserveScene sc(64);
    ASSERT_TRUE(sc.holdTheWriter());
    std::atomic<bool> ranBeside{false};
    for (int i = 1; i < kPieces; ++i)
        sc.pool.submit("a/f" + std::to_string(i), [&, i] {
            if (!sc.released.load())
                ranBeside = true;
            return i;
        }, sc.taken);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(ranBeside.load()) << "the reserve joined the held writer's directory";
    sc.expectAllBackInOrder(kPieces);
}

// Nor is it woken for such a backlog: it would only go back to sleep, once
// for every piece handed over. With the other writer held and a caller that
// never waits, hardly any thread of the process sleeps while the pieces are
// handed over, unless the reserve is woken for them.
TEST(WriterPool, AWriterInReserveIsNotWokenForADirectoryThatHasAWriter)
{
    constexpr size_t kInFlight = 2048;
    constexpr int kPieces = static_cast<int>(kInFlight) - 1;
    ReserveScene sc(kInFlight);
    ASSERT_TRUE(sc.holdTheWriter());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    for (int i = 1; i < kPieces; ++i)
        sc.pool.submit("a/f" + std::to_string(i), [i] { return i; }, sc.taken);
    struct rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    // Past half the pool about a thousand pieces were handed over.
    EXPECT_LT(after.ru_nvcsw - before.ru_nvcsw, 50) << "the reserve was woken for the pieces";
    sc.expectAllBackInOrder(kPieces);
}

// Work that is empty has ended when it is handed over, and keeps its place.
TEST(WriterPool, EmptyWorkKeepsItsPlace)
{
    ZbWriterPool pool(1, 8);
    Gate firstMayEnd;
    std::vector<ZbWriterPool::Done> taken;
    pool.submit("d/a", [&] { firstMayEnd.pass(); return 5; }, taken);
    pool.submit("d", ZbWriterPool::Work(), taken);
    EXPECT_EQ(pool.takeEnded(taken), 0u);
    firstMayEnd.open();
    ZbWriterPool::Done d;
    ASSERT_TRUE(pool.waitNext(d));
    EXPECT_EQ(d.ticket, 1u);
    EXPECT_EQ(d.code, 5);
    ASSERT_EQ(pool.takeEnded(taken), 1u);
    EXPECT_EQ(taken[0].ticket, 2u);
    EXPECT_EQ(taken[0].code, 0);
    EXPECT_FALSE(taken[0].cancelled);
}
