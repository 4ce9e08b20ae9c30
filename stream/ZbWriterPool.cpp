#include "stream/ZbWriterPool.h"

#include "common/Prefetch.h"

#include <algorithm>
#include <string_view>

ZbWriterPool::ZbWriterPool(unsigned threads, size_t maxInFlight, size_t wakeBatch,
                           const std::function<void()>& onStart, unsigned reserve)
    : m_maxInFlight(std::max<size_t>(maxInFlight, 1)),
      m_wakeBatch(std::max<size_t>(wakeBatch, 1)),
      m_joinBacklog(std::max<size_t>(m_maxInFlight / 2, 1))
{
    threads = std::max(threads, 1u);
    const unsigned steady = threads - std::min(reserve, threads - 1);
    m_threads.reserve(threads);
    try {
        for (unsigned i = 0; i < threads; ++i)
            m_threads.emplace_back([this, i, steady, onStart] {
                if (onStart)
                    onStart();
                run(i == 0, i >= steady);
            });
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

bool ZbWriterPool::waitedEndedLocked()
{
    // A piece that has ended stays so: the run of ended pieces at the front
    // only grows until they are taken back, and each is looked at once.
    const size_t n = std::min(m_waitCount, m_entries.size());
    while (m_endedFront < n && (m_entries[m_endedFront].ended || m_entries[m_endedFront].cancelled))
        ++m_endedFront;
    return m_endedFront >= n;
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
    // While the caller waits, any writer may take any waiting piece.
    for (size_t n = std::min(m_idle, m_unstarted); n > 0; --n)
        m_work.notify_one();
}

bool ZbWriterPool::muchWaitsLocked() const
{
    return m_unstarted >= m_joinBacklog;
}

bool ZbWriterPool::reserveWantedLocked() const
{
    // Only a directory no writer has is one it may take: woken for any
    // other, it would only go back to sleep, once for every piece of a
    // backlog in one directory.
    return m_reserveIdle > 0 && !m_free.empty() && muchWaitsLocked();
}

size_t ZbWriterPool::groupLocked(std::string_view key)
{
    // Pieces of one directory come in runs: its hash is taken once a run.
    const std::string_view dir = key.substr(0, key.rfind('/'));
    if (!m_lastGroupValid || dir != m_lastGroupDir) {
        m_lastGroupDir.assign(dir);
        m_lastGroup = std::hash<std::string_view>()(dir);
        m_lastGroupValid = true;
    }
    return m_lastGroup;
}

uint64_t ZbWriterPool::submit(std::string_view key, size_t keyHash, Work work, std::vector<Done>& takenBack,
                              const void* warm, size_t warmBytes)
{
    std::unique_lock<std::mutex> lock(m_mu);
    const size_t group = work ? groupLocked(key) : 0;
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
    Entry& e = m_entries.emplace_back();
    e.ticket = m_nextTicket++;
    const uint64_t ticket = e.ticket;
    if (!work) {
        e.ended = true;
        return ticket;
    }
    e.group = group;
    e.name = keyHash;
    e.work = std::move(work);
    e.warm = warm;
    e.warmBytes = warmBytes;
    ++m_unstarted;
    Group& g = m_groups[e.group];
    g.waiting.push_back(&e);
    bool wake = false;
    if (g.running.empty()) {
        listLocked(e.group, g);
        // A directory nobody writes in wakes a writer once a batch waits.
        wake = g.waiting.size() == m_wakeBatch;
    } else {
        // Past the backlog, an idle writer joins: one woken at the very
        // piece that reached it may have been busy then.
        wake = muchWaitsLocked();
    }
    wake = wake && m_idle > 0;
    const bool wakeReserve = reserveWantedLocked();
    lock.unlock();
    if (wake)
        m_work.notify_one();
    if (wakeReserve)
        m_reserveWork.notify_one();
    return ticket;
}

void ZbWriterPool::listLocked(size_t id, Group& g)
{
    if (g.listed || g.waiting.empty() || !g.running.empty())
        return;
    m_free.emplace(g.waiting.front()->ticket, id);
    g.listed = true;
}

bool ZbWriterPool::joinAllowedLocked() const
{
    return m_waitCount > 0 || muchWaitsLocked();
}

ZbWriterPool::Entry* ZbWriterPool::startFrontLocked(Group& g)
{
    Entry* e = g.waiting.front();
    g.waiting.pop_front();
    e->started = true;
    --m_unstarted;
    g.running.push_back(e);
    return e;
}

bool ZbWriterPool::startLocked(std::vector<Entry*>& batch, bool mayJoin)
{
    Group* g = nullptr;
    if (!m_free.empty()) {
        const size_t id = m_free.begin()->second;
        m_free.erase(m_free.begin());
        g = &m_groups.find(id)->second;
        g->listed = false;
        // A directory of its own: a few pieces at once, one lock for them.
        const size_t n = std::min(g->waiting.size(), kTakenAtOnce);
        for (size_t i = 0; i < n; ++i)
            batch.push_back(startFrontLocked(*g));
        return true;
    }
    if (!mayJoin || m_unstarted == 0 || !joinAllowedLocked())
        return false;
    // Every directory with waiting pieces has a writer: the oldest piece
    // joins, unless a piece of its name still runs.
    for (auto& [id, candidate] : m_groups) {
        if (candidate.waiting.empty())
            continue;
        const Entry* front = candidate.waiting.front();
        if (g && g->waiting.front()->ticket < front->ticket)
            continue;
        const bool sameName = std::any_of(candidate.running.begin(), candidate.running.end(),
                                          [front](const Entry* r) { return r->name == front->name; });
        if (!sameName)
            g = &candidate;
    }
    if (g == nullptr)
        return false;
    batch.push_back(startFrontLocked(*g));
    return true;
}

void ZbWriterPool::run(bool looksOften, bool reserve)
{
    std::vector<Entry*> batch;
    batch.reserve(kTakenAtOnce);
    std::unique_lock<std::mutex> lock(m_mu);
    for (;;) {
        batch.clear();
        // A writer in reserve starts only while much waits, and never joins.
        while (!m_stopping && !(reserve ? muchWaitsLocked() && startLocked(batch, false) : startLocked(batch, true))) {
            if (reserve) {
                ++m_reserveIdle;
                m_reserveWork.wait(lock);
                --m_reserveIdle;
                continue;
            }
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
        // A backlog built before any writer started woke only this one: the
        // next idle writer joins now, not at the next submit, which may
        // never come.
        const bool passOn = m_idle > 0 && muchWaitsLocked();
        const bool passOnReserve = reserveWantedLocked();
        // Taking the batch brought its entries here; what each piece reads
        // first is asked for before the wakes, and then while the piece
        // before it runs.
        FsrPrefetch(batch[0]->warm, batch[0]->warmBytes);
        lock.unlock();
        if (passOn)
            m_work.notify_one();
        if (passOnReserve)
            m_reserveWork.notify_one();
        // The entries stay in place: only ended entries are taken off the front.
        // After a stop the pieces not yet run are cancelled.
        size_t ran = 0;
        for (; ran < batch.size() && !m_stopSeen.load(std::memory_order_relaxed); ++ran) {
            if (ran + 1 < batch.size())
                FsrPrefetch(batch[ran + 1]->warm, batch[ran + 1]->warmBytes);
            Work work = std::move(batch[ran]->work);
            batch[ran]->code = work();
        }
        lock.lock();
        for (size_t i = 0; i < batch.size(); ++i) {
            Entry* e = batch[i];
            e->ended = i < ran;
            e->cancelled = i >= ran;
            e->work = nullptr;
            const auto found = m_groups.find(e->group);
            Group& g = found->second;
            g.running.erase(std::find(g.running.begin(), g.running.end(), e));
            if (g.running.empty()) {
                if (g.waiting.empty())
                    m_groups.erase(found);
                else
                    listLocked(e->group, g);
            }
        }
        // Only the oldest pieces are waited for, by the one caller.
        if (m_waitCount > 0 && waitedEndedLocked())
            m_ended.notify_one();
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
    if (m_endedFront > 0)
        --m_endedFront;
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
        m_stopSeen.store(true, std::memory_order_relaxed);
        for (Entry& e : m_entries)
            if (!e.started && !e.ended && !e.cancelled) {
                e.cancelled = true;
                e.work = nullptr;
                --m_unstarted;
            }
        for (auto& [id, g] : m_groups)
            g.waiting.clear();
        m_free.clear();
        threads.swap(m_threads);
    }
    m_work.notify_all();
    m_reserveWork.notify_all();
    m_ended.notify_all();
    for (std::thread& t : threads)
        if (t.joinable())
            t.join();
}
