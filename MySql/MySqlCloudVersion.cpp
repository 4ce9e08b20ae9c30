// Cloud, proxy and version helpers.
#include "MySql/GetMySqlInfo.h"

#include "platform/records/LogWriter.h"
#include "platform/apps/ZBClient.h"
#include "platform/records/ZBPlatformInfo.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <sstream>

namespace {

// The last client asked about and its answer, shared by every object.
std::mutex g_cloudMu;
// Zero doubles as a remembered id: if client 0 is asked about first, the answer is false with no
// lookup. The id and g_cloudAnswer have meaning only as a pair, so both are read and written under
// g_cloudMu.
unsigned long g_cloudClientId = 0;
bool g_cloudAnswer = false;

// Substring search that ignores case, so "mariadb" is found in "10.11.6-MariaDB". An empty search
// text matches everything. The casts keep bytes above 127 from reaching tolower as negative
// values, which would be undefined behaviour.
bool containsNoCase(const std::string& text, const std::string& what)
{
    auto it = std::search(text.begin(), text.end(), what.begin(), what.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return it != text.end();
}

}  // namespace

bool GetMySqlInfo::IsCloudDBInstance(const unsigned long& clientId)
{
    // The lock is held through the property lookup too, so a second caller waits for the finished
    // answer and cannot pair the new id with the old answer.
    std::lock_guard<std::mutex> lock(g_cloudMu);
    if (clientId == g_cloudClientId)
        return g_cloudAnswer;
    // The id and a false answer are stored before the lookup, so a failed lookup is remembered as
    // well: the next call for the same client returns false without asking again, until another
    // client has been asked about.
    g_cloudClientId = clientId;
    g_cloudAnswer = false;
    unsigned long appType = 0;
    const int rc = ClientProperties(clientId).getClientAppType(appType, nullptr);
    if (rc != 0) {
        m_event.Error("GetMySqlInfo::IsCloudDBInstance",
                      "Error : Failed to get Client App type for client [%lu] , ErrorCode [%d] ", clientId, rc);
        return false;
    }
    g_cloudAnswer = appType == 1;
    return g_cloudAnswer;
}

// Writes installDir when the store holds a directory for the client. With none recorded the result
// is still 0 and installDir keeps the caller's value, so 0 alone does not mean that a directory
// was found.
int GetMySqlInfo::GetProxyBinPath(const unsigned long& clientId, const unsigned long& appType,
                                  const std::string& version, std::string& installDir)
{
    static const char* const fn = "GetMySqlInfo::GetProxyBinPath";
    uint64_t proxyId = 0;
    const char* self = EvDebug::getClientName();
    // The proxy's id goes into the log line below, while the directory is looked up by clientId.
    // Failing to get the id still ends the call with -1.
    const int rc = ZBClient(self != nullptr ? self : "", false, 0).getClientId(proxyId, nullptr);
    if (rc != 0) {
        m_event.Error(fn, "Unable to get proxy Client ID, error code [%d]", rc);
        return -1;
    }
    m_event.DebugLvl(3, fn,
                     "Calling getProxyDBInstallDir with input Client ID [%lu] , App Type [%lu] , Version [%s] , Proxy "
                     "Client ID [%lu]",
                     clientId, appType, version.c_str(), proxyId);
    // This machine answers for itself: the directory is what the store
    // records for the client.
    std::string dir;
    if (ClientProperties(clientId).getProxyInstallDir(dir, nullptr) != 0) {
        m_event.Error(fn, "DakBackup::getProxyDBInstallDir failed");
        return -1;
    }
    if (!dir.empty())
        installDir = dir;
    return 0;
}

bool GetMySqlInfo::isXtrabackupPossible()
{
    static const char* const fn = "GetMySqlInfo::isXtrabackupPossible";
    const std::string query =
        "SELECT table_name FROM information_schema.tables WHERE table_schema = 'information_schema' AND table_name = "
        "'innodb_sys_tables'";
    m_event.DebugLvl(5, fn, "Query is [%s]", query.c_str());
    std::string out;
    // Mode 0 runs the query with column names switched off, so no matching row leaves the output
    // empty and a match makes it non-empty. That is the whole test; the text itself is not
    // compared.
    if (executeMySqlCommand(query, out, 0) < 0) {
        m_event.Error(fn, "Failed to execute query to check innodb tables. Query [%s]", query.c_str());
        return false;
    }
    if (!out.empty())
        return true;
    m_event.DebugLvl(5, fn, "Table innodb_sys_tables not found. XtraBackup not found");
    return false;
}

// Chooses between command mode (true) and library mode (false); the first rule that applies wins:
// the forced setting, then a configured library path, then the server's version. commandMode has
// meaning only when 0 is returned.
int getGetMySqlInfoMode(long instanceId, bool& commandMode)
{
    static const char* const fn = "getGetMySqlInfoMode";
    EvEvent ev;
    commandMode = false;
    unsigned long forced = 0;
    if (ZBPlatformInfo::getNumber("MySQL", "sCommandMode", forced) && forced != 0) {
        commandMode = true;
        ev.Debug(fn, "Using Command Mode............");
        return 0;
    }
    // Checked before the library path, so a run without an instance id fails even when sLibPath is
    // set; the forced command mode above is the one way through without an id.
    if (instanceId == 0) {
        ev.Error(fn, "Instance id or binary path must be set.");
        return -1;
    }
    std::string lib;
    if (ZBPlatformInfo::getString("MySQL", "sLibPath", lib) && !lib.empty()) {
        ev.Debug(fn, "Using Library Mode as sLibPath is set to [%s]............", lib.c_str());
        return 0;
    }
    GetMySqlInfo info;
    const int rc = info.Init(instanceId);
    // Init's -1 and -2 get separate log texts, but the caller sees -1 for both.
    if (rc == -1) {
        ev.Error(fn, "MySqlInfo->Init failed");
        return -1;
    }
    if (rc == -2) {
        ev.Error(fn, "MySql server is down.");
        return -1;
    }
    std::string version;
    if (info.getVersionFromServer(version) != 0) {
        ev.Error(fn, "Failed to MySql version.");
        return -1;
    }
    std::vector<std::string> pieces;
    std::stringstream in(version);
    std::string piece;
    // Splits at the dots: "5.1.73" gives "5", "1" and "73", and the first two pieces are needed
    // below. A text without a dot gives one piece and is refused.
    while (std::getline(in, piece, '.'))
        pieces.push_back(piece);
    if (pieces.size() < 2) {
        ev.Error(fn, "Got improper MySql version [%s].", version.c_str());
        return -1;
    }
    const int major = std::atoi(pieces[0].c_str());
    const int minor = std::atoi(pieces[1].c_str());
    // Both conditions must hold: 5.1 gives command mode, 5.7 fails on the minor number, and 8.0 or
    // 10.1 fails on the major number, so those use the library.
    if (major <= 5 && minor <= 1) {
        commandMode = true;
        ev.Debug(fn, "Using Command Mode............");
    } else {
        ev.Debug(fn, "Using Library Mode............");
    }
    return 0;
}

int GetMySqlInfo::isMariaDb(bool& mariaDb)
{
    static const char* const fn = "GetMySqlInfo::isMariaDb";
    mariaDb = false;
    std::string comment;
    // A failed read of version_comment fails the check, whereas a failed read of the version
    // further down is passed over and leaves the answer at false.
    if (QueryVariable("version_comment", comment) != 0) {
        m_event.Error(fn, "cannot get 'version_comment' value from server.");
        return -1;
    }
    if (containsNoCase(comment, "mariadb")) {
        mariaDb = true;
        return 0;
    }
    // A distribution's build names itself in the comment ("Debian 12"); the
    // version text still says what the server is.
    std::string version;
    if (QueryVariable("version", version) == 0 && containsNoCase(version, "mariadb"))
        mariaDb = true;
    return 0;
}

int GetMySqlInfo::updateMariaDbFlag()
{
    static const char* const fn = "GetMySqlInfo::updateMariaDbFlag";
    MySqlInstance inst(m_instanceId);
    bool server = false;
    if (isMariaDb(server) != 0) {
        m_event.Error(fn, "MariaDB check failed.");
        return -1;
    }
    bool stored = false;
    if (inst.getIsMariaDB(stored, nullptr) != 0) {
        m_event.Error(fn, "Failed to fetch MariaDB flag");
        return -1;
    }
    // The stored flag is written only when it differs from what the server reports, so repeated
    // runs against an unchanged server do not touch the store.
    if (stored != server) {
        m_event.Debug(fn, "Setting MariaDB falg.");
        if (inst.setIsMariaDB(server, nullptr) != 0) {
            m_event.Error(fn, "Failed to set MariaDB flag: %d", server ? 1 : 0);
            return -1;
        }
    }
    return 0;
}
