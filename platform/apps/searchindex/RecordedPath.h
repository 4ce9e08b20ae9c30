#pragma once
// Recorded paths: the names the items of a search-index backup carry, and
// where each goes when it is restored.
//
//   /__SearchIndex__/core/<core>/index/<file>                      kind 1, a file of a core's index
//   /__SearchIndex__/collection/<c>/shard/<s>/index/<file>         kind 2, a file of a shard's index
//   /__SearchIndex__/core/<core>/meta/metadata.json                kind 3, the core's metadata
//   /__SearchIndex__/collection/<c>/shard/<s>/meta/metadata.json   kind 3, the metadata of the shard's core
//   /__SearchIndex__/collection/<c>/conf/<file>[/<file>...]        kind 4, a configuration file of a collection
//
// The first two forms are a single node's (core items), the others a
// cloud's (collection items). Every element after the prefix is a name of
// FsrIsSearchIndexName (SearchIndexNode.h); an index file is one element, a
// configuration file one to 32. The metadata file is CoreMetadata.h's.
// The node's logs are troubleshooting content: they keep their own path on
// the node and carry bit 40 of the header's platform flags; they are not in
// this format.
//
// Where an item goes:
//
//   item                  in place (from the node file)               out of place, below DEST
//   core index file       <indexDir of core>/<file>                   DEST/<core>/index/<file>
//   core metadata         <parent of indexDir>/<core>.core-metadata.json   DEST/<core>/<core>.core-metadata.json
//   shard index file      <indexDir of the shard's core>/<file>       DEST/<c>/<s>/index/<file>
//   shard metadata        left out (a cloud applies no metadata)      DEST/<c>/<s>/<s>.core-metadata.json
//   configuration file    <configDir of c>/<file>                     DEST/<c>/conf/<file>
//   a path of no recorded form (troubleshooting content)  not placed  DEST/Troubleshooting/<path>
//
// The index's lock file ("write.lock") is always left out: it belongs to
// the writer that held the index at backup (fsarchive does not record it;
// an archive written otherwise may). In place, a cloud item of a
// collection or shard that is not on this node is left out too (another
// node holds it); a core item whose core this node lacks is an error. A
// single node's job places core items only, a cloud's collection items only.
#include "platform/apps/searchindex/SearchIndexNode.h"

#include <cstdint>
#include <string>

constexpr const char* kFsrRecordedPathPrefix = "/__SearchIndex__/";
constexpr const char* kFsrIndexLockFile = "write.lock";
constexpr const char* kFsrMetadataFileName = "metadata.json";
constexpr const char* kFsrTroubleshootingDir = "Troubleshooting";

enum FsrSearchIndexKind : uint32_t {
    kFsrCoreIndexFile = 1,
    kFsrShardIndexFile = 2,
    kFsrMetadataFile = 3,
    kFsrConfigFile = 4,
};

struct FsrRecordedPath {
    uint32_t kind = 0;
    std::string core;        // core items
    std::string collection;  // collection items
    std::string shard;       // shard items
    std::string file;        // below the index or configuration directory ("a/b" for a configuration file)

    bool cloud() const { return !collection.empty(); }
    bool lockFile() const { return (kind == kFsrCoreIndexFile || kind == kFsrShardIndexFile) && file == kFsrIndexLockFile; }
};

enum class FsrRecordedPathForm {
    Parsed,
    Foreign,  // not below the prefix: not a recorded path at all
    Damaged,  // below the prefix, but not of any form above
};

// The recorded path of an item; empty when a name in it is not usable.
std::string FsrEncodeRecordedPath(const FsrRecordedPath& item);
// `why` says what is wrong for Foreign and Damaged.
FsrRecordedPathForm FsrParseRecordedPath(const std::string& text, FsrRecordedPath& item, std::string& why);

// Where an item goes; `skip` asks to leave it out.
struct FsrIndexPlacement {
    std::string path;
    bool skip = false;
};

// In place on this node, for a single node's job (cloud false) or a cloud's.
bool FsrPlaceInPlace(const FsrSearchIndexNode& node, bool cloud, const FsrRecordedPath& item,
                     FsrIndexPlacement& out, std::string& why);
// Below `destDir` (absolute), for a recorded path of any form or none.
bool FsrPlaceOutOfPlace(bool cloud, const std::string& recorded, const std::string& destDir,
                        FsrIndexPlacement& out, std::string& why);

// Where a core's metadata file is restored in place.
std::string FsrCoreMetadataPath(const FsrSearchIndexCore& core);
