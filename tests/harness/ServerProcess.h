#pragma once
// What the real-server fixtures share: a temporary directory of their own,
// a helper program run to its end with its output captured, waiting for a
// started server to answer, ending one that will not stop, and the answer
// of statements a test needs to succeed.
#include "platform/host/ZbProcess.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace fsrtest {

// A new directory "<TMPDIR or /tmp>/<prefix>.XXXXXX"; "" with why.
std::string MakeServerDir(const std::string& prefix, std::string& why);

// The text of a file, "" when it cannot be read.
std::string ReadText(const std::string& path);

// Runs the plan's program to its end, its standard input /dev/null and its
// output captured through files in scratchDir (removed after); the plan's
// own descriptors are replaced. False when it could not run or did not end
// within the limit (it is then killed); exitCode is -1 unless it exited.
bool RunCaptured(ZbChildPlan plan, const std::string& scratchDir, std::string& out, std::string& err, int& exitCode,
                 int timeoutSec);

// Asks `answers` every 100 ms, up to a minute, until it says yes; gives up
// early once `ended` says the server's process is gone. True when it answered.
bool WaitForAnswer(const std::function<bool()>& answers, const std::function<bool()>& ended);

// Kills the process when it still runs and reaps it.
void KillAndReap(ZbProcess& process);

// What `server` (a PostgresServer or a MariaDbServer) answers to
// statements that must succeed; a failure fails the test, which goes on
// with the answer "".
template <class Server>
std::string SqlAnswer(Server& server, const std::string& statements)
{
    std::string out, why;
    EXPECT_TRUE(server.Sql(statements, out, why)) << statements << ": " << why;
    return out;
}

}  // namespace fsrtest
