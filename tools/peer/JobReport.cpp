#include "tools/peer/JobReport.h"

#include "platform/records/JobJournal.h"
#include "platform/records/LogWriter.h"
#include "platform/records/OwnJson.h"
#include "platform/records/StoreResults.h"
#include "stream/FileResult.h"
#include "tools/peer/ExtentOption.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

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

// The item lines of a results file from offset on: visit(name, status).
// Torn lines (a run killed in the middle of one) are passed over and
// counted in the note.
template <class Visit>
StoreResults::ReadNote forEachItemLine(const std::string& path, uint64_t offset, Visit visit)
{
    return StoreResults::ReadLines(path, offset, [&](const StoreResults::Line& line) {
        if (line.kind == StoreResults::Line::Item)
            visit(line.name, line.status);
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
    if (r.stopSignal != 0 || r.outcome.stopped || !r.journal.hostStop.empty()) {
        // A stopped job removes the item it was in: only the items with a
        // results line were done.
        f.restored = r.results.succeeded;
        f.skipped = r.results.skipped;
        f.failed = r.results.failed;
    } else if (!r.outcome.success) {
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

// An event in the words a person reads: its code's own text, or, for a
// code that has none and carries a sentence of what was found (a job
// refused at set-up), that sentence with the code after it.
std::string eventSentence(const JournalFacts::Event& e)
{
    const std::string text = EventText(e.code);
    if (text.rfind("Restore error 0x", 0) != 0)
        return text;
    std::string sentence;
    for (const std::string& a : e.args)
        if (!a.empty())
            sentence += (sentence.empty() ? "" : " ") + printable(a);
    return sentence.empty() ? text : sentence + " (error " + codeText(e.code) + ")";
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
            return eventSentence(e);
    for (const auto& e : r.journal.events)
        if (!restatesFigures(e.code))
            return eventSentence(e);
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

// The last component of a name ("" for none), trailing slashes aside.
std::string_view lastComponent(std::string_view name)
{
    while (name.size() > 1 && name.back() == '/')
        name.remove_suffix(1);
    const size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// How many components two names have in common from their ends: the
// results name an item where it was written, the index where it was
// backed up, and what the job did not strip or map is the same in both.
size_t commonTail(std::string_view a, std::string_view b)
{
    size_t n = 0;
    for (;;) {
        while (a.size() > 1 && a.back() == '/')
            a.remove_suffix(1);
        while (b.size() > 1 && b.back() == '/')
            b.remove_suffix(1);
        const size_t sa = a.rfind('/');
        const size_t sb = b.rfind('/');
        const std::string_view x = sa == std::string_view::npos ? a : a.substr(sa + 1);
        const std::string_view y = sb == std::string_view::npos ? b : b.substr(sb + 1);
        if (x.empty() || x != y)
            return n;
        ++n;
        if (sa == std::string_view::npos || sb == std::string_view::npos)
            return n;
        a = a.substr(0, sa);
        b = b.substr(0, sb);
    }
}

// An item the job asked for, with what its results line says.
struct AskedItem {
    uint64_t archive = 0;
    ArchiveIndexEntry entry;
    std::string name;   // the index path escaped as a results line escapes it
    int status = -1;    // the status of its line; -1 when it has none
};

// The items of the plan in archive order (an extent is no item of its
// own), from the indexes. False when an index cannot be read.
bool askedItems(const Job& job, const JobPlan& plan, std::vector<AskedItem>& items)
{
    const ArchiveStore store(job.store);
    for (size_t a = 0; a < plan.archives.size(); ++a) {
        const ArchivePlan& ap = plan.archives[a];
        std::vector<ArchiveIndexEntry> index;
        if (store.readIndex(ap.entry.id, index).IsError())
            return false;
        std::stable_sort(index.begin(), index.end(),
                         [](const ArchiveIndexEntry& x, const ArchiveIndexEntry& y) { return x.offset < y.offset; });
        // A selection asks for the items at its offsets that its paths
        // cover (the names of a hard-link group share one offset).
        std::set<uint64_t> offsets;
        for (const ArchiveIndexEntry& e : ap.selected)
            offsets.insert(e.offset);
        const JobArchive* asked = a < job.archives.size() && !job.archives[a].all ? &job.archives[a] : nullptr;
        for (ArchiveIndexEntry& e : index) {
            if (IsExtentIndexEntry(e) || (!ap.all && offsets.count(e.offset) == 0))
                continue;
            if (asked && std::none_of(asked->select.begin(), asked->select.end(),
                                      [&](const std::string& sel) { return PathCovers(sel, e.path); }))
                continue;
            AskedItem item;
            item.archive = ap.entry.id;
            item.name = StoreResults::EscapeForLine(e.path.c_str());
            item.entry = std::move(e);
            items.push_back(std::move(item));
        }
    }
    return true;
}

// Gives each results line of the run to the item it names: of the asked
// items of its last component without a line, the one with the longest
// tail in common, the first of equals.
void matchResultLines(std::vector<AskedItem>& items, const ResultsFacts& results)
{
    std::unordered_map<std::string_view, std::vector<size_t>> byLast;
    for (size_t i = 0; i < items.size(); ++i)
        byLast[lastComponent(items[i].name)].push_back(i);
    forEachItemLine(results.path, results.fromOffset, [&](std::string_view name, int status) {
        auto it = byLast.find(lastComponent(name));
        if (it == byLast.end())
            return;
        std::vector<size_t>& open = it->second;
        size_t best = open.size();
        size_t bestTail = 0;
        for (size_t k = 0; k < open.size(); ++k) {
            const size_t tail = commonTail(name, items[open[k]].name);
            if (best == open.size() || tail > bestTail) {
                best = k;
                bestTail = tail;
            }
        }
        if (best == open.size())
            return;
        items[open[best]].status = status;
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(best));
    });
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
        auto text = [&rec](const char* key) {
            return rec.contains(key) && rec[key].is_string() ? rec[key].get<std::string>() : std::string();
        };
        if (kind == "stop") {
            // The host's signal, or why it stopped without one (its end).
            facts.hostStop = text("signal");
            if (facts.hostStop.empty())
                facts.hostStop = text("cause");
            return;
        }
        if (kind == "peerLost") {
            facts.peerLost = text("cause");
            if (facts.peerLost.empty())
                facts.peerLost = "the connection ended";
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
    const StoreResults::ReadNote note = forEachItemLine(facts.path, fromOffset, [&](std::string_view, int status) {
        if (isSuccess(status))
            ++facts.succeeded;
        else if (isSkip(status))
            ++facts.skipped;
        else
            ++facts.failed;
    });
    facts.tornLines = note.tornLines + (note.tornBefore ? 1 : 0);
    return facts;
}

std::vector<std::string> ReadResultNames(const std::string& path, uint64_t fromOffset)
{
    std::vector<std::string> names;
    forEachItemLine(path, fromOffset, [&](std::string_view name, int) { names.emplace_back(name); });
    return names;
}

namespace {

bool stoppedJob(const JobReport& r)
{
    return r.stopSignal != 0 || r.outcome.stopped || !r.journal.hostStop.empty();
}

// What the results file says of the items the job asked for: the bytes of
// those restored, and those with no line. A job that ended before its end
// removed what it had begun: its bytes are those of the items whose line
// says they were restored. Items that never arrived are named when the
// session ended the job on its own after opening an archive: a stop or a
// full disk leaves the rest of the job, which its rerun restores, and a job
// that opened nothing has its reason.
void accountItems(const Job& job, const JobPlan& plan, JobReport& report)
{
    const Outcome& o = report.outcome;
    const bool endedEarly = !o.success || report.diskFull || stoppedJob(report);
    const bool nameMissing = o.archivesOpened != 0 && !report.diskFull && !stoppedJob(report) &&
                             o.neverArrived() != 0;
    if (o.archivesReverted != 0 || (!endedEarly && !nameMissing))
        return;
    if (o.archivesOpened == 0) {
        report.bytesThatStayed = 0;
        return;
    }
    std::vector<AskedItem> items;
    if (!askedItems(job, plan, items))
        return;
    matchResultLines(items, report.results);
    if (endedEarly) {
        uint64_t bytes = 0;
        std::set<std::pair<uint64_t, uint64_t>> counted;  // a hard-link group's data once
        for (const AskedItem& item : items)
            if (item.status >= 0 && isSuccess(item.status) && !(item.entry.flags & FSR_SEEK_ARCHIVE_DIR) &&
                counted.insert({item.archive, item.entry.offset}).second)
                bytes += item.entry.size;
        report.bytesThatStayed = static_cast<int64_t>(bytes);
    }
    if (!nameMissing)
        return;
    // A directory's line waits for the end of its archive (its times), so
    // one without a line arrived when the stream went past it: only one
    // after the last item of its archive that has a line never came.
    std::map<uint64_t, size_t> lastWithLine;
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].status >= 0)
            lastWithLine[items[i].archive] = i + 1;
    for (size_t i = 0; i < items.size(); ++i) {
        const AskedItem& item = items[i];
        if (item.status >= 0)
            continue;
        if ((item.entry.flags & FSR_SEEK_ARCHIVE_DIR) && i < lastWithLine[item.archive])
            continue;
        report.neverArrived.push_back({item.archive, item.entry.path});
    }
}

}  // namespace

void RecordNeverArrived(const JobReport& report)
{
    std::vector<nlohmann::json> records;
    records.reserve(report.neverArrived.size());
    for (const NeverArrived& item : report.neverArrived)
        records.push_back({{"path", StoreResults::EscapeForLine(item.path.c_str())}, {"archive", item.archive}});
    JobJournal::recordAll(report.jobId, "neverArrived", records);
}

void CompleteReport(const Job& job, const JobPlan& plan, const RecordMarks& marks, JobReport& report)
{
    report.jobId = job.jobId;
    report.journal = ReadJournalFacts(job.jobId, marks.journal);
    report.results = ReadResults(job.jobId, marks.results);
    report.diskFull = report.journal.diskFull;
    accountItems(job, plan, report);
    const Outcome& o = report.outcome;
    if (!report.diskFull && (o.success || stoppedJob(report)))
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
    // A job that ended early counts what stayed, from its results lines.
    const bool stayed = r.bytesThatStayed >= 0;
    const uint64_t bytes = stayed ? static_cast<uint64_t>(r.bytesThatStayed) : o.progress.bytes;
    // A session that ended before its last report leaves only the figure
    // of the report before: said as such.
    const bool lastReportMissing = !stayed && !o.success && !o.stopped && r.journal.hostStop.empty();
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
    // The first items that never arrived: the journal names every one.
    first = true;
    for (size_t i = 0; i < r.neverArrived.size() && i < JobReport::kNeverArrivedShown; ++i) {
        add(first ? "never arrived" : "", printable(r.neverArrived[i].path));
        first = false;
    }
    if (r.neverArrived.size() > JobReport::kNeverArrivedShown)
        add("", "... and " + std::to_string(r.neverArrived.size() - JobReport::kNeverArrivedShown) +
                    " more: the journal names every one (\"neverArrived\")");
    for (size_t i = 0; i < r.journal.notes.size(); ++i)
        add(i == 0 ? "notes" : "", printable(r.journal.notes[i]));
    add("results", r.results.path.empty() ? ResultsFilePath(r.jobId) : r.results.path);
    if (r.results.tornLines != 0)
        add("", std::to_string(r.results.tornLines) +
                    (r.results.tornLines == 1 ? " torn line passed over: a run was killed while writing it"
                                              : " torn lines passed over: runs were killed while writing them"));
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
    // with items that failed or never came; so did one the host stopped,
    // which did not fail.
    if (!r.outcome.success)
        return notRestored != 0 && (f.restored != 0 || stoppedJob(r)) ? kExitPartial : kExitFailed;
    if (notRestored != 0 && f.restored == 0 && f.skipped == 0)
        return kExitFailed;
    if (notRestored != 0 || !r.outcome.notInArchive.empty())
        return kExitPartial;
    return kExitSuccess;
}

}  // namespace fsrpeer
