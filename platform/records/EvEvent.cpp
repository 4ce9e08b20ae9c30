/*
 * Gathers typed arguments per thread and turns them into one journal record when an event is
 * raised. The stream operators bring numbers into little-endian form and append them to the
 * calling thread's list; a severity method then goes through raise, which takes that list, renders
 * it as JSON and passes it to the job journal. Threads may share an event object because the lists
 * are keyed by thread id under one mutex. The arguments must therefore be appended on the thread
 * that raises the event, or they stay pending for their own thread.
 */
#include "platform/records/EvEvent.h"

#include "platform/records/JobJournal.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <endian.h>

// --- EvArgumentList ---------------------------------------------------------

bool EvArgumentList::add(const void* data, int type)
{
    if (data == nullptr)
        return false;
    EvArgument arg;
    arg.type = type;
    switch (type) {
    case EV_ARG_INT32:
        // Copies 4 raw bytes without converting them, so a direct caller must supply a
        // little-endian value; toJson reverses that order.
        arg.bytes.assign(static_cast<const char*>(data), 4);
        break;
    case EV_ARG_UINT64:
        arg.bytes.assign(static_cast<const char*>(data), 8);
        break;
    case EV_ARG_STRING:
        arg.bytes.assign(static_cast<const char*>(data));
        break;
    default:
        return false;
    }
    std::thread::id self = std::this_thread::get_id();
    // The argument is already built, so the lock covers nothing but the search and the append.
    std::lock_guard<std::mutex> lock(m_mu);
    for (auto& entry : m_lists) {
        if (entry.first == self) {
            entry.second.push_back(std::move(arg));
            return true;
        }
    }
    m_lists.emplace_back(self, std::vector<EvArgument>{});
    m_lists.back().second.push_back(std::move(arg));
    return true;
}

std::vector<EvArgument> EvArgumentList::take()
{
    std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(m_mu);
    for (auto it = m_lists.begin(); it != m_lists.end(); ++it) {
        if (it->first == self) {
            std::vector<EvArgument> out = std::move(it->second);
            // Removing the whole entry, not just emptying it, keeps the list from growing with
            // threads that have raised their events and ended. The arguments are moved out first
            // because erase invalidates the iterator.
            m_lists.erase(it);
            return out;
        }
    }
    return {};
}

size_t EvArgumentList::pendingForThisThread() const
{
    std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(m_mu);
    for (const auto& entry : m_lists)
        if (entry.first == self)
            return entry.second.size();
    return 0;
}

nlohmann::json EvArgumentList::toJson(const std::vector<EvArgument>& args)
{
    nlohmann::json out = nlohmann::json::array();
    for (const EvArgument& a : args) {
        nlohmann::json j;
        j["type"] = a.type;
        // The size test keeps memcpy inside the string, and memcpy avoids a misaligned read. An
        // int of -3 is held as the bytes FD FF FF FF and comes back as -3.
        if (a.type == EV_ARG_INT32 && a.bytes.size() == 4) {
            uint32_t le;
            std::memcpy(&le, a.bytes.data(), 4);
            j["value"] = static_cast<int32_t>(le32toh(le));
        } else if (a.type == EV_ARG_UINT64 && a.bytes.size() == 8) {
            uint64_t le;
            std::memcpy(&le, a.bytes.data(), 8);
            j["value"] = static_cast<uint64_t>(le64toh(le));
        } else {
            j["value"] = a.bytes;
        }
        out.push_back(std::move(j));
    }
    return out;
}

std::string EvCodeText(unsigned int code)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", code);
    return buf;
}

// --- EvEvent ----------------------------------------------------------------

void EvEvent::setJobId(long long jobId)
{
    // Relaxed order is enough as long as the id is read for itself and not as a signal that other
    // data is ready.
    m_jobId.store(jobId, std::memory_order_relaxed);
    JobJournal::setJobId(jobId);
}

EvEvent& EvEvent::operator<<(int value)
{
    uint32_t le = htole32(static_cast<uint32_t>(value));
    addArgument(&le, EV_ARG_INT32);
    return *this;
}

// Recorded as the 64-bit type, so 5u and 5 end up with different type numbers in the journal.
EvEvent& EvEvent::operator<<(unsigned int value)
{
    return *this << static_cast<unsigned long long>(value);
}

EvEvent& EvEvent::operator<<(unsigned long value)
{
    return *this << static_cast<unsigned long long>(value);
}

EvEvent& EvEvent::operator<<(unsigned long long value)
{
    uint64_t le = htole64(static_cast<uint64_t>(value));
    addArgument(&le, EV_ARG_UINT64);
    return *this;
}

EvEvent& EvEvent::operator<<(const char* text)
{
    // add refuses a null pointer; substituting "" keeps the argument in place, so those after it
    // do not move up one position.
    addArgument(text != nullptr ? text : "", EV_ARG_STRING);
    return *this;
}

EvEvent& EvEvent::operator<<(const std::string& text)
{
    // The text is read up to its first NUL, so a string with an embedded NUL is cut there.
    addArgument(text.c_str(), EV_ARG_STRING);
    return *this;
}

void EvEvent::addArgument(const void* data, int type)
{
    // A refused argument is logged and skipped; the event can still be raised, with one argument
    // fewer.
    if (!m_args.add(data, type))
        FSR_LOG(-1, "Event argument of type %d dropped", type);
}

void EvEvent::CriticalEvent(unsigned int code, long long param1, long long param2)
{
    raise("critical", code, param1, param2);
}

void EvEvent::MajorEvent(unsigned int code, long long param1, long long param2)
{
    raise("major", code, param1, param2);
}

void EvEvent::MinorEvent(unsigned int code, long long param1, long long param2)
{
    raise("minor", code, param1, param2);
}

void EvEvent::InfoEvent(unsigned int code, long long param1, long long param2)
{
    raise("info", code, param1, param2);
}

void EvEvent::raise(const char* severity, unsigned int code, long long param1, long long param2)
{
    // Taking the list first means the next event from this thread starts empty.
    std::vector<EvArgument> args = m_args.take();
    nlohmann::json fields;
    fields["severity"] = severity;
    fields["code"] = EvCodeText(code);
    fields["args"] = EvArgumentList::toJson(args);
    fields["param1"] = param1;
    fields["param2"] = param2;
    FSR_LOG(2, "Raising %s event 0x%08x with %zu arguments", severity, code, args.size());
    // The id is read at the moment of raising, so events raised before setJobId are recorded under
    // job 0.
    JobJournal::record(getJobId(), "event", fields);
}
