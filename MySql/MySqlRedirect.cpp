// The fix-ups of a redirected MySQL restore at job end: the restored data
// directory's links and the destination configuration are made to point at
// the destination's directories. Both run as root on directories an
// administrator owns, so nothing is ever written through a link, a link is
// replaced in one step, and the configuration file is replaced whole: a
// failure leaves the old file, never a cut one.
#include "MySql/GetMySqlInfo.h"

#include "common/FsrRecords.h"
#include "platform/apps/AppManager.h"
#include "platform/store/IndexFiles.h"
#include "platform/records/EvEvent.h"
#include "platform/records/JobJournal.h"
#include "platform/records/LogWriter.h"
#include "platform/records/TaskOptions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t kIndexLookupOptions = 0x152;

// The backed-up data-directory link of the newest index job, through the
// index itself.
int indexLinkLookup(const RedirectRestoreParams& params, long toTime, std::string& physicalDataDir)
{
    // A null initData is tolerated: application number, fenwold and type then all go into the
    // query as 0. The query is limited to one job, newestIndexJobId, and to the time the caller
    // passes.
    _GetIndexSubclientInfo sub;
    sub.applicationNumber = params.initData ? static_cast<uint32_t>(params.initData->appNumber) : 0;
    sub.flags = params.indexLookupFlags;
    sub.toTime = static_cast<uint32_t>(toTime);
    sub.jobId = params.newestIndexJobId;
    const uint32_t fenwold = params.initData ? static_cast<uint32_t>(params.initData->fenwoldNumber) : 0;
    const uint32_t appType = params.initData ? static_cast<uint32_t>(params.initData->appType) : 0;
    const std::string prefix = FSR_INDEX_SYMLINK2DIR_PREFIX;
    std::vector<_IndexArchFileInfo> results;
    const int rc = GetIndexArchFileInfo(params.mediaAgentNetworkName, params.mediaAgentHostName, fenwold, {sub},
                                        {"\\/+SYMLINK2DIR+/**"}, appType, kIndexLookupOptions, results);
    if (rc != 0)
        return rc;
    for (const _IndexArchFileInfo& item : results) {
        FSR_LOG(0, " SymLink path [%s] ", item.path.c_str());
        // The pattern in the query is not relied on alone: an item counts only if its path really
        // starts with the prefix. The first link-target value found under such an item wins and
        // ends the search.
        if (item.path.compare(0, prefix.size(), prefix) != 0)
            continue;
        for (const _IndexMetaDataInfo& meta : item.metadata) {
            if (meta.id == kFsrIndexLinkTarget) {
                physicalDataDir = meta.value;
                return 0;
            }
        }
    }
    // Finding no link is not an error. The result is 0 with physicalDataDir untouched, so the
    // caller tells "none" from "failed" by checking whether its string is still empty.
    return 0;
}

// Held as an atomic pointer so that a lookup can be swapped while another thread loads it. Each
// restore loads it once and calls whatever it got.
std::atomic<RedirectIndexLookup> g_indexLookup{indexLinkLookup};

constexpr unsigned kRedirectTargetEvent = 0x5700005E;
// A link target longer than this is not one this job wrote or can use.
constexpr size_t kMaxLinkTarget = 1u << 20;

// Brings paths to the form used for map lookups and comparisons. One slash at most is removed, so
// "/data/" becomes "/data" but "/data//" becomes "/data/". The size check keeps the root "/" from
// turning into an empty string.
std::string withoutTrailingSlash(std::string path)
{
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Empty pieces are kept: "a;;b" gives "a", "" and "b", and empty text gives one empty piece. The
// result therefore has at least one element, which getDataDir needs when it takes element 0
// without a check.
std::vector<std::string> split(const std::string& text, char sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(sep, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

// The whole target of a link in a directory; false when it cannot be read.
bool readLinkAt(int dfd, const char* name, std::string& target)
{
    std::vector<char> buf(256);
    for (;;) {
        const ssize_t n = ::readlinkat(dfd, name, buf.data(), buf.size());
        if (n < 0)
            return false;
        // readlinkat cuts a long target silently and adds no terminator, so a completely filled
        // buffer may mean a cut target. Only a shorter result is accepted. A target of 300 bytes
        // fills the first 256, the buffer doubles to 512, and the second read returns 300 and is
        // taken.
        if (static_cast<size_t>(n) < buf.size()) {
            target.assign(buf.data(), static_cast<size_t>(n));
            return true;
        }
        if (buf.size() >= kMaxLinkTarget)
            return false;
        buf.resize(buf.size() * 2);
    }
}

// A new link at the name, made beside it and renamed over it, so that the
// name always holds the old link or the new one. 0, or the error number.
int replaceLinkAt(int dfd, const std::string& name, const std::string& target)
{
    // Shared by all calls in the process, so two threads working in the same directory do not pick
    // the same temporary name. The process number in the name separates different processes.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp(1, '.');
        // Only the first 200 bytes of the name are used, since a name of up to 255 bytes plus the
        // suffix would pass the usual file name limit. The cut does no harm, because the counter
        // keeps the names apart.
        temp.append(name, 0, 200);
        temp += ".zbrelink.";
        temp += std::to_string(::getpid());
        temp += '.';
        temp += std::to_string(counter.fetch_add(1));
        if (::symlinkat(target.c_str(), dfd, temp.c_str()) != 0) {
            // A name already taken, for instance by a leftover of an earlier run with the same
            // process number, is left alone and the next counter value is tried. Any other error
            // would come back on each attempt, so it ends the loop.
            if (errno == EEXIST)
                continue;
            return errno;
        }
        if (::renameat(dfd, temp.c_str(), dfd, name.c_str()) != 0) {
            // Saved before the temporary link is removed, because unlinkat may overwrite errno and
            // the caller would log the wrong cause.
            const int err = errno;
            ::unlinkat(dfd, temp.c_str(), 0);
            return err;
        }
        return 0;
    }
    return EEXIST;
}

// Appends to out up to end of file. Reads interrupted by a signal are repeated. On false, out may
// hold the part read so far and must not be used as the file's content.
bool readWhole(int fd, std::string& out)
{
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n == 0;
    }
}

bool writeWhole(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as failure too; going on would repeat the same write without
        // progress. Short writes are normal, and the loop continues from the bytes already done.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Replaces the file with the text: a new file beside it with the old one's
// owner and mode, synced, renamed over it. False (the old file untouched)
// on any failure.
bool replaceFile(const std::string& path, const struct stat& old, const std::string& text)
{
    const size_t slash = path.rfind('/');
    // The directory is needed only for the sync at the end. "/etc/my.cnf" gives "/etc", "/my.cnf"
    // gives "/", and a bare "my.cnf" gives ".".
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = path + ".zbnew." + std::to_string(::getpid()) + "." + std::to_string(attempt);
        // The temporary file sits in the same directory because rename cannot cross file systems.
        // O_EXCL ensures that the file is a new one, and mode 0600 keeps the content private until
        // owner and mode are copied from the old file.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        FSR_LOG(-1, "Cannot create a new configuration file beside [%s], errno=%d", path.c_str(), errno);
        return false;
    }
    // Owner comes before mode, because changing the owner can clear the set-id bits. The mask
    // drops the file type from st_mode, so 0100644 becomes 0644. The sync must succeed before the
    // rename, or a crash could leave the final name on a file without its data.
    bool ok = writeWhole(fd, text) && ::fchown(fd, old.st_uid, old.st_gid) == 0 &&
              ::fchmod(fd, old.st_mode & 07777) == 0 && ::fsync(fd) == 0;
    // close stands first so that it runs even when an earlier step failed. Its own error counts as
    // well, since some file systems report a failed write only there.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        FSR_LOG(-1, "Cannot replace the configuration file [%s], errno=%d", path.c_str(), errno);
        ::unlink(temp.c_str());
        return false;
    }
    // Syncing the directory makes the rename itself survive a crash. Its outcome does not change
    // the result, because the new file is already in place by then.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

}  // namespace

// The setting belongs to the whole process, not to one object, and affects later calls of
// getDataDirForRedirectRestores. Passing null puts the index lookup back.
void GetMySqlInfo::setRedirectIndexLookup(RedirectIndexLookup lookup)
{
    g_indexLookup = lookup ? lookup : indexLinkLookup;
}

// Reads text such as "datadir:/data/mysql;usergroup:mysql#dba", which gives "/data/mysql", "mysql"
// and "dba". Outputs whose element is absent or malformed keep the value they came with, and a
// repeated element overrides the earlier one.
void GetMySqlInfo::extractDataDir(std::string property, std::string& dataDir, std::string& user, std::string& group)
{
    for (const std::string& element : split(property, ';')) {
        const std::vector<std::string> kv = split(element, ':');
        // An element must split into exactly a key and a value, so one whose value contains a
        // further colon is passed over.
        if (kv.size() != 2)
            continue;
        if (kv[0] == "datadir") {
            dataDir = kv[1];
        } else if (kv[0] == "usergroup") {
            const std::vector<std::string> ug = split(kv[1], '#');
            if (ug.size() == 2) {
                user = ug[0];
                group = ug[1];
            }
        }
    }
    FSR_LOG(0, "Extracted MySql dataDir[%s], user[%s], group[%s] from [%s]", dataDir.c_str(), user.c_str(),
            group.c_str(), property.c_str());
}

int GetMySqlInfo::getDataDir(MySqlInstance* instance, std::string& dataDir)
{
    if (instance == nullptr) {
        FSR_LOG(-1, "MySqlInst is null.");
        return -1;
    }
    std::string property;
    instance->getMySqlDataDir(property, nullptr);
    // A bare path is the directory itself; otherwise only the "datadir"
    // element names it, wherever it stands among the others.
    if (!property.empty() && property.find(':') == std::string::npos) {
        // A bare path may still carry a semicolon, so only the part before it is taken:
        // "/data/mysql/;" gives "/data/mysql". A property starting with a semicolon yields an
        // empty path and -1.
        dataDir = withoutTrailingSlash(split(property, ';')[0]);
        return dataDir.empty() ? -1 : 0;
    }
    std::string found, user, group;
    extractDataDir(property, found, user, group);
    if (found.empty()) {
        FSR_LOG(-1, "The data-directory property [%s] names no datadir", property.c_str());
        return -1;
    }
    // Unlike a bare path, this value keeps its trailing slash, so code that compares it has to
    // trim it first, as the configuration rewrite does.
    dataDir = found;
    return 0;
}

// Fills the directories and the configuration file path in params for the later link and
// configuration steps. On -1 some fields may already be set, since each is stored as soon as it is
// found.
int GetMySqlInfo::getDataDirForRedirectRestores(RedirectRestoreParams* params)
{
    if (params == nullptr || params->task == nullptr)
        return -1;
    long sourceId = 0, destId = 0;
    if (params->task->getSourceInstanceId(sourceId) != 0) {
        FSR_LOG(-1, "Failed to the source Instance ID");
        return -1;
    }
    if (params->task->getDestinationInstanceId(destId) != 0) {
        FSR_LOG(-1, "Failed to the destination Instance ID");
        return -1;
    }
    auto source = std::make_unique<MySqlInstance>(static_cast<unsigned long>(sourceId));
    auto dest = std::make_unique<MySqlInstance>(static_cast<unsigned long>(destId));
    if (getDataDir(source.get(), params->sourceDataDir) != 0) {
        FSR_LOG(-1, "Failed to get the source datadir");
        return -1;
    }
    if (getDataDir(dest.get(), params->destinationDataDir) != 0) {
        FSR_LOG(-1, "Failed to get the destination datadir");
        return -1;
    }
    FSR_LOG(5, "The source data directory: [%s]", params->sourceDataDir.c_str());
    FSR_LOG(5, "The destination data directory: [%s]", params->destinationDataDir.c_str());
    dest->getMySqlConfigFile(params->destinationConfigFile, nullptr);

    long toTime = 0;
    if (params->task->getToTime(toTime) != 0) {
        FSR_LOG(-1, "rstTask.getToTime failed");
        return -1;
    }
    // A to-time of 0 means no limit was given, so the present time is used as the upper bound of
    // the index lookup.
    if (toTime == 0)
        toTime = static_cast<long>(std::time(nullptr));

    std::string physical;
    if (g_indexLookup.load()(*params, toTime, physical) != 0) {
        FSR_LOG(-1, "GetIndexArchFileInfo failed");
        return -1;
    }
    // When the index holds no link, physicalDataDir in params keeps whatever the caller had put
    // there.
    if (!physical.empty()) {
        params->physicalDataDir = physical;
        FSR_LOG(0, "The Physical data directory [%s] ", physical.c_str());
    }
    return 0;
}

// The keys of redirectMap must have no trailing slash, since paths are trimmed before the lookup.
// The map serves twice: first to find the directory to scan, then to translate the target of each
// link directly inside it. Subdirectories are not entered.
int GetMySqlInfo::MySqlAdjustSymlinks(std::string physicalDataDir, std::string destinationDataDir,
                                      std::map<std::string, std::string> redirectMap)
{
    std::string target;
    auto mapped = redirectMap.find(withoutTrailingSlash(physicalDataDir));
    if (mapped != redirectMap.end()) {
        target = mapped->second;
    } else {
        FSR_LOG(0, "Unable to find target Data directory in map file for source data directory path");
        target = destinationDataDir;
    }
    EvEvent event;
    event << target;
    event.InfoEvent(kRedirectTargetEvent, JobJournal::getJobId(), 0);
    FSR_LOG(0, "The destination Directory : [%s]", target.c_str());

    // The directory itself is not reached through a link at its last name,
    // and its entries only through its descriptor.
    const int dfd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        FSR_LOG(-1, "Cannot open the directory [%s]", target.c_str());
        return -1;
    }
    // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate is
    // spent on the scan, so dfd stays open for the stat, read and rename calls that follow.
    const int scanFd = ::dup(dfd);
    DIR* dir = scanFd >= 0 ? ::fdopendir(scanFd) : nullptr;
    if (dir == nullptr) {
        if (scanFd >= 0)
            ::close(scanFd);
        ::close(dfd);
        FSR_LOG(-1, "Cannot open the directory [%s]", target.c_str());
        return -1;
    }
    // The names are taken first: a link renamed into place must not come
    // up again in the same scan and be re-pointed twice.
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it has to be cleared before each call.
        errno = 0;
        struct dirent* e = ::readdir(dir);
        if (e == nullptr) {
            if (errno != 0)
                FSR_LOG(-1, "CYbDirectory::GetEntry failed with error [%d:%s] .\n", errno, std::strerror(errno));
            break;
        }
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    ::closedir(dir);

    int result = 0;
    for (const std::string& name : names) {
        FSR_LOG(5, " Directory [%s] ", name.c_str());
        const std::string linkPath = target + "/" + name;
        FSR_LOG(0, "The LinkPath is [%s]", linkPath.c_str());
        struct stat st;
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry may vanish between the scan and this check; that is no failure and the next
            // name is taken.
            if (errno == ENOENT)
                continue;
            FSR_LOG(-1, "Cannot get the link for the path [%s]", linkPath.c_str());
            result = -1;
            break;
        }
        if (!S_ISLNK(st.st_mode))
            continue;
        std::string old;
        if (!readLinkAt(dfd, name.c_str(), old))
            continue;
        // The whole target must match a key. With the map "/ts1" to "/new/ts1", a link to "/ts1/"
        // is re-pointed, while one to "/ts1/sub" stays as it is.
        auto to = redirectMap.find(withoutTrailingSlash(old));
        if (to == redirectMap.end())
            continue;
        const int err = replaceLinkAt(dfd, name, to->second);
        if (err != 0) {
            FSR_LOG(-1, " Err [%d] [%s] [%s] ", err, to->second.c_str(), linkPath.c_str());
            // The loop stops at the first failure. Links replaced before it keep their new
            // targets; nothing is rolled back.
            result = -1;
            break;
        }
        FSR_LOG(0, "[%s] --> [%s]", linkPath.c_str(), to->second.c_str());
    }
    ::close(dfd);
    return result;
}

// Works only on text: it swaps the destination's present data directory for the mapped one in the
// datadir line. It returns 0 without opening the file if the physical directory has no mapping or
// maps to the directory already in use.
int GetMySqlInfo::MySqlConfigChangesForRedirectRestores(std::string configFile, std::string physicalDataDir,
                                                        std::string destinationDataDir,
                                                        std::map<std::string, std::string> redirectMap)
{
    physicalDataDir = withoutTrailingSlash(physicalDataDir);
    destinationDataDir = withoutTrailingSlash(destinationDataDir);
    auto mapped = redirectMap.find(physicalDataDir);
    if (mapped == redirectMap.end()) {
        FSR_LOG(0, "The data directory is not changed.");
        return 0;
    }
    const std::string newDataDir = withoutTrailingSlash(mapped->second);
    if (newDataDir == destinationDataDir) {
        FSR_LOG(0, "The data directory is same.");
        return 0;
    }

    // O_NONBLOCK keeps the open from hanging if the name is a FIFO, which the regular file check
    // then rejects. The stat data is taken from the open descriptor, so it describes the very file
    // that is read, and replaceFile later copies its owner and mode.
    const int fd = ::open(configFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        FSR_LOG(-1, "Cannot read the configuration file [%s], errno=%d", configFile.c_str(), fd < 0 ? errno : 0);
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    std::string text;
    const bool read = readWhole(fd, text);
    ::close(fd);
    if (!read) {
        FSR_LOG(-1, "Cannot read the configuration file [%s]", configFile.c_str());
        return -1;
    }

    std::string rewritten;
    rewritten.reserve(text.size() + newDataDir.size());
    bool seen = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        // The word must stand at the very start of the line, so an indented or commented-out entry
        // is copied unchanged and does not count as seen.
        if (line.compare(0, 7, "datadir") == 0) {
            seen = true;
            FSR_LOG(0, "The data dir: [%s]", line.c_str());
            // Searching for an empty string would match at position 0 and put the new path in
            // front of the line, hence the guard. With "/var/lib/mysql" mapped to "/mnt/db",
            // "datadir = /var/lib/mysql" becomes "datadir = /mnt/db", its spacing kept.
            const size_t at = destinationDataDir.empty() ? std::string::npos : line.find(destinationDataDir);
            if (at != std::string::npos)
                line.replace(at, destinationDataDir.size(), newDataDir);
        }
        rewritten += line;
        // Each line gets a newline, so a last line that had none gains one.
        rewritten += '\n';
    }
    if (!seen) {
        // Left as it is: a file without the line is not the one to change.
        FSR_LOG(-1, "The file [%s] is not a config file. Please enter a valid file", configFile.c_str());
        return -1;
    }
    return replaceFile(configFile, st, rewritten) ? 0 : -1;
}
