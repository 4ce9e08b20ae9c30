/*
 * Polls twice a second for a name in the agent's directory and holds the caller until that name is
 * gone or the time is up.
 */
#include "platform/host/FXMisc.h"

#include "platform/records/LogWriter.h"
#include "platform/records/ZBPlatformInfo.h"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

bool FXMisc::WaitForHookFile(const char* name, uint32_t jobId, unsigned timeoutSec)
{
    if (name == nullptr || *name == '\0')
        return true;
    const std::string path = ZBPI_Base::getAgentDirectory() + "/" + name;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    struct stat st;
    bool logged = false;
    // lstat looks at the name itself, so a symbolic link holds the step even when its target does
    // not exist.
    while (::lstat(path.c_str(), &st) == 0) {
        if (!logged) {
            FSR_LOG(0, "Hook file [%s] present for job %u", path.c_str(), jobId);
            logged = true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return true;
}
