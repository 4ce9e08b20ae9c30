// fsrestore: runs a restore job from a job file.
//
//   fsrestore run JOB.json                 both sides in one process
//   fsrestore host --socket PATH [JOB.json] | --port N [JOB.json]
//                                          the session side, for one job
//   fsrestore control --socket PATH JOB.json | --port N JOB.json
//                                          the controlling side
//
// Exit status: 0 the job succeeded with every item restored or skipped by
// rule; 1 the job failed; 2 bad usage, job file, store or archive; 3 the job
// ended but some items failed.
#include "platform/ArchiveStore.h"
#include "platform/CZbNetwork.h"
#include "platform/JobJournal.h"
#include "platform/LogWriter.h"
#include "platform/StoreResults.h"
#include "platform/ZBPlatformInfo.h"
#include "session/FqnRestore.h"
#include "tools/peer/ControllingPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: fsrestore run JOB.json\n"
                 "       fsrestore host (--socket PATH | --port N) [JOB.json]\n"
                 "       fsrestore control (--socket PATH | --port N) JOB.json\n");
    return 2;
}

void applySettings(const fsrpeer::Job& job)
{
    for (const auto& [section, keys] : job.settings)
        for (const auto& [key, value] : keys)
            ZBPlatformInfo::setOverride(section, key, value);
    ZBPlatformInfo::setOverride("ArchiveStore", "dSTOREDIR", job.store);
}

// Checks what the job needs of the store before anything runs.
bool checkStore(const fsrpeer::Job& job, std::string& error)
{
    struct stat st;
    if (::stat(job.store.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "the archive store " + job.store + " does not exist";
        return false;
    }
    ArchiveStore store(job.store);
    for (const auto& a : job.archives) {
        ArchiveCatalogEntry entry;
        if (store.findEntry(a.id, entry).IsError()) {
            error = "archive " + std::to_string(a.id) + " is not in the store " + job.store;
            return false;
        }
    }
    return true;
}

std::string humanBytes(double bytes)
{
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (bytes >= 1024 && u < 4) {
        bytes /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return buf;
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
                         static_cast<unsigned long long>(p.toRestore), humanBytes(static_cast<double>(p.bytes)).c_str(),
                         item.c_str());
            std::fflush(stdout);
            m_drawn = true;
        } else {
            std::fprintf(stdout, "progress: %llu of %llu items, %s\n", static_cast<unsigned long long>(done),
                         static_cast<unsigned long long>(p.toRestore), humanBytes(static_cast<double>(p.bytes)).c_str());
        }
    }
    void end()
    {
        if (m_drawn)
            std::fprintf(stdout, "\n");
    }

private:
    bool m_terminal;
    bool m_drawn = false;
    std::chrono::steady_clock::time_point m_last{};
};

int summarise(const fsrpeer::Job& job, const fsrpeer::Outcome& o)
{
    const fsrpeer::Progress& p = o.progress;
    std::printf("restore of job %lld %s\n", job.jobId, o.success ? "finished" : "FAILED");
    if (!o.error.empty() && !o.success)
        std::printf("  reason:     %s\n", o.error.c_str());
    std::printf("  items:      %llu restored, %llu skipped, %llu failed (of %llu)\n",
                static_cast<unsigned long long>(p.succeeded), static_cast<unsigned long long>(p.skipped),
                static_cast<unsigned long long>(p.failed), static_cast<unsigned long long>(p.toRestore));
    std::printf("  bytes:      %s\n", humanBytes(static_cast<double>(p.bytes)).c_str());
    std::printf("  time:       %.2f s\n", o.seconds);
    if (o.seconds > 0)
        std::printf("  throughput: %s/s\n", humanBytes(static_cast<double>(p.bytes) / o.seconds).c_str());
    std::printf("  results:    %s\n", (StoreResults::JobDirectory(2, job.jobId) + "restore.out").c_str());
    std::printf("  journal:    %s\n", JobJournal::journalPath(job.jobId).c_str());
    if (!o.success)
        return 1;
    return p.failed ? 3 : 0;
}

// Runs the session side of one job on a connection until it ends.
bool runSession(CZbNetwork& connection)
{
    FqnRestore session;
    char name[] = "fsrestore";
    bool started = session.initialize(&connection, name, nullptr);
    if (started)
        session.receiveRestoreMsgs();
    session.finalize();
    return started && !session.hasFatalError() && !session.stopReceived();
}

bool loadJob(const std::string& path, fsrpeer::Job& job)
{
    std::string error;
    if (!fsrpeer::LoadJobFile(path, job, error)) {
        std::fprintf(stderr, "fsrestore: %s\n", error.c_str());
        return false;
    }
    applySettings(job);
    if (!checkStore(job, error)) {
        std::fprintf(stderr, "fsrestore: %s\n", error.c_str());
        return false;
    }
    return true;
}

// Reads the job file and writes the job's task options for the session.
bool prepareJob(const std::string& jobPath, fsrpeer::Job& job)
{
    if (!loadJob(jobPath, job))
        return false;
    std::string error;
    if (!fsrpeer::ControllingPeer::WriteTaskOptions(job, error)) {
        std::fprintf(stderr, "fsrestore: %s\n", error.c_str());
        return false;
    }
    return true;
}

int cmdRun(const std::string& jobPath)
{
    fsrpeer::Job job;
    if (!prepareJob(jobPath, job))
        return 2;
    auto [hostSide, peerSide] = CZbNetwork::socketPair();
    if (!hostSide || !peerSide) {
        std::fprintf(stderr, "fsrestore: cannot create the session's connection\n");
        return 1;
    }
    std::thread host([conn = hostSide.get()] {
        runSession(*conn);
        // The job is over: the peer sees the connection end.
        conn->shutdown();
    });
    ProgressView view(::isatty(STDOUT_FILENO) != 0);
    fsrpeer::Outcome outcome;
    {
        fsrpeer::ControllingPeer peer(*peerSide, job);
        peer.onProgress([&view](const fsrpeer::Progress& p) { view.show(p); });
        outcome = peer.run();
        peerSide->shutdown();
    }
    host.join();
    view.end();
    return summarise(job, outcome);
}

// A listening socket: Unix-domain at a path, or TCP on the loopback address.
int listenOn(const std::string& socketPath, int port)
{
    int fd;
    if (!socketPath.empty()) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (socketPath.size() >= sizeof addr.sun_path)
            return -1;
        std::strcpy(addr.sun_path, socketPath.c_str());
        ::unlink(socketPath.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(socketPath.c_str(), 0600) != 0)
            return -1;
    } else {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return -1;
    }
    if (::listen(fd, 1) != 0)
        return -1;
    return fd;
}

int connectTo(const std::string& socketPath, int port)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd;
        int rc;
        if (!socketPath.empty()) {
            fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
            rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        } else {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        }
        if (rc == 0)
            return fd;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
}

int cmdHost(const std::string& socketPath, int port, const std::string& jobPath)
{
    if (!jobPath.empty()) {
        fsrpeer::Job job;
        if (!loadJob(jobPath, job))
            return 2;
    }
    int listener = listenOn(socketPath, port);
    if (listener < 0) {
        std::fprintf(stderr, "fsrestore host: cannot listen: %s\n", std::strerror(errno));
        return 2;
    }
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (!socketPath.empty())
        ::unlink(socketPath.c_str());
    if (fd < 0) {
        std::fprintf(stderr, "fsrestore host: accept failed: %s\n", std::strerror(errno));
        return 1;
    }
    auto conn = CZbNetwork::fromSocket(fd);
    return runSession(*conn) ? 0 : 1;
}

int cmdControl(const std::string& socketPath, int port, const std::string& jobPath)
{
    fsrpeer::Job job;
    if (!prepareJob(jobPath, job))
        return 2;
    int fd = connectTo(socketPath, port);
    if (fd < 0) {
        std::fprintf(stderr, "fsrestore control: cannot connect to the host\n");
        return 1;
    }
    auto conn = CZbNetwork::fromSocket(fd);
    ProgressView view(::isatty(STDOUT_FILENO) != 0);
    fsrpeer::ControllingPeer peer(*conn, job);
    peer.onProgress([&view](const fsrpeer::Progress& p) { view.show(p); });
    fsrpeer::Outcome outcome = peer.run();
    conn->shutdown();
    view.end();
    return summarise(job, outcome);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    std::string cmd = argv[1];
    std::string socketPath;
    int port = 0;
    std::string jobPath;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--socket" && i + 1 < argc)
            socketPath = argv[++i];
        else if (a == "--port" && i + 1 < argc)
            port = std::atoi(argv[++i]);
        else if (!a.empty() && a[0] != '-' && jobPath.empty())
            jobPath = a;
        else
            return usage();
    }
    if (cmd == "run" && !jobPath.empty())
        return cmdRun(jobPath);
    if ((cmd == "host" || cmd == "control") && (socketPath.empty() == (port == 0)))
        return usage();
    if (cmd == "host")
        return cmdHost(socketPath, port, jobPath);
    if (cmd == "control" && !jobPath.empty())
        return cmdControl(socketPath, port, jobPath);
    return usage();
}
