// Set-up of a sync restore's path mapper: from the job's task options, or
// from the local mapping file when the force-laptop marker is present.
#include "sdmrestore/SyncPathMapper.h"

#include "platform/records/LogWriter.h"
#include "platform/messaging/TMMsg.h"
#include "platform/records/TaskOptions.h"
#include "platform/host/WellKnownFolder.h"
#include "platform/records/ZBPlatformInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>
#include <new>

// ProcessMapPath uses the length 5 of this prefix as a literal in its compare and substr calls, so
// a prefix of another length needs those changed as well.
const char* const CSyncRestorePathMapper::kUserMonikerPrefix = "!#22!";
const char* const CSyncRestorePathMapper::kSourceMonikerMarker =
    "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/SmartContent/";
const char* const CSyncRestorePathMapper::kForceLaptopFile = "ForceLaptop";
const char* const CSyncRestorePathMapper::kSourceDestMapFile = "SourceDestMap.zbf";

namespace {

const char* const kAgentSection = "FileSystemAgent";
const char* const kInProgressKey = "sSyncRestoreInProgress";

// Guards g_folderMaker, which is static and so shared by the mappers of all jobs in the process.
std::mutex g_makerLock;
CSyncRestorePathMapper::FolderMaker g_folderMaker;

std::unique_ptr<WellKnownFolderImpl> makeFolder()
{
    // The maker is copied under the lock and called outside it, so a maker that itself calls
    // SetFolderMaker does not deadlock. The result can be null, from the maker or from the
    // non-throwing new, and has to be checked.
    CSyncRestorePathMapper::FolderMaker maker;
    {
        std::lock_guard<std::mutex> g(g_makerLock);
        maker = g_folderMaker;
    }
    if (maker)
        return maker();
    return std::unique_ptr<WellKnownFolderImpl>(new (std::nothrow) WellKnownFolderImpl());
}

// The marker files live in the agent directory, which only root can write:
// a fixed name in a world-writable directory would let any local user
// redirect a root restore.
std::string agentFile(const char* name)
{
    // An unknown agent directory gives an empty name. Joining it anyway would yield "/name" and
    // look for the marker in the root directory.
    const std::string dir = ZBPI_Base::getAgentDirectory();
    if (dir.empty())
        return std::string();
    return dir + "/" + name;
}

bool agentMarkerExists(const char* name)
{
    const std::string path = agentFile(name);
    struct stat st;
    // Because lstat does not follow links, a link whose target is missing still counts as a
    // present marker. The content is not looked at.
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

// The whole local mapping file; empty when it cannot be read. A link at its
// name is not followed and only a regular file is read.
std::string readAgentFile(const char* name)
{
    std::string out;
    const std::string path = agentFile(name);
    if (path.empty())
        return out;
    // O_NONBLOCK keeps the open from hanging when the name is a FIFO without a writer. O_NOFOLLOW
    // concerns only the last component of the path.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return out;
    struct stat st;
    // The type is checked on the open descriptor, so it describes the very file that is read, even
    // if the name is replaced meanwhile.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // A read interrupted by a signal is repeated; otherwise the signal would cut the
            // mapping short.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            out.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

bool endsWith(const std::string& s, char c) { return !s.empty() && s.back() == c; }

// Compares whole components: "/a/../b" and "/a/.." match, "/a/..b" does not. In "/a/.." the
// components start at 0, 1 and 3; the last has no slash after it, so its end is set to the path's
// size, 5.
bool hasDotDotComponent(const std::string& path)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2)
            return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

void CSyncRestorePathMapper::SetFolderMaker(FolderMaker maker)
{
    // Affects folder objects made from now on. Passing an empty function brings the default back.
    std::lock_guard<std::mutex> g(g_makerLock);
    g_folderMaker = std::move(maker);
}

CSyncRestorePathMapper::CSyncRestorePathMapper(int64_t jobId) : m_jobId(jobId) {}

CSyncRestorePathMapper::~CSyncRestorePathMapper() = default;

void CSyncRestorePathMapper::ConvertPathToNativeFormat(const std::string& in, std::string& out)
{
    out = in;
    for (char& c : out)
        if (c == '\\')
            c = '/';
}

// "!#22!ann|/docs" gives user "ann" and moniker "docs". Without a bar the moniker is the whole
// path with its prefix: "!#22!ann" gives "ann" and "!#22!ann".
bool CSyncRestorePathMapper::ProcessMapPath(const std::string& path, std::string& user, std::string& moniker)
{
    user.clear();
    moniker.clear();
    if (path.compare(0, 5, kUserMonikerPrefix) != 0) {
        FSR_LOG(3, "[%s] not a user-moniker encoded path.", path.c_str());
        return false;
    }
    const size_t bar = path.find('|');
    if (bar == std::string::npos) {
        user = path.substr(5);
        moniker = path;
    } else {
        user = path.substr(5, bar - 5);
        moniker = path.substr(bar + 1);
    }
    // Leading backslashes go first, then leading slashes, one pass each: "\/docs" becomes "docs",
    // but "/\docs" keeps its backslash. A moniker made up of separators of one kind becomes empty.
    const size_t firstNotBackslash = moniker.find_first_not_of('\\');
    moniker.erase(0, firstNotBackslash == std::string::npos ? moniker.size() : firstNotBackslash);
    const size_t firstNotSlash = moniker.find_first_not_of('/');
    moniker.erase(0, firstNotSlash == std::string::npos ? moniker.size() : firstNotSlash);
    FSR_LOG(7, "User=%s, Moniker=%s", user.c_str(), moniker.c_str());
    return true;
}

// A failed write is only logged and the restore goes on. The member is set on success alone, so
// the later removal touches only a value this object wrote.
void CSyncRestorePathMapper::setInProgressSetting()
{
    if (ZBPlatformInfo::setString(kAgentSection, kInProgressKey, "yes", 3))
        m_wroteInProgress = true;
    else
        FSR_LOG(-1, "Failed to set reg_key=%s, pre_scan might pick changed files from this restore.", kInProgressKey);
}

void CSyncRestorePathMapper::removeInProgressSetting()
{
    // A job that turns out to be no sync restore must not leave sync scans
    // believing, for good, that a restore is running.
    if (!ZBPlatformInfo::delRegField(kAgentSection, kInProgressKey))
        FSR_LOG(-1, "Failed to remove reg_key=%s after an unsuccessful sync set-up", kInProgressKey);
    // Cleared even when the removal failed, so the removal is not tried again for this write.
    m_wroteInProgress = false;
}

// Cleaning up here covers every early return of the set-up, so a new failure return there needs no
// removal of its own. After a successful set-up the setting stays in place.
int CSyncRestorePathMapper::InitSyncRestore()
{
    const int rc = setUpFromTaskOptions();
    if (rc != kSyncReady && m_wroteInProgress)
        removeInProgressSetting();
    return rc;
}

// The moniker is only checked here: the pair keeps the destination in its encoded form, which
// ExpandDestMonikers receives later. The caller owns folder, so one object made for the first
// moniker serves all later pairs.
int CSyncRestorePathMapper::addPair(const std::string& source, const std::string& destination, bool taskMode,
                                    std::unique_ptr<WellKnownFolderImpl>& folder, std::vector<SrcDestMap>& pairs)
{
    std::string user;
    std::string moniker;
    if (ProcessMapPath(destination, user, moniker)) {
        if (!folder) {
            folder = makeFolder();
            if (!folder) {
                FSR_LOG(-1, "Failed to instantiate WellKnownFolder object, Memory Error!!!");
                return -1;
            }
        }
        if (folder->IsMoniker(moniker) == 0) {
            FSR_LOG(-1,
                    "Destination path '%s' was indicated as moniker but couldn't be detected as moniker. Skipping",
                    moniker.c_str());
            return 0;
        }
        FSR_LOG(0, "Detected moniker '%s' in destination path.", moniker.c_str());
    }
    std::string native;
    ConvertPathToNativeFormat(source, native);
    // Sources from the task options are absolute; a drive letter is upper case.
    if (taskMode && !native.empty()) {
        // "c:\Users\ann" arrives here as "c:/Users/ann", becomes "/c:/Users/ann" and, with the
        // colon now at index 2, ends as "/C:/Users/ann". A source starting with '!' gets no slash,
        // so an encoded source keeps its prefix at the front.
        if (native[0] != '/' && native[0] != '!')
            native.insert(native.begin(), '/');
        // The size test keeps index 2 in range. The cast to unsigned char is needed because
        // toupper is undefined for negative values other than EOF.
        if (native.size() >= 3 && native[2] == ':')
            native[1] = static_cast<char>(std::toupper(static_cast<unsigned char>(native[1])));
    }
    FSR_LOG(0, "Source=%s, Dest=%s pushed", native.c_str(), destination.c_str());
    pairs.emplace_back(native, destination);
    return 1;
}

int CSyncRestorePathMapper::setUpFromTaskOptions()
{
    EvRstTask task(m_jobId);
    // Tested before any task option is read: with the marker present, the job's own sync option
    // and path list are not consulted.
    if (agentMarkerExists(kForceLaptopFile))
        return InitSyncRestore(1);

    XMLDecoder decoder;
    if (decoder.initialize() != 0) {
        FSR_LOG(-1, "Failed to initialize XMLDecoder");
        return kSetupFailed;
    }

    // An option that was never set reads as its default (false); only an
    // option of another kind cannot be checked.
    bool sync = false;
    if (task.hasOption(kOptSyncRestore) && task.getOptionBool(kOptSyncRestore, sync) != 0) {
        FSR_LOG(-1, "Failed to check if Job is SYNC_RESTORE");
        return kSetupFailed;
    }
    // Returning before the in-progress setting is written means that an ordinary job never touches
    // it.
    if (!sync) {
        FSR_LOG(0, "JobID=[%lld] is not a SYNC_RESTORE", static_cast<long long>(m_jobId));
        return kNotSync;
    }

    // Written before the path list is read, so the failure returns below rely on InitSyncRestore
    // to take it back.
    setInProgressSetting();

    m_preserveModifiedFiles = true;
    if (task.getOptionBool(kOptPreserveModified, m_preserveModifiedFiles) == 0)
        FSR_LOG(0, "restore option indicates to %s modified files on destination",
                m_preserveModifiedFiles ? "preserve" : "overwrite");
    unsigned long oneWay = 0;
    // The registry can only switch preservation off. It is not asked when the job already chose to
    // overwrite.
    if (m_preserveModifiedFiles && ZBPlatformInfo::getNumber(kAgentSection, "nOnewaySyncDestination", oneWay) &&
        oneWay != 0) {
        FSR_LOG(0, "Registry indicates one-way sync destination");
        m_preserveModifiedFiles = false;
    }
    // A failure here is only logged, unlike one for the sync option or the path list, which ends
    // the set-up.
    if (task.getOptionBool(kOptMigration, m_migration) != 0)
        FSR_LOG(0, "Failed to check if Job is Migration");

    std::vector<std::string> list;
    if (task.getOptionString(kOptSyncPaths, list) != 0 || list.empty()) {
        FSR_LOG(-1, "Could not fetch Scheduler Prop=SYNCOPTION_PATHS, Job might fail later if it's SYNC_RESTORE.");
        return kSetupFailed;
    }
    FSR_LOG(0, "[%llu] paths received in map", static_cast<unsigned long long>(list.size()));

    std::unique_ptr<WellKnownFolderImpl> folder;
    std::vector<SrcDestMap> pairs;
    for (const std::string& text : list) {
        TMMsg::MapFilePath message;
        if (decoder.unSerialize(message, text, nullptr) != 0) {
            // A pair that cannot be read would leave its items to the
            // ordinary naming, in the wrong places: the job fails instead.
            FSR_LOG(-1, "Failed to deserialize [%s], TMMsg::MapFilePath", text.c_str());
            return kSetupFailed;
        }
        std::string source = message.sourcePath();
        std::string destination = message.destinationPath();
        FSR_LOG(3, "Processing SrcPath=%s, DestPath=%s", source.c_str(), destination.c_str());

        // The newline has to go before the quote, since it stands last: a destination ending in a
        // quote and a newline loses both, while the reverse order would leave the quote. Each step
        // removes one character at most.
        if (endsWith(destination, '\n'))
            destination.pop_back();
        if (destination.empty()) {
            FSR_LOG(-1, "Invalid Map format, empty destination path. Skipping.");
            continue;
        }
        if (endsWith(destination, '"'))
            destination.pop_back();
        // One slash, then one backslash: "C:\docs\/" becomes "C:\docs", while "/a//" keeps one
        // slash. A source of just "/" becomes empty and its pair is skipped.
        if (endsWith(source, '/'))
            source.pop_back();
        if (endsWith(source, '\\'))
            source.pop_back();
        if (source.empty()) {
            FSR_LOG(-1, "Invalid Map format, empty source path. Skipping.");
            continue;
        }
        // Only a folder object that cannot be made ends the set-up. A destination that is no known
        // moniker returns 0 and loses just its own pair.
        if (addPair(source, destination, true, folder, pairs) < 0)
            return kSetupFailed;
    }

    // folder is still null when no destination was moniker encoded, so the callee is then handed a
    // null pointer. It has to run before the reset, which destroys the object.
    ExpandDestMonikers(folder.get(), pairs);
    folder.reset();
    FindLastSyncBackupTime();
    m_initialized = true;
    return kSyncReady;
}

// The unnamed argument only selects this overload. An unreadable or empty file leaves the loop
// without a line, and the result is still kSyncReady. This path does not write the in-progress
// setting.
int CSyncRestorePathMapper::InitSyncRestore(int)
{
    const std::string text = readAgentFile(kSourceDestMapFile);
    std::unique_ptr<WellKnownFolderImpl> folder;
    std::vector<SrcDestMap> pairs;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // Splits at the first dollar sign: "/src$/dst" maps "/src" to "/dst", and further dollar
        // signs belong to the destination. A line without one maps the path to itself.
        const size_t dollar = line.find('$');
        const std::string source = dollar == std::string::npos ? line : line.substr(0, dollar);
        const std::string destination = dollar == std::string::npos ? line : line.substr(dollar + 1);
        FSR_LOG(0, "Read Src=%s, Dest=%s", source.c_str(), destination.c_str());
        // With the task mode off, a source only has its backslashes turned; no leading slash is
        // added and no drive letter changed.
        if (addPair(source, destination, false, folder, pairs) < 0)
            return kSetupFailed;
    }
    ExpandDestMonikers(folder.get(), pairs);
    folder.reset();
    m_preserveModifiedFiles = true;
    return kSyncReady;
}

// Trailing slashes are ignored on both sides, so "/data//" matches a destination "/data"; the size
// test keeps "/" from shrinking to nothing. The comparison is purely textual and resolves neither
// links nor "..".
bool CSyncRestorePathMapper::IsMappedDestinationRoot(const std::string& path) const
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    for (const SrcDestMap& pair : m_mappedPaths) {
        std::string d = pair.destPath;
        while (d.size() > 1 && d.back() == '/')
            d.pop_back();
        if (!d.empty() && d == p)
            return true;
    }
    return false;
}

bool CSyncRestorePathMapper::IsInsideMappedDestination(const std::string& path) const
{
    // Relative paths and paths with ".." are refused at once, because the prefix test below would
    // accept "/home/ann/../bob" as lying under "/home/ann".
    if (path.empty() || path[0] != '/' || hasDotDotComponent(path))
        return false;
    for (const SrcDestMap& pair : m_mappedPaths) {
        std::string d = pair.destPath;
        // An unresolved moniker leaves an empty destination: it covers nothing.
        if (d.empty() || d[0] != '/' || hasDotDotComponent(d))
            continue;
        while (d.size() > 1 && d.back() == '/')
            d.pop_back();
        // The slash at the end makes the match stop at a component: for "/home/ann" the prefix is
        // "/home/ann/", so "/home/ann/x" is inside and "/home/annex" is not. The root already ends
        // in a slash; adding another would give "//" and match no ordinary path.
        const std::string prefix = d == "/" ? d : d + "/";
        // Something other than slashes has to follow the prefix, so "/home/ann//" is the folder
        // itself and not inside it.
        if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
            path.find_first_not_of('/', prefix.size()) != std::string::npos)
            return true;
    }
    return false;
}
