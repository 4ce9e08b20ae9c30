// Start-up of a real session against the scripted controlling peer.
#include "harness/SessionHarness.h"
#include "platform/records/JobJournal.h"
#include "session/FqnRestore.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;
using fsrtest::SessionRun;
using fsrtest::TestEnvironment;

namespace {

// wrongMessageEvent is a field of its own because a failed start does not imply it: a stop fails
// start-up without raising the event.
struct FirstMessageCase {
    const char* label;
    uint64_t code;
    bool ok;
    uint64_t reply;
    bool wrongMessageEvent;
};

class FirstMessage : public ::testing::TestWithParam<FirstMessageCase> {};

// Uses start() rather than startJob(), which would send the init data itself, so that each case
// can choose the first message.
TEST_P(FirstMessage, DecidesStartUp)
{
    const FirstMessageCase& c = GetParam();
    TestEnvironment env;
    SessionRun run;
    run.start();
    if (c.code == FSR_MSG_INIT_DATA) {
        FSRInitData init = fsrtest::MakeInitData();
        ASSERT_TRUE(run.peer().sendInitData(init));
    } else if (c.code == FSR_MSG_SET_PARAMS) {
        ASSERT_TRUE(run.peer().sendSetParams("/dest", 1, 0));
    } else {
        ASSERT_TRUE(run.peer().send(c.code));
    }
    ASSERT_EQ(run.started(), c.ok);
    auto reply = run.peer().waitFor(c.reply, 10s);
    ASSERT_TRUE(reply) << "expected reply " << ZBS_PRIM_STRING(c.reply);
    // Start-up gives one verdict, so the opposite reply must not have been sent as well.
    EXPECT_EQ(run.peer().count(c.reply == FSR_MSG_SUCCESS ? FSR_MSG_FAILURE : FSR_MSG_SUCCESS), 0u);

    auto events = env.events(0x17000029);
    if (c.wrongMessageEvent) {
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]["severity"], "critical");
        ASSERT_EQ(events[0]["args"].size(), 2u);
        EXPECT_EQ(events[0]["args"][0]["type"], 10);
        // The first argument repeats the code that arrived and so changes with the case, while the
        // second is the same for each wrong message.
        EXPECT_EQ(events[0]["args"][0]["value"], c.code);
        EXPECT_EQ(events[0]["args"][1]["type"], 5);
        EXPECT_EQ(events[0]["args"][1]["value"], 0x18000001);
        EXPECT_EQ(run.session().getFailureReason(),
                  "Restore: Wrong parameters for the job. Possible mismatched version of Vovivodo or corrupted "
                  "install.");
    } else {
        EXPECT_TRUE(events.empty());
    }
    // A stop is an instruction and not a mistake of the peer, so it leaves no event and no failure
    // reason, only a log line. The peer still gets the failure reply.
    if (c.code == FSR_MSG_STOP) {
        EXPECT_TRUE(env.journal("event").empty());
        EXPECT_EQ(run.session().getFailureReason(), "");
        EXPECT_TRUE(env.logged("Restore stops during initializations"));
    }
    if (c.ok) {
        // A job that started ends normally when the peer sends the restore end.
        ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
        EXPECT_TRUE(run.peer().waitFor(FSR_MSG_RESTORE_END, 10s));
    }
    // The session must come to its end in each case, including those where start-up was refused.
    EXPECT_TRUE(run.finished());
}

// Only the init data starts a job. Known codes that are valid later, such as the parameters or a
// keep-alive, are as wrong in first place as a reply code.
INSTANTIATE_TEST_SUITE_P(
    Codes, FirstMessage,
    ::testing::Values(FirstMessageCase{"init", FSR_MSG_INIT_DATA, true, FSR_MSG_SUCCESS, false},
                      FirstMessageCase{"stop", FSR_MSG_STOP, false, FSR_MSG_FAILURE, false},
                      FirstMessageCase{"setparams", FSR_MSG_SET_PARAMS, false, FSR_MSG_FAILURE, true},
                      FirstMessageCase{"keepalive", FSR_MSG_KEEPALIVE, false, FSR_MSG_FAILURE, true},
                      FirstMessageCase{"success", FSR_MSG_SUCCESS, false, FSR_MSG_FAILURE, true}),
    [](const auto& info) { return info.param.label; });

// Without any message the outcome is that of a wrong one: the same event and the same sentence. No
// reply is looked for, as the connection is gone.
TEST(SessionStartup, ConnectionLostBeforeTheFirstMessageFailsWithTheSentence)
{
    TestEnvironment env;
    SessionRun run;
    run.start();
    run.peer().close();
    EXPECT_FALSE(run.started());
    EXPECT_EQ(env.events(0x17000029).size(), 1u);
    EXPECT_NE(run.session().getFailureReason().find("Restore: Wrong parameters for the job."), std::string::npos);
    EXPECT_TRUE(run.finished());
}

// The inputs are strings, as settings are stored, so that empty and non-numeric text can be tried.
// The last three fields are what the session must hold after start-up.
struct SettingCase {
    const char* label;
    const char* optimizeRunLengths;  // null: missing
    const char* keepAliveMinutes;    // null: missing
    const char* updateSeconds;       // null: missing
    // -1 is the result for a missing, empty or negative setting. Otherwise the value is a multiple
    // of 1024.
    int minHole;
    // In seconds, while the setting is in minutes: "5" gives 300. Both a missing value and "0"
    // give the default of 1800.
    uint64_t keepAlive;
    // Taken over in seconds as it stands. Unlike the keep-alive, "0" stays 0 here, and only a
    // missing value gives 300.
    int interval;
};

class StartupSettings : public ::testing::TestWithParam<SettingCase> {};

// Null has to hide the setting and not merely leave it unset by the test, so that a value supplied
// by the environment cannot stand in for a missing one.
TEST_P(StartupSettings, AreReadWithTheirRulesAndDefaults)
{
    const SettingCase& c = GetParam();
    TestEnvironment env;
    if (c.optimizeRunLengths)
        env.setting("iStorlet", "OptimizeRunLengths", c.optimizeRunLengths);
    else
        env.hideSetting("iStorlet", "OptimizeRunLengths");
    if (c.keepAliveMinutes)
        env.setting("Zbd", "nKEEPALIVEINTERVAL", c.keepAliveMinutes);
    else
        env.hideSetting("Zbd", "nKEEPALIVEINTERVAL");
    if (c.updateSeconds)
        env.setting("EventManager", "nUpdateRecoverySec", c.updateSeconds);
    else
        env.hideSetting("EventManager", "nUpdateRecoverySec");

    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    EXPECT_EQ(FqnRestoreTestAccess::minHoleSize(run.session()), c.minHole);
    EXPECT_EQ(FqnRestoreTestAccess::keepAliveInterval(run.session()), c.keepAlive);
    EXPECT_EQ(FqnRestoreTestAccess::statsInterval(run.session()), c.interval);
    ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
    EXPECT_TRUE(run.finished());
}

// The hole size is rounded up to the next multiple of 1024 and never falls below it: 1025 gives
// 2048, 4097 gives 5120, and 0 and 1 both give 1024. Text such as "abc" counts as 0, so it also
// gives 1024, whereas an empty string gives -1.
INSTANTIATE_TEST_SUITE_P(
    Values, StartupSettings,
    ::testing::Values(SettingCase{"defaults", nullptr, nullptr, nullptr, -1, 1800, 300},
                      SettingCase{"empty", "", "0", nullptr, -1, 1800, 300},
                      SettingCase{"zero", "0", "5", "60", 1024, 300, 60},
                      SettingCase{"one", "1", "1", "0", 1024, 60, 0},
                      SettingCase{"exact", "1024", nullptr, "abc", 1024, 1800, 0},
                      SettingCase{"roundup", "1025", nullptr, nullptr, 2048, 1800, 300},
                      SettingCase{"multiple", "4096", nullptr, nullptr, 4096, 1800, 300},
                      SettingCase{"above", "4097", nullptr, nullptr, 5120, 1800, 300},
                      SettingCase{"negative", "-5", nullptr, nullptr, -1, 1800, 300},
                      SettingCase{"text", "abc", nullptr, nullptr, 1024, 1800, 300}),
    [](const auto& info) { return info.param.label; });

TEST(SessionStartup, CopiesTheInitDataAndKeepsNothingOfTheReceivedRecord)
{
    TestEnvironment env;
    SessionRun run;
    FSRInitData init = fsrtest::MakeInitData(99, 29);
    // A writable array, because the field is a plain char pointer. It also gives an address with
    // which the copy's pointer can be compared.
    char reserved[] = "UseIndexingV2=1";
    init.reservedString = reserved;
    init.destMachine = nullptr;
    ASSERT_TRUE(run.startJob(init));
    FSRInitData* copy = run.session().getInitData();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->jobId, 99);
    EXPECT_EQ(run.session().getJobID(), 99);
    EXPECT_EQ(run.session().getAppType(), 29u);
    ASSERT_NE(copy->reservedString, nullptr);
    EXPECT_NE(copy->reservedString, reserved);
    EXPECT_STREQ(copy->reservedString, reserved);
    EXPECT_STREQ(copy->optionString1, "");
    // A null string stays null in the copy while optionString1 is an empty one, so code that reads
    // the copy has to allow for both.
    EXPECT_EQ(copy->destMachine, nullptr);
    EXPECT_TRUE(env.logged("DestinationMachine[N/A]"));
    ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
    EXPECT_TRUE(run.finished());
}

// The names are one character short of, equal to and one character beyond the real one, so a
// comparison by prefix or by part would fail here.
TEST(SessionStartup, HostFactoryNeedsTheWholeProcessName)
{
    struct Case {
        const char* name;
        bool kalvor;
    } cases[] = {{"kalvor.exe", true}, {"kalvor", false}, {"kalvor.exe2", false}, {"fsrestore", false}};
    for (const Case& c : cases) {
        // A new environment for each name, so that the log line of an earlier round cannot satisfy
        // the check.
        TestEnvironment env;
        // Set before the session is made, because the choice of factory is taken during start-up.
        FqnRestore::setProcessNameForTesting(c.name);
        SessionRun run;
        ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
        EXPECT_EQ(env.logged("use kalvorfactory [true]"), c.kalvor) << c.name;
        ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
        EXPECT_TRUE(run.finished());
    }
    // The name is held for the whole process, so it is cleared for the tests that follow.
    FqnRestore::setProcessNameForTesting(nullptr);
}

// The first message is the right one here, so the refusal comes from what the reserved string asks
// for. The peer gets the same failure reply as for a wrong first message.
TEST(SessionStartup, ReservedStringErrorFailsStartUp)
{
    TestEnvironment env;
    SessionRun run;
    FSRInitData init = fsrtest::MakeInitData();
    char reserved[] = "SkiffDriveRestore=1";
    init.reservedString = reserved;
    run.start();
    ASSERT_TRUE(run.peer().sendInitData(init));
    EXPECT_FALSE(run.started());
    EXPECT_TRUE(run.peer().waitFor(FSR_MSG_FAILURE, 10s));
    EXPECT_TRUE(run.finished());
}

}  // namespace
