// The local archive store: catalogue, index lines, archive files and the
// in-process restore head.
#include "archive/RoadHarness.h"
#include "common/FsrMessageCodes.h"
#include "common/PipelineBuffer.h"
#include "harness/SessionHarness.h"
#include "harness/StreamBuilder.h"
#include "platform/store/ArchiveFile.h"
#include "platform/store/ArchiveRestoreHead.h"
#include "platform/store/ArchiveStore.h"
#include "platform/messaging/CZbNetwork.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using fsrtest::StreamBuilder;
using fsrtest::TempDir;

namespace {

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<unsigned char> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so a
// reader may open the path as soon as this returns.
void writeFile(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A stream with every buffer type a producer writes, a payload larger than
// the writer's gather buffer included.
StreamBuilder everyKind()
{
    StreamBuilder b;
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // 31 is odd, so the bytes run through all 256 values before they repeat. A piece shifted by a
    // few bytes would not compare equal.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 31 + 7);
    // The last argument of data is the largest payload of one buffer: 3145745 bytes become one of
    // 2097152 and one of 1048593. The raw PL_DATA further on has a null pointer and length zero,
    // the case of a buffer that is only a header.
    b.preHeader(0x6, 3, "/a/primary")
        .fileHeader(fsrtest::MakeHeader("/a/file", big.size()))
        .optHeader({'F', 'S', 'R', 'A', 'C', 'L', '1', '\n'})
        .raw(PL_FS_INDEX_HDR, "IDX1meta", 8)
        .raw(PL_FS_OPT_HDR2, "/a/link", 8)
        .data(big.data(), big.size(), 2 * 1024 * 1024)
        .hole(4096)
        .raw(PL_DATA, nullptr, 0)
        .eof()
        .directory("/a/dir")
        .symlink("/a/sym", "target")
        .badFile();
    return b;
}

}  // namespace

TEST(ArchiveIndexLine, RoundTripsEveryNameOnOneLine)
{
    // Tab separates the fields and newline the lines, so both must be escaped in a path, and the
    // backslash with them. The last name holds a backslash followed by the letter t, which must
    // not come back as a tab.
    const char* names[] = {"/plain", "/with\ttab", "/with\nnewline", "/back\\slash", "/cr\rname", "/x\\t literal"};
    for (const char* name : names) {
        ArchiveIndexEntry e{123456789012ULL, 1700000000, 42, FSR_SEEK_ARCHIVE_DIR | FSR_SEEK_ARCHIVE_LONG_PATH, name};
        std::string line = FsrFormatIndexLine(e);
        EXPECT_EQ(line.find('\n'), std::string::npos) << name;
        ArchiveIndexEntry back;
        ASSERT_TRUE(FsrParseIndexLine(line, back)) << line;
        EXPECT_EQ(back.offset, e.offset);
        EXPECT_EQ(back.mtime, e.mtime);
        EXPECT_EQ(back.size, e.size);
        EXPECT_EQ(back.flags, e.flags);
        EXPECT_EQ(back.path, e.path);
    }
    // In turn: an empty line, no path, a fourth field that is no number, an empty path, an unknown
    // escape, an offset above the 64-bit range, and a negative one. A parser built on plain
    // strtoull would let the last through as a huge offset.
    const char* bad[] = {"", "1\t2\t3\t4", "1\t2\t3\tx\t/p", "1\t2\t3\t4\t", "1\t2\t3\t4\t/p\\q",
                         "99999999999999999999\t2\t3\t4\t/p", "-1\t2\t3\t4\t/p"};
    for (const char* line : bad) {
        ArchiveIndexEntry e;
        EXPECT_FALSE(FsrParseIndexLine(line, e)) << line;
    }
}

TEST(ArchiveIndex, CountsTheItemsThatReadingItFinds)
{
    TempDir dir;
    ArchiveStore store(dir.path());
    // The index files lie in this directory, and an ofstream does not create missing directories.
    ASSERT_EQ(::mkdir(dir.sub("afiles").c_str(), 0755), 0);
    auto line = [](uint64_t i) {
        return FsrFormatIndexLine(ArchiveIndexEntry{i * 512, 1700000000, i, 0, "/p/item" + std::to_string(i)}) + "\n";
    };
    // More than 3 MiB of lines, with an empty line after items 0, 7, 14 and so on. Empty lines are
    // not entries, and the count must pass over them just as the reading does.
    std::string many;
    for (uint64_t i = 0; many.size() < 3 * 1024 * 1024 + 100; ++i)
        many += line(i) + (i % 7 == 0 ? "\n" : "");
    // The last line lacks its newline and still counts: two entries.
    const std::string noFinalNewline = line(1) + line(2).substr(0, line(2).size() - 1);
    const std::vector<std::string> contents = {"", "\n\n\n", line(1) + line(2), "\n" + line(1) + "\n\n" + line(2),
                                               noFinalNewline, many};
    uint64_t id = 1;
    for (const std::string& text : contents) {
        std::ofstream(store.indexPath(id), std::ios::binary) << text;
        std::vector<ArchiveIndexEntry> entries;
        ASSERT_FALSE(store.readIndex(id, entries).IsError()) << "index " << id;
        // Starts from a value that none of the texts yields, so a call that succeeds without
        // setting the count is noticed.
        uint64_t count = 99;
        ASSERT_FALSE(store.countIndexEntries(id, count).IsError()) << "index " << id;
        EXPECT_EQ(count, entries.size()) << "index " << id;
        ++id;
    }
    uint64_t count = 0;
    EXPECT_TRUE(store.countIndexEntries(99, count).IsError()) << "an archive without an index";
}

// A scan visits what readIndex returns, in order; a malformed line ends
// both with the same error, readIndex keeping nothing.
TEST(ArchiveIndex, ScanVisitsWhatReadIndexReturns)
{
    TempDir dir;
    ArchiveStore store(dir.path());
    ASSERT_EQ(::mkdir(dir.sub("afiles").c_str(), 0755), 0);
    auto line = [](uint64_t i, const std::string& name) {
        return FsrFormatIndexLine(ArchiveIndexEntry{i * 512, 1700000000 + i, i, i % 3 == 0 ? 0x1000u : 0u, name}) +
               "\n";
    };
    std::string good;
    // Every third entry has a flag set, every fifth is followed by an empty line, and each name
    // holds a tab. Escapes, flags and gaps thus all occur in the comparison of the two ways of
    // reading.
    for (uint64_t i = 0; i < 2000; ++i)
        good += line(i, "/p/d" + std::to_string(i / 100) + "/a name\twith tab " + std::to_string(i)) +
                (i % 5 == 0 ? "\n" : "");
    auto same = [](const ArchiveIndexEntry& a, const ArchiveIndexEntry& b) {
        return a.offset == b.offset && a.mtime == b.mtime && a.size == b.size && a.flags == b.flags &&
               a.path == b.path;
    };

    std::ofstream(store.indexPath(1), std::ios::binary) << good;
    std::vector<ArchiveIndexEntry> read;
    ASSERT_FALSE(store.readIndex(1, read).IsError());
    ASSERT_EQ(read.size(), 2000u);
    std::vector<ArchiveIndexEntry> scanned;
    // The callback gets a reference to an entry that it may change, so the test keeps a copy of
    // each.
    ASSERT_FALSE(store.scanIndex(1, [&](ArchiveIndexEntry& e) { scanned.push_back(e); }).IsError());
    ASSERT_EQ(scanned.size(), read.size());
    for (size_t i = 0; i < read.size(); ++i)
        EXPECT_TRUE(same(scanned[i], read[i])) << "entry " << i << ": " << scanned[i].path << " / " << read[i].path;

    // Two good lines, a malformed one and another good one. The scan reports /a and /b before it
    // meets the error and never gets to /c, so a caller must be ready to have acted on entries of
    // an index that turns out to be bad.
    std::ofstream(store.indexPath(2), std::ios::binary) << line(1, "/a") << line(2, "/b") << "7\tnot a line\n"
                                                        << line(3, "/c");
    // Filled beforehand, so that the empty vector below shows that readIndex clears it and not
    // merely that it added nothing.
    read.assign(3, ArchiveIndexEntry{});
    CYbError readErr = store.readIndex(2, read);
    ASSERT_TRUE(readErr.IsError());
    EXPECT_TRUE(read.empty());
    scanned.clear();
    CYbError scanErr = store.scanIndex(2, [&](ArchiveIndexEntry& e) { scanned.push_back(e); });
    ASSERT_TRUE(scanErr.IsError());
    EXPECT_EQ(scanErr.GetText(), readErr.GetText());
    ASSERT_EQ(scanned.size(), 2u);
    EXPECT_EQ(scanned[1].path, "/b");

    EXPECT_TRUE(store.scanIndex(99, [](ArchiveIndexEntry&) {}).IsError()) << "an archive without an index";
}

TEST(ArchiveCatalogue, PutReplacesByIdAndConcurrentWritersLoseNothing)
{
    TempDir dir;
    ArchiveStore store(dir.sub("store"));
    ArchiveCatalogEntry e;
    // The store directory does not exist yet. Looking something up there is an ordinary "not
    // found", and the first put has to create what it needs.
    EXPECT_EQ(store.findEntry(5, e).GetValue(), ENOENT);
    ArchiveCatalogEntry a{5, 9, "afile", "/src", 29, 1};
    ASSERT_FALSE(store.putEntry(a).IsError());
    // The same id with another name: the entry is replaced, and one entry with the new name
    // remains.
    a.name = "IBMVTL";
    ASSERT_FALSE(store.putEntry(a).IsError());
    std::vector<ArchiveCatalogEntry> all;
    ASSERT_FALSE(store.readCatalog(all).IsError());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "IBMVTL");
    EXPECT_EQ(all[0].archiveGroupId, 9u);

    std::vector<std::thread> writers;
    // Six threads put eight entries each through the one store object, with ids 100 + t * 8 + i,
    // so from 100 to 147 without a repeat. With entry 5 that makes 49. A put that read the
    // catalogue and wrote it back without keeping the others out would lose some.
    for (int t = 0; t < 6; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                ArchiveCatalogEntry x{static_cast<uint64_t>(100 + t * 8 + i), 1, "w", "", 29, 1};
                EXPECT_FALSE(store.putEntry(x).IsError());
            }
        });
    for (auto& w : writers)
        w.join();
    ASSERT_FALSE(store.readCatalog(all).IsError());
    EXPECT_EQ(all.size(), 49u);
    ASSERT_FALSE(store.findEntry(147, e).IsError());
    EXPECT_EQ(e.name, "w");

    // Not a readable catalogue. It must give an error and not an empty list, which a later put
    // could write back over the real entries.
    writeFile(store.catalogPath(), {'{', 'x'});
    EXPECT_TRUE(store.readCatalog(all).IsError());
}

// Checks the writer against the builder's bytes and then the reader against the same buffers. The
// offsets the writer reports must equal the sum of the buffer sizes read so far, because seeks
// later use such offsets.
TEST(ArchiveFile, WriterOutputReadsBackBufferByBuffer)
{
    TempDir dir;
    const std::string path = dir.sub("a.pl");
    StreamBuilder b = everyKind();
    ArchiveFileWriter w;
    ASSERT_FALSE(w.create(path).IsError());
    std::vector<uint64_t> offsets;
    for (const auto& buf : b.buffers()) {
        // Taken before the append: it is where the next buffer will start.
        offsets.push_back(w.offset());
        ASSERT_FALSE(w.append(buf.type, buf.payload(), buf.payloadLength()).IsError());
    }
    EXPECT_FALSE(std::ifstream(path).good()) << "the archive file appears only at commit";
    ASSERT_FALSE(w.commit().IsError());
    EXPECT_EQ(readFile(path), b.serialize());

    ArchiveFileReader r;
    ASSERT_FALSE(r.open(path).IsError());
    std::vector<unsigned char> out;
    uint64_t at = 0;
    for (size_t i = 0; i < b.buffers().size(); ++i) {
        uint32_t type = 0, length = 0;
        ASSERT_EQ(offsets[i], at);
        ASSERT_EQ(r.readAt(at, out, type, length), ArchiveReadResult::Ok) << i;
        EXPECT_EQ(type, b.buffers()[i].type);
        EXPECT_EQ(length, b.buffers()[i].payloadLength());
        EXPECT_EQ(out, b.buffers()[i].bytes) << "buffer " << i;
        // out holds the whole buffer, header included, so its size leads to the start of the next
        // one.
        at += out.size();
    }
    uint32_t type, length;
    // Exactly at the end of the file there is no damage, just nothing more. This must stay
    // distinct from Truncated, which stands for a header that has begun and is cut off.
    EXPECT_EQ(r.readAt(at, out, type, length), ArchiveReadResult::End);
}

// One change to the bytes and the result that reading the second buffer must then give.
struct DamageCase {
    const char* label;
    std::function<void(std::vector<unsigned char>&)> damage;
    ArchiveReadResult expected;
};

class DamagedArchiveFile : public ::testing::TestWithParam<DamageCase> {};

// A header buffer and a data buffer of five bytes, without an end buffer. The file therefore ends
// with the payload, and cutting its last bytes damages the data.
std::vector<unsigned char> twoBuffers()
{
    StreamBuilder b;
    b.fileHeader(fsrtest::MakeHeader("/f", 5)).data(std::string("hello"));
    return b.serialize();
}

// Start of the second buffer, after the first one's buffer header and its file header payload.
const uint64_t kSecond = uint64_t{PL_BUFFER_HEADER_SIZE} + uint64_t{KJ_HEADER_SIZE};

TEST_P(DamagedArchiveFile, IsRefusedWithItsReason)
{
    TempDir dir;
    std::vector<unsigned char> bytes = twoBuffers();
    GetParam().damage(bytes);
    writeFile(dir.sub("a.pl"), bytes);
    ArchiveFileReader r;
    ASSERT_FALSE(r.open(dir.sub("a.pl")).IsError());
    std::vector<unsigned char> out;
    uint32_t type, length;
    // The damage begins at kSecond or later in each case, so the first buffer still reads well. A
    // failure here would mean the whole file was refused.
    ASSERT_EQ(r.readAt(0, out, type, length), ArchiveReadResult::Ok);
    EXPECT_EQ(r.readAt(kSecond, out, type, length), GetParam().expected);
}

// The results depend on what is checked first. In payload_cut three of the five announced bytes
// are left, and the answer is BeyondEnd and not a wrong checksum, because the length is held
// against the file before the payload is used. The checksum case turns the "e" of "hello" into
// "E".
INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedArchiveFile,
    ::testing::Values(
        DamageCase{"bad_magic", [](auto& b) { b[kSecond] = 'X'; }, ArchiveReadResult::BadMagic},
        DamageCase{"bad_checksum", [](auto& b) { b[kSecond + PL_BUFFER_HEADER_SIZE + 1] ^= 0x20; },
                   ArchiveReadResult::BadChecksum},
        DamageCase{"header_cut", [](auto& b) { b.resize(kSecond + 40); }, ArchiveReadResult::Truncated},
        DamageCase{"payload_cut", [](auto& b) { b.resize(b.size() - 2); }, ArchiveReadResult::BeyondEnd},
        DamageCase{"length_beyond_file",
                   [](auto& b) {
                       // The length is stored with its highest byte first. 5 is 00 00 00 05 and
                       // becomes 00 00 10 05, which is 4101. The next case sets the first byte
                       // instead and gets a length beyond what any buffer may have.
                       b[kSecond + PL_HDR_OFF_LENGTH + 2] = 0x10;  // 4 KiB more than the file holds
                   },
                   ArchiveReadResult::BeyondEnd},
        DamageCase{"length_above_limit", [](auto& b) { b[kSecond + PL_HDR_OFF_LENGTH] = 0x7f; },
                   ArchiveReadResult::BadLength}),
    [](const auto& info) { return info.param.label; });

namespace {

struct HeadFixture {
    // Declared before head and so destroyed after it: the head is gone before its directory is
    // removed.
    TempDir dir;
    std::unique_ptr<ArchiveRestoreHead> head;

    explicit HeadFixture(const std::vector<unsigned char>& bytes)
    {
        writeFile(dir.sub("a.pl"), bytes);
        CYbError err;
        // The 77 and the 5 come back as archiveId and archiveGroupId in the read errors, which is
        // how the tests know that an error names its archive.
        ArchiveRestoreHead::Identity id{77, 5, 2};
        head = ArchiveRestoreHead::start(dir.sub("a.pl"), id, "test-head", err);
        // Throws because the fatal gtest assertions return from the function and cannot be used in
        // a constructor.
        if (!head)
            throw std::runtime_error(err.AsString());
    }
    void send(uint64_t code, const void* record = nullptr, size_t length = 0)
    {
        // A failed assertion leaves only this helper and not the test that called it. The test
        // would then go on without its message having been sent.
        ASSERT_FALSE(head->sessionConnection()->Send(code, record, length).IsError());
    }
    // The next buffer: its type and bytes; false on a read failure.
    bool next(uint32_t& type, std::vector<unsigned char>& bytes, int* error = nullptr)
    {
        void* buffer = nullptr;
        uint32_t length = 0;
        int err = 0;
        if (!head->readBuffer(&buffer, &type, &length, &err)) {
            if (error)
                *error = err;
            return false;
        }
        // length counts the payload alone, while the buffer starts with its header, so both are
        // added up. The bytes are copied before freeBuffer, since the memory belongs to the head
        // and may not be touched afterwards.
        const unsigned char* p = static_cast<unsigned char*>(buffer);
        bytes.assign(p, p + PL_BUFFER_HEADER_SIZE + length);
        EXPECT_EQ(head->freeBuffer(buffer), 0);
        return true;
    }
    // The next buffer, a read error: its record.
    ::testing::AssertionResult nextReadError(FsrReadErrorPayload& err)
    {
        uint32_t type = 0;
        std::vector<unsigned char> got;
        if (!next(type, got))
            return ::testing::AssertionFailure() << "the read failed";
        if (type != PL_FS_READ_ERR)
            return ::testing::AssertionFailure() << "a buffer of type " << type << " came";
        if (!FsrParseReadErrorPayload(got.data() + PL_BUFFER_HEADER_SIZE, got.size() - PL_BUFFER_HEADER_SIZE, &err))
            return ::testing::AssertionFailure() << "its record does not parse";
        return ::testing::AssertionSuccess();
    }
    // All offsets go out in a single message. This matters for the rule that an item named twice
    // in a request is served once.
    void seek(const std::vector<uint64_t>& offsets)
    {
        fsrtest::SeekRequest request(offsets);
        send(FSR_MSG_SEEK_TO_OFFSET, &request.array, sizeof request.array);
    }
};

}  // namespace

// The head's name comes first and without being asked for. After a read-all the file's buffers
// follow unchanged, and the stream then stays open for further requests until the close puts its
// own marker at the end.
TEST(ArchiveRestoreHead, ReadAllServesTheFileThenCloseEndsTheStream)
{
    StreamBuilder b = everyKind();
    HeadFixture f(b.serialize());
    uint32_t type;
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(f.next(type, bytes));
    EXPECT_EQ(type, PL_RESTORE_HEAD_NAME);
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes.data() + PL_BUFFER_HEADER_SIZE), "test-head");

    f.send(FSR_MSG_READ_ALL);
    for (const auto& expected : b.buffers()) {
        ASSERT_TRUE(f.next(type, bytes));
        EXPECT_EQ(type, expected.type);
        EXPECT_EQ(bytes, expected.bytes);
    }
    // Reaching the end of the file does not end the head; a session may still send seeks.
    EXPECT_TRUE(f.head->isRunning());
    f.send(FSR_MSG_CLOSE_ARCHIVE);
    ASSERT_TRUE(f.next(type, bytes));
    EXPECT_EQ(type, PL_FS_CLOSE_AFILE);
    EXPECT_FALSE(f.head->isRunning());
    // bytes is the test's own copy, so its address is unknown to the head and must be turned down
    // with a code, not freed.
    EXPECT_EQ(f.head->freeBuffer(bytes.data()), 0x10000001) << "a pointer the head never handed out";
}

TEST(ArchiveRestoreHead, SeeksServeWholeItemsOnceAndMarkersInStreamOrder)
{
    StreamBuilder b;
    b.regularFile("/one", "1111").directory("/two");
    // The size so far is the offset of what is added next: the pre-header of /three. An item that
    // has one starts there and not at its file header.
    const uint64_t third = b.serialize().size();
    b.preHeader(0x1, 4, "").regularFile("/three", std::string(70000, 'x'));
    const uint64_t size = b.serialize().size();
    HeadFixture f(b.serialize());
    uint32_t type;
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(f.next(type, bytes));  // head name

    // Three offsets but two items: the repeated one is served only once. The order is that of the
    // request and not of the file, so /three comes before /one, and /two is never read.
    f.seek({third, 0, third});
    FSRProbeRstHead probe;
    // The probe is sent between two seeks, and its reply must come between their results. The
    // session can tell from it how far the stream has got; the 17 comes back as the token.
    probe.numSeekMsgs = 17;
    probe.requestFlags = 1;
    f.send(FSR_MSG_PROBE_RST_HEAD, &probe, sizeof probe);
    // Past the end of the file, so it yields a read error with this offset.
    f.seek({size + 100});
    f.send(FSR_MSG_CLOSE_ARCHIVE);

    std::vector<uint32_t> types;
    std::vector<std::string> names;
    for (;;) {
        ASSERT_TRUE(f.next(type, bytes));
        types.push_back(type);
        if (type == PL_FS_HDR) {
            KJFileHeader h;
            ASSERT_TRUE(FsrConvertKJFileHeaderChecked(bytes.data() + PL_BUFFER_HEADER_SIZE,
                                                      bytes.size() - PL_BUFFER_HEADER_SIZE, &h));
            names.push_back(h.h_filename);
        }
        if (type == PL_FS_PROBE_REPLY) {
            uint64_t token, flags;
            ASSERT_TRUE(FsrParseProbeReplyPayload(bytes.data() + PL_BUFFER_HEADER_SIZE, 16, &token, &flags));
            EXPECT_EQ(token, 17u);
            EXPECT_EQ(flags, 1u);
        }
        if (type == PL_FS_READ_ERR) {
            FsrReadErrorPayload err;
            ASSERT_TRUE(FsrParseReadErrorPayload(bytes.data() + PL_BUFFER_HEADER_SIZE, 80, &err));
            EXPECT_EQ(err.offset, size + 100);
            EXPECT_EQ(err.archiveId, 77u);
            EXPECT_EQ(err.archiveGroupId, 5u);
        }
        if (type == PL_FS_CLOSE_AFILE)
            break;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"/three", "/one"}));
    // Five buffers for /three, whose 70000 bytes take two of data, then three for /one. After
    // these come the probe reply, the read error of the second seek and the close, each in the
    // place its message was sent.
    const std::vector<uint32_t> expected = {PL_FS_PREHDR, PL_FS_HDR,         PL_DATA,        PL_DATA,
                                            PL_FS_EOF,    PL_FS_HDR,         PL_DATA,        PL_FS_EOF,
                                            PL_FS_PROBE_REPLY, PL_FS_READ_ERR, PL_FS_CLOSE_AFILE};
    EXPECT_EQ(types, expected);
}

TEST(ArchiveRestoreHead, StopWakesABlockedReadAndLaterReadsEndToo)
{
    HeadFixture f(twoBuffers());
    uint32_t type;
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(f.next(type, bytes));
    // The read runs on a thread of its own because it blocks until the head has something to give.
    // It returns the buffer's type, or 0 if the read failed.
    auto blocked = std::async(std::launch::async, [&] {
        uint32_t t = 0;
        std::vector<unsigned char> b;
        return f.next(t, b) ? t : 0u;
    });
    // Nothing has been asked for after the head's name was taken, so the read must still be
    // waiting.
    EXPECT_EQ(blocked.wait_for(300ms), std::future_status::timeout) << "nothing to serve yet";
    f.send(FSR_MSG_STOP);
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(blocked.get(), PL_FS_CLOSE_AFILE);
    // The stop is final. A later request is accepted but serves nothing, and the read gets the end
    // marker again in place of blocking for ever.
    f.send(FSR_MSG_READ_ALL);
    ASSERT_TRUE(f.next(type, bytes));
    EXPECT_EQ(type, PL_FS_CLOSE_AFILE) << "nothing is served after a stop";
}

TEST(ArchiveRestoreHead, ADamagedBufferBecomesAReadErrorOfItsItem)
{
    std::vector<unsigned char> bytes = twoBuffers();
    // Changes one payload byte and leaves the header as it was, so the checksum no longer fits.
    // The first buffer is still served, and the error takes the place of the second.
    bytes[kSecond + PL_BUFFER_HEADER_SIZE] ^= 1;
    HeadFixture f(bytes);
    uint32_t type;
    std::vector<unsigned char> got;
    ASSERT_TRUE(f.next(type, got));
    f.send(FSR_MSG_READ_ALL);
    ASSERT_TRUE(f.next(type, got));
    EXPECT_EQ(type, PL_FS_HDR);
    FsrReadErrorPayload err;
    ASSERT_TRUE(f.nextReadError(err));
    EXPECT_EQ(err.offset, kSecond);
    EXPECT_EQ(err.archiveId, 77u);
    EXPECT_TRUE(f.head->isRunning()) << "the stream goes on";
    f.send(FSR_MSG_CLOSE_ARCHIVE);
    ASSERT_TRUE(f.next(type, got));
    EXPECT_EQ(type, PL_FS_CLOSE_AFILE);
}

TEST(ArchiveRestoreHead, ASeekIntoTheMiddleOfAnItemIsAReadErrorOfThatItem)
{
    HeadFixture f(twoBuffers());
    uint32_t type;
    std::vector<unsigned char> got;
    ASSERT_TRUE(f.next(type, got));
    f.seek({kSecond});  // a data buffer, not the start of an item
    FsrReadErrorPayload err;
    ASSERT_TRUE(f.nextReadError(err));
    EXPECT_EQ(err.offset, kSecond);
    EXPECT_TRUE(f.head->isRunning());
}

TEST(ArchiveRestoreHead, ReadsAheadABoundedAmountAndAStopStillEndsTheStreamAtOnce)
{
    // 40 MiB in 1 MiB buffers: far more than the head may hold ahead.
    StreamBuilder b;
    std::string big(40 * 1024 * 1024, '\0');
    for (size_t i = 0; i < big.size(); i += 4096)
        big[i] = static_cast<char>(i / 4096);
    b.fileHeader(fsrtest::MakeHeader("/big", big.size())).data(big.data(), big.size(), 1024 * 1024).eof();
    HeadFixture f(b.serialize());
    uint32_t type;
    std::vector<unsigned char> got;
    ASSERT_TRUE(f.next(type, got));
    f.send(FSR_MSG_READ_ALL);
    // The reading thread fills its queue up to its budget of 8 MiB, then
    // waits for the session.
    const size_t budget = 8u * 1024 * 1024;
    // The budget may be passed by one buffer, since a buffer is taken in whole while there is
    // still room: 8 MiB plus one header and one payload of 1 MiB.
    const size_t bound = budget + PL_BUFFER_HEADER_SIZE + 1024 * 1024;
    ASSERT_TRUE(fsrtest::Eventually([&] { return f.head->readAheadBytes() >= budget; }, 30s))
        << "the read-ahead never filled: " << f.head->readAheadBytes();
    const size_t ahead = f.head->readAheadBytes();
    EXPECT_GT(ahead, 0u) << "nothing was read ahead";
    EXPECT_LE(ahead, bound) << "the read-ahead is not bounded";
    // What was read ahead comes out in order.
    ASSERT_TRUE(f.next(type, got));
    EXPECT_EQ(type, PL_FS_HDR);
    // Headers count as well, so whole buffer sizes are added up here to match what readAheadBytes
    // reports.
    size_t taken = got.size();
    ASSERT_TRUE(f.next(type, got));
    ASSERT_EQ(type, PL_DATA);
    EXPECT_EQ(got, b.buffers()[1].bytes);
    taken += got.size();
    // Still above half its budget, the full head has read nothing more since
    // it filled: what is ahead is what was, less what was taken.
    EXPECT_EQ(f.head->readAheadBytes(), ahead - taken) << "the head went on reading while full";
    // A stop drops the rest at once.
    f.send(FSR_MSG_STOP);
    // The head must have handled the stop before the next read. Otherwise that read could still
    // get a data buffer from the queue.
    ASSERT_TRUE(fsrtest::Eventually([&] { return !f.head->isRunning(); })) << "the stop did not reach the head";
    ASSERT_TRUE(f.next(type, got));
    EXPECT_EQ(type, PL_FS_CLOSE_AFILE);
}

// Several times what the head reads ahead at once, in buffers of every
// size, from empty to larger than the head's own read-ahead takes whole:
// each comes out as it stands in the file, through a whole read and then
// through seeks forwards, to the next item, and backwards; served from the
// head's ring and each from a buffer of its own.
class ArchiveHeadServing : public ::testing::TestWithParam<bool> {
protected:
    // The setting is static and shared by all heads. It is changed before the test starts its
    // head, and the old value is put back afterwards so that later tests are not affected.
    void SetUp() override
    {
        m_before = ArchiveRestoreHead::ringViews();
        ArchiveRestoreHead::setRingViews(GetParam());
    }
    void TearDown() override { ArchiveRestoreHead::setRingViews(m_before); }
    bool m_before = true;
};

INSTANTIATE_TEST_SUITE_P(Serving, ArchiveHeadServing, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "from_the_ring" : "own_buffers"; });

// Sends a read-all, a list of seeks and a close before taking a single buffer, then checks that
// all are answered in that order. Unlike a stop, a close lets what was asked before it be served
// in full, and items already sent by the read-all are sent again for the seeks.
TEST_P(ArchiveHeadServing, LongStreamsOfEverySizeAndScatteredSeeksComeOutByteForByte)
{
    StreamBuilder b;
    std::vector<size_t> firstBuffer;
    const size_t sizes[] = {0, 7, 1500, 70000, 300000, 1024 * 1024 + 5, 2 * 1024 * 1024 + 3 * 4096 + 1, 900000};
    const size_t items = 96;
    for (size_t i = 0; i < items; ++i) {
        const size_t n = sizes[i % 8];
        std::string content(n, '\0');
        // Marks every 509th byte with a value that depends on the item and the position, so that
        // data from another item or another place shows up in the comparison.
        for (size_t k = 0; k < n; k += 509)
            content[k] = static_cast<char>(i * 7 + k / 509);
        // Index of the item's first buffer, noted before its buffers are added.
        firstBuffer.push_back(b.buffers().size());
        // Every third item's data in one buffer, the largest of them more
        // than the head keeps in its read-ahead.
        b.fileHeader(fsrtest::MakeHeader("/f" + std::to_string(i), n))
            .data(content.data(), n, i % 3 == 0 ? 4 * 1024 * 1024 : 1024 * 1024)
            .eof();
    }
    // One more entry marks the end of the last item, so that firstBuffer[i + 1] is also valid for
    // item 95, which is among those sought.
    firstBuffer.push_back(b.buffers().size());
    // Running sums of the buffer sizes: offsets[k] is where buffer k starts in the file, and the
    // last one is the length of the whole file.
    std::vector<uint64_t> offsets{0};
    for (const auto& buf : b.buffers())
        offsets.push_back(offsets.back() + buf.bytes.size());
    // The content alone is twelve rounds of 4429529 bytes, about 53 million, so the read-ahead has
    // to fill and empty many times.
    ASSERT_GT(offsets.back(), 48u * 1024 * 1024);

    HeadFixture f(b.serialize());
    uint32_t type;
    std::vector<unsigned char> got;
    ASSERT_TRUE(f.next(type, got));
    f.send(FSR_MSG_READ_ALL);
    // Holds skips forward, direct neighbours such as 4 and 5, and steps back such as 40 to 3 and
    // 95 to 94. No item is named twice, so each must be served.
    const std::vector<size_t> sought = {0, 2, 4, 5, 9, 10, 11, 40, 3, 95, 94, 30};
    std::vector<uint64_t> at;
    for (size_t i : sought)
        at.push_back(offsets[firstBuffer[i]]);
    f.seek(at);
    f.send(FSR_MSG_CLOSE_ARCHIVE);

    for (size_t i = 0; i < b.buffers().size(); ++i) {
        ASSERT_TRUE(f.next(type, got)) << "buffer " << i;
        ASSERT_EQ(got, b.buffers()[i].bytes) << "buffer " << i;
    }
    for (size_t i : sought) {
        // A seek serves the item from its header to its end buffer and stops there. The next
        // buffer must already belong to the next item sought.
        for (size_t k = firstBuffer[i]; k < firstBuffer[i + 1]; ++k) {
            ASSERT_TRUE(f.next(type, got)) << "item " << i;
            ASSERT_EQ(got, b.buffers()[k].bytes) << "item " << i << " buffer " << k - firstBuffer[i];
        }
    }
    ASSERT_TRUE(f.next(type, got));
    EXPECT_EQ(type, PL_FS_CLOSE_AFILE);
}

// A lost connection has to end the stream as a stop does. Otherwise a reader waiting for the next
// buffer would never return, as no further request can come.
TEST(ArchiveRestoreHead, LosingTheSessionConnectionEndsTheStream)
{
    HeadFixture f(twoBuffers());
    uint32_t type;
    std::vector<unsigned char> got;
    ASSERT_TRUE(f.next(type, got));
    f.head->sessionConnection()->shutdown();
    ASSERT_TRUE(f.next(type, got));
    EXPECT_EQ(type, PL_FS_CLOSE_AFILE);
}
