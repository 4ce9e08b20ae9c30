#pragma once
// The session object of one restore job. The host constructs it, calls
// initialize, runs receiveRestoreMsgs on its own thread until it returns,
// calls finalize and destroys it. Three threads run a job: the receiver (the
// host's thread), the message-processing thread and, per open archive, the
// pipeline-reader thread.
#include "common/FsrMessageCodes.h"
#include "common/FsrRecords.h"
#include "common/KJFileHeader.h"
#include "common/Locks.h"
#include "common/YbError.h"
#include "platform/messaging/CZbNetwork.h"
#include "platform/records/PerfCounter.h"
#include "stream/FileExtentTypes.h"
#include "stream/HardLinkPaths.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <deque>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class EvEvent;
class ZBJobCtrlClient;
class ZBRstJobClient;
class RestoreArbiter;
class KJHSMLowLevelCtx;
class KJHSMLowLevelDriverless;
class FsRestoreArchive;
class FsRestoreObjectsFactory;
class FsRestoreObject;
class FsRestoreStatistics;
class FsRestoreRestart;
class StoreResults;
class ProxyRestore;
class SeekDecisionBase;
class FqnRestoreUNIX;
struct FsrPooledItem;
struct FsrPooledItems;
class ZbThread;
class CSyncRestorePathMapper;
class CRestoreTimestampHandler;
class IDBBackup;
class ZbPathScope;

// A heap copy with 20 spare bytes, released with free; null when memory is short.
char* myStrdup(const char* text);

// Application types the start-up and the restore end test.
bool FsrIsUnixFileSystemAppType(uint64_t appType);
bool FsrIsDatabaseAppType(uint64_t appType, int greenplumOption);

class FqnRestore {
public:
    FqnRestore();
    ~FqnRestore();
    FqnRestore(const FqnRestore&) = delete;
    FqnRestore& operator=(const FqnRestore&) = delete;

    // ---- virtual operations, in slot order ----
    virtual bool initialize(CZbNetwork* firNetwork, char* name, char* unused);
    virtual void finalize();
    virtual void sortPathnames(FSRSrcPath* srcPaths);
    virtual void sortPathnamesCase(FSRSrcPath* srcPaths);
    virtual int setMaHostname(std::string name);
    virtual void ProcessPlFsPreHdr(FSRPreHeader* pre, KJFileHeader* header);
    virtual void OnBufferPlFsHdr(void* buffer, KJFileHeader* header, FSRPreHeader* pre);
    virtual void OnBufferPlFsOptHdr(void* buffer, int length);
    virtual void OnBufferPlFsOptHdr2(void* buffer, int length);
    virtual void OnBufferPlFsOptHdr3(void* buffer, int length);
    virtual void OnBufferPlFsOptHdr4(void* buffer, int length);
    virtual void OnBufferPlFsIndexHdr(void* buffer, int length);
    virtual void OnBufferPlVSDiskInfo(void* buffer, int length);
    virtual void OnBufferPlVSVolHeaderInfo(void* buffer, int length);
    virtual void OnBufferPlVSVolHeaderMetadata(void* buffer, int length);
    virtual void OnBufferPlVSVolHeaderMetadataEof(void* buffer, int length);
    virtual void OnBufferPlData(void* buffer, int length);
    virtual void OnBufferPlFsEof(void* buffer, KJFileHeader* header);
    virtual void OnBufferPlFsBadEof(void* buffer, KJFileHeader* header);
    virtual void OnBufferPlFsReadErr(void* buffer);
    virtual void OnBufferPlDmSiLink(void* buffer, int length);
    virtual void OnBufferPlFsCldedup(void* buffer, int length);
    virtual bool OnBufferAFileOpened(void* buffer);
    virtual void OnBufferPlFsExtents(void* buffer, int length);
    virtual void OnBufferPlFsExtentData(void* buffer, int length);
    virtual void OnBufferPlSdmParameters(void* buffer, int length);
    virtual void OnBufferPlSdmPadding(void* buffer, int length);
    virtual void OnBufferPlFSProbeReply(void* buffer, int length);
    virtual bool OnMsgArchFilesEndingInChunk(FSRArchFileIdArray* ids);
    virtual bool OnMsgOpenArchive(FSROpenArchive* open);
    virtual bool OnMsgOpenChunk(FSROpenChunk* chunk);
    virtual uint32_t readPipeline();
    virtual bool OnMsgSeekToOffset(FSRSeekArchiveArray* seeks);
    virtual bool OnMsgSeekToOffset10(FSRSeekArchiveArray_10* seeks);
    virtual bool OnMsgSeekToOffset10V2(FSRSeekArchiveArray_10_V2* seeks);
    virtual bool OnMsgCloseArchive();
    virtual bool OnMsgRestoreEnd();
    virtual bool OnMsgRestartInfo();
    virtual bool OnMsgNasSeekArchive(FSRNasSeekArchiveArray* seeks);
    virtual bool OnMsgArchiveId(FSRArchiveId* id);
    virtual bool OnMsgPreOpenArchive(FSRPreOpenArchive* preOpen);
    virtual bool OnMsgSnapSrc(FSRSnapSrcPath* path);
    virtual bool OnMsgSnapSrcArray(FSRSnapSrcPathArray* paths);
    virtual bool OnMsgGetMetaDataFolder(FSRMetaDataFolder* request);
    virtual int openResultsFile();
    virtual bool OnMsgInitData(FSRInitData* init);
    virtual bool OnMsgInitDataVer2(FSRInitDataVer2* init);
    virtual bool OnMsgVSRestoreInfo(FSRVirtualServerRestoreInfo* info);
    virtual bool OnMsgVSRestoreEnd(FSRVirtualServerRestoreEnd* end);
    virtual bool OnMsgStartVMReplication();
    virtual bool OnMsgSetParams(FSRSetParams* params);
    virtual bool OnMsgSrcPath(FSRSrcPath* path);
    virtual bool ignoreSynthFullErrors();
    virtual bool OnMsgDestPath(FSRDestPath* dest);
    virtual void updateRestoreProgress(int kind);
    virtual CYbError SendRestoreProgress(int kind);
    virtual CYbError PopulateRestoreProgress_5_9(int kind, FSRProgressReport_5_9& report);
    virtual CYbError SendRestoreProgress_5_9(int kind);
    virtual CYbError PopulateRestoreProgress_11_14(int kind, FSRProgressReport_11_14& report);
    virtual CYbError SendRestoreProgress_11_14(int kind);
    virtual void HandleRestoreFileUpdate(const char* path, int error, FsRestoreObject* object,
                                         const std::string& stream);
    virtual void HandleRestoreFileUpdate(const char* path, int error, const std::string& text,
                                         FsRestoreObject* object, const std::string& stream);
    // The result of an extent-based item against the container table
    // (stream/FileExtentResult.cpp). `flag` is set on entry and cleared
    // where the item settles its container's outcome: a failed container,
    // the last extent, the first failed extent, or an extent the table
    // refused. The last extent of a container that is not whole turns
    // `error` into a failure.
    void HandleRestoreFileUpdateForExtentBasedRestore(const char* path, int& error, const std::string& text,
                                                      FsRestoreObject* object, const std::string& stream,
                                                      KJFileHeader* header, bool& flag);
    virtual void SaveDestDirBasePath(char* path);
    virtual void OnBufferPlHole(void* buffer);
    virtual bool OnMsgJobStart(zbsDatabuf_v2* message);
    virtual bool OnMsgJobEnd(zbsDatabuf_v2* message);
    virtual void OnBufferPlFSSystemStateItemMetadataHdr(void* buffer, int length);

    // ---- host-facing loop ----
    void receiveRestoreMsgs();

    // ---- start-up ----
    int initialize2(CZbNetwork* firNetwork, const char* name, const char* ctrlText);
    void sendInitResult(int ok);
    void initPerfCounters(EvEvent* event);

    // ---- receiver, queue and stop ----
    int processStopMsg();
    FqnRestore* terminateReceiveMsgsThread();
    FqnRestore* enableReceiveMsgsThread();
    FqnRestore* terminateProcessMsgsThread();
    FqnRestore* enableProcessMsgsThread();
    void terminateReadPipelineThread();
    void enableReadPipelineThread();

    // ---- processing thread ----
    bool launchProcessRestoreMsgsThread(void* (*entry)(void*));
    static void* processRestoreMsgsStatic(void* session);
    int processRestoreMsgs();

    // ---- sends ----
    int sendMsgToFIR(uint64_t code);
    int sendMsgToFIR(uint64_t code, zbsDatabuf* data);
    int sendMsgToRestoreHead(uint64_t code);
    int sendMsgToRestoreHead(uint64_t code, zbsDatabuf* data);
    void KeepAliveRestoreHeadSession();
    void UpdateRestoreHeadSessionUsage();

    // ---- shut-down and job failure ----
    void terminateOnFatalError();
    bool waitForPLThreadToDie();
    // The same wait, also ended by the processing thread's stop
    // (terminateProcessMsgsThread): for the handlers of that thread, which
    // leave their wait on a stop. True when the reader thread has ended.
    bool waitForPLThreadOrStop();
    bool waitForPRThreadToDie();
    void finalize2();

    // ---- stream helpers the session calls itself ----
    void OnBufferPlFsHiWaterMark();
    void OnBufferPlFsLoWaterMark();
    void ProcessMissingEOF();
    void SetValidateOnlyJPR();

    // ---- accessors ----
    FSRInitData* getInitData() const { return m_initData; }
    FSRInitDataVer2* getInitDataVer2() const { return m_initDataVer2; }
    uint64_t getAppType() const { return m_initData ? m_initData->appType : 0; }
    long long getJobID() const { return m_initData ? m_initData->jobId : -1; }
    char* getDestPath() const;
    bool GetSiloJobFlag() const { return m_siloJob; }
    bool isProxyClientDestination() const { return m_proxyClientDestination; }
    long long getDestClientId() const { return m_destClientId; }
    bool isRunningOnPersonalWorstationClient() const { return m_personalWorkstation; }
    bool isCrossMachineRestore() const { return m_crossMachineRestore; }
    int GetMinHoleSize() const { return m_minHoleSize; }
    bool isCaseSensitive() const { return m_caseSensitive; }
    bool isStubRestoreSupported(std::string path);
    void reportPartialSuccess() { m_partialSuccess = 1; }
    bool IsHlinkBaseFile() const;
    CSyncRestorePathMapper* GetSyncPathMapper() const;
    void SetSyncPathMapper(std::shared_ptr<CSyncRestorePathMapper> mapper);
    bool IsSyncRestore() const;
    FqnRestoreUNIX* getUnix() const { return m_unix; }
    FsRestoreObjectsFactory* getFactory() const { return m_factory; }
    FsRestoreStatistics* getStats() const { return m_stats; }
    EvEvent* getEvent() const { return m_event; }
    ZBRstJobClient* GetJobClient() const;
    PerfCounter& getPerf() { return m_perf; }

    // The user-visible failure sentence of the job ("Restore: ..."), at most
    // 1023 characters.
    void setFailureReason(const char* sentence);
    std::string getFailureReason() const;
    bool hasFatalError() const { return m_fatalError != 0; }
    bool stopReceived() const { return m_stopReceived != 0; }

    // ---- companion forwarders ----
    bool IsDontRestoreData();
    int getRestorePathParameterIndex();
    void incrementRestorePathIndex();
    bool isDBRestoreFromMultiplexedBackup();
    std::vector<std::string>& getDBPathRestoreList();
    uint64_t GetHadoopDestinationInstanceID();
    bool IsHadoopRestore();
    bool IsReplicateHadoopExtentsAfterConcat();
    bool IsCacheDBRestore();
    void setIsProxyHeaderEntry(bool value);
    bool getIsProxyHeaderEntry();
    bool isDistributedRestore();
    bool IsSkiffRestore();
    bool IsSkiffSyncRestore();
    int getGreenplumRestoreOption();
    bool IsSpannerInstance();
    bool IsCloudRestore();
    bool IsHBaseRestore();
    uint64_t getDestAppType();
    bool IsDestinationGluster();
    bool IsFileDeleteBeforeRestore();
    bool IsIphotoFileRestore();
    void SetIphotoPreviousImagePath(const std::string& path);
    void SetIphotoFileRestore(bool value);
    bool IsVLRBackupCopyMultiStreamRestore();
    bool IsTimestampRestoreEnabled();
    bool IsDistributedTimestampRestore();
    bool IsMultiNodeRestore();
    int GetMultiNodeTaskId();
    bool IsContentIndexingRestore();
    bool IsSkipAddtoRestoreStatus();
    void SetSkipAddtoRestoreStatus(bool value);
    std::shared_ptr<CRestoreTimestampHandler>& GetRestoreTimestampHandler();
    void SetLiveSyncRestore(bool value);
    bool IsLiveSyncRestore();
    bool IsAutoScaleIndexRestore();
    void SetAutoScaleIndexRestore(bool value);
    bool IsSolrDBRestore();
    bool IsSolrCloudRestore();
    long long GetSolrCloudClientID();
    std::shared_ptr<IDBBackup>& GetSolrIndexDB();
    void SetSolrIndexDB(std::shared_ptr<IDBBackup>& db);
    // Makes the job's index database object once (search-index restores).
    CYbError InitializeSolrRestore();
    // Set-parameters' search-index step: false when the job was failed.
    bool SetUpSolrRestoreForJob();
    friend class FsrSolrTestAccess;
    bool IsStopMsgSent();
    void ResetRestoreStatsCurFileSizeAndCompSize();

    // ---- archive road: archive open, pre-open and close, pipeline reader, seeks ----
    bool launchReadPipelineThread(void* (*entry)(void*));
    static void* readPipelineStatic(void* session);
    int readOneBuffer(void** buffer, unsigned long* length, unsigned long* type);
    void initializePreHdr(FSRPreHeader* pre);
    // The pre-header handler of the stream; the pipeline reader calls it.
    void OnBufferPlFsPreHdr(void* buffer, FSRPreHeader* pre);
    bool SendSeekMarker(int count);
    bool EnableRestoreOptimization();
    // Version-10 seek arrays (sdmrestore/SeekArrays10.cpp): each entry is
    // filtered and decided before the survivors go on as one seek array.
    template <typename SeekArray10>
    bool OnMsgSeekToOffsetTemplate(SeekArray10* seeks);
    bool MakeSeekOptimizationDecision(FSRSeekArchive_10* entry);
    bool MakeSeekOptimizationDecision(FSRSeekArchive_10_V2* entry);
    // One entry into the seek batch of a proxy-client destination; false
    // when a full batch went out and the restart skip dropped it.
    bool BatchSeekEntryForProxyClient(const FSRSeekArchive_10& entry);
    SeekDecisionBase* GetSeekDecision() const { return m_seekDecision; }
    friend class FsrSeekDecisionTestAccess;
    int CheckAndDoRevertForDB(FSROpenArchive* request, bool& consumed);
    int FetchMySqlIndexMetadata(bool firstFetch);
    // The fetch once per process, whichever thread comes first; the other
    // waits for its outcome. False when the fetch failed.
    bool FetchMySqlIndexOnce(bool browsable);
    // The processing thread's last step in a PostgreSQL log restore.
    void writePostgresLogList();
    // A log file whose item failed is not listed as restored.
    void dropFailedPostgresLogItem(FsRestoreObject* object);
    // Takes the pid file and configuration away from a PostgreSQL server
    // in this container and waits up to 60 s (less on a stop) for it to end.
    void prepPGSrcDirUnderLinuxContainer(const char* dir);
    // Test seam: how that wait sleeps between readings of the clock.
    static void setPgServerWaitSleepForTesting(std::function<void(std::chrono::milliseconds)> sleep);
    FsRestoreArchive* getArchive() const { return m_archive; }
    bool isArchiveOpen() const { return m_archiveOpen != 0; }

    // ---- job setup: set-parameters, source paths, results file, progress ----
    static int cmpFunc(const void* a, const void* b);
    static int cmpFuncCase(const void* a, const void* b);
    bool IsPreventOverwriteFailJob(const char* destDir);
    void CreateSkipPreventOverwriteOnRestartFile();
    void InitializeShouldRestoreFolderTimestamp();
    void PickUIDGIDFromDestDir(const std::string& path, uint64_t& uid, uint64_t& gid);
    void GetUIDGIDForDestDir(const std::string& dir, uint64_t& uid, uint64_t& gid);
    void GetRestoreDestinationUIDGID(uint64_t& uid, uint64_t& gid);
    // IBM i library-system path rules of the companion.
    bool isValidIASPPath(std::string path);
    bool isValidQSYSPath(std::string path);
    std::string stripPathLevlel(std::string path, int level);
    // The strip level of a source path restored to a proxy client's library
    // system (ProxySteps.cpp); `stripLevel` unchanged for other paths.
    uint64_t proxyClientStripLevel(const std::string& path, const std::string& dest, uint64_t stripLevel);
    // The job's restore task record, shared by every handler; an empty
    // record (every option unset) when it cannot be had.
    std::shared_ptr<class EvRstTask> restoreTask(bool fetchContent = false);
    // A name of a reference-copy restore with its client GUID replaced by
    // the client's short name: 0 and out set, or the lookup's failure (out
    // is then the name unchanged); 1 when the job is no reference-copy
    // restore into a destination.
    int refCopyName(const char* name, std::string& out);
    void sendRestoreItem(KJFileHeader* header);
    bool sendSrcPathToFIR(char* path);
    static void convertErrReportByteOrder(FSRErrorReport* report);
    // Writes one item's results line in the job's results mode.
    void writeItemResultsLine(const char* text, int status);
    // The results end line and closing, at restore end.
    void writeResultsEnd();
    StoreResults* getResults() const { return m_results; }
    uint64_t getRestartSkipCount() const { return m_restartSkipCount; }
    FSRSetParams* getSetParams() const { return m_setParams; }
    FSRSrcPath* getSrcPaths() const { return m_srcPaths; }

    // ---- queries of the restore-object factory ----
    int getRestoreDataInRawDev() const { return restoreDataInRawDev; }
    bool IsProxyRestoreMode() const { return m_proxyMode; }
    ProxyRestore* GetProxyRestore() const { return m_proxyRestore; }
    bool ShouldAutoMountShare();
    bool ShouldAutoMountAnyShare();
    bool ShouldAutoMountDestShare();
    // Contents of a raw device restored into a regular file (set only by a host).
    int32_t m_rawDeviceAsFile = 0;
    // A database raw-device restore found its destination device node.
    int32_t m_rawDeviceFound = 0;
    // Test seam: the companion's job modes that the factory asks about.
    struct FactoryModesForTesting {
        bool cacheDb = false, hbase = false, contentIndexing = false, cloud = false, autoScaleIndex = false;
        bool autoMountShare = false, iphoto = false, solr = false, multiplexed = false;
        int dbInstanceType = 0, greenplum = 0;
        uint64_t destAppType = 0;
        std::vector<std::string> dbPathList;
    };
    void SetFactoryModesForTesting(const FactoryModesForTesting& modes);
    friend class FsrFactorySessionAccess;

    // ---- queries of the restore objects ----
    bool IsHSMSupported() const { return true; }
    class KJHSMLowLevel* GetCurrentHSMObject() const;
    KJHSMLowLevelCtx* GetHSMContext() const { return m_hsmContext; }
    int GetSourceStubType();
    void SetSourceStubType(int type);
    bool IsDoCrossPlatformStubCheck();
    bool InitializeRestoreTimestampHandler();
    // Sets the default ACLs the job's directories kept until every item is
    // in place (DirectoryAclsAtEnd.cpp). A directory whose ACL cannot be set
    // then fails as its ACL step would have failed it.
    void ApplyDirectoryDefaultAcls();
    bool IsLustreCopyToolEnabled();
    class FileShareAutoMountManager* GetAutoMountManager();
    // Restore as another user (RestoreAsUser.cpp): the permission helpers
    // (no start-up step calls them) and the domain\user split.
    static void SetPermissionForOthers(const std::string& path, mode_t bits);
    static CYbError FolderWalkerCallBack(const char* dir, const char* name, bool isDir, void* context);
    static void parseUserName(char* full, char* domainOut, char* userOut);
    // State the restore objects keep for the whole job (hard-link table,
    // destination scope); made on first use, released with the session.
    std::shared_ptr<class FsrObjectsJobState> GetObjectsJobState();
    std::shared_ptr<class FsrObjectsJobState> m_objectsJobState;
    std::mutex m_objectsJobStateLock;
    std::atomic<bool> m_objectsJobStateMade{false};
    // Job modes that job setup sets; tests set them here.
    void SetRestoreObjectModesForTesting(bool syncRestore, bool aclOnlyRestore);
    friend class FsrObjectsSessionAccess;

    // ---- stream processing ----
    // Makes the job's file-extent handler; an error when the job has no results store.
    CYbError InitializeFileExtentRestoreHandler();
    // Reports a full destination disk and ends the process with exit code 0.
    // With the option to remove files on error: the current item's file, if
    // its open made it, goes, and its object with it.
    void dropHalfWrittenItem();
    [[noreturn]] void processDiskFullError();
    bool IsDisableACLPassthroughFeatureConfigured();
    // True when the item may go on; opens the object the header left to the ACL gate.
    bool ProcessDisableACLPassthroughFeature(FsRestoreObject* object, void* acl, int length);
    void UpdateStatistics(const char* path, int error, uint64_t size, uint64_t compressedSize, FsRestoreObject* object);
    // An item counted as restored whose last step, kept for the restore end,
    // failed there: it counts as failed instead, with a results line and a
    // journal record of its own.
    void reportLateItemFailure(const char* path, int error);
    bool shouldFileBeAccounted();
    bool IsFileExtentItem(const std::string& stream);
    // Extent-based restore: decisions on the seek entries of containers and extents.
    static bool IsFileExtentItemFromIndex(uint64_t flags);
    static bool IsFileRegularFileAsExtentFromIndexItem(uint64_t flags);
    // forward is set by the caller to false; the entry is kept exactly when it is true on return.
    CYbError OnFileExtentItemFromIndex(const FSRSeekArchive_10& entry, bool& forward, const ExtraSeekInfo* extra);
    CYbError OnFileExtentContainerItemFromIndex(const std::string& path, const FSRSeekArchive_10& entry, bool& forward,
                                                const ExtraSeekInfo* extra);
    CYbError OnFileExtentExtentItemFromIndex(const std::string& containerName, uint64_t extentNumber, uint64_t size,
                                             bool& forward, uint32_t version);
    // Reports of container and extent items at their end of file, and the
    // attribute phase that finishes every container at restore end.
    CYbError OnFileExtentItemEOF(const KJFileHeader* header, FsRestoreObject* object);
    CYbError OnFileExtentContainerItemEOF(const KJFileHeader* header, FsRestoreObject* object);
    CYbError OnFileExtentExtentItemEOF(const KJFileHeader* header, FsRestoreObject* object);
    CYbError RunFileExtentRestoreAttributePhase();
    // A container or extent item whose end of file never came reports as
    // failed; answers the stream name of its own per-file result.
    std::string reportExtentItemLeftOpen();
    // The same at the end of the stream, where no attribute phase may
    // follow: a container file this job made goes at once. False when the
    // item is not an extent-based one the handler knows.
    bool failExtentItemAtStreamEnd();
    // An item the archive could not deliver, named by the controlling peer:
    // when it is a container or an extent of a container the handler knows,
    // its failure is recorded under the container and true is answered.
    bool OnUnreadableFileExtentItem(const std::string& path, uint32_t code);
    // At the end of a stopped stream, where no attribute phase follows:
    // every container left incomplete fails with one result line.
    void failExtentContainersLeftByStop();
    void finishFailedContainer(ZbPathScope& scope, const std::string& name,
                               const FILEEXTENT_RESTORE::CFileExtentContainerItemRestoreReport& report);
    FILEEXTENT_RESTORE::RestoreStatus GetFileExtentRestoringExtentStatus();
    void SetFileExtentRestoringExtentStatus(FILEEXTENT_RESTORE::RestoreStatus status);
    std::shared_ptr<FILEEXTENT_RESTORE::CFileExtentRestoreHandler> GetFileExtentRestoreHandlerPtr();
    // The container table, through the companion.
    bool ShouldRestoreCurrFileExtent(const std::string& extentPath);
    bool GetMappedPathForHdrPath(const std::string& name, std::string& mappedPath);
    void UpdateTotalProcExtents(uint64_t count);
    CYbError UpdateFileTimes(const std::string& containerName);
    friend class FsrExtentTestAccess;
    CYbError TranslateIphotoPath(std::string& destPath, const std::string& fromPath, const std::string& destDir);
    void UpdatePathBasedOnRestoreSuffix(std::string& path);
    void UpdatePathBasedOnFileVersion(uint32_t version, std::string& path);
    int GetStatResult(const char* path, struct stat* buf);
    // Fetch of the MySQL index metadata (0 = success), installed by the database support.
    int (*m_mysqlIndexFetch)(FqnRestore* session, bool browsable) = nullptr;
    // A failed fetch is not tried again by the other thread (under the fetch lock).
    bool m_mysqlIndexFetchFailed = false;
    // Seconds the full-disk path waits before the process ends (10).
    static void setDiskFullExitDelayForTesting(unsigned seconds);
    // Test seam: the companion's job modes that the stream handlers ask about.
    struct StreamModesForTesting {
        bool snapArchive = false, liveBlockLevel = false, indexingV2 = false, skiffSync = false;
        bool skiffDownload = false, contentIndexing = false, extentBased = false, distributedTimestamp = false;
        bool aclPassthroughDisabled = false, cacheDb = false;
    };
    void SetStreamModesForTesting(const StreamModesForTesting& modes);
    friend class FsrStreamTestAccess;

    // ---- host-set inputs (read only by the engine) ----
    int32_t m_multiStreamSynthFull = 0;
    char* m_clientName = nullptr;
    bool m_proxyClientDestination = false;
    long long m_destClientId = 0;
    int32_t m_restoreEndOnStop = 0;

    // ---- process-wide ----
    static std::atomic<bool> suddenExitFlag;
    static std::string m_maHostName;
    static std::atomic<bool> m_mysqlIndexFetched;
    static std::atomic<bool> m_ignoreMsgsForRevert;

    // Test seams: the clock the session reads (seconds) and the process name
    // the virtual-server host test looks at.
    static void setClockForTesting(int64_t (*clock)());
    static void setProcessNameForTesting(const char* name);
    static int64_t now();

protected:
    friend class FqnRestoreTestAccess;

    // One queued control message is freed as the receiver made it.
    void freeQueuedMsg(FqnRestoreMsg* msg);
    void dispatchMessage(FqnRestoreMsg* msg, bool consumed);
    bool readSettingsAtStartup();
    void failStartup(uint32_t event, bool critical, uint32_t pendingCause, const char* log, const char* sentence);
    static int readHoleThreshold();

    int32_t restoreDataInRawDev = 0;
    KJHSMLowLevelDriverless* m_hsmDriverlessObject = nullptr;
    KJHSMLowLevelCtx* m_hsmContext = nullptr;
    std::deque<FqnRestoreMsg*> m_msgQueue;
    std::unique_ptr<ZbSemaphore> m_freeSlotsSem;
    std::unique_ptr<ZbSemaphore> m_queuedMsgsSem;
    ZbThread* m_processThread = nullptr;
    ZbThread* m_pipelineThread = nullptr;
    ZbSafeFlags m_pipelineRunning{0};
    ZbSafeFlags m_processRunning{0};
    std::mutex m_queueMutex;
    std::mutex m_headSendMutex;
    std::mutex m_firSendMutex;
    CZbNetwork* m_firNetwork = nullptr;
    CZbNetwork* m_headSession = nullptr;
    FsRestoreArchive* m_archive = nullptr;
    FsRestoreObjectsFactory* m_factory = nullptr;
    FsRestoreObject* m_curObject = nullptr;
    FsRestoreStatistics* m_stats = nullptr;
    FSRRestoreItem* m_curItem = nullptr;
    FsRestoreRestart* m_restart = nullptr;
    StoreResults* m_results = nullptr;
    uint64_t m_seekEntriesSeen = 0;
    uint64_t m_restartSkipCount = 0;
    char m_jobClientName[257] = {};
    char* m_jobResultsDir = nullptr;
    FSRInitData* m_initData = nullptr;
    FSRInitDataVer2* m_initDataVer2 = nullptr;
    FSRSetParams* m_setParams = nullptr;
    FSRSrcPath* m_srcPaths = nullptr;
    std::atomic<int32_t> m_stopReceive{0};
    std::atomic<int32_t> m_stopProcess{0};
    std::atomic<int32_t> m_stopPipeline{0};
    int32_t m_impersonating = 0;
    std::atomic<int32_t> m_filesToRestoreReported{0};
    std::atomic<int32_t> m_fatalError{0};
    std::atomic<int32_t> m_stopReceived{0};
    std::atomic<int32_t> m_partialSuccess{0};
    int32_t m_lastBufferLength = 0;
    int32_t m_readErrorCount = 0;
    int64_t m_curChunkId = 0;
    EvEvent* m_event = nullptr;
    ZBJobCtrlClient* m_jobCtrlClient = nullptr;
    int32_t m_minHoleSize = -1;
    bool m_crossMachineRestore = false;
    ZBRstJobClient* m_jobClient = nullptr;
    mutable std::mutex m_failureLock;
    char m_failureReason[1024] = {};
    std::atomic<int32_t> m_jobClientReady{0};
    RestoreArbiter* m_arbiter = nullptr;
    std::vector<std::string> m_dependantPathsSent;
    std::atomic<int64_t> m_headLastUsed{0};
    uint64_t m_keepAliveInterval = 1800;
    // Set by the archive open on the processing thread; read by the reader's
    // progress reports and by tests.
    std::atomic<int32_t> m_archiveOpen{0};
    int32_t m_failOnSeekFailure = 0;
    bool m_caseSensitive = true;
    uint64_t m_archFileAppType = 0;
    FILE* m_resultsFile = nullptr;
    int32_t m_resultsFileState = 0;  // 1: raw mode, the session writes the file itself
    std::map<std::string, bool> m_stubSupportByPath;
    std::map<uint64_t, std::string> m_destPathMap;
    PerfCounter m_perf;
    bool m_siloJob = false;
    bool m_failedItemSeen = false;
    bool m_docRestore = false;
    bool m_accountCurrentFile = true;
    // The current extent item belongs to no container the job knows: its
    // failure is recorded as an item of its own, not as an extent's bytes.
    bool m_extentOwnResult = false;
    // The header of the container or extent item whose object is open, for
    // finishing it when its end of file never comes.
    KJFileHeader m_extentItemHeader{};
    bool m_extentItemOpen = false;
    // The containers' results were given (attribute phase or stopped stream).
    std::atomic<bool> m_extentContainersFinished{false};
    bool m_stubNotRestored = false;
    std::string m_hostClientName;
    bool m_removeFileOnError = true;
    ZbSafeFlags m_pendingErrorReports{0};
    std::atomic<bool> m_waitArchiveClosedDeferred{false};
    std::atomic<int64_t> m_errorReportDeadline{0};
    ProxyRestore* m_proxyRestore = nullptr;
    bool m_proxyMode = false;
    // The proxy client's job start went out (once per job).
    bool m_didSendStart = false;
    // Restores through a proxy client (ProxySteps.cpp).
    bool startProxyClient();
    bool prepareProxyWithTask();
    bool sendProxyJobStart();
    void applyProxyOverrides();
    void collectProxyResults();
    // Items restored through a proxy client (stream/ProxyItems.cpp): the
    // link names of pre-headers and link-path headers go to the client, and
    // the client's reports are an item's results lines.
    bool proxyPreHeader(const FSRPreHeader& wire);
    void proxyHeaderNames(KJFileHeader* header);
    void proxyLinkPath(const void* buffer, int length);
    bool takeProxyItemReports(const std::string& name);
    SeekDecisionBase* m_seekDecision = nullptr;
    bool m_personalWorkstation = false;
    FqnRestoreUNIX* m_unix = nullptr;

    // ---- members of the archive road ----
    // Counts the entries of a seek or snapshot message that came with no
    // archive open as failed (and fails the job when seek failures do).
    void refuseSeeksWithoutArchive(uint32_t count, const char* failText, const char* ignoreText);
    // Counts the entries seen; true while a restarted job still skips them.
    bool skippedByRestart(uint64_t entries);
    // Ends a reader thread of an earlier archive still running (no close came).
    void endPreviousPipelineThread();
    // The name of the restore head, as its PL_RESTORE_HEAD_NAME gave it.
    std::string m_restoreHeadName;

    // ---- members of job setup ----
    bool completeSourceTable();
    bool factoryException(const ClExceptError& e);
    // A job that needs a road this client does not have fails at set-up
    // (UnavailableRoads.cpp): the sentence, "" when none; the refusal.
    std::string unavailableRoadOf();
    bool refuseUnavailableRoad();
    void refuseRoad(const std::string& sentence);
    // A job whose task file is there but refused fails at set-up, before
    // anything is written (JobSetupRules.cpp).
    bool refuseUnreadableTask();
    // A restore into a virtual machine's disk (control/RestoreToVMSetup.cpp):
    // the library loaded and its object ready, or the job failed.
    bool setUpRestoreToVM();
    // An item whose object closed goes into the guest (stream/VmHandOver.cpp).
    void handOverToVM(const KJFileHeader* header, const std::string& name);

    // ---- database job hooks (control/DbJobHooks.cpp) ----
    // Fails a MySQL job whose destination server is not known to be down.
    void failDbJobStart(const std::string& text, bool settle);
    void failRedirectFixUp(const char* logText, const char* causeText);
    bool redirectFixUps(class EvRstTask& task);
    void markSubclientsForFullBackup();
    // The job-end work runs once per job, whichever caller comes first.
    std::atomic<bool> m_dbJobEndDone{false};

    // ---- restore as another user (RestoreAsUser.cpp) ----
    // 0 when start-up may go on, -1 on an error.
    int CheckImpersonateUser(std::string& user);
    // 1 a user was verified, 0 none was asked for, -1 an error.
    int VerifyUserPassword(std::string& user);
    // The destination check of set-parameters as the restore user; false
    // when it failed the job (RestoreUserAccess.cpp).
    bool checkRestoreUserAccess(const char* dest);
    // The process-wide restore-as values back to "nobody", at job end.
    void endRestoreAsUser();
    // Personal workstation and single-instance silo from the job's
    // application records (set-parameters, JobSetup.cpp).
    void checkBackupSetOfJob();

    // ---- share auto-mount (control/AutoMountSetup.cpp) ----
    // The destination mount of set-parameters; false when it failed the job.
    bool setUpAutoMount(const char* receivedDest);
    // The source mounts after the last source path; false when it failed the job.
    bool mountSourceShares();
    // Unmounts at finalize, unless the job keeps its shares.
    void unmountShares();
    uint64_t m_srcPathsReceived = 0;
    std::vector<bool> m_srcPathFilled;
    std::mutex m_resultsFileLock;
    std::mutex m_progressLock;  // the current-item record
    int64_t m_archiveResourceConsumerId = 0;

    // ---- members of stream processing ----
    unsigned long itemErrCode() const;
    void setItemErrCode(unsigned long code);
    // The system error behind the item's code (0: none known), and the
    // code with it.
    int itemErrCause() const;
    void setItemErrCode(unsigned long code, int cause);
    // A failed item's record in the job's journal, beside its results line.
    void recordFailedItem(const char* name, int error, uint32_t lineReason, const std::string& linkReason,
                          FsRestoreObject* object);
    // The backed-up name and destination of the item whose object was made
    // last: a failed item whose object is gone is still named where it went.
    std::string m_itemBackedUpName;
    std::string m_itemDestination;
    void closeItemLeftOpen();
    void endItemEarly(unsigned long code);
    // Ends the item a PL_FS_READ_ERR cuts short, without a results line.
    void dropUnreadItem();
    // The current item was ended by a read error: what the stream still
    // brings of it is not recorded again.
    bool m_itemUnread = false;
    bool ApplyAppTypeHeaderRewrites(KJFileHeader* header, unsigned long& skipCode);
    void openCurrentObject();
    bool decideAclGate(void* acl, int length);
    void failCurrentItem(unsigned long code);
    void writeHoleAsZeros(uint32_t length);
    void makeRealHole(uint64_t length);
    bool onProcessingThread() const;
    bool handleIphotoPreHeader(const FSRPreHeader& record);
    int unlinkRestoredPath(const std::string& path);
    // The end of an item whose object closed: its result recorded, the
    // object deleted; the name it was recorded under.
    // The name it returns is held for the calling thread until its next call.
    const std::string& recordClosedItem(const KJFileHeader* header, bool record, const std::string& extentStream);

    // ---- small files written by writer threads (stream/PooledItems.cpp) ----
    // Whether the item just created goes to the writer threads; its data
    // is then gathered until its end of file.
    bool poolTakesItem(const KJFileHeader* header, const FSRPreHeader* record, uint32_t version);
    // The current item brings nothing that needs the items before it in place.
    bool itemSuitsPool(const KJFileHeader* header, const FSRPreHeader* record) const;
    bool gatheringPooledItem() const;
    // Keeps a data buffer of the gathered item; false when the item has
    // become one for the plain way (and was opened and given its data).
    bool gatherPooledData(const unsigned char* data, int length);
    // The gathered item goes the plain way after all: opened now, its data
    // written; the items out are recorded first unless its record is deferred.
    void openGatheredItem(bool recordOutFirst = true);
    // The opened object is given what was gathered for it: its optional
    // header, then its data.
    void writeGatheredData(const std::string& optHeader, const char* data, const std::vector<uint32_t>& chunks);
    // The gathered item's end of file: written down and handed over.
    void handOverGatheredItem(KJFileHeader* header);
    // Whether a plain directory, link or larger file just created may be
    // recorded later, in its turn, rather than after every item out is written.
    bool poolDefersRecord(const KJFileHeader* header, const FSRPreHeader* record);
    // After the open of a deferred larger file: whether its destination has
    // room for it and for every item out; if not, they are recorded first.
    void checkDeferredFileRoom(const KJFileHeader* header);
    // At the optional header of a file (its ACL): true when the gathered
    // file carries it to the writers, or when the file is written the plain
    // way while the items before it stay out, its record waiting for its
    // turn; false when they are to be in place first.
    bool deferForOptionalHeader(const KJFileHeader* header, int length);
    // An optional header that passed every check: given to the current
    // object, or kept with the item being gathered.
    void applyOptionalHeader(const unsigned char* payload, int length);
    // The current item's object is there and its open went well: what an
    // optional header is given to.
    bool itemTakesOptionalHeader() const;
    // At its end of file: whether the deferred item's record still waits.
    bool keepsRecordDeferred(const KJFileHeader* header);
    // The closed item waits for its turn to be recorded.
    void deferClosedItem(const KJFileHeader* header);
    // Hands the item over with its work (none when its calls are made) and
    // records what the wait for room gave back.
    void submitPooledItem(std::unique_ptr<FsrPooledItem> item, std::function<int()> work);
    // Records the items handed over whose writing ended (all of them:
    // waiting for each), in the order they came.
    void recordEndedPooledItems();
    void recordPooledItems();
    // A job that ends at once: the items out are not recorded and the files
    // they made are removed, as nothing after the end is restored.
    void dropPooledItems();
    // The oldest item out, whose writing ended (whole when ranWhole).
    void recordOldestPooledItem(bool ranWhole);
    void restorePooledItemPlainly(FsrPooledItem& item);
    std::unique_ptr<FsrPooledItems> m_pooled;
    bool m_pooledDecided = false;
    uint64_t m_currentFileBytes = 0;
    uint64_t m_currentFileCompressedBytes = 0;
    int32_t m_KJHeaderCount = 0;
    bool m_openDelayed = false;
    std::vector<unsigned char> m_savedOptHeader;
    int32_t m_savedOptHeaderLength = 0;
    int32_t m_savedItemVersion = 0;
    KJFileHeader m_hardLinkHeader;
    FSRPreHeader m_hardLinkPreHeader{};
    bool m_exchangeFlag = false;
    bool m_bIgnoreOptHeaders = false;
    bool m_bDelayOpenObject = false;
    FsRestoreObject* m_HLRO = nullptr;
    bool m_extentsByIndex = false;
    std::string m_previousName;
    // ---- hard-link groups (stream/HardLinkGroups.cpp) ----
    void hardLinkPreHeaderSteps(const std::string& name, uint32_t flags);
    void startIndexGroup(const std::string& name, bool stubCopies);
    void addIndexGroupMember(const std::string& name);
    void copyStubOfGroup(const std::string& name);
    void closeIndexGroup(bool fromHeader);
    void failMemberWithoutPrimary(const std::string& name, const char* why, int code = 0);
    void failUnreadGroupMember(const std::string& backedUp, const std::string& dest);
    std::list<_HLElementByIndex>* openIndexGroup();
    void hardLinkHeaderCount();
    bool hardLinkHeaderNames(KJFileHeader* header, const FSRPreHeader* record);
    void hardLinkPrimaryCreated(const KJFileHeader* header, const FSRPreHeader* record);
    void hardLinkPrimaryOpened(const FSRPreHeader* record);
    void firstJobGroupPath(std::string& path, unsigned long version);
    void laterJobGroupPath(std::string& path);
    void recordJobGroupObject(FsRestoreObject* object);
    // The later paths of a group by job, linked to `target` once the first
    // path's file took its name whole, else failed untouched (with failCode,
    // by default as links that could not be made).
    void linkLaterJobGroupPaths(std::string target, bool whole, int failCode = 0);
    // The same at the end of the first path's object, from its code.
    void endJobGroupLinks(FsRestoreObject* first);
    void hardLinkPrimaryEnded();
    void endHardLinkGroups(bool indexGroupToo, const char* why);
    void claimHlinkBaseFile(bool byJob, const std::string& path);
    void noteHlinkBaseFileIdentity(const FsRestoreObject* object);
    void removeHlinkBaseFile(bool byJob);
    std::map<std::string, std::list<_HLElementByIndex>> m_realLinkPathsMap;
    // Later paths of the group by job (destinations and backed-up paths),
    // waiting for its first.
    std::vector<std::pair<std::string, std::string>> m_jobGroupLater;
    size_t m_jobGroupLaterBytes = 0;
    std::string m_hardLinkPrimaryPath;
    // The file the base-file flag was set for: its group, and the identity
    // it had once written, so that only that file is ever removed.
    struct HlinkBaseFile {
        bool byJob = false;
        std::string groupKey;
        std::string path;
        bool identityKnown = false;
        dev_t dev = 0;
        ino_t ino = 0;
    } m_hlinkBase;
    // The header left the open to the ACL gate, which has not decided yet.
    bool m_aclGatePending = false;
    // The last pre-header was damaged; its item fails.
    bool m_badPreHeader = false;
    // Index metadata of the current item, collected over its PL_FS_INDEX_HDR buffers.
    std::shared_ptr<class FsrIndexHeaderCollator> m_indexCollator;
    void resetIndexMetadata();
    int CollateIdxMetadataIfRequired(void* buffer, struct ParseBufferParams& params, class CNMessageBase& message);
    bool openIndexedItem(const std::string& path);
    // Opens the object whose open the file header left to the index header.
    bool openDelayedItem();
    void failIndexedItem(unsigned long code);
};
