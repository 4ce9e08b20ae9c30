/*
 * Builds and reads the header put before each pipeline buffer, along with the small fixed payloads
 * of some buffer types. Numbers travel in network order through the put and get helpers, which
 * accept unaligned addresses. A reader first passes the header to FsrParsePipelineHeader to learn
 * type and length, and can check the payload with FsrPipelinePayloadMatches once it has arrived.
 * The builders take no output size, so the caller must supply a large enough buffer.
 */
#include "common/PipelineBuffer.h"

#include "common/Crc32.h"

#include <arpa/inet.h>
#include <endian.h>

#include <cstring>

namespace {
void put32(unsigned char* p, uint32_t v)
{
    v = htonl(v);
    std::memcpy(p, &v, 4);
}
uint32_t get32(const unsigned char* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}
void put64(unsigned char* p, uint64_t v)
{
    v = htobe64(v);
    std::memcpy(p, &v, 8);
}
uint64_t get64(const unsigned char* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return be64toh(v);
}
uint32_t crcOf(const void* payload, uint32_t length)
{
    return FsrCrc32(0, payload, length);
}
}  // namespace

// Returns string literals, so the result stays valid and must not be freed. A type not listed
// gives "PL_UNKNOWN", never null.
const char* FsrPipelineBufferTypeName(uint32_t type)
{
    switch (type) {
    case PL_DATA: return "PL_DATA";
    case PL_FS_HDR: return "PL_FS_HDR";
    case PL_FS_OPT_HDR: return "PL_FS_OPT_HDR";
    case PL_FS_EOF: return "PL_FS_EOF";
    case PL_FS_CLOSE_AFILE: return "PL_FS_CLOSE_AFILE";
    case PL_FS_BAD_FILE: return "PL_FS_BAD_FILE";
    case PL_FS_READ_ERR: return "PL_FS_READ_ERR";
    case PL_FS_PREHDR: return "PL_FS_PREHDR";
    case PL_DM_SI_LINK: return "PL_DM_SI_LINK";
    case PL_RESTORE_HEAD_NAME: return "PL_RESTORE_HEAD_NAME";
    case PL_FS_HI_WATER_MARK: return "PL_FS_HI_WATER_MARK";
    case PL_FS_LO_WATER_MARK: return "PL_FS_LO_WATER_MARK";
    case PL_FS_EXTENTS: return "PL_FS_EXTENTS";
    case PL_FS_OPT_HDR2: return "PL_FS_OPT_HDR2";
    case PL_FS_EXTENT_DATA: return "PL_FS_EXTENT_DATA";
    case PL_SDM_PARAMERTERS: return "PL_SDM_PARAMERTERS";
    case PL_SDM_PADDING: return "PL_SDM_PADDING";
    case PL_FS_INDEX_HDR: return "PL_FS_INDEX_HDR";
    case PL_VS_DISK_INFO: return "PL_VS_DISK_INFO";
    case PL_VS_VOL_HEADER_INFO: return "PL_VS_VOL_HEADER_INFO";
    case PL_VS_VOL_HEADER_METADATA: return "PL_VS_VOL_HEADER_METADATA";
    case PL_VS_VOL_HEADER_METADATA_EOF: return "PL_VS_VOL_HEADER_METADATA_EOF";
    case PL_AFILE_OPENED: return "PL_AFILE_OPENED";
    case PL_FS_OPT_HDR3: return "PL_FS_OPT_HDR3";
    case PL_HOLE: return "PL_HOLE";
    case PL_FS_OPT_HDR4: return "PL_FS_OPT_HDR4";
    case PL_FS_CLDEDUP: return "PL_FS_CLDEDUP";
    case PL_FS_PROBE_REPLY: return "PL_FS_PROBE_REPLY";
    case PL_FS_SYSTEM_STATE_ITEM_METADATA_HDR: return "PL_FS_SYSTEM_STATE_ITEM_METADATA_HDR";
    default: return "PL_UNKNOWN";
    }
}

void FsrBuildPipelineHeader(unsigned char* header, uint32_t type, const void* payload, uint32_t length)
{
    // Cleared first so that header bytes no field below covers go out as zero.
    std::memset(header, 0, PL_BUFFER_HEADER_SIZE);
    std::memcpy(header + PL_HDR_OFF_MAGIC, PL_BUFFER_MAGIC, 4);
    put32(header + PL_HDR_OFF_TYPE, type);
    put32(header + PL_HDR_OFF_LENGTH, length);
    // The checksum covers the payload alone, not the header fields.
    put32(header + PL_HDR_OFF_CRC, crcOf(payload, length));
    put32(header + PL_HDR_OFF_ACTUAL_BLOCK_SIZE, length);
    // Block size and compressed length both repeat the payload length, so the header describes a
    // payload stored as it is.
    put32(header + PL_HDR_OFF_COMPRESSED_LENGTH, length);
}

// Needs PL_BUFFER_HEADER_SIZE readable bytes. The outputs are written only on Ok, and the type is
// passed on unchecked, so callers must expect values they do not know.
PlHeaderCheck FsrParsePipelineHeader(const unsigned char* header, uint32_t* type, uint32_t* length)
{
    if (std::memcmp(header + PL_HDR_OFF_MAGIC, PL_BUFFER_MAGIC, 4) != 0)
        return PlHeaderCheck::BadMagic;
    uint32_t len = get32(header + PL_HDR_OFF_LENGTH);
    // Tested before the length is handed out, so a caller can size its read by it; a payload of
    // exactly PL_MAX_PAYLOAD is accepted.
    if (len > PL_MAX_PAYLOAD)
        return PlHeaderCheck::BadLength;
    *type = get32(header + PL_HDR_OFF_TYPE);
    *length = len;
    return PlHeaderCheck::Ok;
}

bool FsrPipelinePayloadMatches(const unsigned char* header, const void* payload, uint32_t length)
{
    // The length is compared first, and on a mismatch no checksum is computed.
    return get32(header + PL_HDR_OFF_LENGTH) == length && get32(header + PL_HDR_OFF_CRC) == crcOf(payload, length);
}

uint32_t FsrPipelineCompressedLength(const unsigned char* header)
{
    return get32(header + PL_HDR_OFF_COMPRESSED_LENGTH);
}

void FsrBuildHolePayload(uint32_t holeLength, unsigned char* out)
{
    // A hole of 4,096 bytes is sent as 00 00 10 00.
    put32(out, holeLength);
}

bool FsrParseHolePayload(const void* payload, size_t length, uint32_t* holeLength)
{
    // A longer payload is accepted and its extra bytes are ignored.
    if (payload == nullptr || length < PL_HOLE_PAYLOAD_SIZE)
        return false;
    *holeLength = get32(static_cast<const unsigned char*>(payload));
    return true;
}

void FsrBuildReadErrorPayload(const FsrReadErrorPayload& in, unsigned char* out)
{
    std::memset(out, 0, PL_READ_ERR_PAYLOAD_SIZE);
    // Each 32-bit value goes into the last four bytes of an 8-byte slot whose first four stay
    // zero, so the slot also reads as a 64-bit big-endian number. An errorValue of 5 makes bytes
    // 8-15 seven zeros and 05.
    put32(out + 0 + 4, in.nodeNumLow);
    put32(out + 8 + 4, in.errorValue);
    put32(out + 32 + 4, in.archiveFirstId);
    put32(out + 40 + 4, in.archiveGroupId);
    put32(out + 48 + 4, in.archiveId);
    // The offset is 64 bits wide and fills its slot, hence no + 4.
    put64(out + 56, in.offset);
    put32(out + 72 + 4, in.nodeNumHigh);
}

bool FsrParseReadErrorPayload(const void* payload, size_t length, FsrReadErrorPayload* out)
{
    if (payload == nullptr || length < PL_READ_ERR_PAYLOAD_SIZE)
        return false;
    const unsigned char* p = static_cast<const unsigned char*>(payload);
    // These offsets are the builder's sums written out, such as 32 + 4 = 36, so both functions
    // must change together.
    out->nodeNumLow = get32(p + 4);
    out->errorValue = get32(p + 12);
    out->archiveFirstId = get32(p + 36);
    out->archiveGroupId = get32(p + 44);
    out->archiveId = get32(p + 52);
    out->offset = get64(p + 56);
    out->nodeNumHigh = get32(p + 76);
    return true;
}

void FsrBuildProbeReplyPayload(uint64_t token, uint64_t flags, unsigned char* out)
{
    // Two 64-bit values back to back: the token in bytes 0-7, the flags in 8-15.
    put64(out, token);
    put64(out + 8, flags);
}

bool FsrParseProbeReplyPayload(const void* payload, size_t length, uint64_t* token, uint64_t* flags)
{
    // On failure neither token nor flags is written.
    if (payload == nullptr || length < PL_PROBE_REPLY_PAYLOAD_SIZE)
        return false;
    const unsigned char* p = static_cast<const unsigned char*>(payload);
    *token = get64(p);
    *flags = get64(p + 8);
    return true;
}
