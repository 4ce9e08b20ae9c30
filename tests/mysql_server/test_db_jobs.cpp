// Whole MySQL restore jobs against the real server: through `fsarchive`, the
// controlling peer and `fsrestore run` while the server runs and for a
// snapshot revert, and a redirected job over the real transport whose
// rewritten configuration the server then starts from.
#include "harness/SessionHarness.h"
#include "mysql_server/ServerEnvironment.h"
#include "platform/AppManager.h"
#include "platform/ZBPlatformInfo.h"
#include "session/FqnRestore.h"
#include "tools/ProgramHarness.h"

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
                              {"options", {{"0x127c15c8", 0}, {"0x8e66a87", revert}}}};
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
    // (That the peer is answered at the open is shown with the scripted
    // peer, in tests/control/test_snapshot_revert.cpp.)
    EXPECT_TRUE(fsrtest::TreeBelow(m_w.dest()).empty());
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

    void runJob(int restoreType)
    {
        const json map = json::array({{{"source", m_root + "/srcdata"}, {"destination", m_newData}},
                                      {{"source", m_root + "/src-db"}, {"destination", m_root + "/dst-db"}}});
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

}  // namespace
