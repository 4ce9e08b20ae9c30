/*
 * Turns ProxyMessage values into binary frames and back, and moves those frames over a descriptor.
 * A frame is a 4-byte kind, a 4-byte payload length and the payload, with every integer
 * big-endian. Sending goes through EncodeProxyMessage, which fills a Writer, and then
 * WriteProxyMessage. Receiving goes through ReadProxyMessage, which checks the 8-byte head before
 * it reads the payload and hands that to DecodeProxyPayload and a Reader. The field order in
 * encodePayload and decodePayload is the wire format, so the two must change together.
 */
#include "platform/proxy/ProxyFraming.h"

#include "common/FdText.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Appends fields to one growing buffer. It checks no sizes itself; the payload limit is applied to
// the finished frame in WriteProxyMessage.
class Writer {
public:
    void u8(uint8_t v) { m_out.push_back(v); }
    void u32(uint32_t v)
    {
        // Most significant byte first: 258 goes out as 00 00 01 02, whatever the byte order of the
        // machine.
        for (int shift = 24; shift >= 0; shift -= 8)
            m_out.push_back(static_cast<uint8_t>(v >> shift));
    }
    void u64(uint64_t v)
    {
        u32(static_cast<uint32_t>(v >> 32));
        u32(static_cast<uint32_t>(v));
    }
    void text(const std::string& s)
    {
        u32(static_cast<uint32_t>(s.size()));
        m_out.insert(m_out.end(), s.begin(), s.end());
    }
    // Written without a length, so it can only be the last field of a payload; Reader::rest takes
    // whatever remains.
    void raw(const std::vector<uint8_t>& b) { m_out.insert(m_out.end(), b.begin(), b.end()); }
    void texts(const std::vector<std::string>& list)
    {
        u32(static_cast<uint32_t>(list.size()));
        for (const std::string& s : list)
            text(s);
    }
    std::vector<uint8_t>& out() { return m_out; }

private:
    std::vector<uint8_t> m_out;
};

// Consumes a payload from front to back and checks the bytes left before each read. It borrows the
// buffer, which must outlive it. A failed read returns false, so callers can chain reads with &&
// and stop at the first bad field.
class Reader {
public:
    Reader(const uint8_t* data, size_t length) : m_p(data), m_left(length) {}
    bool u8(uint8_t& v)
    {
        if (m_left < 1)
            return fail();
        v = *m_p++;
        --m_left;
        return true;
    }
    bool flag(bool& v)
    {
        uint8_t b = 0;
        if (!u8(b))
            return false;
        // Only 0 and 1 are accepted, so each flag has a single encoding and a misaligned payload
        // is more likely to be noticed.
        if (b > 1)
            return fail();
        v = b != 0;
        return true;
    }
    bool u32(uint32_t& v)
    {
        if (m_left < 4)
            return fail();
        // The casts come before the shifts because a uint8_t would be promoted to int, and a high
        // byte of 0x80 or more would then shift into the sign bit.
        v = (uint32_t(m_p[0]) << 24) | (uint32_t(m_p[1]) << 16) | (uint32_t(m_p[2]) << 8) | m_p[3];
        m_p += 4;
        m_left -= 4;
        return true;
    }
    bool u64(uint64_t& v)
    {
        uint32_t hi = 0, lo = 0;
        if (!u32(hi) || !u32(lo))
            return false;
        v = (uint64_t(hi) << 32) | lo;
        return true;
    }
    bool i32(int32_t& v)
    {
        uint32_t u = 0;
        if (!u32(u))
            return false;
        // Undoes the cast to uint32_t made when encoding, so a negative status survives: -1
        // travels as FF FF FF FF.
        v = static_cast<int32_t>(u);
        return true;
    }
    bool text(std::string& s)
    {
        uint32_t n = 0;
        // The length comes from the peer, so it is compared with the bytes left before anything is
        // copied. A length of 10 with 6 bytes left fails here.
        if (!u32(n) || n > m_left)
            return fail();
        s.assign(reinterpret_cast<const char*>(m_p), n);
        m_p += n;
        m_left -= n;
        return true;
    }
    // A count of elements that each take at least `minSize` bytes.
    bool count(uint32_t& n, size_t minSize)
    {
        // Bounds the count by what the payload could hold, so a few bytes cannot cause a huge
        // allocation in the caller. The product is taken in 64 bits: 0x40000000 elements of 4
        // bytes would wrap to 0 in 32 bits and pass.
        if (!u32(n) || static_cast<uint64_t>(n) * minSize > m_left)
            return fail();
        return true;
    }
    bool texts(std::vector<std::string>& list)
    {
        uint32_t n = 0;
        // Even an empty string takes 4 bytes, its length prefix.
        if (!count(n, 4))
            return false;
        list.assign(n, std::string());
        for (uint32_t i = 0; i < n; ++i)
            if (!text(list[i]))
                return false;
        return true;
    }
    void rest(std::vector<uint8_t>& b)
    {
        b.assign(m_p, m_p + m_left);
        m_p += m_left;
        m_left = 0;
    }
    // Leftover bytes count as a failure too, so a payload must be used up exactly.
    bool done() const { return m_left == 0 && !m_failed; }

private:
    bool fail()
    {
        m_failed = true;
        return false;
    }
    const uint8_t* m_p;
    size_t m_left;
    bool m_failed = false;
};

// Writes the fields that belong to the message's kind and ignores the others. Kinds that carry no
// data write nothing, which gives a frame with length 0.
void encodePayload(const ProxyMessage& m, Writer& w)
{
    switch (m.kind) {
    case ProxyKind::JobStart:
        w.u8(m.unconditional);
        w.u8(m.doNotOverwrite);
        w.u8(m.whenExists);
        w.text(m.mbrFlag);
        w.text(m.objectDiffFlag);
        w.text(m.targetASP);
        w.u64(m.restoreOptions);
        w.u64(m.jobId);
        break;
    case ProxyKind::SourceFilters:
        w.u32(static_cast<uint32_t>(m.filters.size()));
        for (const auto& f : m.filters) {
            w.text(f.first);
            w.text(f.second);
        }
        break;
    case ProxyKind::PreHeader:
        w.u8(static_cast<uint8_t>(m.number));
        w.text(m.name);
        break;
    case ProxyKind::ArchiveEntries:
        w.texts(m.texts);
        break;
    case ProxyKind::Header:
    case ProxyKind::OptHeader:
    case ProxyKind::Data:
        w.raw(m.bytes);
        break;
    case ProxyKind::GoodEOF:
    case ProxyKind::BadEOF:
    case ProxyKind::TapeClose:
    case ProxyKind::JobComplete:
        break;
    case ProxyKind::TapeRestore:
        w.texts(m.drives);
        w.texts(m.tapes);
        w.u32(static_cast<uint32_t>(m.sequences.size()));
        for (int64_t s : m.sequences)
            w.u64(static_cast<uint64_t>(s));
        w.u64(m.flags);
        w.u32(static_cast<uint32_t>(m.command));
        w.text(m.path);
        w.texts(m.tapeFilters);
        break;
    case ProxyKind::Hello:
    case ProxyKind::ItemDone:
        w.u32(m.number);
        break;
    case ProxyKind::FileStatus:
        w.text(m.name);
        w.u32(static_cast<uint32_t>(m.status));
        w.text(m.reason);
        w.u64(m.size);
        break;
    case ProxyKind::TapeMountRequest:
        w.text(m.barcode);
        break;
    case ProxyKind::TapeMountReply:
    case ProxyKind::TapeRestoreDone:
    case ProxyKind::JobCompleteAck:
        w.u32(static_cast<uint32_t>(m.status));
        w.text(m.reason);
        break;
    }
}

// Mirrors encodePayload field by field; && keeps the reads in wire order. On false the message may
// be partly filled. Bytes left over are not noticed here but by the caller through done().
bool decodePayload(ProxyMessage& m, Reader& r)
{
    switch (m.kind) {
    case ProxyKind::JobStart:
        return r.flag(m.unconditional) && r.flag(m.doNotOverwrite) && r.flag(m.whenExists) && r.text(m.mbrFlag) &&
               r.text(m.objectDiffFlag) && r.text(m.targetASP) && r.u64(m.restoreOptions) && r.u64(m.jobId);
    case ProxyKind::SourceFilters: {
        uint32_t n = 0;
        // Each filter is two strings, so it takes at least two 4-byte length prefixes.
        if (!r.count(n, 8))
            return false;
        m.filters.assign(n, {});
        for (auto& f : m.filters)
            if (!r.text(f.first) || !r.text(f.second))
                return false;
        return true;
    }
    case ProxyKind::PreHeader: {
        uint8_t k = 0;
        // One byte on the wire, limited to 0, 1 and 2; a larger value makes the whole frame
        // malformed.
        if (!r.u8(k) || k > 2)
            return false;
        m.number = k;
        return r.text(m.name);
    }
    case ProxyKind::ArchiveEntries:
        return r.texts(m.texts);
    case ProxyKind::Header:
    case ProxyKind::OptHeader:
    case ProxyKind::Data:
        r.rest(m.bytes);
        return true;
    case ProxyKind::GoodEOF:
    case ProxyKind::BadEOF:
    case ProxyKind::TapeClose:
    case ProxyKind::JobComplete:
        return true;
    case ProxyKind::TapeRestore: {
        if (!r.texts(m.drives) || !r.texts(m.tapes))
            return false;
        uint32_t n = 0;
        if (!r.count(n, 8))
            return false;
        m.sequences.assign(n, 0);
        for (auto& s : m.sequences) {
            uint64_t v = 0;
            if (!r.u64(v))
                return false;
            s = static_cast<int64_t>(v);
        }
        return r.u64(m.flags) && r.i32(m.command) && r.text(m.path) && r.texts(m.tapeFilters);
    }
    case ProxyKind::Hello:
    case ProxyKind::ItemDone:
        return r.u32(m.number);
    case ProxyKind::FileStatus:
        return r.text(m.name) && r.i32(m.status) && r.text(m.reason) && r.u64(m.size);
    case ProxyKind::TapeMountRequest:
        return r.text(m.barcode);
    case ProxyKind::TapeMountReply:
    case ProxyKind::TapeRestoreDone:
    case ProxyKind::JobCompleteAck:
        return r.i32(m.status) && r.text(m.reason);
    }
    return false;
}

// Reads exactly n bytes. 1 read, 0 end of input before the first byte,
// -1 failure or end of input within, -2 woken.
int readExact(int fd, uint8_t* p, size_t n, int wakeFd, std::string& error)
{
    size_t got = 0;
    while (got < n) {
        // With a wake descriptor the wait happens in poll, without a timeout, so that another
        // event can end it. A negative wakeFd skips this and blocks in read.
        if (wakeFd >= 0) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            int rc = ::poll(fds, 2, -1);
            if (rc < 0) {
                if (errno == EINTR)
                    continue;
                error = std::string("poll failed: ") + std::strerror(errno);
                return -1;
            }
            // Checked before the data, so a wake wins when both are ready. It can come after part
            // of the bytes were read, and those are not given back to the caller.
            if (fds[1].revents)
                return -2;
        }
        ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            error = std::string("read failed: ") + std::strerror(errno);
            return -1;
        }
        if (r == 0) {
            // Ending before the first byte is reported apart from ending in the middle, because
            // only the caller knows whether it stood at a frame boundary.
            if (got == 0)
                return 0;
            error = "connection ended within a frame";
            return -1;
        }
        got += static_cast<size_t>(r);
    }
    return 1;
}

} // namespace

bool ProxyKindKnown(uint32_t kind)
{
    // The two ranges of kind numbers accepted from the wire. A kind numbered outside them is
    // refused by both the read and the decode path, even if the switches handle it.
    return (kind >= 1 && kind <= 13) || (kind >= 32 && kind <= 37);
}

const char* ProxyKindName(ProxyKind kind)
{
    switch (kind) {
    case ProxyKind::JobStart: return "job start";
    case ProxyKind::SourceFilters: return "source filters";
    case ProxyKind::PreHeader: return "pre-header";
    case ProxyKind::ArchiveEntries: return "archive entries";
    case ProxyKind::Header: return "header";
    case ProxyKind::OptHeader: return "optional header";
    case ProxyKind::Data: return "data";
    case ProxyKind::GoodEOF: return "good end of file";
    case ProxyKind::BadEOF: return "bad end of file";
    case ProxyKind::TapeRestore: return "tape restore";
    case ProxyKind::TapeClose: return "tape close";
    case ProxyKind::JobComplete: return "job complete";
    case ProxyKind::TapeMountReply: return "tape-mount reply";
    case ProxyKind::Hello: return "hello";
    case ProxyKind::FileStatus: return "file status";
    case ProxyKind::TapeMountRequest: return "tape-mount request";
    case ProxyKind::TapeRestoreDone: return "tape restore done";
    case ProxyKind::JobCompleteAck: return "job complete answer";
    case ProxyKind::ItemDone: return "item done";
    }
    return "unknown";
}

std::vector<uint8_t> EncodeProxyMessage(const ProxyMessage& msg)
{
    Writer w;
    w.u32(static_cast<uint32_t>(msg.kind));
    // Holds the place of the payload length, which is known only once the payload is encoded.
    w.u32(0);
    encodePayload(msg, w);
    std::vector<uint8_t>& out = w.out();
    // The length leaves out the 8-byte head. A Hello frame is 12 bytes in all, so bytes 4 to 7
    // become 00 00 00 04.
    const uint32_t len = static_cast<uint32_t>(out.size() - 8);
    for (int i = 0; i < 4; ++i)
        out[4 + i] = static_cast<uint8_t>(len >> (24 - 8 * i));
    // out is a reference to the Writer's member, so without the move the whole buffer would be
    // copied.
    return std::move(out);
}

// Repeats the kind and size checks of ReadProxyMessage because it can also be called directly with
// a payload. On false, error is set and out may hold some of the fields.
bool DecodeProxyPayload(uint32_t kind, const uint8_t* data, size_t length, ProxyMessage& out, std::string& error)
{
    if (!ProxyKindKnown(kind)) {
        error = "unknown frame kind " + std::to_string(kind);
        return false;
    }
    if (length > kMaxProxyPayload) {
        error = "frame of " + std::to_string(length) + " bytes is over the limit";
        return false;
    }
    // Clears whatever an earlier message left in out, since decoding sets only the fields of the
    // new kind.
    out = ProxyMessage();
    out.kind = static_cast<ProxyKind>(kind);
    Reader r(data, length);
    if (!decodePayload(out, r) || !r.done()) {
        error = std::string("malformed ") + ProxyKindName(out.kind) + " frame of " + std::to_string(length) +
                " bytes";
        return false;
    }
    return true;
}

// Sends one whole frame, or returns false with the reason in errno. A false return may follow a
// partly sent frame.
bool WriteProxyMessage(int fd, const ProxyMessage& msg)
{
    const std::vector<uint8_t> frame = EncodeProxyMessage(msg);
    // Checked before the first byte is sent, so an oversized message leaves the stream untouched.
    if (frame.size() - 8 > kMaxProxyPayload) {
        errno = EMSGSIZE;
        return false;
    }
    // A peer that went away must be an error for the writer, not a SIGPIPE
    // that ends whichever process wrote.
    const uint8_t* p = frame.data();
    size_t left = frame.size();
    while (left > 0) {
        const ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // send works only on sockets, so other descriptors, such as pipes, get the frame
            // through FsrWriteAll. This is taken only while nothing has been sent, as the fallback
            // writes the frame from its start.
            if (errno == ENOTSOCK && p == frame.data())
                return FsrWriteAll(fd, frame.data(), frame.size());
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Blocks until one frame has arrived. Closed means the peer ended between frames; an end anywhere
// inside one is an Error with the reason set. Interrupted means wakeFd became ready, possibly part
// way through a frame.
ProxyReadResult ReadProxyMessage(int fd, ProxyMessage& out, std::string& error, int wakeFd)
{
    uint8_t head[8];
    int rc = readExact(fd, head, sizeof head, wakeFd, error);
    if (rc == 0)
        return ProxyReadResult::Closed;
    if (rc == -2)
        return ProxyReadResult::Interrupted;
    if (rc < 0)
        return ProxyReadResult::Error;
    const uint32_t kind = (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) | head[3];
    const uint32_t len = (uint32_t(head[4]) << 24) | (uint32_t(head[5]) << 16) | (uint32_t(head[6]) << 8) | head[7];
    // Refused before anything is allocated for it.
    if (!ProxyKindKnown(kind)) {
        error = "unknown frame kind " + std::to_string(kind);
        return ProxyReadResult::Error;
    }
    if (len > kMaxProxyPayload) {
        error = "frame of " + std::to_string(len) + " bytes is over the limit";
        return ProxyReadResult::Error;
    }
    std::vector<uint8_t> payload(len);
    if (len > 0) {
        rc = readExact(fd, payload.data(), len, wakeFd, error);
        if (rc == -2)
            return ProxyReadResult::Interrupted;
        if (rc <= 0) {
            // readExact leaves error empty-handed here: it saw a plain end of input, but the head
            // has already been read, so the frame is cut short.
            if (rc == 0)
                error = "connection ended within a frame";
            return ProxyReadResult::Error;
        }
    }
    return DecodeProxyPayload(kind, payload.data(), payload.size(), out, error) ? ProxyReadResult::Ok
                                                                               : ProxyReadResult::Error;
}
