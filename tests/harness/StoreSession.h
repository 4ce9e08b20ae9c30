#pragma once
// What a session test reading archives sets up: a test environment whose
// archive store is a temporary directory, and a gate at which a reader
// thread waits until the test lets it go on.
#include "harness/SessionHarness.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace fsrtest {

// Settings, log and journal of one test, with the archive store in `store`.
struct StoreEnv {
    TestEnvironment env;
    TempDir store;
    StoreEnv() { env.setting("ArchiveStore", "dSTOREDIR", store.path()); }
};

// A gate a thread waits at until the test opens it (at most 30 s, so that a
// test that never opens it still ends).
struct Gate {
    std::mutex lock;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> reached{false};
    void wait()
    {
        reached = true;
        std::unique_lock<std::mutex> g(lock);
        cv.wait_for(g, std::chrono::seconds(30), [this] { return open; });
    }
    void release()
    {
        std::lock_guard<std::mutex> g(lock);
        open = true;
        cv.notify_all();
    }
};

}  // namespace fsrtest
