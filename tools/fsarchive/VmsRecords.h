#pragma once
// The OpenVMS form of `fsarchive create --vms-records`: every item carries
// client operating-system id 49, and the data of regular files and links is
// framed as client-file records (platform/proxy/ClClientFileRecord.h) of
// FSR_VMS_RECORD_BYTES bytes each (the last one shorter), cut into data
// buffers without regard to record boundaries. Holes travel as zeros. The
// header's size is the framed size. `fsarchive list` decodes the framing of
// such items and checks it.
#include "common/YbError.h"
#include "platform/proxy/ClClientFileRecord.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

constexpr uint32_t FSR_CLIENT_OS_ID_OPENVMS = 49;
// Not a divisor of any chunk size, so that records fall across buffers.
constexpr size_t FSR_VMS_RECORD_BYTES = 1000;

// The framed size of `payloadBytes` bytes of file data.
uint64_t FsrVmsFramedSize(uint64_t payloadBytes);

// Frames one item's data; framed bytes leave through `emit` in pieces of
// `chunk` bytes (the last piece of the item shorter).
class FsrVmsRecordFramer {
public:
    using Emit = std::function<CYbError(const unsigned char*, size_t)>;
    explicit FsrVmsRecordFramer(size_t chunk) : m_chunk(chunk) {}

    CYbError add(const unsigned char* data, size_t length, const Emit& emit);
    CYbError addZeros(uint64_t length, const Emit& emit);
    // The last record and what is still held; ready for the next item.
    CYbError finish(const Emit& emit);

private:
    CYbError closeRecord(const Emit& emit);

    size_t m_chunk;
    std::vector<unsigned char> m_record;
    std::vector<unsigned char> m_out;
};

// Checks the records of one listed item.
class FsrVmsRecordCheck {
public:
    void reset(uint64_t itemBytes);
    void add(const unsigned char* data, size_t length);
    // False with the problem when the framing is damaged.
    bool finish(std::string& problem);
    uint64_t records() const { return m_records; }
    uint64_t payloadBytes() const { return m_payloadBytes; }

private:
    ClClientFileRecord m_prototype;
    std::unique_ptr<ClClientFileRecordSerializer> m_decoder;
    uint64_t m_itemBytes = 0;
    uint64_t m_seen = 0;
    uint64_t m_records = 0;
    uint64_t m_payloadBytes = 0;
    std::string m_problem;
};
