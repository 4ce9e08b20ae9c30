#pragma once

// The job journal: what the job reports to job control (events, pending
// causes, progress, completion, work finished, performance counters),
// appended as JSON lines to <job results directory>/journal-<jobId>.jsonl
// (mode 0640). Each line is one object:
//   {"t": "<UTC time>", "kind": "<kind>", "jobId": <id>, ...fields}
// with kind one of "event", "pendingCause", "progress", "complete",
// "workFinished", "perf", "init", "itemFailed", and "temporary" and
// "temporaryRemoved" for the named temporaries of
// platform/records/TemporaryRecords.h. The programs add "stop" (the host
// stopped the job: its "signal", or the "cause" when it ended), "peerLost"
// (the session's controlling side went away while the job ran: the
// connection's "cause") and "neverArrived" (an item the job asked for that
// never reached the session: its "path" as the index names it, escaped as
// a results line escapes it, and its "archive").
//
// A record for job 0 belongs to the process's current job (the last job id
// given to setJobId). Until there is one, records wait in memory and are
// written, in order, when the job id is set.
//
// Callers put no secrets in records.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class JobJournal {
public:
    // Called with every record when it is made, held ones included (their
    // job id is then 0); under the journal's lock, so it must not record.
    using Recorder = std::function<void(long long jobId, const nlohmann::json& record)>;

    // fields must be an object (anything else is stored under "data").
    static void record(long long jobId, const char* kind, const nlohmann::json& fields);

    // Records of one kind, one per element of `fields`, written together
    // (one open of the journal for them all).
    static void recordAll(long long jobId, const char* kind, const std::vector<nlohmann::json>& fields);

    // Makes jobId the current job and writes the records held for it.
    static void setJobId(long long jobId);
    static long long getJobId();

    static void setRecorder(Recorder recorder);

    // Writes the records still waiting for a job id to the journal of job 0,
    // so that a job that failed before it learned its id keeps them.
    static void flushUnassigned();

    // Forgets the current job and every held record.
    static void reset();
    static size_t heldRecords();

    // Empty when the job results directory is configured away.
    static std::string journalPath(long long jobId);
    // The records of a journal file, in order (unreadable lines skipped).
    static std::vector<nlohmann::json> readJournal(long long jobId);
};
