// Stream item headers and pipeline buffer framing.
#include "common/FsrMessageCodes.h"
#include "common/KJFileHeader.h"
#include "common/PipelineBuffer.h"
#include "harness/StreamBuilder.h"

#include <arpa/inet.h>
#include <endian.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> wireOf(const KJFileHeader& h)
{
    std::vector<unsigned char> w(KJ_HEADER_SIZE);
    FsrConvertKJFileHeaderToNetOrder(&h, w.data());
    return w;
}

// Takes the bytes by value because the converter wants a non-const source pointer: the caller's
// vector stays as it was and can be converted again. The converter is given no length, so w must
// hold KJ_HEADER_SIZE bytes.
KJFileHeader fromWire(std::vector<unsigned char> w)
{
    KJFileHeader out;
    ConvertKJFileHeaderFromNetOrder(reinterpret_cast<KJFileHeader*>(w.data()), &out);
    return out;
}

TEST(KJFileHeaderConversion, FieldsComeBackInHostOrder)
{
    // The wide values are built from differing bytes, so a swap that is missing on one side shows
    // up. On a little-endian host the uid 0x0102030405060708 would then come back as
    // 0x0807060504030201.
    fsrtest::ItemAttrs a;
    a.mode = 0100640;
    a.uid = 0x0102030405060708ULL;
    a.gid = 42;
    a.inode = 0x1122334455667788ULL;
    a.dev = 0xABCD;
    a.rdev = 0x0801;
    a.flags = KJ_FLAG_LONG_PATH | KJ_FLAG_EXTENT;
    a.platformFlags = KJ_PF_NO_HOLES | KJ_PF_PORTABLE_ACL;
    a.clientOSId = 0x31;
    a.atime = 0xFEDCBA98;
    // The size has 1 in its high word and 2 in its low word, 4294967296 + 2 = 4294967298, so
    // exchanged or truncated halves give a different number.
    KJFileHeader h = fsrtest::MakeHeader("/data/file.bin", 0x0000000100000002ULL, a);

    std::vector<unsigned char> w = wireOf(h);
    // The wire form is big-endian: spot-check the bytes of h_size.
    const unsigned char sizeBytes[8] = {0, 0, 0, 1, 0, 0, 0, 2};
    EXPECT_EQ(0, std::memcmp(w.data() + 56, sizeBytes, 8));

    KJFileHeader back = fromWire(w);
    EXPECT_EQ(back.h_size, 4294967298ULL);
    EXPECT_EQ(back.h_mode, 0100640u);
    EXPECT_EQ(back.h_uid, 0x0102030405060708ULL);
    EXPECT_EQ(back.inode(), 0x1122334455667788ULL);
    EXPECT_EQ(back.h_dev, 0xABCDu);
    EXPECT_EQ(back.h_rdev, 0x0801u);
    EXPECT_EQ(back.h_flags, KJ_FLAG_LONG_PATH | KJ_FLAG_EXTENT);
    EXPECT_EQ(back.h_platform_flags, KJ_PF_NO_HOLES | KJ_PF_PORTABLE_ACL);
    EXPECT_EQ(back.h_clientOSId, 0x31u);
    EXPECT_EQ(back.h_atime, 0xFEDCBA98u);
    EXPECT_STREQ(back.h_filename, "/data/file.bin");
    EXPECT_EQ(back.h_namelen, std::strlen("/data/file.bin") + 1);
    // Same wire bytes twice give the same record: no hidden state.
    KJFileHeader again = fromWire(w);
    EXPECT_EQ(0, std::memcmp(&back, &again, sizeof back));
}

TEST(KJFileHeaderConversion, AllZeroWireGivesAllZeroRecord)
{
    std::vector<unsigned char> w(KJ_HEADER_SIZE, 0);
    KJFileHeader out;
    // The constructor already clears the fixed part, so the record is filled with 0x5A afterwards;
    // the zeros found below can then only come from the conversion.
    std::memset(static_cast<void*>(&out), 0x5A, sizeof out);
    ConvertKJFileHeaderFromNetOrder(reinterpret_cast<KJFileHeader*>(w.data()), &out);
    std::vector<unsigned char> zero(KJ_HEADER_SIZE, 0);
    EXPECT_EQ(0, std::memcmp(&out, zero.data(), KJ_HEADER_SIZE));
}

TEST(KJFileHeaderConversion, NameIsAlwaysTerminatedAndPadded)
{
    // A name of up to 1027 characters is kept whole. With 1028 the wire field has no room for a
    // terminator, so the last character is given up and 1027 remain.
    struct Case {
        size_t nameLen;   // characters written into the wire name field
        size_t expected;  // characters in the host name
    } cases[] = {{0, 0}, {1, 1}, {1026, 1026}, {1027, 1027}, {1028, 1027}};
    for (const Case& c : cases) {
        std::vector<unsigned char> w(KJ_HEADER_SIZE, 0);
        std::memset(w.data() + KJ_HEADER_FIXED_SIZE, 'n', c.nameLen);
        KJFileHeader out;
        // The old name is 'x' right to the end, so a conversion that stopped at the new terminator
        // would leave an 'x' for the padding loop to find.
        std::memset(out.h_filename, 'x', sizeof out.h_filename);
        ConvertKJFileHeaderFromNetOrder(reinterpret_cast<KJFileHeader*>(w.data()), &out);
        EXPECT_EQ(std::strlen(out.h_filename), c.expected) << c.nameLen;
        EXPECT_EQ(out.h_filename[KJ_HEADER_NAME_SIZE - 1], '\0');
        // strncpy semantics: nothing of the old name survives after a short one
        for (size_t i = c.expected; i < KJ_HEADER_NAME_SIZE; ++i)
            ASSERT_EQ(out.h_filename[i], '\0') << c.nameLen << " at " << i;
    }
}

// A header kept for later is copied into one reused for item after item:
// whatever the lengths of the names before, it ends byte for byte the
// header it was copied from.
TEST(KJFileHeaderConversion, ACopyIsTheWholeHeaderWhateverNameCameBefore)
{
    KJFileHeader kept;
    std::memset(static_cast<void*>(&kept), 0, sizeof kept);
    // The order matters, since kept carries over from one round to the next: 40, 3, 0 shrinks, 0
    // to 1027 grows to the longest name, and 1027 to 0 at the end must clear all of it. Characters
    // left from a longer name would break the byte comparison.
    const size_t lengths[] = {40, 3, 0, 1027, 1026, 1, 200, 199, 1027, 0};
    uint64_t size = 1;
    for (size_t len : lengths) {
        KJFileHeader h;
        h.h_size = size *= 3;
        h.h_mode = 0100644;
        h.h_flags = static_cast<uint32_t>(len);
        std::memset(h.h_filename, 0, sizeof h.h_filename);
        // The letter follows the length, so leftovers differ from the new name: 200 % 26 = 18
        // gives 's' and 199 % 26 = 17 gives 'r'.
        std::memset(h.h_filename, 'a' + static_cast<char>(len % 26), len);
        const KJFileHeader from = fromWire(wireOf(h));
        FsrCopyHeader(kept, from);
        ASSERT_EQ(std::memcmp(&kept, &from, sizeof kept), 0) << "name of " << len;
    }
    FsrCopyHeader(kept, kept);
    EXPECT_EQ(std::strlen(kept.h_filename), 0u);
}

TEST(KJFileHeaderConversion, HfsIndicatorDependsOnVersion)
{
    // The version decides which bytes count: 0,0,0,1 means HFS in version 1 but not in version 2,
    // while 1,0,0,0 means it in both. Four zero bytes give false.
    struct Case {
        uint32_t version;
        unsigned char bytes[4];
        bool hfs;
    } cases[] = {
        {1, {0, 0, 0, 1}, true},  {2, {0, 0, 0, 1}, false}, {2, {1, 0, 0, 0}, true},
        {1, {0, 0, 0, 0}, false}, {1, {1, 0, 0, 0}, true},  {3, {0, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        KJFileHeader h = fsrtest::MakeHeader("/f", 0);
        h.h_version = c.version;
        std::vector<unsigned char> w = wireOf(h);
        std::memcpy(w.data() + 120, c.bytes, 4);  // taken as they come, no byte order
        KJFileHeader back = fromWire(w);
        EXPECT_EQ(0, std::memcmp(&back.h_isFromHFS, c.bytes, 4));
        EXPECT_EQ(back.isFromHFS(), c.hfs) << "version " << c.version;
    }
}

TEST(KJFileHeaderConversion, ConstructorClearsFixedPartOnly)
{
    alignas(KJFileHeader) unsigned char storage[sizeof(KJFileHeader)];
    std::memset(storage, 0x77, sizeof storage);
    KJFileHeader* h = new (storage) KJFileHeader();
    // The bound is inclusive: besides the fixed part the constructor clears the first byte of the
    // name, which makes a new header's name an empty string. The next byte still holds 0x77, so
    // code that needs the whole name area zeroed must do that itself, as the copy test does.
    for (size_t i = 0; i <= KJ_HEADER_FIXED_SIZE; ++i)
        ASSERT_EQ(storage[i], 0) << i;
    EXPECT_EQ(storage[KJ_HEADER_FIXED_SIZE + 1], 0x77);
    h->~KJFileHeader();
}

TEST(KJFileHeaderConversion, CheckedConversionRefusesShortPayloads)
{
    KJFileHeader h = fsrtest::MakeHeader("/ok", 7);
    std::vector<unsigned char> w = wireOf(h);
    // Even one byte less than the full header is refused. The target keeps its earlier name in
    // that case, so a caller must look at the result before using out.
    for (size_t len : {size_t(0), size_t(132), size_t(133), size_t(KJ_HEADER_SIZE - 1)}) {
        KJFileHeader out = fsrtest::MakeHeader("/untouched", 1);
        EXPECT_FALSE(FsrConvertKJFileHeaderChecked(w.data(), len, &out)) << len;
        EXPECT_STREQ(out.h_filename, "/untouched");
    }
    KJFileHeader out;
    ASSERT_TRUE(FsrConvertKJFileHeaderChecked(w.data(), w.size(), &out));
    EXPECT_EQ(out.h_size, 7u);
    EXPECT_STREQ(out.h_filename, "/ok");
}

TEST(PreHeader, ParseBoundsTheName)
{
    struct Case {
        size_t nameChars;
        size_t payloadLen;
        bool ok;
        size_t expected;
    } cases[] = {
        {5, FSR_PREHDR_PAYLOAD_SIZE, true, 5},
        {1024, FSR_PREHDR_PAYLOAD_SIZE, true, 1024},
        {1024, FSR_PREHDR_WIRE_MIN, true, 1024},  // exactly the wire form, no NUL in it
        {0, FSR_PREHDR_WIRE_MIN - 1, false, 0},
        {0, 4, false, 0},
    };
    for (const Case& c : cases) {
        // There is room for the two 4-byte words even when the payload is shorter, plus 16 guard
        // bytes: a payload of 4 gives max(4, 8) + 16 = 24.
        std::vector<unsigned char> p(std::max<size_t>(c.payloadLen, 8) + 16, 0);
        uint32_t flags = htonl(FSR_PREHDR_VERSION | FSR_PREHDR_HARDLINK_NAME), value = htonl(9);
        std::memcpy(p.data(), &flags, 4);
        std::memcpy(p.data() + 4, &value, 4);
        std::memset(p.data() + 8, 'a', c.nameChars);
        // Bytes beyond the payload must never reach the name.
        if (c.payloadLen >= 8)
            std::memset(p.data() + c.payloadLen, 'z', p.size() - c.payloadLen);
        FSRPreHeader rec;
        // With 0x33 in every byte, a terminator in the name can only come from the parser. In the
        // row with the bare wire form the 'z' guard bytes follow the last 'a' directly, so without
        // that terminator strlen would run past 1024.
        std::memset(&rec, 0x33, sizeof rec);
        bool ok = FsrParsePreHeader(p.data(), c.payloadLen, &rec);
        ASSERT_EQ(ok, c.ok) << c.payloadLen;
        if (!ok)
            continue;
        EXPECT_EQ(rec.flags, FSR_PREHDR_VERSION | FSR_PREHDR_HARDLINK_NAME);
        EXPECT_EQ(rec.value, 9u);
        EXPECT_EQ(std::strlen(rec.name), std::min(c.expected, size_t(FSR_PREHDR_WIRE_NAME_MAX)));
        EXPECT_EQ(rec.name[FSR_PREHDR_NAME_SIZE - 1], '\0');
    }
}

TEST(PreHeader, BuilderRoundTrip)
{
    fsrtest::StreamBuilder sb;
    sb.preHeader(FSR_PREHDR_NEW_LINK_GROUP | FSR_PREHDR_HARDLINK_NAME, 3, "/a/link");
    const auto& b = sb.buffers().at(0);
    EXPECT_EQ(b.type, uint32_t(PL_FS_PREHDR));
    FSRPreHeader rec;
    ASSERT_TRUE(FsrParsePreHeader(b.payload(), b.payloadLength(), &rec));
    EXPECT_EQ(rec.flags, FSR_PREHDR_NEW_LINK_GROUP | FSR_PREHDR_HARDLINK_NAME);
    EXPECT_EQ(rec.value, 3u);
    EXPECT_STREQ(rec.name, "/a/link");
}

TEST(PipelineBuffer, HeaderCarriesTypeLengthAndChecksum)
{
    fsrtest::StreamBuilder sb;
    // 70000 bytes cut at 65536 leave 4464 for the second data buffer.
    sb.regularFile("/x", std::string(70000, 'q')).hole(8192).closeArchive();
    const auto& bufs = sb.buffers();
    // header, two data buffers (64 KiB chunks), eof, hole, close
    ASSERT_EQ(bufs.size(), 6u);
    const uint32_t types[] = {PL_FS_HDR, PL_DATA, PL_DATA, PL_FS_EOF, PL_HOLE, PL_FS_CLOSE_AFILE};
    for (size_t i = 0; i < bufs.size(); ++i) {
        uint32_t type = 0, len = 0;
        ASSERT_EQ(FsrParsePipelineHeader(bufs[i].bytes.data(), &type, &len), PlHeaderCheck::Ok);
        EXPECT_EQ(type, types[i]);
        EXPECT_EQ(len, bufs[i].payloadLength());
        EXPECT_TRUE(FsrPipelinePayloadMatches(bufs[i].bytes.data(), bufs[i].payload(), len));
        EXPECT_EQ(FsrPipelineCompressedLength(bufs[i].bytes.data()), len);
    }
    EXPECT_EQ(bufs[1].payloadLength() + bufs[2].payloadLength(), 70000u);

    // Damage is detected, never trusted.
    auto damaged = bufs[1].bytes;
    // One payload bit is flipped and the header left alone, so the stored checksum no longer fits.
    // The bytes are a copy, and the builder's own buffers stay intact.
    damaged[PL_BUFFER_HEADER_SIZE + 10] ^= 1;
    EXPECT_FALSE(FsrPipelinePayloadMatches(damaged.data(), damaged.data() + PL_BUFFER_HEADER_SIZE,
                                           bufs[1].payloadLength()));
    auto badMagic = bufs[0].bytes;
    badMagic[0] = 'X';
    uint32_t t, l;
    EXPECT_EQ(FsrParsePipelineHeader(badMagic.data(), &t, &l), PlHeaderCheck::BadMagic);
    auto badLen = bufs[0].bytes;
    // This is the smallest length above the limit, in network order like the field itself. The
    // magic is still right, so the answer is BadLength and not BadMagic.
    uint32_t huge = htonl(PL_MAX_PAYLOAD + 1);
    std::memcpy(badLen.data() + PL_HDR_OFF_LENGTH, &huge, 4);
    EXPECT_EQ(FsrParsePipelineHeader(badLen.data(), &t, &l), PlHeaderCheck::BadLength);
}

TEST(PipelineBuffer, SmallRecordsRefuseShortPayloads)
{
    uint32_t hole = 0;
    unsigned char hp[4];
    FsrBuildHolePayload(0x80000000u, hp);
    ASSERT_TRUE(FsrParseHolePayload(hp, 4, &hole));
    EXPECT_EQ(hole, 0x80000000u);
    EXPECT_FALSE(FsrParseHolePayload(hp, 3, &hole));

    // Each field gets its own value, so two exchanged slots would fail below. The offset needs
    // more than 32 bits: 0x12 lies in its high half.
    FsrReadErrorPayload in;
    in.nodeNumLow = 11;
    in.errorValue = 22;
    in.archiveFirstId = 33;
    in.archiveGroupId = 44;
    in.archiveId = 55;
    in.offset = 0x123456789AULL;
    in.nodeNumHigh = 66;
    unsigned char ep[PL_READ_ERR_PAYLOAD_SIZE];
    FsrBuildReadErrorPayload(in, ep);
    // 32-bit values sit big-endian in bytes 4-7 of their slot
    EXPECT_EQ(ep[48 + 7], 55);
    EXPECT_EQ(ep[48 + 3], 0);
    FsrReadErrorPayload out;
    ASSERT_TRUE(FsrParseReadErrorPayload(ep, sizeof ep, &out));
    EXPECT_EQ(out.nodeNumLow, 11u);
    EXPECT_EQ(out.errorValue, 22u);
    EXPECT_EQ(out.archiveFirstId, 33u);
    EXPECT_EQ(out.archiveGroupId, 44u);
    EXPECT_EQ(out.archiveId, 55u);
    EXPECT_EQ(out.offset, 0x123456789AULL);
    EXPECT_EQ(out.nodeNumHigh, 66u);
    EXPECT_FALSE(FsrParseReadErrorPayload(ep, 79, &out));

    unsigned char pp[16];
    FsrBuildProbeReplyPayload(7, 1, pp);
    uint64_t token = 0, flags = 0;
    ASSERT_TRUE(FsrParseProbeReplyPayload(pp, 16, &token, &flags));
    EXPECT_EQ(token, 7u);
    EXPECT_EQ(flags, 1u);
    EXPECT_FALSE(FsrParseProbeReplyPayload(pp, 15, &token, &flags));
}

TEST(MessageCodes, NamesAndUnknownCodes)
{
    EXPECT_STREQ(ZBS_PRIM_STRING(FSR_MSG_SEEK_TO_OFFSET), "FSR_MSG_SEEK_TO_OFFSET");
    EXPECT_STREQ(ZBS_PRIM_STRING(0x18000006), "FSR_MSG_SUCCESS");
    EXPECT_STREQ(ZBS_PRIM_STRING(0x1800009f), "FSR_MSG_PROBE_RST_HEAD");
    EXPECT_STREQ(ZBS_FileSystemRestore_PM_STRING(0x18000031), "FSR_MSG_KEEPALIVE");
    // Sharing the prefix of the known codes is not enough: 0x18000003 and 0x180000a3 also get the
    // fallback text. That text is a real string, not null, so the result can be printed without a
    // check.
    for (uint64_t unknown : {uint64_t(0), uint64_t(0x18000003), uint64_t(0x180000a3), ~uint64_t(0)}) {
        EXPECT_STREQ(ZBS_PRIM_STRING(unknown), "UNKNOWN_MESSAGE");
        EXPECT_FALSE(FsrIsKnownMessageCode(unknown));
    }
    EXPECT_STREQ(FsrPipelineBufferTypeName(PL_FS_PROBE_REPLY), "PL_FS_PROBE_REPLY");
    EXPECT_STREQ(FsrPipelineBufferTypeName(0x83), "PL_UNKNOWN");
}

}  // namespace
