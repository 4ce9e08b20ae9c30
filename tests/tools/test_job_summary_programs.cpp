// What `fsrestore run` tells a person about a job: the bytes the summary
// counts, the progress lines when the output is not a terminal, and a
// destination that is not a directory.
#include "tools/ProgramHarness.h"

#include "harness/DiskImages.h"
#include "platform/store/ArchiveStore.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

using fsrtest::ProgramResult;
using fsrtest::Workplace;
using nlohmann::json;

namespace {

constexpr long long kJob = 73;

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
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
    EXPECT_EQ(fsrtest::SummaryBytes(r.out), static_cast<long long>(expected)) << r.out;
}

const BytesCase kBytesCases[] = {
    {"one_file_of_100_bytes",
     [](Tree& t, json& d) { d["archives"][0]["select"] = {t.w.src() + "/docs/b.txt"}; }, 0,
     [](const Tree&) -> uint64_t { return 100; }},
    {"one_file_of_5_bytes", [](Tree& t, json& d) { d["archives"][0]["select"] = {t.w.src() + "/docs/a.txt"}; },
     0, [](const Tree&) -> uint64_t { return 5; }},
    {"a_directory",
     [](Tree& t, json& d) { d["archives"][0]["select"] = {t.w.src() + "/docs"}; }, 0,
     [](const Tree& t) { return fsrtest::RegularFilesSize(t.out("docs")); }},
    {"the_whole_tree", [](Tree&, json&) {}, 0, [](const Tree& t) { return fsrtest::RegularFilesSize(t.w.dest()); }},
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
     3, [](const Tree& t) { return fsrtest::RegularFilesSize(t.w.dest()); }},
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

namespace {

// A run killed in the middle of a results line leaves it torn. The next run
// of the job id starts on a line of its own, and the summary and the
// readers pass over the torn line, saying so.
TEST(ResultsFileTornLine, TheNextRunStartsOnANewLineAndTheTornOneIsNoted)
{
    Tree t;
    const std::string results = t.w.resultsFile(kJob);
    std::filesystem::create_directories(std::filesystem::path(results).parent_path());
    const std::string torn = "BeginIndexedRestore pid:1\n" + t.out("c.txt") + " 5\n" + t.out("docs/sha");
    fsrtest::Spit(results, torn);
    const ProgramResult r =
        fsrtest::RunProgram("fsrestore", {"run", t.w.writeJob(t.w.jobDoc(kJob, {1}))}, t.w.settings());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("1 torn line passed over: a run was killed while writing it\n"), std::string::npos) << r.out;
    const uint64_t total = t.w.itemsIn(1);
    EXPECT_NE(r.out.find(std::to_string(total) + " restored, 0 skipped, 0 failed, 0 never arrived"), std::string::npos)
        << r.out;

    const std::string after = fsrtest::Slurp(results);
    ASSERT_EQ(after.rfind(torn, 0), 0u) << after;
    EXPECT_EQ(after.compare(torn.size(), 21, "\nBeginIndexedRestore "), 0) << after;
    size_t tornLines = 0;
    const std::vector<std::string> lines = fsrtest::ResultsFileLines(results, &tornLines);
    EXPECT_EQ(tornLines, 1u);
    size_t items = 0;
    for (const std::string& line : lines) {
        const bool marker = line.rfind("BeginIndexedRestore pid:", 0) == 0 || line.rfind("EndIndexedRestore pid:", 0) == 0;
        const bool item = line.rfind(t.w.dest() + "/src", 0) == 0 && line.size() > 2 &&
                          line.compare(line.size() - 2, 2, " 5") == 0;
        EXPECT_TRUE(marker || item) << line;
        items += item;
    }
    // The earlier run's one line and one of this run for each of the four
    // files (directories wait for their times and have none).
    EXPECT_EQ(items, 5u) << after;
}

// A job refused at set-up says why in its reason, in the sentence the
// session gave (its code may follow), not by a code alone.
struct SetUpCase {
    const char* label;
    // Shapes the job; returns the sentence, or "" with *skip saying why the
    // case cannot be made here.
    std::function<std::string(Workplace&, json&, std::string* skip)> prepare;
};

class SetUpFailureReason : public ::testing::TestWithParam<SetUpCase> {};

TEST_P(SetUpFailureReason, IsTheSentenceNotTheCode)
{
    Workplace w;
    fsrtest::Spit(w.src() + "/data.txt", "payload\n");
    fsrtest::Spit(w.src() + "/more.txt", "more\n");
    w.backup(1, {w.src()});
    json doc = w.jobDoc(kJob, {1});
    std::string skip;
    const std::string sentence = GetParam().prepare(w, doc, &skip);
    fsrtest::DiskGuard guard(w.root());
    if (sentence.empty())
        GTEST_SKIP() << skip;
    const ProgramResult r = fsrtest::RunProgram("fsrestore", {"run", w.writeJob(doc)}, w.settings());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    auto lineOf = [&](const std::string& label) {
        const size_t at = r.out.find("\n  " + label + ":");
        return at == std::string::npos ? std::string() : r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
    };
    const std::string reason = lineOf("reason");
    EXPECT_NE(reason.find(sentence), std::string::npos) << r.out;
    EXPECT_EQ(reason.find("reason:         Restore error"), std::string::npos) << r.out;
    const std::string notRestored = lineOf("not restored");
    EXPECT_NE(notRestored.find("items not restored ("), std::string::npos) << r.out;
    EXPECT_NE(notRestored.find(sentence), std::string::npos) << r.out;
}

const SetUpCase kSetUpCases[] = {
    {"vm_image_attached_to_a_loop_device",
     [](Workplace& w, json& doc, std::string* skip) {
         *skip = fsrtest::DiskImageSkipReason();
         const std::string image = w.root() + "/vm.img";
         if (!skip->empty())
             return std::string();
         if (!fsrtest::MakeExt4Image(image, 8)) {
             *skip = "no ext4 image could be made";
             return std::string();
         }
         std::string loop;
         if (fsrtest::RunTool({"losetup", "--find", "--show", image}, &loop) != 0) {
             *skip = "the image could not be attached: " + loop;
             return std::string();
         }
         while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' '))
             loop.pop_back();
         doc.erase("destination");
         doc["restoreToVM"] = {{"image", image}};
         return "the image [" + image + "] is in use: it is attached to " + loop + ".";
     }},
    {"search_index_job_without_a_node_file",
     [](Workplace&, json& doc, std::string*) {
         doc["reservedString"] = "DistributedRestore=1;SolrIndexRestoreType=1";
         doc["sourcePaths"] = {{{"path", "/"}, {"stripLevel", 0}}};
         doc.erase("destination");
         return std::string("this client names no search-index node file (setting [SearchIndex] sNodeFile)");
     }},
};

INSTANTIATE_TEST_SUITE_P(Jobs, SetUpFailureReason, ::testing::ValuesIn(kSetUpCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Twelve files f00..f11, f06 on the ones the archive no longer delivers.
struct NeverArrivedCase {
    const char* label;
    // Spoils archive (whose items start where starts says, f00 first).
    std::function<void(const std::string& archive, const std::vector<uint64_t>& starts)> spoil;
};

class NeverArrivedItems : public ::testing::TestWithParam<NeverArrivedCase> {};

// An archive cut short, or damaged where nothing leads on (no sound header,
// no later item the index names found whole): the items the session never
// got are named, the first ones in the summary and each in the journal.
TEST_P(NeverArrivedItems, AreNamedInTheSummaryAndTheJournal)
{
    Workplace w;
    std::vector<std::string> files;
    for (int i = 0; i < 12; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%02d", i);
        files.push_back(w.src() + "/" + name);
        fsrtest::Spit(files.back(), fsrtest::RandomText(5000, 30 + i));
    }
    w.backup(1, {w.src()});
    const uint64_t items = w.itemsIn(1);
    std::vector<uint64_t> starts;
    for (const std::string& f : files) {
        starts.push_back(w.itemOffset(1, f));
        ASSERT_GT(starts.back(), 0u) << f;
    }
    GetParam().spoil(ArchiveStore(w.store()).archiveFilePath(1), starts);

    const ProgramResult r = fsrtest::RunProgram("fsrestore", {"run", w.writeJob(w.jobDoc(kJob, {1}))}, w.settings());
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("items: +([0-9]+) restored, ([0-9]+) skipped, ([0-9]+) failed, "
                                                       "([0-9]+) never arrived \\(of ([0-9]+)\\)")))
        << r.out;
    const size_t never = std::stoul(m[4]);
    EXPECT_EQ(std::stoul(m[5]), items);
    ASSERT_GE(never, 5u) << r.out;

    // The journal names each item without a results line, by its path.
    std::set<std::string> named;
    for (const std::string& line : lines(fsrtest::Slurp(w.journal(kJob)))) {
        const json rec = json::parse(line);
        if (rec.value("kind", "") == "neverArrived") {
            EXPECT_EQ(rec.value("archive", 0), 1);
            named.insert(rec.value("path", ""));
        }
    }
    EXPECT_EQ(named.size(), never);
    // An item's line names it where it was written, or (an item the
    // archive could not deliver) as it was backed up.
    std::set<std::string> withLine;
    for (const std::string& line : fsrtest::ResultsFileLines(w.resultsFile(kJob)))
        withLine.insert(line.substr(0, std::min(line.find("  "), line.rfind(' '))));
    for (const std::string& f : files) {
        const bool hasLine = withLine.count(w.dest() + "/src/" + f.substr(f.rfind('/') + 1)) + withLine.count(f) != 0;
        EXPECT_NE(named.count(f) != 0, hasLine) << f;
    }
    EXPECT_NE(named.count(files[11]), 0u);
    // The summary names the first of them, in archive order, and sends the
    // reader to the journal for the rest.
    std::vector<std::string> order(named.begin(), named.end());
    EXPECT_NE(r.out.find("  never arrived:  " + order[0] + "\n                  " + order[1] + "\n"),
              std::string::npos)
        << r.out;
    if (never > 5) {
        EXPECT_NE(r.out.find("... and " + std::to_string(never - 5) + " more: the journal names every one"),
                  std::string::npos)
            << r.out;
    }
}

// The magic of the buffer header at offset, spoiled.
void spoilMagic(const std::string& archive, uint64_t at)
{
    std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at + 2));
    f.put('?');
}

INSTANTIATE_TEST_SUITE_P(
    Archives, NeverArrivedItems,
    ::testing::Values(
        // The archive ends inside the header of f06: f06 to f11 are not in it.
        NeverArrivedCase{"cut_short",
                         [](const std::string& archive, const std::vector<uint64_t>& starts) {
                             std::filesystem::resize_file(archive, starts[6] + 40);
                         }},
        // f06's first buffer header is not sound, and no later start the
        // index gives holds its item whole: nothing after f06 is read.
        NeverArrivedCase{"damaged_where_nothing_leads_on",
                         [](const std::string& archive, const std::vector<uint64_t>& starts) {
                             for (size_t i = 6; i < starts.size(); ++i)
                                 spoilMagic(archive, starts[i]);
                         }}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
