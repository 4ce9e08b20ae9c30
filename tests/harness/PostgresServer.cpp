/*
 * Runs a throwaway PostgreSQL cluster through its own command-line programs, started as nobody:
 * initdb for the files, postgres as a direct child, psql for statements and pg_ctl for the stop.
 * Init has to come first, because it makes m_runDir, which later holds the socket, the server log
 * and the captured output of the tools. m_server stands for a started server: Start fills it, a
 * successful Stop empties it, and a failed Stop leaves it for the destructor to kill. Start uses
 * Sql itself to learn whether the server answers.
 */
#include "harness/PostgresServer.h"

#include "harness/ServerProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fsrtest {

namespace {

std::string bin(const char* name)
{
    return std::string(PostgresServer::kBinDir) + "/" + name;
}

// Mode 0700 is part of the job: PostgreSQL refuses a data directory that is open to other users.
// The path must exist already, and changing its owner normally takes root.
bool giveToNobody(const std::string& path, std::string& why)
{
    struct passwd* pw = ::getpwnam("nobody");
    struct group* gr = ::getgrnam("nogroup");
    if (pw == nullptr || gr == nullptr || ::chown(path.c_str(), pw->pw_uid, gr->gr_gid) != 0 ||
        ::chmod(path.c_str(), 0700) != 0) {
        why = "cannot give [" + path + "] to nobody:nogroup";
        return false;
    }
    return true;
}

}  // namespace

PostgresServer::~PostgresServer()
{
    if (running()) {
        std::string why;
        // A failed Stop keeps m_server, so the process can still be killed here. That has to
        // happen before the directory with its socket and log is removed.
        if (!Stop(why) && m_server)
            KillAndReap(*m_server);
    }
    if (!m_runDir.empty()) {
        // With an error_code remove_all reports a failure instead of throwing, which must not
        // happen in a destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_runDir, ec);
    }
}

bool PostgresServer::Available(std::string& why)
{
    for (const char* p : {"initdb", "postgres", "pg_ctl", "psql"})
        if (::access(bin(p).c_str(), X_OK) != 0) {
            why = bin(p) + " is missing (scripts/install-deps.sh installs postgresql-15)";
            return false;
        }
    if (::getpwnam("nobody") == nullptr || ::getgrnam("nogroup") == nullptr) {
        why = "no nobody:nogroup account to run the server as";
        return false;
    }
    return true;
}

bool PostgresServer::RunAsServer(const std::vector<std::string>& argv, std::string& out, std::string& err,
                                 int& code, int timeoutSec)
{
    ZbChildPlan plan;
    plan.argv = argv;
    plan.runAs("nobody");
    // An environment of its own: nothing of the test's reaches the tools.
    plan.replaceEnvironment = true;
    plan.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C", "HOME=" + m_runDir, "PGDATA=" + m_dataDir};
    // m_runDir doubles as the scratch directory for the captured output, so no tool can run before
    // Init has made it.
    return RunCaptured(plan, m_runDir, out, err, code, timeoutSec);
}

bool PostgresServer::Init(std::string& why)
{
    m_runDir = MakeServerDir("fsr-pg", why);
    if (m_runDir.empty())
        return false;
    // MakeServerDir leaves the run directory to the test's own user with mode 0700, so nobody
    // could not enter it until it changes hands.
    if (!giveToNobody(m_runDir, why) || !giveToNobody(m_dataDir, why))
        return false;
    std::string out, err;
    int code = -1;
    // RunAsServer returns true for any program that ran to its end, so the exit code needs its own
    // test. Trust authentication lets Sql log in as postgres although psql runs as nobody.
    if (!RunAsServer({bin("initdb"), "-D", m_dataDir, "-U", "postgres", "-A", "trust", "-E", "UTF8", "--locale=C",
                      "--no-sync", "--no-instructions"},
                     out, err, code, 240) ||
        code != 0) {
        why = "initdb failed (" + std::to_string(code) + "): " + err.substr(0, 3000);
        return false;
    }
    return true;
}

bool PostgresServer::Start(std::string& why)
{
    if (running()) {
        why = "already running";
        return false;
    }
    const std::string log = m_runDir + "/server.log";
    // Opened by the test process and inherited by the server. O_APPEND keeps the lines of an
    // earlier start of the same cluster.
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The server writes its log through the descriptor it is given.
    ZbChildPlan plan;
    // The -k directory is where the socket appears and must stay the one Sql passes to psql as -h,
    // since there is no TCP port to fall back on.
    plan.argv = {bin("postgres"), "-D", m_dataDir, "-k", m_runDir, "-c", "listen_addresses=", "-c", "fsync=off",
                 "-c", "shared_buffers=16MB", "-c", "max_connections=10"};
    plan.stdinFd = nullFd;
    plan.stdoutFd = logFd;
    plan.stderrFd = logFd;
    plan.runAs("nobody");
    plan.replaceEnvironment = true;
    plan.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C", "HOME=" + m_runDir};
    m_server = std::make_unique<ZbProcess>();
    char text[128] = {0};
    const bool forked = m_server->Fork(plan, text, sizeof text);
    for (int fd : {logFd, nullFd})
        if (fd >= 0)
            ::close(fd);
    if (!forked) {
        why = text;
        m_server.reset();
        return false;
    }
    // Each failed attempt writes its psql error into why, so why may hold old text even when Start
    // returns true.
    const bool answered = WaitForAnswer(
        [&] {
            std::string out;
            // Unaligned, tuples-only output is the bare value and a newline, so a working server
            // gives exactly "1\n".
            return Sql("SELECT 1", out, why) && out == "1\n";
        },
        [&] {
            int status = 0;
            return m_server->WaitForProcessToEnd(status, text, sizeof text, 0);
        });
    if (answered)
        return true;
    // Replaces the last psql error with the start of the log, which tells more about a failed
    // start.
    why = "server did not come up: " + ReadText(log).substr(0, 4000);
    KillAndReap(*m_server);
    m_server.reset();
    return false;
}

bool PostgresServer::Stop(std::string& why)
{
    if (!running())
        return true;
    std::string out, err;
    int code = -1;
    // pg_ctl gives up after 60 s by itself; the 90 s limit on the tool is longer, so its own error
    // text can still be collected.
    const bool ran = RunAsServer({bin("pg_ctl"), "-D", m_dataDir, "-m", "fast", "-w", "-t", "60", "stop"}, out,
                                 err, code, 90);
    int status = 0;
    char text[64];
    // pg_ctl waited for the server's end; the process is ours to reap.
    const bool ended = m_server->WaitForProcessToEnd(status, text, sizeof text, 30);
    if (!ran || code != 0 || !ended) {
        // A code of 0 in this text means that pg_ctl succeeded but the process could not be reaped
        // within 30 s.
        why = "pg_ctl stop failed (" + std::to_string(code) + "): " + err;
        return false;
    }
    m_server.reset();
    return true;
}

bool PostgresServer::Sql(const std::string& sql, std::string& out, std::string& why)
{
    std::string err;
    int code = -1;
    // -X skips any psqlrc file that could change the output, and ON_ERROR_STOP makes a failing
    // statement show in the exit code.
    const bool ran = RunAsServer({bin("psql"), "-X", "-h", m_runDir, "-U", "postgres", "-d", "postgres", "-At",
                                  "-v", "ON_ERROR_STOP=1", "-c", sql},
                                 out, err, code, 60);
    if (ran && code == 0)
        return true;
    why = "psql (" + std::to_string(code) + "): " + err;
    return false;
}

}  // namespace fsrtest
