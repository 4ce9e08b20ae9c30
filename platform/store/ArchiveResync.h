#pragma once
// Where a reader of an archive file (ArchiveFile.h) goes on after a damaged
// buffer: the restore head (ArchiveRestoreHead) and `fsarchive list` both
// ask this one piece of code.
//
// A backed-up file's bytes are never read as the archive's framing: a file
// whose content is itself an archive is, byte for byte, buffers that check
// out, so nothing here searches the file for them. After damage a reader
// goes on only
//   - where the lengths of sound buffer headers lead, from the damaged
//     buffer's own header when only its payload fails (magic, known type,
//     the three length fields alike, the payload inside the file): never
//     inside a payload; or
//   - at an offset the archive's index names as an item's start, when the
//     item found there is whole up to its file header and names one of the
//     paths the index gives for that offset.
// Where neither leads anywhere (no index, or none of its later items checks
// out), nothing more of the archive is read: the rest of its items never
// arrive.
#include "platform/store/ArchiveFile.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class ArchiveResync {
public:
    // reader: the archive file, open, for as long as this lives; indexPath:
    // its index ("" when there is none), read at the first damage.
    ArchiveResync(ArchiveFileReader& reader, std::string indexPath);

    // Where the reader stood when the buffer failed its checks.
    struct Context {
        // Past the file header of the item the damaged buffer is in.
        bool inItemData = false;
        // In the first item of an index group whose start pre-header was
        // read whole: the group's further paths follow that item's end.
        bool opensGroup = false;
        // Among those further paths.
        bool groupMembers = false;
    };
    struct Resume {
        // Where reading goes on; the file's size when nothing more is read.
        uint64_t at = 0;
        // At a further path of the damaged item's group (they still come, to
        // be told there is nothing to link them to).
        bool members = false;
        // at is an index start the sound framing did not reach.
        bool fromIndex = false;
    };
    // Where reading goes on after the damaged buffer at offset.
    Resume after(uint64_t offset, const Context& context);
    // Only the further paths of a group after damage in it: after's members,
    // or UINT64_MAX (a seek reads no other item).
    uint64_t membersAfter(uint64_t offset, const Context& context);

    // Whether the damaged buffer at offset begins an item of its own rather
    // than a further path of the group before it: from the index where it
    // covers offset, else from what the damaged pre-header still says.
    bool startsAnotherItem(uint64_t offset);

    // Whether a buffer header that checks out starts at offset: magic, a
    // known type, the three length fields alike, the payload inside the file.
    bool soundHeaderAt(uint64_t offset, uint32_t& type, uint32_t& length);

    // The first path the index gives for the item that holds offset (the
    // last to start at or before it), "" when the index names none.
    std::string indexPathAt(uint64_t offset);
    // Paths the index gives for items that start at or after offset.
    size_t indexPathsFrom(uint64_t offset);

    // The long path an index header's whole message carries ("" none).
    static std::string LongPathOf(const std::vector<unsigned char>& message);
    // The hard-link bits of a pre-header payload (0 when it is too short).
    static uint32_t LinkFlagsOf(const unsigned char* payload, uint32_t length);
    // A group start is followed, after its first item's end, by its
    // further paths, each a member pre-header.
    static bool IsGroupStart(uint32_t linkFlags);
    static bool IsGroupMember(uint32_t linkFlags);
    // Whether an item begins with a buffer of this type and these hard-link
    // bits: its pre-header, or its file header; a group's further path
    // belongs to the group before it.
    static bool StartsItem(uint32_t type, uint32_t linkFlags);

private:
    enum class Named { Yes, Damaged, Other };
    // after, or with membersOnly only as far as the group's further paths.
    Resume walk(uint64_t offset, const Context& context, bool membersOnly);
    // The first index start at or after from where an item whole up to its
    // file header names the index's path, or the file's size.
    uint64_t fromIndex(uint64_t from);
    Named itemNamesIndexPath(uint64_t start, const std::vector<std::string>& paths, std::string& found);
    // The hard-link bits of the pre-header at offset (0 when unreadable).
    uint32_t linkFlagsAt(uint64_t offset, uint32_t length);
    bool isIndexStart(uint64_t offset);
    void loadIndex();

    ArchiveFileReader& m_reader;
    std::string m_indexPath;
    bool m_indexRead = false;
    // (offset, path) of every index line, by offset, in the index's order.
    std::vector<std::pair<uint64_t, std::string>> m_index;
};
