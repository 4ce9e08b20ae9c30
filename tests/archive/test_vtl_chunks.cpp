// The virtual-tape back end's chunk lookup and open: offsets to tapes and
// sequence numbers over the archive manager's chunk lists, and the streams
// an open finds, against a real store in a temporary directory.
#include "archive/VtlFixture.h"

#include "common/FsrMessageCodes.h"
#include "common/PipelineBuffer.h"
#include "platform/store/ArchiveManagerDS.h"

#include <gtest/gtest.h>

using fsrtest::ChunkSpec;
using fsrtest::VtlEnvironment;

namespace {

// Chunk layouts and catalogue entries are written into a temporary store through VtlEnvironment,
// and the real objects read them back. VTLStreamInfo turns an offset into a sequence number and
// tapes, while VTLDataHandlerImpl finds the streams of an archive file and answers restore-head
// messages and buffer reads. Two parameterised suites carry the lookup and open cases; single
// tests follow state from one call to the next. A RecordingProxy stands where the client channel
// would be, and it must exist before the handler that is given its address.
constexpr int kBadOpen = 0x10000001;

// When ok is false, the fields after it are placeholders and are not compared.
struct Lookup {
    unsigned long long offset;
    bool ok;
    // The first chunk's starting sequence plus the offset: with a first chunk starting at 100,
    // offset 6 gives 106.
    int64_t sequence;
    // Barcodes of every chunk covering the offset, joined with commas in chunk order.
    const char* tapes;
    // Index in the stream's chunk list of the first chunk that covers the offset, counted from 0.
    unsigned long first;
};

struct ChunkCase {
    const char* label;
    std::vector<ChunkSpec> chunks;
    // Order matters: all lookups of a case run on one stream, so later ones meet the chunks that
    // earlier ones fetched.
    std::vector<Lookup> lookups;
};

class VtlChunkTable : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(VtlChunkTable, OffsetsMapToTapesAndSequences)
{
    const ChunkCase& c = GetParam();
    VtlEnvironment e;
    e.putChunks(30, c.chunks);
    ArchiveManagerDS arMgr(4711);
    VTLStreamInfo s;
    s.archiveFileId = 30;
    s.copyId = 3;
    s.arMgr = &arMgr;
    for (const Lookup& l : c.lookups) {
        // No case expects 99, so a lookup that succeeds without setting the index is caught.
        unsigned long first = 99;
        CYbError err = s.getTapeAndSequence(0, l.offset, first);
        // A wrong outcome ends the case here, because the stream's fields mean nothing to the
        // checks below unless the lookup succeeded.
        ASSERT_EQ(!err.IsError(), l.ok) << "offset " << l.offset << ": " << err.AsString(eErrorOutputOneLine);
        if (!l.ok)
            continue;
        EXPECT_EQ(s.sequence, l.sequence) << "offset " << l.offset;
        EXPECT_EQ(s.tapes, l.tapes) << "offset " << l.offset;
        EXPECT_EQ(first, l.first) << "offset " << l.offset;
    }
}

// Walks every offset of a ten-entry chunk, steps over its end and then goes back, so the lookup
// must work both when it has to fetch more and when the list already holds more than it needs.
std::vector<Lookup> firstChunkOffsets()
{
    std::vector<Lookup> out;
    for (unsigned long long o = 0; o < 10; ++o)
        out.push_back({o, true, static_cast<int64_t>(100 + o), "A", 0});
    // Offset 10 is sequence 110, the first entry of B, so the boundary belongs to the later chunk
    // alone.
    out.push_back({10, true, 110, "B", 1});
    // Going back must find A again, although the lookup before this one ended in B.
    out.push_back({3, true, 103, "A", 0});
    return out;
}

// Each chunk reads as id, first sequence, size, barcode and volume id. In two_covering_chunks A
// holds 100 to 109 and B 105 to 114: offset 6 is 106 and lies in both, offset 2 is 102 and only in
// A, offset 12 is 112 and only in B at index 1. The empty chunk Z still takes index 0 in the list,
// which is why A is expected at index 1. In beyond_the_last, offset 10 is one past the end of 100
// to 109.
INSTANTIATE_TEST_SUITE_P(
    Chunks, VtlChunkTable,
    ::testing::Values(
        ChunkCase{"first_chunk_then_next", {{1, 100, 10, "A", 1}, {2, 110, 10, "B", 2}}, firstChunkOffsets()},
        ChunkCase{"two_covering_chunks",
                  {{1, 100, 10, "A", 1}, {2, 105, 10, "B", 2}},
                  {{6, true, 106, "A,B", 0}, {2, true, 102, "A", 0}, {12, true, 112, "B", 1}}},
        // A chunk of no offsets at the base would cover every offset if its
        // last offset were computed as from + 0 - 1.
        ChunkCase{"size_zero_covers_nothing",
                  {{1, 100, 0, "Z", 1}, {2, 100, 10, "A", 2}},
                  {{3, true, 103, "A", 1}, {9, true, 109, "A", 1}}},
        ChunkCase{"out_of_order_is_damaged", {{1, 100, 10, "A", 1}, {2, 90, 10, "B", 2}}, {{15, false, 0, "", 0}}},
        // The manager answering a chunk twice would have the lookup ask for ever.
        ChunkCase{"chunk_returned_twice", {{1, 100, 10, "A", 1}, {1, 110, 10, "B", 2}}, {{15, false, 0, "", 0}}},
        ChunkCase{"beyond_the_last", {{1, 100, 10, "A", 1}}, {{10, false, 0, "", 0}}},
        ChunkCase{"no_chunks", {}, {{0, false, 0, "", 0}}}),
    [](const auto& info) { return info.param.label; });

// Offset 25 would be sequence 125, while the only chunk ends at 109. The failure must be an event
// message whose arguments can name the archive file and the offset asked for.
TEST(VtlChunks, AnOffsetBeyondTheLastChunkIsTheEventWithItsArguments)
{
    VtlEnvironment e;
    e.putChunks(30, {{1, 100, 10, "A", 1}});
    ArchiveManagerDS arMgr(4711);
    VTLStreamInfo s;
    s.archiveFileId = 30;
    s.arMgr = &arMgr;
    unsigned long first = 0;
    CYbError err = s.getTapeAndSequence(0, 25, first);
    ASSERT_TRUE(err.IsError());
    EXPECT_TRUE(FXErrorUtil::IsTypeEventMessage(err));
    // The event code is compared as an unsigned 32-bit value, whatever integer type the error
    // holds it in.
    EXPECT_EQ(static_cast<uint32_t>(err.GetValue()), 0x200001EAu);
    EXPECT_EQ(s.eventArgs[0], 30u);
    EXPECT_EQ(s.eventArgs[1], 25u);
    // The offset may be called out of range only after the manager has no more chunks to give.
    EXPECT_TRUE(s.lastChunkReceived);
}

// Follows the size of the cached chunk list: 2 after the first lookup, 3 after one further on, and
// then only the chunks of the new archive file.
TEST(VtlChunks, ChunksAreFetchedOnceAndDroppedWhenTheArchiveFileChanges)
{
    VtlEnvironment e;
    e.putChunks(30, {{1, 100, 10, "A", 1}, {2, 110, 10, "B", 2}, {3, 120, 10, "C", 3}});
    e.putChunks(31, {{7, 500, 5, "X", 4}});
    ArchiveManagerDS arMgr(4711);
    VTLStreamInfo s;
    s.archiveFileId = 30;
    s.arMgr = &arMgr;
    unsigned long first = 0;
    ASSERT_FALSE(s.getTapeAndSequence(0, 0, first).IsError());
    // The first chunk and the one after it (to see whether it covers too).
    EXPECT_EQ(s.chunks.size(), 2u);
    // Offset 21 is sequence 121, inside the third chunk's 120 to 129. The list grows by one and
    // not by three, so the first two chunks were not fetched again.
    ASSERT_FALSE(s.getTapeAndSequence(0, 21, first).IsError());
    EXPECT_EQ(s.tapes, "C");
    EXPECT_EQ(s.chunks.size(), 3u);
    // Only the id is changed and nothing is reset by hand; the next lookup has to notice it and
    // drop the old chunks.
    s.archiveFileId = 31;
    // Offset 4 is now counted from 500, giving 504, the last sequence of the five-entry chunk.
    ASSERT_FALSE(s.getTapeAndSequence(0, 4, first).IsError());
    EXPECT_EQ(s.sequence, 504);
    EXPECT_EQ(s.tapes, "X");
    // One pair means that the volumes of archive file 30 are gone; a leftover would let a later
    // mount pick a volume of the wrong archive file.
    ASSERT_EQ(s.chunkToTape.size(), 1u);
    EXPECT_EQ(s.chunkToTape[0].second, 4);
}

// ---- open ----

struct CatalogueEntry {
    uint64_t id;
    // A name such as "VTL-K7-2" makes the entry stream 2 of key "VTL-K7"; "LIB/OBJ" is opened as a
    // single stream.
    const char* objectName;
    // An entry with 0 is logged and gets no stream.
    uint64_t valid;
    // Streams belong together only within one backup job.
    uint64_t backupJob;
};

// The expected streams are compared only when result is 0, and a 0 among them is a slot whose
// stream was not found.
struct OpenCase {
    const char* label;
    std::vector<CatalogueEntry> catalogue;
    uint64_t opened;
    int result;
    std::vector<uint64_t> streams; // archive file per stream slot
    // Follows the name of the opened object and not the number of streams found, so it can be true
    // with one stream. After a refused open it is false.
    bool multi;
    // Null when the case has no log line to check.
    const char* logged;
};

class VtlOpenTable : public ::testing::TestWithParam<OpenCase> {};

TEST_P(VtlOpenTable, TheOpenFindsTheStreams)
{
    const OpenCase& c = GetParam();
    VtlEnvironment e;
    // putArchive takes the backup job before the valid flag, the reverse of the order in
    // CatalogueEntry.
    for (const CatalogueEntry& x : c.catalogue)
        e.putArchive(x.id, x.objectName, x.backupJob, x.valid);
    fsrtest::RecordingProxy proxy;
    VTLDataHandlerImpl h(&proxy);
    // Constructing the handler is enough to register it with the proxy.
    EXPECT_EQ(proxy.handler.load(), &h);
    OpenArgs_t args = fsrtest::VtlOpenArgs(c.opened);
    OpenRet_t ret;
    // Neither outcome yields 99, so an open that leaves the copy id alone fails the check.
    ret.copyId = 99;
    EXPECT_EQ(h.open(&args, &ret, fsrtest::VtlRecord(e, c.opened)), c.result);
    // A failed open must clear the copy id and not leave the caller's old value in place.
    EXPECT_EQ(ret.copyId, c.result == 0 ? 3u : 0u);
    std::vector<uint64_t> got;
    for (const VTLStreamInfo& s : h.streams())
        got.push_back(s.archiveFileId);
    if (c.result == 0) {
        EXPECT_EQ(got, c.streams);
    }
    EXPECT_EQ(h.multiStream(), c.multi);
    if (c.logged) {
        EXPECT_TRUE(e.env.logged(c.logged)) << c.logged;
    }
}

// Stream n goes to slot n - 1 in whatever order the catalogue lists the entries, so opening 42
// alone gives {0, 42}. The highest number accepted is the count of entries listed for the job:
// with two entries, "VTL-K7-2" fits and "VTL-K7-3" fails the open. An entry of job 78 is not a
// stream of an open for job 77, and an invalid stream 2 leaves just {41}.
INSTANTIATE_TEST_SUITE_P(
    Opens, VtlOpenTable,
    ::testing::Values(
        OpenCase{"single_stream", {{40, "LIB/OBJ", 1, 77}}, 40, 0, {40}, false, "Single stream aFile:40"},
        OpenCase{"multi_in_order",
                 {{41, "VTL-K7-1", 1, 77}, {42, "VTL-K7-2", 1, 77}},
                 41, 0, {41, 42}, true, "Stream 2 aFile:42"},
        OpenCase{"multi_out_of_order",
                 {{42, "VTL-K7-2", 1, 77}, {41, "VTL-K7-1", 1, 77}},
                 42, 0, {41, 42}, true, nullptr},
        OpenCase{"only_stream_2", {{42, "VTL-K7-2", 1, 77}, {43, "OTHER", 1, 77}}, 42, 0, {0, 42}, true, nullptr},
        OpenCase{"valid_flag_0",
                 {{41, "VTL-K7-1", 1, 77}, {42, "VTL-K7-2", 0, 77}},
                 41, 0, {41}, true, "aFile 42 valid:0"},
        OpenCase{"other_backup_job_is_not_a_stream",
                 {{41, "VTL-K7-1", 1, 77}, {42, "VTL-K7-2", 1, 78}},
                 41, 0, {41}, true, nullptr},
        // Only "<key>-<n>" with n from 1 to the number listed is a stream.
        OpenCase{"stream_zero",
                 {{41, "VTL-K7-1", 1, 77}, {42, "VTL-K7-0", 1, 77}},
                 41, kBadOpen, {}, false, "[VTL-K7-0], which is not stream 1 to 2"},
        OpenCase{"stream_number_huge",
                 {{41, "VTL-K7-1", 1, 77}, {42, "VTL-K7-4000000000", 1, 77}},
                 41, kBadOpen, {}, false, "[VTL-K7-4000000000]"},
        OpenCase{"stream_beyond_the_list",
                 {{41, "VTL-K7-1", 1, 77}, {42, "VTL-K7-3", 1, 77}},
                 41, kBadOpen, {}, false, "[VTL-K7-3]"},
        OpenCase{"stream_not_a_number",
                 {{41, "VTL-K7-1", 1, 77}, {42, "VTL-K7-x", 1, 77}},
                 41, kBadOpen, {}, false, "[VTL-K7-x]"},
        OpenCase{"stream_two_separators",
                 {{41, "VTL-K7-1", 1, 77}, {42, "VTL-K7--2", 1, 77}},
                 41, kBadOpen, {}, false, "[VTL-K7--2]"}),
    [](const auto& info) { return info.param.label; });

// Result 1 stands for a copy id that can't be determined, and kBadOpen for a call without
// arguments. Callers can tell the two apart.
TEST(VtlOpen, CopyIdFailuresFailTheOpenWithCopyZero)
{
    VtlEnvironment e;
    // The last argument stores the archive file with copy 0, which the open treats as no copy at
    // all.
    e.putArchive(40, "LIB/OBJ", 77, 1, 0);
    fsrtest::RecordingProxy proxy;
    VTLDataHandlerImpl h(&proxy);
    OpenRet_t ret;
    ret.copyId = 5;
    OpenArgs_t zero = fsrtest::VtlOpenArgs(40);
    EXPECT_EQ(h.open(&zero, &ret, fsrtest::VtlRecord(e, 40)), 1);
    EXPECT_EQ(ret.copyId, 0u);
    EXPECT_TRUE(e.env.logged("Unable to determine CopyID for Archive:[40]"));
    // Archive file 49 is not in the catalogue, so the open gets an empty record.
    OpenArgs_t unknown = fsrtest::VtlOpenArgs(49);
    EXPECT_EQ(h.open(&unknown, &ret, GetAfileInfoRetFW_t()), 1);
    EXPECT_EQ(h.open(nullptr, &ret, GetAfileInfoRetFW_t()), kBadOpen);
}

TEST(VtlOpen, WithoutAProxyChannelTheOpenIsRefusedAsBefore)
{
    VtlEnvironment e;
    e.putArchive(40, "LIB/OBJ");
    VTLDataHandlerImpl h(nullptr);
    OpenArgs_t args = fsrtest::VtlOpenArgs(40);
    OpenRet_t ret;
    EXPECT_EQ(h.open(&args, &ret, fsrtest::VtlRecord(e, 40)), VTLDataHandler::kNotAvailable);
    // With no channel there is nothing to serve, so the read returns 0 even when its arguments are
    // null.
    ReadBufRet_t rr;
    EXPECT_EQ(h.readBuffer(nullptr, &rr), 0);
}

// One handler is opened twice, first with two streams and then with one. A count left at 2 would
// let a loop over the streams run past a vector of size 1.
TEST(VtlOpen, EachOpenResetsTheStreamCountSoNoEntryIndexesPastTheStreams)
{
    VtlEnvironment e;
    e.putArchive(41, "VTL-K7-1");
    e.putArchive(42, "VTL-K7-2");
    e.putArchive(40, "LIB/OBJ");
    fsrtest::RecordingProxy proxy;
    VTLDataHandlerImpl h(&proxy);
    OpenArgs_t multi = fsrtest::VtlOpenArgs(41);
    OpenRet_t ret;
    ASSERT_EQ(h.open(&multi, &ret, fsrtest::VtlRecord(e, 41)), 0);
    {
        // The streams are read under the state lock, and the inner block releases it before the
        // next open.
        std::lock_guard<std::recursive_mutex> g(h.stateLock());
        EXPECT_EQ(h.streams().size(), 2u);
    }
    OpenArgs_t single = fsrtest::VtlOpenArgs(40);
    ASSERT_EQ(h.open(&single, &ret, fsrtest::VtlRecord(e, 40)), 0);
    EXPECT_EQ(h.streamCount(), 1);
    EXPECT_EQ(h.streams().size(), 1u);
}

// ---- the restore-head switch and the reader ----

TEST(VtlRestoreHead, OpenRecordsGiveTheCopyIdOnlyWhenWhole)
{
    VtlEnvironment e;
    fsrtest::RecordingProxy proxy;
    VTLDataHandlerImpl h(&proxy);
    FSROpenArchive open;
    open.copyId = 12;
    open.archiveId = 40;
    zbsDatabuf whole;
    whole.len = FSR_LEN_OPEN_ARCHIVE_FWD;
    whole.buf = &open;
    EXPECT_TRUE(h.handleRestoreHeadMessage(FSR_MSG_OPEN_ARCHIVE, &whole));
    EXPECT_EQ(h.copyId(), 12u);
    // A new value in the same record would show up in copyId() if one of the two bad messages
    // below were taken.
    open.copyId = 13;
    zbsDatabuf shortRecord;
    // Only the stated length is cut; the buffer still points to the whole record, so the refusal
    // must rest on the length.
    shortRecord.len = 24;
    shortRecord.buf = &open;
    EXPECT_FALSE(h.handleRestoreHeadMessage(FSR_MSG_OPEN_ARCHIVE, &shortRecord));
    EXPECT_FALSE(h.handleRestoreHeadMessage(FSR_MSG_OPEN_ARCHIVE, nullptr));
    EXPECT_EQ(h.copyId(), 12u);
}

// Stop and restore end are accepted without data. The old seek is refused although it carries
// data, and a close is only as good as the proxy's answer to it.
TEST(VtlRestoreHead, MessagesWithoutARowAreTakenTheOldSeekAndAFailedCloseAreNot)
{
    VtlEnvironment e;
    fsrtest::RecordingProxy proxy;
    VTLDataHandlerImpl h(&proxy);
    EXPECT_TRUE(h.handleRestoreHeadMessage(FSR_MSG_STOP, nullptr));
    EXPECT_TRUE(h.handleRestoreHeadMessage(FSR_MSG_RESTORE_END, nullptr));
    EXPECT_TRUE(e.env.logged("Unhandled message"));
    FSRSeekArchiveArray seeks;
    zbsDatabuf data;
    data.len = 16;
    data.buf = &seeks;
    EXPECT_FALSE(h.handleRestoreHeadMessage(FSR_MSG_SEEK_TO_OFFSET, &data));
    EXPECT_TRUE(e.env.logged("Processing FSR_MSG_SEEK_TO_OFFSET - not supported"));
    EXPECT_TRUE(h.handleRestoreHeadMessage(FSR_MSG_CLOSE_ARCHIVE, nullptr));
    EXPECT_EQ(proxy.closes.load(), 1);
    // The same close message now returns false, because the result of sending the tape close is
    // passed on.
    proxy.failTapeClose = true;
    EXPECT_FALSE(h.handleRestoreHeadMessage(FSR_MSG_CLOSE_ARCHIVE, nullptr));
    EXPECT_TRUE(e.env.logged("Failed send tape close message"));
}

// A return of 1 means that a buffer was delivered, and 0 that there is none.
TEST(VtlRestoreHead, TheReaderGetsOneCloseBufferOnceTheClientIsDone)
{
    VtlEnvironment e;
    fsrtest::RecordingProxy proxy;
    VTLDataHandlerImpl h(&proxy);
    ReadBufArgs_t args;
    ReadBufRet_t ret;
    ASSERT_EQ(h.readBuffer(&args, &ret), 1);
    EXPECT_EQ(ret.type, static_cast<uint32_t>(PL_FS_CLOSE_AFILE));
    EXPECT_EQ(ret.length, 0u);
    // The close buffer has length 0, yet its pointer must be set.
    EXPECT_NE(ret.buffer, nullptr);
    EXPECT_EQ(ret.error, 0);
    EXPECT_EQ(h.freeBuffer(nullptr, nullptr), 0);
    proxy.failServe = true;
    // A fresh result shows that a failed read writes no buffer into it.
    ReadBufRet_t untouched;
    EXPECT_EQ(h.readBuffer(&args, &untouched), 0);
    EXPECT_EQ(untouched.buffer, nullptr);
    EXPECT_TRUE(e.env.logged("Failed processing messages from client"));
}

} // namespace
