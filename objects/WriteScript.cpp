#include "objects/WriteScript.h"

#include "common/FdText.h"
#include "platform/host/ZbACL.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace {

thread_local bool t_ownUmask = false;

// Threads share one credentials record until one of them changes its own,
// and every open takes a reference on it that its close gives back: writers
// creating files side by side pass that count's line between them at each
// file. Setting the thread's capabilities to what they are already gives it
// a record of its own, the same in every field. A failure changes nothing.
void takeOwnCredentials()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) == 0)
        ::syscall(SYS_capset, &header, data);
}

}  // namespace

bool FsrWriteScript::enterWriterThread()
{
    // Threads share the umask with the process's file-system context: the
    // writer takes a copy of its own before clearing it. It reaches every
    // file through directory descriptors, so its own working directory
    // never matters.
    if (::unshare(CLONE_FS) != 0)
        return false;
    ::umask(0);
    t_ownUmask = true;
    takeOwnCredentials();
    return true;
}

bool FsrWriteScript::expectedMade(ZbOwnExpected& out, uint64_t& generation) const
{
    if (!t_ownUmask || !dir || creatorUid == static_cast<uid_t>(-1) || creatorGid == static_cast<gid_t>(-1) ||
        !dir->makesExactModes(generation))
        return false;
    out.uid = creatorUid;
    out.gid = creatorGid;
    return true;
}

bool FsrWriteScript::standsAsLeft(const struct stat& st) const
{
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
        return false;
    uid_t uid = own.madeUid;
    gid_t gid = own.madeGid;
    mode_t mode = own.madeMode;
    off_t size = 0;
    const Step* times = nullptr;
    // An ACL's mask stands in the group's bits.
    mode_t compared = 0777;
    for (const Step& step : steps) {
        switch (step.op) {
        case Op::Acl:
            compared = 0707;
            break;
        case Op::Chown:
            uid = step.a;
            gid = step.b;
            break;
        case Op::Chmod:
            mode = static_cast<mode_t>(step.a);
            break;
        case Op::Write:
            size += static_cast<off_t>(step.length);
            break;
        case Op::Utimes:
            times = &step;
            break;
        default:
            break;
        }
    }
    return st.st_uid == uid && st.st_gid == gid && (st.st_mode & compared) == (mode & compared) && st.st_size == size &&
           (times == nullptr || (st.st_mtim.tv_sec == times->mtime && st.st_mtim.tv_nsec == 0));
}

void FsrWriteScript::addWrite(const char* data, size_t length)
{
    add(Op::Write);
    Step& step = steps.back();
    step.length = length;
    const auto at = reinterpret_cast<uintptr_t>(data);
    const auto from = reinterpret_cast<uintptr_t>(lent);
    if (lent != nullptr && at >= from && length <= lentLength && at - from <= lentLength - length) {
        step.borrowed = data;
        return;
    }
    step.offset = bytes.size();
    bytes.append(data, length);
}

void FsrWriteScript::addAcl(std::shared_ptr<ZbACL::Helper> helper)
{
    if (acl || !helper) {
        unsupported = true;
        return;
    }
    acl = std::move(helper);
    add(Op::Acl);
}

void FsrWriteScript::reset()
{
    dir.reset();
    leaf.clear();
    path.clear();
    steps.clear();
    bytes.clear();
    acl.reset();
    lent = nullptr;
    lentLength = 0;
    unsupported = false;
    creatorUid = static_cast<uid_t>(-1);
    creatorGid = static_cast<gid_t>(-1);
    failedStep = kNone;
    error = 0;
    own = ZbOwnFile();
    fd = -1;
}

mode_t FsrWriteScript::creationMode() const
{
    const Step* owner = nullptr;
    const Step* mode = nullptr;
    for (const Step& s : steps) {
        if (s.op == Op::Chown && owner == nullptr)
            owner = &s;
        else if (s.op == Op::Chmod && mode == nullptr)
            mode = &s;
    }
    if (mode == nullptr)
        return 0600;
    if (owner != nullptr) {
        gid_t group = 0;
        if (creatorUid == static_cast<uid_t>(-1) || owner->a != creatorUid || !dir ||
            !dir->newFileGroup(creatorGid, group) || owner->b != group)
            return 0600;
    }
    return static_cast<mode_t>(mode->a) & 0777;
}

int FsrWriteScript::run()
{
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        int rc = 0;
        switch (s.op) {
        case Op::Open: {
            ZbOwnExpected expected;
            uint64_t generation = 0;
            // Asked first: its look at a directory new to it also gives
            // creationMode the directory's group.
            const bool known = expectedMade(expected, generation);
            const mode_t createMode = creationMode();
            expected.mode = S_IFREG | createMode;
            fd = ZbPathScope::openOwnFileAt(dir, leaf, ZbOwnMode::Whole, own, 0, createMode,
                                            known ? &expected : nullptr);
            rc = fd >= 0 ? 0 : -1;
            // A default ACL or a set-group-id bit the directory took
            // meanwhile may have changed the file: then it is looked at after all.
            if (fd >= 0 && known && !own.identified && ZbDirHandle::directoryGeneration() != generation)
                rc = ZbPathScope::identifyOwnFile(own);
            break;
        }
        // A file the open made already has the owner and the mode it was
        // made with: giving it the same again changes nothing on disk.
        case Op::Chown:
            rc = own.takeSameOwner(fd, s.a, s.b) ? 0 : ::fchown(fd, s.a, s.b);
            break;
        case Op::Chmod:
            rc = own.takeSameMode(fd, static_cast<mode_t>(s.a)) ? 0 : ::fchmod(fd, static_cast<mode_t>(s.a));
            break;
        case Op::Acl:
            // The mask it sets is the group's bits: a later change of the
            // mode is made, whatever the file was made with.
            own.madeModeKnown = false;
            if (acl->setByDescriptor(fd, false) != 0) {
                failedStep = i;
                error = acl->getLastErrno() != 0 ? acl->getLastErrno() : EIO;
                return error;
            }
            break;
        case Op::Write:
            rc = FsrWriteAll(fd, s.borrowed ? s.borrowed : bytes.data() + s.offset, s.length) ? 0 : -1;
            break;
        case Op::Close: {
            // A file never looked at is closed so only where no step after
            // its close can fail: its identity is needed only to take it
            // back after a failure.
            if (own.created && !own.identified) {
                size_t next = i + 1;
                if (next < steps.size() && steps[next].op == Op::Utimes)
                    ++next;
                // A file made at its name commits nothing.
                const bool closesLast = std::all_of(steps.begin() + static_cast<std::ptrdiff_t>(next), steps.end(),
                                                    [](const Step& after) { return after.op == Op::Commit; });
                if (!closesLast && ZbPathScope::identifyOwnFile(own) != 0) {
                    failedStep = i;
                    error = errno != 0 ? errno : EIO;
                    return error;
                }
            }
            // Times that follow the close are set through the descriptor
            // first: the file itself, with no lookup of its name.
            if (i + 1 < steps.size() && steps[i + 1].op == Op::Utimes) {
                const struct timespec ts[2] = {{static_cast<time_t>(steps[i + 1].atime), 0},
                                               {static_cast<time_t>(steps[i + 1].mtime), 0}};
                if (::futimens(fd, ts) != 0) {
                    failedStep = i + 1;
                    error = errno != 0 ? errno : EIO;
                    return error;
                }
                ++i;
            }
            const int f = fd;
            fd = -1;
            if (::close(f) != 0) {
                failedStep = steps[i].op == Op::Utimes ? i - 1 : i;
                error = errno != 0 ? errno : EIO;
                return error;
            }
            break;
        }
        case Op::Utimes: {
            // Until the commit, the file is the one without a name, or the
            // temporary beside the name.
            if (own.replacing()) {
                rc = ZbPathScope::ownFileTimes(own, s.atime, s.mtime);
                break;
            }
            const struct timespec ts[2] = {{static_cast<time_t>(s.atime), 0}, {static_cast<time_t>(s.mtime), 0}};
            rc = ::utimensat(dir->fd(), leaf.c_str(), ts, AT_SYMLINK_NOFOLLOW);
            break;
        }
        case Op::Commit:
            rc = ZbPathScope::commitOwnFile(own);
            break;
        }
        if (rc != 0) {
            failedStep = i;
            error = errno != 0 ? errno : EIO;
            return error;
        }
    }
    return 0;
}

void FsrWriteScript::undo()
{
    if (fd >= 0) {
        if (own.created && !own.identified)
            ZbPathScope::identifyOwnFile(own);
        ::close(fd);
        fd = -1;
    }
    ZbPathScope::discardOwnFile(own);
    if (!own.created || !dir)
        return;
    struct stat st;
    // A file closed unlooked-at was closed by a script that ran whole
    // (any other is looked at first): the name holds it if it holds what
    // the script left, which no one but the owner the script gave it could
    // have made again.
    if (::fstatat(dir->fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (own.identified ? st.st_dev == own.dev && st.st_ino == own.ino : failedStep == kNone && standsAsLeft(st)))
        ::unlinkat(dir->fd(), leaf.c_str(), 0);
    own.created = false;
}
