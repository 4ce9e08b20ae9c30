#include "platform/records/RestoreTimestampHandler.h"

#include "platform/records/LogWriter.h"
#include "platform/host/ZbLongPathHandler.h"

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
        // times are set.
        std::lock_guard<std::mutex> g(m_lock);
        for (Record& r : m_records) {
            if (all || !r.applied)
                records.push_back(r);
            r.applied = true;
        }
    }
    auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
    std::stable_sort(records.begin(), records.end(),
                     [&](const Record& a, const Record& b) { return depth(a.data.m_fileName) > depth(b.data.m_fileName); });
    CYbError first;
    for (const Record& r : records) {
        CYbError err;
        if (applyOne(r.data, err) < 0 && !first.IsError())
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

int CRestoreTimestampHandler::applyOne(const CTimestampData& d, CYbError& err)
{
    std::string leaf;
    ZbPathScope& scope = d.m_scope ? *d.m_scope : *m_scope;
    ZbDirRef parent = scope.parentOf(d.m_fileName, leaf);
    const int kind = d.m_directory ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK | O_NOCTTY;
    int fd = parent ? ::openat(parent->fd(), leaf.c_str(), kind | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd < 0) {
        err = FXErrorUtil::ErrorErrNo(FXLOC, errno, "Cannot reopen %s for its times", d.m_fileName.c_str());
        return -1;
    }
    struct stat st;
    if (!d.m_identified || ::fstat(fd, &st) != 0 || st.st_dev != d.m_device || st.st_ino != d.m_inode ||
        (!d.m_directory && !S_ISREG(st.st_mode))) {
        ++m_refused;
        FSR_LOG(0, "%s is no longer the restored %s; its times are not set", d.m_fileName.c_str(),
                d.m_directory ? "directory" : "file");
        ::close(fd);
        return 0;
    }
    struct timespec ts[2];
    ts[0].tv_sec = d.m_accessTime.IsClear() ? 0 : static_cast<time_t>(d.m_accessTime.AsUnixTime());
    ts[0].tv_nsec = d.m_accessTime.IsClear() ? UTIME_OMIT : 0;
    ts[1].tv_sec = d.m_modificationTime.IsClear() ? 0 : static_cast<time_t>(d.m_modificationTime.AsUnixTime());
    ts[1].tv_nsec = d.m_modificationTime.IsClear() ? UTIME_OMIT : 0;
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
