// Server administration and queries: liveness, stop and start, binary logs,
// variables, versions and the database list.
#include "MySql/GetMySqlInfo.h"

#include "MySql/MySqlChildProcess.h"
#include "MySql/MySqlSqlText.h"
#include "platform/records/JobJournal.h"
#include "platform/host/ZbProcess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

// Event code that StartServer and StopServer raise when their command cannot be run or reports
// failure.
constexpr unsigned int kServerEvent = 0x57000056;

void removeAll(std::string& s, char c)
{
    s.erase(std::remove(s.begin(), s.end(), c), s.end());
}

// Splits on white space alone and knows no quoting, so an argument that contains a blank cannot be
// expressed. "service mysqld start" gives three words; a null-free but blank text gives an empty
// list, which callers must check.
std::vector<std::string> splitBlanks(const char* text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        out.push_back(word);
    return out;
}

// The client's own messages for "cannot connect" (errors 2002 and 2003),
// with or without their numbers.
bool isCannotConnect(const std::string& text)
{
    static const char* const marks[] = {"Can't connect to local server through socket",
                                        "Can't connect to local MySQL server through socket",
                                        "Can't connect to server on", "Can't connect to MySQL server on",
                                        "ERROR 2002 ", "ERROR 2003 "};
    for (const char* m : marks)
        if (text.find(m) != std::string::npos)
            return true;
    return false;
}

}  // namespace

// Answers alive, down or unknown, and gives down only on positive evidence: a missing socket or
// the client's own connection error. StopServer relies on this, because it treats down as "nothing
// left to stop".
int GetMySqlInfo::PingServer()
{
    static const char* const fn = "GetMySqlInfo::PingServer";
    if (!m_initialized) {
        m_event.Error(fn, "GetMySqlInfo Not Initialized...ABORT");
        return kPingUnknown;
    }
    // No socket at the local server's name: nothing listens there.
    struct stat st;
    // The shortcut is for a local server with a known socket path. Only ENOENT counts as down; a
    // different lstat error, such as a denied directory, falls through to the real ping.
    if (m_host.empty() && !m_socketFile.empty() && ::lstat(m_socketFile.c_str(), &st) != 0 && errno == ENOENT) {
        m_event.Debug(fn, "Socket [%s] does not exist: server is down", m_socketFile.c_str());
        return kPingDown;
    }
    std::string output;
    ClientRun run;
    const int rc = runClient(mysqladminArgv("ping", true), output, run);
    if (rc == 0) {
        // The last character of the reply, its line end, is left out of the comparison: "mysqld is
        // alive" and a newline make 16 characters, of which 15 are compared. The empty test comes
        // first because size() - 1 would wrap around on an empty reply.
        if (!output.empty() && output.compare(0, output.size() - 1, "mysqld is alive") == 0 &&
            output.size() - 1 == std::strlen("mysqld is alive"))
            return kPingAlive;
        // A refused login ends with 0 and says nothing on standard output.
        m_event.Error(fn, "GetMySqlInfo::PingServer() failed... the client answered [%s]; server state unknown",
                      output.c_str());
        return kPingUnknown;
    }
    // A client that was not started says nothing about the server, so its error text is considered
    // only when run.started is set.
    if (run.started && isCannotConnect(run.errText)) {
        m_event.Debug(fn, "server is down: %s", run.errText.c_str());
        return kPingDown;
    }
    m_event.Error(fn, "GetMySqlInfo::PingServer() failed... server state unknown");
    return kPingUnknown;
}

// IF NOT EXISTS makes an existing database a success, so the call can be repeated. Every failure
// code is folded into -1.
int GetMySqlInfo::CreateDB(std::string db)
{
    std::string name, out;
    if (!identifier(db, name, "GetMySqlInfo::CreateDB"))
        return -1;
    return executeMySqlCommand("CREATE DATABASE IF NOT EXISTS " + name, out, 0) == 0 ? 0 : -1;
}

int GetMySqlInfo::DropDB(std::string db)
{
    std::string name, out;
    if (!identifier(db, name, "GetMySqlInfo::DropDB"))
        return -1;
    if (executeMySqlCommand("DROP DATABASE " + name, out, 0) == 0)
        return 0;
    // Error 1008 is the server's "database doesn't exist" on a drop. The goal is already met then,
    // so it counts as success.
    return m_errCode == 1008 ? 0 : -1;
}

int GetMySqlInfo::StartSlave()
{
    std::string out;
    return executeMySqlCommand("START SLAVE", out, 0);
}

int GetMySqlInfo::StopSlave()
{
    std::string out;
    return executeMySqlCommand("STOP SLAVE", out, 0);
}

// The server deletes the binary logs listed before the named one and keeps the named log itself.
int GetMySqlInfo::PurgeLogsTo(std::string log)
{
    std::string out;
    return executeMySqlCommand("PURGE BINARY LOGS TO " + MySqlSqlText::quoteLiteral(log), out, 0);
}

int GetMySqlInfo::FlushLogs()
{
    // On a cloud instance nothing is sent and success is reported, so callers, FindMasterLogs
    // among them, need no case of their own.
    if (IsCloudDBInstance(m_clientId))
        return 0;
    std::string out;
    return executeMySqlCommand("FLUSH LOGS", out, 0);
}

// This deletes the server's binary logs and starts a new sequence, so logs that are still needed
// must be copied beforehand.
int GetMySqlInfo::ResetMaster()
{
    std::string out;
    return executeMySqlCommand("RESET MASTER", out, 0);
}

int GetMySqlInfo::QueryVariable(std::string name, std::string& value)
{
    static const char* const fn = "GetMySqlInfo::QueryVariable";
    std::string out;
    if (executeMySqlCommand("SHOW VARIABLES LIKE " + MySqlSqlText::quoteLiteral(name), out, 0) != 0) {
        m_event.Error(fn, "GetMySqlInfo::QueryVariable failed...");
        return -1;
    }
    // A reply row is the name, a tab and the value: "max_allowed_packet", tab, "67108864" gives
    // "67108864". An empty reply, as for an unknown variable, gives an empty value and still
    // returns 0.
    const size_t tab = out.find('\t');
    value = tab == std::string::npos ? out : out.substr(tab + 1);
    removeAll(value, '\n');
    m_event.DebugLvl(5, fn, " [%s] [%s] ", value.c_str(), out.c_str());
    return 0;
}

int GetMySqlInfo::GetMaxAllowedPacket(long long& size)
{
    std::string value;
    // QueryVariable runs first and sscanf is reached only when it succeeded. An empty or
    // non-numeric value fails like a failed query, with size set to 0.
    if (QueryVariable("max_allowed_packet", value) != 0 || std::sscanf(value.c_str(), "%lld", &size) != 1) {
        size = 0;
        return -1;
    }
    return 0;
}

int GetMySqlInfo::GetLogBinPath(std::string& dir)
{
    std::string value;
    if (QueryVariable("log_bin_basename", value) != 0)
        return -1;
    const size_t slash = value.rfind('/');
    // "/var/lib/mysql/binlog" gives "/var/lib/mysql", and "/binlog" gives "/" rather than an empty
    // text. A value without a slash gives an empty directory together with a return of 0.
    dir = slash == std::string::npos ? std::string() : (slash == 0 ? "/" : value.substr(0, slash));
    return 0;
}

// The result is kept in m_binLogStatus as well as returned: 1 for on, 0 for off. A failed query
// stores 2 but returns -1, so the member and the return value differ in that case.
int GetMySqlInfo::FindBinLogStatus()
{
    std::string value;
    if (QueryVariable("log_bin", value) != 0) {
        m_binLogStatus = 2;
        return -1;
    }
    m_binLogStatus = value.find("ON") != std::string::npos ? 1 : 0;
    m_event.Debug("GetMySqlInfo::FindBinLogStatus", "GetLogbinStatus Success...log bin value: %s", value.c_str());
    return m_binLogStatus;
}

int GetMySqlInfo::getVersionFromServer(std::string& version)
{
    std::string out;
    if (executeMySqlCommand("select @@version", out, 0) != 0) {
        m_event.Error("GetMySqlInfo::getVersionFromServer", "GetMySqlInfo::getVersionFromServer() failed...");
        return -1;
    }
    // The suffix after the first dash is cut off, so "8.0.36-log" gives "8.0.36". A reply without
    // a dash is passed on whole.
    const size_t dash = out.find('-');
    version = dash == std::string::npos ? out : out.substr(0, dash);
    return 0;
}

// Reduces the status to what both FindMasterLogs overloads test: 1 to go on, 0 for logging
// switched off, -1 for a failed query. They return at once on the last two.
int GetMySqlInfo::binLogOn(const char* fn)
{
    if (FindBinLogStatus() < 0) {
        m_event.Error(fn, "GetMySqlInfo::FindBinLogStatus() failed");
        return -1;
    }
    return m_binLogStatus == 1 ? 1 : 0;
}

// Names are appended to the caller's list, which is not cleared here. With logging off the call
// returns 0 and adds nothing, so success does not imply a filled list.
int GetMySqlInfo::FindMasterLogs(std::list<std::string>& logs, bool flush)
{
    static const char* const fn = "GetMySqlInfo::FindMasterLogs";
    const int on = binLogOn(fn);
    if (on <= 0)
        return on;
    std::string out;
    if (executeMySqlCommand("SHOW MASTER LOGS", out, 0) != 0) {
        m_event.Error(fn, "GetMySqlInfo::FindMasterLogs() failed...");
        return -1;
    }
    std::list<std::string> lines;
    MakeListFromBuffer(out, lines);
    // Only the first column is kept: "binlog.000001", tab, "177" adds "binlog.000001".
    for (const std::string& line : lines)
        logs.push_back(line.substr(0, line.find('\t')));
    // The flush comes after the listing, so the log it opens is not among the names returned.
    return flush ? FlushLogs() : 0;
}

// Lists the logs through the other overload without a flush, then reads the numbers of the first
// and last name. The caller should pass an empty list, since front() would otherwise be an older
// entry. With logging off it returns 0 and leaves both numbers unwritten.
int GetMySqlInfo::FindMasterLogs(std::list<std::string>& logs, long* first, long* last)
{
    static const char* const fn = "GetMySqlInfo::FindMasterLogs";
    const int on = binLogOn(fn);
    if (on <= 0)
        return on;
    if (FindMasterLogs(logs, false) != 0)
        return -1;
    m_event.Debug(fn, "Called with startlog and stoplog...So filling these values..");
    // A server with logging on always has a current log; an empty list is a
    // reply this operation cannot read.
    if (logs.empty() || first == nullptr || last == nullptr) {
        m_event.Error(fn, "No binary logs listed");
        return -1;
    }
    const std::string& a = logs.front();
    const std::string& b = logs.back();
    const size_t dot = a.rfind('.');
    // The offset found in the first name serves for the last one too, as the logs share one base
    // name. For "binlog.000007" the dot is at 6, so the digits start at 7 and atol gives 7. The
    // min() below keeps the offset inside a shorter name.
    const size_t start = dot == std::string::npos ? 0 : dot + 1;
    *first = std::atol(a.c_str() + std::min(start, a.size()));
    *last = std::atol(b.c_str() + std::min(start, b.size()));
    return 0;
}

int GetMySqlInfo::LastLogName()
{
    std::string out;
    if (executeMySqlCommand("SHOW MASTER STATUS", out, 0) != 0) {
        m_event.Error("GetMySqlInfo::LastLogName", "GetMySqlInfo::LastLogName() failed...");
        return -1;
    }
    // The reply's first column is the current log: "binlog.000012" is stored as the last log name
    // and "binlog", up to its first dot, as the prefix. An empty reply leaves both members empty
    // and still returns 0.
    m_lastLogName = out.substr(0, out.find('\t'));
    m_logPrefix = m_lastLogName.substr(0, m_lastLogName.find('.'));
    m_event.Debug("GetMySqlInfo::LastLogName", "Last Log <%s>  Log Prefix <%s> ", m_lastLogName.c_str(),
                  m_logPrefix.c_str());
    return 0;
}

int GetMySqlInfo::CheckDBPresence(std::string& db, bool& present)
{
    // This changes the caller's own string, since db is passed by reference: line ends are removed
    // from it before the comparison.
    removeAll(db, '\n');
    std::string out;
    // Compared whole, not as a LIKE pattern: a pattern's escapes mean
    // nothing to a server in NO_BACKSLASH_ESCAPES mode.
    if (executeMySqlCommand("SELECT `SCHEMA_NAME` FROM `information_schema`.`SCHEMATA` WHERE `SCHEMA_NAME` = " +
                                MySqlSqlText::quoteLiteral(db),
                            out, 0) != 0) {
        m_event.Error("GetMySqlInfo::CheckDBPresence", "failed...");
        return -1;
    }
    present = !out.empty();
    return 0;
}

int GetMySqlInfo::FetchDBList(std::list<std::string>& dbs)
{
    static const char* const fn = "GetMySqlInfo::FetchDBList";
    std::string out;
    if (executeMySqlCommand("SHOW DATABASES", out, 0) != 0) {
        m_event.Error(fn, "failed...");
        return -1;
    }
    MakeListFromBuffer(out, dbs);
    // The removals compare bare names, so they have to run before the loop below puts "/" in
    // front. After it, "shop" is listed as "/shop".
    dbs.remove("performance_schema");
    dbs.remove("information_schema");
    m_event.Debug(fn, "Removed perf and inf schemas...");
    for (std::string& d : dbs)
        d.insert(d.begin(), '/');
    m_event.Debug(fn, "Fetching Database List Succeeded");
    return 0;
}

int GetMySqlInfo::getDBProps(std::string db, std::string& createTime, unsigned long long& size)
{
    // The name compared whole (see CheckDBPresence).
    const std::string pattern = MySqlSqlText::quoteLiteral(db);
    std::string out;
    // The first query only finds out whether there is a table to sum up. An empty reply or a
    // failed query both end with size 0, creation time "0" and a return of 0; only a failure of
    // the second query returns -1.
    if (executeMySqlCommand("select TABLE_NAME from INFORMATION_SCHEMA.TABLES WHERE table_schema = " + pattern,
                            out, 0) != 0 ||
        out.empty()) {
        size = 0;
        createTime.assign(1, '0');
        return 0;
    }
    if (executeMySqlCommand("SELECT SUM(data_length+index_length),min(create_time) FROM INFORMATION_SCHEMA.TABLES "
                            "WHERE table_schema = " +
                                pattern,
                            out, 0) != 0) {
        m_event.Error("GetMySqlInfo::getDBProps", "GetMySqlInfo::getDBProps() failed...");
        return -1;
    }
    const size_t tab = out.find('\t');
    const std::string sizeText = out.substr(0, tab);
    std::string created = tab == std::string::npos ? std::string() : out.substr(tab + 1);
    removeAll(created, '\n');
    // An empty second column leaves createTime as the caller had it.
    if (!created.empty())
        createTime = created;
    unsigned long long v = 0;
    // A sum that is not a number, such as the text NULL, does not parse and gives 0.
    size = std::sscanf(sizeText.c_str(), "%llu", &v) == 1 ? v : 0;
    return 0;
}

// Success means that the start command was run without an error; the server is not pinged here, so
// a caller that needs it to answer must check with PingServer.
int GetMySqlInfo::StartServer(const char* startCmd)
{
    static const char* const fn = "GetMySqlInfo::StartServer";
    const char* cmd = startCmd != nullptr ? startCmd : "service mysqld start";
    m_event.Debug(fn, " startcmd=<< %s >>   --- Running this to start  the database server as root user", cmd);
    std::vector<std::string> argv = splitBlanks(cmd);
    std::string why;
    // The empty test guards argv[0], and the program check must pass before anything is started.
    // Both refusals go on to the critical event below, as a failed start does.
    if (argv.empty() || !MySqlChildProcess::isTrustedProgram(argv[0], why)) {
        m_event.Error(fn, "StartProcess failed with error [%s]", argv.empty() ? "empty command" : why.c_str());
    } else if (ZbProcess::StartProcess(argv, why, MySqlChildProcess::configuredTimeout())) {
        return 0;
    } else {
        m_event.Error(fn, "StartProcess failed with error [%s]", why.c_str());
    }
    m_event << "Error while bringing up database server";
    m_event.CriticalEvent(kServerEvent, JobJournal::getJobId(), 0);
    return -1;
}

int GetMySqlInfo::StopServerFn(const char* stopCmd)
{
    return StopServer(stopCmd);
}

// Pings first, runs the stop command only against a server known to be alive, then pings again
// until it is down. A clean exit of the command is not taken as proof that the server has stopped.
int GetMySqlInfo::StopServer(const char* stopCmd)
{
    static const char* const fn = "GetMySqlInfo::StopServer";
    const int state = PingServer();
    if (state == kPingDown) {
        m_event.Debug(fn, "database server is found already offline. skipping server stop...");
        return 0;
    }
    if (state != kPingAlive) {
        // Stopping a server whose state is unknown (a refused login, say)
        // cannot be confirmed: the step fails rather than guess.
        m_event.Error(fn, "cannot tell whether the database server runs; not stopping it");
        return -1;
    }
    std::vector<std::string> argv;
    if (stopCmd != nullptr) {
        argv = splitBlanks(stopCmd);
    } else {
        m_event.Debug(fn, "No stopcmd specified, we shall use mysqladmin shutdown.");
        argv = mysqladminArgv("shutdown", false);
    }
    m_event.Debug(fn, "stopcmd=[%s].  Running this to stop the database server as root user",
                  argv.empty() ? "" : argv[0].c_str());
    MySqlChildProcess child;
    // The tests run from left to right: the process is created only when there is a command and
    // Initialize accepted it.
    if (argv.empty() || child.Initialize(argv, nullptr) != 0 || child.ZB_CreateProcess(false, true, false) != 0) {
        m_event.Error(fn, " Couldn't Create Child Process : << %s >> failed ", argv.empty() ? "" : argv[0].c_str());
        m_event << "Error while shutting down database server";
        m_event.CriticalEvent(kServerEvent, JobJournal::getJobId(), 0);
        return -1;
    }
    child.Finalize();
    if (child.Wait(60) == 0) {
        // Up to three pings, each followed by a ten-second sleep unless it found the server down,
        // so the wait is about 30 seconds plus the pings. An unknown state does not count as down
        // and uses up an attempt.
        for (int attempt = 0; attempt < 3; ++attempt) {
            m_event.Debug(fn, "status check attempt %d", attempt);
            if (PingServer() == kPingDown) {
                m_event.DebugLvl(4, fn, "server is down now.");
                m_event.Debug(fn, "Database server shutdown success.");
                return 0;
            }
            ::sleep(10);
        }
        m_event.Error(fn, "server has not come down in timeout period");
        return -1;
    }
    char err[4112];
    // The length passed in stays below the 4112 bytes of err. If the read fails, err is made an
    // empty string, because it is built into the event text below.
    long len = 4094;
    if (child.ReadErrBuf(err, &len) != 0) {
        m_event.Error(fn, "Reading from STDERR of commmand failed");
        err[0] = '\0';
    }
    m_event.Error(fn, " Failed to shutdown the server << %s >>", argv[0].c_str());
    m_event << (std::string("Error [") + err + "] while shutting down database server");
    m_event.CriticalEvent(kServerEvent, JobJournal::getJobId(), 0);
    return -1;
}
