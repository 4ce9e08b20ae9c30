/*
 * Converts the per-item stream records between network and host byte order. Both directions of the
 * file header share convertFixedPart, which swaps the fields by offset, so they differ just in the
 * converters passed to it. A received header can enter through FsrConvertKJFileHeaderChecked,
 * which tests the length before it calls the unchecked conversion. That conversion pads the name
 * with NULs, and FsrCopyHeader relies on this padding to write less than a whole record.
 */
#include "common/KJFileHeader.h"

#include <arpa/inet.h>
#include <endian.h>

#include <algorithm>
#include <cstring>

namespace {
// Byte offsets of the 32-bit fields. Bytes 120-123 stand in neither table, so they keep their wire
// order and isFromHFS() can read them according to the version. A field added or moved in
// KJFileHeader needs the same change here, or it stays unswapped.
constexpr size_t k32[] = {0, 4, 8, 12, 40, 44, 96, 100, 104, 108, 112, 116, 124, 128};
constexpr size_t k64[] = {16, 24, 32, 48, 56, 64, 72, 80, 88};

template <typename Conv32, typename Conv64>
void convertFixedPart(unsigned char* bytes, Conv32 c32, Conv64 c64)
{
    for (size_t off : k32) {
        uint32_t v;
        // Copied through a local because `bytes` may be unaligned for the field's type.
        std::memcpy(&v, bytes + off, 4);
        v = c32(v);
        std::memcpy(bytes + off, &v, 4);
    }
    for (size_t off : k64) {
        uint64_t v;
        std::memcpy(&v, bytes + off, 8);
        v = c64(v);
        std::memcpy(bytes + off, &v, 8);
    }
}

uint32_t ntoh32(uint32_t v) { return ntohl(v); }
uint64_t ntoh64(uint64_t v) { return be64toh(v); }
uint32_t hton32(uint32_t v) { return htonl(v); }
uint64_t hton64(uint64_t v) { return htobe64(v); }
}  // namespace

KJFileHeader::KJFileHeader()
    : h_version(0), h_reserved1(0), h_nlink(0), h_namelen(0), h_mode(0), h_uid(0), h_gid(0),
      h_reserved2(0), h_dev(0), h_platform_flags(0), h_size(0), h_mtime(0), h_ctime(0),
      h_extentOffset(0), h_reserved3(0), h_reserved4(0), h_reserved5(0), h_inodeHigh(0), h_flags(0),
      h_rdev(0), h_inodeLow(0), h_isFromHFS(0), h_reservedBytes{0, 0, 0}, h_atime(0), h_clientOSId(0)
{
    h_filename[0] = '\0';
}

bool KJFileHeader::isFromHFS() const
{
    // Needs h_version in host order already. Bytes 00 00 00 01 mean true in version 1, but false
    // in version 2, where byte 120 alone counts.
    if (h_version == 1) {
        uint32_t be;
        std::memcpy(&be, &h_isFromHFS, 4);
        return ntohl(be) != 0;
    }
    return h_isFromHFS != 0;
}

int ConvertKJFileHeaderFromNetOrder(KJFileHeader* wire, KJFileHeader* host)
{
    // The payload may alias nothing in `host` but need not be aligned, so the
    // work is done on bytes.
    unsigned char scratch[KJ_HEADER_FIXED_SIZE + 1];
    const unsigned char* in = reinterpret_cast<const unsigned char*>(wire);
    std::memcpy(scratch, in, sizeof scratch);
    convertFixedPart(scratch, ntoh32, ntoh64);

    unsigned char* out = reinterpret_cast<unsigned char*>(host);
    std::memcpy(out, scratch, sizeof scratch);
    // strncpy semantics: copy up to the first NUL, pad the rest with NULs.
    const char* name = reinterpret_cast<const char*>(in + KJ_HEADER_FIXED_SIZE);
    size_t n = strnlen(name, KJ_HEADER_NAME_SIZE);
    std::memmove(host->h_filename, name, n);
    std::memset(host->h_filename + n, 0, KJ_HEADER_NAME_SIZE - n);
    // A name that fills all 1,028 bytes without a NUL is cut to 1,027 here.
    host->h_filename[KJ_HEADER_NAME_SIZE - 1] = '\0';
    return 0;
}

void FsrCopyHeader(KJFileHeader& to, const KJFileHeader& from)
{
    if (&to == &from)
        return;
    const size_t n = strnlen(from.h_filename, KJ_HEADER_NAME_SIZE);
    const size_t old = strnlen(to.h_filename, KJ_HEADER_NAME_SIZE);
    const size_t copied = std::min<size_t>(n + 1, KJ_HEADER_NAME_SIZE);
    std::memcpy(&to, &from, KJ_HEADER_FIXED_SIZE + copied);
    // Example: "ab" over "abcdef" copies 3 bytes with the NUL, then clears the 3 old bytes at 3 to
    // 5.
    if (old > copied)
        std::memset(to.h_filename + copied, 0, old - copied);
}

bool FsrConvertKJFileHeaderChecked(const void* payload, size_t length, KJFileHeader* host)
{
    if (payload == nullptr || length < KJ_HEADER_SIZE)
        return false;
    ConvertKJFileHeaderFromNetOrder(static_cast<KJFileHeader*>(const_cast<void*>(payload)), host);
    return true;
}

void FsrConvertKJFileHeaderToNetOrder(const KJFileHeader* host, void* wire)
{
    unsigned char* out = static_cast<unsigned char*>(wire);
    // The name is bytes and needs no swap, so the whole record is copied and the fixed part
    // converted in the output; `host` stays as it was.
    std::memcpy(out, host, KJ_HEADER_SIZE);
    convertFixedPart(out, hton32, hton64);
}

void KJFileHeaderVersionFix(KJFileHeader*)
{
}

bool FsrParsePreHeader(const void* payload, size_t length, FSRPreHeader* out)
{
    if (payload == nullptr || length < FSR_PREHDR_WIRE_MIN)
        return false;
    const unsigned char* in = static_cast<const unsigned char*>(payload);
    // This clearing also terminates the name: at most 1,024 of its 1,028 bytes are filled below.
    std::memset(out, 0, sizeof *out);
    uint32_t v;
    std::memcpy(&v, in, 4);
    out->flags = ntohl(v);
    std::memcpy(&v, in + 4, 4);
    out->value = ntohl(v);
    const char* name = reinterpret_cast<const char*>(in + 8);
    size_t n = strnlen(name, FSR_PREHDR_WIRE_NAME_MAX);
    std::memcpy(out->name, name, n);
    return true;
}

void FsrBuildPreHeaderPayload(uint32_t flags, uint32_t value, const char* name, void* out)
{
    unsigned char* p = static_cast<unsigned char*>(out);
    std::memset(p, 0, FSR_PREHDR_PAYLOAD_SIZE);
    uint32_t v = htonl(flags);
    std::memcpy(p, &v, 4);
    v = htonl(value);
    std::memcpy(p + 4, &v, 4);
    if (name) {
        // One byte is held back so that the cleared payload still ends the name with a NUL.
        size_t n = strnlen(name, FSR_PREHDR_NAME_SIZE - 1);
        std::memcpy(p + 8, name, n);
    }
}
