#pragma once
// A restore session whose stream handlers record what the pipeline reader
// hands them, run like a host runs it, with a scripted controlling peer and
// a local archive store in a temporary directory.
#include "harness/ScriptedPeer.h"
#include "harness/SessionHarness.h"
#include "harness/StreamBuilder.h"
#include "objects/FsRestoreObject.h"
#include "platform/store/ZBArchive.h"
#include "session/FqnRestore.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fsrtest {

// A restore object that records its calls into shared counters.
struct FakeObjectLog {
    std::atomic<int> closed{0};
    std::atomic<int> deleted{0};
};

class FakeRestoreObject : public FsRestoreObject {
public:
    FakeRestoreObject(std::string path, std::shared_ptr<FakeObjectLog> log) : m_path(std::move(path)), m_log(std::move(log)) {}
    ~FakeRestoreObject() override { m_log->deleted++; }
    int closeObject() override
    {
        m_log->closed++;
        return 1;
    }
    const std::string& getTranslatedPathname() override { return m_path; }
    // The file at its path stands for one that its open made.
    bool removeHalfWrittenFile() override { return ::unlink(m_path.c_str()) == 0; }

private:
    std::string m_path;
    std::shared_ptr<FakeObjectLog> m_log;
};

class RecordingSession : public FqnRestore {
public:
    // Calls as "HDR <name>", "OPT <len>", "OPT2 <path>", "IDX <len>",
    // "DATA <len>", "HOLE <n>", "EOF", "BAD", "READERR", "PRE <flags> <name>",
    // "PROBE <token>", in order.
    std::vector<std::string> calls() const;
    size_t count(const std::string& prefix) const;
    bool waitForCall(const std::string& call, std::chrono::milliseconds timeout) const;
    // Bytes of PL_DATA per file header name, in order of arrival.
    std::string dataOf(const std::string& name) const;

    // Runs on the reader thread after each recorded call (may block it).
    std::function<void(const std::string&)> onCall;
    // When set, a file header makes a fake restore object whose translated
    // path is makeObjectPath(name).
    std::function<std::string(const std::string&)> makeObjectPath;
    std::shared_ptr<FakeObjectLog> objectLog = std::make_shared<FakeObjectLog>();

    void ProcessPlFsPreHdr(FSRPreHeader* pre, KJFileHeader* header) override;
    void OnBufferPlFsHdr(void* buffer, KJFileHeader* header, FSRPreHeader* pre) override;
    void OnBufferPlFsOptHdr(void* buffer, int length) override;
    void OnBufferPlFsOptHdr2(void* buffer, int length) override;
    void OnBufferPlFsIndexHdr(void* buffer, int length) override;
    void OnBufferPlData(void* buffer, int length) override;
    void OnBufferPlHole(void* buffer) override;
    void OnBufferPlFsEof(void* buffer, KJFileHeader* header) override;
    void OnBufferPlFsBadEof(void* buffer, KJFileHeader* header) override;
    void OnBufferPlFsReadErr(void* buffer) override;
    void OnBufferPlFSProbeReply(void* buffer, int length) override;

    // Members the tests look at.
    bool archiveOpen() const { return m_archiveOpen != 0; }
    bool pipelineRunning() { return static_cast<int>(m_pipelineRunning) != 0; }
    CZbNetwork* headSession() const { return m_headSession; }
    const std::string& restoreHeadName() const { return m_restoreHeadName; }
    uint64_t archFileAppType() const { return m_archFileAppType; }
    void setSetParamsOptions(uint64_t options) { m_setParams->options = options; }
    void setFailOnSeekFailure(int on) { m_failOnSeekFailure = on; }
    FsRestoreObject* currentObject() const { return m_curObject; }

private:
    void record(const std::string& call);

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_calls;
    std::vector<std::pair<std::string, std::string>> m_data;
    std::string m_currentName;
};

// A seek array for the items at offsets, as the controlling peer sends it
// with FSR_MSG_SEEK_TO_OFFSET.
struct SeekRequest {
    explicit SeekRequest(const std::vector<uint64_t>& offsets);
    SeekRequest(const SeekRequest&) = delete;
    SeekRequest& operator=(const SeekRequest&) = delete;
    std::vector<FSRSeekArchive> entries;
    FSRSeekArchiveArray array;
};

// One job of a RecordingSession against a scripted controlling peer.
class RoadRun : public SessionRun {
public:
    RoadRun();

    RecordingSession& session() { return static_cast<RecordingSession&>(SessionRun::session()); }

    // Sends FSR_MSG_OPEN_ARCHIVE and returns the reply code (0: none came).
    uint64_t openArchive(uint64_t archiveId, uint64_t groupId, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Sends a seek array with the given offsets.
    bool seek(const std::vector<uint64_t>& offsets);
    // Ends the job: FSR_MSG_RESTORE_END, then waits for the host.
    bool endJob();
};

// An archive reader whose restore head is a scripted peer: the test sees
// every message the session sends to the head and decides which buffers the
// pipeline reader gets. With nothing queued a read delivers no buffer after
// 50 ms, so that the reader keeps looking at its stop flag.
class ScriptedArchiveReader : public ZBArchive {
public:
    ScriptedArchiveReader() : ZBArchive(nullptr, true, nullptr) {}
    int openArchiveFile(OpenArgs_t* args, OpenRet_t* ret) override;
    int readBuffer(ReadBufArgs_t* args, ReadBufRet_t* ret) override;
    int freeBuffer(FreeBufArgs_t* args, FreeBufRet_t* ret) override;
    bool isPipeLineRunning() override { return false; }

    void push(const PipelineBufferBytes& buffer);
    ScriptedPeer* head() { return m_head.get(); }
    std::atomic<int> openResult{0};
    // The head's end is closed right after the open: sends to it fail.
    std::atomic<bool> loseHead{false};
    std::atomic<int> frees{0};

private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::vector<PipelineBufferBytes> m_queue;
    PipelineBufferBytes m_out;
    std::unique_ptr<CZbNetwork> m_sessionEnd;
    std::unique_ptr<ScriptedPeer> m_head;
};

// Installs a factory that makes ScriptedArchiveReader objects for the
// facade while it lives; the last one made is reachable.
class ScriptedReaderScope {
public:
    ScriptedReaderScope();
    ~ScriptedReaderScope();
    ScriptedArchiveReader* reader();

private:
    std::mutex m_lock;
    ScriptedArchiveReader* m_last = nullptr;
};

// Writes an archive file made of the builder's buffers, and its catalogue
// entry, into the store.
void PutArchive(const std::string& store, uint64_t id, uint64_t group, const std::vector<unsigned char>& bytes,
                const std::string& name = "afile", uint64_t appType = 29);

// Waits until pred holds (polling), at most timeout.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace fsrtest
