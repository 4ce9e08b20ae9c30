#pragma once
// A job over one archive of a store made for a test: the archive's index
// as given (its data empty), planned as the controlling peer plans it.
#include "harness/SessionHarness.h"
#include "platform/store/ArchiveStore.h"
#include "tools/peer/ControllingPeer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace fsrtest {

struct IndexedJob {
    TempDir storeDir;
    fsrpeer::Job job;
    fsrpeer::JobPlan plan;

    IndexedJob(long long jobId, const std::string& index)
    {
        ArchiveStore store(storeDir.path());
        EXPECT_FALSE(store.prepare().IsError());
        std::ofstream(store.indexPath(1)) << index;
        std::ofstream(store.archiveFilePath(1)) << "";
        ArchiveCatalogEntry entry;
        entry.id = 1;
        EXPECT_FALSE(store.putEntry(entry).IsError());
        job.jobId = jobId;
        job.store = storeDir.path();
        job.archives.push_back({1, true, {}});
        std::string error;
        EXPECT_TRUE(fsrpeer::PlanJob(job, plan, error)) << error;
    }
};

}  // namespace fsrtest
