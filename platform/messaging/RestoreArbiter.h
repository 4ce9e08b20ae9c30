#pragma once
// Sees every queued control message before the session's handlers and may
// consume it. This system arbitrates nothing, so every message passes through;
// a host that needs arbitration installs its own decision.
#include "common/FsrRecords.h"

#include <atomic>
#include <functional>

class RestoreArbiter {
public:
    using Decision = std::function<int(FSRInitData*, FSRSetParams*, FSRSrcPath*, FqnRestoreMsg*, bool& consumed)>;

    RestoreArbiter(std::atomic<int32_t>* fatalError, std::atomic<int32_t>* stopReceived,
                   std::atomic<int32_t>* stopProcess);

    // A negative result ends the processing thread; consumed = true keeps the
    // message from its handler.
    int messageHandler(FSRInitData* init, FSRSetParams* params, FSRSrcPath* srcPaths, FqnRestoreMsg* msg,
                       bool& consumed);

    // Process-wide decision used by every arbiter made afterwards (tests, hosts).
    static void setDecision(Decision decision);

private:
    std::atomic<int32_t>* m_fatalError;
    std::atomic<int32_t>* m_stopReceived;
    std::atomic<int32_t>* m_stopProcess;
    Decision m_decision;
};
