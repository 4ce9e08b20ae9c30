#include "tools/fsarchive/SnapshotForm.h"

#include "platform/volumes/BtrfsVolumes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// A subvolume a snapshot set can hold: one of its own (not the file
// system's top level), inside a directory of the same mount (a revert
// renames it there), holding no other subvolume (its snapshot would lack it).
bool usableSubvolume(const std::string& subvolume, const std::string& root, FsrSubvolume& info, std::string& why)
{
    if (!FsrSubvolumeInfo(subvolume, info, why))
        return false;
    if (info.id == kFsrTopLevelSubvolume) {
        why = "[" + root + "] lies on the top level of its btrfs file system, not on a subvolume of its own";
        return false;
    }
    uint64_t own = 0, parent = 0;
    if (!FsrMountId(subvolume, own) || !FsrMountId(FsrPathParent(subvolume), parent) || own != parent) {
        why = "the subvolume [" + subvolume + "] of [" + root + "] is mounted by itself";
        return false;
    }
    bool nested = false;
    std::string inner;
    if (!FsrNestedSubvolume(subvolume, nested, inner, why))
        return false;
    if (nested) {
        why = "the subvolume [" + subvolume + "] of [" + root + "] holds another subvolume [" + inner +
              "], which its snapshot would not hold";
        return false;
    }
    return true;
}

}  // namespace

bool FsrTakeSnapshots(uint64_t archiveId, const std::vector<std::string>& roots, FsrSnapshotSet& set,
                      std::map<std::string, std::string>& readRoots, bool& refused, std::string& why)
{
    set = FsrSnapshotSet();
    set.archiveId = archiveId;
    set.created = static_cast<uint64_t>(std::time(nullptr));
    refused = true;
    // Each root's subvolume, before anything is taken.
    std::map<std::string, std::string> subvolumeOf;
    std::map<std::string, FsrSubvolume> infos;
    std::vector<std::string> order;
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
        if (infos.count(subvolume) == 0) {
            FsrSubvolume info;
            if (!usableSubvolume(subvolume, root, info, why))
                return false;
            infos[subvolume] = info;
            order.push_back(subvolume);
        }
        subvolumeOf[root] = subvolume;
    }

    refused = false;
    for (const std::string& subvolume : order) {
        const FsrSubvolume& info = infos[subvolume];
        const std::string dir = FsrSnapshotDirectoryOf(subvolume);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            why = "cannot create [" + dir + "]: " + std::strerror(errno);
            FsrDropSnapshots(set);
            return false;
        }
        // A directory of our own, not a link someone left at its name to
        // steer the snapshot elsewhere.
        struct stat dst;
        if (::lstat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode) || dst.st_uid != ::geteuid() ||
            (dst.st_mode & 022) != 0) {
            why = "[" + dir + "] is not a directory of this user's that only it can write";
            FsrDropSnapshots(set);
            return false;
        }
        FsrSnapshotVolume v;
        v.subvolume = subvolume;
        v.snapshot = dir + "/" + FsrPathLeaf(subvolume) + ".archive-" + std::to_string(archiveId) + "." +
                     std::to_string(set.created);
        v.subvolumeUuid = info.uuid;
        v.generation = info.generation;
        FsrSubvolume snap;
        if (!FsrCreateSnapshot(subvolume, v.snapshot, true, why)) {
            FsrDropSnapshots(set);
            return false;
        }
        if (!FsrSubvolumeInfo(v.snapshot, snap, why)) {
            FsrDeleteSubvolume(v.snapshot, why);
            FsrDropSnapshots(set);
            return false;
        }
        v.snapshotUuid = snap.uuid;
        set.volumes.push_back(v);
    }
    for (const auto& [root, subvolume] : subvolumeOf) {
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
        FsrSubvolume snap;
        // Only what this set took, as it took it.
        if (FsrSubvolumeInfo(v.snapshot, snap, why) && snap.uuid == v.snapshotUuid)
            FsrDeleteSubvolume(v.snapshot, why);
    }
}

bool FsrRecordSnapshots(const std::string& store, const FsrSnapshotSet& set, std::string& why)
{
    FsrSnapshotSet old;
    bool found = false;
    std::string oldWhy;
    const bool haveOld = FsrReadSnapshotSet(store, set.archiveId, old, found, oldWhy) && found;
    if (!FsrWriteSnapshotSet(store, set, why))
        return false;
    if (haveOld) {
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
    if (!FsrReadSnapshotSet(store, archiveId, old, found, why))
        return FsrRemoveSnapshotSet(store, archiveId, why);
    if (!found)
        return true;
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
