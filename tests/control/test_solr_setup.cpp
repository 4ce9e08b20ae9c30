// The job's index database object of a search-index restore, made at job
// set-up through the index library (a counting double, and this client's
// own library over its node file).
#include "control/FqnRestoreUNIX.h"
#include "e2e/E2EHarness.h"
#include "harness/SessionHarness.h"
#include "platform/apps/SolrIndexApi.h"
#include "platform/records/StoreResults.h"
#include "session/FqnRestore.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

// Prepares a session directly with the fields that InitializeSolrRestore works from, so that no
// job has to be started. Tests call prepare first, then parse the reserved string, add a results
// store where the case wants one, and then initialize. The doubles below record what the session
// asked of the index library in one Calls object, while the second test goes through the real
// library. What is allocated here is left to the session.
class FsrSolrTestAccess {
public:
    static void prepare(FqnRestore& s, uint64_t options, const char* destMachine, long long destClientId)
    {
        // Allocated just when absent, so that preparing a session twice neither leaks the
        // structure nor loses its other fields.
        if (s.m_initData == nullptr)
            s.m_initData = new FSRInitData();
        s.m_initData->jobId = 91;
        // The name is a C string from the malloc family: the old one is released with free, which
        // accepts null, and the new one comes from strdup. A string from new would not fit here.
        std::free(s.m_initData->destMachine);
        s.m_initData->destMachine = strdup(destMachine);
        if (s.m_setParams == nullptr)
            s.m_setParams = new FSRSetParams();
        s.m_setParams->options = options;
        s.m_destClientId = destClientId;
    }
    static void addResultsStore(FqnRestore& s) { s.m_results = new StoreResults(3, 91, true, nullptr); }
};

namespace {

// One tally per case, shared by reference between the library double and the objects it makes. It
// must therefore outlive them, which the test ensures by declaring it before the library and the
// session.
struct Calls {
    int cloudMade = 0, indexMade = 0, populated = 0;
    uint64_t clientId = 0;
    std::string hostName, populatedFrom;
};

class CloudDouble : public CSolrCloudApi {
public:
    CloudDouble(Calls& calls, bool populateFails) : m_calls(calls), m_populateFails(populateFails) {}
    CYbError GetInPlaceRestorePath(const std::string&, std::string&, bool&) override { return CYbError::Success(); }
    CYbError GetOutOfPlaceRestorePath(const std::string&, const std::string&, std::string&, bool&) override
    {
        return CYbError::Success();
    }
    void SetNodeHostName(const std::string& name) override { m_calls.hostName = name; }
    CYbError PopulateCollectionsInfo(const std::string& dir) override
    {
        // Counted before the failure is returned, so a case whose collections cannot be read still
        // expects one call.
        ++m_calls.populated;
        m_calls.populatedFrom = dir;
        if (m_populateFails)
            return FXErrorUtil::ErrorWin32(FXLOC, 0x2, "no collections in [%s]", dir.c_str());
        return CYbError::Success();
    }

private:
    Calls& m_calls;
    bool m_populateFails;
};

class IndexDouble : public CSolrIndexApi {
public:
    CYbError GetInPlaceRestorePath(const std::string&, std::string&, bool&) override { return CYbError::Success(); }
    CYbError GetOutOfPlaceRestorePath(const std::string&, const std::string&, std::string&, bool&) override
    {
        return CYbError::Success();
    }
    CYbError UpdateMetadataFromFile(const std::string&, bool) override { return CYbError::Success(); }
};

// Hands out a fresh double per request and notes which form was asked for and for which client. It
// never sets the error argument itself, so in these cases an error can come from reading the
// collections but not from making the object.
class LibraryDouble : public SolrIndexLibrary {
public:
    LibraryDouble(Calls& calls, bool populateFails) : m_calls(calls), m_populateFails(populateFails) {}
    std::shared_ptr<CSolrCloudApi> CreateCloudApi(uint64_t clientId, ZBJobCtrlClient*, CYbError&) override
    {
        ++m_calls.cloudMade;
        m_calls.clientId = clientId;
        return std::make_shared<CloudDouble>(m_calls, m_populateFails);
    }
    std::shared_ptr<CSolrIndexApi> CreateIndexApi(uint64_t clientId, ZBJobCtrlClient*, CYbError&) override
    {
        ++m_calls.indexMade;
        m_calls.clientId = clientId;
        return std::make_shared<IndexDouble>();
    }
    CYbError ParseCloudDummyFilePath(const std::string&, bool&, uint32_t&) override { return CYbError::Success(); }
    CYbError ParseDummyFilePath(const std::string&, bool, uint32_t&) override { return CYbError::Success(); }

private:
    Calls& m_calls;
    bool m_populateFails;
};

// Ties the replacement library to a scope. The destructor takes it out again even when an ASSERT
// leaves the test early, so no later test runs against a double.
struct LibraryInstalled {
    explicit LibraryInstalled(std::shared_ptr<SolrIndexLibrary> library) { SetSolrIndexLibrary(std::move(library)); }
    ~LibraryInstalled() { SetSolrIndexLibrary(nullptr); }
};

TEST(SolrSetup, MakesTheJobsDatabaseObjectOnce)
{
    // The collections are read for a cloud restore when there is a results store and the options
    // lack 0x8. The second case sets 0x8 and the third has no store, so both expect populated to
    // be 0 although the object is made.
    struct Case {
        const char* label;
        const char* reserved;
        uint64_t options;
        bool resultsStore, populateFails;
        // expected
        bool error;
        int cloudMade, indexMade, populated;
        // Shows where the id comes from: the cloud cases expect 44, the SolrCloudClientID of the
        // reserved string, while the single node expects 55, the destination client id given to
        // prepare. 0 means that no object was requested.
        uint64_t clientId;
    } cases[] = {
        {"cloud in place with results store", "DistributedRestore=1;SolrIndexRestoreType=2;SolrCloudClientID=44", 0,
         true, false, false, 1, 0, 1, 44},
        {"cloud out of place with results store", "DistributedRestore=1;SolrIndexRestoreType=2;SolrCloudClientID=44",
         0x8, true, false, false, 1, 0, 0, 44},
        {"cloud without results store", "DistributedRestore=1;SolrIndexRestoreType=2;SolrCloudClientID=44", 0, false,
         false, false, 1, 0, 0, 44},
        {"cloud whose collections cannot be read", "DistributedRestore=1;SolrIndexRestoreType=2;SolrCloudClientID=44",
         0, true, true, true, 1, 0, 1, 44},
        {"single node", "DistributedRestore=1;SolrIndexRestoreType=1", 0, true, false, false, 0, 1, 0, 55},
        {"no search index", "DistributedRestore=1", 0, false, false, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fsrtest::TestEnvironment env;
        Calls calls;
        LibraryInstalled installed(std::make_shared<LibraryDouble>(calls, c.populateFails));
        FqnRestore session;
        FsrSolrTestAccess::prepare(session, c.options, "nodehost", 55);
        // Must come before the set-up call, since the restore type and the cloud's client id are
        // taken from this string.
        ASSERT_FALSE(session.getUnix()->ParseInitDataReservedString(c.reserved).IsError());
        if (c.resultsStore)
            FsrSolrTestAccess::addResultsStore(session);

        const CYbError err = session.InitializeSolrRestore();
        EXPECT_EQ(err.IsError(), c.error) << err.AsString();
        EXPECT_EQ(calls.cloudMade, c.cloudMade);
        EXPECT_EQ(calls.indexMade, c.indexMade);
        EXPECT_EQ(calls.populated, c.populated);
        EXPECT_EQ(calls.clientId, c.clientId);
        if (c.cloudMade > 0) {
            EXPECT_EQ(calls.hostName, "nodehost");
        }
        if (c.populated > 0) {
            // The directory is compared with the one of the session's own results store, so
            // reading from some other place would be noticed.
            EXPECT_EQ(calls.populatedFrom, session.getResults()->getDirectory());
        }
        // An object that was created but whose collections could not be read must not be kept:
        // there cloudMade is 1, yet the session has to return null. Without a search index null is
        // also expected, but with no error.
        const bool made = (c.cloudMade + c.indexMade) > 0 && !c.error;
        EXPECT_EQ(session.GetSolrIndexDB() != nullptr, made);

        // A second call finds the object and makes nothing.
        if (made) {
            EXPECT_FALSE(session.InitializeSolrRestore().IsError());
            // The tally still stands at 1 after two calls, which proves that the second call did
            // not go back to the library.
            EXPECT_EQ(calls.cloudMade + calls.indexMade, 1);
        }
    }
}

// This client's library (libZBSearchIndex.so, loaded here as the session
// loads it) makes the job's object from the node file the settings name;
// without one, or with one of the other form, the job is refused with 0xe.
TEST(SolrSetup, ThisClientsLibraryNeedsTheNodeFileOfTheJobsForm)
{
    // The two forms differ in the "collections" list: this one has cores alone and describes a
    // single node, while the next adds collections and describes a cloud's node. The collection
    // "roads" has no shards on purpose, since its configuration files must still find their place.
    const std::string single = R"({"cores": [{"name": "books", "indexDir": "/srv/books/index"}]})";
    const std::string cloud = R"({"cores": [{"name": "m1", "indexDir": "/srv/m1/index"}],
        "collections": [{"name": "maps", "configDir": "/srv/conf/maps", "shards": [{"name": "s1", "core": "m1"}]},
                        {"name": "roads", "configDir": "/srv/conf/roads", "shards": []}]})";
    struct Case {
        const char* label;
        const char* reserved;
        // Also tells the cases apart further down, where the address is compared with that of the
        // single-node text.
        const std::string* nodeFile;  // null: no setting
        const char* refusal;          // null: made
    } cases[] = {
        {"single without node file", "DistributedRestore=1;SolrIndexRestoreType=1", nullptr,
         "Failed to create solrDB object (this client names no search-index node file (setting [SearchIndex] "
         "sNodeFile))"},
        {"cloud without node file", "DistributedRestore=1;SolrIndexRestoreType=2", nullptr,
         "Failed to create Solr cloud DB object (this client names no search-index node file"},
        {"single on a cloud node", "DistributedRestore=1;SolrIndexRestoreType=1", &cloud,
         "the search-index node file describes a cloud's node, not a single node"},
        {"cloud on a single node", "DistributedRestore=1;SolrIndexRestoreType=2", &single,
         "the search-index node file describes a single node, not a cloud's"},
        {"single", "DistributedRestore=1;SolrIndexRestoreType=1", &single, nullptr},
        {"cloud", "DistributedRestore=1;SolrIndexRestoreType=2;SolrCloudClientID=7", &cloud, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fsrtest::TestEnvironment env;
        // The node file and its setting have to exist before the session is initialized, because
        // the library looks them up while it makes the object.
        if (c.nodeFile != nullptr) {
            const std::string path = env.dir().path() + "/node.json";
            fsrtest::WriteFile(path, *c.nodeFile);
            env.setting("SearchIndex", "sNodeFile", path);
        }
        FqnRestore session;
        FsrSolrTestAccess::prepare(session, 0, "nodehost", 1);
        ASSERT_FALSE(session.getUnix()->ParseInitDataReservedString(c.reserved).IsError());
        const CYbError err = session.InitializeSolrRestore();
        if (c.refusal != nullptr) {
            ASSERT_TRUE(err.IsError());
            EXPECT_TRUE(FXErrorUtil::IsWin32(err, 0xe)) << err.AsString();
            // All refusals share the code 0xe, so the text has to tell them apart. It is searched
            // for a part because the table does not hold every message in full.
            EXPECT_NE(err.GetText().find(c.refusal), std::string::npos) << err.GetText();
            EXPECT_EQ(session.GetSolrIndexDB(), nullptr);
            continue;
        }
        ASSERT_FALSE(err.IsError()) << err.AsString();
        ASSERT_NE(session.GetSolrIndexDB(), nullptr);
        std::string path;
        bool skip = false;
        // The object is returned through a common base, so the casts check that the library made
        // the form the job asked for and not the other one.
        if (c.nodeFile == &single) {
            EXPECT_NE(dynamic_cast<CSolrIndexApi*>(session.GetSolrIndexDB().get()), nullptr);
            ASSERT_FALSE(session.GetSolrIndexDB()
                             ->GetInPlaceRestorePath("/__SearchIndex__/core/books/index/_0.cfs", path, skip)
                             .IsError());
            // The core's name picks its indexDir and the rest of the path follows it: core "books"
            // gives /srv/books/index, and "_0.cfs" is appended.
            EXPECT_EQ(path, "/srv/books/index/_0.cfs");
            continue;
        }
        auto* api = dynamic_cast<CSolrCloudApi*>(session.GetSolrIndexDB().get());
        // Has to stop the test on null, since the pointer is used on the next lines.
        ASSERT_NE(api, nullptr);
        ASSERT_FALSE(
            api->GetInPlaceRestorePath("/__SearchIndex__/collection/roads/conf/schema.xml", path, skip).IsError());
        EXPECT_EQ(path, "/srv/conf/roads/schema.xml");
        // Before any list has been read, no collection is left out.
        EXPECT_FALSE(skip);
        // The results directory may narrow the collections restored.
        const std::string results = env.dir().path() + "/results";
        ASSERT_EQ(::mkdir(results.c_str(), 0700), 0);
        // Names "maps" alone. Asking for a path of "roads" then still succeeds, but sets skip, so
        // leaving a collection out is not an error.
        fsrtest::WriteFile(results + "/SearchIndexCollections.json", R"({"collections": ["maps"]})");
        ASSERT_FALSE(api->PopulateCollectionsInfo(results).IsError());
        ASSERT_FALSE(
            api->GetInPlaceRestorePath("/__SearchIndex__/collection/roads/conf/schema.xml", path, skip).IsError());
        EXPECT_TRUE(skip);
        // Cleared because the call for "roads" left it true; the next check would otherwise depend
        // on the library writing false itself.
        skip = false;
        ASSERT_FALSE(
            api->GetInPlaceRestorePath("/__SearchIndex__/collection/maps/conf/schema.xml", path, skip).IsError());
        EXPECT_FALSE(skip);
        // An entry such as "../x" makes the whole call fail instead of being passed over.
        fsrtest::WriteFile(results + "/SearchIndexCollections.json", R"({"collections": ["../x"]})");
        EXPECT_TRUE(api->PopulateCollectionsInfo(results).IsError());
    }
}

} // namespace
