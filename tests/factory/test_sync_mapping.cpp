// Mapped restores of sync and live-sync jobs in the factory, and the
// factory's sync queries the restore objects ask.
#include "factory/FactoryTestSupport.h"

#include "common/YbError.h"
#include "control/FqnRestoreUNIX.h"
#include "platform/messaging/TMMsg.h"
#include "platform/host/WellKnownFolder.h"
#include "sdmrestore/SyncPathMapper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

using namespace fsrtest;
using nlohmann::json;

namespace {

// The options are stored under this number, so the session, the mapper and
// InitializeForMappedRestores must be given the same one to find them.
constexpr long long kJob = 9216;
constexpr uint64_t kOptions = FSR_OPT_STRIP_LEVELS;

// One source and destination pair in the XML form that the sync option lists.
std::string Xml(const std::string& source, const std::string& destination)
{
    return TMMsg::MapFilePath(source, destination).toXml();
}

// Errors of naming one archive path: 0 with the name, or the item's code.
int Name(FsRestoreUnixObjectsFactory& f, const std::string& archive, std::string& name)
{
    // The name may be read only when the result is 0. A successful call also makes this path the
    // factory's current item, which GetCurrentUserAndGroup depends on later. Exceptions other than
    // ClExceptError are not caught and fail the test.
    KJFileHeader h = MakeItem(archive, 0100644);
    std::string nameA;
    try {
        f.preapreFileName(h.h_filename, name, nameA, &h);
    } catch (const ClExceptError& e) {
        return e.getErrCode();
    }
    return 0;
}

}  // namespace

TEST(FactorySyncMapping, PairsOfTheMapperNameTheItems)
{
    TestEnvironment env;
    // Alice is the only known user, so the moniker that names carol cannot be resolved and its
    // pair gets an empty destination.
    WellKnownFolderImpl::SetUserSource([&] { return std::vector<WellKnownUser>{{"alice", env.dir().sub("alice")}}; });
    const std::string owned = env.dir().sub("owned");
    std::filesystem::create_directories(owned);
    // Gives the folder an owner that is neither root nor a default, so the ids found later can
    // only come from it. Changing the owner to foreign ids needs root rights.
    ASSERT_EQ(::chown(owned.c_str(), 3101, 3102), 0);
    // A mapping file that does not exist: a sync restore never reads it.
    env.taskOptions(kJob, {{"options",
                            {{"0x1686915f", true},
                             {"0x17f79268", true},
                             {"1", env.dir().sub("no-such-map")},
                             {"0x5e93ea78", json::array({Xml("/data/docs/", owned), Xml("/data/pics", "/r/pics"),
                                                         Xml("/data/ghost", "!#22!carol|Desktop")})}}}});
    std::filesystem::create_directories(env.dir().sub("jobresults/2/17"));
    // Creates an empty file. Its content plays no part here; its status-change time is what the
    // factory must report as the last sync backup.
    std::ofstream(env.dir().sub("jobresults/2/17/SyncContent.zbf")) << "";
    struct stat content;
    ASSERT_EQ(::stat(env.dir().sub("jobresults/2/17/SyncContent.zbf").c_str(), &content), 0);

    auto session = MakeSession(kJob, 29, "", kOptions, 1);
    ASSERT_FALSE(session->getUnix()->CreateSyncPathMapper(kJob).IsError());
    // The destinations were resolved while the mapper was created, so the user list can go now.
    // The lambda also holds env by reference and must not outlive it.
    WellKnownFolderImpl::SetUserSource({});
    ASSERT_TRUE(session->IsSyncRestore());
    auto f = MakeFactory({{"/data", 0}}, "", kOptions, session.get());
    ASSERT_EQ(f->InitializeForMappedRestores(kJob, {}), 0);
    // The trailing slash of "/data/docs/" is gone, and the unresolved pair stays in the map with
    // an empty destination. Keeping it lets its items fail with a code of their own.
    EXPECT_EQ(FsRestoreUnixObjectsFactoryTestAccess::pathMap(*f),
              (std::map<std::string, std::string>{{"/data/docs", owned}, {"/data/pics", "/r/pics"},
                                                  {"/data/ghost", ""}}));
    // The longest source is "/data/ghost" with 11 characters; the other two have 10. The
    // unresolved pair counts as well.
    EXPECT_EQ(FsRestoreUnixObjectsFactoryTestAccess::maxSrcPathLen(*f), 11);

    struct Case {
        const char* archive;
        std::string name;
        // Two different failures: 0x1700005c when a pair covers the path but has no destination,
        // 0x1700005b when no pair covers it.
        int err;
    } cases[] = {
        {"/data/docs/a/f", owned + "/a/f", 0},
        {"/data/pics/p.jpg", "/r/pics/p.jpg", 0},
        // The unresolved moniker never names anything (no empty root).
        {"/data/ghost/f", "", 0x1700005c},
        {"/data/other/f", "", 0x1700005b},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        std::string name;
        EXPECT_EQ(Name(*f, c.archive, name), c.err);
        if (c.err == 0) {
            EXPECT_EQ(name, c.name);
        }
    }

    // The queries of the restore objects answer from the mapper.
    EXPECT_TRUE(f->ShouldPreserveModifiedFilesForSync());
    EXPECT_EQ(f->GetLastSyncBackupTime(), static_cast<uint32_t>(content.st_ctime));
    std::string name;
    // The owner query takes no path and answers for the item named last, so an item below the
    // owned folder has to be named first.
    ASSERT_EQ(Name(*f, "/data/docs/x", name), 0);
    UserGroupID ids;
    f->GetCurrentUserAndGroup(&ids);
    EXPECT_EQ(ids.getUID(), 3101u);
    EXPECT_EQ(ids.getGID(), 3102u);
    // A folder with no recorded owner gives root.
    ASSERT_EQ(Name(*f, "/data/pics/x", name), 0);
    f->GetCurrentUserAndGroup(&ids);
    EXPECT_EQ(ids.getUID(), 0u);
}

TEST(FactorySyncMapping, QueriesOutsideASyncRestore)
{
    TestEnvironment env;
    // The mapper is created here too, but with the sync option false. The queries must then give
    // their neutral answers: preserve nothing, 65535 as the time, and root as the owner.
    env.taskOptions(kJob, {{"options", {{"0x1686915f", false}}}});
    auto session = MakeSession(kJob, 29, "/r", kOptions | FSR_OPT_OUT_OF_PLACE, 1);
    ASSERT_FALSE(session->getUnix()->CreateSyncPathMapper(kJob).IsError());
    auto f = MakeFactory({{"/data", 0}}, "/r", kOptions | FSR_OPT_OUT_OF_PLACE, session.get());
    EXPECT_FALSE(f->ShouldPreserveModifiedFilesForSync());
    EXPECT_EQ(f->GetLastSyncBackupTime(), 65535u);
    // Starts at 7 so that the zeros below show the call really wrote both ids.
    UserGroupID ids(7, 7);
    f->GetCurrentUserAndGroup(&ids);
    EXPECT_EQ(ids.getUID(), 0u);
    EXPECT_EQ(ids.getGID(), 0u);
    // A factory without a session has no mapper to ask and must give the same neutral answers.
    auto alone = MakeFactory({{"/data", 0}}, "/r", kOptions, nullptr);
    EXPECT_FALSE(alone->ShouldPreserveModifiedFilesForSync());
    EXPECT_EQ(alone->GetLastSyncBackupTime(), 65535u);
}

TEST(FactorySyncMapping, LiveSyncReplicationMap)
{
    struct Case {
        const char* label;
        json jobOption;
        // Live sync without a usable map is an error, -1, whether the map is missing, empty, a
        // list or has a destination that is not text. When live sync is off, the map is ignored
        // and the result is 0.
        int initResult;
        // The live-sync pairs after clean-up: trailing slashes are dropped and backslashes turned,
        // so "/src/a/" becomes "/src/a" and "C:\x\y" becomes "C:/x/y".
        std::map<std::string, std::string> entries;
        bool forceFull;
        // Null means that no message is checked for this row.
        const char* logged;
    } cases[] = {
        {"a map of two pairs",
         {{"liveSyncRestore", true}, {"liveSyncPathMap", {{"/src/a/", "/rep/a/"}, {"C:\\x\\y", "/rep/x"}}}}, 0,
         {{"/src/a", "/rep/a"}, {"C:/x/y", "/rep/x"}}, false, "Enabling mapped restore for live sync replication."},
        {"force full", {{"liveSyncRestore", true}, {"liveSyncForceFull", true}, {"liveSyncPathMap", {{"/s", "/d"}}}},
         0, {{"/s", "/d"}}, true, "Enabling unconditional overwrite for live sync force full replication."},
        {"an empty map", {{"liveSyncRestore", true}, {"liveSyncPathMap", json::object()}}, -1, {}, false,
         "Live sync restore path map is empty."},
        {"no map", {{"liveSyncRestore", true}}, -1, {}, false, "Failed to retrieve live sync restore path mapping"},
        {"a map that is a list", {{"liveSyncRestore", true}, {"liveSyncPathMap", json::array({"/s", "/d"})}}, -1, {},
         false, "Failed to retrieve live sync restore path mapping"},
        {"a destination that is no text", {{"liveSyncRestore", true}, {"liveSyncPathMap", {{"/s", 5}}}}, -1, {},
         false, "Failed to retrieve live sync restore path mapping"},
        {"not a live-sync job", {{"liveSyncRestore", false}, {"liveSyncPathMap", {{"/s", "/d"}}}}, 0, {}, false,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestEnvironment env;
        // Items the map misses are never restored by the ordinary names.
        env.taskOptions(kJob, {{"options", {{"1", env.dir().sub("map")}, {"2", true}}}, {"jobOption", c.jobOption}});
        std::ofstream(env.dir().sub("map")) << "\"/m\",\"/n\"\n";
        auto session = MakeSession(kJob, 29, "/r", FSR_OPT_OUT_OF_PLACE, 0);
        auto f = MakeFactory({}, "/r", FSR_OPT_OUT_OF_PLACE, session.get());
        EXPECT_EQ(f->InitializeForMappedRestores(kJob, {}), c.initResult);
        const bool live = c.jobOption.value("liveSyncRestore", false);
        EXPECT_EQ(f->getLiveSyncRestore(), live);
        // The session is asked after the initialisation and must agree with the factory, also in
        // rows where the map was rejected with -1.
        EXPECT_EQ(session->IsLiveSyncRestore(), live);
        std::map<std::string, std::string> expected = c.entries;
        // The pair from the mapping file is expected in each row, so a rejected live-sync map must
        // not cost the pairs already read from the file.
        expected["/m"] = "/n";
        EXPECT_EQ(FsRestoreUnixObjectsFactoryTestAccess::pathMap(*f), expected);
        if (c.initResult == 0 && live) {
            EXPECT_FALSE(f->isRestoreUnmappedDataSet());
        }
        // Bit 0x4 of the options is the unconditional overwrite; the force-full setting must turn
        // it on and no other row may.
        EXPECT_EQ((f->getOptions() & 0x4) != 0, c.forceFull);
        if (c.logged) {
            EXPECT_TRUE(env.logged(c.logged));
        }
    }
}
