#pragma once
// The archive reader: opens archive files of the local archive store
// (platform/store/ArchiveStore.h), puts a restore head behind each one
// (platform/store/ArchiveRestoreHead.h) and hands out its pipeline buffers.
// Its operations answer 0 for success, except readBuffer, which answers
// non-zero when it delivered a buffer.
#include "common/FsrRecords.h"
#include "platform/records/PerfCounter.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CZbNetwork;
class ZBJobCtrlClient;
class ArchiveRestoreHead;

// What the archive reader calls when it assembles its performance report.
class CUpdatePerfCounter {
public:
    virtual ~CUpdatePerfCounter() = default;
    virtual void OnUpdatePerfCounter(void* perfManager) = 0;
};

// Call records of the archive interface.
struct OpenArgs_t {
    uint64_t archiveFileId = 0;
    uint64_t archiveGroupId = 0;
    uint64_t appNumber = 0;
    int32_t fenwoldId = 2;
    uint64_t copyPrecedence = 0;
    uint64_t jobId = 0;
    std::string text;
    uint64_t trailing = 0;
};

struct OpenRet_t {
    CZbNetwork* headSession = nullptr;
    uint64_t copyId = 0;
    uint64_t reserved2 = 0;
    uint64_t appType = 0;
    uint64_t reserved4 = 0;
};
static_assert(sizeof(OpenRet_t) == 40, "OpenRet_t is five 64-bit words");

struct ReadBufArgs_t {
    uint64_t reserved = 0;
};

struct ReadBufRet_t {
    uint32_t type = 0;
    uint32_t length = 0;
    void* buffer = nullptr;
    int32_t error = 0;
};

struct FreeBufArgs_t {
    uint64_t reserved = 0;
};
struct FreeBufRet_t {
    uint64_t reserved = 0;
};
struct ClosePipelineArgs_t {
    uint64_t reserved = 0;
};
struct ClosePipelineRet_t {
    uint64_t reserved = 0;
};

// Settings: the store is "ArchiveStore"/"dSTOREDIR" (ArchiveStore), unless
// a directory is given with setStoreDirectory.
class ZBArchive {
public:
    // name is the client name, or null.
    ZBArchive(ZBJobCtrlClient* jobCtrl, bool multiTagged, const char* name);
    virtual ~ZBArchive();
    ZBArchive(const ZBArchive&) = delete;
    ZBArchive& operator=(const ZBArchive&) = delete;

    // Option bits are only ever added.
    virtual int setOptions(uint64_t bits);
    virtual int PreOpenArchiveFile(FSRPreOpenArchive* request);
    // Opens the archive file of the store and starts its restore head; the
    // restore head of an earlier open is shut down (its stream ends, its
    // threads are joined and what it read ahead is freed).
    virtual int openArchiveFile(OpenArgs_t* args, OpenRet_t* ret);
    virtual int readBuffer(ReadBufArgs_t* args, ReadBufRet_t* ret);
    virtual int freeBuffer(FreeBufArgs_t* args, FreeBufRet_t* ret);
    // Stops every restore head and ends their threads.
    virtual int closePipeline(ClosePipelineArgs_t* args, ClosePipelineRet_t* ret);
    virtual bool isPipeLineRunning();
    virtual void setSynthFullMode(bool on);
    virtual void SetReaderId(int id);
    virtual int GetResourceConsumerId();
    // Copies the name of the machine that serves the data into name (size
    // bytes); non-zero when it did.
    virtual int getCurrentMediaAgent(char* name, size_t size = 256);
    virtual void SendRestorePerfCounters(bool final);
    virtual void SetSequenceNumber(long long number);
    virtual void SetUpdateCounterModule2(CUpdatePerfCounter* module);

    void setStoreDirectory(const std::string& dir);
    uint64_t getOptions() const;
    long long getSequenceNumber() const { return m_sequence; }
    int getReaderId() const { return m_readerId; }
    bool getSynthFullMode() const { return m_synthFull; }
    // The reserved option text of the last pre-open ("" when none).
    std::string getPreOpenOptions() const;

    // Non-final reports are sent at most once per this many seconds.
    static constexpr int kReportIntervalSeconds = 300;

private:
    std::string storeDirectory() const;

    ZBJobCtrlClient* m_jobCtrl;
    std::string m_clientName;
    mutable std::mutex m_mu;
    uint64_t m_options = 0;
    long long m_sequence = 0;
    int m_readerId = 0;
    bool m_synthFull = false;
    std::string m_storeDir;
    std::string m_preOpenOptions;
    std::unique_ptr<ArchiveRestoreHead> m_head;
    // Heads of earlier opens: shut down, kept until the reader goes, so that
    // a connection the session still points at stays valid.
    std::vector<std::unique_ptr<ArchiveRestoreHead>> m_retired;
    uint64_t m_openArchiveId = 0;
    CUpdatePerfCounter* m_counterModule = nullptr;
    std::unique_ptr<ZBJobPerfManager> m_perfManager;
    int64_t m_lastReport = 0;
};
