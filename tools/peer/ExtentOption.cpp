/*
 * Tells container entries from extent entries by two flag bits of an archive index entry, and
 * completes a job's reserved string. Without a container, or when the option's name already occurs
 * in the string, the job's own text comes back unchanged.
 */
#include "tools/peer/ExtentOption.h"

#include <vector>

namespace fsrpeer {

namespace {

constexpr uint64_t kContainerFlag = 0x1000;
constexpr uint64_t kExtentFlag = 0x800;
constexpr const char* kOption = "ExtentItemRestore";

}  // namespace

bool IsExtentIndexEntry(const ArchiveIndexEntry& entry)
{
    // With both bits set (0x1800) the container bit wins, so no entry counts as both.
    return (entry.flags & kExtentFlag) != 0 && (entry.flags & kContainerFlag) == 0;
}

bool IsContainerIndexEntry(const ArchiveIndexEntry& entry)
{
    return (entry.flags & kContainerFlag) != 0;
}

bool HasContainerEntry(const std::vector<ArchiveIndexEntry>& index)
{
    for (const ArchiveIndexEntry& e : index)
        if (IsContainerIndexEntry(e))
            return true;
    return false;
}

std::string ReservedStringWithExtentOption(const Job& job, bool hasContainers)
{
    std::string reserved = job.reservedString;
    // The job's own setting, on or off, stands.
    if (reserved.find(kOption) != std::string::npos || !hasContainers)
        return reserved;
    // "A=1" becomes "A=1;ExtentItemRestore=1"; an empty string gets no leading separator.
    if (!reserved.empty() && reserved.back() != ';')
        reserved += ';';
    reserved += kOption;
    reserved += "=1";
    return reserved;
}

}  // namespace fsrpeer
