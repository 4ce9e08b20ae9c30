#include "platform/store/TapeDriveReader.h"

#include "platform/store/TapeLibrary.h"

#include <atomic>

namespace {

std::atomic<TapeDriveReader*> g_installed{nullptr};

} // namespace

TapeDriveReader& GetTapeDriveReader()
{
    // The configured local library, looked up afresh at every call.
    static LocalTapeDriveReader local;
    TapeDriveReader* installed = g_installed.load();
    return installed ? *installed : local;
}

void SetTapeDriveReader(TapeDriveReader* reader)
{
    g_installed.store(reader);
}
