#include "platform/volumes/vsagentless/VmDisk.h"

#include "platform/records/LogWriter.h"
#include "platform/records/ZBPlatformInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace {

constexpr int kMaxTreeDepth = 4096;

std::string errText(int e)
{
    return std::strerror(e);
}

// Field 22 of /proc/<pid>/stat: tells a live process from a later one that
// got the same id.
unsigned long long processStart(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text))
        return 0;
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    // Field 3 (the state) is the first after the name; 22 is the 20th after it.
    for (int i = 3; i <= 22; ++i) {
        if (!(fields >> field))
            return 0;
    }
    return std::strtoull(field.c_str(), nullptr, 10);
}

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
    if (servesImage(fd, dev, ino) && ::ioctl(fd, LOOP_CLR_FD, 0) != 0 && errno != ENXIO)
        FSR_LOG(-1, "Cannot detach [%s]: %s", path.c_str(), errText(errno).c_str());
    ::close(fd);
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

std::map<std::string, std::string> readRecord(const std::string& path)
{
    std::map<std::string, std::string> out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0)
        return out;
    std::istringstream lines(std::string(buffer, static_cast<size_t>(n)));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// The file system a device holds, from its superblock; empty when unknown.
std::string fileSystemOf(const std::string& device)
{
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    unsigned char ext[2] = {0, 0};
    char xfs[4] = {0};
    char btrfs[8] = {0};
    std::string type;
    if (::pread(fd, ext, sizeof ext, 1024 + 56) == 2 && ext[0] == 0x53 && ext[1] == 0xEF)
        type = "ext4";
    else if (::pread(fd, xfs, sizeof xfs, 0) == 4 && std::memcmp(xfs, "XFSB", 4) == 0)
        type = "xfs";
    else if (::pread(fd, btrfs, sizeof btrfs, 65536 + 64) == 8 && std::memcmp(btrfs, "_BHRfS_M", 8) == 0)
        type = "btrfs";
    ::close(fd);
    return type;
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

uint64_t le(const unsigned char* p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// Where partition `number` lies in the image, from its DOS or GPT table
// (512-byte sectors, the table of a raw image). Read here rather than by the
// kernel, which need not know either table.
bool partitionRange(int fd, uint32_t number, uint64_t imageSize, uint64_t& offset, uint64_t& size,
                    std::string& why)
{
    unsigned char mbr[512];
    if (::pread(fd, mbr, sizeof mbr, 0) != static_cast<ssize_t>(sizeof mbr) || mbr[510] != 0x55 ||
        mbr[511] != 0xAA) {
        why = "no partition table";
        return false;
    }
    bool gpt = false;
    for (int i = 0; i < 4; ++i)
        gpt = gpt || mbr[446 + 16 * i + 4] == 0xEE;
    if (!gpt) {
        if (number < 1 || number > 4) {
            why = "no partition " + std::to_string(number) + " (only the four primary ones are read)";
            return false;
        }
        const unsigned char* e = mbr + 446 + 16 * (number - 1);
        offset = le(e + 8, 4) * 512;
        size = le(e + 12, 4) * 512;
        if (e[4] == 0 || size == 0) {
            why = "no partition " + std::to_string(number);
            return false;
        }
    } else {
        unsigned char header[512];
        if (::pread(fd, header, sizeof header, 512) != static_cast<ssize_t>(sizeof header) ||
            std::memcmp(header, "EFI PART", 8) != 0) {
            why = "a damaged GPT header";
            return false;
        }
        const uint64_t entries = le(header + 72, 8);
        const uint64_t count = le(header + 80, 4);
        const uint64_t entrySize = le(header + 84, 4);
        unsigned char entry[128];
        if (number < 1 || number > count || entrySize < sizeof entry || entrySize > 4096 ||
            ::pread(fd, entry, sizeof entry, static_cast<off_t>(entries * 512 + (number - 1) * entrySize)) !=
                static_cast<ssize_t>(sizeof entry)) {
            why = "no partition " + std::to_string(number);
            return false;
        }
        static const unsigned char unused[16] = {0};
        const uint64_t first = le(entry + 32, 8);
        const uint64_t last = le(entry + 40, 8);
        if (std::memcmp(entry, unused, sizeof unused) == 0 || last < first) {
            why = "no partition " + std::to_string(number);
            return false;
        }
        offset = first * 512;
        size = (last - first + 1) * 512;
    }
    if (offset == 0 || offset > imageSize || size > imageSize - offset) {
        why = "partition " + std::to_string(number) + " lies beyond the image";
        return false;
    }
    return true;
}

}  // namespace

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

int VmDisk::cleanStale(const std::string& privateDir)
{
    DIR* d = ::opendir(privateDir.c_str());
    if (d == nullptr)
        return 0;
    std::vector<std::string> folders;
    while (struct dirent* e = ::readdir(d))
        if (std::strncmp(e->d_name, "job-", 4) == 0)
            folders.emplace_back(e->d_name);
    ::closedir(d);
    int cleaned = 0;
    for (const std::string& name : folders) {
        // job-<job id>-<process id>
        const size_t dash = name.rfind('-');
        const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str() + dash + 1, nullptr, 10));
        const std::string folder = privateDir + "/" + name;
        std::map<std::string, std::string> record = readRecord(folder + "/record");
        const unsigned long long start =
            record.count("start") ? std::strtoull(record["start"].c_str(), nullptr, 10) : 0;
        if (pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM)) {
            // A live process of that id: its job, unless the id was reused.
            const unsigned long long now = processStart(pid);
            if (start == 0 || now == start)
                continue;
        }
        FSR_LOG(0, "Cleaning the folder [%s] of an ended job", folder.c_str());
        const std::string guest = folder + "/guest";
        if (isMountPoint(guest))
            unmount(guest);
        if (record.count("loop") && record.count("dev") && record.count("ino"))
            detachLoop(std::atoi(record["loop"].c_str()),
                       static_cast<dev_t>(std::strtoull(record["dev"].c_str(), nullptr, 10)),
                       static_cast<ino_t>(std::strtoull(record["ino"].c_str(), nullptr, 10)));
        if (VmRemoveTree(folder) != 0)
            FSR_LOG(-1, "Cannot remove [%s]: %s", folder.c_str(), errText(errno).c_str());
        ++cleaned;
    }
    return cleaned;
}

bool VmDisk::open(const std::string& image, uint32_t partition, long long jobId, std::string& why)
{
    close();
    m_image = image;
    m_partition = partition;
    if (::geteuid() != 0) {
        why = "a disk image is mounted by root only";
        return false;
    }
    const std::string priv = privateDirectory(why);
    if (priv.empty())
        return false;
    cleanStale(priv);

    // O_NONBLOCK: a FIFO at the name must not hold the job up; it is refused below.
    m_imageFd = ::open(image.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (m_imageFd < 0) {
        why = errno == ELOOP ? "the image [" + image + "] is a symbolic link"
                             : "cannot open the image [" + image + "]: " + errText(errno);
        return false;
    }
    struct stat st;
    if (::fstat(m_imageFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "the image [" + image + "] is not a regular file";
        close();
        return false;
    }
    m_imageDev = st.st_dev;
    m_imageIno = st.st_ino;
    if (::flock(m_imageFd, LOCK_EX | LOCK_NB) != 0) {
        why = "the image [" + image + "] is in use by another job";
        close();
        return false;
    }
    const std::string other = attachedElsewhere(m_imageDev, m_imageIno);
    if (!other.empty()) {
        why = "the image [" + image + "] is in use: it is attached to " + other;
        close();
        return false;
    }

    m_folder = priv + "/job-" + std::to_string(jobId) + "-" + std::to_string(::getpid());
    VmRemoveTree(m_folder);
    m_mountPoint = m_folder + "/guest";
    if (::mkdir(m_folder.c_str(), 0700) != 0 || ::mkdir(m_mountPoint.c_str(), 0700) != 0) {
        why = "cannot make the folder [" + m_folder + "]: " + errText(errno);
        close();
        return false;
    }
    if (!writeRecord(why) || !attach(why) || !writeRecord(why) || !mountGuest(why)) {
        close();
        return false;
    }
    return true;
}

bool VmDisk::writeRecord(std::string& why)
{
    std::string text = "pid=" + std::to_string(::getpid()) + "\nstart=" + std::to_string(processStart(::getpid())) +
                       "\nimage=" + m_image + "\ndev=" + std::to_string(m_imageDev) +
                       "\nino=" + std::to_string(m_imageIno) + "\n";
    if (m_loopNumber >= 0)
        text += "loop=" + std::to_string(m_loopNumber) + "\n";
    const std::string tmp = m_folder + "/record.new";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                    ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!ok || ::rename(tmp.c_str(), (m_folder + "/record").c_str()) != 0) {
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
    if (m_partition != 0 && !partitionRange(m_imageFd, m_partition, static_cast<uint64_t>(st.st_size), offset, size,
                                            why)) {
        why = "the image [" + m_image + "] has " + why;
        return false;
    }
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        why = "no loop devices here: " + errText(errno);
        return false;
    }
    for (int attempt = 0; attempt < 16 && m_loopFd < 0; ++attempt) {
        const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            why = "no free loop device: " + errText(errno);
            break;
        }
        const std::string path = "/dev/loop" + std::to_string(number);
        int fd = -1;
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
        std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), m_image.c_str(), LO_NAME_SIZE - 1);
        if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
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

bool VmDisk::mountGuest(std::string& why)
{
    std::vector<std::string> types;
    const std::string known = fileSystemOf(m_device);
    if (!known.empty())
        types.push_back(known);
    else
        types = {"ext4", "xfs", "btrfs"};
    int e = 0;
    for (const std::string& type : types) {
        if (::mount(m_device.c_str(), m_mountPoint.c_str(), type.c_str(), MS_NOSUID | MS_NODEV, nullptr) == 0) {
            m_mounted = true;
            FSR_LOG(0, "Mounted %s [%s] of image [%s] on [%s]", type.c_str(), m_device.c_str(), m_image.c_str(),
                    m_mountPoint.c_str());
            break;
        }
        e = errno;
    }
    if (!m_mounted) {
        why = "no ext4, xfs or btrfs file system could be mounted from " + m_device + ": " + errText(e);
        return false;
    }
    m_rootFd = ::open(m_mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (m_rootFd < 0) {
        why = "cannot open the guest's root: " + errText(errno);
        return false;
    }
    return true;
}

void VmDisk::close()
{
    if (m_rootFd >= 0) {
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
    if (m_loopFd >= 0) {
        ::close(m_loopFd);
        m_loopFd = -1;
        detachLoop(m_loopNumber, m_imageDev, m_imageIno);
        m_loopNumber = -1;
    }
    if (!m_folder.empty()) {
        if (VmRemoveTree(m_folder) != 0)
            FSR_LOG(-1, "Cannot remove [%s]: %s", m_folder.c_str(), errText(errno).c_str());
        m_folder.clear();
    }
    // Closing the image releases its lock, last.
    if (m_imageFd >= 0) {
        ::close(m_imageFd);
        m_imageFd = -1;
    }
}
