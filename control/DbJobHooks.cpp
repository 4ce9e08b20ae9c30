// The start and end of a MySQL restore job. A MySQL restore rewrites the
// data files of a server that must not be running: the start makes sure it
// is down (stopping it for a snapshot revert), and fails the job whenever
// that cannot be known. The end re-points a redirected restore at its new
// data directory and makes the instance's next backups full backups.
#include "control/DbJobHooks.h"

#include "MySql/GetMySqlInfo.h"
#include "control/FqnRestoreUNIX.h"
#include "platform/apps/AppManager.h"
#include "platform/records/EvEvent.h"
#include "platform/records/JobClient.h"
#include "platform/records/LogWriter.h"
#include "platform/apps/RedirectMap.h"
#include "platform/records/TaskOptions.h"
#include "platform/apps/ZBClient.h"
#include "platform/records/ZBPlatformInfo.h"
#include "session/FqnRestore.h"

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <thread>

namespace {

constexpr uint64_t kMySqlAppType = 0x68;
constexpr unsigned kDbJobCause = 0x57000056;

// Atomic because the maker can be replaced by one thread while another is creating an info object.
std::atomic<MySqlInfoMaker> g_maker{nullptr};

}  // namespace

void FsrSetMySqlInfoMaker(MySqlInfoMaker maker)
{
    // Setting a null maker brings back the default GetMySqlInfo.
    g_maker = maker;
}

std::unique_ptr<GetMySqlInfo> FsrMakeMySqlInfo()
{
    // Loaded once, so the null test and the call use the same pointer even if the maker is
    // replaced in between.
    const MySqlInfoMaker maker = g_maker.load();
    return maker ? maker() : std::make_unique<GetMySqlInfo>();
}

// Puts the same text in the log, in the job's pending cause and in the failure reason, and only
// then terminates, so the reason is recorded before the restore goes down. Without a ready job
// client the cause is skipped, but the job still fails.
void FqnRestore::failDbJobStart(const std::string& text, bool settle)
{
    FSR_LOG(-1, "%s", text.c_str());
    if (m_jobClientReady && m_jobClient) {
        *m_jobClient << text;
        m_jobClient->setPendingCause(kDbJobCause, nullptr, false, 300, 0, 0, 0, false, 0, 0, 0, 0);
    }
    setFailureReason(("Restore: " + text).c_str());
    if (settle)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    terminateOnFatalError();
}

// Returns true on every path, failures included: a failed start is signalled through
// failDbJobStart, not through the result. Each failing branch must therefore return at once, or
// the later steps would still run against the server.
bool FqnRestore::OnMsgJobStart(zbsDatabuf_v2*)
{
    if (getAppType() != kMySqlAppType) {
        FSR_LOG(0, "nothing to be done here.");
        return true;
    }
    FSR_LOG(0, "copyId=[%lu] numFiles=[%lu] initRestartNumer=[%lu] subClient=[%s]",
            static_cast<unsigned long>(m_initData->copyId), static_cast<unsigned long>(m_initData->numFiles),
            static_cast<unsigned long>(m_initData->initRestartNumer),
            m_initData->subClient ? m_initData->subClient : "");

    // Whatever cannot be read here leaves the server's state unknown, and
    // data files are never written under a server that may be running.
    const std::shared_ptr<EvRstTask> task = restoreTask(false);
    if (!task->isLoaded()) {
        failDbJobStart("The restore task cannot be read, so the destination MySQL server cannot be checked.", false);
        return true;
    }
    int restoreType = -1;
    if (task->getOptionInt(kMySqlRestoreTypeOption, restoreType) != 0) {
        FSR_LOG(-1, "Failed to get Restore Type from GQ");
        failDbJobStart("The restore type cannot be read, so the destination MySQL server cannot be checked.", false);
        return true;
    }
    // Tested before the revert option and the instance are read, so this restore type goes ahead
    // even when those could not be read.
    if (restoreType == 1) {
        FSR_LOG(0, "Donot recover type of restore being done. No server shutdown needed");
        return true;
    }
    bool revert = false;
    if (task->getOptionBool(kRevertRestoreOption, revert) != 0) {
        FSR_LOG(-1, "Error retrieving option ER_EX_REVERT_RESTORE option.");
        failDbJobStart("The revert option cannot be read, so the destination MySQL server cannot be checked.", false);
        return true;
    }
    FSR_LOG(0, "revert option is %s taskId = %lld", revert ? "set" : "not set", getJobID());

    long instanceId = 0;
    std::unique_ptr<GetMySqlInfo> info = FsrMakeMySqlInfo();
    // Init runs only once the instance id has been read. Both the ping and the stop below depend
    // on this object, so either failure ends the start.
    if (task->getDestinationInstanceId(instanceId) != 0 || info->Init(instanceId) != 0) {
        FSR_LOG(-1, "Quering MySQL Instance properties from GQ failed. cannot proceed without stopping server");
        failDbJobStart("The destination MySQL instance cannot be read, so its server cannot be checked.", false);
        return true;
    }

    // Without a revert the server is only pinged, not stopped. Just kPingDown lets the job go on:
    // kPingAlive asks for a shutdown, and any other state is treated as possibly running.
    if (!revert) {
        const int state = info->PingServer();
        if (state == GetMySqlInfo::kPingAlive) {
            failDbJobStart("Restoring from snap based backup, the destination MySQL server should be offline. Please "
                           "shutdown the server and resume the job.",
                           true);
        } else if (state != GetMySqlInfo::kPingDown) {
            // A refused login says nothing of whether the server runs.
            failDbJobStart("The state of the destination MySQL server cannot be told (it may be running). Please "
                           "check the instance's login and shut the server down before resuming the job.",
                           false);
        }
        return true;
    }
    // Only a revert stops the server itself. A failed stop fails the job, because the data files
    // would otherwise be rewritten under a live server.
    if (info->StopServerFn(nullptr) != 0) {
        FSR_LOG(-1, "stopping MySQL server failed. cannot proceed without stopping server");
        failDbJobStart("could not shutdown database server for revert restore.", false);
        return true;
    }
    FSR_LOG(0, "task done.");
    return true;
}

// The counterpart of failDbJobStart for the end of the job: it completes the job with a failure
// cause but does not terminate, so control returns to the caller, which must stop by itself.
void FqnRestore::failRedirectFixUp(const char* logText, const char* causeText)
{
    FSR_LOG(-1, "%s", logText);
    if (m_jobClientReady && m_jobClient) {
        *m_jobClient << causeText;
        m_jobClient->setPendingCause(kDbJobCause, nullptr, false, 300, 0, 0, 0, false, 0, 0, 0, 0);
        m_jobClient->complete(2, 2, 0);
    }
    setFailureReason((std::string("Restore: ") + causeText).c_str());
}

// False when a fix-up failed (the job is then marked failed).
bool FqnRestore::redirectFixUps(EvRstTask& task)
{
    FSR_LOG(0, "redirect restore is enabled");
    std::map<std::string, std::string> redirectMap;
    if (DakDBAgentsCommonUtils::ParseRedirectMapFile(m_event, redirectMap) != 0) {
        FSR_LOG(-1, "Failed to process redirect restore options");
        return false;
    }
    // The steps build on each other: the lookup fills params, the symlinks are adjusted from it,
    // and the configuration file comes last. The first failure ends the sequence, and steps
    // already done are not undone.
    RedirectRestoreParams params;
    params.task = &task;
    params.initData = m_initData;
    params.mediaAgentNetworkName = m_unix->m_maNetworkHostName;
    // The flag is set only for a snap archive that is not a block-level live restore; other
    // restores pass 0.
    params.indexLookupFlags = (m_unix->m_bSnapArchive && !m_unix->IsFsBlockLevelLiveRestore()) ? 2 : 0;
    params.newestIndexJobId = m_unix->m_nMySqlLatestJobId;
    params.mediaAgentHostName = m_unix->m_maDemangledHostName;
    // The destination data directory and configuration file used below are not set here, so they
    // have to come from this call through params.
    if (GetMySqlInfo::getDataDirForRedirectRestores(&params) < 0) {
        failRedirectFixUp("Failed to get the data directories for the redirect restores",
                          "Failed to get the Data Directories for the Redirect Restore");
        return false;
    }
    // An empty physical directory means there is no separate one, and the source data directory
    // stands in for it in both remaining steps.
    if (params.physicalDataDir.empty())
        params.physicalDataDir = params.sourceDataDir;
    if (GetMySqlInfo::MySqlAdjustSymlinks(params.physicalDataDir, params.destinationDataDir, redirectMap) < 0) {
        failRedirectFixUp("Adjusting the symlinks failed", "Cannot adjust the Symlinks.");
        return false;
    }
    // Gets the same physical directory, destination and redirect map as the symlink step, so that
    // the configuration and the links agree.
    if (GetMySqlInfo::MySqlConfigChangesForRedirectRestores(params.destinationConfigFile, params.physicalDataDir,
                                                            params.destinationDataDir, redirectMap) < 0) {
        failRedirectFixUp("Cannot update the configuration file",
                          "Cannot update the Configuration File. Please check if the File is valid or not");
        return false;
    }
    return true;
}

// Works down from the local machine name to its client id, then to the instance, then to the
// instance's applications, and removes a backup time from each one's subclient. A failed lookup is
// logged and ends the marking, but does not fail the job.
void FqnRestore::markSubclientsForFullBackup()
{
    const char* local = ZBPlatformInfo::getPhysicalMachine();
    if (local == nullptr) {
        FSR_LOG(-1, "Failed to get local client name.");
        return;
    }
    uint64_t clientId = 0;
    if (ZBClient(local, false, 0).getClientId(clientId) != 0) {
        FSR_LOG(-1, " Failed to get ClientId of destination client");
        return;
    }
    // The instance is found from the job's own application number, and its id then narrows the
    // list of applications.
    ApplicationId appId(m_initData->fenwoldNumber, m_initData->appNumber);
    if (appId.getApplicationId() != 0) {
        FSR_LOG(-1, "Could not initialize application manager");
        return;
    }
    Instance* instance = appId.getInstance();
    if (instance == nullptr) {
        FSR_LOG(-1, "Could not get application manager instance");
        return;
    }
    // An id of 0 counts as not found and is not passed on to the application lookup.
    const unsigned long instanceId = instance->getInstanceId();
    if (instanceId == 0) {
        FSR_LOG(-1, "Could not get application manager instance number");
        return;
    }
    std::list<std::string> apps;
    // The 104 is kMySqlAppType in decimal: 0x68 is 6 * 16 + 8. A change to one has to be made to
    // the other.
    const int rc = ClientApplicationList::getApplications(apps, m_initData->fenwoldNumber, clientId, 104, instanceId,
                                                          0, nullptr, false);
    if (rc != 0) {
        FSR_LOG(-1, "AppTypeId lookup failed with rc=[%d]", rc);
        return;
    }
    for (const std::string& id : apps) {
        ApplicationId app(id);
        app.getApplicationId();
        MySqlSubclient* subclient = app.getSubclient();
        if (subclient == nullptr) {
            FSR_LOG(-1, "Application.getSubclient() returned NULL");
            return;
        }
        subclient->removeBackupTime(1, nullptr);
    }
}

// Does the redirect fix-ups first and the full-backup marking second. Like the job start it
// returns true on every path, so problems show in the log or the job's state rather than in the
// result.
bool FqnRestore::OnMsgJobEnd(zbsDatabuf_v2*)
{
    if (getAppType() != kMySqlAppType) {
        FSR_LOG(0, "nothing to be done here.");
        return true;
    }
    // Both the peer's job end and the restore end may come here; the
    // fix-ups and the marking are done once.
    if (m_dbJobEndDone.exchange(true)) {
        FSR_LOG(0, "The job end of job %lld was handled already", getJobID());
        return true;
    }
    const std::shared_ptr<EvRstTask> task = restoreTask(true);
    if (!task->isLoaded()) {
        FSR_LOG(-1, "The restore task of job %lld cannot be read", getJobID());
        return true;
    }
    bool redirect = false;
    if (task->getOptionBool(kMySqlRedirectEnabledOption, redirect) != 0) {
        FSR_LOG(-1, "getOptionBool failed for MYSQLRSTOPTION_REDIRECT_ENABLED");
        return true;
    }
    FSR_LOG(0, "redirect restore [%d]", redirect ? 1 : 0);
    // A failed fix-up also skips the marking, so the instance's backup times stay as they were.
    if (redirect && !redirectFixUps(*task))
        return true;

    FSR_LOG(0, " MYSQL Marking force full for the instance");
    int restoreType = -1;
    if (task->getOptionInt(kMySqlRestoreTypeOption, restoreType) != 0) {
        FSR_LOG(-1, "Failed to get Restore Type from GQ");
        return true;
    }
    // This test comes after the fix-ups, so a redirected restore of this type still gets its new
    // data directory and only the marking is left out.
    if (restoreType == 1) {
        FSR_LOG(0, "Donot recover type of restore being done. No marking FULL for subclients done");
        return true;
    }
    markSubclientsForFullBackup();
    return true;
}
