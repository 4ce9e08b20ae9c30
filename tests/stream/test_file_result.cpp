// The per-file result: classification of result codes into status,
// counters and line text.
#include "stream/StreamRig.h"

#include "control/FqnRestoreUNIX.h"
#include "session/FqnRestore.h"
#include "session/FsRestoreStatistics.h"
#include "session/SessionGlobals.h"
#include "stream/FileResult.h"

#include <gtest/gtest.h>

using namespace fsrtest;

namespace {

// None is for codes that move no counter and write no line at all.
enum Counter { None, Succeeded, Failed, Skipped };

// One result code with everything it must leave behind: the counter that moves, the status and
// reason on the line, and the two session marks.
struct ClassCase {
    int code;
    Counter counter;
    // Rows with -1 expect no line, and the test moves on before it compares their status or
    // reason.
    int status;
    // The code shown in brackets, which may differ from the one passed in: 0x1700005f is shown as
    // 0x17000060. It is not compared for status 5, whose line has no brackets.
    uint32_t reason;
    // Expected for 0x1700005f and 0x17000060, the two codes that share status 12.
    bool aclMark;
    bool stubMark;
};

// Counter and status are separate matters: statuses 14, 15 and 17 count as successes but still
// carry a reason. Codes without a treatment of their own, such as -5, end as status 3 with reason
// 0x1700003e.
const ClassCase kClassCases[] = {
    {0, Succeeded, 5, 0, false, false},
    {0x1700003e, Failed, 3, 0x1700003e, false, false},
    {0x17000040, Skipped, 4, 0x17000040, false, false},
    {0x1700004c, Failed, 3, 0x1700003e, false, false},
    {0x1700005b, Skipped, 7, 0x1700005b, false, false},
    {0x1700005c, Skipped, 8, 0x1700005c, false, false},
    {0x1700005e, Failed, 10, 0x1700005e, false, false},
    {0x1700005f, Failed, 12, 0x17000060, true, false},
    {0x17000060, Failed, 12, 0x17000060, true, false},
    {0x17000065, Skipped, 4, 0x17000065, false, false},
    {0x17000071, Succeeded, 14, 0x17000071, false, false},
    {0x17000072, Failed, 3, 0x17000072, false, true},
    {0x17000076, Succeeded, 17, 0x17000076, false, false},
    {0x17000077, Succeeded, 15, 0x17000077, false, false},
    {0x1700008a, Failed, 3, 0x1700008a, false, false},
    {0x1700008b, Failed, 3, 0x1700008b, false, false},
    {0x1700008c, Skipped, 4, 0x1700008c, false, false},
    {0x17000094, Skipped, 4, 0x17000094, false, false},
    {0x170000a7, Skipped, 4, 0x170000a7, false, false},
    {0x170000ad, Skipped, 4, 0x170000ad, false, false},
    {0x170000b1, Skipped, 4, 0x170000b1, false, false},
    {0x1700003f, Failed, 3, 0x1700003e, false, false},
    {0x17000012, Failed, 3, 0x1700003e, false, false},
    {-5, Failed, 3, 0x1700003e, false, false},
    {99998, None, -1, 0, false, false},
    {99999, None, -1, 0, false, false},
};

// The caller owns the returned object. The type begins with a space and the line adds one more
// before it, so " DATA" appears as "/dest/x  DATA " with two spaces.
RecordingObject* dataObject(StreamRig& rig, const std::string& type = " DATA")
{
    ObjectScript s;
    s.itemType = type;
    return new RecordingObject(rig.factory(), &rig.log(), s, "/dest/x");
}

}  // namespace

TEST(FileResult, ClassificationTable)
{
    for (const ClassCase& c : kClassCases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        // A new rig for each code starts the counters and marks from zero, so a mark set by one
        // code cannot leak into the next row.
        StreamRig rig;
        std::unique_ptr<RecordingObject> obj(dataObject(rig));
        rig.session().HandleRestoreFileUpdate("/dest/x", c.code, obj.get(), std::string());
        EXPECT_EQ(rig.succeeded(), c.counter == Succeeded ? 1u : 0u);
        EXPECT_EQ(rig.failed(), c.counter == Failed ? 1u : 0u);
        EXPECT_EQ(rig.skipped(), c.counter == Skipped ? 1u : 0u);
        EXPECT_EQ(FsrStreamTestAccess::aclFailureMark(rig.session()), c.aclMark);
        EXPECT_EQ(FsrStreamTestAccess::stubFailureMark(rig.session()), c.stubMark);
        std::vector<ResultLine> lines = rig.results();
        // Nothing was recorded, so there is no line to look at; going on here also keeps lines[0]
        // from being read on an empty list.
        if (c.counter == None) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].status, c.status);
        // Status 5 gives plain text without a reason. Other statuses show the reason in brackets,
        // even those counted as successes.
        if (c.status == 5)
            EXPECT_EQ(lines[0].text, "/dest/x  DATA ");
        else
            EXPECT_EQ(lines[0].text, BracketLine("/dest/x", "  DATA", c.reason));
        // The pure classification agrees with what was recorded.
        const FsrResultClassification k = FsrClassifyResultCode(c.code);
        EXPECT_EQ(k.status, c.status);
    }
}

TEST(FileResult, LineEscapesLineBreaksAndHasNoTypeWithoutObject)
{
    StreamRig rig;
    rig.session().HandleRestoreFileUpdate("/dest/a\r\nb", 0, nullptr, std::string());
    // Each line break character becomes a visible mark, which keeps one result on one line.
    // Without an object the type is left out, but the space after the name stays.
    EXPECT_EQ(rig.results(), (std::vector<ResultLine>{{"/dest/a<CR><LF>b ", 5}}));
    EXPECT_EQ(restoreOutTranslate("x\ny\rz"), "x<LF>y<CR>z");
    // Characters are replaced one by one, so a carriage return followed by a line feed is not
    // merged into a single mark.
    EXPECT_EQ(restoreOutTranslate("\r\r\n"), "<CR><CR><LF>");
    EXPECT_EQ(restoreOutTranslate("\nab\r"), "<LF>ab<CR>");
    EXPECT_EQ(restoreOutTranslate(""), "");
    // A null name is allowed and gives an empty text.
    EXPECT_EQ(restoreOutTranslate(nullptr), "");
    // Each replaced character grows to four, so these 59 characters come out as 65. Room for the
    // result cannot be judged by the input length alone.
    const std::string longName = std::string(40, 'n') + "\r" + std::string(17, 'm') + "\n";
    EXPECT_EQ(restoreOutTranslate(longName.c_str()), std::string(40, 'n') + "<CR>" + std::string(17, 'm') + "<LF>");
    std::string appended = "kept ";
    // The appending form must keep what the string already holds and translate just the added
    // name.
    appendRestoreOutName(appended, "a\rb");
    EXPECT_EQ(appended, "kept a<CR>b");
}

TEST(FileResult, NoLineWithoutProgressOptionButCounted)
{
    // The options given here replace the rig's defaults and leave out the one that asks for result
    // lines. The counters do not depend on it.
    StreamRig rig(29, FSR_OPT_OUT_OF_PLACE);
    rig.session().HandleRestoreFileUpdate("/dest/a", 0x1700003e, nullptr, std::string());
    EXPECT_TRUE(rig.results().empty());
    EXPECT_EQ(rig.failed(), 1u);
}

TEST(FileResult, SkipAddFlagWritesNoLineAndIsCleared)
{
    StreamRig rig;
    // The flag holds for one result: the next update counts the file, writes no line and clears
    // the flag, so /dest/b gets its line again.
    rig.session().SetSkipAddtoRestoreStatus(true);
    rig.session().HandleRestoreFileUpdate("/dest/a", 0, nullptr, std::string());
    EXPECT_TRUE(rig.results().empty());
    EXPECT_EQ(rig.succeeded(), 1u);
    EXPECT_FALSE(rig.session().IsSkipAddtoRestoreStatus());
    rig.session().HandleRestoreFileUpdate("/dest/b", 0, nullptr, std::string());
    EXPECT_EQ(rig.results().size(), 1u);
}

TEST(FileResult, StubRestoredAsDataRecordsNothing)
{
    StreamRig rig;
    // This setting alone does not silence a stub. The result is dropped when it is on and
    // g_bStubWithNoData is false; with the global set to true the same call writes a line.
    rig.factory()->setRestoreDataNotStub(true);
    std::unique_ptr<RecordingObject> stub(dataObject(rig, " STUB"));
    g_bStubWithNoData = false;
    rig.session().HandleRestoreFileUpdate("/dest/x", 0, stub.get(), std::string());
    EXPECT_TRUE(rig.results().empty());
    EXPECT_EQ(rig.succeeded(), 0u);
    // A stub without data is recorded as usual.
    g_bStubWithNoData = true;
    rig.session().HandleRestoreFileUpdate("/dest/x", 0, stub.get(), std::string());
    // The variable is global and would outlive this test, so it is put back for those that run
    // after it.
    g_bStubWithNoData = false;
    EXPECT_EQ(rig.results(), (std::vector<ResultLine>{{"/dest/x  STUB ", 5}}));
}

TEST(FileResult, ExtentBasedRestoreCountsOnlyCountableItems)
{
    StreamRig rig;
    FqnRestore::StreamModesForTesting modes;
    modes.extentBased = true;
    rig.session().SetStreamModesForTesting(modes);
    // Marks the current item as one that is not a file of its own. A success then moves no
    // counter, but a skipped item is still counted.
    FsrStreamTestAccess::setAccountCurrentFile(rig.session(), false);
    rig.session().HandleRestoreFileUpdate("/dest/a", 0, nullptr, std::string());
    rig.session().HandleRestoreFileUpdate("/dest/b", 0x17000094, nullptr, std::string());
    EXPECT_EQ(rig.succeeded(), 0u);
    EXPECT_EQ(rig.skipped(), 1u);
    EXPECT_EQ(rig.results().size(), 2u);
    // Both items count as processed objects and both get a line, whether or not a file counter
    // moved.
    EXPECT_EQ(FsrStreamTestAccess::stats(rig.session())->getObjectsProcessed(), 2u);
}

// The item's bytes go to exactly one of three totals, chosen by the result code, while the number
// of files stays at 0. The compressed size is added for a success alone.
TEST(FileResult, ExtentItemsMoveBytesOnly)
{
    struct Case {
        int code;
        uint64_t succeededBytes, compressed, failedBytes, skippedBytes;
        int status;
        bool bracket;
    } cases[] = {
        {0, 100, 40, 0, 0, 0, false},
        {0x1700003e, 0, 0, 100, 0, 0, true},
        {0x17000040, 0, 0, 0, 100, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        StreamRig rig;
        FqnRestore::StreamModesForTesting modes;
        modes.extentBased = true;
        rig.session().SetStreamModesForTesting(modes);
        FsRestoreStatistics* st = FsrStreamTestAccess::stats(rig.session());
        // The update takes no sizes as arguments, so they have to be in the statistics before it
        // is called.
        st->setCurrFileSize(100);
        st->setCurrFileCompSize(40);
        // The text "Extent" in the last argument sets this call apart from the other extent-based
        // test, which passes an empty string and expects ordinary counting.
        rig.session().HandleRestoreFileUpdate("/dest/big/00000001", c.code, nullptr, "Extent");
        EXPECT_EQ(st->getNumFiles(), 0u);
        EXPECT_EQ(st->getNumBytesSucceeded(), c.succeededBytes);
        EXPECT_EQ(st->getNumCompBytesSucceeded(), c.compressed);
        EXPECT_EQ(st->getNumBytesFailed(), c.failedBytes);
        EXPECT_EQ(st->getNumBytesSkipped(), c.skippedBytes);
        // The current size is used up by the call, so the same bytes cannot be added again by the
        // next item.
        EXPECT_EQ(st->getCurrFileSize(), 0u);
        auto lines = rig.results();
        ASSERT_EQ(lines.size(), 1u);
        // Extent lines carry status 0 whatever the outcome; a failure or a skip shows only in the
        // bracketed reason.
        EXPECT_EQ(lines[0].status, 0);
        EXPECT_EQ(lines[0].text.find(" [ ") != std::string::npos, c.bracket);
    }
}

TEST(FileResult, DistributedTimestampPhaseRecordsNothing)
{
    StreamRig rig;
    FqnRestore::StreamModesForTesting modes;
    // In this mode even a failure leaves no trace: neither the counter nor the result lines
    // change.
    modes.distributedTimestamp = true;
    rig.session().SetStreamModesForTesting(modes);
    rig.session().HandleRestoreFileUpdate("/dest/a", 0x1700003e, nullptr, std::string());
    EXPECT_EQ(rig.failed(), 0u);
    EXPECT_TRUE(rig.results().empty());
}

TEST(FileResult, UpdateStatisticsCountsTheGivenSizes)
{
    StreamRig rig;
    // Here the sizes come in as arguments, with no need to set the current file size first. The
    // call also writes the same kind of line as the ordinary update.
    rig.session().UpdateStatistics("/dest/a", 0, 1234, 600, nullptr);
    FsRestoreStatistics* st = FsrStreamTestAccess::stats(rig.session());
    EXPECT_EQ(st->getNumFilesSucceeded(), 1u);
    EXPECT_EQ(st->getNumBytesSucceeded(), 1234u);
    EXPECT_EQ(rig.results(), (std::vector<ResultLine>{{"/dest/a ", 5}}));
}
