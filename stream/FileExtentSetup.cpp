// The job's file-extent handler and the test seam of the stream modes.
#include "control/FqnRestoreUNIX.h"
#include "platform/records/FileExtentRestoreHandler.h"
#include "platform/records/LogWriter.h"
#include "platform/records/StoreResults.h"
#include "session/FqnRestore.h"

#include <memory>

// Needs m_results first, because the handler's directory comes from it. The handler is built and
// initialized locally and handed to m_unix only on success, so a failed start leaves the pointer
// held there unchanged.
CYbError FqnRestore::InitializeFileExtentRestoreHandler()
{
    if (m_results == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 0x57, "StoreResults object is null.");
    auto handler = std::make_shared<FILEEXTENT_RESTORE::CFileExtentRestoreHandler>();
    CYbError err = handler->Initialize(
        m_results->getDirectory(), isDistributedRestore(),
        [this](uint64_t code, zbsDatabuf* data) { return sendMsgToFIR(code, data); },
        FILEEXTENT_RESTORE::CFileExtentRestoreHandler::MessageHandler(), 1);
    if (err.IsError()) {
        FSR_LOG(-1, "Failed to initialize FileExtent restore handler. Error=[%s].",
                err.AsString(eErrorOutputOneLine).c_str());
        return err.Push(FXLOC);
    }
    m_unix->SetFileExtentRestoreHandlerPtr(handler);
    return CYbError::Success();
}

// Overwrites each listed mode on every call, including those the caller did not mean to change:
// passing only extentBased as true also writes the other fields' current values.
void FqnRestore::SetStreamModesForTesting(const StreamModesForTesting& modes)
{
    m_unix->m_bSnapArchive = modes.snapArchive;
    m_unix->m_bFsBlockLevelLiveRestore = modes.liveBlockLevel;
    m_unix->m_bUseIndexingV2 = modes.indexingV2;
    m_unix->m_bSkiffSyncRestore = modes.skiffSync;
    m_unix->m_bSkiffDownloadRestore = modes.skiffDownload;
    m_unix->m_bContentIndexingRestore = modes.contentIndexing;
    m_unix->m_bExtentBasedRestore = modes.extentBased;
    m_unix->m_bDistributedTimestampRestore = modes.distributedTimestamp;
    m_unix->m_bAclPassthroughDisabled = modes.aclPassthroughDisabled;
    m_unix->m_bCacheDBRestore = modes.cacheDb;
}
