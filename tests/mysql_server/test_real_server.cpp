// The MySQL information object against a real server: initialisation and
// its option file, liveness, queries, binary logs, schema checks, discovery
// and, last, stopping the server.
#include "MySql/GetMySqlInfo.h"
#include "harness/ServerProcess.h"
#include "mysql_server/ServerEnvironment.h"
#include "platform/apps/AppManager.h"
#include "platform/records/JobClient.h"
#include "platform/host/ZBPassword.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

using fsrtest::TheServer;

namespace {

// Goes through the harness and not through the object under test, so its answers can serve as the
// reference. Each row ends in a newline: a single 1 comes back as "1\n".
std::string RootSql(const std::string& statements)
{
    return fsrtest::SqlAnswer(TheServer(), statements);
}

// Uses lstat, so a link whose target is missing still counts as existing. Any failure of the call
// counts as absent.
bool Exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Every test gets a database of its own, dropped afterwards.
class RealServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TheServer().running()) << "an earlier test left the server stopped";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Gives for example t_BinaryLogOperations. Tests derive further names from it by adding
        // endings such as _manual or _schema.
        m_db = std::string("t_") + info->name();
        // Names of parameterised tests contain slashes, and the records use a leading slash to
        // mark a database name.
        std::replace(m_db.begin(), m_db.end(), '/', '_');
        RootSql("DROP DATABASE IF EXISTS `" + m_db + "`; CREATE DATABASE `" + m_db + "`");
        // gtest builds a new fixture for each test, so every test starts with a freshly
        // initialised object.
        ASSERT_EQ(m_info.Init(static_cast<long>(fsrtest::kInstanceId)), 0);
    }
    void TearDown() override
    {
        // A test may end with the server down, and then there is nothing to send the statement to.
        if (TheServer().running())
            RootSql("DROP DATABASE IF EXISTS `" + m_db + "`");
    }

    std::string m_db;
    GetMySqlInfo m_info;
};

// Follows the file through the three ways it goes away: replaced by another Init, removed with its
// object, and deleted on request.
TEST_F(RealServer, InitWritesTheOptionFileOnlyWhileInitialised)
{
    const std::string first = m_info.getOptionFile();
    struct stat st;
    ASSERT_EQ(::lstat(first.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The file holds the password in clear text, so nobody but its owner may read it.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    std::ifstream in(first);
    std::stringstream content;
    content << in.rdbuf();
    // The password is p'a\ss"x y. Inside the single quotes of the file, the quote and the
    // backslash each get a backslash in front, while the double quote and the blank stay as they
    // are.
    EXPECT_EQ(content.str(), "[client]\npassword='p\\'a\\\\ss\"x y'\n");

    // A second Init writes a new file and removes the first.
    ASSERT_EQ(m_info.Init(static_cast<long>(fsrtest::kInstanceId)), 0);
    EXPECT_NE(m_info.getOptionFile(), first);
    EXPECT_FALSE(Exists(first));
    EXPECT_TRUE(Exists(m_info.getOptionFile()));

    // Declared outside the block so that the path can still be checked after the object that made
    // the file is destroyed.
    std::string kept;
    {
        GetMySqlInfo other;
        ASSERT_EQ(other.Init(static_cast<long>(fsrtest::kInstanceId)), 0);
        kept = other.getOptionFile();
        EXPECT_EQ(other.PingServer(), GetMySqlInfo::kPingAlive);
    }
    EXPECT_FALSE(Exists(kept));
    ASSERT_EQ(m_info.DeleteConfFile(), 0);
    EXPECT_FALSE(m_info.isInitialized());
    std::string out;
    // The server is still up. The command fails because the object has given up its option file.
    EXPECT_EQ(m_info.executeMySqlCommand("SELECT 1", out, 0), -1);
}

TEST_F(RealServer, PingTellsAliveFromRefusedLogin)
{
    EXPECT_EQ(m_info.PingServer(), GetMySqlInfo::kPingAlive);

    // The same server with a wrong password: the client exits 0 and prints
    // nothing, which is neither alive nor down.
    fsrtest::MySqlRecordSpec spec;
    // A separate instance number leaves the good record, instance 7, in place for m_info.
    spec.instanceId = 8;
    spec.password = "not the password";
    spec.socketFile = TheServer().socket();
    ASSERT_TRUE(fsrtest::WriteMySqlRecords(spec));
    GetMySqlInfo wrong;
    ASSERT_EQ(wrong.Init(8L), 0);
    EXPECT_EQ(wrong.PingServer(), GetMySqlInfo::kPingUnknown);
    // Nor is it stopped as if it were down.
    EXPECT_EQ(wrong.StopServerFn(nullptr), -1);
    // Both checks are needed: the process must have survived the refused stop, and the correct
    // login must still work.
    EXPECT_TRUE(TheServer().running());
    EXPECT_EQ(m_info.PingServer(), GetMySqlInfo::kPingAlive);
}

TEST_F(RealServer, StatementsReachTheServerWhole)
{
    // The cases carry blanks, both kinds of quotes and escapes, any of which would be lost if the
    // statement were split or unquoted on the way. Output has no column names; a tab separates
    // columns and a newline ends each row, so the fourth case gives it's, a tab, then say "hi".
    const struct {
        const char* sql;
        const char* expected;
    } cases[] = {
        {"SELECT 1", "1\n"},
        {"SELECT 'two words'", "two words\n"},
        {"SELECT \"double quoted\"", "double quoted\n"},
        {"SELECT 'it''s', \"say \\\"hi\\\"\"", "it's\tsay \"hi\"\n"},
        {"SELECT 1 UNION SELECT 2", "1\n2\n"},
        {"DO 1", ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(m_info.executeMySqlCommand(c.sql, out, 0), 0) << c.sql << ": " << m_info.getErrMsg();
        EXPECT_EQ(out, c.expected) << c.sql;
    }
}

TEST_F(RealServer, QueriesAnswerAsTheServerDoes)
{
    // The test server opens no port.
    EXPECT_EQ(RootSql("select @@skip_networking"), "1\n");
    std::string value;
    ASSERT_EQ(m_info.QueryVariable("log_bin", value), 0);
    EXPECT_EQ(value, "ON");
    // An unknown variable is no error. The value still holds "ON" or the like from the query
    // before, so this also shows that it gets emptied.
    ASSERT_EQ(m_info.QueryVariable("no_such_variable_here", value), 0);
    EXPECT_EQ(value, "");
    ASSERT_EQ(m_info.QueryVariable("datadir", value), 0);
    // The server reports its data directory with a slash at the end, which dataDir() does not
    // have.
    EXPECT_EQ(value, TheServer().dataDir() + "/");

    std::string full = RootSql("select @@version");
    std::string version;
    ASSERT_EQ(m_info.getVersionFromServer(version), 0);
    // The server answers in the form 10.x.y-MariaDB, and only the part before the first dash is
    // expected.
    EXPECT_EQ(version, full.substr(0, full.find('-')));
    EXPECT_EQ(version.find('\n'), std::string::npos);

    bool maria = false;
    ASSERT_EQ(m_info.isMariaDb(maria), 0);
    EXPECT_TRUE(maria);

    long long packet = 0;
    ASSERT_EQ(m_info.GetMaxAllowedPacket(packet), 0);
    EXPECT_EQ(std::to_string(packet) + "\n", RootSql("select @@max_allowed_packet"));

    // Starts as the opposite of the expected answer, so a call that leaves it untouched fails the
    // test.
    bool commandMode = true;
    ASSERT_EQ(getGetMySqlInfoMode(static_cast<long>(fsrtest::kInstanceId), commandMode), 0);
    EXPECT_FALSE(commandMode);  // 10.x is past 5.1
}

TEST_F(RealServer, DatabaseListPresenceAndProperties)
{
    // Names come back with a slash in front. The mysql database is listed, whereas the two schemas
    // that hold no files to back up are left out.
    std::list<std::string> dbs;
    ASSERT_EQ(m_info.FetchDBList(dbs), 0);
    EXPECT_NE(std::find(dbs.begin(), dbs.end(), "/" + m_db), dbs.end());
    EXPECT_NE(std::find(dbs.begin(), dbs.end(), "/mysql"), dbs.end());
    EXPECT_EQ(std::find(dbs.begin(), dbs.end(), "/information_schema"), dbs.end());
    EXPECT_EQ(std::find(dbs.begin(), dbs.end(), "/performance_schema"), dbs.end());

    // "_" and "%" match themselves only; a quote does not end the literal.
    RootSql("CREATE DATABASE `p1xq`; CREATE DATABASE `r%s`; CREATE DATABASE `it's`");
    // As LIKE patterns, p1_q and p1% would match p1xq, and r_s would match r%s. The last name
    // would make the condition true for every row if its first quote closed the literal.
    const struct {
        const char* name;
        bool present;
    } cases[] = {{"p1xq", true}, {"p1_q", false}, {"p1%", false}, {"r%s", true},
                 {"r_s", false}, {"it's", true},  {"it", false},  {"' OR '1'='1", false}};
    for (const auto& c : cases) {
        std::string name = c.name;
        // Preset to the wrong answer, so that only a value really written by the call can pass.
        bool present = !c.present;
        ASSERT_EQ(m_info.CheckDBPresence(name, present), 0) << c.name;
        EXPECT_EQ(present, c.present) << c.name;
    }
    RootSql("DROP DATABASE `p1xq`; DROP DATABASE `r%s`; DROP DATABASE `it's`");

    // Both start with values that cannot be right, to show that a database without tables sets
    // them to "0" and 0 instead of leaving them alone.
    std::string created = "x";
    unsigned long long size = 99;
    ASSERT_EQ(m_info.getDBProps(m_db, created, size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(created, "0");
    RootSql("CREATE TABLE `" + m_db + "`.t (i INT, s VARCHAR(100)) ENGINE=InnoDB; INSERT INTO `" + m_db +
            "`.t VALUES (1, REPEAT('a', 100))");
    ASSERT_EQ(m_info.getDBProps(m_db, created, size), 0);
    EXPECT_GT(size, 0u);
    // The reference answer ends in a newline, so it is cut to the length of the value it is
    // compared with.
    EXPECT_EQ(created, RootSql("SELECT MIN(create_time) FROM information_schema.TABLES WHERE table_schema='" + m_db +
                               "'")
                           .substr(0, created.size()));
}

TEST_F(RealServer, CreateAndDropDatabases)
{
    // The backtick is the character that quotes identifiers, so CreateDB and DropDB must double it
    // for the name to survive.
    const std::string name = m_db + "_new`one";
    ASSERT_EQ(m_info.CreateDB(name), 0) << m_info.getErrMsg();
    EXPECT_EQ(m_info.CreateDB(name), 0);  // IF NOT EXISTS
    std::string copy = name;
    bool present = false;
    ASSERT_EQ(m_info.CheckDBPresence(copy, present), 0);
    EXPECT_TRUE(present);
    EXPECT_EQ(m_info.DropDB(name), 0);
    // A missing database: the server's error 1008, read past the echoed
    // statement, counts as success.
    EXPECT_EQ(m_info.DropDB(name), 0);
    // Success does not clear the error: the code and message of the forgiven failure can still be
    // read.
    EXPECT_EQ(m_info.getErrCode(), 1008);
    EXPECT_NE(m_info.getErrMsg().find("ERROR 1008"), std::string::npos);
    // Any other failure does not.
    EXPECT_EQ(m_info.DropDB(std::string("nul\0name", 8)), -1);  // cannot be quoted
    std::string out;
    EXPECT_EQ(m_info.executeMySqlCommand("SHOW TABLES FROM no_db_here", out, 0), -1);
    // 1049 is the server's code for an unknown database.
    EXPECT_EQ(m_info.getErrCode(), 1049);
    EXPECT_EQ(m_info.createDatabaseUsingSchema("CREATE DATABASE `" + m_db + "_schema`"), 0);
    EXPECT_EQ(m_info.DropDB(m_db + "_schema"), 0);
}

TEST_F(RealServer, BinaryLogOperations)
{
    // Holds because the server of this program is started with --log-bin, also after a restart.
    EXPECT_EQ(m_info.FindBinLogStatus(), 1);
    std::string dir;
    ASSERT_EQ(m_info.GetLogBinPath(dir), 0);
    // The option names dataDir()/binlog. Only the directory is returned, without the base name of
    // the logs.
    EXPECT_EQ(dir, TheServer().dataDir());

    std::list<std::string> logs;
    long first = -1, last = -1;
    ASSERT_EQ(m_info.FindMasterLogs(logs, &first, &last), 0);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back().rfind("binlog.", 0), 0u);
    // The number is what follows the last dot, read as decimal: binlog.000012 gives 12.
    EXPECT_EQ(last, std::atol(logs.back().c_str() + logs.back().rfind('.') + 1));
    EXPECT_LE(first, last);

    // Flushing starts a new log, which becomes the last one.
    std::list<std::string> after;
    ASSERT_EQ(m_info.FindMasterLogs(after, true), 0);
    long first2 = -1, last2 = -1;
    std::list<std::string> again;
    ASSERT_EQ(m_info.FindMasterLogs(again, &first2, &last2), 0);
    // Exactly one flush lies between the two listings, so the number has grown by one.
    EXPECT_EQ(last2, last + 1);

    ASSERT_EQ(m_info.LastLogName(), 0);
    // Purging removes the logs before the named one and keeps that one, so naming the last leaves
    // a list of one.
    ASSERT_EQ(m_info.PurgeLogsTo(again.back()), 0) << m_info.getErrMsg();
    std::list<std::string> purged;
    ASSERT_EQ(m_info.FindMasterLogs(purged, false), 0);
    EXPECT_EQ(purged, std::list<std::string>{again.back()});
}

TEST_F(RealServer, EnginesAndTableSpaces)
{
    bool allInno = false;
    ASSERT_EQ(m_info.isUsesInnoDBEngine(m_db, allInno), 0);
    EXPECT_TRUE(allInno);  // no tables at all
    // The table statements run with their database selected.
    ASSERT_EQ(m_info.createTableUsingSchema(m_db, "CREATE TABLE t1 (i INT) ENGINE=InnoDB"), 0) << m_info.getErrMsg();
    bool filePerTable = false;
    ASSERT_EQ(m_info.checkInnoDbFilePerTable(m_db, filePerTable), 0) << m_info.getErrMsg();
    EXPECT_TRUE(filePerTable);
    // Discarding deletes the table's own data file, which is what makes the import below fail.
    ASSERT_EQ(m_info.discardTableSpace(m_db, "t1"), 0) << m_info.getErrMsg();
    EXPECT_EQ(m_info.importTableSpace(m_db, "t1"), -1);  // nothing to import: the server refuses
    EXPECT_NE(m_info.getErrCode(), 0);

    // One table of another engine is enough to turn the answer to false, although t1 is still
    // InnoDB.
    ASSERT_EQ(m_info.createTableUsingSchema(m_db, "CREATE TABLE t2 (i INT) ENGINE=MyISAM"), 0);
    ASSERT_EQ(m_info.isUsesInnoDBEngine(m_db, allInno), 0);
    EXPECT_FALSE(allInno);
    filePerTable = true;
    ASSERT_EQ(m_info.checkInnoDbFilePerTable(m_db, filePerTable), 0);
    EXPECT_TRUE(filePerTable);  // left as the caller set it
    // The database is selected before the statement runs, so a missing one fails the call.
    EXPECT_EQ(m_info.createTableUsingSchema(m_db + "_missing", "CREATE TABLE t (i INT)"), -1);

    // This changes the server-wide setting, which is why it is read back over another connection
    // and then put back to 1 for the tests that follow.
    ASSERT_EQ(m_info.setForeignKeyConstraint(0), 0);
    EXPECT_EQ(RootSql("select @@global.foreign_key_checks"), "0\n");
    ASSERT_EQ(m_info.setForeignKeyConstraint(1), 0);
    EXPECT_EQ(RootSql("select @@global.foreign_key_checks"), "1\n");
}

// Database names with quotes and ";" as literals in statements, with and
// without NO_BACKSLASH_ESCAPES: each is read as the name itself, and none
// ends its literal early to add a statement of its own.
TEST_F(RealServer, NamesStayInsideTheirLiteralsInEitherQuotingMode)
{
    const std::string before = RootSql("SELECT @@GLOBAL.sql_mode");
    const std::string mode = before.substr(0, before.find('\n'));
    // A failed ASSERT returns from the test at once. The destructor still restores the mode then,
    // so later tests do not run under the changed one.
    struct ModeBack {
        std::string mode;
        ~ModeBack() { RootSql("SET GLOBAL sql_mode = '" + mode + "'"); }
    } back{mode};
    // Each name attacks another way of quoting. The first two close a plain literal. The third
    // turns an escape by backslash against itself, since its own backslash can pair with the added
    // one. The fourth holds doubled quotes, which must not be read back as single ones.
    const char* const names[] = {
        "a') AS t;CREATE DATABASE inj_a;-- x",
        "b';CREATE DATABASE inj_b;-- x",
        "c\\';CREATE DATABASE inj_c;-- x",
        "d'' OR ''1''=''1",
    };
    for (const std::string& sqlMode : {std::string(), std::string("NO_BACKSLASH_ESCAPES")}) {
        SCOPED_TRACE(sqlMode.empty() ? "backslash escapes" : "NO_BACKSLASH_ESCAPES");
        // Every connection from here on, the information object's included.
        RootSql("SET GLOBAL sql_mode = '" + sqlMode + "'");
        ASSERT_EQ(RootSql("SELECT @@GLOBAL.sql_mode"), sqlMode + "\n");
        for (const std::string name : names) {
            RootSql("CREATE DATABASE `" + name + "`; CREATE TABLE `" + name + "`.t (i INT) ENGINE=MyISAM");
            std::string copy = name;
            bool present = false;
            ASSERT_EQ(m_info.CheckDBPresence(copy, present), 0) << name;
            EXPECT_TRUE(present) << name;
            // A name that matched nothing would give true, as for a database without tables. The
            // MyISAM table makes false the answer that proves the name was found.
            bool allInno = true;
            ASSERT_EQ(m_info.isUsesInnoDBEngine(name, allInno), 0) << name;
            EXPECT_FALSE(allInno) << name;
            std::string created;
            unsigned long long size = 0;
            ASSERT_EQ(m_info.getDBProps(name, created, size), 0) << name;
            // "0" is the answer for no tables, so any other value shows that the name reached the
            // right database.
            EXPECT_NE(created, "0") << name;
            bool filePerTable = true;
            EXPECT_EQ(m_info.checkInnoDbFilePerTable(name, filePerTable), 0) << name;
            RootSql("DROP DATABASE `" + name + "`");
            copy = name;
            ASSERT_EQ(m_info.CheckDBPresence(copy, present), 0) << name;
            EXPECT_FALSE(present) << name;
        }
        // A statement that broke out of its literal would have left inj_a, inj_b or inj_c behind.
        EXPECT_EQ(RootSql("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE 'inj%'"), "0\n");
    }
}

TEST_F(RealServer, ReplicationStatusOfAServerThatIsNoReplica)
{
    // The start values tell apart what a failed call writes: running is set to false, while status
    // keeps the caller's 5.
    bool running = true, partial = false;
    int status = 5;
    std::string message;
    EXPECT_EQ(m_info.getReplicationStatus(running, partial, status, message), -1);
    EXPECT_FALSE(running);
    EXPECT_EQ(status, 5);
}

TEST_F(RealServer, DataPathsAreTheServersOwn)
{
    std::map<std::string, std::string> paths;
    ASSERT_EQ(m_info.FindAllDatabasePaths(paths), 0);
    EXPECT_EQ(paths["datadir"], TheServer().dataDir() + "/");
    MySqlInstance inst(fsrtest::kInstanceId);
    std::string text;
    ASSERT_EQ(inst.getMySqlDataDir(text), 0);
    struct stat st;
    ASSERT_EQ(::stat(TheServer().dataDir().c_str(), &st), 0);
    std::string user, group;
    ASSERT_EQ(GetMySqlInfo::getUserGroupOfPath(TheServer().dataDir(), user), 0);
    // Here the directory has no slash at the end, and the owner follows as a second field:
    // datadir:DIR;usergroup:USER#GROUP;
    EXPECT_EQ(text, "datadir:" + TheServer().dataDir() + ";" + user);
    // Under root the data directory belongs to a fixed account, so the text is known in advance.
    // For other users it depends on who runs the test.
    if (::geteuid() == 0) {
        EXPECT_EQ(user, "usergroup:nobody#nogroup;");
    }
}

// A backup set with the default subclient (auto-discovery on) and one other.
class Discovery : public RealServer {
protected:
    void SetUp() override
    {
        // Must come first: it names and creates m_db, which the records and statements below use.
        RealServer::SetUp();
        // The number tells whether discovery added the database (1) or a user did (0). The _gone
        // one is never created on the server, which makes it the deleted database of the test.
        writeSubclient(21, "default", true, {{"/" + m_db + "_gone", 1}, {"/" + m_db + "_manual", 0}, {"/mysql", 0}});
        writeSubclient(22, "other", false, {{"/" + m_db + "_elsewhere", 0}});
        // The row gives the database a size above zero, and m_db is missing from both records, so
        // it counts as new.
        RootSql("CREATE DATABASE `" + m_db + "_manual`; CREATE TABLE `" + m_db + "`.t (i INT); INSERT INTO `" + m_db +
                "`.t VALUES (1)");
    }
    void TearDown() override
    {
        if (TheServer().running())
            RootSql("DROP DATABASE IF EXISTS `" + m_db + "_manual`");
        RealServer::TearDown();
    }
    void writeSubclient(unsigned long id, const std::string& name, bool isDefault,
                        const std::vector<std::pair<std::string, int>>& dbs)
    {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& d : dbs)
            list.push_back({{"name", d.first}, {"autoDiscovered", d.second}, {"size", 0}, {"created", 0}});
        nlohmann::json rec = {{"subclientId", id}, {"instanceId", fsrtest::kInstanceId}, {"backupSetId", 11},
                              {"name", name},      {"default", isDefault},               {"databases", list}};
        ASSERT_TRUE(AppStore::writeRecord(AppStore::subclientPath(id), rec.dump()));
    }
    // Reads the stored record through a new object, so it shows what was saved and not what m_info
    // remembers.
    std::list<std::string> recorded(unsigned long id)
    {
        MySqlSubclient sc(id);
        PropertiesList props;
        EXPECT_EQ(sc.getProperties(props), 0);
        std::list<std::string> names;
        for (const auto& p : props.items())
            names.push_back(p->getName());
        return names;
    }
};

TEST_F(Discovery, AddsNewDatabasesAndDropsDeletedOnes)
{
    // Backup set 11 and subclient 21 are those of the default subclient written in SetUp.
    ApplicationId app(3, fsrtest::kInstanceId, 11, 21);
    ZBBkpJobClient jobClient;
    std::list<std::string> valid, discovered;
    std::map<std::string, unsigned long long> sizes;
    int unused = 0;
    ASSERT_EQ(m_info.getValidDatabasesListForBackup(&app, valid, unused, nullptr, &jobClient, discovered, sizes, 0),
              0);
    const std::string mine = "/" + m_db;
    // The test's database is new to the records: discovered, sized, valid
    // and now recorded as auto-discovered.
    EXPECT_NE(std::find(discovered.begin(), discovered.end(), mine), discovered.end());
    // A missing entry would be created here as 0, so this also fails if the database got no size.
    EXPECT_GT(sizes[mine], 0u);
    EXPECT_NE(std::find(valid.begin(), valid.end(), mine), valid.end());
    EXPECT_NE(std::find(valid.begin(), valid.end(), "/mysql"), valid.end());
    EXPECT_NE(std::find(valid.begin(), valid.end(), mine + "_manual"), valid.end());
    // Known databases are not rediscovered; another subclient's are left.
    EXPECT_EQ(std::find(discovered.begin(), discovered.end(), "/mysql"), discovered.end());
    EXPECT_EQ(std::find(valid.begin(), valid.end(), mine + "_elsewhere"), valid.end());

    std::list<std::string> names = recorded(21);
    EXPECT_NE(std::find(names.begin(), names.end(), mine), names.end());
    // The auto-discovered database gone from the server is dropped from the
    // records and is not valid.
    EXPECT_EQ(std::find(names.begin(), names.end(), mine + "_gone"), names.end());
    EXPECT_EQ(std::find(valid.begin(), valid.end(), mine + "_gone"), valid.end());

    // A user-added database that is gone stays recorded but is not valid.
    RootSql("DROP DATABASE `" + m_db + "_manual`");
    // Emptied so that the checks below cannot be met or broken by results of the first call.
    valid.clear();
    discovered.clear();
    ASSERT_EQ(m_info.getValidDatabasesListForBackup(&app, valid, unused, nullptr, &jobClient, discovered, sizes, 0),
              0);
    // The first call recorded what it found, which leaves nothing new for the second.
    EXPECT_TRUE(discovered.empty());
    EXPECT_EQ(std::find(valid.begin(), valid.end(), mine + "_manual"), valid.end());
    names = recorded(21);
    EXPECT_NE(std::find(names.begin(), names.end(), mine + "_manual"), names.end());
}

// Declared last: it stops the server and starts it again.
class ServerStop : public RealServer {};

TEST_F(ServerStop, EndsTheServerAndIsDoneWhenDown)
{
    ASSERT_EQ(m_info.PingServer(), GetMySqlInfo::kPingAlive);
    EXPECT_EQ(m_info.StopServerFn(nullptr), 0);
    EXPECT_TRUE(TheServer().processEnded());
    EXPECT_EQ(m_info.PingServer(), GetMySqlInfo::kPingDown);
    // Stopping a server that is already down counts as success, unlike the refused login, where
    // its state is unknown.
    EXPECT_EQ(m_info.StopServerFn(nullptr), 0);
    std::string out;
    EXPECT_EQ(m_info.executeMySqlCommand("SELECT 1", out, 0), -1);
    // 2002 comes from the client, not the server: it could not connect through the local socket.
    EXPECT_EQ(m_info.getErrCode(), 2002);

    std::string why;
    // Tests that run after this one check in SetUp that the server is up.
    ASSERT_TRUE(fsrtest::RestartServer(why)) << why;
    EXPECT_EQ(m_info.PingServer(), GetMySqlInfo::kPingAlive);
}

// A test process that ends without stopping its server (a crash) leaves
// no server running: the fixture's watchdog ends it.
TEST(MariaDbFixture, ACrashedTestLeavesNoServerBehind)
{
    // The child reports the server's process number and directory through this pipe, since the
    // parent cannot see the child's objects.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves only by _exit. A normal exit would run the destructors of global objects,
    // and with them the child's copy of the shared server object. The codes 2 and 3 tell which
    // step failed.
    if (child == 0) {
        ::close(report[0]);
        auto* server = new fsrtest::MariaDbServer;  // never destroyed: the process "crashes"
        std::string why;
        if (!server->Install(why) || !server->Start(why))
            ::_exit(2);
        const std::string line =
            std::to_string(server->processPid()) + " " + server->dir() + "\n";
        if (::write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            ::_exit(3);
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buf[512];
    // Reading ends once no write end is open, which is why the parent closes its own copy first.
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        ASSERT_GT(n, 0);
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::istringstream in(text);
    // An empty report leaves -1 and an unreadable number gives 0. The check below rejects both, so
    // kill() never gets them.
    pid_t server = -1;
    std::string dir;
    in >> server >> dir;
    ASSERT_GT(server, 0) << text;
    // Gone, or a zombie no one reaps: either way no longer a server.
    auto ended = [server] {
        std::ifstream stat("/proc/" + std::to_string(server) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            return true;
        // The line reads like "4711 (name) S 1". The name may itself contain blanks or
        // parentheses, so the last one is searched for, and the state letter stands two places
        // after it.
        const size_t paren = line.rfind(')');
        return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
    };
    // Waits at most 300 times 100 ms, 30 s, for the watchdog to act.
    for (int i = 0; i < 300 && !ended(); ++i)
        ::usleep(100 * 1000);
    EXPECT_TRUE(ended()) << "server " << server << " still runs";
    // Even a failed test must not leave the process running.
    if (!ended())
        ::kill(server, SIGKILL);
    std::error_code ec;
    // The child never destroyed its server object, so the directory is removed here. The error
    // code keeps a failure from throwing.
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
