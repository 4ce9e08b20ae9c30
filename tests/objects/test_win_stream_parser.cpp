// The Windows backup-stream parser: one stream run cut in every way the
// data buffers can cut it must give the same streams, every stream id goes
// to its own handler, and the restorer writes data, sparse blocks and stub
// data as it should.
#include "objects/WinStreamParser.h"

#include "harness/WinStreamBytes.h"
#include "objects/ObjectsTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using fsrtest::LittleEndian;
using fsrtest::WinStream;

// One stream as the tests compare it. In the opened list, handler holds the stream id and bytes
// stays empty. In the handled list, it holds the number of the handler that ran, and bytes holds
// the joined payload. size is the length the stream header declares, so it can exceed the bytes
// gathered so far.
struct Seen {
    uint32_t handler;  // which handler took the bytes
    uint64_t size;
    std::string name;
    std::string bytes;
    bool operator==(const Seen& o) const
    {
        return handler == o.handler && size == o.size && name == o.name && bytes == o.bytes;
    }
};

// Records every stream opened and what each handler was given; the pieces
// of one stream are joined, and their offsets are checked to follow on.
class Recorder : public WinStreamParser {
public:
    std::vector<Seen> opened;
    std::vector<Seen> handled;
    int calls = 0;
    // No stream id equals -1, so by default take refuses nothing.
    int failOn = -1;  // a handler id that answers -1

    // Each override passes take a fixed number equal to the stream id it should serve, so a
    // payload sent to the wrong handler shows up as a wrong number. The arguments are the piece,
    // its length, the size of the whole stream and the piece's offset within that stream.
    int handleInvalid(const char* d, unsigned int n, unsigned long long b, unsigned long long o) override
    {
        return take(0, d, n, b, o);
    }
    int handleData(const char* d, unsigned int n, unsigned long long b, unsigned long long o) override
    {
        return take(1, d, n, b, o);
    }
    int handleEaData(const char* d, unsigned int n, unsigned long long b, unsigned long long o) override
    {
        return take(2, d, n, b, o);
    }
    int handleSecurityData(const char* d, unsigned int n, unsigned long long b, unsigned long long o) override
    {
        return take(3, d, n, b, o);
    }
    int handleAlternateData(const char* d, unsigned int n, unsigned long long b, unsigned long long o) override
    {
        return take(4, d, n, b, o);
    }
    int handleLink(const char* d, unsigned int n, unsigned long long b, unsigned long long o) override
    {
        return take(5, d, n, b, o);
    }
    int handlePropertyData(const char* d, unsigned int n, unsigned long long b, unsigned long long o) override
    {
        return take(6, d, n, b, o);
    }
    int handleObjectId(const char* d, unsigned int n, unsigned long long b, unsigned long long o) override
    {
        return take(7, d, n, b, o);
    }
    int handleReparseData(const char* d, unsigned int n, unsigned long long b, unsigned long long o) override
    {
        return take(8, d, n, b, o);
    }
    int handleSparseBlock(const char* d, unsigned int n, unsigned long long b, unsigned long long o) override
    {
        return take(9, d, n, b, o);
    }

protected:
    // Relies on the header and the whole name being in place when the parser calls this. The name
    // size counts bytes, and the string is built with that length, so the zero bytes inside a
    // two-byte-character name are kept.
    void streamOpened() override
    {
        const WinStreamHeader& h = currentHeader();
        opened.push_back({h.dwStreamId, h.Size,
                          std::string(reinterpret_cast<const char*>(streamName()), h.dwStreamNameSize), ""});
    }

private:
    int take(uint32_t id, const char* d, unsigned int n, unsigned long long blockSize, unsigned long long offset)
    {
        // Counted before the refusal check, so calls also includes a handler call that answers -1.
        // A test that expects 0 calls proves that no handler was reached at all.
        ++calls;
        if (static_cast<int>(id) == failOn)
            return -1;
        // An empty buffer, or one that ends just after a header, must not lead to a handler call
        // with nothing in it.
        EXPECT_GT(n, 0u);
        // Offset 0 marks the first piece of a stream and starts a new entry. The name comes from
        // the last opened stream, which is right only because the parser opens a stream before
        // handing over its payload.
        if (offset == 0) {
            handled.push_back({id, blockSize, opened.empty() ? "" : opened.back().name, ""});
        } else {
            EXPECT_FALSE(handled.empty());
            EXPECT_EQ(handled.back().handler, id);
            // The offset must equal what has been gathered so far. After pieces of 4 and 3 bytes,
            // the next must come with offset 7, so a lost or repeated piece is caught here.
            EXPECT_EQ(handled.back().bytes.size(), offset) << "pieces out of order";
        }
        handled.back().bytes.append(d, n);
        return 0;
    }
};

// Feeds the bytes in pieces of the given lengths (the last takes the rest).
int feed(WinStreamParser& p, const std::string& bytes, const std::vector<size_t>& cuts)
{
    size_t at = 0;
    for (size_t cut : cuts) {
        // A cut longer than what is left is shortened to the remainder. The closing parse call may
        // then get zero bytes, which the parser has to accept.
        const size_t n = std::min(cut, bytes.size() - at);
        if (p.parse(bytes.data() + at, static_cast<unsigned int>(n)) != 0)
            return -1;
        at += n;
    }
    return p.parse(bytes.data() + at, static_cast<unsigned int>(bytes.size() - at));
}

// Feeds equal pieces, the last one possibly shorter. piece must not be 0, or the loop would not
// advance. Empty input makes no parse call and returns 0.
int feedEvery(WinStreamParser& p, const std::string& bytes, size_t piece)
{
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const size_t n = std::min(piece, bytes.size() - at);
        if (p.parse(bytes.data() + at, static_cast<unsigned int>(n)) != 0)
            return -1;
    }
    return 0;
}

// Security, a named alternate stream, an empty stream, data and a sparse
// block: names and headers land on every offset of the first 60 bytes.
std::string sampleRun()
{
    return WinStream(3, std::string("\x01\x00\x04\x80", 4) + std::string(16, '\0')) +
           WinStream(4, "origin text!", std::string(":\0a\0d\0s\0:\0$\0D\0A\0T\0A\0", 20)) + WinStream(6, "") +
           WinStream(1, "the file's own bytes") + WinStream(9, LittleEndian(4096, 8) + "tail");
}

TEST(WinStreamParser, OneRunCutAnywhereGivesTheSameStreams)
{
    // The uncut run is the reference. Its streams and counts are checked by hand first, because
    // the cut runs below are only compared with it and would repeat a mistake they shared.
    const std::string run = sampleRun();
    Recorder whole;
    ASSERT_EQ(whole.parse(run.data(), static_cast<unsigned int>(run.size())), 0);
    ASSERT_TRUE(whole.isBetweenStreams());
    ASSERT_EQ(whole.opened.size(), 5u);
    ASSERT_EQ(whole.handled.size(), 4u);  // the empty stream has no handler call
    EXPECT_EQ(whole.handled[1].name, std::string(":\0a\0d\0s\0:\0$\0D\0A\0T\0A\0", 20));
    EXPECT_EQ(whole.handled[2].bytes, "the file's own bytes");

    struct Cutting {
        std::string label;
        std::vector<size_t> cuts;
    };
    std::vector<Cutting> cuttings;
    // A stream header takes 20 bytes. The first stream fills bytes 0 to 39 with header and
    // payload, and the second header fills 40 to 59. These cuts therefore fall at each point of
    // two headers and a payload, and the cut at 60 separates the second header from its name.
    for (size_t at = 0; at <= 60; ++at)
        cuttings.push_back({"one cut at " + std::to_string(at), {at}});
    cuttings.push_back({"header over three buffers", {3, 4, 5}});
    cuttings.push_back({"name over four buffers", {40, 5, 5, 5}});
    // 21 bytes are one header and one payload byte, so the two empty buffers after them arrive in
    // the middle of a payload and must leave the parser's position as it was.
    cuttings.push_back({"empty buffers between", {0, 21, 0, 0, 7}});
    for (const Cutting& c : cuttings) {
        SCOPED_TRACE(c.label);
        Recorder cut;
        ASSERT_EQ(feed(cut, run, c.cuts), 0);
        EXPECT_TRUE(cut.isBetweenStreams());
        // The opened list is compared as well because the empty stream appears only there; the
        // handled list could not show that it was lost.
        EXPECT_EQ(cut.opened, whole.opened);
        EXPECT_EQ(cut.handled, whole.handled);
    }
    // 19 and 21 lie on either side of the 20-byte header: the first buffer ends one byte short of
    // it or one byte into the payload. Later cuts then drift through the run.
    for (size_t piece : {1, 2, 3, 19, 21}) {
        SCOPED_TRACE("buffers of " + std::to_string(piece));
        Recorder cut;
        ASSERT_EQ(feedEvery(cut, run, piece), 0);
        EXPECT_TRUE(cut.isBetweenStreams());
        EXPECT_EQ(cut.opened, whole.opened);
        EXPECT_EQ(cut.handled, whole.handled);
    }
}

TEST(WinStreamParser, EveryIdGoesToItsOwnHandlerAndTenIsRefused)
{
    for (uint32_t id = 0; id <= 10; ++id) {
        SCOPED_TRACE(id);
        Recorder p;
        // The second stream shows that the parser finds the next header after a payload of each
        // accepted id. An id of 10 must stop the parse before a handler sees anything.
        const std::string run = WinStream(id, "abc") + WinStream(1, "z");
        const int rc = p.parse(run.data(), static_cast<unsigned int>(run.size()));
        if (id <= 9) {
            ASSERT_EQ(rc, 0);
            ASSERT_EQ(p.handled.size(), 2u);
            EXPECT_EQ(p.handled[0].handler, id);
            EXPECT_EQ(p.handled[0].bytes, "abc");
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(p.calls, 0);
        }
    }
}

TEST(WinStreamParser, NamesUpTo256BytesAreTaken)
{
    struct Case {
        size_t nameSize;
        bool accepted;
    };
    // 256 is the largest name accepted and 257 the first refused. Both piece sizes are needed
    // because a name gathered byte by byte and one lying whole in a buffer must meet the same
    // limit.
    for (const Case& c : {Case{0, true}, Case{256, true}, Case{257, false}, Case{258, false}}) {
        for (size_t piece : {size_t{1}, size_t{100000}}) {
            SCOPED_TRACE("name of " + std::to_string(c.nameSize) + ", buffers of " + std::to_string(piece));
            std::string name;
            for (size_t i = 0; i < c.nameSize; ++i)
                name.push_back(static_cast<char>('A' + i % 26));
            const std::string run = WinStream(4, "payload", name) + WinStream(1, "data");
            Recorder p;
            const int rc = feedEvery(p, run, piece);
            if (c.accepted) {
                ASSERT_EQ(rc, 0);
                ASSERT_EQ(p.handled.size(), 2u);
                EXPECT_EQ(p.handled[0].name, name);
                EXPECT_EQ(p.handled[0].bytes, "payload");
                EXPECT_EQ(p.handled[1].bytes, "data");
            } else {
                EXPECT_EQ(rc, -1);
                // The refusal has to come from the name size, before payload is handed out.
                EXPECT_EQ(p.calls, 0);
            }
        }
    }
}

TEST(WinStreamParser, EmptyStreamsInOneBufferCallNoHandler)
{
    // Three streams without payload come before the one with data. The parser has to go from
    // header to header within a single buffer, still opening each stream, until it reaches "xyz".
    const std::string run = WinStream(3, "") + WinStream(4, "", std::string("n\0", 2)) + WinStream(1, "") + WinStream(1, "xyz");
    Recorder p;
    ASSERT_EQ(p.parse(run.data(), static_cast<unsigned int>(run.size())), 0);
    EXPECT_EQ(p.opened.size(), 4u);
    ASSERT_EQ(p.handled.size(), 1u);
    EXPECT_EQ(p.handled[0].handler, 1u);
    EXPECT_EQ(p.handled[0].bytes, "xyz");
    EXPECT_TRUE(p.isBetweenStreams());
}

// Sizes beyond 32 bits are followed exactly: the parser stays inside the
// stream and says so.
TEST(WinStreamParser, PayloadSizesAreUnsigned64Bit)
{
    // This is 2^32 + 5. If the size were cut to 32 bits it would become 5: the handler would get
    // "01234" and the next five bytes would be taken for a header.
    const uint64_t huge = 0x100000005ULL;
    // The last argument sets the size written in the header apart from the payload actually
    // supplied, so only 10 bytes of the declared size follow.
    const std::string head = WinStream(1, "", "", static_cast<int64_t>(huge)) + "0123456789";
    Recorder p;
    ASSERT_EQ(p.parse(head.data(), static_cast<unsigned int>(head.size())), 0);
    ASSERT_EQ(p.handled.size(), 1u);
    EXPECT_EQ(p.handled[0].size, huge);
    EXPECT_EQ(p.handled[0].bytes, "0123456789");
    EXPECT_FALSE(p.isBetweenStreams());
}

TEST(WinStreamParser, StateBetweenCallsShowsWhatIsPending)
{
    struct Case {
        const char* label;
        std::string bytes;
        bool between;
    };
    // The lengths below count from the 20-byte header: 7 stops inside it, 22 leaves two of the
    // four name bytes to come, and 21 leaves two of the three payload bytes to come.
    const std::string named = WinStream(4, "p", "name");
    const std::vector<Case> cases = {
        {"nothing", "", true},
        {"header cut", WinStream(1, "abc").substr(0, 7), false},
        {"name cut", named.substr(0, 22), false},
        {"payload pending", WinStream(1, "abc").substr(0, 21), false},
        {"whole stream", WinStream(1, "abc"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Recorder p;
        // Input that stops partway is no error to parse, since more may follow. Whoever feeds the
        // parser has to ask isBetweenStreams after the last buffer to detect a short run.
        ASSERT_EQ(p.parse(c.bytes.data(), static_cast<unsigned int>(c.bytes.size())), 0);
        EXPECT_EQ(p.isBetweenStreams(), c.between);
    }
}

TEST(WinStreamParser, HandlerFailureFailsTheParse)
{
    Recorder p;
    p.failOn = 3;
    const std::string run = WinStream(1, "ok") + WinStream(3, "no") + WinStream(1, "never");
    EXPECT_EQ(p.parse(run.data(), static_cast<unsigned int>(run.size())), -1);
    // The refused stream leaves no entry and the one after it is not reached, while the work done
    // before the failure stays.
    ASSERT_EQ(p.handled.size(), 1u);
    EXPECT_EQ(p.handled[0].bytes, "ok");
}

TEST(WinStreamParser, LittleEndianReadersOnExplicitBytes)
{
    const unsigned char id1[] = {0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(WinStreamParser::parse_ulong(id1), 1u);
    // Read at an odd address: no alignment is assumed.
    const unsigned char bytes[] = {0xEE, 0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A, 0xFF};
    EXPECT_EQ(WinStreamParser::parse_ushort(bytes + 1), 0x5678u);
    EXPECT_EQ(WinStreamParser::parse_ulong(bytes + 1), 0x12345678u);
    EXPECT_EQ(WinStreamParser::parse_ulonglong(bytes + 1), 0x9ABCDEF012345678ULL);
    EXPECT_EQ(WinStreamParser::parse_ulonglong(bytes + 2), 0xFF9ABCDEF0123456ULL);
    // The top bit is set to catch sign extension. A signed result widened to 64 bits would read
    // 0xFFFFFFFF80000000 instead.
    const unsigned char top[] = {0, 0, 0, 0x80};
    EXPECT_EQ(WinStreamParser::parse_ulong(top), 0x80000000u);
}

// ---- the restorer ----

struct TempFile {
    std::string path;
    int fd = -1;
    TempFile()
    {
        // mkstemp writes the chosen name over the X characters, so this must be a writable array,
        // and path can be filled only after the call. The object owns both descriptor and file, so
        // it should not be copied.
        char name[] = "/tmp/winstream.XXXXXX";
        fd = ::mkstemp(name);
        path = name;
    }
    ~TempFile()
    {
        if (fd >= 0)
            ::close(fd);
        ::unlink(path.c_str());
    }
};

TEST(WinStreamRestore, StubStreamSwitchesFromEmptyDataToSparseBlock)
{
    // The sparse block's offset field is left out however the buffers cut it.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{30}, size_t{1000}}) {
        SCOPED_TRACE(piece);
        // No handle is set, yet the write must not be marked as failed: stub bytes are collected
        // in memory and do not go to a file.
        WinStreamRestore r;
        r.setStubdataStreamId(WinStreamParser::kData);
        // The sparse payload starts at byte 63, so its offset field fills 63 to 70 and "STUB!"
        // starts at 71. With pieces of 3, the buffer at 69 holds two offset bytes and the "S", and
        // only the "S" may be kept.
        const std::string run = WinStream(3, "sec") + WinStream(1, "") + WinStream(9, LittleEndian(0x1122334455667788ULL, 8) + "STUB!");
        ASSERT_EQ(feedEvery(r, run, piece), 0);
        EXPECT_EQ(r.getStubdataStreamId(), static_cast<unsigned>(WinStreamParser::kSparseBlock));
        EXPECT_EQ(std::string(r.getStubData().begin(), r.getStubData().end()), "STUB!");
        EXPECT_FALSE(r.didWriteFail());
    }
}

TEST(WinStreamRestore, StubDataIsKeptOnlyUpTo1024Bytes)
{
    struct Case {
        uint32_t stubStream;
        std::string run;
        std::string expected;
    };
    const std::string big(5000, 'q');
    // With buffers of 700, the first brings 680 payload bytes after the header, so only 344 of the
    // second may be added to reach 1024. The rest must still be parsed without an error. The short
    // case shows that nothing is padded.
    const std::vector<Case> cases = {
        {WinStreamParser::kData, WinStream(1, big), big.substr(0, 1024)},
        {WinStreamParser::kReparseData, WinStream(8, big) + WinStream(1, "file"), big.substr(0, 1024)},
        {WinStreamParser::kReparseData, WinStream(8, "rp"), "rp"},
    };
    for (const Case& c : cases) {
        WinStreamRestore r;
        TempFile f;
        r.setHandle(f.fd);
        r.setStubdataStreamId(c.stubStream);
        ASSERT_EQ(feedEvery(r, c.run, 700), 0);
        EXPECT_EQ(std::string(r.getStubData().begin(), r.getStubData().end()), c.expected);
    }
}

TEST(WinStreamRestore, DataGoesToTheFileAndOtherStreamsAreSkipped)
{
    TempFile f;
    WinStreamRestore r;
    r.setHandle(f.fd);
    const std::string run = WinStream(3, "security") + WinStream(4, "stream", std::string("n\0", 2)) + WinStream(1, "file bytes") +
                            WinStream(7, "objectid");
    ASSERT_EQ(feedEvery(r, run, 5), 0);
    EXPECT_FALSE(r.didWriteFail());
    EXPECT_EQ(fsrtest::ReadFile(f.path), "file bytes");
    // No stub stream was chosen, so the file's data must not be collected as stub data too.
    EXPECT_TRUE(r.getStubData().empty());
}

TEST(WinStreamRestore, WithoutAHandleDataMarksTheWriteFailed)
{
    WinStreamRestore r;
    const std::string run = WinStream(1, "bytes");
    // A data write that fails does not fail the parse. The caller has to look at didWriteFail, as
    // a return of 0 does not mean the bytes were stored.
    EXPECT_EQ(r.parse(run.data(), static_cast<unsigned int>(run.size())), 0);
    EXPECT_TRUE(r.didWriteFail());
    EXPECT_EQ(r.getLastError(), -1);
}

TEST(WinStreamRestore, SparseBlocksAreWrittenAtTheirOffsets)
{
    for (size_t piece : {size_t{1}, size_t{4}, size_t{4096}}) {
        SCOPED_TRACE(piece);
        TempFile f;
        WinStreamRestore r;
        r.setHandle(f.fd);
        r.setSizeLimit(1 << 20);
        // The last block holds only an offset, equal to the size limit. It must be accepted, since
        // it ends exactly at the limit and carries no data.
        const std::string run = WinStream(1, "") + WinStream(9, LittleEndian(8192, 8) + "AAAA") + WinStream(9, LittleEndian(65536, 8) + "BB") +
                                WinStream(9, LittleEndian(1 << 20, 8));
        ASSERT_EQ(feedEvery(r, run, piece), 0);
        EXPECT_TRUE(r.isBetweenStreams());
        EXPECT_FALSE(r.didWriteFail());
        EXPECT_TRUE(r.wroteSparseBlocks());
        EXPECT_EQ(r.sparseEnd(), 1u << 20);
        const std::string on = fsrtest::ReadFile(f.path);
        // The file ends at 65536 + 2, after the last data written. The closing block raises
        // sparseEnd to 1 MiB but does not lengthen the file, so reaching the full size is left to
        // the caller.
        ASSERT_EQ(on.size(), 65538u);
        EXPECT_EQ(on.substr(8192, 4), "AAAA");
        EXPECT_EQ(on.substr(65536, 2), "BB");
        EXPECT_EQ(on.substr(0, 8192), std::string(8192, '\0'));
    }
}

TEST(WinStreamRestore, SparseBlockPastTheFileSizeFails)
{
    struct Case {
        const char* label;
        std::string block;
    };
    // With a limit of 4096, 4090 + 10 gives 4100, just too far. The third offset is 2^64 - 3, and
    // adding its 4 bytes wraps round to 1, so a plain check of the sum would let it through. The
    // last block has 4 bytes where the offset needs 8.
    const std::vector<Case> cases = {
        {"offset past the size", WinStream(9, LittleEndian(5000, 8) + "x")},
        {"data past the size", WinStream(9, LittleEndian(4090, 8) + "0123456789")},
        {"offset near 2^64", WinStream(9, LittleEndian(~0ULL - 2, 8) + "0123")},
        {"block without room for its offset", WinStream(9, "1234")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempFile f;
        WinStreamRestore r;
        r.setHandle(f.fd);
        r.setSizeLimit(4096);
        EXPECT_EQ(r.parse(c.block.data(), static_cast<unsigned int>(c.block.size())), -1);
        EXPECT_TRUE(r.didWriteFail());
        struct stat st;
        ASSERT_EQ(::fstat(f.fd, &st), 0);
        // The check comes before the write: even the six bytes of the second case that would fit
        // below the limit are not stored.
        EXPECT_EQ(st.st_size, 0);
    }
}

TEST(WinStreamRestoreFSDM, GathersTheDataOfEachCall)
{
    // One object serves all the calls because it carries the half-read header from one to the
    // next. The first stream takes 23 bytes, so the cut at 30 leaves 7 bytes of the data stream's
    // header waiting.
    WinStreamRestoreFSDM r;
    std::vector<char> out;
    const std::string run = WinStream(3, "sec") + WinStream(1, "hello world");
    // The first call ends inside the data stream's header: no data yet.
    ASSERT_EQ(r.getBackupData(run.data(), 30, out), 0);
    EXPECT_TRUE(out.empty());
    const std::string rest = run.substr(30);
    ASSERT_EQ(r.getBackupData(rest.data(), static_cast<unsigned int>(rest.size()), out), 0);
    EXPECT_EQ(std::string(out.begin(), out.end()), "hello world");
    // An id outside the known range is refused here as well, and the parser's failure comes back
    // as the return value.
    const std::string bad = WinStream(12, "x");
    EXPECT_EQ(r.getBackupData(bad.data(), static_cast<unsigned int>(bad.size()), out), -1);
}

}  // namespace
