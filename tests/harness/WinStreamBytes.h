#pragma once
// Windows backup-stream bytes built by hand for tests, independent of the
// writer in fsarchive: a 20-byte little-endian header (id, attributes,
// payload size, name size), the name and the payload.
#include <cstdint>
#include <string>

namespace fsrtest {

// `bytes` bytes of value, least significant first.
inline std::string LittleEndian(uint64_t value, int bytes)
{
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}

// One stream; size, when given, overrides the payload's length in the header.
inline std::string WinStream(uint32_t id, const std::string& payload, const std::string& name = "", int64_t size = -1,
                             uint32_t attributes = 0)
{
    return LittleEndian(id, 4) + LittleEndian(attributes, 4) +
           LittleEndian(size < 0 ? payload.size() : static_cast<uint64_t>(size), 8) + LittleEndian(name.size(), 4) +
           name + payload;
}

}  // namespace fsrtest
