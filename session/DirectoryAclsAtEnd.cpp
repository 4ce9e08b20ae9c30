// The restore end's step for the default ACLs of restored directories
// (FsrDirectoryAcls): set once every item of the job is in place, each with
// the ids its directory's access ACL was set with, and reported as the
// directory's ACL step reports.
#include "session/FqnRestore.h"

#include "common/ErrnoText.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "objects/FsRestoreUnixObject.h"
#include "objects/FsrObjectsJobState.h"
#include "platform/host/ThreadIds.h"
#include "platform/host/ZbACL.h"
#include "platform/records/EvEvent.h"
#include "platform/records/LogWriter.h"
#include "session/RestoreAsUser.h"
#include "session/SessionGlobals.h"
#include "stream/FileResult.h"

#include <vector>

void FqnRestore::ApplyDirectoryDefaultAcls()
{
    std::vector<FsrDirectoryAcls::Entry> entries = GetObjectsJobState()->directoryAcls().takeAll();
    if (entries.empty())
        return;
    FSR_LOG(2, "Setting the default ACLs of %zu restored directories", entries.size());
    using Outcome = FsrDirectoryAcls::Outcome;
    std::vector<Outcome> outcomes(entries.size(), Outcome::Failed);
    bool asUser = false;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].asRestoreUser)
            asUser = true;
        else
            outcomes[i] = FsrDirectoryAcls::apply(entries[i]);
    }
    if (asUser) {
        // What the user set goes on with the user's ids: this thread takes
        // them for these calls alone, writing nothing meanwhile.
        int err = ZbThreadIds::becomeUser(FsrRestoreUserIds());
        if (err != 0) {
            // Never set with the process's rights what the user was to set.
            FSR_LOG(-1, "error [%d] impersonating with user [%s] uid [%d] gid [%d] (%s)", err, uName.c_str(),
                    static_cast<int>(uPwd.pw_uid), static_cast<int>(uPwd.pw_gid), FsrErrnoText(err));
            for (FsrDirectoryAcls::Entry& e : entries)
                if (e.asRestoreUser)
                    e.acl->noteFailure(err);
        } else {
            for (size_t i = 0; i < entries.size(); ++i)
                if (entries[i].asRestoreUser)
                    outcomes[i] = FsrDirectoryAcls::apply(entries[i]);
            err = ZbThreadIds::becomeProcess();
            if (err != 0) {
                FSR_LOG(-1, "error [%d] impersonating to root user uid [%d] gid [%d] (%s)", err, uid_orig, gid_orig,
                        FsrErrnoText(err));
                setFailureReason("Restore: Failed to switch back from the restore user after setting ACLs.");
                terminateOnFatalError();
                return;
            }
        }
    }

    // As the item's own ACL step: not reported for a restore as another
    // user, an index-cache restore or a silo job.
    const uint64_t options = m_factory ? m_factory->getOptions() : 0;
    const bool reported = !g_impersonated && (options & 0x100) == 0 && !GetSiloJobFlag();
    for (size_t i = 0; i < entries.size(); ++i) {
        const FsrDirectoryAcls::Entry& e = entries[i];
        if (outcomes[i] == Outcome::Set)
            continue;
        if (outcomes[i] == Outcome::Gone) {
            FSR_LOG(0, "%s is no longer the restored directory; its default ACL is not set", e.name.c_str());
            continue;
        }
        FSR_LOG(2, "ZbACL::Helper::set failed for '%s' error:%d:%s", e.name.c_str(), e.acl->getLastErrno(),
                e.acl->getLastError().c_str());
        if (!reported)
            continue;
        if (e.acl->isFailureAnError() == 0)
            reportPartialSuccess();
        else if (e.countedRestored)
            reportLateItemFailure(e.name.c_str(), 0x17000060);
        if (FsrFirstAclFailure() && m_event)
            m_event->MajorEvent(0x17000060);
    }
}
