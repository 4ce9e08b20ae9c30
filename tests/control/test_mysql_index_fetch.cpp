// The MySQL index metadata fetch: which index files stay in the target
// directory, where that directory may be, what reaches the log, and that
// the fetch runs once however many threads reach it.
#include "control/FqnRestoreUNIX.h"
#include "control/MySqlIndexMetadata.h"
#include "harness/SessionHarness.h"
#include "platform/store/IndexFiles.h"
#include "session/FqnRestore.h"
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <ostream>
#include <thread>

using fsrtest::SessionRun;
using fsrtest::TestEnvironment;

namespace {

// Runs the MySQL index metadata fetch against a store filled by the test and checks the return
// value, the newest job id, the target directory and the log. IndexFetchRig ties together the
// settings, the job's task options and a session that starts on first use, so archives are kept in
// the store before the session is asked for. Whether the fetch has been done is a static flag of
// FqnRestore that outlives sessions, so it is cleared before and after use. The last test swaps
// the fetch for a counting function to see that two threads cause one run.
const char kSecret[] = "replication-password-7f3a";

// The id need not match the numbers in the file names; one case relies on that to offer names
// without a usable id.
struct KeptArchive {
    uint64_t id;
    std::vector<std::string> names;  // files the archive keeps in the index
};

// The return value and the newest id are separate results: with the configuration file missing the
// fetch returns -1 and still reports 12. The label becomes part of the test's name, so it has to
// be unique and made of letters, digits and underscores.
struct FetchCase {
    const char* label;
    std::vector<KeptArchive> archives;
    std::vector<std::string> already;    // files in the target before the fetch
    int result;
    uint64_t newest;
    std::vector<std::string> remaining;  // the target's files afterwards, sorted
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the struct's
// raw bytes.
void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.label; }

// Directory order is unspecified, so the names are sorted before they are compared. The iterator
// throws when the directory is missing, so the cases that expect an empty list also need the fetch
// to have created the target.
std::vector<std::string> namesIn(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The job's index, its task and a running session of application type 104.
class IndexFetchRig {
public:
    explicit IndexFetchRig(const std::string& target, int restoreType = 1)
    {
        m_env.setting("ArchiveStore", "dSTOREDIR", store());
        ::mkdir(store().c_str(), 0700);
        ::mkdir(m_env.dir().sub("kept").c_str(), 0700);
        // The options carry the restore type and the target directory. With type 1 the fetch uses
        // this directory; the test for type 0 passes an empty one and expects it to be found
        // elsewhere.
        m_env.taskOptions(kJob, {{"toTime", 0},
                                 {"destinationInstanceId", 3},
                                 {"options", {{"0x127C15C8", restoreType}, {"0x086F6B98", target}}}});
        // The flag is static, so a success in an earlier test would otherwise still be set here.
        FqnRestore::m_mysqlIndexFetched = false;
    }
    ~IndexFetchRig()
    {
        // Ends the job only if session() started one; there is no running peer to talk to
        // otherwise.
        if (m_started) {
            m_run.peer().send(FSR_MSG_RESTORE_END);
            m_run.finished();
        }
        FqnRestore::m_mysqlIndexFetched = false;
    }

    std::string store() const { return m_env.dir().sub("store"); }
    TestEnvironment& env() { return m_env; }

    // Writes the files and registers them in the store as one set. The archive id doubles as job
    // id and shifts the backup time, so archive 12 gets time 1012 and a higher id is also a later
    // backup.
    void keep(const KeptArchive& archive)
    {
        std::vector<std::string> paths;
        for (const std::string& name : archive.names) {
            const std::string path = m_env.dir().sub("kept/" + name);
            // rfind with position 0 tests for a prefix. Master-info files get the secret as
            // content, which gives the log check something to find should file contents ever be
            // logged.
            fsrtest::Spit(path, name.rfind("zb_master_", 0) == 0 ? std::string("password=") + kSecret + "\n"
                                                                 : "[mysqld]\ndatadir=/var/lib/mysql\n");
            paths.push_back(path);
        }
        FsrIndexFileSet set;
        set.archiveId = archive.id;
        set.jobId = archive.id;
        set.backupTime = 1000 + archive.id;
        // ASSERT returns from this function only, which is why it has to be void; the calling test
        // carries on.
        ASSERT_FALSE(FsrKeepIndexFiles(store(), set, paths).IsError());
    }

    // Starts the job on the first call and returns the same session afterwards, so settings and
    // task options must be in place before that call.
    FqnRestore& session()
    {
        if (!m_started) {
            // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a
            // value.
            EXPECT_TRUE(m_run.startJob(fsrtest::MakeInitData(kJob, 104)));
            m_started = true;
        }
        return m_run.session();
    }

    static constexpr long long kJob = 5120;

private:
    // Declared before the run so that it is destroyed after it: the session must not outlive its
    // environment.
    TestEnvironment m_env;
    SessionRun m_run;
    bool m_started = false;
};

class MySqlIndexFetch : public ::testing::TestWithParam<FetchCase> {};

TEST_P(MySqlIndexFetch, KeepsOnlyTheNewestPair)
{
    const FetchCase& c = GetParam();
    fsrtest::TempDir scratch;
    // Two levels deep, and neither exists unless the case puts files there first, so the fetch has
    // to create the parent too.
    const std::string target = scratch.sub("meta/mysql");
    IndexFetchRig rig(target);
    for (const KeptArchive& a : c.archives)
        rig.keep(a);
    if (!c.already.empty()) {
        ASSERT_EQ(::mkdir(scratch.sub("meta").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
        for (const std::string& name : c.already)
            fsrtest::Spit(target + "/" + name, "older\n");
    }

    FqnRestore& session = rig.session();
    EXPECT_EQ(session.FetchMySqlIndexMetadata(true), c.result);
    EXPECT_EQ(session.getUnix()->GetMySqlLatestJobId(), c.newest);
    EXPECT_EQ(namesIn(target), c.remaining);

    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mode is checked just where the fetch made the directory itself. The mask 07777 includes
    // the setuid, setgid and sticky bits, so the mode has to be exactly 0700.
    if (c.already.empty()) {
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    // The master info holds the replication password: names and sizes only.
    for (const std::string& line : rig.env().logLines())
        EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
}

// Ids compare as numbers: of 7, 12 and 9 the newest is 12, where comparing text would pick 9.
// Names whose id is not decimal, or too large, stay in the target but do not compete, so 7 wins
// although archive 8 is the later one. Older pairs are found through their master-info file:
// zb_my_3.cnf goes along with zb_master_3.info, while zb_my_5.cnf has no such partner and stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, MySqlIndexFetch,
    ::testing::Values(
        FetchCase{"jobs_7_12_9",
                  {{7, {"zb_master_7.info", "zb_my_7.cnf"}},
                   {12, {"zb_master_12.info", "zb_my_12.cnf"}},
                   {9, {"zb_master_9.info", "zb_my_9.cnf"}}},
                  {},
                  0,
                  12,
                  {"zb_master_12.info", "zb_my_12.cnf"}},
        // Another name of the newest id goes; the pair that is read stays,
        // whatever order the directory lists them in.
        FetchCase{"duplicate_of_the_newest",
                  {{7, {"zb_master_7.info", "zb_my_7.cnf"}},
                   {12, {"zb_master_12.info", "zb_my_12.cnf", "zb_master_012.info", "zb_my_012.cnf"}}},
                  {},
                  0,
                  12,
                  {"zb_master_12.info", "zb_my_12.cnf"}},
        // A copy under a further suffix is not a master-info name at all.
        FetchCase{"copy_with_a_suffix",
                  {{12, {"zb_master_12.info", "zb_my_12.cnf"}}},
                  {"zb_master_12.info.bak"},
                  0,
                  12,
                  {"zb_master_12.info", "zb_master_12.info.bak", "zb_my_12.cnf"}},
        FetchCase{"ids_that_are_not_decimal",
                  {{7, {"zb_master_7.info", "zb_my_7.cnf"}},
                   {8, {"zb_master_0x1F.info", "zb_my_0x1F.cnf", "zb_master_abc.info", "zb_my_abc.cnf",
                        "zb_master_99999999999999999999999.info"}}},
                  {},
                  0,
                  7,
                  {"zb_master_0x1F.info", "zb_master_7.info", "zb_master_99999999999999999999999.info",
                   "zb_master_abc.info", "zb_my_0x1F.cnf", "zb_my_7.cnf", "zb_my_abc.cnf"}},
        // Older pairs and other files already there: the older pairs go,
        // everything else stays.
        FetchCase{"older_pair_and_other_files_in_the_target",
                  {{9, {"zb_master_9.info", "zb_my_9.cnf"}}},
                  {"zb_master_3.info", "zb_my_3.cnf", "zb_my_5.cnf", "notes.txt"},
                  0,
                  9,
                  {"notes.txt", "zb_master_9.info", "zb_my_5.cnf", "zb_my_9.cnf"}},
        FetchCase{"nothing_in_the_index", {}, {}, -1, 0, {}},
        FetchCase{"configuration_missing", {{12, {"zb_master_12.info"}}}, {}, -1, 12, {"zb_master_12.info"}}),
    [](const auto& info) { return info.param.label; });

// Where the task's directory may be: absolute, without "..", and never
// reached through a link.
TEST(MySqlIndexFetchTarget, RefusesUnsafeDirectories)
{
    fsrtest::TempDir scratch;
    const std::string elsewhere = scratch.sub("elsewhere");
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    // Both link rows lead to this one real directory, so finding it empty afterwards shows that
    // nothing was written through the link.
    ASSERT_EQ(::symlink(elsewhere.c_str(), scratch.sub("link").c_str()), 0);
    // In the last row a single path element has 2100 characters, far beyond the 255 that Linux
    // file systems commonly accept.
    struct Row {
        const char* label;
        std::string target;
    } rows[] = {
        {"relative", "meta/mysql"},
        {"dot_dot", scratch.sub("a/../b")},
        {"link_component", scratch.sub("link/mysql")},
        {"link_last", scratch.sub("link")},
        {"empty", ""},
        {"too_long", scratch.sub(std::string(2100, 'd'))},
    };
    for (const Row& row : rows) {
        IndexFetchRig rig(row.target);
        // With a complete pair in the store, the -1 below must come from the directory and not
        // from an empty index.
        rig.keep({12, {"zb_master_12.info", "zb_my_12.cnf"}});
        EXPECT_EQ(rig.session().FetchMySqlIndexMetadata(true), -1) << row.label;
        EXPECT_TRUE(rig.env().logged("could not create [" + row.target + "] dir")) << row.label;
        EXPECT_TRUE(namesIn(elsewhere).empty()) << row.label;
        // The path with ".." has to be refused before any part of it is created, so its first
        // element must not exist either.
        EXPECT_FALSE(std::filesystem::exists(scratch.sub("a"))) << row.label;
    }
}

// Restore type 0 takes the default subclient's directory of the
// destination instance from the application manager.
TEST(MySqlIndexFetchTarget, DefaultSubclientDirectory)
{
    fsrtest::TempDir scratch;
    const std::string target = scratch.sub("subclient-meta");
    IndexFetchRig rig("", 0);
    // This client's id. The instance record must name the same one, which is what the two writes
    // of 3.json switch between.
    rig.env().setting("Base", "nClientId", "3");
    const std::string apps = rig.env().dir().sub("base/apps/mysql/subclients");
    std::filesystem::create_directories(apps);
    rig.env().setting("Base", "dAPPSTORE", rig.env().dir().sub("base/apps"));
    // Writes a subclient record for instance 3, the destination instance that the rig puts in the
    // task options.
    auto record = [&](int id, bool isDefault, const std::string& dir) {
        const std::string path = apps + "/" + std::to_string(id) + ".json";
        fsrtest::Spit(path, nlohmann::json{{"subclientId", id},
                                           {"instanceId", 3},
                                           {"backupSetId", 11},
                                           {"name", isDefault ? "default" : "other"},
                                           {"default", isDefault},
                                           {"subclientDir", dir}}
                                .dump());
        ::chmod(path.c_str(), 0600);
    };
    // The other subclient has the lower id and belongs to the same instance, so taking the first
    // record found would give the wrong directory.
    record(21, false, scratch.sub("not-this-one"));
    record(22, true, target);
    rig.keep({12, {"zb_master_12.info", "zb_my_12.cnf"}});
    // The instance belongs to another client first: this client has no
    // application of it, so there is no directory to take.
    const std::string instance = rig.env().dir().sub("base/apps/mysql/3.json");
    fsrtest::Spit(instance, nlohmann::json{{"instanceId", 3}, {"clientId", 4}}.dump());
    ::chmod(instance.c_str(), 0600);
    EXPECT_EQ(rig.session().FetchMySqlIndexMetadata(true), -1);
    EXPECT_TRUE(rig.env().logged("AppTypeId  lookup failed.errorcode [-1]"));
    // The lookup fails before any directory is made.
    EXPECT_FALSE(std::filesystem::exists(target));

    fsrtest::Spit(instance, nlohmann::json{{"instanceId", 3}, {"clientId", 3}}.dump());
    // The same session asks again and now succeeds, so a failed lookup is not held against later
    // calls of this method.
    ASSERT_EQ(rig.session().FetchMySqlIndexMetadata(true), 0);
    EXPECT_EQ(namesIn(target), (std::vector<std::string>{"zb_master_12.info", "zb_my_12.cnf"}));
    EXPECT_FALSE(std::filesystem::exists(scratch.sub("not-this-one")));
    EXPECT_TRUE(rig.env().logged("default subclient Id = [22]"));
}

// The whole name has to be zb_master_, decimal digits and .info, with nothing before or after. The
// largest 64-bit value is accepted, and one more is refused instead of wrapping round to 0. Since
// 0 is itself a valid id, the return value and not the id tells whether a name matched.
TEST(MySqlIndexFetchNames, MasterInfoIds)
{
    struct Row {
        const char* name;
        bool valid;
        uint64_t id;
    } rows[] = {
        {"zb_master_12.info", true, 12},           {"zb_master_0.info", true, 0},
        {"zb_master_.info", false, 0},             {"zb_master_12.info.bak", false, 0},
        {"zb_master_1a.info", false, 0},           {"zb_master_-1.info", false, 0},
        {"zb_master_18446744073709551615.info", true, UINT64_MAX},
        {"zb_master_18446744073709551616.info", false, 0},
        {"xzb_master_12.info", false, 0},          {"zb_my_12.cnf", false, 0},
    };
    for (const Row& r : rows) {
        uint64_t id = 0;
        std::string text;
        EXPECT_EQ(FsrMySqlIndexIdOf(r.name, id, text), r.valid) << r.name;
        // The id is compared for valid names only; after a refusal nothing is promised about it.
        if (r.valid) {
            EXPECT_EQ(id, r.id) << r.name;
        }
    }
}

// Both worker threads reach the fetch before either has finished it: one
// of them fetches, the other takes its outcome.
std::atomic<int> g_fetches{0};
std::atomic<int> g_fetchResult{0};

// A plain function cannot capture anything, so it reports through the two globals, which are
// atomic because worker threads use them.
int countingFetch(FqnRestore*, bool)
{
    ++g_fetches;
    // Keep the first caller inside the fetch while the other arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return g_fetchResult.load();
}

TEST(MySqlIndexFetchOnce, TwoThreadsFetchOnce)
{
    TestEnvironment env;
    // Both outcomes matter: after a failure the second caller must also get false, without
    // starting a fetch of its own.
    for (int result : {0, -1}) {
        for (int round = 0; round < 5; ++round) {
            // A success in the previous round sets the flag, and with it still set this round
            // would have nothing to fetch.
            FqnRestore::m_mysqlIndexFetched = false;
            FqnRestore session;
            session.m_mysqlIndexFetch = countingFetch;
            g_fetches = 0;
            g_fetchResult = result;
            std::atomic<int> ready{0};
            bool outcome[2] = {false, false};
            // Each thread counts itself in and spins until both are there, so they call at nearly
            // the same moment; the pause in countingFetch then keeps the first one busy while the
            // second arrives.
            auto caller = [&](int i) {
                ++ready;
                while (ready.load() < 2) {
                }
                // The two callers pass different arguments and either may win, yet both must get
                // the same outcome. Each writes its own array element, so no lock is needed.
                outcome[i] = session.FetchMySqlIndexOnce(i == 0);
            };
            std::thread a(caller, 0), b(caller, 1);
            a.join();
            b.join();
            EXPECT_EQ(g_fetches.load(), 1) << "result " << result;
            EXPECT_EQ(outcome[0], result == 0);
            EXPECT_EQ(outcome[1], result == 0);
            // The flag records success, not an attempt: after -1 it stays false.
            EXPECT_EQ(FqnRestore::m_mysqlIndexFetched.load(), result == 0);
        }
    }
    FqnRestore::m_mysqlIndexFetched = false;
}

}  // namespace
