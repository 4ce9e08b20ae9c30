// Version-10 seek arrays: every entry carries the item's path, time, size
// and flags, so entries the restore does not need (extent items it cannot
// restore, sync deletes, photo-library smart content, items the destination
// already holds as new) are dropped, with their per-file result, before the
// rest go to the restore head as one seek array. Runs on the
// message-processing thread.
#include "sdmrestore/SeekDecisionBase.h"

#include "archive/FsRestoreArchive.h"
#include "common/FsrMessageCodes.h"
#include "control/FqnRestoreUNIX.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "platform/records/JobClient.h"
#include "platform/records/LogWriter.h"
#include "session/FqnRestore.h"
#include "session/FsRestoreStatistics.h"
#include "stream/RestoredNames.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

namespace {

// Passing a null pointer to a %s conversion is undefined, so each optional string goes through
// here before it is logged.
const char* orUnavailable(const char* text) { return text ? text : "unavailable"; }

// These two overloads let the shared template treat both entry versions alike. They return a
// reference into the caller's entry, not a copy, so the result is valid only as long as that entry
// is.
FSRSeekArchive_10& version10(FSRSeekArchive_10& e) { return e; }
FSRSeekArchive_10& version10(FSRSeekArchive_10_V2& e) { return e.base; }

// A dropped entry is reported under its path less one leading backslash.
const char* reportedName(const char* path)
{
    // A null path becomes an empty string, so callers may build a std::string from the result.
    // Only the first backslash goes: "\dir\a" is reported as "dir\a".
    if (path == nullptr)
        return "";
    return path[0] == '\\' ? path + 1 : path;
}

// The caller asks for a path longer than this, so the bare moniker does not count: "/%cachedb%/a"
// has 12 characters and matches, "/%CACHEDB%/" has 11 and does not.
constexpr size_t kCacheDbMonikerLength = 11;  // "/%CACHEDB%/"

}  // namespace

bool FqnRestore::OnMsgSeekToOffset10(FSRSeekArchiveArray_10* seeks) { return OnMsgSeekToOffsetTemplate(seeks); }

bool FqnRestore::OnMsgSeekToOffset10V2(FSRSeekArchiveArray_10_V2* seeks) { return OnMsgSeekToOffsetTemplate(seeks); }

bool FqnRestore::BatchSeekEntryForProxyClient(const FSRSeekArchive_10& entry)
{
    // The batch array must hold capacity + 1 entries: the extra one takes the entry that arrives
    // when the batch is already full. With a capacity of 3, the fourth entry is written to index
    // 3, the first three are sent, and the fourth moves to index 0 with the count back at 1.
    FSRSeekArchiveArray& batch = m_unix->GetSeekBatch();
    const uint32_t capacity = static_cast<uint32_t>(m_unix->GetSeekBatchCapacity());
    if (batch.entries == nullptr) {
        FSR_LOG(-1, "No seek batch; entry at offset %llu not sent", static_cast<unsigned long long>(entry.offset));
        return true;
    }
    FSRSeekArchive& slot = batch.entries[batch.count];
    slot.offset = entry.offset;
    slot.seekValue = entry.seekValue;
    slot.ver = entry.ver;
    slot.name = nullptr;
    if (entry.linkname != nullptr) {
        // The first call only measures. For the link name "f" and the value 12 it returns 4 for
        // "f?12", and 5 bytes are allocated to leave room for the terminator. The batch owns this
        // string, which is released with free once the batch has been handed over.
        const int n = std::snprintf(nullptr, 0, "%s?%lu", entry.linkname, static_cast<unsigned long>(entry.linkValue));
        slot.name = n >= 0 ? static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1)) : nullptr;
        if (slot.name != nullptr)
            std::snprintf(slot.name, static_cast<size_t>(n) + 1, "%s?%lu", entry.linkname,
                          static_cast<unsigned long>(entry.linkValue));
    }
    slot.flags = entry.flags;
    FSR_LOG(3, "Processing offset [%llu:%04llX:%s] seekBuffer_len:%u", static_cast<unsigned long long>(slot.offset),
            static_cast<unsigned long long>(slot.flags), slot.name ? slot.name : "NULL", batch.count);
    // When two neighbours share an offset, the earlier one is marked. This has to happen before
    // the full batch is sent below: the last entry of that batch may share its offset with the one
    // waiting in the spare slot, and could not be marked afterwards.
    if (batch.count > 0) {
        FSRSeekArchive& prev = batch.entries[batch.count - 1];
        if (prev.offset == slot.offset) {
            prev.flags |= SEEK_ARCHIVE_PRE_HDR_HOLD;
            FSR_LOG(3, "Adding SEEK_ARCHIVE_PRE_HDR_HOLD flag. [%llu:%04llX:%s]",
                    static_cast<unsigned long long>(prev.offset), static_cast<unsigned long long>(prev.flags),
                    prev.name ? prev.name : "NULL");
        }
    }
    bool forwarded = true;
    if (batch.count == capacity) {
        FSR_LOG(3, "Sending %u seek messages to MA", batch.count);
        forwarded = OnMsgSeekToOffset(&batch);
        // Whether forwarded or dropped by the restart skip, the full batch is
        // done with: its names go, and the spare entry starts the next one.
        for (uint32_t i = 0; i < capacity; ++i) {
            std::free(batch.entries[i].name);
            batch.entries[i] = FSRSeekArchive();
        }
        // The struct copy moves ownership of the name to index 0. Resetting the spare slot
        // afterwards leaves one owner, so the name is not freed twice.
        batch.entries[0] = batch.entries[capacity];
        batch.entries[capacity] = FSRSeekArchive();
        batch.count = 0;
    }
    // Counts the new entry in both cases: after a send it is the moved one at index 0, otherwise
    // the one just written at the old count.
    ++batch.count;
    return forwarded;
}

template <typename SeekArray10>
bool FqnRestore::OnMsgSeekToOffsetTemplate(SeekArray10* seeks)
{
    // An empty or malformed message is answered with true, as one that needed no work, so it does
    // not look like a failed send to the caller.
    if (seeks == nullptr) {
        FSR_LOG(-1, "Version-10 seek message without its record; ignored");
        return true;
    }
    if (seeks->count == 0)
        return true;
    if (seeks->entries == nullptr) {
        FSR_LOG(-1, "Version-10 seek message of %u entries without them; ignored", seeks->count);
        return true;
    }

    // A proxy client destination takes its entries here, before any of the filtering below: either
    // the whole array goes out in version-10 form, or each entry joins the batch.
    if (isProxyClientDestination()) {
        if (m_archive != nullptr && !m_archive->isZBArchive()) {
            // The facade reads version-10 entries: a V2 array goes to it as one.
            std::vector<FSRSeekArchive_10> plain;
            FSRSeekArchiveArray_10 out;
            out.count = seeks->count;
            if constexpr (std::is_same_v<SeekArray10, FSRSeekArchiveArray_10>) {
                out.entries = seeks->entries;
            } else {
                // Only the base part of each V2 entry is copied, so the extra values are left
                // behind. The copies are shallow, and their strings still belong to the message.
                // Both the vector and the array record are locals, so the pointers in the data
                // buffer are good only until this function returns.
                plain.reserve(seeks->count);
                for (uint32_t i = 0; i < seeks->count; ++i)
                    plain.push_back(version10(seeks->entries[i]));
                out.entries = plain.data();
            }
            zbsDatabuf data;
            data.len = FSR_LEN_SEEK_ARRAY_FWD;
            data.buf = &out;
            return sendMsgToRestoreHead(FSR_MSG_SEEK_TO_OFFSET_10, &data) != 0;
        }
        // A full batch that the restart skip drops is done with all the
        // same; the entries after it are still batched and counted.
        bool forwarded = true;
        for (uint32_t i = 0; i < seeks->count; ++i)
            if (!BatchSeekEntryForProxyClient(version10(seeks->entries[i])))
                forwarded = false;
        return forwarded;
    }

    // Sized for the case where no entry is dropped. The trailing parentheses zero the fields that
    // the loop does not set.
    FSRSeekArchive* converted = new (std::nothrow) FSRSeekArchive[seeks->count]();
    if (converted == nullptr) {
        FSR_LOG(0, "Not enough memory available while processing the seek offset message (10).");
        if (m_jobClientReady && m_jobClient)
            m_jobClient->setPendingCause(0x1700000b);
        terminateOnFatalError();
        return false;
    }

    const bool validateOnly = m_factory != nullptr && m_factory->getValidateOnlyOption();
    uint32_t kept = 0;
    for (uint32_t i = 0; i < seeks->count; ++i) {
        auto& entry = seeks->entries[i];
        const FSRSeekArchive_10& e = version10(entry);
        FSR_LOG(3, "Processing seek message (offset, flags, ver, path, linkname) [%llu:%04llX:%lu:%s:%s]",
                static_cast<unsigned long long>(e.offset), static_cast<unsigned long long>(e.flags),
                static_cast<unsigned long>(e.ver), orUnavailable(e.path), orUnavailable(e.linkname));
        // Cleared for each entry, so that the setting used for an extent item cannot carry over to
        // the next entry's report.
        SetSkipAddtoRestoreStatus(false);

        if ((e.flags & (SEEK_ARCHIVE_EXTENT_CONTAINER | SEEK_ARCHIVE_EXTENT_ITEM)) && (validateOnly || IsCloudRestore())) {
            const bool cloud = IsCloudRestore();
            if (cloud)
                FSR_LOG(0, "Files backed up as extents cannot be currently restored to cloud. skipping[%s]",
                        orUnavailable(e.path));
            // If the restore is both validate-only and to the cloud, the cloud code is the one
            // reported.
            const int code = cloud ? FSR_SEEK_SKIP_DELETE_FAILED : FSR_SEEK_SKIP_VALIDATE_EXTENT;
            if (e.flags & SEEK_ARCHIVE_EXTENT_CONTAINER) {
                UpdateStatistics(e.path ? e.path : "", code, e.size, 0, nullptr);
            } else {
                // A container is reported with its size in a single call. For an item the size
                // goes into the statistics object first, because the update call takes none, and
                // the skip setting is on only around that call.
                SetSkipAddtoRestoreStatus(true);
                if (m_stats) {
                    m_stats->setCurrFileSize(e.size);
                    m_stats->setCurrFileCompSize(0);
                    HandleRestoreFileUpdate(e.path ? e.path : "", code, nullptr, "Extent");
                }
                SetSkipAddtoRestoreStatus(false);
            }
            continue;
        }

        // The leading character tests are cheap and stop at the terminator of a short path. The
        // flag is only ever set here, so the first match covers the rest of the session's entries,
        // and the matching entry itself carries on through the checks below.
        if (!m_unix->m_bCacheDBRestore && e.path != nullptr && e.path[0] == '/' && e.path[1] == '%' &&
            std::strlen(e.path) > kCacheDbMonikerLength && strncasecmp(e.path, "/%CACHEDB%/", kCacheDbMonikerLength) == 0) {
            m_unix->m_bCacheDBRestore = true;
            FSR_LOG(0, "Found CACHEDB MONIKER in seek Path, this IS PARTIAL Cache DB Restore");
        }

        // The delete is carried out here, and the entry is not passed on whatever the outcome. The
        // skip reason must be read straight after ProcessDelete, which sets it for this entry.
        if (m_unix->IsSyncRestore() && m_seekDecision != nullptr && (e.flags & SEEK_ARCHIVE_SYNC_DELETE)) {
            m_seekDecision->ProcessDelete(e.path, e.flags);
            UpdateStatistics(reportedName(e.path), m_seekDecision->GetSkipReason(), e.size, 0, nullptr);
            continue;
        }

        if (e.path != nullptr) {
            std::string rest;
            bool libraryItem = false;
            // Smart content is dropped unless it is flagged as a library item, which goes on to
            // the seek decision like any other path.
            if (FsrIsIphotoSmartContent(e.path, rest, libraryItem) && !libraryItem) {
                UpdateStatistics(reportedName(e.path), FSR_SEEK_SKIP_SMART_CONTENT, e.size, 0, nullptr);
                continue;
            }
        }

        // The entry's type selects the overload, so a V2 entry is judged with its backup change
        // time. An entry refused by the decision object has already been reported in there, and
        // reporting it again here would count it twice.
        if (!MakeSeekOptimizationDecision(&entry))
            continue;
        // Kept entries are packed together: if the second of three is dropped, the first and third
        // land at indexes 0 and 1 and kept ends at 2.
        FSRSeekArchive& out = converted[kept++];
        out.offset = e.offset;
        out.seekValue = e.seekValue;
        out.ver = e.ver;
        // Borrowed from the message, unlike the names in the proxy batch, so the message must
        // outlive the forwarding call and the name must not be freed here.
        out.name = e.linkname;
        out.flags = e.flags;
    }

    if (kept == 0) {
        FSR_LOG(1, "Nothing needs to be restored, per the seek message.");
        delete[] converted;
        return true;
    }
    FSRSeekArchiveArray array;
    array.count = kept;
    array.entries = converted;
    FSR_LOG(5, "converted %d to FSR_MSG_SEEK_TO_OFFSET", static_cast<int>(kept));
    const bool result = OnMsgSeekToOffset(&array);
    delete[] converted;
    return result;
}

// The template's body is in this source file, so other translation units can link only to the
// versions instantiated here. A further entry version needs its own line, and its own version10
// and MakeSeekOptimizationDecision overloads.
template bool FqnRestore::OnMsgSeekToOffsetTemplate<FSRSeekArchiveArray_10>(FSRSeekArchiveArray_10*);
template bool FqnRestore::OnMsgSeekToOffsetTemplate<FSRSeekArchiveArray_10_V2>(FSRSeekArchiveArray_10_V2*);

namespace {

// Step shared by both entry versions; `extra` carries the backup change time
// of a V2 entry.
template <typename Decide>
bool decideEntry(FqnRestore& session, SeekDecisionBase* decision, FSRSeekArchive_10& e, const ExtraSeekInfo* extra,
                 Decide ask)
{
    FSRSetParams* params = session.getSetParams();
    if (params != nullptr && !(params->options & FSR_OPT_SYNTH_FULL) && FqnRestore::IsFileExtentItemFromIndex(e.flags)) {
        // Starts as false, so a check that fails without setting it drops the item. The error
        // itself is only logged; the flag alone decides.
        bool forward = false;
        CYbError err = session.OnFileExtentItemFromIndex(e, forward, extra);
        if (err.IsError())
            FSR_LOG(-1, "Error in checking the restore rules for item[%s]. Error=[%s].", orUnavailable(e.path),
                    err.AsString(eErrorOutputOneLine).c_str());
        if (forward)
            return true;
        FSR_LOG(5, "Not forwarding item[%s] to restore head", orUnavailable(e.path));
        return false;
    }
    // Without a usable decision object everything is kept. The base class reports optimization as
    // unavailable, so its own answers are not asked for here.
    if (decision == nullptr || !decision->isSeekOptimizationAvailable() || (e.flags & SEEK_ARCHIVE_EXTENT_ITEM))
        return true;
    static const char* fn = "FqnRestore::MakeSeekOptimizationDecision";
    session.getPerf().StartPerfCounter(fn, 18);
    const int answer = ask(decision);
    session.getPerf().StopPerfCounter(fn, 18, 0);
    if (answer != 0)
        return true;
    std::string restored;
    decision->GetRestoredPath(restored);
    // The path worked out by the decision object is preferred and used as it stands; the leading
    // backslash is removed only from the entry's own path.
    const std::string name = restored.empty() ? std::string(reportedName(e.path)) : restored;
    session.UpdateStatistics(name.c_str(), decision->GetSkipReason(), e.size, 0, nullptr);
    return false;
}

}  // namespace

bool FqnRestore::MakeSeekOptimizationDecision(FSRSeekArchive_10* entry)
{
    if (entry == nullptr)
        return false;
    FSRSeekArchive_10& e = *entry;
    // The lambda captures by reference, which is sound because decideEntry calls it before
    // returning and does not store it.
    return decideEntry(*this, m_seekDecision, e, nullptr, [&](SeekDecisionBase* d) {
        return d->shouldFileBeRestored(e.path, e.linkValue, e.flags, e.ver);
    });
}

bool FqnRestore::MakeSeekOptimizationDecision(FSRSeekArchive_10_V2* entry)
{
    if (entry == nullptr)
        return false;
    FSR_LOG(5, "Using extra seek informations for seek optimization [%lu:%lu:%llu]",
            static_cast<unsigned long>(entry->extra.backupCtime), static_cast<unsigned long>(entry->extra.extraValue2),
            static_cast<unsigned long long>(entry->extra.extraValue3));
    FSRSeekArchive_10& e = entry->base;
    // Only the backup change time is filled in; the other two extra values are just logged above.
    ExtraSeekInfo extra;
    extra.backupCtime = entry->extra.backupCtime;
    return decideEntry(*this, m_seekDecision, e, &extra, [&](SeekDecisionBase* d) {
        return d->shouldFileBeRestored(e.path, e.linkValue, e.flags, e.ver, entry->extra.backupCtime);
    });
}
