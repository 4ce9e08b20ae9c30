// The archive close handler: hands the close to the restore head and waits,
// keeping the head alive, until the archive's reader thread has ended, then
// writes out the directory times recorded meanwhile.
#include "session/FqnRestore.h"

#include "control/FqnRestoreUNIX.h"
#include "platform/records/LogWriter.h"
#include "platform/records/RestoreTimestampHandler.h"

#include <cstdlib>

bool FqnRestore::OnMsgCloseArchive()
{
    const uint64_t appType = getAppType();
    if ((appType == 0x68 || appType == 0x7d) && m_ignoreMsgsForRevert)
        m_ignoreMsgsForRevert = false;

    if (!m_archiveOpen) {
        FSR_LOG(0, "Ignoring Close messages because no archive file is open.");
        return true;
    }

    FSRSeekArchiveArray& batch = m_unix->GetSeekBatch();
    if (m_proxyClientDestination && batch.count > 0) {
        FSR_LOG(3, "Sending %u seek messages to MA", batch.count);
        if (!OnMsgSeekToOffset(&batch))
            return false;
        for (uint32_t i = 0; i < batch.count; ++i) {
            std::free(batch.entries[i].name);
            batch.entries[i] = FSRSeekArchive();
        }
        batch.count = 0;
    }

    sendMsgToRestoreHead(FSR_MSG_CLOSE_ARCHIVE);
    FSR_LOG(0, "Waiting for readPipeline thread to exit...");
    while (!m_stopProcess && !waitForPLThreadOrStop())
        KeepAliveRestoreHeadSession();

    // The times recorded for this archive's directories are written out;
    // the restore end sets them all again after the last archive.
    if (std::shared_ptr<CRestoreTimestampHandler> handler = m_unix->CurrentRestoreTsHandler()) {
        CYbError err = handler->Close();
        if (err.IsError())
            FSR_LOG(-1, "Cannot close RestoreTimestampHandler : [%s]", err.AsString(eErrorOutputOneLine).c_str());
    }
    return true;
}
