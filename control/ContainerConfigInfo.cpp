/*
 * Keeps one record per container name in a map and tracks how far the restore of each container
 * has come. Methods given an extent path first reduce it to its container name, while methods
 * given a name look it up exactly as passed. A record has to be inserted before progress can be
 * noted on it. Extent results then add up in the record, and the completion check weighs them
 * against the extent count taken from the index metadata.
 */
#include "control/ContainerConfigInfo.h"

#include "factory/FactoryPathUtil.h"
#include "platform/records/FileExtentRestoreHandler.h"
#include "platform/records/LogWriter.h"

#include <cerrno>

std::string CContainerConfigInfo::ContainerNameOfExtent(const std::string& extentPath)
{
    std::string container = extentPath;
    uint64_t number = 0;
    // A name that does not split is looked up as it is.
    (void)ExtentNameConverter::GetFileNameAndExtentNumber(extentPath, container, number);
    // Extent lookups search without a trailing "/", so a record is found by extent path only if it
    // was inserted under a name without one.
    return FsrPath::TrimRight(container, '/');
}

CYbError CContainerConfigInfo::absent(const FXCodeLocation& location, const std::string& name)
{
    // ENOENT is part of the contract: HandleRestoreContainerUpdate in FqnRestoreUNIX tests for it
    // to tell a missing record from other errors.
    return FXErrorUtil::ErrorErrNo(location, ENOENT, "An entry does not exists for container file=%s", name.c_str());
}

CYbError CContainerConfigInfo::Insert(const CContainerConfig& record)
{
    auto_lock lock(&m_lock);
    // A second insert under the same name replaces the whole record, so the processed count,
    // result code and failure flag become those of the new record.
    m_records[record.m_name] = record;
    return CYbError::Success();
}

CYbError CContainerConfigInfo::Query(const std::string& name, CContainerConfig& out)
{
    auto_lock lock(&m_lock);
    auto it = m_records.find(name);
    if (it == m_records.end())
        return absent(FXLOC, name);
    // The caller gets a copy made under the lock, a snapshot that later updates to the table do
    // not change.
    out = it->second;
    return CYbError::Success();
}

CYbError CContainerConfigInfo::Delete(const std::string& name)
{
    auto_lock lock(&m_lock);
    if (m_records.erase(name) == 0)
        return absent(FXLOC, name);
    return CYbError::Success();
}

CYbError CContainerConfigInfo::UpdateContainerItemWithIdxMeta(const std::string& extentPath, uint64_t extentCount,
                                                              uint64_t extentSize)
{
    const std::string name = ContainerNameOfExtent(extentPath);
    auto_lock lock(&m_lock);
    auto it = m_records.find(name);
    if (it == m_records.end())
        return absent(FXLOC, name);
    // Only the extent geometry changes; extents already counted as processed stay counted.
    it->second.m_extentCount = extentCount;
    it->second.m_extentSize = extentSize;
    return CYbError::Success();
}

CYbError CContainerConfigInfo::ShouldRestoreCurrFileExtent(const std::string& extentPath, bool& restore)
{
    const std::string name = ContainerNameOfExtent(extentPath);
    auto_lock lock(&m_lock);
    auto it = m_records.find(name);
    // A missing container is not an error here: the answer is simply false. One failed extent or a
    // nonzero container code also turns down the container's remaining extents.
    restore = it != m_records.end() && !it->second.m_anyExtentFailed && it->second.m_resultCode == 0;
    return CYbError::Success();
}

CYbError CContainerConfigInfo::AreAllExtentsRestoredForContainerFile(const std::string& name, bool& all)
{
    auto_lock lock(&m_lock);
    auto it = m_records.find(name);
    if (it == m_records.end()) {
        all = false;
        return absent(FXLOC, name);
    }
    const CContainerConfig& r = it->second;
    // The counts must match exactly: with 4 extents, 3 processed gives false and 4 gives true,
    // provided nothing failed. A count of 0 with nothing processed also passes.
    all = !r.m_anyExtentFailed && r.m_resultCode == 0 && r.m_processedExtents == r.m_extentCount;
    if (!all)
        FSR_LOG(-1, "ExtentRestore: Total(%llu) processed(%llu) AnyExtentFailure(%s) rc(%d)",
                static_cast<unsigned long long>(r.m_extentCount), static_cast<unsigned long long>(r.m_processedExtents),
                r.m_anyExtentFailed ? "YES" : "NO", r.m_resultCode);
    return CYbError::Success();
}

CYbError CContainerConfigInfo::GetMappedPathForHdrPath(const std::string& name, std::string& mappedPath)
{
    auto_lock lock(&m_lock);
    auto it = m_records.find(name);
    if (it == m_records.end())
        return absent(FXLOC, name);
    mappedPath = it->second.m_mappedPath;
    return CYbError::Success();
}

CYbError CContainerConfigInfo::HandleRestoreContainerUpdate(const std::string& name, int32_t code)
{
    auto_lock lock(&m_lock);
    auto it = m_records.find(name);
    if (it == m_records.end())
        return absent(FXLOC, name);
    // A zero code leaves an earlier failure in place, so a late success cannot hide it.
    if (code != 0)
        it->second.m_resultCode = code;
    return CYbError::Success();
}

CYbError CContainerConfigInfo::HandleRestoreExtentUpdate(const std::string& extentPath, int32_t code)
{
    const std::string name = ContainerNameOfExtent(extentPath);
    auto_lock lock(&m_lock);
    auto it = m_records.find(name);
    if (it == m_records.end())
        return absent(FXLOC, name);
    // Failed extents are counted too, so the count alone does not show success. Each call adds
    // one, so an extent must be reported once.
    it->second.m_processedExtents++;
    if (code != 0) {
        // With several failures the code of the latest one is kept, and the flag is not cleared by
        // later successes.
        it->second.m_resultCode = code;
        it->second.m_anyExtentFailed = true;
    }
    return CYbError::Success();
}

CYbError CContainerConfigInfo::GetContainerFileSizeForExtentPath(const std::string& extentPath, uint64_t& size)
{
    const std::string name = ContainerNameOfExtent(extentPath);
    auto_lock lock(&m_lock);
    auto it = m_records.find(name);
    if (it == m_records.end()) {
        size = 0;
        return absent(FXLOC, name);
    }
    size = it->second.m_fileSize;
    return CYbError::Success();
}

CYbError CContainerConfigInfo::GetProcessedExtentsForExtentPath(const std::string& extentPath, uint64_t& count,
                                                                bool& anyFailed)
{
    const std::string name = ContainerNameOfExtent(extentPath);
    auto_lock lock(&m_lock);
    auto it = m_records.find(name);
    if (it == m_records.end()) {
        count = 0;
        anyFailed = false;
        return absent(FXLOC, name);
    }
    // Both values are read under one lock, so they describe the same moment.
    count = it->second.m_processedExtents;
    anyFailed = it->second.m_anyExtentFailed;
    return CYbError::Success();
}

size_t CContainerConfigInfo::Size()
{
    auto_lock lock(&m_lock);
    return m_records.size();
}
