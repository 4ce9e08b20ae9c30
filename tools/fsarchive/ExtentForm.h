#pragma once
// The extent form of a large regular file in an archive written by
// `fsarchive create --extent-size BYTES`:
//   container:  PL_FS_HDR(h_flags 0x2000, the file's size, times, owner)
//               [PL_FS_OPT_HDR(ACL)] PL_FS_INDEX_HDR(extent count, extent size
//               [, long path]) PL_FS_EOF
//   extent n:   PL_FS_HDR(h_flags 0x4000, "<path>/%08x", h_extentOffset n * size,
//               h_size the length of its range) [PL_FS_INDEX_HDR(long path)]
//               (PL_DATA | PL_HOLE)* (PL_FS_EOF | PL_FS_BAD_FILE)
// With --single-extent the whole file is one extent in the pre-header form:
// PL_FS_PREHDR(0x100) before the container and before a plain file item,
// which the restore names "<path>/00000000".
// Index lines: the container with seek flag 0x1000, each extent with 0x800
// under its extent name; 0x4000 marks the single-extent form.
#include "platform/messaging/CNMessageBase.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct ArchiveListedItem;

constexpr uint64_t FSR_SEEK_ARCHIVE_EXTENT = 0x800;
constexpr uint64_t FSR_SEEK_ARCHIVE_CONTAINER = 0x1000;
constexpr uint64_t FSR_SEEK_ARCHIVE_SINGLE_EXTENT = 0x4000;
// Index-metadata keys of a container file.
constexpr int32_t FSR_IDXMETA_EXTENT_COUNT_KEY = static_cast<int32_t>(0x2089DE11u);
constexpr int32_t FSR_IDXMETA_EXTENT_SIZE_KEY = static_cast<int32_t>(0x5919F12Eu);

// Number of extents of a file (at least one).
uint64_t FsrExtentCount(uint64_t fileSize, uint64_t extentSize);

// The index metadata of a container: its geometry and, for a long path,
// the real path.
CNMessageBase FsrContainerIndexMetadata(uint64_t extentCount, uint64_t extentSize, const std::string* longPath);

// The pre-header of the single-extent form.
std::vector<unsigned char> FsrIndexExtentsPreHeader();

// Gathers the containers and extents of a listing and checks that the
// extents of each container cover its file: each number once, in range,
// at its offset, with nothing past the file's size.
class FsrExtentListing {
public:
    // Called for every listed item; items of the extent form are taken.
    void add(const ArchiveListedItem& item);
    // One line per container with its extents, and a verdict; false when a
    // container is not covered or an extent has no container.
    bool report(const std::function<void(const std::string&)>& line) const;
    size_t containers() const { return m_containers.size(); }

private:
    struct Extent {
        uint64_t number = 0;
        uint64_t offset = 0;
        uint64_t length = 0;
    };
    struct Container {
        std::string path;
        uint64_t size = 0;
        uint64_t extentCount = 0;
        uint64_t extentSize = 0;
        bool single = false;
        std::vector<Extent> extents;
    };
    std::vector<Container> m_containers;
    std::vector<std::string> m_orphans;
};
