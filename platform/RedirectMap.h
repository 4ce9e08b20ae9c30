#pragma once
// The redirect map of a database restore that goes to another instance or
// data directory: which source directory becomes which destination
// directory. It is a task option of the job (kRedirectMapOption), a list of
// mappings in the form the task options document for mapping lists:
//
//     "options": { "0x16e40912": [ { "source": "/var/lib/mysql",
//                                    "destination": "/srv/mysql2" } ] }
//
// Both paths must be absolute and hold no ".." component: they name
// directories whose links and configuration the job end rewrites as root.
// One trailing "/" of a path is dropped; "/" itself stays. The first entry
// of a source wins.
#include <cstdint>
#include <map>
#include <string>

class EvEvent;
class EvRstTask;

namespace DakDBAgentsCommonUtils {

constexpr uint32_t kRedirectMapOption = 0x16E40912;

// Fills the map from the task of the event's job; 0 on success, -1 when the
// option is missing, not a list, or holds an entry that is not a mapping of
// two acceptable paths (the map is then left empty).
int ParseRedirectMapFile(EvEvent* event, std::map<std::string, std::string>& redirectMap);
// The same from a task record already at hand.
int ParseRedirectMap(const EvRstTask& task, std::map<std::string, std::string>& redirectMap);

// Whether a path may stand in a redirect map: absolute, without "..".
bool IsAcceptableRedirectPath(const std::string& path);

}  // namespace DakDBAgentsCommonUtils
