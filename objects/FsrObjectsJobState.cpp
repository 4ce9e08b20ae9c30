/*
 * Finds or creates the state that a job's restore objects share, and builds its destination scope
 * once. A factory with a session gets the session's state; others get theirs from a registry keyed
 * by the factory's address and guarded by one mutex. The first request for a scope fixes it for
 * the state's lifetime, so a factory passed later has no influence on it.
 */
#include "objects/FsrObjectsJobState.h"

#include "factory/FsRestoreUnixObjectsFactory.h"
#include "platform/records/LogWriter.h"
#include "platform/records/TemporaryRecords.h"
#include "session/FqnRestore.h"

#include <cstdlib>
#include <map>

namespace {
std::mutex g_registryLock;
std::map<const FsRestoreUnixObjectsFactory*, std::shared_ptr<FsrObjectsJobState>> g_registry;
}  // namespace

std::shared_ptr<ZbPathScope> FsrObjectsJobState::scopeShared(FsRestoreUnixObjectsFactory* factory)
{
    std::call_once(m_scopeOnce, [&]() {
        std::string dest;
        bool outOfPlace = false;
        if (factory != nullptr) {
            outOfPlace = (factory->getOptions() & FSR_OPT_OUT_OF_PLACE) != 0;
            if (factory->getDestDir() != nullptr)
                dest = factory->getDestDir();
            if (dest.empty() && factory->getSession() != nullptr) {
                char* sessionDest = factory->getSession()->getDestPath();
                if (sessionDest != nullptr)
                    dest = sessionDest;
                // The session hands over a malloc'ed string, which is released here once copied;
                // free accepts null.
                std::free(sessionDest);
            }
        }
        if (outOfPlace && !dest.empty())
            m_scope = std::make_shared<ZbPathScope>(dest, true);
        else
            m_scope = std::make_shared<ZbPathScope>("/", false);
        // What a job killed before its end left of the files it was
        // writing goes before anything is restored there.
        if (!(factory != nullptr && factory->getValidateOnlyOption())) {
            // Runs inside the once-call, so no caller receives the scope before the cleanup is
            // over. A validate-only job skips it and removes nothing.
            const size_t removed = FsrTemporaryRecords::removeLeftovers(*m_scope);
            if (removed != 0)
                FSR_LOG(1, "Removed %zu temporaries that earlier jobs left below [%s]", removed,
                        m_scope->root().c_str());
        }
        // Pairs with the acquire load in scope(). Stored any earlier, it would let another thread
        // start restoring while leftovers are still being removed.
        m_made.store(m_scope.get(), std::memory_order_release);
    });
    return m_scope;
}

FsrObjectsJobState::~FsrObjectsJobState()
{
    FsrTemporaryRecords::jobEnded();
}

std::shared_ptr<FsrObjectsJobState> FsrObjectsJobState::forFactory(FsRestoreUnixObjectsFactory* factory)
{
    if (factory != nullptr && factory->getSession() != nullptr)
        return factory->getSession()->GetObjectsJobState();
    std::lock_guard<std::mutex> g(g_registryLock);
    // A null factory is a key like any other, so all callers without a factory share one state.
    std::shared_ptr<FsrObjectsJobState>& slot = g_registry[factory];
    if (!slot)
        slot = std::make_shared<FsrObjectsJobState>();
    return slot;
}

void FsrObjectsJobState::releaseForFactory(const FsRestoreUnixObjectsFactory* factory)
{
    std::lock_guard<std::mutex> g(g_registryLock);
    // Objects still holding the shared pointer keep the state alive. If this was the last
    // reference, the destructor runs under the registry lock and must not call back into the
    // registry.
    g_registry.erase(factory);
}
