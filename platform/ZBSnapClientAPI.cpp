/*
 * Hands out one snapshot client for the process, made on first use unless setClient supplied
 * another. The built-in client has no snapshots to offer.
 */
#include "platform/ZBSnapClientAPI.h"

#include "platform/LogWriter.h"

#include <mutex>

namespace {

std::mutex g_lock;
std::shared_ptr<ZBSnapClientAPI> g_client;

}  // namespace

bool ZBSnapClientAPI::getVolumeSnaps(SMVolSnapInfo& info)
{
    FSR_LOG(0, "No volume snapshots are kept on this platform (archive file %d, job %d)", info.getArchFileId(),
            info.getJobId());
    return false;
}

int ZBSnapClientAPI::revertVolumeSnaps(SMVolSnapInfo&)
{
    return 0;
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
    // After a null is set, the next client() call makes a default client again.
    g_client = std::move(client);
}
