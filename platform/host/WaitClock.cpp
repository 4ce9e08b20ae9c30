/*
 * Provides a replaceable clock and sleeps that another thread can cut short. The steady clock's
 * sleepMs waits on the stop signal when it is given one. Nothing here lowers a raised signal, so
 * later waits on it return at once.
 */
#include "platform/host/WaitClock.h"

#include <atomic>
#include <thread>

void WaitStopSignal::raise()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_raised = true;
    }
    m_cv.notify_all();
}

bool WaitStopSignal::raised() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_raised;
}

bool WaitStopSignal::waitFor(uint64_t ms)
{
    std::unique_lock<std::mutex> lk(m_mu);
    // wait_for returns the predicate's value, true once raised, hence the negation; a spurious
    // wake-up does not end the wait.
    return !m_cv.wait_for(lk, std::chrono::milliseconds(ms), [this] { return m_raised; });
}

namespace {

class SteadyClock : public WaitClock {
public:
    uint64_t nowMs() override
    {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }
    bool sleepMs(uint64_t ms, WaitStopSignal* stop) override
    {
        if (stop)
            return stop->waitFor(ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return true;
    }
};

std::atomic<WaitClock*> g_clock{nullptr};

} // namespace

WaitClock& GetWaitClock()
{
    static SteadyClock steady;
    WaitClock* installed = g_clock.load();
    return installed ? *installed : steady;
}

void SetWaitClock(WaitClock* clock)
{
    // Only the pointer is kept: the clock must outlive its use.
    g_clock.store(clock);
}
