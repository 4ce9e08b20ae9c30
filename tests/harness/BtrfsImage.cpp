/*
 * Builds a throwaway btrfs file system for one test and tears it down again. Make goes from
 * prerequisite checks to a temporary directory, an image file, mkfs and a loop mount, and only
 * then do Subvolume, Snapshot, ServerDataSubvolume and Listing have a file system to work in,
 * since they join their relative paths to m_mount. The destructor relies on m_mounted and m_dir,
 * so it also cleans up after a Make that stopped halfway. BackUpFromSnapshot stands apart: it runs
 * the archiving program and reads back the record it left.
 */
#include "harness/BtrfsImage.h"

#include "harness/MariaDbServer.h"
#include "platform/volumes/BtrfsVolumes.h"
#include "platform/volumes/SnapshotSets.h"
#include "tools/ProgramHarness.h"

#include <btrfsutil.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fsrtest {

namespace {

constexpr const char* kMkfs = "/sbin/mkfs.btrfs";
constexpr const char* kMount = "/bin/mount";

// True means only that a mount is worth trying: a machine with just /lib/modules passes too. If
// the kernel then refuses, the mount step in Make still reports the machine as unavailable.
bool btrfsKnown()
{
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line))
        if (line.find("btrfs") != std::string::npos)
            return true;
    // A module the kernel may load at the mount.
    return std::filesystem::exists("/sys/module/btrfs") || std::filesystem::exists("/lib/modules");
}

}  // namespace

BtrfsImage::~BtrfsImage()
{
    // The unmount has to come before remove_all, which would otherwise walk through the mount
    // point and delete inside the mounted file system. MNT_DETACH takes a busy mount out of the
    // directory tree at once, so the removal below finds an empty directory.
    if (m_mounted) {
        // Files a test made immutable would keep the directory; the image
        // goes with the directory anyway.
        if (::umount2(m_mount.c_str(), 0) != 0)
            ::umount2(m_mount.c_str(), MNT_DETACH);
    }
    if (!m_dir.empty()) {
        // With an error_code the removal reports failure instead of throwing, which a destructor
        // must not do.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
}

// The checks for root, tools, loop control and btrfs come first, so a skip for one of those leaves
// nothing on disk. From mkdtemp on, a failure sets unavailable to false, except a failed mount,
// which leaves it true. Call it once per object: a second call would replace m_dir, and the first
// directory would no longer be removed.
bool BtrfsImage::Make(std::string& why, bool& unavailable)
{
    unavailable = true;
    if (::geteuid() != 0) {
        why = "needs root (mkfs and mount)";
        return false;
    }
    if (::access(kMkfs, X_OK) != 0 || ::access(kMount, X_OK) != 0) {
        why = std::string(kMkfs) + " or " + kMount + " is missing (scripts/install-deps.sh installs btrfs-progs)";
        return false;
    }
    if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
        why = "no loop devices (/dev/loop-control)";
        return false;
    }
    if (!btrfsKnown()) {
        why = "the kernel has no btrfs";
        return false;
    }
    const char* tmp = ::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X in place, so the string must be
    // writable and holds the real name afterwards.
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fsr-btrfs.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        unavailable = false;
        why = "mkdtemp: " + std::string(std::strerror(errno));
        return false;
    }
    // Set as soon as the directory exists, so the destructor removes it whichever later step
    // fails.
    m_dir = tmpl;
    m_mount = m_dir + "/mnt";
    const std::string image = m_dir + "/image";
    if (::mkdir(m_mount.c_str(), 0755) != 0) {
        unavailable = false;
        why = "mkdir: " + std::string(std::strerror(errno));
        return false;
    }
    std::string out, err;
    int code = -1;
    // A sparse file of 512 MiB: room for a database server, its snapshot and
    // the old subvolume a revert deletes (btrfs frees it in the background).
    {
        const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // 512 << 20 is 536870912 bytes. ftruncate only sets the length, so blocks are taken as
        // btrfs writes them.
        const bool sized = fd >= 0 && ::ftruncate(fd, 512ll << 20) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!sized) {
            unavailable = false;
            why = "cannot make the image file: " + std::string(std::strerror(errno));
            return false;
        }
    }
    if (!MariaDbServer::Run({kMkfs, "-q", image}, out, err, code, 60, m_dir) || code != 0) {
        unavailable = false;
        why = "mkfs.btrfs failed (" + std::to_string(code) + "): " + err;
        return false;
    }
    if (!MariaDbServer::Run({kMount, "-o", "loop", image, m_mount}, out, err, code, 60, m_dir) || code != 0) {
        // A machine whose loop devices are all taken, or whose kernel
        // refuses the mount, cannot run these tests.
        why = "mount -o loop failed (" + std::to_string(code) + "): " + err;
        return false;
    }
    // Set only after a successful mount; the destructor unmounts nothing otherwise.
    m_mounted = true;
    unavailable = false;
    return true;
}

bool BtrfsImage::Subvolume(const std::string& rel, std::string& why) const
{
    const std::string path = m_mount + "/" + rel;
    // Cleared first because a library error need not come from a system call; the message then
    // doesn't show a stale errno.
    errno = 0;
    const btrfs_util_error e = btrfs_util_create_subvolume(path.c_str(), 0, nullptr, nullptr);
    if (e != BTRFS_UTIL_OK) {
        why = std::string(btrfs_util_strerror(e)) + " [" + path + "]: " + std::strerror(errno);
        return false;
    }
    return true;
}

// Without the flag the snapshot is writable. Subvolumes nested in the source are not carried
// along, as no recursive flag is passed.
bool BtrfsImage::Snapshot(const std::string& from, const std::string& to, bool readOnly, std::string& why) const
{
    const std::string source = m_mount + "/" + from;
    const std::string dest = m_mount + "/" + to;
    errno = 0;
    const btrfs_util_error e = btrfs_util_create_snapshot(
        source.c_str(), dest.c_str(), readOnly ? BTRFS_UTIL_CREATE_SNAPSHOT_READ_ONLY : 0, nullptr, nullptr);
    if (e != BTRFS_UTIL_OK) {
        why = std::string(btrfs_util_strerror(e)) + " [" + source + "] -> [" + dest + "]: " + std::strerror(errno);
        return false;
    }
    return true;
}

std::string BtrfsImage::ServerDataSubvolume(const std::string& rel, std::string& why) const
{
    // mkdtemp made the directory 0700. Mode 0711 lets another account pass through to a path it
    // knows, but not list the directory.
    if (::chmod(m_dir.c_str(), 0711) != 0) {
        why = "chmod [" + m_dir + "]: " + std::strerror(errno);
        return std::string();
    }
    if (!Subvolume(rel, why))
        return std::string();
    return m_mount + "/" + rel;
}

bool BackUpFromSnapshot(const Workplace& w, uint64_t id, int appType, const std::string& data, FsrSnapshotSet& set,
                        std::string& why)
{
    // Success needs three things: exit status 0, a readable store, and a set recorded under this
    // id. The last has its own message, because FsrReadSnapshotSet can succeed and still leave
    // found false. Use `set` only after true.
    const ProgramResult r = RunProgram("fsarchive",
                                       {"create", "--store", w.store(), "--id", std::to_string(id), "--app-type",
                                        std::to_string(appType), "--snapshot", data},
                                       w.settings());
    if (r.status != 0) {
        why = "fsarchive create ended with " + std::to_string(r.status) + ": " + r.out + r.err;
        return false;
    }
    bool found = false;
    if (!FsrReadSnapshotSet(w.store(), id, set, found, why))
        return false;
    if (!found) {
        why = "no snapshot set recorded for archive " + std::to_string(id);
        return false;
    }
    return true;
}

bool BtrfsImage::SetImmutable(const std::string& path, bool on)
{
    // O_NONBLOCK keeps the open from hanging when the path is a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        // The flags are read, changed in one bit and written back, so other attributes of the file
        // survive. Setting or clearing this bit needs CAP_LINUX_IMMUTABLE.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

std::vector<std::string> BtrfsImage::Listing() const
{
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(m_mount, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // symlink_status describes a link itself, so a link is listed by its bare name and its
        // target is not read.
        const auto st = it->symlink_status(ec);
        std::string kind = st.type() == std::filesystem::file_type::directory ? "/" : "";
        if (st.type() == std::filesystem::file_type::regular) {
            std::ifstream in(it->path());
            std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // Only the first 64 bytes enter the listing; a change further into a file doesn't show
            // in a comparison.
            kind = "=" + body.substr(0, 64);
        }
        // Cutting off the mount path leaves entries such as "/data/" for a directory and
        // "/data/f=hello" for a file.
        out.push_back(it->path().string().substr(m_mount.size()) + kind);
    }
    // Directory order is not defined, so two listings compare equal only once sorted.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace fsrtest
