#pragma once

// Job events. Arguments are appended with operator<< (or addArgument) and go
// with the next event raised from the same thread; raising writes the event
// into the job journal as
//   {"kind": "event", "severity": "critical"|"major"|"minor"|"info",
//    "code": "0x17000029", "args": [{"type": 10, "value": ...}, ...],
//    "param1": ..., "param2": ...}
// and empties the list. Argument values go nowhere else (not into the log).

#include "platform/records/LogWriter.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Argument types as addArgument takes them.
enum EvArgumentType {
    EV_ARG_INT32 = 5,   // 4 bytes, little-endian
    EV_ARG_UINT64 = 10, // 8 bytes, little-endian
    EV_ARG_STRING = 11, // NUL-terminated text
};

struct EvArgument {
    int type = 0;
    std::string bytes; // the little-endian value, or the text without its NUL
};

// Typed arguments kept per calling thread, so that threads sharing one event
// object never mix their arguments.
class EvArgumentList {
public:
    // False (nothing added) for a null pointer or an unknown type.
    bool add(const void* data, int type);
    // The calling thread's arguments; its list is left empty.
    std::vector<EvArgument> take();
    size_t pendingForThisThread() const;

    // [{"type": 5, "value": -3}, {"type": 11, "value": "text"}, ...]
    static nlohmann::json toJson(const std::vector<EvArgument>& args);

private:
    mutable std::mutex m_mu;
    std::vector<std::pair<std::thread::id, std::vector<EvArgument>>> m_lists;
};

class EvEvent : public EvDebug {
public:
    EvEvent() = default;
    ~EvEvent() override = default;
    EvEvent(const EvEvent&) = delete;
    EvEvent& operator=(const EvEvent&) = delete;

    // Also makes the job the process's current job in the journal.
    void setJobId(long long jobId);
    long long getJobId() const { return m_jobId.load(std::memory_order_relaxed); }

    EvEvent& operator<<(int value);                // type 5
    EvEvent& operator<<(unsigned int value);       // widened, type 10
    EvEvent& operator<<(unsigned long value);      // type 10
    EvEvent& operator<<(unsigned long long value); // type 10
    EvEvent& operator<<(const char* text);         // type 11; null adds ""
    EvEvent& operator<<(const std::string& text);  // type 11

    void addArgument(const void* data, int type);

    // Raise the event with the arguments appended before it. The two numbers
    // (some callers pass the job id first) are recorded with the event.
    void CriticalEvent(unsigned int code, long long param1 = 0, long long param2 = 0);
    void MajorEvent(unsigned int code, long long param1 = 0, long long param2 = 0);
    void MinorEvent(unsigned int code, long long param1 = 0, long long param2 = 0);
    void InfoEvent(unsigned int code, long long param1 = 0, long long param2 = 0);

private:
    void raise(const char* severity, unsigned int code, long long param1, long long param2);

    std::atomic<long long> m_jobId{0};
    EvArgumentList m_args;
};

// "0x%08x" of an event or pending-cause code.
std::string EvCodeText(unsigned int code);
