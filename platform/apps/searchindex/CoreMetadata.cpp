/*
 * Writes and reads the small JSON text that describes a backed-up core. Formatting and parsing
 * share the same four keys, so a key added to one must be added to the other, or the parser
 * refuses the file. The parser checks each value before storing it and reports the first problem
 * in `why`.
 */
#include "platform/apps/searchindex/CoreMetadata.h"

#include "platform/apps/searchindex/SearchIndexNode.h"
#include "platform/records/OwnJson.h"

#include <cstdint>

std::string FsrFormatCoreMetadata(const FsrCoreMetadata& meta)
{
    nlohmann::json doc;
    doc["core"] = meta.core;
    doc["documents"] = meta.documents;
    doc["commit"] = meta.commit;
    // Set even when there is no user data: an empty map must appear as {}, since the parser
    // refuses a null or missing "userData".
    doc["userData"] = nlohmann::json::object();
    for (const auto& [key, value] : meta.userData)
        doc["userData"][key] = value;
    // With the replace handler, bytes that are not valid UTF-8 become replacement characters
    // instead of making dump throw.
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool FsrIsSegmentsFileName(const std::string& name)
{
    const std::string prefix = "segments_";
    // At least one digit is needed, so "segments_" alone fails. Thirteen base-36 digits are enough
    // for any 64-bit number, as 36^12 is below 2^63 and 36^13 above it. Capital letters are
    // refused.
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 13 || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
            return false;
    }
    return true;
}

// `meta` is reset first and filled as checks pass, so after a failure it may hold some fields; use
// it only when the result is true.
bool FsrParseCoreMetadata(const std::string& text, const std::string& name, FsrCoreMetadata& meta, std::string& why)
{
    meta = FsrCoreMetadata();
    auto fail = [&](const std::string& what) {
        why = name + ": " + what;
        return false;
    };
    nlohmann::json doc;
    std::string problem;
    if (!FsrParseOwnJson(text, doc, problem))
        return fail(problem);
    if (!doc.is_object())
        return fail("is not a JSON object");
    // Unknown keys are looked for before missing ones, so a misspelt key is reported by its own
    // name.
    for (auto it = doc.begin(); it != doc.end(); ++it)
        if (it.key() != "core" && it.key() != "documents" && it.key() != "commit" && it.key() != "userData")
            return fail("unknown key \"" + it.key() + "\"");
    for (const char* key : {"core", "documents", "commit", "userData"})
        if (!doc.contains(key))
            return fail("field \"" + std::string(key) + "\" is missing");
    const nlohmann::json& core = doc["core"];
    if (!core.is_string() || !FsrIsSearchIndexName(core.get<std::string>()))
        return fail(FsrJsonFieldProblem("core", core, "a core's name"));
    meta.core = core.get<std::string>();
    // A Lucene index counts its documents in 32 bits.
    if (!FsrJsonInteger(doc["documents"], meta.documents) || meta.documents > INT32_MAX)
        return fail(FsrJsonFieldProblem("documents", doc["documents"], "a whole number from 0 to 2147483647"));
    const nlohmann::json& commit = doc["commit"];
    if (!commit.is_string() || !FsrIsSegmentsFileName(commit.get<std::string>()))
        return fail(FsrJsonFieldProblem("commit", commit, "the name of a segments file"));
    meta.commit = commit.get<std::string>();
    const nlohmann::json& user = doc["userData"];
    if (!user.is_object())
        return fail(FsrJsonFieldProblem("userData", user, "an object of texts"));
    for (auto it = user.begin(); it != user.end(); ++it) {
        if (!it->is_string())
            return fail(FsrJsonFieldProblem("userData." + it.key(), *it, "a text"));
        meta.userData[it.key()] = it->get<std::string>();
    }
    return true;
}
