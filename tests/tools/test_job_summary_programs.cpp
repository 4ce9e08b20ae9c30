// What `fsrestore run` tells a person about a job: the bytes the summary
// counts, the progress lines when the output is not a terminal, and a
// destination that is not a directory.
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

using fsrtest::ProgramResult;
using fsrtest::Workplace;
using nlohmann::json;

namespace {

constexpr long long kJob = 73;

// The exact byte count of the summary's "bytes:" line: "100 B restored",
// or "1.2 KiB (1234 bytes) restored".
long long summaryBytes(const std::string& out)
{
    const size_t at = out.find("\n  bytes:");
    if (at == std::string::npos)
        return -1;
    const std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
    const size_t open = line.find('(');
    if (open != std::string::npos)
        return std::stoll(line.substr(open + 1));
    const size_t value = line.find_first_of("0123456789");
    if (value == std::string::npos || line.find(" B ", value) == std::string::npos)
        return -1;
    return std::stoll(line.substr(value));
}

// Sizes of the regular files below a directory.
uint64_t filesSize(const std::string& dir)
{
    uint64_t total = 0;
    for (const std::string& rel : fsrtest::TreeBelow(dir)) {
        struct stat st;
        if (::lstat((dir + "/" + rel).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            total += static_cast<uint64_t>(st.st_size);
    }
    return total;
}

// docs/ a.txt (5 bytes) b.txt (100) big.bin (200 KiB, written the plain
// way, not by the pool of small files)   c.txt (3000)
struct Tree {
    Workplace w;
    Tree()
    {
        fsrtest::Spit(w.src() + "/docs/a.txt", "alpha");
        fsrtest::Spit(w.src() + "/docs/b.txt", std::string(100, 'b'));
        fsrtest::Spit(w.src() + "/docs/big.bin", fsrtest::RandomText(200 * 1024, 7));
        fsrtest::Spit(w.src() + "/c.txt", std::string(3000, 'c'));
        w.backup(1, {w.src()});
    }
    std::string out(const std::string& rel) const { return w.dest() + "/src/" + rel; }
};

struct BytesCase {
    const char* label;
    // Shapes the job; runs earlier jobs where the case needs them.
    std::function<void(Tree&, json&)> prepare;
    int status;
    // The bytes the run restored, from what is on disk after it.
    std::function<uint64_t(const Tree&)> restored;
};

class SummaryBytes : public ::testing::TestWithParam<BytesCase> {};

// Each restored byte is counted once; skipped and failed items add none.
TEST_P(SummaryBytes, AreTheBytesOfTheRestoredFiles)
{
    const BytesCase& c = GetParam();
    Tree t;
    json doc = t.w.jobDoc(kJob, {1});
    c.prepare(t, doc);
    const ProgramResult r = fsrtest::RunProgram("fsrestore", {"run", t.w.writeJob(doc)}, t.w.settings());
    ASSERT_EQ(r.status, c.status) << r.out << r.err;
    const uint64_t expected = c.restored(t);
    EXPECT_EQ(summaryBytes(r.out), static_cast<long long>(expected)) << r.out;
}

const BytesCase kBytesCases[] = {
    {"one_file_of_100_bytes",
     [](Tree& t, json& d) { d["archives"][0]["select"] = {t.w.src() + "/docs/b.txt"}; }, 0,
     [](const Tree&) -> uint64_t { return 100; }},
    {"one_file_of_5_bytes", [](Tree& t, json& d) { d["archives"][0]["select"] = {t.w.src() + "/docs/a.txt"}; },
     0, [](const Tree&) -> uint64_t { return 5; }},
    {"a_directory",
     [](Tree& t, json& d) { d["archives"][0]["select"] = {t.w.src() + "/docs"}; }, 0,
     [](const Tree& t) { return filesSize(t.out("docs")); }},
    {"the_whole_tree", [](Tree&, json&) {}, 0, [](const Tree& t) { return filesSize(t.w.dest()); }},
    {"a_rerun_that_skips_everything",
     [](Tree& t, json& d) {
         const ProgramResult first = fsrtest::RunProgram("fsrestore", {"run", t.w.writeJob(d)}, t.w.settings());
         ASSERT_EQ(first.status, 0) << first.out << first.err;
         // The second run of the job finds every file as new as the backup's.
     },
     0, [](const Tree&) -> uint64_t { return 0; }},
    {"a_rerun_that_skips_a_small_file",
     [](Tree& t, json& d) {
         const ProgramResult first = fsrtest::RunProgram("fsrestore", {"run", t.w.writeJob(d)}, t.w.settings());
         ASSERT_EQ(first.status, 0) << first.out << first.err;
         std::filesystem::remove(t.out("c.txt"));
         std::filesystem::remove(t.out("docs/b.txt"));
     },
     0, [](const Tree&) -> uint64_t { return 3000 + 100; }},
    {"a_job_with_a_failed_item",
     [](Tree& t, json& d) {
         // c.txt is mapped out of the destination: it fails and writes nothing.
         fsrtest::Spit(t.w.root() + "/map.txt", "\"" + t.w.src() + "/c.txt\",\"/outside-of-the-destination/c\"\r\n");
         d["mappingFile"] = t.w.root() + "/map.txt";
     },
     3, [](const Tree& t) { return filesSize(t.w.dest()); }},
};

INSTANTIATE_TEST_SUITE_P(Jobs, SummaryBytes, ::testing::ValuesIn(kBytesCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Output to a file or a pipe: the last line before the summary is the
// job's last state, as the terminal's bar ends with it.
TEST(FsRestoreProgressLines, EndWithTheJobsLastState)
{
    Workplace w;
    for (int i = 0; i < 23; ++i)
        fsrtest::Spit(w.src() + "/f" + std::to_string(i), std::string(100 + i, 'x'));
    w.backup(1, {w.src()});
    const uint64_t items = w.itemsIn(1);
    const ProgramResult r = fsrtest::RunProgram("fsrestore", {"run", w.writeJob(w.jobDoc(kJob, {1}))}, w.settings());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const size_t summary = r.out.find("restore of job ");
    ASSERT_NE(summary, std::string::npos) << r.out;
    const size_t last = r.out.rfind("progress: ", summary);
    ASSERT_NE(last, std::string::npos) << r.out;
    const std::string line = r.out.substr(last, summary - last);
    uint64_t bytes = 0;
    for (int i = 0; i < 23; ++i)
        bytes += 100 + static_cast<uint64_t>(i);
    const std::string state = "progress: " + std::to_string(items) + " of " + std::to_string(items) + " items, " +
                              std::to_string(bytes / 1024) + ".";
    EXPECT_EQ(line.rfind(state, 0), 0u) << "last line: " << line << "\n--- stdout:\n" << r.out;
    // A state is not said twice in a row.
    std::istringstream lines(r.out.substr(0, summary));
    std::string previous;
    for (std::string l; std::getline(lines, l); previous = l)
        EXPECT_NE(l, previous) << r.out;
}

struct DestinationCase {
    const char* label;
    // Puts something at (or above) the destination; returns the destination.
    std::function<std::string(const Workplace&)> make;
    const char* says;
};

class DestinationNotADirectory : public ::testing::TestWithParam<DestinationCase> {};

// Every item would fail: the job is refused before it starts, with a
// sentence naming the destination and what stands there.
TEST_P(DestinationNotADirectory, IsRefusedBeforeTheJobStarts)
{
    const DestinationCase& c = GetParam();
    Workplace w;
    fsrtest::Spit(w.src() + "/a.txt", "alpha\n");
    w.backup(1, {w.src()});
    const std::string dest = c.make(w);
    json doc = w.jobDoc(kJob, {1});
    doc["destination"] = dest;
    const ProgramResult r = fsrtest::RunProgram("fsrestore", {"run", w.writeJob(doc)}, w.settings());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("the destination " + dest + " "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // Nothing of the job was started: no results, and what stood there stays.
    EXPECT_FALSE(std::filesystem::exists(w.resultsFile(kJob)));
    EXPECT_EQ(fsrtest::Slurp(w.root() + "/file"), "mine\n");
}

const DestinationCase kDestinationCases[] = {
    {"a_regular_file",
     [](const Workplace& w) {
         fsrtest::Spit(w.root() + "/file", "mine\n");
         return w.root() + "/file";
     },
     "is a regular file, not a directory"},
    {"a_link_to_a_regular_file",
     [](const Workplace& w) {
         fsrtest::Spit(w.root() + "/file", "mine\n");
         ::symlink("file", (w.root() + "/link").c_str());
         return w.root() + "/link";
     },
     "is a symbolic link to a regular file, not a directory"},
    {"a_fifo",
     [](const Workplace& w) {
         fsrtest::Spit(w.root() + "/file", "mine\n");
         ::mkfifo((w.root() + "/fifo").c_str(), 0600);
         return w.root() + "/fifo";
     },
     "is a FIFO, not a directory"},
    {"below_a_regular_file",
     [](const Workplace& w) {
         fsrtest::Spit(w.root() + "/file", "mine\n");
         return w.root() + "/file/restored/here";
     },
     "cannot be made: "},
};

INSTANTIATE_TEST_SUITE_P(Destinations, DestinationNotADirectory, ::testing::ValuesIn(kDestinationCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
