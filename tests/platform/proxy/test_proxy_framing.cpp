// The proxy channel's frames: every message survives a round trip over a
// socket; short, oversized, unknown and malformed frames are refused.
#include "platform/proxy/ProxyFraming.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

// A connected stream socket pair; the tests write frames to fd[0] and read them from fd[1]. The
// destructor closes whichever ends are still open, so an end closed earlier must be set to -1.
struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fd)); }
    ~Pair()
    {
        for (int f : fd)
            if (f >= 0)
                ::close(f);
    }
    // Gives the reader an end of stream after the bytes already sent. Setting -1 keeps the
    // destructor from closing the same number twice, by when it could belong to another
    // descriptor.
    void closeWriter()
    {
        ::close(fd[0]);
        fd[0] = -1;
    }
};

// Builds a sample by setting the fields tested for that kind and leaving the rest at their
// defaults. GoodEOF, BadEOF, TapeClose and JobComplete take the default branch and get nothing but
// the kind.
ProxyMessage full(ProxyKind kind)
{
    ProxyMessage m;
    m.kind = kind;
    switch (kind) {
    case ProxyKind::JobStart:
        m.unconditional = true;
        m.whenExists = true;
        m.mbrFlag = "*ALL";
        m.objectDiffFlag = "*COMPATIBLE";
        m.targetASP = "IASP2";
        // Bits 63 and 3 are set, so losing the upper half of the value would show.
        m.restoreOptions = 0x8000000000000008ull;
        m.jobId = 4711;
        break;
    case ProxyKind::SourceFilters:
        m.filters = {{"/QSYS.LIB/A.LIB", "/QSYS.LIB/B.LIB"}, {"/x", ""}};
        break;
    case ProxyKind::PreHeader:
        m.number = 2;
        m.name = "/QSYS.LIB/A.LIB/F.FILE";
        break;
    case ProxyKind::ArchiveEntries:
        // The empty text and the embedded newline show that texts are not split at a separator or
        // dropped when empty.
        m.texts = {"a", "", "c\nd"};
        break;
    case ProxyKind::Header:
    case ProxyKind::OptHeader:
    case ProxyKind::Data:
        m.bytes = {0, 1, 2, 0xff, 0};
        break;
    case ProxyKind::TapeRestore:
        m.drives = {"drive0", "drive1"};
        m.tapes = {"V00001L6,V00002L6", "V00003L6"};
        m.sequences = {100, -1};
        m.flags = 0x400;
        m.command = -7;
        m.path = "/QSYS.LIB/A.LIB";
        m.tapeFilters = {"/QSYS.LIB/A.LIB/X.FILE"};
        break;
    case ProxyKind::TapeMountReply:
    case ProxyKind::TapeRestoreDone:
    case ProxyKind::JobCompleteAck:
        m.status = 28;
        m.reason = "no space";
        break;
    case ProxyKind::Hello:
        m.number = kProxyProtocolVersion;
        break;
    case ProxyKind::ItemDone:
        m.number = 3;
        break;
    case ProxyKind::FileStatus:
        m.name = "/a/b";
        m.status = -3;
        m.reason = "why";
        // 2^40 does not fit in 32 bits, so a size cut to 32 bits would come back as 0.
        m.size = 1ull << 40;
        break;
    case ProxyKind::TapeMountRequest:
        m.barcode = "V00002";
        break;
    default:
        break;
    }
    return m;
}

// Kept by hand: a new kind goes untested until it is added here, and its fields stay at their
// defaults until full() has a case for it.
const ProxyKind kAllKinds[] = {
    ProxyKind::JobStart,       ProxyKind::SourceFilters,    ProxyKind::PreHeader,       ProxyKind::ArchiveEntries,
    ProxyKind::Header,         ProxyKind::OptHeader,        ProxyKind::Data,            ProxyKind::GoodEOF,
    ProxyKind::BadEOF,         ProxyKind::TapeRestore,      ProxyKind::TapeClose,       ProxyKind::JobComplete,
    ProxyKind::TapeMountReply, ProxyKind::Hello,            ProxyKind::FileStatus,      ProxyKind::TapeMountRequest,
    ProxyKind::TapeRestoreDone, ProxyKind::JobCompleteAck,  ProxyKind::ItemDone,
};

// Compares fields whatever the kind, so a field the reader fills without cause fails too. A new
// message field must be added here or its loss goes unnoticed.
bool same(const ProxyMessage& a, const ProxyMessage& b)
{
    return a.kind == b.kind && a.unconditional == b.unconditional && a.doNotOverwrite == b.doNotOverwrite &&
           a.whenExists == b.whenExists && a.mbrFlag == b.mbrFlag && a.objectDiffFlag == b.objectDiffFlag &&
           a.targetASP == b.targetASP && a.restoreOptions == b.restoreOptions && a.jobId == b.jobId &&
           a.filters == b.filters && a.number == b.number && a.name == b.name && a.texts == b.texts &&
           a.bytes == b.bytes && a.drives == b.drives && a.tapes == b.tapes && a.sequences == b.sequences &&
           a.flags == b.flags && a.command == b.command && a.path == b.path && a.tapeFilters == b.tapeFilters &&
           a.status == b.status && a.reason == b.reason && a.size == b.size && a.barcode == b.barcode;
}

// Builds the eight header bytes, kind then payload length, each with the highest byte first.
// header(99, 0) gives 0 0 0 99 0 0 0 0.
std::vector<uint8_t> header(uint32_t kind, uint32_t len)
{
    return {uint8_t(kind >> 24), uint8_t(kind >> 16), uint8_t(kind >> 8), uint8_t(kind),
            uint8_t(len >> 24),  uint8_t(len >> 16),  uint8_t(len >> 8),  uint8_t(len)};
}

TEST(ProxyFraming, EveryMessageSurvivesTheSocket)
{
    for (ProxyKind kind : kAllKinds) {
        SCOPED_TRACE(ProxyKindName(kind));
        Pair p;
        const ProxyMessage sent = full(kind);
        // Written and read on one thread, so each sample must fit in the socket's buffer; a much
        // larger one could block here before the read starts.
        ASSERT_TRUE(WriteProxyMessage(p.fd[0], sent));
        ProxyMessage got;
        std::string error;
        ASSERT_EQ(ProxyReadResult::Ok, ReadProxyMessage(p.fd[1], got, error)) << error;
        EXPECT_TRUE(same(sent, got));
    }
}

TEST(ProxyFraming, RefusedFrames)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> truncatedStatus = EncodeProxyMessage(full(ProxyKind::FileStatus));
    // The header still states the full length, so the stream ends three bytes before the payload
    // does.
    truncatedStatus.resize(truncatedStatus.size() - 3);
    // The payload is six bytes: a text length of 50 in four bytes, then only "ab".
    std::vector<uint8_t> textPastEnd = header(uint32_t(ProxyKind::TapeMountRequest), 6);
    for (uint8_t b : {uint8_t(0), uint8_t(0), uint8_t(0), uint8_t(50), uint8_t('a'), uint8_t('b')})
        textPastEnd.push_back(b);
    // The payload is just a count of 0xffffffff, with no room for a single entry.
    std::vector<uint8_t> hugeCount = header(uint32_t(ProxyKind::ArchiveEntries), 4);
    for (int i = 0; i < 4; ++i)
        hugeCount.push_back(0xff);
    std::vector<uint8_t> trailing = header(uint32_t(ProxyKind::GoodEOF), 1);
    trailing.push_back(0);
    std::vector<uint8_t> badFlag = EncodeProxyMessage(full(ProxyKind::JobStart));
    // Index 8 is the first byte after the eight-byte header, which in JobStart holds a flag.
    badFlag[8] = 7;
    const Case cases[] = {
        {"header cut short", {0, 0, 0, 1, 0, 0}},
        {"payload cut short", truncatedStatus},
        {"oversized", header(uint32_t(ProxyKind::Data), kMaxProxyPayload + 1)},
        {"unknown kind", header(99, 0)},
        {"kind zero", header(0, 0)},
        {"text longer than its frame", textPastEnd},
        {"list count past the frame", hugeCount},
        {"bytes left over", trailing},
        {"flag that is not 0 or 1", badFlag},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        ASSERT_EQ(ssize_t(c.bytes.size()), ::write(p.fd[0], c.bytes.data(), c.bytes.size()));
        // Without the end of stream, the frames cut short would leave the reader waiting for the
        // remaining bytes.
        p.closeWriter();
        ProxyMessage got;
        std::string error;
        EXPECT_EQ(ProxyReadResult::Error, ReadProxyMessage(p.fd[1], got, error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(ProxyFraming, CleanEndBetweenFramesIsClosed)
{
    Pair p;
    ASSERT_TRUE(WriteProxyMessage(p.fd[0], full(ProxyKind::GoodEOF)));
    p.closeWriter();
    ProxyMessage got;
    std::string error;
    EXPECT_EQ(ProxyReadResult::Ok, ReadProxyMessage(p.fd[1], got, error));
    // The stream ends exactly at a frame boundary, hence Closed; an end after six header bytes is
    // an Error in RefusedFrames.
    EXPECT_EQ(ProxyReadResult::Closed, ReadProxyMessage(p.fd[1], got, error));
}

TEST(ProxyFraming, WakeDescriptorEndsAWaitingRead)
{
    Pair p;
    int wake[2];
    ASSERT_EQ(0, ::pipe(wake));
    // The order of the threads does not matter: a byte written before the read starts waiting
    // stays in the pipe. Nothing is sent on the socket and both its ends stay open, so only this
    // byte can end the read.
    std::thread waker([&] { EXPECT_EQ(1, ::write(wake[1], "x", 1)); });
    ProxyMessage got;
    std::string error;
    EXPECT_EQ(ProxyReadResult::Interrupted, ReadProxyMessage(p.fd[1], got, error, wake[0]));
    waker.join();
    ::close(wake[0]);
    ::close(wake[1]);
}

} // namespace
