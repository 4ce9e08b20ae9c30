#include "tools/peer/JobFile.h"

#include "common/PathText.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "platform/records/CExtendedOptions.h"
#include "platform/records/OwnJson.h"
#include "platform/records/TaskOptions.h"
#include "platform/volumes/VSAgentlessRestoreToVM.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>

namespace fsrpeer {

namespace {

using nlohmann::json;

const std::map<std::string, uint64_t>& optionNames()
{
    static const std::map<std::string, uint64_t> names = {
        {"restartCheckpoint", FSR_OPT_RESTART_CHECKPOINT},
        {"unconditionalOverwrite", FSR_OPT_UNCONDITIONAL_OVERWRITE},
        {"stripLevels", FSR_OPT_STRIP_LEVELS},
        {"progress", FSR_OPT_PROGRESS},
        {"restoreAcls", FSR_OPT_RESTORE_ACLS},
        {"firstStripLevel", FSR_OPT_FIRST_STRIP_LEVEL},
        {"noParentDirs", FSR_OPT_NO_PARENT_BOOKKEEPING},
        {"allHoles", FSR_OPT_ALL_HOLES},
        {"aclOnly", FSR_OPT_ACL_ONLY},
    };
    return names;
}

// Where a text stops being JSON, as an editor shows it: "line 3, column 5:
// syntax error while parsing object - unexpected '}'; expected string literal".
// The text is walked without building anything.
std::string jsonSyntaxPlace(const std::string& text)
{
    struct Finder : nlohmann::json_sax<json> {
        size_t position = 0;
        std::string what;
        bool null() override { return true; }
        bool boolean(bool) override { return true; }
        bool number_integer(number_integer_t) override { return true; }
        bool number_unsigned(number_unsigned_t) override { return true; }
        bool number_float(number_float_t, const string_t&) override { return true; }
        bool string(string_t&) override { return true; }
        bool binary(binary_t&) override { return true; }
        bool start_object(std::size_t) override { return true; }
        bool key(string_t&) override { return true; }
        bool end_object() override { return true; }
        bool start_array(std::size_t) override { return true; }
        bool end_array() override { return true; }
        bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception& e) override
        {
            position = at;
            what = e.what();
            return false;
        }
    } finder;
    if (json::sax_parse(text, &finder) || finder.what.empty())
        return std::string();
    // The position counts the characters read, the one that broke the text
    // included (the last one at the end of the text).
    const size_t at = std::min(finder.position, text.size());
    const size_t bad = at == 0 ? 0 : at - 1;
    const size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + bad, '\n'));
    const size_t lineStart = bad == 0 ? 0 : text.rfind('\n', bad - 1) + 1;  // npos + 1 is 0
    const size_t column = bad - lineStart + 1;
    // The library's sentence without its own prefix and place.
    std::string why = finder.what;
    const size_t place = why.find(", column ");
    const size_t colon = place == std::string::npos ? why.find("] ") : why.find(": ", place);
    if (colon != std::string::npos)
        why = why.substr(colon + 2);
    return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + why;
}

// Field names in messages: "archives[1].select[0]".
std::string field(const std::string& prefix, const std::string& key)
{
    return prefix.empty() ? key : prefix + "." + key;
}

std::string quoted(const std::string& name)
{
    return "\"" + name + "\"";
}

// False, naming the key, when the object holds a key not in `keys`.
bool onlyKeys(const json& obj, std::initializer_list<const char*> keys, const std::string& where, std::string& error)
{
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (std::find_if(keys.begin(), keys.end(), [&](const char* k) { return it.key() == k; }) == keys.end()) {
            error = "unknown key " + quoted(field(where, it.key()));
            return false;
        }
    return true;
}

bool getString(const json& doc, const char* key, std::string& out, std::string& error, bool required = false,
               const std::string& prefix = std::string())
{
    if (!doc.contains(key)) {
        if (required)
            error = quoted(field(prefix, key)) + " is missing";
        return !required;
    }
    if (!doc[key].is_string()) {
        error = quoted(field(prefix, key)) + " must be a string";
        return false;
    }
    out = doc[key].get<std::string>();
    return true;
}

bool getUnsigned(const json& doc, const char* key, uint64_t& out, std::string& error,
                 const std::string& prefix = std::string())
{
    if (!doc.contains(key))
        return true;
    const json& v = doc[key];
    if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<int64_t>() < 0)) {
        error = quoted(field(prefix, key)) + " must be a non-negative whole number";
        return false;
    }
    out = v.is_number_unsigned() ? v.get<uint64_t>() : static_cast<uint64_t>(v.get<int64_t>());
    return true;
}

bool getBool(const json& doc, const char* key, bool& out, std::string& error)
{
    if (!doc.contains(key))
        return true;
    if (!doc[key].is_boolean()) {
        error = quoted(key) + " must be true or false";
        return false;
    }
    out = doc[key].get<bool>();
    return true;
}

bool parseDeletes(const json& list, std::vector<JobDelete>& out, std::string& error)
{
    if (!list.is_array()) {
        error = "\"deletes\" must be a list of {\"path\": ..., \"directory\": ...}";
        return false;
    }
    for (size_t i = 0; i < list.size(); ++i) {
        const json& d = list[i];
        const std::string where = "deletes[" + std::to_string(i) + "]";
        if (!d.is_object()) {
            error = quoted(where) + " must be {\"path\": ..., \"directory\": ...}";
            return false;
        }
        if (!onlyKeys(d, {"path", "directory"}, where, error))
            return false;
        JobDelete del;
        // The path goes to the session as written: deciding what it may
        // remove is the session's part.
        if (!getString(d, "path", del.path, error, true, where))
            return false;
        if (d.contains("directory")) {
            if (!d["directory"].is_boolean()) {
                error = quoted(field(where, "directory")) + " must be true or false";
                return false;
            }
            del.directory = d["directory"].get<bool>();
        }
        out.push_back(del);
    }
    return true;
}

// The job's mapping list (task option 0x5e93ea78, see platform/records/TaskOptions.h).
bool isMappingListKey(const std::string& key)
{
    // The sync option paths and a database restore's redirect map, the key
    // read as the session reads it.
    uint32_t id = 0;
    return FsrParseTaskOptionKey(key, id) && (id == 0x5e93ea78 || id == 0x16e40912);
}

bool checkMappingList(const json& v, const std::string& name, std::string& error)
{
    if (!v.is_array()) {
        error = quoted(name) + " must be a list of mappings";
        return false;
    }
    for (size_t i = 0; i < v.size(); ++i) {
        const json& e = v[i];
        // The XML text of a mapping message (a sync restore's list) is
        // decoded by the session, which reports a text it cannot read.
        if (e.is_string())
            continue;
        if (!e.is_object() || e.size() != 2 || !e.contains("source") || !e["source"].is_string() ||
            !e.contains("destination") || !e["destination"].is_string()) {
            error = quoted(name + "[" + std::to_string(i) + "]") +
                    " must hold the texts \"source\" and \"destination\"";
            return false;
        }
    }
    return true;
}

// The live-sync replication's path map goes to the session as it is: the
// session fails the job's set-up on a map it cannot read.
bool isLiveSyncPathMap(const std::string& section, const std::string& key)
{
    return section == "jobOption" && key == "liveSyncPathMap";
}

// Settings that name a program the engine runs, or a library it loads, as
// root, or say where root keeps its own records. A job file only tunes the
// job; where those come from stays the machine's own settings file. The
// list is every such setting the engine reads:
//   [AutoMount] sMountProgram      mount(8) for shares (platform/volumes/FileShareAutoMount.cpp)
//   [MediaManager] sClientLibrary  the media manager's client library (platform/store/MediaManagerClient.cpp)
//   [ProxyClient] sClientProgram   the proxy client's program (platform/proxy/ClClientManager.cpp)
//   [MySQL] sLibPath               the database client library (MySql/MySqlCloudVersion.cpp)
//   [VSAgentless] sLibrary         the restore-to-VM library (platform/volumes/VSAgentlessLibrary.cpp)
//   [VSAgentless] sImageOwner      whose disk images root mounts and writes
//   [Base] dBASEHOME, dJOBRESULTS, [EventManager] dEVLOGDIR
//                                  where root writes its journals, results and log, and what its
//                                  sweep of leftovers believes (platform/records/ZBPlatformInfo.cpp)
//   [SearchIndex] sNodeFile        the node file, which names the index directories root writes
// A section may also be written with an instance prefix ("Tessal/<name>/AutoMount").
// The answer says what the setting is; null for a setting a job may tune.
const char* MachineOnlySetting(const std::string& section, const std::string& key)
{
    static const char* const kRuns =
        "names a program or library the restore runs as root, or an account whose files it trusts";
    static const char* const kWhere = "says where the restore, as root, keeps its own records or writes";
    static const struct {
        const char* section;
        const char* key;
        const char* what;
    } kMachineOnly[] = {{"AutoMount", "sMountProgram", kRuns},
                        {"MediaManager", "sClientLibrary", kRuns},
                        {"ProxyClient", "sClientProgram", kRuns},
                        {"MySQL", "sLibPath", kRuns},
                        {"VSAgentless", "sLibrary", kRuns},
                        {"VSAgentless", "sImageOwner", kRuns},
                        {"Base", "dBASEHOME", kWhere},
                        {"Base", "dJOBRESULTS", kWhere},
                        {"EventManager", "dEVLOGDIR", kWhere},
                        {"SearchIndex", "sNodeFile", kWhere}};
    const std::string plain = section.substr(section.rfind('/') == std::string::npos ? 0 : section.rfind('/') + 1);
    for (const auto& m : kMachineOnly)
        if (plain == m.section && key == m.key)
            return m.what;
    return nullptr;
}

// The components of a path, without empty ones and ".".
std::vector<std::string> pathComponents(const std::string& path)
{
    std::vector<std::string> out = FsrSplitPath(path);
    std::erase_if(out, [](const std::string& c) { return c.empty() || c == "."; });
    return out;
}

// The disk of a restore into a virtual machine.
bool checkRestoreToVM(const json& v, const std::string& name, std::string& error)
{
    if (!v.is_object()) {
        error = quoted(name) + " must be an object";
        return false;
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
        const json& e = it.value();
        if (it.key() == "image") {
            if (!e.is_string() || e.get<std::string>().empty()) {
                error = quoted(name + ".image") + " must name the disk image";
                return false;
            }
            // The name goes into the job's records and messages, where a
            // control character could forge a line.
            std::string why;
            if (!ZbVmImageNameUsable(e.get<std::string>(), why)) {
                error = quoted(name + ".image") + ": " + why;
                return false;
            }
        } else if (it.key() == "partition") {
            if (!e.is_number_integer() || e.get<int64_t>() < 0 || e.get<int64_t>() > 128) {
                error = quoted(name + ".partition") + " must be a partition number (0 for the whole image)";
                return false;
            }
        } else if (it.key() == "guestPaths") {
            bool texts = e.is_object();
            for (auto g = e.begin(); texts && g != e.end(); ++g)
                texts = g.value().is_string() && !g.key().empty() && g.key()[0] == '/' && !FsrHasDotDot(g.key()) &&
                        !g.value().get<std::string>().empty() && g.value().get<std::string>()[0] == '/';
            if (!texts) {
                error = quoted(name + ".guestPaths") + " must map absolute paths without \"..\" to absolute paths";
                return false;
            }
        } else {
            error = "unknown key " + quoted(name + "." + it.key());
            return false;
        }
    }
    if (!v.contains("image")) {
        error = quoted(name + ".image") + " is missing";
        return false;
    }
    return true;
}

// A key of "guestPaths" is a backed-up path, as "sourcePaths" names them
// (before any strip level): one below no source path would hold no item.
bool checkGuestPathKeys(const json& v, const std::string& name, const std::vector<JobSourcePath>& sources,
                        std::string& error)
{
    if (!v.is_object() || !v.contains("guestPaths") || !v["guestPaths"].is_object())
        return true;
    for (auto g = v["guestPaths"].begin(); g != v["guestPaths"].end(); ++g) {
        const std::vector<std::string> key = pathComponents(g.key());
        const bool held = std::any_of(sources.begin(), sources.end(), [&](const JobSourcePath& s) {
            const std::vector<std::string> source = pathComponents(s.path);
            return source.size() <= key.size() && std::equal(source.begin(), source.end(), key.begin());
        });
        if (!held) {
            error = quoted(name + ".guestPaths") + " names " + quoted(g.key()) +
                    ", which lies under no source path (its keys are backed-up paths, as \"sourcePaths\" names "
                    "them)";
            return false;
        }
    }
    return true;
}

// A search-index job's items are a node's index files, named by recorded
// paths below /__SearchIndex__, and its logs under their own paths anywhere
// on the node: a source path other than "/" holds only some of them and
// fails the rest one by one (as names invalid for the destination), so it is
// refused before the job starts. The strip level stays the job's: a single
// node's items are placed by the node file or below the destination
// whatever it is, and out of place a cloud's keep their paths less it.
bool checkSearchIndexSourcePaths(const std::string& reservedString, const std::vector<JobSourcePath>& sources,
                                 std::string& error)
{
    // Read as the session reads the reserved string.
    const CExtendedOptions options(reservedString);
    const int32_t type = options.getOptionAsInt("SolrIndexRestoreType");
    if (options.getOptionAsInt("DistributedRestore") != 1 || (type != 1 && type != 2))
        return true;
    for (size_t i = 0; i < sources.size(); ++i) {
        if (pathComponents(sources[i].path).empty())
            continue;
        error = quoted("sourcePaths[" + std::to_string(i) + "]") + " is " + quoted(sources[i].path) +
                ": a search-index job's source path is \"/\" (the node's index files are recorded paths below "
                "/__SearchIndex__, and its logs keep their own paths)";
        return false;
    }
    return true;
}

// The session reads its task options leniently (a value of another type
// reads as "not set"), so a mistyped option would be dropped without a word:
// the shapes it knows are checked here.
bool checkTaskOptions(const json& t, std::string& error)
{
    if (!t.is_object()) {
        error = "\"taskOptions\" must be an object";
        return false;
    }
    for (auto it = t.begin(); it != t.end(); ++it) {
        const std::string name = "taskOptions." + it.key();
        const json& v = it.value();
        if (it.key() == "appTypeId" || it.key() == "sourceClientId" || it.key() == "sourceInstanceId" ||
            it.key() == "destinationInstanceId" || it.key() == "toTime") {
            if (!v.is_number_integer()) {
                error = quoted(name) + " must be a whole number";
                return false;
            }
        } else if (it.key() == "options" || it.key() == "jobOption") {
            if (!v.is_object()) {
                error = quoted(name) + " must be an object";
                return false;
            }
            for (auto o = v.begin(); o != v.end(); ++o) {
                if (it.key() == "options" && isMappingListKey(o.key())) {
                    if (!checkMappingList(o.value(), name + "." + o.key(), error))
                        return false;
                    continue;
                }
                if (isLiveSyncPathMap(it.key(), o.key()))
                    continue;
                if (it.key() == "jobOption" && o.key() == "restoreToVM") {
                    if (!checkRestoreToVM(o.value(), name + "." + o.key(), error))
                        return false;
                    continue;
                }
                if (o.value().is_object() || o.value().is_array() || o.value().is_null()) {
                    error = quoted(name + "." + o.key()) + " must be a string, a number or true/false";
                    return false;
                }
            }
        } else if (it.key() == "groups") {
            if (!v.is_object()) {
                error = quoted(name) + " must be an object of groups";
                return false;
            }
            for (auto g = v.begin(); g != v.end(); ++g) {
                if (!g.value().is_object()) {
                    error = quoted(name + "." + g.key()) + " must be an object";
                    return false;
                }
                for (auto o = g.value().begin(); o != g.value().end(); ++o)
                    if (!o.value().is_boolean() && !o.value().is_string()) {
                        error = quoted(name + "." + g.key() + "." + o.key()) + " must be a string or true/false";
                        return false;
                    }
            }
        } else {
            error = "unknown key " + quoted(name);
            return false;
        }
    }
    return true;
}

}  // namespace

bool ParseJob(const json& doc, Job& job, std::string& error)
{
    if (!doc.is_object()) {
        error = "the job file must hold a JSON object";
        return false;
    }
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        static const char* known[] = {"jobId", "appType", "clientName", "sourceMachine", "subClient", "store",
                                      "destination", "overwrite", "validateOnly", "sparse", "options", "sourcePaths",
                                      "archives", "mappingFile", "restoreUnmapped", "reservedString", "taskOptions",
                                      "settings", "sourceClientId", "destClientId", "seekForm", "deletes",
                                      "proxyClientDestination", "restoreToVM"};
        if (std::find(std::begin(known), std::end(known), it.key()) == std::end(known)) {
            error = "unknown key " + quoted(it.key());
            return false;
        }
    }
    uint64_t jobId = 0;
    if (!doc.contains("jobId")) {
        error = "\"jobId\" is missing";
        return false;
    }
    if (!getUnsigned(doc, "jobId", jobId, error))
        return false;
    if (jobId == 0 || jobId > static_cast<uint64_t>(INT64_MAX)) {
        error = "\"jobId\" must be a positive number";
        return false;
    }
    job.jobId = static_cast<long long>(jobId);
    if (!getUnsigned(doc, "appType", job.appType, error) || !getString(doc, "clientName", job.clientName, error) ||
        !getString(doc, "sourceMachine", job.sourceMachine, error) ||
        !getString(doc, "subClient", job.subClient, error) || !getString(doc, "store", job.store, error, true) ||
        !getString(doc, "destination", job.destination, error) ||
        !getString(doc, "overwrite", job.overwrite, error) || !getString(doc, "mappingFile", job.mappingFile, error) ||
        !getString(doc, "reservedString", job.reservedString, error) ||
        !getString(doc, "proxyClientDestination", job.proxyClientDestination, error))
        return false;
    if (!getUnsigned(doc, "sourceClientId", job.sourceClientId, error) ||
        !getUnsigned(doc, "destClientId", job.destClientId, error))
        return false;
    job.hasClientIds = doc.contains("sourceClientId") || doc.contains("destClientId");
    if (job.store.empty()) {
        error = "\"store\" must name the archive store directory";
        return false;
    }
    if (job.overwrite != "always" && job.overwrite != "newer" && job.overwrite != "never") {
        error = "\"overwrite\" must be \"always\", \"newer\" or \"never\"";
        return false;
    }
    if (!getBool(doc, "validateOnly", job.validateOnly, error) || !getBool(doc, "sparse", job.sparse, error) ||
        !getBool(doc, "restoreUnmapped", job.restoreUnmapped, error))
        return false;
    job.options = FSR_OPT_PROGRESS;
    if (doc.contains("options")) {
        const json& o = doc["options"];
        if (o.is_number_integer()) {
            if (!getUnsigned(doc, "options", job.options, error))
                return false;
        } else if (o.is_array()) {
            for (size_t i = 0; i < o.size(); ++i) {
                const json& name = o[i];
                const std::string where = "options[" + std::to_string(i) + "]";
                if (!name.is_string()) {
                    error = quoted(where) + " must be an option name";
                    return false;
                }
                auto it = optionNames().find(name.get<std::string>());
                if (it == optionNames().end()) {
                    error = quoted(where) + ": unknown option " + name.dump();
                    return false;
                }
                job.options |= it->second;
            }
        } else {
            error = "\"options\" must be a list of option names or a number";
            return false;
        }
    }
    if (!doc.contains("sourcePaths") || !doc["sourcePaths"].is_array() || doc["sourcePaths"].empty()) {
        error = "\"sourcePaths\" must list at least one source path";
        return false;
    }
    const json& sourcePaths = doc["sourcePaths"];
    for (size_t i = 0; i < sourcePaths.size(); ++i) {
        const json& sp = sourcePaths[i];
        const std::string where = "sourcePaths[" + std::to_string(i) + "]";
        JobSourcePath p;
        if (sp.is_string()) {
            p.path = sp.get<std::string>();
        } else if (sp.is_object()) {
            if (!onlyKeys(sp, {"path", "stripLevel"}, where, error))
                return false;
            if (!getString(sp, "path", p.path, error, true, where) ||
                !getUnsigned(sp, "stripLevel", p.stripLevel, error, where))
                return false;
        } else {
            error = quoted(where) + " must be a path or {\"path\": ..., \"stripLevel\": ...}";
            return false;
        }
        if (p.path.empty()) {
            error = quoted(where) + " is empty";
            return false;
        }
        job.sourcePaths.push_back(p);
    }
    if (!doc.contains("archives") || !doc["archives"].is_array() || doc["archives"].empty()) {
        error = "\"archives\" must list at least one archive";
        return false;
    }
    const json& archives = doc["archives"];
    for (size_t i = 0; i < archives.size(); ++i) {
        const json& a = archives[i];
        const std::string where = "archives[" + std::to_string(i) + "]";
        JobArchive ar;
        if (!a.is_object()) {
            error = quoted(where) + " must be an object with a numeric \"id\"";
            return false;
        }
        if (!onlyKeys(a, {"id", "select"}, where, error))
            return false;
        if (!a.contains("id")) {
            error = quoted(where + ".id") + " is missing";
            return false;
        }
        if (!getUnsigned(a, "id", ar.id, error, where))
            return false;
        if (a.contains("select")) {
            const json& sel = a["select"];
            if (sel.is_string() && sel.get<std::string>() == "all") {
                ar.all = true;
            } else if (sel.is_array()) {
                ar.all = false;
                for (size_t k = 0; k < sel.size(); ++k) {
                    const std::string at = where + ".select[" + std::to_string(k) + "]";
                    if (!sel[k].is_string() || sel[k].get<std::string>().empty()) {
                        error = quoted(at) + " must be a path";
                        return false;
                    }
                    ar.select.push_back(sel[k].get<std::string>());
                }
                if (ar.select.empty()) {
                    error = quoted(where + ".select") + " lists no path";
                    return false;
                }
            } else {
                error = quoted(where + ".select") + " must be \"all\" or a list of paths";
                return false;
            }
        }
        job.archives.push_back(ar);
    }
    if (!checkSearchIndexSourcePaths(job.reservedString, job.sourcePaths, error))
        return false;
    if (!getString(doc, "seekForm", job.seekForm, error))
        return false;
    if (!job.seekForm.empty() && job.seekForm != "v10" && job.seekForm != "v10v2") {
        error = "\"seekForm\" must be \"v10\" or \"v10v2\"";
        return false;
    }
    if (doc.contains("deletes") && !parseDeletes(doc["deletes"], job.deletes, error))
        return false;
    if (doc.contains("taskOptions")) {
        if (!checkTaskOptions(doc["taskOptions"], error))
            return false;
        job.taskOptions = doc["taskOptions"];
    }
    if (doc.contains("settings")) {
        if (!doc["settings"].is_object()) {
            error = "\"settings\" must be an object of sections";
            return false;
        }
        for (auto sec = doc["settings"].begin(); sec != doc["settings"].end(); ++sec) {
            const std::string where = "settings." + sec.key();
            if (!sec.value().is_object()) {
                error = quoted(where) + " must be an object";
                return false;
            }
            for (auto kv = sec.value().begin(); kv != sec.value().end(); ++kv) {
                if (const char* what = MachineOnlySetting(sec.key(), kv.key())) {
                    error = quoted(where + "." + kv.key()) + " " + what +
                            ": only the machine's settings file may set it";
                    return false;
                }
                const json& v = kv.value();
                if (v.is_string())
                    job.settings[sec.key()][kv.key()] = v.get<std::string>();
                else if (v.is_number_integer())
                    job.settings[sec.key()][kv.key()] = v.dump();
                else if (v.is_boolean())
                    job.settings[sec.key()][kv.key()] = v.get<bool>() ? "1" : "0";
                else {
                    error = quoted(where + "." + kv.key()) + " must be a string, a whole number or true/false";
                    return false;
                }
            }
        }
    }
    // The same disk given in the task options themselves.
    const json& task = job.taskOptions;
    const bool taskDisk = task.contains("jobOption") && task.at("jobOption").is_object() &&
                          task.at("jobOption").contains("restoreToVM");
    if (taskDisk && !checkGuestPathKeys(task.at("jobOption").at("restoreToVM"), "taskOptions.jobOption.restoreToVM",
                                        job.sourcePaths, error))
        return false;
    if (doc.contains("restoreToVM")) {
        if (!checkRestoreToVM(doc["restoreToVM"], "restoreToVM", error) ||
            !checkGuestPathKeys(doc["restoreToVM"], "restoreToVM", job.sourcePaths, error))
            return false;
        // The items go into the guest, staged where the session decides.
        if (!job.destination.empty()) {
            error = "\"restoreToVM\" and \"destination\" cannot go together";
            return false;
        }
        job.restoreToVM = doc["restoreToVM"];
    }
    if (job.sourceMachine.empty())
        job.sourceMachine = job.clientName;
    job.document = doc;
    return true;
}

bool LoadJobFile(const std::string& path, Job& job, std::string& error)
{
    // What the system said, for a person to act on (a missing file, no
    // right to read it, a directory).
    const auto unreadable = [&](int cause) {
        error = "cannot read the job file " + path + (cause != 0 ? ": " + std::string(std::strerror(cause)) : "");
        return false;
    };
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return unreadable(errno);
    // A job file is a page of text; anything far larger is not one.
    constexpr size_t kMaxJobFile = 16 * 1024 * 1024;
    std::string text;
    char chunk[65536];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<size_t>(in.gcount()));
        if (text.size() > kMaxJobFile) {
            error = path + " is too large for a job file";
            return false;
        }
    }
    if (in.bad())
        return unreadable(errno);
    json doc;
    std::string problem;
    if (!FsrParseOwnJson(text, doc, problem)) {
        const std::string place = jsonSyntaxPlace(text);
        error = path + " " + problem + (place.empty() ? std::string() : " at " + place);
        return false;
    }
    if (!ParseJob(doc, job, error)) {
        error = path + ": " + error;
        return false;
    }
    // The two sides of a job may run in different directories: local paths
    // are fixed here, against the directory this program was started in.
    auto absolute = [&](const char* key, std::string& value) {
        // A share ("host:/export") is not a local path either.
        const size_t colon = value.find(':');
        if (value.empty() || value[0] == '/' || (colon != std::string::npos && value.compare(colon, 2, ":/") == 0 &&
                                                  value.find('/') > colon))
            return;
        std::error_code ec;
        std::filesystem::path p = std::filesystem::absolute(value, ec);
        if (ec)
            return;
        value = p.lexically_normal().string();
        job.document[key] = value;
    };
    absolute("store", job.store);
    absolute("destination", job.destination);
    absolute("mappingFile", job.mappingFile);
    if (job.restoreToVM.is_object()) {
        std::string image = job.restoreToVM["image"].get<std::string>();
        if (image[0] != '/') {
            std::error_code ec;
            const std::filesystem::path p = std::filesystem::absolute(image, ec);
            if (!ec) {
                job.restoreToVM["image"] = p.lexically_normal().string();
                job.document["restoreToVM"] = job.restoreToVM;
            }
        }
    }
    return true;
}

uint64_t JobOptionWord(const Job& job)
{
    uint64_t word = job.options;
    // Out of place, each item goes below the destination under its path less
    // the leading components its source path's strip level names.
    // A restore into a disk image is out of place too: into the guest.
    if (!job.inPlace() || job.restoreToVM.is_object())
        word |= FSR_OPT_OUT_OF_PLACE | FSR_OPT_STRIP_LEVELS;
    if (job.overwrite == "always")
        word |= FSR_OPT_UNCONDITIONAL_OVERWRITE;
    if (job.sparse)
        word |= FSR_OPT_ALL_HOLES;
    return word;
}

namespace {

// The member of an object of options (or of groups) whose key is this
// number, however the job wrote it; null when there is none.
const json* findOption(const json& options, uint32_t key)
{
    if (!options.is_object())
        return nullptr;
    for (auto it = options.begin(); it != options.end(); ++it) {
        uint32_t k = 0;
        if (FsrParseTaskOptionKey(it.key(), k) && k == key)
            return &it.value();
    }
    return nullptr;
}

json* findOption(json& options, uint32_t key)
{
    return const_cast<json*>(findOption(static_cast<const json&>(options), key));
}

// An option the job does not set, at the value that asks for nothing.
void setDefault(json& options, uint32_t key, const json& value)
{
    if (findOption(options, key) == nullptr) {
        char name[16];
        std::snprintf(name, sizeof name, "0x%x", key);
        options[name] = value;
    }
}

// The options of a group, made when the job has none.
json& groupOf(json& doc, uint32_t group)
{
    if (!doc.contains("groups") || !doc["groups"].is_object())
        doc["groups"] = json::object();
    json* found = findOption(doc["groups"], group);
    if (found != nullptr)
        return *found;
    json& made = doc["groups"][std::to_string(group)];
    made = json::object();
    return made;
}

}  // namespace

json JobTaskOptions(const Job& job)
{
    json doc = job.taskOptions;
    if (!doc.contains("options") || !doc["options"].is_object())
        doc["options"] = json::object();
    if (!doc.contains("appTypeId"))
        doc["appTypeId"] = job.appType;
    // The task names the source client too; the session falls back on it
    // when the initialisation data leave the source id 0.
    if (job.sourceClientId != 0 && !doc.contains("sourceClientId"))
        doc["sourceClientId"] = job.sourceClientId;
    if (job.restoreToVM.is_object()) {
        if (!doc.contains("jobOption") || !doc["jobOption"].is_object())
            doc["jobOption"] = json::object();
        doc["jobOption"]["vmAgentless"] = true;
        doc["jobOption"]["restoreToVM"] = job.restoreToVM;
    }
    json& opts = doc["options"];
    // "overwriteFiles": false keeps whatever exists at the destination.
    opts["0x67d7f74f"] = job.overwrite != "never";
    opts["0x3fff6c45"] = job.validateOnly;
    if (!job.mappingFile.empty()) {
        opts["0x1"] = job.mappingFile;
        opts["0x2"] = job.restoreUnmapped;
    }
    // What the session reads of every job, at the values that ask for
    // nothing, where the job does not set them: the session logs a read
    // that finds no option as a failure.
    setDefault(opts, 0x3dc4af91, 0);      // restore as another user
    setDefault(opts, 0x1438f83a, false);  // remove the files before the restore
    json& groupOptions7 = groupOf(doc, 7);
    if (groupOptions7.is_object())
        setDefault(groupOptions7, 0x3f, false);  // a single-instance silo
    json& groupOptions5 = groupOf(doc, 5);
    if (groupOptions5.is_object())
        setDefault(groupOptions5, 0x4c, true);   // no trusted-label check asked for
    return doc;
}

bool IsRevertJob(const Job& job)
{
    constexpr uint32_t kRevertOption = 0x08e66a87;
    constexpr uint64_t kPostgresLogRestore = 0x1000000;
    if (job.appType != 104 && job.appType != 125)
        return false;
    if (job.appType == 125 && (JobOptionWord(job) & kPostgresLogRestore) != 0)
        return false;
    if (!job.taskOptions.contains("options"))
        return false;
    // The key as the session reads it: any way of writing the number.
    const json* revert = findOption(job.taskOptions["options"], kRevertOption);
    return revert != nullptr && revert->is_boolean() && revert->get<bool>();
}

}  // namespace fsrpeer
