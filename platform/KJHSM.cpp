/*
 * Keeps a process-wide cache flag and a provider callback, and answers the driver questions with
 * constants; a path lookup goes to the provider and gives null until one is set.
 */
#include "platform/KJHSM.h"

#include <atomic>
#include <mutex>

namespace {
std::atomic<bool> g_useCache{false};
std::mutex g_providerLock;
KJHSMLowLevelCtx::Provider g_provider;
}  // namespace

void KJHSMServiceHelper::setUseCache(bool on) { g_useCache = on; }
bool KJHSMServiceHelper::getUseCache() { return g_useCache; }
bool KJHSMServiceHelper::IsFSFDriverLoaded() { return false; }
int KJHSMServiceHelper::IsFSDMInstalled() { return 0; }

KJHSMLowLevelDriverless* KJHSMLowLevelCtx::getByFileName(const std::string& path)
{
    std::lock_guard<std::mutex> g(g_providerLock);
    // The provider runs with g_providerLock held, and the mutex is not recursive: a provider that
    // calls getByFileName or setProvider would deadlock.
    return g_provider ? g_provider(path) : nullptr;
}

void KJHSMLowLevelCtx::setProvider(Provider provider)
{
    std::lock_guard<std::mutex> g(g_providerLock);
    g_provider = std::move(provider);
}
