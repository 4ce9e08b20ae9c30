#include "platform/records/RestoreTimestampHandler.h"

#include "platform/records/LogWriter.h"
#include "platform/host/ZbPathScope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

CRestoreTimestampHandler::CRestoreTimestampHandler(std::shared_ptr<ZbPathScope> scope) : m_scope(std::move(scope))
{
    if (!m_scope)
        m_scope = std::make_shared<ZbPathScope>("/", false);
}

CRestoreTimestampHandler::~CRestoreTimestampHandler()
{
    CYbError e = Close();
    if (e.IsError())
        FSR_LOG(-1, "Directory times not all applied: %s", e.AsString().c_str());
}

CYbError CRestoreTimestampHandler::add(const CTimestampData& data, int taskId, bool longPath)
{
    if (data.m_fileName.empty())
        return FXErrorUtil::ErrorInt(FXLOC, EINVAL, "Timestamp record without a name");
    std::lock_guard<std::mutex> g(m_lock);
    try {
        m_records.push_back(Record{data, taskId, longPath, false});
    } catch (const std::bad_alloc&) {
        return FXErrorUtil::ErrorInt(FXLOC, ENOMEM, "No memory for the timestamp of %s", data.m_fileName.c_str());
    }
    return CYbError::Success();
}

CYbError CRestoreTimestampHandler::Add(const CTimestampData& data) { return add(data, 0, false); }
CYbError CRestoreTimestampHandler::Add(const CTimestampData& data, int taskId) { return add(data, taskId, false); }
CYbError CRestoreTimestampHandler::AddLongpath(const CTimestampData& data, int taskId) { return add(data, taskId, true); }

size_t CRestoreTimestampHandler::pending() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return static_cast<size_t>(
        std::count_if(m_records.begin(), m_records.end(), [](const Record& r) { return !r.applied; }));
}

CYbError CRestoreTimestampHandler::Close() { return applyRecords(false); }

CYbError CRestoreTimestampHandler::Apply() { return applyRecords(true); }

CYbError CRestoreTimestampHandler::applyRecords(bool all)
{
    std::lock_guard<std::mutex> pass(m_passLock);
    std::vector<Record> records;
    {
        // Copied out, so that directory objects can go on adding while the
        // times are set. A copy's `applied` says an earlier pass set them.
        std::lock_guard<std::mutex> g(m_lock);
        for (Record& r : m_records) {
            if (all || !r.applied)
                records.push_back(r);
            r.applied = true;
        }
    }
    // Deepest first; each depth counted once, not at every comparison.
    std::vector<std::pair<ptrdiff_t, size_t>> order;
    order.reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const std::string& p = records[i].data.m_fileName;
        order.emplace_back(-std::count(p.begin(), p.end(), '/'), i);
    }
    std::sort(order.begin(), order.end());
    CYbError first;
    for (const auto& [negDepth, i] : order) {
        CYbError err;
        if (applyOne(records[i].data, err, records[i].applied) < 0 && !first.IsError())
            first = err;
    }
    return first;
}

CYbError CRestoreTimestampHandler::Apply(const CTimestampData& data)
{
    CYbError err;
    const int rc = applyOne(data, err);
    if (rc == 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, ESTALE, "%s is no longer the restored item; its times are not set",
                                       data.m_fileName.c_str());
    return rc < 0 ? err : CYbError::Success();
}

namespace {

// Whether `st` already has the times a record asks for (a time it leaves
// clear is not looked at).
bool timesInPlace(const struct stat& st, const struct timespec (&ts)[2])
{
    auto same = [](const struct timespec& have, const struct timespec& want) {
        return want.tv_nsec == UTIME_OMIT || (have.tv_sec == want.tv_sec && have.tv_nsec == want.tv_nsec);
    };
    return same(st.st_atim, ts[0]) && same(st.st_mtim, ts[1]);
}

}  // namespace

int CRestoreTimestampHandler::applyOne(const CTimestampData& d, CYbError& err, bool setBefore)
{
    struct timespec ts[2];
    ts[0].tv_sec = d.m_accessTime.IsClear() ? 0 : static_cast<time_t>(d.m_accessTime.AsUnixTime());
    ts[0].tv_nsec = d.m_accessTime.IsClear() ? UTIME_OMIT : 0;
    ts[1].tv_sec = d.m_modificationTime.IsClear() ? 0 : static_cast<time_t>(d.m_modificationTime.AsUnixTime());
    ts[1].tv_nsec = d.m_modificationTime.IsClear() ? UTIME_OMIT : 0;

    std::string leaf;
    ZbPathScope& scope = d.m_scope ? *d.m_scope : *m_scope;
    ZbDirRef parent = scope.parentOf(d.m_fileName, leaf);
    struct stat st;
    // Every directory gets its times again at the restore end, though most
    // were set at an archive's close and nothing changed them since: one
    // look by name tells, where reopening and setting them took four calls.
    // What stands there is only looked at, so a name that changed meanwhile
    // costs nothing but the full way below.
    if (setBefore && parent && d.m_identified &&
        ::fstatat(parent->fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == d.m_device &&
        st.st_ino == d.m_inode && (d.m_directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) &&
        timesInPlace(st, ts)) {
        ++m_applied;
        return 1;
    }
    const int kind = d.m_directory ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK | O_NOCTTY;
    int fd = parent ? ::openat(parent->fd(), leaf.c_str(), kind | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd < 0) {
        err = FXErrorUtil::ErrorErrNo(FXLOC, errno, "Cannot reopen %s for its times", d.m_fileName.c_str());
        return -1;
    }
    if (!d.m_identified || ::fstat(fd, &st) != 0 || st.st_dev != d.m_device || st.st_ino != d.m_inode ||
        (!d.m_directory && !S_ISREG(st.st_mode))) {
        ++m_refused;
        FSR_LOG(0, "%s is no longer the restored %s; its times are not set", d.m_fileName.c_str(),
                d.m_directory ? "directory" : "file");
        ::close(fd);
        return 0;
    }
    int rc = 1;
    if (::futimens(fd, ts) != 0) {
        err = FXErrorUtil::ErrorErrNo(FXLOC, errno, "Cannot set the times of %s", d.m_fileName.c_str());
        rc = -1;
    } else {
        ++m_applied;
    }
    ::close(fd);
    return rc;
}
