// Destination names of the items: name preparation, path translation and
// strip levels.
#include "factory/FactoryPathUtil.h"
#include "factory/FsRestoreUnixObjectsFactory.h"

#include "common/ThreadScratch.h"
#include "common/YbError.h"
#include "platform/volumes/FileShareAutoMount.h"
#include "platform/records/LogWriter.h"
#include "session/FqnRestore.h"
#include "session/SessionGlobals.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace {

const char* const kRestoreSuffixOption = "for qnrestore file extension";

// A name built below a root must not climb out of it.
void requireContained(const std::string& tail, const char* what, char sep = '/')
{
    if (FsrPath::HasDotDot(tail, sep)) {
        FSR_LOG(-1, "Refusing %s [%s]: it would leave the destination", what, tail.c_str());
        throw ClExceptError(FSR_ERR_INVALID_PATH);
    }
}

int compareSegment(const std::string& a, const std::string& b, bool caseSensitive)
{
    return caseSensitive ? std::strcmp(a.c_str(), b.c_str()) : strcasecmp(a.c_str(), b.c_str());
}

// The same order as above for a segment that is a view into a longer path.
int compareSegment(const std::string& a, std::string_view b, bool caseSensitive)
{
    const size_t n = std::min(a.size(), b.size());
    const int c = caseSensitive ? std::memcmp(a.data(), b.data(), n) : strncasecmp(a.data(), b.data(), n);
    if (c != 0)
        return c;
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int compareComponents(const std::vector<std::string>& a, const std::vector<std::string>& b, bool caseSensitive)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const int c = compareSegment(a[i], b[i], caseSensitive);
        if (c != 0)
            return c < 0 ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

// a compared with the first n components of b.
int compareWithLeading(const std::vector<std::string>& a, const std::vector<std::string_view>& b, size_t n,
                       bool caseSensitive)
{
    const size_t m = std::min(a.size(), n);
    for (size_t i = 0; i < m; ++i) {
        const int c = compareSegment(a[i], b[i], caseSensitive);
        if (c != 0)
            return c < 0 ? -1 : 1;
    }
    if (a.size() == n)
        return 0;
    return a.size() < n ? -1 : 1;
}

// The path a table entry stands for in the search: a path of 960 characters
// or more stands for its parent.
std::string effectiveTablePath(const char* path)
{
    std::string t = path ? path : "";
    if (t.size() >= 960) {
        std::string parent, name;
        if (FsrPath::SplitParentPath(t, parent, name))
            t = parent;
    }
    return t;
}

int compareSrcPath(const void* keyRecord, const void* entryRecord, bool caseSensitive)
{
    const FSRSrcPath* key = static_cast<const FSRSrcPath*>(keyRecord);
    const FSRSrcPath* entry = static_cast<const FSRSrcPath*>(entryRecord);
    const std::vector<std::string> k = FsrPath::Components(key->path ? key->path : "");
    const std::vector<std::string> t = FsrPath::Components(effectiveTablePath(entry->path));
    for (size_t i = 0;; ++i) {
        const bool keyDone = i >= k.size();
        const bool tableDone = i >= t.size();
        if (keyDone && tableDone)
            return 0;
        if (keyDone)
            return -1;
        if (tableDone)
            return 0; // the table path is an ancestor of the key
        const int c = compareSegment(k[i], t[i], caseSensitive);
        if (c != 0)
            return c;
    }
}

// Puts text before the last ';' of an OpenVMS name (its version field),
// else at the end.
void addNameSuffix(std::string& name, const std::string& text, uint32_t clientOSId)
{
    if (clientOSId == 0x31) {
        const size_t semi = name.rfind(';');
        if (semi != std::string::npos) {
            name.insert(semi, text);
            return;
        }
    }
    name += text;
}

bool isRegularFile(const KJFileHeader* header) { return header && (header->h_mode & 0xF000) == 0x8000; }

} // namespace

int FsRestoreUnixObjectsFactory::cmpFunc(const void* key, const void* entry)
{
    return compareSrcPath(key, entry, true);
}

int FsRestoreUnixObjectsFactory::cmpFuncCase(const void* key, const void* entry)
{
    return compareSrcPath(key, entry, false);
}

std::string FsRestoreUnixObjectsFactory::getBasename(const std::string& path)
{
    const size_t pos = path.rfind('/');
    if (pos == std::string::npos)
        return std::string();
    return path.substr(pos + 1);
}

// ---- name preparation ----

void FsRestoreUnixObjectsFactory::applyRestoreSuffix(std::string& name, const KJFileHeader* header,
                                                     const char* archivePath)
{
    if (_session == nullptr || !isRegularFile(header))
        return;
    const FSRInitData* init = _session->getInitData();
    if (init == nullptr || init->optionName == nullptr || std::strcmp(init->optionName, kRestoreSuffixOption) != 0)
        return;
    const std::string suffix = init->optionValue ? init->optionValue : "";
    FSR_LOG(0, "Restore file name extension provided [%s] for file [%s]", suffix.c_str(), archivePath);
    // The suffix extends the item's own name; a separator in it would move
    // the item to another directory.
    if (suffix.find('/') != std::string::npos) {
        FSR_LOG(-1, "Refusing restore file name extension [%s]: it holds a path separator", suffix.c_str());
        throw ClExceptError(FSR_ERR_INVALID_PATH);
    }
    addNameSuffix(name, suffix, header->h_clientOSId);
}

bool FsRestoreUnixObjectsFactory::preapreFileName(const char* sourcePath, std::string& name, std::string& nameA,
                                                  KJFileHeader* header)
{
    // A copy: the name may be the header's, which a branch below rewrites.
    // Every item comes here, so the copy goes into a buffer the thread keeps.
    std::string& archivePathBuffer = FsrThreadScratch<struct ArchivePathTag, std::string>();
    archivePathBuffer.assign(sourcePath ? sourcePath : "");
    const std::string& archivePath = archivePathBuffer;
    fileRange = fileRange_t();
    FSR_LOG(3, "file range reset for %s", archivePath.c_str());

    // Multiplexed database restore: the names come from the job's list.
    if (_session != nullptr && _session->isDBRestoreFromMultiplexedBackup()) {
        const int index = _session->getRestorePathParameterIndex();
        std::vector<std::string>& list = _session->getDBPathRestoreList();
        if (index < 0 || static_cast<size_t>(index) >= list.size()) {
            FSR_LOG(-1, "No database restore path left for [%s] (index %d of %zu)", archivePath.c_str(), index,
                    list.size());
            throw ClExceptError(FSR_ERR_INVALID_PATH);
        }
        const std::string target = list[index];
        name = target;
        nameA = target;
        std::snprintf(header->h_filename, sizeof(header->h_filename), "%s", target.c_str());
        // The item becomes a regular file whatever type it had.
        header->h_mode = (header->h_mode & ~static_cast<uint64_t>(0xF000)) | 0x8000 | 0755;
        header->h_ctime = static_cast<uint64_t>(time(nullptr));
        header->h_mtime = header->h_ctime;
        header->h_atime = static_cast<uint32_t>(header->h_mtime);
        header->h_uid = uPwd.pw_uid;
        header->h_gid = uPwd.pw_gid;
        FSR_LOG(3,
                "fileHdr->h_mode = %llu index = [%d] hdrName = [%s] paramterName = [%s] uid = [%llu] gid = [%llu]",
                static_cast<unsigned long long>(header->h_mode), index, archivePath.c_str(), target.c_str(),
                static_cast<unsigned long long>(header->h_uid), static_cast<unsigned long long>(header->h_gid));
        header->h_dev = 0x80;
        _session->incrementRestorePathIndex();
        return true;
    }

    if (getOptions() & FSR_OPT_HSM_RECALL) {
        name = getDestDir();
        nameA = name;
        return true;
    }

    const int clientOS = static_cast<int>(header->h_clientOSId);
    const bool winOrNovell = isWindowsCrossRestore(clientOS) || isNovellCrossRestore(clientOS);
    bool mapped = false;
    if (!_pathMap.empty()) {
        std::string key = archivePath;
        if (winOrNovell)
            convertWindowsPathToUnixPath(archivePath.c_str(), key);
        std::string to;
        fileRange_t range;
        std::string base;
        if (!lookupMapping(to, key, range, base)) {
            if (!_restoreUnmappedData)
                throw ClExceptError(FSR_ERR_NOT_MAPPED);
        } else {
            if (to.empty())
                throw ClExceptError(FSR_ERR_MAPPED_EMPTY);
            mapped = true;
            nameA = to;
            fileRange = range;
            _toBasePath = base;
            if (winOrNovell && isUfsDumpFile(header->h_flags))
                nameA += ".ufsdump";
        }
    }
    _mappedDestination = mapped ? 1 : 0;

    if (!mapped) {
        const unsigned long options = getOptions();
        const unsigned short mode = static_cast<unsigned short>(header->h_mode & 0xFFFF);
        if (!(options & FSR_OPT_SYNTH_FULL) &&
            ((options & FSR_OPT_OUT_OF_PLACE) || (_session != nullptr && _session->GetSiloJobFlag()))) {
            std::string converted;
            if (winOrNovell)
                convertWindowsPathToUnixPath(archivePath.c_str(), converted);
            const std::string& src = winOrNovell ? converted : archivePath;
            nameA.clear();
            translatePathname(nameA, src, header, mode);
            if (nameA.empty()) {
                FSR_LOG(0, "translatePathname return empty path (fromPath:%s)", src.c_str());
                name = nameA;
                return false;
            }
        } else if (_session != nullptr && _session->ShouldAutoMountShare()) {
            FileShareAutoMountManager* manager = _session->GetAutoMountManager();
            std::string mounted;
            const CYbError e = manager ? manager->translatePath(mounted, archivePath)
                                       : FXErrorUtil::ErrorWin32(FXLOC, 0x65b, "no auto-mount manager");
            if (e.IsError() || mounted == archivePath) {
                FSR_LOG(0, "Automount Manager failed to translate (fromPath:%s)", archivePath.c_str());
                throw ClExceptError(FSR_ERR_SHARE_NOT_MOUNTED);
            }
            nameA = mounted;
        } else if (_session != nullptr && _session->IsSpannerInstance()) {
            nameA.clear();
            translatePathname(nameA, archivePath, header, mode);
            if (nameA.empty()) {
                FSR_LOG(0, "translatePathname return empty path (fromPath:%s)", archivePath.c_str());
                name = nameA;
                return false;
            }
        } else {
            requireContained(archivePath, "archive path");
            if (winOrNovell)
                requireContained(archivePath, "archive path", '\\');
            nameA = archivePath;
        }
    }

    applyRestoreSuffix(nameA, header, archivePath.c_str());

    const uint64_t appType = _session != nullptr ? _session->getAppType() : 0;
    if (getVersion() != 0 && _session != nullptr && appType != 0x80 && appType != 0x67 && appType != 0x25 &&
        appType != 0x3e) {
        char text[32];
        std::snprintf(text, sizeof(text), ",%lu", getVersion());
        addNameSuffix(nameA, text, header->h_clientOSId);
        header->h_namelen = static_cast<uint32_t>(archivePath.size() + 1);
    }
    const size_t lastSlash = nameA.rfind('/');
    if (lastSlash != std::string::npos && nameA.compare(lastSlash + 1, std::string::npos, "..") == 0) {
        FSR_LOG(-1, "Refusing destination [%s]: it would leave the destination", nameA.c_str());
        throw ClExceptError(FSR_ERR_INVALID_PATH);
    }
    name = nameA;
    return true;
}

// ---- path translation ----

void FsRestoreUnixObjectsFactory::translatePathname(std::string& to, const std::string& from, KJFileHeader* header,
                                                    unsigned short mode)
{
    const unsigned long options = getOptions();
    const unsigned fileType = header ? static_cast<unsigned>(header->h_mode & 0xF000) : (mode & 0xF000u);
    const bool isDir = fileType == 0x4000;
    // Every item comes here: the destination and the name are read where
    // they stand, and copied only on the roads that change or keep them.
    const char* const destDir = getDestDir();
    std::string siloWorking;
    const std::string* workingName = &from;

    if (_session != nullptr && _session->IsContentIndexingRestore()) {
        requireContained(from, "archive path");
        to = from;
        FSR_LOG(6, "Computed restore path : %s", to.c_str());
        return;
    }
    if (options & FSR_OPT_SYNTH_FULL) {
        requireContained(from, "archive path");
        to = from;
        return;
    }
    if (_session != nullptr && _session->GetSiloJobFlag()) {
        if (from.find("\\ZB_SIDB\\") == std::string::npos && from.find("/ZB_SIDB/") == std::string::npos) {
            if (!translateSiloPathname(to, from))
                FSR_LOG(-1, "Could not translate path name %s for silo restore!", from.c_str());
            return;
        }
        siloWorking = from;
        std::replace(siloWorking.begin(), siloWorking.end(), '\\', '/');
        workingName = &siloWorking;
        to = siloWorking;
    }
    if (_session != nullptr && _session->IsIphotoFileRestore()) {
        // The image goes under its library name; the album entries that
        // follow are copies of it, made from the name recorded here.
        const CYbError err = _session->TranslateIphotoPath(to, from, std::string(destDir));
        if (err.IsError())
            FSR_LOG(-1, "TranslateIphotoPath failed %s", err.AsString(eErrorOutputOneLine).c_str());
        _session->SetIphotoPreviousImagePath(to);
        FSR_LOG(4, "Final Iphoto path %s", to.c_str());
        return;
    }
    if (options & FSR_OPT_HSM_RECALL) {
        FSR_LOG(-1, "translatePathname() is called for HVR-triggered restores!");
        return;
    }
    if ((options & FSR_OPT_COMPONENT_INDEX) && (options & FSR_OPT_INDEX_CACHE)) {
        to = destDir;
        if (to.empty() || to.back() != '/')
            to += "/";
        const size_t p = from.rfind('/');
        if (p == std::string::npos || p == 0) {
            FSR_LOG(-1, "(CIR1) path in the file header is invalid [%s]", from.c_str());
            to.clear();
            return;
        }
        const size_t q = from.rfind('/', p - 1);
        if (q == std::string::npos) {
            FSR_LOG(0, "(CIR2) path in the file header is invalid [%s]", from.c_str());
            to.clear();
            return;
        }
        const std::string tail = from.substr(q + 1);
        requireContained(tail, "component-index name");
        to += tail;
        FSR_LOG(0, "Component indexing path to restore [%s]", to.c_str());
        FSR_LOG(0, "fromPath [%s]", from.c_str());
        FSR_LOG(0, "fileHdr->h_filename [%s]", header ? header->h_filename : "");
        FSR_LOG(0, "destination dir [%s]", destDir);
        return;
    }
    if (options & FSR_OPT_INDEX_RECONSTRUCTION) {
        translateIdxDb(to, from);
        return;
    }

    to.clear();
    const std::string& working = *workingName;
    if (working == "/")
        return;
    FSR_LOG(3, "From path [%s] ToPath [%s] ", from.c_str(), to.c_str());
    static const char kIncremental[] = "~INCREMENTAL~";
    const size_t inc = from.find(kIncremental);
    if (_session != nullptr && _session->IsHBaseRestore() && inc != std::string::npos) {
        const std::string rest = from.substr(inc + sizeof(kIncremental) - 1);
        requireContained(rest, "HBase path");
        to = rest;
        FSR_LOG(0, " HBase incremental restore [%s] ", to.c_str());
        return;
    }
    if (options & (FSR_OPT_STRIP_LEVELS | FSR_OPT_FIRST_STRIP_LEVEL)) {
        translateStripLevels(to, working, from, header, isDir);
        return;
    }
    to = destDir;
    to += '/';
    std::string base;
    if (_session != nullptr && _session->getAppType() == 0x6a) {
        const size_t pos = working.find_last_of("/\\");
        if (pos != std::string::npos)
            base = working.substr(pos + 1);
    } else {
        base = getBasename(working);
    }
    if (base.empty()) {
        FSR_LOG(-1, "Could not get basename from %s", working.c_str());
        return;
    }
    requireContained(base, "base name");
    to += base;
}

void FsRestoreUnixObjectsFactory::translateIdxDb(std::string& to, const std::string& from)
{
    static const char kMarker[] = "%IDXDB%";
    const size_t markerLen = sizeof(kMarker) - 1;
    const size_t pos = from.find(kMarker);
    if (pos == std::string::npos) {
        FSR_LOG(-1, "Unexpected error: Wrong source path specified");
        return;
    }
    std::string working = from;
    char sep;
    const size_t after = pos + markerLen;
    if (after >= from.size() || (from[after] != '/' && from[after] != '\\')) {
        sep = from.find('/') != std::string::npos ? '/' : '\\';
        working = std::string(kMarker) + sep + from.substr(after);
        // The rebuilt copy has the marker at its start; the separator follows it.
    } else {
        sep = from[after];
    }
    int level = 0;
    {
        std::shared_lock<std::shared_mutex> lock(_srcTableLock);
        if (_numSrcPaths > 0)
            level = static_cast<int>(_srcPaths[0].stripLevel);
    }
    const long n = static_cast<long>(level) + 1;
    size_t cur = 0;
    std::string tail;
    bool useTail = false;
    for (long i = 0; i < n; ++i) {
        const size_t f = working.find(sep, cur + 1);
        if (f == std::string::npos) {
            const size_t last = from.rfind(sep);
            tail = last != std::string::npos ? from.substr(last) : std::string(1, sep) + from.substr(after);
            useTail = true;
            break;
        }
        cur = f;
    }
    const std::string rest = useTail ? tail : working.substr(cur);
    requireContained(rest, "index-reconstruction path", sep);
    to = std::string(getDestDir()) + rest;
}

// ---- strip levels ----

void FsRestoreUnixObjectsFactory::rebuildSourceIndexLocked()
{
    // Never 0, and never the same for two indexes of any factory: a search
    // kept from another index is never taken for one of this.
    static std::atomic<uint64_t> generations{0};
    _srcIndexGeneration = ++generations;
    _srcIndex.clear();
    _srcIndexMostDepth = 0;
    for (int i = 0; i < _numSrcPaths; ++i) {
        if (_srcPaths[i].path == nullptr)
            continue;
        SrcIndexEntry e;
        e.components = FsrPath::Components(effectiveTablePath(_srcPaths[i].path));
        e.stripLevel = static_cast<int>(_srcPaths[i].stripLevel);
        _srcIndexMostDepth = std::max(_srcIndexMostDepth, e.components.size());
        _srcIndex.push_back(std::move(e));
    }
    _srcIndexCaseInsensitive = _srcIndex;
    std::stable_sort(_srcIndex.begin(), _srcIndex.end(), [](const SrcIndexEntry& a, const SrcIndexEntry& b) {
        return compareComponents(a.components, b.components, true) < 0;
    });
    std::stable_sort(_srcIndexCaseInsensitive.begin(), _srcIndexCaseInsensitive.end(),
                     [](const SrcIndexEntry& a, const SrcIndexEntry& b) {
                         return compareComponents(a.components, b.components, false) < 0;
                     });
}

namespace {

// What the search found among the ancestors of one directory.
struct StripSearchMemo {
    uint64_t generation = 0;
    bool caseSensitive = true;
    std::string dir;
    size_t depth = 0; // components of dir
    bool found = false;
    int level = 0;
};

}  // namespace

bool FsRestoreUnixObjectsFactory::findSourceStripLevel(const std::string& key, bool& found, int& level)
{
    std::shared_lock<std::shared_mutex> lock(_srcTableLock);
    const bool caseSensitive = _caseSensitive.load();
    const std::vector<SrcIndexEntry>& index = caseSensitive ? _srcIndex : _srcIndexCaseInsensitive;
    found = false;
    // The deepest source path that is the key or one of its ancestors: one
    // exact search per level, so nested source paths are never missed. The
    // levels are compared in place: copying each one made deep paths cost
    // the cube of their depth. No entry matches at a level deeper than its
    // own, so the search starts at the deepest entry's.
    const auto entryAt = [&index, caseSensitive](const std::vector<std::string_view>& comps,
                                                 size_t depth) -> const SrcIndexEntry* {
        auto it = std::lower_bound(index.begin(), index.end(), depth,
                                   [&comps, caseSensitive](const SrcIndexEntry& e, size_t n) {
                                       return compareWithLeading(e.components, comps, n, caseSensitive) < 0;
                                   });
        if (it != index.end() && compareWithLeading(it->components, comps, depth, caseSensitive) == 0)
            return &*it;
        return nullptr;
    };
    // Every item comes here, and items come directory by directory: what the
    // ancestors of an item's directory gave is kept for the next item in it,
    // which then only asks whether it is a source path itself.
    std::string_view trimmed(key);
    while (!trimmed.empty() && trimmed.back() == '/')
        trimmed.remove_suffix(1);
    const size_t slash = trimmed.rfind('/');
    const bool hasDir = _srcIndexGeneration != 0 && slash != std::string_view::npos;
    const std::string_view dir = hasDir ? trimmed.substr(0, slash) : std::string_view();
    StripSearchMemo& memo = FsrThreadScratch<StripSearchMemo, StripSearchMemo>();
    std::vector<std::string_view>& comps = FsrThreadScratch<struct KeyComponentsTag, std::vector<std::string_view>>();
    if (hasDir && memo.generation == _srcIndexGeneration && memo.caseSensitive == caseSensitive && memo.dir == dir) {
        if (memo.depth + 1 <= _srcIndexMostDepth) {
            FsrPath::ComponentViews(key, comps);
            if (const SrcIndexEntry* e = entryAt(comps, comps.size())) {
                found = true;
                level = e->stripLevel;
                return true;
            }
        }
        found = memo.found;
        if (found)
            level = memo.level;
        return found;
    }
    FsrPath::ComponentViews(key, comps);
    const SrcIndexEntry* match = nullptr;
    if (comps.size() <= _srcIndexMostDepth)
        match = entryAt(comps, comps.size());
    if (match == nullptr) {
        const SrcIndexEntry* inDir = nullptr;
        for (size_t depth = std::min(comps.empty() ? 0 : comps.size() - 1, _srcIndexMostDepth) + 1;
             depth-- > 0 && inDir == nullptr;)
            inDir = entryAt(comps, depth);
        // The directory part of the key is every component but the last.
        if (hasDir && !comps.empty()) {
            memo.generation = _srcIndexGeneration;
            memo.caseSensitive = caseSensitive;
            memo.dir.assign(dir);
            memo.depth = comps.size() - 1;
            memo.found = inDir != nullptr;
            memo.level = inDir != nullptr ? inDir->stripLevel : 0;
        }
        match = inDir;
    }
    if (match == nullptr)
        return false;
    found = true;
    level = match->stripLevel;
    return true;
}

void FsRestoreUnixObjectsFactory::translateStripLevels(std::string& to, const std::string& working,
                                                       const std::string& from, KJFileHeader* header, bool isDir)
{
    const std::string_view destDir = getDestDir();
    const uint64_t appType = _session != nullptr ? _session->getAppType() : 0;
    // Every item comes here: the key is built in a buffer the thread keeps.
    std::string& key = FsrThreadScratch<struct StripKeyTag, std::string>();
    key.clear();
    if (working.empty() || working[0] != '/')
        key += '/';
    key += working;
    if (isDir)
        key += "/";
    if (appType == 0x68 && key.compare(0, 5, "/+NOB") != 0) {
        key = "/+NOBROWSE+" + key;
        FSR_LOG(6, "src.path=[%s]", key.c_str());
    }

    int firstLevel = 0;
    bool haveFirst = false;
    {
        std::shared_lock<std::shared_mutex> lock(_srcTableLock);
        if (_numSrcPaths > 0) {
            firstLevel = static_cast<int>(_srcPaths[0].stripLevel);
            haveFirst = true;
        }
    }

    int level = 0;
    if (getOptions() & FSR_OPT_FIRST_STRIP_LEVEL) {
        level = firstLevel;
        if (!haveFirst)
            FSR_LOG(1, "No source paths: strip level 0 for [%s]", key.c_str());
    } else if (_session != nullptr && _session->getDestAppType() == 0x86 && !_session->IsCloudRestore()) {
        level = 0;
        FSR_LOG(10, "Salesforce restore:resetting strip level to 0");
    } else if (_session != nullptr && _session->IsSpannerInstance()) {
        level = 0;
        FSR_LOG(3, "Spanner restore : resetting strip level to 0");
    } else if (appType == 0x6a) {
        if (header == nullptr) {
            FSR_LOG(0, "Can't find strip level for [%s]. Set stripLevel as 0 for it.", from.c_str());
        } else {
            if (!isWindowsClientOS(static_cast<int>(header->h_clientOSId)))
                key = "/" + key;
            bool got = false;
            {
                std::shared_lock<std::shared_mutex> lock(_srcTableLock);
                for (int i = 0; i < _numSrcPaths && !got; ++i) {
                    if (_srcPaths[i].path == nullptr)
                        continue;
                    const std::string s = _srcPaths[i].path;
                    const size_t second = s.find('/', 1);
                    const std::string t = second != std::string::npos ? s.substr(second) : std::string();
                    if ((!t.empty() && from.compare(0, t.size(), t) == 0) || from.compare(0, s.size(), s) == 0) {
                        level = static_cast<int>(_srcPaths[i].stripLevel);
                        got = true;
                    }
                }
                if (!got) {
                    FSR_LOG(0, "Couldn't find strip level for FBR path [%s] with VG name. Further search it in "
                               "FBR mount paths without VG.",
                            from.c_str());
                    const size_t fromSecond = from.find('/', 1);
                    const std::string fromRest =
                        fromSecond != std::string::npos ? from.substr(fromSecond) : std::string();
                    for (int i = 0; i < _numSrcPaths && !got && !fromRest.empty(); ++i) {
                        if (_srcPaths[i].path == nullptr)
                            continue;
                        const std::string s = _srcPaths[i].path;
                        const size_t second = s.find('/', 1);
                        if (second == std::string::npos)
                            continue;
                        const std::string t = s.substr(second);
                        if (fromRest.compare(0, t.size(), t) == 0) {
                            level = static_cast<int>(_srcPaths[i].stripLevel) + 1;
                            got = true;
                        }
                    }
                }
            }
            if (!got) {
                level = 0;
                FSR_LOG(0, "Can't find strip level for [%s]. Set stripLevel as 0 for it.", from.c_str());
            }
            FSR_LOG(0, "FBR set stripLevel = [%d] for path [%s] fromPath [%s] FBR restore", level, key.c_str(),
                    from.c_str());
        }
    } else {
        bool found = false;
        // The header's own name stands for the key when the level was found by it.
        bool foundByHeaderName = false;
        findSourceStripLevel(key, found, level);
        if (!found && header != nullptr && (header->h_flags & KJ_FLAG_LONG_PATH)) {
            std::string alt = header->h_filename;
            if (alt.empty() || alt[0] != '/')
                alt = "/" + alt;
            findSourceStripLevel(alt, found, level);
            foundByHeaderName = found;
        }
        const bool cacheDb = _session != nullptr && _session->IsCacheDBRestore() && haveFirst;
        if (cacheDb) {
            if (!found) {
                level = firstLevel;
            } else if (header != nullptr) {
                std::string suffix;
                if (header->h_flags & KJ_FLAG_EXTENT) {
                    std::string parent;
                    FsrPath::SplitParentPath(working, parent, suffix);
                    FSR_LOG(3, "Extracting extentSuffix [%s]", suffix.c_str());
                }
                const std::string name = header->h_filename;
                const auto slashes = [](const std::string& s) {
                    const std::string t = FsrPath::TrimRight(s, '/');
                    return static_cast<int>(std::count(t.begin(), t.end(), '/'));
                };
                int c1 = slashes(name);
                const int c2 = slashes(foundByHeaderName ? std::string(header->h_filename) : key);
                key = name;
                if (!suffix.empty()) {
                    key += "/" + suffix;
                    ++c1;
                }
                if (isDir)
                    key += "/";
                level = std::max(level, 3) + c1 - c2;
                if (level < 0)
                    level = 0;
            }
        } else if (!found) {
            FSR_LOG(-1, "Could not find a prefix for [%s] in the source paths list", key.c_str());
            throw ClExceptError(FSR_ERR_INVALID_PATH);
        }
    }

    FSR_LOG(3, "fromPath [%s], cp [%s], toPath [%s], destDir [%s], stripLevel[%lu] ", from.c_str(), key.c_str(),
            to.c_str(), getDestDir(), static_cast<unsigned long>(firstLevel));

    if (_session != nullptr && _session->getGreenplumRestoreOption() == 1) {
        to = destDir;
        return;
    }

    FSR_LOG(3, "Process striplevel final [%d]", level);
    size_t p = 0;
    for (int i = 0; i < level; ++i) {
        const size_t next = key.find('/', p + 1);
        if (next != std::string::npos) {
            p = next;
            continue;
        }
        size_t last = key.rfind('/');
        if (isDir && last != std::string::npos) {
            key.erase(last);
            last = key.rfind('/');
        }
        if (last != std::string::npos) {
            p = last;
            break;
        }
        FSR_LOG(-1, "could not strip %d levels off path %s", level, key.c_str());
        throw ClExceptError(FSR_ERR_STRIP_LEVELS);
    }

    // What is left of the key is the tail below the destination.
    std::string& tail = key;
    if (p < key.size())
        tail.erase(0, p);
    else
        tail.clear();
    requireContained(tail, "stripped name");
    to = destDir;
    const bool tailSlash = !tail.empty() && tail[0] == '/';
    const bool destSlash = !to.empty() && to.back() == '/';
    if (!tailSlash && !destSlash)
        to += "/";
    if (tailSlash && destSlash)
        tail.erase(0, 1);
    to += tail;
    FSR_LOG(3, "Final toPath=[%s]", to.c_str());
}
