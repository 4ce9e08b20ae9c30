#pragma once
// Disk images for the tests of restores into a virtual machine: made with
// the system's own tools, looked at through a read-only mount, checked with
// e2fsck, and every mount and loop device of a test undone at its end.
#include <cstdint>
#include <string>
#include <vector>

namespace fsrtest {

// Runs a system program from an argument vector (no shell); its exit status,
// -1 when it could not run. Standard output and error go to `out`.
int RunTool(const std::vector<std::string>& argv, std::string* out = nullptr);

// Why disk images cannot be used here ("" when they can): not root, no loop
// devices, or a tool missing.
std::string DiskImageSkipReason();

// A bare ext4 image of `megabytes` holding the tree `from` ("" for none).
bool MakeExt4Image(const std::string& image, unsigned megabytes, const std::string& from = "");
// A whole disk with a DOS partition table whose partition 1 starts at
// kPartitionOffset and holds an ext4 file system with the tree `from`.
constexpr uint64_t kPartitionOffset = 1024 * 1024;
bool MakePartitionedImage(const std::string& image, unsigned megabytes, const std::string& from = "");

// e2fsck -n -f of the file system at `offset` in the image: true when clean.
bool ImageIsClean(const std::string& image, uint64_t offset = 0, std::string* report = nullptr);

// The image's file system mounted read-only on `dir` for the scope.
class ImageView {
public:
    ImageView(const std::string& image, const std::string& dir, uint64_t offset = 0);
    ~ImageView();
    ImageView(const ImageView&) = delete;
    ImageView& operator=(const ImageView&) = delete;
    bool ok() const { return m_ok; }
    const std::string& path() const { return m_dir; }

private:
    std::string m_dir;
    bool m_ok = false;
};

// At the end of its scope, unmounts whatever is mounted below `prefix` and
// detaches every loop device whose image lies below it.
class DiskGuard {
public:
    explicit DiskGuard(std::string prefix) : m_prefix(std::move(prefix)) {}
    ~DiskGuard();
    DiskGuard(const DiskGuard&) = delete;
    DiskGuard& operator=(const DiskGuard&) = delete;

    static std::vector<std::string> MountsBelow(const std::string& prefix);
    static std::vector<std::string> LoopsBelow(const std::string& prefix);

private:
    std::string m_prefix;
};

}  // namespace fsrtest
