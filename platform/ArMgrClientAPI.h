#pragma once
// The archive manager: describes archive files. Here it answers from the
// catalogue of the local archive store (platform/ArchiveStore.h).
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
    // 0: application type, 1: copy id, 4: job id of the request; the rest 0.
    uint64_t values[7] = {};

    GetAfileInfoRetFW_t() = default;
    GetAfileInfoRetFW_t(const GetAfileInfoRetFW_t&) = default;
    GetAfileInfoRetFW_t& operator=(const GetAfileInfoRetFW_t&) = default;
};

class ArMgrClientAPI {
public:
    explicit ArMgrClientAPI(int jobId) : m_jobId(jobId) {}

    // 0 and the description filled, or an errno-style code (ENOENT for an
    // archive file the catalogue does not list).
    int getAfileInfo(const GetAfileInfoArgsFW_t* args, GetAfileInfoRetFW_t* ret);

    // The store whose catalogue answers; the configured one by default.
    void setStoreDirectory(const std::string& dir) { m_storeDir = dir; }
    int getJobId() const { return m_jobId; }

private:
    int m_jobId;
    std::string m_storeDir;
};
