// The list of PostgreSQL log files a log restore brought back, left in the
// job's results for the database agent.
#include "control/FqnRestoreUNIX.h"

#include "common/FdText.h"
#include "objects/FsRestoreObject.h"
#include "platform/records/EvEvent.h"
#include "platform/records/LogWriter.h"
#include "platform/records/StoreResults.h"
#include "session/FqnRestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

int FqnRestoreUNIX::copyLogFilesList(long long jobId)
{
    const FSRInitData* init = m_pRestore ? m_pRestore->getInitData() : nullptr;
    const uint32_t fenwold = init ? static_cast<uint32_t>(init->fenwoldNumber) : 2;
    // The job's own results directory, which the results file made: the
    // list is never the reason a directory appears.
    const std::string path =
        StoreResults::JobDirectory(fenwold, jobId) + "postgresLog_" + std::to_string(jobId);
    FSR_LOG(0, "Opening [%s] to write name of files restored", path.c_str());
    // An earlier list is overwritten in place, but only a file of its own:
    // never a link, a FIFO or an inode shared with another name.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || ::ftruncate(fd, 0) != 0)) {
        const int e = errno ? errno : EINVAL;
        ::close(fd);
        fd = -1;
        errno = S_ISREG(st.st_mode) && st.st_nlink == 1 ? e : EINVAL;
    }
    if (fd < 0) {
        FSR_LOG(-1, "Failed to open file [%s] for write. Error:%d", path.c_str(), errno);
        return -1;
    }
    std::string text;
    for (const std::string& name : m_pgLogFileNames) {
        FSR_LOG(2, "Writing [%s]", name.c_str());
        text += name;
        text += '\n';
    }
    if (!FsrWriteAll(fd, text.data(), text.size()))
        FSR_LOG(-1, "Writing [%s] failed: %d", path.c_str(), errno);
    ::close(fd);
    return 0;
}

void FqnRestore::writePostgresLogList()
{
    // The reader appends to the list without a lock: it is read only once
    // the reader has ended, which the stop that brought us here asked for.
    bool ended = false;
    for (int i = 0; i < 30 && !ended; ++i)
        ended = waitForPLThreadToDie();
    if (!ended) {
        FSR_LOG(-1, "CopyLogFilesList failed to copy list of log files to temp file.");
        return;
    }
    if (m_unix->m_pgLogFileNames.empty())
        return;
    if (m_unix->copyLogFilesList(m_event ? m_event->getJobId() : getJobID()) != 0)
        FSR_LOG(-1, "CopyLogFilesList failed to copy list of log files to temp file.");
}

void FqnRestore::dropFailedPostgresLogItem(FsRestoreObject* object)
{
    std::vector<std::string>& list = m_unix->m_pgLogFileNames;
    if (object != nullptr && !list.empty() && list.back() == object->getTranslatedPathname())
        list.pop_back();
}
