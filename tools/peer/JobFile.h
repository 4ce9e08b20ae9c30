#pragma once
// A restore job as a person writes it: a JSON file that the controlling peer
// turns into the control messages of the job.
//
// {
//   "jobId": 1001,                      job id (required, positive)
//   "appType": 29,                      application type (default 29, a Unix file system)
//   "clientName": "host1",              this client (default: the settings' client name)
//   "sourceMachine": "host1",           machine the data was backed up from (default clientName)
//   "subClient": "default",
//   "sourceClientId": 12,               ids of the source and destination clients (client
//   "destClientId": 7,                  directory); given, they go to the session as its
//                                       version-2 initialisation data
//   "store": "/var/backups/store",      the local archive store (required)
//   "destination": "/restore/here",     absent: restore in place; present: each item goes
//                                       below it under its path less the leading components
//                                       its source path's stripLevel names
//   "overwrite": "newer",               "always" | "newer" (default) | "never"
//   "validateOnly": false,              check the archive, write nothing
//   "sparse": true,                     holes of the backup become holes (default true)
//   "options": ["restoreAcls"],         extra option names, or an option number
//   "sourcePaths": [ {"path": "/data", "stripLevel": 0} ],
//   "archives": [ {"id": 1, "select": "all"},
//                 {"id": 2, "select": ["/data/a", "/data/b"]} ],
//   "mappingFile": "/etc/restore-map.txt",   optional: mapped restore
//   "restoreUnmapped": true,            with a mapping file: restore what it does not map
//   "reservedString": "DistributedRestore=0",
//   "taskOptions": { ... },             merged into the job's task options (see platform/records/TaskOptions.h)
//   "seekForm": "v10",                  how selected items are asked for: absent, the plain seek
//                                       form; "v10" or "v10v2", entries with path, time, size and
//                                       flags (v10v2 adds the change time) that the session decides
//                                       on before anything is read; every archive is then sought
//                                       item by item, "select": "all" included
//   "deletes": [ {"path": "/data/old", "directory": false} ],
//                                       sync-delete entries, sent in the first archive's seeks
//   "settings": { "Section": { "key": "value" } }   settings for this job's process; not the
//                                       settings naming a program or library run as root
//                                       ([AutoMount] sMountProgram, [MediaManager] sClientLibrary,
//                                       [ProxyClient] sClientProgram, [MySQL] sLibPath,
//                                       [VSAgentless] sLibrary): refused
//   "restoreToVM": {"image": "/vm/disk.img", "partition": 1,
//                   "guestPaths": {"/data": "/srv/data"}},
//                                       restore into a powered-off virtual machine: the file
//                                       system of the image (partition 0 or absent: the whole
//                                       image) is mounted and every item goes into it at its own
//                                       path, or below the guest path of the longest source that
//                                       holds it; no "destination" with it (task options
//                                       "jobOption"/"vmAgentless" and "restoreToVM")
//   "proxyClientDestination": "localhost*ibmi*2*3",
//                                       the destination is this proxy client (mangled
//                                       address*host*n*m): the session launches the IBM i
//                                       client, which writes below the setting
//                                       "ProxyClient"/"dClientRoot" ("/" when unset)
// }
//
// Option names: restartCheckpoint, unconditionalOverwrite, stripLevels,
// progress (on by default), restoreAcls, firstStripLevel, noParentDirs,
// allHoles, aclOnly.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fsrpeer {

struct JobArchive {
    uint64_t id = 0;
    bool all = true;
    std::vector<std::string> select;
};

struct JobSourcePath {
    std::string path;
    uint64_t stripLevel = 0;
};

// A delete the source recorded, replayed by a sync restore.
struct JobDelete {
    std::string path;
    bool directory = false;
};

struct Job {
    long long jobId = 0;
    uint64_t appType = 29;
    std::string clientName;
    std::string sourceMachine;
    std::string subClient = "default";
    uint64_t sourceClientId = 0;
    uint64_t destClientId = 0;
    bool hasClientIds = false;
    std::string store;
    std::string destination;  // empty: in place
    std::string overwrite = "newer";
    bool validateOnly = false;
    bool sparse = true;
    uint64_t options = 0;
    std::vector<JobSourcePath> sourcePaths;
    std::vector<JobArchive> archives;
    std::string mappingFile;
    bool restoreUnmapped = true;
    std::string reservedString;
    nlohmann::json taskOptions = nlohmann::json::object();
    std::map<std::string, std::map<std::string, std::string>> settings;
    std::string seekForm;  // "", "v10" or "v10v2"
    std::vector<JobDelete> deletes;
    std::string proxyClientDestination;  // empty: not a proxy-client job
    nlohmann::json restoreToVM;          // null: not a restore into a disk image
    // The document the job was read from (local paths made absolute), as
    // the controlling side hands it to a host.
    nlohmann::json document = nlohmann::json::object();

    bool inPlace() const { return destination.empty(); }
};

// Reads and checks a job file; false with a message that names the file and
// the field that is wrong. Relative store, destination and mapping-file
// paths are taken from the current directory.
bool LoadJobFile(const std::string& path, Job& job, std::string& error);
bool ParseJob(const nlohmann::json& doc, Job& job, std::string& error);

// The option word of the set-parameters message for the job.
uint64_t JobOptionWord(const Job& job);

// A MySQL or PostgreSQL job whose task asks for a snapshot revert (option
// 0x08e66a87) and that is not a PostgreSQL log restore: its archives are
// reverted at their open, not read.
bool IsRevertJob(const Job& job);

// The task options document the job implies (overwrite rule, validate-only,
// mapping file), merged with the job's own task options.
nlohmann::json JobTaskOptions(const Job& job);

}  // namespace fsrpeer
