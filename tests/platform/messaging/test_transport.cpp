// The messaging connection: every record through the real transport, hostile
// frames, time-outs and concurrent use.
#include "common/FsrMessageCodes.h"
#include "common/FsrRecords.h"
#include "platform/messaging/CZbNetwork.h"
#include "platform/messaging/MessageCodec.h"

#include <endian.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Casts away const so that a literal can be assigned to the text fields of the records. Nothing
// may write through such a pointer, because changing a string literal is undefined behaviour.
char* S(const char* s) { return const_cast<char*>(s); }

// One message to send. The record pointer is borrowed from a Samples object, and length is the
// size handed to the sender. Without a check function, a fixed-size record is compared only by its
// encoded form.
struct Sample {
    const char* label;
    uint64_t code;
    const void* record;
    size_t length;
    std::function<void(const void*)> check;  // extra checks on the received record
};

// Records with every kind of field: numbers at their limits, null and empty
// texts, names with odd bytes, arrays of several entries and of none.
struct Samples {
    FSRInitData init;
    FSRInitDataVer2 init2;
    FSRSetParams params;
    FSRSrcPath src;
    FSRDestPath dest;
    FSROpenArchive open;
    FSRPreOpenArchive preOpen;
    // Raw bytes in place of a struct: the fixed part plus ten trailing bytes, the same ten that
    // the constructor stores as a count at offset 80.
    unsigned char chunk[FSR_LEN_OPEN_CHUNK_FIXED + 10];
    FSRSeekArchive seeks[3];
    FSRSeekArchiveArray seekArray;
    FSRSeekArchive_10 seeks10[2];
    FSRSeekArchiveArray_10 seekArray10;
    FSRSeekArchive_10_V2 seeks10v2[2];
    FSRSeekArchiveArray_10_V2 seekArray10v2;
    FSRNasSeekArchiveArray nas;
    FSRSnapSrcPath snap;
    FSRSnapSrcPath snapItems[2];
    FSRSnapSrcPathArray snapArray;
    FSRMetaDataFolder meta;
    FSRErrorReport err;
    FSRRestoreItem item;
    FSRProgressReport_5_9 prog;
    FSRProgressReport_11_14 prog2;
    FSRProbeRstHead probe;
    FSRArchiveId archiveId;
    FSRArchiveFileId fileIds[2];
    FSRArchFileIdArray fileIdArray;
    FSRVirtualServerRestoreInfo vsInfo;
    FSRVirtualServerRestoreEnd vsEnd;
    FSRDistributedTaskId task;
    // A copy that stopped at the zero byte would lose the last three of these seven bytes.
    unsigned char jobStart[7] = {1, 2, 3, 0, 5, 6, 7};

    // The array records point at sibling members, for example seekArray.entries at seeks, so a
    // copied Samples would still refer to the arrays of its source. Fields left unassigned matter
    // too: the checks in all() expect optionString2 and the name of seeks[1] to be null.
    Samples()
    {
        init.fenwoldNumber = 2;
        init.appNumber = 77;
        init.appType = 29;
        init.copyId = 1;
        init.sequenceNumber = ~0ULL;
        init.jobId = -5;
        init.sourceMachine = S("src-host");
        // Empty here, while optionString2 stays null. The check in all() expects the two to remain
        // distinct after the trip.
        init.destMachine = S("");
        init.subClient = S("default");
        init.numFiles = 123456789012ULL;
        init.optionString1 = S("one");
        init.optionName = S("for qnrestore file extension");
        init.optionValue = S(".rst");
        // Only the top bit is set, so a sign or width mistake on the way would change the value.
        init.reserved152 = 0x8000000000000000ULL;
        init.reservedString = S("key1=value1;key2=\"with ; inside\"");
        init2.sourceClientId = 3;
        init2.destClientId = 3;
        init2.bkpType = 2;
        init2.SnapRestore = 1;
        params.destPath = S("/restore/dest dir");
        params.numSrcPaths = 4;
        params.options = 0x2000020;
        src.index = 3;
        src.stripLevel = 2;
        // The text mixes a space, newlines and two-byte UTF-8 sequences. The letter t may follow
        // the escape directly because it is not a hexadecimal digit.
        src.path = S("/data/with space/\nnewline/\xc3\xa9t\xc3\xa9");
        dest.destId = 9;
        dest.destPath = S("/mnt/x");
        open.copyId = 2;
        open.archiveFirstId = 10;
        open.archiveGroupId = 11;
        open.archiveId = 12;
        open.reserved8 = 0xDEADBEEF;
        preOpen.archiveFileType = -5;
        preOpen.reserved24 = 99;
        // The chunk is a byte array, so its numbers are placed with memcpy to avoid unaligned
        // access through a cast pointer. The fill below covers bytes 96 to 105, which ends exactly
        // at the end of the array when FSR_LEN_OPEN_CHUNK_FIXED is 96. If that constant changes,
        // these literal offsets have to be reconsidered with it.
        std::memset(chunk, 0, sizeof chunk);
        uint64_t chunkId = 0xABCDEF;
        uint32_t extra = 10;
        std::memcpy(chunk + 32, &chunkId, 8);
        std::memcpy(chunk + 80, &extra, 4);
        std::memset(chunk + 96, 0xEE, 10);
        // Gives offsets 1000, 2000 and 3000, with the flag 0x100 on the middle entry alone.
        // Distinct values let the check notice entries that were swapped or repeated. The middle
        // entry gets no name, which puts a null text between two real ones.
        for (int i = 0; i < 3; ++i) {
            seeks[i].offset = 1000 * (i + 1);
            seeks[i].ver = i;
            seeks[i].flags = i == 1 ? 0x100 : 0;
        }
        seeks[0].name = S("/a");
        seeks[2].name = S("/c");
        seekArray.count = 3;
        seekArray.entries = seeks;
        seeks10[0].path = S("\\with\\backslash");
        seeks10[0].linkname = S("/link");
        seeks10[0].metadata = S("meta");
        seeks10[0].linkValue = 1700000000;
        // Needs 41 bits, so a size squeezed through a 32-bit field would arrive as 0.
        seeks10[1].size = 1ULL << 40;
        seeks10[1].flags = 0x800;
        seekArray10.count = 2;
        seekArray10.entries = seeks10;
        seeks10v2[0].base.path = S("/%CACHEDB%/x");
        seeks10v2[0].extra.backupCtime = 1600000000;
        seeks10v2[1].extra.extraValue3 = 3;
        seekArray10v2.count = 2;
        seekArray10v2.entries = seeks10v2;
        snap.forwardMarker = 1;
        snap.path = S("/snap/src");
        snap.reserved72 = 72;
        snapItems[0].path = S("/s1");
        snapItems[1].reserved0 = 5;
        snapArray.count = 2;
        snapArray.items = snapItems;
        snapArray.reserved8 = 8;
        meta.requestId1 = 1;
        meta.requestId2 = 2;
        meta.folder = S("");
        err.nodeNumLow = 1;
        err.errorValue = 2;
        err.archiveFileId.archiveId = 12;
        err.offset = 1ULL << 33;
        err.path = S("/failed/item");
        err.nodeNumHigh = 3;
        item.isDir = 0x4000;
        item.name = S("/cur/item");
        item.count = 1;
        item.errorCode = 0x1700003e;
        prog.reportId = 4;
        prog.jobId = 5;
        prog.subClient = S("sc");
        prog.bytes = 1ULL << 50;
        prog.reportKind = -1;
        // Has to come after prog is filled, so that the nested part carries its values. The next
        // line then changes only the copy to 1, and prog keeps its reportKind of -1 for its own
        // sample.
        prog2.base = prog;
        prog2.base.reportKind = 1;
        prog2.objectsProcessed = 17;
        prog2.numFilesToRestore2 = 18;
        probe.numSeekMsgs = -1;
        probe.requestFlags = 1;
        archiveId.archiveId = 66;
        fileIds[0].archiveId = 1;
        fileIds[1].archiveGroupId = 2;
        fileIdArray.count = 2;
        fileIdArray.entries = fileIds;
        vsInfo.flags = 3;
        vsInfo.vmName = S("vm");
        vsEnd.status = 1;
        task.taskId = -7;
    }

    // Builds the list of messages for the round trip. The entries point into this object, which
    // must therefore outlive the returned vector and stay unchanged while it is in use. A new
    // record type needs a member, its values in the constructor and a row here.
    std::vector<Sample> all()
    {
        std::vector<Sample> v = {
            {"init", FSR_MSG_INIT_DATA, &init, sizeof init,
             [](const void* r) {
                 auto* p = static_cast<const FSRInitData*>(r);
                 EXPECT_EQ(p->jobId, -5);
                 EXPECT_STREQ(p->destMachine, "");
                 EXPECT_EQ(p->optionString2, nullptr);
                 EXPECT_STREQ(p->reservedString, "key1=value1;key2=\"with ; inside\"");
                 EXPECT_EQ(p->reserved152, 0x8000000000000000ULL);
             }},
            {"init2", FSR_MSG_INIT_DATA_VER2, &init2, sizeof init2, nullptr},
            {"params", FSR_MSG_SET_PARAMS, &params, sizeof params,
             [](const void* r) {
                 auto* p = static_cast<const FSRSetParams*>(r);
                 EXPECT_STREQ(p->destPath, "/restore/dest dir");
                 EXPECT_EQ(p->options, 0x2000020u);
             }},
            {"src", FSR_MSG_SRC_PATH, &src, FSR_LEN_SRC_PATH,
             [](const void* r) {
                 EXPECT_STREQ(static_cast<const FSRSrcPath*>(r)->path, "/data/with space/\nnewline/\xc3\xa9t\xc3\xa9");
             }},
            {"dest", FSR_MSG_DEST_PATH, &dest, sizeof dest, nullptr},
            {"open", FSR_MSG_OPEN_ARCHIVE, &open, FSR_LEN_OPEN_ARCHIVE_FWD,
             [](const void* r) {
                 auto* p = static_cast<const FSROpenArchive*>(r);
                 EXPECT_EQ(p->archiveId, 12u);
                 EXPECT_EQ(p->reserved8, 0xDEADBEEFu);  // unread bytes travel unchanged
             }},
            {"preopen", FSR_MSG_PRE_OPEN_ARCHIVE, &preOpen, sizeof preOpen,
             [](const void* r) {
                 auto* p = static_cast<const FSRPreOpenArchive*>(r);
                 EXPECT_EQ(p->archiveFileType, -5);
                 EXPECT_EQ(p->options, nullptr);
             }},
            {"chunk", FSR_MSG_OPEN_CHUNK, chunk, sizeof chunk, nullptr},
            {"seek", FSR_MSG_SEEK_TO_OFFSET, &seekArray, FSR_LEN_SEEK_ARRAY_FWD,
             [](const void* r) {
                 auto* p = static_cast<const FSRSeekArchiveArray*>(r);
                 // A failed ASSERT returns from this lambda only. That keeps the indexing below
                 // away from an array that is too short, while the calling test carries on and
                 // still frees the message.
                 ASSERT_EQ(p->count, 3u);
                 EXPECT_STREQ(p->entries[0].name, "/a");
                 EXPECT_EQ(p->entries[1].name, nullptr);
                 EXPECT_EQ(p->entries[1].flags, 0x100u);
                 EXPECT_EQ(p->entries[2].offset, 3000u);
             }},
            {"seek10", FSR_MSG_SEEK_TO_OFFSET_10, &seekArray10, FSR_LEN_SEEK_ARRAY_FWD,
             [](const void* r) {
                 auto* p = static_cast<const FSRSeekArchiveArray_10*>(r);
                 ASSERT_EQ(p->count, 2u);
                 EXPECT_STREQ(p->entries[0].metadata, "meta");
                 EXPECT_EQ(p->entries[1].size, 1ULL << 40);
             }},
            {"seek10v2", FSR_MSG_SEEK_TO_OFFSET_10_V2, &seekArray10v2, 16,
             [](const void* r) {
                 auto* p = static_cast<const FSRSeekArchiveArray_10_V2*>(r);
                 ASSERT_EQ(p->count, 2u);
                 EXPECT_EQ(p->entries[0].extra.backupCtime, 1600000000u);
                 EXPECT_EQ(p->entries[1].extra.extraValue3, 3u);
             }},
            {"nas-empty", FSR_MSG_NAS_SEEK_ARCHIVE, &nas, sizeof nas,
             [](const void* r) {
                 auto* p = static_cast<const FSRNasSeekArchiveArray*>(r);
                 // No entries were set, so this covers an array of length zero: it has to come
                 // back with a null pointer as well as a zero count.
                 EXPECT_EQ(p->count, 0u);
                 EXPECT_EQ(p->entries, nullptr);
             }},
            {"snap", FSR_MSG_SNAP_SRC_PATH, &snap, FSR_LEN_SNAP_SRC_PATH_FWD, nullptr},
            {"snaparray", FSR_MSG_SNAP_SRC_PATH_ARRAY, &snapArray, FSR_LEN_SNAP_SRC_PATH_ARRAY_FWD,
             [](const void* r) {
                 auto* p = static_cast<const FSRSnapSrcPathArray*>(r);
                 ASSERT_EQ(p->count, 2u);
                 EXPECT_STREQ(p->items[0].path, "/s1");
                 EXPECT_EQ(p->items[1].reserved0, 5u);
             }},
            {"getmeta", FSR_GET_META_DATA_FOLDER, &meta, FSR_LEN_META_DATA_FOLDER, nullptr},
            {"meta", FSR_META_DATA_FOLDER, &meta, FSR_LEN_META_DATA_FOLDER, nullptr},
            {"errreport", FSR_MSG_ERROR_REPORT, &err, FSR_LEN_ERROR_REPORT, nullptr},
            {"errreport70", FSR_MSG_ERROR_REPORT_7_0, &err, FSR_LEN_ERROR_REPORT,
             [](const void* r) { EXPECT_STREQ(static_cast<const FSRErrorReport*>(r)->path, "/failed/item"); }},
            {"item", FSR_MSG_RESTORE_ITEM, &item, FSR_LEN_RESTORE_ITEM, nullptr},
            {"progress", FSR_MSG_PROGRESS_REPORT_5_9, &prog, FSR_LEN_PROGRESS_5_9,
             [](const void* r) { EXPECT_EQ(static_cast<const FSRProgressReport_5_9*>(r)->reportKind, -1); }},
            {"progress2", FSR_MSG_PROGRESS_REPORT_11_14, &prog2, FSR_LEN_PROGRESS_11_14, nullptr},
            {"probe", FSR_MSG_PROBE_RST_HEAD, &probe, FSR_LEN_PROBE_RST_HEAD,
             [](const void* r) { EXPECT_EQ(static_cast<const FSRProbeRstHead*>(r)->numSeekMsgs, -1); }},
            {"archiveid", FSR_MSG_ARCHIVE_ID, &archiveId, sizeof archiveId, nullptr},
            {"fileids", FSR_MSG_ARCHFILES_ENDING_IN_CHUNK, &fileIdArray, sizeof fileIdArray, nullptr},
            {"vsinfo", FSR_MSG_RESTORE_VSRESTOREINFO2, &vsInfo, sizeof vsInfo, nullptr},
            {"vsend", FSR_MSG_RESTORE_VSRESTORE_END, &vsEnd, sizeof vsEnd, nullptr},
            {"taskid", FSR_MSG_DISTRIBUTED_TASKID, &task, sizeof task,
             [](const void* r) { EXPECT_EQ(static_cast<const FSRDistributedTaskId*>(r)->taskId, -7); }},
            {"jobstart", FSR_JOB_START, jobStart, sizeof jobStart, nullptr},
            {"jobend-empty", FSR_JOB_END, nullptr, 0, nullptr},
        };
        // These codes travel without a record, so they share one label and are told apart in
        // failure output by the code in the trace. The braced list needs a single element type, so
        // a code added here must have the same type as the others.
        for (uint64_t code : {FSR_MSG_CLOSE_ARCHIVE, FSR_MSG_RESTORE_END, FSR_MSG_SUCCESS, FSR_MSG_RESTART_INFO,
                              FSR_MSG_FAILURE, FSR_MSG_READ_ALL, FSR_MSG_WAIT_ARCHIVE_CLOSED,
                              FSR_MSG_REBOOT_REQUIRED, FSR_MSG_HI_WATER_MARK, FSR_MSG_LO_WATER_MARK, FSR_MSG_STOP,
                              FSR_MSG_KEEPALIVE, FSR_MSG_JOB_FAILURE, FSR_MSG_START_VM_REPLICATION})
            v.push_back({"no-record", code, nullptr, 0, nullptr});
        return v;
    }
};

// Turns a record into its body bytes. Two copies of a record hold different pointers to equal
// texts, so comparing the structs byte by byte would fail, while their encoded forms can be
// compared directly.
std::vector<unsigned char> encode(uint64_t code, const void* rec, size_t len)
{
    std::vector<unsigned char> body;
    // EXPECT is used because the ASSERT macros need a function that returns void. After a failure
    // the body is still returned, and the test is already marked as failed.
    EXPECT_EQ(ZbMessageCodec::Encode(code, rec, len, body), ZbMessageCodec::Result::Ok) << ZBS_PRIM_STRING(code);
    return body;
}

enum class Transport { Socket, InProcess };

// Runs the same test bodies once over a socket pair and once over an in-process pair, so behaviour
// that differs between the two shows up as a failure under one parameter.
class TransportRoundTrip : public ::testing::TestWithParam<Transport> {
protected:
    std::pair<std::unique_ptr<CZbNetwork>, std::unique_ptr<CZbNetwork>> pair()
    {
        return GetParam() == Transport::Socket ? CZbNetwork::socketPair() : CZbNetwork::inProcessPair();
    }
};

TEST_P(TransportRoundTrip, EveryRecordArrivesAsSent)
{
    auto [a, b] = pair();
    // Both ends are dereferenced below, so a pair that could not be created has to stop the test
    // here.
    ASSERT_TRUE(a && b);
    Samples s;
    for (const Sample& sample : s.all()) {
        SCOPED_TRACE(std::string(sample.label) + " " + ZBS_PRIM_STRING(sample.code));
        zbsDatabuf_v2 out;
        // Lends the sample's memory to the buffer without copying it. The const_cast is needed for
        // the signature only; the later comparison of pointers confirms that the buffer still
        // refers to the same block after sending.
        out.setExternalBuffer(const_cast<void*>(sample.record), sample.length);
        // Starts as true so that the test fails if a successful send leaves the flag untouched.
        bool timedOut = true;
        ASSERT_FALSE(a->SendXDRMessage(sample.code, &out, 0, -1, timedOut).IsError());
        EXPECT_FALSE(timedOut);
        // the external block stays the caller's
        EXPECT_EQ(out.getDataBuffer(), sample.record);

        uint64_t code = 0;
        zbsDatabuf_v2 in;
        ASSERT_FALSE(b->ReceiveXDRMessage(&code, &in, nullptr, 0, 5, timedOut).IsError());
        ASSERT_EQ(code, sample.code);
        size_t size = 0;
        bool variable = false;
        // Selects one of three comparisons. Variable-length bodies must match in length and bytes,
        // codes with size 0 must deliver nothing, and fixed-size records are compared by encoding
        // both sides again.
        ASSERT_TRUE(ZbMessageCodec::RecordSizeFor(code, &size, &variable));
        if (variable) {
            ASSERT_EQ(in.getValidLen(), sample.length);
            // An empty message has a null record pointer, which must not be passed to memcmp even
            // with length 0.
            if (sample.length) {
                EXPECT_EQ(0, std::memcmp(in.getDataBuffer(), sample.record, sample.length));
            }
        } else if (size == 0) {
            EXPECT_EQ(in.getValidLen(), 0u);
        } else {
            // The receive buffer is sized for the code, whatever length was sent.
            ASSERT_EQ(in.getValidLen(), size);
            EXPECT_EQ(encode(code, in.getDataBuffer(), in.getValidLen()),
                      encode(sample.code, sample.record, sample.length));
            // Calling an empty std::function would throw std::bad_function_call, and several
            // samples have none.
            if (sample.check)
                sample.check(in.getDataBuffer());
        }
        // The record has to stay allocated until here, since the comparisons above read it and the
        // texts it points to. Freeing must also reset the buffer, which the next line verifies.
        b->FreeReceivedMessage(code, &in);
        EXPECT_EQ(in.getDataBuffer(), nullptr);
    }
}

TEST_P(TransportRoundTrip, ReceiveTimesOutAndThenSeesClose)
{
    auto [a, b] = pair();
    uint64_t code;
    zbsDatabuf_v2 in;
    bool timedOut = false;
    auto t0 = std::chrono::steady_clock::now();
    // Nothing has been sent, so this call can only end through its limit of one second. The lower
    // bound of 900 ms leaves some tolerance for timing, and the upper bound of 5 seconds allows
    // for a slow machine.
    CYbError e = b->ReceiveXDRMessage(&code, &in, nullptr, 0, 1, timedOut);
    auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(e.IsError());
    EXPECT_TRUE(timedOut);
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    // A time-out leaves the connection usable, in contrast to the close further down.
    EXPECT_FALSE(b->isBroken());

    // A receive without a limit returns when the other side goes away.
    std::thread closer([&] {
        // The pause makes it likely that the receive is already waiting when the other end is
        // destroyed, so the test exercises waking a blocked call.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        a.reset();
    });
    e = b->ReceiveXDRMessage(&code, &in, nullptr, 0, -1, timedOut);
    closer.join();
    EXPECT_TRUE(e.IsError());
    // Both outcomes are errors, so the flags tell them apart: a close gives timedOut false and a
    // broken connection, a time-out gives the reverse.
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(b->isBroken());
}

TEST_P(TransportRoundTrip, SendAndReceiveConcurrentlyFromTwoThreads)
{
    auto [a, b] = pair();
    constexpr int kCount = 2000;
    std::atomic<int> aGot{0}, bGot{0};
    // Counts messages that arrive in order and stops at the first error, wrong code or wrong
    // index. If message 5 were lost, index 6 would arrive while i is 5 and the count would stay at
    // 5. The main thread then sees a total below kCount.
    auto pump = [](CZbNetwork* conn, std::atomic<int>* got) {
        for (int i = 0; i < kCount; ++i) {
            uint64_t code;
            zbsDatabuf_v2 in;
            bool timedOut;
            // The limit of 10 makes a lost message end this thread, where an endless wait would
            // hang the join.
            if (conn->ReceiveXDRMessage(&code, &in, nullptr, 0, 10, timedOut).IsError())
                return;
            auto* p = static_cast<const FSRSrcPath*>(in.getDataBuffer());
            if (code != FSR_MSG_SRC_PATH || p->index != static_cast<uint64_t>(i))
                return;
            ++*got;
        }
    };
    // Sends kCount records numbered from 0, the order that pump expects. The path points into a
    // string that is destroyed at the end of each pass, so the record is valid only during its
    // Send call.
    auto send = [](CZbNetwork* conn) {
        for (int i = 0; i < kCount; ++i) {
            std::string path = "/p/" + std::to_string(i);
            FSRSrcPath rec;
            rec.index = i;
            rec.path = path.data();
            if (conn->Send(FSR_MSG_SRC_PATH, &rec, sizeof rec).IsError())
                return;
        }
    };
    // Each connection is used by two threads at once, one receiving and one sending. The receivers
    // must run alongside the senders, because 2000 messages may not fit in a socket buffer and a
    // sender could then block waiting for room.
    std::thread ra(pump, a.get(), &aGot), rb(pump, b.get(), &bGot);
    std::thread sa(send, a.get()), sb(send, b.get());
    sa.join();
    sb.join();
    ra.join();
    rb.join();
    EXPECT_EQ(aGot.load(), kCount);
    EXPECT_EQ(bGot.load(), kCount);
}

// The lambda supplies readable suffixes for the test names in place of the default index. A
// further transport would need its own name here, since anything other than Socket is called
// InProcess.
INSTANTIATE_TEST_SUITE_P(Both, TransportRoundTrip, ::testing::Values(Transport::Socket, Transport::InProcess),
                         [](const auto& info) { return info.param == Transport::Socket ? "Socket" : "InProcess"; });

// Raw frames written straight onto the socket, as a hostile peer would.
class HostileFrames : public ::testing::Test {
protected:
    // The test keeps fds[0] for raw writes and hands fds[1] to the connection. Only the first is
    // closed in TearDown.
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        m_raw = fds[0];
        m_conn = CZbNetwork::fromSocket(fds[1]);
    }
    void TearDown() override
    {
        // A value of -1 means there is nothing to close, either because SetUp failed early or
        // because a test closed the socket itself. Closing the same number twice could hit a
        // descriptor that has been reused since.
        if (m_raw >= 0)
            ::close(m_raw);
    }
    // A frame is a 12-byte header, made of an 8-byte code and a 4-byte body length in big-endian
    // order, followed by the body. A lengthOverride of 0 or more is announced in place of the real
    // size, which lets a test lie about the length; -1 announces the true one.
    void writeFrame(uint64_t code, const std::vector<unsigned char>& body, int64_t lengthOverride = -1)
    {
        std::vector<unsigned char> f(12);
        uint64_t c = htobe64(code);
        uint32_t l = htobe32(lengthOverride >= 0 ? static_cast<uint32_t>(lengthOverride)
                                                 : static_cast<uint32_t>(body.size()));
        std::memcpy(f.data(), &c, 8);
        std::memcpy(f.data() + 8, &l, 4);
        f.insert(f.end(), body.begin(), body.end());
        writeBytes(f);
    }
    void writeBytes(const std::vector<unsigned char>& bytes)
    {
        // The whole block must go out in one write, which suits the small frames used here. A
        // failed ASSERT leaves only this helper, so the calling test continues with the failure
        // recorded.
        ASSERT_EQ(::write(m_raw, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The default limit of 2 keeps a test from hanging when the receiver waits for bytes that
    // never come.
    CYbError receive(uint64_t* code, zbsDatabuf_v2* buf, bool& timedOut, int timeout = 2)
    {
        return m_conn->ReceiveXDRMessage(code, buf, nullptr, 0, timeout, timedOut);
    }
    // Returns the value as it lies in a frame: be32(42) gives the bytes 0, 0, 0, 42.
    static std::vector<unsigned char> be32(uint32_t v)
    {
        v = htobe32(v);
        auto* p = reinterpret_cast<unsigned char*>(&v);
        return {p, p + 4};
    }
    static std::vector<unsigned char> be64(uint64_t v)
    {
        v = htobe64(v);
        auto* p = reinterpret_cast<unsigned char*>(&v);
        return {p, p + 8};
    }
    int m_raw = -1;
    std::unique_ptr<CZbNetwork> m_conn;
};

TEST_F(HostileFrames, BadRecordsAreRefusedAndTheStreamStaysInStep)
{
    // Joins pieces into one body. A source path, for example, is two 64-bit numbers, a 32-bit text
    // length and the characters, so index 7, level 1 and the text ok take 8 + 8 + 4 + 2 = 22
    // bytes.
    auto cat = [](std::initializer_list<std::vector<unsigned char>> parts) {
        std::vector<unsigned char> out;
        for (auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // Each body has one defect while its header states the true length, so the receiver can find
    // the next frame. The overlong text claims 1000 characters where 2 follow, the trailing case
    // leaves one byte after a complete record, and the chunk has 95 bytes, one fewer than the
    // offset where Samples starts its extra data.
    struct Case {
        const char* label;
        uint64_t code;
        std::vector<unsigned char> body;
    } cases[] = {
        {"unknown code", 0x18000003, {}},
        {"unknown family", 0x77000001, {}},
        {"no-record code with a body", FSR_MSG_STOP, {1, 2, 3, 4}},
        {"record cut short", FSR_MSG_SET_PARAMS, {0, 0, 0, 0, 'x'}},
        {"text longer than the frame", FSR_MSG_SRC_PATH, cat({be64(0), be64(0), be32(1000), {'a', 'b'}})},
        {"trailing bytes", FSR_MSG_SRC_PATH, cat({be64(0), be64(0), be32(1), {'a'}, {9}})},
        {"array count beyond the frame", FSR_MSG_SEEK_TO_OFFSET, cat({be32(0xFFFFFFFF), be64(1)})},
        {"array entry cut short", FSR_MSG_SEEK_TO_OFFSET, cat({be32(2), be64(1), be64(2), be64(3), be32(0xFFFFFFFF),
                                                               be64(4)})},
        {"chunk shorter than its fixed part", FSR_MSG_OPEN_CHUNK, std::vector<unsigned char>(95, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeFrame(c.code, c.body);
        uint64_t code = 0;
        zbsDatabuf_v2 buf;
        // Set to true beforehand, so a refusal has to clear it. The null buffer checked below
        // shows that no partly decoded record is handed out.
        bool timedOut = true;
        EXPECT_TRUE(receive(&code, &buf, timedOut).IsError());
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(buf.getDataBuffer(), nullptr);
    }
    // A good frame after all of them still arrives.
    writeFrame(FSR_MSG_SRC_PATH, cat({be64(7), be64(1), be32(2), {'o', 'k'}}));
    uint64_t code = 0;
    zbsDatabuf_v2 buf;
    bool timedOut;
    ASSERT_FALSE(receive(&code, &buf, timedOut).IsError());
    auto* p = static_cast<const FSRSrcPath*>(buf.getDataBuffer());
    EXPECT_EQ(p->index, 7u);
    // The frame carried two characters and no terminator, so this comparison also relies on the
    // receiver adding the closing zero byte.
    EXPECT_STREQ(p->path, "ok");
}

TEST_F(HostileFrames, OversizedFrameBreaksTheConnection)
{
    // Only the header is written, announcing one byte more than the limit. The receiver has to
    // refuse on the length alone: waiting for the body would end in a time-out, which the test
    // rules out. Widening to 64 bits before adding 1 keeps the sum from overflowing.
    writeFrame(FSR_MSG_SRC_PATH, {}, int64_t(ZB_MAX_FRAME_BODY) + 1);
    uint64_t code;
    zbsDatabuf_v2 buf;
    bool timedOut;
    EXPECT_TRUE(receive(&code, &buf, timedOut).IsError());
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(m_conn->isBroken());
}

TEST_F(HostileFrames, FrameSplitAcrossATimeOutIsNotLost)
{
    // Assembled by hand because writeFrame sends a frame in one piece. The result is 12 header
    // bytes plus 4 body bytes, 16 in total.
    std::vector<unsigned char> frame(12);
    uint64_t c = htobe64(FSR_MSG_DISTRIBUTED_TASKID);
    uint32_t l = htobe32(4);
    std::memcpy(frame.data(), &c, 8);
    std::memcpy(frame.data() + 8, &l, 4);
    auto v = be32(42);
    frame.insert(frame.end(), v.begin(), v.end());

    // The cut after 7 bytes falls inside the 8-byte code. The first receive must time out and keep
    // those bytes; if it dropped them, the remaining 9 would be read as the start of a new header.
    writeBytes({frame.begin(), frame.begin() + 7});
    uint64_t code = 0;
    zbsDatabuf_v2 buf;
    bool timedOut = false;
    EXPECT_TRUE(receive(&code, &buf, timedOut, 1).IsError());
    EXPECT_TRUE(timedOut);
    writeBytes({frame.begin() + 7, frame.end()});
    ASSERT_FALSE(receive(&code, &buf, timedOut).IsError());
    EXPECT_EQ(code, FSR_MSG_DISTRIBUTED_TASKID);
    EXPECT_EQ(static_cast<const FSRDistributedTaskId*>(buf.getDataBuffer())->taskId, 42);
}

TEST_F(HostileFrames, TruncatedFrameAtCloseIsAnError)
{
    // Three bytes of a 12-byte header, so the close arrives in the middle of a frame.
    writeBytes({0x18, 0, 0});
    ::close(m_raw);
    // Tells TearDown that the descriptor is already closed.
    m_raw = -1;
    uint64_t code;
    zbsDatabuf_v2 buf;
    bool timedOut;
    EXPECT_TRUE(receive(&code, &buf, timedOut).IsError());
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(m_conn->isBroken());
}

TEST(TransportSend, RecordsThatCannotBeEncodedAreNotSent)
{
    auto [a, b] = CZbNetwork::socketPair();
    FSRSeekArchiveArray bad;
    // The count promises three entries while the pointer is left unset, so encoding has to fail
    // before any entry is read.
    bad.count = 3;  // entries missing
    EXPECT_TRUE(a->Send(FSR_MSG_SEEK_TO_OFFSET, &bad, sizeof bad).IsError());
    // This code needs a record, so a null pointer with length 0 is refused.
    EXPECT_TRUE(a->Send(FSR_MSG_SET_PARAMS, nullptr, 0).IsError());
    EXPECT_TRUE(a->Send(0x18000003).IsError());
    // Ten bytes cannot hold the fixed part of a chunk, which the sender has to notice from the
    // length.
    unsigned char shortChunk[10] = {};
    EXPECT_TRUE(a->Send(FSR_MSG_OPEN_CHUNK, shortChunk, sizeof shortChunk).IsError());
    // Nothing reached the other side.
    uint64_t code;
    zbsDatabuf_v2 buf;
    bool timedOut = false;
    EXPECT_TRUE(b->ReceiveXDRMessage(&code, &buf, nullptr, 0, 1, timedOut).IsError());
    // An error alone would prove little, because a malformed frame also gives one. The time-out
    // flag separates the cases: refused frames in the tests above return with it false.
    EXPECT_TRUE(timedOut);
}

}  // namespace
