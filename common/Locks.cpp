/*
 * Implements two families of locks. The Zb classes forward to H objects built on the standard
 * mutex and condition variable, and ZbSafeFlags adds an int whose changes wake the monitor's
 * waiters. The FX classes wrap recursive mutexes and publish the holder's thread id, which FXMutex
 * also uses to decide who may unlock. Scoped holders pair each acquisition with a release, and
 * they do not own the lock they point to, so it must outlive them.
 */
#include "common/Locks.h"

#include "common/YbError.h"

#include <boost/interprocess/exceptions.hpp>

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

// ---------------------------------------------------------------------------
// Implementation objects

class ZbCriticalSectionH {
public:
    // The mutex is recursive, so a thread already inside succeeds in both modes and owes one
    // leave() for each successful enter().
    bool enter(bool wait)
    {
        if (wait) {
            m_mutex.lock();
            return true;
        }
        return m_mutex.try_lock();
    }
    void leave() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};

class ZbSemaphoreH {
public:
    explicit ZbSemaphoreH(int count) : m_count(count) {}

    // A wait of 0 ms is a plain try: the predicate is tested once and the call returns at once if
    // no unit is free.
    bool wait(unsigned long ms)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        auto available = [this] { return m_count > 0; };
        if (ms >= ZB_INFINITE)
            m_cond.wait(guard, available);
        else if (!m_cond.wait_for(guard, std::chrono::milliseconds(ms), available))
            return false;
        // Still under the mutex that the predicate was tested with, so two waiters cannot take the
        // same unit.
        --m_count;
        return true;
    }

    void release(int count)
    {
        if (count <= 0)
            return;
        // Notified under the mutex so the object may be destroyed as soon as
        // a woken waiter returns.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_count += count;
        // Several units can satisfy several waiters, so all are woken and those finding none left
        // sleep again. With three waiters at count 0, release(2) lets two through and the third
        // goes on waiting.
        if (count == 1)
            m_cond.notify_one();
        else
            m_cond.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    long long m_count;
};

// Holding the monitor means m_depth is above 0 and m_owner is the holder; m_mutex guards just
// these fields and is not kept between enter() and leave(). That lets other threads queue on
// m_free, or call broadcast(), while the monitor is held.
class ZbMonitorH {
public:
    virtual ~ZbMonitorH() = default;

    void enter()
    {
        const std::thread::id me = std::this_thread::get_id();
        std::unique_lock<std::mutex> guard(m_mutex);
        // The depth is tested along with the owner, since an owner id has meaning only while the
        // depth is above 0.
        if (m_depth != 0 && m_owner == me) {
            ++m_depth;
            return;
        }
        m_free.wait(guard, [this] { return m_depth == 0; });
        m_owner = me;
        m_depth = 1;
    }

    void leave()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // A call from a thread that does not hold the monitor changes nothing.
        if (m_depth == 0 || m_owner != std::this_thread::get_id())
            return;
        if (--m_depth == 0) {
            m_owner = std::thread::id();
            m_free.notify_one();
        }
    }

    // The limit covers the wait for the broadcast alone. A caller that held the monitor must then
    // get it back, however long another thread keeps it, so the call can last longer than ms. A
    // caller that did not hold it just sleeps and returns without it.
    bool wait(unsigned long ms)
    {
        const std::thread::id me = std::this_thread::get_id();
        std::unique_lock<std::mutex> guard(m_mutex);
        const bool held = m_depth != 0 && m_owner == me;
        const int savedDepth = held ? m_depth : 0;
        if (held) {
            // Every level is given up at once, or no other thread could enter to make the awaited
            // change. A hold of depth 3 goes to 0 here and is set back to 3 after the wait.
            m_depth = 0;
            m_owner = std::thread::id();
            m_free.notify_one();
        }
        // A generation number tells a real broadcast from a spurious wake-up.
        const uint64_t generation = m_generation;
        auto broadcasted = [this, generation] { return m_generation != generation; };
        bool woken = true;
        if (ms >= ZB_INFINITE)
            m_broadcast.wait(guard, broadcasted);
        else
            woken = m_broadcast.wait_for(guard, std::chrono::milliseconds(ms), broadcasted);
        if (held) {
            // One broadcast can wake many threads, but they retake the monitor one at a time, each
            // when the depth is back at 0.
            m_free.wait(guard, [this] { return m_depth == 0; });
            m_owner = me;
            m_depth = savedDepth;
        }
        return woken;
    }

    // The caller need not hold the monitor. A broadcast is not stored: a thread that starts
    // waiting afterwards sleeps until the next one.
    void broadcast()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_generation;
        m_broadcast.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_free;      // the monitor became free
    std::condition_variable m_broadcast; // broadcast() was called
    std::thread::id m_owner;
    int m_depth = 0;
    uint64_t m_generation = 0;
};

// ---------------------------------------------------------------------------
// ZbCriticalSection

ZbCriticalSection::ZbCriticalSection() : m_impl(new (std::nothrow) ZbCriticalSectionH())
{
    // The nothrow allocation turns a lack of memory into this library's own exception instead of
    // std::bad_alloc.
    if (m_impl == nullptr)
        throw ZbException("Not enough memory to initialize ZbCriticalSection");
}

ZbCriticalSection::~ZbCriticalSection()
{
    delete m_impl;
}

bool ZbCriticalSection::enter(bool wait)
{
    return m_impl->enter(wait);
}

void ZbCriticalSection::leave()
{
    m_impl->leave();
}

ZbCriticalSectionLock::ZbCriticalSectionLock(ZbCriticalSection* section) : m_section(section)
{
    if (m_section)
        m_section->enter(true);
}

ZbCriticalSectionLock::~ZbCriticalSectionLock()
{
    if (m_section)
        m_section->leave();
}

void ZbCriticalSectionLock::resetCriticalSection(ZbCriticalSection* section)
{
    // The old section is left before the new one is entered, so this object never holds both.
    // Passing the same section again leaves and re-enters it, and another thread may get in
    // between.
    if (m_section)
        m_section->leave();
    m_section = section;
    if (m_section)
        m_section->enter(true);
}

// ---------------------------------------------------------------------------
// ZbSemaphore

ZbSemaphore::ZbSemaphore(int initialCount) : m_impl(new (std::nothrow) ZbSemaphoreH(initialCount))
{
    if (m_impl == nullptr)
        throw ZbException("Not enough memory to initialize ZbSemaphore");
}

ZbSemaphore::~ZbSemaphore()
{
    delete m_impl;
}

bool ZbSemaphore::wait(unsigned long ms)
{
    return m_impl->wait(ms);
}

void ZbSemaphore::release(int count)
{
    m_impl->release(count);
}

// ---------------------------------------------------------------------------
// ZbMonitor and ZbSafeFlags

ZbMonitor::ZbMonitor() : m_impl(new (std::nothrow) ZbMonitorH())
{
    if (m_impl == nullptr)
        throw ZbException("Not enough memory to initialize ZbMonitor");
}

ZbMonitor::~ZbMonitor()
{
    delete m_impl;
}

void ZbMonitor::enter()
{
    m_impl->enter();
}

void ZbMonitor::leave()
{
    m_impl->leave();
}

bool ZbMonitor::wait(unsigned long ms)
{
    return m_impl->wait(ms);
}

void ZbMonitor::broadcast()
{
    m_impl->broadcast();
}

ZbSafeFlags::ZbSafeFlags(int value) : m_value(value) {}

ZbSafeFlags::~ZbSafeFlags() {}

// Blocks while another thread holds the monitor; the value may change again as soon as this
// returns.
ZbSafeFlags::operator int()
{
    ZbMonitorLock lock(this);
    return m_value;
}

ZbSafeFlags& ZbSafeFlags::operator=(int value)
{
    ZbMonitorLock lock(this);
    m_value = value;
    // Sent while the monitor is held: woken threads can test the value only after the lock is
    // released, and so see the new one. Storing an equal value broadcasts too.
    broadcast();
    return *this;
}

// Unlike the usual postfix form, this returns the object itself, already incremented, and not the
// old value.
ZbSafeFlags& ZbSafeFlags::operator++(int)
{
    ZbMonitorLock lock(this);
    ++m_value;
    broadcast();
    return *this;
}

ZbSafeFlags& ZbSafeFlags::operator--(int)
{
    ZbMonitorLock lock(this);
    --m_value;
    broadcast();
    return *this;
}

// Getting `value` back means the time ran out. A change that is reversed before the waiter retakes
// the monitor goes unseen, and the wait continues.
int ZbSafeFlags::waitWhile(int value, unsigned long ms)
{
    return waitUntil([value](int current) { return current != value; }, ms);
}

// ---------------------------------------------------------------------------
// Lockable resources

bool FXLockableResource::TryLock(CTimeInterval)
{
    // Virtual call, so the derived class's untimed try runs.
    return TryLock();
}

FXMutex::FXMutex() : m_holdCount(0)
{
    Init();
}

FXMutex::~FXMutex()
{
    // Owner first: the hold count is only stable for the thread that holds it.
    while (GetOwnerThreadId() == GetCurrentThreadId() && m_holdCount > 0)
        Unlock();
    pthread_mutex_destroy(&m_mutex);
}

bool FXMutex::Init()
{
    ClearLockOwner();
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    // Needed for nested holds: a default mutex would not let its owner lock it again.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    const int rc = pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc == 0;
}

bool FXMutex::TryLock()
{
    if (pthread_mutex_trylock(&m_mutex) != 0)
        return false;
    // Touched only with the mutex held, so the count needs no atomic.
    ++m_holdCount;
    SetLockOwner();
    return true;
}

bool FXMutex::TryLock(CTimeInterval interval)
{
    return FXLockableResource::TryLock(interval);
}

void FXMutex::Lock()
{
    // On failure neither count nor owner changes, so a thread that held nothing before can call
    // Unlock() without effect.
    if (pthread_mutex_lock(&m_mutex) != 0)
        return;
    ++m_holdCount;
    SetLockOwner();
}

void FXMutex::Unlock()
{
    // Only the holder may change the count; anyone else would race with it.
    if (GetOwnerThreadId() != GetCurrentThreadId())
        return;
    // The owner is cleared before the mutex is released; doing it afterwards could erase the id of
    // the next holder. After two Locks, the first Unlock leaves the count at 1 and the owner set,
    // and the second clears it.
    if (m_holdCount != 0 && --m_holdCount == 0)
        ClearLockOwner();
    pthread_mutex_unlock(&m_mutex);
}

bool FXCriticalSection::TryLock()
{
    // An exception from the mutex counts as not acquired, so callers see just true or false.
    try {
        if (m_mutex.try_lock()) {
            SetLockOwner();
            return true;
        }
    } catch (const boost::interprocess::interprocess_exception&) {
    }
    return false;
}

bool FXCriticalSection::TryLock(CTimeInterval interval)
{
    return FXLockableResource::TryLock(interval);
}

void FXCriticalSection::Lock()
{
    try {
        m_mutex.lock();
        SetLockOwner();
    } catch (const boost::interprocess::interprocess_exception&) {
    }
}

void FXCriticalSection::Unlock()
{
    ClearLockOwner();
    m_mutex.unlock();
}

// ---------------------------------------------------------------------------
// auto_lock

auto_lock::auto_lock(FXLockableResource* resource, bool lockNow) : m_resource(resource), m_locked(false)
{
    if (lockNow)
        Lock();
}

auto_lock::~auto_lock()
{
    Unlock();
}

void auto_lock::Lock()
{
    if (m_resource && !m_locked) {
        m_resource->Lock();
        m_locked = true;
    }
}

void auto_lock::Unlock()
{
    // m_locked covers this object's own hold, so the destructor does nothing after an explicit
    // Unlock().
    if (m_resource && m_locked) {
        m_resource->Unlock();
        m_locked = false;
    }
}
