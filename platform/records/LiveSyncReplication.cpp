/*
 * Answers from the job's task options whether a restore job is a live-sync restore and which path
 * map it uses. InitLiveSyncRestore reads the flags and keeps them, while the path map is read
 * afresh on each request and refused before that call.
 */
#include "platform/records/LiveSyncReplication.h"

#include "platform/records/TaskOptions.h"

CYbError CLiveSyncReplication::InitLiveSyncRestore(bool)
{
    EvRstTask task(m_jobId);
    const EvRstTask::JobOption option = task.getJobOption();
    m_liveSync = option.liveSyncRestore;
    m_forceFull = option.liveSyncForceFull;
    m_initialized = true;
    return CYbError::Success();
}

CYbError CLiveSyncReplication::GetSyncRestorePathMapping(std::map<std::string, std::string>& map) const
{
    if (!m_initialized)
        return FXErrorUtil::ErrorInt(FXLOC, -1, "live sync replication of job %lld is not initialised",
                                     static_cast<long long>(m_jobId));
    EvRstTask task(m_jobId);
    const int rc = task.getLiveSyncPathMap(map);
    // Here 1 means that the map is missing; other nonzero codes mean it is malformed.
    if (rc == 1)
        return FXErrorUtil::ErrorInt(FXLOC, -1, "job %lld has no live sync path map", static_cast<long long>(m_jobId));
    if (rc != 0)
        return FXErrorUtil::ErrorInt(FXLOC, -1, "live sync path map of job %lld is not a map of paths",
                                     static_cast<long long>(m_jobId));
    return CYbError::Success();
}
