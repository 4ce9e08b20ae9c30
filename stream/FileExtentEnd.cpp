// End of an extent-based file: the reports of its container and extent
// items at their end of file, and the attribute phase at restore end, which
// gives each finished container its times and its one result, and removes
// the partial file of a failed one when this job made it.
#include "control/ContainerConfigInfo.h"
#include "control/FqnRestoreUNIX.h"
#include "factory/FactoryPathUtil.h"
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "objects/FsRestoreUnixObject.h"
#include "objects/FsrObjectsJobState.h"
#include "objects/ProxyClientRestoreWrapper.h"
#include "platform/records/FileExtentRestoreHandler.h"
#include "platform/records/LogWriter.h"
#include "platform/records/RestoreTimestampHandler.h"
#include "platform/host/ZbPathScope.h"
#include "session/FqnRestore.h"
#include "stream/FileResult.h"

#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <cstring>
#include <memory>

using namespace FILEEXTENT_RESTORE;

namespace {

// Compared with the error from PrepareAttributePhase: this one value ends the attribute phase as a
// success before any container is walked.
constexpr int kWin32NotFound = 0x490;

std::string localTime(uint64_t seconds)
{
    return CTimeStamp::FromUnixTime(static_cast<long long>(seconds)).AsLocalDateTimeString();
}

}  // namespace

// This and most of the forwarders below use m_unix without a test, so it must be set before they
// are called.
FILEEXTENT_RESTORE::RestoreStatus FqnRestore::GetFileExtentRestoringExtentStatus()
{
    return m_unix->GetFileExtentRestoringExtentStatus();
}

void FqnRestore::SetFileExtentRestoringExtentStatus(FILEEXTENT_RESTORE::RestoreStatus status)
{
    m_unix->SetFileExtentRestoringExtentStatus(status);
}

// Gives null while m_unix is unset, so a caller needs to test only the result.
std::shared_ptr<CFileExtentRestoreHandler> FqnRestore::GetFileExtentRestoreHandlerPtr()
{
    return m_unix ? m_unix->GetFileExtentRestoreHandlerPtr() : nullptr;
}

bool FqnRestore::ShouldRestoreCurrFileExtent(const std::string& extentPath)
{
    return m_unix->ShouldRestoreCurrFileExtent(extentPath);
}

bool FqnRestore::GetMappedPathForHdrPath(const std::string& name, std::string& mappedPath)
{
    return m_unix->GetMappedPathForHdrPath(name, mappedPath);
}

void FqnRestore::UpdateTotalProcExtents(uint64_t count)
{
    m_unix->UpdateTotalProcExtents(count);
}

// Takes the times and the mapped path from the container's configuration record and sets them
// through the current object. With no current object there is nothing to set, and that counts as
// success; a failed lookup is handed back with this location added.
CYbError FqnRestore::UpdateFileTimes(const std::string& containerName)
{
    if (m_curObject == nullptr)
        return CYbError::Success();
    CContainerConfig record;
    CYbError err = m_unix->GetFileExtentContainerConfigs()->Query(containerName, record);
    if (err.IsError())
        return err.Push(FXLOC);
    struct utimbuf times;
    times.actime = static_cast<time_t>(record.GetATime());
    times.modtime = static_cast<time_t>(record.GetMTime());
    std::string mapped;
    record.GetMappedPath(mapped);
    auto* unixObject = FsrUnixObjectOf(m_curObject);
    // Cleared first, so that the value read after a failure cannot be left over from an earlier
    // call.
    errno = 0;
    if (unixObject == nullptr || unixObject->SetFileExtentUtime(mapped, &times) < 0) {
        // When the object is not a Unix one no call was made and errno says nothing, so EINVAL
        // stands in for it.
        const int e = unixObject ? errno : EINVAL;
        FSR_LOG(-1, "Error=%s while updating file times for item=%s", std::strerror(e), mapped.c_str());
        return FXErrorUtil::ErrorErrNo(FXLOC, e, "Error=%s while updating file times for item=%s", std::strerror(e),
                                       mapped.c_str());
    }
    return CYbError::Success();
}

// The container flag is tested first: a header with both flags ends as a container, and one with
// neither is left alone. reportExtentItemLeftOpen relies on the same precedence when it picks its
// stream name.
CYbError FqnRestore::OnFileExtentItemEOF(const KJFileHeader* header, FsRestoreObject* object)
{
    if (header == nullptr)
        return CYbError::Success();
    if (header->h_flags & KJ_FLAG_CONTAINER)
        return OnFileExtentContainerItemEOF(header, object);
    if (header->h_flags & KJ_FLAG_EXTENT)
        return OnFileExtentExtentItemEOF(header, object);
    return CYbError::Success();
}

// Files one report with the handler under the item's name and version: SKIPPED, FAILED or
// PROGRESSING. It returns success on every path; trouble shows in the log, in the report and in
// the item error code, so a caller learns nothing from the returned value.
CYbError FqnRestore::OnFileExtentContainerItemEOF(const KJFileHeader* header, FsRestoreObject* object)
{
    if (header == nullptr)
        return CYbError::Success();
    auto handler = m_unix->GetFileExtentRestoreHandlerPtr();
    // Without a handler the container is a plain file with its own result.
    if (!handler)
        return CYbError::Success();
    // Accounting goes off before the outcome is known. The skipped branch turns it on again, and
    // for other containers recordClosedItem or the attribute phase does so later.
    m_accountCurrentFile = false;
    SetSkipAddtoRestoreStatus(true);
    const std::string name = m_unix->getEBLongRealPath();
    const uint32_t version = static_cast<uint32_t>(m_savedItemVersion);
    auto report = std::make_shared<CFileExtentContainerItemRestoreReport>();
    report->fileSize = header->h_size;
    const bool distributed = isDistributedRestore();

    // Tested before the item error code, so an object that was not processed is reported as
    // skipped even when a code is set. The report carries neither path nor action, so nothing can
    // be deleted for it later.
    if (object && object->isFileProcessed() == 0) {
        m_accountCurrentFile = true;
        report->status = SKIPPED;
        CYbError err = handler->UpdateContainerItem(name, version, report);
        if (err.IsError())
            FSR_LOG(-1, "Failed to update the restore status of the FileExtent container item [%s]", name.c_str());
        return CYbError::Success();
    }

    auto* unixObject = FsrUnixObjectOf(object);
    // A file this job made is noted now, while the object still knows it.
    auto action = std::make_shared<CFileExtentRestoredItemPostProcessAction>();
    dev_t dev = 0;
    ino_t ino = 0;
    // The device and inode pair is what removeCreatedFile later compares with the file found at
    // the path. Without it the action does not count as a created file, and a failure leaves the
    // file in place.
    if (unixObject && unixObject->createdFileIdentity(dev, ino))
        action->SetCreatedFile(dev, ino);
    // The report shares this action rather than taking a copy, so the EnableFileDelete call in the
    // failure branch below still reaches it.
    report->postProcessAction = action;

    // A missing or non-Unix object is a failure even with code 0. The code is then raised to
    // FSR_ITEM_FAILED, so that a FAILED report does not carry an error code of 0.
    if (itemErrCode() != 0 || unixObject == nullptr) {
        if (itemErrCode() == 0)
            setItemErrCode(FSR_ITEM_FAILED);
        report->errorCode = static_cast<uint32_t>(itemErrCode());
        report->status = FAILED;
        // Without a Unix object the path stays unset; finishFailedContainer then deletes nothing
        // and reports the failure under the item's name.
        if (unixObject) {
            report->restoredFilePath = unixObject->getTranslatedPathname();
            // Only a file this job made loses its partial data.
            if (action->IsCreatedFile())
                action->EnableFileDelete();
        }
        if (distributed)
            report->taskId = GetMultiNodeTaskId();
        CYbError err = handler->UpdateContainerItem(name, version, report);
        if (err.IsError())
            FSR_LOG(-1, "Failed to update the restore status of the FileExtent container item [%s]", name.c_str());
        return CYbError::Success();
    }

    // The header's times are kept in the report because they are applied only in the attribute
    // phase, long after this header is gone.
    report->attributes = std::make_shared<CFileExtentContainerItemRestoredAttributes>(
        header->h_ctime, header->h_mtime, header->h_atime, unixObject->getExtentSize());
    report->restoredFilePath = unixObject->getTranslatedPathname();
    report->numExtents = unixObject->getNumExtents();
    report->errorCode = 0;
    // The end of the container item does not finish the file, as its extents are reported
    // separately. The attribute phase applies times only to a container that has reached SUCCESS,
    // and fails one it still finds in PROGRESSING.
    report->status = PROGRESSING;
    // This identity serves the time stamps and is handed to the timestamp handler with the path.
    // It is kept apart from the created-file identity above, which alone permits deletion.
    if (unixObject->restoredFileIdentity(dev, ino)) {
        report->fileIdentified = true;
        report->fileDevice = dev;
        report->fileInode = ino;
    }
    FSR_LOG(5,
            "Updating the FileExtent container item info. RestoredFilePath=[%s],NumOfExtents=[%llu],CTime=[%s],"
            "MTime=[%s],ATime=[%s],ExtentSize=[%llu],ErrCode=[%d],Status=[%s].",
            report->restoredFilePath.c_str(), static_cast<unsigned long long>(report->numExtents),
            localTime(header->h_ctime).c_str(), localTime(header->h_mtime).c_str(), localTime(header->h_atime).c_str(),
            static_cast<unsigned long long>(unixObject->getExtentSize()), 0, RestoreStatusName(report->status));
    if (distributed)
        report->taskId = GetMultiNodeTaskId();
    CYbError err = handler->UpdateContainerItem(name, version, report);
    // Here a refused update also fails the item, while the skipped and failed branches only log
    // it: without the stored report the attribute phase could not finish this container.
    if (err.IsError()) {
        if (itemErrCode() == 0)
            setItemErrCode(FSR_ITEM_FAILED);
        FSR_LOG(-1, "Failed to update the restore status of the FileExtent container item [%s]. Error=[%s].",
                name.c_str(), err.AsString(eErrorOutputOneLine).c_str());
    }
    return CYbError::Success();
}

// Reports a piece to the container it belongs to, found from the piece's own name and the saved
// version. A good piece is filed as PROGRESSING, a bad one as SKIPPED or FAILED; if no container
// can be found for it, the piece gets a result of its own.
CYbError FqnRestore::OnFileExtentExtentItemEOF(const KJFileHeader* header, FsRestoreObject* object)
{
    auto handler = m_unix->GetFileExtentRestoreHandlerPtr();
    SetSkipAddtoRestoreStatus(true);
    // An extent that no container speaks for fails under its own name,
    // counted as an item: its bytes alone would hide the failure.
    auto failOnItsOwn = [this] {
        // Undoes the call made at the top of the function. With m_extentOwnResult set,
        // OnBufferPlFsEof passes an empty stream name instead of "Extent", so the result is
        // recorded like that of an ordinary item.
        SetSkipAddtoRestoreStatus(false);
        m_extentOwnResult = true;
        if (itemErrCode() == 0)
            setItemErrCode(FSR_ITEM_FAILED);
        return CYbError::Success();
    };
    std::string container;
    uint64_t number = 0;
    // A return of 0 means the name does not yield a container and an extent number, so there is no
    // container to report to.
    if (ExtentNameConverter::GetFileNameAndExtentNumber(m_unix->getEBLongRealPath(), container, number) == 0)
        return failOnItsOwn();
    // Trailing slashes are cut before the name serves as a lookup key; the other functions that
    // derive a container from an extent name do the same.
    container = FsrPath::TrimRight(container, '/');
    if (!handler)
        return failOnItsOwn();
    const uint32_t version = static_cast<uint32_t>(m_savedItemVersion);
    const uint32_t code = static_cast<uint32_t>(itemErrCode());
    if (object && code == 0) {
        auto report = std::make_shared<CFileExtentExtentItemRestoreReport>(PROGRESSING, code, number);
        FSR_LOG(5, "Updating FileExtent extent item info. ExtentNum=[%llu], ErrCode=[%lu], Status=[%s]",
                static_cast<unsigned long long>(number), static_cast<unsigned long>(code),
                RestoreStatusName(report->status));
        CYbError err = handler->UpdateExtentItem(container, version, report);
        if (err.IsError()) {
            // The code was 0 on entry to this branch, so no earlier error is overwritten here.
            setItemErrCode(FSR_ITEM_FAILED);
            FSR_LOG(-1,
                    "Failed to update the restore status of the FileExtent extent item. ContainerItem=[%s], "
                    "ExtentNum=[%llu], Error=[%s].",
                    container.c_str(), static_cast<unsigned long long>(number),
                    err.AsString(eErrorOutputOneLine).c_str());
        }
        return CYbError::Success();
    }
    // Only the success of this query matters: it shows that the container is known and can take
    // the failure. The returned report is not read.
    ContainerReportPtr known;
    if (handler->QueryContainerItem(container, version, known).IsError())
        return failOnItsOwn();
    // Reached with a missing object or a nonzero code. Only an extent status of SKIPPED is passed
    // on as such; any other status fails the piece.
    const RestoreStatus status = m_unix->GetFileExtentRestoringExtentStatus() == SKIPPED ? SKIPPED : FAILED;
    auto report = std::make_shared<CFileExtentExtentItemRestoreReport>(status, code, number);
    FSR_LOG(5, "Updating FileExtent extent item info. ExtentNum=[%llu], ErrCode=[%u], Status=[%s]",
            static_cast<unsigned long long>(number), code, RestoreStatusName(status));
    CYbError err = handler->UpdateExtentItem(container, version, report);
    if (err.IsError())
        FSR_LOG(-1, "Failed to update the restore status of the FileExtent container item [%s]", header->h_filename);
    return CYbError::Success();
}

namespace {

// Removes the container's file only when it is still the file this job made.
void removeCreatedFile(ZbPathScope& scope, const std::string& path, const CFileExtentRestoredItemPostProcessAction& a)
{
    struct stat st;
    // lstat judges the path itself, so a symbolic link put there is not followed and fails the
    // regular-file test. Both device and inode must match, since inode numbers are unique only
    // within one file system.
    if (scope.lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_dev) != a.GetDevice() ||
        static_cast<uint64_t>(st.st_ino) != a.GetInode()) {
        FSR_LOG(0, "Not deleting [%s]: it is not the file this job created", path.c_str());
        return;
    }
    if (scope.unlink(path) != 0)
        FSR_LOG(-1, "Failed to delete file. Error=[%s].", std::strerror(errno));
}

// The destination scope of the job's factory: removals and times go through it.
std::shared_ptr<ZbPathScope> destinationScope(FsrObjectsJobState* state, FsRestoreObjectsFactory* factory)
{
    std::shared_ptr<ZbPathScope> scope;
    // A factory of another kind, or one without a scope, ends with the scope built on "/" below,
    // so callers can use the result without a null test.
    if (auto* unixFactory = dynamic_cast<FsRestoreUnixObjectsFactory*>(factory))
        scope = state->scopeShared(unixFactory);
    if (!scope)
        scope = std::make_shared<ZbPathScope>("/", false);
    return scope;
}

}  // namespace

// Shared by the attribute phase and the stop handling. It deletes the partial file first, if the
// action allows it, and then gives the container its one failed result, under the restored path
// or, when that is empty, the item name.
void FqnRestore::finishFailedContainer(ZbPathScope& scope, const std::string& name,
                                       const CFileExtentContainerItemRestoreReport& report)
{
    const std::string& path = report.restoredFilePath;
    if (report.postProcessAction && report.postProcessAction->IsFileDeleteEnabled() && !path.empty()) {
        FSR_LOG(0, "Deleting the item[%s]. Path=[%s].", name.c_str(), path.c_str());
        removeCreatedFile(scope, path, *report.postProcessAction);
    }
    UpdateStatistics(path.empty() ? name.c_str() : path.c_str(), static_cast<int>(report.errorCode), 0, 0, nullptr);
}

// Order matters: pending reports are flushed, the handler prepares the phase, and only then are
// the containers walked for their final status. A distributed restore, or one without a handler,
// has nothing to do here.
CYbError FqnRestore::RunFileExtentRestoreAttributePhase()
{
    if (isDistributedRestore())
        return CYbError::Success();
    auto handler = m_unix->GetFileExtentRestoreHandlerPtr();
    if (!handler)
        return CYbError::Success();
    // Containers get their results once: here, or at the end of a stopped stream.
    if (m_extentContainersFinished.exchange(true))
        return CYbError::Success();
    // The finished flag is already set by now, so an error from here goes to the caller and a
    // second call returns at once.
    CYbError err = handler->Flush();
    if (err.IsError())
        return err.Push(FXLOC);
    err = handler->PrepareAttributePhase();
    if (err.IsError() && FXErrorUtil::IsWin32(err, kWin32NotFound))
        return CYbError::Success();

    std::shared_ptr<ZbPathScope> scope = destinationScope(GetObjectsJobState().get(), m_factory);

    // The callback returns success whatever became of the container; a failure is passed on
    // through UpdateStatistics, not through the walk.
    handler->ForEachContainer([&](const std::string& name, uint32_t, const ContainerReportPtr& report) {
        const std::string& path = report->restoredFilePath;
        switch (report->status) {
        case SKIPPED:
            break;
        case FAILED:
            finishFailedContainer(*scope, name, *report);
            break;
        case PROGRESSING:
            // Its end of file never came: the file is incomplete.
            FSR_LOG(-1, "Internal Error. Item=[%s]", name.c_str());
            // Reported under the item name, not the restored path, and the file is not deleted on
            // this branch.
            UpdateStatistics(name.c_str(), static_cast<int>(FSR_ITEM_FAILED), 0, 0, nullptr);
            break;
        // Times go on last, because writing an extent after that would move the file's
        // modification time again.
        case SUCCESS: {
            FSR_LOG(0, "Applying attributes for the item[%s]. Path=[%s].", name.c_str(), path.c_str());
            int code = 0;
            auto data = std::make_shared<CTimestampData>();
            data->m_fileName = path;
            data->m_directory = false;
            if (report->attributes) {
                data->m_creationTime = CTimeStamp::FromUnixTime(static_cast<long long>(report->attributes->GetCTime()));
                data->m_modificationTime =
                    CTimeStamp::FromUnixTime(static_cast<long long>(report->attributes->GetMTime()));
                data->m_accessTime = CTimeStamp::FromUnixTime(static_cast<long long>(report->attributes->GetATime()));
            }
            // m_identified tells the handler whether the device and inode beside it were really
            // taken from the restored file at its end.
            data->m_identified = report->fileIdentified;
            data->m_device = static_cast<dev_t>(report->fileDevice);
            data->m_inode = static_cast<ino_t>(report->fileInode);
            CRestoreTimestampHandler times(scope);
            CYbError applied = times.Apply(*data);
            if (applied.IsError()) {
                FSR_LOG(-1, "Failed to apply timestamp to file. Error=[%s].",
                        applied.AsString(eErrorOutputOneLine).c_str());
                // A file whose times could not be set keeps its data but is reported as failed.
                code = static_cast<int>(FSR_ITEM_FAILED);
            }
            UpdateStatistics(path.c_str(), code, 0, 0, nullptr);
            break;
        }
        default:
            break;
        }
        return CYbError::Success();
    });
    // Ends the pause in accounting that began at the containers' end of file.
    m_accountCurrentFile = true;
    return CYbError::Success();
}

// Runs the normal end-of-file reporting for an item whose end never came, using the header saved
// for it. The result is "Extent" only for a piece that its container answers for; a container, or
// a piece with its own result, gives an empty string.
std::string FqnRestore::reportExtentItemLeftOpen()
{
    m_extentItemOpen = false;
    // Must be cleared before the call below, which may set it and whose answer is read afterwards.
    m_extentOwnResult = false;
    // A nonzero code steers the handlers below to their failure branches; with 0 a cut-off piece
    // would be filed as a good one.
    if (itemErrCode() == 0)
        setItemErrCode(FSR_ITEM_FAILED);
    OnFileExtentItemEOF(&m_extentItemHeader, m_curObject);
    const bool extent = (m_extentItemHeader.h_flags & (KJ_FLAG_CONTAINER | KJ_FLAG_EXTENT)) == KJ_FLAG_EXTENT;
    return extent && !m_extentOwnResult ? "Extent" : "";
}

// False means that nothing was reported or closed and the item is still open. True means that it
// was reported and its object closed, whether or not a file had to be removed.
bool FqnRestore::failExtentItemAtStreamEnd()
{
    if (!m_extentItemOpen || m_curObject == nullptr || (getAppType() == 106 && m_unix->m_bUseKalvorFactory))
        return false;
    auto handler = m_unix->GetFileExtentRestoreHandlerPtr();
    if (!handler)
        return false;
    const bool container = (m_extentItemHeader.h_flags & KJ_FLAG_CONTAINER) != 0;
    std::string name = m_unix->getEBLongRealPath();
    uint64_t number = 0;
    if (!container && ExtentNameConverter::GetFileNameAndExtentNumber(name, name, number) == 0)
        return false;
    name = FsrPath::TrimRight(name, '/');
    const uint32_t version = static_cast<uint32_t>(m_savedItemVersion);

    // Comes before closeObject, as in OnBufferPlFsEof, because the container's report asks the
    // object for the identity of the file it made.
    reportExtentItemLeftOpen();
    // No result of its own follows here.
    SetSkipAddtoRestoreStatus(false);
    // Closes the object but does not delete it; m_curObject still points to it on return.
    m_curObject->closeObject();

    // The attribute phase may never come (a stop): the container's file goes
    // now, when this job made it, and the container stays failed without it.
    ContainerReportPtr report;
    // Nothing to remove is still a handled item, as its failure was reported above. For an extent,
    // this looks up the container's report, not one of its own.
    if (handler->QueryContainerItem(name, version, report).IsError() || !report->postProcessAction ||
        !report->postProcessAction->IsCreatedFile() || report->restoredFilePath.empty())
        return true;
    std::shared_ptr<ZbPathScope> scope = destinationScope(GetObjectsJobState().get(), m_factory);
    FSR_LOG(0, "Deleting the item[%s]. Path=[%s].", name.c_str(), report->restoredFilePath.c_str());
    removeCreatedFile(*scope, report->restoredFilePath, *report->postProcessAction);
    report->status = FAILED;
    if (report->errorCode == 0)
        report->errorCode = static_cast<uint32_t>(itemErrCode());
    // The old action goes with the file. An inode number can be used again after an unlink, so a
    // kept identity might later match a different file at the same path.
    report->postProcessAction = std::make_shared<CFileExtentRestoredItemPostProcessAction>();
    if (handler->UpdateContainerItem(name, version, report).IsError())
        FSR_LOG(-1, "Failed to update the restore status of the FileExtent container item [%s]", name.c_str());
    return true;
}

// Charges a read failure to the container, whether the path names one of its extents or the
// container itself. False means that no container took the failure; true means that the handler
// stored it.
bool FqnRestore::OnUnreadableFileExtentItem(const std::string& path, uint32_t code)
{
    if (!m_unix || !m_unix->IsExtentBasedRestore() || path.empty())
        return false;
    auto handler = m_unix->GetFileExtentRestoreHandlerPtr();
    if (!handler)
        return false;
    uint32_t version = 0;
    std::string container;
    uint64_t number = 0;
    if (ExtentNameConverter::GetFileNameAndExtentNumber(path, container, number) != 0) {
        container = FsrPath::TrimRight(container, '/');
        // The caller passes no version for an unread item, so the failure goes to the latest
        // version known for that container.
        if (handler->QueryLatestContainerVersion(container, version).IsError())
            return false;
        FSR_LOG(0, "FileExtent extent item[%s] could not be read; its container [%s] fails", path.c_str(),
                container.c_str());
        auto report = std::make_shared<CFileExtentExtentItemRestoreReport>(FAILED, code, number);
        CYbError err = handler->UpdateExtentItem(container, version, report);
        if (err.IsError()) {
            FSR_LOG(-1, "Failed to update the restore status of the FileExtent extent item. ContainerItem=[%s], "
                        "ExtentNum=[%llu], Error=[%s].",
                    container.c_str(), static_cast<unsigned long long>(number),
                    err.AsString(eErrorOutputOneLine).c_str());
            return false;
        }
        return true;
    }
    // The container item itself: its extents are not written without it.
    ContainerReportPtr report;
    if (handler->QueryLatestContainerVersion(path, version).IsError() ||
        handler->QueryContainerItem(path, version, report).IsError())
        return false;
    FSR_LOG(0, "FileExtent container item[%s] could not be read", path.c_str());
    report->status = FAILED;
    // The first error wins: a report that already holds code 5 keeps it when this call brings 7.
    if (report->errorCode == 0)
        report->errorCode = code;
    if (report->postProcessAction && report->postProcessAction->IsCreatedFile()) {
        // The copy keeps the created-file identity and adds the permission to delete, without
        // changing the action object that others may share. The deletion itself is left to
        // finishFailedContainer.
        auto action = std::make_shared<CFileExtentRestoredItemPostProcessAction>(*report->postProcessAction);
        action->EnableFileDelete();
        report->postProcessAction = action;
    }
    CYbError err = handler->UpdateContainerItem(path, version, report);
    if (err.IsError()) {
        FSR_LOG(-1, "Failed to update the restore status of the FileExtent container item [%s]. Error=[%s].",
                path.c_str(), err.AsString(eErrorOutputOneLine).c_str());
        return false;
    }
    return true;
}

// Stands in for the attribute phase after a stop, but only deals with containers marked FAILED
// that have a restored path.
void FqnRestore::failExtentContainersLeftByStop()
{
    if (isDistributedRestore())
        return;
    auto handler = m_unix->GetFileExtentRestoreHandlerPtr();
    // Shares its flag with the attribute phase, so whichever runs first gives the results. The
    // handler is tested first, so a job without one leaves the flag as it was.
    if (!handler || m_extentContainersFinished.exchange(true))
        return;
    // No attribute phase follows a stop: a container the stop left without
    // all its pieces fails now, and its file goes when this job made it. A
    // complete one is left as it is, without its times.
    std::shared_ptr<ZbPathScope> scope = destinationScope(GetObjectsJobState().get(), m_factory);
    // Stays on for the walk and the updates made inside it; no return of this function lies
    // between here and the call that turns it off.
    m_unix->SetExtentRestoreAttributePhase(true);
    handler->ForEachContainer([&](const std::string& name, uint32_t version, const ContainerReportPtr& report) {
        // A container whose own item never came left nothing to fail.
        if (report->status != FAILED || report->restoredFilePath.empty())
            return CYbError::Success();
        FSR_LOG(0, "FileExtent container item[%s] is incomplete at the end of a stopped job", name.c_str());
        // Must come before the update below, since it needs the original action to recognise and
        // delete the file.
        finishFailedContainer(*scope, name, *report);
        // A copy is stored with a fresh action, so the container stays FAILED but no longer asks
        // for a deletion already dealt with.
        auto done = std::make_shared<CFileExtentContainerItemRestoreReport>(*report);
        done->postProcessAction = std::make_shared<CFileExtentRestoredItemPostProcessAction>();
        if (handler->UpdateContainerItem(name, version, done).IsError())
            FSR_LOG(-1, "Failed to update the restore status of the FileExtent container item [%s]", name.c_str());
        return CYbError::Success();
    });
    m_unix->SetExtentRestoreAttributePhase(false);
    m_accountCurrentFile = true;
    // Writes out the updates made during the walk. The function returns nothing, so a failure here
    // is only logged.
    CYbError err = handler->Flush();
    if (err.IsError())
        FSR_LOG(-1, "%s", err.AsString(eErrorOutputOneLine).c_str());
}
