// Replication status of a replica server, and whether another backup of the
// same instance stopped it.
#include "MySql/GetMySqlInfo.h"

#include "platform/records/ZBPlatformInfo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

// Positions read from the vertical status output (first value line is 0).
enum : size_t {
    // The numbers count lines after the row banner has been dropped, and the output is read purely
    // by position. A server that prints its fields in another order would need other numbers here.
    kIoState = 0,
    kRelayMasterLogFile = 9,
    kIoRunning = 10,
    kSqlRunning = 11,
    kDoDb = 12,
    kIgnoreDb = 13,
    kDoTable = 14,
    kIgnoreTable = 15,
    kWildDoTable = 16,
    kWildIgnoreTable = 17,
    kLastErrno = 18,
    kLastError = 19,
    kExecMasterLogPos = 21,
    kLastIoErrno = 34,
    kLastIoError = 35,
    kLastSqlErrno = 36,
    kLastSqlError = 37,
    // One more than the highest position read, 37. Raise it whenever a later position is added,
    // because the size check against it is what keeps the indexing within bounds.
    kValuesNeeded = 38,
};

constexpr int kLockWaitSec = 120;
// Five rounds of 120 seconds make the 10 minutes named in the error message; change the text along
// with either number.
constexpr int kLockAttempts = 5;

// Waits for the exclusive lock up to the given time: 1 held, 0 not
// obtained, -1 error.
int lockWithin(int fd, int seconds)
{
    // The lock is tried at least once, even with a wait of 0 seconds. It is polled without
    // blocking every 100 ms, because a blocking flock has no time limit.
    const time_t end = std::time(nullptr) + seconds;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 1;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return -1;
        if (std::time(nullptr) >= end)
            return 0;
        struct timespec ts {0, 100 * 1000 * 1000};
        ::nanosleep(&ts, nullptr);
    }
}

}  // namespace

// A return of 0 means that the status could be determined, not that replication runs; running
// tells that. The command ends in \G so that the server prints one field per line, the layout the
// positions depend on.
int GetMySqlInfo::getReplicationStatus(bool& running, bool& partial, int& status, std::string& message)
{
    std::string out;
    if (executeMySqlCommand("SHOW SLAVE STATUS\\G", out, 0) != 0) {
        m_event.Error("GetMySqlInfo::getReplicationStatus", "failed...");
        return -1;
    }
    std::list<std::string> lines;
    MakeListFromBuffer(out, lines);
    if (ProcessReplicationStatusOutput(lines, running, partial, status, message) < 0) {
        m_event.Error("GetMySqlInfo::getReplicationStatus", "failed...");
        return -1;
    }
    return 0;
}

// The lines must hold bare values without field labels, since they are compared directly with
// "Yes". partial is written only when replication runs and status only when another backup is
// counted, so the caller sets both beforehand.
int GetMySqlInfo::ProcessReplicationStatusOutput(std::list<std::string>& lines, bool& running, bool& partial,
                                                 int& status, std::string&)
{
    static const char* const fn = "GetMySqlInfo::ProcessReplicationStatusOutput";
    // Cleared before the first check, so that no error return can leave an earlier true in place.
    running = false;
    if (lines.empty()) {
        m_event.Error(fn, "Status list is empty. Cannot get replication status.");
        return -1;
    }
    std::vector<std::string> v(lines.begin(), lines.end());
    // The banner is removed only if present, so lists with and without it end up with the same
    // positions.
    if (v.front().find("1. row") != std::string::npos)
        v.erase(v.begin());
    if (v.size() < kValuesNeeded) {
        m_event.Error(fn, "Status output has %zu values, fewer than the %d read; cannot get replication status.",
                      v.size(), static_cast<int>(kValuesNeeded));
        return -1;
    }
    // The members are stored before the running state is judged, so they are filled for a stopped
    // replica as well. After the early error returns above they keep their former values.
    m_relayMasterLogFile = v[kRelayMasterLogFile];
    m_replicateDoDB = v[kDoDb];
    m_replicateIgnoreDB = v[kIgnoreDb];
    m_replicateDoTable = v[kDoTable];
    m_replicateIgnoreTable = v[kIgnoreTable];
    m_replicateWildDoTable = v[kWildDoTable];
    m_replicateWildIgnoreTable = v[kWildIgnoreTable];
    m_execMasterLogPos = v[kExecMasterLogPos];

    // Both threads must report exactly "Yes". Any other value, such as "Connecting" for the I/O
    // thread, leads to the stopped branch below.
    if (v[kIoRunning] == "Yes" && v[kSqlRunning] == "Yes") {
        m_event.Debug(fn, "Great!... Replication is running fine.");
        running = true;
        const struct {
            const std::string* value;
            const char* text;
        } filters[] = {{&m_replicateDoDB, "Replicate_Do_DB = [%s]"},
                       {&m_replicateIgnoreDB, "Replicate_Ignore_DB = [%s]"},
                       {&m_replicateDoTable, "Replicate_Do_Table = [%s]"},
                       {&m_replicateIgnoreTable, "Replicate_Ignore_Table = [%s] "},
                       {&m_replicateWildDoTable, "Replicate_Wild_Do_table = [%s]"},
                       {&m_replicateWildIgnoreTable, "Replicate_Wild_Ignore_Table = [%s]"}};
        partial = false;
        // A single non-empty filter is enough to make the replica partial, because the server then
        // may not hold all of the source's data.
        for (const auto& f : filters)
            partial = partial || !f.value->empty();
        if (partial) {
            m_event.Debug(fn, "This slave found to be not doing replication of entire server.");
            for (const auto& f : filters)
                if (!f.value->empty())
                    m_event.Debug(fn, f.text, f.value->c_str());
        }
        return 0;
    }

    m_event.Debug(fn, "Replication threads on slave are not in running state");
    m_event.Debug(fn, " Last_Errno = [%s]", v[kLastErrno].c_str());
    m_event.Debug(fn, "Last_Error = [%s", v[kLastError].c_str());
    const struct {
        size_t pos;
        const char* text;
    } details[] = {{kIoState, "Slave_IO_State = [%s]"},   {kLastIoErrno, "Last_IO_Errno = [%s]"},
                   {kLastIoError, "Last_IO_Error = [%s]"}, {kLastSqlErrno, "Last_SQL_Errno = [%s]"},
                   {kLastSqlError, "Last_SQL_Error = [%s]"}};
    for (const auto& d : details)
        if (!v[d.pos].empty())
            m_event.Debug(fn, d.text, v[d.pos].c_str());

    const char* temp = ZBPI_Base::getTessalTempDirectory();
    if (temp == nullptr) {
        m_event.Error(fn, "ZBPI_Base::getTessalTempDirectory() returned NULL");
        return -1;
    }
    if (!m_mysqlInstance) {
        m_event.Error(fn, "mysqlInst is NULL.");
        return -1;
    }
    const unsigned long id = m_mysqlInstance->getInstanceId();
    // The instance number is part of the name, so backups of different instances do not wait for
    // each other. Instance 7 uses "MySQLInstance_7_LOCK" in the temporary directory.
    m_lockFile = std::string(temp) + "/MySQLInstance_" + std::to_string(id) + "_LOCK";
    m_event.DebugLvl(10, fn, "Using Lock_File [%s]", m_lockFile.c_str());
    // Neither file is ever reached through a link planted at its name.
    const int lockFd = ::open(m_lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd < 0) {
        m_event.Error(fn, "ZBFile::open() returned error for opening [%s]file ;error %d", m_lockFile.c_str(), errno);
        return -1;
    }
    m_event.DebugLvl(3, fn, "Trying lock...");
    int locked = 0;
    // Only a timeout, 0, leads to another round; 1 ends the loop with the lock held and -1 returns
    // at once. The lock is taken before the count file is opened and released after it is closed.
    for (int attempt = 0; attempt < kLockAttempts && locked == 0; ++attempt) {
        locked = lockWithin(lockFd, kLockWaitSec);
        if (locked < 0) {
            m_event.Error(fn, "ZBFile::lock() returned error %d", errno);
            ::close(lockFd);
            return -1;
        }
        if (locked == 0)
            m_event.Debug(fn, "Some other process holds the lock, trying again...");
    }
    if (locked == 0) {
        m_event.Error(fn, "Another process holding the lock is not releasing it.. waited for 10 minutes and exiting..");
        ::close(lockFd);
        return -1;
    }
    m_event.DebugLvl(3, fn, "Obtained lock on file");
    const std::string countFile = std::string(temp) + "/Instance_" + std::to_string(id) + "_RunningBkpUps";
    // Opened without O_CREAT: a count file that is absent or cannot be opened is taken as no other
    // backup running, and the function still returns 0.
    const int countFd = ::open(countFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (countFd < 0) {
        m_event.Debug(fn, "opening [%s] failed with error %d by ZBFile::open call", countFile.c_str(), errno);
        m_event.Debug(fn, "considers no other backups running");
    } else {
        // At most 4 bytes are read into 5, so the zero at the end survives and atoi gets a
        // terminated string. "12" followed by a newline gives 12, while text without a leading
        // number gives 0.
        char buf[5] = {0};
        ssize_t n;
        do {
            n = ::read(countFd, buf, 4);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            m_event.Debug(fn, "ZBFile::read() returned error %d", errno);
            m_event.Debug(fn, "considers no other backups running");
        } else {
            m_event.DebugLvl(7, fn, "ZBFile::read() returned [%d]", static_cast<int>(n));
            unsigned count = 0;
            if (n == 0)
                m_event.DebugLvl(6, fn, "Reached EOF while reading backup count file");
            else
                count = static_cast<unsigned>(std::atoi(buf));
            m_event.DebugLvl(3, fn, " present parallel backup count [%u]", count);
            if (count == 0) {
                m_event.Debug(fn, "No other backups found running...");
            } else {
                m_event.DebugLvl(3, fn,
                                 "Though the proxy is OFFLINE, this will be considered ONLINE because"
                                 "\t\t\t\t\t\t\t\t\t\tthe replication is stopped by same/another proxy backup running "
                                 "parallely..");
                // running stays false here. The value 99 is the caller's only sign that
                // replication is stopped while another backup is counted; with a count of 0,
                // status is left as it was.
                status = 99;
            }
        }
        ::close(countFd);
    }
    ::flock(lockFd, LOCK_UN);
    ::close(lockFd);
    return 0;
}
