#pragma once
// The media manager as this client reaches it.
//
// The media manager's client library, "libZBMMclientAPI.so", is built with
// the project and installed beside libfsrestore.so. It is loaded by absolute
// path only: from setting "[MediaManager] sClientLibrary" when that is set
// (an absolute path; anything else is refused), else from the directory that
// holds libfsrestore.so; either way only a file that nobody but root can
// change, on a path nobody but root can change. The library answers from a mount-path table named by
// setting "[MediaManager] sMountPathTable" (see platform/mmclient).
#include <cstdint>
#include <string>

// Entry point of the library: mount path id, client id, volume id, Fenwold
// GUID and the address of the answer (kept by the library for the life of
// the process). 1 is failure.
using ZbMMMountPathInfoFn = int (*)(uint64_t mountPathId, uint64_t clientId, uint64_t volumeId, const char* guid,
                                    char** mountPath);
constexpr const char* kMMClientLibraryName = "libZBMMclientAPI.so";
constexpr const char* kMMMountPathInfoEntry = "getMMClientApiMountPathInfo22";

// The absolute path the library is loaded from; empty when none can be
// found (a relative setting, or the engine's own place unknown) or the file
// there may not be trusted (platform/host/ZbTrustedFile.h), whichever way it
// was named. It is loaded with ZbTrustedFile::load.
std::string ZbMMClientLibraryPath();

