#pragma once
// Debug output of a component: each line goes to the process log writer
// under the component's prefix, filtered by the writer's level threshold.
#include "platform/records/LogWriter.h"

#include <string>

class TDebuggable {
public:
    TDebuggable() = default;
    virtual ~TDebuggable() = default;

    virtual void debug(int level, const char* format, ...) FSR_PRINTF_FORMAT(3, 4);

    void setDebugPrefix(const char* prefix) { m_prefix = prefix ? prefix : ""; }
    const std::string& debugPrefix() const { return m_prefix; }

private:
    std::string m_prefix;
};
