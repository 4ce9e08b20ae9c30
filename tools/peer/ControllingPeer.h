#pragma once
// The controlling peer of a restore job: sends the job's control messages to
// a session in the order a job runs (start-up, set-parameters, source paths,
// per archive open, read-all or seeks, close and wait, restore end), answers
// what the session sends, and keeps the job's progress and outcome.
#include "tools/peer/JobFile.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class CZbNetwork;

namespace fsrpeer {

struct Progress {
    uint64_t toRestore = 0;
    uint64_t succeeded = 0;
    uint64_t skipped = 0;
    uint64_t failed = 0;
    uint64_t bytes = 0;
    std::string currentItem;
};

struct Outcome {
    bool success = false;       // the session reported the job's normal end
    bool jobFailure = false;    // the session reported a job failure
    std::string error;          // why the peer could not run the job
    Progress progress;
    double seconds = 0;
    uint64_t errorReports = 0;  // items the restore head could not read
};

class ControllingPeer {
public:
    using ProgressCallback = std::function<void(const Progress&)>;

    ControllingPeer(CZbNetwork& connection, const Job& job);
    ~ControllingPeer();
    ControllingPeer(const ControllingPeer&) = delete;
    ControllingPeer& operator=(const ControllingPeer&) = delete;

    // Called on the peer's receiving side whenever progress arrives.
    void onProgress(ProgressCallback callback) { m_onProgress = std::move(callback); }
    // Limit for each answer the job waits for (the session's own answers come
    // quickly; an archive's end waits for all its data).
    void setAnswerTimeout(std::chrono::seconds timeout) { m_timeout = timeout; }

    // Writes the job's task options where the session reads them; the caller
    // runs this in the session's process (or one sharing its settings).
    static bool WriteTaskOptions(const Job& job, std::string& error);

    // Runs the whole job and waits for its end.
    Outcome run();

    // Asks the session to stop the job (safe from another thread).
    void requestStop();

private:
    struct State;
    bool sendAndAwait(uint64_t code, const void* record, size_t length, uint64_t okCode, const char* what);
    bool runArchive(const JobArchive& archive);

    CZbNetwork& m_conn;
    const Job& m_job;
    ProgressCallback m_onProgress;
    std::chrono::seconds m_timeout{600};
    State* m_state;
};

}  // namespace fsrpeer
