/*
 * Measures how often, how long and over how many bytes the steps of a job run, from many threads
 * at once, and reports the figures to the job journal. A start claims one of a counter's slots for
 * the calling thread; the matching stop adds the elapsed ticks to that slot's totals and frees it.
 * Readers sum the slots with the counter's shared totals and only then turn ticks into
 * nanoseconds. In per-file mode ResetPerfCounters writes a record per item; otherwise
 * StopPerfCounters writes the job's totals. An index times nothing until AddPerfCounter has been
 * called for it.
 */
#include "platform/records/PerfCounter.h"

#include "platform/records/EvEvent.h"
#include "platform/records/JobJournal.h"
#include "platform/records/LogWriter.h"
#include "platform/records/ZBPlatformInfo.h"

#include <nlohmann/json.hpp>

#include <ctime>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

const char* const FSR_PERF_ALL_FILES = "For All The Files";

namespace {

int64_t monotonicNs()
{
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The clock of the timings. A score of timings an item made two readings of
// the system clock each, a good part of an item's cost; where the processor
// has a time-stamp counter that runs at one rate whatever its power state,
// timings are taken in its ticks, a fraction of the cost, and turned into
// nanoseconds when totals are read, at the rate the two clocks kept between
// the first timing of the process and that read. Elsewhere a tick is a
// nanosecond of CLOCK_MONOTONIC.
class TimingClock {
public:
    TimingClock() : m_tsc(invariantTsc()), m_baseTicks(ticks()), m_baseNs(monotonicNs()) {}

    int64_t ticks() const
    {
#if defined(__x86_64__) || defined(__i386__)
        if (m_tsc)
            return static_cast<int64_t>(__rdtsc());
#endif
        return monotonicNs();
    }

    // Nanoseconds of a sum of ticks.
    uint64_t toNs(uint64_t sum) const
    {
        if (!m_tsc || sum == 0)
            return sum;
        const int64_t ns = monotonicNs() - m_baseNs;
        const int64_t ticks = this->ticks() - m_baseTicks;
        // No rate can be worked out if either clock has not moved since the base readings, so the
        // ticks are returned as they are.
        if (ns <= 0 || ticks <= 0)
            return sum;
        // If 3,000,000,000 ticks passed in 1,000,000,000 ns, a sum of 6,000,000 ticks gives
        // 2,000,000 ns. The product can exceed 64 bits on long runs, hence the long double.
        return static_cast<uint64_t>(static_cast<long double>(sum) * ns / ticks);
    }

    bool usesTsc() const { return m_tsc; }

private:
    static bool invariantTsc()
    {
#if defined(__x86_64__) || defined(__i386__)
        unsigned int a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid(0x80000000u, &a, &b, &c, &d) == 0 || a < 0x80000007u)
            return false;
        if (__get_cpuid(0x80000007u, &a, &b, &c, &d) == 0)
            return false;
        // Bit 8 of edx states that the counter runs at a constant rate in all power states.
        return (d & (1u << 8)) != 0;
#else
        return false;
#endif
    }

    // Must stay declared before m_baseTicks: members are initialised in this order, and ticks()
    // reads m_tsc while m_baseTicks is being set.
    const bool m_tsc;
    const int64_t m_baseTicks;
    const int64_t m_baseNs;
};

const TimingClock& timingClock()
{
    // Built on first use, once even if threads race, which fixes the base readings that toNs
    // measures its rate from.
    static const TimingClock clock;
    return clock;
}

int64_t nowTicks()
{
    return timingClock().ticks();
}

// Every timing call asks for it, a score of times an item: a constant
// initial value (0, not given yet) needs no guard on each access, and the
// initial-exec model no call of the dynamic linker's (common/ThreadScratch.h
// says why that keeps the library loadable).
[[gnu::tls_model("initial-exec")]] thread_local uint64_t t_token = 0;

uint64_t threadToken()
{
    // Tokens start at 1 because 0 marks a free slot. They are not reused when a thread ends, so a
    // new thread cannot pass for an ended one that still holds a slot. Only uniqueness matters, so
    // relaxed order is enough.
    static std::atomic<uint64_t> next{1};
    uint64_t token = t_token;
    if (token == 0) {
        token = next.fetch_add(1, std::memory_order_relaxed);
        t_token = token;
    }
    return token;
}

bool switchSetting(const char* key, bool dflt)
{
    bool v = dflt;
    return ZBPlatformInfo::getBoolean("FileSystemAgent", key, v) ? v : dflt;
}

} // namespace

std::vector<_rstrPerfCounterInfo> FsrDefaultPerfCounterTable()
{
    // Names do not identify a row: sendMsgToRestHead stands here twice, as 8034 for time and as
    // 8045 for time and size.
    return {
        {"recvRestMsgs", CTRBASETYPE_TIME, false, 8033},
        {"sendMsgToRestHead", CTRBASETYPE_TIME, false, 8034},
        {"NetworkRead", CTRBASETYPE_TIME, false, 8035},
        {"sendMsgToFIR", CTRBASETYPE_TIME, false, 8036},
        {"RecvData", CTRBASETYPE_TIME, false, 8004},
        {"RecvHole", CTRBASETYPE_TIME_AND_SIZE, false, 8037},
        {"RecvEOF", CTRBASETYPE_TIME, false, 8005},
        {"Close AFile", CTRBASETYPE_TIME, false, 8038},
        {"Hi Water", CTRBASETYPE_TIME, false, 8039},
        {"Lo Water", CTRBASETYPE_TIME, false, 8040},
        {"Slot Wait", CTRBASETYPE_TIME, false, 8041},
        {"RestQue Msg Wait", CTRBASETYPE_TIME, false, 8042},
        {"DiskWrite", CTRBASETYPE_TIME_AND_SIZE, false, 8001},
        {"Read recvRestMsgs", CTRBASETYPE_TIME_AND_SIZE, true, 8043},
        {"Send sendMsgToFIR", CTRBASETYPE_TIME_AND_SIZE, true, 8044},
        {"readPipeline", CTRBASETYPE_TIME_AND_SIZE, false, 8024},
        {"sendMsgToRestHead", CTRBASETYPE_TIME_AND_SIZE, true, 8045},
        {"Open File", CTRBASETYPE_TIME, false, 8003},
        {"Seek Decision", CTRBASETYPE_TIME, false, 8046},
        {"Write Opt Hdr", CTRBASETYPE_TIME, false, 8047},
    };
}

// --- PerfCounter ------------------------------------------------------------

PerfCounter::PerfCounter()
{
    readSwitchesFromSettings();
}

void PerfCounter::readSwitchesFromSettings()
{
    setEnabled(switchSetting("bEnablePerfCounters", true));
    setPerFileMode(switchSetting("bPerFilePerfCounters", false));
    setAllFilesAggregation(switchSetting("bAllFilesPerfCounters", false));
}

void PerfCounter::initPerfCounters(EvEvent* event)
{
    // Only the pointer is kept, so the event must stay alive while a report may still ask it for
    // the job id.
    m_event.store(event, std::memory_order_release);
}

bool PerfCounter::AddPerfCounter(int index, std::string name, CTRBASETYPE type, bool /*flag*/)
{
    if (index < 0 || index >= kMaxCounters) {
        FSR_LOG(-1, "Performance counter index %d out of range for [%s]", index, name.c_str());
        return false;
    }
    std::lock_guard<std::mutex> lock(m_reportMu);
    m_names[index] = std::move(name);
    m_counters[index].type.store(type, std::memory_order_relaxed);
    // Set last, with release: find() loads it with acquire, so whoever sees the counter as added
    // also sees its type. The name is guarded by m_reportMu instead.
    m_counters[index].added.store(true, std::memory_order_release);
    return true;
}

PerfCounter::Counter* PerfCounter::find(int index)
{
    if (index < 0 || index >= kMaxCounters ||
        !m_counters[index].added.load(std::memory_order_acquire))
        return nullptr;
    return &m_counters[index];
}

const PerfCounter::Counter* PerfCounter::find(int index) const
{
    return const_cast<PerfCounter*>(this)->find(index);
}

// A thread looks for its slot, and claims one, from a place of its own
// first: a timing of a counter no other thread times finds its slot at the
// first look.
PerfCounter::Slot* PerfCounter::ownSlot(Counter& c, uint64_t token)
{
    // With 8 slots, token 13 would begin at slot 5 and go on through 6, 7, 0 and so round. Null at
    // the end means that this thread holds no slot of the counter.
    const size_t first = static_cast<size_t>(token % kMaxConcurrent);
    for (size_t i = 0; i < static_cast<size_t>(kMaxConcurrent); ++i) {
        Slot& s = c.slots[(first + i) % kMaxConcurrent];
        if (s.owner.load(std::memory_order_acquire) == token)
            return &s;
    }
    return nullptr;
}

void PerfCounter::account(Counter& c, Slot& s, int64_t elapsedTicks, unsigned long long bytes)
{
    // A start later than the stop's clock reading counts as a timing of length 0 instead of
    // wrapping to a huge unsigned value.
    const uint64_t ticks = elapsedTicks > 0 ? static_cast<uint64_t>(elapsedTicks) : 0;
    // The holder alone writes the slot's totals: a load and a store each.
    s.count.store(s.count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    s.ticks.store(s.ticks.load(std::memory_order_relaxed) + ticks, std::memory_order_relaxed);
    // Most timings carry no bytes.
    if (bytes != 0)
        s.bytes.store(s.bytes.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
    perFileAccount(c, ticks, bytes);
}

// Books a timing that StopPerfCounters took from a running thread. It adds to the counter's shared
// totals, not to the slot's: the slot's holder may be writing those with a separate load and
// store, and an addition in between would be lost.
void PerfCounter::accountTaken(Counter& c, int64_t elapsedTicks)
{
    const uint64_t ticks = elapsedTicks > 0 ? static_cast<uint64_t>(elapsedTicks) : 0;
    c.count.fetch_add(1, std::memory_order_relaxed);
    c.ticks.fetch_add(ticks, std::memory_order_relaxed);
    perFileAccount(c, ticks, 0);
}

void PerfCounter::perFileAccount(Counter& c, uint64_t ticks, unsigned long long bytes)
{
    if (!isPerFileMode())
        return;
    c.fileCount.fetch_add(1, std::memory_order_relaxed);
    c.fileTicks.fetch_add(ticks, std::memory_order_relaxed);
    c.fileBytes.fetch_add(bytes, std::memory_order_relaxed);
}

PerfCounter::Totals PerfCounter::totals(const Counter& c)
{
    // The shared part holds the timings booked by accountTaken, the slots the rest. The loads are
    // separate, so a timing being booked meanwhile may show in one figure and not yet in another.
    Totals t{c.count.load(std::memory_order_relaxed), c.ticks.load(std::memory_order_relaxed),
             c.bytes.load(std::memory_order_relaxed)};
    for (const Slot& s : c.slots) {
        t.count += s.count.load(std::memory_order_relaxed);
        t.ticks += s.ticks.load(std::memory_order_relaxed);
        t.bytes += s.bytes.load(std::memory_order_relaxed);
    }
    return t;
}

void PerfCounter::released(Counter& c, const Slot* s, uint64_t token)
{
    // away counts slots held elsewhere than at their holder's first choice, so this must undo
    // exactly the addition in startAt. It runs after the slot is freed; for that moment away is
    // too high, which only sends other threads the longer way.
    if (s != &c.slots[token % kMaxConcurrent])
        c.away.fetch_sub(1, std::memory_order_relaxed);
}

void PerfCounter::startAt(Counter& c, uint64_t me, int64_t now)
{
    const size_t first = static_cast<size_t>(me % kMaxConcurrent);
    // The common case, one look: the thread's first choice is its own or
    // free, and no slot is held away from its first choice (only this
    // thread could hold one away for itself, and it would have counted it).
    Slot& home = c.slots[first];
    const uint64_t holder = home.owner.load(std::memory_order_acquire);
    uint64_t expected = 0;
    // While away is not 0 this thread may hold a slot further on, so a free home slot is left for
    // the search below. Claiming it at once could give the thread two slots, of which a stop frees
    // only the first it finds.
    if (holder == me || (holder == 0 && c.away.load(std::memory_order_relaxed) == 0 &&
                         home.owner.compare_exchange_strong(expected, me, std::memory_order_acq_rel))) {
        home.startTicks.store(now, std::memory_order_release); // a restart times from now
        return;
    }
    if (Slot* s = ownSlot(c, me)) {
        s->startTicks.store(now, std::memory_order_release);
        return;
    }
    for (size_t i = 0; i < static_cast<size_t>(kMaxConcurrent); ++i) {
        Slot& s = c.slots[(first + i) % kMaxConcurrent];
        uint64_t expected = 0;
        // The load skips taken slots cheaply; the compare-exchange decides between threads that
        // want the same free one. A stop or cancel leaves startTicks at -1, so a report that looks
        // before the new start is stored finds nothing to take.
        if (s.owner.load(std::memory_order_relaxed) == 0 &&
            s.owner.compare_exchange_strong(expected, me, std::memory_order_acq_rel)) {
            if (i != 0)
                c.away.fetch_add(1, std::memory_order_relaxed);
            s.startTicks.store(now, std::memory_order_release);
            return;
        }
    }
    // No slot could be claimed: this timing is lost and only counted as such, and its stop will
    // find no slot to book.
    c.untimed.fetch_add(1, std::memory_order_relaxed);
}

void PerfCounter::stopAt(Counter& c, uint64_t me, int64_t now, unsigned long long bytes)
{
    if (Slot* s = ownSlot(c, me)) {
        // StopPerfCounters may have taken the start already; then it counted it.
        const int64_t start = s->startTicks.exchange(-1, std::memory_order_acq_rel);
        // Counted before the slot is let go: its next holder goes on from these totals.
        if (start >= 0)
            account(c, *s, (now >= 0 ? now : nowTicks()) - start, bytes);
        // The release pairs with the acquire of the next claim, so the next holder reads the
        // finished totals although account() wrote them relaxed.
        s->owner.store(0, std::memory_order_release);
        released(c, s, me);
    }
    if (isAllFilesAggregation())
        c.allFilesSteps.fetch_add(1, std::memory_order_relaxed);
}

void PerfCounter::StartPerfCounter(const char* /*function*/, int index)
{
    if (!isEnabled())
        return;
    Counter* c = find(index);
    if (c == nullptr)
        return;
    startAt(*c, threadToken(), nowTicks());
}

void PerfCounter::StartPerfCounter(const char* /*function*/, int index, int index2)
{
    if (!isEnabled())
        return;
    Counter* c = find(index);
    Counter* c2 = find(index2);
    if (c == nullptr && c2 == nullptr)
        return;
    const uint64_t me = threadToken();
    const int64_t now = nowTicks();
    if (c != nullptr)
        startAt(*c, me, now);
    if (c2 != nullptr)
        startAt(*c2, me, now);
}

void PerfCounter::StopPerfCounter(const char* /*function*/, int index, unsigned long long bytes)
{
    if (!isEnabled())
        return;
    Counter* c = find(index);
    if (c == nullptr)
        return;
    // The clock is read only when a timing of this thread runs.
    stopAt(*c, threadToken(), -1, bytes);
}

void PerfCounter::StopPerfCounter(const char* /*function*/, int index, unsigned long long bytes, int index2,
                                  unsigned long long bytes2)
{
    if (!isEnabled())
        return;
    Counter* c = find(index);
    Counter* c2 = find(index2);
    if (c == nullptr && c2 == nullptr)
        return;
    const uint64_t me = threadToken();
    // Read once so that both timings end together, at the cost of a reading even if neither is
    // open.
    const int64_t now = nowTicks();
    if (c != nullptr)
        stopAt(*c, me, now, bytes);
    if (c2 != nullptr)
        stopAt(*c2, me, now, bytes2);
}

void PerfCounter::CancelPerfCounter(const char* /*function*/, int index)
{
    if (!isEnabled())
        return;
    Counter* c = find(index);
    if (c == nullptr)
        return;
    const uint64_t me = threadToken();
    if (Slot* s = ownSlot(*c, me)) {
        // The elapsed time is thrown away. If StopPerfCounters took the start first, the timing is
        // already in the totals and stays there, and no cancel is counted.
        int64_t start = s->startTicks.exchange(-1, std::memory_order_acq_rel);
        s->owner.store(0, std::memory_order_release);
        released(*c, s, me);
        if (start >= 0)
            c->cancels.fetch_add(1, std::memory_order_relaxed);
    }
    if (isAllFilesAggregation())
        c->allFilesSteps.fetch_add(1, std::memory_order_relaxed);
}

long long PerfCounter::jobId() const
{
    EvEvent* ev = m_event.load(std::memory_order_acquire);
    return ev != nullptr ? ev->getJobId() : 0;
}

// Closes the item opened by the previous call and opens the next. The first call has nothing to
// close, so it only clears the figures gathered so far. With calls for A and then B, the second
// writes the record of A, and B's record waits for a third call.
void PerfCounter::ResetPerfCounters(const char* label, const char* item, long long size)
{
    if (!isEnabled() || !isPerFileMode())
        return;
    nlohmann::json counters = nlohmann::json::array();
    nlohmann::json rec;
    {
        std::lock_guard<std::mutex> lock(m_reportMu);
        for (int i = 0; i < kMaxCounters; ++i) {
            Counter& c = m_counters[i];
            if (!c.added.load(std::memory_order_acquire))
                continue;
            uint64_t n = c.fileCount.exchange(0, std::memory_order_relaxed);
            uint64_t ns = timingClock().toNs(c.fileTicks.exchange(0, std::memory_order_relaxed));
            uint64_t b = c.fileBytes.exchange(0, std::memory_order_relaxed);
            if (m_cycleOpen && n != 0)
                counters.push_back({{"index", i},
                                    {"name", m_names[i]},
                                    {"count", n},
                                    {"seconds", static_cast<double>(ns) / 1e9},
                                    {"bytes", c.type.load() == CTRBASETYPE_TIME ? 0 : b}});
        }
        if (m_cycleOpen)
            rec = {{"scope", "file"},
                   {"label", m_cycleLabel},
                   {"item", m_cycleItem},
                   {"size", m_cycleSize},
                   {"counters", std::move(counters)}};
        m_cycleOpen = true;
        m_cycleLabel = label != nullptr ? label : "";
        m_cycleItem = item != nullptr ? item : FSR_PERF_ALL_FILES;
        m_cycleSize = size;
    }
    if (!rec.is_null())
        JobJournal::record(jobId(), "perf", rec);
}

// Reports the job's totals so far, with the timings still running counted up to now. The totals
// are not reset, so a second call reports the earlier timings again along with the new ones.
void PerfCounter::StopPerfCounters(const char* label, const char* item, bool flag1, bool flag2,
                                   long long size)
{
    if (!isEnabled() || isPerFileMode())
        return;
    const int64_t now = nowTicks();
    nlohmann::json counters = nlohmann::json::array();
    nlohmann::json steps = nlohmann::json::array();
    const bool aggregate = isAllFilesAggregation();
    {
        std::lock_guard<std::mutex> lock(m_reportMu);
        for (int i = 0; i < kMaxCounters; ++i) {
            Counter& c = m_counters[i];
            if (!c.added.load(std::memory_order_acquire))
                continue;
            for (Slot& s : c.slots) {
                // The exchange gives the start either to this call or to the thread's own stop, so
                // the timing is counted once. The slot stays owned; a stop that then finds -1
                // frees it without booking anything.
                int64_t start = s.startTicks.exchange(-1, std::memory_order_acq_rel);
                if (start >= 0)
                    accountTaken(c, now - start);
            }
            const Totals t = totals(c);
            counters.push_back({{"index", i},
                                {"name", m_names[i]},
                                {"count", t.count},
                                {"cancelled", c.cancels.load(std::memory_order_relaxed)},
                                {"seconds", static_cast<double>(timingClock().toNs(t.ticks)) / 1e9},
                                {"bytes", c.type.load() == CTRBASETYPE_TIME ? 0 : t.bytes}});
            if (aggregate) {
                // The report counts as a step itself: after 7 stops, the first report shows 8.
                uint64_t n = c.allFilesSteps.fetch_add(1, std::memory_order_relaxed) + 1;
                steps.push_back({{"index", i}, {"name", m_names[i]}, {"steps", n}});
            }
        }
    }
    JobJournal::record(jobId(), "perf",
                       {{"scope", "job"},
                        {"label", label != nullptr ? label : ""},
                        {"item", item != nullptr ? item : FSR_PERF_ALL_FILES},
                        {"size", size},
                        {"flags", {flag1, flag2}},
                        {"counters", std::move(counters)}});
    if (aggregate)
        JobJournal::record(jobId(), "perf",
                           {{"scope", "allFiles"},
                            {"label", label != nullptr ? label : ""},
                            {"item", FSR_PERF_ALL_FILES},
                            {"size", -1},
                            {"counters", std::move(steps)}});
}

bool PerfCounter::GetStatTime(int index, double& seconds, unsigned int& count) const
{
    const Counter* c = find(index);
    if (c == nullptr)
        return false;
    // Timings still running are not included until they are stopped.
    const Totals t = totals(*c);
    seconds = static_cast<double>(timingClock().toNs(t.ticks)) / 1e9;
    count = static_cast<unsigned int>(t.count);
    return true;
}

bool PerfCounter::GetStatSize(int index, double& seconds, unsigned long long& bytes) const
{
    const Counter* c = find(index);
    if (c == nullptr)
        return false;
    const Totals t = totals(*c);
    seconds = static_cast<double>(timingClock().toNs(t.ticks)) / 1e9;
    // A time-only counter reports 0 bytes even if its stops passed some.
    bytes = c->type.load(std::memory_order_relaxed) == CTRBASETYPE_TIME ? 0 : t.bytes;
    return true;
}

unsigned long long PerfCounter::getCancelCount(int index) const
{
    const Counter* c = find(index);
    return c != nullptr ? c->cancels.load(std::memory_order_relaxed) : 0;
}

unsigned long long PerfCounter::getAllFilesSteps(int index) const
{
    const Counter* c = find(index);
    return c != nullptr ? c->allFilesSteps.load(std::memory_order_relaxed) : 0;
}

int PerfCounter::getCounterCount() const
{
    int n = 0;
    for (const Counter& c : m_counters)
        if (c.added.load(std::memory_order_acquire))
            ++n;
    return n;
}

// --- ZBJobPerfManager -------------------------------------------------------

int ZBJobPerfManager::AddPerfCounter(void* perfManager, int type, unsigned int counterId,
                                     unsigned int seconds, unsigned long long size,
                                     unsigned int count, void* /*context*/)
{
    // The cast is unchecked, so perfManager must point to a ZBJobPerfManager or be null.
    auto* mgr = static_cast<ZBJobPerfManager*>(perfManager);
    if (mgr == nullptr)
        return -1;
    {
        std::lock_guard<std::mutex> lock(mgr->m_mu);
        // Type and counter id together name an entry, and a repeat replaces its values instead of
        // adding to them: 10 seconds followed by 25 leaves 25, while the journal gets a record of
        // both calls.
        Entry* e = nullptr;
        for (Entry& x : mgr->m_entries)
            if (x.type == type && x.counterId == counterId)
                e = &x;
        if (e == nullptr) {
            mgr->m_entries.push_back(Entry{});
            e = &mgr->m_entries.back();
        }
        *e = Entry{type, counterId, seconds, size, count};
    }
    JobJournal::record(mgr->m_jobId, "perf",
                       {{"scope", "jobPerfManager"},
                        {"type", type},
                        {"counterId", counterId},
                        {"seconds", seconds},
                        {"bytes", size},
                        {"count", count}});
    return 0;
}

std::vector<ZBJobPerfManager::Entry> ZBJobPerfManager::getCounters() const
{
    // The lock is held until the copy is made, so callers get a list that later calls do not
    // change.
    std::lock_guard<std::mutex> lock(m_mu);
    return m_entries;
}
