// The destination check of set-parameters for a job that restores as
// another user: can the user write where the job will write?
#include "session/FqnRestore.h"

#include "common/ErrnoText.h"
#include "objects/StaticUtils.h"
#include "platform/records/EvEvent.h"
#include "platform/records/JobClient.h"
#include "platform/records/LogWriter.h"
#include "session/RestoreAsUser.h"
#include "session/SessionGlobals.h"

bool FqnRestore::checkRestoreUserAccess(const char* dest)
{
    if (!m_impersonating || !(m_setParams->options & 0x8))
        return true;
    // access(2) tests the real ids: this thread takes the user's as its
    // real ids for the one test and keeps the process's as effective ids.
    int err = ZbThreadIds::becomeRealUser(FsrRestoreUserIds());
    bool denied = true;
    if (err == 0) {
        denied = StaticUtils::isAccessDenied(dest);
        err = ZbThreadIds::becomeProcess();
    } else {
        FSR_LOG(-1, "error [%d] impersonating with user [%s] uid [%d] gid [%d] (%s)", err, uName.c_str(),
                static_cast<int>(uPwd.pw_uid), static_cast<int>(uPwd.pw_gid), FsrErrnoText(err));
    }
    if (err != 0) {
        FSR_LOG(-1, "error [%d] impersonating to root with uid [%d] gid [%d] (%s)", err, uid_orig, gid_orig,
                FsrErrnoText(err));
        setFailureReason("Restore: Error impersonating as user. ");
        if (m_jobClientReady) {
            *m_jobClient << 9;
            m_jobClient->setPendingCause(0x1700003b);
        }
        // Without the check the job would write where the user may not.
        terminateOnFatalError();
        return false;
    }
    if (denied) {
        FSR_LOG(-1, "restore user does not have privileges to dest path [%s]", dest);
        const char* destMachine = m_initData->destMachine ? m_initData->destMachine : "";
        *m_event << dest << destMachine;
        m_event->MajorEvent(0x17000047, 0, 0);
        setFailureReason("Restore: Insufficient privileges to restore to path.");
        if (m_jobClientReady) {
            *m_jobClient << dest << destMachine;
            m_jobClient->setPendingCause(0x17000047);
        }
        terminateOnFatalError();
        return false;
    }
    return true;
}
