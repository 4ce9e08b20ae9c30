#pragma once
// What the IBM i client reads from the local tape library: the tape file at
// a file-marker number on the volume mounted in a named drive. One tape file
// holds one item, or the part of an item that fits on its volume.
#include <cstdint>
#include <string>
#include <vector>

struct TapeFile {
    std::string name;          // the item's path as it was saved
    uint32_t mode = 0;         // st_mode of the item
    std::vector<uint8_t> data; // this volume's part of the item's bytes
    bool continued = false;    // the item goes on at the first file of the next volume
    std::string nextBarcode;   // barcode of that volume (with "L6") when continued
};

class TapeDriveReader {
public:
    virtual ~TapeDriveReader() = default;
    // Barcode of the volume in the drive, "" when the drive is empty.
    virtual std::string mountedBarcode(const std::string& drive) = 0;
    // File-marker number of the first tape file of the volume in the drive.
    virtual bool firstSequence(const std::string& drive, uint64_t& sequence, std::string& error) = 0;
    // False with a reason when the drive is empty or the file is absent or damaged.
    virtual bool readTapeFile(const std::string& drive, uint64_t sequence, TapeFile& out, std::string& error) = 0;
};

// The reader over the local tape library; tests install their own.
TapeDriveReader& GetTapeDriveReader();
void SetTapeDriveReader(TapeDriveReader* reader);
