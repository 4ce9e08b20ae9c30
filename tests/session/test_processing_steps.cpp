// Steps of start-up, the processing thread and the restore end: the client
// of a multi-stream job's host name, the processing thread's own log context,
// and the level and channel of the lines those steps write.
#include "harness/SessionHarness.h"
#include "harness/SessionSteps.h"
#include "platform/records/LogWriter.h"
#include "platform/records/ZBPlatformInfo.h"
#include "session/FqnRestore.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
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

std::string thisHostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return name;
}

// Makes a session one stream of a multi-stream job named by a host name.
void makeMultiStream(SessionRun& run, const std::string& hostName)
{
    run.session().m_multiStreamSynthFull = 1;
    run.session().m_clientName = strdup(hostName.c_str());
}

}  // namespace

// A multi-stream job names its client by a host name, which start-up
// resolves; a host name that is not this machine's names no client here.
TEST(MultiStreamStartup, ResolvesTheClientFromTheHostName)
{
    const std::string self = thisHostName();
    ASSERT_FALSE(self.empty());
    struct Case {
        std::string host;
        bool starts;
    } cases[] = {
        {self, true},
        {"localhost", true},
        {"no-such-host.invalid", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        TestEnvironment env;
        SessionRun run;
        makeMultiStream(run, c.host);
        run.start();
        ASSERT_TRUE(run.peer().sendInitData(fsrtest::MakeInitData()));
        EXPECT_EQ(run.started(), c.starts);
        EXPECT_TRUE(env.logged("Client Host name is set to [" + c.host + "]"));
        if (c.starts) {
            EXPECT_TRUE(env.logged("Client name got using host name is [testclient]."));
            endJob(run);
        } else {
            EXPECT_TRUE(env.logged("Cannot get client name using Host Name " + c.host));
            EXPECT_TRUE(run.peer().waitFor(FSR_MSG_FAILURE, 10s));
            EXPECT_TRUE(run.finished());
        }
    }
}

// In a multi-stream job the processing thread's lines carry the job's id, as
// the reader's do; a job of its own in the process needs no tag.
TEST(ProcessingThread, OwnLogContextInMultiStreamJobs)
{
    for (bool multiStream : {true, false}) {
        SCOPED_TRACE(multiStream ? "multi_stream" : "single_stream");
        TestEnvironment env;
        // The tag is part of the line in the file, which the sink does not see.
        CLogWriterInterface::instance()->setSink({});
        CLogWriterInterface::instance()->reloadSettings();
        const long long jobId = 6123;
        {
            SessionRun run;
            if (multiStream)
                makeMultiStream(run, thisHostName());
            ASSERT_TRUE(run.startJob(fsrtest::MakeInitData(jobId)));
            settle(run);
            endJob(run);
        }
        const std::string logFile = ZBPI_Base::getLogDirectory() + "/fsrestore.log";
        std::ifstream in(logFile);
        std::string line;
        int seen = 0;
        while (std::getline(in, line)) {
            for (const char* text : {"Setting Multi tagged buffer", "Processing FSR_MSG_WAIT_ARCHIVE_CLOSED",
                                     "Exiting the processRestoreMsgs thread..."}) {
                if (line.find(text) == std::string::npos)
                    continue;
                ++seen;
                EXPECT_EQ(line.find("[job " + std::to_string(jobId) + "]") != std::string::npos, multiStream)
                    << line;
            }
        }
        EXPECT_EQ(seen, 3) << logFile;
        // Lines of later tests go to their own places again.
        CLogWriterInterface::instance()->reloadSettings();
    }
}

// The job-start and job-end messages are logged once each, at level 2.
TEST(ProcessingThread, JobStartAndEndAreLoggedOnce)
{
    TestEnvironment env;
    LineCapture lines;
    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    ASSERT_TRUE(run.peer().send(FSR_JOB_START));
    ASSERT_TRUE(run.peer().send(FSR_JOB_END));
    settle(run);
    for (const char* text : {"Processing FSR_JOB_START", "Processing FSR_JOB_END"}) {
        SCOPED_TRACE(text);
        std::vector<LineCapture::Line> found = lines.exactly(text);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].level, 2);
    }
    endJob(run);
}

// The restore end's folder-timestamp lines are debug lines of the job's
// event object.
TEST(RestoreEnd, FolderTimestampLinesOnTheEventDebugChannel)
{
    TestEnvironment env;
    LineCapture lines;
    SessionRun run;
    ASSERT_TRUE(run.startJob(fsrtest::MakeInitData()));
    ASSERT_TRUE(run.peer().sendSetParams("/restore", 1, 0x20));
    ASSERT_TRUE(run.peer().sendSrcPath(0, 0, "/src"));
    settle(run);
    endJob(run);
    for (const char* text : {"Applying timestamps to the restored folders", "Successfully applied folder timestamps"}) {
        SCOPED_TRACE(text);
        std::vector<LineCapture::Line> found = lines.exactly(text);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].level, 1);
        EXPECT_EQ(found[0].function, "FqnRestore::OnMsgRestoreEnd");
    }
}
