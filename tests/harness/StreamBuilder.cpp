/*
 * Turns calls into a list of typed pipeline buffers, each a buffer header followed by its payload.
 * Every buffer is appended by raw; the typed methods encode their payload and hand it over. Whole
 * items are put together from a header made by MakeHeader, the data if there is some, and an
 * end-of-file buffer. The order of calls is the order of the stream and is not checked, so a test
 * can also build streams that make no sense.
 */
#include "harness/StreamBuilder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace fsrtest {

KJFileHeader MakeHeader(const std::string& name, uint64_t size, const ItemAttrs& a)
{
    KJFileHeader h;
    // The field is zeroed and filled to one byte short of its size, so a longer name is cut but
    // stays terminated. h_namelen counts the stored name with its terminator: 5 for "/a/b".
    std::memset(h.h_filename, 0, sizeof h.h_filename);
    std::strncpy(h.h_filename, name.c_str(), sizeof h.h_filename - 1);
    h.h_namelen = static_cast<uint32_t>(std::strlen(h.h_filename) + 1);
    h.h_version = 2;
    h.h_mode = a.mode;
    h.h_uid = a.uid;
    h.h_gid = a.gid;
    h.h_size = size;
    h.h_mtime = a.mtime;
    h.h_ctime = a.ctime;
    h.h_atime = a.atime;
    h.h_inodeHigh = static_cast<uint32_t>(a.inode >> 32);
    h.h_inodeLow = static_cast<uint32_t>(a.inode);
    h.h_dev = a.dev;
    h.h_nlink = a.nlink;
    h.h_rdev = a.rdev;
    h.h_flags = a.flags;
    h.h_platform_flags = a.platformFlags;
    h.h_clientOSId = a.clientOSId;
    return h;
}

StreamBuilder& StreamBuilder::raw(uint32_t type, const void* payload, size_t length)
{
    PipelineBufferBytes b;
    b.type = type;
    b.bytes.resize(PL_BUFFER_HEADER_SIZE + length);
    if (length)
        std::memcpy(b.bytes.data() + PL_BUFFER_HEADER_SIZE, payload, length);
    // The builder is given the payload's place inside the buffer, so the bytes have to be copied
    // there first.
    FsrBuildPipelineHeader(b.bytes.data(), type, b.bytes.data() + PL_BUFFER_HEADER_SIZE,
                           static_cast<uint32_t>(length));
    m_buffers.push_back(std::move(b));
    return *this;
}

StreamBuilder& StreamBuilder::preHeader(uint32_t flags, uint32_t value, const std::string& name)
{
    unsigned char payload[FSR_PREHDR_PAYLOAD_SIZE];
    FsrBuildPreHeaderPayload(flags, value, name.c_str(), payload);
    return raw(PL_FS_PREHDR, payload, sizeof payload);
}

StreamBuilder& StreamBuilder::fileHeader(const KJFileHeader& host)
{
    unsigned char wire[KJ_HEADER_SIZE];
    FsrConvertKJFileHeaderToNetOrder(&host, wire);
    return raw(PL_FS_HDR, wire, sizeof wire);
}

StreamBuilder& StreamBuilder::data(const void* bytes, size_t length, size_t chunk)
{
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    // With a chunk of 0 the loop would never advance. 150000 bytes at 65536 give buffers of 65536,
    // 65536 and 18928 bytes; a length of 0 adds no buffer.
    chunk = std::max<size_t>(chunk, 1);
    for (size_t off = 0; off < length; off += chunk)
        raw(PL_DATA, p + off, std::min(chunk, length - off));
    return *this;
}

StreamBuilder& StreamBuilder::hole(uint32_t length)
{
    unsigned char payload[PL_HOLE_PAYLOAD_SIZE];
    FsrBuildHolePayload(length, payload);
    return raw(PL_HOLE, payload, sizeof payload);
}

StreamBuilder& StreamBuilder::readError(const FsrReadErrorPayload& err)
{
    unsigned char payload[PL_READ_ERR_PAYLOAD_SIZE];
    FsrBuildReadErrorPayload(err, payload);
    return raw(PL_FS_READ_ERR, payload, sizeof payload);
}

StreamBuilder& StreamBuilder::probeReply(uint64_t token, uint64_t flags)
{
    unsigned char payload[PL_PROBE_REPLY_PAYLOAD_SIZE];
    FsrBuildProbeReplyPayload(token, flags, payload);
    return raw(PL_FS_PROBE_REPLY, payload, sizeof payload);
}

StreamBuilder& StreamBuilder::restoreHeadName(const std::string& name)
{
    return raw(PL_RESTORE_HEAD_NAME, name.c_str(), name.size() + 1);
}

StreamBuilder& StreamBuilder::regularFile(const std::string& name, const std::string& content, ItemAttrs attrs)
{
    // Only a mode without type bits gets one: 0600 becomes 0100600, while a type the test has set
    // stays.
    if ((attrs.mode & S_IFMT) == 0)
        attrs.mode |= S_IFREG;
    fileHeader(MakeHeader(name, content.size(), attrs));
    data(content);
    return eof();
}

StreamBuilder& StreamBuilder::directory(const std::string& name, ItemAttrs attrs)
{
    // The caller's type bits are dropped, so 0100644 becomes 040644; without permission bits the
    // mode is 040755.
    attrs.mode = S_IFDIR | (attrs.mode & 07777 ? attrs.mode & 07777 : 0755);
    fileHeader(MakeHeader(name, 0, attrs));
    return eof();
}

StreamBuilder& StreamBuilder::symlink(const std::string& name, const std::string& target, ItemAttrs attrs)
{
    attrs.mode = S_IFLNK | 0777;
    // The target travels as the item's data, without a terminator, so the size is its plain
    // length.
    fileHeader(MakeHeader(name, target.size(), attrs));
    data(target);
    return eof();
}

std::vector<unsigned char> StreamBuilder::serialize() const
{
    std::vector<unsigned char> out;
    for (const auto& b : m_buffers)
        out.insert(out.end(), b.bytes.begin(), b.bytes.end());
    return out;
}

}  // namespace fsrtest
