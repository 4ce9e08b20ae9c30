/*
 * Sets up what a restore session needs under test: a temporary home, settings, journal and log
 * captured in memory, and a session on its own thread facing a scripted peer. TestEnvironment
 * installs process-wide hooks that point back at itself, so it must outlive whatever still logs or
 * journals, and two must not overlap. SessionRun runs initialize, the receive loop and finalize on
 * one host thread and reports progress through two futures. FqnRestoreTestAccess lets tests read
 * and set the session's internal fields.
 */
#include "harness/SessionHarness.h"

#include "platform/records/JobJournal.h"
#include "platform/records/LogWriter.h"
#include "platform/records/TaskOptions.h"
#include "platform/records/ZBPlatformInfo.h"
#include "session/FqnRestore.h"
#include "session/FsRestoreStatistics.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <fstream>
#include <stdexcept>

namespace fsrtest {

TempDir::TempDir()
{
    // A writable array, because mkdtemp puts the final name into it.
    char tmpl[] = "/tmp/fsrtest.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

TestEnvironment::TestEnvironment()
{
    // Cleared before the new settings are made, so that nothing set by an earlier test shows
    // through and the ones below survive.
    ZBPlatformInfo::clearOverrides();
    ZBPlatformInfo::setSettingsPath(m_dir.sub("settings.ini"));
    setting("Base", "dBASEHOME", m_dir.path());
    setting("Base", "sClientName", "testclient");
    JobJournal::reset();
    JobJournal::setRecorder([this](long long, const nlohmann::json& rec) {
        // The recorder runs on whichever thread writes the journal, while the test may be reading
        // m_journal from its own.
        std::lock_guard<std::mutex> g(m_lock);
        m_journal.push_back(rec);
    });
    CLogWriterInterface::instance()->setLevel(9);
    CLogWriterInterface::instance()->setSink([this](int, const char*, const std::string& text) {
        std::lock_guard<std::mutex> g(m_lock);
        m_log.push_back(text);
    });
}

TestEnvironment::~TestEnvironment()
{
    // The sink and the recorder capture this, so both are taken out before m_log, m_journal and
    // m_lock are destroyed.
    CLogWriterInterface::instance()->setSink({});
    CLogWriterInterface::instance()->setLevel(1);
    JobJournal::setRecorder({});
    JobJournal::reset();
    ZBPlatformInfo::clearOverrides();
    ZBPlatformInfo::setSettingsPath("");
}

void TestEnvironment::setting(const std::string& section, const std::string& key, const std::string& value)
{
    ZBPlatformInfo::setOverride(section, key, value);
}

void TestEnvironment::hideSetting(const std::string& section, const std::string& key)
{
    ZBPlatformInfo::hideKey(section, key);
}

void TestEnvironment::taskOptions(long long jobId, const nlohmann::json& doc)
{
    std::string path = EvRstTask::taskFilePath(jobId);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // the call returns. An earlier file for the same job is overwritten.
    std::ofstream(path) << doc.dump();
}

std::vector<nlohmann::json> TestEnvironment::journal(const char* kind) const
{
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<nlohmann::json> out;
    // A null kind selects every record; a record without the field counts as "" and so matches no
    // named kind.
    for (const auto& r : m_journal)
        if (kind == nullptr || r.value("kind", "") == kind)
            out.push_back(r);
    return out;
}

std::vector<nlohmann::json> TestEnvironment::events(unsigned code) const
{
    char text[16];
    // Code 0x1A becomes "0x0000001a"; a record matches only when it spells the code that way, in
    // lower case and with eight digits.
    std::snprintf(text, sizeof text, "0x%08x", code);
    std::vector<nlohmann::json> out;
    // journal takes m_lock itself, so holding it here as well would deadlock.
    for (const auto& r : journal("event"))
        if (r.value("code", "") == text)
            out.push_back(r);
    return out;
}

std::vector<std::string> TestEnvironment::logLines() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_log;
}

bool TestEnvironment::logged(const std::string& text) const
{
    std::lock_guard<std::mutex> g(m_lock);
    for (const auto& l : m_log)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

FSRInitData MakeInitData(long long jobId, uint64_t appType)
{
    FSRInitData init;
    init.fenwoldNumber = 2;
    init.appNumber = 1;
    init.appType = appType;
    init.copyId = 1;
    init.sequenceNumber = 9;
    init.jobId = jobId;
    init.numFiles = 10;
    // Static because the record holds bare pointers to these texts, which must stay valid after
    // the return. Records from all calls share the same arrays.
    static char src[] = "source-host";
    static char dst[] = "dest-host";
    static char sub[] = "default";
    init.sourceMachine = src;
    init.destMachine = dst;
    init.subClient = sub;
    return init;
}

SessionRun::SessionRun() : SessionRun(std::make_shared<FqnRestore>()) {}

SessionRun::SessionRun(std::shared_ptr<FqnRestore> restore) : m_session(std::move(restore))
{
    auto [session, peer] = ScriptedPeer::overSocketPair();
    m_sessionConn = std::move(session);
    m_peer = std::move(peer);
    // Shared futures can be read more than once, so a test may call started again after startJob
    // has already done so.
    m_init = m_initPromise.get_future().share();
    m_done = m_donePromise.get_future().share();
}

SessionRun::~SessionRun()
{
    // Not joinable when start was never called; then there is only the teardown below.
    if (m_host.joinable()) {
        // A test that ends early still ends the job: the peer goes away and
        // the receiver fails out of its loop.
        if (m_done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            m_peer->close();
        m_host.join();
    }
    // The session goes first because it was given raw pointers to m_sessionConn and m_headConn;
    // both connections must still exist while it is destroyed.
    m_session.reset();
    m_head.reset();
    m_headConn.reset();
    m_peer.reset();
    m_sessionConn.reset();
}

void SessionRun::start()
{
    // Call start once for each SessionRun: a promise takes one value, and assigning over a
    // joinable thread ends the program.
    m_host = std::thread([this] {
        char name[] = "fsrestore-test";
        bool ok = m_session->initialize(m_sessionConn.get(), name, nullptr);
        // Set before the receive loop, so started answers while the job is still running.
        m_initPromise.set_value(ok);
        if (ok)
            m_session->receiveRestoreMsgs();
        // Runs after a failed initialize too. m_donePromise follows it, so finished returning true
        // means that finalize has returned.
        m_session->finalize();
        m_donePromise.set_value();
    });
}

bool SessionRun::started(std::chrono::milliseconds timeout)
{
    // A timeout and a failed initialize both give false; finished can tell them apart, as a failed
    // start soon ends the host thread's work.
    if (m_init.wait_for(timeout) != std::future_status::ready)
        return false;
    return m_init.get();
}

bool SessionRun::finished(std::chrono::milliseconds timeout)
{
    return m_done.wait_for(timeout) == std::future_status::ready;
}

bool SessionRun::startJob(const FSRInitData& init)
{
    start();
    if (!m_peer->sendInitData(init))
        return false;
    // This takes the message, so a later waitFor for FSR_MSG_SUCCESS finds the next one and not
    // this reply.
    auto reply = m_peer->waitFor(FSR_MSG_SUCCESS, std::chrono::seconds(20));
    return reply.has_value() && started();
}

ScriptedPeer& SessionRun::attachRestoreHead()
{
    auto [session, head] = CZbNetwork::inProcessPair();
    m_headConn = std::move(session);
    // The peer is receiving before the session learns of the connection, so nothing sent to the
    // head goes unheard. The session gets a bare pointer; m_headConn keeps the ownership.
    m_head = std::make_unique<ScriptedPeer>(std::move(head));
    FqnRestoreTestAccess::setHeadSession(*m_session, m_headConn.get());
    return *m_head;
}

}  // namespace fsrtest

void FqnRestoreTestAccess::setHeadSession(FqnRestore& s, CZbNetwork* head)
{
    // The receiver and the reader may already be sending to the head.
    std::lock_guard<std::mutex> g(s.m_headSendMutex);
    s.m_headSession = head;
}
// The one-line accessors here take no lock, so a test has to choose a moment when the session's
// threads are not changing the field.
int FqnRestoreTestAccess::minHoleSize(FqnRestore& s) { return s.m_minHoleSize; }
uint64_t FqnRestoreTestAccess::keepAliveInterval(FqnRestore& s) { return s.m_keepAliveInterval; }
void FqnRestoreTestAccess::setKeepAliveInterval(FqnRestore& s, uint64_t seconds) { s.m_keepAliveInterval = seconds; }
void FqnRestoreTestAccess::setHeadLastUsed(FqnRestore& s, int64_t when) { s.m_headLastUsed = when; }
int64_t FqnRestoreTestAccess::headLastUsed(FqnRestore& s) { return s.m_headLastUsed; }

std::vector<uint64_t> FqnRestoreTestAccess::queuedCodes(FqnRestore& s)
{
    // The queue is shared with the session's threads, so it is walked under their mutex; the codes
    // are copied and the queue stays as it was.
    std::lock_guard<std::mutex> g(s.m_queueMutex);
    std::vector<uint64_t> codes;
    for (FqnRestoreMsg* m : s.m_msgQueue)
        codes.push_back(m->code);
    return codes;
}

size_t FqnRestoreTestAccess::queuedSynthetic(FqnRestore& s)
{
    std::lock_guard<std::mutex> g(s.m_queueMutex);
    size_t n = 0;
    // Counts the entries that carry no data buffer: with three queued and one of them without
    // data, the result is 1.
    for (FqnRestoreMsg* m : s.m_msgQueue)
        n += m->data == nullptr;
    return n;
}

void FqnRestoreTestAccess::setPendingErrorReports(FqnRestore& s, int count) { s.m_pendingErrorReports = count; }
int FqnRestoreTestAccess::pendingErrorReports(FqnRestore& s) { return s.m_pendingErrorReports; }
bool FqnRestoreTestAccess::waitArchiveClosedDeferred(FqnRestore& s) { return s.m_waitArchiveClosedDeferred; }
void FqnRestoreTestAccess::setErrorReportDeadline(FqnRestore& s, int64_t when) { s.m_errorReportDeadline = when; }
bool FqnRestoreTestAccess::processRunning(FqnRestore& s) { return static_cast<int>(s.m_processRunning) != 0; }
// -1 stands for a session that has no statistics object at present.
int FqnRestoreTestAccess::statsInterval(FqnRestore& s) { return s.m_stats ? s.m_stats->getTimeIntervalToUpdate() : -1; }
bool FqnRestoreTestAccess::stopProcessSet(FqnRestore& s) { return s.m_stopProcess != 0; }
bool FqnRestoreTestAccess::stopReceiveSet(FqnRestore& s) { return s.m_stopReceive != 0; }
