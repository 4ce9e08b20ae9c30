// Jobs that need a road this client does not have. They are refused when
// the job is set up, where its options are first known, so that nothing is
// restored the wrong way: a database restore without its hooks would
// copy files the database then does not take.
#include "session/FqnRestore.h"

#include "platform/records/EvEvent.h"
#include "platform/records/JobClient.h"
#include "platform/records/LogWriter.h"
#include "platform/records/TaskOptions.h"

#include <string>

std::string FqnRestore::unavailableRoadOf()
{
    // The database roads this client knows all have their hooks: MySQL jobs
    // (DbJobHooks.cpp), PostgreSQL snapshot reverts (ArchiveDbHooks.cpp) and
    // PostgreSQL log restores (PostgresLogList.cpp).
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
