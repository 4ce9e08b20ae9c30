// The MySQL index metadata of a snapshot restore: the master info and the
// configuration file of the newest backup job, fetched from the index into
// a local directory once per process, before the first item is restored.
#include "control/MySqlIndexMetadata.h"

#include "common/PathText.h"
#include "common/YbString.h"
#include "control/FqnRestoreUNIX.h"
#include "platform/apps/AppManager.h"
#include "platform/messaging/DemangleHostName.h"
#include "platform/store/IndexFiles.h"
#include "platform/records/LogWriter.h"
#include "platform/records/TaskOptions.h"
#include "platform/apps/ZBClient.h"
#include "platform/records/ZBPlatformInfo.h"
#include "session/FqnRestore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>

namespace {

constexpr uint32_t kLogRestoreTypeOption = 0x127C15C8;
constexpr uint32_t kTargetDirectoryOption = 0x086F6B98;
constexpr size_t kTargetDirectoryLimit = 2047;
// These are arrays, not pointers, so that sizeof gives the text length plus its terminating NUL;
// FsrMySqlIndexIdOf relies on that when it cuts the id out of a name.
const char kMasterPrefix[] = "zb_master_";
const char kMasterSuffix[] = ".info";
const char kConfigPrefix[] = "zb_my_";
const char kConfigSuffix[] = ".cnf";

// Both callers take it, so that only one of them fetches.
std::mutex g_fetchLock;

}  // namespace

// For "zb_master_12.info" the prefix takes 10 characters and the suffix 5 of the 17, which leaves
// "12" as idText. The text is handed back beside the number because "012" and "12" parse to the
// same id but belong to different file names. idText is already overwritten when the parse fails,
// so it means nothing after a false result. name must not be null.
bool FsrMySqlIndexIdOf(const char* name, uint64_t& id, std::string& idText)
{
    const size_t prefix = sizeof kMasterPrefix - 1, suffix = sizeof kMasterSuffix - 1;
    const size_t len = std::strlen(name);
    // The length test comes first: it demands at least one character between prefix and suffix,
    // and it keeps the suffix pointer from landing before the start of a short name.
    if (len <= prefix + suffix || std::strncmp(name, kMasterPrefix, prefix) != 0 ||
        std::strcmp(name + len - suffix, kMasterSuffix) != 0)
        return false;
    idText.assign(name + prefix, len - prefix - suffix);
    return FsrParseDecimal(idText, id);
}

std::string FsrMySqlMasterInfoName(const std::string& idText) { return kMasterPrefix + idText + kMasterSuffix; }
std::string FsrMySqlConfigName(const std::string& idText) { return kConfigPrefix + idText + kConfigSuffix; }

// The root alone is refused by the minimum of two characters. An embedded NUL is refused because
// the system calls take c_str() and would act on a shorter path than the one checked here.
bool FsrIsSafeAbsoluteDirectory(const std::string& path)
{
    return path.size() >= 2 && path[0] == '/' && path.size() <= kTargetDirectoryLimit &&
           path.find('\0') == std::string::npos && !FsrHasDotDot(path);
}

// Walks down from the root one component at a time, each opened relative to its parent's
// descriptor. O_NOFOLLOW guards just the last component of a path, so a single open of the whole
// path would still follow links in the middle. "/a//b/." opens "/", then a, then b. The caller
// owns the descriptor returned.
int FsrOpenOrCreatePrivateDirectory(const std::string& path)
{
    if (!FsrIsSafeAbsoluteDirectory(path)) {
        errno = EINVAL;
        return -1;
    }
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t start = 1;
    while (fd >= 0 && start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        start = end + 1;
        // Doubled or trailing slashes give empty parts; these and "." name the directory already
        // open.
        if (part.empty() || part == ".")
            continue;
        int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // A component is created just when it is missing. Other errors, such as a link or a plain
        // file in its place, fall through and end the walk with that errno.
        if (next < 0 && errno == ENOENT) {
            // EEXIST is accepted because another process may create the directory after the failed
            // open. The second open applies the same flags, so whatever turned up there must still
            // be a real directory. Existing directories keep the mode they have.
            if (::mkdirat(fd, part.c_str(), 0700) != 0 && errno != EEXIST) {
                int e = errno;
                ::close(fd);
                errno = e;
                return -1;
            }
            next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // Closing the parent may change errno, so it is saved around the close. A failed open
        // makes fd -1, which stops the loop and is returned with the errno of that open.
        int e = errno;
        ::close(fd);
        errno = e;
        fd = next;
    }
    return fd;
}

// Works in two passes, since nothing can be deleted until the highest id is known. With newest 0
// and master files for 7, 12 and 012, it returns 12, keeps zb_master_12.info and zb_my_12.cnf, and
// removes the other master files with the configurations of the same spelling. A newest of 20
// passed in would make all three go. If the directory cannot be listed, nothing is removed and
// newest comes back unchanged.
uint64_t FsrKeepNewestMySqlIndexPair(int dirFd, uint64_t newest)
{
    struct Entry {
        std::string name, idText;
        uint64_t id;
    };
    std::vector<Entry> entries;
    // closedir also closes the descriptor given to fdopendir, so a duplicate is listed and dirFd
    // stays usable for the removals. The duplicate shares its read position with dirFd, hence the
    // rewind before reading.
    int listFd = ::dup(dirFd);
    DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (d == nullptr) {
        if (listFd >= 0)
            ::close(listFd);
        return newest;
    }
    ::rewinddir(d);
    while (struct dirent* e = ::readdir(d)) {
        Entry entry{e->d_name, std::string(), 0};
        // The prefix is looked for anywhere in the name, so something like "old_zb_master_3.info"
        // passes here and is then refused, with a log line, by the strict check below.
        if (entry.name == "." || entry.name == ".." || entry.name.find(kMasterPrefix) == std::string::npos)
            continue;
        if (!FsrMySqlIndexIdOf(e->d_name, entry.id, entry.idText)) {
            FSR_LOG(2, "Index file name [%s] has no decimal job id; left alone", e->d_name);
            continue;
        }
        FSR_LOG(0, "LatestJobID = %lu, currJobId = %lu", static_cast<unsigned long>(newest),
                static_cast<unsigned long>(entry.id));
        if (entry.id > newest)
            newest = entry.id;
        entries.push_back(std::move(entry));
    }
    ::closedir(d);

    // The pair kept is named by the newest id itself: another name of the
    // same id ("zb_master_012.info") goes, never the pair that is read.
    const std::string keepMaster = FsrMySqlMasterInfoName(std::to_string(newest));
    const std::string keepConfig = FsrMySqlConfigName(std::to_string(newest));
    for (const Entry& entry : entries) {
        // A file with id 0 stays on disk. If newest is still 0, every entry has id 0 and nothing
        // is removed.
        if (entry.id == 0 || entry.name == keepMaster)
            continue;
        ::unlinkat(dirFd, entry.name.c_str(), 0);
        // Built from the id as spelled in the master name, so zb_master_012.info takes
        // zb_my_012.cnf with it and not zb_my_12.cnf.
        const std::string config = FsrMySqlConfigName(entry.idText);
        if (config != keepConfig)
            ::unlinkat(dirFd, config.c_str(), 0);
    }
    return newest;
}

// Returns 0 once both files of the newest job are in the target directory, otherwise -1. The order
// matters: the task options decide the directory, the directory is opened before the index is
// asked to fill it, and older pairs are pruned before the remaining one is checked. m_unix must be
// set, as it is dereferenced at once.
int FqnRestore::FetchMySqlIndexMetadata(bool browsable)
{
    FqnRestoreUNIX& u = *m_unix;
    const uint32_t flags = browsable && !u.IsFsBlockLevelLiveRestore() ? 2 : 0;
    const long long jobId = m_initData ? m_initData->jobId : 0;
    const uint32_t fenwold = m_initData ? static_cast<uint32_t>(m_initData->fenwoldNumber) : 0;
    const uint32_t appNumber = m_initData ? static_cast<uint32_t>(m_initData->appNumber) : 0;

    std::shared_ptr<EvRstTask> task;
    // Asks for the record with its content. If the job cached one without content,
    // getRestoreTaskObject drops it and loads a new one.
    CYbError err = u.getRestoreTaskObject(jobId, task, true);
    if (err.IsError() || !task) {
        FSR_LOG(-1, "%s", err.IsError() ? err.AsString().c_str() : "No restore task");
        return -1;
    }
    long toTime = 0;
    if (task->getToTime(toTime) != 0) {
        FSR_LOG(-1, "rstTask.getToTime failed");
        return -1;
    }
    long destInstanceId = 0;
    if (task->getDestinationInstanceId(destInstanceId) != 0) {
        FSR_LOG(-1, "Failed to get destinationInstanecId value, rstTask.getDestinationInstanceId");
        return -1;
    }
    int restoreType = 0;
    if (task->getOptionInt(kLogRestoreTypeOption, restoreType) != 0) {
        FSR_LOG(-1, "MySQL, MYSQLRSTOPTION_LOG_RESTORE_TYPE value from restore task could not be retrieved");
        return -1;
    }

    std::string targetDir;
    // Type 0 takes the directory from the default subclient, found step by step: local machine,
    // client id, first application of the destination instance, its backup set, its subclients.
    // Any other type reads the directory from the task.
    if (restoreType == 0) {
        const char* local = ZBPlatformInfo::getPhysicalMachine();
        if (local == nullptr || *local == '\0') {
            FSR_LOG(-1, "Failed to get local client name.");
            return -1;
        }
        uint64_t clientId = 0;
        if (ZBClient(local, false, 0).getClientId(clientId) != 0) {
            FSR_LOG(-1, "Failed to client Id for local client [%s]", local);
            return -1;
        }
        std::list<std::string> apps;
        int rc = ClientApplicationList::getApplications(apps, fenwold, clientId, 104,
                                                        static_cast<unsigned long>(destInstanceId), 0, nullptr, false);
        if (rc != 0 || apps.empty()) {
            // An instance this client has no MySQL application of has no
            // default subclient to take the directory from.
            FSR_LOG(-1, "AppTypeId  lookup failed.errorcode [%d]", rc != 0 ? rc : -1);
            return -1;
        }
        ApplicationId app(apps.front());
        const int appRc = app.getApplicationId();
        // A backup set of 0 counts as missing, so both a failed lookup and an unset value stop
        // here.
        const unsigned long backupSet = appRc == 0 ? app.getBackupSet() : 0;
        if (backupSet == 0) {
            FSR_LOG(-1, "getBackupSet failed errCode [%d], error [%s]", appRc,
                    appRc == 0 ? "the application has no backup set" : "the application has no record");
            return -1;
        }
        std::vector<unsigned long> ids;
        std::vector<std::string> names;
        rc = ClientApplicationList::getSubclientList(ids, names, 0, backupSet, nullptr, 5);
        if (rc != 0) {
            FSR_LOG(-1, "getSubclientList failed: retCode = [%d]", rc);
            return -1;
        }
        subclientFiles files;
        for (unsigned long id : ids) {
            bool isDefault = false;
            if (Subclient(id).isDefaultSubclient(isDefault) != 0) {
                FSR_LOG(-1, "Failed to determine if this is the default subclient");
                return -1;
            }
            if (!isDefault)
                continue;
            FSR_LOG(0, "default subclient Id = [%ld]", static_cast<long>(id));
            if (GetSubclientDirAndFiles(fenwold, id, &files, 0, nullptr) == -1) {
                FSR_LOG(-1, "failed to GetSubclientDirAndFiles");
                return -1;
            }
            break;
        }
        // The value is not checked here; an empty or relative path is refused with EINVAL when the
        // directory is opened, and the fetch fails.
        targetDir = files.buffers[0];
        FSR_LOG(0, "defult subclientDir = [%s]", targetDir.c_str());
    } else if (task->getOptionString(kTargetDirectoryOption, targetDir) != 0) {
        FSR_LOG(-1, "MySQL, MYSQLRSTOPTION_LOG_RESTORE_TYPE value from restore task could not be retrieved");
        return -1;
    }

    FSR_LOG(0, "Browsing MySQL SNAP index with [%ld] timestamp for subclient [%lu]", toTime,
            static_cast<unsigned long>(appNumber));
    std::string networkName;
    // A failed lookup is not fatal: the media agent's own name goes through the same demangling,
    // and the resulting hostName is what the index is asked on.
    if (ZBClient(m_maHostName, true, 0).getNetworkHostnameMangled(networkName) != 0) {
        FSR_LOG(2, "Media agent [%s] is not in the client directory; its name is used as it is", m_maHostName.c_str());
        networkName = m_maHostName;
    }
    std::string address, hostName;
    int first = 0, second = 0;
    DemangleHostName(networkName, address, hostName, first, second);
    u.m_maNetworkHostName = networkName;
    u.m_maDemangledHostName = hostName;

    // The directory receives the replication password: it is the
    // administrator's, private, and reached without following a link.
    int dirFd = FsrOpenOrCreatePrivateDirectory(targetDir);
    if (dirFd < 0) {
        FSR_LOG(-1, "could not create [%s] dir", targetDir.c_str());
        return -1;
    }

    // The configuration pattern has no suffix, so it is wider than the names FsrMySqlConfigName
    // builds; just those are pruned or opened later.
    const std::vector<std::string> patterns{std::string(kMasterPrefix) + "*" + kMasterSuffix,
                                            std::string(kConfigPrefix) + "*"};
    FSR_LOG(0, "Querying file [%s]", patterns[0].c_str());
    // A task without an end time means up to now.
    if (toTime == 0)
        toTime = static_cast<long>(static_cast<uint32_t>(std::time(nullptr)));
    FSR_LOG(0, "%s:%lu:%lu:%ld:%lld:%d:%s", hostName.c_str(), static_cast<unsigned long>(fenwold),
            static_cast<unsigned long>(appNumber), toTime, 0LL, static_cast<int>(flags), targetDir.c_str());
    if (GetIndexFiles(hostName, fenwold, appNumber, static_cast<uint32_t>(toTime), 0, flags, 0, targetDir, patterns,
                      nullptr) != 0) {
        FSR_LOG(-1, "Failed to fetch optional Files from index");
        ::close(dirFd);
        return -1;
    }

    // Starts from the id already stored, so the stored id can rise but not fall.
    u.m_nMySqlLatestJobId = FsrKeepNewestMySqlIndexPair(dirFd, u.m_nMySqlLatestJobId);

    // The files are read to check the pair is whole; their contents (the
    // master info holds the replication password) stay out of the log.
    const std::string idText = u.m_nMySqlLatestJobId ? std::to_string(u.m_nMySqlLatestJobId) : std::string();
    for (const std::string& name : {FsrMySqlMasterInfoName(idText), FsrMySqlConfigName(idText)}) {
        // The type is checked on the opened descriptor, so it describes the very file that was
        // opened; a link at the name fails the open.
        int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            FSR_LOG(-1, "opening [%s] file got error:%d", (targetDir + "/" + name).c_str(), fd < 0 ? errno : EINVAL);
            if (fd >= 0)
                ::close(fd);
            ::close(dirFd);
            return -1;
        }
        ::close(fd);
        FSR_LOG(0, "**** [%s] holds %lld bytes", name.c_str(), static_cast<long long>(st.st_size));
    }
    ::close(dirFd);
    return 0;
}

// The first test avoids the lock once the files are there. It is repeated under the lock because
// another thread may have finished the fetch while this one waited. The lock is held for the whole
// fetch, so waiting callers get its result, and browsable counts just for the call that fetches.
bool FqnRestore::FetchMySqlIndexOnce(bool browsable)
{
    if (m_mysqlIndexFetched.load())
        return true;
    std::lock_guard<std::mutex> g(g_fetchLock);
    if (m_mysqlIndexFetched.load())
        return true;
    if (!m_mysqlIndexFetchFailed) {
        FSR_LOG(0, "m_mysqlIndexFetched = [FALSE]");
        // A fetch function, when set, replaces the real one and follows the same convention: 0 is
        // success, anything else failure.
        const int r = m_mysqlIndexFetch ? m_mysqlIndexFetch(this, browsable) : FetchMySqlIndexMetadata(browsable);
        if (r == 0) {
            m_mysqlIndexFetched = true;
            return true;
        }
        // A failure is remembered, so later calls return false at once instead of repeating the
        // lookups for each item.
        m_mysqlIndexFetchFailed = true;
    }
    FSR_LOG(0, "FetchMySqlIndexMetadata failed.i Fatal error");
    return false;
}
