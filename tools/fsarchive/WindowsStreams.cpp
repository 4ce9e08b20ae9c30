/*
 * Encodes a regular file as a sequence of Windows backup streams, and reads such a sequence back
 * for the listing. The writing side finds the file's data runs, chooses the plain or sparse form
 * from them and passes headers and bytes through one buffering writer, which hands out chunk-sized
 * pieces without regard to stream borders. The lister is fed those pieces in order between start()
 * and finish(), builds a summary and keeps the first error it meets.
 */
#include "tools/fsarchive/WindowsStreams.h"

#include "common/ClientOsIds.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Low byte first whatever the host's byte order: 0x1234 in 4 bytes becomes 34 12 00 00.
void putLe(std::vector<unsigned char>& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// A self-relative security descriptor without owner, group or lists: what
// a file with no explicit security carries.
const unsigned char kEmptySecurityDescriptor[20] = {1, 0, 0x04, 0x80};

// Half-open range of file offsets: end is the first byte after the run.
struct Run {
    uint64_t start;
    uint64_t end;
};

// The data runs of the file; one run [0, size) when it has no hole or the
// file system cannot tell.
std::vector<Run> dataRuns(int fd, uint64_t size)
{
    // A file of 12288 bytes with data only from 4096 to 8192 gives the single run {4096, 8192};
    // the next SEEK_DATA then finds nothing. An empty file gives no run.
    std::vector<Run> runs;
    uint64_t pos = 0;
    while (pos < size) {
        const off_t d = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
        // ENXIO means no data from pos on, so the rest is a hole and the runs found so far are
        // complete.
        if (d < 0 && errno == ENXIO)
            break;
        // Any other failure discards the runs found so far and treats the whole file as data,
        // which is correct but keeps no holes.
        if (d < 0)
            return {{0, size}};
        const off_t h = ::lseek(fd, d, SEEK_HOLE);
        // Both ends are cut to the given size, because the file may have grown since it was taken.
        const uint64_t start = std::min<uint64_t>(static_cast<uint64_t>(d), size);
        const uint64_t end = h < 0 ? size : std::min<uint64_t>(static_cast<uint64_t>(h), size);
        if (end > start)
            runs.push_back({start, end});
        // Moves on by at least one byte even when no run was added, so the loop ends.
        pos = std::max(end, start + 1);
    }
    return runs;
}

}  // namespace

// Four fields of 4, 4, 8 and 4 bytes make the 20-byte header, with the name behind it. The name
// length counts bytes, not characters. The caller must follow with exactly size bytes of payload,
// as a reader finds the next header only by that count.
CYbError FsrWinStreamWriter::header(uint32_t id, uint64_t size, const std::string& name)
{
    std::vector<unsigned char> h;
    putLe(h, id, 4);
    putLe(h, 0, 4);
    putLe(h, size, 8);
    putLe(h, name.size(), 4);
    h.insert(h.end(), name.begin(), name.end());
    return payload(h.data(), h.size());
}

// Between calls the buffer holds less than m_chunk bytes, so take is never 0 here. With a chunk of
// 8 and 5 bytes waiting, 10 more bytes send one full buffer and leave 7 behind.
CYbError FsrWinStreamWriter::payload(const void* data, size_t length)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    while (length > 0) {
        const size_t take = std::min(length, m_chunk - m_buffer.size());
        m_buffer.insert(m_buffer.end(), p, p + take);
        p += take;
        length -= take;
        m_total += take;
        if (m_buffer.size() == m_chunk) {
            CYbError err = flush();
            if (err.IsError())
                return err;
        }
    }
    return CYbError::Success();
}

CYbError FsrWinStreamWriter::flush()
{
    // Data that ended exactly on a chunk border does not produce an empty buffer.
    if (m_buffer.empty())
        return CYbError::Success();
    CYbError err = m_put(m_buffer.data(), m_buffer.size());
    // Emptied even when m_put failed, which keeps the buffer below its limit; those bytes are not
    // offered again.
    m_buffer.clear();
    return err;
}

// Adds a zero high byte to each character, so "ab" becomes 61 00 62 00 and ":origin:$DATA" takes
// 26 bytes. Only ASCII input gives valid names.
std::string FsrWinStreamName(const std::string& ascii)
{
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

CYbError FsrWriteWindowsStreams(int fd, uint64_t size, const std::string& path, size_t chunk,
                                const FsrWinStreamWriter::Put& put, FsrWinStreamStats& stats, bool& complete,
                                const std::function<void(const std::string&)>& warn)
{
    complete = true;
    stats = FsrWinStreamStats();
    FsrWinStreamWriter out(chunk, put);
    CYbError err = out.header(WinStreamParser::kSecurityData, sizeof kEmptySecurityDescriptor, "");
    if (!err.IsError())
        err = out.payload(kEmptySecurityDescriptor, sizeof kEmptySecurityDescriptor);
    if (!err.IsError())
        err = out.header(WinStreamParser::kAlternateData, path.size(), FsrWinStreamName(":origin:$DATA"));
    if (!err.IsError())
        err = out.payload(path.data(), path.size());
    if (err.IsError())
        return err;

    const std::vector<Run> runs = dataRuns(fd, size);
    // Sparse means anything but one run over the whole file, including a file that is all hole and
    // has no run. The size test keeps an empty file, also without runs, in the plain form.
    stats.sparse = !(runs.size() == 1 && runs[0].start == 0 && runs[0].end == size) && size > 0;
    err = out.header(WinStreamParser::kData, stats.sparse ? 0 : size, "");
    if (err.IsError())
        return err;

    // A small chunk does not lead to tiny reads; the writer cuts the bytes to size anyway.
    std::vector<unsigned char> buffer(std::max<size_t>(chunk, 4096));
    for (const Run& run : runs) {
        if (stats.sparse) {
            // The block's size includes its 8-byte offset: the run from 4096 to 8192 is announced
            // as 4104 bytes.
            err = out.header(WinStreamParser::kSparseBlock, 8 + (run.end - run.start), "");
            std::vector<unsigned char> offset;
            putLe(offset, run.start, 8);
            if (!err.IsError())
                err = out.payload(offset.data(), offset.size());
            if (err.IsError())
                return err;
        }
        for (uint64_t pos = run.start; pos < run.end;) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), run.end - pos));
            const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(pos));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                warn("cannot read [" + path + "] at offset " + std::to_string(pos) + ": " +
                     (n < 0 ? std::string(std::strerror(errno)) : std::string("file ended early")));
                complete = false;
                // The open stream stays shorter than its header announced. What was gathered is
                // still handed out, and the caller learns of the short file through complete, not
                // through the returned error.
                return out.flush();
            }
            err = out.payload(buffer.data(), static_cast<size_t>(n));
            if (err.IsError())
                return err;
            stats.dataBytes += static_cast<uint64_t>(n);
            pos += static_cast<uint64_t>(n);
        }
    }
    if (stats.sparse) {
        // An empty block at the file's size gives the file its length.
        std::vector<unsigned char> offset;
        putLe(offset, size, 8);
        err = out.header(WinStreamParser::kSparseBlock, 8, "");
        if (!err.IsError())
            err = out.payload(offset.data(), offset.size());
        if (err.IsError())
            return err;
    }
    // Reads alone do not notice a file cut within a trailing hole, since holes are never read.
    struct stat after;
    if (::fstat(fd, &after) == 0 && static_cast<uint64_t>(after.st_size) < size) {
        warn("[" + path + "] shrank while it was read");
        complete = false;
    }
    return out.flush();
}

// ---- listing ----

void FsrWinStreamLister::start(const KJFileHeader& header)
{
    reset();
    // Only these items are decoded. For others add() does nothing and finish() returns an empty
    // summary and no error.
    m_active = (header.h_mode & S_IFMT) == S_IFREG && FsrIsWindowsClientOS(static_cast<int>(header.h_clientOSId)) &&
               !(header.h_flags & (KJ_FLAG_CONTAINER | KJ_FLAG_EXTENT));
    m_size = header.h_size;
    m_summary.clear();
    m_error.clear();
}

void FsrWinStreamLister::streamOpened()
{
    const WinStreamHeader& h = currentHeader();
    if (!m_summary.empty())
        m_summary += ' ';
    m_summary += std::to_string(h.dwStreamId) + ":" + std::to_string(h.Size);
    if (h.dwStreamNameSize > 0) {
        // The name as text: every other byte of its UTF-16 form.
        std::string name;
        // Takes the low byte of each two-byte unit; anything outside printable ASCII shows as '?'.
        for (uint32_t i = 0; i < h.dwStreamNameSize; i += 2) {
            const unsigned char c = streamName()[i];
            name.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
        }
        m_summary += "(" + name + ")";
    }
}

// The 8-byte offset may arrive in pieces, as buffers are cut anywhere. If 3 bytes come first, they
// go to the front of m_offsetBytes and the next call adds the other 5; the check runs once all 8
// are there.
int FsrWinStreamLister::handleSparseBlock(const char* data, unsigned int length, unsigned long long blockSize,
                                          unsigned long long offsetInBlock)
{
    if (blockSize < 8) {
        m_error = "sparse block of " + std::to_string(blockSize) + " bytes has no offset";
        return -1;
    }
    // The run's data follows the offset and is not examined.
    if (offsetInBlock >= 8)
        return 0;
    const size_t take = std::min<size_t>(length, static_cast<size_t>(8 - offsetInBlock));
    std::memcpy(m_offsetBytes + offsetInBlock, data, take);
    if (offsetInBlock + take < 8)
        return 0;
    const uint64_t at = parse_ulonglong(m_offsetBytes);
    // Comparing at first keeps m_size - at from wrapping, and no sum is formed that could
    // overflow. The closing block, with at equal to the size and a block size of 8, passes as 0
    // against 0.
    if (at > m_size || blockSize - 8 > m_size - at) {
        m_error = "sparse block at " + std::to_string(at) + " passes the file's size";
        return -1;
    }
    return 0;
}

// After the first error the rest of the item is ignored, as stream borders can no longer be
// trusted. The general message is set only if handleSparseBlock() has not left a more exact one.
void FsrWinStreamLister::add(const unsigned char* data, size_t length)
{
    if (!m_active || !m_error.empty() || length == 0)
        return;
    if (parse(reinterpret_cast<const char*>(data), static_cast<unsigned int>(length)) < 0 && m_error.empty())
        m_error = "bad stream header after \"" + m_summary + "\"";
}

void FsrWinStreamLister::finish(std::string& summary, std::string& error)
{
    summary = m_summary;
    error = m_error;
    // An earlier error takes precedence over this one, which catches data that stopped within a
    // header or before a stream's announced size.
    if (m_active && error.empty() && !isBetweenStreams())
        error = "data ends inside a stream";
    // Further add() calls have no effect until the next start().
    m_active = false;
}
