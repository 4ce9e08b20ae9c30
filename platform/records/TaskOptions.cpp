/*
 * Loads a job's JSON task file once, in the constructor, and answers typed lookups from the parsed
 * result. readTask walks the document and fills tables keyed by number, whose entries point into
 * it; the getters look there and report an absent value or a wrong type through what they return.
 * A file that breaks a rule is refused as a whole: the reason is kept and logged, and lookups then
 * run on empty data, as they do when there is no file. The two SchedularInterfaceNet functions
 * build a temporary task for a single lookup.
 */
#include "platform/records/TaskOptions.h"

#include "platform/records/LogWriter.h"
#include "platform/records/OwnJson.h"
#include "platform/messaging/TMMsg.h"
#include "platform/records/ZBPlatformInfo.h"

#include <nlohmann/json.hpp>

#include <fstream>

using nlohmann::json;

// The pointers in the tables hold only while doc stays where it is, so a Data is filled in place
// behind a shared pointer; a copy of it would still point into the first one's doc.
struct EvRstTask::Data {
    // The parsed file; the tables below point into it and it is never
    // changed, so no subtree is ever copied.
    json doc;
    // "options" and "groups" by the number each key stands for.
    std::map<uint32_t, const json*> options;
    std::map<uint32_t, std::map<uint32_t, const json*>> groups;
    JobOption jobOption;
    // "jobOption.liveSyncPathMap" as written (null when absent).
    const json* liveSyncPathMap = nullptr;
    // Tells an appTypeId of 0 in the file from an absent one; sourceClientId has no such flag and
    // reads 0 when it is not set.
    bool hasAppType = false;
    int appTypeId = 0;
    int64_t sourceClientId = 0;
    // Top-level integers of a database restore's task; absent ones are not set.
    std::map<std::string, long> instanceIds;
};

// Takes decimal digits, or a lower-case "0x" with hex digits after it: "16" and "0x10" both give
// 16, and "010" gives 10, not octal 8. A sign, a blank, an empty text or a bare "0x" is turned
// down, and key is written only on success.
bool FsrParseTaskOptionKey(std::string_view text, uint32_t& key)
{
    const bool hex = text.size() > 2 && text[0] == '0' && text[1] == 'x';
    const std::string_view digits = hex ? text.substr(2) : text;
    if (digits.empty())
        return false;
    uint64_t v = 0;
    for (char c : digits) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        // v is at most 0xFFFFFFFF before this step, so the 64-bit product cannot overflow; the
        // test after it stops "4294967296" at its last digit.
        v = v * (hex ? 16 : 10) + d;
        if (v > UINT32_MAX)
            return false;
    }
    key = static_cast<uint32_t>(v);
    return true;
}

namespace {

// The table of an object of options by key number. A key written another
// way than TaskOptions.h allows, or two keys for one option, refuse the
// file: a lookup would otherwise find an option the writer did not mean.
bool indexKeys(const json& table, const std::string& where, std::map<uint32_t, const json*>& out,
               std::string& problem)
{
    std::map<uint32_t, std::string> seen;
    for (auto it = table.begin(); it != table.end(); ++it) {
        uint32_t k = 0;
        if (!FsrParseTaskOptionKey(it.key(), k)) {
            problem = "key " + FsrDescribeJson(json(it.key())) + " of \"" + where +
                      "\" is not a decimal or 0x-hexadecimal number of 32 bits";
            return false;
        }
        // emplace keeps the earlier entry and returns its place, so both spellings, such as "16"
        // and "0x10", can be named in the problem.
        if (auto [at, fresh] = seen.emplace(k, it.key()); !fresh) {
            problem = "keys " + FsrDescribeJson(json(at->second)) + " and " + FsrDescribeJson(json(it.key())) +
                      " of \"" + where + "\" name the same option";
            return false;
        }
        out.emplace(k, &it.value());
    }
    return true;
}

// A member that holds an integer: absent, or of another type than a number,
// it reads as not set (present false); a number must be a whole one that
// fits the field, else the file is refused.
template <typename T>
bool knownInteger(const json& object, const char* key, const char* where, T& out, bool& present,
                  std::string& problem)
{
    present = false;
    const auto it = object.find(key);
    // A text such as "5" is not a number and so reads as not set, with out left as it was.
    if (it == object.end() || !it->is_number())
        return true;
    if (!FsrJsonInteger(*it, out)) {
        problem = FsrJsonFieldProblem(std::string(where) + key, *it, FsrJsonIntegerRange<T>());
        return false;
    }
    present = true;
    return true;
}

// A disk named wrongly must fail the job, not restore somewhere else: what
// cannot be read is kept as a reason.
void readRestoreToVM(const json& v, EvRstTask::JobOption& out)
{
    // Set before the checks, so that a request that cannot be read still counts as made. Fields
    // read before a failed check keep their values, so restoreToVMError has to be looked at before
    // vmImage is used.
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
        // An unsigned value above the int64_t range turns negative in get and is caught by the
        // lower bound; 0 to 128 pass.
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
            if (!it.value().is_string()) {
                out.restoreToVMError = "\"restoreToVM.guestPaths\" is not an object of texts";
                return;
            }
            out.vmGuestPaths[it.key()] = it.value().get<std::string>();
        }
    }
}

bool readJobOption(const json& j, EvRstTask::JobOption& out, std::string& problem)
{
    bool present = false;
    if (!knownInteger(j, "destAppType", "jobOption.", out.destAppType, out.hasDestAppType, problem) ||
        !knownInteger(j, "cloudAppKind", "jobOption.", out.cloudAppKind, out.hasCloudAppKind, problem) ||
        !knownInteger(j, "spannerInstanceId", "jobOption.", out.spannerInstanceId, present, problem))
        return false;
    // A flag that is absent or not a boolean keeps its default; unlike a number that does not fit,
    // it does not refuse the file.
    for (auto [key, flag] : {std::pair{"vmAgentless", &out.vmAgentless},
                             std::pair{"liveSyncRestore", &out.liveSyncRestore},
                             std::pair{"liveSyncForceFull", &out.liveSyncForceFull}}) {
        const auto it = j.find(key);
        if (it != j.end() && it->is_boolean())
            *flag = it->get<bool>();
    }
    // A bad restoreToVM does not refuse the file either: its reason travels in the JobOption, and
    // the other options stay readable.
    if (auto it = j.find("restoreToVM"); it != j.end())
        readRestoreToVM(*it, out);
    return true;
}

// Reads the parsed task file into `data`; false with the problem, naming
// the field or key, for a file that cannot be used.
bool readTask(EvRstTask::Data& data, std::string& problem)
{
    const json& doc = data.doc;
    if (!doc.is_object()) {
        problem = "the file holds " + FsrDescribeJson(doc) + ", not an object";
        return false;
    }
    if (auto it = doc.find("options"); it != doc.end() && it->is_object() &&
                                       !indexKeys(*it, "options", data.options, problem))
        return false;
    if (auto it = doc.find("groups"); it != doc.end() && it->is_object()) {
        // The group numbers are indexed first, so that "1" and "0x1" for one group are refused;
        // then each group that is an object gets its own table. A group of another type is
        // skipped, and lookups in it find nothing.
        std::map<uint32_t, const json*> groups;
        if (!indexKeys(*it, "groups", groups, problem))
            return false;
        for (auto [group, table] : groups) {
            if (!table->is_object())
                continue;
            const std::string where = "groups." + std::to_string(group);
            if (!indexKeys(*table, where, data.groups[group], problem))
                return false;
        }
    }
    if (auto it = doc.find("jobOption"); it != doc.end() && it->is_object()) {
        if (!readJobOption(*it, data.jobOption, problem))
            return false;
        // Kept unchecked, as getLiveSyncPathMap judges its type. A written null gives a pointer
        // too, and so differs from an absent key.
        if (auto map = it->find("liveSyncPathMap"); map != it->end())
            data.liveSyncPathMap = &*map;
    }
    bool present = false;
    if (!knownInteger(doc, "sourceClientId", "", data.sourceClientId, present, problem) ||
        !knownInteger(doc, "appTypeId", "", data.appTypeId, data.hasAppType, problem))
        return false;
    for (const char* key : {"sourceInstanceId", "destinationInstanceId", "toTime"}) {
        long value = 0;
        if (!knownInteger(doc, key, "", value, present, problem))
            return false;
        // Stored only when it was set, which lets the getters tell a 0 in the file from an absent
        // value.
        if (present)
            data.instanceIds[key] = value;
    }
    return true;
}

// The value stored under a numeric key, whatever way the key was written.
const json* find(const std::map<uint32_t, const json*>& table, uint32_t key)
{
    const auto it = table.find(key);
    return it == table.end() ? nullptr : it->second;
}

}  // namespace

std::string EvRstTask::taskFilePath(long long jobId)
{
    return ZBPI_Base::getTaskDirectory() + "/" + std::to_string(jobId) + ".json";
}

EvRstTask::EvRstTask(long long jobId, int, void*, bool) : m_jobId(jobId)
{
    auto data = std::make_shared<Data>();
    const std::string path = taskFilePath(jobId);
    std::ifstream in(path);
    // A file that cannot be opened is not treated as refused: neither m_loaded nor m_loadError is
    // set here, and lookups run on the empty Data.
    if (in) {
        // Nothing of a file that cannot be read whole is used.
        const std::string file = "task options [" + path + "]";
        std::string problem;
        if (!FsrParseOwnJson(in, data->doc, problem))
            m_loadError = file + " " + problem;
        else if (!readTask(*data, problem))
            m_loadError = file + ": " + problem;
        else
            m_loaded = true;
        if (!m_loaded) {
            FSR_LOG(-1, "The task options of job %lld are refused: %s", jobId, m_loadError.c_str());
            // Drops what was filled in before the problem was met, so that no part of a refused
            // file answers a lookup.
            data = std::make_shared<Data>();
        }
    }
    m_data = std::move(data);
}

// True for a value of whatever type, a JSON null included, so a typed getter can still return -1
// for the same key.
bool EvRstTask::hasOption(uint32_t key) const { return find(m_data->options, key) != nullptr; }

int EvRstTask::getOptionBool(uint32_t key, bool& value, void*) const
{
    const json* v = find(m_data->options, key);
    if (!v || !v->is_boolean())
        return -1;
    value = v->get<bool>();
    return 0;
}

int EvRstTask::getOptionInt(uint32_t key, int& value, void*) const
{
    const json* v = find(m_data->options, key);
    // A number written with a fraction is not an integer to the parser, so 3.0 gives -1; a whole
    // number too large, such as 4294967296, gives -2.
    if (!v || !v->is_number_integer())
        return -1;
    // A number beyond an int is out of range, never wrapped into a small
    // one (18446744073709551615 is not -1).
    if (!FsrJsonInteger(*v, value)) {
        FSR_LOG(-1, "Task option 0x%x of job %lld is %s, beyond an integer option", key, m_jobId,
                FsrDescribeJson(*v).c_str());
        return -2;
    }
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
    // An item that is not a text is kept in its JSON form, 7 as "7", so the list has as many
    // entries as the array. The replace handler substitutes invalid UTF-8, on which dump would
    // otherwise throw.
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

int topLevelInteger(const std::map<std::string, long>& table, const char* key, long& value)
{
    // A missing key leaves value untouched, so a caller may preset its own default.
    auto it = table.find(key);
    if (it == table.end())
        return -1;
    value = it->second;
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

EvRstTask::JobOption EvRstTask::getJobOption() const { return m_data->jobOption; }

// Returns 1 when the map is absent, -1 when it or one of its values has the wrong type, and 0 with
// the map replaced. It is built aside first, so a failure halfway leaves the caller's map as it
// was.
int EvRstTask::getLiveSyncPathMap(std::map<std::string, std::string>& map) const
{
    if (m_data->liveSyncPathMap == nullptr)
        return 1;
    const json& m = *m_data->liveSyncPathMap;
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

// Returns -1 for an absent key and -2 for a value that is not an array, with entries untouched in
// both cases. Otherwise there is one entry per item, in the array's order; an item that cannot be
// read stays in with its text and without decoded being set, so the caller can report it.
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
        // No path holds a NUL: a text with one is not a mapping.
        const auto path = [&item](const char* key) {
            const auto it = item.find(key);
            return it != item.end() && it->is_string() &&
                   it->template get_ref<const std::string&>().find('\0') == std::string::npos;
        };
        if (item.is_object() && path("source") && path("destination")) {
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

const nlohmann::json* EvRstTask::findInGroup(uint32_t group, uint32_t id) const
{
    // find rather than operator[], which would add an empty group for a number that is not there.
    const auto g = m_data->groups.find(group);
    return g == m_data->groups.end() ? nullptr : find(g->second, id);
}

bool EvRstTask::getGroupBool(uint32_t group, uint32_t id, bool& value) const
{
    const json* v = findInGroup(group, id);
    if (!v || !v->is_boolean())
        return false;
    value = v->get<bool>();
    return true;
}

bool EvRstTask::getGroupString(uint32_t group, uint32_t id, std::string& value) const
{
    const json* v = findInGroup(group, id);
    if (!v || !v->is_string())
        return false;
    value = v->get<std::string>();
    return true;
}

// Reads and parses the whole file again for this one value, so several lookups are cheaper on one
// EvRstTask. False covers an absent file, a refused one, an absent option and one of another type;
// value is then unchanged.
bool SchedularInterfaceNet::GetTaskOptionBoolean(long long jobId, uint32_t group, bool& value, uint32_t id)
{
    return EvRstTask(jobId).getGroupBool(group, id, value);
}

bool SchedularInterfaceNet::GetTaskOptionString(long long jobId, uint32_t group, std::string& value, uint32_t id)
{
    return EvRstTask(jobId).getGroupString(group, id, value);
}
