#pragma once
// The source-to-destination map of a sync restore, one per job.
//
// A sync restore puts the files of a synchronised folder set back onto a
// machine whose folders differ from the source's: every source folder maps
// to a destination folder, which may be named by a per-user well-known
// folder moniker ("!#22!" user "|" moniker) resolved on this machine; files
// restored below a destination folder take the owner of that folder's user.
//
// Threads: built and set up on the host's thread during start-up; source
// paths are recorded (InitSrcPath) and the pairs rewritten once
// (InitMappedFileRestore) on the message-processing thread before the first
// archive is opened. After that every table is only read, by the
// message-processing thread (seek decisions, delete replay) and by the
// pipeline-reader thread (factory, restore objects). No lock of its own.
#include "common/YbError.h"
#include "sdmrestore/SyncTypes.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class WellKnownFolderImpl;

class CSyncRestorePathMapper {
public:
    // Set-up results of InitSyncRestore.
    static constexpr int kSetupFailed = -1;
    static constexpr int kSyncReady = 0;
    static constexpr int kNotSync = 1;

    // Task options of a sync restore.
    static constexpr uint32_t kOptSyncRestore = 0x1686915f;
    static constexpr uint32_t kOptPreserveModified = 0x17f79268;
    static constexpr uint32_t kOptMigration = 0x3520eb46;
    static constexpr uint32_t kOptSyncPaths = 0x5e93ea78; // "SYNCOPTION_PATHS"

    // Start of a user-moniker destination ("!#22!" user "|" moniker).
    static const char* const kUserMonikerPrefix;
    // Folder below which a source path carries its source moniker.
    static const char* const kSourceMonikerMarker;
    // Marker files in the agent directory (the file mode of the set-up).
    static const char* const kForceLaptopFile;
    static const char* const kSourceDestMapFile;

    explicit CSyncRestorePathMapper(int64_t jobId);
    ~CSyncRestorePathMapper();
    CSyncRestorePathMapper(const CSyncRestorePathMapper&) = delete;
    CSyncRestorePathMapper& operator=(const CSyncRestorePathMapper&) = delete;

    // Set-up from the job's task options: kSetupFailed, kSyncReady or
    // kNotSync. The file mode is taken when the force-laptop marker exists.
    // A result other than kSyncReady leaves "sSyncRestoreInProgress" unset
    // (it is removed again when this set-up wrote it).
    int InitSyncRestore();
    // Set-up from the local mapping file (file mode); the argument is unused.
    int InitSyncRestore(int);

    // ---- string operations ----
    // Every backslash turned into a slash; empty in, empty out.
    static void ConvertPathToNativeFormat(const std::string& in, std::string& out);
    // Splits "!#22!" user "|" moniker; false (both outputs empty) for any
    // other path.
    static bool ProcessMapPath(const std::string& path, std::string& user, std::string& moniker);
    static bool IsMigrationAssistantMoniker(const std::string& text);
    static bool ProcessMonikerFromDestMonikerPath(const std::string& path, std::string& prefix, std::string& rest);

    // ---- tables ----
    // The source path a source-path message stands for; records its source
    // moniker when the path lies below the marker folder.
    std::string InitSrcPath(const std::string& source);
    void ExpandDestMonikers(WellKnownFolderImpl* folder, std::vector<SrcDestMap>& pairs);
    // Replaces moniker-encoded sources by the recorded source paths; a
    // missing source moniker gives a Win32 error 0x490 and no change.
    CYbError InitMappedFileRestore();
    CYbError PopulateDestUserAndGroupID(const std::string& user, const std::string& destination);
    // The owner recorded for exactly this destination folder; 0 and 0 when none.
    void GetUserAndGroupIDForPath(const std::string& path, UserGroupID& ids) const;
    void GetUserAndGroupIDForUser(const std::string& user, UserGroupID& ids) const;
    // The change time of the first "SyncContent.zbf" in the job-results area.
    void FindLastSyncBackupTime();

    // ---- accessors ----
    bool ShouldPreserveModifiedFiles() const { return m_preserveModifiedFiles; }
    uint64_t GetLastSyncBackupTime() const { return m_lastSyncBackupTime; }
    const std::vector<SrcDestMap>& GetMappedPaths() const { return m_mappedPaths; }
    bool IsInitialized() const { return m_initialized; }
    bool IsMigration() const { return m_migration; }
    bool MonikersSeen() const { return m_monikersSeen; }
    int64_t GetJobId() const { return m_jobId; }
    const std::map<std::string, std::string>& GetSourceMonikers() const { return m_srcMonikers; }
    std::map<std::string, UserGroupID>& UserTable() { return m_users; }

    // ---- containment (delete replay, naming) ----
    // True when `path` is exactly one of the mapped destination folders.
    bool IsMappedDestinationRoot(const std::string& path) const;
    // True when `path` lies strictly below a non-empty mapped destination
    // folder (whole components) and holds no ".." component. An unresolved
    // moniker (empty destination) covers nothing.
    bool IsInsideMappedDestination(const std::string& path) const;

    // ---- test seams ----
    // Makes the folder object of the set-up (default: a WellKnownFolderImpl
    // over this machine's users). Returning null is "cannot be created".
    using FolderMaker = std::function<std::unique_ptr<WellKnownFolderImpl>()>;
    static void SetFolderMaker(FolderMaker maker);

private:
    int setUpFromTaskOptions();
    // Appends a pair after checking a user-moniker destination with the
    // folder object (made on first use): 1 added, 0 skipped, -1 the folder
    // object cannot be made. The task mode makes the source absolute.
    int addPair(const std::string& source, const std::string& destination, bool taskMode,
                std::unique_ptr<WellKnownFolderImpl>& folder, std::vector<SrcDestMap>& pairs);
    void setInProgressSetting();
    void removeInProgressSetting();

    std::map<std::string, UserGroupID> m_users;
    std::map<std::string, UserGroupID> m_destOwners;
    std::map<std::string, std::string> m_srcMonikers;
    std::vector<SrcDestMap> m_mappedPaths;
    int64_t m_jobId;
    bool m_monikersSeen = false;
    bool m_preserveModifiedFiles = false;
    uint64_t m_lastSyncBackupTime = 0;
    bool m_initialized = false;
    bool m_migration = false;
    bool m_wroteInProgress = false;
};
