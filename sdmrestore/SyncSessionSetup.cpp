// The session's side of sync restores: the path mapper's creation and the
// sync-scan lock held across the whole job.
#include "control/FqnRestoreUNIX.h"

#include "platform/records/LogWriter.h"
#include "platform/records/ZBPlatformInfo.h"
#include "platform/host/ZbNamedMutex.h"
#include "sdmrestore/SyncPathMapper.h"

#include <new>

namespace {
const char* const kLockTimeoutKey = "nSyncScanLockTimeout";
}  // namespace

CYbError FqnRestoreUNIX::CreateSyncPathMapper(uint64_t jobId)
{
    std::shared_ptr<CSyncRestorePathMapper> mapper(new (std::nothrow)
                                                       CSyncRestorePathMapper(static_cast<int64_t>(jobId)));
    if (!mapper)
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Failed to instantiate CSyncRestorePathMapper, Memory Error!!!");
    m_pSyncPathMapper = mapper;
    switch (mapper->InitSyncRestore()) {
    case CSyncRestorePathMapper::kSyncReady:
        m_bSyncRestore = true;
        return CYbError::Success();
    case CSyncRestorePathMapper::kNotSync:
        m_pSyncPathMapper.reset();
        return CYbError::Success();
    default:
        m_pSyncPathMapper.reset();
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Critical error while initializing SYNC_RESTORE");
    }
}

CYbError FqnRestoreUNIX::lockSyncScan()
{
    if (!m_pSyncPathMapper || !m_pSyncPathMapper->ShouldPreserveModifiedFiles())
        return CYbError::Success();
    auto mutex = std::make_shared<ZbNamedMutex>(SXSyncMisc::syncSubClientMutexName(0));
    if (!mutex->isValid())
        return FXErrorUtil::ErrorEventMessage(FXLOC, 0x1c000082, "unable allocate mutex object for sync lock");
    {
        auto_lock guard(&m_syncScanGuard);
        m_pSyncScanMutex = mutex;
    }
    // A wait without a limit could never be stopped: the job would hang in
    // start-up for as long as another holder keeps the lock.
    unsigned long seconds = 0;
    if (!ZBPlatformInfo::getNumber("FileSystemAgent", kLockTimeoutKey, seconds) ||
        seconds < kMinSyncLockTimeoutSeconds)
        seconds = kMinSyncLockTimeoutSeconds;
    FSR_LOG(1, "Timeout for sync lock set to %ld seconds", static_cast<long>(seconds));
    if (!mutex->lock(static_cast<uint64_t>(seconds) * 1000))
        return FXErrorUtil::ErrorEventMessage(FXLOC, 0x3e0000b6, "timeout: another sync operaton is running");
    FSR_LOG(0, "Suspending Sync Scan Check");
    return CYbError::Success();
}

CYbError FqnRestoreUNIX::unLockSyncScan()
{
    if (!m_pSyncPathMapper || !m_pSyncPathMapper->ShouldPreserveModifiedFiles())
        return CYbError::Success();
    auto_lock guard(&m_syncScanGuard);
    if (m_pSyncScanMutex) {
        // Releases only what this job holds: a lock that was never obtained
        // leaves the other holder's lock in place.
        m_pSyncScanMutex->unlock();
        m_pSyncScanMutex.reset();
        FSR_LOG(0, "Resuming Sync Scan Check");
    }
    return CYbError::Success();
}
