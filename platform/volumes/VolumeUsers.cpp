#include "platform/volumes/VolumeUsers.h"

#include "platform/records/LogWriter.h"
#include "platform/volumes/BtrfsVolumes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Users named in a message; the rest are counted.
constexpr size_t kNamedUsers = 8;

// Whether the entry the link `name` in dirFd leads to lies on dev. Cached
// attributes do: a hung network or FUSE file system a process has a file of
// open must not stop the look (the device number is the kernel's, not the
// file system's answer). err receives errno when it cannot be told.
bool onDevice(int dirFd, const char* name, dev_t dev, int& err)
{
    struct statx sx;
    if (::statx(dirFd, name, AT_STATX_DONT_SYNC, STATX_TYPE, &sx) != 0) {
        err = errno;
        return false;
    }
    err = 0;
    return makedev(sx.stx_dev_major, sx.stx_dev_minor) == dev;
}

bool refusal(int err) { return err == EACCES || err == EPERM; }

std::string commandName(int pidFd)
{
    char buf[64];
    const int fd = ::openat(pidFd, "comm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "?";
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    std::string name(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return name;
}

// The permitted capabilities of a process (its status line "CapPrm"), or
// this process's effective ones ("CapEff" of "self"); false when unknown.
bool capabilities(int pidFd, const char* key, uint64_t& caps)
{
    char buf[4096];
    const int fd = ::openat(pidFd, "status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    const std::string line = std::string("\n") + key + ":";
    const char* at = std::strstr(buf, line.c_str());
    if (at == nullptr)
        return false;
    char* end = nullptr;
    errno = 0;
    caps = std::strtoull(at + line.size(), &end, 16);
    return errno == 0 && end != at + line.size();
}

// The kernel lets root look at every process but one that holds a
// capability root's process lacks (a container's own supervisor, say): such
// a process is no user's program and nothing the engine could stop.
bool morePrivileged(int pidFd)
{
    uint64_t theirs = 0, ours = 0;
    const FsrFd self(::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC));
    return self.valid() && capabilities(pidFd, "CapPrm", theirs) && capabilities(self.get(), "CapEff", ours) &&
           (theirs & ~ours) != 0;
}

// The open files of one process; false when it had none on dev.
bool openFileOn(int pidFd, dev_t dev, std::string& refused)
{
    const int fdDir = ::openat(pidFd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir < 0) {
        if (refusal(errno) && refused.empty())
            refused = std::string("its open files cannot be looked at: ") + std::strerror(errno);
        return false;
    }
    DIR* dir = ::fdopendir(fdDir);
    if (dir == nullptr) {
        ::close(fdDir);
        return false;
    }
    bool found = false;
    while (const struct dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        int err = 0;
        if (onDevice(fdDir, e->d_name, dev, err)) {
            found = true;
            break;
        }
        if (refusal(err)) {
            if (refused.empty())
                refused = std::string("its open files cannot be looked at: ") + std::strerror(err);
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace

bool FsrVolumeUsers(dev_t dev, std::vector<FsrVolumeUser>& out, std::string& why)
{
    out.clear();
    const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* proc = procFd >= 0 ? ::fdopendir(procFd) : nullptr;
    if (proc == nullptr) {
        why = std::string("cannot read /proc: ") + std::strerror(errno);
        if (procFd >= 0)
            ::close(procFd);
        return false;
    }
    const pid_t self = ::getpid();
    while (const struct dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self)
            continue;
        const FsrFd pidFd(::openat(procFd, e->d_name, O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!pidFd.valid())
            continue;  // ended
        FsrVolumeUser user;
        std::string refused;
        static const struct {
            const char* entry;
            const char* use;
        } kPlaces[] = {{"cwd", "working directory"}, {"root", "root directory"}, {"exe", "program"}};
        for (const auto& p : kPlaces) {
            int err = 0;
            if (onDevice(pidFd.get(), p.entry, dev, err))
                user.uses.push_back(p.use);
            else if (refusal(err) && refused.empty())
                refused = std::string("its ") + p.use + " cannot be looked at: " + std::strerror(err);
        }
        if (openFileOn(pidFd.get(), dev, refused))
            user.uses.push_back("open file");
        user.pid = static_cast<pid_t>(pid);
        if (user.uses.empty() && !refused.empty()) {
            user.name = commandName(pidFd.get());
            if (morePrivileged(pidFd.get())) {
                FSR_LOG(0, "Process %d (%s) is not counted as a user of the subvolume: %s, and it holds privileges "
                           "this process lacks",
                        user.pid, user.name.c_str(), refused.c_str());
                continue;
            }
            user.uses.push_back(refused);
        }
        if (user.uses.empty())
            continue;
        if (user.name.empty())
            user.name = commandName(pidFd.get());
        out.push_back(std::move(user));
    }
    ::closedir(proc);
    return true;
}

std::string FsrDescribeVolumeUsers(const std::vector<FsrVolumeUser>& users)
{
    std::string text;
    for (size_t i = 0; i < users.size() && i < kNamedUsers; ++i) {
        if (i > 0)
            text += ", ";
        text += "process " + std::to_string(users[i].pid) + " (" + users[i].name + ": ";
        for (size_t j = 0; j < users[i].uses.size(); ++j)
            text += (j > 0 ? ", " : "") + users[i].uses[j];
        text += ")";
    }
    if (users.size() > kNamedUsers)
        text += " and " + std::to_string(users.size() - kNamedUsers) + " more";
    return text;
}
