/*
 * Computes the geometry of files written as a container and extents, builds the metadata and
 * pre-header that carry it, and checks such items when an archive is listed. The listing half
 * gathers first and judges later: add sorts items into containers and orphans, and report reads
 * that state without changing it. A container has to be added before its extents, because add
 * looks for it only among those already gathered.
 */
#include "tools/fsarchive/ExtentForm.h"

#include "common/KJFileHeader.h"
#include "platform/records/FileExtentRestoreHandler.h"
#include "tools/fsarchive/ArchiveTool.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace {

// Writes out only on success; the caller picks the value for text that is not a plain number.
bool decimal(const std::string& text, uint64_t& out)
{
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        // The bound is tested before multiplying, so v never wraps: after 1844674407370955161 a
        // digit 5 still fits, a 6 is refused.
        if (c < '0' || c > '9' || v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10)
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    out = v;
    return true;
}

}  // namespace

uint64_t FsrExtentCount(uint64_t fileSize, uint64_t extentSize)
{
    if (extentSize == 0 || fileSize == 0)
        return 1;
    // Adding one for a remainder avoids the overflow that rounding fileSize up first could cause:
    // 10 bytes in extents of 4 give 2 + 1 = 3.
    return fileSize / extentSize + (fileSize % extentSize != 0 ? 1 : 0);
}

CNMessageBase FsrContainerIndexMetadata(uint64_t extentCount, uint64_t extentSize, const std::string* longPath)
{
    CNMessageBase meta(FSR_IDXMETA_FAMILY, FSR_IDXMETA_TYPE);
    meta.setstring(FSR_IDXMETA_EXTENT_COUNT_KEY, std::to_string(extentCount));
    meta.setstring(FSR_IDXMETA_EXTENT_SIZE_KEY, std::to_string(extentSize));
    if (longPath)
        meta.setObject(FSR_IDXMETA_LONG_PATH_FIELD, FSR_IDXMETA_FAMILY, FSR_IDXMETA_LONG_PATH_TYPE)
            .setstring(FSR_IDXMETA_LONG_PATH_TEXT_FIELD, *longPath);
    return meta;
}

std::vector<unsigned char> FsrIndexExtentsPreHeader()
{
    std::vector<unsigned char> payload(FSR_PREHDR_PAYLOAD_SIZE);
    FsrBuildPreHeaderPayload(FSR_PREHDR_INDEX_EXTENTS, 0, "", payload.data());
    return payload;
}

void FsrExtentListing::add(const ArchiveListedItem& item)
{
    const KJFileHeader& h = item.header;
    if (h.h_flags & KJ_FLAG_CONTAINER) {
        Container c;
        c.path = item.path;
        c.size = h.h_size;
        c.single = item.indexExtents;
        // Zero stands for unknown here and for the size below, and report then leaves out the
        // comparison that needs it.
        if (!decimal(item.extentCount, c.extentCount))
            c.extentCount = 0;
        if (!decimal(item.extentSize, c.extentSize))
            c.extentSize = 0;
        m_containers.push_back(std::move(c));
        return;
    }
    std::string name = item.path;
    // An item marked only by the pre-header has a plain path, so it gets the name of extent 0 and
    // is looked up like the others.
    const bool byIndex = item.indexExtents && !(h.h_flags & KJ_FLAG_EXTENT);
    if (byIndex)
        name += "/00000000";
    else if (!(h.h_flags & KJ_FLAG_EXTENT))
        return;
    std::string container;
    uint64_t number = 0;
    auto it = m_containers.end();
    // Zero from the converter means the name did not split; the iterator then stays at the end and
    // the item becomes an orphan.
    if (ExtentNameConverter::GetFileNameAndExtentNumber(name, container, number) != 0)
        it = std::find_if(m_containers.begin(), m_containers.end(),
                          [&](const Container& c) { return c.path == container; });
    if (it == m_containers.end()) {
        m_orphans.push_back(name);
        return;
    }
    it->extents.push_back(Extent{number, byIndex ? 0 : h.h_extentOffset, h.h_size});
}

bool FsrExtentListing::report(const std::function<void(const std::string&)>& line) const
{
    bool ok = true;
    char text[512];
    for (const Container& c : m_containers) {
        std::vector<Extent> extents = c.extents;
        // Sorting a copy by number lets extents arrive in any order and puts duplicates side by
        // side, where the second fails number == i.
        std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.number < b.number; });
        // Covered: numbers 0..n-1 once each, each at its offset, adjoining,
        // ending exactly at the file's size.
        uint64_t end = 0;
        bool covered = !extents.empty() || c.size == 0;
        for (size_t i = 0; i < extents.size() && covered; ++i) {
            const Extent& e = extents[i];
            // The min keeps the subtraction from wrapping when an offset lies past the file's end.
            // For 10 bytes in extents of 4, the offsets 0, 4, 8 and lengths 4, 4, 2 move end to 4,
            // 8 and 10, which equals the size.
            covered = e.number == i && e.offset == end && e.length <= c.size - std::min(c.size, e.offset) &&
                      (c.extentSize == 0 || c.single || e.offset == e.number * c.extentSize);
            end = e.offset + e.length;
        }
        covered = covered && end == c.size &&
                  (c.extentCount == 0 || c.single || c.extentCount == static_cast<uint64_t>(extents.size()));
        std::snprintf(text, sizeof text, "container %s: %" PRIu64 " bytes, %zu extents of %" PRIu64 " bytes%s, %s",
                      c.path.c_str(), c.size, extents.size(), c.extentSize, c.single ? " (single extent)" : "",
                      covered ? "covered" : "NOT COVERED");
        line(text);
        for (const Extent& e : extents) {
            std::snprintf(text, sizeof text, "  extent %08" PRIx64 " at %" PRIu64 ", %" PRIu64 " bytes", e.number,
                          e.offset, e.length);
            line(text);
        }
        ok = ok && covered;
    }
    for (const std::string& o : m_orphans) {
        line("extent " + o + ": NO CONTAINER");
        ok = false;
    }
    return ok;
}
