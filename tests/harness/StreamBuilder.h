#pragma once
// Builds backup streams as the pipeline delivers them: typed buffers of a
// 96-byte buffer header and a payload. Tests feed them to the engine directly
// or write them out as an archive file.
#include "common/KJFileHeader.h"
#include "common/PipelineBuffer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fsrtest {

struct PipelineBufferBytes {
    uint32_t type = 0;
    std::vector<unsigned char> bytes;  // header and payload
    const unsigned char* payload() const { return bytes.data() + PL_BUFFER_HEADER_SIZE; }
    uint32_t payloadLength() const { return static_cast<uint32_t>(bytes.size() - PL_BUFFER_HEADER_SIZE); }
};

struct ItemAttrs {
    uint64_t mode = 0100644;
    uint64_t uid = 0;
    uint64_t gid = 0;
    uint64_t mtime = 1700000000;
    uint64_t ctime = 1700000000;
    uint32_t atime = 1700000000;
    uint64_t inode = 0;
    uint32_t dev = 0;
    uint32_t nlink = 1;
    uint32_t rdev = 0;
    uint32_t flags = 0;
    uint64_t platformFlags = 0;
    uint32_t clientOSId = 0;
};

// A host-form header for the item; the size and name length are filled in.
KJFileHeader MakeHeader(const std::string& name, uint64_t size, const ItemAttrs& attrs = {});

class StreamBuilder {
public:
    // Any buffer with the given payload (for damaged or unusual streams).
    StreamBuilder& raw(uint32_t type, const void* payload, size_t length);
    StreamBuilder& raw(uint32_t type, const std::vector<unsigned char>& payload)
    {
        return raw(type, payload.data(), payload.size());
    }

    StreamBuilder& preHeader(uint32_t flags, uint32_t value, const std::string& name);
    StreamBuilder& fileHeader(const KJFileHeader& host);
    StreamBuilder& optHeader(const std::vector<unsigned char>& payload) { return raw(PL_FS_OPT_HDR, payload); }
    // Data split into buffers of at most chunk bytes.
    StreamBuilder& data(const void* bytes, size_t length, size_t chunk = 65536);
    StreamBuilder& data(const std::string& bytes, size_t chunk = 65536)
    {
        return data(bytes.data(), bytes.size(), chunk);
    }
    StreamBuilder& hole(uint32_t length);
    StreamBuilder& eof() { return raw(PL_FS_EOF, nullptr, 0); }
    StreamBuilder& badFile() { return raw(PL_FS_BAD_FILE, nullptr, 0); }
    StreamBuilder& readError(const FsrReadErrorPayload& err);
    StreamBuilder& probeReply(uint64_t token, uint64_t flags);
    StreamBuilder& restoreHeadName(const std::string& name);
    StreamBuilder& hiWaterMark() { return raw(PL_FS_HI_WATER_MARK, nullptr, 0); }
    StreamBuilder& loWaterMark() { return raw(PL_FS_LO_WATER_MARK, nullptr, 0); }
    StreamBuilder& closeArchive() { return raw(PL_FS_CLOSE_AFILE, nullptr, 0); }

    // Whole items: header, data and end of file.
    StreamBuilder& regularFile(const std::string& name, const std::string& content, ItemAttrs attrs = {});
    StreamBuilder& directory(const std::string& name, ItemAttrs attrs = {});
    StreamBuilder& symlink(const std::string& name, const std::string& target, ItemAttrs attrs = {});

    const std::vector<PipelineBufferBytes>& buffers() const { return m_buffers; }
    // The buffers back to back, as an archive file holds them.
    std::vector<unsigned char> serialize() const;

private:
    std::vector<PipelineBufferBytes> m_buffers;
};

}  // namespace fsrtest
