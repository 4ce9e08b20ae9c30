#pragma once
// What the restore objects keep for a whole job: the hard-link inode table,
// the destination scope through which every restored path is reached, and
// the default ACLs of directories that wait for the job's end.
// A job with a session keeps it in the session; objects built by a factory
// without a session share one state per factory.
#include "objects/DirectoryAcls.h"
#include "objects/FsrInodeTable.h"
#include "platform/host/ZbPathScope.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class FsRestoreUnixObjectsFactory;

class FsrObjectsJobState {
public:
    FsrObjectsJobState() = default;
    // The job's named temporaries that all ended leave no marker behind.
    ~FsrObjectsJobState();
    FsrObjectsJobState(const FsrObjectsJobState&) = delete;
    FsrObjectsJobState& operator=(const FsrObjectsJobState&) = delete;

    FsrInodeTable& inodeTable() { return m_inodes; }
    FsrDirectoryAcls& directoryAcls() { return m_directoryAcls; }
    // Made on first use from the factory's destination: confined to the
    // destination directory for an out-of-place restore, open at "/" in place.
    // Every path call of every item asks for it: once made, the answer is
    // a load and no reference count is touched.
    ZbPathScope& scope(FsRestoreUnixObjectsFactory* factory)
    {
        if (ZbPathScope* made = m_made.load(std::memory_order_acquire))
            return *made;
        return *scopeShared(factory);
    }
    std::shared_ptr<ZbPathScope> scopeShared(FsRestoreUnixObjectsFactory* factory);

    static std::shared_ptr<FsrObjectsJobState> forFactory(FsRestoreUnixObjectsFactory* factory);
    // Drops the state of a factory without a session (hosts and tests that
    // build such factories for several jobs).
    static void releaseForFactory(const FsRestoreUnixObjectsFactory* factory);

private:
    FsrInodeTable m_inodes;
    FsrDirectoryAcls m_directoryAcls;
    std::once_flag m_scopeOnce;
    std::shared_ptr<ZbPathScope> m_scope;
    // m_scope's object once it is made (m_scope never changes after).
    std::atomic<ZbPathScope*> m_made{nullptr};
};
