/*
 * Keeps a tape library as a directory: library.json holds the records, "shelf" the volumes at rest
 * and "drives/<serial>" the volume in each drive, every volume being one file named by its
 * barcode. Changes to the records go through TapeLibrary::update, which locks, reads, applies a
 * callback and replaces library.json whole; loading and unloading a volume is a rename between
 * directories. LocalTapeDriveReader takes no lock: it reads the records afresh for each request,
 * finds the volume's path from the drive's serial number and reads tape files out of it. Failures
 * come back as CYbError or as a reason text.
 */
#include "platform/store/TapeLibrary.h"

#include "common/FdText.h"
#include "platform/store/StoreFiles.h"
#include "platform/records/OwnJson.h"
#include "platform/records/ZBPlatformInfo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <limits>
#include <type_traits>

namespace {

// Largest library description read and largest tape file read.
constexpr size_t kMaxStateBytes = 16 * 1024 * 1024;
// The 64-bit operand matters: shifting a 32-bit 1 by 32 places is undefined. The limit is
// 4294967296 bytes, 4 GiB.
constexpr uint64_t kMaxTapeFileBytes = uint64_t{1} << 32;
// Bounds both an item's name and the barcode of the next volume when a tape file is read.
constexpr uint32_t kMaxNameBytes = 64 * 1024;
// Eight characters with no terminating null, so it is copied and compared with an explicit length
// of 8.
const char kVolumeMagic[8] = {'F', 'S', 'R', 'V', 'T', 'A', 'P', '1'};

// Appends the highest byte first, whatever the byte order of the machine; VolumeCursor::u32 reads
// it back the same way. 258 becomes the bytes 0, 0, 1, 2.
void putU32(std::string& out, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        out += static_cast<char>((v >> s) & 0xff);
}

// High half first, to match VolumeCursor::u64.
void putU64(std::string& out, uint64_t v)
{
    putU32(out, static_cast<uint32_t>(v >> 32));
    putU32(out, static_cast<uint32_t>(v));
}

// Reads a volume file in pieces, every length checked against the file.
class VolumeCursor {
public:
    // Borrows the descriptor: whoever opened it still has to close it. All reads share its file
    // offset, so fields must be read in the order they were written.
    explicit VolumeCursor(int fd) : m_fd(fd) {}
    bool bytes(void* out, size_t n)
    {
        // One read may return less than asked for, so it goes on until n bytes are in. End of file
        // before that is a failure, and the offset then stands somewhere inside the field.
        size_t done = 0;
        while (done < n) {
            ssize_t r = ::read(m_fd, static_cast<char*>(out) + done, n - done);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            done += static_cast<size_t>(r);
        }
        return true;
    }
    bool u32(uint32_t& v)
    {
        unsigned char b[4];
        if (!bytes(b, 4))
            return false;
        v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
        return true;
    }
    bool u64(uint64_t& v)
    {
        uint32_t hi = 0, lo = 0;
        if (!u32(hi) || !u32(lo))
            return false;
        v = (uint64_t{hi} << 32) | lo;
        return true;
    }
    bool text(std::string& s, uint32_t limit)
    {
        uint32_t n = 0;
        // The length is checked before the resize, so a damaged length field cannot ask for more
        // memory than the limit.
        if (!u32(n) || n > limit)
            return false;
        s.resize(n);
        return n == 0 || bytes(s.data(), n);
    }
    bool skip(uint64_t n, uint64_t size)
    {
        // lseek would move past the end of the file without complaint, so the bound is checked
        // here. n > size is tested first to keep size - n from wrapping. With size 100 and offset
        // 40, skipping 60 is allowed (40 > 40 is false) and skipping 61 is refused (40 > 39).
        off_t at = ::lseek(m_fd, 0, SEEK_CUR);
        if (at < 0 || n > size || static_cast<uint64_t>(at) > size - n)
            return false;
        return ::lseek(m_fd, static_cast<off_t>(n), SEEK_CUR) >= 0;
    }

private:
    int m_fd;
};

// Closes the descriptor on every way out of a scope. It cannot be copied, since two copies would
// close the same number twice.
class FileCloser {
public:
    explicit FileCloser(int fd) : m_fd(fd) {}
    ~FileCloser()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

private:
    int m_fd;
};

// O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW refuses a symbolic link as the
// last part of the path. On success the caller owns the descriptor, and size is the file's length
// at that moment, which later bounds every skip.
int openVolume(const std::string& path, uint64_t& size)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set after the close, which may change errno itself. A failed fstat is reported with this
        // value too.
        errno = EINVAL;
        return -1;
    }
    size = static_cast<uint64_t>(st.st_size);
    return fd;
}

// Reads the 20 bytes that open a volume: 8 of magic, 8 for the first file-marker number and 4 for
// the count of tape files. On success fd stays open at byte 20, where the first tape file starts,
// and the caller must close it. On failure fd is -1 and nothing is left to close.
CYbError openAndReadHeader(const std::string& path, int& fd, uint64_t& size, uint64_t& first, uint32_t& count)
{
    fd = openVolume(path, size);
    if (fd < 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot open the volume [%s]", path.c_str());
    VolumeCursor in(fd);
    char magic[8];
    // A file shorter than the header fails one of these reads and gets the same error as one with
    // another magic.
    if (!in.bytes(magic, 8) || std::memcmp(magic, kVolumeMagic, 8) != 0 || !in.u64(first) || !in.u32(count)) {
        ::close(fd);
        fd = -1;
        return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "[%s] is not a tape volume", path.c_str());
    }
    return CYbError::Success();
}

nlohmann::json faultsToJson(const TapeLibraryFaults& f)
{
    return {{"mountErrors", f.mountErrors},
            {"unloadDelayMs", f.unloadDelayMs},
            {"wrongDrive", f.wrongDrive},
            {"initFailures", f.initFailures}};
}

// The keys written here and in faultsToJson are the ones fromJson looks up. A key renamed on one
// side only would be read as absent, and its field would silently fall back to the default.
nlohmann::json toJson(const TapeLibraryState& s)
{
    nlohmann::json j;
    j["library"] = {{"id", s.libraryId}, {"name", s.libraryName}, {"host", s.host}};
    j["mediaGroup"] = {{"id", s.mediaGroupId}, {"mediaAgent", s.mediaGroupAgent}};
    j["volumes"] = nlohmann::json::array();
    for (const auto& v : s.volumes)
        j["volumes"].push_back(
            {{"id", v.id}, {"barcode", v.barcode}, {"mediaId", v.mediaId}, {"mediaGroupId", v.mediaGroupId}});
    j["drives"] = nlohmann::json::array();
    for (const auto& d : s.drives)
        j["drives"].push_back({{"id", d.id},
                               {"serial", d.serial},
                               {"volume", d.volume},
                               {"unloading", d.unloading},
                               {"unloadAtMs", d.unloadAtMs}});
    j["reservations"] = nlohmann::json::array();
    for (const auto& r : s.reservations)
        j["reservations"].push_back({{"id", r.id}, {"drive", r.drive}, {"volume", r.volume}, {"active", r.active}});
    j["nextReservation"] = s.nextReservation;
    j["faults"] = faultsToJson(s.faults);
    return j;
}

// Takes member `key` of `j` when it is there (null counts as absent); a
// value of another type, a float or an integer the field cannot hold is a
// problem naming the field.
class FieldReader {
public:
    template <typename T>
    void take(const nlohmann::json& j, const std::string& where, const char* key, T& out)
    {
        // Only the first problem is kept: once one is set, later calls do nothing. fromJson can
        // therefore take all its fields in a row and check once at the end.
        if (!m_problem.empty() || !j.is_object())
            return;
        const auto it = j.find(key);
        if (it == j.end() || it->is_null())
            return;
        const std::string field = where.empty() ? key : where + "." + key;
        // bool has to be tested before the integer branch, because std::is_integral holds for bool
        // as well.
        if constexpr (std::is_same_v<T, bool>) {
            if (it->is_boolean())
                out = it->template get<bool>();
            else
                m_problem = FsrJsonFieldProblem(field, *it, "true or false");
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (it->is_string())
                out = it->template get<std::string>();
            else
                m_problem = FsrJsonFieldProblem(field, *it, "a string");
        } else if constexpr (std::is_integral_v<T>) {
            if (!FsrJsonInteger(*it, out))
                m_problem = FsrJsonFieldProblem(field, *it, FsrJsonIntegerRange<T>());
        } else {
            // A list of integers.
            using Item = typename T::value_type;
            T items;
            bool ok = it->is_array();
            for (size_t i = 0; ok && i < it->size(); ++i) {
                Item v{};
                ok = FsrJsonInteger((*it)[i], v);
                items.push_back(v);
            }
            // The list is replaced only when each of its items fits the type; one bad item leaves
            // out as it was and reports the whole list.
            if (ok)
                out = std::move(items);
            else
                m_problem = FsrJsonFieldProblem(field, *it,
                                                "a list of whole numbers from " +
                                                    std::to_string(std::numeric_limits<Item>::min()) + " to " +
                                                    std::to_string(std::numeric_limits<Item>::max()));
        }
    }
    // The list member `key` (absent: none), each element in turn.
    template <typename Visit>
    void each(const nlohmann::json& j, const char* key, Visit&& visit)
    {
        // The caller must pass an object as j, as fromJson has checked by then. The visitor gets a
        // place such as "volumes[2]", so that a bad field is reported as "volumes[2].barcode".
        const auto it = j.find(key);
        if (!m_problem.empty() || it == j.end() || it->is_null())
            return;
        if (!it->is_array()) {
            m_problem = FsrJsonFieldProblem(key, *it, "a list");
            return;
        }
        for (size_t i = 0; m_problem.empty() && i < it->size(); ++i)
            visit((*it)[i], std::string(key) + "[" + std::to_string(i) + "]");
    }
    // The list member `key` read into `out`, a record an element; `fields`
    // takes each record's members from its element.
    template <typename Record, typename Fields>
    void records(const nlohmann::json& j, const char* key, std::vector<Record>& out, Fields&& fields)
    {
        each(j, key, [&](const nlohmann::json& e, const std::string& where) {
            Record rec;
            fields(e, where, rec);
            // The record is added even when one of its fields was a problem, so the list counts
            // only if problem() is empty afterwards.
            out.push_back(rec);
        });
    }
    const std::string& problem() const { return m_problem; }

private:
    std::string m_problem;
};

// The library file is written only by this layer; a file of another shape
// is an error naming the file and the field, never an exception.
CYbError fromJson(const std::string& path, const std::string& text, TapeLibraryState& s)
{
    nlohmann::json j;
    std::string problem;
    if (!FsrParseOwnJson(text, j, problem))
        return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "tape library [%s] %s", path.c_str(), problem.c_str());
    if (!j.is_object())
        return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "tape library [%s] is not valid", path.c_str());
    // Starts from defaults, so a member absent from the file does not keep a value the caller's
    // state had before. After an error s may be partly filled and is not to be used.
    s = TapeLibraryState();
    FieldReader r;
    if (auto it = j.find("library"); it != j.end()) {
        r.take(*it, "library", "id", s.libraryId);
        r.take(*it, "library", "name", s.libraryName);
        r.take(*it, "library", "host", s.host);
    }
    if (auto it = j.find("mediaGroup"); it != j.end()) {
        r.take(*it, "mediaGroup", "id", s.mediaGroupId);
        r.take(*it, "mediaGroup", "mediaAgent", s.mediaGroupAgent);
    }
    r.records(j, "volumes", s.volumes, [&](const nlohmann::json& v, const std::string& where, TapeVolumeRecord& rec) {
        r.take(v, where, "id", rec.id);
        r.take(v, where, "barcode", rec.barcode);
        r.take(v, where, "mediaId", rec.mediaId);
        r.take(v, where, "mediaGroupId", rec.mediaGroupId);
    });
    r.records(j, "drives", s.drives, [&](const nlohmann::json& d, const std::string& where, TapeDriveRecord& rec) {
        r.take(d, where, "id", rec.id);
        r.take(d, where, "serial", rec.serial);
        r.take(d, where, "volume", rec.volume);
        r.take(d, where, "unloading", rec.unloading);
        r.take(d, where, "unloadAtMs", rec.unloadAtMs);
    });
    r.records(j, "reservations", s.reservations,
              [&](const nlohmann::json& x, const std::string& where, TapeReservationRecord& rec) {
                  r.take(x, where, "id", rec.id);
                  r.take(x, where, "drive", rec.drive);
                  r.take(x, where, "volume", rec.volume);
                  r.take(x, where, "active", rec.active);
              });
    r.take(j, "", "nextReservation", s.nextReservation);
    if (auto it = j.find("faults"); it != j.end()) {
        r.take(*it, "faults", "mountErrors", s.faults.mountErrors);
        r.take(*it, "faults", "unloadDelayMs", s.faults.unloadDelayMs);
        r.take(*it, "faults", "wrongDrive", s.faults.wrongDrive);
        r.take(*it, "faults", "initFailures", s.faults.initFailures);
    }
    if (!r.problem().empty())
        return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "tape library [%s]: %s", path.c_str(), r.problem().c_str());
    // Barcodes and serial numbers become parts of paths in shelfPath and drivePath. An empty one
    // would name the directory itself, a slash would lead into another directory, and the leading
    // dot rules out "." and "..". create and addVolume apply the same rule before anything is
    // stored.
    for (const auto& v : s.volumes)
        if (v.barcode.empty() || v.barcode.find('/') != std::string::npos || v.barcode[0] == '.')
            return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "tape library [%s]: volume %d has a bad barcode",
                                           path.c_str(), v.id);
    for (const auto& d : s.drives)
        if (d.serial.empty() || d.serial.find('/') != std::string::npos || d.serial[0] == '.')
            return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "tape library [%s]: drive %d has a bad serial number",
                                           path.c_str(), d.id);
    return CYbError::Success();
}

CYbError readText(const std::string& path, std::string& text)
{
    uint64_t size = 0;
    int fd = openVolume(path, size);
    if (fd < 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot read [%s]", path.c_str());
    FileCloser closer(fd);
    // The size is checked before the text is allocated. An empty file passes with an empty text,
    // which is left to the parser to judge.
    if (size > kMaxStateBytes)
        return FXErrorUtil::ErrorErrNo(FXLOC, EFBIG, "[%s] is too large", path.c_str());
    text.resize(size);
    VolumeCursor in(fd);
    // Exactly size bytes are expected, so a file that became shorter after it was opened is an
    // error, not a shorter text.
    if (size && !in.bytes(text.data(), size))
        return FXErrorUtil::ErrorErrNo(FXLOC, EIO, "cannot read [%s]", path.c_str());
    return CYbError::Success();
}

// Writes a new file beside path and renames it over the old one, so a reader without the lock
// opens either the old contents or the new, never a mixture. On failure the old file stays in
// place and the temporary one is removed.
CYbError writeAtomically(const std::string& path, const std::string& data)
{
    std::string tmp;
    int fd = FsrCreateTemporaryBeside(path, 0640, tmp);
    if (fd < 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot create a file beside [%s]", path.c_str());
    // The data is flushed before the rename; otherwise a crash could leave the final name on a
    // file whose contents had not reached the disk.
    bool ok = FsrWriteAll(fd, data.data(), data.size()) && ::fsync(fd) == 0;
    // Kept at once, because the close below may change errno.
    int e = errno;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        // When the write succeeded, it was the rename that failed and errno is still its own. It
        // is read before unlink can change it.
        e = ok ? errno : e;
        ::unlink(tmp.c_str());
        return FXErrorUtil::ErrorErrNo(FXLOC, e, "cannot write [%s]", path.c_str());
    }
    return CYbError::Success();
}

// Holds an exclusive lock on a file of its own for as long as the object lives. library.json could
// not serve: each update puts a new file under that name, and a lock on the old one would not stop
// a writer opening the new one. The constructor cannot return an error, so error() must be checked
// before relying on the lock.
class LibraryLock {
public:
    explicit LibraryLock(const std::string& path)
    {
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
        if (m_fd < 0) {
            m_error = FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot open [%s]", path.c_str());
            return;
        }
        // Waits without a time limit until the holder lets go; a signal only restarts the wait.
        while (::flock(m_fd, LOCK_EX) != 0)
            if (errno != EINTR) {
                m_error = FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot lock [%s]", path.c_str());
                break;
            }
    }
    ~LibraryLock()
    {
        // Closing the descriptor releases the lock.
        if (m_fd >= 0)
            ::close(m_fd);
    }
    LibraryLock(const LibraryLock&) = delete;
    LibraryLock& operator=(const LibraryLock&) = delete;
    const CYbError& error() const { return m_error; }

private:
    int m_fd = -1;
    CYbError m_error;
};

// An existing name counts as success, which lets create run again over a library already there.
// Only the last part of the path is created, so its parent must exist.
CYbError makeDirectory(const std::string& dir)
{
    if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot create [%s]", dir.c_str());
    return CYbError::Success();
}

} // namespace

// ---- state lookups ----

TapeVolumeRecord* TapeLibraryState::volume(int32_t id)
{
    // This lookup and the ones below return a pointer into the state's own list, or null when
    // nothing matches. Adding to or clearing that list can make the pointer invalid.
    for (auto& v : volumes)
        if (v.id == id)
            return &v;
    return nullptr;
}

TapeVolumeRecord* TapeLibraryState::volumeByBarcode(const std::string& barcode)
{
    for (auto& v : volumes)
        if (v.barcode == barcode)
            return &v;
    return nullptr;
}

TapeDriveRecord* TapeLibraryState::drive(int32_t id)
{
    for (auto& d : drives)
        if (d.id == id)
            return &d;
    return nullptr;
}

TapeDriveRecord* TapeLibraryState::driveBySerial(const std::string& serial)
{
    for (auto& d : drives)
        if (d.serial == serial)
            return &d;
    return nullptr;
}

TapeReservationRecord* TapeLibraryState::reservation(int32_t id)
{
    for (auto& r : reservations)
        if (r.id == id)
            return &r;
    return nullptr;
}

TapeDriveRecord* TapeLibraryState::driveHolding(int32_t volumeId)
{
    // A drive's volume is 0 when it is empty, so asking for volume 0 must not match: it would
    // return the first empty drive as if it held something.
    for (auto& d : drives)
        if (d.volume == volumeId && volumeId != 0)
            return &d;
    return nullptr;
}

size_t TapeLibraryState::activeReservations() const
{
    size_t n = 0;
    for (const auto& r : reservations)
        n += r.active ? 1 : 0;
    return n;
}

// ---- the library ----

TapeLibrary::TapeLibrary(std::string directory) : m_dir(std::move(directory))
{
    // "/a/lib//" becomes "/a/lib", so joined paths have single slashes. The root "/" alone is
    // kept.
    while (m_dir.size() > 1 && m_dir.back() == '/')
        m_dir.pop_back();
}

// An unset and an empty setting are treated alike: both fall back to the directory under the base
// directory.
std::string TapeLibrary::defaultDirectory()
{
    std::string dir;
    if (ZBPlatformInfo::getString("MediaManager", "sTapeLibraryDir", dir) && !dir.empty())
        return dir;
    return ZBPI_Base::getBaseDirectory() + "/tapelib";
}

std::string TapeLibrary::shelfPath(const std::string& barcode) const { return m_dir + "/shelf/" + barcode; }

// With an empty barcode this is the drive's own directory, which create makes; otherwise it is the
// volume's file inside it. mountedBarcode relies on the barcode being the last part.
std::string TapeLibrary::drivePath(const std::string& serial, const std::string& barcode) const
{
    return m_dir + "/drives/" + serial + (barcode.empty() ? "" : "/" + barcode);
}

// The directories come first, since the update needs m_dir for its lock file and moving a volume
// needs the drive's directory. A bad serial number stops the call before the records are touched,
// though directories made until then remain.
CYbError TapeLibrary::create(const std::string& host, const std::vector<std::string>& driveSerials) const
{
    for (const std::string& dir : {m_dir, m_dir + "/shelf", m_dir + "/drives"}) {
        CYbError err = makeDirectory(dir);
        if (err.IsError())
            return err;
    }
    for (const std::string& serial : driveSerials) {
        if (serial.empty() || serial.find('/') != std::string::npos || serial[0] == '.')
            return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "bad drive serial number [%s]", serial.c_str());
        CYbError err = makeDirectory(drivePath(serial, ""));
        if (err.IsError())
            return err;
    }
    // The change starts from the records already on disk, if there are any. Volumes and the
    // reservation counter are kept, while drives are numbered anew from 1 in the order given and
    // reservations are dropped.
    return update([&](TapeLibraryState& s) {
        s.host = host;
        s.mediaGroupAgent = host;
        s.drives.clear();
        int32_t id = 0;
        for (const std::string& serial : driveSerials) {
            TapeDriveRecord d;
            d.id = ++id;
            d.serial = serial;
            s.drives.push_back(d);
        }
        s.reservations.clear();
        return CYbError::Success();
    });
}

// Takes no lock; the rename in writeAtomically is what makes a read during an update see a
// complete file.
CYbError TapeLibrary::read(TapeLibraryState& state) const
{
    const std::string path = m_dir + "/library.json";
    std::string text;
    CYbError err = readText(path, text);
    if (err.IsError())
        return err;
    return fromJson(path, text, state);
}

// The lock spans the read, the change and the write, so two updates cannot start from the same
// state and lose one another's work. The callback must not call update itself: the second lock
// would be taken through another descriptor and wait for the first for ever. An error from the
// callback leaves library.json as it was.
CYbError TapeLibrary::update(const std::function<CYbError(TapeLibraryState&)>& change) const
{
    LibraryLock lock(m_dir + "/.lock");
    if (lock.error().IsError())
        return lock.error();
    const std::string path = m_dir + "/library.json";
    TapeLibraryState state;
    // With no library.json yet, the change is applied to a default state, which is how create
    // writes the first one.
    if (::access(path.c_str(), F_OK) == 0) {
        CYbError err = read(state);
        if (err.IsError())
            return err;
    }
    CYbError err = change(state);
    if (err.IsError())
        return err;
    return writeAtomically(path, toJson(state).dump(1));
}

CYbError TapeLibrary::addVolume(const std::string& barcode, uint64_t firstSequence,
                                const std::vector<TapeFile>& files, int32_t& volumeId) const
{
    if (barcode.empty() || barcode.find('/') != std::string::npos || barcode[0] == '.')
        return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "bad barcode [%s]", barcode.c_str());
    // The barcode is looked up under the lock, so two callers cannot both add it. The volume's
    // file is written before its record, so library.json does not list a volume whose file failed
    // to be written.
    return update([&](TapeLibraryState& s) {
        if (s.volumeByBarcode(barcode))
            return FXErrorUtil::ErrorErrNo(FXLOC, EEXIST, "the library has a volume [%s] already", barcode.c_str());
        CYbError err = writeVolumeFile(shelfPath(barcode), firstSequence, files);
        if (err.IsError())
            return err;
        TapeVolumeRecord v;
        // One more than the highest id in use; gaps are not filled. With volumes 1 and 4 on record
        // the new one gets id 5 and media id 1005.
        for (const auto& o : s.volumes)
            v.id = std::max(v.id, o.id);
        v.id += 1;
        v.barcode = barcode;
        v.mediaId = 1000 + v.id;
        v.mediaGroupId = s.mediaGroupId;
        s.volumes.push_back(v);
        // Set before library.json is written, so the caller may use it only when addVolume
        // succeeds.
        volumeId = v.id;
        return CYbError::Success();
    });
}

// Moves the file first and changes the record only when that worked, so a failed rename leaves
// both as they were. The drive's record is changed in the caller's state, in memory only; it
// reaches library.json when that state is written, as update does after its callback.
CYbError TapeLibrary::moveIntoDrive(const TapeLibraryState& state, int32_t volumeId, int32_t driveId) const
{
    auto& s = const_cast<TapeLibraryState&>(state);
    TapeVolumeRecord* v = s.volume(volumeId);
    TapeDriveRecord* d = s.drive(driveId);
    if (!v || !d)
        return FXErrorUtil::ErrorErrNo(FXLOC, ENOENT, "no volume %d or drive %d", volumeId, driveId);
    if (::rename(shelfPath(v->barcode).c_str(), drivePath(d->serial, v->barcode).c_str()) != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot move volume [%s] into drive [%s]", v->barcode.c_str(),
                                       d->serial.c_str());
    d->volume = volumeId;
    return CYbError::Success();
}

// The reverse of moveIntoDrive, with the same order of rename and record.
CYbError TapeLibrary::moveToShelf(const TapeLibraryState& state, int32_t volumeId, int32_t driveId) const
{
    auto& s = const_cast<TapeLibraryState&>(state);
    TapeVolumeRecord* v = s.volume(volumeId);
    TapeDriveRecord* d = s.drive(driveId);
    if (!v || !d)
        return FXErrorUtil::ErrorErrNo(FXLOC, ENOENT, "no volume %d or drive %d", volumeId, driveId);
    if (::rename(drivePath(d->serial, v->barcode).c_str(), shelfPath(v->barcode).c_str()) != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot take volume [%s] out of drive [%s]",
                                       v->barcode.c_str(), d->serial.c_str());
    d->volume = 0;
    // The unload is over, so its flag and time are cleared along with the volume; left set, they
    // would still describe an unload under way in an empty drive.
    d->unloading = false;
    d->unloadAtMs = 0;
    return CYbError::Success();
}

// Builds the whole volume in memory and writes it at once. The order of fields is the format
// readTapeFile walks, so both must change together. A tape file with the name "a", 3 bytes of data
// and no next volume takes 4+1+4+8+3+1+4 = 25 bytes, which after the 20-byte header gives a volume
// of 45.
CYbError TapeLibrary::writeVolumeFile(const std::string& path, uint64_t firstSequence,
                                      const std::vector<TapeFile>& files)
{
    std::string out(kVolumeMagic, 8);
    putU64(out, firstSequence);
    putU32(out, static_cast<uint32_t>(files.size()));
    for (const TapeFile& f : files) {
        putU32(out, static_cast<uint32_t>(f.name.size()));
        out += f.name;
        putU32(out, f.mode);
        putU64(out, f.data.size());
        out.append(reinterpret_cast<const char*>(f.data.data()), f.data.size());
        out += static_cast<char>(f.continued ? 1 : 0);
        putU32(out, static_cast<uint32_t>(f.nextBarcode.size()));
        out += f.nextBarcode;
    }
    return writeAtomically(path, out);
}

CYbError TapeLibrary::readVolumeHeader(const std::string& path, uint64_t& firstSequence, uint32_t& count)
{
    int fd = -1;
    uint64_t size = 0;
    CYbError err = openAndReadHeader(path, fd, size, firstSequence, count);
    // The descriptor is open only after success; on failure openAndReadHeader has closed it and
    // set it to -1.
    if (fd >= 0)
        ::close(fd);
    return err;
}

// The volume has no table of positions and its records differ in length, so the tape files before
// the wanted one are walked through in turn. out is assigned only on success.
CYbError TapeLibrary::readTapeFile(const std::string& path, uint64_t sequence, TapeFile& out)
{
    int fd = -1;
    uint64_t size = 0, first = 0;
    uint32_t count = 0;
    CYbError err = openAndReadHeader(path, fd, size, first, count);
    if (err.IsError())
        return err;
    FileCloser closer(fd);
    // The first comparison keeps the subtraction from wrapping. With first 5 and count 3, numbers
    // 5 to 7 exist, and 7 means skipping two tape files.
    if (sequence < first || sequence - first >= count)
        return FXErrorUtil::ErrorErrNo(FXLOC, ENOENT, "the volume [%s] holds no tape file %llu", path.c_str(),
                                       static_cast<unsigned long long>(sequence));
    VolumeCursor in(fd);
    const uint64_t wanted = sequence - first;
    // Needs no end condition: the wanted tape file returns from the loop, and a field that cannot
    // be read or exceeds its limit breaks out to the error below.
    for (uint64_t i = 0;; ++i) {
        TapeFile f;
        uint64_t length = 0;
        if (!in.text(f.name, kMaxNameBytes) || !in.u32(f.mode) || !in.u64(length) || length > kMaxTapeFileBytes)
            break;
        if (i < wanted) {
            // The data is passed over by seeking, but the flag and the next barcode have to be
            // read, because the barcode's length decides where the next tape file starts.
            unsigned char c = 0;
            std::string next;
            if (!in.skip(length, size) || !in.bytes(&c, 1) || !in.text(next, kMaxNameBytes))
                break;
            continue;
        }
        // Data longer than the whole file cannot be there; checking first avoids allocating up to
        // 4 GiB for a damaged length.
        if (length > size)
            break;
        f.data.resize(length);
        unsigned char c = 0;
        if ((length && !in.bytes(f.data.data(), length)) || !in.bytes(&c, 1) || !in.text(f.nextBarcode, kMaxNameBytes))
            break;
        // The writer stores 0 or 1; any value but 0 is read as continued.
        f.continued = c != 0;
        out = std::move(f);
        return CYbError::Success();
    }
    return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "the volume [%s] is damaged before tape file %llu", path.c_str(),
                                   static_cast<unsigned long long>(sequence));
}

// ---- the reader the IBM i client uses ----

std::string LocalTapeDriveReader::volumeIn(const std::string& drive, std::string& error)
{
    // The directory and the records are looked up at each call, so a volume moved since the last
    // request is found where it is now.
    TapeLibrary lib(m_dir.empty() ? TapeLibrary::defaultDirectory() : m_dir);
    TapeLibraryState s;
    CYbError err = lib.read(s);
    if (err.IsError()) {
        error = err.GetText();
        return std::string();
    }
    TapeDriveRecord* d = s.driveBySerial(drive);
    // An unknown drive and an empty one both end with v null and the same reason. v is set only
    // when d is, so d can be used below.
    TapeVolumeRecord* v = d ? s.volume(d->volume) : nullptr;
    if (!v) {
        error = "no volume is mounted in drive [" + drive + "]";
        return std::string();
    }
    return lib.drivePath(d->serial, v->barcode);
}

std::string LocalTapeDriveReader::mountedBarcode(const std::string& drive)
{
    std::string error;
    std::string path = volumeIn(drive, error);
    // The reason is dropped: a library that cannot be read gives "" just as an empty drive does.
    // Callers that need the reason get it from firstSequence or readTapeFile.
    return path.empty() ? std::string() : path.substr(path.rfind('/') + 1);
}

bool LocalTapeDriveReader::firstSequence(const std::string& drive, uint64_t& sequence, std::string& error)
{
    std::string path = volumeIn(drive, error);
    if (path.empty())
        return false;
    uint32_t count = 0;
    // sequence may have been written even when the header turns out bad, so it counts only when
    // the result is true.
    CYbError err = TapeLibrary::readVolumeHeader(path, sequence, count);
    if (err.IsError())
        error = err.GetText();
    return !err.IsError();
}

bool LocalTapeDriveReader::readTapeFile(const std::string& drive, uint64_t sequence, TapeFile& out,
                                        std::string& error)
{
    std::string path = volumeIn(drive, error);
    if (path.empty())
        return false;
    // The number is the volume's own file-marker number, counted from what firstSequence returns
    // and not from 0.
    CYbError err = TapeLibrary::readTapeFile(path, sequence, out);
    if (err.IsError())
        error = err.GetText();
    return !err.IsError();
}
