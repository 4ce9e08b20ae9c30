// Destination names of items: one table of (archive path, options,
// destination, source table, client, application type, flags) to (name,
// error code, byte range).
#include "factory/FactoryPathUtil.h"
#include "factory/FactoryTestSupport.h"

#include "common/YbError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

using namespace fsrtest;

namespace {

// Must differ from 0, which stands for success, and from the error codes, which are positive.
constexpr int kEmpty = -1; // the translation gave no name (preapreFileName answers false)
constexpr long long kJob = 9101;

// The cases name their fields with designated initializers, which C++ accepts only in declaration
// order; moving a field here can stop the table from compiling. Fields a case leaves out give an
// in-place restore of a regular file from a Unix client, without mapping, version or suffix.
struct NamingCase {
    const char* label;
    std::string archive{};
    uint64_t options = 0;
    std::string dest{};
    SrcTable table{};
    // The cases use 200 for a Windows client, 8 for Novell and 0x31 for OpenVMS; the default
    // stands for Unix.
    uint32_t clientOS = 29;
    uint64_t appType = 29;
    uint32_t mode = 0100644;
    uint32_t hdrFlags = 0;
    unsigned long version = 0;
    FqnRestore::FactoryModesForTesting modes{};
    const char* suffix = nullptr;
    // Lines of the mapping file. With none, no file is written, option 1 is not set and mapping
    // must stay off.
    std::vector<std::string> mapLines{};
    bool restoreUnmapped = false;
    // Modes and suffix are set on the session, so they have no effect in a case that sets this.
    bool noSession = false;
    std::string hdrName{}; // h_filename when it differs from the archive path
    // expected
    std::string name{};
    // Either 0 for a name, kEmpty for no name without an exception, or the code carried by the
    // exception.
    int err = 0;
    int64_t rangeStart = 0;
    // Together with a start of 0, -1 is what an item without a byte range must show.
    int64_t rangeEnd = -1;
    int mapped = 0;
};

// Lets a case change a mode or two inside its initializer. The parameter is a plain function
// pointer, so only lambdas without captures can be passed.
FqnRestore::FactoryModesForTesting Modes(void (*set)(FqnRestore::FactoryModesForTesting&))
{
    FqnRestore::FactoryModesForTesting m;
    set(m);
    return m;
}

const std::string kLong(970, 'x');

std::vector<NamingCase> Cases()
{
    const uint64_t OOP = FSR_OPT_OUT_OF_PLACE;
    const uint64_t STRIP = FSR_OPT_OUT_OF_PLACE | FSR_OPT_STRIP_LEVELS;
    std::vector<NamingCase> c;
    auto add = [&c](NamingCase k) { c.push_back(std::move(k)); };

    // In place.
    add({.label = "in place keeps the archive path", .archive = "/d/f", .name = "/d/f"});
    // The check for ".." components applies in place too, where the name is otherwise taken over
    // unchanged.
    add({.label = "in place refuses a climbing name", .archive = "/d/../etc/f", .err = 0x1700002e});
    // Version 7 is set, yet no ",7" appears; the same item with a session becomes /d/f,7 further
    // down.
    add({.label = "no session: no version suffix", .archive = "/d/f", .version = 7, .noSession = true,
         .name = "/d/f"});

    // Strip levels.
    add({.label = "strip 2", .archive = "/home/u/work/f", .options = STRIP, .dest = "/r", .table = {{"/home/u", 2}},
         .name = "/r/work/f"});
    // Level 0 keeps the whole path below the destination, where level 2 above removes home and u
    // and leaves work/f.
    add({.label = "strip 0", .archive = "/home/u/work/f", .options = STRIP, .dest = "/r", .table = {{"/home/u", 0}},
         .name = "/r/home/u/work/f"});
    add({.label = "destination with trailing slash", .archive = "/home/u/work/f", .options = STRIP, .dest = "/r/",
         .table = {{"/home/u", 2}}, .name = "/r/work/f"});
    // Nine levels exceed the three components, so stripping stops before the last one and f
    // remains.
    add({.label = "too many levels keep the file's name", .archive = "/home/u/f", .options = STRIP, .dest = "/r",
         .table = {{"/home/u", 9}}, .name = "/r/f"});
    // A directory named this way has no trailing slash, unlike /a/b in the one-directory test,
    // which becomes /r/b/.
    add({.label = "too many levels keep the directory's name", .archive = "/home/u/work", .options = STRIP,
         .dest = "/r", .table = {{"/home/u", 9}}, .mode = 040755, .name = "/r/work"});
    // An item outside the source table is an error when stripping levels; it does not fall back to
    // its base name.
    add({.label = "no source path covers the item", .archive = "/x/y", .options = STRIP, .dest = "/r",
         .table = {{"/a", 0}, {"/b", 0}}, .err = 0x1700002e});
    add({.label = "the root covers every item", .archive = "/x/y", .options = STRIP, .dest = "/r",
         .table = {{"/", 1}}, .name = "/r/y"});
    // In the order /a, /a/b, /b a plain binary search would probe /a/b first, find /a/c/f greater,
    // move on to /b and miss /a. The outer entry must be found all the same, and its level 1
    // leaves c/f.
    add({.label = "nested source paths: outer entry found", .archive = "/a/c/f", .options = STRIP, .dest = "/r",
         .table = {{"/a", 1}, {"/a/b", 2}, {"/b", 0}}, .name = "/r/c/f"});
    // Both /a and /a/b cover the item. The deeper one decides: its level 2 leaves x/f, whereas
    // level 1 would leave b/x/f.
    add({.label = "nested source paths: inner entry wins", .archive = "/a/b/x/f", .options = STRIP, .dest = "/r",
         .table = {{"/a", 1}, {"/a/b", 2}, {"/b", 0}}, .name = "/r/x/f"});
    add({.label = "a sibling with a common prefix is no ancestor", .archive = "/a/bc/f", .options = STRIP,
         .dest = "/r", .table = {{"/a/b", 1}}, .err = 0x1700002e});
    // The item's own entry has level 3 and would leave only f, but the flag applies the first
    // entry's level 1, so q/w/f remains.
    add({.label = "first entry's level for every item", .archive = "/z/q/w/f",
         .options = STRIP | FSR_OPT_FIRST_STRIP_LEVEL, .dest = "/r", .table = {{"/a", 1}, {"/z/q", 3}},
         .name = "/r/q/w/f"});
    add({.label = "unix client matches case-sensitively", .archive = "/data/f", .options = STRIP, .dest = "/r",
         .table = {{"/Data", 0}}, .err = 0x1700002e});
    // Backslashes become slashes and the source is found without regard to case, but the name
    // keeps the item's own spelling: data, not Data.
    add({.label = "windows client matches ignoring case", .archive = "\\data\\f", .options = STRIP, .dest = "/r",
         .table = {{"/Data", 0}}, .clientOS = 200, .name = "/r/data/f"});
    // The header name finds the entry /long, but its level is applied to the archive path: /x/f
    // without its first component is f. Stripping the header name would have given dir/f.
    add({.label = "long-path item found by its header name", .archive = "/x/f", .options = STRIP, .dest = "/r",
         .table = {{"/long", 1}}, .hdrFlags = KJ_FLAG_LONG_PATH, .hdrName = "/long/dir/f", .name = "/r/f"});
    // The source is 973 characters long and does not cover /p/other itself. Treated as its parent
    // /p, it does, and level 1 leaves other.
    add({.label = "a very long source path stands for its parent", .archive = "/p/other", .options = STRIP,
         .dest = "/r", .table = {{"/p/" + kLong, 1}}, .name = "/r/other"});
    // After two levels the rest is ../../etc/f, which would leave the destination, so the item is
    // refused.
    add({.label = "stripped key may not climb", .archive = "/home/u/../../etc/f", .options = STRIP, .dest = "/r",
         .table = {{"/home/u", 2}}, .err = 0x1700002e});
    // Nothing remains to name below the destination. The call answers false and does not throw,
    // unlike the climbing cases.
    add({.label = "root directory gets no destination", .archive = "/", .options = STRIP, .dest = "/r",
         .table = {{"/", 0}}, .mode = 040755, .err = kEmpty});
    // Level 1 does not remove db from the item, as though the marker were the component that is
    // stripped.
    add({.label = "no-browse marker before the key", .archive = "/db/t", .options = STRIP, .dest = "/r",
         .table = {{"/+NOBROWSE+/db", 1}}, .appType = 0x68, .name = "/r/db/t"});
    add({.label = "Salesforce destination strips nothing", .archive = "/a/b", .options = STRIP, .dest = "/r",
         .table = {{"/a", 3}}, .modes = Modes([](auto& m) { m.destAppType = 0x86; }), .name = "/r/a/b"});
    // The out-of-place option is missing here, yet the name still goes below /r.
    add({.label = "Spanner instance strips nothing", .archive = "/a/b", .options = FSR_OPT_STRIP_LEVELS,
         .dest = "/r", .table = {{"/a", 3}}, .modes = Modes([](auto& m) { m.dbInstanceType = 37; }),
         .name = "/r/a/b"});
    add({.label = "Greenplum: the destination itself", .archive = "/a/b", .options = STRIP, .dest = "/r",
         .table = {{"/a", 1}}, .modes = Modes([](auto& m) { m.greenplum = 1; }), .name = "/r"});
    // Without this mode the item would fail, as no source covers it. Here the first entry's level
    // 1 removes z and leaves q/f.
    add({.label = "cache database: unmatched item uses the first level", .archive = "/z/q/f", .options = STRIP,
         .dest = "/r", .table = {{"/c", 1}}, .modes = Modes([](auto& m) { m.cacheDb = true; }), .name = "/r/q/f"});
    // Level 1 by itself would give /r/d/e/f; with this mode the item ends up directly below the
    // destination.
    add({.label = "cache database: depth correction", .archive = "/c/d/e/f", .options = STRIP, .dest = "/r",
         .table = {{"/c", 1}}, .modes = Modes([](auto& m) { m.cacheDb = true; }), .name = "/r/f"});
    // The source starts with vg1 but the item does not. The one level is spent on that missing
    // component, so mnt/data/f stays whole.
    add({.label = "FBR path without volume group", .archive = "/mnt/data/f", .options = STRIP, .dest = "/r",
         .table = {{"/vg1/mnt/data", 1}}, .appType = 0x6a, .name = "/r/mnt/data/f"});

    // Other translations.
    add({.label = "component index", .archive = "/a/b/c", .options = OOP | 0x40 | 0x100, .dest = "/r",
         .name = "/r/b/c"});
    // This translation drops the first component, as /a/b/c above becomes /r/b/c. With a single
    // component nothing is left, so there is no name.
    add({.label = "component index: one component", .archive = "/c", .options = OOP | 0x40 | 0x100, .dest = "/r",
         .err = kEmpty});
    add({.label = "component index: relative path", .archive = "c/d", .options = OOP | 0x40 | 0x100, .dest = "/r",
         .err = kEmpty});
    // Dropping a leaves ../c, which is refused with an exception and not merely left unnamed.
    add({.label = "component index may not climb", .archive = "/a/../c", .options = OOP | 0x40 | 0x100,
         .dest = "/r", .err = 0x1700002e});
    // Out of place with no further option, only the last component is kept. No source table is
    // needed.
    add({.label = "basename", .archive = "/a/b/f", .options = OOP, .dest = "/r", .name = "/r/f"});
    // The part after the last slash is empty, so the name is the destination followed by a slash.
    add({.label = "basename of a path ending in a slash", .archive = "/a/b/", .options = OOP, .dest = "/r",
         .name = "/r/"});
    add({.label = "basename may not climb", .archive = "/a/..", .options = OOP, .dest = "/r", .err = 0x1700002e});
    // Everything up to and including the marker is cut off, and the destination /r is not put in
    // front of the rest.
    add({.label = "HBase incremental", .archive = "/x/~INCREMENTAL~/data/f", .options = OOP, .dest = "/r",
         .modes = Modes([](auto& m) { m.hbase = true; }), .name = "/data/f"});
    // The level comes from the table's entry although /x does not cover the item, and it counts
    // components after the marker: level 0 keeps db/f, level 1 leaves f.
    add({.label = "index reconstruction, level 0", .archive = "%IDXDB%/db/f", .options = OOP | 0x4000000,
         .dest = "/r", .table = {{"/x", 0}}, .name = "/r/db/f"});
    add({.label = "index reconstruction, level 1", .archive = "%IDXDB%/db/f", .options = OOP | 0x4000000,
         .dest = "/r", .table = {{"/x", 1}}, .name = "/r/f"});
    // As with ordinary stripping, a level deeper than the path keeps the last component.
    add({.label = "index reconstruction, level past the path", .archive = "%IDXDB%/db/f",
         .options = OOP | 0x4000000, .dest = "/r", .table = {{"/x", 5}}, .name = "/r/f"});
    add({.label = "index reconstruction without its marker", .archive = "/db/f", .options = OOP | 0x4000000,
         .dest = "/r", .table = {{"/x", 0}}, .err = kEmpty});
    add({.label = "index reconstruction may not climb", .archive = "%IDXDB%/../../etc/f",
         .options = OOP | 0x4000000, .dest = "/r", .table = {{"/x", 0}}, .err = 0x1700002e});
    // The destination is already the full name of the item, so nothing from the archive path is
    // appended.
    add({.label = "HSM recall: the destination itself", .archive = "/a/b/c", .options = OOP | FSR_OPT_HSM_RECALL,
         .dest = "/r/x", .name = "/r/x"});
    add({.label = "content indexing keeps the archive path", .archive = "/a/f", .options = OOP, .dest = "/r",
         .modes = Modes([](auto& m) { m.contentIndexing = true; }), .name = "/a/f"});
    add({.label = "synthetic full is not translated", .archive = "/a/f", .options = OOP | FSR_OPT_SYNTH_FULL,
         .dest = "/r", .name = "/a/f"});
    // An item below a share the job could not mount fails; it is not skipped.
    add({.label = "auto-mounted share without a manager", .archive = "/a/f",
         .modes = Modes([](auto& m) { m.autoMountShare = true; }), .err = 0x170000b6});

    // Mapping table.
    const std::vector<std::string> map = {"\"/data/a\",\"/restore/b\"", "\"/data/f\",\"/x/f\",100,200",
                                          "\"/data/skip\",\"\""};
    add({.label = "mapped below a source", .archive = "/data/a/x/f", .mapLines = map, .name = "/restore/b/x/f",
         .mapped = 1});
    // The third and fourth fields of the mapping line become the start and end of the byte range.
    add({.label = "mapped with a byte range", .archive = "/data/f", .mapLines = map, .name = "/x/f",
         .rangeStart = 100, .rangeEnd = 200, .mapped = 1});
    add({.label = "unmapped item fails", .archive = "/other/f", .mapLines = map, .err = 0x1700005b});
    // Same item as above, but option 2 is on. With no out-of-place option the ordinary rules keep
    // the archive path, and the item does not count as mapped.
    add({.label = "unmapped item named by the unmapped rules", .archive = "/other/f", .mapLines = map,
         .restoreUnmapped = true, .name = "/other/f"});
    // Mapping is tried first; then the source table applies as usual, and level 1 of /other leaves
    // f.
    add({.label = "unmapped item translated out of place", .archive = "/other/f", .options = STRIP, .dest = "/r",
         .table = {{"/other", 1}}, .mapLines = map, .restoreUnmapped = true, .name = "/r/f"});
    // An empty destination is a decision not to restore, so allowing unmapped items does not bring
    // this one back.
    add({.label = "empty mapped destination", .archive = "/data/skip/f", .mapLines = map, .restoreUnmapped = true,
         .err = 0x1700005c});
    // The source /data/a matches, but the rest, ../../etc/passwd, would climb out of /restore/b. A
    // match in the table does not replace the check.
    add({.label = "mapped remainder may not climb", .archive = "/data/a/../../etc/passwd", .mapLines = map,
         .err = 0x1700002e});
    // The extension needs both the header flag and this client; the next case has the same flag
    // with the default client and gets none.
    add({.label = "novell ufsdump item gets its extension", .archive = "/data/a/f", .clientOS = 8,
         .hdrFlags = KJ_FLAG_UFSDUMP, .mapLines = map, .name = "/restore/b/f.ufsdump", .mapped = 1});
    add({.label = "unix ufsdump item does not", .archive = "/data/a/f", .hdrFlags = KJ_FLAG_UFSDUMP,
         .mapLines = map, .name = "/restore/b/f", .mapped = 1});
    add({.label = "mapped item gets the version", .archive = "/data/a/f", .version = 3, .mapLines = map,
         .name = "/restore/b/f,3", .mapped = 1});

    // Suffixes.
    add({.label = "version suffix", .archive = "/d/f", .version = 7, .name = "/d/f,7"});
    add({.label = "no version suffix for type 0x67", .archive = "/d/f", .appType = 0x67, .version = 7,
         .name = "/d/f"});
    // The item's own ";3" has to stay last, so ",7" is inserted in front of it.
    add({.label = "OpenVMS version before the name's version", .archive = "DKA0:[D]F.TXT;3", .clientOS = 0x31,
         .version = 7, .name = "DKA0:[D]F.TXT,7;3"});
    // The order is suffix, version, then the item's own version: .r, ,7 and ;3.
    add({.label = "OpenVMS suffix and version", .archive = "DKA0:[D]F.TXT;3", .clientOS = 0x31, .version = 7,
         .suffix = ".r", .name = "DKA0:[D]F.TXT.r,7;3"});
    add({.label = "restore suffix on a file", .archive = "/d/f", .suffix = ".old", .name = "/d/f.old"});
    add({.label = "directories get the version but no suffix", .archive = "/d/e", .mode = 040755, .version = 2,
         .suffix = ".r", .name = "/d/e,2"});
    // The suffix is checked too, since appending it to /d/f would otherwise lead out of the
    // directory.
    add({.label = "a suffix with a separator is refused", .archive = "/d/f", .suffix = "/../../x",
         .err = 0x1700002e});
    return c;
}

}  // namespace

// Runs each case through the same steps: session with modes and suffix, mapping file, factory,
// set-up, item header, then the naming call. The ASSERT checks leave the whole test, so a failed
// set-up also skips the remaining cases.
TEST(FactoryNaming, NameErrorAndRangeByCase)
{
    for (const NamingCase& k : Cases()) {
        SCOPED_TRACE(k.label);
        TestEnvironment env;
        std::unique_ptr<FqnRestore> session;
        if (!k.noSession) {
            session = MakeSession(kJob, k.appType, k.dest, k.options, k.table.size());
            session->SetFactoryModesForTesting(k.modes);
            if (k.suffix)
                FsrFactorySessionAccess::setInit(*session, kJob, k.appType, "for qnrestore file extension", k.suffix);
        }
        if (!k.mapLines.empty()) {
            const std::string mapFile = env.dir().sub("map.txt");
            std::ofstream out(mapFile);
            for (const std::string& line : k.mapLines)
                out << line << "\n";
            out.close();
            env.taskOptions(kJob, {{"options", {{"1", mapFile}, {"2", k.restoreUnmapped}}}});
        }
        auto f = MakeFactory(k.table, k.dest, k.options, session.get());
        ASSERT_EQ(f->InitializeForMappedRestores(kJob, {}), 0);
        // Mapping must be on exactly when the case wrote a mapping file.
        ASSERT_EQ(f->isFileMappingEnabled(), !k.mapLines.empty());

        // Header name and archive path are separate inputs of the naming call; they differ only
        // where a case sets hdrName.
        KJFileHeader h = MakeItem(k.hdrName.empty() ? k.archive : k.hdrName, k.mode, k.clientOS);
        h.h_flags = k.hdrFlags;
        f->setVersion(k.version);
        // Starting from a value that no case expects shows whether the call really wrote the
        // names, including the empty name checked below.
        std::string name = "unset", nameA = "unset";
        int err = 0;
        bool produced = false;
        try {
            produced = f->preapreFileName(k.archive.c_str(), name, nameA, &h);
        } catch (const ClExceptError& e) {
            err = e.getErrCode();
        }
        if (k.err == kEmpty) {
            EXPECT_EQ(err, 0);
            EXPECT_FALSE(produced);
            EXPECT_EQ(name, "");
            continue;
        }
        EXPECT_EQ(err, k.err) << std::hex << "got 0x" << err;
        // After a refusal the names and the range carry no meaning, so they are not compared.
        if (k.err != 0)
            continue;
        EXPECT_TRUE(produced);
        EXPECT_EQ(name, k.name);
        EXPECT_EQ(nameA, k.name);
        // fileRange is not local to the test. An item without a range must be seen as 0 to -1, so
        // the 100 to 200 of an earlier mapped item would show here if it were left standing.
        EXPECT_EQ(fileRange.start, k.rangeStart);
        EXPECT_EQ(fileRange.end, k.rangeEnd);
        EXPECT_EQ(fileRange.offset, 0);
        EXPECT_EQ(f->getMappedDestination(), k.mapped);
    }
}

// Items of one directory come one after the other, each with its own name:
// the search of the directory's ancestors serves them all, yet an item that
// is a source path itself, a directory's own item and another job's table
// each get their own level.
TEST(FactoryNaming, ItemsOfOneDirectoryInTurnGetTheirOwnLevels)
{
    const uint64_t strip = FSR_OPT_OUT_OF_PLACE | FSR_OPT_STRIP_LEVELS;
    struct Step {
        std::string archive;
        uint32_t mode;
        std::string name;
    };
    // Sends the steps through one factory, so whatever it remembers from one item is in play for
    // the next. An ASSERT leaves only this lambda, so the second table is still tried.
    const auto run = [strip](const SrcTable& table, const std::vector<Step>& steps) {
        TestEnvironment env;
        auto session = MakeSession(kJob, 29, "/r", strip, table.size());
        auto f = MakeFactory(table, "/r", strip, session.get());
        ASSERT_EQ(f->InitializeForMappedRestores(kJob, {}), 0);
        for (const Step& step : steps) {
            SCOPED_TRACE(step.archive);
            KJFileHeader h = MakeItem(step.archive, step.mode);
            std::string name, nameA;
            ASSERT_TRUE(f->preapreFileName(step.archive.c_str(), name, nameA, &h));
            EXPECT_EQ(name, step.name);
        }
    };
    const uint32_t file = 0100644, dir = 040755;
    // Level 1 of /a turns /a/b/x into b/x. Then /a/b/c, in the same directory, is a source itself
    // with level 3 and keeps only c, and /a/b/y must go back to level 1. The later steps repeat
    // this change with items below /a/b/c and with the directory /a/b.
    run({{"/a", 1}, {"/a/b/c", 3}}, {{"/a/b/x", file, "/r/b/x"},
                                     {"/a/b/c", file, "/r/c"},
                                     {"/a/b/y", file, "/r/b/y"},
                                     {"/a/b/c/d", file, "/r/d"},
                                     {"/a/b/c/e", file, "/r/e"},
                                     {"/a/b", dir, "/r/b/"},
                                     {"/a/b/z", file, "/r/b/z"}});
    // The same directory under another table, on the same thread.
    run({{"/a/b", 2}}, {{"/a/b/x", file, "/r/x"}, {"/a/b/y", file, "/r/y"}});
}

// The multiplexed database list names items in stream order, makes them
// regular files owned by the restore user, and ignores mapping and recall.
TEST(FactoryNaming, MultiplexedDatabaseItemsTakeTheListInOrder)
{
    TestEnvironment env;
    auto session = MakeSession(kJob, 29, "/r", FSR_OPT_HSM_RECALL | FSR_OPT_OUT_OF_PLACE, 0);
    FqnRestore::FactoryModesForTesting modes;
    modes.multiplexed = true;
    // The names are handed out by position: the first item gets /db/one, the second /db/two,
    // although both carry the archive path /x/y.
    modes.dbPathList = {"/db/one", "/db/two"};
    session->SetFactoryModesForTesting(modes);
    auto f = MakeFactory({}, "/r", FSR_OPT_HSM_RECALL | FSR_OPT_OUT_OF_PLACE, session.get());

    const char* expected[] = {"/db/one", "/db/two"};
    for (const char* want : expected) {
        KJFileHeader h = MakeItem("/x/y", 020600); // a device type that must not survive
        // The version must leave no trace: the expected names have no ",5".
        f->setVersion(5);
        std::string name, nameA;
        ASSERT_TRUE(f->preapreFileName(h.h_filename, name, nameA, &h));
        EXPECT_EQ(name, want);
        // The header is rewritten as well, so code that reads the file name from it later sees the
        // listed name.
        EXPECT_STREQ(h.h_filename, want);
        // The mask keeps the file type bits, and 0x8000 is a regular file. The permissions become
        // 0755, whatever the header brought; here it was 0600.
        EXPECT_EQ(h.h_mode & 0xF000, 0x8000u);
        EXPECT_EQ(h.h_mode & 0777, 0755u);
        EXPECT_EQ(h.h_dev, 0x80u);
        EXPECT_EQ(h.h_mtime, h.h_ctime);
        EXPECT_NE(h.h_ctime, 0u);
    }
    // A third item finds the list of two used up. It must fail and not fall back to an ordinary
    // name.
    KJFileHeader past = MakeItem("/x/z", 0100644);
    std::string name, nameA;
    EXPECT_THROW(f->preapreFileName(past.h_filename, name, nameA, &past), ClExceptError);
}

// A Windows item re-sorts the table without case and converts it once; a
// later Unix item sorts it back but does not convert it back.
TEST(FactoryNaming, WindowsItemConvertsTheSourceTable)
{
    TestEnvironment env;
    auto session = MakeSession(kJob, 29, "/r", 0, 2);
    auto f = MakeFactory({{"C:\\Data", 1}, {"b\\x", 0}}, "/r", FSR_OPT_OUT_OF_PLACE | FSR_OPT_STRIP_LEVELS,
                         session.get());
    // The question itself changes state: asking it for client 200 switches the session to matching
    // without case and rewrites the source paths.
    EXPECT_TRUE(f->isWindowsCrossRestore(200));
    EXPECT_FALSE(FsrFactorySessionAccess::caseSensitive(*session));
    std::vector<std::string> paths;
    for (int i = 0; i < f->getNumSrcPaths(); ++i)
        paths.push_back(f->getSrcPaths()[i].path);
    // Sorted here so that the comparison does not depend on the order the factory keeps its table
    // in.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/C:/Data", "/b/x"}));

    // The source /C:/Data is found despite the lower-case d. Its level 1 removes the drive C:,
    // leaving data/sub/f.
    KJFileHeader h = MakeItem("C:\\data\\sub\\f", 0100644, 200);
    std::string name, nameA;
    ASSERT_TRUE(f->preapreFileName(h.h_filename, name, nameA, &h));
    EXPECT_EQ(name, "/r/data/sub/f");

    EXPECT_FALSE(f->isWindowsCrossRestore(29));
    EXPECT_TRUE(FsrFactorySessionAccess::caseSensitive(*session));
    EXPECT_TRUE(FsRestoreUnixObjectsFactoryTestAccess::caseSensitive(*f));
    // Going back to a Unix client restores case-sensitive matching, but the paths keep their
    // leading slash; C:\Data does not return.
    for (int i = 0; i < f->getNumSrcPaths(); ++i)
        EXPECT_EQ(f->getSrcPaths()[i].path[0], '/');
}

TEST(FactoryNaming, WindowsPathConversion)
{
    std::string out;
    EXPECT_TRUE(windowsPathToUnixPath("C:\\dir\\f", out, 0));
    EXPECT_EQ(out, "/C:/dir/f");
    // With the synthetic-full option the path passes through unchanged, and the call still reports
    // success.
    EXPECT_TRUE(windowsPathToUnixPath("C:\\dir\\f", out, FSR_OPT_SYNTH_FULL));
    EXPECT_EQ(out, "C:\\dir\\f");
    // 1024 characters without a leading separator would grow to 1025 with the slash that
    // conversion adds. That is refused and the input is handed back as it was.
    const std::string plain(1024, 'a');
    EXPECT_FALSE(windowsPathToUnixPath(plain.c_str(), out, 0));
    EXPECT_EQ(out, plain);
    // Also 1024 characters, but the leading backslash turns into the slash, so the length does not
    // grow and the conversion succeeds.
    const std::string slashed = "\\" + std::string(1023, 'a');
    EXPECT_TRUE(windowsPathToUnixPath(slashed.c_str(), out, 0));
    EXPECT_EQ(out, "/" + std::string(1023, 'a'));

    // The factory's method reports the same overlong path by an exception where the free function
    // answers false.
    auto f = MakeFactory({}, "", 0, nullptr);
    EXPECT_THROW(
        {
            std::string to;
            f->convertWindowsPathToUnixPath(plain.c_str(), to);
        },
        ClExceptError);
}

// The first argument is the path searched for, the second a table entry. An entry that is an
// ancestor counts as equal, so swapping the arguments changes the result: /a against the entry
// /a/b is less, not equal.
TEST(FactoryNaming, ComparatorsMatchAncestorsComponentWise)
{
    auto rec = [](const char* p) {
        FSRSrcPath r;
        // The cast drops const from string literals, so nothing may write through these records.
        r.path = const_cast<char*>(p);
        return r;
    };
    FSRSrcPath key = rec("/a/b/c");
    // Slashes at either end make no difference, and the root has no components, so it matches any
    // key.
    for (const char* ancestor : {"/a", "a/b/", "/a/b/c", "/"}) {
        FSRSrcPath entry = rec(ancestor);
        EXPECT_EQ(FsRestoreUnixObjectsFactory::cmpFunc(&key, &entry), 0) << ancestor;
    }
    // The second component decides, b being greater than a; the remaining z plays no part.
    FSRSrcPath before = rec("/a/a/z");
    FSRSrcPath after = rec("/a/c");
    EXPECT_GT(FsRestoreUnixObjectsFactory::cmpFunc(&key, &before), 0);
    EXPECT_LT(FsRestoreUnixObjectsFactory::cmpFunc(&key, &after), 0);
    FSRSrcPath shortKey = rec("/a");
    FSRSrcPath deeper = rec("/a/b");
    EXPECT_LT(FsRestoreUnixObjectsFactory::cmpFunc(&shortKey, &deeper), 0);
    FSRSrcPath upper = rec("/A/B");
    EXPECT_NE(FsRestoreUnixObjectsFactory::cmpFunc(&key, &upper), 0);
    EXPECT_EQ(FsRestoreUnixObjectsFactory::cmpFuncCase(&key, &upper), 0);
}

// Runs both splitting functions and the climb check over one table, so their view of what a
// component is cannot drift apart.
TEST(FactoryNaming, PathSplitsKeepNonEmptyComponentsAndFindClimbs)
{
    struct Case {
        const char* path;
        std::vector<std::string> parts;
        bool dotDot;
    };
    // Only a component that is exactly two dots counts as a climb; "..b", "b.." and "..." are
    // ordinary names. A single dot is kept as a component.
    const Case cases[] = {{"", {}, false},
                          {"/", {}, false},
                          {"//a//b/", {"a", "b"}, false},
                          {"/a/b/c", {"a", "b", "c"}, false},
                          {"a", {"a"}, false},
                          {"..", {".."}, true},
                          {"/..", {".."}, true},
                          {"/a/../b", {"a", "..", "b"}, true},
                          {"/a/..b/c", {"a", "..b", "c"}, false},
                          {"/a/b..", {"a", "b.."}, false},
                          {"/a/b/../", {"a", "b", ".."}, true},
                          {"/a/.../b", {"a", "...", "b"}, false},
                          {"/a/./b", {"a", ".", "b"}, false}};
    // Starts with an old element and is reused for all cases, so the function has to replace the
    // content and not append to it.
    std::vector<std::string_view> views{"stale"};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        EXPECT_EQ(FsrPath::Components(k.path), k.parts);
        FsrPath::ComponentViews(k.path, views);
        EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), k.parts);
        EXPECT_EQ(FsrPath::HasDotDot(k.path), k.dotDot);
    }
    EXPECT_TRUE(FsrPath::HasDotDot("a\\..\\b", '\\'));
    // With the backslash as separator, a/../b is one single component and therefore no climb.
    EXPECT_FALSE(FsrPath::HasDotDot("a/../b", '\\'));
}
