#include "platform/records/TemporaryRecords.h"

#include "platform/host/ThreadIds.h"
#include "platform/host/ZbPathScope.h"
#include "platform/host/ZbTrustedFile.h"
#include "platform/records/JobJournal.h"
#include "platform/records/LogWriter.h"
#include "platform/records/OwnJson.h"
#include "platform/records/ZBPlatformInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace {

struct State {
    std::mutex mu;
    // Temporaries of this process not yet ended, by record number, and
    // their job's marker.
    std::map<uint64_t, std::string> open;
    uint64_t lastRecord = 0;
    // Locked markers of this process's jobs, by path.
    std::map<std::string, int> markers;
};

State& state()
{
    static State* s = new State();  // outlives late writers at exit
    return *s;
}

std::string markerDirectory()
{
    const std::string results = ZBPI_Base::getJobResultsDirectory();
    if (results.empty())
        return std::string();
    return (results == "/" ? std::string() : results) + "/temporaries";
}

// Where the descriptor's directory is now, as the kernel names it; "" when
// it cannot be told.
std::string directoryOf(int fd)
{
    for (const char* form : {"/proc/thread-self/fd/%d", "/proc/self/fd/%d"}) {
        char proc[64];
        std::snprintf(proc, sizeof proc, form, fd);
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(proc, buf, sizeof buf);
        if (n > 0 && static_cast<size_t>(n) < sizeof buf && buf[0] == '/')
            return std::string(buf, static_cast<size_t>(n));
    }
    return std::string();
}

std::string toHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xF]);
    }
    return out;
}

bool fromHex(const std::string& hex, std::string& out)
{
    auto value = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = value(hex[i]);
        const int lo = value(hex[i + 1]);
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
            return false;
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return true;
}

std::string markerOf(long long job)
{
    const std::string dir = markerDirectory();
    return dir.empty() || job == 0 ? std::string() : dir + "/" + std::to_string(job);
}

// The marker of `job`, made and locked on the first temporary of the job;
// its path ("" when there is none).
std::string holdMarker(State& s, long long job)
{
    const std::string marker = markerOf(job);
    if (marker.empty() || s.markers.count(marker) != 0)
        return marker;
    ZbThreadIds::AsProcess asProcess;
    int fd = -1;
    if (ZBPI_Base::createDirectories(markerDirectory()))
        fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        FSR_LOG(-1, "Error [%d] while marking job %lld as holding temporaries in [%s]", errno, job, marker.c_str());
        return std::string();
    }
    // Held until the job ends: a later job leaves a running one's temporaries alone.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        FSR_LOG(1, "The temporaries marker of job %lld is locked by another process", job);
    s.markers[marker] = fd;
    return marker;
}

// A recorded temporary of a journal line.
struct Recorded {
    // A regular file known by its identity; an empty file or a link about
    // to be made, by its directory's device and its name only.
    enum class Kind { File, EmptyFile, Link } kind = Kind::File;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path;
    bool hasBirth = false;
    int64_t birthSec = 0;
    uint32_t birthNsec = 0;
};

// The birth time of a file, where its file system keeps one.
bool birthOf(int dirFd, const char* path, int flags, int64_t& sec, uint32_t& nsec)
{
    struct statx stx {};
    if (::statx(dirFd, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BTIME, &stx) != 0 ||
        (stx.stx_mask & STATX_BTIME) == 0)
        return false;
    sec = stx.stx_btime.tv_sec;
    nsec = stx.stx_btime.tv_nsec;
    return true;
}

bool recordedOf(const std::string& line, Recorded& out)
{
    nlohmann::json j;
    std::string problem;
    if (!FsrParseOwnJson(line, j, problem) || !j.is_object())
        return false;
    auto kind = j.find("kind");
    auto dev = j.find("dev");
    auto ino = j.find("ino");
    auto hex = j.find("pathHex");
    auto named = j.find("naming");
    if (kind == j.end() || !kind->is_string() || *kind != "temporary" || dev == j.end() || hex == j.end() ||
        !hex->is_string())
        return false;
    uint64_t d = 0, i = 0;
    if (!FsrJsonInteger(*dev, d) || !fromHex(hex->get<std::string>(), out.path) || out.path.empty() ||
        out.path[0] != '/')
        return false;
    if (named != j.end()) {
        if (!named->is_string() || (*named != "link" && *named != "emptyFile"))
            return false;
        out.kind = *named == "link" ? Recorded::Kind::Link : Recorded::Kind::EmptyFile;
    } else if (ino == j.end() || !FsrJsonInteger(*ino, i)) {
        return false;
    }
    out.dev = static_cast<dev_t>(d);
    out.ino = static_cast<ino_t>(i);
    auto sec = j.find("birthSec");
    auto nsec = j.find("birthNsec");
    if (sec != j.end() && nsec != j.end()) {
        uint64_t bs = 0, bn = 0;
        if (!FsrJsonInteger(*sec, bs) || !FsrJsonInteger(*nsec, bn) || bn >= 1000000000u)
            return false;
        out.hasBirth = true;
        out.birthSec = static_cast<int64_t>(bs);
        out.birthNsec = static_cast<uint32_t>(bn);
    }
    return true;
}

// Whether what stands, as statx told it, is what the record names.
bool standsAsRecorded(const struct statx& stx, const Recorded& r)
{
    if (::makedev(stx.stx_dev_major, stx.stx_dev_minor) != r.dev)
        return false;
    switch (r.kind) {
    case Recorded::Kind::Link:
        return S_ISLNK(stx.stx_mode);
    case Recorded::Kind::EmptyFile:
        // Killed before its identity was recorded: nothing was written yet.
        return S_ISREG(stx.stx_mode) && stx.stx_size == 0;
    case Recorded::Kind::File:
        break;
    }
    if (!S_ISREG(stx.stx_mode) || stx.stx_ino != r.ino)
        return false;
    // The same inode number, but another file made since: where the file
    // system keeps birth times, only a record that holds the one standing
    // names it.
    if ((stx.stx_mask & STATX_BTIME) == 0)
        return true;
    return r.hasBirth && stx.stx_btime.tv_sec == r.birthSec && stx.stx_btime.tv_nsec == r.birthNsec;
}

// Opens a record of ours at `path` (`noun` names it in `why`) with `flags`,
// only when it is a regular file of the process's own user that neither its
// group nor others can write, reached from "/" under the trusted rule: a
// file another user could have written does not say what the process
// removes. -1 with the reason in `why`.
// `missing`: nothing stands at the path, which is no refusal.
int openOwnRecord(const std::string& path, const char* noun, int flags, std::string& why, bool& missing)
{
    ZbThreadIds::AsProcess asProcess;
    const uid_t self = ::geteuid();
    struct stat there;
    missing = ::lstat(path.c_str(), &there) != 0 && errno == ENOENT;
    if (missing)
        return -1;
    const int held = ZbTrustedFile::openOwnedFile(path, noun, self, why);
    if (held < 0)
        return -1;
    struct stat checked;
    if (::fstat(held, &checked) != 0 || checked.st_uid != self) {
        why = std::string("the ") + noun + " [" + path + "] does not belong to the process's own user";
        ::close(held);
        return -1;
    }
    // The very file checked, reopened through its descriptor.
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", held);
    const int fd = ::open(proc, flags | O_CLOEXEC | O_NOCTTY);
    const int e = errno;
    ::close(held);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_dev != checked.st_dev || st.st_ino != checked.st_ino) {
        why = std::string("the ") + noun + " [" + path + "] cannot be opened: " + std::strerror(fd < 0 ? e : ESTALE);
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// Removes the temporary `r` of `job`'s journal, at `path` in the scope;
// false while it is left.
bool sweepRecord(ZbPathScope& scope, const Recorded& r, const std::string& path, long long job, size_t& removed)
{
    std::string leaf;
    ZbDirRef dir = scope.parentOf(path, leaf);
    if (!dir) {
        // Gone, or no longer reached without a link: nothing of it to remove.
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EXDEV;
    }
    if (!ZbPathScope::isTemporaryName(leaf)) {
        FSR_LOG(-1, "Not removing [%s], which job %lld's journal names: it is no temporary name of ours",
                path.c_str(), job);
        return true;
    }
    struct statx stx {};
    if (::statx(dir->fd(), leaf.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                STATX_TYPE | STATX_INO | STATX_SIZE | STATX_BTIME, &stx) != 0)
        return errno == ENOENT;
    if (!standsAsRecorded(stx, r))
        return true;
    if (::unlinkat(dir->fd(), leaf.c_str(), 0) != 0) {
        FSR_LOG(-1, "Error [%d] while removing [%s], a temporary job %lld left", errno, path.c_str(), job);
        return errno == ENOENT;
    }
    ++removed;
    FSR_LOG(1, "Removed [%s], a temporary job %lld left", path.c_str(), job);
    JobJournal::record(0, "temporaryRemoved",
                       {{"job", job}, {"dev", static_cast<uint64_t>(r.dev)}, {"ino", static_cast<uint64_t>(r.ino)},
                        {"pathHex", toHex(r.path)}, {"path", r.path}});
    return true;
}

// Removes the temporaries of the journal of `job` that lie below `root` (the
// scope's root as the kernel names it); false while one of them is left.
bool sweepJournal(ZbPathScope& scope, const std::string& root, long long job, size_t& removed)
{
    const std::string journal = JobJournal::journalPath(job);
    std::string why;
    bool missing = false;
    const int fd = openOwnRecord(journal, "journal", O_RDONLY, why, missing);
    if (fd < 0) {
        if (missing)
            return true;
        FSR_LOG(-1, "The temporaries job %lld left are not looked for: %s", job, why.c_str());
        return false;
    }
    FILE* in = ::fdopen(fd, "r");
    if (in == nullptr) {
        ::close(fd);
        return false;
    }
    bool allEnded = true;
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = ::getline(&buf, &cap, in)) >= 0) {
        const std::string line(buf, static_cast<size_t>(n));
        if (line.find("\"temporary\"") == std::string::npos)
            continue;
        Recorded r;
        if (!recordedOf(line, r))
            continue;
        std::string path;
        if (root == "/") {
            path = r.path;
        } else if (r.path.compare(0, root.size(), root) == 0 && r.path.size() > root.size() &&
                   r.path[root.size()] == '/') {
            path = scope.root() + r.path.substr(root.size());
        } else {
            // Another destination's: the next job there removes it.
            allEnded = false;
            continue;
        }
        if (!sweepRecord(scope, r, path, job, removed))
            allEnded = false;
    }
    std::free(buf);
    std::fclose(in);
    return allEnded;
}

bool jobIdOf(const char* name, long long& job)
{
    if (name[0] < '1' || name[0] > '9' || std::strlen(name) > 18)
        return false;
    job = 0;
    for (const char* p = name; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        job = job * 10 + (*p - '0');
    }
    return true;
}

}  // namespace

namespace FsrTemporaryRecords {

namespace {

// Records the temporary `name` of `dirFd` with `fields`; its number.
uint64_t record(int dirFd, const std::string& name, nlohmann::json fields)
{
    const std::string dir = directoryOf(dirFd);
    const long long job = JobJournal::getJobId();
    if (dir.empty() || JobJournal::journalPath(job).empty()) {
        FSR_LOG(-1, "Temporary [%s] cannot be recorded: no journal or no path for its directory", name.c_str());
        return 0;
    }
    const std::string path = (dir == "/" ? std::string() : dir) + "/" + name;
    State& s = state();
    uint64_t number = 0;
    {
        std::lock_guard<std::mutex> g(s.mu);
        // The marker first: a journal record without one would never be looked at.
        number = ++s.lastRecord;
        s.open[number] = holdMarker(s, job);
    }
    fields["pathHex"] = toHex(path);
    fields["path"] = path;
    JobJournal::record(job, "temporary", fields);
    return number;
}

}  // namespace

uint64_t made(int fd, dev_t dev, ino_t ino, int dirFd, const std::string& name)
{
    nlohmann::json fields = {{"dev", static_cast<uint64_t>(dev)}, {"ino", static_cast<uint64_t>(ino)}};
    int64_t sec = 0;
    uint32_t nsec = 0;
    if (birthOf(fd, "", AT_EMPTY_PATH, sec, nsec) && sec >= 0) {
        fields["birthSec"] = sec;
        fields["birthNsec"] = nsec;
    }
    return record(dirFd, name, std::move(fields));
}

uint64_t naming(int dirFd, const std::string& name, Naming what)
{
    struct stat st;
    if (::fstat(dirFd, &st) != 0) {
        FSR_LOG(-1, "Temporary [%s] cannot be recorded: its directory cannot be examined", name.c_str());
        return 0;
    }
    return record(dirFd, name,
                  {{"dev", static_cast<uint64_t>(st.st_dev)},
                   {"naming", what == Naming::Link ? "link" : "emptyFile"}});
}

void settled(uint64_t number)
{
    if (number == 0)
        return;
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    s.open.erase(number);
}

void jobEnded()
{
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    for (auto it = s.markers.begin(); it != s.markers.end();) {
        bool left = false;
        for (const auto& [file, marker] : s.open)
            left = left || marker == it->first;
        if (left) {
            ++it;
            continue;
        }
        {
            ZbThreadIds::AsProcess asProcess;
            ::unlink(it->first.c_str());
        }
        ::close(it->second);
        it = s.markers.erase(it);
    }
}

size_t removeLeftovers(ZbPathScope& scope)
{
    const std::string dir = markerDirectory();
    if (dir.empty())
        return 0;
    DIR* d = nullptr;
    {
        ZbThreadIds::AsProcess asProcess;
        d = ::opendir(dir.c_str());
    }
    if (d == nullptr)
        return 0;
    size_t removed = 0;
    std::string root;
    if (ZbDirRef r = scope.openDir(scope.root()))
        root = directoryOf(r->fd());
    while (!root.empty()) {
        struct dirent* e = ::readdir(d);
        if (e == nullptr)
            break;
        long long job = 0;
        if (!jobIdOf(e->d_name, job))
            continue;
        {
            State& s = state();
            std::lock_guard<std::mutex> g(s.mu);
            if (s.markers.count(markerOf(job)) != 0)
                continue;
        }
        std::string why;
        bool missing = false;
        const int fd = openOwnRecord(dir + "/" + e->d_name, "temporaries marker", O_RDWR, why, missing);
        if (fd < 0) {
            if (!missing)
                FSR_LOG(-1, "The temporaries job %lld left are not looked for: %s", job, why.c_str());
            continue;
        }
        // Locked: the job still runs, and its temporaries are its own.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        if (sweepJournal(scope, root, job, removed)) {
            // Only the marker checked goes: the name in the directory read
            // must still hold it.
            struct stat held, named;
            ZbThreadIds::AsProcess asProcess;
            if (::fstat(fd, &held) == 0 && ::fstatat(::dirfd(d), e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino)
                ::unlinkat(::dirfd(d), e->d_name, 0);
        }
        ::close(fd);
    }
    {
        ZbThreadIds::AsProcess asProcess;
        ::closedir(d);
    }
    return removed;
}

}  // namespace FsrTemporaryRecords
