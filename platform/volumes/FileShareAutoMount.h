#pragma once
// Mounting the network shares a job restores from or to.
//
// A share is named "//host/share[/path]" (backslashes allowed, a CIFS
// share) or "host:/export[/path]" (an NFS export; the host has at least two
// characters, so "c:/dir" stays a drive path). The job's shares are mounted
// by mount(8), run by absolute path ("[AutoMount] sMountProgram", default
// /bin/mount, a file of root's that nobody else may write) with an argument
// vector and a minimal environment, at "<mount folder>/<job>-<n>", in a
// directory closed to everyone but the process's user. The options always
// start with nosuid,nodev; only known options pass, and the user name,
// password and domain go into a 0600 credentials file that is removed right
// after the mount. Before mount(8) runs, the share's file system must be
// listed in "[AutoMount] sFilesystems" (default /proc/filesystems).
#include "common/YbError.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class FileShareAutoMount {
public:
    // "<agent directory>/automount".
    static std::string getMountFolder();
    // Succeeds only for a path that names a share; scan receives its
    // canonical form (slashes, no trailing slash). second and flag are not
    // used by this system and are cleared.
    static CYbError convertMountToScanFormat(const std::string& path, std::string& scan, std::string& second,
                                             bool& flag);

    struct Share {
        std::string fsType;  // "cifs" or "nfs"
        std::string share;   // "//host/share" or "host:/export"
        std::string rest;    // what follows below it, "" or "/..."
    };
    // The share a canonical path names. For NFS the whole path is the export.
    static bool parseShare(const std::string& scan, Share& out, std::string& why);

    // One of the job's mount options as the mount command reads it: the text
    // splits at a single ",", ",," is a comma inside a value, blanks around
    // a piece are dropped and the key runs to the first "=". valueBegin and
    // valueEnd give where the value stands in the text (escapes included),
    // so that a log can mask exactly what the mount takes.
    struct Option {
        std::string key;
        std::string value;
        size_t valueBegin = 0;
        size_t valueEnd = 0;
    };
    static std::vector<Option> splitOptions(const std::string& text);
    // "username", "password" or "domain" for a key whose value goes into the
    // credentials file; "" for any other.
    static std::string credentialKey(const std::string& key);
};

class FileShareAutoMountManager {
public:
    FileShareAutoMountManager(uint64_t fenwoldId, uint64_t applicationNumber, int64_t jobId,
                              const std::string& mountFolder, const std::string& options);
    // Leaves the mounts: a job that keeps its shares relies on it.
    ~FileShareAutoMountManager();
    FileShareAutoMountManager(const FileShareAutoMountManager&) = delete;
    FileShareAutoMountManager& operator=(const FileShareAutoMountManager&) = delete;

    CYbError mountPath(int volumeType, const std::string& path);
    // Unmounts the manager's own mount serving the path; nothing else.
    CYbError unmountPath(int volumeType, const std::string& path);
    CYbError getMountedShareFromPath(std::string& share, std::string& location, const std::string& path);
    // Share path -> mounted location; an error when no mount of this manager
    // serves it or the path climbs out of its share.
    CYbError translatePath(std::string& out, const std::string& path);
    // Mounted location -> share path.
    CYbError unTranslatePath(std::string& out, const std::string& path);
    void SetAutoMountOptions(const std::string& options);

    // The mount points this manager made and still holds.
    std::vector<std::string> mountPoints() const;

    // The argument vector and option text a mount would run with (no
    // credentials file is made); for the log and the tests.
    CYbError buildMountCommand(const FileShareAutoMount::Share& share, const std::string& point, const std::string& credentialsFile,
                               std::vector<std::string>& argv, std::string& credentials) const;

private:
    struct Mount {
        std::string fsType;
        std::string share;
        std::string point;
    };
    const Mount* findServing(const std::string& scan, std::string& rest) const;
    // The mount serving a path (lock held); an error when there is none.
    CYbError serving(const std::string& path, const Mount*& mount, std::string& rest) const;
    CYbError prepareFolder() const;

    uint64_t m_fenwoldId;
    uint64_t m_applicationNumber;
    int64_t m_jobId;
    std::string m_mountFolder;
    std::string m_options;
    mutable std::mutex m_lock;
    std::vector<Mount> m_mounts;
    unsigned m_nextIndex = 0;
};
