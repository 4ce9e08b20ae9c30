#include "platform/ZbWriterPool.h"

#include <algorithm>

ZbWriterPool::ZbWriterPool(unsigned threads, size_t maxInFlight, size_t wakeBatch)
    : m_maxInFlight(std::max<size_t>(maxInFlight, 1)),
      m_wakeBatch(std::max<size_t>(wakeBatch, 1))
{
    threads = std::max(threads, 1u);
    m_threads.reserve(threads);
    try {
        for (unsigned i = 0; i < threads; ++i)
            m_threads.emplace_back([this, i] { run(i == 0); });
    } catch (...) {
        stop();
        throw;
    }
}

ZbWriterPool::~ZbWriterPool()
{
    stop();
}

bool ZbWriterPool::frontPendingLocked() const
{
    return !m_entries.front().ended && !m_entries.front().cancelled;
}

bool ZbWriterPool::waitedEndedLocked() const
{
    const size_t n = std::min(m_waitCount, m_entries.size());
    for (size_t i = 0; i < n; ++i)
        if (!m_entries[i].ended && !m_entries[i].cancelled)
            return false;
    return true;
}

void ZbWriterPool::waitForOldestLocked(std::unique_lock<std::mutex>& lock, size_t count)
{
    m_waitCount = std::max<size_t>(count, 1);
    if (!waitedEndedLocked()) {
        wakeForWaitLocked();
        m_ended.wait(lock, [this] { return waitedEndedLocked(); });
    }
    m_waitCount = 0;
}

void ZbWriterPool::wakeForWaitLocked()
{
    for (size_t n = std::min(m_idle, m_unstarted - std::min(m_unstarted, m_blocked)); n > 0; --n)
        m_work.notify_one();
}

uint64_t ZbWriterPool::submit(std::string key, Work work, std::vector<Done>& takenBack)
{
    std::unique_lock<std::mutex> lock(m_mu);
    while (!m_stopping && m_entries.size() >= m_maxInFlight) {
        // A quarter of the pieces are waited for at once: one wake, not one
        // per piece, while the writers are behind.
        if (frontPendingLocked())
            waitForOldestLocked(lock, m_maxInFlight / 4);
        Done d;
        takeLocked(d);
        takenBack.push_back(d);
    }
    if (m_stopping)
        return 0;
    const size_t hash = std::hash<std::string>()(key);
    // Earlier pieces of the same name that have not ended: this one waits.
    const bool blocked = std::any_of(m_entries.begin(), m_entries.end(), [&](const Entry& before) {
        return before.hash == hash && !before.ended && !before.cancelled && before.key == key;
    });
    Entry& e = m_entries.emplace_back();
    e.ticket = m_nextTicket++;
    e.key = std::move(key);
    e.hash = hash;
    e.work = std::move(work);
    e.blocked = blocked;
    m_blocked += blocked ? 1 : 0;
    ++m_unstarted;
    const uint64_t ticket = e.ticket;
    const bool wake = !blocked && m_idle > 0 && m_unstarted - m_blocked >= m_wakeBatch;
    lock.unlock();
    if (wake)
        m_work.notify_one();
    return ticket;
}

ZbWriterPool::Entry* ZbWriterPool::startableLocked()
{
    if (m_unstarted == m_blocked || m_entries.empty())
        return nullptr;
    const uint64_t front = m_entries.front().ticket;
    size_t i = m_cursor > front ? static_cast<size_t>(m_cursor - front) : 0;
    // The cursor moves over the pieces that have started; a blocked piece
    // holds it, and the search steps over it.
    for (; i < m_entries.size(); ++i) {
        Entry& e = m_entries[i];
        if (e.started || e.cancelled) {
            if (m_cursor == e.ticket)
                ++m_cursor;
            continue;
        }
        if (!e.blocked)
            return &e;
    }
    return nullptr;
}

void ZbWriterPool::run(bool looksOften)
{
    std::unique_lock<std::mutex> lock(m_mu);
    for (;;) {
        Entry* e = nullptr;
        while (!m_stopping && (e = startableLocked()) == nullptr) {
            ++m_idle;
            // Fewer pieces than a batch wake no one: one writer looks now
            // and then, so that they wait a moment at most even while the
            // caller waits for something else.
            if (looksOften)
                m_work.wait_for(lock, kLookInterval);
            else
                m_work.wait(lock);
            --m_idle;
        }
        if (m_stopping)
            return;
        e->started = true;
        --m_unstarted;
        Work work = std::move(e->work);
        lock.unlock();
        const int code = work();
        work = nullptr;
        lock.lock();
        // The entry stays in place: only ended entries are taken off the front.
        e->code = code;
        e->ended = true;
        // Only the oldest pieces are waited for, by the one caller.
        if (m_waitCount > 0 && static_cast<size_t>(e->ticket - m_entries.front().ticket) < m_waitCount &&
            waitedEndedLocked())
            m_ended.notify_one();
        // The next piece of this name may start now; this thread takes it,
        // or the first other one that waits, itself.
        if (m_blocked > 0) {
            const uint64_t front = m_entries.front().ticket;
            for (size_t i = static_cast<size_t>(e->ticket - front) + 1; i < m_entries.size(); ++i) {
                Entry& later = m_entries[i];
                if (later.blocked && later.hash == e->hash && later.key == e->key) {
                    later.blocked = false;
                    --m_blocked;
                    break;
                }
            }
        }
    }
}

bool ZbWriterPool::takeLocked(Done& out)
{
    if (m_entries.empty())
        return false;
    Entry& front = m_entries.front();
    if (!front.ended && !front.cancelled)
        return false;
    out.ticket = front.ticket;
    out.code = front.code;
    out.cancelled = front.cancelled;
    m_entries.pop_front();
    return true;
}

size_t ZbWriterPool::takeEnded(std::vector<Done>& out)
{
    std::lock_guard<std::mutex> lock(m_mu);
    size_t n = 0;
    for (Done d; takeLocked(d); ++n)
        out.push_back(d);
    return n;
}

bool ZbWriterPool::waitNext(Done& out, size_t atLeast)
{
    std::unique_lock<std::mutex> lock(m_mu);
    if (m_entries.empty())
        return false;
    if (frontPendingLocked())
        waitForOldestLocked(lock, atLeast);
    return takeLocked(out);
}

size_t ZbWriterPool::outstanding() const
{
    std::lock_guard<std::mutex> lock(m_mu);
    return m_entries.size();
}

bool ZbWriterPool::stopping() const
{
    std::lock_guard<std::mutex> lock(m_mu);
    return m_stopping;
}

void ZbWriterPool::stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_stopping = true;
        for (Entry& e : m_entries)
            if (!e.started && !e.cancelled) {
                e.cancelled = true;
                e.work = nullptr;
                --m_unstarted;
                if (e.blocked) {
                    e.blocked = false;
                    --m_blocked;
                }
            }
        threads.swap(m_threads);
    }
    m_work.notify_all();
    m_ended.notify_all();
    for (std::thread& t : threads)
        if (t.joinable())
            t.join();
}
