// Whole virtual-tape jobs through the session: the controlling peer opens an
// "IBMVTL" archive file and sends version-10 seeks, the back end mounts the
// volumes of the local tape library, and a double of the proxy channel plays
// the IBM i client, reading the items from the drives.
#include "archive/RoadHarness.h"
#include "archive/TapeClientDouble.h"

#include "common/FsrMessageCodes.h"
#include "common/FsrRecords.h"
#include "platform/messaging/CNMessageBase.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace fsrtest;

namespace {

// A session whose destination is a proxy client served by the double. The
// initialisation-data handler that makes the channel for such a destination
// is not part of this back end: the test hands the session its channel and
// marks the destination once the job has started.
class TapeSession : public RecordingSession {
public:
    // Puts the test's channel where the session would keep its own. The session does not own it,
    // so the proxy must outlive the session.
    explicit TapeSession(ProxyRestore* proxy) { m_proxyRestore = proxy; }
    // The session owns the channel it makes itself; this one is the test's.
    ~TapeSession() { m_proxyRestore = nullptr; }
};

class TapeRun : public SessionRun {
public:
    // The callback keeps a pointer to this run, so the client must not call it once the run is
    // gone. It lets the double notice a job that has failed and stop waiting for it.
    explicit TapeRun(ProxyRestore* proxy) : SessionRun(std::make_shared<TapeSession>(proxy))
    {
        // Set before any thread of the session runs.
        if (auto* client = dynamic_cast<TapeClientDouble*>(proxy))
            client->jobStopped = [this] { return session().hasFatalError(); };
    }
    FqnRestore& s() { return session(); }
    // The destination is marked only after startJob has succeeded, in place of the handler that
    // would do it in a real job. Without the mark the session would not treat the peer's archive
    // file as one for a proxy client.
    bool startTapeJob()
    {
        if (!startJob(MakeInitData()))
            return false;
        session().m_proxyClientDestination = true;
        return true;
    }
};

// Builds the serialised metadata that a seek entry carries. With one stream only the command is
// written; meta(1, 2, 1) also writes 1 under key 10, the stream count 2 under 0x16 and the number
// 1 under 0x17.
std::string meta(int64_t command, int64_t streams, int64_t number)
{
    CNMessageBase m(0x65, 0x5d);
    // The block is a reference into the message, so values set on it are part of what serialize()
    // returns.
    CNMessageBase& block = m.setObject(0x33, 0x65, 0x79);
    block.setint64(1, command);
    if (streams > 1) {
        block.setint64(10, 1);
        block.setint64(0x16, streams);
        block.setint64(0x17, number);
    }
    return m.serialize();
}

// A non-empty next barcode marks the item as cut off at the end of its volume. The rest is stored
// under the same name on the next one: "bet" on V00001L6 and "a-rest" on V00002L6 restore as
// "beta-rest".
TapeFile item(const std::string& name, const std::string& bytes, const std::string& next = "")
{
    TapeFile f;
    f.name = name;
    f.mode = 0100644;
    f.data.assign(bytes.begin(), bytes.end());
    f.continued = !next.empty();
    f.nextBarcode = next;
    return f;
}

// A file that can't be opened gives an empty string, so a missing item shows up as a difference in
// content.
std::string slurp(const std::string& path)
{
    std::stringstream s;
    s << std::ifstream(path).rdbuf();
    return s.str();
}

// Holds what a whole job needs outside its session. A TapeRun is created after it and ends before
// it, since the run uses the client and the library.
struct TapeJob {
    TapeJob() : client(env.env.dir().sub("dest"))
    {
        ::mkdir(env.env.dir().sub("dest").c_str(), 0700);
        // Waits go to the fake clock from here on, so a two-minute retry costs the test no time.
        SetWaitClock(&clock);
    }
    // The clock is a member, so it must be taken out before it is destroyed.
    ~TapeJob() { SetWaitClock(nullptr); }

    // Stores a volume whose first file has sequence number first, and returns the id that the
    // chunk lists need to refer to it.
    int32_t volume(const std::string& barcode, uint64_t first, const std::vector<TapeFile>& files)
    {
        int32_t id = 0;
        EXPECT_FALSE(env.library.addVolume(barcode, first, files, id).IsError());
        return id;
    }
    // Sends the open and waits for the peer to get its answer. Returns the success or failure
    // code, or 0 when the message could not be sent or no answer came in time.
    uint64_t open(TapeRun& run, uint64_t id)
    {
        FSROpenArchive open;
        open.archiveFirstId = 2;
        open.archiveGroupId = 1;
        open.archiveId = id;
        open.copyId = 1;
        // The counts are taken before sending, so that an answer to an earlier message is not
        // taken for the answer to this one.
        const size_t ok = run.peer().count(FSR_MSG_SUCCESS), bad = run.peer().count(FSR_MSG_FAILURE);
        if (!run.peer().send(FSR_MSG_OPEN_ARCHIVE, &open, sizeof open))
            return 0;
        uint64_t reply = 0;
        Eventually([&] {
            if (run.peer().count(FSR_MSG_SUCCESS) > ok)
                reply = FSR_MSG_SUCCESS;
            else if (run.peer().count(FSR_MSG_FAILURE) > bad)
                reply = FSR_MSG_FAILURE;
            return reply != 0;
        });
        return reply;
    }
    // The items are taken by value because the entries hold bare pointers into their strings.
    // These copies and the one of the metadata live until send has returned.
    bool seek(TapeRun& run, std::vector<std::pair<uint64_t, std::string>> items, const std::string& metadata)
    {
        std::vector<FSRSeekArchive_10> entries(items.size());
        std::string m = metadata;
        for (size_t i = 0; i < items.size(); ++i) {
            entries[i].offset = items[i].first;
            entries[i].path = items[i].second.data();
            // No metadata is sent as a null pointer and not as an empty string.
            entries[i].metadata = m.empty() ? nullptr : m.data();
        }
        FSRSeekArchiveArray_10 array;
        array.count = static_cast<uint32_t>(entries.size());
        array.entries = entries.data();
        // The length is the protocol's constant for this record and not the size of the structure
        // in memory.
        return run.peer().send(FSR_MSG_SEEK_TO_OFFSET_10, &array, FSR_LEN_SEEK_ARRAY_FWD);
    }
    // Every drive empty, every reservation given back.
    void expectLibraryIdle()
    {
        TapeLibraryState s = env.state();
        for (const TapeDriveRecord& d : s.drives)
            EXPECT_EQ(d.volume, 0) << d.serial;
        EXPECT_EQ(s.activeReservations(), 0u);
    }
    // The client writes all items into one directory with slashes turned into underscores, so
    // "/QSYS.LIB/A.FILE" is read from "_QSYS.LIB_A.FILE".
    std::string restored(const std::string& name)
    {
        std::string flat = name;
        for (char& c : flat)
            c = c == '/' ? '_' : c;
        return slurp(env.env.dir().sub("dest") + "/" + flat);
    }

    // Declared before the client, whose constructor needs the directory of this environment.
    VtlEnvironment env;
    FakeWaitClock clock;
    TapeClientDouble client;
};

// V00001L6 holds sequences 100 and 101, V00002L6 holds 102 and 103, and B.FILE runs from 101 into
// 102. The back end mounts the first volume itself; the second is asked for by the client when it
// reaches the end of the first.
TEST(VtlJob, ASingleStreamJobRestoresItemsAcrossAVolumeChange)
{
    TapeJob j;
    const int32_t v1 = j.volume("V00001L6", 100, {item("/QSYS.LIB/A.FILE", "alpha"), item("/QSYS.LIB/B.FILE", "bet", "V00002L6")});
    const int32_t v2 = j.volume("V00002L6", 102, {item("/QSYS.LIB/B.FILE", "a-rest"), item("/QSYS.LIB/C.FILE", "gamma")});
    j.env.putArchive(40, "LIB/OBJ", 77, 1, 3);
    j.env.putChunks(40, {{1, 100, 2, "V00001L6", v1}, {2, 102, 2, "V00002L6", v2}});
    {
        TapeRun run(&j.client);
        ASSERT_TRUE(run.startTapeJob());
        ASSERT_EQ(j.open(run, 40), FSR_MSG_SUCCESS);
        // Offsets 0, 1 and 3 are sequences 100, 101 and 103. Offset 2 is the second half of
        // B.FILE, which the client reads by itself as the continuation, so no seek names it.
        ASSERT_TRUE(j.seek(run, {{0, "/QSYS.LIB/A.FILE"}, {1, "/QSYS.LIB/B.FILE"}, {3, "/QSYS.LIB/C.FILE"}}, ""));
        // The close is sent only after all three items have reached the client, so that it can't
        // overtake them.
        ASSERT_TRUE(Eventually([&] { return j.client.calls().size() == 3; }));
        ASSERT_TRUE(run.peer().send(FSR_MSG_CLOSE_ARCHIVE));
        ASSERT_TRUE(Eventually([&] { return j.client.closes.load() == 1; }));
        ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
        ASSERT_TRUE(run.finished());
        EXPECT_FALSE(run.s().hasFatalError());
        EXPECT_EQ(j.client.calls()[2].sequences, std::vector<int64_t>{103});
    }
    EXPECT_EQ(j.restored("/QSYS.LIB/A.FILE"), "alpha");
    EXPECT_EQ(j.restored("/QSYS.LIB/B.FILE"), "beta-rest");
    EXPECT_EQ(j.restored("/QSYS.LIB/C.FILE"), "gamma");
    // One request for the whole job: C.FILE is on the volume that the end of B.FILE already
    // brought in. The client names the volume without the "L6" of its barcode.
    EXPECT_EQ(j.client.mountRequests(), std::vector<std::string>{"V00002"});
    ASSERT_EQ(j.client.statuses().size(), 3u);
    for (const ClientFileStatus& s : j.client.statuses())
        EXPECT_EQ(s.status, 0) << s.name << ": " << s.reason;
    EXPECT_EQ(j.client.handler.load(), nullptr) << "the back end unregistered at its end";
    // Checked after the run has been destroyed, when the back end has given back its drives.
    j.expectLibraryIdle();
}

// One seek drives both streams: offset 0 is sequence 100 on the first and 200 on the second, so
// A.FILE and A2.FILE are restored together. Each stream needs a drive of its own.
TEST(VtlJob, TwoStreamsEachMountTheirOwnFirstVolume)
{
    TapeJob j;
    const int32_t v1 = j.volume("V00001L6", 100, {item("/QSYS.LIB/A.FILE", "a1"), item("/QSYS.LIB/B.FILE", "b1")});
    const int32_t w1 = j.volume("W00001L6", 200, {item("/QSYS.LIB/A2.FILE", "a2"), item("/QSYS.LIB/B2.FILE", "b2-", "W00002L6")});
    const int32_t w2 = j.volume("W00002L6", 202, {item("/QSYS.LIB/B2.FILE", "end")});
    j.env.putArchive(41, "VTL-K7-1");
    j.env.putArchive(42, "VTL-K7-2");
    j.env.putChunks(41, {{1, 100, 2, "V00001L6", v1}});
    j.env.putChunks(42, {{5, 200, 2, "W00001L6", w1}, {6, 202, 1, "W00002L6", w2}});
    {
        TapeRun run(&j.client);
        ASSERT_TRUE(run.startTapeJob());
        ASSERT_EQ(j.open(run, 41), FSR_MSG_SUCCESS);
        ASSERT_TRUE(j.seek(run, {{0, "/QSYS.LIB/A.FILE"}}, meta(1, 2, 1)));
        ASSERT_TRUE(Eventually([&] { return j.client.calls().size() == 1; }));
        const TapeRestoreCall first = j.client.calls()[0];
        ASSERT_EQ(first.drives.size(), 2u);
        EXPECT_NE(first.drives[0], first.drives[1]);
        // The tapes come in stream order, which pairs each with the drive at the same index.
        EXPECT_EQ(first.tapes, (std::vector<std::string>{"V00001L6", "W00001L6"}));
        // Offset 1 is 101 and 201. B2.FILE goes on at 202 on W00002L6, so only the second stream
        // asks for another volume.
        ASSERT_TRUE(j.seek(run, {{1, "/QSYS.LIB/B.FILE"}}, meta(1, 2, 2)));
        ASSERT_TRUE(Eventually([&] { return j.client.calls().size() == 2; }));
        ASSERT_TRUE(run.peer().send(FSR_MSG_CLOSE_ARCHIVE));
        ASSERT_TRUE(Eventually([&] { return j.client.closes.load() == 1; }));
        ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
        ASSERT_TRUE(run.finished());
        EXPECT_FALSE(run.s().hasFatalError());
    }
    EXPECT_EQ(j.restored("/QSYS.LIB/A.FILE"), "a1");
    EXPECT_EQ(j.restored("/QSYS.LIB/A2.FILE"), "a2");
    EXPECT_EQ(j.restored("/QSYS.LIB/B2.FILE"), "b2-end");
    EXPECT_EQ(j.client.mountRequests(), std::vector<std::string>{"W00002"});
    j.expectLibraryIdle();
}

// One way for a job to meet trouble after a successful open. An event of 0 means that no event is
// checked.
struct FailCase {
    const char* label;
    // Codes the library returns in turn, one for each mount attempt, before mounts work again.
    std::vector<int32_t> mountErrors;
    uint64_t offset;
    // Sends the older seek message, which the back end refuses, in place of the version-10 one.
    bool oldForm;
    bool jobFails;
    uint32_t event;
};

class VtlJobFailures : public ::testing::TestWithParam<FailCase> {};

// A failing job has to come to its end without a close or restore-end message from the peer. One
// that recovers goes through the normal sequence and must deliver the file.
TEST_P(VtlJobFailures, TheJobEndsAndTheClientHearsOfIt)
{
    const FailCase& c = GetParam();
    TapeJob j;
    const int32_t v1 = j.volume("V00001L6", 100, {item("/QSYS.LIB/A.FILE", "alpha")});
    j.env.putArchive(40, "LIB/OBJ");
    j.env.putChunks(40, {{1, 100, 1, "V00001L6", v1}});
    j.env.faults(TapeLibraryFaults{c.mountErrors, 0, 0, 0});
    {
        TapeRun run(&j.client);
        ASSERT_TRUE(run.startTapeJob());
        ASSERT_EQ(j.open(run, 40), FSR_MSG_SUCCESS);
        if (c.oldForm) {
            FSRSeekArchive e;
            FSRSeekArchiveArray a;
            a.count = 1;
            a.entries = &e;
            ASSERT_TRUE(run.peer().send(FSR_MSG_SEEK_TO_OFFSET, &a, sizeof a));
        } else {
            ASSERT_TRUE(j.seek(run, {{c.offset, "/QSYS.LIB/A.FILE"}}, ""));
        }
        if (c.jobFails) {
            ASSERT_TRUE(Eventually([&] { return run.s().hasFatalError(); }));
            ASSERT_TRUE(run.finished());
        } else {
            ASSERT_TRUE(Eventually([&] { return j.client.calls().size() == 1; }));
            ASSERT_TRUE(run.peer().send(FSR_MSG_CLOSE_ARCHIVE));
            ASSERT_TRUE(Eventually([&] { return j.client.closes.load() == 1; }));
            ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
            ASSERT_TRUE(run.finished());
            EXPECT_FALSE(run.s().hasFatalError());
            EXPECT_EQ(j.restored("/QSYS.LIB/A.FILE"), "alpha");
        }
    }
    // The client gets exactly one completion and no item. The refused old-form seek is left out of
    // this check.
    if (c.jobFails && !c.oldForm) {
        EXPECT_EQ(j.client.jobCompletes.load(), 1);
        EXPECT_TRUE(j.client.calls().empty());
    }
    if (c.event) {
        EXPECT_EQ(j.env.env.events(c.event).size(), 1u);
    }
    // Each retried code costs one wait of 120000 ms, the two-minute default. A code that is not
    // retried must cause none.
    const auto sleeps = j.clock.sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), uint64_t{120000}),
              static_cast<long>(c.jobFails ? 0 : c.mountErrors.size()));
    j.expectLibraryIdle();
}

// The chunk holds the single sequence 100, so offset 0 is the only valid one and offset 5 ends the
// job with the event. Code 20004 is waited out once and the file is then restored, while 20003
// fails the job at its first attempt.
INSTANTIATE_TEST_SUITE_P(
    Jobs, VtlJobFailures,
    ::testing::Values(FailCase{"retryable_20004_then_mounted", {20004}, 0, false, false, 0},
                      FailCase{"not_retried_20003", {20003}, 0, false, true, 0},
                      FailCase{"offset_beyond_the_last_chunk", {}, 5, false, true, 0x200001EA},
                      FailCase{"old_form_seek", {}, 0, true, true, 0}),
    [](const auto& info) { return info.param.label; });

TEST(VtlJob, AStopDuringAMountRetryEndsTheJob)
{
    VtlEnvironment env;
    // Real time is needed here: with a fake clock the wait would be over before a stop could
    // interrupt it.
    SetWaitClock(nullptr);
    TapeClientDouble client(env.env.dir().path());
    int32_t id = 0;
    ASSERT_FALSE(env.library.addVolume("V00001L6", 100, {item("/QSYS.LIB/A.FILE", "alpha")}, id).IsError());
    env.putArchive(40, "LIB/OBJ");
    env.putChunks(40, {{1, 100, 1, "V00001L6", id}});
    // Retried every two minutes, for ever as far as this test goes.
    env.faults(TapeLibraryFaults{std::vector<int32_t>(10, 20004), 0, 0, 0});
    // Declared after the client and therefore destroyed before it, which keeps the session's
    // channel alive for as long as the session.
    TapeRun run(&client);
    ASSERT_TRUE(run.startTapeJob());
    FSROpenArchive open;
    open.archiveFirstId = 2;
    open.archiveGroupId = 1;
    open.archiveId = 40;
    ASSERT_TRUE(run.peer().send(FSR_MSG_OPEN_ARCHIVE, &open, sizeof open));
    ASSERT_TRUE(Eventually([&] { return run.peer().count(FSR_MSG_SUCCESS) > 0; }));
    std::string path = "/QSYS.LIB/A.FILE";
    FSRSeekArchive_10 e;
    e.offset = 0;
    e.path = path.data();
    FSRSeekArchiveArray_10 a;
    a.count = 1;
    a.entries = &e;
    ASSERT_TRUE(run.peer().send(FSR_MSG_SEEK_TO_OFFSET_10, &a, FSR_LEN_SEEK_ARRAY_FWD));
    // The stop is sent only once the log shows the wait has begun; sent earlier, it would test a
    // different path.
    ASSERT_TRUE(Eventually([&] { return env.env.logged("Waiting for reservation (1 of"); }));
    ASSERT_TRUE(run.peer().send(FSR_MSG_STOP));
    // Well inside the two minutes of the wait; every thread is joined.
    ASSERT_TRUE(run.finished(std::chrono::seconds(60)));
    // No item was handed over, yet the client is still told once that the job is complete.
    EXPECT_TRUE(client.calls().empty());
    EXPECT_EQ(client.jobCompletes.load(), 1);
}

} // namespace
