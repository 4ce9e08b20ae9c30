// Seek forwarding with flow control: seek arrays and snapshot source paths
// go to the restore head; every marker period a seek marker follows, whose
// reply in the data stream raises the allowance; at the allowance message
// processing is suspended until replies raise it again.
#include "session/FqnRestore.h"

#include "common/PipelineBuffer.h"
#include "control/FqnRestoreUNIX.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "platform/records/LogWriter.h"
#include "session/FsRestoreStatistics.h"

#include <cstdlib>
#include <cstring>

namespace {

// Any non-zero value counts as set, negative ones included.
bool failOnSeekFailure(int32_t flag) { return flag != 0; }

}  // namespace

// count is the number of entries in the refused message, so an ignored array of 5 adds 5 failed
// files to the statistics, not 1. Statistics are optional: without m_stats the message is just
// logged.
void FqnRestore::refuseSeeksWithoutArchive(uint32_t count, const char* failText, const char* ignoreText)
{
    if (failOnSeekFailure(m_failOnSeekFailure)) {
        FSR_LOG(-1, "%s", failText);
        terminateOnFatalError();
    }
    FSR_LOG(0, "%s", ignoreText);
    if (m_stats)
        for (uint32_t i = 0; i < count; ++i)
            m_stats->fileFailed();
}

bool FqnRestore::skippedByRestart(uint64_t entries)
{
    // The total grows before the test and even when restart skipping is off. With a skip count of
    // 10 and arrays of 4, the totals 4 and 8 are skipped; the third array brings 12 and is
    // forwarded whole, entry 9 included. A total equal to the skip count is forwarded too.
    m_seekEntriesSeen += entries;
    if (m_factory && (m_factory->getOptions() & 0x2) && m_seekEntriesSeen < m_restartSkipCount) {
        FSR_LOG(0, "Current file number = %ld < restart file number = %ld", static_cast<long>(m_seekEntriesSeen),
                static_cast<long>(m_restartSkipCount));
        return true;
    }
    return false;
}

// Returns false just for an array skipped by the restart count; a missing record or a closed
// archive is dealt with here and returns true. The archive test comes first, so refused entries do
// not advance the restart count.
bool FqnRestore::OnMsgSeekToOffset(FSRSeekArchiveArray* seeks)
{
    if (seeks == nullptr) {
        FSR_LOG(-1, "FSR_MSG_SEEK_TO_OFFSET without its record; ignored");
        return true;
    }
    if (!m_archiveOpen) {
        refuseSeeksWithoutArchive(seeks->count, "Failing the restore as the option to Fail on Failure is selected and archive file is not "
                        "opened as expected.", "Ignoring Seek message because no archive file is open");
        return true;
    }

    if (skippedByRestart(seeks->count))
        return false;

    // This loop only logs. A null entry table ends it at once, whatever count says.
    for (uint32_t i = 0; i < seeks->count && seeks->entries; ++i) {
        const FSRSeekArchive& e = seeks->entries[i];
        FSR_LOG(5, "FSR_MSG_SEEK_TO_OFFSET [%llu:%llu:%lu:%04llX:%s]", static_cast<unsigned long long>(e.offset),
                static_cast<unsigned long long>(e.seekValue), static_cast<unsigned long>(e.ver),
                static_cast<unsigned long long>(e.flags), e.name ? e.name : "unavailable");
    }

    zbsDatabuf data;
    data.len = FSR_LEN_SEEK_ARRAY_FWD;
    data.buf = seeks;
    sendMsgToRestoreHead(FSR_MSG_SEEK_TO_OFFSET, &data);

    // One array counts as one seek message, however many entries it holds. With a period of 100,
    // markers follow messages 100, 200 and so on; a period of zero or less sends none and keeps
    // the modulo from dividing by zero.
    const int32_t sent = m_unix->IncrementSeeksSent();
    const int32_t period = m_unix->GetSeekMarkerBatch();
    if (period > 0 && sent % period == 0)
        SendSeekMarker(sent);
    // Tested after the marker, so that a marker due on this message is sent before processing
    // stops. With a period of 100 and an allowance of 200, message 200 sends its marker and then
    // suspends; the reply to a marker is what raises the allowance.
    const int32_t allowed = m_unix->GetSeeksAllowed();
    if (sent >= allowed) {
        FSR_LOG(0, "Suspending seek forwarding, seeks sent=%d, seeks allowed=%d", sent, allowed);
        m_unix->SuspendRestoreMessageProcessor(RESTORE_MSG_PROCESSOR_SUSPEND_SEEK_ALLOWANCE);
    }
    return true;
}

bool FqnRestore::SendSeekMarker(int count)
{
    // The probe lives on the stack, so the pointer in data is valid only until this function
    // returns.
    FSRProbeRstHead probe;
    probe.numSeekMsgs = static_cast<int64_t>(count);
    probe.requestFlags = 1;
    FSR_LOG(0, "Sending seek marker, num-msgs=%d", count);
    zbsDatabuf data;
    data.len = FSR_LEN_PROBE_RST_HEAD;
    data.buf = &probe;
    if (!sendMsgToRestoreHead(FSR_MSG_PROBE_RST_HEAD, &data)) {
        FSR_LOG(-1, "Failed to send seek marker, num-msgs=%d", count);
        return false;
    }
    return true;
}

// length counts the payload after the pipeline header, not the header itself. A negative length
// has to be refused before the cast to size_t, which would turn it into a huge size and defeat the
// parser's length check.
void FqnRestore::OnBufferPlFSProbeReply(void* buffer, int length)
{
    uint64_t token = 0;
    uint64_t flags = 0;
    // The reply is read only when the buffer holds it whole.
    if (buffer == nullptr || length < 0 ||
        !FsrParseProbeReplyPayload(static_cast<unsigned char*>(buffer) + PL_BUFFER_HEADER_SIZE,
                                   static_cast<size_t>(length), &token, &flags)) {
        FSR_LOG(-1, "Ignoring a seek marker reply of %d bytes: shorter than a reply", length);
        return;
    }
    FSR_LOG(0, "Processing Probe Head Reply. Flags = %llX, Token = %llu ", static_cast<unsigned long long>(flags),
            static_cast<unsigned long long>(token));
    // Bit 0 is the value SendSeekMarker puts in requestFlags. A reply without it is logged and
    // leaves the allowance as it was.
    if (flags & 1)
        m_unix->RaiseSeeksAllowed();
}

// Returns false for a path skipped by the restart count or after a failed index fetch, otherwise
// true, also when the message is dropped. Unlike seek arrays, snapshot paths do not count against
// the seek allowance.
bool FqnRestore::OnMsgSnapSrc(FSRSnapSrcPath* item)
{
    if (item == nullptr) {
        FSR_LOG(-1, "FSR_MSG_SNAP_SRC_PATH without its record; ignored");
        return true;
    }
    const uint64_t appType = getAppType();
    // For this type the index fetch comes before m_ignoreMsgsForRevert is read, and a failed fetch
    // is fatal. The type tested below reads the flag without a fetch.
    if (m_initData && appType == 0x68) {
        if (!FetchMySqlIndexOnce(true)) {
            terminateOnFatalError();
            return false;
        }
        if (m_ignoreMsgsForRevert)
            return true;
    }
    if (appType == 0x7d && m_ignoreMsgsForRevert)
        return true;

    // Set on the caller's record before it is copied below, so the marker travels with both the
    // unchanged and the shortened path.
    item->forwardMarker = 1;
    if (!m_archiveOpen) {
        refuseSeeksWithoutArchive(1, "OnMsgSnapSrc: Failing the restore as the option to Fail on Failure is selected and archive "
                        "file is not opened as expected.", "Ignoring Snap source path message because no archive file is open");
        return true;
    }

    if (skippedByRestart(1))
        return false;

    zbsDatabuf data;
    data.len = FSR_LEN_SNAP_SRC_PATH_FWD;
    if (item->path == nullptr || item->path[0] != '\\') {
        data.buf = item;
        sendMsgToRestoreHead(FSR_MSG_SNAP_SRC_PATH, &data);
        return true;
    }
    // A shallow copy: only its path is replaced, so the caller's record keeps its own string. At
    // most two leading backslashes go: "\\host\a" becomes "host\a" and "\a" becomes "a". The
    // duplicate belongs to this function and is freed after the send.
    FSRSnapSrcPath copy = *item;
    const char* p = item->path + 1;
    if (*p == '\\')
        ++p;
    copy.path = strdup(p);
    if (copy.path == nullptr) {
        FSR_LOG(-1, "Out of memory for the snapshot source path [%s]", item->path);
        return true;
    }
    data.buf = &copy;
    sendMsgToRestoreHead(FSR_MSG_SNAP_SRC_PATH, &data);
    std::free(copy.path);
    return true;
}

// Array paths are forwarded as they stand, without the backslash removal done for a single path.
// The whole array counts towards the restart total and is skipped or sent as one.
bool FqnRestore::OnMsgSnapSrcArray(FSRSnapSrcPathArray* items)
{
    if (items == nullptr) {
        FSR_LOG(-1, "FSR_MSG_SNAP_SRC_PATH_ARRAY without its record; ignored");
        return true;
    }
    if (!m_archiveOpen) {
        refuseSeeksWithoutArchive(items->count, "Failing the restore as the option to Fail on Failure is selected and archive file is not "
                        "opened as expected.", "Ignoring Snap Src messages because no archive file is open");
        return true;
    }
    if (skippedByRestart(items->count))
        return false;
    zbsDatabuf data;
    data.len = FSR_LEN_SNAP_SRC_PATH_ARRAY_FWD;
    data.buf = items;
    sendMsgToRestoreHead(FSR_MSG_SNAP_SRC_PATH_ARRAY, &data);
    return true;
}
