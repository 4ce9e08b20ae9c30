// The seek decision of Unix file-system backup sets: where an item would be
// restored, what stands there now, and whether the job's overwrite options
// let the destination copy stand.
#include "sdmrestore/SeekDecisionUnixFS.h"

#include "common/YbError.h"
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "platform/records/EvEvent.h"
#include "platform/volumes/FileShareAutoMount.h"
#include "platform/volumes/KJHSM.h"
#include "platform/records/LogWriter.h"
#include "platform/records/ZBPlatformInfo.h"
#include "platform/host/ZbPathScope.h"
#include "session/FqnRestore.h"

#include <sys/stat.h>

#include <fstream>
#include <memory>

namespace {
const char kSection[] = "FileSystemAgent";
const char* yesNo(bool b) { return b ? "Yes" : "No"; }
}  // namespace

SeekDecisionUnixFS::SeekDecisionUnixFS() = default;
SeekDecisionUnixFS::~SeekDecisionUnixFS() = default;

// The base init has to run first, because the steps after it read m_sink and m_factory, which this
// class does not set itself. The result of readRegistryHook is not checked, so a missing sink does
// not make init fail.
int SeekDecisionUnixFS::init(FsRestoreObjectsFactory* factory, FqnRestore* session, EvEvent* sink,
                             bool replayDeletes, CTimeStamp* lastBackupTime)
{
    if (factory == nullptr || session == nullptr)
        return 0;
    if (SeekDecisionBase::init(factory, session, sink, replayDeletes, lastBackupTime) == 0)
        return 0;
    readRegistryHook();
    loadFilesToTraceList();
    loadJobOptions();
    return 1;
}

int SeekDecisionUnixFS::readRegistryHook()
{
    // Without a sink m_optimisationAvailable is left as it was; this method switches it on only
    // past this point.
    if (m_sink == nullptr)
        return -1;
    m_optimisationAvailable = true;
    unsigned long disabled = 0;
    // A missing setting leaves the optimisation on; only a value that is present and non-zero
    // turns it off.
    if (ZBPlatformInfo::getNumber(kSection, "bDisableSeekOptimization", disabled) && disabled != 0) {
        m_optimisationAvailable = false;
        m_sink->Debug("SeekDecisionUnixFS::readRegistryHook", "Seek optimization is disabled as per the registry settings");
    }
    return 1;
}

void SeekDecisionUnixFS::loadFilesToTraceList()
{
    if (m_sink == nullptr)
        return;
    std::string name;
    if (!ZBPlatformInfo::getString(kSection, "SeekOptiTraceListFileName", name) || name.empty())
        return;
    std::ifstream in(name);
    std::string line;
    // Each non-empty line becomes one entry, kept exactly as written because entries are later
    // compared with the whole path. A file that cannot be opened adds nothing.
    while (in && std::getline(in, line))
        if (!line.empty())
            m_traceList.push_back(line);
}

// Takes the options over once, at init, so the decisions do not see later changes to them in the
// factory. It dereferences m_factory without a test and relies on init having refused a null one.
void SeekDecisionUnixFS::loadJobOptions()
{
    m_bOverwriteStubsOnly = m_factory->getOverwriteStubsOnlyOption();
    m_bRestoreOnlyIfExists = m_factory->getRestoreOnlyIfExistsOption();
    m_bIndexCacheRestore = (m_factory->getOptions() & FSR_OPT_INDEX_CACHE) != 0;
    m_bDonotOverwrite = m_factory->getDoNotOverwriteOption();
    m_bUnconditionalOverwrite = (m_factory->getOptions() & FSR_OPT_UNCONDITIONAL_OVERWRITE) != 0;
}

void SeekDecisionUnixFS::enableTracingIfNecessary(const char* path)
{
    // Cleared for each item, so that tracing of the previous one does not carry over; trace stays
    // silent while the name is empty.
    m_tracedItem.clear();
    if (m_traceList.empty() || path == nullptr || *path == '\0')
        return;
    // The wildcard counts only as the first entry of the list; further down, "*" is compared like
    // an ordinary path.
    if (m_traceList.front() == "*") {
        m_tracedItem = path;
    } else {
        for (const std::string& entry : m_traceList)
            if (entry == path) {
                m_tracedItem = entry;
                break;
            }
    }
    if (!m_tracedItem.empty())
        trace("SeekDecisionUnixFS::enableTracingIfNecessary", "Tracing backup file [%s]", m_tracedItem.c_str());
}

void SeekDecisionUnixFS::GetRestoredPath(std::string& out) { out = m_restoredPath; }
void SeekDecisionUnixFS::SetRestoredPath(const std::string& path) { m_restoredPath = path; }
bool SeekDecisionUnixFS::isSeekOptimizationAvailable() { return m_optimisationAvailable; }
// Both hooks answer false here, so neither changes a decision. Their place in
// shouldFileBeRestoredPrivate matters: "never" is asked before the restore options are looked at,
// "always" after them.
bool SeekDecisionUnixFS::shouldFileNeverBeRestored(const char*, bool) { return false; }
bool SeekDecisionUnixFS::shouldFileAlwaysBeRestored(const char*, bool) { return false; }

void SeekDecisionUnixFS::printStats()
{
    if (m_sink == nullptr)
        return;
    m_sink->Debug("SeekDecisionUnixFS::printStats", "Number of files skipped by SEEK optimization=[%llu]",
                  static_cast<unsigned long long>(m_filesSkipped));
    if (m_replayDeletes)
        m_sink->Debug("SeekDecisionUnixFS::printStats", "Number of files deleted by SEEK optimization=[%llu]",
                      static_cast<unsigned long long>(m_deletedCount));
}

// The shorter forms pass on to the one with five arguments. The zero they fill in for ctime means
// that no change time is compared.
int SeekDecisionUnixFS::shouldFileBeRestored(const char* path, unsigned long mtime, unsigned long long flags)
{
    return shouldFileBeRestored(path, mtime, flags, 0UL);
}

int SeekDecisionUnixFS::shouldFileBeRestored(const char* path, unsigned long mtime, unsigned long long flags,
                                             unsigned long version)
{
    return shouldFileBeRestored(path, mtime, flags, version, 0UL);
}

int SeekDecisionUnixFS::shouldFileBeRestored(const char* path, unsigned long mtime, unsigned long long flags,
                                             unsigned long version, unsigned long ctime)
{
    // The decision is wrapped so that the skip count has one place: each answer of 0 adds one,
    // whatever the reason, including a rejected mapping.
    const int answer = shouldFileBeRestoredPrivate(path, mtime, flags, version, ctime);
    if (answer == 0)
        ++m_filesSkipped;
    return answer;
}

// Returns 1 when the item must be read and 0 when it can be skipped. When the destination cannot
// be determined, the answer is 1, so the item is read rather than lost; a rejected mapping is the
// exception and skips it.
int SeekDecisionUnixFS::shouldFileBeRestoredPrivate(const char* path, unsigned long mtime, unsigned long long flags,
                                                    unsigned long version, unsigned long ctime)
{
    static const char* fn = "SeekDecisionUnixFS::shouldFileBeRestoredPrivate";
    // This is the default reason, overwritten by later steps that know better. It is set even if
    // the answer becomes 1, so it has meaning only after a 0.
    m_skipReason = FSR_SEEK_SKIP_DISK_NEWER;
    m_restoredPath.clear();
    if (path == nullptr || *path == '\0')
        return 1;
    enableTracingIfNecessary(path);
    if (!m_optimisationAvailable) {
        trace(fn, "SEEK msg for [%s] goes to the MA as optimization is disabled", m_tracedItem.c_str());
        return 1;
    }
    const bool isDir = (flags & SEEK_ARCHIVE_DIR) != 0;
    // These entries leave before a destination is computed, so GetRestoredPath yields an empty
    // path for them.
    if (flags & (SEEK_ARCHIVE_HARD_LINK | SEEK_ARCHIVE_LONG_PATH)) {
        trace(fn, "SEEK msg for [%s] goes to the MA for %s", m_tracedItem.c_str(),
              (flags & SEEK_ARCHIVE_HARD_LINK) ? "HLINK" : "Long path");
        return 1;
    }
    trace(fn, "[%s] bHlink [%s] bLongPath [%s]", m_tracedItem.c_str(), yesNo(false), yesNo(false));

    std::string destination;
    // A mapped path is used as it stands, without the version and suffix changes of
    // computeRestoredPath. Without a mapping, or when the path is not in it, computeRestoredPath
    // supplies the destination. On a rejection computeMappedPath has already set the skip reason.
    const int r = computeMappedPath(path, &destination);
    if (r == kMappingRejected) {
        trace(fn, "Discarding SEEK msg for [%s] according to the restore map file", m_tracedItem.c_str());
        return 0;
    }
    if ((r == kNoMapping || r == kNotMapped) && !computeRestoredPath(path, isDir, &destination, version))
        return 1;
    // Stored before the remaining checks, so the caller can fetch the destination whether the item
    // is read or skipped.
    SetRestoredPath(destination);
    if (shouldFileNeverBeRestored(destination.c_str(), isDir))
        return 0;
    if (disableSeekOptimizationBasedOnRestoreOptions())
        return 1;
    if (shouldFileAlwaysBeRestored(destination.c_str(), isDir))
        return 1;
    return shouldFileBeRestoredBasedOnJobOptions(destination.c_str(), mtime, isDir, ctime) ? 1 : 0;
}

// Separates "no mapping in use" from "path not in the mapping", though shouldFileBeRestoredPrivate
// treats both alike. The output is written only for kMapped. m_factory must be set, so init has to
// come first.
int SeekDecisionUnixFS::computeMappedPath(const char* path, std::string* out)
{
    if (path == nullptr || *path == '\0')
        return kNotMapped;
    if (!m_factory->isFileMappingEnabled())
        return kNoMapping;
    try {
        std::string converted;
        m_factory->convertWindowsPathToUnixPath(path, converted);
        std::string mapped;
        if (!m_factory->getMappingPath(mapped, converted))
            return kNotMapped;
        // A pair whose destination did not resolve must not read as the
        // root: its items fail as the factory fails them.
        if (mapped.empty()) {
            m_skipReason = FSR_ERR_MAPPED_EMPTY;
            return kMappingRejected;
        }
        if (out != nullptr)
            *out = mapped;
        return kMapped;
    } catch (const ClExceptError& e) {
        // An error thrown during conversion or lookup turns into a skip, and its code becomes the
        // reason the caller reads from GetSkipReason.
        m_skipReason = e.getErrCode();
        return kMappingRejected;
    }
}

// Gives the path an item would be restored to, or false with an empty output when none can be
// found; the caller then has the item read.
bool SeekDecisionUnixFS::computeRestoredPath(const char* path, bool isDir, std::string* out, unsigned long version)
{
    static const char* fn = "SeekDecisionUnixFS::computeRestoredPath";
    if (out == nullptr)
        return false;
    out->clear();
    if (m_factory == nullptr || path == nullptr)
        return false;
    const unsigned long options = m_factory->getOptions();
    // Translation is needed when the destination can differ from the source: out of place, for a
    // silo job or with shares to mount. Otherwise, and for a synthetic full whatever else is set,
    // the path is taken unchanged.
    const bool translate = !(options & FSR_OPT_SYNTH_FULL) &&
                           ((options & FSR_OPT_OUT_OF_PLACE) || (m_session && m_session->GetSiloJobFlag()) ||
                            (m_session && m_session->ShouldAutoMountAnyShare()));
    if (translate) {
        try {
            std::string converted;
            m_factory->convertWindowsPathToUnixPath(path, converted);
            std::string destination;
            if (!(m_session && m_session->ShouldAutoMountShare())) {
                m_factory->translatePathname(destination, converted, nullptr, isDir ? 0x4000 : 0x8000);
            } else {
                // An item of a share mounted for the job lies below its mount
                // point; one the manager cannot place has no destination here,
                // and stream processing decides.
                FileShareAutoMountManager* manager = m_session->GetAutoMountManager();
                // A result equal to the input counts as not placed, just like an error or a
                // missing manager, so an untranslated path is not mistaken for the destination.
                if (manager == nullptr || manager->translatePath(destination, converted).IsError() ||
                    destination == converted)
                    destination.clear();
            }
            if (destination.empty()) {
                trace(fn, "SEEK msg for file [%s] goes to the MA as the restore path cannot be computed(1)",
                      m_tracedItem.c_str());
                return false;
            }
            *out = destination;
        } catch (const ClExceptError&) {
            trace(fn, "SEEK msg for file [%s] goes to the MA as the restore path cannot be computed(2)",
                  m_tracedItem.c_str());
            out->clear();
            return false;
        }
    } else {
        *out = path;
    }
    // Only files get the version and suffix changes, and only after translation, so that the later
    // look at the disk uses the final name. Directories keep theirs.
    if (!isDir && m_session != nullptr) {
        m_session->UpdatePathBasedOnFileVersion(static_cast<uint32_t>(version), *out);
        m_session->UpdatePathBasedOnRestoreSuffix(*out);
    }
    return true;
}

// True means that the item is read without comparing it with the disk. A live sync restore is
// tested first and so keeps the optimisation even with one of the two options below set.
bool SeekDecisionUnixFS::disableSeekOptimizationBasedOnRestoreOptions()
{
    static const char* fn = "SeekDecisionUnixFS::disableSeekOptimizationBasedOnRestoreOptions";
    if (m_session != nullptr && m_session->IsLiveSyncRestore())
        return false;
    if (m_factory->getRestoreDataNotStubOption()) {
        trace(fn, "SEEK msg for [%s] goes to the MA as optimization for no stub restore option is not available",
              m_tracedItem.c_str());
        return true;
    }
    if (m_factory->getOptions() & FSR_OPT_ACL_ONLY) {
        trace(fn, "SEEK msg for [%s] goes to the MA as the option to restore just ACLs has been selected",
              m_tracedItem.c_str());
        return true;
    }
    return false;
}

// The final comparison with the disk: true means read. The order of the checks decides which
// option wins, and each false sets its own skip reason first.
bool SeekDecisionUnixFS::shouldFileBeRestoredBasedOnJobOptions(const char* destPath, unsigned long mtime, bool isDir,
                                                               unsigned long ctime)
{
    static const char* fn = "SeekDecisionUnixFS::shouldFileBeRestoredBasedOnJobOptions";
    // These values stand when there is no scope or lstat fails: the item counts as absent and not
    // newer, so an ordinary file is read unless the only-if-exists option discards it.
    bool present = false;
    bool newOnDisk = false;
    bool plainFile = true;
    // The destination is looked at as the restore object will reach it:
    // through the job's scope, never through a link at its name.
    struct stat st;
    ZbPathScope* scope = jobScope();
    if (m_session != nullptr && scope != nullptr && scope->lstat(destPath, &st) == 0) {
        present = true;
        plainFile = S_ISREG(st.st_mode);
        // Equal times count as new: a backup mtime of 1000 against 1000 on disk allows a skip,
        // 1001 does not. The signed casts keep a disk time before 1970 negative instead of turning
        // it into a huge number.
        newOnDisk = static_cast<long long>(mtime) <= static_cast<long long>(st.st_mtime);
        // The change time can only withdraw the skip. With equal mtimes, a backup ctime of 1500
        // and a disk ctime of 1200 mean the item is read; a ctime of 0 leaves the mtime result
        // alone.
        if (newOnDisk && ctime != 0 && static_cast<long long>(st.st_ctime) < static_cast<long long>(ctime))
            newOnDisk = false;
    }

    bool unconditional = m_bUnconditionalOverwrite;
    // In stubs-only mode the stub test replaces the unconditional option, so a file that is not a
    // stub loses it even if the job set it. Without an HSM context or a driver for the file, the
    // job's option stands.
    if (m_bOverwriteStubsOnly && m_session != nullptr && m_session->GetHSMContext() != nullptr) {
        std::unique_ptr<KJHSMLowLevelDriverless> hsm(m_session->GetHSMContext()->getByFileName(destPath));
        if (hsm)
            unconditional = hsm->isStub(destPath) == 1;
    }

    // Applies to directories as well as files. Stubs-only and index cache restores are exempt and
    // go on to the checks below.
    if (!m_bOverwriteStubsOnly && m_bRestoreOnlyIfExists && !present && !m_bIndexCacheRestore) {
        trace(fn, "Discarding SEEK msg for [%s] as it is not present and the option to restore only existing files has "
                  "been selected", destPath);
        m_skipReason = FSR_SEEK_SKIP_ABSENT;
        return false;
    }
    // A link or a special file where a file is to go: the restore object
    // decides what becomes of it.
    if (present && !isDir && !plainFile) {
        trace(fn, "SEEK msg for [%s] goes to the MA as the destination is not a regular file", destPath);
        return true;
    }
    if (!m_bOverwriteStubsOnly && m_bDonotOverwrite && !isDir && present) {
        trace(fn, "Discarding SEEK msg for [%s] as it is present and the option to overwrite is disabled", destPath);
        m_skipReason = FSR_SEEK_SKIP_DISK_NEWER;
        return false;
    }
    // Directories are read whatever their times. For files, age counts only outside stubs-only
    // mode; within it, just the unconditional flag set above lets a file through here.
    if (isDir || unconditional || (!m_bOverwriteStubsOnly && !newOnDisk)) {
        trace(fn, "m_bOverwriteStubsOnly : %d m_bRestoreOnlyIfExists : %d m_bIndexCacheRestore : %d m_bDonotOverwrite : "
                  "%d isFilePresent : %d m_bUnconditionalOverwrite : %d isFileOnDiskNew : %d",
              m_bOverwriteStubsOnly, m_bRestoreOnlyIfExists, m_bIndexCacheRestore, m_bDonotOverwrite, present,
              unconditional, newOnDisk);
        trace(fn, "SEEK msg for [%s] goes to the MA", destPath);
        return true;
    }
    trace(fn, "Discarding SEEK msg for [%s] as disk version is newerand the option to restore only existing files has "
              "been selected", destPath);
    // Also reached in stubs-only mode by a file whose unconditional flag is off, so this reason
    // does not prove that the disk copy is newer.
    m_skipReason = FSR_SEEK_SKIP_DISK_NEWER;
    return false;
}
