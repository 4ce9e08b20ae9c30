#pragma once
// Pipeline buffers of the backup stream: a 96-byte buffer header followed by
// the payload. The reader takes a buffer's type and payload length from what
// delivers it, never from this header; the header carries them again so that
// an archive file can be checked and walked on its own.
#include <cstddef>
#include <cstdint>

enum : uint32_t {
    PL_DATA = 0x02,
    PL_FS_HDR = 0x80,
    PL_FS_OPT_HDR = 0x81,
    PL_FS_EOF = 0x82,
    PL_FS_CLOSE_AFILE = 0x84,
    PL_FS_BAD_FILE = 0x86,
    PL_FS_READ_ERR = 0x87,
    PL_FS_PREHDR = 0x89,
    PL_DM_SI_LINK = 0x8d,
    PL_RESTORE_HEAD_NAME = 0x90,
    PL_FS_HI_WATER_MARK = 0x91,
    PL_FS_LO_WATER_MARK = 0x92,
    PL_FS_EXTENTS = 0x93,
    PL_FS_OPT_HDR2 = 0x95,
    PL_FS_EXTENT_DATA = 0x96,
    PL_SDM_PARAMERTERS = 0x97,
    PL_SDM_PADDING = 0x98,
    PL_FS_INDEX_HDR = 0x9f,
    PL_VS_DISK_INFO = 0x10a,
    PL_VS_VOL_HEADER_INFO = 0x10b,
    PL_VS_VOL_HEADER_METADATA = 0x10c,
    PL_VS_VOL_HEADER_METADATA_EOF = 0x10d,
    PL_AFILE_OPENED = 0x121,
    PL_FS_OPT_HDR3 = 0x122,
    PL_HOLE = 0x125,
    PL_FS_OPT_HDR4 = 0x13a,
    PL_FS_CLDEDUP = 0x142,
    PL_FS_PROBE_REPLY = 0x151,
    PL_FS_SYSTEM_STATE_ITEM_METADATA_HDR = 0x155,
};

enum : uint32_t {
    PL_BUFFER_HEADER_SIZE = 96,
    PL_HDR_OFF_MAGIC = 0,
    PL_HDR_OFF_TYPE = 4,
    PL_HDR_OFF_LENGTH = 8,
    PL_HDR_OFF_CRC = 12,
    PL_HDR_OFF_ACTUAL_BLOCK_SIZE = 36,
    PL_HDR_OFF_COMPRESSED_LENGTH = 40,
    // Largest payload a producer writes or a reader accepts.
    PL_MAX_PAYLOAD = 64u * 1024 * 1024,
    PL_HOLE_PAYLOAD_SIZE = 4,
    PL_READ_ERR_PAYLOAD_SIZE = 80,
    PL_PROBE_REPLY_PAYLOAD_SIZE = 16,
};

inline constexpr char PL_BUFFER_MAGIC[4] = {'P', 'L', 'B', '1'};

// Name of a buffer type for logs and listings; never null.
const char* FsrPipelineBufferTypeName(uint32_t type);

// Fills a buffer header for a plain (uncompressed) payload.
void FsrBuildPipelineHeader(unsigned char* header, uint32_t type, const void* payload, uint32_t length);

enum class PlHeaderCheck { Ok, BadMagic, BadLength, BadChecksum };

// Reads the type and payload length from a header (no payload check).
PlHeaderCheck FsrParsePipelineHeader(const unsigned char* header, uint32_t* type, uint32_t* length);
// Verifies the payload against the header's checksum.
bool FsrPipelinePayloadMatches(const unsigned char* header, const void* payload, uint32_t length);

// The compressed length at offset 40 (big-endian).
uint32_t FsrPipelineCompressedLength(const unsigned char* header);

// Payload helpers of the small fixed records.
void FsrBuildHolePayload(uint32_t holeLength, unsigned char* out);
bool FsrParseHolePayload(const void* payload, size_t length, uint32_t* holeLength);

struct FsrReadErrorPayload {
    uint32_t nodeNumLow = 0;
    uint32_t errorValue = 0;
    uint32_t archiveFirstId = 0;
    uint32_t archiveGroupId = 0;
    uint32_t archiveId = 0;
    uint64_t offset = 0;
    uint32_t nodeNumHigh = 0;
};
// Ten 8-byte slots: 32-bit values big-endian in bytes 4-7 of their slot,
// the offset a big-endian 64-bit number.
void FsrBuildReadErrorPayload(const FsrReadErrorPayload& in, unsigned char* out);
bool FsrParseReadErrorPayload(const void* payload, size_t length, FsrReadErrorPayload* out);

void FsrBuildProbeReplyPayload(uint64_t token, uint64_t flags, unsigned char* out);
bool FsrParseProbeReplyPayload(const void* payload, size_t length, uint64_t* token, uint64_t* flags);
