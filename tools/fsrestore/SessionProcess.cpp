#include "tools/fsrestore/SessionProcess.h"

#include "control/FqnRestoreUNIX.h"
#include "platform/messaging/CZbNetwork.h"
#include "platform/records/JobJournal.h"
#include "platform/records/LogWriter.h"
#include "session/FqnRestore.h"
#include "tools/fsrestore/Signals.h"

#include <nlohmann/json.hpp>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace fsrcli {

namespace {

// What the session's receiver does when the peer's stop arrives: the stop
// reaches the restore head once, queued seeks are dropped, and the job ends
// by its restore end.
void stopSession(FqnRestore& session)
{
    FSR_LOG(0, "SIGTERM: stopping the job as the peer's stop does");
    if (FqnRestoreUNIX* unix = session.getUnix())
        unix->SetStopMsgSent(true);
    session.processStopMsg();
    session.sendMsgToRestoreHead(FSR_MSG_STOP);
}

int runSessionSide(int fd, bool proxyClientDestination, pid_t parent)
{
    auto connection = CZbNetwork::fromSocket(fd);
    FqnRestore session;
    session.m_proxyClientDestination = proxyClientDestination;
    std::mutex lock;
    bool running = false;
    bool stopAsked = false;
    bool parentEnded = false;
    SignalWatch watch({SIGTERM}, [&](int, int count) {
        // The parent that serves the job ended (it was killed): nobody hands
        // its stop on, so the stop it would have recorded is recorded here.
        // The notice is taken once: the process is handed to a new parent
        // whose thread's end would tell it again, and that is no second stop.
        if (parent > 0 && ::getppid() != parent) {
            ::prctl(PR_SET_PDEATHSIG, 0);
            if (parentEnded)
                return;
            parentEnded = true;
            JobJournal::record(0, "stop", {{"by", "host"}, {"cause", "the host's process ended"}});
        } else if (count > 1) {
            ::_exit(128 + SIGTERM);
        }
        std::lock_guard<std::mutex> g(lock);
        stopAsked = true;
        if (running)
            stopSession(session);
    });
    char name[] = "fsrestore";
    const bool started = session.initialize(connection.get(), name, nullptr);
    if (started) {
        {
            std::lock_guard<std::mutex> g(lock);
            running = true;
            // A stop that came during start-up is acted on now.
            if (stopAsked)
                stopSession(session);
        }
        session.receiveRestoreMsgs();
        std::lock_guard<std::mutex> g(lock);
        running = false;
    }
    session.finalize();
    const bool ok = started && !session.hasFatalError() && !session.stopReceived();
    // The job is over: the peer sees the connection end.
    connection->shutdown();
    return ok ? 0 : 1;
}

}  // namespace

pid_t StartSessionProcess(int fd, int closeInChild, bool proxyClientDestination, bool endWithParent)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    if (closeInChild >= 0)
        ::close(closeInChild);
    if (endWithParent) {
        // The parent's end (a kill included) stops the job as its SIGTERM
        // does; a parent that ended before this was asked is acted on too.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::kill(::getpid(), SIGTERM);
    }
    int code = runSessionSide(fd, proxyClientDestination, endWithParent ? parent : -1);
    std::fflush(nullptr);
    std::exit(code);
}

ProcessEnd WaitProcess(pid_t pid)
{
    ProcessEnd end;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            end.exited = true;
            end.code = 1;
            return end;
        }
    }
    if (WIFEXITED(status)) {
        end.exited = true;
        end.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        end.signo = WTERMSIG(status);
    }
    return end;
}

std::string DescribeEnd(const ProcessEnd& end)
{
    if (end.exited)
        return std::string();
    return "ended by signal " + std::to_string(end.signo) + " (" + strsignal(end.signo) + ")";
}

}  // namespace fsrcli
