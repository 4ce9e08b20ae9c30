#pragma once
// The extent-based steps of object creation: whether an extent item is
// restored (its container's stored report), the settings that send it into
// its container's file, and the container's entry in the container table.
#include <cstdint>
#include <string>

struct KJFileHeader;
class FqnRestore;
class FsRestoreObject;
class FsRestoreUnixObjectsFactory;

struct FsrExtentSettings {
    std::string containerPath; // destination of the container; empty: no settings
    std::string container;     // the container's name in the stream
    uint64_t extentNumber = 0;
    uint64_t extentSize = 0;
};

// False when the extent item is not restored: the factory's error code is
// then set and one processed extent counted. `name` is the item's name in
// Unix form.
bool FsrDecideExtentItem(FsRestoreUnixObjectsFactory& factory, FqnRestore* session, const KJFileHeader& header,
                         const std::string& name, uint64_t version, FsrExtentSettings& out);

// Gives an extent's object its container's path, number, size and bounds;
// registers a container's destination and size in the container table.
void FsrApplyExtentSettings(FqnRestore* session, const KJFileHeader& header, FsRestoreObject* object,
                            const FsrExtentSettings& settings);
