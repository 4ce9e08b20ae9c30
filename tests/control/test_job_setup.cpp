// Job setup on a real session: set-parameters, source paths, the results
// record, progress reports and the restart checkpoint.
#include "control/FqnRestoreUNIX.h"
#include "control/FsRestoreRestart.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "harness/SessionHarness.h"
#include "platform/apps/AppManager.h"
#include "platform/records/StoreResults.h"
#include "platform/records/ZBPlatformInfo.h"
#include "session/FqnRestore.h"
#include "session/FsRestoreStatistics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using fsrtest::SessionRun;
using fsrtest::TestEnvironment;
using fsrtest::eventually;

namespace {

// A file that cannot be opened reads as an empty string, so a missing results record appears as a
// text mismatch in the caller and not as a separate error.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The file name is appended directly, which relies on JobDirectory returning a path that ends in a
// separator.
std::string resultsFile(long long jobId)
{
    return StoreResults::JobDirectory(2, jobId) + "restore.out";
}

// Ends a job normally and waits for the host's thread.
void endJob(SessionRun& run)
{
    // A failed ASSERT leaves only this helper, not the calling test. The failure is recorded, but
    // the caller's later checks still run.
    ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
    ASSERT_TRUE(run.finished());
}

// One set-parameters message with its expected traces: whether a results store exists afterwards,
// and which log texts must or must not appear.
struct OptionCase {
    const char* label;
    uint64_t options;
    uint64_t appType;
    bool resultsStore;
    std::vector<const char*> logged;
    std::vector<const char*> notLogged;
};

class SetParamsOptions : public ::testing::TestWithParam<OptionCase> {};

// The message is handled on another thread, so the test polls for the "Options=" log line as the
// sign that the step has run. Only then is the job ended and its state compared.
TEST_P(SetParamsOptions, ReachTheArchiveAndTheSession)
{
    const OptionCase& c = GetParam();
    TestEnvironment env;
    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData(100, c.appType)));
    ASSERT_TRUE(run.peer().sendSetParams("/restore", 0, c.options));
    ASSERT_TRUE(eventually([&] { return env.logged("Options="); }));
    // The job ends before the log is searched. The checks for absent texts need this, since a line
    // could otherwise still be written after the search.
    endJob(run);
    EXPECT_EQ(run.session().getResults() != nullptr, c.resultsStore);
    for (const char* text : c.logged)
        EXPECT_TRUE(env.logged(text)) << text;
    for (const char* text : c.notLogged)
        EXPECT_FALSE(env.logged(text)) << text;
    // Only the bits that were sent are compared, because the set-up may add bits of its own, as
    // the sparse setting does with 0x2000000.
    EXPECT_EQ(run.session().getSetParams()->options & c.options, c.options);
}

// The label becomes part of the test's name, so it must be unique and hold only letters, digits
// and underscores. The index cache and synthetic full rows are the two that expect no results
// store.
INSTANTIATE_TEST_SUITE_P(
    Words, SetParamsOptions,
    ::testing::Values(
        OptionCase{"plain", 0x20, 29, true, {"SEND_NO_RAW_DEVICE_DATA"}, {"ACL_ONLY"}},
        OptionCase{"index_cache", 0x100, 29, false, {"index cache restore"}, {"Restore is SILO"}},
        OptionCase{"synthfull", 0x200, 29, false, {"Synthetic full will fail if any seek failures occur"}, {}},
        OptionCase{"acl_only", 0x8000000, 29, true, {"ACL_ONLY_RESTORE_FOR_FS"}, {}},
        OptionCase{"index_reconstruction", 0x4000000, 29, true,
                   {"Index reconstruction option set, restore would continue if seek failures happen."}, {}},
        OptionCase{"database", 0, 22, true, {"Setting rawMode to True"}, {"SEND_NO_RAW_DEVICE_DATA"}},
        OptionCase{"not_unix", 0, 106, true, {"Disabling folder timestamp restore as it is not a unix fs apptype"},
                   {}}),
    [](const auto& info) { return info.param.label; });

// The destination arrives with leading blanks and backslashes and must be stored as "/data/out".
// The message sends only 0x8, so finding 0x2000000 in the stored options shows that the setting
// added it.
TEST(SetParams, DestinationIsNormalisedOnceAndSparseSettingAddsItsBit)
{
    TestEnvironment env;
    env.setting("FileSystemAgent", "isRestoreAsSparseFile", "Yes");
    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    ASSERT_TRUE(run.peer().sendSetParams("   \\data\\out", 0, 0x8));
    ASSERT_TRUE(eventually([&] { return env.logged("Files will be recovered sparse"); }));
    EXPECT_STREQ(run.session().getSetParams()->destPath, "/data/out");
    EXPECT_NE(run.session().getSetParams()->options & 0x2000000, 0u);
    endJob(run);
}

// The job fails only when three things meet: the option is present and 0, the destination holds an
// entry, and no restart marker exists. Each row other than "full" breaks one of these and must end
// normally.
TEST(SetParams, PreventOverwriteFailsANonEmptyDestination)
{
    struct Case {
        const char* label;
        int canOverwrite;  // -1: option absent
        int entries;       // entries made in the destination; -1: no destination
        bool hook;
        bool fails;
    } cases[] = {
        {"empty", 0, 0, false, false},
        {"full", 0, 1, false, true},
        {"missing", 0, -1, false, false},
        {"allowed", 1, 1, false, false},
        {"unset", -1, 1, false, false},
        {"restart", 0, 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestEnvironment env;
        const long long jobId = 300;
        // With -1 the option is left out of the task instead of being given a value, so the
        // "unset" row tests the default, which lets the restore go on.
        if (c.canOverwrite >= 0)
            env.taskOptions(jobId, {{"options", {{"0x1d4cd", c.canOverwrite}}}});
        std::string dest = env.dir().sub("dest");
        // Zero entries still creates the directory, while -1 leaves it missing. This keeps "empty"
        // and "missing" apart as two separate ways to pass.
        if (c.entries >= 0)
            std::filesystem::create_directories(dest);
        for (int i = 0; i < c.entries; ++i)
            std::ofstream(dest + "/f" + std::to_string(i)) << "x";
        // The marker is an empty file in the job's own directory, so its presence alone counts.
        // The "restart" row equals "full" apart from this file, which turns the failure into a
        // normal run.
        if (c.hook) {
            std::string dir = StoreResults::JobDirectory(2, jobId);
            std::filesystem::create_directories(dir);
            std::ofstream(dir + "SkipPreventOverwriteOnRestart");
        }
        SessionRun run;
        ASSERT_TRUE(run.startJob(fsrtest::MakeInitData(jobId)));
        ASSERT_TRUE(run.peer().sendSetParams(dest.c_str(), 0, 0x8));
        // A refused destination ends the job by itself: the test sends no restore end here and
        // only waits for the failure message and the thread. The passing branch has to end the job
        // explicitly.
        if (c.fails) {
            EXPECT_TRUE(run.peer().waitFor(FSR_MSG_JOB_FAILURE, 10s));
            EXPECT_TRUE(run.finished());
            EXPECT_EQ(env.events(0x17000078).size(), 1u);
            EXPECT_EQ(run.session().getFailureReason(), "Restore: Destination directory is not empty.");
        } else {
            ASSERT_TRUE(eventually([&] { return env.logged("Options="); }));
            endJob(run);
            EXPECT_EQ(run.peer().count(FSR_MSG_JOB_FAILURE), 0u);
            EXPECT_FALSE(run.session().hasFatalError());
        }
    }
}

// Silo and personal workstation from the job's application records: the
// application's backup set and the client that owns it.
TEST(SetParamsSilo, BackupSetAndClientDecide)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root (the application records are root's)";
    using nlohmann::json;
    // A null backup set or client means that nothing is written for it, which differs from a
    // record that lacks a key. The row "no_records" depends on this to get the warning.
    struct Case {
        const char* label;
        uint64_t options;
        bool taskSilo;
        json backupSet;   // null: no record
        json client;      // the client directory's entry; null: none
        bool silo;
        bool workstation;
        std::vector<const char*> logged;
        std::vector<const char*> notLogged;
    };
    // The base record that most rows vary. Its clientId 3 is what links it to a client directory
    // entry; an entry with id 4 is a different client, so its workstation flag must have no
    // effect.
    const json fsSet = {{"backupSetId", 11}, {"clientId", 3}, {"appType", 29}};
    // The record is taken by value, so each call changes a copy and leaves fsSet as it was. Calls
    // can be nested to alter two keys, as the database row does.
    auto with = [](json j, const char* key, json value) {
        j[key] = std::move(value);
        return j;
    };
    // The silo flag counts only as a boolean on a set of a fitting type: "yes" logs an error and
    // counts as no silo, and true on type 104 is ignored. The task option gives a silo even when
    // the record says false. With 0x100 neither record may influence the result, although both
    // flags are true.
    const std::vector<Case> cases = {
        {"no_records", 0x20, false, nullptr, nullptr, false, false,
         {"WARNING +++++++ backupsetPtr is NULL for fenwoldNumber [2] and appNumber [1]."},
         {"Restore is SILO"}},
        {"silo_backup_set", 0x20, false, with(fsSet, "singleInstanceSilo", true), nullptr, true, false,
         {"Restore is SILO"}, {"WARNING"}},
        {"no_silo", 0x20, false, with(fsSet, "singleInstanceSilo", false), nullptr, false, false, {},
         {"Restore is SILO", "WARNING"}},
        {"silo_of_a_database", 0x20, false, with(with(fsSet, "singleInstanceSilo", true), "appType", 104), nullptr,
         false, false, {}, {"Restore is SILO"}},
        {"flag_of_another_type", 0x20, false, with(fsSet, "singleInstanceSilo", "yes"), nullptr, false, false,
         {"Error [2] returned for check hasSingleInstanceSilo."}, {"Restore is SILO"}},
        {"personal_workstation", 0x20, false, fsSet,
         {{"id", 3}, {"name", "laptop"}, {"personalWorkstation", true}}, false, true,
         {"This is restore to personal workstation."}, {}},
        {"ordinary_client", 0x20, false, fsSet, {{"id", 3}, {"name", "server"}}, false, false, {},
         {"personal workstation"}},
        {"client_not_in_the_directory", 0x20, false, fsSet, {{"id", 4}, {"personalWorkstation", true}}, false, false,
         {}, {"personal workstation"}},
        {"task_option", 0x20, true, with(fsSet, "singleInstanceSilo", false), nullptr, true, false,
         {"Restore is SILO"}, {"WARNING"}},
        {"index_cache_asks_nothing", 0x100, false, with(fsSet, "singleInstanceSilo", true),
         {{"id", 3}, {"personalWorkstation", true}}, false, false, {}, {"Restore is SILO", "WARNING"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestEnvironment env;
        const std::string apps = env.dir().sub("apps");
        env.setting("Base", "dAPPSTORE", apps);
        env.setting("Base", "sClientDirectory", env.dir().sub("clients.json"));
        const long long jobId = 320;
        if (c.taskSilo)
            env.taskOptions(jobId, {{"groups", {{"7", {{"0x3f", true}}}}}});
        // Two records are needed: the backup set under its number 11, and the link from subclient
        // 1 to that number. Subclient 1 is the appNumber named in the warning of the row without
        // records.
        if (!c.backupSet.is_null()) {
            ASSERT_TRUE(AppStore::writeRecord(AppStore::backupSetPath(11), c.backupSet.dump()));
            ASSERT_TRUE(AppStore::recordFsSubclient(1, 11));
        }
        if (!c.client.is_null()) {
            // The stream is a temporary, so it is flushed and closed at the end of this statement.
            // The directory is therefore complete on disk before its mode is changed and the job
            // starts.
            std::ofstream(env.dir().sub("clients.json")) << json{{"clients", json::array({c.client})}}.dump();
            ::chmod(env.dir().sub("clients.json").c_str(), 0644);
        }
        SessionRun run;
        ASSERT_TRUE(run.startJob(fsrtest::MakeInitData(jobId)));
        ASSERT_TRUE(run.peer().sendSetParams("/restore", 0, c.options));
        ASSERT_TRUE(eventually([&] { return env.logged("Options="); }));
        endJob(run);
        EXPECT_EQ(run.session().GetSiloJobFlag(), c.silo);
        EXPECT_EQ(run.session().isRunningOnPersonalWorstationClient(), c.workstation);
        for (const char* text : c.logged)
            EXPECT_TRUE(env.logged(text)) << text;
        for (const char* text : c.notLogged)
            EXPECT_FALSE(env.logged(text)) << text;
    }
}

// Database jobs check their redirect before anything is restored: the map
// must read whole and every target must be a directory or one that can be
// made.
TEST(SetParamsRedirect, DatabaseJobsCheckTheirTargets)
{
    using nlohmann::json;
    auto pair = [](const std::string& source, const std::string& target) {
        return json{{"source", source}, {"destination", target}};
    };
    // The options are a function because the targets lie below a work directory that exists only
    // once the row's environment has been made. A row can also use the call to prepare the disk,
    // such as creating "pg" or a plain file.
    struct Case {
        const char* label;
        uint64_t appType;
        std::function<json(const std::string& work)> options;  // the task's options below the work directory
        bool fails;
        bool overwriteBit;                // option 0x4 set by the step
        std::vector<std::string> made;    // directories that stand afterwards, below the work directory
    };
    // Type 104 obeys the switch 0x16e40911 and type 125 obeys 0x16ceae7e; both read their map from
    // 0x16e40912. The row with the other kind's switch therefore counts as no redirect and passes.
    // The file system job has a relative target that would fail for a database, which shows that
    // its map is not checked.
    const std::vector<Case> cases = {
        {"mysql_without_redirect", 104, [](const std::string&) { return json::object(); }, false, true, {}},
        {"postgres_redirect_off", 125, [](const std::string&) { return json{{"0x16ceae7e", false}}; }, false, true,
         {}},
        {"mysql_target_can_be_made", 104,
         [&](const std::string& w) {
             return json{{"0x16e40911", true}, {"0x16e40912", json::array({pair("/var/lib/mysql", w + "/new/data")})}};
         },
         false, true, {}},
        {"postgres_existing_target", 125,
         [&](const std::string& w) {
             std::filesystem::create_directories(w + "/pg");
             return json{{"0x16ceae7e", true}, {"0x16e40912", json::array({pair("/pgdata", w + "/pg")})}};
         },
         false, true, {"pg"}},
        {"relative_target", 104,
         [&](const std::string&) {
             return json{{"0x16e40911", true}, {"0x16e40912", json::array({pair("/var/lib/mysql", "data2")})}};
         },
         true, false, {}},
        {"target_climbs", 125,
         [&](const std::string& w) {
             // The target is refused for containing "..", although "/a/../b" would resolve to a
             // directory that could be made below the work directory.
             return json{{"0x16ceae7e", true}, {"0x16e40912", json::array({pair("/pgdata", w + "/a/../b")})}};
         },
         true, false, {}},
        {"target_below_a_file", 104,
         [&](const std::string& w) {
             // A plain file stands where a parent directory is needed, so "/file/d" can neither
             // exist nor be made.
             std::ofstream(w + "/file") << "x";
             return json{{"0x16e40911", true}, {"0x16e40912", json::array({pair("/var/lib/mysql", w + "/file/d")})}};
         },
         true, false, {}},
        {"redirect_without_a_map", 125, [](const std::string&) { return json{{"0x16ceae7e", true}}; }, true, false,
         {}},
        {"other_kinds_option_is_not_theirs", 104, [](const std::string&) { return json{{"0x16ceae7e", true}}; },
         false, true, {}},
        {"file_system_job", 29,
         [&](const std::string&) {
             return json{{"0x16e40911", true}, {"0x16e40912", json::array({pair("/a", "relative")})}};
         },
         false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestEnvironment env;
        const long long jobId = 310;
        const std::string work = env.dir().sub("work");
        std::filesystem::create_directories(work);
        // This call runs the row's preparation, so it must come after the work directory is
        // created and before the job starts.
        env.taskOptions(jobId, {{"options", c.options(work)}});
        SessionRun run;
        ASSERT_TRUE(run.startJob(fsrtest::MakeInitData(jobId, c.appType)));
        ASSERT_TRUE(run.peer().sendSetParams(env.dir().sub("dest").c_str(), 0, 0x8));
        if (c.fails) {
            EXPECT_TRUE(run.peer().waitFor(FSR_MSG_JOB_FAILURE, 10s));
            EXPECT_TRUE(run.finished());
            EXPECT_TRUE(run.session().hasFatalError());
            // One bad map must raise exactly one event. The same sentence is then expected in the
            // event, in the session's failure reason and in the log, so a change of wording has to
            // be made in all of them.
            const std::vector<json> events = env.events(0x13000359);
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].value("severity", ""), "critical");
            EXPECT_NE(events[0].dump().find("Failed to process redirect restore options."), std::string::npos);
            EXPECT_EQ(run.session().getFailureReason(), "Failed to process redirect restore options.");
            // The journal is searched for the event number as text, without the 0x prefix. One
            // matching record is enough, whatever else the journal holds.
            bool cause = false;
            for (const json& rec : env.journal("pendingCause"))
                cause |= rec.dump().find("13000359") != std::string::npos;
            EXPECT_TRUE(cause);
            EXPECT_TRUE(env.logged("Failed to process redirect restore options."));
        } else {
            ASSERT_TRUE(eventually([&] { return env.logged("Options="); }));
            endJob(run);
            EXPECT_EQ(run.peer().count(FSR_MSG_JOB_FAILURE), 0u);
            EXPECT_FALSE(run.session().hasFatalError());
            EXPECT_TRUE(env.events(0x13000359).empty());
        }
        // The message sends 0x8, so bit 0x4 can come only from the set-up step. It is expected for
        // database jobs whose check passed, and must stay clear after a failed check and for the
        // file system job. The log line has to agree with the bit in both directions.
        EXPECT_EQ((run.session().getSetParams()->options & 0x4) != 0, c.overwriteBit);
        EXPECT_EQ(env.logged("Setting RESTORE_OPTION_UNCOND_OVERWRITE to true for Postgres restore"),
                  c.overwriteBit);
        for (const std::string& dir : c.made)
            EXPECT_TRUE(std::filesystem::is_directory(work + "/" + dir)) << dir;
        // The check makes nothing.
        EXPECT_FALSE(std::filesystem::exists(work + "/new"));
        // "/b" is where the climbing target "/a/../b" would end up, and "data2" is looked up in
        // the process's working directory, where a relative target would be made.
        EXPECT_FALSE(std::filesystem::exists(work + "/b"));
        EXPECT_FALSE(std::filesystem::exists("data2"));
    }
}

// The count is what set-parameters announces; the messages are what is then really sent, in the
// listed order. Rows where the two disagree expect no factory.
struct SourceCase {
    const char* label;
    uint64_t count;
    std::vector<std::pair<uint64_t, std::string>> messages;  // index, path
    bool factory;
    std::vector<std::string> sorted;  // the table after the set-up
};

class SourcePaths : public ::testing::TestWithParam<SourceCase> {};

// The source paths have no visible answer of their own, so the wait-archive-closed message serves
// as a round trip. Its reply comes once the earlier messages have been handled, and the factory
// and table can then be read without polling.
TEST_P(SourcePaths, FillTheTableAndBuildTheFactoryOnce)
{
    const SourceCase& c = GetParam();
    TestEnvironment env;
    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    ASSERT_TRUE(run.peer().sendSetParams("/restore", c.count, 0x20));
    for (const auto& [index, path] : c.messages)
        ASSERT_TRUE(run.peer().sendSrcPath(index, 1, path.c_str()));
    ASSERT_TRUE(run.peer().send(FSR_MSG_WAIT_ARCHIVE_CLOSED));
    ASSERT_TRUE(run.peer().waitFor(FSR_MSG_WAIT_ARCHIVE_CLOSED, 10s));
    EXPECT_EQ(run.session().getFactory() != nullptr, c.factory);
    // The table is compared only when the factory was built. An incomplete table has no sorted
    // order to check.
    if (c.factory) {
        FSRSrcPath* table = run.session().getSrcPaths();
        ASSERT_NE(table, nullptr);
        for (size_t i = 0; i < c.sorted.size(); ++i) {
            EXPECT_STREQ(table[i].path, c.sorted[i].c_str()) << i;
            EXPECT_EQ(table[i].stripLevel, 1u);
        }
    }
    endJob(run);
}

// Sorting goes by path element and not by byte. '-' comes before '/' in ASCII, so plain string
// order would put "/a-b" ahead of "/a/b"; here "/a/b" must follow its parent "/a" directly. Index
// 0 given twice leaves entry 1 unfilled, and index 5 lies outside a table of one, so neither row
// gets a factory.
INSTANTIATE_TEST_SUITE_P(
    Tables, SourcePaths,
    ::testing::Values(
        SourceCase{"one", 1, {{0, "/data"}}, true, {"/data"}},
        SourceCase{"sorted_by_element", 3, {{0, "/a/b"}, {1, "/a-b"}, {2, "/a"}}, true, {"/a", "/a/b", "/a-b"}},
        SourceCase{"out_of_order", 2, {{1, "/z"}, {0, "/y"}}, true, {"/y", "/z"}},
        SourceCase{"missing_entry", 2, {{1, "/z"}}, false, {}},
        SourceCase{"index_beyond", 1, {{5, "/z"}}, false, {}},
        SourceCase{"given_twice", 2, {{0, "/a"}, {0, "/b"}}, false, {}},
        SourceCase{"windows_path", 1, {{0, "C:\\dir\\f"}}, true, {"/C:/dir/f"}}),
    [](const auto& info) { return info.param.label; });

// The table is made from the count in set-parameters, so a path that arrives earlier has nowhere
// to go. It is logged and dropped, and the job can still be ended normally.
TEST(SourcePaths, BeforeSetParamsIsRefused)
{
    TestEnvironment env;
    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    ASSERT_TRUE(run.peer().sendSrcPath(0, 0, "/a"));
    ASSERT_TRUE(eventually([&] { return env.logged("no source table"); }));
    EXPECT_EQ(run.session().getFactory(), nullptr);
    endJob(run);
}

// The count is 2^64-1, which would wrap once multiplied by the size of an entry. The session must
// refuse it as a fatal error and finish by itself, so no restore end is sent.
TEST(SourcePaths, HugeCountIsRefused)
{
    TestEnvironment env;
    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    ASSERT_TRUE(run.peer().sendSetParams("/restore", ~0ULL, 0));
    EXPECT_TRUE(run.finished());
    EXPECT_TRUE(run.session().hasFatalError());
    EXPECT_TRUE(env.logged("Refusing"));
}

// The record is 1,040 bytes long and begins with the skip count. A record one byte short is not
// used even though its first 8 bytes are intact, so the count is 0, the same as on a first run.
TEST(RestartCheckpoint, RecordGivesTheSkipCount)
{
    struct Case {
        const char* label;
        int size;  // -1: no file before the job
        uint64_t number;
        uint64_t expected;
    } cases[] = {{"first_run", -1, 0, 0}, {"whole_record", 1040, 5, 5}, {"short_record", 1039, 5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestEnvironment env;
        const long long jobId = 555;
        // The last two parts of the path are the number 2 and the job's id. The id is written out
        // here, so it must be changed together with jobId.
        std::string dir = ZBPI_Base::getAgentDirectory() + "/RestoreRestart/2/555";
        if (c.size >= 0) {
            std::filesystem::create_directories(dir);
            std::string rec(c.size, '\0');
            // The number is copied in the machine's own byte order; the rest of the record stays
            // zero.
            std::memcpy(rec.data(), &c.number, 8);
            std::ofstream(dir + "/RestartInfo", std::ios::binary) << rec;
        }
        SessionRun run;
        ASSERT_TRUE(run.startJob(fsrtest::MakeInitData(jobId)));
        ASSERT_TRUE(run.peer().sendSetParams("/restore", 1, 0x1));
        ASSERT_TRUE(run.peer().sendSrcPath(0, 0, "/src"));
        ASSERT_TRUE(run.peer().send(FSR_MSG_WAIT_ARCHIVE_CLOSED));
        ASSERT_TRUE(run.peer().waitFor(FSR_MSG_WAIT_ARCHIVE_CLOSED, 10s));
        EXPECT_EQ(run.session().getRestartSkipCount(), c.expected);
        struct stat st;
        ASSERT_EQ(0, ::stat((dir + "/RestartInfo").c_str(), &st));
        // The mode is checked only when the job made the file. In the other rows the test created
        // it, and its mode comes from the process's umask.
        if (c.size < 0) {
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
        endJob(run);
    }
}

// Each item must stay on one line of the record, so a newline in a name is written as backslash
// and "n", and a backslash is doubled. The name holding a real newline and one backslash is
// expected as "/dir/na\nme\\x" in the file, followed by its status 3.
TEST(ResultsRecord, StoreModeBeginAndEndLines)
{
    TestEnvironment env;
    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData(700, 29)));
    ASSERT_TRUE(run.peer().sendSetParams("/restore", 1, 0x20));
    ASSERT_TRUE(run.peer().sendSrcPath(0, 0, "/src"));
    ASSERT_TRUE(run.peer().send(FSR_MSG_WAIT_ARCHIVE_CLOSED));
    ASSERT_TRUE(run.peer().waitFor(FSR_MSG_WAIT_ARCHIVE_CLOSED, 10s));
    // The item is written from the test's thread after the round trip, when the set-up has run.
    // That places it between the begin and end lines.
    run.session().writeItemResultsLine("/dir/na\nme\\x", 3);
    endJob(run);
    // The session runs inside the test's process, so its lines carry this same process id.
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(readFile(resultsFile(700)), "BeginIndexedRestore pid:" + pid + "\n/dir/na\\nme\\\\x 3\nEndIndexedRestore pid:" +
                                              pid + "\n");
}

// Type 22 writes the same begin line, but a different end line that carries "MediaGrpId". The
// control byte 0x01 in the name must appear as the four visible characters "\x01".
TEST(ResultsRecord, RawModeOfDatabaseTypes)
{
    TestEnvironment env;
    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData(701, 22)));
    ASSERT_TRUE(run.peer().sendSetParams("/restore", 1, 0x20));
    ASSERT_TRUE(run.peer().sendSrcPath(0, 0, "/src"));
    ASSERT_TRUE(run.peer().send(FSR_MSG_WAIT_ARCHIVE_CLOSED));
    ASSERT_TRUE(run.peer().waitFor(FSR_MSG_WAIT_ARCHIVE_CLOSED, 10s));
    run.session().writeItemResultsLine("/db/file\x01", 0);
    endJob(run);
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(readFile(resultsFile(701)), "BeginIndexedRestore pid:" + pid + "\n/db/file\\x01 0\nEndRestoreByJob pid:" +
                                              pid + " MediaGrpId\n");
}

// The message differs from the store-mode test by sending options 0 in place of 0x20. The end line
// and all progress reports are then missing, while the begin line is still written.
TEST(ResultsRecord, WithoutProgressOptionOnlyTheBeginLine)
{
    TestEnvironment env;
    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData(702, 29)));
    ASSERT_TRUE(run.peer().sendSetParams("/restore", 1, 0));
    ASSERT_TRUE(run.peer().sendSrcPath(0, 0, "/src"));
    ASSERT_TRUE(run.peer().send(FSR_MSG_WAIT_ARCHIVE_CLOSED));
    ASSERT_TRUE(run.peer().waitFor(FSR_MSG_WAIT_ARCHIVE_CLOSED, 10s));
    endJob(run);
    EXPECT_EQ(readFile(resultsFile(702)), "BeginIndexedRestore pid:" + std::to_string(getpid()) + "\n");
    EXPECT_EQ(run.peer().count(FSR_MSG_PROGRESS_REPORT_5_9), 0u);
}

// The first report is asked for by the test and carries the file count from the init data; the
// second is sent by the job at its end. The item message is checked alongside the first one.
TEST(Progress, FinalReportCarriesTheCountsAndTheItem)
{
    TestEnvironment env;
    SessionRun run;
    FSRInitData init = fsrtest::MakeInitData(703, 29);
    init.numFiles = 42;
    ASSERT_TRUE(run.startJob(init));
    ASSERT_TRUE(run.peer().sendSetParams("/restore", 1, 0x20));
    ASSERT_TRUE(run.peer().sendSrcPath(0, 0, "/src"));
    ASSERT_TRUE(run.peer().send(FSR_MSG_WAIT_ARCHIVE_CLOSED));
    ASSERT_TRUE(run.peer().waitFor(FSR_MSG_WAIT_ARCHIVE_CLOSED, 10s));

    // An item with a name of 1,027 characters is shortened around "...".
    KJFileHeader h;
    std::string longName = "/" + std::string(1026, 'n');
    // The shortened name keeps characters 0 to 507 and 519 to 1026, so index 515 falls among the
    // 11 that are cut. If the 'M' turned up in the result, the wrong part would have been removed.
    longName[515] = 'M';  // only in the cut-out middle
    std::memset(h.h_filename, 0, sizeof h.h_filename);
    std::memcpy(h.h_filename, longName.c_str(), longName.size());
    // Octal 040000 is the directory bit, which is 0x4000 in hex. The item's isDir field is
    // expected to hold that mode bit and not 1.
    h.h_mode = 040755;
    h.h_size = 77;
    run.session().sendRestoreItem(&h);
    // The size is set before the success is booked, because the report's byte total is taken from
    // the current file size. That total must be 10, while the header's 77 appears only in the item
    // message.
    run.session().getStats()->setCurrFileSize(10);
    run.session().getStats()->fileSucceeded();

    run.session().updateRestoreProgress(0);
    // This wait has to take the first report, so that the later wait for the same message type
    // gets the one sent at restore end.
    auto first = run.peer().waitFor(FSR_MSG_PROGRESS_REPORT_5_9, 10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->record<FSRProgressReport_5_9>()->numFilesToRestore, 42u);
    EXPECT_EQ(first->record<FSRProgressReport_5_9>()->numSucceeded, 1u);
    EXPECT_EQ(first->record<FSRProgressReport_5_9>()->bytes, 10u);
    EXPECT_EQ(first->record<FSRProgressReport_5_9>()->reportId, 9u);
    EXPECT_STREQ(first->record<FSRProgressReport_5_9>()->subClient, "default");
    auto item = run.peer().waitFor(FSR_MSG_RESTORE_ITEM, 10s);
    ASSERT_TRUE(item);
    const FSRRestoreItem* ri = item->record<FSRRestoreItem>();
    EXPECT_EQ(ri->isDir, 0x4000u);
    EXPECT_EQ(ri->size, 77u);
    EXPECT_EQ(ri->count, 1u);
    // The result has 508 + 3 + 508 = 1,019 characters.
    std::string expected = longName.substr(0, 508) + "..." + longName.substr(longName.size() - 508);
    EXPECT_EQ(std::string(ri->name), expected);
    EXPECT_EQ(std::string(ri->name).find('M'), std::string::npos);

    endJob(run);
    // The final report at restore end carries kind 1 and no file count.
    auto last = run.peer().waitFor(FSR_MSG_PROGRESS_REPORT_5_9, 10s);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->record<FSRProgressReport_5_9>()->reportKind, 1);
    EXPECT_EQ(last->record<FSRProgressReport_5_9>()->numFilesToRestore, 0u);
}

// Tests both sides of the limit: 1,023 characters pass unchanged, while one more triggers the
// shortening and leaves 1,019, fewer than the longest name kept whole.
TEST(Progress, NamesUpTo1023CharactersAreKeptWhole)
{
    TestEnvironment env;
    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    // Both lengths run in one job. Each round waits for its own item before the next name is set,
    // so the two answers cannot be mixed up.
    for (size_t len : {size_t(1023), size_t(1024)}) {
        KJFileHeader h;
        std::memset(h.h_filename, 0, sizeof h.h_filename);
        std::memset(h.h_filename, 'a', len);
        run.session().sendRestoreItem(&h);
        run.session().updateRestoreProgress(0);
        auto item = run.peer().waitFor(FSR_MSG_RESTORE_ITEM, 10s);
        ASSERT_TRUE(item);
        EXPECT_EQ(std::strlen(item->record<FSRRestoreItem>()->name), len == 1023 ? 1023u : 1019u);
    }
    endJob(run);
}

// The search climbs from the wanted path to the first entry that exists. "/new/sub" below the base
// takes the base's owner; an absolute path with a missing first element reaches "/", and a
// relative path that does not exist gets the owner of "/" as well.
TEST(DestinationOwnership, NearestExistingEntryGivesTheOwner)
{
    TestEnvironment env;
    std::string base = env.dir().sub("owned");
    std::filesystem::create_directories(base);
    struct stat st;
    ASSERT_EQ(0, ::lstat(base.c_str(), &st));
    struct stat root;
    ASSERT_EQ(0, ::lstat("/", &root));
    FqnRestore session;
    struct Case {
        std::string path;
        uid_t uid;
    } cases[] = {{base + "/new/sub", st.st_uid}, {"/definitely-missing-dir/x", root.st_uid}, {"relative-missing", root.st_uid}};
    for (const Case& c : cases) {
        // The outputs start from a number that is unlikely to be a real owner, so a call that
        // leaves them untouched fails the comparison.
        uint64_t uid = 999999, gid = 999999;
        session.PickUIDGIDFromDestDir(c.path, uid, gid);
        EXPECT_EQ(uid, c.uid) << c.path;
    }
    // This first call must be made while the directory still stands, because its answer is the one
    // the second call has to repeat after the removal.
    uint64_t uid = 1, gid = 1;
    session.GetUIDGIDForDestDir(base, uid, gid);
    EXPECT_EQ(uid, st.st_uid);
    std::filesystem::remove_all(base);
    session.GetUIDGIDForDestDir(base, uid, gid);  // cached: the directory is gone
    EXPECT_EQ(uid, st.st_uid);
}

}  // namespace
