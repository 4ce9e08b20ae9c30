// ACL restore of Unix objects and the pass-through check of restores that
// run as another user.
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "objects/DirectoryAcls.h"
#include "objects/FsRestoreUnixObject.h"
#include "objects/FsrObjectsJobState.h"
#include "objects/WriteScript.h"
#include "platform/records/EvEvent.h"
#include "platform/volumes/KJHSM.h"
#include "platform/records/LogWriter.h"
#include "platform/host/ZbACL.h"
#include "platform/host/ZbLongPathHandler.h"
#include "platform/host/ZbPathScope.h"
#include "session/FqnRestore.h"
#include "session/SessionGlobals.h"
#include "stream/FileResult.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {
// These flags are shared by all items, so a message or setup step done for one is not repeated for
// the next, until FsrResetAclOnceFlags clears them.
bool bLogOnce = false;
bool set_options = false;
bool incompatibleFSError = false;
bool incompatibleHeaderError = false;
// Also read and written by the restore end, on another thread.
std::atomic<bool> set_aclFailure{false};

// The portable ACL follows a prefix of this many bytes.
constexpr int kOptHeaderPrefix = 16;
}  // namespace

// A flag left set would keep later restores in the same process from reporting their own ACL
// problems.
void FsrResetAclOnceFlags()
{
    bLogOnce = false;
    set_options = false;
    incompatibleFSError = false;
    incompatibleHeaderError = false;
    set_aclFailure = false;
}

bool FsrFirstAclFailure()
{
    // The exchange reads and sets in one step, so when several threads fail at once just one of
    // them gets true and reports the event.
    return !set_aclFailure.exchange(true);
}

int FsRestoreUnixObject::writeOptHeader(void* data, int length)
{
    const uint64_t options = _factory ? _factory->getOptions() : 0;
    const bool windows = _factory && _factory->isWindowsCrossRestore(_clientOS);
    FSR_LOG(2,
            "_dontRestore:%d _hardLink:%d, _dontRestoreStubWtihGUID:%d, isUnixFSDM:%d isWindowsCrossRestore:%d, "
            "_filename:%s:, _statReturn:%d",
            _dontRestore, _hardLink, _dontRestoreStubWithGUID ? 1 : 0, 0, windows ? 1 : 0, _filename.c_str(),
            _statReturn);
    // An ACL that is skipped on purpose counts as success, here and when configureACLHelper
    // refuses it; 0 is returned only when ProcessACL fails. A hard link shares its inode with the
    // file it points to, so setting an ACL through it would change that file too.
    if ((_dontRestore && !_dontRestoreStubWithGUID) || _hardLink || (options & 0x80000000UL) != 0 || windows)
        return 1;
    if (!configureACLHelper(data, length))
        return 1;
    const bool applied = ProcessACL(false);
    CheckLustreACL(applied);
    return applied ? 1 : 0;
}

// Prepares _aclHelper from the optional header and returns true only when it holds a decoded ACL.
// Once the helper has been made, each refusal drops it again, so ProcessACL finds nothing to apply
// and reports success.
bool FsRestoreUnixObject::configureACLHelper(void* data, int length)
{
    const uint64_t options = _factory ? _factory->getOptions() : 0;
    // Either of the two option bits is enough to turn ACL restore on.
    if ((options & (0x80 | 0x8000000)) == 0) {
        if (!bLogOnce) {
            bLogOnce = true;
            FSR_LOG(0, "ACL Restore is disabled based on job option[0x%lX]", static_cast<unsigned long>(options));
        }
        return false;
    }
    if (!set_options) {
        if (!(_factory && _factory->GetGUIFlagForTsolLLabelCheck())) {
            // Added to the options already in force, so those stay set. While the factory's flag
            // is on, set_options stays false and the test is made again for the next item.
            ZbACL::Helper::SetOptions(ZbACL::Helper::GetOptions() | 1);
            set_options = true;
        }
    }
    _aclHelper = ZbACL::Helper::getInstance(_factory && _factory->IsHadoopRestore() ? 0x11 : 0x13);
    if (!ZbACL::Helper::isAclSupported()) {
        FSR_LOG(0, "ZbACL::Helper::isAclSupported()=%d, will not recall ACLs", 0);
        if (!incompatibleFSError) {
            event().MajorEvent(0x1700005f);
            incompatibleFSError = true;
        }
        _aclHelper.reset();
        return false;
    }
    if (FqnRestore* s = session()) {
        if (s->IsDestinationGluster() || (_hsmCtx && _hsmCtx->getuseDriver() == 5))
            ZbACL::Helper::SetOptions(ZbACL::Helper::OPT_ACCESS_ONLY);
    }
    // Refused unless the item's flags carry this bit or the client's system number is 25. The
    // event is raised once, but the ACL is dropped for each such item.
    if ((_flags & 0x0100000000000000ULL) == 0 && _clientOS != 25) {
        if (!incompatibleHeaderError) {
            FSR_LOG(0,
                    "The data contains header information incompatible with running OS (x%lX). ACL Information will "
                    "not be restored.",
                    static_cast<unsigned long>(_clientOS));
            event().MajorEvent(0x1700005f);
            incompatibleHeaderError = true;
        }
        _aclHelper.reset();
        return false;
    }
    // At least one byte must follow the prefix: 16 bytes are refused and 17 are the shortest
    // accepted. This also keeps the subtraction below above zero.
    if (data == nullptr || length <= kOptHeaderPrefix) {
        FSR_LOG(0, "ZbACL::Helper::fromNetworkBuffer failed :%d:%s", EINVAL, "optional header shorter than its prefix");
        _aclHelper.reset();
        return false;
    }
    if (_aclHelper->fromNetworkBuffer(static_cast<char*>(data) + kOptHeaderPrefix,
                                      static_cast<size_t>(length - kOptHeaderPrefix), _flags) != 0) {
        FSR_LOG(0, "ZbACL::Helper::fromNetworkBuffer failed :%d:%s", _aclHelper->getLastErrno(),
                _aclHelper->getLastError().c_str());
        _aclHelper.reset();
        return false;
    }
    return true;
}

// Sets the prepared ACL, in a pass before the data (false) or after it (true). The later pass does
// something only for an ACL that must follow the data and was not already set on the open file.
// Returns false when the failure counts against the item or the switch back to the restore user
// fails.
bool FsRestoreUnixObject::ProcessACL(bool bPostData)
{
    if (!_aclHelper)
        return true;
    if (bPostData && !(ZbACL::Helper::isAclSupported() && _aclHelper->mustApplyAfterData()))
        return true;
    if (bPostData && _aclOnOpenFile)
        return true;
    _aclOnOpenFile = false;
    FSR_LOG(7, "bPostData ACL  %d", bPostData ? 1 : 0);
    bool result = true;
    // A file written by a script gets its ACL from the writer, as the
    // writer's ids: a job that hands files to writers runs as no other user.
    if (_script && _handle == FsrWriteScript::kHandle && !isDirectoryItem() && !isSymlinkItem()) {
        // An ACL wanted after the data is not added to the script; the script is marked as
        // unsupported instead.
        if (bPostData)
            _script->unsupported = true;
        else
            _script->addAcl(_aclHelper);
        _aclOnOpenFile = !bPostData;
        return true;
    }
    // A file made beside the one that stood at the name is new, as one made
    // where nothing stood.
    const bool asRoot =
        g_preserveOwnership && (_statReturn == -1 || replacesWhole() || (isDirectoryItem() && g_setACL));
    // From here to the switch back at the end nothing may return early, or the thread would go on
    // working under the original ids.
    if (asRoot)
        switchToOriginalIds();

    if (isSymlinkItem()) {
        _aclHelper->setOnLink();
    } else {
        const bool isDir = isDirectoryItem();
        const bool deferDefault = isDir && defersDefaultAcl();
        // True when the item has no open handle or the ACL cannot be set through it. A descriptor
        // is then opened here and must be closed here, while the item's own handle has to stay
        // open.
        const bool own = !(_handle != -1 && _aclHelper->canSetByDescriptor());
        // Reached without opening the item's data (devices, FIFOs,
        // directories), never through a link.
        const int fd = !own              ? _handle
                       : _longPathHandler ? _longPathHandler->open_long(_filename, O_PATH, 0, &scope())
                                          : scope().open(_filename, O_PATH);
        if (fd < 0) {
            // Handed to the helper so that the error handling below finds it through getLastErrno,
            // like a failure of the set itself.
            _aclHelper->noteFailure(errno);
        } else {
            // The access ACL goes on now: it gives nothing to the names made
            // inside.
            const int rc = _aclHelper->setByDescriptor(fd, isDir, !deferDefault);
            // The default ACL is held back only once the access ACL is on; after a failure there
            // is nothing to finish later.
            if (rc == 0 && deferDefault)
                holdDefaultAcl(fd, asRoot);
            // Lets the pass after the data be skipped. An ACL set through a descriptor opened here
            // does not count, so that pass can still set it again.
            _aclOnOpenFile = rc == 0 && !bPostData && !own && !isDir;
            if (own)
                ::close(fd);
        }
    }

    const uint64_t options = _factory ? _factory->getOptions() : 0;
    FqnRestore* s = session();
    // A failure is passed over without a log line when the restore runs as another user, when
    // option bit 0x100 is set or when the session is a silo job.
    if (!g_impersonated && _aclHelper->getLastErrno() != 0 && (options & 0x100) == 0 && !(s && s->GetSiloJobFlag())) {
        FSR_LOG(2, "ZbACL::Helper::set failed for '%s' error:%d:%s", _filename.empty() ? "-" : _filename.c_str(),
                _aclHelper->getLastErrno(), _aclHelper->getLastError().c_str());
        // A failure the helper does not rate as an error marks the job as partly successful and
        // leaves the item's result alone; any other becomes the item's own error.
        if (_aclHelper->isFailureAnError() == 0) {
            if (s)
                s->reportPartialSuccess();
        } else {
            handleError(static_cast<ZBDWORD>(_aclHelper->getLastErrno()));
            // This one code is replaced by the code the event below carries; other codes from
            // handleError stay.
            if (getErr() == 0x17000012)
                setErr(0x17000060);
            result = false;
        }
        if (FsrFirstAclFailure())
            event().MajorEvent(0x17000060);
    }

    // Failing to get back to the restore user fails the step even when the ACL itself was set.
    if (asRoot && !switchBackToRestoreUser())
        result = false;
    return result;
}

bool FsRestoreUnixObject::defersDefaultAcl()
{
    FqnRestore* s = session();
    // A restore of ACLs alone makes nothing inside the directory; without a
    // session no restore end comes to set it.
    return s != nullptr && !s->IsDontRestoreData() && _aclHelper->setsDefault();
}

// Names made inside a directory inherit its default ACL, so it is kept back until the restore end.
// The device and inode are noted so that the same directory can be recognised then, even if
// something else has taken its name.
void FsRestoreUnixObject::holdDefaultAcl(int fd, bool asRoot)
{
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // What is not known cannot be found again at the end.
        _aclHelper->setDefaultByDescriptor(fd);
        return;
    }
    _defaultAclHeld = true;
    _defaultAclDevice = st.st_dev;
    _defaultAclInode = st.st_ino;
    // Notes under whose ids the access ACL was set, so the default one can be set the same way.
    _defaultAclAsUser = !asRoot && g_impersonated;
}

void FsRestoreUnixObject::handOverDefaultAcl()
{
    _defaultAclHeld = false;
    FsrDirectoryAcls::Entry entry;
    entry.name = _filename;
    // An item without a scope of its own uses the one the job shares.
    entry.scope = _itemScope ? _itemScope : _jobState->scopeShared(_factory);
    entry.device = _defaultAclDevice;
    entry.inode = _defaultAclInode;
    entry.acl = _aclHelper;
    entry.asRestoreUser = _defaultAclAsUser;
    // Notes whether the item counted as a success at this point, since the default ACL is set long
    // after its result was recorded.
    entry.countedRestored = FsrClassifyResultCode(static_cast<int>(getErr())).cls == FsrResultClass::Succeeded;
    if (_jobState->directoryAcls().keep(entry))
        return;
    FSR_LOG(-1, "No memory to keep the default ACL of [%s] for the end of the job; it is set now", _filename.c_str());
    // Anything made in the directory after this inherits the ACL; that is accepted rather than
    // losing it.
    FsrDirectoryAcls::apply(entry);
}

void FsRestoreUnixObject::CheckLustreACL(bool applied)
{
    if (session() == nullptr || !_inLustre || !applied || !_aclHelper)
        return;
    char buffer[1024];
    std::memset(buffer, 0, sizeof buffer);
    // When the attribute is there the file already has its stripe layout, so the later request
    // that would set one is switched off.
    if (_aclHelper->getXattr(_handle, _filename, "lustre.lov", buffer, sizeof buffer) < 0) {
        if (!isDirectoryItem() && !isSymlinkItem())
            FSR_LOG(6, "Extended Attribute : lustre.lov not found. Set default stripe information through lustre ioctl");
    } else {
        FSR_LOG(6, "Retrieved XATTR: lustre.lov, Don't set stripe information through ioctl");
        _lustreSetStripe = false;
    }
}

// An ACL that is disabled, unsupported or unreadable does not hold the item back: only a decoded
// ACL can lead to a refusal.
bool FsRestoreUnixObject::ShouldRestoreFileBasedOnACL(void* data, int length)
{
    if (configureACLHelper(data, length))
        return checkACLPassthrough();
    return true;
}

bool FsRestoreUnixObject::checkACLPassthrough()
{
    if (!_aclHelper || isDirectoryItem())
        return true;
    const bool extended = _aclHelper->isExtended() == 1;
    FSR_LOG(7, extended ? "Extended ACL is set for this file %s" : "Extended ACL is not set for this file %s",
            _filename.c_str());
    const bool owner = static_cast<uint64_t>(uPwd.pw_uid) == _uid;
    if (owner)
        FSR_LOG(7, "User = [%d] is the owner for the file %s", static_cast<int>(uPwd.pw_uid), _filename.c_str());
    else
        FSR_LOG(7, "User = [%d] is not the owner for the file %s = [%d]", static_cast<int>(uPwd.pw_uid),
                _filename.c_str(), static_cast<int>(_uid));
    // Only a file with an extended ACL and another owner is held back. With restore user 1000, a
    // file of user 1001 is restored if its ACL is plain and refused if it is extended; a file of
    // user 1000 is restored either way.
    if (!extended || owner) {
        FSR_LOG(7, "ACL passthrough condition met : Restore this file : %s", _filename.c_str());
        return true;
    }
    FSR_LOG(4, "ACL passthrough condition not met : Don't restore this file : %s", _filename.c_str());
    setErr(0x170000a7);
    // Marks the item as not to be restored, which the later steps test, writeOptHeader among them.
    _dontRestore = 1;
    return false;
}
