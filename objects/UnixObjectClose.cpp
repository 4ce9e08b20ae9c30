// Closing an item: trailing hole, ACLs after the data, Finder information,
// late set-id modes, ufsdump renames, the AppleDouble side file and times.
#include "common/ErrnoText.h"
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "objects/FsRestoreUnixObject.h"
#include "objects/WriteScript.h"
#include "platform/records/EvEvent.h"
#include "platform/volumes/KJHSM.h"
#include "platform/records/LogWriter.h"
#include "platform/host/ZbLongPathHandler.h"
#include "platform/host/ZbPathScope.h"
#include "session/SessionGlobals.h"

#include <sys/time.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstring>

namespace {

// Appends the value most significant byte first, whatever the byte order of the host, because
// AppleDouble numbers are big-endian: 0x00051607 goes out as 00 05 16 07.
void putBE32(std::vector<char>& out, uint32_t v)
{
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

// Same order for a 16-bit value: a count of 3 becomes 00 03.
void putBE16(std::vector<char>& out, uint16_t v)
{
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

}  // namespace

// Serves the paths where the item is skipped, unsupported or already failed, so errors from close
// are not reported. Both fields end at -1, which makes a second call do nothing.
void FsRestoreUnixObject::closeDescriptors()
{
    // The script's handle is a marker and not a descriptor of the system, so it is forgotten here
    // without a call to close.
    if (_handle == FsrWriteScript::kHandle)
        _handle = -1;
    if (_handle >= 0) {
        ::close(_handle);
        _handle = -1;
    }
    if (_rsrchandle >= 0) {
        ::close(_rsrchandle);
        _rsrchandle = -1;
    }
}

// The outcome of closeFile goes through settleReplacement, whose answer is the one returned. The
// default ACL is handed over afterwards, on success and on failure alike.
int FsRestoreUnixObject::closeObject()
{
    // Everything the close does to the file happens before it takes the
    // item's name: data, ACLs, owner, mode and times all go with it.
    const int result = settleReplacement(closeFile());
    // A directory's default ACL goes to the job with the item's outcome.
    if (_defaultAclHeld)
        handOverDefaultAcl();
    return result;
}

// Returns 1 for success and 0 for failure. The order matters: the last write comes first, then
// ACLs, Finder information, late mode, the close itself and the side file, with times by name at
// the end, since a later write would change the modification time again. Many failures are noted
// in result while the remaining steps still run, so that the descriptors get closed.
int FsRestoreUnixObject::closeFile()
{
    if (_DebugAppleDouble == 1)
        FSR_LOG(0, "closeObject: _dontRestore %d _hardLink %d _dontRestoreStubWithGUID %d _statReturn %d", _dontRestore,
                _hardLink, _dontRestoreStubWithGUID ? 1 : 0, _statReturn);
    // A skipped item counts as a success; none of the steps below may touch what stands at its
    // name.
    if (anySkipFlag()) {
        closeDescriptors();
        return 1;
    }
    int result = 1;
    // Records the error code and the failed result but does not leave closeFile: the caller of the
    // lambda decides whether to go on.
    auto fails = [&](unsigned long code = 0x17000014) {
        setErr(code);
        result = 0;
    };
    // Clears the four file type bits and keeps the permission, set-id and sticky bits: octal
    // 0104755 is 0x89ED and becomes 0x09ED, octal 04755.
    const uint32_t plainMode = _mode & 0xFFFF0FFF;
    // Writing to a file or changing its owner can clear the set-id bits, so such modes are applied
    // after the data and ACLs. With _ibrix this is done for any mode.
    const bool lateMode = (_preventStickyBeforeWrite && (_mode & 07000) != 0) || _ibrix;
    // Becomes true when the times were dealt with through the open descriptor, which keeps the
    // update by name near the end from running again.
    bool timesSet = false;
    bool rsrcWasOpen = false;
    // These closings need steps that are not put into a script. The item is marked unsupported and
    // 0 is returned without an error code being set.
    if (_script && (lateMode || _lastWasHole || _rsrchandle >= 0 || isFromHFS || _hsmTransparent ||
                    FsRestoreUnixObjectsFactory::isUfsDumpFile(_itemFlags))) {
        _script->unsupported = true;
        closeDescriptors();
        return 0;
    }

    // Seeking alone does not lengthen a file. Stepping back one byte and writing a zero does: with
    // the position at 4096 after the hole, the byte lands at 4095 and the length becomes 4096. The
    // flag is cleared first so that the descriptor branch below does not repeat this.
    if (_hsmEnabled && _hsmTransparent && _lastWasHole) {
        _lastWasHole = 0;
        KJHSMLowLevel* hsm = _hsmFile ? _hsmFile : lookupHsm(_filename);
        if (hsm == nullptr) {
            FSR_LOG(-1, "Failed to create HVR object for %sprobably we are not supporting it as HVR now.",
                    _filename.c_str());
        } else if (hsm->seekFileTrans(-1, SEEK_CUR) < 0) {
            FSR_LOG(-1, "seekFileTrans(%s, -1) failed: %s", _filename.c_str(), hsm->getLastError().c_str());
            fails();
        } else {
            const char zero = 0;
            if (hsm->writeFileTrans(&zero, 1, 0) < 0) {
                FSR_LOG(-1, "writeFileTrans(%s, 1) failed: %s", _filename.c_str(), hsm->getLastError().c_str());
                fails();
            }
        }
    }

    // With no descriptor open, ACLs and mode are applied by name. The chmod follows the ACLs so
    // that the set-id bits are put on last.
    if (_handle == -1) {
        ProcessACL(true);
        if (!isSymlinkItem() && lateMode) {
            int rc = _longPathHandler ? _longPathHandler->chmod_long(_filename, plainMode, &scope())
                                      : scope().chmod(_filename, plainMode);
            if (rc != 0) {
                FSR_LOG(-1, "Error [%d] while chmod [%s] (mode %lu) (%s)", errno, _filename.c_str(),
                        static_cast<unsigned long>(plainMode), FsrErrnoText(errno));
                fails();
            }
        }
    } else {
        if (_lastWasHole) {
            _lastWasHole = 0;
            // A file that ends in a hole is given its length without
            // allocating a block for a last zero byte.
            const off64_t end = ::lseek64(_handle, 0, SEEK_CUR);
            struct stat64 now;
            // The position lies beyond the length if the last operation was a seek over new
            // ground: 8192 bytes of data and a hole of 4096 give end 12288 and st_size 8192, so
            // the file is extended to 12288. If the file is already that long, or fstat64 fails,
            // the last byte of the hole is written as a zero instead.
            if (end > 0 && ::fstat64(_handle, &now) == 0 && now.st_size < end) {
                if (::ftruncate64(_handle, end) != 0) {
                    FSR_LOG(-1, "Error [%d] while extending [%s] over its trailing hole (%s)", errno,
                            _filename.c_str(), FsrErrnoText(errno));
                    fails();
                }
            } else if (::lseek64(_handle, -1, SEEK_CUR) < 0) {
                FSR_LOG(-1, "Error [%d] while lseek [%s] before close (%s)", errno, _filename.c_str(),
                        FsrErrnoText(errno));
                fails();
            } else {
                const char zero = 0;
                ssize_t n = ::write(_handle, &zero, 1);
                if (n != 1) {
                    // A short write sets no errno, so -1 is logged in its place.
                    FSR_LOG(-1, "Error [%d] while writing single nul to [%s] (ret=%d)", n < 0 ? errno : -1,
                            _filename.c_str(), static_cast<int>(n));
                    fails();
                }
            }
        }
        ProcessACL(true);

        auto finder = _hfsStreams.find(HFS_DATA_FINDERINFO);
        // The stream holds 60 private bytes followed by the 32 bytes of Finder information, so 92
        // bytes are needed before offset 60 may be read for a length of 32.
        if ((isFromHFS & 0x8) == 0 && _fsetxattr_func != nullptr && finder != _hfsStreams.end() &&
            finder->second.size() >= 92) {
            if (_fsetxattr_func(_handle, "com.apple.FinderInfo", finder->second.data() + 60, 32, 0, 0) != 0) {
                const int err = errno;
                // EAGAIN is let pass and the close goes on. Any other error ends the close here,
                // which is why both descriptors are closed first.
                if (err != EAGAIN) {
                    FSR_LOG(-1, "failed to write Finder Info data for '%s'. toWrite %lu ret %d errno %d. (%s)",
                            _filename.c_str(), 32UL, -1, err, FsrErrnoText(err));
                    handleError(static_cast<ZBDWORD>(err));
                    closeDescriptors();
                    return 0;
                }
            }
        }

        // Both calls go through the descriptor and so reach the file whatever name it has at this
        // moment.
        if (!isSymlinkItem() && lateMode) {
            struct timeval tv[2];
            tv[0].tv_sec = _atime;
            tv[0].tv_usec = 0;
            tv[1].tv_sec = _mtime;
            tv[1].tv_usec = 0;
            if (::futimes(_handle, tv) != 0) {
                FSR_LOG(-1, "Error [%d] while updating file times for [%s] (%s)", errno, _filename.c_str(),
                        FsrErrnoText(errno));
                // Under impersonation a refused time update is logged but does not fail the item,
                // and it is not tried again by name. Otherwise the item fails, and the step near
                // the end still makes its attempt.
                if (!g_impersonated)
                    result = 0;
                else
                    timesSet = true;
            } else {
                timesSet = true;
            }
            if (FChmodFile(_handle, static_cast<int>(plainMode)) != 0) {
                FSR_LOG(-1, "Error [%d] while fchmod [%s] (mode %lu) (%s)", errno, _filename.c_str(),
                        static_cast<unsigned long>(plainMode), FsrErrnoText(errno));
                fails();
            }
        }

        // The member is cleared before the close, so that no later path closes the same number
        // again, even when close reports an error.
        const int fd = _handle;
        _handle = -1;
        if (_script && fd == FsrWriteScript::kHandle)
            _script->add(FsrWriteScript::Op::Close);
        else if (::close(fd) != 0) {
            // Some file systems report a failed delayed write only at close, so this error fails
            // the item.
            FSR_LOG(-1, "Error [%d] while closing [%s] (%s)", errno, _filename.c_str(), FsrErrnoText(errno));
            fails();
        } else if (FsRestoreUnixObjectsFactory::isUfsDumpFile(_itemFlags)) {
            result = ufsRestore();
        }
        // The factory receives the outcome so far, and its answer replaces it. Closing the side
        // file below can still turn it into a failure.
        if (_factory)
            result = _factory->finalizeFile(result != 0) ? 1 : 0;

        // The side file is written this late because its header holds the final sizes and offsets
        // of the streams gathered by writeData.
        if (isFromHFS && _rsrchandle >= 0) {
            rsrcWasOpen = true;
            if (!_hfsStreams.empty())
                writeAppleDouble();
            const int rfd = _rsrchandle;
            _rsrchandle = -1;
            if (::close(rfd) != 0) {
                FSR_LOG(-1, "Error [%d] while closing [%s (rsrc)] (%s)", errno, _rsrcName, FsrErrnoText(errno));
                fails();
            }
        }
    }

    // A symlink ends here, without the time updates below and with _timesSetAtClose left as it
    // was.
    if (isSymlinkItem())
        return result;

    KJHSMLowLevel* hsm = nullptr;
    if (_hsmEnabled) {
        hsm = lookupHsm(_filename);
        if (hsm == nullptr)
            FSR_LOG(4, "Failed to create HVR object for %s, Probably we are not supporting it as HVR now.",
                    _filename.c_str());
    }
    // The HSM layer sets all three times, including the change time, which utime cannot set.
    // Without an HSM object the ordinary update below is used.
    if (_hsmEnabled && _hsmTransparent && !_isStub && hsm != nullptr) {
        if (hsm->setAMCTime(_filename, _atime, _mtime, _ctime) < 0) {
            FSR_LOG(-1, "setAMCTime() failed on %s with error: %s", _filename.c_str(), hsm->getLastError().c_str());
            return 0;
        }
    } else if (!timesSet && !IsItemExtent()) {
        // A piece of a larger file leaves the file's times to the end of
        // the restore, when every piece is in place.
        struct utimbuf times;
        times.actime = _atime;
        times.modtime = _mtime;
        // A file that is to replace another may have no name yet: its times
        // go through what it is held by.
        const bool beside = _script == nullptr && _ufsDumpName.empty() && _whole.replacing();
        // Built only when the file stands beside its name: most close at it.
        std::string besideText;
        // The assignment yields besideText itself, so the reference stays bound to a string that
        // lives as long as it does. A moved ufsdump file comes first, because it no longer stands
        // at _filename.
        const std::string& timesName = !_ufsDumpName.empty() ? _ufsDumpName
                                       : _whole.replacing()   ? (besideText = writtenName())
                                                              : _filename;
        if ((beside ? ZbPathScope::ownFileTimes(_whole, _atime, _mtime) : Utime(timesName, &times)) != 0) {
            FSR_LOG(-1, "Error [%d] while updating file times for [%s] (%s)", errno, timesName.c_str(),
                    FsrErrnoText(errno));
            if (!g_impersonated)
                result = 0;
        }
        // The descriptor is already -1 by now, so rsrcWasOpen is what tells that a side file was
        // written and needs the same times.
        if (isFromHFS && rsrcWasOpen &&
            (_rsrcWhole.replacing() ? ZbPathScope::ownFileTimes(_rsrcWhole, _atime, _mtime)
                                    : Utime(rsrcWrittenName(), &times)) != 0) {
            FSR_LOG(-1, "Error [%d] while updating file times for [%s] (%s)", errno, _rsrcName, FsrErrnoText(errno));
            if (!g_impersonated)
                result = 0;
        }
    }
    // Marks that this point was reached; an extent whose times were left alone arrives here too.
    _timesSetAtClose = true;
    return result;
}

// Writes header, entry table and then the contents. The contents must follow in the order of the
// table's offsets: Finder information, resource fork, private bytes.
void FsRestoreUnixObject::writeAppleDouble()
{
    auto rsrc = _hfsStreams.find(HFS_DATA_RESOURCE_FORK);
    auto attr = _hfsStreams.find(HFS_DATA_FINDERINFO);
    const bool noPrivate = (isFromHFS & 0x10) != 0;
    const bool haveAttr = attr != _hfsStreams.end();
    const bool haveRsrc = rsrc != _hfsStreams.end();
    // The attribute stream supplies two entries, Finder information and private bytes, hence the
    // extra one; noPrivate takes one away. Both streams with private bytes give 2 + 1 = 3.
    int count = static_cast<int>(_hfsStreams.size()) + (haveAttr ? 1 : 0) - (noPrivate ? 1 : 0);
    if (count < 0)
        count = 0;
    // The fixed header takes 4 + 4 + 16 + 2 = 26 bytes and each entry 12, made up of id, offset
    // and length. Three entries put the first content at 3 * 12 + 26 = 62, the resource fork at 94
    // and the private bytes right after the fork.
    const uint32_t dataStart = static_cast<uint32_t>(count * 12 + 26);
    const uint32_t rsrcLength = haveRsrc ? static_cast<uint32_t>(rsrc->second.size()) : 0;

    std::vector<char> head;
    putBE32(head, 0x00051607);
    putBE32(head, 0x00020000);
    head.insert(head.end(), 16, 0);
    putBE16(head, static_cast<uint16_t>(count));
    putBE32(head, 9);
    putBE32(head, dataStart);
    putBE32(head, 32);
    if (haveRsrc) {
        putBE32(head, 2);
        putBE32(head, dataStart + 32);
        putBE32(head, rsrcLength);
    }
    if (!noPrivate) {
        putBE32(head, 0x80000001);
        putBE32(head, dataStart + 32 + rsrcLength);
        putBE32(head, 60);
    }
    // _writeData takes the handle by reference and may assign to it; the copy keeps the member as
    // it is for the close that follows.
    ZBHANDLE h = _rsrchandle;
    _writeData(h, _rsrcName, head.data(), static_cast<int>(head.size()));

    if (haveAttr && attr->second.size() >= 92) {
        _writeData(h, _rsrcName, attr->second.data() + 60, 32);
    } else {
        FSR_LOG(0, "HFS_DATA_FINDERINFO not found");
    }
    if (haveRsrc) {
        const std::vector<char>& fork = rsrc->second;
        // A fork of 150000 bytes goes out as 65536, 65536 and 18928.
        for (size_t off = 0; off < fork.size(); off += 65536) {
            const size_t n = std::min<size_t>(65536, fork.size() - off);
            _writeData(h, _rsrcName, const_cast<char*>(fork.data() + off), static_cast<int>(n));
        }
    } else {
        FSR_LOG(0, "HFS_DATA_RESOURCE_FORK not found");
    }
    if (!noPrivate && haveAttr && attr->second.size() >= 60)
        _writeData(h, _rsrcName, attr->second.data(), 60);
}

// Moves the closed file to the first free name: name.ufsdump, then name.ufsdump.1 up to
// name.ufsdump.1023. Returns 1 once a rename succeeds, otherwise 0.
int FsRestoreUnixObject::ufsRestore()
{
    // A file that was to replace another is moved aside as any other: the
    // file that stood at the name stays.
    if (ZbPathScope::nameOwnFile(_whole) != 0) {
        FSR_LOG(-1, "Error [%d] while naming the ufsdump file of [%s]", errno, _filename.c_str());
        return 0;
    }
    const std::string written = writtenName();
    for (int i = 0; i < 1024; ++i) {
        std::string candidate = _filename + ".ufsdump";
        if (i > 0) {
            candidate += '.';
            candidate += std::to_string(i);
        }
        if (scope().exists(candidate))
            continue;
        // A failed rename moves on to the next number as an occupied name does, so one bad
        // candidate does not end the search.
        if (scope().rename(written, candidate, true) != 0) {
            FSR_LOG(-1, "rename %s to %s failed, errno %d (%s)", written.c_str(), candidate.c_str(), errno,
                    FsrErrnoText(errno));
            continue;
        }
        // The temporary's name is gone with the rename: only its record is ended.
        ZbPathScope::discardOwnFile(_whole);
        _whole = ZbOwnFile();
        FSR_LOG(0, "ufsdump format file [%s] is left on disk - ufsrestore not supported on this platform.",
                candidate.c_str());
        // closeFile reads this name afterwards to set the times on the moved file.
        _ufsDumpName = candidate;
        // The log line appears for each moved file, while the event is held back once the flag is
        // set.
        if (_ufsRestoreEventIssued == 0) {
            _ufsRestoreEventIssued = 1;
            event().MajorEvent(0x18000030, 0, 0);
        }
        return 1;
    }
    FSR_LOG(-1, "rename %s too many retries - giving up", _filename.c_str());
    return 0;
}
