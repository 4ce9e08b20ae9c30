/*
 * Runs one client program as a child process, with pipes on its standard input and output and a
 * file of its own for error text. Initialize has to come first: it stores the arguments and opens
 * the error file, without which ZB_CreateProcess refuses to start. Output is then taken with
 * ReadBuf until it reports zero bytes, Wait turns the exit status into 0 or -1, and Finalize
 * closes the parent's pipe ends. One deadline, fixed when the child is started, bounds reading and
 * waiting together, and a child that overruns it is killed.
 */
#include "MySql/MySqlChildProcess.h"

#include "platform/host/ZbTrustedFile.h"

#include "MySql/GetMySqlInfo.h"
#include "platform/records/JobJournal.h"
#include "platform/records/ZBPlatformInfo.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

constexpr int kDefaultTimeoutSec = 300;

long long nowMs()
{
    // The steady clock does not jump when the system time is set, so a deadline built on it holds.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Resetting to -1 makes a second call harmless; closing the same number twice could hit a
// descriptor opened since.
void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

}  // namespace

MySqlChildProcess::MySqlChildProcess() = default;

MySqlChildProcess::~MySqlChildProcess()
{
    // The process object kills and reaps a child that is still running.
    m_zbProcess.reset();
    closeFd(m_filedesPW[0]);
    closeFd(m_filedesPW[1]);
    closeFd(m_filedesCW[0]);
    closeFd(m_filedesCW[1]);
    closeFd(m_errorFd);
    closeFd(m_programFd);
}

// Accepts 1 to 86399 seconds; a missing setting, 0 or 86400 and above gives the default of 300.
int MySqlChildProcess::configuredTimeout()
{
    unsigned long v = 0;
    if (ZBPlatformInfo::getNumber("MySQL", "nClientTimeoutSec", v) && v > 0 && v < 86400)
        return static_cast<int>(v);
    return kDefaultTimeoutSec;
}

bool MySqlChildProcess::isTrustedProgram(const std::string& path, std::string& why)
{
    return ZbTrustedFile::check(path, ZbTrustedFile::Kind::Program, why);
}

// Prepares the run without starting it. A null info or an empty Unix user means no change of user.
// The check for an empty argv matters later, as ZB_CreateProcess reads m_argv[0] unchecked.
int MySqlChildProcess::Initialize(std::vector<std::string> argv, GetMySqlInfo* info)
{
    static const char* const fn = "MySqlChildProcess::Initialize";
    m_argv = std::move(argv);
    m_event = std::make_unique<EvEvent>();
    m_jobId = JobJournal::getJobId();
    m_startTime = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    if (info == nullptr || info->getUnixUser().empty()) {
        m_event->Debug(fn, "No Impersonation for this Child Process");
    } else {
        m_userName = info->getUnixUser();
        m_event->Debug(fn, "Impersonating User [ %s ]", m_userName.c_str());
    }
    if (m_argv.empty()) {
        m_event->Error(fn, "No program to run");
        m_lastError = EINVAL;
        return -1;
    }

    const char* results = ZBPI_CommClient::getJobResultsDirectory(ZBPI_Focus::getFocusClientName(true));
    if (results == nullptr) {
        m_event->Error(fn, "The job results directory is not configured");
        m_lastError = ENOENT;
        return -1;
    }
    char dir[4096];
    std::snprintf(dir, sizeof dir, "%s/ZB_JobResults/2/0/%lld", results, m_jobId);
    if (!ZBPI_Base::createDirectories(dir)) {
        // Saved before logging, since the calls made for the log may change errno.
        m_lastError = errno;
        m_event->Error(fn, "Unable to create log folder [%s], error=[%s]", dir, std::strerror(m_lastError));
        return -1;
    }
    // A name taken by an earlier run of the same microsecond moves on.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char file[4200];
        std::snprintf(file, sizeof file, "%s/MySqlErrors_%lld.txt", dir, m_startTime + attempt);
        // Opened for reading too, because ReadErrBuf reads through the descriptor the child gets
        // as its standard error. O_APPEND sends each write to the end of the file. If the name for
        // microsecond 5000 is taken, the next attempt uses 5001.
        m_errorFd = ::open(file, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_errorFd >= 0) {
            m_errorFile = file;
            m_event->Debug(fn, "Error file [%s]", file);
            return 0;
        }
        if (errno != EEXIST)
            break;
    }
    m_lastError = errno;
    m_event->Error(fn, "Failed to create a MySqlErrors file in [%s], errno [%d]", dir, m_lastError);
    return -1;
}

int MySqlChildProcess::ZB_CreateProcess(bool, bool, bool cleanEnvironment)
{
    static const char* const fn = "MySqlChildProcess::ZB_CreateProcess";
    // Either condition means that Initialize was not run or did not succeed.
    if (!m_event || m_errorFd < 0) {
        m_lastError = EINVAL;
        return -1;
    }
    // The program run is the file checked, by its descriptor: nothing put
    // at its path after the check is run instead.
    std::string why;
    closeFd(m_programFd);
    m_programFd = ZbTrustedFile::open(m_argv[0], ZbTrustedFile::Kind::Program, why);
    if (m_programFd < 0) {
        m_event->Error(fn, "Refusing to run [%s]: %s", m_argv[0].c_str(), why.c_str());
        m_lastError = EPERM;
        return -1;
    }
    struct sigaction ign {};
    // With SIGPIPE ignored, writing to a child that has ended makes write fail with EPIPE, which
    // WriteBuf reports, instead of ending this process. The setting is process-wide and stays in
    // force.
    ign.sa_handler = SIG_IGN;
    if (::sigaction(SIGPIPE, &ign, nullptr) != 0) {
        m_lastError = errno;
        m_event->Error(fn, "signal failed: errno=%d", m_lastError);
        return -1;
    }
    // The CW pair carries the child's output to the parent, the PW pair the parent's input to the
    // child. O_CLOEXEC keeps the ends out of other programs started meanwhile; one holding a write
    // end would delay the end of output.
    if (::pipe2(m_filedesCW, O_CLOEXEC) != 0) {
        m_lastError = errno;
        m_event->Error(fn, "pipe(m_filedesCW) call failed when creating m_phpipecw : errno=%d", m_lastError);
        return -1;
    }
    if (::pipe2(m_filedesPW, O_CLOEXEC) != 0) {
        m_lastError = errno;
        m_event->Error(fn, "pipe(m_filedesPW) call failed when creating m_phpipecw : errno=%d", m_lastError);
        return -1;
    }
    ZbChildPlan plan;
    plan.argv = m_argv;
    plan.stdinFd = m_filedesPW[0];
    plan.stdoutFd = m_filedesCW[1];
    plan.stderrFd = m_errorFd;
    plan.programFd = m_programFd;
    if (cleanEnvironment) {
        plan.replaceEnvironment = true;
        plan.environment = {"LD_LIBRARY_PATH=/lib64:/lib:/usr/lib:/usr/lib64"};
    }
    plan.runAs(m_userName);
    if (plan.refuseUnknownUser)
        m_event->Error(fn, "User [%s] is unknown; the child will not run", m_userName.c_str());

    m_event->Debug(fn, "Setting Post Fork Parameters...");
    // Arguments can hold statements with names; only the program is logged.
    m_event->Debug(fn, "Command to run [%s] with %zu arguments", m_argv[0].c_str(), m_argv.size() - 1);
    m_zbProcess = std::make_unique<ZbProcess>();
    // A negative value means not chosen yet; a timeout set earlier, zero included, is kept.
    if (m_timeoutSec < 0)
        m_timeoutSec = configuredTimeout();
    // The clock starts before the fork. The cast comes before the multiplication so that the
    // product is not computed in int; 300 seconds become 300000 ms.
    m_deadlineMs = nowMs() + static_cast<long long>(m_timeoutSec) * 1000;
    char errorText[120] = {0};
    if (!m_zbProcess->Fork(plan, errorText, sizeof errorText)) {
        m_lastError = errno;
        m_event->Error(fn, "fork failed: errno=%d (%s)", m_lastError, errorText);
        m_zbProcess.reset();
        return -1;
    }
    // The parent must drop its copy of the child's output end, or ReadBuf would never see the end
    // of output after the child exits.
    closeFd(m_filedesPW[0]);
    closeFd(m_filedesCW[1]);
    closeFd(m_programFd);
    m_childPid = m_zbProcess->GetChildPid();
    m_event->Debug(fn, "Parent: child process pid= %d", static_cast<int>(m_childPid));
    return 0;
}

int MySqlChildProcess::remainingMs() const
{
    // The floor of 0 matters because poll takes a negative timeout as no limit. The cap of 1 << 30
    // ms, about 12 days, keeps the value within int.
    const long long left = m_deadlineMs - nowMs();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits after the kill so that no zombie is left. The wait gets -1 and not the remaining time,
// which is used up when a timeout leads here.
void MySqlChildProcess::killAndReap()
{
    if (m_zbProcess && m_zbProcess->running()) {
        m_zbProcess->Kill();
        int status = 0;
        char text[64];
        m_zbProcess->WaitForProcessToEnd(status, text, sizeof text, -1);
    }
}

// Delivers one chunk per call. *length is the capacity on entry and the byte count on return; 0
// with a zero count means the end of output. One byte is kept for the terminator, so a capacity of
// 1024 yields at most 1023 bytes, and at least 2 are needed to get data.
int MySqlChildProcess::ReadBuf(char* buffer, long* length)
{
    static const char* const fn = "MySqlChildProcess::ReadBuf";
    if (buffer == nullptr || length == nullptr || *length <= 0) {
        m_lastError = EINVAL;
        return -1;
    }
    std::memset(buffer, 0, static_cast<size_t>(*length));
    if (m_filedesCW[0] < 0) {
        m_lastError = EBADF;
        m_event->Error(fn, "read failed: errno=%d", m_lastError);
        *length = 0;
        return -1;
    }
    for (;;) {
        struct pollfd p {m_filedesCW[0], POLLIN, 0};
        // The time left is worked out anew in each round, so repeated signals cannot stretch the
        // deadline.
        const int ready = ::poll(&p, 1, remainingMs());
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            m_lastError = ETIMEDOUT;
            m_event->Error(fn, "The child gave no output within %d seconds; killing it", m_timeoutSec);
            killAndReap();
            *length = 0;
            return -1;
        }
        const ssize_t n = ::read(m_filedesCW[0], buffer, static_cast<size_t>(*length - 1));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            m_lastError = errno;
            m_event->Error(fn, "read failed: errno=%d", m_lastError);
            *length = 0;
            return -1;
        }
        if (n == 0)
            m_event->DebugLvl(8, fn, "no data left to read");
        *length = n;
        return 0;
    }
}

int MySqlChildProcess::WriteBuf(const char* data, long length)
{
    static const char* const fn = "MySqlChildProcess::WriteBuf";
    long done = 0;
    while (done < length) {
        // A pipe may take only part: of 5000 bytes, 4096 accepted leaves 904 to send from offset
        // 4096.
        const ssize_t n = ::write(m_filedesPW[1], data + done, static_cast<size_t>(length - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            m_lastError = errno;
            m_event->Error(fn, "write failed: errno=%d", m_lastError);
            char err[1024];
            long len = sizeof err;
            if (ReadErrBuf(err, &len) == 0)
                m_event->Error(fn, "Error Stream: %s", err);
            return -1;
        }
        m_event->DebugLvl(8, fn, "wrote %d bytes", static_cast<int>(n));
        done += n;
    }
    return 0;
}

// Returns the start of the error file as terminated text, cut at *length - 1 bytes; *length itself
// is not updated. pread names its offset, so each call begins at 0 again and the file position
// shared with the child does not move.
int MySqlChildProcess::ReadErrBuf(char* buffer, long* length)
{
    static const char* const fn = "MySqlChildProcess::ReadErrBuf";
    if (buffer == nullptr || length == nullptr || *length <= 0)
        return -1;
    std::memset(buffer, 0, static_cast<size_t>(*length));
    if (m_errorFd < 0) {
        m_event->Error(fn, "failed to open the file [%s] errno [%d]", m_errorFile.c_str(), EBADF);
        return -1;
    }
    size_t done = 0;
    const size_t want = static_cast<size_t>(*length - 1);
    while (done < want) {
        const ssize_t n = ::pread(m_errorFd, buffer + done, want - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            m_lastError = errno;
            m_event->Error(fn, "ReadFile: LastError=%d", m_lastError);
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    buffer[done] = '\0';
    return 0;
}

// The argument is ignored; the limit is what is left of the deadline set at the start. Only an
// exit code of 0 returns 0.
int MySqlChildProcess::Wait(unsigned int)
{
    static const char* const fn = "MySqlChildProcess::Wait";
    m_lastError = 0;
    if (!m_zbProcess) {
        m_event->Error(fn, "m_zbProcess is null, Child Process may not be Created....");
        return -1;
    }
    m_event->DebugLvl(5, fn, "Waititng for Child process...");
    int status = 0;
    char errorText[50] = {0};
    // Rounds up to whole seconds: 1500 ms become 2 and 1 ms becomes 1, where plain division would
    // cut the last part-second to 0.
    const int limitSec = (remainingMs() + 999) / 1000;
    if (!m_zbProcess->WaitForProcessToEnd(status, errorText, sizeof errorText, limitSec)) {
        if (errno == ETIMEDOUT) {
            m_event->Error(fn, "Child did not end within %d seconds; killing it", m_timeoutSec);
            killAndReap();
            m_lastError = ETIMEDOUT;
        } else {
            m_event->Error(fn, "WaitForProcessToEnd failed,errorMsg=%s", errorText);
            m_lastError = errno;
        }
        return -1;
    }
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (code == 0) {
            m_event->DebugLvl(5, fn, "Child OK");
            return 0;
        }
        m_event->Debug(fn, "Exit status 0x%X (return %d 0x%X)", static_cast<unsigned>(status), code,
                       static_cast<unsigned>(code));
        // These codes are taken as failures in setting up the child, so m_lastError becomes -1;
        // other codes are passed on as they are.
        if (code == 83 || code == 77 || code == 79) {
            m_event->Error(fn, "%s", code == 83 ? "Env failed" : code == 77 ? "Dup failed" : "Exec failed");
            m_lastError = -1;
        } else {
            m_lastError = code;
            m_event->Debug(fn, "Child exited with error: %d", code);
        }
        return -1;
    }
    if (WIFSIGNALED(status)) {
        m_event->Error(fn, "Child died after receiving signal %d%s", WTERMSIG(status),
                       WCOREDUMP(status) ? " (core file generated)" : "");
        return -1;
    }
    if (WIFSTOPPED(status)) {
        m_event->Error(fn, "Child stopped with signal %d", WSTOPSIG(status));
        return -1;
    }
    m_event->Error(fn, "Child unknown error");
    return -1;
}

int MySqlChildProcess::Terminate()
{
    if (!m_zbProcess)
        return -1;
    return m_zbProcess->Kill();
}

// Closing the input pipe lets a child that reads to the end of its input finish. The error file
// stays open, so ReadErrBuf still works afterwards, while ReadBuf fails with EBADF. The child is
// neither stopped nor waited for.
int MySqlChildProcess::Finalize()
{
    if (m_event)
        m_event->DebugLvl(8, "MySqlChildProcess::Finalize", "start");
    closeFd(m_filedesPW[1]);
    closeFd(m_filedesCW[0]);
    return 0;
}

int MySqlChildProcess::GetLastErr()
{
    m_lastError = errno;
    return m_lastError;
}
