// Running mysql and mysqladmin, and the small text operations around them.
#include "MySql/GetMySqlInfo.h"

#include "MySql/MySqlChildProcess.h"
#include "MySql/MySqlSqlText.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

// Passed to ReadErrBuf as the buffer size, so it must stay below the size of the err array in
// runClient. With the terminator counted in, at most 4093 bytes of error text are kept.
constexpr size_t kMaxErrorText = 4094;

}  // namespace

// An empty m_host selects the socket file; otherwise host and port are given and the socket is
// left out. GetConnectMethod makes the same choice for its text form, so the two need to change
// together.
void GetMySqlInfo::connectArgs(std::vector<std::string>& argv) const
{
    if (m_host.empty()) {
        argv.push_back("--socket=" + m_socketFile);
    } else {
        argv.push_back("--host=" + m_host);
        argv.push_back("--port=" + m_port);
    }
}

// Each value is an argument of its own, so spaces and quotes in the statement need no shell
// quoting. Batch output without column names is what callers parse: tab-separated fields, one row
// to a line.
std::vector<std::string> GetMySqlInfo::mysqlArgv(const std::string& database, const std::string& sql) const
{
    // The option file must come first: the client reads it before any
    // other option.
    std::vector<std::string> argv = {m_binaryPath + "/mysql", "--defaults-file=" + m_optionFile,
                                     "--default-character-set=utf8", "-u", m_saUser};
    connectArgs(argv);
    if (!database.empty())
        argv.push_back("--database=" + database);
    argv.push_back("-e");
    argv.push_back(sql);
    argv.push_back("--batch");
    argv.push_back("--skip-column-names");
    if (m_sslEnabled)
        argv.push_back("--ssl");
    return argv;
}

// withSsl does two things: it leaves out the character set option, and it adds --ssl provided the
// instance has SSL enabled.
std::vector<std::string> GetMySqlInfo::mysqladminArgv(const char* command, bool withSsl) const
{
    std::vector<std::string> argv = {m_binaryPath + "/mysqladmin", "--defaults-file=" + m_optionFile};
    if (!withSsl)
        argv.push_back("--default-character-set=utf8");
    argv.push_back("-u");
    argv.push_back(m_saUser);
    connectArgs(argv);
    argv.push_back(command);
    if (withSsl && m_sslEnabled)
        argv.push_back("--ssl");
    return argv;
}

void GetMySqlInfo::setErrorFrom(const std::string& text)
{
    m_errMsg = text;
    m_errCode = ParseErrorCode(text);
}

int GetMySqlInfo::ParseErrorCode(const std::string& text)
{
    // The client may write the failing statement between dashed lines
    // before its "ERROR <n> ..." line, so that line is looked for first.
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        // Needs a digit right after the prefix, within the same line. "ERROR 1045 (28000): ..."
        // gives 1045, even when a warning line stands before it.
        if (text.compare(pos, 6, "ERROR ") == 0 && pos + 6 < end && text[pos + 6] >= '0' && text[pos + 6] <= '9')
            return std::atoi(text.c_str() + pos + 6);
        pos = end + 1;
    }
    // Without such a line the second word of the text is taken as the number. It gives 0 when that
    // word does not start with a number, and fewer than two words give -1.
    std::istringstream words(text);
    std::string first, second;
    if (!(words >> first >> second))
        return -1;
    return std::atoi(second.c_str());
}

int GetMySqlInfo::runClient(const std::vector<std::string>& argv, std::string& output, ClientRun& run)
{
    static const char* const fn = " <<FALLBACK>> GetMySqlInfo::executeMySqlCommand";
    // Reset first, so a return before the child has been waited for leaves no result of an earlier
    // run in it.
    run = ClientRun();
    MySqlChildProcess child;
    if (child.Initialize(argv, nullptr) != 0) {
        m_event.Error(fn, "Initialize failed");
        return -1;
    }
    if (child.ZB_CreateProcess(true, false, false) != 0) {
        m_event.Error(fn, "ZB_CreateProcess failed");
        return -1;
    }
    output.clear();
    int result = 0;
    for (;;) {
        char buf[1024];
        long len = sizeof buf;
        if (child.ReadBuf(buf, &len) == 0) {
            if (len == 0) {
                m_event.DebugLvl(8, fn, "---END OF CHILD OUTPUT REACHED---- ");
                break;
            }
            // Appended by count, so zero bytes in the output are kept. A read delivers at most
            // 1023 bytes, since ReadBuf keeps one for the terminator; longer output takes several
            // rounds.
            output.append(buf, static_cast<size_t>(len));
            continue;
        }
        const int err = child.GetLastErrNo();
        if (err == EAGAIN)
            continue;
        if (err == EPIPE && output.empty()) {
            m_event.Error(fn, "Didn't read any data from child, Received broken pipe");
            return -1;
        }
        // A broken pipe after some output counts as the normal end of the data; whether the run
        // succeeded is then decided by Wait.
        if (err == EPIPE) {
            m_event.Debug(fn, "---CHILD SUCCEEDED---READ %ld BYTES", static_cast<long>(output.size()));
            break;
        }
        m_event.Error(fn, "Reading Output of the Command failed; ERROR=%d", err);
        result = -1;
        break;
    }
    // Even with exit code 0 the call returns -1 if reading broke off, because the output may be
    // incomplete.
    if (child.Wait(0) == 0) {
        run.started = true;
        run.exitCode = 0;
        if (result != 0)
            m_event.Error(fn, "ReadBuf failed");
        return result;
    }
    const int last = child.GetLastErrNo();
    m_event.Debug(fn, "Wait For Child Process failed");
    // The child's last error serves as its exit code here. The values -1, 0 and ETIMEDOUT are not
    // taken as one; for them started stays false and exitCode is -1.
    run.started = last != -1 && last != ETIMEDOUT && last != 0;
    run.exitCode = run.started ? last : -1;
    char err[4112];
    long len = kMaxErrorText;
    if (child.ReadErrBuf(err, &len) != 0) {
        m_event.Error(fn, "Reading from STDERR of commmand failed");
        err[0] = '\0';
    }
    run.errText = err;
    // m_errCode and m_errMsg are set on this path, after a failed Wait. The earlier failure
    // returns leave them as they were, so a caller cannot rely on them after every -1.
    setErrorFrom(run.errText);
    m_event.Debug(fn, "The errCode is [%d]", m_errCode);
    return -1;
}

int GetMySqlInfo::executeMySqlCommand(std::string sql, std::string& output, int mode)
{
    if (!m_initialized) {
        m_event.Error(" <<FALLBACK>> GetMySqlInfo::executeMySqlCommand", "GetMySqlInfo Not Initialized...ABORT");
        return -1;
    }
    ClientRun run;
    // Any mode other than 0 pings the server through mysqladmin, and sql is then ignored.
    return runClient(mode == 0 ? mysqlArgv(std::string(), sql) : mysqladminArgv("ping", true), output, run);
}

int GetMySqlInfo::executeMySqlCommandIn(const std::string& database, const std::string& sql, std::string& output)
{
    if (!m_initialized) {
        m_event.Error(" <<FALLBACK>> GetMySqlInfo::executeMySqlCommand", "GetMySqlInfo Not Initialized...ABORT");
        return -1;
    }
    ClientRun run;
    return runClient(mysqlArgv(database, sql), output, run);
}

std::string GetMySqlInfo::GetConnectMethod() const
{
    return GetConnectMethod(m_socketFile, m_host, m_port);
}

std::string GetMySqlInfo::GetConnectMethod(const std::string& socket, const std::string& host,
                                           const std::string& port)
{
    if (host.empty())
        return " --socket=" + socket;
    return " --host=" + host + " --port=" + port;
}

std::string GetMySqlInfo::GetConnectMethod(const std::string& socket)
{
    std::string host, port;
    GetHostPortFromSocket(socket, host, port);
    return GetConnectMethod(socket, host, port);
}

void GetMySqlInfo::GetHostPortFromSocket(const std::string& socket, std::string& host, std::string& port)
{
    const size_t colon = socket.find(':');
    // Exactly one colon marks a host and port: "db1:3306" gives "db1" and "3306". With no colon or
    // several, both outputs stay untouched, so GetConnectMethod falls back to the socket form.
    if (colon == std::string::npos || socket.find(':', colon + 1) != std::string::npos)
        return;
    host = socket.substr(0, colon);
    port = socket.substr(colon + 1);
}

void GetMySqlInfo::GetShortName(const std::string& name, std::string& shortName)
{
    const size_t dot = name.find('.');
    // Without a dot shortName is not written, so the caller has to preset it. "db1.example.com"
    // gives "db1".
    if (dot != std::string::npos)
        shortName = name.substr(0, dot);
}

int GetMySqlInfo::MakeListFromBuffer(const std::string& buffer, std::list<std::string>& lines)
{
    std::istringstream in(buffer);
    std::string line;
    // Adds to the list without clearing it. A final line end adds no empty entry, but empty lines
    // in between are kept.
    while (std::getline(in, line))
        lines.push_back(line);
    return 0;
}

std::string GetMySqlInfo::SpecialCharactersCheck(std::string name)
{
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        // Both characters are wildcards in a LIKE pattern; "my_db" becomes "my\_db" and matches
        // that name literally.
        if (c == '_' || c == '%')
            out += '\\';
        out += c;
    }
    return out;
}

bool GetMySqlInfo::identifier(const std::string& name, std::string& quoted, const char* fn)
{
    if (MySqlSqlText::quoteIdentifier(name, quoted))
        return true;
    // A refusal also replaces the stored error, so that the code and text of an earlier client run
    // are not taken for the reason.
    m_event.Error(fn, "The name [%s] cannot be quoted as an identifier; refusing it", name.c_str());
    m_errCode = -1;
    m_errMsg = "name cannot be quoted";
    return false;
}
