// Unix restore object: construction, the restore decision, the open step,
// owner and mode, and the file-system primitives.
#include "objects/FsRestoreUnixObject.h"

#include "common/ErrnoText.h"
#include "common/PathText.h"
#include "common/YbError.h"
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "objects/FsrObjectsJobState.h"
#include "objects/StaticUtils.h"
#include "objects/WriteScript.h"
#include "platform/records/EvEvent.h"
#include "platform/records/JobJournal.h"
#include "platform/volumes/KJHSM.h"
#include "platform/records/LogWriter.h"
#include "platform/records/ZBPlatformInfo.h"
#include "platform/host/ZbLongPathHandler.h"
#include "platform/host/ZbPathScope.h"
#include "session/FqnRestore.h"
#include "session/RestoreAsUser.h"
#include "session/SessionGlobals.h"
#include "stream/FileResult.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
// Null until assigned; postOpenObject tests _fremovexattr_func before calling it.
FsrFsetxattrFunc _fsetxattr_func = nullptr;
FsrFremovexattrFunc _fremovexattr_func = nullptr;
}

int giBlockSize = 1024;
int32_t lastOffset = 0;
bool g_setACL = false;

int FsRestoreUnixObject::_createHoles = 0;
int FsRestoreUnixObject::_minHoleSize = 512;
// 1 until the first object built in the process has read preventStickyBeforeWrite into the flag
// below.
int FsRestoreUnixObject::_firstTime = 1;
bool FsRestoreUnixObject::_preventStickyBeforeWrite = false;
int FsRestoreUnixObject::_ufsRestoreEventIssued = 0;
// -1 until the first object has looked for the hook file, then 0 or 1 for the rest of the process.
int FsRestoreUnixObject::_DebugAppleDouble = -1;

namespace {

const char* const kSmartContentMoniker = "{20d03aa2-7726-42d8-8381-fdda7a8a1c47}";

// Looks at the disk on each call, so a hook can appear or vanish while the job runs. An unknown
// agent directory counts as no hook.
bool agentHookExists(const char* name)
{
    std::string dir = ZBPI_Base::getAgentDirectory();
    if (dir.empty())
        return false;
    struct stat st;
    return ::stat((dir + "/" + name).c_str(), &st) == 0;
}

// The parent of a path: everything before its last '/', "/" when nothing is
// left; a parent of two or more characters loses a trailing '/'.
std::string_view parentSegment(const std::string& path)
{
    // "/a/b" gives "/a", "/a//b" gives "/a", and both "/a" and "a" give "/". The view points into
    // the caller's string and is valid only while that string stays unchanged.
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    std::string_view parent(path.data(), slash);
    if (parent.size() >= 2 && parent.back() == '/')
        parent.remove_suffix(1);
    return parent;
}

// An owning copy, for callers that need a real string or whose path may change while the parent is
// in use.
std::string trimRightSegment(const std::string& path)
{
    return std::string(parentSegment(path));
}

// State of _postOpenObject decided by the first call of the process.
struct PostOpenSettings {
    // Set before the settings are read. They are not read again, even if a later item runs under
    // other conditions.
    bool decided = false;
    // Set by ignoreChownErrors = 1: only an EINVAL from chown is let go.
    bool ignoreEINVAL = false;
    // Set by ignoreChownErrors = 2 when not impersonating, or without that setting when the
    // process is not root.
    bool ignoreAnyChownErrors = false;
    // ignoreAnyChownErrors holds because the process is not root: the job
    // says once that owners were not restored.
    bool ownersAreTheUsers = false;
    // Then: what the process may give a file of its own, for the calls a
    // writer makes later without the tolerance.
    bool mayChownAny = false;
    std::vector<gid_t> ownGroups;
    bool bUseSyncItemUserGroup = false;
    bool restoreOnlyUserData = false;
    bool ibrix = false;
};
PostOpenSettings g_postOpen;
// Becomes 1 once a change of owner by lChownFile has answered ENOSYS; from then on _postOpenObject
// calls ChownFile directly.
int nochown = 0;
// The note that owners were not restored is made once per job process.
std::atomic<bool> g_ownersNoted{false};

// Whether a process that is not root may give a file of its own this
// owner: with the capability to, or its own user and one of its groups.
bool ownerGivable(uint32_t uid, uint32_t gid)
{
    // For a process of user 1000 in groups 1000 and 27, the pair 1000/27 is givable, while 1000/50
    // and 0/1000 are not. mayChownAny answers yes to all of them.
    if (g_postOpen.mayChownAny)
        return true;
    if (uid != ::geteuid())
        return false;
    return gid == ::getegid() ||
           std::find(g_postOpen.ownGroups.begin(), g_postOpen.ownGroups.end(), gid) != g_postOpen.ownGroups.end();
}

// The capability to give files any owner, in the effective set.
bool mayChownAny()
{
    // Process id 0 in the header asks about the calling thread. CAP_CHOWN lies in the first of the
    // data words, so data[0] is enough. A failed call counts as not having the capability.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    return ::syscall(SYS_capget, &header, data) == 0 && (data[0].effective & (1u << CAP_CHOWN)) != 0;
}

// An owner left unset because the process is not root: said once in the
// job's journal, where the summary finds it.
void noteOwnersNotRestored(FqnRestore* session)
{
    // The exchange comes last in the test: a call without a session must not use up the one note,
    // and of several threads only one gets past it.
    if (!g_postOpen.ownersAreTheUsers || session == nullptr || g_ownersNoted.exchange(true))
        return;
    JobJournal::record(session->getJobID(), "note",
                       nlohmann::json{{"text", "owners were not restored where the job's user may not give them: the job did not "
                                 "run as root, and those items belong to user " +
                                     std::to_string(::geteuid())}});
}

bool pathIsAncestorOf(const std::string& ancestor, const std::string& path)
{
    // "/home/" is an ancestor of "/home/u" but not of "/homer", because the character after the
    // prefix must be a slash. A path is not its own ancestor, except that "/" and an empty
    // ancestor match each absolute path, "/" included.
    std::string a = ancestor.empty() ? "/" : ancestor;
    while (a.size() > 1 && a.back() == '/')
        a.pop_back();
    if (a == "/")
        return !path.empty() && path[0] == '/';
    return path.size() > a.size() && path.compare(0, a.size(), a) == 0 && path[a.size()] == '/';
}

}  // namespace

void FsrResetConflictNaming();
void FsrResetAclOnceFlags();
void FsrResetDataOnceFlags();
void FsrResetSpecialOnceFlags();

void FsRestoreUnixObject::ResetProcessStateForTesting()
{
    FsrResetConflictNaming();
    FsrResetAclOnceFlags();
    FsrResetDataOnceFlags();
    FsrResetSpecialOnceFlags();
    _firstTime = 1;
    _preventStickyBeforeWrite = false;
    _DebugAppleDouble = -1;
    _ufsRestoreEventIssued = 0;
    // Clears decided as well, so the next _postOpenObject reads its settings and the process's
    // groups afresh.
    g_postOpen = PostOpenSettings();
    g_ownersNoted = false;
    nochown = 0;
}

// ---- construction ----

FsRestoreUnixObject::FsRestoreUnixObject(KJFileHeader* header, FsRestoreUnixObjectsFactory* factory)
    : _factory(factory)
{
    _ibrix = false;
    std::memset(&_statBuf, 0, sizeof _statBuf);
    _openSpecialFile = factory ? factory->getOpenSpecialFileFlag() : 0;
    if (factory) {
        _filename = factory->getFilename();
        _realName = factory->getFilenameA();
    }
    _rsrcName[0] = '\0';
    _statErrno = 2;
    // 2 means the destination has not been looked at. StatFile calls lstat only in this state and
    // leaves 0 or -1.
    _statReturn = 2;

    _mode = static_cast<uint32_t>(header->h_mode);
    _mtime = static_cast<uint32_t>(header->h_mtime);
    _ctime = static_cast<uint32_t>(header->h_ctime);
    _atime = header->h_atime;

    // With a restore user named, the item gets that user's ids instead of those in the header;
    // _postOpenObject may still replace them by others.
    if (!uName.empty()) {
        _uid = uPwd.pw_uid;
        _gid = uPwd.pw_gid;
    } else {
        _uid = header->h_uid;
        _gid = header->h_gid;
    }
    _filesize = header->h_size;
    _clientOS = static_cast<int32_t>(header->h_clientOSId);
    _itemFlags = header->h_flags;
    _flags = header->h_platform_flags;
    _extentFileOffset = header->h_extentOffset;
    _inode = header->inode();
    _nlink = header->h_nlink;
    _device = header->h_dev;
    _rdev = header->h_rdev;
    _handle = -1;
    _dontRestore = 0;
    _hardLink = 0;
    _lastWasHole = 0;
    _archFileAppType = 0;
    _dontRestoreStubWithGUID = false;

    // In a version 1 header the field is put together from four bytes, highest first: 0, 0, 0, 1
    // gives 1.
    if (header->h_version == 1) {
        const uint8_t* b = &header->h_isFromHFS;
        isFromHFS = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
                    (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
    } else {
        isFromHFS = header->h_isFromHFS;
    }
    _rsrchandle = -1;
    _inLustre = false;

    // For an HFS item the extent offset field carries the size of the data fork, followed by 92
    // bytes of attributes. A size of 1092 with an offset of 600 leaves a resource fork of 400
    // bytes.
    hfsDataSize = isFromHFS ? header->h_extentOffset : _filesize;
    lastOffset = 0;
    hfsAttrSize = isFromHFS ? 92 : 0;
    // A header whose forks do not add up gets no resource fork rather than
    // a wrapped-around count.
    hfsRsrcSize = _filesize >= hfsDataSize + hfsAttrSize ? _filesize - hfsDataSize - hfsAttrSize : 0;
    std::memset(_hfsAttr, 0, sizeof _hfsAttr);

    if (_DebugAppleDouble == -1)
        _DebugAppleDouble = agentHookExists("DebugAppleDouble.HOOK") ? 1 : 0;
    if (_DebugAppleDouble == 1)
        FSR_LOG(0,
                "file '%s':_filesize:%ld:isFromHFS:%d:hfsDataSize:%ld:hfsRsrcSize:%ld:hfsAttrSize:%ld: ZB_FInfo:%lu "
                "zb_timespec:%lu struct attrlist:%lu",
                _filename.c_str(), static_cast<long>(_filesize), static_cast<int>(isFromHFS),
                static_cast<long>(hfsDataSize), static_cast<long>(hfsRsrcSize), static_cast<long>(hfsAttrSize), 32UL,
                8UL, 24UL);
    FSR_LOG(3, "%s uid=%u gid=%u mode=0x%x atime=%d mtime=%d", _filename.c_str(),
            static_cast<unsigned>(header->h_uid), static_cast<unsigned>(header->h_gid), _mode, static_cast<int>(_atime),
            static_cast<int>(_mtime));

    // The offset has served as the data fork's size above and must not be used as a position in
    // the file.
    if (isFromHFS && IsItemExtent())
        _extentFileOffset = 0;
    _hsmEnabled = false;
    _hsmCtx = nullptr;
    _hsmFile = nullptr;
    _lustreSetStripe = true;
    _lustreStripeTried = false;
    // This HSM object belongs to the session and is only borrowed; lookupHsm later puts one owned
    // by this object in its place. Without a session HSM stays off.
    if (FqnRestore* s = session()) {
        _hsmFile = s->GetCurrentHSMObject();
        _hsmEnabled = s->IsHSMSupported();
        _hsmCtx = s->GetHSMContext();
    }
    _hsmTransparent = false;

    // Either mark makes the item a stub. _dontRestoreStubWithGUID needs more: item flags 0x8 and
    // 0x4 together and the factory's option, so 0xC can set it and 0x4 alone cannot.
    _isStub = (_itemFlags & 0x4) != 0 || (_flags & 0x0200000000000000ULL) != 0;
    _dontRestoreStubWithGUID =
        (_itemFlags & 0x8) != 0 && (_itemFlags & 0x4) != 0 && factory && factory->getRestoreDataNotStubOption();
    _skipAppleFork = factory ? factory->getSkipAppleForkOption() : false;

    if (_firstTime) {
        _firstTime = 0;
        std::string value;
        if (ZBPlatformInfo::getString("FileSystemAgent", "preventStickyBeforeWrite", value) && !value.empty() &&
            (value[0] == 'y' || value[0] == 'Y')) {
            FSR_LOG(0,
                    "User set registry key 'preventStickyBeforeWriteStr=%s'. Will not enforce sticky bits before "
                    "writing the data.",
                    value.c_str());
            _preventStickyBeforeWrite = true;
        }
    }
    _docRestore = false;

    _longPathHandler = nullptr;
    _stubWithNoData = false;
    _extentPath.clear();
    _extentSize = 0;
    _numExtents = 0;
    _extentId = 0;

    // The job state holds the inode table shared by the job's items. scope() prefers the item's
    // own scope, taken here, and falls back to the one in the job state.
    _jobState = FsrObjectsJobState::forFactory(factory);
    if (factory)
        _itemScope = factory->currentItemScope();
}

// Frees what the object still owns. settleGroupFirst has no effect if the group was settled
// before; if not, it marks the first name as failed or unread, so that later names are not linked
// to it. The raw buffer is released with free, so it must come from the C allocator.
FsRestoreUnixObject::~FsRestoreUnixObject()
{
    // An object dropped before its close leaves what stood at its name.
    settleGroupFirst(false);
    ZbPathScope::discardOwnFile(_whole);
    ZbPathScope::discardOwnFile(_rsrcWhole);
    delete _event;
    std::free(_rawBuffer);
}

// Made at the first use and deleted by the destructor; the reference must not outlive the object.
EvEvent& FsRestoreUnixObject::event()
{
    if (_event == nullptr)
        _event = new EvEvent();
    return *_event;
}

FqnRestore* FsRestoreUnixObject::session() const
{
    return _factory ? _factory->getSession() : nullptr;
}

ZbPathScope& FsRestoreUnixObject::scope()
{
    // The item's own scope wins, so a caller should ask here each time rather than reach for the
    // job's scope.
    if (_itemScope)
        return *_itemScope;
    return _jobState->scope(_factory);
}

void FsRestoreUnixObject::setErr(unsigned long code)
{
    // Without a factory the code is lost, and getErr answers 0; such an item can report failure
    // only through its return value.
    if (_factory)
        _factory->setErrCode(code);
}

void FsRestoreUnixObject::setErr(unsigned long code, int cause)
{
    if (_factory)
        _factory->setErrCode(code, cause);
}

unsigned long FsRestoreUnixObject::getErr() const
{
    return _factory ? _factory->getErrCode() : 0;
}

KJHSMLowLevel* FsRestoreUnixObject::lookupHsm(const std::string& path)
{
    if (_hsmCtx == nullptr) {
        _hsmFile = nullptr;
        return nullptr;
    }
    // Drops the object of the previous lookup, so pointers kept from an earlier call are dead
    // after this one. The result stays owned by _hsmOwned.
    _hsmOwned.reset(_hsmCtx->getByFileName(path));
    _hsmFile = _hsmOwned.get();
    return _hsmFile;
}

const std::vector<char>* FsRestoreUnixObject::hfsStream(HFS_DATA_TYPE type) const
{
    auto it = _hfsStreams.find(type);
    return it == _hfsStreams.end() ? nullptr : &it->second;
}

// ---- restore decision ----

void FsRestoreUnixObject::setStubWithNoData(bool flag)
{
    // An empty stub is to be restored after all, so the earlier decision against it is withdrawn.
    if (flag && _dontRestoreStubWithGUID)
        _dontRestoreStubWithGUID = false;
    _stubWithNoData = flag;
}

bool FsRestoreUnixObject::isArchiveOlder()
{
    // Also fills _statBuf and _statReturn, which later checks rely on. Equal times count as older:
    // archive times 100/100 against 100/100 answer true, while an archive change time of 101
    // answers false. A missing destination answers false.
    _statReturn = StatFile(_filename);
    return _statReturn == 0 && static_cast<uint64_t>(_mtime) <= static_cast<uint64_t>(_statBuf.st_mtime) &&
           static_cast<uint64_t>(_ctime) <= static_cast<uint64_t>(_statBuf.st_ctime);
}

bool FsRestoreUnixObject::ShouldRestoreFile()
{
    // A refusal sets _dontRestore and leaves its reason as the error code; openObject then answers
    // 1. The order of the checks decides which reason an item gets when several apply.
    const bool isDir = isDirectoryItem();
    const uint64_t options = _factory ? _factory->getOptions() : 0;
    bool unconditional = (options & 0x4) != 0;
    const bool stubsOnly = _factory && _factory->getOverwriteStubsOnlyOption();
    FqnRestore* s = session();

    auto skip = [this](unsigned long code) {
        _dontRestore = 1;
        setErr(code);
        return false;
    };

    // A name of 1023 bytes still takes the plain calls, one of 1024 the handler. The name may
    // change between two passes of openObject, so the choice is made anew each time.
    if (_filename.size() >= 1024)
        SetLongPathRestore();
    else
        _longPathHandler = nullptr;

    // An extent passes without the checks below, and without the stat they depend on: _statReturn
    // is not set for it here.
    if (IsItemExtent())
        return true;

    if (_hsmEnabled) {
        // The answer replaces option 0x4: only a stub at the destination may then be overwritten.
        // If no HSM object can be had, the option's own value stays.
        if (stubsOnly) {
            KJHSMLowLevel* hsm = lookupHsm(_filename);
            if (hsm == nullptr)
                FSR_LOG(-1, "Error creating HVR object for %s, probably we are not supporting it as HVR now.",
                        _filename.c_str());
            else
                unconditional = hsm->isStub(_filename) == 1;
        }
        if (_isStub && _hsmCtx && _hsmCtx->getuseDriver() == 2 && !_dontRestoreStubWithGUID && s &&
            FsrIsUnixFileSystemAppType(s->getAppType())) {
            // Without option 0x8 the directory that holds the file has to support stubs; with it,
            // the job's destination path is asked instead.
            if ((options & 0x8) == 0) {
                size_t slash = _filename.find_last_of('/');
                std::string dir = (slash == std::string::npos ? _filename : _filename.substr(0, slash)) + "/";
                std::unique_ptr<KJHSMLowLevel> hsm(_hsmCtx->getByFileName(_filename));
                if (hsm && hsm->isHVRFSforInPlaceRestore(dir) == 0) {
                    FSR_LOG(-1, "Stub %s cannot be restored. Skipping", _filename.c_str());
                    return skip(0x17000072);
                }
            } else {
                char* destPath = s->getDestPath();
                std::string dest = destPath ? destPath : "";
                // The path is handed over to this method, which copies it and then has to free it.
                std::free(destPath);
                if (!dest.empty() && !s->isStubRestoreSupported(dest)) {
                    FSR_LOG(-1, "Stub %s cannot be restored to %s. Skipping", _filename.c_str(), dest.c_str());
                    return skip(0x17000072);
                }
            }
        }
    }

    if (s && s->GetSiloJobFlag())
        unconditional = true;

    // Nothing here renames the item: a skip leaves the name as it is.
    const bool older = isArchiveOlder();

    // Skipped whatever the overwrite options say, with a code outside the 0x17 range used for the
    // other reasons.
    if (_filename.find(kSmartContentMoniker) != std::string::npos)
        return skip(99999);

    // Option 0x100 and the stubs-only option both switch this check off.
    if (!stubsOnly && _factory && _factory->getRestoreOnlyIfExistsOption() && _statReturn != 0 &&
        (options & 0x100) == 0) {
        return skip(_dontRestoreStubWithGUID ? 99998 : 0x17000065);
    }

    if (!stubsOnly && _factory && _factory->getDoNotOverwriteOption() && !isDir && _statReturn == 0) {
        return skip(_dontRestoreStubWithGUID ? 99999 : 0x1700008c);
    }

    // Directories pass. With the stubs-only option age plays no part: an item still not
    // unconditional here is skipped. Otherwise only one no newer than the destination is.
    if (!isDir && !unconditional && (stubsOnly || older)) {
        // For such a stub the code tells whether something stands at the name, 99999, or nothing
        // does, 99998.
        if (_dontRestoreStubWithGUID)
            return skip(_statReturn == 0 ? 99999 : 99998);
        return skip(0x17000040);
    }

    if (s && s->IsDontRestoreData() && _statReturn != 0) {
        FSR_LOG(3, "Skipping the file as it does not exists");
        return skip(0x17000065);
    }
    return true;
}

// ---- open ----

int FsRestoreUnixObject::openObject()
{
    // Settles the name, links later names of a hard-link group and prepares the parent directory;
    // opening the file itself is left to the derived classes. A result of 1 covers three outcomes,
    // an item skipped, one linked and one ready to be opened, so callers have to look at the flags
    // before they write.
    const bool isDir = isDirectoryItem();
    const uint64_t options = _factory ? _factory->getOptions() : 0;
    const bool sync = _factory && _factory->IsSyncRestore();
    bool conflict = false;

    // A conflict copy starts the work again under its new name, at most once.
    for (int pass = 0; pass < 2; ++pass) {
        if (IsItemExtent() && !_extentPath.empty())
            _filename = _extentPath;

        if (!ShouldRestoreFile())
            return 1;

        // The mark may be anywhere in the path. It ends the loop on the second pass, after the
        // sync check has renamed the item, and also on the first pass for an item that arrives
        // with it.
        conflict = _filename.find("zbconflict") != std::string::npos;
        if (conflict) {
            setErr(0x17000071);
            FSR_LOG(3, "Skipping Sync-Conflict Test for %s, already done!", _filename.c_str());
            break;
        }
        if (!sync)
            break;
        // The sync check may change _filename. If it refuses the item, the old name is put back so
        // that the skip is reported under it.
        const std::string saved = _filename;
        if (ShouldRestoreSyncItem(isDir) == 0) {
            setErr(0x17000040);
            _dontRestore = 1;
            _filename = saved;
            return 1;
        }
        if (isDir || _filename.find("zbconflict") == std::string::npos)
            break;
        // The destination examined so far belongs to the old name.
        _statReturn = 2;
    }

    // Only sync items are written under a staging name.
    if (!conflict && sync) {
        std::string staging;
        ConvertPathToStagingPath(_filename, staging);
        _filename = staging;
    }

    // Directories, items with a single name, jobs with option 0x80000000 or 0x100 and items from a
    // Windows or Novell client are restored on their own, without a look at the table.
    const bool candidate = _nlink >= 2 && !isDir && (options & 0x80000000UL) == 0 && (options & 0x100) == 0 &&
                           !(_factory && (_factory->isWindowsCrossRestore(_clientOS) ||
                                          FsRestoreUnixObjectsFactory::isNovellCrossRestore(_clientOS)));
    if (candidate) {
        FsrInodeTable& table = _jobState->inodeTable();
        FsrInodeState targetState = FsrInodeState::Written;
        // Modification time and size are part of the key beside inode and device, so an inode
        // number that the source reused for another file does not lead to a wrong link.
        char* target = table.find_inode_file(_inode, _device, _mtime, _filesize, &targetState);
        // A first path whose data could not be read leaves the inode to the
        // next one, which has its own.
        if (target == nullptr || targetState == FsrInodeState::Unread) {
            _hardLink = 0;
            std::string path = _filename;
            // The table has to hold the final name: the staging name is gone after the rename at
            // close, and a later link to it would fail.
            if (sync && !conflict) {
                std::string real;
                if (ConvertPathFromStagingPath(_filename, real))
                    path = real;
            }
            FSR_LOG(5, "Adding filepath[%s], inode[%d], device[%d]", path.c_str(), static_cast<int>(_inode),
                    static_cast<int>(_device));
            // A file written beside its name gets the group's later names
            // only once it has taken that name whole.
            const bool writtenBeside = isRegularItem() && opensWhole();
            const FsrInodeState state = writtenBeside ? FsrInodeState::Writing : FsrInodeState::Written;
            // An unread entry is pointed at this path, and a new group is added. If the table
            // refuses, the item fails before anything is written.
            if ((target ? table.set_inode_path(_inode, _device, _mtime, _filesize, path.c_str(), state)
                        : table.add_inode(_inode, path.c_str(), _device, _mtime, _filesize, state)) != 0) {
                FSR_LOG(-1, "add_inode %lld failed for [%s].", static_cast<long long>(_inode), path.c_str());
                return 0;
            }
            // Leaves the entry to settleGroupFirst, which turns Writing into its final state.
            _groupFirst = writtenBeside;
        } else if (targetState != FsrInodeState::Written) {
            // Linked now, the name would hold the file that stood at the
            // first name, or a part of the group's: what stands at it stays.
            FSR_LOG(-1, "[%s] is not linked to [%s]: the first name of its hard-link group was not restored whole",
                    _filename.c_str(), target);
            setErr(0x17000017);
            return 0;
        } else {
            const std::string linkTarget(target);
            FSR_LOG(7, "Link found for %s :  [ %s ]", _filename.c_str(), linkTarget.c_str());
            // Only missing ancestors lead to the second try; the other outcomes return from the
            // first.
            for (int attempt = 0; attempt < 2; ++attempt) {
                if (scope().link(linkTarget, _filename) == 0) {
                    FSR_LOG(5, "Hard-linked [ %s ] to [ %s ]", _filename.c_str(), linkTarget.c_str());
                    _hardLink = 1;
                    return 1;
                }
                const int err = errno;
                if (attempt == 1) {
                    FSR_LOG(-1, "Error [%d] after creating ancestors of link [%s] to [%s] (%s)", err, _filename.c_str(),
                            linkTarget.c_str(), FsrErrnoText(err));
                    setErr(0x17000017, err);
                    return 0;
                }
                if (err == ENOENT) {
                    if (_filename.find('/') == std::string::npos) {
                        FSR_LOG(-1, "Bad link path [%s] to [%s]", _filename.c_str(), linkTarget.c_str());
                        setErr(0x17000017);
                        return 0;
                    }
                    std::string parent = trimRightSegment(_filename);
                    if (!StaticUtils::createDirsIteratively(scope(), parent.c_str())) {
                        FSR_LOG(-1, "Error [%d] while creating ancestors of link [%s] to [%s] (%s)", errno,
                                _filename.c_str(), linkTarget.c_str(), FsrErrnoText(errno));
                        setErr(0x17000017, errno);
                        return 0;
                    }
                } else if (err == EEXIST) {
                    // The same path came twice in the stream. Its file is in place already, and
                    // replacing it by a link to itself would gain nothing, so the item counts as
                    // linked.
                    if (_filename == linkTarget) {
                        FSR_LOG(-1, "Failed to create hard link %s pointing to %s:%s %d ", _filename.c_str(),
                                linkTarget.c_str(), std::strerror(err), err);
                        FSR_LOG(0, "Not Deleting Same Path %s pointing to %s", _filename.c_str(), linkTarget.c_str());
                        _hardLink = 1;
                        return 1;
                    }
                    // The link takes the name in one step: should it fail,
                    // what stood there is kept.
                    if (scope().linkOver(linkTarget, _filename) != 0) {
                        FSR_LOG(-1, "Error [%d] while cleaning [%s] to create link to [%s] (%s)", errno,
                                _filename.c_str(), linkTarget.c_str(), FsrErrnoText(errno));
                        setErr(0x17000017, errno);
                        return 0;
                    }
                    FSR_LOG(5, "Hard-linked [ %s ] to [ %s ]", _filename.c_str(), linkTarget.c_str());
                    _hardLink = 1;
                    return 1;
                } else {
                    FSR_LOG(-1, "link(%s, %s) failed with errno %d. (%s)", linkTarget.c_str(), _filename.c_str(), err,
                            FsrErrnoText(err));
                    setErr(0x17000017, err);
                    return 0;
                }
            }
        }
    } else {
        _hardLink = 0;
    }

    const uint32_t type = _mode & 0xF000;
    // For device nodes, and for jobs without HSM support, ancestors are not made here; that is
    // left to the step that creates the item.
    if (type == 0x2000 || type == 0x6000 || !_hsmEnabled)
        return 1;

    // Items of one directory follow each other: when the scope holds the
    // directory of the item before and it is this one's, it stands already.
    const std::string_view parentText = parentSegment(_filename);
    if (!_longPathHandler && _archFileAppType != 104 && !(_isStub && !_dontRestoreStubWithGUID) &&
        scope().holdsLastParent(parentText))
        return 1;
    const std::string parent(parentText);
    // A symbolic link at the parent's name is removed, the link only and not its target, so that
    // CreateDirsIteratively makes a real directory there.
    if (_archFileAppType == 104) {
        struct stat st;
        if (scope().lstat(parent, &st) == 0 && S_ISLNK(st.st_mode)) {
            FSR_LOG(-1, " Symlink Path exists [%s] ", parent.c_str());
            if (scope().unlink(parent) != 0) {
                FSR_LOG(-1, " Failed to remove mysql directory  [%d]", errno);
                setErr(0x17000017);
                return 0;
            }
        }
    }
    if (!CreateDirsIteratively(parent)) {
        FSR_LOG(-1, "Failed to create directory %s", parent.c_str());
        setErr(0x17000017);
        return 0;
    }
    if (_isStub && !_dontRestoreStubWithGUID) {
        _stubData.clear();
        KJHSMLowLevel* hsm = lookupHsm(parent);
        if (hsm == nullptr) {
            FSR_LOG(-1, "Error creating HVR object for %s, probably we are not supporting it as HVR now.",
                    parent.c_str());
            // Without an HSM object the item goes on with its directory in place but not watched.
            return 1;
        }
        // An answer below zero is treated like "not ready". treeRoot starts as the parent and is
        // passed to wasDirMigrated by pointer, so a known tree can put its own root there, and
        // that is what gets watched.
        if (hsm->isDirReady(parent) <= 0) {
            const char* client = ZBPI_Focus::getFocusClientName(true);
            KJHSMMigratedDirTrees trees(true, client ? client : "");
            std::string treeRoot = parent;
            const bool known = trees.wasDirMigrated(parent, &treeRoot);
            if (hsm->startWatching(treeRoot) < 0) {
                FSR_LOG(-1, "Failed to start watching on %s: %s", treeRoot.c_str(), hsm->getLastError().c_str());
                setErr(0x17000017);
                return 0;
            }
            // Added only after the watch has started, so a failed start leaves no entry behind.
            if (!known)
                trees.addTree(treeRoot);
        }
    }
    return 1;
}

// ---- owner and mode ----

int FsRestoreUnixObject::switchToOriginalIds()
{
    // This thread only; its saved ids keep the way back to the user.
    const int err = ZbThreadIds::effectiveToProcess();
    // A failure here does not end the item: _postOpenObject goes on under the restore user's ids
    // and logs that.
    if (err != 0) {
        FSR_LOG(-1, "error [%d] impersonating to root user (%s)", err, FsrErrnoText(err));
        return -1;
    }
    return 0;
}

bool FsRestoreUnixObject::switchBackToRestoreUser()
{
    // Unlike the way out, the way back must succeed. If it fails, the session is stopped with a
    // reason, and the false answer fails the current item.
    const int err = ZbThreadIds::effectiveToUser(FsrRestoreUserIds());
    if (err == 0)
        return true;
    FSR_LOG(-1, "error [%d] impersonating with user [%s] uid [%d] gid [%d] (%s)", err, uName.c_str(),
            static_cast<int>(uPwd.pw_uid), static_cast<int>(uPwd.pw_gid), FsrErrnoText(err));
    event() << err;
    event().MajorEvent(0x1700003b);
    setErr(0x1700003b, err);
    // Going on under the starting ids would restore the rest of the job with
    // rights the restore user does not have.
    if (FqnRestore* s = session()) {
        s->setFailureReason("Restore: Failed to switch back to the restore user after setting an owner.");
        s->terminateOnFatalError();
    }
    return false;
}

int FsRestoreUnixObject::postOpenObject(IMPERSONATION_FLAG flag)
{
    // The main file is done by handle when there is one, else by name.
    if (_postOpenObject(_handle, _filename.c_str(), flag) == 0)
        return 0;
    if (isFromHFS && !_skipAppleFork) {
        // An old resource fork kept as an extended attribute is dropped from the file; its result
        // is not checked, as most files have none.
        if (_fremovexattr_func != nullptr && _handle >= 0) {
            if (_DebugAppleDouble == 1)
                FSR_LOG(0, "Remove old resource fork data for '%s'", _filename.c_str());
            _fremovexattr_func(_handle, "com.apple.ResourceFork", 0);
        }
        if (_rsrchandle >= 0 && _postOpenObject(_rsrchandle, _rsrcName, flag) == 0)
            return 0;
    }
    // Looked up only after the owner and mode are set for both files; a failure above leaves
    // _inLustre as it was.
    if (_factory)
        _inLustre = _factory->CheckIfDestinationPathIsInLustre(_filename);
    return 1;
}

int FsRestoreUnixObject::_postOpenObject(ZBHANDLE handle, const char* path, IMPERSONATION_FLAG flag)
{
    const bool impersonated = g_impersonated;
    // Decided by the first item, including whether the job is impersonated at that moment. A
    // change of the settings has no effect until the state is reset.
    if (!g_postOpen.decided) {
        g_postOpen.decided = true;
        unsigned long value = 0;
        if (ZBPlatformInfo::getNumber("FileSystemAgent", "ignoreChownErrors", value)) {
            // Value 2 is not accepted from an impersonated job, where the caller's read rights
            // decide about tolerance instead. Any value that is found, even 0, also rules out the
            // branch for processes that are not root.
            if (value == 1)
                g_postOpen.ignoreEINVAL = true;
            else if (value == 2 && !impersonated)
                g_postOpen.ignoreAnyChownErrors = true;
            if (g_postOpen.ignoreEINVAL || g_postOpen.ignoreAnyChownErrors)
                FSR_LOG(0, "Registry set to %s",
                        g_postOpen.ignoreAnyChownErrors ? "ignore chown errors." : "ignore EINVAL errors.");
        } else if (!impersonated && ::geteuid() != 0) {
            // A process that is not root can give its files no owner but
            // itself: its user restores their own files, as tar run by a
            // user does, unless the setting says otherwise.
            g_postOpen.ignoreAnyChownErrors = true;
            g_postOpen.ownersAreTheUsers = true;
            g_postOpen.mayChownAny = mayChownAny();
            // Asked twice: first for the count, then for the groups. If the second call fails, its
            // -1 becomes 0 and the list is empty, so only the process's own group is left as
            // givable.
            const int count = ::getgroups(0, nullptr);
            if (count > 0) {
                g_postOpen.ownGroups.resize(static_cast<size_t>(count));
                g_postOpen.ownGroups.resize(static_cast<size_t>(std::max(0, ::getgroups(count, g_postOpen.ownGroups.data()))));
            }
            FSR_LOG(0, "Not running as root: owners that cannot be set are left to the user %u",
                    static_cast<unsigned>(::geteuid()));
        }
        unsigned long syncOwners = 1;
        if (ZBPlatformInfo::getNumber("FileSystemAgent", "RestoreUserGroupForSync", syncOwners))
            FSR_LOG(0, "Additional Setting [%s]/[%s]=[%lu] is set", "FileSystemAgent", "RestoreUserGroupForSync",
                    syncOwners);
        // syncOwners starts at 1, so a sync restore takes the current user and group unless the
        // setting says otherwise.
        g_postOpen.bUseSyncItemUserGroup = _factory && _factory->IsSyncRestore() && syncOwners == 1;
        unsigned long ibrix = 0;
        if (ZBPlatformInfo::getNumber("FileSystemAgent", "nIbrixEnabled", ibrix) && ibrix != 0) {
            FSR_LOG(0, "IBRIX restore enabled.");
            g_postOpen.ibrix = true;
        }
        if (impersonated) {
            // The user's groups come from the job's decision, not from
            // whichever thread asks first.
            FSR_LOG(4, "no. of groups user is part of [%d]", static_cast<int>(g_restoreUserGroups.size()));
            unsigned long onlyUserData = 0;
            if (ZBPlatformInfo::getNumber("FileSystemAgent", "nRestoreOnlyUserData", onlyUserData) &&
                onlyUserData != 0) {
                FSR_LOG(0, "registry is set to restore only user data");
                g_postOpen.restoreOnlyUserData = true;
            }
        }
    }

    if (g_postOpen.ibrix)
        _ibrix = true;
    FSR_LOG(3, "_postOpenObject _dontRestore:%d _dontRestoreStubWithGUID:%d StubWithNoData=%d impersonate %d",
            _dontRestore, _dontRestoreStubWithGUID ? 1 : 0, _stubWithNoData ? 1 : 0, static_cast<int>(flag));

    const uint64_t options = _factory ? _factory->getOptions() : 0;
    // A hard link shares its inode with the first name, which already got owner and mode. Skipped
    // items end here too, except those with _dontRestoreStubWithGUID, whose missing files are
    // tolerated further down.
    if (_hardLink || (options & 0x80000000UL) != 0 || (_dontRestore && !_dontRestoreStubWithGUID))
        return 1;

    // An extent is written at its place in a larger file, so the handle has to be moved before the
    // first byte of data.
    if (IsItemExtent() && _openSpecialFile != 1 && !seekToExtentOffset()) {
        FSR_LOG(-1, "Failed to seek to file offset=%llu file=%s", static_cast<unsigned long long>(_extentFileOffset),
                path);
        return 0;
    }

    // Clears the file type: 0100755 becomes 0755. The next step may also drop the set-user,
    // set-group and sticky bits, turning 04755 into 0755, and with _ibrix the permission bits
    // become 0600.
    uint32_t mode = _mode & 0xFFFF0FFF;
    if (_preventStickyBeforeWrite)
        mode &= 0xFFFFF1FF;
    if (_ibrix)
        mode = (mode & ~0777u) | 0600;

    FqnRestore* s = session();
    // Up to three rules may replace the ids one after another, and the last that applies wins. The
    // results are stored in _uid and _gid, so later steps of the item see them too.
    if (g_postOpen.bUseSyncItemUserGroup && _factory) {
        UserGroupID ids;
        _factory->GetCurrentUserAndGroup(&ids);
        _uid = ids.getUID();
        _gid = ids.getGID();
    }
    if (_factory && (_factory->IsSkiffSyncRestore() || _factory->IsSkiffRestore())) {
        unsigned long long uid = _uid;
        unsigned long long gid = _gid;
        _factory->GetRestoreDestinationUIDGID(uid, gid);
        _uid = uid;
        _gid = gid;
    }
    if (_factory && s && _factory->ShouldResetOwnershipForLaptop()) {
        // With option 0x8 the session names the owner. Otherwise a restore from another machine
        // goes by the source path above the item, and a mapped destination takes the owner of the
        // parent directory.
        if ((options & 0x8) != 0) {
            uint64_t uid = _uid;
            uint64_t gid = _gid;
            s->GetRestoreDestinationUIDGID(uid, gid);
            _uid = uid;
            _gid = gid;
        } else if (s->isCrossMachineRestore()) {
            FSRSrcPath* paths = _factory->getSrcPaths();
            for (int i = 0; paths && i < _factory->getNumSrcPaths(); ++i) {
                std::string source = paths[i].path ? paths[i].path : "";
                if (source.empty())
                    source.assign(1, '/');
                // The first matching source path wins, so with "/" listed before "/home" an item
                // under "/home" takes the ids found for "/".
                if (pathIsAncestorOf(source, path)) {
                    uint64_t uid = _uid;
                    uint64_t gid = _gid;
                    s->GetUIDGIDForDestDir(source, uid, gid);
                    _uid = uid;
                    _gid = gid;
                    FSR_LOG(6, "The path %s is descendant of %s, so using uid = [%u] and gid = [%u]", path,
                            source.c_str(), static_cast<unsigned>(_uid), static_cast<unsigned>(_gid));
                    break;
                }
            }
        } else if (_factory->getMappedDestination() == 1) {
            uint64_t uid = _uid;
            uint64_t gid = _gid;
            s->PickUIDGIDFromDestDir(trimRightSegment(path), uid, gid);
            _uid = uid;
            _gid = gid;
        }
    }

    // Says whether the impersonated user could have read the item by its archived owner and mode.
    // It gates the restore of everything but directories, and it also makes later chown and chmod
    // failures tolerable.
    bool canRead = false;
    bool switchedToOriginal = false;
    if (impersonated) {
        // An owner without the read bit is still accepted, since owners can give themselves that
        // bit, unless the job is limited to the user's own data.
        if (static_cast<uint64_t>(uPwd.pw_uid) == _uid) {
            if (g_postOpen.restoreOnlyUserData && (mode & 0400) == 0) {
                FSR_LOG(4, "user [%lld] is the owner but has no read permission ", static_cast<long long>(_uid));
                setErr(0x170000ad);
                return 0;
            }
            canRead = true;
        } else if (!g_postOpen.restoreOnlyUserData && (mode & 0004) != 0) {
            FSR_LOG(4, "read is allowed for others, ignoring all errors");
            canRead = true;
        } else if ((mode & 0040) != 0) {
            FSR_LOG(4, "read is allowed for group, checking if user is part of group");
            // For a user with gid 100, an item 0/100 of mode 0640 passes here. With mode 0600 it
            // matches no branch and fails with 0x170000ad. If the primary group differs, the
            // user's other groups are tried.
            if (_gid == static_cast<uint64_t>(uPwd.pw_gid)) {
                FSR_LOG(4, "read is allowed for group, ignoring all errors");
                canRead = true;
            } else {
                for (gid_t g : g_restoreUserGroups) {
                    if (static_cast<uint64_t>(g) == _gid) {
                        FSR_LOG(4, "user is part of group where read is allowed, ignoring all errors");
                        canRead = true;
                        break;
                    }
                }
            }
        }
        if (!isDirectoryItem() && !canRead) {
            FSR_LOG(4, "user has no read permission [0%o] ", mode);
            setErr(0x170000ad);
            return 0;
        }
        // Switched only after the read check, so a refused item never leaves the thread under the
        // other ids. No return may be added between here and the switch back for this flag.
        if (flag == IMPERSONATION_AS_ORIGINAL)
            switchedToOriginal = switchToOriginalIds() == 0;
    }

    FSR_LOG(3, "%s uid=%u gid=%u mode=0x%X", path, static_cast<unsigned>(_uid), static_cast<unsigned>(_gid), _mode);
    int result = 1;
    // The errno of the first call that failed, given back in errno: what
    // runs after it (a log line, a look for a hook file) changes errno.
    int failedCause = 0;
    const auto failed = [&](int err) {
        setErr(0x17000014, err);
        result = 0;
        // Only the first cause is kept, though the error code is set again for each failure.
        if (failedCause == 0)
            failedCause = err;
    };
    const uint32_t uid = static_cast<uint32_t>(_uid);
    const uint32_t gid = static_cast<uint32_t>(_gid);

    if (handle == -1) {
        if (_DebugAppleDouble == 1)
            FSR_LOG(0, "lchown %s %u %u mode 0x%X", path, uid, gid, _mode);
        int rc;
        if (!nochown) {
            rc = lChownFile(path, uid, gid);
            // ENOSYS is remembered in nochown, so the attempt is not repeated for later items.
            if (rc != 0 && errno == ENOSYS) {
                nochown = 1;
                rc = ChownFile(path, uid, gid);
            }
        } else {
            rc = ChownFile(path, uid, gid);
        }
        int err = rc != 0 ? errno : 0;
        if (rc != 0) {
            // The excuses are tried in order, and each clears rc so that the mode is still set. A
            // missing file is excused only for a stub that is deliberately not restored.
            if (_factory && _factory->CheckIfDestinationPathIsNFS(_filename)) {
                FSR_LOG(5, "chown() error %d ignored on NFS filesystem", err);
                rc = 0;
                err = 0;
            } else if (err == EINVAL && g_postOpen.ignoreEINVAL) {
                FSR_LOG(0, "chown failed (EINVAL) when called with _uid:%llX _gid:%llX",
                        static_cast<unsigned long long>(_uid), static_cast<unsigned long long>(_gid));
                rc = 0;
            } else if (g_postOpen.ignoreAnyChownErrors || canRead) {
                FSR_LOG(0, "chown failed (%d) when called with _uid:%llX _gid:%llX", err,
                        static_cast<unsigned long long>(_uid), static_cast<unsigned long long>(_gid));
                noteOwnersNotRestored(s);
                rc = 0;
            } else if (err == ENOENT && _dontRestoreStubWithGUID) {
                FSR_LOG(4, "chown() error ENOENT ignored");
                rc = 0;
            }
        }
        // The owner-only form ends before the mode. Its failure is returned without an error code,
        // leaving that to the caller.
        if (impersonated && flag == IMPERSONATION_OWNER_ONLY) {
            if (rc != 0) {
                FSR_LOG(4, " Returning form _postOpenObject [%d] while chown [%s] (uid %lu, gid %lu)", err, path,
                        static_cast<unsigned long>(uid), static_cast<unsigned long>(gid));
                return 0;
            }
            FSR_LOG(4, " Returning form _postOpenObject without chmod file %s", path);
            return 1;
        }
        if (rc != 0) {
            FSR_LOG(-1, "Error [%d] while chown [%s] (uid %lu, gid %lu) (%s)", err, path,
                    static_cast<unsigned long>(uid),
                    static_cast<unsigned long>(gid), FsrErrnoText(err));
            failed(err);
            // Holds the job in steps of two seconds for as long as the hook file exists.
            while (agentHookExists("longpath.sleep")) {
                FSR_LOG(0, "Failed Attach Debugger.");
                ::sleep(2);
            }
        }
        // A link has no mode of its own on this system: the call could only fail.
        rc = isSymlinkItem() ? 0 : lChmodFile(path, static_cast<int>(mode));
        if (rc != 0) {
            err = errno;
            if (err == ENOSYS) {
                rc = ChmodFile(path, static_cast<int>(mode));
                err = rc != 0 ? errno : 0;
            }
            if (rc != 0) {
                // The same excuse as for the owner: there is no file to change when the stub was
                // left out.
                if (err == ENOENT && _dontRestoreStubWithGUID) {
                    FSR_LOG(4, "chmod() error ENOENT ignored");
                } else if (!canRead) {
                    FSR_LOG(-1, "Error [%d] while chmod [%s] (mode %lu) (%s)", err, path,
                            static_cast<unsigned long>(mode), FsrErrnoText(err));
                    failed(err);
                }
            }
        }
    } else {
        if (_DebugAppleDouble == 1)
            FSR_LOG(0, "chown %s %u %u mode 0x%X", path, uid, gid, _mode);
        int rc = FChownFile(handle, uid, gid);
        if (rc != 0) {
            const int err = errno;
            if (_factory && _factory->CheckIfDestinationPathIsNFS(_filename)) {
                FSR_LOG(5, "chown() error %d ignored on NFS filesystem", err);
            } else if (err == EINVAL && g_postOpen.ignoreEINVAL) {
                FSR_LOG(0, "fchown failed (EINVAL) when called with _uid:%llX _gid:%llX",
                        static_cast<unsigned long long>(_uid), static_cast<unsigned long long>(_gid));
            } else if (g_postOpen.ignoreAnyChownErrors || canRead) {
                FSR_LOG(0, "fchown failed (%d) when called with _uid:%llX _gid:%llX", err,
                        static_cast<unsigned long long>(_uid), static_cast<unsigned long long>(_gid));
                noteOwnersNotRestored(s);
            } else {
                FSR_LOG(0, "Error [%d] while fchown [%s] (uid %lu, gid %lu) (%s)", err, path,
                        static_cast<unsigned long>(uid), static_cast<unsigned long>(gid), FsrErrnoText(err));
                failed(err);
            }
        }
        // The mode follows the owner because Linux clears the set-user and set-group bits of a
        // file whose owner changes; the other order would lose them.
        if (FChmodFile(handle, static_cast<int>(mode)) != 0 && !canRead) {
            const int err = errno;
            FSR_LOG(0, "Error [%d] while fchmod [%s] (mode %lu) (%s)", err, path, static_cast<unsigned long>(mode),
                    FsrErrnoText(err));
            failed(err);
        }
    }

    // Runs on success and on failure, and also when the first switch did not work. An item whose
    // owner and mode are right still fails if the thread cannot return to the restore user.
    if (impersonated && flag == IMPERSONATION_AS_ORIGINAL) {
        if (!switchedToOriginal)
            FSR_LOG(3, "Owner of %s was set under the restore user's ids", path);
        if (!switchBackToRestoreUser())
            result = 0;
    }
    if (result == 0 && failedCause != 0)
        errno = failedCause;
    return result;
}

// Reads errno as postOpenObject left it, so it has to be called directly after the failure. The
// code 0x170000ad, no read permission, is more exact than the general one and is kept.
void FsRestoreUnixObject::postOpenFailed()
{
    // Taken before the log line, which may change errno.
    const int err = errno;
    FSR_LOG(-1, "Error [%d] while post-opening [%s] (base class) (%s)", err, _filename.c_str(), FsrErrnoText(err));
    if (getErr() != 0x170000ad)
        setErr(0x17000017, err);
}

void FsRestoreUnixObject::handleError(ZBDWORD error)
{
    // ENOSPC and EDQUOT on Linux: a used-up quota is reported as a full disk.
    if (error == 28 || error == 122) {
        FSR_LOG(-1, "Disk full error");
        setErr(0x17000046, static_cast<int>(error));
    } else {
        FSR_LOG(-1, "Write data error = %ld (%s)", static_cast<long>(static_cast<int32_t>(error)),
                FsrErrnoText(static_cast<int>(error)));
        setErr(0x17000012, static_cast<int>(error));
    }
}

// ---- primitives ----

int FsRestoreUnixObject::StatFile(const std::string& path)
{
    // Once a result is held, the path argument is ignored. A caller that moves to another name has
    // to set _statReturn back to 2 first, as openObject does for a conflict copy.
    if (_statReturn == 2) {
        int rc = _longPathHandler ? _longPathHandler->lstat_long(path, &_statBuf, &scope())
                                  : scope().lstat(path, &_statBuf);
        if (rc != 0) {
            _statErrno = errno;
            rc = -1;
        }
        _statReturn = rc;
    }
    return _statReturn;
}

bool FsRestoreUnixObject::CreateDirsIteratively(const std::string& path)
{
    if (_longPathHandler)
        return _longPathHandler->CreateDirsIteratively_Long(path, g_preserveOwnership ? &g_dirMap : nullptr,
                                                            &scope());
    return StaticUtils::createDirsIteratively(scope(), path.c_str()) != 0;
}

bool FsRestoreUnixObject::OpenRestoreFile(const std::string& path, int& handle)
{
    if (_script) {
        // Only the open of a file whose directory stands can wait.
        FsrWriteScript& script = *_script;
        FqnRestore* s = session();
        std::string leaf;
        ZbDirRef dir = (_longPathHandler || IsItemExtent() || _openSpecialFile || (s && s->IsFileDeleteBeforeRestore()))
                           ? ZbDirRef()
                           : scope().parentOf(path, leaf);
        // A script can hold one open only, and it has to be its first step. Anything else marks
        // the script unsupported, which settleReplacement respects by adding nothing more.
        if (!dir || !script.steps.empty()) {
            script.unsupported = true;
            errno = EINVAL;
            return false;
        }
        script.dir = std::move(dir);
        script.leaf = std::move(leaf);
        script.path = path;
        script.add(FsrWriteScript::Op::Open);
        // A placeholder, not a descriptor: the calls that know it add steps to the script, and it
        // must never reach a system call.
        handle = FsrWriteScript::kHandle;
        return true;
    }
    if (FqnRestore* s = session()) {
        // The result is not checked, as the name is often free; the open that follows deals with
        // whatever stands there.
        if (s->IsFileDeleteBeforeRestore())
            scope().unlink(path);
    }
    if (_openSpecialFile && !isRegularItem())
        return openRawDevice(path, handle);
    // An object that is opened a second time gives up the temporary file of its first open before
    // it loses track of it.
    ZbPathScope::discardOwnFile(_whole);
    _whole = ZbOwnFile();
    ZbOwnFile own;
    bool ok;
    if (_longPathHandler && opensWhole()) {
        // The handler's open, in the mode that leaves a standing file alone.
        ZbDirCreated record;
        if (g_preserveOwnership)
            record = [](const std::string& dir) { g_dirMap.emplace(dir, true); };
        std::string leaf;
        ZbDirRef dir = scope().parentOf(path, leaf, true, record);
        handle = dir ? ZbPathScope::openOwnFileAt(dir, leaf, ZbOwnMode::Whole, _whole) : -1;
        own = _whole;
        ok = handle != -1;
    } else if (_longPathHandler) {
        handle = _longPathHandler->openRestoreFile_long(path, g_preserveOwnership ? &g_dirMap : nullptr,
                                                        !IsItemExtent(), &scope(), &own);
        ok = handle != -1;
    } else {
        int fd = -1;
        if (IsItemExtent())
            ok = StaticUtils::openImageRestoreFile(scope(), path.c_str(), &fd, false, &own) != 0;
        else if (opensWhole())
            ok = StaticUtils::openWholeRestoreFile(scope(), path.c_str(), &fd, _whole) != 0;
        else
            ok = StaticUtils::openRestoreFile(scope(), path.c_str(), &fd, &own) != 0;
        // The copy carries the identity of the new file to the check below, while _whole stays
        // responsible for putting it in place.
        if (opensWhole())
            own = _whole;
        if (ok)
            handle = fd;
    }
    if (ok && _whole.replacing())
        FSR_LOG(5, "[%s]%s: the item is written into [%s] and takes the name when whole", path.c_str(),
                _whole.created ? " is new" : " stands at the item's name",
                _whole.anonymous ? "a file without a name" : _whole.temp.c_str());
    // Device and inode are kept rather than just the name, so that removeHalfWrittenFile can
    // recognise the file after a rename. A file that stood before is not recorded and is therefore
    // never removed by it.
    if (ok && own.created) {
        _createdFile = true;
        _createdDev = own.dev;
        _createdIno = own.ino;
    }
    return ok;
}

bool FsRestoreUnixObject::openRawDevice(const std::string& path, int& handle)
{
    // The node was made or found by the item's open; nothing is created
    // here, and what is not the item's kind of node is not written.
    const int flags = O_WRONLY | O_NOCTTY | O_LARGEFILE | O_NONBLOCK;
    // Opened without blocking, since a FIFO without a reader would otherwise stop the job here; it
    // fails instead.
    const int fd = _longPathHandler ? _longPathHandler->open_long(path, flags, 0, &scope()) : scope().open(path, flags);
    if (fd < 0)
        return false;
    // Looks at the node that was really opened, not at the name, which could lead to another one
    // by now.
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        // close may change errno, and the caller reports the failure of fstat.
        errno = e;
        return false;
    }
    const uint32_t type = _mode & S_IFMT;
    const bool deviceItem = type == S_IFCHR || type == S_IFBLK;
    const bool deviceNode = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
    // A device item accepts a character or a block device, in line with FsRestoreSpecial, which
    // reuses either. A FIFO or socket item needs exactly its own type.
    if (!(deviceItem ? deviceNode : (st.st_mode & S_IFMT) == type)) {
        FSR_LOG(-1, "[%s] is no node of the item's kind (mode 0%lo); its data is not written", path.c_str(),
                static_cast<unsigned long>(st.st_mode));
        ::close(fd);
        errno = ENODEV;
        return false;
    }
    // The data is written as the device takes it.
    const int fl = ::fcntl(fd, F_GETFL);
    // Blocking is switched on again: otherwise a busy device could answer EAGAIN in the middle of
    // the data.
    if (fl >= 0)
        ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    handle = fd;
    return true;
}

namespace {

// The temporary beside `path` while `own` replaces it, else `path`.
std::string besideName(const std::string& path, const ZbOwnFile& own)
{
    // "/d/f" with a temporary named "t1" gives "/d/t1"; without a slash in the path the
    // temporary's name stands alone.
    if (!own.replacing())
        return path;
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? own.temp : path.substr(0, slash + 1) + own.temp;
}

}  // namespace

std::string FsRestoreUnixObject::writtenName() const
{
    return besideName(_filename, _whole);
}

std::string FsRestoreUnixObject::rsrcWrittenName() const
{
    return besideName(_rsrcName, _rsrcWhole);
}

bool FsRestoreUnixObject::endedWhole(int result) const
{
    // A result of 1 is not enough: an abandoned item, or one whose error code is classed as
    // failed, is not whole either.
    return !_abandoned && result != 0 &&
           FsrClassifyResultCode(static_cast<int>(getErr())).cls != FsrResultClass::Failed;
}

void FsRestoreUnixObject::settleGroupFirst(bool whole)
{
    // Acts once for the first name of a group and not at all for other items. The flag is cleared
    // before the state is set, so the destructor's call changes nothing after an item was settled.
    if (!_groupFirst)
        return;
    _groupFirst = false;
    // Written lets later names be linked, Unread hands the group to the next name, which has data
    // of its own, and Failed makes the later names fail in openObject.
    _jobState->inodeTable().set_inode_state(_inode, _device, _mtime, _filesize,
                                            whole    ? FsrInodeState::Written
                                            : _unread ? FsrInodeState::Unread
                                                      : FsrInodeState::Failed);
    if (!whole)
        FSR_LOG(1, "[%s] did not end whole: the later names of its hard-link group are not linked to it",
                _filename.c_str());
}

int FsRestoreUnixObject::settleReplacement(int result)
{
    // Read before anything else here can change it; the log line for a kept file shows it.
    const unsigned long code = getErr();
    const bool whole = endedWhole(result);
    if (_script) {
        // The writer's open decides whether a file stands at the name; its
        // script ends with the step that settles it. An item that is not
        // whole is left to the plain way.
        if (_script->unsupported)
            return result;
        if (whole)
            _script->add(FsrWriteScript::Op::Commit);
        else
            _script->unsupported = true;
        return result;
    }
    // Nothing was written beside its name, so there is nothing to put in place or to discard.
    if (!_whole.replacing() && !_rsrcWhole.replacing())
        return result;
    if (!whole) {
        FSR_LOG(2, "[%s] did not end whole (code 0x%lx): the file that stood at its name is kept", _filename.c_str(),
                code);
        ZbPathScope::discardOwnFile(_whole);
        ZbPathScope::discardOwnFile(_rsrcWhole);
        return result;
    }
    // The data file goes first: if it cannot take its name, the resource fork is discarded as well
    // and what stood at both names is kept.
    if (ZbPathScope::commitOwnFile(_whole) != 0) {
        const int err = errno;
        FSR_LOG(-1, "Error [%d] while putting [%s] in place of the file that stood there (%s)", err,
                _filename.c_str(), FsrErrnoText(err));
        ZbPathScope::discardOwnFile(_rsrcWhole);
        setErr(0x17000012, err);
        return 0;
    }
    // By now the data file has its new content; only the resource fork's old file remains if this
    // step fails.
    if (ZbPathScope::commitOwnFile(_rsrcWhole) != 0) {
        FSR_LOG(-1, "Error [%d] while putting [%s] in place of the file that stood there (%s)", errno, _rsrcName,
                FsrErrnoText(errno));
        setErr(0x17000012, errno);
        return 0;
    }
    return result;
}

bool FsRestoreUnixObject::removeHalfWrittenFile()
{
    if (!_createdFile) {
        FSR_LOG(0, "Not removing [%s]: this job did not create it", _filename.c_str());
        return false;
    }
    // The file may have moved since it was made (a staging or ufsdump
    // rename); only a name that still holds it is removed.
    const std::string names[] = {_ufsDumpName, getTranslatedPathname(), _filename};
    for (const std::string& name : names) {
        // _ufsDumpName may be unset. The translated name covers a staging rename, and _filename
        // the case that none has happened yet.
        if (name.empty())
            continue;
        struct stat st;
        // The name has to hold a regular file with the recorded device and inode; a file that took
        // the name since then is left alone.
        if (scope().lstat(name, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != _createdDev ||
            st.st_ino != _createdIno)
            continue;
        if (scope().unlink(name) == 0) {
            // Cleared so that a second call does not look for a file that is gone and whose inode
            // number may be in use again.
            _createdFile = false;
            return true;
        }
        FSR_LOG(-1, "Error [%d] while removing [%s] (%s)", errno, name.c_str(), FsrErrnoText(errno));
        return false;
    }
    return false;
}

int FsRestoreUnixObject::ChmodFile(const std::string& path, int mode)
{
    // An extent is a part of a larger file and must not change that file's mode; the owner calls
    // below answer the same way.
    if (IsItemExtent())
        return 0;
    return _longPathHandler ? _longPathHandler->chmod_long(path, static_cast<mode_t>(mode), &scope())
                            : scope().chmod(path, static_cast<mode_t>(mode));
}

int FsRestoreUnixObject::lChmodFile(const std::string& path, int mode)
{
    // Follows links just as ChmodFile does; _postOpenObject leaves symbolic links out for that
    // reason.
    return ChmodFile(path, mode);
}

int FsRestoreUnixObject::lChownFile(const std::string& path, uint32_t uid, uint32_t gid)
{
    if (IsItemExtent())
        return 0;
    // Without the long path handler this and ChownFile end in the same call of the scope; only the
    // handler tells them apart.
    return _longPathHandler ? _longPathHandler->lchown_long(path, uid, gid, &scope()) : scope().chown(path, uid, gid);
}

int FsRestoreUnixObject::ChownFile(const std::string& path, uint32_t uid, uint32_t gid)
{
    if (IsItemExtent())
        return 0;
    return _longPathHandler ? _longPathHandler->chown_long(path, uid, gid, &scope()) : scope().chown(path, uid, gid);
}

int FsRestoreUnixObject::ChownFile(const std::string&, const std::string&, const std::string&)
{
    // The form that takes names instead of ids is not supported and says so without touching the
    // file.
    errno = EOPNOTSUPP;
    return -1;
}

int FsRestoreUnixObject::FChmodFile(ZBHANDLE handle, int mode)
{
    // Recorded, not carried out: the 0 means only that the step was added, and a failure shows
    // when the script runs.
    if (_script && handle == FsrWriteScript::kHandle) {
        _script->add(FsrWriteScript::Op::Chmod);
        _script->steps.back().a = static_cast<uint32_t>(mode);
        return 0;
    }
    if (IsItemExtent())
        return 0;
    // A file the item's open made has its creation mode; the same again
    // changes nothing.
    if (handle == _handle && _whole.takeSameMode(handle, static_cast<mode_t>(mode)))
        return 0;
    // Only a mode with the set-group bit takes the longer way below; plain files avoid its cost.
    if ((mode & S_ISGID) == 0)
        return ::fchmod(handle, static_cast<mode_t>(mode));
    // Should the handle be a directory's, writers learn of the bit.
    return ZbDirHandle::whileChangingDirectory([&] { return ::fchmod(handle, static_cast<mode_t>(mode)); });
}

int FsRestoreUnixObject::FChownFile(ZBHANDLE handle, uint32_t uid, uint32_t gid)
{
    if (IsItemExtent())
        return 0;
    if (_script && handle == FsrWriteScript::kHandle) {
        // A writer's call has no tolerance: an owner that a process that is
        // not root could not give is left out here, as the call made now
        // would have been refused and let go.
        if (g_postOpen.ownersAreTheUsers && !ownerGivable(uid, gid)) {
            FSR_LOG(0, "fchown failed (%d) when called with _uid:%llX _gid:%llX", EPERM,
                    static_cast<unsigned long long>(uid), static_cast<unsigned long long>(gid));
            noteOwnersNotRestored(session());
            return 0;
        }
        _script->add(FsrWriteScript::Op::Chown);
        _script->steps.back().a = uid;
        _script->steps.back().b = gid;
        return 0;
    }
    // A file that already has the owner needs no call, which also avoids a refusal for a process
    // that may not change owners.
    if (handle == _handle && _whole.takeSameOwner(handle, uid, gid))
        return 0;
    return ::fchown(handle, uid, gid);
}

int FsRestoreUnixObject::Utime(const std::string& path, struct utimbuf* times)
{
    if (_script) {
        // The script knows one file, the one it opens. Times for another path, or before the open
        // was added, cannot be recorded and mark the script unsupported.
        if (path != _script->path || _script->steps.empty()) {
            _script->unsupported = true;
            errno = EINVAL;
            return -1;
        }
        // Without given times both are set to the present, to the full second. In a script that is
        // the time of recording, not of the later write.
        const int64_t now = static_cast<int64_t>(::time(nullptr));
        _script->add(FsrWriteScript::Op::Utimes);
        _script->steps.back().atime = times ? times->actime : now;
        _script->steps.back().mtime = times ? times->modtime : now;
        return 0;
    }
    if (_longPathHandler)
        return _longPathHandler->utime_long(path, times, &scope());
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    return scope().utimes(path, times ? times->actime : now, times ? times->modtime : now);
}

int FsRestoreUnixObject::Unlink(const std::string& path)
{
    return scope().unlink(path);
}

bool FsRestoreUnixObject::suitsWriteScript(uint64_t maxBytes) const
{
    // Special bits that must wait until the data is written, and the provisional 0600 of _ibrix,
    // both need a change of mode after the close, which rules out a script.
    const bool lateMode = (_preventStickyBeforeWrite && (_mode & 07000) != 0) || _ibrix;
    // An HSM layer is in effect only when one is installed.
    const bool hsm = _hsmEnabled && _hsmCtx != nullptr && KJHSMLowLevelCtx::hasProvider();
    // A script suits only a small regular file with one name and no special treatment. The limit
    // includes maxBytes itself. A name of 1024 bytes would need the long path handler and is left
    // to the plain way.
    return isRegularItem() && _nlink < 2 && _filesize <= maxBytes && !lateMode && !hsm && !_isStub &&
           !_dontRestoreStubWithGUID && isFromHFS == 0 && !_openSpecialFile && !_aclHelper && !IsItemExtent() &&
           !IsItemContainerFile() && !FsRestoreUnixObjectsFactory::isUfsDumpFile(_itemFlags) &&
           _filename.size() < 1024 && _longPathHandler == nullptr;
}

void FsRestoreUnixObject::adoptScriptResult(const FsrWriteScript& script)
{
    // Ends the recording: later calls act on the file system again. The placeholder handle is
    // cleared so that it is not taken for an open file.
    _script = nullptr;
    if (_handle == FsrWriteScript::kHandle)
        _handle = -1;
    // A file never looked at has no identity to take it back by.
    _createdFile = script.own.created && script.own.identified;
    _createdDev = script.own.dev;
    _createdIno = script.own.ino;
}

bool FsRestoreUnixObject::roomBeside(uint64_t& bytes, uint64_t& inodes, uint64_t& blockSize) const
{
    struct statvfs vfs;
    // Needs a real open file: without one, or with the placeholder of a script, there is no answer
    // and the outputs stay untouched.
    if (_handle < 0 || _handle == FsrWriteScript::kHandle || ::fstatvfs(_handle, &vfs) != 0)
        return false;
    // Counts the blocks open to ordinary users, not the reserve of root: 1000 blocks of 4096 give
    // 4096000 bytes.
    bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    // A file system that counts no inodes (btrfs) has no limit of them.
    inodes = vfs.f_files == 0 ? UINT64_MAX : vfs.f_favail;
    blockSize = vfs.f_bsize;
    return true;
}

bool FsRestoreUnixObject::seekToExtentOffset()
{
    if (_handle == -1) {
        FSR_LOG(-1, "Error: Invalid file handle");
        return false;
    }
    // An offset equal to the container's size is still accepted; only one beyond it fails.
    if (_extentLimitSet && _extentFileOffset > _extentLimit) {
        FSR_LOG(-1, "Error: Extent offset=%llu is past its container's size %llu",
                static_cast<unsigned long long>(_extentFileOffset), static_cast<unsigned long long>(_extentLimit));
        setErr(0x1700003e);
        return false;
    }
    // The move counts from the current position, so it reaches the offset only on a handle that
    // has not been read, written or moved since its open.
    if (::lseek64(_handle, static_cast<off64_t>(_extentFileOffset), SEEK_CUR) < 0) {
        FSR_LOG(-1, "Error: Seek to offset=%llu failed, error=%s", static_cast<unsigned long long>(_extentFileOffset),
                std::strerror(errno));
        return false;
    }
    return true;
}

int FsRestoreUnixObject::SetFileExtentUtime(const std::string& path, struct utimbuf* times)
{
    return Utime(path, times);
}

// ---- naming ----

void FsRestoreUnixObject::SetLongPathRestore()
{
    // Asked for once and then kept until ShouldRestoreFile meets a shorter name. If there is no
    // handler the job goes on with the plain calls, for which the pointer stays null.
    if (_longPathHandler == nullptr)
        _longPathHandler = ZbLongPathHandler::GetHandler();
    if (_longPathHandler == nullptr)
        FSR_LOG(-1, "Failed to instantiate long path handler. Long path restores may fail.");
    else
        FSR_LOG(4, "Setting long path restore for %s.", realName().c_str());
}

void FsRestoreUnixObject::resetFilePath(const std::string& sourcePath, const KJFileHeader& header, int)
{
    // The factory fills both names from the new header. Without a factory the names given at
    // construction stay.
    if (_factory)
        _factory->preapreFileName(sourcePath.c_str(), _filename, _realName, const_cast<KJFileHeader*>(&header));
}

const std::string& FsRestoreUnixObject::getTranslatedPathname()
{
    // Asked several times for each item: only a sync restore's file can
    // carry a staging name, and any other name is not copied at all.
    if (_factory != nullptr && _factory->IsSyncRestore() && isRegularItem() &&
        ConvertPathFromStagingPath(_filename, _fromStagingName))
        return _fromStagingName;
    // A staging name that cannot be turned back also ends here and is returned as it is.
    return _filename;
}

std::string FsRestoreUnixObject::GetRestoredItemType()
{
    return _isStub ? " STUB" : " DATA";
}
