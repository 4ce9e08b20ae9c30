// fsrestore: runs a restore job from a job file.
//
//   fsrestore run JOB.json                     the whole job
//   fsrestore host --socket PATH [JOB.json]    the session side, for one job
//   fsrestore control --socket PATH JOB.json   the controlling side
//
// The session always runs in a process of its own: a full destination ends
// that process at once, and the side that reports the outcome must outlive
// it. Exit status: see tools/peer/JobReport.h (and the README's table).
#include "platform/store/ArchiveStore.h"
#include "platform/messaging/CZbNetwork.h"
#include "platform/proxy/IbmiClient.h"
#include "platform/records/JobJournal.h"
#include "platform/records/OwnJson.h"
#include "platform/records/ZBPlatformInfo.h"
#include "tools/fsrestore/PasswordCommand.h"
#include "tools/fsrestore/SessionProcess.h"
#include "tools/fsrestore/Signals.h"
#include "tools/fsrestore/Usage.h"
#include "tools/peer/ControllingPeer.h"
#include "tools/peer/HostLink.h"
#include "tools/peer/JobReport.h"

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace {

using fsrpeer::kExitFailed;
using fsrpeer::kExitRefused;

// A wrong command line of a command (null for none): the mistake in a
// line, then that command's usage.
int refuse(const char* command, const std::string& mistake)
{
    return fsrhelp::RefuseUsage(FsRestoreProgram(), command, mistake);
}

const char* signalName(int signo)
{
    return signo == SIGINT ? "SIGINT" : signo == SIGTERM ? "SIGTERM" : "a signal";
}

void applySettings(const fsrpeer::Job& job)
{
    for (const auto& [section, keys] : job.settings)
        for (const auto& [key, value] : keys)
            ZBPlatformInfo::setOverride(section, key, value);
    ZBPlatformInfo::setOverride("ArchiveStore", "dSTOREDIR", job.store);
    // A person watches the job: progress every second unless the settings
    // say otherwise (the session's own default is minutes).
    std::string interval;
    if (ZBGlobalParam::getUpdateRecoverySec(static_cast<unsigned long>(job.appType), interval) != 0)
        ZBPlatformInfo::setOverride("EventManager", "nUpdateRecoverySec", "1");
}

bool storeExists(const fsrpeer::Job& job, std::string& error)
{
    struct stat st;
    if (::stat(job.store.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "the archive store " + job.store + " does not exist";
        return false;
    }
    return true;
}

const char* kindOf(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFLNK: return "a symbolic link";
    default: return "not a directory";
    }
}

// A destination that is not a directory would fail every item of the job:
// it is refused before the job starts, with what stands there. Shares
// (mounted for the job) and what cannot be looked at are left to the
// session's own checks.
bool destinationUsable(const fsrpeer::Job& job, std::string& error)
{
    std::string dest = job.destination;
    if (dest.empty() || dest[0] != '/' || dest.rfind("//", 0) == 0)
        return true;
    while (dest.size() > 1 && dest.back() == '/')
        dest.pop_back();
    struct stat st;
    if (::stat(dest.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        struct stat own;
        const bool link = ::lstat(dest.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
        error = "the destination " + dest + " is " + (link ? std::string("a symbolic link to ") : std::string()) +
                kindOf(st.st_mode) + ", not a directory";
        return false;
    }
    if (errno != ENOENT && errno != ENOTDIR)
        return true;
    // It is made with the job; unless what stands above it is no directory.
    std::string above = dest;
    while (above.size() > 1) {
        const size_t slash = above.find_last_of('/', above.size() - 2);
        above = slash == 0 ? std::string("/") : above.substr(0, slash);
        if (::stat(above.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            return true;
        error = "the destination " + dest + " cannot be made: " + above + " is " + kindOf(st.st_mode) +
                ", not a directory";
        return false;
    }
    return true;
}

// Where the engine keeps its files and how to choose another place, for a
// sentence about one it cannot write.
std::string baseDirectoryHint()
{
    return " (the engine's files are below " + ZBPI_Base::getBaseDirectory() +
           "; [Base] dBASEHOME in the settings file " + ZBPlatformInfo::getSettingsPath() + " chooses another)";
}

// As root, the settings file and the directories the engine keeps its
// records in must be root's alone before a job is run: they say where root
// writes and what it removes.
bool ownFilesBelieved(const char* program)
{
    const std::string refusal = ZBPI_Base::ownDirectoriesRefusal();
    if (refusal.empty())
        return true;
    std::fprintf(stderr, "%s: %s: the job is refused\n", program, refusal.c_str());
    return false;
}

bool loadJob(const std::string& path, fsrpeer::Job& job)
{
    std::string error;
    if (!fsrpeer::LoadJobFile(path, job, error)) {
        std::fprintf(stderr, "fsrestore: %s\n", error.c_str());
        return false;
    }
    return true;
}

// What the job asks of its store. Selected paths that an archive lacks are
// named; a job none of whose selected paths exists is refused.
bool planJob(const fsrpeer::Job& job, fsrpeer::JobPlan& plan, std::string& error)
{
    if (!storeExists(job, error) || !fsrpeer::PlanJob(job, plan, error))
        return false;
    for (const auto& m : plan.notInArchive) {
        std::string path = m.path;
        for (char& c : path)
            if (static_cast<unsigned char>(c) < 0x20)
                c = '?';
        std::fprintf(stderr, "not in archive %llu: %s\n", static_cast<unsigned long long>(m.archive), path.c_str());
    }
    if (plan.nothingSelected()) {
        error = "none of the selected paths is in its archive: nothing to restore";
        return false;
    }
    return true;
}

class ProgressView {
public:
    explicit ProgressView(bool terminal) : m_terminal(terminal) {}
    void show(const fsrpeer::Progress& p)
    {
        auto now = std::chrono::steady_clock::now();
        if (now - m_last < std::chrono::milliseconds(m_terminal ? 100 : 5000))
            return;
        m_last = now;
        draw(p);
    }
    // The bar, or the lines, end with the job's last state before the
    // summary, not the one of the last redraw.
    void end(const fsrpeer::Progress& last)
    {
        if (!m_drawn)
            return;
        draw(last);
        if (m_terminal)
            std::fprintf(stdout, "\n");
    }

private:
    void draw(const fsrpeer::Progress& p)
    {
        uint64_t done = p.succeeded + p.skipped + p.failed;
        if (m_terminal) {
            int width = 30;
            int filled = p.toRestore ? static_cast<int>(width * std::min<uint64_t>(done, p.toRestore) / p.toRestore) : 0;
            std::string bar(filled, '#');
            bar.resize(width, '.');
            std::string item = p.currentItem;
            if (item.size() > 40)
                item = "..." + item.substr(item.size() - 37);
            for (char& c : item)
                if (static_cast<unsigned char>(c) < 0x20)
                    c = '?';
            std::fprintf(stdout, "\r[%s] %llu/%llu items %s  %-40s", bar.c_str(), static_cast<unsigned long long>(done),
                         static_cast<unsigned long long>(p.toRestore),
                         fsrpeer::HumanBytes(static_cast<double>(p.bytes)).c_str(), item.c_str());
            std::fflush(stdout);
            m_drawn = true;
        } else {
            char line[160];
            std::snprintf(line, sizeof line, "progress: %llu of %llu items, %s\n",
                          static_cast<unsigned long long>(done), static_cast<unsigned long long>(p.toRestore),
                          fsrpeer::HumanBytes(static_cast<double>(p.bytes)).c_str());
            // A job that ends between two lines would otherwise say the same twice.
            if (m_lastLine == line)
                return;
            m_lastLine = line;
            std::fputs(line, stdout);
            std::fflush(stdout);
            m_drawn = true;
        }
    }
    bool m_terminal;
    bool m_drawn = false;
    std::string m_lastLine;
    std::chrono::steady_clock::time_point m_last{};
};

// Drives the job over the connection and reports it. sessionPid is the
// session's process when this program started it (-1 otherwise).
int controlJob(const fsrpeer::Job& job, const fsrpeer::JobPlan& plan, const fsrpeer::RecordMarks& marks,
               CZbNetwork& connection, pid_t sessionPid)
{
    ProgressView view(::isatty(STDOUT_FILENO) != 0);
    fsrpeer::ControllingPeer peer(connection, job);
    peer.onProgress([&view](const fsrpeer::Progress& p) { view.show(p); });
    std::mutex lock;
    fsrpeer::ControllingPeer* live = &peer;
    std::atomic<int> stopSignal{0};
    // The first Ctrl-C (or SIGTERM) stops the job as the peer's stop does;
    // a second ends the program, and the session's process, at once.
    fsrcli::SignalWatch watch({SIGINT, SIGTERM}, [&](int signo, int count) {
        if (count == 1) {
            stopSignal = signo;
            std::fprintf(stderr, "\nfsrestore: %s: stopping the job (again to end at once)\n", signalName(signo));
            std::lock_guard<std::mutex> g(lock);
            if (live)
                live->requestStop();
            return;
        }
        if (sessionPid > 0)
            ::kill(sessionPid, SIGKILL);
        fsrpeer::ControllingPeer::RemoveTaskOptions(job.jobId);
        std::fprintf(stderr, "fsrestore: %s again: ended at once\n", signalName(signo));
        ::_exit(128 + signo);
    });

    fsrpeer::JobReport report;
    report.outcome = peer.run(plan);
    {
        std::lock_guard<std::mutex> g(lock);
        live = nullptr;
    }
    connection.shutdown();
    view.end(report.outcome.progress);
    if (sessionPid > 0)
        report.sessionProcess = fsrcli::DescribeEnd(fsrcli::WaitProcess(sessionPid));
    report.stopSignal = stopSignal;
    fsrpeer::CompleteReport(job, plan, marks, report);
    fsrpeer::RecordNeverArrived(report);
    std::fputs(fsrpeer::FormatSummary(report).c_str(), stdout);
    std::fflush(stdout);
    return fsrpeer::ExitStatusOf(report);
}

// The job's task options may hold a share's password: they go when the
// program ends, after the session's process, whatever the job's end.
class TaskOptionsRemoval {
public:
    explicit TaskOptionsRemoval(long long jobId) : m_jobId(jobId) {}
    ~TaskOptionsRemoval() { fsrpeer::ControllingPeer::RemoveTaskOptions(m_jobId); }
    TaskOptionsRemoval(const TaskOptionsRemoval&) = delete;
    TaskOptionsRemoval& operator=(const TaskOptionsRemoval&) = delete;

private:
    long long m_jobId;
};

int cmdRun(const std::string& jobPath)
{
    fsrpeer::Job job;
    if (!loadJob(jobPath, job))
        return kExitRefused;
    applySettings(job);
    if (!ownFilesBelieved("fsrestore"))
        return kExitRefused;
    fsrpeer::JobPlan plan;
    std::string error;
    if (!planJob(job, plan, error)) {
        std::fprintf(stderr, "fsrestore: %s\n", error.c_str());
        return kExitRefused;
    }
    if (!destinationUsable(job, error)) {
        std::fprintf(stderr, "fsrestore: %s: nothing was restored\n", error.c_str());
        return kExitFailed;
    }
    if (!fsrpeer::ControllingPeer::WriteTaskOptions(job, error)) {
        std::fprintf(stderr, "fsrestore: %s%s\n", error.c_str(), baseDirectoryHint().c_str());
        return kExitRefused;
    }
    const TaskOptionsRemoval removal(job.jobId);
    const fsrpeer::RecordMarks marks = fsrpeer::RecordMarks::Take(job.jobId);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::fprintf(stderr, "fsrestore: cannot create the session's connection: %s\n", std::strerror(errno));
        return kExitFailed;
    }
    pid_t pid = fsrcli::StartSessionProcess(fds[0], fds[1], !job.proxyClientDestination.empty());
    ::close(fds[0]);
    if (pid < 0) {
        std::fprintf(stderr, "fsrestore: cannot start the session's process: %s\n", std::strerror(errno));
        ::close(fds[1]);
        return kExitFailed;
    }
    auto connection = CZbNetwork::fromSocket(fds[1]);
    return controlJob(job, plan, marks, *connection, pid);
}

bool sameDirectory(const std::string& a, const std::string& b)
{
    char ra[PATH_MAX];
    char rb[PATH_MAX];
    if (::realpath(a.c_str(), ra) && ::realpath(b.c_str(), rb))
        return std::strcmp(ra, rb) == 0;
    return a == b;
}

// Takes the controlling side's job: the one this host was given, or, without
// a job file, any job whose store exists and holds its archives. The job's
// settings, store and task options become this process's.
bool acceptJob(const std::string& text, bool haveOwn, const fsrpeer::Job& own, fsrpeer::Job& job,
               std::string& refusal)
{
    nlohmann::json doc;
    std::string error;
    if (!FsrParseOwnJson(text, doc, error)) {
        refusal = "the job " + error;
        return false;
    }
    if (!fsrpeer::ParseJob(doc, job, error)) {
        refusal = "the job is not one this host can read" + (error.empty() ? std::string() : ": " + error);
        return false;
    }
    if (haveOwn) {
        if (job.jobId != own.jobId || !sameDirectory(job.store, own.store)) {
            refusal = "this host serves job " + std::to_string(own.jobId) + " from the store " + own.store +
                      ", not job " + std::to_string(job.jobId) + " from the store " + job.store;
            return false;
        }
        job = own;
    } else {
        applySettings(job);
        fsrpeer::JobPlan plan;
        if (!storeExists(job, error) || !fsrpeer::PlanJob(job, plan, error)) {
            refusal = error;
            return false;
        }
    }
    if (!destinationUsable(job, error)) {
        refusal = error;
        return false;
    }
    if (!fsrpeer::ControllingPeer::WriteTaskOptions(job, error)) {
        refusal = error + baseDirectoryHint();
        return false;
    }
    return true;
}

// Waits for the controlling side of this user and takes its job. The
// connection, or minus the exit status when the host must end.
int acceptJobConnection(int listener, bool haveOwn, const fsrpeer::Job& own, fsrpeer::Job& job)
{
    std::string error;
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // A signal shuts the listener down: the caller knows.
            if (errno != EINVAL)
                std::fprintf(stderr, "fsrestore host: accept failed: %s\n", std::strerror(errno));
            return -kExitFailed;
        }
        uid_t uid = 0;
        pid_t pid = 0;
        if (!fsrpeer::PeerOf(fd, uid, pid) || !fsrpeer::PeerAllowed(uid)) {
            std::fprintf(stderr,
                         "fsrestore host: refused a connection from user %u (process %d): only user %u may drive "
                         "this session\n",
                         static_cast<unsigned>(uid), static_cast<int>(pid), static_cast<unsigned>(::geteuid()));
            ::close(fd);
            continue;
        }
        std::string text;
        if (!fsrpeer::ReceiveHello(fd, text, 10000, error)) {
            std::fprintf(stderr, "fsrestore host: refused a connection: %s\n", error.c_str());
            ::close(fd);
            continue;
        }
        std::string refusal;
        if (!acceptJob(text, haveOwn, own, job, refusal)) {
            fsrpeer::SendAnswer(fd, false, refusal);
            std::fprintf(stderr, "fsrestore host: refused the job: %s\n", refusal.c_str());
            ::close(fd);
            return -kExitRefused;
        }
        return fd;
    }
}

int cmdHost(const std::string& socketPath, const std::string& jobPath)
{
    fsrpeer::Job own;
    const bool haveOwn = !jobPath.empty();
    std::string error;
    if (!ownFilesBelieved("fsrestore host"))
        return kExitRefused;
    if (haveOwn) {
        if (!loadJob(jobPath, own))
            return kExitRefused;
        applySettings(own);
        fsrpeer::JobPlan plan;
        if (!storeExists(own, error) || !fsrpeer::PlanJob(own, plan, error)) {
            std::fprintf(stderr, "fsrestore host: %s\n", error.c_str());
            return kExitRefused;
        }
    }
    int listener = fsrpeer::ListenUnix(socketPath, error);
    if (listener < 0) {
        std::fprintf(stderr, "fsrestore host: %s\n", error.c_str());
        return kExitRefused;
    }

    // While it waits for its job, a signal ends the host.
    std::atomic<int> firstSignal{0};
    fsrpeer::Job job;
    int fd = -1;
    {
        fsrcli::SignalWatch waiting({SIGINT, SIGTERM}, [&](int signo, int) {
            int none = 0;
            firstSignal.compare_exchange_strong(none, signo);
            ::shutdown(listener, SHUT_RDWR);
        });
        fd = acceptJobConnection(listener, haveOwn, own, job);
    }
    std::optional<TaskOptionsRemoval> removal;
    if (fd >= 0)
        removal.emplace(job.jobId);
    ::close(listener);
    ::unlink(socketPath.c_str());
    if (fd < 0 || firstSignal != 0) {
        if (fd >= 0)
            ::close(fd);
        return firstSignal != 0 ? 128 + firstSignal : -fd;
    }
    const fsrpeer::RecordMarks marks = fsrpeer::RecordMarks::Take(job.jobId);
    if (!fsrpeer::SendAnswer(fd, true, std::string())) {
        std::fprintf(stderr, "fsrestore host: the controlling side went away\n");
        ::close(fd);
        return kExitFailed;
    }
    // The session's process starts before any thread of this one, so that
    // it inherits none; signals that come meanwhile wait, blocked.
    // The session ends with this process: killed, the host stops its job.
    const pid_t child = fsrcli::StartSessionProcess(fd, -1, false, true);
    ::close(fd);
    if (child < 0) {
        std::fprintf(stderr, "fsrestore host: cannot start the session's process: %s\n", std::strerror(errno));
        return kExitFailed;
    }
    // During the job, the session's process is told to stop its job the way
    // the peer's stop does (a second signal kills it).
    fsrcli::SignalWatch running({SIGINT, SIGTERM}, [&](int signo, int count) {
        if (count == 1) {
            firstSignal = signo;
            fsrpeer::RecordHostStop(job.jobId, signalName(signo));
            ::kill(child, SIGTERM);
        } else {
            ::kill(child, SIGKILL);
        }
    });
    const fsrcli::ProcessEnd end = fsrcli::WaitProcess(child);
    const fsrpeer::JournalFacts facts = fsrpeer::ReadJournalFacts(job.jobId, marks.journal);
    const int signo = firstSignal;
    if (signo != 0) {
        std::printf("fsrestore host: job %lld stopped (%s)\n", job.jobId, signalName(signo));
        return 128 + signo;
    }
    if (facts.diskFull) {
        std::printf("fsrestore host: job %lld FAILED: destination full\n", job.jobId);
        return kExitFailed;
    }
    if (!facts.peerLost.empty()) {
        std::printf("fsrestore host: job %lld FAILED: the controlling side went away (%s)\n", job.jobId,
                    facts.peerLost.c_str());
        return kExitFailed;
    }
    if (!end.exited) {
        std::printf("fsrestore host: job %lld FAILED: the session's process %s\n", job.jobId,
                    fsrcli::DescribeEnd(end).c_str());
        return kExitFailed;
    }
    std::printf("fsrestore host: job %lld %s\n", job.jobId, end.code == 0 ? "ended" : "FAILED");
    return end.code == 0 ? 0 : kExitFailed;
}

int cmdControl(const std::string& socketPath, const std::string& jobPath)
{
    fsrpeer::Job job;
    if (!loadJob(jobPath, job))
        return kExitRefused;
    applySettings(job);
    if (!ownFilesBelieved("fsrestore control"))
        return kExitRefused;
    fsrpeer::JobPlan plan;
    std::string error;
    if (!planJob(job, plan, error)) {
        std::fprintf(stderr, "fsrestore control: %s\n", error.c_str());
        return kExitRefused;
    }
    if (!destinationUsable(job, error)) {
        std::fprintf(stderr, "fsrestore control: %s: nothing was restored\n", error.c_str());
        return kExitFailed;
    }
    int fd = fsrpeer::ConnectUnix(socketPath, error);
    if (fd < 0) {
        std::fprintf(stderr, "fsrestore control: %s\n", error.c_str());
        return kExitFailed;
    }
    // The job, and whatever secrets its options hold, go only to a host of
    // this user (or the superuser's).
    uid_t uid = 0;
    pid_t pid = 0;
    if (!fsrpeer::PeerOf(fd, uid, pid) || !fsrpeer::PeerAllowed(uid)) {
        std::fprintf(stderr, "fsrestore control: the socket %s is served by user %u, not by this user\n",
                     socketPath.c_str(), static_cast<unsigned>(uid));
        ::close(fd);
        return kExitRefused;
    }
    bool accepted = false;
    std::string sentence;
    if (!fsrpeer::SendHello(fd, job.document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), error) ||
        !fsrpeer::ReceiveAnswer(fd, accepted, sentence, 60000, error)) {
        std::fprintf(stderr, "fsrestore control: %s\n", error.c_str());
        ::close(fd);
        return kExitFailed;
    }
    if (!accepted) {
        std::fprintf(stderr, "fsrestore control: the host refused the job: %s\n", sentence.c_str());
        ::close(fd);
        return kExitRefused;
    }
    const fsrpeer::RecordMarks marks = fsrpeer::RecordMarks::Take(job.jobId);
    auto connection = CZbNetwork::fromSocket(fd);
    return controlJob(job, plan, marks, *connection, -1);
}

}  // namespace

int main(int argc, char** argv)
{
    // Before any thread: every thread of the program keeps these blocked and
    // one watch takes them.
    fsrcli::BlockStopSignals();
    if (argc < 2)
        return refuse(nullptr, "no command given");
    int helpStatus = 0;
    if (fsrhelp::AnswerHelp(FsRestoreProgram(), argc, argv, helpStatus))
        return helpStatus;
    std::string cmd = argv[1];
    // The IBM i client the proxy channel launches for a proxy-client job.
    if (cmd == "ibmi-client")
        return IbmiClientMain(argc - 2, argv + 2);
    const fsrhelp::Command* command = fsrhelp::FindCommand(FsRestoreProgram(), cmd);
    if (command == nullptr)
        return refuse(nullptr, "no command " + cmd);
    if (cmd == "password") {
        if (argc != 2)
            return refuse("password", "it takes no arguments: the password is read on standard input");
        return PasswordCommand();
    }
    const bool takesSocket = cmd == "host" || cmd == "control";
    std::string socketPath;
    std::string jobPath;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port") {
            std::fprintf(stderr, "fsrestore: --port is gone: every local account can reach a TCP port on the "
                                 "loopback address; use --socket PATH\n");
            return kExitRefused;
        }
        if (a == "--socket" && takesSocket) {
            if (i + 1 >= argc)
                return refuse(command->name, "--socket needs a value (PATH)");
            socketPath = argv[++i];
        } else if (!a.empty() && a[0] == '-') {
            return refuse(command->name, a + " is not an option of " + cmd);
        } else if (!jobPath.empty()) {
            return refuse(command->name, "one job file only, not both " + jobPath + " and " + a);
        } else {
            jobPath = a;
        }
    }
    if (takesSocket && socketPath.empty())
        return refuse(command->name, "--socket PATH is missing");
    if (cmd != "host" && jobPath.empty())
        return refuse(command->name, "no job file (JOB.json) given");
    if (cmd == "run")
        return cmdRun(jobPath);
    if (cmd == "host")
        return cmdHost(socketPath, jobPath);
    return cmdControl(socketPath, jobPath);
}
