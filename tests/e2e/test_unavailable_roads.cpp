// Whole jobs that ask for what this client cannot do, or that the database
// hooks stop, end failed with the session's sentence, and leave the
// destination as it was.
#include "e2e/E2EHarness.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace fsrtest;

TEST(UnavailableRoadJobs, FailAtSetupAndWriteNothing)
{
    struct Case {
        const char* label;
        uint64_t appType;
        nlohmann::json taskOptions;
        const char* sentence;
    } cases[] = {
        // No volume snapshots here: the revert fails at archive open.
        {"postgresql_snapshot_revert", 125, {{"options", {{"0x8e66a87", true}}}},
         "Restore: The snapshot is not available for revert restore."},
        // Without its restore type the server's state is not checked: the
        // job start fails it.
        {"mysql_without_its_options", 104, nlohmann::json::object(),
         "Restore: The restore type cannot be read, so the destination MySQL server cannot be checked."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        E2EJob job;
        WriteFile(job.src() + "/data.txt", "payload\n");
        job.backup(1, {job.src()});
        std::filesystem::create_directories(job.dest());
        WriteFile(job.dest() + "/kept.txt", "kept\n");

        nlohmann::json doc = job.jobDoc({1});
        doc["appType"] = c.appType;
        doc["taskOptions"] = c.taskOptions;
        fsrpeer::Outcome outcome = job.run(doc);
        EXPECT_FALSE(outcome.success);
        EXPECT_EQ(job.lastFailureReason(), c.sentence);
        EXPECT_EQ(outcome.progress.succeeded, 0u);

        // The destination holds what it held before the job, nothing more.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(job.dest()))
            names.push_back(entry.path().string());
        EXPECT_EQ(names, std::vector<std::string>{job.dest() + "/kept.txt"});
        EXPECT_EQ(ReadAll(job.dest() + "/kept.txt"), "kept\n");
    }
}
