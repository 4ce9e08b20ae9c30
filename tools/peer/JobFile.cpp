#include "tools/peer/JobFile.h"

#include "factory/FsRestoreObjectsFactory.h"

#include <algorithm>
#include <fstream>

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

bool getString(const json& doc, const char* key, std::string& out, std::string& error, bool required = false)
{
    if (!doc.contains(key)) {
        if (required)
            error = std::string("\"") + key + "\" is missing";
        return !required;
    }
    if (!doc[key].is_string()) {
        error = std::string("\"") + key + "\" must be a string";
        return false;
    }
    out = doc[key].get<std::string>();
    return true;
}

bool getUnsigned(const json& doc, const char* key, uint64_t& out, std::string& error)
{
    if (!doc.contains(key))
        return true;
    const json& v = doc[key];
    if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<int64_t>() < 0)) {
        error = std::string("\"") + key + "\" must be a non-negative number";
        return false;
    }
    out = v.is_number_unsigned() ? v.get<uint64_t>() : static_cast<uint64_t>(v.get<int64_t>());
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
                                      "settings"};
        if (std::find(std::begin(known), std::end(known), it.key()) == std::end(known)) {
            error = "unknown key \"" + it.key() + "\"";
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
        !getString(doc, "reservedString", job.reservedString, error))
        return false;
    if (job.store.empty()) {
        error = "\"store\" must name the archive store directory";
        return false;
    }
    if (job.overwrite != "always" && job.overwrite != "newer" && job.overwrite != "never") {
        error = "\"overwrite\" must be \"always\", \"newer\" or \"never\"";
        return false;
    }
    if (doc.contains("validateOnly")) {
        if (!doc["validateOnly"].is_boolean()) {
            error = "\"validateOnly\" must be true or false";
            return false;
        }
        job.validateOnly = doc["validateOnly"].get<bool>();
    }
    if (doc.contains("sparse")) {
        if (!doc["sparse"].is_boolean()) {
            error = "\"sparse\" must be true or false";
            return false;
        }
        job.sparse = doc["sparse"].get<bool>();
    }
    if (doc.contains("restoreUnmapped")) {
        if (!doc["restoreUnmapped"].is_boolean()) {
            error = "\"restoreUnmapped\" must be true or false";
            return false;
        }
        job.restoreUnmapped = doc["restoreUnmapped"].get<bool>();
    }
    job.options = FSR_OPT_PROGRESS;
    if (doc.contains("options")) {
        const json& o = doc["options"];
        if (o.is_number_integer()) {
            if (!getUnsigned(doc, "options", job.options, error))
                return false;
        } else if (o.is_array()) {
            for (const json& name : o) {
                auto it = name.is_string() ? optionNames().find(name.get<std::string>()) : optionNames().end();
                if (it == optionNames().end()) {
                    error = "unknown option " + name.dump();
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
    for (const json& sp : doc["sourcePaths"]) {
        JobSourcePath p;
        if (sp.is_string()) {
            p.path = sp.get<std::string>();
        } else if (sp.is_object()) {
            if (!getString(sp, "path", p.path, error, true) || !getUnsigned(sp, "stripLevel", p.stripLevel, error))
                return false;
        } else {
            error = "a source path must be a string or {\"path\": ..., \"stripLevel\": ...}";
            return false;
        }
        if (p.path.empty()) {
            error = "a source path is empty";
            return false;
        }
        job.sourcePaths.push_back(p);
    }
    if (!doc.contains("archives") || !doc["archives"].is_array() || doc["archives"].empty()) {
        error = "\"archives\" must list at least one archive";
        return false;
    }
    for (const json& a : doc["archives"]) {
        JobArchive ar;
        if (!a.is_object() || !a.contains("id")) {
            error = "each archive needs a numeric \"id\"";
            return false;
        }
        if (!getUnsigned(a, "id", ar.id, error))
            return false;
        if (a.contains("select")) {
            const json& sel = a["select"];
            if (sel.is_string() && sel.get<std::string>() == "all") {
                ar.all = true;
            } else if (sel.is_array()) {
                ar.all = false;
                for (const json& p : sel) {
                    if (!p.is_string()) {
                        error = "\"select\" lists paths as strings";
                        return false;
                    }
                    ar.select.push_back(p.get<std::string>());
                }
            } else {
                error = "\"select\" must be \"all\" or a list of paths";
                return false;
            }
        }
        job.archives.push_back(ar);
    }
    if (doc.contains("taskOptions")) {
        if (!doc["taskOptions"].is_object()) {
            error = "\"taskOptions\" must be an object";
            return false;
        }
        job.taskOptions = doc["taskOptions"];
    }
    if (doc.contains("settings")) {
        if (!doc["settings"].is_object()) {
            error = "\"settings\" must be an object of sections";
            return false;
        }
        for (auto sec = doc["settings"].begin(); sec != doc["settings"].end(); ++sec) {
            if (!sec.value().is_object()) {
                error = "settings section \"" + sec.key() + "\" must be an object";
                return false;
            }
            for (auto kv = sec.value().begin(); kv != sec.value().end(); ++kv)
                job.settings[sec.key()][kv.key()] = kv.value().is_string() ? kv.value().get<std::string>()
                                                                           : kv.value().dump();
        }
    }
    if (job.sourceMachine.empty())
        job.sourceMachine = job.clientName;
    return true;
}

bool LoadJobFile(const std::string& path, Job& job, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the job file " + path;
        return false;
    }
    json doc = json::parse(in, nullptr, false);
    if (doc.is_discarded()) {
        error = path + " is not valid JSON";
        return false;
    }
    if (!ParseJob(doc, job, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

uint64_t JobOptionWord(const Job& job)
{
    uint64_t word = job.options;
    // Out of place, each item goes below the destination under its path less
    // the leading components its source path's strip level names.
    if (!job.inPlace())
        word |= FSR_OPT_OUT_OF_PLACE | FSR_OPT_STRIP_LEVELS;
    if (job.overwrite == "always")
        word |= FSR_OPT_UNCONDITIONAL_OVERWRITE;
    if (job.sparse)
        word |= FSR_OPT_ALL_HOLES;
    return word;
}

json JobTaskOptions(const Job& job)
{
    json doc = job.taskOptions;
    if (!doc.contains("options") || !doc["options"].is_object())
        doc["options"] = json::object();
    if (!doc.contains("appTypeId"))
        doc["appTypeId"] = job.appType;
    json& opts = doc["options"];
    // "overwriteFiles": false keeps whatever exists at the destination.
    opts["0x67d7f74f"] = job.overwrite != "never";
    opts["0x3fff6c45"] = job.validateOnly;
    if (!job.mappingFile.empty()) {
        opts["0x1"] = job.mappingFile;
        opts["0x2"] = job.restoreUnmapped;
    }
    return doc;
}

}  // namespace fsrpeer
