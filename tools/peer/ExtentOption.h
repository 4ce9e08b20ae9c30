#pragma once
// The extent-based option of a job: set when one of its archives holds a
// file in the extent form, or by the job's own reserved string.
#include "platform/store/ArchiveStore.h"
#include "tools/peer/JobFile.h"

#include <cstdint>

#include <string>
#include <vector>

namespace fsrpeer {

// An extent of a file in the extent form is no item of its own: its
// container is the file.
bool IsExtentIndexEntry(const ArchiveIndexEntry& entry);
bool IsContainerIndexEntry(const ArchiveIndexEntry& entry);

// True when the index has a container entry.
bool HasContainerEntry(const std::vector<ArchiveIndexEntry>& index);

// The job's reserved string with "ExtentItemRestore=1" added when the job
// holds containers and does not set the option itself.
std::string ReservedStringWithExtentOption(const Job& job, bool hasContainers);

}  // namespace fsrpeer
