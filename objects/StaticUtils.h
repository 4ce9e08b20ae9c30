#pragma once
// Static file operations of a restore: opening restore files, creating
// missing directories, testing write access, and the Lustre helpers.
//
// The forms that take a ZbPathScope are the ones restore objects use: they
// reach every path through the job's destination scope. The plain forms
// serve callers without a job destination; they never follow a link at the
// last component of a file they create.
#include <cstdint>
#include <functional>

class ZbPathScope;
struct ZbOwnFile;

// Lustre file identifier.
struct lu_fid {
    uint64_t f_seq;
    uint32_t f_oid;
    uint32_t f_ver;
};

// Whether openRestoreFile removes an existing file first: 0 undecided, 1 yes,
// -1 no ("FileSystemAgent"/"nRemoveBeforeOpen", read on first use).
extern "C" int unlinkFlag;

// "<mount>/.lustre/fid/<seq>:<oid>:<ver>", cut to size bytes; snprintf's count.
int path_lustre(char* buffer, int size, const char* mount, const lu_fid* fid);

class StaticUtils {
public:
    // Create or truncate for writing, mode 0600; parents made and one retry
    // when the parent is missing. 1 when open, 0 otherwise (errno kept).
    // The file is always one of the item's own (ZbPathScope::openOwnFile):
    // what stands at the name and is not a regular file with a single link
    // is replaced, never opened for writing. `own`, when given, tells whether
    // the open made the file.
    static int openRestoreFile(const char* path, int* fd);
    static int openRestoreFile(ZbPathScope& scope, const char* path, int* fd, ZbOwnFile* own = nullptr);
    // The same for a file that must not cost what stands at its name when
    // it cannot be finished: an existing file is left as it is and the new
    // one made beside it (ZbOwnMode::Whole); the caller ends `own` with
    // ZbPathScope::commitOwnFile or discardOwnFile.
    static int openWholeRestoreFile(ZbPathScope& scope, const char* path, int* fd, ZbOwnFile& own);
    // Create without truncation (an extent into an existing file); an
    // existing file whose inode has other names fails (EMLINK).
    static int openImageRestoreFile(const char* path, int* fd, bool synchronous);
    static int openImageRestoreFile(ZbPathScope& scope, const char* path, int* fd, bool synchronous,
                                    ZbOwnFile* own = nullptr);
    // 1 when every directory of the path exists afterwards. New directories
    // get mode 0700, are recorded in g_dirMap while ownership is preserved and
    // are given to the restore-as user when there is one. The path is given
    // back unchanged.
    static int createDirsIteratively(char* path);
    static int createDirsIteratively(ZbPathScope& scope, const char* path);
    static int openRestoreDirectory(char* path) { return createDirsIteratively(path); }
    // True when writing below the path is refused.
    static bool isAccessDenied(const char* path);

    // The Lustre request of a descriptor; ioctl unless replaced (tests).
    using LustreIoctl = std::function<int(int fd, unsigned long request, void* arg)>;
    static int lustreIoctl(int fd, unsigned long request, void* arg);
    static void setLustreIoctl(LustreIoctl call);
};
