// Extent items write into their container's file: bounds against the
// container's recorded size, and the identity of the file written.
#include "objects/FsRestoreUnixObject.h"
#include "platform/records/LogWriter.h"
#include "platform/host/ZbPathScope.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// Only an extent item with a limit set and a file open is checked; the rest pass. The bytes are
// measured from the descriptor's current position, so this has to be asked before the write that
// moves it.
bool FsRestoreUnixObject::extentWithinContainer(uint64_t length)
{
    if (!IsItemExtent() || !_extentLimitSet || _handle == -1)
        return true;
    const off64_t at = ::lseek64(_handle, 0, SEEK_CUR);
    // The position is compared first, so the subtraction can't wrap. With a limit of 100 and a
    // position of 90, a length of 10 passes and 11 fails. A failed seek gives -1 and ends in the
    // error below.
    if (at >= 0 && static_cast<uint64_t>(at) <= _extentLimit && length <= _extentLimit - static_cast<uint64_t>(at))
        return true;
    FSR_LOG(-1, "Extent [%s] would write %llu bytes at offset %lld, past its container's size %llu; the extent fails",
            _filename.c_str(), static_cast<unsigned long long>(length), static_cast<long long>(at),
            static_cast<unsigned long long>(_extentLimit));
    setErr(0x1700003e);
    errno = EFBIG;
    return false;
}

bool FsRestoreUnixObject::restoredFileIdentity(dev_t& dev, ino_t& ino)
{
    struct stat st;
    int rc = -1;
    if (_handle != -1)
        rc = ::fstat(_handle, &st);
    else if (!_filename.empty())
        rc = scope().lstat(_filename, &st);
    // With neither a descriptor nor a name, rc is still -1, so st is not read before something has
    // filled it.
    if (rc != 0 || !S_ISREG(st.st_mode))
        return false;
    dev = st.st_dev;
    ino = st.st_ino;
    return true;
}

bool FsRestoreUnixObject::createdFileIdentity(dev_t& dev, ino_t& ino) const
{
    if (!_createdFile)
        return false;
    dev = _createdDev;
    ino = _createdIno;
    return true;
}
