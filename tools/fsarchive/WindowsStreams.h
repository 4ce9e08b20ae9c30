#pragma once
// The Windows form of a regular file's data, written by
// `fsarchive create --windows-streams` (with a Windows --client-os): the data
// buffers of the item carry backup streams instead of the bare bytes.
//   plain file:   security (id 3) | alternate data ":origin:$DATA" (id 4,
//                 the path) | data (id 1, the file's bytes)
//   sparse file:  security | alternate data | data of size 0 |
//                 sparse block (id 9: 8-byte offset, the bytes of one data
//                 run)* | sparse block of the file's size without bytes
// A file is written in the sparse form when SEEK_DATA/SEEK_HOLE find a hole
// in it. Stream headers are 20 bytes, little-endian; the byte run is cut into
// PL_DATA buffers of the chunk size, so headers and names fall across buffer
// boundaries wherever the sizes put them. The header's size is the file's.
#include "common/KJFileHeader.h"
#include "common/YbError.h"
#include "objects/WinStreamParser.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Gathers stream bytes into buffers of `chunk` bytes, handing each full one
// (and the last) to put.
class FsrWinStreamWriter {
public:
    using Put = std::function<CYbError(const unsigned char* data, size_t length)>;
    FsrWinStreamWriter(size_t chunk, Put put) : m_chunk(chunk ? chunk : 1), m_put(std::move(put)) {}

    CYbError header(uint32_t id, uint64_t size, const std::string& name);
    CYbError payload(const void* data, size_t length);
    CYbError flush();
    uint64_t bytes() const { return m_total; }

private:
    size_t m_chunk;
    Put m_put;
    std::vector<unsigned char> m_buffer;
    uint64_t m_total = 0;
};

// A name as Windows stores it: UTF-16LE of an ASCII text.
std::string FsrWinStreamName(const std::string& ascii);

struct FsrWinStreamStats {
    uint64_t dataBytes = 0;   // file bytes carried (data stream and sparse blocks)
    bool sparse = false;
};

// Writes the streams of the open file fd of `size` bytes. complete is false
// when the file could not be read to its size (the item then ends as a bad
// file); warn gets the reason.
CYbError FsrWriteWindowsStreams(int fd, uint64_t size, const std::string& path, size_t chunk,
                                const FsrWinStreamWriter::Put& put, FsrWinStreamStats& stats, bool& complete,
                                const std::function<void(const std::string&)>& warn);

// Decodes the streams of one listed item and checks them: every header
// valid, nothing left open at the end, sparse blocks inside the file's size.
class FsrWinStreamLister : private WinStreamNoOp {
public:
    void start(const KJFileHeader& header);
    bool active() const { return m_active; }
    void add(const unsigned char* data, size_t length);
    // A summary ("3:20 4:22(:origin:$DATA) 1:5"); error is set when the framing is
    // not sound.
    void finish(std::string& summary, std::string& error);

private:
    void streamOpened() override;
    int handleSparseBlock(const char* data, unsigned int length, unsigned long long blockSize,
                          unsigned long long offsetInBlock) override;

    bool m_active = false;
    uint64_t m_size = 0;
    std::string m_summary;
    std::string m_error;
    unsigned char m_offsetBytes[8] = {};
};
