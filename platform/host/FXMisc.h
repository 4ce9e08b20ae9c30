#pragma once
// Hook files: a file of the given name in the agent's directory holds a step
// of the job until another program removes it.
#include <cstdint>

class FXMisc {
public:
    // Waits while the hook file exists, at most timeoutSec seconds (0: only
    // looks once). True when no hook file stands.
    static bool WaitForHookFile(const char* name, uint32_t jobId, unsigned timeoutSec);
};
