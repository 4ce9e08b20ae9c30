#pragma once
// A virtual-tape restore without the IBM i client: a recording proxy
// channel, a fake wait clock, and a temporary store and tape library that
// the real archive manager and media manager read.
#include "archive/VTLDataHandlerImpl.h"
#include "harness/AcceptingProxy.h"
#include "harness/SessionHarness.h"
#include "platform/store/ArchiveStore.h"
#include "platform/store/TapeLibrary.h"
#include "platform/host/WaitClock.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace fsrtest {

struct TapeRestoreCall {
    std::vector<std::string> drives;
    std::vector<std::string> tapes;
    std::vector<int64_t> sequences;
    uint64_t flags = 0;
    IBMiSAVCommandType command = 0;
    std::string path;
};

// Records what the back end asks of the channel; answers success unless
// told otherwise.
class RecordingProxy : public AcceptingProxy {
public:
    long long getJobID() const override { return jobId; }
    int32_t getFenwoldID() const override { return 2; }
    int32_t getAppId() const override { return 118; }
    CYbError getFiltersFor(const std::string&, std::list<std::string>* filters) override;
    void registerVTLDataHandler(VTLDataHandler* h) override { handler = h; }
    void unRegisterVTLDataHandler() override { handler = nullptr; }
    CYbError tapeRestore(const std::vector<std::string>& drives, const std::vector<std::string>& tapes,
                         const std::vector<int64_t>& sequences, uint64_t flags, IBMiSAVCommandType command,
                         const std::string& path, const std::list<std::string>& filters) override;
    CYbError tapeClose() override;
    CYbError serveClient() override;
    CYbError sendJobComplete() override
    {
        ++jobCompletes;
        return {};
    }

    std::vector<TapeRestoreCall> calls() const
    {
        std::lock_guard<std::mutex> g(lock);
        return restores;
    }

    long long jobId = 4711;
    std::atomic<VTLDataHandler*> handler{nullptr};
    std::atomic<int> jobCompletes{0};
    std::atomic<int> closes{0};
    bool failTapeClose = false;
    bool failServe = false;
    // Runs inside tapeRestore (a client that asks for a mount, say).
    std::function<CYbError(const TapeRestoreCall&)> onRestore;

private:
    mutable std::mutex lock;
    std::vector<TapeRestoreCall> restores;
};

// Time moves only by the sleeps; every sleep is recorded.
class FakeWaitClock : public WaitClock {
public:
    FakeWaitClock() { SetWaitClock(this); }
    ~FakeWaitClock() override { SetWaitClock(nullptr); }
    uint64_t nowMs() override { return now.load(); }
    bool sleepMs(uint64_t ms, WaitStopSignal* stop) override;
    std::vector<uint64_t> sleeps() const
    {
        std::lock_guard<std::mutex> g(lock);
        return slept;
    }
    std::atomic<uint64_t> now{1000000};
    // Called at every sleep (a test may raise a stop there).
    std::function<void(uint64_t)> onSleep;

private:
    mutable std::mutex lock;
    std::vector<uint64_t> slept;
};

struct ChunkSpec {
    uint64_t chunkId;
    uint64_t fileMarker;
    uint64_t offsets;
    std::string barcode;
    int32_t volumeId;
};

// A store and a tape library of two drives in a temporary directory, named
// by the settings.
class VtlEnvironment {
public:
    VtlEnvironment();
    TestEnvironment env;
    ArchiveStore store;
    TapeLibrary library;

    void putArchive(uint64_t id, const std::string& objectName, uint64_t backupJob = 77, uint64_t valid = 1,
                    uint64_t copyId = 3);
    void putChunks(uint64_t id, const std::vector<ChunkSpec>& chunks);
    // A volume of `files` one-byte tape files starting at firstSequence.
    int32_t addVolume(const std::string& barcode, uint64_t firstSequence, size_t files);
    TapeLibraryState state() const;
    void faults(const TapeLibraryFaults& f);
};

OpenArgs_t VtlOpenArgs(uint64_t archiveFileId);
GetAfileInfoRetFW_t VtlRecord(const VtlEnvironment& e, uint64_t archiveFileId);

} // namespace fsrtest
