#pragma once
// The data of a file backed up on Windows: a run of backup streams, each a
// 20-byte little-endian header (id, attributes, 64-bit payload size, name
// size), a name of at most 256 bytes and the payload. The parser takes the
// bytes in pieces of any size, as the data buffers cut them, and hands each
// piece of a payload to the handler of its stream id.
//
// A header or a name may be cut by any number of buffer boundaries: what
// has come is kept and completed by the following pieces.
#include "platform/records/TDebuggable.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The stream header as decoded from the last complete header.
struct WinStreamHeader {
    uint32_t dwStreamId = 0;
    uint32_t dwStreamAttributes = 0;
    uint64_t Size = 0;
    uint32_t dwStreamNameSize = 0;
};

class WinStreamParser : public TDebuggable {
public:
    static constexpr size_t kHeaderSize = 20;
    static constexpr uint32_t kMaxNameSize = 256;
    static constexpr uint32_t kMaxStreamId = 9;
    static constexpr uint32_t kNoStubStream = 0xFFFFFFFFu;

    enum StreamId : uint32_t {
        kInvalid = 0,
        kData = 1,
        kEaData = 2,
        kSecurityData = 3,
        kAlternateData = 4,
        kLink = 5,
        kPropertyData = 6,
        kObjectId = 7,
        kReparseData = 8,
        kSparseBlock = 9,
    };

    WinStreamParser();
    ~WinStreamParser() override = default;

    // No stream open, no residue; the stub-data stream id is kept.
    void reset();
    // 0 when every byte was taken, -1 on a structural error or a handler's
    // failure (the state is then left as it was at the failure).
    int parse(const char* data, unsigned int length);
    // Bytes taken for a header, its name or their residue; -1 on failure.
    int parseHeader(const char* data, unsigned int length);

    // Little-endian values at unaligned addresses.
    static uint32_t parse_ulong(const void* p);
    static uint64_t parse_ulonglong(const void* p);
    static uint16_t parse_ushort(const void* p);

    void setStubdataStreamId(unsigned int id) { m_stubStreamId = id; }
    unsigned int getStubdataStreamId() const { return m_stubStreamId; }

    // True between two streams: no payload, header or name pending. An item
    // whose data ends otherwise was cut short.
    bool isBetweenStreams() const
    {
        return m_blockSize == 0 && !m_headerResiduePending && !m_nameResiduePending;
    }
    const WinStreamHeader& currentHeader() const { return m_header; }
    // The name of the last complete header (bytes as stored).
    const unsigned char* streamName() const { return m_name; }
    int currentStreamId() const { return m_streamId; }

    virtual int handleInvalid(const char* data, unsigned int length, unsigned long long blockSize,
                              unsigned long long offsetInBlock) = 0;
    virtual int handleData(const char* data, unsigned int length, unsigned long long blockSize,
                           unsigned long long offsetInBlock) = 0;
    virtual int handleEaData(const char* data, unsigned int length, unsigned long long blockSize,
                             unsigned long long offsetInBlock) = 0;
    virtual int handleSecurityData(const char* data, unsigned int length, unsigned long long blockSize,
                                   unsigned long long offsetInBlock) = 0;
    virtual int handleAlternateData(const char* data, unsigned int length, unsigned long long blockSize,
                                    unsigned long long offsetInBlock) = 0;
    virtual int handleLink(const char* data, unsigned int length, unsigned long long blockSize,
                           unsigned long long offsetInBlock) = 0;
    virtual int handlePropertyData(const char* data, unsigned int length, unsigned long long blockSize,
                                   unsigned long long offsetInBlock) = 0;
    virtual int handleObjectId(const char* data, unsigned int length, unsigned long long blockSize,
                               unsigned long long offsetInBlock) = 0;
    virtual int handleReparseData(const char* data, unsigned int length, unsigned long long blockSize,
                                  unsigned long long offsetInBlock) = 0;
    virtual int handleSparseBlock(const char* data, unsigned int length, unsigned long long blockSize,
                                  unsigned long long offsetInBlock) = 0;

protected:
    // Called when a complete header opens a stream (also one without payload).
    virtual void streamOpened() {}

private:
    int dispatch(const char* data, unsigned int length);
    void closeStream()
    {
        m_streamId = -1;
        m_blockSize = 0;
        m_offset = 0;
    }
    void openStream();

    WinStreamHeader m_header;
    unsigned char m_name[kMaxNameSize + 1] = {};
    int m_streamId = -1;
    uint64_t m_blockSize = 0;
    uint64_t m_offset = 0;
    uint32_t m_headerResidueCount = 0;
    unsigned char m_headerResidue[kHeaderSize] = {};
    bool m_headerResiduePending = false;
    uint32_t m_nameResidueCount = 0;
    unsigned char m_nameResidue[kMaxNameSize + 1] = {};
    bool m_nameResiduePending = false;
    uint32_t m_stubStreamId = kNoStubStream;
};

// Ignores every stream.
class WinStreamNoOp : public WinStreamParser {
public:
    WinStreamNoOp();
    int handleInvalid(const char*, unsigned int, unsigned long long, unsigned long long) override { return 0; }
    int handleData(const char*, unsigned int, unsigned long long, unsigned long long) override { return 0; }
    int handleEaData(const char*, unsigned int, unsigned long long, unsigned long long) override { return 0; }
    int handleSecurityData(const char*, unsigned int, unsigned long long, unsigned long long) override { return 0; }
    int handleAlternateData(const char*, unsigned int, unsigned long long, unsigned long long) override { return 0; }
    int handleLink(const char*, unsigned int, unsigned long long, unsigned long long) override { return 0; }
    int handlePropertyData(const char*, unsigned int, unsigned long long, unsigned long long) override { return 0; }
    int handleObjectId(const char*, unsigned int, unsigned long long, unsigned long long) override { return 0; }
    int handleReparseData(const char*, unsigned int, unsigned long long, unsigned long long) override { return 0; }
    int handleSparseBlock(const char*, unsigned int, unsigned long long, unsigned long long) override { return 0; }
};

// Logs each piece of every stream at level 1.
class WinStreamLogger : public WinStreamParser {
public:
    WinStreamLogger();
    void logName(const char* name);
    int handleInvalid(const char* d, unsigned int n, unsigned long long b, unsigned long long o) override
    {
        return logPiece("Invalid", d, n, b, o);
    }
    int handleData(const char* d, unsigned int n, unsigned long long b, unsigned long long o) override
    {
        return logPiece("Data", d, n, b, o);
    }
    int handleEaData(const char* d, unsigned int n, unsigned long long b, unsigned long long o) override
    {
        return logPiece("EaData", d, n, b, o);
    }
    int handleSecurityData(const char* d, unsigned int n, unsigned long long b, unsigned long long o) override
    {
        return logPiece("SecurityData", d, n, b, o);
    }
    int handleAlternateData(const char* d, unsigned int n, unsigned long long b, unsigned long long o) override
    {
        return logPiece("AlternateData", d, n, b, o);
    }
    int handleLink(const char* d, unsigned int n, unsigned long long b, unsigned long long o) override
    {
        return logPiece("Link", d, n, b, o);
    }
    int handlePropertyData(const char* d, unsigned int n, unsigned long long b, unsigned long long o) override
    {
        return logPiece("PropertyData", d, n, b, o);
    }
    int handleObjectId(const char* d, unsigned int n, unsigned long long b, unsigned long long o) override
    {
        return logPiece("ObjectId", d, n, b, o);
    }
    int handleReparseData(const char* d, unsigned int n, unsigned long long b, unsigned long long o) override
    {
        return logPiece("ReparseData", d, n, b, o);
    }
    int handleSparseBlock(const char* d, unsigned int n, unsigned long long b, unsigned long long o) override
    {
        return logPiece("SparseBlock", d, n, b, o);
    }

private:
    int logPiece(const char* label, const char* data, unsigned int length, unsigned long long blockSize,
                 unsigned long long offset);
};

// Writes the file data into the restored file and collects HSM stub data.
// A sparse block of an item that is not a stub is written at the offset its
// first 8 bytes give; the file keeps holes between blocks.
class WinStreamRestore : public WinStreamNoOp {
public:
    // What is kept of stub data: the size of the reparse record the stub
    // conversion reads.
    static constexpr size_t kMaxStubData = 1024;

    WinStreamRestore();

    void setHandle(int fd) { m_handle = fd; }
    // Sparse blocks may not reach past this size (the item's recorded size).
    void setSizeLimit(uint64_t limit) { m_sizeLimit = limit; }
    bool didWriteFail() const { return m_writeFailed; }
    int getLastError() const { return m_lastError; }
    const std::vector<unsigned char>& getStubData() const { return m_stubData; }
    // True once a sparse block has been written to the file.
    bool wroteSparseBlocks() const { return m_sparseSeen; }
    // Length the sparse blocks give the file: the end of the last block, or
    // the offset of an empty block when that lies further.
    uint64_t sparseEnd() const { return m_sparseEnd; }

    int handleData(const char* data, unsigned int length, unsigned long long blockSize,
                   unsigned long long offsetInBlock) override;
    int handleReparseData(const char* data, unsigned int length, unsigned long long blockSize,
                          unsigned long long offsetInBlock) override;
    int handleSparseBlock(const char* data, unsigned int length, unsigned long long blockSize,
                          unsigned long long offsetInBlock) override;

protected:
    void appendStub(const char* data, size_t length);
    bool fail(int error);

private:
    int writeSparse(const char* data, unsigned int length, unsigned long long blockSize,
                    unsigned long long offsetInBlock);

    int m_handle = -1;
    bool m_writeFailed = false;
    int m_lastError = 0;
    std::vector<unsigned char> m_stubData;
    uint64_t m_sizeLimit = UINT64_MAX;
    // The offset field of the sparse block being read: bytes gathered so
    // far, and whether the block's offset bytes are left out of stub data.
    unsigned char m_blockOffsetBytes[8] = {};
    bool m_skipBlockOffset = false;
    uint64_t m_blockOffset = 0;
    bool m_sparseSeen = false;
    uint64_t m_sparseEnd = 0;
};

// Gathers the file data of a stream into a byte vector.
class WinStreamRestoreFSDM : public WinStreamRestore {
public:
    int handleData(const char* data, unsigned int length, unsigned long long blockSize,
                   unsigned long long offsetInBlock) override;
    // Parses the bytes and gives the file data they held; -1 on a parse
    // failure. The parser state carries over between calls.
    int getBackupData(const char* data, unsigned int length, std::vector<char>& out);

private:
    std::vector<char> m_backupData;
};
