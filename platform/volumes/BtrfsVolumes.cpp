#include "platform/volumes/BtrfsVolumes.h"

#include <btrfsutil.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::string uuidText(const uint8_t (&u)[16])
{
    bool zero = true;
    for (uint8_t b : u)
        zero = zero && b == 0;
    if (zero)
        return std::string();
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
                  u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return text;
}

// The library's words, and the system's when a call failed underneath.
std::string failure(btrfs_util_error err, const std::string& path)
{
    std::string text = std::string(btrfs_util_strerror(err)) + " [" + path + "]";
    if (errno != 0)
        text += ": " + std::string(std::strerror(errno));
    return text;
}

}  // namespace

bool FsrIsSubvolume(const std::string& path)
{
    return btrfs_util_is_subvolume(path.c_str()) == BTRFS_UTIL_OK;
}

bool FsrSubvolumeInfo(const std::string& path, FsrSubvolume& out, std::string& why)
{
    errno = 0;
    btrfs_util_error err = btrfs_util_is_subvolume(path.c_str());
    if (err != BTRFS_UTIL_OK) {
        why = failure(err, path);
        return false;
    }
    struct btrfs_util_subvolume_info info;
    errno = 0;
    err = btrfs_util_subvolume_info(path.c_str(), 0, &info);
    if (err != BTRFS_UTIL_OK) {
        why = failure(err, path);
        return false;
    }
    out.id = info.id;
    out.uuid = uuidText(info.uuid);
    out.parentUuid = uuidText(info.parent_uuid);
    out.generation = info.generation;
    out.readOnly = (info.flags & 1) != 0;  // BTRFS_ROOT_SUBVOL_RDONLY
    return true;
}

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
        p = slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
    }
}

bool FsrCreateSnapshot(const std::string& source, const std::string& dest, bool readOnly, std::string& why)
{
    errno = 0;
    const btrfs_util_error err = btrfs_util_create_snapshot(
        source.c_str(), dest.c_str(), readOnly ? BTRFS_UTIL_CREATE_SNAPSHOT_READ_ONLY : 0, nullptr, nullptr);
    if (err != BTRFS_UTIL_OK) {
        why = "cannot snapshot [" + source + "] as " + failure(err, dest);
        return false;
    }
    return true;
}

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

bool FsrNestedSubvolume(const std::string& path, bool& found, std::string& nested, std::string& why)
{
    struct btrfs_util_subvolume_iterator* it = nullptr;
    errno = 0;
    btrfs_util_error err = btrfs_util_create_subvolume_iterator(path.c_str(), 0, 0, &it);
    if (err != BTRFS_UTIL_OK) {
        why = failure(err, path);
        return false;
    }
    char* name = nullptr;
    errno = 0;
    err = btrfs_util_subvolume_iterator_next(it, &name, nullptr);
    btrfs_util_destroy_subvolume_iterator(it);
    if (err == BTRFS_UTIL_ERROR_STOP_ITERATION) {
        found = false;
        return true;
    }
    if (err != BTRFS_UTIL_OK) {
        why = failure(err, path);
        return false;
    }
    found = true;
    nested = name != nullptr ? name : "";
    std::free(name);
    return true;
}

bool FsrMountId(const std::string& path, uint64_t& id)
{
    struct statx sx;
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0 ||
        (sx.stx_mask & STATX_MNT_ID) == 0)
        return false;
    id = sx.stx_mnt_id;
    return true;
}
