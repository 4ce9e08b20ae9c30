// Where a job's shares are mounted and unmounted: the destination share at
// set-parameters, the source shares after the last source path, both at
// the job's end.
#include "session/FqnRestore.h"

#include "control/FqnRestoreUNIX.h"
#include "platform/volumes/FileShareAutoMount.h"
#include "platform/records/JobClient.h"
#include "platform/records/LogWriter.h"
#include "platform/records/TaskOptions.h"

#include <cstdlib>
#include <cstring>

namespace {

// A mount that fails the job: the text as the pending cause's argument, and
// the cause with its event.
void failMount(ZBJobClient* jobClient, uint32_t code, const std::string& text)
{
    FSR_LOG(-1, "%s", text.c_str());
    if (jobClient) {
        *jobClient << text;
        jobClient->setPendingCauseAndEvent(code, 9, 0, false, 300);
    }
}

}  // namespace

bool FqnRestore::ShouldAutoMountDestShare() { return m_unix != nullptr && m_unix->ShouldAutoMountDestShare(); }

bool FqnRestore::setUpAutoMount(const char* receivedDest)
{
    // The share is recognised in the form the peer sent, backslashes and all.
    FSRSetParams probe;
    probe.options = m_setParams->options;
    probe.destPath = const_cast<char*>(receivedDest);
    m_unix->SetAutoMountDestShare(&probe);
    if (!ShouldAutoMountAnyShare())
        return true;

    // The options (and credentials) must be known before the first mount.
    EvRstTask task(m_initData->jobId);
    std::string mountOptions;
    if (task.getOptionString(0x40c24f9b, mountOptions) == 0)
        m_unix->SetAutoMountOptions(mountOptions);

    CYbError e = m_unix->CreateAutoMountMgr(m_initData->fenwoldNumber, m_initData->appNumber, m_initData->jobId,
                                            FileShareAutoMount::getMountFolder());
    if (e.IsError()) {
        const std::string text = " [" + e.AsString(eErrorOutputOneLine) + "]";
        failMount(m_jobClient, 0x170000b5, text);
        terminateOnFatalError();
        return false;
    }
    if (!ShouldAutoMountDestShare())
        return true;

    const std::string dest = receivedDest;
    std::string mounted;
    e = m_unix->MountShares(nullptr, 0, dest.c_str(), m_jobClient);
    if (!e.IsError()) {
        std::string scan, second;
        bool flag = false;
        e = FileShareAutoMount::convertMountToScanFormat(dest, scan, second, flag);
        if (!e.IsError()) {
            FileShareAutoMountManager* manager = GetAutoMountManager();
            e = manager ? manager->translatePath(mounted, scan)
                        : FXErrorUtil::ErrorWin32(FXLOC, 0x65b, "Failed to get AutoMountManager");
        }
        if (e.IsError())
            FSR_LOG(-1, "Successfully Mounted destDir [%s] but failed to retrieve mounted location. Error=[%s].",
                    dest.c_str(), e.AsString(eErrorOutputOneLine).c_str());
    }
    if (e.IsError()) {
        // Never the local directory of the same name: the job stops here.
        const std::string text = " [Destination] [" + e.AsString(eErrorOutputOneLine) + "]";
        failMount(m_jobClient, 0x170000b7, text);
        terminateOnFatalError();
        return false;
    }
    m_unix->SetDestDirOrig(dest);
    std::free(m_setParams->destPath);
    m_setParams->destPath = strdup(mounted.c_str());
    FSR_LOG(0, "Automounted destDir='%s'", mounted.c_str());
    return true;
}

bool FqnRestore::mountSourceShares()
{
    const CYbError e = m_unix->MountShares(m_srcPaths, m_setParams->numSrcPaths, nullptr, m_jobClient);
    if (!e.IsError())
        return true;
    const std::string text = std::string(" [") + (ShouldAutoMountShare() ? "Source" : "Destination") + "] [" +
                             e.AsString(eErrorOutputOneLine) + "]";
    failMount(m_jobClient, 0x170000b7, text);
    terminateOnFatalError();
    m_fatalError = 1;
    return false;
}

void FqnRestore::unmountShares()
{
    if (m_unix == nullptr || !m_unix->ShouldUnmountShares())
        return;
    const CYbError e =
        m_unix->UnmountShares(m_srcPaths, m_setParams ? m_setParams->numSrcPaths : 0);
    if (e.IsError())
        FSR_LOG(-1, "Failed to unmount some Source Shares or the Destination Share, Error [%s]",
                e.AsString(eErrorOutputOneLine).c_str());
}
