#pragma once
// Per-item records of the backup stream: the file header and the pre-header.
// In memory the file header has the wire layout byte for byte, with every
// converted field in host order, because it is handed whole to other layers.
#include <cstddef>
#include <cstdint>

enum : uint32_t {
    KJ_HEADER_FIXED_SIZE = 132,
    KJ_HEADER_NAME_SIZE = 1028,
    KJ_HEADER_SIZE = 1160,
    FSR_PREHDR_NAME_SIZE = 1028,
    FSR_PREHDR_WIRE_NAME_MAX = 1024,
    FSR_PREHDR_WIRE_MIN = 8 + FSR_PREHDR_WIRE_NAME_MAX,
};

// h_flags bits.
enum : uint32_t {
    KJ_FLAG_UFSDUMP = 0x1,
    KJ_FLAG_HSM_STUB = 0x4,
    KJ_FLAG_STUB_WITH_DATA = 0x8,
    KJ_FLAG_LONG_PATH = 0x20,
    KJ_FLAG_CONTAINER = 0x2000,
    KJ_FLAG_EXTENT = 0x4000,
};

// h_platform_flags bits.
enum : uint64_t {
    KJ_PF_CLASS_MASK = 0xF0,
    KJ_PF_CLASS_PROXY_NAME = 0x40,
    KJ_PF_INDEX_V2 = 0x20000,
    KJ_PF_SOLR_INPLACE = 0x0000010000000000ULL,
    KJ_PF_SKIP_SIZE_CHECK = 0x0000100000000000ULL,
    KJ_PF_ORACLE_ITEM = 0x0000200000000000ULL,
    KJ_PF_PORTABLE_ACL = 0x0100000000000000ULL,
    KJ_PF_HSM_STUB = 0x0200000000000000ULL,
    KJ_PF_EXCHANGE_A = 0x2000000000000000ULL,
    KJ_PF_EXCHANGE_B = 0x4000000000000000ULL,
    KJ_PF_NO_HOLES = 0x8000000000000000ULL,
};

// FSRPreHeader flag bits.
enum : uint32_t {
    FSR_PREHDR_VERSION = 0x1,
    FSR_PREHDR_HARDLINK_NAME = 0x2,
    FSR_PREHDR_NEW_LINK_GROUP = 0x4,
    FSR_PREHDR_STUB_COPY = 0x8,
    FSR_PREHDR_STUB_NO_DATA = 0x10,
    FSR_PREHDR_SYNC_LAST = 0x80,
    FSR_PREHDR_INDEX_EXTENTS = 0x100,
};

struct KJFileHeader {
    uint32_t h_version;
    uint32_t h_reserved1;
    uint32_t h_nlink;
    uint32_t h_namelen;
    uint64_t h_mode;
    uint64_t h_uid;
    uint64_t h_gid;
    uint32_t h_reserved2;
    uint32_t h_dev;
    uint64_t h_platform_flags;
    uint64_t h_size;
    uint64_t h_mtime;
    uint64_t h_ctime;
    uint64_t h_extentOffset;
    uint64_t h_reserved3;
    uint32_t h_reserved4;
    uint32_t h_reserved5;
    uint32_t h_inodeHigh;
    uint32_t h_flags;
    uint32_t h_rdev;
    uint32_t h_inodeLow;
    uint8_t h_isFromHFS;
    uint8_t h_reservedBytes[3];
    uint32_t h_atime;
    uint32_t h_clientOSId;
    char h_filename[KJ_HEADER_NAME_SIZE];

    // Clears the fixed part and the first name byte; the rest of the name is
    // left as it was.
    KJFileHeader();

    uint64_t inode() const { return (static_cast<uint64_t>(h_inodeHigh) << 32) | h_inodeLow; }
    // Version 1 headers carry a 32-bit big-endian indicator in bytes 120-123;
    // later versions use byte 120 alone.
    bool isFromHFS() const;
};

static_assert(sizeof(KJFileHeader) == KJ_HEADER_SIZE, "KJFileHeader size");
static_assert(offsetof(KJFileHeader, h_namelen) == 12);
static_assert(offsetof(KJFileHeader, h_mode) == 16);
static_assert(offsetof(KJFileHeader, h_reserved2) == 40);
static_assert(offsetof(KJFileHeader, h_dev) == 44);
static_assert(offsetof(KJFileHeader, h_platform_flags) == 48);
static_assert(offsetof(KJFileHeader, h_size) == 56);
static_assert(offsetof(KJFileHeader, h_extentOffset) == 80);
static_assert(offsetof(KJFileHeader, h_reserved3) == 88);
static_assert(offsetof(KJFileHeader, h_reserved4) == 96);
static_assert(offsetof(KJFileHeader, h_inodeHigh) == 104);
static_assert(offsetof(KJFileHeader, h_flags) == 108);
static_assert(offsetof(KJFileHeader, h_rdev) == 112);
static_assert(offsetof(KJFileHeader, h_inodeLow) == 116);
static_assert(offsetof(KJFileHeader, h_isFromHFS) == 120);
static_assert(offsetof(KJFileHeader, h_atime) == 124);
static_assert(offsetof(KJFileHeader, h_clientOSId) == 128);
static_assert(offsetof(KJFileHeader, h_filename) == 132);

struct FSRPreHeader {
    uint32_t flags;
    uint32_t value;
    char name[FSR_PREHDR_NAME_SIZE];
};
static_assert(sizeof(FSRPreHeader) == 1036, "FSRPreHeader size");

// Wire (network order) to host form. `wire` points at a PL_FS_HDR payload of
// at least KJ_HEADER_SIZE bytes; the result name always ends inside the record.
int ConvertKJFileHeaderFromNetOrder(KJFileHeader* wire, KJFileHeader* host);

// The same conversion for a payload of `length` bytes; false (and `host`
// untouched) when the payload is shorter than a whole header.
bool FsrConvertKJFileHeaderChecked(const void* payload, size_t length, KJFileHeader* host);

// Host to wire form, for the producers of streams.
void FsrConvertKJFileHeaderToNetOrder(const KJFileHeader* host, void* wire);

// `to` made equal to `from`, a header whose name is padded with NULs as the
// conversion from the wire leaves it, and `to` a header so padded too: only
// the fixed part, the name and the stretch of the old name beyond it are
// written, not the whole field of some 1,000 bytes.
void FsrCopyHeader(KJFileHeader& to, const KJFileHeader& from);

// Hook of the header's version fix-up; the current layout needs no change.
void KJFileHeaderVersionFix(KJFileHeader* header);

// Parses a PL_FS_PREHDR payload into a cleared record: at most 1,024 name
// bytes, always terminated. False when the payload is shorter than the record.
bool FsrParsePreHeader(const void* payload, size_t length, FSRPreHeader* out);

// Builds a PL_FS_PREHDR payload (8 + 1,028 bytes) from a host record.
void FsrBuildPreHeaderPayload(uint32_t flags, uint32_t value, const char* name, void* out);
enum : uint32_t { FSR_PREHDR_PAYLOAD_SIZE = 8 + FSR_PREHDR_NAME_SIZE };
