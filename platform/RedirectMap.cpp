/*
 * Turns the mapping list in a job's task options into a map from source directory to destination
 * directory. ParseRedirectMapFile loads the task of an event's job and hands it to
 * ParseRedirectMap, which checks both paths of an entry before storing it. Callers get the whole
 * map or an empty one.
 */
#include "platform/RedirectMap.h"

#include "common/PathText.h"
#include "platform/EvEvent.h"
#include "platform/LogWriter.h"
#include "platform/TaskOptions.h"

#include <vector>

namespace DakDBAgentsCommonUtils {

namespace {

std::string withoutTrailingSlash(std::string path)
{
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

}  // namespace

bool IsAcceptableRedirectPath(const std::string& path)
{
    // The empty test must come before path[0]. An embedded NUL is refused because C calls would
    // see the path cut off there.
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
    // Filled aside and moved out at the end, so an early return leaves the caller's map as cleared
    // above.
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
        // Slashes go before the insert, so "/data/" and "/data" are one source; emplace keeps the
        // entry already there.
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
    // Tells an unreadable task file apart from a task that merely lacks the option, which
    // ParseRedirectMap logs itself.
    if (!task.isLoaded()) {
        FSR_LOG(-1, "The task of job %lld cannot be read", event->getJobId());
        return -1;
    }
    return ParseRedirectMap(task, redirectMap);
}

}  // namespace DakDBAgentsCommonUtils
