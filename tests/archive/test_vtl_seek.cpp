// Seek requests of a virtual-tape restore become tape-restore requests to
// the IBM i client: tapes, sequence numbers and drives per stream, the
// metadata of each entry, and what ends the message.
#include "archive/VtlFixture.h"

#include "common/FsrMessageCodes.h"
#include "common/FsrRecords.h"
#include "platform/messaging/CNMessageBase.h"
#include "platform/messaging/CZbNetwork.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

using fsrtest::FakeWaitClock;
using fsrtest::VtlEnvironment;

namespace {

// Builds the serialized metadata of one entry. The command goes into field 1 in every case; the
// stream count (0x16) and stream number (0x17) are written together with field 10, and only when
// multi is set. With multi false the last two arguments are ignored, so the handler is told
// nothing about streams.
std::string metadata(int64_t command, bool multi, int64_t count, int64_t number)
{
    CNMessageBase meta(0x65, 0x5d);
    CNMessageBase& block = meta.setObject(0x33, 0x65, 0x79);
    block.setint64(1, command);
    if (multi) {
        block.setint64(10, 1);
        block.setint64(0x16, count);
        block.setint64(0x17, number);
    }
    return meta.serialize();
}

// One seek request as the tests write it. It owns the strings that the message records merely
// point into, so the vector has to stay alive and unchanged while the handler works.
struct Entry {
    uint64_t offset;
    std::string path;
    std::string meta; // "" for none
    uint64_t flags = 0;
};

// Sends one version-10 seek message made of the entries.
bool seek(VTLDataHandlerImpl& h, std::vector<Entry>& entries)
{
    // Sized once, before any address is taken: the array below keeps a pointer into this storage,
    // which a later growth would move.
    std::vector<FSRSeekArchive_10> records(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        records[i].offset = entries[i].offset;
        records[i].path = entries[i].path.data();
        records[i].flags = entries[i].flags;
        // An entry without metadata is sent as a null pointer, not as an empty string.
        records[i].metadata = entries[i].meta.empty() ? nullptr : entries[i].meta.data();
    }
    FSRSeekArchiveArray_10 array;
    array.count = static_cast<uint32_t>(records.size());
    array.entries = records.data();
    zbsDatabuf data;
    // The length covers the array record alone; the entries are reached through its pointer and
    // counted by its count.
    data.len = FSR_LEN_SEEK_ARRAY_FWD;
    data.buf = &array;
    bool ok = h.handleRestoreHeadMessage(FSR_MSG_SEEK_TO_OFFSET_10, &data);
    // The flags the handler left in the records go back to the caller, also when the message
    // failed.
    for (size_t i = 0; i < entries.size(); ++i)
        entries[i].flags = records[i].flags;
    return ok;
}

// Catches the events the handler raises by installing itself as the process-wide instance for its
// own lifetime, so it has to exist before the seek and only one can be in use at a time. The codes
// pile up, while args holds those of the last event only.
class RecordingEvents : public ISendEventInterface {
public:
    RecordingEvents() { ISendEventInterface::SetInstance(this); }
    ~RecordingEvents() override { ISendEventInterface::SetInstance(nullptr); }
    void send(const CYbError& error, long long, const std::vector<uint64_t>& a) override
    {
        codes.push_back(static_cast<uint32_t>(error.GetValue()));
        args = a;
    }
    std::vector<uint32_t> codes;
    std::vector<uint64_t> args;
};

// Volumes V00001L6 (100-109), V00002L6 (110-119) for stream 1 (archive 41,
// "VTL-K7-1"), W00001L6 (200-219) for stream 2 (archive 42); archive 40 is a
// single-stream archive on the V volumes.
struct SeekFixture {
    // The volumes come first because the chunks refer to the ids that addVolume returns.
    SeekFixture()
    {
        v1 = e.addVolume("V00001L6", 100, 10);
        v2 = e.addVolume("V00002L6", 110, 10);
        w1 = e.addVolume("W00001L6", 200, 20);
        e.putArchive(40, "LIB/OBJ");
        e.putArchive(41, "VTL-K7-1");
        e.putArchive(42, "VTL-K7-2");
        // Archives 40 and 41 share the layout: offsets 0-9 lie on V00001L6 and 10-19 on V00002L6.
        // An offset becomes a sequence number by its distance from the start of its chunk, so
        // offset 12 is 2 into the second chunk: 110 + 2 = 112.
        for (uint64_t id : {40, 41})
            e.putChunks(id, {{1, 100, 10, "V00001L6", v1}, {2, 110, 10, "V00002L6", v2}});
        // Stream 2 has one chunk for all of offsets 0-19, so the same offset 12 is sequence number
        // 212 here.
        e.putChunks(42, {{5, 200, 20, "W00001L6", w1}});
        h.setMountLimits(VTLMountLimits{});
        h.setSubclientDirectory(e.env.dir().path());
    }
    // Opens an archive in the two steps a restore takes: open() hands out a copy id, and the
    // open-archive message then has to carry that id. The method returns void because the ASSERT
    // macros need it; a failed one leaves this method, not the test that called it.
    void open(uint64_t id)
    {
        OpenArgs_t args = fsrtest::VtlOpenArgs(id);
        OpenRet_t ret;
        ASSERT_EQ(h.open(&args, &ret, fsrtest::VtlRecord(e, id)), 0);
        FSROpenArchive rec;
        rec.copyId = ret.copyId;
        rec.archiveId = id;
        zbsDatabuf data;
        data.len = FSR_LEN_OPEN_ARCHIVE_FWD;
        data.buf = &rec;
        ASSERT_TRUE(h.handleRestoreHeadMessage(FSR_MSG_OPEN_ARCHIVE, &data));
    }
    // Barcode of the volume now in the drive with this serial, looked up in a fresh copy of the
    // library state. An unknown drive and an empty one both give "".
    std::string inDrive(const std::string& serial)
    {
        TapeLibraryState s = e.state();
        TapeDriveRecord* d = s.driveBySerial(serial);
        TapeVolumeRecord* v = d ? s.volume(d->volume) : nullptr;
        return v ? v->barcode : "";
    }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // handler goes while the proxy it points to, the clock and the environment still exist.
    VtlEnvironment e;
    FakeWaitClock clock;
    fsrtest::RecordingProxy proxy;
    VTLDataHandlerImpl h{&proxy};
    int32_t v1 = 0, v2 = 0, w1 = 0;
};

// Two entries on different volumes must give two separate calls, in the order of the entries.
// Offset 0 is the start of the first chunk, number 100; offset 12 falls in the second, number 112.
TEST(VtlSeek, EachEntryIsOneTapeRestoreWithTheVolumeMounted)
{
    {
        SeekFixture f;
        f.open(40);
        std::vector<Entry> entries = {{0, "/QSYS.LIB/A.LIB", ""}, {12, "/QSYS.LIB/B.LIB", ""}};
        ASSERT_TRUE(seek(f.h, entries));
        auto calls = f.proxy.calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].tapes, std::vector<std::string>{"V00001L6"});
        EXPECT_EQ(calls[0].sequences, std::vector<int64_t>{100});
        EXPECT_EQ(calls[0].path, "/QSYS.LIB/A.LIB");
        EXPECT_EQ(calls[0].command, 0);
        EXPECT_EQ(calls[1].tapes, std::vector<std::string>{"V00002L6"});
        EXPECT_EQ(calls[1].sequences, std::vector<int64_t>{112});
        ASSERT_EQ(calls[1].drives.size(), 1u);
        EXPECT_EQ(f.inDrive(calls[1].drives[0]), "V00002L6");
        EXPECT_TRUE(f.e.env.logged("Found 1 filters for path [/QSYS.LIB/B.LIB]"));
        EXPECT_EQ(f.proxy.jobCompletes.load(), 0);
        // Two volumes were mounted one after the other, yet a single stream holds a single
        // reservation.
        EXPECT_EQ(f.e.state().activeReservations(), 1u);
        // A volume already mounted for the stream is not mounted again.
        std::vector<Entry> again = {{15, "/QSYS.LIB/C.LIB", ""}};
        ASSERT_TRUE(seek(f.h, again));
        EXPECT_EQ(f.clock.sleeps().size(), 2u) << "one pause per mount, two mounts";
    }
}

// Uses a handler and a proxy of its own inside a block, so that the destructor has run before the
// drives are looked at; the fixture only supplies the library.
TEST(VtlSeek, TheHandlersEndEmptiesTheDrives)
{
    SeekFixture f;
    {
        fsrtest::RecordingProxy proxy;
        VTLDataHandlerImpl h(&proxy);
        h.setMountLimits(VTLMountLimits{});
        OpenArgs_t args = fsrtest::VtlOpenArgs(41);
        OpenRet_t ret;
        ASSERT_EQ(h.open(&args, &ret, fsrtest::VtlRecord(f.e, 41)), 0);
        // The stream count of 2 in the metadata makes the handler take a drive for each stream,
        // hence the two reservations below.
        std::vector<Entry> entries = {{3, "/QSYS.LIB/A.LIB", metadata(1, true, 2, 1)}};
        ASSERT_TRUE(seek(h, entries));
        EXPECT_EQ(f.e.state().activeReservations(), 2u);
        EXPECT_EQ(proxy.handler.load(), &h);
    }
    // Volume 0 marks an empty drive.
    for (const TapeDriveRecord& d : f.e.state().drives)
        EXPECT_EQ(d.volume, 0) << d.serial;
    EXPECT_EQ(f.e.state().activeReservations(), 0u);
}

TEST(VtlSeek, PrivateAuthoritiesMoveFromTheCommandToTheFlags)
{
    SeekFixture f;
    f.open(40);
    // Command 0x11 is 0x10 plus command 1. The client must get the bare 1, and the flags gain
    // 0x400 beside the 0x2 already there: 0x402.
    std::vector<Entry> entries = {{1, "/QSYS.LIB/A.LIB", metadata(0x11, false, 0, 0), 0x2}};
    ASSERT_TRUE(seek(f.h, entries));
    auto calls = f.proxy.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command, 1);
    EXPECT_EQ(calls[0].flags, 0x402u);
    EXPECT_TRUE(f.e.env.logged("PVTAUT is set to *YES"));
}

TEST(VtlSeek, EachStreamMountsTheVolumeOfItsOwnFirstChunk)
{
    SeekFixture f;
    f.open(41);
    // Offset 12 is on the second chunk of stream 1 and the first of stream 2.
    std::vector<Entry> entries = {{12, "/QSYS.LIB/A.LIB", metadata(2, true, 2, 1)}};
    ASSERT_TRUE(seek(f.h, entries));
    auto calls = f.proxy.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tapes, (std::vector<std::string>{"V00002L6", "W00001L6"}));
    // Each stream counts from its own chunk: 110 + (12 - 10) = 112 for stream 1 and 200 + 12 = 212
    // for stream 2. Tapes, sequences and drives are parallel lists, one place per stream.
    EXPECT_EQ(calls[0].sequences, (std::vector<int64_t>{112, 212}));
    ASSERT_EQ(calls[0].drives.size(), 2u);
    EXPECT_NE(calls[0].drives[0], calls[0].drives[1]);
    EXPECT_EQ(f.inDrive(calls[0].drives[0]), "V00002L6");
    EXPECT_EQ(f.inDrive(calls[0].drives[1]), "W00001L6");
    // An entry without metadata keeps the stream count of the one before.
    std::vector<Entry> plain = {{13, "/QSYS.LIB/B.LIB", ""}};
    ASSERT_TRUE(seek(f.h, plain));
    EXPECT_EQ(f.proxy.calls().back().tapes.size(), 2u);
}

// One way for a seek to fail: the archive to open, the offset and metadata of the failing entry,
// the log text expected, and whether an event is raised as well.
struct StopCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* label;
    uint64_t opened;
    uint64_t offset;
    std::string meta;
    const char* logged;
    bool event;
};

class VtlSeekStops : public ::testing::TestWithParam<StopCase> {};

// The second entry has a valid offset and would succeed alone, so an empty list of calls shows
// that the first failure ends the whole message. The client must be told exactly once that the job
// is over.
TEST_P(VtlSeekStops, TheMessageStopsTheClientHearsTheJobIsOver)
{
    const StopCase& c = GetParam();
    SeekFixture f;
    RecordingEvents events;
    f.open(c.opened);
    std::vector<Entry> entries = {{c.offset, "/QSYS.LIB/A.LIB", c.meta}, {0, "/QSYS.LIB/NEVER.LIB", ""}};
    EXPECT_FALSE(seek(f.h, entries));
    EXPECT_TRUE(f.proxy.calls().empty()) << "nothing sent, the later entry neither";
    EXPECT_EQ(f.proxy.jobCompletes.load(), 1);
    EXPECT_TRUE(f.e.env.logged(c.logged)) << c.logged;
    if (c.event) {
        EXPECT_EQ(events.codes, std::vector<uint32_t>{0x200001EA});
        // The event names the archive and the offset that could not be placed, 40 and 50 in the
        // first case.
        EXPECT_EQ(events.args, (std::vector<uint64_t>{c.opened, c.offset}));
    } else {
        EXPECT_TRUE(events.codes.empty());
    }
}

// Archive 40 ends at offset 19, so 50 has no tape. Archive 41 has two streams, so a count of 3 and
// a count of 0 are both refused, with a log line but no event.
INSTANTIATE_TEST_SUITE_P(
    Stops, VtlSeekStops,
    ::testing::Values(StopCase{"beyond_the_last_chunk", 40, 50, "", "to tape serial and sequence number", true},
                      StopCase{"stream_count_not_the_streams_found", 41, 1, metadata(0, true, 3, 1),
                               "Expected 2 stream got 3", false},
                      StopCase{"stream_count_zero", 41, 1, metadata(0, true, 0, 1), "Expected 2 stream got 0",
                               false}),
    [](const auto& info) { return info.param.label; });

TEST(VtlSeek, SeekArraysAreCheckedBeforeUse)
{
    SeekFixture f;
    f.open(40);
    FSRSeekArchive_10 one;
    FSRSeekArchiveArray_10 tooMany;
    // One above the limit, with a single record behind the pointer: the count has to be refused
    // before the entries are read.
    tooMany.count = VTLDataHandlerImpl::kMaxSeekEntries + 1;
    tooMany.entries = &one;
    FSRSeekArchiveArray_10 noEntries;
    // Claims three entries but is given no pointer to them.
    noEntries.count = 3;
    FSRSeekArchiveArray_10 noPath;
    noPath.count = 1;
    noPath.entries = &one;
    for (FSRSeekArchiveArray_10* a : {&tooMany, &noEntries, &noPath}) {
        zbsDatabuf data;
        data.len = FSR_LEN_SEEK_ARRAY_FWD;
        data.buf = a;
        EXPECT_FALSE(f.h.handleRestoreHeadMessage(FSR_MSG_SEEK_TO_OFFSET_10, &data));
    }
    zbsDatabuf shortRecord;
    shortRecord.len = 8;
    shortRecord.buf = &noPath;
    EXPECT_FALSE(f.h.handleRestoreHeadMessage(FSR_MSG_SEEK_TO_OFFSET_10, &shortRecord));
    EXPECT_TRUE(f.proxy.calls().empty());
}

// The callback runs inside the seek and waits for the client thread, so the mount request must be
// served while the restore call is still in progress. Were it held back until the seek returned,
// neither thread could go on.
TEST(VtlSeek, AClientMountRequestDuringATapeRestoreIsServed)
{
    SeekFixture f;
    f.open(40);
    // Starts as an error, so a request that was not made cannot pass for one that succeeded.
    CYbError mounted = FXErrorUtil::ErrorErrNo(FXLOC, 1, "not asked");
    f.proxy.onRestore = [&](const fsrtest::TapeRestoreCall&) {
        // The client, on the channel's thread, reaches the end of V00001.
        ClTapeInfoMsg request("V00002");
        std::thread client([&] { mounted = f.proxy.handler.load()->handleTapeMountMessage(&request); });
        client.join();
        return CYbError();
    };
    // Offset 9 is the last one on V00001L6 (sequence number 109), so the object runs on into the
    // next volume.
    std::vector<Entry> entries = {{9, "/QSYS.LIB/SPAN.LIB", ""}};
    ASSERT_TRUE(seek(f.h, entries));
    EXPECT_FALSE(mounted.IsError()) << mounted.AsString(eErrorOutputOneLine);
    const std::string drive = f.proxy.calls()[0].drives[0];
    EXPECT_EQ(f.inDrive(drive), "V00002L6") << "exchanged in the same drive";
}

// A link to another file is put where the handler will write its list. The list must end up as a
// regular file in place of the link, with the link's target unchanged.
TEST(VtlSeek, TheUserProfileTapeListIsWrittenWithoutFollowingALink)
{
    SeekFixture f;
    f.open(40);
    const std::string victim = f.e.env.dir().sub("victim");
    { std::ofstream(victim) << "keep"; }
    const std::string list = f.e.env.dir().sub("USRPRF_Tapes.zbf");
    ASSERT_EQ(::symlink(victim.c_str(), list.c_str()), 0);
    std::vector<Entry> entries = {{4, "/QSYS.LIB/*ALL - Security Attributes", ""}};
    ASSERT_TRUE(seek(f.h, entries));
    struct stat st;
    // lstat looks at the name itself; stat would follow a link that was still there and report its
    // target as a regular file.
    ASSERT_EQ(::lstat(list.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    std::stringstream text, kept;
    text << std::ifstream(list).rdbuf();
    kept << std::ifstream(victim).rdbuf();
    // Barcode and sequence number: offset 4 on the first volume is 100 + 4.
    EXPECT_EQ(text.str(), "V00001L6:104");
    EXPECT_EQ(kept.str(), "keep");
    EXPECT_EQ(f.proxy.calls().size(), 1u);
}

TEST(VtlSeek, ACloseClearsTheTapesOfTheStreams)
{
    SeekFixture f;
    f.open(40);
    std::vector<Entry> entries = {{4, "/QSYS.LIB/A.LIB", ""}};
    ASSERT_TRUE(seek(f.h, entries));
    EXPECT_EQ(f.h.streams()[0].tapes, "V00001L6");
    // The close message is accepted without a data buffer.
    EXPECT_TRUE(f.h.handleRestoreHeadMessage(FSR_MSG_CLOSE_ARCHIVE, nullptr));
    EXPECT_EQ(f.h.streams()[0].tapes, "");
}

} // namespace
