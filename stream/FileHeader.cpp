// The file header of every item: it ends what the previous item left open,
// adapts the header to the job, reports the current item and creates and
// opens the item's restore object (or leaves the open to a later buffer).
#include "common/ErrnoText.h"
#include "common/PipelineBuffer.h"
#include "control/FqnRestoreUNIX.h"
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "objects/FsRestoreUnixObject.h"
#include "objects/ProxyClientRestoreWrapper.h"
#include "platform/records/EvEvent.h"
#include "platform/records/JobClient.h"
#include "platform/records/LogWriter.h"
#include "session/FqnRestore.h"
#include "session/FsRestoreStatistics.h"
#include "session/SessionGlobals.h"
#include "stream/AppTypeRewrites.h"
#include "stream/FileResult.h"
#include "stream/PooledItems.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

// The name results carry for an item whose header could not be read.
const char kUnreadableHeaderName[] = "<unreadable file header>";

constexpr uint64_t kExchangeBits = 0x2000000000000000ULL | 0x4000000000000000ULL | 0x0100000000000000ULL;

} // namespace

unsigned long FqnRestore::itemErrCode() const
{
    return m_factory ? m_factory->getErrCode() : static_cast<unsigned long>(FSR_ITEM_FAILED);
}

void FqnRestore::setItemErrCode(unsigned long code)
{
    if (m_factory)
        m_factory->setErrCode(code);
}

int FqnRestore::itemErrCause() const
{
    return m_factory ? m_factory->getErrCause() : 0;
}

void FqnRestore::setItemErrCode(unsigned long code, int cause)
{
    if (m_factory)
        m_factory->setErrCode(code, cause);
}

// The previous item's end of file never came: its object is closed and
// recorded, and deleted even where the recording is left out.
void FqnRestore::closeItemLeftOpen()
{
    ProcessMissingEOF();
    if (m_curObject) {
        FSR_LOG(2, "Closing [%s], whose end of file never came", m_curObject->getTranslatedPathname().c_str());
        m_curObject->abandonItem();
        m_curObject->closeObject();
        delete m_curObject;
        m_curObject = nullptr;
    }
}

// The item ends at its header: no object, and a result code of its own
// that its end of file records under its own name.
void FqnRestore::endItemEarly(unsigned long code)
{
    closeItemLeftOpen();
    setItemErrCode(code);
}

void FqnRestore::openCurrentObject()
{
    if (m_curObject->openObject() != 0)
        return;
    FSR_LOG(1, "openObject() failed for '%s'", m_curObject->getTranslatedPathname().c_str());
    // What follows from the failure comes after the items before it.
    if (m_pooled && m_pooled->deferring)
        recordPooledItems();
    const unsigned long code = itemErrCode();
    if (code == FSR_DISK_FULL)
        processDiskFullError();
    if (code == FSR_CLOUD_CONNECTION) {
        FSR_LOG(0, "openObject() failed for '%s', with cloud connection error",
                m_curObject->getTranslatedPathname().c_str());
        if (m_jobClient)
            m_jobClient->setPendingCause(FSR_CLOUD_CONNECTION);
        if (m_event)
            m_event->CriticalEvent(FSR_CLOUD_CONNECTION, 0, 0);
        sendMsgToFIR(FSR_MSG_FAILURE);
    }
    // A failed open is never recorded as a success.
    if (code == 0)
        setItemErrCode(FSR_ITEM_FAILED);
    delete m_curObject;
    m_curObject = nullptr;
}

void FqnRestore::OnBufferPlFsHdr(void* buffer, KJFileHeader* header, FSRPreHeader* record)
{
    if (buffer == nullptr || header == nullptr)
        return;
    const unsigned char* payload = static_cast<const unsigned char*>(buffer) + PL_BUFFER_HEADER_SIZE;
    if (m_pooled) {
        // A deferred directory whose end of file never came is recorded
        // below, after the items before it.
        if (m_pooled->deferring && m_curObject)
            recordPooledItems();
        else
            recordEndedPooledItems();
        m_pooled->deferring = false;
    }

    // A new item.
    m_currentFileBytes = 0;
    m_currentFileCompressedBytes = 0;
    ++m_KJHeaderCount;
    m_readErrorCount = 0;
    m_itemUnread = false;
    m_aclGatePending = false;
    m_openDelayed = false;
    m_savedOptHeader.clear();
    m_savedOptHeaderLength = 0;
    resetIndexMetadata();
    SetSkipAddtoRestoreStatus(false);
    m_unix->SetFileExtentRestoringExtentStatus(FILEEXTENT_RESTORE::PROGRESSING);
    if (m_unix->IsExtentBasedRestore())
        m_accountCurrentFile = true;
    // A by-job group or an exchange item whose end of file never came ends
    // here, before anything of the new item can go to it.
    if (m_bDelayOpenObject || m_HLRO || m_exchangeFlag)
        endHardLinkGroups(false, "the next file header");

    // The header is read before anything can end the item, so that an item
    // ended early is recorded under its own name.
    if (m_lastBufferLength < 0 ||
        !FsrConvertKJFileHeaderChecked(payload, static_cast<size_t>(m_lastBufferLength), header)) {
        FSR_LOG(-1, "PL_FS_HDR payload of %d bytes is shorter than a file header (%u bytes); the item fails",
                m_lastBufferLength, static_cast<unsigned>(KJ_HEADER_SIZE));
        std::memset(static_cast<void*>(header), 0, sizeof *header);
        std::memcpy(header->h_filename, kUnreadableHeaderName, sizeof kUnreadableHeaderName);
        header->h_namelen = sizeof kUnreadableHeaderName;
        m_badPreHeader = false;
        endItemEarly(FSR_ITEM_FAILED);
        return;
    }
    // A name that fills its whole field has lost its end; restored under the
    // cut name it could land on another item.
    if (strnlen(reinterpret_cast<const char*>(payload) + KJ_HEADER_FIXED_SIZE, KJ_HEADER_NAME_SIZE) ==
        KJ_HEADER_NAME_SIZE) {
        FSR_LOG(-1, "The name of [%s] fills its whole field without an end; the item fails", header->h_filename);
        m_badPreHeader = false;
        endItemEarly(FSR_ITEM_NAME_TOO_LONG);
        return;
    }
    if (m_badPreHeader) {
        m_badPreHeader = false;
        FSR_LOG(-1, "The pre-header of [%s] was damaged; the item fails", header->h_filename);
        endItemEarly(FSR_ITEM_FAILED);
        return;
    }

    // Skiff items need the data of their pre-header.
    if ((m_unix->IsSkiffSyncRestore() || IsSkiffRestore()) && m_unix->EmptySkiffSyncRestoreObjects()) {
        FSR_LOG(-1, "Skiff %s Restore did not recieve valid preHdr with all required fields",
                m_unix->IsSkiffSyncRestore() ? "sync" : "");
        endItemEarly(FSR_ITEM_FAILED);
        return;
    }

    // Extents that the index created.
    if (!(header->h_flags & (KJ_FLAG_CONTAINER | KJ_FLAG_EXTENT)) && m_extentsByIndex) {
        header->h_flags |= KJ_FLAG_EXTENT;
        const std::string extentName = FsrAppendPath(header->h_filename, "00000000");
        if (extentName.size() > FSR_PREHDR_WIRE_NAME_MAX || !FsrCopyHeaderName(header->h_filename, extentName)) {
            FSR_LOG(-1, "Extent name of [%s] is too long; the item fails", header->h_filename);
            endItemEarly(FSR_ITEM_NAME_TOO_LONG);
            return;
        }
        FSR_LOG(5, "Setting extent flag for FileName [%s]", header->h_filename);
    }
    FSR_LOG(9, "IsIndexingV2=%s", m_unix->IsUseIndexingV2() ? "True" : "False");

    // Application-type rewrites.
    unsigned long ruleCode = 0;
    if (!ApplyAppTypeHeaderRewrites(header, ruleCode)) {
        endItemEarly(ruleCode);
        return;
    }

    // Exchange items: their data is not restored under their own name.
    if ((header->h_platform_flags & kExchangeBits) == kExchangeBits) {
        m_exchangeFlag = true;
        FSR_LOG(2, "+++1111111+++HLDEBUG RBJ Exchange flag has been set for %s", header->h_filename);
    }

    KJFileHeaderVersionFix(header);
    closeItemLeftOpen();
    m_extentItemOpen = false;

    // Partly written files are removed on a fatal error, except devices
    // and in validate-only jobs.
    m_removeFileOnError = true;
    const uint64_t fileType = header->h_mode & 0xF000;
    if (fileType == 0x2000 || fileType == 0x6000)
        m_removeFileOnError = false;
    if (m_factory && m_factory->getValidateOnlyOption())
        m_removeFileOnError = false;

    FSR_LOG(3, "fileName[%s], m_bIsFileCountable[%d]", header->h_filename, m_accountCurrentFile ? 1 : 0);
    setItemErrCode(0);
    if (m_factory == nullptr) {
        FSR_LOG(-1, "No restore-object factory for [%s]; the item fails", header->h_filename);
        return;
    }

    const unsigned long version = (record && (record->flags & FSR_PREHDR_VERSION)) ? record->value : 0;
    if ((header->h_flags & (KJ_FLAG_CONTAINER | KJ_FLAG_EXTENT)) || m_extentsByIndex)
        m_savedItemVersion = static_cast<int32_t>(version);

    hardLinkHeaderCount();

    // Reference copy: the item goes below its client's short name, not the
    // GUID it was backed up under.
    if (header->h_namelen >= 2) {
        std::string renamed;
        if (refCopyName(header->h_filename, renamed) == 0) {
            if (!FsrCopyHeaderName(header->h_filename, renamed)) {
                FSR_LOG(-1, "Reference-copy name [%s] does not fit a file header; the item fails", renamed.c_str());
                setItemErrCode(FSR_ITEM_NAME_TOO_LONG);
                return;
            }
            header->h_namelen = static_cast<uint32_t>(renamed.size() + 1);
        }
    }

    // Phony and exchange names, and the primary of an index group.
    if (!hardLinkHeaderNames(header, record))
        return;

    // Current item and progress.
    const unsigned long options = m_factory->getOptions();
    if ((options & FSR_OPT_PROGRESS) && !(options & FSR_OPT_NO_CURRENT_ITEM) && m_curItem) {
        sendRestoreItem(header);
        if (m_stats && ((m_stats->getNumFiles() == 0 && m_filesToRestoreReported == 0) ||
                        m_stats->timeToUpdateByTime()))
            updateRestoreProgress(0);
    }

    // Skiff sync: a newer file on disk stays; the item goes to staging.
    if (m_unix->IsSkiffSyncRestore()) {
        const std::string& path = m_unix->GetSkiffPath();
        if (::access(path.c_str(), F_OK) == 0) {
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0) {
                FSR_LOG(-1, "Failed to stat [%s], errno=%d, file is skipped from restore (%s)", path.c_str(), errno,
                        FsrErrnoText(errno));
                setItemErrCode(FSR_ITEM_CREATE_FAILED);
                return;
            }
            if (header->h_mtime <= static_cast<uint64_t>(st.st_mtime)) {
                FSR_LOG(3, "File [%s] is newer on disk (%ld<=%ld), file is skipped from restore", path.c_str(),
                        static_cast<long>(header->h_mtime), static_cast<long>(st.st_mtime));
                setItemErrCode(FSR_ITEM_SKIPPED);
                return;
            }
        }
        if (!FsrCopyHeaderName(header->h_filename, m_unix->GenerateSkiffRestoreStagingPath(header->h_filename))) {
            setItemErrCode(FSR_ITEM_NAME_TOO_LONG);
            return;
        }
    }
    // Skiff download: the item goes where its pre-header said.
    if (IsSkiffRestore() && !FsrCopyHeaderName(header->h_filename, m_unix->GetSkiffPath())) {
        setItemErrCode(FSR_ITEM_NAME_TOO_LONG);
        return;
    }

    // The restore object.
    try {
        m_curObject = m_factory->createRestoreObject(header, version);
        if (m_curObject == nullptr) {
            if (itemErrCode() == 0) {
                setItemErrCode(0x1700000b);
                if (m_event)
                    m_event->MajorEvent(0x1700000b, 0, 0);
                FSR_LOG(-1, "Operator new could not alloc memory for FsRestoreObject object");
                setFailureReason("Restore: Insufficient memory for process execution.");
                if (m_jobClientReady && m_jobClient)
                    m_jobClient->setPendingCause(0x1c000082);
            }
        } else {
            m_itemBackedUpName.assign(header->h_filename, strnlen(header->h_filename, sizeof header->h_filename));
            m_itemDestination = m_curObject->getTranslatedPathname();
        }
        if (m_curObject && !m_factory->getValidateOnlyOption()) {
            m_curObject->setArchFileAppType(m_archFileAppType);
            m_curObject->setDocRestore(m_docRestore);
            if (FsRestoreUnixObject* unixObject = FsrUnixObjectOf(m_curObject))
                unixObject->setStubWithNoData(g_bStubWithNoData);
            else
                FSR_LOG(-1, "dynamic_cast failed cannot set StubWithNoData=%d with RestoreObject",
                        g_bStubWithNoData ? 1 : 0);
            FSR_LOG(5, "HDR_NAME=%s, StubWithNoData=%d", header->h_filename, g_bStubWithNoData ? 1 : 0);
        }
    } catch (const ClExceptError& e) {
        if (isProxyClientDestination() && m_proxyRestore && e.getErrCode() == 0x1700005b)
            FSR_LOG(0, "Mapping for Library head '%s' is not provided and restore of unmapped files disabled.",
                    header->h_filename);
        else if (!m_previousName.empty())
            FSR_LOG(0, "Mapping for hard-link file '%s' is not provided. The hard-link group can't be recovered.",
                    header->h_filename);
        else
            FSR_LOG(2, "++++++HLDEBUG exception creating restore obj for %s", header->h_filename);
        setItemErrCode(static_cast<unsigned long>(static_cast<uint32_t>(e.getErrCode())));
        delete m_curObject;
        m_curObject = nullptr;
    } catch (const std::bad_alloc&) {
        FSR_LOG(-1, "Operator new could not alloc memory for FsRestoreObject object");
        setItemErrCode(0x1700000b);
        m_curObject = nullptr;
    }
    hardLinkPrimaryCreated(header, record);

    // Open, or leave the open to a later buffer.
    if (m_curObject) {
        m_curObject->ResetLongPathRestore();
        if ((header->h_flags & KJ_FLAG_LONG_PATH) ||
            (IsCacheDBRestore() && m_setParams && (m_setParams->options & FSR_OPT_OUT_OF_PLACE)) ||
            m_unix->IsContentIndexingRestore()) {
            FSR_LOG(4,
                    "'%s' from KJFileHeader seems to be a long path name OR Cache DB Or it is a CI restore job. "
                    "Will delay open.",
                    header->h_filename);
            m_openDelayed = true;
            m_hardLinkHeader = *header;
            m_savedItemVersion = static_cast<int32_t>(version);
        } else {
            if (IsDisableACLPassthroughFeatureConfigured()) {
                FSR_LOG(4, "ACL Passthrough is configured. Will delay open based on ACLs set on the file : %s",
                        header->h_filename);
                m_aclGatePending = true;
            } else if (!poolTakesItem(header, record, static_cast<uint32_t>(version))) {
                // Whatever is out is in place before an item is written the plain way.
                if (m_pooled && !poolDefersRecord(header, record))
                    recordPooledItems();
                openCurrentObject();
                if (m_pooled)
                    checkDeferredFileRoom(header);
            }
            SetIphotoFileRestore(false);
        }
        if (getAppType() == 125 && m_curObject && (options & FSR_OPT_DB_LOG_RESTORE))
            m_unix->m_pgLogFileNames.push_back(m_curObject->getTranslatedPathname());
    }
    hardLinkPrimaryOpened(record);

    // Extent and container items keep their long real name.
    if (header->h_flags & (KJ_FLAG_CONTAINER | KJ_FLAG_EXTENT)) {
        std::string realPath = header->h_filename;
        auto* unixFactory = dynamic_cast<FsRestoreUnixObjectsFactory*>(m_factory);
        if (unixFactory && unixFactory->isWindowsCrossRestore(static_cast<int>(header->h_clientOSId))) {
            try {
                std::string converted;
                unixFactory->convertWindowsPathToUnixPath(header->h_filename, converted);
                realPath = converted;
            } catch (const ClExceptError& e) {
                FSR_LOG(-1, "Cannot convert [%s] to a Unix path (error 0x%x); the name is kept", header->h_filename,
                        static_cast<unsigned>(e.getErrCode()));
            }
        }
        m_unix->setEBLongRealPath(realPath);
        m_hardLinkHeader = *header;
        m_extentItemHeader = *header;
        m_extentItemOpen = m_curObject != nullptr;
    }
}
