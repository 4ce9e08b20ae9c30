/*
 * Makes ext4 images, bare or inside a partition, and checks and mounts them by running system
 * programs through RunTool, which passes an argument vector and hands back exit status and output.
 * ImageView holds one read-only mount for its scope. DiskGuard keeps no list of what a test
 * created: its destructor asks the kernel which mounts and loop devices lie below a prefix and
 * undoes those, so it also catches what a failed test left behind.
 */
#include "harness/DiskImages.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace fsrtest {

namespace {

bool startsWith(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Octal escapes of /proc/self/mountinfo ("\040" for a blank).
std::string unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // The backslash and its three digits become one byte: "\040" is octal 40, which is 32, a
        // blank. The bound check leaves a cut-off escape at the end as it stands.
        if (s[i] == '\\' && i + 3 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

// Output goes to a file already unlinked rather than to a pipe, so a talkative tool can't block on
// a full pipe while the parent waits for it. A tool ended by a signal gives -1, like one that
// didn't start.
int RunTool(const std::vector<std::string>& argv, std::string* out)
{
    char logName[] = "/tmp/fsr-tool-XXXXXX";
    const int log = ::mkstemp(logName);
    if (log < 0)
        return -1;
    ::unlink(logName);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, log, 1);
    // Both streams share one open file and so one offset: messages land in the order they were
    // written. That offset is also why the log is rewound before it is read.
    posix_spawn_file_actions_adddup2(&actions, log, 2);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The system's tools live in the sbin directories too.
    std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    std::vector<char*> env = {path.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    if (rc == 0)
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    if (out) {
        out->clear();
        char buffer[4096];
        ssize_t n;
        ::lseek(log, 0, SEEK_SET);
        while ((n = ::read(log, buffer, sizeof buffer)) > 0)
            out->append(buffer, static_cast<size_t>(n));
    }
    ::close(log);
    if (rc != 0)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string DiskImageSkipReason()
{
    if (::geteuid() != 0)
        return "needs root";
    if (::access("/dev/loop-control", R_OK | W_OK) != 0)
        return "no loop devices here (/dev/loop-control)";
    // `command -v` is built into the shell, so the lookup needs sh but no further program.
    for (const char* tool : {"mkfs.ext4", "e2fsck", "sfdisk", "losetup", "mount"}) {
        std::string out;
        if (RunTool({"sh", "-c", std::string("command -v ") + tool}, &out) != 0)
            return std::string("the tool ") + tool + " is missing";
    }
    return std::string();
}

bool MakeExt4Image(const std::string& image, unsigned megabytes, const std::string& from)
{
    // -F stops mkfs from asking when the target is no block device, and root_owner gives the file
    // system's top directory to root.
    std::vector<std::string> argv = {"mkfs.ext4", "-q", "-F", "-E", "root_owner=0:0"};
    if (!from.empty()) {
        argv.push_back("-d");
        argv.push_back(from);
    }
    argv.push_back(image);
    argv.push_back(std::to_string(megabytes) + "M");
    ::unlink(image.c_str());
    return RunTool(argv) == 0;
}

bool MakePartitionedImage(const std::string& image, unsigned megabytes, const std::string& from)
{
    ::unlink(image.c_str());
    // Sets the disk's full size first, since sfdisk needs the length to lay out the table.
    if (RunTool({"truncate", "-s", std::to_string(megabytes) + "M", image}) != 0)
        return false;
    const std::string script = image + ".sfdisk";
    // The start is counted in sectors: 1048576 / 512 = 2048. The temporary stream closes at the
    // end of this statement, so sfdisk reads a complete script.
    std::ofstream(script) << "label: dos\nstart=" << kPartitionOffset / 512 << ", type=83\n";
    std::string out;
    // The redirection needs a shell, because RunTool ties standard input to /dev/null. Both paths
    // travel as $0 and $1 inside quotes, so blanks in them do no harm.
    const bool table = RunTool({"sh", "-c", "sfdisk -q \"$0\" < \"$1\"", image, script}, &out) == 0;
    ::unlink(script.c_str());
    if (!table)
        return false;
    std::vector<std::string> argv = {"mkfs.ext4", "-q", "-F", "-E",
                                     "offset=" + std::to_string(kPartitionOffset) + ",root_owner=0:0"};
    if (!from.empty()) {
        argv.push_back("-d");
        argv.push_back(from);
    }
    argv.push_back(image);
    // One MiB lies before the partition and one stays free behind the file system: a 64 MiB disk
    // gets 62 MiB, from 1 to 63. The subtraction is unsigned, so megabytes must be above 2.
    argv.push_back(std::to_string(megabytes - 2) + "M");
    return RunTool(argv) == 0;
}

bool ImageIsClean(const std::string& image, uint64_t offset, std::string* report)
{
    // -n opens the file system read-only and answers no to each question, and -f checks even one
    // marked clean. Only exit status 0 counts.
    if (offset == 0)
        return RunTool({"e2fsck", "-n", "-f", image}, report) == 0;
    std::string device;
    // A file system inside a partition gets its own read-only loop device starting at the offset.
    // losetup prints the device's name with a line end, which is trimmed before the name is used
    // as an argument.
    if (RunTool({"losetup", "-o", std::to_string(offset), "-f", "--show", "-r", image}, &device) != 0)
        return false;
    while (!device.empty() && (device.back() == '\n' || device.back() == ' '))
        device.pop_back();
    const bool clean = RunTool({"e2fsck", "-n", "-f", device}, report) == 0;
    // Detached whatever e2fsck said, or the device would stay bound to the image.
    RunTool({"losetup", "-d", device});
    return clean;
}

ImageView::ImageView(const std::string& image, const std::string& dir, uint64_t offset) : m_dir(dir)
{
    ::mkdir(dir.c_str(), 0700);
    // noload leaves the journal alone; ext4 would otherwise try to replay one that is not empty,
    // which means writing to the image.
    std::string options = "ro,loop,noload";
    if (offset != 0)
        options += ",offset=" + std::to_string(offset);
    m_ok = RunTool({"mount", "-t", "ext4", "-o", options, image, dir}) == 0;
}

ImageView::~ImageView()
{
    // After a failed mount nothing is unmounted, as `dir` might carry a mount that isn't this
    // object's.
    if (m_ok)
        ::umount2(m_dir.c_str(), MNT_DETACH);
}

std::vector<std::string> DiskGuard::MountsBelow(const std::string& prefix)
{
    std::vector<std::string> found;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point;
        if (fields >> id >> parent >> devno >> root >> point) {
            // Unescaped only after the split into fields, or a blank in the path would cut it in
            // two.
            point = unescape(point);
            // The added slash keeps "/tmp/a" from matching "/tmp/ab"; a mount on the prefix itself
            // is not listed either.
            if (startsWith(point, prefix + "/"))
                found.push_back(point);
        }
    }
    return found;
}

std::vector<std::string> DiskGuard::LoopsBelow(const std::string& prefix)
{
    std::vector<std::string> found;
    DIR* d = ::opendir("/sys/block");
    if (d == nullptr)
        return found;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, "loop", 4) != 0)
            continue;
        // A loop device without an image has no such file, so getline fails and the device is
        // passed over.
        std::ifstream in(std::string("/sys/block/") + e->d_name + "/loop/backing_file");
        std::string backing;
        if (std::getline(in, backing) && startsWith(backing, prefix + "/"))
            found.push_back(std::string("/dev/") + e->d_name);
    }
    ::closedir(d);
    return found;
}

DiskGuard::~DiskGuard()
{
    // Deepest first: a mount inside another goes before it.
    std::vector<std::string> mounts = MountsBelow(m_prefix);
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
        ::umount2(it->c_str(), MNT_DETACH);
    // Looked up after the unmounts, because a mounted file system keeps its loop device in use.
    for (const std::string& device : LoopsBelow(m_prefix)) {
        const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::ioctl(fd, LOOP_CLR_FD, 0);
            ::close(fd);
        }
    }
}

}  // namespace fsrtest
