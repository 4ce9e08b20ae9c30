#pragma once
// The item a read error of an archive costs, named from the archive's index
// by the offset of the buffer that could not be read.
#include "platform/store/ArchiveStore.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fsrpeer {

// byOffset: the archive's whole index, sorted by offset and otherwise in its
// own order. The item is the last to start at or before offset, named by its
// first name; in a group of the index form (several names at one start), the
// group's own name up to its end of file and after it the further path whose
// pre-header lies at offset, as archiveFile shows. "" when no item holds the
// offset.
std::string FsrUnreadableItemName(const std::vector<ArchiveIndexEntry>& byOffset, const std::string& archiveFile,
                                  uint64_t offset);

}  // namespace fsrpeer
