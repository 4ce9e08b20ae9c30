#pragma once
// The backup index's files and items: small files a database backup keeps
// with an archive (the MySQL master info and configuration of a job), and
// index items that carry metadata of their own (the data-directory links of
// a MySQL backup). Here they live in the local archive store, beside the
// archive they were kept with:
//
//   <store>/indexfiles/<archive id>.json   what the archive keeps:
//       { "archiveId": 12, "applicationNumber": 5, "backupTime": 1700000000,
//         "jobId": 12, "files": [ "zb_master_12.info", "zb_my_12.cnf" ],
//         "items": [ { "path": "/+SYMLINK2DIR+/var/lib/mysql/db1",
//                      "metadata": [ { "id": 1258985472, "value": "/data/db1" } ] } ] }
//   <store>/indexfiles/<archive id>/<name>  the kept files themselves
//
// An archive answers a lookup when its application number is the one asked
// for (0 in the record: any), it was kept no later than the browse time, and,
// for the item lookup, its job id is the one asked for (0 asked: any). The
// store is the one the archive reader uses (ArchiveStore::defaultDirectory);
// the media agent named by the callers is this machine.
//
// `fsarchive create --index-file PATH` keeps a file with the archive it
// writes; a root that is a link to a directory adds a "/+SYMLINK2DIR+/" item
// whose metadata kFsrIndexLinkTarget is the link's target.
#include "common/YbError.h"

#include <cstdint>
#include <string>
#include <vector>

// Metadata id of a "/+SYMLINK2DIR+/" item: the directory the link pointed to.
constexpr uint32_t kFsrIndexLinkTarget = 0x4B0A9800;
extern const char* const FSR_INDEX_SYMLINK2DIR_PREFIX;

struct _IndexMetaDataInfo {
    uint32_t id = 0;
    std::string value;
};

struct _IndexArchFileInfo {
    std::string path;
    uint64_t archiveId = 0;
    std::vector<_IndexMetaDataInfo> metadata;
};

struct _GetIndexSubclientInfo {
    uint32_t applicationNumber = 0;
    uint32_t flags = 0;
    uint32_t toTime = 0;
    uint64_t jobId = 0;
};

// Filled by GetSubclientDirAndFiles: the first buffer is the subclient's
// directory; the others are not filled here.
struct subclientFiles {
    static constexpr size_t kBufferSize = 1025;
    static constexpr size_t kBuffers = 11;
    uint64_t first = 0;
    uint64_t second = 0;
    char buffers[kBuffers][kBufferSize];
    subclientFiles()
    {
        for (auto& b : buffers)
            b[0] = '\0';
    }
};

// What an archive keeps (the record above).
struct FsrIndexFileSet {
    uint64_t archiveId = 0;
    uint32_t applicationNumber = 0;
    uint64_t backupTime = 0;
    uint64_t jobId = 0;
    std::vector<std::string> files;
    std::vector<_IndexArchFileInfo> items;
};

// Keeps files and items with an archive of the store: every file is copied
// (read without following a link, at most kFsrIndexFileLimit bytes) below
// <store>/indexfiles/<archiveId>/ under its base name, and the record is
// written last, atomically. An earlier set of the same archive is replaced.
constexpr uint64_t kFsrIndexFileLimit = 16 * 1024 * 1024;
CYbError FsrKeepIndexFiles(const std::string& store, FsrIndexFileSet set, const std::vector<std::string>& paths);
// Reads one record (a regular file, not through a link): an error naming
// the file, and the field where there is one, for a record that is not
// JSON, nests too deep, lacks a field or holds one of another type or
// range (a float or a number too large for the field is never converted).
CYbError FsrReadIndexFileSet(const std::string& path, FsrIndexFileSet& set);
// The sets the store keeps, in archive id order; a record that cannot be
// read is skipped with a log line naming it.
std::vector<FsrIndexFileSet> FsrReadIndexFileSets(const std::string& store);

// Copies every kept file whose name matches one of the patterns (fnmatch)
// into targetDirectory, an existing directory opened without following a
// link; a file already there under that name is replaced. 0 on success.
int GetIndexFiles(const std::string& hostName, uint32_t fenwoldNumber, uint32_t applicationNumber, uint32_t toTime,
                  int, uint32_t flags, int, const std::string& targetDirectory,
                  const std::vector<std::string>& patterns, void* = nullptr);
// The items whose path matches one of the patterns, for the archives the
// subclient entries select, in archive order. 0 on success.
int GetIndexArchFileInfo(const std::string& mediaAgentNetworkName, const std::string& mediaAgentHostName,
                         uint32_t fenwoldNumber, const std::vector<_GetIndexSubclientInfo>& subclients,
                         const std::vector<std::string>& patterns, uint32_t applicationType, int,
                         std::vector<_IndexArchFileInfo>& results);
// The directory of a subclient ("subclientDir" of its record in the
// application manager's store) into the first buffer; -1 when the record or
// the property is missing or does not fit.
int GetSubclientDirAndFiles(uint32_t fenwoldNumber, uint64_t subclientId, subclientFiles* files, int, void* = nullptr);
