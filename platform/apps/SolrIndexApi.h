#pragma once
// The search-index (Solr) library as the engine sees it.
//
// The index library turns the recorded ("dummy") path of every item of a
// search-index backup into the file's real location, tells which items to
// leave out and applies restored metadata files to a live index. This
// installation's library is libZBSearchIndex.so (platform/apps/searchindex/),
// built with the project over real Lucene++ indexes and loaded from the
// directory that holds libfsrestore.so, as root loads a library: only a file
// nobody but root can change, on a path nobody but root can change. Where it
// cannot be loaded, the library in its place answers every call with error
// 0xe, saying why, so a search-index job is refused when it is set up.
// Another library is installed with SetSolrIndexLibrary (tests install a
// double).
#include "common/YbError.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class ZBJobCtrlClient;

// Error value of every call of the library that is not there.
constexpr int kSolrUnavailableError = 0xe;
extern const char* const kSolrUnavailableText;

// This installation's library, and its entry point: stores a new library
// object at `out` (none on failure).
constexpr const char* kSolrIndexLibraryName = "libZBSearchIndex.so";
constexpr const char* kSolrIndexLibraryEntry = "CreateSearchIndexLibrary";
class SolrIndexLibrary;
using SolrIndexLibraryCreateFn = void (*)(SolrIndexLibrary** out);

// The job's index database object (the session keeps one per job).
class IDBBackup {
public:
    virtual ~IDBBackup() = default;
    // The item's path on this machine; `skip` asks to leave the item out.
    virtual CYbError GetInPlaceRestorePath(const std::string& recordedPath, std::string& actualPath, bool& skip) = 0;
    // The item's path below `destDir`; `skip` as above.
    virtual CYbError GetOutOfPlaceRestorePath(const std::string& recordedPath, const std::string& destDir,
                                              std::string& restorePath, bool& skip) = 0;
};

// The database of a single-node index.
class CSolrIndexApi : public IDBBackup {
public:
    // Applies a restored metadata file to the live index.
    virtual CYbError UpdateMetadataFromFile(const std::string& path, bool inPlace) = 0;
};

// The database of a cloud installation.
class CSolrCloudApi : public IDBBackup {
public:
    virtual void SetNodeHostName(const std::string& hostName) = 0;
    // Reads what the collections of the backup were from `dir`.
    virtual CYbError PopulateCollectionsInfo(const std::string& dir) = 0;
};

// What a live core's index holds at its latest commit.
struct SolrCoreCommit {
    std::string segmentsFile;  // the commit's segments file ("segments_2")
    uint64_t documents = 0;    // live documents
    std::map<std::string, std::string> userData;
    std::vector<std::string> files;  // the commit's files, its segments file included
};

// Makes the objects of the library; one library serves the process.
class SolrIndexLibrary {
public:
    virtual ~SolrIndexLibrary() = default;
    // A cloud database object, or null with the error.
    virtual std::shared_ptr<CSolrCloudApi> CreateCloudApi(uint64_t clientId, ZBJobCtrlClient* jobControl,
                                                          CYbError& error) = 0;
    // A single-node database object, or null with the error.
    virtual std::shared_ptr<CSolrIndexApi> CreateIndexApi(uint64_t clientId, ZBJobCtrlClient* jobControl,
                                                          CYbError& error) = 0;
    // The file kind encoded in a recorded path of a cloud backup; `skip` as
    // in IDBBackup.
    virtual CYbError ParseCloudDummyFilePath(const std::string& recordedPath, bool& skip, uint32_t& fileKind) = 0;
    // The same for a single-node backup (kind 3 is a metadata file).
    virtual CYbError ParseDummyFilePath(const std::string& recordedPath, bool flag, uint32_t& fileKind) = 0;

    // The latest commit of the core whose index lies in `indexDir`; the
    // backup reads it into the core's metadata.
    virtual CYbError ReadCoreCommit(const std::string& indexDir, SolrCoreCommit& commit);

    // A library that answers error 0xe to everything, `why` in its text.
    static std::shared_ptr<SolrIndexLibrary> unavailable(const std::string& why = std::string());
};

// The library calls go to (never null): the one installed, else this
// installation's, loaded on first use; null installs the default again.
std::shared_ptr<SolrIndexLibrary> GetSolrIndexLibrary();
void SetSolrIndexLibrary(std::shared_ptr<SolrIndexLibrary> library);

// What a recorded path of a cloud backup says about its file.
class RestoreCloudFileDetail {
public:
    RestoreCloudFileDetail() = default;
    ~RestoreCloudFileDetail() = default;
    CYbError ParseDummyFilePath(const std::string& recordedPath, bool& skip);
    uint32_t GetFileType() const { return m_fileType; }

private:
    uint32_t m_fileType = 0;
};

// What a recorded path of a single-node backup says about its file.
class RestoreFileDetail {
public:
    RestoreFileDetail() = default;
    ~RestoreFileDetail() = default;
    CYbError ParseDummyFilePath(const std::string& recordedPath, bool flag);
    uint32_t GetFileType() const { return m_fileType; }

private:
    uint32_t m_fileType = 0;
};
