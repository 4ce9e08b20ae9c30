// `fsarchive create --search-index`: what a node's backup holds, in which
// order and under which names, and the nodes it refuses before writing
// anything.
#include "tools/ProgramHarness.h"
#include "tools/fsarchive/ArchiveTool.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace fsrtest;

namespace {

class SearchIndexBackup : public ::testing::Test {
protected:
    std::string index(const std::string& core) const { return w.root() + "/node/" + core + "/index"; }
    std::string nodeFile() const { return w.root() + "/node.json"; }
    void make(const std::string& core, int count, const std::string& user)
    {
        ProgramResult r = RunProgram("fsr_searchindex_tool", {"add", index(core), "0", std::to_string(count), user},
                                     w.settings());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    ProgramResult backup(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"create", "--store", w.store(), "--id", "1", "--search-index", nodeFile()};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunProgram("fsarchive", args, w.settings());
    }
    struct Item {
        std::string name;
        uint64_t flags;
        uint64_t bytes;
    };
    std::vector<Item> items()
    {
        std::vector<Item> out;
        CYbError err = FsrListArchive(w.store(), 1, [&](const ArchiveListedItem& it) {
            out.push_back({it.path, it.header.h_platform_flags, it.dataBytes});
        });
        EXPECT_FALSE(err.IsError()) << err.AsString();
        return out;
    }

    Workplace w;
};

TEST_F(SearchIndexBackup, CoresThenTheirMetadataThenTheLogs)
{
    make("books", 8, "a=1");
    make("films", 3, "b=2");
    Spit(index("books") + "/write.lock", "");
    std::filesystem::create_directories(w.root() + "/node/logs");
    Spit(w.root() + "/node/logs/solr.log", "log\n");
    Spit(nodeFile(), R"({"logDir": ")" + w.root() + R"(/node/logs", "cores": [
        {"name": "books", "indexDir": ")" + index("books") + R"("},
        {"name": "films", "indexDir": ")" + index("films") + R"("}]})");
    ProgramResult r = backup();
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::vector<std::string> names;
    for (const Item& it : items()) {
        names.push_back(it.name);
        // Only the logs are troubleshooting content.
        EXPECT_EQ(it.flags & 0x10000000000ULL, it.name.rfind("/__SearchIndex__/", 0) == 0 ? 0u : 0x10000000000ULL)
            << it.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "/__SearchIndex__/core/books/index/_0.cfs",
                         "/__SearchIndex__/core/books/index/segments.gen",
                         "/__SearchIndex__/core/books/index/segments_2",
                         "/__SearchIndex__/core/books/meta/metadata.json",
                         "/__SearchIndex__/core/films/index/_0.cfs",
                         "/__SearchIndex__/core/films/index/segments.gen",
                         "/__SearchIndex__/core/films/index/segments_2",
                         "/__SearchIndex__/core/films/meta/metadata.json",
                         w.root() + "/node/logs/solr.log",
                     }));
}

TEST_F(SearchIndexBackup, RefusesANodeItCannotBackUpWhole)
{
    make("books", 4, "a=1");
    const std::string good = R"({"cores": [{"name": "books", "indexDir": ")" + index("books") + R"("}]})";
    struct Case {
        const char* label;
        std::string nodeText;
        std::function<void()> change;
        std::vector<std::string> extra;
        int status;
        std::string said;
    } cases[] = {
        {"node file with an unknown key", R"({"cores": [], "shard": 1})", nullptr, {}, 2, "unknown key \"shard\""},
        {"core that is no index",
         R"({"cores": [{"name": "empty", "indexDir": ")" + w.root() + R"(/node/empty"}]})",
         [&] { std::filesystem::create_directories(w.root() + "/node/empty"); }, {}, 2,
         "core [empty]: the index in [" + w.root() + "/node/empty] cannot be used"},
        {"commit file missing", good, [&] { std::filesystem::rename(index("books") + "/_0.cfs", w.root() + "/x"); },
         {}, 2, "core [books]: the index in [" + index("books") + "] cannot be used: " + index("books") + "/_0.cfs"},
        {"with a path", good, [&] { std::filesystem::rename(w.root() + "/x", index("books") + "/_0.cfs"); },
         {w.src()}, 1, "usage:"},
        {"with the tape form", good, nullptr, {"--vtl", "2"}, 1, "--search-index does not go with --vtl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Spit(nodeFile(), c.nodeText);
        if (c.change)
            c.change();
        ProgramResult r = backup(c.extra);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(w.store() + "/afiles/1.pl"));
    }
    Spit(nodeFile(), good);
    EXPECT_EQ(backup().status, 0);
}

}  // namespace
