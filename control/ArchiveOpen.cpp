// The archive open handler: opens an archive file through the facade, starts
// its pipeline-reader thread and hands the request on to the restore head.
#include "session/FqnRestore.h"

#include "archive/FsRestoreArchive.h"
#include "control/FqnRestoreUNIX.h"
#include "platform/records/EvEvent.h"
#include "platform/records/JobClient.h"
#include "platform/records/LogWriter.h"
#include "platform/host/ZbThread.h"

#include <cerrno>
#include <cstring>

void FqnRestore::endPreviousPipelineThread()
{
    if (m_pipelineThread == nullptr || static_cast<int>(m_pipelineRunning) == 0)
        return;
    // An open without a close of the archive before. That reader is ended,
    // and its head's stream with it, before anything of the new archive is
    // set up: it would otherwise read the new archive's buffers, or wait for
    // them without end, and two readers never share the session.
    FSR_LOG(0, "The readPipeline thread of the previous archive is still running; ending it");
    terminateReadPipelineThread();
    // The head it reads from ends its stream at once (the reader may be
    // waiting in it for an instruction that will not come).
    if (m_archive->isZBArchive())
        sendMsgToRestoreHead(FSR_MSG_STOP);
    while (!m_stopProcess && !waitForPLThreadOrStop())
        KeepAliveRestoreHeadSession();
    if (static_cast<int>(m_pipelineRunning) == 0)
        m_pipelineThread->join();
}

bool FqnRestore::OnMsgOpenArchive(FSROpenArchive* request)
{
    if (request == nullptr) {
        FSR_LOG(-1, "FSR_MSG_OPEN_ARCHIVE without its record; not opened");
        sendMsgToFIR(FSR_MSG_FAILURE);
        return false;
    }

    OpenArgs_t args;
    OpenRet_t ret;
    bool consumed = false;
    if (CheckAndDoRevertForDB(request, consumed) != 0) {
        FSR_LOG(0, "Failure in doing revert check OR Operation.");
        return false;
    }
    if (consumed) {
        FSR_LOG(0, "Revert success");
        m_ignoreMsgsForRevert = true;
        return true;
    }

    if (!sendProxyJobStart())
        return false;

    endPreviousPipelineThread();
    if (static_cast<int>(m_pipelineRunning) != 0) {
        // The job ends meanwhile (its stop flag is set) and the reader has not
        // let go yet: nothing of this archive is set up under it.
        FSR_LOG(-1, "The previous archive's reader did not end; archive %lu not opened",
                static_cast<unsigned long>(request->archiveId));
        sendMsgToFIR(FSR_MSG_FAILURE);
        return false;
    }

    FSR_LOG(0, "Opening archive <%ld %ld %ld %ld> with copyPrecdence = %lu", static_cast<long>(request->archiveFirstId),
            static_cast<long>(request->archiveGroupId), static_cast<long>(request->archiveId),
            static_cast<long>(request->copyId), static_cast<unsigned long>(m_initData->copyId));
    args.archiveFileId = request->archiveId;
    args.archiveGroupId = request->archiveGroupId;
    args.appNumber = m_initData->appNumber;
    args.fenwoldId = static_cast<int32_t>(request->archiveFirstId);
    args.copyPrecedence = m_initData->copyId;
    args.jobId = static_cast<uint64_t>(m_initData->jobId);

    const char* src = m_initData->sourceMachine;
    const char* dst = m_initData->destMachine;
    if (std::strcmp(src ? src : "", dst ? dst : "") == 0) {
        FSR_LOG(0, "Same-machine restore: srcMach = %s destMach = %s", src ? src : "NULL", dst ? dst : "NULL");
    } else {
        FSR_LOG(0, "Cross-machine restore: srcMach = %s destMach = %s", src ? src : "NULL", dst ? dst : "NULL");
        m_crossMachineRestore = true;
    }

    EnableRestoreOptimization();
    m_archiveOpen = 0;

    int rc = m_archive->open(&args, &ret);
    if (rc == 0) {
        m_archFileAppType = ret.appType;
        request->copyId = ret.copyId;
        {
            std::lock_guard<std::mutex> g(m_headSendMutex);
            m_headSession = ret.headSession;
        }

        FSR_LOG(0, "Launching the readPipeline thread...");
        enableReadPipelineThread();
        if (!launchReadPipelineThread(&FqnRestore::readPipelineStatic)) {
            int err = errno;
            *m_event << static_cast<unsigned long long>(err);
            m_event->CriticalEvent(0x1700002a, 0, 0);
            FSR_LOG(-1, "Error [%lu] while spawning a thread", static_cast<unsigned long>(err));
            sendMsgToFIR(FSR_MSG_FAILURE);
            setFailureReason("Restore: Failed to spawn a read pipeline thread. Possible Cause: Insufficient system "
                             "resources.");
            if (m_jobClientReady) {
                *m_jobClient << static_cast<unsigned long long>(err);
                m_jobClient->setPendingCause(0x1700002a);
            }
            terminateOnFatalError();
            return false;
        }

        FSR_LOG(3, "sendMsgToRestoreHead %p with archiveId:%lu copyId:%lu", static_cast<void*>(request),
                static_cast<unsigned long>(request->archiveId), static_cast<unsigned long>(request->copyId));
        zbsDatabuf data;
        data.len = FSR_LEN_OPEN_ARCHIVE_FWD;
        data.buf = request;
        if (!sendMsgToRestoreHead(FSR_MSG_OPEN_ARCHIVE, &data)) {
            // Nobody would ever feed the reader or answer the peer: the peer
            // hears of the failure and the reader is ended.
            FSR_LOG(-1, "Could not hand the open of archive %lu to the restore head; ending its reader",
                    static_cast<unsigned long>(request->archiveId));
            sendMsgToFIR(FSR_MSG_FAILURE);
            terminateReadPipelineThread();
            while (!m_stopProcess && !waitForPLThreadOrStop())
                KeepAliveRestoreHeadSession();
            if (static_cast<int>(m_pipelineRunning) == 0)
                m_pipelineThread->join();
            return false;
        }
        sendMsgToFIR(FSR_MSG_SUCCESS);
        m_archiveOpen = 1;
        return true;
    }

    FSR_LOG(-1, "Error %d when opening archive <%ld %ld %ld>", rc, static_cast<long>(request->archiveFirstId),
            static_cast<long>(request->archiveGroupId), static_cast<long>(request->archiveId));
    if (!m_archive->isPipeLineRunning()) {
        FSR_LOG(0, "Pipeline is not running. Reset head session object");
        std::lock_guard<std::mutex> g(m_headSendMutex);
        m_headSession = nullptr;
    }
    const uint64_t options = m_setParams ? m_setParams->options : 0;
    if (m_failOnSeekFailure == 0 && (options & 0x4000000)) {
        sendMsgToFIR(FSR_MSG_FAILURE);
        return true;
    }
    if (!(options & 0x100)) {
        sendMsgToFIR(FSR_MSG_SUCCESS);
        m_event->MajorEvent(0x18000032, 0, 0);
        m_archiveOpen = 0;
        return true;
    }
    setFailureReason("Restore: Archive file cannot be opened. Possible causes: Services down on Vovivodo, lost "
                     "network connectivity to Vovivodo.");
    if (m_jobClientReady)
        m_jobClient->setPendingCause(0x1c0000dd);
    sendMsgToFIR(FSR_MSG_FAILURE);
    terminateOnFatalError();
    return false;
}
