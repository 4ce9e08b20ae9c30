// The companion's forwarders to its container table.
#include "common/KJFileHeader.h"
#include "control/ContainerConfigInfo.h"
#include "control/FqnRestoreUNIX.h"
#include "platform/records/LogWriter.h"

#include <cerrno>

std::shared_ptr<CContainerConfigInfo> FqnRestoreUNIX::makeContainerTable()
{
    return std::make_shared<CContainerConfigInfo>();
}

namespace {

std::string text(const CYbError& err) { return err.AsString(eErrorOutputOneLine); }

}  // namespace

// The two zeros are the extent size and extent count, which the header does not supply here;
// UpdateContainerItemWithIdxMeta fills them in later. The header's file name becomes the key under
// which later calls find the record.
CYbError FqnRestoreUNIX::AddContainerItem(const KJFileHeader& header, const std::string& mappedPath)
{
    return m_containerConfigs->Insert(CContainerConfig(header.h_filename, mappedPath, header.h_ctime, header.h_atime,
                                                       header.h_mtime, 0, 0, header.h_size));
}

// Takes a ready-made record, so any progress or failure it already carries goes into the table
// with it.
CYbError FqnRestoreUNIX::AddContainerItem(const CContainerConfig& record)
{
    return m_containerConfigs->Insert(record);
}

CYbError FqnRestoreUNIX::UpdateContainerItemWithIdxMeta(const std::string& path, uint64_t extentCount,
                                                        uint64_t extentSize)
{
    FSR_LOG(2, "Updating IdxMeta Extent#=%llu ExtentSize=%llu for item=%s",
            static_cast<unsigned long long>(extentCount), static_cast<unsigned long long>(extentSize), path.c_str());
    CYbError err = m_containerConfigs->UpdateContainerItemWithIdxMeta(path, extentCount, extentSize);
    // The error goes back to the caller with this location pushed onto it, unlike in the bool
    // forwarders, which log it and reduce it to a result.
    if (err.IsError())
        err.Push(FXLOC);
    return err;
}

// The table reports an unknown container as success with a false answer, so its extents are
// skipped without a log line.
bool FqnRestoreUNIX::ShouldRestoreCurrFileExtent(const std::string& path)
{
    bool restore = false;
    CYbError err = m_containerConfigs->ShouldRestoreCurrFileExtent(path, restore);
    if (err.IsError())
        FSR_LOG(-1, "Error=%s checking if extent=%s to be restored", text(err).c_str(), path.c_str());
    return restore;
}

bool FqnRestoreUNIX::GetMappedPathForHdrPath(const std::string& name, std::string& mappedPath)
{
    CYbError err = m_containerConfigs->GetMappedPathForHdrPath(name, mappedPath);
    // A record with an empty mapped path counts as a failure, since there is no destination to
    // use. When the record is missing, mappedPath keeps whatever the caller had in it, so it may
    // be used only after a true result.
    const bool ok = !err.IsError() && !mappedPath.empty();
    if (!ok)
        FSR_LOG(-1, "Error=%s fetching mapped path for file=%s", err.IsError() ? text(err).c_str() : "empty path",
                name.c_str());
    return ok;
}

bool FqnRestoreUNIX::AreAllExtentsRestoredForContainerFile(const std::string& name)
{
    bool all = false;
    CYbError err = m_containerConfigs->AreAllExtentsRestoredForContainerFile(name, all);
    if (err.IsError())
        FSR_LOG(-1, "Error=%s validating extents for file=%s", text(err).c_str(), name.c_str());
    // False covers both an incomplete or failed container and one with no record; only the log
    // tells them apart.
    return all;
}

bool FqnRestoreUNIX::HandleRestoreExtentUpdate(const std::string& path, int32_t code)
{
    CYbError err = m_containerConfigs->HandleRestoreExtentUpdate(path, code);
    if (err.IsError())
        FSR_LOG(-1, "Error=%s handling extent=%s restore update", text(err).c_str(), path.c_str());
    // An extent whose container has no record gives false here, whereas the container update below
    // accepts that case.
    return !err.IsError();
}

bool FqnRestoreUNIX::HandleRestoreContainerUpdate(const std::string& name, int32_t code)
{
    CYbError err = m_containerConfigs->HandleRestoreContainerUpdate(name, code);
    // A container without a record has no result to keep, so ENOENT counts as handled and only
    // other errors are logged and returned as false.
    if (!err.IsError() || FXErrorUtil::IsErrNo(err, ENOENT))
        return true;
    FSR_LOG(-1, "Error=%s handling container=%s restore update", text(err).c_str(), name.c_str());
    return false;
}

bool FqnRestoreUNIX::GetContainerFileSizeForExtentPath(const std::string& path, uint64_t& size)
{
    CYbError err = m_containerConfigs->GetContainerFileSizeForExtentPath(path, size);
    if (err.IsError())
        FSR_LOG(-1, "Error=%s handling container=%s restore update", text(err).c_str(), path.c_str());
    // For an unknown container the table sets size to 0, so the return value is needed to tell
    // that from an empty file.
    return !err.IsError();
}

bool FqnRestoreUNIX::GetProcessedExtentsForExtentPath(const std::string& path, uint64_t& count, bool& anyFailed)
{
    CYbError err = m_containerConfigs->GetProcessedExtentsForExtentPath(path, count, anyFailed);
    if (err.IsError())
        FSR_LOG(-1, "Error=%s handling container=%s restore update", text(err).c_str(), path.c_str());
    // On a missing record count is 0 and anyFailed is false, which looks like a restore that has
    // not begun. Check the result before relying on either.
    return !err.IsError();
}

CYbError FqnRestoreUNIX::RemoveContainerFileEntry(const std::string& name)
{
    CYbError err = m_containerConfigs->Delete(name);
    if (err.IsError())
        err.Push(FXLOC);
    // Removing the same name twice returns the ENOENT error the second time, and the caller
    // decides whether that matters.
    return err;
}
