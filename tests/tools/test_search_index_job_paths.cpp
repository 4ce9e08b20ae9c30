// The source paths of a search-index job: its items are recorded paths below
// /__SearchIndex__ and the node's logs under their own paths, so the job
// takes the whole tree, "/". Any other source path, such as the natural
// guess "/__SearchIndex__" at strip level 1, would fail the node's logs one
// by one; it is refused before the job starts, in words.
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace fsrtest;
using nlohmann::json;

namespace {

const char* const kSingle = "DistributedRestore=1;SolrIndexRestoreType=1";
const char* const kCloud = "DistributedRestore=1;SolrIndexRestoreType=2;SolrCloudClientID=9";

// A single node of one core and its logs, backed up as archive 1.
class SearchIndexJobPaths : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string index = w.root() + "/node/books/data/index";
        ProgramResult made = RunProgram("fsr_searchindex_tool", {"add", index, "0", "12", "batch=1"}, w.settings());
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        std::filesystem::create_directories(w.root() + "/node/logs");
        Spit(w.root() + "/node/logs/search.log", "node started\n");
        Spit(nodeFile(), json{{"node", "search01"},
                              {"logDir", w.root() + "/node/logs"},
                              {"cores", {{{"name", "books"}, {"indexDir", index}}}}}
                             .dump(2));
        std::ofstream(w.settings(), std::ios::app) << "[SearchIndex]\nsNodeFile=" << nodeFile() << "\n";
        ProgramResult backup = RunProgram(
            "fsarchive", {"create", "--store", w.store(), "--id", "1", "--search-index", nodeFile()}, w.settings());
        ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
    }
    std::string nodeFile() const { return w.root() + "/node.json"; }
    json job(long long jobId, const char* reserved, const json& sourcePaths) const
    {
        json doc = w.jobDoc(jobId, {1});
        doc["reservedString"] = reserved;
        doc["sourcePaths"] = sourcePaths;
        return doc;
    }

    Workplace w;
};

struct RefusedPaths {
    const char* label;
    const char* reserved;
    json sourcePaths;
    // What the sentence names: the source path, by its place in the list.
    const char* named;
};

// Each is refused with a sentence that names the path and says what the job
// takes; nothing is restored and the job never starts (exit 2, a bad job).
TEST_F(SearchIndexJobPaths, AnyPathButTheWholeTreeIsRefusedInWords)
{
    const std::vector<RefusedPaths> cases = {
        {"the natural guess", kSingle, {{{"path", "/__SearchIndex__"}, {"stripLevel", 1}}},
         "\"sourcePaths[0]\" is \"/__SearchIndex__\""},
        {"the prefix kept", kSingle, {{{"path", "/__SearchIndex__"}, {"stripLevel", 0}}},
         "\"sourcePaths[0]\" is \"/__SearchIndex__\""},
        {"a cloud's job", kCloud, {{{"path", "/__SearchIndex__/collection"}, {"stripLevel", 2}}},
         "\"sourcePaths[0]\" is \"/__SearchIndex__/collection\""},
        {"the logs' directory", kSingle, {{{"path", w.root() + "/node/logs"}, {"stripLevel", 0}}},
         "/node/logs\""},
        {"a second path", kSingle, json{{{"path", "/"}, {"stripLevel", 0}}, "/__SearchIndex__"},
         "\"sourcePaths[1]\" is \"/__SearchIndex__\""},
    };
    long long jobId = 100;
    for (const RefusedPaths& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string file = w.writeJob(job(++jobId, c.reserved, c.sourcePaths));
        ProgramResult r = RunProgram("fsrestore", {"run", file}, w.settings());
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(file + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(": a search-index job's source path is \"/\" (the node's index files are recorded "
                             "paths below /__SearchIndex__, and its logs keep their own paths)"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(std::filesystem::exists(w.dest())) << "the job was started";
        EXPECT_FALSE(std::filesystem::exists(w.resultsFile(jobId))) << "the job was started";
    }
}

// The whole tree restores every item, the node's logs too, at any strip
// level (a single node's items are placed below the destination by the
// node file's layout); a reserved string that asks for no search-index
// restore keeps any source path.
TEST_F(SearchIndexJobPaths, TheWholeTreeAndOtherJobsRun)
{
    long long jobId = 200;
    for (int strip : {0, 1}) {
        SCOPED_TRACE(strip);
        json doc = job(++jobId, kSingle, {{{"path", "/"}, {"stripLevel", strip}}});
        const std::string dest = w.root() + "/whole-" + std::to_string(strip);
        doc["destination"] = dest;
        ProgramResult r = RunProgram("fsrestore", {"run", w.writeJob(doc)}, w.settings());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(std::filesystem::exists(dest + "/books/index/segments_2")) << r.out;
        EXPECT_EQ(Slurp(dest + "/Troubleshooting" + w.root() + "/node/logs/search.log"), "node started\n") << r.out;
    }

    Spit(w.src() + "/notes.txt", "notes\n");
    w.backup(2, {w.src()});
    for (const char* reserved : {"DistributedRestore=0;SolrIndexRestoreType=1", "SolrIndexRestoreType=2",
                                 "DistributedRestore=1;SolrIndexRestoreType=3"}) {
        SCOPED_TRACE(reserved);
        json doc = w.jobDoc(++jobId, {2});
        doc["reservedString"] = reserved;
        doc["destination"] = w.root() + "/plain-" + std::to_string(jobId);
        ProgramResult r = RunProgram("fsrestore", {"run", w.writeJob(doc)}, w.settings());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(Slurp(w.root() + "/plain-" + std::to_string(jobId) + "/" +
                        std::filesystem::path(w.src()).filename().string() + "/notes.txt"),
                  "notes\n")
            << r.out << r.err;
    }
}

}  // namespace
