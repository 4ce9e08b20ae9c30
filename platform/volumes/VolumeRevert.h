#pragma once
// The work behind the snapshot client: checking a snapshot set of the store
// against the disk, and reverting its live subvolumes to the snapshots.
#include "platform/volumes/SnapshotSets.h"

#include <sys/types.h>

#include <string>

// Every volume of the set as the store recorded it: the record's form
// (FsrCheckSnapshotRecord); the snapshot a read-only subvolume with its
// recorded UUID, a snapshot of the recorded subvolume, on the same mount as
// the directory that holds the live one. With withLive, also the live path:
// a subvolume that is the recorded one (its UUID) or a writable snapshot of
// the recorded snapshot (what an earlier revert left), not the file
// system's top level, holding no other subvolume. False with why.
bool FsrVerifySnapshotSet(const FsrSnapshotSet& set, bool withLive, std::string& why);

// Whether postmaster.pid of the data directory names a live PostgreSQL
// server of that directory: its first line is the server's process id; the
// process must exist, be a postgres program and have the directory as its
// working directory (the server works from its data directory). A process
// that cannot be looked at counts as live. pid receives the id.
bool FsrLivePostmaster(const std::string& dataDir, pid_t& pid);

// Puts every volume of a verified set back to its snapshot: for each, a
// writable snapshot of the read-only one is made beside the live subvolume
// under a temporary name, the live one is renamed aside and the new one
// renamed into its place; the old ones are deleted only when every volume is
// done. Any failure puts every live subvolume back as it was (false with
// why). A volume whose data directory a PostgreSQL server still runs on is
// refused before anything is changed.
bool FsrRevertSnapshotSet(const FsrSnapshotSet& set, std::string& why);
