/*
 * Turns each log call into one escaped line and appends it to the log file or, while a sink is
 * set, hands the message to the sink. The logging macro and EvDebug both end in vwrite, which
 * checks the threshold, formats without the lock and then takes m_mu to deliver. The file is
 * opened by the first line that needs it and, after a failure, is not tried again until
 * reloadSettings. EvDebug::initialize sets a per-thread job tag that vwrite puts into that
 * thread's lines.
 */
#include "platform/records/LogWriter.h"

#include "common/FdText.h"
#include "platform/host/ThreadIds.h"
#include "platform/records/ZBPlatformInfo.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Zero means unbound: vwrite then leaves out the job part of the line.
thread_local long long t_jobTag = 0;

long threadId()
{
    static thread_local long tid = static_cast<long>(::syscall(SYS_gettid));
    return tid;
}

// Keeps one call on one line.
void appendEscaped(std::string& out, const char* text, size_t len)
{
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'))
        --len; // old-style callers end their formats with a newline
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 && c != '\t') {
            // Byte 0x1b becomes the four characters \x1b, which fit here with their NUL. Tabs and
            // bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
}

void formatMessage(std::string& out, const char* fmt, va_list args)
{
    char stackBuf[1024];
    va_list copy;
    // The first vsnprintf uses up its list, and a long message needs a second pass over the
    // arguments.
    va_copy(copy, args);
    int n = std::vsnprintf(stackBuf, sizeof stackBuf, fmt, copy);
    va_end(copy);
    if (n < 0) {
        // On a formatting error the bare format string is logged rather than nothing.
        out = fmt;
        return;
    }
    // A result of 1023 still fits with its NUL; at 1024 the last character was cut, so the long
    // way is taken.
    if (static_cast<size_t>(n) < sizeof stackBuf) {
        out.assign(stackBuf, static_cast<size_t>(n));
        return;
    }
    // One byte more for the NUL that vsnprintf writes, cut off again below: a message of 2000
    // characters is formatted into 2001 bytes.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, args);
    out.resize(static_cast<size_t>(n));
}

} // namespace

std::string FsrIsoTimeNow()
{
    using namespace std::chrono;
    auto now = system_clock::now();
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(ms / 1000);
    struct tm tmv;
    ::gmtime_r(&secs, &tmv);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tmv.tm_year + 1900,
                  tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                  static_cast<int>(ms % 1000));
    return buf;
}

// --- CLogWriterInterface ----------------------------------------------------

CLogWriterInterface* CLogWriterInterface::instance()
{
    // Never destroyed: threads may still log while the process exits.
    static CLogWriterInterface* writer = new CLogWriterInterface();
    return writer;
}

CLogWriterInterface::CLogWriterInterface() : m_level(levelFromSettings())
{
    // From here on mayWrite filters by the configured level instead of its initial INT_MAX, under
    // which everything passed.
    s_threshold.store(m_level.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

CLogWriterInterface::~CLogWriterInterface()
{
    closeFileLocked();
}

int CLogWriterInterface::levelFromSettings()
{
    std::string text;
    if (!ZBPlatformInfo::getString("EventManager", "nDebugLevel", text) || text.empty())
        return 1;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    // The whole text must be a number from -1 to 1000: "3" gives 3, while "3x" stops at the x and
    // falls back to 1.
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < -1 || v > 1000)
        return 1;
    return static_cast<int>(v);
}

void CLogWriterInterface::reloadSettings()
{
    // Settings are read outside the writer's lock: the settings code may log.
    int level = levelFromSettings();
    setLevel(level);
    std::lock_guard<std::mutex> lock(m_mu);
    closeFileLocked();
    // Lets the next line try the open again, even if an earlier attempt failed.
    m_fileTried = false;
}

void CLogWriterInterface::setSink(Sink sink)
{
    std::lock_guard<std::mutex> lock(m_mu);
    m_sink = std::move(sink);
}

std::string CLogWriterInterface::currentLogFile()
{
    std::lock_guard<std::mutex> lock(m_mu);
    return m_fd >= 0 ? m_filePath : std::string();
}

void CLogWriterInterface::closeFileLocked()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_filePath.clear();
}

namespace {
const char* const kLogFileName = "/fsrestore.log";
}

std::string CLogWriterInterface::logFilePath()
{
    const std::string dir = ZBPI_Base::getLogDirectory();
    return dir.empty() ? std::string() : dir + kLogFileName;
}

void CLogWriterInterface::openFileLocked(const std::string& dir)
{
    // Set before the attempt, so a failure is announced once and later lines do not retry.
    m_fileTried = true;
    std::string why;
    const std::string path = dir.empty() ? std::string() : dir + kLogFileName;
    if (dir.empty()) {
        why = "no log directory is configured ([EventManager] dEVLOGDIR is empty)";
    } else if (ZBPI_Base::createDirectories(dir, why)) {
        // O_NOFOLLOW makes a link at the name fail with ELOOP, and O_APPEND puts each write at the
        // end even when several processes share the file.
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
        struct stat st;
        if (fd < 0)
            why = errno == ELOOP ? "a symbolic link stands at its name" : std::strerror(errno);
        else if (::fstat(fd, &st) != 0)
            why = std::strerror(errno);
        else if (!S_ISREG(st.st_mode))
            why = "it is not a regular file";
        if (fd >= 0 && why.empty()) {
            // The mode given to open counts only for a new file; an existing one that others may
            // write to is tightened here.
            if ((st.st_mode & S_IWOTH) != 0)
                ::fchmod(fd, st.st_mode & 07775);
            m_fd = fd;
            m_filePath = path;
            return;
        }
        if (fd >= 0)
            ::close(fd);
    }
    // Said once, beside what the program itself prints; the lines are not
    // kept rather than mixed into the terminal's output.
    std::string notice = std::string(program_invocation_short_name) + ": the log" +
                         (path.empty() ? std::string() : " " + path) + " cannot be opened: " + why +
                         "; the job goes on without it\n";
    FsrWriteAll(STDERR_FILENO, notice.data(), notice.size());
}

void CLogWriterInterface::write(int level, const char* function, int line, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vwrite(level, function, line, fmt, args);
    va_end(args);
}

void CLogWriterInterface::vwrite(int level, const char* function, int line, const char* fmt,
                                 va_list args)
{
    if (!isEnabled(level))
        return;
    // A line about a failed call comes between the call and what reads its
    // errno afterwards: writing it leaves errno as it was.
    const int savedErrno = errno;
    struct KeepErrno {
        int value;
        ~KeepErrno() { errno = value; }
    } keepErrno{savedErrno};
    if (fmt == nullptr)
        fmt = "";
    if (function == nullptr)
        function = "";
    std::string text;
    formatMessage(text, fmt, args);

    std::string out;
    out.reserve(text.size() + 96);
    out += FsrIsoTimeNow();
    char head[96];
    std::snprintf(head, sizeof head, " %ld ", threadId());
    out += head;
    if (t_jobTag != 0) {
        std::snprintf(head, sizeof head, "[job %lld] ", t_jobTag);
        out += head;
    }
    std::snprintf(head, sizeof head, "%d ", level);
    out += head;
    appendEscaped(out, function, std::strlen(function));
    std::snprintf(head, sizeof head, ":%d ", line);
    out += head;
    appendEscaped(out, text.data(), text.size());
    out += '\n';

    // The directory comes from the settings, which must not be read under
    // this lock; it is only needed until the file is open.
    std::string dir;
    bool needDir;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        // Under a sink, with a file open or after a failed attempt, the directory need not be
        // read.
        needDir = !m_sink && m_fd < 0 && !m_fileTried;
    }
    if (needDir)
        dir = ZBPI_Base::getLogDirectory();

    std::lock_guard<std::mutex> lock(m_mu);
    if (m_sink) {
        // The sink gets the bare message, unescaped and without time, thread or job.
        m_sink(level, function, text);
        return;
    }
    // Tested again because another thread may have opened the file between the two locks. needDir
    // covers a sink removed in between: dir was then never read, and an empty one would count as a
    // failure.
    if (m_fd < 0 && !m_fileTried && needDir) {
        ZbThreadIds::AsProcess asProcess;
        openFileLocked(dir);
    }
    if (m_fd >= 0)
        FsrWriteAll(m_fd, out.data(), out.size());
}

// --- EvDebug ----------------------------------------------------------------

bool EvDebug::initialize(EvDebugFileInstance* instance, unsigned int /*key*/, int, bool,
                         const char* /*name*/)
{
    // The id is copied, so a later setJobId on the instance does not reach this thread's lines
    // until it is bound again.
    t_jobTag = instance != nullptr ? instance->getJobId() : 0;
    return true;
}

void EvDebug::Debug(const char* function, const char* fmt, ...)
{
    CLogWriterInterface* w = CLogWriterInterface::instance();
    if (!w->isEnabled(1))
        return;
    va_list args;
    va_start(args, fmt);
    w->vwrite(1, function, 0, fmt, args);
    va_end(args);
}

void EvDebug::DebugLvl(int level, const char* function, const char* fmt, ...)
{
    CLogWriterInterface* w = CLogWriterInterface::instance();
    if (!w->isEnabled(level))
        return;
    va_list args;
    va_start(args, fmt);
    w->vwrite(level, function, 0, fmt, args);
    va_end(args);
}

void EvDebug::Error(const char* function, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // Level -1 passes every threshold, so no check comes first.
    CLogWriterInterface::instance()->vwrite(-1, function, 0, fmt, args);
    va_end(args);
}

const char* EvDebug::getClientName()
{
    return ZBPI_Focus::getFocusClientName(true);
}
