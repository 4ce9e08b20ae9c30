/*
 * Opens restore files, makes their missing parent directories and tests write access, on plain
 * paths or through a ZbPathScope. Both kinds of open go through the scope class's own-file calls,
 * and on ENOENT they make the parent and try once more. Each directory made here is passed to
 * recordCreated, which notes it for the ownership fix-up and hands it to the restore-as user. The
 * remove-before-open choice and the replaceable Lustre call are shared by the whole process.
 */
#include "objects/StaticUtils.h"

#include "common/PathText.h"
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "platform/records/ZBPlatformInfo.h"
#include "platform/host/ZbPathScope.h"
#include "session/SessionGlobals.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

extern "C" {
int unlinkFlag = 0;
}

namespace {

std::mutex g_ioctlLock;
StaticUtils::LustreIoctl g_ioctl;

bool removeBeforeOpen()
{
    // The setting is read while the flag is 0; a "no" is stored as -1 so that it does not look
    // undecided and get read again.
    if (unlinkFlag == 0)
        unlinkFlag = ZBPI_FileSystemAgent::getRemoveBeforeOpen() ? 1 : -1;
    return unlinkFlag == 1;
}

// A directory this restore created: kept for the later ownership fix-up and
// given to the restore-as user.
void recordCreated(const std::string& dir, ZbPathScope* scope)
{
    if (g_preserveOwnership)
        g_dirMap.emplace(dir, true);
    // A directory made by a thread that already runs as the user is the
    // user's (the ids are the calling thread's own); otherwise it is
    // handed over.
    if (!uName.empty() && !(::geteuid() == uPwd.pw_uid && ::getegid() == uPwd.pw_gid)) {
        if (scope)
            scope->chown(dir, uPwd.pw_uid, uPwd.pw_gid);
        else
            ::lchown(dir.c_str(), uPwd.pw_uid, uPwd.pw_gid);
    }
}

// The plain form: the name is reached from a descriptor of its parent, so
// that the same rules apply as below a job's destination.
int plainOwnOpen(const char* path, bool truncate, int extraFlags, int* fd)
{
    const std::string whole(path);
    // "/a/b" splits into "/a" and "b", and a bare "b" gets "." as its parent. "/b" leaves an empty
    // parent, which becomes "/" below.
    const size_t slash = whole.find_last_of('/');
    const std::string leaf = slash == std::string::npos ? whole : whole.substr(slash + 1);
    std::string parent = slash == std::string::npos ? std::string(".") : whole.substr(0, slash);
    if (parent.empty())
        parent.assign(1, '/');
    // A path that ends in a slash names no file to create.
    if (leaf.empty()) {
        errno = EISDIR;
        return 0;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        // O_PATH gives a descriptor that only serves to reach names below the directory, so read
        // permission on the directory is not needed. If this open fails, h stays -1 and its errno
        // decides about the retry.
        const int dirFd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        int h = -1;
        if (dirFd >= 0) {
            ZbDirHandle dir(dirFd);
            ZbOwnFile own;
            h = ZbPathScope::openOwnFileAt(dir, leaf, truncate, own, extraFlags);
        }
        if (h >= 0) {
            *fd = h;
            return 1;
        }
        // Only a missing parent is worth a second attempt. A bare name lies in the current
        // directory, so there is nothing to make for it.
        if (attempt > 0 || errno != ENOENT || slash == std::string::npos)
            return 0;
        std::string copy = parent;
        // The result is not looked at: if the directories could not be made, the second attempt
        // fails and sets errno for the caller.
        StaticUtils::createDirsIteratively(copy.data());
    }
    return 0;
}

int scopedOwnOpen(ZbPathScope& scope, const char* path, ZbOwnMode mode, int extraFlags, int* fd, ZbOwnFile* info)
{
    ZbOwnFile own;
    int h = scope.openOwnFile(path, mode, own, extraFlags);
    if (h < 0 && errno == ENOENT) {
        std::string parent = FsrParentPath(path);
        if (parent.empty())
            return 0;
        StaticUtils::createDirsIteratively(scope, parent.c_str());
        h = scope.openOwnFile(path, mode, own, extraFlags);
    }
    if (h < 0)
        return 0;
    *fd = h;
    // Filled in only on success; after a failure the caller's structure is unchanged.
    if (info)
        *info = own;
    return 1;
}

}  // namespace

int path_lustre(char* buffer, int size, const char* mount, const lu_fid* fid)
{
    // With size 0 nothing is written and the needed length is still returned; a result of size or
    // more means the text was cut. Sequence 0x200000401, object 5 and version 0 end in
    // "0x200000401:0x5:0x0".
    return std::snprintf(buffer, size > 0 ? static_cast<size_t>(size) : 0, "%s/%s/fid/%#llx:0x%x:0x%x", mount,
                         ".lustre", static_cast<unsigned long long>(fid->f_seq), fid->f_oid, fid->f_ver);
}

int StaticUtils::openRestoreFile(const char* path, int* fd)
{
    if (removeBeforeOpen())
        ::unlink(path);
    return plainOwnOpen(path, true, 0, fd);
}

int StaticUtils::openRestoreFile(ZbPathScope& scope, const char* path, int* fd, ZbOwnFile* own)
{
    if (removeBeforeOpen())
        scope.unlink(path);
    return scopedOwnOpen(scope, path, ZbOwnMode::Truncate, 0, fd, own);
}

int StaticUtils::openWholeRestoreFile(ZbPathScope& scope, const char* path, int* fd, ZbOwnFile& own)
{
    if (removeBeforeOpen())
        scope.unlink(path);
    return scopedOwnOpen(scope, path, ZbOwnMode::Whole, 0, fd, &own);
}

int StaticUtils::openImageRestoreFile(const char* path, int* fd, bool synchronous)
{
    // A null path gets the same errno as one that is too long; exactly 1024 characters still pass.
    if (path == nullptr || std::strlen(path) > 1024) {
        errno = ENAMETOOLONG;
        return 0;
    }
    // No truncation, because an extent goes into a file whose other parts must stay. O_DSYNC makes
    // each write wait until its data is on storage.
    return plainOwnOpen(path, false, synchronous ? O_DSYNC : 0, fd);
}

int StaticUtils::openImageRestoreFile(ZbPathScope& scope, const char* path, int* fd, bool synchronous, ZbOwnFile* own)
{
    return scopedOwnOpen(scope, path, ZbOwnMode::Keep, synchronous ? O_DSYNC : 0, fd, own);
}

// Works from the far end: with only "/a" present, "/a/b/c" fails with ENOENT, "/a/b" is made, and
// the forward walk then makes "/a/b/c". A path that already exists costs one mkdir and a stat or
// two.
int StaticUtils::createDirsIteratively(char* path)
{
    if (path == nullptr || *path == '\0')
        return 0;
    std::string work(path);
    // Walk back to the deepest directory that exists.
    size_t end = work.size();
    std::vector<size_t> made;
    while (true) {
        std::string cur = work.substr(0, end);
        if (::mkdir(cur.c_str(), 0700) == 0) {
            recordCreated(cur, nullptr);
            break;
        }
        int e = errno;
        struct stat st;
        // mkdir may report something other than EEXIST for a directory that is there, for example
        // on a read-only file system, so stat has the last word. A file at the name ends the walk
        // with 0.
        if (e == EEXIST || ::stat(cur.c_str(), &st) == 0) {
            if (::stat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return 0;
            break;
        }
        if (e != ENOENT)
            return 0;
        size_t slash = cur.find_last_of('/');
        // No shorter path is left to try.
        if (slash == std::string::npos || slash == 0)
            return 0;
        end = slash;
    }
    // Walk forward through the remaining components.
    while (end < work.size()) {
        size_t next = work.find('/', end + 1);
        if (next == std::string::npos)
            next = work.size();
        std::string cur = work.substr(0, next);
        // A doubled or trailing slash gives an empty component, which is skipped: in "/a//b" the
        // step from index 2 to 3 makes nothing.
        if (next > end + 1) {
            // EEXIST is accepted, since another thread or process may have made the directory in
            // the meantime.
            if (::mkdir(cur.c_str(), 0700) == 0)
                recordCreated(cur, nullptr);
            else if (errno != EEXIST)
                return 0;
        }
        end = next;
    }
    return 1;
}

int StaticUtils::createDirsIteratively(ZbPathScope& scope, const char* path)
{
    if (path == nullptr || *path == '\0')
        return 0;
    return scope.mkdirs(path, [&scope](const std::string& dir) { recordCreated(dir, &scope); }) == 0 ? 1 : 0;
}

// Climbs to the nearest name that exists and tests that one: for "/a/b/c" with only "/a" present,
// the answer is whether "/a" can be written. access() judges by the real user and group ids, not
// the effective ones.
bool StaticUtils::isAccessDenied(const char* path)
{
    if (path == nullptr || *path == '\0')
        return true;
    std::string copy(path);
    if (copy.size() >= 2 && copy.back() == '/')
        copy.pop_back();
    while (::access(copy.c_str(), F_OK) != 0) {
        size_t slash = copy.find_last_of('/');
        // A relative path of which nothing exists ends here; the stat below then fails and the
        // answer is "denied".
        if (slash == std::string::npos)
            break;
        if (slash == 0) {
            copy = "/";
            break;
        }
        copy.resize(slash);
    }
    struct stat st;
    if (::stat(copy.c_str(), &st) != 0)
        return true;
    // Making a name in a directory needs search permission as well as write permission.
    if (S_ISDIR(st.st_mode))
        return ::access(copy.c_str(), W_OK | X_OK) != 0;
    return ::access(copy.c_str(), W_OK) != 0;
}

int StaticUtils::lustreIoctl(int fd, unsigned long request, void* arg)
{
    // Copied under the lock and called outside it, so a slow request does not hold up other
    // threads and a replacement may itself call setLustreIoctl.
    LustreIoctl call;
    {
        std::lock_guard<std::mutex> g(g_ioctlLock);
        call = g_ioctl;
    }
    if (call)
        return call(fd, request, arg);
    return ::ioctl(fd, request, arg);
}

void StaticUtils::setLustreIoctl(LustreIoctl call)
{
    std::lock_guard<std::mutex> g(g_ioctlLock);
    g_ioctl = std::move(call);
}
