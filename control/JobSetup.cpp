// Job setup: the set-parameters and source-path handlers, the prevent-
// overwrite check, destination ownership and the restart checkpoint.
#include "session/FqnRestore.h"

#include "archive/FsRestoreArchive.h"
#include "common/PathText.h"
#include "common/YbError.h"
#include "common/YbString.h"
#include "control/FqnRestoreUNIX.h"
#include "control/FsRestoreRestart.h"
#include "platform/apps/AppManager.h"
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "platform/records/EvEvent.h"
#include "platform/records/JobClient.h"
#include "platform/volumes/KJHSM.h"
#include "platform/records/LogWriter.h"
#include "platform/proxy/ProxyRestore.h"
#include "platform/apps/RedirectMap.h"
#include "stream/AppTypeRewrites.h"
#include "platform/records/StoreResults.h"
#include "platform/records/TaskOptions.h"
#include "platform/apps/ZBClient.h"
#include "platform/records/ZBPlatformInfo.h"
#include "platform/host/ZbPathScope.h"
#include "sdmrestore/SyncPathMapper.h"
#include "session/FsRestoreStatistics.h"
#include "session/SessionGlobals.h"

#include <dirent.h>
#include <fcntl.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// More source paths than any job sends; keeps the table allocation sane
// whatever the peer says.
constexpr uint64_t kMaxSourcePaths = 1000000;

// One flag for the whole process, not one per session.
std::atomic<bool> createHookFile{true};

// Order of the source table: path element by element, bytewise, a path
// before the paths below it. A total order, so the sort is well defined.
int comparePathElements(const char* a, const char* b)
{
    // Each round compares one element. Runs of slashes are skipped, so "/a//b" equals "/a/b".
    // Going by element matters for names such as "/a/b" and "/a-b": plain strcmp puts "/a-b" first
    // because '-' sorts before '/', which would separate "/a" from the paths below it. Here "a" is
    // compared with "a-b", the first byte is equal, the shorter element wins, and "/a/b" comes
    // first.
    for (;;) {
        while (*a == '/')
            ++a;
        while (*b == '/')
            ++b;
        // At least one path is used up. Both ended gives 0 - 0 = 0, only a ended gives 0 - 1 = -1,
        // only b ended gives 1 - 0 = 1.
        if (*a == '\0' || *b == '\0')
            return (*a == '\0' ? 0 : 1) - (*b == '\0' ? 0 : 1);
        const char* ea = std::strchr(a, '/');
        const char* eb = std::strchr(b, '/');
        size_t la = ea ? static_cast<size_t>(ea - a) : std::strlen(a);
        size_t lb = eb ? static_cast<size_t>(eb - b) : std::strlen(b);
        int c = std::memcmp(a, b, std::min(la, lb));
        if (c != 0)
            return c < 0 ? -1 : 1;
        if (la != lb)
            return la < lb ? -1 : 1;
        a += la;
        b += lb;
    }
}

// The factory's order of source-table entries, as a total order (see above).
int comparePathEntries(const void* a, const void* b)
{
    // Unlike cmpFunc, this reads the paths without a null check, so the entries must be filled.
    // OnMsgSrcPath calls completeSourceTable only after each slot has received its copy.
    return comparePathElements(static_cast<const FSRSrcPath*>(a)->path, static_cast<const FSRSrcPath*>(b)->path);
}

bool endsWithNoCase(const std::string& s, const char* suffix)
{
    return FXString::MatchRightNoCase(s, suffix);
}

// A null or empty directory gives an empty name, which both callers take to mean that there is no
// hook file to look for or create. "/r" and "/r/" give the same name, as the slash is added only
// where it is missing.
std::string hookFilePath(const char* dir)
{
    std::string d = dir ? dir : "";
    if (d.empty())
        return d;
    if (d.back() != '/')
        d += '/';
    return d + "SkipPreventOverwriteOnRestart";
}

}  // namespace

// Null text is copied as an empty string, so a null result means only that the allocation failed.
// The buffer comes from malloc and must be released with free. It has 20 bytes beyond the text:
// the terminator and 19 spare ones.
char* myStrdup(const char* text)
{
    size_t len = text ? std::strlen(text) : 0;
    char* copy = static_cast<char*>(std::malloc(len + 20));
    if (copy == nullptr) {
        FSR_LOG(-1, "not enough memory for %d bytes", static_cast<int>(len));
        return nullptr;
    }
    std::memcpy(copy, text ? text : "", len + 1);
    return copy;
}

// Bytewise order of the whole path string. A null path counts as an empty one, so slots still
// zeroed by calloc would sort to the front.
int FqnRestore::cmpFunc(const void* a, const void* b)
{
    const FSRSrcPath* pa = static_cast<const FSRSrcPath*>(a);
    const FSRSrcPath* pb = static_cast<const FSRSrcPath*>(b);
    return std::strcmp(pa->path ? pa->path : "", pb->path ? pb->path : "");
}

int FqnRestore::cmpFuncCase(const void* a, const void* b)
{
    const FSRSrcPath* pa = static_cast<const FSRSrcPath*>(a);
    const FSRSrcPath* pb = static_cast<const FSRSrcPath*>(b);
    return strcasecmp(pa->path ? pa->path : "", pb->path ? pb->path : "");
}

// The entry count is taken from m_setParams, not from the caller, so the table must hold
// numSrcPaths entries. m_caseSensitive is recorded even when there is nothing to sort.
void FqnRestore::sortPathnames(FSRSrcPath* table)
{
    m_caseSensitive = true;
    if (table && m_setParams && m_setParams->numSrcPaths > 1)
        std::qsort(table, m_setParams->numSrcPaths, sizeof(FSRSrcPath), &FqnRestore::cmpFunc);
}

void FqnRestore::sortPathnamesCase(FSRSrcPath* table)
{
    m_caseSensitive = false;
    if (table && m_setParams && m_setParams->numSrcPaths > 1)
        std::qsort(table, m_setParams->numSrcPaths, sizeof(FSRSrcPath), &FqnRestore::cmpFuncCase);
}

// ---- set-parameters ----

bool FqnRestore::OnMsgSetParams(FSRSetParams* received)
{
    // The order of steps matters: refusals that must leave the job untouched come first, then the
    // merge, the destination checks, the source table, the results and archive objects, and last
    // the task options. From the merge on, a false return leaves the received options and
    // destination in m_setParams.
    if (received == nullptr)
        return false;
    const char* receivedDest = received->destPath ? received->destPath : "";
    FSR_LOG(0, "Options=%lx, numSrcPaths=%lu, destDir='%s'", static_cast<unsigned long>(received->options),
            static_cast<unsigned long>(received->numSrcPaths), receivedDest);

    // A message that is refused leaves the job as it was: the checks come
    // before the merge.
    if (received->numSrcPaths > kMaxSourcePaths) {
        FSR_LOG(-1, "Refusing %lu source paths (at most %lu)", static_cast<unsigned long>(received->numSrcPaths),
                static_cast<unsigned long>(kMaxSourcePaths));
        setFailureReason("Restore: Wrong parameters for the job. Possible mismatched version of Vovivodo or "
                         "corrupted install.");
        terminateOnFatalError();
        return false;
    }
    // Replacing the count or the table now would invalidate slots already filled or the pointer
    // the factory holds. A repeated message before the first source path is still accepted, and a
    // count other than zero then gets a fresh table.
    if (m_factory != nullptr || m_srcPathsReceived > 0) {
        // The source table belongs to the job's one factory from its first use on.
        FSR_LOG(-1, "Ignoring a second FSR_MSG_SET_PARAMS after the source paths began");
        return false;
    }
    // Options accumulate: a bit that was set before stays set even if this message lacks it. The
    // path count is replaced.
    m_setParams->options |= received->options;
    m_setParams->numSrcPaths = received->numSrcPaths;

    // The destination is normalised once (leading blanks trimmed, backslashes
    // as slashes); every check below and the restore itself use this copy.
    const char* trimmed = receivedDest;
    while (*trimmed == ' ')
        ++trimmed;
    std::string dest = trimmed;
    std::replace(dest.begin(), dest.end(), '\\', '/');
    std::free(m_setParams->destPath);
    m_setParams->destPath = strdup(dest.c_str());
    m_destPathMap[0] = dest;

    // A job that needs what this client cannot do stops here, before it
    // writes anything.
    if (refuseUnreadableTask() || refuseUnavailableRoad())
        return false;

    // A share destination is mounted and restored into, never taken as a
    // local path (AutoMountSetup.cpp).
    if (!setUpAutoMount(trimmed))
        return false;
    // The mount step may have put another path into m_setParams, so the local copy is taken again.
    // The checks below have to look at the directory that is written to.
    dest = m_setParams->destPath;

    // The restore reaches an out-of-place destination from "/" a name at a
    // time and follows a link on the way only when root or the job's user
    // owns it in a directory no one else can write: a destination that
    // another user turned into a link fails here, before anything is made.
    if ((m_setParams->options & 0x8) && !dest.empty()) {
        // Links are judged against the user who will do the writing: the job's user under
        // impersonation, otherwise the effective user of the process.
        const uid_t writer = m_impersonating ? uPwd.pw_uid : ::geteuid();
        std::string link;
        if (!ZbPathScope::reachableFromRoot(dest, writer, link)) {
            refuseRoad("Restore: The destination [" + dest + "] is reached through the link [" + link +
                       "], which is not followed: only links of root or of the job's user, in a directory no "
                       "one else can write, are.");
            return false;
        }
    }

    // On the destination the restore writes to, not on the text as received.
    m_unix->CheckIfDestinationIsGluster(dest);
    // This is a snapshot. Bits added to m_setParams->options further down, such as 0x2000000 and
    // 0x4, do not appear in it.
    const uint64_t options = m_setParams->options;
    // For a synthetic full job this is not the last word: the 0x200 branch below sets
    // m_failOnSeekFailure again.
    if (options & 0x4000000) {
        m_failOnSeekFailure = 0;
        FSR_LOG(0, "Index reconstruction option set, restore would continue if seek failures happen.");
    }
    m_unix->m_bAclOnlyRestore = (options & 0x8000000) != 0;

    // The cheap option tests come first, so the destination is examined only for out-of-place jobs
    // that are neither an index cache restore (0x100) nor a synthetic full (0x200). It has to
    // happen before this attempt writes there, or its own files would make the directory look
    // occupied.
    if ((options & 0x8) && !(options & 0x100) && !(options & 0x200) && IsPreventOverwriteFailJob(dest.c_str())) {
        const char* destMachine = m_initData->destMachine ? m_initData->destMachine : "";
        *m_event << dest << destMachine;
        m_event->MajorEvent(0x17000078, 0, 0);
        setFailureReason("Restore: Destination directory is not empty.");
        if (m_jobClientReady) {
            *m_jobClient << dest << destMachine;
            m_jobClient->setPendingCause(0x17000078);
        }
        sendMsgToFIR(FSR_MSG_JOB_FAILURE);
        terminateOnFatalError();
        return false;
    }

    // Only a client with an HSM layer has stubs to probe for.
    if (FsrIsUnixFileSystemAppType(getAppType()) && m_hsmContext && KJHSMLowLevelCtx::hasProvider() &&
        m_hsmContext->getuseDriver() == 2 && (options & 0x8)) {
        if (m_hsmDriverlessObject == nullptr)
            m_hsmDriverlessObject = m_hsmContext->getByFileName(dest);
        // Not fatal: the job goes on, and m_stubSupportByPath gets no entry for this destination.
        if (m_hsmDriverlessObject == nullptr)
            FSR_LOG(-1, "Error creating HVR object for %s", dest.c_str());
        else
            m_stubSupportByPath[dest] = m_hsmDriverlessObject->isHVRFSforInPlaceRestore(dest) != 0;
    }

    if (!checkRestoreUserAccess(dest.c_str()))
        return false;

    if (m_setParams->numSrcPaths != 0) {
        // Freeing the array alone is enough, because no source path has been accepted yet and so
        // no entry owns a string. calloc leaves the new entries with null paths until OnMsgSrcPath
        // fills them.
        std::free(m_srcPaths);
        m_srcPaths = static_cast<FSRSrcPath*>(std::calloc(m_setParams->numSrcPaths, sizeof(FSRSrcPath)));
        if (m_srcPaths == nullptr) {
            m_event->CriticalEvent(0x1c000082, 0, 0);
            FSR_LOG(-1, "Could not alloc memory for restore pathnames");
            setFailureReason("Restore: Insufficient memory for process execution.");
            if (m_jobClientReady)
                m_jobClient->setPendingCause(0x1c000082);
            return false;
        }
        m_srcPathFilled.assign(m_setParams->numSrcPaths, false);
    }

    if ((IsSolrCloudRestore() || IsSolrDBRestore()) && !SetUpSolrRestoreForJob())
        return false;

    // Index cache and synthetic full jobs get no results object here, so code that uses m_results
    // has to allow for null, as CreateSkipPreventOverwriteOnRestartFile does.
    if (m_results == nullptr && !(options & 0x100) && !(options & 0x200)) {
        m_results = new (std::nothrow)
            StoreResults(static_cast<uint32_t>(m_initData->fenwoldNumber), m_initData->jobId, true, nullptr);
        if (m_results == nullptr) {
            m_event->CriticalEvent(0x1c000082, 0, 0);
            FSR_LOG(-1, "Could not alloc memory for StoreResults object");
            setFailureReason("Restore: Insufficient memory for process execution.");
            if (m_jobClientReady)
                m_jobClient->setPendingCause(0x1c000082);
            return false;
        }
        openResultsFile();
    }

    if (m_archive == nullptr) {
        FSR_LOG(-1, "_archive object is not allocated in OnMsgSetParams");
        return false;
    }
    // The archive has its own set of bits, not those of the job: job bit 0x200 becomes 0x2 and
    // 0x100 becomes 0x4. A synthetic full without raw device data, for example, ends up with 0x2 |
    // 0x10 = 0x12. The bits are collected first and handed over in one setOptions call.
    uint64_t archiveOptions = 0;
    if (options & 0x200) {
        archiveOptions = 0x2;
        // Decides the seek policy afresh, overriding what the index reconstruction option chose
        // above.
        if (!ignoreSynthFullErrors()) {
            m_failOnSeekFailure = 1;
            FSR_LOG(0, "Synthetic full will fail if any seek failures occur");
        } else {
            m_failOnSeekFailure = 0;
            FSR_LOG(0, "Synthetic full will ignore any seek failures that might occur");
        }
    }
    if (options & 0x100)
        archiveOptions |= 0x4;
    if (restoreDataInRawDev == 0) {
        FSR_LOG(2, "Setting the compatibilityOptions - SEND_NO_RAW_DEVICE_DATA");
        archiveOptions |= 0x10;
    }
    if (m_unix->m_bAclOnlyRestore) {
        m_event->Debug("FqnRestore::OnMsgSetParams", "Setting the compatibilityOptions - ACL_ONLY_RESTORE_FOR_FS ");
        archiveOptions |= 0x80;
    }
    m_archive->setOptions(archiveOptions);

    if (!(options & 0x100) && !(options & 0x200)) {
        bool silo = false;
        if (!SchedularInterfaceNet::GetTaskOptionBoolean(m_initData->jobId, 7, silo, 0x3f)) {
            FSR_LOG(0, "Failed to get the option string from the DB to check whether the restore is SILO or not");
            // A failed query counts as "no", whatever it left in the variable, and the backup set
            // then gets to decide.
            silo = false;
        }
        if (silo) {
            // The task option settles the matter, so checkBackupSetOfJob is not called. Its
            // personal workstation probe is skipped too, and m_personalWorkstation keeps the value
            // it had.
            m_siloJob = true;
            FSR_LOG(0, "Restore is SILO");
        } else {
            checkBackupSetOfJob();
        }
    }

    // The shared pointer is held in a local so that the record outlives the reference taken from
    // it on the next line.
    const std::shared_ptr<EvRstTask> taskRecord = restoreTask();
    const EvRstTask& task = *taskRecord;
    std::string mountOptions;
    if (task.getOptionString(0x40c24f9b, mountOptions) == 0) {
        // Share credentials are part of the mount options.
        FSR_LOG(0, "MountOptions=[%s]", FsrMaskSecretOptions(mountOptions).c_str());
        m_unix->SetAutoMountOptions(mountOptions);
    } else {
        FSR_LOG(0, "FILERSTOPTION_SHARE_MOUNT_OPTIONS not set");
    }
    EvRstTask::JobOption jobOption = task.getJobOption();
    // An explicit destination type takes precedence. The cloud kind is looked at only without one,
    // and if neither applies m_nDestAppType keeps its value.
    if (jobOption.hasDestAppType) {
        m_unix->m_nDestAppType = jobOption.destAppType;
    } else if (jobOption.hasCloudAppKind && jobOption.cloudAppKind == 3) {
        m_unix->m_nDestAppType = 134;
        FSR_LOG(7, "Set destination apptype to CLOUD_APPS for Salesforce restore");
    }
    if (jobOption.vmAgentless && !setUpRestoreToVM())
        return false;

    std::string sparse;
    // Only the first letter counts, so "y", "Yes" and "YES" all switch it on. The bit goes into
    // m_setParams->options, which completeSourceTable later passes to the factory.
    if (ZBPlatformInfo::getString("FileSystemAgent", "isRestoreAsSparseFile", sparse) && !sparse.empty() &&
        (sparse[0] == 'y' || sparse[0] == 'Y')) {
        FSR_LOG(0, "Registry key isRestoreAsSparseFile set to 'y'. Files will be recovered sparse when possible.");
        m_setParams->options |= 0x2000000;
    }

    // 0x7d is 125, the type for which OnMsgSrcPath adds a strip level. The redirect options must
    // be processed successfully before unconditional overwrite is turned on, and a failure ends
    // the job.
    if (getAppType() == 0x68 || getAppType() == 0x7d) {
        if (DakDBAgentsCommonUtils::ProcessRedirectRstOptions(m_event, getAppType()) != 0) {
            const char* text = "Failed to process redirect restore options.";
            FSR_LOG(-1, "%s", text);
            *m_event << text;
            m_event->CriticalEvent(0x13000359, 0, 0);
            setFailureReason(text);
            if (m_jobClientReady) {
                *m_jobClient << text;
                m_jobClient->setPendingCause(0x13000359);
                sendMsgToFIR(FSR_MSG_JOB_FAILURE);
            }
            terminateOnFatalError();
            return false;
        }
        FSR_LOG(0, "Setting RESTORE_OPTION_UNCOND_OVERWRITE to true for Postgres restore");
        m_setParams->options |= 0x4;
    }

    InitializeShouldRestoreFolderTimestamp();
    CYbError extentErr = InitializeFileExtentRestoreHandler();
    // A missing extent handler is only logged, and the set-up still succeeds.
    if (extentErr.IsError())
        FSR_LOG(0, "Failed to initialize Extent handler. :%s", extentErr.AsString(eErrorOutputOneLine).c_str());
    return true;
}

// The job's application records: whether the client restored to is a
// personal workstation, and whether a file system's backup set keeps a
// single-instance silo (its jobs restore as silo jobs).
void FqnRestore::checkBackupSetOfJob()
{
    ApplicationId appId(static_cast<unsigned long>(m_initData->fenwoldNumber),
                        static_cast<unsigned long>(m_initData->appNumber));
    // Either pointer can be null. Without a client only the workstation probe is skipped; without
    // a backup set the function ends after that probe.
    BackupSet* backupSet = appId.getBackupSetPtr();
    ZBClient* client = appId.getClientPtr();
    if (client != nullptr) {
        bool workstation = false;
        if (client->isPersonalWorkstationEnabled(workstation) == ZBCLIENT_OK) {
            m_personalWorkstation = workstation;
            if (workstation)
                FSR_LOG(0, "This is restore to personal workstation.");
        } else {
            // If the client cannot be queried it is treated as an ordinary one, so OnMsgSrcPath
            // does not take ownership from the destination on this account.
            m_personalWorkstation = false;
        }
    }
    if (backupSet == nullptr) {
        FSR_LOG(0, "WARNING +++++++ backupsetPtr is NULL for fenwoldNumber [%ld] and appNumber [%ld].",
                static_cast<long>(m_initData->fenwoldNumber), static_cast<long>(m_initData->appNumber));
        return;
    }
    unsigned long appType = 0;
    // Only Unix file system types are asked about a silo. For other types, and when the query
    // below fails, m_siloJob stays as it was.
    if (appId.getAppType(appType) != 0 || !FsrIsUnixFileSystemAppType(appType))
        return;
    bool silo = false;
    const int rc = backupSet->hasSingleInstanceSilo(silo);
    if (rc != 0) {
        FSR_LOG(-1, "Error [%d] returned for check hasSingleInstanceSilo.", rc);
    } else if (silo) {
        m_siloJob = true;
        FSR_LOG(0, "Restore is SILO");
    }
}

// Folder timestamps are restored unless one of the conditions below rules it out; the first that
// matches is the one logged. The configuration value disables them only when it can be read and is
// 0, so an absent value leaves them on. The result goes to m_unix, which must already exist.
void FqnRestore::InitializeShouldRestoreFolderTimestamp()
{
    unsigned long preserve = 1;
    bool on = true;
    const uint64_t options = m_setParams ? m_setParams->options : 0;
    if (ZBPlatformInfo::getNumber("FileSystemAgent", "nPreserveFolderTimestamp", preserve) && preserve == 0) {
        on = false;
        FSR_LOG(0, "Folder timestamp restore is disabled as 'nPreserveFolderTimestamp' set to 0");
    } else if (!FsrIsUnixFileSystemAppType(getAppType())) {
        on = false;
        FSR_LOG(0, "Disabling folder timestamp restore as it is not a unix fs apptype %ld",
                static_cast<long>(getAppType()));
    } else if (options & 0x100) {
        on = false;
        FSR_LOG(0, "Disabling folder timestamp restore as it is an index cache restore");
    } else if (IsSyncRestore()) {
        on = false;
        FSR_LOG(0, "Disabling folder timestamp restore for Sync restores");
    } else if (options & 0x200) {
        on = false;
        FSR_LOG(0, "Disabling folder timestamp restore for Synthfull restores");
    }
    m_unix->SetTimestampRestoreEnabled(on);
}

// ---- prevent overwrite ----

bool FqnRestore::IsPreventOverwriteFailJob(const char* destDir)
{
    // True means that the job has to be failed. The exemptions come first: sync and download
    // restores, then a restart marked by the hook file, then a task that does not explicitly
    // forbid overwriting. Only after these is the directory itself opened.
    if (m_unix->IsSkiffSyncRestore() || m_unix->IsSyncRestore() || m_unix->IsSkiffDownloadRestore())
        return false;
    // A temporary object, used only to learn the job's results directory: on the first
    // set-parameters message m_results is created after this check.
    StoreResults store(static_cast<uint32_t>(m_initData->fenwoldNumber), m_initData->jobId, true, nullptr);
    std::string hook = hookFilePath(store.getDirectory());
    // The hook file is written by CreateSkipPreventOverwriteOnRestartFile. Without it a restarted
    // job would find the files of its own earlier attempt in the destination and fail.
    if (!hook.empty() && ::access(hook.c_str(), F_OK) == 0) {
        FSR_LOG(0, "PreventOverwrite hook file %s is present. It is a restart job", hook.c_str());
        return false;
    }
    int canOverwrite = -1;
    int rc = restoreTask()->getOptionInt(0x1d4cd, canOverwrite);
    FSR_LOG(4, "Can overwrite = %d, retcode = %d", canOverwrite, rc);
    // Overwriting is prevented only if the option was read and is 0. A failed read, or a value
    // left at -1, lets the restore proceed.
    if (rc != 0 || canOverwrite != 0)
        return false;

    DIR* dir = ::opendir(destDir ? destDir : "");
    if (dir == nullptr) {
        // A directory that may not be opened cannot be shown to be empty, so it is treated as
        // occupied. The other open errors, ENOENT for instance, are taken as a destination that
        // does not exist yet, which is no obstacle.
        if (errno == EACCES) {
            FSR_LOG(0, "Prevent restore overwrite is enabled. Permission denied on destDir %s. Fail the restore.",
                    destDir);
            return true;
        }
        FSR_LOG(4, "destDir %s does not exist.", destDir);
        return false;
    }
    // "." and ".." are counted as well. An empty directory yields 2 entries and passes; a single
    // file makes it 3, and there the loop stops, so a huge directory costs no more than a small
    // one.
    int entries = 0;
    while (entries < 3 && ::readdir(dir) != nullptr)
        ++entries;
    ::closedir(dir);
    if (entries < 3) {
        FSR_LOG(4, "destDir %s is empty.", destDir);
        return false;
    }
    FSR_LOG(0, "Prevent restore overwrite is enabled. destDir %s is not empty. Fail the restore.", destDir);
    return true;
}

void FqnRestore::CreateSkipPreventOverwriteOnRestartFile()
{
    // The same option test as in front of IsPreventOverwriteFailJob: a job that never runs the
    // check needs no file to skip it.
    const uint64_t options = m_setParams ? m_setParams->options : 0;
    if (!(options & 0x8) || (options & 0x100) || (options & 0x200))
        return;
    // exchange reads and clears the flag in one step, so if several threads arrive together only
    // one goes on.
    if (!createHookFile.exchange(false))
        return;
    if (m_unix->IsSkiffSyncRestore() || m_unix->IsSyncRestore() || m_unix->IsSkiffDownloadRestore() ||
        m_results == nullptr)
        return;
    std::string hook = hookFilePath(m_results->getDirectory());
    if (hook.empty()) {
        FSR_LOG(0, "Failed to get restore result directory");
        return;
    }
    FSR_LOG(4, "Creating hook file %s", hook.c_str());
    // Only the file's existence matters, so nothing is written to it. An existing file opens
    // without error because O_EXCL is not given. If creation fails the restore continues, but a
    // restart will find no marker and run the overwrite check again.
    int fd = ::open(hook.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
        FSR_LOG(0, "Failed to create hook file %s", hook.c_str());
    else
        ::close(fd);
}

// ---- source paths ----

bool FqnRestore::OnMsgSrcPath(FSRSrcPath* msg)
{
    // Fills one slot of the source table per message. The index selects the slot, so messages may
    // come in any order. The call that fills the last slot also runs completeSourceTable and
    // returns its result. A message rejected by the checks up to the index test leaves the table
    // and the counter unchanged.
    if (msg == nullptr)
        return false;
    if (m_srcPaths == nullptr || m_setParams->numSrcPaths == 0) {
        FSR_LOG(-1, "Ignoring FSR_MSG_SRC_PATH [%s]: no source table (set-parameters missing or announced no paths)",
                msg->path ? msg->path : "");
        return false;
    }
    // The table may have been sorted by now, so a message index no longer identifies its slot, and
    // the factory is already working with the entries.
    if (m_factory != nullptr) {
        FSR_LOG(-1, "Ignoring FSR_MSG_SRC_PATH [%s]: the source table is complete", msg->path ? msg->path : "");
        return false;
    }
    const uint64_t count = m_setParams->numSrcPaths;
    // The filled flags keep the counter honest. In a table of 2, index 0 sent twice would
    // otherwise bring the counter to 2 and complete the table while slot 1 still had a null path.
    if (msg->index >= count || m_srcPathFilled[msg->index]) {
        FSR_LOG(-1, "Ignoring FSR_MSG_SRC_PATH with index %lu (table of %lu, %s)", static_cast<unsigned long>(msg->index),
                static_cast<unsigned long>(count), msg->index >= count ? "out of range" : "given twice");
        return false;
    }
    // The conversion to int cannot overflow: the index is below numSrcPaths, which OnMsgSetParams
    // limits to 1,000,000.
    const int i = static_cast<int>(msg->index);
    const char* path = msg->path ? msg->path : "";
    const uint64_t options = m_setParams->options;
    const std::string dest = m_setParams->destPath ? m_setParams->destPath : "";

    // The exact moniker, with or without a final slash, selects a full restore; a longer path such
    // as "/%CACHEDB%/x" selects a partial one. Both set the same flag, and once it is set later
    // paths are not tested.
    if (!m_unix->m_bCacheDBRestore) {
        if (std::strcmp(path, "/%CACHEDB%") == 0 || std::strcmp(path, "/%CACHEDB%/") == 0) {
            m_unix->m_bCacheDBRestore = true;
            FSR_LOG(0, "srcPath matches Cache DB Moniker, this IS FULL Cache DB Restore");
        } else if (FXString::CompareLeftNoCase(path, "/%CACHEDB%/") == 0) {
            m_unix->m_bCacheDBRestore = true;
            FSR_LOG(0, "Found CACHEDB MONIKER in srcPath, this IS PARTIAL Cache DB Restore");
        }
    }
    if (m_unix->isDBRestoreFromMultiplexedBackup())
        m_unix->m_dbPathRestoreList.push_back(path);

    // p is the working copy that ends up in the table, while path remains the text as received.
    // The mapping steps build on each other, so their order matters: sync mapping or Windows
    // conversion first, reference-copy renaming last.
    std::string p = path;
    if (m_unix->IsSyncRestore() && m_unix->GetSyncPathMapper() != nullptr)
        p = m_unix->GetSyncPathMapper()->InitSrcPath(path);
    // The test looks at the received text. An empty path does not start with a slash either, so it
    // goes through the conversion too.
    if (path[0] != '/' && !m_unix->IsSyncRestore())
        windowsPathToUnixPath(path, p, options);
    if (m_unix->IsSkiffSyncRestore())
        m_unix->ConnectSkiffSyncProxyApiConnection(p);
    // The owner found on the destination directory is stored in m_unix, from where
    // GetRestoreDestinationUIDGID hands it out.
    if (m_unix->IsSkiffDownloadRestore())
        m_unix->PickUIDGIDFromDestDir(dest, m_unix->m_nDestUid, m_unix->m_nDestGid);
    if (m_personalWorkstation && (options & 0x8) && !IsSkiffRestore() && !IsSyncRestore() && !IsSkiffSyncRestore())
        m_unix->PickUIDGIDFromDestDir(dest, m_unix->m_nDestUid, m_unix->m_nDestGid);

    FSRSrcPath& entry = m_srcPaths[i];
    if (m_unix->IsRefCopyRestore()) {
        // Below the client's short name, not its GUID, and no level stripped.
        std::string renamed;
        // -1 means that no renamed path was produced, and the path is kept as it is.
        if (m_unix->GetRefCopyPath(p.c_str(), renamed) == -1)
            renamed = p;
        p = renamed;
        // Cleared in the message itself because the entry takes its level from there below.
        msg->stripLevel = 0;
    }
    // The slot owns this copy. If it fails, the slot is not marked as filled and the job is ended,
    // so the table can never complete with a null path.
    entry.path = myStrdup(p.c_str());
    if (entry.path == nullptr) {
        setFailureReason("Restore: Insufficient memory for process execution.");
        terminateOnFatalError();
        return false;
    }
    entry.stripLevel = msg->stripLevel;
    // Only paths containing this backslashed directory are converted. Each character is swapped
    // for one of the same size, so the buffer can be changed in place.
    if (m_siloJob && std::strstr(entry.path, "\\ZB_SIDB\\")) {
        std::replace(entry.path, entry.path + std::strlen(entry.path), '\\', '/');
        FSR_LOG(0, "Converted [%s] to [%s]", path, entry.path);
    }
    if (getAppType() == 125) {
        FSR_LOG(0, "PostGres src path index %d | path %s", i, entry.path);
        // One level more than the message asked for: 2 becomes 3. The strip level logged further
        // down is the message's value, not this one.
        entry.stripLevel = msg->stripLevel + 1;
        if (FsrIsLinuxContainer())
            prepPGSrcDirUnderLinuxContainer(entry.path);
    }
    entry.index = msg->index;
    // Flag and counter change together, so m_srcPathsReceived equals the number of filled slots.
    // Completion depends on that.
    m_srcPathFilled[msg->index] = true;
    ++m_srcPathsReceived;
    FSR_LOG(0, "Strip Level = %lu Source Path = %s", static_cast<unsigned long>(msg->stripLevel), entry.path);
    auto mapped = m_destPathMap.find(static_cast<uint64_t>(i));
    if (static_cast<size_t>(i) <= m_destPathMap.size())
        FSR_LOG(0, "_srcPaths[%d].path[%s] _destPaths[%d]=[%s]", i, entry.path, i,
                mapped != m_destPathMap.end() ? mapped->second.c_str() : "");
    else
        FSR_LOG(0, "_srcPaths[%d].path[%s] _params->destDir[%s]", i, entry.path, dest.c_str());

    if (options & 0x8) {
        // Out of place, the library system itself cannot be the source, and anything inside it
        // needs a destination ending in ".LIB". "/QSYS.LIB/A.LIB" to "/tmp" is refused as an
        // invalid destination, while the same source to "/QSYS.LIB/B.LIB" passes. An empty
        // sentence afterwards means that there is no objection.
        std::string e = entry.path;
        char sentence[2200] = {};
        if (endsWithNoCase(e, "QSYS.LIB"))
            std::snprintf(sentence, sizeof sentence, "Out-of-place restore of '%s' is not allowed by the OS.",
                          entry.path);
        else if (!endsWithNoCase(dest, ".LIB") && e.find("QSYS.LIB") != std::string::npos)
            std::snprintf(sentence, sizeof sentence, "Invalid destination path [%s] for the source path [%s].",
                          dest.c_str(), entry.path);
        if (sentence[0]) {
            FSR_LOG(0, "%s", sentence);
            *m_jobClient << sentence;
            m_jobClient->setPendingCause(0x13000530);
            terminateOnFatalError();
            return false;
        }
    }

    if (m_proxyClientDestination) {
        entry.stripLevel = proxyClientStripLevel(entry.path, dest, entry.stripLevel);
        // The client restores the selection itself: it learns where each
        // source goes (below the destination, less its strip level, when
        // restored out of place) through the job's source filters.
        if (m_proxyRestore) {
            // For "/a/b/c" with strip level 1, stripPathLevlel splits off "", "a", "b" and "c",
            // drops the first two and returns "b/c", which is then appended to the destination. An
            // in-place restore passes an empty target.
            const std::string target =
                (options & 0x8) ? FsrAppendPath(dest, stripPathLevlel(entry.path, static_cast<int>(entry.stripLevel)))
                                : std::string();
            m_proxyRestore->addSourceDestination(entry.path, target);
        }
    }

    // The set-up completes once every entry of the table is filled.
    if (m_srcPathsReceived < count)
        return true;
    return completeSourceTable();
}

bool FqnRestore::completeSourceTable()
{
    const uint64_t count = m_setParams->numSrcPaths;
    const long long jobId = m_initData->jobId;
    // Auto-scale index restores keep the entries in the order of their message indexes.
    if (!IsAutoScaleIndexRestore()) {
        // The sort after this one decides the final order. What remains of this call is
        // m_caseSensitive set to true.
        sortPathnames(m_srcPaths);
        std::qsort(m_srcPaths, count, sizeof(FSRSrcPath), comparePathEntries);
    }
    delete m_factory;
    m_factory = nullptr;

    if (m_unix->m_bUseKalvorFactory && getAppType() == 106) {
        // The host's factory searches the table: it is sorted whatever the
        // auto-scale setting (a second sort of a sorted table changes nothing).
        std::qsort(m_srcPaths, count, sizeof(FSRSrcPath), comparePathEntries);
        // The virtual-server host supplies its own factory through this symbol.
        dlerror();
        // dlerror is called once before the look-up to discard an older error, so the text read
        // afterwards belongs to this dlsym call.
        void* sym = dlsym(RTLD_DEFAULT, "getKALVORFactory");
        const char* err = dlerror();
        if (err != nullptr || sym == nullptr) {
            FSR_LOG(-1, "Could not locate symbol getKALVORFactory [%s]", err ? err : "not found");
            setFailureReason("Restore: Insufficient memory for process execution.");
            terminateOnFatalError();
            return false;
        }
        using HostFactory = FsRestoreObjectsFactory* (*)(FSRSrcPath*, int, char*, unsigned long,
                                                          std::map<uint64_t, std::string>*, void*);
        try {
            // The cast is unchecked, so the host's function must have exactly the HostFactory
            // signature. A null result is caught by the common check below. This path does not run
            // the mapped-restore and job-option initialisation of the other branch.
            m_factory = reinterpret_cast<HostFactory>(sym)(m_srcPaths, static_cast<int>(count), m_setParams->destPath,
                                                           m_setParams->options, &m_destPathMap, nullptr);
        } catch (const ClExceptError& e) {
            return factoryException(e);
        }
    } else {
        try {
            // nothrow covers only the allocation of the object itself. The constructor and the two
            // initialisers can still throw, and factoryException tells the cases apart by whether
            // m_factory has been assigned.
            m_factory = new (std::nothrow) FsRestoreUnixObjectsFactory(m_jobResultsDir, m_srcPaths,
                                                                       static_cast<int>(count), m_setParams->destPath,
                                                                       m_setParams->options, this);
            if (m_factory) {
                // The factory owns the table from now on; the session keeps reading it.
                std::map<unsigned long, std::string> destPaths(m_destPathMap.begin(), m_destPathMap.end());
                // Must succeed before the job goes on: a non-zero result means that the job allows
                // only a map-based restore and no map file was found, so nothing could be
                // restored.
                if (m_factory->InitializeForMappedRestores(jobId, destPaths) != 0) {
                    FSR_LOG(-1, "Error in initializing the mapping file restore. No mapping file found and users "
                                "choice allows only map based restore. Nothing to restore.");
                    setFailureReason("Restore: Nothing to restore in a mapping file restore - map file not found.");
                    if (m_jobClientReady)
                        m_jobClient->setPendingCause(0x1700005d);
                    terminateOnFatalError();
                    return false;
                }
                m_factory->InitializeJobOptions(jobId);
            }
        } catch (const ClExceptError& e) {
            return factoryException(e);
        }
    }
    if (m_factory == nullptr) {
        m_event->CriticalEvent(0x1c000082, 0, 0);
        FSR_LOG(-1, "Could not alloc memory for FsRestoreUnixObjectsFactory object");
        setFailureReason("Restore: Insufficient memory for process execution.");
        if (m_jobClientReady)
            m_jobClient->setPendingCause(0x1c000082);
        // The stream cannot be restored without a factory.
        terminateOnFatalError();
        return false;
    }

    if (m_setParams->options & 0x1) {
        // The checkpoint is opened only for jobs with option bit 0x1. If it cannot be opened, the
        // source path message that completed the table fails.
        m_restart = new (std::nothrow) FsRestoreRestart();
        if (m_restart == nullptr || !m_restart->init(m_initData->fenwoldNumber, jobId, m_stats)) {
            m_event->MajorEvent(0x17000035, 0, 0);
            FSR_LOG(-1, "Could not initialize FsRestoreRestart object");
            delete m_restart;
            m_restart = nullptr;
            return false;
        }
        // A record that is new or cannot be read gives 0, so a first attempt has nothing to skip.
        m_restartSkipCount = m_restart->getRestartFileNum();
    }
    // The last step of the set-up; its result becomes that of the final OnMsgSrcPath call.
    return mountSourceShares();
}

bool FqnRestore::factoryException(const ClExceptError& e)
{
    m_event->CriticalEvent(static_cast<unsigned>(e.getErrCode()), 0, 0);
    FSR_LOG(-1, "Exception error in FsRestoreUnixObjectsFactory constructo, Error code = [%lx], subcode = [%lx]",
            static_cast<unsigned long>(static_cast<uint32_t>(e.getErrCode())),
            static_cast<unsigned long>(static_cast<uint32_t>(e.getErrSubcode())));
    setFailureReason("Restore: an exception occurred in FsRestoreUnixObjectsFactory constructor. Please contact "
                     "Quorvex support.");
    if (m_jobClientReady)
        m_jobClient->setPendingCause(0x1c000080);
    // If the constructor threw, m_factory is still null and the session keeps the table. If a
    // later initialiser threw, deleting the factory also releases the table, so m_srcPaths is
    // cleared to avoid a dangling pointer and a second free.
    if (m_factory != nullptr) {
        // The factory owned the table; it goes with it.
        delete m_factory;
        m_factory = nullptr;
        m_srcPaths = nullptr;
    }
    terminateOnFatalError();
    return false;
}

// ---- destination ownership ----

void FqnRestore::PickUIDGIDFromDestDir(const std::string& path, uint64_t& uid, uint64_t& gid)
{
    m_unix->PickUIDGIDFromDestDir(path, uid, gid);
}

void FqnRestore::GetUIDGIDForDestDir(const std::string& dir, uint64_t& uid, uint64_t& gid)
{
    m_unix->GetUIDGIDForDestDir(dir, uid, gid);
}

void FqnRestore::GetRestoreDestinationUIDGID(uint64_t& uid, uint64_t& gid)
{
    // These are the values that OnMsgSrcPath had filled in from the destination directory. For
    // jobs where it does not do so, they are whatever m_unix already holds.
    uid = m_unix->m_nDestUid;
    gid = m_unix->m_nDestGid;
}
