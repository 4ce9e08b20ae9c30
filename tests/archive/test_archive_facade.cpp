// The archive facade: the choice of back end, option accumulation and
// replay, routing and the performance-counter report.
#include "archive/FsRestoreArchive.h"
#include "archive/RoadHarness.h"
#include "archive/VTLDataHandler.h"
#include "harness/SessionHarness.h"
#include "platform/store/ArchiveStore.h"
#include "platform/messaging/CZbNetwork.h"

#include <gtest/gtest.h>

#include <mutex>

using fsrtest::TempDir;
using fsrtest::TestEnvironment;

namespace {

// Records what the facade asks of the archive reader.
struct ReaderLog {
    // Held for each append to calls and for the copy that the fixture hands out.
    std::mutex lock;
    std::vector<std::string> calls;
    bool nameWasNull = false;
    std::string name;
    int made = 0;
    void add(const std::string& c)
    {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(c);
    }
};

// Answers success without touching an archive, so a test sees just the facade's own decisions. The
// log is held by reference and must outlive the reader.
class RecordingReader : public ZBArchive {
public:
    RecordingReader(ReaderLog& log, const char* name) : ZBArchive(nullptr, true, name), m_log(log) {}
    int setOptions(uint64_t bits) override
    {
        // Large enough for the widest value: 13 characters of text, 16 hex digits and the
        // terminator make 30.
        char text[32];
        std::snprintf(text, sizeof text, "setOptions 0x%llx", static_cast<unsigned long long>(bits));
        m_log.add(text);
        // The base class must get the bits as well, because a test reads them back through the
        // reader's getOptions().
        return ZBArchive::setOptions(bits);
    }
    int openArchiveFile(OpenArgs_t* args, OpenRet_t*) override
    {
        m_log.add("open " + std::to_string(args->archiveFileId));
        return 0;
    }
    int PreOpenArchiveFile(FSRPreOpenArchive*) override
    {
        m_log.add("preopen");
        return 0;
    }
    int closePipeline(ClosePipelineArgs_t*, ClosePipelineRet_t*) override
    {
        m_log.add("close");
        return 0;
    }
    void SetSequenceNumber(long long n) override { m_log.add("sequence " + std::to_string(n)); }
    void SetUpdateCounterModule2(CUpdatePerfCounter*) override { m_log.add("counters"); }

private:
    ReaderLog& m_log;
};

// Declare it before the facade, so that it is destroyed last: the readers write into its log. The
// factory it installs is static and captures this, so only one fixture may live at a time, and the
// destructor removes the factory.
struct FacadeFixture {
    TestEnvironment env;
    TempDir dir;
    ReaderLog log;
    FacadeFixture()
    {
        env.setting("ArchiveStore", "dSTOREDIR", dir.sub("store"));
        FsRestoreArchive::setReaderFactoryForTesting([this](ZBJobCtrlClient*, bool, const char* name) -> ZBArchive* {
            log.made++;
            // A string can't tell a null name from an empty one, so the null is noted separately.
            log.nameWasNull = name == nullptr;
            log.name = name ? name : "";
            return new RecordingReader(log, name);
        });
        ArchiveStore store(dir.sub("store"));
        // The two entries share group and application type; the name of the second one is what
        // sends it to the tape back end. Id 99 is left out on purpose for the unknown case.
        store.putEntry({10, 1, "afile-10", "/data", 29, 1});
        store.putEntry({20, 1, "IBMVTL", "QSYS", 29, 1});
    }
    ~FacadeFixture() { FsRestoreArchive::setReaderFactoryForTesting(nullptr); }
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> g(log.lock);
        return log.calls;
    }
};

OpenArgs_t argsFor(uint64_t id)
{
    OpenArgs_t a;
    a.archiveFileId = id;
    a.archiveGroupId = 1;
    return a;
}

}  // namespace

struct TargetCase {
    const char* label;
    uint64_t archiveId;
    ArchiveTarget target;
    int openResult;
    bool cached;
};

class FacadeTargetChoice : public ::testing::TestWithParam<TargetCase> {};

// Opens one archive per case on a fresh facade and checks which back end took it, through the
// target, the log text and the calls that reached the reader.
TEST_P(FacadeTargetChoice, TheArchiveManagersNameChoosesTheBackEnd)
{
    const TargetCase& c = GetParam();
    FacadeFixture f;
    FsRestoreArchive facade(nullptr, nullptr, "client");
    // Before the first open no back end is fixed, yet the wanted one already defaults to the
    // ordinary reader.
    EXPECT_EQ(facade.currentTarget(), ARCHIVE_TARGET_NONE);
    EXPECT_EQ(facade.wantedTarget(), ARCHIVE_TARGET_ZBARCHIVE);
    OpenArgs_t args = argsFor(c.archiveId);
    OpenRet_t ret;
    EXPECT_EQ(facade.open(&args, &ret), c.openResult);
    EXPECT_EQ(facade.currentTarget(), c.target);
    EXPECT_EQ(facade.isZBArchive(), c.target == ARCHIVE_TARGET_ZBARCHIVE);
    GetAfileInfoRetFW_t info;
    // Only an archive found in the catalogue leaves a description behind. Id 99 has none, and its
    // open still goes ahead.
    EXPECT_EQ(facade.cachedDescription(c.archiveId, info), c.cached);
    if (c.target == ARCHIVE_TARGET_VTL) {
        EXPECT_TRUE(f.env.logged("is on an IBM i virtual tape library"));
        EXPECT_TRUE(f.env.logged("target mode is VTLData"));
        // Choosing tape must not create an ordinary reader as a side effect.
        EXPECT_EQ(f.log.made, 0);
        // The tape back end takes the restore-head messages; nothing is open.
        EXPECT_TRUE(facade.handleRestoreHeadMessage(FSR_MSG_READ_ALL, static_cast<zbsDatabuf*>(nullptr)));
        // With nothing open, the close and the read below both succeed instead of reporting an
        // error.
        EXPECT_EQ(facade.closePipeline(), 0);
        ReadBufArgs_t ra;
        ReadBufRet_t rr;
        EXPECT_EQ(facade.readBuffer(&ra, &rr), 0);
    } else {
        EXPECT_TRUE(f.env.logged("target mode is ZBArchive"));
        // The open comes last because options and counters are handed to a new reader before it.
        EXPECT_EQ(f.calls().back(), "open " + std::to_string(c.archiveId));
        EXPECT_FALSE(facade.handleRestoreHeadMessage(FSR_MSG_READ_ALL, static_cast<zbsDatabuf*>(nullptr)));
        EXPECT_TRUE(f.env.logged("Unexpected call"));
    }
}

// The unknown archive falls back to the ordinary reader, whose double answers 0, so a missing
// catalogue entry alone doesn't fail an open. The labels become part of the test names, so they
// must be unique and contain no spaces.
INSTANTIATE_TEST_SUITE_P(Names, FacadeTargetChoice,
                         ::testing::Values(TargetCase{"ordinary", 10, ARCHIVE_TARGET_ZBARCHIVE, 0, true},
                                           TargetCase{"tape", 20, ARCHIVE_TARGET_VTL, VTLDataHandler::kNotAvailable,
                                                      true},
                                           TargetCase{"unknown", 99, ARCHIVE_TARGET_ZBARCHIVE, 0, false}),
                         [](const auto& info) { return info.param.label; });

// Tries the switch in both directions, each with its own fixture so that the factory and the log
// start fresh.
TEST(FacadeTargets, OnceChosenTheBackEndNeverChanges)
{
    {
        FacadeFixture f;
        FsRestoreArchive facade(nullptr, nullptr, "client");
        FSRPreOpenArchive pre;
        // A pre-open names no catalogue entry here, but it already fixes the ordinary reader as
        // the back end.
        EXPECT_EQ(facade.PreOpenArchiveFile(&pre), 0);
        EXPECT_EQ(facade.currentTarget(), ARCHIVE_TARGET_ZBARCHIVE);
        OpenArgs_t args = argsFor(20);
        OpenRet_t ret;
        EXPECT_EQ(facade.open(&args, &ret), FsRestoreArchive::kFailure);
        EXPECT_TRUE(f.env.logged("Archive target is changed from 1 to 2 with open archive (20 1)"));
        // The refused open still updates the wanted target, while the current one stays in use, as
        // the next open of archive 10 shows.
        EXPECT_EQ(facade.wantedTarget(), ARCHIVE_TARGET_VTL);
        OpenArgs_t again = argsFor(10);
        EXPECT_EQ(facade.open(&again, &ret), 0);
        EXPECT_EQ(f.log.made, 1) << "the second open reuses the reader";
    }
    {
        FacadeFixture f;
        FsRestoreArchive facade(nullptr, nullptr, "client");
        OpenArgs_t tape = argsFor(20), disk = argsFor(10);
        OpenRet_t ret;
        // The result is ignored because this open is expected to fail with kNotAvailable; it fixes
        // the tape target all the same.
        facade.open(&tape, &ret);
        EXPECT_EQ(facade.open(&disk, &ret), FsRestoreArchive::kFailure);
        EXPECT_TRUE(f.env.logged("Archive target is changed from 2 to 1"));
        EXPECT_EQ(f.log.made, 0);
    }
}

// Options are collected in the facade until a reader exists: 0x1 and 0x40 arrive as a single 0x41.
// After that, 0x10 is passed on alone, and both sides end up with 0x51.
TEST(FacadeOptions, BitsSetBeforeTheReaderReachItOnceAndLaterBitsAlone)
{
    FacadeFixture f;
    FsRestoreArchive facade(nullptr, nullptr, "client");
    // This 9 is missing from the expected calls below: a sequence number set before there is a
    // reader isn't replayed to it, unlike the options.
    facade.setSequenceNumber(9);
    facade.setOptions(0x1);
    facade.setOptions(0x40);
    // The first value is the bit just set, the second the sum so far: 0x1 | 0x40 = 0x41.
    EXPECT_TRUE(f.env.logged("Setting restore options[0X40],[0X41], mode[None]"));
    EXPECT_TRUE(f.calls().empty()) << "options do not create a reader";
    OpenArgs_t args = argsFor(10);
    OpenRet_t ret;
    ASSERT_EQ(facade.open(&args, &ret), 0);
    facade.setOptions(0x10);
    EXPECT_TRUE(f.env.logged("mode[ZBArhive]"));
    facade.setSequenceNumber(11);
    // The whole list is compared, so the order counts too: options and counters must reach the
    // reader before the open.
    const std::vector<std::string> expected = {"setOptions 0x41", "counters", "open 10", "setOptions 0x10",
                                               "sequence 11"};
    EXPECT_EQ(f.calls(), expected);
    EXPECT_EQ(facade.getOptions(), 0x51u);
    EXPECT_EQ(facade.archiveReader()->getOptions(), 0x51u);
}

TEST(FacadeRouting, WithoutABackEndInitiatingCallsMakeTheReaderAndOthersDoNothing)
{
    // Lives outside the inner block because both facades write to its log, the second replacing
    // the name left by the first.
    FacadeFixture f;
    {
        FsRestoreArchive facade(nullptr, nullptr, "");
        // Without a back end the message is accepted and dropped, and no reader is made for it.
        EXPECT_TRUE(facade.handleRestoreHeadMessage(FSR_MSG_KEEPALIVE, static_cast<zbsDatabuf*>(nullptr)));
        facade.SendRestorePerfCounters(true);
        EXPECT_EQ(f.log.made, 0);
        EXPECT_TRUE(facade.isZBArchive()) << "restore-head messages keep going to the head connection";
        // Closing does need a reader, so this call creates one and passes the close on to it.
        EXPECT_EQ(facade.closePipeline(), 0);
        EXPECT_EQ(f.log.made, 1);
        EXPECT_TRUE(f.log.nameWasNull) << "an empty client name gives the reader no name";
        EXPECT_EQ(f.calls().back(), "close");
    }
    FsRestoreArchive named(nullptr, nullptr, "host-a");
    // Setting the id is enough to create the reader, which then gets both the client name and the
    // id.
    named.SetReaderId(3);
    EXPECT_EQ(f.log.name, "host-a");
    EXPECT_EQ(named.archiveReader()->getReaderId(), 3);
}

TEST(FacadeCounters, ReportsEveryCounterAndNoSizeForTimeCounters)
{
    FacadeFixture f;
    FsRestoreArchive facade(nullptr, nullptr, "client");
    ZBJobPerfManager manager(4711);
    facade.OnUpdatePerfCounter(&manager);
    EXPECT_TRUE(manager.getCounters().empty()) << "nothing to report before the counters are known";

    PerfCounter perf;
    // The facade's table gives each counter its reported id and type. Its order matches the
    // indexes used with perf: index 0 goes out as 7001 and index 1 as 7002.
    std::vector<_rstrPerfCounterInfo> table = {{"timeOnly", CTRBASETYPE_TIME, false, 7001},
                                               {"withSize", CTRBASETYPE_TIME_AND_SIZE, false, 7002}};
    // Both counters time and count bytes; only the second reports them.
    perf.AddPerfCounter(0, "timeOnly", CTRBASETYPE_TIME_AND_SIZE, false);
    perf.AddPerfCounter(1, "withSize", CTRBASETYPE_TIME_AND_SIZE, false);
    for (int i = 0; i < 2; ++i) {
        perf.StartPerfCounter("t", i);
        // Each counter is given 1000 bytes, so the zero size expected for the first one can only
        // come from its type in the table.
        perf.StopPerfCounter("t", i, 1000);
    }
    facade.setPerfCounterInfo(&perf, &table);
    facade.OnUpdatePerfCounter(&manager);
    auto counters = manager.getCounters();
    ASSERT_EQ(counters.size(), 2u);
    EXPECT_EQ(counters[0].type, 201);
    EXPECT_EQ(counters[0].counterId, 7001u);
    EXPECT_EQ(counters[0].size, 0u);
    EXPECT_EQ(counters[0].count, 1u);
    EXPECT_EQ(counters[1].counterId, 7002u);
    EXPECT_EQ(counters[1].size, 1000u);
}

// Checks the archive manager directly, without a facade, against a single entry in its own store.
TEST(ArchiveManager, DescribesCatalogueEntries)
{
    TestEnvironment env;
    TempDir dir;
    ArchiveStore store(dir.path());
    store.putEntry({33, 4, "IBMVTL", "LIB/OBJ", 118, 2});
    ArMgrClientAPI api(4711);
    api.setStoreDirectory(dir.path());
    GetAfileInfoArgsFW_t args;
    args.archiveFileId = 33;
    GetAfileInfoRetFW_t info;
    ASSERT_EQ(api.getAfileInfo(&args, &info), 0);
    EXPECT_EQ(info.archiveGroupId, 4u);
    EXPECT_EQ(info.name, "IBMVTL");
    EXPECT_EQ(info.objectName, "LIB/OBJ");
    // Application type 118 comes from the entry, whereas 4711 in the last value is the job id
    // given to the api object.
    EXPECT_EQ(info.values[0], 118u);
    EXPECT_EQ(info.values[4], 4711u);
    // An id with no entry must give ENOENT, so that callers can tell it from a described archive.
    args.archiveFileId = 34;
    EXPECT_EQ(api.getAfileInfo(&args, &info), ENOENT);
}
