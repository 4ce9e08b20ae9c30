/*
 * Works out where a replayed delete may act and tests a destination against those places. One
 * function gathers the root folders of the job from its session or factory, a second compares a
 * destination with them, and a third tells whether two paths are equal. The comparisons split
 * paths into components and work on the text alone, so links on disk are not resolved here. No
 * state is kept between calls.
 */
#include "sdmrestore/SeekDecisionDeleteRoots.h"

#include "factory/FsRestoreObjectsFactory.h"
#include "sdmrestore/SyncPathMapper.h"
#include "session/FqnRestore.h"

namespace {

// Components of an absolute path without empty and "." ones; false for a
// relative path or one with "..".
bool cleanComponents(const std::string& path, std::vector<std::string>& out)
{
    out.clear();
    if (path.empty() || path[0] != '/')
        return false;
    size_t pos = 0;
    // The bound includes path.size() so that a trailing slash yields one last empty part, which is
    // dropped: "/a//./b/" gives "a" and "b".
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(pos, end - pos);
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            out.push_back(part);
        pos = end + 1;
    }
    return true;
}

std::string joined(const std::vector<std::string>& comps)
{
    std::string out;
    for (const std::string& c : comps)
        out += "/" + c;
    return out.empty() ? "/" : out;
}

}  // namespace

std::vector<std::string> FsrSeekDeleteRoots(FsRestoreObjectsFactory* factory, FqnRestore* session)
{
    std::vector<std::string> roots;
    if (factory == nullptr)
        return roots;
    auto add = [&roots](const std::string& r) {
        if (!r.empty() && r[0] == '/')
            roots.push_back(r);
    };
    // A sync restore changes only the folders it maps to.
    if (session != nullptr && session->IsSyncRestore()) {
        if (const CSyncRestorePathMapper* mapper = session->GetSyncPathMapper())
            for (const SrcDestMap& pair : mapper->GetMappedPaths())
                add(pair.destPath);
        // A sync restore without a mapper ends with no roots instead of falling through to the
        // options below, so FsrSeekDeleteRefusal then refuses each destination.
        return roots;
    }
    if (factory->getOptions() & FSR_OPT_OUT_OF_PLACE) {
        if (factory->getDestDir() != nullptr)
            add(factory->getDestDir());
    } else if (FSRSrcPath* src = factory->getSrcPaths()) {
        for (int i = 0; i < factory->getNumSrcPaths(); ++i)
            if (src[i].path != nullptr)
                add(src[i].path);
    }
    return roots;
}

const char* FsrSeekDeleteRefusal(const std::string& dest, const std::vector<std::string>& roots, std::string& root)
{
    if (dest.empty())
        return "no destination";
    std::vector<std::string> comps;
    if (!cleanComponents(dest, comps))
        return dest[0] == '/' ? "the path holds \"..\"" : "the path is not absolute";
    bool isRoot = false;
    for (const std::string& r : roots) {
        std::vector<std::string> rc;
        if (!cleanComponents(r, rc) || rc.size() > comps.size())
            continue;
        bool prefix = true;
        for (size_t i = 0; i < rc.size() && prefix; ++i)
            prefix = rc[i] == comps[i];
        if (!prefix)
            continue;
        // A match on the root itself is only remembered, since a wider root may still contain the
        // path: with roots /a/b and /a, destination /a/b is accepted under /a.
        if (rc.size() == comps.size()) {
            isRoot = true;
            continue;
        }
        root = joined(rc);
        return nullptr;
    }
    return isRoot ? "the path is a destination root" : "the path lies outside the job's destinations";
}

bool FsrSameCleanPath(const std::string& a, const std::string& b)
{
    std::vector<std::string> x, y;
    return cleanComponents(a, x) && cleanComponents(b, y) && x == y;
}
