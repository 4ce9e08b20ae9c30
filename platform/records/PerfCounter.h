#pragma once

// Performance counters: a set of named timers by index, shared by the
// session's threads, and the job's performance manager they are reported to.
//
// Three switches, from section "FileSystemAgent": "bEnablePerfCounters"
// (default on; while off every timing operation does nothing),
// "bPerFilePerfCounters" (default off; per-file cycles, see
// ResetPerfCounters) and "bAllFilesPerfCounters" (default off; every stop and
// cancel is also counted as a step of "For All The Files").
//
// Any number of threads may time at once, the same index included: each
// thread's running start is kept in its own slot of the counter, and so are
// the totals of the timings it ends there, summed when read. Only the slot's
// holder writes them, with plain stores: a timing's end costs no locked
// instruction beyond taking its start. The timing calls take no lock and
// allocate nothing.
// Timings are taken in ticks of a clock far cheaper to read than the
// system's where the processor has one, and reported in seconds
// (PerfCounter.cpp).
//
// Totals are written to the job journal as "perf" records:
//   {"scope": "job"|"file"|"allFiles", "label", "item", "size",
//    "counters": [{"index", "name", "count", "cancelled", "seconds", "bytes"}, ...]}

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class EvEvent;

enum CTRBASETYPE {
    CTRBASETYPE_TIME = 0,          // time only; the reported size is 0
    CTRBASETYPE_TIME_AND_SIZE = 1, // time and bytes
};

// One counter descriptor; its position in a table is the counter's index.
struct _rstrPerfCounterInfo {
    std::string name;
    CTRBASETYPE baseType = CTRBASETYPE_TIME;
    bool flag = false;     // passed on when the counter is added
    int jobCounterId = 0;  // id at the job's performance manager

    _rstrPerfCounterInfo() = default;
    _rstrPerfCounterInfo(std::string counterName, CTRBASETYPE type, bool addFlag, int counterId)
        : name(std::move(counterName)), baseType(type), flag(addFlag), jobCounterId(counterId) {}
    _rstrPerfCounterInfo(const _rstrPerfCounterInfo&) = default;
    _rstrPerfCounterInfo& operator=(const _rstrPerfCounterInfo&) = default;
    ~_rstrPerfCounterInfo() = default;
};

// The restore's 20 counters, in index order (index 12 is "DiskWrite", 8001).
std::vector<_rstrPerfCounterInfo> FsrDefaultPerfCounterTable();

// The item name of totals that are not about one file.
extern const char* const FSR_PERF_ALL_FILES;

class PerfCounter {
public:
    static constexpr int kMaxCounters = 64;
    // Timings of one counter that can run at the same moment; a start beyond
    // that is not timed.
    static constexpr int kMaxConcurrent = 8;

    // Switches from the settings; no event object yet.
    PerfCounter();
    ~PerfCounter() = default;
    PerfCounter(const PerfCounter&) = delete;
    PerfCounter& operator=(const PerfCounter&) = delete;

    // The event object gives the job id of the records.
    void initPerfCounters(EvEvent* event);
    // False for an index outside 0..kMaxCounters-1.
    bool AddPerfCounter(int index, std::string name, CTRBASETYPE type, bool flag);

    // The function names are the callers' labels of a start/stop pair.
    void StartPerfCounter(const char* function, int index);
    void StopPerfCounter(const char* function, int index, unsigned long long bytes);
    // Two counters that start (and stop) together, from one reading of the
    // clock: the same as the two calls one after the other.
    void StartPerfCounter(const char* function, int index, int index2);
    void StopPerfCounter(const char* function, int index, unsigned long long bytes, int index2,
                         unsigned long long bytes2);
    void CancelPerfCounter(const char* function, int index);

    // Per-file mode only: writes the cycle that ends (its counts since the
    // previous reset) and starts one for item (FSR_PERF_ALL_FILES when null).
    void ResetPerfCounters(const char* label, const char* item, long long size);
    // Not in per-file mode: stops every running timing and writes the job's
    // totals; the two flags are recorded with them.
    void StopPerfCounters(const char* label, const char* item, bool flag1, bool flag2,
                          long long size);

    // Totals of a counter; false (outputs untouched) when it was not added.
    bool GetStatTime(int index, double& seconds, unsigned int& count) const;
    // Bytes are 0 for a time-only counter.
    bool GetStatSize(int index, double& seconds, unsigned long long& bytes) const;

    unsigned long long getCancelCount(int index) const;
    unsigned long long getAllFilesSteps(int index) const;
    int getCounterCount() const;

    void readSwitchesFromSettings();
    bool isEnabled() const { return m_enabled.load(std::memory_order_relaxed); }
    void setEnabled(bool on) { m_enabled.store(on, std::memory_order_relaxed); }
    bool isPerFileMode() const { return m_perFile.load(std::memory_order_relaxed); }
    void setPerFileMode(bool on) { m_perFile.store(on, std::memory_order_relaxed); }
    bool isAllFilesAggregation() const { return m_allFiles.load(std::memory_order_relaxed); }
    void setAllFilesAggregation(bool on) { m_allFiles.store(on, std::memory_order_relaxed); }

private:
    struct Slot {
        std::atomic<uint64_t> owner{0};   // thread token, 0 when free
        std::atomic<int64_t> startTicks{-1}; // -1 when not running
        // Totals of the timings ended in this slot, written by its holder.
        std::atomic<uint64_t> count{0};
        std::atomic<uint64_t> ticks{0};
        std::atomic<uint64_t> bytes{0};
    };
    struct Counter {
        std::atomic<bool> added{false};
        std::atomic<int> type{CTRBASETYPE_TIME};
        Slot slots[kMaxConcurrent];
        // Timings the job's end took from a running slot; with the slots'
        // own, the counter's totals (ticks of the timing clock, PerfCounter.cpp).
        std::atomic<uint64_t> count{0};
        std::atomic<uint64_t> ticks{0};
        std::atomic<uint64_t> bytes{0};
        std::atomic<uint64_t> cancels{0};
        std::atomic<uint64_t> fileCount{0};
        std::atomic<uint64_t> fileTicks{0};
        std::atomic<uint64_t> fileBytes{0};
        std::atomic<uint64_t> allFilesSteps{0};
        std::atomic<uint64_t> untimed{0}; // starts that found no free slot
        // Slots held by a thread other than the one they are the first
        // choice of: while there are none, a thread's own timing can only
        // be in its first choice.
        std::atomic<uint32_t> away{0};
    };

    Counter* find(int index);
    const Counter* find(int index) const;
    Slot* ownSlot(Counter& c, uint64_t token);
    // A slot the thread released: one away from its first choice is counted back.
    static void released(Counter& c, const Slot* s, uint64_t token);
    void startAt(Counter& c, uint64_t me, int64_t now);
    // `now` -1: the clock is read once a running timing is found.
    void stopAt(Counter& c, uint64_t me, int64_t now, unsigned long long bytes);
    // A timing ended by the holder of slot s.
    void account(Counter& c, Slot& s, int64_t elapsedTicks, unsigned long long bytes);
    // A running timing the job's end took from a slot it does not hold.
    void accountTaken(Counter& c, int64_t elapsedTicks);
    void perFileAccount(Counter& c, uint64_t ticks, unsigned long long bytes);
    struct Totals {
        uint64_t count = 0, ticks = 0, bytes = 0;
    };
    static Totals totals(const Counter& c);
    long long jobId() const;

    Counter m_counters[kMaxCounters];
    std::atomic<EvEvent*> m_event{nullptr};
    std::atomic<bool> m_enabled{true};
    std::atomic<bool> m_perFile{false};
    std::atomic<bool> m_allFiles{false};

    // Names and the open per-file cycle: touched only by set-up and reports.
    mutable std::mutex m_reportMu;
    std::string m_names[kMaxCounters];
    bool m_cycleOpen = false;
    std::string m_cycleLabel;
    std::string m_cycleItem;
    long long m_cycleSize = 0;
};

// The job's performance manager: what the archive reader reports the
// counters to. Each report is kept (the latest per type and counter id) and
// written to the journal as a "perf" record with scope "jobPerfManager".
class ZBJobPerfManager {
public:
    struct Entry {
        int type = 0;
        unsigned int counterId = 0;
        unsigned int seconds = 0;
        unsigned long long size = 0;
        unsigned int count = 0;
    };

    explicit ZBJobPerfManager(long long jobId = 0) : m_jobId(jobId) {}

    // perfManager is the ZBJobPerfManager the report is for; -1 when null,
    // else 0.
    static int AddPerfCounter(void* perfManager, int type, unsigned int counterId,
                              unsigned int seconds, unsigned long long size, unsigned int count,
                              void* context);

    std::vector<Entry> getCounters() const;
    long long getJobId() const { return m_jobId; }

private:
    long long m_jobId;
    mutable std::mutex m_mu;
    std::vector<Entry> m_entries;
};
