// A job that ended before any of its archives was opened restored nothing,
// directories included: the report does not count the directories at the
// head of the archive as done.
#include "harness/SessionHarness.h"
#include "platform/ArchiveStore.h"
#include "platform/JobJournal.h"
#include "tools/peer/JobReport.h"

#include <gtest/gtest.h>

#include <fstream>

using fsrtest::TempDir;
using fsrtest::TestEnvironment;

TEST(JobReportUnopened, NothingIsRestoredBeforeTheFirstOpen)
{
    TestEnvironment env;
    TempDir storeDir;
    ArchiveStore store(storeDir.path());
    ASSERT_FALSE(store.prepare().IsError());
    std::ofstream(store.indexPath(1)) << "0\t1\t0\t4\t/src\n"
                                         "100\t1\t0\t4\t/src/a\n"
                                         "200\t1\t5\t0\t/src/a/one\n";
    std::ofstream(store.archiveFilePath(1)) << "";
    ArchiveCatalogEntry entry;
    entry.id = 1;
    ASSERT_FALSE(store.putEntry(entry).IsError());

    fsrpeer::Job job;
    job.jobId = 43;
    job.store = storeDir.path();
    job.archives.push_back({1, true, {}});
    fsrpeer::JobPlan plan;
    std::string error;
    ASSERT_TRUE(fsrpeer::PlanJob(job, plan, error)) << error;
    const fsrpeer::RecordMarks marks = fsrpeer::RecordMarks::Take(job.jobId);

    struct Case {
        const char* label;
        uint64_t archivesOpened;
        int64_t restoredBeforeEnd;
        int exitStatus;
    } cases[] = {
        // The job start failed it: the peer's open was never answered.
        {"never_opened", 0, 0, 1},
        // Opened, ended in the first file: the two directories were made.
        {"opened", 1, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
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
