// The information object itself: construction, the Init variants and the
// private client option file.
#include "MySql/GetMySqlInfo.h"

#include "MySql/MySqlSqlText.h"
#include "platform/records/JobJournal.h"
#include "platform/host/ZBPassword.h"
#include "platform/records/ZBPlatformInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// The option files live in a directory of their own that only root can
// enter, so no other account can plant or read one.
bool optionFileDirectory(const char* tempDir, std::string& dir, EvEvent& ev, const char* fn)
{
    dir = std::string(tempDir) + "/mycnf";
    if (!ZBPI_Base::createDirectories(tempDir)) {
        ev.Error(fn, "Cannot create [%s], errno=[%d]", tempDir, errno);
        return false;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        ev.Error(fn, "Cannot create [%s], errno=[%d]", dir.c_str(), errno);
        return false;
    }
    // O_NOFOLLOW and O_DIRECTORY make a link or a plain file at this name fail here. The
    // descriptor ties the owner check and the mode change to one directory, even if the name moves
    // to another meanwhile.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ev.Error(fn, "Cannot open [%s], errno=[%d]", dir.c_str(), errno);
        return false;
    }
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
    // The umask or an earlier creator may have left other bits, so the mode is set outright. The
    // mask 07777 takes in the special bits, so 0755 and 02700 both end as 0700.
    if (ok && (st.st_mode & 07777) != 0700)
        ok = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    if (!ok)
        ev.Error(fn, "Directory [%s] is not this process's own private directory; refusing it", dir.c_str());
    return ok;
}

// Wipes a password copy before its memory is released.
void wipe(std::string& s)
{
    // Writing through a volatile pointer keeps the compiler from dropping the stores as dead. Only
    // size() bytes are overwritten, so call this before anything shortens or reassigns the string.
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i)
        p[i] = 0;
    s.clear();
}

}  // namespace

GetMySqlInfo::GetMySqlInfo() = default;

// A constructor cannot return a status, so Init's 0 or -1 goes to result, which the caller has to
// check. Init only borrows the raw pointer; the shared pointer keeps the instance alive.
GetMySqlInfo::GetMySqlInfo(long instanceId, int& result)
{
    m_mysqlInstance = std::make_shared<MySqlInstance>(static_cast<unsigned long>(instanceId));
    result = GetMySqlInfo::Init(m_mysqlInstance.get());
}

GetMySqlInfo::GetMySqlInfo(ApplicationId appId, int& result) : m_appId(appId)
{
    Instance* inst = m_appId.getInstance(nullptr);
    if (inst == nullptr) {
        m_event.Error("GetMySqlInfo::GetMySqlInfo(ApplicationId)", "ApplicationId::getInstance failed");
        result = -1;
        return;
    }
    m_mysqlInstance = std::make_shared<MySqlInstance>(inst->getInstanceId());
    result = GetMySqlInfo::Init(m_mysqlInstance.get());
}

// The option file name is not taken over: two objects with one name would each unlink it, and the
// first destructor would remove the file the other still uses. m_instanceId, m_clientId and
// m_appId start at their defaults too, and the file name's suffix is the current time.
GetMySqlInfo::GetMySqlInfo(const GetMySqlInfo& o)
    : m_errCode(o.m_errCode),
      m_errMsg(o.m_errMsg),
      m_mysqlInstance(o.m_mysqlInstance),
      m_archiveLogIndexFile(o.m_archiveLogIndexFile),
      m_socketFile(o.m_socketFile),
      m_unixUser(o.m_unixUser),
      m_saUser(o.m_saUser),
      m_saPassword(o.m_saPassword),
      m_password(o.m_password),
      m_version(o.m_version),
      m_binaryPath(o.m_binaryPath),
      m_dataPath(o.m_dataPath),
      m_configFile(o.m_configFile),
      m_ntUser(o.m_ntUser),
      m_ntPassword(o.m_ntPassword),
      m_dbAutoDiscovery(o.m_dbAutoDiscovery),
      m_host(o.m_host),
      m_port(o.m_port),
      m_binLogStatus(o.m_binLogStatus),
      m_sslEnabled(o.m_sslEnabled),
      m_sslCaPath(o.m_sslCaPath),
      m_sslKey(o.m_sslKey),
      m_sslCert(o.m_sslCert)
{
    static const char* const fn = "GetMySqlInfo::GetMySqlInfo(GetMySqlInfo & MySqlInfo)";
    m_event.Debug(fn, "Copy Constructor");
    m_event.Debug(fn, "CreateConfigPwdFile() being called");
    if (CreateConfigPwdFile(static_cast<unsigned long>(std::time(nullptr))) < 0)
        m_event.Error(fn, "CreateConfigPwdFile failed");
    // Commands of a copy whose option file could not be written fail on
    // their own; the object counts as initialised either way.
    m_initialized = true;
}

GetMySqlInfo::~GetMySqlInfo()
{
    if (m_initialized)
        DeleteConfFile();
    wipe(m_password);
}

void GetMySqlInfo::deriveSsl()
{
    // A CA path is enough by itself; otherwise key and certificate must both be present, so a key
    // alone gives false. Run this again whenever one of the three strings changes.
    m_sslEnabled = !m_sslCaPath.empty() || (!m_sslKey.empty() && !m_sslCert.empty());
}

// When no instance is found, m_appId has already changed, but the previous instance object and
// option file stay. The final call is virtual and reaches a derived class's override, unlike the
// calls in the constructors.
int GetMySqlInfo::Init(ApplicationId appId)
{
    m_appId = appId;
    Instance* inst = m_appId.getInstance(nullptr);
    if (inst == nullptr) {
        m_event.Error("GetMySqlInfo::Init(ApplicationId)", "ApplicationId::getInstance failed");
        return -1;
    }
    m_mysqlInstance = std::make_shared<MySqlInstance>(inst->getInstanceId());
    return Init(m_mysqlInstance.get());
}

int GetMySqlInfo::Init(long instanceId)
{
    m_mysqlInstance = std::make_shared<MySqlInstance>(static_cast<unsigned long>(instanceId));
    return Init(m_mysqlInstance.get());
}

// Fills the fields from the instance's properties, settles the binary path, decrypts the password
// and ends by writing the option file. The first failing step returns -1 and leaves the fields
// read so far in place, so only 0 means a usable object. The pointer is not stored here.
int GetMySqlInfo::Init(MySqlInstance* instance)
{
    static const char* const fn = "GetMySqlInfo::GetMySqlInfo(MySqlInstance *)";
    // The old file goes before anything can fail, so that an early return, even for a null
    // instance, does not keep the former server's file in use.
    if (m_initialized)
        DeleteConfFile();
    if (instance == nullptr) {
        m_event.Error(fn, "No instance given");
        return -1;
    }
    // One row ties a getter to the field it fills and to its log text. Each text needs exactly one
    // %d, as the loops pass the return code as sole argument.
    struct Reader {
        int (MySqlInstance::*get)(std::string&, void*);
        std::string* field;
        const char* message;
    };
    const Reader first[] = {
        {&MySqlInstance::getMySqlUnixUser, &m_unixUser, "MySqlInstance::getMySqlUnixUser failed, retCode=[%d]"},
        {&MySqlInstance::getSaUser, &m_saUser, "MySqlInstance::getSaUser failed, retCode=[%d]"},
        {&MySqlInstance::getMySqlVersion, &m_version, "MySqlInstance::getMySqlVersion failed, retCode=[%d]"},
        {&MySqlInstance::getSaPassword, &m_saPassword, "MySqlInstance::getSaPassword failed, retCode=[%d]"},
        {&MySqlInstance::getMySqlNTUser, &m_ntUser, "MySqlInstance::getNTUser failed, retCode=[%d]"},
        {&MySqlInstance::getMySqlNTPassword, &m_ntPassword, "MySqlInstance::getNTPassword failed, retCode=[%d]"},
        {&MySqlInstance::getMySqlSocketFile, &m_socketFile, "MySqlInstance::getMySqlSocketFile failed, retCode=[%d]"},
        {&MySqlInstance::getMySqlBinaryFilePath, &m_binaryPath,
         "MySqlInstance::getMySqlBinaryFilePath failed, retCode=[%d]"},
        {&MySqlInstance::getMySqlDataFilePath, &m_dataPath, "MySqlInstance::getMySqlDataFilePath failed, retCode=[%d]"},
        {&MySqlInstance::getMySqlConfigFile, &m_configFile, "MySqlInstance::getMySqlConfigFile failed, retCode=[%d]"},
    };
    for (const Reader& r : first) {
        const int rc = (instance->*r.get)(*r.field, nullptr);
        if (rc != 0) {
            m_event.Error(fn, r.message, rc);
            return -1;
        }
    }
    // This is the one property that may be missing: its failure is logged at debug level and a
    // placeholder fills the field, while the other getters end Init.
    int rc = instance->getMySqlArchiveLogIndexFile(m_archiveLogIndexFile, nullptr);
    if (rc != 0) {
        m_event.Debug(fn, "MySqlInstance::getMySqlArchiveLogIndexFile  failed, retCode=[%d]", rc);
        m_archiveLogIndexFile = "Dummy";
    }
    rc = instance->getDbAutoDiscovery(m_dbAutoDiscovery, nullptr);
    if (rc != 0) {
        m_event.Error(fn, "MySqlInstance::getDbAutoDiscovery failed, retCode=[%d]", rc);
        return -1;
    }
    const Reader ssl[] = {
        {&MySqlInstance::getMySqlSslCaPath, &m_sslCaPath, "MySqlInstance::getMySqlSslCaPath failed, retCode=[%d]"},
        {&MySqlInstance::getMySqlSslKey, &m_sslKey, "MySqlInstance::getMySqlSslKey failed, retCode=[%d]"},
        {&MySqlInstance::getMySqlSslCert, &m_sslCert, "MySqlInstance::getMySqlSslCert failed, retCode=[%d]"},
    };
    for (const Reader& r : ssl) {
        rc = (instance->*r.get)(*r.field, nullptr);
        if (rc != 0) {
            m_event.Error(fn, r.message, rc);
            return -1;
        }
    }
    deriveSsl();
    m_event.Debug(fn, "Received all MySqlInstance properties.");

    const unsigned long instanceId = instance->getInstanceId();
    if (instanceId == 0) {
        m_event.Error(fn, "MySqlInstance::getInstanceId failed..");
        return -1;
    }
    rc = ClientFromInstanceId::getClientId(instanceId, m_clientId, nullptr);
    if (rc != 0) {
        m_event.Error(fn, "Unable to fetch client ID for instance ID [%lu] retCode [%d].", instanceId, rc);
        return -1;
    }
    // Host and port are parsed for every instance, yet an empty host is an error only for a cloud
    // instance.
    GetHostPortFromSocket(m_socketFile, m_host, m_port);
    if (IsCloudDBInstance(m_clientId)) {
        if (m_host.empty()) {
            m_event.Error(fn, "The socket is not in the format IP:Port");
            return -1;
        }
        // The directory found for the proxy replaces the binary path read above. A zero return
        // with an empty path counts as failure too.
        std::string path;
        if (GetProxyBinPath(m_clientId, kMySqlAppType, m_version, path) != 0 || path.empty()) {
            m_event.Error(fn, "Error: Unable to fetch DB Install Directory on proxy machine");
            return -1;
        }
        m_binaryPath = path;
    }

    char plain[1025] = {0};
    // Goes in as the buffer's capacity and serves afterwards as the length of the clear text, so
    // the password is copied by count, not up to a terminator.
    size_t size = sizeof plain;
    if (ZBPassword::decrypt(m_saPassword.c_str(), plain, &size) != 0) {
        m_event.Error(fn, "PW.decrypt error");
        return -1;
    }
    // The old value is overwritten before assign, which may move to a larger buffer and free the
    // former one with the password still in it.
    wipe(m_password);
    m_password.assign(plain, size);
    std::memset(plain, 0, sizeof plain);
    m_instanceId = instanceId;

    if (CreateConfigPwdFile(m_instanceId) < 0) {
        m_event.Error(fn, "CreateConfigPwdFile failed");
        return -1;
    }
    return 0;
}

// Takes the settings from a ready record, so there is no decryption and no client or proxy lookup.
// Version, data path, host, port and ids keep whatever an earlier Init gave them.
int GetMySqlInfo::Init(MySqlServer server)
{
    static const char* const fn = "GetMySqlInfo::Init(MySqlServer)";
    if (m_initialized)
        DeleteConfFile();
    m_saUser = server.GetSaUser();
    // Clear text in this overload, whereas the instance overload keeps the encrypted form here;
    // m_password is in clear after both.
    m_saPassword = server.GetPasswd();
    m_socketFile = server.GetSocketFile();
    m_binaryPath = server.GetBinaryPath();
    m_sslCaPath = server.GetSslCa();
    m_sslKey = server.GetSslKey();
    m_sslCert = server.GetSslCert();
    deriveSsl();
    m_unixUser = server.GetUnixUser();
    // The record's password is in clear; the commands need it in an option
    // file of their own, never on their command line.
    wipe(m_password);
    m_password = m_saPassword;
    if (CreateConfigPwdFile(static_cast<unsigned long>(std::time(nullptr))) < 0) {
        m_event.Error(fn, "CreateConfigPwdFile failed");
        return -1;
    }
    return 0;
}

// Writes m_password to a new file, so the password must be set first. Success raises
// m_initialized; a failure returns -1 and leaves the flag alone.
int GetMySqlInfo::CreateConfigPwdFile(unsigned long suffix)
{
    static const char* const fn = "GetMySqlInfo::CreateConfigPwdFile";
    const long long jobId = JobJournal::getJobId();
    m_event.Debug(fn, "JobId = [%lld]", jobId);
    const char* temp = ZBPI_Base::getTessalTempDirectory();
    if (temp == nullptr) {
        m_event.Error(fn, "ZBPI_Base::zbpibase.getTessalTempDirectory returned NULL");
        return -1;
    }
    m_event.Debug(fn, "TessalTempDirectory: [%s]", temp);
    std::string dir;
    if (!optionFileDirectory(temp, dir, m_event, fn))
        return -1;

    unsigned long long stamp = static_cast<unsigned long long>(std::time(nullptr));
    // Keeps the two numbers in the name apart when the caller passed the current time: suffix
    // 1700000000 in that same second gives stamp 1700000001.
    if (stamp == suffix)
        ++stamp;
    const int pid = static_cast<int>(::getpid());
    const int tid = static_cast<int>(::gettid());
    m_event.Debug(fn, "suffix = [%ld] timestamp [%lld], JobId=%lld Pid=%d Tid=%d", static_cast<long>(suffix),
                  static_cast<long long>(stamp), jobId, pid, tid);
    int fd = -1;
    std::string path;
    // A re-initialisation gets a name of its own even within the second
    // that wrote (and removed) the previous file.
    const std::string previous = m_optionFile;
    // O_EXCL makes the name ours or moves on: nothing planted at a name is
    // ever opened or followed.
    for (int attempt = 0; attempt < 1000 && fd < 0; ++attempt) {
        char name[256];
        // Process, thread and job ids separate concurrent writers. Suffix 12, stamp 1700000000,
        // pid 400, tid 401 and job 77 give tessal_bkp_mycnf_12_1700000000_400_401_77.cnf.
        std::snprintf(name, sizeof name, "tessal_bkp_mycnf_%ld_%llu_%d_%d_%lld.cnf", static_cast<long>(suffix),
                      stamp, pid, tid, jobId);
        path = dir + "/" + name;
        if (path == previous) {
            ++stamp;
            continue;
        }
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Only a taken name is worth another try; a missing permission or a full disk would
            // stop the next name as well.
            if (errno != EEXIST)
                break;
            m_event.Debug(fn, "multiple objects with same timestamp, changing timestamp...");
            ++stamp;
            m_event.Debug(fn, "suffix = [%ld] timestamp [%lld] ", static_cast<long>(suffix),
                          static_cast<long long>(stamp));
        }
    }
    if (fd < 0) {
        m_event.Error(fn,
                      " Failed to open file [%s] for writing. This was to store the instance details for running "
                      "backup. errnno=[%d]",
                      path.c_str(), errno);
        return -1;
    }
    m_optionFile = path;
    std::string content = "[client]\npassword=" + MySqlSqlText::optionFileValue(m_password) + "\n";
    size_t done = 0;
    // The umask can only take bits away from the 0600 given to open; this puts back owner rights
    // it may have removed.
    bool ok = ::fchmod(fd, 0600) == 0;
    while (ok && done < content.size()) {
        // A write may take only part: of 40 bytes, 25 accepted leaves done at 25, and the next
        // round sends the last 15.
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_event.Error(fn, "write failed, errno=[%d],filename= [%s], fd = [%d]", errno, path.c_str(), fd);
            ok = false;
        } else {
            done += static_cast<size_t>(n);
        }
    }
    wipe(content);
    // Some file systems report a failed write only at close, so its result counts like that of
    // write.
    if (::close(fd) != 0)
        ok = false;
    if (!ok) {
        // A file that does not hold the whole password is of no use and
        // must not stay behind.
        ::unlink(path.c_str());
        m_optionFile.clear();
        return -1;
    }
    m_event.DebugLvl(5, fn, "configPwdFile written");
    m_initialized = true;
    return 0;
}

// Can be called repeatedly: without the flag it does nothing, and a file already gone (ENOENT)
// counts as removed. Any other unlink error keeps the flag, so a later call tries again.
// m_optionFile keeps the old name after success, which is how CreateConfigPwdFile knows the name
// to avoid.
int GetMySqlInfo::DeleteConfFile()
{
    static const char* const fn = "GetMySqlInfo::DeleteConfFile";
    if (!m_initialized) {
        m_event.Debug(fn, "GetMySqlInfo object not init'ed");
        return 0;
    }
    m_event.Debug(fn, "Removing [%s] file", m_optionFile.c_str());
    if (!m_optionFile.empty() && ::unlink(m_optionFile.c_str()) != 0 && errno != ENOENT) {
        m_event.Error(fn, "unlink of [%s] file failed with errno=[%d]", m_optionFile.c_str(), errno);
        return -1;
    }
    m_initialized = false;
    return 0;
}
