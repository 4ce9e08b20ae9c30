#pragma once
// Seek requests for a virtual-tape ("IBMVTL") archive file: version-10
// entries whose metadata carries the virtual-tape block (command type, and
// for a backup of several streams the multi-stream marker, the stream count
// and the stream of the opened archive file). The streams of a backup are
// the "IBMVTL" archive files of its backup job named "VTL-<key>-<n>".
#include "platform/store/ArchiveStore.h"

#include <cstdint>
#include <string>
#include <vector>

// The metadata text of the entries of one archive file; "" when the store
// cannot be read.
std::string FsrVtlSeekMetadata(const ArchiveStore& store, const ArchiveCatalogEntry& archive, int64_t commandType);
