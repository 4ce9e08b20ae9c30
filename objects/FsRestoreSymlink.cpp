/*
 * Recreates a symbolic link whose target arrives as the item's data. Nothing is made at open:
 * writeData joins the pieces of the target and writeOptHeader keeps a copy of its header, because
 * there is no link yet to apply it to. closeObject then makes the link, hands the kept header to
 * the base class, sets the owner and ends with the base close. A target that is too long is
 * remembered in a flag, which fails each later write and the close as well.
 */
#include "objects/FsRestoreSymlink.h"

#include "common/ErrnoText.h"
#include "common/PathText.h"
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "objects/StaticUtils.h"
#include "platform/records/LogWriter.h"
#include "platform/host/ZbPathScope.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

FsRestoreSymlink::FsRestoreSymlink(KJFileHeader* header, FsRestoreUnixObjectsFactory* factory)
    : FsRestoreUnixObject(header, factory)
{
}

FsRestoreSymlink::~FsRestoreSymlink() = default;

int FsRestoreSymlink::openObject()
{
    // Each open starts from an empty target, since writeData only appends.
    _target.clear();
    if (FsRestoreUnixObject::openObject() == 0) {
        const int err = errno;
        FSR_LOG(-1, "Error [%d] while opening [%s] (base class) (%s)", err, _filename.c_str(), FsrErrnoText(err));
        setErr(err == ENOSPC ? 0x17000046 : 0x17000017, err);
        return 0;
    }
    return 1;
}

int FsRestoreSymlink::writeData(void* data, int length)
{
    if (_targetTooLong)
        return 0;
    if (data == nullptr || length <= 0)
        return 1;
    const char* bytes = static_cast<const char*>(data);
    // The marker's last '/' starts the device path.
    size_t skip = 0;
    // Tested on each piece, not just the first. "///device/pci0" loses nine characters and leaves
    // "/pci0".
    if (length >= 10 && std::memcmp(bytes, "///device/", 10) == 0)
        skip = 9;
    const size_t more = static_cast<size_t>(length) - skip;
    // No link holds a target of PATH_MAX bytes or more: gathering further
    // would only cost memory.
    if (_target.size() + more > static_cast<size_t>(PATH_MAX - 1)) {
        FSR_LOG(-1, "Target of symlink [%s] passes %d bytes; the item fails", _filename.c_str(), PATH_MAX - 1);
        _targetTooLong = true;
        _target.clear();
        _target.shrink_to_fit();
        setErr(0x17000017);
        return 0;
    }
    _target.append(bytes + skip, more);
    return 1;
}

int FsRestoreSymlink::writeOptHeader(void* data, int length)
{
    if (_DebugAppleDouble == 1)
        FSR_LOG(0, "data:%p len:%d(%d)", data, length, _optHeaderLength);
    // An empty header leaves the kept one as it is; a further non-empty one replaces it. The copy
    // is needed because the header is applied only at close, after this call's data may be gone.
    if (length > 0 && data != nullptr) {
        std::unique_ptr<unsigned char[]> copy(new (std::nothrow) unsigned char[static_cast<size_t>(length)]);
        if (!copy) {
            FSR_LOG(-1, "memory allocation error (%d bytes)", length);
            setErr(0x1700000b);
            return 0;
        }
        std::memcpy(copy.get(), data, static_cast<size_t>(length));
        _optHeader = std::move(copy);
        _optHeaderLength = length;
    }
    return 1;
}

int FsRestoreSymlink::closeObject()
{
    FSR_LOG(2, "_dontRestoreStubWithGUID %d", _dontRestoreStubWithGUID ? 1 : 0);
    if (anySkipFlag())
        return 1;
    // The failure is repeated here so that the close cannot make a link to the emptied target.
    if (_targetTooLong) {
        setErr(0x17000017);
        return 0;
    }
    FSR_LOG(2, "creating symlink... %s -> %s", _filename.c_str(), _target.c_str());
    ZbPathScope& sc = scope();
    bool made = false;
    // One obstacle can be cleared between the tries: missing ancestors are created, or a directory
    // at the name is removed. If the second symlink call fails too, for whatever reason, the item
    // fails.
    for (int attempt = 0; attempt < 2 && !made; ++attempt) {
        if (sc.symlink(_target, _filename) == 0) {
            made = true;
            break;
        }
        const int err = errno;
        if (attempt >= 1) {
            FSR_LOG(-1, "Error [%d] after creating ancestors of symlink [%s] (%s)", err, _filename.c_str(),
                    FsrErrnoText(err));
            setErr(0x17000017, err);
            return 0;
        }
        if (err == ENOENT) {
            const size_t slash = _filename.find_last_of('/');
            if (slash == std::string::npos) {
                FSR_LOG(-1, "Bad symlink path [%s]", _filename.c_str());
                setErr(0x17000017);
                return 0;
            }
            if (!StaticUtils::createDirsIteratively(sc, FsrParentPath(_filename).c_str())) {
                FSR_LOG(-1, "Error [%d] while creating ancestors of symlink [%s] (%s)", errno, _filename.c_str(),
                        FsrErrnoText(errno));
                setErr(0x17000017, errno);
                return 0;
            }
        } else if (err == EEXIST) {
            // What stands is replaced in one step, never removed first: the
            // name holds it or the new link at every moment.
            if (sc.symlinkOver(_target, _filename) == 0) {
                made = true;
                break;
            }
            {
                // Only a directory is removed before the link is made.
                const int unlinkErr = errno;
                // EISDIR says that a directory holds the name, the one case that goes on to
                // removal; other errors end the item with the name untouched.
                if (unlinkErr != EISDIR) {
                    FSR_LOG(-1, "Error [%d] while putting symlink [%s] in place of what stood there (%s)", unlinkErr,
                            _filename.c_str(), FsrErrnoText(unlinkErr));
                    setErr(0x17000017, unlinkErr);
                    return 0;
                }
                // A directory goes only with option 0x4; after its removal the loop makes the link
                // on its second try.
                const uint64_t options = _factory ? _factory->getOptions() : 0;
                if ((options & 0x4) == 0) {
                    FSR_LOG(-1, "Error [%d] while unlinking [%s], and Unconditional Overwrite not selected (%s)",
                            unlinkErr, _filename.c_str(), FsrErrnoText(unlinkErr));
                    setErr(0x17000017, unlinkErr);
                    return 0;
                }
                // Removed only through the job's scope, never through a link.
                if (sc.removeTree(_filename) != 0) {
                    FSR_LOG(-1, "Error [%s] while unlinking [%s], even tried rmdir", std::strerror(errno),
                            _filename.c_str());
                    setErr(0x17000017);
                    return 0;
                }
            }
        } else {
            FSR_LOG(-1, "Error [%d] while symlink [%s] (%s)", err, _filename.c_str(), FsrErrnoText(err));
            setErr(0x17000017, err);
            return 0;
        }
    }
    // Reached only with the link in place: each failure above has returned.
    sc.noteRestoredLink(_filename);

    if (_optHeaderLength >= 1 && FsRestoreUnixObject::writeOptHeader(_optHeader.get(), _optHeaderLength) == 0)
        return 0;
    // No handle was opened for the link, so its owner is set by name. _postOpenObject leaves out
    // the mode for a symbolic link.
    if (postOpenObject(g_preserveOwnership ? IMPERSONATION_AS_ORIGINAL : IMPERSONATION_NONE) == 0) {
        postOpenFailed();
        return 0;
    }
    return FsRestoreUnixObject::closeObject();
}
