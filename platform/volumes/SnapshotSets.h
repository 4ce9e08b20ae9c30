#pragma once
// The snapshot sets of the local archive store: which read-only btrfs
// snapshots `fsarchive create --snapshot` took for an archive file, so that
// a revert restore of that archive can put them back in place of the live
// subvolumes (see platform/volumes/ZBSnapClientAPI.h).
//
//   <store>/snapshots/<archive id>.json
//     { "archiveId": 12, "fenwoldId": 2, "created": 1765000000,
//       "volumes": [ { "subvolume": "/srv/db/data",
//                      "snapshot": "/srv/db/.fsrestore-snapshots/data.archive-12.1765000000",
//                      "subvolumeUuid": "0b6f...", "snapshotUuid": "5e1c...",
//                      "generation": 4711 } ] }
//
// One volume per subvolume that held a backed-up path. The snapshot lies in
// the directory the store chose for it: ".fsrestore-snapshots" beside the
// subvolume, on the same file system (a snapshot cannot leave it), and its
// name carries the archive id. "generation" is the subvolume's at the time of
// the snapshot. An archive written without --snapshot has no such file.
#include <cstdint>
#include <string>
#include <vector>

// The directory that holds path ("/" for a name in the root) and its last
// name, by the text alone.
std::string FsrPathParent(const std::string& path);
std::string FsrPathLeaf(const std::string& path);

struct FsrSnapshotVolume {
    std::string subvolume;
    std::string snapshot;
    std::string subvolumeUuid;
    std::string snapshotUuid;
    uint64_t generation = 0;
};

struct FsrSnapshotSet {
    uint64_t archiveId = 0;
    // The Fenwold id the archive is opened under (our controlling peer's).
    uint64_t fenwoldId = 2;
    uint64_t created = 0;
    std::vector<FsrSnapshotVolume> volumes;
};

// The directory the store keeps the snapshots of a subvolume in.
extern const char* const FSR_SNAPSHOT_DIR_NAME;
std::string FsrSnapshotDirectoryOf(const std::string& subvolume);

std::string FsrSnapshotSetPath(const std::string& store, uint64_t archiveId);
// found false (and true returned) when the archive has no snapshot set; a
// file that is not what this store writes is false with why.
bool FsrReadSnapshotSet(const std::string& store, uint64_t archiveId, FsrSnapshotSet& set, bool& found,
                        std::string& why);
// Written whole under a temporary name and renamed into place.
bool FsrWriteSnapshotSet(const std::string& store, const FsrSnapshotSet& set, std::string& why);
// No file left is success.
bool FsrRemoveSnapshotSet(const std::string& store, uint64_t archiveId, std::string& why);

// The record's paths in the form this store writes them, before anything
// is looked at on disk: absolute, no "." or ".." or empty component, not
// "/", the snapshot directly in the snapshot directory of its subvolume and
// named by the set's archive id. False with why.
bool FsrCheckSnapshotRecord(const FsrSnapshotVolume& volume, uint64_t archiveId, std::string& why);
