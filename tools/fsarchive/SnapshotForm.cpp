/*
 * Takes btrfs snapshots for a backup and keeps the store's record of them in step.
 * FsrTakeSnapshots checks and holds the subvolume of every root before it creates anything, then
 * takes one snapshot per subvolume and maps the roots into them. Until the set is recorded,
 * FsrDropSnapshots undoes it. Once the archive is stored, FsrRecordSnapshots or FsrForgetSnapshots
 * changes the record first and deletes the earlier snapshots after that.
 */
#include "tools/fsarchive/SnapshotForm.h"

#include "platform/volumes/BtrfsVolumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// A subvolume that holds a root, held from its check to its snapshot.
struct HeldSource {
    std::string subvolume;
    // Stays open from check to snapshot, because the snapshot directory is created and opened
    // relative to it, not by resolving the path again.
    FsrHeldDir parent;
    FsrFd fd;
    FsrSubvolumeId id;
    // Read during the check; takeSnapshot copies the uuid and generation from here into the
    // record.
    FsrSubvolume info;
};

// A subvolume a snapshot set can hold: reached through a directory only
// root (or this user) can write, where its snapshot directory goes; one of
// its own (not the file system's top level), inside a directory of the same
// mount (a revert renames it there), holding no other subvolume (its
// snapshot would lack it).
bool usableSubvolume(const std::string& subvolume, const std::string& root, HeldSource& h, std::string& why)
{
    if (subvolume == "/") {
        why = "[" + root + "] lies on the subvolume mounted at [/], which has no directory to hold its snapshots";
        return false;
    }
    h.subvolume = subvolume;
    if (!FsrHoldDirectory(FsrPathParent(subvolume), h.parent, why) ||
        !FsrOpenSubvolumeAt(h.parent, FsrPathLeaf(subvolume), h.fd, h.id, why) ||
        !FsrSubvolumeInfo(h.fd.get(), h.info, why)) {
        why = "the subvolume [" + subvolume + "] of [" + root + "] cannot be used: " + why;
        return false;
    }
    if (h.info.id == kFsrTopLevelSubvolume) {
        why = "[" + root + "] lies on the top level of its btrfs file system, not on a subvolume of its own";
        return false;
    }
    uint64_t own = 0, parent = 0;
    // Differing mount ids mean that the subvolume is a mount point, which a rename in its parent
    // cannot move. An id that cannot be read is refused in the same way.
    if (!FsrMountId(h.fd.get(), own) || !FsrMountId(h.parent.at.get(), parent) || own != parent) {
        why = "the subvolume [" + subvolume + "] of [" + root + "] is mounted by itself";
        return false;
    }
    bool nested = false;
    std::string inner;
    // A btrfs snapshot does not descend into nested subvolumes; they would appear in it as empty
    // directories and their files would be missing from the backup.
    if (!FsrNestedSubvolume(h.fd.get(), nested, inner, why)) {
        why = "cannot tell what the subvolume [" + subvolume + "] holds: " + why;
        return false;
    }
    if (nested) {
        why = "the subvolume [" + subvolume + "] of [" + root + "] holds another subvolume [" + inner +
              "], which its snapshot would not hold";
        return false;
    }
    return true;
}

// The read-only snapshot of a held subvolume, made in the snapshot
// directory of the directory that holds it; its record in v.
bool takeSnapshot(const HeldSource& h, uint64_t archiveId, uint64_t created, FsrSnapshotVolume& v, std::string& why)
{
    // EEXIST is expected, since earlier snapshots share this directory. What really lies at the
    // name is checked by the hold that follows.
    if (::mkdirat(h.parent.at.get(), FSR_SNAPSHOT_DIR_NAME, 0700) != 0 && errno != EEXIST) {
        why = "cannot create [" + FsrSnapshotDirectoryOf(h.subvolume) + "]: " + std::strerror(errno);
        return false;
    }
    // A directory of this user's, not a link someone left at its name to
    // steer the snapshot elsewhere.
    FsrHeldDir dir;
    if (!FsrHoldSubdirectory(h.parent, FSR_SNAPSHOT_DIR_NAME, dir, why))
        return false;
    // For the subvolume /data/home, archive 7 and time 1700000000 the name is
    // home.archive-7.1700000000. The time keeps a later run for the same archive id from meeting
    // the earlier snapshot's name.
    const std::string leaf =
        FsrPathLeaf(h.subvolume) + ".archive-" + std::to_string(archiveId) + "." + std::to_string(created);
    v.subvolume = h.subvolume;
    v.snapshot = dir.path + "/" + leaf;
    v.subvolumeUuid = h.info.uuid;
    v.generation = h.info.generation;
    if (!FsrCreateSnapshotAt(h.fd.get(), dir, leaf, true, why))
        return false;
    FsrFd snapFd;
    FsrSubvolumeId snapId;
    FsrSubvolume snap;
    // The new snapshot has a uuid of its own, learned only by opening it. FsrDropSnapshots
    // compares that uuid before it deletes.
    if (!FsrOpenSubvolumeAt(dir, leaf, snapFd, snapId, why) || !FsrSubvolumeInfo(snapFd.get(), snap, why)) {
        why = "cannot look at the snapshot [" + v.snapshot + "] just made: " + why;
        snapFd.reset();
        std::string undo;
        // A dev of 0 means that the open never identified the snapshot, so there is no id to
        // delete it by. An error of the deletion is added to the first reason.
        if (snapId.dev != 0 && !FsrDeleteSubvolumeAt(dir, leaf, snapId, undo))
            why += "; " + undo;
        return false;
    }
    v.snapshotUuid = snap.uuid;
    return true;
}

}  // namespace

bool FsrTakeSnapshots(uint64_t archiveId, const std::vector<std::string>& roots, FsrSnapshotSet& set,
                      std::map<std::string, std::string>& readRoots, bool& refused, std::string& why)
{
    set = FsrSnapshotSet();
    set.archiveId = archiveId;
    set.created = static_cast<uint64_t>(std::time(nullptr));
    // Each return before the hook is a refused request with nothing created; the flag is cleared
    // just before the first change to the file system.
    refused = true;
    // Each root's subvolume, checked and held before anything is taken.
    std::map<std::string, std::string> subvolumeOf;
    std::vector<HeldSource> sources;
    for (const std::string& given : roots) {
        struct stat st;
        if (::lstat(given.c_str(), &st) != 0) {
            why = "cannot find [" + given + "]: " + std::strerror(errno);
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            why = "[" + given + "] is a symbolic link: name what it points to";
            return false;
        }
        // The root itself is not a link, but directories above it may be. The resolved path is
        // what the subvolume is looked up by and what keys readRoots, so it can differ from the
        // path given.
        char* real = ::realpath(given.c_str(), nullptr);
        if (real == nullptr) {
            why = "cannot resolve [" + given + "]: " + std::strerror(errno);
            return false;
        }
        const std::string root = real;
        std::free(real);
        std::string subvolume;
        if (!FsrContainingSubvolume(root, subvolume, why))
            return false;
        // Roots on the same subvolume share one held source, and so one snapshot.
        bool known = false;
        for (const HeldSource& h : sources)
            known = known || h.subvolume == subvolume;
        if (!known) {
            sources.emplace_back();
            if (!usableSubvolume(subvolume, root, sources.back(), why))
                return false;
        }
        subvolumeOf[root] = subvolume;
    }
    FsrRunCheckedHook();

    refused = false;
    for (const HeldSource& h : sources) {
        FsrSnapshotVolume v;
        // takeSnapshot cleans up after itself and v is not in the set yet, so only the snapshots
        // of earlier sources are dropped here.
        if (!takeSnapshot(h, archiveId, set.created, v, why)) {
            FsrDropSnapshots(set);
            return false;
        }
        set.volumes.push_back(v);
    }
    for (const auto& [root, subvolume] : subvolumeOf) {
        // The part of the root below its subvolume is appended to the snapshot path:
        // /data/home/docs on /data/home gives the snapshot path plus /docs. A root that is the
        // subvolume itself adds nothing.
        for (const FsrSnapshotVolume& v : set.volumes)
            if (v.subvolume == subvolume)
                readRoots[root] = v.snapshot + root.substr(subvolume.size());
    }
    return true;
}

void FsrDropSnapshots(const FsrSnapshotSet& set)
{
    for (const FsrSnapshotVolume& v : set.volumes) {
        std::string why;
        FsrHeldDir dir;
        FsrFd fd;
        FsrSubvolumeId id;
        FsrSubvolume snap;
        // Only what this set took, as it took it.
        if (!FsrHoldDirectory(FsrPathParent(v.snapshot), dir, why) ||
            !FsrOpenSubvolumeAt(dir, FsrPathLeaf(v.snapshot), fd, id, why) || !FsrSubvolumeInfo(fd.get(), snap, why) ||
            snap.uuid != v.snapshotUuid)
            continue;
        // The descriptor is closed before the deletion; id still says which subvolume was checked.
        fd.reset();
        FsrDeleteSubvolumeAt(dir, FsrPathLeaf(v.snapshot), id, why);
    }
}

bool FsrRecordSnapshots(const std::string& store, const FsrSnapshotSet& set, std::string& why)
{
    FsrSnapshotSet old;
    bool found = false;
    std::string oldWhy;
    // Read before the write below, which replaces the record under the same archive id. An old
    // record that cannot be read does not stop the new one, but its snapshots then stay.
    const bool haveOld = FsrReadSnapshotSet(store, set.archiveId, old, found, oldWhy) && found;
    if (!FsrWriteSnapshotSet(store, set, why))
        return false;
    if (haveOld) {
        // Only reached once the new record is written, so a failed write leaves the old snapshots
        // in place.
        for (const FsrSnapshotVolume& v : old.volumes) {
            std::string skip;
            if (FsrCheckSnapshotRecord(v, old.archiveId, skip)) {
                FsrSnapshotSet one;
                one.volumes.push_back(v);
                FsrDropSnapshots(one);
            }
        }
    }
    return true;
}

bool FsrForgetSnapshots(const std::string& store, uint64_t archiveId, std::string& why)
{
    FsrSnapshotSet old;
    bool found = false;
    // A record that cannot be read is still removed, but no snapshot is deleted, as nothing tells
    // which ones it named.
    if (!FsrReadSnapshotSet(store, archiveId, old, found, why))
        return FsrRemoveSnapshotSet(store, archiveId, why);
    if (!found)
        return true;
    // The record goes first: if its removal fails, the snapshots it names are still there.
    if (!FsrRemoveSnapshotSet(store, archiveId, why))
        return false;
    for (const FsrSnapshotVolume& v : old.volumes) {
        std::string skip;
        if (FsrCheckSnapshotRecord(v, old.archiveId, skip)) {
            FsrSnapshotSet one;
            one.volumes.push_back(v);
            FsrDropSnapshots(one);
        }
    }
    return true;
}
