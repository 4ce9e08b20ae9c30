#pragma once
// The controlling peer of a restore job: sends the job's control messages to
// a session in the order a job runs (start-up, set-parameters, source paths,
// per archive open, read-all or seeks, close and wait, restore end), answers
// what the session sends, and keeps the job's progress and outcome.
#include "platform/store/ArchiveStore.h"
#include "tools/peer/JobFile.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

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

// A path the job selects that the archive's index does not hold.
struct NotInArchive {
    uint64_t archive = 0;
    std::string path;
};

// What the job will ask of each archive, from the store's catalogue and
// indexes.
struct ArchivePlan {
    ArchiveCatalogEntry entry;
    bool all = true;
    uint64_t items = 0;                        // index entries the job restores
    std::vector<ArchiveIndexEntry> selected;   // without "all": the entries to seek to, by offset
    // With the "v10v2" seek form: each selected item's change time as its
    // file header records it (0 when it cannot be read).
    std::vector<uint64_t> changeTimes;
    // The index holds a container entry (a file in the extent form).
    bool hasContainers = false;
};

struct JobPlan {
    std::vector<ArchivePlan> archives;
    uint64_t items = 0;
    std::vector<NotInArchive> notInArchive;
    bool hasContainers() const;
    // Every archive names paths and none of them is in its archive.
    bool nothingSelected() const;
};

// A selected path covers itself and what is below it ("/a/" as "/a").
bool PathCovers(const std::string& selected, const std::string& path);

// Reads what the job needs of its store; false with a sentence when an
// archive is not in the store or the store cannot be read.
bool PlanJob(const Job& job, JobPlan& plan, std::string& error);

struct Outcome {
    bool success = false;       // the session reported the job's normal end
    bool jobFailure = false;    // the session reported a job failure
    bool stopped = false;       // a stop was asked of the job (requestStop)
    bool sessionLost = false;   // the connection ended before the job's normal end
    std::string error;          // why the peer could not run the job
    Progress progress;          // the last the session reported
    double seconds = 0;
    uint64_t errorReports = 0;  // items the restore head could not read
    uint64_t archivesOpened = 0;  // archive opens the session answered with success
    // Archives whose open the session answered by reverting the volumes to
    // their snapshots (a revert job): nothing of them was read.
    uint64_t archivesReverted = 0;
    std::vector<NotInArchive> notInArchive;

    // Items the job expected that the session never reported on.
    uint64_t neverArrived() const
    {
        uint64_t done = progress.succeeded + progress.skipped + progress.failed;
        return progress.toRestore > done ? progress.toRestore - done : 0;
    }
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
    // runs this in the session's process (or one sharing its settings). The
    // file is made new (0600, a temporary name renamed over the old one), so
    // nothing standing at its name is followed or keeps another mode.
    // The task directory is made 0700, and closed to others if it was wider:
    // the options may carry a share's password.
    static bool WriteTaskOptions(const Job& job, std::string& error);
    // Removes the job's task options; the program that wrote them calls this
    // once the session's process has ended, however the job ended.
    static void RemoveTaskOptions(long long jobId);

    // Runs the whole job and waits for its end.
    Outcome run();
    // The same with a plan made beforehand by PlanJob.
    Outcome run(const JobPlan& plan);

    // Asks the session to stop the job: safe from another thread, and at
    // any time; only the first call sends anything. Before the job has
    // started, run() then starts nothing.
    void requestStop();

private:
    struct State;
    bool sendAndAwait(uint64_t code, const void* record, size_t length, uint64_t okCode, const char* what);
    bool runArchive(const ArchivePlan& archive);
    // The job's seeks of one archive in the version-10 forms, the job's
    // deletes first when they have not gone out yet.
    bool sendVersion10Seeks(const ArchivePlan& archive);
    // Version-10 seeks with virtual-tape metadata for an "IBMVTL" archive.
    bool sendTapeSeeks(const ArchivePlan& archive);
    bool stopRequested() const;
    // The path of the item that holds the buffer at offset of an archive
    // ("" when none): for the answer to a read error's report.
    std::string ItemAt(const JobPlan& plan, uint64_t archive, uint64_t offset);

    CZbNetwork& m_conn;
    const Job& m_job;
    ProgressCallback m_onProgress;
    std::chrono::seconds m_timeout{600};
    State* m_state;
    // The indexes of full reads that reported a read error, sorted by
    // offset (the receiving side's own).
    std::map<uint64_t, std::vector<ArchiveIndexEntry>> m_readIndexes;
};

}  // namespace fsrpeer
