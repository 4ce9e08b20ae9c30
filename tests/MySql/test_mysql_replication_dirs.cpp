// Replication status read from the server's vertical output, and the
// directory operations of the MySQL object.
#include "MySql/GetMySqlInfo.h"
#include "MySql/MySqlTestDir.h"
#include "harness/MariaDbServer.h"
#include "platform/records/ZBPlatformInfo.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using fsrtest::MySqlTestDir;

// Goes into the instance record and into the names of the count and lock files, which must agree
// for the status code to find them.
constexpr unsigned long kId = 43;

// 38 value lines in the server's order, after the row header.
std::list<std::string> StatusLines(const std::string& io, const std::string& sql, const std::string& doDb = "")
{
    // With this header the list has 39 entries. A value's index i counts from the line after it,
    // so the value with index 10 is the twelfth entry.
    std::list<std::string> lines = {"*************************** 1. row ***************************"};
    for (int i = 0; i < 38; ++i) {
        std::string v = "v" + std::to_string(i);
        if (i == 9)
            v = "relay-bin.000003";
        // Indexes 10 and 11 are the states of the two replication threads, and both must be "Yes"
        // for replication to count as running.
        if (i == 10)
            v = io;
        if (i == 11)
            v = sql;
        // Six replication filters. They have to be empty text, since a filler such as "v13" would
        // read as a filter that is set; only the first can be given by the caller.
        if (i >= 12 && i <= 17)
            v = i == 12 ? doDb : "";
        if (i == 21)
            v = "1234";
        lines.push_back(v);
    }
    return lines;
}

class ReplicationStatus : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "instance records must be owned by root";
        fsrtest::MySqlRecordSpec spec;
        spec.instanceId = kId;
        spec.socketFile = "/nonexistent.sock";
        ASSERT_TRUE(fsrtest::WriteMySqlRecords(spec));
        // Comes after the records are written, because Init looks the instance up by its id.
        ASSERT_EQ(m_info.Init(static_cast<long>(kId)), 0);
        m_temp = ZBPI_Base::getTessalTempDirectory();
        // Holds the number of running backups for this instance. One left by an earlier run would
        // change the reported status, so it is removed before each test as well as after.
        m_count = m_temp + "/Instance_" + std::to_string(kId) + "_RunningBkpUps";
        ::unlink(m_count.c_str());
    }
    // Also runs when SetUp skipped the test. The path is then empty and unlink merely fails.
    void TearDown() override { ::unlink(m_count.c_str()); }
    // Takes the list by value, so callers can pass temporaries and their own lists stay as they
    // are. The message is dropped; the tests judge by the result and the three outputs.
    int Process(std::list<std::string> lines, bool& running, bool& partial, int& status)
    {
        std::string message;
        return m_info.ProcessReplicationStatusOutput(lines, running, partial, status, message);
    }
    GetMySqlInfo m_info;
    std::string m_temp, m_count;
};

TEST_F(ReplicationStatus, RunningWholeOrPartial)
{
    // Both flags start opposite to what is expected, so the call has to write them to pass.
    bool running = false, partial = true;
    int status = 5;
    ASSERT_EQ(Process(StatusLines("Yes", "Yes"), running, partial, status), 0);
    EXPECT_TRUE(running);
    EXPECT_FALSE(partial);
    // While replication runs, the status is not written and the caller's 5 stays.
    EXPECT_EQ(status, 5);
    // One filter, "db1", is enough to make the replication partial while it still counts as
    // running.
    ASSERT_EQ(Process(StatusLines("Yes", "Yes", "db1"), running, partial, status), 0);
    EXPECT_TRUE(partial);
    // Without the row header the values start at the first line.
    std::list<std::string> bare = StatusLines("Yes", "Yes");
    bare.pop_front();
    ASSERT_EQ(Process(bare, running, partial, status), 0);
    EXPECT_TRUE(running);
}

TEST_F(ReplicationStatus, StoppedByAnotherBackupCountsAsOnline)
{
    bool running = true, partial = false;
    int status = 5;
    // Only a count above zero, here "2", turns the status into 99. No file, an empty one and "0"
    // leave the caller's 5.
    const struct {
        const char* count;  // null: no count file
        int status;
    } cases[] = {{nullptr, 5}, {"", 5}, {"0", 5}, {"2", 99}};
    for (const auto& c : cases) {
        ::unlink(m_count.c_str());
        if (c.count != nullptr) {
            FILE* f = std::fopen(m_count.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fputs(c.count, f);
            std::fclose(f);
        }
        // Put back for each row, so a status left by one row cannot pass for the result of the
        // next.
        status = 5;
        // One stopped thread is enough: the first says "Yes", yet running becomes false.
        ASSERT_EQ(Process(StatusLines("Yes", "No"), running, partial, status), 0);
        EXPECT_FALSE(running);
        EXPECT_EQ(status, c.status) << (c.count ? c.count : "(none)");
    }
}

TEST_F(ReplicationStatus, LinksAndShortOutputAreRefused)
{
    MySqlTestDir dir;
    bool running = true, partial = false;
    int status = 5;
    // A count file that is a link to a file saying "7" is not read.
    const std::string target = dir.file("count", "7");
    // Followed, the "7" would count as seven running backups and give 99. The status staying at 5
    // shows it was ignored, while the call itself still succeeds.
    ASSERT_EQ(::symlink(target.c_str(), m_count.c_str()), 0);
    ASSERT_EQ(Process(StatusLines("No", "No"), running, partial, status), 0);
    EXPECT_EQ(status, 5);
    // A lock file that is a link fails the call.
    const std::string lock = m_temp + "/MySQLInstance_" + std::to_string(kId) + "_LOCK";
    ::unlink(lock.c_str());
    // The count file only changes a status, but the lock is needed for the call to go on, so here
    // a link means -1.
    ASSERT_EQ(::symlink(target.c_str(), lock.c_str()), 0);
    EXPECT_EQ(Process(StatusLines("No", "No"), running, partial, status), -1);
    ::unlink(lock.c_str());
    EXPECT_EQ(fsrtest::ReadAll(target), "7");

    std::list<std::string> shortList = StatusLines("Yes", "Yes");
    // The header and 19 values remain, the last with index 18, so both thread states are there and
    // later values are not. Even with "Yes" twice, the call fails and must not set running.
    shortList.resize(20);
    EXPECT_EQ(Process(shortList, running, partial, status), -1);
    EXPECT_EQ(Process({}, running, partial, status), -1);
    EXPECT_FALSE(running);
}

TEST(MySqlDirectories, ReadDirSizes)
{
    MySqlTestDir dir;
    const std::string root = dir.path() + "/db1";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
    dir.file("db1/t1", "12345");
    dir.file("db1/sub/t2", "abc");
    std::map<std::string, long long> sizes;
    // The keys carry no doubled slash although the path ends in one. Directories, the root
    // included, are listed with size 0 and files with their length in bytes.
    ASSERT_EQ(GetMySqlInfo::ReadDir(root + "/", sizes, ""), 0);
    EXPECT_EQ(sizes, (std::map<std::string, long long>{
                         {root, 0}, {root + "/t1", 5}, {root + "/sub", 0}, {root + "/sub/t2", 3}}));
    sizes.clear();
    // The third argument replaces the scanned root in the keys: root + "/sub/t2" is reported as
    // "/src/sub/t2". An empty one keeps the real path.
    ASSERT_EQ(GetMySqlInfo::ReadDir(root, sizes, "/src"), 0);
    EXPECT_EQ(sizes, (std::map<std::string, long long>{{"/src", 0}, {"/src/t1", 5}, {"/src/sub", 0}, {"/src/sub/t2", 3}}));
    sizes.clear();
    // A missing directory is no error here: the result is 0 with a single entry of size 0.
    // readFileListByPattern, further down, returns -1 for the same path.
    ASSERT_EQ(GetMySqlInfo::ReadDir(root + "/missing", sizes, ""), 0);
    EXPECT_EQ(sizes, (std::map<std::string, long long>{{root + "/missing", 0}}));

    std::vector<std::string> files;
    // Added only after the size checks, whose expected maps do not list it.
    dir.file("db1/a.info", "");
    ASSERT_EQ(GetMySqlInfo::readFileListByPattern(root, ".info", files), 0);
    EXPECT_EQ(files, std::vector<std::string>{root + "/a.info"});
    EXPECT_EQ(GetMySqlInfo::readFileListByPattern(root + "/missing", "", files), -1);
}

TEST(MySqlDirectories, RemovalNeverFollowsLinks)
{
    MySqlTestDir dir;
    const std::string outside = dir.path() + "/outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    dir.file("outside/keep", "keep");
    const std::string tree = dir.path() + "/tree";
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tree + "/sub").c_str(), 0755), 0);
    dir.file("tree/sub/f", "x");
    // One link at the top and one a level down, so that both the first step and the descent meet a
    // link. Each must be unlinked as a name, without entering "outside".
    ASSERT_EQ(::symlink(outside.c_str(), (tree + "/link").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (tree + "/sub/link2").c_str()), 0);
    ASSERT_EQ(GetMySqlInfo::RemoveDirectoryWithFiles(tree), 0);
    EXPECT_NE(::access(tree.c_str(), F_OK), 0);
    EXPECT_EQ(fsrtest::ReadAll(outside + "/keep"), "keep");

    // The tree itself given as a link is refused, and nothing is removed.
    const std::string linkTree = dir.path() + "/linktree";
    ASSERT_EQ(::symlink(outside.c_str(), linkTree.c_str()), 0);
    EXPECT_EQ(GetMySqlInfo::RemoveDirectoryWithFiles(linkTree), -1);
    EXPECT_EQ(fsrtest::ReadAll(outside + "/keep"), "keep");
    // An empty path means nothing to do and gives 0, while the root directory is refused.
    EXPECT_EQ(GetMySqlInfo::RemoveDirectoryWithFiles(""), 0);
    EXPECT_EQ(GetMySqlInfo::RemoveDirectoryWithFiles("/"), -1);

    // Not a directory at all.
    EXPECT_EQ(GetMySqlInfo::RemoveDirectoryWithFiles(dir.file("plain", "x")), -1);
    EXPECT_EQ(fsrtest::ReadAll(dir.path() + "/plain"), "x");
    // Neither "made" nor "deep" exists yet, so the missing parent has to be created as well.
    EXPECT_EQ(GetMySqlInfo::CreateDir(dir.path() + "/made/deep"), 0);
    struct stat st;
    EXPECT_EQ(::stat((dir.path() + "/made/deep").c_str(), &st), 0);
}

}  // namespace
