#pragma once

// The Unix-side companion of a restore session: job mode flags, per-item
// state handed between stream handlers, the seek batch and seek flow control,
// option values, caches, the performance-counter descriptors, two locks and
// the objects the job owns.
//
// Threads: the message-processing thread, the pipeline-reader thread and the
// receiver all reach the companion. Plain fields are each written by one
// thread before the others read them (set-up happens before the data flows);
// the fields that two threads really share at run time are atomics.

#include "common/FsrRecords.h"
#include "common/Locks.h"
#include "common/YbError.h"
#include "common/YbString.h"
#include "factory/ZbMntTab.h"
#include "platform/records/PerfCounter.h"
#include "stream/FileExtentTypes.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class FqnRestore;
class CContainerConfig;
class CContainerConfigInfo;
struct KJFileHeader;
class IDBBackup;
class CSyncRestorePathMapper;
class ZbNamedMutex;
class CRestoreTimestampHandler;
class EvRstTask;
class FileShareAutoMountManager;
class VSAgentlessRestoreToVM;

// A text of key=value options (a reserved string, share mount options) as
// it may be logged: the value of every key that names a secret (password,
// credentials, token, ...) is "*****". Pieces are separated by ";" (with the
// reserved string's quoting) or by "," (a doubled ",," stays in the value).
std::string FsrMaskSecretOptions(const std::string& text);

// Stub format of a source client (1 Windows, 3 Celerra, 4 NAS, 6 Unix).
typedef int32_t _StubType;

// Reasons for which the control-message processor is held; bit flags.
enum RESTORE_MSG_PROCESSOR_SUSPEND_REASON_FLAG : int32_t {
    RESTORE_MSG_PROCESSOR_SUSPEND_SEEK_ALLOWANCE = 0x1, // seeks sent reached the allowance
};

class FqnRestoreUNIX {
public:
    static constexpr int32_t kSeekBatchCapacity = 16;
    static constexpr int32_t kDefaultSeekMarkerBatch = 4096;
    // Bounds of the "nSeekMarkerBatchSize" setting; twice the upper bound
    // still fits the 32-bit allowance with room for many replies.
    static constexpr unsigned long kMinSeekMarkerBatch = 1;
    static constexpr unsigned long kMaxSeekMarkerBatch = 1000000;

    explicit FqnRestoreUNIX(FqnRestore* session);
    ~FqnRestoreUNIX();
    FqnRestoreUNIX(const FqnRestoreUNIX&) = delete;
    FqnRestoreUNIX& operator=(const FqnRestoreUNIX&) = delete;

    // Reads the reserved string of the initialisation data (ReservedStringOptions.cpp).
    CYbError ParseInitDataReservedString(const char* reserved);

    // Owner of the nearest existing entry on a path (DestinationOwnership.cpp);
    // nothing is written when that entry cannot be examined.
    void PickUIDGIDFromDestDir(const std::string& path, uint64_t& uid, uint64_t& gid);
    // The same, cached per directory; 0 and 0 when the look-up failed.
    void GetUIDGIDForDestDir(const std::string& dir, uint64_t& uid, uint64_t& gid);

    // --- owned objects ------------------------------------------------------
    CSyncRestorePathMapper* GetSyncPathMapper() { return m_pSyncPathMapper.get(); }
    // Hands the mapper to the companion, which owns it from then on. A
    // previous mapper is released only if nobody else still holds it. The
    // raw-pointer form needs the mapper's complete type where it is called,
    // since the deleter is made there.
    void SetSyncPathMapper(std::shared_ptr<CSyncRestorePathMapper> mapper) { m_pSyncPathMapper = std::move(mapper); }
    template <typename Mapper>
    void SetSyncPathMapper(Mapper* mapper)
    {
        m_pSyncPathMapper = std::shared_ptr<CSyncRestorePathMapper>(mapper);
    }
    FileShareAutoMountManager* GetAutoMountManager() { return m_pAutoMountManager.get(); }
    std::shared_ptr<CRestoreTimestampHandler>& GetRestoreTsHandler() { return m_restoreTsHandler; }
    std::shared_ptr<FILEEXTENT_RESTORE::CFileExtentRestoreHandler> GetFileExtentRestoreHandlerPtr() const
    {
        return m_fileExtentRestoreHandler;
    }
    void SetFileExtentRestoreHandlerPtr(std::shared_ptr<FILEEXTENT_RESTORE::CFileExtentRestoreHandler> handler)
    {
        m_fileExtentRestoreHandler = std::move(handler);
    }
    std::shared_ptr<IDBBackup> GetSolrIndexDB() const { return m_solrIndexDB; }
    void SetSolrIndexDB(std::shared_ptr<IDBBackup> db) { m_solrIndexDB = std::move(db); }
    VSAgentlessRestoreToVM* GetRestoreToVM() { return m_pRestoreToVM.get(); }
    // The object the restore-to-VM library made; the companion owns it.
    void SetRestoreToVM(std::shared_ptr<VSAgentlessRestoreToVM> vm) { m_pRestoreToVM = std::move(vm); }
    void SetRestoreToVMActive(bool on) { m_bRestoreToVMActive = on; }
    bool IsRestoreToVMActive() const { return m_bRestoreToVMActive && m_pRestoreToVM != nullptr; }
    FqnRestore* GetSession() const { return m_pRestore; }

    // --- container table (ContainerForwarders.cpp) ---------------------------
    CContainerConfigInfo* GetFileExtentContainerConfigs() const { return m_containerConfigs.get(); }
    CYbError AddContainerItem(const KJFileHeader& header, const std::string& mappedPath);
    CYbError AddContainerItem(const CContainerConfig& record);
    CYbError UpdateContainerItemWithIdxMeta(const std::string& path, uint64_t extentCount, uint64_t extentSize);
    bool ShouldRestoreCurrFileExtent(const std::string& path);
    bool GetMappedPathForHdrPath(const std::string& name, std::string& mappedPath);
    bool AreAllExtentsRestoredForContainerFile(const std::string& name);
    bool HandleRestoreExtentUpdate(const std::string& path, int32_t code);
    bool HandleRestoreContainerUpdate(const std::string& name, int32_t code);
    bool GetContainerFileSizeForExtentPath(const std::string& path, uint64_t& size);
    bool GetProcessedExtentsForExtentPath(const std::string& path, uint64_t& count, bool& anyFailed);
    CYbError RemoveContainerFileEntry(const std::string& name);

    // --- sync restores (sdmrestore/SyncSessionSetup.cpp) ---------------------
    // Creates the job's path mapper and runs its set-up: success for a sync
    // restore (flag set, mapper kept) and for a job that is none (no
    // mapper); an error when the set-up failed.
    CYbError CreateSyncPathMapper(uint64_t jobId);
    // Takes the sync-scan lock for a sync restore that preserves modified
    // files; waits "[FileSystemAgent] nSyncScanLockTimeout" seconds (at
    // least 600, 600 when unset).
    CYbError lockSyncScan();
    // Releases the lock this job holds; always success.
    CYbError unLockSyncScan();
    static constexpr unsigned long kMinSyncLockTimeoutSeconds = 600;

    // --- mode flags and options ----------------------------------------------
    bool IsSyncRestore() const { return m_bSyncRestore; }
    bool IsRefCopyRestore() const { return m_bRefCopyRestore; }
    bool GetDeleteFileBeforeRestore() const { return m_bDeleteFileBeforeRestore; }
    void SetDeleteFileBeforeRestore(bool on) { m_bDeleteFileBeforeRestore = on; }
    bool IsFsBlockLevelLiveRestore() const { return m_bFsBlockLevelLiveRestore; }
    bool IsSkiffSyncRestore() const { return m_bSkiffSyncRestore; }
    bool IsSkiffDownloadRestore() const { return m_bSkiffDownloadRestore; }
    int32_t GetSkiffWebFolderId() const { return m_nSkiffWebFolderId; }
    bool isDBRestoreFromMultiplexedBackup() const { return m_bDBRestoreFromMultiplexedBackup; }
    void setDBRestoreFromMultiplexedBackup(bool on) { m_bDBRestoreFromMultiplexedBackup = on; }
    void resetDBRestoreFromMultiplexedBackup()
    {
        m_nRestorePathParameterIndex = 0;
        m_bDBRestoreFromMultiplexedBackup = false;
    }
    int getRestorePathParameterIndex() const { return m_nRestorePathParameterIndex; }
    void incrementRestorePathIndex() { ++m_nRestorePathParameterIndex; }
    void SetSourceStubType(_StubType type) { m_sourceStubType = type; }
    bool IsTimestampRestoreEnabled() const { return m_bTimestampRestoreEnabled; }
    void SetTimestampRestoreEnabled(bool on) { m_bTimestampRestoreEnabled = on; }
    bool IsDistributedRestore() const { return m_bDistributedRestore; }
    bool IsDistributedTimestampRestore() const { return m_bDistributedTimestampRestore; }
    bool IsMultiNodeRestore() const { return m_bMultiNodeRestore; }
    int GetMultiNodeTaskId() const { return m_nMultiNodeTaskId.load(); }
    void SetMultiNodeTaskId(int id) { m_nMultiNodeTaskId.store(id); }
    bool IsContentIndexingRestore() const { return m_bContentIndexingRestore; }
    bool IsVLRBackupCopyMultiStreamRestore() const { return m_bVLRBackupCopyMultiStreamRestore; }
    bool IsHadoopRestore() const { return m_bHadoopRestore; }
    uint64_t GetHadoopDestInstanceId() const { return m_nHadoopDestInstanceId; }
    bool IsReplicateHadoopExtentsAfterConcat() const { return m_bReplicateHadoopExtentsAfterConcat; }
    int32_t GetGreenplumRestoreOption() const { return m_nGreenplumRestoreOption; }
    bool IsSolrDBRestore() const { return m_bSolrDBRestore; }
    bool IsSolrCloudRestore() const { return m_bSolrCloudRestore; }
    int64_t GetSolrCloudClientId() const { return m_nSolrCloudClientId; }
    bool IsAclPassthroughDisabled() const { return m_bAclPassthroughDisabled; }
    void DisableACLPassthrough() { m_bAclPassthroughDisabled = true; }
    bool IsUseIndexingV2() const { return m_bUseIndexingV2; }
    bool IsExtentBasedRestore() const { return m_bExtentBasedRestore; }
    bool IsHBaseRestore() const { return m_bHBaseRestore; }
    bool IsMongoDbRestore() const { return m_bMongoDbRestore; }
    const std::string& GetMongoDbLogRestorePath() const { return m_mongoDbLogRestorePath; }
    bool IsSplunkRestore() const { return m_bSplunkRestore; }
    bool IsCassandraRestore() const { return m_bCassandraRestore; }
    bool IsCassandraStagedRestore() const { return m_bCassandraStagedRestore; }
    const std::map<CYbString, CYbString>& GetCassandraTableDirs() const { return m_cassandraTableDirs; }
    const std::map<std::string, std::string>& GetCassandraDataDirs() const { return m_cassandraDataDirs; }
    const std::map<std::string, std::string>& GetCassandraStagingDirs() const { return m_cassandraStagingDirs; }
    const std::string& GetPgSrcWalDir() const { return m_pgSrcWalDir; }

    // --- IBM i library-system paths (IbmiPaths.cpp) ---------------------------
    bool isValidIASPPath(std::string path);
    bool isValidQSYSPath(std::string path);
    std::string stripPathLevlel(std::string path, int level);

    // --- cross-platform stubs (CrossPlatformStub.cpp) --------------------------
    // The decision is taken once, on the first call of any of the three.
    void InitializeCrossPlatformStubCheckParams();
    bool IsDoCrossPlatformStubCheck();
    _StubType GetSourceStubType();
    bool IsStubCheckDecided() const { return m_bStubCheckParamsInitialized; }

    // --- reference copies, Gluster, smart content, task record (JobSetupRules.cpp)
    // Sets the reference-copy flag from the source machine's client record;
    // 0, or -1 when the client cannot be asked.
    int CheckIfRefCopyRestore(const FSRInitData* initData);
    // The short name of a client GUID, cached: 0 found, -1 empty GUID, -2
    // the lookup failed, -3 an earlier lookup of the GUID failed.
    int GetClientNameFromGuid(const std::string& guid, std::string& name);
    // The path with its first element, a client GUID, replaced by the
    // client's short name; the result of the lookup (newPath is the path
    // unchanged when it failed), -1 for an empty path.
    int GetRefCopyPath(const char* path, std::string& newPath);
    // Sets the Gluster flag when the destination lies on a GlusterFS mount.
    void CheckIfDestinationIsGluster(const std::string& destination);
    bool IsDestinationGluster() const { return m_bDestinationGluster; }
    bool IsIphotoSmartContent(const std::string& path, std::string& restPath, bool& isLibraryItem);
    // The job's restore task record, fetched once (again only when content
    // is wanted and the cached record has none).
    CYbError getRestoreTaskObject(long long jobId, std::shared_ptr<EvRstTask>& task, bool fetchContent);
    // Writes the restored PostgreSQL log files, one a line, to
    // postgresLog_<job> in the job's results directory; 0, or -1 when the
    // file cannot be opened. Called once the pipeline reader has ended.
    int copyLogFilesList(long long jobId);
    // What the MySQL index metadata fetch left: the newest index job id and
    // the media agent's network and plain host names.
    uint64_t GetMySqlLatestJobId() const { return m_nMySqlLatestJobId; }
    const std::string& GetMaNetworkHostName() const { return m_maNetworkHostName; }
    const std::string& GetMaDemangledHostName() const { return m_maDemangledHostName; }
    // Where the Gluster check reads the mount table; tests inject theirs.
    using MountTableReader = std::function<bool(std::vector<ZbMntTab::Entry>&)>;
    static void setMountTableReaderForTesting(MountTableReader reader);

    // --- folder timestamps ------------------------------------------------------
    // The handler as it stands, read under the creation lock.
    std::shared_ptr<CRestoreTimestampHandler> CurrentRestoreTsHandler();

    // --- share auto-mount -----------------------------------------------------
    bool ShouldAutoMountShare() const { return m_bAutoMountShare; }
    bool ShouldAutoMountDestShare() const { return m_bAutoMountDestShare; }
    bool ShouldUnmountShares() const { return !m_bDoNotUnmountShares; }
    const std::string& GetAutoMountOptions() const { return m_autoMountOptions; }
    void SetAutoMountOptions(const std::string& options);
    void SetDestDirOrig(const std::string& dir) { m_destDirOrig = dir; }
    const std::string& GetDestDirOrig() const { return m_destDirOrig; }
    // The auto-mount operations (AutoMountShares.cpp).
    CYbError SetAutoMountDestShare(FSRSetParams* params);
    CYbError CreateAutoMountMgr(uint64_t fenwoldId, uint64_t applicationNumber, int64_t jobId,
                                const std::string& mountFolder);
    CYbError MountShares(FSRSrcPath* srcPaths, uint64_t count, const char* destPath, class ZBJobClient* jobClient);
    CYbError MountSrcPaths(FSRSrcPath* srcPaths, uint64_t count, class ZBJobClient* jobClient);
    CYbError MountDestPath(const char* destPath);
    CYbError UnmountShares(FSRSrcPath* srcPaths, uint64_t count);
    CYbError UnmountSrcPaths(FSRSrcPath* srcPaths, uint64_t count);
    CYbError UnmountDestPath();
    // Test seam: a manager made elsewhere.
    void SetAutoMountManagerForTesting(std::shared_ptr<FileShareAutoMountManager> manager)
    {
        m_pAutoMountManager = std::move(manager);
    }
    void SetAutoMountModesForTesting(bool sources, bool destination)
    {
        m_bAutoMountShare = sources;
        m_bAutoMountDestShare = destination;
    }

    // --- per-item state -------------------------------------------------------
    bool getIsProxyHeaderEntry() const { return m_bIsProxyHeaderEntry; }
    void setIsProxyHeaderEntry(bool on) { m_bIsProxyHeaderEntry = on; }
    bool IsStopMsgSent() const { return m_bStopMsgSent.load(); }
    void SetStopMsgSent(bool sent) { m_bStopMsgSent.store(sent); }
    // Sets the flag; true only for the one call that found it clear, so
    // racing callers forward the stop at most once.
    bool TestAndSetStopMsgSent() { return !m_bStopMsgSent.exchange(true); }
    bool IsSkipAddtoRestoreStatus() const { return m_bSkipAddtoRestoreStatus.load(); }
    void SetSkipAddtoRestoreStatus(bool skip) { m_bSkipAddtoRestoreStatus.store(skip); }
    FILEEXTENT_RESTORE::RestoreStatus GetFileExtentRestoringExtentStatus() const { return m_extentRestoreStatus; }
    void SetFileExtentRestoringExtentStatus(FILEEXTENT_RESTORE::RestoreStatus status) { m_extentRestoreStatus = status; }
    void SetContainerFileLastExtent(bool last) { m_bContainerFileLastExtent = last; }
    bool IsContainerFileLastExtent() const { return m_bContainerFileLastExtent; }
    void SetExtentRestoreAttributePhase(bool on) { m_bExtentRestoreAttributePhase.store(on); }
    bool IsExtentRestoreAttributePhase() const { return m_bExtentRestoreAttributePhase.load(); }
    void UpdateTotalProcExtents(uint64_t n) { m_nTotalProcessedExtents += n; }
    uint64_t GetTotalProcExtents() const { return m_nTotalProcessedExtents; }
    void setEBLongRealPath(const std::string& path) { m_ebLongRealPath = path; }
    const std::string& getEBLongRealPath() const { return m_ebLongRealPath; }

    std::vector<_rstrPerfCounterInfo>& GetRestrePerfCounterInfo() { return m_perfCounterInfo; }
    FXCriticalSection& GetResultsLock() { return m_resultsLock; }

    // --- Skiff sync items -------------------------------------------------------
    void SetSkiffSyncObjects(const std::string& guid, const std::string& path, const std::string& versionTag,
                             bool lastFile);
    void ResetSkiffObjects();
    bool EmptySkiffSyncRestoreObjects() const;
    std::string GenerateSkiffRestoreStagingPath(const std::string& path);
    CYbError ConnectSkiffSyncProxyApiConnection(const std::string& path);
    CYbError DisconnectSkiffProxyApiConnection();
    CYbError MarkSkiffDriveFileRestoreComplete(bool complete);
    const std::string& GetSkiffGuid() const { return m_skiffGuid; }
    const std::string& GetSkiffPath() const { return m_skiffPath; }
    const std::string& GetSkiffVersionTag() const { return m_skiffVersionTag; }
    bool IsSkiffLastFile() const { return m_bSkiffLastFile; }

    // --- seek batch and flow control ------------------------------------------
    FSRSeekArchiveArray& GetSeekBatch() { return m_seekBatch; }
    int32_t GetSeekBatchCapacity() const { return m_nSeekBatchCapacity; }
    int32_t GetSuspendReasons() const { return m_nSuspendReasons.load(); }
    void SuspendRestoreMessageProcessor(int reasonBit);
    // Clears every suspension reason; the caller decides when (the
    // processing loop, once seeks sent is below the allowance).
    void ResumeRestoreMessageProcessor();
    int32_t GetSeeksSent() const { return m_nSeeksSent.load(); }
    // Returns the new count.
    int32_t IncrementSeeksSent();
    int32_t GetSeeksAllowed() const { return m_nSeeksAllowed.load(); }
    // Adds one marker batch to the allowance (a granting seek-marker reply);
    // saturates rather than wrapping. Returns the new allowance.
    int32_t RaiseSeeksAllowed();
    int32_t GetSeekMarkerBatch() const { return m_nSeekMarkerBatch.load(); }

private:
    // The session's handlers work on the companion's fields by name.
    friend class FqnRestore;

    bool m_bHlinkBaseFile = false;
    uint64_t m_nMySqlLatestJobId = 0;
    std::string m_maNetworkHostName;
    std::string m_maDemangledHostName;
    bool m_bSolrDBRestore = false;
    bool m_bSolrCloudRestore = false;
    int64_t m_nSolrCloudClientId = 0;
    std::shared_ptr<IDBBackup> m_solrIndexDB;
    FSRSeekArchiveArray m_seekBatch;
    int32_t m_nSeekBatchCapacity = kSeekBatchCapacity;
    bool m_bIsProxyHeaderEntry = true;
    bool m_bSkiffSyncRestore = false;
    bool m_bSkiffLastFile = false;
    std::string m_skiffGuid;
    std::string m_skiffPath;
    std::string m_skiffVersionTag;
    int32_t m_nSkiffWebFolderId = 0;
    uint64_t m_nDestUid = 0;
    uint64_t m_nDestGid = 0;
    bool m_bUseKalvorFactory = false;
    std::vector<std::string> m_dbPathRestoreList;
    bool m_bHadoopRestore = false;
    bool m_bReplicateHadoopExtentsAfterConcat = false;
    bool m_bCacheDBRestore = false;
    uint64_t m_nHadoopDestInstanceId = 0;
    bool m_bDistributedRestore = false;
    int32_t m_nGreenplumRestoreOption = 0;
    bool m_bAclOnlyRestore = false;
    bool m_bSkiffDownloadRestore = false;
    FXCriticalSection m_resultsLock;
    std::map<std::string, std::pair<uint64_t, uint64_t>> m_destDirUidGidCache;
    bool m_bCloudRestore = false;
    uint64_t m_nDestAppType = 0;
    bool m_bSnapArchive = false;
    bool m_bDestinationGluster = false;
    std::string m_iphotoCurrentPath;
    std::string m_iphotoPreviousPath;
    std::string m_iphotoPreviousImagePath;
    bool m_bIphotoFileRestore = false;
    bool m_bVLRBackupCopyMultiStreamRestore = false;
    std::vector<std::string> m_pgLogFileNames;
    std::string m_proxyHostName;
    bool m_bAclPassthroughDisabled = false;
    bool m_bLiveSyncRestore = false;
    bool m_bAutoScaleIndexRestore = false;
    // Nothing assigns an instance type yet; 0 is no known type, so the
    // Spanner-only paths (type 37) stay off.
    int32_t m_nDbInstanceType = 0;
    std::string m_pgSrcWalDir;
    FqnRestore* m_pRestore;
    std::shared_ptr<CSyncRestorePathMapper> m_pSyncPathMapper;
    bool m_bSyncRestore = false;
    bool m_bRefCopyRestore = false;
    bool m_bDeleteFileBeforeRestore = false;
    bool m_bDoCrossPlatformStubCheck = true;
    std::map<std::string, std::string> m_clientNameByGuid;
    // The source-path handler and the reader thread's stream handlers both
    // look GUIDs up.
    std::mutex m_clientNameByGuidLock;
    FXMutex m_syncScanGuard;
    std::shared_ptr<ZbNamedMutex> m_pSyncScanMutex;
    bool m_bFsBlockLevelLiveRestore = false;
    int32_t m_nRestorePathParameterIndex = 0;
    bool m_bDBRestoreFromMultiplexedBackup = false;
    std::vector<_rstrPerfCounterInfo> m_perfCounterInfo;
    std::atomic<bool> m_bStopMsgSent{false};
    bool m_bContainerFileLastExtent = false;
    bool m_bExtentBasedRestore = false;
    std::atomic<bool> m_bExtentRestoreAttributePhase{false};
    uint64_t m_nTotalProcessedExtents = 0;
    std::string m_ebLongRealPath;
    _StubType m_sourceStubType = 0;
    bool m_bStubCheckParamsInitialized = false;
    bool m_bTimestampRestoreEnabled = false;
    bool m_bDistributedTimestampRestore = false;
    bool m_bMultiNodeRestore = false;
    std::atomic<int32_t> m_nMultiNodeTaskId{0};
    std::atomic<bool> m_bSkipAddtoRestoreStatus{false};
    bool m_bContentIndexingRestore = false;
    std::shared_ptr<CRestoreTimestampHandler> m_restoreTsHandler;
    // Directory objects on the reader thread and the restore end on the
    // processing thread both create the handler; one of them must win.
    std::mutex m_restoreTsHandlerLock;
    std::shared_ptr<FILEEXTENT_RESTORE::CFileExtentRestoreHandler> m_fileExtentRestoreHandler;
    // Lives exactly as long as the companion.
    static std::shared_ptr<CContainerConfigInfo> makeContainerTable();
    std::shared_ptr<CContainerConfigInfo> m_containerConfigs = makeContainerTable();
    // Not set until the first file header; PROGRESSING is what that sets.
    FILEEXTENT_RESTORE::RestoreStatus m_extentRestoreStatus = FILEEXTENT_RESTORE::PROGRESSING;
    std::string m_mongoDbLogRestorePath;
    bool m_bHBaseRestore = false;
    bool m_bMongoDbRestore = false;
    bool m_bSplunkRestore = false;
    bool m_bCassandraRestore = false;
    bool m_bCassandraStagedRestore = false;
    std::map<CYbString, CYbString> m_cassandraTableDirs;
    std::map<std::string, std::string> m_cassandraDataDirs;
    std::map<std::string, std::string> m_cassandraStagingDirs;
    std::shared_ptr<VSAgentlessRestoreToVM> m_pRestoreToVM;
    bool m_bRestoreToVMActive = false;
    int32_t m_nLustreCopyTool = -1;
    std::atomic<int32_t> m_nSeeksSent{0};
    std::atomic<int32_t> m_nSeeksAllowed{2 * kDefaultSeekMarkerBatch};
    std::atomic<int32_t> m_nSeekMarkerBatch{kDefaultSeekMarkerBatch};
    std::atomic<int32_t> m_nSuspendReasons{0};
    bool m_bUseIndexingV2 = false;
    std::string m_autoMountOptions;
    bool m_bFetchContent = false;
    std::shared_ptr<EvRstTask> m_restoreTask;
    // Start-up, the processing thread and the reader thread's stub decision
    // all ask for the task record.
    std::mutex m_restoreTaskLock;
    std::string m_destDirOrig;
    bool m_bAutoMountShare = false;
    bool m_bAutoMountDestShare = false;
    bool m_bDoNotUnmountShares = false;
    std::shared_ptr<FileShareAutoMountManager> m_pAutoMountManager;
};
