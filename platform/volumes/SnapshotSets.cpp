/*
 * Stores, loads and removes one JSON file per archive that lists its snapshots, and checks that a
 * listed volume has the expected form. Reading proves only that the fields exist with the right
 * types and that the archive id fits the file name. The paths inside are still plain text then, so
 * FsrCheckSnapshotRecord has to pass before they are used on disk. The small path helpers work on
 * text alone and define where a snapshot must lie. Failures are reported through a false result
 * and a message in why.
 */
#include "platform/volumes/SnapshotSets.h"

#include "platform/store/StoreFiles.h"
#include "platform/records/OwnJson.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using nlohmann::json;

const char* const FSR_SNAPSHOT_DIR_NAME = ".fsrestore-snapshots";

namespace {


bool cleanAbsolute(const std::string& path, const char* what, std::string& why)
{
    if (path.empty() || path[0] != '/') {
        why = std::string(what) + " [" + path + "] is not an absolute path";
        return false;
    }
    if (path == "/") {
        why = std::string(what) + " is the root directory";
        return false;
    }
    size_t at = 1;
    // The bound includes path.size() so that a trailing slash is caught: for "/a/" the second
    // round starts at 3, the length, finds an empty component and refuses the path. Each directory
    // therefore has one spelling as far as slashes and dots go, which later comparisons by text
    // rely on.
    while (at <= path.size()) {
        size_t next = path.find('/', at);
        if (next == std::string::npos)
            next = path.size();
        const std::string part = path.substr(at, next - at);
        if (part.empty() || part == "." || part == "..") {
            why = std::string(what) + " [" + path + "] has a component \"" + part + "\"";
            return false;
        }
        at = next + 1;
    }
    for (char c : path)
        if (static_cast<unsigned char>(c) < 0x20) {
            why = std::string(what) + " [" + path + "] holds a control character";
            return false;
        }
    return true;
}

bool text(const json& v, const char* key, std::string& out)
{
    if (!v.contains(key) || !v[key].is_string())
        return false;
    out = v[key].get<std::string>();
    return true;
}

bool number(const json& v, const char* key, uint64_t& out)
{
    // The parser marks only non-negative integers as unsigned, so -1, 1.5 and "12" are refused
    // rather than converted.
    if (!v.contains(key) || !v[key].is_number_unsigned())
        return false;
    out = v[key].get<uint64_t>();
    return true;
}

}  // namespace

std::string FsrPathParent(const std::string& path)
{
    const size_t slash = path.rfind('/');
    // "/data" has its slash at 0 and gives "/", where the plain substr would give an empty string.
    // A name without a slash gives "/" too.
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string FsrPathLeaf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FsrSnapshotDirectoryOf(const std::string& subvolume)
{
    const std::string parent = FsrPathParent(subvolume);
    // A parent of "/" is dropped so that "/data" gives "/.fsrestore-snapshots" and not a path with
    // two slashes, which would fail the comparison in FsrCheckSnapshotRecord.
    return (parent == "/" ? "" : parent) + "/" + FSR_SNAPSHOT_DIR_NAME;
}

std::string FsrSnapshotSetPath(const std::string& store, uint64_t archiveId)
{
    return store + "/snapshots/" + std::to_string(archiveId) + ".json";
}

bool FsrReadSnapshotSet(const std::string& store, uint64_t archiveId, FsrSnapshotSet& set, bool& found,
                        std::string& why)
{
    const std::string path = FsrSnapshotSetPath(store, archiveId);
    // O_NOFOLLOW makes the open fail when the file's own name is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            found = false;
            return true;
        }
        why = "cannot open [" + path + "]: " + std::strerror(errno);
        return false;
    }
    std::string body;
    char buf[8192];
    ssize_t n = 0;
    // A set names a few volumes: a file far larger is not one of ours.
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && body.size() < (1u << 20))
        body.append(buf, static_cast<size_t>(n));
    // Taken before close, which may change errno.
    const int readErr = n < 0 ? errno : 0;
    ::close(fd);
    // The loop also ends once 1 MiB is gathered, with data perhaps still unread. The size test
    // keeps such a cut-off body from reaching the parser; a file of exactly 1 MiB is refused too.
    if (readErr != 0 || body.size() >= (1u << 20)) {
        why = "cannot read [" + path + "]" + (readErr ? ": " + std::string(std::strerror(readErr)) : ": too large");
        return false;
    }
    json doc;
    std::string problem;
    if (!FsrParseOwnJson(body, doc, problem)) {
        why = "[" + path + "] " + problem;
        return false;
    }
    // Filled apart from the caller's set, so that every failure below leaves set and found as they
    // were.
    FsrSnapshotSet out;
    if (!doc.is_object() || !number(doc, "archiveId", out.archiveId) || !number(doc, "fenwoldId", out.fenwoldId) ||
        !number(doc, "created", out.created) || !doc.contains("volumes") || !doc["volumes"].is_array() ||
        doc["volumes"].empty()) {
        why = "[" + path + "] is not a snapshot set of this store";
        return false;
    }
    for (const json& v : doc["volumes"]) {
        FsrSnapshotVolume vol;
        if (!v.is_object() || !text(v, "subvolume", vol.subvolume) || !text(v, "snapshot", vol.snapshot) ||
            !text(v, "subvolumeUuid", vol.subvolumeUuid) || !text(v, "snapshotUuid", vol.snapshotUuid) ||
            !number(v, "generation", vol.generation)) {
            why = "[" + path + "] has a volume that is not one of this store";
            return false;
        }
        out.volumes.push_back(std::move(vol));
    }
    // A file copied or renamed to another archive's name still carries its old id and is refused
    // here.
    if (out.archiveId != archiveId) {
        why = "[" + path + "] is the set of archive file " + std::to_string(out.archiveId);
        return false;
    }
    set = std::move(out);
    found = true;
    return true;
}

bool FsrWriteSnapshotSet(const std::string& store, const FsrSnapshotSet& set, std::string& why)
{
    const std::string dir = store + "/snapshots";
    if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
        why = "cannot create [" + dir + "]: " + std::strerror(errno);
        return false;
    }
    json vols = json::array();
    for (const FsrSnapshotVolume& v : set.volumes)
        vols.push_back({{"subvolume", v.subvolume},
                        {"snapshot", v.snapshot},
                        {"subvolumeUuid", v.subvolumeUuid},
                        {"snapshotUuid", v.snapshotUuid},
                        {"generation", v.generation}});
    const json doc = {{"archiveId", set.archiveId},
                      {"fenwoldId", set.fenwoldId},
                      {"created", set.created},
                      {"volumes", vols}};
    const std::string path = FsrSnapshotSetPath(store, set.archiveId);
    std::string tmp;
    // The temporary file lies in the same directory because rename replaces a file in one step
    // only within a file system. A reader sees the old set or the new one, never half of one. The
    // fsync comes before the rename so that the name does not move to data not yet on disk.
    const int fd = FsrCreateTemporaryBeside(path, 0640, tmp);
    if (fd < 0) {
        why = "cannot create a temporary file beside [" + path + "]: " + std::strerror(errno);
        return false;
    }
    const std::string body = doc.dump(2) + "\n";
    bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) && ::fsync(fd) == 0;
    int err = errno;
    // close stands first in the condition so that the descriptor is released even when the write
    // failed.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        why = "cannot write [" + path + "]: " + std::strerror(err);
    }
    return ok;
}

bool FsrRemoveSnapshotSet(const std::string& store, uint64_t archiveId, std::string& why)
{
    const std::string path = FsrSnapshotSetPath(store, archiveId);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        why = "cannot remove [" + path + "]: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool FsrCheckSnapshotRecord(const FsrSnapshotVolume& v, uint64_t archiveId, std::string& why)
{
    if (!cleanAbsolute(v.subvolume, "subvolume", why) || !cleanAbsolute(v.snapshot, "snapshot", why))
        return false;
    // For "/srv/db/data" the snapshot's parent must be exactly "/srv/db/.fsrestore-snapshots"; a
    // deeper directory is refused as well.
    if (FsrPathParent(v.snapshot) != FsrSnapshotDirectoryOf(v.subvolume)) {
        why = "snapshot [" + v.snapshot + "] is not in the snapshot directory of [" + v.subvolume + "]";
        return false;
    }
    const std::string name = FsrPathLeaf(v.snapshot);
    // The closing dot ends the number: for archive 1 the mark is "data.archive-1.", which
    // "data.archive-12.1765000000" does not match. Without it archive 1 would accept the snapshots
    // of archive 12.
    const std::string mark = FsrPathLeaf(v.subvolume) + ".archive-" + std::to_string(archiveId) + ".";
    if (name.compare(0, mark.size(), mark) != 0) {
        why = "snapshot [" + v.snapshot + "] is not named by archive file " + std::to_string(archiveId) + " for [" +
              v.subvolume + "]";
        return false;
    }
    if (v.subvolumeUuid.empty() || v.snapshotUuid.empty()) {
        why = "the record of [" + v.subvolume + "] has no UUID";
        return false;
    }
    return true;
}
