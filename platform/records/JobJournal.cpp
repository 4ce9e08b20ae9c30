/*
 * Appends JSON records, one to a line, to a file per job in the job results directory, and reads
 * them back. A record goes to the job id its caller gives or, when that is 0, to the current job.
 * With neither known it is held in memory until setJobId names the job or flushUnassigned writes
 * it out. One process-wide state keeps the current job and the held records, and its mutex stays
 * locked during the writes, so threads of this process append one after another. Write failures
 * are logged, not returned.
 */
#include "platform/records/JobJournal.h"

#include "common/FdText.h"
#include "platform/records/LogWriter.h"
#include "platform/records/OwnJson.h"
#include "platform/host/ThreadIds.h"
#include "platform/records/ZBPlatformInfo.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bounds memory when a process never learns its job id.
const size_t kMaxHeldRecords = 10000;

// mu guards all the other fields. The recorder is called with mu locked, so it must not call back
// into journal functions that take the lock: the mutex is not recursive and the thread would block
// itself.
struct JournalState {
    std::mutex mu;
    long long currentJob = 0;
    std::vector<nlohmann::json> held;
    size_t dropped = 0;
    JobJournal::Recorder recorder;
    std::set<std::string> failedPaths; // reported once each
};

JournalState& state()
{
    static JournalState* s = new JournalState(); // outlives late writers at exit
    return *s;
}

// Names from backups need not be UTF-8; they must not make a record fail.
std::string dumpLine(const nlohmann::json& rec)
{
    // Indent -1 keeps the record on one line and JSON escapes line breaks inside strings, so the
    // newline added here is the only one and readJournal can split on it.
    return rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Appends records of one job with one open of its journal.
void writeLocked(JournalState& s, long long jobId, nlohmann::json* recs, size_t count)
{
    std::string path = JobJournal::journalPath(jobId);
    std::string dir = path.substr(0, path.find_last_of('/'));
    int err = 0;
    int fd = -1;
    // The journal is the process's, also when a thread running as the
    // restore user writes to it.
    ZbThreadIds::AsProcess asProcess;
    if (path.empty()) {
        // The placeholder stands in for the missing path in the log line and in failedPaths.
        err = ENOENT;
        path = "(no job results directory)";
    } else if (!ZBPI_Base::createDirectories(dir)) {
        // The fallback keeps err non-zero when errno was not set; otherwise the failure would pass
        // without a log line.
        err = errno != 0 ? errno : ENOTDIR;
    } else {
        // O_APPEND puts each write at the current end of the file, also when another process has
        // added to it. O_NOFOLLOW makes the open fail if the journal's name is a symbolic link.
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
        if (fd < 0)
            err = errno;
    }
    if (fd >= 0) {
        // One write per record: a record is never cut by another's.
        for (size_t i = 0; i < count && err == 0; ++i) {
            // Stamped again because a held record still carries 0: after setJobId(42) it is
            // written with 42.
            recs[i]["jobId"] = jobId;
            std::string line = dumpLine(recs[i]);
            if (!FsrWriteAll(fd, line.data(), line.size()))
                err = errno;
        }
        ::close(fd);
    }
    // insert reports true only for a path not yet in the set, so later failures on the same path
    // stay silent until reset clears it.
    if (err != 0 && s.failedPaths.insert(path).second)
        FSR_LOG(-1, "Cannot write job journal [%s]: %s", path.c_str(), std::strerror(err));
}

void writeLocked(JournalState& s, long long jobId, nlohmann::json& rec)
{
    writeLocked(s, jobId, &rec, 1);
}

nlohmann::json makeRecord(const char* kind, const nlohmann::json& fields)
{
    nlohmann::json rec = nlohmann::json::object();
    rec["t"] = FsrIsoTimeNow();
    rec["kind"] = kind != nullptr ? kind : "";
    if (fields.is_object()) {
        // The record's own time, kind and job id win over fields of the same name.
        for (auto it = fields.begin(); it != fields.end(); ++it)
            if (it.key() != "t" && it.key() != "kind" && it.key() != "jobId")
                rec[it.key()] = it.value();
    } else if (!fields.is_null()) {
        // An array or a plain value cannot be merged by key, so it is kept whole under "data";
        // null adds nothing.
        rec["data"] = fields;
    }
    return rec;
}

} // namespace

void JobJournal::record(long long jobId, const char* kind, const nlohmann::json& fields)
{
    // Built before the lock is taken, so the time is that of the call, and neighbouring lines in
    // the file may be slightly out of time order.
    nlohmann::json rec = makeRecord(kind, fields);

    JournalState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    long long target = jobId != 0 ? jobId : s.currentJob;
    rec["jobId"] = target;
    // The recorder also sees records that are about to be held, with target 0. It is not called
    // again when they are written later.
    if (s.recorder)
        s.recorder(target, rec);
    if (target == 0) {
        // When the store is full the oldest records stay and the new one is only counted.
        if (s.held.size() < kMaxHeldRecords)
            s.held.push_back(std::move(rec));
        else
            ++s.dropped;
        return;
    }
    writeLocked(s, target, rec);
}

void JobJournal::recordAll(long long jobId, const char* kind, const std::vector<nlohmann::json>& fields)
{
    if (fields.empty())
        return;
    std::vector<nlohmann::json> recs;
    recs.reserve(fields.size());
    for (const nlohmann::json& f : fields)
        recs.push_back(makeRecord(kind, f));
    JournalState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    const long long target = jobId != 0 ? jobId : s.currentJob;
    // The recorder gets the whole batch before its first line is written. One lock covers it all,
    // so no record of another thread comes between.
    for (nlohmann::json& rec : recs) {
        rec["jobId"] = target;
        if (s.recorder)
            s.recorder(target, rec);
    }
    if (target == 0) {
        for (nlohmann::json& rec : recs) {
            if (s.held.size() < kMaxHeldRecords)
                s.held.push_back(std::move(rec));
            else
                ++s.dropped;
        }
        return;
    }
    writeLocked(s, target, recs.data(), recs.size());
}

void JobJournal::setJobId(long long jobId)
{
    // Zero is ignored, so a known job can be changed here but not unset; reset does that.
    if (jobId == 0)
        return;
    JournalState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.currentJob = jobId;
    if (s.held.empty())
        return;
    std::vector<nlohmann::json> held;
    held.swap(s.held);
    for (nlohmann::json& rec : held)
        writeLocked(s, jobId, rec);
    if (s.dropped != 0) {
        FSR_LOG(-1, "Job journal dropped %zu records made before the job id was known", s.dropped);
        s.dropped = 0;
    }
}

void JobJournal::flushUnassigned()
{
    JournalState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<nlohmann::json> held;
    held.swap(s.held);
    // These go to the journal of job 0, "journal-0.jsonl", and the current job stays as it is.
    for (nlohmann::json& rec : held)
        writeLocked(s, 0, rec);
}

long long JobJournal::getJobId()
{
    JournalState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.currentJob;
}

void JobJournal::setRecorder(Recorder recorder)
{
    JournalState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.recorder = std::move(recorder);
}

void JobJournal::reset()
{
    JournalState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.currentJob = 0;
    // Held records are discarded unwritten, while the recorder stays installed.
    s.held.clear();
    s.dropped = 0;
    s.failedPaths.clear();
}

size_t JobJournal::heldRecords()
{
    JournalState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.held.size();
}

std::string JobJournal::journalPath(long long jobId)
{
    std::string dir = ZBPI_Base::getJobResultsDirectory();
    if (dir.empty())
        return std::string();
    // The root directory is special-cased so that job 7 gives "/journal-7.jsonl" and not a double
    // slash.
    return (dir == "/" ? std::string() : dir) + "/journal-" + std::to_string(jobId) + ".jsonl";
}

std::vector<nlohmann::json> JobJournal::readJournal(long long jobId)
{
    std::vector<nlohmann::json> out;
    std::ifstream in(journalPath(jobId));
    std::string line;
    while (std::getline(in, line)) {
        nlohmann::json j;
        std::string problem;
        // Lines that do not parse are skipped, and a journal that cannot be opened gives an empty
        // list.
        if (FsrParseOwnJson(line, j, problem))
            out.push_back(std::move(j));
    }
    return out;
}
