#pragma once
// What tests read back from restored files and paths.
#include <sys/acl.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fsrtest {

// The ACL of the given type as text with numeric ids, "" when there is none.
std::string AclText(const std::string& path, acl_type_t type);
// Sets the ACL of the given type from its text form; errno tells why not.
bool SetAclFromText(const std::string& path, acl_type_t type, const std::string& text);
// The data extents of a file as [start, end) pairs, from SEEK_DATA/SEEK_HOLE.
std::vector<std::pair<uint64_t, uint64_t>> DataRanges(const std::string& path);
// The number of non-empty components of a path.
int PathComponents(const std::string& path);
// `n` pseudo-random bytes from a fixed seed.
std::string RandomBytes(size_t n, unsigned seed);

// The override files a local user could plant in /tmp ("MBRFlag",
// "ObjectDiffFlag", "TargetASP"), each holding "FROM-TMP"; those this object
// planted are removed when it goes, files that stood before are left alone.
class PlantedTmpOverrides {
public:
    PlantedTmpOverrides();
    ~PlantedTmpOverrides();
    PlantedTmpOverrides(const PlantedTmpOverrides&) = delete;
    PlantedTmpOverrides& operator=(const PlantedTmpOverrides&) = delete;

private:
    std::vector<std::string> m_ours;
};

}  // namespace fsrtest
