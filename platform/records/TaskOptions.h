#pragma once
// The job's task options: one JSON file per job id in the task directory
// (setting "Base"/"dTASKDIR"), written by the controlling peer:
//
//   { "appTypeId": 29, "sourceClientId": 12,
//     "sourceInstanceId": 7, "destinationInstanceId": 8, "toTime": 0,
//     "groups":  { "7": { "0x1b": false, "0x31": true } },
//     "options": { "0x67d7f74f": true, "0x4322b07d": "user" },
//     "jobOption": { "destAppType": 134, "cloudAppKind": 3,
//                    "vmAgentless": false, "spannerInstanceId": 0,
//                    "liveSyncRestore": false } }
//
// "groups" holds the options read by group and id, "options" those of the
// restore task record by key, "jobOption" the job's restore options message
// (absent members are not set). Keys are decimal digits, or "0x" and
// hexadecimal digits, of at most 32 bits. A missing file, key or a value of
// another type reads as "not set".
//
// A file that is there but cannot be used is refused whole (isLoaded false,
// loadError naming the file and the key or field): one that is not JSON or
// nests too deep (platform/records/OwnJson.h), a key written another way or two keys
// for one option, or a number in a known integer field (the top-level ones
// and "destAppType", "cloudAppKind", "spannerInstanceId") that is not a
// whole number the field holds.
//
// The job's mapping list (option 0x5e93ea78, the sync option paths) is a
// list of mappings, one object each (the first entry for a source wins):
//
//     "options": { "0x5e93ea78": [ { "source": "/data/a",
//                                    "destination": "/restore/a" } ] }
//
// An entry may also be the XML text of a `TMMsg::MapFilePath` message
// (platform/messaging/TMMsg.h), the form a sync restore's list ("SYNCOPTION_PATHS")
// holds. An entry of neither shape cannot be decoded and is skipped by its
// reader; the others go through the mapping rules.
//
// String lists: an option whose value is a JSON array is a list of strings
// (getOptionString with a vector). An element that is not a string is
// handed out as its JSON text, so that a reader that decodes the elements
// fails on it instead of losing it.
//
// "liveSyncRestore" of the restore options marks the restore of a live-sync
// replication; "liveSyncForceFull" (true/false) its force-full flag, and
// "liveSyncPathMap" its source-to-destination map, an object of texts:
//
//     "jobOption": { "liveSyncRestore": true, "liveSyncForceFull": false,
//                    "liveSyncPathMap": { "/data/a": "/replica/a" } }
//
// "vmAgentless" marks a restore into a virtual machine without an agent
// (platform/volumes/VSAgentlessRestoreToVM.h); "restoreToVM" names its disk: a raw
// image file, the partition that holds the file system (1 for the first of
// a partition table; 0 or absent when the image is one file system), and
// where items go in the guest (keys are item paths as the job restores them,
// after strip levels; an item below no key keeps its own path):
//
//     "jobOption": { "vmAgentless": true,
//                    "restoreToVM": { "image": "/vm/disk.img", "partition": 1,
//                                     "guestPaths": { "/data": "/srv/data" } } }
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class EvRstTask {
public:
    // Loads the task record of the job; a missing record leaves it empty.
    explicit EvRstTask(long long jobId, int = 0, void* = nullptr, bool withContent = false);

    bool isLoaded() const { return m_loaded; }
    // Why a task file that is there was refused ("" when it was read, or
    // when there is none).
    const std::string& loadError() const { return m_loadError; }
    long long getJobId() const { return m_jobId; }

    // Whether the record holds the option at all (of whatever type).
    bool hasOption(uint32_t key) const;
    // 0 on success, non-zero when the option is missing or of another type;
    // the value is left as it was unless 0 is returned.
    int getOptionBool(uint32_t key, bool& value, void* = nullptr) const;
    // -1 when missing or not a whole number, -2 when it is one an int cannot
    // hold: out of range, never wrapped into a small number.
    int getOptionInt(uint32_t key, int& value, void* = nullptr) const;
    int getOptionString(uint32_t key, std::string& value, void* = nullptr) const;
    // A string list, its elements in order; non-zero when the option is
    // missing or not a list (the list is then left as it was).
    int getOptionString(uint32_t key, std::vector<std::string>& list, void* = nullptr) const;
    // 0 on success.
    int getAppTypeId(int& appTypeId) const;
    // The client the restored data was backed up from; 0 when not given.
    int64_t getSourceClientId() const;
    // A database restore's instances and point in time: top-level integers
    // "sourceInstanceId", "destinationInstanceId" and "toTime" (seconds of
    // the epoch, 0 for the latest). 0 on success, non-zero when absent.
    int getSourceInstanceId(long& id, void* = nullptr) const;
    int getDestinationInstanceId(long& id, void* = nullptr) const;
    int getToTime(long& when, void* = nullptr) const;

    // The job's restore options message; a task without one has an empty one.
    struct JobOption {
        bool hasDestAppType = false;
        uint32_t destAppType = 0;
        bool hasCloudAppKind = false;
        int64_t cloudAppKind = 0;
        bool vmAgentless = false;
        int32_t spannerInstanceId = 0;
        bool liveSyncRestore = false;
        bool liveSyncForceFull = false;
        // The disk of a restore into a virtual machine; `restoreToVMError`
        // says what is wrong with a "restoreToVM" that cannot be read.
        bool hasRestoreToVM = false;
        std::string restoreToVMError;
        std::string vmImage;
        uint32_t vmPartition = 0;
        std::map<std::string, std::string> vmGuestPaths;
    };
    JobOption getJobOption() const;

    // The live-sync path map of the restore options: 0 with the pairs, 1
    // when there is none, -1 when it is not an object of texts.
    int getLiveSyncPathMap(std::map<std::string, std::string>& map) const;

    // One entry of a mapping list; `decoded` is false for an entry of
    // another shape (or a path holding a NUL), whose JSON text is then in
    // `text`.
    struct MapFilePath {
        bool decoded = false;
        std::string source;
        std::string destination;
        std::string text;
    };
    // 0 when the option is a list (its entries in order), -1 when it is
    // missing, -2 when it holds a value of another type.
    int getOptionMappingList(uint32_t key, std::vector<MapFilePath>& entries) const;

    // Grouped options of the same job (group, id).
    bool getGroupBool(uint32_t group, uint32_t id, bool& value) const;
    bool getGroupString(uint32_t group, uint32_t id, std::string& value) const;

    // Path of the task file of a job.
    static std::string taskFilePath(long long jobId);

    struct Data;

private:
    const nlohmann::json* findInGroup(uint32_t group, uint32_t id) const;

    std::shared_ptr<const Data> m_data;
    long long m_jobId;
    bool m_loaded = false;
    std::string m_loadError;
};

// Reads a task-option key as written above: decimal digits, or "0x" and
// hexadecimal digits, of at most 32 bits; nothing else (no sign, blank or
// octal form).
bool FsrParseTaskOptionKey(std::string_view text, uint32_t& key);

class SchedularInterfaceNet {
public:
    // True when the option of the group could be read.
    static bool GetTaskOptionBoolean(long long jobId, uint32_t group, bool& value, uint32_t id);
    static bool GetTaskOptionString(long long jobId, uint32_t group, std::string& value, uint32_t id);
};
