#pragma once
// Restore object of character and block devices, FIFOs and sockets: creates
// or reuses the node and, for database restores that keep data in raw
// devices, writes the item's data into the device in whole blocks.
#include "objects/FsRestoreUnixObject.h"

#include <memory>

class FsRestoreSpecial : public FsRestoreUnixObject {
public:
    FsRestoreSpecial(KJFileHeader* header, FsRestoreUnixObjectsFactory* factory);
    ~FsRestoreSpecial() override;

    int openObject() override;
    int writeData(void* data, int length) override;
    int closeObject() override;

    // Bytes taken into the device buffer (0 when it is full), -1 when the
    // buffer cannot be allocated.
    int addDataToBuffer(const char* data, int length);
    // Writes whole blocks, or everything with flushAll; 1 on success.
    int writeDataBuffer(bool flushAll);
    int dataInBuffer() const { return _bufferUsed; }
    int blockSize() const { return _blockSize; }
    int bufferCapacity() const { return _bufferCapacity; }

private:
    bool _createMissingNodes;
    std::unique_ptr<char[]> _buffer;
    int _bufferCapacity = 0;
    int _bufferUsed = 0;
    int _blockSize = 0;
};
