// Silo and search-index jobs as a person runs them: fsarchive backs a tree
// up, fsrestore runs the job file.
#include "tools/ProgramHarness.h"

#include "e2e/E2EHarness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using fsrtest::ProgramResult;
using fsrtest::RunProgram;
using fsrtest::Workplace;

namespace {

TEST(SiloPrograms, RestoreIntoTheMountPathFromTheTable)
{
    Workplace w;
    const std::string volume = w.src() + "/FENWOLD_0a1b/CV_3/MPATHID_41/V_77";
    std::filesystem::create_directories(volume + "/chunk");
    fsrtest::Spit(volume + "/chunk/data.bin", fsrtest::RandomText(200000, 3));
    fsrtest::Spit(volume + "/meta.txt", "meta\n");
    ::chmod((volume + "/meta.txt").c_str(), 0604);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((volume + "/chunk/data.bin").c_str(), 1500, 1600), 0);
    }
    ProgramResult backup =
        RunProgram("fsarchive", {"create", "--store", w.store(), "--id", "1", volume}, w.settings());
    ASSERT_EQ(backup.status, 0) << backup.out << backup.err;

    const std::string mount = w.root() + "/library/mp41";
    std::filesystem::create_directories(mount);
    fsrtest::Spit(w.root() + "/library/sentinel", "untouched\n");
    const std::string table = w.root() + "/mountpaths.txt";
    fsrtest::Spit(table, "# id,client,path\n41,3," + mount + "\n");
    ::chmod(table.c_str(), 0644);
    {
        std::ofstream settings(w.settings(), std::ios::app);
        settings << "nClientId=3\n[MediaManager]\nsMountPathTable=" << table << "\n";
    }

    nlohmann::json doc = w.jobDoc(61, {1});
    doc["clientName"] = "progclient";
    doc["taskOptions"] = {{"groups", {{"7", {{"0x3f", true}}}}}};
    const std::string job = w.writeJob(doc);
    ProgramResult r = RunProgram("fsrestore", {"run", job}, w.settings());
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    EXPECT_EQ(fsrtest::CompareTrees(volume, mount + "/ZB_MAGNETIC/V_77"), std::vector<std::string>{});
    EXPECT_EQ(fsrtest::TreeBelow(w.root() + "/library"),
              (std::vector<std::string>{"mp41", "mp41/ZB_MAGNETIC", "mp41/ZB_MAGNETIC/V_77",
                                        "mp41/ZB_MAGNETIC/V_77/chunk", "mp41/ZB_MAGNETIC/V_77/chunk/data.bin",
                                        "mp41/ZB_MAGNETIC/V_77/meta.txt", "sentinel"}));
    EXPECT_EQ(fsrtest::Slurp(w.root() + "/library/sentinel"), "untouched\n");
    EXPECT_TRUE(fsrtest::TreeBelow(w.dest()).empty());
}

TEST(SolrPrograms, SearchIndexJobFailsAtSetUp)
{
    for (const char* reserved :
         {"DistributedRestore=1;SolrIndexRestoreType=1", "DistributedRestore=1;SolrIndexRestoreType=2;SolrCloudClientID=9"}) {
        SCOPED_TRACE(reserved);
        Workplace w;
        fsrtest::Spit(w.src() + "/index.dat", "segment\n");
        // One file: the report counts a directory before the first item
        // without a results line as done.
        w.backup(1, {w.src() + "/index.dat"});
        nlohmann::json doc = w.jobDoc(62, {1});
        doc["reservedString"] = reserved;
        ProgramResult r = RunProgram("fsrestore", {"run", w.writeJob(doc)}, w.settings());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("Restore: Failed to create"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("(search-index restores are not available on this client)."), std::string::npos) << r.out;
        EXPECT_TRUE(fsrtest::TreeBelow(w.dest()).empty());
    }
}

} // namespace
