#include "platform/host/ZbLongPathHandler.h"

#include "platform/records/LogWriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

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

// A walk opens directories only, never through a link at the name itself.
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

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

// Links one walk follows at most, as the kernel allows.
constexpr int kMaxLinkHops = 40;
// Refused links a scope remembers for the items that fail on them.
constexpr size_t kMaxRefusedLinks = 256;

// One walk that may meet links: the user it writes as (the thread's
// effective id, asked only when a link is met: ids are switched per
// thread), the links it followed and the link it refused.
struct LinkWalk {
    LinkWalk() = default;
    explicit LinkWalk(uid_t writer) : writer(writer), writerKnown(true) {}
    uid_t writerId()
    {
        if (!writerKnown) {
            writer = ::geteuid();
            writerKnown = true;
        }
        return writer;
    }
    uid_t writer = 0;
    bool writerKnown = false;
    int hops = 0;
    std::string refused;
};

// A link that stood before the job is followed only when root or the writer
// owns it and the directory that holds it is root's or the writer's and
// writable by no one else: then no other user made it or can swap it.
bool linkMayBeFollowed(const struct stat& link, const struct stat& holder, uid_t writer)
{
    const bool ownLink = link.st_uid == 0 || link.st_uid == writer;
    const bool ownHolder = holder.st_uid == 0 || holder.st_uid == writer;
    return ownLink && ownHolder && (holder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Owners and modes on a FUSE file system are what its mounting user says.
constexpr unsigned long kFuseMagic = 0x65735546UL;

bool onFuse(int fd)
{
    struct statfs fs;
    // A file system that cannot say what it is counts as one.
    return ::fstatfs(fd, &fs) != 0 || static_cast<unsigned long>(fs.f_type) == kFuseMagic;
}

// Directories from the holder's parent up to "/" at most.
constexpr int kMaxAncestors = 4096;

// Whether another user could have moved the holder of a link to where it
// stands: a rename needs write access only to the directories it changes,
// so a user who can write any directory above the holder can put a
// directory of root's, link and all, at a name the job walks. Every
// directory above is root's or the writer's and writable by no one else,
// or (like /tmp) one everyone writes under the sticky bit whose entry on
// the way is root's or the writer's, which only its owner may move (moving
// a directory elsewhere also needs write access to it). False with the
// ancestor at fault in `badUid` and `badMode`.
bool holderStaysPut(int holderFd, const struct stat& holder, uid_t writer, uid_t& badUid, mode_t& badMode)
{
    auto own = [writer](const struct stat& st) { return st.st_uid == 0 || st.st_uid == writer; };
    auto othersWrite = [](const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; };
    int cur = ::fcntl(holderFd, F_DUPFD_CLOEXEC, 0);
    struct stat child = holder;
    bool ok = cur >= 0;
    for (int depth = 0; ok && depth < kMaxAncestors; ++depth) {
        const int up = ::openat(cur, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (up < 0 || ::fstat(up, &st) != 0) {
            ok = false;
            badUid = static_cast<uid_t>(-1);
            badMode = 0;
            if (up >= 0)
                ::close(up);
            break;
        }
        ::close(cur);
        cur = up;
        // ".." of "/" is "/" itself.
        if (st.st_dev == child.st_dev && st.st_ino == child.st_ino)
            break;
        const bool shared = othersWrite(st) && (st.st_mode & S_ISVTX) != 0 && own(child) && !othersWrite(child);
        if (!(own(st) && !othersWrite(st)) && !shared) {
            ok = false;
            badUid = st.st_uid;
            badMode = st.st_mode & 07777;
        }
        child = st;
    }
    if (cur >= 0)
        ::close(cur);
    return ok;
}

// Paths as the walk met them, for the messages: "" is "/".
std::string joinText(const std::string& dir, const std::string& name)
{
    std::string out;
    out.reserve(dir.size() + 1 + name.size());
    out += dir;
    out += '/';
    out += name;
    return out;
}

int openFollowing(int dirfd, const std::string& dirText, const std::string& name, LinkWalk& w);

// The directory a followed link's target names, from the directory that
// holds the link (or from "/"), one name at a time under the same rule.
int resolveLinkTarget(int dirfd, const std::string& dirText, const std::string& target, LinkWalk& w)
{
    if (target.empty()) {
        errno = ENOENT;
        return -1;
    }
    const bool absolute = target[0] == '/';
    int cur = absolute ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (cur < 0)
        return -1;
    std::string text = absolute ? std::string() : dirText;
    size_t i = 0;
    while (i < target.size()) {
        while (i < target.size() && target[i] == '/')
            ++i;
        size_t j = i;
        while (j < target.size() && target[j] != '/')
            ++j;
        const std::string comp = target.substr(i, j - i);
        i = j;
        if (comp.empty() || comp == ".")
            continue;
        int next;
        if (comp == "..") {
            // ".." is never a link; above "/" it stays "/".
            next = ::openat(cur, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            const size_t cut = text.rfind('/');
            text.resize(cut == std::string::npos ? 0 : cut);
        } else {
            next = openFollowing(cur, text, comp, w);
            text = joinText(text, comp);
        }
        const int e = errno;
        ::close(cur);
        errno = e;
        if (next < 0)
            return -1;
        cur = next;
    }
    return cur;
}

// `name` in `dirfd` turned out not to be a directory: when it is a link
// that the rule allows, the directory its target names; otherwise -1 with
// ELOOP (and the link in w.refused) or with `notDir`.
int followLinkAt(int dirfd, const std::string& dirText, const std::string& name, int notDir, LinkWalk& w)
{
    // The link itself: its owner and its target come from one inode.
    const int lfd = ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (lfd < 0)
        return -1;
    struct stat link;
    struct stat holder;
    if (::fstat(lfd, &link) != 0 || !S_ISLNK(link.st_mode) || ::fstat(dirfd, &holder) != 0) {
        ::close(lfd);
        errno = notDir;
        return -1;
    }
    const uid_t writer = w.writerId();
    if (!linkMayBeFollowed(link, holder, writer)) {
        w.refused = joinText(dirText, name);
        FSR_LOG(-1,
                "Not following the link [%s]: it belongs to uid %u and its directory to uid %u with mode %o; "
                "only links of root or of uid %u in a directory no one else can write are followed",
                w.refused.c_str(), static_cast<unsigned>(link.st_uid), static_cast<unsigned>(holder.st_uid),
                static_cast<unsigned>(holder.st_mode & 07777), static_cast<unsigned>(writer));
        ::close(lfd);
        errno = ELOOP;
        return -1;
    }
    if (onFuse(lfd)) {
        w.refused = joinText(dirText, name);
        FSR_LOG(-1,
                "Not following the link [%s]: it stands on a FUSE file system, whose owners its mounting user "
                "decides",
                w.refused.c_str());
        ::close(lfd);
        errno = ELOOP;
        return -1;
    }
    uid_t badUid = 0;
    mode_t badMode = 0;
    if (!holderStaysPut(dirfd, holder, writer, badUid, badMode)) {
        w.refused = joinText(dirText, name);
        FSR_LOG(-1,
                "Not following the link [%s]: a directory above it, of uid %d with mode %o, can be written by others "
                "than root and uid %u, who could have moved the link's directory there",
                w.refused.c_str(), static_cast<int>(badUid), static_cast<unsigned>(badMode),
                static_cast<unsigned>(writer));
        ::close(lfd);
        errno = ELOOP;
        return -1;
    }
    if (++w.hops > kMaxLinkHops) {
        w.refused = joinText(dirText, name);
        FSR_LOG(-1, "Not following the link [%s]: more than %d links on one path", w.refused.c_str(), kMaxLinkHops);
        ::close(lfd);
        errno = ELOOP;
        return -1;
    }
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(lfd, "", target, sizeof target);
    const int e = errno;
    ::close(lfd);
    if (n < 0) {
        errno = e;
        return -1;
    }
    if (static_cast<size_t>(n) >= sizeof target) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return resolveLinkTarget(dirfd, dirText, std::string(target, static_cast<size_t>(n)), w);
}

// The directory `name` in `dirfd`; a link there is followed under the rule.
int openFollowing(int dirfd, const std::string& dirText, const std::string& name, LinkWalk& w)
{
    const int fd = ::openat(dirfd, name.c_str(), kDirFlags);
    if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR))
        return fd;
    return followLinkAt(dirfd, dirText, name, errno, w);
}

// The directory `comps` name, from "/" (or the working directory for a
// relative path), one name at a time under the rule for links; with
// `create`, missing levels are made with mode 0700.
int openFromTop(const std::vector<std::string>& comps, bool absolute, bool create, LinkWalk& w)
{
    int fd = ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string text = absolute ? std::string() : std::string(".");
    for (const std::string& c : comps) {
        if (fd < 0)
            return -1;
        int next = openFollowing(fd, text, c, w);
        if (next < 0 && errno == ENOENT && create && w.refused.empty()) {
            if (::mkdirat(fd, c.c_str(), 0700) == 0 || errno == EEXIST)
                next = openFollowing(fd, text, c, w);
        }
        const int e = errno;
        ::close(fd);
        errno = e;
        fd = next;
        text = joinText(text, c);
    }
    return fd;
}

}  // namespace

namespace {
// 32,768 bits with two probes: about one false "maybe" in 300 after 1,000
// names, and still mostly right after 5,000.
constexpr size_t kNameFilterWords = 512;
constexpr size_t kNameFilterBits = kNameFilterWords * 64;

void nameProbes(const std::string& leaf, size_t& a, size_t& b)
{
    const uint64_t h = std::hash<std::string>{}(leaf);
    a = static_cast<size_t>(h % kNameFilterBits);
    b = static_cast<size_t>((h >> 32 ^ h * 0x9E3779B97F4A7C15ULL) % kNameFilterBits);
}
}  // namespace

namespace {
// Filters of handles gone, for the next directories made. New ones are cut
// from mappings of their own, never from the heap: a block of 4 KiB is a
// large request to the allocator, which first merges every small block
// freed on that thread (thousands on the stream thread) and grows its heap
// a page at a time for each. The pool and its blocks are never
// destroyed, since handles may outlive other statics; what it holds is
// bounded by the most handles alive at once.
struct NameFilterPool {
    static constexpr size_t kPerMapping = 64;
    std::mutex lock;
    std::vector<std::atomic<uint64_t>*> kept;
    char* next = nullptr;
    size_t left = 0;

    // An empty filter, or null when no memory is to be had. A new one is
    // zero as its mapping gave it.
    std::atomic<uint64_t>* take()
    {
        std::lock_guard<std::mutex> g(lock);
        if (!kept.empty()) {
            std::atomic<uint64_t>* f = kept.back();
            kept.pop_back();
            for (size_t i = 0; i < kNameFilterWords; ++i)
                f[i].store(0, std::memory_order_relaxed);
            return f;
        }
        constexpr size_t bytes = kNameFilterWords * sizeof(std::atomic<uint64_t>);
        if (left == 0) {
            void* m = ::mmap(nullptr, bytes * kPerMapping, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m == MAP_FAILED)
                return nullptr;
            next = static_cast<char*>(m);
            left = kPerMapping;
        }
        auto* f = reinterpret_cast<std::atomic<uint64_t>*>(next);
        for (size_t i = 0; i < kNameFilterWords; ++i)
            new (&f[i]) std::atomic<uint64_t>(0);
        next += bytes;
        --left;
        return f;
    }

    void give(std::atomic<uint64_t>* f)
    {
        std::lock_guard<std::mutex> g(lock);
        try {
            kept.push_back(f);
        } catch (const std::bad_alloc&) {
            // Lost to later handles, not to the process.
        }
    }
};
NameFilterPool& nameFilterPool()
{
    static NameFilterPool* pool = new NameFilterPool;
    return *pool;
}
}  // namespace

ZbDirHandle::ZbDirHandle(int fd, bool madeByScope) : m_fd(fd)
{
    // Without a filter every question is answered "maybe": the real calls.
    if (madeByScope)
        m_names = nameFilterPool().take();
}

ZbDirHandle::~ZbDirHandle()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_names)
        nameFilterPool().give(m_names);
}

bool ZbDirHandle::look(struct stat& st) const
{
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0)
        return false;
    // The first look also answers newFileGroup.
    int64_t unknown = -1;
    m_group.compare_exchange_strong(
        unknown, static_cast<int64_t>(st.st_gid) | ((st.st_mode & S_ISGID) ? (int64_t{1} << 32) : 0),
        std::memory_order_relaxed);
    return true;
}

bool ZbDirHandle::newFileGroup(gid_t egid, gid_t& gid) const
{
    if (m_group.load(std::memory_order_relaxed) < 0) {
        // A directory that makes exact modes, as far as the engine's own
        // changes tell, has no set-group-id bit: the maker's group it is.
        const int64_t exact = m_exact.load(std::memory_order_acquire);
        if (exact >= 0 && (exact & 1) != 0 && static_cast<uint64_t>(exact >> 1) == directoryGeneration()) {
            gid = egid;
            return true;
        }
        struct stat st;
        if (!look(st))
            return false;
    }
    const int64_t known = m_group.load(std::memory_order_relaxed);
    gid = (known >> 32) != 0 ? static_cast<gid_t>(known & 0xFFFFFFFF) : egid;
    return true;
}

namespace {

std::atomic<uint64_t> g_directoryGeneration{0};

// Whether the file system of `dev` is mounted so that new files take their
// directory's group whatever its set-group-id bit ("grpid", "bsdgroups").
// Asked once per file system; true when the mount table does not say.
bool takesDirectoryGroups(dev_t dev)
{
    static std::mutex lock;
    static std::map<dev_t, bool>* known = new std::map<dev_t, bool>;
    std::lock_guard<std::mutex> g(lock);
    const auto found = known->find(dev);
    if (found != known->end())
        return found->second;
    bool takes = true;
    if (FILE* table = std::fopen("/proc/self/mountinfo", "re")) {
        char want[32];
        std::snprintf(want, sizeof want, "%u:%u", major(dev), minor(dev));
        char* line = nullptr;
        size_t room = 0;
        ssize_t length;
        while ((length = ::getline(&line, &room, table)) >= 0) {
            // "id parent major:minor root point options [tags] - type source super-options"
            const std::string text(line, std::strcspn(line, "\n"));
            const size_t devAt = text.find(' ', text.find(' ') + 1) + 1;
            if (devAt == 0 || text.compare(devAt, std::strlen(want) + 1, std::string(want) + " ") != 0)
                continue;
            const size_t dash = text.find(" - ");
            if (dash == std::string::npos)
                continue;
            const size_t source = text.find(' ', dash + 3);
            const size_t options = source == std::string::npos ? source : text.find(' ', source + 1);
            if (options == std::string::npos)
                continue;
            const std::string list = "," + text.substr(options + 1) + ",";
            takes = list.find(",grpid,") != std::string::npos || list.find(",bsdgroups,") != std::string::npos;
            break;
        }
        std::free(line);
        std::fclose(table);
    }
    known->emplace(dev, takes);
    return takes;
}

// File systems that keep the owner and the bits a file is made with (no
// server that maps them, no mount option that fixes them) and whose close
// never fails.
bool keepsModes(int fd, dev_t dev)
{
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
        return !takesDirectoryGroups(dev);
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
        return true;
    default:
        return false;
    }
}

}  // namespace

void ZbDirHandle::directoryChanging()
{
    g_directoryGeneration.fetch_add(1, std::memory_order_seq_cst);
}

uint64_t ZbDirHandle::directoryGeneration()
{
    return g_directoryGeneration.load(std::memory_order_seq_cst);
}

bool ZbDirHandle::makesExactModes(uint64_t& generation) const
{
    if (m_fd < 0)
        return false;
    struct stat st;
    bool examined = false;
    uint8_t kind = m_fsKind.load(std::memory_order_relaxed);
    if (kind == 0) {
        examined = look(st);
        kind = static_cast<uint8_t>(2 | (examined && keepsModes(m_fd, st.st_dev) ? 1 : 0));
        m_fsKind.store(kind, std::memory_order_relaxed);
    }
    if ((kind & 1) == 0)
        return false;
    const uint64_t now = directoryGeneration();
    const int64_t known = m_exact.load(std::memory_order_acquire);
    if (known >= 0 && static_cast<uint64_t>(known >> 1) == now) {
        generation = now;
        return (known & 1) != 0;
    }
    // A set-group-id directory gives new files its group; a default ACL
    // gives them its entries in place of the umask's cut.
    if (!examined && !look(st))
        return false;
    bool exact = (st.st_mode & S_ISGID) == 0;
    if (exact) {
        const std::string self = "/proc/self/fd/" + std::to_string(m_fd);
        if (::getxattr(self.c_str(), "system.posix_acl_default", nullptr, 0) >= 0 ||
            (errno != ENODATA && errno != EOPNOTSUPP))
            exact = false;
    }
    m_exact.store(static_cast<int64_t>(now << 1) | (exact ? 1 : 0), std::memory_order_release);
    generation = now;
    return exact;
}

void ZbDirHandle::inheritExactModes(const ZbDirHandle& parent)
{
    // A directory made in another is on its file system, and takes its
    // set-group-id bit and default ACL from it: the other is examined once
    // for a tree made in it.
    uint64_t generation = 0;
    parent.makesExactModes(generation);
    m_fsKind.store(parent.m_fsKind.load(std::memory_order_relaxed), std::memory_order_relaxed);
    const int64_t known = parent.m_exact.load(std::memory_order_acquire);
    if (known >= 0 && static_cast<uint64_t>(known >> 1) == generation)
        m_exact.store(known, std::memory_order_release);
}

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

void ZbDirHandle::noteAssumedMissing(const std::string& leaf)
{
    std::lock_guard<std::mutex> g(m_assumedLock);
    m_assumed = leaf;
}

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
    return m_lastParent && m_lastParentText == dir ? m_lastParent : nullptr;
}

bool ZbPathScope::holdsLastParent(std::string_view dir) const
{
    return lastParentFor(dir) != nullptr;
}

ZbDirRef ZbPathScope::openDir(const std::string& dir, bool create, const ZbDirCreated& created)
{
    if (ZbDirRef held = lastParentFor(dir))
        return held;
    std::vector<std::string> comps;
    if (!components(dir, comps))
        return nullptr;
    std::vector<std::string> made;
    ZbDirRef ref;
    {
        std::lock_guard<std::mutex> g(m_lock);
        ref = walk(comps, comps.size(), create, created ? &made : nullptr);
    }
    tellCreated(made, created);
    return ref;
}

ZbDirRef ZbPathScope::parentOf(const std::string& path, std::string& leaf, bool create, const ZbDirCreated& created)
{
    // Items of one directory follow each other: when the text before the
    // last slash is the one of the previous call, that call's directory is
    // the answer, without splitting the path or building its cache key.
    // Only a plain last name qualifies ("." and ".." take the full road),
    // and relative paths of an open scope, which depend on the working
    // directory, never do. Slashes after the last name change nothing (the
    // walk drops empty names): a directory item's path ends in one, and
    // its own calls would otherwise all take the full road.
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    const size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
    if (slash != std::string::npos && slash + 1 < end && (m_confined || path[0] == '/')) {
        const char* name = path.c_str() + slash + 1;
        const size_t len = end - slash - 1;
        const bool dots = name[0] == '.' && (len == 1 || (len == 2 && name[1] == '.'));
        if (!dots) {
            std::lock_guard<std::mutex> g(m_lock);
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
            m_lastParentText.assign(path, 0, slash);
            m_lastParent = dir;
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

// ---- the process's long-path handler ----

namespace {
std::mutex g_handlerLock;
ZbLongPathHandler* g_handler = nullptr;
}  // namespace

ZbLongPathHandler* ZbLongPathHandler::GetHandler()
{
    std::lock_guard<std::mutex> g(g_handlerLock);
    if (g_handler == nullptr)
        g_handler = new (std::nothrow) ZbLongPathHandler();
    return g_handler;
}

void ZbLongPathHandler::ReleaseHandler()
{
    std::lock_guard<std::mutex> g(g_handlerLock);
    delete g_handler;
    g_handler = nullptr;
}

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
    if (dirMap)
        record = [dirMap](const std::string& dir) { dirMap->emplace(dir, true); };
    return scopeOr(scope).mkdirs(path, record) == 0;
}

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

int ZbLongPathHandler::chown_long(const std::string& path, uid_t uid, gid_t gid, ZbPathScope* scope)
{
    return scopeOr(scope).chown(path, uid, gid);
}

int ZbLongPathHandler::utime_long(const std::string& path, const struct utimbuf* times, ZbPathScope* scope)
{
    int64_t now = static_cast<int64_t>(::time(nullptr));
    return scopeOr(scope).utimes(path, times ? times->actime : now, times ? times->modtime : now);
}

int ZbLongPathHandler::opendir_long(const std::string& dir, ZbPathScope* scope)
{
    ZbDirRef ref = scopeOr(scope).openDir(dir);
    if (!ref)
        return -1;
    // Names made through the copy would escape the handle's filter.
    ref->stopKnowing();
    return ::fcntl(ref->fd(), F_DUPFD_CLOEXEC, 0);
}
