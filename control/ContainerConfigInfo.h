#pragma once
// The container table of an extent-based restore: per container file, where
// it goes, its times, its extent geometry and how its extents fared. One
// table per companion; every operation holds the table's lock.
#include "common/Locks.h"
#include "common/YbError.h"

#include <cstdint>
#include <map>
#include <string>

class CContainerConfig {
public:
    CContainerConfig() = default;
    CContainerConfig(const std::string& name, const std::string& mappedPath, uint64_t ctime, uint64_t atime,
                     uint64_t mtime, uint64_t extentSize, uint64_t extentCount, uint64_t fileSize)
        : m_name(name), m_mappedPath(mappedPath), m_ctime(ctime), m_atime(atime), m_mtime(mtime),
          m_extentSize(extentSize), m_extentCount(extentCount), m_fileSize(fileSize)
    {
    }

    const std::string& GetName() const { return m_name; }
    void GetMappedPath(std::string& out) const { out = m_mappedPath; }
    // Times are kept at full width; a 32-bit cut would move them after 2106
    // and lose the sign of times before 1970.
    uint64_t GetATime() const { return m_atime; }
    uint64_t GetMTime() const { return m_mtime; }
    uint64_t GetProcessedExtents() const { return m_processedExtents; }
    uint64_t GetFileSize() const { return m_fileSize; }
    bool AnyExtentRestoreFailed() const { return m_anyExtentFailed; }

private:
    friend class CContainerConfigInfo;
    std::string m_name;
    std::string m_mappedPath;
    uint64_t m_ctime = 0;
    uint64_t m_atime = 0;
    uint64_t m_mtime = 0;
    uint64_t m_extentSize = 0;
    uint64_t m_extentCount = 0;
    uint64_t m_processedExtents = 0;
    uint64_t m_fileSize = 0;
    int32_t m_resultCode = 0;
    bool m_anyExtentFailed = false;
};

class CContainerConfigInfo {
public:
    CContainerConfigInfo() = default;
    CContainerConfigInfo(const CContainerConfigInfo&) = delete;
    CContainerConfigInfo& operator=(const CContainerConfigInfo&) = delete;

    // The container name an extent item's name belongs to, trailing "/"
    // removed; the name itself when it does not split.
    static std::string ContainerNameOfExtent(const std::string& extentPath);

    CYbError Insert(const CContainerConfig& record);
    CYbError Query(const std::string& name, CContainerConfig& out);
    CYbError Delete(const std::string& name);
    CYbError UpdateContainerItemWithIdxMeta(const std::string& extentPath, uint64_t extentCount, uint64_t extentSize);
    CYbError ShouldRestoreCurrFileExtent(const std::string& extentPath, bool& restore);
    CYbError AreAllExtentsRestoredForContainerFile(const std::string& name, bool& all);
    CYbError GetMappedPathForHdrPath(const std::string& name, std::string& mappedPath);
    CYbError HandleRestoreContainerUpdate(const std::string& name, int32_t code);
    CYbError HandleRestoreExtentUpdate(const std::string& extentPath, int32_t code);
    CYbError GetContainerFileSizeForExtentPath(const std::string& extentPath, uint64_t& size);
    CYbError GetProcessedExtentsForExtentPath(const std::string& extentPath, uint64_t& count, bool& anyFailed);

    size_t Size();

private:
    static CYbError absent(const FXCodeLocation& location, const std::string& name);

    FXCriticalSection m_lock;
    std::map<std::string, CContainerConfig> m_records;
};
