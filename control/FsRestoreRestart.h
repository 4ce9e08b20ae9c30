#pragma once
// The restart checkpoint of a job: "RestartInfo" below
// <agent dir>/RestoreRestart/<fenwold>/<job id>/, one 1,040-byte record
// (file number, file name, reserved) that lets a restarted job skip what an
// earlier attempt restored.
#include <cstdint>
#include <string>

class EvEvent;
class FsRestoreStatistics;

class FsRestoreRestart {
public:
    enum : uint32_t { kRecordSize = 1040, kNameSize = 1024 };

    FsRestoreRestart();
    ~FsRestoreRestart();
    FsRestoreRestart(const FsRestoreRestart&) = delete;
    FsRestoreRestart& operator=(const FsRestoreRestart&) = delete;

    bool init(uint64_t fenwoldNumber, long long jobId, FsRestoreStatistics* stats);
    // The record's file number; 0 when the record cannot be read.
    uint64_t getRestartFileNum();
    bool readContents();
    const std::string& path() const { return m_path; }

private:
    FsRestoreStatistics* m_stats = nullptr;
    int m_fd = -1;
    unsigned char m_record[kRecordSize] = {};
    uint64_t m_bytesAtLastCheckpoint = 0;
    EvEvent* m_event;
    int32_t m_needsRead = 1;
    std::string m_path;
};
