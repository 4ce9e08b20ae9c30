// Handlers whose behaviour on this platform is fixed and small.
#include "session/FqnRestore.h"

#include "control/FqnRestoreUNIX.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "platform/records/EvEvent.h"
#include "platform/records/LogWriter.h"
#include "session/FsRestoreStatistics.h"


// ---- fixed on this platform ----

void FqnRestore::ProcessPlFsPreHdr(FSRPreHeader*, KJFileHeader*) {}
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


