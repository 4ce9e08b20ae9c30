// Seek forwarding with flow control, snapshot source paths, and restoring
// selected paths of an archive through its index.
#include "archive/RoadHarness.h"
#include "control/FqnRestoreUNIX.h"
#include "harness/SessionHarness.h"
#include "harness/StreamBuilder.h"
#include "platform/store/ArchiveStore.h"
#include "session/FsRestoreStatistics.h"
#include "tools/fsarchive/ArchiveTool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <thread>

using namespace std::chrono_literals;
using fsrtest::RoadRun;
using fsrtest::TempDir;
using fsrtest::TestEnvironment;

namespace {

// The codes (and marker counts) the restore head heard, in order.
std::vector<std::string> headLog(fsrtest::ScriptedPeer& head)
{
    // The log flattens each recorded message into a short string, so a whole exchange can be
    // compared as one vector. Codes other than seeks and markers are skipped and do not disturb
    // the comparison.
    std::vector<std::string> out;
    for (const auto& m : head.received()) {
        if (m.code == FSR_MSG_SEEK_TO_OFFSET) {
            // Only the first offset is logged, so a seek carrying several entries still gives one
            // line. A missing record or an empty array reads as "seek 0".
            const FSRSeekArchiveArray* a = m.record<FSRSeekArchiveArray>();
            out.push_back("seek " + std::to_string(a && a->count ? a->entries[0].offset : 0));
        } else if (m.code == FSR_MSG_PROBE_RST_HEAD) {
            // The text is the seek count, then the request flags: "marker 2/1" means two seeks
            // counted and flags 1. A count of -1 shows that the message carried no readable
            // record.
            const FSRProbeRstHead* p = m.record<FSRProbeRstHead>();
            out.push_back("marker " + std::to_string(p ? p->numSeekMsgs : -1) + "/" +
                          std::to_string(p ? p->requestFlags : 0));
        }
    }
    return out;
}

}  // namespace

TEST(SeekFlowControl, MarkersEveryPeriodSuspensionAtTheAllowanceAndResumeOnReplies)
{
    TestEnvironment env;
    // A period of 2 keeps the numbers small: a marker follows every second seek, and the starting
    // allowance is two periods, 4.
    env.setting("FileSystemAgent", "nSeekMarkerBatchSize", "2");
    fsrtest::ScriptedReaderScope scope;
    RoadRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    FqnRestoreUNIX* unix = run.session().getUnix();
    ASSERT_EQ(unix->GetSeekMarkerBatch(), 2);
    ASSERT_EQ(unix->GetSeeksAllowed(), 4);
    ASSERT_EQ(run.openArchive(1, 1), FSR_MSG_SUCCESS);
    fsrtest::ScriptedArchiveReader* reader = scope.reader();
    fsrtest::ScriptedPeer& head = *reader->head();

    // Each call sends one single-entry seek. Four fit the allowance of 4, so the fifth must stay
    // behind.
    for (uint64_t off : {10, 20, 30, 40, 50})
        ASSERT_TRUE(run.seek({off}));
    ASSERT_TRUE(fsrtest::Eventually([&] { return head.count(FSR_MSG_PROBE_RST_HEAD) == 2; }));
    // The processing thread is suspended with the fifth seek still queued: it
    // takes no message until the allowance rises.
    ASSERT_TRUE(fsrtest::Eventually([&] {
        // Both conditions are tested together because suspension alone does not show that the
        // fifth seek has already reached the queue.
        return unix->GetSuspendReasons() != 0 &&
               FqnRestoreTestAccess::queuedCodes(run.session()) == std::vector<uint64_t>{FSR_MSG_SEEK_TO_OFFSET};
    }));
    // Order matters here: each marker comes directly after the seek that completes its period, and
    // "seek 50" is absent because it is still held.
    const std::vector<std::string> held = {"seek 10", "seek 20", "marker 2/1", "seek 30", "seek 40", "marker 4/1"};
    EXPECT_EQ(headLog(head), held);
    EXPECT_EQ(unix->GetSeeksSent(), 4);
    EXPECT_NE(unix->GetSuspendReasons(), 0);
    EXPECT_TRUE(env.logged("Suspending seek forwarding, seeks sent=4, seeks allowed=4"));
    EXPECT_EQ(FqnRestoreTestAccess::queuedCodes(run.session()).size(), 1u);

    // A reply without the grant bit changes nothing.
    // The reply is handled on the reader's thread before it is recorded.
    reader->push(fsrtest::StreamBuilder().probeReply(2, 0).buffers()[0]);
    // Waiting for the recorded call proves the reply was already handled. Without it, the
    // unchanged values below could simply mean that the reply had not arrived yet.
    ASSERT_TRUE(run.session().waitForCall("PROBE 2", 10s));
    EXPECT_EQ(unix->GetSeeksAllowed(), 4);
    EXPECT_EQ(unix->GetSeeksSent(), 4);
    EXPECT_NE(unix->GetSuspendReasons(), 0);

    // A granting reply raises the allowance by one period; the processor
    // resumes at its next poll and forwards the held seek.
    reader->push(fsrtest::StreamBuilder().probeReply(4, 1).buffers()[0]);
    // The allowance goes from 4 to 4 + 2 = 6, which leaves room for the held seek and one more.
    ASSERT_TRUE(fsrtest::Eventually([&] { return unix->GetSeeksSent() == 5; }, 10s));
    EXPECT_EQ(unix->GetSeeksAllowed(), 6);
    EXPECT_EQ(unix->GetSuspendReasons(), 0);
    EXPECT_TRUE(env.logged("Processing Probe Head Reply. Flags = 1, Token = 4 "));
    ASSERT_TRUE(fsrtest::Eventually([&] { return head.count(FSR_MSG_SEEK_TO_OFFSET) == 5; }));
    // The sixth seek completes the third period and also uses up the allowance of 6, so it
    // triggers a marker and a new suspension.
    ASSERT_TRUE(run.seek({60}));
    ASSERT_TRUE(fsrtest::Eventually([&] { return head.count(FSR_MSG_PROBE_RST_HEAD) == 3; }));
    EXPECT_EQ(headLog(head).back(), "marker 6/1");
    EXPECT_NE(unix->GetSuspendReasons(), 0) << "six sent reach the new allowance";
    reader->push(fsrtest::StreamBuilder().probeReply(6, 1).buffers()[0]);
    // The second grant has to take effect before the archive is closed, so the job does not end
    // while forwarding is suspended.
    ASSERT_TRUE(fsrtest::Eventually([&] { return unix->GetSuspendReasons() == 0; }, 10s));
    reader->push(fsrtest::StreamBuilder().closeArchive().buffers()[0]);
    EXPECT_TRUE(run.endJob());
}

struct NoArchiveCase {
    const char* label;
    // Passed to setFailOnSeekFailure: with 0 the job survives the failed seeks, with 1 they are
    // fatal.
    int failOnSeek;
    // Selects how the test finishes: true expects the job to have stopped by itself, false expects
    // a normal endJob.
    bool jobEnds;
};

class SeeksWithoutAnOpenArchive : public ::testing::TestWithParam<NoArchiveCase> {};

TEST_P(SeeksWithoutAnOpenArchive, CountEveryEntryAsFailed)
{
    TestEnvironment env;
    RoadRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    run.session().setFailOnSeekFailure(GetParam().failOnSeek);
    // One message with three entries must add three to the failure count, which shows that entries
    // are counted rather than messages.
    ASSERT_TRUE(run.seek({1, 2, 3}));
    ASSERT_TRUE(fsrtest::Eventually([&] { return run.session().getStats()->getNumFilesFailed() == 3; }));
    EXPECT_TRUE(env.logged("Ignoring Seek message because no archive file is open"));
    EXPECT_EQ(run.session().getUnix()->GetSeeksSent(), 0);
    if (GetParam().jobEnds) {
        EXPECT_TRUE(run.finished());
        EXPECT_TRUE(run.session().hasFatalError());
    } else {
        EXPECT_TRUE(run.endJob());
        EXPECT_FALSE(run.session().hasFatalError());
    }
}

// The label becomes the suffix of the test name, so it must be unique and use only characters that
// googletest accepts in names.
INSTANTIATE_TEST_SUITE_P(Options, SeeksWithoutAnOpenArchive,
                         ::testing::Values(NoArchiveCase{"tolerated", 0, false}, NoArchiveCase{"fatal", 1, true}),
                         [](const auto& info) { return info.param.label; });

TEST(SnapshotSourcePaths, LeadingBackslashesAreStrippedAndArraysForwarded)
{
    TestEnvironment env;
    fsrtest::ScriptedReaderScope scope;
    RoadRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    ASSERT_EQ(run.openArchive(1, 1), FSR_MSG_SUCCESS);
    fsrtest::ScriptedPeer& head = *scope.reader()->head();

    // In C++ escapes, the first case is two backslashes before "two", and both go. The second has
    // three and keeps one, so at most two are removed. A lone backslash leaves an empty string,
    // while a null path stays null.
    struct Case {
        const char* sent;
        const char* forwarded;
    } cases[] = {{"\\\\two", "two"}, {"\\\\\\three", "\\three"}, {"\\", ""}, {"plain", "plain"}, {nullptr, nullptr}};
    for (const Case& c : cases) {
        FSRSnapSrcPath item;
        // A std::string must not be built from a null pointer, so the null case uses an empty text
        // and passes nullptr separately. The text outlives the send and the checks.
        std::string text = c.sent ? c.sent : "";
        item.path = c.sent ? text.data() : nullptr;
        // A nonzero value shows that this field passes through unchanged, while forwardMarker
        // arrives as 1 without being set here.
        item.reserved16 = 99;
        ASSERT_TRUE(run.peer().send(FSR_MSG_SNAP_SRC_PATH, &item, sizeof item));
        auto got = head.waitFor(FSR_MSG_SNAP_SRC_PATH, 10s);
        ASSERT_TRUE(got);
        const FSRSnapSrcPath* rec = got->record<FSRSnapSrcPath>();
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->forwardMarker, 1u);
        EXPECT_EQ(rec->reserved16, 99u);
        if (c.forwarded)
            EXPECT_STREQ(rec->path, c.forwarded);
        else
            EXPECT_EQ(rec->path, nullptr);
    }
    FSRSnapSrcPath items[2];
    char a[] = "\\\\a", b[] = "b";
    items[0].path = a;
    items[1].path = b;
    FSRSnapSrcPathArray array;
    array.count = 2;
    array.items = items;
    ASSERT_TRUE(run.peer().send(FSR_MSG_SNAP_SRC_PATH_ARRAY, &array, sizeof array));
    auto got = head.waitFor(FSR_MSG_SNAP_SRC_PATH_ARRAY, 10s);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->record<FSRSnapSrcPathArray>()->count, 2u);
    EXPECT_STREQ(got->record<FSRSnapSrcPathArray>()->items[0].path, "\\\\a") << "arrays are not stripped";
    EXPECT_EQ(run.session().getUnix()->GetSeeksSent(), 0) << "snapshot items are not seek messages";
    scope.reader()->push(fsrtest::StreamBuilder().closeArchive().buffers()[0]);
    EXPECT_TRUE(run.endJob());
}

TEST(SeekSelection, PathsChosenFromTheIndexRestoreOnlyThoseItems)
{
    TestEnvironment env;
    TempDir tree, store;
    // The store setting and the archive creation below use the same directory, so the session can
    // find archive 7 when it opens it.
    env.setting("ArchiveStore", "dSTOREDIR", store.path());
    const std::string root = tree.sub("src");
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/sub").c_str(), 0755);
    std::ofstream(root + "/a.txt") << "alpha";
    std::ofstream(root + "/b.txt") << "bravo";
    std::ofstream(root + "/sub/c.txt") << "charlie";
    ArchiveCreateOptions opt;
    opt.store = store.path();
    opt.id = 7;
    opt.roots = {root};
    ArchiveCreateReport report;
    ASSERT_FALSE(FsrCreateArchive(opt, report, nullptr).IsError());
    std::vector<ArchiveIndexEntry> index;
    ASSERT_FALSE(ArchiveStore(store.path()).readIndex(7, index).IsError());
    std::map<std::string, uint64_t> offsets;
    for (const auto& e : index)
        offsets[e.path] = e.offset;
    // Two directories, the root and "sub", plus three files make five distinct paths.
    ASSERT_EQ(offsets.size(), 5u);

    RoadRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    ASSERT_EQ(run.openArchive(7, 1), FSR_MSG_SUCCESS);
    // The later file is requested first, and the expected calls keep this request order. Keys must
    // match the indexed paths exactly, since operator[] would yield offset 0 for an unknown one.
    ASSERT_TRUE(run.seek({offsets[root + "/sub/c.txt"], offsets[root + "/a.txt"]}));
    ASSERT_TRUE(run.seek({offsets[root + "/a.txt"]}));  // served once
    ASSERT_TRUE(run.peer().send(FSR_MSG_CLOSE_ARCHIVE));
    // The recorded calls are read only after the pipeline has stopped, when the list can no longer
    // grow.
    ASSERT_TRUE(fsrtest::Eventually([&] { return !run.session().pipelineRunning(); }, 20s));
    // The data sizes are the content lengths: "charlie" has 7 bytes and "alpha" 5. The file b.txt
    // and the directories do not appear because they were not selected.
    const std::vector<std::string> expected = {"HDR " + root + "/sub/c.txt", "DATA 7", "EOF", "HDR " + root + "/a.txt",
                                               "DATA 5", "EOF"};
    EXPECT_EQ(run.session().calls(), expected);
    EXPECT_EQ(run.session().dataOf(root + "/a.txt"), "alpha");
    // The count is of messages, not entries: two seeks carried three offsets in total.
    EXPECT_EQ(run.session().getUnix()->GetSeeksSent(), 2);
    EXPECT_TRUE(run.endJob());
    EXPECT_FALSE(run.session().hasFatalError());
}
