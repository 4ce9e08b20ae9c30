#include "platform/ZbWriterPool.h"

#include <algorithm>

ZbWriterPool::ZbWriterPool(unsigned threads, size_t maxInFlight) : m_maxInFlight(std::max<size_t>(maxInFlight, 1))
{
    threads = std::max(threads, 1u);
    m_threads.reserve(threads);
    try {
        for (unsigned i = 0; i < threads; ++i)
            m_threads.emplace_back([this] { run(); });
    } catch (...) {
        stop();
        throw;
    }
}

ZbWriterPool::~ZbWriterPool()
{
    stop();
}

uint64_t ZbWriterPool::submit(std::string key, Work work, std::vector<Done>& takenBack)
{
    std::unique_lock<std::mutex> lock(m_mu);
    while (!m_stopping && m_entries.size() >= m_maxInFlight) {
        m_ended.wait(lock, [this] { return m_entries.front().ended || m_entries.front().cancelled; });
        Done d;
        takeLocked(d);
        takenBack.push_back(d);
    }
    if (m_stopping)
        return 0;
    Entry& e = m_entries.emplace_back();
    e.ticket = m_nextTicket++;
    e.key = std::move(key);
    e.work = std::move(work);
    const uint64_t ticket = e.ticket;
    lock.unlock();
    m_work.notify_one();
    return ticket;
}

ZbWriterPool::Entry* ZbWriterPool::startableLocked()
{
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->started || it->cancelled)
            continue;
        // An earlier piece of the same name, running or waiting, goes first.
        const bool blocked = std::any_of(m_entries.begin(), it, [&](const Entry& before) {
            return !before.ended && !before.cancelled && before.key == it->key;
        });
        if (!blocked)
            return &*it;
    }
    return nullptr;
}

void ZbWriterPool::run()
{
    std::unique_lock<std::mutex> lock(m_mu);
    for (;;) {
        Entry* e = nullptr;
        m_work.wait(lock, [&] { return m_stopping || (e = startableLocked()) != nullptr; });
        if (m_stopping)
            return;
        e->started = true;
        Work work = std::move(e->work);
        lock.unlock();
        const int code = work();
        lock.lock();
        // The entry stays in place: only ended entries are taken off the front.
        e->code = code;
        e->ended = true;
        // Only the oldest piece is waited for, by the one caller.
        if (e == &m_entries.front())
            m_ended.notify_one();
        // A piece that waited for this one's name may start now; any other
        // waiting piece this thread takes itself, without waking another.
        if (std::any_of(m_entries.begin(), m_entries.end(),
                        [&](const Entry& later) { return !later.started && !later.cancelled && later.key == e->key; }))
            m_work.notify_all();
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

bool ZbWriterPool::takeNext(Done& out)
{
    std::lock_guard<std::mutex> lock(m_mu);
    return takeLocked(out);
}

bool ZbWriterPool::waitNext(Done& out)
{
    std::unique_lock<std::mutex> lock(m_mu);
    if (m_entries.empty())
        return false;
    m_ended.wait(lock, [this] { return m_entries.front().ended || m_entries.front().cancelled; });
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
            if (!e.started) {
                e.cancelled = true;
                e.work = nullptr;
            }
        threads.swap(m_threads);
    }
    m_work.notify_all();
    m_ended.notify_all();
    for (std::thread& t : threads)
        if (t.joinable())
            t.join();
}
