// Mapping files and the mapping-table lookup.
#include "factory/FactoryTestSupport.h"

#include "common/YbError.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace fsrtest;

namespace {

// The options file and the session in these tests must carry the same job number, since the set-up
// looks its options up by it.
constexpr long long kJob = 9202;

// Holds just the two bounds a mapping line can give, with the equality that comparing whole maps
// needs. An end of -1 means no upper bound.
struct Range {
    int64_t start;
    int64_t end;
    bool operator==(const Range& o) const { return start == o.start && end == o.end; }
};

// The expected maps are complete, so an extra entry fails a case as surely as a lost one. A source
// without a usable range must be absent from ranges.
struct MapFileCase {
    const char* label;
    std::string content;
    bool restoreUnmapped;
    int initResult;
    std::map<std::string, std::string> entries;
    std::map<std::string, Range> ranges;
};

// Each row is the content of one mapping file with the result and tables it must give. A line is a
// quoted source and a quoted destination, then an optional start and end. If no line is usable,
// set-up fails with -1 unless unmapped data is to be restored.
std::vector<MapFileCase> MapFileCases()
{
    // Bounds 300,200 keep the start and turn the end into -1. For a repeated source the first
    // destination stays: "/d" keeps "/one" but takes the range 7 to 8 from its second line, while
    // "/e" already has 1 to 2 and ignores 3 to 4. A source that is "/" or relative, or a relative
    // destination, drops the line. The split is at the last quoted separator, which is how a
    // source can contain one.
    return {
        {"plain line", "\"/data/a\",\"/restore/b\"\n", false, 0, {{"/data/a", "/restore/b"}}, {}},
        {"one trailing slash removed on each side", "\"/data/a/\",\"/restore/b/\"\n", false, 0,
         {{"/data/a", "/restore/b"}}, {}},
        {"start and end", "\"/data/f\",\"/x/f\",100,200\n", false, 0, {{"/data/f", "/x/f"}},
         {{"/data/f", {100, 200}}}},
        {"start only", "\"/data/f\",\"/x/f\",100\n", false, 0, {{"/data/f", "/x/f"}}, {{"/data/f", {100, -1}}}},
        {"end before start reads to the end", "\"/data/f\",\"/x/f\",300,200\n", false, 0, {{"/data/f", "/x/f"}},
         {{"/data/f", {300, -1}}}},
        {"start -1 is no range", "\"/data/f\",\"/x/f\",-1\n", false, 0, {{"/data/f", "/x/f"}}, {}},
        {"blank after the comma is no mapping", "\"/data/a\", \"/restore/b\"\n", false, -1, {}, {}},
        {"CRLF line ends give clean paths", "\"/data/a\",\"/restore/b\"\r\n\"/data/f\",\"/x/f\",5,9\r\n", false, 0,
         {{"/data/a", "/restore/b"}, {"/data/f", "/x/f"}}, {{"/data/f", {5, 9}}}},
        {"text after the last line feed is ignored", "\"/data/a\",\"/restore/b\"\n\"/data/c\",\"/x\"", false, 0,
         {{"/data/a", "/restore/b"}}, {}},
        {"first line of a source wins, a later range fills in",
         "\"/d\",\"/one\"\n\"/d\",\"/two\",7,8\n\"/e\",\"/e1\",1,2\n\"/e\",\"/e2\",3,4\n", false, 0,
         {{"/d", "/one"}, {"/e", "/e1"}}, {{"/d", {7, 8}}, {"/e", {1, 2}}}},
        {"bad lines are skipped, an empty destination is kept",
         "\"/\",\"/x\"\n\"data\",\"/x\"\n\"/d\",\"rel\"\n\"/data\",\"\"\n\"/root\",\"/\"\n# comment\n\n", false, 0,
         {{"/data", ""}, {"/root", "/"}}, {}},
        {"a source may hold the separator", "\"/a\",\"b\",\"/x\"\n", false, 0, {{"/a\",\"b", "/x"}}, {}},
        {"nothing usable and unmapped data off", "garbage\n", false, -1, {}, {}},
        {"nothing usable and unmapped data on", "garbage\n", true, 0, {}, {}},
    };
}

// Writes the task options before the set-up call that reads them. The result goes out through a
// pointer so that the factory is returned even when set-up fails and its tables can still be
// inspected.
std::unique_ptr<FsRestoreUnixObjectsFactory> FactoryWithMapFile(TestEnvironment& env, const std::string& mapFile,
                                                                bool restoreUnmapped, int* initResult)
{
    env.taskOptions(kJob, {{"options", {{"1", mapFile}, {"2", restoreUnmapped}}}});
    auto f = MakeFactory({}, "", 0, nullptr);
    *initResult = f->InitializeForMappedRestores(kJob, {});
    return f;
}

}  // namespace

TEST(FactoryMappingFile, LinesToEntriesAndRanges)
{
    for (const MapFileCase& k : MapFileCases()) {
        SCOPED_TRACE(k.label);
        TestEnvironment env;
        const std::string mapFile = env.dir().sub("map.txt");
        std::ofstream(mapFile, std::ios::binary) << k.content;
        // Set-up returns 0 or -1 in these cases, so 99 would show that no result was stored.
        int result = 99;
        auto f = FactoryWithMapFile(env, mapFile, k.restoreUnmapped, &result);
        EXPECT_EQ(result, k.initResult);
        EXPECT_EQ(FsRestoreUnixObjectsFactoryTestAccess::pathMap(*f), k.entries);
        // Copied into the local type so that only the bounds are compared.
        std::map<std::string, Range> ranges;
        for (const auto& [src, r] : FsRestoreUnixObjectsFactoryTestAccess::rangeMap(*f))
            ranges[src] = {r.start, r.end};
        EXPECT_EQ(ranges, k.ranges);
        EXPECT_EQ(f->isRestoreUnmappedDataSet(), k.restoreUnmapped);
    }
}

// Restoring unmapped data turns a missing file into success, but mapping stays disabled in every
// case here.
TEST(FactoryMappingFile, MissingOrNonRegularFile)
{
    struct Case {
        const char* label;
        bool restoreUnmapped;
        bool asLink;
        int expected;
    } cases[] = {
        {"missing, unmapped data off", false, false, -1},
        {"missing, unmapped data on", true, false, 0},
        {"a link to a mapping file is not read", false, true, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        TestEnvironment env;
        std::string mapFile = env.dir().sub("absent.txt");
        if (k.asLink) {
            const std::string real = env.dir().sub("real.txt");
            // The link points to a valid mapping, so the failure can only come from the link
            // itself.
            std::ofstream(real) << "\"/a\",\"/b\"\n";
            mapFile = env.dir().sub("link.txt");
            ASSERT_EQ(symlink(real.c_str(), mapFile.c_str()), 0);
        }
        int result = 99;
        auto f = FactoryWithMapFile(env, mapFile, k.restoreUnmapped, &result);
        EXPECT_EQ(result, k.expected);
        EXPECT_FALSE(f->isFileMappingEnabled());
    }
}

// The longest source that matches on a component boundary wins, and the rest of the path is
// appended to its destination. "/data/a/b/c" takes "/data/a" and gives "/A/b/c", while "/data/ab"
// only shares letters with it, falls back to "/data" and gives "/D/ab". A trailing slash on the
// looked-up path is dropped.
TEST(FactoryMappingLookup, LongestWholeComponentPrefix)
{
    TestEnvironment env;
    const std::string mapFile = env.dir().sub("map.txt");
    std::ofstream(mapFile) << "\"/data\",\"/D\"\n\"/data/a\",\"/A\"\n\"/data/f\",\"/F\",10,20\n";
    int result = 99;
    auto f = FactoryWithMapFile(env, mapFile, false, &result);
    ASSERT_EQ(result, 0);

    struct Case {
        std::string from;
        bool hit;
        std::string to;
    } cases[] = {
        {"/data/a", true, "/A"},         {"/data/a/", true, "/A"},       {"/data/a/b/c", true, "/A/b/c"},
        {"/data/ab", true, "/D/ab"},     {"/data", true, "/D"},          {"/other/x", false, "untouched"},
        {"/dat", false, "untouched"},
    };
    for (Case& k : cases) {
        SCOPED_TRACE(k.from);
        // Set again for each case, so a miss that wrote to the output would be noticed.
        std::string to = "untouched";
        EXPECT_EQ(f->getMappingPath(to, k.from), k.hit);
        EXPECT_EQ(to, k.to);
    }
}

// A lookup made on another thread (a seek decision) leaves the range of the
// item named on this thread alone.
TEST(FactoryMappingLookup, RangeBelongsToTheNamingThread)
{
    TestEnvironment env;
    const std::string mapFile = env.dir().sub("map.txt");
    std::ofstream(mapFile) << "\"/data/f\",\"/F\",10,20\n\"/data/g\",\"/G\",30,40\n";
    int result = 99;
    auto f = FactoryWithMapFile(env, mapFile, false, &result);
    ASSERT_EQ(result, 0);

    KJFileHeader h = MakeItem("/data/f", 0100644);
    std::string name, nameA;
    // Naming the item does the lookup and also sets this thread's fileRange to 10 and 20, which
    // the later checks rely on.
    ASSERT_TRUE(f->preapreFileName(h.h_filename, name, nameA, &h));
    ASSERT_EQ(fileRange.start, 10);
    fileRange.offset = 12; // the writer has got this far

    // The lookup of "/data/g" must set the range that this new thread sees, 30 to 40, so fileRange
    // has to be separate for each thread.
    std::thread other([&] {
        std::string to;
        std::string from = "/data/g";
        EXPECT_TRUE(f->getMappingPath(to, from));
        EXPECT_EQ(fileRange.start, 30);
        EXPECT_EQ(fileRange.end, 40);
    });
    // Joining first guarantees that the other lookup has finished before this thread's values are
    // checked.
    other.join();
    EXPECT_EQ(fileRange.start, 10);
    EXPECT_EQ(fileRange.end, 20);
    EXPECT_EQ(fileRange.offset, 12);
    // The base path of the last match is held to the same rule: the other thread's "/G" must not
    // replace it.
    EXPECT_EQ(f->getToBasePath(), "/F");
}

// Ranges of one job's mapping file do not reach the next job.
TEST(FactoryMappingLookup, NothingLeaksIntoTheNextJob)
{
    {
        // The inner block destroys the first job's factory and environment before the second job
        // begins, and both run on the same thread so that leftover per-thread state would show.
        TestEnvironment env;
        const std::string mapFile = env.dir().sub("map.txt");
        std::ofstream(mapFile) << "\"/data/f\",\"/F\",10,20\n";
        int result = 99;
        auto f = FactoryWithMapFile(env, mapFile, false, &result);
        KJFileHeader h = MakeItem("/data/f", 0100644);
        std::string name, nameA;
        ASSERT_TRUE(f->preapreFileName(h.h_filename, name, nameA, &h));
        ASSERT_EQ(fileRange.start, 10);
        // Plants an entry in the global directory map, which must be gone once the second factory
        // has been set up.
        g_dirMap["/left/over"] = true;
    }
    TestEnvironment env;
    const std::string mapFile = env.dir().sub("map.txt");
    // The same source now has no range, so a bound left from the first job would be visible. The
    // expected 0 and -1 stand for the whole file.
    std::ofstream(mapFile) << "\"/data/f\",\"/F\"\n";
    int result = 99;
    auto f = FactoryWithMapFile(env, mapFile, false, &result);
    EXPECT_TRUE(g_dirMap.empty());
    KJFileHeader h = MakeItem("/data/f", 0100644);
    std::string name, nameA;
    ASSERT_TRUE(f->preapreFileName(h.h_filename, name, nameA, &h));
    EXPECT_EQ(name, "/F");
    EXPECT_EQ(fileRange.start, 0);
    EXPECT_EQ(fileRange.end, -1);
}

// In this mode the destinations come from a map keyed by source index, not from a mapping file,
// and each source needs one that is not empty.
TEST(FactoryMappedRestores, AutoScaleIndexDestinations)
{
    TestEnvironment env;
    auto session = MakeSession(kJob, 29, "", 0, 3);
    FqnRestore::FactoryModesForTesting modes;
    modes.autoScaleIndex = true;
    session->SetFactoryModesForTesting(modes);
    {
        auto f = MakeFactory({{"/i/one/", 0}, {"/i/two", 0}, {"/i/three", 0}}, "", 0, session.get());
        // Index 2 has no destination, so the whole set-up is refused and not just that source.
        EXPECT_EQ(f->InitializeForMappedRestores(kJob, {{0, "/d/1"}, {1, "/d/2"}}), -1);
    }
    {
        auto f = MakeFactory({{"/i/one/", 0}, {"/i/two", 0}, {"/i/three", 0}}, "", 0, session.get());
        // An empty destination is refused here, although a mapping file may hold one. Each attempt
        // uses a new factory, so nothing from a failed set-up can help the next.
        EXPECT_EQ(f->InitializeForMappedRestores(kJob, {{0, "/d/1/"}, {1, "/d/2"}, {2, ""}}), -1);
    }
    auto f = MakeFactory({{"/i/one/", 0}, {"/i/two", 0}, {"/i/three", 0}}, "", 0, session.get());
    ASSERT_EQ(f->InitializeForMappedRestores(kJob, {{0, "/d/1/"}, {1, "/d/2"}, {2, "/d/3"}}), 0);
    // One trailing slash is removed on both sides, as with mapping files: "/i/one/" to "/d/1/" is
    // stored as "/i/one" to "/d/1".
    EXPECT_EQ(FsRestoreUnixObjectsFactoryTestAccess::pathMap(*f),
              (std::map<std::string, std::string>{{"/i/one", "/d/1"}, {"/i/two", "/d/2"}, {"/i/three", "/d/3"}}));
    std::string to;
    std::string from = "/i/two/x/y";
    // Entries made from indexes go through the same prefix lookup, so items below a source follow
    // it to its destination.
    EXPECT_TRUE(f->getMappingPath(to, from));
    EXPECT_EQ(to, "/d/2/x/y");
}
