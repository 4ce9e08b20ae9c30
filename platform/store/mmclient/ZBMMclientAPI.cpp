// The media-manager client library of this installation (libZBMMclientAPI.so).
//
// It answers where a disk library's mount path lies on this client from a
// mount-path table: the file named by setting "[MediaManager] sMountPathTable",
// one entry per line, "mountPathId,clientId,absolute path" (blank lines and
// lines starting with '#' are skipped). The table decides where restored
// files are written, so a table that root (or the user running the engine)
// does not own, or that others may write, is not read: every lookup fails.
//
// The texts it answers stay valid for the life of the process. It also
// exports ZBMMClientApiCallCount, the number of lookups asked so far, which
// the tests read to see how often the engine asked.
#include "common/YbString.h"
#include "platform/records/ZBPlatformInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

namespace {

std::atomic<unsigned long> g_calls{0};
std::mutex g_answersLock;
std::set<std::string> g_answers;

constexpr size_t kMaxTableSize = 1 << 20;

bool readTable(const std::string& path, std::string& contents)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    const bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                         (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & S_IWOTH) == 0 &&
                         static_cast<size_t>(st.st_size) <= kMaxTableSize;
    if (!trusted) {
        ::close(fd);
        return false;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        contents.append(buffer, static_cast<size_t>(n));
        if (contents.size() > kMaxTableSize) {
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

} // namespace

extern "C" __attribute__((visibility("default"))) unsigned long ZBMMClientApiCallCount()
{
    return g_calls.load();
}

extern "C" __attribute__((visibility("default"))) int getMMClientApiMountPathInfo22(uint64_t mountPathId,
                                                                                      uint64_t clientId,
                                                                                      uint64_t /*volumeId*/,
                                                                                      const char* /*guid*/,
                                                                                      char** mountPath)
{
    g_calls.fetch_add(1);
    if (mountPath == nullptr)
        return 1;
    std::string tablePath;
    std::string contents;
    if (!ZBPlatformInfo::getString("MediaManager", "sMountPathTable", tablePath) || tablePath.empty() ||
        !readTable(tablePath, contents))
        return 1;
    size_t start = 0;
    while (start < contents.size()) {
        size_t end = contents.find('\n', start);
        if (end == std::string::npos)
            end = contents.size();
        std::string line = contents.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const size_t c1 = line.find(',');
        const size_t c2 = c1 == std::string::npos ? std::string::npos : line.find(',', c1 + 1);
        if (c2 == std::string::npos)
            continue;
        uint64_t id = 0, client = 0;
        if (!FsrParseDecimal(line.substr(0, c1), id) || !FsrParseDecimal(line.substr(c1 + 1, c2 - c1 - 1), client))
            continue;
        if (id != mountPathId || client != clientId)
            continue;
        std::lock_guard<std::mutex> g(g_answersLock);
        const std::string& kept = *g_answers.insert(line.substr(c2 + 1)).first;
        *mountPath = const_cast<char*>(kept.c_str());
        return 0;
    }
    return 1;
}
