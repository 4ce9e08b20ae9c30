#pragma once
// The metadata file of a core in a search-index backup (kind 3 of
// RecordedPath.h): what the core's index held at the commit the backup took,
// read from the live index when it was backed up.
//
//   { "core": "books", "documents": 20, "commit": "segments_2",
//     "userData": { "source": "nightly" } }
//
// "core" is the core's name on the node backed up, "documents" the number of
// live documents of the commit, "commit" its segments file and "userData"
// the commit's user data (texts by key). Applied in place, the restored core
// must hold that commit with that many documents; the commit is then made
// the index's current one, with that user data (LuceneCore.h).
#include <cstdint>
#include <map>
#include <string>

struct FsrCoreMetadata {
    std::string core;
    uint64_t documents = 0;
    std::string commit;
    std::map<std::string, std::string> userData;
};

std::string FsrFormatCoreMetadata(const FsrCoreMetadata& meta);
// Strict: every key is checked for its type, an unknown one is refused;
// `name` names the file in `why`.
bool FsrParseCoreMetadata(const std::string& text, const std::string& name, FsrCoreMetadata& meta, std::string& why);

// Whether a name can be a commit's segments file ("segments_N", N in base 36).
bool FsrIsSegmentsFileName(const std::string& name);
