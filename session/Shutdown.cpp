// Job failure, the waits for the worker threads and finalize.
#include "session/FqnRestore.h"

#include "archive/FsRestoreArchive.h"
#include "control/FqnRestoreUNIX.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "platform/host/FXMisc.h"
#include "platform/records/EvEvent.h"
#include "platform/records/JobClient.h"
#include "platform/records/JobJournal.h"
#include "platform/volumes/KJHSM.h"
#include "platform/records/LogWriter.h"
#include "platform/proxy/ProxyRestore.h"
#include "platform/records/ZBPlatformInfo.h"
#include "platform/host/ZbThread.h"

void FqnRestore::terminateOnFatalError()
{
    std::string reason = getFailureReason();
    if (!reason.empty())
        FSR_LOG(-1, "Restore: Job Failure reason is %s.", reason.c_str());
    // finalize2 reads this flag later to choose between the failure branch and the end message.
    m_fatalError = 1;
    terminateReceiveMsgsThread();
    terminateProcessMsgsThread();
    terminateReadPipelineThread();
    // A thread blocked in a receive does not look at a stop flag, so the receive itself is
    // interrupted.
    if (m_firNetwork)
        m_firNetwork->interruptReceive();
    // At most one stop reaches the restore head per job.
    if (m_unix->TestAndSetStopMsgSent()) {
        FSR_LOG(0, "Sending FSR_MSG_STOP");
        // The send can fail and call terminateOnFatalError again. The claim above is already taken
        // by then, so that inner call sends nothing and the recursion ends. For the same reason a
        // failed stop is not tried again.
        sendMsgToRestoreHead(FSR_MSG_STOP);
    }
}

void FqnRestore::terminateReadPipelineThread()
{
    // Also ends a reader that waits for the proxy client.
    if (isProxyClientDestination() && m_proxyRestore) {
        FSR_LOG(0, "calling onCloseArchive");
        m_proxyRestore->onCloseArchive();
    }
    // This only asks the reader to stop; finalize2 waits for the thread and joins it.
    m_stopPipeline = 1;
}

bool FqnRestore::waitForPLThreadToDie()
{
    // One call waits at most 10,000 ms. False means the thread was still running when the time was
    // up, so a caller that needs the end must call again.
    return m_pipelineRunning.waitWhile(1, 10000) == 0;
}

bool FqnRestore::waitForPLThreadOrStop()
{
    // The stop is set before terminateProcessMsgsThread broadcasts on this
    // monitor, and read here under it: a stop is never missed.
    return m_pipelineRunning.waitUntil([this](int running) { return running == 0 || m_stopProcess != 0; },
                                       10000) == 0;
}

bool FqnRestore::waitForPRThreadToDie()
{
    return m_processRunning.waitWhile(1, 10000) == 0;
}

void FqnRestore::finalize()
{
    finalize2();
}

// Ends the job in a fixed order. The reader is joined and the pipeline closed first, then stubs
// are reported and the outcome is decided and sent. Shares, the sync-scan lock, the proxy
// connection and job control are released after that, whether the job succeeded or failed, and
// endRestoreAsUser comes last.
void FqnRestore::finalize2()
{
    m_perf.StopPerfCounters("FqnRestore::finalize", "For All The Files", true, true, -1);

    if (m_jobClientReady && m_failedItemSeen) {
        m_jobClient->setPendingCause(0x1700005f);
        // Cleared once reported, so another pass would not set the same cause again.
        m_failedItemSeen = false;
    }

    if (m_archive) {
        if (m_pipelineThread) {
            FSR_LOG(0, "Waiting (%d sec.) for PL thread to end", 300);
            bool ended = false;
            // The bounded wait only decides whether the warning is logged. The join below runs
            // either way and has no time limit, so a reader that does not end holds the job here.
            for (int i = 0; i < 300 && !ended; ++i)
                ended = waitForPLThreadToDie();
            if (!ended)
                FSR_LOG(-1, "PL thread not finished. Waiting for it to end before closing the pipeline.");
            // Never killed: a worker thread is always joined.
            m_pipelineThread->join();
        }
        FSR_LOG(0, "Closing pipeline...");
        // Closed only after the join, because a running reader could still be using the pipeline.
        m_archive->closePipeline();
    }

    // Only a client with an HSM layer has stubs to warn of.
    if (FsrIsUnixFileSystemAppType(getAppType()) && m_hsmContext && KJHSMLowLevelCtx::hasProvider() &&
        m_hsmContext->getuseDriver() == 2 && m_stubNotRestored) {
        std::string mounts;
        const char* dest = m_setParams && m_setParams->destPath ? m_setParams->destPath : "";
        // Without option bit 0x8 the mount points come from the HSM object of the destination,
        // which is looked up on first need and kept. With the bit set, the destination path itself
        // is reported.
        if (!(m_setParams && (m_setParams->options & 0x8))) {
            if (m_hsmDriverlessObject == nullptr)
                m_hsmDriverlessObject = m_hsmContext->getByFileName(dest);
            if (m_hsmDriverlessObject == nullptr)
                FSR_LOG(-1, "Error creating HVR object for %s", dest);
            else
                mounts = m_hsmDriverlessObject->getNonXATTRmountPoints();
        } else {
            mounts = dest;
        }
        // With no mount point to name, no event is raised and m_stubNotRestored stays set.
        if (!mounts.empty()) {
            *m_event << mounts;
            m_event->MajorEvent(0x17000072, 0, 0);
            FSR_LOG(0, "%s", (" Stubs were not restored to mount point(s) " + mounts + ". ").c_str());
            if (m_jobClient)
                m_jobClient->setPendingCause(0x17000072);
            m_stubNotRestored = false;
        }
    }

    FSR_LOG(0, "[%d] [%d] [%d]", static_cast<int>(m_fatalError), static_cast<int>(m_stopReceived),
            m_restoreEndOnStop);
    // m_restoreEndOnStop overrides both failure flags: with m_fatalError at 1 and
    // m_restoreEndOnStop true, the else branch runs and the peer still gets FSR_MSG_RESTORE_END.
    if ((m_fatalError || m_stopReceived) && !m_restoreEndOnStop) {
        FSR_LOG(0, "Restore failed");
    } else {
        // Partial success changes only what the job client is told. Factory option 0x100, the
        // listed application types and a distributed restore each hold that report back, but the
        // end message below goes out regardless.
        if (m_partialSuccess && !(m_factory && (m_factory->getOptions() & 0x100))) {
            switch (getAppType()) {
            case 5: case 22: case 37: case 61: case 62: case 80: case 103: case 135:
                FSR_LOG(0, "PARTIAL SUCCESS encountered for DB restores.");
                break;
            default:
                if (isDistributedRestore()) {
                    FSR_LOG(0, "Skip PARTIAL SUCCESS message to JM for Distributed Restore");
                } else {
                    unsigned long skip = 0;
                    // A missing setting counts as 0, so only a stored non-zero value suppresses
                    // the report.
                    if (!ZBPlatformInfo::getNumber("iStorlet", "nSkipJMPartialSuccess", skip) || skip == 0) {
                        if (m_jobClient)
                            m_jobClient->complete(3, 1, 0);
                    } else {
                        FSR_LOG(0, "Skip PARTIAL SUCCESS message to JM");
                    }
                }
                break;
            }
        }
        FSR_LOG(0, "Restore successful - sending FSR_MSG_RESTORE_END");
        sendMsgToFIR(FSR_MSG_RESTORE_END);
        if (IsSyncRestore() && m_jobCtrlClient) {
            // The focus, not the client name: only "Tessal/<focus>/" names
            // the section the set-up wrote the setting into.
            const char* focus = ZBPI_Focus::getFocus();
            std::string section = std::string("Tessal/") + (focus ? focus : "") + "/" + "FileSystemAgent";
            // Only this branch removes the setting; a job that takes the failure branch leaves it
            // in place here.
            if (!ZBPlatformInfo::delRegField(section, "sSyncRestoreInProgress"))
                FSR_LOG(-1, "Failed to removed regKey=%s from section=%s, FULLKEY=%s", "sSyncRestoreInProgress",
                        "FileSystemAgent", section.c_str());
        }
    }

    FXMisc::WaitForHookFile("sync_restore.hook", static_cast<uint32_t>(getJobID()), 0);
    unmountShares();
    if (IsSyncRestore()) {
        CYbError err = m_unix->unLockSyncScan();
        if (err.IsError())
            FSR_LOG(-1, "Job %lld: failed to release the sync-scan lock: %s", getJobID(),
                    err.AsString(eErrorOutputOneLine).c_str());
    }
    m_unix->DisconnectSkiffProxyApiConnection();
    if (m_jobCtrlClient && !m_jobCtrlClient->finishedWorkWithoutExit(120000))
        FSR_LOG(-1, "Error in unregistering job control for the job %lld", getJobID());
    // A job that failed before it learned its id still leaves its events.
    if (m_event == nullptr || m_event->getJobId() == 0)
        JobJournal::flushUnassigned();
    endRestoreAsUser();
}
