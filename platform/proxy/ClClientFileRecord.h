#pragma once
// Client-file records: the data of an item backed up from an OpenVMS client
// is not the file's bytes but a sequence of records, each a piece of the
// file's contents; the file is the concatenation of the records' data.
//
// Framing, as the archive carries it (one item's data buffers, back to back):
//
//   record := length (u16, big-endian) , payload (length bytes)
//
// A record of length 0 is allowed and adds nothing. Records run across the
// buffer boundaries of the stream as they please: a length field or a payload
// cut by a boundary is completed from the following buffer. Nothing else is
// in the data: no file header, no trailer. A well-formed item ends exactly
// at the end of a record; a length that reaches past the item's recorded
// size, or bytes of an unfinished record at the end of the item, make the
// item damaged.
#include <cstddef>
#include <cstdint>
#include <vector>

// One record: a view of its payload, valid until the decoder is handed the
// next buffer or asked for the next record.
class ClClientFileRecord {
public:
    ClClientFileRecord() = default;
    virtual ~ClClientFileRecord() = default;

    const uint8_t* data() const { return m_data; }
    uint16_t size() const { return m_size; }
    void set(const uint8_t* data, uint16_t size)
    {
        m_data = data;
        m_size = size;
    }

private:
    const uint8_t* m_data = nullptr;
    uint16_t m_size = 0;
};

// A record of an OpenVMS client: carries the item's platform flags (the
// record attributes of its file) for the decoder made from it.
class VMSClientFileRecord : public ClClientFileRecord {
public:
    explicit VMSClientFileRecord(uint64_t platformFlags) : m_platformFlags(platformFlags) {}
    uint64_t platformFlags() const { return m_platformFlags; }

private:
    uint64_t m_platformFlags = 0;
};

// Decodes the framing of one item, buffer by buffer.
class ClClientFileRecordSerializer {
public:
    // Status values of deserialize and nextRecord.
    enum : int {
        kOk = 0,
        kBadArguments = 1,
        // A record's length reaches past the bytes the item still holds.
        kRecordTooLong = 2,
        // A new buffer came while records of the last were still unread.
        kRecordsPending = 3,
        kNoRecordLeft = 9,
    };
    // Longest record: a length of 16 bits.
    static constexpr size_t kMaxRecord = 0xFFFF;
    static constexpr size_t kLengthField = 2;

    explicit ClClientFileRecordSerializer(const ClClientFileRecord& prototype);
    ~ClClientFileRecordSerializer() = default;

    // The bytes the item's data holds in all (its recorded size); every
    // record length is checked against what remains of it. Unknown without.
    void setItemBytes(uint64_t bytes)
    {
        m_itemBytes = bytes;
        m_itemBytesKnown = true;
    }

    // Takes the next buffer of the item; `used` is how many of its bytes
    // now belong to records handed out or kept for the next buffer (all of
    // them, unless the status is an error).
    int deserialize(const uint8_t* data, size_t length, size_t& used);
    // The next whole record of the buffer: kOk with `record` set,
    // kNoRecordLeft when the buffer holds no further whole record (a cut one
    // is kept), or an error status.
    int nextRecord(ClClientFileRecord& record);
    // Forgets what is kept.
    void release();

    // Bytes of an unfinished record kept from earlier buffers.
    size_t pendingBytes() const { return m_carryHandedOut ? 0 : m_carry.size(); }
    uint64_t recordsDecoded() const { return m_records; }
    uint64_t payloadBytes() const { return m_payloadBytes; }

private:
    // False (and failed) when a record of `length` payload bytes starting
    // at m_recordStart reaches past the item.
    bool fitsItem(size_t length);

    const uint8_t* m_buffer = nullptr;
    size_t m_length = 0;
    size_t m_pos = 0;
    // An unfinished record: its length field and the payload bytes so far.
    std::vector<uint8_t> m_carry;
    bool m_carryHandedOut = false;
    uint64_t m_delivered = 0;
    uint64_t m_recordStart = 0;
    uint64_t m_itemBytes = 0;
    bool m_itemBytesKnown = false;
    uint64_t m_records = 0;
    uint64_t m_payloadBytes = 0;
    bool m_failed = false;
};
