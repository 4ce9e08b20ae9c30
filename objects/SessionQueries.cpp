// Queries of the session that the restore objects ask.
#include "control/FqnRestoreUNIX.h"
#include "objects/FsrObjectsJobState.h"
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "platform/volumes/KJHSM.h"
#include "session/FqnRestore.h"

KJHSMLowLevel* FqnRestore::GetCurrentHSMObject() const { return m_hsmDriverlessObject; }

int FqnRestore::GetSourceStubType() { return m_unix ? m_unix->GetSourceStubType() : 0; }

void FqnRestore::SetSourceStubType(int type)
{
    if (m_unix)
        m_unix->SetSourceStubType(type);
}

bool FqnRestore::IsDoCrossPlatformStubCheck() { return m_unix && m_unix->IsDoCrossPlatformStubCheck(); }

FileShareAutoMountManager* FqnRestore::GetAutoMountManager() { return m_unix ? m_unix->GetAutoMountManager() : nullptr; }

std::shared_ptr<FsrObjectsJobState> FqnRestore::GetObjectsJobState()
{
    // Every object asks for it: once made the pointer never changes, and
    // it is copied without the lock.
    if (m_objectsJobStateMade.load(std::memory_order_acquire))
        return m_objectsJobState;
    std::lock_guard<std::mutex> g(m_objectsJobStateLock);
    if (!m_objectsJobState) {
        m_objectsJobState = std::make_shared<FsrObjectsJobState>();
        m_objectsJobStateMade.store(true, std::memory_order_release);
    }
    return m_objectsJobState;
}

void FqnRestore::SetRestoreObjectModesForTesting(bool syncRestore, bool aclOnlyRestore)
{
    m_unix->m_bSyncRestore = syncRestore;
    m_unix->m_bAclOnlyRestore = aclOnlyRestore;
}
