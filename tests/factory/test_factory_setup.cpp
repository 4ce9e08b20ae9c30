// Set-up of the Unix factory, its queries, the path rules without a header
// and the source table shared with the seek decisions.
#include "factory/FactoryTestSupport.h"

#include "common/YbError.h"
#include "session/SessionGlobals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace fsrtest;

// The negative ids sit next to the accepted ones to pin the edges: 207 and 214 enclose the Windows
// range 208 to 213, and 7 and 14 enclose the Novell range 8 to 13.
TEST(FactorySetup, ClientOperatingSystems)
{
    auto f = MakeFactory({}, "", 0, nullptr);
    for (int id : {2, 3, 21, 24, 27, 34, 35, 39, 46, 48, 62, 63, 64, 65, 66, 67, 93, 94, 200, 208, 209, 210, 211, 212,
                   213})
        EXPECT_TRUE(f->isWindowsCrossRestore(id)) << id;
    for (int id : {0, 1, 29, 49, 118, 201, 207, 214})
        EXPECT_FALSE(f->isWindowsCrossRestore(id)) << id;
    for (int id : {8, 9, 10, 11, 12, 13, 31, 32, 41, 99})
        EXPECT_TRUE(FsRestoreUnixObjectsFactory::isNovellCrossRestore(id)) << id;
    for (int id : {7, 14, 49, 118, 200})
        EXPECT_FALSE(FsRestoreUnixObjectsFactory::isNovellCrossRestore(id)) << id;
    EXPECT_TRUE(FsRestoreUnixObjectsFactory::isUfsDumpFile(0x1));
    EXPECT_FALSE(FsRestoreUnixObjectsFactory::isUfsDumpFile(0x2));
}

// A factory built with a null session must answer each of these queries with a fixed default
// instead of reading through the pointer.
TEST(FactorySetup, WithoutASessionEveryQueryAnswersNo)
{
    auto f = MakeFactory({{"/a", 0}}, "/r", FSR_OPT_OUT_OF_PLACE, nullptr);
    EXPECT_FALSE(f->IsSyncRestore());
    EXPECT_FALSE(f->IsSkiffRestore());
    EXPECT_FALSE(f->IsSkiffSyncRestore());
    EXPECT_FALSE(f->IsHadoopRestore());
    EXPECT_FALSE(f->ShouldResetOwnershipForLaptop());
    EXPECT_FALSE(f->ShouldPreserveModifiedFilesForSync());
    EXPECT_FALSE(f->GetGUIFlagForTsolLLabelCheck());
    EXPECT_EQ(f->GetLastSyncBackupTime(), 65535u);
    // The two id queries differ without a session. This one leaves the caller's values alone, so
    // 11 and 22 survive, while GetCurrentUserAndGroup overwrites 5 and 6 with zeros.
    unsigned long long uid = 11, gid = 22;
    f->GetRestoreDestinationUIDGID(uid, gid);
    EXPECT_EQ(uid, 11u);
    EXPECT_EQ(gid, 22u);
    UserGroupID ids(5, 6);
    f->GetCurrentUserAndGroup(&ids);
    EXPECT_EQ(ids.getUID(), 0u);
    EXPECT_EQ(ids.getGID(), 0u);
    // With no session the result is simply the flag passed in.
    EXPECT_TRUE(f->finalizeFile(true));
    EXPECT_FALSE(f->finalizeFile(false));
    EXPECT_FALSE(f->isSpecialHandlingRequired());
    EXPECT_EQ(f->isReboot(), 0);
}

// Ownership is preserved only when the setting is "1" and the process is impersonated, which the
// last two rows separate. The task option works in reverse: turning 0x4c on makes
// GetGUIFlagForTsolLLabelCheck return false.
TEST(FactorySetup, InstallationSettingsAndTaskOptions)
{
    struct Case {
        const char* label;
        const char* rawDevice; // nullptr: not set
        bool impersonated;
        const char* preserve;
        bool tsolOption;
        bool expectRaw;
        bool expectPreserve;
        bool expectTsolFlag;
    } cases[] = {
        {"nothing set", nullptr, false, nullptr, false, false, false, true},
        {"raw devices created", "1", false, nullptr, true, true, false, false},
        {"raw devices off", "0", false, nullptr, false, false, false, true},
        {"ownership preserved only when impersonating", nullptr, false, "1", false, false, false, true},
        {"ownership preserved", nullptr, true, "1", false, false, true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        TestEnvironment env;
        if (k.rawDevice)
            env.setting("FileSystemAgent", "nCreateRawDeviceOnRestore", k.rawDevice);
        if (k.preserve)
            env.setting("FileSystemAgent", "nPreserveOwnership", k.preserve);
        env.taskOptions(9601, {{"groups", {{"5", {{"0x4c", k.tsolOption}}}}}});
        // This is a process-wide global, so it is cleared first. A true value afterwards can then
        // only come from the set-up that follows.
        g_preserveOwnership = false;
        g_impersonated = k.impersonated;
        auto session = MakeSession(9601, 29, "", 0, 0);
        auto f = MakeFactory({}, "", 0, session.get());
        EXPECT_EQ(f->ShouldCreateRawDeviceOnRestore(), k.expectRaw);
        EXPECT_EQ(g_preserveOwnership, k.expectPreserve);
        EXPECT_EQ(f->GetGUIFlagForTsolLLabelCheck(), k.expectTsolFlag);
        // Both globals are put back so that later tests in the same process start with them off.
        // The checks above are EXPECT, which do not return early, so this is reached even after a
        // failure.
        g_impersonated = false;
        g_preserveOwnership = false;
    }
}

// The refusal has to come from the set-up call itself, before any item is named.
TEST(FactorySetup, SyncRestoreWithoutItsMapperIsRefused)
{
    TestEnvironment env;
    auto session = MakeSession(9602, 29, "", 0, 1);
    session->SetRestoreObjectModesForTesting(true, false);
    auto f = MakeFactory({{"/a", 0}}, "", 0, session.get());
    EXPECT_EQ(f->InitializeForMappedRestores(9602, {}), -1);
}

TEST(FactoryCompanionPaths, RulesWithoutAHeader)
{
    TestEnvironment env;
    const std::string mapFile = env.dir().sub("map.txt");
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before a factory reads it.
    std::ofstream(mapFile) << "\"/m\",\"/dst\"\n\"/m/skip\",\"\"\n";
    env.taskOptions(9603, {{"options", {{"1", mapFile}}}});
    // This factory also has a working out-of-place destination. If an unmapped path fell back to
    // it, the result would be a path and not the expected error.
    auto mapped = MakeFactory({{"/", 0}}, "/r", FSR_OPT_OUT_OF_PLACE | FSR_OPT_STRIP_LEVELS, nullptr);
    ASSERT_EQ(mapped->InitializeForMappedRestores(9603, {}), 0);
    // One strip level takes the leading "/s" off, so "/s/d/f" lands at "/r/d/f".
    auto outOfPlace = MakeFactory({{"/s", 1}}, "/r", FSR_OPT_OUT_OF_PLACE | FSR_OPT_STRIP_LEVELS, nullptr);
    auto inPlace = MakeFactory({{"/s", 1}}, "", 0, nullptr);

    // Each failing row expects the output string unchanged. A directory translated out of place
    // gains a trailing slash, and the root is refused there with the same code as a missing
    // factory. An empty destination in the map has its own code, different from that of a path
    // with no mapping.
    struct Case {
        const char* label;
        FsRestoreObjectsFactory* factory;
        const char* path;
        bool isDir;
        int result;
        std::string out;
    } cases[] = {
        {"no factory", nullptr, "/m/f", false, 0x1700002d, "untouched"},
        {"mapped", mapped.get(), "/m/a/f", false, 0, "/dst/a/f"},
        {"mapping never falls back", mapped.get(), "/elsewhere/f", false, 0x1700005b, "untouched"},
        {"mapped to nothing", mapped.get(), "/m/skip/f", false, 0x1700005c, "untouched"},
        {"out of place", outOfPlace.get(), "/s/d/f", false, 0, "/r/d/f"},
        {"out of place directory", outOfPlace.get(), "/s/d", true, 0, "/r/d/"},
        {"out of place root", outOfPlace.get(), "/", true, 0x1700002d, "untouched"},
        {"in place", inPlace.get(), "/s/d/f", false, 0, "/s/d/f"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        std::string out = "untouched";
        EXPECT_EQ(FsrTranslatePath(k.factory, nullptr, k.path, k.isDir, out), k.result);
        EXPECT_EQ(out, k.out);
    }
    std::string out;
    // A factory that never loaded a mapping reports -1 here instead of handing back the source
    // path.
    EXPECT_EQ(FsrComputeMappedPath(inPlace.get(), "/s/f", out), -1);
}

// The seek decisions search the source table while items re-sort it; a
// search always sees a whole table.
TEST(FactorySourceTable, SearchesWhileTheTableIsResorted)
{
    TestEnvironment env;
    SrcTable table;
    // Stripping one level removes the volume, so "/Vol7/Dir/sub/f" becomes "/r/Dir/sub/f". The
    // expected path is therefore the same for all 40 entries.
    for (int i = 0; i < 40; ++i)
        table.push_back({"/Vol" + std::to_string(i) + "/Dir", 1});
    auto session = MakeSession(9604, 29, "/r", FSR_OPT_OUT_OF_PLACE | FSR_OPT_STRIP_LEVELS, table.size());
    auto f = MakeFactory(table, "/r", FSR_OPT_OUT_OF_PLACE | FSR_OPT_STRIP_LEVELS, session.get());

    std::atomic<bool> stop{false};
    std::thread items([&] {
        // Odd rounds pass 200, a Windows id, and even rounds pass 29, which is not one, so the
        // kind of client changes on every call.
        for (int i = 0; i < 400; ++i)
            f->isWindowsCrossRestore(i % 2 ? 200 : 29);
        stop = true;
    });
    int searched = 0;
    int wrong = 0;
    // The lower bound of 50 makes sure each of the 40 entries is searched at least once, even if
    // the other thread finishes first.
    while (!stop || searched < 50) {
        std::string to;
        const int n = searched % 40;
        try {
            f->translatePathname(to, "/Vol" + std::to_string(n) + "/Dir/sub/f", nullptr, 0x8000);
        } catch (const ClExceptError&) {
            // Failures are counted and not asserted here, because leaving the test before the join
            // would destroy a running thread and end the process. A search that throws can be
            // counted twice, which does not matter as only zero passes.
            ++wrong;
        }
        if (to != "/r/Dir/sub/f")
            ++wrong;
        ++searched;
    }
    items.join();
    EXPECT_EQ(wrong, 0) << "of " << searched << " searches";
}
