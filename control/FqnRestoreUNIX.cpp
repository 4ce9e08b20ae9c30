/*
 * Builds and tears down the state that accompanies a restore session, and keeps the counters that
 * pace its seeks. Construction prepares the seek batch and derives the marker interval and the
 * first allowance from a setting, if a usable one exists. During the job, sent seeks raise one
 * counter and the allowance grows by a marker batch at a time, while suspend reasons are gathered
 * as bits in an atomic. The rest holds the identity of the current Skiff item and passes mount
 * options on to the manager.
 */
#include "control/FqnRestoreUNIX.h"

#include "platform/volumes/FileShareAutoMount.h"
#include "platform/records/LogWriter.h"
#include "platform/records/ZBPlatformInfo.h"

#include <cstdlib>
#include <limits>
#include <new>

namespace {

const char* const kSeekMarkerSection = "FileSystemAgent";
const char* const kSeekMarkerKey = "nSeekMarkerBatchSize";

} // namespace

FqnRestoreUNIX::FqnRestoreUNIX(FqnRestore* session) : m_pRestore(session)
{
    setIsProxyHeaderEntry(true);
    resetDBRestoreFromMultiplexedBackup();

    m_perfCounterInfo = FsrDefaultPerfCounterTable();

    // One slot beyond the capacity takes the entry that arrives while the
    // batch is full. A failed allocation leaves no entries; the batching
    // code sees a null array and cannot collect.
    m_nSeekBatchCapacity = kSeekBatchCapacity;
    m_seekBatch.count = 0;
    // The trailing parentheses value-initialise the entries, and nothrow turns a failed allocation
    // into the null tested below instead of an exception out of the constructor.
    m_seekBatch.entries = new (std::nothrow) FSRSeekArchive[kSeekBatchCapacity + 1]();
    if (m_seekBatch.entries == nullptr)
        FSR_LOG(-1, "Failed to allocate the seek batch of %d entries", kSeekBatchCapacity + 1);

    unsigned long batch = 0;
    // A zero is treated like a missing setting, so the defaults from the member initialisers stay.
    if (ZBPlatformInfo::getNumber(kSeekMarkerSection, kSeekMarkerKey, batch) && batch != 0) {
        FSR_LOG(0, "Registry key %s exists in %s section with value %lu", kSeekMarkerKey, kSeekMarkerSection,
                batch);
        // A huge or wrapped-around value would make the allowance overflow
        // or never let a marker be sent; keep the defaults then.
        if (batch < kMinSeekMarkerBatch || batch > kMaxSeekMarkerBatch) {
            FSR_LOG(-1, "Ignoring %s value %lu: outside %lu..%lu, keeping the default of %d", kSeekMarkerKey, batch,
                    kMinSeekMarkerBatch, kMaxSeekMarkerBatch, kDefaultSeekMarkerBatch);
        } else {
            m_nSeekMarkerBatch.store(static_cast<int32_t>(batch));
            // The job starts with two batches of allowance: a setting of 500 gives 1000, and the
            // largest accepted one, 1000000, gives 2000000.
            m_nSeeksAllowed.store(static_cast<int32_t>(2 * batch));
        }
    }
    FSR_LOG(0, "Seek marker will be sent every %d msgs, Allowed=%d msgs", m_nSeekMarkerBatch.load(),
            m_nSeeksAllowed.load());
}

FqnRestoreUNIX::~FqnRestoreUNIX()
{
    {
        // The named mutex releases a lock it still holds when it is
        // destroyed; whoever created it chose how (its deleter).
        auto_lock guard(&m_syncScanGuard);
        // The reset stays inside this block so that the mutex object goes away while the guard is
        // held.
        m_pSyncScanMutex.reset();
    }
    m_pSyncPathMapper.reset();
    m_pAutoMountManager.reset();

    if (m_seekBatch.entries != nullptr) {
        const uint32_t limit = static_cast<uint32_t>(kSeekBatchCapacity + 1);
        // Clamped to the 17 allocated slots, so a larger count cannot lead the loop past the
        // array.
        const uint32_t count = m_seekBatch.count < limit ? m_seekBatch.count : limit;
        for (uint32_t i = 0; i < count; ++i) {
            // Names are released with free, so whatever fills an entry must allocate them with
            // malloc or a relative such as strdup.
            std::free(m_seekBatch.entries[i].name);
            m_seekBatch.entries[i].name = nullptr;
        }
        delete[] m_seekBatch.entries;
        m_seekBatch.entries = nullptr;
        m_seekBatch.count = 0;
    }

    m_pRestoreToVM.reset();
}

// The options are stored even when no manager exists yet; one that already exists is updated at
// once.
void FqnRestoreUNIX::SetAutoMountOptions(const std::string& options)
{
    m_autoMountOptions = options;
    if (m_pAutoMountManager)
        m_pAutoMountManager->SetAutoMountOptions(options);
}

// --- Skiff sync items ----------------------------------------------------------

void FqnRestoreUNIX::SetSkiffSyncObjects(const std::string& guid, const std::string& path,
                                         const std::string& versionTag, bool lastFile)
{
    m_skiffGuid = guid;
    m_skiffPath = path;
    m_skiffVersionTag = versionTag;
    m_bSkiffLastFile = lastFile;
    FSR_LOG(3, "Recived GUID=[%s], Path=[%s], VTag=[%s] %s", m_skiffGuid.c_str(), m_skiffPath.c_str(),
            m_skiffVersionTag.c_str(), lastFile ? "for LAST FILE" : "");
}

void FqnRestoreUNIX::ResetSkiffObjects()
{
    m_skiffGuid.clear();
    m_skiffPath.clear();
    m_skiffVersionTag.clear();
    m_bSkiffLastFile = false;
}

// A download restore needs only the path. Otherwise one missing value out of GUID, path and
// version tag is enough to count as empty.
bool FqnRestoreUNIX::EmptySkiffSyncRestoreObjects() const
{
    if (m_bSkiffDownloadRestore)
        return m_skiffPath.empty();
    return m_skiffGuid.empty() || m_skiffPath.empty() || m_skiffVersionTag.empty();
}

std::string FqnRestoreUNIX::GenerateSkiffRestoreStagingPath(const std::string& /*path*/)
{
    return std::string();
}

CYbError FqnRestoreUNIX::ConnectSkiffSyncProxyApiConnection(const std::string& /*path*/)
{
    return CYbError::Success();
}

CYbError FqnRestoreUNIX::DisconnectSkiffProxyApiConnection()
{
    return CYbError::Success();
}

CYbError FqnRestoreUNIX::MarkSkiffDriveFileRestoreComplete(bool /*complete*/)
{
    return CYbError::Success();
}

// --- seek flow control -----------------------------------------------------------

void FqnRestoreUNIX::SuspendRestoreMessageProcessor(int reasonBit)
{
    FSR_LOG(0, "Suspending restore message processor, reason=%d", reasonBit);
    // OR-ing keeps reasons that are already set, and repeating the same reason changes nothing.
    m_nSuspendReasons.fetch_or(reasonBit);
}

void FqnRestoreUNIX::ResumeRestoreMessageProcessor()
{
    FSR_LOG(0, "Resumign restore message processor");
    m_nSuspendReasons.store(0);
}

int32_t FqnRestoreUNIX::IncrementSeeksSent()
{
    // Only the processing thread counts; saturating keeps the count from
    // wrapping negative on an endless job.
    int32_t current = m_nSeeksSent.load();
    // A failed exchange reloads current, so each retry works on the latest count.
    while (current < std::numeric_limits<int32_t>::max() &&
           !m_nSeeksSent.compare_exchange_weak(current, current + 1)) {
    }
    // After a successful exchange current still holds the old value: 41 stored as 42 returns 42.
    // At the maximum nothing was stored and the maximum is returned.
    return current < std::numeric_limits<int32_t>::max() ? current + 1 : current;
}

int32_t FqnRestoreUNIX::RaiseSeeksAllowed()
{
    const int32_t step = m_nSeekMarkerBatch.load();
    int32_t current = m_nSeeksAllowed.load();
    int32_t next = 0;
    do {
        // Comparing against the maximum minus step avoids computing a sum that could overflow.
        // With the defaults, 8192 and a step of 4096 give 12288.
        next = current > std::numeric_limits<int32_t>::max() - step ? std::numeric_limits<int32_t>::max()
                                                                     : current + step;
    } while (!m_nSeeksAllowed.compare_exchange_weak(current, next));
    return next;
}
