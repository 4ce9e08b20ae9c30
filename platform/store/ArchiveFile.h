#pragma once
// An archive file of the local archive store (ArchiveStore.h): pipeline
// buffers back to back, each the 96-byte buffer header and its payload.
// Its writer, its reader, which checks every buffer it reads, and why a
// buffer could not be read.
#include "common/YbError.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

// Why a buffer of an archive file could not be read. The values are the
// error codes the archive reader reports.
enum class ArchiveReadResult : int {
    Ok = 0,
    End = 1,         // no buffer starts at the offset: the file ends there
    Truncated = 2,   // the file ends inside the buffer header
    BadMagic = 3,    // no buffer header at the offset
    BadLength = 4,   // payload length above the largest a producer writes
    BeyondEnd = 5,   // the payload runs past the end of the file
    BadChecksum = 6, // the payload does not match its checksum
    IoError = 7,
    // The restore head's queue of instructions is full (see
    // ArchiveRestoreHead::kMaxQueuedInstructions): a session or peer that
    // sends more than that without reading is refused, not served.
    TooManyRequests = 8,
};
const char* FsrArchiveReadResultName(ArchiveReadResult result);

// Appends pipeline buffers to a new archive file. The file is written under
// a temporary name of its own (FsrCreateTemporaryBeside) and takes its real
// name at commit, or is handed to the store after finish, so a reader never
// sees half an archive. Writes are gathered in a buffer of 1 MiB.
class ArchiveFileWriter {
public:
    ArchiveFileWriter() = default;
    ~ArchiveFileWriter();
    ArchiveFileWriter(const ArchiveFileWriter&) = delete;
    ArchiveFileWriter& operator=(const ArchiveFileWriter&) = delete;

    CYbError create(const std::string& path);
    // Offset at which the next buffer starts.
    uint64_t offset() const { return m_offset; }
    CYbError append(uint32_t type, const void* payload, uint32_t length);
    CYbError commit();
    // Writes what is gathered, syncs and closes the file, which keeps its
    // temporary name (temporaryPath) until the store takes it
    // (ArchiveStore::addArchive) and release is called.
    CYbError finish();
    const std::string& temporaryPath() const { return m_tmpPath; }
    // The file has a new owner: abandon leaves it alone.
    void release() { m_tmpPath.clear(); }
    // Drops an uncommitted file.
    void abandon();

private:
    CYbError flush();

    int m_fd = -1;
    std::string m_path;
    std::string m_tmpPath;
    std::vector<unsigned char> m_buf;
    size_t m_used = 0;
    uint64_t m_offset = 0;
};

// Leaves the bytes a vector grows by as they are: a buffer that is read
// into at once need not be cleared first.
template <typename T>
struct ArchiveUninitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = ArchiveUninitAllocator<U>;
    };
    ArchiveUninitAllocator() = default;
    template <typename U>
    ArchiveUninitAllocator(const ArchiveUninitAllocator<U>&) noexcept
    {
    }
    template <typename U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using ArchiveBytes = std::vector<unsigned char, ArchiveUninitAllocator<unsigned char>>;

// Reads buffers of an archive file at given offsets, checking every header
// and payload. Sequential reads are served from a read-ahead window.
class ArchiveFileReader {
public:
    ArchiveFileReader() = default;
    ~ArchiveFileReader();
    ArchiveFileReader(const ArchiveFileReader&) = delete;
    ArchiveFileReader& operator=(const ArchiveFileReader&) = delete;

    CYbError open(const std::string& path);
    void close();
    bool isOpen() const { return m_fd >= 0; }
    uint64_t size() const { return m_size; }

    // The buffer at offset (header and payload) into out; type and payload
    // length are taken from its checked header. With verify the payload's
    // checksum is tested too.
    ArchiveReadResult readAt(uint64_t offset, std::vector<unsigned char>& out, uint32_t& type, uint32_t& length,
                             bool verify = true);
    ArchiveReadResult readAt(uint64_t offset, ArchiveBytes& out, uint32_t& type, uint32_t& length,
                             bool verify = true);
    // Only the header of the buffer at offset, checked for its magic and for
    // a payload that lies inside the file.
    ArchiveReadResult headerAt(uint64_t offset, uint32_t& type, uint32_t& length);
    // Whether a buffer's header fits in the file at offset: Ok, End,
    // Truncated, or IoError for a reader that is not open.
    ArchiveReadResult headerRoomAt(uint64_t offset) const;
    // The checks of the header read at offset: its magic, length and
    // checksum, and a payload that lies inside the file.
    ArchiveReadResult checkHeader(uint64_t offset, const unsigned char* header, uint32_t& type,
                                  uint32_t& length) const;
    // Up to n bytes of the file from offset, past the read-ahead window;
    // fewer at its end or on an error.
    size_t readRaw(uint64_t offset, unsigned char* dst, size_t n);

private:
    bool readSpan(uint64_t offset, unsigned char* dst, size_t n);
    template <typename Bytes>
    ArchiveReadResult readInto(uint64_t offset, Bytes& out, uint32_t& type, uint32_t& length, bool verify);

    int m_fd = -1;
    uint64_t m_size = 0;
    std::vector<unsigned char> m_window;
    uint64_t m_winStart = 0;
    size_t m_winLen = 0;
};
