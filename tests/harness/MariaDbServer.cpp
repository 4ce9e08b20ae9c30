/*
 * Runs a private MariaDB server for a test, reachable through a Unix socket. Install makes the
 * directories and system tables and has to come before Start or StartWithDefaultsFile, which both
 * end in Launch. Launch forks the server, sets a watchdog process on it and polls until the client
 * gets an answer; Sql and CreateAdmin then work through the command-line client. Stop, also called
 * by the destructor, reaps the server before it releases the watchdog. WriteMySqlRecords is
 * separate and stores the records that describe such an instance.
 */
#include "harness/MariaDbServer.h"

#include "harness/ServerProcess.h"

#include "platform/apps/AppManager.h"
#include "platform/host/ZBPassword.h"
#include "platform/records/ZBPlatformInfo.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fsrtest {

namespace {

// Quotes a value for SQL by putting a backslash before each backslash and quote: it's becomes
// 'it\'s'. This relies on the server's default mode, in which a backslash escapes.
std::string literal(const std::string& v)
{
    std::string out = "'";
    for (char c : v) {
        if (c == '\\' || c == '\'')
            out += '\\';
        out += c;
    }
    return out + "'";
}

bool asRoot()
{
    return ::geteuid() == 0;
}

}  // namespace

bool MariaDbServer::Run(const std::vector<std::string>& argv, std::string& out, std::string& err, int& exitCode,
                        int timeoutSec, const std::string& scratchDir)
{
    ZbChildPlan plan;
    plan.argv = argv;
    return RunCaptured(plan, scratchDir, out, err, exitCode, timeoutSec);
}

MariaDbServer::~MariaDbServer()
{
    // The server must be gone before its directory is removed, or it could still be writing there.
    Stop();
    if (!m_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
}

bool MariaDbServer::Install(std::string& why)
{
    m_dir = MakeServerDir("fsr-mariadb", why);
    if (m_dir.empty())
        return false;
    // The server's account must pass through the directory to reach its
    // own two, but may not list it.
    if (::chmod(m_dir.c_str(), 0711) != 0) {
        why = "chmod: " + std::string(std::strerror(errno));
        return false;
    }
    for (const std::string& d : {dataDir(), runDir()}) {
        // A directory that exists already is accepted only when it is the one m_dataDir names, and
        // it then gets the mode a new one would have.
        if (::mkdir(d.c_str(), 0700) != 0 && !(errno == EEXIST && d == m_dataDir && ::chmod(d.c_str(), 0700) == 0)) {
            why = "mkdir " + d + ": " + std::strerror(errno);
            return false;
        }
        // The server runs as nobody when the test is root, and mode 0700 admits only the owner, so
        // both directories change hands.
        if (asRoot()) {
            struct passwd* pw = ::getpwnam("nobody");
            struct group* gr = ::getgrnam("nogroup");
            if (pw == nullptr || gr == nullptr || ::chown(d.c_str(), pw->pw_uid, gr->gr_gid) != 0) {
                why = "cannot give " + d + " to nobody:nogroup";
                return false;
            }
        }
    }
    if (::access(kServerBinary, X_OK) != 0 || ::access(kInstallDb, X_OK) != 0) {
        why = std::string(kServerBinary) + " or " + kInstallDb +
              " is missing: scripts/install-deps.sh installs mariadb-server-core and mariadb-client";
        return false;
    }
    // The "normal" method gives the database's root account an empty password, which is why the
    // clients below log in with -uroot alone. The nosync and doublewrite settings give up crash
    // safety for speed.
    std::vector<std::string> argv = {kInstallDb,
                                     "--no-defaults",
                                     "--datadir=" + dataDir(),
                                     "--auth-root-authentication-method=normal",
                                     "--skip-test-db",
                                     "--innodb-log-file-size=8M",
                                     "--innodb-buffer-pool-size=16M",
                                     "--innodb-flush-method=nosync",
                                     "--innodb-doublewrite=0"};
    // Placed after --datadir, because --no-defaults must stay the first option.
    if (asRoot())
        argv.insert(argv.begin() + 3, "--user=nobody");
    std::string out, err;
    int code = -1;
    if (!Run(argv, out, err, code, 300, m_dir) || code != 0) {
        why = "mariadb-install-db failed (" + std::to_string(code) + "): " + err.substr(0, 2000);
        return false;
    }
    return true;
}

// Also tidies up: once the server has ended, the watchdog is released, as the pid it holds may
// soon belong to another process. True when no server was started.
bool MariaDbServer::processEnded()
{
    if (!m_server)
        return true;
    if (!m_server->running()) {
        releaseWatchdog();
        return true;
    }
    int status = 0;
    char text[64];
    // With a timeout of 0, a false result is taken as "still running".
    if (!m_server->WaitForProcessToEnd(status, text, sizeof text, 0))
        return false;
    releaseWatchdog();
    return true;
}

bool MariaDbServer::Start(std::string& why, const std::vector<std::string>& extraOptions)
{
    if (running()) {
        why = "already running";
        return false;
    }
    std::vector<std::string> argv = {kServerBinary,
                                     "--no-defaults",
                                     "--datadir=" + dataDir(),
                                     "--socket=" + socket(),
                                     "--pid-file=" + runDir() + "/mysqld.pid",
                                     "--skip-networking",
                                     "--log-error=" + runDir() + "/error.log",
                                     "--innodb-log-file-size=8M",
                                     "--innodb-buffer-pool-size=16M"};
    if (asRoot())
        argv.insert(argv.begin() + 6, "--user=nobody");
    // Extra options come last, so they override the ones above where the server lets a later value
    // win.
    argv.insert(argv.end(), extraOptions.begin(), extraOptions.end());
    return Launch(argv, why);
}

// The file has to agree with socket() and runDir(): Launch pings that socket and takes its failure
// text from error.log in that directory.
bool MariaDbServer::StartWithDefaultsFile(const std::string& file, std::string& why)
{
    if (running()) {
        why = "already running";
        return false;
    }
    // --defaults-file counts only as the first option, so --user goes to the end.
    std::vector<std::string> argv = {kServerBinary, "--defaults-file=" + file};
    if (asRoot())
        argv.push_back("--user=nobody");
    return Launch(argv, why);
}

// Forks a process that kills the server if the test process dies without cleaning up. The two
// share a socket pair: the kernel closes the test's end when the test dies, and the read then
// returns 0. A release byte makes it return 1, and the watchdog exits without a kill. If the pair
// or the fork fails, the server runs on without a watchdog.
void MariaDbServer::watch(pid_t server)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only calls that are safe after a fork of a threaded process. The
        // watchdog keeps nothing of the test's open but its own end, so no
        // test waits on a descriptor it holds, and a signal to the test's
        // process group does not reach it.
        ::setsid();
        // The watchdog's end moves to descriptor 3, so one close_range call from 4 upwards can
        // shut the rest, including its copy of the test's end. With that copy open, end of file
        // would never come.
        if (pair[1] != 3) {
            ::dup2(pair[1], 3);
        } else {
            ::fcntl(3, F_SETFD, 0);
        }
        ::syscall(SYS_close_range, 4U, ~0U, 0U);
        char byte = 0;
        ssize_t n;
        do
            n = ::read(3, &byte, 1);
        while (n < 0 && errno == EINTR);
        // End of file without the release byte: the test process is gone.
        if (n == 0)
            ::kill(server, SIGKILL);
        ::_exit(0);
    }
    ::close(pair[1]);
    if (pid < 0) {
        ::close(pair[0]);
        return;
    }
    m_watchFd = pair[0];
    m_watchPid = pid;
}

void MariaDbServer::releaseWatchdog()
{
    // The byte must go out before the close: a close alone looks like the death of the test and
    // would trigger the kill. MSG_NOSIGNAL spares the test a SIGPIPE when the watchdog is already
    // gone.
    if (m_watchFd >= 0) {
        const char byte = 'x';
        ::send(m_watchFd, &byte, 1, MSG_NOSIGNAL);
        ::close(m_watchFd);
        m_watchFd = -1;
    }
    // Reaps the watchdog so that it doesn't stay a zombie. Both members return to -1, which makes
    // a second call harmless.
    if (m_watchPid > 0) {
        ::waitpid(m_watchPid, nullptr, 0);
        m_watchPid = -1;
    }
}

bool MariaDbServer::Launch(const std::vector<std::string>& argv, std::string& why)
{
    const int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ZbChildPlan plan;
    plan.argv = argv;
    plan.stdinFd = nullFd;
    plan.stdoutFd = nullFd;
    plan.stderrFd = nullFd;
    // Replaces the previous process object; both callers have checked that no server is running.
    m_server = std::make_unique<ZbProcess>();
    char text[128] = {0};
    const bool forked = m_server->Fork(plan, text, sizeof text);
    ::close(nullFd);
    if (!forked) {
        why = text;
        m_server.reset();
        return false;
    }
    // The watchdog starts before the wait for an answer, so a test that dies during startup leaves
    // no server behind.
    watch(m_server->GetChildPid());
    // Ready when the client says so; a server that ended is not coming.
    const bool answered = WaitForAnswer(
        [&] {
            std::string out, err;
            int code = -1;
            Run({std::string(kClientDir) + "/mysqladmin", "--no-defaults", "-uroot", "--socket=" + socket(), "ping"},
                out, err, code, 60, m_dir);
            // The text is compared as well, because mysqladmin ping exits with 0 even when the
            // server denies access.
            return code == 0 && out == "mysqld is alive\n";
        },
        [&] { return processEnded(); });
    if (answered)
        return true;
    // The server's own log explains a failed start; at most 4000 bytes of it go into the message.
    // Stop then clears what is left, so another start is possible.
    why = "server did not come up: " + ReadText(runDir() + "/error.log").substr(0, 4000);
    Stop();
    return false;
}

// Does nothing without a server, so it can be called repeatedly. SIGTERM asks for an orderly
// shutdown; a server that outlasts the first wait is killed and waited for again, so it is reaped
// before the pid is given up.
void MariaDbServer::Stop()
{
    if (!m_server)
        return;
    if (m_server->running()) {
        ::kill(m_server->GetChildPid(), SIGTERM);
        int status = 0;
        char text[64];
        if (!m_server->WaitForProcessToEnd(status, text, sizeof text, 30)) {
            m_server->Kill();
            m_server->WaitForProcessToEnd(status, text, sizeof text, -1);
        }
    }
    // The server is reaped: its pid is no longer one the watchdog may end.
    releaseWatchdog();
    m_server.reset();
}

// `output` gets the rows without column names, their fields split by tabs. On failure `why`
// carries the client's own error text where there is some.
bool MariaDbServer::Sql(const std::string& statements, std::string& output, std::string& why)
{
    std::string err;
    int code = -1;
    const bool ran = Run({std::string(kClientDir) + "/mysql", "--no-defaults", "-uroot", "--socket=" + socket(),
                          "--batch", "--skip-column-names", "-e", statements},
                         output, err, code, 120, m_dir);
    if (ran && code == 0)
        return true;
    why = err.empty() ? "client did not run" : err;
    return false;
}

bool MariaDbServer::CreateAdmin(const std::string& user, const std::string& password, std::string& why)
{
    std::string out;
    const std::string account = literal(user) + "@'localhost'";
    // Both statements go in one call, and the client stops at the first error: when the user
    // exists already, the GRANT isn't run.
    return Sql("CREATE USER " + account + " IDENTIFIED BY " + literal(password) + "; GRANT ALL PRIVILEGES ON *.* TO " +
                   account + " WITH GRANT OPTION;",
               out, why);
}

bool WriteMySqlRecords(const MySqlRecordSpec& s)
{
    std::string stored;
    std::string why;
    // The record holds the encrypted form; without one, nothing is written.
    if (!ZBPassword::encrypt(s.password, stored, why))
        return false;
    nlohmann::json inst = {{"instanceId", s.instanceId},
                           {"clientId", s.clientId},
                           {"unixUser", s.unixUser},
                           {"saUser", s.saUser},
                           {"saPassword", stored},
                           {"version", "10.11"},
                           {"ntUser", ""},
                           {"ntPassword", ""},
                           {"socketFile", s.socketFile},
                           {"binaryPath", s.binaryPath},
                           {"dataPath", s.dataPath},
                           {"configFile", s.configFile},
                           {"dbAutoDiscovery", s.dbAutoDiscovery},
                           {"sslCaPath", ""},
                           {"sslKey", ""},
                           {"sslCert", ""}};
    if (s.withArchiveLogIndex)
        inst["archiveLogIndexFile"] = "binlog.index";
    if (!s.dataDirText.empty())
        inst["dataDirText"] = s.dataDirText;
    // May be null, in which case the client is stored with an empty name.
    const char* self = ZBPI_Focus::getFocusClientName(true);
    nlohmann::json clients = {
        {"clients", nlohmann::json::array({{{"clientId", s.clientId}, {"name", self != nullptr ? self : ""},
                                            {"appType", 0}, {"proxyInstallDir", ""}}})}};
    // The instance goes first, and the client list is written only if that succeeded. The list
    // holds this one client.
    return AppStore::writeRecord(AppStore::instancePath(s.instanceId), inst.dump(2)) &&
           AppStore::writeRecord(AppStore::clientsPath(), clients.dump(2));
}

}  // namespace fsrtest
