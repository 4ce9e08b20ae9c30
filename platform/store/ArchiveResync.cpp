/*
 * Finds the offset at which reading an archive goes on after a buffer that failed its checks. The
 * walk steps from one buffer header to the next by their lengths, tracking whether an index
 * group's further paths or an item's own file header are still to come. Where a header is not
 * sound, later offsets from the index are tried instead, and each counts only if the item read
 * there names a path the index gives for it. The index is loaded once, on first need, and kept
 * sorted by offset, which every lookup relies on.
 */
#include "platform/store/ArchiveResync.h"

#include "common/KJFileHeader.h"
#include "common/PipelineBuffer.h"
#include "platform/apps/OraDBInfo.h"
#include "platform/messaging/CNMessageBase.h"
#include "platform/records/FileExtentRestoreHandler.h"
#include "platform/records/LogWriter.h"
#include "platform/store/ArchiveStore.h"
#include "platform/store/StoreFiles.h"

#include <algorithm>
#include <cstring>

namespace {

// Big-endian: bytes 00 00 01 02 give 258. Each byte is widened to unsigned before its shift, since
// a first byte of 0x80 or more would overflow a signed int. The caller makes sure that four bytes
// are there.
uint32_t be32At(const unsigned char* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// What is read of an item to learn the path it names: its pre-headers, its
// file header and the buffers that carry names after it, each small.
constexpr int kNamingBuffers = 64;
constexpr uint32_t kNamingBufferBytes = 1024 * 1024;

}  // namespace

uint32_t ArchiveResync::LinkFlagsOf(const unsigned char* payload, uint32_t length)
{
    // A payload too short for the flags gives 0, which is no group member, so its pre-header
    // counts as the start of an item.
    if (length < 4)
        return 0;
    // Other pre-header bits are masked off because IsGroupMember compares for equality.
    return be32At(payload) & (FSR_PREHDR_NEW_LINK_GROUP | FSR_PREHDR_HARDLINK_NAME | FSR_PREHDR_STUB_COPY);
}

bool ArchiveResync::IsGroupStart(uint32_t linkFlags)
{
    return (linkFlags & FSR_PREHDR_NEW_LINK_GROUP) &&
           (linkFlags & (FSR_PREHDR_HARDLINK_NAME | FSR_PREHDR_STUB_COPY));
}

bool ArchiveResync::IsGroupMember(uint32_t linkFlags)
{
    // Equality, not a bit test: a group start carries one of these bits too, together with the
    // new-group bit, and must not pass as a member.
    return linkFlags == FSR_PREHDR_HARDLINK_NAME || linkFlags == FSR_PREHDR_STUB_COPY;
}

bool ArchiveResync::StartsItem(uint32_t type, uint32_t linkFlags)
{
    // An item with a pre-header matches twice, there and at its file header; the walk has to pass
    // over the second match itself.
    return type == PL_FS_HDR || (type == PL_FS_PREHDR && !IsGroupMember(linkFlags));
}

ArchiveResync::ArchiveResync(ArchiveFileReader& reader, std::string indexPath)
    : m_reader(reader), m_indexPath(std::move(indexPath))
{
}

ArchiveResync::Resume ArchiveResync::after(uint64_t offset, const Context& context)
{
    return walk(offset, context, false);
}

uint64_t ArchiveResync::membersAfter(uint64_t offset, const Context& context)
{
    const Resume r = walk(offset, context, true);
    // Without members set, the offset is no further path of the group and must not be used.
    return r.members ? r.at : UINT64_MAX;
}

// Follows sound headers from the damaged buffer. The full form stops at the next item or group
// member; the members-only form gives up as soon as no member can follow any more.
ArchiveResync::Resume ArchiveResync::walk(uint64_t offset, const Context& context, bool membersOnly)
{
    const uint64_t size = m_reader.size();
    uint32_t type = 0, length = 0;
    if (!soundHeaderAt(offset, type, length)) {
        // Nothing the damaged header says can be believed, its length least
        // of all: only the index leads on.
        if (membersOnly)
            return {UINT64_MAX, false, false};
        FSR_LOG(0, "Archive: the header of the buffer at offset %llu is damaged; looking for the next item the "
                   "index names",
                static_cast<unsigned long long>(offset));
        // The search starts one byte on, so that an index entry for the damaged buffer itself is
        // not found again.
        return {fromIndex(offset + 1), false, true};
    }
    // Only the payload failed: the next buffer is where the header's length
    // says, and what the header says of its type tells the rest of its item.
    const bool ended = type == PL_FS_EOF || type == PL_FS_BAD_FILE;
    // Only a pre-header can be a further path. The index is asked first, as the damaged payload
    // holds the very flags that would tell.
    const bool member = type == PL_FS_PREHDR && !startsAnotherItem(offset);
    // A group's further paths follow its first item's end.
    bool membersNow = (context.opensGroup && ended) || (context.groupMembers && member);
    // Damage in the middle of a group's first item: the walk has to pass that item's end buffer
    // before members can follow. If the end buffer itself is damaged, they follow at once.
    bool wantEnd = context.opensGroup && !ended;
    // The damaged buffer is an item's own pre-header: its file header is
    // still to come, and belongs to it.
    bool headerToCome = type == PL_FS_PREHDR && !member && !context.inItemData && !context.opensGroup;
    // A sound header keeps its payload inside the file, so this lands at most at the file's end.
    // Each step moves on by at least a header, so the loop ends.
    uint64_t at = offset + PL_BUFFER_HEADER_SIZE + static_cast<uint64_t>(length);
    while (at < size) {
        if (membersOnly && !membersNow && !wantEnd)
            break;
        uint32_t t = 0, len = 0;
        if (!soundHeaderAt(at, t, len)) {
            if (membersOnly)
                break;
            // Damage again. An item the index starts there fails on its
            // own; inside the damaged item only the index leads on.
            if (isIndexStart(at))
                return {at, false, false};
            FSR_LOG(0, "Archive: the header of the buffer at offset %llu is damaged too; looking for the next item "
                       "the index names",
                    static_cast<unsigned long long>(at));
            return {fromIndex(at + 1), false, true};
        }
        const uint32_t flags = t == PL_FS_PREHDR ? linkFlagsAt(at, len) : 0;
        if (membersNow) {
            if (t == PL_FS_PREHDR && IsGroupMember(flags))
                return {at, true, false};
            // The first buffer that is no member closes the group; the same buffer is still tested
            // below as the start of an item.
            membersNow = false;
        }
        if (!membersOnly) {
            // With a damaged pre-header followed by file header, data, end and another file
            // header, the first file header is absorbed here and the second is returned.
            if (headerToCome && t == PL_FS_HDR)
                headerToCome = false;
            else if (StartsItem(t, flags))
                return {at, false, false};
        }
        if (wantEnd && (t == PL_FS_EOF || t == PL_FS_BAD_FILE)) {
            wantEnd = false;
            membersNow = true;
        }
        at += PL_BUFFER_HEADER_SIZE + static_cast<uint64_t>(len);
    }
    return {membersOnly ? UINT64_MAX : size, false, false};
}

bool ArchiveResync::startsAnotherItem(uint64_t offset)
{
    loadIndex();
    // The sorted index answers up to its last start. With a last start of 9000, a damaged
    // pre-header at 5000 without an entry is a further path, while one at 9500 is judged by its
    // own bytes.
    if (!m_index.empty() && offset <= m_index.back().first)
        return isIndexStart(offset);
    // Past the index: what the damaged pre-header still says of itself.
    unsigned char header[PL_BUFFER_HEADER_SIZE + 4];
    // The read must be complete before the bytes are looked at, so the order of these tests
    // matters. What cannot be read, or is no pre-header, counts as an item of its own.
    return m_reader.readRaw(offset, header, sizeof header) != sizeof header ||
           be32At(header + PL_HDR_OFF_TYPE) != PL_FS_PREHDR ||
           !IsGroupMember(LinkFlagsOf(header + PL_BUFFER_HEADER_SIZE, 4));
}

bool ArchiveResync::soundHeaderAt(uint64_t offset, uint32_t& type, uint32_t& length)
{
    if (m_reader.headerRoomAt(offset) != ArchiveReadResult::Ok)
        return false;
    unsigned char header[PL_BUFFER_HEADER_SIZE];
    if (m_reader.readRaw(offset, header, sizeof header) != sizeof header)
        return false;
    uint32_t t = 0, len = 0;
    // One wrong length would lead the walk into a payload, so all three length fields must agree.
    // The caller's type and length are set only on success.
    if (m_reader.checkHeader(offset, header, t, len) != ArchiveReadResult::Ok ||
        std::strcmp(FsrPipelineBufferTypeName(t), "PL_UNKNOWN") == 0 ||
        be32At(header + PL_HDR_OFF_ACTUAL_BLOCK_SIZE) != len || be32At(header + PL_HDR_OFF_COMPRESSED_LENGTH) != len)
        return false;
    type = t;
    length = len;
    return true;
}

uint32_t ArchiveResync::linkFlagsAt(uint64_t offset, uint32_t length)
{
    unsigned char flags[4];
    // The length is tested first, so that a short payload does not lend the next buffer's bytes as
    // flags.
    if (length < sizeof flags || m_reader.readRaw(offset + PL_BUFFER_HEADER_SIZE, flags, sizeof flags) != sizeof flags)
        return 0;
    return LinkFlagsOf(flags, sizeof flags);
}

void ArchiveResync::loadIndex()
{
    if (m_indexRead)
        return;
    // Set before the scan, so that an index that fails to read is not scanned again at each
    // lookup.
    m_indexRead = true;
    // An index that cannot be read whole still gives the items before the
    // line where it fails.
    if (!m_indexPath.empty())
        FsrStoreFiles::scanIndexFile(m_indexPath,
                                     [this](ArchiveIndexEntry& e) { m_index.emplace_back(e.offset, std::move(e.path)); });
    // Stable, so that several paths at one offset keep the index's order and the first stays
    // first.
    std::stable_sort(m_index.begin(), m_index.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
}

namespace {

// Needs the index sorted. With starts 0, 400, 400 and 900, offset 400 gives the first 400 entry
// and 401 gives 900.
template <typename Index>
auto firstAtOrAfter(Index& index, uint64_t offset)
{
    return std::lower_bound(index.begin(), index.end(), offset,
                            [](const auto& e, uint64_t at) { return e.first < at; });
}

}  // namespace

bool ArchiveResync::isIndexStart(uint64_t offset)
{
    loadIndex();
    auto it = firstAtOrAfter(m_index, offset);
    return it != m_index.end() && it->first == offset;
}

std::string ArchiveResync::indexPathAt(uint64_t offset)
{
    loadIndex();
    auto after = std::upper_bound(m_index.begin(), m_index.end(), offset,
                                  [](uint64_t at, const auto& e) { return at < e.first; });
    if (after == m_index.begin())
        return std::string();
    // With starts 0, 400, 400 and 900, offset 650 finds 900 as the next start and steps back to
    // the second 400; the new search then goes to the first entry of that start.
    return firstAtOrAfter(m_index, std::prev(after)->first)->second;
}

size_t ArchiveResync::indexPathsFrom(uint64_t offset)
{
    loadIndex();
    // Counts index lines, not items: two paths at one offset count twice.
    return static_cast<size_t>(m_index.end() - firstAtOrAfter(m_index, offset));
}

uint64_t ArchiveResync::fromIndex(uint64_t from)
{
    loadIndex();
    const uint64_t size = m_reader.size();
    // There is no increment here: the inner loop moves past all the lines of one start, so the
    // continue below goes on at the next start. Starts at or beyond the file's end are not tried.
    for (auto it = firstAtOrAfter(m_index, from); it != m_index.end() && it->first < size;) {
        const uint64_t start = it->first;
        std::vector<std::string> paths;
        for (; it != m_index.end() && it->first == start; ++it)
            paths.push_back(it->second);
        std::string found;
        switch (itemNamesIndexPath(start, paths, found)) {
        case Named::Yes:
            FSR_LOG(0, "Archive: going on at offset %llu, where the index's item [%s] starts",
                    static_cast<unsigned long long>(start), found.c_str());
            return start;
        case Named::Damaged:
            // Not whole up to its name: nothing there can be believed.
            FSR_LOG(-1, "Archive: the item the index names at offset %llu ([%s]) is damaged too; it cannot be read",
                    static_cast<unsigned long long>(start), paths.front().c_str());
            continue;
        case Named::Other:
            FSR_LOG(-1, "Archive: the index names [%s] at offset %llu, but the item there names [%s]: the index is "
                        "not this archive's, and nothing more of the archive is read",
                    paths.front().c_str(), static_cast<unsigned long long>(start), found.c_str());
            // One mismatch ends the search instead of trying later starts, since an index of
            // another archive proves nothing about them.
            return size;
        }
    }
    // The callers pass the damaged offset plus one, so one is taken off for the message; the test
    // for 0 keeps the subtraction from wrapping.
    FSR_LOG(-1, "Archive: the index names no item after offset %llu that can be read: nothing more of the archive "
                "is read",
            static_cast<unsigned long long>(from == 0 ? 0 : from - 1));
    return size;
}

// Collects the names from the item's first buffers and compares them with every path the index
// gives for this start. Damaged means its name could not be established, Other that the names
// differ or no item begins here.
ArchiveResync::Named ArchiveResync::itemNamesIndexPath(uint64_t start, const std::vector<std::string>& paths,
                                                       std::string& found)
{
    // The names the item carries up to its data: a group start's pre-header,
    // the file header (an Oracle item's decoded), a long path's index header,
    // the link paths of a group of the job form.
    std::vector<std::string> names;
    bool extents = false;
    bool sawHeader = false;
    bool longPath = false;
    FsrIndexHeaderCollator collator;
    std::vector<unsigned char> bytes;
    uint64_t at = start;
    for (int n = 0; n < kNamingBuffers; ++n) {
        uint32_t type = 0, length = 0;
        // The header is checked and the length limited before the payload is read, so a large data
        // buffer is not loaded just to look for a name.
        const bool whole = soundHeaderAt(at, type, length) && length <= kNamingBufferBytes &&
                           m_reader.readAt(at, bytes, type, length) == ArchiveReadResult::Ok;
        if (!whole) {
            // Before the file header, damage leaves the item unusable; after it, the names found
            // so far are still compared.
            if (!sawHeader)
                return Named::Damaged;
            break;
        }
        const unsigned char* payload = bytes.data() + PL_BUFFER_HEADER_SIZE;
        if (!sawHeader) {
            if (type == PL_FS_PREHDR) {
                FSRPreHeader pre;
                if (!FsrParsePreHeader(payload, length, &pre))
                    return Named::Damaged;
                if (pre.name[0] != '\0')
                    names.emplace_back(pre.name);
                extents = extents || (pre.flags & FSR_PREHDR_INDEX_EXTENTS) != 0;
            } else if (type == PL_FS_HDR) {
                KJFileHeader h;
                if (!FsrConvertKJFileHeaderChecked(payload, length, &h))
                    return Named::Damaged;
                // The name may fill its field without a terminating zero, so its length is bounded
                // by the field.
                const std::string name(h.h_filename, ::strnlen(h.h_filename, sizeof h.h_filename));
                names.push_back(name);
                OraElement element;
                std::string why;
                if ((h.h_platform_flags & KJ_PF_ORACLE_ITEM) && FsrDecodeOraName(name, element, why))
                    names.push_back(element.name);
                // Stays set until an index header yields the path; without it the item counts as
                // damaged, not as a mismatch that would end all reading.
                longPath = (h.h_flags & KJ_FLAG_LONG_PATH) != 0;
                sawHeader = true;
            } else {
                found = std::string("a ") + FsrPipelineBufferTypeName(type) + " buffer";
                return Named::Other;
            }
        } else if (type == PL_FS_OPT_HDR2) {
            const char* text = reinterpret_cast<const char*>(payload);
            names.emplace_back(text, ::strnlen(text, length));
        } else if (type == PL_FS_INDEX_HDR) {
            // The message may be spread over several buffers and is read only once the collator
            // returns 0.
            if (collator.add(payload, length) == 0) {
                std::string path = LongPathOf(collator.message());
                if (!path.empty()) {
                    names.push_back(std::move(path));
                    longPath = false;
                }
            }
        } else if (type != PL_FS_OPT_HDR) {
            break;
        }
        at += PL_BUFFER_HEADER_SIZE + static_cast<uint64_t>(length);
    }
    // A long path's own name is in an index header that could not be read.
    if (!sawHeader || longPath)
        return Named::Damaged;
    for (const std::string& path : paths)
        for (const std::string& name : names)
            if (path == name || (extents && path == ExtentNameConverter::MakeExtentName(name, 0))) {
                found = path;
                return Named::Yes;
            }
    // There is at least one name here, since reading the file header added one.
    found = names.front();
    return Named::Other;
}

std::string ArchiveResync::LongPathOf(const std::vector<unsigned char>& message)
{
    CNMessageBase meta;
    // An unreadable message and one without a long path both give an empty string, which leaves
    // the caller still waiting for the path.
    if (!meta.unserializeBinary(message.data(), message.size()))
        return std::string();
    CNMessageBase* lp = meta.getObjectAccessor(true, false, FSR_IDXMETA_LONG_PATH_FIELD, FSR_IDXMETA_LONG_PATH_FIELD, 0,
                                               0, FSR_IDXMETA_FAMILY, FSR_IDXMETA_LONG_PATH_TYPE);
    if (lp == nullptr || !lp->isSet(FSR_IDXMETA_LONG_PATH_TEXT_FIELD))
        return std::string();
    return lp->getstring(FSR_IDXMETA_LONG_PATH_TEXT_FIELD);
}
