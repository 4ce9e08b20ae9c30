#pragma once
// The work behind the snapshot client: checking a snapshot set of the store
// against the disk, and reverting its live subvolumes to the snapshots.
// Each volume is reached once, through the directory that holds its live
// subvolume (platform/volumes/BtrfsVolumes.h): the checks and the changes
// go through the descriptors held from there.
#include "platform/volumes/SnapshotSets.h"

#include <string>

// Every volume of the set as the store recorded it: the record's form
// (FsrCheckSnapshotRecord); the directory that holds the live subvolume
// reached from "/" under the rule for links and written by nobody but
// root; the snapshot a read-only subvolume with its recorded UUID, a
// snapshot of the recorded subvolume, on the same mount as that directory.
// With withLive, also the live subvolume: the recorded one (its UUID) or a
// writable snapshot of the recorded snapshot (what an earlier revert left),
// not the file system's top level, not mounted by itself, holding no other
// subvolume. False with why.
bool FsrVerifySnapshotSet(const FsrSnapshotSet& set, bool withLive, std::string& why);

// Puts every volume of a verified set back to its snapshot: for each, a
// writable snapshot of the read-only one is made beside the live subvolume
// under a temporary name, the live one is renamed aside and the new one
// renamed into its place; the old ones are deleted only when every volume is
// done. Any failure puts every live subvolume back as it was (false with
// why). A volume that a process still uses (its working directory, root
// directory, program or an open file lies on the subvolume: a database
// server working in any directory of it) is refused before anything is
// changed, naming the processes.
bool FsrRevertSnapshotSet(const FsrSnapshotSet& set, std::string& why);
