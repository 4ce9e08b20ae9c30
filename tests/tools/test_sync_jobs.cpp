// Sync and live-sync restores as a person runs them: a tree backed up with
// the archive writer, a job file whose task options make it a sync restore,
// `fsrestore run`, and what ends up on disk.
#include "tools/ProgramHarness.h"

#include "platform/messaging/TMMsg.h"
#include "stream/FileResult.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

using fsrtest::ProgramResult;
using fsrtest::Workplace;
using nlohmann::json;

namespace {

constexpr long long kJob = 1616;

std::string Xml(const std::string& source, const std::string& destination)
{
    return TMMsg::MapFilePath(source, destination).toXml();
}

struct stat Lstat(const std::string& path)
{
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

void SetMtime(const std::string& path, time_t t)
{
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
}

// The tree backed up as archive 1:
//   docs/ a.txt  sub/b.txt     pics/p.jpg     other/o.txt
// every file owned by 555:556.
struct SyncScene {
    Workplace w;
    std::string docsDest;  // an existing folder, owned 3201:3202
    std::string picsDest;  // does not exist before the job

    SyncScene()
    {
        fsrtest::Spit(w.settings(), fsrtest::Slurp(w.settings()) + "[EventManager]\nnDebugLevel=3\n");
        fsrtest::Spit(w.src() + "/docs/a.txt", "alpha\n");
        fsrtest::Spit(w.src() + "/docs/sub/b.txt", "bravo\n");
        fsrtest::Spit(w.src() + "/pics/p.jpg", "picture\n");
        fsrtest::Spit(w.src() + "/other/o.txt", "other\n");
        for (const char* f : {"docs/a.txt", "docs/sub/b.txt", "pics/p.jpg", "other/o.txt"})
            ::chown((w.src() + "/" + f).c_str(), 555, 556);
        w.backup(1, {w.src()});
        docsDest = w.root() + "/alice/Documents";
        picsDest = w.root() + "/pictures";
        std::filesystem::create_directories(docsDest);
        ::chown(docsDest.c_str(), 3201, 3202);
    }

    // In place (sync pairs name absolute folders), the covered paths selected.
    json syncJob(bool preserve)
    {
        json doc = w.jobDoc(kJob, {1});
        doc.erase("destination");
        doc["archives"][0]["select"] = {w.src() + "/docs", w.src() + "/pics"};
        doc["taskOptions"]["options"] = {
            {"0x1686915f", true},
            {"0x17f79268", preserve},
            {"0x5e93ea78", json::array({Xml(w.src() + "/docs", docsDest), Xml(w.src() + "/pics/", picsDest)})}};
        doc["settings"] = {{"FileSystemAgent", {{"RestoreUserGroupForSync", "1"}}}};
        return doc;
    }

    std::string settingsText() const { return fsrtest::Slurp(w.settings()); }
};

}  // namespace

TEST(SyncJobs, PairsGoToTheirFoldersOwnedByTheFolderOwner)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "owners can only be given as root";
    SyncScene s;
    const std::string job = s.w.writeJob(s.syncJob(false));
    ProgramResult r = fsrtest::RunProgram("fsrestore", {"run", job}, s.w.settings());
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    EXPECT_EQ(fsrtest::TreeBelow(s.docsDest), (std::vector<std::string>{"a.txt", "sub", "sub/b.txt"}));
    EXPECT_EQ(fsrtest::Slurp(s.docsDest + "/a.txt"), "alpha\n");
    EXPECT_EQ(fsrtest::Slurp(s.docsDest + "/sub/b.txt"), "bravo\n");
    EXPECT_EQ(fsrtest::TreeBelow(s.picsDest), (std::vector<std::string>{"p.jpg"}));
    for (const char* f : {"a.txt", "sub", "sub/b.txt"}) {
        SCOPED_TRACE(f);
        const struct stat st = Lstat(s.docsDest + "/" + f);
        EXPECT_EQ(st.st_uid, 3201u);
        EXPECT_EQ(st.st_gid, 3202u);
    }
    // A folder that did not exist has no owner to give: root's.
    EXPECT_EQ(Lstat(s.picsDest + "/p.jpg").st_uid, 0u);
    // The source tree itself was not written (the restore is in place).
    EXPECT_EQ(Lstat(s.w.src() + "/docs/a.txt").st_uid, 555u);
    // The job no longer tells sync scans that a restore runs.
    EXPECT_EQ(s.settingsText().find("sSyncRestoreInProgress"), std::string::npos);
    const std::string log = fsrtest::Slurp(s.w.base() + "/log/fsrestore.log");
    EXPECT_NE(log.find("SYNC_RESTORE initialized."), std::string::npos);
}

// Files changed on the destination after the last sync backup are kept:
// the restored copy becomes a conflict copy, a delete replay leaves them in
// place (0x17000040) and removes what did not change.
TEST(SyncJobs, PreservedModifiedFilesAndDeleteReplay)
{
    SyncScene s;
    // The last sync backup: the change time of its SyncContent.zbf.
    const std::string results = s.w.base() + "/jobresults/2/31";
    std::filesystem::create_directories(results);
    fsrtest::Spit(results + "/SyncContent.zbf", "");
    const time_t last = Lstat(results + "/SyncContent.zbf").st_ctime;

    fsrtest::Spit(s.docsDest + "/a.txt", "old alpha\n");
    SetMtime(s.docsDest + "/a.txt", last - 1000);
    fsrtest::Spit(s.docsDest + "/sub/b.txt", "local bravo\n");
    SetMtime(s.docsDest + "/sub/b.txt", last + 1000);
    fsrtest::Spit(s.docsDest + "/gone.txt", "gone\n");
    SetMtime(s.docsDest + "/gone.txt", last - 1000);
    fsrtest::Spit(s.docsDest + "/kept.txt", "changed here\n");
    SetMtime(s.docsDest + "/kept.txt", last + 1000);

    json doc = s.syncJob(true);
    doc["seekForm"] = "v10";
    doc["overwrite"] = "always";
    doc["deletes"] = {{{"path", s.w.src() + "/docs/gone.txt"}, {"directory", false}},
                      {{"path", s.w.src() + "/docs/kept.txt"}, {"directory", false}}};
    const std::string job = s.w.writeJob(doc);
    ProgramResult r = fsrtest::RunProgram("fsrestore", {"run", job}, s.w.settings());
    EXPECT_TRUE(r.status == 0 || r.status == 3) << r.out << r.err;

    EXPECT_EQ(fsrtest::Slurp(s.docsDest + "/a.txt"), "alpha\n");
    EXPECT_EQ(fsrtest::Slurp(s.docsDest + "/sub/b.txt"), "local bravo\n");
    bool conflictCopy = false;
    for (const std::string& name : fsrtest::TreeBelow(s.docsDest + "/sub"))
        if (name.find("zbconflict") != std::string::npos) {
            conflictCopy = true;
            EXPECT_EQ(fsrtest::Slurp(s.docsDest + "/sub/" + name), "bravo\n");
        }
    EXPECT_TRUE(conflictCopy);
    EXPECT_FALSE(std::filesystem::exists(s.docsDest + "/gone.txt"));
    EXPECT_EQ(fsrtest::Slurp(s.docsDest + "/kept.txt"), "changed here\n");
    const std::string resultsText = fsrtest::Slurp(s.w.resultsFile(kJob));
    bool keptLine = false;
    bool goneLine = false;
    std::istringstream lines(resultsText);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("/kept.txt ") != std::string::npos)
            keptLine = line.find(FsrEventText(0x17000040)) != std::string::npos;
        if (line.find("/gone.txt ") != std::string::npos)
            goneLine = true;
    }
    EXPECT_TRUE(keptLine) << resultsText;
    EXPECT_TRUE(goneLine) << resultsText;
    // The lock was held and given back: another job can take it now.
    const std::string log = fsrtest::Slurp(s.w.base() + "/log/fsrestore.log");
    EXPECT_NE(log.find("Suspending Sync Scan Check"), std::string::npos);
    EXPECT_NE(log.find("Resuming Sync Scan Check"), std::string::npos);
    EXPECT_NE(log.find("Using Last Sync BackupTime=" + std::to_string(static_cast<uint32_t>(last))),
              std::string::npos);
}

TEST(SyncJobs, LiveSyncJobRestoredToItsMappedPlaces)
{
    SyncScene s;
    const std::string replica = s.w.root() + "/replica";
    json doc = s.w.jobDoc(kJob, {1});
    doc.erase("destination");
    doc["archives"][0]["select"] = {s.w.src() + "/docs"};
    doc["taskOptions"]["jobOption"] = {{"liveSyncRestore", true},
                                       {"liveSyncPathMap", {{s.w.src() + "/docs/", replica + "/docs/"}}}};
    ProgramResult r = fsrtest::RunProgram("fsrestore", {"run", s.w.writeJob(doc)}, s.w.settings());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(fsrtest::TreeBelow(replica), (std::vector<std::string>{"docs", "docs/a.txt", "docs/sub",
                                                                     "docs/sub/b.txt"}));
    EXPECT_EQ(fsrtest::Slurp(replica + "/docs/sub/b.txt"), "bravo\n");
    const std::string log = fsrtest::Slurp(s.w.base() + "/log/fsrestore.log");
    EXPECT_NE(log.find("Enabling mapped restore for live sync replication."), std::string::npos);
}

TEST(SyncJobs, LiveSyncJobWithoutAUsableMapFails)
{
    struct Case {
        const char* label;
        json map;  // null: no map at all
        const char* logged;
    } cases[] = {
        {"empty map", json::object(), "Live sync restore path map is empty."},
        {"unreadable map", json::array({"/a", "/b"}), "Failed to retrieve live sync restore path mapping"},
        {"no map", nullptr, "Failed to retrieve live sync restore path mapping"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SyncScene s;
        json doc = s.w.jobDoc(kJob, {1});
        doc["taskOptions"]["jobOption"] = {{"liveSyncRestore", true}};
        if (!c.map.is_null())
            doc["taskOptions"]["jobOption"]["liveSyncPathMap"] = c.map;
        ProgramResult r = fsrtest::RunProgram("fsrestore", {"run", s.w.writeJob(doc)}, s.w.settings());
        EXPECT_NE(r.status, 0) << r.out << r.err;
        EXPECT_FALSE(std::filesystem::exists(s.w.dest()));
        const std::string log = fsrtest::Slurp(s.w.base() + "/log/fsrestore.log");
        EXPECT_NE(log.find(c.logged), std::string::npos);
    }
}

// A pair list the session cannot read fails the job at start-up: nothing
// is restored by the ordinary names, and sync scans are not left told that
// a restore runs.
TEST(SyncJobs, UndecodablePairFailsTheStartUp)
{
    SyncScene s;
    json doc = s.syncJob(false);
    doc["destination"] = s.w.dest();
    doc["taskOptions"]["options"]["0x5e93ea78"].push_back("<MapFilePath sourcePath=\"/x\"/>");
    ProgramResult r = fsrtest::RunProgram("fsrestore", {"run", s.w.writeJob(doc)}, s.w.settings());
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(std::filesystem::exists(s.w.dest()));
    EXPECT_TRUE(fsrtest::TreeBelow(s.docsDest).empty());
    EXPECT_EQ(s.settingsText().find("sSyncRestoreInProgress"), std::string::npos);
    const std::string log = fsrtest::Slurp(s.w.base() + "/log/fsrestore.log");
    EXPECT_NE(log.find("Critical error while initializing SYNC_RESTORE"), std::string::npos);
}
