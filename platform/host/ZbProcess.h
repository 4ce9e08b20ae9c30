#pragma once
// Child processes started from a prepared plan.
//
// The process is multi-threaded, so everything the child needs (argument
// vector, environment, the ids to switch to, the descriptors to hand over)
// is worked out before fork; the child then makes only async-signal-safe
// calls: sigprocmask, sigaction, setgroups, setgid, setuid, dup2,
// close_range, execve and _exit. No shell is ever involved.
//
// Exit codes of a child that never reached its program:
//   77  a standard descriptor could not be set up
//   79  the program could not be executed
//   81  the user switch failed, or the named user is unknown
#include <sys/types.h>

#include <string>
#include <vector>

struct ZbChildPlan {
    // argv[0] is the program's path; it is executed as given (no PATH search).
    std::vector<std::string> argv;
    // When set, the program run is the file open on this descriptor (one its
    // caller opened and checked, O_PATH will do), not whatever stands at
    // argv[0] by then. It stays open in the program as descriptor 3, where
    // the interpreter of a script reads it.
    int programFd = -1;
    // Replaces the environment when set; otherwise the child inherits it.
    bool replaceEnvironment = false;
    std::vector<std::string> environment;
    // Descriptors that become 0, 1 and 2 in the child (-1: left as they are).
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    // Run as this account (groups, then group, then user).
    bool switchUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    // A user was named that the account database does not know: the child
    // ends with 81 instead of running as the caller.
    bool refuseUnknownUser = false;

    // Fills the account fields for a user name (empty: no switch). The
    // lookups happen here, in the parent.
    void runAs(const std::string& user);
};

class ZbProcess {
public:
    ZbProcess() = default;
    // A child still running is killed and reaped, so no zombie stays.
    ~ZbProcess();
    ZbProcess(const ZbProcess&) = delete;
    ZbProcess& operator=(const ZbProcess&) = delete;

    // Starts the child; false with the reason in errorText (at most size - 1
    // characters) when it could not be started.
    bool Fork(const ZbChildPlan& plan, char* errorText, size_t size);

    // True when the child has ended, with its wait status. timeoutSec -1
    // waits without a limit; on timeout the answer is false with errno
    // ETIMEDOUT and the child is left running.
    bool WaitForProcessToEnd(int& status, char* errorText, size_t size, int timeoutSec);

    // SIGKILL to a child that has not been reaped; 0 when sent.
    int Kill();

    pid_t GetChildPid() const { return m_pid; }
    bool running() const { return m_pid > 0 && !m_reaped; }

    // Runs a command to its end (bounded by timeoutSec, then SIGKILL) with
    // the caller's descriptors and environment; true when it exited with 0.
    // On false, errorText says why.
    static bool StartProcess(const std::vector<std::string>& argv, std::string& errorText, int timeoutSec);

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
};
