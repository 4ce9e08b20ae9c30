// The controlling peer's seeks for a virtual-tape archive: the metadata it
// puts on each entry leads the back end to every stream of a backup that
// `fsarchive create --vtl` wrote.
#include "archive/VtlFixture.h"
#include "common/FsrMessageCodes.h"
#include "common/FsrRecords.h"
#include "platform/messaging/CNMessageBase.h"
#include "platform/messaging/CZbNetwork.h"
#include "tools/fsarchive/VtlForm.h"
#include "tools/peer/VtlSeeks.h"

#include <gtest/gtest.h>

#include <fstream>

using fsrtest::VtlEnvironment;

namespace {

// Checks the seek metadata by using it: a backup of two files is written to virtual tape, metadata
// is built from one of its archive ids, and a data handler is given a seek message carrying it.
// The handler's requests land in a recording proxy, where the test compares the drives and tapes
// named with the state of the library. Each case sets the number of streams and which stream's
// archive is opened.
struct MetaCase {
    const char* label;
    uint32_t streams;
    uint64_t opened; // offset from the first archive id
    bool multi;
};

class PeerVtlMetadata : public ::testing::TestWithParam<MetaCase> {};

TEST_P(PeerVtlMetadata, TheBackEndFindsEveryStreamFromIt)
{
    const MetaCase& c = GetParam();
    VtlEnvironment e;
    fsrtest::FakeWaitClock clock;
    const std::string root = e.env.dir().sub("src");
    ::mkdir(root.c_str(), 0700);
    std::ofstream(root + "/one") << "first item";
    std::ofstream(root + "/two") << std::string(900, 'x');
    ArchiveCreateOptions opt;
    opt.store = e.store.directory();
    opt.id = 70;
    opt.roots = {root};
    VtlCreateOptions vtl;
    vtl.streams = c.streams;
    vtl.volumeSize = 300;
    VtlCreateReport report;
    ASSERT_FALSE(FsrCreateVtlArchive(opt, vtl, report).IsError());

    ArchiveCatalogEntry opened;
    // The streams of the backup have consecutive ids from 70 on, so the case with `opened` 1 looks
    // up archive 71.
    ASSERT_FALSE(e.store.findEntry(70 + c.opened, opened).IsError());
    std::string meta = FsrVtlSeekMetadata(e.store, opened, 0x11);
    CNMessageBase m;
    ASSERT_TRUE(m.unserialize(meta));
    CNMessageBase* block = m.getObjectAccessor(true, false, 0x33, 0, 0, 0, 0x65, 0x79);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->getint64(1), 0x11);
    // Field 10 must be present only for a backup of several streams; the count and the position
    // are checked just for those.
    EXPECT_EQ(block->isSet(10), c.multi);
    if (c.multi) {
        EXPECT_EQ(block->getint64(0x16), static_cast<int64_t>(c.streams));
        // The position counts from 1 while `opened` counts from 0: archive 71 of the two-stream
        // backup is stream 2 of 2.
        EXPECT_EQ(block->getint64(0x17), static_cast<int64_t>(c.opened + 1));
    }

    // The handler is given the proxy's address, so the proxy is declared first and destroyed last.
    fsrtest::RecordingProxy proxy;
    VTLDataHandlerImpl h(&proxy);
    h.setMountLimits(VTLMountLimits{});
    OpenArgs_t args = fsrtest::VtlOpenArgs(opened.id);
    OpenRet_t ret;
    ASSERT_EQ(h.open(&args, &ret, fsrtest::VtlRecord(e, opened.id)), 0);
    std::vector<ArchiveIndexEntry> index;
    ASSERT_FALSE(e.store.readIndex(opened.id, index).IsError());
    ASSERT_EQ(index.size(), 2u);
    // The entries hold bare pointers into `index` and `meta`, so neither may change or go away
    // before the message has been handled. Both entries carry the same metadata, as it describes
    // the backup and not the file.
    std::vector<FSRSeekArchive_10> entries(index.size());
    for (size_t i = 0; i < index.size(); ++i) {
        entries[i].offset = index[i].offset;
        entries[i].path = index[i].path.data();
        entries[i].metadata = meta.data();
    }
    FSRSeekArchiveArray_10 array;
    array.count = static_cast<uint32_t>(entries.size());
    array.entries = entries.data();
    zbsDatabuf data;
    data.len = FSR_LEN_SEEK_ARRAY_FWD;
    data.buf = &array;
    ASSERT_TRUE(h.handleRestoreHeadMessage(FSR_MSG_SEEK_TO_OFFSET_10, &data));
    auto calls = proxy.calls();
    // One request for each of the two index entries, and each request names a drive for every
    // stream, not only for the one opened.
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.drives.size(), c.streams);
        EXPECT_EQ(call.command, 1);
        EXPECT_EQ(call.flags & 0x400, 0x400u);
        // Each stream's drive holds the volume its tape list starts with.
        TapeLibraryState s = e.state();
        for (size_t k = 0; k < call.drives.size(); ++k) {
            TapeDriveRecord* d = s.driveBySerial(call.drives[k]);
            ASSERT_NE(d, nullptr);
            // A tape list is barcodes separated by commas. With a single barcode find() gives
            // npos, and substr() then takes the whole text.
            EXPECT_EQ(call.tapes[k].substr(0, call.tapes[k].find(',')), s.volume(d->volume)->barcode);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, PeerVtlMetadata,
                         ::testing::Values(MetaCase{"one_stream", 1, 0, false},
                                           MetaCase{"two_streams_first_opened", 2, 0, true},
                                           MetaCase{"two_streams_second_opened", 2, 1, true}),
                         [](const auto& info) { return info.param.label; });

} // namespace
