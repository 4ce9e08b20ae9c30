/*
 * Inspects, snapshots, renames and deletes btrfs subvolumes, mostly relative to directories held
 * open rather than by path. A caller holds a directory that only root or this user can write,
 * opens a subvolume in it to learn its id, and hands that id back to rename or delete, which
 * compare it with what the name holds at that moment. The held directory's permissions keep the
 * name unchanged between that comparison and the act. Path-based helpers serve simple lookups and
 * deletion. A function that takes why writes the reason there when it returns false.
 */
#include "platform/volumes/BtrfsVolumes.h"

#include "platform/host/ZbPathScope.h"

#include <btrfsutil.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::string uuidText(const uint8_t (&u)[16])
{
    bool zero = true;
    for (uint8_t b : u)
        zero = zero && b == 0;
    // An all-zero UUID means that none is set, as for the parent of a subvolume that is not a
    // snapshot; it becomes an empty text.
    if (zero)
        return std::string();
    // 32 hex digits, 4 hyphens and the terminating zero make 37.
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
                  u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return text;
}

// The library's words, and the system's when a call failed underneath.
std::string failure(btrfs_util_error err, const std::string& path)
{
    std::string text = std::string(btrfs_util_strerror(err));
    if (!path.empty())
        text += " [" + path + "]";
    // This relies on callers clearing errno just before the library call; a value left over from
    // earlier would otherwise be reported as the cause.
    if (errno != 0)
        text += ": " + std::string(std::strerror(errno));
    return text;
}

std::string joined(const std::string& dir, const std::string& leaf)
{
    // Avoids a doubled slash at the root: "/" and "a" give "/a", while "/data" and "a" give
    // "/data/a".
    return (dir == "/" ? "" : dir) + "/" + leaf;
}

// Nobody but root, or the user this process acts as, can change the names
// in such a directory: a name checked in it stays what was checked.
bool ownDirectory(const struct stat& st)
{
    // Mode 0755 passes, 0775 does not, and neither does 1777: the sticky bit earns no exception.
    return S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// pathFd (O_PATH) is a directory checked as ownDirectory: it is held, with
// the same directory opened for reading through it.
bool holdChecked(FsrFd pathFd, const std::string& path, FsrHeldDir& out, std::string& why)
{
    struct stat st;
    if (::fstat(pathFd.get(), &st) != 0 || !ownDirectory(st)) {
        why = "[" + path + "] is not a directory of this user's (or root's) that only it can write";
        return false;
    }
    // Opening "." through the held descriptor reaches the same directory whatever has happened to
    // its name since the check. The second descriptor is needed because an O_PATH one does not
    // accept the ioctls behind snapshot and delete.
    FsrFd read(::openat(pathFd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!read.valid()) {
        why = "cannot open [" + path + "]: " + std::strerror(errno);
        return false;
    }
    // Filled only once both descriptors are good, so a failure leaves what the caller held before
    // in place.
    out.path = path;
    out.at = std::move(pathFd);
    out.read = std::move(read);
    return true;
}

// Guards g_checkedHook, which one thread may replace while another fetches it.
std::mutex g_hookLock;
std::function<void()> g_checkedHook;

}  // namespace

FsrFd& FsrFd::operator=(FsrFd&& o) noexcept
{
    // Without this test a self-move would close the descriptor and then forget it.
    if (this != &o) {
        reset(o.m_fd);
        o.m_fd = -1;
    }
    return *this;
}

// Takes ownership of fd after closing the one held; -1 just lets go. fd must not be the number
// already held, since that one is closed first.
void FsrFd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

bool FsrHoldDirectory(const std::string& dir, FsrHeldDir& out, std::string& why)
{
    if (dir.empty() || dir[0] != '/') {
        why = "[" + dir + "] is not an absolute path";
        return false;
    }
    // An open scope at "/" walks as an in-place restore does: a link is
    // followed only when root owns it and no one else can write where it
    // stands.
    ZbPathScope scope("/", false);
    const ZbDirRef ref = scope.openDir(dir);
    if (!ref) {
        // Saved at once, because refusedLinkOn may make system calls that overwrite errno.
        const int err = errno;
        const std::string link = scope.refusedLinkOn(dir);
        why = link.empty() ? "cannot open [" + dir + "]: " + std::strerror(err)
                           : "the way to [" + dir + "] passes the link [" + link +
                                 "], which is not one of root's in a directory no one else can write";
        return false;
    }
    // The duplicate is a descriptor of its own, so the hold outlasts the scope and its reference,
    // which end with this function.
    FsrFd fd(::fcntl(ref->fd(), F_DUPFD_CLOEXEC, 0));
    if (!fd.valid()) {
        why = "cannot hold [" + dir + "]: " + std::strerror(errno);
        return false;
    }
    return holdChecked(std::move(fd), dir, out, why);
}

// Goes one level down from a held directory, so the path above is not walked again. leaf must be a
// single name, as O_NOFOLLOW governs only the last component. With O_PATH a link is opened as
// itself, and holdChecked then turns it away as not a directory.
bool FsrHoldSubdirectory(const FsrHeldDir& in, const std::string& leaf, FsrHeldDir& out, std::string& why)
{
    const std::string path = joined(in.path, leaf);
    FsrFd fd(::openat(in.at.get(), leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        why = "cannot open [" + path + "]: " + std::strerror(errno);
        return false;
    }
    return holdChecked(std::move(fd), path, out, why);
}

bool FsrOpenSubvolumeAt(const FsrHeldDir& dir, const std::string& leaf, FsrFd& out, FsrSubvolumeId& id,
                        std::string& why)
{
    const std::string path = joined(dir.path, leaf);
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing, which lets the check below
    // tell a symbolic link from other non-directories.
    FsrFd at(::openat(dir.at.get(), leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!at.valid() || ::fstat(at.get(), &st) != 0) {
        why = "cannot open [" + path + "]: " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = "[" + path + "] is " + (S_ISLNK(st.st_mode) ? "a symbolic link" : "not a directory");
        return false;
    }
    FsrFd read(::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!read.valid()) {
        why = "cannot open [" + path + "]: " + std::strerror(errno);
        return false;
    }
    errno = 0;
    const btrfs_util_error err = btrfs_util_is_subvolume_fd(read.get());
    if (err != BTRFS_UTIL_OK) {
        why = failure(err, path);
        return false;
    }
    // The id comes from the fstat of the same object that was just confirmed as a subvolume, so it
    // cannot describe something else put under the name meanwhile.
    id = FsrSubvolumeId{st.st_dev, st.st_ino};
    out = std::move(read);
    return true;
}

bool FsrSubvolumeInfo(int fd, FsrSubvolume& out, std::string& why)
{
    struct btrfs_util_subvolume_info info;
    errno = 0;
    // Id 0 asks for the subvolume that contains fd, so a descriptor on a plain directory is
    // answered too, with the data of the subvolume around it.
    const btrfs_util_error err = btrfs_util_subvolume_info_fd(fd, 0, &info);
    if (err != BTRFS_UTIL_OK) {
        why = failure(err, "");
        return false;
    }
    out.id = info.id;
    out.uuid = uuidText(info.uuid);
    out.parentUuid = uuidText(info.parent_uuid);
    out.generation = info.generation;
    out.readOnly = (info.flags & 1) != 0;  // BTRFS_ROOT_SUBVOL_RDONLY
    return true;
}

// Asks only for the first subvolume below the one fd is in, which is enough to tell whether there
// are any. The return value says whether the question was answered; found carries the answer, and
// nested is set only when found is true.
bool FsrNestedSubvolume(int fd, bool& found, std::string& nested, std::string& why)
{
    struct btrfs_util_subvolume_iterator* it = nullptr;
    errno = 0;
    btrfs_util_error err = btrfs_util_create_subvolume_iterator_fd(fd, 0, 0, &it);
    if (err != BTRFS_UTIL_OK) {
        why = failure(err, "");
        return false;
    }
    char* name = nullptr;
    errno = 0;
    err = btrfs_util_subvolume_iterator_next(it, &name, nullptr);
    // Destroyed before the result is looked at, so every way out below is covered. The name is a
    // separate allocation that outlives the iterator and is freed here after copying.
    btrfs_util_destroy_subvolume_iterator(it);
    if (err == BTRFS_UTIL_ERROR_STOP_ITERATION) {
        found = false;
        return true;
    }
    if (err != BTRFS_UTIL_OK) {
        why = failure(err, "");
        return false;
    }
    found = true;
    nested = name != nullptr ? name : "";
    std::free(name);
    return true;
}

bool FsrMountId(int fd, uint64_t& id)
{
    struct statx sx;
    // The empty path makes statx describe fd itself. A kernel that does not know the mount id can
    // still succeed, so the returned mask has to be tested before the field is used.
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0 ||
        (sx.stx_mask & STATX_MNT_ID) == 0)
        return false;
    id = sx.stx_mnt_id;
    return true;
}

bool FsrCreateSnapshotAt(int source, const FsrHeldDir& dir, const std::string& leaf, bool readOnly, std::string& why)
{
    errno = 0;
    // Uses the readable descriptor of the directory, not the O_PATH one, since creating a snapshot
    // is an ioctl on the parent.
    const btrfs_util_error err = btrfs_util_create_snapshot_fd2(
        source, dir.read.get(), leaf.c_str(), readOnly ? BTRFS_UTIL_CREATE_SNAPSHOT_READ_ONLY : 0, nullptr, nullptr);
    if (err != BTRFS_UTIL_OK) {
        why = "cannot snapshot as " + failure(err, joined(dir.path, leaf));
        return false;
    }
    return true;
}

// Compares device and inode together. The inode alone says little, since btrfs subvolume roots all
// show inode 256; the device number is what differs between two of them. A link under the name
// does not match, as it is not followed.
bool FsrNameHolds(const FsrHeldDir& dir, const std::string& leaf, const FsrSubvolumeId& id)
{
    struct stat st;
    return ::fstatat(dir.at.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
           FsrSubvolumeId{st.st_dev, st.st_ino} == id;
}

bool FsrRenameSubvolumeAt(const FsrHeldDir& dir, const std::string& from, const std::string& to,
                          const FsrSubvolumeId& id, std::string& why)
{
    const std::string fromPath = joined(dir.path, from);
    const std::string toPath = joined(dir.path, to);
    if (!FsrNameHolds(dir, from, id)) {
        why = "cannot rename [" + fromPath + "]: it is no longer the subvolume that was checked";
        return false;
    }
    // RENAME_NOREPLACE makes an existing target an EEXIST error; a plain rename could silently
    // replace an empty directory of that name.
    if (::renameat2(dir.at.get(), from.c_str(), dir.at.get(), to.c_str(), RENAME_NOREPLACE) != 0) {
        why = "cannot rename [" + fromPath + "] to [" + toPath + "]: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool FsrDeleteSubvolumeAt(const FsrHeldDir& dir, const std::string& leaf, const FsrSubvolumeId& id,
                          std::string& why)
{
    const std::string path = joined(dir.path, leaf);
    if (!FsrNameHolds(dir, leaf, id)) {
        why = "cannot delete [" + path + "]: it is no longer the subvolume that was made or checked";
        return false;
    }
    errno = 0;
    // Flags of 0 mean no recursion: a subvolume that still has others nested in it is not deleted,
    // and the call fails.
    const btrfs_util_error err = btrfs_util_delete_subvolume_fd(dir.read.get(), leaf.c_str(), 0);
    if (err != BTRFS_UTIL_OK) {
        why = "cannot delete " + failure(err, path);
        return false;
    }
    return true;
}

// Every error counts as no, so a missing or unreadable path gives false just like a plain
// directory.
bool FsrIsSubvolume(const std::string& path)
{
    return btrfs_util_is_subvolume(path.c_str()) == BTRFS_UTIL_OK;
}

bool FsrSubvolumeInfo(const std::string& path, FsrSubvolume& out, std::string& why)
{
    errno = 0;
    // Needed because the descriptor form answers for the containing subvolume: without this test,
    // a plain directory /data/vol/dir would get the details of /data/vol.
    const btrfs_util_error err = btrfs_util_is_subvolume(path.c_str());
    if (err != BTRFS_UTIL_OK) {
        why = failure(err, path);
        return false;
    }
    const FsrFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        why = "cannot open [" + path + "]: " + std::strerror(errno);
        return false;
    }
    if (!FsrSubvolumeInfo(fd.get(), out, why)) {
        why += " [" + path + "]";
        return false;
    }
    return true;
}

// Climbs the path as text until a subvolume turns up: with a subvolume at /data/vol, the path
// /data/vol/a/b is tried, then /data/vol/a, then /data/vol, which becomes root. Only "not a
// subvolume" continues the climb; any other error ends it.
bool FsrContainingSubvolume(const std::string& path, std::string& root, std::string& why)
{
    std::string p = path;
    for (;;) {
        errno = 0;
        const btrfs_util_error err = btrfs_util_is_subvolume(p.c_str());
        if (err == BTRFS_UTIL_OK) {
            root = p;
            return true;
        }
        if (err != BTRFS_UTIL_ERROR_NOT_SUBVOLUME) {
            why = err == BTRFS_UTIL_ERROR_NOT_BTRFS ? "[" + path + "] is not on a btrfs file system"
                                                    : failure(err, p);
            return false;
        }
        if (p == "/") {
            why = "no subvolume holds [" + path + "]";
            return false;
        }
        const size_t slash = p.rfind('/');
        // For "/data" the last slash is at 0 and substr would give an empty path, so "/" is used.
        // A relative path without a slash goes there too, which ensures that the loop ends.
        p = slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
    }
}

// Deletes the subvolume the path names at the time of the call, without recursion;
// FsrDeleteSubvolumeAt is the form tied to an id.
bool FsrDeleteSubvolume(const std::string& path, std::string& why)
{
    errno = 0;
    const btrfs_util_error err = btrfs_util_delete_subvolume(path.c_str(), 0);
    if (err != BTRFS_UTIL_OK) {
        why = "cannot delete " + failure(err, path);
        return false;
    }
    return true;
}

void FsrRunCheckedHook()
{
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> g(g_hookLock);
        // The hook is copied under the lock and run without it, so it can itself call
        // FsrSetCheckedHook, and replacing it meanwhile does not disturb the running copy.
        hook = g_checkedHook;
    }
    if (hook)
        hook();
}

void FsrSetCheckedHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> g(g_hookLock);
    // An empty function removes the hook, as FsrRunCheckedHook then finds nothing to call.
    g_checkedHook = std::move(hook);
}
