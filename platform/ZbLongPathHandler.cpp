/*
 * Carries out file operations relative to open directory descriptors, so that the length of a
 * whole path does not matter to the kernel. A path is split into components, a walk finds or opens
 * the parent directory through a cache keyed by path, and the final system call gets only that
 * descriptor and the last name. A confined scope resolves below its root and refuses links on the
 * way. The cache and the remembered last parent share one lock, and whatever removes or renames a
 * directory must drop its cached descriptors. The handler at the end passes calls to the caller's
 * scope or to its own default one.
 */
#include "platform/ZbLongPathHandler.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// Directories kept open per scope; past this the cache starts over, which
// costs one walk per directory again and nothing else.
constexpr size_t kMaxCachedDirs = 1024;
// The cache takes at most an eighth of the descriptors the process may
// open (read when a scope is made): the rest of the job needs them too, and
// a common soft limit is 1,024.
std::atomic<size_t> g_cacheLimit{kMaxCachedDirs};

// A soft limit of 1,024 gives 128 directories. The result stays between 16 and kMaxCachedDirs, and
// an unreadable or unlimited limit gives the maximum.
size_t cacheLimitFromRlimit()
{
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return kMaxCachedDirs;
    return std::clamp<size_t>(static_cast<size_t>(rl.rlim_cur / 8), 16, kMaxCachedDirs);
}

// Guards the recursion of a tree removal.
constexpr int kMaxTreeDepth = 4096;

// Drops empty and "." components, so "/a//./b/" gives a and b. A ".." is refused with EXDEV:
// cancelling it against the name before it would be wrong where that name is a symbolic link.
// After a failure, out holds the components read so far.
bool splitPath(const std::string& path, std::vector<std::string>& out)
{
    out.clear();
    out.reserve(static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1);
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/')
            ++i;
        size_t j = i;
        while (j < path.size() && path[j] != '/')
            ++j;
        if (j > i) {
            const size_t n = j - i;
            if (n == 2 && path[i] == '.' && path[i + 1] == '.') {
                errno = EXDEV;
                return false;
            }
            if (n != 1 || path[i] != '.')
                out.emplace_back(path, i, n);
        }
        i = j;
    }
    return true;
}

// Opens several levels with one call. For a confined scope the kernel itself refuses symbolic
// links and anything that would leave base.
int openat2Dir(int base, const std::string& rel, bool confined)
{
    struct open_how how;
    // The kernel rejects a non-zero mode when nothing is to be created, so the whole structure
    // starts at zero.
    std::memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    if (confined)
        how.resolve |= RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd;
    // EAGAIN reports a lookup disturbed by a concurrent change, not a lasting failure, so the call
    // is repeated.
    do {
        fd = syscall(SYS_openat2, base, rel.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EAGAIN);
    return static_cast<int>(fd);
}

}  // namespace

namespace {
// 32,768 bits with two probes: about one false "maybe" in 300 after 1,000
// names, and still mostly right after 5,000.
constexpr size_t kNameFilterWords = 512;
constexpr size_t kNameFilterBits = kNameFilterWords * 64;

// Takes both bit positions from a single hash; the second mixes in the upper half so that it does
// not simply follow the first.
void nameProbes(const std::string& leaf, size_t& a, size_t& b)
{
    const uint64_t h = std::hash<std::string>{}(leaf);
    a = static_cast<size_t>(h % kNameFilterBits);
    b = static_cast<size_t>((h >> 32 ^ h * 0x9E3779B97F4A7C15ULL) % kNameFilterBits);
}
}  // namespace

// Takes over fd, which the destructor closes. The filter starts empty, which is true only of a
// directory just made; any other handle goes without one and certainlyLacks then answers false.
ZbDirHandle::ZbDirHandle(int fd, bool madeByScope) : m_fd(fd)
{
    if (madeByScope) {
        m_names.reset(new std::atomic<uint64_t>[kNameFilterWords]);
        for (size_t i = 0; i < kNameFilterWords; ++i)
            m_names[i].store(0, std::memory_order_relaxed);
    }
}

ZbDirHandle::~ZbDirHandle()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// One clear bit proves that the name was never noted, while two set bits mean only "maybe" and the
// file system must be asked. Position 70, for instance, is bit 6 of word 1.
bool ZbDirHandle::certainlyLacks(const std::string& leaf) const
{
    if (!m_names || m_unknown.load(std::memory_order_acquire))
        return false;
    size_t a, b;
    nameProbes(leaf, a, b);
    const uint64_t wa = m_names[a / 64].load(std::memory_order_acquire);
    const uint64_t wb = m_names[b / 64].load(std::memory_order_acquire);
    return (wa & (uint64_t{1} << (a % 64))) == 0 || (wb & (uint64_t{1} << (b % 64))) == 0;
}

// Holds one name per directory: a later miss replaces the earlier one.
void ZbDirHandle::noteAssumedMissing(const std::string& leaf)
{
    std::lock_guard<std::mutex> g(m_assumedLock);
    m_assumed = leaf;
}

// Answers true once per noted miss, because the name is cleared when taken.
bool ZbDirHandle::takeAssumedMissing(const std::string& leaf)
{
    if (!m_names || m_unknown.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> g(m_assumedLock);
    if (m_assumed.empty() || m_assumed != leaf)
        return false;
    m_assumed.clear();
    return true;
}

// Has to run before the name is created; otherwise another thread could be told that a name
// already standing there is missing. Bits are never cleared, so a failed creation or a later
// removal costs only a needless lookup.
void ZbDirHandle::noteName(const std::string& leaf)
{
    if (!m_names)
        return;
    size_t a, b;
    nameProbes(leaf, a, b);
    m_names[a / 64].fetch_or(uint64_t{1} << (a % 64), std::memory_order_acq_rel);
    m_names[b / 64].fetch_or(uint64_t{1} << (b % 64), std::memory_order_acq_rel);
    // The scope makes the name itself: what it finds there later is its own.
    std::lock_guard<std::mutex> g(m_assumedLock);
    if (m_assumed == leaf)
        m_assumed.clear();
}

ZbPathScope::ZbPathScope(const std::string& root, bool confined) : m_root(root.empty() ? "/" : root), m_confined(confined)
{
    // The limit is shared by all scopes, so a new scope also changes it for those already in use.
    g_cacheLimit = cacheLimitFromRlimit();
    std::vector<std::string> comps;
    if (splitPath(m_root, comps))
        m_rootComps = comps;
    // The root itself is a path the user named: it keeps the form given,
    // without a trailing slash.
    while (m_root.size() > 1 && m_root.back() == '/')
        m_root.pop_back();
}

ZbPathScope::~ZbPathScope() = default;

// Reduces a path to the components the walk starts from. With a confined root /r/x, both "/r/x/a"
// and "a" give a, while "/r/xy/a" fails with EXDEV because whole components are compared. An
// unconfined scope completes a relative path with the working directory.
bool ZbPathScope::components(const std::string& path, std::vector<std::string>& out) const
{
    std::vector<std::string> comps;
    std::string full = path;
    if (!m_confined && (path.empty() || path[0] != '/')) {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr)
            return false;
        full = std::string(cwd) + "/" + path;
    }
    if (!splitPath(full, comps))
        return false;
    if (!m_confined) {
        out = std::move(comps);
        return true;
    }
    if (!path.empty() && path[0] == '/') {
        if (comps.size() < m_rootComps.size()) {
            errno = EXDEV;
            return false;
        }
        for (size_t i = 0; i < m_rootComps.size(); ++i) {
            if (comps[i] != m_rootComps[i]) {
                errno = EXDEV;
                return false;
            }
        }
        comps.erase(comps.begin(), comps.begin() + static_cast<long>(m_rootComps.size()));
    }
    out = std::move(comps);
    return true;
}

// The components a and b with a count of 2 give "/a/b"; a count of 0 gives the empty key, which
// stands for the root.
std::string ZbPathScope::keyOf(const std::vector<std::string>& comps, size_t count) const
{
    std::string key;
    for (size_t i = 0; i < count; ++i) {
        key += '/';
        key += comps[i];
    }
    return key;
}

// Tests each leading part up to count: with a restored link /a/b, the paths /a/b and /a/b/c match
// but /a/bc does not.
bool ZbPathScope::throughRestoredLink(const std::vector<std::string>& comps, size_t count) const
{
    if (m_restoredLinks.empty())
        return false;
    std::string key;
    for (size_t i = 0; i < count; ++i) {
        key += '/';
        key += comps[i];
        if (m_restoredLinks.count(key) != 0)
            return true;
    }
    return false;
}

// The caller holds m_lock. Clearing the map closes no descriptor that someone still holds through
// a ZbDirRef, so a walk may fill the cache in the middle of its own steps. The last parent goes
// too, or its descriptor would outlast the clearing.
void ZbPathScope::cachePut(const std::string& key, const ZbDirRef& ref)
{
    if (m_cache.size() >= g_cacheLimit.load(std::memory_order_relaxed)) {
        m_cache.clear();
        dropLastParent();
    }
    m_cache[key] = ref;
}

// Opened on first need and kept outside the cache, so clearing the cache leaves it open. Links in
// the root's own path are followed; confinement begins below it.
ZbDirRef ZbPathScope::rootHandle()
{
    if (m_rootRef)
        return m_rootRef;
    int fd = ::open(m_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && m_confined) {
        // The destination root named by the job may not exist yet.
        std::string partial;
        for (const std::string& c : m_rootComps) {
            partial += "/" + c;
            // The upper levels usually exist already, so EEXIST just moves on to the next one.
            if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
                return nullptr;
        }
        fd = ::open(m_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0)
        return nullptr;
    m_rootRef = std::make_shared<ZbDirHandle>(fd);
    return m_rootRef;
}

// Returns the directory named by the first count components, or null with errno set. It tries the
// cache for the full key, then the nearest cached ancestor, then one openat2 for all that remains,
// and last goes level by level. The caller must hold m_lock, since cache and root handle change
// here.
ZbDirRef ZbPathScope::walk(const std::vector<std::string>& comps, size_t count, bool create,
                           const ZbDirCreated& created)
{
    if (count == 0)
        return rootHandle();
    // Only the directories walked through are tested. When parentOf leaves off the last name, the
    // link itself can still be examined or removed.
    if (!m_confined && throughRestoredLink(comps, count)) {
        errno = ELOOP;
        return nullptr;
    }
    const std::string key = keyOf(comps, count);
    auto hit = m_cache.find(key);
    if (hit != m_cache.end())
        return hit->second;

    // The key of each ancestor is the key cut shorter, so the search for the
    // nearest cached one copies nothing (deep paths made it quadratic).
    size_t have = count - 1;
    ZbDirRef base;
    std::string probe = key;
    // For /a/b/c/d with only /a/b cached, have starts at 3, /a/b/c is missed, and the loop stops
    // with have at 2 and probe at "/a/b", leaving c and d to open.
    while (have > 0) {
        probe.resize(probe.rfind('/'));
        auto it = m_cache.find(probe);
        if (it != m_cache.end()) {
            base = it->second;
            break;
        }
        --have;
    }
    if (!base) {
        base = rootHandle();
        if (!base)
            return nullptr;
    }

    // With a single level left, the plain openat below needs one call as well.
    if (count - have > 1) {
        std::string rel;
        for (size_t i = have; i < count; ++i) {
            if (!rel.empty())
                rel += '/';
            rel += comps[i];
        }
        // The kernel refuses a path of PATH_MAX or more, so a longer remainder goes level by
        // level.
        if (rel.size() < PATH_MAX) {
            int fd = openat2Dir(base->fd(), rel, m_confined);
            if (fd >= 0) {
                ZbDirRef ref = std::make_shared<ZbDirHandle>(fd);
                cachePut(key, ref);
                return ref;
            }
            // ENOSYS and E2BIG mean that the kernel lacks this call or this form of it, and ENOENT
            // with create means that a level has to be made. The loop below handles these; any
            // other error is final.
            if (errno != ENOSYS && errno != E2BIG && !(create && errno == ENOENT))
                return nullptr;
        }
    }

    ZbDirRef cur = base;
    // O_NOFOLLOW covers only the last component of a path. Each step below opens exactly one, so a
    // confined walk refuses a link at every level.
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (m_confined ? O_NOFOLLOW : 0);
    // When no ancestor was cached, probe still holds leftover text, so the key has to start empty.
    std::string stepKey = have > 0 ? probe : std::string();
    for (size_t i = have; i < count; ++i) {
        stepKey += '/';
        stepKey += comps[i];
        int fd = ::openat(cur->fd(), comps[i].c_str(), flags);
        bool made = false;
        if (fd < 0 && errno == ENOENT && create) {
            cur->noteName(comps[i]);
            if (::mkdirat(cur->fd(), comps[i].c_str(), 0700) == 0) {
                made = true;
                // Reports the full path: root /r and key /a/b give /r/a/b. A root of "/" is left
                // out to avoid a double slash.
                if (created)
                    created(m_confined ? (m_root == "/" ? "" : m_root) + stepKey : stepKey);
            } else if (errno != EEXIST) {
                return nullptr;
            }
            // After EEXIST someone else made the directory between the two calls. It is opened
            // like any existing one, and made stays false so that it gets no filter.
            fd = ::openat(cur->fd(), comps[i].c_str(), flags);
        }
        if (fd < 0)
            return nullptr;
        // Only a destination of the job's own keeps the filter: in place,
        // other programs may write into what the job made while it runs.
        cur = std::make_shared<ZbDirHandle>(fd, made && m_confined);
        cachePut(stepKey, cur);
    }
    return cur;
}

ZbDirRef ZbPathScope::openDir(const std::string& dir, bool create, const ZbDirCreated& created)
{
    // A file's parent is made sure of before the file is opened: when it is
    // the directory the previous item was in, the cached answer stands (the
    // same one the walk would find, since dropping cached descriptors drops
    // it too).
    if (!dir.empty() && (m_confined || dir[0] == '/')) {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_lastParent && m_lastParentText == dir)
            return m_lastParent;
    }
    std::vector<std::string> comps;
    if (!components(dir, comps))
        return nullptr;
    std::lock_guard<std::mutex> g(m_lock);
    return walk(comps, comps.size(), create, created);
}

// Gives the open parent directory and puts the last name into leaf; most operations below begin
// with it. The caller must keep the returned reference while using its descriptor, because another
// call may clear the cache meanwhile.
ZbDirRef ZbPathScope::parentOf(const std::string& path, std::string& leaf, bool create, const ZbDirCreated& created)
{
    // Items of one directory follow each other: when the text before the
    // last slash is the one of the previous call, that call's directory is
    // the answer, without splitting the path or building its cache key.
    // Only a plain last name qualifies ("." and ".." take the full road),
    // and relative paths of an open scope, which depend on the working
    // directory, never do.
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash + 1 < path.size() && (m_confined || path[0] == '/')) {
        const char* name = path.c_str() + slash + 1;
        const size_t len = path.size() - slash - 1;
        const bool dots = name[0] == '.' && (len == 1 || (len == 2 && name[1] == '.'));
        if (!dots) {
            std::lock_guard<std::mutex> g(m_lock);
            // For "/a/b/f" the last slash is at 4, so the remembered text must be the four
            // characters "/a/b".
            if (m_lastParent && m_lastParentText.size() == slash &&
                path.compare(0, slash, m_lastParentText) == 0) {
                leaf.assign(name, len);
                return m_lastParent;
            }
        }
    }
    std::vector<std::string> comps;
    if (!components(path, comps))
        return nullptr;
    std::lock_guard<std::mutex> g(m_lock);
    // The path names the root itself, so there is no last name; "." stands for it, relative to the
    // root's own handle.
    if (comps.empty()) {
        leaf.assign(1, '.');
        return rootHandle();
    }
    leaf = comps.back();
    ZbDirRef dir = walk(comps, comps.size() - 1, create, created);
    // Remembered only for a plain last name, as the check above requires:
    // a path ending in "/", "." or "x/." has a directory of another text.
    if (dir && slash != std::string::npos && slash + 1 < path.size() && leaf.size() == path.size() - slash - 1 &&
        path.compare(slash + 1, std::string::npos, leaf) == 0 && (m_confined || path[0] == '/')) {
        m_lastParentText.assign(path, 0, slash);
        m_lastParent = dir;
    }
    return dir;
}

void ZbPathScope::dropLastParent()
{
    m_lastParent.reset();
    m_lastParentText.clear();
}

int ZbPathScope::lstat(const std::string& path, struct stat* st)
{
    std::string leaf;
    ZbDirRef dir = parentOf(path, leaf);
    if (!dir)
        return -1;
    // Most items of a restore land in directories it made: asking the
    // file system about each new name would cost a lookup per item.
    if (dir->certainlyLacks(leaf)) {
        // Lets a following open with O_CREAT insist that the name is still free, since the file
        // system was not asked here.
        dir->noteAssumedMissing(leaf);
        errno = ENOENT;
        return -1;
    }
    return ::fstatat(dir->fd(), leaf.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

int ZbPathScope::open(const std::string& path, int flags, mode_t mode)
{
    std::string leaf;
    ZbDirRef dir = parentOf(path, leaf);
    if (!dir)
        return -1;
    if (flags & O_CREAT) {
        // A name said to be missing is created, never replaced: what stands
        // there now was put there by someone else after the answer.
        if (dir->takeAssumedMissing(leaf))
            flags |= O_EXCL;
        // Must follow takeAssumedMissing, because noteName wipes the assumption for the same name.
        dir->noteName(leaf);
    }
    // Added whatever the caller passed: a symbolic link at the last name makes the open fail
    // instead of leading elsewhere.
    return ::openat(dir->fd(), leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

int ZbPathScope::mkdirs(const std::string& dir, const ZbDirCreated& created)
{
    return openDir(dir, true, created) ? 0 : -1;
}

int ZbPathScope::chmod(const std::string& path, mode_t mode)
{
    std::string leaf;
    ZbDirRef dir = parentOf(path, leaf);
    if (!dir)
        return -1;
    // A link's target keeps its mode; for a link the call may fail with EOPNOTSUPP instead.
    return ::fchmodat(dir->fd(), leaf.c_str(), mode, AT_SYMLINK_NOFOLLOW);
}

int ZbPathScope::chown(const std::string& path, uid_t uid, gid_t gid)
{
    std::string leaf;
    ZbDirRef dir = parentOf(path, leaf);
    if (!dir)
        return -1;
    return ::fchownat(dir->fd(), leaf.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
}

// Takes whole seconds and sets the fraction to zero. A symbolic link gets the times itself.
int ZbPathScope::utimes(const std::string& path, int64_t atime, int64_t mtime)
{
    std::string leaf;
    ZbDirRef dir = parentOf(path, leaf);
    if (!dir)
        return -1;
    struct timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(atime);
    ts[0].tv_nsec = 0;
    ts[1].tv_sec = static_cast<time_t>(mtime);
    ts[1].tv_nsec = 0;
    return ::utimensat(dir->fd(), leaf.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

int ZbPathScope::unlink(const std::string& path)
{
    std::string leaf;
    ZbDirRef dir = parentOf(path, leaf);
    if (!dir)
        return -1;
    // Without AT_REMOVEDIR a directory is refused, so no cached descriptor can become stale here.
    return ::unlinkat(dir->fd(), leaf.c_str(), 0);
}

int ZbPathScope::rmdir(const std::string& path)
{
    std::string leaf;
    ZbDirRef dir = parentOf(path, leaf);
    if (!dir)
        return -1;
    int rc = ::unlinkat(dir->fd(), leaf.c_str(), AT_REMOVEDIR);
    // A descriptor cached for this path would still refer to the removed directory, even after a
    // new one is made under the same name.
    if (rc == 0)
        forget(path);
    return rc;
}

// Removes the contents before the directory and stops at the first failure; what was removed by
// then stays removed. Every level keeps a descriptor open while the levels below it are handled.
int ZbPathScope::removeTreeAt(int dirfd, const std::string& name, int depth)
{
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(dirfd, name.c_str(), 0);
    if (depth > kMaxTreeDepth) {
        errno = ELOOP;
        return -1;
    }
    // The type was read by name, so O_NOFOLLOW catches a link that has taken the directory's place
    // since.
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // On success the stream owns fd and closedir closes it; on failure fd must be closed here.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    // The names are collected first, because what readdir returns for entries removed during the
    // reading is unspecified.
    std::vector<std::string> names;
    while (struct dirent* ent = ::readdir(d)) {
        if (std::strcmp(ent->d_name, ".") != 0 && std::strcmp(ent->d_name, "..") != 0)
            names.emplace_back(ent->d_name);
    }
    int rc = 0;
    for (const std::string& n : names) {
        if (removeTreeAt(::dirfd(d), n, depth + 1) != 0) {
            rc = -1;
            break;
        }
    }
    // Saved because closedir may overwrite the errno of the failed removal.
    int e = errno;
    ::closedir(d);
    if (rc != 0) {
        errno = e;
        return -1;
    }
    return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
}

int ZbPathScope::removeTree(const std::string& path)
{
    std::string leaf;
    ZbDirRef dir = parentOf(path, leaf);
    if (!dir)
        return -1;
    // splitPath drops every "." component, so this leaf can only mean the scope's root, which is
    // not removed.
    if (leaf == ".") {
        errno = EBUSY;
        return -1;
    }
    int rc = removeTreeAt(dir->fd(), leaf, 0);
    int e = errno;
    // Also done after a failure, when part of the tree may already be gone.
    forget(path);
    errno = e;
    return rc;
}

int ZbPathScope::symlink(const std::string& target, const std::string& path)
{
    std::string leaf;
    ZbDirRef dir = parentOf(path, leaf);
    if (!dir)
        return -1;
    dir->noteName(leaf);
    // The target is stored as given. Walks refuse the new link only after noteRestoredLink has
    // been called for it.
    return ::symlinkat(target.c_str(), dir->fd(), leaf.c_str());
}

int ZbPathScope::link(const std::string& existing, const std::string& path)
{
    std::string fromLeaf;
    std::string toLeaf;
    ZbDirRef from = parentOf(existing, fromLeaf);
    if (!from)
        return -1;
    ZbDirRef to = parentOf(path, toLeaf);
    if (!to)
        return -1;
    to->noteName(toLeaf);
    // With flags of 0, an existing name that is a symbolic link is itself linked, not its target.
    return ::linkat(from->fd(), fromLeaf.c_str(), to->fd(), toLeaf.c_str(), 0);
}

int ZbPathScope::mknod(const std::string& path, mode_t mode, dev_t dev)
{
    std::string leaf;
    ZbDirRef dir = parentOf(path, leaf);
    if (!dir)
        return -1;
    dir->noteName(leaf);
    return ::mknodat(dir->fd(), leaf.c_str(), mode, dev);
}

int ZbPathScope::rename(const std::string& from, const std::string& to, bool noReplace)
{
    std::string fromLeaf;
    std::string toLeaf;
    ZbDirRef src = parentOf(from, fromLeaf);
    if (!src)
        return -1;
    ZbDirRef dst = parentOf(to, toLeaf);
    if (!dst)
        return -1;
    dst->noteName(toLeaf);
    int rc;
    if (noReplace) {
        rc = ::renameat2(src->fd(), fromLeaf.c_str(), dst->fd(), toLeaf.c_str(), RENAME_NOREPLACE);
        // In this fallback both names exist for a moment between the two calls. Directories cannot
        // be hard-linked, so for them it fails.
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // File systems without the flag: a link cannot replace anything.
            rc = ::linkat(src->fd(), fromLeaf.c_str(), dst->fd(), toLeaf.c_str(), 0);
            if (rc == 0)
                ::unlinkat(src->fd(), fromLeaf.c_str(), 0);
        }
    } else {
        rc = ::renameat(src->fd(), fromLeaf.c_str(), dst->fd(), toLeaf.c_str());
    }
    // A moved directory and those below it may still be cached under their old names.
    if (rc == 0)
        forget(from);
    return rc;
}

// A dangling link counts as existing. Every failure of lstat, not only ENOENT, gives false.
bool ZbPathScope::exists(const std::string& path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

void ZbPathScope::noteRestoredLink(const std::string& path)
{
    std::vector<std::string> comps;
    if (!components(path, comps))
        return;
    std::lock_guard<std::mutex> g(m_lock);
    std::string key = keyOf(comps, comps.size());
    // From here on, an unconfined walk through this path fails with ELOOP.
    m_restoredLinks.insert(key);
    // The remembered parent may lie behind the link, and the shortcut that uses it skips the test
    // in walk.
    dropLastParent();
    // A directory that stood here before may still be cached.
    for (auto it = m_cache.lower_bound(key); it != m_cache.end() && it->first.compare(0, key.size(), key) == 0;)
        it = (it->first.size() == key.size() || it->first[key.size()] == '/') ? m_cache.erase(it) : std::next(it);
}

void ZbPathScope::forget(const std::string& dir)
{
    std::vector<std::string> comps;
    if (!components(dir, comps))
        return;
    std::lock_guard<std::mutex> g(m_lock);
    dropLastParent();
    std::string key = keyOf(comps, comps.size());
    // The empty key is the root, so every cached directory lies below it.
    if (key.empty()) {
        m_cache.clear();
        return;
    }
    // Keys with the same beginning are neighbours in the ordered map. For /a/b the loop meets
    // /a/b, /a/b-x and /a/b/c; the test of the next character keeps /a/b-x.
    for (auto it = m_cache.lower_bound(key); it != m_cache.end() && it->first.compare(0, key.size(), key) == 0;)
        it = (it->first.size() == key.size() || it->first[key.size()] == '/') ? m_cache.erase(it) : std::next(it);
}

size_t ZbPathScope::cachedDirectories() const
{
    std::lock_guard<std::mutex> g(m_lock);
    // The root handle is held separately and not counted.
    return m_cache.size();
}

// ---- the process's long-path handler ----

namespace {
std::mutex g_handlerLock;
ZbLongPathHandler* g_handler = nullptr;
}  // namespace

// The result may be null when memory runs out, so it has to be tested.
ZbLongPathHandler* ZbLongPathHandler::GetHandler()
{
    std::lock_guard<std::mutex> g(g_handlerLock);
    if (g_handler == nullptr)
        g_handler = new (std::nothrow) ZbLongPathHandler();
    return g_handler;
}

// Pointers obtained earlier from GetHandler are invalid after this; the next GetHandler makes a
// new handler with an empty cache.
void ZbLongPathHandler::ReleaseHandler()
{
    std::lock_guard<std::mutex> g(g_handlerLock);
    delete g_handler;
    g_handler = nullptr;
}

// Calls without a scope share the default one, and with it its cache and its restored links.
ZbPathScope& ZbLongPathHandler::scopeOr(ZbPathScope* scope)
{
    return scope ? *scope : m_defaultScope;
}

int ZbLongPathHandler::lstat_long(const std::string& path, struct stat* st, ZbPathScope* scope)
{
    return scopeOr(scope).lstat(path, st);
}

bool ZbLongPathHandler::CreateDirsIteratively_Long(const std::string& path, std::map<std::string, bool>* dirMap,
                                                   ZbPathScope* scope)
{
    ZbDirCreated record;
    // Only directories made by this call are reported, and emplace leaves an entry already in the
    // map unchanged.
    if (dirMap)
        record = [dirMap](const std::string& dir) { dirMap->emplace(dir, true); };
    return scopeOr(scope).mkdirs(path, record) == 0;
}

// Makes missing parent directories, which open_long does not. If the parent cannot be reached, out
// stays untouched; otherwise it is filled even when the open fails.
int ZbLongPathHandler::openRestoreFile_long(const std::string& path, std::map<std::string, bool>* dirMap,
                                            bool truncate, ZbPathScope* scope, ZbOwnFile* out)
{
    ZbDirCreated record;
    if (dirMap)
        record = [dirMap](const std::string& dir) { dirMap->emplace(dir, true); };
    std::string leaf;
    ZbDirRef dir = scopeOr(scope).parentOf(path, leaf, true, record);
    if (!dir)
        return -1;
    ZbOwnFile own;
    const int fd = ZbPathScope::openOwnFileAt(*dir, leaf, truncate, own);
    if (out)
        *out = own;
    return fd;
}

int ZbLongPathHandler::open_long(const std::string& path, int flags, mode_t mode, ZbPathScope* scope)
{
    return scopeOr(scope).open(path, flags, mode);
}

int ZbLongPathHandler::chmod_long(const std::string& path, mode_t mode, ZbPathScope* scope)
{
    return scopeOr(scope).chmod(path, mode);
}

int ZbLongPathHandler::lchown_long(const std::string& path, uid_t uid, gid_t gid, ZbPathScope* scope)
{
    return scopeOr(scope).chown(path, uid, gid);
}

// Acts exactly like lchown_long: a link's own owner changes, not its target's.
int ZbLongPathHandler::chown_long(const std::string& path, uid_t uid, gid_t gid, ZbPathScope* scope)
{
    return scopeOr(scope).chown(path, uid, gid);
}

// Without times, both are set to the current second.
int ZbLongPathHandler::utime_long(const std::string& path, const struct utimbuf* times, ZbPathScope* scope)
{
    int64_t now = static_cast<int64_t>(::time(nullptr));
    return scopeOr(scope).utimes(path, times ? times->actime : now, times ? times->modtime : now);
}

// Returns a descriptor, not a DIR stream, and the caller must close it. It is an O_PATH copy,
// usable as the base of the *at calls but not for reading entries.
int ZbLongPathHandler::opendir_long(const std::string& dir, ZbPathScope* scope)
{
    ZbDirRef ref = scopeOr(scope).openDir(dir);
    if (!ref)
        return -1;
    // Names made through the copy would escape the handle's filter.
    ref->stopKnowing();
    // Duplicating does not carry over the close-on-exec flag, so it is requested here.
    return ::fcntl(ref->fd(), F_DUPFD_CLOEXEC, 0);
}
