// Jobs that need a road this client does not have. They are refused when
// the job is set up, where its options are first known, so that nothing is
// restored the wrong way: a database restore without its hooks would
// copy files the database then does not take.
#include "session/FqnRestore.h"

#include "platform/EvEvent.h"
#include "platform/JobClient.h"
#include "platform/LogWriter.h"
#include "platform/TaskOptions.h"

#include <string>

namespace {

// Set-parameters option of a PostgreSQL job that restores only its logs.
constexpr uint64_t kPostgresLogRestore = 0x1000000;

}  // namespace

std::string FqnRestore::unavailableRoadOf()
{
    const uint64_t appType = getAppType();

    // MySQL jobs and PostgreSQL snapshot reverts have their hooks
    // (DbJobHooks.cpp, ArchiveDbHooks.cpp).
    if (appType == 125 && (m_setParams->options & kPostgresLogRestore))
        return "Restore: PostgreSQL log restores are not available on this client.";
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
