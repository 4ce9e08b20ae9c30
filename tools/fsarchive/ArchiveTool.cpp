/*
 * Backs up directory trees into an archive file with an index, and lists the items of such an
 * archive. Archiver::run walks the roots twice: the first pass gathers the paths of hard-linked
 * files, the second turns entries into a header, optional headers, data and an end buffer, all
 * sent through put. The offset taken before an item's first buffer goes into its index lines.
 * Archive and index stay temporary until the store accepts them; a failure before that discards
 * both. FsrListArchive steps from buffer to buffer by their lengths and resumes past damage.
 */
#include "tools/fsarchive/ArchiveTool.h"

#include "platform/records/FileExtentRestoreHandler.h"
#include "tools/fsarchive/ExtentForm.h"
#include "tools/fsarchive/VmsRecords.h"
#include "tools/fsarchive/HardLinkForms.h"
#include "tools/fsarchive/OracleForm.h"
#include "tools/fsarchive/WindowsStreams.h"

#include "common/PipelineBuffer.h"
#include "platform/store/ArchiveFile.h"
#include "platform/store/ArchiveResync.h"
#include "platform/store/ArchiveStore.h"
#include "platform/store/StoreFiles.h"
#include "platform/messaging/CNMessageBase.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>

// Start of the made-up name in a hard-link group's header. writeGroup appends device and inode in
// hex: device 0x801 and inode 0x2a give "/__ZBHardLink@-@-Files__/801-2a".
const char* const FSR_HARDLINK_PHONY_PREFIX = "/__ZBHardLink@-@-Files__/";

namespace {

// One hook for the whole process, built on first use and not locked. openExamined calls it between
// the examination of a path and its opening, so a hook can replace the file in just that gap.
std::function<void(const std::string&)>& openHook()
{
    static std::function<void(const std::string&)> hook;
    return hook;
}

// A hole record carries a 32-bit length, so longer holes are split: 2.5 GiB goes out as 1 GiB, 1
// GiB and 512 MiB.
constexpr uint64_t kMaxHolePiece = 1ULL << 30;
constexpr size_t kMinChunk = 64 * 1024;
constexpr size_t kMaxChunk = 1024 * 1024;

// Owns one descriptor and closes it when it goes out of scope; -1 means none. It cannot be copied,
// since two owners would close the same number twice and the second close could hit a descriptor
// opened since.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// A path that leads to the open descriptor itself. Calls that take only a path then reach the item
// that was opened, even if its name has been given to something else meanwhile.
std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string joinPath(const std::string& dir, const std::string& name)
{
    return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string errText(int e) { return std::strerror(e); }

// The name a root is archived under: below the client GUID's element when
// one is given.
std::string archivedRootName(const std::string& guid, const std::string& root)
{
    // With GUID "G" the root "/home" becomes "/G/home", and "/" becomes "/G" rather than "/G/", so
    // that joinPath adds just one slash below it.
    if (guid.empty())
        return root;
    return root == "/" ? "/" + guid : "/" + guid + root;
}

// The absolute path of a root as given, its last component not resolved.
bool absoluteRoot(const std::string& given, std::string& out)
{
    std::string path = given;
    // Trailing slashes would leave an empty last component below. The loop stops at one character,
    // so "/" and "//" both end as "/".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty())
        return false;
    if (path == "/") {
        out = "/";
        return true;
    }
    size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // These two have no name of their own to keep, so the whole path is resolved. For other roots
    // only the parent is: if /data/cur is a symbolic link, it stays "/data/cur" and is backed up
    // as a link.
    if (base == "." || base == "..") {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr)
            return false;
        out = resolved;
        std::free(resolved);
        return true;
    }
    char* resolved = ::realpath(parent.c_str(), nullptr);
    if (resolved == nullptr)
        return false;
    out = joinPath(resolved, base);
    std::free(resolved);
    return true;
}

std::string aclToText(acl_t acl)
{
    // Ids are written as numbers, so the text does not depend on the user names known to this
    // machine. libacl allocates the text and it must go back through acl_free; a failed conversion
    // gives an empty string.
    char* text = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
    if (text == nullptr)
        return std::string();
    std::string out = text;
    acl_free(text);
    return out;
}

bool aclHasEntries(acl_t acl)
{
    acl_entry_t entry;
    return acl_get_entry(acl, ACL_FIRST_ENTRY, &entry) == 1;
}

// Holds the state of one backup and is meant for one call of run. The options, report and warning
// function are kept by reference and must outlive it. A path that cannot be read is skipped and
// the run goes on, while a returned CYbError ends the whole backup.
class Archiver {
public:
    Archiver(const ArchiveCreateOptions& o, ArchiveCreateReport& r, const std::function<void(const std::string&)>& w)
        : m_opt(o), m_report(r), m_warn(w)
    {
        // Out-of-range sizes are pulled to the nearest limit: 0 becomes 64 KiB and 8 MiB becomes 1
        // MiB. The read buffer and the record framer are then set up with the clamped size, not
        // the one asked for.
        m_chunk = std::clamp(o.dataChunk, kMinChunk, kMaxChunk);
        m_data.resize(m_chunk);
        m_vms = FsrVmsRecordFramer(m_chunk);
    }

    CYbError run();

private:
    // The paths of one inode found by the first pass. Once written is set, writeItem passes over
    // the remaining paths of the group, so its data is stored once.
    struct Group {
        std::vector<std::string> paths;
        bool written = false;
    };
    using InodeKey = std::pair<uint64_t, uint64_t>;

    // A path that cannot be backed up: reported and counted once, by the
    // writing pass (the first pass only gathers hard links).
    void skip(const std::string& text)
    {
        if (!m_writing)
            return;
        m_report.skipped++;
        warn(text);
    }
    void warn(const std::string& text)
    {
        if (m_warn && m_writing)
            m_warn(text);
    }
    // The store as it was: the temporary archive file and index removed.
    void discard();
    // Walks the tree below (parentFd, name) = path, calling visit for every
    // entry in pre-order; directories are opened to go further.
    template <typename Visit>
    void walk(int parentFd, const char* name, const std::string& path, Visit& visit);

    // Opens what the walk examined as st (flags O_RDONLY, with O_DIRECTORY,
    // or O_PATH); -1, the path skipped and named, when it cannot be opened
    // or is no longer what was examined.
    int openExamined(int parentFd, const char* name, const std::string& path, const struct stat& st, int flags);
    CYbError writeItem(int parentFd, const char* name, const std::string& path, const struct stat& st);
    CYbError writeNamedItem(const FsrNamedItem& item);
    CYbError writeGroup(int parentFd, const char* name, const std::string& path, const struct stat& st, Group& group);
    KJFileHeader makeHeader(const std::string& path, const struct stat& st, bool& longPath);
    CYbError put(uint32_t type, const void* payload, size_t length);
    // The OpenVMS form: data and holes become records; an item's end sends
    // what is held.
    CYbError putVms(uint32_t type, const void* payload, size_t length);
    // An ACL optional header: the 16-byte prefix the restore skips, then the text.
    CYbError putAcl(const std::string& text);
    CYbError putHeader(const KJFileHeader& h);
    CYbError putIndexHeader(const std::string& path, bool longPath = true);
    void index(uint64_t offset, const struct stat& st, uint64_t flags, const std::string& path);
    // Data and holes of a regular file; complete is false when it could not
    // be read to its recorded size. aclAfterFirst: the ACL of a hard-link
    // group, put after a first (empty) data buffer.
    CYbError putFileData(int fd, const struct stat& st, const std::string& path, bool& complete,
                         const std::string* aclAfterFirst, uint64_t from = 0, uint64_t to = UINT64_MAX);
    // A large regular file as a container and its extents (ExtentForm.h).
    CYbError writeExtentFile(int fd, const std::string& path, const struct stat& st, const std::string& acl);
    // An extent size of 0 turns the form off, and a threshold of 0 means the extent size itself.
    // With extentSize 1 GiB and no threshold, a file of exactly 1 GiB already takes this form.
    bool extentForm(const struct stat& st) const
    {
        const uint64_t threshold = m_opt.extentThreshold ? m_opt.extentThreshold : m_opt.extentSize;
        return m_opt.extentSize > 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= threshold;
    }
    std::string aclOf(int fd, bool realFd, bool isDirectory);

    const ArchiveCreateOptions& m_opt;
    ArchiveCreateReport& m_report;
    const std::function<void(const std::string&)>& m_warn;
    size_t m_chunk;
    FsrVmsRecordFramer m_vms{0};
    std::vector<unsigned char> m_data;
    ArchiveFileWriter m_writer;
    FILE* m_index = nullptr;
    // Handed to setvbuf, which does not copy it, so it must stay in place and unchanged in size
    // until m_index is closed.
    std::vector<char> m_indexBuffer;
    std::string m_indexTmp;
    // False during the first pass, which keeps skip and warn silent there; otherwise a path that
    // fails in both passes would be reported and counted twice.
    bool m_writing = false;
    std::map<InodeKey, Group> m_groups;
    // Built from m_opt, so it has to stay declared after it: members are initialised in the order
    // of declaration.
    FsrOracleNamer m_oracle{m_opt.oracleDatabase};
    // The error that ends the run. index cannot return one and leaves it here, and the writing
    // visitor stores what writeItem returns; walk checks it before each further entry.
    CYbError m_failure;
    uint64_t m_itemPlatformFlags = 0;  // of the named item being written
};

std::string Archiver::aclOf(int fd, bool realFd, bool isDirectory)
{
    // Most files carry no ACL attribute: ask for it before doing more.
    char probe[1];
    // A size of 0 asks only for the attribute's length, so the one-byte buffer is not written.
    // Descriptors opened with O_PATH do not allow fgetxattr, hence the way through /proc when
    // realFd is false.
    auto present = [&](const char* attr) {
        ssize_t n = realFd ? ::fgetxattr(fd, attr, probe, 0) : ::getxattr(procPath(fd).c_str(), attr, probe, 0);
        return n >= 0;
    };
    if (!present("system.posix_acl_access") && !(isDirectory && present("system.posix_acl_default")))
        return std::string();
    std::string text = FsrPortableAclText(procPath(fd), isDirectory);
    if (!text.empty())
        m_report.acls++;
    return text;
}

template <typename Visit>
void Archiver::walk(int parentFd, const char* name, const std::string& path, Visit& visit)
{
    // Depth first over a stack of open directories rather than by recursion:
    // a deep tree must not exhaust the thread's stack.
    struct Level {
        // Held by pointer because Fd can be neither copied nor moved, while the levels move
        // whenever the stack grows.
        std::unique_ptr<Fd> dir;
        std::vector<std::string> names;
        size_t next = 0;
        std::string path;
    };
    std::vector<Level> stack;
    auto enter = [&](int at, const char* entry, const std::string& entryPath) {
        struct stat st;
        if (::fstatat(at, entry, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            skip("cannot examine [" + entryPath + "]: " + errText(errno));
            return;
        }
        // The visitor runs before the directory is read, so a directory's item comes ahead of its
        // contents. A visitor that returns false also keeps the walk out of that directory.
        if (!visit(at, entry, entryPath, st) || !S_ISDIR(st.st_mode))
            return;
        // A directory whose entries cannot be read is backed up, but not
        // whole: its contents count as a path skipped.
        auto dir = std::make_unique<Fd>(::openat(at, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir->fd < 0) {
            skip("cannot open directory [" + entryPath + "]: " + errText(errno));
            return;
        }
        // closedir closes the descriptor given to fdopendir, so the listing gets a duplicate. The
        // first descriptor stays open for the level, because the children are examined and opened
        // relative to it.
        int listFd = ::dup(dir->fd);
        DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
        if (d == nullptr) {
            if (listFd >= 0)
                ::close(listFd);
            skip("cannot list directory [" + entryPath + "]: " + errText(errno));
            return;
        }
        std::vector<std::string> names;
        while (struct dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        }
        ::closedir(d);
        // readdir returns names in whatever order the file system keeps them; sorting makes the
        // order of items the same from one run to the next.
        std::sort(names.begin(), names.end());
        stack.push_back(Level{std::move(dir), std::move(names), 0, entryPath});
    };
    enter(parentFd, name, path);
    while (!stack.empty()) {
        if (m_failure.IsError())
            return;
        Level& top = stack.back();
        if (top.next == top.names.size()) {
            stack.pop_back();
            continue;
        }
        // enter may push a level and so move the stack's storage, which makes top invalid. The
        // child's name, its path and the directory's descriptor are therefore taken out before the
        // call.
        const std::string child = top.names[top.next++];
        const int at = top.dir->fd;
        const std::string childPath = joinPath(top.path, child);
        enter(at, child.c_str(), childPath);
    }
}

// Fills the header from the examined state. When longPath comes back true the header holds just an
// ancestor's name, and the caller must also write the real path as index metadata.
KJFileHeader Archiver::makeHeader(const std::string& path, const struct stat& st, bool& longPath)
{
    KJFileHeader h;
    std::memset(h.h_filename, 0, sizeof h.h_filename);
    longPath = path.size() > FSR_MAX_HEADER_PATH;
    std::string name = path;
    if (longPath) {
        // The deepest ancestor that fits names the item until its index
        // metadata gives the real path.
        size_t cut = path.rfind('/', FSR_MAX_HEADER_PATH);
        // rfind looks for a slash at or before the limit, so the part kept is sure to fit. For
        // "/a/" followed by an overlong name it is "/a"; when the only slash found is the first
        // character, the name becomes "/".
        name = cut == 0 || cut == std::string::npos ? "/" : path.substr(0, cut);
        h.h_flags |= KJ_FLAG_LONG_PATH;
    }
    // The terminator is not copied but comes from the memset above. h_namelen counts it: "/etc"
    // gives 5.
    std::memcpy(h.h_filename, name.data(), name.size());
    h.h_namelen = static_cast<uint32_t>(name.size() + 1);
    h.h_version = 2;
    h.h_nlink = static_cast<uint32_t>(st.st_nlink);
    h.h_mode = st.st_mode;
    h.h_uid = st.st_uid;
    h.h_gid = st.st_gid;
    h.h_dev = static_cast<uint32_t>(st.st_dev);
    h.h_size = S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    h.h_mtime = static_cast<uint64_t>(st.st_mtim.tv_sec);
    h.h_ctime = static_cast<uint64_t>(st.st_ctim.tv_sec);
    h.h_atime = static_cast<uint32_t>(st.st_atim.tv_sec);
    // The 64-bit inode number is stored as two halves: 0x100000002 becomes high 1 and low 2.
    h.h_inodeHigh = static_cast<uint32_t>(static_cast<uint64_t>(st.st_ino) >> 32);
    h.h_inodeLow = static_cast<uint32_t>(st.st_ino);
    h.h_rdev = static_cast<uint32_t>(st.st_rdev);
    h.h_clientOSId = m_opt.clientOs;
    h.h_platform_flags |= m_itemPlatformFlags;
    // The header goes out before the data, so the size after framing has to be worked out in
    // advance. Code that later puts another size into h_size for this form must frame it as well,
    // as writeItem does for links.
    if (m_opt.vmsRecords) {
        h.h_clientOSId = FSR_CLIENT_OS_ID_OPENVMS;
        h.h_size = FsrVmsFramedSize(h.h_size);
    }
    return h;
}

// Every buffer but the framed data goes to the writer from here. In the OpenVMS form the framer
// takes data and holes and sends its own buffers; other types first pass through putVms and are
// then appended, so what an end of file flushes lands ahead of the end buffer.
CYbError Archiver::put(uint32_t type, const void* payload, size_t length)
{
    if (m_opt.vmsRecords) {
        CYbError framed = putVms(type, payload, length);
        if (framed.IsError() || type == PL_DATA || type == PL_HOLE)
            return framed;
    }
    CYbError err = m_writer.append(type, payload, static_cast<uint32_t>(length));
    if (err.IsError())
        err.Push(FXLOC);
    return err;
}

CYbError Archiver::putVms(uint32_t type, const void* payload, size_t length)
{
    // Appends straight to the writer. Going through put would hand the framed bytes to the framer
    // again without end.
    auto emit = [this](const unsigned char* bytes, size_t n) {
        return m_writer.append(PL_DATA, bytes, static_cast<uint32_t>(n));
    };
    if (type == PL_DATA)
        return m_vms.add(static_cast<const unsigned char*>(payload), length, emit);
    if (type == PL_HOLE) {
        uint32_t hole = 0;
        if (!FsrParseHolePayload(static_cast<const unsigned char*>(payload), length, &hole))
            return FXErrorUtil::ErrorInt(FXLOC, EINVAL, "bad hole record");
        // Records cannot express a hole, so it is fed to the framer as that many zero bytes and
        // takes up space in the archive.
        return m_vms.addZeros(hole, emit);
    }
    if (type == PL_FS_EOF || type == PL_FS_BAD_FILE)
        return m_vms.finish(emit);
    return CYbError::Success();
}

CYbError Archiver::putAcl(const std::string& text)
{
    std::string payload(FSR_OPT_HDR_PREFIX, '\0');
    payload += text;
    return put(PL_FS_OPT_HDR, payload.data(), payload.size());
}

CYbError Archiver::putHeader(const KJFileHeader& h)
{
    unsigned char wire[KJ_HEADER_SIZE];
    FsrConvertKJFileHeaderToNetOrder(&h, wire);
    return put(PL_FS_HDR, wire, sizeof wire);
}

CYbError Archiver::putIndexHeader(const std::string& path, bool longPath)
{
    CNMessageBase meta(FSR_IDXMETA_FAMILY, FSR_IDXMETA_TYPE);
    meta.setObject(FSR_IDXMETA_LONG_PATH_FIELD, FSR_IDXMETA_FAMILY, FSR_IDXMETA_LONG_PATH_TYPE)
        .setstring(FSR_IDXMETA_LONG_PATH_TEXT_FIELD, path);
    // The message is split into payloads for a limit of 64 KiB, put one after another; the
    // lister's collator joins them again. The long-path counter is left alone when a short path is
    // written merely because m_opt.indexPath asks for it.
    for (const auto& piece : FsrBuildIndexHeaderPayloads(meta, 64 * 1024)) {
        CYbError err = put(PL_FS_INDEX_HDR, piece.data(), piece.size());
        if (err.IsError())
            return err;
    }
    if (longPath)
        m_report.longPaths++;
    return CYbError::Success();
}

// Adds one line for one path, so a group of three links gets three lines with the same offset and
// raises the path count by three. A write error is kept in m_failure, unless one is there already,
// and ends the run from there.
void Archiver::index(uint64_t offset, const struct stat& st, uint64_t flags, const std::string& path)
{
    ArchiveIndexEntry e;
    e.offset = offset;
    e.mtime = static_cast<uint64_t>(st.st_mtim.tv_sec);
    e.size = S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    e.flags = flags;
    e.path = path;
    std::string line = FsrFormatIndexLine(e);
    line += '\n';
    if (std::fwrite(line.data(), 1, line.size(), m_index) != line.size() && !m_failure.IsError())
        m_failure = FXErrorUtil::ErrorErrNo(FXLOC, errno ? errno : EIO, "cannot write the index");
    m_report.paths++;
}

CYbError Archiver::putFileData(int fd, const struct stat& st, const std::string& path, bool& complete,
                               const std::string* aclAfterFirst, uint64_t from, uint64_t to)
{
    // The size seen at examination is the limit, because the header already states it: bytes added
    // to the file since are left out. A range is clipped to it as well, so from 8 MiB to 12 MiB of
    // a 10 MiB file covers 2 MiB.
    const uint64_t size = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), to);
    uint64_t pos = std::min(from, size);
    complete = true;
    auto putHole = [&](uint64_t length) -> CYbError {
        while (length > 0) {
            uint32_t piece = static_cast<uint32_t>(std::min(length, kMaxHolePiece));
            unsigned char payload[PL_HOLE_PAYLOAD_SIZE];
            FsrBuildHolePayload(piece, payload);
            CYbError err = put(PL_HOLE, payload, sizeof payload);
            if (err.IsError())
                return err;
            m_report.holeBytes += piece;
            length -= piece;
        }
        return CYbError::Success();
    };
    if (aclAfterFirst && !aclAfterFirst->empty()) {
        // The group's restore object becomes current with a data buffer:
        // an empty one goes first so that the ACL finds it.
        CYbError err = put(PL_DATA, nullptr, 0);
        if (!err.IsError())
            err = putAcl(*aclAfterFirst);
        if (err.IsError())
            return err;
    }
    // Windows streams are written only when the whole file is asked for. writeExtentFile passes a
    // finite end, so its ranges go on to the plain data and holes below.
    if (m_opt.windowsStreams && from == 0 && to == UINT64_MAX) {
        FsrWinStreamStats stats;
        CYbError err = FsrWriteWindowsStreams(
            fd, size, path, m_chunk, [this](const unsigned char* d, size_t n) { return put(PL_DATA, d, n); }, stats,
            complete, [this](const std::string& text) { warn(text); });
        m_report.dataBytes += stats.dataBytes;
        return err;
    }
    // Holes are found by asking the file system. Take a 1 MiB file with data reported from 4096 to
    // 8192: the first round puts a hole of 4096 and 4096 bytes of data, the second gets ENXIO and
    // puts a hole of 1040384.
    bool seekable = true;
    while (pos < size) {
        uint64_t dataStart = pos;
        uint64_t dataEnd = size;
        if (seekable) {
            off_t d = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
            // ENXIO means no data at or after pos, so the rest is one hole. Another error means
            // holes cannot be found here; seekable then stays false and the remainder is read as
            // data.
            if (d < 0 && errno == ENXIO) {
                dataStart = size;
            } else if (d < 0) {
                seekable = false;
            } else {
                dataStart = std::min<uint64_t>(static_cast<uint64_t>(d), size);
                off_t h = ::lseek(fd, d, SEEK_HOLE);
                dataEnd = h < 0 ? size : std::min<uint64_t>(static_cast<uint64_t>(h), size);
            }
        }
        if (dataStart > pos) {
            CYbError err = putHole(dataStart - pos);
            if (err.IsError())
                return err;
            pos = dataStart;
        }
        while (pos < dataEnd) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(m_chunk, dataEnd - pos));
            ssize_t n = ::pread(fd, m_data.data(), want, static_cast<off_t>(pos));
            if (n < 0 && errno == EINTR)
                continue;
            // The file could not be read to its recorded size. That spoils this item, not the run:
            // success is returned with complete false, and the caller closes the item with
            // PL_FS_BAD_FILE.
            if (n <= 0) {
                warn("cannot read [" + path + "] at offset " + std::to_string(pos) + ": " +
                     (n < 0 ? errText(errno) : std::string("file ended early")));
                complete = false;
                return CYbError::Success();
            }
            CYbError err = put(PL_DATA, m_data.data(), static_cast<size_t>(n));
            if (err.IsError())
                return err;
            m_report.dataBytes += static_cast<uint64_t>(n);
            pos += static_cast<uint64_t>(n);
        }
    }
    // If the file is cut short while it is read, SEEK_DATA answers ENXIO and the lost tail would
    // pass for a hole. Comparing the size once more at the end marks such an item as bad.
    struct stat after;
    if (::fstat(fd, &after) == 0 && static_cast<uint64_t>(after.st_size) < size) {
        warn("[" + path + "] shrank while it was read");
        complete = false;
    }
    return CYbError::Success();
}

int Archiver::openExamined(int parentFd, const char* name, const std::string& path, const struct stat& st, int flags)
{
    if (openHook())
        openHook()(path);
    // Without blocking: a FIFO put where a file was examined would hold the
    // backup until someone wrote to it.
    flags |= O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    // O_NOATIME keeps the backup from changing access times, but the system allows it just to the
    // file's owner or a privileged process. Others get EPERM and open the file again without it.
    int fd = ::openat(parentFd, name, flags | O_NOATIME);
    if (fd < 0 && errno == EPERM)
        fd = ::openat(parentFd, name, flags);
    if (fd < 0) {
        skip("cannot open [" + path + "]: " + errText(errno));
        return -1;
    }
    struct stat opened;
    // The name may lead to something else by now. Its header is built from the earlier
    // examination, so going on would store one file's data under another's owner, mode and size.
    if (::fstat(fd, &opened) != 0 || !FsrSameExaminedItem(st, opened)) {
        ::close(fd);
        skip("[" + path + "] changed between its examination and its opening: skipped");
        return -1;
    }
    return fd;
}

// Writes a whole hard-link group as one item: a header with a made-up name, one PL_FS_OPT_HDR2 per
// path, then ACL, data and end. The data is read through whichever path the walk reached first.
CYbError Archiver::writeGroup(int parentFd, const char* name, const std::string& path, const struct stat& st,
                              Group& group)
{
    Fd file(openExamined(parentFd, name, path, st, O_RDONLY));
    // The group stays unwritten here, so the next of its paths that the walk meets tries again.
    if (file.fd < 0)
        return CYbError::Success();
    // Large enough for the longest name: 25 characters of prefix, two numbers of up to 16 hex
    // digits, a dash and the terminator make 59.
    char phony[128];
    std::snprintf(phony, sizeof phony, "%s%" PRIx64 "-%" PRIx64, FSR_HARDLINK_PHONY_PREFIX,
                  static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    bool longPath = false;
    KJFileHeader h = makeHeader(phony, st, longPath);
    const std::string acl = aclOf(file.fd, true, false);
    if (!acl.empty())
        h.h_platform_flags |= KJ_PF_PORTABLE_ACL;
    const uint64_t offset = m_writer.offset();
    CYbError err = putHeader(h);
    for (size_t i = 0; i < group.paths.size() && !err.IsError(); ++i)
        err = put(PL_FS_OPT_HDR2, group.paths[i].c_str(), group.paths[i].size() + 1);
    bool complete = true;
    if (!err.IsError())
        err = putFileData(file.fd, st, path, complete, &acl);
    if (!err.IsError())
        err = put(complete ? PL_FS_EOF : PL_FS_BAD_FILE, nullptr, 0);
    if (err.IsError())
        return err;
    for (const std::string& p : group.paths)
        index(offset, st, FSR_SEEK_ARCHIVE_HARD_LINK, p);
    group.written = true;
    m_report.items++;
    m_report.regularFiles++;
    m_report.hardLinkGroups++;
    if (!complete)
        m_report.badFiles++;
    return CYbError::Success();
}

CYbError Archiver::writeItem(int parentFd, const char* name, const std::string& path, const struct stat& st)
{
    // A group written in the index form: this path's item between the
    // group's pre-headers.
    Group* indexGroup = nullptr;
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
        auto it = m_groups.find({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
        if (it != m_groups.end()) {
            // Three outcomes: the Job form writes the group at once, the Index form goes on below
            // with the group's paths added around this item, and the Inode form writes each path
            // as an item of its own, data included.
            const FsrHardLinkForm form = FsrHardLinkFormFor(FsrHardLinkFormOf(m_opt), it->second.paths);
            if (form != FsrHardLinkForm::Inode && it->second.written)
                return CYbError::Success();
            if (form == FsrHardLinkForm::Job)
                return writeGroup(parentFd, name, path, st, it->second);
            if (form == FsrHardLinkForm::Index)
                indexGroup = &it->second;
        }
    }

    Fd file;
    bool realFd = false;
    if (S_ISREG(st.st_mode)) {
        file.fd = openExamined(parentFd, name, path, st, O_RDONLY);
        realFd = true;
    } else if (S_ISDIR(st.st_mode)) {
        file.fd = openExamined(parentFd, name, path, st, O_RDONLY | O_DIRECTORY);
        realFd = true;
    } else if (!S_ISLNK(st.st_mode)) {
        // FIFOs, sockets and devices are opened with O_PATH, which gives a handle for the identity
        // check and the ACL without opening the device or waiting for the other end of a pipe.
        file.fd = openExamined(parentFd, name, path, st, O_PATH);
    }
    if (!S_ISLNK(st.st_mode) && file.fd < 0)
        return CYbError::Success();

    std::string target;
    if (S_ISLNK(st.st_mode)) {
        // Some file systems report a link's size as 0, so PATH_MAX is used then. readlinkat adds
        // no terminator, which is why the target is taken by the returned length.
        std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        ssize_t n = ::readlinkat(parentFd, name, buf.data(), buf.size());
        if (n < 0) {
            skip("cannot read link [" + path + "]: " + errText(errno));
            return CYbError::Success();
        }
        target.assign(buf.data(), static_cast<size_t>(n));
    }

    bool longPath = false;
    KJFileHeader h = makeHeader(path, st, longPath);
    // The size comes from the target actually read, since st_size may be 0 or out of date; the
    // header has to agree with the data buffer that follows.
    if (S_ISLNK(st.st_mode))
        h.h_size = m_opt.vmsRecords ? FsrVmsFramedSize(target.size()) : target.size();
    const std::string acl = S_ISLNK(st.st_mode) ? std::string() : aclOf(file.fd, realFd, S_ISDIR(st.st_mode));
    if (!acl.empty())
        h.h_platform_flags |= KJ_PF_PORTABLE_ACL;
    std::string oracleWhy;
    if (m_opt.oracleNames && S_ISREG(st.st_mode) && !m_oracle.name(h, path, oracleWhy))
        warn("[" + path + "] cannot have an Oracle name (" + oracleWhy + "): written as an ordinary item");

    // Members of an index group are kept whole whatever their size. writeExtentFile builds its own
    // headers from st, so the one made above is dropped.
    if (!indexGroup && extentForm(st))
        return writeExtentFile(file.fd, path, st, acl);

    // Taken before the group's pre-header, so that the index lines of a group lead to where the
    // group starts and not to the header inside it.
    const uint64_t offset = m_writer.offset();
    CYbError err = CYbError::Success();
    if (indexGroup) {
        const std::vector<unsigned char> start = FsrGroupStartPreHeader(path);
        err = put(PL_FS_PREHDR, start.data(), start.size());
    }
    if (!err.IsError())
        err = putHeader(h);
    if (!err.IsError() && !acl.empty())
        err = putAcl(acl);
    if (!err.IsError() && (longPath || m_opt.indexPath))
        err = putIndexHeader(path, longPath);
    bool complete = true;
    if (!err.IsError()) {
        if (S_ISREG(st.st_mode)) {
            err = putFileData(file.fd, st, path, complete, nullptr);
        } else if (S_ISLNK(st.st_mode)) {
            err = put(PL_DATA, target.data(), target.size());
            m_report.dataBytes += target.size();
        }
    }
    // An item whose data could not be read whole is still closed, with the other end type, so the
    // buffers after it can be told apart from it.
    if (!err.IsError())
        err = put(complete ? PL_FS_EOF : PL_FS_BAD_FILE, nullptr, 0);
    // The other paths follow the item's end, each as a pre-header of its own. The path just
    // written is left out because the start pre-header and the file header already name it.
    for (size_t i = 0; indexGroup && i < indexGroup->paths.size() && !err.IsError(); ++i) {
        if (indexGroup->paths[i] == path)
            continue;
        const std::vector<unsigned char> member = FsrGroupMemberPreHeader(indexGroup->paths[i]);
        err = put(PL_FS_PREHDR, member.data(), member.size());
    }
    if (err.IsError())
        return err;
    if (indexGroup) {
        for (const std::string& p : indexGroup->paths)
            index(offset, st, FSR_SEEK_ARCHIVE_HARD_LINK, p);
        indexGroup->written = true;
        m_report.items++;
        m_report.regularFiles++;
        m_report.hardLinkGroups++;
        if (!complete)
            m_report.badFiles++;
        return CYbError::Success();
    }

    uint64_t flags = 0;
    if (S_ISDIR(st.st_mode)) {
        flags |= FSR_SEEK_ARCHIVE_DIR;
        m_report.directories++;
    } else if (S_ISREG(st.st_mode)) {
        m_report.regularFiles++;
    } else if (S_ISLNK(st.st_mode)) {
        m_report.symlinks++;
    } else {
        m_report.specialFiles++;
    }
    if (longPath)
        flags |= FSR_SEEK_ARCHIVE_LONG_PATH;
    index(offset, st, flags, path);
    m_report.items++;
    if (!complete)
        m_report.badFiles++;
    return CYbError::Success();
}

// Backs up one regular file under a name of the caller's choosing: it is read at item.source and
// archived as item.name. The source is split into its directory and last component, because
// writeItem works relative to an open directory.
CYbError Archiver::writeNamedItem(const FsrNamedItem& item)
{
    errno = 0;
    const size_t slash = item.source.rfind('/');
    const std::string leaf = slash == std::string::npos ? std::string() : item.source.substr(slash + 1);
    Fd parent(slash == std::string::npos ? -1
                                         : ::open(slash == 0 ? "/" : item.source.substr(0, slash).c_str(),
                                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (parent.fd < 0 || leaf.empty() || ::fstatat(parent.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // errno was cleared at the top: a source without a slash or with an empty last component
        // fails without a system call having set it, and is then reported as ENOENT.
        skip("cannot examine [" + item.source + "]: " + errText(errno ? errno : ENOENT));
        return CYbError::Success();
    }
    if (!S_ISREG(st.st_mode)) {
        skip("[" + item.source + "] is not a regular file: skipped");
        return CYbError::Success();
    }
    // Passed through a member because makeHeader adds it to each header it builds, extents
    // included. It must go back to 0 afterwards, or later items would carry the flags too.
    m_itemPlatformFlags = item.platformFlags;
    CYbError err = writeItem(parent.fd, leaf.c_str(), item.name, st);
    m_itemPlatformFlags = 0;
    return err;
}

CYbError Archiver::writeExtentFile(int fd, const std::string& path, const struct stat& st, const std::string& acl)
{
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    bool longPath = false;
    KJFileHeader container = makeHeader(path, st, longPath);
    // The pre-header form names its one extent after the file's header,
    // which a long path cannot carry.
    const bool single = m_opt.singleExtent && !longPath;
    const uint64_t extentSize = single ? size : m_opt.extentSize;
    const uint64_t count = single ? 1 : FsrExtentCount(size, extentSize);
    container.h_flags |= KJ_FLAG_CONTAINER;
    if (!acl.empty())
        container.h_platform_flags |= KJ_PF_PORTABLE_ACL;

    const uint64_t containerOffset = m_writer.offset();
    CYbError err = CYbError::Success();
    if (single) {
        const std::vector<unsigned char> pre = FsrIndexExtentsPreHeader();
        err = put(PL_FS_PREHDR, pre.data(), pre.size());
    }
    if (!err.IsError())
        err = putHeader(container);
    if (!err.IsError() && !acl.empty())
        err = putAcl(acl);
    if (!err.IsError()) {
        const CNMessageBase meta = FsrContainerIndexMetadata(count, extentSize, longPath ? &path : nullptr);
        for (const auto& piece : FsrBuildIndexHeaderPayloads(meta, 64 * 1024)) {
            err = put(PL_FS_INDEX_HDR, piece.data(), piece.size());
            if (err.IsError())
                break;
        }
    }
    if (!err.IsError())
        err = put(PL_FS_EOF, nullptr, 0);
    if (err.IsError())
        return err;
    if (longPath)
        m_report.longPaths++;
    index(containerOffset, st, FSR_SEEK_ARCHIVE_CONTAINER | (single ? FSR_SEEK_ARCHIVE_SINGLE_EXTENT : 0) |
                                   (longPath ? uint64_t{FSR_SEEK_ARCHIVE_LONG_PATH} : 0),
          path);

    bool allRead = true;
    for (uint64_t n = 0; n < count; ++n) {
        const uint64_t from = n * extentSize;
        const uint64_t to = std::min(size, from + extentSize);
        // The single extent keeps the file's own path in its header, while its index line below
        // uses the extent name for number 0.
        const std::string name = single ? path : ExtentNameConverter::MakeExtentName(path, n);
        bool extentLong = false;
        // Checked per extent: the extent name differs from the path, so it may be over the
        // header's limit and need index metadata even where the path fits.
        KJFileHeader h = makeHeader(name, st, extentLong);
        if (!single) {
            h.h_flags |= KJ_FLAG_EXTENT;
            h.h_extentOffset = from;
        }
        h.h_size = to - from;
        const uint64_t offset = m_writer.offset();
        if (single) {
            const std::vector<unsigned char> pre = FsrIndexExtentsPreHeader();
            err = put(PL_FS_PREHDR, pre.data(), pre.size());
        }
        if (!err.IsError())
            err = putHeader(h);
        if (!err.IsError() && extentLong)
            err = putIndexHeader(name);
        bool complete = true;
        // A part that cannot be read marks its own extent as bad and the remaining extents are
        // still written. allRead gathers the results, so the file counts once among the bad files.
        if (!err.IsError())
            err = putFileData(fd, st, path, complete, nullptr, from, to);
        if (!err.IsError())
            err = put(complete ? PL_FS_EOF : PL_FS_BAD_FILE, nullptr, 0);
        if (err.IsError())
            return err;
        allRead = allRead && complete;
        // index takes the size from the stat it is given, so a copy carries the extent's length;
        // the last extent may be shorter than the others.
        struct stat range = st;
        range.st_size = static_cast<off_t>(to - from);
        const std::string indexName = single ? ExtentNameConverter::MakeExtentName(path, 0) : name;
        index(offset, range, FSR_SEEK_ARCHIVE_EXTENT | (single ? FSR_SEEK_ARCHIVE_SINGLE_EXTENT : 0) |
                                 (extentLong ? uint64_t{FSR_SEEK_ARCHIVE_LONG_PATH} : 0),
              indexName);
        m_report.extents++;
    }
    m_report.items++;
    m_report.regularFiles++;
    m_report.containers++;
    if (!allRead)
        m_report.badFiles++;
    return CYbError::Success();
}

// Can be called at whatever point run fails: an index that is already closed or was not yet
// created is passed over.
void Archiver::discard()
{
    if (m_index != nullptr) {
        std::fclose(m_index);
        m_index = nullptr;
    }
    if (!m_indexTmp.empty()) {
        ::unlink(m_indexTmp.c_str());
        m_indexTmp.clear();
    }
    m_writer.abandon();
}

CYbError Archiver::run()
{
    ArchiveStore store(m_opt.store.empty() ? ArchiveStore::defaultDirectory() : m_opt.store);
    // Marks the report so that the caller can tell a request that was turned down from a backup
    // that broke.
    auto refuse = [this](CYbError err) {
        m_report.refused = true;
        return err;
    };
    // Refused before any work when the id is taken; checked again under the
    // catalogue's lock when the archive is added, for a writer that came
    // in between.
    if (!m_opt.clientGuid.empty() && !FsrIsUsableClientGuid(m_opt.clientGuid))
        return refuse(FXErrorUtil::ErrorInt(FXLOC, EINVAL, "client GUID [%s] cannot be a path element",
                                            m_opt.clientGuid.c_str()));
    std::string why;
    if (!FsrOracleFormFits(m_opt, false, why))
        return refuse(FXErrorUtil::ErrorInt(FXLOC, EINVAL, "%s", why.c_str()));
    ArchiveCatalogEntry existing;
    CYbError err = store.findEntry(m_opt.id, existing);
    if (!err.IsError() && !m_opt.replace)
        return refuse(FXErrorUtil::ErrorInt(FXLOC, EEXIST, "archive file %" PRIu64 " is already in the store [%s]",
                                            m_opt.id, store.directory().c_str()));
    // ENOENT is the expected answer for a new id. With another error it is unknown whether the id
    // is taken, so the run stops before it writes anything.
    if (err.IsError() && !FXErrorUtil::IsErrNo(err, ENOENT))
        return refuse(err.Push(FXLOC));
    err = store.prepare();
    if (err.IsError())
        return err.Push(FXLOC);

    // A root that cannot be found is a path skipped like any other, reported
    // once; the others are still backed up.
    m_writing = true;
    std::vector<std::string> roots;
    std::set<std::string> seenRoots;
    for (const std::string& r : m_opt.roots) {
        std::string abs;
        errno = 0;
        struct stat st;
        if (!absoluteRoot(r, abs) || ::lstat(abs.c_str(), &st) != 0) {
            // The absolute path is the key, so "/data" and "/data/" are one root, walked once or,
            // if missing, reported once. A root that could not be made absolute is remembered as
            // it was given.
            if (seenRoots.insert(abs.empty() ? r : abs).second)
                skip("cannot find [" + r + "]: " + errText(errno ? errno : ENOENT));
            continue;
        }
        if (seenRoots.insert(abs).second)
            roots.push_back(abs);
    }
    m_writing = false;

    // First pass: the paths of every multiply linked file, so that a group
    // can carry all of its paths with its data.
    auto collect = [this](int, const char*, const std::string& path, const struct stat& st) {
        if (S_ISREG(st.st_mode) && st.st_nlink > 1)
            m_groups[{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}].paths.push_back(path);
        return true;
    };
    // A root can be read from another place than the one it is archived under: the walk starts at
    // the mapped path, while the item names are built from the root itself.
    auto readFrom = [this](const std::string& root) {
        const auto it = m_opt.readRoots.find(root);
        return it == m_opt.readRoots.end() ? root : it->second;
    };
    for (const std::string& root : roots)
        walk(AT_FDCWD, readFrom(root).c_str(), archivedRootName(m_opt.clientGuid, root), collect);
    for (auto it = m_groups.begin(); it != m_groups.end();) {
        // Overlapping roots such as /data and /data/sub yield the same path twice. unique drops
        // only neighbours, so the sort has to come first.
        std::sort(it->second.paths.begin(), it->second.paths.end());
        it->second.paths.erase(std::unique(it->second.paths.begin(), it->second.paths.end()), it->second.paths.end());
        // With one path left, the file's other links lie outside the roots; the group is erased
        // and writeItem treats the file like one without links.
        it = it->second.paths.size() > 1 ? std::next(it) : m_groups.erase(it);
    }

    err = m_writer.create(store.archiveFilePath(m_opt.id));
    if (err.IsError())
        return err.Push(FXLOC);
    int indexFd = FsrCreateTemporaryBeside(store.indexPath(m_opt.id), 0640, m_indexTmp);
    m_index = indexFd >= 0 ? ::fdopen(indexFd, "w") : nullptr;
    if (m_index == nullptr) {
        // Saved at once, because close and discard may change errno before the message is made.
        int e = errno;
        if (indexFd >= 0)
            ::close(indexFd);
        discard();
        return FXErrorUtil::ErrorErrNo(FXLOC, e, "cannot create a temporary file beside [%s]",
                                       store.indexPath(m_opt.id).c_str());
    }
    m_indexBuffer.resize(1 << 20);
    // Has to happen before the first write to the stream, while its buffer can still be replaced.
    std::setvbuf(m_index, m_indexBuffer.data(), _IOFBF, m_indexBuffer.size());

    m_writing = true;
    // The second pass. Returning false keeps walk from descending, and the stored failure then
    // ends its loop. A skipped path is no failure: writeItem returns success for it.
    auto write = [this](int parentFd, const char* name, const std::string& path, const struct stat& st) {
        if (m_failure.IsError())
            return false;
        CYbError e = writeItem(parentFd, name, path, st);
        if (e.IsError())
            m_failure = e;
        return !e.IsError();
    };
    for (const std::string& root : roots) {
        walk(AT_FDCWD, readFrom(root).c_str(), archivedRootName(m_opt.clientGuid, root), write);
        if (m_failure.IsError())
            break;
    }
    for (size_t i = 0; i < m_opt.namedItems.size() && !m_failure.IsError(); ++i)
        m_failure = writeNamedItem(m_opt.namedItems[i]);
    if (m_failure.IsError()) {
        discard();
        return m_failure.Push(FXLOC);
    }
    // Skipped paths alone do not fail a run, so an archive without one item could otherwise be
    // added to the store; it is refused instead.
    if (m_report.items == 0) {
        discard();
        return refuse(FXErrorUtil::ErrorInt(FXLOC, ENOENT, "nothing could be backed up; archive file %" PRIu64
                                            " was not written",
                                            m_opt.id));
    }

    // The index is forced to disk before the catalogue learns of it, so that a crash cannot leave
    // an entry whose index was still in memory.
    bool indexOk = std::fflush(m_index) == 0 && ::fsync(fileno(m_index)) == 0;
    int indexErr = errno;
    // fclose stands first in the condition so that the stream is closed even when the flush
    // failed. The error number was saved above because fclose may change it.
    indexOk = std::fclose(m_index) == 0 && indexOk;
    m_index = nullptr;
    if (!indexOk) {
        CYbError e = FXErrorUtil::ErrorErrNo(FXLOC, indexErr, "cannot write [%s]", m_indexTmp.c_str());
        discard();
        return e;
    }
    m_report.archiveBytes = m_writer.offset();
    err = m_writer.finish();
    if (err.IsError()) {
        discard();
        return err.Push(FXLOC);
    }

    ArchiveCatalogEntry entry;
    entry.id = m_opt.id;
    entry.archiveGroupId = m_opt.archiveGroupId;
    entry.name = m_opt.name.empty() ? "afile-" + std::to_string(m_opt.id) : m_opt.name;
    for (const std::string& root : roots)
        entry.objectName += (entry.objectName.empty() ? "" : " ") + root;
    entry.appType = m_opt.appType;
    entry.copyId = m_opt.copyId;
    err = store.addArchive(entry, m_writer.temporaryPath(), m_indexTmp, m_opt.replace);
    if (err.IsError()) {
        // Another writer took the id after the check at the start. The report then says refused,
        // just as if it had been found taken there.
        if (err.GetKind() == FXErrorKind::Int && err.GetValue() == EEXIST)
            m_report.refused = true;
        discard();
        return err.Push(FXLOC);
    }
    // The files now belong to the store. Letting go of both temporary names keeps a later cleanup
    // from removing them.
    m_writer.release();
    m_indexTmp.clear();
    return CYbError::Success();
}

}  // namespace

// Returns the ACL as text, or an empty string when it says no more than the mode bits do or cannot
// be read. The text is a line FSRACL1, then "access=" with entries such as user:1000:r--, then
// "default=" for a directory that has one.
std::string FsrPortableAclText(const std::string& path, bool isDirectory)
{
    std::string text;
    acl_t access = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (access == nullptr)
        return text;
    acl_t deflt = isDirectory ? acl_get_file(path.c_str(), ACL_TYPE_DEFAULT) : nullptr;
    // acl_equiv_mode returns 1 when entries go beyond owner, group and others. The access line is
    // also written when just a default ACL is present, so it can repeat the plain mode.
    const bool extended = acl_equiv_mode(access, nullptr) == 1;
    const bool hasDefault = deflt != nullptr && aclHasEntries(deflt);
    if (extended || hasDefault) {
        text = "FSRACL1\naccess=" + aclToText(access) + "\n";
        if (hasDefault)
            text += "default=" + aclToText(deflt) + "\n";
    }
    acl_free(access);
    if (deflt)
        acl_free(deflt);
    return text;
}

// Type, device and inode must match. Size, times and permissions are left out on purpose of the
// comparison: a file that is merely being written to is still the same item.
bool FsrSameExaminedItem(const struct stat& examined, const struct stat& opened)
{
    return (examined.st_mode & S_IFMT) == (opened.st_mode & S_IFMT) && examined.st_dev == opened.st_dev &&
           examined.st_ino == opened.st_ino;
}

// An empty function takes the hook away again, since openExamined tests it before calling.
void FsrSetArchiveOpenHook(std::function<void(const std::string& path)> hook) { openHook() = std::move(hook); }

CYbError FsrCreateArchive(const ArchiveCreateOptions& options, ArchiveCreateReport& report,
                          const std::function<void(const std::string&)>& warn)
{
    report = ArchiveCreateReport();
    Archiver archiver(options, report, warn);
    return archiver.run();
}

CYbError FsrListArchive(const std::string& storeDir, uint64_t id,
                        const std::function<void(const ArchiveListedItem&)>& visit)
{
    return FsrListArchive(storeDir, id, visit, nullptr);
}

// Goes through the archive buffer by buffer and passes items to visit by way of groups. Damage
// does not stop it: the reader resumes where resync says, and the error comes at the end. An I/O
// error, a short file header or an item without an end stops it at once.
CYbError FsrListArchive(const std::string& storeDir, uint64_t id,
                        const std::function<void(const ArchiveListedItem&)>& visit,
                        const std::function<void(const ArchiveDamagedItem&)>& damaged)
{
    ArchiveStore store(storeDir.empty() ? ArchiveStore::defaultDirectory() : storeDir);
    ArchiveFileReader reader;
    CYbError err = reader.open(store.archiveFilePath(id));
    if (err.IsError())
        return err.Push(FXLOC);
    // Past damage the listing goes on as the restore head does.
    ArchiveResync resync(reader, store.indexPath(id));
    std::vector<unsigned char> buf;
    ArchiveListedItem item;
    bool inItem = false;
    FsrGroupListing groups(visit);
    FsrIndexHeaderCollator collator;
    FsrWinStreamLister winStreams;
    uint64_t offset = 0;
    bool indexExtents = false;
    FsrVmsRecordCheck vmsCheck;
    // Where an index group stands: its start pre-header read, its first
    // item open, or its further paths coming after that item's end.
    bool groupStart = false;
    bool opensGroup = false;
    bool groupMembers = false;
    // The further paths after a damaged group's first item, and the damage
    // they belong to.
    bool damagedMembers = false;
    ArchiveDamagedItem lastDamage;
    size_t damages = 0;
    ArchiveReadResult firstWhy = ArchiveReadResult::Ok;
    // A damage is held back until the next one or the end of the listing, because the pre-headers
    // read after it may still add further paths to it.
    auto reportDamage = [&] {
        if (damages > 0 && damaged)
            damaged(lastDamage);
    };
    for (;;) {
        uint32_t type = 0, length = 0;
        ArchiveReadResult r = reader.readAt(offset, buf, type, length);
        if (r == ArchiveReadResult::End)
            break;
        if (r != ArchiveReadResult::Ok && r != ArchiveReadResult::IoError) {
            reportDamage();
            if (damages++ == 0)
                firstWhy = r;
            lastDamage = ArchiveDamagedItem();
            lastDamage.offset = offset;
            lastDamage.why = FsrArchiveReadResultName(r);
            // Named by its file header read whole (a group by its first
            // path), else as the index names the item there.
            if (inItem)
                lastDamage.path = item.linkPaths.empty() ? item.path : item.linkPaths.front();
            else
                lastDamage.path = resync.indexPathAt(offset);
            const ArchiveResync::Resume next =
                resync.after(offset, {inItem, opensGroup || groupStart, groupMembers});
            // When the resume point comes from the index and lies at or past the archive's end,
            // nothing more can be read. The names are then taken from the index, starting one past
            // offset so that an entry at the damaged place itself is not listed again.
            lastDamage.restUnread = next.fromIndex && next.at >= reader.size();
            if (lastDamage.restUnread)
                lastDamage.unreadPaths = resync.indexPathsFrom(offset + 1);
            // What was gathered for the broken item is dropped, or its flags and half-joined
            // metadata would be applied to the first item read after the gap.
            damagedMembers = next.members;
            inItem = false;
            indexExtents = false;
            groupStart = opensGroup = groupMembers = false;
            groups.dropItem();
            collator.reset();
            offset = next.at;
            continue;
        }
        if (r != ArchiveReadResult::Ok) {
            reportDamage();
            return FXErrorUtil::ErrorInt(FXLOC, static_cast<int>(r), "archive file %" PRIu64 " cannot be read at offset %" PRIu64 ": %s",
                                         id, offset, FsrArchiveReadResultName(r));
        }
        const unsigned char* payload = buf.data() + PL_BUFFER_HEADER_SIZE;
        const uint64_t here = offset;
        // Moved on before the buffer is handled, so the continue statements below lead to the next
        // one; here keeps the start of this one. A buffer at 1000 with 200 bytes of payload is
        // followed by one at 1200 plus the buffer header's size.
        offset += PL_BUFFER_HEADER_SIZE + static_cast<uint64_t>(length);
        const uint32_t linkFlags = type == PL_FS_PREHDR ? ArchiveResync::LinkFlagsOf(payload, length) : 0;
        if (damagedMembers && type == PL_FS_PREHDR && ArchiveResync::IsGroupMember(linkFlags)) {
            // A further path of the damaged group: it has nothing to be linked to.
            FSRPreHeader pre;
            if (FsrParsePreHeader(payload, length, &pre))
                lastDamage.furtherPaths.emplace_back(pre.name);
            continue;
        }
        damagedMembers = false;
        if (!(groupMembers && type == PL_FS_PREHDR && ArchiveResync::IsGroupMember(linkFlags)))
            groupMembers = false;
        if (type == PL_FS_HDR) {
            if (inItem)
                return FXErrorUtil::ErrorInt(FXLOC, EINVAL, "item at offset %" PRIu64 " has no end of file", item.offset);
            item = ArchiveListedItem();
            if (!FsrConvertKJFileHeaderChecked(payload, length, &item.header))
                return FXErrorUtil::ErrorInt(FXLOC, EINVAL, "short file header at offset %" PRIu64, here);
            item.offset = here;
            // May be just an ancestor of the real path; a PL_FS_INDEX_HDR later in the item
            // replaces it.
            item.path = item.header.h_filename;
            item.vmsRecords = item.header.h_clientOSId == FSR_CLIENT_OS_ID_OPENVMS;
            if (item.vmsRecords)
                vmsCheck.reset(item.header.h_size);
            item.indexExtents = indexExtents;
            indexExtents = false;
            groups.itemStarts(item);
            winStreams.start(item.header);
            inItem = true;
            opensGroup = groupStart;
            groupStart = false;
            collator.reset();
            continue;
        }
        if (!inItem) {
            FSRPreHeader pre;
            if (type == PL_FS_PREHDR && FsrParsePreHeader(payload, length, &pre) &&
                (pre.flags & FSR_PREHDR_INDEX_EXTENTS)) {
                indexExtents = true;
                continue;
            }
            // Remembered for the next file header, where it becomes opensGroup; at that item's end
            // it turns into groupMembers. A buffer of another kind in between clears it.
            groupStart = type == PL_FS_PREHDR && ArchiveResync::IsGroupStart(linkFlags);
            if (type == PL_FS_PREHDR)
                groups.preHeader(here, payload, length);
            else
                groups.otherBuffer();
            continue;
        }
        switch (type) {
        case PL_FS_OPT_HDR:
            if (length > FSR_OPT_HDR_PREFIX)
                item.acl.assign(reinterpret_cast<const char*>(payload) + FSR_OPT_HDR_PREFIX,
                                length - FSR_OPT_HDR_PREFIX);
            break;
        case PL_FS_OPT_HDR2:
            // strnlen keeps the read inside the payload if the path has no terminator.
            item.linkPaths.emplace_back(reinterpret_cast<const char*>(payload),
                                        strnlen(reinterpret_cast<const char*>(payload), length));
            break;
        case PL_FS_INDEX_HDR:
            // A result of 0 means the pieces are joined and the message can be read; until then
            // the metadata buffers are just collected.
            if (collator.add(payload, length) == 0) {
                CNMessageBase meta;
                if (meta.unserializeBinary(collator.message().data(), collator.message().size())) {
                    const std::string longPath = ArchiveResync::LongPathOf(collator.message());
                    if (!longPath.empty())
                        item.path = longPath;
                    if (meta.isSet(FSR_IDXMETA_EXTENT_COUNT_KEY))
                        item.extentCount = meta.getstring(FSR_IDXMETA_EXTENT_COUNT_KEY);
                    if (meta.isSet(FSR_IDXMETA_EXTENT_SIZE_KEY))
                        item.extentSize = meta.getstring(FSR_IDXMETA_EXTENT_SIZE_KEY);
                }
            }
            break;
        case PL_DATA:
            item.dataBytes += length;
            if (item.vmsRecords)
                vmsCheck.add(payload, length);
            winStreams.add(payload, length);
            if ((item.header.h_mode & S_IFMT) == S_IFLNK)
                item.symlinkTarget.append(reinterpret_cast<const char*>(payload), length);
            break;
        case PL_HOLE: {
            uint32_t hole = 0;
            if (FsrParseHolePayload(payload, length, &hole))
                item.holeBytes += hole;
            break;
        }
        case PL_FS_EOF:
        case PL_FS_BAD_FILE:
            // The item is complete either way and is handed on with its flag. The record and
            // stream checks are closed first, because itemEnds passes the item on with their
            // results in it.
            item.badFile = type == PL_FS_BAD_FILE;
            if (item.vmsRecords) {
                vmsCheck.finish(item.recordProblem);
                item.records = vmsCheck.records();
                item.recordBytes = vmsCheck.payloadBytes();
            }
            if (winStreams.active())
                winStreams.finish(item.winStreams, item.winStreamError);
            inItem = false;
            groupMembers = opensGroup;
            opensGroup = false;
            groups.itemEnds(item);
            break;
        default:
            break;
        }
    }
    reportDamage();
    if (inItem)
        return FXErrorUtil::ErrorInt(FXLOC, EINVAL, "item at offset %" PRIu64 " has no end of file", item.offset);
    groups.finish();
    // The items that could be read have been visited by now, but the caller still gets an error,
    // with the kind of the first damage and the number of damages.
    if (damages > 0)
        return FXErrorUtil::ErrorInt(FXLOC, static_cast<int>(firstWhy),
                                     "archive file %" PRIu64 " is damaged: %zu damaged %s", id, damages,
                                     damages == 1 ? "item" : "items");
    return CYbError::Success();
}

// The GUID becomes one element at the top of the archived paths, so a slash, "." or ".." would
// change where the items lie. Control characters are turned away, while bytes from 0x80 up pass.
bool FsrIsUsableClientGuid(const std::string& guid)
{
    if (guid.empty() || guid.size() > 255 || guid == "." || guid == "..")
        return false;
    return std::none_of(guid.begin(), guid.end(), [](char c) {
        // Where char is signed, a byte such as 0xC3 would be negative and count as a control
        // character below 0x20.
        const unsigned char u = static_cast<unsigned char>(c);
        return c == '/' || u < 0x20 || u == 0x7f;
    });
}
