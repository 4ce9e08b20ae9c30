// A job that ended before any of its archives was opened restored nothing,
// directories included, and one that ended in its first file counts only
// what has a results line: the directories at the head of the archive are
// done only when their lines say so.
#include "harness/SessionHarness.h"
#include "platform/store/ArchiveStore.h"
#include "platform/records/JobJournal.h"
#include "tools/peer/JobReport.h"
#include "tools/IndexedJob.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

using fsrtest::TempDir;
using fsrtest::TestEnvironment;

TEST(JobReportUnopened, NothingIsRestoredBeforeTheFirstOpen)
{
    TestEnvironment env;
    fsrtest::IndexedJob indexed(43, "0\t1\t0\t4\t/src\n"
                                    "100\t1\t0\t4\t/src/a\n"
                                    "200\t1\t5\t0\t/src/a/one\n");
    const fsrpeer::Job& job = indexed.job;
    const fsrpeer::JobPlan& plan = indexed.plan;
    struct Case {
        const char* label;
        uint64_t archivesOpened;
        std::vector<const char*> lines;  // results lines the session wrote
        int64_t restoredBeforeEnd;
        int exitStatus;
    } cases[] = {
        // The job start failed it: the peer's open was never answered.
        {"never_opened", 0, {}, 0, 1},
        // Opened, ended in the first file: the directories have no line of
        // their own (their times wait for the archive's end), so nothing
        // tells that they were made: nothing counts as restored.
        {"opened", 1, {}, 0, 1},
        // Directories that set their times at once have lines: they count.
        {"opened_directories_with_lines", 1, {"/dest/src 5", "/dest/src/a 5"}, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fsrpeer::RecordMarks marks = fsrpeer::RecordMarks::Take(job.jobId);
        if (!c.lines.empty()) {
            const std::string results = fsrpeer::ResultsFilePath(job.jobId);
            std::filesystem::create_directories(results.substr(0, results.rfind('/')));
            std::ofstream out(results, std::ios::app);
            for (const char* line : c.lines)
                out << line << "\n";
        }
        fsrpeer::JobReport report;
        report.outcome.success = false;
        report.outcome.sessionLost = true;
        report.outcome.progress.toRestore = 3;
        report.outcome.archivesOpened = c.archivesOpened;
        fsrpeer::CompleteReport(job, plan, marks, report);
        EXPECT_EQ(report.restoredBeforeEnd, c.restoredBeforeEnd);
        EXPECT_EQ(fsrpeer::ExitStatusOf(report), c.exitStatus);
    }
}
