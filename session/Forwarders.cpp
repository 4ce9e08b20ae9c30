// One-line forwarders to the Unix companion, for code that holds only the
// session.
#include "session/FqnRestore.h"

#include "control/FqnRestoreUNIX.h"

bool FqnRestore::IsDontRestoreData() { return m_unix->m_bAclOnlyRestore; }
int FqnRestore::getRestorePathParameterIndex() { return m_unix->getRestorePathParameterIndex(); }
void FqnRestore::incrementRestorePathIndex() { m_unix->incrementRestorePathIndex(); }
bool FqnRestore::isDBRestoreFromMultiplexedBackup() { return m_unix->isDBRestoreFromMultiplexedBackup(); }
std::vector<std::string>& FqnRestore::getDBPathRestoreList() { return m_unix->m_dbPathRestoreList; }
uint64_t FqnRestore::GetHadoopDestinationInstanceID() { return m_unix->m_nHadoopDestInstanceId; }
bool FqnRestore::IsHadoopRestore() { return m_unix->m_bHadoopRestore; }
bool FqnRestore::IsReplicateHadoopExtentsAfterConcat() { return m_unix->m_bReplicateHadoopExtentsAfterConcat; }
bool FqnRestore::IsCacheDBRestore() { return m_unix->m_bCacheDBRestore; }
void FqnRestore::setIsProxyHeaderEntry(bool value) { m_unix->setIsProxyHeaderEntry(value); }
bool FqnRestore::getIsProxyHeaderEntry() { return m_unix->getIsProxyHeaderEntry(); }
bool FqnRestore::isDistributedRestore() { return m_unix && m_unix->m_bDistributedRestore; }
bool FqnRestore::IsSkiffRestore() { return m_unix->m_bSkiffDownloadRestore; }
bool FqnRestore::IsSkiffSyncRestore() { return m_unix->IsSkiffSyncRestore(); }
int FqnRestore::getGreenplumRestoreOption() { return m_unix->m_nGreenplumRestoreOption; }
bool FqnRestore::IsSpannerInstance() { return m_unix->m_nDbInstanceType == 37; }
bool FqnRestore::IsCloudRestore() { return m_unix->m_bCloudRestore; }
bool FqnRestore::IsHBaseRestore() { return m_unix->m_bHBaseRestore; }
uint64_t FqnRestore::getDestAppType() { return m_unix->m_nDestAppType; }
bool FqnRestore::IsDestinationGluster() { return m_unix->m_bDestinationGluster; }
bool FqnRestore::IsFileDeleteBeforeRestore() { return m_unix->GetDeleteFileBeforeRestore(); }
bool FqnRestore::IsIphotoFileRestore() { return m_unix && m_unix->m_bIphotoFileRestore; }
void FqnRestore::SetIphotoPreviousImagePath(const std::string& path)
{
    if (m_unix)
        m_unix->m_iphotoPreviousImagePath = path;
}
void FqnRestore::SetIphotoFileRestore(bool value)
{
    if (m_unix)
        m_unix->m_bIphotoFileRestore = value;
}
bool FqnRestore::IsVLRBackupCopyMultiStreamRestore() { return m_unix->IsVLRBackupCopyMultiStreamRestore(); }
bool FqnRestore::IsTimestampRestoreEnabled() { return m_unix->IsTimestampRestoreEnabled(); }
bool FqnRestore::IsDistributedTimestampRestore() { return m_unix->IsDistributedTimestampRestore(); }
bool FqnRestore::IsMultiNodeRestore() { return m_unix->IsMultiNodeRestore(); }
int FqnRestore::GetMultiNodeTaskId() { return m_unix->GetMultiNodeTaskId(); }
bool FqnRestore::IsContentIndexingRestore() { return m_unix->IsContentIndexingRestore(); }
bool FqnRestore::IsSkipAddtoRestoreStatus() { return m_unix->IsSkipAddtoRestoreStatus(); }
void FqnRestore::SetSkipAddtoRestoreStatus(bool value)
{
    // Set and put back around every recorded item: a store of the value
    // it already holds would still be a full fence each time.
    if (m_unix->IsSkipAddtoRestoreStatus() != value)
        m_unix->SetSkipAddtoRestoreStatus(value);
}
std::shared_ptr<CRestoreTimestampHandler>& FqnRestore::GetRestoreTimestampHandler()
{
    return m_unix->GetRestoreTsHandler();
}
void FqnRestore::SetLiveSyncRestore(bool value)
{
    if (m_unix)
        m_unix->m_bLiveSyncRestore = value;
}
bool FqnRestore::IsLiveSyncRestore() { return m_unix && m_unix->m_bLiveSyncRestore; }
bool FqnRestore::IsAutoScaleIndexRestore() { return m_unix && m_unix->m_bAutoScaleIndexRestore; }
void FqnRestore::SetAutoScaleIndexRestore(bool value)
{
    if (m_unix)
        m_unix->m_bAutoScaleIndexRestore = value;
}
bool FqnRestore::IsSolrDBRestore() { return m_unix && m_unix->m_bSolrDBRestore; }
bool FqnRestore::IsSolrCloudRestore() { return m_unix && m_unix->m_bSolrCloudRestore; }
long long FqnRestore::GetSolrCloudClientID() { return m_unix ? m_unix->m_nSolrCloudClientId : 0; }
std::shared_ptr<IDBBackup>& FqnRestore::GetSolrIndexDB() { return m_unix->m_solrIndexDB; }
void FqnRestore::SetSolrIndexDB(std::shared_ptr<IDBBackup>& db) { m_unix->m_solrIndexDB = db; }
bool FqnRestore::IsStopMsgSent() { return m_unix && m_unix->IsStopMsgSent(); }
bool FqnRestore::IsHlinkBaseFile() const { return m_unix->m_bHlinkBaseFile; }
CSyncRestorePathMapper* FqnRestore::GetSyncPathMapper() const { return m_unix->GetSyncPathMapper(); }
void FqnRestore::SetSyncPathMapper(std::shared_ptr<CSyncRestorePathMapper> mapper) { m_unix->SetSyncPathMapper(std::move(mapper)); }
bool FqnRestore::IsSyncRestore() const { return m_unix->IsSyncRestore(); }
