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
//
// What the sweep removes is decided by files it reads, so it believes
// them only as far as a user other than the process's own cannot have
// written them: a marker and a journal are read only when each is a regular
// file of the process's own user that neither its group nor others can
// write, reached from "/" under the trusted rule (platform/host/
// ZbTrustedFile.h); a refused one is named in the log with the reason. A
// record is acted on only when it names a name of the temporary form
// (ZbPathScope::isTemporaryName), and, where the file system keeps birth
// times, only when it holds the birth time of what stands there. The
// check and the removal go through one descriptor of the name's directory,
// reached by the scope's walk, which refuses untrusted links.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

class ZbPathScope;

namespace FsrTemporaryRecords {

// Records the temporary `name` of the directory `dirFd`, the regular file
// open as `fd` of device `dev` and inode `ino`, in the current job's
// journal, before the name is given; the record's number, 0 when there is
// no journal to record it in. Its birth time is recorded too where the
// file system keeps one: an inode number is given again to the next file
// made once this one is gone.
uint64_t made(int fd, dev_t dev, ino_t ino, int dirFd, const std::string& name);
// What a temporary name about to be given holds where no inode stands
// ready to be recorded first.
enum class Naming {
    EmptyFile,  // a regular file made at the name (O_EXCL), empty until recorded by made()
    Link,       // a symbolic link
};
// Records the temporary `name` of `dirFd` before it is given, by its kind,
// its directory's device and its name, whose random part no other program
// would have to guess; the record's number, 0 when there is no journal.
uint64_t naming(int dirFd, const std::string& name, Naming what);
// The temporary of that record took its name, or is gone.
void settled(uint64_t record);
// The process's job ends: markers of jobs with no temporary left go.
void jobEnded();
// Removes what jobs no longer running left below the root of `scope`; the
// number of temporaries removed.
size_t removeLeftovers(ZbPathScope& scope);

}  // namespace FsrTemporaryRecords
