// Search-index restores as a person runs them, over real Lucene++ indexes:
// the test makes cores and collections with fsr_searchindex_tool, describes
// the node in a node file, backs it up with `fsarchive create
// --search-index` and restores it with `fsrestore run`; then it searches the
// restored cores and compares with what the live cores answered.
#include "e2e/E2EHarness.h"
#include "tools/ProgramHarness.h"
#include "tools/fsarchive/ArchiveTool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <string>
#include <vector>

using namespace fsrtest;
using nlohmann::json;

namespace {

const char* const kSingle = "DistributedRestore=1;SolrIndexRestoreType=1";
const char* const kCloud = "DistributedRestore=1;SolrIndexRestoreType=2;SolrCloudClientID=9";

// Searches a user would run, with their hits and scores, and the index's
// document count, commit and user data.
const std::vector<std::pair<std::string, std::string>> kSearches = {
    {"title", "river"}, {"title", "lantern OR falcon"}, {"body", "orchard AND violet"}, {"body", "quartz"},
    {"year", "1995"},   {"id", "7"}};

class SearchIndexJobs : public ::testing::Test {
protected:
    std::string node() const { return w.root() + "/node"; }
    std::string indexOf(const std::string& core) const { return node() + "/" + core + "/data/index"; }
    std::string metadataOf(const std::string& core) const
    {
        return node() + "/" + core + "/data/" + core + ".core-metadata.json";
    }
    std::string nodeFile() const { return w.root() + "/node.json"; }

    std::string tool(const std::vector<std::string>& args)
    {
        ProgramResult r = RunProgram("fsr_searchindex_tool", args, w.settings());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r.out;
    }
    // Documents from..from+count-1 in a commit of their own.
    void add(const std::string& dir, int from, int count, const std::vector<std::string>& user = {})
    {
        std::vector<std::string> args = {"add", dir, std::to_string(from), std::to_string(count)};
        args.insert(args.end(), user.begin(), user.end());
        tool(args);
    }
    std::string state(const std::string& dir) { return tool({"state", dir}); }
    std::string answers(const std::string& dir)
    {
        std::vector<std::string> args = {"search", dir};
        for (const auto& [field, query] : kSearches) {
            args.push_back(field);
            args.push_back(query);
        }
        std::string all = tool(args);
        // The commit's own name changes with every commit: the count and
        // the user data are what the core holds.
        const std::string s = state(dir);
        for (const std::string& line : lines(s))
            if (line.rfind("commit ", 0) != 0)
                all += line + "\n";
        return all;
    }
    static std::vector<std::string> lines(const std::string& text)
    {
        std::vector<std::string> out;
        std::string line;
        for (char c : text) {
            if (c == '\n') {
                out.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return out;
    }

    // A node of two cores, a stale lock file left in one, and logs.
    void makeSingleNode()
    {
        add(indexOf("books"), 0, 30, {"batch=7"});
        tool({"delete", indexOf("books"), "5"});
        add(indexOf("books"), 30, 10, {"source=nightly", "batch=8"});
        add(indexOf("films"), 100, 12, {"kind=films"});
        Spit(indexOf("books") + "/write.lock", "");
        std::filesystem::create_directories(node() + "/logs/archived");
        Spit(node() + "/logs/solr.log", "node started\n");
        Spit(node() + "/logs/archived/solr.log.1", "older run\n");
        writeNodeFile({{"node", "search01"},
                       {"logDir", node() + "/logs"},
                       {"cores",
                        {{{"name", "books"}, {"indexDir", indexOf("books")}},
                         {{"name", "films"}, {"indexDir", indexOf("films")}}}}});
    }
    // Two collections: "papers" with two shards on this node, "maps" with one.
    void makeCloudNode()
    {
        add(indexOf("papers_s1"), 0, 15, {"shard=1"});
        add(indexOf("papers_s2"), 15, 15, {"shard=2"});
        add(indexOf("maps_s1"), 200, 9, {"shard=m1"});
        Spit(indexOf("maps_s1") + "/write.lock", "");
        for (const char* c : {"papers", "maps"}) {
            std::filesystem::create_directories(node() + "/conf/" + c + "/lang");
            Spit(node() + "/conf/" + c + "/schema.xml", std::string("<schema name=\"") + c + "\"/>\n");
            Spit(node() + "/conf/" + c + "/lang/stopwords.txt", "a\nthe\n");
        }
        writeNodeFile({{"node", "search02"},
                       {"cores",
                        {{{"name", "papers_s1"}, {"indexDir", indexOf("papers_s1")}},
                         {{"name", "papers_s2"}, {"indexDir", indexOf("papers_s2")}},
                         {{"name", "maps_s1"}, {"indexDir", indexOf("maps_s1")}}}},
                       {"collections",
                        {{{"name", "papers"},
                          {"configDir", node() + "/conf/papers"},
                          {"shards", {{{"name", "shard1"}, {"core", "papers_s1"}},
                                      {{"name", "shard2"}, {"core", "papers_s2"}}}}},
                         {{"name", "maps"},
                          {"configDir", node() + "/conf/maps"},
                          {"shards", {{{"name", "shard1"}, {"core", "maps_s1"}}}}}}}});
    }
    void writeNodeFile(const json& doc)
    {
        Spit(nodeFile(), doc.dump(2));
        if (!m_settingWritten) {
            std::ofstream settings(w.settings(), std::ios::app);
            settings << "[SearchIndex]\nsNodeFile=" << nodeFile() << "\n";
            m_settingWritten = true;
        }
    }
    ProgramResult backup(uint64_t id)
    {
        return RunProgram("fsarchive", {"create", "--store", w.store(), "--id", std::to_string(id), "--search-index",
                                        nodeFile()},
                          w.settings());
    }
    json job(long long jobId, const std::vector<uint64_t>& archives, const char* reserved, bool inPlace)
    {
        json doc = w.jobDoc(jobId, archives);
        doc["reservedString"] = reserved;
        doc["sourcePaths"] = {{{"path", "/"}, {"stripLevel", 0}}};
        if (inPlace)
            doc.erase("destination");
        return doc;
    }
    ProgramResult run(const json& doc) { return RunProgram("fsrestore", {"run", w.writeJob(doc)}, w.settings()); }
    // The statuses of the results lines of a job that name `part` (items
    // only, a line's last word).
    std::vector<int> statuses(long long jobId, const std::string& part)
    {
        std::vector<int> out;
        for (const std::string& line : lines(Slurp(w.resultsFile(jobId))))
            if (line.find(part) != std::string::npos && line.find(" pid:") == std::string::npos)
                out.push_back(std::atoi(line.substr(line.rfind(' ') + 1).c_str()));
        return out;
    }
    std::string log() { return Slurp(w.base() + "/log/fsrestore.log"); }
    // An archive of items named as given, written the way another backup
    // program might have: each holds a few bytes that are no index data.
    void craftArchive(uint64_t id, const std::vector<std::string>& names)
    {
        const std::string payload = w.root() + "/payload";
        Spit(payload, "not index data\n");
        ArchiveCreateOptions opt;
        opt.store = w.store();
        opt.id = id;
        for (const std::string& name : names)
            opt.namedItems.push_back(FsrNamedItem{name, payload, 0});
        ArchiveCreateReport report;
        ASSERT_FALSE(FsrCreateArchive(opt, report, nullptr).IsError());
    }
    static void age(const std::string& path, time_t when)
    {
        struct timeval tv[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::lutimes(path.c_str(), tv), 0) << path;
    }

    Workplace w;
    bool m_settingWritten = false;
};

TEST_F(SearchIndexJobs, SingleNodeCoreDeletedAndRestoredInPlaceAnswersAsBefore)
{
    makeSingleNode();
    const std::string books = answers(indexOf("books"));
    const std::string films = answers(indexOf("films"));
    ASSERT_NE(books.find("documents 39\n"), std::string::npos) << books;
    ASSERT_NE(books.find("user batch=8\nuser source=nightly\n"), std::string::npos) << books;
    ProgramResult b = backup(1);
    ASSERT_EQ(b.status, 0) << b.out << b.err;

    std::filesystem::remove_all(node() + "/books");
    ::unlink((node() + "/logs/solr.log").c_str());
    ProgramResult r = run(job(901, {1}, kSingle, true));
    EXPECT_EQ(r.status, 0) << r.out << r.err << log();

    EXPECT_EQ(answers(indexOf("books")), books);
    EXPECT_EQ(answers(indexOf("films")), films);
    // Applied, the metadata files are gone; the lock of the writer that
    // held the core at backup was neither backed up nor restored.
    EXPECT_FALSE(std::filesystem::exists(metadataOf("books")));
    EXPECT_FALSE(std::filesystem::exists(metadataOf("films")));
    EXPECT_FALSE(std::filesystem::exists(indexOf("books") + "/write.lock"));
    EXPECT_EQ(b.out.find("write.lock"), std::string::npos);
    EXPECT_EQ(RunProgram("fsarchive", {"list", "--store", w.store(), "--id", "1"}, w.settings()).out.find("write.lock"),
              std::string::npos);
    // The logs are no index data: named like any item, they went back to
    // their own place.
    EXPECT_EQ(Slurp(node() + "/logs/solr.log"), "node started\n");
    EXPECT_NE(log().find("The current file [" + node() + "/logs/solr.log] is a troubleshooting content"),
              std::string::npos);
    // What was deleted is restored; the files that stood, as new as the
    // backup's, are skipped by the job's overwrite rule.
    const std::vector<int> all = statuses(901, "");
    EXPECT_GE(all.size(), 10u);
    for (int status : all)
        EXPECT_TRUE(status == 5 || status == 4) << Slurp(w.resultsFile(901));
    const std::vector<int> deleted = statuses(901, "/books/");
    EXPECT_GE(deleted.size(), 5u);
    EXPECT_EQ(deleted, std::vector<int>(deleted.size(), 5)) << Slurp(w.resultsFile(901));
    EXPECT_EQ(statuses(901, "/logs/solr.log "), std::vector<int>{5}) << Slurp(w.resultsFile(901));
}

TEST_F(SearchIndexJobs, SingleNodeOutOfPlaceLandsBelowTheDestinationAndLeavesTheLiveCore)
{
    makeSingleNode();
    const std::string books = answers(indexOf("books"));
    ASSERT_EQ(backup(2).status, 0);
    const std::vector<std::string> liveTree = TreeBelow(node());
    const std::string liveState = state(indexOf("books"));

    ProgramResult r = run(job(902, {2}, kSingle, false));
    EXPECT_EQ(r.status, 0) << r.out << r.err << log();

    // The live node is as it was: same files, same commit.
    EXPECT_EQ(TreeBelow(node()), liveTree);
    EXPECT_EQ(state(indexOf("books")), liveState);
    // Below the destination: each core's index and its metadata, not
    // applied; the logs below "Troubleshooting" under their own paths.
    const std::string dest = w.dest();
    std::vector<std::string> index = TreeBelow(indexOf("books"));
    index.erase(std::remove(index.begin(), index.end(), "write.lock"), index.end());
    EXPECT_EQ(TreeBelow(dest + "/books/index"), index);
    EXPECT_EQ(answers(dest + "/books/index"), books);
    const json meta = json::parse(Slurp(dest + "/books/books.core-metadata.json"));
    EXPECT_EQ(meta["core"], "books");
    EXPECT_EQ(meta["documents"], 39);
    EXPECT_EQ(meta["userData"], json({{"batch", "8"}, {"source", "nightly"}}));
    EXPECT_TRUE(std::filesystem::exists(dest + "/films/films.core-metadata.json"));
    EXPECT_EQ(Slurp(dest + "/Troubleshooting" + node() + "/logs/archived/solr.log.1"), "older run\n");
    EXPECT_FALSE(std::filesystem::exists(dest + "/books/index/write.lock"));
}

TEST_F(SearchIndexJobs, CloudRestoreOfTwoCollections)
{
    makeCloudNode();
    std::map<std::string, std::string> before;
    for (const char* core : {"papers_s1", "papers_s2", "maps_s1"})
        before[core] = answers(indexOf(core));
    ASSERT_EQ(backup(3).status, 0);

    std::filesystem::remove_all(node() + "/papers_s1");
    std::filesystem::remove_all(node() + "/papers_s2");
    std::filesystem::remove_all(node() + "/maps_s1");
    std::filesystem::remove_all(node() + "/conf");
    // A lock, and a shard another node holds, from another archive.
    craftArchive(13, {"/__SearchIndex__/collection/maps/shard/shard1/index/write.lock",
                      "/__SearchIndex__/collection/maps/shard/shard9/index/_0.cfs"});
    ProgramResult r = run(job(903, {3, 13}, kCloud, true));
    EXPECT_EQ(r.status, 0) << r.out << r.err << log();
    for (const auto& [core, answered] : before)
        EXPECT_EQ(answers(indexOf(core)), answered) << core;
    for (const char* c : {"papers", "maps"}) {
        EXPECT_EQ(Slurp(node() + "/conf/" + c + "/schema.xml"), std::string("<schema name=\"") + c + "\"/>\n");
        EXPECT_EQ(Slurp(node() + "/conf/" + c + "/lang/stopwords.txt"), "a\nthe\n");
    }
    // A cloud applies no metadata: its files are left out, and so is the lock.
    EXPECT_FALSE(std::filesystem::exists(metadataOf("papers_s1")));
    EXPECT_EQ(statuses(903, "/meta/metadata.json"), std::vector<int>(3, 7)) << Slurp(w.resultsFile(903));
    EXPECT_FALSE(std::filesystem::exists(indexOf("maps_s1") + "/write.lock"));
    EXPECT_EQ(statuses(903, "/index/write.lock"), std::vector<int>{7});
    EXPECT_EQ(statuses(903, "/shard9/"), std::vector<int>{7});

    // Out of place, a cloud's items keep their ordinary names below the
    // destination; the live node is not touched.
    const std::vector<std::string> liveTree = TreeBelow(node());
    ProgramResult o = run(job(904, {3}, kCloud, false));
    EXPECT_EQ(o.status, 0) << o.out << o.err << log();
    EXPECT_EQ(TreeBelow(node()), liveTree);
    const std::string below = w.dest() + "/__SearchIndex__/collection";
    EXPECT_EQ(answers(below + "/papers/shard/shard2/index"), before["papers_s2"]);
    EXPECT_EQ(Slurp(below + "/maps/conf/lang/stopwords.txt"), "a\nthe\n");
    EXPECT_TRUE(std::filesystem::exists(below + "/maps/shard/shard1/meta/metadata.json"));
}

// A configuration file newer on disk than its backup is kept by an
// unconditional overwrite, which replaces everything else.
TEST_F(SearchIndexJobs, NewerConfigurationIsProtectedOnlyWithUnconditionalOverwrite)
{
    makeCloudNode();
    const std::string before = answers(indexOf("maps_s1"));
    ASSERT_EQ(backup(4).status, 0);
    const time_t future = ::time(nullptr) + 3600;
    const time_t past = 1500000000;
    Spit(node() + "/conf/maps/schema.xml", "<schema name=\"edited\"/>\n");
    age(node() + "/conf/maps/schema.xml", future);
    Spit(node() + "/conf/papers/schema.xml", "<schema name=\"old\"/>\n");
    age(node() + "/conf/papers/schema.xml", past);
    // An index file newer on disk, and one whose bytes were damaged.
    const std::string gen = indexOf("maps_s1") + "/segments.gen";
    const std::string genBytes = Slurp(gen);
    Spit(gen, "damaged");
    age(gen, future);

    json doc = job(905, {4}, kCloud, true);
    doc["overwrite"] = "always";
    ProgramResult r = run(doc);
    EXPECT_EQ(r.status, 0) << r.out << r.err << log();
    EXPECT_EQ(Slurp(node() + "/conf/maps/schema.xml"), "<schema name=\"edited\"/>\n");
    EXPECT_EQ(statuses(905, "maps/conf/schema.xml"), std::vector<int>{4}) << Slurp(w.resultsFile(905));
    EXPECT_NE(log().find("Newer version exists for Solr file " + node() + "/conf/maps/schema.xml"), std::string::npos);
    EXPECT_EQ(Slurp(node() + "/conf/papers/schema.xml"), "<schema name=\"papers\"/>\n");
    EXPECT_EQ(Slurp(gen), genBytes);
    EXPECT_EQ(answers(indexOf("maps_s1")), before);
}

// The metadata of one backup over the index files of another: the count
// the metadata records is not what the restored commit holds.
TEST_F(SearchIndexJobs, MetadataWhoseCountDisagreesFailsAndIsKept)
{
    add(indexOf("books"), 0, 10, {"take=1"});
    writeNodeFile({{"cores", {{{"name", "books"}, {"indexDir", indexOf("books")}}}}});
    ASSERT_EQ(backup(5).status, 0);
    std::filesystem::remove_all(node() + "/books");
    add(indexOf("books"), 0, 14, {"take=2"});
    ASSERT_EQ(backup(6).status, 0);
    std::filesystem::remove_all(node() + "/books");

    json doc = job(906, {5, 6}, kSingle, true);
    doc["archives"] = {{{"id", 5}, {"select", {"/__SearchIndex__/core/books/index"}}},
                       {{"id", 6}, {"select", {"/__SearchIndex__/core/books/meta/metadata.json"}}}};
    ProgramResult r = run(doc);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    const std::string text = log();
    EXPECT_NE(text.find("Failed to update the meta data. Error ["), std::string::npos) << text;
    EXPECT_NE(text.find("the restored core [books] holds 10 documents at commit [segments_2], its metadata 14"),
              std::string::npos)
        << text;
    EXPECT_EQ(statuses(906, "core-metadata.json"), std::vector<int>{3}) << Slurp(w.resultsFile(906));
    // The file stays for a person to look at; the core keeps its own commit.
    const json meta = json::parse(Slurp(metadataOf("books")));
    EXPECT_EQ(meta["documents"], 14);
    EXPECT_EQ(state(indexOf("books")), "documents 10\ncommit segments_2\nuser take=1\n");

    // The metadata of the same backup is applied and removed (over the
    // file kept, which is not older than the backup's).
    json whole = job(907, {5}, kSingle, true);
    whole["overwrite"] = "always";
    ProgramResult again = run(whole);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_FALSE(std::filesystem::exists(metadataOf("books")));
    const std::string after = state(indexOf("books"));
    EXPECT_NE(after.find("documents 10\n"), std::string::npos) << after;
    EXPECT_NE(after.find("user take=1\n"), std::string::npos) << after;
}

// Items whose recorded paths are damaged, or (in place) name a core this
// node does not have, fail one by one; the rest of the core is restored, and nothing
// is written where a damaged path would lead.
TEST_F(SearchIndexJobs, DamagedRecordedPathFailsItsItemAlone)
{
    add(indexOf("books"), 0, 20, {"k=v"});
    writeNodeFile({{"cores", {{{"name", "books"}, {"indexDir", indexOf("books")}}}}});
    const std::string books = answers(indexOf("books"));
    ASSERT_EQ(backup(7).status, 0);
    const std::vector<std::string> damaged = {
        "/__SearchIndex__/core/books/index/../../../escaped",
        "/__SearchIndex__/core/books/idx/_9.cfs",
        "/__SearchIndex__/core/nobody/index/_0.cfs",
        "/__SearchIndex__/collection/c/shard/s/index/_0.cfs",
    };
    const std::string lock = "/__SearchIndex__/core/books/index/write.lock";
    std::vector<std::string> crafted = damaged;
    crafted.push_back(lock);
    craftArchive(8, crafted);
    std::filesystem::remove_all(node() + "/books");

    for (const bool inPlace : {true, false}) {
        SCOPED_TRACE(inPlace ? "in place" : "out of place");
        const long long id = inPlace ? 908 : 909;
        ProgramResult r = run(job(id, {7, 8}, kSingle, inPlace));
        EXPECT_NE(r.status, 0) << r.out << r.err;
        for (const std::string& name : damaged) {
            // Out of place, a core's name needs no core of this node.
            if (!inPlace && name.find("/nobody/") != std::string::npos) {
                EXPECT_EQ(Slurp(w.dest() + "/nobody/index/_0.cfs"), "not index data\n");
                continue;
            }
            EXPECT_EQ(statuses(id, name), std::vector<int>{3}) << Slurp(w.resultsFile(id));
        }
        const std::string restored = inPlace ? indexOf("books") : w.dest() + "/books/index";
        EXPECT_EQ(answers(restored), books);
        // A lock an archive holds all the same is left out.
        EXPECT_EQ(statuses(id, lock), std::vector<int>{7});
        EXPECT_FALSE(std::filesystem::exists(restored + "/write.lock"));
        EXPECT_FALSE(std::filesystem::exists(node() + "/escaped"));
        EXPECT_FALSE(std::filesystem::exists(w.root() + "/escaped"));
        EXPECT_FALSE(std::filesystem::exists(w.dest() + "/escaped"));
        EXPECT_NE(log().find("Failed to parse the dummy path [/__SearchIndex__/core/books/idx/_9.cfs]"),
                  std::string::npos);
    }
}

// Without a node file, or with one of the other form, a search-index job
// is refused at set-up, before anything is written, and says why.
TEST_F(SearchIndexJobs, JobWithoutItsNodeIsRefusedAtSetUp)
{
    add(indexOf("books"), 0, 5);
    writeNodeFile({{"cores", {{{"name", "books"}, {"indexDir", indexOf("books")}}}}});
    ASSERT_EQ(backup(9).status, 0);
    std::filesystem::remove_all(node() + "/books");

    ProgramResult cloud = run(job(910, {9}, kCloud, true));
    EXPECT_EQ(cloud.status, 1) << cloud.out << cloud.err;
    EXPECT_NE(cloud.out.find("Restore: Failed to create Solr cloud DB object (the search-index node file describes a "
                             "single node, not a cloud's)."),
              std::string::npos)
        << cloud.out;
    ::unlink(nodeFile().c_str());
    ProgramResult single = run(job(911, {9}, kSingle, true));
    EXPECT_EQ(single.status, 1) << single.out << single.err;
    EXPECT_NE(single.out.find("Restore: Failed to create solrDB object (the search-index node file [" + nodeFile() +
                              "] cannot be opened"),
              std::string::npos)
        << single.out;
    EXPECT_FALSE(std::filesystem::exists(node() + "/books"));
}

}  // namespace
