#pragma once
// Named temporaries in the job's journal.
//
// Where a file system refuses files without a name (O_TMPFILE), the file an
// item writes in place of another is made under a temporary name beside it
// (platform/host/ZbOwnFile.cpp). Each such temporary is recorded before
// anything is written into it, as a record of the job's journal:
//   {"kind": "temporary", "dev": <device>, "ino": <inode>,
//    "pathHex": "<its absolute path, hexadecimal>", "path": "<the same, as text>"}
// A job that has such temporaries keeps a marker, <job results>/temporaries/
// <job id>, locked while the job runs and removed at its end once each of
// them took its name or was removed. A job killed first leaves the marker:
// the next job into a destination removes the temporaries that the marked
// journals name below it, each only while its path still holds a regular
// file of the recorded device and inode, records each removal in its own
// journal ("temporaryRemoved") and drops a marker once nothing it names is
// left anywhere else.
#include <sys/types.h>

#include <cstddef>
#include <string>

class ZbPathScope;

namespace FsrTemporaryRecords {

// Records the temporary `name` of the directory `dirFd`, the regular file
// open as `fd` of device `dev` and inode `ino`, in the current job's
// journal; false when there is no journal to record it in. Its birth time
// is recorded too where the file system keeps one: an inode number is given
// again to the next file made once this one is gone.
bool made(int fd, dev_t dev, ino_t ino, int dirFd, const std::string& name);
// The temporary took its name, or is gone.
void settled(dev_t dev, ino_t ino);
// The process's job ends: markers of jobs with no temporary left go.
void jobEnded();
// Removes what jobs no longer running left below the root of `scope`; the
// number of temporaries removed.
size_t removeLeftovers(ZbPathScope& scope);

}  // namespace FsrTemporaryRecords
