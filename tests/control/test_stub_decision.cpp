// The once-per-job decision whether stubs come from another kind of
// machine, and in which stub format, taken over a client directory of the
// test in a running session.
#include "control/FqnRestoreUNIX.h"
#include "harness/ClientDirectory.h"
#include "harness/SessionHarness.h"
#include "session/FqnRestore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

using namespace std::chrono_literals;
using fsrtest::ClientDirectory;
using fsrtest::SessionRun;
using fsrtest::TestEnvironment;

namespace {

constexpr long long kJob = 4711;
constexpr int64_t kSource = 11;
constexpr int64_t kDest = 22;
constexpr int32_t kDestOs = 25;  // a Unix client

struct Case {
    const char* label;
    int32_t sourceOs;
    bool nas = false;
    const char* cifsPath = "";
    bool check = true;      // the check applies
    int stubType = 0;       // the source's stub format
    // Variations of the job.
    bool disableSetting = false;
    bool noVersion2 = false;
    bool sourceFromTask = false;  // the version-2 data give source id 0
    bool sameClient = false;
    bool aclOnly = false;
};

// Every message sent so far has been handled once this returns.
void settle(SessionRun& run)
{
    ASSERT_TRUE(run.peer().send(FSR_MSG_WAIT_ARCHIVE_CLOSED));
    ASSERT_TRUE(run.peer().waitFor(FSR_MSG_WAIT_ARCHIVE_CLOSED, 10s));
}

TEST(CrossPlatformStubDecision, FollowsTheClientsOfTheJob)
{
    if (!ClientDirectory::Trusted())
        GTEST_SKIP() << ClientDirectory::kNeedsRoot;
    const Case cases[] = {
        {"unix_source", 7, false, "", true, 6},
        {"unix_source_last_id", 207, false, "", true, 6},
        {"bluearc", 29, false, "", true, 4},
        {"nas_id", 16, false, "", true, 4},
        {"celerra_with_cifs_path", 17, false, "\\\\filer\\share", true, 3},
        {"celerra_dmnas", 17, false, "", true, 4},
        {"other_id_nas_client", 2, true, "", true, 4},
        {"other_id_windows", 2, false, "", true, 1},
        {"equal_ids", kDestOs, false, "", false, 0},
        {"setting_disables", 2, false, "", false, 0, true},
        {"no_version2_data", 2, false, "", false, 0, false, true},
        {"source_id_from_task", 16, false, "", true, 4, false, false, true},
        {"same_client", 2, false, "", false, 0, false, false, false, true},
        // The decision is taken (the type stays known); the check is off.
        {"acl_only", 2, false, "", false, 1, false, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestEnvironment env;
        ClientDirectory clients(env.dir().sub("clients.json"));
        clients.add({{"id", kSource}, {"name", "src"}, {"osId", c.sourceOs}, {"nas", c.nas},
                     {"celerraCifsPath", c.cifsPath}});
        clients.add({{"id", kDest}, {"name", "dst"}, {"osId", kDestOs}});
        if (c.disableSetting)
            env.setting("FileSystemAgent", "nDisableCrossPlatformStubRestoreCheck", "1");
        if (c.sourceFromTask)
            env.taskOptions(kJob, {{"sourceClientId", kSource}});

        SessionRun run;
        ASSERT_TRUE(run.startJob(fsrtest::MakeInitData(kJob)));
        if (!c.noVersion2) {
            FSRInitDataVer2 v2;
            v2.sourceClientId = c.sourceFromTask ? 0 : static_cast<uint64_t>(c.sameClient ? kDest : kSource);
            v2.destClientId = kDest;
            ASSERT_TRUE(run.peer().send(FSR_MSG_INIT_DATA_VER2, &v2, sizeof v2));
        }
        ASSERT_TRUE(run.peer().sendSetParams("/restore", 0, c.aclOnly ? 0x8000000 : 0));
        settle(run);

        FqnRestore& s = run.session();
        EXPECT_FALSE(s.getUnix()->IsStubCheckDecided());
        EXPECT_EQ(s.IsDoCrossPlatformStubCheck(), c.check);
        EXPECT_EQ(s.GetSourceStubType(), c.stubType);
        EXPECT_TRUE(s.getUnix()->IsStubCheckDecided());
        // Taken once: a changed directory does not change it.
        clients.add({{"id", kSource + 100}, {"osId", 1}});
        EXPECT_EQ(s.IsDoCrossPlatformStubCheck(), c.check);

        ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
        ASSERT_TRUE(run.finished());
    }
}

// Unreadable ids count as 0: two unknown clients have equal ids, and a
// directory that cannot be trusted is no directory.
TEST(CrossPlatformStubDecision, UnknownClientsTurnTheCheckOff)
{
    TestEnvironment env;
    ClientDirectory clients(env.dir().sub("clients.json"));
    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData(kJob)));
    FSRInitDataVer2 v2;
    v2.sourceClientId = kSource;
    v2.destClientId = kDest;
    ASSERT_TRUE(run.peer().send(FSR_MSG_INIT_DATA_VER2, &v2, sizeof v2));
    settle(run);
    EXPECT_FALSE(run.session().IsDoCrossPlatformStubCheck());
    EXPECT_EQ(run.session().GetSourceStubType(), 0);
    EXPECT_TRUE(env.logged("SrcOSID=[0], DestOSID=[0]"));
    ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
    ASSERT_TRUE(run.finished());
}

}  // namespace
