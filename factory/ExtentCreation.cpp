/*
 * Decides whether one extent item is restored and, if so, sends its data into its container's file
 * rather than a file of its own. The first step asks the job's handler for the stored report on
 * the container and copies the destination from it into the settings. The second step hands those
 * settings to the restore object, or records the item in the container table when it is itself a
 * container. A container therefore has to be handled before its extents. An empty containerPath
 * connects the two steps: it tells the second that there is nothing to redirect.
 */
#include "factory/ExtentCreation.h"

#include "common/KJFileHeader.h"
#include "control/FqnRestoreUNIX.h"
#include "factory/FactoryPathUtil.h"
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "objects/FsRestoreUnixObject.h"
#include "platform/records/FileExtentRestoreHandler.h"
#include "platform/records/LogWriter.h"
#include "session/FqnRestore.h"

bool FsrDecideExtentItem(FsRestoreUnixObjectsFactory& factory, FqnRestore* session, const KJFileHeader& header,
                         const std::string& name, uint64_t version, FsrExtentSettings& out)
{
    using namespace FILEEXTENT_RESTORE;
    // Shared way out for refused items, returning false so that a caller can write return
    // skip(...). The session is tested again here because the function also accepts a null one.
    auto skip = [&](const char* why) {
        if (why)
            FSR_LOG(7, "Extent item=%s will be skipped from restore. %s", name.c_str(), why);
        else
            FSR_LOG(7, "Extent item=%s will be skipped from restore", name.c_str());
        if (session != nullptr && session->getUnix() != nullptr)
            session->UpdateTotalProcExtents(1);
        // The one-argument form also clears the stored system error, so a skip does not carry the
        // cause of an earlier failure.
        factory.setErrCode(FSR_ERR_EXTENT_SKIPPED);
        return false;
    };
    std::string container;
    uint64_t number = 0;
    const bool splits = ExtentNameConverter::GetFileNameAndExtentNumber(name, container, number) != 0;
    out.container = FsrPath::TrimRight(container, '/');
    out.extentNumber = number;
    // A long name is settled by its index header.
    if (header.h_flags & KJ_FLAG_LONG_PATH)
        return true;
    if (!splits)
        return skip("The extent name does not name a container.");
    // Without the job's handler no container can be asked.
    auto handler = session ? session->GetFileExtentRestoreHandlerPtr() : nullptr;
    if (!handler)
        return skip("No file extent restore handler for the job.");
    auto report = std::make_shared<CFileExtentContainerItemRestoreReport>();
    CYbError err = handler->QueryContainerItem(out.container, static_cast<uint32_t>(version), report);
    if (err.IsError())
        return skip(err.AsString(eErrorOutputOneLine).c_str());
    // A container that was skipped or failed takes its extents with it. Only SKIPPED is passed on
    // to the session. The session cannot be null here, since the handler was obtained from it.
    if (report->status == SKIPPED || report->status == FAILED || report->errorCode != 0) {
        // Its end of file reports it as its container went.
        if (report->status == SKIPPED)
            session->SetFileExtentRestoringExtentStatus(SKIPPED);
        return skip(nullptr);
    }
    // Registered by its seek entry, its own item never came (it could not
    // be read): a piece is never written under its own name instead.
    if (report->restoredFilePath.empty())
        return skip("Its container item was not restored.");
    out.containerPath = report->restoredFilePath;
    // A report without attributes gives an extent size of 0 and the item is still restored.
    out.extentSize = report->attributes ? report->attributes->GetExtentSize() : 0;
    return true;
}

void FsrApplyExtentSettings(FqnRestore* session, const KJFileHeader& header, FsRestoreObject* object,
                            const FsrExtentSettings& settings)
{
    // The cast gives null for a null object as well as for one of another type, so a single test
    // covers both.
    auto* unixObject = dynamic_cast<FsRestoreUnixObject*>(object);
    if (unixObject == nullptr || session == nullptr || session->getUnix() == nullptr)
        return;
    FqnRestoreUNIX* unix = session->getUnix();
    // Tested before the extent flag, so a header with both flags is handled as a container.
    if (header.h_flags & KJ_FLAG_CONTAINER) {
        unix->AddContainerItem(header, object->getTranslatedPathname());
        return;
    }
    if (!(header.h_flags & KJ_FLAG_EXTENT) || settings.containerPath.empty())
        return;
    FSR_LOG(5, "Setting destination translated path={%s} for extent item={%s}", settings.containerPath.c_str(),
            header.h_filename);
    unixObject->setTranslatedPathForExtentRestore(settings.containerPath);
    unixObject->setExtentId(settings.extentNumber);
    unixObject->setExtentSize(settings.extentSize);
    uint64_t size = 0;
    // The limit is set only when the container table knows a size for this name; otherwise the
    // object keeps the limit it had.
    if (unix->GetContainerFileSizeForExtentPath(header.h_filename, size))
        unixObject->setExtentLimit(size);
}
