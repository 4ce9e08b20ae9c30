#pragma once
// The job's restore-object factory on this platform: it names every item of
// the backup stream (strip levels, mapping files, suffixes, ...) and builds
// the restore object that writes it.
//
// Threads: the factory is built and its mapping table set up on the
// message-processing thread before the first archive is opened. Items are
// named and their objects built on the pipeline-reader thread, while the
// seek decisions name paths on the message-processing thread. The state the
// two threads share is guarded here: the source-path table and its search
// index by a reader/writer lock, the mapping table is read-only after set-up,
// and the current byte range `fileRange` belongs to the thread that named
// the item (a lookup for a seek decision cannot move the range of the item
// being written).
#include "factory/FsRestoreObjectsFactory.h"
#include "factory/ZbMntTab.h"
#include "sdmrestore/SyncTypes.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

class FqnRestore;
class CYbError;
class EvEvent;
class ZbPathScope;
class EvRstTask;
class FsRestoreObject;
class FsRestoreUnixObject;
class CSyncRestorePathMapper;
class DakRestoreHandler;

// Job error codes the naming and the object creation report.
enum : uint32_t {
    FSR_ERR_NO_MEMORY = 0x1700000b,
    FSR_ERR_INVALID_FILE_TYPE = 0x1700000f,
    FSR_ERR_RAW_DEVICE = 0x1700002d,
    // A name that is too long, matches no source path or would leave the
    // destination root.
    FSR_ERR_INVALID_PATH = 0x1700002e,
    FSR_ERR_STRIP_LEVELS = 0x17000039,
    FSR_ERR_EXTENT_SKIPPED = 0x1700003e,
    // The item's destination cannot be had (a silo mount path, a path the
    // index library cannot resolve) or is not usable (raw devices).
    FSR_ERR_NO_DESTINATION = 0x1700002d,
    // A newer file of a search-index restore stands at the destination.
    FSR_ERR_NEWER_EXISTS = 0x17000040,
    FSR_ERR_NOT_MAPPED = 0x1700005b,
    FSR_ERR_MAPPED_EMPTY = 0x1700005c,
    // An item below a share the job could not mount: it fails, and is never
    // written to the local directory of the same name.
    FSR_ERR_SHARE_NOT_MOUNTED = 0x170000b6,
};

// Byte range of a mapped item: bytes before `start` are skipped, nothing at
// or after `end` is written when `end` is above 0, `offset` is how far into
// the item's data the restore has got.
struct fileRange_t {
    int64_t start = 0;
    int64_t end = -1;
    int64_t offset = 0;
    fileRange_t() = default;
    fileRange_t(long s, long e) : start(s), end(e), offset(0) {}
};

// The range of the item named last on the calling thread. Naming resets it
// for every item; the data writers of that thread read it and advance offset.
// Initial-exec: read at every data buffer (common/ThreadScratch.h).
[[gnu::tls_model("initial-exec")]] extern thread_local fileRange_t fileRange;

// Directories created as ancestors of restored items while ownership is
// preserved; the directory objects consume the entries. Emptied when a new
// job's factory is built. Pipeline-reader thread only.
extern std::map<std::string, bool> g_dirMap;

// Ownership of restored items is preserved (restore as another user).
extern bool g_preserveOwnership;

// Matching state of one source path for the parent-directory fix-up.
struct PathPermissions_info {
    uint8_t processed = 0; // 0 none, 1 a file matched, 2 a directory matched
    std::string strippedPath;
};

// One cached silo mount path.
struct CpMMSMountpathInfo {
    uint32_t mountPathId = 0;
    std::string path;
};

// Windows paths to Unix form under the job's options; false (to := from)
// when the result would be longer than 1024 characters.
bool windowsPathToUnixPath(const char* from, std::string& to, unsigned long options);

// Inserts text into str at pos in place; the caller guarantees the room.
int insertIntoString(char* str, char* text, int pos);

// The destination rules for a path without a file header, as the Unix
// companion's TranslatePath, ComputeMappedPath and ComputeRestorePath give
// them: 0 with `out` set, or a job error code (-1 from the mapped form when
// the factory has no mapping). Exceptions of the factory pass through.
int FsrComputeMappedPath(FsRestoreObjectsFactory* factory, const char* path, std::string& out);
int FsrComputeRestorePath(FsRestoreObjectsFactory* factory, FqnRestore* session, const char* path, bool isDir,
                          std::string& out);
int FsrTranslatePath(FsRestoreObjectsFactory* factory, FqnRestore* session, const char* path, bool isDir,
                     std::string& out);

class FsRestoreUnixObjectsFactory : public FsRestoreObjectsFactory {
public:
    using MountTableReader = std::function<bool(std::vector<ZbMntTab::Entry>&)>;

    // `text` is ignored. Takes ownership of the table (see the base).
    FsRestoreUnixObjectsFactory(char* text, FSRSrcPath* table, int count, char* destDir, unsigned long options,
                                FqnRestore* session);
    ~FsRestoreUnixObjectsFactory() override;

    // ---- object creation ----
    FsRestoreObject* createRestoreObject(KJFileHeader* header, unsigned long version) override;
    int isReboot() const override { return _rebootNeeded; }

    // ---- naming ----
    // The item's two destination names from its archive path; false when
    // the translation gave an empty name. Throws ClExceptError.
    bool preapreFileName(const char* sourcePath, std::string& name, std::string& nameA, KJFileHeader* header);
    void translatePathname(std::string& to, const std::string& from, KJFileHeader* header,
                           unsigned short mode) override;
    void convertWindowsPathToUnixPath(const char* from, std::string& to) override;
    void convertWindowsSourcePaths();
    static std::string getBasename(const std::string& path);
    // The item's path below its mount path of a silo restore; false (to
    // unchanged) when it cannot be had. Either thread.
    bool translateSiloPathname(std::string& to, const std::string& from);
    // The scope the current item's restore object must reach its names
    // through instead of the job's (a silo item's mount path); null for the
    // job's scope. Set by createRestoreObject.
    std::shared_ptr<ZbPathScope> currentItemScope() const { return _currentItemScope; }

    // ---- search-index (Solr) naming ----
    // Replaces the current names with the index library's location of the
    // item; `hdr` is a copy, the caller's header keeps its recorded path.
    CYbError processSolrDBFileHeader(KJFileHeader hdr);
    CYbError processSolrOutOfplaceRestore(KJFileHeader& hdr);
    CYbError processSolrInplaceRestore(KJFileHeader& hdr);
    CYbError processSolrInplaceRestore_HandleSolrCloud(KJFileHeader& hdr, std::string& actualPath, bool& skip);
    CYbError processSolrInplaceRestore_HandleSolrIndex(KJFileHeader& hdr, std::string& actualPath, bool& skip);
    FsRestoreUnixObject* CreateSolrDBRestoreFileObject(KJFileHeader* hdr);

    // Comparators of two FSRSrcPath records (key first), component by
    // component; a table path that is an ancestor of the key compares equal.
    static int cmpFunc(const void* key, const void* entry);
    static int cmpFuncCase(const void* key, const void* entry);

    // ---- mapping table ----
    bool isFileMappingEnabled() override;
    bool InsertInToMap() override;
    int InitializeForMappedRestores(long long jobId) override;
    int InitializeForMappedRestores(long long jobId, const std::map<unsigned long, std::string>& destPaths) override;
    // Looks `from` up (longest whole-component prefix); sets the calling
    // thread's fileRange. May throw ClExceptError for a remainder that would
    // leave the mapped destination.
    bool getMappingPath(std::string& to, std::string& from) override;
    const char* getMappingFile() const { return _mappingFile; }

    // ---- cross-platform tests ----
    bool isWindowsCrossRestore(int clientOSId);
    static bool isWindowsClientOS(int clientOSId);
    static bool isNovellCrossRestore(int clientOSId);
    static bool isUfsDumpFile(unsigned int flags) { return (flags & 0x1) != 0; }

    // ---- queries of the restore objects ----
    FqnRestore* getSession() const { return _session; }
    EvEvent* getEvent() const { return _event; }
    const std::string& getFilename() const { return _filename; }
    const std::string& getFilenameA() const { return _filenameA; }
    int getOpenSpecialFileFlag() const { return _openSpecialFileFlag != 0; }
    bool IsSyncRestore();
    bool IsSkiffRestore();
    bool IsSkiffSyncRestore();
    bool IsHadoopRestore();
    void GetRestoreDestinationUIDGID(unsigned long long& uid, unsigned long long& gid);
    bool ShouldPreserveModifiedFilesForSync();
    unsigned long long GetLastSyncBackupTime();
    void GetCurrentUserAndGroup(UserGroupID* ids);
    // The session's sync path mapper, for a sync restore only.
    CSyncRestorePathMapper* syncMapper();
    bool ShouldResetOwnershipForLaptop();
    bool GetGUIFlagForTsolLLabelCheck() const { return _tsolLabelGuiFlag; }
    void SetGUIFlagForTsolLLabelCheck();
    bool ShouldCreateRawDeviceOnRestore() const { return _createRawDeviceOnRestore; }
    bool isRestoreUnmappedDataSet() const { return _restoreUnmappedData != 0; }
    bool isSpecialHandlingRequired() const { return false; }
    // The database hook of the current item (an Oracle item's), or none.
    DakRestoreHandler* getDataHandler() const { return _oracleHandler; }
    long long writeToDataHandler(const int& fd, void** buffer, long long& length);
    int finalizeData(const int& fd, void** buffer, long long& length);
    bool finalizeFile(bool success);
    // 1 when the current item's name came from the mapping table.
    int getMappedDestination() const { return _mappedDestination; }
    // Top-level destination path of each source path, by index.
    const std::vector<std::string>& getTopLevelDestPaths() const { return _topLevelDestPaths; }
    const std::vector<int>& getMkdirLevels() const { return _mkdirLevels; }
    const std::string& getToBasePath() const { return _toBasePath; }

    // ---- parent directories ----
    void calculateMkdirLevel();
    bool isDirectChildDir(const char* csToPath, std::string& topLevelDestPath, int& srcPathIdx);
    bool isDirectChildDir(const char* csToPath, std::string& topLevelDestPath, int& srcPathIdx,
                          const char* csToPathPhys);
    bool everySourceMatched(const char* csToPath) const;
    // Gives the directories of `path` that this job created the mode and
    // owner; directories that stood before the job are never changed.
    void resetMkdirPermOwnerGroup(const std::string& path, int srcPathIdx, mode_t mode, uid_t uid, gid_t gid);

    // ---- Lustre and NFS ----
    void getLogicalVolumeList();
    bool CheckIfDestinationPathIsInLustre(const std::string& path);
    bool CheckIfDestinationPathIsNFS(const std::string& path);
    // Replaces the reader of the system's mount table (tests).
    void setMountTableReader(MountTableReader reader) { _mountTableReader = std::move(reader); }

protected:
    friend class FsRestoreUnixObjectsFactoryTestAccess;

    struct SrcIndexEntry {
        std::vector<std::string> components;
        int stripLevel = 0;
    };

    // Naming pieces.
    void translateStripLevels(std::string& to, const std::string& working, const std::string& from,
                              KJFileHeader* header, bool isDir);
    bool findSourceStripLevel(const std::string& key, bool& found, int& level);
    void rebuildSourceIndexLocked();
    void convertWindowsSourcePathsLocked();
    void translateIdxDb(std::string& to, const std::string& from);
    bool lookupMapping(std::string& to, const std::string& from, fileRange_t& range, std::string& base) const;
    int addMappingLine(const std::string& line);
    // Entries of the job's mapping list; -1 when the list cannot be used.
    int addMappingList(const EvRstTask& task);
    // The pairs of the sync path mapper (sdmrestore/SyncPathMapper.h).
    int addSyncMappings();
    // The live-sync replication's map; -1 when a live-sync job has none.
    int setUpLiveSync(long long jobId);
    void addMapEntry(const std::string& src, const std::string& dest, int64_t start, int64_t end, bool fromFile,
                     const std::string& line);
    void applyRestoreSuffix(std::string& name, const KJFileHeader* header, const char* archivePath);

    // Object creation pieces. A link whose inode changed after the factory
    // was built may have been made by this job and is never followed.
    bool isLinkFromThisJob(const struct stat& st) const;
    bool pathHasNewLink(const std::string& path) const;
    FsRestoreObject* createDeviceObject(KJFileHeader* header, int fileType);
    FsRestoreObject* walkToRawDevice(KJFileHeader* header, bool& refused);
    FsRestoreObject* createPlainRegularFile(KJFileHeader* header);
    // A name the index library gave must lie below the destination (throws
    // ClExceptError 0x1700002e otherwise).
    void requireBelowDestination(const std::string& name, const char* what);
    // The current names from a library's path, through the ordinary naming.
    void nameSolrItemInPlace(KJFileHeader& hdr, const std::string& path);
    // A recorded path the library could not read: troubleshooting content
    // is named like an ordinary in-place item; anything else keeps `err`.
    CYbError nameUnparsedSolrItem(KJFileHeader& hdr, CYbError& err);
    int linkRuleVerdict(KJFileHeader* header);
    // The database hook of an Oracle item: replaces the header's name by
    // the decoded one (throws ClExceptError when it cannot be had).
    void nameOracleItem(KJFileHeader* header);
    // An OpenVMS item's object in its client-file record wrapper.
    FsRestoreObject* wrapClientFileRecords(KJFileHeader* header, FsRestoreObject* object);

    int _openSpecialFileFlag = 0;
    FqnRestore* _session = nullptr;
    // Owned; replaced for every item.
    DakRestoreHandler* _oracleHandler = nullptr;
    struct timespec _createdAt {};

    std::vector<ZbMntTab::Entry> _mountEntries;
    bool _mountEntriesLoaded = false;
    MountTableReader _mountTableReader;
    std::vector<std::string> _topLevelDestPaths;
    std::vector<ZbMntTab::Entry> _lustreMounts;
    bool _lustreMountsListed = false;
    bool _destDirInLustre = false;
    bool _destDirLustreChecked = false;
    int _lustreVerdict = 0;
    bool _lustreVerdictDone = false;
    int _mappedDestination = 0;
    std::vector<ZbMntTab::Entry> _nfsMounts;
    bool _nfsMountsListed = false;
    int _autoMountedDest = -1;
    bool _destDirInNfs = false;
    bool _destDirNfsChecked = false;
    int _nfsVerdict = 0;
    bool _nfsVerdictDone = false;

    std::string _toBasePath;
    std::string _filename;
    std::string _filenameA;
    EvEvent* _event = nullptr;
    std::vector<int> _mkdirLevels;
    char _mappingFile[1024] = {};
    int _restoreUnmappedData = 0;
    std::map<std::string, std::string> _pathMap;
    std::map<std::string, fileRange_t> _fileRangeMap;
    int _maxSrcPathLen = 0;
    int _rebootNeeded = 0;
    std::atomic<bool> _caseSensitive{true};
    std::map<uint64_t, CpMMSMountpathInfo>* _siloMountPaths = nullptr;
    void* _mmClientLib = nullptr;
    // Guards the silo cache, its scopes and the library handle: the pipeline
    // reader and the seek decisions both translate silo paths.
    std::mutex _siloLock;
    std::map<uint64_t, std::shared_ptr<ZbPathScope>> _siloScopes;
    std::shared_ptr<ZbPathScope> _currentItemScope;
    bool _tsolLabelGuiFlag = false;
    std::map<int, PathPermissions_info> _pathPermissions;
    bool _createRawDeviceOnRestore = false;

    // Guards the order and contents of the source-path table, the case rule
    // and the search index built from them.
    mutable std::shared_mutex _srcTableLock;
    bool _srcTableConverted = false;
    std::vector<SrcIndexEntry> _srcIndex;                // ordered case-sensitively
    std::vector<SrcIndexEntry> _srcIndexCaseInsensitive; // ordered ignoring case
    // Components of the deepest entry: a key is searched at no more levels.
    size_t _srcIndexMostDepth = 0;
    // Changes with every rebuild of the index; 0 before the first.
    uint64_t _srcIndexGeneration = 0;

    // Per source path: how many leading directories of the directory that
    // the parent fix-up is handed stood before the job (never changed).
    std::vector<int> _fixupLevels;
};
