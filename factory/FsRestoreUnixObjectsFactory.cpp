// Set-up, tear-down and the queries of the Unix factory.
#include "factory/FsRestoreUnixObjectsFactory.h"

#include "common/ClientOsIds.h"
#include "common/YbError.h"
#include "control/FqnRestoreUNIX.h"
#include "objects/DakRestoreHandler.h"
#include "objects/FsrObjectsJobState.h"
#include "platform/records/EvEvent.h"
#include "platform/records/LogWriter.h"
#include "platform/records/TaskOptions.h"
#include "platform/records/ZBPlatformInfo.h"
#include "sdmrestore/SyncPathMapper.h"
#include "session/FqnRestore.h"
#include "session/SessionGlobals.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <new>

// One instance per thread. The initial-exec model makes access cheap by using a fixed offset from
// the thread pointer, but a shared library built this way needs room in the static thread storage
// when it is loaded.
[[gnu::tls_model("initial-exec")]] thread_local fileRange_t fileRange;
// Shared by the whole process rather than held by a factory, which is why the constructor has to
// empty it.
std::map<std::string, bool> g_dirMap;
bool g_preserveOwnership = false;

namespace {

const char* const kAgentSection = "FileSystemAgent";

} // namespace

// Turns backslashes into slashes and puts a '/' in front when there is no leading separator:
// "C:\dir\f" becomes "/C:/dir/f". With FSR_OPT_SYNTH_FULL the text is copied unchanged and no
// length limit applies.
bool windowsPathToUnixPath(const char* from, std::string& to, unsigned long options)
{
    const std::string src = from ? from : "";
    to.clear();
    if (options & FSR_OPT_SYNTH_FULL) {
        to = src;
        return true;
    }
    std::string prefix;
    if (src.empty() || (src[0] != '/' && src[0] != '\\'))
        prefix = "/";
    // The added slash counts towards the limit. A path of 1024 bytes passes if it begins with a
    // separator, but needs 1025 and is refused if it does not.
    if (src.size() + prefix.size() <= 1024) {
        to = prefix;
        for (char c : src)
            to.push_back(c == '\\' ? '/' : c);
        return true;
    }
    // On failure the output holds the unconverted source, so the return value must be checked
    // before it is used.
    to = src;
    FSR_LOG(0, "path too long at %d bytes", static_cast<int>(src.size()));
    return false;
}

// Inserts text in front of str[pos]. The caller must provide room for the extra bytes, and pos
// must not lie beyond the terminator. Inserting "b" at 1 into "acd" moves the three bytes "cd" and
// terminator to index 2, giving "abcd".
int insertIntoString(char* str, char* text, int pos)
{
    const size_t len = std::strlen(text);
    // The extra byte takes the terminator along with the tail.
    const size_t tail = std::strlen(str + pos) + 1;
    // Source and target can overlap, so memmove is required, and it must run before the copy below
    // overwrites the tail.
    std::memmove(str + pos + len, str + pos, tail);
    std::memcpy(str + pos, text, len);
    return 1;
}

FsRestoreUnixObjectsFactory::FsRestoreUnixObjectsFactory(char* /*text*/, FSRSrcPath* table, int count, char* destDir,
                                                         unsigned long options, FqnRestore* session)
    : FsRestoreObjectsFactory(table, count, destDir, options), _session(session)
{
    // The coarse clock is the one file times are taken from, so anything made
    // after this point has a change time at or after it.
    clock_gettime(CLOCK_REALTIME_COARSE, &_createdAt);
    _event = new EvEvent();
    // The ancestors a previous job created are no business of this one.
    g_dirMap.clear();
    {
        // The index helper is called with the table lock held here as in the later conversion, so
        // it must not take the lock itself.
        std::unique_lock<std::shared_mutex> lock(_srcTableLock);
        rebuildSourceIndexLocked();
    }

    calculateMkdirLevel();

    // Only silo jobs get this map; for others there is none to release.
    if (_session != nullptr && _session->GetSiloJobFlag()) {
        _siloMountPaths = new (std::nothrow) std::map<uint64_t, CpMMSMountpathInfo>();
        if (_siloMountPaths == nullptr) {
            // A constructor that throws does not get its own destructor run, so the event is
            // deleted by hand. The base is already complete, and its destructor still frees the
            // source table.
            delete _event;
            _event = nullptr;
            throw ClExceptError(FSR_ERR_NO_MEMORY);
        }
    }

    SetGUIFlagForTsolLLabelCheck();

    unsigned int value = 0;
    if (ZBPlatformInfo::getNumber(kAgentSection, "nCreateRawDeviceOnRestore", &value) && value != 0) {
        FSR_LOG(0, "Registry key 'nCreateRawDeviceOnRestore' is set in %s section of registry with value %lu",
                kAgentSection, static_cast<unsigned long>(value));
        _createRawDeviceOnRestore = true;
    }
    FSR_LOG(0, "Raw devices will %sbe restored if required as per restore options",
            _createRawDeviceOnRestore ? " " : "not ");

    // The ownership setting is looked up only when the process is impersonated; otherwise the
    // global keeps its value.
    if (g_impersonated) {
        unsigned int preserve = 0;
        if (ZBPlatformInfo::getNumber(kAgentSection, "nPreserveOwnership", &preserve) && preserve != 0)
            g_preserveOwnership = true;
        FSR_LOG(0, "nPreserveOwnership is %s", g_preserveOwnership ? "enabled" : "disabled");
    }
}

// Releases what this class holds; the base destructor then frees the source table and directory.
// The library handle is tested first because dlclose, unlike delete, does not take null as a
// harmless no-op.
FsRestoreUnixObjectsFactory::~FsRestoreUnixObjectsFactory()
{
    delete _oracleHandler;
    _oracleHandler = nullptr;
    if (_siloMountPaths != nullptr) {
        _siloMountPaths->clear();
        delete _siloMountPaths;
        _siloMountPaths = nullptr;
    }
    if (_mmClientLib != nullptr) {
        dlclose(_mmClientLib);
        _mmClientLib = nullptr;
    }
    delete _event;
    _event = nullptr;
    // A factory without a session keeps its job's state by its address,
    // which the next factory may be given.
    FsrObjectsJobState::releaseForFactory(this);
}

void FsRestoreUnixObjectsFactory::SetGUIFlagForTsolLLabelCheck()
{
    _tsolLabelGuiFlag = false;
    if (_session == nullptr || _session->getJobID() == -1)
        return;
    bool value = false;
    if (SchedularInterfaceNet::GetTaskOptionBoolean(_session->getJobID(), 5, value, 0x4c)) {
        // Stored inverted: the option being on gives false. That equals the value set at the
        // start, so a failed query acts like an option that is on.
        _tsolLabelGuiFlag = !value;
    } else {
        FSR_LOG(0, "Could not get GUI option value indicating whether Trusted solaris label check is to be "
                   "enforced or not.Would be enforced by default");
    }
}

// ---- cross-platform tests ----

bool FsRestoreUnixObjectsFactory::isWindowsClientOS(int id) { return FsrIsWindowsClientOS(id); }

bool FsRestoreUnixObjectsFactory::isNovellCrossRestore(int id)
{
    return (id >= 8 && id <= 13) || id == 31 || id == 32 || id == 41 || id == 99;
}

// More than a query: it also sets the factory's case mode and may reorder the source table. The
// session's mode is checked so that sorting happens only when it differs from what the client
// system needs.
bool FsRestoreUnixObjectsFactory::isWindowsCrossRestore(int clientOSId)
{
    if (isWindowsClientOS(clientOSId)) {
        _caseSensitive = false;
        if (_session != nullptr && _session->isCaseSensitive()) {
            // The seek decisions search the table on the other thread; they
            // wait until it is re-sorted and converted.
            std::unique_lock<std::shared_mutex> lock(_srcTableLock);
            // Sorting and conversion share one lock, so a reader cannot see the table between the
            // two. The index is rebuilt at the end of the conversion, when order and text are both
            // final.
            _session->sortPathnamesCase(_srcPaths);
            convertWindowsSourcePathsLocked();
        }
        return true;
    }
    _caseSensitive = true;
    // Auto-scale index restores keep the order their table came in.
    if (_session != nullptr && !_session->isCaseSensitive() && !_session->IsAutoScaleIndexRestore()) {
        std::unique_lock<std::shared_mutex> lock(_srcTableLock);
        _session->sortPathnames(_srcPaths);
    }
    return false;
}

// Reports an overlong path by throwing instead of returning false, so code after the call can rely
// on a converted path.
void FsRestoreUnixObjectsFactory::convertWindowsPathToUnixPath(const char* from, std::string& to)
{
    if (!windowsPathToUnixPath(from, to, getOptions()))
        throw ClExceptError(FSR_ERR_INVALID_PATH);
}

void FsRestoreUnixObjectsFactory::convertWindowsSourcePaths()
{
    // Takes the lock for callers that do not hold it. A thread that already does must call the
    // Locked form, because a shared_mutex cannot be locked twice by the same thread.
    std::unique_lock<std::shared_mutex> lock(_srcTableLock);
    convertWindowsSourcePathsLocked();
}

// Rewrites the paths inside their existing buffers, so pointers to them stay valid. The caller
// must hold _srcTableLock exclusively.
void FsRestoreUnixObjectsFactory::convertWindowsSourcePathsLocked()
{
    for (int i = 0; i < _numSrcPaths; ++i) {
        if (_srcPaths[i].path == nullptr)
            continue;
        std::string converted;
        // "dir\f" becomes "/dir/f", growing from 5 to 6 bytes, which is the most a conversion can
        // add.
        convertWindowsPathToUnixPath(_srcPaths[i].path, converted);
        // The result is at most one byte longer; the buffers keep 20 spare bytes.
        if (converted.size() <= std::strlen(_srcPaths[i].path) + 1)
            std::memcpy(_srcPaths[i].path, converted.c_str(), converted.size() + 1);
    }
    // The path texts have changed, so an index built from the old ones would no longer match the
    // table.
    rebuildSourceIndexLocked();
}

// ---- queries ----

bool FsRestoreUnixObjectsFactory::IsSyncRestore() { return _session != nullptr && _session->IsSyncRestore(); }

bool FsRestoreUnixObjectsFactory::IsSkiffRestore() { return _session != nullptr && _session->IsSkiffRestore(); }

bool FsRestoreUnixObjectsFactory::IsSkiffSyncRestore()
{
    return _session != nullptr && _session->IsSkiffSyncRestore();
}

bool FsRestoreUnixObjectsFactory::IsHadoopRestore() { return _session != nullptr && _session->IsHadoopRestore(); }

void FsRestoreUnixObjectsFactory::GetRestoreDestinationUIDGID(unsigned long long& uid, unsigned long long& gid)
{
    if (_session == nullptr)
        return;
    // The session takes uint64_t references, which cannot bind to unsigned long long where
    // uint64_t is unsigned long, hence the local copies. Starting them from the arguments keeps
    // the caller's values if the session leaves them alone. Without a session nothing changes.
    uint64_t u = uid;
    uint64_t g = gid;
    _session->GetRestoreDestinationUIDGID(u, g);
    uid = u;
    gid = g;
}

// Null when the job is not a sync restore, so callers have to test the result. IsSyncRestore also
// proves that the session exists before it is used.
CSyncRestorePathMapper* FsRestoreUnixObjectsFactory::syncMapper()
{
    return IsSyncRestore() ? _session->GetSyncPathMapper() : nullptr;
}

bool FsRestoreUnixObjectsFactory::ShouldPreserveModifiedFilesForSync()
{
    CSyncRestorePathMapper* mapper = syncMapper();
    return mapper != nullptr && mapper->ShouldPreserveModifiedFiles();
}

unsigned long long FsRestoreUnixObjectsFactory::GetLastSyncBackupTime()
{
    CSyncRestorePathMapper* mapper = syncMapper();
    // Without a mapper the answer is the fixed value 65535, not 0.
    return mapper != nullptr ? mapper->GetLastSyncBackupTime() : 65535;
}

void FsRestoreUnixObjectsFactory::GetCurrentUserAndGroup(UserGroupID* ids)
{
    if (ids == nullptr)
        return;
    // Set first, so that the caller gets 0 and 0 when there is no mapper. The lookup uses
    // _toBasePath, so that has to hold the current item's path before this is called.
    ids->set(0, 0);
    if (CSyncRestorePathMapper* mapper = syncMapper())
        mapper->GetUserAndGroupIDForPath(_toBasePath, *ids);
    FSR_LOG(30, "Using uid=[%d] gid=[%d] for currentMappedPath=[%s]", static_cast<int>(ids->getUID()),
            static_cast<int>(ids->getGID()), _toBasePath.c_str());
}

bool FsRestoreUnixObjectsFactory::ShouldResetOwnershipForLaptop()
{
    // The three restore kinds are excluded one by one, so ownership is reset only for other
    // restores on a personal workstation client.
    return _session != nullptr && _session->isRunningOnPersonalWorstationClient() && !IsSkiffRestore() &&
           !IsSyncRestore() && !IsSkiffSyncRestore();
}

// Without a handler nothing is consumed: the result is 0 and buffer and length stay as they were.
long long FsRestoreUnixObjectsFactory::writeToDataHandler(const int& fd, void** buffer, long long& length)
{
    return _oracleHandler ? _oracleHandler->writeToDataHandler(fd, buffer, length) : 0;
}

int FsRestoreUnixObjectsFactory::finalizeData(const int& fd, void** buffer, long long& length)
{
    if (_oracleHandler == nullptr)
        return 0;
    const int rc = _oracleHandler->finalizeData(fd, buffer, length);
    // A negative result is logged here and still returned, so the caller has to act on it. A
    // missing handler counts as 0, not as an error.
    if (rc < 0)
        FSR_LOG(-1, "finalizeData failed, error=%d", rc);
    return rc;
}

// With a handler its verdict replaces the caller's; without one the caller's own success value
// comes back unchanged.
bool FsRestoreUnixObjectsFactory::finalizeFile(bool success)
{
    return _oracleHandler ? _oracleHandler->finalize(success) : success;
}
