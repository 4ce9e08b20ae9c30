/*
 * Runs the locking and thread classes with real threads and a steady clock: units of a semaphore,
 * recursive holds, waits ended by a broadcast or by time, exact counts under contention, and the
 * start, join and restart of a thread. In the typical test a helper thread changes the state while
 * another one waits, and the time spent tells a real wake-up from a wait that ran out. Whether a
 * recursive lock is held is asked from another thread, because its holder can enter again. Results
 * that a helper leaves in a plain variable are read after its join.
 */
#include "common/Locks.h"
#include "platform/host/ZbThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The cast drops fractions, so 199.9 ms reads as 199. The lower bounds in the tests therefore sit
// a little below the time asked for, such as 190 for 200.
long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Bounds for "at once": generous enough for a loaded machine under the
// sanitizers, far below the waits they are compared with.
constexpr long long kPromptMs = 3000;
// A missed wake-up costs the full 20 seconds and so breaks the 3 second bound, but the test still
// ends.
constexpr unsigned long kLongWaitMs = 20000;

} // namespace

// ---------------------------------------------------------------------------
// ZbSemaphore

TEST(LocksSemaphoreTest, WaitOnEmptySemaphoreTimesOutAfterAboutASecond)
{
    ZbSemaphore sem(0);
    const auto start = Clock::now();
    EXPECT_FALSE(sem.wait(1000));
    const long long elapsed = MsSince(start);
    EXPECT_GE(elapsed, 950);
    EXPECT_LT(elapsed, 1000 + kPromptMs);
}

TEST(LocksSemaphoreTest, ReleaseFromAnotherThreadWakesTheWaiter)
{
    ZbSemaphore sem(0);
    // The pause lets the waiter block first. The result does not depend on it: a unit released
    // early is kept and the wait then takes it.
    std::thread releaser([&] {
        SleepMs(100);
        sem.release(1);
    });
    const auto start = Clock::now();
    EXPECT_TRUE(sem.wait(kLongWaitMs));
    EXPECT_LT(MsSince(start), kPromptMs);
    releaser.join();
    EXPECT_FALSE(sem.wait(0)); // the single unit was taken
}

TEST(LocksSemaphoreTest, CountsUnits)
{
    // A wait of 0 only polls. Two units allow two polls and the third fails; release(3) then adds
    // exactly three more.
    ZbSemaphore sem(2);
    EXPECT_TRUE(sem.wait(0));
    EXPECT_TRUE(sem.wait(0));
    EXPECT_FALSE(sem.wait(0));
    sem.release(3);
    EXPECT_TRUE(sem.wait(0));
    EXPECT_TRUE(sem.wait(0));
    EXPECT_TRUE(sem.wait(0));
    EXPECT_FALSE(sem.wait(10));
}

// Each side takes from one semaphore and gives to the other, so no more than four units are ever
// queued and the producer has to block again and again during the 2000 rounds.
TEST(LocksSemaphoreTest, ProducerAndConsumerPassEveryUnit)
{
    // The queue pattern of the engine: free slots and queued items.
    ZbSemaphore freeSlots(4);
    ZbSemaphore queued(0);
    std::atomic<int> consumed{0};
    const int total = 2000;
    std::thread consumer([&] {
        for (int i = 0; i < total; ++i) {
            // A wait that times out is simply tried again: a slow machine delays the exchange but
            // loses no unit.
            while (!queued.wait(1000)) {
            }
            consumed++;
            freeSlots.release(1);
        }
    });
    for (int i = 0; i < total; ++i) {
        while (!freeSlots.wait(1000)) {
        }
        queued.release(1);
    }
    consumer.join();
    EXPECT_EQ(consumed.load(), total);
    EXPECT_FALSE(queued.wait(0));
}

// ---------------------------------------------------------------------------
// ZbCriticalSection

TEST(LocksCriticalSectionTest, RecursiveAndResettable)
{
    ZbCriticalSection first;
    ZbCriticalSection second;
    // Tries to enter from a new thread, as the holder itself would succeed by recursion. It leaves
    // only what it entered, and on the same thread.
    auto othersCanEnter = [](ZbCriticalSection& cs) {
        bool entered = false;
        std::thread t([&] {
            entered = cs.enter(false);
            if (entered)
                cs.leave();
        });
        t.join();
        return entered;
    };

    {
        ZbCriticalSectionLock lock(&first);
        EXPECT_TRUE(first.enter(false)); // recursion by the holder
        first.leave();
        EXPECT_FALSE(othersCanEnter(first));

        // Moving the lock leaves the first section and enters the second; moving it to null then
        // leaves the second and holds nothing, so the destructor has nothing to leave.
        lock.resetCriticalSection(&second);
        EXPECT_TRUE(othersCanEnter(first));
        EXPECT_FALSE(othersCanEnter(second));

        lock.resetCriticalSection(nullptr);
        EXPECT_TRUE(othersCanEnter(second));
    }
    ZbCriticalSectionLock none(nullptr); // null section: nothing to do
    EXPECT_TRUE(othersCanEnter(first));
}

// ---------------------------------------------------------------------------
// ZbMonitor

TEST(LocksMonitorTest, BroadcastWakesAWaiterAtOnce)
{
    ZbMonitor monitor;
    std::atomic<bool> waiting{false};
    bool woken = false;
    long long waitedMs = 0;
    std::thread waiter([&] {
        ZbMonitorLock lock(&monitor);
        waiting = true;
        const auto start = Clock::now();
        woken = monitor.wait(kLongWaitMs);
        waitedMs = MsSince(start);
    });
    while (!waiting)
        SleepMs(1);
    {
        // Entering succeeds only once the waiter gave the monitor up, so the
        // broadcast cannot be lost.
        ZbMonitorLock lock(&monitor);
        monitor.broadcast();
    }
    waiter.join();
    EXPECT_TRUE(woken);
    EXPECT_LT(waitedMs, kPromptMs);
}

TEST(LocksMonitorTest, WaitWithoutBroadcastTimesOut)
{
    ZbMonitor monitor;
    ZbMonitorLock lock(&monitor);
    const auto start = Clock::now();
    // Nobody broadcasts, so false means that the time ran out.
    EXPECT_FALSE(monitor.wait(200));
    EXPECT_GE(MsSince(start), 190);
}

// The stages order the threads: at 1 the holder has entered twice, at 2 its wait is over and both
// levels are back, at 3 it has left once.
TEST(LocksMonitorTest, WaitGivesUpAndRestoresEveryLevelOfANestedHold)
{
    ZbMonitor monitor;
    std::atomic<int> stage{0};
    std::atomic<bool> otherEntered{false};
    std::atomic<bool> checked{false};

    std::thread holder([&] {
        monitor.enter();
        monitor.enter();
        stage = 1;
        monitor.wait(kLongWaitMs); // releases both levels while waiting
        stage = 2;
        // Keeps both levels for a while, so that the other thread can already be trying to enter
        // when the first leave comes.
        SleepMs(150);
        monitor.leave();
        stage = 3;
        // The last level is held until the test has looked.
        for (int i = 0; i < 10000 && !checked; ++i)
            SleepMs(1);
        monitor.leave();
    });
    while (stage != 1)
        SleepMs(1);
    {
        ZbMonitorLock lock(&monitor); // possible only because wait released both levels
        monitor.broadcast();
    }
    // Compares with less-than because the holder moves on by itself: a poll for exactly 2 could
    // miss it and spin for good.
    while (stage < 2)
        SleepMs(1);
    std::thread other([&] {
        ZbMonitorLock lock(&monitor);
        otherEntered = true;
    });
    while (stage < 3)
        SleepMs(1);
    // One level is still held after the first leave: the other thread,
    // given time, still cannot enter.
    SleepMs(150);
    EXPECT_FALSE(otherEntered.load());
    checked = true;
    other.join();
    holder.join();
    EXPECT_TRUE(otherEntered.load());
}

// ---------------------------------------------------------------------------
// ZbSafeFlags

TEST(LocksSafeFlagsTest, CountsBelowZeroAndAssigns)
{
    ZbSafeFlags flags(0);
    // The postfix operators return the object itself, not a copy of the old value as they do for
    // an int.
    ZbSafeFlags& same = flags--;
    EXPECT_EQ(&same, &flags);
    EXPECT_EQ(static_cast<int>(flags), -1);
    flags--;
    EXPECT_EQ(static_cast<int>(flags), -2);
    flags++;
    flags++;
    flags++;
    EXPECT_EQ(static_cast<int>(flags), 1);
    flags = 42;
    EXPECT_EQ(static_cast<int>(flags), 42);
}

TEST(LocksSafeFlagsTest, ConcurrentCountingIsExact)
{
    ZbSafeFlags counter(0);
    auto work = [&](bool up) {
        for (int i = 0; i < 5000; ++i) {
            if (up)
                counter++;
            else
                counter--;
        }
    };
    std::thread a(work, true), b(work, true), c(work, false);
    a.join();
    b.join();
    c.join();
    // Two threads add 5000 each and one takes 5000 away: 10000 - 5000. A lost update would show as
    // another number.
    EXPECT_EQ(static_cast<int>(counter), 5000);
}

TEST(LocksSafeFlagsTest, ChangeWakesAMonitorWaiterAtOnce)
{
    // The engine's wait for a worker: hold the monitor, wait while running.
    ZbSafeFlags running(1);
    std::thread worker([&] {
        SleepMs(100);
        running = 0;
    });
    const auto start = Clock::now();
    int seen = -1;
    {
        ZbMonitorLock lock(&running);
        // The value is looked at before waiting: if the worker has already stored 0, no further
        // change will come, and the wait would last its full 20 seconds.
        if (static_cast<int>(running) != 0)
            running.wait(kLongWaitMs);
        seen = running;
    }
    EXPECT_EQ(seen, 0);
    EXPECT_LT(MsSince(start), kPromptMs);
    worker.join();
}

TEST(LocksSafeFlagsTest, WaitWhileReturnsOnChangeOrTimeOut)
{
    ZbSafeFlags pending(2);
    std::thread answerer([&] {
        SleepMs(50);
        pending--;
        SleepMs(50);
        pending--;
    });
    const auto start = Clock::now();
    // The value goes 2, 1, 0. The change to 1 does not satisfy the condition, so the wait has to
    // go on until the second decrement.
    EXPECT_EQ(pending.waitUntil([](int v) { return v == 0; }, kLongWaitMs), 0);
    EXPECT_LT(MsSince(start), kPromptMs);
    answerer.join();

    const auto timedStart = Clock::now();
    // The value stays 0, so the call returns after 200 ms with that same 0. Getting back the value
    // passed in is how a caller recognizes the time-out.
    EXPECT_EQ(pending.waitWhile(0, 200), 0);
    EXPECT_GE(MsSince(timedStart), 190);

    std::thread setter([&] {
        SleepMs(50);
        pending = 7;
    });
    EXPECT_EQ(pending.waitWhile(0, kLongWaitMs), 7);
    setter.join();
}

// ---------------------------------------------------------------------------
// FXMutex, FXCriticalSection, auto_lock

namespace {

// Tries the lock from a new thread, since a try by the holder would only add a level. The thread
// that took it also gives it back, before it ends.
bool TryFromOtherThread(FXLockableResource& res)
{
    bool taken = false;
    std::thread t([&] {
        taken = res.TryLock();
        if (taken)
            res.Unlock();
    });
    t.join();
    return taken;
}

// Stands in for a lock and only counts the calls, so a test can see what auto_lock passes on.
class RecordingResource : public FXLockableResource {
public:
    bool TryLock() override
    {
        ++tries;
        return true;
    }
    // Overriding one TryLock hides the other overload of the base class, so the timed one is
    // declared here too and handed to the base.
    bool TryLock(CTimeInterval interval) override { return FXLockableResource::TryLock(interval); }
    void Lock() override { ++locks; }
    void Unlock() override { ++unlocks; }
    int tries = 0;
    int locks = 0;
    int unlocks = 0;
};

// Takes the resource twice, by Lock and by TryLock, and checks after each unlock who can enter. An
// owner id of 0 means no owner. The parameter covers the one point where the classes differ:
// whether the owner is still reported between the two unlocks.
template <typename Resource>
void ExpectRecursiveHold(bool ownerUntilLastUnlock)
{
    Resource res;
    EXPECT_EQ(res.GetOwnerThreadId(), 0u);
    res.Lock();
    EXPECT_TRUE(res.TryLock());
    EXPECT_EQ(res.GetOwnerThreadId(), GetCurrentThreadId());
    EXPECT_FALSE(TryFromOtherThread(res));

    res.Unlock();
    if (ownerUntilLastUnlock) {
        EXPECT_EQ(res.GetOwnerThreadId(), GetCurrentThreadId());
    }
    EXPECT_FALSE(TryFromOtherThread(res)); // still held once

    res.Unlock();
    EXPECT_EQ(res.GetOwnerThreadId(), 0u);
    EXPECT_TRUE(TryFromOtherThread(res));
}

// Two threads add 20000 each under auto_lock. If both were ever inside together, an addition could
// be lost and the sum fall short of 40000.
template <typename Resource>
void ExpectMutualExclusion()
{
    Resource res;
    long long counter = 0; // plain on purpose: only the lock protects it
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            auto_lock lock(&res);
            counter = counter + 1;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);
    EXPECT_EQ(res.GetOwnerThreadId(), 0u);
}

} // namespace

TEST(LocksFXMutexTest, RecursiveWithOwnerUntilTheLastUnlock)
{
    ExpectRecursiveHold<FXMutex>(true);
}

TEST(LocksFXMutexTest, MutualExclusion)
{
    ExpectMutualExclusion<FXMutex>();
}

TEST(LocksFXMutexTest, TimedTryDoesNotWait)
{
    FXMutex mutex;
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    // The mutex has to be held by another thread; the test's own would simply get it a second
    // time.
    std::thread holder([&] {
        mutex.Lock();
        held = true;
        while (!release)
            SleepMs(1);
        mutex.Unlock();
    });
    while (!held)
        SleepMs(1);
    const auto start = Clock::now();
    // Thirty seconds are offered, but a held mutex must be refused at once.
    EXPECT_FALSE(mutex.TryLock(CTimeInterval::FromSeconds(30)));
    EXPECT_LT(MsSince(start), kPromptMs);
    // An unlock by a thread that does not hold it changes nothing.
    mutex.Unlock();
    EXPECT_NE(mutex.GetOwnerThreadId(), 0u);
    release = true;
    holder.join();
    EXPECT_TRUE(mutex.TryLock(CTimeInterval(0)));
    mutex.Unlock();
}

TEST(LocksFXCriticalSectionTest, RecursiveHold)
{
    // The owner is cleared by the first unlock; the mutex keeps the count.
    ExpectRecursiveHold<FXCriticalSection>(false);
}

TEST(LocksFXCriticalSectionTest, MutualExclusion)
{
    ExpectMutualExclusion<FXCriticalSection>();
}

TEST(LocksAutoLockTest, NullResourceDoesNothing)
{
    auto_lock lock(nullptr);
    EXPECT_FALSE(lock.IsLocked());
    lock.Lock();
    lock.Unlock();
    lock.Unlock();
    EXPECT_FALSE(lock.IsLocked());
}

// The lock remembers whether it holds the resource, so a repeated Lock or Unlock does not reach
// it. The first block gives one lock and one unlock; the deferred one adds one of each, its unlock
// coming from the destructor.
TEST(LocksAutoLockTest, EachLockAndUnlockActsOnce)
{
    RecordingResource res;
    {
        auto_lock lock(&res);
        EXPECT_TRUE(lock.IsLocked());
        lock.Lock();
        EXPECT_EQ(res.locks, 1);
        lock.Unlock();
        lock.Unlock();
        EXPECT_EQ(res.unlocks, 1);
    }
    EXPECT_EQ(res.unlocks, 1); // nothing left for the destructor

    {
        auto_lock deferred(&res, false);
        EXPECT_EQ(res.locks, 1);
        deferred.Lock();
        EXPECT_EQ(res.locks, 2);
    }
    EXPECT_EQ(res.unlocks, 2);

    EXPECT_TRUE(res.TryLock(CTimeInterval::FromSeconds(1)));
    EXPECT_EQ(res.tries, 1); // the timed try is the untimed one
}

// ---------------------------------------------------------------------------
// ZbThread

namespace {

// Shared between a test and its thread: go keeps the thread from ending until the test releases a
// unit. It must outlive the thread.
struct ThreadProbe {
    ZbSemaphore go{0};
    std::atomic<uint32_t> seenId{0};
    std::atomic<bool> finished{false};
};

// Returns its own argument, so that getResult can be compared with a known address. It loops until
// go is released, and a join without that release would not return.
void* ProbeEntry(void* arg)
{
    ThreadProbe* probe = static_cast<ThreadProbe*>(arg);
    probe->seenId = GetCurrentThreadId();
    while (!probe->go.wait(1000)) {
    }
    probe->finished = true;
    return probe;
}

} // namespace

TEST(LocksThreadTest, StartJoinAndResult)
{
    ZbThread thread;
    // Before the first start there is no id, nothing runs and a join is refused instead of
    // blocking.
    EXPECT_EQ(thread.getThreadID(), 0u);
    EXPECT_FALSE(thread.isRunning());
    EXPECT_FALSE(thread.join());

    ThreadProbe probe;
    ASSERT_EQ(thread.createThread(&ProbeEntry, &probe), 0);
    EXPECT_EQ(thread.getLastError(), nullptr);
    EXPECT_TRUE(thread.isRunning());
    // The probe is still held at its gate, so a short wait fails and there is no result yet.
    EXPECT_FALSE(thread.wait(50));
    EXPECT_EQ(thread.getResult(), nullptr);

    // A second start while the first still runs is refused.
    EXPECT_NE(thread.createThread(&ProbeEntry, &probe), 0);
    EXPECT_NE(thread.getLastError(), nullptr);

    // The refused start must not have disturbed the first run, which now ends with its own id and
    // result.
    probe.go.release(1);
    EXPECT_TRUE(thread.wait(kLongWaitMs));
    EXPECT_TRUE(thread.join());
    EXPECT_FALSE(thread.isRunning());
    EXPECT_TRUE(probe.finished);
    EXPECT_EQ(thread.getResult(), &probe);
    EXPECT_EQ(thread.getThreadID(), probe.seenId.load());
    EXPECT_NE(thread.getThreadID(), GetCurrentThreadId());
}

TEST(LocksThreadTest, RestartsAfterAFinishedRun)
{
    ZbThread thread;
    ThreadProbe first;
    // Released in advance, so the thread finishes without further help. No join is made before the
    // second start: a finished run is enough to allow it.
    first.go.release(1);
    ASSERT_EQ(thread.createThread(&ProbeEntry, &first), 0);
    EXPECT_TRUE(thread.wait(kLongWaitMs));

    ThreadProbe second;
    second.go.release(1);
    ASSERT_EQ(thread.createThread(&ProbeEntry, &second), 0);
    EXPECT_TRUE(thread.join());
    EXPECT_EQ(thread.getResult(), &second);
    EXPECT_TRUE(first.finished);
}

TEST(LocksThreadTest, DestructorJoinsARunningThread)
{
    ThreadProbe probe;
    // Declared outside the block so that it can release the probe while the destructor of the
    // thread is already waiting. That finished is true right after the block shows that the
    // destructor waited for the thread to end.
    std::thread releaser;
    {
        ZbThread thread;
        ASSERT_EQ(thread.createThread(&ProbeEntry, &probe), 0);
        releaser = std::thread([&] {
            SleepMs(100);
            probe.go.release(1);
        });
    }
    EXPECT_TRUE(probe.finished);
    releaser.join();
}

TEST(LocksThreadTest, RefusesAMissingEntry)
{
    ZbThread thread;
    // A null entry is refused with an error code and an error text, and no thread is started.
    EXPECT_NE(thread.createThread(nullptr, nullptr), 0);
    EXPECT_NE(thread.getLastError(), nullptr);
    EXPECT_FALSE(thread.isRunning());
}
