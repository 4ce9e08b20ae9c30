// The search-index library of this installation (libZBSearchIndex.so).
//
// A job's database object reads the node file of this machine (setting
// "[SearchIndex] sNodeFile", SearchIndexNode.h) when it is made, and places
// every item by its recorded path (RecordedPath.h): a single node's object
// (CSolrIndexApi) the items of cores, a cloud's (CSolrCloudApi) those of
// collections. A single node's metadata file, restored in place, is applied
// to its core through Lucene++ (LuceneCore.h).
#include "platform/apps/SolrIndexApi.h"
#include "platform/apps/searchindex/CoreMetadata.h"
#include "platform/apps/searchindex/LuceneCore.h"
#include "platform/apps/searchindex/RecordedPath.h"
#include "platform/apps/searchindex/SearchIndexNode.h"

#include "common/PathText.h"
#include "platform/host/ZbPathScope.h"
#include "platform/records/LogWriter.h"
#include "platform/records/OwnJson.h"
#include "platform/records/ZBPlatformInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <set>

namespace {

// Codes of the errors the library answers with.
constexpr int kNotARecordedPath = 0x57;   // the recorded path is of no form, or of the other kind of job
constexpr int kNoSuchCore = 0x490;        // the node lacks what an item names
constexpr int kNoNodeFile = 0x2;          // no usable node file
constexpr size_t kMaxCollectionsFile = 1 << 20;
constexpr size_t kMaxMetadataFile = 1 << 20;

CYbError failure(const FXCodeLocation& where, int code, const std::string& why)
{
    return FXErrorUtil::ErrorWin32(where, code, "%s", why.c_str());
}

bool readNodeFile(FsrSearchIndexNode& node, std::string& why)
{
    std::string path;
    if (!ZBPlatformInfo::getString(kFsrSearchIndexSection, kFsrSearchIndexNodeFileKey, path) || path.empty()) {
        why = "this client names no search-index node file (setting [SearchIndex] sNodeFile)";
        return false;
    }
    if (path[0] != '/') {
        why = "setting [SearchIndex] sNodeFile [" + path + "] is not an absolute path";
        return false;
    }
    return FsrReadSearchIndexNode(path, node, why);
}

// A small regular file read through an open scope: no link another user
// could have put on the way is followed, and none at its name.
bool readSmallFile(ZbPathScope& scope, const std::string& path, size_t limit, std::string& text, std::string& why)
{
    const int fd = scope.open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        why = "[" + path + "] cannot be opened: " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > limit) {
        ::close(fd);
        why = "[" + path + "] is not a regular file of at most " + std::to_string(limit >> 20) + " MiB";
        return false;
    }
    const bool whole = FsrReadBoundedText(fd, limit, text);
    if (!whole)
        why = "[" + path + "] cannot be read whole: " + std::strerror(errno);
    ::close(fd);
    return whole;
}

// Where the items of one job go, by the node file read when the job's
// object was made.
class NodePlacement {
public:
    NodePlacement(FsrSearchIndexNode node, bool cloud) : m_node(std::move(node)), m_cloud(cloud) {}

    const FsrSearchIndexNode& node() const { return m_node; }

    CYbError inPlace(const std::string& recorded, std::string& actual, bool& skip) const
    {
        FsrRecordedPath item;
        std::string why;
        if (FsrParseRecordedPath(recorded, item, why) != FsrRecordedPathForm::Parsed)
            return failure(FXLOC, kNotARecordedPath, why);
        FsrIndexPlacement placed;
        if (!FsrPlaceInPlace(m_node, m_cloud, item, placed, why))
            return failure(FXLOC, m_cloud == item.cloud() ? kNoSuchCore : kNotARecordedPath, why);
        // A collection the job does not restore is left out like one of
        // another node.
        if (item.cloud() && !m_collections.empty() && m_collections.count(item.collection) == 0)
            placed.skip = true;
        actual = placed.path;
        skip = placed.skip;
        return CYbError::Success();
    }

    CYbError outOfPlace(const std::string& recorded, const std::string& destDir, std::string& path, bool& skip) const
    {
        FsrIndexPlacement placed;
        std::string why;
        if (!FsrPlaceOutOfPlace(m_cloud, recorded, destDir, placed, why))
            return failure(FXLOC, kNotARecordedPath, why);
        path = placed.path;
        skip = placed.skip;
        return CYbError::Success();
    }

    // The collections the job restores, from the job's results directory:
    // a file "SearchIndexCollections.json" there, {"collections": [names]},
    // narrows an in-place cloud restore to those; without it every
    // collection of the backup is restored.
    CYbError restrictCollections(const std::string& dir)
    {
        const std::string path = FsrAppendPath(dir, "SearchIndexCollections.json");
        ZbPathScope scope("/", false);
        struct stat st;
        if (scope.lstat(path, &st) != 0 && errno == ENOENT)
            return CYbError::Success();
        std::string text, why;
        if (!readSmallFile(scope, path, kMaxCollectionsFile, text, why))
            return failure(FXLOC, kNoNodeFile, why);
        nlohmann::json doc;
        std::string problem;
        const std::string name = "the collections file [" + path + "]";
        if (!FsrParseOwnJson(text, doc, problem))
            return failure(FXLOC, kNoNodeFile, name + " " + problem);
        if (!doc.is_object() || doc.size() != 1 || !doc.contains("collections") || !doc["collections"].is_array())
            return failure(FXLOC, kNoNodeFile, name + " must be an object holding only a list \"collections\"");
        std::set<std::string> names;
        for (const nlohmann::json& c : doc["collections"]) {
            if (!c.is_string() || !FsrIsSearchIndexName(c.get<std::string>()))
                return failure(FXLOC, kNoNodeFile,
                               name + ": " + FsrJsonFieldProblem("collections[]", c, "a collection's name"));
            names.insert(c.get<std::string>());
        }
        m_collections = std::move(names);
        FSR_LOG(1, "The restore is narrowed to %zu collections of the search-index backup", m_collections.size());
        return CYbError::Success();
    }

private:
    FsrSearchIndexNode m_node;
    bool m_cloud;
    std::set<std::string> m_collections;
};

// A job's object of either kind: items placed by the node file.
template <class Api>
class PlacedApi : public Api {
public:
    PlacedApi(uint64_t clientId, FsrSearchIndexNode node, bool cloud)
        : m_clientId(clientId), m_place(std::move(node), cloud)
    {
    }

    CYbError GetInPlaceRestorePath(const std::string& recorded, std::string& actual, bool& skip) override
    {
        return m_place.inPlace(recorded, actual, skip);
    }
    CYbError GetOutOfPlaceRestorePath(const std::string& recorded, const std::string& destDir,
                                      std::string& restorePath, bool& skip) override
    {
        return m_place.outOfPlace(recorded, destDir, restorePath, skip);
    }

protected:
    uint64_t m_clientId;
    NodePlacement m_place;
};

class NodeIndexApi : public PlacedApi<CSolrIndexApi> {
public:
    NodeIndexApi(uint64_t clientId, FsrSearchIndexNode node) : PlacedApi(clientId, std::move(node), false) {}

    CYbError UpdateMetadataFromFile(const std::string& path, bool inPlace) override
    {
        if (!inPlace)
            return failure(FXLOC, kNotARecordedPath, "metadata is applied to a live core only in place");
        const FsrSearchIndexCore* core = nullptr;
        for (const FsrSearchIndexCore& c : m_place.node().cores)
            if (FsrCoreMetadataPath(c) == path)
                core = &c;
        if (core == nullptr)
            return failure(FXLOC, kNoSuchCore, "[" + path + "] is not the metadata file of a core of this node");
        ZbPathScope scope("/", false);
        std::string text, why;
        if (!readSmallFile(scope, path, kMaxMetadataFile, text, why))
            return failure(FXLOC, kNoSuchCore, why);
        FsrCoreMetadata meta;
        if (!FsrParseCoreMetadata(text, "the metadata file [" + path + "]", meta, why))
            return failure(FXLOC, 0xd, why);
        if (meta.core != core->name)
            return failure(FXLOC, 0xd, "the metadata file [" + path + "] is core [" + meta.core + "]'s, not [" +
                                           core->name + "]'s");
        // Lucene++ works on paths: it is given the directory this scope
        // opened, so that it writes there and nowhere a link would lead.
        const ZbDirRef dir = scope.openDir(core->indexDir);
        if (!dir)
            return FXErrorUtil::ErrorErrNo(FXLOC, errno, "the index directory [%s] of core [%s] cannot be opened",
                                           core->indexDir.c_str(), core->name.c_str());
        CYbError err = FsrApplyLuceneCommit("/proc/self/fd/" + std::to_string(dir->fd()), core->indexDir, meta);
        if (err.IsError())
            return err.Push(FXLOC);
        FSR_LOG(1, "Core [%s] (client %llu) opens at commit [%s] with %llu documents and the backed-up user data",
                core->name.c_str(), static_cast<unsigned long long>(m_clientId), meta.commit.c_str(),
                static_cast<unsigned long long>(meta.documents));
        return CYbError::Success();
    }
};

class NodeCloudApi : public PlacedApi<CSolrCloudApi> {
public:
    NodeCloudApi(uint64_t clientId, FsrSearchIndexNode node) : PlacedApi(clientId, std::move(node), true) {}

    void SetNodeHostName(const std::string& hostName) override
    {
        m_hostName = hostName;
        const std::string& own = m_place.node().node;
        FSR_LOG(1, "Search-index cloud client %llu restores node [%s]%s%s%s", static_cast<unsigned long long>(m_clientId),
                hostName.c_str(), own.empty() ? "" : " (node file: [", own.c_str(), own.empty() ? "" : "])");
    }
    CYbError PopulateCollectionsInfo(const std::string& dir) override
    {
        CYbError err = m_place.restrictCollections(dir);
        return err.IsError() ? err.Push(FXLOC) : err;
    }

private:
    std::string m_hostName;
};

class NodeLibrary : public SolrIndexLibrary {
public:
    std::shared_ptr<CSolrCloudApi> CreateCloudApi(uint64_t clientId, ZBJobCtrlClient*, CYbError& error) override
    {
        FsrSearchIndexNode node;
        if (!nodeOfForm(true, node, error))
            return nullptr;
        return std::shared_ptr<CSolrCloudApi>(new (std::nothrow) NodeCloudApi(clientId, std::move(node)));
    }

    std::shared_ptr<CSolrIndexApi> CreateIndexApi(uint64_t clientId, ZBJobCtrlClient*, CYbError& error) override
    {
        FsrSearchIndexNode node;
        if (!nodeOfForm(false, node, error))
            return nullptr;
        return std::shared_ptr<CSolrIndexApi>(new (std::nothrow) NodeIndexApi(clientId, std::move(node)));
    }

    CYbError ParseCloudDummyFilePath(const std::string& recorded, bool& skip, uint32_t& fileKind) override
    {
        return parse(recorded, true, skip, fileKind);
    }

    CYbError ParseDummyFilePath(const std::string& recorded, bool /*flag*/, uint32_t& fileKind) override
    {
        bool skip = false;
        return parse(recorded, false, skip, fileKind);
    }

    CYbError ReadCoreCommit(const std::string& indexDir, SolrCoreCommit& commit) override
    {
        CYbError err = FsrReadLuceneCommit(indexDir, commit);
        return err.IsError() ? err.Push(FXLOC) : err;
    }

private:
    // This machine's node, of the form the job restores.
    static bool nodeOfForm(bool cloud, FsrSearchIndexNode& node, CYbError& error)
    {
        std::string why;
        if (!readNodeFile(node, why)) {
            error = failure(FXLOC, kNoNodeFile, why);
            return false;
        }
        if (node.cloud() != cloud) {
            error = failure(FXLOC, kNoNodeFile,
                            cloud ? "the search-index node file describes a single node, not a cloud's"
                                  : "the search-index node file describes a cloud's node, not a single node");
            return false;
        }
        return true;
    }

    static CYbError parse(const std::string& recorded, bool cloud, bool& skip, uint32_t& fileKind)
    {
        FsrRecordedPath item;
        std::string why;
        if (FsrParseRecordedPath(recorded, item, why) != FsrRecordedPathForm::Parsed)
            return failure(FXLOC, kNotARecordedPath, why);
        if (item.cloud() != cloud)
            return failure(FXLOC, kNotARecordedPath,
                           "[" + recorded + "] is " + (cloud ? "a single node's item, not a cloud's" : "a cloud's item, not a single node's"));
        fileKind = item.kind;
        // Only ever raised: what placed the item may have left it out
        // already (a shard another node holds).
        if (item.lockFile() || (cloud && item.kind == kFsrMetadataFile))
            skip = true;
        return CYbError::Success();
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void CreateSearchIndexLibrary(SolrIndexLibrary** out)
{
    if (out != nullptr)
        *out = new (std::nothrow) NodeLibrary();
}
