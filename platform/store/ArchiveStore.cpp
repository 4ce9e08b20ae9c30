#include "platform/store/ArchiveStore.h"

#include "common/Crc32.h"
#include "common/FdText.h"
#include "common/KJFileHeader.h"
#include "common/FsrMessageCodes.h"
#include "common/FsrRecords.h"
#include "common/PipelineBuffer.h"
#include "platform/messaging/CZbNetwork.h"
#include "platform/records/LogWriter.h"
#include "platform/records/OwnJson.h"
#include "platform/records/ZBPlatformInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

// The hard-link bits of a pre-header payload (0 when it is too short): a
// group start is followed, after its first item's end, by its members.
uint32_t linkFlagsOf(const unsigned char* payload, uint32_t length)
{
    if (length < 4)
        return 0;
    const uint32_t flags = (static_cast<uint32_t>(payload[0]) << 24) | (static_cast<uint32_t>(payload[1]) << 16) |
                           (static_cast<uint32_t>(payload[2]) << 8) | payload[3];
    return flags & (FSR_PREHDR_NEW_LINK_GROUP | FSR_PREHDR_HARDLINK_NAME | FSR_PREHDR_STUB_COPY);
}

bool isGroupStart(uint32_t linkFlags)
{
    return (linkFlags & FSR_PREHDR_NEW_LINK_GROUP) &&
           (linkFlags & (FSR_PREHDR_HARDLINK_NAME | FSR_PREHDR_STUB_COPY));
}

bool isGroupMember(uint32_t linkFlags)
{
    return linkFlags == FSR_PREHDR_HARDLINK_NAME || linkFlags == FSR_PREHDR_STUB_COPY;
}

// A buffer that fails its own checks, or is cut off by the end of the file:
// damage that costs the item it belongs to. Anything else (an I/O error, a
// refused request) ends the stream.
bool isDamage(ArchiveReadResult r)
{
    switch (r) {
    case ArchiveReadResult::Truncated:
    case ArchiveReadResult::BadMagic:
    case ArchiveReadResult::BadLength:
    case ArchiveReadResult::BeyondEnd:
    case ArchiveReadResult::BadChecksum: return true;
    default: return false;
    }
}

uint32_t be32At(const unsigned char* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Whether an item begins with a buffer of this type and these hard-link bits:
// its pre-header, or its file header; a group's further path belongs to the
// group before it.
bool startsItem(uint32_t type, uint32_t linkFlags)
{
    return type == PL_FS_HDR || (type == PL_FS_PREHDR && !isGroupMember(linkFlags));
}

constexpr size_t kWriteBuffer = 1024 * 1024;
constexpr size_t kReadWindow = 1024 * 1024;
// What the restore head may hold read ahead of the session.
constexpr size_t kReadAheadBytes = 8 * 1024 * 1024;
constexpr size_t kReadAheadBuffers = 1024;
// What the session takes from the read-ahead at once, at most.
constexpr size_t kTakenBuffers = kReadAheadBuffers / 4;
constexpr size_t kTakenBytes = kReadAheadBytes / 4;
// Buffers of their own kept for reuse (what they may hold in all), and the
// largest one worth keeping: a large buffer newly mapped and faulted in
// costs more than reading it.
constexpr size_t kSpareCapacity = 2 * 1024 * 1024;
constexpr size_t kSpareBytes = 2 * kSpareCapacity;
// The restore head's ring: what is read ahead, what the session took and
// has not given back, and a read window to spare; buffers larger than an
// eighth of it have buffers of their own.
constexpr size_t kRingBytes = 16 * 1024 * 1024;
constexpr size_t kRingLargest = kRingBytes / 8;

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

// Opens a file of the store for reading: never blocks on a FIFO standing at
// its name, and refuses anything but a regular file. -1 with errno set.
int openStoreFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    int e = 0;
    if (::fstat(fd, &st) != 0)
        e = errno;
    else if (!S_ISREG(st.st_mode))
        e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (e != 0) {
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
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

int FsrCreateTemporaryBeside(const std::string& path, mode_t mode, std::string& tmpPath)
{
    // The process id keeps writers of other processes apart, the counter
    // those of this one; a name left by a crashed writer is stepped over.
    static std::atomic<uint64_t> counter{0};
    const std::string base = path + ".tmp." + std::to_string(::getpid()) + ".";
    for (int attempt = 0; attempt < 1000; ++attempt) {
        tmpPath = base + std::to_string(counter++);
        int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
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

namespace {

// The entries of the index file at path, one at a time (see scanIndex).
CYbError scanIndexFile(const std::string& path, const std::function<void(ArchiveIndexEntry&)>& visit)
{
    int fd = openStoreFile(path);
    if (fd < 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot read index [%s]", path.c_str());
    std::vector<char> chunk(kReadWindow);
    std::string line;
    size_t number = 0;
    auto take = [&]() -> bool {
        ++number;
        if (line.empty())
            return true;
        ArchiveIndexEntry e;
        if (!FsrParseIndexLine(line, e))
            return false;
        visit(e);
        line.clear();
        return true;
    };
    auto malformed = [&] {
        ::close(fd);
        return FXErrorUtil::ErrorInt(FXLOC, EINVAL, "line %zu of index [%s] is malformed", number, path.c_str());
    };
    for (;;) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return FXErrorUtil::ErrorErrNo(FXLOC, e, "cannot read index [%s]", path.c_str());
        }
        if (n == 0)
            break;
        const char* p = chunk.data();
        const char* end = p + n;
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            if (nl == nullptr) {
                line.append(p, end);
                break;
            }
            line.append(p, nl);
            if (!take())
                return malformed();
            p = nl + 1;
        }
    }
    ::close(fd);
    if (!line.empty() && !take())
        return malformed();
    return CYbError::Success();
}

}  // namespace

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

const char* FsrArchiveReadResultName(ArchiveReadResult r)
{
    switch (r) {
    case ArchiveReadResult::Ok: return "ok";
    case ArchiveReadResult::End: return "end of archive file";
    case ArchiveReadResult::Truncated: return "buffer header cut short";
    case ArchiveReadResult::BadMagic: return "bad buffer magic";
    case ArchiveReadResult::BadLength: return "bad payload length";
    case ArchiveReadResult::BeyondEnd: return "payload runs past the end of the file";
    case ArchiveReadResult::BadChecksum: return "payload checksum mismatch";
    case ArchiveReadResult::IoError: return "I/O error";
    case ArchiveReadResult::TooManyRequests: return "too many requests waiting";
    }
    return "?";
}

// ---- writer ----

ArchiveFileWriter::~ArchiveFileWriter() { abandon(); }

CYbError ArchiveFileWriter::create(const std::string& path)
{
    abandon();
    m_path = path;
    m_fd = FsrCreateTemporaryBeside(path, 0640, m_tmpPath);
    if (m_fd < 0) {
        int e = errno;
        m_tmpPath.clear();
        return FXErrorUtil::ErrorErrNo(FXLOC, e, "cannot create a temporary file beside [%s]", path.c_str());
    }
    m_buf.resize(kWriteBuffer);
    m_used = 0;
    m_offset = 0;
    return CYbError::Success();
}

CYbError ArchiveFileWriter::flush()
{
    if (m_used > 0 && !FsrWriteAll(m_fd, m_buf.data(), m_used))
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "write to [%s] failed", m_tmpPath.c_str());
    m_used = 0;
    return CYbError::Success();
}

CYbError ArchiveFileWriter::append(uint32_t type, const void* payload, uint32_t length)
{
    if (m_fd < 0)
        return FXErrorUtil::ErrorInt(FXLOC, EBADF, "archive file is not open for writing");
    if (length > PL_MAX_PAYLOAD)
        return FXErrorUtil::ErrorInt(FXLOC, EINVAL, "payload of %u bytes is larger than a buffer may be", length);
    unsigned char header[PL_BUFFER_HEADER_SIZE];
    FsrBuildPipelineHeader(header, type, payload, length);
    const size_t total = PL_BUFFER_HEADER_SIZE + static_cast<size_t>(length);
    if (m_used + total > m_buf.size()) {
        CYbError err = flush();
        if (err.IsError())
            return err.Push(FXLOC);
    }
    if (total <= m_buf.size()) {
        std::memcpy(m_buf.data() + m_used, header, PL_BUFFER_HEADER_SIZE);
        if (length)
            std::memcpy(m_buf.data() + m_used + PL_BUFFER_HEADER_SIZE, payload, length);
        m_used += total;
    } else if (!FsrWriteAll(m_fd, header, sizeof header) || !FsrWriteAll(m_fd, payload, length)) {
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "write to [%s] failed", m_tmpPath.c_str());
    }
    m_offset += total;
    return CYbError::Success();
}

CYbError ArchiveFileWriter::finish()
{
    if (m_fd < 0)
        return FXErrorUtil::ErrorInt(FXLOC, EBADF, "archive file is not open for writing");
    CYbError err = flush();
    if (err.IsError())
        return err.Push(FXLOC);
    if (::fsync(m_fd) != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "fsync of [%s] failed", m_tmpPath.c_str());
    ::close(m_fd);
    m_fd = -1;
    return CYbError::Success();
}

CYbError ArchiveFileWriter::commit()
{
    CYbError err = finish();
    if (err.IsError())
        return err.Push(FXLOC);
    if (::rename(m_tmpPath.c_str(), m_path.c_str()) != 0) {
        int e = errno;
        ::unlink(m_tmpPath.c_str());
        return FXErrorUtil::ErrorErrNo(FXLOC, e, "cannot rename [%s]", m_tmpPath.c_str());
    }
    m_tmpPath.clear();
    return CYbError::Success();
}

void ArchiveFileWriter::abandon()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_tmpPath.empty()) {
        ::unlink(m_tmpPath.c_str());
        m_tmpPath.clear();
    }
}

// ---- reader ----

ArchiveFileReader::~ArchiveFileReader() { close(); }

CYbError ArchiveFileReader::open(const std::string& path)
{
    close();
    // Without blocking: a FIFO standing at the name is refused, not waited on.
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (m_fd < 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot open archive file [%s]", path.c_str());
    struct stat st;
    int e = 0;
    if (::fstat(m_fd, &st) != 0)
        e = errno;
    else if (!S_ISREG(st.st_mode))
        e = EINVAL;
    if (e != 0) {
        close();
        return FXErrorUtil::ErrorErrNo(FXLOC, e, "[%s] is not a readable archive file", path.c_str());
    }
    m_size = static_cast<uint64_t>(st.st_size);
    m_window.resize(kReadWindow);
    m_winStart = 0;
    m_winLen = 0;
    return CYbError::Success();
}

void ArchiveFileReader::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_size = 0;
    m_winLen = 0;
    std::vector<unsigned char>().swap(m_window);
}

size_t ArchiveFileReader::readRaw(uint64_t offset, unsigned char* dst, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(m_fd, dst + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (r == 0)
            break;
        done += static_cast<size_t>(r);
    }
    return done;
}

bool ArchiveFileReader::readSpan(uint64_t offset, unsigned char* dst, size_t n)
{
    // What the window holds of the span is taken from it and only the rest
    // is read: a buffer larger than the window is not read twice.
    if (offset >= m_winStart && offset < m_winStart + m_winLen) {
        const size_t have = static_cast<size_t>(std::min<uint64_t>(n, m_winStart + m_winLen - offset));
        std::memcpy(dst, m_window.data() + (offset - m_winStart), have);
        if (have == n)
            return true;
        offset += have;
        dst += have;
        n -= have;
    }
    if (n >= m_window.size() / 2)
        return readRaw(offset, dst, n) == n;
    m_winStart = offset;
    m_winLen = readRaw(offset, m_window.data(), m_window.size());
    if (m_winLen < n)
        return false;
    std::memcpy(dst, m_window.data(), n);
    return true;
}

ArchiveReadResult ArchiveFileReader::headerRoomAt(uint64_t offset) const
{
    if (m_fd < 0)
        return ArchiveReadResult::IoError;
    if (offset >= m_size)
        return ArchiveReadResult::End;
    if (m_size - offset < PL_BUFFER_HEADER_SIZE)
        return ArchiveReadResult::Truncated;
    return ArchiveReadResult::Ok;
}

ArchiveReadResult ArchiveFileReader::checkHeader(uint64_t offset, const unsigned char* header, uint32_t& type,
                                                 uint32_t& length) const
{
    switch (FsrParsePipelineHeader(header, &type, &length)) {
    case PlHeaderCheck::Ok: break;
    case PlHeaderCheck::BadMagic: return ArchiveReadResult::BadMagic;
    case PlHeaderCheck::BadLength: return ArchiveReadResult::BadLength;
    case PlHeaderCheck::BadChecksum: return ArchiveReadResult::BadChecksum;
    }
    if (m_size - offset - PL_BUFFER_HEADER_SIZE < length)
        return ArchiveReadResult::BeyondEnd;
    return ArchiveReadResult::Ok;
}

ArchiveReadResult ArchiveFileReader::headerAt(uint64_t offset, uint32_t& type, uint32_t& length)
{
    const ArchiveReadResult room = headerRoomAt(offset);
    if (room != ArchiveReadResult::Ok)
        return room;
    unsigned char header[PL_BUFFER_HEADER_SIZE];
    if (!readSpan(offset, header, sizeof header))
        return ArchiveReadResult::IoError;
    return checkHeader(offset, header, type, length);
}

ArchiveReadResult ArchiveFileReader::readAt(uint64_t offset, std::vector<unsigned char>& out, uint32_t& type,
                                           uint32_t& length, bool verify)
{
    return readInto(offset, out, type, length, verify);
}

ArchiveReadResult ArchiveFileReader::readAt(uint64_t offset, ArchiveBytes& out, uint32_t& type, uint32_t& length,
                                           bool verify)
{
    return readInto(offset, out, type, length, verify);
}

template <typename Bytes>
ArchiveReadResult ArchiveFileReader::readInto(uint64_t offset, Bytes& out, uint32_t& type, uint32_t& length,
                                             bool verify)
{
    uint32_t t = 0, len = 0;
    ArchiveReadResult r = headerAt(offset, t, len);
    if (r != ArchiveReadResult::Ok)
        return r;
    // Cleared first: a buffer that grows need not carry its old bytes over.
    out.clear();
    out.resize(PL_BUFFER_HEADER_SIZE + static_cast<size_t>(len));
    if (!readSpan(offset, out.data(), out.size()))
        return ArchiveReadResult::IoError;
    if (verify && !FsrPipelinePayloadMatches(out.data(), out.data() + PL_BUFFER_HEADER_SIZE, len))
        return ArchiveReadResult::BadChecksum;
    type = t;
    length = len;
    return ArchiveReadResult::Ok;
}

// ---- restore head ----

namespace {
std::atomic<uint64_t> g_headsSought{0};
std::atomic<uint64_t> g_headsBytesRead{0};
// Under the address checker each buffer has an allocation of its own, so
// that a read past its end meets a redzone, not the next buffer in the ring.
#if defined(__SANITIZE_ADDRESS__)
std::atomic<bool> g_ringViews{false};
#else
std::atomic<bool> g_ringViews{true};
#endif
}  // namespace

void ArchiveRestoreHead::setRingViews(bool on) { g_ringViews.store(on); }
bool ArchiveRestoreHead::ringViews() { return g_ringViews.load(); }

uint64_t ArchiveRestoreHead::processItemsSought() { return g_headsSought.load(); }
uint64_t ArchiveRestoreHead::processBytesRead() { return g_headsBytesRead.load(); }

std::unique_ptr<ArchiveRestoreHead> ArchiveRestoreHead::start(const std::string& archivePath,
                                                              const Identity& identity,
                                                              const std::string& headName, CYbError& error,
                                                              size_t maxQueued)
{
    std::unique_ptr<ArchiveRestoreHead> head(new ArchiveRestoreHead());
    head->m_maxQueued = std::max<size_t>(maxQueued, 1);
    error = head->m_reader.open(archivePath);
    if (error.IsError()) {
        error.Push(FXLOC);
        return nullptr;
    }
    head->m_id = identity;
    head->m_headName = headName;
    // The store keeps an archive file's index beside it (<id>.pl, <id>.idx).
    if (archivePath.size() > 3 && archivePath.compare(archivePath.size() - 3, 3, ".pl") == 0)
        head->m_indexPath = archivePath.substr(0, archivePath.size() - 3) + ".idx";
    head->m_ringViews = g_ringViews.load();
    auto [session, own] = CZbNetwork::inProcessPair();
    head->m_sessionConn = std::move(session);
    head->m_headConn = std::move(own);
    head->m_queue.push_back({Kind::HeadName, 0});
    try {
        head->m_thread = std::thread([h = head.get()] { h->run(); });
        head->m_reading = std::thread([h = head.get()] { h->readAhead(); });
    } catch (const std::exception& e) {
        error = FXErrorUtil::ErrorErrNo(FXLOC, EAGAIN, "cannot start the restore head: %s", e.what());
        head->shutdown();
        return nullptr;
    }
    error = CYbError::Success();
    return head;
}

ArchiveRestoreHead::~ArchiveRestoreHead() { shutdown(); }

void ArchiveRestoreHead::shutdown()
{
    stop();
    m_shutdown = true;
    if (m_headConn)
        m_headConn->shutdown();
    if (m_thread.joinable())
        m_thread.join();
    if (m_reading.joinable())
        m_reading.join();
    // Nothing is served after a stop: what was queued or read ahead is
    // freed. The buffer out with the session (m_slot) stays until its next
    // read.
    std::lock_guard<std::mutex> g(m_mu);
    std::deque<Instruction>().swap(m_queue);
    std::deque<Ready>().swap(m_ready);
    m_readyBytes = 0;
    std::vector<ArchiveBytes>().swap(m_spare);
    m_spareBytes = 0;
    std::unordered_set<uint64_t>().swap(m_delivered);
    m_reader.close();
}

void ArchiveRestoreHead::stop()
{
    std::lock_guard<std::mutex> g(m_mu);
    m_stopped = true;
    m_stopSeen.store(true, std::memory_order_release);
    m_cv.notify_all();
    m_readyCv.notify_all();
}

bool ArchiveRestoreHead::isRunning() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return !m_stopped && !m_closed && !m_failed;
}

void ArchiveRestoreHead::push(Instruction ins, uint64_t code)
{
    std::lock_guard<std::mutex> g(m_mu);
    if (!admitLocked(1, code))
        return;
    m_queue.push_back(ins);
    m_cv.notify_all();
}

bool ArchiveRestoreHead::admitLocked(size_t n, uint64_t code)
{
    if (m_refused)
        return false;
    if (n <= m_maxQueued && m_queue.size() <= m_maxQueued - n)
        return true;
    // Refused in stream order: what is queued is served, then the reads fail.
    FSR_LOG(-1, "Restore head: %s would put %zu more instructions behind the %zu waiting (at most %zu may wait); "
            "refusing it and ending the stream",
            ZBS_PRIM_STRING(code), n, m_queue.size(), m_maxQueued);
    m_refused = true;
    m_queue.push_back({Kind::Refused, 0});
    m_cv.notify_all();
    return false;
}

void ArchiveRestoreHead::run()
{
    while (!m_shutdown) {
        uint64_t code = 0;
        zbsDatabuf_v2 buf;
        bool timedOut = false;
        CYbError err = m_headConn->ReceiveXDRMessage(&code, &buf, nullptr, 0, 1, timedOut);
        if (err.IsError()) {
            if (timedOut)
                continue;
            if (m_headConn->isBroken()) {
                if (!m_shutdown)
                    FSR_LOG(0, "Restore head: the session's connection ended; stopping the stream");
                stop();
                return;
            }
            FSR_LOG(-1, "Restore head: refusing a message: %s", err.AsString(eErrorOutputOneLine).c_str());
            continue;
        }
        m_received++;
        handle(code, buf.getDataBuffer(), buf.getValidLen());
        m_headConn->FreeReceivedMessage(code, &buf);
    }
}

void ArchiveRestoreHead::handle(uint64_t code, void* record, size_t length)
{
    switch (code) {
    case FSR_MSG_OPEN_ARCHIVE: {
        const FSROpenArchive* open = length >= sizeof(FSROpenArchive) ? static_cast<FSROpenArchive*>(record) : nullptr;
        FSR_LOG(2, "Restore head: archive %llu opened", open ? static_cast<unsigned long long>(open->archiveId) : 0ULL);
        break;
    }
    case FSR_MSG_READ_ALL:
        push({Kind::ReadAll, 0}, code);
        break;
    case FSR_MSG_SEEK_TO_OFFSET: {
        const FSRSeekArchiveArray* seeks =
            length >= sizeof(FSRSeekArchiveArray) ? static_cast<FSRSeekArchiveArray*>(record) : nullptr;
        if (seeks == nullptr || (seeks->count > 0 && seeks->entries == nullptr)) {
            FSR_LOG(-1, "Restore head: seek message without its entries");
            break;
        }
        std::lock_guard<std::mutex> g(m_mu);
        if (!admitLocked(seeks->count, code))
            break;
        for (uint32_t i = 0; i < seeks->count; ++i)
            m_queue.push_back({Kind::Seek, seeks->entries[i].offset});
        m_cv.notify_all();
        break;
    }
    case FSR_MSG_PROBE_RST_HEAD: {
        const FSRProbeRstHead* probe =
            length >= sizeof(FSRProbeRstHead) ? static_cast<FSRProbeRstHead*>(record) : nullptr;
        push({Kind::Marker, probe ? static_cast<uint64_t>(probe->numSeekMsgs) : 0}, code);
        break;
    }
    case FSR_MSG_CLOSE_ARCHIVE:
        push({Kind::Close, 0}, code);
        break;
    case FSR_MSG_STOP:
    case FSR_MSG_RESTORE_END:
        FSR_LOG(0, "Restore head: %s ends the stream", ZBS_PRIM_STRING(code));
        stop();
        break;
    case FSR_MSG_KEEPALIVE:
        FSR_LOG(4, "Restore head: keep-alive");
        break;
    default:
        FSR_LOG(2, "Restore head: nothing to do for %s", ZBS_PRIM_STRING(code));
        break;
    }
}

void ArchiveRestoreHead::synth(ArchiveBytes& out, uint32_t type, const void* payload, uint32_t length)
{
    out.resize(PL_BUFFER_HEADER_SIZE + length);
    if (length)
        std::memcpy(out.data() + PL_BUFFER_HEADER_SIZE, payload, length);
    FsrBuildPipelineHeader(out.data(), type, out.data() + PL_BUFFER_HEADER_SIZE, length);
}

ArchiveRestoreHead::Step ArchiveRestoreHead::produce(Ready& ready)
{
    ArchiveBytes& out = ready.data;
    uint32_t* type = &ready.type;
    uint32_t* length = &ready.length;
    int* error = &ready.error;
    bool* closes = &ready.closes;
    auto failWith = [&](ArchiveReadResult r, uint64_t at) {
        FSR_LOG(-1, "Restore head: cannot read the buffer at offset %llu: %s", static_cast<unsigned long long>(at),
                FsrArchiveReadResultName(r));
        *error = static_cast<int>(r);
        return Step::Failed;
    };
    switch (m_current.kind) {
    case Kind::HeadName: {
        synth(out, PL_RESTORE_HEAD_NAME, m_headName.c_str(), static_cast<uint32_t>(m_headName.size() + 1));
        *type = PL_RESTORE_HEAD_NAME;
        *length = static_cast<uint32_t>(m_headName.size() + 1);
        m_busy = false;
        return Step::Delivered;
    }
    case Kind::Marker: {
        unsigned char payload[PL_PROBE_REPLY_PAYLOAD_SIZE];
        FsrBuildProbeReplyPayload(m_current.value, 1, payload);
        synth(out, PL_FS_PROBE_REPLY, payload, sizeof payload);
        *type = PL_FS_PROBE_REPLY;
        *length = sizeof payload;
        m_busy = false;
        return Step::Delivered;
    }
    case Kind::Refused:
        *error = static_cast<int>(ArchiveReadResult::TooManyRequests);
        return Step::Failed;
    case Kind::Close: {
        synth(out, PL_FS_CLOSE_AFILE, nullptr, 0);
        *type = PL_FS_CLOSE_AFILE;
        *length = 0;
        *closes = true;
        m_busy = false;
        return Step::Delivered;
    }
    case Kind::ReadAll: {
        uint32_t t = 0, len = 0;
        ArchiveReadResult r = readNext(m_cursor, ready, t, len);
        if (r == ArchiveReadResult::End) {
            m_busy = false;
            return Step::Finished;
        }
        if (r != ArchiveReadResult::Ok)
            return isDamage(r) ? damagedItem(ready, m_cursor, r) : failWith(r, m_cursor);
        m_cursor += PL_BUFFER_HEADER_SIZE + static_cast<uint64_t>(len);
        countRead(len);
        const uint32_t linkFlags = t == PL_FS_PREHDR ? linkFlagsOf(ready.bytes() + PL_BUFFER_HEADER_SIZE, len) : 0;
        if (t == PL_FS_EOF || t == PL_FS_BAD_FILE) {
            m_inItemData = false;
            // An index group's further paths follow its first item's end.
            m_groupMembers = m_opensGroup;
            m_opensGroup = false;
        } else if (!(m_groupMembers && t == PL_FS_PREHDR && isGroupMember(linkFlags))) {
            m_groupMembers = false;
            if (t == PL_FS_HDR)
                m_inItemData = true;
            else if (t == PL_FS_PREHDR)
                m_opensGroup = isGroupStart(linkFlags);
        }
        *type = t;
        *length = len;
        return Step::Delivered;
    }
    case Kind::Seek: {
        if (m_groupMembers) {
            // After an index group's first item: its member pre-headers
            // belong to the seek; anything else begins another item.
            uint32_t t = 0, len = 0;
            const ArchiveReadResult r = readNext(m_cursor, ready, t, len);
            if (isDamage(r) && !startsAnotherItem(m_cursor))
                return damagedItem(ready, m_cursor, r);
            if (r != ArchiveReadResult::Ok || t != PL_FS_PREHDR ||
                !isGroupMember(linkFlagsOf(ready.bytes() + PL_BUFFER_HEADER_SIZE, len))) {
                // What was read begins the next item: it is read again for it.
                unreadLast(ready);
                m_groupMembers = false;
                m_busy = false;
                return Step::Finished;
            }
            m_cursor += PL_BUFFER_HEADER_SIZE + static_cast<uint64_t>(len);
            countRead(len);
            *type = t;
            *length = len;
            return Step::Delivered;
        }
        if (!m_itemStarted) {
            if (m_delivered.count(m_current.value)) {
                m_busy = false;
                return Step::Finished;
            }
            if (m_current.value >= m_reader.size()) {
                // Nothing of the archive lies there: the item fails, not the stream.
                readErrorBuffer(ready, m_current.value, ENXIO);
                m_busy = false;
                return Step::Delivered;
            }
        }
        uint32_t t = 0, len = 0;
        ArchiveReadResult r = readNext(m_cursor, ready, t, len);
        if (r == ArchiveReadResult::End)
            r = ArchiveReadResult::Truncated;  // an item cut off by the end of the file
        if (r != ArchiveReadResult::Ok)
            return isDamage(r) ? damagedItem(ready, m_cursor, r) : failWith(r, m_cursor);
        if (!m_itemStarted && t != PL_FS_HDR && t != PL_FS_PREHDR) {
            // What the index points to is no item's start: the item cannot be
            // delivered, as if its first buffer were damaged.
            FSR_LOG(-1, "Restore head: no item starts at offset %llu (a %s buffer lies there)",
                    static_cast<unsigned long long>(m_cursor), FsrPipelineBufferTypeName(t));
            return damagedItem(ready, m_cursor, ArchiveReadResult::BadMagic);
        }
        if (!m_itemStarted) {
            m_itemStarted = true;
            m_delivered.insert(m_current.value);
            m_sought.fetch_add(1, std::memory_order_relaxed);
            g_headsSought.fetch_add(1, std::memory_order_relaxed);
            m_opensGroup = t == PL_FS_PREHDR && isGroupStart(linkFlagsOf(ready.bytes() + PL_BUFFER_HEADER_SIZE, len));
        }
        m_cursor += PL_BUFFER_HEADER_SIZE + static_cast<uint64_t>(len);
        countRead(len);
        if (t == PL_FS_EOF || t == PL_FS_BAD_FILE) {
            m_groupMembers = m_opensGroup;
            m_busy = m_opensGroup;
        }
        *type = t;
        *length = len;
        return Step::Delivered;
    }
    }
    return Step::Finished;
}

// The restore head reads the archive into a ring, and hands out the buffers
// that lie in it as they stand there: the session gives them back in the
// order they were served, so the ring is freed from its oldest end. A
// buffer too large for the ring, or one met while the ring is full, is read
// into a buffer of its own.
ArchiveRestoreHead::RingFill ArchiveRestoreHead::ringFill(size_t need)
{
    const size_t have = static_cast<size_t>(m_ringRead - m_ringParse);
    if (have >= need)
        return RingFill::Held;
    if (need > kRingLargest)
        return RingFill::NoRoom;
    if (m_ring.data() == nullptr && !m_ring.map(kRingBytes))
        return RingFill::NoRoom;
    size_t index = static_cast<size_t>(m_ringParse % kRingBytes);
    if (index + need > kRingBytes) {
        // Not whole before the ring's end: what is held moves to its start.
        const uint64_t next = m_ringParse - index + kRingBytes;
        if (next + need > m_ringReleasedSeen + kRingBytes)
            return RingFill::NoRoom;
        std::memmove(m_ring.data(), m_ring.data() + index, have);
        m_ringParse = next;
        m_ringRead = next + have;
        index = 0;
    }
    const uint64_t lapEnd = m_ringParse - index + kRingBytes;
    const uint64_t limit = std::min(lapEnd, m_ringReleasedSeen + kRingBytes);
    if (m_ringParse + need > limit)
        return RingFill::NoRoom;
    const uint64_t fileAt = m_ringAt + have;
    const uint64_t inFile = m_reader.size() > fileAt ? m_reader.size() - fileAt : 0;
    size_t want = static_cast<size_t>(std::min<uint64_t>(limit - m_ringRead, std::max(need - have, kReadWindow)));
    want = static_cast<size_t>(std::min<uint64_t>(want, inFile));
    const size_t got =
        m_reader.readRaw(fileAt, m_ring.data() + static_cast<size_t>(m_ringRead % kRingBytes), want);
    m_ringRead += got;
    return m_ringRead - m_ringParse >= need ? RingFill::Held : RingFill::Short;
}

ArchiveRestoreHead::RingMemory::~RingMemory()
{
    if (bytes != nullptr)
        ::munmap(bytes, length);
}

bool ArchiveRestoreHead::RingMemory::map(size_t size)
{
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED)
        return false;
    bytes = static_cast<unsigned char*>(p);
    length = size;
    return true;
}

ArchiveReadResult ArchiveRestoreHead::readNext(uint64_t at, Ready& ready, uint32_t& type, uint32_t& length)
{
    ready.view = nullptr;
    m_lastView = false;
    if (!m_ringViews)
        return m_reader.readAt(at, ready.data, type, length);
    const ArchiveReadResult room = m_reader.headerRoomAt(at);
    if (room != ArchiveReadResult::Ok)
        return room;
    // What was read ahead serves a read at or after its start; anything
    // else starts afresh.
    const uint64_t held = m_ringRead - m_ringParse;
    if (at >= m_ringAt && at - m_ringAt < held) {
        m_ringParse += at - m_ringAt;
    } else {
        m_ringParse = m_ringRead;
    }
    m_ringAt = at;
    unsigned char header[PL_BUFFER_HEADER_SIZE];
    RingFill f = ringFill(PL_BUFFER_HEADER_SIZE);
    if (f == RingFill::Held) {
        std::memcpy(header, m_ring.data() + static_cast<size_t>(m_ringParse % kRingBytes), sizeof header);
    } else if (m_reader.readRaw(at, header, sizeof header) != sizeof header) {
        return ArchiveReadResult::IoError;
    }
    uint32_t t = 0, len = 0;
    const ArchiveReadResult checked = m_reader.checkHeader(at, header, t, len);
    if (checked != ArchiveReadResult::Ok)
        return checked;
    const size_t total = PL_BUFFER_HEADER_SIZE + static_cast<size_t>(len);
    const unsigned char* bytes = nullptr;
    f = ringFill(total);
    if (f == RingFill::Short)
        return ArchiveReadResult::IoError;
    if (f == RingFill::Held) {
        unsigned char* view = m_ring.data() + static_cast<size_t>(m_ringParse % kRingBytes);
        ready.view = view;
        ready.viewSize = total;
        ready.ringEnd = m_ringParse + total;
        m_ringParse += total;
        m_lastView = true;
        bytes = view;
    } else {
        // Its own buffer: what the ring holds of it is taken from there.
        const size_t inRing = static_cast<size_t>(std::min<uint64_t>(m_ringRead - m_ringParse, total));
        ready.data.clear();
        ready.data.resize(total);
        std::memcpy(ready.data.data(), header, sizeof header);
        if (inRing > sizeof header)
            std::memcpy(ready.data.data() + sizeof header,
                        m_ring.data() + static_cast<size_t>(m_ringParse % kRingBytes) + sizeof header,
                        inRing - sizeof header);
        const size_t from = std::max(inRing, sizeof header);
        if (m_reader.readRaw(at + from, ready.data.data() + from, total - from) != total - from)
            return ArchiveReadResult::IoError;
        m_ringParse = inRing == total ? m_ringParse + total : m_ringRead;
        bytes = ready.data.data();
    }
    m_ringAt = at + total;
    m_lastTotal = total;
    if (!FsrPipelinePayloadMatches(bytes, bytes + PL_BUFFER_HEADER_SIZE, len))
        return ArchiveReadResult::BadChecksum;
    type = t;
    length = len;
    return ArchiveReadResult::Ok;
}

void ArchiveRestoreHead::unreadLast(Ready& ready)
{
    if (m_lastView) {
        m_ringParse -= m_lastTotal;
        m_ringAt -= m_lastTotal;
    } else {
        m_ringParse = m_ringRead;
        m_ringAt = UINT64_MAX;
    }
    m_lastView = false;
    ready.view = nullptr;
}

void ArchiveRestoreHead::readErrorBuffer(Ready& ready, uint64_t offset, uint32_t errorValue)
{
    // Made by the head: whatever the ring held for the read is not served.
    ready.view = nullptr;
    m_lastView = false;
    FsrReadErrorPayload err;
    err.errorValue = errorValue;
    err.archiveFirstId = static_cast<uint32_t>(m_id.fenwoldId);
    err.archiveGroupId = static_cast<uint32_t>(m_id.archiveGroupId);
    err.archiveId = static_cast<uint32_t>(m_id.archiveId);
    err.offset = offset;
    unsigned char payload[PL_READ_ERR_PAYLOAD_SIZE];
    FsrBuildReadErrorPayload(err, payload);
    synth(ready.data, PL_FS_READ_ERR, payload, sizeof payload);
    ready.type = PL_FS_READ_ERR;
    ready.length = sizeof payload;
}

ArchiveRestoreHead::Step ArchiveRestoreHead::damagedItem(Ready& ready, uint64_t offset, ArchiveReadResult why)
{
    FSR_LOG(-1, "Restore head: the buffer at offset %llu is damaged (%s); the item it belongs to cannot be read",
            static_cast<unsigned long long>(offset), FsrArchiveReadResultName(why));
    readErrorBuffer(ready, offset, EBADMSG);
    if (m_current.kind == Kind::ReadAll) {
        uint64_t next = nextItemAfter(offset);
        // The further paths of an index group whose first item is damaged
        // still come, to be told they have nothing to be linked to; a
        // damaged further path costs that path alone.
        if (m_opensGroup || m_groupMembers) {
            const uint64_t members = m_opensGroup ? groupMembersAfter(offset, next) : memberAfter(offset, next);
            m_groupMembers = members < next;
            next = std::min(next, members);
        }
        m_cursor = next;
        m_inItemData = false;
        m_opensGroup = false;
        if (m_cursor < m_reader.size())
            FSR_LOG(0, "Restore head: going on at offset %llu", static_cast<unsigned long long>(m_cursor));
        else
            FSR_LOG(0, "Restore head: nothing to read after offset %llu", static_cast<unsigned long long>(offset));
        return Step::Delivered;
    }
    if (m_itemStarted && m_opensGroup) {
        const uint64_t members =
            m_groupMembers ? memberAfter(offset, m_reader.size()) : groupMembersAfter(offset, m_reader.size());
        if (members < m_reader.size()) {
            m_cursor = members;
            m_groupMembers = true;
            return Step::Delivered;
        }
    }
    // The item's seek is done with; one whose first buffer is damaged is not
    // sought again.
    if (!m_itemStarted)
        m_delivered.insert(m_current.value);
    m_groupMembers = false;
    m_busy = false;
    return Step::Delivered;
}

uint64_t ArchiveRestoreHead::groupMembersAfter(uint64_t offset, uint64_t limit)
{
    limit = std::min(limit, m_reader.size());
    uint32_t type = 0, length = 0, linkFlags = 0;
    uint64_t at = nextSoundBuffer(offset + 1, type, length, linkFlags);
    while (at < limit) {
        if (type == PL_FS_EOF || type == PL_FS_BAD_FILE) {
            const uint64_t after = at + PL_BUFFER_HEADER_SIZE + static_cast<uint64_t>(length);
            if (after < limit && soundBufferAt(after, type, length, linkFlags) && type == PL_FS_PREHDR &&
                isGroupMember(linkFlags))
                return after;
            break;
        }
        // Another item began: the first item's end was lost.
        if (startsItem(type, linkFlags))
            break;
        at += PL_BUFFER_HEADER_SIZE + static_cast<uint64_t>(length);
        if (!soundBufferAt(at, type, length, linkFlags))
            at = nextSoundBuffer(at + 1, type, length, linkFlags);
    }
    return UINT64_MAX;
}

uint64_t ArchiveRestoreHead::memberAfter(uint64_t offset, uint64_t limit)
{
    uint32_t type = 0, length = 0, linkFlags = 0;
    const uint64_t at = nextSoundBuffer(offset + 1, type, length, linkFlags);
    return at < std::min(limit, m_reader.size()) && type == PL_FS_PREHDR && isGroupMember(linkFlags) ? at
                                                                                                     : UINT64_MAX;
}

bool ArchiveRestoreHead::startsAnotherItem(uint64_t offset)
{
    loadItemStarts();
    if (!m_itemStarts.empty())
        return std::binary_search(m_itemStarts.begin(), m_itemStarts.end(), offset);
    // Without an index: what the damaged header still says of its type.
    unsigned char header[PL_BUFFER_HEADER_SIZE + 4];
    return m_reader.readRaw(offset, header, sizeof header) != sizeof header ||
           be32At(header + PL_HDR_OFF_TYPE) != PL_FS_PREHDR ||
           !isGroupMember(linkFlagsOf(header + PL_BUFFER_HEADER_SIZE, 4));
}

void ArchiveRestoreHead::loadItemStarts()
{
    if (!m_itemStartsRead) {
        m_itemStartsRead = true;
        // An index that cannot be read whole still gives the items before
        // the line where it fails.
        if (!m_indexPath.empty())
            scanIndexFile(m_indexPath, [this](ArchiveIndexEntry& e) { m_itemStarts.push_back(e.offset); });
        std::sort(m_itemStarts.begin(), m_itemStarts.end());
        m_itemStarts.erase(std::unique(m_itemStarts.begin(), m_itemStarts.end()), m_itemStarts.end());
        m_itemStarts.shrink_to_fit();
    }
}

uint64_t ArchiveRestoreHead::nextItemAfter(uint64_t offset)
{
    loadItemStarts();
    auto next = std::upper_bound(m_itemStarts.begin(), m_itemStarts.end(), offset);
    if (next != m_itemStarts.end() && *next < m_reader.size()) {
        // A damaged start is the next read error; a sound buffer there that
        // begins no item says the index is not this archive's.
        uint32_t type = 0, length = 0;
        const ArchiveReadResult r = m_reader.headerAt(*next, type, length);
        if (r != ArchiveReadResult::Ok || type == PL_FS_HDR || type == PL_FS_PREHDR)
            return *next;
        FSR_LOG(-1, "Restore head: the index names offset %llu as an item's start, but a %s buffer lies there",
                static_cast<unsigned long long>(*next), FsrPipelineBufferTypeName(type));
    }
    // Without an index, or past its last item (an index cut short): the
    // archive itself is searched.
    return searchItemAfter(offset);
}

uint64_t ArchiveRestoreHead::searchItemAfter(uint64_t offset)
{
    const uint64_t size = m_reader.size();
    // What the damaged buffer's header still says of it. Its item's file
    // header is still to come when it is the item's own pre-header.
    bool headerToCome = false;
    unsigned char header[PL_BUFFER_HEADER_SIZE + 4];
    if (!m_inItemData && m_reader.readRaw(offset, header, sizeof header) == sizeof header &&
        be32At(header + PL_HDR_OFF_TYPE) == PL_FS_PREHDR)
        headerToCome = !isGroupMember(linkFlagsOf(header + PL_BUFFER_HEADER_SIZE, 4));
    uint32_t type = 0, length = 0, linkFlags = 0;
    uint64_t at = nextSoundBuffer(offset + 1, type, length, linkFlags);
    while (at < size) {
        if (headerToCome) {
            if (type == PL_FS_HDR)
                headerToCome = false;
            else if (startsItem(type, linkFlags))
                return at;
        } else if (startsItem(type, linkFlags)) {
            return at;
        }
        // The rest of the damaged item; past more damage, the search goes on.
        at += PL_BUFFER_HEADER_SIZE + static_cast<uint64_t>(length);
        if (!soundBufferAt(at, type, length, linkFlags))
            at = nextSoundBuffer(at + 1, type, length, linkFlags);
    }
    return size;
}

bool ArchiveRestoreHead::soundBufferAt(uint64_t offset, uint32_t& type, uint32_t& length, uint32_t& linkFlags)
{
    if (m_reader.headerRoomAt(offset) != ArchiveReadResult::Ok)
        return false;
    unsigned char header[PL_BUFFER_HEADER_SIZE];
    if (m_reader.readRaw(offset, header, sizeof header) != sizeof header)
        return false;
    uint32_t t = 0, len = 0;
    if (m_reader.checkHeader(offset, header, t, len) != ArchiveReadResult::Ok ||
        std::strcmp(FsrPipelineBufferTypeName(t), "PL_UNKNOWN") == 0 ||
        be32At(header + PL_HDR_OFF_ACTUAL_BLOCK_SIZE) != len || be32At(header + PL_HDR_OFF_COMPRESSED_LENGTH) != len)
        return false;
    // The checksum over the payload, a piece at a time: a length that claims
    // much costs no more memory than a small one.
    unsigned char piece[64 * 1024];
    uint32_t crc = 0;
    uint32_t flags = 0;
    for (uint64_t done = 0; done < len;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof piece, len - done));
        if (m_reader.readRaw(offset + PL_BUFFER_HEADER_SIZE + done, piece, n) != n)
            return false;
        if (done == 0)
            flags = linkFlagsOf(piece, static_cast<uint32_t>(n));
        crc = FsrCrc32(crc, piece, n);
        done += n;
    }
    if (crc != be32At(header + PL_HDR_OFF_CRC))
        return false;
    type = t;
    length = len;
    linkFlags = t == PL_FS_PREHDR ? flags : 0;
    return true;
}

uint64_t ArchiveRestoreHead::nextSoundBuffer(uint64_t from, uint32_t& type, uint32_t& length, uint32_t& linkFlags)
{
    const uint64_t size = m_reader.size();
    std::vector<unsigned char> chunk(kReadWindow);
    for (uint64_t at = from; at < size;) {
        const size_t got = m_reader.readRaw(at, chunk.data(), chunk.size());
        if (got < sizeof PL_BUFFER_MAGIC)
            break;
        const unsigned char* p = chunk.data();
        const unsigned char* end = p + got;
        while (const void* hit = ::memmem(p, static_cast<size_t>(end - p), PL_BUFFER_MAGIC, sizeof PL_BUFFER_MAGIC)) {
            const unsigned char* h = static_cast<const unsigned char*>(hit);
            const uint64_t candidate = at + static_cast<uint64_t>(h - chunk.data());
            if (soundBufferAt(candidate, type, length, linkFlags))
                return candidate;
            p = h + 1;
        }
        // A magic cut by the chunk's end is found by the next chunk.
        at += got - (sizeof PL_BUFFER_MAGIC - 1);
    }
    return size;
}

void ArchiveRestoreHead::countRead(uint32_t payloadLength)
{
    const uint64_t n = PL_BUFFER_HEADER_SIZE + static_cast<uint64_t>(payloadLength);
    m_bytesRead.fetch_add(n, std::memory_order_relaxed);
    g_headsBytesRead.fetch_add(n, std::memory_order_relaxed);
}

bool ArchiveRestoreHead::roomLocked() const
{
    const size_t bytes = m_readyBytes + m_takenBytes.load(std::memory_order_relaxed);
    return m_ready.empty() || (bytes < kReadAheadBytes && m_ready.size() < kReadAheadBuffers);
}

bool ArchiveRestoreHead::lowLocked() const
{
    const size_t bytes = m_readyBytes + m_takenBytes.load(std::memory_order_relaxed);
    return m_ready.empty() || (bytes <= kReadAheadBytes / 2 && m_ready.size() <= kReadAheadBuffers / 2);
}

void ArchiveRestoreHead::keepSpareLocked(ArchiveBytes& buffer)
{
    // With the ring, a buffer of its own is rare: none is kept.
    const size_t capacity = buffer.capacity();
    if (m_ringViews || capacity == 0 || capacity > kSpareCapacity || m_spareBytes + capacity > kSpareBytes)
        return;
    m_spareBytes += capacity;
    m_spare.push_back(std::move(buffer));
}

void ArchiveRestoreHead::readAhead()
{
    std::unique_lock<std::mutex> g(m_mu);
    for (;;) {
        // Full, it waits for the session to take half; otherwise for instructions.
        const bool full = !roomLocked();
        m_readingWaits = full;
        m_cv.wait(g, [this, full] {
            return m_shutdown || m_stopped || ((m_busy || !m_queue.empty()) && (!full || lowLocked()));
        });
        m_readingWaits = false;
        // After a stop, a close or a failure the session is served nothing more.
        if (m_shutdown || m_stopped)
            return;
        if (!m_busy) {
            m_current = m_queue.front();
            m_queue.pop_front();
            m_busy = true;
            m_cursor = m_current.value;
            m_itemStarted = false;
            m_opensGroup = false;
            m_groupMembers = false;
            m_inItemData = false;
        }
        Ready r;
        if (!m_ringViews && !m_spare.empty()) {
            r.data = std::move(m_spare.back());
            m_spare.pop_back();
            m_spareBytes -= r.data.capacity();
        }
        m_ringReleasedSeen = m_ringReleased;
        g.unlock();
        Step s = produce(r);
        g.lock();
        if (s == Step::Finished) {
            keepSpareLocked(r.data);
            continue;
        }
        if (s == Step::Failed) {
            r.failed = true;
            r.data = ArchiveBytes();
            r.view = nullptr;
            m_busy = false;
        }
        const bool last = r.failed || r.closes;
        m_readyBytes += r.size();
        m_ready.push_back(std::move(r));
        if (m_sessionWaits)
            m_readyCv.notify_one();
        if (last)
            return;
    }
}

bool ArchiveRestoreHead::readBuffer(void** buffer, uint32_t* type, uint32_t* length, int* error)
{
    // One buffer is out at a time: a buffer still out is given back by the
    // next read.
    m_out = false;
    if (m_slot.view != nullptr) {
        m_doneRingEnd = m_slot.ringEnd;
        m_slot.view = nullptr;
    } else if (m_slot.data.capacity() != 0) {
        m_done.push_back(std::move(m_slot.data));
    }
    // Buffers are taken a batch at a time, so that the two threads do not
    // meet at the lock for every small buffer; a stop still ends the stream
    // at the next read.
    if (m_taken.empty() || m_stopSeen.load(std::memory_order_acquire)) {
        std::unique_lock<std::mutex> g(m_mu);
        for (ArchiveBytes& b : m_done)
            keepSpareLocked(b);
        m_done.clear();
        m_ringReleased = std::max(m_ringReleased, m_doneRingEnd);
        if (m_stopped) {
            m_taken.clear();
            m_takenBytes.store(0, std::memory_order_relaxed);
        }
        if (m_taken.empty()) {
            m_sessionWaits = true;
            m_readyCv.wait(g, [this] { return m_stopped || m_closed || m_failed || !m_ready.empty(); });
            m_sessionWaits = false;
            if (m_failed) {
                *error = m_failure;
                return false;
            }
            if (m_stopped || m_closed) {
                g.unlock();
                synth(m_slot.data, PL_FS_CLOSE_AFILE, nullptr, 0);
                m_out = true;
                *buffer = m_slot.bytes();
                *type = PL_FS_CLOSE_AFILE;
                *length = 0;
                return true;
            }
            size_t bytes = 0;
            do {
                Ready& r = m_ready.front();
                const bool last = r.failed || r.closes;
                bytes += r.size();
                m_readyBytes -= r.size();
                m_taken.push_back(std::move(r));
                m_ready.pop_front();
                if (last)
                    break;
            } while (!m_ready.empty() && m_taken.size() < kTakenBuffers && bytes < kTakenBytes);
            m_takenBytes.store(bytes, std::memory_order_relaxed);
            if (m_readingWaits && lowLocked())
                m_cv.notify_one();
        }
    }
    Ready r = std::move(m_taken.front());
    m_taken.pop_front();
    m_takenBytes.fetch_sub(r.size(), std::memory_order_relaxed);
    if (r.failed || r.closes) {
        std::lock_guard<std::mutex> g(m_mu);
        if (r.failed) {
            m_failed = true;
            m_failure = r.error;
            *error = r.error;
            return false;
        }
        m_closed = true;
    }
    m_slot = std::move(r);
    m_out = true;
    *buffer = m_slot.bytes();
    *type = r.type;
    *length = r.length;
    return true;
}

int ArchiveRestoreHead::freeBuffer(void* buffer)
{
    if (m_out && buffer == m_slot.bytes()) {
        m_out = false;
        return 0;
    }
    return 0x10000001;
}
