// The companion's share auto-mount operations around the mount manager.
#include "control/FqnRestoreUNIX.h"

#include "platform/volumes/FileShareAutoMount.h"
#include "platform/records/JobClient.h"
#include "platform/records/LogWriter.h"

#include <cctype>
#include <new>

namespace {

// A local Windows drive path: a letter and a colon alone, or followed by a
// backslash and anything.
bool isDrivePath(const char* p)
{
    // The tests run left to right and stop at the first mismatch, so a short or empty string is
    // not read past its end. "C:" and "C:\data" pass; "C:data" and "C:/data" do not. The cast is
    // needed because isalpha is undefined for negative char values.
    if (!std::isalpha(static_cast<unsigned char>(p[0])) || p[1] != ':')
        return false;
    return p[2] == '\0' || p[2] == '\\';
}

// Shared by the mount and unmount methods for a flag that is set while CreateAutoMountMgr has not
// run or has failed. It does not log; that is left to the caller.
CYbError noManager()
{
    return FXErrorUtil::ErrorWin32(FXLOC, 0x65b, "AutoMount Manager has not been instantiated");
}

void logError(const CYbError& e)
{
    FSR_LOG(-1, "%s: %s", e.AsString(eErrorOutputOneLine).c_str(), e.AsString().c_str());
}

// The scan form of a destination; an error carries the destination's text.
CYbError destScan(const std::string& dest, std::string& scan)
{
    // The conversion demands these two outputs; they are not used here.
    std::string second;
    bool flag = false;
    CYbError e = FileShareAutoMount::convertMountToScanFormat(dest, scan, second, flag);
    if (!e.IsError())
        return e;
    // The new error wraps the text of the old one and is logged at once, so MountDestPath and
    // UnmountDestPath return it without logging it again.
    e = FXErrorUtil::ErrorWin32(FXLOC, 0x65b, "Error in converting the destDir to scan format [%s]. Error=[%s].",
                                dest.c_str(), e.AsString(eErrorOutputOneLine).c_str());
    logError(e);
    return e;
}

}  // namespace

// The answer is the flag, not the return value, which is success on every path. A null record, a
// missing option bit 0x8 or a null destination leaves the flag off.
CYbError FqnRestoreUNIX::SetAutoMountDestShare(FSRSetParams* params)
{
    // Cleared first, so that a repeated call with other parameters does not keep the earlier
    // decision.
    m_bAutoMountDestShare = false;
    if (params == nullptr || !(params->options & 0x8) || params->destPath == nullptr)
        return CYbError::Success();
    std::string scan, second;
    bool flag = false;
    // The drive test comes first and keeps a local path such as "C:\data" from being taken for a
    // share. For the rest the conversion serves purely as a test: if it works the destination is a
    // share, and its outputs are dropped.
    if (!isDrivePath(params->destPath) &&
        !FileShareAutoMount::convertMountToScanFormat(params->destPath, scan, second, flag).IsError())
        m_bAutoMountDestShare = true;
    return CYbError::Success();
}

// SetAutoMountOptions has to come before this call, because the manager receives the options in
// its constructor.
CYbError FqnRestoreUNIX::CreateAutoMountMgr(uint64_t fenwoldId, uint64_t applicationNumber, int64_t jobId,
                                            const std::string& mountFolder)
{
    // The nothrow form gives null when memory runs out, which the test below turns into an error
    // (12 is ENOMEM). The member is then empty, and later mounts end in noManager.
    m_pAutoMountManager.reset(new (std::nothrow) FileShareAutoMountManager(fenwoldId, applicationNumber, jobId,
                                                                           mountFolder, m_autoMountOptions));
    if (!m_pAutoMountManager)
        return FXErrorUtil::ErrorErrNo(FXLOC, 12, "Failed to instantiate FileShareAutoMountManager, Memory Error!!!");
    // The options carry the share's credentials: only their keys are shown.
    FSR_LOG(0,
            "FileShareAutoMountManager Instantiated ulFenwoldId %ld ulApplicationNumber %ld llJobId %lld "
            "sAutoMountDir [%s] sAutoMountOptions [%s]",
            static_cast<long>(fenwoldId), static_cast<long>(applicationNumber), static_cast<long long>(jobId),
            mountFolder.c_str(), FsrMaskSecretOptions(m_autoMountOptions).c_str());
    return CYbError::Success();
}

// Does nothing, successfully, when neither flag is set. The source flag takes precedence: with
// both set, the source branch runs and destPath is not used.
CYbError FqnRestoreUNIX::MountShares(FSRSrcPath* srcPaths, uint64_t count, const char* destPath,
                                     ZBJobClient* jobClient)
{
    if (!m_bAutoMountShare && !m_bAutoMountDestShare)
        return CYbError::Success();
    if (!m_pAutoMountManager)
        return noManager();
    CYbError e = m_bAutoMountShare ? MountSrcPaths(srcPaths, count, jobClient) : MountDestPath(destPath);
    if (e.IsError())
        return e.Push(FXLOC);
    return CYbError::Success();
}

// Tolerates partial failure: with three paths of which one is resolved the result is success, and
// the error comes when the count is still 0 at the end. An empty list is a success as well.
CYbError FqnRestoreUNIX::MountSrcPaths(FSRSrcPath* srcPaths, uint64_t count, ZBJobClient* jobClient)
{
    if (srcPaths == nullptr || count == 0 || !m_bAutoMountShare)
        return CYbError::Success();
    if (!m_pAutoMountManager)
        return noManager();
    uint64_t mounted = 0;
    for (uint64_t i = 0; i < count; ++i) {
        // A std::string must not be built from null, so a missing path becomes an empty one.
        const std::string path = srcPaths[i].path ? srcPaths[i].path : "";
        CYbError e = m_pAutoMountManager->mountPath(0, path);
        if (e.IsError()) {
            const std::string text = e.AsString(eErrorOutputOneLine);
            FSR_LOG(-1, "Error in mounting the srcPath [%s]. Error=[%s].", path.c_str(), text.c_str());
            // Path and error text are streamed in this order as the arguments of the cause that
            // follows. The cause is set even if other paths succeed.
            if (jobClient) {
                *jobClient << path << text;
                jobClient->setPendingCauseAndEvent(0x170000b6, 7, 0, false, 300);
            }
        }
        std::string share, location;
        // This lookup, not the result of mountPath, decides whether a path counts as mounted; it
        // also runs after a mount error.
        e = m_pAutoMountManager->getMountedShareFromPath(share, location, path);
        if (e.IsError()) {
            FSR_LOG(-1, "Successfully Mounted srcPath [%s] but failed to retrieve mounted location. Error=[%s].",
                    path.c_str(), e.AsString(eErrorOutputOneLine).c_str());
        } else {
            FSR_LOG(0, "Successfully Mounted srcPath [%s] using share [%s] to [%s].", path.c_str(), share.c_str(),
                    location.c_str());
            ++mounted;
        }
    }
    if (mounted == 0)
        return FXErrorUtil::ErrorWin32(FXLOC, 0x65b, "AutoMount Manager failed to mount all source paths");
    return CYbError::Success();
}

// Stricter than the source side: there is one destination, so the first step that fails ends the
// call with its error. The scan form, not the path as received, goes to the manager.
CYbError FqnRestoreUNIX::MountDestPath(const char* destPath)
{
    if (!m_bAutoMountDestShare || destPath == nullptr)
        return CYbError::Success();
    if (!m_pAutoMountManager)
        return noManager();
    std::string scan;
    CYbError e = destScan(destPath, scan);
    if (e.IsError())
        return e;
    e = m_pAutoMountManager->mountPath(0, scan);
    if (e.IsError()) {
        e = FXErrorUtil::ErrorWin32(FXLOC, 0x65b, "Error in mounting the destDir [%s]. Error=[%s].", scan.c_str(),
                                    e.AsString(eErrorOutputOneLine).c_str());
        logError(e);
        return e;
    }
    // Both values serve the log line; setUpAutoMount asks the manager again for the mounted
    // location it puts into the parameters.
    std::string share, location;
    e = m_pAutoMountManager->getMountedShareFromPath(share, location, scan);
    if (e.IsError()) {
        e = FXErrorUtil::ErrorWin32(
            FXLOC, 0x65b, "Successfully Mounted destDir [%s][%s] but failed to retrieve mounted location. Error=[%s].",
            destPath, scan.c_str(), e.AsString(eErrorOutputOneLine).c_str());
        logError(e);
        return e;
    }
    FSR_LOG(0, "Successfully Mounted destDir [%s] using share [%s] to location [%s].", destPath, share.c_str(),
            location.c_str());
    return CYbError::Success();
}

// Follows the same flags and precedence as MountShares, so the branch that mounted is the one that
// unmounts, provided the flags have not changed in between.
CYbError FqnRestoreUNIX::UnmountShares(FSRSrcPath* srcPaths, uint64_t count)
{
    if (!m_bAutoMountShare && !m_bAutoMountDestShare)
        return CYbError::Success();
    if (!m_pAutoMountManager)
        return noManager();
    CYbError e = m_bAutoMountShare ? UnmountSrcPaths(srcPaths, count) : UnmountDestPath();
    if (e.IsError())
        return e.Push(FXLOC);
    return CYbError::Success();
}

CYbError FqnRestoreUNIX::UnmountSrcPaths(FSRSrcPath* srcPaths, uint64_t count)
{
    if (!m_bAutoMountShare)
        return CYbError::Success();
    if (!m_pAutoMountManager)
        return noManager();
    // Holds the first error while the loop goes on, so one stuck share does not keep the rest
    // mounted. If the second and fourth paths fail, the others are still unmounted and the
    // second's error is returned.
    CYbError first;
    // A null list skips the loop and yields the untouched, error-free result.
    for (uint64_t i = 0; srcPaths != nullptr && i < count; ++i) {
        const std::string path = srcPaths[i].path ? srcPaths[i].path : "";
        FSR_LOG(0, "Unmounting [%s]", path.c_str());
        CYbError e = m_pAutoMountManager->unmountPath(0, path);
        if (e.IsError()) {
            FSR_LOG(-1, "Could not unmount the srcPath [%s], may already be unmounted. Error=[%s].", path.c_str(),
                    e.AsString(eErrorOutputOneLine).c_str());
            if (!first.IsError())
                first = e;
        }
    }
    return first;
}

CYbError FqnRestoreUNIX::UnmountDestPath()
{
    if (!m_bAutoMountDestShare)
        return CYbError::Success();
    if (!m_pAutoMountManager)
        return noManager();
    // The destination as first received is needed here: setUpAutoMount has replaced the one in the
    // parameters with the mounted location, while the manager is addressed by the share's scan
    // form.
    const std::string& orig = m_destDirOrig;
    std::string scan;
    CYbError e = destScan(orig, scan);
    if (e.IsError())
        return e;
    std::string share, location;
    // Done before the unmount to have share and location for the final log line. If it fails, the
    // method returns without trying to unmount.
    e = m_pAutoMountManager->getMountedShareFromPath(share, location, scan);
    if (e.IsError()) {
        e = FXErrorUtil::ErrorWin32(
            FXLOC, 0x65b, "Trying to Unmount destDir [%s][%s] but failed to retrieve mounted location. Error=[%s].",
            orig.c_str(), scan.c_str(), e.AsString(eErrorOutputOneLine).c_str());
        logError(e);
        return e;
    }
    e = m_pAutoMountManager->unmountPath(0, scan);
    if (e.IsError()) {
        e = FXErrorUtil::ErrorWin32(FXLOC, 0x65b, "Error in unmounting the destDir [%s]. Error=[%s].", scan.c_str(),
                                    e.AsString(eErrorOutputOneLine).c_str());
        logError(e);
        return e;
    }
    FSR_LOG(0, "Successfully Unmounted destDir [%s] using share [%s] from location [%s].", orig.c_str(),
            share.c_str(), location.c_str());
    return CYbError::Success();
}
