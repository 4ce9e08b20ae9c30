// The file a regular-file item writes into: its own, never a FIFO, a device
// node or an inode that another name shares; and, where it replaces a file,
// a new one beside it that takes the name only when the item is whole.
#include "platform/host/ZbLongPathHandler.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>

namespace {

// O_NONBLOCK keeps an open that meets a FIFO or a device from waiting; it
// changes nothing for the regular file that is finally written.
constexpr int kOwnFileFlags = O_WRONLY | O_NOCTTY | O_LARGEFILE | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// Attempts at the name: one create, and one more after each removal of
// something that stood there (another program may put something back).
constexpr int kAttempts = 3;

// Attempts at a temporary name; another program would have to guess the
// random part to take one.
constexpr int kTempAttempts = 8;
// ".<name>.fsr<12 hex digits>": the name part is cut so that the whole
// stays within one component.
constexpr size_t kTempSuffix = 4 + 12;
constexpr size_t kTempNameMax = NAME_MAX;

uint64_t nextTempNumber()
{
    static const uint64_t seed = [] {
        std::random_device rd;
        return (static_cast<uint64_t>(rd()) << 32) ^ rd();
    }();
    static std::atomic<uint64_t> counter{0};
    // splitmix64: consecutive counts give unrelated numbers.
    uint64_t z = seed + 0x9E3779B97F4A7C15ULL * (counter.fetch_add(1, std::memory_order_relaxed) + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::string tempNameFor(const std::string& leaf, size_t keep)
{
    char tail[kTempSuffix + 1];
    std::snprintf(tail, sizeof tail, ".fsr%012llx",
                  static_cast<unsigned long long>(nextTempNumber() & 0xFFFFFFFFFFFFULL));
    std::string name(1, '.');
    name.append(leaf, 0, keep);
    name += tail;
    return name;
}

void takeMade(uid_t uid, gid_t gid, mode_t mode, ZbOwnFile& out)
{
    out.madeOwnerKnown = true;
    out.madeModeKnown = true;
    out.madeUid = uid;
    out.madeGid = gid;
    out.madeMode = mode;
}

void takeIdentity(const struct stat& st, ZbOwnFile& out)
{
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    out.identified = true;
    takeMade(st.st_uid, st.st_gid, st.st_mode, out);
}

int identify(int fd, ZbOwnFile& out)
{
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    out.fd = fd;
    takeIdentity(st, out);
    return fd;
}

// The new file beside `leaf`; -1 with errno when none can be made.
int openBeside(const ZbDirRef& dir, const std::string& leaf, int flags, ZbOwnFile& out, mode_t createMode)
{
    size_t keep = std::min(leaf.size(), kTempNameMax - 1 - kTempSuffix);
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        std::string temp = tempNameFor(leaf, keep);
        dir->noteName(temp);
        const int fd = ::openat(dir->fd(), temp.c_str(), flags | O_CREAT | O_EXCL, createMode);
        if (fd >= 0) {
            if (identify(fd, out) < 0) {
                const int e = errno;
                ::unlinkat(dir->fd(), temp.c_str(), 0);
                errno = e;
                return -1;
            }
            out.dir = dir;
            out.leaf = leaf;
            out.temp = std::move(temp);
            return fd;
        }
        if (errno == ENAMETOOLONG && keep > 0) {
            // A file system with shorter names than the system's limit.
            keep = 0;
            continue;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// `ref` is the handle of `dir` when the caller has one (the whole mode needs it).
int openOwn(ZbDirHandle& dir, const ZbDirRef* ref, const std::string& leaf, ZbOwnMode mode, ZbOwnFile& out,
            int extraFlags, mode_t createMode = 0600, const ZbOwnExpected* expected = nullptr)
{
    out = ZbOwnFile();
    const int flags = kOwnFileFlags | extraFlags;
    dir.noteName(leaf);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // The common case costs one call: nothing stands at the name.
        int fd = ::openat(dir.fd(), leaf.c_str(), flags | O_CREAT | O_EXCL, createMode);
        if (fd >= 0) {
            if (expected != nullptr) {
                out.fd = fd;
                takeMade(expected->uid, expected->gid, expected->mode, out);
            } else if (identify(fd, out) < 0) {
                return -1;
            }
            out.created = true;
            return fd;
        }
        if (errno != EEXIST)
            return -1;

        struct stat st;
        if (::fstatat(dir.fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            return -1;
        }
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        if (mode == ZbOwnMode::Whole && ref != nullptr) {
            fd = openBeside(*ref, leaf, flags, out, createMode);
            if (fd >= 0)
                return fd;
            // A directory that takes no new name (a restore as a user who
            // may write the file but not its directory) keeps the older
            // way: the file is written where it stands.
            if (errno != EACCES && errno != EPERM)
                return -1;
            mode = ZbOwnMode::Truncate;
        }
        const bool truncate = mode != ZbOwnMode::Keep;
        if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
            // Only what the descriptor reaches counts: the name may have
            // been given to something else since it was examined.
            fd = ::openat(dir.fd(), leaf.c_str(), flags);
            if (fd >= 0) {
                struct stat now;
                if (::fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_nlink == 1) {
                    if (truncate && ::ftruncate(fd, 0) != 0) {
                        const int e = errno;
                        ::close(fd);
                        errno = e;
                        return -1;
                    }
                    out.fd = fd;
                    return fd;
                }
                ::close(fd);
                continue;
            }
            if (errno != ENOENT && errno != ELOOP && errno != ENXIO && errno != EISDIR)
                return -1;
            continue;
        }
        if (S_ISREG(st.st_mode) && !truncate) {
            // Its bytes are needed, and writing them would change the
            // file's other names too.
            errno = EMLINK;
            return -1;
        }
        if (::unlinkat(dir.fd(), leaf.c_str(), 0) != 0 && errno != ENOENT)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// Whether the temporary's name still holds the file the open made.
bool tempIsOurs(const ZbOwnFile& own)
{
    struct stat st;
    return ::fstatat(own.dir->fd(), own.temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_dev == own.dev && st.st_ino == own.ino;
}

}  // namespace

int ZbPathScope::openOwnFileAt(ZbDirHandle& dir, const std::string& leaf, bool truncate, ZbOwnFile& out,
                               int extraFlags)
{
    return openOwn(dir, nullptr, leaf, truncate ? ZbOwnMode::Truncate : ZbOwnMode::Keep, out, extraFlags);
}

int ZbPathScope::openOwnFileAt(const ZbDirRef& dir, const std::string& leaf, ZbOwnMode mode, ZbOwnFile& out,
                               int extraFlags, mode_t createMode, const ZbOwnExpected* expected)
{
    if (!dir) {
        out = ZbOwnFile();
        errno = EBADF;
        return -1;
    }
    return openOwn(*dir, &dir, leaf, mode, out, extraFlags, createMode & 0777, expected);
}

int ZbPathScope::identifyOwnFile(ZbOwnFile& own)
{
    struct stat st;
    if (own.fd < 0 || ::fstat(own.fd, &st) != 0)
        return -1;
    takeIdentity(st, own);
    return 0;
}

int ZbPathScope::openOwnFile(const std::string& path, bool truncate, ZbOwnFile& out, int extraFlags)
{
    return openOwnFile(path, truncate ? ZbOwnMode::Truncate : ZbOwnMode::Keep, out, extraFlags);
}

int ZbPathScope::openOwnFile(const std::string& path, ZbOwnMode mode, ZbOwnFile& out, int extraFlags)
{
    out = ZbOwnFile();
    std::string leaf;
    ZbDirRef dir = parentOf(path, leaf);
    if (!dir)
        return -1;
    return openOwnFileAt(dir, leaf, mode, out, extraFlags);
}

int ZbPathScope::commitOwnFile(ZbOwnFile& own)
{
    if (!own.replacing())
        return 0;
    // Only the file the open made takes the name: what another program put
    // under the temporary name since is not moved anywhere.
    if (!tempIsOurs(own)) {
        own.temp.clear();
        errno = ESTALE;
        return -1;
    }
    if (::renameat(own.dir->fd(), own.temp.c_str(), own.dir->fd(), own.leaf.c_str()) != 0) {
        const int e = errno;
        discardOwnFile(own);
        errno = e;
        return -1;
    }
    own.temp.clear();
    return 0;
}

void ZbPathScope::discardOwnFile(ZbOwnFile& own)
{
    if (!own.replacing())
        return;
    const int e = errno;
    if (tempIsOurs(own))
        ::unlinkat(own.dir->fd(), own.temp.c_str(), 0);
    own.temp.clear();
    errno = e;
}

int ZbPathScope::ownFileTimes(const ZbOwnFile& own, int64_t atime, int64_t mtime)
{
    if (!own.replacing()) {
        errno = EINVAL;
        return -1;
    }
    struct timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(atime);
    ts[0].tv_nsec = 0;
    ts[1].tv_sec = static_cast<time_t>(mtime);
    ts[1].tv_nsec = 0;
    return ::utimensat(own.dir->fd(), own.temp.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}
