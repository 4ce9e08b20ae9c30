// Handlers whose behaviour on this platform is fixed and small, and the
// plain answers of those that the job-setup, archive and stream parts of the
// engine replace as they are built. Each of the latter logs that the message
// was not acted on, so a job that depends on one shows why it did nothing.
#include "session/FqnRestore.h"

#include "control/FqnRestoreUNIX.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "platform/EvEvent.h"
#include "platform/LogWriter.h"
#include "session/FsRestoreStatistics.h"

namespace {
void notActedOn(const char* what)
{
    FSR_LOG(-1, "%s is not available in this build; message not acted on", what);
}
}  // namespace

// ---- fixed on this platform ----

void FqnRestore::ProcessPlFsPreHdr(FSRPreHeader*, KJFileHeader*) {}
void FqnRestore::OnBufferPlFsBadEof(void*, KJFileHeader*) {}
void FqnRestore::OnBufferPlVSDiskInfo(void*, int) {}
void FqnRestore::OnBufferPlVSVolHeaderInfo(void*, int) {}
void FqnRestore::OnBufferPlVSVolHeaderMetadata(void*, int) {}
void FqnRestore::OnBufferPlVSVolHeaderMetadataEof(void*, int) {}
void FqnRestore::OnBufferPlDmSiLink(void*, int) {}
void FqnRestore::OnBufferPlFsCldedup(void*, int) {}
void FqnRestore::OnBufferPlFSSystemStateItemMetadataHdr(void*, int) {}
bool FqnRestore::OnBufferAFileOpened(void*) { return true; }

void FqnRestore::OnBufferPlFsExtents(void*, int) { FSR_LOG(0, "Don't know how to handle PL_FS_EXTENTS buffer"); }
void FqnRestore::OnBufferPlFsExtentData(void*, int) { FSR_LOG(0, "Don't know how to handle PL_FS_EXTENT_DATA buffer"); }
void FqnRestore::OnBufferPlSdmParameters(void*, int) { FSR_LOG(0, "Don't know how to handle PL_SDM_PARAMERTERS buffer"); }
void FqnRestore::OnBufferPlSdmPadding(void*, int) { FSR_LOG(0, "Don't know how to handle PL_SDM_PADDING buffer"); }

void FqnRestore::OnBufferPlFsHiWaterMark()
{
    sendMsgToFIR(FSR_MSG_HI_WATER_MARK);
}

void FqnRestore::OnBufferPlFsLoWaterMark()
{
    sendMsgToFIR(FSR_MSG_LO_WATER_MARK);
}

bool FqnRestore::OnMsgJobStart(zbsDatabuf_v2*)
{
    FSR_LOG(0, "nothing to be done here.");
    return true;
}

bool FqnRestore::OnMsgJobEnd(zbsDatabuf_v2*)
{
    FSR_LOG(0, "nothing to be done here.");
    return true;
}

// ---- replaced as the rest of the engine is built ----

void FqnRestore::sortPathnames(FSRSrcPath*) {}
void FqnRestore::sortPathnamesCase(FSRSrcPath*) {}
void FqnRestore::OnBufferPlFsHdr(void*, KJFileHeader*, FSRPreHeader*) { notActedOn("PL_FS_HDR"); }
void FqnRestore::OnBufferPlFsOptHdr(void*, int) { notActedOn("PL_FS_OPT_HDR"); }
void FqnRestore::OnBufferPlFsOptHdr2(void*, int) { notActedOn("PL_FS_OPT_HDR2"); }
void FqnRestore::OnBufferPlFsOptHdr3(void*, int) { notActedOn("PL_FS_OPT_HDR3"); }
void FqnRestore::OnBufferPlFsOptHdr4(void*, int) { notActedOn("PL_FS_OPT_HDR4"); }
void FqnRestore::OnBufferPlFsIndexHdr(void*, int) { notActedOn("PL_FS_INDEX_HDR"); }
void FqnRestore::OnBufferPlData(void*, int) { notActedOn("PL_DATA"); }
void FqnRestore::OnBufferPlFsEof(void*, KJFileHeader*) { notActedOn("PL_FS_EOF"); }
void FqnRestore::OnBufferPlFsReadErr(void*) { notActedOn("PL_FS_READ_ERR"); }
void FqnRestore::OnBufferPlHole(void*) { notActedOn("PL_HOLE"); }
void FqnRestore::OnBufferPlFSProbeReply(void*, int) { notActedOn("PL_FS_PROBE_REPLY"); }
uint32_t FqnRestore::readPipeline()
{
    notActedOn("Archive reading");
    m_pipelineRunning = 0;
    return 0;
}

bool FqnRestore::OnMsgOpenArchive(FSROpenArchive*)
{
    notActedOn("FSR_MSG_OPEN_ARCHIVE");
    sendMsgToFIR(FSR_MSG_FAILURE);
    return false;
}
bool FqnRestore::OnMsgPreOpenArchive(FSRPreOpenArchive*)
{
    notActedOn("FSR_MSG_PRE_OPEN_ARCHIVE");
    return false;
}
bool FqnRestore::OnMsgCloseArchive()
{
    notActedOn("FSR_MSG_CLOSE_ARCHIVE");
    return false;
}
bool FqnRestore::OnMsgSeekToOffset(FSRSeekArchiveArray*)
{
    notActedOn("FSR_MSG_SEEK_TO_OFFSET");
    return false;
}
bool FqnRestore::OnMsgSeekToOffset10(FSRSeekArchiveArray_10*)
{
    notActedOn("FSR_MSG_SEEK_TO_OFFSET_10");
    return false;
}
bool FqnRestore::OnMsgSeekToOffset10V2(FSRSeekArchiveArray_10_V2*)
{
    notActedOn("FSR_MSG_SEEK_TO_OFFSET_10_V2");
    return false;
}
bool FqnRestore::OnMsgSnapSrc(FSRSnapSrcPath*)
{
    notActedOn("FSR_MSG_SNAP_SRC_PATH");
    return false;
}
bool FqnRestore::OnMsgSnapSrcArray(FSRSnapSrcPathArray*)
{
    notActedOn("FSR_MSG_SNAP_SRC_PATH_ARRAY");
    return false;
}
int FqnRestore::openResultsFile() { return -1; }
bool FqnRestore::OnMsgSetParams(FSRSetParams*)
{
    notActedOn("FSR_MSG_SET_PARAMS");
    return false;
}
bool FqnRestore::OnMsgSrcPath(FSRSrcPath*)
{
    notActedOn("FSR_MSG_SRC_PATH");
    return false;
}
void FqnRestore::updateRestoreProgress(int) {}
void FqnRestore::SendRestoreProgress(int) {}
void FqnRestore::PopulateRestoreProgress_5_9(int, FSRProgressReport_5_9&) {}
void FqnRestore::SendRestoreProgress_5_9(int) {}
void FqnRestore::PopulateRestoreProgress_11_14(int, FSRProgressReport_11_14&) {}
void FqnRestore::SendRestoreProgress_11_14(int) {}

void FqnRestore::HandleRestoreFileUpdate(const char* path, int error, FsRestoreObject* object,
                                         const std::string& stream)
{
    HandleRestoreFileUpdate(path, error, std::string(), object, stream);
}

// Counts the item; results lines and the full classification of result
// codes come with the stream road.
void FqnRestore::HandleRestoreFileUpdate(const char* path, int error, const std::string&, FsRestoreObject*,
                                         const std::string&)
{
    auto_lock guard(&m_unix->GetResultsLock(), true);
    if (m_stats) {
        if (error == 0)
            m_stats->fileSucceeded();
        else
            m_stats->fileFailed();
    }
    FSR_LOG(2, "Item [%s] ended with code 0x%x", path ? path : "", static_cast<unsigned>(error));
    ResetRestoreStatsCurFileSizeAndCompSize();
}
