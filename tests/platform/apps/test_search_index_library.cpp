// This client's search-index library, loaded as the session loads it, on
// real Lucene++ indexes made by fsr_searchindex_tool: a restored metadata
// file is applied to its core only through directories nobody else could
// have turned into links.
#include "harness/SessionHarness.h"
#include "platform/apps/SolrIndexApi.h"
#include "platform/apps/searchindex/CoreMetadata.h"
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

using namespace fsrtest;

namespace {

class SearchIndexLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        Spit(settings(), "[Base]\ndBASEHOME=" + env.dir().path() + "\n");
        std::filesystem::create_directories(root() + "/node/books/data");
    }
    std::string root() const { return env.dir().path(); }
    std::string settings() const { return root() + "/tool.ini"; }
    std::string tool(const std::vector<std::string>& args)
    {
        ProgramResult r = RunProgram("fsr_searchindex_tool", args, settings());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r.out;
    }
    // The job's object of a single node whose only core has its index in `indexDir`.
    std::shared_ptr<CSolrIndexApi> api(const std::string& indexDir)
    {
        const std::string file = root() + "/node.json";
        Spit(file, R"({"cores": [{"name": "books", "indexDir": ")" + indexDir + "\"}]}");
        env.setting("SearchIndex", "sNodeFile", file);
        CYbError err;
        std::shared_ptr<CSolrIndexApi> made = GetSolrIndexLibrary()->CreateIndexApi(3, nullptr, err);
        EXPECT_NE(made, nullptr) << err.AsString();
        return made;
    }
    void writeMetadata(const std::string& path, uint64_t documents, const std::string& core = "books")
    {
        FsrCoreMetadata meta;
        meta.core = core;
        meta.documents = documents;
        meta.commit = "segments_2";
        meta.userData = {{"restored", "yes"}};
        Spit(path, FsrFormatCoreMetadata(meta));
    }

    TestEnvironment env;
};

TEST_F(SearchIndexLibrary, AppliesTheMetadataOfItsOwnCoreOnly)
{
    const std::string index = root() + "/node/books/data/index";
    tool({"add", index, "0", "6", "restored=no"});
    std::shared_ptr<CSolrIndexApi> books = api(index);
    ASSERT_NE(books, nullptr);
    const std::string meta = root() + "/node/books/data/books.core-metadata.json";

    struct Case {
        const char* label;
        std::string path;
        uint64_t documents;
        const char* core;
        const char* said;  // null: applied
    } cases[] = {
        {"not the core's metadata path", root() + "/node/books/data/other.json", 6, "books",
         "is not the metadata file of a core of this node"},
        {"another core's metadata", meta, 6, "films", "is core [films]'s, not [books]'s"},
        {"count that disagrees", meta, 7, "books", "holds 6 documents at commit [segments_2], its metadata 7"},
        {"applied", meta, 6, "books", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeMetadata(c.path, c.documents, c.core);
        const CYbError err = books->UpdateMetadataFromFile(c.path, true);
        if (c.said != nullptr) {
            EXPECT_TRUE(err.IsError());
            EXPECT_NE(err.GetText().find(c.said), std::string::npos) << err.GetText();
            EXPECT_EQ(tool({"state", index}), "documents 6\ncommit segments_2\nuser restored=no\n");
            continue;
        }
        EXPECT_FALSE(err.IsError()) << err.AsString();
        EXPECT_EQ(tool({"state", index}), "documents 6\ncommit segments_3\nuser restored=yes\n");
    }
    EXPECT_TRUE(books->UpdateMetadataFromFile(meta, false).IsError());
}

// A core whose index Lucene++ cannot use is named by the index directory
// the node file gives, not by the descriptor the library opened it through.
TEST_F(SearchIndexLibrary, NamesTheCoresIndexDirectoryWhenItsIndexCannotBeUsed)
{
    const std::string index = root() + "/node/books/data/index";
    std::filesystem::create_directories(index);
    std::shared_ptr<CSolrIndexApi> books = api(index);
    ASSERT_NE(books, nullptr);
    const std::string meta = root() + "/node/books/data/books.core-metadata.json";
    writeMetadata(meta, 6);

    const CYbError err = books->UpdateMetadataFromFile(meta, true);
    ASSERT_TRUE(err.IsError());
    EXPECT_NE(err.GetText().find("the index in [" + index + "] cannot be used"), std::string::npos) << err.GetText();
    EXPECT_EQ(err.GetText().find("/proc/"), std::string::npos) << err.GetText();
}

// A core's index directory that another user turned into a link: Lucene++
// would follow it and write a commit wherever it leads.
TEST_F(SearchIndexLibrary, NeverCommitsThroughAnotherUsersLink)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root (the link must be another user's)";
    const std::string elsewhere = root() + "/elsewhere/index";
    tool({"add", elsewhere, "0", "4", "restored=no"});
    const std::string index = root() + "/node/books/data/index";
    ASSERT_EQ(::symlink(elsewhere.c_str(), index.c_str()), 0);
    ASSERT_EQ(::lchown(index.c_str(), 1234, 1234), 0);
    std::shared_ptr<CSolrIndexApi> books = api(index);
    ASSERT_NE(books, nullptr);
    const std::string meta = root() + "/node/books/data/books.core-metadata.json";
    writeMetadata(meta, 4);
    const std::vector<std::string> before = TreeBelow(elsewhere);

    const CYbError err = books->UpdateMetadataFromFile(meta, true);
    EXPECT_TRUE(err.IsError());
    EXPECT_NE(err.GetText().find("the index directory [" + index + "] of core [books] cannot be opened"),
              std::string::npos)
        << err.GetText();
    EXPECT_EQ(TreeBelow(elsewhere), before);
    EXPECT_EQ(tool({"state", elsewhere}), "documents 4\ncommit segments_2\nuser restored=no\n");

    // The same link of root's, in a directory only root can write, is the
    // node's own: followed.
    ASSERT_EQ(::lchown(index.c_str(), 0, 0), 0);
    EXPECT_FALSE(books->UpdateMetadataFromFile(meta, true).IsError());
    EXPECT_EQ(tool({"state", elsewhere}), "documents 4\ncommit segments_3\nuser restored=yes\n");
}

}  // namespace
