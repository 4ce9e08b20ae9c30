// The session object: construction, start-up, initialisation data, accessors,
// the small control-message handlers and the destructor.
#include "session/FqnRestore.h"

#include "archive/FsRestoreArchive.h"
#include "common/ErrnoText.h"
#include "common/YbError.h"
#include "common/YbString.h"
#include "control/FqnRestoreUNIX.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "objects/FsRestoreObject.h"
#include "platform/records/EvEvent.h"
#include "platform/records/JobClient.h"
#include "platform/volumes/KJHSM.h"
#include "platform/records/LogWriter.h"
#include "platform/proxy/ProxyRestore.h"
#include "platform/messaging/RestoreArbiter.h"
#include "platform/records/TaskOptions.h"
#include "platform/records/ZBPlatformInfo.h"
#include "platform/host/ZbThread.h"
#include "sdmrestore/SeekDecisionBase.h"
#include "session/FsRestoreStatistics.h"
#include "session/SessionGlobals.h"
#include "control/FsRestoreRestart.h"
#include "platform/records/StoreResults.h"
#include "stream/PooledItems.h"

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

std::atomic<bool> FqnRestore::suddenExitFlag{false};
std::string FqnRestore::m_maHostName;
std::atomic<bool> FqnRestore::m_mysqlIndexFetched{false};
std::atomic<bool> FqnRestore::m_ignoreMsgsForRevert{false};

namespace {

// Given to putenv, so it must live as long as the process.
char g_restoreEnvMarker[64] = "qnRestore=yes";

std::atomic<int64_t (*)()> g_clock{nullptr};
std::mutex g_processNameLock;
std::string g_processNameOverride;

std::string processShortName()
{
    {
        std::lock_guard<std::mutex> g(g_processNameLock);
        if (!g_processNameOverride.empty())
            return g_processNameOverride;
    }
    return program_invocation_short_name ? program_invocation_short_name : "";
}

char* dupText(const char* text)
{
    return text ? strdup(text) : nullptr;
}

std::string lowerText(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The client a host name stands for. This installation serves the clients
// of this one machine, so a host name resolves to the focus client when it
// names this machine (its name, fully qualified or not, or "localhost"), and
// to nothing otherwise.
std::string clientNameForHostName(const std::string& hostName)
{
    char own[HOST_NAME_MAX + 1] = {};
    if (hostName.empty() || ::gethostname(own, sizeof own - 1) != 0)
        return std::string();
    const std::string host = lowerText(hostName);
    const std::string self = lowerText(own);
    auto firstLabel = [](const std::string& name) { return name.substr(0, name.find('.')); };
    if (host != "localhost" && host != self && firstLabel(host) != firstLabel(self))
        return std::string();
    const char* client = ZBPI_Focus::getFocusClientName(true);
    return client ? client : "";
}

}  // namespace

bool FsrIsUnixFileSystemAppType(uint64_t appType)
{
    switch (appType) {
    case 17: case 18: case 19: case 20: case 21: case 29: case 36: case 40:
    case 48: case 63: case 64: case 74: case 134:
        return true;
    default:
        return false;
    }
}

bool FsrIsDatabaseAppType(uint64_t appType, int greenplumOption)
{
    switch (appType) {
    case 5: case 22: case 37: case 61: case 62: case 80: case 103: case 104: case 135:
        return true;
    case 64:
        return greenplumOption != 0;
    default:
        return false;
    }
}

int64_t FqnRestore::now()
{
    int64_t (*clock)() = g_clock.load();
    return clock ? clock() : static_cast<int64_t>(::time(nullptr));
}

void FqnRestore::setClockForTesting(int64_t (*clock)())
{
    g_clock = clock;
}

void FqnRestore::setProcessNameForTesting(const char* name)
{
    std::lock_guard<std::mutex> g(g_processNameLock);
    g_processNameOverride = name ? name : "";
}

FqnRestore::FqnRestore()
{
    enableReceiveMsgsThread();
    enableReadPipelineThread();
    enableProcessMsgsThread();
    m_pendingErrorReports = 0;

    KJHSMServiceHelper::setUseCache(true);
    int hsmMode = (!KJHSMServiceHelper::IsFSFDriverLoaded() && KJHSMServiceHelper::IsFSDMInstalled() == 0) ? 2 : 1;
    m_hsmContext = new (std::nothrow) KJHSMLowLevelCtx(hsmMode);
    if (m_hsmContext == nullptr)
        throw ZbException("FqnRestore", "Failed to create HVR(KJHSMLowLevelCtx).", "qnRestoreLib", -1);

    m_unix = new FqnRestoreUNIX(this);
    g_bStubWithNoData = false;
    putenv(g_restoreEnvMarker);
}

bool FqnRestore::initialize(CZbNetwork* firNetwork, char* name, char*)
{
    int ok = initialize2(firNetwork, name, nullptr);
    sendInitResult(ok);
    return ok != 0;
}

void FqnRestore::sendInitResult(int ok)
{
    uint64_t code = ok ? FSR_MSG_SUCCESS : FSR_MSG_FAILURE;
    sendMsgToFIR(code);
    if (!ok)
        FSR_LOG(0, "Sent message %s", ZBS_PRIM_STRING(code));
}

void FqnRestore::initPerfCounters(EvEvent* event)
{
    m_perf.initPerfCounters(event);
    const std::vector<_rstrPerfCounterInfo>& table = m_unix->GetRestrePerfCounterInfo();
    for (size_t i = 0; i < table.size(); ++i)
        m_perf.AddPerfCounter(static_cast<int>(i), table[i].name, table[i].baseType, table[i].flag);
}

void FqnRestore::failStartup(uint32_t event, bool critical, uint32_t pendingCause, const char* log,
                             const char* sentence)
{
    if (log)
        FSR_LOG(-1, "%s", log);
    if (m_event) {
        if (critical)
            m_event->CriticalEvent(event, 0, 0);
        else
            m_event->MajorEvent(event, 0, 0);
    }
    if (pendingCause && m_jobClientReady && m_jobClient)
        m_jobClient->setPendingCause(pendingCause);
    if (sentence)
        setFailureReason(sentence);
}

int FqnRestore::readHoleThreshold()
{
    std::string text;
    long value = -1;
    if (ZBPlatformInfo::getString("iStorlet", "OptimizeRunLengths", text) && !text.empty())
        value = std::strtol(text.c_str(), nullptr, 10);
    if (value < 0) {
        FSR_LOG(0, "Restoring PL_HOLE buffers flat");
        return -1;
    }
    if (value < 1024)
        value = 1024;
    else if (value > 0x40000000L)
        value = 0x40000000L;  // keeps the rounding below inside an int
    else
        value = (value + 1023) / 1024 * 1024;
    FSR_LOG(0, "Restoring PL_HOLE buffers as holes if they larger than or equal to %d bytes", static_cast<int>(value));
    return static_cast<int>(value);
}

int FqnRestore::initialize2(CZbNetwork* firNetwork, const char* name, const char* ctrlText)
{
    setFailureReason("");
    m_firNetwork = firNetwork;
    std::strncpy(m_jobClientName, name ? name : "", 256);
    m_jobClientName[256] = '\0';

    m_event = new (std::nothrow) EvEvent();
    if (m_event == nullptr)
        return 0;
    m_jobCtrlClient = new (std::nothrow) ZBJobCtrlClient(0);
    m_arbiter = new (std::nothrow) RestoreArbiter(&m_fatalError, &m_stopReceived, &m_stopProcess);
    initPerfCounters(m_event);
    if (m_jobCtrlClient == nullptr || m_arbiter == nullptr) {
        failStartup(0x1700000b, true, 0, "Could not alloc memory", "Restore: Insufficient memory for process execution.");
        return 0;
    }

    m_minHoleSize = readHoleThreshold();

    m_jobClient = new (std::nothrow) ZBRstJobClient();
    if (m_jobClient == nullptr) {
        FSR_LOG(-1, "Can't initialize job object.");
        setFailureReason("Restore: Job Client initializtion failure. Possible causes: Service down on Client and/or "
                         "Vovivodor, lost network connectivity to Vovivodor, out of process memory or handles or "
                         "corrupted install.");
        return 0;
    }
    try {
        m_freeSlotsSem = std::make_unique<ZbSemaphore>(256);
        m_queuedMsgsSem = std::make_unique<ZbSemaphore>(0);
    } catch (const std::exception&) {
        int err = errno;
        FSR_LOG(-1, "Error [%d] while creating semaphore (%s)", err, FsrErrnoText(err));
        *m_event << err;
        m_event->CriticalEvent(0x17000028, 0, 0);
        setFailureReason("Restore: Initialization failed to create a semaphore. Possible causes: insufficient "
                         "system resources.");
        return 0;
    }

    int platformType = ZBPI_CommClient::isValid() ? 4 : (ZBPI_MediaAgent::isValid() ? 2 : 4);

    // The job-results directory of the client the job restores for.
    auto takeJobResultsDir = [this](const std::string& client) {
        const char* dir = ZBPI_CommClient::getJobResultsDirectory(client);
        if (dir == nullptr) {
            FSR_LOG(-1, "Error [%lx] when obtaining filesystem agent directory", ZBPlatformInfo::getLastError());
            m_event->CriticalEvent(0x17000036, 0, 0);
            setFailureReason("Restore: Error obtaining filesystem agent directory. Possible corrupted install. "
                             "Check TCP/IP network settings.");
            return false;
        }
        std::free(m_jobResultsDir);
        m_jobResultsDir = strdup(dir);
        return true;
    };
    if (m_multiStreamSynthFull == 0 || m_clientName == nullptr || *m_clientName == '\0') {
        std::free(m_clientName);
        m_clientName = dupText(ZBPI_Focus::getFocusClientName(true));
        if (!ZBPI_FileSystemAgent::invalidApplicationAgentType() && !takeJobResultsDir(m_clientName ? m_clientName : ""))
            return 0;
    } else {
        // One stream of a multi-stream synthetic full: the host names the
        // client by its host name.
        FSR_LOG(0, "Client Host name is set to [%s]", m_clientName);
        ZBPI_Focus zbpi;
        if (!zbpi.setFocus(ZBPI_Focus::getFocus())) {
            FSR_LOG(-1, "Failed zbpi.setFocus for vmname [%s].", m_clientName);
            return 0;
        }
        m_hostClientName = clientNameForHostName(m_clientName);
        if (m_hostClientName.empty()) {
            FSR_LOG(-1, "Cannot get client name using Host Name %s", m_clientName);
            return 0;
        }
        FSR_LOG(0, "Client name got using host name is [%s].", m_hostClientName.c_str());
        if (!takeJobResultsDir(m_hostClientName))
            return 0;
    }

    m_initData = new (std::nothrow) FSRInitData();
    m_setParams = new (std::nothrow) FSRSetParams();
    if (m_initData == nullptr || m_setParams == nullptr) {
        failStartup(0x1700000b, true, 0,
                    m_initData == nullptr ? "Could not alloc memory for FSRInitData struct"
                                          : "Could not alloc memory for FSRSetParams struct",
                    "Restore: Insufficient memory for process execution.");
        return 0;
    }

    // First message of the job, received without a time limit.
    {
        zbsDatabuf_v2 buf;
        uint64_t code = 0;
        bool timedOut = false;
        m_perf.StartPerfCounter("FqnRestore::initialize", 0);
        m_perf.StartPerfCounter("FqnRestore::initialize", 13);
        CYbError err = m_firNetwork ? m_firNetwork->ReceiveXDRMessage(&code, &buf, nullptr, 0, -1, timedOut)
                                    : FXErrorUtil::ErrorInt(FXLOC, 22, "no connection to the controlling peer");
        if (err.IsError()) {
            m_perf.CancelPerfCounter("FqnRestore::initialize", 0);
            m_perf.CancelPerfCounter("FqnRestore::initialize", 13);
        } else {
            m_perf.StopPerfCounter("FqnRestore::initialize", 0, 0);
            m_perf.StopPerfCounter("FqnRestore::initialize", 13, buf.getValidLen());
        }
        if (!err.IsError() && code == FSR_MSG_INIT_DATA) {
            FSR_LOG(0, "Received message %s", ZBS_PRIM_STRING(code));
            FSRInitData local;
            if (buf.getDataBuffer() && buf.getValidLen() >= sizeof local)
                std::memcpy(&local, buf.getDataBuffer(), sizeof local);
            bool ok = OnMsgInitData(&local);
            m_firNetwork->FreeReceivedMessage(code, &buf);
            if (!ok)
                return 0;
            m_event->setJobId(m_initData->jobId);
        } else if (!err.IsError() && code == FSR_MSG_STOP) {
            FSR_LOG(0, "Restore stops during initializations");
            return 0;
        } else {
            if (err.IsError())
                FSR_LOG(-1, "Receive for FSR_MSG_INIT_DATA message failed (ret [%s])",
                        err.AsString(eErrorOutputOneLine).c_str());
            else
                FSR_LOG(-1, "Received message [%lu] = [%s] instead of FSR_MSG_INIT_DATA",
                        static_cast<unsigned long>(code), ZBS_PRIM_STRING(code));
            *m_event << static_cast<unsigned long long>(code) << static_cast<int>(FSR_MSG_INIT_DATA);
            m_event->CriticalEvent(0x17000029, 0, 0);
            setFailureReason("Restore: Wrong parameters for the job. Possible mismatched version of Vovivodo or "
                             "corrupted install.");
            if (!err.IsError())
                m_firNetwork->FreeReceivedMessage(code, &buf);
            return 0;
        }
    }

    const long long jobId = m_initData->jobId;
    if (!m_jobCtrlClient->Init2(jobId, m_jobClientName, m_multiStreamSynthFull ? 7 : 4, platformType, ctrlText,
                                nullptr)) {
        if (m_multiStreamSynthFull)
            FSR_LOG(-1, "Cannot initialize job control object in non control monitor mode for multi stram synth "
                        "full job");
        else
            FSR_LOG(-1, "Could not initialize job control object");
    }
    if (m_jobClient->init(m_jobClientName, jobId, 4, false, nullptr)) {
        m_jobClientReady = 1;
    } else {
        FSR_LOG(-1, "Could not initialize job object.");
        setFailureReason("Restore: Job Client initialization failure. Possible causes: Service down on Client "
                         "and/or Vovivodor, lost network connectivity to Vovivodor, out of process memory or "
                         "handles or corrupted install.");
    }

    bool seekOption = false;
    if (SchedularInterfaceNet::GetTaskOptionBoolean(jobId, 7, seekOption, 0x1b)) {
        if (!seekOption) {
            m_failOnSeekFailure = 1;
            FSR_LOG(0, "Fail for Seek Failure selected (job option), restore would fail if seek failures happen.");
        } else {
            m_failOnSeekFailure = 0;
            FSR_LOG(0, "Restore would not fail if seek failures happen.");
        }
    }
    if (IsSkiffSyncRestore()) {
        m_failOnSeekFailure = 0;
        FSR_LOG(0, "Skiff Sync restore will not fail on seek errors");
        FSR_LOG(0, "Restore Job will replicate deletes");
    }

    const uint64_t appType = m_initData->appType;
    FSR_LOG(2, "appType %lu isEZUnixAppType %d", static_cast<unsigned long>(appType),
            FsrIsUnixFileSystemAppType(appType) ? 1 : 0);
    if (m_initData->optionName && std::strcmp(m_initData->optionName, "for qnrestore file extension") == 0)
        FSR_LOG(0, "Restore file name extension provided [%s]", m_initData->optionValue ? m_initData->optionValue : "");

    // Restore as another user (RestoreAsUser.cpp). Only the reader thread
    // takes the user's ids later; no permission is opened to others here.
    if (FsrIsUnixFileSystemAppType(appType)) {
        std::string user;
        if (CheckImpersonateUser(user) != 0) {
            FSR_LOG(-1, "Error impersonating as user %s", user.c_str());
            *m_event << user;
            m_event->MajorEvent(0x17000073, 0, 0);
            if (m_jobClientReady) {
                *m_jobClient << user;
                m_jobClient->setPendingCause(0x17000073);
            }
            setFailureReason("Restore: Error impersonating as user. ");
            terminateOnFatalError();
            m_fatalError = 1;
            return 0;
        }
    }
    if (FsrIsUnixFileSystemAppType(appType) && g_impersonated) {
        bool disable = false;
        if (ZBPlatformInfo::getBoolean("FileSystemAgent", "bDisableACLPassthrough", disable) && disable) {
            FSR_LOG(0, "Registry key %s is set in %s section of registry with value 1", "bDisableACLPassthrough",
                    "FileSystemAgent");
            m_unix->DisableACLPassthrough();
        }
    }

    if (m_unix->IsSyncRestore()) {
        CYbError err = m_unix->lockSyncScan();
        if (err.IsError()) {
            FSR_LOG(-1, "Job %lld: %s", jobId, err.AsString(eErrorOutputOneLine).c_str());
            const uint32_t message = static_cast<uint32_t>(err.GetValue());
            *m_event << err.GetText();
            m_event->MinorEvent(message, 0, 0);
            if (m_jobClientReady) {
                *m_jobClient << err.GetText();
                m_jobClient->setPendingCause(message);
            }
            return 0;
        }
    }

    if (!prepareProxyWithTask())
        return 0;

    m_archive = new (std::nothrow) FsRestoreArchive(m_jobCtrlClient, m_proxyRestore, m_hostClientName);
    if (m_archive == nullptr) {
        failStartup(0x1c000082, true, 0x1c000082, "Could not alloc memory for ZBArchive object",
                    "Restore: Insufficient memory for process execution.");
        return 0;
    }
    m_archive->setSequenceNumber(static_cast<long long>(m_initData->sequenceNumber));
    m_archive->setPerfCounterInfo(&m_perf, &m_unix->GetRestrePerfCounterInfo());

    m_stats = new (std::nothrow) FsRestoreStatistics(m_initData->numFiles);
    if (m_stats == nullptr) {
        failStartup(0x1c000082, true, 0x1c000082, "Could not alloc memory for FsRestoreStatistics object",
                    "Restore: Insufficient memory for process execution.");
        return 0;
    }
    m_curItem = new (std::nothrow) FSRRestoreItem();
    char* nameBuffer = new (std::nothrow) char[1024]();
    if (m_curItem == nullptr || nameBuffer == nullptr) {
        delete[] nameBuffer;
        failStartup(0x1c000082, true, 0x1c000082, "Could not alloc memory for FSRRestoreItem object",
                    "Restore: Insufficient memory for process execution.");
        return 0;
    }
    m_curItem->name = nameBuffer;

    if (FsrIsDatabaseAppType(appType, m_unix->GetGreenplumRestoreOption())) {
        FSR_LOG(0, "setting restoreDataInRawDev = 1 for DB restores");
        restoreDataInRawDev = 1;
        const std::shared_ptr<EvRstTask> taskRecord = restoreTask();
        const EvRstTask& task = *taskRecord;
        std::string user;
        if (task.getOptionString(0x4322b07d, user) == 0 && !user.empty()) {
            uName = user;
            uPwd.pw_uid = 0;
            uPwd.pw_gid = 0;
            struct passwd pw;
            struct passwd* found = nullptr;
            char pwbuf[4096];
            if (getpwnam_r(uName.c_str(), &pw, pwbuf, sizeof pwbuf, &found) == 0 && found) {
                uPwd.pw_uid = found->pw_uid;
                uPwd.pw_gid = found->pw_gid;
                FSR_LOG(0, "user=%s, gid=%d, uid=%d", uName.c_str(), static_cast<int>(uPwd.pw_gid),
                        static_cast<int>(uPwd.pw_uid));
                FSR_LOG(0, "Impersonate User=%s", uName.c_str());
            } else {
                uName.clear();
            }
        }
    }

    uint64_t recoveryType = appType == 1028 ? 75 : appType;
    if (appType == 128) {
        const std::shared_ptr<EvRstTask> taskRecord = restoreTask();
        const EvRstTask& task = *taskRecord;
        bool doc = false;
        if (task.getOptionBool(0x63484843, doc) == 0) {
            m_docRestore = doc;
            FSR_LOG(0, "Documentum m_docRestore=%d", doc ? 1 : 0);
        } else {
            FSR_LOG(0, "Failed to retrieve RESTOREDOCUMENTUMOPTION_DOC_VIEW_RESTORE option for Restore");
        }
    }
    std::string updateText;
    if (ZBGlobalParam::getUpdateRecoverySec(static_cast<unsigned long>(recoveryType), updateText) == 0) {
        FSR_LOG(0, "GUI progress updates will be sent every [%s] secs for app x%x", updateText.c_str(),
                static_cast<unsigned>(recoveryType));
        m_stats->SetTimeIntervalToUpdate(static_cast<int>(std::strtol(updateText.c_str(), nullptr, 10)));
    } else {
        FSR_LOG(0, "Failed to get recovery update time for app x%x. Setting it to 5 mins default",
                static_cast<unsigned>(recoveryType));
        m_stats->SetTimeIntervalToUpdate(300);
    }

    unsigned long minutes = 0;
    if (!ZBPlatformInfo::getNumber("Zbd", "nKEEPALIVEINTERVAL", minutes) || minutes == 0)
        minutes = 30;
    m_keepAliveInterval = static_cast<uint64_t>(minutes) * 60;
    FSR_LOG(0, "Keep Alive Messages will be sent every %lu minutes", minutes);

    if (!launchProcessRestoreMsgsThread(&FqnRestore::processRestoreMsgsStatic)) {
        int err = errno;
        FSR_LOG(-1, "Error [%d] while spawning a thread (%s)", err, FsrErrnoText(err));
        *m_event << err;
        m_event->CriticalEvent(0x1700002a, 0, 0);
        if (m_jobClientReady) {
            *m_jobClient << err;
            m_jobClient->setPendingCause(0x1700002a);
        }
        setFailureReason("Restore: Initialization failed to create a thread. Possible cause: Insufficient system "
                         "resources.");
        return 0;
    }

    {
        const std::shared_ptr<EvRstTask> taskRecord = restoreTask();
        const EvRstTask& task = *taskRecord;
        bool deleteFirst = false;
        if (task.getOptionBool(0x1438f83a, deleteFirst) == 0) {
            FSR_LOG(0, "RESTORECOMMONOPTIONS_DELETE_FILES_BEFORE_RESTORE was %s.", deleteFirst ? "set" : "not set");
            m_unix->SetDeleteFileBeforeRestore(deleteFirst);
        } else {
            FSR_LOG(0, "Failed to read RESTORECOMMONOPTIONS_DELETE_FILES_BEFORE_RESTORE.");
        }
    }
    return 1;
}

bool FqnRestore::OnMsgInitData(FSRInitData* record)
{
    if (record == nullptr)
        return false;
    // Texts of the received record are the connection's: the session keeps
    // its own copies. Absent machine names stay absent and are shown as such.
    m_initData->fenwoldNumber = record->fenwoldNumber;
    m_initData->appNumber = record->appNumber;
    m_initData->appType = record->appType;
    m_initData->copyId = record->copyId;
    m_initData->initRestartNumer = record->initRestartNumer;
    m_initData->sequenceNumber = record->sequenceNumber;
    m_initData->jobId = record->jobId;
    m_initData->numFiles = record->numFiles;
    m_initData->subClient = dupText(record->subClient);
    m_initData->sourceMachine = dupText(record->sourceMachine);
    m_initData->destMachine = dupText(record->destMachine);
    m_initData->optionString1 = strdup(record->optionString1 ? record->optionString1 : "");
    m_initData->optionString2 = strdup(record->optionString2 ? record->optionString2 : "");
    m_initData->optionName = dupText(record->optionName);
    m_initData->optionValue = dupText(record->optionValue);
    m_initData->reservedString = dupText(record->reservedString);

    FSR_LOG(2, "isProxyClientDestination %d, destMach:[%s] destClientID:%lu appNumber:%lu:%lu",
            isProxyClientDestination() ? 1 : 0, m_initData->destMachine ? m_initData->destMachine : "NULL",
            static_cast<unsigned long>(getDestClientId()), static_cast<unsigned long>(m_initData->fenwoldNumber),
            static_cast<unsigned long>(m_initData->appNumber));
    FSR_LOG(0, "SourceMachine:[%s], DestinationMachine[%s]",
            m_initData->sourceMachine ? m_initData->sourceMachine : "NULL",
            m_initData->destMachine ? m_initData->destMachine : "N/A");

    // A proxy client restores the items itself: the channel to it is made
    // and the client started before anything else of the job.
    if (m_proxyClientDestination && !startProxyClient())
        return false;

    if (!(m_setParams->options & 0x100)) {
        CYbError err = m_unix->CreateSyncPathMapper(m_initData->jobId);
        if (err.IsError()) {
            FSR_LOG(-1, "%s", err.AsString(eErrorOutputOneLine).c_str());
            return false;
        }
        if (m_unix->IsSyncRestore())
            FSR_LOG(0, "SYNC_RESTORE initialized.");
        else
            FSR_LOG(3, "This restore is not a SYNC_RESTORE");
    }

    // A reference-copy source keeps its items below its GUID; they are
    // restored below the client's short name. The result only decides a log
    // line: the job goes on either way.
    if (m_unix && !(m_setParams->options & 0x200))
        m_unix->CheckIfRefCopyRestore(m_initData);

    if (m_unix && m_initData->reservedString) {
        CYbError err = m_unix->ParseInitDataReservedString(m_initData->reservedString);
        if (err.IsError()) {
            FSR_LOG(-1, "%s", err.AsString(eErrorOutputOneLine).c_str());
            return false;
        }
        if (IsHadoopRestore())
            m_minHoleSize = -1;
    }

    const std::string name = processShortName();
    static const char kKalvor[] = "kalvor.exe";
    FSR_LOG(2, "process name [%s][%zu] - check [%s][%zu]", name.c_str(), name.size(), kKalvor,
            sizeof kKalvor - 1);
    // The whole name must be the virtual-server program's, not merely a prefix of it.
    bool kalvor = name == kKalvor;
    m_unix->m_bUseKalvorFactory = kalvor;
    FSR_LOG(2, "use kalvorfactory [%s]", kalvor ? "true" : "false");
    return true;
}

bool FqnRestore::OnMsgInitDataVer2(FSRInitDataVer2* record)
{
    delete m_initDataVer2;
    m_initDataVer2 = new (std::nothrow) FSRInitDataVer2();
    if (m_initDataVer2 == nullptr)
        return false;
    if (record) {
        m_initDataVer2->sourceClientId = record->sourceClientId;
        m_initDataVer2->destClientId = record->destClientId;
        m_initDataVer2->reserved24 = record->reserved24;
        m_initDataVer2->bkpType = record->bkpType;
        m_initDataVer2->rstType = record->rstType;
        m_initDataVer2->SnapRestore = record->SnapRestore;
    }
    if (getAppType() == 106) {
        switch (m_initDataVer2->bkpType) {
        case 0: m_setParams->options |= 0x2000; break;
        case 1: m_setParams->options |= 0x4000; break;
        case 2: m_setParams->options |= 0x8000; break;
        default: break;
        }
    }
    if (m_initDataVer2->SnapRestore != 0 && m_initDataVer2->bkpType == 2 && m_initDataVer2->rstType == 0)
        FSR_LOG(0, "This is file level snap restore from disk backup.");
    else
        FSR_LOG(2, "This is not a file level snap restore from disk backup SnapRestore=[%lu] bkpType=[%lu] "
                   "rstType=[%lu]",
                static_cast<unsigned long>(m_initDataVer2->SnapRestore),
                static_cast<unsigned long>(m_initDataVer2->bkpType),
                static_cast<unsigned long>(m_initDataVer2->rstType));
    return true;
}

void FqnRestore::setFailureReason(const char* sentence)
{
    std::lock_guard<std::mutex> g(m_failureLock);
    StringCbCopyA(m_failureReason, sizeof m_failureReason, sentence ? sentence : "");
}

std::string FqnRestore::getFailureReason() const
{
    std::lock_guard<std::mutex> g(m_failureLock);
    return m_failureReason;
}

// ---- small handlers ----

bool FqnRestore::OnMsgDestPath(FSRDestPath* dest)
{
    if (dest == nullptr)
        return false;
    const char* path = dest->destPath ? dest->destPath : "";
    if (IsAutoScaleIndexRestore()) {
        m_destPathMap[dest->destId] = path;
        FSR_LOG(2, "Adding dest path [%ld] -> [%s] for restore.", static_cast<long>(dest->destId), path);
    } else {
        FSR_LOG(0, "Received FSR_MSG_DEST_PATH [%s] which is not applicable to this restore mode.", path);
    }
    return true;
}

bool FqnRestore::OnMsgOpenChunk(FSROpenChunk* chunk)
{
    if (chunk == nullptr)
        return false;
    if (!m_archiveOpen)
        FSR_LOG(0, "recd the open chunk message and the arch file is not open yet.");
    m_curChunkId = static_cast<int64_t>(chunk->chunkId);
    FSR_LOG(0, "FYI the current chunk being restored id %lld", static_cast<long long>(m_curChunkId));
    zbsDatabuf data;
    data.len = FSR_LEN_OPEN_CHUNK_FIXED + chunk->extraLen;
    data.buf = chunk;
    sendMsgToRestoreHead(FSR_MSG_OPEN_CHUNK, &data);
    return true;
}

bool FqnRestore::OnMsgGetMetaDataFolder(FSRMetaDataFolder* request)
{
    FSRMetaDataFolder answer;
    if (request) {
        answer.requestId1 = request->requestId1;
        answer.requestId2 = request->requestId2;
    }
    char empty[1] = {'\0'};
    answer.folder = empty;
    zbsDatabuf data;
    data.len = FSR_LEN_META_DATA_FOLDER;
    data.buf = &answer;
    return sendMsgToFIR(FSR_META_DATA_FOLDER, &data) != 0;
}

bool FqnRestore::OnMsgVSRestoreInfo(FSRVirtualServerRestoreInfo*)
{
    sendMsgToFIR(FSR_MSG_SUCCESS);
    return true;
}

bool FqnRestore::OnMsgArchFilesEndingInChunk(FSRArchFileIdArray*)
{
    FSR_LOG(0, "Error: We shouldn't be in this method");
    return false;
}

bool FqnRestore::OnMsgArchiveId(FSRArchiveId*) { return true; }
bool FqnRestore::OnMsgNasSeekArchive(FSRNasSeekArchiveArray*) { return true; }
bool FqnRestore::OnMsgRestartInfo() { return true; }
bool FqnRestore::OnMsgVSRestoreEnd(FSRVirtualServerRestoreEnd*) { return true; }
bool FqnRestore::OnMsgStartVMReplication() { return true; }
bool FqnRestore::ignoreSynthFullErrors() { return false; }
void FqnRestore::SaveDestDirBasePath(char*) {}

int FqnRestore::setMaHostname(std::string name)
{
    m_maHostName = std::move(name);
    return 0;
}

char* FqnRestore::getDestPath() const
{
    return strdup(m_setParams && m_setParams->destPath ? m_setParams->destPath : "");
}

bool FqnRestore::isStubRestoreSupported(std::string path)
{
    auto it = m_stubSupportByPath.find(path);
    if (it == m_stubSupportByPath.end()) {
        m_stubSupportByPath[path] = false;
        return false;
    }
    return it->second;
}

ZBRstJobClient* FqnRestore::GetJobClient() const
{
    return (m_jobClientReady && m_jobClient) ? m_jobClient : nullptr;
}

void FqnRestore::ResetRestoreStatsCurFileSizeAndCompSize()
{
    if (m_stats) {
        m_stats->setCurrFileSize(0);
        m_stats->setCurrFileCompSize(0);
    }
}

// ---- destructor ----

FqnRestore::~FqnRestore()
{
    // Worker threads are asked to stop and joined before anything they use
    // goes away.
    terminateReceiveMsgsThread();
    terminateProcessMsgsThread();
    terminateReadPipelineThread();
    if (m_pipelineThread) {
        if (!waitForPLThreadToDie())
            FSR_LOG(-1, "Pipeline thread still running at destruction; waiting for it to end");
        m_pipelineThread->join();
    }
    if (m_pooled)
        dropPooledItems();
    if (m_processThread) {
        if (!waitForPRThreadToDie())
            FSR_LOG(-1, "Processing thread still running at destruction; waiting for it to end");
        m_processThread->join();
    }

    m_freeSlotsSem.reset();
    m_queuedMsgsSem.reset();

    if (m_initData) {
        std::free(m_initData->subClient);
        std::free(m_initData->optionString1);
        std::free(m_initData->optionString2);
        std::free(m_initData->sourceMachine);
        std::free(m_initData->destMachine);
        std::free(m_initData->optionName);
        std::free(m_initData->optionValue);
        std::free(m_initData->reservedString);
        delete m_initData;
    }
    std::free(m_clientName);
    std::free(m_jobResultsDir);
    if (m_setParams)
        std::free(m_setParams->destPath);

    if (m_HLRO && m_HLRO != m_curObject) {
        m_HLRO->abandonItem();
        m_HLRO->closeObject();
        delete m_HLRO;
    }
    m_HLRO = nullptr;
    if (m_curObject) {
        std::string path = m_curObject->getTranslatedPathname();
        m_curObject->abandonItem();
        m_curObject->closeObject();
        // Only a file the item's open made goes, through the job's scope.
        if (m_removeFileOnError && !path.empty() && m_curObject->removeHalfWrittenFile())
            FSR_LOG(0, "removing file [%s] on error", path.c_str());
        delete m_curObject;
        m_curObject = nullptr;
    }

    for (FqnRestoreMsg* msg : m_msgQueue)
        freeQueuedMsg(msg);
    m_msgQueue.clear();
    delete m_seekDecision;
    m_seekDecision = nullptr;
    delete m_stats;
    if (m_curItem) {
        delete[] m_curItem->name;
        delete m_curItem;
    }
    if (m_factory == nullptr && m_srcPaths != nullptr) {
        // A table that never reached a factory is still the session's.
        for (uint64_t i = 0; m_setParams && i < m_setParams->numSrcPaths; ++i)
            std::free(m_srcPaths[i].path);
        std::free(m_srcPaths);
    }
    delete m_factory;
    delete m_archive;
    // After the archive: its virtual-tape back end still uses the channel.
    delete m_proxyRestore;
    delete m_jobCtrlClient;
    delete m_setParams;
    delete m_initDataVer2;
    delete m_event;
    delete m_arbiter;
    delete m_processThread;
    delete m_pipelineThread;
    delete m_jobClient;
    delete m_hsmContext;
    delete m_hsmDriverlessObject;
    delete m_unix;
    if (m_resultsFile)
        std::fclose(m_resultsFile);
    delete m_results;
    delete m_restart;
}
