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

// The task options that turn a redirect on: MySQL (104) and PostgreSQL (125).
constexpr uint32_t kMySqlRedirectOption = 0x16E40911;
constexpr uint32_t kPostgresRedirectOption = 0x16CEAE7E;

// Checks the redirect options of a database job (application type 104 or
// 125) before anything is restored. A job without a redirect (the option
// unset or false, or no task record) has nothing to check. A redirected job
// needs a map that reads whole (ParseRedirectMap) and whose every target is
// a directory or can be made as one (its deepest existing ancestor is a
// directory this process may write, reached as the job's own destination
// is, never through a link another user could change); nothing is made.
// 0 on success, -1 when the job must not go on.
int ProcessRedirectRstOptions(EvEvent* event, uint64_t appType);
int ProcessRedirectRstOptions(const EvRstTask& task, uint64_t appType);

}  // namespace DakDBAgentsCommonUtils
