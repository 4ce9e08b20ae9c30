#pragma once
// The live-sync replication state of a restore job, from the job's task
// options (platform/records/TaskOptions.h, "jobOption": "liveSyncRestore",
// "liveSyncForceFull" and "liveSyncPathMap").
#include "common/YbError.h"

#include <cstdint>
#include <map>
#include <string>

class CLiveSyncReplication {
public:
    explicit CLiveSyncReplication(int64_t jobId) : m_jobId(jobId) {}

    // Reads the job's live-sync state. A job without task options is no
    // live-sync restore. The argument is accepted for the callers' sake.
    CYbError InitLiveSyncRestore(bool refresh);
    bool IsLiveSyncRestore() const { return m_liveSync; }
    bool IsForceFullSync() const { return m_forceFull; }
    // The replication's source-to-destination map; an error when the job's
    // map is missing or not an object of texts.
    CYbError GetSyncRestorePathMapping(std::map<std::string, std::string>& map) const;

private:
    int64_t m_jobId;
    bool m_initialized = false;
    bool m_liveSync = false;
    bool m_forceFull = false;
};
