#include "platform/volumes/ZBSnapClientAPI.h"

#include "platform/store/ArchiveStore.h"
#include "platform/records/LogWriter.h"
#include "platform/volumes/SnapshotSets.h"
#include "platform/volumes/VolumeRevert.h"

#include <mutex>

namespace {

std::mutex g_lock;
std::shared_ptr<ZBSnapClientAPI> g_client;

// The set of the archive file the query names, from the job's store: the
// query carries the low 32 bits of the archive file id and of the Fenwold
// id, and so are they compared.
bool setOf(const SMVolSnapInfo& info, FsrSnapshotSet& set, std::string& why)
{
    const std::string store = ArchiveStore::defaultDirectory();
    const uint64_t id = static_cast<uint32_t>(info.getArchFileId());
    bool found = false;
    if (!FsrReadSnapshotSet(store, id, set, found, why))
        return false;
    if (!found) {
        why = "archive file " + std::to_string(id) + " has no snapshot set in the store [" + store + "]";
        return false;
    }
    if (static_cast<uint32_t>(set.fenwoldId) != static_cast<uint32_t>(info.getFenwoldId())) {
        why = "the snapshot set of archive file " + std::to_string(id) + " belongs to Fenwold id " +
              std::to_string(set.fenwoldId);
        return false;
    }
    return true;
}

}  // namespace

bool ZBSnapClientAPI::getVolumeSnaps(SMVolSnapInfo& info)
{
    m_lastError.clear();
    FsrSnapshotSet set;
    // The snapshots are what is asked after here; the live subvolumes are
    // checked by the revert itself.
    if (!setOf(info, set, m_lastError) || !FsrVerifySnapshotSet(set, false, m_lastError)) {
        FSR_LOG(-1, "No usable snapshots for archive file %d (job %d): %s", info.getArchFileId(), info.getJobId(),
                m_lastError.c_str());
        return false;
    }
    FSR_LOG(0, "Archive file %d has %zu volume snapshots", info.getArchFileId(), set.volumes.size());
    return true;
}

int ZBSnapClientAPI::revertVolumeSnaps(SMVolSnapInfo& info)
{
    m_lastError.clear();
    FsrSnapshotSet set;
    if (!setOf(info, set, m_lastError) || !FsrRevertSnapshotSet(set, m_lastError)) {
        FSR_LOG(-1, "The volumes of archive file %d were not reverted: %s", info.getArchFileId(),
                m_lastError.c_str());
        return 0;
    }
    for (const FsrSnapshotVolume& v : set.volumes)
        FSR_LOG(0, "Reverted [%s] to [%s]", v.subvolume.c_str(), v.snapshot.c_str());
    return 1;
}

std::shared_ptr<ZBSnapClientAPI> ZBSnapClientAPI::client()
{
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_client)
        g_client = std::make_shared<ZBSnapClientAPI>();
    return g_client;
}

void ZBSnapClientAPI::setClient(std::shared_ptr<ZBSnapClientAPI> client)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_client = std::move(client);
}
