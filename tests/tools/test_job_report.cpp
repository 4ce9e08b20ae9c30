// The end of a job as a person reads it: the exit status, the summary's
// figures, and what the journal and the results file add to them.
#include "tools/peer/JobReport.h"

#include "tools/IndexedJob.h"

#include "harness/SessionHarness.h"
#include "platform/store/ArchiveStore.h"
#include "platform/records/JobClient.h"
#include "platform/records/JobJournal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using fsrtest::TempDir;
using fsrtest::TestEnvironment;

namespace {

fsrpeer::Outcome ended(uint64_t total, uint64_t ok, uint64_t skipped, uint64_t failed)
{
    fsrpeer::Outcome o;
    o.success = true;
    o.progress.toRestore = total;
    o.progress.succeeded = ok;
    o.progress.skipped = skipped;
    o.progress.failed = failed;
    return o;
}

struct StatusCase {
    const char* label;
    std::function<void(fsrpeer::JobReport&)> make;
    int status;
    const char* says;   // a line the summary must hold
};

class ExitStatusTable : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatusTable, FollowsTheJobAndTheSummarySaysWhy)
{
    TestEnvironment env;
    fsrpeer::JobReport r;
    r.jobId = 31;
    GetParam().make(r);
    EXPECT_EQ(fsrpeer::ExitStatusOf(r), GetParam().status);
    const std::string summary = fsrpeer::FormatSummary(r);
    EXPECT_NE(summary.find(GetParam().says), std::string::npos) << summary;
}

const StatusCase kStatusCases[] = {
    {"all_restored", [](auto& r) { r.outcome = ended(5, 4, 1, 0); }, 0,
     "4 restored, 1 skipped, 0 failed, 0 never arrived (of 5)"},
    {"some_failed", [](auto& r) { r.outcome = ended(5, 3, 0, 2); }, 3, "2 of 5 items not restored"},
    {"some_never_came", [](auto& r) { r.outcome = ended(5, 3, 0, 0); }, 3,
     "2 of 5 items not restored (the session did not report on them)"},
    {"nothing_came_after_a_failed_open",
     [](auto& r) {
         r.outcome = ended(23, 0, 0, 0);
         r.journal.events.push_back({"major", 0x18000032, {}});
     },
     1, "23 of 23 items not restored (An archive file could not be opened.)"},
    {"every_item_failed", [](auto& r) { r.outcome = ended(2, 0, 0, 2); }, 1, "restore of job 31 FAILED"},
    {"all_skipped_by_rule", [](auto& r) { r.outcome = ended(2, 0, 2, 0); }, 0, "restore of job 31 finished\n"},
    {"a_path_not_in_the_archive",
     [](auto& r) {
         r.outcome = ended(1, 1, 0, 0);
         r.outcome.notInArchive.push_back({1, "/home/alice/nope"});
     },
     3, "not in archive: 1 selected path"},
    {"session_failed",
     [](auto& r) {
         r.outcome = ended(4, 4, 0, 0);
         r.outcome.success = false;
         r.outcome.jobFailure = true;
         r.outcome.error = "the session reported a job failure";
     },
     1, "reason:         the session reported a job failure"},
    {"stream_cut_short_after_some_items",
     [](auto& r) {
         r.outcome = ended(4, 1, 0, 0);
         r.outcome.success = false;
         r.outcome.jobFailure = true;
         r.restoredBeforeEnd = 3;
         r.journal.events.push_back({"pending", 0x17000074, {}});
         r.journal.events.push_back({"pending", 0x1700000a, {""}});
     },
     3, "1 of 4 items not restored (The backup data could not be read.)"},
    {"session_lost_before_any_item",
     [](auto& r) {
         r.outcome = ended(4, 0, 0, 0);
         r.outcome.success = false;
         r.outcome.sessionLost = true;
         r.outcome.error = "the session ended the job";
     },
     1, "4 of 4 items not restored (the session ended the job)"},
    {"session_process_killed",
     [](auto& r) {
         r.outcome = ended(4, 1, 0, 0);
         r.outcome.success = false;
         r.sessionProcess = "ended by signal 9 (Killed)";
     },
     1, "the session's process ended by signal 9"},
    {"stopped_by_sigint",
     [](auto& r) {
         r.outcome = ended(10, 4, 0, 0);
         r.outcome.success = false;
         r.outcome.stopped = true;
         r.stopSignal = 2;
         // A stopped job counts the items its results lines name.
         r.results.succeeded = 4;
     },
     130, "stopped:        by SIGINT after 4 of 10 items"},
    {"stopped_by_sigterm",
     [](auto& r) {
         r.outcome = ended(10, 4, 0, 0);
         r.outcome.success = false;
         r.outcome.stopped = true;
         r.stopSignal = 15;
         // A stopped job counts the items its results lines name.
         r.results.succeeded = 4;
     },
     143, "6 of 10 items not restored (the job was stopped (SIGTERM))"},
    {"stopped_by_the_host",
     [](auto& r) {
         r.outcome = ended(10, 4, 0, 0);
         r.outcome.success = false;
         r.journal.hostStop = "SIGTERM";
         // A stopped job counts the items its results lines name.
         r.results.succeeded = 4;
     },
     3, "stopped:        by the host (SIGTERM) after 4 of 10 items"},
    {"stopped_counts_the_results_lines_not_the_last_report",
     [](auto& r) {
         r.outcome = ended(10, 5, 0, 0);
         r.outcome.success = false;
         r.outcome.stopped = true;
         r.outcome.progress.bytes = 1000;
         r.stopSignal = 2;
         r.results.succeeded = 4;
         r.bytesThatStayed = 600;
     },
     130, "items:          4 restored, 0 skipped, 0 failed, 6 never arrived (of 10)\n  bytes:          600 B restored\n"},
    {"refused_at_set_up_with_a_sentence",
     [](auto& r) {
         r.outcome = ended(13, 0, 0, 0);
         r.outcome.success = false;
         r.outcome.jobFailure = true;
         r.journal.events.push_back(
             {"critical", 0x13000359, {"the image [/vm.img] is in use: it is attached to /dev/loop0."}});
         r.journal.events.push_back({"pending", 0x13000359, {"the image [/vm.img] is in use: it is attached to /dev/loop0."}});
     },
     1,
     "reason:         the image [/vm.img] is in use: it is attached to /dev/loop0. (error 0x13000359)\n"
     "  not restored:   13 of 13 items not restored (the image [/vm.img] is in use: it is attached to /dev/loop0. "
     "(error 0x13000359))\n"},
    {"destination_full",
     [](auto& r) {
         r.outcome = ended(9, 2, 0, 0);
         r.outcome.success = false;
         r.diskFull = true;
         r.restoredBeforeEnd = 6;
         r.failedItem = "/src/b/big";
     },
     1, "reason:         destination full: 6 of 9 items restored\n  failed item:    /src/b/big"},
};

INSTANTIATE_TEST_SUITE_P(Jobs, ExitStatusTable, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.label); });

void appendLine(const std::string& path, const std::string& line)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::app) << line << "\n";
}

// Only what the run wrote counts: the journal and the results file keep the
// earlier runs of the same job id.
TEST(JobRecords, OnlyTheRunsOwnRecordsAreRead)
{
    TestEnvironment env;
    const long long job = 41;
    const std::string journal = JobJournal::journalPath(job);
    const std::string results = fsrpeer::ResultsFilePath(job);
    appendLine(journal, R"({"kind":"event","severity":"critical","code":"0x17000046","args":[]})");
    appendLine(results, "/old/item  DATA  3");
    const fsrpeer::RecordMarks marks = fsrpeer::RecordMarks::Take(job);

    appendLine(journal, R"({"kind":"perf","counterId":1})");
    appendLine(journal, "not json");
    appendLine(journal, R"({"kind":"event","severity":"major","code":"0x18000032","args":[]})");
    appendLine(journal, R"({"kind":"event","severity":"major","code":"0x18000032","args":[]})");
    appendLine(journal, R"({"kind":"event","severity":"minor","code":"0x17000099","args":[]})");
    appendLine(journal, R"({"kind":"pendingCause","code":"0x17000074","args":[{"type":11,"value":"/src"}]})");
    appendLine(journal, R"({"kind":"stop","signal":"SIGTERM","by":"host"})");
    appendLine(results, "BeginIndexedRestore pid:1");
    appendLine(results, "/d/a  DATA  5");
    appendLine(results, "/d/b c  DATA  [ Reason:  The item was skipped: it has no mapping.  ]  4");
    appendLine(results, "/d/c  DATA  3");
    appendLine(results, "EndIndexedRestore pid:1");

    fsrpeer::JournalFacts facts = fsrpeer::ReadJournalFacts(job, marks.journal);
    EXPECT_FALSE(facts.diskFull) << "the full disk was an earlier run's";
    ASSERT_EQ(facts.events.size(), 2u);
    EXPECT_EQ(facts.events[0].severity, "major");
    EXPECT_EQ(facts.events[0].code, 0x18000032u);
    EXPECT_EQ(facts.events[1].severity, "pending");
    EXPECT_EQ(facts.events[1].args, std::vector<std::string>{"/src"});
    EXPECT_EQ(facts.hostStop, "SIGTERM");

    fsrpeer::ResultsFacts r = fsrpeer::ReadResults(job, marks.results);
    EXPECT_EQ(r.succeeded, 1u);
    EXPECT_EQ(r.skipped, 1u);
    EXPECT_EQ(r.failed, 1u);
    EXPECT_EQ(fsrpeer::ReadResultNames(r.path, r.fromOffset), (std::vector<std::string>{"/d/a", "/d/b c", "/d/c"}));

    // A file made anew (shorter than the mark) is all this run's.
    std::filesystem::remove(journal);
    appendLine(journal, R"({"kind":"pendingCause","code":"0x17000046","args":[]})");
    EXPECT_TRUE(fsrpeer::ReadJournalFacts(job, marks.journal).diskFull);
}

// A full destination ends the session's process before its last report:
// the item that failed and what was done before it come from the results
// file read against the items of the job in stream order.
TEST(JobRecords, AFullDestinationNamesTheItemThatFailed)
{
    TestEnvironment env;
    fsrtest::IndexedJob indexed(42, "0\t1\t0\t4\t/src\n"
                                    "100\t1\t0\t4\t/src/a\n"
                                    "200\t1\t3\t0\t/src/a/one\n"
                                    "300\t1\t3\t0\t/src/a/two\n"
                                    "400\t1\t0\t4\t/src/b\n"
                                    "500\t1\t9\t0\t/src/b/big\n"
                                    "600\t1\t3\t0\t/src/b/three\n");
    const fsrpeer::Job& job = indexed.job;
    const fsrpeer::JobPlan& plan = indexed.plan;
    EXPECT_EQ(plan.items, 7u);

    const fsrpeer::RecordMarks marks = fsrpeer::RecordMarks::Take(job.jobId);
    appendLine(JobJournal::journalPath(job.jobId), R"({"kind":"pendingCause","code":"0x17000046","args":[]})");
    // Directories count by their lines too (a job that keeps no folder
    // times gives them one).
    appendLine(fsrpeer::ResultsFilePath(job.jobId), "BeginIndexedRestore pid:1");
    appendLine(fsrpeer::ResultsFilePath(job.jobId), "/dest/src  DATA  5");
    appendLine(fsrpeer::ResultsFilePath(job.jobId), "/dest/src/a  DATA  5");
    appendLine(fsrpeer::ResultsFilePath(job.jobId), "/dest/src/a/one  DATA  5");
    appendLine(fsrpeer::ResultsFilePath(job.jobId), "/dest/src/a/two  DATA  3");
    appendLine(fsrpeer::ResultsFilePath(job.jobId), "/dest/src/b  DATA  5");

    fsrpeer::JobReport report;
    report.outcome = ended(7, 0, 0, 0);
    report.outcome.success = false;
    report.outcome.archivesOpened = 1;
    fsrpeer::CompleteReport(job, plan, marks, report);
    ASSERT_TRUE(report.diskFull);
    // The bytes that stayed: one's three (two failed, big was never whole).
    EXPECT_EQ(report.bytesThatStayed, 3);
    EXPECT_EQ(report.failedItem, "/src/b/big");
    // /src, /src/a, one and /src/b; two failed.
    EXPECT_EQ(report.restoredBeforeEnd, 4);
    EXPECT_EQ(fsrpeer::ExitStatusOf(report), 1);
    const std::string summary = fsrpeer::FormatSummary(report);
    EXPECT_NE(summary.find("destination full: 4 of 7 items restored"), std::string::npos) << summary;
    EXPECT_NE(summary.find("4 restored, 0 skipped, 2 failed, 1 never arrived (of 7)"), std::string::npos) << summary;
    EXPECT_NE(summary.find(fsrpeer::ResultsFilePath(job.jobId)), std::string::npos) << summary;

    // Names that do not follow the items prove nothing: no item is named.
    appendLine(fsrpeer::ResultsFilePath(job.jobId), "/dest/elsewhere/zzz  DATA  5");
    fsrpeer::JobReport other;
    other.outcome = report.outcome;
    fsrpeer::CompleteReport(job, plan, marks, other);
    EXPECT_TRUE(other.failedItem.empty());
    EXPECT_EQ(other.restoredBeforeEnd, -1);
    EXPECT_NE(fsrpeer::FormatSummary(other).find("destination full: 5 of 7 items restored"), std::string::npos);
}

// Items the job asked for that have no results line are named from the
// index, in archive order (a directory only after the last line of its
// archive: its own line waits for the archive's end). A line is the item's
// whose path has the most components in common with its name from the end
// (the destination and the strip level aside), so that two items of one
// name are told apart.
TEST(JobRecords, ItemsWithoutALineAreNamedAsNeverArrived)
{
    TestEnvironment env;
    fsrtest::IndexedJob indexed(44, "0\t1\t0\t4\t/src\n"
                                    "100\t1\t0\t4\t/src/a\n"
                                    "200\t1\t3\t0\t/src/a/x\n"
                                    "300\t1\t0\t4\t/src/b\n"
                                    "400\t1\t7\t0\t/src/b/x\n"
                                    "500\t1\t5\t0\t/src/b/y\n"
                                    "600\t1\t2\t0\t/src/b/z\n"
                                    "700\t1\t0\t4\t/src/c\n");
    const fsrpeer::Job& job = indexed.job;
    const fsrpeer::JobPlan& plan = indexed.plan;

    const fsrpeer::RecordMarks marks = fsrpeer::RecordMarks::Take(job.jobId);
    const std::string results = fsrpeer::ResultsFilePath(job.jobId);
    appendLine(results, "BeginIndexedRestore pid:1");
    appendLine(results, "/dest/b/x  DATA  5");
    appendLine(results, "/dest/b/z  DATA  3");
    appendLine(results, "/dest/b  DATA  5");
    appendLine(results, "/dest/src  DATA  5");
    appendLine(results, "EndIndexedRestore pid:1");

    fsrpeer::JobReport report;
    report.outcome = ended(8, 3, 0, 1);
    report.outcome.archivesOpened = 1;
    ASSERT_EQ(report.outcome.neverArrived(), 4u);
    fsrpeer::CompleteReport(job, plan, marks, report);
    std::vector<std::string> named;
    for (const fsrpeer::NeverArrived& n : report.neverArrived) {
        EXPECT_EQ(n.archive, 1u);
        named.push_back(n.path);
    }
    // A directory's line waits for its archive's end: /src/a, which the
    // stream went past, came; /src/c, after the last line, did not.
    EXPECT_EQ(named, (std::vector<std::string>{"/src/a/x", "/src/b/y", "/src/c"}));
    const std::string summary = fsrpeer::FormatSummary(report);
    EXPECT_NE(summary.find("  never arrived:  /src/a/x\n                  /src/b/y\n                  /src/c\n"
                           "  results:"),
              std::string::npos)
        << summary;
    // A job that ended in order counts the session's bytes.
    EXPECT_EQ(report.bytesThatStayed, -1);

    fsrpeer::RecordNeverArrived(report);
    std::vector<std::string> journal;
    for (const nlohmann::json& rec : JobJournal::readJournal(job.jobId))
        if (rec.value("kind", "") == "neverArrived")
            journal.push_back(rec.value("path", ""));
    EXPECT_EQ(journal, named);

    // A stopped job leaves the rest of the job to its rerun: nothing is
    // named, and its bytes are those of the restored lines (/src/b/x).
    fsrpeer::JobReport stopped;
    stopped.outcome = report.outcome;
    stopped.outcome.success = false;
    stopped.outcome.stopped = true;
    fsrpeer::CompleteReport(job, plan, marks, stopped);
    EXPECT_TRUE(stopped.neverArrived.empty());
    EXPECT_EQ(stopped.bytesThatStayed, 7);
}

TEST(JobPlanning, NamesSelectedPathsTheIndexLacks)
{
    TestEnvironment env;
    TempDir storeDir;
    ArchiveStore store(storeDir.path());
    ASSERT_FALSE(store.prepare().IsError());
    std::ofstream(store.indexPath(1)) << "0\t1\t0\t4\t/home/alice\n100\t1\t3\t0\t/home/alice/a\n"
                                         "200\t1\t3\t0\t/home/alice/ab\n";
    ArchiveCatalogEntry entry;
    entry.id = 1;
    ASSERT_FALSE(store.putEntry(entry).IsError());
    fsrpeer::Job job;
    job.store = storeDir.path();
    job.archives.push_back({1, false, {"/home/alice/a", "/home/alice/nope", "/home/alice/a/"}});
    fsrpeer::JobPlan plan;
    std::string error;
    ASSERT_TRUE(fsrpeer::PlanJob(job, plan, error)) << error;
    // "/home/alice/a" covers itself, not "/home/alice/ab".
    EXPECT_EQ(plan.items, 1u);
    ASSERT_EQ(plan.notInArchive.size(), 1u);
    EXPECT_EQ(plan.notInArchive[0].path, "/home/alice/nope");
    EXPECT_FALSE(plan.nothingSelected());

    job.archives[0].select = {"/home/bob"};
    ASSERT_TRUE(fsrpeer::PlanJob(job, plan, error));
    EXPECT_TRUE(plan.nothingSelected());
    job.archives.push_back({1, true, {}});
    ASSERT_TRUE(fsrpeer::PlanJob(job, plan, error));
    EXPECT_FALSE(plan.nothingSelected());

    job.archives = {{9, true, {}}};
    EXPECT_FALSE(fsrpeer::PlanJob(job, plan, error));
    EXPECT_NE(error.find("archive 9 is not in the store"), std::string::npos) << error;
}

// The summary lists the first few failed items (causes before reasons,
// names printable) and says how many more the results file names.
TEST(FailedItemsSummary, ListsTheFirstFewWithTheirCauses)
{
    TestEnvironment env;
    const long long job = 806;
    const fsrpeer::RecordMarks marks = fsrpeer::RecordMarks::Take(job);
    ZBRstJobClient client;
    ASSERT_TRUE(client.init("fsrestore", job, 1));
    for (int i = 0; i < 7; ++i)
        client.recordItemFailure("/src/f" + std::to_string(i), "/dest/f" + std::to_string(i), 0x17000017,
                                 "A directory, a parent directory or a link of the item could not be created.",
                                 i == 1 ? 0 : (i == 2 ? ENOSPC : EACCES));
    client.recordItemFailure("/src/evil\nname", "", 0x1700003e, "The item could not be restored.", 0);

    fsrpeer::JobReport r;
    r.jobId = job;
    r.outcome.success = true;
    r.outcome.progress.toRestore = 10;
    r.outcome.progress.succeeded = 2;
    r.outcome.progress.failed = 8;
    r.journal = fsrpeer::ReadJournalFacts(job, marks.journal);
    EXPECT_EQ(r.journal.failedItemCount, 8u);
    ASSERT_EQ(r.journal.failedItems.size(), fsrpeer::JournalFacts::kFailedItemsShown);
    const std::string summary = fsrpeer::FormatSummary(r);
    EXPECT_NE(summary.find("  failed items:   /src/f0: Permission denied (at /dest/f0)\n"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("\n                  /src/f1: A directory, a parent directory or a link of the item could "
                           "not be created. (at /dest/f1)\n"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("/src/f2: No space left on device"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("/src/f5"), std::string::npos) << summary;
    EXPECT_NE(summary.find("... and 3 more: the results file names every one"), std::string::npos) << summary;
    EXPECT_NE(summary.find("  log:            " + env.dir().path() + "/log/fsrestore.log\n"), std::string::npos)
        << summary;

    // A name with a line break is kept in the journal without it.
    bool escaped = false;
    for (const nlohmann::json& rec : JobJournal::readJournal(job))
        if (rec.value("kind", "") == "itemFailed" && rec.value("path", "").rfind("/src/evil", 0) == 0)
            escaped = rec["path"].get<std::string>().find('\n') == std::string::npos;
    EXPECT_TRUE(escaped);
}

}  // namespace
