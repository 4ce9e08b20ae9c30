#include "platform/host/ZbLinkRule.h"

#include "platform/records/LogWriter.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <climits>

namespace ZbLinkRule {

namespace {

// Links one walk follows at most, as the kernel allows.
constexpr int kMaxLinkHops = 40;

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

}  // namespace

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

namespace {

// The directory `name` in `dirfd`; a link there is followed under the rule.
int openFollowing(int dirfd, const std::string& dirText, const std::string& name, LinkWalk& w)
{
    const int fd = ::openat(dirfd, name.c_str(), kDirFlags);
    if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR))
        return fd;
    return followLinkAt(dirfd, dirText, name, errno, w);
}

}  // namespace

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

}  // namespace ZbLinkRule
