/*
 * Drives FqnRestoreUNIX on its own, built with a null argument, and checks its defaults, its seek
 * flow control, its option parsing and what it frees. Each test builds its own companion, and the
 * fixture hides the seek-marker key beforehand because the batch size and the allowance are
 * already fixed once the constructor returns. A test that needs another size therefore sets its
 * override first and builds the companion after it. Log lines reach the tests through a
 * process-wide sink that fills one list in the fixture, so expectations on wording and level read
 * that list. The fixture takes the sink and the overrides away again after each test.
 */
#include "control/FqnRestoreUNIX.h"

#include "platform/records/LogWriter.h"
#include "platform/records/ZBPlatformInfo.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes keep the heap themselves and count it here.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Bytes the heap has handed out and not taken back.
size_t HeapBytesInUse()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    // mallinfo2 counts blocks taken from the arenas in uordblks and blocks mapped on their own in
    // hblkhd. Large blocks, such as the 1 MiB names of the destructor test, may land in either, so
    // both are added.
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// Captures log lines and keeps the seek-marker setting under the test's
// control; both are put back afterwards.
class CompanionTest : public ::testing::Test {
protected:
    // The old level is read before it is changed, so that TearDown can restore it.
    void SetUp() override
    {
        m_savedLevel = CLogWriterInterface::instance()->getLevel();
        CLogWriterInterface::instance()->setLevel(5);
        // The sink keeps a pointer to this fixture, so it must be removed before the fixture is
        // destroyed. It locks because the thread test can log from several threads at once.
        CLogWriterInterface::instance()->setSink([this](int level, const char*, const std::string& text) {
            std::lock_guard<std::mutex> lock(m_mu);
            m_lines.push_back({level, text});
        });
        // Hiding the key makes it read as missing whatever the machine's own settings say. Without
        // this the expected 4096 and 8192 would depend on the host.
        ZBPlatformInfo::clearOverrides();
        ZBPlatformInfo::hideKey("FileSystemAgent", "nSeekMarkerBatchSize");
    }

    void TearDown() override
    {
        // The sink goes first, so no line logged after this point is sent to a fixture that is
        // about to disappear.
        CLogWriterInterface::instance()->setSink(nullptr);
        CLogWriterInterface::instance()->setLevel(m_savedLevel);
        ZBPlatformInfo::clearOverrides();
    }

    // Compares the whole line at any level, so a trailing space or a missing suffix makes it fail.
    bool logged(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_mu);
        for (const auto& line : m_lines) {
            if (line.second == text)
                return true;
        }
        return false;
    }

    // Finds a fragment, but only in lines of exactly the given level. It suits messages whose tail
    // is not spelled out by the test.
    bool loggedAtLevel(int level, const std::string& part)
    {
        std::lock_guard<std::mutex> lock(m_mu);
        for (const auto& line : m_lines) {
            if (line.first == level && line.second.find(part) != std::string::npos)
                return true;
        }
        return false;
    }

    int m_savedLevel = 1;
    // Guards m_lines between the sink and the two search helpers. The helpers hold it for the
    // whole walk, since a push could move the vector's storage.
    std::mutex m_mu;
    // Level and text of each line, in order of arrival.
    std::vector<std::pair<int, std::string>> m_lines;
};

// One row of the defaults table. Holding the getter as a function lets a single loop check
// differently named getters, with the name printed when a row fails.
struct FlagCase {
    const char* name;
    std::function<bool(const FqnRestoreUNIX&)> get;
    bool expected;
};

} // namespace

TEST_F(CompanionTest, FreshCompanionHasTheDocumentedDefaults)
{
    FqnRestoreUNIX c(nullptr);

    // Two rows expect true, the proxy header entry and the unmounting of shares. A new companion
    // thus unmounts shares until an option tells it not to.
    const FlagCase flags[] = {
        {"proxy header entry", [](const FqnRestoreUNIX& u) { return u.getIsProxyHeaderEntry(); }, true},
        {"stub check decided", [](const FqnRestoreUNIX& u) { return u.IsStubCheckDecided(); }, false},
        {"unmount shares", [](const FqnRestoreUNIX& u) { return u.ShouldUnmountShares(); }, true},
        {"sync", [](const FqnRestoreUNIX& u) { return u.IsSyncRestore(); }, false},
        {"ref copy", [](const FqnRestoreUNIX& u) { return u.IsRefCopyRestore(); }, false},
        {"delete before restore", [](const FqnRestoreUNIX& u) { return u.GetDeleteFileBeforeRestore(); }, false},
        {"block-level live", [](const FqnRestoreUNIX& u) { return u.IsFsBlockLevelLiveRestore(); }, false},
        {"skiff sync", [](const FqnRestoreUNIX& u) { return u.IsSkiffSyncRestore(); }, false},
        {"skiff download", [](const FqnRestoreUNIX& u) { return u.IsSkiffDownloadRestore(); }, false},
        {"multiplexed db", [](const FqnRestoreUNIX& u) { return u.isDBRestoreFromMultiplexedBackup(); }, false},
        {"stop sent", [](const FqnRestoreUNIX& u) { return u.IsStopMsgSent(); }, false},
        {"timestamp enabled", [](const FqnRestoreUNIX& u) { return u.IsTimestampRestoreEnabled(); }, false},
        {"distributed", [](const FqnRestoreUNIX& u) { return u.IsDistributedRestore(); }, false},
        {"distributed timestamp", [](const FqnRestoreUNIX& u) { return u.IsDistributedTimestampRestore(); }, false},
        {"multi-node", [](const FqnRestoreUNIX& u) { return u.IsMultiNodeRestore(); }, false},
        {"skip add to status", [](const FqnRestoreUNIX& u) { return u.IsSkipAddtoRestoreStatus(); }, false},
        {"content indexing", [](const FqnRestoreUNIX& u) { return u.IsContentIndexingRestore(); }, false},
        {"vlr backup copy", [](const FqnRestoreUNIX& u) { return u.IsVLRBackupCopyMultiStreamRestore(); }, false},
        {"hadoop", [](const FqnRestoreUNIX& u) { return u.IsHadoopRestore(); }, false},
        {"solr db", [](const FqnRestoreUNIX& u) { return u.IsSolrDBRestore(); }, false},
        {"solr cloud", [](const FqnRestoreUNIX& u) { return u.IsSolrCloudRestore(); }, false},
        {"acl passthrough disabled", [](const FqnRestoreUNIX& u) { return u.IsAclPassthroughDisabled(); }, false},
        {"indexing v2", [](const FqnRestoreUNIX& u) { return u.IsUseIndexingV2(); }, false},
        {"extent based", [](const FqnRestoreUNIX& u) { return u.IsExtentBasedRestore(); }, false},
        {"extent attribute phase", [](const FqnRestoreUNIX& u) { return u.IsExtentRestoreAttributePhase(); }, false},
        {"container last extent", [](const FqnRestoreUNIX& u) { return u.IsContainerFileLastExtent(); }, false},
        {"hbase", [](const FqnRestoreUNIX& u) { return u.IsHBaseRestore(); }, false},
        {"mongo", [](const FqnRestoreUNIX& u) { return u.IsMongoDbRestore(); }, false},
        {"splunk", [](const FqnRestoreUNIX& u) { return u.IsSplunkRestore(); }, false},
        {"cassandra", [](const FqnRestoreUNIX& u) { return u.IsCassandraRestore(); }, false},
        {"cassandra staged", [](const FqnRestoreUNIX& u) { return u.IsCassandraStagedRestore(); }, false},
        {"auto-mount share", [](const FqnRestoreUNIX& u) { return u.ShouldAutoMountShare(); }, false},
        {"auto-mount dest share", [](const FqnRestoreUNIX& u) { return u.ShouldAutoMountDestShare(); }, false},
        {"skiff last file", [](const FqnRestoreUNIX& u) { return u.IsSkiffLastFile(); }, false},
    };
    // EXPECT rather than ASSERT, so one run reports every default that differs.
    for (const FlagCase& f : flags)
        EXPECT_EQ(f.get(c), f.expected) << f.name;

    EXPECT_EQ(c.getRestorePathParameterIndex(), 0);
    EXPECT_EQ(c.GetMultiNodeTaskId(), 0);
    EXPECT_EQ(c.GetGreenplumRestoreOption(), 0);
    EXPECT_EQ(c.GetHadoopDestInstanceId(), 0u);
    EXPECT_EQ(c.GetSolrCloudClientId(), 0);
    EXPECT_EQ(c.GetTotalProcExtents(), 0u);
    EXPECT_EQ(c.GetSession(), nullptr);
    EXPECT_EQ(c.GetSyncPathMapper(), nullptr);
    EXPECT_EQ(c.GetAutoMountManager(), nullptr);
    EXPECT_EQ(c.GetRestoreToVM(), nullptr);
    EXPECT_EQ(c.GetFileExtentRestoreHandlerPtr(), nullptr);
    EXPECT_EQ(c.GetRestoreTsHandler(), nullptr);
    EXPECT_TRUE(c.GetPgSrcWalDir().empty());
    EXPECT_TRUE(c.GetDestDirOrig().empty());

    // Seek batch: 16 + 1 zeroed slots, nothing collected.
    EXPECT_EQ(c.GetSeekBatchCapacity(), 16);
    const FSRSeekArchiveArray& batch = c.GetSeekBatch();
    EXPECT_EQ(batch.count, 0u);
    // Must stop the test here on null, as the loop below reads through the pointer.
    ASSERT_NE(batch.entries, nullptr);
    // Goes to index 16, one past the capacity of 16, so that the additional slot is checked for
    // zeroes too.
    for (int i = 0; i < 17; ++i) {
        EXPECT_EQ(batch.entries[i].offset, 0u) << i;
        EXPECT_EQ(batch.entries[i].seekValue, 0u) << i;
        EXPECT_EQ(batch.entries[i].flags, 0u) << i;
        EXPECT_EQ(batch.entries[i].name, nullptr) << i;
    }
    EXPECT_EQ(c.GetSeeksSent(), 0);
    EXPECT_EQ(c.GetSuspendReasons(), 0);
}

TEST_F(CompanionTest, PerfCounterDescriptorsAreTheTwentyOfTheRestore)
{
    FqnRestoreUNIX c(nullptr);
    std::vector<_rstrPerfCounterInfo>& info = c.GetRestrePerfCounterInfo();
    // Fatal on a mismatch, because the lines below index up to 19.
    ASSERT_EQ(info.size(), 20u);
    EXPECT_EQ(info[0].name, "recvRestMsgs");
    EXPECT_EQ(info[0].jobCounterId, 8033);
    EXPECT_EQ(info[12].name, "DiskWrite");
    EXPECT_EQ(info[12].jobCounterId, 8001);
    EXPECT_EQ(info[12].baseType, CTRBASETYPE_TIME_AND_SIZE);
    // The name used twice, with different ids and types.
    EXPECT_EQ(info[1].name, "sendMsgToRestHead");
    EXPECT_EQ(info[1].baseType, CTRBASETYPE_TIME);
    EXPECT_EQ(info[16].name, "sendMsgToRestHead");
    EXPECT_EQ(info[16].jobCounterId, 8045);
    EXPECT_TRUE(info[16].flag);
    EXPECT_EQ(info[19].name, "Write Opt Hdr");
    // A reference: changes are seen through the companion.
    info[0].jobCounterId = 1;
    EXPECT_EQ(c.GetRestrePerfCounterInfo()[0].jobCounterId, 1);
}

// One setting and the flow control it must give. In each row the allowance is twice the batch, so
// two batches may be sent before the first reply is needed.
struct SeekSettingCase {
    const char* name;
    std::optional<std::string> value; // nullopt: key missing
    int32_t batch;
    int32_t allowed;
    bool registryLine; // "Registry key ... exists" logged
    bool refused;      // an out-of-range refusal logged at level -1
};

TEST_F(CompanionTest, SeekMarkerSettingSetsTheFlowControlStart)
{
    // Zero and text that is no number act like a missing key: the default of 4096 and no registry
    // line. A number above 1000000 also ends at 4096, but it is logged as found and then refused.
    // 4294967396 is 2^32 + 100, so cutting it to 32 bits before the range check would let it pass
    // as 100.
    const SeekSettingCase cases[] = {
        {"missing", std::nullopt, 4096, 8192, false, false},
        {"zero", "0", 4096, 8192, false, false},
        {"hundred", "100", 100, 200, true, false},
        {"one", "1", 1, 2, true, false},
        {"upper bound", "1000000", 1000000, 2000000, true, false},
        {"above bound", "1000001", 4096, 8192, true, true},
        {"would truncate to 100", "4294967396", 4096, 8192, true, true},
        {"all ones", "0xFFFFFFFFFFFFFFFF", 4096, 8192, true, true},
        {"not a number", "abc", 4096, 8192, false, false},
    };
    for (const SeekSettingCase& sc : cases) {
        SCOPED_TRACE(sc.name);
        // Lines of the previous row would otherwise satisfy this row's log checks.
        m_lines.clear();
        // Has to happen before the companion is built, and the else branch also removes the
        // override that an earlier row may have left.
        if (sc.value)
            ZBPlatformInfo::setOverride("FileSystemAgent", "nSeekMarkerBatchSize", *sc.value);
        else
            ZBPlatformInfo::hideKey("FileSystemAgent", "nSeekMarkerBatchSize");

        FqnRestoreUNIX c(nullptr);
        EXPECT_EQ(c.GetSeekMarkerBatch(), sc.batch);
        EXPECT_EQ(c.GetSeeksAllowed(), sc.allowed);
        EXPECT_EQ(c.GetSeeksSent(), 0);
        EXPECT_EQ(loggedAtLevel(0, "Registry key nSeekMarkerBatchSize exists in FileSystemAgent section with value"),
                  sc.registryLine);
        EXPECT_EQ(loggedAtLevel(-1, "nSeekMarkerBatchSize"), sc.refused);
        // Checks the full line for each row, refused ones included, so the log must show the
        // values in effect and not the ones asked for.
        EXPECT_TRUE(logged("Seek marker will be sent every " + std::to_string(sc.batch) +
                           " msgs, Allowed=" + std::to_string(sc.allowed) + " msgs"));
    }
}

// Walks one round of flow control with a batch of 2: the allowance starts at 4, four seeks use it
// up, the processor is suspended, a reply lifts the allowance to 6 and the resume clears the
// reason.
TEST_F(CompanionTest, SuspendAndResumeFollowTheAllowance)
{
    ZBPlatformInfo::setOverride("FileSystemAgent", "nSeekMarkerBatchSize", "2");
    FqnRestoreUNIX c(nullptr);
    // The counts below are worked out from an allowance of 4, so another start would make them
    // meaningless.
    ASSERT_EQ(c.GetSeeksAllowed(), 4);

    // The increment returns the new count, so the calls give 1, 2, 3 and 4.
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(c.IncrementSeeksSent(), i);
    // The test suspends explicitly once the count has reached the allowance. The reason is held as
    // the value 1, which the log line prints as well.
    c.SuspendRestoreMessageProcessor(RESTORE_MSG_PROCESSOR_SUSPEND_SEEK_ALLOWANCE);
    EXPECT_EQ(c.GetSuspendReasons(), 1);
    EXPECT_TRUE(logged("Suspending restore message processor, reason=1"));

    // Sent == allowed: the processing loop does not resume yet (the
    // session's tests hold it); a suspension reason stays until it does.
    EXPECT_EQ(c.GetSuspendReasons(), 1);
    EXPECT_FALSE(logged("Resumign restore message processor"));

    // A granting marker reply raises the allowance by one batch.
    EXPECT_EQ(c.RaiseSeeksAllowed(), 6);
    c.ResumeRestoreMessageProcessor();
    EXPECT_EQ(c.GetSuspendReasons(), 0);
    EXPECT_TRUE(logged("Resumign restore message processor"));
}

// Whoever resumes decides when; the resume itself clears every reason and
// says so, wherever the seek counts stand.
TEST_F(CompanionTest, ResumeClearsEveryReasonAndLogs)
{
    // The first pass resumes with nothing sent, the second with the count exactly at the
    // allowance. Both must end with no reasons left, which shows that the resume does not look at
    // the counts.
    for (bool belowAllowance : {true, false}) {
        SCOPED_TRACE(belowAllowance ? "below_allowance" : "at_allowance");
        m_lines.clear();
        FqnRestoreUNIX c(nullptr);
        // With the key hidden the allowance is the default 8192, so this loop makes 8192
        // increments.
        if (!belowAllowance)
            while (c.GetSeeksSent() < c.GetSeeksAllowed())
                c.IncrementSeeksSent();
        // Reasons add up as bits: 0x1 and 0x4 are held together as 0x5, and the second suspension
        // does not replace the first.
        c.SuspendRestoreMessageProcessor(0x1);
        c.SuspendRestoreMessageProcessor(0x4);
        EXPECT_EQ(c.GetSuspendReasons(), 0x5);
        c.ResumeRestoreMessageProcessor();
        EXPECT_EQ(c.GetSuspendReasons(), 0);
        EXPECT_TRUE(loggedAtLevel(0, "Resumign restore message processor"));
    }
}

TEST_F(CompanionTest, AllowanceSaturatesInsteadOfWrapping)
{
    // The largest accepted batch gets to the limit in the fewest steps. From 2000000, 2145 raises
    // give 2147000000, and the next one would pass INT_MAX (2147483647), so the remaining raises
    // of the 3000 run against the ceiling.
    ZBPlatformInfo::setOverride("FileSystemAgent", "nSeekMarkerBatchSize", "1000000");
    FqnRestoreUNIX c(nullptr);
    int32_t last = c.GetSeeksAllowed();
    for (int i = 0; i < 3000; ++i) {
        const int32_t next = c.RaiseSeeksAllowed();
        // A wrapped sum would turn negative and fail here at once. Equal values are allowed
        // because the allowance stays put at the ceiling.
        ASSERT_GE(next, last);
        last = next;
    }
    EXPECT_EQ(c.GetSeeksAllowed(), INT_MAX);
}

// Three threads use one companion the way separate roles would: one counts seeks and suspends or
// resumes, one raises the allowance, one flips the stop flag. The end values do not depend on how
// the threads interleave, so a lost update shows up as a wrong total.
TEST_F(CompanionTest, SeekCountersAreSharedSafelyBetweenThreads)
{
    ZBPlatformInfo::setOverride("FileSystemAgent", "nSeekMarkerBatchSize", "10");
    FqnRestoreUNIX c(nullptr);
    constexpr int kSeeks = 20000;
    constexpr int kReplies = 500;
    // This thread both suspends and resumes, so the loop never waits for another thread and cannot
    // hang when the replies are slow.
    std::thread processing([&] {
        for (int i = 0; i < kSeeks; ++i) {
            c.IncrementSeeksSent();
            if (c.GetSeeksSent() >= c.GetSeeksAllowed())
                c.SuspendRestoreMessageProcessor(1);
            if (c.GetSuspendReasons() != 0)
                c.ResumeRestoreMessageProcessor();
        }
    });
    std::thread reader([&] {
        for (int i = 0; i < kReplies; ++i)
            c.RaiseSeeksAllowed();
    });
    // The last pass has i = 999, which is odd, so the flag must end as false.
    std::thread receiver([&] {
        for (int i = 0; i < 1000; ++i)
            c.SetStopMsgSent(i % 2 == 0);
    });
    // All three must be joined before the checks, as the totals are final only then.
    processing.join();
    reader.join();
    receiver.join();
    EXPECT_EQ(c.GetSeeksSent(), kSeeks);
    // A batch of 10 starts the allowance at 20, and 500 replies add 10 each, giving 5020.
    EXPECT_EQ(c.GetSeeksAllowed(), 20 + kReplies * 10);
    EXPECT_FALSE(c.IsStopMsgSent());
}

// One set of object values for a restore kind, and whether the companion must call it empty.
struct SkiffCase {
    const char* name;
    bool download;
    const char* guid;
    const char* path;
    const char* vtag;
    bool empty;
};

TEST_F(CompanionTest, EmptySkiffObjectsDependOnTheRestoreKind)
{
    // Without the download option a single missing value of the three makes the set empty. For a
    // download only the path counts, so a lone path is enough, while a guid and a tag without a
    // path are not.
    const SkiffCase cases[] = {
        {"sync, all set", false, "g", "p", "v", false},
        {"sync, no guid", false, "", "p", "v", true},
        {"sync, no path", false, "g", "", "v", true},
        {"sync, no tag", false, "g", "p", "", true},
        {"sync, nothing", false, "", "", "", true},
        {"download, path only", true, "", "p", "", false},
        {"download, no path", true, "g", "", "v", true},
        {"download, all set", true, "g", "p", "v", false},
    };
    for (const SkiffCase& sc : cases) {
        SCOPED_TRACE(sc.name);
        FqnRestoreUNIX c(nullptr);
        // The download kind is switched on only through the reserved string. The other rows leave
        // the companion as it was built.
        if (sc.download) {
            ASSERT_FALSE(c.ParseInitDataReservedString("SkiffDriveDownload=1").IsError());
        }
        // Confirms the kind before the values are judged, since the same values can give opposite
        // answers for the two kinds.
        ASSERT_EQ(c.IsSkiffDownloadRestore(), sc.download);
        c.SetSkiffSyncObjects(sc.guid, sc.path, sc.vtag, false);
        EXPECT_EQ(c.EmptySkiffSyncRestoreObjects(), sc.empty);
    }
}

TEST_F(CompanionTest, SkiffObjectsAreStoredLoggedAndReset)
{
    FqnRestoreUNIX c(nullptr);
    c.SetSkiffSyncObjects("G1", "/a/b", "V9", true);
    EXPECT_EQ(c.GetSkiffGuid(), "G1");
    EXPECT_EQ(c.GetSkiffPath(), "/a/b");
    EXPECT_EQ(c.GetSkiffVersionTag(), "V9");
    EXPECT_TRUE(c.IsSkiffLastFile());
    // The suffix appears only when the last-file flag is set. Without it the line ends in a space
    // after the tag, as the second call below expects, and the whole-line comparison makes that
    // space count.
    EXPECT_TRUE(logged("Recived GUID=[G1], Path=[/a/b], VTag=[V9] for LAST FILE"));
    EXPECT_FALSE(c.EmptySkiffSyncRestoreObjects());

    c.SetSkiffSyncObjects("G2", "/c", "V1", false);
    EXPECT_TRUE(logged("Recived GUID=[G2], Path=[/c], VTag=[V1] "));

    // The reset must clear the flag along with the three strings, or the next file would still be
    // taken for the last one.
    c.ResetSkiffObjects();
    EXPECT_TRUE(c.GetSkiffGuid().empty());
    EXPECT_TRUE(c.GetSkiffPath().empty());
    EXPECT_TRUE(c.GetSkiffVersionTag().empty());
    EXPECT_FALSE(c.IsSkiffLastFile());
    EXPECT_TRUE(c.EmptySkiffSyncRestoreObjects());

    // On a companion with no skiff option set, the staging path is empty and the connect,
    // disconnect and completion calls report no error, so callers need not treat them as failures.
    EXPECT_TRUE(c.GenerateSkiffRestoreStagingPath("/x").empty());
    EXPECT_FALSE(c.ConnectSkiffSyncProxyApiConnection("/x").IsError());
    EXPECT_FALSE(c.DisconnectSkiffProxyApiConnection().IsError());
    EXPECT_FALSE(c.MarkSkiffDriveFileRestoreComplete(true).IsError());
}

// Only the exact value 1 keeps the shares mounted. Other values such as 0, 2 or yes leave the
// default of unmounting, and the option is also found after another one separated by a semicolon.
TEST_F(CompanionTest, SharesAreUnmountedUnlessTheControllerKeepsThem)
{
    const struct {
        const char* reserved;
        bool unmount;
    } cases[] = {
        {"", true},
        {"OPT:automountshare=1", true},
        {"OPT:donotunmountshares=0", true},
        {"OPT:donotunmountshares=2", true},
        {"OPT:donotunmountshares=yes", true},
        {"OPT:donotunmountshares=1", false},
        {"OPT:automountshare=1;OPT:donotunmountshares=1", false},
    };
    for (const auto& sc : cases) {
        SCOPED_TRACE(sc.reserved);
        FqnRestoreUNIX c(nullptr);
        // An empty string has to parse without an error too, which the first row covers.
        ASSERT_FALSE(c.ParseInitDataReservedString(sc.reserved).IsError());
        EXPECT_EQ(c.ShouldUnmountShares(), sc.unmount);
    }
}

TEST_F(CompanionTest, AccessorsStoreWhatTheyAreGiven)
{
    FqnRestoreUNIX c(nullptr);
    c.SetAutoMountOptions("vers=3,ro");
    EXPECT_EQ(c.GetAutoMountOptions(), "vers=3,ro");
    // Storing mount options does not create a manager.
    EXPECT_EQ(c.GetAutoMountManager(), nullptr);

    // Two increments bring the path index to 2. The reset then clears both the flag and the index,
    // so the next multiplexed restore counts from 0 again.
    c.setDBRestoreFromMultiplexedBackup(true);
    c.incrementRestorePathIndex();
    c.incrementRestorePathIndex();
    EXPECT_EQ(c.getRestorePathParameterIndex(), 2);
    c.resetDBRestoreFromMultiplexedBackup();
    EXPECT_EQ(c.getRestorePathParameterIndex(), 0);
    EXPECT_FALSE(c.isDBRestoreFromMultiplexedBackup());

    // Despite its name the call adds to the total and does not replace it: 5 + 7 = 12.
    c.UpdateTotalProcExtents(5);
    c.UpdateTotalProcExtents(7);
    EXPECT_EQ(c.GetTotalProcExtents(), 12u);

    c.SetFileExtentRestoringExtentStatus(FILEEXTENT_RESTORE::SKIPPED);
    EXPECT_EQ(c.GetFileExtentRestoringExtentStatus(), FILEEXTENT_RESTORE::SKIPPED);
    EXPECT_STREQ(FILEEXTENT_RESTORE::RestoreStatusName(c.GetFileExtentRestoringExtentStatus()), "SKIPPED");
    // A value outside the enumeration must still give a printable name, not a null pointer.
    EXPECT_STREQ(FILEEXTENT_RESTORE::RestoreStatusName(static_cast<FILEEXTENT_RESTORE::RestoreStatus>(9)),
                 "UNKNOWN");

    c.setIsProxyHeaderEntry(false);
    EXPECT_FALSE(c.getIsProxyHeaderEntry());
    c.DisableACLPassthrough();
    EXPECT_TRUE(c.IsAclPassthroughDisabled());
    c.setEBLongRealPath("/long/path");
    EXPECT_EQ(c.getEBLongRealPath(), "/long/path");
}

TEST_F(CompanionTest, DestructorFreesTheCollectedSeekNames)
{
    // Leak detection of the sanitizer build also catches a name left behind;
    // the heap's own count shows it in any build. The names are large, so
    // that what else the destructor frees cannot account for them.
    const size_t nameSize = 1 << 20;
    // Allocated by hand so that the moment of destruction falls between the two heap readings.
    auto* c = new FqnRestoreUNIX(nullptr);
    FSRSeekArchiveArray& batch = c->GetSeekBatch();
    // Read after the companion is built, so its own storage is already part of the figure.
    const size_t before = HeapBytesInUse();
    // Both strings live until the test ends. They are part of both later readings and cancel out
    // in the final comparison.
    std::string first(nameSize, 'f'), second(nameSize, 's');
    first[0] = second[0] = '/';
    // The entry takes ownership of the copy. strdup allocates with malloc, so the names have to be
    // released with free and not with delete.
    batch.entries[0].name = ::strdup(first.c_str());
    batch.entries[1].name = ::strdup(second.c_str());
    batch.entries[2].name = nullptr; // an entry without a name is fine
    batch.count = 3;
    const size_t withNames = HeapBytesInUse();
    ASSERT_GE(withNames, before + 2 * nameSize) << "the heap count does not see the names";
    delete c;
    // The count must fall by at least the 2 MiB of the two names. If just one were kept, the fall
    // would be only a little over 1 MiB.
    EXPECT_LE(HeapBytesInUse() + 2 * nameSize, withNames) << "the names outlived the companion";
}

TEST_F(CompanionTest, ResultsLockIsRecursiveAndShared)
{
    FqnRestoreUNIX c(nullptr);
    FXCriticalSection& lock = c.GetResultsLock();
    // The getter must hand out the same object each time, or two callers would lock different
    // things.
    EXPECT_EQ(&lock, &c.GetResultsLock());
    lock.Lock();
    // The owning thread may take the lock again. The one Unlock after it leaves the first hold in
    // place, which the other thread then runs into.
    EXPECT_TRUE(lock.TryLock());
    lock.Unlock();
    // Starts as true so that the check passes only if the thread really ran and was turned away.
    bool otherGotIt = true;
    // Needs a thread of its own, because a recursive lock would let the current thread in.
    std::thread other([&] { otherGotIt = lock.TryLock(); });
    other.join();
    EXPECT_FALSE(otherGotIt);
    // Balances the first Lock, so the companion is not destroyed while its lock is held.
    lock.Unlock();
}
