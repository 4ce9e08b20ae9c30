#pragma once
// A lock shared by the processes of this machine, known by its name.
//
// The lock is a file "<name>.lock" in the agent directory (setting
// "Base"/"dAGENTHOME", root-owned), held with flock(LOCK_EX) on a descriptor
// of this object's own. Two objects of the same name conflict whether they
// live in one process or in two; the kernel drops the lock when its holder
// dies, so a crashed job never leaves the lock taken. unlock() releases
// only a lock this object holds: it closes its own descriptor and leaves any
// other holder alone.
//
// Names are single file names: empty names, names with "/" or a leading
// "." are refused (the object is then not valid).
//
// Waiting with a time limit polls flock(LOCK_NB); the clock and the pause
// between polls can be replaced (tests run a long timeout on a fake clock).
#include <cstdint>
#include <functional>
#include <string>

class ZbNamedMutex {
public:
    explicit ZbNamedMutex(const std::string& name);
    ~ZbNamedMutex();
    ZbNamedMutex(const ZbNamedMutex&) = delete;
    ZbNamedMutex& operator=(const ZbNamedMutex&) = delete;

    // True when the lock file could be opened.
    bool isValid() const { return m_fd >= 0; }
    const std::string& path() const { return m_path; }
    bool isHeld() const { return m_held; }

    // Waits without a time limit; true when obtained.
    bool lock();
    // True when obtained within `milliseconds`.
    bool lock(uint64_t milliseconds);
    // Releases the lock when this object holds it; otherwise does nothing.
    void unlock();

    // Milliseconds of a monotonic clock, and a pause of the given length.
    using Clock = std::function<uint64_t()>;
    using Pause = std::function<void(uint64_t)>;
    // Empty functions put back the real clock and pause.
    static void SetClock(Clock clock, Pause pause);

private:
    bool reopen();

    std::string m_path;
    int m_fd = -1;
    bool m_held = false;
};

class SXSyncMisc {
public:
    // Name of the lock that sync restores and sync scans of one subclient
    // share; subclient 0 stands for every subclient of the machine.
    static std::string syncSubClientMutexName(uint64_t subClientId);
};
