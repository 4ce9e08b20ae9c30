// Whole MySQL restore jobs against the real server: through `fsarchive`, the
// controlling peer and `fsrestore run` while the server runs and for a
// snapshot revert, and a redirected job over the real transport whose
// rewritten configuration the server then starts from.
#include "harness/SessionHarness.h"
#include "mysql_server/ServerEnvironment.h"
#include "platform/apps/AppManager.h"
#include "platform/records/ZBPlatformInfo.h"
#include "session/FqnRestore.h"
#include "platform/store/ArchiveStore.h"
#include "tools/ProgramHarness.h"
#include "tools/fsarchive/IndexFileForm.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

using namespace std::chrono_literals;
using fsrtest::TheServer;
using nlohmann::json;

namespace {

constexpr const char* kRunningText =
    "Restoring from snap based backup, the destination MySQL server should be offline. Please shutdown the server "
    "and resume the job.";

std::vector<json> JournalOf(const std::string& path, const char* kind)
{
    std::vector<json> out;
    std::istringstream in(fsrtest::Slurp(path));
    for (std::string line; std::getline(in, line);) {
        json rec = json::parse(line, nullptr, false);
        if (rec.is_object() && rec.value("kind", "") == kind)
            out.push_back(rec);
    }
    return out;
}

// A MySQL job of the programs: a backed-up tree, the destination instance's
// record in the workplace's own store, and the task of the job.
class MySqlProgramJob : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "instance records must be owned by root";
        ASSERT_TRUE(TheServer().running());
        fsrtest::Spit(m_w.src() + "/ibdata1", "innodb pages\n");
        ASSERT_EQ(::mkdir((m_w.src() + "/db1").c_str(), 0755), 0);
        fsrtest::Spit(m_w.src() + "/db1/t1.ibd", "table pages\n");
        m_w.backup(1, {m_w.src()});
        // The records and their password key in the workplace's base.
        ZBPlatformInfo::setSettingsPath(m_w.settings());
        fsrtest::MySqlRecordSpec spec;
        spec.instanceId = fsrtest::kInstanceId;
        spec.password = fsrtest::kAdminPassword;
        spec.socketFile = TheServer().socket();
        spec.dataPath = TheServer().dataDir();
        const bool written = fsrtest::WriteMySqlRecords(spec);
        ZBPlatformInfo::setSettingsPath("");
        ASSERT_TRUE(written);
    }
    void TearDown() override
    {
        if (!TheServer().running()) {
            std::string why;
            ASSERT_TRUE(fsrtest::RestartServer(why)) << why;
        }
    }

    fsrtest::ProgramResult run(bool revert)
    {
        json doc = m_w.jobDoc(kJob, {1});
        doc["appType"] = 104;
        doc["taskOptions"] = {{"destinationInstanceId", fsrtest::kInstanceId},
                              {"toTime", 0},
                              {"options", {{"0x127c15c8", 0}, {"0x8e66a87", revert}, {"0x16e40911", false}}}};
        const std::string job = m_w.writeJob(doc);
        return fsrtest::RunProgram("fsrestore", {"run", job}, m_w.settings());
    }

    bool causeWithCode(const char* code, json* found = nullptr)
    {
        for (const json& c : JournalOf(m_w.journal(kJob), "pendingCause")) {
            if (c.value("code", "") == code) {
                if (found)
                    *found = c;
                return true;
            }
        }
        return false;
    }

    static constexpr long long kJob = 8101;
    fsrtest::Workplace m_w;
};

TEST_F(MySqlProgramJob, ARunningServerFailsTheJobBeforeAnythingIsWritten)
{
    const fsrtest::ProgramResult r = run(false);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    json cause;
    ASSERT_TRUE(causeWithCode("0x57000056", &cause)) << fsrtest::Slurp(m_w.journal(kJob));
    ASSERT_EQ(cause["args"].size(), 1u);
    EXPECT_EQ(cause["args"][0]["value"], kRunningText);
    EXPECT_TRUE(fsrtest::TreeBelow(m_w.dest()).empty());
    EXPECT_TRUE(TheServer().running()) << "the server is left running";
}

TEST_F(MySqlProgramJob, ARevertStopsTheServerAndFailsAtOpenWithoutSnapshots)
{
    const fsrtest::ProgramResult r = run(true);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The job start stopped the server: its process has ended.
    EXPECT_TRUE(fsrtest::WaitFor([] { return TheServer().processEnded(); }, 60000ms));
    EXPECT_FALSE(causeWithCode("0x57000056"));
    EXPECT_TRUE(causeWithCode("0x17000075")) << fsrtest::Slurp(m_w.journal(kJob));
    // (The archive was written without --snapshot: the store has no
    // snapshot set for it. That the open gets no answer is shown with the
    // scripted peer, in tests/control/test_snapshot_revert.cpp.)
    EXPECT_TRUE(fsrtest::TreeBelow(m_w.dest()).empty());
}

// With the destination server stopped, the job restores the data files:
// the backup keeps the master info and configuration of its job in the
// index, the job fetches them into the default subclient's directory, and
// its end marks the instance's subclients for a full backup.
TEST_F(MySqlProgramJob, AStoppedServerLetsTheDataFilesBeRestored)
{
    // The backup of a MySQL job, with its two index files.
    const std::string kept = m_w.root() + "/kept";
    ASSERT_EQ(::mkdir(kept.c_str(), 0700), 0);
    fsrtest::Spit(kept + "/zb_master_1.info", "master-log-file=binlog.000001\n");
    fsrtest::Spit(kept + "/zb_my_1.cnf", "[mysqld]\ndatadir=" + TheServer().dataDir() + "\n");
    const fsrtest::ProgramResult backup = fsrtest::RunProgram(
        "fsarchive",
        {"create", "--store", m_w.store(), "--id", "1", "--replace", "--app-type", "104", "--index-file",
         kept + "/zb_master_1.info", "--index-file", kept + "/zb_my_1.cnf", m_w.src()},
        m_w.settings());
    ASSERT_EQ(backup.status, 0) << backup.out << backup.err;

    // The job's subclient (the peer's application number 1) is the
    // instance's default one, with a backup time; its directory receives
    // the index files. The workplace's own client owns the instance.
    const std::string subclientDir = m_w.root() + "/subclient-meta";
    // (The session's log names each message it processes.)
    fsrtest::Spit(m_w.settings(),
                  fsrtest::Slurp(m_w.settings()) + "nClientId=3\n[EventManager]\nnDebugLevel=2\n");
    ZBPlatformInfo::setSettingsPath(m_w.settings());
    const json rec = {{"subclientId", 1},
                      {"instanceId", fsrtest::kInstanceId},
                      {"backupSetId", 11},
                      {"name", "default"},
                      {"default", true},
                      {"subclientDir", subclientDir},
                      {"backupTimes", {{"1", 1765000000}}}};
    const bool written = AppStore::writeRecord(AppStore::subclientPath(1), rec.dump());
    ZBPlatformInfo::setSettingsPath("");
    ASSERT_TRUE(written);

    TheServer().Stop();
    ASSERT_FALSE(TheServer().running());
    const fsrtest::ProgramResult r = run(false);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(fsrtest::TreeBelow(m_w.dest()),
              (std::vector<std::string>{"src", "src/db1", "src/db1/t1.ibd", "src/ibdata1"}));
    EXPECT_EQ(fsrtest::Slurp(m_w.dest() + "/src/ibdata1"), "innodb pages\n");
    EXPECT_EQ(fsrtest::Slurp(m_w.dest() + "/src/db1/t1.ibd"), "table pages\n");
    EXPECT_FALSE(causeWithCode("0x57000056")) << fsrtest::Slurp(m_w.journal(kJob));
    EXPECT_EQ(fsrtest::TreeBelow(subclientDir), (std::vector<std::string>{"zb_master_1.info", "zb_my_1.cnf"}));
    EXPECT_EQ(fsrtest::Slurp(subclientDir + "/zb_master_1.info"), "master-log-file=binlog.000001\n");
    struct stat st;
    ASSERT_EQ(::stat(subclientDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    ZBPlatformInfo::setSettingsPath(m_w.settings());
    long long when = 0;
    const int marked = Subclient(1).getBackupTime(1, when);
    ZBPlatformInfo::setSettingsPath("");
    EXPECT_EQ(marked, 1) << "the subclient's backup time is removed at job end";

    // The peer frames the job: its start after the source paths, before
    // any archive opens; its end after the archive, before the restore end.
    const std::string log = fsrtest::Slurp(m_w.base() + "/log/fsrestore.log");
    size_t at = 0;
    for (const char* step : {"Processing FSR_MSG_SRC_PATH", "Processing FSR_JOB_START",
                             "Processing FSR_MSG_OPEN_ARCHIVE", "Processing FSR_MSG_CLOSE_ARCHIVE",
                             "Processing FSR_JOB_END", "Processing FSR_MSG_RESTORE_END"}) {
        const size_t found = log.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << " in order";
        at = found + 1;
    }
    // TearDown starts the server again.
}

// ---- a redirected restore ----

// The redirect fix-ups at job end, over the real transport with the
// scripted peer: the links of the new data directory and the destination's
// configuration are re-pointed, and a server started from that
// configuration serves the new data directory.
class MySqlRedirectJob : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "instance records must be owned by root";
        std::string why;
        ASSERT_TRUE(m_newServer.Install(why)) << why;
        m_root = m_scratch.path();
        m_newData = m_newServer.dataDir();
        m_cnf = m_root + "/my.cnf";
        for (const char* d : {"/srcdata", "/olddest", "/src-db", "/dst-db"})
            ASSERT_EQ(::mkdir((m_root + d).c_str(), 0755), 0) << d;
        // The restored data directory holds a link into a source directory.
        ASSERT_EQ(::symlink((m_root + "/src-db/").c_str(), (m_newData + "/linked_db").c_str()), 0);
        fsrtest::Spit(m_cnf, "[mysqld]\n"
                             "datadir=" + m_root + "/olddest\n"
                             "socket=" + m_newServer.socket() + "\n"
                             "pid-file=" + m_newServer.runDir() + "/mysqld.pid\n"
                             "log-error=" + m_newServer.runDir() + "/error.log\n"
                             "skip-networking\n"
                             "innodb-log-file-size=8M\n"
                             "innodb-buffer-pool-size=16M\n");
        ::chmod(m_cnf.c_str(), 0644);

        m_env.setting("Base", "nClientId", "3");
        fsrtest::MySqlRecordSpec spec;
        spec.clientId = 3;
        spec.instanceId = 7;
        spec.socketFile = TheServer().socket();
        spec.dataDirText = "datadir:" + m_root + "/srcdata;usergroup:mysql#mysql;";
        ASSERT_TRUE(fsrtest::WriteMySqlRecords(spec));
        spec.instanceId = 8;
        spec.socketFile = m_newServer.socket();  // not running: the server is down
        spec.configFile = m_cnf;
        spec.dataDirText = "usergroup:mysql#mysql;datadir:" + m_root + "/olddest;";
        ASSERT_TRUE(fsrtest::WriteMySqlRecords(spec));
        markBackedUp();
    }

    void markBackedUp()
    {
        for (unsigned long id : {21ul, 22ul}) {
            json rec = {{"subclientId", id},           {"instanceId", 8}, {"backupSetId", 11},
                        {"name", "sc" + std::to_string(id)}, {"backupTimes", {{"1", 1765000000}}}};
            ASSERT_TRUE(AppStore::writeRecord(AppStore::subclientPath(id), rec.dump()));
        }
    }

    bool backedUp(unsigned long id)
    {
        long long when = 0;
        return Subclient(id).getBackupTime(1, when) == 0;
    }

    json sourceMap(const std::string& sourceDataDir) const
    {
        return json::array({{{"source", sourceDataDir}, {"destination", m_newData}},
                            {{"source", m_root + "/src-db"}, {"destination", m_root + "/dst-db"}}});
    }

    void runJob(int restoreType) { runJob(restoreType, sourceMap(m_root + "/srcdata")); }
    void runJob(int restoreType, const json& map)
    {
        m_env.taskOptions(kJob, {{"sourceInstanceId", 7},
                                 {"destinationInstanceId", 8},
                                 {"toTime", 0},
                                 {"options",
                                  {{"0x127c15c8", restoreType},
                                   {"0x8e66a87", false},
                                   {"0x16e40911", true},
                                   {"0x16e40912", map}}}});
        fsrtest::SessionRun run;
        FSRInitData init = fsrtest::MakeInitData(kJob, 104);
        init.fenwoldNumber = 2;
        init.appNumber = 21;
        ASSERT_TRUE(run.startJob(init));
        ASSERT_TRUE(run.peer().sendSetParams(m_newData.c_str(), 1, 0x20));
        ASSERT_TRUE(run.peer().sendSrcPath(0, 0, (m_root + "/srcdata").c_str()));
        ASSERT_TRUE(run.peer().send(FSR_JOB_START));
        ASSERT_TRUE(run.peer().send(FSR_JOB_END));
        ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
        ASSERT_TRUE(run.finished());
        EXPECT_FALSE(run.session().hasFatalError()) << run.session().getFailureReason();
        EXPECT_TRUE(m_env.journal("pendingCause").empty());
    }

    static constexpr long long kJob = 8105;
    fsrtest::TestEnvironment m_env;
    fsrtest::TempDir m_scratch;
    fsrtest::MariaDbServer m_newServer;
    std::string m_root, m_newData, m_cnf;
};

TEST_F(MySqlRedirectJob, RepointsLinksAndConfigurationAndTheServerServesTheNewDirectory)
{
    runJob(0);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(m_newData + "/linked_db", ec).string(), m_root + "/dst-db");
    const std::string cnf = fsrtest::Slurp(m_cnf);
    EXPECT_NE(cnf.find("\ndatadir=" + m_newData + "\n"), std::string::npos) << cnf;
    EXPECT_EQ(cnf.find("olddest"), std::string::npos) << cnf;
    struct stat st;
    ASSERT_EQ(::stat(m_cnf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(backedUp(21));
    EXPECT_FALSE(backedUp(22));

    std::string why, out;
    ASSERT_TRUE(m_newServer.StartWithDefaultsFile(m_cnf, why)) << why;
    ASSERT_TRUE(m_newServer.Sql("SELECT @@datadir", out, why)) << why;
    EXPECT_EQ(out, m_newData + "/\n");
    m_newServer.Stop();

    // Restore type 1 (do not recover): the fix-ups run, no subclient is marked.
    markBackedUp();
    runJob(1);
    EXPECT_TRUE(backedUp(21));
    EXPECT_TRUE(backedUp(22));
}

// The source data directory was a link when it was backed up: the backup
// kept where it pointed as an index item, and the redirect map names that
// physical directory. The job end finds it through the index.
TEST_F(MySqlRedirectJob, FindsThePhysicalDataDirectoryThroughTheIndex)
{
    const std::string physical = m_root + "/physdata";
    const std::string linked = m_root + "/srclink";
    ASSERT_EQ(::mkdir(physical.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(physical.c_str(), linked.c_str()), 0);
    IndexFileOptions index;
    index.store = ArchiveStore::defaultDirectory();
    index.archiveId = 1;
    index.roots = {linked};
    std::filesystem::create_directories(index.store);
    uint64_t kept = 0;
    ASSERT_FALSE(FsrKeepArchiveIndex(index, kept).IsError());
    ASSERT_EQ(kept, 1u);

    // Only the physical directory is in the map: the source data directory
    // of the instance's record would find nothing there.
    runJob(0, sourceMap(physical));
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(m_newData + "/linked_db", ec).string(), m_root + "/dst-db");
    const std::string cnf = fsrtest::Slurp(m_cnf);
    EXPECT_NE(cnf.find("\ndatadir=" + m_newData + "\n"), std::string::npos) << cnf;
    EXPECT_TRUE(m_env.logged("The Physical data directory [" + physical + "] "));
}

}  // namespace
