/*
 * Holds a lock between processes as a flock on a file in the agent directory. The constructor
 * checks the name and opens the file; both lock calls work on that descriptor, one blocking in the
 * kernel and one polling, and unlock swaps it for a fresh one. A mutex guards the replaceable
 * clock and pause, but nothing guards an object's own descriptor and held flag, so threads must
 * not share one object unguarded.
 */
#include "platform/host/ZbNamedMutex.h"

#include "platform/records/LogWriter.h"
#include "platform/records/ZBPlatformInfo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

std::mutex g_clockLock;
ZbNamedMutex::Clock g_clock;
ZbNamedMutex::Pause g_pause;

// A steady clock, so setting the system time neither shortens nor stretches a wait.
uint64_t realNow()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void realPause(uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls often enough that a released lock is taken soon, rarely enough to
// cost nothing while another job holds it for hours.
constexpr uint64_t kPollMs = 200;

// A "/" could lead out of the agent directory, and a NUL would cut the path short at c_str(),
// giving two names one file.
bool validName(const std::string& name)
{
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

void ZbNamedMutex::SetClock(Clock clock, Pause pause)
{
    std::lock_guard<std::mutex> g(g_clockLock);
    g_clock = std::move(clock);
    g_pause = std::move(pause);
}

ZbNamedMutex::ZbNamedMutex(const std::string& name)
{
    if (!validName(name)) {
        FSR_LOG(-1, "Refusing lock name [%s]", name.c_str());
        return;
    }
    const std::string dir = ZBPI_Base::getAgentDirectory();
    if (dir.empty() || !ZBPI_Base::createDirectories(dir)) {
        FSR_LOG(-1, "No agent directory for lock [%s]", name.c_str());
        return;
    }
    m_path = dir + "/" + name + ".lock";
    reopen();
}

ZbNamedMutex::~ZbNamedMutex()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool ZbNamedMutex::reopen()
{
    // O_NOFOLLOW: a link planted at the lock's name must not make root
    // create or lock a file elsewhere.
    m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        FSR_LOG(-1, "Cannot open lock file [%s], errno=%d", m_path.c_str(), errno);
        return false;
    }
    // O_CREAT also opens what already stands at the name, so the type is checked on the descriptor
    // itself.
    struct stat st;
    if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        FSR_LOG(-1, "Lock file [%s] is not a regular file", m_path.c_str());
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    return true;
}

bool ZbNamedMutex::lock()
{
    if (m_fd < 0)
        return false;
    // Locks are not counted: after two calls, one unlock() releases.
    if (m_held)
        return true;
    while (::flock(m_fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return false;
    }
    m_held = true;
    return true;
}

bool ZbNamedMutex::lock(uint64_t milliseconds)
{
    if (m_fd < 0)
        return false;
    if (m_held)
        return true;
    Clock clock;
    Pause pause;
    {
        // Copied here and called outside the mutex, so a long pause holds up no other waiter and
        // one wait keeps one clock throughout.
        std::lock_guard<std::mutex> g(g_clockLock);
        clock = g_clock ? g_clock : Clock(realNow);
        pause = g_pause ? g_pause : Pause(realPause);
    }
    const uint64_t start = clock();
    for (;;) {
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
            m_held = true;
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        // Checked after the attempt, so a limit of 0 still tries once.
        const uint64_t elapsed = clock() - start;
        if (elapsed >= milliseconds)
            return false;
        // With a limit of 500 the tries come at about 0, 200, 400 and 500 ms. The subtraction
        // cannot wrap, as elapsed is below the limit here.
        pause(std::min(kPollMs, milliseconds - elapsed));
    }
}

void ZbNamedMutex::unlock()
{
    if (!m_held)
        return;
    // Closing the descriptor drops the flock of this open file only; a lock
    // held through another descriptor (another job) is untouched.
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
    m_held = false;
    // If this fails, m_fd stays -1 and later lock calls return false.
    reopen();
}

std::string SXSyncMisc::syncSubClientMutexName(uint64_t subClientId)
{
    // 7 gives "SyncScan_7"; 0 gives "SyncScan_0", a separate file that does not conflict with it.
    return "SyncScan_" + std::to_string(subClientId);
}
