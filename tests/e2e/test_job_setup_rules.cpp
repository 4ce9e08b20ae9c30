// Whole jobs over the job-setup rules: directory times across archives,
// reference-copy restores below the client's short name.
#include "e2e/E2EHarness.h"
#include "harness/ClientDirectory.h"
#include "tools/fsarchive/ArchiveTool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>
#include <string>

using namespace fsrtest;

namespace {

void setTimes(const std::string& path, time_t when)
{
    struct timeval tv[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::lutimes(path.c_str(), tv), 0) << path;
}

time_t mtimeOf(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

}  // namespace

// Archive close writes out the times of its directories; a child that a
// later archive brings changes a directory again, and the restore end sets
// the backed-up times once more.
TEST(FolderTimes, DirectoryOfTheFirstArchiveKeepsItsTimesAfterTheSecond)
{
    E2EJob job;
    const std::string dir = job.src() + "/d";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    WriteFile(dir + "/a", "first\n");
    setTimes(dir + "/a", 1500000000);
    setTimes(dir, 1500000000);
    job.backup(1, {dir});
    WriteFile(dir + "/b", "second\n");
    setTimes(dir + "/b", 1500000500);
    job.backup(2, {dir + "/b"});

    fsrpeer::Outcome o = job.run(job.jobDoc({1, 2}, PathComponents(job.src())));
    ASSERT_TRUE(o.success) << o.error;
    EXPECT_EQ(ReadAll(job.dest() + "/d/b"), "second\n");
    EXPECT_EQ(mtimeOf(job.dest() + "/d"), 1500000000);
    EXPECT_EQ(mtimeOf(job.dest() + "/d/a"), 1500000000);
    EXPECT_EQ(mtimeOf(job.dest() + "/d/b"), 1500000500);
}

namespace {

const char kGuid[] = "6e0d3f52-81c4-4b6a-a7d2-5f9e0c1b2a34";

struct RefCopyCase {
    const char* label;
    bool referenceCopyClient;
    bool guidKnown;
    const char* shortName;
};

}  // namespace

// Items backed up below a client GUID are restored below the client's short
// name when the source machine is a reference-copy client; an unknown GUID
// leaves the paths as they are and is logged once.
TEST(RefCopyRestore, ItemsGoBelowTheShortName)
{
    const RefCopyCase cases[] = {
        {"reference_copy", true, true, "hostA"},
        {"long_short_name", true, true, "a-short-name-longer-than-the-guid-itself-x"},
        {"unknown_guid", true, false, "hostA"},
        {"plain_client", false, true, "hostA"},
    };
    if (!ClientDirectory::Trusted())
        GTEST_SKIP() << ClientDirectory::kNeedsRoot;
    for (const RefCopyCase& c : cases) {
        SCOPED_TRACE(c.label);
        E2EJob job;
        ClientDirectory clients(job.root() + "/clients.json");
        clients.add({{"id", 3}, {"name", "rcsource"}, {"referenceCopy", c.referenceCopyClient}});
        if (c.guidKnown)
            clients.add({{"id", 4}, {"name", "origin"}, {"guid", kGuid}, {"shortName", c.shortName}});
        ::mkdir((job.src() + "/docs").c_str(), 0755);
        WriteFile(job.src() + "/docs/note.txt", "kept\n");

        ArchiveCreateOptions opt;
        opt.store = job.store();
        opt.id = 1;
        opt.roots = {job.src()};
        opt.clientGuid = kGuid;
        ArchiveCreateReport report;
        ASSERT_FALSE(FsrCreateArchive(opt, report, [](const std::string&) {}).IsError());

        nlohmann::json doc = job.jobDoc({1});
        doc["sourceMachine"] = "rcsource";
        doc["sourcePaths"] = {{{"path", std::string("/") + kGuid + job.src()}, {"stripLevel", 0}}};
        fsrpeer::Outcome o = job.run(doc);
        ASSERT_TRUE(o.success) << o.error;
        const bool renamed = c.referenceCopyClient && c.guidKnown;
        const std::string top = job.dest() + "/" + (renamed ? c.shortName : kGuid);
        EXPECT_EQ(ReadAll(top + job.src() + "/docs/note.txt"), "kept\n");
        if (renamed) {
            struct stat st;
            EXPECT_NE(::lstat((job.dest() + "/" + kGuid).c_str(), &st), 0);
        }
        int lookups = 0;
        for (const std::string& line : job.env().logLines())
            if (line.find(std::string("mapping guid [") + kGuid + "]") != std::string::npos)
                ++lookups;
        EXPECT_EQ(lookups, c.referenceCopyClient && !c.guidKnown ? 1 : 0);
    }
}

// A job for a virtual machine without an agent that names no disk fails at
// set-up with a sentence that says why, and restores nothing here.
TEST(AgentlessVirtualMachine, JobFailsClearly)
{
    E2EJob job;
    WriteFile(job.src() + "/data.txt", "payload\n");
    job.backup(1, {job.src()});
    nlohmann::json doc = job.jobDoc({1});
    doc["taskOptions"] = {{"jobOption", {{"vmAgentless", true}}}};
    fsrpeer::Outcome o = job.run(doc);
    EXPECT_FALSE(o.success);
    EXPECT_TRUE(o.jobFailure);
    EXPECT_EQ(job.lastFailureReason(),
              "Restore: The virtual machine's disk cannot be used: the job names no disk image (\"restoreToVM\").");
    EXPECT_EQ(o.progress.succeeded, 0u);
    struct stat st;
    EXPECT_NE(::lstat((job.dest() + "/data.txt").c_str(), &st), 0);
}

// A short name longer than the GUID makes a name longer; one that no longer
// fits the file header fails its item instead of being cut, and nothing is
// written into a directory named by a cut short name.
TEST(RefCopyRestore, ANameThatNoLongerFitsFailsItsItem)
{
    if (!ClientDirectory::Trusted())
        GTEST_SKIP() << ClientDirectory::kNeedsRoot;
    E2EJob job;
    const std::string shortName(60, 's');
    ClientDirectory clients(job.root() + "/clients.json");
    clients.add({{"id", 3}, {"name", "rcsource"}, {"referenceCopy", true}});
    clients.add({{"id", 4}, {"name", "origin"}, {"guid", kGuid}, {"shortName", shortName}});

    // Directories that bring the archived name of the file to 1010 bytes.
    const std::string archivedTop = std::string("/") + kGuid;
    std::string dir = job.src();
    while (archivedTop.size() + dir.size() + 1 + 200 < 900) {
        dir += "/" + std::string(200, 'd');
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    }
    const size_t fileNameLength = 1010 - (archivedTop.size() + dir.size() + 1);
    ASSERT_GT(fileNameLength, 0u);
    ASSERT_LT(fileNameLength, 256u);
    const std::string file = dir + "/" + std::string(fileNameLength, 'f');
    ASSERT_EQ((archivedTop + file).size(), 1010u);
    WriteFile(file, "deep\n");
    WriteFile(job.src() + "/short.txt", "short\n");

    ArchiveCreateOptions opt;
    opt.store = job.store();
    opt.id = 1;
    opt.roots = {job.src()};
    opt.clientGuid = kGuid;
    ArchiveCreateReport report;
    ASSERT_FALSE(FsrCreateArchive(opt, report, [](const std::string&) {}).IsError());
    ASSERT_EQ(report.longPaths, 0u);

    nlohmann::json doc = job.jobDoc({1});
    doc["sourceMachine"] = "rcsource";
    doc["sourcePaths"] = {{{"path", archivedTop + job.src()}, {"stripLevel", 0}}};
    fsrpeer::Outcome o = job.run(doc);
    EXPECT_EQ(o.progress.failed, 1u);
    const std::string top = job.dest() + "/" + shortName;
    EXPECT_EQ(ReadAll(top + job.src() + "/short.txt"), "short\n");
    struct stat st;
    EXPECT_NE(::lstat((top + file).c_str(), &st), 0);
    EXPECT_NE(::lstat((job.dest() + "/" + shortName.substr(0, std::strlen(kGuid))).c_str(), &st), 0);
}
