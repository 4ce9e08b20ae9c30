// The restore head over damaged archive files: a buffer that fails its checks
// becomes a PL_FS_READ_ERR of its item, with the damaged buffer's offset, and
// the head goes on at the next item: where the damaged buffer's sound header
// leads (only its payload failed), else at the next item the index beside the
// archive file names, found there under the index's path. Without either,
// nothing more is read: the head never searches the file's bytes for
// something that looks like a buffer, as a backed-up file may hold an
// archive of its own. The further paths of an index group whose first item
// is damaged still come, and so do the others after a damaged one.
#include "archive/RoadHarness.h"
#include "common/FsrMessageCodes.h"
#include "common/FsrRecords.h"
#include "common/KJFileHeader.h"
#include "common/PipelineBuffer.h"
#include "harness/FileProbes.h"
#include "harness/SessionHarness.h"
#include "harness/StreamBuilder.h"
#include "platform/messaging/CZbNetwork.h"
#include "platform/store/ArchiveRestoreHead.h"
#include "platform/store/ArchiveStore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using fsrtest::StreamBuilder;
using fsrtest::TempDir;

namespace {

// Four items: A (two data buffers), the index group B (group start, data,
// two further paths), C and D.
struct Stream {
    std::vector<unsigned char> bytes;
    std::vector<uint64_t> offsets;    // of every buffer
    std::vector<uint32_t> types;
    std::vector<std::string> items;   // the item of every buffer
    std::vector<uint64_t> itemStarts; // A, B, C, D
    // The index the archive writer would write: each path at its item's start.
    std::vector<std::pair<uint64_t, std::string>> index;

    Stream()
    {
        StreamBuilder b;
        auto mark = [&](const std::string& item) {
            while (types.size() < b.buffers().size()) {
                types.push_back(b.buffers()[types.size()].type);
                items.push_back(item);
            }
        };
        b.fileHeader(fsrtest::MakeHeader("/A", 9000)).data(std::string(9000, 'a'), 5000).eof();
        mark("A");
        b.preHeader(FSR_PREHDR_NEW_LINK_GROUP | FSR_PREHDR_HARDLINK_NAME, 0, "/B")
            .fileHeader(fsrtest::MakeHeader("/B", 300))
            .data(std::string(300, 'b'))
            .eof()
            .preHeader(FSR_PREHDR_HARDLINK_NAME, 0, "/B2")
            .preHeader(FSR_PREHDR_HARDLINK_NAME, 0, "/B3");
        mark("B");
        b.regularFile("/C", std::string(700, 'c'));
        mark("C");
        b.regularFile("/D", std::string(800, 'd'));
        mark("D");
        uint64_t at = 0;
        for (const auto& buf : b.buffers()) {
            offsets.push_back(at);
            at += buf.bytes.size();
        }
        for (size_t i = 0; i < items.size(); ++i)
            if (i == 0 || items[i] != items[i - 1])
                itemStarts.push_back(offsets[i]);
        for (const auto& [at, path] : std::vector<std::pair<size_t, std::string>>{
                 {0, "/A"}, {1, "/B"}, {1, "/B2"}, {1, "/B3"}, {2, "/C"}, {3, "/D"}})
            index.emplace_back(itemStarts[at], path);
        bytes = b.serialize();
    }
    // The index of the nth buffer of a type in an item.
    size_t find(const std::string& item, uint32_t type, int nth = 0) const
    {
        for (size_t i = 0; i < types.size(); ++i)
            if (items[i] == item && types[i] == type && nth-- == 0)
                return i;
        ADD_FAILURE() << "no such buffer in " << item;
        return 0;
    }
};

using Index = std::vector<std::pair<uint64_t, std::string>>;

// What the head served: each buffer's type, for a read error its offset, and
// the name of every file header.
struct Served {
    std::vector<uint32_t> types;
    std::vector<uint64_t> readErrors;
    std::vector<std::string> headers;
    bool failed = false;
};

class HeadOver {
public:
    HeadOver(const std::vector<unsigned char>& bytes, const Index* index)
    {
        {
            std::ofstream out(m_dir.sub("1.pl"), std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        if (index) {
            std::ofstream out(m_dir.sub("1.idx"));
            for (const auto& [offset, path] : *index) {
                ArchiveIndexEntry e;
                e.offset = offset;
                e.path = path;
                out << FsrFormatIndexLine(e) << "\n";
            }
        }
        CYbError err;
        m_head = ArchiveRestoreHead::start(m_dir.sub("1.pl"), {1, 1, 2}, "damage-head", err);
        EXPECT_TRUE(m_head) << err.AsString();
    }

    void send(uint64_t code, const void* record = nullptr, size_t length = 0)
    {
        ASSERT_FALSE(m_head->sessionConnection()->Send(code, record, length).IsError());
    }
    void seek(const std::vector<uint64_t>& offsets)
    {
        fsrtest::SeekRequest request(offsets);
        send(FSR_MSG_SEEK_TO_OFFSET, &request.array, sizeof request.array);
    }

    // Everything up to the close: the head must get there, however damaged
    // the file, and in bounded time.
    Served serveAll()
    {
        send(FSR_MSG_CLOSE_ARCHIVE);
        auto reading = std::async(std::launch::async, [this] {
            Served s;
            for (;;) {
                void* buffer = nullptr;
                uint32_t type = 0, length = 0;
                int error = 0;
                if (!m_head->readBuffer(&buffer, &type, &length, &error)) {
                    s.failed = true;
                    return s;
                }
                if (type == PL_FS_READ_ERR) {
                    FsrReadErrorPayload err;
                    EXPECT_TRUE(FsrParseReadErrorPayload(static_cast<unsigned char*>(buffer) + PL_BUFFER_HEADER_SIZE,
                                                         length, &err));
                    EXPECT_EQ(err.archiveId, 1u);
                    s.readErrors.push_back(err.offset);
                }
                KJFileHeader h;
                if (type == PL_FS_HDR &&
                    FsrConvertKJFileHeaderChecked(static_cast<unsigned char*>(buffer) + PL_BUFFER_HEADER_SIZE, length,
                                                  &h))
                    s.headers.emplace_back(h.h_filename);
                EXPECT_EQ(m_head->freeBuffer(buffer), 0);
                if (type == PL_RESTORE_HEAD_NAME)
                    continue;
                if (type == PL_FS_CLOSE_AFILE)
                    return s;
                s.types.push_back(type);
            }
        });
        if (reading.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the head never reached the close";
            m_head->stop();
        }
        return reading.get();
    }

private:
    TempDir m_dir;
    std::unique_ptr<ArchiveRestoreHead> m_head;
};

enum class Damage { Checksum, Magic, LengthBeyondFile, LengthAboveLimit, Cut, GarbageTail };

struct HeadCase {
    const char* label;
    std::string item;
    uint32_t type;
    int nth;
    Damage how;
    // Items whose buffers are served whole after the damage; the damaged
    // item's buffers before it are served too. Where the damaged buffer's
    // header is not sound they come only when the index names them: without
    // an index nothing after the damage is served.
    std::vector<std::string> after;
    // How many further paths of group B come after the read error (only a
    // sound header leads to them).
    int members = 0;
};

// Only a changed payload (or checksum field) leaves the header sound.
bool soundHeader(Damage how) { return how == Damage::Checksum; }

void putBE32(std::vector<unsigned char>& b, uint64_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// Serving: ring views on or off; index beside the archive or not.
class DamagedArchiveHead : public ::testing::TestWithParam<std::tuple<HeadCase, bool, bool>> {
protected:
    void SetUp() override { m_ringViews = ArchiveRestoreHead::ringViews(); }
    void TearDown() override { ArchiveRestoreHead::setRingViews(m_ringViews); }
    bool m_ringViews = false;
};

TEST_P(DamagedArchiveHead, AReadErrorTakesThePlaceOfTheDamagedItemOnly)
{
    const auto& [c, ring, withIndex] = GetParam();
    ArchiveRestoreHead::setRingViews(ring);
    Stream s;
    std::vector<unsigned char> bytes = s.bytes;
    size_t damaged = s.types.size();
    uint64_t errorAt = bytes.size();
    if (c.how == Damage::GarbageTail) {
        // Bytes after the last item that hold the magic, a header that
        // claims far more than the file, and nothing that checks out.
        std::string garbage = fsrtest::RandomBytes(300000, 9);
        for (size_t at = 1000; at + 96 < garbage.size(); at += 20000) {
            garbage.replace(at, 4, "PLB1");
            garbage[at + 8] = static_cast<char>(0x03);
        }
        bytes.insert(bytes.end(), garbage.begin(), garbage.end());
    } else {
        damaged = s.find(c.item, c.type, c.nth);
        errorAt = s.offsets[damaged];
        const uint64_t payload = errorAt + PL_BUFFER_HEADER_SIZE;
        const uint64_t end = damaged + 1 < s.offsets.size() ? s.offsets[damaged + 1] : bytes.size();
        switch (c.how) {
        case Damage::Checksum: bytes[end > payload ? (payload + end) / 2 : errorAt + PL_HDR_OFF_CRC] ^= 0x04; break;
        case Damage::Magic: bytes[errorAt + 2] = '?'; break;
        case Damage::LengthBeyondFile:
        case Damage::LengthAboveLimit:
            for (uint32_t field : {PL_HDR_OFF_LENGTH, PL_HDR_OFF_ACTUAL_BLOCK_SIZE, PL_HDR_OFF_COMPRESSED_LENGTH})
                putBE32(bytes, errorAt + field,
                        c.how == Damage::LengthAboveLimit ? 0x7FFFFFFFu : static_cast<uint32_t>(bytes.size() + 1));
            break;
        case Damage::Cut: bytes.resize(end > payload ? payload + (end - payload) / 2 : errorAt + 50); break;
        case Damage::GarbageTail: break;
        }
    }

    std::vector<uint32_t> expected;
    for (size_t i = 0; i < damaged; ++i)
        expected.push_back(s.types[i]);
    if (damaged < s.types.size())
        expected.push_back(PL_FS_READ_ERR);
    expected.insert(expected.end(), static_cast<size_t>(c.members), PL_FS_PREHDR);
    const bool leads = soundHeader(c.how) || withIndex;
    for (const std::string& item : leads ? c.after : std::vector<std::string>{})
        for (size_t i = 0; i < s.types.size(); ++i)
            if (s.items[i] == item)
                expected.push_back(s.types[i]);
    if (c.how == Damage::GarbageTail)
        expected.push_back(PL_FS_READ_ERR);

    HeadOver head(bytes, withIndex ? &s.index : nullptr);
    head.send(FSR_MSG_READ_ALL);
    const Served served = head.serveAll();
    EXPECT_FALSE(served.failed) << "the stream goes on past damage";
    EXPECT_EQ(served.types, expected);
    EXPECT_EQ(served.readErrors, std::vector<uint64_t>{errorAt});
}

const std::vector<std::string> kAfterA = {"B", "C", "D"};

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedArchiveHead,
    ::testing::Combine(
        ::testing::Values(
            HeadCase{"first_item_header", "A", PL_FS_HDR, 0, Damage::Checksum, kAfterA},
            HeadCase{"data", "A", PL_DATA, 0, Damage::Checksum, kAfterA},
            HeadCase{"last_data_of_an_item", "A", PL_DATA, 1, Damage::Magic, kAfterA},
            HeadCase{"last_data_payload", "A", PL_DATA, 1, Damage::Checksum, kAfterA},
            HeadCase{"end_of_file", "A", PL_FS_EOF, 0, Damage::Checksum, kAfterA},
            HeadCase{"length_beyond_the_file", "A", PL_DATA, 0, Damage::LengthBeyondFile, kAfterA},
            HeadCase{"length_above_any_buffer", "A", PL_DATA, 1, Damage::LengthAboveLimit, kAfterA},
            HeadCase{"group_start", "B", PL_FS_PREHDR, 0, Damage::Checksum, {"C", "D"}},
            // Past a damaged header nothing leads to the group's further
            // paths (they lie before the next item the index names).
            HeadCase{"group_first_header", "B", PL_FS_HDR, 0, Damage::Magic, {"C", "D"}},
            HeadCase{"group_first_header_payload", "B", PL_FS_HDR, 0, Damage::Checksum, {"C", "D"}, 2},
            HeadCase{"group_data", "B", PL_DATA, 0, Damage::Checksum, {"C", "D"}, 2},
            HeadCase{"group_further_path", "B", PL_FS_PREHDR, 1, Damage::Checksum, {"C", "D"}, 1},
            HeadCase{"group_last_further_path", "B", PL_FS_PREHDR, 2, Damage::Magic, {"C", "D"}},
            HeadCase{"middle_item_header", "C", PL_FS_HDR, 0, Damage::Magic, {"D"}},
            HeadCase{"middle_item_header_payload", "C", PL_FS_HDR, 0, Damage::Checksum, {"D"}},
            HeadCase{"cut_in_the_last_item", "D", PL_DATA, 0, Damage::Cut, {}},
            HeadCase{"cut_in_the_last_end_of_file", "D", PL_FS_EOF, 0, Damage::Cut, {}},
            HeadCase{"garbage_after_the_last_item", "", 0, 0, Damage::GarbageTail, {}}),
        ::testing::Bool(), ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).label) + (std::get<1>(info.param) ? "_ring" : "_own") +
               (std::get<2>(info.param) ? "_indexed" : "_unindexed");
    });

TEST(DamagedArchiveHeadSeeks, ASoughtItemThatCannotBeReadFailsAloneAndTheNextSeekGoesOn)
{
    Stream s;
    std::vector<unsigned char> bytes = s.bytes;
    const size_t groupData = s.find("B", PL_DATA);
    bytes[s.offsets[groupData] + PL_BUFFER_HEADER_SIZE + 10] ^= 0x01;
    const size_t cHeader = s.find("C", PL_FS_HDR);
    bytes[s.offsets[cHeader] + 1] = '!';
    const uint64_t intoA = s.offsets[s.find("A", PL_DATA)];
    HeadOver head(bytes, nullptr);
    // B (damaged data), C (damaged header), the middle of A (no item's
    // start) and D.
    head.seek({s.itemStarts[1], s.itemStarts[2], intoA, s.itemStarts[3]});
    const Served served = head.serveAll();
    EXPECT_FALSE(served.failed);
    const std::vector<uint32_t> expected = {PL_FS_PREHDR,   PL_FS_HDR,    PL_FS_READ_ERR, PL_FS_PREHDR,
                                            PL_FS_PREHDR,   PL_FS_READ_ERR, PL_FS_READ_ERR, PL_FS_HDR,
                                            PL_DATA,        PL_FS_EOF};
    EXPECT_EQ(served.types, expected);
    EXPECT_EQ(served.readErrors, (std::vector<uint64_t>{s.offsets[groupData], s.offsets[cHeader], intoA}));
}

// The index leads on past a damaged header only to an item it names that is
// found there whole, under the index's own path.
struct IndexCase {
    const char* label;
    // The index names other paths than the archive's items (not this
    // archive's index).
    bool otherPaths;
    // B's pre-header is damaged too: the index's next item cannot be read.
    bool nextDamaged;
    std::vector<std::string> after;
};

class DamagedArchiveHeadIndex : public ::testing::TestWithParam<IndexCase> {};

TEST_P(DamagedArchiveHeadIndex, GoesOnOnlyAtAnItemFoundUnderTheIndexsPath)
{
    const IndexCase& c = GetParam();
    Stream s;
    std::vector<unsigned char> bytes = s.bytes;
    const size_t damaged = s.find("A", PL_DATA, 1);
    bytes[s.offsets[damaged] + 1] = '?';
    if (c.nextDamaged)
        bytes[s.offsets[s.find("B", PL_FS_PREHDR)] + 2] = '?';
    Index index = s.index;
    if (c.otherPaths)
        for (auto& [offset, path] : index)
            path = "/item" + std::to_string(offset);
    std::vector<uint32_t> expected(s.types.begin(), s.types.begin() + static_cast<long>(damaged));
    expected.push_back(PL_FS_READ_ERR);
    for (const std::string& item : c.after)
        for (size_t i = 0; i < s.types.size(); ++i)
            if (s.items[i] == item)
                expected.push_back(s.types[i]);
    HeadOver head(bytes, &index);
    head.send(FSR_MSG_READ_ALL);
    const Served served = head.serveAll();
    EXPECT_FALSE(served.failed);
    EXPECT_EQ(served.types, expected);
    EXPECT_EQ(served.readErrors, std::vector<uint64_t>{s.offsets[damaged]});
}

INSTANTIATE_TEST_SUITE_P(Index, DamagedArchiveHeadIndex,
                         ::testing::Values(IndexCase{"of_this_archive", false, false, {"B", "C", "D"}},
                                           IndexCase{"of_other_paths", true, false, {}},
                                           IndexCase{"next_item_damaged_too", false, true, {"C", "D"}}),
                         [](const auto& info) { return info.param.label; });

// A user's file that holds an archive of its own, the last item of the
// backup: one byte of its data changed, or the archive cut short past the
// archive it holds. The file fails alone, once; nothing of what it holds is
// served as an item, with the index beside the archive or without it.
struct HeldArchiveCase {
    const char* label;
    bool cut;
    bool withIndex;
};

class HeldArchiveHead : public ::testing::TestWithParam<HeldArchiveCase> {};

TEST_P(HeldArchiveHead, AFilesBytesAreNeverReadAsTheArchivesBuffers)
{
    const HeldArchiveCase& c = GetParam();
    fsrtest::ItemAttrs setuid;
    setuid.mode = 0104755;
    StreamBuilder inner;
    inner.regularFile("/rootonly/INJECTED", "#!/bin/sh\nid\n", setuid);
    const std::vector<unsigned char> held = inner.serialize();
    const std::string zz = fsrtest::RandomBytes(1000, 5) + std::string(held.begin(), held.end()) +
                           fsrtest::RandomBytes(200000, 6);

    StreamBuilder b;
    b.regularFile("/a", fsrtest::RandomBytes(5000, 1));
    b.directory("/u");
    const size_t zzHeader = b.buffers().size();
    b.fileHeader(fsrtest::MakeHeader("/u/zz", zz.size())).data(zz, 1024 * 1024).eof();
    std::vector<unsigned char> bytes = b.serialize();
    Index index;
    uint64_t at = 0;
    for (size_t i = 0; i < b.buffers().size(); ++i) {
        if (b.buffers()[i].type == PL_FS_HDR) {
            KJFileHeader h;
            ASSERT_TRUE(FsrConvertKJFileHeaderChecked(b.buffers()[i].payload(), b.buffers()[i].payloadLength(), &h));
            index.emplace_back(at, h.h_filename);
        }
        at += b.buffers()[i].bytes.size();
    }
    const uint64_t zzData = index.back().first + b.buffers()[zzHeader].bytes.size();
    if (c.cut)
        bytes.resize(zzData + PL_BUFFER_HEADER_SIZE + 1000 + held.size() + 100);
    else
        bytes[zzData + PL_BUFFER_HEADER_SIZE + 10] ^= 0x01;

    HeadOver head(bytes, c.withIndex ? &index : nullptr);
    head.send(FSR_MSG_READ_ALL);
    const Served served = head.serveAll();
    EXPECT_FALSE(served.failed);
    EXPECT_EQ(served.headers, (std::vector<std::string>{"/a", "/u", "/u/zz"}));
    EXPECT_EQ(served.readErrors, std::vector<uint64_t>{zzData});
    EXPECT_EQ(served.types.back(), PL_FS_READ_ERR) << "nothing is served after the damaged file";
}

INSTANTIATE_TEST_SUITE_P(Held, HeldArchiveHead,
                         ::testing::Values(HeldArchiveCase{"byte_changed", false, true},
                                           HeldArchiveCase{"cut_past_the_held_archive", true, true},
                                           HeldArchiveCase{"byte_changed_unindexed", false, false},
                                           HeldArchiveCase{"cut_past_the_held_archive_unindexed", true, false}),
                         [](const auto& info) { return info.param.label; });

// A damaged buffer full of buffer headers, each claiming the rest of the
// file, costs no more than reading the archive: the head never weighs what a
// file's bytes claim to be. (Were each claim checked, the cost would be the
// number of such headers times the rest of the file: some 90 GiB here.)
TEST(DamagedArchiveHeadCost, HeadersInAFilesDataCostNothingAfterDamage)
{
    constexpr size_t kBuffer = 1024 * 1024;
    constexpr size_t kData = 12 * kBuffer;
    constexpr size_t kEvery = 128;
    std::string data = fsrtest::RandomBytes(kData, 7);
    for (size_t p = 0; p < kBuffer; p += kEvery) {
        std::vector<unsigned char> header(PL_BUFFER_HEADER_SIZE, 0);
        std::memcpy(header.data(), PL_BUFFER_MAGIC, sizeof PL_BUFFER_MAGIC);
        putBE32(header, PL_HDR_OFF_TYPE, PL_DATA);
        // As much as the rest of the data holds: inside the file.
        const uint32_t claim = static_cast<uint32_t>(kData - p - PL_BUFFER_HEADER_SIZE);
        for (uint32_t field : {PL_HDR_OFF_LENGTH, PL_HDR_OFF_ACTUAL_BLOCK_SIZE, PL_HDR_OFF_COMPRESSED_LENGTH})
            putBE32(header, field, claim);
        data.replace(p, header.size(), reinterpret_cast<const char*>(header.data()), header.size());
    }
    StreamBuilder b;
    b.regularFile("/a", fsrtest::RandomBytes(3000, 1));
    const size_t zHeader = b.buffers().size();
    b.fileHeader(fsrtest::MakeHeader("/z", data.size())).data(data, kBuffer).eof();
    uint64_t damagedAt = 0;
    for (size_t i = 0; i <= zHeader; ++i)
        damagedAt += b.buffers()[i].bytes.size();
    std::vector<unsigned char> bytes = b.serialize();
    bytes[damagedAt + PL_BUFFER_HEADER_SIZE + kEvery + 100] ^= 0x08;

    const auto began = std::chrono::steady_clock::now();
    HeadOver head(bytes, nullptr);
    head.send(FSR_MSG_READ_ALL);
    const Served served = head.serveAll();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_FALSE(served.failed);
    EXPECT_EQ(served.readErrors, std::vector<uint64_t>{damagedAt});
    EXPECT_EQ(served.headers, (std::vector<std::string>{"/a", "/z"}));
    EXPECT_LT(took, 10s) << "the damage cost "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

}  // namespace
