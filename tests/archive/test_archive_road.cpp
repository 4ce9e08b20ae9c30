// A session reading archive files: open, the pipeline reader, close, stop,
// damaged archives and the open-failure policies.
#include "archive/FsRestoreArchive.h"
#include "archive/RoadHarness.h"
#include "control/FqnRestoreUNIX.h"
#include "harness/SessionHarness.h"
#include "harness/StoreSession.h"
#include "harness/StreamBuilder.h"
#include "platform/store/ArchiveStore.h"
#include "platform/messaging/CNMessageBase.h"
#include "sdmrestore/SeekDecisionBase.h"
#include "session/FsRestoreStatistics.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

using namespace std::chrono_literals;
using fsrtest::RoadRun;
using fsrtest::Gate;
using fsrtest::StoreEnv;
using fsrtest::StreamBuilder;
using fsrtest::TempDir;
using fsrtest::TestEnvironment;

// Runs one archive through the whole road. The peer asks for everything, the reader hands each
// buffer to a stream handler, and the harness session records each call as text. That record is
// then compared as one list, so both order and piece sizes count.
TEST(ArchiveRoad, AWholeArchiveReachesTheHandlersInOrder)
{
    StoreEnv s;
    StreamBuilder b;
    fsrtest::ItemAttrs attrs;
    // The header declares 70000 + 8192 = 78192 bytes, the data and the hole after it together. The
    // data is given as one string, but the builder cuts it into payloads of 65536 and 4464 bytes,
    // which is why two DATA calls are expected for it.
    b.directory("/r")
        .fileHeader(fsrtest::MakeHeader("/r/sparse", 70000 + 8192))
        .optHeader({'F', 'S', 'R', 'A', 'C', 'L', '1', '\n'})
        .data(std::string(70000, 'a'))
        .hole(8192)
        .eof()
        .preHeader(0x2, 0, "/r/link")
        .symlink("/r/sym", "sparse")
        .raw(0x83, "x", 1)     // not a buffer type of the table: given back unseen
        .raw(0x200, "y", 1)
        .badFile();
    fsrtest::PutArchive(s.store.path(), 1, 1, b.serialize());

    RoadRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    ASSERT_EQ(run.openArchive(1, 1), FSR_MSG_SUCCESS);
    // The reply can reach the peer before the processing thread marks the archive open.
    EXPECT_TRUE(fsrtest::Eventually([&] { return run.session().archiveOpen(); }));
    ASSERT_TRUE(run.peer().send(FSR_MSG_READ_ALL));
    // The bad-file buffer is the last one in the archive. Once its call is recorded the earlier
    // ones are too, so the close that follows cannot race with handlers still to come.
    ASSERT_TRUE(run.session().waitForCall("BAD", 20s));
    ASSERT_TRUE(run.peer().send(FSR_MSG_CLOSE_ARCHIVE));
    // The calls are compared only after the reader has ended, so nothing can still be added to the
    // list.
    ASSERT_TRUE(fsrtest::Eventually([&] { return !run.session().pipelineRunning(); }));

    // The two raw buffers leave no entry here: after the EOF of /r/sym comes BAD directly. DATA 6
    // is the link target "sparse", carried as the link's data.
    const std::vector<std::string> expected = {
        "HDR /r", "EOF", "HDR /r/sparse", "OPT 8", "DATA 65536", "DATA 4464", "HOLE 8192", "EOF",
        "PRE 2 /r/link", "HDR /r/sym", "DATA 6", "EOF", "BAD"};
    EXPECT_EQ(run.session().calls(), expected);
    EXPECT_EQ(run.session().dataOf("/r/sparse"), std::string(70000, 'a'));
    EXPECT_EQ(run.session().restoreHeadName(), "store:" + s.store.path() + ":1");
    EXPECT_TRUE(s.env.logged("Restore Head Name = store:"));
    EXPECT_TRUE(s.env.logged("Received PL_FS_CLOSE_AFILE buffer. Exiting thread..."));
    EXPECT_TRUE(s.env.logged("Exiting the readPipeline thread..."));
    EXPECT_EQ(run.session().archFileAppType(), 29u);
    // A job without a restore-object factory gets the plain decision object,
    // which decides nothing and leaves the statistics as they are.
    EXPECT_NE(run.session().GetSeekDecision(), nullptr);
    EXPECT_FALSE(run.session().GetSeekDecision()->isSeekOptimizationAvailable());
    EXPECT_FALSE(run.session().getStats()->isMultiThreadMode()) << "a plain object does not switch the statistics";
    EXPECT_TRUE(run.endJob());
    EXPECT_FALSE(run.session().hasFatalError());
}

// Holds the first archive's reader inside a handler, then sends a close and a second open behind
// it. The open must stay in the queue until the gate lets the reader finish, since two readers
// would otherwise mix their items.
TEST(ArchiveRoad, CloseWaitsForTheReaderAndTwoArchivesAreReadInTurn)
{
    StoreEnv s;
    StreamBuilder one, two;
    one.regularFile("/one", "1");
    two.regularFile("/two", "22");
    fsrtest::PutArchive(s.store.path(), 1, 1, one.serialize());
    fsrtest::PutArchive(s.store.path(), 2, 1, two.serialize());

    RoadRun run;
    Gate gate;
    run.session().onCall = [&](const std::string& call) {
        // The number in a call is the payload length. "DATA 1" is therefore the single byte of
        // /one, while the two bytes of /two give "DATA 2" and pass the gate.
        if (call == "DATA 1")
            gate.wait();
    };
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    ASSERT_EQ(run.openArchive(1, 1), FSR_MSG_SUCCESS);
    ASSERT_TRUE(run.peer().send(FSR_MSG_READ_ALL));
    ASSERT_TRUE(fsrtest::Eventually([&] { return gate.reached.load(); }));
    ASSERT_TRUE(run.peer().send(FSR_MSG_CLOSE_ARCHIVE));
    // The close holds the processing thread: the next open is not handled.
    FSROpenArchive open2;
    open2.archiveFirstId = 2;
    open2.archiveGroupId = 1;
    open2.archiveId = 2;
    ASSERT_TRUE(run.peer().send(FSR_MSG_OPEN_ARCHIVE, &open2, sizeof open2));
    // The processing thread is in the close's wait and the open is queued
    // behind it.
    ASSERT_TRUE(fsrtest::Eventually([&] {
        return s.env.logged("Waiting for readPipeline thread to exit...") &&
               FqnRestoreTestAccess::queuedCodes(run.session()) == std::vector<uint64_t>{FSR_MSG_OPEN_ARCHIVE};
    }));
    EXPECT_EQ(run.peer().count(FSR_MSG_SUCCESS), 2u) << "init and the first open only";
    EXPECT_TRUE(run.session().pipelineRunning());
    gate.release();
    // The third success is the reply to the second open, after those to the init and the first
    // open.
    ASSERT_TRUE(fsrtest::Eventually([&] { return run.peer().count(FSR_MSG_SUCCESS) == 3; }, 20s));
    // The second open was handled only once the first archive's reader had
    // ended.
    const std::vector<std::string> lines = s.env.logLines();
    // Gives the index of the first line holding the text, or lines.size() when no line does. That
    // is why readerEnded is first checked against the size before it is used in a comparison.
    auto firstWith = [&](const std::string& text) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos)
                return i;
        return lines.size();
    };
    // The lines were copied before the second archive was closed, so this finds the end of the
    // first archive's reader.
    const size_t readerEnded = firstWith("Exiting the readPipeline thread...");
    ASSERT_LT(readerEnded, lines.size());
    EXPECT_LT(readerEnded, firstWith("Opening archive <2 1 2"));
    ASSERT_TRUE(run.peer().send(FSR_MSG_READ_ALL));
    // Waiting for the header alone is enough. The close lets the reader finish what was asked for
    // before it, so DATA 2 and the last EOF are in the list by the end of the job.
    ASSERT_TRUE(run.session().waitForCall("HDR /two", 20s));
    ASSERT_TRUE(run.peer().send(FSR_MSG_CLOSE_ARCHIVE));
    EXPECT_TRUE(run.endJob());
    const std::vector<std::string> expected = {"HDR /one", "DATA 1", "EOF", "HDR /two", "DATA 2", "EOF"};
    EXPECT_EQ(run.session().calls(), expected);
    EXPECT_FALSE(run.session().hasFatalError());
}

// One kind of item cut short by a stop. mode and flags go into the item's header; closed says
// whether the restore object must have been closed, and unlinked whether the file at its path must
// be gone afterwards.
struct StopCase {
    const char* label;
    uint64_t mode;
    uint32_t flags;
    bool closed;
    bool unlinked;
};

class StopInTheMiddleOfAnItem : public ::testing::TestWithParam<StopCase> {};

// Announces ten bytes in two pieces of five, holds the reader after the first piece, and sends the
// stop while it is held. The item can then never be completed, and what is left of it must be
// disposed of according to its kind.
TEST_P(StopInTheMiddleOfAnItem, DisposesOfTheUnfinishedItem)
{
    const StopCase& c = GetParam();
    StoreEnv s;
    const std::string victim = s.store.sub("partly-written");
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the job starts. The test can then tell from the disk alone whether the disposal removed it.
    std::ofstream(victim) << "half";
    StreamBuilder b;
    fsrtest::ItemAttrs attrs;
    attrs.mode = c.mode;
    attrs.flags = c.flags;
    b.fileHeader(fsrtest::MakeHeader("/item", 10, attrs)).data(std::string("12345")).data(std::string("67890")).eof();
    fsrtest::PutArchive(s.store.path(), 1, 1, b.serialize());

    RoadRun run;
    Gate gate;
    // Each item's object gets this path whatever its name is, so the disposal of /item acts on the
    // file made above.
    run.session().makeObjectPath = [&](const std::string&) { return victim; };
    run.session().onCall = [&](const std::string& call) {
        // Both pieces would be recorded as "DATA 5". The gate is reached at the first, and the
        // count of one further down shows that the second was never handed on.
        if (call == "DATA 5")
            gate.wait();
    };
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    ASSERT_EQ(run.openArchive(1, 1), FSR_MSG_SUCCESS);
    ASSERT_TRUE(run.peer().send(FSR_MSG_READ_ALL));
    ASSERT_TRUE(fsrtest::Eventually([&] { return gate.reached.load(); }));
    ASSERT_TRUE(run.peer().send(FSR_MSG_STOP));
    ASSERT_TRUE(fsrtest::Eventually([&] { return run.session().stopReceived(); }));
    // The restore head has the stop before the reader looks for more.
    ASSERT_TRUE(fsrtest::Eventually([&] { return !run.session().getArchive()->isPipeLineRunning(); }));
    gate.release();
    ASSERT_TRUE(fsrtest::Eventually([&] { return !run.session().pipelineRunning(); }));
    EXPECT_EQ(run.session().count("DATA"), 1u) << "the stream ended at the stop";
    EXPECT_EQ(run.session().objectLog->closed.load(), c.closed ? 1 : 0);
    // The count is 1 for each kind, including those whose file stays. Deleting the object and
    // removing the path are separate results: a directory item gives closed 1 and deleted 1, yet
    // the path is still there.
    EXPECT_EQ(run.session().objectLog->deleted.load(), 1);
    EXPECT_EQ(run.session().currentObject(), nullptr);
    struct stat st;
    // stat fails once the path is gone, so the left side is true exactly when the file was
    // removed.
    EXPECT_EQ(::stat(victim.c_str(), &st) != 0, c.unlinked);
    EXPECT_TRUE(run.endJob());
    EXPECT_TRUE(s.env.logged("Restore failed"));
}

// The file type bits of mode decide the outcome. Regular files and fifos lose their path;
// directories and symlinks keep it.
INSTANTIATE_TEST_SUITE_P(
    Kinds, StopInTheMiddleOfAnItem,
    ::testing::Values(StopCase{"regular_file", S_IFREG | 0644, 0, true, true},
                      StopCase{"fifo", S_IFIFO | 0644, 0, true, true},
                      StopCase{"directory", S_IFDIR | 0755, 0, true, false},
                      StopCase{"symlink", S_IFLNK | 0777, 0, true, false},
                      // A container or extent piece cut by the stop is closed and its
                      // file, which this job made, removed as a plain item's is.
                      StopCase{"extent_item", S_IFREG | 0644, KJ_FLAG_EXTENT, true, true},
                      StopCase{"container_file", S_IFREG | 0644, KJ_FLAG_CONTAINER, true, true}),
    [](const auto& info) { return info.param.label; });

// One way to spoil a serialized archive. damage edits or shortens the bytes before they are
// stored, and at is the file offset that both the READERR call and the restore head's log line
// must name.
struct DamagedCase {
    const char* label;
    std::function<void(std::vector<unsigned char>&)> damage;
    uint64_t at;  // the damaged buffer
};

class DamagedArchiveRead : public ::testing::TestWithParam<DamagedCase> {};

// The damaged item's read error reaches the stream handlers in its place;
// the job goes on.
TEST_P(DamagedArchiveRead, HandsOnAReadErrorOfTheDamagedItemOnly)
{
    StoreEnv s;
    StreamBuilder b;
    // /first is three buffers: a header, three bytes of data and an end. It stays whole in each
    // case, so the one HDR /first and the one EOF expected below are both its own.
    b.regularFile("/first", "abc").regularFile("/second", std::string(300, 'z'));
    std::vector<unsigned char> bytes = b.serialize();
    GetParam().damage(bytes);
    fsrtest::PutArchive(s.store.path(), 1, 1, bytes);

    RoadRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    ASSERT_EQ(run.openArchive(1, 1), FSR_MSG_SUCCESS);
    ASSERT_TRUE(run.peer().send(FSR_MSG_READ_ALL));
    EXPECT_TRUE(run.session().waitForCall("READERR " + std::to_string(GetParam().at), 20s))
        << ::testing::PrintToString(run.session().calls());
    EXPECT_FALSE(run.session().hasFatalError());
    // A damaged buffer costs its item and not the job, so the peer must hear of no job failure.
    EXPECT_EQ(run.peer().count(FSR_MSG_JOB_FAILURE), 0u);
    EXPECT_FALSE(s.env.logged("ZBArchive returned read error"));
    EXPECT_TRUE(s.env.logged("Restore head: the buffer at offset " + std::to_string(GetParam().at) +
                             " is damaged"));
    EXPECT_EQ(run.session().count("HDR /first"), 1u);
    EXPECT_EQ(run.session().count("EOF"), 1u) << "nothing of the damaged item is ended as if whole";
    EXPECT_EQ(run.session().count("READERR"), 1u);
    EXPECT_TRUE(run.endJob());
}

// Offset at which /second begins. /first takes three buffer headers, one file header as payload,
// the three bytes "abc", and nothing for the end buffer. The sum must change if the content of
// /first changes.
const size_t kFirstItem = 3 * size_t{PL_BUFFER_HEADER_SIZE} + size_t{KJ_HEADER_SIZE} + 3;
// Offset of the data buffer of /second, just past its header buffer.
const size_t kSecondData = kFirstItem + size_t{PL_BUFFER_HEADER_SIZE} + size_t{KJ_HEADER_SIZE};

// The checksum case flips one bit in the payload and leaves the buffer's own header alone. The
// last case cuts off the empty end buffer and ten more bytes: the data buffer still announces 300
// bytes but only 290 are left, so the error is at kSecondData and the item's header comes through
// first.
INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedArchiveRead,
    ::testing::Values(DamagedCase{"bad_magic", [](auto& b) { b[kFirstItem + 1] = '?'; }, kFirstItem},
                      DamagedCase{"bad_checksum", [](auto& b) { b[kFirstItem + PL_BUFFER_HEADER_SIZE + 200] ^= 4; },
                                  kFirstItem},
                      DamagedCase{"truncated_buffer", [](auto& b) { b.resize(kFirstItem + 50); }, kFirstItem},
                      DamagedCase{"length_beyond_file",
                                  [](auto& b) { b.resize(b.size() - PL_BUFFER_HEADER_SIZE - 10); }, kSecondData}),
    [](const auto& info) { return info.param.label; });

// One setting of the options in force when an open fails, with what must follow: the reply to the
// peer, whether the job ends, and whether an event is raised.
struct OpenFailureCase {
    const char* label;
    uint64_t options;
    int failOnSeek;
    uint64_t reply;
    bool jobEnds;
    bool event;
};

class OpenFailurePolicy : public ::testing::TestWithParam<OpenFailureCase> {};

TEST_P(OpenFailurePolicy, RepliesAndEndsTheJobAsTheOptionsSay)
{
    const OpenFailureCase& c = GetParam();
    StoreEnv s;
    RoadRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    // The options must be in place before the open, because they decide how its failure is
    // answered.
    run.session().setSetParamsOptions(c.options);
    run.session().setFailOnSeekFailure(c.failOnSeek);
    // The store is empty, so archive 404 cannot be found. Error 2 is ENOENT, and the last two
    // numbers in the logged name are the group and the archive asked for here.
    EXPECT_EQ(run.openArchive(404, 1), c.reply);
    EXPECT_FALSE(run.session().archiveOpen());
    EXPECT_TRUE(s.env.logged("Error 2 when opening archive <2 1 404>"));
    EXPECT_TRUE(s.env.logged("Pipeline is not running. Reset head session object"));
    EXPECT_EQ(run.session().headSession(), nullptr);
    // The event may follow the reply.
    if (c.event) {
        EXPECT_TRUE(fsrtest::Eventually([&] { return !s.env.events(0x18000032).empty(); }));
    }
    // In a job that ends, the reason is kept for the caller. In one that goes on, the only proof
    // is that a later message is still handled.
    if (c.jobEnds) {
        EXPECT_TRUE(run.finished());
        EXPECT_EQ(run.session().getFailureReason(),
                  "Restore: Archive file cannot be opened. Possible causes: Services down on Vovivodo, lost network "
                  "connectivity to Vovivodo.");
    } else {
        // The job goes on with the next message.
        FSRDestPath dest;
        char path[] = "/d";
        dest.destPath = path;
        // This message is turned down in this mode, and that is enough: the log line can only come
        // from a job that is still taking messages after the failed open.
        ASSERT_TRUE(run.peer().send(FSR_MSG_DEST_PATH, &dest, sizeof dest));
        EXPECT_TRUE(fsrtest::Eventually([&] { return s.env.logged("which is not applicable to this restore mode."); }));
        EXPECT_TRUE(run.endJob());
    }
    // Counted once the job has moved past the open.
    EXPECT_EQ(s.env.events(0x18000032).size(), c.event ? 1u : 0u);
}

// The two rows with 0x100 set end the job, with failOnSeek 1 in one and 0 in the other. The
// ordinary row has failOnSeek 1 and goes on, so that value alone does not end a job. Only the
// ordinary row replies success and raises the event.
INSTANTIATE_TEST_SUITE_P(
    Options, OpenFailurePolicy,
    ::testing::Values(OpenFailureCase{"ordinary", 0, 1, FSR_MSG_SUCCESS, false, true},
                      OpenFailureCase{"index_reconstruction", 0x4000000, 0, FSR_MSG_FAILURE, false, false},
                      OpenFailureCase{"index_reconstruction_failing", 0x4000000 | 0x100, 1, FSR_MSG_FAILURE, true,
                                      false},
                      OpenFailureCase{"index_cache", 0x100, 0, FSR_MSG_FAILURE, true, false}),
    [](const auto& info) { return info.param.label; });

TEST(ArchiveRoad, ATapeArchiveIsChosenAndItsOpenFails)
{
    StoreEnv s;
    StreamBuilder b;
    b.regularFile("/x", "x");
    // The last argument marks the stored archive as a tape one. Its bytes are good, so the open
    // fails because of where the archive is said to be and not because of its content.
    fsrtest::PutArchive(s.store.path(), 5, 1, b.serialize(), "IBMVTL");
    RoadRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    // A success reply does not mean that the archive is open, which is why archiveOpen is checked
    // next.
    EXPECT_EQ(run.openArchive(5, 1), FSR_MSG_SUCCESS);  // an ordinary restore goes on
    EXPECT_FALSE(run.session().archiveOpen());
    EXPECT_TRUE(s.env.logged("is on an IBM i virtual tape library"));
    // The event is raised after the reply has gone.
    EXPECT_TRUE(fsrtest::Eventually([&] { return s.env.events(0x18000032).size() == 1u; }));
    EXPECT_FALSE(run.session().getArchive()->isZBArchive());
    EXPECT_TRUE(run.endJob());
    EXPECT_FALSE(run.session().hasFatalError());
}

TEST(ArchiveRoad, AnOpenTheRestoreHeadNeverHearsOfIsAnsweredAndItsReaderEnded)
{
    StoreEnv s;
    fsrtest::ScriptedReaderScope scope;
    RoadRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    // The reader is made by the first initiating call: the open.
    FsRestoreArchive::setReaderFactoryForTesting([](ZBJobCtrlClient*, bool, const char*) -> ZBArchive* {
        auto* r = new fsrtest::ScriptedArchiveReader();
        r->loseHead = true;
        return r;
    });
    // The peer must get an answer even though the restore head never saw the request. A peer
    // waiting for its reply would otherwise hang.
    EXPECT_EQ(run.openArchive(1, 1), FSR_MSG_FAILURE);
    EXPECT_FALSE(run.session().archiveOpen());
    EXPECT_TRUE(fsrtest::Eventually([&] { return !run.session().pipelineRunning(); }));
    EXPECT_TRUE(s.env.logged("Could not hand the open of archive 1 to the restore head"));
    EXPECT_TRUE(run.endJob());
}

TEST(ArchiveRoad, TheOpenIsForwardedWithTheCopyIdOfTheOpen)
{
    StoreEnv s;
    fsrtest::ScriptedReaderScope scope;
    RoadRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    // Nothing was put into the store, so this success comes from the scripted reader. Its head
    // keeps the messages the session forwards, and these can then be looked at.
    ASSERT_EQ(run.openArchive(3, 8), FSR_MSG_SUCCESS);
    fsrtest::ScriptedArchiveReader* reader = scope.reader();
    ASSERT_NE(reader, nullptr);
    auto open = reader->head()->waitFor(FSR_MSG_OPEN_ARCHIVE, 10s);
    ASSERT_TRUE(open);
    const FSROpenArchive* rec = open->record<FSROpenArchive>();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->archiveId, 3u);
    EXPECT_EQ(rec->archiveGroupId, 8u);
    // The peer's open went out before any copy id was known. The record sent on to the head must
    // therefore be completed from the result of the open.
    EXPECT_EQ(rec->copyId, 7u) << "the copy id the open returned";
    EXPECT_TRUE(s.env.logged("Same-machine restore") || s.env.logged("Cross-machine restore"));
    // Ends the reader from the stream side, with no close from the peer yet.
    reader->push(fsrtest::StreamBuilder().closeArchive().buffers()[0]);
    EXPECT_TRUE(fsrtest::Eventually([&] { return !run.session().pipelineRunning(); }));
    EXPECT_GE(reader->frees.load(), 1);
    // The reader has already ended here, and the close must reach the restore head all the same.
    ASSERT_TRUE(run.peer().send(FSR_MSG_CLOSE_ARCHIVE));
    EXPECT_TRUE(reader->head()->waitFor(FSR_MSG_CLOSE_ARCHIVE, 10s));
    EXPECT_TRUE(run.endJob());
}

// ---- pre-open ----

namespace {

// Builds a request of four nested objects with the mount mode in the innermost. setObject gives
// back a reference into its parent, so filling d also changes req, and serializing req writes the
// whole tree. Field 8 is present only for iSCSI; its absence is what the other cases rely on.
std::string browseRequest(int mountMode, bool iscsi)
{
    CNMessageBase req(100, 92);
    CNMessageBase& a = req.setObject(11, 100, 0x3f);
    CNMessageBase& b = a.setObject(3, 100, 0x3d);
    CNMessageBase& c = b.setObject(5, 100, 0x26);
    CNMessageBase& d = c.setObject(3, 100, 0x23);
    d.setint64(6, mountMode);
    if (iscsi)
        d.setstring(8, "iqn");
    return req.serialize();
}

}  // namespace

// One pre-open message and its outcome. A null requestOptions is sent as a null pointer and not as
// an empty string, and option40 says whether bit 0x40 must be set in the archive's options.
struct PreOpenCase {
    const char* label;
    int32_t type;
    const char* requestOptions;
    int mountMode;
    bool iscsi;
    bool option40;
    const char* forwarded;  // "%R" stands for the init data's reserved string
};

class PreOpenHandler : public ::testing::TestWithParam<PreOpenCase> {};

// The browse request travels in the init data, and the type and options in the pre-open message.
// The handler has to bring the two together before it forwards the options to the archive reader,
// where the result is read back.
TEST_P(PreOpenHandler, ClassifiesAdjustsAndForwards)
{
    const PreOpenCase& c = GetParam();
    StoreEnv s;
    RoadRun run;
    FSRInitData init = fsrtest::MakeInitData(4711, 17);
    std::string reserved = "BrowseReq=" + browseRequest(c.mountMode, c.iscsi);
    // The record holds only a pointer into reserved, so the string has to live on and stay
    // unchanged while the record is in use. The same goes for opts below.
    init.reservedString = reserved.data();
    ASSERT_TRUE(run.startJob(init));

    FSRPreOpenArchive pre;
    pre.archiveFileType = c.type;
    std::string opts = c.requestOptions ? c.requestOptions : "";
    pre.options = c.requestOptions ? opts.data() : nullptr;
    ASSERT_TRUE(run.peer().send(FSR_MSG_PRE_OPEN_ARCHIVE, &pre, sizeof pre));
    FsRestoreArchive* facade = run.session().getArchive();
    // The processing thread makes the archive reader, then sets the target:
    // the reader is looked at once the target says it is there.
    ASSERT_TRUE(fsrtest::Eventually([&] { return facade->currentTarget() == ARCHIVE_TARGET_ZBARCHIVE; }));
    ASSERT_NE(facade->archiveReader(), nullptr);
    // With "a=1;%R" the two characters %R are replaced by the full "BrowseReq=..." string, which
    // gives the joined options.
    std::string expected = c.forwarded;
    size_t at = expected.find("%R");
    if (at != std::string::npos)
        expected.replace(at, 2, reserved);
    // The options may arrive after the target has been set, hence a second wait.
    EXPECT_TRUE(fsrtest::Eventually([&] { return facade->archiveReader()->getPreOpenOptions() == expected; }))
        << facade->archiveReader()->getPreOpenOptions();
    EXPECT_EQ((facade->getOptions() & 0x40) != 0, c.option40);
    EXPECT_EQ(run.session().getUnix()->GetSeekBatchCapacity() > 0, true);
    EXPECT_TRUE(run.endJob());
}

// Only type 1 with iSCSI gets the reserved string appended, and without options of its own it gets
// no leading semicolon. Bit 0x40 is set for type 3 and for type 1 without iSCSI. Types 0 and 7
// pass their options on unchanged even though their request has iSCSI.
INSTANTIATE_TEST_SUITE_P(
    Types, PreOpenHandler,
    ::testing::Values(PreOpenCase{"normal_ignores_browse_request", 0, "a=1", 2, true, false, "a=1"},
                      PreOpenCase{"vmware_snap", 3, "a=1", 5, false, true, "a=1"},
                      PreOpenCase{"snap_iscsi_mount_mode_2", 1, "a=1", 2, true, true, "a=1;%R"},
                      PreOpenCase{"snap_iscsi_no_request_string", 1, nullptr, 1, true, false, "%R"},
                      PreOpenCase{"snap_without_iscsi", 1, "a=1", 0, false, true, "a=1"},
                      PreOpenCase{"unknown_type_still_forwarded", 7, "b=2", 2, true, false, "b=2"}),
    [](const auto& info) { return info.param.label; });
