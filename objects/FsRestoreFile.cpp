/*
 * Opens and closes a restored regular file together with what may go with it: an HSM stub, a
 * resource fork side file, the ancestors' mode and, for sync items, a staging name. openObject
 * picks one of three ways, which are to skip the item, to write through the HSM layer, or to open
 * an ordinary descriptor, and then has the attributes applied. closeObject finishes the HSM work
 * and renames a sync item to its final name before the hard link group is settled. What openObject
 * finds at the destination is remembered in fields that the close checks again.
 */
#include "objects/FsRestoreFile.h"

#include "common/ClientOsIds.h"
#include "common/ErrnoText.h"
#include "common/PathText.h"
#include "common/ThreadScratch.h"
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "platform/volumes/KJHSM.h"
#include "platform/records/LogWriter.h"
#include "platform/host/ZbPathScope.h"
#include "session/FqnRestore.h"
#include "session/SessionGlobals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Lets the message about the omitted fix-up through once per process, since openObject runs for
// every file.
bool g_ancestorMessageLogged = false;

// The path without repeated, "." and ".." components (lexically).
std::string canonicalPath(const std::string& path)
{
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        std::string c = path.substr(i, j - i);
        // A ".." at the root has nothing to remove and is dropped. For example,
        // "/etc//x/../zb_backup_denylist" collects "etc" and "x", removes "x", and ends as
        // "/etc/zb_backup_denylist".
        if (c == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!c.empty() && c != ".") {
            parts.push_back(c);
        }
        i = j + 1;
    }
    std::string out;
    // The result begins with a slash even for a relative path, so "etc/a" comes out as "/etc/a";
    // no parts at all give "/".
    for (const std::string& p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

bool endsWith(const std::string& text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

FsRestoreFile::FsRestoreFile(KJFileHeader* header, FsRestoreUnixObjectsFactory* factory)
    : FsRestoreUnixObject(header, factory)
{
}

FsRestoreFile::~FsRestoreFile()
{
    // An object abandoned before its close must not keep descriptors.
    closeDescriptors();
}

// The suffix test comes first because it is cheap and spares other names the splitting into
// components. It is not enough alone: "/opt/zb_backup_denylist" passes it and is then turned down
// by the comparison of the full path.
bool FsRestoreFile::IsDenyListFile(const std::string& path)
{
    if (!endsWith(path, "zb_backup_denylist") && !endsWith(path, "zb_backup_blacklist"))
        return false;
    const std::string canonical = canonicalPath(path);
    return canonical == "/etc/zb_backup_blacklist" || canonical == "/etc/zb_backup_denylist";
}

// Derives a directory mode from a file's by dropping the type bits and adding search permission
// for owner and group. For example, 0100666 becomes 0666, then 0776 with 0110 added, and 0774 once
// the write bit for others is removed; 0100644 gives 0754.
uint32_t FsRestoreFile::AncestorMode(uint64_t fileMode)
{
    // A world-writable file must not make world-writable directories
    // without a sticky bit.
    return ((static_cast<uint32_t>(fileMode) & 0xFFFF0FFFu) | 0110u) & ~static_cast<uint32_t>(S_IWOTH);
}

// Returns 1 both for an item that is ready for data and for one to be passed over; _dontRestore
// and the error code tell these apart. 0 means the open failed.
int FsRestoreFile::openObject()
{
    FqnRestore* s = session();
    // Tested before the base class opens anything, so the deny list on this machine is left
    // untouched. The item carries an error code although the method returns 1.
    if (IsDenyListFile(_filename)) {
        FSR_LOG(1, "skipping denylist file %s", _filename.c_str());
        _dontRestore = 1;
        setErr(0x1700008c);
        return 1;
    }
    if (FsRestoreUnixObject::openObject() == 0) {
        const int err = errno;
        FSR_LOG(-1, "Error [%d] while opening [%s] (base class) (%s)", err, _filename.c_str(), FsrErrnoText(err));
        // A more specific code already set by the base class is kept; only no code or the general
        // one is replaced, with a full disk told apart by ENOSPC.
        if (getErr() == 0 || getErr() == 0x17000017)
            setErr(err == ENOSPC ? 0x17000046 : 0x17000017, err);
        return 0;
    }
    // An item passed over for its stub GUID still gets its attributes here, because the next test
    // returns before the usual postOpenObject call.
    if (_dontRestoreStubWithGUID && !_dontRestore && postOpenObject(IMPERSONATION_NONE) == 0) {
        postOpenFailed();
        return 0;
    }
    if (_dontRestore || _hardLink || _dontRestoreStubWithGUID) {
        // The base file of a hard link group goes on to be opened even if a flag says to skip it,
        // and _dontRestore is cleared so that closeSteps does not stop early.
        if (!(s && s->IsHlinkBaseFile()))
            return 1;
        FSR_LOG(4, "setting dontRestore to false for HL base file");
        _dontRestore = 0;
    }

    // Sync items keep what stood at the final name for the staging rename.
    if (_factory && _factory->IsSyncRestore() && _statReturn == 0) {
        // Device and inode are kept, not just the fact that a file was there, so closeSteps can
        // tell this file from another one put at the same name during the restore.
        _syncDestExisted = true;
        _syncDestDev = _statBuf.st_dev;
        _syncDestIno = _statBuf.st_ino;
    }

    bool transparent = false;
    if (_hsmEnabled) {
        // Without an HSM layer the lookup finds none: the name is not built.
        std::string parent;
        if (KJHSMLowLevelCtx::hasProvider()) {
            parent = FsrParentPath(_filename);
            if (parent.empty())
                parent.push_back('/');
        }
        KJHSMLowLevel* hsm = lookupHsm(parent);
        if (hsm == nullptr) {
            // Without an HSM layer every item would fail here; say so only when one is installed.
            if (KJHSMLowLevelCtx::hasProvider())
                FSR_LOG(-1, "Error creating HVR object for %s, Probably we are not supporting it as HVR now.",
                        parent.c_str());
        } else if (hsm->isDirReady(parent) > 0 && hsm->isStub(_filename) > 0) {
            if (hsm->openFileTrans(_filename, O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE, 0600) >= 0) {
                transparent = true;
            } else {
                const int err = hsm->getLastErrno();
                // For an item that is not a stub, ENXIO only means that the transparent way is not
                // available, and EINTR is treated alike for any item. Both leave transparent
                // false, and the ordinary open below takes over; other errors fail the item.
                if (!((err == ENXIO && !_isStub) || err == EINTR)) {
                    FSR_LOG(-1, "Failed to get transparent access to file \"%s\": %s", _filename.c_str(),
                            hsm->getLastError().c_str());
                    setErr(0x17000017);
                    return 0;
                }
            }
        }
    }
    _hsmTransparent = transparent;

    // Exactly one writer handles the data: with a transparent HSM open no descriptor is opened
    // here, nor is one when the session restores no data.
    const bool opensData = !transparent && !(s && s->IsDontRestoreData());
    bool newFileOfUser = false;
    if (g_impersonated) {
        FSR_LOG(4, "impersonated user, calling postOpenObject");
        struct stat st;
        const bool exists = scope().lstat(_filename, &st) == 0;
        // What the open will replace (a node, a file whose inode other
        // names share, a file the item writes beside) keeps its owner.
        const bool ownedInPlace = exists && S_ISREG(st.st_mode) && st.st_nlink == 1 && !(opensData && opensWhole());
        // Only the owner is changed at this point, before the file is opened. The link count
        // matters because changing the owner of an inode with a second name would change the file
        // under that name too.
        if (ownedInPlace && postOpenObject(IMPERSONATION_OWNER_ONLY) == 0) {
            FSR_LOG(4, "Error while post-opening [%s]", _filename.c_str());
            if (getErr() != 0x170000ad)
                setErr(0x17000017);
            return 0;
        }
        newFileOfUser = !exists;
        FSR_LOG(4, "For impersonated user open the file. impersonatedUserNewFile = %d", newFileOfUser ? 1 : 0);
    }

    if (opensData) {
        int fd = -1;
        // The errno of the failed open is copied before logging. A busy program file gets its own
        // code, and every other cause shares the general one.
        if (!OpenRestoreFile(_filename, fd)) {
            const int err = errno;
            if (err == ETXTBSY) {
                FSR_LOG(-1, "Error [%d] while opening [%s] Text File Busy (%s)", err, _filename.c_str(),
                        FsrErrnoText(err));
                setErr(0x1700004c, err);
            } else {
                // A full disk here fails the item only.
                FSR_LOG(-1, "Error [%d] while opening [%s] (%s)", err, _filename.c_str(), FsrErrnoText(err));
                setErr(0x17000017, err);
            }
            return 0;
        }
        _handle = fd;
        // A file made beside the one that stands at the name is the user's
        // new file, as one made where nothing stood.
        if (g_impersonated && replacesWhole())
            newFileOfUser = true;
    }

    if (isFromHFS && hfsRsrcSize != 0 && !_skipAppleFork) {
        // The AppleDouble side file: "._" before the last component.
        const size_t slash = _filename.find_last_of('/');
        // For example, "/a/b.txt" gives "/a/._b.txt", and a bare "b.txt" gives "._b.txt".
        const std::string side = slash == std::string::npos
                                     ? "._" + _filename
                                     : _filename.substr(0, slash + 1) + "._" + _filename.substr(slash + 1);
        // The array also needs room for the closing NUL, so a name as long as the array is
        // refused. strcpy below has no limit of its own and relies on this test. The data
        // descriptor is already open here and must be closed before returning.
        if (side.size() >= sizeof _rsrcName) {
            FSR_LOG(-1, "Error [%d] while open resource fork [%s] (base class) (%s)", ENAMETOOLONG, side.c_str(),
                    FsrErrnoText(ENAMETOOLONG));
            setErr(0x17000017, ENAMETOOLONG);
            closeDescriptors();
            return 0;
        }
        std::strcpy(_rsrcName, side.c_str());
        if (_DebugAppleDouble == 1)
            FSR_LOG(0, "Resource for file is '%s'", _rsrcName);
        // The side file goes with the item: it replaces one of its name
        // only when the item is whole.
        ZbPathScope::discardOwnFile(_rsrcWhole);
        _rsrchandle = scope().openOwnFile(side, ZbOwnMode::Whole, _rsrcWhole);
        if (_rsrchandle < 0) {
            FSR_LOG(-1, "Error [%d] while open resource fork [%s] (base class) (%s)", errno, _rsrcName,
                    FsrErrnoText(errno));
            setErr(0x17000017, errno);
            closeDescriptors();
            return 0;
        }
    }

    const uint64_t options = _factory ? _factory->getOptions() : 0;
    const bool skipFixup = (_factory && _factory->IsSyncRestore()) || (s && s->getAppType() == 125) ||
                           (s && s->IsCacheDBRestore()) || (options & 0x100000) != 0;
    if (!skipFixup && _factory) {
        std::string directory;
        int index = -1;
        // Asked for every file: the name with its slash goes into a buffer the thread keeps.
        std::string& asDirectory = FsrThreadScratch<struct ChildDirNameTag, std::string>();
        // The old content is overwritten by assign, so nothing carries over from the previous
        // file, and the buffer's memory can be used again. A file "/a/f" is asked for as "/a/f/",
        // and the file's own mode is turned into one fit for a directory by AncestorMode.
        asDirectory.assign(_filename).push_back('/');
        if (_factory->isDirectChildDir(asDirectory.c_str(), directory, index))
            _factory->resetMkdirPermOwnerGroup(directory, index, AncestorMode(_mode), static_cast<uid_t>(_uid),
                                               static_cast<gid_t>(_gid));
    } else if (!g_ancestorMessageLogged) {
        g_ancestorMessageLogged = true;
        FSR_LOG(3, "Not resetting permissons/ownership for sync restore or postgres log restores....");
    }

    // The original owner is asked for only when ownership is preserved and the item made a new
    // file. A file that already stood at the name had its owner handled before the open, or keeps
    // it.
    const IMPERSONATION_FLAG flag =
        g_preserveOwnership && newFileOfUser ? IMPERSONATION_AS_ORIGINAL : IMPERSONATION_NONE;
    if (postOpenObject(flag) == 0) {
        postOpenFailed();
        // A file made beside the name goes with the close; what stands at
        // the name is not the item's.
        if (newFileOfUser && !replacesWhole()) {
            FSR_LOG(4, "Unlink opened file %s", _filename.c_str());
            scope().unlink(_filename);
        }
        // Set before closeObject, because closeSteps looks at it: otherwise a sync item that
        // failed here would still be renamed over the file at its final name.
        _openFailed = true;
        abandonItem();
        closeObject();
        closeDescriptors();
        return 0;
    }
    return 1;
}

// The steps are in a method of their own so that their many early returns all lead to the settling
// of the group, which needs the final result.
int FsRestoreFile::closeObject()
{
    const int result = closeSteps();
    // Only now is the file at its final name (a sync item's staging rename).
    settleGroupFirst(endedWhole(result));
    return result;
}

int FsRestoreFile::closeSteps()
{
    // A failure of the base close lowers the result without leaving the method, so that an open
    // HSM transaction is still closed below.
    int result = 1;
    if (FsRestoreUnixObject::closeObject() == 0) {
        FSR_LOG(-1, "Error [%d] while closing [%s] (base class) (%s)", errno, _filename.c_str(), FsrErrnoText(errno));
        setErr(0x17000014, errno);
        result = 0;
    }
    FSR_LOG(3, "FileName = [%s] : DontRestoreStubWithGUID = [%d], StubWithNoData = [%d], Hardlink = [%s] ",
            _filename.c_str(), _dontRestoreStubWithGUID ? 1 : 0, _stubWithNoData ? 1 : 0, _hardLink ? "yes" : "no");
    if (_dontRestore || _dontRestoreStubWithGUID)
        return result;
    const bool sync = _factory && _factory->IsSyncRestore();
    // A hard link has no data of its own to finish. In a sync restore it goes on, skipping the HSM
    // block, because its staging name still has to be renamed.
    if (_hardLink && !sync)
        return result;

    FqnRestore* s = session();
    if (_hsmEnabled && !_hardLink) {
        KJHSMLowLevel* hsm = lookupHsm(_filename);
        if (hsm == nullptr)
            FSR_LOG(4, "Error creating HVR object for %s, Probably we are not supporting as HVR now.",
                    _filename.c_str());
        if (hsm && _hsmTransparent && hsm->closeFileTrans() < 0) {
            FSR_LOG(-1, "Error [%s] while closing [%s] (base class)", hsm->getLastError().c_str(), _filename.c_str());
            setErr(0x17000014);
            result = 0;
        }
        if (hsm && !_isStub && _hsmTransparent) {
            // Read after closeFileTrans, so that an error set for a failed close is passed on and
            // the transaction is not completed as successful. Code 99999 counts as success here,
            // like 0.
            const unsigned long code = getErr();
            if (hsm->completeFileTrans(_filename, code == 0 || code == 99999, {}) != 0) {
                FSR_LOG(-1, "%s", hsm->getLastError().c_str());
                setErr(0x17000014);
                result = 0;
            }
        }
        if (hsm && _isStub) {
            // The record is brought to exactly 1024 bytes, the size GenerateReparseData is given
            // below: 300 bytes received are followed by 724 zeros.
            _stubData.resize(1024, 0);
            if (s && s->IsDoCrossPlatformStubCheck()) {
                ZbStubRecord record;
                std::memset(&record, 0, sizeof record);
                // Stubs of the clients in the table are read by the type
                // their object recorded in the session (FsRestoreWindowsFile).
                const bool typed = FsrIsWindowsClientOS(_clientOS);
                const int parsed = typed ? ParseReparseDataForStubType(_stubData.data(), s->GetSourceStubType(), &record)
                                        : ParseReparseDataFor(_stubData.data(), &record, 3);
                // Only a record of another type is rewritten as type 6, with the file's size
                // filled in; one already of type 6 is written as it came. If parsing fails, a
                // typed client's item gets an error, while for other clients the data is left
                // unchanged.
                if (parsed == 0 && record.stubType != 6) {
                    record.size = _filesize;
                    if (GenerateReparseData(&record, 6, _stubData.data(), 1024) < 0) {
                        FSR_LOG(-1, "GenerateReparseData failed for %s", _filename.c_str());
                        setErr(0x17000014);
                        result = 0;
                    }
                } else if (parsed != 0 && typed) {
                    FSR_LOG(-1, "ParseReparseData failed for %s", _filename.c_str());
                    setErr(0x17000014);
                    result = 0;
                }
            }
            if (!(s && s->IsDontRestoreData())) {
                // The times are set after the stub data is written, and only if that write
                // succeeded, since either failure ends in the same error.
                if (hsm->writeReparseData(_filename, _stubData.data(), _stubData.size()) < 0 ||
                    hsm->setAMCTime(_filename, _atime, _mtime, _ctime) < 0) {
                    FSR_LOG(-1, "%s", hsm->getLastError().c_str());
                    setErr(0x17000014);
                    result = 0;
                }
            }
        }
    }

    std::string finalName;
    // An item whose open failed keeps its staging name, and so does one whose path has no final
    // name to convert to. In both cases the final name is not touched.
    if (sync && !_openFailed && ConvertPathFromStagingPath(_filename, finalName)) {
        // Only what stood at the final name when the item was opened may be
        // replaced; a file created there since is kept.
        struct stat st;
        const bool present = scope().lstat(finalName, &st) == 0;
        // Three cases follow: the remembered file is still there and is replaced, another file is
        // there and the item fails with EEXIST without a rename, or nothing is there and the
        // rename is made with its last argument true. If inode 40 was seen at the open and inode
        // 41 stands there now, the second case applies.
        int rc;
        if (present && _syncDestExisted && st.st_dev == _syncDestDev && st.st_ino == _syncDestIno)
            rc = scope().rename(_filename, finalName, false);
        else if (present) {
            errno = EEXIST;
            rc = -1;
        } else
            rc = scope().rename(_filename, finalName, true);
        if (rc != 0) {
            FSR_LOG(-1, "Failed to rename staging file [%s] to original file [%s]", _filename.c_str(),
                    finalName.c_str());
            // The staging file is left under its staging name after a failed rename; nothing here
            // removes it.
            setErr(0x17000014);
            return 0;
        }
    }
    return result;
}
