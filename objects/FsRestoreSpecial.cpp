/*
 * Recreates device nodes, FIFOs and sockets at the destination and, when the session restores data
 * into raw devices, passes the item's bytes on to the node. openObject settles whether the node is
 * reused, replaced, made or refused, and sets _openSpecialFile; writeData drops its input unless
 * that flag is set. The bytes gather in one buffer, from which whole blocks go to the base class,
 * and closeObject writes the remainder before the base close. The block size is taken from the
 * _statBuf that the open leaves behind, so the open has to come before the first write.
 */
#include "objects/FsRestoreSpecial.h"

#include "common/ErrnoText.h"
#include "common/PathText.h"
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "objects/StaticUtils.h"
#include "platform/records/LogWriter.h"
#include "platform/records/ZBPlatformInfo.h"
#include "platform/host/ZbPathScope.h"
#include "session/FqnRestore.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace {

// The smallest capacity of the buffer; a device with larger blocks gets a buffer of one such block
// instead.
constexpr int kDeviceBufferSize = 65536;
// -1 means the setting has not been read yet, 0 means sockets are skipped. The answer then holds
// for the whole process until FsrResetSpecialOnceFlags puts -1 back.
int iRestoreSockets = -1;

bool isDeviceType(mode_t m) { return S_ISCHR(m) || S_ISBLK(m); }

}  // namespace

void FsrResetSpecialOnceFlags() { iRestoreSockets = -1; }

FsRestoreSpecial::FsRestoreSpecial(KJFileHeader* header, FsRestoreUnixObjectsFactory* factory)
    : FsRestoreUnixObject(header, factory), _createMissingNodes(factory && factory->ShouldCreateRawDeviceOnRestore())
{
}

// Bytes still in the buffer are dropped here, not written: only closeObject flushes them.
FsRestoreSpecial::~FsRestoreSpecial()
{
    closeDescriptors();
}

int FsRestoreSpecial::openObject()
{
    const uint32_t type = _mode & 0xF000;
    const bool socket = type == 0xC000;
    if (socket) {
        // Read for the first socket only; a missing setting and a value of 0 both end as 0.
        if (iRestoreSockets == -1) {
            unsigned long value = 0;
            if (ZBPlatformInfo::getNumber("FileSystemAgent", "nRestoreSockets", value) && value != 0) {
                FSR_LOG(0, "nRestoreSockets exists under %s with value [%lu]", "FileSystemAgent", value);
                iRestoreSockets = static_cast<int>(value);
            } else {
                iRestoreSockets = 0;
            }
            FSR_LOG(0, "Sockets will be %s", iRestoreSockets ? "restored" : "skipped from restore");
        }
        if (iRestoreSockets == 0) {
            // Skipped before the base open, so nothing at the destination is looked at and the
            // item is not entered in the hard-link table.
            _dontRestore = 1;
            setErr(0x17000065);
            return 1;
        }
    }
    if (FsRestoreUnixObject::openObject() == 0) {
        // Taken before the log line, which may change errno; a full disk keeps its own code.
        const int err = errno;
        FSR_LOG(-1, "Error [%d] while opening [%s] (base class) (%s)", err, _filename.c_str(), FsrErrnoText(err));
        setErr(err == ENOSPC ? 0x17000046 : 0x17000017, err);
        return 0;
    }
    FSR_LOG(2, "_dontRestoreStubWithGUID %d", _dontRestoreStubWithGUID ? 1 : 0);
    // The base open also answers 1 for an item it skipped or hard-linked, so its 1 alone does not
    // mean that a node is wanted.
    if (anySkipFlag())
        return 1;

    const dev_t rdev = static_cast<dev_t>(_rdev);
    const uint64_t options = _factory ? _factory->getOptions() : 0;
    const bool deviceItem = type == S_IFCHR || type == S_IFBLK;
    // The base open has filled _statBuf by an lstat of the name, so a symbolic link standing there
    // counts as existing itself, not the thing it points to.
    const bool exists = _statReturn == 0;
    ZbPathScope& sc = scope();
    bool ready = false;
    if (exists) {
        // A character device may stand in for a block device and the reverse. A FIFO or socket is
        // not reused this way: without option 0x4 anything standing at its name fails the item.
        if (deviceItem && isDeviceType(_statBuf.st_mode)) {
            // The node at the destination is the one the data belongs to,
            // whatever its number on the source.
            FSR_LOG(0, "INFO: Reusing Exiting Device File [%s] mode=0%lo rdev=0%lo", _filename.c_str(),
                    static_cast<unsigned long>(_statBuf.st_mode), static_cast<unsigned long>(_statBuf.st_rdev));
            ready = true;
        } else if ((options & 0x4) == 0) {
            FSR_LOG(-1, "There is exiting non-device file '%s' exists and overwrite option not selected.",
                    _filename.c_str());
            setErr(0x17000017);
            return 0;
        }
    }
    if (!ready) {
        // A socket may be made when the setting is exactly 1; for other nodes, and for sockets
        // under any other value, the factory must ask for missing nodes to be made.
        const bool allowed = _createMissingNodes || (socket && iRestoreSockets == 1);
        if (!allowed) {
            FSR_LOG(3, "device file '%s', mode=0%lo rdev=X%lX will not be created", _filename.c_str(),
                    static_cast<unsigned long>(_mode), static_cast<unsigned long>(_rdev));
            if (!exists) {
                FSR_LOG(1, "restore of device file '%s' will fail, since it does not exist", _filename.c_str());
                setErr(0x17000017);
                return 0;
            }
            // What stands there is kept and used; owner and mode would reach
            // the other names of a file that has them.
            if (S_ISREG(_statBuf.st_mode) && _statBuf.st_nlink > 1) {
                FSR_LOG(-1, "[%s] is a file with %lu links; it is kept and the item fails", _filename.c_str(),
                        static_cast<unsigned long>(_statBuf.st_nlink));
                setErr(0x17000017);
                return 0;
            }
            ready = true;
        } else if (exists && sc.unlink(_filename) != 0) {
            // What stands there (another node, a file) makes way; a directory does not.
            FSR_LOG(-1, "Error [%d] while mknod [%s] mode 0%lo rdev=X%lX (%s)", errno, _filename.c_str(),
                    static_cast<unsigned long>(_mode), static_cast<unsigned long>(_rdev), FsrErrnoText(errno));
            setErr(0x17000017, errno);
            return 0;
        }
    }
    if (!ready) {
        FSR_LOG(0, "INFO: Creating Device File [%s] mode=0%lo rdev=X%lX ", _filename.c_str(),
                static_cast<unsigned long>(_mode), static_cast<unsigned long>(_rdev));
        // Nobody may use the node before its owner and mode are set.
        const mode_t closedMode = static_cast<mode_t>(type);
        // The second try is only reached after ENOENT. For "/a/b/null" with "/a" missing, the
        // first mknod fails, "/a/b" is created, and the second mknod makes the node.
        for (int attempt = 0; attempt < 2 && !ready; ++attempt) {
            if (sc.mknod(_filename, closedMode, rdev) == 0) {
                FSR_LOG(0, "INFO: Device File [%s] created with mode=0%lo rdev=X%lX ", _filename.c_str(),
                        static_cast<unsigned long>(_mode), static_cast<unsigned long>(_rdev));
                ready = true;
                break;
            }
            const int err = errno;
            // A node that already holds the name is accepted if it is of the same kind. Devices
            // must also agree in their number; FIFOs and sockets have none to compare.
            if (err == EEXIST) {
                struct stat st;
                if (sc.lstat(_filename, &st) == 0 && (st.st_mode & S_IFMT) == type &&
                    (!isDeviceType(st.st_mode) || st.st_rdev == rdev)) {
                    ready = true;
                    break;
                }
            }
            if (attempt == 0 && err == ENOENT) {
                const size_t slash = _filename.find_last_of('/');
                if (slash == std::string::npos) {
                    FSR_LOG(-1, "Bad path [%s] mode 0%lo rdev=X%lX", _filename.c_str(),
                            static_cast<unsigned long>(_mode), static_cast<unsigned long>(_rdev));
                    setErr(0x17000017);
                    return 0;
                }
                if (!StaticUtils::createDirsIteratively(sc, FsrParentPath(_filename).c_str())) {
                    FSR_LOG(-1, "Error [%d] while creating ancestors of [%s] mode 0%lo rdev=X%lX (%s)", errno,
                            _filename.c_str(), static_cast<unsigned long>(_mode), static_cast<unsigned long>(_rdev),
                            FsrErrnoText(errno));
                    setErr(0x17000017, errno);
                    return 0;
                }
                continue;
            }
            if (attempt == 1)
                FSR_LOG(-1, "Error [%d] after creating ancestors of [%s] mode 0%lo rdev=X%lX (%s)", err,
                        _filename.c_str(),
                        static_cast<unsigned long>(_mode), static_cast<unsigned long>(_rdev), FsrErrnoText(err));
            else
                FSR_LOG(-1, "Error [%d] while mknod [%s] mode 0%lo rdev=X%lX (%s)", err, _filename.c_str(),
                        static_cast<unsigned long>(_mode), static_cast<unsigned long>(_rdev), FsrErrnoText(err));
            setErr(0x17000017, err);
            return 0;
        }
        if (!ready) {
            setErr(0x17000017);
            return 0;
        }
        // The block size of a node made here is the default one.
        std::memset(&_statBuf, 0, sizeof _statBuf);
    }

    FqnRestore* s = session();
    // Without this the node still gets its owner and mode below, but writeData takes the item's
    // bytes and drops them.
    if (s && s->getRestoreDataInRawDev()) {
        _openSpecialFile = 1;
    } else {
        FSR_LOG(0, "INFO: Data in the Device File [%s] mode=0%lo rdev=0%lo would not be restored.", _filename.c_str(),
                static_cast<unsigned long>(_mode), static_cast<unsigned long>(_rdev));
    }
    // A node made above has no permission bits until this call gives it the item's mode.
    // postOpenFailed reads errno, so nothing may run between the two.
    if (postOpenObject(g_preserveOwnership ? IMPERSONATION_AS_ORIGINAL : IMPERSONATION_NONE) == 0) {
        postOpenFailed();
        return 0;
    }
    return 1;
}

int FsRestoreSpecial::addDataToBuffer(const char* data, int length)
{
    if (!_buffer) {
        // -1 records an allocation that failed, so later calls fail at once instead of trying
        // again.
        if (_bufferCapacity < 0)
            return -1;
        // A node made by this object has a zeroed _statBuf and gets 4096. The capacity is then
        // 65536; a block size of 131072 would raise it to 131072, so one whole block fits in any
        // case.
        _blockSize = _statBuf.st_blksize > 0 ? static_cast<int>(_statBuf.st_blksize) : 4096;
        const int capacity = _blockSize <= kDeviceBufferSize ? kDeviceBufferSize : _blockSize;
        _buffer.reset(new (std::nothrow) char[static_cast<size_t>(capacity)]);
        if (!_buffer) {
            _bufferCapacity = -1;
            return -1;
        }
        _bufferCapacity = capacity;
    }
    // Takes no more than there is room for: with 65000 of 65536 bytes used, a call with 1000 bytes
    // takes 536 and the caller offers the rest again.
    const int n = std::min(length, _bufferCapacity - _bufferUsed);
    if (n > 0) {
        std::memcpy(_buffer.get() + _bufferUsed, data, static_cast<size_t>(n));
        _bufferUsed += n;
    }
    return n;
}

int FsRestoreSpecial::writeDataBuffer(bool flushAll)
{
    if (!_buffer)
        return 0;
    // Rounded down to whole blocks unless flushing: 10000 bytes in blocks of 4096 write 8192 and
    // keep 1808.
    const int amount = flushAll ? _bufferUsed : (_bufferUsed / _blockSize) * _blockSize;
    if (amount <= 0)
        return 1;
    const int rc = FsRestoreUnixObject::writeData(_buffer.get(), amount);
    // The buffer changes only after a successful write. The remainder moves to the front with
    // memmove because source and target may overlap.
    if (rc) {
        std::memmove(_buffer.get(), _buffer.get() + amount, static_cast<size_t>(_bufferUsed - amount));
        _bufferUsed -= amount;
    }
    return rc;
}

int FsRestoreSpecial::writeData(void* data, int length)
{
    if (anySkipFlag() || !_openSpecialFile)
        return 1;
    const char* bytes = static_cast<const char*>(data);
    int done = 0;
    while (done < length) {
        const int n = addDataToBuffer(bytes + done, length - done);
        if (n < 0)
            return 0;
        done += n;
        // Whole blocks leave after each fill, so less than one block stays behind and the next
        // round finds room.
        if (_bufferUsed >= _blockSize && writeDataBuffer(false) == 0)
            return 0;
        // Ends the loop when a full buffer can take nothing, which would otherwise repeat forever.
        if (n == 0 && _bufferUsed >= _bufferCapacity)
            return 0;
    }
    return 1;
}

int FsRestoreSpecial::closeObject()
{
    int rc = 1;
    // The last write may be shorter than a block. The base close runs even if this write failed,
    // and either failure fails the item.
    if (_bufferUsed > 0 && writeDataBuffer(true) == 0)
        rc = 0;
    if (FsRestoreUnixObject::closeObject() == 0)
        rc = 0;
    return rc;
}
