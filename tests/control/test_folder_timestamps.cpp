// The folder-timestamp handler's creation and the Lustre copy-tool setting.
#include "control/FqnRestoreUNIX.h"
#include "harness/SessionHarness.h"
#include "platform/records/RestoreTimestampHandler.h"
#include "session/FqnRestore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using fsrtest::SessionRun;
using fsrtest::TestEnvironment;

namespace {

// A directory object on the reader thread and the restore end on the
// processing thread create the handler at once: one handler, which keeps
// what both recorded.
TEST(FolderTimestampHandlerCreation, RacingCallersShareOneHandler)
{
    TestEnvironment env;
    for (int round = 0; round < 50; ++round) {
        FqnRestore session;
        std::atomic<int> ready{0};
        std::shared_ptr<CRestoreTimestampHandler> seen[2];
        auto record = [&](int who) {
            ++ready;
            while (ready.load() < 2) {
            }
            ASSERT_TRUE(session.InitializeRestoreTimestampHandler());
            seen[who] = session.getUnix()->CurrentRestoreTsHandler();
            CTimestampData data;
            data.m_fileName = "/nowhere/dir" + std::to_string(who);
            ASSERT_FALSE(seen[who]->Add(data).IsError());
        };
        std::thread a(record, 0);
        std::thread b(record, 1);
        a.join();
        b.join();
        ASSERT_TRUE(seen[0] && seen[1]);
        EXPECT_EQ(seen[0], seen[1]) << round;
        EXPECT_EQ(session.getUnix()->CurrentRestoreTsHandler()->pending(), 2u) << round;
    }
}

TEST(LustreCopyTool, OnlyOneEnablesAndTheAnswerIsKept)
{
    struct Case {
        const char* value;  // null: no setting
        bool enabled;
    };
    const Case cases[] = {{"1", true}, {"2", false}, {"0", false}, {"yes", false}, {nullptr, false}};
    for (const Case& c : cases) {
        TestEnvironment env;
        if (c.value)
            env.setting("FileSystemAgent", "bEnableLustreCopyTool", c.value);
        else
            env.hideSetting("FileSystemAgent", "bEnableLustreCopyTool");
        FqnRestore session;
        EXPECT_EQ(session.IsLustreCopyToolEnabled(), c.enabled) << (c.value ? c.value : "none");
        // Read once per job.
        env.setting("FileSystemAgent", "bEnableLustreCopyTool", c.enabled ? "0" : "1");
        EXPECT_EQ(session.IsLustreCopyToolEnabled(), c.enabled) << (c.value ? c.value : "none");
    }
}

}  // namespace
