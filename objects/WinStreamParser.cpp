/*
 * Splits Windows backup data into stream headers, names and payloads and passes each payload piece
 * to a handler chosen by stream id. parse drives it: while m_blockSize is 0 it asks parseHeader
 * for the next header, otherwise it hands bytes to dispatch and moves m_offset until the payload
 * is complete. A cut header or name waits in the residue buffers, so pieces have to reach the same
 * object in order and without gaps. Subclasses log the pieces, write them to a descriptor or
 * gather them in memory, and the stub stream id decides whether WinStreamRestore treats data as
 * file content or as stub data.
 */
#include "objects/WinStreamParser.h"

#include "common/FdText.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

// ---- little-endian readers ----

// Assembled byte by byte, so the host's byte order never matters.
uint16_t WinStreamParser::parse_ushort(const void* p)
{
    const unsigned char* b = static_cast<const unsigned char*>(p);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t WinStreamParser::parse_ulong(const void* p)
{
    const unsigned char* b = static_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
           (static_cast<uint32_t>(b[3]) << 24);
}

// The low half comes first: the bytes 00 00 00 00 01 00 00 00 give 0x100000000.
uint64_t WinStreamParser::parse_ulonglong(const void* p)
{
    const unsigned char* b = static_cast<const unsigned char*>(p);
    return static_cast<uint64_t>(parse_ulong(b)) | (static_cast<uint64_t>(parse_ulong(b + 4)) << 32);
}

// ---- parser ----

WinStreamParser::WinStreamParser()
{
    reset();
    setDebugPrefix("WINSTREAMPARSER");
}

// Clears only the parsing position. The last name stays in m_name, and what subclasses have
// collected, such as stub data or the sparse end, is not touched.
void WinStreamParser::reset()
{
    closeStream();
    m_header = WinStreamHeader();
    m_headerResidueCount = 0;
    m_headerResiduePending = false;
    m_nameResidueCount = 0;
    m_nameResiduePending = false;
}

// Runs after m_header and m_name are complete, so streamOpened can read both. A Size of 0 leaves
// m_blockSize at 0, which parse reads as "a header comes next".
void WinStreamParser::openStream()
{
    m_streamId = static_cast<int>(m_header.dwStreamId);
    m_blockSize = m_header.Size;
    m_offset = 0;
    streamOpened();
}

// Takes at most one header with its name and returns the bytes used, leaving the payload to the
// caller. The pending flags tell the caller whether the header is still incomplete.
int WinStreamParser::parseHeader(const char* data, unsigned int length)
{
    closeStream();
    debug(5, "data length:%u isDataRemainForStreamName:%d isDataRemainForStreamId:%d", length,
          m_nameResiduePending ? 1 : 0, m_headerResiduePending ? 1 : 0);
    // The header's flag is cleared before its name is gathered, so both set together means the
    // state is broken.
    if (m_nameResiduePending && m_headerResiduePending) {
        debug(1, "%s: both residual name %u and residual stream id %u (len=%u, sid=0x%X, attr=0x%X, size=%llu\n",
              "parseHeader", m_nameResidueCount, m_headerResidueCount, length, m_header.dwStreamId,
              m_header.dwStreamAttributes, static_cast<unsigned long long>(m_header.Size));
        return -1;
    }
    const unsigned char* in = reinterpret_cast<const unsigned char*>(data);
    size_t used = 0;

    if (!m_nameResiduePending) {
        const unsigned char* header = in;
        if (m_headerResiduePending || length < kHeaderSize) {
            // A header cut by buffer boundaries is gathered until it is whole.
            const size_t take = std::min<size_t>(kHeaderSize - m_headerResidueCount, length);
            // With 8 bytes saved and 50 arriving, 12 are taken and the header is decoded from the
            // residue buffer; the other 38 are left for the name and payload.
            std::memcpy(m_headerResidue + m_headerResidueCount, in, take);
            m_headerResidueCount += static_cast<uint32_t>(take);
            used = take;
            if (m_headerResidueCount < kHeaderSize) {
                m_headerResiduePending = true;
                debug(5, "data remain in buffer :%u isDataRemainForStreamId:1", m_headerResidueCount);
                return static_cast<int>(used);
            }
            header = m_headerResidue;
        } else {
            used = kHeaderSize;
        }
        WinStreamHeader h;
        h.dwStreamId = parse_ulong(header);
        h.dwStreamAttributes = parse_ulong(header + 4);
        h.Size = parse_ulonglong(header + 8);
        h.dwStreamNameSize = parse_ulong(header + 16);
        debug(5, "dwStreamId:%u dwStreamAttributes:%X Size:%llu dwStreamNameSize:%u: remaining:%zu", h.dwStreamId,
              h.dwStreamAttributes, static_cast<unsigned long long>(h.Size), h.dwStreamNameSize, length - used);
        // Both checks come before m_header is overwritten. The id is unsigned, so one comparison
        // covers the range 0 to 9.
        if (h.dwStreamId > kMaxStreamId) {
            debug(1, "%s: invalid dwStreamId field %u\n", "parseHeader", h.dwStreamId);
            return -1;
        }
        // This bound keeps the name copies below inside their fixed buffers, which have one byte
        // more than the longest name.
        if (h.dwStreamNameSize > kMaxNameSize) {
            debug(1, "%s: stream name is too long at %u (len=%u, sid=0x%X, attr=0x%X, size=%llu\n", "parseHeader",
                  h.dwStreamNameSize, length, h.dwStreamId, h.dwStreamAttributes,
                  static_cast<unsigned long long>(h.Size));
            return -1;
        }
        m_header = h;
        m_headerResidueCount = 0;
        m_headerResiduePending = false;
        if (h.dwStreamNameSize == 0) {
            // Without this, streamName would still give the name of an earlier stream.
            m_name[0] = 0;
            openStream();
            return static_cast<int>(used);
        }
        m_nameResidueCount = 0;
    } else {
        debug(5, "a partial alternate stream name was saved earlier. numStreamName:%u", m_nameResidueCount);
        // Otherwise the subtraction that gives the missing byte count would be zero or wrap to a
        // huge value.
        if (m_nameResidueCount >= m_header.dwStreamNameSize) {
            debug(1, "%s: internal error, numStreamName %u >= streamNameBytes %u\n", "parseHeader",
                  m_nameResidueCount, m_header.dwStreamNameSize);
            return -1;
        }
    }

    // The name, whole or completing what earlier pieces brought.
    const size_t need = m_header.dwStreamNameSize - m_nameResidueCount;
    // May be 0 when the piece ends with the header; the name is then simply pending. For a 26-byte
    // name with 10 bytes at hand, 10 are kept now and the next call takes 16.
    const size_t take = std::min<size_t>(need, length - used);
    std::memcpy(m_nameResidue + m_nameResidueCount, in + used, take);
    m_nameResidueCount += static_cast<uint32_t>(take);
    used += take;
    if (m_nameResidueCount < m_header.dwStreamNameSize) {
        m_nameResiduePending = true;
        debug(5, "left with %u bytes. required %u", m_nameResidueCount, m_header.dwStreamNameSize);
        return static_cast<int>(used);
    }
    std::memcpy(m_name, m_nameResidue, m_header.dwStreamNameSize);
    m_name[m_header.dwStreamNameSize] = 0;
    m_nameResidueCount = 0;
    m_nameResiduePending = false;
    debug(5, "stream name:%.*s:", static_cast<int>(m_header.dwStreamNameSize), reinterpret_cast<const char*>(m_name));
    openStream();
    return static_cast<int>(used);
}

// m_offset has not moved yet, so a handler gets the position of the piece's first byte within the
// payload. A negative result makes parse stop.
int WinStreamParser::dispatch(const char* data, unsigned int length)
{
    const unsigned long long size = m_blockSize;
    const unsigned long long offset = m_offset;
    switch (m_streamId) {
    case kInvalid: return handleInvalid(data, length, size, offset);
    case kData: return handleData(data, length, size, offset);
    case kEaData: return handleEaData(data, length, size, offset);
    case kSecurityData: return handleSecurityData(data, length, size, offset);
    case kAlternateData: return handleAlternateData(data, length, size, offset);
    case kLink: return handleLink(data, length, size, offset);
    case kPropertyData: return handlePropertyData(data, length, size, offset);
    case kObjectId: return handleObjectId(data, length, size, offset);
    case kReparseData: return handleReparseData(data, length, size, offset);
    case kSparseBlock: return handleSparseBlock(data, length, size, offset);
    default: return -1;
    }
}

int WinStreamParser::parse(const char* data, unsigned int length)
{
    const char* cur = data;
    size_t remaining = length;
    while (remaining > 0) {
        if (m_blockSize == 0) {
            const unsigned int piece = static_cast<unsigned int>(remaining);
            const int n = parseHeader(cur, piece);
            // A result of 0 would loop forever, and one above remaining would wrap the subtraction
            // below.
            if (n <= 0 || static_cast<size_t>(n) > remaining) {
                debug(1, "%s: parseHeader failed, ret=%d, length=%u, remaining=%zu, data=%p, curData=%p\n", "parse",
                      n, length, remaining, static_cast<const void*>(data), static_cast<const void*>(cur));
                return -1;
            }
            cur += n;
            remaining -= static_cast<size_t>(n);
            if (m_headerResiduePending || m_nameResiduePending)
                continue;  // every byte was taken; the rest comes with the next piece
            // An empty data stream of a stub: its data comes in the sparse blocks.
            if (m_blockSize == 0 && m_streamId == kData && m_stubStreamId == kData)
                m_stubStreamId = kSparseBlock;
            // The header may end the piece exactly. The open stream stays in the members and its
            // payload is taken on the next call.
            if (remaining == 0)
                return 0;
            if (m_blockSize == 0)
                continue;
        }
        const uint64_t avail = m_blockSize - m_offset;
        // One call to a handler never crosses a stream's end. With a block of 100 at offset 90 and
        // 50 bytes remaining, the piece is 10, and the other 40 start with the next header.
        const size_t piece = avail > remaining ? remaining : static_cast<size_t>(avail);
        if (m_offset >= m_blockSize || piece == 0) {
            debug(1, "%s: size error, offsetInBlock %llu, blockSize %llu, length=%u, remaining=%zu\n", "parse",
                  static_cast<unsigned long long>(m_offset), static_cast<unsigned long long>(m_blockSize), length,
                  remaining);
            return -1;
        }
        if (m_streamId < 0 || m_streamId > static_cast<int>(kMaxStreamId)) {
            debug(1, "%s: invalid block type %d, length=%u, remaining=%zu\n", "parse", m_streamId, length, remaining);
            return -1;
        }
        if (dispatch(cur, static_cast<unsigned int>(piece)) < 0) {
            debug(1, "%s: handler failed for type %d, length=%u, remaining=%zu, dataSize=%zu\n", "parse", m_streamId,
                  length, remaining, piece);
            return -1;
        }
        cur += piece;
        remaining -= piece;
        m_offset += piece;
        // A size of 0 marks the stream as finished; m_offset keeps its old value until parseHeader
        // closes the stream.
        if (m_offset == m_blockSize)
            m_blockSize = 0;
    }
    return 0;
}

// ---- the family ----

WinStreamNoOp::WinStreamNoOp() { setDebugPrefix("WINSTREAMNOOP"); }

WinStreamLogger::WinStreamLogger() { setDebugPrefix("WINSTREAMLOGGER"); }

void WinStreamLogger::logName(const char* name) { debug(1, "*** Name '%s' ***\n", name ? name : ""); }

// Logs the sizes and up to the first 8 bytes in hex.
int WinStreamLogger::logPiece(const char* label, const char* data, unsigned int length, unsigned long long blockSize,
                              unsigned long long offset)
{
    char text[1040];
    int used = std::snprintf(text, sizeof text, "%s, thisSize %u, totSize %llu, offset %llu", label, length,
                             blockSize, offset);
    // snprintf returns the length it wanted, not what it stored, so used can pass the buffer's
    // end. It is tested before it serves as an offset again.
    if (length > 0 && used > 0 && static_cast<size_t>(used) < sizeof text) {
        used += std::snprintf(text + used, sizeof text - static_cast<size_t>(used), ",");
        for (unsigned int i = 0; i < length && i < 8 && static_cast<size_t>(used) < sizeof text; ++i)
            used += std::snprintf(text + used, sizeof text - static_cast<size_t>(used), " %X",
                                  static_cast<unsigned>(static_cast<unsigned char>(data[i])));
    }
    debug(1, "%s\n", text);
    return 0;
}

WinStreamRestore::WinStreamRestore() { setDebugPrefix("WINSTREAMRESTORE"); }

// Only what the stub conversion reads is kept; a stub's data stream is
// never held whole.
void WinStreamRestore::appendStub(const char* data, size_t length)
{
    // The inner min keeps the subtraction from wrapping. With 1000 bytes held and 100 arriving, 24
    // are kept and the rest is dropped without an error.
    const size_t room = kMaxStubData - std::min(kMaxStubData, m_stubData.size());
    const size_t take = std::min(room, length);
    m_stubData.insert(m_stubData.end(), data, data + take);
}

bool WinStreamRestore::fail(int error)
{
    m_writeFailed = true;
    m_lastError = error;
    return false;
}

// Writes at the descriptor's current position, so the pieces have to come in file order. If the
// stub data is in this stream, the bytes go to the stub buffer and the file is left alone.
int WinStreamRestore::handleData(const char* data, unsigned int length, unsigned long long, unsigned long long)
{
    if (getStubdataStreamId() == kData) {
        appendStub(data, length);
        return 0;
    }
    // Returns 0 so that parsing goes on to the streams behind this one; the failure shows only in
    // didWriteFail and getLastError.
    if (m_handle == -1) {
        fail(-1);
        debug(1, "unable to write - no handle\n");
        return 0;
    }
    if (!FsrWriteAll(m_handle, data, length)) {
        // errno may be 0 after a failed write, and a stored 0 would read as no error, so EIO
        // stands in.
        const int err = errno ? errno : EIO;
        fail(err);
        debug(1, "data write of %u bytes failed, returns %d, error code %d\n", length, -1, err);
        return -1;
    }
    // The two members describe the latest write, so a success clears an earlier failure.
    m_writeFailed = false;
    m_lastError = 0;
    return 0;
}

int WinStreamRestore::handleReparseData(const char* data, unsigned int length, unsigned long long,
                                        unsigned long long)
{
    // Kept whatever the stub stream id is, in the same limited buffer that the other stub data
    // uses.
    appendStub(data, length);
    return 0;
}

int WinStreamRestore::handleSparseBlock(const char* data, unsigned int length, unsigned long long blockSize,
                                        unsigned long long offsetInBlock)
{
    if (length == 0)
        return 0;
    // parse switches the id to this value when a stub's data stream turns out to be empty.
    if (getStubdataStreamId() == kSparseBlock) {
        // The offset field of the block that starts the stub data is left
        // out, however the buffers cut it.
        if (offsetInBlock == 0)
            m_skipBlockOffset = m_stubData.empty();
        // Cut into pieces of 5 and 10 bytes, the first is skipped whole and the second loses 3, so
        // 7 bytes are kept. The flag is a member because that second piece has to know what was
        // decided at offset 0.
        size_t skip = 0;
        if (m_skipBlockOffset && offsetInBlock < 8)
            skip = std::min<size_t>(length, static_cast<size_t>(8 - offsetInBlock));
        appendStub(data + skip, length - skip);
        return 0;
    }
    if (getStubdataStreamId() != kNoStubStream)
        return 0;  // a stub's other streams are not file data
    return writeSparse(data, length, blockSize, offsetInBlock);
}

// A block is an 8-byte file offset followed by data, and blockSize counts both. The decoded offset
// stays in m_blockOffset for the block's later pieces.
int WinStreamRestore::writeSparse(const char* data, unsigned int length, unsigned long long blockSize,
                                  unsigned long long offsetInBlock)
{
    // Has to come before the size less 8 is computed below, which would otherwise wrap.
    if (blockSize < 8) {
        debug(1, "sparse block of %llu bytes has no room for its offset\n", blockSize);
        fail(EINVAL);
        return -1;
    }
    size_t used = 0;
    if (offsetInBlock < 8) {
        // The block's offset field, gathered across pieces.
        used = std::min<size_t>(length, static_cast<size_t>(8 - offsetInBlock));
        std::memcpy(m_blockOffsetBytes + offsetInBlock, data, used);
        // The offset is still incomplete and this piece is used up; the next one continues at the
        // same index.
        if (offsetInBlock + used < 8)
            return 0;
        m_blockOffset = parse_ulonglong(m_blockOffsetBytes);
        const uint64_t dataLength = blockSize - 8;
        // Tests the whole block before any of its data is written, in an order that can't wrap.
        // With a limit of 1000 and an offset of 900, 100 bytes pass and 101 fail.
        if (m_blockOffset > m_sizeLimit || dataLength > m_sizeLimit - m_blockOffset) {
            debug(1, "sparse block at %llu of %llu bytes passes the file's size of %llu\n",
                  static_cast<unsigned long long>(m_blockOffset), static_cast<unsigned long long>(dataLength),
                  static_cast<unsigned long long>(m_sizeLimit));
            fail(EFBIG);
            return -1;
        }
        // Set as soon as the offset is accepted, before any write. A block of exactly 8 bytes
        // writes nothing but can still move m_sparseEnd, so the file's length has to be taken from
        // sparseEnd.
        m_sparseSeen = true;
        m_sparseEnd = std::max(m_sparseEnd, m_blockOffset + dataLength);
    }
    if (used == length)
        return 0;
    if (m_handle == -1) {
        fail(-1);
        debug(1, "unable to write - no handle\n");
        return 0;
    }
    // For a block at 4096 whose first piece has 20 bytes, 12 go to 4096; the next piece starts at
    // 20 in the block with used 0 and goes to 4108.
    uint64_t at = m_blockOffset + (offsetInBlock + used - 8);
    const char* p = data + used;
    size_t left = length - used;
    while (left > 0) {
        // pwrite leaves the descriptor's position alone, so the sequential writes of handleData
        // are not disturbed. It may write less than asked, hence the loop.
        const ssize_t n = ::pwrite(m_handle, p, left, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as an I/O error, since trying again might never end.
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            fail(err);
            debug(1, "sparse write of %zu bytes at %llu failed, error code %d\n", left,
                  static_cast<unsigned long long>(at), err);
            return -1;
        }
        p += n;
        left -= static_cast<size_t>(n);
        at += static_cast<uint64_t>(n);
    }
    m_writeFailed = false;
    m_lastError = 0;
    return 0;
}

// Replaces the write to the file and ignores the stub stream id, so no descriptor is needed for
// the data stream. The vector grows with the data and has no limit here.
int WinStreamRestoreFSDM::handleData(const char* data, unsigned int length, unsigned long long, unsigned long long)
{
    m_backupData.insert(m_backupData.end(), data, data + length);
    return 0;
}

// Cleared first, so out gets only the data of this call, and on failure out is left as it was.
// Sparse blocks still go to the base class and don't appear in out.
int WinStreamRestoreFSDM::getBackupData(const char* data, unsigned int length, std::vector<char>& out)
{
    m_backupData.clear();
    if (parse(data, length) < 0)
        return -1;
    out = m_backupData;
    return 0;
}
