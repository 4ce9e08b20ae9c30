/*
 * Builds and parses the recorded paths of search-index backup items, and works out where each item
 * lands when it is restored. The encoder and the parser share one name check and one depth limit,
 * so neither accepts a name the other would refuse. In-place placement takes an item that is
 * already parsed and looks its directories up in the node description. Out-of-place placement
 * parses the text itself and builds the path from the recorded names alone. Both tell an item to
 * leave out (true with `skip` set) from an error (false with `why` filled).
 */
#include "platform/apps/searchindex/RecordedPath.h"

#include "common/PathText.h"

#include <vector>

namespace {

// Counts the elements below "conf/" only: 32 pass and 33 are refused, when encoding as well as
// when parsing.
constexpr size_t kMaxConfigDepth = 32;

// Joins the elements from index `from` on: {"collection", "c1", "conf", "lang", "stop.txt"} from 3
// gives "lang/stop.txt". The separator goes in only once `out` holds something, so the result has
// no leading "/".
std::string joinAll(const std::vector<std::string>& parts, size_t from)
{
    std::string out;
    for (size_t i = from; i < parts.size(); ++i)
        out += (out.empty() ? "" : "/") + parts[i];
    return out;
}

bool allNames(const std::vector<std::string>& parts, size_t from)
{
    for (size_t i = from; i < parts.size(); ++i)
        if (!FsrIsSearchIndexName(parts[i]))
            return false;
    return true;
}

// Fills `why` and hands back the Damaged form, so that a caller can report and return in one
// statement.
FsrRecordedPathForm damaged(std::string& why, const std::string& text, const std::string& what)
{
    why = "[" + text + "] is a damaged recorded path: " + what;
    return FsrRecordedPathForm::Damaged;
}

// "<dir>/<file>" for a file given as names joined by "/".
std::string below(const std::string& dir, const std::string& file) { return FsrAppendPath(dir, file); }

}  // namespace

// Checks each name before it goes into the text, because a "/" inside a core or shard name would
// shift the elements the parser counts. An empty result is the only sign of a refusal.
std::string FsrEncodeRecordedPath(const FsrRecordedPath& item)
{
    std::string prefix(kFsrRecordedPathPrefix);
    std::vector<std::string> fileParts = FsrSplitPath(item.file);
    const bool oneElement = fileParts.size() == 1;
    if (!allNames(fileParts, 0) || fileParts.size() > kMaxConfigDepth)
        return std::string();
    switch (item.kind) {
    case kFsrCoreIndexFile:
        if (!FsrIsSearchIndexName(item.core) || !oneElement)
            return std::string();
        return prefix + "core/" + item.core + "/index/" + item.file;
    case kFsrShardIndexFile:
        if (!FsrIsSearchIndexName(item.collection) || !FsrIsSearchIndexName(item.shard) || !oneElement)
            return std::string();
        return prefix + "collection/" + item.collection + "/shard/" + item.shard + "/index/" + item.file;
    case kFsrMetadataFile:
        // The parser accepts just this one name below "meta", so another name here would yield a
        // path that could not be read back.
        if (item.file != kFsrMetadataFileName)
            return std::string();
        // A set collection decides the form, even if `core` is filled as well.
        if (item.cloud()) {
            if (!FsrIsSearchIndexName(item.collection) || !FsrIsSearchIndexName(item.shard))
                return std::string();
            return prefix + "collection/" + item.collection + "/shard/" + item.shard + "/meta/" + item.file;
        }
        if (!FsrIsSearchIndexName(item.core))
            return std::string();
        return prefix + "core/" + item.core + "/meta/" + item.file;
    case kFsrConfigFile:
        if (!FsrIsSearchIndexName(item.collection))
            return std::string();
        return prefix + "collection/" + item.collection + "/conf/" + item.file;
    default:
        return std::string();
    }
}

// Resets `item` first, but a Damaged result can leave it partly filled, for instance with the
// core's name, so use it only after Parsed.
FsrRecordedPathForm FsrParseRecordedPath(const std::string& text, FsrRecordedPath& item, std::string& why)
{
    item = FsrRecordedPath();
    const std::string prefix(kFsrRecordedPathPrefix);
    // A text shorter than the prefix differs too: "/__SearchIndex__" without its final "/" is
    // Foreign, not Damaged.
    if (text.compare(0, prefix.size(), prefix) != 0) {
        why = "[" + text + "] is not a recorded path of a search-index backup";
        return FsrRecordedPathForm::Foreign;
    }
    // Split whole: an empty element (a doubled or trailing "/") is damage,
    // not something to tidy away.
    const std::vector<std::string> parts = FsrSplitPath(text.substr(prefix.size()));
    if (!allNames(parts, 0))
        return damaged(why, text, "an element is empty, \".\", \"..\" or holds a control character");
    // "index/<file>" or "meta/metadata.json" at the end of a core's or a
    // shard's path.
    auto indexOrMeta = [&](uint32_t indexKind, const char* owner) {
        const std::string& what = parts[parts.size() - 2];
        item.file = parts.back();
        if (what == "index")
            item.kind = indexKind;
        else if (what == "meta" && item.file == kFsrMetadataFileName)
            item.kind = kFsrMetadataFile;
        else
            return damaged(why, text, std::string("a ") + owner + " holds index files and its metadata file only");
        return FsrRecordedPathForm::Parsed;
    };
    // "core/main/index/_0.cfs" has exactly four elements; a file in a subdirectory of the index
    // would make five and match no form.
    if (parts.size() == 4 && parts[0] == "core") {
        item.core = parts[1];
        return indexOrMeta(kFsrCoreIndexFile, "core");
    }
    if (parts.size() >= 4 && parts[0] == "collection" && parts[2] == "conf") {
        // Three elements come before the file ("collection", its name, "conf"), so 35 in all is
        // the longest path accepted.
        if (parts.size() - 3 > kMaxConfigDepth)
            return damaged(why, text, "the configuration file lies too deep");
        item.kind = kFsrConfigFile;
        item.collection = parts[1];
        item.file = joinAll(parts, 3);
        return FsrRecordedPathForm::Parsed;
    }
    if (parts.size() == 6 && parts[0] == "collection" && parts[2] == "shard") {
        item.collection = parts[1];
        item.shard = parts[3];
        return indexOrMeta(kFsrShardIndexFile, "shard");
    }
    return damaged(why, text, "it is of no recorded form");
}

// The file lies beside the index directory, not in it: core "main" with index "/data/main/index"
// gives "/data/main/main.core-metadata.json". UpdateMetadataFromFile finds the core by comparing
// its path with this text, so placement and lookup must both go through this function.
std::string FsrCoreMetadataPath(const FsrSearchIndexCore& core)
{
    return FsrAppendPath(FsrParentPath(core.indexDir), core.name + ".core-metadata.json");
}

bool FsrPlaceInPlace(const FsrSearchIndexNode& node, bool cloud, const FsrRecordedPath& item, FsrIndexPlacement& out,
                     std::string& why)
{
    out = FsrIndexPlacement();
    // Comes before any lookup: a cloud item has an empty core name in a parsed path, and the
    // lookup below would report a missing core instead of the wrong kind of job.
    if (item.cloud() != cloud) {
        why = cloud ? "a single node's item cannot be restored by a cloud restore"
                    : "a cloud's item cannot be restored by a single node's restore";
        return false;
    }
    if (!cloud) {
        const FsrSearchIndexCore* core = node.core(item.core);
        if (core == nullptr) {
            why = "this node has no core [" + item.core + "]";
            return false;
        }
        // A lock file still gets a path here, so the caller must go by `skip` and not by whether
        // the path is empty.
        out.path = item.kind == kFsrMetadataFile ? FsrCoreMetadataPath(*core) : below(core->indexDir, item.file);
        out.skip = item.lockFile();
        return true;
    }
    const FsrSearchIndexCollection* collection = node.collection(item.collection);
    // Handled before the shard lookup, since a configuration file belongs to the collection and
    // names no shard.
    if (item.kind == kFsrConfigFile) {
        out.skip = collection == nullptr;
        out.path = collection ? below(collection->configDir, item.file) : std::string();
        return true;
    }
    const FsrSearchIndexCore* core = node.shardCore(item.collection, item.shard);
    // Another node holds this shard, or the collection.
    if (core == nullptr) {
        out.skip = true;
        return true;
    }
    out.path = item.kind == kFsrMetadataFile ? FsrCoreMetadataPath(*core) : below(core->indexDir, item.file);
    // The metadata path is filled in although the item is left out.
    out.skip = item.kind == kFsrMetadataFile || item.lockFile();
    return true;
}

// Needs no node description, so it works for cores and collections this machine lacks. `why` has
// meaning only when the result is false: a Foreign path leaves the parser's text in it and may
// still be placed.
bool FsrPlaceOutOfPlace(bool cloud, const std::string& recorded, const std::string& destDir, FsrIndexPlacement& out,
                        std::string& why)
{
    out = FsrIndexPlacement();
    if (destDir.empty() || destDir[0] != '/' || FsrHasDotDot(destDir)) {
        why = "the destination [" + destDir + "] is not an absolute path";
        return false;
    }
    FsrRecordedPath item;
    switch (FsrParseRecordedPath(recorded, item, why)) {
    case FsrRecordedPathForm::Damaged:
        return false;
    case FsrRecordedPathForm::Foreign:
        // Content that is no index data (the node's logs) keeps its own
        // path below a folder of its own.
        if (recorded.empty() || FsrHasDotDot(recorded)) {
            why = "[" + recorded + "] cannot be placed below the destination";
            return false;
        }
        // Returns before the check of the job's kind, as such content belongs to neither kind.
        out.path = FsrAppendPath(FsrAppendPath(destDir, kFsrTroubleshootingDir), recorded);
        return true;
    case FsrRecordedPathForm::Parsed:
        break;
    }
    if (item.cloud() != cloud) {
        why = cloud ? "a single node's item cannot be restored by a cloud restore"
                    : "a cloud's item cannot be restored by a single node's restore";
        return false;
    }
    // Only the lock file is left out here; a shard's metadata is written, unlike in place.
    out.skip = item.lockFile();
    if (!cloud) {
        // With destination "/restore", file "_0.cfs" of core "main" goes to
        // "/restore/main/index/_0.cfs", and its metadata to
        // "/restore/main/main.core-metadata.json".
        const std::string coreDir = FsrAppendPath(destDir, item.core);
        out.path = item.kind == kFsrMetadataFile ? FsrAppendPath(coreDir, item.core + ".core-metadata.json")
                                                 : FsrAppendPath(FsrAppendPath(coreDir, "index"), item.file);
        return true;
    }
    const std::string collectionDir = FsrAppendPath(destDir, item.collection);
    if (item.kind == kFsrConfigFile) {
        out.path = FsrAppendPath(FsrAppendPath(collectionDir, "conf"), item.file);
        return true;
    }
    // The collection's directory comes first, so shards of the same name in two collections stay
    // apart.
    const std::string shardDir = FsrAppendPath(collectionDir, item.shard);
    out.path = item.kind == kFsrMetadataFile ? FsrAppendPath(shardDir, item.shard + ".core-metadata.json")
                                             : FsrAppendPath(FsrAppendPath(shardDir, "index"), item.file);
    return true;
}
