#pragma once
// The search-index node of this machine, as its node file describes it.
//
// A node serves cores: each is a Lucene++ index, one directory of segment
// files. In the cloud form the node also holds shards of collections: each
// shard on this node is one of its cores, and each collection has its
// configuration files in a directory of its own. The node file is JSON:
//
//   {
//     "node": "search01",                        optional: the node's host name
//     "logDir": "/srv/search/logs",              optional: the node's logs
//     "cores": [
//       { "name": "books", "indexDir": "/srv/search/books/data/index" }
//     ],
//     "collections": [                           only in the cloud form
//       { "name": "films", "configDir": "/srv/search/configsets/films/conf",
//         "shards": [ { "name": "shard1", "core": "films_shard1_replica_n1" } ] }
//     ]
//   }
//
// A file with "collections" is of the cloud form, and there every core is
// the shard of exactly one collection. Names (cores, collections, shards)
// are one path element each: 1 to 255 bytes, not "." or "..", without "/"
// or control characters, and unique (a shard's name within its
// collection). Directories are absolute, hold no "." or ".." element and no
// control character; they are kept with repeated and trailing "/" dropped.
// No two cores share an index directory, nor lies one inside another's.
// Every key is checked for its type and an unknown key is refused.
//
// The file decides where a restore running as root writes, so it is read
// only when it is a regular file of root's (or of the user reading it) that
// group and others cannot write, and of at most 1 MiB; it is opened without
// following a link at its name. The restore finds it through setting
// "[SearchIndex] sNodeFile"; `fsarchive create --search-index` is given it.
#include <cstddef>
#include <string>
#include <vector>

struct FsrSearchIndexCore {
    std::string name;
    std::string indexDir;
};

struct FsrSearchIndexShard {
    std::string name;
    std::string core;  // the core on this node that holds the shard
};

struct FsrSearchIndexCollection {
    std::string name;
    std::string configDir;
    std::vector<FsrSearchIndexShard> shards;
};

struct FsrSearchIndexNode {
    std::string node;
    std::string logDir;
    std::vector<FsrSearchIndexCore> cores;
    std::vector<FsrSearchIndexCollection> collections;

    bool cloud() const { return !collections.empty(); }
    // Null when there is none of that name.
    const FsrSearchIndexCore* core(const std::string& name) const;
    const FsrSearchIndexCollection* collection(const std::string& name) const;
    // The core that holds a collection's shard on this node, or null.
    const FsrSearchIndexCore* shardCore(const std::string& collection, const std::string& shard) const;
};

// Setting that names the node file of this machine.
constexpr const char* kFsrSearchIndexSection = "SearchIndex";
constexpr const char* kFsrSearchIndexNodeFileKey = "sNodeFile";

// Reads and checks the node file; false with a sentence that names the file
// and what is wrong in `why`.
bool FsrReadSearchIndexNode(const std::string& path, FsrSearchIndexNode& node, std::string& why);
// The same on a text already read (`name` names it in the sentences).
bool FsrParseSearchIndexNode(const std::string& text, const std::string& name, FsrSearchIndexNode& node,
                             std::string& why);

// Whether `name` can be a core, collection or shard name (see above).
bool FsrIsSearchIndexName(const std::string& name);

// Reads what is left of the open file `fd` into `text`; false (errno set,
// EFBIG when it holds more) unless it ends within `limit` bytes.
bool FsrReadBoundedText(int fd, size_t limit, std::string& text);
