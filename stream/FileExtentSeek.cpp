// Seek entries of an extent-based restore: a container entry is put through
// the job's skip rules and registered with the file-extent handler; an
// extent entry goes to the restore head unless its container was skipped.
// Runs on the message-processing thread, inside the handling of a seek
// request.
#include "control/FqnRestoreUNIX.h"
#include "factory/FactoryPathUtil.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "platform/records/FileExtentRestoreHandler.h"
#include "platform/records/LogWriter.h"
#include "sdmrestore/SeekDecisionBase.h"
#include "session/FqnRestore.h"
#include "session/FsRestoreStatistics.h"
#include "stream/FileResult.h"


#include <memory>
#include <string>

namespace {

constexpr uint64_t kSeekFlagForwardExtent = 0x10;
constexpr uint64_t kSeekFlagExtent = 0x800;
constexpr uint64_t kSeekFlagContainer = 0x1000;
constexpr uint64_t kSeekFlagSingleExtent = 0x4000;
constexpr int kWin32NotReady = 0x306;

}  // namespace

// Either bit is enough. When both are set, as in 0x1800, OnFileExtentItemFromIndex tests the
// container bit first and treats the entry as a container.
bool FqnRestore::IsFileExtentItemFromIndex(uint64_t flags)
{
    return (flags & (kSeekFlagContainer | kSeekFlagExtent)) != 0;
}

// This bit alone does not make an entry a file-extent item: 0x4000 gives false in
// IsFileExtentItemFromIndex. It only refines a container entry, whose extent count is then known
// in advance.
bool FqnRestore::IsFileRegularFileAsExtentFromIndexItem(uint64_t flags)
{
    return (flags & kSeekFlagSingleExtent) != 0;
}

// The return value and forward are separate answers: an item dropped by a skip rule returns
// success with forward false, while an error means the entry could not be settled.
CYbError FqnRestore::OnFileExtentItemFromIndex(const FSRSeekArchive_10& entry, bool& forward, const ExtraSeekInfo* extra)
{
    const std::string received = entry.path ? entry.path : "";
    FSR_LOG(5, "FileExtent item[%s] from index", received.c_str());

    std::string path = received;
    if (!path.empty() && path[0] == '\\') {
        std::string converted;
        bool convertible = true;
        try {
            // The leading backslash is dropped before conversion, so \C:\dir is passed as C:\dir.
            // Without a factory, converted stays empty and the path is used as received.
            if (m_factory)
                m_factory->convertWindowsPathToUnixPath(path.c_str() + 1, converted);
        } catch (const ClExceptError& e) {
            convertible = false;
            FSR_LOG(-1, "FileExtent item[%s] from index has no Unix form (error 0x%x)", received.c_str(),
                    static_cast<unsigned>(e.getErrCode()));
        }
        // Forwarded under its raw name the item would land where no rule
        // looked at it: it fails here instead.
        if (!convertible) {
            // The failure is counted under the received name, because no converted name exists at
            // this point.
            forward = false;
            UpdateStatistics(received.c_str(), static_cast<int>(FSR_ITEM_FAILED), entry.size, 0, nullptr);
            return FXErrorUtil::ErrorWin32(FXLOC, 0xce, "Path of FileExtent item[%s] is too long",
                                           received.c_str());
        }
        if (!converted.empty())
            path = converted;
    }

    if (entry.flags & kSeekFlagContainer) {
        CYbError err = OnFileExtentContainerItemFromIndex(path, entry, forward, extra);
        if (err.IsError())
            return err.Push(FXLOC);
    } else {
        // An extent entry with this bit is forwarded before its name is even split, so the
        // container's skip state is not consulted for it.
        if (entry.flags & kSeekFlagForwardExtent) {
            forward = true;
            return CYbError::Success();
        }
        std::string container;
        uint64_t number = 0;
        // A zero return ends the entry with success and leaves forward as the caller set it.
        if (ExtentNameConverter::GetFileNameAndExtentNumber(path, container, number) == 0)
            return CYbError::Success();
        // The lookup goes by container name, so trailing separators must go: /data/big/ is asked
        // for as /data/big.
        container = FsrPath::TrimRight(container, '/');
        CYbError err = OnFileExtentExtentItemFromIndex(container, number, entry.size, forward,
                                                       static_cast<uint32_t>(entry.ver));
        if (err.IsError())
            return err.Push(FXLOC);
    }
    if (forward)
        FSR_LOG(5, "Forwarding FileExtent item[%s] from index to restore head. AFileId=[], Offset=[%llu]",
                received.c_str(), static_cast<unsigned long long>(entry.offset));
    return CYbError::Success();
}

CYbError FqnRestore::OnFileExtentContainerItemFromIndex(const std::string& path, const FSRSeekArchive_10& entry,
                                                        bool& forward, const ExtraSeekInfo* extra)
{
    using namespace FILEEXTENT_RESTORE;
    // One report serves both outcomes. Its fields are filled before UpdateContainerItem receives
    // it, and status tells the handler which outcome it is.
    auto report = std::make_shared<CFileExtentContainerItemRestoreReport>();
    const uint64_t backupCtime = extra ? extra->backupCtime : 0;
    const uint32_t version = static_cast<uint32_t>(entry.ver);
    auto handler = m_unix->GetFileExtentRestoreHandlerPtr();

    bool skipped = false;
    int skipReason = 0;
    // A result of 0 means the rules reject the item. The reason is read from the same object
    // straight after that call, and without a decision object nothing is skipped.
    if (m_seekDecision &&
        m_seekDecision->shouldFileBeRestored(path.c_str(), entry.linkValue, entry.flags, entry.ver, backupCtime) == 0) {
        skipped = true;
        skipReason = static_cast<int>(m_seekDecision->GetSkipReason());
    }
    const bool distributed = isDistributedRestore();

    if (skipped) {
        forward = false;
        report->status = SKIPPED;
        // The skip reason travels in the error code field, so that the container's registration
        // carries why it was skipped as well as the fact.
        report->errorCode = static_cast<uint32_t>(skipReason);
        if (distributed)
            report->taskId = GetMultiNodeTaskId();
        if (handler) {
            // Extents are later checked against the handler by container name and version, so a
            // skipped container has to be registered too; otherwise its extents would have no skip
            // to find.
            CYbError err = handler->UpdateContainerItem(path, version, report);
            if (err.IsError())
                return err.Push(FXLOC);
        }
        FSR_LOG(5, "Skipping FileExtent container item[%s] due to skip rules. SkipReason=[%d]", path.c_str(),
                skipReason);
        UpdateStatistics(path.c_str(), skipReason, entry.size, 0, nullptr);
        return CYbError::Success();
    }

    forward = true;
    report->status = PROGRESSING;
    if (distributed)
        report->taskId = GetMultiNodeTaskId();
    if (IsFileRegularFileAsExtentFromIndexItem(entry.flags)) {
        // Only a container made from a regular file gets its count here; for other containers the
        // report keeps its initial value.
        report->numExtents = 1;
        FSR_LOG(3, "The extent for this container was created from regular file in index. [%s]", path.c_str());
    }
    // Without a handler the container is restored as a plain file; there is
    // nothing to register.
    if (!handler)
        return CYbError::Success();
    CYbError err = handler->UpdateContainerItem(path, version, report);
    if (!err.IsError()) {
        FSR_LOG(5, "Sucessfully added item[%s] into DB", path.c_str());
        return CYbError::Success();
    }
    // The earlier decision to forward is taken back: a container that could not be registered is
    // counted as failed and not sent to the restore head.
    forward = false;
    FSR_LOG(-1, "Error in updating FileExtent container item. Error=[%s].", err.AsString(eErrorOutputOneLine).c_str());
    UpdateStatistics(path.c_str(), static_cast<int>(FSR_ITEM_FAILED), entry.size, 0, nullptr);
    return err.Push(FXLOC);
}

CYbError FqnRestore::OnFileExtentExtentItemFromIndex(const std::string& containerName, uint64_t extentNumber,
                                                     uint64_t size, bool& forward, uint32_t version)
{
    // Forwarding is the starting answer, and only a confirmed skip changes it. The error returns
    // below therefore leave forward true, and the returned error is what tells them apart.
    forward = true;
    auto handler = m_unix->GetFileExtentRestoreHandlerPtr();
    // Unlike a container entry, an extent cannot go on without a handler, since its container's
    // state can be asked nowhere else.
    if (!handler)
        return FXErrorUtil::ErrorWin32(FXLOC, kWin32NotReady, "FileExtent restore handler not initialized");
    bool skipped = false;
    int reason = 0;
    CYbError err = handler->QueryContainerSkipped(containerName, version, skipped, reason);
    if (err.IsError()) {
        const std::string own = err.AsString(eErrorOutputOneLine);
        // The new error keeps the original value and wraps its text, which was copied into a
        // string first so that the pointer stays valid while the message is formatted.
        CYbError out = FXErrorUtil::ErrorInt(FXLOC, err.GetValue(), "Error in finding FileExtent container item. "
                                                                    "Error=[%s].",
                                             own.c_str());
        FSR_LOG(-1, "%s: %s", out.AsString(eErrorOutputOneLine).c_str(), out.AsString().c_str());
        return out;
    }
    if (!skipped)
        return CYbError::Success();

    forward = false;
    FSR_LOG(5, "Skipping FileExtent extent item[%llu] as Container item [%s] is marked to be skipped",
            static_cast<unsigned long long>(extentNumber), containerName.c_str());
    // The setting must enclose just this one update; left on, it would carry over to whatever is
    // recorded next.
    SetSkipAddtoRestoreStatus(true);
    if (m_stats) {
        // HandleRestoreFileUpdate takes no size argument, so the extent's size is placed in the
        // statistics before the call.
        m_stats->setCurrFileSize(size);
        m_stats->setCurrFileCompSize(0);
    }
    // The result goes under the container's name with the container's skip reason; the extent
    // number appears only in the log.
    HandleRestoreFileUpdate(containerName.c_str(), reason, nullptr, "Extent");
    SetSkipAddtoRestoreStatus(false);
    return CYbError::Success();
}
