#pragma once
// The client manager of a proxy-client restore: before the channel is made
// it finds the IBM i client's restore program and checks that it can be
// started for the job. The client runs on this machine here, so its address
// must name this machine; the program is a setting ("ProxyClient" /
// "sClientProgram"), by default this process's own program.
#include "common/YbError.h"

#include <cstdint>
#include <string>

class EvEvent;

class ClClientManager {
public:
    ClClientManager(const std::string& address, int port, int32_t fenwoldId, int32_t appId);
    ClClientManager(const std::string& address, int port, int32_t destClientId);

    CYbError checkAndStart(EvEvent* event, long long jobId);

    const std::string& address() const { return m_address; }
    // Valid after a successful checkAndStart.
    const std::string& clientProgram() const { return m_program; }

    // The program the channel starts, as checkAndStart finds it.
    static bool FindClientProgram(std::string& program, std::string& error);
    // Whether an address names this machine.
    static bool IsLocalAddress(const std::string& address);

private:
    std::string m_address;
    int m_port;
    int32_t m_fenwoldId = 0;
    int32_t m_appId = 0;
    int32_t m_destClientId = 0;
    std::string m_program;
};
