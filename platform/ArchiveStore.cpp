/*
 * Keeps archive files on disk and plays them back to a restore session as a stream of framed
 * buffers. A JSON catalogue lists the archives; each has a data file of header-plus-payload
 * buffers and a text index. Catalogue and data files are written under a temporary name and
 * renamed into place. For a restore, one thread turns the session's messages into queued
 * instructions, a second reads the buffers they call for into a bounded queue, and the session
 * takes them from there in order. Both queues and the stop, close and failure flags are shared
 * under one mutex.
 */
#include "platform/ArchiveStore.h"

#include "common/FdText.h"
#include "common/KJFileHeader.h"
#include "common/FsrMessageCodes.h"
#include "common/FsrRecords.h"
#include "common/PipelineBuffer.h"
#include "platform/CZbNetwork.h"
#include "platform/LogWriter.h"
#include "platform/ZBPlatformInfo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// The hard-link bits of a pre-header payload (0 when it is too short): a
// group start is followed, after its first item's end, by its members.
uint32_t linkFlagsOf(const unsigned char* payload, uint32_t length)
{
    if (length < 4)
        return 0;
    // The flags are stored most significant byte first, so bytes 00 00 01 02 give 258 on a host of
    // either byte order.
    const uint32_t flags = (static_cast<uint32_t>(payload[0]) << 24) | (static_cast<uint32_t>(payload[1]) << 16) |
                           (static_cast<uint32_t>(payload[2]) << 8) | payload[3];
    return flags & (FSR_PREHDR_NEW_LINK_GROUP | FSR_PREHDR_HARDLINK_NAME | FSR_PREHDR_STUB_COPY);
}

// A start needs the new-group bit and at least one of the other two; the new-group bit alone opens
// no group.
bool isGroupStart(uint32_t linkFlags)
{
    return (linkFlags & FSR_PREHDR_NEW_LINK_GROUP) &&
           (linkFlags & (FSR_PREHDR_HARDLINK_NAME | FSR_PREHDR_STUB_COPY));
}

// Equality rather than a bit test: a pre-header that also carries the new-group bit starts a group
// of its own and must not be taken as a member of the one before it.
bool isGroupMember(uint32_t linkFlags)
{
    return linkFlags == FSR_PREHDR_HARDLINK_NAME || linkFlags == FSR_PREHDR_STUB_COPY;
}

constexpr size_t kWriteBuffer = 1024 * 1024;
constexpr size_t kReadWindow = 1024 * 1024;
// What the restore head may hold read ahead of the session.
constexpr size_t kReadAheadBytes = 8 * 1024 * 1024;
// The count limit takes over from the byte limit when buffers average less than 8 MiB / 1024 =
// 8192 bytes, as with many small files.
constexpr size_t kReadAheadBuffers = 1024;
// Buffers kept for reuse (what they may hold in all), and the largest one
// worth keeping: the session frees what the reading thread allocated, and
// without reuse every buffer of a small file paid for both.
constexpr size_t kSpareBytes = kReadAheadBytes / 2;
constexpr size_t kSpareCapacity = 2 * 1024 * 1024;

// Keeps a path on one index line: tab and newline are the index's own separators. The backslash is
// doubled as well, so that a path holding a real backslash followed by t does not come back as a
// tab.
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

// Exact reverse of escapePath. A backslash at the very end or before an unknown letter fails; out
// then holds the part decoded so far, so callers must not use it after false.
bool unescapePath(const std::string& in, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out += in[i];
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

bool parseU64(const std::string& text, uint64_t& out)
{
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so v never wraps. With v = 1844674407370955161, the digit 5
        // gives a limit of 1844674407370955161 and passes as the largest 64-bit value; the digit 6
        // gives a limit ending in 160 and is refused.
        if (v > (UINT64_MAX - d) / 10)
            return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

nlohmann::json toJson(const ArchiveCatalogEntry& e)
{
    return {{"id", e.id},           {"archiveGroupId", e.archiveGroupId}, {"name", e.name},
            {"objectName", e.objectName}, {"appType", e.appType},       {"copyId", e.copyId}};
}

bool fromJson(const nlohmann::json& j, ArchiveCatalogEntry& e)
{
    // The id is the one required field, and it must be an unsigned number: -1 or a quoted "5"
    // fails the entry. The fields below take a default when they are absent.
    if (!j.is_object() || !j.contains("id") || !j["id"].is_number_unsigned())
        return false;
    e.id = j["id"].get<uint64_t>();
    e.archiveGroupId = j.value("archiveGroupId", uint64_t{0});
    e.name = j.value("name", std::string());
    e.objectName = j.value("objectName", std::string());
    e.appType = j.value("appType", uint64_t{29});
    e.copyId = j.value("copyId", uint64_t{1});
    return true;
}

CYbError parseCatalog(const std::string& path, const std::string& text, std::vector<ArchiveCatalogEntry>& out)
{
    out.clear();
    // With exceptions switched off, malformed text comes back as a discarded value, which the next
    // check turns into an error like a wrong top-level shape.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("archives") || !doc["archives"].is_array())
        return FXErrorUtil::ErrorInt(FXLOC, EINVAL, "catalogue [%s] is not a valid archive catalogue", path.c_str());
    for (const auto& item : doc["archives"]) {
        ArchiveCatalogEntry e;
        // One bad entry fails the whole catalogue. The entries before it are already in out, so
        // the result counts only when success is returned.
        if (!fromJson(item, e))
            return FXErrorUtil::ErrorInt(FXLOC, EINVAL, "catalogue [%s] has an entry without a valid id",
                                         path.c_str());
        out.push_back(std::move(e));
    }
    return CYbError::Success();
}

}  // namespace

// ---- index lines ----

std::string FsrFormatIndexLine(const ArchiveIndexEntry& e)
{
    // Four numbers of at most 20 digits, four tabs and the terminator need 85 bytes, so the
    // numeric part cannot be cut short. The path has no such bound and is appended as a string.
    char head[96];
    std::snprintf(head, sizeof head, "%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t", e.offset, e.mtime,
                  e.size, e.flags);
    return head + escapePath(e.path);
}

bool FsrParseIndexLine(const std::string& line, ArchiveIndexEntry& e)
{
    std::string fields[5];
    size_t start = 0;
    // Only the first four tabs split the line; what follows is the path, whose own tabs
    // FsrFormatIndexLine wrote as escapes.
    for (int i = 0; i < 4; ++i) {
        size_t tab = line.find('\t', start);
        if (tab == std::string::npos)
            return false;
        fields[i] = line.substr(start, tab - start);
        start = tab + 1;
    }
    fields[4] = line.substr(start);
    // Parsed into a local first, so that the caller's entry is unchanged when a field is malformed
    // or the path is empty.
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
    // Trailing slashes go, so that the names built from the directory have a single separator:
    // "/a//" becomes "/a". The size test keeps a lone "/" from becoming empty.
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
    std::ifstream in(catalogPath(), std::ios::binary);
    if (!in) {
        // A missing catalogue is an empty one, not an error: this lets putEntry add the first
        // archive to a new store. Any other reason for failing to open is reported.
        if (errno == ENOENT)
            return CYbError::Success();
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot read catalogue [%s]", catalogPath().c_str());
    }
    std::stringstream text;
    text << in.rdbuf();
    return parseCatalog(catalogPath(), text.str(), entries);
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

// Adds an entry or replaces the one with the same id by rewriting the whole catalogue. The lock is
// held from before the read until after the rename; otherwise two writers could start from the
// same list and the later rename would drop the other's entry.
CYbError ArchiveStore::putEntry(const ArchiveCatalogEntry& entry) const
{
    CYbError err = prepare();
    if (err.IsError())
        return err.Push(FXLOC);
    // The lock has a file of its own because each rename puts a new file at the catalogue's name:
    // a lock on the catalogue would stay with the replaced file, and a later writer would lock a
    // different one.
    const std::string lockPath = m_dir + "/catalog.lock";
    int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (lockFd < 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot open [%s]", lockPath.c_str());
    while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::vector<ArchiveCatalogEntry> entries;
    err = readCatalog(entries);
    // A catalogue that cannot be read or parsed is left as it stands: writing here would replace
    // it with a list holding just the new entry.
    if (!err.IsError()) {
        bool replaced = false;
        for (auto& e : entries) {
            if (e.id == entry.id) {
                e = entry;
                replaced = true;
            }
        }
        if (!replaced)
            entries.push_back(entry);
        std::sort(entries.begin(), entries.end(),
                  [](const ArchiveCatalogEntry& a, const ArchiveCatalogEntry& b) { return a.id < b.id; });
        nlohmann::json doc = {{"version", 1}, {"archives", nlohmann::json::array()}};
        for (const auto& e : entries)
            doc["archives"].push_back(toJson(e));
        const std::string text = doc.dump(2) + "\n";
        // Readers take no lock. They rely on the rename to find either the whole old catalogue or
        // the whole new one, which is why the text is not written over the catalogue itself. The
        // fixed temporary name is shared by writers and depends on the lock.
        const std::string tmp = catalogPath() + ".tmp";
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
        if (fd < 0) {
            err = FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot write [%s]", tmp.c_str());
        } else {
            // The data is synced before the rename, so that a crash cannot leave the catalogue's
            // name on a file whose contents had not reached the disk.
            bool ok = FsrWriteAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
            // Saved because close may change errno; the message below uses it when the write or
            // the sync failed, and the rename's errno otherwise.
            int saved = errno;
            ::close(fd);
            if (!ok || ::rename(tmp.c_str(), catalogPath().c_str()) != 0) {
                err = FXErrorUtil::ErrorErrNo(FXLOC, ok ? errno : saved, "cannot replace [%s]",
                                              catalogPath().c_str());
                ::unlink(tmp.c_str());
            }
        }
    }
    ::flock(lockFd, LOCK_UN);
    ::close(lockFd);
    return err;
}

CYbError ArchiveStore::readIndex(uint64_t id, std::vector<ArchiveIndexEntry>& entries) const
{
    entries.clear();
    std::ifstream in(indexPath(id), std::ios::binary);
    if (!in)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno ? errno : ENOENT, "cannot read index [%s]",
                                       indexPath(id).c_str());
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Blank lines are skipped but still numbered, so the number in the error is the line's
        // real place in the file.
        if (line.empty())
            continue;
        ArchiveIndexEntry e;
        if (!FsrParseIndexLine(line, e))
            return FXErrorUtil::ErrorInt(FXLOC, EINVAL, "line %zu of index [%s] is malformed", number,
                                         indexPath(id).c_str());
        entries.push_back(std::move(e));
    }
    return CYbError::Success();
}

// Counts the lines that readIndex would try to parse, without parsing them or holding the entries
// in memory. A malformed line is therefore counted here although readIndex would refuse it.
CYbError ArchiveStore::countIndexEntries(uint64_t id, uint64_t& count) const
{
    count = 0;
    int fd = ::open(indexPath(id).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot read index [%s]", indexPath(id).c_str());
    std::vector<char> chunk(kReadWindow);
    // The last byte of the unfinished line carried over from the previous chunk, or a newline when
    // none is open. Starting as a newline makes an empty file count 0.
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
            // A newline at p ends an empty line unless the previous chunk left text open. Take the
            // chunks "ab\n\nc" and "\n": the first newline counts 1, the second counts nothing, c
            // is remembered in last, and the newline of the next chunk makes it 2.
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
    }
    return "?";
}

// ---- writer ----

ArchiveFileWriter::~ArchiveFileWriter() { abandon(); }

// Starts a new archive under a temporary name, first dropping any unfinished one this writer
// holds. Nothing appears at the final path until commit, and a leftover temporary of the same name
// is truncated.
CYbError ArchiveFileWriter::create(const std::string& path)
{
    abandon();
    m_path = path;
    m_tmpPath = path + ".tmp";
    m_fd = ::open(m_tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (m_fd < 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot create [%s]", m_tmpPath.c_str());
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

// Adds one buffer, a header followed by its payload, through the write buffer. A buffer that does
// not fit in the remaining space waits for a flush, so buffers reach the file in the order of the
// calls.
CYbError ArchiveFileWriter::append(uint32_t type, const void* payload, uint32_t length)
{
    if (m_fd < 0)
        return FXErrorUtil::ErrorInt(FXLOC, EBADF, "archive file is not open for writing");
    if (length > PL_MAX_PAYLOAD)
        return FXErrorUtil::ErrorInt(FXLOC, EINVAL, "payload of %u bytes is larger than a buffer may be", length);
    unsigned char header[PL_BUFFER_HEADER_SIZE];
    FsrBuildPipelineHeader(header, type, payload, length);
    const size_t total = PL_BUFFER_HEADER_SIZE + static_cast<size_t>(length);
    // With 1048000 bytes held and 1000 to add, the sum passes 1048576, so the held bytes are
    // written first and the new ones start at 0. The flush also has to precede the direct write
    // below, or the oversized buffer would land ahead of older data.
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
    // Counts buffered bytes as well as written ones, so it is the file position at which the next
    // buffer will start, whether or not a flush has happened.
    m_offset += total;
    return CYbError::Success();
}

// Makes the archive visible under its final name. The order is fixed: buffered bytes go out first,
// then the sync, and the rename last, so the name does not appear before its data is on disk. When
// the flush or the sync fails, the descriptor and temporary stay for abandon to clear away.
CYbError ArchiveFileWriter::commit()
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
    if (::rename(m_tmpPath.c_str(), m_path.c_str()) != 0) {
        int e = errno;
        ::unlink(m_tmpPath.c_str());
        return FXErrorUtil::ErrorErrNo(FXLOC, e, "cannot rename [%s]", m_tmpPath.c_str());
    }
    // Forgetting the name keeps a later abandon, the destructor's included, from unlinking a
    // temporary that another writer may since have created under it.
    m_tmpPath.clear();
    return CYbError::Success();
}

// May be called in any state and repeatedly: after a commit or an earlier abandon there is no
// descriptor and no temporary name left to act on.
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
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot open archive file [%s]", path.c_str());
    struct stat st;
    if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int e = errno ? errno : EINVAL;
        close();
        return FXErrorUtil::ErrorErrNo(FXLOC, e, "[%s] is not a readable archive file", path.c_str());
    }
    // The size is taken once, and the later bounds checks use it: bytes appended to the file after
    // this open are not served.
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
    // The window must be emptied with the file, or readSpan would answer from the previous file's
    // bytes when the next one is read at the same offset.
    m_winLen = 0;
}

// Fills dst with exactly n bytes from the offset or returns false. Small reads go through a window
// that starts at the offset asked for, so buffers read one after another usually need no system
// call of their own.
bool ArchiveFileReader::readSpan(uint64_t offset, unsigned char* dst, size_t n)
{
    // With a window over bytes 0 to 1048575, a 100-byte read at 500000 is a plain copy. One at
    // 1048500 would end at 1048600, so the window is refilled from 1048500 rather than the read
    // being split.
    if (offset >= m_winStart && offset + n <= m_winStart + m_winLen) {
        std::memcpy(dst, m_window.data() + (offset - m_winStart), n);
        return true;
    }
    auto preadAll = [this](uint64_t at, unsigned char* to, size_t len) -> size_t {
        size_t done = 0;
        while (done < len) {
            ssize_t r = ::pread(m_fd, to + done, len - done, static_cast<off_t>(at + done));
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                return done;
            }
            if (r == 0)
                break;
            done += static_cast<size_t>(r);
        }
        return done;
    };
    // Reads of 524288 bytes or more go straight to the destination: passing them through the
    // window would copy much data twice. The window keeps its contents.
    if (n >= m_window.size() / 2)
        return preadAll(offset, dst, n) == n;
    m_winStart = offset;
    m_winLen = preadAll(offset, m_window.data(), m_window.size());
    // A short fill is normal near the end of the file; it is a failure only when the bytes asked
    // for are not all there.
    if (m_winLen < n)
        return false;
    std::memcpy(dst, m_window.data(), n);
    return true;
}

// Checks the buffer at an offset without reading its payload. An offset at or past the end gives
// End, the regular finish of a stream, while 1 byte or more but less than a header gives
// Truncated.
ArchiveReadResult ArchiveFileReader::headerAt(uint64_t offset, uint32_t& type, uint32_t& length)
{
    if (m_fd < 0)
        return ArchiveReadResult::IoError;
    if (offset >= m_size)
        return ArchiveReadResult::End;
    if (m_size - offset < PL_BUFFER_HEADER_SIZE)
        return ArchiveReadResult::Truncated;
    unsigned char header[PL_BUFFER_HEADER_SIZE];
    if (!readSpan(offset, header, sizeof header))
        return ArchiveReadResult::IoError;
    switch (FsrParsePipelineHeader(header, &type, &length)) {
    case PlHeaderCheck::Ok: break;
    case PlHeaderCheck::BadMagic: return ArchiveReadResult::BadMagic;
    case PlHeaderCheck::BadLength: return ArchiveReadResult::BadLength;
    case PlHeaderCheck::BadChecksum: return ArchiveReadResult::BadChecksum;
    }
    // Written as subtractions from the size because the checks above guarantee that they cannot go
    // below zero, whereas a sum of offset and length could wrap.
    if (m_size - offset - PL_BUFFER_HEADER_SIZE < length)
        return ArchiveReadResult::BeyondEnd;
    return ArchiveReadResult::Ok;
}

// Reads a whole buffer into out, header first, with the payload starting at PL_BUFFER_HEADER_SIZE.
// The type and length are set only on Ok, but out may already be resized or overwritten when a
// later check fails.
ArchiveReadResult ArchiveFileReader::readAt(uint64_t offset, std::vector<unsigned char>& out, uint32_t& type,
                                           uint32_t& length, bool verify)
{
    uint32_t t = 0, len = 0;
    ArchiveReadResult r = headerAt(offset, t, len);
    if (r != ArchiveReadResult::Ok)
        return r;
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

std::unique_ptr<ArchiveRestoreHead> ArchiveRestoreHead::start(const std::string& archivePath,
                                                              const Identity& identity,
                                                              const std::string& headName, CYbError& error)
{
    std::unique_ptr<ArchiveRestoreHead> head(new ArchiveRestoreHead());
    error = head->m_reader.open(archivePath);
    if (error.IsError()) {
        error.Push(FXLOC);
        return nullptr;
    }
    head->m_id = identity;
    head->m_headName = headName;
    auto [session, own] = CZbNetwork::inProcessPair();
    head->m_sessionConn = std::move(session);
    head->m_headConn = std::move(own);
    // Queued before either thread exists, so it needs no lock and the head's name is the first
    // buffer the session gets, ahead of anything its messages ask for.
    head->m_queue.push_back({Kind::HeadName, 0});
    try {
        // The threads hold a plain pointer to the head. This works because the object does not
        // move with its unique_ptr and the destructor joins both threads before the members go.
        head->m_thread = std::thread([h = head.get()] { h->run(); });
        head->m_reading = std::thread([h = head.get()] { h->readAhead(); });
    } catch (const std::exception& e) {
        error = FXErrorUtil::ErrorErrNo(FXLOC, EAGAIN, "cannot start the restore head: %s", e.what());
        // The first thread may already be running when the second fails to start; shutdown stops
        // it and joins whichever threads exist.
        head->shutdown();
        return nullptr;
    }
    error = CYbError::Success();
    return head;
}

ArchiveRestoreHead::~ArchiveRestoreHead() { shutdown(); }

// Ends both threads and waits for them; a second call finds nothing to join. The flag is set
// before the connection is shut down, so that run does not log the ended connection as something
// the session did.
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
}

// Takes effect at once, ahead of queued instructions and buffers read ahead. Both conditions are
// signalled because the reading thread sleeps on one and the session on the other. The caller must
// not hold the mutex.
void ArchiveRestoreHead::stop()
{
    std::lock_guard<std::mutex> g(m_mu);
    m_stopped = true;
    m_cv.notify_all();
    m_readyCv.notify_all();
}

bool ArchiveRestoreHead::isRunning() const
{
    std::lock_guard<std::mutex> g(m_mu);
    // The closed and failed flags are set when the session takes the buffer concerned, not when it
    // is read ahead, so the head still counts as running while earlier buffers wait.
    return !m_stopped && !m_closed && !m_failed;
}

void ArchiveRestoreHead::push(Instruction ins)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_queue.push_back(ins);
    m_cv.notify_all();
}

void ArchiveRestoreHead::run()
{
    while (!m_shutdown) {
        uint64_t code = 0;
        zbsDatabuf_v2 buf;
        bool timedOut = false;
        CYbError err = m_headConn->ReceiveXDRMessage(&code, &buf, nullptr, 0, 1, timedOut);
        if (err.IsError()) {
            // A timeout is the chance to look at the shutdown flag again. Of the other errors, a
            // broken connection ends the stream, while a message that could not be taken is
            // skipped and the loop goes on.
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
        // The message can be released here because handle copies the offsets and counts it needs
        // into the queue and keeps no pointer into the record.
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
        push({Kind::ReadAll, 0});
        break;
    case FSR_MSG_SEEK_TO_OFFSET: {
        const FSRSeekArchiveArray* seeks =
            length >= sizeof(FSRSeekArchiveArray) ? static_cast<FSRSeekArchiveArray*>(record) : nullptr;
        if (seeks == nullptr || (seeks->count > 0 && seeks->entries == nullptr)) {
            FSR_LOG(-1, "Restore head: seek message without its entries");
            break;
        }
        // The whole list goes in under one lock with one wake-up, and no other instruction can
        // come between its seeks. push cannot be used inside this block, since it takes the same
        // mutex.
        std::lock_guard<std::mutex> g(m_mu);
        for (uint32_t i = 0; i < seeks->count; ++i)
            m_queue.push_back({Kind::Seek, seeks->entries[i].offset});
        m_cv.notify_all();
        break;
    }
    case FSR_MSG_PROBE_RST_HEAD: {
        const FSRProbeRstHead* probe =
            length >= sizeof(FSRProbeRstHead) ? static_cast<FSRProbeRstHead*>(record) : nullptr;
        // The probe is queued like a seek, so its reply reaches the session after the output of
        // everything requested before it, carrying back the count the probe gave.
        push({Kind::Marker, probe ? static_cast<uint64_t>(probe->numSeekMsgs) : 0});
        break;
    }
    case FSR_MSG_CLOSE_ARCHIVE:
        // Queued, unlike a stop: the instructions received earlier are served before the close.
        push({Kind::Close, 0});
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

void ArchiveRestoreHead::synth(std::vector<unsigned char>& out, uint32_t type, const void* payload,
                               uint32_t length)
{
    // A reused buffer is cut or grown to the exact size. The payload must not lie inside out,
    // because the resize may move its storage.
    out.resize(PL_BUFFER_HEADER_SIZE + length);
    if (length)
        std::memcpy(out.data() + PL_BUFFER_HEADER_SIZE, payload, length);
    FsrBuildPipelineHeader(out.data(), type, out.data() + PL_BUFFER_HEADER_SIZE, length);
}

// Makes the next buffer of the current instruction. Delivered means out is filled, Finished that
// the instruction ended with nothing to send, and Failed that the stream cannot go on. m_busy
// stays true while the instruction has more to give. It is called without the mutex, so the
// instruction's state has to stay with the reading thread.
ArchiveRestoreHead::Step ArchiveRestoreHead::produce(std::vector<unsigned char>& out, uint32_t* type,
                                                    uint32_t* length, int* error, bool* closes)
{
    auto failWith = [&](ArchiveReadResult r, uint64_t at) {
        FSR_LOG(-1, "Restore head: cannot read the buffer at offset %llu: %s", static_cast<unsigned long long>(at),
                FsrArchiveReadResultName(r));
        *error = static_cast<int>(r);
        return Step::Failed;
    };
    switch (m_current.kind) {
    case Kind::HeadName: {
        // The terminator is part of the payload: a name of 4 characters is sent as 5 bytes.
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
        ArchiveReadResult r = m_reader.readAt(m_cursor, out, t, len);
        // Here the end of the file is the normal finish; in a seek, the same result inside an item
        // means that the item was cut off.
        if (r == ArchiveReadResult::End) {
            m_busy = false;
            return Step::Finished;
        }
        if (r != ArchiveReadResult::Ok)
            return failWith(r, m_cursor);
        m_cursor += PL_BUFFER_HEADER_SIZE + static_cast<uint64_t>(len);
        *type = t;
        *length = len;
        return Step::Delivered;
    }
    case Kind::Seek: {
        if (m_groupMembers) {
            // After an index group's first item: its member pre-headers
            // belong to the seek; anything else begins another item.
            uint32_t t = 0, len = 0;
            if (m_reader.readAt(m_cursor, out, t, len) != ArchiveReadResult::Ok || t != PL_FS_PREHDR ||
                !isGroupMember(linkFlagsOf(out.data() + PL_BUFFER_HEADER_SIZE, len))) {
                // The buffer just read is dropped, not lost: it belongs to no member, and a seek
                // to its own offset reads it again. The end of the file also lands here, when the
                // group is the last thing in the archive.
                m_groupMembers = false;
                m_busy = false;
                return Step::Finished;
            }
            m_cursor += PL_BUFFER_HEADER_SIZE + static_cast<uint64_t>(len);
            *type = t;
            *length = len;
            return Step::Delivered;
        }
        if (!m_itemStarted) {
            // A repeated seek sends nothing, so an item asked for twice is delivered once. Offsets
            // are recorded only after a valid first buffer has been read, so one beyond the end is
            // answered with an error each time.
            if (m_delivered.count(m_current.value)) {
                m_busy = false;
                return Step::Finished;
            }
            if (m_current.value >= m_reader.size()) {
                // Nothing of the archive lies there: the item fails, not the stream.
                FsrReadErrorPayload err;
                err.errorValue = ENXIO;
                err.archiveFirstId = static_cast<uint32_t>(m_id.fenwoldId);
                err.archiveGroupId = static_cast<uint32_t>(m_id.archiveGroupId);
                err.archiveId = static_cast<uint32_t>(m_id.archiveId);
                err.offset = m_current.value;
                unsigned char payload[PL_READ_ERR_PAYLOAD_SIZE];
                FsrBuildReadErrorPayload(err, payload);
                synth(out, PL_FS_READ_ERR, payload, sizeof payload);
                *type = PL_FS_READ_ERR;
                *length = sizeof payload;
                m_busy = false;
                return Step::Delivered;
            }
        }
        uint32_t t = 0, len = 0;
        ArchiveReadResult r = m_reader.readAt(m_cursor, out, t, len);
        if (r == ArchiveReadResult::End)
            return failWith(ArchiveReadResult::Truncated, m_cursor);  // an item cut off by the end of the file
        if (r != ArchiveReadResult::Ok)
            return failWith(r, m_cursor);
        if (!m_itemStarted && t != PL_FS_HDR && t != PL_FS_PREHDR)
            return failWith(ArchiveReadResult::BadMagic, m_cursor);  // no item starts at this offset
        if (!m_itemStarted) {
            m_itemStarted = true;
            m_delivered.insert(m_current.value);
            // Judged on the item's first buffer and kept until its end, since the data buffers in
            // between say nothing about the group.
            m_opensGroup = t == PL_FS_PREHDR && isGroupStart(linkFlagsOf(out.data() + PL_BUFFER_HEADER_SIZE, len));
        }
        m_cursor += PL_BUFFER_HEADER_SIZE + static_cast<uint64_t>(len);
        if (t == PL_FS_EOF || t == PL_FS_BAD_FILE) {
            // A plain item ends the instruction here. A group start keeps it busy, and the next
            // call goes to the member branch: a start, its data and end, then two member
            // pre-headers are all sent for one seek.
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

bool ArchiveRestoreHead::roomLocked() const
{
    // An empty queue has room whatever the limits, so one very large buffer still gets through.
    // The test comes before the read, so the total can pass 8 MiB by the last buffer added.
    return m_ready.empty() || (m_readyBytes < kReadAheadBytes && m_ready.size() < kReadAheadBuffers);
}

bool ArchiveRestoreHead::lowLocked() const
{
    // Once full, reading resumes at 4 MiB and 512 buffers or fewer. The gap between the two marks
    // saves waking the reading thread for every buffer the session takes.
    return m_ready.empty() || (m_readyBytes <= kReadAheadBytes / 2 && m_ready.size() <= kReadAheadBuffers / 2);
}

void ArchiveRestoreHead::keepSpareLocked(std::vector<unsigned char>& buffer)
{
    const size_t capacity = buffer.capacity();
    // Counts capacity, the memory really held, not the bytes in use. With 3 MiB kept, a 2 MiB
    // buffer would make 5 and is refused; with 2 MiB kept it just fits the 4 MiB limit. A refused
    // buffer stays with the caller.
    if (capacity == 0 || capacity > kSpareCapacity || m_spareBytes + capacity > kSpareBytes)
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
        // Tells readBuffer that a wake-up is wanted at the low mark. While the wait is for
        // instructions it stays false, and the wake-up comes from the code that queues them.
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
            // For a seek this is the item's offset and for a full read it is 0; the other kinds do
            // not use the cursor.
            m_cursor = m_current.value;
            m_itemStarted = false;
            m_opensGroup = false;
            m_groupMembers = false;
        }
        Ready r;
        if (!m_spare.empty()) {
            r.data = std::move(m_spare.back());
            m_spare.pop_back();
            // Takes off the same capacity that keepSpareLocked added, so the total stays true. It
            // is read after the move, when r.data owns the storage.
            m_spareBytes -= r.data.capacity();
        }
        // Reading happens without the lock, so a slow disk holds up neither the session nor
        // incoming messages. If a stop arrives meanwhile, the buffer is still queued but not
        // served.
        g.unlock();
        Step s = produce(r.data, &r.type, &r.length, &r.error, &r.closes);
        g.lock();
        if (s == Step::Finished) {
            keepSpareLocked(r.data);
            continue;
        }
        if (s == Step::Failed) {
            // The failure is queued behind the good buffers, so the session receives those first.
            // The empty data adds nothing to the byte count.
            r.failed = true;
            r.data = std::vector<unsigned char>();
            m_busy = false;
        }
        const bool last = r.failed || r.closes;
        m_readyBytes += r.data.size();
        m_ready.push_back(std::move(r));
        if (m_sessionWaits)
            m_readyCv.notify_one();
        if (last)
            return;
    }
}

// Hands the session the next buffer, waiting until there is one or the stream has ended. The
// pointer stays valid until the next call, which recycles or overwrites the storage, even if
// freeBuffer was called in between.
bool ArchiveRestoreHead::readBuffer(void** buffer, uint32_t* type, uint32_t* length, int* error)
{
    // One buffer is out at a time: a buffer still out is given back by the
    // next read.
    m_out = false;
    std::unique_lock<std::mutex> g(m_mu);
    m_sessionWaits = true;
    m_readyCv.wait(g, [this] { return m_stopped || m_closed || m_failed || !m_ready.empty(); });
    m_sessionWaits = false;
    // A failure is permanent: once the session has met it, each further read returns false with
    // the same code.
    if (m_failed) {
        *error = m_failure;
        return false;
    }
    // After a stop or a close, every read gives a newly made close buffer instead of blocking.
    // This comes before the queue is looked at, so what was read ahead is dropped after a stop.
    if (m_stopped || m_closed) {
        g.unlock();
        synth(m_slot, PL_FS_CLOSE_AFILE, nullptr, 0);
        m_out = true;
        *buffer = m_slot.data();
        *type = PL_FS_CLOSE_AFILE;
        *length = 0;
        return true;
    }
    Ready r = std::move(m_ready.front());
    m_ready.pop_front();
    m_readyBytes -= r.data.size();
    // The byte count has to be lowered before this test, or the wake-up at the low mark would come
    // too late and the reading thread could sleep on.
    if (m_readingWaits && lowLocked())
        m_cv.notify_one();
    if (r.failed) {
        m_failed = true;
        m_failure = r.error;
        *error = r.error;
        return false;
    }
    if (r.closes)
        m_closed = true;
    // The previous buffer is recycled only now, because the session may have been using it until
    // this call.
    keepSpareLocked(m_slot);
    m_slot = std::move(r.data);
    g.unlock();
    m_out = true;
    *buffer = m_slot.data();
    *type = r.type;
    *length = r.length;
    return true;
}

int ArchiveRestoreHead::freeBuffer(void* buffer)
{
    // Accepts just the buffer that is out, and once: a second call for it, or any other pointer,
    // gets the error code. The storage is not released here.
    if (m_out && buffer == m_slot.data()) {
        m_out = false;
        return 0;
    }
    return 0x10000001;
}
