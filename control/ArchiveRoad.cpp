// Archive open, pre-open and close, the pipeline reader and seek forwarding:
// plain answers until the archive road is in place.
#include "session/FqnRestore.h"

#include "platform/LogWriter.h"

namespace {
// Writes the log line and nothing more; a handler whose peer needs an answer has to send it
// itself.
void notActedOn(const char* what)
{
    FSR_LOG(-1, "%s is not available in this build; message not acted on", what);
}
}  // namespace

void FqnRestore::OnBufferPlFSProbeReply(void*, int) { notActedOn("PL_FS_PROBE_REPLY"); }

// Reads nothing, but must still clear the running flag: code that waits for the reader takes zero
// as the sign that it has ended.
uint32_t FqnRestore::readPipeline()
{
    notActedOn("Archive reading");
    m_pipelineRunning = 0;
    return 0;
}

// Sends a failure besides returning false, so the peer is not left waiting for the result of its
// open. The other handlers here just log and return false.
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

// A caller that forwards a batch of seeks, as the close handler does, takes this false as a
// failure and stops there.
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

// The record is not looked at, so a null one does no harm here or in the array form below.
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
