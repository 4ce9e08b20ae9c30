/*
 * Turns the name of a network share into a local directory and back. A path is first brought to
 * one spelling and split into share and remainder; mounting then checks the file system, the mount
 * program and the private folder, builds the command, runs it and records the result in m_mounts.
 * Lookup, translation and unmounting work from that list alone, so a share mounted by anyone else
 * is unknown to them. The mutex guards the list, the option text and the counter, and is not held
 * while the mount program runs, so a slow server does not block the other calls.
 */
#include "platform/volumes/FileShareAutoMount.h"

#include "factory/ZbMntTab.h"
#include "platform/records/LogWriter.h"
#include "platform/host/ThreadIds.h"
#include "platform/records/ZBPlatformInfo.h"
#include "platform/host/ZbTrustedFile.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace {

bool isHostile(const std::string& text)
{
    // The unsigned type matters: as signed chars, the bytes of a UTF-8 name would be negative,
    // compare below 0x20 and be refused.
    for (unsigned char c : text)
        if (c == ',' || c == ' ' || c == '\t' || c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// Looks at whole components only: "/a/../b" is caught, while "/a..b" is an ordinary name and
// passes.
bool hasDotDot(const std::string& path)
{
    std::istringstream in(path);
    std::string part;
    while (std::getline(in, part, '/'))
        if (part == "..")
            return true;
    return false;
}

// Plain, case-sensitive text comparison that must end at a component boundary: "//h/data2" is not
// under "//h/data". On success rest is "" or starts with "/", so it can be appended directly to
// another root; on failure it is left alone.
bool underPoint(const std::string& path, const std::string& point, std::string& rest)
{
    if (path.compare(0, point.size(), point) != 0)
        return false;
    if (path.size() != point.size() && path[point.size()] != '/')
        return false;
    rest = path.substr(point.size());
    return true;
}

// Any type other than "cifs" gets the NFS list. Neither list holds "suid" or "dev", which would
// undo the fixed nosuid,nodev when they come later in the option text, nor "credentials", so a job
// cannot name a file of its own. Check a new entry against both points.
const std::set<std::string>& allowedOptions(const std::string& fsType)
{
    static const std::set<std::string> cifs = {"ro",   "rw",        "vers",     "sec",      "uid",     "gid",
                                               "forceuid", "forcegid", "file_mode", "dir_mode", "iocharset",
                                               "soft", "hard",      "noperm",   "cache",    "seal",    "port",
                                               "noserverino", "nounix", "actimeo"};
    static const std::set<std::string> nfs = {"ro",    "rw",    "vers",  "nfsvers", "proto", "port",  "timeo",
                                              "retrans", "soft", "hard", "sec",    "rsize", "wsize", "nolock",
                                              "actimeo", "noac", "tcp",  "udp",    "noatime"};
    return fsType == "cifs" ? cifs : nfs;
}

bool fileSystemListed(const std::string& fsType)
{
    std::string list = "/proc/filesystems";
    std::string setting;
    if (ZBPlatformInfo::getString("AutoMount", "sFilesystems", setting) && !setting.empty())
        list = setting;
    std::ifstream in(list);
    std::string line;
    while (std::getline(in, line)) {
        // A line may carry "nodev" before the name, so the last word is the one that counts. A
        // blank line leaves last empty and matches nothing, and a list that cannot be opened gives
        // no lines, so the type counts as unavailable.
        std::istringstream fields(line);
        std::string last;
        std::string f;
        while (fields >> f)
            last = f;
        // An NFS share is also accepted when only "nfs4" is listed.
        if (last == fsType || (fsType == "nfs" && last == "nfs4"))
            return true;
    }
    return false;
}

CYbError mountProgram(std::string& program)
{
    program = "/bin/mount";
    std::string setting;
    if (ZBPlatformInfo::getString("AutoMount", "sMountProgram", setting) && !setting.empty())
        program = setting;
    // Every directory on its path is root's and closed to others as well,
    // so what the path leads to cannot change before it runs.
    std::string why;
    const int fd = ZbTrustedFile::open(program, ZbTrustedFile::Kind::Program, why);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || (st.st_mode & 0111) == 0))
        why = "it cannot be run";
    if (fd >= 0)
        ::close(fd);
    // Both conditions are needed: a failed open shows in fd, while a file that opened but has no
    // execute bit shows only in why. The descriptor serves the check alone; the caller runs the
    // program by its path.
    if (fd < 0 || !why.empty())
        return FXErrorUtil::ErrorErrNo(FXLOC, EPERM,
                                       "the mount program [%s] is not an absolute path to a program of root's that "
                                       "nobody else may change: %s",
                                       program.c_str(), why.c_str());
    return CYbError::Success();
}

// Compares the whole path as text with the system's mount table. A table that cannot be read
// counts as not mounted, so a new mount is reported as failed rather than assumed to be there.
bool isMountPoint(const std::string& point)
{
    std::vector<ZbMntTab::Entry> table;
    if (!ZbMntTab::readSystemTable(table))
        return false;
    return std::any_of(table.begin(), table.end(), [&](const ZbMntTab::Entry& e) { return e.mountPoint == point; });
}

CYbError scanOf(const std::string& path, std::string& scan)
{
    std::string second;
    bool flag = false;
    CYbError err = FileShareAutoMount::convertMountToScanFormat(path, scan, second, flag);
    return err.IsError() ? err.Push(FXLOC) : err;
}

CYbError notServed(const std::string& path)
{
    return FXErrorUtil::ErrorWin32(FXLOC, 0x490, "no share of this job is mounted for [%s]", path.c_str());
}

}  // namespace

// Worked example: "user=a,,b,ro" gives user with the value "a,b" and ro without one. The value's
// range is 5 to 9, end exclusive, which covers "a,,b" as written, one character longer than the
// value itself. Blanks next to "=" are kept, so "ro =1" has the key "ro " and buildMountCommand
// refuses it.
std::vector<FileShareAutoMount::Option> FileShareAutoMount::splitOptions(const std::string& text)
{
    std::vector<Option> out;
    std::string piece;
    // Where each character of the piece stands in the text.
    std::vector<size_t> at;
    auto flush = [&](size_t end) {
        size_t b = piece.find_first_not_of(" \t");
        size_t e = piece.find_last_not_of(" \t");
        // A piece that is empty or all blanks yields no option, so a trailing comma does no harm.
        if (b != std::string::npos) {
            const std::string p = piece.substr(b, e - b + 1);
            const size_t eq = p.find('=');
            Option o;
            o.key = p.substr(0, eq);
            if (eq != std::string::npos) {
                o.value = p.substr(eq + 1);
                // eq counts from the trimmed piece, so b is added to get back to an index into at,
                // which must stay exactly as long as piece.
                o.valueBegin = at[b + eq] + 1;
                // A value that ends in a comma ends with the second of its ",,".
                o.valueEnd = eq + 1 < p.size() ? at[e] + (piece[e] == ',' ? 2 : 1) : o.valueBegin;
            } else {
                // Without "=" the range is empty and stands at the end of the piece, so masking it
                // hides nothing.
                o.valueBegin = o.valueEnd = end;
            }
            out.push_back(std::move(o));
        }
        piece.clear();
        at.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ',') {
            // Commas pair from the left: in "x=1,,,ro" the first two become a comma in the value
            // and the third splits. It also means "ro,,rw" is one piece with the key "ro,rw",
            // which the list of allowed options refuses.
            if (i + 1 < text.size() && text[i + 1] == ',') {
                piece += ',';
                at.push_back(i);
                ++i;
                continue;
            }
            flush(i);
        } else {
            piece += text[i];
            at.push_back(i);
        }
    }
    flush(text.size());
    return out;
}

// Folds the accepted spellings into the names written to the credentials file. The comparison is
// case-sensitive: "User" gives "", and buildMountCommand then refuses it as an unknown option.
std::string FileShareAutoMount::credentialKey(const std::string& key)
{
    if (key == "username" || key == "user")
        return "username";
    if (key == "password" || key == "pass")
        return "password";
    if (key == "domain" || key == "workgroup" || key == "dom")
        return "domain";
    return std::string();
}

// An unknown agent directory gives "" rather than "/automount" at the root of the file system;
// prepareFolder refuses an empty folder.
std::string FileShareAutoMount::getMountFolder()
{
    const std::string agent = ZBPI_Base::getAgentDirectory();
    return agent.empty() ? std::string() : agent + "/automount";
}

// Expects forward slashes, as convertMountToScanFormat leaves them. "//h/s/d/e" gives the share
// "//h/s" and the rest "/d/e"; "h1:/e/d" is a share as a whole. On failure why is set and out is
// untouched.
bool FileShareAutoMount::parseShare(const std::string& scan, Share& out, std::string& why)
{
    if (scan.size() > 2 && scan[0] == '/' && scan[1] == '/') {
        const size_t hostEnd = scan.find('/', 2);
        if (hostEnd == std::string::npos || hostEnd == 2) {
            why = "no share name";
            return false;
        }
        const size_t shareEnd = scan.find('/', hostEnd + 1);
        const std::string host = scan.substr(2, hostEnd - 2);
        const std::string name = scan.substr(hostEnd + 1, shareEnd == std::string::npos ? std::string::npos
                                                                                         : shareEnd - hostEnd - 1);
        if (name.empty()) {
            why = "no share name";
            return false;
        }
        // The share becomes an argument of the mount program, hence the refusal of blanks, commas
        // and control characters. The remainder of the path is not tested here because it never
        // reaches that command; translatePath looks at it instead.
        if (host[0] == '-' || name[0] == '-' || isHostile(host) || isHostile(name)) {
            why = "the share name holds a character that is refused";
            return false;
        }
        out.fsType = "cifs";
        out.share = "//" + host + "/" + name;
        out.rest = shareEnd == std::string::npos ? std::string() : scan.substr(shareEnd);
        return true;
    }
    const size_t colon = scan.find(':');
    // The first slash must come after the first colon, so a local path such as "/a:/b" is not
    // taken for an export.
    if (colon != std::string::npos && colon >= 2 && colon + 1 < scan.size() && scan[colon + 1] == '/' &&
        scan.find('/') > colon) {
        const std::string host = scan.substr(0, colon);
        // An NFS share argument begins with the host, so a leading "-" would be read as an option
        // of the mount program. The whole text is tested because all of it is passed on.
        if (host[0] == '-' || isHostile(scan)) {
            why = "the share name holds a character that is refused";
            return false;
        }
        out.fsType = "nfs";
        out.share = scan;
        out.rest.clear();
        return true;
    }
    why = "not a share path";
    return false;
}

// "\\h\s\" becomes "//h/s". The spelling must be settled here, since findServing and mountPath
// compare shares as text. Repeated slashes inside the path stay, and scan is written only on
// success.
CYbError FileShareAutoMount::convertMountToScanFormat(const std::string& path, std::string& scan,
                                                      std::string& second, bool& flag)
{
    second.clear();
    flag = false;
    std::string s = path;
    std::replace(s.begin(), s.end(), '\\', '/');
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    Share share;
    std::string why;
    if (!parseShare(s, share, why))
        return FXErrorUtil::ErrorWin32(FXLOC, 0x57, "[%s] is not a share path: %s", path.c_str(), why.c_str());
    scan = s;
    return CYbError::Success();
}

FileShareAutoMountManager::FileShareAutoMountManager(uint64_t fenwoldId, uint64_t applicationNumber, int64_t jobId,
                                                     const std::string& mountFolder, const std::string& options)
    : m_fenwoldId(fenwoldId),
      m_applicationNumber(applicationNumber),
      m_jobId(jobId),
      m_mountFolder(mountFolder),
      m_options(options)
{
}

FileShareAutoMountManager::~FileShareAutoMountManager() = default;

// Applies to later mounts only; a share already mounted keeps the options it was mounted with.
void FileShareAutoMountManager::SetAutoMountOptions(const std::string& options)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_options = options;
}

std::vector<std::string> FileShareAutoMountManager::mountPoints() const
{
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<std::string> out;
    for (const Mount& m : m_mounts)
        out.push_back(m.point);
    return out;
}

// The longest share wins, because NFS exports can nest: with "h1:/e" and "h1:/e/a" both mounted,
// "h1:/e/a/f" belongs to the second with the rest "/f". The pointer leads into m_mounts, so it is
// valid only while the caller holds the lock and the list is unchanged.
const FileShareAutoMountManager::Mount* FileShareAutoMountManager::findServing(const std::string& scan,
                                                                               std::string& rest) const
{
    const Mount* best = nullptr;
    for (const Mount& m : m_mounts) {
        std::string r;
        if (underPoint(scan, m.share, r) && (best == nullptr || m.share.size() > best->share.size())) {
            best = &m;
            rest = r;
        }
    }
    return best;
}

// Does not lock: its callers already hold m_lock, and a std::mutex taken twice by one thread
// deadlocks. When the path is no share path, mount is not written, so callers start it at null.
CYbError FileShareAutoMountManager::serving(const std::string& path, const Mount*& mount, std::string& rest) const
{
    std::string scan;
    CYbError err = scanOf(path, scan);
    if (err.IsError())
        return err;
    mount = findServing(scan, rest);
    return mount ? CYbError::Success() : notServed(path);
}

CYbError FileShareAutoMountManager::prepareFolder() const
{
    if (m_mountFolder.empty() || m_mountFolder[0] != '/')
        return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "no mount folder");
    // A folder directly below the root, such as "/automount", leaves an empty parent, which stands
    // for "/".
    const std::string parent = m_mountFolder.substr(0, m_mountFolder.find_last_of('/'));
    ZBPI_Base::createDirectories(parent.empty() ? "/" : parent);
    if (::mkdir(m_mountFolder.c_str(), 0700) != 0 && errno != EEXIST)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot make the mount folder [%s]", m_mountFolder.c_str());
    // An existing folder is accepted by mkdir, so its state is proved here. lstat makes a symbolic
    // link fail the directory test, and the owner and mode tests keep other users from reaching
    // the credentials files and mount points inside.
    struct stat st;
    if (::lstat(m_mountFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ZbThreadIds::processIds().uid || (st.st_mode & 077) != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, EPERM, "the mount folder [%s] is not a directory closed to others",
                                       m_mountFolder.c_str());
    return CYbError::Success();
}

CYbError FileShareAutoMountManager::buildMountCommand(const FileShareAutoMount::Share& share, const std::string& point,
                                                      const std::string& credentialsFile,
                                                      std::vector<std::string>& argv, std::string& credentials) const
{
    std::string options = "nosuid,nodev";
    credentials.clear();
    std::string text;
    {
        std::lock_guard<std::mutex> g(m_lock);
        text = m_options;
    }
    const std::set<std::string>& allowed = allowedOptions(share.fsType);
    for (const FileShareAutoMount::Option& option : FileShareAutoMount::splitOptions(text)) {
        const std::string& key = option.key;
        const std::string& value = option.value;
        const std::string cred = FileShareAutoMount::credentialKey(key);
        if (!cred.empty()) {
            if (share.fsType != "cifs")
                return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "the option [%s] does not apply to an NFS share",
                                               key.c_str());
            // The file holds one entry per line, so a line break in a value would add an entry of
            // its own. Commas and blanks are fine here, since the value never enters the option
            // text; that is why isHostile is not applied.
            if (value.find('\n') != std::string::npos || value.find('\0') != std::string::npos)
                return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "the value of option [%s] holds a line break",
                                               key.c_str());
            credentials += cred + "=" + value + "\n";
            continue;
        }
        if (allowed.count(key) == 0)
            return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "the mount option [%s] is not allowed", key.c_str());
        if (isHostile(value))
            return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "the value of mount option [%s] is refused", key.c_str());
        options += "," + key + (value.empty() ? std::string() : "=" + value);
    }
    if (!credentials.empty())
        options += ",credentials=" + credentialsFile;
    // The first element is only the name the program sees as its own; mountPath passes the path to
    // run separately.
    argv = {"mount", "-t", share.fsType, "-o", options, share.share, point};
    return CYbError::Success();
}

CYbError FileShareAutoMountManager::mountPath(int /*volumeType*/, const std::string& path)
{
    std::string scan;
    CYbError err = scanOf(path, scan);
    if (err.IsError())
        return err;
    FileShareAutoMount::Share share;
    std::string why;
    // The result needs no check: scanOf has just parsed this same text successfully.
    FileShareAutoMount::parseShare(scan, share, why);
    unsigned index = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Two paths on one CIFS share, "//h/s/a" and "//h/s/b", use a single mount. NFS paths are
        // compared whole, so a directory below a mounted export gets a mount of its own.
        for (const Mount& m : m_mounts)
            if (m.share == share.share)
                return CYbError::Success();
        // The number is used up even if the mount fails later, so no two attempts of this manager
        // share a mount point or credentials file name.
        index = m_nextIndex++;
    }
    if (!fileSystemListed(share.fsType))
        return FXErrorUtil::ErrorErrNo(FXLOC, ENODEV,
                                       "the file system [%s] of share [%s] is not available on this machine",
                                       share.fsType.c_str(), share.share.c_str());
    std::string program;
    err = mountProgram(program);
    if (err.IsError())
        return err;
    // Must come before the mount point and the credentials file are made, because both rely on the
    // folder being closed to others.
    err = prepareFolder();
    if (err.IsError())
        return err;

    // Job 42 with index 0 gives "42-0" for the directory and ".credentials-42-0" for the file
    // beside it.
    const std::string name = std::to_string(m_jobId) + "-" + std::to_string(index);
    const std::string point = m_mountFolder + "/" + name;
    const std::string credFile = m_mountFolder + "/.credentials-" + name;
    std::vector<std::string> args;
    std::string credentials;
    err = buildMountCommand(share, point, credFile, args, credentials);
    if (err.IsError()) {
        // Options read before the refused one may have put a password here. explicit_bzero is used
        // because the compiler may drop a plain memset on memory that is not read again.
        explicit_bzero(credentials.data(), credentials.size());
        return err;
    }
    if (::mkdir(point.c_str(), 0700) != 0 && errno != EEXIST) {
        explicit_bzero(credentials.data(), credentials.size());
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot make the mount point [%s]", point.c_str());
    }
    bool credWritten = false;
    if (!credentials.empty()) {
        // O_EXCL and O_NOFOLLOW make the open fail on a name that already exists, a link included,
        // so the password goes only into a file created here with mode 0600. A short write counts
        // as failure too.
        const int fd = ::open(credFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        credWritten = fd >= 0 && ::write(fd, credentials.data(), credentials.size()) ==
                                     static_cast<ssize_t>(credentials.size());
        // Saved at once, since close, unlink and rmdir below can overwrite errno.
        const int e = errno;
        if (fd >= 0)
            ::close(fd);
        explicit_bzero(credentials.data(), credentials.size());
        if (!credWritten) {
            ::unlink(credFile.c_str());
            ::rmdir(point.c_str());
            return FXErrorUtil::ErrorErrNo(FXLOC, e, "cannot write the credentials file for share [%s]",
                                           share.share.c_str());
        }
    }

    // The pointers lead into the strings of args, which must stay unchanged until the spawn.
    std::vector<char*> cargv;
    for (std::string& a : args)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    char envPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char envLang[] = "LC_ALL=C";
    char* envp[] = {envPath, envLang, nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, cargv.data(), envp);
    // -1 does not read as a normal exit, so if waitpid fails for a reason other than an
    // interrupting signal, the mount is treated as failed.
    int status = -1;
    if (spawned == 0) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // Removed before the outcome is looked at, so the password leaves the disk after success and
    // failure alike.
    if (credWritten)
        ::unlink(credFile.c_str());
    // An exit status of 0 is not enough: the point must also appear in the mount table, otherwise
    // the job would write into the bare local directory. posix_spawn returns its error number
    // instead of setting errno, hence the choice of spawned or EIO below.
    if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !isMountPoint(point)) {
        ::rmdir(point.c_str());
        return FXErrorUtil::ErrorErrNo(FXLOC, spawned != 0 ? spawned : EIO,
                                       "mounting share [%s] failed (mount program status %d)", share.share.c_str(),
                                       spawned != 0 ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    }
    FSR_LOG(0, "Mounted share [%s] at [%s]", share.share.c_str(), point.c_str());
    std::lock_guard<std::mutex> g(m_lock);
    // Recorded only now, so the list never offers a mount that has not been seen in place. Adding
    // may move the elements, which is another reason pointers from findServing must not outlive
    // the lock.
    m_mounts.push_back(Mount{share.fsType, share.share, point});
    return CYbError::Success();
}

// Takes down the whole mount, not just the given path: "//h/s/d" unmounts "//h/s" for every path
// on it. The lock is held throughout because m points into the list.
CYbError FileShareAutoMountManager::unmountPath(int /*volumeType*/, const std::string& path)
{
    std::lock_guard<std::mutex> g(m_lock);
    std::string rest;
    const Mount* m = nullptr;
    CYbError err = serving(path, m, rest);
    if (err.IsError())
        return err;
    // EINVAL is the answer for a point where nothing is mounted any more, for instance after a
    // manual unmount; the entry is then dropped as usual.
    if (::umount2(m->point.c_str(), UMOUNT_NOFOLLOW) != 0 && errno != EINVAL) {
        // Descriptors the job still holds (its destination root) keep the
        // share busy until the session is gone: it leaves the tree now and
        // goes when they are closed.
        if (errno != EBUSY || ::umount2(m->point.c_str(), UMOUNT_NOFOLLOW | MNT_DETACH) != 0)
            return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot unmount [%s]", m->point.c_str());
        FSR_LOG(0, "Share [%s] was busy at [%s]: detached", m->share.c_str(), m->point.c_str());
    }
    ::rmdir(m->point.c_str());
    // Must stay last, since erasing invalidates m. The subtraction turns the pointer into an
    // index.
    m_mounts.erase(m_mounts.begin() + (m - m_mounts.data()));
    return CYbError::Success();
}

CYbError FileShareAutoMountManager::getMountedShareFromPath(std::string& share, std::string& location,
                                                            const std::string& path)
{
    std::lock_guard<std::mutex> g(m_lock);
    std::string rest;
    const Mount* m = nullptr;
    CYbError err = serving(path, m, rest);
    if (err.IsError())
        return err;
    // The list can be out of date if the share was unmounted from outside, so the system's table
    // is asked as well. share and location are written only when both agree.
    if (!isMountPoint(m->point))
        return notServed(path);
    share = m->share;
    location = m->point;
    return CYbError::Success();
}

// With "//h/s" mounted at "/m/42-0", "//h/s/d/f" becomes "/m/42-0/d/f". A ".." in the rest is
// refused, even one that would stay inside, because appended to the mount point it could lead out
// to the local file system.
CYbError FileShareAutoMountManager::translatePath(std::string& out, const std::string& path)
{
    std::lock_guard<std::mutex> g(m_lock);
    std::string rest;
    const Mount* m = nullptr;
    CYbError err = serving(path, m, rest);
    if (err.IsError())
        return err;
    if (hasDotDot(rest))
        return FXErrorUtil::ErrorWin32(FXLOC, 0x57, "[%s] climbs out of its share", path.c_str());
    out = m->point + rest;
    return CYbError::Success();
}

CYbError FileShareAutoMountManager::unTranslatePath(std::string& out, const std::string& path)
{
    std::lock_guard<std::mutex> g(m_lock);
    // The first match is enough: mount points are siblings in one folder, so none lies inside
    // another, and the boundary test in underPoint keeps "/m/42-10/f" from matching "/m/42-1".
    for (const Mount& m : m_mounts) {
        std::string rest;
        if (underPoint(path, m.point, rest)) {
            out = m.share + rest;
            return CYbError::Success();
        }
    }
    return FXErrorUtil::ErrorWin32(FXLOC, 0x490, "[%s] is not below a mounted share", path.c_str());
}
