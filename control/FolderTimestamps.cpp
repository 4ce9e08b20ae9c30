// The folder-timestamp handler of the job, made on first need, and the
// cached Lustre copy-tool setting.
#include "control/FqnRestoreUNIX.h"
#include "session/FqnRestore.h"

#include "factory/FsRestoreUnixObjectsFactory.h"
#include "objects/FsrObjectsJobState.h"
#include "platform/records/RestoreTimestampHandler.h"
#include "platform/records/ZBPlatformInfo.h"

#include <new>

// Returns a copy of the pointer, so the caller's handler stays alive after the lock is released.
std::shared_ptr<CRestoreTimestampHandler> FqnRestoreUNIX::CurrentRestoreTsHandler()
{
    std::lock_guard<std::mutex> g(m_restoreTsHandlerLock);
    return m_restoreTsHandler;
}

bool FqnRestore::InitializeRestoreTimestampHandler()
{
    if (m_unix == nullptr)
        return false;
    // A second handler would lose the times recorded in the first.
    std::lock_guard<std::mutex> g(m_unix->m_restoreTsHandlerLock);
    // A reference, so the assignment below fills the companion's own field while the lock is held.
    std::shared_ptr<CRestoreTimestampHandler>& handler = m_unix->m_restoreTsHandler;
    if (handler)
        return true;
    // Stays null when the factory is of another type; the handler is then made with a null scope.
    std::shared_ptr<ZbPathScope> scope;
    if (auto* factory = dynamic_cast<FsRestoreUnixObjectsFactory*>(m_factory))
        scope = GetObjectsJobState()->scopeShared(factory);
    try {
        handler = std::make_shared<CRestoreTimestampHandler>(scope);
    } catch (const std::bad_alloc&) {
        // The field is still empty here, so a later call can try again.
        return false;
    }
    return handler != nullptr;
}

bool FqnRestore::IsLustreCopyToolEnabled()
{
    if (m_unix == nullptr)
        return false;
    // -1 means not looked up yet. The answer is then kept as 0 or 1; a missing setting, or a value
    // such as 2, counts as off.
    if (m_unix->m_nLustreCopyTool == -1) {
        unsigned long value = 0;
        m_unix->m_nLustreCopyTool =
            ZBPlatformInfo::getNumber("FileSystemAgent", "bEnableLustreCopyTool", value) && value == 1 ? 1 : 0;
    }
    return m_unix->m_nLustreCopyTool == 1;
}
