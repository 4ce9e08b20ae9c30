#pragma once
// `fsarchive create --snapshot`: the trees are backed up from read-only
// btrfs snapshots taken just before, one per subvolume that holds a root,
// and the snapshot set is recorded with the archive in the store
// (platform/volumes/SnapshotSets.h), for a revert restore to put back.
#include "platform/volumes/SnapshotSets.h"

#include <map>
#include <string>
#include <vector>

// Takes the snapshots of the roots (absolute, not links, each on a btrfs
// subvolume of its own that holds no other subvolume). readRoots maps each
// root to the same path inside its snapshot. On failure nothing taken is
// left; refused tells a request that cannot be served (a root not on such a
// subvolume) from a failure to take a snapshot.
bool FsrTakeSnapshots(uint64_t archiveId, const std::vector<std::string>& roots, FsrSnapshotSet& set,
                      std::map<std::string, std::string>& readRoots, bool& refused, std::string& why);
// Deletes the snapshots of a set that was not recorded.
void FsrDropSnapshots(const FsrSnapshotSet& set);
// Records the set of an archive the store now holds; the snapshots of the
// set it replaces are deleted (those still as recorded).
bool FsrRecordSnapshots(const std::string& store, const FsrSnapshotSet& set, std::string& why);
// An archive written without snapshots has no set: an earlier one goes,
// with its snapshots.
bool FsrForgetSnapshots(const std::string& store, uint64_t archiveId, std::string& why);
