/*
 * Runs one entry function at a time on a pthread and lets the owner poll it, wait for it or reap
 * it. createThread() starts Trampoline(), which publishes the result under m_mutex and wakes the
 * waiters; join() reclaims the pthread. Returning and being reaped are separate states: m_done
 * says the entry function has returned, m_joinable that a pthread must still be joined.
 */
#include "platform/host/ZbThread.h"

#include <cerrno>
#include <chrono>
#include <cstring>

ZbThread::ZbThread() {}

ZbThread::~ZbThread()
{
    if (m_joinable)
        join();
}

void* ZbThread::Trampoline(void* self)
{
    ZbThread* thread = static_cast<ZbThread*>(self);
    void* result = thread->m_entry(thread->m_arg);
    std::lock_guard<std::mutex> guard(thread->m_mutex);
    thread->m_result = result;
    thread->m_done = true;
    thread->m_running.store(false, std::memory_order_release);
    thread->m_finished.notify_all();
    return result;
}

int ZbThread::createThread(EntryFunction entry, void* arg)
{
    if (entry == nullptr) {
        m_lastError = "no thread entry function";
        return EINVAL;
    }
    if (m_joinable) {
        if (isRunning()) {
            m_lastError = "thread is already running";
            return EBUSY;
        }
        // A finished run still holds its pthread, so it is reaped before m_handle is overwritten.
        if (!join())
            return EBUSY;
    }
    m_entry = entry;
    m_arg = arg;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_done = false;
        m_result = nullptr;
    }
    // Set before pthread_create: a short entry function could finish first, and a later store here
    // would overwrite its false.
    m_running.store(true, std::memory_order_release);
    const int rc = pthread_create(&m_handle, nullptr, &ZbThread::Trampoline, this);
    if (rc != 0) {
        m_running.store(false, std::memory_order_release);
        m_lastError = std::string("pthread_create failed: ") + strerror(rc);
        return rc;
    }
    m_joinable = true;
    m_threadId = pthread2threadId(m_handle);
    m_lastError.clear();
    return 0;
}

bool ZbThread::join()
{
    if (!m_joinable) {
        m_lastError = "no thread to join";
        return false;
    }
    const int rc = pthread_join(m_handle, nullptr);
    if (rc != 0) {
        m_lastError = std::string("pthread_join failed: ") + strerror(rc);
        return false;
    }
    m_joinable = false;
    return true;
}

bool ZbThread::wait(unsigned long ms)
{
    std::unique_lock<std::mutex> guard(m_mutex);
    if (!m_joinable && !m_done)
        return true; // never started: nothing to wait for
    // The predicate covers spurious wakeups and a run that finished before the wait began.
    auto done = [this] { return m_done; };
    if (ms >= 0xFFFFFFFFUL) {
        m_finished.wait(guard, done);
        return true;
    }
    return m_finished.wait_for(guard, std::chrono::milliseconds(ms), done);
}

void* ZbThread::getResult()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_done ? m_result : nullptr;
}
