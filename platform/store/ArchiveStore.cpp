#include "platform/store/ArchiveStore.h"

#include "common/FdText.h"
#include "platform/records/LogWriter.h"
#include "platform/records/OwnJson.h"
#include "platform/records/ZBPlatformInfo.h"
#include "platform/store/StoreFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace {

using FsrStoreFiles::kReadWindow;
using FsrStoreFiles::openStoreFile;
using FsrStoreFiles::scanIndexFile;

std::string escapePath(const std::string& in)
{
    std::string out;
    out.reserve(in.size());
    for (char c : in) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c; break;
        }
    }
    return out;
}

bool unescapePath(std::string_view in, std::string& out)
{
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            // Runs without escapes go in whole.
            const size_t next = in.find('\\', i);
            const size_t stop = next == std::string_view::npos ? in.size() : next;
            out.append(in.data() + i, stop - i);
            i = stop - 1;
            continue;
        }
        if (++i == in.size())
            return false;
        switch (in[i]) {
        case '\\': out += '\\'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        default: return false;
        }
    }
    return true;
}

bool parseU64(std::string_view text, uint64_t& out)
{
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10)
            return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

nlohmann::json toJson(const ArchiveCatalogEntry& e)
{
    nlohmann::json j = {{"id", e.id},           {"archiveGroupId", e.archiveGroupId}, {"name", e.name},
                        {"objectName", e.objectName}, {"appType", e.appType},       {"copyId", e.copyId}};
    if (e.backupJobId != 0)
        j["backupJobId"] = e.backupJobId;
    if (e.valid != 1)
        j["valid"] = e.valid;
    return j;
}

// What a catalogue value is, for an error that says what was found: the
// value itself when it is short, else its kind.
std::string describeJson(const nlohmann::json& v)
{
    if (v.is_primitive()) {
        std::string shown = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (shown.size() <= 40)
            return shown;
    }
    return std::string(v.is_array() || v.is_object() ? "an " : "a ") + v.type_name();
}

// A person may edit the catalogue: every field is checked for its type, so
// that a mistake is a sentence naming the file and the field, never an
// exception out of the JSON library.
CYbError badField(const std::string& path, const std::string& where, const char* field, const nlohmann::json& v,
                  const char* wanted)
{
    return FXErrorUtil::ErrorInt(FXLOC, EINVAL, "catalogue [%s]: field \"%s\" of %s is %s, not %s", path.c_str(),
                                 field, where.c_str(), describeJson(v).c_str(), wanted);
}

CYbError fromJson(const std::string& path, size_t index, const nlohmann::json& j, ArchiveCatalogEntry& e)
{
    std::string where = "entry " + std::to_string(index + 1) + " of \"archives\"";
    if (!j.is_object())
        return FXErrorUtil::ErrorInt(FXLOC, EINVAL, "catalogue [%s]: %s is %s, not an object", path.c_str(),
                                     where.c_str(), describeJson(j).c_str());
    auto id = j.find("id");
    if (id == j.end())
        return FXErrorUtil::ErrorInt(FXLOC, EINVAL, "catalogue [%s]: %s has no field \"id\"", path.c_str(),
                                     where.c_str());
    if (!id->is_number_unsigned())
        return badField(path, where, "id", *id, "a whole number of 0 or more");
    e = ArchiveCatalogEntry();
    e.id = id->get<uint64_t>();
    where = "archive " + std::to_string(e.id) + " (" + where + ")";
    struct NumberField {
        const char* name;
        uint64_t* value;
    };
    for (const NumberField& f : {NumberField{"archiveGroupId", &e.archiveGroupId}, NumberField{"appType", &e.appType},
                                 NumberField{"copyId", &e.copyId},
                                 NumberField{"backupJobId", &e.backupJobId}, NumberField{"valid", &e.valid}}) {
        auto v = j.find(f.name);
        if (v == j.end())
            continue;
        if (!v->is_number_unsigned())
            return badField(path, where, f.name, *v, "a whole number of 0 or more");
        *f.value = v->get<uint64_t>();
    }
    struct TextField {
        const char* name;
        std::string* value;
    };
    for (const TextField& f : {TextField{"name", &e.name}, TextField{"objectName", &e.objectName}}) {
        auto v = j.find(f.name);
        if (v == j.end())
            continue;
        if (!v->is_string())
            return badField(path, where, f.name, *v, "a string");
        *f.value = v->get<std::string>();
    }
    return CYbError::Success();
}

CYbError parseCatalog(const std::string& path, const std::string& text, std::vector<ArchiveCatalogEntry>& out)
{
    out.clear();
    nlohmann::json doc;
    std::string problem;
    if (!FsrParseOwnJson(text, doc, problem))
        return FXErrorUtil::ErrorInt(FXLOC, EINVAL, "catalogue [%s] %s", path.c_str(), problem.c_str());
    if (!doc.is_object())
        return FXErrorUtil::ErrorInt(FXLOC, EINVAL, "catalogue [%s] is %s, not an object with \"archives\"",
                                     path.c_str(), describeJson(doc).c_str());
    auto version = doc.find("version");
    if (version != doc.end() && !version->is_number_unsigned())
        return badField(path, "the catalogue", "version", *version, "a whole number of 0 or more");
    auto archives = doc.find("archives");
    if (archives == doc.end())
        return FXErrorUtil::ErrorInt(FXLOC, EINVAL, "catalogue [%s] has no field \"archives\"", path.c_str());
    if (!archives->is_array())
        return badField(path, "the catalogue", "archives", *archives, "a list");
    std::unordered_set<uint64_t> ids;
    for (size_t i = 0; i < archives->size(); ++i) {
        ArchiveCatalogEntry e;
        CYbError err = fromJson(path, i, (*archives)[i], e);
        if (err.IsError()) {
            out.clear();
            return err;
        }
        // Two entries for one id would make every lookup a guess.
        if (!ids.insert(e.id).second) {
            out.clear();
            return FXErrorUtil::ErrorInt(FXLOC, EINVAL, "catalogue [%s] lists archive %" PRIu64 " twice",
                                         path.c_str(), e.id);
        }
        out.push_back(std::move(e));
    }
    return CYbError::Success();
}


// Reads a store file whole, up to limit bytes.
CYbError readWhole(const std::string& path, size_t limit, std::string& text, bool& missing)
{
    text.clear();
    missing = false;
    int fd = openStoreFile(path);
    if (fd < 0) {
        missing = errno == ENOENT;
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot read [%s]", path.c_str());
    }
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return FXErrorUtil::ErrorErrNo(FXLOC, e, "cannot read [%s]", path.c_str());
        }
        if (n == 0)
            break;
        if (text.size() + static_cast<size_t>(n) > limit) {
            ::close(fd);
            return FXErrorUtil::ErrorInt(FXLOC, EFBIG, "[%s] is larger than the %zu bytes it may be", path.c_str(),
                                         limit);
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return CYbError::Success();
}

// The directory entry of a rename reaches the disk with its directory.
bool syncDirectory(const std::string& dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

std::string directoryOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The catalogue's lock: every writer of the catalogue and of archive files
// takes it, so concurrent writers lose nothing and see each other's ids.
class CatalogueLock {
public:
    explicit CatalogueLock(const std::string& path)
    {
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
        if (m_fd < 0) {
            m_error = FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot open [%s]", path.c_str());
            return;
        }
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                m_error = FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot lock [%s]", path.c_str());
                break;
            }
        }
    }
    ~CatalogueLock()
    {
        if (m_fd >= 0)
            ::close(m_fd); // drops the lock
    }
    CatalogueLock(const CatalogueLock&) = delete;
    CatalogueLock& operator=(const CatalogueLock&) = delete;
    const CYbError& error() const { return m_error; }

private:
    int m_fd = -1;
    CYbError m_error;
};

// Largest catalogue read: some hundred thousand archives.
constexpr size_t kMaxCatalogueBytes = 64 * 1024 * 1024;

}  // namespace

// ---- index lines ----

std::string FsrFormatIndexLine(const ArchiveIndexEntry& e)
{
    char head[96];
    std::snprintf(head, sizeof head, "%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t", e.offset, e.mtime,
                  e.size, e.flags);
    return head + escapePath(e.path);
}

bool FsrParseIndexLine(const std::string& line, ArchiveIndexEntry& e)
{
    // Views into the line: an index holds a line per item, and copies of
    // its fields were most of the cost of reading it.
    const std::string_view whole(line);
    std::string_view fields[5];
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        size_t tab = whole.find('\t', start);
        if (tab == std::string_view::npos)
            return false;
        fields[i] = whole.substr(start, tab - start);
        start = tab + 1;
    }
    fields[4] = whole.substr(start);
    ArchiveIndexEntry out;
    if (!parseU64(fields[0], out.offset) || !parseU64(fields[1], out.mtime) || !parseU64(fields[2], out.size) ||
        !parseU64(fields[3], out.flags) || !unescapePath(fields[4], out.path) || out.path.empty())
        return false;
    e = std::move(out);
    return true;
}

// ---- the store ----

ArchiveStore::ArchiveStore(std::string directory) : m_dir(std::move(directory))
{
    while (m_dir.size() > 1 && m_dir.back() == '/')
        m_dir.pop_back();
}

std::string ArchiveStore::defaultDirectory()
{
    std::string dir;
    if (ZBPlatformInfo::getString("ArchiveStore", "dSTOREDIR", dir) && !dir.empty())
        return dir;
    return ZBPI_Base::getBaseDirectory() + "/store";
}

std::string ArchiveStore::catalogPath() const { return m_dir + "/catalog.json"; }

std::string ArchiveStore::archiveFilePath(uint64_t id) const
{
    return m_dir + "/afiles/" + std::to_string(id) + ".pl";
}

std::string ArchiveStore::indexPath(uint64_t id) const
{
    return m_dir + "/afiles/" + std::to_string(id) + ".idx";
}

CYbError ArchiveStore::prepare() const
{
    if (!ZBPI_Base::createDirectories(m_dir + "/afiles"))
        return FXErrorUtil::ErrorErrNo(FXLOC, errno ? errno : EACCES, "cannot create the store directory [%s]",
                                       m_dir.c_str());
    return CYbError::Success();
}

CYbError ArchiveStore::readCatalog(std::vector<ArchiveCatalogEntry>& entries) const
{
    entries.clear();
    std::string text;
    bool missing = false;
    CYbError err = readWhole(catalogPath(), kMaxCatalogueBytes, text, missing);
    if (missing)
        return CYbError::Success();
    if (err.IsError())
        return err.Push(FXLOC);
    return parseCatalog(catalogPath(), text, entries);
}

CYbError ArchiveStore::findEntry(uint64_t id, ArchiveCatalogEntry& entry) const
{
    std::vector<ArchiveCatalogEntry> entries;
    CYbError err = readCatalog(entries);
    if (err.IsError())
        return err.Push(FXLOC);
    for (const auto& e : entries) {
        if (e.id == id) {
            entry = e;
            return CYbError::Success();
        }
    }
    return FXErrorUtil::ErrorErrNo(FXLOC, ENOENT, "archive file %" PRIu64 " is not in the catalogue of [%s]", id,
                                   m_dir.c_str());
}

namespace {

// Every writer of the catalogue holds its lock while its temporary file
// exists, so one found by the holder of the lock was left by a writer that
// died: it goes.
void removeStaleTemporaries(const std::string& path)
{
    const std::string dir = directoryOf(path);
    const std::string prefix = path.substr(path.rfind('/') + 1) + ".tmp.";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return;
    std::vector<std::string> stale;
    while (struct dirent* e = ::readdir(d))
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
            stale.emplace_back(e->d_name);
    ::closedir(d);
    for (const std::string& name : stale)
        ::unlinkat(AT_FDCWD, (dir + "/" + name).c_str(), 0);
}

// Replaces the catalogue with these entries: a temporary file of its own,
// synced, renamed over the catalogue, the directory synced, so that a crash
// leaves the old catalogue or the new one, never half of one.
CYbError writeCatalogue(const std::string& path, std::vector<ArchiveCatalogEntry> entries)
{
    std::sort(entries.begin(), entries.end(),
              [](const ArchiveCatalogEntry& a, const ArchiveCatalogEntry& b) { return a.id < b.id; });
    nlohmann::json doc = {{"version", 1}, {"archives", nlohmann::json::array()}};
    for (const auto& e : entries)
        doc["archives"].push_back(toJson(e));
    // Names are written as they are; a name that is not UTF-8 is replaced
    // rather than ending the program.
    const std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    removeStaleTemporaries(path);
    std::string tmp;
    int fd = FsrCreateTemporaryBeside(path, 0640, tmp);
    if (fd < 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot create a temporary file beside [%s]", path.c_str());
    bool ok = FsrWriteAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    int saved = errno;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = ok ? errno : saved;
        ::unlink(tmp.c_str());
        return FXErrorUtil::ErrorErrNo(FXLOC, e, "cannot replace [%s]", path.c_str());
    }
    // The new catalogue is in place; a directory that cannot be synced
    // leaves only its durability in doubt, and failing now would report a
    // change that was made as one that was not.
    if (!syncDirectory(directoryOf(path)))
        FSR_LOG(-1, "Cannot sync the directory of [%s]: %s", path.c_str(), std::strerror(errno));
    return CYbError::Success();
}

// An update of the catalogue: the store prepared, its lock taken for as long
// as `lock` lives, and the catalogue as it stands under that lock.
CYbError lockAndReadCatalogue(const ArchiveStore& store, const std::string& dir, std::optional<CatalogueLock>& lock,
                              std::vector<ArchiveCatalogEntry>& entries)
{
    CYbError err = store.prepare();
    if (err.IsError())
        return err.Push(FXLOC);
    lock.emplace(dir + "/catalog.lock");
    if (lock->error().IsError())
        return lock->error();
    err = store.readCatalog(entries);
    if (err.IsError())
        return err.Push(FXLOC);
    return CYbError::Success();
}

}  // namespace

CYbError ArchiveStore::putEntry(const ArchiveCatalogEntry& entry) const
{
    std::optional<CatalogueLock> lock;
    std::vector<ArchiveCatalogEntry> entries;
    CYbError err = lockAndReadCatalogue(*this, m_dir, lock, entries);
    if (err.IsError())
        return err;
    bool replaced = false;
    for (auto& e : entries) {
        if (e.id == entry.id) {
            e = entry;
            replaced = true;
        }
    }
    if (!replaced)
        entries.push_back(entry);
    return writeCatalogue(catalogPath(), std::move(entries));
}

CYbError ArchiveStore::addArchive(const ArchiveCatalogEntry& entry, const std::string& archiveTmp,
                                  const std::string& indexTmp, bool replace) const
{
    std::optional<CatalogueLock> lock;
    std::vector<ArchiveCatalogEntry> entries;
    CYbError err = lockAndReadCatalogue(*this, m_dir, lock, entries);
    if (err.IsError())
        return err;
    auto old = std::find_if(entries.begin(), entries.end(),
                            [&](const ArchiveCatalogEntry& e) { return e.id == entry.id; });
    std::vector<ArchiveCatalogEntry> before;
    if (old != entries.end()) {
        if (!replace)
            return FXErrorUtil::ErrorInt(FXLOC, EEXIST, "archive file %" PRIu64 " is already in the store [%s]",
                                         entry.id, m_dir.c_str());
        // The old entry goes first: between the renames below the files are
        // half old and half new, and no reader may find them listed then.
        before = entries;
        entries.erase(old);
        err = writeCatalogue(catalogPath(), entries);
        if (err.IsError())
            return err.Push(FXLOC);
    }
    // Files renamed into place but never listed are removed again: a failed
    // add leaves no archive behind.
    const std::string afile = archiveFilePath(entry.id);
    const std::string index = indexPath(entry.id);
    auto undo = [&](CYbError failure, bool indexRenamed) {
        ::unlink(afile.c_str());
        if (indexRenamed)
            ::unlink(index.c_str());
        return failure;
    };
    if (::rename(archiveTmp.c_str(), afile.c_str()) != 0) {
        err = FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot rename [%s] to [%s]", archiveTmp.c_str(), afile.c_str());
        // Nothing of a replaced archive was touched yet: it is listed again.
        if (!before.empty())
            writeCatalogue(catalogPath(), std::move(before));
        return err;
    }
    if (::rename(indexTmp.c_str(), index.c_str()) != 0)
        return undo(FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot rename [%s] to [%s]", indexTmp.c_str(),
                                            index.c_str()),
                    false);
    if (!syncDirectory(m_dir + "/afiles"))
        return undo(FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot sync [%s/afiles]", m_dir.c_str()), true);
    entries.push_back(entry);
    err = writeCatalogue(catalogPath(), std::move(entries));
    if (err.IsError())
        return undo(err.Push(FXLOC), true);
    return CYbError::Success();
}

CYbError ArchiveStore::readIndex(uint64_t id, std::vector<ArchiveIndexEntry>& entries) const
{
    entries.clear();
    CYbError err = scanIndex(id, [&entries](ArchiveIndexEntry& e) { entries.push_back(std::move(e)); });
    if (err.IsError())
        entries.clear();
    return err;
}

CYbError ArchiveStore::scanIndex(uint64_t id, const std::function<void(ArchiveIndexEntry&)>& visit) const
{
    return scanIndexFile(indexPath(id), visit);
}

CYbError ArchiveStore::countIndexEntries(uint64_t id, uint64_t& count) const
{
    count = 0;
    int fd = openStoreFile(indexPath(id));
    if (fd < 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot read index [%s]", indexPath(id).c_str());
    std::vector<char> chunk(kReadWindow);
    char last = '\n';
    for (;;) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return FXErrorUtil::ErrorErrNo(FXLOC, e, "cannot read index [%s]", indexPath(id).c_str());
        }
        if (n == 0)
            break;
        // A line counts when it ends and is not empty.
        const char* p = chunk.data();
        const char* end = p + n;
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            if (nl == nullptr) {
                last = end[-1];
                p = end;
                break;
            }
            if (nl != p || last != '\n')
                ++count;
            last = '\n';
            p = nl + 1;
        }
    }
    ::close(fd);
    if (last != '\n')
        ++count; // a last line without its newline
    return CYbError::Success();
}
