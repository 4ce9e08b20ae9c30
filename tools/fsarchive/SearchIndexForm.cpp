/*
 * Turns the description of a search-index node into the list of named items that an archive run
 * writes. prepare reads the node file, makes a staging directory and appends pairs of recorded
 * name and source path to options.namedItems: cores, or collections with their configuration and
 * shards, and the logs last. listFiles supplies the directory contents, one lambda names and
 * checks an item, and another puts a whole core together. Core metadata is written into the
 * staging directory, which lasts as long as the object, so the object must live until the items
 * have been read.
 */
#include "tools/fsarchive/SearchIndexForm.h"

#include "common/KJFileHeader.h"
#include "common/PathText.h"
#include "platform/apps/SolrIndexApi.h"
#include "platform/apps/searchindex/CoreMetadata.h"
#include "platform/apps/searchindex/RecordedPath.h"
#include "platform/apps/searchindex/SearchIndexNode.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

namespace {

// Counts directory levels with the starting one included: a depth of 1 lists only that directory,
// and 32 reaches files up to 31 directories below it. A directory beyond the limit is told and
// passed over, not an error.
constexpr size_t kMaxConfigDepth = 32;

// The regular files below `dir`, as paths relative to it, sorted; deeper
// levels only when `depth` allows. Anything else is passed over and told.
bool listFiles(const std::string& dir, size_t depth, std::vector<std::string>& files, std::string& why,
               const std::function<void(const std::string&)>& warn, const std::string& prefix = std::string())
{
    const std::string at = prefix.empty() ? dir : FsrAppendPath(dir, prefix);
    // The starting directory may itself be a symbolic link. Below it O_NOFOLLOW makes the open
    // fail if the directory was swapped for a link after its fstatat.
    const int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (prefix.empty() ? 0 : O_NOFOLLOW));
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (d == nullptr) {
        why = "cannot list [" + at + "]: " + std::strerror(errno);
        // fdopendir takes the descriptor over only when it succeeds, so it is closed here after a
        // failure and by closedir otherwise. The message is built first, while errno is still that
        // of the failed call.
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    std::sort(names.begin(), names.end());
    bool ok = true;
    for (const std::string& name : names) {
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        struct stat st;
        // Links are not followed, so they count as neither file nor directory and end in the
        // warning below. A name that vanished since readdir costs a warning, not the backup.
        if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            warn("cannot examine [" + FsrAppendPath(dir, rel) + "]: " + std::strerror(errno));
            continue;
        }
        if (S_ISREG(st.st_mode) && FsrIsSearchIndexName(name)) {
            files.push_back(rel);
        } else if (S_ISDIR(st.st_mode) && depth > 1 && FsrIsSearchIndexName(name)) {
            // dir stays the same and rel becomes the prefix, so nested files are still named
            // relative to the starting directory. A failure leaves the loop by break, so that
            // closedir still runs.
            ok = listFiles(dir, depth - 1, files, why, warn, rel);
            if (!ok)
                break;
        } else {
            // Appended, not "[" + path: GCC 12's optimiser warns falsely on that form.
            std::string what(1, '[');
            what += FsrAppendPath(dir, rel);
            what += "] is passed over: not a file of the node's";
            warn(what);
        }
    }
    ::closedir(d);
    return ok;
}

}  // namespace

FsrSearchIndexBackup::~FsrSearchIndexBackup()
{
    if (!m_staging.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_staging, ec);
    }
}

bool FsrSearchIndexBackup::prepare(const std::string& nodeFile, ArchiveCreateOptions& options, std::string& why,
                                   const std::function<void(const std::string&)>& warn)
{
    FsrSearchIndexNode node;
    if (!FsrReadSearchIndexNode(nodeFile, node, why))
        return false;
    char tmpl[] = "/tmp/fsarchive-searchindex.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        why = std::string("cannot make a staging directory: ") + std::strerror(errno);
        return false;
    }
    // Kept as soon as the directory exists, so the destructor removes it after a later failure as
    // well.
    m_staging = tmpl;
    const std::shared_ptr<SolrIndexLibrary> library = GetSolrIndexLibrary();
    std::vector<FsrNamedItem>& items = options.namedItems;
    // The limit applies to the encoded name, not to the source path. A name that does not fit
    // fails the whole backup, since a core or configuration lacking a file would be incomplete.
    auto add = [&](const FsrRecordedPath& item, const std::string& source, uint64_t flags = 0) {
        const std::string name = FsrEncodeRecordedPath(item);
        if (name.empty() || name.size() > FSR_MAX_HEADER_PATH) {
            why = "[" + source + "] cannot be named in a recorded path of at most " +
                  std::to_string(FSR_MAX_HEADER_PATH) + " bytes";
            return false;
        }
        items.push_back(FsrNamedItem{name, source, flags});
        return true;
    };

    // A core's index files, then its metadata: the restore applies the
    // metadata to the files restored before it.
    auto backUpCore = [&](const FsrSearchIndexCore& core, FsrRecordedPath item) {
        // The commit is read before the directory is listed, so a file of it that is deleted in
        // between shows up as missing below. item is a copy: its kind and file change with each
        // item while the caller's core, collection or shard stays.
        SolrCoreCommit commit;
        CYbError err = library->ReadCoreCommit(core.indexDir, commit);
        if (err.IsError()) {
            why = "core [" + core.name + "]: " + err.GetText();
            return false;
        }
        std::vector<std::string> files;
        if (!listFiles(core.indexDir, 1, files, why, warn))
            return false;
        const std::set<std::string> present(files.begin(), files.end());
        for (const std::string& needed : commit.files) {
            if (present.count(needed) == 0) {
                why = "core [" + core.name + "]: the file [" + needed + "] of its commit [" + commit.segmentsFile +
                      "] is not in [" + core.indexDir + "]";
                return false;
            }
        }
        for (const std::string& file : files) {
            // The lock belongs to the writer that holds the index now.
            if (file == kFsrIndexLockFile)
                continue;
            item.kind = item.cloud() ? kFsrShardIndexFile : kFsrCoreIndexFile;
            item.file = file;
            if (!add(item, FsrAppendPath(core.indexDir, file)))
                return false;
        }
        FsrCoreMetadata meta;
        meta.core = core.name;
        meta.documents = commit.documents;
        meta.commit = commit.segmentsFile;
        meta.userData = commit.userData;
        // The item count makes the name unique, because each core adds at least its metadata item.
        // Starting from an empty list, a core with 5 files gets 5.json, and the next core's number
        // is at least 6.
        const std::string metaPath = FsrAppendPath(m_staging, std::to_string(items.size()) + ".json");
        const std::string text = FsrFormatCoreMetadata(meta);
        const int fd = ::open(metaPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0)
            ::close(fd);
        if (!written) {
            why = "cannot write the metadata of core [" + core.name + "] into [" + metaPath + "]";
            return false;
        }
        item.kind = kFsrMetadataFile;
        item.file = kFsrMetadataFileName;
        return add(item, metaPath);
    };

    // The cores of a cloud node are reached through their shards below; taking them here too would
    // add them twice.
    if (!node.cloud()) {
        for (const FsrSearchIndexCore& core : node.cores) {
            FsrRecordedPath item;
            item.core = core.name;
            if (!backUpCore(core, item))
                return false;
        }
    }
    for (const FsrSearchIndexCollection& collection : node.collections) {
        std::vector<std::string> files;
        if (!listFiles(collection.configDir, kMaxConfigDepth, files, why, warn))
            return false;
        for (const std::string& file : files) {
            FsrRecordedPath item;
            item.kind = kFsrConfigFile;
            item.collection = collection.name;
            item.file = file;
            if (!add(item, FsrAppendPath(collection.configDir, file)))
                return false;
        }
        for (const FsrSearchIndexShard& shard : collection.shards) {
            FsrRecordedPath item;
            item.collection = collection.name;
            item.shard = shard.name;
            if (!backUpCore(*node.core(shard.core), item))
                return false;
        }
    }
    if (!node.logDir.empty()) {
        std::vector<std::string> logs;
        if (!listFiles(node.logDir, kMaxConfigDepth, logs, why, warn))
            return false;
        for (const std::string& log : logs) {
            const std::string path = FsrAppendPath(node.logDir, log);
            // A log is named by its own path and does not go through add. One that is too long
            // costs only itself, because the index can be restored without it.
            if (path.size() > FSR_MAX_HEADER_PATH) {
                warn("[" + path + "] is passed over: its path is too long for an item's name");
                continue;
            }
            items.push_back(FsrNamedItem{path, path, KJ_PF_SOLR_INPLACE});
        }
    }
    if (items.empty()) {
        why = "the node has nothing to back up";
        return false;
    }
    return true;
}
