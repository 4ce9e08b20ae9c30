/*
 * Checks, before a restore channel is made, that the client's address means this machine and that
 * its program can be run. checkAndStart refuses a foreign address first, then looks up the program
 * and keeps its path in m_program for the caller. It starts no process itself, and failures come
 * back as errors carrying an errno value.
 */
#include "platform/proxy/ClClientManager.h"

#include "platform/records/LogWriter.h"
#include "platform/records/ZBPlatformInfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

ClClientManager::ClClientManager(const std::string& address, int port, int32_t fenwoldId, int32_t appId)
    : m_address(address), m_port(port), m_fenwoldId(fenwoldId), m_appId(appId)
{
}

ClClientManager::ClClientManager(const std::string& address, int port, int32_t destClientId)
    : m_address(address), m_port(port), m_destClientId(destClientId)
{
}

// Compares text only and resolves no names, so another alias or interface address of this machine
// does not match. An empty address counts as local.
bool ClClientManager::IsLocalAddress(const std::string& address)
{
    if (address.empty() || address == "localhost" || address == "127.0.0.1" || address == "::1")
        return true;
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && address == host)
        return true;
    const char* machine = ZBPlatformInfo::getPhysicalMachine();
    return machine && address == machine;
}

bool ClClientManager::FindClientProgram(std::string& program, std::string& error)
{
    if (!ZBPlatformInfo::getString("ProxyClient", "sClientProgram", program) || program.empty()) {
        // readlink adds no terminator, so the returned length decides how much of the buffer is
        // used.
        char self[PATH_MAX] = {};
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) {
            error = std::string("cannot find this program: ") + std::strerror(errno);
            return false;
        }
        program.assign(self, static_cast<size_t>(n));
    }
    // Started with an argument vector, so the path must be absolute.
    struct stat st;
    // The tests run in order: program is not empty here, so its first character can be read, and
    // S_ISREG looks at st only after stat has filled it. A directory fails even when its execute
    // bits are set.
    if (program[0] != '/' || ::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(program.c_str(), X_OK) != 0) {
        error = "the client program [" + program + "] is not an executable file";
        return false;
    }
    return true;
}

CYbError ClClientManager::checkAndStart(EvEvent*, long long jobId)
{
    if (!IsLocalAddress(m_address))
        return FXErrorUtil::ErrorErrNo(FXLOC, EHOSTUNREACH, "The proxy client [%s] is not reachable from this machine",
                                       m_address.c_str());
    std::string error;
    if (!FindClientProgram(m_program, error))
        return FXErrorUtil::ErrorErrNo(FXLOC, ENOENT, "%s", error.c_str());
    FSR_LOG(2, "Client program [%s] for job %lld (client %d, app %d:%d, port %d)", m_program.c_str(), jobId,
            m_destClientId, m_fenwoldId, m_appId, m_port);
    return CYbError::Success();
}
