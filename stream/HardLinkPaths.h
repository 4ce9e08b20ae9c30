#pragma once
// Destination-path operations of hard-link groups: whether a path may be
// (re)written, making one link with its missing parents, the destination of
// an archive path, and a Windows-to-Unix path conversion. Every disk call
// goes through the job's destination scope.
#include "common/KJFileHeader.h"

#include <cstdint>
#include <string>

class EvEvent;
class FsRestoreObjectsFactory;
class ZbPathScope;

// One path of an index hard-link group; element 0 of a group is its primary.
struct _HLElementByIndex {
    // The primary: its source name until its file header is handled, then
    // its destination; members and copies: the destination.
    std::string name;
    int32_t completed = 0;
    uint64_t mtime = 0;
    bool toBeOverwritten = false;
    bool isCopy = false;
    // Primary only: name is a destination the members may be linked to (its
    // header was handled and it got a restore object).
    bool linkable = false;
    // Primary only: its item has an object and has not ended yet; members
    // are linked only to a primary that ended whole.
    bool awaitingEnd = false;
    // Primary only: its data could not be read from the archive.
    bool unreadable = false;
};

// The scope through which the job's destination is reached; null when the
// factory is not a Unix factory.
ZbPathScope* FsrHardLinkScope(FsRestoreObjectsFactory* factory);

// True when path may be (re)written: missing, older than archiveMtime, or
// unconditional overwrite. A missing primary path under the restore-only-
// if-exists option sets baseFileFlag (never cleared here) and answers false.
// An existing path is never replaced when the job keeps existing files.
bool IfHLToBeOverWritten(std::string& path, uint64_t archiveMtime, FsRestoreObjectsFactory* factory, EvEvent* event,
                         bool& baseFileFlag, bool isPrimary);

// Makes link a hard link of existing (two attempts at most). True when link
// names existing's file afterwards, or was left alone because it is not
// older; the factory's error code says which (0, 0x17000040, or unchanged
// when link is existing itself). False with 0x17000017 when it failed.
bool CreateHLDirTree(std::string& existing, std::string& link, uint64_t archiveMtime,
                     FsRestoreObjectsFactory* factory, EvEvent* event);

// The destination of an archive path, without trailing "/"; empty when the
// path is not to be restored. failCode (when given) gets 0 for a path
// restored or left out by the mapping, and the job error code of a
// translation refused for any other reason.
std::string HLTranslatePathNameUsingRestoreObjFacotry(std::string& path, KJFileHeader* header,
                                                      FsRestoreObjectsFactory* factory, EvEvent* event,
                                                      int* failCode = nullptr);

// Appends the Unix form of a Windows path to out; throws ClExceptError
// 0x1700002e when the result would pass 1,024 characters.
void HLConvertWindowsPathToUnixPath(const char* path, std::string& out, FsRestoreObjectsFactory* factory,
                                    EvEvent* event);
