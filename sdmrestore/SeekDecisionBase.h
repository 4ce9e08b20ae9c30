#pragma once
// Seek decisions: before the restore head reads an item, the session asks
// whether the destination already holds it as new (SeekDecisionUnixFS.h), and
// a sync restore replays the deletes of its source (delete replay, here). The
// plain base object restores everything and deletes nothing.
//
// Threads: only the message-processing thread calls a decision object; it
// takes no lock of its own.
#include "common/TimeTypes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class EvEvent;
class FqnRestore;
class FsRestoreObjectsFactory;
class ZbPathScope;

// Skip reasons of seek entries that are not read.
enum : int {
    FSR_SEEK_SKIP_DISK_NEWER = 0x17000040,
    FSR_SEEK_SKIP_ABSENT = 0x17000065,
    FSR_SEEK_SKIP_NOT_MAPPED = 0x1700005b,
    FSR_SEEK_SKIP_DELETED = 0x17000077,
    FSR_SEEK_SKIP_DELETE_FAILED = 0x1700003e,
    FSR_SEEK_SKIP_VALIDATE_EXTENT = 0x17000094,
    FSR_SEEK_SKIP_SMART_CONTENT = 0x17000076,
};

// Seek flags of the entries the decisions read.
enum : uint64_t {
    SEEK_ARCHIVE_DIR = 0x4,
    SEEK_ARCHIVE_HARD_LINK = 0x8,
    SEEK_ARCHIVE_LONG_PATH = 0x10,
    SEEK_ARCHIVE_PRE_HDR_HOLD = 0x100,
    SEEK_ARCHIVE_SYNC_DELETE = 0x200,
    SEEK_ARCHIVE_EXTENT_ITEM = 0x800,
    SEEK_ARCHIVE_EXTENT_CONTAINER = 0x1000,
};

class SeekDecisionBase {
public:
    // Answers of ProcessDelete.
    enum { kNotDeleted = 0, kDeleted = 2, kDeleteFailed = 3 };
    // Answers of computeMappedPath.
    enum { kMapped = 0, kNoMapping = 1, kMappingRejected = 2, kNotMapped = 3 };

    SeekDecisionBase();
    virtual ~SeekDecisionBase();
    SeekDecisionBase(const SeekDecisionBase&) = delete;
    SeekDecisionBase& operator=(const SeekDecisionBase&) = delete;

    // 1 on success.
    virtual int init(FsRestoreObjectsFactory* factory, FqnRestore* session, EvEvent* sink, bool replayDeletes,
                     CTimeStamp* lastBackupTime);
    // Non-zero: the item must be read.
    virtual int shouldFileBeRestored(const char* path, unsigned long mtime, unsigned long long flags);
    virtual int shouldFileBeRestored(const char* path, unsigned long mtime, unsigned long long flags,
                                     unsigned long version);
    virtual int shouldFileBeRestored(const char* path, unsigned long mtime, unsigned long long flags,
                                     unsigned long version, unsigned long ctime);
    virtual int GetSkipReason();
    virtual void GetRestoredPath(std::string& out);
    virtual void SetRestoredPath(const std::string& path);
    virtual void printStats();
    virtual bool isSeekOptimizationAvailable();
    virtual void printPerfCounter();
    // One delete entry of a sync restore: kNotDeleted, kDeleted or kDeleteFailed,
    // with the reason in GetSkipReason.
    virtual int ProcessDelete(const char* path, unsigned long long flags);
    virtual bool computeRestoredPath(const char* path, bool isDir, std::string* out);
    virtual bool computeRestoredPath(const char* path, bool isDir, std::string* out, unsigned long version);
    virtual int computeMappedPath(const char* path, std::string* out);
    virtual void enableTracingIfNecessary(const char* path);

    // Removes the destination of a delete entry. A destination that is empty,
    // holds "..", is a destination root itself or lies outside every root the
    // job may delete in is refused (kNotDeleted, 0x1700005b); nothing is
    // reached through a symbolic link.
    int ProcessDelete(const std::string& destPath, bool isDir);
    uint64_t GetDeletedCount() const { return m_deletedCount; }

    // The directories below which a delete may remove something: the
    // destination of an out-of-place restore, the mapped destination folders
    // of a sync restore, the source paths of an in-place restore.
    std::vector<std::string> deleteRoots() const;

protected:
    // Writes one trace line while an item is traced and a sink exists.
    void trace(const char* function, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    bool tracing() const { return m_sink != nullptr && !m_tracedItem.empty(); }
    // The job's destination scope (as the restore objects reach the
    // destination); null without a Unix factory.
    ZbPathScope* jobScope() const;

    bool m_optimisationAvailable = false;
    FsRestoreObjectsFactory* m_factory = nullptr;
    FqnRestore* m_session = nullptr;
    EvEvent* m_sink = nullptr;
    int m_skipReason = 0;
    bool m_replayDeletes = false;
    uint64_t m_deletedCount = 0;
    std::unique_ptr<CTimeStamp> m_lastBackupTime;
    std::vector<std::string> m_traceList;
    std::string m_tracedItem;

private:
    int removeFile(ZbPathScope& scope, const std::string& dest);
    int removeFolder(ZbPathScope& scope, const std::string& dest);
    // The scope a delete below `root` goes through: the job's own when it is
    // confined to that root, else a confined scope of the root itself.
    ZbPathScope* deleteScope(const std::string& root);
    std::map<std::string, std::shared_ptr<ZbPathScope>> m_deleteScopes;
};
