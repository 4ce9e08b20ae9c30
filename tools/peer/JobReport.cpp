#include "tools/peer/JobReport.h"

#include "platform/records/JobJournal.h"
#include "platform/records/LogWriter.h"
#include "platform/records/OwnJson.h"
#include "platform/records/StoreResults.h"
#include "stream/FileResult.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string_view>

namespace fsrpeer {

namespace {

constexpr uint32_t kDiskFull = 0x17000046;
// The controlling peer starts every job with Fenwold number 2.
constexpr uint32_t kFenwoldNumber = 2;

uint64_t fileSize(const std::string& path)
{
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

// The lines a run added to a file that earlier runs also wrote.
template <typename Visit>
void readLinesFrom(const std::string& path, uint64_t offset, Visit visit)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return;
    // A file shorter than the mark was made anew: all of it is this run's.
    if (offset > fileSize(path))
        offset = 0;
    in.seekg(static_cast<std::streamoff>(offset));
    for (std::string line; std::getline(in, line);)
        visit(line);
}

std::string codeText(uint32_t code)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", code);
    return buf;
}

// Names from a backup are shown on the terminal: no control characters.
std::string printable(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text)
        out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    return out;
}

std::string baseName(const std::string& path)
{
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return path;
    size_t slash = path.rfind('/', end);
    return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

// An item line is "<name>  <stream>  [<reason>]  <status>": the status is
// the last field, the name what stands before the first double blank.
// name is a view into line.
bool parseResultLine(const std::string& line, std::string_view& name, int& status)
{
    size_t sp = line.find_last_of(' ');
    if (sp == std::string::npos || sp + 1 >= line.size())
        return false;
    char* end = nullptr;
    long v = std::strtol(line.c_str() + sp + 1, &end, 10);
    if (end == nullptr || *end != '\0')
        return false;
    status = static_cast<int>(v);
    std::string_view text(line.data(), sp);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    size_t field = text.find("  ");
    name = field == std::string_view::npos ? text : text.substr(0, field);
    return true;
}

// The item lines of a results file from offset on: visit(name, status).
template <class Visit>
void forEachItemLine(const std::string& path, uint64_t offset, Visit visit)
{
    readLinesFrom(path, offset, [&](const std::string& line) {
        if (line.rfind("BeginIndexedRestore", 0) == 0 || line.rfind("EndIndexedRestore", 0) == 0 ||
            line.rfind("BeginDistributedRestore", 0) == 0 || line.rfind("EndDistributedRestore", 0) == 0 ||
            line.rfind("EndRestoreByJob", 0) == 0)
            return;
        std::string_view name;
        int status = 0;
        if (parseResultLine(line, name, status))
            visit(name, status);
    });
}

bool isSuccess(int status)
{
    return status == FSR_STATUS_SUCCEEDED || status == FSR_STATUS_SUCCEEDED_CONFLICT ||
           status == FSR_STATUS_SUCCEEDED_DELETE || status == FSR_STATUS_SUCCEEDED_SMART_CONTENT;
}

bool isSkip(int status)
{
    return status == FSR_STATUS_SKIPPED || status == FSR_STATUS_SKIPPED_NOT_MAPPED ||
           status == FSR_STATUS_SKIPPED_EMPTY_DEST || status == FSR_STATUS_NONE;
}

std::string pluralItems(uint64_t n)
{
    return std::to_string(n) + (n == 1 ? " item" : " items");
}

struct Figures {
    uint64_t total = 0;
    uint64_t restored = 0;
    uint64_t skipped = 0;
    uint64_t failed = 0;
    uint64_t never = 0;
};

Figures figuresOf(const JobReport& r)
{
    const Progress& p = r.outcome.progress;
    Figures f;
    f.total = p.toRestore;
    f.restored = p.succeeded;
    f.skipped = p.skipped;
    f.failed = p.failed;
    if (!r.outcome.success && !r.outcome.stopped && r.journal.hostStop.empty()) {
        // The session ended before its last report: the results file and
        // the plan tell what was done before the end.
        // A job that failed where the plan's walk found the item it ended
        // in counts what the walk counted: a progress report that came by
        // the clock may have counted a directory whose times never came, and
        // the same job would give another figure on a slower machine. A
        // full destination ends the job in order, with a last report.
        const uint64_t results =
            r.restoredBeforeEnd >= 0 ? static_cast<uint64_t>(r.restoredBeforeEnd) : r.results.succeeded;
        f.restored = r.restoredBeforeEnd >= 0 && !r.diskFull ? results : std::max<uint64_t>(results, p.succeeded);
        f.skipped = std::max<uint64_t>(r.results.skipped, p.skipped);
        f.failed = std::max<uint64_t>(r.results.failed + (r.failedItem.empty() ? 0 : 1), p.failed);
    }
    uint64_t done = f.restored + f.skipped + f.failed;
    f.never = f.total > done ? f.total - done : 0;
    return f;
}

const char* signalName(int signo)
{
    switch (signo) {
    case 2: return "SIGINT";
    case 15: return "SIGTERM";
    case 1: return "SIGHUP";
    default: return "a signal";
    }
}

// Pending causes that only restate the figures.
bool restatesFigures(uint32_t code)
{
    return code == 0x17000074 || code == 0x1700005f;
}

// Why items were not restored, in the words a person reads.
std::string notRestoredReason(const JobReport& r)
{
    if (r.diskFull)
        return EventText(kDiskFull);
    if (r.stopSignal != 0)
        return std::string("the job was stopped (") + signalName(r.stopSignal) + ")";
    if (!r.journal.hostStop.empty())
        return "the host stopped the job (" + r.journal.hostStop + ")";
    if (r.outcome.stopped)
        return "the job was stopped";
    for (const auto& e : r.journal.events)
        if (e.severity != "pending")
            return EventText(e.code);
    for (const auto& e : r.journal.events)
        if (!restatesFigures(e.code))
            return EventText(e.code);
    if (!r.sessionProcess.empty())
        return "the session's process " + r.sessionProcess;
    if (!r.outcome.success && !r.outcome.error.empty())
        return r.outcome.error;
    if (r.outcome.progress.failed != 0)
        return "items failed; the results file names them";
    return "the session did not report on them";
}

// Items reach the results file in stream order, one line each except
// directories, whose times wait for the end of the archive. The first item
// without a line is the one the session ended in; of those before it, only
// the ones with a line count as done: a directory before it tells nothing
// (a job that failed at set-up after the plan's first directory restored
// nothing). False when the file's names do not follow the plan's items
// (the walk then proves nothing).
bool findItemAtEnd(const ArchiveStore& store, const JobPlan& plan, const ResultsFacts& results, std::string& item,
                    uint64_t& restored)
{
    // Only a job that did not finish needs the names: they are read again
    // here rather than kept for every job.
    const std::vector<std::string> names = ReadResultNames(results.path, results.fromOffset);
    uint64_t position = 0;
    size_t lines = 0;
    for (const ArchivePlan& a : plan.archives) {
        std::vector<ArchiveIndexEntry> all;
        const std::vector<ArchiveIndexEntry>* entries = &a.selected;
        if (a.all) {
            if (store.readIndex(a.entry.id, all).IsError())
                return false;
            std::stable_sort(all.begin(), all.end(),
                             [](const ArchiveIndexEntry& x, const ArchiveIndexEntry& y) { return x.offset < y.offset; });
            entries = &all;
        }
        for (const ArchiveIndexEntry& e : *entries) {
            if (e.flags & FSR_SEEK_ARCHIVE_DIR) {
                // A directory with a line of its own (its times were not
                // deferred) counts like any item.
                if (lines < names.size() &&
                    baseName(names[lines]) == StoreResults::EscapeForLine(baseName(e.path).c_str())) {
                    ++lines;
                    ++position;
                }
                continue;
            }
            if (lines == names.size()) {
                item = e.path;
                const uint64_t notDone = results.failed + results.skipped;
                restored = position > notDone ? position - notDone : 0;
                return true;
            }
            if (baseName(names[lines]) != StoreResults::EscapeForLine(baseName(e.path).c_str()))
                return false;
            ++lines;
            ++position;
        }
    }
    return false;
}

}  // namespace

std::string HumanBytes(double bytes)
{
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (bytes >= 1024 && u < 4) {
        bytes /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return buf;
}

std::string ResultsFilePath(long long jobId)
{
    std::string dir = StoreResults::JobDirectory(kFenwoldNumber, jobId);
    return dir.empty() ? std::string() : dir + "restore.out";
}

RecordMarks RecordMarks::Take(long long jobId)
{
    RecordMarks m;
    m.journal = fileSize(JobJournal::journalPath(jobId));
    m.results = fileSize(ResultsFilePath(jobId));
    return m;
}

std::string EventText(uint32_t code)
{
    switch (code) {
    case 0x18000032: return "An archive file could not be opened.";
    case 0x1c0000dd: return "An archive file could not be opened; the job cannot go on.";
    case 0x18000030: return "A dump-format file was left on disk: it cannot be restored on this platform.";
    case 0x17000074: return "No item of the job could be restored.";
    case 0x1700005f: return "Some items could not be restored.";
    case 0x17000091: return "Some items failed their validation.";
    case 0x1700003b: return "The restore could not take on the job's user.";
    case 0x17000078: return "The destination is protected against being overwritten.";
    case 0x1700005d: return "The mapping file was not found: nothing to restore.";
    case 0x1700000e: return "The session received a message it does not know.";
    case 0x1700000a: return "The backup data could not be read.";
    case 0x17000029: return "The session did not receive its start-up data.";
    case 0x17000028: return "The session could not set up its message queue.";
    case 0x1700002a: return "The session could not start its threads.";
    case 0x17000075: return "The snapshot is not available for revert restore.";
    case 0x17000035: return "The restart checkpoint could not be opened.";
    case 0x17000036: return "The job-results directory could not be found.";
    case 0x170000a9: return "The extent records could not be written.";
    case 0x170000b5: return "The share mount manager could not be set up.";
    case 0x170000b6: return "A source share could not be mounted.";
    case 0x170000b7: return "A share of the job could not be mounted.";
    case 0x17000073: return "The job's user could not be verified (unknown user, or a wrong or unreadable password).";
    case 0x17000047: return "The job's user may not write to the destination.";
    case 0x1c000080: return "The restore objects could not be set up.";
    case 0x1c000082: return "The session ran out of memory at start-up.";
    case 0x13000530: return "A destination path does not suit its source path.";
    default: break;
    }
    return FsrEventText(code);
}

JournalFacts ReadJournalFacts(long long jobId, uint64_t fromOffset)
{
    JournalFacts facts;
    std::set<std::pair<std::string, uint32_t>> seen;
    std::vector<JournalFacts::Event> pending;
    readLinesFrom(JobJournal::journalPath(jobId), fromOffset, [&](const std::string& line) {
        nlohmann::json rec;
        std::string problem;
        if (!FsrParseOwnJson(line, rec, problem) || !rec.is_object())
            return;
        const std::string kind = rec.value("kind", "");
        if (kind == "stop") {
            if (rec.contains("signal") && rec["signal"].is_string())
                facts.hostStop = rec["signal"].get<std::string>();
            return;
        }
        if (kind == "note") {
            if (rec.contains("text") && rec["text"].is_string() &&
                std::find(facts.notes.begin(), facts.notes.end(), rec["text"].get<std::string>()) == facts.notes.end())
                facts.notes.push_back(rec["text"].get<std::string>());
            return;
        }
        if (kind == "itemFailed") {
            ++facts.failedItemCount;
            if (facts.failedItems.size() >= JournalFacts::kFailedItemsShown)
                return;
            auto text = [&rec](const char* key) {
                return rec.contains(key) && rec[key].is_string() ? rec[key].get<std::string>() : std::string();
            };
            JournalFacts::FailedItem item{text("path"), text("destination"), text("cause")};
            if (item.why.empty())
                item.why = text("reason");
            facts.failedItems.push_back(std::move(item));
            return;
        }
        if (kind != "event" && kind != "pendingCause")
            return;
        if (!rec.contains("code") || !rec["code"].is_string())
            return;
        uint32_t code = static_cast<uint32_t>(std::strtoul(rec["code"].get<std::string>().c_str(), nullptr, 16));
        if (code == kDiskFull)
            facts.diskFull = true;
        JournalFacts::Event e;
        if (kind == "pendingCause") {
            e.severity = "pending";
        } else {
            e.severity = rec.value("severity", "");
            if (e.severity != "critical" && e.severity != "major")
                return;
        }
        e.code = code;
        if (rec.contains("args") && rec["args"].is_array())
            for (const auto& a : rec["args"])
                if (a.is_object() && a.contains("value") && a["value"].is_string())
                    e.args.push_back(a["value"].get<std::string>());
        if (!seen.insert({e.severity == "pending" ? "pending" : "event", code}).second)
            return;
        (e.severity == "pending" ? pending : facts.events).push_back(std::move(e));
    });
    // A pending cause that repeats an event says nothing new.
    for (auto& p : pending)
        if (!seen.count({"event", p.code}))
            facts.events.push_back(std::move(p));
    return facts;
}

void RecordHostStop(long long jobId, const char* signalName)
{
    JobJournal::record(jobId, "stop", {{"signal", signalName}, {"by", "host"}});
}

ResultsFacts ReadResults(long long jobId, uint64_t fromOffset)
{
    ResultsFacts facts;
    facts.path = ResultsFilePath(jobId);
    facts.fromOffset = fromOffset;
    forEachItemLine(facts.path, fromOffset, [&](std::string_view, int status) {
        if (isSuccess(status))
            ++facts.succeeded;
        else if (isSkip(status))
            ++facts.skipped;
        else
            ++facts.failed;
    });
    return facts;
}

std::vector<std::string> ReadResultNames(const std::string& path, uint64_t fromOffset)
{
    std::vector<std::string> names;
    forEachItemLine(path, fromOffset, [&](std::string_view name, int) { names.emplace_back(name); });
    return names;
}

void CompleteReport(const Job& job, const JobPlan& plan, const RecordMarks& marks, JobReport& report)
{
    report.jobId = job.jobId;
    report.journal = ReadJournalFacts(job.jobId, marks.journal);
    report.results = ReadResults(job.jobId, marks.results);
    report.diskFull = report.journal.diskFull;
    const Outcome& o = report.outcome;
    if (!report.diskFull && (o.success || o.stopped || !report.journal.hostStop.empty()))
        return;
    // No archive was opened: its directories were not restored either.
    if (o.archivesOpened == 0 && !report.diskFull) {
        report.restoredBeforeEnd = 0;
        return;
    }
    std::string item;
    uint64_t restored = 0;
    if (findItemAtEnd(ArchiveStore(job.store), plan, report.results, item, restored)) {
        report.restoredBeforeEnd = static_cast<int64_t>(restored);
        report.itemAtEnd = item;
        if (report.diskFull)
            report.failedItem = item;
    }
}

std::string FormatSummary(const JobReport& r)
{
    const Outcome& o = r.outcome;
    const Figures f = figuresOf(r);
    const bool stopped = r.stopSignal != 0 || o.stopped || !r.journal.hostStop.empty();
    std::string out;
    char line[512];
    // A label, or none on the lines that go on the one above; texts are
    // not cut (they may hold long paths).
    auto add = [&](const std::string& label, const std::string& text) {
        std::string head = "  " + (label.empty() ? std::string() : label + ":");
        head.resize(std::max<size_t>(head.size(), 18), ' ');
        out += head + text + "\n";
    };

    const int status = ExitStatusOf(r);
    std::string state;
    if (r.diskFull)
        state = "FAILED: destination full";
    else if (stopped)
        state = "stopped";
    else if (!o.success || status == kExitFailed)
        state = "FAILED";
    else if (f.failed + f.never != 0)
        state = "finished with items not restored";
    else if (!o.notInArchive.empty())
        state = "finished without the selected paths that are not in the archive";
    else
        state = "finished";
    out += "restore of job " + std::to_string(r.jobId) + " " + state + "\n";

    if (r.diskFull) {
        add("reason", "destination full: " + std::to_string(f.restored) + " of " + pluralItems(f.total) +
                          " restored");
        if (!r.failedItem.empty())
            add("failed item", printable(r.failedItem));
    } else if (stopped) {
        std::string by = r.stopSignal != 0          ? std::string("by ") + signalName(r.stopSignal)
                         : !r.journal.hostStop.empty() ? "by the host (" + r.journal.hostStop + ")"
                                                     : "on request";
        add("stopped", by + " after " + std::to_string(f.restored + f.skipped + f.failed) + " of " +
                           pluralItems(f.total));
    } else if (!o.success) {
        add("reason", notRestoredReason(r));
    }
    if (f.failed + f.never != 0)
        add("not restored", std::to_string(f.failed + f.never) + " of " + std::to_string(f.total) +
                                " items not restored (" + notRestoredReason(r) + ")");
    if (!o.notInArchive.empty())
        add("not in archive", std::to_string(o.notInArchive.size()) +
                                  (o.notInArchive.size() == 1 ? " selected path" : " selected paths"));
    std::snprintf(line, sizeof line, "%llu restored, %llu skipped, %llu failed, %llu never arrived (of %llu)",
                  static_cast<unsigned long long>(f.restored), static_cast<unsigned long long>(f.skipped),
                  static_cast<unsigned long long>(f.failed), static_cast<unsigned long long>(f.never),
                  static_cast<unsigned long long>(f.total));
    add("items", line);
    if (o.archivesReverted != 0)
        add("reverted", "the volumes of " + std::to_string(o.archivesReverted) +
                            (o.archivesReverted == 1 ? " archive file were" : " archive files were") +
                            " reverted to their snapshots; every item counts as restored");
    // The bytes of the restored items, each counted once (skipped and
    // failed items bring none); the exact count beside a rounded one.
    const uint64_t bytes = o.progress.bytes;
    // A session that ended before its last report leaves only the figure
    // of the report before: said as such.
    const bool lastReportMissing = !o.success && !o.stopped && r.journal.hostStop.empty();
    add("bytes", HumanBytes(static_cast<double>(bytes)) +
                     (bytes < 1024 ? std::string() : " (" + std::to_string(bytes) + " bytes)") +
                     (lastReportMissing ? " restored by the last progress report (the session ended before its last)"
                                        : " restored"));
    std::snprintf(line, sizeof line, "%.2f s", o.seconds);
    add("time", line);
    if (o.seconds > 0)
        add("throughput", HumanBytes(static_cast<double>(bytes) / o.seconds) + "/s");
    bool first = true;
    for (const auto& e : r.journal.events) {
        std::string text = e.severity + " " + codeText(e.code) + " " + EventText(e.code);
        std::string args;
        for (const std::string& a : e.args)
            if (!a.empty())
                args += (args.empty() ? "" : ", ") + printable(a);
        if (!args.empty())
            text += " (" + args + ")";
        add(first ? "events" : "", text);
        first = false;
    }
    // The first failed items with their causes: the results file has every
    // one, with the reason its format allows.
    first = true;
    for (const JournalFacts::FailedItem& item : r.journal.failedItems) {
        std::string text = printable(item.path) + ": " + printable(item.why);
        if (!item.destination.empty())
            text += " (at " + printable(item.destination) + ")";
        add(first ? "failed items" : "", text);
        first = false;
    }
    if (r.journal.failedItemCount > r.journal.failedItems.size())
        add("", "... and " + std::to_string(r.journal.failedItemCount - r.journal.failedItems.size()) +
                    " more: the results file names every one");
    for (size_t i = 0; i < r.journal.notes.size(); ++i)
        add(i == 0 ? "notes" : "", printable(r.journal.notes[i]));
    add("results", r.results.path.empty() ? ResultsFilePath(r.jobId) : r.results.path);
    add("journal", JobJournal::journalPath(r.jobId));
    const std::string log = CLogWriterInterface::logFilePath();
    if (!log.empty())
        add("log", log);
    return out;
}

int ExitStatusOf(const JobReport& r)
{
    if (r.stopSignal != 0)
        return 128 + r.stopSignal;
    if (r.diskFull || !r.sessionProcess.empty())
        return kExitFailed;
    const Figures f = figuresOf(r);
    const uint64_t notRestored = f.failed + f.never;
    // A job that did not end normally but restored part of its items ended
    // with items that failed or never came.
    if (!r.outcome.success)
        return notRestored != 0 && f.restored != 0 ? kExitPartial : kExitFailed;
    if (notRestored != 0 && f.restored == 0 && f.skipped == 0)
        return kExitFailed;
    if (notRestored != 0 || !r.outcome.notInArchive.empty())
        return kExitPartial;
    return kExitSuccess;
}

}  // namespace fsrpeer
