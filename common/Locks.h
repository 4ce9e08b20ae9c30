#pragma once

// Locks and waits shared by the engine's threads. Waits take milliseconds;
// ZB_INFINITE (or any larger value) waits without limit.

#include "common/TimeTypes.h"
#include "common/YbString.h"

#include <boost/interprocess/sync/interprocess_recursive_mutex.hpp>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>

constexpr unsigned long ZB_INFINITE = 0xFFFFFFFFUL;

class ZbCriticalSectionH;
class ZbSemaphoreH;
class ZbMonitorH;

// A recursive critical section.
class ZbCriticalSection {
public:
    ZbCriticalSection();
    ~ZbCriticalSection();
    ZbCriticalSection(const ZbCriticalSection&) = delete;
    ZbCriticalSection& operator=(const ZbCriticalSection&) = delete;

    // wait = true blocks until entered; false only tries. True when entered.
    bool enter(bool wait = true);
    void leave();

private:
    ZbCriticalSectionH* m_impl;
};

class ZbCriticalSectionLock {
public:
    explicit ZbCriticalSectionLock(ZbCriticalSection* section);
    ~ZbCriticalSectionLock();
    ZbCriticalSectionLock(const ZbCriticalSectionLock&) = delete;
    ZbCriticalSectionLock& operator=(const ZbCriticalSectionLock&) = delete;

    // Leaves the held section (if any) and enters the new one (if any).
    void resetCriticalSection(ZbCriticalSection* section);

private:
    ZbCriticalSection* m_section;
};

class ZbSemaphore {
public:
    explicit ZbSemaphore(int initialCount);
    ~ZbSemaphore();
    ZbSemaphore(const ZbSemaphore&) = delete;
    ZbSemaphore& operator=(const ZbSemaphore&) = delete;

    // Takes one unit, waiting at most ms; false on time-out.
    bool wait(unsigned long ms);
    void release(int count = 1);

private:
    ZbSemaphoreH* m_impl;
};

// A recursive monitor: enter/leave nest, and wait gives up every level of
// the caller's hold while it sleeps and takes them all back afterwards.
class ZbMonitor {
public:
    ZbMonitor();
    virtual ~ZbMonitor();
    ZbMonitor(const ZbMonitor&) = delete;
    ZbMonitor& operator=(const ZbMonitor&) = delete;

    void enter();
    void leave();
    // True when woken by a broadcast, false when ms passed first.
    bool wait(unsigned long ms);
    void broadcast();

private:
    ZbMonitorH* m_impl;
};

class ZbMonitorLock {
public:
    explicit ZbMonitorLock(ZbMonitor* monitor) : m_monitor(monitor)
    {
        if (m_monitor)
            m_monitor->enter();
    }
    ~ZbMonitorLock()
    {
        if (m_monitor)
            m_monitor->leave();
    }
    ZbMonitorLock(const ZbMonitorLock&) = delete;
    ZbMonitorLock& operator=(const ZbMonitorLock&) = delete;

private:
    ZbMonitor* m_monitor;
};

// A monitor-guarded int; every change broadcasts, so a thread waiting on
// the monitor sees the change at once rather than at the end of its wait.
class ZbSafeFlags : public ZbMonitor {
public:
    ZbSafeFlags(int value = 0);
    ~ZbSafeFlags() override;

    operator int();
    ZbSafeFlags& operator=(int value);
    ZbSafeFlags& operator++(int);
    ZbSafeFlags& operator--(int);

    // Waits at most ms while the value equals value; returns the value seen last.
    int waitWhile(int value, unsigned long ms);

    // Waits at most ms until done(value) holds; returns the value seen last.
    template <typename Pred>
    int waitUntil(Pred done, unsigned long ms)
    {
        ZbMonitorLock lock(this);
        if (ms >= ZB_INFINITE) {
            while (!done(static_cast<int>(m_value)))
                wait(ZB_INFINITE);
            return m_value;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done(static_cast<int>(m_value))) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                break;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            wait(static_cast<unsigned long>(left));
        }
        return m_value;
    }

private:
    int32_t m_value;
};

// A lock that records its holder. The owner is written by the holder and
// may be read by anyone, hence atomic.
class FXLockableResource {
public:
    FXLockableResource() : m_owner(0) {}
    virtual ~FXLockableResource() {}
    FXLockableResource(const FXLockableResource&) = delete;
    FXLockableResource& operator=(const FXLockableResource&) = delete;

    virtual bool TryLock() = 0;
    // Shared body for every resource: an untimed try, the interval is ignored.
    virtual bool TryLock(CTimeInterval interval) = 0;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;

    uint32_t GetOwnerThreadId() const { return m_owner.load(std::memory_order_acquire); }

protected:
    void SetLockOwner() { m_owner.store(GetCurrentThreadId(), std::memory_order_release); }
    void ClearLockOwner() { m_owner.store(0, std::memory_order_release); }

private:
    std::atomic<uint32_t> m_owner;
};

// Recursive POSIX mutex that counts the holds of its owner.
class FXMutex : public FXLockableResource {
public:
    FXMutex();
    ~FXMutex() override;

    bool TryLock() override;
    bool TryLock(CTimeInterval interval) override;
    void Lock() override;
    void Unlock() override;
    virtual bool Init();

private:
    pthread_mutex_t m_mutex;
    int32_t m_holdCount;
};

// Recursive mutex that can also live in shared memory.
class FXCriticalSection : public FXLockableResource {
public:
    FXCriticalSection() = default;
    ~FXCriticalSection() override = default;

    bool TryLock() override;
    bool TryLock(CTimeInterval interval) override;
    void Lock() override;
    void Unlock() override;

private:
    boost::interprocess::interprocess_recursive_mutex m_mutex;
};

// Scoped holder of an FXLockableResource; a null resource makes it inert and
// each Lock/Unlock acts only once however often it is called.
class auto_lock {
public:
    explicit auto_lock(FXLockableResource* resource, bool lockNow = true);
    ~auto_lock();
    auto_lock(const auto_lock&) = delete;
    auto_lock& operator=(const auto_lock&) = delete;

    void Lock();
    void Unlock();
    bool IsLocked() const { return m_locked; }

private:
    FXLockableResource* m_resource;
    bool m_locked;
};
