// Streams of items through the stream handlers: the calls each item makes
// on its restore object, its result line and the statistics.
#include "stream/StreamRig.h"

#include "control/FqnRestoreUNIX.h"
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "session/FqnRestore.h"
#include "session/FsRestoreStatistics.h"
#include "session/SessionGlobals.h"
#include "stream/FileResult.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

using namespace fsrtest;

namespace {

using Calls = std::vector<std::string>;
using Lines = std::vector<ResultLine>;

ItemAttrs regular() { return ItemAttrs{}; }

ItemAttrs withFlags(uint32_t flags)
{
    ItemAttrs a;
    a.flags = flags;
    return a;
}

KJFileHeader file(const std::string& name, uint64_t size = 0, ItemAttrs a = regular())
{
    return MakeHeader(name, size, a);
}

// Result text of a successful item: the path under the destination, two spaces, DATA and a
// trailing space. Comparisons are exact, so the spaces matter.
std::string ok(const std::string& path) { return path + "  DATA "; }

// One row of the table: what to prepare, what to feed, and what must come out. The calls are
// compared as a whole and in order, so an extra, missing or early call fails the row.
struct StreamCase {
    const char* name;
    // May be null when the row needs no preparation; the loop that runs the table tests for that
    // first.
    std::function<void(StreamRig&)> setup;
    std::function<void(StreamBuilder&)> stream;
    Calls calls;
    Lines lines;
    // Expected statistics. All three are 0 for an item that leaves no result line, such as the
    // exchange item.
    uint64_t succeeded, failed, skipped;
    // Comes last and has a default, so a row gives it only when it needs another application type,
    // as the one with 125 does.
    uint64_t appType = 29;
};

// Plans an item for which the factory hands back no object. A code of 0 means that no reason is
// given either, which the handlers treat as a lack of memory.
ItemPlan nullPlan(unsigned long code)
{
    ItemPlan p;
    p.kind = ItemPlan::Null;
    p.code = code;
    return p;
}

// Plans an item whose creation throws the code, as opposed to handing back no object with it.
ItemPlan throwPlan(unsigned long code)
{
    ItemPlan p;
    p.kind = ItemPlan::Throw;
    p.code = code;
    return p;
}

// Leaves the plan's kind at its default, so the factory hands out an object that follows the
// script.
ItemPlan objectPlan(ObjectScript s)
{
    ItemPlan p;
    p.script = std::move(s);
    return p;
}

const std::vector<StreamCase>& streamCases()
{
    static const std::vector<StreamCase> cases = {
        {"regular file with data and flat hole",
         nullptr,
         [](StreamBuilder& b) { b.fileHeader(file("/src/a", 17)).data("hello").hole(10).data("xy").eof(); },
         {"create:/src/a,v0", "open", "write:5", "write:10", "write:2", "close", "delete"},
         {{ok("/dest/src/a"), 5}},
         1, 0, 0},
        {"hole of 150000 bytes written flat in pieces of 64 KiB",
         nullptr,
         [](StreamBuilder& b) { b.fileHeader(file("/src/h", 150000)).hole(150000).eof(); },
         {"create:/src/h,v0", "open", "write:65536", "write:65536", "write:18928", "close", "delete"},
         {{ok("/dest/src/h"), 5}},
         1, 0, 0},
        {"hole threshold: below written flat, at the threshold made as a hole",
         [](StreamRig& r) { FsrStreamTestAccess::setMinHoleSize(r.session(), 4096); },
         [](StreamBuilder& b) { b.fileHeader(file("/src/t", 8191)).hole(4095).hole(4096).eof(); },
         {"create:/src/t,v0", "open", "write:4095", "hole:4096", "close", "delete"},
         {{ok("/dest/src/t"), 5}},
         1, 0, 0},
        {"sparse option makes every hole a hole",
         [](StreamRig& r) { r.factory()->setOptions(FSR_OPT_PROGRESS | FSR_OPT_ALL_HOLES); },
         [](StreamBuilder& b) { b.fileHeader(file("/src/s", 100)).hole(100).eof(); },
         {"create:/src/s,v0", "open", "hole:100", "close", "delete"},
         {{ok("/dest/src/s"), 5}},
         1, 0, 0},
        {"hole of 2^31 bytes and more made in pieces",
         [](StreamRig& r) { r.factory()->setOptions(FSR_OPT_PROGRESS | FSR_OPT_ALL_HOLES); },
         [](StreamBuilder& b) { b.fileHeader(file("/src/huge", 0x80000001ULL)).hole(0x80000001u).eof(); },
         {"create:/src/huge,v0", "open", "hole:1073741824", "hole:1073741824", "hole:1", "close", "delete"},
         {{ok("/dest/src/huge"), 5}},
         1, 0, 0},
        {"failed zero write stops the hole",
         [](StreamRig& r) {
             // The first piece of 65536 bytes fails, and the other 84464 bytes of the hole must
             // not be tried. The result carries the general failure code 0x1700003e, not the
             // 0x17000012 of the script.
             ObjectScript s;
             s.writeErr = 0x17000012;
             r.factory()->plan("/src/zf", objectPlan(s));
         },
         [](StreamBuilder& b) { b.fileHeader(file("/src/zf", 150000)).hole(150000).eof(); },
         {"create:/src/zf,v0", "open", "write:65536", "close", "delete"},
         {{BracketLine("/dest/src/zf", "  DATA", 0x1700003e), 3}},
         0, 1, 0},
        {"optional header goes to the object",
         nullptr,
         [](StreamBuilder& b) { b.fileHeader(file("/src/acl", 1)).optHeader({1, 2, 3}).data("x").eof(); },
         {"create:/src/acl,v0", "open", "acl:3", "write:1", "close", "delete"},
         {{ok("/dest/src/acl"), 5}},
         1, 0, 0},
        {"no object with a skip code: data counted, skipped under the header's name",
         [](StreamRig& r) { r.factory()->plan("/src/skip", nullPlan(0x1700008c)); },
         [](StreamBuilder& b) { b.fileHeader(file("/src/skip", 3)).data("abc").eof(); },
         {"create:/src/skip,v0"},
         {{BracketLine("/src/skip", "", 0x1700008c), 4}},
         0, 0, 1},
        {"no object and no code: out of memory, failed",
         [](StreamRig& r) { r.factory()->plan("/src/nomem", nullPlan(0)); },
         [](StreamBuilder& b) { b.fileHeader(file("/src/nomem")).eof(); },
         {"create:/src/nomem,v0"},
         {{BracketLine("/src/nomem", "", 0x1700003e), 3}},
         0, 1, 0},
        {"creation refused by mapping: skipped, no mapping",
         [](StreamRig& r) { r.factory()->plan("/src/unmapped", throwPlan(0x1700005b)); },
         [](StreamBuilder& b) { b.fileHeader(file("/src/unmapped")).data("z").eof(); },
         {"create:/src/unmapped,v0"},
         {{BracketLine("/src/unmapped", "", 0x1700005b), 7}},
         0, 0, 1},
        {"open failing without a code is a failure",
         [](StreamRig& r) {
             // An open that fails without a code still needs one in its result, so 0x1700003e is
             // filled in. The object was never opened, which is why it is deleted without a close.
             ObjectScript s;
             s.openResult = 0;
             r.factory()->plan("/src/noopen", objectPlan(s));
         },
         [](StreamBuilder& b) { b.fileHeader(file("/src/noopen", 1)).data("q").eof(); },
         {"create:/src/noopen,v0", "open", "delete"},
         {{BracketLine("/src/noopen", "", 0x1700003e), 3}},
         0, 1, 0},
        {"write failure recorded at end of file",
         [](StreamRig& r) {
             // The failure of a write isn't recorded on the spot: the object is closed and deleted
             // as usual, and one result line appears at the end of the file.
             ObjectScript s;
             s.writeErr = 0x17000012;
             r.factory()->plan("/src/wfail", objectPlan(s));
         },
         [](StreamBuilder& b) { b.fileHeader(file("/src/wfail", 1)).data("q").eof(); },
         {"create:/src/wfail,v0", "open", "write:1", "close", "delete"},
         {{BracketLine("/dest/src/wfail", "  DATA", 0x1700003e), 3}},
         0, 1, 0},
        {"bad file: the next header closes the item as failed",
         nullptr,
         [](StreamBuilder& b) {
             // Two of five bytes arrive before the bad-file record, and no end of file follows.
             // The next header therefore has to close and delete the old object before it creates
             // its own, or the two items would mix.
             b.fileHeader(file("/src/bad", 5)).data("ab").badFile();
             b.fileHeader(file("/src/next", 1)).data("n").eof();
         },
         {"create:/src/bad,v0", "open", "write:2", "close", "delete", "create:/src/next,v0", "open", "write:1",
          "close", "delete"},
         {{BracketLine("/dest/src/bad", "", 0x1700003e), 3}, {ok("/dest/src/next"), 5}},
         1, 1, 0},
        {"short file header fails its item under a name of its own",
         [](StreamRig& r) { r.factory()->plan("/src/prev", nullPlan(0x1700008c)); },
         [](StreamBuilder& b) {
             // The item before is skipped on purpose. If the unreadable header took over leftover
             // state, its line would show the name /src/prev or the skip code.
             b.fileHeader(file("/src/prev")).eof();
             // One hundred bytes are too few for a file header. The item still gets a result line,
             // under a fixed name, because its own can't be read.
             std::vector<unsigned char> shortHeader(100, 0);
             b.raw(PL_FS_HDR, shortHeader).data("lost").eof();
         },
         {"create:/src/prev,v0"},
         {{BracketLine("/src/prev", "", 0x1700008c), 4}, {BracketLine("<unreadable file header>", "", 0x1700003e), 3}},
         0, 1, 1},
        {"short hole record fails the item and drops its object",
         nullptr,
         [](StreamBuilder& b) {
             // Two bytes can't hold the 32-bit length of a hole. The object is closed and deleted
             // at once, and the "cd" that follows is swallowed: the only write is that of "ab".
             std::vector<unsigned char> shortHole(2, 0);
             b.fileHeader(file("/src/sh", 10)).data("ab").raw(PL_HOLE, shortHole).data("cd").eof();
         },
         {"create:/src/sh,v0", "open", "write:2", "close", "delete"},
         {{BracketLine("/src/sh", "", 0x1700003e), 3}},
         0, 1, 0},
        {"pre-header version reaches the factory",
         nullptr,
         [](StreamBuilder& b) { b.preHeader(0x1, 7, "/src/v").fileHeader(file("/src/v")).eof(); },
         {"create:/src/v,v7", "open", "close", "delete"},
         {{ok("/dest/src/v"), 5}},
         1, 0, 0},
        {"damaged pre-header fails the next item",
         nullptr,
         [](StreamBuilder& b) {
             // Twenty bytes are too few for a pre-header. The item that follows can't be trusted
             // to be described correctly, so it fails without reaching the factory. The item after
             // it succeeds, which shows that the damage is used up by one item.
             std::vector<unsigned char> shortPre(20, 0);
             b.raw(PL_FS_PREHDR, shortPre).fileHeader(file("/src/p", 1)).data("x").eof();
             b.fileHeader(file("/src/after")).eof();
         },
         {"create:/src/after,v0", "open", "close", "delete"},
         {{BracketLine("/src/p", "", 0x1700003e), 3}, {ok("/dest/src/after"), 5}},
         1, 1, 0},
        {"long-path item: never opened, data skipped, recorded failed",
         nullptr,
         [](StreamBuilder& b) { b.fileHeader(file("/src/long", 3, withFlags(KJ_FLAG_LONG_PATH))).data("abc").eof(); },
         {"create:/src/long,v0", "delete"},
         {{BracketLine("/dest/src/long", "  DATA", 0x1700003e), 3}},
         0, 1, 0},
        {"exchange item: no object, no result",
         nullptr,
         [](StreamBuilder& b) {
             // With these platform flags set together the item passes by without a call to the
             // factory, a result line or a count.
             ItemAttrs a;
             a.platformFlags = 0x2000000000000000ULL | 0x4000000000000000ULL | 0x0100000000000000ULL;
             b.fileHeader(file("/src/ex", 2, a)).data("ex").eof();
         },
         {},
         {},
         0, 0, 0},
        {"phony hard-link file waits for its paths: no object, no result",
         nullptr,
         [](StreamBuilder& b) { b.fileHeader(file("/__ZBHardLink@-@-Files__/12", 2)).data("hl").eof(); },
         {},
         {},
         0, 0, 0},
        {"rule skip after a failed item carries its own code",
         [](StreamRig& r) {
             // The stream names the file /data/base/f, but for this application type the factory
             // sees /base/f, so the plan must be filed under the shorter name to take effect.
             ObjectScript s;
             s.writeErr = 0x17000012;
             r.factory()->plan("/base/f", objectPlan(s));
         },
         [](StreamBuilder& b) {
             b.fileHeader(file("/data/base/f", 1)).data("x").eof();
             // This file is skipped by a rule before the factory is asked. Its line must carry
             // 0x17000040 and not the 0x1700003e left by the failed item before it.
             b.fileHeader(file("/data/postmaster.pid", 4)).data("1234").eof();
         },
         {"create:/base/f,v0", "open", "write:1", "close", "delete"},
         {{BracketLine("/dest/base/f", "", 0x1700003e), 3}, {BracketLine("/postmaster.pid", "", 0x17000040), 4}},
         0, 1, 1, 125},
        {"special success code records nothing",
         [](StreamRig& r) {
             // The open reports 99999, yet the optional header, the data, the close and the delete
             // all go ahead. Only the result line and the counts are left out.
             ObjectScript s;
             s.openErr = 99999;
             r.factory()->plan("/src/special", objectPlan(s));
         },
         [](StreamBuilder& b) { b.fileHeader(file("/src/special", 1)).optHeader({9}).data("s").eof(); },
         {"create:/src/special,v0", "open", "acl:1", "write:1", "close", "delete"},
         {},
         0, 0, 0},
        {"optional header dropped once the item has an error",
         [](StreamRig& r) {
             // Unlike the special success code, this one is a real error for the item: the
             // optional header isn't passed on, so no acl call appears. The object is still closed
             // and deleted, and the item counts as skipped.
             ObjectScript s;
             s.openErr = 0x1700008c;
             r.factory()->plan("/src/kept", objectPlan(s));
         },
         [](StreamBuilder& b) { b.fileHeader(file("/src/kept", 1)).optHeader({9, 9}).eof(); },
         {"create:/src/kept,v0", "open", "close", "delete"},
         {{BracketLine("/dest/src/kept", "  DATA", 0x1700008c), 4}},
         0, 0, 1},
    };
    // The table is built once, on the first call, and handed out by reference, so the rows stay
    // valid for as long as the tests run.
    return cases;
}

}  // namespace

TEST(StreamItems, TableOfStreams)
{
    // Each row gets its own rig, so plans, options and counts don't carry over to the next one.
    for (const StreamCase& c : streamCases()) {
        SCOPED_TRACE(c.name);
        StreamRig rig(c.appType);
        // Preparation comes before the feed, because the factory needs its plan when the file
        // header arrives. Calling an empty std::function would throw, hence the test.
        if (c.setup)
            c.setup(rig);
        StreamBuilder b;
        c.stream(b);
        rig.feed(b);
        EXPECT_EQ(rig.log().calls, c.calls);
        EXPECT_EQ(rig.results(), c.lines);
        EXPECT_EQ(rig.succeeded(), c.succeeded);
        EXPECT_EQ(rig.failed(), c.failed);
        EXPECT_EQ(rig.skipped(), c.skipped);
        // Holds for failed and skipped items too: an object left behind here would be taken for
        // that of the next item.
        EXPECT_EQ(FsrStreamTestAccess::currentObject(rig.session()), nullptr);
    }
}

TEST(StreamItems, DataReachesTheObjectByteForByte)
{
    StreamRig rig;
    std::string content;
    // The letters repeat every 26 bytes, which doesn't divide 4096, so a piece of that length lost
    // or out of place would break the pattern and show in the comparison.
    for (int i = 0; i < 70000; ++i)
        content += static_cast<char>('a' + i % 26);
    StreamBuilder b;
    b.fileHeader(file("/src/big", content.size())).data(content, 4096).eof();
    rig.feed(b);
    // The data is filed under the destination path, whereas the create calls are logged with the
    // name from the stream.
    EXPECT_EQ(rig.log().dataByPath["/dest/src/big"], content);
    // The item's byte counts are those of the stream (the store keeps payloads plain).
    EXPECT_EQ(FsrStreamTestAccess::currentFileBytes(rig.session()), content.size());
    EXPECT_EQ(FsrStreamTestAccess::currentFileCompressedBytes(rig.session()), content.size());
}

TEST(StreamItems, ItemLeftOpenIsClosedEvenWhenItsRecordingIsLeftOut)
{
    // Application type 0x6a records no result for a missing end of file; the
    // object is still closed and deleted before the next item.
    StreamRig rig(0x6a);
    StreamBuilder b;
    // No end of file is fed for this item, so only the header of the next one can close it.
    b.fileHeader(file("/src/a", 1)).data("a");
    b.fileHeader(file("/src/b")).eof();
    rig.feed(b);
    EXPECT_EQ(rig.log().calls, (Calls{"create:/src/a,v0", "open", "write:1", "close", "delete", "create:/src/b,v0",
                                      "open", "close", "delete"}));
}

TEST(StreamItems, RemoveFileOnErrorFollowsTheItemKind)
{
    // The type bits of the mode decide: regular files (0100000) and directories (0040000) may be
    // removed on an error, character devices (0020000) and block devices (0060000) may not. In a
    // validate-only run the flag stays off even for a regular file.
    struct Case {
        uint64_t mode;
        bool validateOnly;
        bool expected;
    } cases[] = {
        {0100644, false, true}, {0020644, false, false}, {0060644, false, false}, {0040755, false, true},
        {0100644, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        StreamRig rig;
        rig.factory()->setValidateOnly(c.validateOnly);
        ItemAttrs a;
        a.mode = c.mode;
        StreamBuilder b;
        // The stream stops after the header, so the flag is read while the item is still open.
        b.fileHeader(file("/src/k", 0, a));
        rig.feed(b);
        EXPECT_EQ(FsrStreamTestAccess::removeFileOnError(rig.session()), c.expected);
    }
}

TEST(StreamItems, RealHolesAreClippedToTheByteRange)
{
    // In the first row the range starts at 100. The hole over bytes 0 to 60 lies before it and
    // makes no call; the one over 60 to 120 keeps only its last 20 bytes, and the offset ends at
    // 120. In the second row the offset is already 90 in a range ending at 100, so 10 of the 50
    // bytes are made and the offset stops at 100.
    struct Case {
        const char* name;
        fileRange_t range;
        std::vector<uint32_t> holes;
        Calls holeCalls;
        int64_t offset;
    } cases[] = {
        {"before the start", fileRange_t(100, -1), {60, 60}, {"hole:20"}, 120},
        {"past the end", [] {
             // The offset is set apart from the two bounds so that the row can begin near the end
             // of its range without feeding 90 bytes first.
             fileRange_t r(0, 100);
             r.offset = 90;
             return r;
         }(), {50}, {"hole:10"}, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamRig rig;
        rig.factory()->setOptions(FSR_OPT_PROGRESS | FSR_OPT_ALL_HOLES);
        StreamBuilder head;
        head.fileHeader(file("/src/r", 0));
        rig.feed(head);
        // The range is a global that the hole handler reads and moves forward. It is set after the
        // header has been fed, so the object is created and opened before the range applies.
        fileRange = c.range;
        StreamBuilder holes;
        for (uint32_t h : c.holes)
            holes.hole(h);
        rig.feed(holes);
        // Leaves out the first two calls, create and open. No end of file was fed, so no close or
        // delete follows the holes.
        Calls made(rig.log().calls.begin() + 2, rig.log().calls.end());
        EXPECT_EQ(made, c.holeCalls);
        EXPECT_EQ(fileRange.offset, c.offset);
        // Puts the global back to its default; otherwise the next row, and later tests in the same
        // process, would have their data cut to this range.
        fileRange = fileRange_t();
    }
}

// The pre-header flag 0x10 raises a global that has to last for the whole item. Feeding the end of
// the file separately lets the test look at it in between.
TEST(StreamItems, StubWithoutDataLastsUntilTheEndOfItsItem)
{
    StreamRig rig;
    StreamBuilder first;
    first.preHeader(0x10, 0, "/src/stub").fileHeader(file("/src/stub"));
    rig.feed(first);
    EXPECT_TRUE(g_bStubWithNoData);
    StreamBuilder end;
    end.eof();
    rig.feed(end);
    EXPECT_FALSE(g_bStubWithNoData);
}

// With 0x100 in the pre-header flags, the factory gets the name with the extent number 00000000
// added as a last component, together with version 3 from the pre-header.
TEST(StreamItems, ExtentsByIndexMarkTheNextItemAsAnExtent)
{
    StreamRig rig;
    StreamBuilder b;
    b.preHeader(0x100 | 0x1, 3, "/src/big").fileHeader(file("/src/big"));
    rig.feed(b);
    EXPECT_EQ(rig.log().calls.front(), "create:/src/big/00000000,v3");
    // The handler marks the header record itself, so code that later reads the header sees an
    // extent.
    EXPECT_TRUE(rig.header.h_flags & KJ_FLAG_EXTENT);
    EXPECT_EQ(FsrStreamTestAccess::savedItemVersion(rig.session()), 3);
}

// ---- ACL pass-through ----

class AclGate : public ::testing::Test {
protected:
    // The global is raised for these tests only. TearDown lowers it even after a failed assertion,
    // so other tests in the process don't run as if impersonated.
    void SetUp() override { g_impersonated = true; }
    void TearDown() override { g_impersonated = false; }
};

TEST_F(AclGate, PendingGateIsDecidedAtTheFirstDataOrAtTheEnd)
{
    // The rows differ in what comes first after the file header. Whatever it is, the open has to
    // appear exactly once and before any acl or write call, and an item without content still has
    // to be opened before it is closed.
    struct Case {
        const char* name;
        std::function<void(StreamBuilder&)> stream;
        Calls calls;
    } cases[] = {
        {"at the optional header",
         [](StreamBuilder& b) { b.fileHeader(file("/src/f", 1)).optHeader({1, 2}).data("x").eof(); },
         {"create:/src/f,v0", "open", "acl:2", "write:1", "close", "delete"}},
        {"at the first data",
         [](StreamBuilder& b) { b.fileHeader(file("/src/f", 1)).data("x").eof(); },
         {"create:/src/f,v0", "open", "write:1", "close", "delete"}},
        {"at a hole", [](StreamBuilder& b) { b.fileHeader(file("/src/f", 5)).hole(5).eof(); },
         {"create:/src/f,v0", "open", "write:5", "close", "delete"}},
        {"at the end of an item without content", [](StreamBuilder& b) { b.fileHeader(file("/src/f")).eof(); },
         {"create:/src/f,v0", "open", "close", "delete"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamRig rig;
        FqnRestore::StreamModesForTesting modes;
        // The gate needs this mode as well as the impersonation raised in SetUp. It is set before
        // the feed so that it holds when the header arrives.
        modes.aclPassthroughDisabled = true;
        rig.session().SetStreamModesForTesting(modes);
        StreamBuilder b;
        c.stream(b);
        rig.feed(b);
        EXPECT_EQ(rig.log().calls, c.calls);
        EXPECT_EQ(rig.results(), (Lines{{ok("/dest/src/f"), 5}}));
    }
}

TEST_F(AclGate, FailedOpenAtTheGateIsRecordedAsFailed)
{
    StreamRig rig;
    FqnRestore::StreamModesForTesting modes;
    modes.aclPassthroughDisabled = true;
    rig.session().SetStreamModesForTesting(modes);
    ObjectScript s;
    // The open fails without a code. The outcome must match that of the same failure without the
    // gate: no write, no close, one delete, and a single failed line with the general code under
    // the header's name.
    s.openResult = 0;
    rig.factory()->plan("/src/f", objectPlan(s));
    StreamBuilder b;
    b.fileHeader(file("/src/f", 1)).data("x").eof();
    rig.feed(b);
    EXPECT_EQ(rig.log().calls, (Calls{"create:/src/f,v0", "open", "delete"}));
    EXPECT_EQ(rig.results(), (Lines{{BracketLine("/src/f", "", 0x1700003e), 3}}));
}

// ---- messages to the controlling peer ----

TEST(StreamMessages, ReadErrorSendsTheErrorReport)
{
    StreamRig rig;
    FsrReadErrorPayload e;
    // Each field gets a value of its own, so two fields swapped on the way into the report can't
    // go unnoticed. The offset needs more than 32 bits, which would reveal a cut to that width.
    e.nodeNumLow = 11;
    e.errorValue = 22;
    e.archiveFirstId = 33;
    e.archiveGroupId = 44;
    e.archiveId = 55;
    e.offset = 0x123456789aULL;
    e.nodeNumHigh = 66;
    StreamBuilder b;
    b.readError(e);
    // Taken before the feed, so the lower bound for the deadline holds however long the feed
    // takes.
    const int64_t before = FqnRestore::now();
    rig.feed(b);
    // The message reaches the peer on its own time, so the test waits for it and doesn't look just
    // once.
    auto msg = rig.peer().waitFor(FSR_MSG_ERROR_REPORT, std::chrono::seconds(5));
    ASSERT_TRUE(msg.has_value());
    const FSRErrorReport* r = msg->record<FSRErrorReport>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nodeNumLow, 11u);
    EXPECT_EQ(r->errorValue, 22u);
    // The reserved fields have no source in the read error and must be sent as zero.
    EXPECT_EQ(r->archiveFileId.reserved0, 0u);
    EXPECT_EQ(r->archiveFileId.reserved8, 0u);
    EXPECT_EQ(r->archiveFileId.archiveFirstId, 33u);
    EXPECT_EQ(r->archiveFileId.archiveGroupId, 44u);
    EXPECT_EQ(r->archiveFileId.archiveId, 55u);
    EXPECT_EQ(r->offset, 0x123456789aULL);
    EXPECT_EQ(r->nodeNumHigh, 66u);
    EXPECT_EQ(FsrStreamTestAccess::pendingErrorReports(rig.session()), 1);
    EXPECT_GE(FsrStreamTestAccess::errorReportDeadline(rig.session()), before + 180);
    // The log gives the offset in decimal: 0x123456789a is 78187493530.
    EXPECT_TRUE(rig.env().logged("FSR_MSG_ERROR_REPORT nodeNumHigh:66 nodeNumLow:11 archiveId:55 offset:78187493530"));
}

TEST(StreamMessages, ReadErrorOptions)
{
    // Index reconstruction sends a failure message in place of the report, so nothing is left
    // pending. Ending the job on a seek failure doesn't suppress the report: that row expects both
    // the report and the fatal error.
    struct Case {
        const char* name;
        int failOnSeek;
        uint64_t options;
        size_t reports;
        size_t failures;
        bool fatal;
    } cases[] = {
        {"continue", 0, FSR_OPT_PROGRESS, 1, 0, false},
        {"index reconstruction: failure code only", 0, FSR_OPT_PROGRESS | FSR_OPT_INDEX_RECONSTRUCTION, 0, 1, false},
        {"fail on seek failure: job ends, report still sent", 1, FSR_OPT_PROGRESS, 1, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamRig rig(29, c.options);
        FsrStreamTestAccess::setFailOnSeekFailure(rig.session(), c.failOnSeek);
        StreamBuilder b;
        b.readError(FsrReadErrorPayload{}).hiWaterMark();
        rig.feed(b);
        // The water mark follows the read error, so every message of the error is in.
        ASSERT_TRUE(rig.peer().waitFor(FSR_MSG_HI_WATER_MARK, std::chrono::seconds(5)).has_value());
        EXPECT_EQ(rig.peer().count(FSR_MSG_ERROR_REPORT), c.reports);
        EXPECT_EQ(rig.peer().count(FSR_MSG_FAILURE), c.failures);
        // The pending count follows the reports sent, not the read errors met: it stays 0 when
        // only a failure message goes out.
        EXPECT_EQ(FsrStreamTestAccess::pendingErrorReports(rig.session()), static_cast<int>(c.reports));
        EXPECT_EQ(rig.session().hasFatalError(), c.fatal);
    }
}

TEST(StreamMessages, ShortReadErrorRecordSendsNoReport)
{
    StreamRig rig;
    // Forty bytes are too few for the read-error record, so there are no fields to build a report
    // from.
    std::vector<unsigned char> shortRecord(40, 0);
    StreamBuilder b;
    b.raw(PL_FS_READ_ERR, shortRecord).loWaterMark();
    rig.feed(b);
    // That a message is missing can only be checked once a later one has arrived. The water mark
    // is fed after the damaged record for this purpose.
    ASSERT_TRUE(rig.peer().waitFor(FSR_MSG_LO_WATER_MARK, std::chrono::seconds(5)).has_value());
    EXPECT_EQ(rig.peer().count(FSR_MSG_ERROR_REPORT), 0u);
    EXPECT_EQ(FsrStreamTestAccess::pendingErrorReports(rig.session()), 0);
}

TEST(StreamMessages, WaterMarks)
{
    StreamRig rig;
    StreamBuilder b;
    // The third mark repeats the first, so the test would notice if repeats were dropped or the
    // order changed.
    b.hiWaterMark().loWaterMark().hiWaterMark();
    rig.feed(b);
    // Waits until three messages are in before indexing; a shorter list would make the accesses
    // below invalid.
    ASSERT_TRUE(eventually([&] { return rig.peer().received().size() >= 3; }));
    auto all = rig.peer().received();
    EXPECT_EQ(all[0].code, FSR_MSG_HI_WATER_MARK);
    EXPECT_EQ(all[1].code, FSR_MSG_LO_WATER_MARK);
    EXPECT_EQ(all[2].code, FSR_MSG_HI_WATER_MARK);
}

TEST(StreamMessages, FirstHeaderReportsTheCurrentItemAndProgress)
{
    // The current item and the progress report go together: one of each with the progress option
    // alone, none when the current item is switched off, and none without the progress option.
    struct Case {
        uint64_t options;
        size_t items;
    } cases[] = {{FSR_OPT_PROGRESS, 1}, {FSR_OPT_PROGRESS | FSR_OPT_NO_CURRENT_ITEM, 0}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        StreamRig rig(29, c.options);
        StreamBuilder b;
        b.fileHeader(file("/src/first", 3)).hiWaterMark();
        rig.feed(b);
        ASSERT_TRUE(rig.peer().waitFor(FSR_MSG_HI_WATER_MARK, std::chrono::seconds(5)).has_value());
        EXPECT_EQ(rig.peer().count(FSR_MSG_RESTORE_ITEM), c.items);
        EXPECT_EQ(rig.peer().count(FSR_MSG_PROGRESS_REPORT_5_9), c.items);
        if (c.items) {
            // This message was counted above and is already there, so the short wait is only an
            // upper limit.
            auto item = rig.peer().waitFor(FSR_MSG_RESTORE_ITEM, std::chrono::seconds(1));
            ASSERT_TRUE(item.has_value());
            const FSRRestoreItem* r = item->record<FSRRestoreItem>();
            ASSERT_NE(r, nullptr);
            EXPECT_STREQ(r->name, "/src/first");
            EXPECT_EQ(r->size, 3u);
        }
    }
}

TEST(StreamMessages, DependantPathGoesToThePeer)
{
    StreamRig rig;
    ObjectScript s;
    // A path the object names in addition to its own. It must reach the peer unchanged, in a
    // source-path message.
    s.dependant = "/dest/src/dep.side";
    rig.factory()->plan("/src/dep", objectPlan(s));
    StreamBuilder b;
    b.fileHeader(file("/src/dep")).eof();
    rig.feed(b);
    auto msg = rig.peer().waitFor(FSR_MSG_SRC_PATH, std::chrono::seconds(5));
    ASSERT_TRUE(msg.has_value());
    const FSRSrcPath* p = msg->record<FSRSrcPath>();
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->path, "/dest/src/dep.side");
    EXPECT_TRUE(rig.env().logged("Sending Path,/dest/src/dep.side, to FIR"));
}

TEST(StreamMessages, CloudConnectionFailureAtOpenTellsThePeer)
{
    StreamRig rig;
    // Set before the feed, since the failure message to the peer is expected while the item is
    // being opened.
    FsrStreamTestAccess::setJobClientReady(rig.session(), true);
    ObjectScript s;
    s.openResult = 0;
    // Unlike an open that fails without a code, this one keeps its own code in the result line. It
    // also raises one event and a failure message, but the job itself must go on without a fatal
    // error.
    s.openErr = 0x1700008a;
    rig.factory()->plan("/src/cloud", objectPlan(s));
    StreamBuilder b;
    b.fileHeader(file("/src/cloud")).eof();
    rig.feed(b);
    EXPECT_TRUE(rig.peer().waitFor(FSR_MSG_FAILURE, std::chrono::seconds(5)).has_value());
    EXPECT_EQ(rig.env().events(0x1700008a).size(), 1u);
    EXPECT_EQ(rig.results(), (Lines{{BracketLine("/src/cloud", "", 0x1700008a), 3}}));
    EXPECT_FALSE(rig.session().hasFatalError());
}

TEST(StreamMessages, NoObjectWithoutCodeRaisesTheMemoryEvent)
{
    StreamRig rig;
    FsrStreamTestAccess::setJobClientReady(rig.session(), true);
    // No object and no reason, which the handlers report as a lack of memory. The event raised for
    // the job is 0x1700000b, whereas the item's own result line carries 0x1700003e, as the table
    // of streams shows.
    rig.factory()->plan("/src/nomem", nullPlan(0));
    StreamBuilder b;
    b.fileHeader(file("/src/nomem")).eof();
    rig.feed(b);
    EXPECT_EQ(rig.env().events(0x1700000b).size(), 1u);
    // The journal may hold other causes as well, so one matching entry is enough.
    bool cause = false;
    for (const auto& j : rig.env().journal("pendingCause"))
        cause = cause || j.value("code", "") == "0x1c000082";
    EXPECT_TRUE(cause);
    EXPECT_EQ(rig.session().getFailureReason(), "Restore: Insufficient memory for process execution.");
}

TEST(StreamMessages, DataReportsProgressWhenTheIntervalHasPassed)
{
    StreamRig rig;
    int64_t clock = 1000;
    // The clock is captured by reference, so changing the variable moves the time the statistics
    // see and the test needn't sleep.
    FsrStreamTestAccess::stats(rig.session())->setTimeSource([&clock] { return clock; });
    // The first header reports (no report yet); the first data meets the
    // first interval test, which always passes; the second data buffer
    // comes within the interval.
    StreamBuilder head;
    // The water mark closes the batch: once it has arrived, the progress reports sent before it
    // can be counted.
    head.fileHeader(file("/src/p", 6)).data("ab").data("cd").hiWaterMark();
    rig.feed(head);
    ASSERT_TRUE(rig.peer().waitFor(FSR_MSG_HI_WATER_MARK, std::chrono::seconds(5)).has_value());
    // One report for the header and one for "ab". The clock still stands at 1000 when "cd"
    // arrives, so it adds none.
    EXPECT_EQ(rig.peer().count(FSR_MSG_PROGRESS_REPORT_5_9), 2u);
    // Moves the time from 1000 to 1301, past the interval, so that the next data buffer reports
    // again and brings the count from 2 to 3.
    clock += 301;
    StreamBuilder more;
    more.data("ef").eof().loWaterMark();
    rig.feed(more);
    ASSERT_TRUE(rig.peer().waitFor(FSR_MSG_LO_WATER_MARK, std::chrono::seconds(5)).has_value());
    // The end of file comes within the new interval and reports nothing.
    EXPECT_EQ(rig.peer().count(FSR_MSG_PROGRESS_REPORT_5_9), 3u);
}
