#include "platform/host/ZbPathScope.h"

#include "platform/host/ZbLinkRule.h"

#include "common/ThreadScratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

using ZbLinkRule::followLinkAt;
using ZbLinkRule::kDirFlags;
using ZbLinkRule::LinkWalk;
using ZbLinkRule::openFromTop;

namespace {

// Directories kept open per scope; past this the cache starts over, which
// costs one walk per directory again and nothing else.
constexpr size_t kMaxCachedDirs = 1024;
// The cache takes at most an eighth of the descriptors the process may
// open (read when a scope is made): the rest of the job needs them too, and
// a common soft limit is 1,024.
std::atomic<size_t> g_cacheLimit{kMaxCachedDirs};

size_t cacheLimitFromRlimit()
{
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return kMaxCachedDirs;
    return std::clamp<size_t>(static_cast<size_t>(rl.rlim_cur / 8), 16, kMaxCachedDirs);
}

// Guards the recursion of a tree removal.
constexpr int kMaxTreeDepth = 4096;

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

// No link on the way: one call for the whole rest of the path. A link on
// the way ends it with ELOOP, and the walk goes name by name, where a link
// is judged (open scope) or refused (confined scope).
int openat2Dir(int base, const std::string& rel, bool confined)
{
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
    if (confined)
        how.resolve |= RESOLVE_BENEATH;
    long fd;
    do {
        fd = syscall(SYS_openat2, base, rel.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EAGAIN);
    return static_cast<int>(fd);
}

// Refused links a scope remembers for the items that fail on them.
constexpr size_t kMaxRefusedLinks = 256;

// The length of a path without the slashes after its last name; a lone "/"
// stays. The walk drops empty names, so they change nothing.
size_t lengthWithoutTrailingSlashes(const std::string& path)
{
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    return end;
}

}  // namespace

ZbPathScope::ZbPathScope(const std::string& root, bool confined) : m_root(root.empty() ? "/" : root), m_confined(confined)
{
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

std::string ZbPathScope::keyOf(const std::vector<std::string>& comps, size_t count) const
{
    std::string key;
    for (size_t i = 0; i < count; ++i) {
        key += '/';
        key += comps[i];
    }
    return key;
}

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

void ZbPathScope::cachePut(const std::string& key, const ZbDirRef& ref)
{
    if (m_cache.size() >= g_cacheLimit.load(std::memory_order_relaxed)) {
        m_cache.clear();
        dropLastParent();
    }
    m_cache[key] = ref;
}

void ZbPathScope::noteRefusedLink(const std::string& key, const std::string& link)
{
    if (m_refusedLinks.size() >= kMaxRefusedLinks)
        m_refusedLinks.clear();
    m_refusedLinks[key] = link;
}

std::string ZbPathScope::refusedLinkOn(const std::string& path) const
{
    std::vector<std::string> comps;
    if (!components(path, comps))
        return std::string();
    std::lock_guard<std::mutex> g(m_lock);
    if (m_refusedLinks.empty())
        return std::string();
    std::string key;
    for (size_t i = 0;; ++i) {
        auto it = m_refusedLinks.find(key);
        if (it != m_refusedLinks.end())
            return it->second;
        if (i == comps.size())
            return std::string();
        key += '/';
        key += comps[i];
    }
}

bool ZbPathScope::reachableFromRoot(const std::string& dir, uid_t writer, std::string& link)
{
    link.clear();
    std::vector<std::string> comps;
    // A name with ".." is refused where it is used, not here.
    if (!splitPath(dir, comps))
        return true;
    LinkWalk w(writer);
    const int fd = openFromTop(comps, !dir.empty() && dir[0] == '/', false, w);
    if (fd >= 0)
        ::close(fd);
    link = w.refused;
    return link.empty();
}

ZbDirRef ZbPathScope::rootHandle()
{
    if (m_rootRef)
        return m_rootRef;
    std::vector<std::string> comps;
    if (!splitPath(m_root, comps))
        return nullptr;
    // The way to the root is walked from "/" a name at a time, as an open
    // scope walks: a user's link on it must not move the destination. The
    // destination root named by the job may not exist yet: its missing
    // levels are made.
    LinkWalk w;
    const int fd = openFromTop(comps, m_root[0] == '/', m_confined, w);
    if (fd < 0) {
        if (!w.refused.empty())
            noteRefusedLink(std::string(), w.refused);
        return nullptr;
    }
    m_rootRef = std::make_shared<ZbDirHandle>(fd);
    return m_rootRef;
}

ZbDirRef ZbPathScope::walk(const std::vector<std::string>& comps, size_t count, bool create,
                           std::vector<std::string>* created)
{
    if (count == 0)
        return rootHandle();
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

    if (count - have > 1) {
        std::string rel;
        for (size_t i = have; i < count; ++i) {
            if (!rel.empty())
                rel += '/';
            rel += comps[i];
        }
        if (rel.size() < PATH_MAX) {
            int fd = openat2Dir(base->fd(), rel, m_confined);
            if (fd >= 0) {
                ZbDirRef ref = std::make_shared<ZbDirHandle>(fd);
                cachePut(key, ref);
                return ref;
            }
            if (errno != ENOSYS && errno != E2BIG && !(create && errno == ENOENT) && !(errno == ELOOP && !m_confined))
                return nullptr;
        }
    }

    ZbDirRef cur = base;
    std::string stepKey = have > 0 ? probe : std::string();
    LinkWalk links;
    // In place, a name that is no directory may be a link the rule allows;
    // keys of an open scope are the paths themselves.
    auto openStep = [&](size_t parentLen, const std::string& name) {
        int fd = ::openat(cur->fd(), name.c_str(), kDirFlags);
        if (fd < 0 && !m_confined && (errno == ELOOP || errno == ENOTDIR)) {
            const int notDir = errno;
            fd = followLinkAt(cur->fd(), stepKey.substr(0, parentLen), name, notDir, links);
        }
        return fd;
    };
    for (size_t i = have; i < count; ++i) {
        const size_t parentLen = stepKey.size();
        stepKey += '/';
        stepKey += comps[i];
        // In a directory the job made and never made this name in, the name
        // is missing without asking; the mkdir still refuses one made since.
        int fd = -1;
        if (create && links.refused.empty() && cur->certainlyLacks(comps[i]))
            errno = ENOENT;
        else
            fd = openStep(parentLen, comps[i]);
        bool made = false;
        if (fd < 0 && errno == ENOENT && create && links.refused.empty()) {
            cur->noteName(comps[i]);
            if (::mkdirat(cur->fd(), comps[i].c_str(), 0700) == 0) {
                made = true;
                if (created)
                    created->push_back(m_confined ? (m_root == "/" ? "" : m_root) + stepKey : stepKey);
            } else if (errno != EEXIST) {
                return nullptr;
            }
            fd = openStep(parentLen, comps[i]);
        }
        if (fd < 0) {
            if (!links.refused.empty()) {
                const int e = errno;
                noteRefusedLink(stepKey, links.refused);
                errno = e;
            }
            return nullptr;
        }
        // Only a destination of the job's own keeps the filter: in place,
        // other programs may write into what the job made while it runs.
        ZbDirRef next = std::make_shared<ZbDirHandle>(fd, made && m_confined);
        if (made && m_confined)
            next->inheritExactModes(*cur);
        cur = std::move(next);
        cachePut(stepKey, cur);
    }
    return cur;
}

// A file's parent is made sure of before the file is opened: when it is the
// directory the previous item was in, the cached answer stands (the same one
// the walk would find, since dropping cached descriptors drops it too).
ZbDirRef ZbPathScope::lastParentFor(std::string_view dir) const
{
    if (dir.empty() || !(m_confined || dir[0] == '/'))
        return nullptr;
    std::lock_guard<std::mutex> g(m_lock);
    const ZbDirRef* held = rememberedParentLocked(dir);
    return held != nullptr ? *held : nullptr;
}

const ZbDirRef* ZbPathScope::rememberedParentLocked(std::string_view dir) const
{
    if (m_lastParents[0].dir && m_lastParents[0].text == dir)
        return &m_lastParents[0].dir;
    if (m_lastParents[1].dir && m_lastParents[1].text == dir) {
        std::swap(m_lastParents[0], m_lastParents[1]);
        return &m_lastParents[0].dir;
    }
    return nullptr;
}

void ZbPathScope::rememberParentLocked(std::string_view text, const ZbDirRef& dir)
{
    // The older slot's text buffer is reused for the new one.
    std::swap(m_lastParents[0], m_lastParents[1]);
    m_lastParents[0].dir = dir;
    m_lastParents[0].text.assign(text);
}

bool ZbPathScope::holdsLastParent(std::string_view dir) const
{
    return lastParentFor(dir) != nullptr;
}

ZbDirRef ZbPathScope::openDir(const std::string& dir, bool create, const ZbDirCreated& created)
{
    // Known by its text as an item's parent is: without trailing slashes. A
    // directory item is made sure of as the parent of its name and again by
    // its own name, which ends in one.
    const std::string_view text(dir.data(), lengthWithoutTrailingSlashes(dir));
    if (ZbDirRef held = lastParentFor(text))
        return held;
    std::vector<std::string> comps;
    if (!components(dir, comps))
        return nullptr;
    std::vector<std::string> made;
    ZbDirRef ref;
    {
        std::lock_guard<std::mutex> g(m_lock);
        ref = walk(comps, comps.size(), create, created ? &made : nullptr);
        // The items inside come next: they find their parent by its text.
        // Any text the walk took stands for what it found, as the cache's
        // keys do.
        if (ref && !text.empty() && (m_confined || text[0] == '/'))
            rememberParentLocked(text, ref);
    }
    tellCreated(made, created);
    return ref;
}

ZbDirRef ZbPathScope::parentOf(const std::string& path, std::string& leaf, bool create, const ZbDirCreated& created)
{
    // Items of one directory follow each other: when the text before the
    // last slash is the one of a recent call, that call's directory is the
    // answer, without splitting the path or building its cache key.
    // Only a plain last name qualifies ("." and ".." take the full road),
    // and relative paths of an open scope, which depend on the working
    // directory, never do. Slashes after the last name change nothing (the
    // walk drops empty names): a directory item's path ends in one, and
    // its own calls would otherwise all take the full road.
    const size_t end = lengthWithoutTrailingSlashes(path);
    const size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
    if (slash != std::string::npos && slash + 1 < end && (m_confined || path[0] == '/')) {
        const char* name = path.c_str() + slash + 1;
        const size_t len = end - slash - 1;
        const bool dots = name[0] == '.' && (len == 1 || (len == 2 && name[1] == '.'));
        if (!dots) {
            std::lock_guard<std::mutex> g(m_lock);
            if (const ZbDirRef* held = rememberedParentLocked(std::string_view(path.data(), slash))) {
                leaf.assign(name, len);
                return *held;
            }
        }
    }
    std::vector<std::string> comps;
    if (!components(path, comps))
        return nullptr;
    std::vector<std::string> made;
    ZbDirRef dir;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (comps.empty()) {
            leaf.assign(1, '.');
            return rootHandle();
        }
        leaf = comps.back();
        dir = walk(comps, comps.size() - 1, create, created ? &made : nullptr);
        // Remembered only for a plain last name, as the check above
        // requires: a path ending in "." or ".." has a directory of another
        // text.
        if (dir && slash != std::string::npos && slash + 1 < end && leaf.size() == end - slash - 1 &&
            path.compare(slash + 1, leaf.size(), leaf) == 0 && (m_confined || path[0] == '/')) {
            rememberParentLocked(std::string_view(path.data(), slash), dir);
        }
    }
    tellCreated(made, created);
    return dir;
}

// Told once the scope's lock is released: what the caller does with a new
// directory (hand it to the restore user, say) goes through the scope again.
void ZbPathScope::tellCreated(const std::vector<std::string>& made, const ZbDirCreated& created)
{
    if (!created)
        return;
    const int e = errno;
    for (const std::string& dir : made)
        created(dir);
    errno = e;
}

void ZbPathScope::dropLastParent()
{
    for (LastParent& p : m_lastParents) {
        p.dir.reset();
        p.text.clear();
    }
}

int ZbPathScope::lstat(const std::string& path, struct stat* st)
{
    // Asked for every item: the last name goes into a buffer the thread keeps.
    std::string& leaf = FsrThreadScratch<struct LstatLeafTag, std::string>();
    ZbDirRef dir = parentOf(path, leaf);
    if (!dir)
        return -1;
    // Most items of a restore land in directories it made: asking the
    // file system about each new name would cost a lookup per item.
    if (dir->certainlyLacks(leaf)) {
        dir->noteAssumedMissing(leaf);
        errno = ENOENT;
        return -1;
    }
    return ::fstatat(dir->fd(), leaf.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

int ZbPathScope::open(const std::string& path, int flags, mode_t mode)
{
    std::string& leaf = FsrThreadScratch<struct OpenLeafTag, std::string>();
    ZbDirRef dir = parentOf(path, leaf);
    if (!dir)
        return -1;
    if (flags & O_CREAT) {
        // A name said to be missing is created, never replaced: what stands
        // there now was put there by someone else after the answer.
        if (dir->takeAssumedMissing(leaf))
            flags |= O_EXCL;
        dir->noteName(leaf);
    }
    return ::openat(dir->fd(), leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

int ZbPathScope::mkdirs(const std::string& dir, const ZbDirCreated& created)
{
    return openDir(dir, true, created) ? 0 : -1;
}

namespace {

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

std::atomic<bool> g_fchmodat2Missing{false};

// The mode of `leaf` in `dirfd`, never through a link at it (EOPNOTSUPP for
// a link). The kernel's own call takes the flag; the C library's form,
// for kernels without it, opens the name, examines and closes it.
int chmodNoFollow(int dirfd, const char* leaf, mode_t mode)
{
    if (!g_fchmodat2Missing.load(std::memory_order_relaxed)) {
        if (::syscall(SYS_fchmodat2, dirfd, leaf, mode, AT_SYMLINK_NOFOLLOW) == 0)
            return 0;
        if (errno == ENOSYS)
            g_fchmodat2Missing.store(true, std::memory_order_relaxed);
        // A filter that refuses calls it does not know may say EPERM: the
        // other form gives the real answer.
        else if (errno != EPERM)
            return -1;
    }
    return ::fchmodat(dirfd, leaf, mode, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

int ZbPathScope::chmod(const std::string& path, mode_t mode)
{
    std::string leaf;
    ZbDirRef dir = parentOf(path, leaf);
    if (!dir)
        return -1;
    if ((mode & S_ISGID) == 0)
        return chmodNoFollow(dir->fd(), leaf.c_str(), mode);
    // A directory that takes the bit gives its group to the files made in it.
    return ZbDirHandle::whileChangingDirectory([&] { return chmodNoFollow(dir->fd(), leaf.c_str(), mode); });
}

int ZbPathScope::chown(const std::string& path, uid_t uid, gid_t gid)
{
    std::string leaf;
    ZbDirRef dir = parentOf(path, leaf);
    if (!dir)
        return -1;
    return ::fchownat(dir->fd(), leaf.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
}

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
    return ::unlinkat(dir->fd(), leaf.c_str(), 0);
}

int ZbPathScope::rmdir(const std::string& path)
{
    std::string leaf;
    ZbDirRef dir = parentOf(path, leaf);
    if (!dir)
        return -1;
    int rc = ::unlinkat(dir->fd(), leaf.c_str(), AT_REMOVEDIR);
    if (rc == 0)
        forget(path);
    return rc;
}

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
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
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
    if (leaf == ".") {
        errno = EBUSY;
        return -1;
    }
    int rc = removeTreeAt(dir->fd(), leaf, 0);
    int e = errno;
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
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // File systems without the flag: a link cannot replace anything.
            rc = ::linkat(src->fd(), fromLeaf.c_str(), dst->fd(), toLeaf.c_str(), 0);
            if (rc == 0)
                ::unlinkat(src->fd(), fromLeaf.c_str(), 0);
        }
    } else {
        rc = ::renameat(src->fd(), fromLeaf.c_str(), dst->fd(), toLeaf.c_str());
    }
    if (rc == 0)
        forget(from);
    return rc;
}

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
    m_restoredLinks.insert(key);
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
    if (key.empty()) {
        m_cache.clear();
        return;
    }
    for (auto it = m_cache.lower_bound(key); it != m_cache.end() && it->first.compare(0, key.size(), key) == 0;)
        it = (it->first.size() == key.size() || it->first[key.size()] == '/') ? m_cache.erase(it) : std::next(it);
}

size_t ZbPathScope::cachedDirectories() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_cache.size();
}
