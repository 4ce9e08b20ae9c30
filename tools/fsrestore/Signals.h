#pragma once
// Stop signals of the programs. The session ignores SIGINT and its kin for
// the processes that host it, so the programs block the signals they act on
// in every thread (BlockStopSignals, before any thread starts) and take them
// in one place, a thread reading a signalfd.
#include <csignal>
#include <functional>
#include <initializer_list>
#include <thread>

namespace fsrcli {

// Blocks SIGINT and SIGTERM in the calling thread and the threads it starts.
void BlockStopSignals();

class SignalWatch {
public:
    // handler(signo, count): count is how many of the watched signals have
    // come so far, this one included. Runs on the watch's own thread.
    SignalWatch(std::initializer_list<int> signals, std::function<void(int signo, int count)> handler);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    bool active() const { return m_signalFd >= 0; }

private:
    int m_signalFd = -1;
    int m_wakeFd = -1;
    std::function<void(int, int)> m_handler;
    std::thread m_thread;
};

}  // namespace fsrcli
