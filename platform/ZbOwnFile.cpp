// The file a regular-file item writes into: its own, never a FIFO, a device
// node or an inode that another name shares.
#include "platform/ZbLongPathHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// O_NONBLOCK keeps an open that meets a FIFO or a device from waiting; it
// changes nothing for the regular file that is finally written.
constexpr int kOwnFileFlags = O_WRONLY | O_NOCTTY | O_LARGEFILE | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// Attempts at the name: one create, and one more after each removal of
// something that stood there (another program may put something back).
constexpr int kAttempts = 3;

}  // namespace

int ZbPathScope::openOwnFileAt(ZbDirHandle& dir, const std::string& leaf, bool truncate, ZbOwnFile& out,
                               int extraFlags)
{
    out = ZbOwnFile();
    const int flags = kOwnFileFlags | extraFlags;
    dir.noteName(leaf);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // The common case costs one call: nothing stands at the name.
        int fd = ::openat(dir.fd(), leaf.c_str(), flags | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            struct stat st;
            if (::fstat(fd, &st) != 0) {
                const int e = errno;
                ::close(fd);
                errno = e;
                return -1;
            }
            out.fd = fd;
            out.created = true;
            out.dev = st.st_dev;
            out.ino = st.st_ino;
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

int ZbPathScope::openOwnFile(const std::string& path, bool truncate, ZbOwnFile& out, int extraFlags)
{
    out = ZbOwnFile();
    std::string leaf;
    ZbDirRef dir = parentOf(path, leaf);
    if (!dir)
        return -1;
    return openOwnFileAt(*dir, leaf, truncate, out, extraFlags);
}
