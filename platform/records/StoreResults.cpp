/*
 * Appends a job's result lines to restore.out under one mutex, and reads such a file back line by
 * line. openFile has to come before putLine or setRestoreStatusOnObject, which build their line in
 * a shared buffer and pass it whole to WriteLine. On the way back, ReadLines splits off torn
 * pieces and gives the rest to ParseLine, which judges a line by its shape alone. That reading
 * relies on the escaping done when writing, because a newline ends a record.
 */
#include "platform/records/StoreResults.h"

#include "platform/records/LogWriter.h"
#include "platform/host/ThreadIds.h"
#include "platform/records/ZBPlatformInfo.h"

#include "common/FdText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>

// Fenwold 7 and job 42 give "<root>/ZB_JobResults/7/0/42/". An empty root gives an empty path, not
// one starting at "/".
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
    // An empty m_dir marks a store that cannot be used: openRaw and openFile test it and return
    // -1, so a failed creation shows up there and not in the constructor.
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
// Opens the results file for appending without following a link at its name;
// read too, for its last byte.
int openResults(const std::string& path)
{
    ZbThreadIds::AsProcess asProcess;
    // O_RDWR is needed because startOnANewLine reads the last byte through this descriptor;
    // O_APPEND makes a write land at the current end of the file.
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
}
}  // namespace

bool StoreResults::WriteLine(int fd, std::string_view line)
{
    return fd >= 0 && FsrWriteAll(fd, line.data(), line.size());
}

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
    if (m_fd >= 0)
        return 0;
    m_fd = openResults(m_dir + "restore.out");
    if (m_fd < 0)
        return -1;
    return startOnANewLine();
}

int StoreResults::startOnANewLine()
{
    struct stat st;
    if (::fstat(m_fd, &st) != 0)
        return -1;
    if (st.st_size == 0)
        return 0;
    char last = '\n';
    if (::pread(m_fd, &last, 1, st.st_size - 1) != 1)
        return -1;
    if (last == '\n')
        return 0;
    FSR_LOG(0, "The results file [%srestore.out] ends in a torn line: this run starts on a new line", m_dir.c_str());
    return WriteLine(m_fd, "\n") ? 0 : -1;
}

int StoreResults::putLine(const char* line, bool)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_fd < 0 || !line)
        return -1;
    m_line.clear();
    // The newline is added after the escaping; added before, it would be written as a backslash
    // and an n, and the line would not end.
    AppendEscaped(m_line, line);
    m_line += '\n';
    return WriteLine(m_fd, m_line) ? 0 : -1;
}

int StoreResults::setRestoreStatusOnObject(const char* text, RESTORE_STATUS_STRING_MAPPING status, bool)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_fd < 0)
        return -1;
    m_line.clear();
    AppendItemLine(m_line, text, status);
    return WriteLine(m_fd, m_line) ? 0 : -1;
}

int StoreResults::closeFile()
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_fd < 0)
        return 0;
    int rc = ::close(m_fd);
    // Forgotten whatever close returned: the number may soon belong to another file, and a second
    // call, such as the destructor's, then has nothing to close.
    m_fd = -1;
    return rc == 0 ? 0 : -1;
}

namespace {

constexpr std::string_view kMarkers[] = {"BeginIndexedRestore", "EndIndexedRestore", "BeginDistributedRestore",
                                         "EndDistributedRestore", "EndRestoreByJob"};
// What starts the first line of a run: where a run was glued to a torn
// line, it stands inside that line.
constexpr std::string_view kBegins[] = {"BeginIndexedRestore pid:", "BeginDistributedRestore pid:"};

// The first line of a run from `at` to the end of the line: an item line
// cannot end so (its status follows a blank), so a name cannot pose as one.
bool beginsARunAt(std::string_view line, size_t at)
{
    for (std::string_view b : kBegins) {
        if (line.compare(at, b.size(), b) != 0)
            continue;
        // Digits alone may follow, up to the end of the line: "BeginIndexedRestore pid:42" passes,
        // "BeginIndexedRestore pid:42 0" does not.
        const std::string_view pid = line.substr(at + b.size());
        return !pid.empty() && pid.find_first_not_of("0123456789") == std::string_view::npos;
    }
    return false;
}

bool isMarker(std::string_view line)
{
    for (std::string_view m : kMarkers)
        if (line.substr(0, m.size()) == m)
            return true;
    return false;
}

}  // namespace

StoreResults::Line StoreResults::ParseLine(std::string_view line)
{
    Line out;
    out.text = line;
    if (line.empty())
        return out;
    if (isMarker(line)) {
        out.kind = Line::Marker;
        return out;
    }
    // Set ahead of the item tests, so that the early returns below leave the line marked as torn.
    out.kind = Line::Torn;
    const size_t sp = line.find_last_of(' ');
    if (sp == std::string_view::npos || sp + 1 >= line.size())
        return out;
    int status = 0;
    const char* first = line.data() + sp + 1;
    const char* last = line.data() + line.size();
    // The number must fill the field to its end: "a 12x" and a value beyond an int both count as
    // torn.
    auto [end, ec] = std::from_chars(first, last, status);
    if (ec != std::errc() || end != last)
        return out;
    std::string_view text = line.substr(0, sp);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    // "/a/b  s  [r] 3" leaves "/a/b  s  [r]" once the status is off, and the name ends at the
    // first double blank, "/a/b". "/my file 3" has no double blank and keeps "/my file" whole.
    const size_t field = text.find("  ");
    out.kind = Line::Item;
    out.name = field == std::string_view::npos ? text : text.substr(0, field);
    out.status = status;
    return out;
}

StoreResults::ReadNote StoreResults::ReadLines(const std::string& path, uint64_t offset,
                                               const std::function<void(const Line&)>& visit)
{
    ReadNote note;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return note;
    in.seekg(0, std::ios::end);
    const auto size = static_cast<uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
    // A file shorter than the mark was made anew: all of it is this run's.
    if (offset > size)
        offset = 0;
    if (offset > 0) {
        char before = '\n';
        in.seekg(static_cast<std::streamoff>(offset - 1));
        in.get(before);
        note.tornBefore = before != '\n';
    }
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    // The first torn piece is copied, since the views given to visit point into a buffer that the
    // next getline overwrites.
    auto torn = [&](std::string_view text) {
        if (note.tornLines++ == 0)
            note.firstTorn = std::string(text);
        Line line;
        line.kind = Line::Torn;
        line.text = text;
        visit(line);
    };
    for (std::string line; std::getline(in, line);) {
        // The last line without its newline was cut while it was written.
        if (in.eof()) {
            if (!line.empty())
                torn(line);
            break;
        }
        std::string_view text(line);
        // The last "Begin" is taken, so that one inside the torn name does not hide the marker:
        // "/BeginxBeginIndexedRestore pid:42" is visited as torn "/Beginx", then as the marker.
        const size_t begin = text.rfind("Begin");
        if (begin != std::string_view::npos && begin > 0 && beginsARunAt(text, begin)) {
            torn(text.substr(0, begin));
            text.remove_prefix(begin);
        }
        const Line parsed = ParseLine(text);
        if (parsed.kind == Line::Torn)
            torn(text);
        else
            visit(parsed);
    }
    return note;
}
namespace {

constexpr uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Whether any byte of `w` is below `n` (at most 0x80).
constexpr bool anyByteBelow(uint64_t w, uint64_t n)
{
    // With n = 0x20 the byte 0x1F becomes 0xFF: its high bit is set now and was clear before, so
    // it counts. Bytes from 0x80 up are masked out by ~w, which lets UTF-8 names through. A borrow
    // may spoil a neighbouring byte, but it starts at a byte below n, so the yes or no stays
    // right.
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
    // The start of the plain stretch not yet copied. For three bytes with a newline in the middle,
    // one byte is copied, the escape added and run set to 2; the append after the loop takes the
    // last byte.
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
    // The longest int, -2147483648, takes 11 characters, so with the blank and the newline 13 of
    // the 16 are used.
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
