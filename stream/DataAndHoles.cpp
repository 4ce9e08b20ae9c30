// An item's content: its ACL optional header, data and holes, the ACL gate
// of restores as another user, and the end of a job whose destination disk
// is full.
#include "common/PipelineBuffer.h"
#include "control/FqnRestoreUNIX.h"
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "objects/FsRestoreUnixObject.h"
#include "objects/FsrObjectsJobState.h"
#include "objects/ProxyClientRestoreWrapper.h"
#include "platform/records/EvEvent.h"
#include "platform/records/JobClient.h"
#include "platform/records/JobJournal.h"
#include "platform/records/LogWriter.h"
#include "platform/records/StoreResults.h"
#include "session/FqnRestore.h"
#include "session/FsRestoreStatistics.h"
#include "session/SessionGlobals.h"
#include "stream/FileResult.h"
#include "stream/PooledItems.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Source of the zeros of holes written flat; never written to.
unsigned char g_zeroBuffer[65536];

// makeHole takes a signed 32-bit length: larger holes go in pieces.
constexpr uint64_t kHolePiece = 0x40000000;

std::atomic<unsigned> g_diskFullExitDelay{10};

} // namespace

void FqnRestore::setDiskFullExitDelayForTesting(unsigned seconds)
{
    g_diskFullExitDelay = seconds;
}

bool FqnRestore::IsDisableACLPassthroughFeatureConfigured()
{
    return g_impersonated && m_unix && m_unix->IsAclPassthroughDisabled();
}

bool FqnRestore::ProcessDisableACLPassthroughFeature(FsRestoreObject* object, void* acl, int length)
{
    if (!IsDisableACLPassthroughFeatureConfigured() || object == nullptr)
        return true;
    if (FsRestoreUnixObject* unixObject = FsrUnixObjectOf(object)) {
        if (!unixObject->ShouldRestoreFileBasedOnACL(acl, length))
            return false;
    }
    if (object->openObject() == 0) {
        FSR_LOG(1, "openObject() failed for '%s'", object->getTranslatedPathname().c_str());
        return false;
    }
    return true;
}

// Runs the ACL gate the header left pending; false when the item lost its
// object (refused, or the open failed).
bool FqnRestore::decideAclGate(void* acl, int length)
{
    m_aclGatePending = false;
    if (m_curObject == nullptr)
        return false;
    // A refused or unopened item is never recorded as a success.
    unsigned long fallback = FSR_ITEM_FAILED;
    bool allowed = true;
    if (FsRestoreUnixObject* unixObject = FsrUnixObjectOf(m_curObject)) {
        allowed = !IsDisableACLPassthroughFeatureConfigured() || unixObject->ShouldRestoreFileBasedOnACL(acl, length);
        if (!allowed)
            fallback = FSR_ITEM_ACL_REFUSED;
    }
    if (allowed) {
        if (m_curObject->openObject() != 0)
            return true;
        FSR_LOG(1, "openObject() failed for '%s'", m_curObject->getTranslatedPathname().c_str());
    }
    const unsigned long code = itemErrCode();
    if (code == FSR_DISK_FULL)
        processDiskFullError();
    if (code == 0)
        setItemErrCode(fallback);
    delete m_curObject;
    m_curObject = nullptr;
    return false;
}

// The item cannot go on: its object is closed and dropped and the item is
// recorded with code at its end of file.
void FqnRestore::failCurrentItem(unsigned long code)
{
    if (m_curObject && m_curObject == m_HLRO) {
        // The by-job group's object: its first path fails now, and the
        // group's later data has no object.
        FsRestoreObject* object = m_HLRO;
        m_HLRO = nullptr;
        m_curObject = nullptr;
        const std::string path = object->getTranslatedPathname();
        object->abandonItem();
        object->closeObject();
        delete object;
        setItemErrCode(code);
        HandleRestoreFileUpdate(path.c_str(), static_cast<int>(code), nullptr, std::string());
        // Its later paths have nothing whole to be linked to.
        linkLaterJobGroupPaths(path, false);
        return;
    }
    if (m_curObject) {
        // What it wrote never takes the place of a file that stood at its name.
        m_curObject->abandonItem();
        m_curObject->closeObject();
        delete m_curObject;
        m_curObject = nullptr;
    }
    setItemErrCode(code);
}

bool FqnRestore::itemTakesOptionalHeader() const
{
    const unsigned long code = itemErrCode();
    return m_curObject != nullptr && (code == 0 || code == FSR_SPECIAL_SUCCESS_2);
}

void FqnRestore::OnBufferPlFsOptHdr(void* buffer, int length)
{
    if (buffer == nullptr)
        return;
    unsigned char* payload = static_cast<unsigned char*>(buffer) + PL_BUFFER_HEADER_SIZE;
    if (length < 0) {
        FSR_LOG(-1, "PL_FS_OPT_HDR with a negative length %d ignored", length);
        return;
    }
    // The ACL of a by-job group belongs to the group's object, whether or
    // not data came before it.
    if (m_bDelayOpenObject && m_HLRO)
        m_curObject = m_HLRO;
    if (m_openDelayed || m_unix->IsContentIndexingRestore()) {
        m_savedOptHeaderLength = 0;
        m_savedOptHeader.clear();
        try {
            m_savedOptHeader.assign(payload, payload + length);
            m_savedOptHeaderLength = length;
        } catch (const std::bad_alloc&) {
            m_savedOptHeader.clear();
            FSR_LOG(-1, "No memory to keep an optional header of %d bytes", length);
        }
        return;
    }
    if (m_factory == nullptr || !itemTakesOptionalHeader())
        return;
    if (m_aclGatePending && !decideAclGate(payload, length))
        return;
    FsRestoreUnixObject* unixObject = FsrUnixObjectOf(m_curObject);
    if (unixObject && unixObject->IsItemExtent() && m_extentsByIndex)
        return;
    applyOptionalHeader(payload, length);
}

void FqnRestore::OnBufferPlData(void* buffer, int length)
{
    if (m_unix->IsDistributedTimestampRestore() || buffer == nullptr)
        return;
    FSR_LOG(7, "++++++HLDEBUG PL_DATA 1");
    if (length < 0)
        length = 0;
    // An object that was never opened (its real name never came) gets no data.
    if (m_openDelayed) {
        FSR_LOG(-1, "This is long path restore, but seems we did not get the actual path, skipping data.");
        return;
    }
    if (m_exchangeFlag) {
        FSR_LOG(2, "++++++HLDEBUG RBJ Ignoring Data ");
        return;
    }
    if (m_bDelayOpenObject) {
        FSR_LOG(2, "++++++HLDEBUG RBJ Setting Restore Object ");
        m_curObject = m_HLRO;
    }
    FSR_LOG(7, "++++++HLDEBUG PL_DATA 2");
    m_readErrorCount = 0;
    m_currentFileBytes += static_cast<uint64_t>(length);
    m_currentFileCompressedBytes += FsrPipelineCompressedLength(static_cast<const unsigned char*>(buffer));
    if (m_stats) {
        m_stats->setCurrFileCompSize(m_currentFileCompressedBytes);
        m_stats->setCurrFileSize(m_currentFileBytes);
    }
    if (m_aclGatePending && !decideAclGate(nullptr, 0))
        return;
    if (m_curObject == nullptr)
        return;
    if (m_pooled && gatherPooledData(static_cast<unsigned char*>(buffer) + PL_BUFFER_HEADER_SIZE, length)) {
        if (m_stats && m_factory && (m_factory->getOptions() & FSR_OPT_PROGRESS) && m_stats->timeToUpdateByTime())
            updateRestoreProgress(0);
        return;
    }
    // A gathered item that went the plain way may have failed its open.
    if (m_curObject == nullptr)
        return;
    m_curObject->writeData(static_cast<unsigned char*>(buffer) + PL_BUFFER_HEADER_SIZE, length);
    if (m_factory && m_factory->getErrCode() == FSR_DISK_FULL)
        processDiskFullError();
    if (m_stats && m_factory && (m_factory->getOptions() & FSR_OPT_PROGRESS) && m_stats->timeToUpdateByTime())
        updateRestoreProgress(0);
}

void FqnRestore::makeRealHole(uint64_t length)
{
    static const char* const kFunction = "FqnRestore::OnBufferPlHole";
    m_perf.StartPerfCounter(kFunction, 5);
    uint64_t done = 0;
    while (done < length && m_curObject) {
        const uint64_t piece = std::min(length - done, kHolePiece);
        m_curObject->makeHole(static_cast<int>(piece));
        done += piece;
        if (itemErrCode() == FSR_DISK_FULL) {
            m_perf.StopPerfCounter(kFunction, 5, done);
            processDiskFullError();
        }
    }
    m_perf.StopPerfCounter(kFunction, 5, done);
}

void FqnRestore::writeHoleAsZeros(uint32_t length)
{
    static const char* const kFunction = "FqnRestore::OnBufferPlHole";
    m_perf.StartPerfCounter(kFunction, 12);
    uint64_t written = 0;
    uint32_t left = length;
    while (left > 0) {
        const uint32_t piece = std::min<uint32_t>(left, sizeof g_zeroBuffer);
        m_curObject->writeData(g_zeroBuffer, static_cast<int>(piece));
        const unsigned long code = itemErrCode();
        if (code != 0) {
            if (code == FSR_DISK_FULL) {
                m_perf.StopPerfCounter(kFunction, 12, written);
                processDiskFullError();
            }
            break;
        }
        written += piece;
        left -= piece;
    }
    m_perf.StopPerfCounter(kFunction, 12, written);
}

void FqnRestore::OnBufferPlHole(void* buffer)
{
    if (buffer == nullptr)
        return;
    uint32_t length = 0;
    const unsigned char* payload = static_cast<const unsigned char*>(buffer) + PL_BUFFER_HEADER_SIZE;
    if (m_lastBufferLength < 0 || !FsrParseHolePayload(payload, static_cast<size_t>(m_lastBufferLength), &length)) {
        FSR_LOG(-1, "PL_HOLE payload of %d bytes is shorter than a hole record; the item fails", m_lastBufferLength);
        failCurrentItem(FSR_ITEM_FAILED);
        return;
    }
    m_readErrorCount = 0;
    m_currentFileBytes += length;
    if (m_openDelayed || m_exchangeFlag)
        return;
    // A by-job group's holes go to its object as its data does: a file that
    // starts with a hole must not lose it.
    if (m_bDelayOpenObject)
        m_curObject = m_HLRO;
    if (m_aclGatePending && !decideAclGate(nullptr, 0))
        return;
    if (m_curObject == nullptr)
        return;
    FSR_LOG(2, "File:[%s] HoleSize=[%u]", m_curObject->getTranslatedPathname().c_str(), length);
    // A hole never carries a file past the size its header records: the
    // stream chooses its length, and nothing beyond is made or written.
    if (auto* unixObject = FsrUnixObjectOf(m_curObject)) {
        if (m_currentFileBytes > unixObject->declaredSize()) {
            FSR_LOG(-1, "Hole of %u bytes carries [%s] past its size of %llu bytes; the item fails", length,
                    m_curObject->getTranslatedPathname().c_str(),
                    static_cast<unsigned long long>(unixObject->declaredSize()));
            failCurrentItem(FSR_ITEM_FAILED);
            return;
        }
    }

    const bool sparse = m_factory && (m_factory->getOptions() & FSR_OPT_ALL_HOLES);
    if (sparse || (m_minHoleSize >= 0 && length >= static_cast<uint32_t>(m_minHoleSize))) {
        // Only the part of the hole inside the item's byte range is made.
        fileRange_t& range = fileRange;
        uint64_t left = length;
        if (range.offset <= range.start) {
            const uint64_t skip = static_cast<uint64_t>(range.start - range.offset);
            range.offset += static_cast<int64_t>(std::min(left, skip));
            left = left > skip ? left - skip : 0;
        }
        if (left != 0 && range.end > 0 && range.end - range.offset < static_cast<int64_t>(left))
            left = range.end > range.offset ? static_cast<uint64_t>(range.end - range.offset) : 0;
        if (left != 0) {
            makeRealHole(left);
            range.offset += static_cast<int64_t>(left);
        }
        return;
    }
    writeHoleAsZeros(length);
}

void FqnRestore::processDiskFullError()
{
    if (m_pooled && m_pooled->deferring) {
        // A larger file went ahead of the items out and filled the disk
        // first (another program took the room meanwhile). The plain way
        // would have written them before it: its room goes back to them and
        // they are recorded before the job ends at it.
        m_pooled->deferring = false;
        FSR_LOG(0, "The destination filled while small files before this item were being written: they come first");
        dropHalfWrittenItem();
        recordPooledItems();
    }
    char host[257] = {};
    bool found = ::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0';
    if (m_unix && !m_unix->m_proxyHostName.empty()) {
        std::strncpy(host, m_unix->m_proxyHostName.c_str(), 256);
        host[256] = '\0';
        found = true;
    }
    const char* hostName = found ? host : "UNKNOWN";
    const char* sourcePath = m_srcPaths && m_srcPaths[0].path ? m_srcPaths[0].path : "";

    if (m_jobClientReady && m_jobClient) {
        *m_jobClient << sourcePath << hostName;
        FSR_LOG(0, "Sending Pending Cause : FQN_ERR_DISK_FULL");
        m_jobClient->setPendingCause(FSR_DISK_FULL);
    }
    terminateOnFatalError();
    FSR_LOG(0, "Send critical event : FQN_ERR_DISK_FULL");
    if (m_event) {
        *m_event << sourcePath << hostName;
        m_event->CriticalEvent(FSR_DISK_FULL, 0, 0);
    }
    dropHalfWrittenItem();
    if (m_jobCtrlClient)
        m_jobCtrlClient->finishedWorkWithoutExit(120000);

    // The rest of the job has the delay to end its part (the processing
    // thread's last answers), but no longer than it takes: the wait ends
    // with the other thread, which the stop above ends at once.
    const unsigned delay = g_diskFullExitDelay;
    if (delay > 0) {
        ZbSafeFlags& other = onProcessingThread() ? m_pipelineRunning : m_processRunning;
        other.waitWhile(1, delay * 1000UL);
    }
    // What is buffered reaches its file before the process ends without
    // running destructors.
    {
        std::lock_guard<std::mutex> g(m_resultsFileLock);
        if (m_resultsFile)
            std::fflush(m_resultsFile);
        else if (m_results)
            m_results->closeFile();
    }
    // Items after the one that filled the disk are not restored.
    if (m_pooled)
        dropPooledItems();
    JobJournal::flushUnassigned();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
}

void FqnRestore::dropHalfWrittenItem()
{
    if (!m_removeFileOnError || m_curObject == nullptr)
        return;
    const std::string path = m_curObject->getTranslatedPathname();
    m_curObject->abandonItem();
    m_curObject->closeObject();
    // Only a file the item's open made goes, through the job's scope: an
    // open that failed before making it leaves what stood there.
    if (m_curObject->removeHalfWrittenFile())
        FSR_LOG(0, "Removing file %s on error", path.c_str());
    delete m_curObject;
    m_curObject = nullptr;
}

int FqnRestore::unlinkRestoredPath(const std::string& path)
{
    if (path.empty())
        return -1;
    if (auto* factory = dynamic_cast<FsRestoreUnixObjectsFactory*>(m_factory))
        return GetObjectsJobState()->scope(factory).unlink(path);
    return ::unlink(path.c_str());
}
