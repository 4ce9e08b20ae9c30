#pragma once
// The archive manager's data service: the archive files of a backup job and
// the chunks of an archive file on virtual tape. It answers from the local
// archive store (platform/store/ArchiveStore.h): the catalogue lists archive files,
// and <store>/afiles/<id>.chunks (JSON, written by `fsarchive create --vtl`)
// lists the chunks of one archive file in order:
//
//   { "chunks": [ { "chunkId": 7, "volumeId": 1, "barcode": "V00001L6",
//                   "fileMarker": 100, "size": 4096, "offsets": 10,
//                   "last": false, "mediaId": 1001, "libraryId": 1,
//                   "libraryName": "VTL" } ] }
//
// "offsets" is the number of tape files (item offsets) the chunk holds, from
// its file-marker number on.
#include <cstdint>
#include <string>
#include <vector>

enum : int {
    ARMGR_NO_SUCH_CHUNK = 0x10000004,
    ARMGR_NO_FURTHER_CHUNK = 0x10000005,
};

struct ListAfileInfoArgs_t {
    uint64_t appNumber = 0;
    uint64_t fenwoldId = 0;
    uint64_t type = 0;
    uint64_t reserved = 0;
    uint64_t jobId = 0;
    std::string afileName;
};

struct ListAfileInfoEntry_t {
    uint64_t id = 0;
    uint64_t archiveGroupId = 0;
    uint64_t copyId = 0;
    std::string name;
    std::string objectName;
    // 0: application type, 1: backup job, 6: valid flag (1 valid); the rest 0.
    uint64_t values[7] = {};
};

struct ListAfileInfoRet_t {
    std::vector<ListAfileInfoEntry_t> afiles;
};

struct MMChunkArchFileMsg_t {
    uint64_t archiveFile = 0;
    uint64_t chunk = 0;
    uint64_t physicalOffset = 0;
    uint64_t physicalSize = 0;
    uint32_t last = 0;
};

struct GetChunkMediaInfo_t {
    int32_t mediaId = 0;
    std::string barcode;
    int32_t volumeId = 0;
};

struct GetChunkLibraryInfo_t {
    int32_t id = 0;
    std::string name;
};

struct GetChunkRetDS_t {
    uint64_t chunkId = 0;
    uint64_t volume = 0;
    uint64_t fileMarkerNo = 0;
    uint64_t size = 0;
    uint64_t offsets = 0; // the second size: offsets the chunk covers
    std::vector<MMChunkArchFileMsg_t> afiles;
    GetChunkMediaInfo_t media;
    GetChunkLibraryInfo_t library;
};

struct GetChunkArgsDS_t {
    std::vector<uint64_t> afiles;
    uint32_t count = 0;
    uint64_t fenwoldId = 0;
    uint64_t copyId = 0;
    int kind = 0; // 0 physical
    uint64_t offsetFrom = 0;
    uint64_t offsetTo = 0;
    std::string clientName;
};

struct GetNextChunkArgsDS_t {
    uint64_t chunkId = 0;
    uint64_t fenwoldId = 0;
    std::vector<uint64_t> afiles;
    uint32_t count = 0;
    uint64_t copyId = 0;
    std::string clientName;
    uint64_t reserved = 0;
};

class ArchiveManagerDS {
public:
    explicit ArchiveManagerDS(long long jobId) : m_jobId(jobId) {}
    virtual ~ArchiveManagerDS() = default;

    // The store whose catalogue answers; the configured one by default.
    void setStoreDirectory(const std::string& dir) { m_storeDir = dir; }
    long long jobId() const { return m_jobId; }

    // 0 with the catalogue's archive files of that name written by that
    // backup job (an empty list when none), or the catalogue's error code.
    virtual int listAfileInfo(const ListAfileInfoArgs_t* args, ListAfileInfoRet_t* ret);
    // The first chunk of the first archive file named; ARMGR_NO_SUCH_CHUNK
    // when it has none (or no chunk list).
    virtual int getChunk(const GetChunkArgsDS_t* args, GetChunkRetDS_t* ret);
    // The chunk after args->chunkId; ARMGR_NO_FURTHER_CHUNK after the last,
    // ARMGR_NO_SUCH_CHUNK when that chunk is not listed.
    virtual int getNextChunk(const GetNextChunkArgsDS_t* args, GetChunkRetDS_t* ret);

    // The chunk list file of an archive file, and its writer (fsarchive).
    static std::string chunkListPath(const std::string& storeDir, uint64_t archiveFileId);
    static bool writeChunkList(const std::string& storeDir, uint64_t archiveFileId,
                               const std::vector<GetChunkRetDS_t>& chunks, std::string& error);

private:
    std::string store() const;
    bool loadChunks(uint64_t archiveFileId, std::vector<GetChunkRetDS_t>& chunks) const;

    long long m_jobId;
    std::string m_storeDir;
};
