/*
 * Creates uniquely named temporary files for writers that replace a file whole, and opens and
 * reads the archive store's own files. scanIndexFile opens its index through openStoreFile, reads
 * it in chunks, joins lines split across chunks and hands each parsed entry to the visitor. The
 * first malformed line or failed read ends the scan with an error, after the earlier entries have
 * already been visited.
 */
#include "platform/store/StoreFiles.h"

#include "platform/store/ArchiveStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

int FsrCreateTemporaryBeside(const std::string& path, mode_t mode, std::string& tmpPath)
{
    // The process id keeps writers of other processes apart, the counter
    // those of this one; a name left by a crashed writer is stepped over.
    static std::atomic<uint64_t> counter{0};
    const std::string base = path + ".tmp." + std::to_string(::getpid()) + ".";
    for (int attempt = 0; attempt < 1000; ++attempt) {
        tmpPath = base + std::to_string(counter++);
        int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        // Only a name already taken is worth another number; a missing directory or a refused
        // permission would fail the same way again.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

namespace FsrStoreFiles {

int openStoreFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    int e = 0;
    // The type is checked on the open descriptor, so the answer holds for the very file that is
    // returned.
    if (::fstat(fd, &st) != 0)
        e = errno;
    else if (!S_ISREG(st.st_mode))
        e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (e != 0) {
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

CYbError scanIndexFile(const std::string& path, const std::function<void(ArchiveIndexEntry&)>& visit)
{
    int fd = openStoreFile(path);
    if (fd < 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot read index [%s]", path.c_str());
    std::vector<char> chunk(kReadWindow);
    std::string line;
    size_t number = 0;
    auto take = [&]() -> bool {
        ++number;
        // A blank line counts towards the line number in errors but yields no entry.
        if (line.empty())
            return true;
        ArchiveIndexEntry e;
        if (!FsrParseIndexLine(line, e))
            return false;
        visit(e);
        line.clear();
        return true;
    };
    auto malformed = [&] {
        ::close(fd);
        return FXErrorUtil::ErrorInt(FXLOC, EINVAL, "line %zu of index [%s] is malformed", number, path.c_str());
    };
    for (;;) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return FXErrorUtil::ErrorErrNo(FXLOC, e, "cannot read index [%s]", path.c_str());
        }
        if (n == 0)
            break;
        const char* p = chunk.data();
        const char* end = p + n;
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            if (nl == nullptr) {
                // If one chunk ends in "ab" and the next starts with "c\n", "ab" waits here and is
                // taken later as "abc".
                line.append(p, end);
                break;
            }
            line.append(p, nl);
            if (!take())
                return malformed();
            p = nl + 1;
        }
    }
    ::close(fd);
    // A last line without a newline is still an entry.
    if (!line.empty() && !take())
        return malformed();
    return CYbError::Success();
}

}  // namespace FsrStoreFiles
