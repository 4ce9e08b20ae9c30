#pragma once
// The forms in which the archive writer carries a group of hard-linked
// paths, and how a listing puts a group's paths back together.
//
//   inode: every path is an item of its own with the file's link count,
//          device and inode; the restore links later paths to the first.
//   index: the group-start pre-header (flags 0x6, the first path) comes
//          before the first path's item, and a pre-header with flag 0x2
//          for each further path right after that item's end of file.
//   job:   one phony item "/__ZBHardLink@-@-Files__/<dev>-<inode>" with a
//          link-path header (PL_FS_OPT_HDR2) per path before its data.
// In the index and job forms every path's index line points to the group's
// first buffer with seek flag 0x8. A group with a path too long for its form
// (a pre-header name holds 1,024 bytes, a link-path header 1,027) goes in the
// inode form.
#include "tools/fsarchive/ArchiveTool.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// "inode", "index" or "job"; false for anything else.
bool FsrParseHardLinkForm(const std::string& text, FsrHardLinkForm& form);
const char* FsrHardLinkFormName(FsrHardLinkForm form);
// The form the options ask for (groupHardLinks is another name for job).
FsrHardLinkForm FsrHardLinkFormOf(const ArchiveCreateOptions& options);
// The form a group of these paths is written in.
FsrHardLinkForm FsrHardLinkFormFor(FsrHardLinkForm wanted, const std::vector<std::string>& paths);

// PL_FS_PREHDR payloads of the index form.
std::vector<unsigned char> FsrGroupStartPreHeader(const std::string& firstPath);
std::vector<unsigned char> FsrGroupMemberPreHeader(const std::string& path);

// Collects what a listing needs around items: the pre-header before an
// item, and the member pre-headers after an index group's first item, which
// become the item's link paths. Items reach visit once they are complete.
class FsrGroupListing {
public:
    explicit FsrGroupListing(const std::function<void(const ArchiveListedItem&)>& visit) : m_visit(visit) {}
    // A pre-header outside any item.
    void preHeader(uint64_t offset, const unsigned char* payload, uint32_t length);
    // Any other buffer outside an item.
    void otherBuffer() { flush(); m_pre = false; }
    // A file header began item (its offset and header are set).
    void itemStarts(ArchiveListedItem& item);
    void itemEnds(const ArchiveListedItem& item);
    // The item begun is damaged: it is not listed, nor what preceded it.
    void dropItem()
    {
        flush();
        m_pre = false;
        m_itemOpensGroup = false;
    }
    void finish() { flush(); }

private:
    void flush();

    const std::function<void(const ArchiveListedItem&)>& m_visit;
    bool m_pre = false;
    uint64_t m_preOffset = 0;
    uint32_t m_preFlags = 0;
    bool m_itemOpensGroup = false;
    bool m_held = false;
    ArchiveListedItem m_heldItem;
};
