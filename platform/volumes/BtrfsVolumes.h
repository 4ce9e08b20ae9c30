#pragma once
// Subvolumes and snapshots of btrfs, through libbtrfsutil: the calls the
// snapshot client and `fsarchive create --snapshot` make. No program is
// run; every answer is the library's or the kernel's.
#include <cstdint>
#include <string>

struct FsrSubvolume {
    uint64_t id = 0;
    std::string uuid;        // "8-4-4-4-12" lower-case hex
    std::string parentUuid;  // the subvolume this one is a snapshot of; "" when none
    uint64_t generation = 0;
    bool readOnly = false;
};

// The id of the file system's top-level subvolume.
constexpr uint64_t kFsrTopLevelSubvolume = 5;

// Whether path is the root directory of a subvolume.
bool FsrIsSubvolume(const std::string& path);
// What the library knows of the subvolume whose root path is; false with why.
bool FsrSubvolumeInfo(const std::string& path, FsrSubvolume& out, std::string& why);
// The root directory of the subvolume that holds path (an absolute path
// without links): path itself or its nearest ancestor that is one. False
// with why when path is not on btrfs.
bool FsrContainingSubvolume(const std::string& path, std::string& root, std::string& why);
// A snapshot of the subvolume at source, made at dest (which must not
// exist); read-only or writable. False with why.
bool FsrCreateSnapshot(const std::string& source, const std::string& dest, bool readOnly, std::string& why);
// Deletes the subvolume at path, never one below it: a subvolume that holds
// another is not deleted (false with why).
bool FsrDeleteSubvolume(const std::string& path, std::string& why);
// Whether a subvolume lies below the subvolume whose root path is; its
// path (relative to path) in nested. False with why when it cannot be told.
bool FsrNestedSubvolume(const std::string& path, bool& found, std::string& nested, std::string& why);
// The id of the mount path lies on (statx); false when it cannot be told.
bool FsrMountId(const std::string& path, uint64_t& id);
