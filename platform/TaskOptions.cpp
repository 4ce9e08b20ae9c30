/*
 * Reads a job's task record from a JSON file and answers typed questions about it. The EvRstTask
 * constructor parses the file once and keeps the accepted parts in Data; the getters then work on
 * that copy and do not touch the file again. Options and groups are looked up by number through
 * find, job options and instance ids by name. A value of the wrong type is treated as absent by
 * the simple getters, while the VM and mapping readers report it to the caller. The
 * SchedularInterfaceNet functions wrap a single group lookup around a temporary task.
 */
#include "platform/TaskOptions.h"

#include "platform/LogWriter.h"
#include "platform/TMMsg.h"
#include "platform/ZBPlatformInfo.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <fstream>

using nlohmann::json;

// The tables start as empty objects and are replaced only by objects, so lookups on a missing or
// malformed task find nothing instead of failing on a type.
struct EvRstTask::Data {
    json jobOption = json::object();
    json groups = json::object();
    json options = json::object();
    bool hasAppType = false;
    int appTypeId = 0;
    int64_t sourceClientId = 0;
    // Top-level integers of a database restore's task; absent ones are not set.
    json instanceIds = json::object();
};

namespace {

// Base 0 lets the prefix choose the notation: "0x10" and "16" both give 16, while "010" is octal
// and gives 8.
bool parseKey(const std::string& text, uint32_t* out)
{
    if (text.empty())
        return false;
    // strtoull signals overflow through errno and does not reset it on success, so an old value
    // would look like a failure.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // The end check refuses trailing text such as "12ab". A "-1" wraps to the largest 64-bit value
    // and fails the 32-bit limit.
    if (errno != 0 || end == nullptr || *end != '\0' || v > 0xFFFFFFFFull)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// The value stored under a numeric key, whatever way the key was written.
const json* find(const json& table, uint32_t key)
{
    if (!table.is_object())
        return nullptr;
    // Keys are stored as text, so each is parsed and compared by number. If a table holds one
    // number in two spellings, the first in the object's key order wins: "0x10" before "16".
    for (auto it = table.begin(); it != table.end(); ++it) {
        uint32_t k;
        if (parseKey(it.key(), &k) && k == key)
            return &it.value();
    }
    return nullptr;
}

}  // namespace

std::string EvRstTask::taskFilePath(long long jobId)
{
    return ZBPI_Base::getTaskDirectory() + "/" + std::to_string(jobId) + ".json";
}

EvRstTask::EvRstTask(long long jobId, int, void*, bool) : m_jobId(jobId)
{
    auto data = std::make_shared<Data>();
    std::ifstream in(taskFilePath(jobId));
    if (in) {
        // With exceptions turned off, bad JSON gives a discarded value, which is not an object and
        // so ends in the log branch below. A file that cannot be opened skips all this and logs
        // nothing.
        json doc = json::parse(in, nullptr, false);
        if (doc.is_object()) {
            // The contains test must come first: operator[] on a non-const document would insert a
            // null member under a missing name.
            if (doc.contains("groups") && doc["groups"].is_object())
                data->groups = doc["groups"];
            if (doc.contains("options") && doc["options"].is_object())
                data->options = doc["options"];
            if (doc.contains("jobOption") && doc["jobOption"].is_object())
                data->jobOption = doc["jobOption"];
            if (doc.contains("sourceClientId") && doc["sourceClientId"].is_number_integer())
                data->sourceClientId = doc["sourceClientId"].get<int64_t>();
            // Only integers get into this table; topLevelInteger relies on that and converts
            // without a type check.
            for (const char* key : {"sourceInstanceId", "destinationInstanceId", "toTime"})
                if (doc.contains(key) && doc[key].is_number_integer())
                    data->instanceIds[key] = doc[key];
            if (doc.contains("appTypeId") && doc["appTypeId"].is_number_integer()) {
                // The flag keeps a stored id of 0 apart from an absent one.
                data->hasAppType = true;
                data->appTypeId = doc["appTypeId"].get<int>();
            }
            m_loaded = true;
        } else {
            FSR_LOG(-1, "Task options of job %lld are not valid JSON", jobId);
        }
    }
    // Set on every path, also when the file is missing or invalid, because the getters dereference
    // m_data without a check.
    m_data = std::move(data);
}

// True for a value of whatever type, so a typed getter can still return -1 for an option that
// exists.
bool EvRstTask::hasOption(uint32_t key) const { return find(m_data->options, key) != nullptr; }

int EvRstTask::getOptionBool(uint32_t key, bool& value, void*) const
{
    const json* v = find(m_data->options, key);
    // No conversion is made: 1 or "true" does not count as a boolean. On -1 the caller's value is
    // left as it was, so a default set beforehand survives.
    if (!v || !v->is_boolean())
        return -1;
    value = v->get<bool>();
    return 0;
}

int EvRstTask::getOptionInt(uint32_t key, int& value, void*) const
{
    const json* v = find(m_data->options, key);
    if (!v || !v->is_number_integer())
        return -1;
    long long n = v->get<long long>();
    // The JSON number may be wider than int: 3000000000 is refused here, where a plain cast would
    // give -1294967296.
    if (n < INT32_MIN || n > INT32_MAX)
        return -1;
    value = static_cast<int>(n);
    return 0;
}

int EvRstTask::getOptionString(uint32_t key, std::string& value, void*) const
{
    const json* v = find(m_data->options, key);
    if (!v || !v->is_string())
        return -1;
    value = v->get<std::string>();
    return 0;
}

int EvRstTask::getOptionString(uint32_t key, std::vector<std::string>& list, void*) const
{
    const json* v = find(m_data->options, key);
    if (!v || !v->is_array())
        return -1;
    std::vector<std::string> out;
    out.reserve(v->size());
    // Items that are not texts are kept as their JSON form, so 5 becomes "5" and the list keeps
    // its length and order. The replace handler keeps dump from throwing on invalid UTF-8.
    for (const json& item : *v)
        out.push_back(item.is_string() ? item.get<std::string>()
                                       : item.dump(-1, ' ', false, json::error_handler_t::replace));
    list = std::move(out);
    return 0;
}

int EvRstTask::getAppTypeId(int& appTypeId) const
{
    if (!m_data->hasAppType)
        return -1;
    appTypeId = m_data->appTypeId;
    return 0;
}

int64_t EvRstTask::getSourceClientId() const { return m_data->sourceClientId; }

namespace {

int topLevelInteger(const json& table, const char* key, long& value)
{
    auto it = table.find(key);
    if (it == table.end())
        return -1;
    value = it->get<long>();
    return 0;
}

}  // namespace

int EvRstTask::getSourceInstanceId(long& id, void*) const
{
    return topLevelInteger(m_data->instanceIds, "sourceInstanceId", id);
}

int EvRstTask::getDestinationInstanceId(long& id, void*) const
{
    return topLevelInteger(m_data->instanceIds, "destinationInstanceId", id);
}

int EvRstTask::getToTime(long& when, void*) const
{
    return topLevelInteger(m_data->instanceIds, "toTime", when);
}

namespace {

// A disk named wrongly must fail the job, not restore somewhere else: what
// cannot be read is kept as a reason.
void readRestoreToVM(const json& v, EvRstTask::JobOption& out)
{
    // Set before any check, so a malformed request still counts as a request. Callers must look at
    // restoreToVMError before using the other fields, since those read before the error stay
    // filled.
    out.hasRestoreToVM = true;
    if (!v.is_object()) {
        out.restoreToVMError = "\"restoreToVM\" is not an object";
        return;
    }
    if (!v.contains("image") || !v["image"].is_string() || v["image"].get<std::string>().empty()) {
        out.restoreToVMError = "\"restoreToVM\" names no image";
        return;
    }
    out.vmImage = v["image"].get<std::string>();
    if (v.contains("partition")) {
        const json& n = v["partition"];
        // Both ends are accepted, 0 and 128. The check is made on 64 bits, before the value is
        // narrowed.
        if (!n.is_number_integer() || n.get<int64_t>() < 0 || n.get<int64_t>() > 128) {
            out.restoreToVMError = "\"restoreToVM.partition\" is not a partition number";
            return;
        }
        out.vmPartition = static_cast<uint32_t>(n.get<int64_t>());
    }
    if (v.contains("guestPaths")) {
        const json& m = v["guestPaths"];
        if (!m.is_object()) {
            out.restoreToVMError = "\"restoreToVM.guestPaths\" is not an object of texts";
            return;
        }
        for (auto it = m.begin(); it != m.end(); ++it) {
            // One bad value ends the reading; the pairs before it are already in vmGuestPaths.
            if (!it.value().is_string()) {
                out.restoreToVMError = "\"restoreToVM.guestPaths\" is not an object of texts";
                return;
            }
            out.vmGuestPaths[it.key()] = it.value().get<std::string>();
        }
    }
}

}  // namespace

// Builds a fresh result on each call. A simple field that is missing or of the wrong type keeps
// its JobOption default, and the has flags tell whether a value was found.
EvRstTask::JobOption EvRstTask::getJobOption() const
{
    JobOption out;
    const json& j = m_data->jobOption;
    // The parser stores non-negative integers as unsigned, so this test accepts 0 and above and
    // passes over a negative number.
    if (j.contains("destAppType") && j["destAppType"].is_number_unsigned()) {
        out.hasDestAppType = true;
        out.destAppType = static_cast<uint32_t>(j["destAppType"].get<uint64_t>());
    }
    if (j.contains("cloudAppKind") && j["cloudAppKind"].is_number_integer()) {
        out.hasCloudAppKind = true;
        out.cloudAppKind = j["cloudAppKind"].get<int64_t>();
    }
    if (j.contains("vmAgentless") && j["vmAgentless"].is_boolean())
        out.vmAgentless = j["vmAgentless"].get<bool>();
    if (j.contains("spannerInstanceId") && j["spannerInstanceId"].is_number_integer())
        out.spannerInstanceId = static_cast<int32_t>(j["spannerInstanceId"].get<int64_t>());
    if (j.contains("liveSyncRestore") && j["liveSyncRestore"].is_boolean())
        out.liveSyncRestore = j["liveSyncRestore"].get<bool>();
    if (j.contains("liveSyncForceFull") && j["liveSyncForceFull"].is_boolean())
        out.liveSyncForceFull = j["liveSyncForceFull"].get<bool>();
    if (j.contains("restoreToVM"))
        readRestoreToVM(j["restoreToVM"], out);
    return out;
}

// Returns 1 when the job has no map, -1 when it is malformed and 0 when it was read, possibly
// empty. The caller's map is replaced only on 0, so a bad entry does not leave half a map.
int EvRstTask::getLiveSyncPathMap(std::map<std::string, std::string>& map) const
{
    const json& j = m_data->jobOption;
    if (!j.contains("liveSyncPathMap"))
        return 1;
    const json& m = j["liveSyncPathMap"];
    if (!m.is_object())
        return -1;
    std::map<std::string, std::string> out;
    for (auto it = m.begin(); it != m.end(); ++it) {
        if (!it.value().is_string())
            return -1;
        out[it.key()] = it.value().get<std::string>();
    }
    map = std::move(out);
    return 0;
}

// Returns -1 for a missing option and -2 for one that is not a list; entries is untouched in both
// cases. A 0 does not mean that each entry was understood: callers must check decoded, as
// ParseRedirectMap does.
int EvRstTask::getOptionMappingList(uint32_t key, std::vector<MapFilePath>& entries) const
{
    const json* v = find(m_data->options, key);
    if (!v)
        return -1;
    if (!v->is_array())
        return -2;
    entries.clear();
    entries.reserve(v->size());
    for (const json& item : *v) {
        MapFilePath entry;
        // Two forms are accepted: an object with text members "source" and "destination", or a
        // text holding the XML form of a TMMsg::MapFilePath. Anything else stays in the list with
        // decoded unset and its raw text for the log.
        if (item.is_object() && item.contains("source") && item["source"].is_string() &&
            item.contains("destination") && item["destination"].is_string()) {
            entry.decoded = true;
            entry.source = item["source"].get<std::string>();
            entry.destination = item["destination"].get<std::string>();
        } else if (TMMsg::MapFilePath message; item.is_string() && message.fromXml(item.get<std::string>()) == 0) {
            entry.decoded = true;
            entry.source = message.sourcePath();
            entry.destination = message.destinationPath();
        } else {
            // Names from the task file may hold anything; the text is only logged.
            entry.text = item.dump(-1, ' ', false, json::error_handler_t::replace);
        }
        entries.push_back(std::move(entry));
    }
    return 0;
}

bool EvRstTask::getGroupBool(uint32_t group, uint32_t id, bool& value) const
{
    // Looks up the group first and the id inside it: with {"1": {"0x2": true}}, group 1 and id 2
    // give true. A group that is not an object acts like a missing one, because find returns null
    // for it.
    const json* g = find(m_data->groups, group);
    const json* v = g ? find(*g, id) : nullptr;
    if (!v || !v->is_boolean())
        return false;
    value = v->get<bool>();
    return true;
}

bool EvRstTask::getGroupString(uint32_t group, uint32_t id, std::string& value) const
{
    const json* g = find(m_data->groups, group);
    const json* v = g ? find(*g, id) : nullptr;
    if (!v || !v->is_string())
        return false;
    value = v->get<std::string>();
    return true;
}

// Loads and parses the task file on each call; to read several options, keep one EvRstTask and ask
// it directly. False covers an unreadable task as well as a missing or mistyped option. The id
// comes after value here but before it in getGroupBool.
bool SchedularInterfaceNet::GetTaskOptionBoolean(long long jobId, uint32_t group, bool& value, uint32_t id)
{
    return EvRstTask(jobId).getGroupBool(group, id, value);
}

bool SchedularInterfaceNet::GetTaskOptionString(long long jobId, uint32_t group, std::string& value, uint32_t id)
{
    return EvRstTask(jobId).getGroupString(group, id, value);
}
