/*
 * Two maps behind one mutex stand in for tape hardware: volumes by barcode, and the barcode each
 * drive holds. Reads name a drive, not a volume, so the same call yields other data once another
 * barcode is mounted. The handler relies on this: it turns the barcode of a mount request into a
 * volume name and, when that name is on its list, points its drive there. The library registers
 * itself as the tape reader for its lifetime, so it has to outlive any channel that still reads
 * tape.
 */
#pragma once
// Shared pieces of the proxy channel tests: a tape library held in memory
// behind TapeDriveReader, and a virtual-tape handler that answers the
// client's tape-mount requests by moving a volume into a drive.
#include "archive/VTLDataHandler.h"
#include "platform/proxy/ProxyRestore.h"
#include "platform/store/TapeDriveReader.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

class FakeTapeLibrary : public TapeDriveReader {
public:
    struct Volume {
        // Stays 1 for a volume that only addFile has touched.
        uint64_t firstSequence = 1;
        std::map<uint64_t, TapeFile> files;
    };

    FakeTapeLibrary() { SetTapeDriveReader(this); }
    ~FakeTapeLibrary() override { SetTapeDriveReader(nullptr); }

    void addFile(const std::string& barcode, uint64_t sequence, TapeFile file)
    {
        std::lock_guard<std::mutex> g(m_lock);
        // The volume comes into being with its first file; a sequence added twice keeps the later
        // file.
        m_volumes[barcode].files[sequence] = std::move(file);
    }
    void setFirstSequence(const std::string& barcode, uint64_t sequence)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_volumes[barcode].firstSequence = sequence;
    }
    void mount(const std::string& drive, const std::string& barcode)
    {
        std::lock_guard<std::mutex> g(m_lock);
        // The barcode is not checked here: an unknown one shows up as an error on the next read.
        m_drives[drive] = barcode;
    }

    std::string mountedBarcode(const std::string& drive) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_drives.find(drive);
        return it == m_drives.end() ? std::string() : it->second;
    }
    bool firstSequence(const std::string& drive, uint64_t& sequence, std::string& error) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        const Volume* v = volumeIn(drive, error);
        // On failure the caller's sequence is left as it was.
        if (v)
            sequence = v->firstSequence;
        return v != nullptr;
    }
    bool readTapeFile(const std::string& drive, uint64_t sequence, TapeFile& out, std::string& error) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        const Volume* v = volumeIn(drive, error);
        if (!v)
            return false;
        auto it = v->files.find(sequence);
        if (it == v->files.end()) {
            error = "no tape file " + std::to_string(sequence);
            return false;
        }
        // Copied under the lock, so a later mount or addFile cannot change what the caller holds.
        out = it->second;
        return true;
    }

private:
    // The caller must hold m_lock, which is not recursive, and use the returned pointer only while
    // holding it.
    const Volume* volumeIn(const std::string& drive, std::string& error)
    {
        auto d = m_drives.find(drive);
        if (d == m_drives.end() || d->second.empty()) {
            error = "drive " + drive + " is empty";
            return nullptr;
        }
        auto v = m_volumes.find(d->second);
        if (v == m_volumes.end()) {
            error = "unknown volume " + d->second;
            return nullptr;
        }
        return &v->second;
    }

    std::mutex m_lock;
    std::map<std::string, Volume> m_volumes;
    std::map<std::string, std::string> m_drives;
};

// Answers a tape-mount request by mounting the volume "<barcode>L6" in
// `drive` when the library knows it as one of `known`; records requests.
class MountingHandler : public VTLDataHandler {
public:
    MountingHandler(ProxyRestore* proxy, FakeTapeLibrary& library, std::string drive,
                    std::vector<std::string> known)
        : VTLDataHandler(proxy), m_library(library), m_drive(std::move(drive)), m_known(std::move(known))
    {
    }
    CYbError handleTapeMountMessage(ClTapeInfoMsg* request) override
    {
        const std::string barcode = request->currentTapeBarCode() + "L6";
        {
            std::lock_guard<std::mutex> g(m_lock);
            // Recorded before the match, so refused requests are listed too, without the suffix.
            // The lock is released before mount() takes the library's own.
            m_requests.push_back(request->currentTapeBarCode());
        }
        for (const std::string& k : m_known) {
            if (k == barcode) {
                m_library.mount(m_drive, barcode);
                return CYbError::Success();
            }
        }
        // The 2 is the value a test expects back as the item's status.
        return FXErrorUtil::ErrorErrNo(FXLOC, 2, "Unable to identify volume for bar code [%s]", barcode.c_str());
    }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_requests;
    }

private:
    FakeTapeLibrary& m_library;
    std::string m_drive;
    std::vector<std::string> m_known;
    std::mutex m_lock;
    std::vector<std::string> m_requests;
};

inline TapeFile MakeTapeFile(const std::string& name, const std::string& bytes, const std::string& next = "")
{
    TapeFile f;
    f.name = name;
    f.mode = 0100640;
    f.data.assign(bytes.begin(), bytes.end());
    // A file is continued exactly when a next barcode is given.
    f.continued = !next.empty();
    f.nextBarcode = next;
    return f;
}
