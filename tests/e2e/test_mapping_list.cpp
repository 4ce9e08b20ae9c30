// Whole jobs whose task options carry a mapping list, or mark a live-sync
// restore.
#include "e2e/E2EHarness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

using namespace fsrtest;

namespace {

nlohmann::json Entry(const std::string& source, const std::string& destination)
{
    return {{"source", source}, {"destination", destination}};
}

// Every path below dir, relative to it.
std::vector<std::string> Listing(const std::string& dir)
{
    std::vector<std::string> out;
    if (!std::filesystem::exists(dir))
        return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        out.push_back(std::filesystem::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(WholeJob, MappingListSendsItemsWhereItSays)
{
    E2EJob job;
    ::mkdir((job.src() + "/mapped").c_str(), 0755);
    ::mkdir((job.src() + "/mapped/sub").c_str(), 0755);
    WriteFile(job.src() + "/mapped/a", "to elsewhere\n");
    WriteFile(job.src() + "/mapped/sub/b", "deeper\n");
    WriteFile(job.src() + "/leaving", "to outside\n");
    WriteFile(job.src() + "/unlisted", "not in the list\n");
    job.backup(1, {job.src()});
    const std::string elsewhere = job.dest() + "/elsewhere";
    const std::string outside = job.root() + "/outside";

    auto doc = job.jobDoc({1}, PathComponents(job.src()));
    doc["taskOptions"]["options"]["0x5e93ea78"] =
        nlohmann::json::array({Entry(job.src() + "/mapped", elsewhere), Entry(job.src() + "/leaving", outside + "/l")});
    fsrpeer::Outcome o = job.run(doc);
    ASSERT_TRUE(o.success) << o.error;

    EXPECT_EQ(ReadAll(elsewhere + "/a"), "to elsewhere\n");
    EXPECT_EQ(ReadAll(elsewhere + "/sub/b"), "deeper\n");
    // Nothing went where the ordinary names would have put it, and the
    // items the list does not cover were not restored at all.
    EXPECT_EQ(Listing(job.dest()), (std::vector<std::string>{"elsewhere", "elsewhere/a", "elsewhere/sub",
                                                             "elsewhere/sub/b"}));
    // A mapping that leaves the destination fails its item and writes nothing there.
    EXPECT_FALSE(std::filesystem::exists(outside));
    EXPECT_EQ(o.progress.failed, 1u);
    EXPECT_EQ(o.progress.succeeded, 4u);  // the mapped directory, its sub-directory and two files
    EXPECT_EQ(o.progress.skipped, 2u);    // the source directory itself and the unlisted file
}

// A live-sync job without its replication's map fails before anything is
// written instead of restoring by the ordinary names.
TEST(WholeJob, LiveSyncJobFailsBeforeWritingAnything)
{
    E2EJob job;
    WriteFile(job.src() + "/f", "data\n");
    job.backup(1, {job.src()});
    auto doc = job.jobDoc({1}, PathComponents(job.src()));
    doc["taskOptions"]["jobOption"]["liveSyncRestore"] = true;
    fsrpeer::Outcome o = job.run(doc);
    EXPECT_FALSE(o.success);
    EXPECT_EQ(o.progress.succeeded, 0u);
    EXPECT_TRUE(Listing(job.dest()).empty());
    EXPECT_FALSE(job.lastFailureReason().empty());
}
