// The job's mapping list (task option 0x5e93ea78) and live-sync jobs in the
// mapping set-up.
#include "factory/FactoryTestSupport.h"

#include "common/YbError.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

using namespace fsrtest;
using nlohmann::json;

namespace {

// Used both to store the task options and to run the set-up, so the factory reads the options the
// test has just written.
constexpr long long kJob = 9203;

// The braces hold two pairs that each start with a string, which nlohmann::json turns into an
// object with two keys, not into an array.
json Entry(const std::string& source, const std::string& destination)
{
    return {{"source", source}, {"destination", destination}};
}

struct ListCase {
    const char* label;
    json list;
    std::string mapFile{};  // content of a mapping file named by option 1 ("" for none)
    // Reaches the job as option 2, and only together with a mapping file. A case that sets it
    // therefore needs a non-empty mapFile, if only "missing".
    bool restoreUnmapped = false;
    int initResult = 0;
    std::map<std::string, std::string> entries{};
    // Length of the longest source kept, measured after trimming: "/data/bb/" is stored as
    // "/data/bb" and counts 8. It is 0 when no entry is kept.
    int maxSrcPathLen = 0;
};

std::vector<ListCase> ListCases()
{
    // Two near-identical destinations differ here. "\n" drops the entry, while a lone quote leaves
    // an empty destination that stays in the table and marks the source as not restored. The root
    // is refused as a source but accepted as a destination, so of four entries only "/ok" to "/"
    // remains.
    return {
        {"entries in order, one trailing slash removed on each side",
         json::array({Entry("/data/a", "/restore/a"), Entry("/data/bb/", "/restore/b/")}), "", false, 0,
         {{"/data/a", "/restore/a"}, {"/data/bb", "/restore/b"}}, 8},
        {"the first entry for a source wins", json::array({Entry("/d", "/one"), Entry("/d", "/two")}), "", false, 0,
         {{"/d", "/one"}}, 2},
        {"a trailing line feed and quote of the destination are trimmed", json::array({Entry("/d", "/x\"\n")}), "",
         false, 0, {{"/d", "/x"}}, 2},
        {"a trailing backslash of the source is trimmed", json::array({Entry("/d\\", "/x")}), "", false, 0,
         {{"/d", "/x"}}, 2},
        {"a destination of only a line feed is ignored", json::array({Entry("/d", "\n"), Entry("/e", "/y")}), "",
         false, 0, {{"/e", "/y"}}, 2},
        {"an empty destination after the quote is kept: not restored", json::array({Entry("/d", "\"")}), "", false,
         0, {{"/d", ""}}, 2},
        {"bad sources and destinations are ignored",
         json::array({Entry("/", "/x"), Entry("rel", "/x"), Entry("/d", "rel"), Entry("/ok", "/")}), "", false, 0,
         {{"/ok", "/"}}, 3},
        {"entries of another shape are skipped",
         json::array({"\"/a\",\"/b\"", json{{"source", "/d"}}, json{{"source", 1}, {"destination", "/x"}},
                      Entry("/e", "/y")}),
         "", false, 0, {{"/e", "/y"}}, 2},
        {"an empty list leaves the ordinary names", json::array(), "", false, 0, {}, 0},
        {"no usable entry fails the set-up", json::array({Entry("rel", "/x"), "junk"}), "", false, -1, {}, 0},
        {"no usable entry with unmapped data restored", json::array({Entry("rel", "/x")}), "missing", true, 0, {},
         0},
        {"a value that is not a list fails the set-up", json("/data/a"), "", false, -1, {}, 0},
        {"mapping-file entries come first",
         json::array({Entry("/d", "/list"), Entry("/longer/e", "/e2")}), "\"/d\",\"/file\"\n", false, 0,
         {{"/d", "/file"}, {"/longer/e", "/e2"}}, 9},
    };
}

}  // namespace

// Builds a new environment and factory per case, so options and files of one case cannot reach the
// next. The tables are compared after a failed set-up too: a result of -1 goes with an empty map
// and length 0.
TEST(FactoryMappingList, EntriesByTheMappingRules)
{
    for (const ListCase& k : ListCases()) {
        SCOPED_TRACE(k.label);
        TestEnvironment env;
        json options = {{"0x5e93ea78", k.list}};
        if (!k.mapFile.empty()) {
            const std::string path = env.dir().sub("map.txt");
            // "missing" is a marker, not content: option 1 then names a file that does not exist.
            // Otherwise the stream is a temporary that closes at the end of its statement, so the
            // text is on disk before the set-up reads it.
            if (k.mapFile != "missing")
                std::ofstream(path, std::ios::binary) << k.mapFile;
            options["1"] = path;
            options["2"] = k.restoreUnmapped;
        }
        env.taskOptions(kJob, {{"options", options}});
        auto f = MakeFactory({}, "", 0, nullptr);
        EXPECT_EQ(f->InitializeForMappedRestores(kJob, {}), k.initResult);
        // The map holds one destination per source, so a duplicate shows by which one survived:
        // "/d" must still lead to "/one".
        EXPECT_EQ(FsRestoreUnixObjectsFactoryTestAccess::pathMap(*f), k.entries);
        EXPECT_EQ(FsRestoreUnixObjectsFactoryTestAccess::maxSrcPathLen(*f), k.maxSrcPathLen);
        // List entries never carry byte ranges.
        if (k.mapFile.empty()) {
            // A mapping-file line can add a range, like the 100,200 in the naming tests, so cases
            // with such a file are left out.
            EXPECT_TRUE(FsRestoreUnixObjectsFactoryTestAccess::rangeMap(*f).empty());
        }
        EXPECT_FALSE(f->getLiveSyncRestore());
    }
}

// Items of a job with a mapping list are named by it, and items it does not
// cover are not restored by the ordinary names.
TEST(FactoryMappingList, ItemsAreNamedByTheList)
{
    TestEnvironment env;
    // The lone quote is trimmed to an empty destination, so items below /data/skip are covered by
    // the list but must not be restored.
    const json list = json::array({Entry("/data/a", "/restore/a"), Entry("/data/skip", "\"")});
    env.taskOptions(kJob, {{"options", {{"0x5e93ea78", list}}}});
    const uint64_t options = FSR_OPT_OUT_OF_PLACE | FSR_OPT_STRIP_LEVELS;
    auto session = MakeSession(kJob, 29, "/r", options, 1);
    // By this source table alone, level 1 would turn /data/other/f into /r/other/f. The expected
    // error shows that the table is not consulted once a list is in force.
    auto f = MakeFactory({{"/data", 1}}, "/r", options, session.get());
    ASSERT_EQ(f->InitializeForMappedRestores(kJob, {}), 0);
    ASSERT_TRUE(f->isFileMappingEnabled());

    // The part of the path below the source is appended to the destination: /data/a/x/f leaves
    // /x/f, giving /restore/a/x/f. An item outside the list and one with an empty destination fail
    // with different codes.
    struct Case {
        const char* archive;
        std::string name;
        int err;
    } cases[] = {
        {"/data/a/x/f", "/restore/a/x/f", 0},
        {"/data/a", "/restore/a", 0},
        {"/data/other/f", "", 0x1700005b},
        {"/data/skip/f", "", 0x1700005c},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.archive);
        KJFileHeader h = MakeItem(k.archive, 0100644);
        std::string name, nameA;
        // Stays 0 unless the call throws, so one comparison covers both the named and the refused
        // items.
        int err = 0;
        try {
            f->preapreFileName(h.h_filename, name, nameA, &h);
        } catch (const ClExceptError& e) {
            err = e.getErrCode();
        }
        EXPECT_EQ(err, k.err) << std::hex << "got 0x" << err;
        if (k.err == 0) {
            EXPECT_EQ(name, k.name);
            EXPECT_EQ(f->getMappedDestination(), 1);
        }
    }
}

// A live-sync job without its replication's path map fails its set-up
// rather than restoring every item by the ordinary names.
TEST(FactoryMappingList, LiveSyncJobFailsItsSetUp)
{
    // Only the JSON value true turns live sync on; the string "yes" counts as not set and the
    // set-up succeeds.
    struct Case {
        const char* label;
        json record;
        int initResult;
        bool liveSync;
    } cases[] = {
        {"live-sync restore", {{"liveSyncRestore", true}}, -1, true},
        {"no live-sync restore", {{"liveSyncRestore", false}}, 0, false},
        {"a flag of another type", {{"liveSyncRestore", "yes"}}, 0, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        TestEnvironment env;
        env.taskOptions(kJob, {{"jobOption", k.record}});
        auto session = MakeSession(kJob, 29, "/r", FSR_OPT_OUT_OF_PLACE, 0);
        auto f = MakeFactory({}, "/r", FSR_OPT_OUT_OF_PLACE, session.get());
        EXPECT_EQ(f->InitializeForMappedRestores(kJob, {}), k.initResult);
        EXPECT_EQ(f->getLiveSyncRestore(), k.liveSync);
        // The flag must show in the session as well as in the factory, even though the set-up
        // returned -1.
        EXPECT_EQ(session->IsLiveSyncRestore(), k.liveSync);
        EXPECT_FALSE(f->isFileMappingEnabled());
    }
}
