/*
 * Finds where a numbered partition lies in a disk image, as a byte offset and size, from an MBR or
 * a GPT. VmPartitionRange reads the first sector and takes the GPT path when one of its four
 * entries has type 0xEE; readGpt then loads the primary header and its entries, or the backup's
 * when the primary fails. Every number comes from the image and is checked before it is used as a
 * size, an index or a factor. Positions stay in sectors until they are known to lie within the
 * image, which is what keeps the later multiplications from wrapping.
 */
#include "platform/volumes/vsagentless/PartitionTable.h"

#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint64_t kSector = 512;
// Far more than any table holds (128 entries of 128 bytes are the rule);
// what an image says beyond it is not read into memory.
constexpr uint64_t kMaxEntryArray = 1 << 20;
constexpr size_t kMinEntrySize = 128;
// The fields read here end with the array checksum at bytes 88 to 91, hence 92.
constexpr size_t kMinHeaderSize = 92;

// Little-endian, up to 8 bytes, whatever the host's byte order: 00 08 00 00 is taken from the last
// byte down and gives 0x0800, or 2048.
uint64_t le(const unsigned char* p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// The size must fit zlib's uInt; the callers pass at most a sector or kMaxEntryArray.
uint32_t crc(const unsigned char* data, size_t size)
{
    return static_cast<uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), data, static_cast<uInt>(size)));
}

// All or nothing: short reads are continued, while an error or the end of the image gives false
// and may leave the buffer partly filled.
bool readAt(int fd, unsigned char* into, size_t size, uint64_t offset)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Meaningful only after readGpt returned true. A failed attempt may leave values behind, which a
// later successful one overwrites.
struct Gpt {
    uint32_t count = 0;
    uint32_t entrySize = 0;
    std::vector<unsigned char> entries;
};

// The GPT whose header is at `lba` of an image of `sectors` sectors, when
// its header and entry array are whole; else false with the fault.
bool readGpt(int fd, uint64_t lba, uint64_t sectors, Gpt& gpt, std::string& fault)
{
    unsigned char header[kSector];
    // The bound comes first, so lba * kSector cannot wrap.
    if (lba >= sectors || !readAt(fd, header, sizeof header, lba * kSector)) {
        fault = "cannot be read";
        return false;
    }
    if (std::memcmp(header, "EFI PART", 8) != 0) {
        fault = "is not there";
        return false;
    }
    const uint64_t headerSize = le(header + 12, 4);
    // The lower bound puts every field used below under the checksum; the upper one keeps the
    // checksum within the buffer.
    if (headerSize < kMinHeaderSize || headerSize > kSector) {
        fault = "has a size of " + std::to_string(headerSize) + " bytes";
        return false;
    }
    const uint32_t headerCrc = static_cast<uint32_t>(le(header + 16, 4));
    // The header's checksum is computed with its own field as zero, so the stored value has to be
    // taken out first.
    std::memset(header + 16, 0, 4);
    if (crc(header, headerSize) != headerCrc) {
        fault = "fails its checksum";
        return false;
    }
    // A header copied to another place still has a good checksum; its own sector number gives it
    // away.
    if (le(header + 24, 8) != lba) {
        fault = "names another sector as its own";
        return false;
    }
    const uint64_t entriesLba = le(header + 72, 8);
    gpt.count = static_cast<uint32_t>(le(header + 80, 4));
    gpt.entrySize = static_cast<uint32_t>(le(header + 84, 4));
    // Both are 32 bits wide: their product cannot wrap in 64.
    const uint64_t arrayBytes = static_cast<uint64_t>(gpt.count) * gpt.entrySize;
    // The size must be a power of two, which has no bit in common with itself minus one: 128 & 127
    // is 0, but 192 & 191 is 128. The usual 128 entries of 128 bytes make 16384 bytes.
    if (gpt.entrySize < kMinEntrySize || (gpt.entrySize & (gpt.entrySize - 1)) != 0 || arrayBytes == 0 ||
        arrayBytes > kMaxEntryArray) {
        fault = "describes an entry array of " + std::to_string(gpt.count) + " entries of " +
                std::to_string(gpt.entrySize) + " bytes";
        return false;
    }
    // In sectors, before anything is multiplied: the array lies within the
    // image, and not on its first sector.
    const uint64_t arraySectors = (arrayBytes + kSector - 1) / kSector;
    // Those 16384 bytes round up to 32 sectors. Subtracting on the right avoids entriesLba +
    // arraySectors, which could wrap; the test before it keeps the difference positive.
    if (entriesLba == 0 || entriesLba >= sectors || arraySectors > sectors - entriesLba) {
        fault = "puts its entry array at sector " + std::to_string(entriesLba) + ", outside the image";
        return false;
    }
    gpt.entries.resize(arrayBytes);
    if (!readAt(fd, gpt.entries.data(), gpt.entries.size(), entriesLba * kSector)) {
        fault = "has an entry array that cannot be read";
        return false;
    }
    if (crc(gpt.entries.data(), gpt.entries.size()) != static_cast<uint32_t>(le(header + 88, 4))) {
        fault = "has an entry array that fails its checksum";
        return false;
    }
    return true;
}

}  // namespace

// The image size is in bytes, and a tail shorter than a sector is ignored. offset and size are set
// only on success; on failure why receives a phrase for the caller's sentence.
bool VmPartitionRange(int fd, uint32_t number, uint64_t imageSize, uint64_t& offset, uint64_t& size,
                      std::string& why)
{
    const uint64_t sectors = imageSize / kSector;
    unsigned char mbr[kSector];
    // At least two sectors are required, so sectors - 1, the place of the backup header, is never
    // the MBR itself.
    if (sectors < 2 || !readAt(fd, mbr, sizeof mbr, 0) || mbr[510] != 0x55 || mbr[511] != 0xAA) {
        why = "no partition table";
        return false;
    }
    bool gpt = false;
    for (int i = 0; i < 4; ++i)
        gpt = gpt || mbr[446 + 16 * i + 4] == 0xEE;
    const std::string missing = "no partition " + std::to_string(number);
    uint64_t first = 0;
    uint64_t count = 0;
    if (!gpt) {
        if (number < 1 || number > 4) {
            why = missing + " (only the four primary ones are read)";
            return false;
        }
        // Partition 3 has its entry at 446 + 32 = 478, with the type at byte 4, the first sector
        // at byte 8 and the sector count at byte 12.
        const unsigned char* e = mbr + 446 + 16 * (number - 1);
        first = le(e + 8, 4);
        count = le(e + 12, 4);
        if (e[4] == 0 || count == 0) {
            why = missing;
            return false;
        }
    } else {
        Gpt table;
        std::string primary, backup;
        // The backup in the last sector is read only when the primary fails, and the damage is
        // reported only when both do.
        if (!readGpt(fd, 1, sectors, table, primary) && !readGpt(fd, sectors - 1, sectors, table, backup)) {
            why = "a damaged GPT (its header " + primary + ", its backup header " + backup + ")";
            return false;
        }
        // Checked against the count readGpt accepted, so the entry computed below lies inside the
        // array.
        if (number < 1 || number > table.count) {
            why = missing;
            return false;
        }
        const unsigned char* entry = table.entries.data() + static_cast<size_t>(number - 1) * table.entrySize;
        static const unsigned char unused[16] = {0};
        const uint64_t last = le(entry + 40, 8);
        first = le(entry + 32, 8);
        // An all-zero type GUID marks an unused entry. Tested before the bounds, so an empty slot
        // is reported as missing and not as misplaced.
        if (std::memcmp(entry, unused, sizeof unused) == 0) {
            why = missing;
            return false;
        }
        if (last < first) {
            why = "a partition " + std::to_string(number) + " that ends before it starts";
            return false;
        }
        // The last sector belongs to the partition: 2048 to 4095 makes 2048 sectors. The sum could
        // wrap to 0 only with first at 0, which is refused below.
        count = last - first + 1;
    }
    // In sectors: the first sector is the table's own, and the partition
    // ends within the image. Only then are they bytes, which cannot wrap.
    if (first == 0 || first >= sectors || count > sectors - first) {
        why = "a partition " + std::to_string(number) + " that does not lie within it";
        return false;
    }
    offset = first * kSector;
    size = count * kSector;
    return true;
}
