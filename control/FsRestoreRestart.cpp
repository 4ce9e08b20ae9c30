/*
 * Keeps a job's restart record in an open file and hands back the file number stored at its start.
 * init must succeed before a number can be had: it builds the path and opens the descriptor that
 * the later calls share. getRestartFileNum loads the record through readContents, which goes to
 * the file until one read succeeds and from then on answers from memory. The descriptor stays open
 * until the object is destroyed.
 */
#include "control/FsRestoreRestart.h"

#include "common/ErrnoText.h"
#include "platform/records/EvEvent.h"
#include "platform/records/LogWriter.h"
#include "platform/records/ZBPlatformInfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

FsRestoreRestart::FsRestoreRestart() : m_event(new EvEvent()) {}

FsRestoreRestart::~FsRestoreRestart()
{
    if (m_fd >= 0 && ::close(m_fd) != 0)
        FSR_LOG(-1, "Error [%d] when closing restart file. (%s)", errno, FsrErrnoText(errno));
    delete m_event;
}

bool FsRestoreRestart::init(uint64_t fenwoldNumber, long long jobId, FsRestoreStatistics* stats)
{
    m_stats = stats;
    std::memset(m_record, 0, sizeof m_record);
    std::string agentDir;
    if (ZBPI_FileSystemAgent::invalidApplicationAgentType() || !ZBPI_FileSystemAgent::getAgentDirectory(agentDir)) {
        FSR_LOG(-1, "Error [%lx] when obtaining filesystem agent directory", ZBPlatformInfo::getLastError());
        return false;
    }
    char dir[4096];
    std::snprintf(dir, sizeof dir, "%s/%s/%ld/%lld", agentDir.c_str(), "RestoreRestart",
                  static_cast<long>(fenwoldNumber), jobId);
    ZBPI_Base::createDirectories(dir);
    m_path = std::string(dir) + "/RestartInfo";
    // Without O_TRUNC, a record left by an earlier attempt survives the open. A file created here
    // is empty.
    m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        FSR_LOG(-1, "Error [%d] while creating [%s] (%s)", errno, m_path.c_str(), FsrErrnoText(errno));
        return false;
    }
    return true;
}

bool FsRestoreRestart::readContents()
{
    if (m_needsRead == 0)
        return true;
    if (::lseek(m_fd, 0, SEEK_SET) != 0) {
        FSR_LOG(-1, "Error [%d] from seeking to start (%s)", errno, FsrErrnoText(errno));
        return false;
    }
    ssize_t n = ::read(m_fd, m_record, sizeof m_record);
    // A short read is a failure: a new file yields 0 of 1,040 bytes. m_needsRead then stays 1, so
    // the next call reads again.
    if (n != static_cast<ssize_t>(sizeof m_record)) {
        FSR_LOG(1, "Error [%d] from reading [%d] bytes, retcode [%d]. (%s)", errno, static_cast<int>(sizeof m_record),
                static_cast<int>(n), FsrErrnoText(errno));
        return false;
    }
    m_needsRead = 0;
    return true;
}

uint64_t FsRestoreRestart::getRestartFileNum()
{
    if (m_fd < 0 || !readContents())
        return 0;
    uint64_t n;
    std::memcpy(&n, m_record, sizeof n);
    return n;
}
