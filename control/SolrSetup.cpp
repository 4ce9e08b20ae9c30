// The job's index database object of a search-index (Solr) restore, made
// when the job is set up.
#include "session/FqnRestore.h"

#include "control/FqnRestoreUNIX.h"
#include "platform/records/LogWriter.h"
#include "platform/apps/SolrIndexApi.h"
#include "platform/records/StoreResults.h"

#include <string>

// Makes the index database object of a Solr restore once and keeps it in m_unix->m_solrIndexDB,
// whose presence makes a repeated call succeed at once. The kind comes from the parsed job
// options, so these must be read first; the cloud is tested before the single node, and a job that
// is neither succeeds without an object. SetUpSolrRestoreForJob calls this and turns an error into
// a refusal of the job.
CYbError FqnRestore::InitializeSolrRestore()
{
    if (m_unix->m_solrIndexDB)
        return CYbError::Success();

    const std::shared_ptr<SolrIndexLibrary> library = GetSolrIndexLibrary();
    if (IsSolrCloudRestore()) {
        const uint64_t clientId = static_cast<uint64_t>(GetSolrCloudClientID());
        FSR_LOG(1, "Solr DB clientID = [%lu]", static_cast<unsigned long>(clientId));
        CYbError made;
        std::shared_ptr<CSolrCloudApi> cloud = library->CreateCloudApi(clientId, m_jobCtrlClient, made);
        if (!cloud)
            return FXErrorUtil::ErrorWin32(FXLOC, 0xe, "Failed to create Solr cloud DB object (%s)",
                                           made.IsError() ? made.GetText().c_str() : "no object");
        cloud->SetNodeHostName(m_initData && m_initData->destMachine ? m_initData->destMachine : "");
        const char* resultsDir = m_results ? m_results->getDirectory() : nullptr;
        if (resultsDir != nullptr && *resultsDir != '\0') {
            // With this bit set the cloud object is still made and kept, only without the
            // collections read from the results directory.
            if (!(m_setParams->options & 0x8)) {
                CYbError err = cloud->PopulateCollectionsInfo(resultsDir);
                if (err.IsError()) {
                    FSR_LOG(-1, "Failed to populate collections info, error=%s",
                            err.AsString(eErrorOutputOneLine).c_str());
                    // Returns before the object is stored, so a half-prepared one is released and
                    // a later call starts afresh.
                    return err.Push(FXLOC);
                }
            } else {
                FSR_LOG(0, "Not populating collections info because it is an out of place restore.");
            }
        }
        m_unix->m_solrIndexDB = cloud;
        return CYbError::Success();
    }
    if (IsSolrDBRestore()) {
        // The single node takes the job's destination client, not the client id from the reserved
        // string that the cloud uses.
        const uint64_t clientId = static_cast<uint64_t>(getDestClientId());
        FSR_LOG(1, "Solr DB clientID = [%lu]", static_cast<unsigned long>(clientId));
        CYbError made;
        std::shared_ptr<CSolrIndexApi> index = library->CreateIndexApi(clientId, m_jobCtrlClient, made);
        if (!index)
            return FXErrorUtil::ErrorWin32(FXLOC, 0xe, "Failed to create solrDB object (%s)",
                                           made.IsError() ? made.GetText().c_str() : "no object");
        m_unix->m_solrIndexDB = index;
    }
    return CYbError::Success();
}

// True also when the job is no Solr restore, so the caller need not ask first.
bool FqnRestore::SetUpSolrRestoreForJob()
{
    const CYbError err = InitializeSolrRestore();
    if (!err.IsError()) {
        FSR_LOG(0, "InitializeSolrRestore successful");
        return true;
    }
    FSR_LOG(-1, "Failed to initialize solr db restore, Error [%s]", err.AsString(eErrorOutputOneLine).c_str());
    // The job ends as one this client cannot run, and its summary says why
    // in the set-up's own words.
    refuseRoad("Restore: " + err.GetText() + ".");
    return false;
}
