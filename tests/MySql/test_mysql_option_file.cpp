// The instance records and the private option file that Init writes from
// them, without a server.
#include "MySql/GetMySqlInfo.h"
#include "MySql/MySqlTestDir.h"
#include "harness/MariaDbServer.h"
#include "platform/apps/AppManager.h"
#include "platform/records/JobJournal.h"
#include "platform/records/LogWriter.h"
#include "platform/records/ZBPlatformInfo.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

namespace {

using fsrtest::MySqlTestDir;
using fsrtest::ReadAll;

constexpr unsigned long kId = 41;

std::string OptionDir()
{
    return std::string(ZBPI_Base::getTessalTempDirectory()) + "/mycnf";
}

// A missing directory sets ec and leaves the list empty, so the helper also works before any Init
// has made the directory.
std::vector<std::string> OptionFiles()
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(OptionDir(), ec))
        names.push_back(e.path().string());
    return names;
}

// Writes a fresh instance record before each test, with a socket path at which nothing exists. A
// skip in SetUp keeps the test body from running, so the bodies can rely on being root.
class MySqlOptionFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "instance records must be owned by root";
        fsrtest::MySqlRecordSpec spec;
        spec.instanceId = kId;
        // The password is p'a\ss"x y: a single quote, a backslash, a double quote and a blank, the
        // characters that quoting in the option file has to get right.
        spec.password = "p'a\\ss\"x y";
        spec.socketFile = m_dir.path() + "/no-server.sock";
        ASSERT_TRUE(fsrtest::WriteMySqlRecords(spec));
    }
    MySqlTestDir m_dir;
};

TEST_F(MySqlOptionFile, NameModeAndContent)
{
    GetMySqlInfo info;
    // Taken before Init, so the time in the file's name can be equal or later but not earlier.
    const time_t before = std::time(nullptr);
    ASSERT_EQ(info.Init(static_cast<long>(kId)), 0);
    const std::string path = info.getOptionFile();
    struct stat st;
    ASSERT_EQ(::lstat(OptionDir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);  // never given to the instance's account
    const std::string name = path.substr(path.rfind('/') + 1);
    // The whole name is tessal_bkp_mycnf_41_<seconds>_<pid>_<thread id>_<job id>.cnf. atoll stops
    // at the underscore after the seconds, and the rest is compared as the tail.
    const std::string prefix = "tessal_bkp_mycnf_" + std::to_string(kId) + "_";
    ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
    const long long stamp = std::atoll(name.c_str() + prefix.size());
    EXPECT_GE(stamp, before);
    const std::string tail = "_" + std::to_string(::getpid()) + "_" + std::to_string(::gettid()) + "_" +
                             std::to_string(JobJournal::getJobId()) + ".cnf";
    EXPECT_EQ(name.substr(name.size() - tail.size()), tail);
    // Inside the single quotes only the single quote and the backslash get a backslash in front;
    // the double quote and the blank stand as they are.
    EXPECT_EQ(ReadAll(path), "[client]\npassword='p\\'a\\\\ss\"x y'\n");
    EXPECT_EQ(info.getInstanceId(), kId);
    EXPECT_EQ(info.getClientId(), 3u);
}

TEST_F(MySqlOptionFile, ALinkPlantedAtTheNextNameIsNeverFollowed)
{
    const std::string victim = m_dir.file("victim", "precious\n", 0644);
    {
        // The object removes its own file at the end of this block but leaves the directory, which
        // the links below need.
        GetMySqlInfo first;  // makes the private directory
        ASSERT_EQ(first.Init(static_cast<long>(kId)), 0);
    }
    // Links at every name the next seconds could give.
    const time_t now = std::time(nullptr);
    // The process, thread and job are those of the coming Init, so only the seconds vary. Five
    // names cover now to now + 4, enough unless Init is delayed longer than that.
    std::vector<std::string> planted;
    for (int i = 0; i < 5; ++i) {
        const std::string p = OptionDir() + "/tessal_bkp_mycnf_" + std::to_string(kId) + "_" +
                              std::to_string(now + i) + "_" + std::to_string(::getpid()) + "_" +
                              std::to_string(::gettid()) + "_" + std::to_string(JobJournal::getJobId()) + ".cnf";
        ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0);
        planted.push_back(p);
    }
    GetMySqlInfo info;
    ASSERT_EQ(info.Init(static_cast<long>(kId)), 0);
    // Unchanged content shows that nothing was written through a link. The checks below add that
    // Init ended with a regular file under a name that was not planted.
    EXPECT_EQ(ReadAll(victim), "precious\n");
    struct stat st;
    ASSERT_EQ(::lstat(info.getOptionFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(std::find(planted.begin(), planted.end(), info.getOptionFile()), planted.end());
    for (const auto& p : planted)
        ::unlink(p.c_str());
}

TEST_F(MySqlOptionFile, NothingStaysBehindAFailedWrite)
{
    const size_t before = OptionFiles().size();
    // A file-size limit below the content makes the write fail.
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // SIGXFSZ ends the process by default. With the signal ignored, a write past the limit fails
    // with EFBIG instead, which is the error path wanted here.
    struct sigaction ign {}, prev {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ign, &prev);
    struct rlimit tiny = old;
    // "[client]\n" takes 9 bytes, so a limit of 10 is reached at the start of the password line.
    // Only the soft limit is lowered, so it can be raised again.
    tiny.rlim_cur = 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    GetMySqlInfo info;
    // The result is kept and checked only after the limit and the signal handler are back, since
    // the limit holds for every file this process writes, a test report included.
    const int rc = info.Init(static_cast<long>(kId));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::sigaction(SIGXFSZ, &prev, nullptr);
    EXPECT_EQ(rc, -1);
    EXPECT_FALSE(info.isInitialized());
    EXPECT_EQ(OptionFiles().size(), before);
}

TEST_F(MySqlOptionFile, ReinitialisingAndCopiesKeepFilesApart)
{
    std::string first, copyFile;
    {
        GetMySqlInfo info;
        ASSERT_EQ(info.Init(static_cast<long>(kId)), 0);
        first = info.getOptionFile();
        {
            // The copy gets a file of its own with the same content, so either object can delete
            // its file without taking the other's. The instance id is not carried over: the copy
            // reports 0.
            GetMySqlInfo copy(info);
            copyFile = copy.getOptionFile();
            EXPECT_TRUE(copy.isInitialized());
            EXPECT_NE(copyFile, first);
            EXPECT_EQ(ReadAll(copyFile), ReadAll(first));
            EXPECT_EQ(copy.getInstanceId(), 0u);
        }
        // The copy's file went with it; the source's stays.
        EXPECT_NE(::access(copyFile.c_str(), F_OK), 0);
        EXPECT_EQ(::access(first.c_str(), F_OK), 0);
        ASSERT_EQ(info.Init(static_cast<long>(kId)), 0);
        // All this can happen within one second in the same process, thread and job, so the parts
        // of the name checked in the first test are not enough by themselves to keep two files
        // apart.
        EXPECT_NE(info.getOptionFile(), first);
        EXPECT_NE(::access(first.c_str(), F_OK), 0);
        first = info.getOptionFile();
    }
    EXPECT_NE(::access(first.c_str(), F_OK), 0);
    GetMySqlInfo idle;
    // Deleting when there was never a file counts as success.
    EXPECT_EQ(idle.DeleteConfFile(), 0);
}

TEST_F(MySqlOptionFile, RecordsAreReadOnlyWhenPrivateToRoot)
{
    const std::string rec = AppStore::instancePath(kId);
    ASSERT_EQ(::chmod(rec.c_str(), 0644), 0);
    GetMySqlInfo open;
    EXPECT_EQ(open.Init(static_cast<long>(kId)), -1);
    EXPECT_FALSE(open.isInitialized());
    ASSERT_EQ(::chmod(rec.c_str(), 0600), 0);
    // The mode is back at 0600, so the foreign owner is the only ground for this refusal.
    ASSERT_EQ(::chown(rec.c_str(), 65534, 65534), 0);
    GetMySqlInfo foreign;
    EXPECT_EQ(foreign.Init(static_cast<long>(kId)), -1);
    ASSERT_EQ(::chown(rec.c_str(), 0, 0), 0);
    // A link at the record's name is not followed.
    const std::string moved = rec + ".real";
    ASSERT_EQ(::rename(rec.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::symlink(moved.c_str(), rec.c_str()), 0);
    GetMySqlInfo linked;
    EXPECT_EQ(linked.Init(static_cast<long>(kId)), -1);
    ::unlink(rec.c_str());
    ASSERT_EQ(::rename(moved.c_str(), rec.c_str()), 0);
    // The restored record has to load again, which shows that the refusals came from the changes
    // and not from a damaged record.
    GetMySqlInfo fine;
    EXPECT_EQ(fine.Init(static_cast<long>(kId)), 0);
}

TEST_F(MySqlOptionFile, MissingPropertiesAndPasswordForms)
{
    fsrtest::MySqlRecordSpec spec;
    // A second instance, 42, leaves the fixture's record for 41 alone.
    spec.instanceId = kId + 1;
    spec.withArchiveLogIndex = false;
    ASSERT_TRUE(fsrtest::WriteMySqlRecords(spec));
    GetMySqlInfo info;
    ASSERT_EQ(info.Init(static_cast<long>(kId + 1)), 0);  // that property alone may be missing

    nlohmann::json rec = nlohmann::json::parse(ReadAll(AppStore::instancePath(kId + 1)));
    // The password has to be in the stored form that the record helper writes; a plain value makes
    // Init fail rather than being used as it is.
    rec["saPassword"] = "clear text";
    ASSERT_TRUE(AppStore::writeRecord(AppStore::instancePath(kId + 1), rec.dump()));
    GetMySqlInfo clear;
    EXPECT_EQ(clear.Init(static_cast<long>(kId + 1)), -1);
    rec.erase("socketFile");
    ASSERT_TRUE(AppStore::writeRecord(AppStore::instancePath(kId + 1), rec.dump()));
    GetMySqlInfo missing;
    EXPECT_EQ(missing.Init(static_cast<long>(kId + 1)), -1);
    GetMySqlInfo none;
    EXPECT_EQ(none.Init(999L), -1);
}

TEST_F(MySqlOptionFile, PingWithoutAServer)
{
    GetMySqlInfo info;
    ASSERT_EQ(info.Init(static_cast<long>(kId)), 0);
    // No socket at all: down, without running anything.
    EXPECT_EQ(info.PingServer(), GetMySqlInfo::kPingDown);
    // Stopping a server that is already down is a success.
    EXPECT_EQ(info.StopServerFn(nullptr), 0);
    // Something at the socket's name that nobody listens on: the client
    // cannot connect.
    m_dir.file("no-server.sock", "");
    EXPECT_EQ(info.PingServer(), GetMySqlInfo::kPingDown);
    EXPECT_EQ(info.StopServerFn(nullptr), 0);

    // Client programs in a directory anyone may write: nothing runs and the
    // state is unknown, never "down".
    const std::string unsafe = m_dir.path() + "/bin";
    ASSERT_EQ(::mkdir(unsafe.c_str(), 0777), 0);
    // mkdir's mode is cut by the umask, for example to 0755 with 022, so chmod is needed to make
    // the directory really writable by anyone.
    ASSERT_EQ(::chmod(unsafe.c_str(), 0777), 0);
    ASSERT_EQ(::symlink("/usr/bin/mysqladmin", (unsafe + "/mysqladmin").c_str()), 0);
    MySqlServer server;
    server.saUser = "admin";
    // By now a plain file stands at this name, so the ping cannot answer "down" just because the
    // socket is absent; it has to turn to the client program.
    server.socketFile = m_dir.path() + "/no-server.sock";
    server.binaryPath = unsafe;
    GetMySqlInfo untrusted;
    ASSERT_EQ(untrusted.Init(server), 0);
    EXPECT_EQ(untrusted.PingServer(), GetMySqlInfo::kPingUnknown);
    // With the state unknown, stopping must fail: returning 0 would tell the caller that the
    // server is down.
    EXPECT_EQ(untrusted.StopServerFn(nullptr), -1);
}

TEST_F(MySqlOptionFile, CloudInstancesAndTheirProxyDirectory)
{
    const char* self = ZBPI_Focus::getFocusClientName(true);
    // Client 3 is this machine with appType 0, while 5 and 6 have appType 1. Only 5 names a
    // proxyInstallDir, so 6 is a cloud client for which no program directory can be found.
    nlohmann::json clients = {
        {"clients",
         {{{"clientId", 3}, {"name", self}, {"appType", 0}},
          {{"clientId", 5}, {"name", "cloud"}, {"appType", 1}, {"proxyInstallDir", "/usr/bin"}},
          {{"clientId", 6}, {"name", "cloud2"}, {"appType", 1}}}}};
    ASSERT_TRUE(AppStore::writeRecord(AppStore::clientsPath(), clients.dump()));
    GetMySqlInfo info;
    EXPECT_FALSE(info.IsCloudDBInstance(3));
    EXPECT_TRUE(info.IsCloudDBInstance(5));
    EXPECT_TRUE(info.IsCloudDBInstance(5));
    EXPECT_FALSE(info.IsCloudDBInstance(77));  // unknown client
    // The marker value shows that a failed lookup leaves the caller's string alone.
    std::string dir = "kept";
    // The proxy is this machine; without its own client id there is no answer.
    ZBPlatformInfo::hideKey("Base", "nClientId");
    EXPECT_EQ(info.GetProxyBinPath(5, GetMySqlInfo::kMySqlAppType, "10.11", dir), -1);
    EXPECT_EQ(dir, "kept");
    ZBPlatformInfo::setOverride("Base", "nClientId", "3");
    EXPECT_EQ(info.GetProxyBinPath(5, GetMySqlInfo::kMySqlAppType, "10.11", dir), 0);
    EXPECT_EQ(dir, "/usr/bin");
    dir = "kept";
    EXPECT_EQ(info.GetProxyBinPath(6, GetMySqlInfo::kMySqlAppType, "10.11", dir), -1);
    EXPECT_EQ(dir, "kept");

    // A cloud instance is reached by host and port, with the proxy's
    // programs; one without "IP:Port" is refused.
    nlohmann::json rec = nlohmann::json::parse(ReadAll(AppStore::instancePath(kId)));
    rec["clientId"] = 5;
    rec["socketFile"] = "10.0.0.5:3306";
    // This directory must not be used: for a cloud client the proxy's /usr/bin takes its place, as
    // checked below.
    rec["binaryPath"] = "/nowhere";
    ASSERT_TRUE(AppStore::writeRecord(AppStore::instancePath(kId), rec.dump()));
    GetMySqlInfo cloud;
    ASSERT_EQ(cloud.Init(static_cast<long>(kId)), 0);
    EXPECT_EQ(cloud.getBinaryPath(), "/usr/bin");
    // The address is split at the colon into host and port, and the text starts with a blank so
    // that it can be appended to a command.
    EXPECT_EQ(cloud.GetConnectMethod(), " --host=10.0.0.5 --port=3306");
    rec["socketFile"] = "/run/x.sock";
    ASSERT_TRUE(AppStore::writeRecord(AppStore::instancePath(kId), rec.dump()));
    GetMySqlInfo bad;
    EXPECT_EQ(bad.Init(static_cast<long>(kId)), -1);
    info.IsCloudDBInstance(3);  // leaves the process-wide answer at a local client
    // Removed only at the end, because the Init of the cloud instance above looks up the proxy and
    // needs this client id.
    ZBPlatformInfo::removeOverride("Base", "nClientId");
}

}  // namespace

namespace {

TEST_F(MySqlOptionFile, PasswordsNeverReachTheLog)
{
    std::vector<std::string> lines;
    CLogWriterInterface* log = CLogWriterInterface::instance();
    const int level = log->getLevel();
    log->setLevel(10);
    // The sink holds a reference to lines, so it has to be cleared before the vector goes out of
    // scope; the log object itself outlives the test.
    log->setSink([&lines](int, const char*, const std::string& text) { lines.push_back(text); });
    {
        GetMySqlInfo info;
        EXPECT_EQ(info.Init(static_cast<long>(kId)), 0);
        // The copy writes an option file too, and both objects end inside this block, so whatever
        // their destructors log is captured as well.
        GetMySqlInfo copy(info);
        std::string out;
        info.executeMySqlCommand("SELECT 1", out, 0);
        info.PingServer();
    }
    log->setSink({});
    log->setLevel(level);
    // Without any captured line the loop below would pass without checking anything.
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        // This end piece of the password reads the same raw and escaped, because quoting changes
        // only the characters before it. It therefore catches both forms, and "password=" catches
        // a logged line of the option file.
        EXPECT_EQ(line.find("ss\"x y"), std::string::npos) << line;
        EXPECT_EQ(line.find("password="), std::string::npos) << line;
    }
}

}  // namespace
