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

// The backed-up volume sits below a folder chain whose third part, MPATHID_41, carries the id that
// the mount-path table resolves. The restored volume has to land below that table's path and not
// in the job's own destination.
TEST(SiloPrograms, RestoreIntoTheMountPathFromTheTable)
{
    Workplace w;
    const std::string volume = w.src() + "/FENWOLD_0a1b/CV_3/MPATHID_41/V_77";
    std::filesystem::create_directories(volume + "/chunk");
    fsrtest::Spit(volume + "/chunk/data.bin", fsrtest::RandomText(200000, 3));
    fsrtest::Spit(volume + "/meta.txt", "meta\n");
    ::chmod((volume + "/meta.txt").c_str(), 0604);
    // Only root may give a file away, so an unprivileged run goes on without the foreign owner
    // instead of failing here.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((volume + "/chunk/data.bin").c_str(), 1500, 1600), 0);
    }
    ProgramResult backup =
        RunProgram("fsarchive", {"create", "--store", w.store(), "--id", "1", volume}, w.settings());
    ASSERT_EQ(backup.status, 0) << backup.out << backup.err;

    const std::string mount = w.root() + "/library/mp41";
    std::filesystem::create_directories(mount);
    // The sentinel lies beside the mount path, not in it: a restore that wrote or cleared one
    // level too high would show up here.
    fsrtest::Spit(w.root() + "/library/sentinel", "untouched\n");
    const std::string table = w.root() + "/mountpaths.txt";
    // Both keys of the row have to fit: 41 is the number in MPATHID_41, and 3 is the nClientId
    // appended to the settings below.
    fsrtest::Spit(table, "# id,client,path\n41,3," + mount + "\n");
    ::chmod(table.c_str(), 0644);
    {
        // Append mode keeps the settings the workplace already wrote. The inner scope closes the
        // stream, so the text is on disk before fsrestore reads it. nClientId has to stay ahead of
        // the [MediaManager] header, or it would become a key of that section.
        std::ofstream settings(w.settings(), std::ios::app);
        settings << "nClientId=3\n[MediaManager]\nsMountPathTable=" << table << "\n";
    }

    nlohmann::json doc = w.jobDoc(61, {1});
    doc["clientName"] = "progclient";
    // This option alone asks for a silo job here; the backup was made without
    // --single-instance-silo.
    doc["taskOptions"] = {{"groups", {{"7", {{"0x3f", true}}}}}};
    const std::string job = w.writeJob(doc);
    ProgramResult r = RunProgram("fsrestore", {"run", job}, w.settings());
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    // Only the volume folder keeps its name: FENWOLD_0a1b/CV_3/MPATHID_41/V_77/meta.txt comes back
    // as mp41/ZB_MAGNETIC/V_77/meta.txt.
    EXPECT_EQ(fsrtest::CompareTrees(volume, mount + "/ZB_MAGNETIC/V_77"), std::vector<std::string>{});
    // The complete listing also catches extras, such as a leftover MPATHID_41 folder, that
    // comparing the volume alone would miss.
    EXPECT_EQ(fsrtest::TreeBelow(w.root() + "/library"),
              (std::vector<std::string>{"mp41", "mp41/ZB_MAGNETIC", "mp41/ZB_MAGNETIC/V_77",
                                        "mp41/ZB_MAGNETIC/V_77/chunk", "mp41/ZB_MAGNETIC/V_77/chunk/data.bin",
                                        "mp41/ZB_MAGNETIC/V_77/meta.txt", "sentinel"}));
    EXPECT_EQ(fsrtest::Slurp(w.root() + "/library/sentinel"), "untouched\n");
    EXPECT_TRUE(fsrtest::TreeBelow(w.dest()).empty());
}

// The backup set fsarchive marks as keeping a single-instance silo makes
// every job of its application a silo job, without the task option.
TEST(SiloPrograms, BackupSetWithASingleInstanceSiloMakesTheJobASiloJob)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root (the application records are root's)";
    // The unmarked pass is the control: with the same folder names and table, only the mark may
    // change where the data goes. Each pass has a fresh workplace, so no log or restored file
    // carries over.
    for (const bool marked : {true, false}) {
        SCOPED_TRACE(marked ? "marked" : "not marked");
        Workplace w;
        const std::string volume = w.src() + "/FENWOLD_0a1b/CV_3/MPATHID_41/V_77";
        std::filesystem::create_directories(volume + "/chunk");
        fsrtest::Spit(volume + "/chunk/data.bin", fsrtest::RandomText(50000, 4));
        std::vector<std::string> args = {"create", "--store", w.store(), "--id", "1", "--group", "5"};
        if (marked)
            args.push_back("--single-instance-silo");
        args.push_back(volume);
        ProgramResult backup = RunProgram("fsarchive", args, w.settings());
        ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
        // Comparing with marked checks both ways: the line must appear with the flag and must be
        // absent without it.
        EXPECT_EQ(backup.out.find("backup set 5 of application 1 has a single-instance silo") != std::string::npos,
                  marked)
            << backup.out;

        const std::string mount = w.root() + "/library/mp41";
        std::filesystem::create_directories(mount);
        const std::string table = w.root() + "/mountpaths.txt";
        fsrtest::Spit(table, "41,3," + mount + "\n");
        ::chmod(table.c_str(), 0644);
        {
            std::ofstream settings(w.settings(), std::ios::app);
            settings << "nClientId=3\n[MediaManager]\nsMountPathTable=" << table << "\n";
        }
        // No taskOptions are set, so the silo handling can only come from what the backup
        // recorded.
        nlohmann::json doc = w.jobDoc(63, {1});
        doc["clientName"] = "progclient";
        ProgramResult r = RunProgram("fsrestore", {"run", w.writeJob(doc)}, w.settings());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::string log = fsrtest::Slurp(w.base() + "/log/fsrestore.log");
        EXPECT_EQ(log.find("Restore is SILO") != std::string::npos, marked);
        if (marked) {
            EXPECT_EQ(fsrtest::CompareTrees(volume, mount + "/ZB_MAGNETIC/V_77"), std::vector<std::string>{});
            EXPECT_TRUE(fsrtest::TreeBelow(w.dest()).empty());
        } else {
            // Without the mark the job still ends with status 0: it logs this warning and restores
            // to the ordinary destination, leaving the mount path empty.
            EXPECT_NE(log.find("WARNING +++++++ backupsetPtr is NULL for fenwoldNumber [2] and appNumber [1]."),
                      std::string::npos);
            EXPECT_EQ(fsrtest::TreeBelow(mount), std::vector<std::string>{});
            EXPECT_FALSE(fsrtest::TreeBelow(w.dest()).empty());
        }
    }
}

// A client that names no search-index node file has no index to restore
// into: the job is refused at set-up and says why.
TEST(SolrPrograms, SearchIndexJobFailsAtSetUp)
{
    // Both restore types must be refused alike, even when the second also names a cloud client.
    for (const char* reserved :
         {"DistributedRestore=1;SolrIndexRestoreType=1", "DistributedRestore=1;SolrIndexRestoreType=2;SolrCloudClientID=9"}) {
        SCOPED_TRACE(reserved);
        Workplace w;
        fsrtest::Spit(w.src() + "/index.dat", "segment\n");
        // The plan starts with the directory: it was not restored either.
        w.backup(1, {w.src()});
        nlohmann::json doc = w.jobDoc(62, {1});
        doc["reservedString"] = reserved;
        // The source path a search-index job takes: the whole tree.
        doc["sourcePaths"] = {{{"path", "/"}, {"stripLevel", 0}}};
        // The workplace settings are passed unchanged, with no sNodeFile added, which is what the
        // refusal names.
        ProgramResult r = RunProgram("fsrestore", {"run", w.writeJob(doc)}, w.settings());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("Restore: Failed to create"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("(this client names no search-index node file (setting [SearchIndex] sNodeFile))."),
                  std::string::npos)
            << r.out;
        // An empty destination shows that the job was refused before it wrote anything.
        EXPECT_TRUE(fsrtest::TreeBelow(w.dest()).empty());
    }
}

} // namespace
