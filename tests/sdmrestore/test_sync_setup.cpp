// Set-up of a sync restore's path mapper, from the job's task options and
// from the local mapping file in the agent directory.
#include "harness/SessionHarness.h"
#include "platform/messaging/TMMsg.h"
#include "platform/host/WellKnownFolder.h"
#include "platform/records/ZBPlatformInfo.h"
#include "sdmrestore/SyncPathMapper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using fsrtest::TestEnvironment;
using nlohmann::json;

namespace {

// The task options a test plants and the mapper it builds both use this number; with two different
// numbers the mapper would not be asking for the planted options.
constexpr long long kJob = 7107;

// Goes through the message class's own writer, so a path with a quote or a line feed, as in the
// destination trimming row, reaches the mapper escaped as that class does it and not as
// hand-written text.
std::string Xml(const std::string& source, const std::string& destination)
{
    return TMMsg::MapFilePath(source, destination).toXml();
}

// Copies the mapper's list into plain pairs, which have an equality operator and can be compared
// whole. The order is kept, so a test also fails when the right pairs come in the wrong order.
std::vector<std::pair<std::string, std::string>> Pairs(const CSyncRestorePathMapper& m)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const SrcDestMap& p : m.GetMappedPaths())
        out.emplace_back(p.srcPath, p.destPath);
    return out;
}

// Tells a setting that cannot be read from one that holds an empty string: the first gives
// nullopt, the second an empty value. The tests rely on this to show that a failed set-up leaves
// nothing written.
std::optional<std::string> InProgress()
{
    std::string v;
    if (!ZBPlatformInfo::getString("FileSystemAgent", "sSyncRestoreInProgress", v))
        return std::nullopt;
    return v;
}

// Users of the folder object: alice with her home below the test directory.
struct FolderUsers {
    // The user source is static and outlives this object's constructor, so the lambda keeps its
    // own copy of the list. One object at a time: the destructor clears the source whatever was
    // installed before.
    explicit FolderUsers(std::vector<WellKnownUser> users)
    {
        WellKnownFolderImpl::SetUserSource([users] { return users; });
    }
    ~FolderUsers() { WellKnownFolderImpl::SetUserSource({}); }
};

// One row of the task option table: what the mapper is given, and everything that must be visible
// after InitSyncRestore has returned.
struct SetupCase {
    const char* label;
    json options;                       // task options "options"
    std::map<std::string, std::string> settings; // FileSystemAgent settings
    // 0 when the mapper was set up, 1 when the job is not a sync restore, -1 when an option or the
    // path list could not be used.
    int result;
    // Expected pairs in list order. Rows that end with 1 or -1 expect none, even if an earlier
    // entry of the list was good.
    std::vector<std::pair<std::string, std::string>> pairs;
    // Compared just for rows with result 0; in the failing rows the value here has no effect.
    bool preserve;
    // True in exactly the rows with result 0. That link holds for task options alone: file mode
    // also returns 0 but leaves the setting unwritten.
    bool inProgressAfter;               // "sSyncRestoreInProgress" stays written
    const char* logged;                 // a line that must be logged (or null)
    const char* notLogged;              // a line that must not be logged (or null)
};

// json::array is spelled out because a braced list with a single value can be taken as that value
// itself, and the mapper would then get a string where it needs a list.
const json kOnePair = json::array({Xml("/data/a", "/restore/a")});

// The rows separate two kinds of bad entry. An empty source or destination costs just that pair
// and the result stays 0, while an entry that cannot be decoded, or is no text, fails the whole
// set-up with -1 and leaves no pairs.
std::vector<SetupCase> TaskCases()
{
    return {
        {"sync option false", {{"0x1686915f", false}, {"0x5e93ea78", kOnePair}}, {}, 1, {}, false, false,
         "is not a SYNC_RESTORE", nullptr},
        {"sync option absent", json::object(), {}, 1, {}, false, false, "is not a SYNC_RESTORE", nullptr},
        {"sync option of another type", {{"0x1686915f", "yes"}}, {}, -1, {}, false, false,
         "Failed to check if Job is SYNC_RESTORE", nullptr},
        {"empty path list", {{"0x1686915f", true}, {"0x5e93ea78", json::array()}}, {}, -1, {}, true, false,
         "Could not fetch Scheduler Prop=SYNCOPTION_PATHS", nullptr},
        {"path list absent", {{"0x1686915f", true}}, {}, -1, {}, true, false,
         "Could not fetch Scheduler Prop=SYNCOPTION_PATHS", nullptr},
        {"one pair, preserve by default", {{"0x1686915f", true}, {"0x5e93ea78", kOnePair}}, {}, 0,
         {{"/data/a", "/restore/a"}}, true, true, "[1] paths received in map",
         "modified files on destination"},
        {"preserve option false", {{"0x1686915f", true}, {"0x17f79268", false}, {"0x5e93ea78", kOnePair}}, {}, 0,
         {{"/data/a", "/restore/a"}}, false, true, "restore option indicates to overwrite modified files", nullptr},
        {"one-way destination 5", {{"0x1686915f", true}, {"0x17f79268", true}, {"0x5e93ea78", kOnePair}},
         {{"nOnewaySyncDestination", "5"}}, 0, {{"/data/a", "/restore/a"}}, false, true,
         "Registry indicates one-way sync destination", nullptr},
        {"one-way destination 0", {{"0x1686915f", true}, {"0x17f79268", true}, {"0x5e93ea78", kOnePair}},
         {{"nOnewaySyncDestination", "0"}}, 0, {{"/data/a", "/restore/a"}}, true, true,
         "restore option indicates to preserve modified files", "one-way"},
        {"windows source with trailing backslash",
         {{"0x1686915f", true}, {"0x5e93ea78", json::array({Xml("c:\\Users\\a\\", "/home/a")})}}, {}, 0,
         {{"/C:/Users/a", "/home/a"}}, true, true, nullptr, nullptr},
        {"relative source gets a slash, '!' source none",
         {{"0x1686915f", true}, {"0x5e93ea78", json::array({Xml("docs", "/d1"), Xml("!x/y", "/d2")})}}, {}, 0,
         {{"/docs", "/d1"}, {"!x/y", "/d2"}}, true, true, nullptr, nullptr},
        {"destination trims",
         {{"0x1686915f", true},
          {"0x5e93ea78", json::array({Xml("/s1", "/d1\"\n"), Xml("/s2", "/d2\n\""), Xml("/s3", "\n")})}},
         {}, 0, {{"/s1", "/d1"}, {"/s2", "/d2\n"}}, true, true,
         "Invalid Map format, empty destination path. Skipping.", nullptr},
        {"a source of one slash is empty",
         {{"0x1686915f", true}, {"0x5e93ea78", json::array({Xml("/", "/d"), Xml("/s", "/d")})}}, {}, 0,
         {{"/s", "/d"}}, true, true, "Invalid Map format, empty source path. Skipping.", nullptr},
        // The first pair alone would restore the job to the wrong places.
        {"second entry cannot be decoded",
         {{"0x1686915f", true}, {"0x5e93ea78", json::array({Xml("/s", "/d"), "<MapFilePath source=\"/x\"/>"})}},
         {}, -1, {}, true, false, "Failed to deserialize [<MapFilePath", nullptr},
        {"an entry that is no text",
         {{"0x1686915f", true}, {"0x5e93ea78", json::array({json::object({{"source", "/s"}})})}}, {}, -1, {}, true,
         false, "Failed to deserialize", nullptr},
        {"a list of another type", {{"0x1686915f", true}, {"0x5e93ea78", "/s"}}, {}, -1, {}, true, false,
         "Could not fetch Scheduler Prop=SYNCOPTION_PATHS", nullptr},
    };
}

}  // namespace

TEST(SyncSetup, TaskModeTable)
{
    for (const SetupCase& c : TaskCases()) {
        SCOPED_TRACE(c.label);
        // Made anew for each row, because the checks for a line that was not logged and for a
        // setting that is absent must not see what the row before left behind.
        TestEnvironment env;
        // Must be written before InitSyncRestore runs. With nOnewaySyncDestination at 5 the
        // preserve flag ends up false although the option says true; with 0 the option decides and
        // it stays true.
        for (const auto& [k, v] : c.settings)
            env.setting("FileSystemAgent", k, v);
        env.taskOptions(kJob, {{"options", c.options}});
        CSyncRestorePathMapper mapper(kJob);
        EXPECT_EQ(mapper.InitSyncRestore(), c.result);
        EXPECT_EQ(Pairs(mapper), c.pairs);
        // Both 1 and -1 leave the mapper uninitialized, so IsInitialized alone does not tell a job
        // of another kind from a failure.
        EXPECT_EQ(mapper.IsInitialized(), c.result == 0);
        if (c.result == 0) {
            EXPECT_EQ(mapper.ShouldPreserveModifiedFiles(), c.preserve);
        }
        // Only a job that really is a sync restore keeps sync scans told.
        if (c.inProgressAfter) {
            EXPECT_EQ(InProgress(), std::optional<std::string>("yes"));
        } else {
            EXPECT_EQ(InProgress(), std::nullopt);
        }
        if (c.logged) {
            EXPECT_TRUE(env.logged(c.logged));
        }
        // Guards against the wrong branch being taken with the right result: the row with
        // destination 0 forbids "one-way", which is part of the line that the row with destination
        // 5 expects.
        if (c.notLogged) {
            EXPECT_FALSE(env.logged(c.notLogged));
        }
    }
}

TEST(SyncSetup, MigrationOptionIsRead)
{
    // Both values are run, so a getter that returned a constant would fail one of them.
    for (bool migration : {false, true}) {
        TestEnvironment env;
        env.taskOptions(kJob, {{"options", {{"0x1686915f", true}, {"0x3520eb46", migration}, {"0x5e93ea78", kOnePair}}}});
        CSyncRestorePathMapper mapper(kJob);
        ASSERT_EQ(mapper.InitSyncRestore(), 0);
        EXPECT_EQ(mapper.IsMigration(), migration);
        // An option that is present and false is a normal answer and must not be reported as a
        // failed read.
        EXPECT_FALSE(env.logged("Failed to check if Job is Migration"));
    }
}

// Moniker destinations: recognised, resolved against the users' folders,
// and owned by the account they name.
TEST(SyncSetup, MonikerDestinations)
{
    TestEnvironment env;
    const std::string aliceHome = env.dir().sub("home/alice");
    // The name is stored as Alice, while the entries below use both Alice and alice. The second
    // user is there so that the lookup has to choose by name.
    FolderUsers users({{"Alice", aliceHome}, {"bob", env.dir().sub("home/bob")}});
    // Traced through: CORP\Alice|Desktop gives the Desktop folder below Alice's home. An unknown
    // folder name removes its pair, but an unknown user keeps the pair with an empty destination,
    // so four entries leave three pairs.
    const json list = json::array({
        Xml("/src/desk", "!#22!CORP\\Alice|Desktop"),   // domain part dropped, case ignored
        Xml("/src/bogus", "!#22!alice|NoSuchFolder"),   // not a moniker: skipped
        Xml("/src/ghost", "!#22!carol|Documents"),      // no such user: unresolved
        Xml("/src/plain", env.dir().sub("plain")),
    });
    std::filesystem::create_directories(env.dir().sub("plain"));
    // Giving a directory to arbitrary ids needs root rights; without them the test stops here. It
    // comes before the set-up so that the mapper can find these ids on the directory.
    ASSERT_EQ(::chown(env.dir().sub("plain").c_str(), 4321, 8765), 0);
    env.taskOptions(kJob, {{"options", {{"0x1686915f", true}, {"0x5e93ea78", list}}}});
    CSyncRestorePathMapper mapper(kJob);
    // Ids for Alice are put straight into the mapper's table, so the test does not depend on an
    // account of that name existing on the machine.
    mapper.UserTable()["Alice"] = UserGroupID(1501, 1502);
    ASSERT_EQ(mapper.InitSyncRestore(), 0);
    EXPECT_EQ(Pairs(mapper), (std::vector<std::pair<std::string, std::string>>{
                                 {"/src/desk", aliceHome + "/Desktop"},
                                 {"/src/ghost", ""},
                                 {"/src/plain", env.dir().sub("plain")},
                             }));
    EXPECT_TRUE(env.logged("Destination path 'NoSuchFolder' was indicated as moniker but couldn't be detected"));
    // The message shows the form of the lookup key: user and folder joined by a slash, not by the
    // bar used in the destination.
    EXPECT_TRUE(env.logged("Error, Entry [carol/Documents] not found in user moniker map."));

    // One object is reused for the three lookups, so each call has to overwrite what the call
    // before left in it.
    UserGroupID ids;
    mapper.GetUserAndGroupIDForPath(aliceHome + "/Desktop", ids);
    EXPECT_EQ(ids.getUID(), 1501u);
    EXPECT_EQ(ids.getGID(), 1502u);
    mapper.GetUserAndGroupIDForPath(env.dir().sub("plain"), ids);
    EXPECT_EQ(ids.getUID(), 4321u);
    EXPECT_EQ(ids.getGID(), 8765u);
    // An unresolved moniker owns nothing and covers nothing.
    mapper.GetUserAndGroupIDForPath("", ids);
    // The object still held 4321 from the lookup before, so 0 shows that an unknown path resets
    // the ids instead of leaving them.
    EXPECT_EQ(ids.getUID(), 0u);
    // The ghost pair has an empty destination. Used as a plain prefix it would match every path,
    // so it has to be left out of the containment test.
    EXPECT_FALSE(mapper.IsInsideMappedDestination("/x"));
    EXPECT_FALSE(mapper.IsMappedDestinationRoot(""));
}

TEST(SyncSetup, FolderObjectThatCannotBeMadeFailsTheSetUp)
{
    TestEnvironment env;
    // Simulates a folder object that cannot be created by handing back a null pointer. The maker
    // is static, so it has to be installed before InitSyncRestore and taken out again afterwards.
    CSyncRestorePathMapper::SetFolderMaker([] { return std::unique_ptr<WellKnownFolderImpl>(); });
    env.taskOptions(kJob, {{"options", {{"0x1686915f", true},
                                        {"0x5e93ea78", json::array({Xml("/s", "!#22!alice|Desktop")})}}}});
    CSyncRestorePathMapper mapper(kJob);
    EXPECT_EQ(mapper.InitSyncRestore(), -1);
    // Put back before the remaining checks. The check above does not leave the test when it fails,
    // so this line is still reached and later tests get the normal maker.
    CSyncRestorePathMapper::SetFolderMaker({});
    EXPECT_TRUE(env.logged("Failed to instantiate WellKnownFolder object, Memory Error!!!"));
    EXPECT_EQ(InProgress(), std::nullopt);
}

// ---- file mode ----

struct FileModeCase {
    const char* label;
    std::string mapFile;   // content; "<link>" makes the name a link to a file with two pairs
    std::vector<std::pair<std::string, std::string>> pairs;
};

TEST(SyncSetup, FileModeTable)
{
    // Each line is source$destination, and a line without the dollar sign maps a path to itself,
    // so /c gives /c and /c. Backslashes are turned here too, but C:\x becomes C:/x with no slash
    // in front, unlike in the task option table.
    const FileModeCase cases[] = {
        {"two lines", "/a$/b\n/c\n", {{"/a", "/b"}, {"/c", "/c"}}},
        {"windows source keeps its form", "C:\\x$/d\n", {{"C:/x", "/d"}}},
        {"last line without a line feed", "/a$/b\n/e$/f", {{"/a", "/b"}, {"/e", "/f"}}},
        {"no file reads as empty", "", {}},
        // A link at the file's name is never followed.
        {"a link at the name", "<link>", {}},
    };
    for (const FileModeCase& c : cases) {
        SCOPED_TRACE(c.label);
        TestEnvironment env;
        const std::string agent = env.dir().sub("agent");
        std::filesystem::create_directories(agent);
        // An empty file is enough: its presence in the agent directory switches the mapper to file
        // mode.
        std::ofstream(agent + "/ForceLaptop") << "";
        // The link's target holds a valid line, so following it would show up as a pair /a to /b.
        // An empty content string creates no file at all, which makes that row a test of a missing
        // file.
        if (c.mapFile == "<link>") {
            std::ofstream(env.dir().sub("elsewhere")) << "/a$/b\n";
            ASSERT_EQ(::symlink(env.dir().sub("elsewhere").c_str(), (agent + "/SourceDestMap.zbf").c_str()), 0);
        } else if (!c.mapFile.empty()) {
            std::ofstream(agent + "/SourceDestMap.zbf") << c.mapFile;
        }
        // The task options say something else entirely: the file mode wins.
        env.taskOptions(kJob, {{"options", {{"0x1686915f", false}}}});
        CSyncRestorePathMapper mapper(kJob);
        // With these options the task mode would return 1, so 0 also proves that they were not
        // what decided.
        EXPECT_EQ(mapper.InitSyncRestore(), 0);
        EXPECT_EQ(Pairs(mapper), c.pairs);
        EXPECT_TRUE(mapper.ShouldPreserveModifiedFiles());
        EXPECT_EQ(mapper.GetLastSyncBackupTime(), 0u);
        // File mode returns 0 without marking the mapper initialized, so code that needs to know
        // whether set-up succeeded must look at the result here.
        EXPECT_FALSE(mapper.IsInitialized());
        EXPECT_EQ(InProgress(), std::nullopt);
    }
}

TEST(SyncSetup, FileModeChecksMonikerDestinations)
{
    TestEnvironment env;
    FolderUsers users({{"alice", env.dir().sub("home/alice")}});
    const std::string agent = env.dir().sub("agent");
    std::filesystem::create_directories(agent);
    std::ofstream(agent + "/ForceLaptop") << "";
    // Both destinations name a known user. Documents resolves below her home; Nothing is no known
    // folder, so its pair is dropped and the result is still 0, the same treatment as for task
    // options.
    std::ofstream(agent + "/SourceDestMap.zbf") << "/a$!#22!alice|Documents\n/b$!#22!alice|Nothing\n";
    CSyncRestorePathMapper mapper(kJob);
    EXPECT_EQ(mapper.InitSyncRestore(), 0);
    EXPECT_EQ(Pairs(mapper), (std::vector<std::pair<std::string, std::string>>{
                                 {"/a", env.dir().sub("home/alice") + "/Documents"}}));
}

// The marker only counts in the agent directory; without it the task
// options decide.
TEST(SyncSetup, MarkerOutsideTheAgentDirectoryIsIgnored)
{
    TestEnvironment env;
    std::ofstream(env.dir().sub("ForceLaptop")) << "";
    // A usable mapping lies next to the misplaced marker, so accepting the marker would give 0 and
    // one pair instead of 1 and none.
    std::ofstream(env.dir().sub("SourceDestMap.zbf")) << "/a$/b\n";
    env.taskOptions(kJob, {{"options", {{"0x1686915f", false}}}});
    CSyncRestorePathMapper mapper(kJob);
    EXPECT_EQ(mapper.InitSyncRestore(), 1);
    EXPECT_TRUE(Pairs(mapper).empty());
}

// ---- string operations and tables ----

TEST(SyncMapping, ProcessMapPath)
{
    // The prefix has to stand at the very start. The user is what follows up to the bar, with any
    // domain kept, and the rest loses its leading slashes or backslashes: //Documents gives
    // Documents. With no bar, the user is the remainder and the moniker is the whole input.
    struct Case {
        std::string path;
        bool result;
        std::string user;
        std::string moniker;
    } cases[] = {
        {"!#22!dom\\john|\\Desktop", true, "dom\\john", "Desktop"},
        {"!#22!john|//Documents", true, "john", "Documents"},
        {"!#22!john", true, "john", "!#22!john"},
        {"x!#22!john|Desktop", false, "", ""},
        {"/home/john", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Filled beforehand so that the rows returning false show both outputs being emptied, not
        // left as they were.
        std::string user = "old", moniker = "old";
        EXPECT_EQ(CSyncRestorePathMapper::ProcessMapPath(c.path, user, moniker), c.result);
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(moniker, c.moniker);
    }
}

TEST(SyncMapping, SourcePathsAndSourceMonikers)
{
    TestEnvironment env;
    const std::string marker = CSyncRestorePathMapper::kSourceMonikerMarker;
    CSyncRestorePathMapper mapper(kJob);
    // No slash is put in front of the drive here, unlike in the task option table.
    EXPECT_EQ(mapper.InitSrcPath("C:\\data\\x"), "C:/data/x");
    EXPECT_FALSE(mapper.MonikersSeen());
    EXPECT_TRUE(mapper.GetSourceMonikers().empty());

    // The part before the bar becomes the key and the part after it the returned path. The pair is
    // also remembered in the mapper, where InitMappedFileRestore later looks it up.
    EXPECT_EQ(mapper.InitSrcPath(marker + "john/Desktop|/Users/john/Desktop"), "/Users/john/Desktop");
    EXPECT_TRUE(mapper.MonikersSeen());
    EXPECT_EQ(mapper.GetSourceMonikers().at("john/Desktop"), "/Users/john/Desktop");

    // The marker without "|": the path as given.
    const std::string odd = "\\{20d03aa2-7726-42d8-8381-fdda7a8a1c47}\\SmartContent\\john";
    // Backslashes are kept in this case, although an ordinary Windows path has them turned.
    EXPECT_EQ(mapper.InitSrcPath(odd), odd);
    EXPECT_TRUE(env.logged("seems as a moniker path, but it is not"));
}

TEST(SyncMapping, MappedFileRestoreReplacesSourceMonikers)
{
    TestEnvironment env;
    const std::string marker = CSyncRestorePathMapper::kSourceMonikerMarker;
    {
        // Flag clear: nothing changes, the final mapping is still logged.
        CSyncRestorePathMapper mapper(kJob);
        std::vector<SrcDestMap> pairs{{"!#22!john|Desktop", "/d1"}, {"/plain", ""}};
        // Used here to load the mapper's pairs directly, without task options. A null folder
        // object will do because none of these destinations is a moniker.
        mapper.ExpandDestMonikers(nullptr, pairs);
        EXPECT_FALSE(mapper.InitMappedFileRestore().IsError());
        EXPECT_EQ(Pairs(mapper), (std::vector<std::pair<std::string, std::string>>{{"!#22!john|Desktop", "/d1"},
                                                                                    {"/plain", ""}}));
        EXPECT_TRUE(env.logged("Src=/plain => Dest=empty"));
    }
    {
        CSyncRestorePathMapper mapper(kJob);
        // The case differs on purpose: John/desktop recorded from the source must still match
        // john|Desktop in the pair list.
        mapper.InitSrcPath(marker + "John/desktop|/Users/john/Desktop");
        mapper.InitSrcPath(marker + "john/%WALLPAPER%|/Users/john/wall");
        std::vector<SrcDestMap> pairs{{"!#22!john|Desktop", "/d1"},
                                      {"!#22!john|%WALLPAPER%", "/d2"},
                                      {"/plain", "/d3"}};
        mapper.ExpandDestMonikers(nullptr, pairs);
        EXPECT_FALSE(mapper.InitMappedFileRestore().IsError());
        // The Desktop source is replaced by the recorded path. The %WALLPAPER% pair is removed
        // although its source was recorded too, and the plain pair passes through.
        EXPECT_EQ(Pairs(mapper), (std::vector<std::pair<std::string, std::string>>{
                                     {"/Users/john/Desktop", "/d1"}, {"/plain", "/d3"}}));
    }
    {
        CSyncRestorePathMapper mapper(kJob);
        // A moniker of another user is recorded, so the replacement does run but finds nothing for
        // mary.
        mapper.InitSrcPath(marker + "john/Desktop|/Users/john/Desktop");
        std::vector<SrcDestMap> pairs{{"!#22!mary|Desktop", "/d1"}};
        mapper.ExpandDestMonikers(nullptr, pairs);
        CYbError err = mapper.InitMappedFileRestore();
        EXPECT_TRUE(FXErrorUtil::IsWin32(err, 0x490));
        // On failure the list stays as it was: the unmatched pair is neither dropped nor half
        // replaced.
        EXPECT_EQ(Pairs(mapper), (std::vector<std::pair<std::string, std::string>>{{"!#22!mary|Desktop", "/d1"}}));
    }
}

TEST(SyncMapping, PlainDestinationOwners)
{
    TestEnvironment env;
    const std::string there = env.dir().sub("there");
    std::filesystem::create_directories(there);
    ASSERT_EQ(::chown(there.c_str(), 2001, 2002), 0);
    CSyncRestorePathMapper mapper(kJob);
    // The second directory is deliberately never created, to reach the case where there is no
    // owner to read.
    std::vector<SrcDestMap> pairs{{"/a", there}, {"/b", env.dir().sub("missing")}};
    mapper.ExpandDestMonikers(nullptr, pairs);
    UserGroupID ids;
    mapper.GetUserAndGroupIDForPath(there, ids);
    EXPECT_EQ(ids.getUID(), 2001u);
    EXPECT_EQ(ids.getGID(), 2002u);
    // Set to a value that is not root, so the zeros below must have been written by the lookup.
    ids.set(9, 9);
    mapper.GetUserAndGroupIDForPath(env.dir().sub("missing"), ids);
    EXPECT_EQ(ids.getUID(), 0u);
    EXPECT_EQ(ids.getGID(), 0u);
    EXPECT_TRUE(env.logged("does not exist on destination, root will get the ownership"));
}

TEST(SyncMapping, LastSyncBackupTimeFromTheJobResultsArea)
{
    TestEnvironment env;
    const std::string results = env.dir().sub("jobresults/2");
    {
        // Job directories without a SyncContent.zbf do not count, so the time stays 0 even though
        // two of them exist.
        std::filesystem::create_directories(results + "/1000");
        std::filesystem::create_directories(results + "/1001");
        CSyncRestorePathMapper mapper(kJob);
        mapper.FindLastSyncBackupTime();
        EXPECT_EQ(mapper.GetLastSyncBackupTime(), 0u);
    }
    std::ofstream(results + "/1001/SyncContent.zbf") << "x";
    struct stat st;
    // The expected value is read back because a program cannot choose a file's ctime. The mapper
    // reports this change time, cut to 32 bits.
    ASSERT_EQ(::stat((results + "/1001/SyncContent.zbf").c_str(), &st), 0);
    CSyncRestorePathMapper mapper(kJob);
    mapper.FindLastSyncBackupTime();
    EXPECT_EQ(mapper.GetLastSyncBackupTime(), static_cast<uint32_t>(st.st_ctime));
}

TEST(SyncMapping, ContainmentOfMappedDestinations)
{
    CSyncRestorePathMapper mapper(kJob);
    // Three kinds of destination: one with a trailing slash that must not matter, an empty one and
    // a relative one. The last two must cover nothing, which is why rel/f is not inside.
    std::vector<SrcDestMap> pairs{{"/a", "/r/a/"}, {"/b", ""}, {"/c", "rel"}};
    mapper.ExpandDestMonikers(nullptr, pairs);
    // Whole path components are compared, so /r/ab is not inside /r/a. A path with .. is refused
    // even where its text starts with /r/a/, since /r/a/../x leads out. The destination itself
    // counts as root and not as inside, with any number of trailing slashes.
    struct Case {
        const char* path;
        bool inside;
        bool root;
    } cases[] = {
        {"/r/a/f", true, false},      {"/r/a/d/f", true, false}, {"/r/a", false, true},
        {"/r/a/", false, true},       {"/r/ab", false, false},   {"/r/a/../x", false, false},
        {"/r/a/..", false, false},    {"", false, false},        {"/", false, false},
        {"rel/f", false, false},      {"/r/a//", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(mapper.IsInsideMappedDestination(c.path), c.inside);
        EXPECT_EQ(mapper.IsMappedDestinationRoot(c.path), c.root);
    }
}

TEST(SyncMapping, MapFilePathText)
{
    // Holds the characters that would break or change an attribute if written raw: both quotes,
    // the ampersand, the angle brackets and a line feed.
    TMMsg::MapFilePath m("/a \"b\" & <c>\n", "!#22!x|\\Desk'top");
    TMMsg::MapFilePath back;
    // An XML declaration in front and a line feed behind are accepted; other text after the
    // element is not, as the list below shows.
    ASSERT_EQ(back.fromXml("<?xml version=\"1.0\"?>\n" + m.toXml() + "\n"), 0);
    EXPECT_EQ(back.sourcePath(), m.sourcePath());
    EXPECT_EQ(back.destinationPath(), m.destinationPath());
    // The reader is strict: a missing, repeated or unknown attribute, another element name, an
    // unknown entity, trailing text and a missing space between attributes are each refused.
    for (const char* bad : {"", "<MapFilePath sourcePath=\"/a\"/>",
                            "<MapFilePath sourcePath=\"/a\" destinationPath=\"/b\" sourcePath=\"/c\"/>",
                            "<MapFilePath sourcePath=\"/a\" destinationPath=\"/b\" other=\"1\"/>",
                            "<Other sourcePath=\"/a\" destinationPath=\"/b\"/>",
                            "<MapFilePath sourcePath=\"/a&bogus;\" destinationPath=\"/b\"/>",
                            "<MapFilePath sourcePath=\"/a\" destinationPath=\"/b\"/> trailing",
                            "<MapFilePath sourcePath=\"/a\"destinationPath=\"/b\"/>"}) {
        SCOPED_TRACE(bad);
        // Filled beforehand to show that a refused text leaves the source path alone, even when a
        // valid sourcePath was read before the error.
        TMMsg::MapFilePath x("keep", "keep");
        EXPECT_EQ(x.fromXml(bad), -1);
        EXPECT_EQ(x.sourcePath(), "keep");
    }
}
