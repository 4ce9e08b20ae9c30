// The restore-to-VM library of this installation (libZBVSAgentless.so).
//
// The virtual machine is powered off; its disk is a raw image file. The
// object mounts the guest's file system for the job (VmDisk), gives the
// session a staging destination of its own, and moves every restored item
// from staging into the guest at its guest path, with the owner, mode and
// times of its header. A guest is not trusted: every name in it is reached
// from a descriptor of its root, one component at a time, and no link in it
// is ever followed.
#include "platform/volumes/VSAgentlessRestoreToVM.h"

#include "common/FsrRecords.h"
#include "common/KJFileHeader.h"
#include "platform/records/LogWriter.h"
#include "platform/records/TaskOptions.h"
#include "platform/volumes/vsagentless/VmDisk.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

// Bits of the options word in FSRSetParams. initialize reads the first to choose the overwrite
// rule; createFolders sets the second so that the session writes to the destination it is given.
constexpr uint64_t kOptUnconditionalOverwrite = 0x4;
constexpr uint64_t kOptOutOfPlace = 0x8;
constexpr uint32_t kOverwriteFilesOption = 0x67d7f74f;
// The most that copyData reads at once, 1 MiB. A data run of 2.5 MiB takes at least three reads.
constexpr size_t kCopyBuffer = 1 << 20;

// What happens when something already stands at an item's guest name. initialize chooses once for
// the job; mayReplace and handOverDirectory act on it. Under Newer the times are compared and a
// tie goes to the guest.
enum class Overwrite { Always, Newer, Never };

// An owned descriptor.
class Fd {
public:
    // A negative number counts as no descriptor, so the result of a failed open or dup can be
    // wrapped as it is and asked about with ok().
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    // The source is left at -1, so two objects do not close the same number. By then the kernel
    // may have given it to another file.
    Fd(Fd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept
    {
        // Without this test a move onto itself would close the descriptor and keep -1.
        if (this != &o) {
            reset();
            m_fd = std::exchange(o.m_fd, -1);
        }
        return *this;
    }
    int get() const { return m_fd; }
    // Gives the number up without closing it; the caller must close it or have closed it already.
    int release() { return std::exchange(m_fd, -1); }
    bool ok() const { return m_fd >= 0; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// One name below `dir`, never through a link, never out of its file system.
int openBeneath(int dir, const std::string& path, int flags)
{
    // The kernel checks the whole walk, so `path` may also hold several components, as handOver
    // passes for a staged parent. It must be relative: RESOLVE_BENEATH refuses an absolute path,
    // which is why callers cut the leading slash. The mode stays 0, so O_CREAT is not for this
    // function. A failure gives -1 with errno set.
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    return static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
}

// Splits at slashes and drops empty and "." components: "/a//./b/" gives {"a", "b"}, while "/" and
// the empty string give an empty list. A ".." is refused instead of resolved, and `out` then holds
// just the components before it.
bool splitPath(const std::string& path, std::vector<std::string>& out)
{
    out.clear();
    size_t pos = 0;
    // The last component has no slash behind it: `slash` becomes the length, and `pos` one more
    // than that, which ends the loop.
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos)
            slash = path.size();
        const std::string c = path.substr(pos, slash - pos);
        if (c == "..")
            return false;
        if (!c.empty() && c != ".")
            out.push_back(c);
        pos = slash + 1;
    }
    return true;
}

// Puts the first `count` components back together with a slash before each: {"a", "b"} gives
// "/a/b", and no components give an empty string, not "/". Callers that need a relative path take
// substr(1), so they must first rule out the empty result.
std::string joinPath(const std::vector<std::string>& comps, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count && i < comps.size(); ++i)
        out += "/" + comps[i];
    return out;
}

// A used-up quota counts as a full disk; failErrno reports both to the session through the noSpace
// flag.
bool full(int e)
{
    return e == ENOSPC || e == EDQUOT;
}

// Copies the data of `in` into `out`, holes staying holes.
bool copyData(int in, int out, off_t size)
{
    std::vector<char> buffer(kCopyBuffer);
    off_t pos = 0;
    while (pos < size) {
        // Jumps over a hole to the next data. ENXIO means that there is none at or after `pos`, so
        // the rest of the file is a hole and nothing more needs writing.
        off_t data = ::lseek(in, pos, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO)
                break;
            data = pos;  // no hole support: all of it is data
        }
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0)
            hole = size;
        for (off_t at = data; at < hole;) {
            const size_t want = static_cast<size_t>(std::min<off_t>(hole - at, static_cast<off_t>(buffer.size())));
            const ssize_t n = ::pread(in, buffer.data(), want, at);
            if (n < 0)
                return false;
            // The file ended earlier than its data run promised. Moving the end of the run here
            // lets the outer loop ask for data again from this position.
            if (n == 0) {
                hole = at;
                break;
            }
            // pwrite may take fewer bytes than it was offered, so the remainder is written at its
            // own offset until the block is complete.
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::pwrite(out, buffer.data() + done, static_cast<size_t>(n - done), at + done);
                if (w < 0)
                    return false;
                done += w;
            }
            at += n;
        }
        pos = hole;
    }
    // Skipped holes wrote nothing, so a file that ends in a hole is still too short here. With 4
    // KiB of data in a 1 MiB file, this call brings the length from 4 KiB to 1 MiB.
    return ::ftruncate(out, size) == 0;
}

// One restore job into one guest. initialize mounts the image and must come before createFolders,
// which sends the session's output to staging. setJobOptions has to fill the path map before the
// first restoreFile, since each item is placed by the map as it stands then. The destructor sets
// the directory times and releases the guest, so the work on the guest is complete only when the
// object is gone.
class VmRestoreToVM final : public VSAgentlessRestoreToVM {
public:
    ~VmRestoreToVM() override { finish(); }

    bool initialize(FSRInitData* initData, FSRInitDataVer2*, FSRSetParams* setParams, ZBRstJobClient*,
                    ZBJobCtrlClient*, const std::string&) override
    {
        if (initData == nullptr || setParams == nullptr)
            return fail("the job's records are missing");
        m_setParams = setParams;
        m_jobId = initData->jobId;
        EvRstTask task(m_jobId);
        bool overwrite = true;
        // The unconditional bit wins over the job's own option. Never needs that option to be read
        // successfully and to be false; an option that cannot be read leaves the rule at Newer.
        if (setParams->options & kOptUnconditionalOverwrite)
            m_overwrite = Overwrite::Always;
        else if (task.getOptionBool(kOverwriteFilesOption, overwrite) == 0 && !overwrite)
            m_overwrite = Overwrite::Never;
        else
            m_overwrite = Overwrite::Newer;
        const EvRstTask::JobOption options = task.getJobOption();
        if (!options.hasRestoreToVM)
            return fail("the job names no disk image (\"restoreToVM\")");
        if (!options.restoreToVMError.empty())
            return fail(options.restoreToVMError);
        std::string why;
        // From here on the guest is mounted and the image locked, until finish() closes the disk.
        if (!m_disk.open(options.vmImage, options.vmPartition, m_jobId, why))
            return fail(why);
        m_image = options.vmImage;
        FSR_LOG(0, "Restoring into the guest of image [%s], partition %u, overwrite %s", m_image.c_str(),
                options.vmPartition,
                m_overwrite == Overwrite::Always ? "always" : m_overwrite == Overwrite::Never ? "never" : "newer");
        return true;
    }

    // Adds the job's source-to-guest pairs to m_guestPaths in normal form, without a trailing
    // slash. A source of "/" becomes the empty string, which guestPathOf takes as matching every
    // item. One bad pair fails the call, with the pairs before it already added.
    bool setJobOptions(const EvRstTask::JobOption& options) override
    {
        for (const auto& [source, guest] : options.vmGuestPaths) {
            std::vector<std::string> s, g;
            if (source.empty() || source[0] != '/' || guest.empty() || guest[0] != '/' || !splitPath(source, s) ||
                !splitPath(guest, g))
                return fail("the guest path [" + guest + "] of [" + source + "] is not an absolute path without \"..\"");
            m_guestPaths.emplace_back(joinPath(s, s.size()), joinPath(g, g.size()));
            FSR_LOG(0, "Items below [%s] go to [%s] in the guest", m_guestPaths.back().first.c_str(),
                    m_guestPaths.back().second.c_str());
        }
        // The longest source that holds an item decides.
        std::sort(m_guestPaths.begin(), m_guestPaths.end(),
                  [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
        return true;
    }

    bool createFolders() override
    {
        if (!m_disk.isOpen() || m_setParams == nullptr)
            return fail("the guest is not mounted");
        // Staging lies in the job's folder on this host, not in the guest, so handing over an item
        // copies its data and cannot be a plain rename.
        m_staging = m_disk.jobFolder() + "/staging";
        if (::mkdir(m_staging.c_str(), 0700) != 0 && errno != EEXIST)
            return fail("cannot make the staging folder [" + m_staging + "]: " + std::strerror(errno));
        // Staged items are later reached from this descriptor, not through the path again.
        m_stagingFd.reset(::open(m_staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!m_stagingFd.ok())
            return fail("cannot open the staging folder [" + m_staging + "]");
        // The session restores out of place into staging; nothing of the
        // machine's files is written to this client's own paths.
        char* dest = ::strdup(m_staging.c_str());
        // The new string is made before the old one is freed, so that running out of memory leaves
        // destPath valid. It comes from strdup because destPath is released with free().
        if (dest == nullptr)
            return fail("out of memory");
        std::free(m_setParams->destPath);
        m_setParams->destPath = dest;
        m_setParams->options |= kOptOutOfPlace;
        FSR_LOG(0, "Items are staged in [%s]", m_staging.c_str());
        return true;
    }

    // Hands one staged item over and returns 1 when the guest has it, otherwise 0 with the reason
    // in `text`. An item kept back by the overwrite rule also returns 0, with `skipped` set, so a
    // caller must look at the flag to tell it from an error. Both flags are cleared first, because
    // the members keep their values from the item before.
    int restoreFile(const char* stagedName, uint64_t, uint64_t, const KJFileHeader& header, std::string& text,
                    bool& skipped, bool& noSpace) override
    {
        skipped = false;
        noSpace = false;
        m_skipped = false;
        m_noSpace = false;
        const bool ok = handOver(stagedName ? stagedName : "", header);
        skipped = m_skipped;
        noSpace = m_noSpace;
        text = ok ? std::string() : m_lastError;
        return ok ? 1 : 0;
    }

    std::string lastError() const override { return m_lastError; }

private:
    bool fail(const std::string& why)
    {
        m_lastError = why;
        return false;
    }

    // The error number is passed by value, because building the message may change errno. Callers
    // read errno right after the call that failed.
    bool failErrno(const std::string& what, int e)
    {
        if (full(e))
            m_noSpace = true;
        return fail(what + ": " + std::strerror(e));
    }

    // The keys of "guestPaths" are backed-up paths, as the job's source
    // paths name them: an item below one goes below its guest path, one
    // below none at its staged path (its own, less the strip level).
    std::string guestPathOf(const KJFileHeader& header, const std::string& rel) const
    {
        std::vector<std::string> comps;
        const std::string name(header.h_filename, ::strnlen(header.h_filename, sizeof header.h_filename));
        // Without an absolute name in the header there is nothing to compare with the map, so the
        // item keeps its staged path.
        if (name.empty() || name[0] != '/' || !splitPath(name, comps))
            return rel;
        const std::string backedUp = joinPath(comps, comps.size());
        for (const auto& [source, guest] : m_guestPaths) {
            if (source.empty())
                return guest + backedUp;
            // The character behind the prefix must be a slash. With source "/data" and guest
            // "/restore", "/data/a" goes to "/restore/a", while "/database" is not below the
            // source, as its sixth character is "b". The sources are sorted longest first, so the
            // first match is the closest one.
            const bool below = backedUp.size() > source.size() && backedUp[source.size()] == '/' &&
                               backedUp.compare(0, source.size(), source) == 0;
            if (backedUp == source || below)
                return guest + backedUp.substr(source.size());
        }
        return rel;
    }

    // The guest directory that holds comps[0..count-1], made where missing
    // with the owner and mode of its staged counterpart (the directory the
    // restore made for the item), or root's 0755 where there is none.
    Fd guestDirectory(const std::vector<std::string>& comps, size_t count, const std::vector<std::string>& staged,
                      bool create)
    {
        // The caller gets a duplicate here and below, because it closes what it is given while the
        // disk and the cache keep their own descriptors.
        if (count == 0)
            return Fd(::dup(m_disk.guestRoot()));
        // Items of one directory tend to follow each other, so the last directory found is kept
        // open and the walk from the root is saved.
        if (m_lastParent.ok() && m_lastParentComps.size() == count &&
            std::equal(comps.begin(), comps.begin() + static_cast<long>(count), m_lastParentComps.begin()))
            return Fd(::dup(m_lastParent.get()));
        Fd dir(::dup(m_disk.guestRoot()));
        // How many trailing components of the guest path the staged path shares.
        size_t shared = 0;
        // `comps` and `staged` include the item's own name. For guest /restore/data/a/f and staged
        // /data/a/f, the last three components agree, so `shared` is 3.
        while (shared < comps.size() && shared < staged.size() &&
               comps[comps.size() - 1 - shared] == staged[staged.size() - 1 - shared])
            ++shared;
        for (size_t i = 0; i < count && dir.ok(); ++i) {
            Fd next(openBeneath(dir.get(), comps[i], O_RDONLY | O_DIRECTORY));
            // Only a missing name is created. A link or a plain file in the way gives another
            // error, and the walk ends with an invalid descriptor.
            if (!next.ok() && errno == ENOENT && create) {
                if (::mkdirat(dir.get(), comps[i].c_str(), 0700) != 0 && errno != EEXIST)
                    return Fd();
                next.reset(openBeneath(dir.get(), comps[i], O_RDONLY | O_DIRECTORY));
                if (!next.ok())
                    return Fd();
                uid_t uid = 0;
                gid_t gid = 0;
                mode_t mode = 0755;
                // Counts component i from the end, itself included. In the example above, "data"
                // is i = 1, so fromEnd is 3 and its counterpart is the first 3 - 3 + 1 = 1 staged
                // components, "data". For "restore" fromEnd is 4, more than `shared`, and it keeps
                // root's 0755.
                const size_t fromEnd = comps.size() - i;
                if (fromEnd <= shared && fromEnd <= staged.size()) {
                    struct stat st;
                    const std::string counterpart = joinPath(staged, staged.size() - fromEnd + 1).substr(1);
                    if (::fstatat(m_stagingFd.get(), counterpart.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISDIR(st.st_mode)) {
                        uid = st.st_uid;
                        gid = st.st_gid;
                        mode = st.st_mode & 07777;
                    }
                }
                if (::fchown(next.get(), uid, gid) != 0 || ::fchmod(next.get(), mode) != 0)
                    return Fd();
            }
            // The parent is closed here. When `next` is invalid so is `dir`, which ends the loop
            // and is returned as the failure.
            dir = std::move(next);
        }
        if (dir.ok()) {
            // The cached descriptor lies in the guest and would keep its mount busy, so finish()
            // has to drop it before closing the disk.
            m_lastParent.reset(::dup(dir.get()));
            m_lastParentComps.assign(comps.begin(), comps.begin() + static_cast<long>(count));
        }
        return dir;
    }

    // May the item replace what stands at its name? Sets the skipped flag
    // when the guest keeps its own.
    bool mayReplace(const struct stat& existing, const KJFileHeader& header)
    {
        // Under Newer a guest file of time 100 stays against an item of time 100 and gives way to
        // one of 101. Always passes both tests.
        if (m_overwrite == Overwrite::Never ||
            (m_overwrite == Overwrite::Newer && static_cast<uint64_t>(existing.st_mtime) >= header.h_mtime)) {
            m_skipped = true;
            return fail("the guest's own copy is kept");
        }
        return true;
    }

    // The process id and a counter that goes up with every call keep the names of one job apart.
    std::string tempName()
    {
        return ".vmrestore." + std::to_string(::getpid()) + "." + std::to_string(++m_tempCounter);
    }

    // Moves one item from staging to its guest path. The staged name gives the relative path,
    // guestPathOf maps it, and guestDirectory opens or makes the parent. A directory is made in
    // place; anything else is built under a temporary name beside its target and renamed over it,
    // so the guest's old file stays whole until the new one is complete.
    bool handOver(const std::string& stagedName, const KJFileHeader& header)
    {
        if (!m_disk.isOpen() || !m_stagingFd.ok())
            return fail("the guest is not mounted");
        std::string rel;
        // The name must be staging itself or lie below it. The slash test keeps out a neighbour
        // such as "staging2", which has the same beginning.
        if (stagedName == m_staging)
            rel = "/";
        else if (stagedName.size() > m_staging.size() && stagedName.compare(0, m_staging.size(), m_staging) == 0 &&
                 stagedName[m_staging.size()] == '/')
            rel = stagedName.substr(m_staging.size());
        else
            return fail("[" + stagedName + "] is not in staging");
        std::vector<std::string> staged, guest;
        if (!splitPath(rel, staged) || !splitPath(guestPathOf(header, rel), guest))
            return fail("[" + rel + "] names a parent directory");
        const std::string guestText = joinPath(guest, guest.size());

        struct stat st;
        const std::string stagedRel = staged.empty() ? "." : joinPath(staged, staged.size()).substr(1);
        Fd stagedParent(openBeneath(m_stagingFd.get(), staged.size() > 1 ? joinPath(staged, staged.size() - 1).substr(1)
                                                                          : std::string("."),
                                    O_RDONLY | O_DIRECTORY));
        // An item that is staging itself has no name below it; "." then stands for the directory
        // already opened as its parent.
        const std::string stagedLeaf = staged.empty() ? "." : staged.back();
        if (!stagedParent.ok() || ::fstatat(stagedParent.get(), stagedLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return failErrno("cannot reach the staged [" + rel + "]", errno);

        // The item maps to the guest's root, which exists already. With "." as its name,
        // handOverDirectory makes nothing and sets the root's attributes.
        if (guest.empty())
            return handOverDirectory(Fd(::dup(m_disk.guestRoot())), ".", guestText, header, false);

        Fd parent = guestDirectory(guest, guest.size() - 1, staged, true);
        if (!parent.ok())
            return failErrno("cannot reach the parent of [" + guestText + "] in the guest", errno);
        const std::string& leaf = guest.back();

        struct stat existing;
        const bool exists = ::fstatat(parent.get(), leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
        // A directory in the guest is merged into, whatever its time; `replace` is true just when
        // something else stands at the name. `existing` stays null when the name is free.
        if (S_ISDIR(st.st_mode))
            return handOverDirectory(std::move(parent), leaf, guestText, header, exists && !S_ISDIR(existing.st_mode),
                                     exists ? &existing : nullptr);
        // A directory of the guest is not removed to make room for a file, even under Always.
        if (exists && S_ISDIR(existing.st_mode))
            return fail("a directory stands at [" + guestText + "] in the guest");
        if (exists && !mayReplace(existing, header))
            return false;

        const std::string tmp = tempName();
        bool made = false;
        bool keepStaged = false;
        if (S_ISREG(st.st_mode)) {
            made = handOverFile(stagedParent.get(), stagedLeaf, st, parent.get(), tmp, guestText, header, keepStaged);
        } else if (S_ISLNK(st.st_mode)) {
            // A link's target is never longer than a path.
            char target[PATH_MAX + 1];
            // A result that fills the buffer may have been cut short, so it is treated as too
            // long.
            const ssize_t n = ::readlinkat(stagedParent.get(), stagedLeaf.c_str(), target, sizeof target - 1);
            if (n < 0 || static_cast<size_t>(n) >= sizeof target - 1)
                return failErrno("cannot read the staged link [" + rel + "]", n < 0 ? errno : ENAMETOOLONG);
            target[n] = '\0';
            made = ::symlinkat(target, parent.get(), tmp.c_str()) == 0 ||
                   failErrno("cannot make the link [" + guestText + "]", errno);
        } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode)) {
            made = ::mknodat(parent.get(), tmp.c_str(), (st.st_mode & S_IFMT) | 0600, st.st_rdev) == 0 ||
                   failErrno("cannot make the node [" + guestText + "]", errno);
        } else {
            return fail("[" + rel + "] is of a kind that cannot go into the guest");
        }
        // handOverFile sets the attributes of a regular file through its descriptor; links and
        // nodes get theirs here by name, still before the rename.
        if (made && !S_ISREG(st.st_mode))
            made = setAttributesAt(parent.get(), tmp, header, S_ISLNK(st.st_mode));
        if (made && ::renameat(parent.get(), tmp.c_str(), parent.get(), leaf.c_str()) != 0)
            made = failErrno("cannot put [" + guestText + "] in place", errno);
        // The message was stored where the step failed. The temporary name is removed if it
        // exists, so a failed item leaves no partial file.
        if (!made) {
            ::unlinkat(parent.get(), tmp.c_str(), 0);
            return false;
        }
        // The staged copy goes once the guest has the item; a file whose
        // other names are still to come stays until the job's end.
        if (!keepStaged && ::unlinkat(stagedParent.get(), stagedLeaf.c_str(), 0) != 0)
            FSR_LOG(-1, "Cannot remove the staged [%s]: %s", stagedRel.c_str(), std::strerror(errno));
        return true;
    }

    bool setAttributesAt(int dir, const std::string& name, const KJFileHeader& header, bool link)
    {
        // Owner first, because a later change of owner could clear set-id bits that the mode had
        // just set. A link takes owner and times itself, not its target, and has no mode to set.
        if (::fchownat(dir, name.c_str(), static_cast<uid_t>(header.h_uid), static_cast<gid_t>(header.h_gid),
                       AT_SYMLINK_NOFOLLOW) != 0)
            return failErrno("cannot give [" + name + "] its owner", errno);
        // The node was made by this job in this directory: the mode goes to it.
        if (!link && ::fchmodat(dir, name.c_str(), static_cast<mode_t>(header.h_mode & 07777), 0) != 0)
            return failErrno("cannot give [" + name + "] its mode", errno);
        const struct timespec times[2] = {{static_cast<time_t>(header.h_atime), 0},
                                          {static_cast<time_t>(header.h_mtime), 0}};
        if (::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            return failErrno("cannot give [" + name + "] its times", errno);
        return true;
    }

    bool handOverFile(int stagedParent, const std::string& stagedLeaf, const struct stat& st, int parent,
                      const std::string& tmp, const std::string& guestText, const KJFileHeader& header,
                      bool& keepStaged)
    {
        // Names of one file: the guest gets links to its first copy.
        const bool linked = st.st_nlink > 1 || header.h_nlink > 1;
        const std::pair<dev_t, ino_t> key(st.st_dev, st.st_ino);
        if (linked) {
            keepStaged = true;
            // Device and inode of the staged file tell which names belong together. The staged
            // copy of a linked file is kept, so its inode number cannot pass to another file and
            // join it to the wrong group.
            const auto first = m_linkGroups.find(key);
            if (first != m_linkGroups.end()) {
                std::vector<std::string> comps;
                splitPath(first->second, comps);
                // Nothing is created on this lookup. On success the new name shares the first
                // copy's inode, and with it the data, owner, mode and times.
                Fd firstParent = guestDirectory(comps, comps.size() - 1, {}, false);
                if (firstParent.ok() && ::linkat(firstParent.get(), comps.back().c_str(), parent, tmp.c_str(), 0) == 0)
                    return true;
                if (full(errno))
                    return failErrno("cannot link [" + guestText + "]", errno);
                // The first copy is gone from the guest: this name gets its own.
            }
        }
        // The name is opened without following a link, and O_NONBLOCK keeps a FIFO from stalling
        // the job. The inode is then compared with the one examined before, so the data comes from
        // the same file.
        Fd in(::openat(stagedParent, stagedLeaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        struct stat now;
        if (!in.ok() || ::fstat(in.get(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_ino != st.st_ino)
            return failErrno("cannot read the staged copy of [" + guestText + "]", errno);
        Fd out(::openat(parent, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.ok())
            return failErrno("cannot create [" + guestText + "] in the guest", errno);
        if (!copyData(in.get(), out.get(), now.st_size))
            return failErrno("cannot write [" + guestText + "] in the guest", errno);
        // Owner before mode: a change of owner clears the set-id bits.
        if (::fchown(out.get(), static_cast<uid_t>(header.h_uid), static_cast<gid_t>(header.h_gid)) != 0 ||
            ::fchmod(out.get(), static_cast<mode_t>(header.h_mode & 07777)) != 0)
            return failErrno("cannot give [" + guestText + "] its owner and mode", errno);
        const struct timespec times[2] = {{static_cast<time_t>(header.h_atime), 0},
                                          {static_cast<time_t>(header.h_mtime), 0}};
        // Set after the data, because each write would move the modification time on.
        if (::futimens(out.get(), times) != 0)
            return failErrno("cannot give [" + guestText + "] its times", errno);
        // Closed by hand because a late write error can appear here and the destructor would drop
        // it. The number is then released in both cases, so it is not closed twice.
        if (::close(out.get()) != 0) {
            const int e = errno;
            (void)out.release();
            return failErrno("cannot write [" + guestText + "] in the guest", e);
        }
        (void)out.release();
        // Recorded under the final name, which handOver gives the file next by renaming it. Later
        // names of the group are linked to that path.
        if (linked)
            m_linkGroups[key] = guestText;
        return true;
    }

    // Makes or updates a directory in the guest and notes its times for finish(). `leaf` is "."
    // for the guest's root. Under Never an existing directory keeps its own owner, mode and times,
    // and the item is reported as skipped.
    bool handOverDirectory(Fd parent, const std::string& leaf, const std::string& guestText, const KJFileHeader& header,
                           bool replace, const struct stat* existing = nullptr)
    {
        if (existing != nullptr) {
            if (m_overwrite == Overwrite::Never) {
                m_skipped = true;
                return fail("the guest's own [" + guestText + "] is kept");
            }
            if (replace) {
                // Something other than a directory holds the name. It goes only if the overwrite
                // rule allows it, and a link is removed itself, not what it points to.
                if (!mayReplace(*existing, header))
                    return false;
                if (::unlinkat(parent.get(), leaf.c_str(), 0) != 0)
                    return failErrno("cannot replace [" + guestText + "]", errno);
            }
        }
        if (leaf != "." && (existing == nullptr || replace) && ::mkdirat(parent.get(), leaf.c_str(), 0700) != 0)
            return failErrno("cannot make [" + guestText + "] in the guest", errno);
        Fd dir(leaf == "." ? ::dup(parent.get()) : openBeneath(parent.get(), leaf, O_RDONLY | O_DIRECTORY));
        if (!dir.ok())
            return failErrno("cannot open [" + guestText + "] in the guest", errno);
        if (::fchown(dir.get(), static_cast<uid_t>(header.h_uid), static_cast<gid_t>(header.h_gid)) != 0 ||
            ::fchmod(dir.get(), static_cast<mode_t>(header.h_mode & 07777)) != 0)
            return failErrno("cannot give [" + guestText + "] its owner and mode", errno);
        // Its children change it still: its times are set at the end.
        m_directoryTimes.push_back({guestText, header.h_atime, header.h_mtime});
        return true;
    }

    // Directory times, deepest first, then the guest is released.
    void finish()
    {
        // More slashes mean deeper, so "/a/b" comes before "/a", and the root, with an empty path,
        // comes last. The sort is stable: for a directory handed over twice the later times are
        // set last and remain.
        std::stable_sort(m_directoryTimes.begin(), m_directoryTimes.end(), [](const auto& a, const auto& b) {
            return std::count(a.path.begin(), a.path.end(), '/') > std::count(b.path.begin(), b.path.end(), '/');
        });
        for (const DirectoryTimes& d : m_directoryTimes) {
            std::vector<std::string> comps;
            splitPath(d.path, comps);
            const struct timespec times[2] = {{static_cast<time_t>(d.atime), 0}, {static_cast<time_t>(d.mtime), 0}};
            if (comps.empty()) {
                ::futimens(m_disk.guestRoot(), times);
                continue;
            }
            // A directory that cannot be reached any more is logged and the rest go on, since no
            // caller is left to take an error.
            Fd parent = guestDirectory(comps, comps.size() - 1, {}, false);
            if (!parent.ok() || ::utimensat(parent.get(), comps.back().c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
                FSR_LOG(-1, "Cannot give the guest's [%s] its times: %s", d.path.c_str(), std::strerror(errno));
        }
        m_directoryTimes.clear();
        // An open descriptor in the guest would make the unmount in m_disk.close() fail as busy,
        // so this one goes first.
        m_lastParent.reset();
        m_stagingFd.reset();
        m_disk.close();
    }

    struct DirectoryTimes {
        std::string path;
        uint64_t atime;
        uint64_t mtime;
    };

    VmDisk m_disk;
    FSRSetParams* m_setParams = nullptr;
    long long m_jobId = 0;
    Overwrite m_overwrite = Overwrite::Newer;
    std::string m_image;
    // Pairs of source and guest path, longest source first; an empty string stands for the root on
    // either side.
    std::vector<std::pair<std::string, std::string>> m_guestPaths;
    std::string m_staging;
    Fd m_stagingFd;
    Fd m_lastParent;
    std::vector<std::string> m_lastParentComps;
    std::vector<DirectoryTimes> m_directoryTimes;
    // For each staged file with several names, the guest path of its first copy.
    std::map<std::pair<dev_t, ino_t>, std::string> m_linkGroups;
    unsigned long m_tempCounter = 0;
    bool m_skipped = false;
    bool m_noSpace = false;
    std::string m_lastError;
};

}  // namespace

// The library's entry point, with C linkage so that it can be looked up by its plain name. The
// caller owns the object and ends the job by deleting it. When memory runs out, *out is null.
extern "C" __attribute__((visibility("default"))) void CreateVSAgentlessRestoreToVMObject(
    VSAgentlessRestoreToVM** out)
{
    if (out != nullptr)
        *out = new (std::nothrow) VmRestoreToVM();
}
