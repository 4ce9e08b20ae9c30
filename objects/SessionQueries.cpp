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
    std::lock_guard<std::mutex> g(m_objectsJobStateLock);
    if (!m_objectsJobState)
        m_objectsJobState = std::make_shared<FsrObjectsJobState>();
    return m_objectsJobState;
}

void FqnRestore::SetRestoreObjectModesForTesting(bool syncRestore, bool aclOnlyRestore)
{
    m_unix->m_bSyncRestore = syncRestore;
    m_unix->m_bAclOnlyRestore = aclOnlyRestore;
}
