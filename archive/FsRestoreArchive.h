#pragma once
// The one object through which a restore session reads backup data. Behind
// it stand two back ends (targets): the archive reader ZBArchive and the
// virtual-tape back end. The archive manager's name of an archive file
// chooses: "IBMVTL" selects the virtual-tape back end, anything else (or a
// failed look-up) the archive reader. A target is created at the first
// operation that needs one and never changes afterwards; option bits are
// accumulated and replayed to an archive reader created later.
//
// Operations answer 0 for success, except readBuffer (non-zero when a
// buffer was delivered); 0x10000001 is the facade's own failure code.
#include "platform/store/ArMgrClientAPI.h"
#include "platform/records/PerfCounter.h"
#include "platform/store/ZBArchive.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class ZBJobCtrlClient;
class ProxyRestore;
class VTLDataHandler;
struct zbsDatabuf;
class CYbError;

enum ArchiveTarget : int32_t {
    ARCHIVE_TARGET_NONE = 0,
    ARCHIVE_TARGET_ZBARCHIVE = 1,
    ARCHIVE_TARGET_VTL = 2,
};

class FsRestoreArchive;

struct FsRestoreArchivePrivate {
    FsRestoreArchivePrivate(long long jobId, ZBJobCtrlClient* jobCtrl, ProxyRestore* proxy,
                            const std::string& clientName, FsRestoreArchive* owner);
    ~FsRestoreArchivePrivate();

    ProxyRestore* proxy;
    ZBArchive* archive = nullptr;
    VTLDataHandler* vtl = nullptr;
    ArMgrClientAPI arMgr;
    std::map<int32_t, GetAfileInfoRetFW_t> afileInfo;
    ZBJobCtrlClient* jobCtrl;
    std::string clientName;
    long long sequenceNumber = 0;
    uint64_t options = 0;
    ArchiveTarget wanted = ARCHIVE_TARGET_ZBARCHIVE;
    // Read by the receiver (restore-head sends, counter reports) while the
    // processing thread sets it; the back end it names is made before.
    std::atomic<ArchiveTarget> current{ARCHIVE_TARGET_NONE};
    FsRestoreArchive* owner;
    // A stop reaches the tape back end from the receiver while the
    // processing thread may be making it.
    std::mutex vtlLock;
    bool vtlStopped = false;
};

class FsRestoreArchive : public CUpdatePerfCounter {
public:
    static constexpr int kFailure = 0x10000001;

    FsRestoreArchive(ZBJobCtrlClient* jobCtrl, ProxyRestore* proxy, const std::string& clientName);
    ~FsRestoreArchive() override;
    FsRestoreArchive(const FsRestoreArchive&) = delete;
    FsRestoreArchive& operator=(const FsRestoreArchive&) = delete;

    void setPerfCounterInfo(PerfCounter* perf, std::vector<_rstrPerfCounterInfo>* table);
    void setSequenceNumber(long long sequenceNumber);

    int setOptions(uint64_t options);
    int PreOpenArchiveFile(FSRPreOpenArchive* request);
    int open(OpenArgs_t* args, OpenRet_t* ret);
    int readBuffer(ReadBufArgs_t* args, ReadBufRet_t* ret);
    int freeBuffer(FreeBufArgs_t* args, FreeBufRet_t* ret);
    int closePipeline(ClosePipelineArgs_t* args = nullptr, ClosePipelineRet_t* ret = nullptr);
    bool isPipeLineRunning();
    void setSynthFullMode(bool on);
    void SetReaderId(int id);
    int GetResourceConsumerId();
    int getCurrentMediaAgent(char* name, size_t size = 256);
    void SendRestorePerfCounters(bool final);
    // True while the archive reader serves (or, before any back end exists,
    // would serve) the job: restore-head messages then travel on the
    // restore head's connection. False once the virtual-tape back end is in
    // place.
    bool isZBArchive() const;
    // Restore-head messages of a job the archive reader does not serve.
    bool handleRestoreHeadMessage(uint64_t code, zbsDatabuf* data);
    bool handleRestoreHeadMessage(uint64_t code, const void* data, size_t length);

    void OnUpdatePerfCounter(void* perfManager) override;

    // ---- state, for logs and tests ----
    uint64_t getOptions() const;
    long long getSequenceNumber() const;
    ArchiveTarget currentTarget() const;
    ArchiveTarget wantedTarget() const;
    ZBArchive* archiveReader() const;
    VTLDataHandler* tapeBackEnd() const;
    // The job stops: the tape back end's waits end now, or at once when it
    // is made later.
    void stopTapeBackEnd();
    // The archive manager's description kept for an archive file id.
    bool cachedDescription(uint64_t archiveFileId, GetAfileInfoRetFW_t& out) const;

    // Test seam: how the archive reader is made (null restores the default).
    using ReaderFactory = std::function<ZBArchive*(ZBJobCtrlClient*, bool, const char*)>;
    static void setReaderFactoryForTesting(ReaderFactory factory);
    // Test seam: the store whose catalogue the archive manager reads.
    void setArchiveManagerStore(const std::string& dir);

private:
    CYbError initiateFor(ArchiveTarget target);
    // Initiates the wanted target when none is current; false after a
    // failure, which is logged.
    bool ensureTarget();
    ArchiveTarget getTargetModeForArchive(OpenArgs_t* args);

    FsRestoreArchivePrivate* m_private;
    PerfCounter* m_perf = nullptr;
    std::vector<_rstrPerfCounterInfo>* m_perfTable = nullptr;
};
