// The per-file result of every item: classification, statistics and the
// results line.
#include "stream/FileResult.h"

#include "common/ThreadScratch.h"
#include "common/YbString.h"
#include "control/FqnRestoreUNIX.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "objects/FsRestoreObject.h"
#include "objects/FsrObjectsJobState.h"
#include "platform/records/JobClient.h"
#include "platform/volumes/FileShareAutoMount.h"
#include "platform/records/LogWriter.h"
#include "platform/host/ZbThread.h"
#include "session/FqnRestore.h"
#include "session/FsRestoreStatistics.h"
#include "session/SessionGlobals.h"

#include <cstdio>
#include <cstring>

namespace {

// The link that the job's scope refused on the way to `path`, or "": asked
// only for an item that failed.
std::string refusedLinkOf(FqnRestore& session, const char* path)
{
    // A session whose factory is absent or is not the Unix one has no scope to ask here, so the
    // answer is the empty string and the item is reported without a link.
    auto* factory = dynamic_cast<FsRestoreUnixObjectsFactory*>(session.getFactory());
    if (factory == nullptr)
        return std::string();
    return session.GetObjectsJobState()->scope(factory).refusedLinkOn(path);
}

}  // namespace

// Turns an item's error code into its class, the status for the results store and the reason
// printed in the line. HandleRestoreFileUpdate uses all three, and hardLinkPrimaryEnded uses the
// class alone to decide whether a group's members may be linked. A new code needs a case here, or
// it counts as a failure.
FsrResultClassification FsrClassifyResultCode(int code)
{
    FsrResultClassification c;
    auto set = [&c](FsrResultClass cls, int status, uint32_t reason) {
        c.cls = cls;
        c.status = status;
        c.reason = reason;
    };
    // The case labels are unsigned, so the code is compared as unsigned. A negative value such as
    // -1 becomes 0xffffffff, matches no label and ends in the default as a failure.
    switch (static_cast<uint32_t>(code)) {
    case 0:
        set(FsrResultClass::Succeeded, FSR_STATUS_SUCCEEDED, 0x1700003f);
        break;
    // A busy destination gets the general failure reason in the results line. The code itself is
    // not lost: recordFailedItem receives it separately and journals the text for 0x1700004c.
    case 0x1700003e:
    case 0x1700004c:
        set(FsrResultClass::Failed, FSR_STATUS_FAILED, 0x1700003e);
        break;
    // These codes serve as their own reasons, so the results line can tell one kind of skip from
    // another although they share a status.
    case 0x17000040:
    case 0x17000065:
    case 0x1700008c:
    case 0x170000a7:
    case 0x170000ad:
        set(FsrResultClass::Skipped, FSR_STATUS_SKIPPED, static_cast<uint32_t>(code));
        break;
    case 0x17000094:
        set(FsrResultClass::Skipped, FSR_STATUS_SKIPPED, 0x17000094);
        // Lets the skip be counted during an extent-based restore even when shouldFileBeAccounted
        // says no.
        c.countedAlways = true;
        break;
    case 0x170000b1:
        set(FsrResultClass::Skipped, FSR_STATUS_SKIPPED, 0x170000b1);
        // Keeps the item out of the extent branch of HandleRestoreFileUpdate even when its stream
        // is "Extent", so its line carries the skipped status and not FSR_STATUS_NONE.
        c.alwaysFile = true;
        break;
    case 0x1700005b:
        set(FsrResultClass::Skipped, FSR_STATUS_SKIPPED_NOT_MAPPED, 0x1700005b);
        break;
    case 0x1700005c:
        set(FsrResultClass::Skipped, FSR_STATUS_SKIPPED_EMPTY_DEST, 0x1700005c);
        break;
    case 0x1700005e:
        set(FsrResultClass::Failed, FSR_STATUS_FAILED_READ_ERROR, 0x1700005e);
        break;
    case 0x1700005f:
    case 0x17000060:
        set(FsrResultClass::Failed, FSR_STATUS_FAILED_ACL, 0x17000060);
        c.aclFailureMark = true;
        break;
    // Counted as a success, but the status differs from FSR_STATUS_SUCCEEDED, so the line still
    // gets a bracketed reason. The two success cases further down work the same way.
    case 0x17000071:
        set(FsrResultClass::Succeeded, FSR_STATUS_SUCCEEDED_CONFLICT, 0x17000071);
        break;
    case 0x17000072:
        set(FsrResultClass::Failed, FSR_STATUS_FAILED, 0x17000072);
        c.stubFailureMark = true;
        break;
    case 0x17000076:
        set(FsrResultClass::Succeeded, FSR_STATUS_SUCCEEDED_SMART_CONTENT, 0x17000076);
        break;
    case 0x17000077:
        set(FsrResultClass::Succeeded, FSR_STATUS_SUCCEEDED_DELETE, 0x17000077);
        break;
    case 0x1700008a:
    case 0x1700008b:
        set(FsrResultClass::Failed, FSR_STATUS_FAILED, static_cast<uint32_t>(code));
        break;
    // Class None makes HandleRestoreFileUpdate return before it counts the item or writes a line
    // for it.
    case FSR_SPECIAL_SUCCESS_1:
    case FSR_SPECIAL_SUCCESS_2:
        set(FsrResultClass::None, FSR_STATUS_NONE, 0);
        break;
    // A code without a case is a failure with the general reason. For example, 0x17000046 prints
    // "The item could not be restored." in the line, while the journal says that the disk is full.
    default:
        set(FsrResultClass::Failed, FSR_STATUS_FAILED, 0x1700003e);
        break;
    }
    return c;
}

std::string FsrEventText(uint32_t code)
{
    switch (code) {
    case 0x17000070: return "Reason:";
    case 0x1700000b: return "There was not enough memory to restore the item.";
    case 0x17000012: return "The item could not be written to the destination.";
    case 0x17000014: return "The owner or the permissions of the item could not be set.";
    case 0x17000017: return "A directory, a parent directory or a link of the item could not be created.";
    case 0x1700002e: return "The name of the item is invalid or too long for the destination.";
    case 0x1700003e: return "The item could not be restored.";
    case 0x1700003f: return "The item was restored.";
    case 0x17000040: return "The item was skipped: the destination is not older than the backup copy, or a rule "
                            "of the job keeps it out of the restore.";
    case 0x17000046: return "The destination disk is full.";
    case 0x1700004c: return "The destination file is busy.";
    case 0x1700005b: return "The item was skipped: it has no mapping in this restore.";
    case 0x1700005c: return "The item was skipped: its mapped destination is empty.";
    case 0x1700005e: return "The item could not be read from the backup media.";
    case 0x17000060: return "The access control list of the item could not be restored.";
    case 0x17000065: return "The item was skipped: the destination does not exist and only existing items are "
                            "restored.";
    case 0x17000071: return "The item was restored as a conflict copy.";
    case 0x17000072: return "An HSM stub cannot be restored to this destination.";
    case 0x17000076: return "The item was restored as photo library content.";
    case 0x17000077: return "The delete of the item was carried out.";
    case 0x1700008a: return "The cloud destination could not be reached.";
    case 0x1700008c: return "The item was skipped: the destination exists and is not overwritten.";
    case 0x17000094: return "The item was skipped: it cannot be validated.";
    case 0x170000a7: return "The item was skipped: its access control list does not let the restore user have it.";
    case 0x170000ad: return "The item was skipped: the restore user may not read it.";
    default: break;
    }
    // The longest result is 25 characters and its terminator, well inside the buffer.
    // recordFailedItem recognises this fallback by its opening words "Restore error ", so a change
    // of wording has to be made in both places.
    char text[64];
    std::snprintf(text, sizeof text, "Restore error 0x%08x.", code);
    return text;
}

// Escapes line breaks so that one item stays on one line of the results. It adds to what out
// already holds, and a null path adds nothing. For example, "a\r\nb" is appended as "a<CR><LF>b".
void appendRestoreOutName(std::string& out, const char* path)
{
    if (path == nullptr)
        return;
    // The library's scan passes over plain runs many bytes at a time.
    for (const char* p = path;;) {
        // The scan also stops at the terminator, so p then points at a carriage return, a line
        // feed or the end, and the code below needs to tell only these three apart.
        const size_t plain = std::strcspn(p, "\r\n");
        out.append(p, plain);
        p += plain;
        if (*p == '\0')
            return;
        out += *p == '\r' ? "<CR>" : "<LF>";
        ++p;
    }
}

std::string restoreOutTranslate(const char* path)
{
    std::string out;
    appendRestoreOutName(out, path);
    return out;
}

bool FqnRestore::onProcessingThread() const
{
    return m_processThread != nullptr && m_processThread->isRunning() &&
           m_processThread->getThreadID() == GetCurrentThreadId();
}

// False only in an extent-based restore while m_accountCurrentFile is clear. In other restores the
// answer is true whatever that flag holds.
bool FqnRestore::shouldFileBeAccounted()
{
    return !(m_unix && m_unix->IsExtentBasedRestore() && !m_accountCurrentFile);
}

// The stream name must match exactly. A name with a leading space, such as the " DATA" of stub
// copies or the item type added to Unix lines, is therefore not an extent.
bool FqnRestore::IsFileExtentItem(const std::string& stream)
{
    return m_unix && m_unix->IsExtentBasedRestore() && stream == "Extent";
}

void FqnRestore::UpdateStatistics(const char* path, int error, uint64_t size, uint64_t compressedSize,
                                  FsRestoreObject* object)
{
    // The sizes must be in place before the call below, which reads them back for an extent item
    // and clears them at its end.
    if (m_stats) {
        m_stats->setCurrFileSize(size);
        m_stats->setCurrFileCompSize(compressedSize);
    }
    HandleRestoreFileUpdate(path, error, object, std::string());
}

void FqnRestore::reportLateItemFailure(const char* path, int error)
{
    // HandleRestoreFileUpdate returns early in the same case. Without this check a success would
    // be withdrawn and no failure counted in its place.
    if (m_unix && m_unix->IsDistributedTimestampRestore())
        return;
    // Counted again below, as the failure it is.
    if (m_stats && shouldFileBeAccounted())
        m_stats->withdrawSucceededFile();
    // A skip request still pending would let the failure be counted but keep it out of both the
    // results and the journal.
    SetSkipAddtoRestoreStatus(false);
    HandleRestoreFileUpdate(path, error, nullptr, std::string());
}

// The journal keeps every failed item that has a results line with its
// cause in words, which the line has no room for: what the person who runs
// the job reads first.
void FqnRestore::recordFailedItem(const char* name, int error, uint32_t lineReason, const std::string& linkReason,
                                  FsRestoreObject* object)
{
    if (m_jobClient == nullptr)
        return;
    const uint32_t code = static_cast<uint32_t>(error);
    // The system error is the item's when the code recorded is the one it
    // came with.
    const int cause = m_factory != nullptr && code == static_cast<uint32_t>(m_factory->getErrCode())
                          ? m_factory->getErrCause()
                          : 0;
    const std::string specific = FsrEventText(code);
    // Prefers the text of the exact code and falls back to the line's reason when the catalogue
    // has none. For example, 0x17000099 has no text, is classified with reason 0x1700003e and is
    // journalled as "The item could not be restored."
    std::string why = specific.rfind("Restore error ", 0) == 0 ? FsrEventText(lineReason) : specific;
    if (!linkReason.empty())
        why += " " + linkReason;
    // Without an object, the remembered destination is used only if it belongs to this very name,
    // and otherwise stays empty. failUnreadGroupMember relies on this: it swaps in the member's
    // name and destination and passes no object.
    std::string destination;
    if (object != nullptr)
        destination = object->getTranslatedPathname();
    else if (name != nullptr && m_itemBackedUpName == name)
        destination = m_itemDestination;
    m_jobClient->recordItemFailure(name, destination, code, why, cause);
}

void FqnRestore::HandleRestoreFileUpdate(const char* path, int error, FsRestoreObject* object,
                                         const std::string& stream)
{
    HandleRestoreFileUpdate(path, error, std::string(), object, stream);
}

// Does the whole accounting of one item: classifies the code, adds to the counters, writes the
// results line, journals a failure and clears the per-item state. The order matters, because the
// counters read the current sizes before they are reset, and early returns leave the later steps
// undone.
void FqnRestore::HandleRestoreFileUpdate(const char* path, int error, const std::string& text,
                                         FsRestoreObject* object, const std::string& stream)
{
    if (path == nullptr)
        path = "";
    if (m_unix && m_unix->IsDistributedTimestampRestore())
        return;
    // The guard lives until the method returns, so counters, marks, results line and journal entry
    // of one item are handled under one hold of the results lock. Without m_unix there is no lock
    // to pass.
    auto_lock guard(m_unix ? &m_unix->GetResultsLock() : nullptr, true);

    // Comes before the classification, so an item that returns early below as class None is still
    // counted as processed.
    if (m_unix && m_unix->IsExtentBasedRestore() && m_stats && !m_unix->IsExtentRestoreAttributePhase())
        m_stats->ObjectProcessed();

    std::string streamName = stream;
    // Results lines of Unix file-system types carry the restored item type.
    if (streamName.empty() && !onProcessingThread() && FsrIsUnixFileSystemAppType(getAppType()) && object) {
        streamName.assign(1, ' ');
        streamName += object->GetRestoredItemType();
    }

    // The name as the results give it: the item's own, unless a share
    // mounted for the job stands for it (no copy of the name otherwise).
    std::string sharedName;
    const char* itemName = path;
    if (ShouldAutoMountAnyShare()) {
        // Results name the share, not the local mount point.
        FileShareAutoMountManager* manager = GetAutoMountManager();
        std::string shared;
        if (manager == nullptr) {
            FSR_LOG(-1, "ERROR: Failed to get AutoMountManager, restore.out filenames may not be correct");
        } else if (!manager->unTranslatePath(shared, path).IsError()) {
            FSR_LOG(7, "unTranslated [%s] to [%s]", path, shared.c_str());
            sharedName = std::move(shared);
            // The pointer is taken after the move and from sharedName, which lives to the end of
            // the method; shared is gone when this block ends.
            itemName = sharedName.c_str();
        } else {
            FSR_LOG(7, "could not untranslate [%s], so must already be untranslated", path);
        }
    }

    const FsrResultClassification cls = FsrClassifyResultCode(error);
    // A stub stream that succeeded while the data was asked for is not the item's result, so it is
    // neither counted nor given a line.
    if (error == 0 && streamName.find("STUB") != std::string::npos && m_factory &&
        m_factory->getRestoreDataNotStubOption() && !g_bStubWithNoData)
        return;
    if (cls.cls == FsrResultClass::None)
        return;
    if (cls.cls == FsrResultClass::Failed && getAppType() == 125 && m_factory &&
        (m_factory->getOptions() & FSR_OPT_DB_LOG_RESTORE))
        dropFailedPostgresLogItem(object);

    const bool extentItem = !cls.alwaysFile && IsFileExtentItem(streamName) && (error != 0 || m_stats);
    int status = FSR_STATUS_NONE;
    uint32_t reason = 0;
    if (extentItem) {
        if (m_stats) {
            const uint64_t size = m_stats->getCurrFileSize();
            switch (cls.cls) {
            case FsrResultClass::Succeeded:
                m_stats->bytesSucceeded(size);
                m_stats->bytesCompressedSucceeded(m_stats->getCurrFileCompSize());
                break;
            case FsrResultClass::Skipped:
                m_stats->bytesSkipped(size);
                break;
            default:
                m_stats->bytesFailed(size);
                break;
            }
            // Clears the sizes once they are added, so that the same bytes cannot be added again
            // for the next extent.
            m_stats->setCurrFileSize(0);
            m_stats->setCurrFileCompSize(0);
        }
    } else {
        if (m_stats && (cls.countedAlways || shouldFileBeAccounted())) {
            switch (cls.cls) {
            case FsrResultClass::Succeeded:
                m_stats->fileSucceeded();
                break;
            case FsrResultClass::Skipped:
                m_stats->fileSkipped();
                break;
            default:
                m_stats->fileFailed();
                break;
            }
        }
        // Stands outside the counting condition: an item left out of the counters still gets its
        // status and reason in the results line. For an extent both stay 0.
        status = cls.status;
        reason = cls.reason;
        if (error == 0)
            CreateSkipPreventOverwriteOnRestartFile();
        if (cls.aclFailureMark)
            m_failedItemSeen = true;
        if (cls.stubFailureMark)
            m_stubNotRestored = true;
    }

    // An item that failed on a link the job would not follow names that
    // link: its owner put it there, and the item is theirs to look at.
    std::string refusedLink;
    // Asked with the local path and not with itemName, which may name the share instead of the
    // mount point.
    if (cls.cls == FsrResultClass::Failed)
        refusedLink = refusedLinkOf(*this, path);
    const std::string linkReason =
        refusedLink.empty() ? std::string() : "The link " + refusedLink + " on its path is not followed.";

    FSR_LOG(3, "Restore %s(%s), ToBeCounted=%d, StubWithNoData=%d, ErrCode=%d, reason='%s', restorestatus=%d",
            itemName, streamName.c_str(), shouldFileBeAccounted() ? 1 : 0, g_bStubWithNoData ? 1 : 0, error,
            !text.empty() ? text.c_str() : !linkReason.empty() ? linkReason.c_str() : "N/A", status);

    if (m_factory && (m_factory->getOptions() & FSR_OPT_PROGRESS)) {
        if (m_results) {
            // The skip request affects only the line and the journal entry; the item has already
            // been counted above.
            if (IsSkipAddtoRestoreStatus()) {
                FSR_LOG(7, "Skip adding restore status to restore.out for the item [%s]", itemName);
            } else {
                // One buffer per thread for every line: an allocation of
                // this size per item costs more than the line itself.
                std::string& line = FsrThreadScratch<struct ResultsLineTag, std::string>();
                // The buffer still holds the text of this thread's previous item.
                line.clear();
                line.reserve(1089);
                appendRestoreOutName(line, itemName);
                line += streamName;
                line += ' ';
                // An extent's line names its reason only when it did not succeed.
                const uint32_t bracketReason = extentItem ? (error != 0 ? cls.reason : 0) : reason;
                // An extent's status is FSR_STATUS_NONE, so bracketReason alone decides for it.
                // Code 0x17000071 on a file gives status 14 and appends " [ Reason:  The item was
                // restored as a conflict copy.  ] ".
                if (status != FSR_STATUS_SUCCEEDED && bracketReason != 0) {
                    line += " [ ";
                    line += FsrEventText(FSR_RESULT_REASON_PREFIX);
                    line += "  ";
                    if (m_proxyMode && m_proxyRestore && !text.empty())
                        line += text;
                    else
                        line += FsrEventText(bracketReason);
                    if (!linkReason.empty()) {
                        line += ' ';
                        // The link's name comes from the file system and may hold line breaks,
                        // which would split the results line if added unescaped.
                        appendRestoreOutName(line, linkReason.c_str());
                    }
                    line += "  ] ";
                }
                writeItemResultsLine(line.c_str(), status);
                // Passes cls.reason because the local reason stays 0 for an extent, which would
                // leave the journal's fallback text without a meaning.
                if (cls.cls == FsrResultClass::Failed)
                    recordFailedItem(itemName, error, cls.reason, linkReason, object);
            }
        }
        if (m_stats && m_stats->timeToUpdateByTime())
            updateRestoreProgress(0);
    }

    // The skip request holds for one item only; left set, it would silence the next one too.
    if (IsSkipAddtoRestoreStatus())
        SetSkipAddtoRestoreStatus(false);
    ResetRestoreStatsCurFileSizeAndCompSize();
}
