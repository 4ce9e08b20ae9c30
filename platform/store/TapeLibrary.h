#pragma once
// The local tape library: what the media manager (platform/store/MediaManager.h)
// moves volumes in and what the IBM i client reads tapes from
// (platform/store/TapeDriveReader.h). It is a directory, the setting
// "MediaManager"/"sTapeLibraryDir" (default <base directory>/tapelib):
//
//   <lib>/library.json         the library, its volumes, drives and
//                              reservations, and the faults tests script
//   <lib>/.lock                every change of library.json holds it (flock)
//   <lib>/shelf/<barcode>      a volume that is in no drive
//   <lib>/drives/<serial>/<barcode>
//                              a volume mounted in the drive of that serial
//
// Mounting renames the volume file from the shelf into the drive's directory
// and unmounting renames it back, so another process (the IBM i client) sees
// in the drive exactly the volume the media manager put there.
//
// A volume file is a series of tape files (all numbers big-endian):
//   "FSRVTAP1", u64 file-marker number of its first tape file, u32 count,
//   then per tape file: u32 name length, name, u32 mode, u64 data length,
//   data, u8 continued, u32 barcode length, barcode of the next volume.
// Lengths are checked against the file; a damaged volume is an error.
#include "common/YbError.h"
#include "platform/store/TapeDriveReader.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct TapeVolumeRecord {
    int32_t id = 0;
    std::string barcode;
    int32_t mediaId = 0;
    int32_t mediaGroupId = 0;
};

struct TapeDriveRecord {
    int32_t id = 0;
    std::string serial;
    int32_t volume = 0;       // 0: empty
    uint64_t unloadAtMs = 0;  // an unload under way ends at this time of the wait clock
    bool unloading = false;
};

struct TapeReservationRecord {
    int32_t id = 0;
    int32_t drive = 0;
    int32_t volume = 0;
    // A reservation given back with its volume's unload stays listed
    // inactive, so that it can be exchanged for the next volume.
    bool active = true;
};

// Faults a test scripts; each is used up as it strikes.
struct TapeLibraryFaults {
    std::vector<int32_t> mountErrors;  // the next mount calls fail with these codes, in order
    uint64_t unloadDelayMs = 0;        // every unload takes this long (wait-clock time)
    int32_t wrongDrive = 0;            // the next mounts into a given drive land in another one
    int32_t initFailures = 0;          // the next message-instance initialisations fail
};

struct TapeLibraryState {
    int32_t libraryId = 1;
    std::string libraryName = "VTL";
    std::string host;              // the media agent serving the library ("" when none)
    int32_t mediaGroupId = 1;
    std::string mediaGroupAgent;   // media agent of the media group
    std::vector<TapeVolumeRecord> volumes;
    std::vector<TapeDriveRecord> drives;
    std::vector<TapeReservationRecord> reservations;
    int32_t nextReservation = 1;
    TapeLibraryFaults faults;

    TapeVolumeRecord* volume(int32_t id);
    TapeVolumeRecord* volumeByBarcode(const std::string& barcode);
    TapeDriveRecord* drive(int32_t id);
    TapeDriveRecord* driveBySerial(const std::string& serial);
    TapeReservationRecord* reservation(int32_t id);
    // The drive a volume is in, or null.
    TapeDriveRecord* driveHolding(int32_t volume);
    size_t activeReservations() const;
};

class TapeLibrary {
public:
    explicit TapeLibrary(std::string directory);
    static std::string defaultDirectory();
    const std::string& directory() const { return m_dir; }

    // A new library with drives of these serials (ids 1..n); an existing one
    // keeps its volumes.
    CYbError create(const std::string& host, const std::vector<std::string>& driveSerials) const;
    CYbError read(TapeLibraryState& state) const;
    // Reads, changes and writes the state under the library's lock; the
    // change may also move volume files. Nothing is written when it fails.
    CYbError update(const std::function<CYbError(TapeLibraryState&)>& change) const;

    // Writes a volume of tape files onto the shelf and lists it.
    CYbError addVolume(const std::string& barcode, uint64_t firstSequence, const std::vector<TapeFile>& files,
                       int32_t& volumeId) const;

    std::string shelfPath(const std::string& barcode) const;
    std::string drivePath(const std::string& serial, const std::string& barcode) const;
    // Moves a volume file between shelf and drive (inside update).
    CYbError moveIntoDrive(const TapeLibraryState& state, int32_t volume, int32_t drive) const;
    CYbError moveToShelf(const TapeLibraryState& state, int32_t volume, int32_t drive) const;

    static CYbError writeVolumeFile(const std::string& path, uint64_t firstSequence,
                                    const std::vector<TapeFile>& files);
    static CYbError readVolumeHeader(const std::string& path, uint64_t& firstSequence, uint32_t& count);
    static CYbError readTapeFile(const std::string& path, uint64_t sequence, TapeFile& out);

private:
    std::string m_dir;
};

// The TapeDriveReader over a local library (the default one reads the
// configured library).
class LocalTapeDriveReader : public TapeDriveReader {
public:
    explicit LocalTapeDriveReader(std::string directory = std::string()) : m_dir(std::move(directory)) {}
    std::string mountedBarcode(const std::string& drive) override;
    bool firstSequence(const std::string& drive, uint64_t& sequence, std::string& error) override;
    bool readTapeFile(const std::string& drive, uint64_t sequence, TapeFile& out, std::string& error) override;

private:
    // Path of the volume file in the drive, "" with a reason when empty.
    std::string volumeIn(const std::string& drive, std::string& error);
    std::string m_dir;
};
