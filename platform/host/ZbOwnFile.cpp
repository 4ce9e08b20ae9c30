// The file a regular-file item writes into: its own, never a FIFO, a device
// node or an inode that another name shares; and, whether it replaces a
// file or not, a new one without a name in the same directory that is given
// the name only when the item is whole, so that neither a failure nor a
// crash leaves a partial copy. Where the file system has no such files, a
// temporary beside the name. Every temporary name is recorded in the job's
// journal before it is given, for a later job to remove.
#include "platform/host/ZbPathScope.h"
#include "platform/records/TemporaryRecords.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>

struct ZbAnonymousFile {
    explicit ZbAnonymousFile(int held) : fd(held) {}
    ~ZbAnonymousFile() { ::close(fd); }
    ZbAnonymousFile(const ZbAnonymousFile&) = delete;
    ZbAnonymousFile& operator=(const ZbAnonymousFile&) = delete;
    // A descriptor of its own: the caller closes the one it was given when
    // its writing is done, before the commit.
    const int fd;
};

namespace {

std::atomic<bool> g_refuseAnonymous{false};

// O_NONBLOCK keeps an open that meets a FIFO or a device from waiting; it
// changes nothing for the regular file that is finally written.
constexpr int kOwnFileFlags = O_WRONLY | O_NOCTTY | O_LARGEFILE | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// Attempts at the name: one create, and one more after each removal of
// something that stood there (another program may put something back).
constexpr int kAttempts = 3;

// Attempts at a temporary name; another program would have to guess the
// random part to take one.
constexpr int kTempAttempts = 8;
// ".<name>.fsr<12 hex digits>": the name part is cut so that the whole
// stays within one component.
constexpr size_t kTempSuffix = 4 + 12;
constexpr size_t kTempNameMax = NAME_MAX;

uint64_t nextTempNumber()
{
    static const uint64_t seed = [] {
        std::random_device rd;
        return (static_cast<uint64_t>(rd()) << 32) ^ rd();
    }();
    static std::atomic<uint64_t> counter{0};
    // splitmix64: consecutive counts give unrelated numbers.
    uint64_t z = seed + 0x9E3779B97F4A7C15ULL * (counter.fetch_add(1, std::memory_order_relaxed) + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::string tempNameFor(const std::string& leaf, size_t keep)
{
    char tail[kTempSuffix + 1];
    std::snprintf(tail, sizeof tail, ".fsr%012llx",
                  static_cast<unsigned long long>(nextTempNumber() & 0xFFFFFFFFFFFFULL));
    std::string name(1, '.');
    name.append(leaf, 0, keep);
    name += tail;
    return name;
}

void takeMade(uid_t uid, gid_t gid, mode_t mode, ZbOwnFile& out)
{
    out.madeOwnerKnown = true;
    out.madeModeKnown = true;
    out.madeUid = uid;
    out.madeGid = gid;
    out.madeMode = mode;
}

void takeIdentity(const struct stat& st, ZbOwnFile& out)
{
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    out.identified = true;
    takeMade(st.st_uid, st.st_gid, st.st_mode, out);
}

int identify(int fd, ZbOwnFile& out)
{
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    out.fd = fd;
    takeIdentity(st, out);
    return fd;
}

// Calls `make` with temporary names for `leaf` in `dir` until one is free:
// 0 with that name in `temp`, or -1 with errno (EEXIST when every name tried
// was taken; another program would have to guess them).
template <class Make>
int atFreeTempName(ZbDirHandle& dir, const std::string& leaf, std::string& temp, Make&& make)
{
    size_t keep = std::min(leaf.size(), kTempNameMax - 1 - kTempSuffix);
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        temp = tempNameFor(leaf, keep);
        dir.noteName(temp);
        if (make(temp) == 0)
            return 0;
        if (errno == ENAMETOOLONG && keep > 0) {
            // A file system with shorter names than the system's limit.
            keep = 0;
            continue;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// As atFreeTempName, each name recorded by `record` before `make` gives it;
// `recorded` is the record of the name given. A name found taken was never
// given, and its record goes with it, as every record does on failure.
template <class Record, class Make>
int atRecordedTempName(ZbDirHandle& dir, const std::string& leaf, std::string& temp, uint64_t& recorded,
                       Record&& record, Make&& make)
{
    recorded = 0;
    if (atFreeTempName(dir, leaf, temp, [&](const std::string& name) {
            FsrTemporaryRecords::settled(recorded);
            recorded = record(name);
            return make(name);
        }) == 0)
        return 0;
    const int e = errno;
    FsrTemporaryRecords::settled(recorded);
    recorded = 0;
    errno = e;
    return -1;
}

// The new file beside `leaf`, under a temporary name recorded in the job's
// journal before it is given and again, with its identity, before anything
// is written into it; -1 with errno when none can be made.
int openBeside(const ZbDirRef& dir, const std::string& leaf, int flags, ZbOwnFile& out, mode_t createMode)
{
    int fd = -1;
    std::string temp;
    uint64_t named = 0;
    if (atRecordedTempName(
            *dir, leaf, temp, named,
            [&](const std::string& name) {
                return FsrTemporaryRecords::naming(dir->fd(), name, FsrTemporaryRecords::Naming::EmptyFile);
            },
            [&](const std::string& name) {
                fd = ::openat(dir->fd(), name.c_str(), flags | O_CREAT | O_EXCL, createMode);
                return fd >= 0 ? 0 : -1;
            }) != 0)
        return -1;
    if (identify(fd, out) < 0) {
        const int e = errno;
        ::unlinkat(dir->fd(), temp.c_str(), 0);
        FsrTemporaryRecords::settled(named);
        errno = e;
        return -1;
    }
    out.dir = dir;
    out.leaf = leaf;
    out.recorded = FsrTemporaryRecords::made(fd, out.dev, out.ino, dir->fd(), temp);
    // The record with its identity stands for it from now on.
    FsrTemporaryRecords::settled(named);
    out.temp = std::move(temp);
    return fd;
}

// The new file made without a name in `dir` (O_TMPFILE); -1 with errno
// (EOPNOTSUPP, EISDIR or EINVAL where the file system has no such files).
// With `expected`, the file is not examined: its identity is taken only
// when a record needs it.
int openAnonymous(const ZbDirRef& dir, const std::string& leaf, int flags, ZbOwnFile& out, mode_t createMode,
                  const ZbOwnExpected* expected = nullptr)
{
    if (g_refuseAnonymous.load(std::memory_order_relaxed)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const int fd = ::openat(dir->fd(), ".", flags | O_TMPFILE, createMode);
    if (fd < 0)
        return -1;
    const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (held < 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    if (expected != nullptr) {
        out.fd = fd;
        takeMade(expected->uid, expected->gid, expected->mode, out);
    } else if (identify(fd, out) < 0) {
        const int e = errno;
        ::close(held);
        errno = e;
        return -1;
    }
    out.dir = dir;
    out.leaf = leaf;
    out.anonymous = std::make_shared<ZbAnonymousFile>(held);
    return fd;
}

// The new file that takes the name `leaf` when whole: without a name until
// then, or beside it where the file system refuses that. `stands`: what
// stands at the name is to be replaced (out.created otherwise).
int openWhole(const ZbDirRef& dir, const std::string& leaf, bool stands, int flags, ZbOwnFile& out,
              mode_t createMode, const ZbOwnExpected* expected)
{
    int fd = openAnonymous(dir, leaf, flags, out, createMode, stands ? nullptr : expected);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
        fd = openBeside(dir, leaf, flags, out, createMode);
    if (fd >= 0)
        out.created = !stands;
    return fd;
}

// Links the file behind `fd` to `name` in `dirFd`: directly where the
// thread may (CAP_DAC_READ_SEARCH), else through the descriptor's entry in
// /proc, which a thread may always use for its own descriptors (a job that
// writes as another user).
int linkDescriptor(int fd, int dirFd, const std::string& name)
{
    if (::linkat(fd, "", dirFd, name.c_str(), AT_EMPTY_PATH) == 0)
        return 0;
    if (errno != ENOENT && errno != EPERM && errno != EACCES)
        return -1;
    int e = errno;
    for (const char* form : {"/proc/thread-self/fd/%d", "/proc/self/fd/%d"}) {
        char proc[64];
        std::snprintf(proc, sizeof proc, form, fd);
        if (::linkat(AT_FDCWD, proc, dirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return 0;
        e = errno;
        if (e != ENOENT)
            break;
    }
    errno = e;
    return -1;
}

// The temporary is no longer one a later job must look for.
void settleRecord(ZbOwnFile& own)
{
    if (own.recorded == 0)
        return;
    FsrTemporaryRecords::settled(own.recorded);
    own.recorded = 0;
}

// `ref` is the handle of `dir` when the caller has one (the whole mode needs it).
int openOwn(ZbDirHandle& dir, const ZbDirRef* ref, const std::string& leaf, ZbOwnMode mode, ZbOwnFile& out,
            int extraFlags, mode_t createMode = 0600, const ZbOwnExpected* expected = nullptr)
{
    out = ZbOwnFile();
    const int flags = kOwnFileFlags | extraFlags;
    if (mode == ZbOwnMode::Whole && ref != nullptr) {
        // Only a directory is looked at: whatever else stands is left until
        // the commit, and a name that is surely free is not asked about.
        struct stat st;
        bool stands = false;
        if (!dir.certainlyLacks(leaf)) {
            if (::fstatat(dir.fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                stands = true;
            else if (errno != ENOENT)
                return -1;
        }
        if (stands && S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        dir.noteName(leaf);
        const int fd = openWhole(*ref, leaf, stands, flags, out, createMode, expected);
        if (fd >= 0)
            return fd;
        // A directory that takes no new name (a restore as a user who
        // may write the file but not its directory) keeps the older
        // way: the file is written where it stands.
        if (!stands || (errno != EACCES && errno != EPERM))
            return -1;
        out = ZbOwnFile();
        mode = ZbOwnMode::Truncate;
    }
    dir.noteName(leaf);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // The common case costs one call: nothing stands at the name.
        int fd = ::openat(dir.fd(), leaf.c_str(), flags | O_CREAT | O_EXCL, createMode);
        if (fd >= 0) {
            if (expected != nullptr) {
                out.fd = fd;
                takeMade(expected->uid, expected->gid, expected->mode, out);
            } else if (identify(fd, out) < 0) {
                return -1;
            }
            out.created = true;
            return fd;
        }
        if (errno != EEXIST)
            return -1;

        struct stat st;
        if (::fstatat(dir.fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            return -1;
        }
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        const bool truncate = mode != ZbOwnMode::Keep;
        if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
            // Only what the descriptor reaches counts: the name may have
            // been given to something else since it was examined.
            fd = ::openat(dir.fd(), leaf.c_str(), flags);
            if (fd >= 0) {
                struct stat now;
                if (::fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_nlink == 1) {
                    if (truncate && ::ftruncate(fd, 0) != 0) {
                        const int e = errno;
                        ::close(fd);
                        errno = e;
                        return -1;
                    }
                    out.fd = fd;
                    return fd;
                }
                ::close(fd);
                continue;
            }
            if (errno != ENOENT && errno != ELOOP && errno != ENXIO && errno != EISDIR)
                return -1;
            continue;
        }
        if (S_ISREG(st.st_mode) && !truncate) {
            // Its bytes are needed, and writing them would change the
            // file's other names too.
            errno = EMLINK;
            return -1;
        }
        if (::unlinkat(dir.fd(), leaf.c_str(), 0) != 0 && errno != ENOENT)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// Whether the temporary's name still holds the file the open made.
bool tempIsOurs(const ZbOwnFile& own)
{
    struct stat st;
    return ::fstatat(own.dir->fd(), own.temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_dev == own.dev && st.st_ino == own.ino;
}

}  // namespace

int ZbPathScope::openOwnFileAt(ZbDirHandle& dir, const std::string& leaf, bool truncate, ZbOwnFile& out,
                               int extraFlags)
{
    return openOwn(dir, nullptr, leaf, truncate ? ZbOwnMode::Truncate : ZbOwnMode::Keep, out, extraFlags);
}

int ZbPathScope::openOwnFileAt(const ZbDirRef& dir, const std::string& leaf, ZbOwnMode mode, ZbOwnFile& out,
                               int extraFlags, mode_t createMode, const ZbOwnExpected* expected)
{
    if (!dir) {
        out = ZbOwnFile();
        errno = EBADF;
        return -1;
    }
    return openOwn(*dir, &dir, leaf, mode, out, extraFlags, createMode & 0777, expected);
}

int ZbPathScope::identifyOwnFile(ZbOwnFile& own)
{
    struct stat st;
    if (own.fd < 0 || ::fstat(own.fd, &st) != 0)
        return -1;
    takeIdentity(st, own);
    return 0;
}

int ZbPathScope::openOwnFile(const std::string& path, bool truncate, ZbOwnFile& out, int extraFlags)
{
    return openOwnFile(path, truncate ? ZbOwnMode::Truncate : ZbOwnMode::Keep, out, extraFlags);
}

int ZbPathScope::openOwnFile(const std::string& path, ZbOwnMode mode, ZbOwnFile& out, int extraFlags)
{
    out = ZbOwnFile();
    std::string leaf;
    ZbDirRef dir = parentOf(path, leaf);
    if (!dir)
        return -1;
    return openOwnFileAt(dir, leaf, mode, out, extraFlags);
}

int ZbPathScope::nameOwnFile(ZbOwnFile& own)
{
    if (!own.anonymous)
        return 0;
    // A record needs the file's identity, which a file made with a known
    // owner and mode was not examined for.
    if (!own.identified) {
        struct stat st;
        if (::fstat(own.anonymous->fd, &st) != 0)
            return -1;
        own.dev = st.st_dev;
        own.ino = st.st_ino;
        own.identified = true;
    }
    // A rename cannot take a file without a name: it is linked beside the
    // name it replaces, as the last step before it takes that name, under
    // a name the journal knows before it is given.
    std::string temp;
    uint64_t record = 0;
    if (atRecordedTempName(
            *own.dir, own.leaf, temp, record,
            [&](const std::string& name) {
                return FsrTemporaryRecords::made(own.anonymous->fd, own.dev, own.ino, own.dir->fd(), name);
            },
            [&](const std::string& name) { return linkDescriptor(own.anonymous->fd, own.dir->fd(), name); }) != 0)
        return -1;
    own.temp = std::move(temp);
    own.recorded = record;
    own.anonymous.reset();
    return 0;
}

int ZbPathScope::commitOwnFile(ZbOwnFile& own)
{
    if (!own.replacing())
        return 0;
    if (own.anonymous && own.created) {
        // Nothing stood at the name: the file takes it in one step, and
        // no temporary name is given at all.
        if (linkDescriptor(own.anonymous->fd, own.dir->fd(), own.leaf) == 0) {
            own.anonymous.reset();
            return 0;
        }
        if (errno != EEXIST) {
            const int e = errno;
            discardOwnFile(own);
            errno = e;
            return -1;
        }
        // Something took the name meanwhile: it is replaced, as what stood
        // at the open would have been.
        own.created = false;
    }
    if (nameOwnFile(own) != 0) {
        const int e = errno;
        discardOwnFile(own);
        errno = e;
        return -1;
    }
    // Only the file the open made takes the name: what another program put
    // under the temporary name since is not moved anywhere.
    if (!tempIsOurs(own)) {
        own.temp.clear();
        settleRecord(own);
        errno = ESTALE;
        return -1;
    }
    if (::renameat(own.dir->fd(), own.temp.c_str(), own.dir->fd(), own.leaf.c_str()) != 0) {
        const int e = errno;
        discardOwnFile(own);
        errno = e;
        return -1;
    }
    own.temp.clear();
    settleRecord(own);
    return 0;
}

void ZbPathScope::discardOwnFile(ZbOwnFile& own)
{
    if (!own.replacing())
        return;
    const int e = errno;
    // Without a name, the file goes with its last descriptor.
    own.anonymous.reset();
    if (!own.temp.empty()) {
        // One that cannot be removed stays recorded, for a later job.
        if (!tempIsOurs(own) || ::unlinkat(own.dir->fd(), own.temp.c_str(), 0) == 0)
            settleRecord(own);
        own.temp.clear();
    }
    errno = e;
}

int ZbPathScope::ownFileTimes(const ZbOwnFile& own, int64_t atime, int64_t mtime)
{
    if (!own.replacing()) {
        errno = EINVAL;
        return -1;
    }
    struct timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(atime);
    ts[0].tv_nsec = 0;
    ts[1].tv_sec = static_cast<time_t>(mtime);
    ts[1].tv_nsec = 0;
    if (own.anonymous)
        return ::futimens(own.anonymous->fd, ts);
    return ::utimensat(own.dir->fd(), own.temp.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

void ZbPathScope::refuseAnonymousFiles(bool refuse)
{
    g_refuseAnonymous.store(refuse, std::memory_order_relaxed);
}

bool ZbPathScope::isTemporaryName(const std::string& leaf)
{
    if (leaf.size() < 1 + kTempSuffix || leaf.size() > kTempNameMax || leaf[0] != '.')
        return false;
    const size_t tail = leaf.size() - kTempSuffix;
    if (leaf.compare(tail, 4, ".fsr") != 0)
        return false;
    return std::all_of(leaf.begin() + static_cast<std::ptrdiff_t>(tail + 4), leaf.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

// Gives `leaf` of `dir` to what `make` makes under a free temporary name,
// recorded by `record` before `make` gives it, by a rename over what stands
// there; what stood is kept when anything fails. 0, or -1 with errno.
template <class Record, class Make>
int overName(const ZbDirRef& dir, const std::string& leaf, Record&& record, Make&& make)
{
    std::string temp;
    uint64_t recorded = 0;
    if (atRecordedTempName(*dir, leaf, temp, recorded, record, make) != 0)
        return -1;
    int rc = ::renameat(dir->fd(), temp.c_str(), dir->fd(), leaf.c_str());
    const int e = errno;
    if (rc != 0)
        ::unlinkat(dir->fd(), temp.c_str(), 0);
    FsrTemporaryRecords::settled(recorded);
    errno = e;
    return rc;
}

// Whether a directory stands at `leaf` (EISDIR); what else stands is replaced.
bool directoryAt(const ZbDirRef& dir, const std::string& leaf, struct stat& have, bool& stands)
{
    stands = ::fstatat(dir->fd(), leaf.c_str(), &have, AT_SYMLINK_NOFOLLOW) == 0;
    if (stands && S_ISDIR(have.st_mode)) {
        errno = EISDIR;
        return true;
    }
    return false;
}

}  // namespace

int ZbPathScope::linkOver(const std::string& existing, const std::string& path)
{
    std::string fromLeaf;
    std::string leaf;
    ZbDirRef from = parentOf(existing, fromLeaf);
    if (!from)
        return -1;
    ZbDirRef dir = parentOf(path, leaf);
    if (!dir)
        return -1;
    // The file to link, held: the record names the very inode the link gives a name to.
    const int fd = ::openat(from->fd(), fromLeaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat want;
    if (fd < 0)
        return -1;
    if (::fstat(fd, &want) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    struct stat have;
    bool stands = false;
    int rc = 0;
    if (directoryAt(dir, leaf, have, stands)) {
        rc = -1;
    } else if (stands && want.st_dev == have.st_dev && want.st_ino == have.st_ino) {
        // A rename between two names of one file changes nothing and would
        // leave the temporary name behind.
        rc = 0;
    } else {
        dir->noteName(leaf);
        rc = overName(
            dir, leaf,
            [&](const std::string& name) {
                return FsrTemporaryRecords::made(fd, want.st_dev, want.st_ino, dir->fd(), name);
            },
            [&](const std::string& name) { return linkDescriptor(fd, dir->fd(), name); });
    }
    const int e = errno;
    ::close(fd);
    errno = e;
    return rc;
}

int ZbPathScope::symlinkOver(const std::string& target, const std::string& path)
{
    std::string leaf;
    ZbDirRef dir = parentOf(path, leaf);
    if (!dir)
        return -1;
    struct stat have;
    bool stands = false;
    if (directoryAt(dir, leaf, have, stands))
        return -1;
    dir->noteName(leaf);
    return overName(
        dir, leaf,
        [&](const std::string& name) {
            return FsrTemporaryRecords::naming(dir->fd(), name, FsrTemporaryRecords::Naming::Link);
        },
        [&](const std::string& name) { return ::symlinkat(target.c_str(), dir->fd(), name.c_str()); });
}
