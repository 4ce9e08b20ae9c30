#include "objects/WriteScript.h"

#include "common/FdText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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

void FsrWriteScript::reset()
{
    dir.reset();
    leaf.clear();
    path.clear();
    steps.clear();
    bytes.clear();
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
        case Op::Open:
            fd = ZbPathScope::openOwnFileAt(dir, leaf, ZbOwnMode::Whole, own, 0, creationMode());
            rc = fd >= 0 ? 0 : -1;
            break;
        // A file the open made already has the owner and the mode it was
        // made with: giving it the same again changes nothing on disk.
        case Op::Chown:
            rc = own.takeSameOwner(fd, s.a, s.b) ? 0 : ::fchown(fd, s.a, s.b);
            break;
        case Op::Chmod:
            rc = own.takeSameMode(fd, static_cast<mode_t>(s.a)) ? 0 : ::fchmod(fd, static_cast<mode_t>(s.a));
            break;
        case Op::Write:
            rc = FsrWriteAll(fd, s.borrowed ? s.borrowed : bytes.data() + s.offset, s.length) ? 0 : -1;
            break;
        case Op::Close: {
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
            const struct timespec ts[2] = {{static_cast<time_t>(s.atime), 0}, {static_cast<time_t>(s.mtime), 0}};
            // Until the commit, the file is the temporary beside the name.
            rc = ::utimensat(dir->fd(), own.replacing() ? own.temp.c_str() : leaf.c_str(), ts, AT_SYMLINK_NOFOLLOW);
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
        ::close(fd);
        fd = -1;
    }
    ZbPathScope::discardOwnFile(own);
    if (!own.created || !dir)
        return;
    struct stat st;
    if (::fstatat(dir->fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == own.dev &&
        st.st_ino == own.ino)
        ::unlinkat(dir->fd(), leaf.c_str(), 0);
    own.created = false;
}
