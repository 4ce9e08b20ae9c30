// The restore end: the job's closing steps in their fixed order.
#include "session/FqnRestore.h"

#include "common/FdText.h"
#include "control/FqnRestoreUNIX.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "objects/FsRestoreObject.h"
#include "objects/ProxyRestoreFile.h"
#include "platform/records/EvEvent.h"
#include "platform/records/JobClient.h"
#include "platform/records/LogWriter.h"
#include "platform/records/RestoreTimestampHandler.h"
#include "platform/records/ZBPlatformInfo.h"
#include "sdmrestore/SeekDecisionBase.h"
#include "session/FsRestoreStatistics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

namespace {

bool isPartialRestoreFileAppType(uint64_t appType)
{
    switch (appType) {
    case 5: case 22: case 37: case 61: case 62: case 80: case 103: case 135:
        return true;
    default:
        return false;
    }
}

// Creates a directory and its missing parents; 0 on success.
int CreateSubclientDir(const std::string& dir)
{
    return ZBPI_Base::createDirectories(dir) ? 0 : -1;
}

// Writes `text` as the file `name` of directory `dir`. It is made under a
// fresh name of its own and renamed over `name`, so that whatever stood at
// that name (a link included) is replaced, never written through.
bool WriteFileByRename(const std::string& dir, const char* name, const std::string& text)
{
    std::string dirPath = dir;
    while (dirPath.size() > 1 && dirPath.back() == '/')
        dirPath.pop_back();
    const int dfd = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return false;
    static std::atomic<unsigned> serial{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = std::string(".") + name + "." + std::to_string(::getpid()) + "." + std::to_string(serial++);
        fd = ::openat(dfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    bool ok = fd >= 0 && FsrWriteAll(fd, text.data(), text.size());
    if (fd >= 0)
        ok = ::close(fd) == 0 && ok;
    if (fd >= 0 && (!ok || ::renameat(dfd, temp.c_str(), dfd, name) != 0)) {
        ok = false;
        ::unlinkat(dfd, temp.c_str(), 0);
    }
    ::close(dfd);
    return ok;
}

}  // namespace

bool FqnRestore::OnMsgRestoreEnd()
{
    collectProxyResults();

    if (m_stats && m_unix && (m_unix->IsFsBlockLevelLiveRestore() || m_unix->IsDistributedRestore()) && m_initData) {
        m_initData->numFiles = m_stats->getNumFilesSucceeded() + m_stats->getNumFilesSkipped() +
                               m_stats->getNumFilesFailed();
        if (getAppType() == 0x68) {
            FSR_LOG(0, " MySql Snap stop operation ");
            OnMsgJobEnd(nullptr);
        }
    }

    // Extent-based files get their times once every piece is in place; a
    // stopped job leaves them as they are.
    if (!m_stopReceived) {
        m_unix->SetExtentRestoreAttributePhase(true);
        CYbError err = RunFileExtentRestoreAttributePhase();
        if (err.IsError())
            FSR_LOG(-1, "Failed to run file extent attribute phase. %s", err.AsString(eErrorOutputOneLine).c_str());
        m_unix->SetExtentRestoreAttributePhase(false);
    }

    // Directories' default ACLs, which every name made in them inherits,
    // go on once every item is in place; a stopped job's directories get
    // theirs over what it made.
    ApplyDirectoryDefaultAcls();

    // Directory times go on after every item below them is in place.
    if (m_unix->IsTimestampRestoreEnabled()) {
        const bool distributed = isDistributedRestore();
        if (!distributed) {
            m_event->Debug("FqnRestore::OnMsgRestoreEnd", "Applying timestamps to the restored folders");
            if (!InitializeRestoreTimestampHandler()) {
                FSR_LOG(-1, "Cannot initialize RestoreTimestampHandler");
            } else {
                CYbError err = m_unix->CurrentRestoreTsHandler()->Apply();
                if (err.IsError())
                    FSR_LOG(-1, "%s: [%s]", "Error applying timestamp", err.AsString(eErrorOutputOneLine).c_str());
                else
                    m_event->Debug("FqnRestore::OnMsgRestoreEnd", "Successfully applied folder timestamps");
            }
        }
        if (std::shared_ptr<CRestoreTimestampHandler> handler = m_unix->CurrentRestoreTsHandler()) {
            // Archive closes applied the times of their own directories;
            // a later archive may have changed them since, so a job that
            // did not apply them all above does it here.
            CYbError err = distributed ? handler->Apply() : handler->Close();
            if (err.IsError())
                FSR_LOG(-1, "Cannot close RestoreTimestampHandler : [%s]", err.AsString(eErrorOutputOneLine).c_str());
        }
    }

    const char* subClient = m_initData && m_initData->subClient ? m_initData->subClient : "";
    FSR_LOG(0, "Restore on client [%s] subclient [%s] completed...", m_clientName ? m_clientName : "", subClient);
    if (m_stats) {
        FSR_LOG(0, "File Statistics: Total [%ld], Succeeded [%ld], Skipped [%ld] Failed [%ld]",
                static_cast<long>(m_initData ? m_initData->numFiles : 0),
                static_cast<long>(m_stats->getNumFilesSucceeded()), static_cast<long>(m_stats->getNumFilesSkipped()),
                static_cast<long>(m_stats->getNumFilesFailed()));
        FSR_LOG(0, "Byte Statistics: Total [%lld], Succeeded [%lld], Failed [%lld]",
                static_cast<long long>(m_stats->getNumBytes()), static_cast<long long>(m_stats->getNumBytesSucceeded()),
                static_cast<long long>(m_stats->getNumBytesFailed()));
    }
    FSR_LOG(0, "sending FSR_MSG_RESTORE_END to FSRestoreHead");
    if (m_seekDecision)
        m_seekDecision->printStats();

    if (getAppType() != 11)
        sendMsgToRestoreHead(FSR_MSG_RESTORE_END);

    if (m_stats && FsrIsUnixFileSystemAppType(getAppType()) && m_stats->getNumFilesSucceeded() == 0 &&
        m_stats->getNumFilesFailed() > 0) {
        FSR_LOG(4, "setting JPR for failure");
        if (m_jobClientReady && m_unix->GetGreenplumRestoreOption() == 0)
            m_jobClient->setPendingCause(0x17000074);
    }

    if (m_initData && m_stats && isPartialRestoreFileAppType(getAppType())) {
        const char* client = m_hostClientName.empty() ? ZBPI_Focus::getFocusClientName(true) : m_hostClientName.c_str();
        const char* base = ZBPI_CommClient::getJobResultsDirectory(client ? client : "");
        if (base) {
            char dir[1025];
            int n = std::snprintf(dir, sizeof dir, "%s%sZB_JobResults%s%ld%s0%s%lld%s", base, "/", "/",
                                  static_cast<long>(m_initData->fenwoldNumber), "/", "/",
                                  static_cast<long long>(m_initData->jobId), "/");
            char file[1025];
            int m = n > 0 && static_cast<size_t>(n) < sizeof dir
                        ? std::snprintf(file, sizeof file, "%sPartialRestore.txt", dir)
                        : -1;
            if (m > 0 && static_cast<size_t>(m) < sizeof file && CreateSubclientDir(dir) == 0) {
                char line[96];
                std::snprintf(line, sizeof line, "%llu %llu %ld\n",
                              static_cast<unsigned long long>(m_stats->getNumBytesSucceeded()),
                              static_cast<unsigned long long>(m_stats->getNumCompBytesSucceeded()),
                              static_cast<long>(m_stats->getNumFilesSucceeded()));
                if (WriteFileByRename(dir, "PartialRestore.txt", line))
                    FSR_LOG(4, "Created the file <%s>", file);
            }
        }
    }

    // The reader may still be inside an item (a restore end without a
    // close, or one a stop put behind a wait-for-close): the head has ended
    // its stream above, and the reader disposes of its own item as it ends.
    // Only then is the current object this thread's to close.
    terminateReadPipelineThread();
    while (!m_stopProcess && !waitForPLThreadOrStop())
        KeepAliveRestoreHeadSession();
    if (static_cast<int>(m_pipelineRunning) == 0) {
        endHardLinkGroups(true, "restore end");
        ProcessMissingEOF();
        // A stop that came while no archive was open left no reader to
        // finish the containers of earlier archives.
        if (m_stopReceived)
            failExtentContainersLeftByStop();
    } else {
        FSR_LOG(-1, "The readPipeline thread has not ended; its current item is left to it");
    }
    SetValidateOnlyJPR();

    if (m_factory && (m_factory->getOptions() & 0x20)) {
        if (m_factory->isReboot())
            FSR_LOG(0, "Reboot [%s] to complete restoration of locked files", m_clientName ? m_clientName : "");
        writeResultsEnd();
        if (m_factory->isReboot())
            sendMsgToFIR(FSR_MSG_REBOOT_REQUIRED);
        updateRestoreProgress(1);
    }

    terminateReceiveMsgsThread();
    terminateProcessMsgsThread();
    // The receiver need not wait out its receive to see the flag.
    if (m_firNetwork)
        m_firNetwork->interruptReceive();
    return true;
}

void FqnRestore::ProcessMissingEOF()
{
    if (m_curObject == nullptr)
        return;
    if (m_factory == nullptr || m_event == nullptr ||
        (getAppType() == 0x6a && !(m_setParams && (m_setParams->options & 0x200)))) {
        // Not recorded, but never left open.
        m_curObject->abandonItem();
        m_curObject->closeObject();
        delete m_curObject;
        m_curObject = nullptr;
        return;
    }
    std::string path = m_curObject->getTranslatedPathname();
    FSR_LOG(1, "Missing EOF for %s. Closing...", path.c_str());
    // A piece of an extent-based file fails its container, as its end of
    // file would have reported it.
    const bool extentItem = m_extentItemOpen;
    const bool container = extentItem && (m_extentItemHeader.h_flags & KJ_FLAG_CONTAINER);
    const std::string stream = extentItem ? reportExtentItemLeftOpen() : std::string();
    // A proxy client's item ends badly there, and the client's report of it
    // is its one line.
    const bool proxy = isProxyClientDestination() && m_proxyRestore;
    if (auto* proxyItem = proxy ? dynamic_cast<ProxyRestoreFile*>(m_curObject) : nullptr)
        proxyItem->endBadly();
    // An item without its end of file is not whole.
    m_curObject->abandonItem();
    m_curObject->closeObject();
    if (m_factory->getErrCode() == 0)
        m_factory->setErrCode(0x1700003e);
    if (!proxy || !takeProxyItemReports(path))
        HandleRestoreFileUpdate(path.c_str(), static_cast<int>(m_factory->getErrCode()), nullptr, stream);
    delete m_curObject;
    m_curObject = nullptr;
    if (container)
        m_accountCurrentFile = true;
}

void FqnRestore::SetValidateOnlyJPR()
{
    if (m_factory && m_stats && m_jobClient && m_factory->getValidateOnlyOption() && m_stats->getNumFilesFailed() > 0)
        m_jobClient->setPendingCause(0x17000091);
}
