#pragma once
// Network form of the control-message records: the record of each message
// code encoded field by field in big-endian order, texts as a 32-bit length
// (0xFFFFFFFF for a null text) and their bytes, arrays as their elements
// (the count travels in its own field). Decoding checks every length against
// the bytes received, so a hostile frame cannot make it read or allocate
// beyond the frame.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum : uint32_t {
    ZB_FRAME_HEADER_SIZE = 12,  // 64-bit code, 32-bit body length
    ZB_MAX_FRAME_BODY = 64u * 1024 * 1024,
};

// Memory of one decoded message: the top-level record and every text and array
// reached from it.
class ZbDecodedMessage {
public:
    void* record() const { return m_record; }
    size_t recordSize() const { return m_recordSize; }
    // Allocation of zeroed bytes owned by the message.
    void* allocate(size_t bytes);
    void setRecord(void* record, size_t size)
    {
        m_record = record;
        m_recordSize = size;
    }

private:
    std::vector<std::unique_ptr<unsigned char[]>> m_blocks;
    void* m_record = nullptr;
    size_t m_recordSize = 0;
};

namespace ZbMessageCodec {

enum class Result { Ok, UnknownCode, Short, Oversized, Malformed, NoRecord };

const char* ResultName(Result r);

// Size of the host record that a code carries; 0 for codes without a record or
// with a variable one. False for unknown codes.
bool RecordSizeFor(uint64_t code, size_t* size, bool* variable);

// Encodes the record of `code` (at `record`, `length` bytes as handed to the
// connection) into `body`.
Result Encode(uint64_t code, const void* record, size_t length, std::vector<unsigned char>& body);

// Decodes a frame body of `code` into `out`.
Result Decode(uint64_t code, const unsigned char* body, size_t length, ZbDecodedMessage& out);

}  // namespace ZbMessageCodec
