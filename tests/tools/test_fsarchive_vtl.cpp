// `fsarchive create --vtl`: the items land on volumes of the local tape
// library at the sequence numbers their index offsets and chunk lists give,
// split across the streams and continued across volumes.
#include "archive/VtlFixture.h"
#include "tools/fsarchive/VtlForm.h"

#include <gtest/gtest.h>

#include <fstream>

using fsrtest::VtlEnvironment;

namespace {

// Archives a small tree to a fixture tape library and reads every item back from the volumes
// through its index offset, comparing content and name with the source. The test parameter sets
// the stream count and volume size, so one body covers a single volume, spanning and two streams.
// bytes() makes the content. readBack() resolves the offset once per stream and joins the pieces
// in the order of the archive ids it is given, which the test takes from the catalogue.
std::string bytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    // With seed 1 the bytes run 7, 138, 18 and repeat only after 251 bytes, so swapped or shifted
    // pieces show up in the comparison.
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 7) % 251);
    return s;
}

// The item at an offset, read back as the IBM i client would: per stream,
// the tape file at the stream's sequence number, then its continuations at
// the first file of each next volume.
std::string readBack(VtlEnvironment& e, const std::vector<uint64_t>& archives, uint64_t offset, std::string& name)
{
    ArchiveManagerDS arMgr(1);
    std::string out;
    for (uint64_t id : archives) {
        VTLStreamInfo s;
        s.archiveFileId = id;
        s.arMgr = &arMgr;
        unsigned long first = 0;
        // This must come before the tape is read: `first` is the key into chunkToTape, and
        // s.sequence picks the file on that volume.
        CYbError err = s.getTapeAndSequence(0, offset, first);
        EXPECT_FALSE(err.IsError()) << err.AsString(eErrorOutputOneLine);
        if (err.IsError())
            return "";
        TapeFile f;
        std::string barcode = s.chunkToTape[first].first;
        err = TapeLibrary::readTapeFile(e.library.shelfPath(barcode), static_cast<uint64_t>(s.sequence), f);
        EXPECT_FALSE(err.IsError()) << err.AsString(eErrorOutputOneLine);
        name = f.name;
        out.append(f.data.begin(), f.data.end());
        // Each read overwrites f, so the loop follows the newest piece's flag. The next volume's
        // path is built before f changes.
        while (f.continued) {
            uint64_t seq = 0;
            uint32_t count = 0;
            const std::string next = e.library.shelfPath(f.nextBarcode);
            EXPECT_FALSE(TapeLibrary::readVolumeHeader(next, seq, count).IsError());
            EXPECT_FALSE(TapeLibrary::readTapeFile(next, seq, f).IsError());
            out.append(f.data.begin(), f.data.end());
        }
    }
    return out;
}

struct VtlFormCase {
    const char* label;
    uint32_t streams;
    uint64_t volumeSize;
    size_t minVolumes;
};

class FsarchiveVtl : public ::testing::TestWithParam<VtlFormCase> {};

TEST_P(FsarchiveVtl, ItemsAreOnTapeAtTheirOffsets)
{
    const VtlFormCase& c = GetParam();
    VtlEnvironment e;
    const std::string root = e.env.dir().sub("src");
    ::mkdir(root.c_str(), 0700);
    ::mkdir((root + "/lib").c_str(), 0700);
    const std::vector<std::pair<std::string, std::string>> files = {
        {root + "/a", "hello"}, {root + "/lib/big", bytes(2500, 1)}, {root + "/lib/empty", ""}, {root + "/z", bytes(700, 2)}};
    for (const auto& f : files)
        std::ofstream(f.first) << f.second;
    ArchiveCreateOptions opt;
    opt.store = e.store.directory();
    opt.id = 60;
    opt.roots = {root};
    VtlCreateOptions vtl;
    vtl.streams = c.streams;
    vtl.volumeSize = c.volumeSize;
    VtlCreateReport report;
    CYbError err = FsrCreateVtlArchive(opt, vtl, report);
    ASSERT_FALSE(err.IsError()) << err.AsString(eErrorOutputOneLine);
    // Only the four files count as items; the directories src and lib do not.
    EXPECT_EQ(report.items, files.size());
    EXPECT_GE(report.volumes, c.minVolumes);

    std::vector<ArchiveCatalogEntry> catalogue;
    ASSERT_FALSE(e.store.readCatalog(catalogue).IsError());
    ASSERT_EQ(catalogue.size(), c.streams);
    std::vector<uint64_t> archives;
    for (const ArchiveCatalogEntry& a : catalogue) {
        EXPECT_EQ(a.name, "IBMVTL");
        EXPECT_EQ(a.backupJobId, 60u);
        // The suffix counts streams from 1: archive 60 is VTL-60-1 and archive 61 is VTL-60-2.
        // With one stream the object name is not checked.
        if (c.streams > 1) {
            EXPECT_EQ(a.objectName, "VTL-60-" + std::to_string(a.id - 59));
        }
        archives.push_back(a.id);
    }
    std::vector<ArchiveIndexEntry> index;
    // Only the first archive's index is read; its offsets serve for all streams.
    ASSERT_FALSE(e.store.readIndex(60, index).IsError());
    ASSERT_EQ(index.size(), files.size());
    for (size_t i = 0; i < index.size(); ++i) {
        std::string name;
        EXPECT_EQ(index[i].path, files[i].first);
        EXPECT_EQ(readBack(e, archives, index[i].offset, name), files[i].second) << files[i].first;
        EXPECT_EQ(name, files[i].first);
    }
    for (const TapeVolumeRecord& v : e.state().volumes)
        EXPECT_EQ(v.barcode.substr(v.barcode.size() - 2), "L6");
}

INSTANTIATE_TEST_SUITE_P(Forms, FsarchiveVtl,
                         ::testing::Values(VtlFormCase{"one_stream_one_volume", 1, 1 << 20, 1},
                                           VtlFormCase{"one_stream_spanning", 1, 1000, 3},
                                           VtlFormCase{"two_streams_spanning", 2, 600, 4}),
                         [](const auto& info) { return info.param.label; });

} // namespace
