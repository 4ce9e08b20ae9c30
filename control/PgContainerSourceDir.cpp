// A PostgreSQL data directory restored in place inside a Linux container:
// the server there is stopped by taking away its pid file and its
// configuration, then given time to go down before its files are written.
#include "control/FqnRestoreUNIX.h"
#include "platform/records/LogWriter.h"
#include "platform/records/TaskOptions.h"
#include "session/FqnRestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace {

constexpr uint32_t kRedirectRestoreOption = 0x16ceae7e;
constexpr int kServerDownWaitSeconds = 60;

std::mutex g_sleepLock;
std::function<void(std::chrono::milliseconds)> g_sleep;

void sleepSlice(std::chrono::milliseconds slice)
{
    std::function<void(std::chrono::milliseconds)> sleep;
    {
        std::lock_guard<std::mutex> g(g_sleepLock);
        sleep = g_sleep;
    }
    if (sleep)
        sleep(slice);
    else
        std::this_thread::sleep_for(slice);
}

// Removes a regular file of the directory; a link or anything else at the
// name stays.
void removeRegular(int dirFd, const char* name)
{
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        ::unlinkat(dirFd, name, 0);
}

}  // namespace

void FqnRestore::setPgServerWaitSleepForTesting(std::function<void(std::chrono::milliseconds)> sleep)
{
    std::lock_guard<std::mutex> g(g_sleepLock);
    g_sleep = std::move(sleep);
}

void FqnRestore::prepPGSrcDirUnderLinuxContainer(const char* dir)
{
    if (dir == nullptr)
        return;
    const std::string base = dir;
    int dirFd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0)
        return;
    struct stat st {};
    if (::fstatat(dirFd, "postmaster.pid", &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ::close(dirFd);
        return;
    }
    std::shared_ptr<EvRstTask> task;
    if (m_unix->getRestoreTaskObject(getJobID(), task, false).IsError() || !task) {
        ::close(dirFd);
        return;
    }
    bool redirect = false;
    if (task->getOptionBool(kRedirectRestoreOption, redirect) != 0 || redirect) {
        FSR_LOG(0, "Redirect restore. Not checking/deleting postmasterpid file on source path");
        ::close(dirFd);
        return;
    }
    removeRegular(dirFd, "postmaster.pid");
    removeRegular(dirFd, "postgresql.conf");
    ::close(dirFd);
    FSR_LOG(0, "Removed %s and %s; wait for %d seconds for PG server to go down", (base + "/postmaster.pid").c_str(),
            (base + "/postgresql.conf").c_str(), kServerDownWaitSeconds);
    const int64_t deadline = now() + kServerDownWaitSeconds;
    while (now() < deadline) {
        if (m_stopProcess || m_stopReceived) {
            FSR_LOG(0, "The job is stopping; no longer waiting for the PG server");
            return;
        }
        sleepSlice(std::chrono::milliseconds(250));
    }
}
