#pragma once
// Runs a real restore session against the scripted controlling peer: the
// host's thread does initialize, receiveRestoreMsgs and finalize as a host
// would, the peer talks over a socket pair, and every setting, log line and
// journal record of the job stays inside a temporary directory.
#include "harness/ScriptedPeer.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FqnRestore;
class CZbNetwork;

namespace fsrtest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return m_path; }
    std::string sub(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Settings, log and journal of one test.
class TestEnvironment {
public:
    TestEnvironment();
    ~TestEnvironment();

    const TempDir& dir() const { return m_dir; }
    void setting(const std::string& section, const std::string& key, const std::string& value);
    void hideSetting(const std::string& section, const std::string& key);
    // Writes the task options of a job.
    void taskOptions(long long jobId, const nlohmann::json& doc);

    std::vector<nlohmann::json> journal(const char* kind = nullptr) const;
    // Events raised with the given code.
    std::vector<nlohmann::json> events(unsigned code) const;
    std::vector<std::string> logLines() const;
    bool logged(const std::string& text) const;

private:
    TempDir m_dir;
    mutable std::mutex m_lock;
    std::vector<nlohmann::json> m_journal;
    std::vector<std::string> m_log;
};

FSRInitData MakeInitData(long long jobId = 4711, uint64_t appType = 29);

// Polls until the condition holds or the time is up; the condition's last answer.
template <typename Pred>
bool eventually(Pred condition, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

class SessionRun {
public:
    SessionRun();
    ~SessionRun();
    SessionRun(const SessionRun&) = delete;
    SessionRun& operator=(const SessionRun&) = delete;

    FqnRestore& session() { return *m_session; }
    ScriptedPeer& peer() { return *m_peer; }

    // Starts the host's thread: initialize, then (when it succeeded) the
    // receive loop, then finalize.
    void start();
    // Waits for initialize; its result.
    bool started(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits for the whole run to end (after finalize).
    bool finished(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Sends the init data and waits for start-up; true when the session
    // answered with the success code.
    bool startJob(const FSRInitData& init);

    // A restore-head connection for the session, as an archive open makes
    // one; the other end is returned.
    ScriptedPeer& attachRestoreHead();
    ScriptedPeer* head() { return m_head.get(); }

protected:
    // A run of a session of a derived kind. The session class has no
    // virtual destructor: a shared pointer made for the derived type
    // destroys it as that type.
    explicit SessionRun(std::shared_ptr<FqnRestore> session);

private:
    std::unique_ptr<CZbNetwork> m_sessionConn;
    std::unique_ptr<ScriptedPeer> m_peer;
    std::unique_ptr<CZbNetwork> m_headConn;
    std::unique_ptr<ScriptedPeer> m_head;
    std::shared_ptr<FqnRestore> m_session;
    std::thread m_host;
    std::promise<bool> m_initPromise;
    std::shared_future<bool> m_init;
    std::promise<void> m_donePromise;
    std::shared_future<void> m_done;
};

}  // namespace fsrtest

// Reaches the session's members for tests.
class FqnRestoreTestAccess {
public:
    static void setHeadSession(FqnRestore& s, CZbNetwork* head);
    static int minHoleSize(FqnRestore& s);
    static uint64_t keepAliveInterval(FqnRestore& s);
    static void setKeepAliveInterval(FqnRestore& s, uint64_t seconds);
    static void setHeadLastUsed(FqnRestore& s, int64_t when);
    static int64_t headLastUsed(FqnRestore& s);
    static std::vector<uint64_t> queuedCodes(FqnRestore& s);
    static size_t queuedSynthetic(FqnRestore& s);
    static void setPendingErrorReports(FqnRestore& s, int count);
    static int pendingErrorReports(FqnRestore& s);
    static bool waitArchiveClosedDeferred(FqnRestore& s);
    static void setErrorReportDeadline(FqnRestore& s, int64_t when);
    static bool processRunning(FqnRestore& s);
    static int statsInterval(FqnRestore& s);
    static bool stopProcessSet(FqnRestore& s);
    static bool stopReceiveSet(FqnRestore& s);
};
