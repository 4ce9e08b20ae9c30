#pragma once
// The search-index (Solr) library as the engine sees it.
//
// The index library turns the recorded ("dummy") path of every item of a
// search-index backup into the file's real location, tells which items to
// leave out and applies restored metadata files to a live index. It belongs
// to the index server's installation, which this client does not have: the
// library installed by default (SolrIndexLibrary::unavailable) answers every
// call with error 0xe "search-index restores are not available on this
// client", so a search-index job is refused when it is set up. Another
// library is installed with SetSolrIndexLibrary (tests install a double).
#include "common/YbError.h"

#include <cstdint>
#include <memory>
#include <string>

class ZBJobCtrlClient;

// Error value of every call of the library that is not there.
constexpr int kSolrUnavailableError = 0xe;
extern const char* const kSolrUnavailableText;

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

    // The library installed on this client: answers error 0xe to everything.
    static std::shared_ptr<SolrIndexLibrary> unavailable();
};

// The library calls go to (never null); null installs the default again.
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
