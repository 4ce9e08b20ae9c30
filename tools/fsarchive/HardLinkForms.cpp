/*
 * Chooses the form for a group of hard-linked paths, builds the index form's pre-headers, and
 * joins such a group again while an archive is listed. In a listing, a pre-header is remembered
 * until the next item starts; an item that opens a group is held back at its end, since its
 * further paths come after it. The next buffer that is not a member pre-header releases it, so
 * finish must be called to deliver a group at the end.
 */
#include "tools/fsarchive/HardLinkForms.h"

#include "common/KJFileHeader.h"

namespace {

constexpr uint32_t kGroupStartFlags = FSR_PREHDR_NEW_LINK_GROUP | FSR_PREHDR_HARDLINK_NAME;
constexpr uint32_t kLinkFlags = FSR_PREHDR_NEW_LINK_GROUP | FSR_PREHDR_HARDLINK_NAME | FSR_PREHDR_STUB_COPY;

std::vector<unsigned char> preHeader(uint32_t flags, const std::string& name)
{
    std::vector<unsigned char> payload(FSR_PREHDR_PAYLOAD_SIZE);
    FsrBuildPreHeaderPayload(flags, 0, name.c_str(), payload.data());
    return payload;
}

}  // namespace

bool FsrParseHardLinkForm(const std::string& text, FsrHardLinkForm& form)
{
    if (text == "inode")
        form = FsrHardLinkForm::Inode;
    else if (text == "index")
        form = FsrHardLinkForm::Index;
    else if (text == "job")
        form = FsrHardLinkForm::Job;
    else
        return false;
    return true;
}

const char* FsrHardLinkFormName(FsrHardLinkForm form)
{
    switch (form) {
    case FsrHardLinkForm::Index: return "index";
    case FsrHardLinkForm::Job: return "job";
    case FsrHardLinkForm::Inode: break;
    }
    return "inode";
}

FsrHardLinkForm FsrHardLinkFormOf(const ArchiveCreateOptions& options)
{
    return options.groupHardLinks ? FsrHardLinkForm::Job : options.hardLinks;
}

FsrHardLinkForm FsrHardLinkFormFor(FsrHardLinkForm wanted, const std::vector<std::string>& paths)
{
    if (wanted == FsrHardLinkForm::Inode || paths.size() < 2)
        return FsrHardLinkForm::Inode;
    // One path over the limit moves the whole group to the inode form, so a group is never split
    // between forms.
    const size_t limit = wanted == FsrHardLinkForm::Index ? FSR_PREHDR_WIRE_NAME_MAX : KJ_HEADER_NAME_SIZE - 1;
    for (const std::string& p : paths)
        if (p.size() > limit)
            return FsrHardLinkForm::Inode;
    return wanted;
}

std::vector<unsigned char> FsrGroupStartPreHeader(const std::string& firstPath)
{
    return preHeader(kGroupStartFlags, firstPath);
}

std::vector<unsigned char> FsrGroupMemberPreHeader(const std::string& path)
{
    return preHeader(FSR_PREHDR_HARDLINK_NAME, path);
}

void FsrGroupListing::preHeader(uint64_t offset, const unsigned char* payload, uint32_t length)
{
    FSRPreHeader rec;
    if (!FsrParsePreHeader(payload, length, &rec)) {
        otherBuffer();
        return;
    }
    // The mask tells a member (name flag alone) from a group start, which also has the new-group
    // flag. With no item held, a member is remembered like any other pre-header.
    if (m_held && (rec.flags & kLinkFlags) == FSR_PREHDR_HARDLINK_NAME) {
        m_heldItem.linkPaths.emplace_back(rec.name);
        return;
    }
    flush();
    m_pre = true;
    m_preOffset = offset;
    m_preFlags = rec.flags;
}

void FsrGroupListing::itemStarts(ArchiveListedItem& item)
{
    flush();
    m_itemOpensGroup = m_pre && (m_preFlags & kLinkFlags) == kGroupStartFlags;
    // The item is reported as starting at its pre-header, the first buffer that belongs to it.
    if (m_pre)
        item.offset = m_preOffset;
    m_pre = false;
}

void FsrGroupListing::itemEnds(const ArchiveListedItem& item)
{
    if (!m_itemOpensGroup) {
        m_visit(item);
        return;
    }
    m_itemOpensGroup = false;
    m_heldItem = item;
    // The item's own path comes first, and member pre-headers append theirs in archive order.
    m_heldItem.linkPaths.assign(1, item.path);
    m_held = true;
}

void FsrGroupListing::flush()
{
    if (!m_held)
        return;
    m_held = false;
    m_visit(m_heldItem);
}
