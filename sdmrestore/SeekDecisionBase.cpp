// The plain seek decision (restores everything) and delete replay, which is
// the same for every decision object.
#include "sdmrestore/SeekDecisionBase.h"

#include "factory/FsRestoreUnixObjectsFactory.h"
#include "objects/FsrObjectsJobState.h"
#include "platform/records/EvEvent.h"
#include "platform/records/LogWriter.h"
#include "platform/host/ZbPathScope.h"
#include "sdmrestore/SeekDecisionDeleteRoots.h"
#include "session/FqnRestore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Deeper trees than this are not walked (their removal fails).
constexpr int kMaxDeleteDepth = 4096;

const char* errText(int err) { return std::strerror(err); }

// Removes `name` in `dirfd` and everything below it without following a
// link; a file modified after `backupTime` is kept, and the removal stops
// there with `newer` set.
int removeTreeSparingNewer(int dirfd, const std::string& name, const std::string& shown, long long backupTime,
                           int depth, bool& newer)
{
    struct stat st;
    // A symbolic link is examined as itself, so it takes the branch for non-directories: its own
    // modification time is compared, and the link is unlinked, not its target.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        // Only a strictly later time spares the file. With a backup time of 1000, a file stamped
        // 1000 is removed and one stamped 1001 is kept.
        if (static_cast<long long>(st.st_mtime) > backupTime) {
            FSR_LOG(0, "Skipped deleting [%s] current mtime [%lld] > last backuptime [%lld]", shown.c_str(),
                    static_cast<long long>(st.st_mtime), backupTime);
            newer = true;
            errno = EEXIST;
            return -1;
        }
        return ::unlinkat(dirfd, name.c_str(), 0);
    }
    // The walk recurses and keeps one directory stream open per level, so depth costs both stack
    // and descriptors. The top folder is depth 0.
    if (depth > kMaxDeleteDepth) {
        errno = ELOOP;
        return -1;
    }
    // The name may have changed since it was examined. These flags make the open fail if it is now
    // a link or no longer a directory, so the walk cannot be led out of the tree.
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        // When fdopendir fails the descriptor is still ours to close, and close may overwrite the
        // error that the caller is to see. After success, closedir releases it.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    // The names are read in full before anything is removed, because what readdir returns for
    // entries that change during a scan is unspecified.
    std::vector<std::string> names;
    while (struct dirent* ent = ::readdir(d))
        if (std::strcmp(ent->d_name, ".") != 0 && std::strcmp(ent->d_name, "..") != 0)
            names.emplace_back(ent->d_name);
    int rc = 0;
    // The first failure ends the walk, but what was removed before it stays removed. If a, b and c
    // are read in that order and b is too new, a is gone while b, c and the folder remain.
    for (const std::string& n : names)
        if (removeTreeSparingNewer(::dirfd(d), n, shown + "/" + n, backupTime, depth + 1, newer) != 0) {
            rc = -1;
            break;
        }
    const int e = errno;
    ::closedir(d);
    if (rc != 0) {
        errno = e;
        return -1;
    }
    // The directory itself goes last, since it has to be empty. If something was created in it
    // meanwhile, this call fails and the folder stays.
    return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

SeekDecisionBase::SeekDecisionBase() = default;
SeekDecisionBase::~SeekDecisionBase() = default;

void SeekDecisionBase::trace(const char* function, const char* fmt, ...)
{
    if (!tracing())
        return;
    // Longer text is cut to 4095 characters plus the terminator.
    char line[4096];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    // The finished line is passed as an argument, not as the format, because a percent sign in a
    // path would otherwise be read as a conversion.
    m_sink->Debug(function, "%s", line);
}

ZbPathScope* SeekDecisionBase::jobScope() const
{
    // The cast also gives null for a null factory, so callers must be ready to have no job scope.
    auto* unixFactory = dynamic_cast<FsRestoreUnixObjectsFactory*>(m_factory);
    if (unixFactory == nullptr)
        return nullptr;
    std::shared_ptr<FsrObjectsJobState> state = FsrObjectsJobState::forFactory(unixFactory);
    return state ? &state->scope(unixFactory) : nullptr;
}

int SeekDecisionBase::init(FsRestoreObjectsFactory* factory, FqnRestore* session, EvEvent* sink, bool replayDeletes,
                           CTimeStamp* lastBackupTime)
{
    m_sink = sink;
    m_factory = factory;
    m_session = session;
    m_replayDeletes = replayDeletes;
    if (lastBackupTime != nullptr) {
        // Keeps a copy, so the caller's object need not outlive this call. Running out of memory
        // here is the one case in which init returns 0. Without a backup time, deletes are carried
        // out with no comparison of modification times.
        m_lastBackupTime.reset(new (std::nothrow) CTimeStamp(*lastBackupTime));
        if (!m_lastBackupTime)
            return 0;
    }
    if (m_replayDeletes) {
        if (!m_lastBackupTime)
            FSR_LOG(0, "This restore will replay deletes");
        else
            FSR_LOG(0, "This restore will replay deletes, using '%lld' as backup time to find out modified files on "
                       "destination", m_lastBackupTime->AsUnixTime());
    }
    return 1;
}

// An answer of 1 means restore and 0 means skip. Derived decisions override the overload that
// matches what the entry carries.
int SeekDecisionBase::shouldFileBeRestored(const char*, unsigned long, unsigned long long) { return 1; }
int SeekDecisionBase::shouldFileBeRestored(const char*, unsigned long, unsigned long long, unsigned long) { return 1; }
int SeekDecisionBase::shouldFileBeRestored(const char*, unsigned long, unsigned long long, unsigned long,
                                           unsigned long)
{
    return 1;
}
int SeekDecisionBase::GetSkipReason() { return m_skipReason; }
void SeekDecisionBase::GetRestoredPath(std::string& out) { out.clear(); }
void SeekDecisionBase::SetRestoredPath(const std::string&) {}
void SeekDecisionBase::printStats() {}
bool SeekDecisionBase::isSeekOptimizationAvailable() { return false; }
void SeekDecisionBase::printPerfCounter() {}
bool SeekDecisionBase::computeRestoredPath(const char*, bool, std::string*) { return false; }
bool SeekDecisionBase::computeRestoredPath(const char*, bool, std::string*, unsigned long) { return false; }
int SeekDecisionBase::computeMappedPath(const char*, std::string*) { return kMapped; }
void SeekDecisionBase::enableTracingIfNecessary(const char*) {}

int SeekDecisionBase::ProcessDelete(const char* path, unsigned long long flags)
{
    // Set first, so that each early return below leaves a reason that belongs to this entry and
    // not to the one before it.
    m_skipReason = FSR_SEEK_SKIP_NOT_MAPPED;
    enableTracingIfNecessary(path);
    if (flags & (SEEK_ARCHIVE_HARD_LINK | SEEK_ARCHIVE_LONG_PATH)) {
        trace("SeekDecisionBase::ProcessDelete", "SEEK msg for [%s] goes to the MA for %s", m_tracedItem.c_str(),
              (flags & SEEK_ARCHIVE_HARD_LINK) ? "HLINK" : "Long path");
        return kNotDeleted;
    }
    const bool isDir = (flags & SEEK_ARCHIVE_DIR) != 0;
    std::string destination;
    // A rejection by the map is final. If the map merely has nothing for the path, the ordinary
    // restored path is computed instead, and the delete is dropped if that fails too. Any other
    // result uses the destination as the map gave it.
    const int r = computeMappedPath(path, &destination);
    if (r == kMappingRejected) {
        trace("SeekDecisionBase::ProcessDelete", "Discarding delete for [%s] according to the restore map file",
              m_tracedItem.c_str());
        return kNotDeleted;
    }
    if ((r == kNoMapping || r == kNotMapped) && !computeRestoredPath(path, isDir, &destination, 0)) {
        trace("SeekDecisionBase::ProcessDelete", "Discarding delete for [%s] according to the restore map file",
              m_tracedItem.c_str());
        return kNotDeleted;
    }
    return ProcessDelete(destination, isDir);
}

std::vector<std::string> SeekDecisionBase::deleteRoots() const
{
    return FsrSeekDeleteRoots(m_factory, m_session);
}

ZbPathScope* SeekDecisionBase::deleteScope(const std::string& root)
{
    // The job's own scope is reused when it is confined to the same root, so both work from one
    // view of the directories. Otherwise one scope per root is created on first use and kept in
    // m_deleteScopes, which owns what the returned pointer refers to.
    ZbPathScope* job = jobScope();
    if (job != nullptr && job->confined() && FsrSameCleanPath(job->root(), root))
        return job;
    std::shared_ptr<ZbPathScope>& scope = m_deleteScopes[root];
    if (!scope)
        scope = std::make_shared<ZbPathScope>(root, true);
    return scope.get();
}

int SeekDecisionBase::ProcessDelete(const std::string& destPath, bool isDir)
{
    // The path comes from the peer: it names something below a root this
    // job may change, or nothing is removed.
    std::string root;
    // A null result means that the delete is allowed and that root names the root it falls under;
    // the scope is then chosen by that root.
    const char* why = FsrSeekDeleteRefusal(destPath, deleteRoots(), root);
    if (why != nullptr) {
        FSR_LOG(0, "Not deleting [%s]: %s", destPath.c_str(), why);
        m_skipReason = FSR_SEEK_SKIP_NOT_MAPPED;
        return kNotDeleted;
    }
    ZbPathScope* scope = deleteScope(root);
    const int answer = isDir ? removeFolder(*scope, destPath) : removeFile(*scope, destPath);
    if (isDir) {
        // Directories the restore objects reached before may be gone now.
        ZbPathScope* job = jobScope();
        // Done even when the removal failed, because a walk that stopped halfway may already have
        // removed directories that the job's scope still remembers.
        if (job != nullptr && job != scope)
            job->forget(destPath);
    }
    // Both helpers set the skip reason on every path that does not delete, so it must not be
    // overwritten here.
    if (answer != kDeleted)
        return answer;
    m_skipReason = FSR_SEEK_SKIP_DELETED;
    ++m_deletedCount;
    return kDeleted;
}

int SeekDecisionBase::removeFile(ZbPathScope& scope, const std::string& dest)
{
    // The comparison needs a backup time; without one the file is unlinked straight away.
    if (m_lastBackupTime) {
        struct stat st;
        if (scope.lstat(dest, &st) != 0) {
            const int e = errno;
            if (e == ENOENT) {
                m_skipReason = FSR_SEEK_SKIP_ABSENT;
                return kNotDeleted;
            }
            FSR_LOG(0, "Delete(%s) failed, error=%s", dest.c_str(), errText(e));
            m_skipReason = FSR_SEEK_SKIP_DELETE_FAILED;
            return kDeleteFailed;
        }
        const long long backup = m_lastBackupTime->AsUnixTime();
        if (static_cast<long long>(st.st_mtime) > backup) {
            FSR_LOG(0, "Skipped deleting %s current mtime [%lld] > last backuptime [%lld]", dest.c_str(),
                    static_cast<long long>(st.st_mtime), backup);
            m_skipReason = FSR_SEEK_SKIP_DISK_NEWER;
            return kNotDeleted;
        }
    }
    FSR_LOG(3, "Deleting file %s", dest.c_str());
    if (scope.unlink(dest) == 0)
        return kDeleted;
    // Saved before logging, which may change errno. The file can also vanish between the check
    // above and the unlink, so absence is handled here as well.
    const int e = errno;
    if (e == ENOENT) {
        FSR_LOG(3, "Delete(%s) failed, error=%s", dest.c_str(), errText(e));
        m_skipReason = FSR_SEEK_SKIP_ABSENT;
        return kNotDeleted;
    }
    FSR_LOG(0, "Delete(%s) failed, error=%s", dest.c_str(), errText(e));
    m_skipReason = FSR_SEEK_SKIP_DELETE_FAILED;
    return kDeleteFailed;
}

int SeekDecisionBase::removeFolder(ZbPathScope& scope, const std::string& dest)
{
    FSR_LOG(3, "Deleting folder %s", dest.c_str());
    bool newer = false;
    int rc;
    // With no backup time nothing needs sparing and the scope removes the whole tree. Otherwise
    // the walk above is used, which needs the parent's descriptor and the last name of the path;
    // the directory reference has to stay alive until the walk ends.
    if (!m_lastBackupTime) {
        rc = scope.removeTree(dest);
    } else {
        std::string leaf;
        ZbDirRef dir = scope.parentOf(dest, leaf);
        rc = dir ? removeTreeSparingNewer(dir->fd(), leaf, dest, m_lastBackupTime->AsUnixTime(), 0, newer) : -1;
        const int e = errno;
        // Remembered directories are dropped even after a failed walk, since part of the tree may
        // be gone. The error is put back afterwards because it is read again below.
        scope.forget(dest);
        errno = e;
    }
    if (rc == 0)
        return kDeleted;
    const int e = errno;
    if (e == ENOENT && !newer) {
        FSR_LOG(3, "Delete(%s) failed, error=%s", dest.c_str(), errText(e));
        m_skipReason = FSR_SEEK_SKIP_ABSENT;
        return kNotDeleted;
    }
    FSR_LOG(0, "Delete(%s) failed, error=%s", dest.c_str(), newer ? "NEWER" : errText(e));
    // Finding a newer file counts as a decision not to delete, not as a failure, although older
    // files read before it may already have been removed.
    if (newer) {
        m_skipReason = FSR_SEEK_SKIP_DISK_NEWER;
        return kNotDeleted;
    }
    m_skipReason = FSR_SEEK_SKIP_DELETE_FAILED;
    return kDeleteFailed;
}
