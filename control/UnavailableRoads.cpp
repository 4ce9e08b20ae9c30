// Jobs that need a road this client does not have. They are refused when
// the job is set up, where its options are first known, so that nothing is
// restored the wrong way: a database restore without its hooks would
// copy files the database then does not take, a restore as another user
// would run with the process's own rights.
#include "session/FqnRestore.h"

#include "platform/CExtendedOptions.h"
#include "platform/EvEvent.h"
#include "platform/JobClient.h"
#include "platform/LogWriter.h"
#include "platform/TaskOptions.h"
#include "platform/ZBPlatformInfo.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// Set-parameters option of a PostgreSQL job that restores only its logs.
constexpr uint64_t kPostgresLogRestore = 0x1000000;

// Whether running as `user` (a name) would need a switch of ids: false only
// for the process's own user.
bool isAnotherUser(const std::string& user)
{
    struct passwd pw;
    struct passwd* found = nullptr;
    char buffer[4144];
    if (user.empty() || getpwnam_r(user.c_str(), &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        return true;
    return found->pw_uid != ::getuid();
}

// The job asks to run as another user: by the restore task's option, or by
// the owner id the installation enforces.
bool asksForAnotherUser(const EvRstTask& task)
{
    int asUser = 0;
    if (task.getOptionInt(0x3dc4af91, asUser) == 0 && asUser != 0) {
        std::string user;
        task.getOptionString(0x4322b07d, user);
        if (isAnotherUser(user))
            return true;
    }
    std::string enforce;
    int32_t enforced = 0;
    if (!ZBGlobalParam::getProperty("EnforceUnixUserPermissionsOnRestore", enforce) ||
        !CExtendedOptions::parseInt32(enforce, enforced) || enforced != 1)
        return false;
    std::string owner;
    if (task.getOptionString(0x1d4ca, owner) != 0 || owner.empty())
        return false;
    // The owner's id is the leading number, before any ":".
    owner = owner.substr(0, owner.find(':'));
    const long id = std::strtol(owner.c_str(), nullptr, 10);
    return id >= 0 && static_cast<uid_t>(id) != ::getuid();
}

}  // namespace

std::string FqnRestore::unavailableRoadOf()
{
    const long long jobId = m_initData ? m_initData->jobId : 0;
    const uint64_t appType = getAppType();
    EvRstTask task(jobId);

    if (FsrIsUnixFileSystemAppType(appType) && asksForAnotherUser(task))
        return "Restore: Restores as another user are not available on this client.";
    if (appType == 104 && m_mysqlIndexFetch == nullptr)
        return "Restore: MySQL restores are not available on this client.";
    if (appType == 125) {
        if (m_setParams->options & kPostgresLogRestore)
            return "Restore: PostgreSQL log restores are not available on this client.";
        bool revert = false;
        if (task.getOptionBool(0x8e66a87, revert) == 0 && revert)
            return "Restore: Snapshot reverts of PostgreSQL restores are not available on this client.";
    }
    return std::string();
}

bool FqnRestore::refuseUnavailableRoad()
{
    const std::string sentence = unavailableRoadOf();
    if (sentence.empty())
        return false;
    refuseRoad(sentence);
    return true;
}

void FqnRestore::refuseRoad(const std::string& sentence)
{
    FSR_LOG(-1, "%s", sentence.c_str());
    *m_event << sentence;
    m_event->CriticalEvent(0x13000359, 0, 0);
    setFailureReason(sentence.c_str());
    if (m_jobClientReady) {
        *m_jobClient << sentence;
        m_jobClient->setPendingCause(0x13000359);
    }
    sendMsgToFIR(FSR_MSG_JOB_FAILURE);
    terminateOnFatalError();
}
