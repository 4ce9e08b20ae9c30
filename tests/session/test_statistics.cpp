/*
 * Checks the restore counters of FsRestoreStatistics: percent done, sums of files and bytes, and
 * the three tests that say when a progress update is due. The single-threaded tests drive one
 * object through a fixed series of calls, so each expectation builds on the counts left by the
 * calls before it. Time is replaced by an injected source where exact intervals matter. The last
 * two tests run several threads on one object, to check that totals stay exact and that one due
 * update is handed out once.
 */
#include "session/FsRestoreStatistics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// One row of the percent table: toRestore goes to the constructor, and the three outcome counts
// are replayed as that many calls before percent is compared.
struct PercentCase {
    const char* name;
    unsigned long toRestore;
    int succeeded;
    int failed;
    int skipped;
    uint32_t percent;
};

// The expected value is (succeeded + failed) * 100 / toRestore, rounded down. In the row "seven"
// that is 2 * 100 / 7 = 28.57, so 28, and its three skipped items add nothing. A total of zero
// gives 100 whatever was done, which also keeps the division from being reached with zero.
const PercentCase kPercentCases[] = {
    {"nothing to restore", 0, 0, 0, 0, 100},
    {"nothing to restore, items done", 0, 3, 1, 0, 100},
    {"none done", 10, 0, 0, 0, 0},
    {"one of ten", 10, 1, 0, 0, 10},
    {"floored third", 3, 1, 0, 0, 33},
    {"floored two thirds", 3, 2, 0, 0, 66},
    {"failed items count", 4, 1, 1, 0, 50},
    {"skipped items do not count", 10, 0, 0, 5, 0},
    {"all done", 4, 3, 1, 0, 100},
    {"not capped", 2, 3, 0, 0, 150},
    {"seven", 7, 1, 1, 3, 28},
};

} // namespace

TEST(FsRestoreStatisticsTest, PercentDoneCountsSucceededAndFailedItems)
{
    for (const PercentCase& pc : kPercentCases) {
        SCOPED_TRACE(pc.name);
        FsRestoreStatistics stats(pc.toRestore);
        for (int i = 0; i < pc.succeeded; ++i)
            stats.fileSucceeded();
        for (int i = 0; i < pc.failed; ++i)
            stats.fileFailed();
        for (int i = 0; i < pc.skipped; ++i)
            stats.fileSkipped();
        EXPECT_EQ(stats.getPercentDone(), pc.percent);
    }
}

TEST(FsRestoreStatisticsTest, PercentDoneOfAnOverwrittenSucceededCount)
{
    FsRestoreStatistics stats(1);
    // 5000000000 of 1 is 500000000000 percent, which does not fit the 32-bit result; the expected
    // value keeps the low 32 bits, 1783793664.
    stats.setFilesSucceeded(5000000000UL);
    EXPECT_EQ(stats.getPercentDone(), static_cast<uint32_t>(500000000000ULL));
    // A zero total wins over the huge succeeded count still in place.
    stats.setNumFilesToRestore(0);
    EXPECT_EQ(stats.getPercentDone(), 100u);
    // Far beyond any 64-bit count of percent: still a defined answer.
    stats.setNumFilesToRestore(1);
    // With a 64-bit unsigned long this is 2^64 - 1. An exact product with 100 would end in the low
    // bits 2^32 - 100, so the expected 0 depends on the count being rounded up to 2^64 first, as a
    // conversion to double does.
    stats.setFilesSucceeded(~0UL);
    // 2^64 * 100 has no bits below 2^32.
    EXPECT_EQ(stats.getPercentDone(), 0u);
}

TEST(FsRestoreStatisticsTest, ItemOutcomesMoveTheCurrentSizes)
{
    FsRestoreStatistics stats(10);
    EXPECT_EQ(stats.getTimeIntervalToUpdate(), 300);
    EXPECT_EQ(stats.getLastUpdateTime(), 0);

    // The sizes have to be set before the outcome call: that call adds them to the totals of its
    // outcome and then resets both to zero for the next item.
    stats.setCurrFileSize(100);
    stats.setCurrFileCompSize(40);
    stats.fileSucceeded();
    EXPECT_EQ(stats.getNumFilesSucceeded(), 1u);
    EXPECT_EQ(stats.getNumBytesSucceeded(), 100u);
    EXPECT_EQ(stats.getNumCompBytesSucceeded(), 40u);
    EXPECT_EQ(stats.getCurrFileSize(), 0u);
    EXPECT_EQ(stats.getCurrFileCompSize(), 0u);

    stats.setCurrFileSize(50);
    stats.setCurrFileCompSize(10);
    stats.fileFailed();
    EXPECT_EQ(stats.getNumFilesFailed(), 1u);
    EXPECT_EQ(stats.getNumBytesFailed(), 50u);
    EXPECT_EQ(stats.getNumCompBytesSucceeded(), 40u); // failed compressed bytes are not counted
    EXPECT_EQ(stats.getCurrFileCompSize(), 0u);

    // No compressed size is set here, as the failed item has already cleared the last one.
    stats.setCurrFileSize(30);
    stats.fileSkipped();
    EXPECT_EQ(stats.getNumFilesSkipped(), 1u);
    EXPECT_EQ(stats.getNumBytesSkipped(), 30u);

    EXPECT_EQ(stats.getNumFiles(), 3u);
    EXPECT_EQ(stats.getCurrFileNum(), 3u);
    // 100 succeeded + 50 failed + 30 skipped; the compressed bytes are kept apart from this sum.
    EXPECT_EQ(stats.getNumBytes(), 180u);

    // These add to the byte totals directly, without touching the current item. The distinct
    // powers of two show which total each call reached: 180 + 1 + 2 + 4 = 187, with the 8 going to
    // the compressed count alone.
    stats.bytesSucceeded(1);
    stats.bytesFailed(2);
    stats.bytesSkipped(4);
    stats.bytesCompressedSucceeded(8);
    EXPECT_EQ(stats.getNumBytesSucceeded(), 101u);
    EXPECT_EQ(stats.getNumBytesFailed(), 52u);
    EXPECT_EQ(stats.getNumBytesSkipped(), 34u);
    EXPECT_EQ(stats.getNumCompBytesSucceeded(), 48u);
    EXPECT_EQ(stats.getNumBytes(), 187u);
    EXPECT_EQ(stats.getNumFiles(), 3u); // byte counts alone are no items

    stats.ObjectProcessed();
    stats.ObjectProcessed();
    EXPECT_EQ(stats.getObjectsProcessed(), 2u);
}

TEST(FsRestoreStatisticsTest, FileAndByteThresholds)
{
    // With four files, one success moves percent from 0 to 25, which is enough to make an update
    // due. The test itself records nothing; it stays due until updatePercentDone stores 25 as the
    // new base.
    FsRestoreStatistics stats(4);
    EXPECT_FALSE(stats.timeToUpdateByFiles());
    stats.fileSucceeded();
    EXPECT_TRUE(stats.timeToUpdateByFiles());
    stats.updatePercentDone();
    EXPECT_EQ(stats.getLastPercentDone(), 25u);
    EXPECT_FALSE(stats.timeToUpdateByFiles());
    // A skipped item leaves percent at 25, so there is no progress to report by files.
    stats.fileSkipped();
    EXPECT_FALSE(stats.timeToUpdateByFiles());

    // The byte threshold is 0x10000 since the last recorded total: 0xFFFF falls one short, and the
    // single failed byte completes it.
    stats.bytesSucceeded(0xFFFF);
    EXPECT_FALSE(stats.timeToUpdateByBytes());
    stats.bytesFailed(1);
    EXPECT_TRUE(stats.timeToUpdateByBytes());
    stats.updateNumBytesDone();
    EXPECT_EQ(stats.getLastNumBytes(), 0x10000u);
    EXPECT_FALSE(stats.timeToUpdateByBytes());
    // Skipped bytes do count here, unlike skipped items in the percent.
    stats.bytesSkipped(0x10000);
    EXPECT_TRUE(stats.timeToUpdateByBytes());
}

TEST(FsRestoreStatisticsTest, TimeBasedUpdateFollowsTheInjectedClock)
{
    // The steps run in order on one object, since each difference is taken from the lastAfter of
    // the step before. The difference is read as a signed 32-bit number: 0xFFFFFFF0 - 0x7FFFFFFF =
    // 0x7FFFFFF1 is still positive, while 0x180000005 - 0x100000005 = 0x80000000 is negative and
    // gives no update. A refused step must leave the last time unchanged.
    const struct {
        int64_t now;
        bool update;
        int64_t lastAfter;
    } steps[] = {
        {1000, true, 1000},                  // first test after construction
        {1009, false, 1000},                 // interval 10 not reached
        {1010, true, 1010},                  // reached exactly
        {1005, false, 1010},                  // clock went back
        {0x7FFFFFFFLL, true, 0x7FFFFFFFLL},   // far ahead, still a positive 32-bit difference
        {0xFFFFFFF0LL, true, 0xFFFFFFF0LL},
        {0x100000005LL, true, 0x100000005LL}, // 21 s later across the 32-bit wrap
        {0x100000006LL, false, 0x100000005LL},
        {0x180000005LL, false, 0x100000005LL}, // 2^31 s ahead reads as negative
    };
    FsRestoreStatistics stats(1);
    stats.SetTimeIntervalToUpdate(10);
    int64_t clock = 0;
    // The source captures clock by reference, so each assignment in the loop is seen by the next
    // call.
    stats.setTimeSource([&clock] { return clock; });
    for (const auto& step : steps) {
        SCOPED_TRACE(step.now);
        clock = step.now;
        EXPECT_EQ(stats.timeToUpdateByTime(), step.update);
        EXPECT_EQ(stats.getLastUpdateTime(), step.lastAfter);
    }
}

TEST(FsRestoreStatisticsTest, SystemClockIsTheDefault)
{
    FsRestoreStatistics stats(1);
    EXPECT_TRUE(stats.timeToUpdateByTime());
    const int64_t last = stats.getLastUpdateTime();
    EXPECT_GT(last, 1600000000); // a real Unix time
    EXPECT_FALSE(stats.timeToUpdateByTime()); // 300 s have not passed
    // Exactly the default interval after the last update, which is enough; this also moves the
    // recorded time 300 s ahead of the real clock.
    stats.setTimeSource([last] { return last + 300; });
    EXPECT_TRUE(stats.timeToUpdateByTime());
    // A null source brings the system clock back. Real time is now behind the recorded last
    // update, so the difference is negative and nothing is due.
    stats.setTimeSource(nullptr);
    EXPECT_FALSE(stats.timeToUpdateByTime());
}

TEST(FsRestoreStatisticsTest, MultiThreadModeSwitchReportsSuccess)
{
    FsRestoreStatistics stats(1);
    EXPECT_FALSE(stats.isMultiThreadMode());
    EXPECT_TRUE(stats.switchMultiThreadModeOn());
    EXPECT_TRUE(stats.isMultiThreadMode());
    EXPECT_TRUE(stats.switchMultiThreadModeOn()); // a second switch replaces the section
    stats.fileSucceeded();
    EXPECT_EQ(stats.getNumFiles(), 1u);
}

// Two updaters and a reader at once: the totals come out exact and the
// reader never sees an item counted in the total before its outcome.
TEST(FsRestoreStatisticsTest, ConcurrentUpdatesAndReadsStayConsistent)
{
    constexpr int kPerThread = 20000;
    FsRestoreStatistics stats(2 * kPerThread);
    // Switched on before the threads start, so no update runs outside multi-thread mode.
    ASSERT_TRUE(stats.switchMultiThreadModeOn());
    std::atomic<bool> done{false};

    std::thread pipeline([&] {
        for (int i = 0; i < kPerThread; ++i) {
            stats.setCurrFileSize(10);
            stats.fileSucceeded();
            stats.bytesCompressedSucceeded(1);
        }
    });
    std::thread seeks([&] {
        for (int i = 0; i < kPerThread; ++i) {
            // Odd rounds fail and even rounds skip, 10000 of each.
            if (i % 2)
                stats.fileFailed();
            else
                stats.fileSkipped();
            stats.bytesFailed(3);
            stats.ObjectProcessed();
        }
    });
    std::thread progress([&] {
        uint32_t lastPercent = 0;
        uint64_t lastFiles = 0;
        while (!done.load()) {
            // The total has to be read before the outcomes. Updates landing between the reads can
            // then only raise the outcome sum; in the other order they could make the total look
            // larger.
            const uint64_t files = stats.getNumFiles();
            const uint64_t outcomes =
                stats.getNumFilesSucceeded() + stats.getNumFilesFailed() + stats.getNumFilesSkipped();
            EXPECT_GE(outcomes, files);
            EXPECT_GE(files, lastFiles);
            lastFiles = files;
            const uint32_t percent = stats.getPercentDone();
            EXPECT_GE(percent, lastPercent);
            EXPECT_LE(percent, 100u);
            lastPercent = percent;
            // The answers are ignored; these calls are here to overlap with the updaters.
            stats.timeToUpdateByFiles();
            stats.timeToUpdateByBytes();
            stats.updatePercentDone();
            stats.timeToUpdateByTime();
        }
    });
    pipeline.join();
    seeks.join();
    // Set after both updaters have ended, so the reader runs alongside them to the end.
    done.store(true);
    progress.join();

    EXPECT_EQ(stats.getNumFilesSucceeded(), static_cast<uint64_t>(kPerThread));
    EXPECT_EQ(stats.getNumFilesFailed() + stats.getNumFilesSkipped(), static_cast<uint64_t>(kPerThread));
    EXPECT_EQ(stats.getNumFiles(), static_cast<uint64_t>(2 * kPerThread));
    EXPECT_EQ(stats.getCurrFileNum(), static_cast<uint64_t>(2 * kPerThread));
    EXPECT_EQ(stats.getNumCompBytesSucceeded(), static_cast<uint64_t>(kPerThread));
    // The current size is shared, so a failure or skip in the second thread may take the 10 bytes
    // set by the first. The split between outcomes is therefore not fixed, and the sum is checked
    // instead.
    EXPECT_EQ(stats.getNumBytes(), stats.getNumBytesSucceeded() + stats.getNumBytesFailed() +
                                       stats.getNumBytesSkipped());
    EXPECT_EQ(stats.getObjectsProcessed(), static_cast<uint64_t>(kPerThread));
    // Succeeded and failed items count, the skipped half of the second thread does not.
    EXPECT_EQ(stats.getPercentDone(), 75u);
}

// The time-based test takes no lock on the system clock: of threads that
// find the interval passed at the same moment, only one may answer true, or
// a progress update would go out once per thread.
TEST(FsRestoreStatisticsTest, OneThreadTakesEachTimeBasedUpdate)
{
    constexpr int kThreads = 6;
    for (int round = 0; round < 40; ++round) {
        // A new object each round, because the race is over the first test after construction; the
        // barrier then releases all six threads into it together.
        FsRestoreStatistics stats(1);
        std::barrier start(kThreads);
        std::atomic<int> answeredTrue{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                // The first test after construction is due; the rest are not.
                for (int i = 0; i < 50; ++i)
                    if (stats.timeToUpdateByTime())
                        answeredTrue.fetch_add(1);
            });
        // Joined before the ASSERT, which returns from the test on failure; destroying a joinable
        // thread would end the process.
        for (std::thread& t : threads)
            t.join();
        ASSERT_EQ(answeredTrue.load(), 1) << "round " << round;
        EXPECT_GT(stats.getLastUpdateTime(), 1600000000);
    }
}
