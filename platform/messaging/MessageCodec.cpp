/*
 * Translates records between their memory layout and a big-endian network form, driven by tables
 * instead of code per message. shapeFor() maps a message code to a Shape, which lists the record's
 * fields with their offsets; encodeShape() and decodeShape() walk that list in the same order, so
 * one table entry defines both directions. Pointers do not travel: texts and arrays are written in
 * place, and decoding rebuilds them in blocks owned by the ZbDecodedMessage. Codes without a Shape
 * carry either raw bytes or nothing.
 */
#include "platform/messaging/MessageCodec.h"

#include "common/FsrMessageCodes.h"
#include "common/FsrRecords.h"

#include <endian.h>

#include <cstring>

// The block belongs to the message, so pointers stored in a decoded record are valid only as long
// as the message keeps its blocks. A request for 0 bytes still yields a pointer that is not null.
void* ZbDecodedMessage::allocate(size_t bytes)
{
    // value-initialised: decoded records start zeroed
    m_blocks.emplace_back(new unsigned char[bytes ? bytes : 1]());
    return m_blocks.back().get();
}

namespace {

enum class FK : uint8_t { U64, U32, Text, Array };

struct Shape;
// Says where a field lies in the memory record. elem and countOffset matter for arrays alone: the
// Shape of one element, and the offset of the 32-bit count in the same record.
struct Field {
    FK kind;
    uint32_t offset;
    const Shape* elem = nullptr;
    uint32_t countOffset = 0;
};
// The order of fields is the order on the wire, so changing it changes the protocol. size is the
// size in memory, padding included, and also the step from one array element to the next.
struct Shape {
    uint32_t size;
    std::vector<Field> fields;
    // Smallest number of bytes one record can take on the wire: a text needs at least its 4-byte
    // length, and an array adds nothing because its count is a field of its own. For kSeek this is
    // four times 8 plus 4, so 36, although the record takes 40 bytes in memory.
    size_t minEncoded() const
    {
        size_t n = 0;
        for (const Field& f : fields)
            n += f.kind == FK::U64 ? 8 : f.kind == FK::Array ? 0 : 4;
        return n;
    }
};

Field u64(uint32_t off) { return {FK::U64, off}; }
Field u32(uint32_t off) { return {FK::U32, off}; }
Field text(uint32_t off) { return {FK::Text, off}; }
// The count must be listed as a u32 field before the array, because decoding reads it back from
// the partly filled record.
Field array(uint32_t off, const Shape* elem, uint32_t countOff) { return {FK::Array, off, elem, countOff}; }

// For records made of 64-bit numbers alone; size must be a multiple of 8. plain64(40) lists
// offsets 0, 8, 16, 24 and 32.
Shape plain64(uint32_t size)
{
    Shape s{size, {}};
    for (uint32_t off = 0; off < size; off += 8)
        s.fields.push_back(u64(off));
    return s;
}

#define OFF(type, field) static_cast<uint32_t>(offsetof(type, field))

// The literal offsets and sizes assume 8-byte pointers: a text at 24 is followed by the next field
// at 32. They have to match the structs in FsrRecords.h, since records are read and written
// through them.
const Shape kSeek{40, {u64(0), u64(8), u64(16), text(OFF(FSRSeekArchive, name)), u64(32)}};
// The count is sent once, followed directly by the elements. Two kSeek entries with null names
// take 4 + 2 * 36 = 76 bytes.
const Shape kSeekArray{16, {u32(0), array(OFF(FSRSeekArchiveArray, entries), &kSeek, 0)}};
const Shape kSeek10{80, {u64(0), u64(8), u64(16), text(24), u64(32), text(40), u64(48), u64(56), text(64), u64(72)}};
const Shape kSeek10Array{16, {u32(0), array(8, &kSeek10, 0)}};
const Shape kSeek10V2{104, {u64(0), u64(8), u64(16), text(24), u64(32), text(40), u64(48), u64(56), text(64),
                            u64(72), u64(80), u64(88), u64(96)}};
const Shape kSeek10V2Array{16, {u32(0), array(8, &kSeek10V2, 0)}};
const Shape kInitData{176, {u64(0), u64(8), u64(16), u64(24), u64(32), u64(40), u64(48), u64(56), u64(64),
                            text(72), text(80), text(88), u64(96), text(104), text(112), text(120), text(128),
                            u64(136), u64(144), u64(152), u64(160), text(168)}};
const Shape kInitDataVer2 = plain64(64);
const Shape kSetParams{32, {text(0), u64(8), u64(16), u64(24)}};
const Shape kSrcPath{24, {u64(0), u64(8), text(16)}};
const Shape kDestPath{24, {u64(0), u64(8), text(16)}};
const Shape kArchiveFileId = plain64(40);
const Shape kOpenArchive = plain64(88);
const Shape kPreOpenArchive{32, {u32(0), text(8), u64(16), u64(24)}};
const Shape kSnapSrcPath{80, {u64(0), u64(8), u64(16), u64(24), u64(32), text(40), u64(48), u64(56), u64(64),
                              u64(72)}};
const Shape kSnapSrcPathArray{32, {u64(0), u64(8), u32(16), array(24, &kSnapSrcPath, 16)}};
const Shape kMetaDataFolder{24, {u64(0), u64(8), text(16)}};
const Shape kErrorReport{80, {u64(0), u64(8), u64(16), u64(24), u64(32), u64(40), u64(48), u64(56), text(64),
                              u64(72)}};
const Shape kRestoreItem{56, {u64(0), text(8), u64(16), u64(24), u64(32), u64(40), u64(48)}};
// The last field is 4 bytes at offset 72 in an 80-byte record. The 4 bytes after it are not sent
// and are zero in a decoded record.
const Shape kProgress59{80, {u64(0), u64(8), text(16), u64(24), u64(32), u64(40), u64(48), u64(56), u64(64),
                             u32(72)}};
const Shape kProgress1114{120, {u64(0), u64(8), text(16), u64(24), u64(32), u64(40), u64(48), u64(56), u64(64),
                                u32(72), u64(80), u64(88), u64(96), u64(104), u64(112)}};
const Shape kProbeRstHead = plain64(48);
const Shape kArchiveId = plain64(16);
const Shape kArchFileIdArray{16, {u32(0), array(8, &kArchiveFileId, 0)}};
const Shape kVSRestoreInfo{24, {u64(0), text(8), text(16)}};
const Shape kVSRestoreEnd = plain64(8);
const Shape kDistributedTaskId{4, {u32(0)}};

static_assert(sizeof(FSRSeekArchive_10_V2) == 104 && sizeof(FSRSnapSrcPathArray) == 32);
#undef OFF

// Record is translated field by field, Raw is copied byte for byte without any change of byte
// order, and None has no body.
enum class Kind { None, Record, Raw };
struct MessageShape {
    Kind kind;
    const Shape* shape;
    size_t rawMin;
};

// The single place that ties a code to its layout, used by Encode(), Decode() and RecordSizeFor().
// A new message with a body needs a case here; otherwise it is treated as having none.
MessageShape shapeFor(uint64_t code, bool* known)
{
    *known = true;
    switch (code) {
    case FSR_MSG_INIT_DATA: return {Kind::Record, &kInitData, 0};
    case FSR_MSG_OPEN_ARCHIVE: return {Kind::Record, &kOpenArchive, 0};
    case FSR_MSG_SRC_PATH: return {Kind::Record, &kSrcPath, 0};
    case FSR_MSG_SET_PARAMS: return {Kind::Record, &kSetParams, 0};
    case FSR_MSG_RESTORE_ITEM: return {Kind::Record, &kRestoreItem, 0};
    case FSR_MSG_DEST_PATH: return {Kind::Record, &kDestPath, 0};
    case FSR_MSG_ARCHIVE_ID: return {Kind::Record, &kArchiveId, 0};
    // rawMin is the least length accepted, so a receiver can count on the fixed part being there.
    case FSR_MSG_OPEN_CHUNK: return {Kind::Raw, nullptr, FSR_LEN_OPEN_CHUNK_FIXED};
    case FSR_MSG_PROGRESS_REPORT_5_9: return {Kind::Record, &kProgress59, 0};
    case FSR_MSG_ARCHFILES_ENDING_IN_CHUNK: return {Kind::Record, &kArchFileIdArray, 0};
    case FSR_MSG_ERROR_REPORT_7_0:
    case FSR_MSG_ERROR_REPORT: return {Kind::Record, &kErrorReport, 0};
    case FSR_MSG_PROGRESS_REPORT_11_14: return {Kind::Record, &kProgress1114, 0};
    case FSR_GET_META_DATA_FOLDER:
    case FSR_META_DATA_FOLDER: return {Kind::Record, &kMetaDataFolder, 0};
    case FSR_JOB_START:
    case FSR_JOB_END: return {Kind::Raw, nullptr, 0};
    case FSR_MSG_PRE_OPEN_ARCHIVE: return {Kind::Record, &kPreOpenArchive, 0};
    case FSR_MSG_SNAP_SRC_PATH: return {Kind::Record, &kSnapSrcPath, 0};
    case FSR_MSG_SNAP_SRC_PATH_ARRAY: return {Kind::Record, &kSnapSrcPathArray, 0};
    case FSR_MSG_RESTORE_VSRESTORE_END: return {Kind::Record, &kVSRestoreEnd, 0};
    case FSR_MSG_RESTORE_VSRESTOREINFO2: return {Kind::Record, &kVSRestoreInfo, 0};
    case FSR_MSG_NAS_SEEK_ARCHIVE:
    case FSR_MSG_SEEK_TO_OFFSET: return {Kind::Record, &kSeekArray, 0};
    case FSR_MSG_INIT_DATA_VER2: return {Kind::Record, &kInitDataVer2, 0};
    case FSR_MSG_SEEK_TO_OFFSET_10: return {Kind::Record, &kSeek10Array, 0};
    case FSR_MSG_PROBE_RST_HEAD: return {Kind::Record, &kProbeRstHead, 0};
    case FSR_MSG_DISTRIBUTED_TASKID: return {Kind::Record, &kDistributedTaskId, 0};
    case FSR_MSG_SEEK_TO_OFFSET_10_V2: return {Kind::Record, &kSeek10V2Array, 0};
    default:
        *known = FsrIsKnownMessageCode(code);
        return {Kind::None, nullptr, 0};
    }
}

using ZbMessageCodec::Result;

void put32(std::vector<unsigned char>& out, uint32_t v)
{
    v = htobe32(v);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&v);
    out.insert(out.end(), p, p + 4);
}
void put64(std::vector<unsigned char>& out, uint64_t v)
{
    v = htobe64(v);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&v);
    out.insert(out.end(), p, p + 8);
}

// Appends the record to out. Fields are copied with memcpy, so the record needs no particular
// alignment. On failure out may hold a partial encoding, which the caller must throw away.
Result encodeShape(const Shape& shape, const unsigned char* rec, std::vector<unsigned char>& out)
{
    for (const Field& f : shape.fields) {
        switch (f.kind) {
        case FK::U64: {
            uint64_t v;
            std::memcpy(&v, rec + f.offset, 8);
            put64(out, v);
            break;
        }
        case FK::U32: {
            uint32_t v;
            std::memcpy(&v, rec + f.offset, 4);
            put32(out, v);
            break;
        }
        case FK::Text: {
            const char* s;
            std::memcpy(&s, rec + f.offset, sizeof s);
            if (s == nullptr) {
                // A null text is marked by this length and has no bytes after it, which keeps it
                // apart from the empty text with length 0.
                put32(out, 0xFFFFFFFFu);
                break;
            }
            size_t n = std::strlen(s);
            if (n >= ZB_MAX_FRAME_BODY)
                return Result::Oversized;
            put32(out, static_cast<uint32_t>(n));
            out.insert(out.end(), s, s + n);
            break;
        }
        case FK::Array: {
            const unsigned char* elems;
            uint32_t count;
            std::memcpy(&elems, rec + f.offset, sizeof elems);
            std::memcpy(&count, rec + f.countOffset, 4);
            // With a count of 0 nothing is written and the pointer is not looked at, so it may be
            // null; with a larger count a null pointer is refused.
            if (count == 0)
                break;
            if (elems == nullptr)
                return Result::Malformed;
            for (uint32_t i = 0; i < count; ++i) {
                // The cast to size_t makes the element offset a 64-bit product. Nested arrays work
                // through the same recursion.
                Result r = encodeShape(*f.elem, elems + static_cast<size_t>(i) * f.elem->size, out);
                if (r != Result::Ok)
                    return r;
            }
            break;
        }
        }
        // Checked after each field, and inside each element through the recursion, so a long array
        // stops soon after crossing the limit instead of being built to its end.
        if (out.size() > ZB_MAX_FRAME_BODY)
            return Result::Oversized;
    }
    return Result::Ok;
}

// Cursor over the received bytes. take() copies all n bytes or, when fewer are left, nothing, and
// then leaves the position unchanged.
struct Reader {
    const unsigned char* p;
    size_t left;
    bool take(void* dst, size_t n)
    {
        if (n > left)
            return false;
        std::memcpy(dst, p, n);
        p += n;
        left -= n;
        return true;
    }
};

// Fills rec, which must be zeroed and shape.size bytes long. Texts and array elements get blocks
// from msg, so after a failure they are freed together with it.
Result decodeShape(const Shape& shape, Reader& in, unsigned char* rec, ZbDecodedMessage& msg)
{
    for (const Field& f : shape.fields) {
        switch (f.kind) {
        case FK::U64: {
            uint64_t v;
            if (!in.take(&v, 8))
                return Result::Short;
            v = be64toh(v);
            std::memcpy(rec + f.offset, &v, 8);
            break;
        }
        case FK::U32: {
            uint32_t v;
            if (!in.take(&v, 4))
                return Result::Short;
            v = be32toh(v);
            std::memcpy(rec + f.offset, &v, 4);
            break;
        }
        case FK::Text: {
            uint32_t n;
            if (!in.take(&n, 4))
                return Result::Short;
            n = be32toh(n);
            char* s = nullptr;
            if (n != 0xFFFFFFFFu) {
                // The length is compared with the bytes present before anything is allocated, so a
                // false length cannot claim a large block.
                if (n > in.left)
                    return Result::Short;
                // The extra byte stays zero from allocate() and ends the string.
                s = static_cast<char*>(msg.allocate(static_cast<size_t>(n) + 1));
                in.take(s, n);
            }
            std::memcpy(rec + f.offset, &s, sizeof s);
            break;
        }
        case FK::Array: {
            uint32_t count;
            // Already in host byte order: the count field came earlier in the list and was stored
            // in rec by the U32 case.
            std::memcpy(&count, rec + f.countOffset, 4);
            unsigned char* elems = nullptr;
            if (count > 0) {
                // Refuse a count the remaining bytes cannot possibly hold before
                // allocating anything for it.
                size_t minEach = f.elem->minEncoded();
                // Dividing avoids the overflow a multiplication could bring. With 100 bytes left
                // and at least 36 per element, 100 / 36 gives 2, so a count of 3 is refused.
                if (minEach == 0 || count > in.left / minEach)
                    return Result::Short;
                elems = static_cast<unsigned char*>(msg.allocate(static_cast<size_t>(count) * f.elem->size));
                for (uint32_t i = 0; i < count; ++i) {
                    Result r = decodeShape(*f.elem, in, elems + static_cast<size_t>(i) * f.elem->size, msg);
                    if (r != Result::Ok)
                        return r;
                }
            }
            std::memcpy(rec + f.offset, &elems, sizeof elems);
            break;
        }
        }
    }
    return Result::Ok;
}

}  // namespace

namespace ZbMessageCodec {

const char* ResultName(Result r)
{
    switch (r) {
    case Result::Ok: return "ok";
    case Result::UnknownCode: return "unknown message code";
    case Result::Short: return "short record";
    case Result::Oversized: return "oversized record";
    case Result::Malformed: return "malformed record";
    case Result::NoRecord: return "record missing";
    }
    return "?";
}

// For a raw code the size is 0 and variable is true; for a code without a body the size is 0 and
// variable is false. An unknown code gives the same outputs as the latter, so the return value has
// to be checked.
bool RecordSizeFor(uint64_t code, size_t* size, bool* variable)
{
    bool known;
    MessageShape ms = shapeFor(code, &known);
    *size = ms.kind == Kind::Record ? ms.shape->size : 0;
    *variable = ms.kind == Kind::Raw;
    return known;
}

// For a Record code the table decides how many bytes are read, not length, so the caller must pass
// a complete record of that code. For a code without a body, record and length are ignored.
Result Encode(uint64_t code, const void* record, size_t length, std::vector<unsigned char>& body)
{
    body.clear();
    bool known;
    MessageShape ms = shapeFor(code, &known);
    if (!known)
        return Result::UnknownCode;
    switch (ms.kind) {
    case Kind::None:
        return Result::Ok;
    case Kind::Raw:
        if (length < ms.rawMin)
            return Result::Short;
        if (length > ZB_MAX_FRAME_BODY)
            return Result::Oversized;
        if (length && record == nullptr)
            return Result::NoRecord;
        body.assign(static_cast<const unsigned char*>(record), static_cast<const unsigned char*>(record) + length);
        return Result::Ok;
    case Kind::Record:
        if (record == nullptr)
            return Result::NoRecord;
        return encodeShape(*ms.shape, static_cast<const unsigned char*>(record), body);
    }
    return Result::Malformed;
}

// The record is set in out only on success, so after any other result out must not be used as a
// message.
Result Decode(uint64_t code, const unsigned char* body, size_t length, ZbDecodedMessage& out)
{
    bool known;
    MessageShape ms = shapeFor(code, &known);
    if (!known)
        return Result::UnknownCode;
    if (length > ZB_MAX_FRAME_BODY)
        return Result::Oversized;
    switch (ms.kind) {
    case Kind::None:
        // Bytes after a message that carries none mean the two sides disagree about the code, so
        // they are refused, not skipped.
        if (length != 0)
            return Result::Oversized;
        out.setRecord(nullptr, 0);
        return Result::Ok;
    case Kind::Raw: {
        if (length < ms.rawMin)
            return Result::Short;
        void* rec = out.allocate(length);
        if (length)
            std::memcpy(rec, body, length);
        out.setRecord(rec, length);
        return Result::Ok;
    }
    case Kind::Record: {
        auto* rec = static_cast<unsigned char*>(out.allocate(ms.shape->size));
        Reader in{body, length};
        Result r = decodeShape(*ms.shape, in, rec, out);
        if (r != Result::Ok)
            return r;
        // Left-over bytes are refused for the same reason: the body must match the Shape exactly.
        if (in.left != 0)
            return Result::Oversized;
        out.setRecord(rec, ms.shape->size);
        return Result::Ok;
    }
    }
    return Result::Malformed;
}

}  // namespace ZbMessageCodec
