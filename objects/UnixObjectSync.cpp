// Sync restores: conflict copies, the lock test and staging names.
#include "common/FsrRecords.h"
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "objects/FsRestoreUnixObject.h"
#include "platform/records/LogWriter.h"
#include "platform/host/ZbLongPathHandler.h"
#include "platform/host/ZbPathScope.h"
#include "session/FqnRestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {
// Guards both the name and the flag below; they change together under it.
std::mutex g_machineLock;
std::string g_machineName;
// Kept apart from the name because an empty name is a valid result: a session without a source
// machine is asked once, not for each conflict copy.
bool g_machineFetched = false;

// Its four characters are counted by hand in ConvertPathFromStagingPath, so a change of length has
// to be made there too.
const char* const kStagingPrefix = "~ZB-";
}  // namespace

// After this the next conflict copy reads the machine name from its own session again.
void FsrResetConflictNaming()
{
    std::lock_guard<std::mutex> g(g_machineLock);
    g_machineName.clear();
    g_machineFetched = false;
}

// Gives 1 to restore under the current _filename and 0 to skip the item. On the way _filename may
// be changed to the conflict name, so callers have to read it again afterwards.
int FsRestoreUnixObject::ShouldRestoreSyncItem(bool isDirectory)
{
    if (StatFile(_filename) != 0)
        return 1;
    const bool existingIsDirectory = S_ISDIR(_statBuf.st_mode);
    if (isDirectory && !existingIsDirectory) {
        FSR_LOG(0, "Restoring Directory and Exists as File, skipping restore of %s", _filename.c_str());
        return 0;
    }
    // A path that already carries the marker never gets a second copy: each branch below then
    // restores or skips. This is what ends the recursion after one step.
    const bool marked = _filename.find("zbconflict") != std::string::npos;
    bool makeCopy = false;
    if (!isDirectory && existingIsDirectory) {
        if (marked)
            return 0;
        FSR_LOG(7, "Restoring File %s, and it exists as Directory, will be restored as 'zbconflict'",
                _filename.c_str());
        makeCopy = true;
    } else if (!marked && !isDirectory && _factory && _factory->ShouldPreserveModifiedFilesForSync() &&
               isSyncObjectOlder()) {
        FSR_LOG(0, "File[%s] is not backed up yet, will be restored as zbconflict", _filename.c_str());
        makeCopy = true;
    } else {
        // A directory restored over a directory also comes here and gets 1, since the lock test
        // answers 0 for whatever is not a regular file.
        if (IsFileLocked() == 0)
            return 1;
        if (marked)
            return 0;
        FSR_LOG(0, "[%s] is locked, will be restored as zbconflict", _filename.c_str());
        makeCopy = true;
    }
    if (!makeCopy || CanCreateZbConflictFile() == 0)
        return 0;
    _statReturn = 2;
    // The conflict name may exist too, from an earlier restore, so it goes through the same tests;
    // if it is locked or is a directory where a file is due, the item is skipped.
    return ShouldRestoreSyncItem(isDirectory);
}

int FsRestoreUnixObject::CanCreateZbConflictFile()
{
    std::string machine;
    {
        std::lock_guard<std::mutex> g(g_machineLock);
        if (!g_machineFetched) {
            FqnRestore* s = session();
            if (s && s->getInitData() && s->getInitData()->sourceMachine)
                g_machineName = s->getInitData()->sourceMachine;
            g_machineFetched = true;
        }
        machine = g_machineName;
    }
    // Measured on the whole path before the machine name and marker are added. At 201 bytes the
    // answer is 0, _filename stays as it was and the caller skips the item.
    if (_filename.size() > 200)
        return 0;
    const size_t slash = _filename.find_last_of('/');
    const size_t leafStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = _filename.find_last_of('.');
    std::string name;
    // The marker goes before the extension, so with machine M "/d/a.txt" becomes
    // "/d/a.[M].zbconflict.txt". In "/d.x/file" the last dot lies before the leaf, and the marker
    // goes at the end: "/d.x/file.[M].zbconflict".
    if (dot != std::string::npos && dot >= leafStart)
        name = _filename.substr(0, dot) + ".[" + machine + "].zbconflict." + _filename.substr(dot + 1);
    else
        name = _filename + ".[" + machine + "].zbconflict";
    FSR_LOG(0, "[%s] is being restored as [%s]", _filename.c_str(), name.c_str());
    _filename = name;
    return 1;
}

int FsRestoreUnixObject::IsFileLocked()
{
    if (StatFile(_filename) != 0)
        return 0;
    // Only a regular file can carry a record lock; opening anything else
    // (a FIFO, a device) could block or act on the device.
    if (!S_ISREG(_statBuf.st_mode))
        return 0;
    // lockf needs a descriptor open for writing. The other flags cover a path that changes after
    // the stat: a symbolic link is refused, and a FIFO or terminal neither blocks nor becomes the
    // controlling terminal.
    const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int fd = _longPathHandler ? _longPathHandler->open_long(_filename, flags, 0, &scope()) : scope().open(_filename, flags);
    if (fd < 0)
        return 0;
    // Only tests and takes no lock. Length 0 from the start of the file covers it to its end and
    // beyond.
    int rc = ::lockf(fd, F_TEST, 0);
    // Saved at once, since close may change errno.
    int err = errno;
    ::close(fd);
    if (rc != 0 && (err == EACCES || err == EAGAIN)) {
        FSR_LOG(7, "%s is locked", _filename.c_str());
        return 1;
    }
    return 0;
}

// True when the existing file was modified at or after the last sync backup, so its content may
// not be in any backup. With a backup time of 1000, a file time of 1000 gives true and 999 gives
// false.
bool FsRestoreUnixObject::isSyncObjectOlder()
{
    _statReturn = StatFile(_filename);
    if (_statReturn != 0 || _factory == nullptr)
        return false;
    return static_cast<uint64_t>(_factory->GetLastSyncBackupTime()) <= static_cast<uint64_t>(_statBuf.st_mtime);
}

// Puts the prefix on the leaf and keeps the directory: "/d/a" becomes "/d/~ZB-a". When it returns
// false, staging holds the path unchanged, so it can be used either way.
bool FsRestoreUnixObject::ConvertPathToStagingPath(const std::string& path, std::string& staging)
{
    staging = path;
    if (_factory == nullptr || !_factory->IsSyncRestore() || !isRegularItem())
        return false;
    const size_t p = path.find_last_of('/');
    if (p == std::string::npos)
        return false;
    staging = path.substr(0, p) + "/" + kStagingPrefix + path.substr(p + 1);
    return true;
}

bool FsRestoreUnixObject::ConvertPathFromStagingPath(const std::string& path, std::string& real)
{
    real = path;
    if (_factory == nullptr || !_factory->IsSyncRestore() || !isRegularItem())
        return false;
    const size_t p = path.find_last_of('/');
    // A leaf shorter than the prefix compares as different, so the substr below has the slash and
    // four prefix characters to step over: "/d/~ZB-a" gives "/d/a".
    if (p == std::string::npos || path.compare(p + 1, 4, kStagingPrefix) != 0)
        return false;
    real = path.substr(0, p) + "/" + path.substr(p + 5);
    return true;
}
