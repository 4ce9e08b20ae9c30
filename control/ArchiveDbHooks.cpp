// The database hooks of the archive road: the snapshot revert of a MySQL or
// PostgreSQL snapshot restore, asked for at archive open, and the MySQL
// index metadata fetch.
#include "session/FqnRestore.h"

#include "control/DbJobHooks.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "platform/records/EvEvent.h"
#include "platform/records/JobClient.h"
#include "platform/records/LogWriter.h"
#include "platform/records/TaskOptions.h"
#include "platform/volumes/ZBSnapClientAPI.h"
#include "session/FsRestoreStatistics.h"

namespace {

// Tested against the factory's options for type 0x7d alone; a set bit turns the revert off and
// leaves the ordinary archive open to run.
constexpr uint64_t kPostgresLogRestore = 0x1000000;
// Goes out twice for one failure, as the critical event and as the job's pending cause, so both
// must carry the same code.
constexpr unsigned kSnapshotUnavailable = 0x17000075;

}  // namespace

// The result has three forms. A return of 0 with reverted untouched means the caller goes on with
// a normal open; 0 with reverted true means the volumes are back and the peer has been answered;
// -1 means the open must stop. OnMsgOpenArchive sends nothing itself after -1, so an answer the
// peer needs has to be sent from in here. The caller must pass reverted as false, since it is
// written on success alone.
int FqnRestore::CheckAndDoRevertForDB(FSROpenArchive* request, bool& reverted)
{
    FSR_LOG(0, "Enter.");
    if (request == nullptr) {
        FSR_LOG(-1, "Invalid argument: FSROpenArchive is NULL");
        return -1;
    }
    const uint64_t appType = getAppType();
    if (appType != 0x68 && appType != 0x7d)
        return 0;
    // A missing factory is treated like a log restore: no revert, and the open goes on. Type 0x68
    // does not pass through this test.
    if (appType == 0x7d && (m_factory == nullptr || (m_factory->getOptions() & kPostgresLogRestore) != 0)) {
        FSR_LOG(0, "PostgreSQL Log Restore job");
        return 0;
    }
    const std::shared_ptr<EvRstTask> task = restoreTask(false);
    if (!task->isLoaded()) {
        FSR_LOG(-1, "The restore task of job %lld cannot be read", getJobID());
        // The open is not done; the peer waits for an answer to it.
        sendMsgToFIR(FSR_MSG_FAILURE);
        return -1;
    }
    bool revert = false;
    // An option that cannot be read counts as "no revert" and the open continues, whereas a task
    // that cannot be loaded, just above, fails the open.
    if (task->getOptionBool(kRevertRestoreOption, revert) != 0) {
        FSR_LOG(0, "Error retrieving option ER_EX_REVERT_RESTORE option. Will assume non-revert restore");
        return 0;
    }
    FSR_LOG(0, "revert option is %s taskId = %lld", revert ? "set" : "not set", getJobID());
    if (!revert)
        return 0;

    FSR_LOG(0, "Archive <%ld %ld %ld> with copy=%lu, jobId=%lld currentJobId=%lld",
            static_cast<long>(request->archiveFirstId), static_cast<long>(request->archiveGroupId),
            static_cast<long>(request->archiveId), static_cast<unsigned long>(m_initData->copyId), getJobID(),
            getJobID());
    FSR_LOG(0, "Attempting revert ...");
    // One record serves both the lookup and the revert, so the ids set here decide which snapshot
    // is looked for and which is put back.
    SMVolSnapInfo info;
    info.setJobId(static_cast<int>(static_cast<uint32_t>(m_initData->jobId)));
    info.setArchFileId(static_cast<int>(static_cast<uint32_t>(request->archiveId)));
    info.setFenwoldId(static_cast<int>(static_cast<uint32_t>(request->archiveFirstId)));
    info.setCopyParam(static_cast<int>(static_cast<uint32_t>(m_initData->copyId)));
    info.setRetrieveValidFlags(0x1E);

    const std::shared_ptr<ZBSnapClientAPI> snaps = ZBSnapClientAPI::client();
    // The lookup comes first, so that a missing snapshot ends the job before a revert is
    // attempted.
    if (!snaps->getVolumeSnaps(info)) {
        FSR_LOG(-1, "Archive <%ld %ld %ld>", static_cast<long>(request->archiveFirstId),
                static_cast<long>(request->archiveGroupId), static_cast<long>(request->archiveId));
        m_event->CriticalEvent(kSnapshotUnavailable, 0, 0);
        FSR_LOG(-1, "The snapshot is not available for revert restore");
        if (m_jobClientReady && m_jobClient)
            m_jobClient->setPendingCause(kSnapshotUnavailable, nullptr, false, 300, 0, 0, 0, false, 0, 0, 0, 0);
        setFailureReason("Restore: The snapshot is not available for revert restore.");
        // No answer to the open: the end of the job tells the peer.
        terminateOnFatalError();
        return -1;
    }
    // Here 0 means failure, the opposite of this method's own return value.
    if (snaps->revertVolumeSnaps(info) == 0) {
        FSR_LOG(-1, "Failed to revert snapshot for ArchFile");
        // The failure reason is set when the client gives a text for it; with an empty one the
        // peer's failure message and the end of the job are what remain.
        if (!snaps->lastError().empty())
            setFailureReason(("Restore: The volumes could not be reverted: " + snaps->lastError()).c_str());
        sendMsgToFIR(FSR_MSG_FAILURE);
        terminateOnFatalError();
        return -1;
    }
    // The caller skips the archive open after a revert, so no file is restored one by one; the
    // job's whole file count is booked as succeeded instead.
    m_stats->setFilesSucceeded(m_initData->numFiles);
    // Makes OnMsgOpenArchive return before it touches the facade or the reader thread. The ignore
    // flag set next stays on until OnMsgCloseArchive clears it for the same two application types.
    reverted = true;
    // Set before the answer: what the peer sends after it is ignored.
    m_ignoreMsgsForRevert = true;
    sendMsgToFIR(FSR_MSG_SUCCESS);
    return 0;
}
