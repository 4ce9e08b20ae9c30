// PostgreSQL log restores leave the list of the log files they brought back
// in the job's results directory, written once the reader has ended.
#include "E2EHarness.h"

#include "platform/records/StoreResults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fsrtest {
namespace {

constexpr uint64_t kLogRestore = 0x1000000;

// WAL-like files: two segments, a history file with "%" in its name (an
// argument, never a format) and a status file below a subdirectory.
void makeWal(E2EJob& job)
{
    std::filesystem::create_directories(job.src() + "/pg_wal/archive_status");
    WriteFile(job.src() + "/pg_wal/000000010000000000000001", std::string(8192, 'a'));
    WriteFile(job.src() + "/pg_wal/000000010000000000000002", std::string(8192, 'b'));
    WriteFile(job.src() + "/pg_wal/100%d.history", "1\t0/3000000\tno recovery target\n");
    WriteFile(job.src() + "/pg_wal/archive_status/000000010000000000000001.done", "");
}

std::string listPath(long long jobId)
{
    return StoreResults::JobDirectory(2, jobId) + "postgresLog_" + std::to_string(jobId);
}

nlohmann::json logJob(E2EJob& job, uint64_t options)
{
    // PostgreSQL raises the source path's strip level by one: this level
    // puts the items below the destination as pg_wal/...
    int components = 0;
    for (char ch : job.src())
        components += ch == '/';
    nlohmann::json doc = job.jobDoc({1}, components - 1);
    doc["appType"] = 125;
    // A number is the whole option word: progress reports and the options.
    doc["options"] = 0x20 | options;
    return doc;
}

// The list holds, in stream order, every item the job restored; its golden
// form names them below the destination.
TEST(PostgresLogList, GoldenListOfRestoredFiles)
{
    E2EJob job;
    makeWal(job);
    job.backup(1, {job.src() + "/pg_wal"});
    nlohmann::json doc = logJob(job, kLogRestore);
    const long long jobId = doc["jobId"];
    fsrpeer::Outcome out = job.run(doc);
    ASSERT_TRUE(out.success) << out.error << job.lastFailureReason();

    std::vector<std::string> lines;
    {
        std::ifstream in(listPath(jobId));
        ASSERT_TRUE(in) << listPath(jobId);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    // Every restored item is listed once, under the name it was written to.
    std::vector<std::string> restoredFiles;
    for (const auto& e : std::filesystem::recursive_directory_iterator(job.dest()))
        restoredFiles.push_back(e.path().string());
    std::sort(restoredFiles.begin(), restoredFiles.end());
    // Directories are named with a trailing "/".
    std::vector<std::string> sortedLines;
    for (std::string line : lines) {
        if (line.size() > 1 && line.back() == '/')
            line.pop_back();
        sortedLines.push_back(line);
    }
    std::sort(sortedLines.begin(), sortedLines.end());
    EXPECT_EQ(sortedLines, restoredFiles);
    const std::string golden = ReadAll(std::string(FSR_TEST_DATA_DIR) + "/postgres_log_list.golden");
    std::string expectedText;
    for (size_t p = 0, q; p < golden.size(); p = q + 1) {
        q = golden.find('\n', p);
        if (q == std::string::npos)
            q = golden.size();
        std::string line = golden.substr(p, q - p);
        if (line.empty())
            continue;
        expectedText += job.dest() + line + "\n";
    }
    EXPECT_EQ(ReadAll(listPath(jobId)), expectedText);
    struct stat st {};
    ASSERT_EQ(::stat(listPath(jobId).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// An item that fails is not listed as restored; the items around it are.
TEST(PostgresLogList, FailedItemIsNotListed)
{
    E2EJob job;
    makeWal(job);
    job.backup(1, {job.src() + "/pg_wal"});
    nlohmann::json doc = logJob(job, kLogRestore);
    const long long jobId = doc["jobId"];
    // A directory with content stands where the second segment goes.
    const std::string blocked = job.dest() + "/pg_wal/000000010000000000000002";
    std::filesystem::create_directories(blocked);
    WriteFile(blocked + "/keep", "not a segment\n");
    job.run(doc);
    ASSERT_TRUE(std::filesystem::is_directory(blocked));
    const std::string text = ReadAll(listPath(jobId));
    EXPECT_EQ(text.find(blocked + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(job.dest() + "/pg_wal/000000010000000000000001\n"), std::string::npos) << text;
    EXPECT_NE(text.find(job.dest() + "/pg_wal/100%d.history\n"), std::string::npos) << text;
}

struct ListCase {
    const char* label;
    uint64_t appType;
    uint64_t options;
    // Prepares the results directory before the job.
    std::function<void(const std::string& listFile)> before;
    bool listed;  // the list holds the restored files
    std::function<void(const std::string& listFile)> check;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.label; }

class PostgresLogListJobs : public ::testing::TestWithParam<ListCase> {};

TEST_P(PostgresLogListJobs, ListOrNot)
{
    const ListCase& c = GetParam();
    E2EJob job;
    makeWal(job);
    job.backup(1, {job.src() + "/pg_wal"});
    nlohmann::json doc = logJob(job, c.options);
    doc["appType"] = c.appType;
    const long long jobId = doc["jobId"];
    std::filesystem::create_directories(StoreResults::JobDirectory(2, jobId));
    if (c.before)
        c.before(listPath(jobId));
    fsrpeer::Outcome out = job.run(doc);
    ASSERT_TRUE(out.success) << out.error << job.lastFailureReason();
    struct stat st {};
    const bool exists = ::lstat(listPath(jobId).c_str(), &st) == 0;
    if (c.listed) {
        ASSERT_TRUE(exists && S_ISREG(st.st_mode));
        const std::string text = ReadAll(listPath(jobId));
        EXPECT_NE(text.find(job.dest() + "/pg_wal/000000010000000000000002\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("earlier"), std::string::npos) << text;
    } else if (!c.check) {
        EXPECT_FALSE(exists);
    }
    if (c.check)
        c.check(listPath(jobId));
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, PostgresLogListJobs,
    ::testing::Values(
        ListCase{"log_restore", 125, kLogRestore, nullptr, true, nullptr},
        ListCase{"earlier_list_is_overwritten", 125, kLogRestore,
                 [](const std::string& f) { WriteFile(f, std::string(4096, 'x') + "earlier\n"); }, true, nullptr},
        ListCase{"not_a_log_restore", 125, 0, nullptr, false, nullptr},
        ListCase{"not_postgresql", 29, kLogRestore, nullptr, false, nullptr},
        // A link at the list's name is not followed: the file it names
        // keeps its content and the list is not written through it.
        ListCase{"link_at_the_list_name", 125, kLogRestore,
                 [](const std::string& f) {
                     WriteFile(f + ".target", "untouched\n");
                     ASSERT_EQ(::symlink((f + ".target").c_str(), f.c_str()), 0);
                 },
                 false,
                 [](const std::string& f) {
                     EXPECT_EQ(ReadAll(f + ".target"), "untouched\n");
                     struct stat st {};
                     ASSERT_EQ(::lstat(f.c_str(), &st), 0);
                     EXPECT_TRUE(S_ISLNK(st.st_mode));
                 }}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace fsrtest
