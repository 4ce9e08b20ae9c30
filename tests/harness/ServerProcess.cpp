/*
 * Holds the steps that server fixtures share: making a directory, running a tool to its end,
 * polling a new server and killing one that stays. A tool's output goes through files rather than
 * pipes, so it cannot block on a full pipe while the caller waits for it to end.
 */
#include "harness/ServerProcess.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fsrtest {

std::string MakeServerDir(const std::string& prefix, std::string& why)
{
    const char* tmp = ::getenv("TMPDIR");
    // With TMPDIR unset or empty and prefix "fsr-pg" this is "/tmp/fsr-pg.XXXXXX"; mkdtemp
    // replaces the X's in place, so the same string is the result.
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        why = "mkdtemp: " + std::string(std::strerror(errno));
        return std::string();
    }
    return tmpl;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool RunCaptured(ZbChildPlan plan, const std::string& scratchDir, std::string& out, std::string& err, int& exitCode,
                 int timeoutSec)
{
    static int counter = 0;
    // The first call in process 4242 uses "run-4242-1.out" and "run-4242-1.err"; O_EXCL refuses a
    // name that already exists.
    const std::string base = scratchDir + "/run-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    const int outFd = ::open((base + ".out").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const int errFd = ::open((base + ".err").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    bool ok = outFd >= 0 && errFd >= 0 && nullFd >= 0;
    if (ok) {
        plan.stdinFd = nullFd;
        plan.stdoutFd = outFd;
        plan.stderrFd = errFd;
        ZbProcess p;
        char text[128] = {0};
        int status = 0;
        ok = p.Fork(plan, text, sizeof text);
        if (ok && !p.WaitForProcessToEnd(status, text, sizeof text, timeoutSec)) {
            p.Kill();
            p.WaitForProcessToEnd(status, text, sizeof text, -1);
            ok = false;
        }
        // A program ended by a signal gives true with exitCode -1, so callers must check both.
        exitCode = ok && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    for (int fd : {outFd, errFd, nullFd})
        if (fd >= 0)
            ::close(fd);
    // Read after a failure or timeout too, so the caller can report what the tool had written.
    out = ReadText(base + ".out");
    err = ReadText(base + ".err");
    ::unlink((base + ".out").c_str());
    ::unlink((base + ".err").c_str());
    return ok;
}

bool WaitForAnswer(const std::function<bool()>& answers, const std::function<bool()>& ended)
{
    // 600 rounds with a 100 ms sleep make 60 s; the time spent inside answers() comes on top.
    for (int attempt = 0; attempt < 600; ++attempt) {
        if (answers())
            return true;
        if (ended())
            return false;
        struct timespec ts {0, 100 * 1000 * 1000};
        ::nanosleep(&ts, nullptr);
    }
    return false;
}

void KillAndReap(ZbProcess& process)
{
    if (!process.running())
        return;
    process.Kill();
    int status = 0;
    char text[64];
    process.WaitForProcessToEnd(status, text, sizeof text, -1);
}

}  // namespace fsrtest
