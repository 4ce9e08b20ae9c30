#pragma once
// The clock and the sleeps of the virtual-tape mounts: unload deadlines,
// mount retries and the pauses after a mount. Tests install a clock of their
// own that records the sleeps and moves its time without waiting.
//
// A sleep is given the stop signal of the job it waits for: it ends early,
// answering false, once the signal is raised, so a stopped job never sits
// out a retry of minutes.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class WaitStopSignal {
public:
    void raise();
    bool raised() const;
    // Waits up to ms milliseconds of real time; false when raised first.
    bool waitFor(uint64_t ms);

private:
    mutable std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_raised = false;
};

class WaitClock {
public:
    virtual ~WaitClock() = default;
    // Milliseconds of a monotonic clock.
    virtual uint64_t nowMs() = 0;
    // False when the stop signal ended the sleep (or was raised before).
    virtual bool sleepMs(uint64_t ms, WaitStopSignal* stop) = 0;
};

// The real clock unless a test installed one.
WaitClock& GetWaitClock();
void SetWaitClock(WaitClock* clock);
