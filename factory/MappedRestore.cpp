// Mapping table of mapped restores: set-up from the job's sources and the
// longest-prefix lookup with the byte ranges of mapping-file lines.
#include "factory/FactoryPathUtil.h"
#include "factory/FsRestoreUnixObjectsFactory.h"

#include "common/YbError.h"
#include "platform/records/LiveSyncReplication.h"
#include "platform/records/LogWriter.h"
#include "platform/records/TaskOptions.h"
#include "sdmrestore/SyncPathMapper.h"
#include "session/FqnRestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

// The job's mapping list ("SYNCOPTION_PATHS").
constexpr uint32_t kMappingListOption = 0x5e93ea78;

// Decimal value as the mapping-file ranges are read: leading blanks skipped,
// a sign accepted, parsing stops at the first non-digit, empty text is 0.
int64_t rangeValue(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// Reads a whole regular file without following a link at its name.
bool readMappingFile(const char* path, std::string& out)
{
    // access() follows links while lstat() below doesn't, so a link whose target is gone ends here
    // as a missing file, and a link to an existing file goes on to be refused by the type test.
    if (access(path, F_OK) != 0) {
        FSR_LOG(-1, "MapFile '%s' does not exists", path);
        return false;
    }
    struct stat st;
    if (lstat(path, &st) != 0) {
        FSR_LOG(-1, "MapFile '%s' does not exists", path);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        FSR_LOG(-1, "'%s' is not a file", path);
        return false;
    }
    // O_NOFOLLOW makes the open fail if the name has become a link since lstat(), and O_CLOEXEC
    // keeps the descriptor out of programs this process executes.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        FSR_LOG(-1, "MapFile Invalid %s", path);
        return false;
    }
    // The type is tested again on the open descriptor because the name may have been given to
    // another object between lstat() and open().
    struct stat fst;
    if (fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
        close(fd);
        FSR_LOG(-1, "'%s' is not a file", path);
        return false;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

} // namespace

// One entry from whichever source is enough. A job that restores unmapped data and whose sources
// gave no entry still reports false.
bool FsRestoreUnixObjectsFactory::isFileMappingEnabled() { return !_pathMap.empty(); }

// With no destinations to pass on, an auto scale index restore gets through the count test only if
// it has no source paths either.
int FsRestoreUnixObjectsFactory::InitializeForMappedRestores(long long jobId)
{
    return InitializeForMappedRestores(jobId, std::map<unsigned long, std::string>());
}

// Fills _pathMap from the mapping file, the mapping list, the live-sync map and the auto scale
// index destinations, in that order. They all insert with emplace, so when two of them name the
// same source the earlier one decides. Returns 0, also when the job maps nothing, and -1 when a
// mapping the job asked for can't be used.
int FsRestoreUnixObjectsFactory::InitializeForMappedRestores(long long jobId,
                                                             const std::map<unsigned long, std::string>& destPaths)
{
    // A sync restore takes its pairs from the session's mapper alone; none of the task options
    // below are read for it.
    if (_session != nullptr && _session->IsSyncRestore())
        return addSyncMappings();

    EvRstTask task(jobId);
    std::string mappingFile;
    if (task.getOptionString(1, mappingFile) == 0 && !mappingFile.empty()) {
        // The buffer needs room for the terminating null, so 1023 characters fit and 1024 do not.
        // A refused name is emptied, not cut short, since a shortened path could name another
        // file.
        if (mappingFile.size() >= sizeof(_mappingFile)) {
            FSR_LOG(-1, "MapFile name of %zu characters is too long", mappingFile.size());
            mappingFile.clear();
        }
        std::snprintf(_mappingFile, sizeof(_mappingFile), "%s", mappingFile.c_str());
        FSR_LOG(0, "mappingFile=[%s] for Enhanced Restore's.", _mappingFile);
        bool noMappingData = false;
        task.getOptionBool(2, noMappingData);
        FSR_LOG(0, "NoMappingData option set to =[%d] ", noMappingData ? 1 : 0);
        if (noMappingData) {
            // Must be set before the mapping file and the mapping list are read: both accept an
            // empty table only when this flag is on.
            _restoreUnmappedData = 1;
            FSR_LOG(0, "User Selected Option to restore Unmapped Data. The restore would try to match a best "
                       "destination path mapping for unmapped source files");
        } else {
            FSR_LOG(0, "User Selected Option not to restore Unmapped Data ");
        }
        // An unreadable file and a file without one usable line both give false here. Either ends
        // the set-up unless unmapped data is restored too.
        if (!InsertInToMap() && _restoreUnmappedData == 0)
            return -1;
    }

    if (addMappingList(task) != 0)
        return -1;
    // Runs after the mapping list because a live-sync job clears _restoreUnmappedData, which
    // addMappingList still tests.
    if (setUpLiveSync(jobId) != 0)
        return -1;

    if (_session != nullptr && _session->IsAutoScaleIndexRestore()) {
        const int n = getNumSrcPaths();
        // Equal counts together with the lookup of each index below prove that the keys are
        // exactly 0 to n-1. With three sources, keys 1, 2, 3 pass this test but fail at index 0.
        if (static_cast<size_t>(n) != destPaths.size()) {
            FSR_LOG(-1, "Source path count [%d] not equal to dest path count [%lu] for auto scale index restore "
                        "path mapping",
                    n, static_cast<unsigned long>(destPaths.size()));
            return -1;
        }
        FSRSrcPath* table = getSrcPaths();
        for (int i = 0; i < n; ++i) {
            if (table[i].path == nullptr) {
                FSR_LOG(-1, "Source path at index [%d] is invalid", i);
                return -1;
            }
            const auto it = destPaths.find(static_cast<unsigned long>(i));
            if (it == destPaths.end()) {
                FSR_LOG(-1, "Failed to find dest path at index [%d]", i);
                return -1;
            }
            if (it->second.empty()) {
                FSR_LOG(-1, "Dest path at index [%d] is invalid", i);
                return -1;
            }
            std::string src = table[i].path;
            std::string dest = it->second;
            // lookupMapping cuts a path in front of a slash, so a key "/data/" would not be found
            // for "/data/x". The root "/" is kept as it is.
            if (src.size() > 1 && src.back() == '/')
                src.pop_back();
            if (dest.size() > 1 && dest.back() == '/')
                dest.pop_back();
            FSR_LOG(1, "Adding mapping source [%s] -> dest [%s]", src.c_str(), dest.c_str());
            _pathMap.emplace(src, dest);
        }
    }
    return 0;
}

// Adds the list's entries to what the mapping file gave. Returns 0 when there is no list, and -1
// when it can't be read or the table is still empty afterwards without unmapped data being
// allowed.
int FsRestoreUnixObjectsFactory::addMappingList(const EvRstTask& task)
{
    std::vector<EvRstTask::MapFilePath> entries;
    const int rc = task.getOptionMappingList(kMappingListOption, entries);
    if (rc == -2) {
        // A list that cannot be read would leave the job to the ordinary
        // naming, which puts every item in the wrong place.
        FSR_LOG(-1, "Mapping list option 0x%x of job %lld is not a list of mappings", kMappingListOption,
                task.getJobId());
        return -1;
    }
    // Codes other than -2 count as "no list", and the job goes on with its other mappings.
    if (rc != 0 || entries.empty())
        return 0;
    for (const EvRstTask::MapFilePath& entry : entries) {
        if (!entry.decoded) {
            FSR_LOG(-1, "initialization of TMMsg::MapFilePath failed");
            FSR_LOG(2, "XMLString:\n%s\n--------------------------------", entry.text.c_str());
            continue;
        }
        // The two -1 values mean that no byte range is stored. Unlike a line of the mapping file,
        // a list entry with an empty destination is refused.
        addMapEntry(entry.source, entry.destination, -1, -1, false, std::string());
    }
    // The whole table is tested, so entries from the mapping file are enough even if each entry of
    // this list was refused.
    if (_pathMap.empty() && _restoreUnmappedData == 0) {
        // Every entry was refused: the job asked for mapped names only.
        FSR_LOG(-1, "None of the %zu entries of the mapping list of job %lld can be used", entries.size(),
                task.getJobId());
        return -1;
    }
    return 0;
}

// The caller has checked that _session is set. The pairs are stored just as the mapper gives them,
// without the trimming and the absolute-path tests of addMapEntry.
int FsRestoreUnixObjectsFactory::addSyncMappings()
{
    CSyncRestorePathMapper* mapper = _session->GetSyncPathMapper();
    if (mapper == nullptr) {
        // A sync restore without its mapper would put every item in the
        // ordinary places.
        FSR_LOG(-1, "Sync restore without a path mapper");
        return -1;
    }
    mapper->InitMappedFileRestore();
    const std::vector<SrcDestMap> pairs = mapper->GetMappedPaths();
    // Counted afresh from these pairs; lookupMapping uses it to decide whether the full path is
    // worth a search.
    _maxSrcPathLen = 0;
    for (const SrcDestMap& pair : pairs) {
        FSR_LOG(3, "Inserting map entry, SrcPath=%s, DestPath=%s", pair.srcPath.c_str(), pair.destPath.c_str());
        _pathMap.emplace(pair.srcPath, pair.destPath);
        if (static_cast<int>(pair.srcPath.size()) > _maxSrcPathLen)
            _maxSrcPathLen = static_cast<int>(pair.srcPath.size());
    }
    return 0;
}

// A failure before the job is known to be a live sync returns 0 and leaves the mapping as it was.
// Once it is known to be one, a map that is missing or empty gives -1.
int FsRestoreUnixObjectsFactory::setUpLiveSync(long long jobId)
{
    std::unique_ptr<CLiveSyncReplication> replication(new (std::nothrow) CLiveSyncReplication(jobId));
    if (!replication) {
        FSR_LOG(-1, "Failed to create live sync replication object");
        return 0;
    }
    CYbError err = replication->InitLiveSyncRestore(false);
    if (err.IsError()) {
        FSR_LOG(-1, "Failed to init live sync replication object, error [%s]", err.GetText().c_str());
        return 0;
    }
    _liveSyncRestore = replication->IsLiveSyncRestore();
    if (!_liveSyncRestore)
        return 0;
    if (_session != nullptr)
        _session->SetLiveSyncRestore(true);
    std::map<std::string, std::string> map;
    err = replication->GetSyncRestorePathMapping(map);
    if (err.IsError()) {
        FSR_LOG(-1, "Failed to retrieve live sync restore path mapping, error [%s]", err.GetText().c_str());
        return -1;
    }
    if (map.empty()) {
        FSR_LOG(-1, "Live sync restore path map is empty.");
        return -1;
    }
    for (const auto& [sourceIn, destIn] : map) {
        std::string source = sourceIn;
        std::string dest = destIn;
        if (source.size() > 1 && source.back() == '/')
            source.pop_back();
        if (dest.size() > 1 && dest.back() == '/')
            dest.pop_back();
        // lookupMapping splits at '/' only, so a Windows source such as "D:\docs" is stored as
        // "D:/docs". The destination is not converted.
        for (char& c : source)
            if (c == '\\')
                c = '/';
        _pathMap.emplace(source, dest);
    }
    // Overrides the choice made with the mapping file: isRestoreUnmappedDataSet() reports false
    // for a live-sync job.
    _restoreUnmappedData = 0;
    FSR_LOG(0, "Enabling mapped restore for live sync replication.");
    if (replication->IsForceFullSync()) {
        // The bit is added to the present options, so the job's other options stay in force.
        setOptions(getOptions() | 0x4);
        FSR_LOG(0, "Enabling unconditional overwrite for live sync force full replication.");
    }
    return 0;
}

// The result tells whether the table holds entries at all, not whether each line was accepted;
// refused lines are only logged.
bool FsRestoreUnixObjectsFactory::InsertInToMap()
{
    std::string text;
    if (!readMappingFile(_mappingFile, text))
        return false;
    size_t start = 0;
    for (;;) {
        const size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            break; // text after the last line feed is no line
        std::string line = text.substr(start, nl - start);
        start = nl + 1;
        // A file saved with CRLF line ends gives the same entries.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        addMappingLine(line);
    }
    return !_pathMap.empty();
}

// Splits one line of the form "source","destination",start,end, where the range is optional. For
// "/a/b","/x/y",100,200 the separator is at 5, the source is /a/b, the rest is /x/y",100,200 and
// the range 100 to 200. Returns 0 for a line without a separator and 1 otherwise, even if
// addMapEntry then drops the entry.
int FsRestoreUnixObjectsFactory::addMappingLine(const std::string& line)
{
    // The last separator counts, so a source may itself contain one but a destination may not. A
    // separator at position 0 leaves no opening quote and would make split - 1 wrap around.
    const size_t split = line.rfind("\",\"");
    if (split == std::string::npos || split < 1)
        return 0;
    const std::string src = line.substr(1, split - 1);
    const std::string rest = line.substr(split + 3);
    std::string dest = rest;
    int64_t start = -1;
    int64_t end = -1;
    const size_t range = rest.rfind("\",");
    if (range != std::string::npos) {
        const std::string rangeText = rest.substr(range + 2);
        dest = rest.substr(0, range);
        const size_t comma = rangeText.find(',');
        if (comma != std::string::npos) {
            start = rangeValue(rangeText.substr(0, comma));
            end = rangeValue(rangeText.substr(comma + 1));
            // An end of -1 sets no upper limit. "500,100" therefore restores from byte 500 to the
            // end, and so does "500,", whose empty end reads as 0.
            if (end < start) {
                FSR_LOG(0, "Start position %lld ahead of end %lld for source [%s]. Reseting to end of file. Input "
                           "line [%s]",
                        static_cast<long long>(start), static_cast<long long>(end), src.c_str(), line.c_str());
                end = -1;
            }
        } else {
            // A single number is the start; the item is restored from there to its end.
            start = rangeValue(rangeText);
            end = -1;
        }
    }
    addMapEntry(src, dest, start, end, true, line);
    return 1;
}

// Normalises and checks one pair before storing it. A refused pair is only logged, so callers
// learn of it by finding _pathMap empty.
void FsRestoreUnixObjectsFactory::addMapEntry(const std::string& srcIn, const std::string& destIn, int64_t start,
                                              int64_t end, bool fromFile, const std::string& line)
{
    std::string src = srcIn;
    std::string dest = destIn;
    if (!dest.empty() && dest.back() == '\n')
        dest.pop_back();
    if (!fromFile && dest.empty()) {
        FSR_LOG(3, "Invalid Format.Ignoring map %s:%s", src.c_str(), dest.c_str());
        return;
    }
    // A file line without a range still carries the closing quote of its destination, because
    // addMappingLine cuts it only together with a range.
    if (!dest.empty() && dest.back() == '"')
        dest.pop_back();
    // Keys carry no trailing separator, to match the prefixes lookupMapping tries. A source of "/"
    // becomes empty and is refused just below, so the root can't be mapped.
    if (!src.empty() && src.back() == '/')
        src.pop_back();
    else if (!src.empty() && src.back() == '\\')
        src.pop_back();
    if (src.empty()) {
        if (fromFile)
            FSR_LOG(3, "Source cannot be empty.Ignoring line %s", line.c_str());
        else
            FSR_LOG(3, "Source cannot be empty.Ignoring map %s:%s", src.c_str(), dest.c_str());
        return;
    }
    if (src[0] != '/') {
        if (fromFile)
            FSR_LOG(3, "Specify absolute path for source.Ignoring line %s", line.c_str());
        else
            FSR_LOG(3, "Specify absolute path for source.Ignoring map %s:%s", src.c_str(), dest.c_str());
        return;
    }
    // The empty destination is stored on purpose: lookupMapping then reports a hit with an empty
    // name, which marks the source as not to be restored.
    if (dest.empty()) {
        FSR_LOG(0, "srcTemp = %s and destTemp is empty, will not restore the src path\n", src.c_str());
    } else if (dest[0] != '/') {
        if (fromFile)
            FSR_LOG(3, "Specify absolute path for destination.Ignoring line %s", line.c_str());
        else
            FSR_LOG(3, "Specify absolute path for destination.Ignoring map %s:%s", src.c_str(), dest.c_str());
        return;
    }
    // The remainder appended in lookupMapping brings its own leading slash.
    if (dest.size() > 1 && dest.back() == '/')
        dest.pop_back();
    if (fromFile)
        FSR_LOG(2, "srcTemp = %s and destTemp = %s start:%lld end:%lld ", src.c_str(), dest.c_str(),
                static_cast<long long>(start), static_cast<long long>(end));
    else
        FSR_LOG(2, "Adding map srcTemp = %s and destTemp = %s\n", src.c_str(), dest.c_str());
    // emplace leaves an existing entry alone, so the first destination given for a source stays.
    _pathMap.emplace(src, dest);
    if (fromFile && start != -1)
        _fileRangeMap.emplace(src, fileRange_t(start, end));
    if (static_cast<int>(src.size()) > _maxSrcPathLen)
        _maxSrcPathLen = static_cast<int>(src.size());
}

// Tries ever shorter whole-component prefixes of the path, so the longest mapped source wins. With
// /a/b mapped to /x, "/a/b/c/d" tries "/a/b/c", then hits "/a/b" and gives "/x/c/d"; "/a/bc" does
// not match. On a miss `to` and `base` keep their values.
bool FsRestoreUnixObjectsFactory::lookupMapping(std::string& to, const std::string& from, fileRange_t& range,
                                                std::string& base) const
{
    std::string search = from;
    std::string append;
    // No source counted in _maxSrcPathLen can equal a longer path, so the search starts at its
    // parent directory.
    if (static_cast<int>(from.size()) > _maxSrcPathLen) {
        const size_t pos = from.rfind('/');
        if (pos != std::string::npos) {
            search = from.substr(0, pos);
            append = from.substr(pos);
        }
    }
    // A miss, or a hit without a stored range, leaves this default: start 0 and no end, the whole
    // item.
    range = fileRange_t();
    FSR_LOG(3, "ToSearch [%s] ToAppend [%s]", search.c_str(), append.c_str());
    while (!search.empty()) {
        const auto it = _pathMap.find(search);
        if (it != _pathMap.end()) {
            // True with an empty name, so callers must look at `to` as well as the result. `base`
            // is not set here.
            if (it->second.empty()) {
                to.clear();
                return true;
            }
            // The remainder below the matched source stays below its destination.
            if (FsrPath::HasDotDot(append)) {
                FSR_LOG(-1, "Refusing mapped name [%s%s]: it would leave the destination", it->second.c_str(),
                        append.c_str());
                throw ClExceptError(FSR_ERR_INVALID_PATH);
            }
            to = it->second;
            // A remainder of just "/" is dropped: "/a/b/" mapped to /x gives "/x", not "/x/".
            if (from != search && append != "/")
                to += append;
            base = it->second;
            FSR_LOG(5, "returning true toPath =[%s] fromPath=[%s]", to.c_str(), from.c_str());
            FSR_LOG(5, "returning true toBasePath =[%s] fromBasePath=[%s]", base.c_str(), search.c_str());
            // The range belongs to the matched source, so when that is a directory it applies to
            // each item below it.
            const auto r = _fileRangeMap.find(search);
            if (r != _fileRangeMap.end()) {
                FSR_LOG(2, "   will restore toPath from %lld to %lld", static_cast<long long>(r->second.start),
                        static_cast<long long>(r->second.end));
                range = r->second;
            }
            return true;
        }
        const size_t pos = search.rfind('/');
        if (pos == std::string::npos)
            break;
        // Both parts are cut from the full path again, so `append` holds everything below the new
        // prefix. At the leading slash `search` becomes empty and the loop ends.
        search = from.substr(0, pos);
        append = from.substr(pos);
    }
    FSR_LOG(3, " returning false toPath =[%s] fromPath=[%s]", to.c_str(), from.c_str());
    return false;
}

// The lookup works on a local range, so if it throws for a refused remainder, the thread's
// fileRange still holds its earlier value. A miss does reset it, which keeps the range of one item
// from reaching the next.
bool FsRestoreUnixObjectsFactory::getMappingPath(std::string& to, std::string& from)
{
    fileRange_t range;
    std::string base;
    const bool hit = lookupMapping(to, from, range, base);
    // Only the calling thread's range moves: a seek decision on the
    // processing thread leaves the item being written alone.
    fileRange = range;
    return hit;
}
