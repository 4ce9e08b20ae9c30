#include "tools/peer/UnreadableItem.h"

#include "common/KJFileHeader.h"
#include "common/PipelineBuffer.h"
#include "platform/store/ArchiveFile.h"

#include <algorithm>
#include <cstring>

namespace fsrpeer {

namespace {

// The name in a group of the index form that the buffer at offset belongs
// to: the group starts at start with its own pre-header, its item runs to
// its end of file, and one pre-header per further path follows, in the
// index's order of names without the group's own. "" when the archive does
// not show that form up to offset.
std::string groupNameAt(const std::string& archiveFile, const std::vector<std::string>& names, uint64_t start,
                        uint64_t offset)
{
    ArchiveFileReader reader;
    if (reader.open(archiveFile).IsError())
        return std::string();
    std::vector<unsigned char> bytes;
    std::string own;
    bool ended = false;
    size_t further = 0;
    uint64_t at = start;
    while (at < offset) {
        uint32_t type = 0, length = 0;
        if (reader.headerAt(at, type, length) != ArchiveReadResult::Ok)
            return std::string();
        if (type == PL_FS_PREHDR) {
            FSRPreHeader pre;
            if (reader.readAt(at, bytes, type, length) != ArchiveReadResult::Ok ||
                !FsrParsePreHeader(bytes.data() + PL_BUFFER_HEADER_SIZE, length, &pre))
                return std::string();
            if (at == start) {
                const uint32_t startFlags = FSR_PREHDR_NEW_LINK_GROUP | FSR_PREHDR_HARDLINK_NAME;
                if ((pre.flags & startFlags) != startFlags)
                    return std::string();
                own.assign(pre.name, ::strnlen(pre.name, sizeof pre.name));
            } else if (ended) {
                ++further;
            }
        } else if (type == PL_FS_EOF || type == PL_FS_BAD_FILE) {
            ended = true;
        }
        at += PL_BUFFER_HEADER_SIZE + static_cast<uint64_t>(length);
    }
    if (at != offset || own.empty())
        return std::string();
    if (!ended)
        return own;
    for (const std::string& name : names) {
        if (name == own)
            continue;
        if (further == 0)
            return name;
        --further;
    }
    return std::string();
}

}  // namespace

std::string FsrUnreadableItemName(const std::vector<ArchiveIndexEntry>& byOffset, const std::string& archiveFile,
                                  uint64_t offset)
{
    auto after = std::upper_bound(byOffset.begin(), byOffset.end(), offset,
                                  [](uint64_t at, const ArchiveIndexEntry& e) { return at < e.offset; });
    if (after == byOffset.begin())
        return std::string();
    const uint64_t start = std::prev(after)->offset;
    auto first = std::lower_bound(byOffset.begin(), after, start,
                                  [](const ArchiveIndexEntry& e, uint64_t at) { return e.offset < at; });
    // Read errors are rare: the archive is read only for a group's names.
    if (after - first > 1 && offset > start) {
        std::vector<std::string> names;
        for (auto e = first; e != after; ++e)
            names.push_back(e->path);
        std::string name = groupNameAt(archiveFile, names, start, offset);
        if (!name.empty())
            return name;
    }
    return first->path;
}

}  // namespace fsrpeer
