/*
 * Opens files and directories for root by walking their path one element at a time and checking
 * the owner, type and mode of each before going on. The functions at the end of each walk hand
 * back the descriptor that was checked, so the answer stays tied to that inode and not to the
 * path. A Walk object carries the state of one walk, and its constructor decides which rules the
 * last element must meet. Library loading builds on the same walk: it passes the checked
 * descriptor's name to the loader and remembers, for the whole process, which name belongs to
 * which file.
 */
#include "platform/host/ZbTrustedFile.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace {

// Counted over the whole walk, not for each element, so links that point at each other end in a
// refusal instead of an endless loop.
constexpr int kMaxLinks = 40;

// Empty pieces are dropped: "//usr/lib/" gives "usr" and "lib", and "/" gives nothing. "." and
// ".." are kept, because the walk has to resolve them itself.
std::deque<std::string> elementsOf(const std::string& path)
{
    std::deque<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string joined(const std::string& dir, const std::string& name)
{
    return dir == "/" ? "/" + name : dir + "/" + name;
}

bool othersMayWrite(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// One directory of the chain walked so far: its descriptor and its path.
struct Level {
    int fd;
    std::string path;
    bool sharedSticky;  // everyone writes it, under the sticky bit
};

// Keeps an open descriptor for each directory between "/" and the current one. Lookups are made
// relative to the last of them, so renaming something higher up cannot redirect a walk under way.
// The last element is judged by finalFile(), ownedFile() or ownDirectory(), depending on the
// constructor used.
class Walk {
public:
    Walk() = default;
    // The walk to a file root writes into (ZbTrustedFile::openOwnedFile).
    Walk(const char* noun, uid_t alsoTrusted) : m_ownedNoun(noun), m_alsoTrusted(alsoTrusted)
    {
        if (alsoTrusted == 0)
            return;
        struct passwd pw {};
        struct passwd* found = nullptr;
        char buf[4096];
        // m_owners only words the refusals. An account whose name cannot be looked up is given by
        // number, as in "does not belong to root or to account 107".
        m_owners += " or to ";
        m_owners += ::getpwuid_r(alsoTrusted, &pw, buf, sizeof buf, &found) == 0 && found != nullptr
                        ? std::string(found->pw_name)
                        : "account " + std::to_string(alsoTrusted);
    }
    // The walk to a directory of the engine's own (ZbTrustedFile::openDirectory).
    explicit Walk(mode_t makeMode) : m_directory(true), m_makeMode(makeMode) {}
    // The descriptor that run() returns is never one of the chain's, so closing the chain leaves
    // the caller's open.
    ~Walk()
    {
        for (const Level& l : m_chain)
            ::close(l.fd);
    }

    // The descriptor returned is the caller's to close; on -1 those opened on the way are closed
    // here or by the destructor.
    int run(const std::string& path, ZbTrustedFile::Kind kind, std::string& why)
    {
        if (path.empty() || path[0] != '/') {
            why = "[" + path + "] is not an absolute path";
            return -1;
        }
        if (!enterRoot(why))
            return -1;
        std::deque<std::string> pending = elementsOf(path);
        // "/" has no elements to walk, so the root just entered is itself the answer.
        if (m_directory && pending.empty())
            return lastDirectory(why);
        int links = 0;
        while (!pending.empty()) {
            const std::string name = pending.front();
            pending.pop_front();
            if (name == ".")
                continue;
            if (name == "..") {
                // ".." at the root stays at the root. The first level is never popped, so
                // m_chain.back() below remains valid.
                if (m_chain.size() > 1) {
                    ::close(m_chain.back().fd);
                    m_chain.pop_back();
                }
                continue;
            }
            // This reference points into m_chain and ends with the next change to it. Uses of dir
            // therefore come before enterRoot() or push_back().
            const Level& dir = m_chain.back();
            const std::string at = joined(dir.path, name);
            // O_PATH with O_NOFOLLOW opens a link itself and not its target. The fstat below then
            // describes the inode held by fd, whatever happens to the name meanwhile.
            int fd = ::openat(dir.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            // A missing directory is made in the one just checked, and then
            // checked itself: whoever made it first, it is used only when
            // it passes.
            if (fd < 0 && errno == ENOENT && m_makeMode != 0 &&
                (::mkdirat(dir.fd, name.c_str(), m_makeMode) == 0 || errno == EEXIST))
                fd = ::openat(dir.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            struct stat st;
            if (fd < 0 || ::fstat(fd, &st) != 0) {
                // Saved at once, since building the text or closing fd may change errno.
                const int e = errno;
                m_errno = e;
                why = owned() && pending.empty() ? "cannot open the " + m_ownedNoun + " [" + at + "]: "
                                                 : "[" + at + "]: ";
                why += std::strerror(e);
                if (fd >= 0)
                    ::close(fd);
                return -1;
            }
            if (S_ISLNK(st.st_mode) && owned() && pending.empty()) {
                why = "the " + m_ownedNoun + " [" + at + "] is a symbolic link";
                ::close(fd);
                return -1;
            }
            if (S_ISLNK(st.st_mode)) {
                std::string target;
                const bool ok = followable(fd, st, at, dir, ++links, target, why);
                ::close(fd);
                if (!ok)
                    return -1;
                // An absolute target starts again at "/"; a relative one goes on from the
                // directory that holds the link, which is still the last in the chain.
                if (target[0] == '/' && !enterRoot(why))
                    return -1;
                std::deque<std::string> more = elementsOf(target);
                // The target's elements go ahead of what is left. For /opt/lib/x.so with lib a
                // link to ../usr/lib, pending goes from [x.so] to [.., usr, lib, x.so], and the
                // ".." then leaves /opt.
                pending.insert(pending.begin(), more.begin(), more.end());
                continue;
            }
            if (m_directory && pending.empty()) {
                if (!ownDirectory(st, at, why)) {
                    ::close(fd);
                    return -1;
                }
                return fd;
            }
            // More elements follow, so this one has to be a directory that can be walked through.
            if (!pending.empty()) {
                if (!S_ISDIR(st.st_mode)) {
                    why = "[" + at + "] is not a directory";
                    ::close(fd);
                    return -1;
                }
                if (!trusted(st.st_uid)) {
                    why = "the directory [" + at + "] does not belong to " + m_owners;
                    ::close(fd);
                    return -1;
                }
                // Mode 1777 is let through and marked, 0777 is refused, and 1755 counts as an
                // ordinary directory because only its owner writes it. The mark matters for the
                // next element: a link or the final file standing directly in such a directory is
                // refused.
                const bool sticky = othersMayWrite(st) && (st.st_mode & S_ISVTX) != 0;
                if (othersMayWrite(st) && !sticky) {
                    why = "the directory [" + at + "] can be written by others than root";
                    ::close(fd);
                    return -1;
                }
                // The chain owns fd from here on, so the paths below must not close it.
                m_chain.push_back(Level{fd, at, sticky});
                continue;
            }
            if (!(owned() ? ownedFile(st, at, dir, why) : finalFile(st, at, dir, kind, why))) {
                ::close(fd);
                return -1;
            }
            return fd;
        }
        // Reached when the path ends without a last element to judge, as with "/", "x/." or
        // "x/..": the answer can only be a directory already entered.
        if (m_directory)
            return lastDirectory(why);
        why = "[" + path + "] names a directory";
        return -1;
    }

    // The error of the call that failed the walk; 0 for a refusal.
    int error() const { return m_errno; }

private:
    // Drops the chain and starts again from "/". The root must belong to uid 0 and be closed to
    // group and others; neither the sticky bit nor the additional owner is accepted here.
    bool enterRoot(std::string& why)
    {
        for (const Level& l : m_chain)
            ::close(l.fd);
        m_chain.clear();
        const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != 0 || othersMayWrite(st)) {
            why = "the directory [/] is not root's alone";
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        m_chain.push_back(Level{fd, "/", false});
        return true;
    }

    bool followable(int fd, const struct stat& st, const std::string& at, const Level& dir, int links,
                    std::string& target, std::string& why) const
    {
        // The count includes the present link: the 40th is still followed, the 41st is refused.
        if (links > kMaxLinks) {
            why = "too many links on the way to [" + at + "]";
            return false;
        }
        if (!trusted(st.st_uid)) {
            why = "the link [" + at + "] does not belong to " + m_owners;
            return false;
        }
        // Looks only at the directory holding the link; a shared sticky one further up does not
        // matter here.
        if (dir.sharedSticky) {
            why = "the link [" + at + "] stands in a directory others can write";
            return false;
        }
        char buf[PATH_MAX];
        // The empty name makes readlinkat read the link that fd refers to, so the target comes
        // from the inode whose owner was checked.
        const ssize_t n = ::readlinkat(fd, "", buf, sizeof buf);
        // A full buffer may mean a target cut short, so it counts as a failure. Refusing an empty
        // result also lets run() look at target[0].
        if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) {
            why = "the link [" + at + "] cannot be read";
            return false;
        }
        target.assign(buf, static_cast<size_t>(n));
        return true;
    }

    // The kind only chooses the noun in the refusal; programs, libraries and settings files pass
    // the same four tests.
    static bool finalFile(const struct stat& st, const std::string& at, const Level& dir, ZbTrustedFile::Kind kind,
                          std::string& why)
    {
        const char* what = kind == ZbTrustedFile::Kind::Program   ? "program"
                           : kind == ZbTrustedFile::Kind::Library ? "library"
                                                                  : "settings file";
        if (dir.sharedSticky) {
            why = "the " + std::string(what) + " [" + at + "] stands in a directory others can write";
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            why = "the " + std::string(what) + " [" + at + "] is not a regular file";
            return false;
        }
        if (st.st_uid != 0) {
            why = "the " + std::string(what) + " [" + at + "] does not belong to root";
            return false;
        }
        if (othersMayWrite(st)) {
            why = "the " + std::string(what) + " [" + at + "] can be written by others than root";
            return false;
        }
        return true;
    }

    bool owned() const { return !m_ownedNoun.empty(); }
    // The second owner counts only in a walk that has a noun; in the others only uid 0 passes.
    bool trusted(uid_t uid) const { return uid == 0 || (owned() && uid == m_alsoTrusted); }

    // Differs from finalFile() in accepting the additional owner. The tests run in order and the
    // first that fails gives the reason.
    bool ownedFile(const struct stat& st, const std::string& at, const Level& dir, std::string& why) const
    {
        const std::string named = "the " + m_ownedNoun + " [" + at + "]";
        if (dir.sharedSticky)
            why = named + " stands in a directory others can write";
        else if (!S_ISREG(st.st_mode))
            why = named + " is not a regular file";
        else if (!trusted(st.st_uid))
            why = named + " does not belong to " + m_owners;
        else if (othersMayWrite(st))
            why = named + " can be written by its group or by others";
        else
            return true;
        return false;
    }

    // A directory's walk that ends on one already entered ("/", "x/."):
    // that one, checked as the directory itself.
    int lastDirectory(std::string& why)
    {
        const Level& last = m_chain.back();
        struct stat st;
        if (::fstat(last.fd, &st) != 0) {
            m_errno = errno;
            why = "[" + last.path + "]: " + std::strerror(m_errno);
            return -1;
        }
        if (!ownDirectory(st, last.path, why))
            return -1;
        // The chain's own descriptor is closed with the Walk, so the caller gets a duplicate.
        return ::fcntl(last.fd, F_DUPFD_CLOEXEC, 0);
    }

    // The directory itself, at the end of a directory's walk: ours alone.
    static bool ownDirectory(const struct stat& st, const std::string& at, std::string& why)
    {
        if (!S_ISDIR(st.st_mode))
            why = "[" + at + "] is not a directory";
        else if (st.st_uid != 0)
            why = "the directory [" + at + "] does not belong to root";
        else if (othersMayWrite(st))
            why = "the directory [" + at + "] can be written by others than root";
        else
            return true;
        return false;
    }

    // Root first, current directory last; it is not empty once enterRoot() has succeeded.
    std::vector<Level> m_chain;
    bool m_directory = false;
    // 0 means that a missing directory is reported and not made.
    mode_t m_makeMode = 0;
    int m_errno = 0;
    // Also the switch for the owned-file rules through owned(), so the noun given to
    // openOwnedFile() must not be empty.
    std::string m_ownedNoun;
    uid_t m_alsoTrusted = 0;
    std::string m_owners = "root";
};

}  // namespace

int ZbTrustedFile::open(const std::string& path, Kind kind, std::string& why)
{
    Walk walk;
    return walk.run(path, kind, why);
}

int ZbTrustedFile::openOwnedFile(const std::string& path, const char* noun, uid_t alsoTrusted, std::string& why)
{
    Walk walk(noun, alsoTrusted);
    // The kind is not looked at for such a file.
    return walk.run(path, Kind::Program, why);
}

int ZbTrustedFile::openDirectory(const std::string& path, mode_t makeMode, std::string& why, int* error)
{
    Walk walk(makeMode);
    // The kind has no effect here: a directory's walk returns before any file test.
    const int fd = walk.run(path, Kind::Program, why);
    if (error != nullptr)
        *error = fd < 0 ? walk.error() : 0;
    return fd;
}

bool ZbTrustedFile::check(const std::string& path, Kind kind, std::string& why)
{
    const int fd = open(path, kind, why);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

namespace {

// The loader knows an object by every name it was ever opened under, and
// descriptor numbers come back: "/proc/self/fd/5" of one load would be
// answered, at the next load through descriptor 5, with the library that
// the first one opened. Each checked file is loaded under a name of its
// own, once, and kept loaded for the process's life, so that a name in
// this table always means the file it was first given to.
struct LoadedLibraries {
    std::mutex lock;
    // Keyed by device and inode, so one file reached through different paths or hard links is
    // loaded under a single name.
    std::map<std::pair<dev_t, ino_t>, std::string> nameOf;
    // Descriptor numbers whose /proc name the loader has accepted; none of them may name another
    // file.
    std::set<int> numbersUsed;
};

LoadedLibraries& loadedLibraries()
{
    // Never deleted, so the table still exists for code that runs while static objects are being
    // destroyed.
    static LoadedLibraries* table = new LoadedLibraries;
    return *table;
}

} // namespace

void* ZbTrustedFile::load(const std::string& path, int flags, std::string& why)
{
    const int fd = open(path, Kind::Library, why);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        why = "the library [" + path + "] cannot be examined: " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    LoadedLibraries& table = loadedLibraries();
    // Held from the lookup to the table update, so two threads loading the same new file cannot
    // both take the first-load branch.
    std::lock_guard<std::mutex> guard(table.lock);
    void* handle = nullptr;
    const auto known = table.nameOf.find({st.st_dev, st.st_ino});
    // RTLD_NOLOAD returns the loaded object and adds a reference, which the caller's own dlclose
    // balances.
    if (known != table.nameOf.end()) {
        // Still loaded (the table holds it): the name finds it, not a file.
        handle = ::dlopen(known->second.c_str(), flags | RTLD_NOLOAD);
    } else {
        // A number no earlier load was named by; above all of them when
        // this descriptor's was.
        int named = fd;
        // With 5 and 9 used and fd 5 again, the duplicate gets number 10 or higher, a name the
        // loader has not seen.
        if (table.numbersUsed.count(fd) != 0)
            named = ::fcntl(fd, F_DUPFD_CLOEXEC, *table.numbersUsed.rbegin() + 1);
        if (named < 0) {
            why = "the library [" + path + "] cannot be loaded: " + std::strerror(errno);
            ::close(fd);
            return nullptr;
        }
        // The loader opens the checked inode through its descriptor's name.
        const std::string byDescriptor = "/proc/self/fd/" + std::to_string(named);
        handle = ::dlopen(byDescriptor.c_str(), flags);
        if (handle != nullptr) {
            table.numbersUsed.insert(named);
            // This second handle is deliberately not closed: its reference keeps the library
            // loaded after the caller's dlclose, which the recorded name relies on.
            if (::dlopen(byDescriptor.c_str(), flags | RTLD_NOLOAD) != nullptr)
                table.nameOf.emplace(std::make_pair(st.st_dev, st.st_ino), byDescriptor);
        }
        // The loader has opened the file by now; from here the name serves only as a key, so its
        // descriptor may go.
        if (named != fd)
            ::close(named);
    }
    if (handle == nullptr) {
        const char* error = ::dlerror();
        why = "the library [" + path + "] cannot be loaded: " + (error ? error : "");
    }
    ::close(fd);
    return handle;
}
