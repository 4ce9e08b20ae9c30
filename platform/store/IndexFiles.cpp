/*
 * Keeps copies of an archive's index files under the store and hands them out again later.
 * FsrKeepIndexFiles copies the files into a directory named after the archive id and only then
 * writes a JSON record beside it; readers find a set through that record. The lookups load the
 * records with FsrReadIndexFileSets, filter them with selects and match names or paths against
 * shell patterns. GetIndexFiles copies kept files out, while GetIndexArchFileInfo answers from the
 * records alone. GetSubclientDirAndFiles stands apart: it reads a subclient's record from
 * AppStore.
 */
#include "platform/store/IndexFiles.h"

#include "common/FdText.h"
#include "platform/apps/AppManager.h"
#include "platform/store/ArchiveStore.h"
#include "platform/store/StoreFiles.h"
#include "platform/records/LogWriter.h"
#include "platform/records/OwnJson.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

using nlohmann::json;

const char* const FSR_INDEX_SYMLINK2DIR_PREFIX = "/+SYMLINK2DIR+/";

namespace {

// Archive 7 has its kept files in indexfiles/7/ and its record in indexfiles/7.json.
std::string setsDirectory(const std::string& store) { return store + "/indexfiles"; }

// A kept file's name is one plain component.
bool isPlainName(const std::string& s)
{
    // Names are joined to a directory when files are kept and copied out, so "../x" or "a/b" would
    // lead out of it; "..x" is an ordinary name and passes.
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

// An empty pattern list matches nothing. With flags 0 a "*" also matches "/" and a leading dot, so
// "*" alone matches a whole item path such as "/a/.b".
bool matchesAny(const std::vector<std::string>& patterns, const std::string& name)
{
    for (const std::string& p : patterns)
        if (::fnmatch(p.c_str(), name.c_str(), 0) == 0)
            return true;
    return false;
}

// Reads a whole regular file without following a link; false on any
// failure or beyond the limit.
bool readRegular(int dirFd, const char* name, std::string& out, uint64_t limit)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the fstat below
    // then refuses whatever is not a regular file.
    int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    // Checking the size first turns away a file that is too large before any of it is read.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= limit;
    out.clear();
    char buf[65536];
    while (ok) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // End of file is the one good way out of the loop; a read error leaves ok false, and
            // out may then hold part of the file.
            ok = n == 0;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
        // The file can grow after the fstat, so the limit is checked again on what was really
        // read.
        ok = out.size() <= limit;
    }
    ::close(fd);
    return ok;
}

// Writes a file of its own in the directory: whatever stood at the name is
// removed first (a link is never followed), then the file is created anew.
bool writeInto(int dirFd, const std::string& name, const std::string& data, mode_t mode)
{
    // A name that does not exist yet is the normal case, so ENOENT is no failure.
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT)
        return false;
    // O_EXCL makes the open fail if something appears at the name again after the unlink, instead
    // of writing into it.
    int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = FsrWriteAll(fd, data.data(), data.size()) && ::fsync(fd) == 0;
    // close stands on the left so that it runs even when the write failed; with ok first, the
    // descriptor would stay open.
    ok = ::close(fd) == 0 && ok;
    return ok;
}

// An item's own archiveId is not written, because it equals the set's; fromJson fills it in again.
json toJson(const FsrIndexFileSet& set)
{
    json items = json::array();
    for (const _IndexArchFileInfo& item : set.items) {
        json meta = json::array();
        for (const _IndexMetaDataInfo& m : item.metadata)
            meta.push_back({{"id", m.id}, {"value", m.value}});
        items.push_back({{"path", item.path}, {"metadata", meta}});
    }
    return {{"archiveId", set.archiveId},         {"applicationNumber", set.applicationNumber},
            {"backupTime", set.backupTime},       {"jobId", set.jobId},
            {"files", set.files},                 {"items", items}};
}

// Reads a record; false with the problem naming the field for one of
// another shape.
bool fromJson(const json& j, FsrIndexFileSet& set, std::string& problem)
{
    if (!j.is_object()) {
        problem = "the record is " + FsrDescribeJson(j) + ", not an object";
        return false;
    }
    // The helpers below return null or false with problem already set, so callers just stop at the
    // first failure. The pointers lead into j and are valid only while it lives.
    const auto required = [&](const json& object, const char* key, const std::string& where) -> const json* {
        const auto it = object.find(key);
        if (it != object.end())
            return &*it;
        problem = "field \"" + where + key + "\" is missing";
        return nullptr;
    };
    // The type of out decides which range the number must fit and which range the message names,
    // so one helper serves fields of different widths.
    const auto integer = [&](const json& object, const char* key, const std::string& where, auto& out) {
        const json* v = required(object, key, where);
        if (v == nullptr)
            return false;
        if (FsrJsonInteger(*v, out))
            return true;
        problem = FsrJsonFieldProblem(where + key, *v, FsrJsonIntegerRange<std::decay_t<decltype(out)>>());
        return false;
    };
    const auto text = [&](const json& object, const char* key, const std::string& where, std::string& out) {
        const json* v = required(object, key, where);
        if (v == nullptr)
            return false;
        if (v->is_string()) {
            out = v->get<std::string>();
            return true;
        }
        problem = FsrJsonFieldProblem(where + key, *v, "a string");
        return false;
    };
    const auto list = [&](const json& object, const char* key, const std::string& where) -> const json* {
        const json* v = required(object, key, where);
        if (v != nullptr && !v->is_array()) {
            problem = FsrJsonFieldProblem(where + key, *v, "a list");
            return nullptr;
        }
        return v;
    };
    // Evaluation stops at the first bad field, which leaves set partly filled; FsrReadIndexFileSet
    // resets it on failure. archiveId must be read before the items, which copy it.
    if (!integer(j, "archiveId", "", set.archiveId) || !integer(j, "applicationNumber", "", set.applicationNumber) ||
        !integer(j, "backupTime", "", set.backupTime) || !integer(j, "jobId", "", set.jobId))
        return false;
    const json* files = list(j, "files", "");
    // items is looked up only once files is good, so the message about files is not overwritten,
    // and one null test covers both.
    const json* items = files ? list(j, "items", "") : nullptr;
    if (items == nullptr)
        return false;
    for (size_t i = 0; i < files->size(); ++i) {
        const json& f = (*files)[i];
        // The record could have been edited, and GetIndexFiles uses these names for both reading
        // and writing, so they must pass the same test as when they were kept.
        if (!f.is_string() || !isPlainName(f.get_ref<const std::string&>())) {
            problem = FsrJsonFieldProblem("files[" + std::to_string(i) + "]", f, "the name of a kept file");
            return false;
        }
        set.files.push_back(f.get<std::string>());
    }
    for (size_t i = 0; i < items->size(); ++i) {
        const json& item = (*items)[i];
        // Builds the field's full path for messages: the id of the third metadata entry of the
        // first item is reported as "items[0].metadata[2].id".
        const std::string where = "items[" + std::to_string(i) + "].";
        _IndexArchFileInfo info;
        info.archiveId = set.archiveId;
        if (!item.is_object()) {
            problem = FsrJsonFieldProblem("items[" + std::to_string(i) + "]", item, "an object");
            return false;
        }
        const json* meta = nullptr;
        if (!text(item, "path", where, info.path) || (meta = list(item, "metadata", where)) == nullptr)
            return false;
        for (size_t k = 0; k < meta->size(); ++k) {
            const json& m = (*meta)[k];
            const std::string at = where + "metadata[" + std::to_string(k) + "].";
            _IndexMetaDataInfo md;
            if (!m.is_object()) {
                problem = FsrJsonFieldProblem(where + "metadata[" + std::to_string(k) + "]", m, "an object");
                return false;
            }
            if (!integer(m, "id", at, md.id) || !text(m, "value", at, md.value))
                return false;
            info.metadata.push_back(std::move(md));
        }
        set.items.push_back(std::move(info));
    }
    return true;
}

// A set recorded with application number 0 fits any request, but a request for 0 fits only such
// sets. The time limit is inclusive: a backupTime of 100 is selected for toTime 100 and not for
// 99.
bool selects(const FsrIndexFileSet& set, uint32_t applicationNumber, uint64_t toTime)
{
    return (set.applicationNumber == 0 || set.applicationNumber == applicationNumber) && set.backupTime <= toTime;
}

}  // namespace

// The set is taken by value because its file list is rebuilt here. The store directory must exist
// already, since mkdir creates one level at a time. A failure while copying returns before the
// record is touched, but files copied up to then stay in the archive's directory.
CYbError FsrKeepIndexFiles(const std::string& store, FsrIndexFileSet set, const std::vector<std::string>& paths)
{
    const std::string dir = setsDirectory(store);
    const std::string own = dir + "/" + std::to_string(set.archiveId);
    // The parent comes first. EEXIST is accepted so that an archive's set can be kept again.
    for (const std::string& d : {dir, own})
        if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST)
            return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot create [%s]", d.c_str());
    // mkdir also reports EEXIST for a plain file or a link at this name; O_DIRECTORY and
    // O_NOFOLLOW refuse both here.
    int ownFd = ::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (ownFd < 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot open [%s]", own.c_str());
    CYbError result;
    // Whatever list the caller passed is dropped; the record names only files copied by this call.
    set.files.clear();
    for (const std::string& path : paths) {
        const size_t slash = path.find_last_of('/');
        // "/a/b/idx" is kept as "idx". A path ending in a slash gives an empty name, which
        // isPlainName refuses.
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        std::string data;
        if (!isPlainName(name) || !readRegular(AT_FDCWD, path.c_str(), data, kFsrIndexFileLimit)) {
            result = FXErrorUtil::ErrorErrNo(FXLOC, errno ? errno : EINVAL,
                                             "[%s] is not a readable regular file of at most %llu bytes",
                                             path.c_str(), static_cast<unsigned long long>(kFsrIndexFileLimit));
            break;
        }
        if (!writeInto(ownFd, name, data, 0600)) {
            result = FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot keep [%s] in [%s]", name.c_str(), own.c_str());
            break;
        }
        // Paths with the same last component share one kept file: after "/a/x" and "/b/x" it holds
        // the data of "/b/x", and the name is listed once.
        if (std::find(set.files.begin(), set.files.end(), name) == set.files.end())
            set.files.push_back(name);
    }
    ::close(ownFd);
    if (result.IsError())
        return result;

    const std::string record = dir + "/" + std::to_string(set.archiveId) + ".json";
    std::string tmp;
    int fd = FsrCreateTemporaryBeside(record, 0600, tmp);
    if (fd < 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot create a temporary file beside [%s]", record.c_str());
    const std::string text = toJson(set).dump(2) + "\n";
    bool ok = FsrWriteAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    // Taken before close, which may change the errno of a failed write or sync.
    int saved = errno;
    ok = ::close(fd) == 0 && ok;
    // The rename puts the record in place in one step, so a reader finds the earlier record or the
    // new one, not a half-written one.
    if (!ok || ::rename(tmp.c_str(), record.c_str()) != 0) {
        // If ok still holds, it was rename that failed and errno is its own; it must be read
        // before unlink can change it.
        int e = ok ? errno : saved;
        ::unlink(tmp.c_str());
        return FXErrorUtil::ErrorErrNo(FXLOC, e, "cannot write [%s]", record.c_str());
    }
    return CYbError::Success();
}

CYbError FsrReadIndexFileSet(const std::string& path, FsrIndexFileSet& set)
{
    // Starts from an empty set, because fromJson appends to the lists; after any error the caller
    // gets an empty set back.
    set = FsrIndexFileSet();
    std::string text;
    if (!readRegular(AT_FDCWD, path.c_str(), text, kFsrIndexFileLimit))
        return FXErrorUtil::ErrorErrNo(FXLOC, errno ? errno : EINVAL, "Index record [%s] cannot be read",
                                       path.c_str());
    json j;
    std::string problem;
    if (!FsrParseOwnJson(text, j, problem))
        return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "Index record [%s] %s", path.c_str(), problem.c_str());
    if (!fromJson(j, set, problem)) {
        set = FsrIndexFileSet();
        return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "Index record [%s]: %s", path.c_str(), problem.c_str());
    }
    return CYbError::Success();
}

std::vector<FsrIndexFileSet> FsrReadIndexFileSets(const std::string& store)
{
    std::vector<FsrIndexFileSet> sets;
    const std::string dir = setsDirectory(store);
    DIR* d = ::opendir(dir.c_str());
    // A store where nothing was kept has no such directory, and that gives an empty list without a
    // message.
    if (d == nullptr)
        return sets;
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        // This passes over the per-archive directories, "." and "..". "7.json" has six characters
        // and goes on; a bare ".json" has five and does not.
        if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0)
            continue;
        FsrIndexFileSet set;
        CYbError err = FsrReadIndexFileSet(dir + "/" + name, set);
        if (err.IsError()) {
            // One bad record costs only its own set; the others are still returned.
            FSR_LOG(-1, "%s; skipped", err.AsString(eErrorOutputOneLine).c_str());
            continue;
        }
        sets.push_back(std::move(set));
    }
    ::closedir(d);
    // readdir gives no useful order. Sorting by number puts archive 9 before 10, which also fixes
    // the order in which the lookups below go through the sets.
    std::sort(sets.begin(), sets.end(),
              [](const FsrIndexFileSet& a, const FsrIndexFileSet& b) { return a.archiveId < b.archiveId; });
    return sets;
}

// Returns 0 when everything selected was copied, also when nothing matched, and -1 at the first
// failure, with the files copied before it left in the target. hostName serves only the log line.
// When two selected sets hold the same name, the one with the higher archive id is copied last and
// replaces the other.
int GetIndexFiles(const std::string& hostName, uint32_t, uint32_t applicationNumber, uint32_t toTime, int, uint32_t,
                  int, const std::string& targetDirectory, const std::vector<std::string>& patterns, void*)
{
    const std::string store = ArchiveStore::defaultDirectory();
    int target = ::open(targetDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (target < 0) {
        FSR_LOG(-1, "Cannot open [%s] for the index files: %d", targetDirectory.c_str(), errno);
        return -1;
    }
    int rc = 0;
    for (const FsrIndexFileSet& set : FsrReadIndexFileSets(store)) {
        if (!selects(set, applicationNumber, toTime))
            continue;
        const std::string own = setsDirectory(store) + "/" + std::to_string(set.archiveId);
        // Opened before the patterns are looked at, so a selected set without its directory fails
        // the call even if none of its files would match.
        int ownFd = ::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (ownFd < 0) {
            FSR_LOG(-1, "Index files of archive %llu are missing", static_cast<unsigned long long>(set.archiveId));
            rc = -1;
            break;
        }
        for (const std::string& name : set.files) {
            if (!matchesAny(patterns, name))
                continue;
            std::string data;
            if (!readRegular(ownFd, name.c_str(), data, kFsrIndexFileLimit) ||
                !writeInto(target, name, data, 0600)) {
                FSR_LOG(-1, "Cannot copy index file [%s] of archive %llu: %d", name.c_str(),
                        static_cast<unsigned long long>(set.archiveId), errno);
                rc = -1;
                // Leaves only the inner loop, so that ownFd is closed; the test of rc after it
                // then ends the outer one.
                break;
            }
            FSR_LOG(2, "Index file [%s] (%zu bytes) from [%s]", name.c_str(), data.size(), hostName.c_str());
        }
        ::close(ownFd);
        if (rc != 0)
            break;
    }
    ::close(target);
    return rc;
}

// Matches are appended to results, which is not cleared first. It returns 0 even when nothing is
// found, so callers must look at results.
int GetIndexArchFileInfo(const std::string&, const std::string&, uint32_t,
                         const std::vector<_GetIndexSubclientInfo>& subclients,
                         const std::vector<std::string>& patterns, uint32_t, int,
                         std::vector<_IndexArchFileInfo>& results)
{
    const std::vector<FsrIndexFileSet> sets = FsrReadIndexFileSets(ArchiveStore::defaultDirectory());
    for (const FsrIndexFileSet& set : sets) {
        // any_of asks once per set, so items are not repeated when several subclients select the
        // same set. A jobId of 0 in the request accepts any job; an empty subclient list selects
        // nothing.
        const bool wanted = std::any_of(subclients.begin(), subclients.end(), [&](const _GetIndexSubclientInfo& s) {
            return selects(set, s.applicationNumber, s.toTime) && (s.jobId == 0 || s.jobId == set.jobId);
        });
        if (!wanted)
            continue;
        for (const _IndexArchFileInfo& item : set.items)
            if (matchesAny(patterns, item.path))
                results.push_back(item);
    }
    return 0;
}

// Fills only the first buffer, with the directory named in the subclient's record. Every failure
// returns -1 before files is written to.
int GetSubclientDirAndFiles(uint32_t, uint64_t subclientId, subclientFiles* files, int, void*)
{
    if (files == nullptr)
        return -1;
    std::string text;
    if (!AppStore::readRecord(AppStore::subclientPath(subclientId), text))
        return -1;
    json rec;
    std::string problem;
    if (!FsrParseOwnJson(text, rec, problem)) {
        FSR_LOG(-1, "Record [%s] %s", AppStore::subclientPath(subclientId).c_str(), problem.c_str());
        return -1;
    }
    // contains comes before the subscript because operator[] on this non-const object would insert
    // a null for a missing key.
    if (!rec.is_object() || !rec.contains("subclientDir") || !rec["subclientDir"].is_string())
        return -1;
    const std::string dir = rec["subclientDir"].get<std::string>();
    // The copy below takes the terminating zero too, so the longest path accepted has kBufferSize
    // - 1 characters; a longer one is refused, not cut.
    if (dir.size() >= subclientFiles::kBufferSize)
        return -1;
    std::memcpy(files->buffers[0], dir.c_str(), dir.size() + 1);
    return 0;
}
