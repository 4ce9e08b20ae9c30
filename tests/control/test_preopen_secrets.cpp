// The archive pre-open logs the reserved option string it forwards; a
// secret in it is masked in the log and forwarded whole.
#include "harness/SessionHarness.h"
#include "platform/messaging/CNMessageBase.h"
#include "session/FqnRestore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace std::chrono_literals;
using fsrtest::SessionRun;
using fsrtest::TestEnvironment;
using fsrtest::eventually;

namespace {

// A browse request that asks for an iSCSI mount, so that the pre-open adds
// the job's reserved string to the options it forwards.
std::string iscsiBrowseRequest()
{
    CNMessageBase req(100, 92);
    CNMessageBase& d = req.setObject(11, 100, 0x3f).setObject(3, 100, 0x3d).setObject(5, 100, 0x26).setObject(
        3, 100, 0x23);
    d.setint64(6, 1);
    d.setstring(8, "iqn");
    return req.serialize();
}

}  // namespace

TEST(PreOpenLog, ReservedOptionsAreMasked)
{
    struct Case {
        const char* label;
        bool liveBlockLevel;
        int32_t archiveType;
        const char* requestOptions;
        std::string initReserved;
        const char* logged;  // start of the log line
        std::string shown;   // what the line shows of the options
    } cases[] = {
        {"live_block_level", true, 0, "a=1;pwd=Open5esame", "", "FS Block Level Live Restore setting PreOpenArchive",
         "a=1;pwd=*****;#fsLiveRestore=\"1\";#fsBlockLevelRestore=\"1\""},
        {"iscsi_snap_mount", false, 1, "a=1", "BrowseReq=" + iscsiBrowseRequest() + ";password=Open5esame",
         "Setting reserved string to ", "a=1;BrowseReq=" + iscsiBrowseRequest() + ";password=*****"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestEnvironment env;
        SessionRun run;
        FqnRestore::StreamModesForTesting modes;
        modes.liveBlockLevel = c.liveBlockLevel;
        run.session().SetStreamModesForTesting(modes);
        FSRInitData init = fsrtest::MakeInitData(4711, 17);
        std::string reserved = c.initReserved;
        init.reservedString = reserved.empty() ? nullptr : reserved.data();
        ASSERT_TRUE(run.startJob(init));

        FSRPreOpenArchive pre;
        pre.archiveFileType = c.archiveType;
        std::string options = c.requestOptions;
        pre.options = options.data();
        ASSERT_TRUE(run.peer().send(FSR_MSG_PRE_OPEN_ARCHIVE, &pre, sizeof pre));
        ASSERT_TRUE(eventually([&] { return env.logged(c.logged); }));
        ASSERT_TRUE(run.peer().send(FSR_MSG_WAIT_ARCHIVE_CLOSED));
        ASSERT_TRUE(run.peer().waitFor(FSR_MSG_WAIT_ARCHIVE_CLOSED, 10s));
        EXPECT_TRUE(env.logged(c.shown)) << c.shown;
        for (const std::string& line : env.logLines())
            EXPECT_EQ(line.find("Open5esame"), std::string::npos) << line;
        ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
        ASSERT_TRUE(run.finished());
    }
}
