#pragma once

// Types of the file-extent restore that code outside the extent handler needs
// without pulling the handler in.

#include <cstdint>
#include <map>

namespace FILEEXTENT_RESTORE {

class CFileExtentRestoreHandler;
class CFileExtentContainerItemRestoreReport;

// Status of a container or extent item of an extent-based restore.
enum RestoreStatus : int32_t {
    SUCCESS = 0,
    FAILED = 1,
    SKIPPED = 2,
    PROGRESSING = 3,
};

// The name of each status; one of the session's module globals
// (session/SessionGlobals.cpp), built when the library is loaded.
extern const std::map<RestoreStatus, const char*> RestoreStatusToString;

// The name of a status; a value outside the enumeration (a corrupt or
// uninitialised status) reads "UNKNOWN" rather than failing a lookup.
inline const char* RestoreStatusName(RestoreStatus status)
{
    const auto it = RestoreStatusToString.find(status);
    return it != RestoreStatusToString.end() ? it->second : "UNKNOWN";
}

} // namespace FILEEXTENT_RESTORE
