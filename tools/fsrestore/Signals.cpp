/*
 * Takes stop signals as data on a thread instead of in asynchronous handlers. BlockStopSignals has
 * to run first, so that the signals stay pending until a SignalWatch reads them from its signalfd
 * and calls the handler. The destructor wakes that thread through an eventfd, joins it and only
 * then closes both descriptors.
 */
#include "tools/fsrestore/Signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace fsrcli {

void BlockStopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatch::SignalWatch(std::initializer_list<int> signals, std::function<void(int, int)> handler)
    : m_handler(std::move(handler))
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals)
        sigaddset(&set, s);
    // A signalfd yields only signals that are blocked; an unblocked one would be delivered the
    // usual way instead.
    m_signalFd = ::signalfd(-1, &set, SFD_CLOEXEC);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (m_signalFd < 0 || m_wakeFd < 0) {
        if (m_signalFd >= 0)
            ::close(m_signalFd);
        if (m_wakeFd >= 0)
            ::close(m_wakeFd);
        m_signalFd = m_wakeFd = -1;
        return;
    }
    m_thread = std::thread([this] {
        int count = 0;
        for (;;) {
            pollfd p[2] = {{m_signalFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            // The wake-up is looked at first: once it is seen, a signal still pending stays unread
            // for a later watch.
            if (p[1].revents & POLLIN)
                return;
            signalfd_siginfo info;
            if (::read(m_signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                m_handler(static_cast<int>(info.ssi_signo), ++count);
        }
    });
}

SignalWatch::~SignalWatch()
{
    if (m_wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t n = ::write(m_wakeFd, &one, sizeof one);
        (void)n;
    }
    if (m_thread.joinable())
        m_thread.join();
    if (m_signalFd >= 0)
        ::close(m_signalFd);
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

}  // namespace fsrcli
