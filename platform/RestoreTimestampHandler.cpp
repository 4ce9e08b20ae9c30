/*
 * Collects the times of restored directories and sets them later in one pass. The add calls append
 * records under m_lock; Close handles the records no pass has taken yet, Apply handles them all
 * again, and the destructor runs Close for what is left. A pass copies its records out, goes from
 * the deepest path up, and sets times only on a directory that still has the recorded device and
 * inode. One failure does not stop the pass: the first error is returned and the rest are still
 * tried.
 */
#include "platform/RestoreTimestampHandler.h"

#include "platform/LogWriter.h"
#include "platform/ZbLongPathHandler.h"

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
    // A destructor cannot return the error, so callers that need the result must call Close
    // themselves first.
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

// Counts records no pass has picked up; one whose times could not be set is not counted.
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
    // Held for the whole pass so that two passes do not interleave. It is taken before m_lock; the
    // reverse order elsewhere could deadlock.
    std::lock_guard<std::mutex> pass(m_passLock);
    std::vector<Record> records;
    {
        // Copied out, so that directory objects can go on adding while the
        // times are set.
        std::lock_guard<std::mutex> g(m_lock);
        for (Record& r : m_records) {
            if (all || !r.applied)
                records.push_back(r);
            // Marked when taken, not when it succeeds: a later Close does not retry a failed
            // record, while Apply does.
            r.applied = true;
        }
    }
    // Depth is the number of slashes: "/a/b/c" has 3 and goes before "/a/b" with 2. The stable
    // sort keeps records of equal depth in the order added, so of two records for one directory
    // the later one sets the final times.
    auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
    std::stable_sort(records.begin(), records.end(),
                     [&](const Record& a, const Record& b) { return depth(a.data.m_fileName) > depth(b.data.m_fileName); });
    CYbError first;
    for (const Record& r : records) {
        const CTimestampData& d = r.data;
        std::string leaf;
        // A record's own scope takes precedence over the handler's.
        ZbPathScope& scope = d.m_scope ? *d.m_scope : *m_scope;
        ZbDirRef parent = scope.parentOf(d.m_fileName, leaf);
        int fd = parent ? ::openat(parent->fd(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        if (fd < 0) {
            const int err = errno;
            if (!first.IsError())
                first = FXErrorUtil::ErrorErrNo(FXLOC, err, "Cannot reopen %s for its times", d.m_fileName.c_str());
            continue;
        }
        struct stat st;
        // The name may by now lead to another directory, so the open descriptor is compared with
        // the recorded identity. A record without an identity is refused too. Refusals are counted
        // and logged but do not become the returned error.
        if (!d.m_identified || ::fstat(fd, &st) != 0 || st.st_dev != d.m_device || st.st_ino != d.m_inode) {
            ++m_refused;
            FSR_LOG(0, "Directory %s is no longer the restored directory; its times are not set", d.m_fileName.c_str());
            ::close(fd);
            continue;
        }
        struct timespec ts[2];
        if (d.m_accessTime.IsClear()) {
            ts[0].tv_sec = 0;
            ts[0].tv_nsec = UTIME_OMIT;
        } else {
            ts[0].tv_sec = static_cast<time_t>(d.m_accessTime.AsUnixTime());
            ts[0].tv_nsec = 0;
        }
        ts[1].tv_sec = static_cast<time_t>(d.m_modificationTime.AsUnixTime());
        ts[1].tv_nsec = 0;
        // With UTIME_OMIT the seconds set above are ignored and the current modification time
        // stays.
        if (d.m_modificationTime.IsClear())
            ts[1].tv_nsec = UTIME_OMIT;
        // Works on the descriptor just checked, so a rename in between cannot redirect the change.
        if (::futimens(fd, ts) != 0) {
            const int err = errno;
            if (!first.IsError())
                first = FXErrorUtil::ErrorErrNo(FXLOC, err, "Cannot set the times of %s", d.m_fileName.c_str());
        } else {
            ++m_applied;
        }
        ::close(fd);
    }
    return first;
}
