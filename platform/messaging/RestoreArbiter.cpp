/*
 * Passes each message to a decision function copied under a lock at construction, so handling
 * messages afterwards takes no lock.
 */
#include "platform/messaging/RestoreArbiter.h"

#include <mutex>

namespace {
std::mutex g_decisionLock;
RestoreArbiter::Decision g_decision;
}  // namespace

RestoreArbiter::RestoreArbiter(std::atomic<int32_t>* fatalError, std::atomic<int32_t>* stopReceived,
                               std::atomic<int32_t>* stopProcess)
    : m_fatalError(fatalError), m_stopReceived(stopReceived), m_stopProcess(stopProcess)
{
    std::lock_guard<std::mutex> g(g_decisionLock);
    m_decision = g_decision;
}

int RestoreArbiter::messageHandler(FSRInitData* init, FSRSetParams* params, FSRSrcPath* srcPaths,
                                   FqnRestoreMsg* msg, bool& consumed)
{
    consumed = false;
    // With no decision installed the result is 0 and consumed stays false, so the message goes on
    // to its handler.
    if (m_decision)
        return m_decision(init, params, srcPaths, msg, consumed);
    return 0;
}

void RestoreArbiter::setDecision(Decision decision)
{
    std::lock_guard<std::mutex> g(g_decisionLock);
    g_decision = std::move(decision);
}
