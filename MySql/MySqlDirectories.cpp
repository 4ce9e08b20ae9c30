// Directory operations of the MySQL object.
#include "MySql/GetMySqlInfo.h"

#include "platform/records/ZBPlatformInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Adds a slash unless dir already ends in one: "/data" and "/data/" both give "/data/x". An empty
// dir gives "/x", a path from the root.
std::string join(const std::string& dir, const char* name)
{
    if (!dir.empty() && dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

// Removes what the directory descriptor holds, depth first, never through a
// link: every step is relative to a descriptor opened without following
// one. 0, or -1 with the failure logged.
int removeContents(int dirFd, const std::string& shown, EvEvent& ev)
{
    static const char* const fn = "GetMySqlInfo::RemoveDirectoryWithFiles";
    // On success the stream owns dirFd and closedir closes it; on failure the descriptor is still
    // open and is closed here. Either way the caller must not close it.
    DIR* d = ::fdopendir(dirFd);
    if (d == nullptr) {
        ev.Error(fn, "Failed to open directory [%s] , error =[%d]", shown.c_str(), errno);
        ::close(dirFd);
        return -1;
    }
    int result = 0;
    for (;;) {
        // readdir returns null both at the end and on an error, and errno tells them apart only if
        // it was cleared before the call.
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (e == nullptr) {
            if (errno != 0) {
                ev.Error(fn, "Failed to read directory %s : %s", shown.c_str(), std::strerror(errno));
                result = -1;
            }
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        const std::string path = join(shown, e->d_name);
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that has disappeared since it was listed is already gone, which is the aim,
            // so it is not an error. Both removals below treat ENOENT the same way.
            if (errno == ENOENT)
                continue;
            ev.Error(fn, "Failed to stat %s: %s", path.c_str(), std::strerror(errno));
            result = -1;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            // The entry may have been replaced by a link since fstatat looked at it; O_NOFOLLOW
            // then makes the open fail, so the removal does not go on in the link's target.
            const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The recursive call takes over sub and logs its own failures, so only a failed open
            // is logged here. Each level keeps its directory open while it works below, so a deep
            // tree uses one descriptor per level.
            if (sub < 0 || removeContents(sub, path, ev) != 0) {
                if (sub < 0)
                    ev.Error(fn, "Failed to open directory [%s] , error =[%d]", path.c_str(), errno);
                result = -1;
                break;
            }
            // A directory can be removed only when empty, so this has to come after the recursive
            // call has cleared it.
            if (::unlinkat(::dirfd(d), e->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
                ev.Error(fn, "Failed to remove directory %s : %s", path.c_str(), std::strerror(errno));
                result = -1;
                break;
            }
            continue;
        }
        // For a symbolic link this removes the link itself and leaves its target alone.
        if (::unlinkat(::dirfd(d), e->d_name, 0) != 0 && errno != ENOENT) {
            ev.Error(fn, "Failed to remove %s:%s", path.c_str(), std::strerror(errno));
            result = -1;
            break;
        }
    }
    ::closedir(d);
    return result;
}

}  // namespace

// Records sizes recursively, under the real path or, when srcPath is given, under the matching
// path there: with dir "/snap/db" and srcPath "/var/lib/mysql", the file "/snap/db/ibdata1" is
// stored as "/var/lib/mysql/ibdata1". The result is 0 on each path, so failures show up in the log
// alone.
int GetMySqlInfo::ReadDir(std::string dir, std::map<std::string, long long>& sizes, std::string srcPath)
{
    static const char* const fn = "GetMySqlInfo::ReadDir";
    EvEvent ev;
    ev.Debug(fn, "dirname = [%s], srcPath = [%s]", dir.c_str(), srcPath.c_str());
    if (dir.empty()) {
        ev.Debug(fn, "directory name given is empty");
        return 0;
    }
    if (dir == "/") {
        ev.Debug(fn, "Attempt to search the entire root directory, this API is not expected to do so.");
        return 0;
    }
    std::string key = srcPath.empty() ? dir : srcPath;
    // A trailing slash is dropped from the key, so "/data/" and "/data" share one entry; "/"
    // itself is kept.
    if (key.size() > 1 && key.back() == '/')
        key.pop_back();
    // Directories are entered with size 0 before the open, so one that cannot be read still
    // appears in the map.
    sizes[key] = 0;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        ev.Error(fn, "Failed to open directory [%s] , errno =%d", dir.c_str(), errno);
        return 0;
    }
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (e == nullptr) {
            if (errno != 0)
                ev.Error(fn, "Failed ro read directory %s:%s", dir.c_str(), std::strerror(errno));
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        const std::string full = join(dir, e->d_name);
        struct stat st;
        // lstat does not follow links: a link counts with its own size, and a link to a directory
        // is not descended into, which also keeps link loops out of the recursion.
        if (::lstat(full.c_str(), &st) != 0) {
            if (errno == ENOENT)
                continue;
            ev.Error(fn, "Failed to stat on %s:%s", full.c_str(), std::strerror(errno));
            break;
        }
        const std::string src = srcPath.empty() ? std::string() : join(srcPath, e->d_name);
        // The result is not used: trouble in a subdirectory does not stop the listing of its
        // parent.
        if (S_ISDIR(st.st_mode))
            ReadDir(full, sizes, src);
        else
            sizes[src.empty() ? full : src] = static_cast<long long>(st.st_size);
    }
    ::closedir(d);
    return 0;
}

// The pattern is a plain piece of text, not a wildcard: ".ibd" matches "t1.ibd" and also
// "t1.ibd.old", and an empty pattern matches every name. Matches are added to files without
// clearing it, and subdirectories are listed by name like files.
int GetMySqlInfo::readFileListByPattern(std::string dir, std::string pattern, std::vector<std::string>& files)
{
    static const char* const fn = "GetMySqlInfo::readFileListByPattern";
    EvEvent ev;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        ev.Error(fn, "Cannot opendir %s, errno %d\n", dir.c_str(), errno);
        return -1;
    }
    int result = 0;
    // Building the names and growing the list can throw; catching it here lets closedir run and
    // turns the exception into -1. Names found before that stay in files.
    try {
        while (struct dirent* e = ::readdir(d)) {
            const std::string name(e->d_name, strnlen(e->d_name, 1023));
            if (name == "." || name == "..")
                continue;
            if (name.find(pattern) != std::string::npos)
                files.push_back(dir + "/" + name);
        }
    } catch (...) {
        ev.Error(fn, "Exception received");
        result = -1;
    }
    ::closedir(d);
    return result;
}

int GetMySqlInfo::RemoveDirectoryWithFiles(std::string dir)
{
    static const char* const fn = "GetMySqlInfo::RemoveDirectoryWithFiles";
    EvEvent ev;
    if (dir.empty()) {
        ev.Debug(fn, "dir to be removed is found empty.");
        return 0;
    }
    if (dir == "/") {
        ev.Error(fn, "Attempt to delete root directory!!");
        return -1;
    }
    // The tree itself is opened without following a link at its name;
    // the components above it are the caller's.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A missing tree counts as removed, so the call can be repeated.
        if (errno == ENOENT)
            return 0;
        ev.Error(fn, "Failed to open directory [%s] , error =[%d]", dir.c_str(), errno);
        return -1;
    }
    // fd now belongs to removeContents, which closes it on success and on failure. After a failure
    // the tree may be partly emptied.
    if (removeContents(fd, dir, ev) != 0)
        return -1;
    // Removes the top directory, now empty, by its path. If something was created in it in the
    // meantime, rmdir fails and the call returns -1.
    if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) {
        ev.Error(fn, "Failed to remove directory %s : %s", dir.c_str(), std::strerror(errno));
        return -1;
    }
    ev.Debug(fn, "removed directory %s", dir.c_str());
    return 0;
}

int GetMySqlInfo::CreateDir(std::string dir)
{
    if (!ZBPI_Base::createDirectories(dir)) {
        EvEvent ev;
        ev.Error("GetMySqlInfo::CreateDir", " unable to create jobfolder =[%s], errno=[%s]", dir.c_str(),
                 std::strerror(errno));
        return -1;
    }
    return 0;
}
