#include "platform/apps/RedirectMap.h"

#include "common/PathText.h"
#include "platform/records/EvEvent.h"
#include "platform/records/LogWriter.h"
#include "platform/records/TaskOptions.h"
#include "platform/host/ZbPathScope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <vector>

namespace DakDBAgentsCommonUtils {

namespace {

std::string withoutTrailingSlash(std::string path)
{
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Whether `path` is a directory, or could be made as one: its deepest
// existing ancestor is a directory (reached without a link another user
// could change) that this process may create entries in.
bool canBeDirectory(ZbPathScope& scope, const std::string& path)
{
    std::string dir = path;
    for (;;) {
        struct stat st;
        if (scope.lstat(dir, &st) == 0 || errno != ENOENT) {
            const ZbDirRef handle = scope.openDir(dir);
            if (!handle)
                return false;
            if (dir == path)
                return true;
            if (::faccessat(handle->fd(), ".", W_OK | X_OK, AT_EACCESS) != 0)
                return false;
            return true;
        }
        const size_t slash = dir.find_last_of('/');
        if (slash == std::string::npos)
            return false;
        dir = slash == 0 ? "/" : dir.substr(0, slash);
    }
}

}  // namespace

bool IsAcceptableRedirectPath(const std::string& path)
{
    return !path.empty() && path[0] == '/' && path.find('\0') == std::string::npos && !FsrHasDotDot(path);
}

int ParseRedirectMap(const EvRstTask& task, std::map<std::string, std::string>& redirectMap)
{
    redirectMap.clear();
    std::vector<EvRstTask::MapFilePath> entries;
    const int rc = task.getOptionMappingList(kRedirectMapOption, entries);
    if (rc != 0) {
        FSR_LOG(-1, "The redirect map of job %lld is %s", task.getJobId(),
                rc == -1 ? "missing" : "not a list of mappings");
        return -1;
    }
    std::map<std::string, std::string> out;
    for (const EvRstTask::MapFilePath& e : entries) {
        // A map that cannot be read whole is not used in part: the fix-ups
        // would re-point some links and leave others.
        if (!e.decoded) {
            FSR_LOG(-1, "Redirect map entry [%s] is not a mapping", e.text.c_str());
            return -1;
        }
        if (!IsAcceptableRedirectPath(e.source) || !IsAcceptableRedirectPath(e.destination)) {
            FSR_LOG(-1, "Redirect map entry [%s] -> [%s] refused: paths must be absolute and without \"..\"",
                    e.source.c_str(), e.destination.c_str());
            return -1;
        }
        out.emplace(withoutTrailingSlash(e.source), withoutTrailingSlash(e.destination));
    }
    redirectMap = std::move(out);
    return 0;
}

int ParseRedirectMapFile(EvEvent* event, std::map<std::string, std::string>& redirectMap)
{
    redirectMap.clear();
    if (event == nullptr)
        return -1;
    const EvRstTask task(event->getJobId(), 0, nullptr, true);
    if (!task.isLoaded()) {
        FSR_LOG(-1, "The task of job %lld cannot be read", event->getJobId());
        return -1;
    }
    return ParseRedirectMap(task, redirectMap);
}

int ProcessRedirectRstOptions(const EvRstTask& task, uint64_t appType)
{
    const uint32_t option = appType == 0x68 ? kMySqlRedirectOption : kPostgresRedirectOption;
    bool redirect = false;
    if (!task.isLoaded() || task.getOptionBool(option, redirect) != 0 || !redirect) {
        FSR_LOG(0, "Job %lld is not a redirect restore", task.getJobId());
        return 0;
    }
    std::map<std::string, std::string> redirectMap;
    if (ParseRedirectMap(task, redirectMap) != 0)
        return -1;
    // The targets are where the job end points the data directory's links
    // and configuration: each must be a directory, or one that can be made,
    // before any data is written. Nothing is made here: a job that fails
    // later leaves the system as it was.
    ZbPathScope scope("/", false);
    for (const auto& [source, target] : redirectMap) {
        if (!canBeDirectory(scope, target)) {
            const int err = errno;
            FSR_LOG(-1, "Redirect target [%s] of [%s] is not a directory that can be made: %s", target.c_str(),
                    source.c_str(), std::strerror(err));
            return -1;
        }
        FSR_LOG(0, "Redirect [%s] -> [%s]", source.c_str(), target.c_str());
    }
    return 0;
}

int ProcessRedirectRstOptions(EvEvent* event, uint64_t appType)
{
    if (event == nullptr)
        return -1;
    return ProcessRedirectRstOptions(EvRstTask(event->getJobId(), 0, nullptr, true), appType);
}

}  // namespace DakDBAgentsCommonUtils
