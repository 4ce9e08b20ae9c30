/*
 * Hands out one process-wide tape drive reader: the one installed last, or a built-in reader that
 * reports each drive as empty while none is installed.
 */
#include "platform/TapeDriveReader.h"

#include <atomic>

namespace {

// Answers for a machine without a tape library: every drive is empty.
class NoTapeLibrary : public TapeDriveReader {
public:
    std::string mountedBarcode(const std::string&) override { return std::string(); }
    bool firstSequence(const std::string& drive, uint64_t&, std::string& error) override
    {
        error = "no volume is mounted in drive [" + drive + "]";
        return false;
    }
    bool readTapeFile(const std::string& drive, uint64_t, TapeFile&, std::string& error) override
    {
        error = "no volume is mounted in drive [" + drive + "]";
        return false;
    }
};

std::atomic<TapeDriveReader*> g_installed{nullptr};

} // namespace

TapeDriveReader& GetTapeDriveReader()
{
    static NoTapeLibrary none;
    TapeDriveReader* installed = g_installed.load();
    return installed ? *installed : none;
}

void SetTapeDriveReader(TapeDriveReader* reader)
{
    // The pointer is not owned: the reader must outlive its installation and the references
    // already handed out. Null brings the built-in reader back.
    g_installed.store(reader);
}
