#pragma once
// What a person is told at the end of a job: the controlling peer's outcome,
// read together with what the session left in the job's journal and results
// file (its major events, a full disk, a stop by the host), as one summary
// and one exit status.
//
// Exit status: 0 every item restored or skipped by rule; 1 the job failed
// (nothing restored because of a failure, a full destination, a session
// that did not end normally); 2 bad usage, job file, store or archive, no
// selected path in its archive, or a job the host refused; 3 the job ended
// but some items failed, never came, or a selected path is not in its
// archive; 128 + the signal's number when a signal stopped the job (130
// for SIGINT, 143 for SIGTERM).
#include "tools/peer/ControllingPeer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fsrpeer {

enum ExitStatus {
    kExitSuccess = 0,
    kExitFailed = 1,
    kExitRefused = 2,
    kExitPartial = 3,
};

// Where a job's journal and results file ended before a run, so that only
// what the run adds is read (both files keep earlier runs of the job id).
struct RecordMarks {
    uint64_t journal = 0;
    uint64_t results = 0;
    static RecordMarks Take(long long jobId);
};

std::string ResultsFilePath(long long jobId);

// The text a person reads for an event or pending-cause code.
std::string EventText(uint32_t code);

struct JournalFacts {
    struct Event {
        std::string severity;           // "critical", "major", or "pending" for a pending cause
        uint32_t code = 0;
        std::vector<std::string> args;  // the text arguments
    };
    std::vector<Event> events;          // major and critical events, then pending causes; each code once
    struct FailedItem {
        std::string path;                // as its results line names it
        std::string destination;         // where it was written, when another name ("" otherwise)
        std::string why;                 // the cause in words ("Permission denied"), else the item's reason
    };
    std::vector<FailedItem> failedItems; // the first kFailedItemsShown failed items of the run
    uint64_t failedItemCount = 0;        // every failed item the journal names
    static constexpr size_t kFailedItemsShown = 5;
    bool diskFull = false;
    std::string hostStop;               // the signal that stopped the host's session (or why), "" when none
    // Why the session's connection to its controlling side ended while the
    // job went on ("connection closed by the peer"), "" when it did not.
    std::string peerLost;
    std::vector<std::string> notes;     // what the session noted for a person (each text once)
};
JournalFacts ReadJournalFacts(long long jobId, uint64_t fromOffset);

// A stop record of the host program in the job's journal.
void RecordHostStop(long long jobId, const char* signalName);

struct ResultsFacts {
    std::string path;
    uint64_t succeeded = 0;
    uint64_t skipped = 0;
    uint64_t failed = 0;
    uint64_t fromOffset = 0;            // where this run's lines begin
    // Lines cut by a kill while they were written (this run's, and the
    // last one before it), passed over.
    uint64_t tornLines = 0;
};
ResultsFacts ReadResults(long long jobId, uint64_t fromOffset);
// The item names of a results file (escaped as in the file), in the order written.
std::vector<std::string> ReadResultNames(const std::string& path, uint64_t fromOffset);

// An item the job asked for that never reached the session.
struct NeverArrived {
    uint64_t archive = 0;
    std::string path;   // as the archive's index names it
};

struct JobReport {
    long long jobId = 0;
    Outcome outcome;
    JournalFacts journal;
    ResultsFacts results;
    int stopSignal = 0;          // the signal that made this program stop the job
    std::string sessionProcess;  // how the session's process ended, when not by itself
    bool diskFull = false;       // the destination filled up (from the journal)
    // A job whose session ended without its last report: what was restored
    // before the end, and the item it ended in (-1: not known).
    int64_t restoredBeforeEnd = -1;
    std::string itemAtEnd;
    // The item being restored when the destination filled.
    std::string failedItem;
    // A job that ended before its end (stopped, a full destination, a
    // session that ended early): the bytes of the items whose results line
    // says they were restored, from the index (-1: the session's figure).
    int64_t bytesThatStayed = -1;
    // The items without a results line of a job the session ended on its
    // own after opening an archive, in archive order (see CompleteReport).
    std::vector<NeverArrived> neverArrived;
    static constexpr size_t kNeverArrivedShown = 5;
};

// Gathers the journal's and the results file's facts of the run into the
// report. When the session ended without its last report (a full
// destination, a failure, a lost connection), the items of the plan in
// stream order, read against the results file's lines, tell what was done
// before the end and in which item it came.
//
// The items the job asked for (the plan's index entries) are read against
// the results lines: a job that ended early counts the bytes of what
// stayed, and one whose session ended it with items that never came (an
// archive cut short) names them. A stopped job counts only the items that
// have a results line.
void CompleteReport(const Job& job, const JobPlan& plan, const RecordMarks& marks, JobReport& report);
// One "neverArrived" record per item of report.neverArrived in the job's
// journal.
void RecordNeverArrived(const JobReport& report);

std::string FormatSummary(const JobReport& report);
// "100 B", "1.2 KiB"
std::string HumanBytes(double bytes);
int ExitStatusOf(const JobReport& report);

}  // namespace fsrpeer
