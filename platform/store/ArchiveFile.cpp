/*
 * Writes and reads archive files made of buffers laid end to end. The writer goes from create
 * through append to commit, which renames the temporary file into place, or to finish, which
 * leaves it under its temporary name for a new owner; abandon deletes what was neither committed
 * nor released. The reader checks in stages: room for the header, the header itself, the extent of
 * the payload, then on request the payload's checksum. Its smaller reads share one window, so
 * calls on the same reader must not overlap.
 */
#include "platform/store/ArchiveFile.h"

#include "common/FdText.h"
#include "common/PipelineBuffer.h"
#include "platform/store/StoreFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

using FsrStoreFiles::kReadWindow;

constexpr size_t kWriteBuffer = 1024 * 1024;

}  // namespace

const char* FsrArchiveReadResultName(ArchiveReadResult r)
{
    switch (r) {
    case ArchiveReadResult::Ok: return "ok";
    case ArchiveReadResult::End: return "end of archive file";
    case ArchiveReadResult::Truncated: return "buffer header cut short";
    case ArchiveReadResult::BadMagic: return "bad buffer magic";
    case ArchiveReadResult::BadLength: return "bad payload length";
    case ArchiveReadResult::BeyondEnd: return "payload runs past the end of the file";
    case ArchiveReadResult::BadChecksum: return "payload checksum mismatch";
    case ArchiveReadResult::IoError: return "I/O error";
    case ArchiveReadResult::TooManyRequests: return "too many requests waiting";
    }
    // The switch has no default, so a compiler can warn about an enumerator left out; a number
    // cast from outside the enum ends here.
    return "?";
}

// ---- writer ----

ArchiveFileWriter::~ArchiveFileWriter() { abandon(); }

CYbError ArchiveFileWriter::create(const std::string& path)
{
    // A writer can be used again: a file still in progress is dropped before the new one starts.
    abandon();
    m_path = path;
    m_fd = FsrCreateTemporaryBeside(path, 0640, m_tmpPath);
    if (m_fd < 0) {
        int e = errno;
        m_tmpPath.clear();
        return FXErrorUtil::ErrorErrNo(FXLOC, e, "cannot create a temporary file beside [%s]", path.c_str());
    }
    m_buf.resize(kWriteBuffer);
    m_used = 0;
    m_offset = 0;
    return CYbError::Success();
}

CYbError ArchiveFileWriter::flush()
{
    if (m_used > 0 && !FsrWriteAll(m_fd, m_buf.data(), m_used))
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "write to [%s] failed", m_tmpPath.c_str());
    m_used = 0;
    return CYbError::Success();
}

// Gathers header and payload in memory and writes only when the next buffer would not fit. With
// 1,048,000 bytes gathered, a payload of 1,000 needs 1,096 with its header, which passes
// 1,048,576, so the gathered bytes go out first and the new buffer starts at the front.
CYbError ArchiveFileWriter::append(uint32_t type, const void* payload, uint32_t length)
{
    if (m_fd < 0)
        return FXErrorUtil::ErrorInt(FXLOC, EBADF, "archive file is not open for writing");
    if (length > PL_MAX_PAYLOAD)
        return FXErrorUtil::ErrorInt(FXLOC, EINVAL, "payload of %u bytes is larger than a buffer may be", length);
    unsigned char header[PL_BUFFER_HEADER_SIZE];
    FsrBuildPipelineHeader(header, type, payload, length);
    const size_t total = PL_BUFFER_HEADER_SIZE + static_cast<size_t>(length);
    if (m_used + total > m_buf.size()) {
        CYbError err = flush();
        if (err.IsError())
            return err.Push(FXLOC);
    }
    // A buffer larger than the whole gathering area has always caused the flush above, so writing
    // it straight to the file keeps the buffers in order.
    if (total <= m_buf.size()) {
        std::memcpy(m_buf.data() + m_used, header, PL_BUFFER_HEADER_SIZE);
        if (length)
            std::memcpy(m_buf.data() + m_used + PL_BUFFER_HEADER_SIZE, payload, length);
        m_used += total;
    } else if (!FsrWriteAll(m_fd, header, sizeof header) || !FsrWriteAll(m_fd, payload, length)) {
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "write to [%s] failed", m_tmpPath.c_str());
    }
    // Counts bytes accepted, whether gathered or already written, so offset() is right without a
    // flush.
    m_offset += total;
    return CYbError::Success();
}

// On an error the descriptor and the temporary name both stay set, so abandon or the destructor
// can still clean up. After success a further append, finish or commit gets EBADF.
CYbError ArchiveFileWriter::finish()
{
    if (m_fd < 0)
        return FXErrorUtil::ErrorInt(FXLOC, EBADF, "archive file is not open for writing");
    CYbError err = flush();
    if (err.IsError())
        return err.Push(FXLOC);
    // The data must reach the disk before commit renames the file; otherwise a crash could leave
    // the real name on incomplete contents.
    if (::fsync(m_fd) != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "fsync of [%s] failed", m_tmpPath.c_str());
    ::close(m_fd);
    m_fd = -1;
    return CYbError::Success();
}

CYbError ArchiveFileWriter::commit()
{
    CYbError err = finish();
    if (err.IsError())
        return err.Push(FXLOC);
    if (::rename(m_tmpPath.c_str(), m_path.c_str()) != 0) {
        int e = errno;
        ::unlink(m_tmpPath.c_str());
        return FXErrorUtil::ErrorErrNo(FXLOC, e, "cannot rename [%s]", m_tmpPath.c_str());
    }
    m_tmpPath.clear();
    return CYbError::Success();
}

// Descriptor and name are dropped separately because finish closes the file but keeps the name.
// After commit, or after finish and release, both are gone and this does nothing, which is why the
// destructor can call it every time.
void ArchiveFileWriter::abandon()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_tmpPath.empty()) {
        ::unlink(m_tmpPath.c_str());
        m_tmpPath.clear();
    }
}

// ---- reader ----

ArchiveFileReader::~ArchiveFileReader() { close(); }

CYbError ArchiveFileReader::open(const std::string& path)
{
    close();
    // Without blocking: a FIFO standing at the name is refused, not waited on.
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (m_fd < 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot open archive file [%s]", path.c_str());
    struct stat st;
    int e = 0;
    if (::fstat(m_fd, &st) != 0)
        e = errno;
    else if (!S_ISREG(st.st_mode))
        e = EINVAL;
    if (e != 0) {
        close();
        return FXErrorUtil::ErrorErrNo(FXLOC, e, "[%s] is not a readable archive file", path.c_str());
    }
    // The size is taken once, here; all later bounds checks measure against it, not against the
    // file's current length.
    m_size = static_cast<uint64_t>(st.st_size);
    m_window.resize(kReadWindow);
    m_winStart = 0;
    m_winLen = 0;
    return CYbError::Success();
}

void ArchiveFileReader::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_size = 0;
    m_winLen = 0;
    // Swapping with an empty vector gives the memory back, which clear() would keep reserved.
    std::vector<unsigned char>().swap(m_window);
}

// Loops because pread may return less than asked. It uses neither the file position nor the
// window, and a short count does not tell the end of the file from an error.
size_t ArchiveFileReader::readRaw(uint64_t offset, unsigned char* dst, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(m_fd, dst + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (r == 0)
            break;
        done += static_cast<size_t>(r);
    }
    return done;
}

// Returns true only when all n bytes were delivered; on false, dst may already be partly filled.
bool ArchiveFileReader::readSpan(uint64_t offset, unsigned char* dst, size_t n)
{
    // What the window holds of the span is taken from it and only the rest
    // is read: a buffer larger than the window is not read twice.
    if (offset >= m_winStart && offset < m_winStart + m_winLen) {
        // With a window covering 1000 to 1499, a span of 200 bytes at 1400 takes 100 from memory
        // and goes on with 100 at 1500.
        const size_t have = static_cast<size_t>(std::min<uint64_t>(n, m_winStart + m_winLen - offset));
        std::memcpy(dst, m_window.data() + (offset - m_winStart), have);
        if (have == n)
            return true;
        offset += have;
        dst += have;
        n -= have;
    }
    // A large remainder goes directly to its destination, sparing a second copy. The window is
    // left as it was and stays valid for its old range.
    if (n >= m_window.size() / 2)
        return readRaw(offset, dst, n) == n;
    m_winStart = offset;
    m_winLen = readRaw(offset, m_window.data(), m_window.size());
    // Near the end of the file the window fills only in part, which is no error as long as it
    // covers the n bytes wanted.
    if (m_winLen < n)
        return false;
    std::memcpy(dst, m_window.data(), n);
    return true;
}

ArchiveReadResult ArchiveFileReader::headerRoomAt(uint64_t offset) const
{
    if (m_fd < 0)
        return ArchiveReadResult::IoError;
    if (offset >= m_size)
        return ArchiveReadResult::End;
    // The offset is known to be below the size here, so the subtraction cannot wrap. In a file of
    // 1000 bytes, offset 950 leaves 50, less than the 96 of a header.
    if (m_size - offset < PL_BUFFER_HEADER_SIZE)
        return ArchiveReadResult::Truncated;
    return ArchiveReadResult::Ok;
}

ArchiveReadResult ArchiveFileReader::checkHeader(uint64_t offset, const unsigned char* header, uint32_t& type,
                                                 uint32_t& length) const
{
    switch (FsrParsePipelineHeader(header, &type, &length)) {
    case PlHeaderCheck::Ok: break;
    case PlHeaderCheck::BadMagic: return ArchiveReadResult::BadMagic;
    case PlHeaderCheck::BadLength: return ArchiveReadResult::BadLength;
    case PlHeaderCheck::BadChecksum: return ArchiveReadResult::BadChecksum;
    }
    // Relies on headerRoomAt having returned Ok for this offset; without that the unsigned
    // subtraction could wrap and let any length pass. With size 1000 and offset 800, 104 bytes
    // remain for the payload, so a length of 105 is BeyondEnd.
    if (m_size - offset - PL_BUFFER_HEADER_SIZE < length)
        return ArchiveReadResult::BeyondEnd;
    return ArchiveReadResult::Ok;
}

ArchiveReadResult ArchiveFileReader::headerAt(uint64_t offset, uint32_t& type, uint32_t& length)
{
    const ArchiveReadResult room = headerRoomAt(offset);
    if (room != ArchiveReadResult::Ok)
        return room;
    unsigned char header[PL_BUFFER_HEADER_SIZE];
    if (!readSpan(offset, header, sizeof header))
        return ArchiveReadResult::IoError;
    return checkHeader(offset, header, type, length);
}

ArchiveReadResult ArchiveFileReader::readAt(uint64_t offset, std::vector<unsigned char>& out, uint32_t& type,
                                           uint32_t& length, bool verify)
{
    return readInto(offset, out, type, length, verify);
}

ArchiveReadResult ArchiveFileReader::readAt(uint64_t offset, ArchiveBytes& out, uint32_t& type, uint32_t& length,
                                           bool verify)
{
    return readInto(offset, out, type, length, verify);
}

// Shared by both readAt overloads, which differ only in the vector type. The caller's type and
// length are set only on Ok, but out may already have been overwritten when IoError or BadChecksum
// is returned.
template <typename Bytes>
ArchiveReadResult ArchiveFileReader::readInto(uint64_t offset, Bytes& out, uint32_t& type, uint32_t& length,
                                             bool verify)
{
    uint32_t t = 0, len = 0;
    ArchiveReadResult r = headerAt(offset, t, len);
    if (r != ArchiveReadResult::Ok)
        return r;
    // Cleared first: a buffer that grows need not carry its old bytes over.
    out.clear();
    // Sized only after the header check has shown that the payload lies inside the file, so a
    // damaged length cannot ask for more memory than the file has bytes.
    out.resize(PL_BUFFER_HEADER_SIZE + static_cast<size_t>(len));
    // Reads the header again along with the payload, so that out holds the buffer in one piece;
    // whatever the window still has of it is copied from there.
    if (!readSpan(offset, out.data(), out.size()))
        return ArchiveReadResult::IoError;
    if (verify && !FsrPipelinePayloadMatches(out.data(), out.data() + PL_BUFFER_HEADER_SIZE, len))
        return ArchiveReadResult::BadChecksum;
    type = t;
    length = len;
    return ArchiveReadResult::Ok;
}
