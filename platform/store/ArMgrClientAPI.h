#pragma once
// The archive manager: describes archive files. Here it answers from the
// catalogue of the local archive store (platform/store/ArchiveStore.h).
#include <cstdint>
#include <string>

struct GetAfileInfoArgsFW_t {
    uint64_t archiveFileId = 0;
    uint64_t reserved = 0;
    uint64_t fenwoldId = 0;
};

struct GetAfileInfoRetFW_t {
    uint64_t archiveFileId = 0;
    uint64_t archiveGroupId = 0;
    uint64_t value3 = 0;
    std::string name;       // "IBMVTL" for an archive file of the virtual-tape back end
    std::string objectName;
    // 0: application type, 1: copy id, 4: the backup job that wrote the
    // archive file when the catalogue records it, else the job id of the
    // request; the rest 0.
    uint64_t values[7] = {};

    GetAfileInfoRetFW_t() = default;
    GetAfileInfoRetFW_t(const GetAfileInfoRetFW_t&) = default;
    GetAfileInfoRetFW_t& operator=(const GetAfileInfoRetFW_t&) = default;
};

// The copy query: which copy of an archive file a restore reads.
struct GetAfileCopyArgs_t {
    uint64_t archiveFileId = 0;
    uint64_t archiveGroupId = 0;
    uint64_t fenwoldId = 0;
    uint64_t copyPrecedence = 0;
};

// values[0] the copy id, values[7] the status: 0 found, 1 no copy, 2 the
// catalogue could not answer.
struct GetAfileCopyRet_t {
    uint64_t values[8] = {};
};

class ArMgrClientAPI {
public:
    explicit ArMgrClientAPI(int jobId) : m_jobId(jobId) {}

    // 0 and the description filled, or an errno-style code (ENOENT for an
    // archive file the catalogue does not list).
    int getAfileInfo(const GetAfileInfoArgsFW_t* args, GetAfileInfoRetFW_t* ret);
    // 0 with the copy id of the catalogue entry and status 0; an archive file
    // the catalogue does not list answers status 1 (copy 0) and ENOENT, a
    // catalogue that cannot be read status 2 and its error code.
    int getAfileCopy(const GetAfileCopyArgs_t* args, GetAfileCopyRet_t* ret);

    // The store whose catalogue answers; the configured one by default.
    void setStoreDirectory(const std::string& dir) { m_storeDir = dir; }
    int getJobId() const { return m_jobId; }

private:
    int m_jobId;
    std::string m_storeDir;
};
