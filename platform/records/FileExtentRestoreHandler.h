#pragma once
// Bookkeeping of an extent-based restore: one record per container file
// (keyed by its name and item version) with the reports of its extents.
// The records live in memory; Flush writes them to "FileExtentRestore.txt"
// in the job's results directory, replacing the previous copy, so that the
// state of a job can be read while it runs.
//
// Extent items are named "<container file>/<extent number>", the number in
// 1 to 16 hexadecimal digits ("00000000" is the first extent).
//
// Threads: the pipeline reader, the message-processing thread and the seek
// decisions share one handler; every operation takes the handler's lock.
#include "common/YbError.h"
#include "platform/messaging/CZbNetwork.h"
#include "stream/FileExtentTypes.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

class CNMessageBase;

namespace FILEEXTENT_RESTORE {

class CFileExtentRestoredItemPostProcessAction {
public:
    void EnableFileDelete() { m_deleteFile = true; }
    bool IsFileDeleteEnabled() const { return m_deleteFile; }
    // The file this job created for the container: only that file, still at
    // its name, may ever be removed.
    void SetCreatedFile(uint64_t device, uint64_t inode)
    {
        m_created = true;
        m_device = device;
        m_inode = inode;
    }
    bool IsCreatedFile() const { return m_created; }
    uint64_t GetDevice() const { return m_device; }
    uint64_t GetInode() const { return m_inode; }
    bool IsSecondFlagEnabled() const { return m_secondFlag; }
    const std::string& GetText() const { return m_text; }

private:
    bool m_deleteFile = false;
    bool m_secondFlag = false;
    bool m_created = false;
    uint64_t m_device = 0;
    uint64_t m_inode = 0;
    std::string m_text;
};

class CFileExtentContainerItemRestoredAttributes {
public:
    CFileExtentContainerItemRestoredAttributes() = default;
    CFileExtentContainerItemRestoredAttributes(uint64_t ctime, uint64_t mtime, uint64_t atime, uint64_t extentSize)
        : m_ctime(ctime), m_mtime(mtime), m_atime(atime), m_extentSize(extentSize)
    {
    }
    uint64_t GetCTime() const { return m_ctime; }
    uint64_t GetMTime() const { return m_mtime; }
    uint64_t GetATime() const { return m_atime; }
    uint32_t GetReserved() const { return m_reserved; }
    uint64_t GetExtentSize() const { return m_extentSize; }

private:
    uint64_t m_ctime = 0;
    uint64_t m_mtime = 0;
    uint64_t m_atime = 0;
    uint32_t m_reserved = 0;
    uint64_t m_extentSize = 0;
};

class CFileExtentContainerItemRestoreReport {
public:
    RestoreStatus status = PROGRESSING;
    uint32_t errorCode = 0;
    int taskId = 0;
    std::string restoredFilePath;
    uint64_t numExtents = 0;
    std::shared_ptr<CFileExtentContainerItemRestoredAttributes> attributes;
    std::shared_ptr<CFileExtentRestoredItemPostProcessAction> postProcessAction;
    // Size of the whole file; with the extent size it tells how many extents
    // must have come when the extent count is unknown.
    uint64_t fileSize = 0;
    // The restored file as its container's close left it, for its times.
    bool fileIdentified = false;
    uint64_t fileDevice = 0;
    uint64_t fileInode = 0;
};

class CFileExtentExtentItemRestoreReport {
public:
    CFileExtentExtentItemRestoreReport() = default;
    CFileExtentExtentItemRestoreReport(RestoreStatus s, uint32_t code, uint64_t number)
        : status(s), errorCode(code), extentNumber(number)
    {
    }
    RestoreStatus status = PROGRESSING;
    uint32_t errorCode = 0;
    uint64_t extentNumber = 0;
};

using ContainerReportPtr = std::shared_ptr<CFileExtentContainerItemRestoreReport>;
using ExtentReportPtr = std::shared_ptr<CFileExtentExtentItemRestoreReport>;

class CFileExtentRestoreHandler {
public:
    using Sender = std::function<int(uint64_t code, zbsDatabuf* data)>;
    using MessageHandler = std::function<void(const CNMessageBase&)>;
    using Visitor = std::function<CYbError(const std::string& name, uint32_t version, const ContainerReportPtr& report)>;

    // Name of the report file in the results directory.
    static constexpr const char* kReportFileName = "FileExtentRestore.txt";

    CFileExtentRestoreHandler() = default;
    CFileExtentRestoreHandler(const CFileExtentRestoreHandler&) = delete;
    CFileExtentRestoreHandler& operator=(const CFileExtentRestoreHandler&) = delete;

    // The results directory must be given; the other operations fail until
    // this one succeeded.
    CYbError Initialize(const std::string& resultsDir, bool distributed, Sender sender, MessageHandler handler,
                        int32_t formatVersion);
    // Records or replaces the report of a container (its extents are kept).
    CYbError UpdateContainerItem(const std::string& name, uint32_t version, const ContainerReportPtr& report);
    // Records the outcome of one extent under its container; a report for an
    // extent number already recorded replaces it.
    CYbError UpdateExtentItem(const std::string& name, uint32_t version, const ExtentReportPtr& report);
    // A copy of the stored report; ENOENT when the container is unknown.
    CYbError QueryContainerItem(const std::string& name, uint32_t version, ContainerReportPtr& report);
    // skipped is true when the container was recorded as SKIPPED; reason is
    // its error code then. An unknown container is not skipped.
    CYbError QueryContainerSkipped(const std::string& name, uint32_t version, bool& skipped, int& reason);
    // The version under which a container of this name was last reported,
    // for news of an item that carries no version (a read error answered by
    // path); ENOENT when no container of the name was reported.
    CYbError QueryLatestContainerVersion(const std::string& name, uint32_t& version);
    // Writes the records out when they changed since the last flush.
    CYbError Flush();
    // Visits every container in name order with its final status: FAILED
    // when the container or one of its extents failed, or when an extent
    // number from 0 to count - 1 never succeeded (the count, when unknown,
    // follows from the file and extent sizes); SUCCESS when all of them
    // succeeded; SKIPPED as recorded; PROGRESSING while the container's own
    // end of file never came. Failed containers whose file this job created
    // get file deletion enabled. A visitor's failure is logged; the visit
    // goes on.
    CYbError ForEachContainer(const Visitor& visitor);
    // Win32 code 0x490 when there is no container to visit.
    CYbError PrepareAttributePhase();

    bool IsInitialized() const;
    bool IsDistributed() const;
    size_t ContainerCount() const;
    std::string ReportFilePath() const;

private:
    struct ContainerEntry {
        ContainerReportPtr report;
        std::map<uint64_t, CFileExtentExtentItemRestoreReport> extents;
        bool reported = false; // the container's own report came (not only its extents)
        uint64_t reportSerial = 0; // when it last came, in the handler's order
    };
    using Key = std::pair<std::string, uint32_t>;

    CYbError notReady(const FXCodeLocation& location) const;
    static ContainerReportPtr finalReport(const ContainerEntry& entry);

    mutable std::mutex m_lock;
    bool m_initialized = false;
    bool m_distributed = false;
    bool m_dirty = false;
    uint64_t m_reportSerial = 0;
    int32_t m_formatVersion = 0;
    std::string m_resultsDir;
    Sender m_sender;
    MessageHandler m_messageHandler;
    std::map<Key, ContainerEntry> m_containers;
};

} // namespace FILEEXTENT_RESTORE

class ExtentNameConverter {
public:
    // Splits "<file>/<hex number>" into the file name and the number;
    // non-zero when the name has that form.
    static int GetFileNameAndExtentNumber(const std::string& name, std::string& fileName, uint64_t& extentNumber);
    // The name of extent number n of a file ("%08llx" below the file).
    static std::string MakeExtentName(const std::string& fileName, uint64_t extentNumber);
};
