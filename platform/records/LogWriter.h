#pragma once

// The process-wide log writer and the debug-log front end of the event
// objects.
//
// Lines go to <log directory>/fsrestore.log (ZBPI_Base::getLogDirectory),
// created 0640, never through a link at its name. When that file cannot be
// opened, the process says so once on stderr, with why, and its lines are
// not kept: they would bury what the program prints. Each call
// makes exactly one line:
//   <UTC time with ms> <thread id> [job <id>] <level> <function>:<line> <text>
// Control characters in the text are escaped so that no text can start a
// line of its own. The threshold is "EventManager"/"nDebugLevel" (default 1);
// levels -1 (errors) and 0 (important) are always written.

#include <atomic>
#include <climits>
#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>

#define FSR_PRINTF_FORMAT(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

// Current time as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string FsrIsoTimeNow();

class CLogWriterInterface {
public:
    using Sink = std::function<void(int level, const char* function, const std::string& text)>;

    static CLogWriterInterface* instance();

    bool isEnabled(int level) const
    {
        return level <= 0 || level <= m_level.load(std::memory_order_relaxed);
    }
    // The same answer without reaching the writer: the logging macros ask it
    // on every line, most of which are below the threshold. Before the writer
    // exists every level may write, and the writer itself decides.
    static bool mayWrite(int level)
    {
        return level <= 0 || level <= s_threshold.load(std::memory_order_relaxed);
    }

    void write(int level, const char* function, int line, const char* fmt, ...)
        FSR_PRINTF_FORMAT(5, 6);
    void vwrite(int level, const char* function, int line, const char* fmt, va_list args)
        FSR_PRINTF_FORMAT(5, 0);

    int getLevel() const { return m_level.load(std::memory_order_relaxed); }
    void setLevel(int level)
    {
        m_level.store(level, std::memory_order_relaxed);
        s_threshold.store(level, std::memory_order_relaxed);
    }

    // While a sink is set, lines go to it instead of the file. It is called
    // under the writer's lock and must not log itself. An empty function
    // removes it.
    void setSink(Sink sink);

    // Re-reads the threshold and the log directory (the file is reopened at
    // the next line).
    void reloadSettings();

    // The file lines go to (empty before the first line is written).
    std::string currentLogFile();
    // The file lines go to by the settings, whether this process wrote one
    // or not (empty when the log directory is configured away).
    static std::string logFilePath();

    CLogWriterInterface(const CLogWriterInterface&) = delete;
    CLogWriterInterface& operator=(const CLogWriterInterface&) = delete;

private:
    CLogWriterInterface();
    ~CLogWriterInterface();

    static int levelFromSettings();
    void openFileLocked(const std::string& path);
    void closeFileLocked();

    std::atomic<int> m_level{1};
    // The one writer's level, for mayWrite.
    static inline std::atomic<int> s_threshold{INT_MAX};
    std::mutex m_mu;
    Sink m_sink;
    int m_fd = -1;
    bool m_fileTried = false;
    std::string m_filePath;
};

// Checks the level first so that the arguments are not even formatted when
// the line would be dropped.
#define FSR_LOG(level, fmt, ...)                                                                  \
    do {                                                                                          \
        if (CLogWriterInterface::mayWrite(level)) {                                               \
            CLogWriterInterface* fsrLogWriter_ = CLogWriterInterface::instance();                 \
            if (fsrLogWriter_->isEnabled(level))                                                  \
                fsrLogWriter_->write((level), __PRETTY_FUNCTION__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__); \
        }                                                                                         \
    } while (0)

// A debug-log context. A thread that works for one job among several in the
// process binds its own instance with EvDebug::initialize, and its lines then
// carry that job id.
class EvDebugFileInstance {
public:
    EvDebugFileInstance() = default;
    explicit EvDebugFileInstance(long long jobId) : m_jobId(jobId) {}
    virtual ~EvDebugFileInstance() = default;

    long long getJobId() const { return m_jobId; }
    void setJobId(long long jobId) { m_jobId = jobId; }

private:
    long long m_jobId = 0;
};

// The per-thread instance over a job's instance.
class ThLvlEvDebugFileInstance : public EvDebugFileInstance {
public:
    explicit ThLvlEvDebugFileInstance(const EvDebugFileInstance& base) : EvDebugFileInstance(base) {}
};

// Thin forwarders to the log writer.
class EvDebug {
public:
    EvDebug() = default;
    explicit EvDebug(EvDebugFileInstance* /*instance*/) {}
    virtual ~EvDebug() = default;

    // Binds the calling thread's lines to the instance's job id (null
    // unbinds). The key, the number, the flag and the name are accepted for
    // the callers' sake.
    static bool initialize(EvDebugFileInstance* instance, unsigned int key, int, bool,
                           const char* name);

    void Debug(const char* function, const char* fmt, ...) FSR_PRINTF_FORMAT(3, 4);
    void DebugLvl(int level, const char* function, const char* fmt, ...) FSR_PRINTF_FORMAT(4, 5);
    void Error(const char* function, const char* fmt, ...) FSR_PRINTF_FORMAT(3, 4);

    // This machine's own client name.
    static const char* getClientName();
};
