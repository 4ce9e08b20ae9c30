/*
 * Turns a prepared plan into a running program and follows that child until it has been reaped.
 * Fork checks the plan and builds the argument and environment arrays, and the child goes through
 * runChild, which ends in an exec or in an exit code. Fork reports only whether the child was
 * made, so a failed user switch or exec shows up later, in the wait status. The child's pid and
 * the reaped flag are the state that waiting, killing and destruction share. StartProcess puts the
 * whole sequence together for a single command.
 */
#include "platform/host/ZbProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>

namespace {

// snprintf and strerror may change errno, so callers that report errno save it first and set it
// again after this call.
void setError(char* errorText, size_t size, const char* what, int err)
{
    if (errorText == nullptr || size == 0)
        return;
    std::snprintf(errorText, size, "%s: %s", what, std::strerror(err));
}

int pidfdOpen(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    // A negative result is no error for the timed wait, which then sleeps between checks instead
    // of polling.
    errno = ENOSYS;
    return -1;
#endif
}

// Closes every descriptor from 3 up. The kernel call does it in one step;
// where it is missing, the loop runs to a limit taken before fork.
void closeFrom(int first, int fallbackLimit)
{
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0)
        return;
#endif
    for (int fd = first; fd < fallbackLimit; ++fd)
        ::close(fd);
}

// Moves a descriptor that the child needs out of the range 0-2 of the ones
// still to be placed, so that placing one cannot close another.
int placeAbove2(int fd)
{
    // A negative descriptor passes through unchanged. With in = 5 and out = 0, placing in on 0
    // would close out, so out is first duplicated to 3 or higher.
    if (fd < 0 || fd > 2)
        return fd;
    return ::fcntl(fd, F_DUPFD, 3);
}

[[noreturn]] void runChild(char* const* argv, char* const* envp, const ZbChildPlan& plan, int in, int out,
                           int err, const gid_t* groups, size_t groupCount, int fdLimit)
{
    // The signal mask survives an exec, so a signal blocked in the forking thread would stay
    // blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The parent ignores SIGPIPE; the program gets the default back.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);

    if (plan.refuseUnknownUser)
        ::_exit(81);
    if (plan.switchUser) {
        // Groups and gid must change before setuid, which gives up the privilege that both calls
        // need.
        if (::setgroups(groupCount, groups) != 0)
            ::_exit(81);
        if (::setgid(plan.gid) != 0)
            ::_exit(81);
        if (::setuid(plan.uid) != 0)
            ::_exit(81);
    }

    in = placeAbove2(in);
    out = placeAbove2(out);
    err = placeAbove2(err);
    int program = placeAbove2(plan.programFd);
    // A descriptor the plan asked for that is negative by now could not be duplicated; one the
    // plan left at -1 is no failure.
    if ((plan.stdinFd >= 0 && in < 0) || (plan.stdoutFd >= 0 && out < 0) || (plan.stderrFd >= 0 && err < 0) ||
        (plan.programFd >= 0 && program < 0))
        ::_exit(77);
    // The source is 3 or higher here, so dup2 really copies it and the copy is without
    // close-on-exec. All three are placed before descriptor 3 is overwritten below, since one of
    // them may be sitting there.
    if (in >= 0 && ::dup2(in, 0) < 0)
        ::_exit(77);
    if (out >= 0 && ::dup2(out, 1) < 0)
        ::_exit(77);
    if (err >= 0 && ::dup2(err, 2) < 0)
        ::_exit(77);
    if (program >= 0) {
        // Descriptor 3, open across the exec for a script's interpreter.
        if (program != 3 ? ::dup2(program, 3) < 0 : ::fcntl(3, F_SETFD, 0) != 0)
            ::_exit(77);
        program = 3;
    }
    closeFrom(program >= 0 ? 4 : 3, fdLimit);

    char* const* env = envp != nullptr ? envp : environ;
    // The empty path with AT_EMPTY_PATH executes the descriptor itself. Either call returns only
    // on failure.
    if (program >= 0)
        ::syscall(SYS_execveat, program, "", argv, env, AT_EMPTY_PATH);
    else
        ::execve(argv[0], argv, env);
    ::_exit(79);
}

}  // namespace

void ZbChildPlan::runAs(const std::string& user)
{
    switchUser = false;
    refuseUnknownUser = false;
    groups.clear();
    if (user.empty())
        return;
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // A lookup that fails counts as an unknown user too, so the child never runs under the
    // caller's ids by mistake.
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        refuseUnknownUser = true;
        return;
    }
    uid = pw.pw_uid;
    gid = pw.pw_gid;
    int count = 64;
    groups.resize(count);
    // When the array is too small, the call fails and sets count to the number needed: for 100
    // groups the first try with 64 fails and the second has room for 100. If that fails as well,
    // only the primary group is kept.
    if (::getgrouplist(user.c_str(), gid, groups.data(), &count) < 0) {
        groups.resize(count);
        if (::getgrouplist(user.c_str(), gid, groups.data(), &count) < 0)
            count = 0;
    }
    groups.resize(count);
    if (groups.empty())
        groups.push_back(gid);
    switchUser = true;
}

ZbProcess::~ZbProcess()
{
    if (running()) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

bool ZbProcess::Fork(const ZbChildPlan& plan, char* errorText, size_t size)
{
    if (plan.argv.empty() || plan.argv[0].empty() || plan.argv[0][0] != '/') {
        setError(errorText, size, "program path is not absolute", EINVAL);
        errno = EINVAL;
        return false;
    }
    // The pointers borrow the plan's strings, and the arrays are filled before the fork because
    // allocating in the child could block on a lock that another thread held.
    std::vector<char*> argv;
    argv.reserve(plan.argv.size() + 1);
    for (const std::string& a : plan.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (plan.replaceEnvironment) {
        for (const std::string& e : plan.environment)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    const long openMax = ::sysconf(_SC_OPEN_MAX);
    // Bounds the fallback closing loop: a limit of 1024 is used as it is, while an unknown one or
    // one of 1048576 and more becomes 65536.
    const int fdLimit = openMax > 0 && openMax < 1 << 20 ? static_cast<int>(openMax) : 1 << 16;

    const pid_t pid = ::fork();
    if (pid < 0) {
        const int e = errno;
        setError(errorText, size, "fork", e);
        errno = e;
        return false;
    }
    if (pid == 0)
        runChild(argv.data(), plan.replaceEnvironment ? envp.data() : nullptr, plan, plan.stdinFd,
                 plan.stdoutFd, plan.stderrFd, plan.groups.data(), plan.groups.size(), fdLimit);
    m_pid = pid;
    m_reaped = false;
    return true;
}

// A negative timeout blocks in waitpid; otherwise the loop alternates a non-blocking check with a
// bounded pause. The check comes before the deadline test, so a timeout of 0 still collects a
// child that has already ended.
bool ZbProcess::WaitForProcessToEnd(int& status, char* errorText, size_t size, int timeoutSec)
{
    if (m_pid <= 0 || m_reaped) {
        setError(errorText, size, "no child to wait for", ECHILD);
        errno = ECHILD;
        return false;
    }
    if (timeoutSec >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
        const int pidfd = pidfdOpen(m_pid);
        for (;;) {
            const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid)
                break;
            if (r < 0 && errno != EINTR) {
                // Saved before close, which may change errno.
                const int e = errno;
                if (pidfd >= 0)
                    ::close(pidfd);
                setError(errorText, size, "waitpid", e);
                errno = e;
                return false;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                if (pidfd >= 0)
                    ::close(pidfd);
                setError(errorText, size, "child did not end in time", ETIMEDOUT);
                errno = ETIMEDOUT;
                return false;
            }
            if (pidfd >= 0) {
                // The pidfd becomes readable when the child ends. One poll lasts at most 60
                // seconds, so a 90 second limit takes two rounds; its result is not needed, as
                // waitpid decides.
                struct pollfd p {pidfd, POLLIN, 0};
                ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
            } else {
                // Without a pidfd, the child's end may be noticed about 20 ms late.
                struct timespec ts {0, 20 * 1000 * 1000};
                ::nanosleep(&ts, nullptr);
            }
        }
        if (pidfd >= 0)
            ::close(pidfd);
        // From here the system may give the pid to another process; the flag keeps Kill and the
        // destructor from signalling it.
        m_reaped = true;
        return true;
    }
    for (;;) {
        if (::waitpid(m_pid, &status, 0) == m_pid)
            break;
        if (errno != EINTR) {
            const int e = errno;
            setError(errorText, size, "waitpid", e);
            errno = e;
            return false;
        }
    }
    m_reaped = true;
    return true;
}

// Only sends the signal; the child still has to be waited for.
int ZbProcess::Kill()
{
    if (!running()) {
        errno = ESRCH;
        return -1;
    }
    return ::kill(m_pid, SIGKILL);
}

bool ZbProcess::StartProcess(const std::vector<std::string>& argv, std::string& errorText, int timeoutSec)
{
    ZbChildPlan plan;
    plan.argv = argv;
    ZbProcess process;
    char text[256] = {0};
    if (!process.Fork(plan, text, sizeof text)) {
        errorText = text;
        return false;
    }
    int status = 0;
    if (!process.WaitForProcessToEnd(status, text, sizeof text, timeoutSec)) {
        // Copied before the second wait, which could overwrite the text with an error of its own.
        errorText = text;
        process.Kill();
        int ignored = 0;
        // Reaps the killed child without a limit, so the destructor finds nothing left to do.
        process.WaitForProcessToEnd(ignored, text, sizeof text, -1);
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    char why[64];
    if (WIFEXITED(status))
        std::snprintf(why, sizeof why, "exited with %d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        std::snprintf(why, sizeof why, "ended by signal %d", WTERMSIG(status));
    else
        std::snprintf(why, sizeof why, "ended abnormally");
    errorText = why;
    return false;
}
