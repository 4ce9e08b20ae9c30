#pragma once
// Subvolumes and snapshots of btrfs, through libbtrfsutil: the calls the
// snapshot client and `fsarchive create --snapshot` make. No program is
// run; every answer is the library's or the kernel's.
//
// What the process changes as root (a snapshot made, a subvolume renamed
// or deleted) it reaches once: the directory that holds the subvolume is
// walked from "/" under the path scope's rule for links (no user's link,
// platform/host/ZbPathScope.h) and held by its descriptor; that
// directory must be one nobody but root (or this process's user) can
// write, so no one else can swap a name in it. The subvolumes in it are
// opened without following a link and checked by their descriptors, and
// every change goes through those descriptors, never by the path again: a
// user who renames a directory further up after the checks moves nothing
// the process acts on.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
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

// A descriptor this process owns, closed with it.
class FsrFd {
public:
    FsrFd() = default;
    explicit FsrFd(int fd) : m_fd(fd) {}
    ~FsrFd() { reset(); }
    FsrFd(FsrFd&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
    FsrFd& operator=(FsrFd&& o) noexcept;
    FsrFd(const FsrFd&) = delete;
    FsrFd& operator=(const FsrFd&) = delete;
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// A directory held for acting on the names in it: its path (for messages),
// a descriptor of it (O_PATH: renames, lookups) and the same directory
// opened for reading (the library's calls need one).
struct FsrHeldDir {
    std::string path;
    FsrFd at;
    FsrFd read;
};

// What a subvolume is known by while it is held: its own device number (a
// btrfs subvolume has one) and the inode of its root directory.
struct FsrSubvolumeId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FsrSubvolumeId& o) const { return dev == o.dev && ino == o.ino; }
};

// The directory `dir` (absolute), walked from "/" under the path scope's
// rule for links, held as a directory of root's (or of this process's
// user) that group and others cannot write. False with why, naming a link
// the walk refused.
bool FsrHoldDirectory(const std::string& dir, FsrHeldDir& out, std::string& why);
// `leaf` in a held directory, held the same way; a link there is refused.
bool FsrHoldSubdirectory(const FsrHeldDir& in, const std::string& leaf, FsrHeldDir& out, std::string& why);
// The subvolume whose root is `leaf` in `dir`, opened without following a
// link and checked by its descriptor (a directory, the root of a btrfs
// subvolume); a descriptor for reading, and its identity. False with why.
bool FsrOpenSubvolumeAt(const FsrHeldDir& dir, const std::string& leaf, FsrFd& out, FsrSubvolumeId& id,
                        std::string& why);
// What the library knows of the subvolume whose root directory fd is open.
bool FsrSubvolumeInfo(int fd, FsrSubvolume& out, std::string& why);
// Whether a subvolume lies below the one fd is open on; its path (relative
// to that one) in nested. False with why when it cannot be told.
bool FsrNestedSubvolume(int fd, bool& found, std::string& nested, std::string& why);
// The id of the mount fd lies on (statx); false when it cannot be told.
bool FsrMountId(int fd, uint64_t& id);
// A snapshot of the subvolume source is open on, made as `leaf` in `dir`
// (which must not hold that name); read-only or writable. False with why.
bool FsrCreateSnapshotAt(int source, const FsrHeldDir& dir, const std::string& leaf, bool readOnly, std::string& why);
// Whether `leaf` in `dir` is, right now, the subvolume of that identity.
bool FsrNameHolds(const FsrHeldDir& dir, const std::string& leaf, const FsrSubvolumeId& id);
// Renames `from` to `to` within `dir` (never replacing `to`) when `from` is
// the subvolume of that identity. False with why.
bool FsrRenameSubvolumeAt(const FsrHeldDir& dir, const std::string& from, const std::string& to,
                          const FsrSubvolumeId& id, std::string& why);
// Deletes `leaf` in `dir` when it is the subvolume of that identity, never
// one below it: a subvolume that holds another is not deleted. False with
// why.
bool FsrDeleteSubvolumeAt(const FsrHeldDir& dir, const std::string& leaf, const FsrSubvolumeId& id,
                          std::string& why);

// By path, for what a person names and for the tests' own looks: whether
// path is the root directory of a subvolume, and what the library knows of
// it. The engine's changes never go through these.
bool FsrIsSubvolume(const std::string& path);
bool FsrSubvolumeInfo(const std::string& path, FsrSubvolume& out, std::string& why);
// The root directory of the subvolume that holds path (an absolute path
// without links): path itself or its nearest ancestor that is one. False
// with why when path is not on btrfs. The answer is where to look; what is
// found there is checked by its descriptor.
bool FsrContainingSubvolume(const std::string& path, std::string& root, std::string& why);
// Deletes the subvolume at path (a test's own), never one below it.
bool FsrDeleteSubvolume(const std::string& path, std::string& why);

// Runs between the checks of a revert or of a snapshot backup and its first
// change, where a test swaps what the checked paths lead to; nothing when
// none is set. Installed with FsrSetCheckedHook (null removes it).
void FsrRunCheckedHook();
void FsrSetCheckedHook(std::function<void()> hook);
