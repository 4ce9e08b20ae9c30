/*
 * Replaces live btrfs subvolumes by fresh snapshots of the recorded ones, for a whole set or not
 * at all as far as undoing succeeds. Every volume is first checked and held by descriptors, and
 * its users are looked for, before anything changes. Then each volume gets a new snapshot beside
 * it, the live subvolume is renamed aside and the new one takes its name. The old subvolumes are
 * deleted only after the last volume is in place, since until then they are the way back.
 * Verification runs the same checks and changes nothing.
 */
#include "platform/volumes/VolumeRevert.h"

#include "platform/records/LogWriter.h"
#include "platform/volumes/BtrfsVolumes.h"
#include "platform/volumes/VolumeUsers.h"

#include <unistd.h>

#include <vector>

namespace {

// One volume of a set, reached once: the directory that holds the live
// subvolume, the snapshot directory in it, the recorded snapshot and (for a
// revert) the live subvolume, each by its descriptor.
struct HeldVolume {
    // Points into the caller's set, which must outlive this object.
    const FsrSnapshotVolume* v = nullptr;
    std::string leaf;  // the live subvolume's name in parent
    FsrHeldDir parent;
    FsrHeldDir snapDir;
    FsrFd snapshot;
    FsrFd live;
    FsrSubvolumeId liveId;
};

// A name beside the live subvolume for one step of this process's revert.
std::string besideLeaf(const std::string& leaf, const char* what)
{
    // For "data" in process 4321 this gives ".data.fsr-old.4321". The process id keeps two running
    // reverts from choosing the same name.
    return "." + leaf + "." + what + "." + std::to_string(::getpid());
}

std::string besidePath(const HeldVolume& h, const std::string& leaf)
{
    return (h.parent.path == "/" ? "" : h.parent.path) + "/" + leaf;
}

bool holdVolume(const FsrSnapshotVolume& v, uint64_t archiveId, bool withLive, HeldVolume& h, std::string& why)
{
    if (!FsrCheckSnapshotRecord(v, archiveId, why))
        return false;
    h.v = &v;
    h.leaf = FsrPathLeaf(v.subvolume);
    // The record's form puts the snapshot in the snapshot directory beside
    // the subvolume: both are reached through the one directory.
    if (!FsrHoldDirectory(FsrPathParent(v.subvolume), h.parent, why)) {
        why = "the directory of [" + v.subvolume + "] cannot be used: " + why;
        return false;
    }
    FsrSubvolumeId snapId;
    FsrSubvolume snap;
    if (!FsrHoldSubdirectory(h.parent, FSR_SNAPSHOT_DIR_NAME, h.snapDir, why) ||
        !FsrOpenSubvolumeAt(h.snapDir, FsrPathLeaf(v.snapshot), h.snapshot, snapId, why) ||
        !FsrSubvolumeInfo(h.snapshot.get(), snap, why)) {
        why = "snapshot of [" + v.subvolume + "] is not available: " + why;
        return false;
    }
    // The UUID shows that this is the recorded snapshot and not a later one under its name, the
    // parent UUID that it was taken of the recorded subvolume. One that is writable may have
    // changed since the archive was made.
    if (snap.uuid != v.snapshotUuid || snap.parentUuid != v.subvolumeUuid || !snap.readOnly) {
        why = "[" + v.snapshot + "] is not the read-only snapshot recorded for [" + v.subvolume + "]";
        return false;
    }
    // The snapshot and the place of the live subvolume must be one mount:
    // the revert snapshots and renames within it.
    uint64_t snapMount = 0, parentMount = 0;
    if (!FsrMountId(h.snapshot.get(), snapMount) || !FsrMountId(h.parent.at.get(), parentMount) ||
        snapMount != parentMount) {
        why = "[" + v.snapshot + "] and [" + v.subvolume + "] are not on one mounted file system";
        return false;
    }
    if (!withLive)
        return true;
    FsrSubvolume live;
    if (!FsrOpenSubvolumeAt(h.parent, h.leaf, h.live, h.liveId, why) || !FsrSubvolumeInfo(h.live.get(), live, why)) {
        why = "[" + v.subvolume + "] is no longer a subvolume: " + why;
        return false;
    }
    const bool same = live.uuid == v.subvolumeUuid;
    // After a revert the live subvolume is itself a writable snapshot of the recorded one: its
    // UUID is new and its parent UUID is the snapshot's. Accepting that lets the same set be
    // reverted again.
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
    if (!FsrMountId(h.live.get(), liveMount) || liveMount != parentMount) {
        why = "[" + v.subvolume + "] is mounted by itself";
        return false;
    }
    bool nested = false;
    std::string inner;
    // A btrfs snapshot does not take in nested subvolumes. An inner one would go aside with the
    // old subvolume and be missing from the one put in its place.
    if (!FsrNestedSubvolume(h.live.get(), nested, inner, why)) {
        why = "cannot tell what [" + v.subvolume + "] holds: " + why;
        return false;
    }
    if (nested) {
        why = "[" + v.subvolume + "] holds the subvolume [" + inner + "], which a revert would move";
        return false;
    }
    return true;
}

bool holdSet(const FsrSnapshotSet& set, bool withLive, std::vector<HeldVolume>& held, std::string& why)
{
    if (set.volumes.empty()) {
        why = "the snapshot set of archive file " + std::to_string(set.archiveId) + " names no volume";
        return false;
    }
    held.clear();
    held.resize(set.volumes.size());
    for (size_t i = 0; i < set.volumes.size(); ++i) {
        // Two steps for one subvolume would use the same temporary names and undo each other's
        // work.
        for (size_t j = 0; j < i; ++j)
            if (set.volumes[j].subvolume == set.volumes[i].subvolume) {
                why = "[" + set.volumes[i].subvolume + "] is named twice";
                return false;
            }
        if (!holdVolume(set.volumes[i], set.archiveId, withLive, held[i], why))
            return false;
    }
    return true;
}

// A process working in a subvolume would keep the old one while the revert
// swaps it: a database server in any directory of it goes on writing into
// what is deleted.
bool unused(const HeldVolume& h, std::string& why)
{
    // Btrfs gives each subvolume its own device number, which is what tells its users apart. It is
    // known only when the set was held with withLive.
    std::vector<FsrVolumeUser> users;
    if (!FsrVolumeUsers(h.liveId.dev, users, why)) {
        why = "cannot tell whether a process uses [" + h.v->subvolume + "]: " + why;
        return false;
    }
    if (users.empty())
        return true;
    why = "[" + h.v->subvolume + "] is in use by " + FsrDescribeVolumeUsers(users) +
          ": stop what uses it before the revert";
    return false;
}

}  // namespace

bool FsrVerifySnapshotSet(const FsrSnapshotSet& set, bool withLive, std::string& why)
{
    // The descriptors are let go on return, so the answer holds for this moment only; a revert
    // repeats the checks itself.
    std::vector<HeldVolume> held;
    return holdSet(set, withLive, held, why);
}

bool FsrRevertSnapshotSet(const FsrSnapshotSet& set, std::string& why)
{
    std::vector<HeldVolume> held;
    if (!holdSet(set, true, held, why))
        return false;
    for (const HeldVolume& h : held)
        if (!unused(h, why))
            return false;
    FsrRunCheckedHook();

    // Records how far a volume has come on disk: new snapshot made, live subvolume renamed aside,
    // new one under the live name. The stage moves on only after a call succeeds, so the undo
    // reverses just what happened.
    enum Stage { None, Made, MovedAside, InPlace };
    struct Step {
        HeldVolume* h;
        std::string fresh;
        std::string aside;
        FsrSubvolumeId freshId;
        Stage stage = None;
    };
    std::vector<Step> steps;
    for (HeldVolume& h : held)
        steps.push_back(Step{&h, besideLeaf(h.leaf, "fsr-revert"), besideLeaf(h.leaf, "fsr-old"), {}, None});

    bool ok = true;
    for (Step& s : steps) {
        HeldVolume& h = *s.h;
        // The recorded snapshot is only the source here and stays where it is, so the archive
        // keeps it after the revert.
        if (!FsrCreateSnapshotAt(h.snapshot.get(), h.parent, s.fresh, false, why)) {
            ok = false;
            break;
        }
        s.stage = Made;
        FsrFd fresh;
        if (!FsrOpenSubvolumeAt(h.parent, s.fresh, fresh, s.freshId, why) ||
            !FsrRenameSubvolumeAt(h.parent, h.leaf, s.aside, h.liveId, why)) {
            ok = false;
            break;
        }
        s.stage = MovedAside;
        // Between the two renames nothing stands at the live name. A failure here leaves the stage
        // at MovedAside, and the undo returns the old subvolume.
        if (!FsrRenameSubvolumeAt(h.parent, s.fresh, h.leaf, s.freshId, why)) {
            ok = false;
            break;
        }
        s.stage = InPlace;
        FSR_LOG(0, "Subvolume [%s] now holds snapshot [%s]; the old one waits at [%s]", h.v->subvolume.c_str(),
                h.v->snapshot.c_str(), besidePath(h, s.aside).c_str());
    }

    if (!ok) {
        FSR_LOG(-1, "Revert failed: %s; putting every subvolume back", why.c_str());
        // Last first, each undone to where it began.
        for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
            Step& s = *it;
            HeldVolume& h = *s.h;
            std::string undo;
            // The three tests run in sequence, so a volume at InPlace goes through MovedAside and
            // Made to None in one pass. If one action fails, the stage stays and the later tests
            // do not match: the new snapshot is never deleted while it holds the live name.
            // Volumes not yet begun are at None and pass untouched.
            if (s.stage == InPlace && FsrRenameSubvolumeAt(h.parent, h.leaf, s.fresh, s.freshId, undo))
                s.stage = MovedAside;
            if (s.stage == MovedAside && FsrRenameSubvolumeAt(h.parent, s.aside, h.leaf, h.liveId, undo))
                s.stage = Made;
            if (s.stage == Made && FsrDeleteSubvolumeAt(h.parent, s.fresh, s.freshId, undo))
                s.stage = None;
            if (s.stage != None) {
                FSR_LOG(-1, "Cannot put [%s] back: %s", h.v->subvolume.c_str(), undo.c_str());
                why += "; [" + h.v->subvolume + "] could not be put back: " + undo;
            }
        }
        return false;
    }
    // Every volume is done: the old subvolumes go.
    for (Step& s : steps) {
        HeldVolume& h = *s.h;
        // Closes this process's own hold on the old subvolume before deleting it.
        h.live.reset();
        std::string err;
        // The set is already reverted, so a failed deletion is only logged and the result stays
        // true.
        if (!FsrDeleteSubvolumeAt(h.parent, s.aside, h.liveId, err))
            FSR_LOG(-1, "The old subvolume of [%s] stays at [%s]: %s", h.v->subvolume.c_str(),
                    besidePath(h, s.aside).c_str(), err.c_str());
    }
    return true;
}
