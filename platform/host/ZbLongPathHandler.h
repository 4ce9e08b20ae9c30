#pragma once
// platform/host/: this machine's own services as the engine calls them: paths
// reached through directory descriptors, files made beside their name, thread
// ids, processes, threads, named locks, accounts, stored passwords, ACLs,
// trusted programs, the clock of the tape road and hook files.

// ZbLongPathHandler is the process's helper for names longer than the
// system's limit; its calls take the scope to work in (an open scope at "/"
// when none is given).
#include "platform/host/ZbPathScope.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>

struct utimbuf;

class ZbLongPathHandler {
public:
    // The process's handler (never null on this system); ReleaseHandler
    // drops it and a later GetHandler makes a new one.
    static ZbLongPathHandler* GetHandler();
    static void ReleaseHandler();

    int lstat_long(const std::string& path, struct stat* st, ZbPathScope* scope = nullptr);
    // The created directories go into `dirMap` with the value true when it is given.
    bool CreateDirsIteratively_Long(const std::string& path, std::map<std::string, bool>* dirMap,
                                    ZbPathScope* scope = nullptr);
    // Creates missing parents (recorded like CreateDirsIteratively_Long) and
    // opens the file as ZbPathScope::openOwnFile does; -1 on failure. `out`,
    // when given, tells whether this open made the file.
    int openRestoreFile_long(const std::string& path, std::map<std::string, bool>* dirMap, bool truncate,
                             ZbPathScope* scope = nullptr, ZbOwnFile* out = nullptr);
    int open_long(const std::string& path, int flags, mode_t mode = 0, ZbPathScope* scope = nullptr);
    int chmod_long(const std::string& path, mode_t mode, ZbPathScope* scope = nullptr);
    int lchown_long(const std::string& path, uid_t uid, gid_t gid, ZbPathScope* scope = nullptr);
    int chown_long(const std::string& path, uid_t uid, gid_t gid, ZbPathScope* scope = nullptr);
    int utime_long(const std::string& path, const struct utimbuf* times, ZbPathScope* scope = nullptr);
    // A descriptor of the directory (caller closes), instead of changing the
    // process's working directory, which other threads share.
    int opendir_long(const std::string& dir, ZbPathScope* scope = nullptr);

private:
    ZbPathScope& scopeOr(ZbPathScope* scope);
    ZbPathScope m_defaultScope{"/", false};
};
