// Steps of the set-parameters and source-path handlers: what a refused
// message leaves behind, the sort of the host's factory, and the channels
// and texts of the set-parameters log lines (secrets masked).
#include "control/FqnRestoreUNIX.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "harness/SessionHarness.h"
#include "harness/SessionSteps.h"
#include "platform/records/LogWriter.h"
#include "session/FqnRestore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using fsrtest::LineCapture;
using fsrtest::SessionRun;
using fsrtest::TestEnvironment;
using fsrtest::endJob;
using fsrtest::eventually;
using fsrtest::settle;

namespace {

// The process name the virtual-server host test looks at, for one case.
struct ProcessName {
    explicit ProcessName(const char* name) { FqnRestore::setProcessNameForTesting(name); }
    ~ProcessName() { FqnRestore::setProcessNameForTesting(nullptr); }
};

}  // namespace

// A set-parameters message that is refused changes nothing of the job: not
// its option word, not its count, not its destination.
TEST(SetParamsRefusal, LeavesNoTraceInTheSession)
{
    struct Case {
        const char* label;
        bool sourcesFirst;  // a first message and its source path come before
        uint64_t count;
    } cases[] = {
        {"after_the_source_paths", true, 3},
        {"absurd_count", false, ~0ULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestEnvironment env;
        SessionRun run;
        ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
        uint64_t options = 0;
        uint64_t count = 0;
        std::string dest;
        if (c.sourcesFirst) {
            ASSERT_TRUE(run.peer().sendSetParams("/restore", 1, 0x20));
            ASSERT_TRUE(run.peer().sendSrcPath(0, 0, "/src"));
            settle(run);
            ASSERT_NE(run.session().getFactory(), nullptr);
            options = run.session().getSetParams()->options;
            count = 1;
            dest = "/restore";
        }
        // ACL-only and unconditional overwrite would change what the job writes.
        ASSERT_TRUE(run.peer().sendSetParams("/elsewhere", c.count, 0x8000004));
        ASSERT_TRUE(eventually([&] { return env.logged("Refusing") || env.logged("Ignoring a second"); }));
        if (c.sourcesFirst)
            settle(run);
        else
            ASSERT_TRUE(run.finished());
        const FSRSetParams* params = run.session().getSetParams();
        EXPECT_EQ(params->options, options);
        EXPECT_EQ(params->numSrcPaths, count);
        EXPECT_EQ(params->destPath ? std::string(params->destPath) : std::string(), dest);
        if (c.sourcesFirst)
            endJob(run);
    }
}

// The table is sorted path element by path element before a factory is
// made; the host's factory gets a sorted table even in an auto-scale index
// restore, which the Unix factory receives as sent.
TEST(SourceTableSort, FollowsTheFactoryAndTheAutoScaleSetting)
{
    struct Case {
        const char* label;
        const char* processName;
        uint64_t appType;
        bool autoScale;
        std::vector<std::string> table;
    } cases[] = {
        {"host_factory_auto_scale", "kalvor.exe", 106, true, {"/a", "/a/c", "/b"}},
        {"host_factory", "kalvor.exe", 106, false, {"/a", "/a/c", "/b"}},
        {"unix_factory_auto_scale", "fsrestore", 29, true, {"/b", "/a/c", "/a"}},
        {"unix_factory", "fsrestore", 29, false, {"/a", "/a/c", "/b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestEnvironment env;
        ProcessName name(c.processName);
        SessionRun run;
        run.session().SetAutoScaleIndexRestore(c.autoScale);
        ASSERT_TRUE(run.startJob(fsrtest::MakeInitData(4711, c.appType)));
        ASSERT_TRUE(run.peer().sendSetParams("/restore", 3, 0x20));
        if (c.autoScale) {
            // An auto-scale index restore names a destination per source path.
            for (uint64_t id = 0; id < 3; ++id) {
                std::string to = "/restore/" + std::to_string(id);
                FSRDestPath d;
                d.destId = id;
                d.destPath = to.data();
                ASSERT_TRUE(run.peer().send(FSR_MSG_DEST_PATH, &d, sizeof d));
            }
        }
        ASSERT_TRUE(run.peer().sendSrcPath(0, 0, "/b"));
        ASSERT_TRUE(run.peer().sendSrcPath(1, 0, "/a/c"));
        ASSERT_TRUE(run.peer().sendSrcPath(2, 0, "/a"));
        const bool hostFactory = std::string(c.processName) == "kalvor.exe";
        if (hostFactory) {
            // No host provides the factory here: the job ends after the sort.
            ASSERT_TRUE(run.finished());
            EXPECT_TRUE(env.logged("Could not locate symbol getKALVORFactory"));
            EXPECT_EQ(run.session().getFactory(), nullptr);
        } else {
            settle(run);
            ASSERT_NE(run.session().getFactory(), nullptr);
        }
        const FSRSrcPath* table = run.session().getSrcPaths();
        ASSERT_NE(table, nullptr);
        for (size_t i = 0; i < c.table.size(); ++i)
            EXPECT_STREQ(table[i].path, c.table[i].c_str()) << i;
        if (!hostFactory)
            endJob(run);
    }
}

// Lines of the set-parameters handler go where the handler's steps say, and
// a share's mount credentials never reach the log.
TEST(SetParamsLines, ChannelsTextsAndMaskedMountOptions)
{
    struct Case {
        const char* label;
        uint64_t options;
        const char* mountOptions;  // null: the task has none
        const char* text;          // the line expected, whole
        int level;
        const char* function;      // "" when the plain log is the channel
        const char* secret;        // never in any line
    } cases[] = {
        {"acl_only_on_the_event_debug_channel", 0x8000000, nullptr,
         "Setting the compatibilityOptions - ACL_ONLY_RESTORE_FOR_FS ", 1, "FqnRestore::OnMsgSetParams", nullptr},
        {"no_mount_options", 0, nullptr, "FILERSTOPTION_SHARE_MOUNT_OPTIONS not set", 0, "", nullptr},
        {"mount_password_masked", 0, "username=bob,password=s3cr3t,vers=3",
         "MountOptions=[username=bob,password=*****,vers=3]", 0, "", "s3cr3t"},
        {"mount_password_with_doubled_comma", 0, "pass=a,,b0x,ro", "MountOptions=[pass=*****,ro]", 0, "", "b0x"},
        {"mount_credentials_file_masked", 0, "credentials=/root/.smbcred,uid=7",
         "MountOptions=[credentials=*****,uid=7]", 0, "", ".smbcred"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestEnvironment env;
        LineCapture lines;
        const long long jobId = 812;
        if (c.mountOptions)
            env.taskOptions(jobId, {{"options", {{"0x40c24f9b", c.mountOptions}}}});
        SessionRun run;
        ASSERT_TRUE(run.startJob(fsrtest::MakeInitData(jobId)));
        ASSERT_TRUE(run.peer().sendSetParams("/restore", 0, c.options));
        ASSERT_TRUE(eventually([&] { return lines.any("MountOptions=") || lines.any("MOUNT_OPTIONS not set"); }));
        settle(run);
        std::vector<LineCapture::Line> found = lines.containing(c.text);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].text, c.text);
        EXPECT_EQ(found[0].level, c.level);
        if (*c.function) {
            EXPECT_EQ(found[0].function, c.function);
        }
        if (c.secret) {
            EXPECT_TRUE(lines.containing(c.secret).empty());
        }
        // The mount itself still gets the options as the task gave them.
        EXPECT_EQ(run.session().getUnix()->GetAutoMountOptions(), c.mountOptions ? c.mountOptions : "");
        endJob(run);
    }
}
