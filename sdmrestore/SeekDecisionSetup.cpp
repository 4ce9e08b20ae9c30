// The seek-decision object of a job: which kind serves it, chosen at every
// archive open, initialised with the sync-restore settings of the job.
#include "sdmrestore/SeekDecisionUnixFS.h"

#include "control/FqnRestoreUNIX.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "platform/records/EvEvent.h"
#include "platform/records/LogWriter.h"
#include "sdmrestore/SyncPathMapper.h"
#include "session/FqnRestore.h"
#include "session/FsRestoreStatistics.h"

#include <sys/stat.h>

#include <exception>
#include <new>

// The tests run in order and the first match wins, so a job with both the bookkeeping and the
// index cache option gets 3. Of the values returned here, only 7 leads allocateObj to a
// SeekDecisionUnixFS; the others get the plain base object.
int SeekDecisionFactoryObj::decisionType(FsRestoreObjectsFactory* factory, FqnRestore* session)
{
    if (factory == nullptr || session == nullptr)
        return 0;
    const unsigned long options = factory->getOptions();
    if (options & FSR_OPT_NO_PARENT_BOOKKEEPING)
        return 3;
    if (options & FSR_OPT_INDEX_CACHE)
        return 4;
    if (options & FSR_OPT_SYNTH_FULL)
        return 5;
    // The signed cast turns a type with the top bit set negative, and the test below then rejects
    // it before it is widened to 64 bits. Without init data, type 0 is tested.
    const int32_t appType = session->getInitData() ? static_cast<int32_t>(session->getInitData()->appType) : 0;
    if (appType >= 0 && FsrIsUnixFileSystemAppType(static_cast<uint64_t>(appType)))
        return 7;
    return 0;
}

SeekDecisionBase* SeekDecisionFactoryObj::allocateObj(int type)
{
    // The caller owns the result and must expect null, either for an unknown type or because the
    // nothrow allocation failed.
    switch (type) {
    case 0: case 2: case 3: case 4: case 5: case 6:
        return new (std::nothrow) SeekDecisionBase();
    case 7:
        return new (std::nothrow) SeekDecisionUnixFS();
    default:
        return nullptr;
    }
}

SeekDecisionBase* SeekDecisionFactoryObj::allocateObj(FsRestoreObjectsFactory* factory, FqnRestore* session)
{
    return allocateObj(decisionType(factory, session));
}

namespace {
void switchStatsToMultiThread(FsRestoreStatistics* stats)
{
    if (stats == nullptr)
        return;
    // A failed switch is logged and swallowed, so it does not stop the restore.
    try {
        stats->switchMultiThreadModeOn();
    } catch (const std::exception& e) {
        FSR_LOG(-1, "Cannot switch the statistics to multi-thread mode: %s", e.what());
    }
}
const char kNoMemory[] = "Warning: Restore optimization object could not be created. Memory low.";
}  // namespace

// True does not mean that items can be skipped: it is also returned when a plain base object was
// installed on purpose. False means that no object could be set up, or that the one installed
// reports no optimisation.
bool FqnRestore::EnableRestoreOptimization()
{
    const bool validateOnly = m_factory != nullptr && m_factory->getValidateOnlyOption();
    if (validateOnly || (m_unix != nullptr && m_unix->IsContentIndexingRestore())) {
        delete m_seekDecision;
        m_seekDecision = SeekDecisionFactoryObj::allocateObj(0);
        if (m_seekDecision == nullptr) {
            if (m_event)
                m_event->Debug("FqnRestore::EnableRestoreOptimization",
                               "Warning: seek decision object could not be created because no memory is available. "
                               "Seek optimizations will not be enabled");
            return false;
        }
        if (m_event)
            m_event->Debug("FqnRestore::EnableRestoreOptimization", "%s",
                           validateOnly ? "Seek optimization is disabled as this is a \"Validate Only\" restore"
                                        : "Seek optimization is disabled as this is a \"Content Indexing\" restore");
        return true;
    }

    // An object from an earlier call is kept with its counters, except in a distributed restore,
    // which builds a new one.
    if (m_seekDecision != nullptr) {
        if (!isDistributedRestore())
            return true;
        delete m_seekDecision;
        m_seekDecision = nullptr;
    }

    // With the out-of-place destination missing there is nothing to compare with, so the base
    // object serves. The only-if-exists option is left out of this shortcut because a missing
    // destination then means skipping items, which the base object does not do.
    if (m_setParams != nullptr && m_factory != nullptr && m_setParams->destPath != nullptr &&
        m_setParams->destPath[0] != '\0' && (m_setParams->options & FSR_OPT_OUT_OF_PLACE) &&
        !m_factory->getRestoreOnlyIfExistsOption()) {
        struct stat st;
        if (GetStatResult(m_setParams->destPath, &st) != 0) {
            FSR_LOG(1, "Restore optimization will not be available, since this is out of place restore and "
                       "destination path does not exist.");
            m_seekDecision = SeekDecisionFactoryObj::allocateObj(0);
            if (m_seekDecision == nullptr) {
                FSR_LOG(1, "%s", kNoMemory);
                return false;
            }
            switchStatsToMultiThread(m_stats);
            return true;
        }
    }

    m_seekDecision = SeekDecisionFactoryObj::allocateObj(m_factory, this);
    if (m_seekDecision == nullptr) {
        FSR_LOG(1, "%s", kNoMemory);
        return false;
    }

    CTimeStamp lastBackup;
    const bool sync = IsSyncRestore();
    CSyncRestorePathMapper* mapper = sync ? GetSyncPathMapper() : nullptr;
    if (mapper != nullptr)
        lastBackup = CTimeStamp::FromUnixTime(static_cast<long long>(mapper->GetLastSyncBackupTime()));
    // The time is passed only when the mapper asks to preserve modified files, otherwise null. It
    // points to a local variable and is valid only until this method returns.
    CTimeStamp* time = mapper != nullptr && mapper->ShouldPreserveModifiedFiles() ? &lastBackup : nullptr;
    // A failed init must not leave a half-prepared object behind, so it is deleted and the pointer
    // cleared; the next call then starts afresh.
    if (m_seekDecision->init(m_factory, this, m_event, sync, time) == 0) {
        FSR_LOG(1, "%s", kNoMemory);
        delete m_seekDecision;
        m_seekDecision = nullptr;
        return false;
    }
    if (m_seekDecision->isSeekOptimizationAvailable()) {
        FSR_LOG(1, "This job will optimize restore");
        switchStatsToMultiThread(m_stats);
        return true;
    }
    // The object stays installed although the answer is false; only the statistics switch is left
    // out.
    FSR_LOG(1, "Restore optimization not available based on job type and job options");
    return false;
}
