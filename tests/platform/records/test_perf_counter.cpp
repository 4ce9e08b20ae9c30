/*
 * Drives a set of indexed performance counters through start, stop, cancel and reset calls and
 * compares the counts, bytes and seconds it reports with what was timed. The fixture gives each
 * test its own settings file in a temporary directory and catches the journal's "perf" records in
 * memory, so both the getters and the journal can be checked. Tests that time something first fill
 * the set from the default table, since an index that was not added is not timed. Per-file mode
 * decides whether resets or the final stop-all write records. The threaded tests overlap timings
 * on purpose, because a counter has a limited number of slots.
 */
#include "platform/records/EvEvent.h"
#include "platform/records/JobJournal.h"
#include "platform/records/LogWriter.h"
#include "platform/records/PerfCounter.h"
#include "platform/records/ZBPlatformInfo.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Settings, the log writer and the journal are process-wide state reached through static calls, so
// SetUp puts them in a known condition and TearDown detaches them again. Without that, one test's
// switches or records would show up in the next.
class PerfCounterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing X characters in place, so the template has to be a
        // writable string, and the same string holds the real directory name afterwards.
        std::string tmpl = (fs::temp_directory_path() / "fsr_perf_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
        writeSettings("");
        ZBPlatformInfo::clearOverrides();
        CLogWriterInterface::instance()->reloadSettings();
        JobJournal::reset();
        // Only records of kind "perf" are kept, so tests can compare m_perf.size() exactly even
        // when other kinds are journalled. The push takes no lock here, so threaded tests should
        // leave calls that write records to one thread.
        JobJournal::setRecorder([this](long long, const json& r) {
            if (r["kind"] == "perf")
                m_perf.push_back(r);
        });
        m_event.setJobId(900);
    }

    void TearDown() override
    {
        // The recorder captures this fixture, so it is detached before the fixture is destroyed; a
        // later record would otherwise be pushed into a dead vector.
        JobJournal::setRecorder(nullptr);
        JobJournal::reset();
        // The settings path is moved off the test's directory before remove_all deletes the file
        // it named.
        ZBPlatformInfo::setSettingsPath("");
        CLogWriterInterface::instance()->reloadSettings();
        fs::remove_all(m_dir);
    }

    // Each call replaces the whole file, so settings from an earlier call do not carry over. The
    // extra text lands after the [Base] section and must open its own section unless its keys
    // belong there.
    void writeSettings(const std::string& extra)
    {
        std::ofstream out(m_dir + "/settings.ini", std::ios::trunc);
        out << "[Base]\ndBASEHOME=" << m_dir << "/root\n" << extra;
        // Closing flushes the stream; the reload below could otherwise read an empty or partial
        // file.
        out.close();
        ZBPlatformInfo::setSettingsPath(m_dir + "/settings.ini");
        ZBPlatformInfo::reload();
    }

    // What start-up does: the event, then the table in order.
    void setUpCounters(PerfCounter& perf)
    {
        // The position in the table becomes the counter index, which is why tests use bare
        // numbers: 12 is "DiskWrite" and 17 is "Open File". A failed ASSERT_TRUE in the loop
        // leaves only this helper, and the calling test carries on with fewer counters.
        perf.initPerfCounters(&m_event);
        std::vector<_rstrPerfCounterInfo> table = FsrDefaultPerfCounterTable();
        for (size_t i = 0; i < table.size(); ++i)
            ASSERT_TRUE(perf.AddPerfCounter(static_cast<int>(i), table[i].name, table[i].baseType,
                                            table[i].flag));
    }

    // Returns the number of finished timings and drops the seconds. If the index is unknown, the
    // expectation fails and the result is the initial 0.
    static unsigned int count(const PerfCounter& perf, int index)
    {
        double secs = 0;
        unsigned int n = 0;
        EXPECT_TRUE(perf.GetStatTime(index, secs, n));
        return n;
    }

    // A time-only counter is a valid index here too: the call succeeds and yields 0 bytes, so 0
    // alone does not tell the two types apart.
    static unsigned long long bytes(const PerfCounter& perf, int index)
    {
        double secs = 0;
        unsigned long long b = 0;
        EXPECT_TRUE(perf.GetStatSize(index, secs, b));
        return b;
    }

    std::string m_dir;
    EvEvent m_event;
    std::vector<json> m_perf;
};

TEST_F(PerfCounterTest, DefaultTableHasTheTwentyDescriptors)
{
    std::vector<_rstrPerfCounterInfo> t = FsrDefaultPerfCounterTable();
    ASSERT_EQ(t.size(), 20u);
    EXPECT_EQ(t[12].name, "DiskWrite");
    EXPECT_EQ(t[12].jobCounterId, 8001);
    EXPECT_EQ(t[12].baseType, CTRBASETYPE_TIME_AND_SIZE);
    struct {
        int index;
        const char* name;
        CTRBASETYPE type;
        bool flag;
        int id;
    } spots[] = {{0, "recvRestMsgs", CTRBASETYPE_TIME, false, 8033},
                 {5, "RecvHole", CTRBASETYPE_TIME_AND_SIZE, false, 8037},
                 {13, "Read recvRestMsgs", CTRBASETYPE_TIME_AND_SIZE, true, 8043},
                 {15, "readPipeline", CTRBASETYPE_TIME_AND_SIZE, false, 8024},
                 {16, "sendMsgToRestHead", CTRBASETYPE_TIME_AND_SIZE, true, 8045},
                 {19, "Write Opt Hdr", CTRBASETYPE_TIME, false, 8047}};
    for (const auto& s : spots) {
        SCOPED_TRACE(s.index);
        EXPECT_EQ(t[s.index].name, s.name);
        EXPECT_EQ(t[s.index].baseType, s.type);
        EXPECT_EQ(t[s.index].flag, s.flag);
        EXPECT_EQ(t[s.index].jobCounterId, s.id);
    }
    // The set drops duplicates, so 20 entries left from 20 descriptors prove that no two counters
    // share a job counter id.
    std::set<int> ids;
    for (const auto& d : t) {
        EXPECT_GE(d.jobCounterId, 8001);
        EXPECT_LE(d.jobCounterId, 8047);
        ids.insert(d.jobCounterId);
    }
    EXPECT_EQ(ids.size(), 20u);

    // The copy is compared field by field, so a field added to the descriptor needs its own line
    // here to be covered.
    _rstrPerfCounterInfo copy(t[13]);
    EXPECT_EQ(copy.name, t[13].name);
    EXPECT_EQ(copy.baseType, t[13].baseType);
    EXPECT_EQ(copy.flag, t[13].flag);
    EXPECT_EQ(copy.jobCounterId, t[13].jobCounterId);

    PerfCounter perf;
    setUpCounters(perf);
    EXPECT_EQ(perf.getCounterCount(), 20);
    // The valid indices run from 0 to kMaxCounters - 1, so the limit itself is the first one
    // refused.
    EXPECT_FALSE(perf.AddPerfCounter(PerfCounter::kMaxCounters, "too far", CTRBASETYPE_TIME, false));
    EXPECT_FALSE(perf.AddPerfCounter(-1, "negative", CTRBASETYPE_TIME, false));
    double secs = 0;
    // 77 is a marker: index 20 is the first one past the table, and a refused read must leave the
    // caller's variable as it was.
    unsigned int n = 77;
    EXPECT_FALSE(perf.GetStatTime(20, secs, n));
    EXPECT_EQ(n, 77u);
}

TEST_F(PerfCounterTest, SwitchesComeFromSettings)
{
    {
        PerfCounter perf;
        EXPECT_TRUE(perf.isEnabled());
        EXPECT_FALSE(perf.isPerFileMode());
        EXPECT_FALSE(perf.isAllFilesAggregation());
    }
    // Each value is the opposite of the default checked above, so a switch that ignored the file
    // would be noticed. Both "1" and "yes" have to count as on.
    writeSettings("[FileSystemAgent]\nbEnablePerfCounters=0\nbPerFilePerfCounters=1\n"
                  "bAllFilesPerfCounters=yes\n");
    // A fresh set is built after the settings are written, and no setter is called on it, so what
    // it reports can only come from the file or the defaults.
    PerfCounter perf;
    EXPECT_FALSE(perf.isEnabled());
    EXPECT_TRUE(perf.isPerFileMode());
    EXPECT_TRUE(perf.isAllFilesAggregation());
}

TEST_F(PerfCounterTest, DisabledSetReachesNothing)
{
    PerfCounter perf;
    setUpCounters(perf);
    perf.setPerFileMode(true);
    perf.setAllFilesAggregation(true);
    perf.setEnabled(false);
    // Runs from -1 to 21 to touch the indices on both sides of the valid 0 to 19. For each index
    // one timing is stopped and one cancelled, so an enabled set ends with a count of 1 and a
    // cancel count of 1.
    auto everything = [&perf] {
        for (int i = -1; i <= 21; ++i) {
            perf.StartPerfCounter("Test::disabled", i);
            perf.StopPerfCounter("Test::disabled", i, 4096);
            perf.StartPerfCounter("Test::disabled", i);
            perf.CancelPerfCounter("Test::disabled", i);
        }
        perf.ResetPerfCounters("ITERRATION 1 in finalize ", "/a", 10);
        perf.ResetPerfCounters("ITERRATION 2 in finalize ", nullptr, 20);
        perf.StopPerfCounters("FqnRestore::finalize", "For All The Files", true, true, -1);
    };
    everything();
    // Resets write records only in per-file mode and stop-all only outside it, so the calls are
    // run in both modes to try both paths while the set is disabled.
    perf.setPerFileMode(false);
    everything();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(count(perf, i), 0u);
        EXPECT_EQ(bytes(perf, i), 0u);
        EXPECT_EQ(perf.getCancelCount(i), 0u);
        EXPECT_EQ(perf.getAllFilesSteps(i), 0u);
    }
    EXPECT_TRUE(m_perf.empty());

    // The same calls do reach the counters once the set is on.
    perf.setEnabled(true);
    // Per-file mode is off at this point, so the records expected below come from the stop-all and
    // not from the two resets.
    everything();
    EXPECT_EQ(count(perf, 12), 1u);
    EXPECT_EQ(perf.getCancelCount(12), 1u);
    EXPECT_FALSE(m_perf.empty());
}

TEST_F(PerfCounterTest, StopAddsCancelDropsAndSizeDependsOnType)
{
    PerfCounter perf;
    setUpCounters(perf);

    perf.StartPerfCounter("FqnRestore::readOneBuffer", 2);
    perf.StartPerfCounter("FqnRestore::readOneBuffer", 15);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    perf.StopPerfCounter("FqnRestore::readOneBuffer", 2, 0);
    perf.StopPerfCounter("FqnRestore::readOneBuffer", 15, 65536);

    double secs = 0;
    unsigned int n = 0;
    ASSERT_TRUE(perf.GetStatTime(15, secs, n));
    EXPECT_EQ(n, 1u);
    // The sleep is 20 ms; the bound leaves 1 ms for clock differences. The upper limit is wide
    // enough for a busy machine yet still catches a wrong unit, such as milliseconds reported as
    // seconds.
    EXPECT_GE(secs, 0.019);
    EXPECT_LT(secs, 5.0);
    EXPECT_EQ(bytes(perf, 15), 65536u);

    // A read without a buffer: both cancelled, nothing added.
    perf.StartPerfCounter("FqnRestore::readOneBuffer", 2);
    perf.StartPerfCounter("FqnRestore::readOneBuffer", 15);
    perf.CancelPerfCounter("FqnRestore::readOneBuffer", 2);
    perf.CancelPerfCounter("FqnRestore::readOneBuffer", 15);
    EXPECT_EQ(count(perf, 2), 1u);
    EXPECT_EQ(count(perf, 15), 1u);
    EXPECT_EQ(bytes(perf, 15), 65536u);
    EXPECT_EQ(perf.getCancelCount(15), 1u);

    // A stop or cancel with nothing running counts nothing.
    perf.StopPerfCounter("FqnRestore::readOneBuffer", 15, 100);
    perf.CancelPerfCounter("FqnRestore::readOneBuffer", 15);
    EXPECT_EQ(count(perf, 15), 1u);
    EXPECT_EQ(bytes(perf, 15), 65536u);
    EXPECT_EQ(perf.getCancelCount(15), 1u);

    // A time-only counter reports size 0 whatever it was given.
    perf.StartPerfCounter("FqnRestore::OnBufferPlData", 4);
    perf.StopPerfCounter("FqnRestore::OnBufferPlData", 4, 999);
    EXPECT_EQ(count(perf, 4), 1u);
    EXPECT_EQ(bytes(perf, 4), 0u);
}

TEST_F(PerfCounterTest, AllFilesAggregationCountsStopsAndCancels)
{
    PerfCounter perf;
    setUpCounters(perf);
    for (int i = 0; i < 3; ++i) {
        perf.StartPerfCounter("f", 3);
        perf.StopPerfCounter("f", 3, 0);
    }
    perf.StartPerfCounter("f", 3);
    perf.CancelPerfCounter("f", 3);
    // Steps are collected only while aggregation is on, so the four timings so far leave none
    // behind, and switching it on later does not add them afterwards.
    EXPECT_EQ(perf.getAllFilesSteps(3), 0u);

    perf.setAllFilesAggregation(true);
    for (int i = 0; i < 3; ++i) {
        perf.StartPerfCounter("f", 3);
        perf.StopPerfCounter("f", 3, 0);
    }
    perf.StartPerfCounter("f", 3);
    perf.CancelPerfCounter("f", 3);
    // Cancels count as steps but not as timings: 3 stops + 1 cancel give 4 steps, while the count
    // is 3 + 3 = 6 from the two rounds of stops.
    EXPECT_EQ(perf.getAllFilesSteps(3), 4u);
    EXPECT_EQ(count(perf, 3), 6u);
}

TEST_F(PerfCounterTest, ResetAndStopAllAreGatedByPerFileMode)
{
    PerfCounter perf;
    setUpCounters(perf);
    auto timeOnce = [&perf](int index, unsigned long long b) {
        perf.StartPerfCounter("f", index);
        perf.StopPerfCounter("f", index, b);
    };

    // Not per file: resets do nothing, stop-all writes the job totals.
    timeOnce(12, 100);
    perf.ResetPerfCounters("ITERRATION 1 in finalize ", "/data/a", 100);
    EXPECT_TRUE(m_perf.empty());
    perf.StartPerfCounter("FqnRestore::receiveRestoreMsgs", 0); // still running at the end
    // A null item is journalled as "For All The Files", and the size of -1 is passed through
    // unchanged.
    perf.StopPerfCounters("FqnRestore::finalize", nullptr, true, false, -1);
    ASSERT_EQ(m_perf.size(), 1u);
    const json& job = m_perf[0];
    EXPECT_EQ(job["scope"], "job");
    EXPECT_EQ(job["label"], "FqnRestore::finalize");
    EXPECT_EQ(job["item"], "For All The Files");
    EXPECT_EQ(job["size"], -1);
    EXPECT_EQ(job["flags"], json::array({true, false}));
    EXPECT_EQ(job["jobId"], 900);
    // The job record lists the whole table, including counters that never ran, so its array
    // position equals the counter index. The per-file records below do not have this property.
    ASSERT_EQ(job["counters"].size(), 20u);
    EXPECT_EQ(job["counters"][12]["name"], "DiskWrite");
    EXPECT_EQ(job["counters"][12]["count"], 1);
    EXPECT_EQ(job["counters"][12]["bytes"], 100);
    EXPECT_EQ(job["counters"][0]["count"], 1); // the running timing was stopped
    EXPECT_EQ(count(perf, 0), 1u);
    perf.StopPerfCounter("FqnRestore::receiveRestoreMsgs", 0, 0);
    EXPECT_EQ(count(perf, 0), 1u); // and is not counted twice

    // Per file: stop-all does nothing, each reset closes the previous cycle.
    m_perf.clear();
    perf.setPerFileMode(true);
    timeOnce(12, 5); // before the first file: not part of any cycle
    // Label, item and size describe the cycle that this reset opens. The record is written only
    // when the next reset closes it, so m_perf[0] carries these values and not those of the second
    // call.
    perf.ResetPerfCounters("ITERRATION 1 in finalize ", "/data/a", 300);
    timeOnce(12, 300);
    timeOnce(17, 0);
    perf.ResetPerfCounters("ITERRATION 2 in finalize ", nullptr, 7);
    timeOnce(12, 7);
    // In per-file mode this writes nothing and does not close the second cycle; the reset that
    // follows does.
    perf.StopPerfCounters("FqnRestore::finalize", "For All The Files", true, true, -1);
    // Closes the second cycle and opens a third that nothing closes, which is why two records are
    // expected from three resets.
    perf.ResetPerfCounters("ITERRATION 3 in finalize ", "/data/c", 1);

    ASSERT_EQ(m_perf.size(), 2u);
    const json& first = m_perf[0];
    EXPECT_EQ(first["scope"], "file");
    EXPECT_EQ(first["label"], "ITERRATION 1 in finalize ");
    EXPECT_EQ(first["item"], "/data/a");
    EXPECT_EQ(first["size"], 300);
    // A file record holds only the counters used in its cycle, in index order: 12 first, then 17.
    // The "index" field has to be read, since the array position no longer tells which counter it
    // is.
    ASSERT_EQ(first["counters"].size(), 2u);
    EXPECT_EQ(first["counters"][0]["index"], 12);
    EXPECT_EQ(first["counters"][0]["count"], 1);
    EXPECT_EQ(first["counters"][0]["bytes"], 300);
    EXPECT_EQ(first["counters"][1]["name"], "Open File");
    const json& second = m_perf[1];
    EXPECT_EQ(second["item"], "For All The Files");
    EXPECT_EQ(second["size"], 7);
    EXPECT_EQ(second["counters"][0]["bytes"], 7);
    // The job totals still include everything.
    EXPECT_EQ(bytes(perf, 12), 100u + 5u + 300u + 7u);
}

TEST_F(PerfCounterTest, StopAllWithAggregationAddsTheAllFilesRecord)
{
    PerfCounter perf;
    setUpCounters(perf);
    perf.setAllFilesAggregation(true);
    perf.StartPerfCounter("f", 6);
    perf.StopPerfCounter("f", 6, 0);
    perf.StopPerfCounters("FqnRestore::finalize", "For All The Files", true, true, -1);
    // The job record comes first and the aggregated one second, so the checks below look at
    // m_perf[1].
    ASSERT_EQ(m_perf.size(), 2u);
    EXPECT_EQ(m_perf[1]["scope"], "allFiles");
    EXPECT_EQ(m_perf[1]["item"], "For All The Files");
    EXPECT_EQ(m_perf[1]["size"], -1);
    // Stop-all adds a step of its own to a counter even if it is not running: counter 6 has 1 from
    // its timing + 1 = 2, and counter 7, never started, has 1.
    EXPECT_EQ(m_perf[1]["counters"][6]["steps"], 2);
    EXPECT_EQ(m_perf[1]["counters"][7]["steps"], 1);
}

// The receiver, the processing thread and the pipeline reader time their own
// counters in one set, and all three send (counters 1 and 16).
TEST_F(PerfCounterTest, ThreeThreadsTimeConcurrently)
{
    PerfCounter perf;
    setUpCounters(perf);
    const int rounds = 2000;
    std::atomic<bool> stop{false};
    // Counters 1 and 16 run at the same time on each of the three threads, so these are the
    // contended ones. The lengths 1, 10 and 100 differ per thread, so a wrong byte total hints at
    // whose sends were lost.
    auto send = [&perf](unsigned long long len) {
        perf.StartPerfCounter("FqnRestore::sendMsgToRestHead", 1);
        perf.StartPerfCounter("FqnRestore::sendMsgToRestHead", 16);
        perf.StopPerfCounter("FqnRestore::sendMsgToRestHead", 1, 0);
        perf.StopPerfCounter("FqnRestore::sendMsgToRestHead", 16, len);
    };
    std::thread receiver([&] {
        for (int i = 0; i < rounds; ++i) {
            perf.StartPerfCounter("FqnRestore::receiveRestoreMsgs", 0);
            perf.StartPerfCounter("FqnRestore::receiveRestoreMsgs", 13);
            perf.StopPerfCounter("FqnRestore::receiveRestoreMsgs", 0, 0);
            perf.StopPerfCounter("FqnRestore::receiveRestoreMsgs", 13, 128);
            perf.StartPerfCounter("FqnRestore::receiveRestoreMsgs", 10);
            perf.StopPerfCounter("FqnRestore::receiveRestoreMsgs", 10, 0);
            send(1);
        }
    });
    std::thread processor([&] {
        for (int i = 0; i < rounds; ++i) {
            perf.StartPerfCounter("FQnRestore::processRestoreMsgs", 11);
            perf.StopPerfCounter("FQnRestore::processRestoreMsgs", 11, 0);
            send(10);
        }
    });
    std::thread reader([&] {
        for (int i = 0; i < rounds; ++i) {
            perf.StartPerfCounter("FqnRestore::readOneBuffer", 2);
            perf.StartPerfCounter("FqnRestore::readOneBuffer", 15);
            // One round in ten is cancelled, at i = 9, 19 and so on. The continue also skips the
            // disk write and the send, so 2000 rounds give 200 cancels and 1800 of everything
            // after them.
            if (i % 10 == 9) {
                perf.CancelPerfCounter("FqnRestore::readOneBuffer", 2);
                perf.CancelPerfCounter("FqnRestore::readOneBuffer", 15);
                continue;
            }
            perf.StopPerfCounter("FqnRestore::readOneBuffer", 2, 0);
            perf.StopPerfCounter("FqnRestore::readOneBuffer", 15, 4096);
            perf.StartPerfCounter("FqnRestore::OnBufferPlData", 4);
            perf.StartPerfCounter("FqnRestore::OnBufferPlData", 12);
            perf.StopPerfCounter("FqnRestore::OnBufferPlData", 4, 0);
            perf.StopPerfCounter("FqnRestore::OnBufferPlData", 12, 4000);
            send(100);
        }
    });
    // The archive reader reads the totals while the others run.
    std::thread observer([&] {
        // The values read are not checked, as they change during the run. The loop is there to
        // have reads overlap the updates.
        while (!stop.load()) {
            double secs = 0;
            unsigned int n = 0;
            unsigned long long b = 0;
            for (int i = 0; i < 20; ++i) {
                perf.GetStatTime(i, secs, n);
                perf.GetStatSize(i, secs, b);
            }
        }
    });
    receiver.join();
    processor.join();
    reader.join();
    // Set only after the three workers are joined, so the observer reads throughout their run, and
    // before its own join, which would otherwise never return.
    stop.store(true);
    observer.join();

    const unsigned int reads = rounds - rounds / 10;
    EXPECT_EQ(count(perf, 0), static_cast<unsigned int>(rounds));
    EXPECT_EQ(bytes(perf, 13), 128ULL * rounds);
    EXPECT_EQ(count(perf, 11), static_cast<unsigned int>(rounds));
    EXPECT_EQ(count(perf, 2), reads);
    EXPECT_EQ(perf.getCancelCount(2), static_cast<unsigned long long>(rounds / 10));
    EXPECT_EQ(bytes(perf, 15), 4096ULL * reads);
    EXPECT_EQ(bytes(perf, 12), 4000ULL * reads);
    // The receiver and the processor send 2000 times each and the reader 1800 times, giving 5800.
    // The bytes of counter 16 are 2000 + 20000 + 180000 = 202000.
    EXPECT_EQ(count(perf, 1), 2 * rounds + reads);
    EXPECT_EQ(bytes(perf, 16), 1ULL * rounds + 10ULL * rounds + 100ULL * reads);
}

TEST_F(PerfCounterTest, OverlappingTimingsOfOneCounterAreEachMeasured)
{
    PerfCounter perf;
    setUpCounters(perf);
    // Every thread starts before any stops, so all timings overlap.
    const int threads = PerfCounter::kMaxConcurrent + 4;
    std::barrier started(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            perf.StartPerfCounter("FqnRestore::sendMsgToFIR", 14);
            // No thread passes until the last one has started, so no slot can be given back and
            // reused before all the starts are done.
            started.arrive_and_wait();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            perf.StopPerfCounter("FqnRestore::sendMsgToFIR", 14, 1);
        });
    for (auto& th : pool)
        th.join();
    // The slots are per thread; starts beyond them are not timed.
    double secs = 0;
    unsigned int n = 0;
    ASSERT_TRUE(perf.GetStatTime(14, secs, n));
    // The four starts without a slot leave nothing running, so their stops add neither a count nor
    // a byte. Each stop passes a size of 1, which makes the byte total equal the count.
    EXPECT_EQ(n, static_cast<unsigned int>(PerfCounter::kMaxConcurrent));
    EXPECT_EQ(bytes(perf, 14), static_cast<unsigned long long>(PerfCounter::kMaxConcurrent));
    // Overlapping timings are summed, not merged: each slept 10 ms, so the total is at least about
    // 10 ms times the number of slots although they ran side by side.
    EXPECT_GE(secs, 0.009 * PerfCounter::kMaxConcurrent);

    // The slots are free again afterwards.
    perf.StartPerfCounter("f", 14);
    perf.StopPerfCounter("f", 14, 1);
    EXPECT_EQ(count(perf, 14), static_cast<unsigned int>(PerfCounter::kMaxConcurrent + 1));
}

// More threads than slots start, restart and stop one counter at once, so
// that slots are often held away from the thread's first choice and restarted
// there. Every timing still takes one slot and gives it back: afterwards as
// many timings as there are slots run at once, and all are measured.
TEST_F(PerfCounterTest, RestartsWhileSlotsAreCrowdedLeaveNoSlotHeld)
{
    PerfCounter perf;
    setUpCounters(perf);
    const int threads = PerfCounter::kMaxConcurrent + 4;
    const int rounds = 20000;
    std::barrier go(threads);
    std::vector<std::thread> crowd;
    for (int t = 0; t < threads; ++t)
        crowd.emplace_back([&, t] {
            go.arrive_and_wait();
            for (int i = 0; i < rounds; ++i) {
                perf.StartPerfCounter("f", 14);
                // Adding t shifts the pattern, so threads in the same round do different things.
                // With t = 1, round 2 restarts the timing and round 4 cancels it. A restart has no
                // stop before it and must not take a second slot.
                if ((i + t) % 3 == 0) {
                    std::this_thread::yield();
                    perf.StartPerfCounter("f", 14);
                }
                if ((i + t) % 5 == 0)
                    perf.CancelPerfCounter("f", 14);
                else
                    perf.StopPerfCounter("f", 14, 1);
            }
        });
    for (auto& th : crowd)
        th.join();
    // This number varies from run to run, since starts that found the slots full were not counted.
    // Only the difference from here on can be checked.
    const unsigned int before = count(perf, 14);

    // Exactly as many threads as slots: a single slot still held from the crowd would leave one
    // start untimed, and the difference would fall short by one.
    std::barrier started(PerfCounter::kMaxConcurrent);
    std::vector<std::thread> full;
    for (int t = 0; t < PerfCounter::kMaxConcurrent; ++t)
        full.emplace_back([&] {
            perf.StartPerfCounter("g", 14);
            started.arrive_and_wait();
            perf.StopPerfCounter("g", 14, 1);
        });
    for (auto& th : full)
        th.join();
    EXPECT_EQ(count(perf, 14) - before, static_cast<unsigned int>(PerfCounter::kMaxConcurrent));
}

TEST_F(PerfCounterTest, JobPerfManagerKeepsTheLatestReportPerCounter)
{
    // Without a manager the report is refused with -1 and not journalled, so the four calls in
    // this test leave three records.
    EXPECT_EQ(ZBJobPerfManager::AddPerfCounter(nullptr, 201, 8001, 1, 2, 3, nullptr), -1);
    ZBJobPerfManager mgr(900);
    EXPECT_EQ(ZBJobPerfManager::AddPerfCounter(&mgr, 201, 8001, 2, 4096, 3, nullptr), 0);
    EXPECT_EQ(ZBJobPerfManager::AddPerfCounter(&mgr, 201, 8033, 0, 0, 1, nullptr), 0);
    // A second report for 8001 replaces the first instead of adding to it: 5 seconds, 8192 bytes
    // and 6 timings, not 7, 12288 and 9. The journal still receives each accepted report.
    EXPECT_EQ(ZBJobPerfManager::AddPerfCounter(&mgr, 201, 8001, 5, 8192, 6, nullptr), 0);
    std::vector<ZBJobPerfManager::Entry> entries = mgr.getCounters();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].counterId, 8001u);
    EXPECT_EQ(entries[0].seconds, 5u);
    EXPECT_EQ(entries[0].size, 8192u);
    EXPECT_EQ(entries[0].count, 6u);
    EXPECT_EQ(entries[1].counterId, 8033u);
    ASSERT_EQ(m_perf.size(), 3u);
    EXPECT_EQ(m_perf[2]["scope"], "jobPerfManager");
    EXPECT_EQ(m_perf[2]["type"], 201);
    EXPECT_EQ(m_perf[2]["counterId"], 8001);
    EXPECT_EQ(m_perf[2]["bytes"], 8192);
    EXPECT_EQ(m_perf[2]["jobId"], 900);
}

// Timings are taken in ticks of a cheaper clock and turned into seconds
// when read: the totals must still be the time that passed, for a long
// timing and for a sum of many short ones, against the system's clock.
TEST_F(PerfCounterTest, TotalsAgreeWithTheSystemClock)
{
    PerfCounter perf;
    setUpCounters(perf);
    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };

    // One timing of a sleep: no less than the sleep, no more than the
    // time around the start and stop.
    const Clock::time_point before = Clock::now();
    perf.StartPerfCounter("f", 17);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const Clock::time_point inner = Clock::now();
    perf.StopPerfCounter("f", 17, 0);
    const Clock::time_point after = Clock::now();
    double secs = 0;
    unsigned int n = 0;
    ASSERT_TRUE(perf.GetStatTime(17, secs, n));
    EXPECT_EQ(n, 1u);
    // The 1% allows for the rate error between the two clocks, so 59.4 ms is accepted for a sleep
    // of 60 ms.
    EXPECT_GE(secs, 0.060 * 0.99);
    EXPECT_LE(secs, seconds(after - before) * 1.01);
    // The span up to inner also holds the short gap before the start call, which the counter does
    // not see; the extra 0.1 ms covers it.
    EXPECT_GE(secs, seconds(inner - before) * 0.99 - 0.0001);
    const double slept = secs;

    // A thousand short timings of busy work: their total is the time the
    // work took, measured around each.
    Clock::duration around{};
    // Being volatile, the variable forces each store to be carried out, so the compiler cannot
    // drop the loop and leave nothing to time.
    volatile uint64_t sink = 0;
    for (int i = 0; i < 1000; ++i) {
        const Clock::time_point t0 = Clock::now();
        perf.StartPerfCounter("f", 18);
        for (int j = 0; j < 20000; ++j)
            sink = sink + static_cast<uint64_t>(j) * 3;
        perf.StopPerfCounter("f", 18, 0);
        around += Clock::now() - t0;
    }
    ASSERT_TRUE(perf.GetStatTime(18, secs, n));
    EXPECT_EQ(n, 1000u);
    EXPECT_GT(secs, 0.0);
    EXPECT_LE(secs, seconds(around) * 1.02);
    // Only the clocks' own readings and the timing calls lie around the
    // timings, far less than the work.
    EXPECT_GE(secs, seconds(around) * 0.5);

    // The journal's totals at the end are the same seconds.
    perf.StopPerfCounters("end", nullptr, false, false, 0);
    ASSERT_EQ(m_perf.size(), 1u);
    // Starts at -1 so that a record without counter 17 fails the comparison instead of passing
    // unnoticed.
    double journalled = -1;
    for (const json& c : m_perf[0]["counters"])
        if (c["index"] == 17)
            journalled = c["seconds"].get<double>();
    EXPECT_NEAR(journalled, slept, slept * 0.01);
}

// Two counters started and stopped together from one reading of the clock
// count as the two calls one after the other would.
TEST_F(PerfCounterTest, PairedTimingsCountAsTwoCalls)
{
    PerfCounter perf;
    setUpCounters(perf);

    perf.StartPerfCounter("FqnRestore::readOneBuffer", 2, 15);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // In the paired form each index is followed by its own size: 0 for counter 2 and 65536 for
    // counter 15.
    perf.StopPerfCounter("FqnRestore::readOneBuffer", 2, 0, 15, 65536);
    double secs2 = 0, secs15 = 0;
    unsigned int n2 = 0, n15 = 0;
    ASSERT_TRUE(perf.GetStatTime(2, secs2, n2));
    ASSERT_TRUE(perf.GetStatTime(15, secs15, n15));
    EXPECT_EQ(n2, 1u);
    EXPECT_EQ(n15, 1u);
    EXPECT_GE(secs2, 0.019);
    // The same ticks, each turned into seconds when read.
    EXPECT_NEAR(secs2, secs15, secs2 * 1e-3);
    EXPECT_EQ(bytes(perf, 15), 65536u);
    EXPECT_EQ(bytes(perf, 2), 0u);

    // Each half of a pair meets the other form: started together, stopped
    // and cancelled one by one.
    perf.StartPerfCounter("f", 4, 12);
    perf.StopPerfCounter("f", 12, 100);
    perf.CancelPerfCounter("f", 4);
    EXPECT_EQ(count(perf, 12), 1u);
    EXPECT_EQ(bytes(perf, 12), 100u);
    EXPECT_EQ(count(perf, 4), 0u);
    EXPECT_EQ(perf.getCancelCount(4), 1u);

    // A paired stop counts only what runs, and an index not added is left
    // alone while its partner is timed.
    perf.StartPerfCounter("f", 4);
    // Only counter 4 is running, so the 7 bytes offered for counter 12 are dropped and its total
    // stays at 100, not 107.
    perf.StopPerfCounter("f", 4, 0, 12, 7);
    EXPECT_EQ(count(perf, 4), 1u);
    EXPECT_EQ(count(perf, 12), 1u);
    EXPECT_EQ(bytes(perf, 12), 100u);
    // Index 40 lies beyond the 20 counters added. The pair must not be refused as a whole, or
    // counter 5 would lose its timing.
    perf.StartPerfCounter("f", 5, 40);
    perf.StopPerfCounter("f", 5, 8, 40, 9);
    EXPECT_EQ(count(perf, 5), 1u);
    EXPECT_EQ(bytes(perf, 5), 8u);
    double unused = 0;
    unsigned int none = 0;
    EXPECT_FALSE(perf.GetStatTime(40, unused, none));

    // Switched off, the pairs do nothing either.
    perf.setEnabled(false);
    // Counts and bytes below are the ones left by the first pair, so the disabled calls must not
    // have changed them.
    perf.StartPerfCounter("f", 2, 15);
    perf.StopPerfCounter("f", 2, 0, 15, 1);
    EXPECT_EQ(count(perf, 2), 1u);
    EXPECT_EQ(bytes(perf, 15), 65536u);
}

} // namespace
