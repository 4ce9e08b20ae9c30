/*
 * Holds a message as numbered fields, each an integer, a string or a nested message, and turns
 * that tree into bytes or prefixed hex text and back. encode() and decode() mirror each other and
 * must change together; both unserialize calls end in decode() and accept input only when it is
 * used up exactly. The functions at the end cut a serialized message into pieces with a small
 * header and put them together again, strictly in order.
 */
#include "platform/messaging/CNMessageBase.h"

#include "common/FdText.h"

#include <algorithm>
#include <cstring>

namespace {

// The outermost message is depth 0, so 16 levels of nesting below it decode and a 17th is refused.
// This bounds the recursion that input can cause.
constexpr int kMaxDepth = 16;
constexpr char kTextPrefix[] = "CNM1:";
// The largest total a piece may announce, 16777216 bytes; the collator refuses more before storing
// any of it.
constexpr uint32_t kMaxIndexMessage = 16u * 1024 * 1024;

// Most significant byte first on any host: 0x01020304 is written as 01 02 03 04.
void put32(std::vector<unsigned char>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(v >> shift));
}

void put64(std::vector<unsigned char>& out, uint64_t v)
{
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(v >> shift));
}

// Moves p and left only when it succeeds.
bool get32(const unsigned char*& p, size_t& left, uint32_t& v)
{
    if (left < 4)
        return false;
    // The casts come before the shifts because a byte of 0x80 or more, promoted to int, would not
    // fit after a shift by 24.
    v = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    p += 4;
    left -= 4;
    return true;
}

// May have consumed the high half when it fails; decode() gives up then, so the cursor is not used
// again.
bool get64(const unsigned char*& p, size_t& left, uint64_t& v)
{
    uint32_t hi, lo;
    if (!get32(p, left, hi) || !get32(p, left, lo))
        return false;
    v = (uint64_t(hi) << 32) | lo;
    return true;
}

}  // namespace

CNMessageBase::CNMessageBase(const CNMessageBase& other) : m_family(other.m_family), m_type(other.m_type)
{
    *this = other;
}

CNMessageBase& CNMessageBase::operator=(const CNMessageBase& other)
{
    // Without this test the clear() below would empty the very fields to be copied.
    if (this == &other)
        return *this;
    m_family = other.m_family;
    m_type = other.m_type;
    m_fields.clear();
    for (const auto& [number, value] : other.m_fields) {
        Value& v = m_fields[number];
        v.kind = value.kind;
        v.number = value.number;
        v.text = value.text;
        // Copies nested messages through the copy constructor, level by level, so the two trees
        // share no objects.
        if (value.object)
            v.object = std::make_unique<CNMessageBase>(*value.object);
    }
    return *this;
}

// Writes family, type and field count in 4 bytes each, then for each field its number (4), its
// kind (1) and its value: 8 bytes for an integer, a 4-byte length and the bytes for the rest. A
// message whose only field is the string "ab" takes 12 + 5 + 4 + 2 = 23 bytes.
void CNMessageBase::encode(std::vector<unsigned char>& out) const
{
    put32(out, static_cast<uint32_t>(m_family));
    put32(out, static_cast<uint32_t>(m_type));
    put32(out, static_cast<uint32_t>(m_fields.size()));
    for (const auto& [number, value] : m_fields) {
        put32(out, static_cast<uint32_t>(number));
        out.push_back(value.kind);
        switch (value.kind) {
        case 1:
            put64(out, static_cast<uint64_t>(value.number));
            break;
        case 2:
            put32(out, static_cast<uint32_t>(value.text.size()));
            out.insert(out.end(), value.text.begin(), value.text.end());
            break;
        case 3: {
            // Encoded apart first, because the length has to stand before the nested bytes.
            std::vector<unsigned char> inner;
            value.object->encode(inner);
            put32(out, static_cast<uint32_t>(inner.size()));
            out.insert(out.end(), inner.begin(), inner.end());
            break;
        }
        default:
            break;
        }
    }
}

// Reads one message and leaves p and left just after it. On false the fields read so far remain;
// unserializeBinary() clears them.
bool CNMessageBase::decode(const unsigned char*& p, size_t& left, int depth)
{
    if (depth > kMaxDepth)
        return false;
    uint32_t family, type, count;
    if (!get32(p, left, family) || !get32(p, left, type) || !get32(p, left, count))
        return false;
    m_family = static_cast<int>(family);
    m_type = static_cast<int>(type);
    m_fields.clear();
    // Every field takes at least 5 bytes; a larger count cannot be honest.
    if (count > left / 5)
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t number;
        if (!get32(p, left, number) || left < 1)
            return false;
        uint8_t kind = *p++;
        --left;
        // A repeated number is refused, so a later value cannot silently replace an earlier one.
        if (m_fields.count(static_cast<int>(number)))
            return false;
        Value v;
        v.kind = kind;
        if (kind == 1) {
            uint64_t n;
            if (!get64(p, left, n))
                return false;
            v.number = static_cast<int64_t>(n);
        } else if (kind == 2 || kind == 3) {
            uint32_t len;
            if (!get32(p, left, len) || len > left)
                return false;
            if (kind == 2) {
                v.text.assign(reinterpret_cast<const char*>(p), len);
            } else {
                v.object = std::make_unique<CNMessageBase>();
                const unsigned char* inner = p;
                // The nested message gets its own cursor over exactly len bytes: it cannot read
                // into the next field, and bytes it leaves over make the whole decode fail.
                size_t innerLeft = len;
                if (!v.object->decode(inner, innerLeft, depth + 1) || innerLeft != 0)
                    return false;
            }
            p += len;
            left -= len;
        } else {
            // The length of an unknown kind cannot be told, so the field cannot be skipped.
            return false;
        }
        m_fields[static_cast<int>(number)] = std::move(v);
    }
    return true;
}

bool CNMessageBase::unserializeBinary(const void* data, size_t length)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    size_t left = length;
    if (data == nullptr || !decode(p, left, 0) || left != 0) {
        m_fields.clear();
        return false;
    }
    return true;
}

bool CNMessageBase::unserialize(const std::string& text)
{
    const size_t prefix = sizeof kTextPrefix - 1;
    // Text shorter than the prefix fails the comparison, so the subtraction after it cannot wrap.
    // An even number of digits keeps text[i + 1] in range below.
    if (text.compare(0, prefix, kTextPrefix) != 0 || (text.size() - prefix) % 2 != 0) {
        m_fields.clear();
        return false;
    }
    std::vector<unsigned char> bytes;
    bytes.reserve((text.size() - prefix) / 2);
    for (size_t i = prefix; i < text.size(); i += 2) {
        int hi = FsrHexDigit(text[i]), lo = FsrHexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) {
            m_fields.clear();
            return false;
        }
        bytes.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    // The prefix alone gives no bytes and fails here, as even a message without fields takes 12.
    return unserializeBinary(bytes.data(), bytes.size());
}

std::vector<unsigned char> CNMessageBase::serializeBinary() const
{
    std::vector<unsigned char> out;
    encode(out);
    return out;
}

std::string CNMessageBase::serialize() const
{
    static const char digits[] = "0123456789abcdef";
    std::string text = kTextPrefix;
    for (unsigned char b : serializeBinary()) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

bool CNMessageBase::isSet(int field, uint32_t, uint32_t) const { return m_fields.count(field) != 0; }

// Creates only when the field is absent; a field of another kind gives null even with create set.
// family and type matter only for a new object, and an existing one is not compared with them.
CNMessageBase* CNMessageBase::getObjectAccessor(bool, bool create, int field, int, uint32_t, uint32_t, int family,
                                                int type)
{
    auto it = m_fields.find(field);
    if (it == m_fields.end()) {
        if (!create)
            return nullptr;
        return &setObject(field, family, type);
    }
    return it->second.kind == 3 ? it->second.object.get() : nullptr;
}

int64_t CNMessageBase::getint64(int field, uint32_t, uint32_t) const
{
    auto it = m_fields.find(field);
    // An absent field and one of another kind both read as 0; isSet() tells an absent field from a
    // stored 0.
    return it != m_fields.end() && it->second.kind == 1 ? it->second.number : 0;
}

std::string CNMessageBase::getstring(int field, int, uint32_t, uint32_t) const
{
    auto it = m_fields.find(field);
    return it != m_fields.end() && it->second.kind == 2 ? it->second.text : std::string();
}

void CNMessageBase::setint64(int field, int64_t value)
{
    Value v;
    v.kind = 1;
    v.number = value;
    m_fields[field] = std::move(v);
}

void CNMessageBase::setstring(int field, const std::string& value)
{
    Value v;
    v.kind = 2;
    v.text = value;
    m_fields[field] = std::move(v);
}

CNMessageBase& CNMessageBase::setObject(int field, int family, int type)
{
    Value v;
    v.kind = 3;
    v.object = std::make_unique<CNMessageBase>(family, type);
    // Taken before the move: moving the Value hands over the pointer and leaves the object where
    // it is. The reference returned ends when this field is set again.
    CNMessageBase* inner = v.object.get();
    m_fields[field] = std::move(v);
    return *inner;
}

// ---- index-header pieces ----

std::vector<std::vector<unsigned char>> FsrBuildIndexHeaderPayloads(const CNMessageBase& message, size_t maxPiece)
{
    const std::vector<unsigned char> bytes = message.serializeBinary();
    // A piece size of 0 would never advance offset.
    if (maxPiece == 0)
        maxPiece = 1;
    std::vector<std::vector<unsigned char>> pieces;
    size_t offset = 0;
    // 25 bytes with maxPiece 10 give pieces at offsets 0, 10 and 20 carrying 10, 10 and 5 bytes.
    // Each also has a 12-byte header, which maxPiece does not count.
    do {
        size_t n = std::min(maxPiece, bytes.size() - offset);
        std::vector<unsigned char> piece = {'I', 'D', 'X', '1'};
        put32(piece, static_cast<uint32_t>(bytes.size()));
        put32(piece, static_cast<uint32_t>(offset));
        piece.insert(piece.end(), bytes.begin() + static_cast<long>(offset),
                     bytes.begin() + static_cast<long>(offset + n));
        pieces.push_back(std::move(piece));
        offset += n;
    } while (offset < bytes.size());
    return pieces;
}

void FsrIndexHeaderCollator::reset()
{
    m_bytes.clear();
    m_total = 0;
    m_open = false;
}

// Returns 1 while more pieces are due, 0 when the message is complete and -1 for a refused piece,
// which also discards what was collected.
int FsrIndexHeaderCollator::add(const void* payload, size_t length)
{
    const unsigned char* p = static_cast<const unsigned char*>(payload);
    size_t left = length;
    uint32_t total, offset;
    if (p == nullptr || left < 12 || std::memcmp(p, "IDX1", 4) != 0) {
        reset();
        return -1;
    }
    p += 4;
    left -= 4;
    get32(p, left, total);
    get32(p, left, offset);
    // A piece at offset 0 begins a new message and drops an unfinished one.
    if (offset == 0)
        reset();
    // The offset must equal the number of bytes already held, so gaps, repeats and swapped pieces
    // are refused. Testing offset > total first keeps total - offset from wrapping.
    if (total > kMaxIndexMessage || offset > total || (m_open && total != m_total) || offset != m_bytes.size() ||
        left > total - offset) {
        reset();
        return -1;
    }
    m_open = true;
    m_total = total;
    m_bytes.insert(m_bytes.end(), p, p + left);
    if (m_bytes.size() < m_total)
        return 1;
    // The bytes stay in m_bytes after completion, until a reset or the next piece at offset 0.
    m_open = false;
    return 0;
}
