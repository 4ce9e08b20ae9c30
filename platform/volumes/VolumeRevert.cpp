#include "platform/volumes/VolumeRevert.h"

#include "platform/volumes/BtrfsVolumes.h"
#include "platform/records/LogWriter.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A name beside path for one step of this process's revert.
std::string besideName(const std::string& path, const char* what)
{
    const std::string parent = FsrPathParent(path);
    return (parent == "/" ? "" : parent) + "/." + FsrPathLeaf(path) + "." + what + "." + std::to_string(::getpid());
}

bool renameNoReplace(const std::string& from, const std::string& to, std::string& why)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    why = "cannot rename [" + from + "] to [" + to + "]: " + std::strerror(errno);
    return false;
}

bool verifyVolume(const FsrSnapshotVolume& v, uint64_t archiveId, bool withLive, std::string& why)
{
    if (!FsrCheckSnapshotRecord(v, archiveId, why))
        return false;
    FsrSubvolume snap;
    if (!FsrSubvolumeInfo(v.snapshot, snap, why)) {
        why = "snapshot of [" + v.subvolume + "] is not available: " + why;
        return false;
    }
    if (snap.uuid != v.snapshotUuid || snap.parentUuid != v.subvolumeUuid || !snap.readOnly) {
        why = "[" + v.snapshot + "] is not the read-only snapshot recorded for [" + v.subvolume + "]";
        return false;
    }
    // The snapshot and the place of the live subvolume must be one mount:
    // the revert snapshots and renames within it.
    uint64_t snapMount = 0, parentMount = 0;
    if (!FsrMountId(v.snapshot, snapMount) || !FsrMountId(FsrPathParent(v.subvolume), parentMount) ||
        snapMount != parentMount) {
        why = "[" + v.snapshot + "] and [" + v.subvolume + "] are not on one mounted file system";
        return false;
    }
    if (!withLive)
        return true;
    FsrSubvolume live;
    if (!FsrSubvolumeInfo(v.subvolume, live, why)) {
        why = "[" + v.subvolume + "] is no longer a subvolume: " + why;
        return false;
    }
    const bool same = live.uuid == v.subvolumeUuid;
    const bool earlierRevert = !live.readOnly && live.parentUuid == v.snapshotUuid;
    if (!same && !earlierRevert) {
        why = "the subvolume at [" + v.subvolume + "] is not the one recorded (UUID " + live.uuid + ", recorded " +
              v.subvolumeUuid + ")";
        return false;
    }
    if (live.id == kFsrTopLevelSubvolume) {
        why = "[" + v.subvolume + "] is the top level of its file system";
        return false;
    }
    // A subvolume mounted by itself cannot be renamed aside.
    uint64_t liveMount = 0;
    if (!FsrMountId(v.subvolume, liveMount) || liveMount != parentMount) {
        why = "[" + v.subvolume + "] is mounted by itself";
        return false;
    }
    bool nested = false;
    std::string inner;
    if (!FsrNestedSubvolume(v.subvolume, nested, inner, why))
        return false;
    if (nested) {
        why = "[" + v.subvolume + "] holds the subvolume [" + inner + "], which a revert would move";
        return false;
    }
    return true;
}

std::string readFirstLine(const std::string& path, bool& exists)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    exists = fd >= 0;
    if (fd < 0)
        return std::string();
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return std::string();
    buf[n] = '\0';
    std::string s = buf;
    const size_t nl = s.find('\n');
    return nl == std::string::npos ? s : s.substr(0, nl);
}

}  // namespace

bool FsrVerifySnapshotSet(const FsrSnapshotSet& set, bool withLive, std::string& why)
{
    if (set.volumes.empty()) {
        why = "the snapshot set of archive file " + std::to_string(set.archiveId) + " names no volume";
        return false;
    }
    for (size_t i = 0; i < set.volumes.size(); ++i) {
        for (size_t j = 0; j < i; ++j)
            if (set.volumes[j].subvolume == set.volumes[i].subvolume) {
                why = "[" + set.volumes[i].subvolume + "] is named twice";
                return false;
            }
        if (!verifyVolume(set.volumes[i], set.archiveId, withLive, why))
            return false;
    }
    return true;
}

bool FsrLivePostmaster(const std::string& dataDir, pid_t& pid)
{
    bool exists = false;
    const std::string first = readFirstLine(dataDir + "/postmaster.pid", exists);
    if (!exists)
        return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(first.c_str(), &end, 10);
    if (errno != 0 || end == first.c_str() || *end != '\0' || v <= 0 || v > INT_MAX)
        return false;  // not a process id: no server wrote it
    pid = static_cast<pid_t>(v);
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return false;  // left behind by a server that has ended
    // The id may have been taken by another process since: a postgres
    // program working in this data directory is the server.
    const std::string proc = "/proc/" + std::to_string(pid);
    char cwd[PATH_MAX + 1];
    const ssize_t n = ::readlink((proc + "/cwd").c_str(), cwd, PATH_MAX);
    if (n < 0)
        return errno != ENOENT;  // cannot be looked at: taken as live
    cwd[n] = '\0';
    bool commExists = false;
    const std::string comm = readFirstLine(proc + "/comm", commExists);
    if (!commExists)
        return false;
    char* real = ::realpath(dataDir.c_str(), nullptr);
    const std::string dir = real != nullptr ? real : dataDir;
    std::free(real);
    return comm.compare(0, 8, "postgres") == 0 && dir == cwd;
}

bool FsrRevertSnapshotSet(const FsrSnapshotSet& set, std::string& why)
{
    if (!FsrVerifySnapshotSet(set, true, why))
        return false;
    for (const FsrSnapshotVolume& v : set.volumes) {
        pid_t pid = 0;
        if (FsrLivePostmaster(v.subvolume, pid)) {
            why = "a PostgreSQL server (process " + std::to_string(pid) + ", named in [" + v.subvolume +
                  "/postmaster.pid]) still runs on [" + v.subvolume + "]: stop it before the revert";
            return false;
        }
    }

    enum Stage { None, Made, MovedAside, InPlace };
    struct Step {
        const FsrSnapshotVolume* v;
        std::string fresh;
        std::string aside;
        Stage stage = None;
    };
    std::vector<Step> steps;
    for (const FsrSnapshotVolume& v : set.volumes)
        steps.push_back(Step{&v, besideName(v.subvolume, "fsr-revert"), besideName(v.subvolume, "fsr-old"), None});

    bool ok = true;
    for (Step& s : steps) {
        if (!FsrCreateSnapshot(s.v->snapshot, s.fresh, false, why)) {
            ok = false;
            break;
        }
        s.stage = Made;
        if (!renameNoReplace(s.v->subvolume, s.aside, why)) {
            ok = false;
            break;
        }
        s.stage = MovedAside;
        if (!renameNoReplace(s.fresh, s.v->subvolume, why)) {
            ok = false;
            break;
        }
        s.stage = InPlace;
        FSR_LOG(0, "Subvolume [%s] now holds snapshot [%s]; the old one waits at [%s]", s.v->subvolume.c_str(),
                s.v->snapshot.c_str(), s.aside.c_str());
    }

    if (!ok) {
        FSR_LOG(-1, "Revert failed: %s; putting every subvolume back", why.c_str());
        // Last first, each undone to where it began.
        for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
            Step& s = *it;
            std::string undo;
            if (s.stage == InPlace && renameNoReplace(s.v->subvolume, s.fresh, undo))
                s.stage = MovedAside;
            if (s.stage == MovedAside && renameNoReplace(s.aside, s.v->subvolume, undo))
                s.stage = Made;
            if (s.stage == Made && FsrDeleteSubvolume(s.fresh, undo))
                s.stage = None;
            if (s.stage != None) {
                FSR_LOG(-1, "Cannot put [%s] back: %s", s.v->subvolume.c_str(), undo.c_str());
                why += "; [" + s.v->subvolume + "] could not be put back: " + undo;
            }
        }
        return false;
    }
    // Every volume is done: the old subvolumes go.
    for (Step& s : steps) {
        std::string err;
        if (!FsrDeleteSubvolume(s.aside, err))
            FSR_LOG(-1, "The old subvolume of [%s] stays at [%s]: %s", s.v->subvolume.c_str(), s.aside.c_str(),
                    err.c_str());
    }
    return true;
}
