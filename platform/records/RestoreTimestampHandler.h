#pragma once
// Deferred directory times. Restoring a directory's contents changes its
// times again, so directory objects hand their times here and the handler
// applies them when it closes, deepest directories first. Each directory is
// reopened without following a link and must still be the directory that
// was restored (same device and inode) before its times are set.
#include "common/TimeTypes.h"
#include "common/YbError.h"

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ZbPathScope;

class CTimestampData {
public:
    std::string m_fileName;
    std::string m_reportingFileName;
    CTimeStamp m_creationTime;
    CTimeStamp m_modificationTime;
    CTimeStamp m_accessTime;
    // The restored directory; a record without them is never applied.
    dev_t m_device = 0;
    ino_t m_inode = 0;
    bool m_identified = false;
    // The scope the directory was restored through, when it is not the
    // handler's (a silo item's mount path).
    std::shared_ptr<ZbPathScope> m_scope;
    // A file record (an extent-based file finished at restore end) is
    // reopened as a regular file rather than as a directory.
    bool m_directory = true;
};

class CRestoreTimestampHandler {
public:
    // Paths are reached through `scope` (an open scope at "/" when null).
    explicit CRestoreTimestampHandler(std::shared_ptr<ZbPathScope> scope = nullptr);
    ~CRestoreTimestampHandler();
    CRestoreTimestampHandler(const CRestoreTimestampHandler&) = delete;
    CRestoreTimestampHandler& operator=(const CRestoreTimestampHandler&) = delete;

    CYbError Add(const CTimestampData& data);
    CYbError Add(const CTimestampData& data, int taskId);
    CYbError AddLongpath(const CTimestampData& data, int taskId);

    // Applies the records that no Close or Apply has applied yet, deepest
    // first. Records are kept: a directory that a later archive changes
    // gets its times again from the next Apply. The error names the first
    // record that failed.
    CYbError Close();
    // Applies every record, those applied before included, deepest first:
    // what the restore end does once every item is in place.
    CYbError Apply();
    // Applies one record now, with the same checks; an error when the path
    // cannot be reopened, no longer leads to the recorded file, or the times
    // cannot be set.
    CYbError Apply(const CTimestampData& data);

    // Records not applied yet.
    size_t pending() const;
    // Times set so far (a record applied twice counts twice, also when the
    // second pass found them still in place), and records
    // refused because the path no longer led to the restored directory.
    size_t applied() const { return m_applied; }
    size_t refused() const { return m_refused; }

private:
    struct Record {
        CTimestampData data;
        int taskId;
        bool longPath;
        bool applied;
    };
    CYbError add(const CTimestampData& data, int taskId, bool longPath);
    CYbError applyRecords(bool all);
    // 1 applied, 0 refused (not the recorded object), -1 failed (err set).
    // `setBefore`: an earlier pass set these times.
    int applyOne(const CTimestampData& d, CYbError& err, bool setBefore = false);

    std::shared_ptr<ZbPathScope> m_scope;
    mutable std::mutex m_lock;
    std::vector<Record> m_records;
    // Only one pass applies at a time, so the counters and the order of
    // passes stay consistent.
    std::mutex m_passLock;
    std::atomic<size_t> m_applied{0};
    std::atomic<size_t> m_refused{0};
};
