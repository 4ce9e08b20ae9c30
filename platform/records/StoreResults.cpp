#include "platform/records/StoreResults.h"

#include "platform/records/LogWriter.h"
#include "platform/host/ThreadIds.h"
#include "platform/records/ZBPlatformInfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

std::string StoreResults::JobDirectory(uint32_t fenwoldNumber, long long jobId)
{
    std::string root = ZBPI_Base::getJobResultsDirectory();
    if (root.empty())
        return std::string();
    return root + "/ZB_JobResults/" + std::to_string(fenwoldNumber) + "/0/" + std::to_string(jobId) + "/";
}

StoreResults::StoreResults(uint32_t fenwoldNumber, long long jobId, bool, const char*)
    : m_dir(JobDirectory(fenwoldNumber, jobId))
{
    if (!m_dir.empty() && !ZBPI_Base::createDirectories(m_dir)) {
        FSR_LOG(-1, "Cannot create the results directory [%s]", m_dir.c_str());
        m_dir.clear();
    }
}

StoreResults::~StoreResults()
{
    closeFile();
}

namespace {
// Opens the results file for appending without following a link at its name.
FILE* openResults(const std::string& path, const char* mode)
{
    ZbThreadIds::AsProcess asProcess;
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    if (std::strchr(mode, '+'))
        flags = O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags, 0640);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, mode);
    if (!f)
        ::close(fd);
    return f;
}
}  // namespace

int StoreResults::openRaw(int, std::string& path)
{
    if (m_dir.empty())
        return -1;
    path = m_dir + "restore.out";
    return 0;
}

int StoreResults::openFile(int, bool, bool)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_dir.empty())
        return -1;
    if (m_file)
        return 0;
    m_file = openResults(m_dir + "restore.out", "a");
    return m_file ? 0 : -1;
}

int StoreResults::putLine(const char* line, bool)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_file || !line)
        return -1;
    std::string escaped = EscapeForLine(line);
    if (std::fprintf(m_file, "%s\n", escaped.c_str()) < 0 || std::fflush(m_file) != 0)
        return -1;
    return 0;
}

int StoreResults::setRestoreStatusOnObject(const char* text, RESTORE_STATUS_STRING_MAPPING status, bool)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_file)
        return -1;
    m_line.clear();
    AppendItemLine(m_line, text, status);
    // Every use of the file is under m_lock: the stream's own lock is not
    // taken again for each line.
    return fwrite_unlocked(m_line.data(), 1, m_line.size(), m_file) == m_line.size() ? 0 : -1;
}

int StoreResults::closeFile()
{
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_file)
        return 0;
    int rc = std::fclose(m_file);
    m_file = nullptr;
    return rc == 0 ? 0 : -1;
}

namespace {

constexpr uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Whether any byte of `w` is below `n` (at most 0x80).
constexpr bool anyByteBelow(uint64_t w, uint64_t n)
{
    return ((w - kEveryByte * n) & ~w & kHighBits) != 0;
}

// Whether any byte of `w` is one a results line escapes: a control
// character, a backslash or DEL.
constexpr bool anyByteToEscape(uint64_t w)
{
    return anyByteBelow(w, 0x20) || anyByteBelow(w ^ (kEveryByte * '\\'), 1) ||
           anyByteBelow(w ^ (kEveryByte * 0x7f), 1);
}

}  // namespace

void StoreResults::AppendEscaped(std::string& out, const char* text)
{
    if (!text)
        return;
    // Plain runs are copied whole, and passed over eight bytes at a time:
    // names rarely hold anything to escape, and every item's line has one.
    const size_t n = std::strlen(text);
    size_t run = 0;
    size_t i = 0;
    while (i < n) {
        if (n - i >= sizeof(uint64_t)) {
            uint64_t word;
            std::memcpy(&word, text + i, sizeof word);
            if (!anyByteToEscape(word)) {
                i += sizeof word;
                continue;
            }
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '\\' && c != 0x7f) {
            ++i;
            continue;
        }
        out.append(text + run, i - run);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
        run = ++i;
    }
    out.append(text + run, n - run);
}

std::string StoreResults::EscapeForLine(const char* text)
{
    std::string out;
    AppendEscaped(out, text);
    return out;
}

void StoreResults::AppendItemLine(std::string& out, const char* text, int status)
{
    AppendEscaped(out, text);
    char number[16];
    number[0] = ' ';
    char* end = std::to_chars(number + 1, number + sizeof number - 1, status).ptr;
    *end++ = '\n';
    out.append(number, static_cast<size_t>(end - number));
}

std::string StoreResults::FormatItemLine(const char* text, int status)
{
    std::string out;
    AppendItemLine(out, text, status);
    return out;
}
