// The end of every item (its object closed, its result recorded) and the
// read errors of the data mover.
#include "common/PipelineBuffer.h"
#include "common/ThreadScratch.h"
#include "control/FqnRestoreUNIX.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "objects/FsRestoreObject.h"
#include "platform/records/LogWriter.h"
#include "session/FqnRestore.h"
#include "session/FsRestoreStatistics.h"
#include "session/SessionGlobals.h"
#include "stream/FileResult.h"
#include "stream/HardLinkPaths.h"
#include "stream/PooledItems.h"

#include <cstring>

namespace {
constexpr int64_t kErrorReportWindowSec = 180;
}

void FqnRestore::OnBufferPlFsEof(void*, KJFileHeader* header)
{
    if (header == nullptr)
        return;
    if (m_pooled) {
        if (gatheringPooledItem() && m_curObject) {
            handOverGatheredItem(header);
            return;
        }
        m_pooled->gathering = false;
        // Results keep the order of the stream.
        if (!keepsRecordDeferred(header))
            recordPooledItems();
    }
    const bool keptDelayOpen = m_bDelayOpenObject;
    const bool keptExchange = m_exchangeFlag;
    m_exchangeFlag = false;
    FSR_LOG(2, "++++++HLDEBUG PL_EOF 1");

    bool groupPathIsCurrent = false;
    if (m_bDelayOpenObject && m_HLRO && m_HLRO != m_curObject) {
        FSR_LOG(2, "++++++HLDEBUG +++3 CLEANING UP RBJ HLRO IS [%16lu] _ro is [%p]",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(m_HLRO)), static_cast<void*>(m_curObject));
        std::memset(header->h_filename, 0, sizeof header->h_filename);
        const std::string hlroPath = m_HLRO->getTranslatedPathname();
        std::strncpy(header->h_filename, hlroPath.c_str(), sizeof header->h_filename - 1);
        // No data came: the first path is recorded here, once.
        recordJobGroupObject(m_HLRO);
        delete m_HLRO;
        m_HLRO = nullptr;
        if (m_unix->m_bHlinkBaseFile) {
            FSR_LOG(4, "Unlinking %s", header->h_filename);
            removeHlinkBaseFile(true);
        }
    } else if (m_bDelayOpenObject && m_HLRO && m_HLRO == m_curObject) {
        groupPathIsCurrent = true;
    }
    m_bDelayOpenObject = false;
    m_HLRO = nullptr;
    m_bIgnoreOptHeaders = false;

    if (m_stats) {
        m_stats->setCurrFileCompSize(m_currentFileCompressedBytes);
        m_stats->setCurrFileSize(m_currentFileBytes);
    }

    // An item whose ACL gate never met an ACL is decided now.
    if (m_aclGatePending && m_curObject)
        decideAclGate(nullptr, 0);
    m_aclGatePending = false;

    m_extentOwnResult = false;
    m_extentItemOpen = false;
    if (header->h_flags & (KJ_FLAG_CONTAINER | KJ_FLAG_EXTENT)) {
        m_extentsByIndex = false;
        // The file-extent handler hears of the item before its object
        // closes; an item whose real name never came did not restore.
        if (m_curObject && m_openDelayed && itemErrCode() == 0)
            setItemErrCode(FSR_ITEM_FAILED);
        OnFileExtentItemEOF(header, m_curObject);
    }

    const std::string extentStream = (header->h_flags & KJ_FLAG_EXTENT) && !m_extentOwnResult ? "Extent" : "";

    if (m_curObject == nullptr) {
        // An item a read error ended is named by the answer to its report.
        if (!keptDelayOpen && !keptExchange && !m_itemUnread)
            HandleRestoreFileUpdate(header->h_filename, static_cast<int>(itemErrCode()), nullptr, extentStream);
        if (header->h_flags & KJ_FLAG_CONTAINER)
            m_accountCurrentFile = true;
        return;
    }

    if (m_openDelayed) {
        // The real name never came: the object was never opened.
        FSR_LOG(-1, "This is long path restore, but seems we did not get the actual path, skipping close.");
        std::string path = m_curObject->getTranslatedPathname();
        if (path.empty())
            path = header->h_filename;
        if (itemErrCode() == 0)
            setItemErrCode(FSR_ITEM_FAILED);
        HandleRestoreFileUpdate(path.c_str(), static_cast<int>(itemErrCode()), m_curObject, std::string());
        delete m_curObject;
        m_curObject = nullptr;
        m_openDelayed = false;
        m_savedOptHeader.clear();
        m_savedOptHeaderLength = 0;
        return;
    }

    noteHlinkBaseFileIdentity(m_curObject);
    m_curObject->closeObject();
    // What the group's later names are linked to, once it ended whole.
    if (groupPathIsCurrent)
        endJobGroupLinks(m_curObject);
    hardLinkPrimaryEnded();
    if (m_pooled && m_pooled->deferring) {
        deferClosedItem(header);
        return;
    }
    // A by-job group's first path is recorded from what writing its data gave.
    const std::string name =
        recordClosedItem(header, (!keptDelayOpen && !keptExchange) || groupPathIsCurrent, extentStream);

    if (groupPathIsCurrent && m_unix->m_bHlinkBaseFile) {
        FSR_LOG(4, "Unlinking %s", name.c_str());
        removeHlinkBaseFile(true);
    }
}

const std::string& FqnRestore::recordClosedItem(const KJFileHeader* header, bool record,
                                                const std::string& extentStream)
{
    if (char* dependant = m_curObject->getDependantPath()) {
        if (sendSrcPathToFIR(dependant))
            FSR_LOG(0, "Sending Path,%s, to FIR", dependant);
        else
            FSR_LOG(0, "Failed Sending Path,%s, to FIR", dependant);
    }
    // Outlives the object, which goes below: every item's name is kept in
    // a buffer the thread keeps, not a string of its own.
    std::string& name = FsrThreadScratch<struct RecordedNameTag, std::string>();
    name = m_curObject->getTranslatedPathname();
    if (name.empty() && std::strcmp(header->h_filename, "/") == 0)
        name.assign(1, '/');
    m_unix->setIsProxyHeaderEntry(true);

    // Through a proxy client the client's reports are the item's lines; an
    // item the client made none for has its own.
    const bool proxy = isProxyClientDestination() && m_proxyRestore;
    if (proxy && !takeProxyItemReports(name)) {
        if (itemErrCode() == 0)
            setItemErrCode(FSR_ITEM_FAILED);
        HandleRestoreFileUpdate(name.c_str(), static_cast<int>(itemErrCode()), m_curObject, extentStream);
    } else if (!proxy && record && !(header->h_flags & KJ_FLAG_EXTENT) && itemErrCode() == 0 &&
               m_unix->IsRestoreToVMActive()) {
        handOverToVM(header, name);
    } else if (!proxy && record) {
        HandleRestoreFileUpdate(name.c_str(), static_cast<int>(itemErrCode()), m_curObject, extentStream);
    }
    if (header->h_flags & KJ_FLAG_CONTAINER)
        m_accountCurrentFile = true;

    const unsigned long code = itemErrCode();
    if (code == 0 || code == FSR_ITEM_SKIPPED) {
        CYbError err = m_unix->MarkSkiffDriveFileRestoreComplete(code == FSR_ITEM_SKIPPED);
        if (err.IsError())
            FSR_LOG(-1, "%s", err.AsString(eErrorOutputOneLine).c_str());
    }
    m_unix->ResetSkiffObjects();

    FSR_LOG(2, "++++++HLDEBUG +++3 CLEANING UP RBJ RO IS  [%p]", static_cast<void*>(m_curObject));
    delete m_curObject;
    m_curObject = nullptr;
    g_bStubWithNoData = false;
    return name;
}

// The item a read error cuts short goes no further. It gets no results line
// here: the controlling side's answer to the error report names it, once.
void FqnRestore::dropUnreadItem()
{
    // A piece of an extent-based file fails its container on its own road,
    // as one left open by the stream does.
    if (m_extentItemOpen)
        return;
    if (gatheringPooledItem()) {
        // Gathered whole before its open: no file was made.
        m_pooled->gathering = false;
        m_pooled->data.clear();
        m_pooled->chunks.clear();
        m_pooled->optHeader.clear();
        delete m_curObject;
        m_curObject = nullptr;
    }
    // An index group's primary whose header or data is cut short leaves
    // nothing its further paths may be linked to; they fail as it does.
    std::list<_HLElementByIndex>* group = openIndexGroup();
    if (group && (m_KJHeaderCount == 0 ||
                  (m_curObject && group->front().name == m_curObject->getTranslatedPathname()))) {
        group->front().linkable = false;
        group->front().awaitingEnd = false;
        group->front().unreadable = true;
    }
    const bool unopened = m_openDelayed || m_aclGatePending;
    const bool byJobGroup = m_HLRO != nullptr;
    std::string groupPath;
    for (FsRestoreObject* object : {m_curObject, m_HLRO == m_curObject ? nullptr : m_HLRO}) {
        if (object == nullptr)
            continue;
        const std::string path = object->getTranslatedPathname();
        if (object == m_HLRO)
            groupPath = path;
        FSR_LOG(0, "[%s] cannot be read whole from the archive; it is not restored", path.c_str());
        object->itemUnreadable();
        if (!(unopened && object == m_curObject)) {
            object->closeObject();
            // Only a file the item's open made goes, through the job's scope.
            if (m_removeFileOnError && object->removeHalfWrittenFile())
                FSR_LOG(0, "Removing file %s on error", path.c_str());
        }
        delete object;
    }
    // A by-job group's later paths were never linked: they fail with it.
    if (byJobGroup)
        linkLaterJobGroupPaths(groupPath, false, static_cast<int>(FSR_ITEM_UNREADABLE));
    m_curObject = nullptr;
    m_HLRO = nullptr;
    m_openDelayed = false;
    m_savedOptHeader.clear();
    m_savedOptHeaderLength = 0;
    m_aclGatePending = false;
    m_itemUnread = true;
    // A by-job group's flags and base file end with it.
    endHardLinkGroups(false, "a read error");
}

void FqnRestore::OnBufferPlFsReadErr(void* buffer)
{
    ++m_readErrorCount;
    dropUnreadItem();
    if (m_failOnSeekFailure) {
        FSR_LOG(-1, "Failing the restore as the option to FailonSeekFailure is selected and a seek failure happened.");
        terminateOnFatalError();
    } else {
        FSR_LOG(0, "Continuing the restore as the option to Fail on Seek Failure is not selected.");
        if (m_setParams && (m_setParams->options & FSR_OPT_INDEX_RECONSTRUCTION)) {
            sendMsgToFIR(FSR_MSG_FAILURE);
            return;
        }
    }

    FsrReadErrorPayload in;
    const unsigned char* payload =
        buffer ? static_cast<const unsigned char*>(buffer) + PL_BUFFER_HEADER_SIZE : nullptr;
    if (m_lastBufferLength < 0 ||
        !FsrParseReadErrorPayload(payload, static_cast<size_t>(m_lastBufferLength), &in)) {
        FSR_LOG(-1, "PL_FS_READ_ERR payload of %d bytes is shorter than a read-error record (%u bytes); no error "
                    "report can be sent",
                m_lastBufferLength, static_cast<unsigned>(PL_READ_ERR_PAYLOAD_SIZE));
        return;
    }
    FSRErrorReport report;
    report.nodeNumLow = in.nodeNumLow;
    report.errorValue = in.errorValue;
    report.archiveFileId.archiveFirstId = in.archiveFirstId;
    report.archiveFileId.archiveGroupId = in.archiveGroupId;
    report.archiveFileId.archiveId = in.archiveId;
    report.offset = in.offset;
    report.path = nullptr;
    report.nodeNumHigh = in.nodeNumHigh;
    zbsDatabuf data;
    data.len = sizeof report;
    data.buf = &report;
    sendMsgToFIR(FSR_MSG_ERROR_REPORT, &data);
    m_pendingErrorReports++;
    m_errorReportDeadline = now() + kErrorReportWindowSec;
    FSR_LOG(0, "FSR_MSG_ERROR_REPORT nodeNumHigh:%ld nodeNumLow:%ld archiveId:%ld offset:%ld",
            static_cast<long>(report.nodeNumHigh), static_cast<long>(report.nodeNumLow),
            static_cast<long>(report.archiveFileId.archiveId), static_cast<long>(report.offset));
}
