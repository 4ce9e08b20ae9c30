#pragma once
// A btrfs file system for a test: an image file in a temporary directory,
// made with mkfs.btrfs and mounted through a loop device (mount -o loop, by
// argument vector; the loop device goes with the unmount). The destructor
// unmounts it (lazily when busy) and removes the directory, whatever the
// test did. Where btrfs, loop devices or root are missing, Make says why and
// the test skips with that reason.
#include <cstdint>
#include <string>
#include <vector>

struct FsrSnapshotSet;

namespace fsrtest {

class Workplace;

class BtrfsImage {
public:
    BtrfsImage() = default;
    ~BtrfsImage();
    BtrfsImage(const BtrfsImage&) = delete;
    BtrfsImage& operator=(const BtrfsImage&) = delete;

    // False with why: unavailable tells missing prerequisites from a
    // failure of a machine that has them.
    bool Make(std::string& why, bool& unavailable);
    const std::string& mount() const { return m_mount; }
    const std::string& dir() const { return m_dir; }
    // A subvolume at mount()/rel; false with why.
    bool Subvolume(const std::string& rel, std::string& why) const;
    // A snapshot of the subvolume at mount()/from, made at mount()/to.
    bool Snapshot(const std::string& from, const std::string& to, bool readOnly, std::string& why) const;
    // A subvolume at mount()/rel for a database server's data: the server's
    // account passes through the image's directory to reach it. Its path;
    // "" with why.
    std::string ServerDataSubvolume(const std::string& rel, std::string& why) const;
    // Sets or clears the immutable flag of a file or directory.
    static bool SetImmutable(const std::string& path, bool on);
    // Entries below the mount point (names and kinds), sorted: what a
    // test compares before and after to see that nothing moved.
    std::vector<std::string> Listing() const;

private:
    std::string m_dir;
    std::string m_mount;
    bool m_mounted = false;
};

// Backs up `data` from a snapshot of its subvolume (fsarchive create
// --snapshot) as archive `id` of the application type into the workplace's
// store, and reads the snapshot set it recorded. False with why.
bool BackUpFromSnapshot(const Workplace& w, uint64_t id, int appType, const std::string& data, FsrSnapshotSet& set,
                        std::string& why);

// The fixture's usual start: a skip with the reason, or a failure.
#define FSR_NEED_BTRFS(image)                                       \
    do {                                                            \
        std::string why_;                                           \
        bool unavailable_ = false;                                  \
        if (!(image).Make(why_, unavailable_)) {                    \
            if (unavailable_)                                       \
                GTEST_SKIP() << "btrfs image unavailable: " << why_; \
            FAIL() << why_;                                         \
        }                                                           \
    } while (0)

}  // namespace fsrtest
