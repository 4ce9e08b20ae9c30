// Parent directories that the restore creates above restored items: which
// existed before the job, which item stands for a source path, and the mode
// and owner of the created ones.
#include "factory/FactoryPathUtil.h"
#include "factory/FsRestoreUnixObjectsFactory.h"

#include "objects/FsrObjectsJobState.h"
#include "platform/host/ZbPathScope.h"
#include "platform/records/LogWriter.h"
#include "session/FqnRestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

// The path with its repeated leading slashes folded, and the kind of direct
// child it can be: 1 a directory's path (with its trailing slash), 2 any other.
std::string_view foldDirectChildPath(std::string_view to, uint8_t& kind)
{
    // Only leading slashes are folded: "///a//b" becomes "/a//b". The view keeps pointing into the
    // caller's text, which must outlive it.
    while (to.size() >= 2 && to.compare(0, 2, "//") == 0)
        to.remove_prefix(1);
    // The size test makes "/" alone kind 2, so that callers can remove the trailing slash of kind
    // 1 without ending up with an empty path.
    kind = (to.size() >= 2 && to.back() == '/') ? 1 : 2;
    return to;
}

// Leading directories of `path` that exist, counted up to the first missing
// one (the '/' after position 0 mark the components).
int existingLeadingComponents(const std::string& path)
{
    // The closing slash makes the last component count too. With "/a" and "/a/b" present, "/a/b/c"
    // gives 2; an empty path gives 0.
    const std::string p = (path.empty() || path.back() == '/') ? path : path + "/";
    int count = 0;
    for (size_t j = 1; j < p.size(); ++j) {
        if (p[j] != '/')
            continue;
        // access follows links, so a link whose target is missing ends the count.
        if (access(p.substr(0, j).c_str(), F_OK) != 0)
            break;
        ++count;
    }
    return count;
}

} // namespace

// The directory that the parent fix-up is handed for a source path, computed
// the way isDirectChildDir computes it.
static std::string fixupDirectory(const std::string& destDir, const std::string& srcIn, int stripLevel,
                                  uint64_t appType)
{
    // Must stay in step with isDirectChildDir; otherwise the levels counted from this path would
    // not fit the path that is fixed up. With destination "/r", source "/a/b/c" and strip level 1,
    // the stripped part is "/b/c/", the target "/r/b/c" and the result "/r/b".
    std::string src = srcIn;
    // For this type the first component is dropped before stripping: "/x/a/b" becomes "/a/b".
    if (appType == 106) {
        const size_t second = src.find('/', 1);
        if (second != std::string::npos)
            src = src.substr(second);
    }
    if (!src.empty() && src.back() != '/')
        src += "/";
    size_t p = 0;
    bool missed = false;
    for (int k = 0; k < stripLevel; ++k) {
        const size_t q = src.find('/', p + 1);
        if (q == std::string::npos) {
            missed = true;
            break;
        }
        p = q;
    }
    const std::string stripped = missed ? std::string("/") : src.substr(p);
    std::string top;
    if (destDir.empty())
        top = src;
    else
        top = destDir + (stripped.empty() || stripped[0] != '/' ? "/" : "") + stripped;
    // If stripping leaves only "/", the trailing slash stays on purpose: "/r/" is then cut at that
    // slash and gives "/r", the destination itself, rather than its parent.
    if (stripped != "/" && top != "/")
        top = FsrPath::TrimRight(top);
    const size_t last = top.rfind('/');
    if (last != std::string::npos && last > 0)
        top = top.substr(0, last);
    return top;
}

// Counts what exists on disk, so it must run before the job creates any directory. It should run
// once, since the top-level paths are appended and not cleared; the mount questions and the parent
// fix-up rely on its results.
void FsRestoreUnixObjectsFactory::calculateMkdirLevel()
{
    // No levels are recorded on this road, and resetMkdirPermOwnerGroup leaves directories alone
    // when it finds none.
    if (getOptions() & FSR_OPT_NO_PARENT_BOOKKEEPING) {
        FSR_LOG(0, "Skipping calculateMkdirLevel for NDMP restores");
        return;
    }
    const std::string destDir = FsrPath::TrimRight(getDestDir());
    const bool inPlace = destDir.empty();
    const int n = getNumSrcPaths();
    const uint64_t appType = _session != nullptr ? _session->getAppType() : 0;
    // A negative count is taken as 0, as it would otherwise turn into a huge size.
    _mkdirLevels.assign(static_cast<size_t>(std::max(n, 0)), 0);
    _fixupLevels.assign(static_cast<size_t>(std::max(n, 0)), 0);
    FSRSrcPath* table = getSrcPaths();
    for (int i = 0; i < n; ++i) {
        // Forgets the earlier match and the cached stripped path of this source.
        _pathPermissions[i] = PathPermissions_info();
        const char* received = table[i].path ? table[i].path : "";
        std::string srcPath;
        convertWindowsPathToUnixPath(received, srcPath);
        if (srcPath.empty())
            srcPath.assign(1, '/');
        if (srcPath.back() != '/')
            srcPath += "/";
        const int strip = static_cast<int>(table[i].stripLevel);

        // Each level moves p to the next slash. For "/a/b/c/" level 1 gives p = 2 and level 2
        // gives p = 4; none is set when the path has fewer components than levels.
        size_t p = 0;
        bool none = false;
        for (int k = 0; k < strip; ++k) {
            ++p;
            if (p >= srcPath.size()) {
                none = true;
                break;
            }
            p = srcPath.find('/', p);
            if (p == std::string::npos) {
                none = true;
                break;
            }
        }
        std::string top;
        // In place the top is the part the strip levels remove: "/a" for "/a/b/c/" at level 1. Out
        // of place it is the destination plus what remains, "/r/b/c/". When nothing remains, it is
        // "/" for an absolute source in place, or the destination directory.
        if (inPlace) {
            if (none)
                p = srcPath[0] == '/' ? 1 : srcPath.size();
            top = srcPath.substr(0, p);
        } else if (!none && p < srcPath.size()) {
            // Appended whole, because level 1 would leave only "/" and lose the name.
            if (srcPath == "/%Photo%/")
                top = FsrPath::Append(destDir, srcPath);
            else
                top = destDir + srcPath.substr(p);
        } else {
            top = destDir;
        }
        if (top.size() > 1)
            top = FsrPath::TrimRight(top) + "/";

        // For the top "/r/b/c/" with only "/r" on disk the level is 1.
        _mkdirLevels[i] = existingLeadingComponents(top);
        // In place the top-level path holds only what the strip levels
        // remove; the directories above the source path that stood before
        // the job are counted here so that the fix-up leaves them alone.
        _fixupLevels[i] = existingLeadingComponents(fixupDirectory(destDir, srcPath, strip, appType));
        FSR_LOG(2, "dest path :%s: srcPath :%s: topLevelDestPath :%s: mkdirLevel=%d, srcPathIdx =%d", destDir.c_str(),
                received, top.c_str(), _mkdirLevels[i], i);
        // Appended in source order, so the position matches the source index that the mount checks
        // log.
        _topLevelDestPaths.push_back(top);

        if (_session != nullptr && _session->isRunningOnPersonalWorstationClient() &&
            !(getOptions() & FSR_OPT_OUT_OF_PLACE) && _session->isCrossMachineRestore()) {
            uint64_t uid = 0;
            uint64_t gid = 0;
            _session->GetUIDGIDForDestDir(top, uid, gid);
        }
    }
}

bool FsRestoreUnixObjectsFactory::isDirectChildDir(const char* csToPath, std::string& topLevelDestPath,
                                                   int& srcPathIdx)
{
    // Without a separate physical path the same path serves for both the name check and the
    // location check.
    return isDirectChildDir(csToPath, topLevelDestPath, srcPathIdx, csToPath);
}

// Whether every source path has already had its direct child of this kind
// (1 a directory's path with its trailing slash, 2 any other): then no item
// can be one, and nothing needs to be built to say so.
bool FsRestoreUnixObjectsFactory::everySourceMatched(const char* csToPath) const
{
    uint8_t kind = 2;
    foldDirectChildPath(csToPath ? csToPath : "", kind);
    for (int i = 0; i < getNumSrcPaths(); ++i) {
        // find is used because operator[] would insert an entry and this method is const. A source
        // without an entry has not been matched yet.
        auto it = _pathPermissions.find(i);
        // Kinds are ranked: a source that had its directory (1) can still take a file (2), but
        // after a file it takes neither. Without sources the answer is true, which is a plain "no"
        // for the caller.
        if (it == _pathPermissions.end() || it->second.processed < kind)
            return false;
    }
    return true;
}

// Looks for the source whose top-level item this path is, and notes the match in processed so that
// each kind is reported once per source. topLevelDestPath and srcPathIdx are changed even when the
// result is false; they describe a match only when it is true.
bool FsRestoreUnixObjectsFactory::isDirectChildDir(const char* csToPath, std::string& topLevelDestPath,
                                                   int& srcPathIdx, const char* csToPathPhys)
{
    // Every item of a job asks; after the first few the answer is no.
    // (Its debug lines need the full road.)
    if (!CLogWriterInterface::mayWrite(5) && !(_session != nullptr && _session->IsIphotoFileRestore()) &&
        everySourceMatched(csToPath)) {
        // The index the loop would leave after running through all sources.
        srcPathIdx = std::max(getNumSrcPaths(), 0);
        return false;
    }
    const std::string toArg = csToPath ? csToPath : "";
    const std::string physArg = csToPathPhys ? csToPathPhys : toArg;
    FSR_LOG(5, "isDirectChildDir called with csToPath [%s] csToPathPhys [%s] topLevelDestPath [%s]", toArg.c_str(),
            physArg.c_str(), topLevelDestPath.c_str());
    const std::string destDir = FsrPath::TrimRight(getDestDir());
    uint8_t kind = 2;
    std::string toPath(foldDirectChildPath(toArg, kind));
    if (kind == 1)
        toPath.pop_back();
    std::string toPathPhys = physArg;
    if (toPathPhys.size() >= 2 && toPathPhys.back() == '/')
        toPathPhys.pop_back();

    // In this mode each item counts as a direct child of its own parent, always for source 0, and
    // processed is not touched.
    if (_session != nullptr && _session->IsIphotoFileRestore()) {
        std::string parent, name;
        FsrPath::SplitParentPath(toPath, parent, name);
        FSR_LOG(7, "strParentOfToPath %s, strNameofToPath %s", parent.c_str(), name.c_str());
        topLevelDestPath = parent;
        srcPathIdx = 0;
        return true;
    }

    const uint64_t appType = _session != nullptr ? _session->getAppType() : 0;
    FSRSrcPath* table = getSrcPaths();
    for (srcPathIdx = 0; srcPathIdx < getNumSrcPaths(); ++srcPathIdx) {
        PathPermissions_info& info = _pathPermissions[srcPathIdx];
        if (info.processed >= kind)
            continue;
        std::string src;
        convertWindowsPathToUnixPath(table[srcPathIdx].path ? table[srcPathIdx].path : "", src);
        if (appType == 106) {
            const size_t second = src.find('/', 1);
            if (second != std::string::npos)
                src = src.substr(second);
        }
        const int strip = static_cast<int>(table[srcPathIdx].stripLevel);
        // Worked out on the first visit and then kept with the source: "/a/b/c" at level 1 gives
        // "/b/c/". calculateMkdirLevel resets it.
        if (info.strippedPath.empty()) {
            if (!src.empty() && src.back() != '/')
                src += "/";
            size_t p = 0;
            bool missed = false;
            for (int k = 0; k < strip; ++k) {
                const size_t q = src.find('/', p + 1);
                if (q == std::string::npos) {
                    missed = true;
                    break;
                }
                p = q;
            }
            info.strippedPath = missed ? std::string("/") : src.substr(p);
        }
        const std::string& stripped = info.strippedPath;
        if (destDir.empty()) {
            topLevelDestPath = src;
        } else {
            topLevelDestPath = destDir + (stripped.empty() || stripped[0] != '/' ? "/" : "") + stripped;
        }
        if (stripped != "/" && topLevelDestPath != "/")
            topLevelDestPath = FsrPath::TrimRight(topLevelDestPath);
        // Turns the source's target into the directory that holds it, "/r/b/c" into "/r/b". A
        // target directly under "/" has no such slash and stays whole; the equality test further
        // down handles it.
        const size_t last = topLevelDestPath.rfind('/');
        if (last != std::string::npos && last > 0)
            topLevelDestPath = topLevelDestPath.substr(0, last);
        FSR_LOG(30, "dest path :%s:%d srcPath :%s: strippedPath:%s: topLevelDestPath:%s: toPath:%s: toPathPhys:%s:",
                destDir.c_str(), kind, src.c_str(), stripped.c_str(), topLevelDestPath.c_str(), toPath.c_str(),
                toPathPhys.c_str());

        bool qualified = false;
        // A source "/" accepts any name. Otherwise the last names must agree, which keeps sources
        // with a common destination parent apart: "/r/b/d" is not taken for source "/a/b/c".
        if (src == "/") {
            qualified = true;
        } else {
            std::string srcParent, srcName, toParent, toName;
            const bool a = FsrPath::SplitParentPath(src, srcParent, srcName);
            const bool b = FsrPath::SplitParentPath(toPath, toParent, toName);
            if (a && b) {
                if (srcName == toName) {
                    // A cache database item may lie anywhere below its source, so here the names
                    // may differ.
                    qualified = true;
                } else if (_session != nullptr && _session->IsCacheDBRestore() && strip <= 3 &&
                           info.processed < kind && FsrPath::IsAncestorOf(src, toPath)) {
                    qualified = true;
                    FSR_LOG(4, "Cache FORCING FAKE MATCH source [%s] ToPath [%s] striplevel %d", src.c_str(),
                            toPath.c_str(), strip);
                }
            }
            FSR_LOG(4, "strNameOfSrc = %s, strNameofToPath = %s", srcName.c_str(), toName.c_str());
        }
        FSR_LOG(4, "checkSourceQualified = %d", qualified ? 1 : 0);

        if (appType == 106) {
            size_t pos;
            while ((pos = toPath.find("//")) != std::string::npos)
                toPath.erase(pos, 1);
        }

        const size_t topLen = topLevelDestPath.size();
        if (toPathPhys.size() > topLen && toPathPhys.compare(0, topLen, topLevelDestPath) == 0 && qualified) {
            // A further slash means a deeper item. With top "/r/b" the search starts at position
            // 5: "/r/b/c" has none and matches, while "/r/b/c/x" has one at 6.
            if (toPathPhys.find('/', topLen + 1) == std::string::npos) {
                FSR_LOG(2, "target path :%s: belongs to :%s: and it is direct child, set processed=%d",
                        toPathPhys.c_str(), topLevelDestPath.c_str(), kind);
                info.processed = kind;
                return true;
            }
            // The item belongs to this source but lies deeper, so the remaining sources are not
            // asked.
            break;
        }
        // The directory is the top-level path itself. The caller gets its parent, "/r" for "/r/b";
        // a path directly under "/" is returned as it is.
        if (toPathPhys == topLevelDestPath && kind == 1) {
            const size_t cut = topLevelDestPath.rfind('/');
            if (cut != std::string::npos && cut > 1)
                topLevelDestPath = topLevelDestPath.substr(0, cut);
            FSR_LOG(30, "target path :%s: is file and belongs to :%s: and as direct child, set processed=%d",
                    toPathPhys.c_str(), topLevelDestPath.c_str(), kind);
            info.processed = kind;
            return true;
        }
    }
    FSR_LOG(30, "target path :%s: belongs to :%s: but not a direct child", toPathPhys.c_str(),
            topLevelDestPath.c_str());
    return false;
}

// Gives mode and owner to the directories on path that the job created. The recorded levels tell
// how many leading components to leave alone, so calculateMkdirLevel must have run before the job
// made them.
void FsRestoreUnixObjectsFactory::resetMkdirPermOwnerGroup(const std::string& path, int srcPathIdx, mode_t mode,
                                                           uid_t uid, gid_t gid)
{
    if (srcPathIdx < 0 || static_cast<size_t>(srcPathIdx) >= _mkdirLevels.size()) {
        // Without a recorded level nothing tells which directories stood
        // before the job; none is touched.
        FSR_LOG(4, "No mkdir level for srcPathIdx = %d, reset path :%s: left alone", srcPathIdx, path.c_str());
        return;
    }
    // The larger count wins, so a directory that either count saw before the job is left alone.
    // Levels 1 and 2 on "/r/b/c" leave "/r" and "/r/b" as they are and change only "/r/b/c".
    int level = std::max(_mkdirLevels[srcPathIdx], _fixupLevels[srcPathIdx]);

    if (IsSkiffRestore()) {
        // The lookup works on wider integers, so the ids go through copies that start with the
        // caller's values.
        unsigned long long u = uid, g = gid;
        GetRestoreDestinationUIDGID(u, g);
        uid = static_cast<uid_t>(u);
        gid = static_cast<gid_t>(g);
    }
    // Comes second, so it overrides the ids chosen above when both rules apply. An out-of-place
    // restore is considered first, then a cross-machine one, then a mapped destination.
    if (ShouldResetOwnershipForLaptop()) {
        uint64_t u = 0, g = 0;
        if (getOptions() & FSR_OPT_OUT_OF_PLACE)
            _session->GetRestoreDestinationUIDGID(u, g);
        else if (_session->isCrossMachineRestore())
            _session->GetUIDGIDForDestDir(path, u, g);
        else if (_mappedDestination != 0)
            _session->PickUIDGIDFromDestDir(path, u, g);
        uid = static_cast<uid_t>(u);
        gid = static_cast<gid_t>(g);
    }
    FSR_LOG(4, "getMkdirLevel=%d reset path :%s:, srcPathIdx = %d", level, path.c_str(), srcPathIdx);
    // The root directory is never changed, and a relative path is ignored just below.
    if (path.empty() || path == "/")
        return;
    if (path[0] != '/') {
        FSR_LOG(4, "complete for reset path :%s:", path.c_str());
        return;
    }

    // Every directory is changed through a descriptor opened from the one
    // above it without following a link there; that one is reached through
    // the job's scope, as every item is: the directories that stood before
    // the job under its rule for links, those the job made as it made them.
    const std::vector<std::string> comps = FsrPath::Components(path);
    // The level was counted on another path and may exceed the components of this one; the limit
    // keeps the loop within the list.
    const size_t skip = std::min(static_cast<size_t>(level), comps.size());
    std::string prefix = "/";
    for (size_t i = 0; i < skip; ++i)
        prefix = FsrPath::Append(prefix, comps[i]);
    ZbPathScope& scope = FsrObjectsJobState::forFactory(this)->scope(this);
    std::unique_ptr<ZbPathScope> way;
    for (size_t i = skip; i < comps.size(); ++i) {
        const std::string parent = prefix;
        prefix = FsrPath::Append(prefix, comps[i]);
        ZbDirRef holder = scope.openDir(parent);
        // errno must be read right after openDir, before another call can replace it.
        if (!holder && errno == EXDEV && scope.confined()) {
            // Above the root of an out-of-place restore: the way from "/"
            // to it, walked as the scope walked it.
            if (!way)
                way = std::make_unique<ZbPathScope>("/", false);
            holder = way->openDir(parent);
        }
        // If the name has become a link or is no directory, the open fails instead of reaching
        // something else. The descriptor then ties the mode and owner changes to the directory
        // that was opened, even if its name changes.
        const int fd =
            holder ? openat(holder->fd(), comps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        if (fd < 0) {
            FSR_LOG(4, "Not changing %s: %s", prefix.c_str(), std::strerror(errno));
            // Deeper directories are reached through this one, so they are left alone too.
            break;
        }
        // The mask keeps the permission, set-id and sticky bits and drops the type bits: 040755
        // becomes 0755. The results are ignored, so a refused change does not stop the walk to the
        // deeper directories.
        if (mode & S_ISGID)
            (void)ZbDirHandle::whileChangingDirectory([&] { return fchmod(fd, mode & 07777); });
        else
            (void)fchmod(fd, mode & 07777);
        (void)fchown(fd, uid, gid);
        close(fd);
        FSR_LOG(0, "changed %s to mode 0%o owner %d group %d", (prefix + "/").c_str(), static_cast<unsigned>(mode),
                static_cast<int>(uid), static_cast<int>(gid));
    }
    FSR_LOG(4, "complete for reset path :%s:", path.c_str());
}
