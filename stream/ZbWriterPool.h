#pragma once

// A small pool of threads that carry the system calls of whole items while
// the stream thread goes on reading. The pool decides nothing about an
// item: the caller hands it a piece of work that only makes system calls
// and returns a code, and takes the codes back in the order it handed the
// work over, so that whatever follows from an item (its results line, its
// counters, progress, events) is still done by the caller, in stream order.
//
// Two pieces of work with the same key (the item's name below its parent
// directory) never run at once, and one handed over later never starts
// before the earlier one has ended: an item that replaces an earlier one of
// the same name finds it whole. Keys are kept as hashes: two names of one
// hash only wait for each other needlessly. At most `maxInFlight` pieces are
// handed over and not yet taken back.
//
// Pieces whose keys share a directory (the key up to its last '/'; a key
// without one is a directory of its own) are run by one writer at a time,
// oldest directory first: creating names in one directory takes the
// directory's lock, and writers that wait for it spin on it in the kernel at
// the full cost of a processor. Other writers go on with later directories.
// Only when no other directory has work and half the pool waits, or the
// caller waits, do further writers join a directory that has one.
//
// A sleeping writer is woken once `wakeBatch` pieces of a directory wait,
// not for each one: a wake costs about as much as a small file's calls, and
// a woken writer goes on with whatever waits. Whenever the caller itself
// waits, every piece that waits is started first, and one writer looks for
// waiting pieces every 20 ms: fewer than a batch never wait longer.
//
// Writers held in reserve start pieces only while much waits (half the
// pool), whether or not the caller waits, and only in a directory no other
// writer has: where the stream outpaces the writers (trees of tiny files in
// many directories) they add to them, and where the writers keep up they
// cost nothing, not even the dearer creations that every further writer
// beside the others brings.
//
// Work that is empty has nothing to run: its piece has ended when it is
// handed over, and only keeps its place in the order.
//
// Threads are joined by the destructor (and by stop()); work that has not
// started when the pool stops is never run and comes back as cancelled.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

class ZbWriterPool {
public:
    using Work = std::function<int()>;

    struct Done {
        uint64_t ticket = 0;
        int code = 0;          // what the work returned
        bool cancelled = false; // never run: the pool stopped first
    };

    // `onStart` runs first on each writer thread. Of the `threads`, `reserve`
    // are held in reserve (one writer at least is not).
    ZbWriterPool(unsigned threads, size_t maxInFlight, size_t wakeBatch = 1,
                 const std::function<void()>& onStart = {}, unsigned reserve = 0);
    ~ZbWriterPool();
    ZbWriterPool(const ZbWriterPool&) = delete;
    ZbWriterPool& operator=(const ZbWriterPool&) = delete;

    // Hands work over; its ticket counts up from 1 in the order of the calls.
    // While maxInFlight pieces are out it waits for the oldest and takes it
    // back into takenBack (appended, in order), so the caller, the only one
    // that takes pieces back, can never wait on itself. 0 when the pool has
    // stopped: the work is not run.
    uint64_t submit(std::string_view key, Work work, std::vector<Done>& takenBack)
    {
        return submit(key, std::hash<std::string_view>()(key), std::move(work), takenBack);
    }
    // The same, for a caller that has the key's std::hash already. The
    // `warmBytes` at `warm` are what the work reads first: a writer asks for
    // them while it runs the piece before (common/Prefetch.h).
    uint64_t submit(std::string_view key, size_t keyHash, Work work, std::vector<Done>& takenBack,
                    const void* warm = nullptr, size_t warmBytes = 0);

    // Every piece that has ended (or was cancelled) in order from the oldest
    // not taken back, appended to out; how many. Never waits.
    size_t takeEnded(std::vector<Done>& out);
    // Takes back the oldest piece once the oldest `atLeast` pieces (as many
    // as are out, if fewer) have ended, so that the calls after it take
    // theirs at once; false when nothing is out.
    bool waitNext(Done& out, size_t atLeast = 1);

    // Pieces handed over and not yet taken back.
    size_t outstanding() const;
    // True once stop() has begun.
    bool stopping() const;

    // No piece starts from now on; running ones end, the others are
    // cancelled, and the threads are joined. The pieces are still taken back
    // in order. Calling it again does nothing.
    void stop();

private:
    struct Entry {
        uint64_t ticket = 0;
        size_t name = 0;   // hash of the key
        size_t group = 0;  // hash of the key's directory
        Work work;
        const void* warm = nullptr;
        size_t warmBytes = 0;
        bool started = false;
        bool ended = false;
        bool cancelled = false;
        int code = 0;
    };
    // The pieces of one directory that have not ended.
    struct Group {
        std::deque<Entry*> waiting;  // not started, in ticket order
        std::vector<const Entry*> running;
        bool listed = false;  // in m_free
    };

    static constexpr std::chrono::milliseconds kLookInterval{20};
    // Pieces of one directory a writer takes at once.
    static constexpr size_t kTakenAtOnce = 8;

    void run(bool looksOften, bool reserve);
    // Under m_mu: the pieces to run next, marked started, appended to
    // `batch`: a few of one directory, which has no other writer unless
    // `mayJoin`; false when none may start.
    bool startLocked(std::vector<Entry*>& batch, bool mayJoin);
    Entry* startFrontLocked(Group& g);
    // Under m_mu: the hash of the key's directory (the key up to its last '/').
    size_t groupLocked(std::string_view key);
    // Under m_mu: writers may join a directory that already has one.
    bool joinAllowedLocked() const;
    // Under m_mu: lists a group that has waiting pieces and none running.
    void listLocked(size_t id, Group& g);
    bool takeLocked(Done& out);
    // Under m_mu, before the caller waits: writers for the waiting pieces.
    void wakeForWaitLocked();
    // Under m_mu: half the pool waits to start.
    bool muchWaitsLocked() const;
    // Under m_mu: a writer in reserve is idle, much waits, and a directory
    // no writer has waits.
    bool reserveWantedLocked() const;
    // Under m_mu: the front piece has neither ended nor been cancelled.
    bool frontPendingLocked() const;
    // Under m_mu: whether the oldest m_waitCount pieces have all ended.
    bool waitedEndedLocked();
    // Under m_mu: waits until the oldest `count` pieces have ended.
    void waitForOldestLocked(std::unique_lock<std::mutex>& lock, size_t count);

    const size_t m_maxInFlight;
    const size_t m_wakeBatch;
    const size_t m_joinBacklog;
    mutable std::mutex m_mu;
    std::condition_variable m_work;  // a piece may start, or stopping
    std::condition_variable m_reserveWork; // the same, for writers in reserve
    std::condition_variable m_ended; // a piece ended, or room came
    std::deque<Entry> m_entries;     // in ticket order, from the oldest not taken back
    std::unordered_map<size_t, Group> m_groups;
    // Groups with waiting pieces and none running, by their oldest piece.
    std::set<std::pair<uint64_t, size_t>> m_free;
    uint64_t m_nextTicket = 1;
    size_t m_unstarted = 0;  // neither started nor cancelled
    size_t m_idle = 0;       // writers waiting for work, not in reserve
    size_t m_reserveIdle = 0; // writers in reserve waiting
    size_t m_waitCount = 0;  // pieces the caller waits for; 0 while it does not wait
    size_t m_endedFront = 0; // the oldest pieces known to have ended or been cancelled
    bool m_stopping = false;
    // m_stopping, read between the pieces a writer took at once.
    std::atomic<bool> m_stopSeen{false};
    std::vector<std::thread> m_threads;
    // Under m_mu: the directory of the latest piece, and its hash.
    std::string m_lastGroupDir;
    size_t m_lastGroup = 0;
    bool m_lastGroupValid = false;
};
