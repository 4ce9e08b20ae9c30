// Database jobs through the programs: `fsarchive create` keeping index
// files and link items with an archive, the MySQL index metadata fetch
// reading them, and a PostgreSQL log restore through `fsrestore run`
// leaving its list of log files in the job's results.
#include "control/FqnRestoreUNIX.h"
#include "harness/SessionHarness.h"
#include "platform/store/IndexFiles.h"
#include "session/FqnRestore.h"
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

using fsrtest::ProgramResult;
using fsrtest::Workplace;

namespace {

std::vector<std::string> linesOf(const std::string& path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

ProgramResult fsarchive(const Workplace& w, const std::vector<std::string>& args)
{
    std::vector<std::string> all{"create", "--store", w.store()};
    all.insert(all.end(), args.begin(), args.end());
    return fsrtest::RunProgram("fsarchive", all, w.settings());
}

// Index files of jobs 7, 12 and 9, kept by three backups; the fetch of a
// MySQL session, reached by both worker threads at once, keeps job 12's
// pair and leaves 12 in the companion.
TEST(DatabaseIndexPrograms, MySqlIndexFilesOfThreeJobs)
{
    Workplace w;
    fsrtest::Spit(w.src() + "/ibdata1", "data\n");
    for (int job : {7, 12, 9}) {
        const std::string master = w.root() + "/zb_master_" + std::to_string(job) + ".info";
        const std::string config = w.root() + "/zb_my_" + std::to_string(job) + ".cnf";
        fsrtest::Spit(master, "master of " + std::to_string(job) + "\n");
        fsrtest::Spit(config, "[mysqld]\n");
        ProgramResult r = fsarchive(w, {"--id", std::to_string(job), "--app-type", "104", "--index-file", master,
                                        "--index-file", config, w.src()});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("2 index entries kept with the archive"), std::string::npos) << r.out;
    }

    fsrtest::TestEnvironment env;
    env.setting("ArchiveStore", "dSTOREDIR", w.store());
    const std::string target = w.root() + "/mysql-meta";
    const long long jobId = 7312;
    env.taskOptions(jobId, {{"toTime", 0},
                            {"destinationInstanceId", 3},
                            {"options", {{"0x127C15C8", 1}, {"0x086F6B98", target}}}});
    FqnRestore::m_mysqlIndexFetched = false;
    {
        fsrtest::SessionRun run;
        ASSERT_TRUE(run.startJob(fsrtest::MakeInitData(jobId, 104)));
        bool outcome[2] = {false, false};
        std::thread a([&] { outcome[0] = run.session().FetchMySqlIndexOnce(true); });
        std::thread b([&] { outcome[1] = run.session().FetchMySqlIndexOnce(false); });
        a.join();
        b.join();
        EXPECT_TRUE(outcome[0]);
        EXPECT_TRUE(outcome[1]);
        EXPECT_EQ(run.session().getUnix()->GetMySqlLatestJobId(), 12u);
        ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
        ASSERT_TRUE(run.finished());
    }
    FqnRestore::m_mysqlIndexFetched = false;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(target))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"zb_master_12.info", "zb_my_12.cnf"}));
    EXPECT_EQ(fsrtest::Slurp(target + "/zb_master_12.info"), "master of 12\n");
    // One fetch: one query of the index.
    size_t queries = 0;
    for (const std::string& line : env.logLines())
        queries += line.find("Querying file [zb_master_*.info]") != std::string::npos;
    EXPECT_EQ(queries, 1u);
}

// A root that is a link to a directory leaves an index item that names the
// link's target, which the index lookup of the job end finds.
TEST(DatabaseIndexPrograms, LinkedRootBecomesAnIndexItem)
{
    Workplace w;
    const std::string real = w.root() + "/physical/data";
    std::filesystem::create_directories(real);
    fsrtest::Spit(real + "/t1.ibd", "rows\n");
    const std::string link = w.src() + "/datadir";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    ProgramResult r = fsarchive(w, {"--id", "4", "--app-number", "77", link, w.src()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    fsrtest::TestEnvironment env;
    env.setting("ArchiveStore", "dSTOREDIR", w.store());
    struct Row {
        const char* label;
        uint32_t appNumber;
        uint64_t jobId;
        size_t found;
    } rows[] = {{"this_application_and_job", 77, 4, 1}, {"any_job", 77, 0, 1},
                {"other_application", 78, 0, 0},      {"other_job", 77, 5, 0}};
    for (const Row& row : rows) {
        _GetIndexSubclientInfo sub;
        sub.applicationNumber = row.appNumber;
        sub.toTime = static_cast<uint32_t>(::time(nullptr)) + 10;
        sub.jobId = row.jobId;
        std::vector<_IndexArchFileInfo> results;
        ASSERT_EQ(GetIndexArchFileInfo("ma", "ma", 2, {sub}, {"\\/+SYMLINK2DIR+/**"}, 104, 0x152, results), 0);
        ASSERT_EQ(results.size(), row.found) << row.label;
        if (row.found) {
            EXPECT_EQ(results[0].path, "/+SYMLINK2DIR+" + link) << row.label;
            ASSERT_EQ(results[0].metadata.size(), 1u);
            EXPECT_EQ(results[0].metadata[0].id, kFsrIndexLinkTarget);
            EXPECT_EQ(results[0].metadata[0].value, real);
        }
    }
}

// Index files that cannot be kept fail the backup's keeping with a reason.
TEST(DatabaseIndexPrograms, IndexFileThatIsNotARegularFile)
{
    Workplace w;
    fsrtest::Spit(w.src() + "/a", "a\n");
    ASSERT_EQ(::symlink("/etc/hostname", (w.root() + "/zb_master_1.info").c_str()), 0);
    for (const std::string& bad : {w.root() + "/zb_master_1.info", w.root() + "/missing", w.src()}) {
        ProgramResult r = fsarchive(w, {"--id", "1", "--replace", "--index-file", bad, w.src()});
        EXPECT_EQ(r.status, 1) << bad << r.out << r.err;
        EXPECT_NE(r.err.find(bad), std::string::npos) << r.err;
    }
}

// WAL-like files restored by a PostgreSQL log restore: the list names every
// restored file once, beside restore.out.
TEST(DatabaseIndexPrograms, PostgresLogRestoreThroughThePrograms)
{
    Workplace w;
    const std::vector<std::string> segments{"000000010000000000000001", "000000010000000000000002",
                                            "000000010000000000000003"};
    for (const std::string& s : segments)
        fsrtest::Spit(w.src() + "/" + s, fsrtest::RandomText(16384, static_cast<unsigned>(s.back())));
    ProgramResult made = fsarchive(w, {"--id", "1", "--app-type", "125", w.src()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;

    const long long jobId = 9125;
    nlohmann::json doc = w.jobDoc(jobId, {1});
    doc["appType"] = 125;
    doc["options"] = 0x20 | 0x1000000;  // progress reports, log restore
    const std::string job = w.writeJob(doc);
    ProgramResult r = fsrtest::RunProgram("fsrestore", {"run", job}, w.settings());
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::string dir = w.base() + "/jobresults/ZB_JobResults/2/0/" + std::to_string(jobId) + "/";
    const std::vector<std::string> listed = linesOf(dir + "postgresLog_" + std::to_string(jobId));
    // One line per item of restore.out; every restored segment is named
    // where it was written.
    size_t restoredItems = 0;
    for (const std::string& line : linesOf(dir + "restore.out"))
        restoredItems += line.rfind(w.dest(), 0) == 0;
    EXPECT_EQ(listed.size(), restoredItems) << fsrtest::Slurp(dir + "restore.out");
    for (const std::string& s : segments) {
        auto it = std::find_if(listed.begin(), listed.end(), [&](const std::string& l) {
            return l.size() > s.size() && l.compare(l.size() - s.size() - 1, s.size() + 1, "/" + s) == 0;
        });
        ASSERT_NE(it, listed.end()) << s;
        EXPECT_EQ(fsrtest::Slurp(*it), fsrtest::Slurp(w.src() + "/" + s)) << *it;
    }
}

}  // namespace
