// Session queries the restore-object factory asks.
#include "session/FqnRestore.h"

#include "control/FqnRestoreUNIX.h"

bool FqnRestore::ShouldAutoMountShare() { return m_unix != nullptr && m_unix->ShouldAutoMountShare(); }

// The destination share is asked about only when the ordinary share says no. Without a UNIX
// control object the answer is false, not a null dereference.
bool FqnRestore::ShouldAutoMountAnyShare()
{
    return m_unix != nullptr && (m_unix->ShouldAutoMountShare() || m_unix->ShouldAutoMountDestShare());
}

void FqnRestore::SetFactoryModesForTesting(const FactoryModesForTesting& modes)
{
    // Precondition: m_unix must already be set, because this method, unlike the queries above,
    // does not test it.
    m_unix->m_bCacheDBRestore = modes.cacheDb;
    m_unix->m_bHBaseRestore = modes.hbase;
    m_unix->m_bContentIndexingRestore = modes.contentIndexing;
    m_unix->m_bCloudRestore = modes.cloud;
    m_unix->m_bAutoScaleIndexRestore = modes.autoScaleIndex;
    m_unix->m_bAutoMountShare = modes.autoMountShare;
    m_unix->m_bIphotoFileRestore = modes.iphoto;
    m_unix->m_bSolrDBRestore = modes.solr;
    m_unix->m_bDBRestoreFromMultiplexedBackup = modes.multiplexed;
    // Not taken from modes: each call puts the index back to 0, so a position left by an earlier
    // test does not carry over.
    m_unix->m_nRestorePathParameterIndex = 0;
    m_unix->m_dbPathRestoreList = modes.dbPathList;
    m_unix->m_nDbInstanceType = modes.dbInstanceType;
    m_unix->m_nGreenplumRestoreOption = modes.greenplum;
    m_unix->m_nDestAppType = modes.destAppType;
}
