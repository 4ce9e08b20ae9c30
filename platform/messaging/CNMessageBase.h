#pragma once
// Messages of the backup product's message framework, as this installation
// writes them: a message has a family and a type and holds numbered fields,
// each a signed 64-bit number, a text or a nested message. A field is named
// by its number; the identifying constants the callers pass along with it
// are accepted for their sake and not checked.
//
// Binary form (all numbers big-endian):
//   message := u32 family, u32 type, u32 field count, field*
//   field   := u32 number, u8 kind, value
//   value   := kind 1: i64 | kind 2: u32 length, bytes | kind 3: u32 length, message
// A field number appears at most once. Text form: "CNM1:" and the binary
// form in lower-case hexadecimal (safe inside a reserved string).
//
// Parsing checks every length against the bytes present and limits nesting,
// so damaged input is refused, never over-read.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CNMessageBase {
public:
    CNMessageBase(int family = 0, int type = 0) : m_family(family), m_type(type) {}
    CNMessageBase(const CNMessageBase& other);
    CNMessageBase& operator=(const CNMessageBase& other);
    ~CNMessageBase() = default;

    int family() const { return m_family; }
    int type() const { return m_type; }

    // Replaces the content; false (content emptied) when the text is not a
    // message.
    bool unserialize(const std::string& text);
    bool unserializeBinary(const void* data, size_t length);
    std::string serialize() const;
    std::vector<unsigned char> serializeBinary() const;

    bool isSet(int field, uint32_t id1 = 0, uint32_t id2 = 0) const;
    // The nested message of a field, or null when the field is missing or
    // holds no message. With create, a missing field gets an empty message
    // of the given family and type.
    CNMessageBase* getObjectAccessor(bool readOnly, bool create, int field, int kind, uint32_t id1, uint32_t id2,
                                     int family, int type);
    // 0 when the field is missing or not a number.
    int64_t getint64(int field, uint32_t id1 = 0, uint32_t id2 = 0) const;
    // "" when the field is missing or not a text.
    std::string getstring(int field, int kind = 0, uint32_t id1 = 0, uint32_t id2 = 0) const;

    void setint64(int field, int64_t value);
    void setstring(int field, const std::string& value);
    // The nested message of the field, made empty first.
    CNMessageBase& setObject(int field, int family, int type);

private:
    struct Value {
        uint8_t kind = 0; // 1 number, 2 text, 3 message
        int64_t number = 0;
        std::string text;
        std::unique_ptr<CNMessageBase> object;
    };

    void encode(std::vector<unsigned char>& out) const;
    bool decode(const unsigned char*& p, size_t& left, int depth);

    int m_family;
    int m_type;
    std::map<int, Value> m_fields;
};

// Index metadata of an item (the payload of PL_FS_INDEX_HDR buffers): the
// message family and type, and the field that carries the real path of an
// item whose name does not fit its file header (field 22, a message whose
// text field 1 is the path).
enum : int {
    FSR_IDXMETA_FAMILY = 0x65,
    FSR_IDXMETA_TYPE = 0x5d,
    FSR_IDXMETA_LONG_PATH_FIELD = 22,
    FSR_IDXMETA_LONG_PATH_TYPE = 0x22,
    FSR_IDXMETA_LONG_PATH_TEXT_FIELD = 1,
};

// A serialised message may span several PL_FS_INDEX_HDR buffers. Each
// payload is a piece: "IDX1", u32 total length, u32 offset of the piece,
// then the piece's bytes (big-endian numbers).
std::vector<std::vector<unsigned char>> FsrBuildIndexHeaderPayloads(const CNMessageBase& message,
                                                                     size_t maxPiece);

// Collects the pieces of one message, in order.
class FsrIndexHeaderCollator {
public:
    // 0: the message is whole (message() holds it); 1: more pieces are
    // awaited; -1: the piece does not continue the message (the collator
    // starts over).
    int add(const void* payload, size_t length);
    const std::vector<unsigned char>& message() const { return m_bytes; }
    void reset();

private:
    std::vector<unsigned char> m_bytes;
    uint32_t m_total = 0;
    bool m_open = false;
};
