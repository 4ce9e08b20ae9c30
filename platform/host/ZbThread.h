#pragma once

// A joinable worker thread. Threads are always stopped cooperatively by
// their owner and joined; the destructor joins one that is still joinable.

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

class ZbThread {
public:
    typedef void* (*EntryFunction)(void*);

    ZbThread();
    ~ZbThread();
    ZbThread(const ZbThread&) = delete;
    ZbThread& operator=(const ZbThread&) = delete;

    // Starts entry(arg). 0 when started, otherwise an errno-style code with
    // the reason in getLastError(). A finished, unjoined earlier run is
    // joined first; a running one makes the call fail with EBUSY.
    int createThread(EntryFunction entry, void* arg);

    // Waits for the thread to end and reaps it; false when there is nothing
    // to join or the join failed.
    bool join();
    // Waits at most ms (0xFFFFFFFF or more: no limit) for the entry
    // function to return; does not reap.
    bool wait(unsigned long ms);

    bool isRunning() const { return m_running.load(std::memory_order_acquire); }
    // Id of the last started thread (0 before the first start).
    uint32_t getThreadID() const { return m_threadId; }
    // What the entry function returned; null until it has returned.
    void* getResult();
    // The stored error text, or null when there is none.
    const char* getLastError() const { return m_lastError.empty() ? nullptr : m_lastError.c_str(); }

    static uint32_t pthread2threadId(pthread_t handle) { return (uint32_t)(uintptr_t)handle; }

private:
    static void* Trampoline(void* self);

    pthread_t m_handle{};
    bool m_joinable = false;
    uint32_t m_threadId = 0;
    EntryFunction m_entry = nullptr;
    void* m_arg = nullptr;
    std::atomic<bool> m_running{false};
    std::mutex m_mutex;
    std::condition_variable m_finished;
    bool m_done = false;     // guarded by m_mutex
    void* m_result = nullptr; // guarded by m_mutex
    std::string m_lastError;
};
