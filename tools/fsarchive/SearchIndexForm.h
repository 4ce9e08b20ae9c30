#pragma once
// `fsarchive create --search-index NODEFILE`: backs a search-index node up
// (platform/apps/searchindex/SearchIndexNode.h describes the node file).
//
// Items, each named by its recorded path (platform/apps/searchindex/
// RecordedPath.h), in this order:
// - for each core of a single node: the files of its index directory, then
//   its metadata file (kind 3: the document count, segments file and user
//   data of the index's latest commit, read through the search-index
//   library, platform/apps/searchindex/CoreMetadata.h);
// - for each collection of a cloud node: its configuration files (kind 4),
//   then for each of its shards on the node the files of the shard core's
//   index and the core's metadata file;
// - the node's logs (the files below "logDir"), under their own paths, as
//   troubleshooting content: bit 40 of the header's platform flags.
// Only regular files are backed up, and of an index not its lock file
// ("write.lock", which belongs to the writer holding the index); an index
// must hold every file of the commit its metadata records, or the backup is
// refused. Metadata files are
// written into a staging directory of the backup's own first, removed when
// the backup is done.
#include "tools/fsarchive/ArchiveTool.h"

#include <functional>
#include <string>

class FsrSearchIndexBackup {
public:
    FsrSearchIndexBackup() = default;
    ~FsrSearchIndexBackup();
    FsrSearchIndexBackup(const FsrSearchIndexBackup&) = delete;
    FsrSearchIndexBackup& operator=(const FsrSearchIndexBackup&) = delete;

    // Adds the node's items to options.namedItems. False, with the reason,
    // when the node cannot be backed up (nothing is written then); things
    // passed over go to warn.
    bool prepare(const std::string& nodeFile, ArchiveCreateOptions& options, std::string& why,
                 const std::function<void(const std::string&)>& warn);

private:
    std::string m_staging;
};
