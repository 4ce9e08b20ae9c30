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
// the same name finds it whole. At most `maxInFlight` pieces are handed
// over and not yet taken back.
//
// Threads are joined by the destructor (and by stop()); work that has not
// started when the pool stops is never run and comes back as cancelled.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ZbWriterPool {
public:
    using Work = std::function<int()>;

    struct Done {
        uint64_t ticket = 0;
        int code = 0;          // what the work returned
        bool cancelled = false; // never run: the pool stopped first
    };

    ZbWriterPool(unsigned threads, size_t maxInFlight);
    ~ZbWriterPool();
    ZbWriterPool(const ZbWriterPool&) = delete;
    ZbWriterPool& operator=(const ZbWriterPool&) = delete;

    // Hands work over; its ticket counts up from 1 in the order of the calls.
    // While maxInFlight pieces are out it waits for the oldest and takes it
    // back into takenBack (appended, in order), so the caller, the only one
    // that takes pieces back, can never wait on itself. 0 when the pool has
    // stopped: the work is not run.
    uint64_t submit(std::string key, Work work, std::vector<Done>& takenBack);

    // The oldest piece not taken back, when it has ended (or was cancelled);
    // false when it is still running or nothing is out. Never waits.
    bool takeNext(Done& out);
    // Waits for the oldest piece not taken back; false when nothing is out.
    bool waitNext(Done& out);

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
        std::string key;
        Work work;
        bool started = false;
        bool ended = false;
        bool cancelled = false;
        int code = 0;
    };

    void run();
    // The first piece that may start now, under m_mu; null when none.
    Entry* startableLocked();
    bool takeLocked(Done& out);

    const size_t m_maxInFlight;
    mutable std::mutex m_mu;
    std::condition_variable m_work;  // a piece may start, or stopping
    std::condition_variable m_ended; // a piece ended, or room came
    std::deque<Entry> m_entries;     // in ticket order, from the oldest not taken back
    uint64_t m_nextTicket = 1;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};
