#include "tools/peer/ExtentOption.h"

#include "platform/ArchiveStore.h"

#include <vector>

namespace fsrpeer {

namespace {

constexpr uint64_t kContainerFlag = 0x1000;
constexpr uint64_t kExtentFlag = 0x800;
constexpr const char* kOption = "ExtentItemRestore";

}  // namespace

bool IsExtentIndexEntry(const ArchiveIndexEntry& entry)
{
    return (entry.flags & kExtentFlag) != 0 && (entry.flags & kContainerFlag) == 0;
}

uint64_t CountExtentIndexEntries(ArchiveStore& store, uint64_t archiveId)
{
    std::vector<ArchiveIndexEntry> index;
    if (store.readIndex(archiveId, index).IsError())
        return 0;
    uint64_t n = 0;
    for (const ArchiveIndexEntry& e : index)
        if (IsExtentIndexEntry(e))
            ++n;
    return n;
}

bool JobHasContainers(const Job& job)
{
    ArchiveStore store(job.store);
    for (const JobArchive& a : job.archives) {
        std::vector<ArchiveIndexEntry> index;
        if (store.readIndex(a.id, index).IsError())
            continue;
        for (const ArchiveIndexEntry& e : index)
            if (e.flags & kContainerFlag)
                return true;
    }
    return false;
}

std::string ReservedStringWithExtentOption(const Job& job)
{
    std::string reserved = job.reservedString;
    // The job's own setting, on or off, stands.
    if (reserved.find(kOption) != std::string::npos || !JobHasContainers(job))
        return reserved;
    if (!reserved.empty() && reserved.back() != ';')
        reserved += ';';
    reserved += kOption;
    reserved += "=1";
    return reserved;
}

}  // namespace fsrpeer
