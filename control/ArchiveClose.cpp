// The archive close handler: hands the close to the restore head and waits,
// keeping the head alive, until the archive's reader thread has ended.
#include "session/FqnRestore.h"

#include "control/FqnRestoreUNIX.h"
#include "platform/LogWriter.h"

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
    while (!m_stopProcess && !waitForPLThreadToDie())
        KeepAliveRestoreHeadSession();

    // The folder-timestamp handler is closed here once job setup makes one;
    // no job makes one yet.
    return true;
}
