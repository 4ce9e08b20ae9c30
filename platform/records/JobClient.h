#pragma once

// Job clients: how the job tells job control why it waits or failed, how far
// it got and how it ended. Everything goes into the job journal
// (platform/records/JobJournal.h):
//   pendingCause  {"code", "args", "msgType", "event", "client"}
//   event         {"severity": "jobClient", "level", "code", "args"} (with a cause)
//   progress      {"op": "add"|"update"|"backupFileFailures", "value"}
//   init          {"client": "restore"|"backup"|"jobControl", "name", "platformType", ...}
//   complete      {"status", "statusFor", "pendingCause"}
//   workFinished  {"timeoutMs"}
//   itemFailed    {"path", "destination", "code", "reason", "errno", "cause"} (one per failed item;
//                  "destination", "errno" and "cause" only when known)

#include "platform/records/EvEvent.h"

#include <atomic>
#include <cstdint>
#include <string>

class ZBJobClient {
public:
    ZBJobClient() = default;
    virtual ~ZBJobClient() = default;
    ZBJobClient(const ZBJobClient&) = delete;
    ZBJobClient& operator=(const ZBJobClient&) = delete;

    // Arguments of the next pending cause set from the same thread, typed as
    // EvEvent types them.
    ZBJobClient& operator<<(int value);
    ZBJobClient& operator<<(unsigned int value);
    ZBJobClient& operator<<(unsigned long value);
    ZBJobClient& operator<<(unsigned long long value);
    ZBJobClient& operator<<(const char* text);
    ZBJobClient& operator<<(const std::string& text);
    void addArgument(const void* data, int type);

    // Callers pass (code, no list, false, 300, 0, 0, 0, false, 0, 0, 0, 0);
    // only the code, the message type and the arguments are recorded.
    bool setPendingCause(unsigned int code, const void* jobList = nullptr, bool flag1 = false,
                         int msgType = 300, long long arg1 = 0, long long arg2 = 0,
                         long long arg3 = 0, bool flag2 = false, long long arg4 = 0,
                         long long arg5 = 0, long long arg6 = 0, long long arg7 = 0);
    // Callers pass (code, 9, 0, false, 300, false, 0, 0, 0, 0): the cause,
    // and the event at the given level with the same arguments.
    bool setPendingCauseAndEvent(unsigned int code, int eventLevel = 9, long long arg1 = 0,
                                 bool flag1 = false, int msgType = 300, bool flag2 = false,
                                 long long arg2 = 0, long long arg3 = 0, long long arg4 = 0,
                                 long long arg5 = 0);

    // Progress made (an amount to add) and progress reached (a percentage).
    bool addJobProgress(int amount);
    bool updateJobProgress(int percent);

    long long getJobId() const { return m_jobId.load(std::memory_order_relaxed); }

protected:
    // Registers the client for the job: the job results root must exist or
    // be creatable. Makes the job the journal's current job.
    bool initClient(const char* kind, const char* name, long long jobId, int platformType);

private:
    bool recordCause(unsigned int code, int msgType, bool withEvent, int eventLevel);

    std::atomic<long long> m_jobId{0};
    EvArgumentList m_args;
};

class ZBRstJobClient : public ZBJobClient {
public:
    ZBRstJobClient() = default;
    bool init(const char* name, long long jobId, int platformType, bool flag = false,
              void* context = nullptr);
    // Status values are job control's own (3 = partial success).
    bool complete(int status, int statusFor, int pendingCause);
    // A failed item with its cause: the name as its results line gives it,
    // where it was written (when that is another name), the item's code and
    // its text, and the system error behind it (0: none known). Names are
    // kept with control characters escaped.
    bool recordItemFailure(const std::string& name, const std::string& destination, uint32_t code,
                           const std::string& reason, int cause);
};

class ZBBkpJobClient : public ZBJobClient {
public:
    ZBBkpJobClient() = default;
    bool init(const char* name, long long jobId, int platformType, bool flag = false,
              void* context = nullptr);
    bool addBackupFileFailures(unsigned long count);
};

class ZBJobCtrlClient {
public:
    explicit ZBJobCtrlClient(int verbosity = 0) : m_verbosity(verbosity) {}
    virtual ~ZBJobCtrlClient() = default;
    ZBJobCtrlClient(const ZBJobCtrlClient&) = delete;
    ZBJobCtrlClient& operator=(const ZBJobCtrlClient&) = delete;

    // True when the job results root exists or could be created.
    bool Init2(long long jobId, const char* name, int controlFlags, int platformType,
               const char* text, void* context = nullptr);
    long long GetJobID() const { return m_jobId.load(std::memory_order_relaxed); }
    // False unless Init2 succeeded.
    bool finishedWorkWithoutExit(int timeoutMs);
    // True when the job was told to quit: the file "quit-<jobId>" exists in
    // the job results directory.
    bool checkQuitFlag();
    static std::string quitFilePath(long long jobId);

private:
    int m_verbosity;
    std::atomic<long long> m_jobId{0};
    std::atomic<bool> m_ready{false};
};
