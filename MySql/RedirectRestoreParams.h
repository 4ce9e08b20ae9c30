#pragma once
// The record of one MySQL redirect fix-up at job end: what the job-end
// handler knows of the job, completed by the data-directory lookup.
#include <cstdint>
#include <string>

class EvRstTask;
struct FSRInitData;

struct RedirectRestoreParams {
    EvRstTask* task = nullptr;  // not owned
    std::string sourceDataDir;
    std::string destinationDataDir;
    // Where the source data directory really pointed when it was backed
    // up; empty when the index does not know.
    std::string physicalDataDir;
    std::string destinationConfigFile;
    FSRInitData* initData = nullptr;  // not owned
    std::string mediaAgentNetworkName;
    // 2 for a snapshot archive that is not a block-level live restore, else 0.
    uint32_t indexLookupFlags = 0;
    uint64_t newestIndexJobId = 0;
    std::string mediaAgentHostName;
};

// The index lookup of the backed-up data-directory link (the item whose
// path begins with "/+SYMLINK2DIR+/"): 0 with the directory it pointed to
// (left empty when the index holds no such item), non-zero on failure.
using RedirectIndexLookup = int (*)(const RedirectRestoreParams& params, long toTime, std::string& physicalDataDir);
