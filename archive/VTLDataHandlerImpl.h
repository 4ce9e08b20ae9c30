#pragma once
// The working virtual-tape back end. Per backup stream (VTLStreamInfo) it
// keeps the chunks of the stream's archive file, found one query at a time,
// and the volume mounted for it. Seek requests become tape-restore requests
// to the IBM i client (archive/VTLSeekProcessing.cpp); the client's own
// tape-mount requests and the seeks' mounts go through the media manager
// (archive/VTLVolumeMount.cpp).
//
// Threads: open, the restore-head messages and their mounts run on the
// message-processing thread, the client's tape-mount requests on the proxy
// channel's thread; one mutex guards the stream state and every mount.
#include "archive/VTLDataHandler.h"
#include "platform/store/ArchiveManagerDS.h"
#include "platform/store/MediaManager.h"
#include "platform/proxy/ProxyRestore.h"
#include "platform/host/WaitClock.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct FSRSeekArchive_10;
struct FSRSeekArchiveArray_10;

// The mount limits of the media-agent settings, read once per process.
struct VTLMountLimits {
    uint64_t maxRetry = 15;
    uint64_t retrySleepMinutes = 2;
    // "nDMRetrySleepSeconds" (1 to 1000), when set, replaces the minutes: a
    // library that frees its drives within seconds (a local rig) need not
    // hold a job for minutes per retry.
    uint64_t retrySleepSeconds = 0;

    uint64_t retrySleepMs() const { return retrySleepSeconds ? retrySleepSeconds * 1000 : retrySleepMinutes * 60000; }

    // From the settings now: 0 or above 1000 gives 15 attempts and 2 minutes.
    static VTLMountLimits fromSettings();
    // Read at the first mount of the process, under std::call_once.
    static const VTLMountLimits& process();
};

// Media-manager codes after which a failed mount is tried again.
bool shouldRetryMountOnError(int32_t code);

class VTLStreamInfo {
public:
    uint64_t fenwoldId = 2;
    uint64_t archiveFileId = 0;
    uint64_t loadedArchiveFileId = 0;
    uint64_t copyId = 0;
    uint64_t baseFileMarker = 0;
    bool lastChunkReceived = false;
    std::vector<std::pair<std::string, int32_t>> chunkToTape;
    std::vector<GetChunkRetDS_t> chunks;
    std::string driveName;
    std::string tapes;
    int64_t sequence = 0;
    int32_t driveId = 0;
    int32_t mountedVolume = 0;
    int32_t reservationId = 0;
    GetChunkRetDS_t currentChunk;
    ArchiveManagerDS* arMgr = nullptr;
    // Arguments of the event of an offset beyond the last chunk.
    uint64_t eventArgs[2] = {};

    VTLStreamInfo() = default;
    VTLStreamInfo(VTLStreamInfo&&) = default;
    VTLStreamInfo& operator=(VTLStreamInfo&&) = default;

    CYbError getTapeAndSequence(IBMiSAVCommandType command, unsigned long long offset, unsigned long& firstChunk);
    CYbError getChunkRangeForOffset(unsigned long long offset, unsigned long& first, unsigned long& last);
    CYbError fetchNextChunk();

private:
    // Whether cached chunk i covers the offset; an error for a damaged list.
    CYbError covers(size_t i, unsigned long long offset, bool& yes) const;
    // Fetches until chunk i is cached or none is left.
    CYbError ensureChunk(size_t i);
};

// Raises a job event for an error of the event kind.
class ISendEventInterface {
public:
    virtual ~ISendEventInterface() = default;
    static ISendEventInterface* GetInstance();
    // Tests install their own; null puts the journal's back.
    static void SetInstance(ISendEventInterface* sender);
    virtual void send(const CYbError& error, long long jobId, const std::vector<uint64_t>& args);
};

class VTLDataHandlerImpl : public VTLDataHandler {
public:
    // Largest seek array taken; the controlling peer sends 512 at most.
    static constexpr uint32_t kMaxSeekEntries = 65536;

    explicit VTLDataHandlerImpl(ProxyRestore* proxy);
    ~VTLDataHandlerImpl() override;
    VTLDataHandlerImpl(const VTLDataHandlerImpl&) = delete;
    VTLDataHandlerImpl& operator=(const VTLDataHandlerImpl&) = delete;

    int open(OpenArgs_t* args, OpenRet_t* ret, const GetAfileInfoRetFW_t& description) override;
    int freeBuffer(FreeBufArgs_t* args, FreeBufRet_t* ret) override;
    int readBuffer(ReadBufArgs_t* args, ReadBufRet_t* ret) override;
    bool handleRestoreHeadMessage(uint64_t code, zbsDatabuf* data) override;
    CYbError handleTapeMountMessage(ClTapeInfoMsg* request) override;
    void stop() override;

    bool processSeekMessages(FSRSeekArchiveArray_10* seeks);
    CYbError processSeekOffsetAndTapeInformation(FSRSeekArchive_10* entry, const std::string& tapes,
                                                 long long sequence);
    CYbError getZBMMreserveMount(ZBMMreserveMount*& client);
    void setMediaAgentName(int volumeId);
    CYbError mountVolume(int stream, int volumeId, bool exchangeReservation);
    const char* mediaAgent() const { return m_mediaAgent.c_str(); }

    // For tests and the facade: the store the archive manager reads, the
    // limits used instead of the process-wide ones, the tape-list directory.
    void setStoreDirectory(const std::string& dir);
    void setMountLimits(const VTLMountLimits& limits);
    void setSubclientDirectory(const std::string& dir) { m_subclientDir = dir; }

    // Read by tests (under the state lock).
    std::vector<VTLStreamInfo>& streams() { return m_streams; }
    int32_t streamCount() const { return m_streamCount; }
    uint64_t copyId() const { return m_copyId; }
    bool multiStream() const { return m_multiStream; }
    std::recursive_mutex& stateLock() { return m_state; }

private:
    int failOpen(OpenRet_t* ret, int code);
    CYbError mountLocked(int stream, int volumeId, bool exchange);
    CYbError unloadCurrent(VTLStreamInfo& s, ZBMMreserveMount* mm, bool exchange, int newVolume);
    void releaseVolumes();
    void releaseStreamVolume(VTLStreamInfo& s);
    std::string tapeListPath() const;
    const VTLMountLimits& limits();
    // One tape-restore request; false after the failure was reported.
    CYbError processEntry(FSRSeekArchive_10& entry);
    std::string storeDirectory() const;

    std::list<OpenArgs_t> m_openRequests;
    std::map<uint64_t, GetAfileInfoRetFW_t> m_afiles;
    ProxyRestore* m_proxy;
    ArchiveManagerDS m_arMgr;
    uint64_t m_copyId = 0;
    std::vector<VTLStreamInfo> m_streams;
    bool m_multiStream = false;
    int32_t m_streamCount = 1;
    std::shared_ptr<MLMMessageInstance> m_instance;
    std::shared_ptr<ZBMMreserveMount> m_reserveMount;
    std::string m_mediaAgent;
    uint64_t m_closeBuffer = 0;

    std::recursive_mutex m_state;
    WaitStopSignal m_stop;
    bool m_haveLimits = false;
    VTLMountLimits m_limits;
    std::string m_storeDir;
    std::string m_subclientDir;
};
