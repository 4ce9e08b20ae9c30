/*
 * Passes path calls on to a ZbPathScope, either the caller's or the default one that the single
 * handler object owns. The methods pick the scope through scopeOr and report failure as -1 or
 * false. Those that create directories hand the scope a callback that fills the caller's map. The
 * lock guards only the making and deleting of the handler, not calls made on it.
 */
#include "platform/host/ZbLongPathHandler.h"

#include <fcntl.h>
#include <utime.h>

#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <string>

namespace {
std::mutex g_handlerLock;
ZbLongPathHandler* g_handler = nullptr;
}  // namespace

ZbLongPathHandler* ZbLongPathHandler::GetHandler()
{
    std::lock_guard<std::mutex> g(g_handlerLock);
    if (g_handler == nullptr)
        g_handler = new (std::nothrow) ZbLongPathHandler();
    return g_handler;
}

void ZbLongPathHandler::ReleaseHandler()
{
    // Pointers from an earlier GetHandler dangle after this, so no thread may still be using one.
    std::lock_guard<std::mutex> g(g_handlerLock);
    delete g_handler;
    g_handler = nullptr;
}

ZbPathScope& ZbLongPathHandler::scopeOr(ZbPathScope* scope)
{
    return scope ? *scope : m_defaultScope;
}

int ZbLongPathHandler::lstat_long(const std::string& path, struct stat* st, ZbPathScope* scope)
{
    return scopeOr(scope).lstat(path, st);
}

bool ZbLongPathHandler::CreateDirsIteratively_Long(const std::string& path, std::map<std::string, bool>* dirMap,
                                                   ZbPathScope* scope)
{
    // Stays empty without a map. An entry already in the map keeps its value, since emplace does
    // not overwrite.
    ZbDirCreated record;
    if (dirMap)
        record = [dirMap](const std::string& dir) { dirMap->emplace(dir, true); };
    return scopeOr(scope).mkdirs(path, record) == 0;
}

int ZbLongPathHandler::openRestoreFile_long(const std::string& path, std::map<std::string, bool>* dirMap,
                                            bool truncate, ZbPathScope* scope, ZbOwnFile* out)
{
    ZbDirCreated record;
    if (dirMap)
        record = [dirMap](const std::string& dir) { dirMap->emplace(dir, true); };
    std::string leaf;
    ZbDirRef dir = scopeOr(scope).parentOf(path, leaf, true, record);
    if (!dir)
        return -1;
    ZbOwnFile own;
    // This overload gets no ZbDirRef, so the file is written under its own name, with no commit to
    // follow.
    const int fd = ZbPathScope::openOwnFileAt(*dir, leaf, truncate, own);
    if (out)
        *out = own;
    return fd;
}

int ZbLongPathHandler::open_long(const std::string& path, int flags, mode_t mode, ZbPathScope* scope)
{
    return scopeOr(scope).open(path, flags, mode);
}

int ZbLongPathHandler::chmod_long(const std::string& path, mode_t mode, ZbPathScope* scope)
{
    return scopeOr(scope).chmod(path, mode);
}

int ZbLongPathHandler::lchown_long(const std::string& path, uid_t uid, gid_t gid, ZbPathScope* scope)
{
    return scopeOr(scope).chown(path, uid, gid);
}

int ZbLongPathHandler::chown_long(const std::string& path, uid_t uid, gid_t gid, ZbPathScope* scope)
{
    // Same scope call as in lchown_long, so both treat a link at the name alike.
    return scopeOr(scope).chown(path, uid, gid);
}

int ZbLongPathHandler::utime_long(const std::string& path, const struct utimbuf* times, ZbPathScope* scope)
{
    // Read once, so null `times` gives both stamps the same second.
    int64_t now = static_cast<int64_t>(::time(nullptr));
    return scopeOr(scope).utimes(path, times ? times->actime : now, times ? times->modtime : now);
}

int ZbLongPathHandler::opendir_long(const std::string& dir, ZbPathScope* scope)
{
    ZbDirRef ref = scopeOr(scope).openDir(dir);
    if (!ref)
        return -1;
    // Names made through the copy would escape the handle's filter.
    ref->stopKnowing();
    // The copy stays open after `ref` is gone.
    return ::fcntl(ref->fd(), F_DUPFD_CLOEXEC, 0);
}
