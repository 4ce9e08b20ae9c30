// The search-index library's own formats: the node file, read strictly;
// recorded paths, parsed to one form or refused; where each item goes in
// place and out of place, never above the directories it belongs to; and
// the metadata file of a core.
#include "platform/apps/searchindex/CoreMetadata.h"
#include "platform/apps/searchindex/RecordedPath.h"
#include "platform/apps/searchindex/SearchIndexNode.h"
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// The single form has no "collections". The slash at the end of logDir is there on purpose, to be
// dropped on reading.
const char* const kSingleNode = R"({"node": "search01", "logDir": "/srv/search/logs/",
  "cores": [{"name": "books", "indexDir": "/srv/search/books/data/index"},
            {"name": "films", "indexDir": "/srv/search/films/data/index"}]})";

// The cloud form. Both collections call their shard "s1", so a shard is identified by collection
// and shard name together, and each shard points to its core by name.
const char* const kCloudNode = R"({"cores": [{"name": "a_s1", "indexDir": "/srv/c/a_s1/index"},
                                            {"name": "b_s1", "indexDir": "/srv/c/b_s1/index"}],
  "collections": [{"name": "a", "configDir": "/srv/c/conf/a", "shards": [{"name": "s1", "core": "a_s1"}]},
                  {"name": "b", "configDir": "/srv/c/conf/b", "shards": [{"name": "s1", "core": "b_s1"}]}]})";

// Where a recorded path goes for a job of a form: placed or refused, with
// the path and whether it is left out.
struct PlacementCase {
    // For a refused case the path and skip are not compared. An empty path on a placed, skipped
    // case means that the node has no place for the item.
    const char* recorded;
    bool cloudJob;
    bool placed;
    const char* path;
    bool skip;
};

// A text that does not parse fails the calling test through EXPECT, but the node is still
// returned, so callers check pointers before they use them.
FsrSearchIndexNode parsed(const char* text)
{
    FsrSearchIndexNode node;
    std::string why;
    EXPECT_TRUE(FsrParseSearchIndexNode(text, "node", node, why)) << why;
    return node;
}

}  // namespace

TEST(SearchIndexNodeFile, ReadsBothFormsWithTheirNames)
{
    const FsrSearchIndexNode single = parsed(kSingleNode);
    EXPECT_FALSE(single.cloud());
    EXPECT_EQ(single.node, "search01");
    // The text has "/srv/search/logs/"; directories are kept without the trailing slash, so that a
    // file name can be joined in one way.
    EXPECT_EQ(single.logDir, "/srv/search/logs");
    ASSERT_EQ(single.cores.size(), 2u);
    // Looking up a core gives a pointer, null for an unknown name, hence the ASSERT before it is
    // followed.
    ASSERT_NE(single.core("films"), nullptr);
    EXPECT_EQ(single.core("films")->indexDir, "/srv/search/films/data/index");
    EXPECT_EQ(single.core("music"), nullptr);

    const FsrSearchIndexNode cloud = parsed(kCloudNode);
    EXPECT_TRUE(cloud.cloud());
    ASSERT_NE(cloud.shardCore("b", "s1"), nullptr);
    // Finding "b_s1" and not "a_s1" shows that the collection takes part in the lookup and not
    // just the shard name.
    EXPECT_EQ(cloud.shardCore("b", "s1")->name, "b_s1");
    // An unknown shard of a known collection and an unknown collection both give null.
    EXPECT_EQ(cloud.shardCore("b", "s2"), nullptr);
    EXPECT_EQ(cloud.shardCore("c", "s1"), nullptr);
}

TEST(SearchIndexNodeFile, RefusesWhatIsNotStrictlyANodeFile)
{
    // Unknown keys are refused at the top and inside a core, so a misspelt key cannot pass
    // unnoticed. Names must be single path components without control characters, and directories
    // absolute without "..". In the cloud form each core belongs to exactly one shard: a core with
    // none, a core with two and a shard naming an unlisted core are all refused. A present but
    // empty "collections" is refused too; the single form leaves the key out.
    struct Case {
        const char* label;
        const char* text;
        const char* said;  // part of the reason
    } cases[] = {
        {"not_json", "{cores: []}", "is not valid JSON"},
        {"not_an_object", "[]", "is not a JSON object"},
        {"unknown_key", R"({"cores": [], "shards": []})", "unknown key \"shards\""},
        {"no_cores", R"({"node": "n"})", "\"cores\" is missing"},
        {"cores_not_a_list", R"({"cores": {}})", "\"cores\" is an object"},
        {"core_name_a_number", R"({"cores": [{"name": 7, "indexDir": "/i"}]})", "cores[0].name"},
        {"core_name_dot_dot", R"({"cores": [{"name": "..", "indexDir": "/i"}]})", "cores[0].name"},
        {"core_name_with_slash", R"({"cores": [{"name": "a/b", "indexDir": "/i"}]})", "cores[0].name"},
        {"core_name_control", R"({"cores": [{"name": "a\nb", "indexDir": "/i"}]})", "cores[0].name"},
        {"relative_index", R"({"cores": [{"name": "a", "indexDir": "srv/i"}]})", "cores[0].indexDir"},
        {"index_dot_dot", R"({"cores": [{"name": "a", "indexDir": "/srv/../etc"}]})", "cores[0].indexDir"},
        {"index_missing", R"({"cores": [{"name": "a"}]})", "cores[0].indexDir\" is missing"},
        {"core_unknown_key", R"({"cores": [{"name": "a", "indexDir": "/i", "dir": "/x"}]})", "cores[0].dir"},
        {"core_twice", R"({"cores": [{"name": "a", "indexDir": "/i"}, {"name": "a", "indexDir": "/j"}]})",
         "named twice"},
        {"shared_index", R"({"cores": [{"name": "a", "indexDir": "/i"}, {"name": "b", "indexDir": "/i/"}]})",
         "share the index directory"},
        {"relative_logs", R"({"logDir": "logs", "cores": []})", "\"logDir\""},
        {"empty_collections", R"({"cores": [], "collections": []})", "empty list"},
        {"shard_of_no_core", R"({"cores": [{"name": "a", "indexDir": "/i"}], "collections": [{"name": "c",
            "configDir": "/c", "shards": [{"name": "s", "core": "b"}]}]})", "not among the cores"},
        {"core_of_no_shard", R"({"cores": [{"name": "a", "indexDir": "/i"}, {"name": "b", "indexDir": "/j"}],
            "collections": [{"name": "c", "configDir": "/c", "shards": [{"name": "s", "core": "a"}]}]})",
         "core [b] is no collection's shard"},
        {"core_two_shards", R"({"cores": [{"name": "a", "indexDir": "/i"}], "collections": [{"name": "c",
            "configDir": "/c", "shards": [{"name": "s", "core": "a"}, {"name": "t", "core": "a"}]}]})",
         "more than one shard"},
        {"shards_missing", R"({"cores": [], "collections": [{"name": "c", "configDir": "/c"}]})",
         "collections[0].shards\" is missing"},
        {"config_dot_dot", R"({"cores": [], "collections": [{"name": "c", "configDir": "/c/..", "shards": []}]})",
         "collections[0].configDir"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FsrSearchIndexNode node;
        std::string why;
        EXPECT_FALSE(FsrParseSearchIndexNode(c.text, "the node file [n.json]", node, why));
        // The reason has to carry the caller's description of the file as well as the fault, such
        // as "cores[0].name", so that a user can find the entry.
        EXPECT_NE(why.find("the node file [n.json]"), std::string::npos) << why;
        EXPECT_NE(why.find(c.said), std::string::npos) << why;
    }
}

// Index directories are compared in one form: two texts of one directory,
// or one inside the other, are two cores writing the same files.
TEST(SearchIndexNodeFile, NoTwoCoresShareOrNestTheirIndexDirectories)
{
    // Repeated slashes are folded before comparing, so "/x//y" and "/x/y" are one directory, while
    // "." and ".." elements are refused and not resolved. Nesting is judged by whole components:
    // "/x/yz" starts with the text "/x/y" but is a sibling and is read. The root needs care in
    // such a check, since it already ends in the slash that separates components. Both orders of
    // nesting are tried, because the inner directory may come first or second.
    struct Case {
        const char* label;
        const char* first;
        const char* second;
        const char* said;         // part of the reason; null: read
        const char* secondKept;   // the second directory as read
    } cases[] = {
        {"doubled_slash", "/x/y", "/x//y", "share the index directory [/x/y]", nullptr},
        {"leading_slashes", "//x/y", "/x/y", "share the index directory [/x/y]", nullptr},
        {"trailing_slashes", "/x/y", "/x/y//", "share the index directory [/x/y]", nullptr},
        {"second_inside_first", "/x/y", "/x/y/z", "[/x/y/z] of core [b] lies inside that of core [a]", nullptr},
        {"first_inside_second", "/x//y/z", "/x/y", "[/x/y/z] of core [a] lies inside that of core [b]", nullptr},
        {"inside_the_root", "/", "/x", "[/x] of core [b] lies inside that of core [a]", nullptr},
        {"dot_element", "/x/y", "/x/./y", "cores[1].indexDir", nullptr},
        {"dot_dot_element", "/x/y", "/x/z/../y", "cores[1].indexDir", nullptr},
        {"relative", "/x/y", "x/y", "cores[1].indexDir", nullptr},
        {"same_prefix_siblings", "/x/y", "/x//yz/", nullptr, "/x/yz"},
        {"siblings", "/x/y/a", "/x/y/b", nullptr, "/x/y/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The directories are pasted in without JSON escaping, which works as long as no case
        // contains a quote or a backslash.
        const std::string text = std::string(R"({"cores": [{"name": "a", "indexDir": ")") + c.first +
                                 R"("}, {"name": "b", "indexDir": ")" + c.second + "\"}]}";
        FsrSearchIndexNode node;
        std::string why;
        const bool read = FsrParseSearchIndexNode(text, "the node file [n.json]", node, why);
        // A null reason marks the pairs that must be read; for those the second directory is
        // checked in its folded form, "/x//yz/" becoming "/x/yz".
        if (c.said != nullptr) {
            EXPECT_FALSE(read);
            EXPECT_NE(why.find(c.said), std::string::npos) << why;
            continue;
        }
        ASSERT_TRUE(read) << why;
        ASSERT_NE(node.core("b"), nullptr);
        EXPECT_EQ(node.core("b")->indexDir, c.secondKept);
    }
}

// The file decides where a restore as root writes: only one that nobody
// else can change is read.
TEST(SearchIndexNodeFile, ReadsOnlyAFileNobodyElseCanChange)
{
    fsrtest::Workplace w;
    const std::string file = w.root() + "/node.json";
    fsrtest::Spit(file, kSingleNode);
    // The mode is set explicitly, so the result does not depend on the umask of whoever runs the
    // tests.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    FsrSearchIndexNode node;
    std::string why;
    EXPECT_TRUE(FsrReadSearchIndexNode(file, node, why)) << why;
    EXPECT_EQ(node.cores.size(), 2u);

    // Write permission for the group is enough for a refusal, though the content is the same as
    // before.
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
    EXPECT_FALSE(FsrReadSearchIndexNode(file, node, why));
    EXPECT_NE(why.find("only root (or its reader) can change"), std::string::npos) << why;
    // The mode is put back so that the refusals below come from the owner or the link and not from
    // the group's write bit.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    // Giving a file to another user takes root, so this part is left out for other users. The file
    // goes back to root afterwards, because the link below must point to a file that would be read
    // by its own path.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file.c_str(), 1234, 1234), 0);
        EXPECT_FALSE(FsrReadSearchIndexNode(file, node, why));
        ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    }
    // The target passes on its own, so the link itself is what is refused. It fails at opening,
    // before owner and mode are looked at, as the reason shows.
    const std::string link = w.root() + "/link.json";
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    EXPECT_FALSE(FsrReadSearchIndexNode(link, node, why));
    EXPECT_NE(why.find("cannot be opened"), std::string::npos) << why;
    EXPECT_FALSE(FsrReadSearchIndexNode(w.root() + "/missing.json", node, why));
}

TEST(SearchIndexRecordedPath, ParsesEachFormAndRefusesTheRest)
{
    using Form = FsrRecordedPathForm;
    // Foreign is a path that does not start with "/__SearchIndex__/", which includes the bare
    // "/__SearchIndex__" without its slash. Damaged is a path that has this start but does not fit
    // a known layout. The difference matters out of place, where a foreign path can still be
    // placed and a damaged one is refused.
    struct Case {
        const char* path;
        Form form;
        // Written as numbers: 1 is a file of a core's index, 2 of a shard's index, 3 the metadata
        // of either, 4 a configuration file. Renumbering the constants therefore fails here. Only
        // kind 4 may have directories in its file, as in "lang/stop.txt"; "index/a/b" is damaged.
        uint32_t kind;
        const char* core;
        const char* collection;
        const char* shard;
        const char* file;
    } cases[] = {
        {"/__SearchIndex__/core/books/index/_0.cfs", Form::Parsed, 1, "books", "", "", "_0.cfs"},
        {"/__SearchIndex__/core/books/index/write.lock", Form::Parsed, 1, "books", "", "", "write.lock"},
        {"/__SearchIndex__/core/books/meta/metadata.json", Form::Parsed, 3, "books", "", "", "metadata.json"},
        {"/__SearchIndex__/collection/a/shard/s1/index/segments_2", Form::Parsed, 2, "", "a", "s1", "segments_2"},
        {"/__SearchIndex__/collection/a/shard/s1/meta/metadata.json", Form::Parsed, 3, "", "a", "s1",
         "metadata.json"},
        {"/__SearchIndex__/collection/a/conf/lang/stop.txt", Form::Parsed, 4, "", "a", "", "lang/stop.txt"},
        {"/srv/search/logs/solr.log", Form::Foreign, 0, "", "", "", ""},
        {"C:\\logs\\solr.log", Form::Foreign, 0, "", "", "", ""},
        {"/__SearchIndex__", Form::Foreign, 0, "", "", "", ""},
        {"/__SearchIndex__/core/books/index/../../../../etc/passwd", Form::Damaged, 0, "", "", "", ""},
        {"/__SearchIndex__/core/../index/x", Form::Damaged, 0, "", "", "", ""},
        {"/__SearchIndex__/core/books/index/a/b", Form::Damaged, 0, "", "", "", ""},
        {"/__SearchIndex__/core/books/index/", Form::Damaged, 0, "", "", "", ""},
        {"/__SearchIndex__/core/books//x", Form::Damaged, 0, "", "", "", ""},
        {"/__SearchIndex__/core/books/meta/other.json", Form::Damaged, 0, "", "", "", ""},
        {"/__SearchIndex__/core/books/data/x", Form::Damaged, 0, "", "", "", ""},
        {"/__SearchIndex__/collection/a/conf/../../x", Form::Damaged, 0, "", "", "", ""},
        {"/__SearchIndex__/collection/a/conf/./x", Form::Damaged, 0, "", "", "", ""},
        {"/__SearchIndex__/collection/a/shard/s1/index", Form::Damaged, 0, "", "", "", ""},
        {"/__SearchIndex__/collection/a/shard/s1/log/x", Form::Damaged, 0, "", "", "", ""},
        {"/__SearchIndex__/core/bo\x01oks/index/x", Form::Damaged, 0, "", "", "", ""},
        {"/__SearchIndex__/volume/a/index/x", Form::Damaged, 0, "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FsrRecordedPath item;
        std::string why;
        EXPECT_EQ(FsrParseRecordedPath(c.path, item, why), c.form) << why;
        // A path that is not parsed must be quoted in the reason exactly as it was given, also for
        // the foreign ones.
        if (c.form != Form::Parsed) {
            EXPECT_NE(why.find(c.path), std::string::npos) << why;
            continue;
        }
        EXPECT_EQ(item.kind, c.kind);
        EXPECT_EQ(item.core, c.core);
        EXPECT_EQ(item.collection, c.collection);
        EXPECT_EQ(item.shard, c.shard);
        EXPECT_EQ(item.file, c.file);
        // What parses is what the backup writes.
        EXPECT_EQ(FsrEncodeRecordedPath(item), c.path);
    }
}

TEST(SearchIndexRecordedPath, NamesThatCannotBeRecordedAreNotEncoded)
{
    // One item is changed step by step. Each step first repairs the previous fault, so that a
    // single bad field accounts for the empty result.
    FsrRecordedPath item;
    item.kind = kFsrCoreIndexFile;
    item.core = "..";
    item.file = "x";
    EXPECT_EQ(FsrEncodeRecordedPath(item), "");
    // With a valid core, the slash in the file is the remaining fault; an index file is a single
    // component.
    item.core = "books";
    item.file = "a/b";
    EXPECT_EQ(FsrEncodeRecordedPath(item), "");
    // A configuration file may contain directories, so here the ".." component is what is refused
    // and not the slashes.
    item.kind = kFsrConfigFile;
    item.collection = "c";
    item.file = "lang/../x";
    EXPECT_EQ(FsrEncodeRecordedPath(item), "");
    item.kind = kFsrMetadataFile;
    // Without a collection the item is metadata of the core "books", which is still set from
    // above. The file name is the fault: metadata is recorded as "metadata.json" and nothing else.
    item.collection.clear();
    item.file = "other.json";
    EXPECT_EQ(FsrEncodeRecordedPath(item), "");
}

TEST(SearchIndexPlacement, InPlaceFromTheNodeFile)
{
    const FsrSearchIndexNode single = parsed(kSingleNode);
    const FsrSearchIndexNode cloud = parsed(kCloudNode);
    // Index files go into the indexDir of their core. Metadata goes beside that directory under
    // the name of the core: for films, "/srv/search/films/data/index" gives
    // "/srv/search/films/data/films.core-metadata.json". A single job refuses a core that the node
    // lacks, while a cloud job skips unknown shards and collections and reports success. A path of
    // the other form is refused in both. write.lock is placed but skipped, and so is the metadata
    // of a shard.
    const PlacementCase cases[] = {
        {"/__SearchIndex__/core/books/index/_0.cfs", false, true, "/srv/search/books/data/index/_0.cfs", false},
        {"/__SearchIndex__/core/books/index/write.lock", false, true, "/srv/search/books/data/index/write.lock",
         true},
        {"/__SearchIndex__/core/films/meta/metadata.json", false, true,
         "/srv/search/films/data/films.core-metadata.json", false},
        {"/__SearchIndex__/core/music/index/_0.cfs", false, false, "", false},
        {"/__SearchIndex__/collection/a/shard/s1/index/_0.cfs", false, false, "", false},
        {"/__SearchIndex__/collection/a/shard/s1/index/_0.cfs", true, true, "/srv/c/a_s1/index/_0.cfs", false},
        {"/__SearchIndex__/collection/b/shard/s1/index/write.lock", true, true, "/srv/c/b_s1/index/write.lock",
         true},
        {"/__SearchIndex__/collection/a/shard/s1/meta/metadata.json", true, true,
         "/srv/c/a_s1/a_s1.core-metadata.json", true},
        {"/__SearchIndex__/collection/a/shard/s2/index/_0.cfs", true, true, "", true},
        {"/__SearchIndex__/collection/z/shard/s1/index/_0.cfs", true, true, "", true},
        {"/__SearchIndex__/collection/b/conf/lang/stop.txt", true, true, "/srv/c/conf/b/lang/stop.txt", false},
        {"/__SearchIndex__/collection/z/conf/schema.xml", true, true, "", true},
        {"/__SearchIndex__/core/books/index/_0.cfs", true, false, "", false},
    };
    for (const PlacementCase& c : cases) {
        SCOPED_TRACE(std::string(c.recorded) + (c.cloudJob ? " (cloud)" : " (single)"));
        FsrRecordedPath item;
        std::string why;
        // In place, the caller parses first and passes the item on, so a path that does not parse
        // never reaches the placement.
        ASSERT_EQ(FsrParseRecordedPath(c.recorded, item, why), FsrRecordedPathForm::Parsed) << why;
        FsrIndexPlacement placed;
        // The node file is picked to match the form of the job, so the mismatches under test lie
        // in the recorded path.
        EXPECT_EQ(FsrPlaceInPlace(c.cloudJob ? cloud : single, c.cloudJob, item, placed, why), c.placed) << why;
        if (!c.placed)
            continue;
        EXPECT_EQ(placed.skip, c.skip);
        // A skipped case with an empty path in the table leaves the path unchecked; a skipped case
        // that names one, such as write.lock, still has it compared.
        if (!c.skip || *c.path) {
            EXPECT_EQ(placed.path, c.path);
        }
    }
}

TEST(SearchIndexPlacement, OutOfPlaceStaysBelowTheDestination)
{
    // Here the function takes the recorded text and parses it itself, so foreign and damaged paths
    // belong in the table. A foreign path goes below "Troubleshooting" with all its directories,
    // unless it has a "..". There is no node file, so directories are named after the core, or
    // after collection and shard: "/d/a/s1/index". For the same reason the metadata of a shard is
    // called "s1.core-metadata.json", and unlike in place it is not skipped.
    const PlacementCase cases[] = {
        {"/__SearchIndex__/core/books/index/_0.cfs", false, true, "/d/books/index/_0.cfs", false},
        {"/__SearchIndex__/core/books/index/write.lock", false, true, "/d/books/index/write.lock", true},
        {"/__SearchIndex__/core/books/meta/metadata.json", false, true, "/d/books/books.core-metadata.json", false},
        {"/srv/search/logs/solr.log", false, true, "/d/Troubleshooting/srv/search/logs/solr.log", false},
        {"/srv/search/../../etc/passwd", false, false, "", false},
        {"/__SearchIndex__/core/books/index/../../x", false, false, "", false},
        {"/__SearchIndex__/collection/a/shard/s1/index/_0.cfs", false, false, "", false},
        {"/__SearchIndex__/collection/a/shard/s1/index/_0.cfs", true, true, "/d/a/s1/index/_0.cfs", false},
        {"/__SearchIndex__/collection/a/shard/s1/meta/metadata.json", true, true, "/d/a/s1/s1.core-metadata.json",
         false},
        {"/__SearchIndex__/collection/a/conf/lang/stop.txt", true, true, "/d/a/conf/lang/stop.txt", false},
    };
    for (const PlacementCase& c : cases) {
        SCOPED_TRACE(c.recorded);
        FsrIndexPlacement placed;
        std::string why;
        EXPECT_EQ(FsrPlaceOutOfPlace(c.cloudJob, c.recorded, "/d", placed, why), c.placed) << why;
        if (c.placed) {
            EXPECT_EQ(placed.path, c.path);
            EXPECT_EQ(placed.skip, c.skip);
        }
    }
    FsrIndexPlacement placed;
    std::string why;
    // The recorded path is a good one, so the destination is what fails: first a relative one,
    // then one with "..".
    EXPECT_FALSE(FsrPlaceOutOfPlace(false, "/__SearchIndex__/core/books/index/_0.cfs", "d", placed, why));
    EXPECT_FALSE(FsrPlaceOutOfPlace(false, "/__SearchIndex__/core/books/index/_0.cfs", "/d/../e", placed, why));
}

TEST(SearchIndexCoreMetadata, RoundTripsAndIsReadStrictly)
{
    FsrCoreMetadata meta;
    meta.core = "books";
    meta.documents = 20;
    meta.commit = "segments_2";
    // The quotes in the note have to be escaped when written and restored when read, or the
    // comparison of the user data below fails.
    meta.userData = {{"source", "nightly"}, {"note", "a \"quoted\" text"}};
    FsrCoreMetadata back;
    std::string why;
    // Parsing goes into a second object, so the values compared below come from the text and not
    // from the one that was formatted.
    ASSERT_TRUE(FsrParseCoreMetadata(FsrFormatCoreMetadata(meta), "m", back, why)) << why;
    EXPECT_EQ(back.core, "books");
    EXPECT_EQ(back.documents, 20u);
    EXPECT_EQ(back.commit, "segments_2");
    EXPECT_EQ(back.userData, meta.userData);

    // Each text departs from a valid one in a single point. A count must be a whole number: 1.5 is
    // not rounded, -1 does not wrap to a large unsigned value, and 2147483648, which is 2^31, is
    // too large. The commit is a bare file name with a generation after "segments_", so neither a
    // path nor "segments_" alone will do.
    struct Case {
        const char* label;
        const char* text;
    } bad[] = {
        {"unknown_key", R"({"core": "a", "documents": 1, "commit": "segments_2", "userData": {}, "x": 1})"},
        {"missing_commit", R"({"core": "a", "documents": 1, "userData": {}})"},
        {"float_count", R"({"core": "a", "documents": 1.5, "commit": "segments_2", "userData": {}})"},
        {"negative_count", R"({"core": "a", "documents": -1, "commit": "segments_2", "userData": {}})"},
        {"count_beyond_an_index", R"({"core": "a", "documents": 2147483648, "commit": "segments_2", "userData": {}})"},
        {"commit_a_path", R"({"core": "a", "documents": 1, "commit": "../segments_2", "userData": {}})"},
        {"commit_no_generation", R"({"core": "a", "documents": 1, "commit": "segments_", "userData": {}})"},
        {"core_dot_dot", R"({"core": "..", "documents": 1, "commit": "segments_2", "userData": {}})"},
        {"user_data_number", R"({"core": "a", "documents": 1, "commit": "segments_2", "userData": {"k": 1}})"},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.label);
        // The result alone is checked here; the object and the reason still carry values from
        // earlier calls and say nothing about this case.
        EXPECT_FALSE(FsrParseCoreMetadata(c.text, "m", back, why));
    }
}
