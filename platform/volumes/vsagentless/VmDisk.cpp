/*
 * Opens a raw disk image for one job and mounts the file system in it below a private folder of
 * the agent. VmDisk::open first clears what ended jobs left behind, then checks and locks the
 * image, makes the job's folder, attaches a loop device, writes a record, checks the file system
 * and mounts it. Each step relies on the one before, and close() undoes them in reverse, also
 * after a failure half way. Locks connect the jobs: one on the private directory guards making and
 * cleaning folders, and one on each record shows that its job is alive.
 */
#include "platform/volumes/vsagentless/VmDisk.h"

#include "platform/host/ZbTrustedFile.h"
#include "platform/records/LogWriter.h"
#include "platform/records/OwnJson.h"
#include "platform/records/ZBPlatformInfo.h"
#include "platform/volumes/VSAgentlessRestoreToVM.h"
#include "platform/volumes/vsagentless/GuestCheck.h"
#include "platform/volumes/vsagentless/PartitionTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Bounds the recursion of removeTreeAt; a deeper tree fails with ELOOP.
constexpr int kMaxTreeDepth = 4096;

std::string errText(int e)
{
    return std::strerror(e);
}

// A mounted file system has another device number than the directory above it. A link is not a
// directory to lstat, and it and a missing path count as not mounted.
bool isMountPoint(const std::string& path)
{
    struct stat here, parent;
    if (::lstat(path.c_str(), &here) != 0 || !S_ISDIR(here.st_mode))
        return false;
    if (::lstat((path + "/..").c_str(), &parent) != 0)
        return false;
    return here.st_dev != parent.st_dev;
}

void unmount(const std::string& path)
{
    // A busy mount is tried again for about two seconds, 40 times 50 ms. Other errors will not
    // pass by waiting and end the loop at once.
    for (int i = 0; i < 40; ++i) {
        if (::umount2(path.c_str(), UMOUNT_NOFOLLOW) == 0)
            return;
        if (errno != EBUSY)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Something still holds a file of the guest: the mount is taken out of
    // the tree now and goes when that is closed.
    FSR_LOG(-1, "Guest [%s] is busy (%s); detaching it", path.c_str(), errText(errno).c_str());
    if (::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0)
        FSR_LOG(-1, "Cannot unmount guest [%s]: %s", path.c_str(), errText(errno).c_str());
}

// An unattached device fails the ioctl and so counts as not serving. The image is compared by
// device and inode, since its name could by now belong to another file.
bool servesImage(int fd, dev_t dev, ino_t ino)
{
    loop_info64 info{};
    return ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0 && info.lo_device == dev && info.lo_inode == ino;
}

// Detaches loop device `number` when it still serves the image `dev`/`ino`,
// and waits until it no longer does: the kernel lets a device go once its
// last user has closed it.
void detachLoop(int number, dev_t dev, ino_t ino)
{
    const std::string path = "/dev/loop" + std::to_string(number);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    // The test comes first because the number may have gone to another program's image since it
    // was noted. ENXIO means that the device is already free.
    if (servesImage(fd, dev, ino) && ::ioctl(fd, LOOP_CLR_FD, 0) != 0 && errno != ENXIO)
        FSR_LOG(-1, "Cannot detach [%s]: %s", path.c_str(), errText(errno).c_str());
    ::close(fd);
    // Waits up to about three seconds, 150 times 20 ms. Each probe is closed before the pause, or
    // it would itself be the user that keeps the device attached.
    for (int wait = 0; wait < 150; ++wait) {
        const int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const bool still = probe >= 0 && servesImage(probe, dev, ino);
        if (probe >= 0)
            ::close(probe);
        if (!still)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FSR_LOG(-1, "[%s] still serves the image", path.c_str());
}

// Removes `name` below `dirfd` and everything in it, from the leaves up, without following links.
// A missing name counts as removed. After a failure the other entries are still tried, but the
// directory stays and the result is -1.
int removeTreeAt(int dirfd, const char* name, dev_t dev, int depth)
{
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(dirfd, name, 0);
    // Never into another file system: a guest still mounted stays whole.
    if (st.st_dev != dev) {
        errno = EXDEV;
        return -1;
    }
    if (depth > kMaxTreeDepth) {
        errno = ELOOP;
        return -1;
    }
    const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return -1;
    }
    // The names are collected before the first removal, because deleting entries while reading a
    // directory may make readdir miss some.
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    int rc = 0;
    for (const std::string& n : names)
        if (removeTreeAt(::dirfd(d), n.c_str(), dev, depth + 1) != 0)
            rc = -1;
    ::closedir(d);
    if (rc != 0)
        return -1;
    return ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

// What the record of a job says; `readable` false when it cannot be read
// as one (an older form, or a job that ended before writing it).
struct Record {
    bool readable = false;
    int loop = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Reading stops at this size, so a damaged record cannot fill the memory.
constexpr size_t kMaxRecord = 64 * 1024;

// Reads a record from the descriptor's current position. `readable` becomes true only when the
// image name and all three numbers have been accepted, so cleanStale does not act on a half-read
// record.
Record readRecord(int fd)
{
    Record out;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || text.size() + static_cast<size_t>(n) > kMaxRecord)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    nlohmann::json doc;
    std::string problem;
    if (!FsrParseOwnJson(text, doc, problem) || !doc.is_object())
        return out;
    const auto image = doc.find("image");
    std::string why;
    if (image == doc.end() || !image->is_string() || !ZbVmImageNameUsable(image->get<std::string>(), why))
        return out;
    uint64_t dev = 0;
    uint64_t ino = 0;
    int loop = -1;
    if (!FsrTakeJsonInteger(doc, "device", dev, problem) || !FsrTakeJsonInteger(doc, "inode", ino, problem) ||
        !FsrTakeJsonInteger(doc, "loop", loop, problem))
        return out;
    out.readable = true;
    out.loop = loop;
    out.dev = static_cast<dev_t>(dev);
    out.ino = static_cast<ino_t>(ino);
    return out;
}

// The account besides root whose images may be written into:
// "[VSAgentless] sImageOwner", 0 when it is not set.
bool trustedImageOwner(uid_t& uid, std::string& why)
{
    uid = 0;
    std::string name;
    if (!ZBPlatformInfo::getString("VSAgentless", "sImageOwner", name) || name.empty())
        return true;
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // A configured but unknown account is an error and does not fall back to root alone, so a
    // misspelt setting is noticed.
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        why = "the account [" + name + "] of setting [VSAgentless] sImageOwner is not known here";
        return false;
    }
    uid = pw.pw_uid;
    return true;
}

// The loop device that already serves the image, if any ("" when none).
std::string attachedElsewhere(dev_t dev, ino_t ino)
{
    std::string found;
    DIR* d = ::opendir("/sys/block");
    if (d == nullptr)
        return found;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, "loop", 4) != 0)
            continue;
        const int fd = ::open((std::string("/dev/") + e->d_name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            continue;
        const bool same = servesImage(fd, dev, ino);
        ::close(fd);
        if (same) {
            found = std::string("/dev/") + e->d_name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

}  // namespace

// Splits the path at its last slash and works from the parent's descriptor: "/x/job-7-41" becomes
// "/x" and "job-7-41". A path without a slash, or ending in one, is refused. The parent's device
// number is the limit for the whole tree, so a file system mounted at or below the path is not
// entered and the call fails instead.
int VmRemoveTree(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size())
        return -1;
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    struct stat st;
    int rc = -1;
    if (::fstat(fd, &st) == 0)
        rc = removeTreeAt(fd, path.c_str() + slash + 1, st.st_dev, 0);
    ::close(fd);
    return rc;
}

VmDisk::~VmDisk()
{
    close();
}

std::string VmDisk::privateDirectory(std::string& why)
{
    const std::string agent = ZBPI_Base::getAgentDirectory();
    if (agent.empty() || !ZBPI_Base::createDirectories(agent)) {
        why = "no agent directory";
        return std::string();
    }
    const std::string dir = agent + "/vmrestore";
    // An existing directory is accepted here and examined below through its descriptor: it must
    // belong to this user, and a wider mode is set back to 0700.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot make [" + dir + "]: " + errText(errno);
        return std::string();
    }
    // The mount points of guests live here: a directory of another user, or
    // a link, would let someone else reach or move them.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() ||
        ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)) {
        if (fd >= 0)
            ::close(fd);
        why = "[" + dir + "] is not a private directory of this agent";
        return std::string();
    }
    ::close(fd);
    return dir;
}

// Removes the folders of jobs that no longer run and returns how many it dealt with, including
// those it could not remove completely. Without access to the directory it returns 0.
int VmDisk::cleanStale(const std::string& privateDir)
{
    const int dirFd = ::open(privateDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0)
        return 0;
    // Folders are made under this lock (makeFolder): none is seen half made,
    // before its job holds its record.
    while (::flock(dirFd, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::vector<std::string> folders;
    // The listing gets a duplicate, because closedir closes its descriptor. The lock stays, since
    // dirFd still refers to the same open directory.
    if (DIR* d = ::fdopendir(::dup(dirFd))) {
        while (struct dirent* e = ::readdir(d))
            if (std::strncmp(e->d_name, "job-", 4) == 0)
                folders.emplace_back(e->d_name);
        ::closedir(d);
    }
    int cleaned = 0;
    for (const std::string& name : folders) {
        const std::string folder = privateDir + "/" + name;
        const int recordFd =
            ::open((folder + "/record").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        Record record;
        if (recordFd >= 0 && ::fstat(recordFd, &st) == 0 && S_ISREG(st.st_mode)) {
            // Its job holds it while it lives, stopped or not.
            if (::flock(recordFd, LOCK_EX | LOCK_NB) != 0) {
                ::close(recordFd);
                continue;
            }
            record = readRecord(recordFd);
        }
        FSR_LOG(0, "Cleaning the folder [%s] of an ended job", folder.c_str());
        const std::string guest = folder + "/guest";
        // The order matters: the mount uses the loop device, and the tree cannot be removed while
        // a guest is mounted in it.
        if (isMountPoint(guest))
            unmount(guest);
        if (record.readable && record.loop >= 0)
            detachLoop(record.loop, record.dev, record.ino);
        if (VmRemoveTree(folder) != 0)
            FSR_LOG(-1, "Cannot remove [%s]: %s", folder.c_str(), errText(errno).c_str());
        if (recordFd >= 0)
            ::close(recordFd);
        ++cleaned;
    }
    ::flock(dirFd, LOCK_UN);
    ::close(dirFd);
    return cleaned;
}

// Returns true with the guest mounted, or false with `why` set and everything taken back by
// close(). An image already open in this object is closed first.
bool VmDisk::open(const std::string& image, uint32_t partition, long long jobId, std::string& why)
{
    close();
    m_image = image;
    m_partition = partition;
    if (::geteuid() != 0) {
        why = "a disk image is mounted by root only";
        return false;
    }
    uid_t alsoTrusted = 0;
    if (!ZbVmImageNameUsable(image, why) || !trustedImageOwner(alsoTrusted, why))
        return false;
    const std::string priv = privateDirectory(why);
    if (priv.empty())
        return false;
    // Must come before openImage: a loop device left by an ended job would still serve the image,
    // and attachedElsewhere would report it as in use.
    cleanStale(priv);

    // The record follows attach because it contains the loop number. If the process dies between
    // the two, the autoclear flag still lets the device go.
    if (!openImage(alsoTrusted, why) || !makeFolder(priv, jobId, why) || !attach(why) || !writeRecord(jobId, why)) {
        close();
        return false;
    }
    std::string type;
    if (!checkGuest(type, why) || !mountGuest(type, why)) {
        close();
        return false;
    }
    return true;
}

// Opens the image for writing and makes sure that nobody else uses it. Three tests follow each
// other: an flock against other jobs, a byte-range lock against other programs, and a search for a
// loop device that already serves the file.
bool VmDisk::openImage(uid_t alsoTrusted, std::string& why)
{
    // Nothing at the name is opened for reading or writing (a device, a
    // FIFO) before its descriptor shows a plain file root may write into.
    const int held = ZbTrustedFile::openOwnedFile(m_image, "image", alsoTrusted, why);
    if (held < 0)
        return false;
    struct stat checked;
    const bool ok = ::fstat(held, &checked) == 0;
    // Opening through /proc reaches the file behind the checked descriptor without using its name
    // again. The comparison of device and inode below confirms it.
    if (ok)
        m_imageFd = ::open(("/proc/self/fd/" + std::to_string(held)).c_str(),
                           O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    const int e = errno;
    ::close(held);
    struct stat st;
    if (!ok || m_imageFd < 0) {
        why = "cannot open the image [" + m_image + "]: " + errText(e);
        return false;
    }
    if (::fstat(m_imageFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != checked.st_dev ||
        st.st_ino != checked.st_ino) {
        why = "the image [" + m_image + "] is not the file that was checked";
        return false;
    }
    m_imageDev = st.st_dev;
    m_imageIno = st.st_ino;
    if (::flock(m_imageFd, LOCK_EX | LOCK_NB) != 0) {
        why = "the image [" + m_image + "] is in use by another job";
        return false;
    }
    // A hypervisor holds its disks with byte-range locks, which an flock
    // does not meet: a running machine's disk is busy.
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    if (::fcntl(m_imageFd, F_OFD_SETLK, &range) != 0) {
        why = errno == EAGAIN || errno == EACCES
                  ? "the image [" + m_image + "] is in use: another program holds a lock on it"
                  : "cannot lock the image [" + m_image + "]: " + errText(errno);
        return false;
    }
    const std::string other = attachedElsewhere(m_imageDev, m_imageIno);
    if (!other.empty()) {
        why = "the image [" + m_image + "] is in use: it is attached to " + other;
        return false;
    }
    return true;
}

bool VmDisk::makeFolder(const std::string& privateDir, long long jobId, std::string& why)
{
    const int dirFd = ::open(privateDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
        why = "cannot open [" + privateDir + "]: " + errText(errno);
        return false;
    }
    // The folder and its held record appear together to a cleaner.
    while (::flock(dirFd, LOCK_EX) != 0 && errno == EINTR) {
    }
    // Job 7 in process 41 gets "job-7-41". Process ids are used again, so a folder of that name
    // may be left over and is removed first.
    const std::string folder = privateDir + "/job-" + std::to_string(jobId) + "-" + std::to_string(::getpid());
    VmRemoveTree(folder);
    bool ok = ::mkdir(folder.c_str(), 0700) == 0;
    // Noted as soon as the folder exists, so that close() removes it when a later step fails.
    if (ok)
        m_folder = folder;
    ok = ok && ::mkdir((folder + "/guest").c_str(), 0700) == 0;
    if (ok)
        m_recordFd = ::open((folder + "/record").c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    ok = ok && m_recordFd >= 0 && ::flock(m_recordFd, LOCK_EX | LOCK_NB) == 0;
    if (!ok)
        why = "cannot make the folder [" + folder + "]: " + errText(errno);
    ::flock(dirFd, LOCK_UN);
    ::close(dirFd);
    m_mountPoint = folder + "/guest";
    return ok;
}

bool VmDisk::writeRecord(long long jobId, std::string& why)
{
    const nlohmann::json record = {{"process", ::getpid()}, {"job", jobId},       {"image", m_image},
                                   {"device", m_imageDev},  {"inode", m_imageIno}, {"loop", m_loopNumber}};
    // An image path need not be valid UTF-8, and dump would throw on such bytes by default; they
    // are replaced instead.
    const std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // Written once, in place: the lock the job holds is on this file.
    if (::pwrite(m_recordFd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        ::fsync(m_recordFd) != 0) {
        why = "cannot write the job's record in [" + m_folder + "]: " + errText(errno);
        return false;
    }
    return true;
}

bool VmDisk::attach(std::string& why)
{
    uint64_t offset = 0;
    uint64_t size = 0;
    struct stat st;
    if (::fstat(m_imageFd, &st) != 0) {
        why = "cannot examine the image [" + m_image + "]: " + errText(errno);
        return false;
    }
    // Partition 0 means the whole image. Offset and size then stay 0, and a size limit of 0 is no
    // limit to the loop driver. A partition that starts at sector 2048 gives the offset 2048 * 512
    // = 1048576.
    if (m_partition != 0 &&
        !VmPartitionRange(m_imageFd, m_partition, static_cast<uint64_t>(st.st_size), offset, size, why)) {
        why = "the image [" + m_image + "] has " + why;
        return false;
    }
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        why = "no loop devices here: " + errText(errno);
        return false;
    }
    // Asking for a free number does not reserve it, so another program can take the device first.
    // After EBUSY a new number is requested, up to 16 times.
    for (int attempt = 0; attempt < 16 && m_loopFd < 0; ++attempt) {
        const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            why = "no free loop device: " + errText(errno);
            break;
        }
        const std::string path = "/dev/loop" + std::to_string(number);
        int fd = -1;
        // The node of a newly made device can appear a little later, so a missing one is waited
        // for, up to one second, 50 times 20 ms.
        for (int wait = 0; wait < 50 && fd < 0; ++wait) {
            fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            else if (fd < 0)
                break;
        }
        if (fd < 0) {
            why = "cannot open " + path + ": " + errText(errno);
            continue;
        }
        loop_config config{};
        config.fd = static_cast<uint32_t>(m_imageFd);
        // Autoclear: the device goes with its last user, even when this
        // process does not live to detach it. A partition is attached alone.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        config.info.lo_offset = offset;
        config.info.lo_sizelimit = size;
        // Copies at most LO_NAME_SIZE - 1 bytes into a zeroed structure, so a long name is cut but
        // still ends in a zero.
        std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), m_image.c_str(), LO_NAME_SIZE - 1);
        if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            // The descriptor stays open until close(). Until the mount holds the device, it is the
            // user that keeps autoclear from letting it go.
            m_loopFd = fd;
            m_loopNumber = number;
            break;
        }
        const int e = errno;
        ::close(fd);
        // Another program took the device between the two calls.
        if (e == EBUSY)
            continue;
        why = "cannot attach the image to " + path + ": " + errText(e);
        break;
    }
    ::close(control);
    if (m_loopFd < 0) {
        if (why.empty())
            why = "no free loop device";
        return false;
    }
    m_device = "/dev/loop" + std::to_string(m_loopNumber);
    return true;
}

bool VmDisk::checkGuest(std::string& type, std::string& why)
{
    // Read through the loop device, so that offset 0 is the start of the chosen partition and not
    // of the image.
    type = VmFileSystemOf(m_loopFd);
    if (type.empty()) {
        why = "the image [" + m_image + "] holds no ext4, xfs or btrfs file system" +
              (m_partition != 0 ? " in partition " + std::to_string(m_partition) : std::string());
        return false;
    }
    std::string finding;
    // Runs before the mount, while the file system is not in use and the kernel has not yet read
    // it.
    if (!VmCheckFileSystem(type, m_device, finding)) {
        why = "the " + type + " file system of the image [" + m_image + "] did not pass its check: " + finding;
        return false;
    }
    return true;
}

bool VmDisk::mountGuest(const std::string& type, std::string& why)
{
    // Set-id programs and device nodes of the guest have no effect on this host while it is
    // mounted, though they can still be restored into it.
    if (::mount(m_device.c_str(), m_mountPoint.c_str(), type.c_str(), MS_NOSUID | MS_NODEV, nullptr) != 0) {
        why = "the " + type + " file system of " + m_device + " cannot be mounted: " + errText(errno);
        return false;
    }
    // Set before the root is opened, so that close() unmounts when that fails.
    m_mounted = true;
    FSR_LOG(0, "Mounted %s [%s] of image [%s] on [%s]", type.c_str(), m_device.c_str(), m_image.c_str(),
            m_mountPoint.c_str());
    m_rootFd = ::open(m_mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (m_rootFd < 0) {
        why = "cannot open the guest's root: " + errText(errno);
        return false;
    }
    return true;
}

// Undoes open() in reverse and resets each member as it goes, so it can run after a partial open
// and more than once. The destructor and a new open() both call it.
void VmDisk::close()
{
    if (m_rootFd >= 0) {
        // Writes the restored data out while the guest is still reachable, so that a failure is
        // logged. The descriptor is closed next because it would keep the mount busy.
        if (::syncfs(m_rootFd) != 0)
            FSR_LOG(-1, "Cannot sync the guest of image [%s]: %s", m_image.c_str(), errText(errno).c_str());
        ::close(m_rootFd);
        m_rootFd = -1;
    }
    if (m_mounted) {
        unmount(m_mountPoint);
        m_mounted = false;
        FSR_LOG(0, "Unmounted the guest of image [%s]", m_image.c_str());
    }
    // This object's own descriptor goes first; detachLoop waits for the last user to close the
    // device and would otherwise wait for this one.
    if (m_loopFd >= 0) {
        ::close(m_loopFd);
        m_loopFd = -1;
        detachLoop(m_loopNumber, m_imageDev, m_imageIno);
        m_loopNumber = -1;
    }
    // The record stays locked while the folder is removed, so a cleaner in another process does
    // not take the job for an ended one.
    if (!m_folder.empty()) {
        if (VmRemoveTree(m_folder) != 0)
            FSR_LOG(-1, "Cannot remove [%s]: %s", m_folder.c_str(), errText(errno).c_str());
        m_folder.clear();
    }
    // The folder is gone: its record need not be held.
    if (m_recordFd >= 0) {
        ::close(m_recordFd);
        m_recordFd = -1;
    }
    // Closing the image releases its lock, last.
    if (m_imageFd >= 0) {
        ::close(m_imageFd);
        m_imageFd = -1;
    }
}
