/*
 * Recognises a file system by its magic bytes and turns the run of a distribution's checker into a
 * yes, or a no with a short reason. VmCheckFileSystem looks the type up in kCheckers, has
 * findProgram open the program, has runChecker run it and gather its output, and reads the exit
 * status. Only when the checker ended badly is the text used: firstFinding skips the progress
 * lines listed in the table and cleans up the first one left. The types VmFileSystemOf returns are
 * the keys of that table, so a new file system needs an entry in both.
 */
#include "platform/volumes/vsagentless/GuestCheck.h"

#include "platform/host/ZbProcess.h"
#include "platform/host/ZbTrustedFile.h"
#include "platform/records/LogWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

namespace {

// What a checker says is kept up to this much; the rest is read and dropped.
constexpr size_t kMaxOutput = 64 * 1024;
constexpr int kLoggedLines = 40;

// How one type is checked: options go between the program's name and the device, and each set
// holds what keeps that checker from repairing anything.
struct Checker {
    const char* type;
    const char* program;
    std::vector<std::string> options;
    // Lines that only report progress (and banners), by their start.
    std::vector<std::string> progress;
};

// The prefixes decide only which line is quoted as the reason, not the verdict. For xfs every
// indented line counts as progress.
const Checker kCheckers[] = {
    {"ext4", "e2fsck", {"-f", "-n"}, {"e2fsck ", "Pass "}},
    {"xfs", "xfs_repair", {"-n"}, {"Phase ", " ", "\t", "No modify flag set"}},
    {"btrfs", "btrfs", {"check", "--readonly"}, {"Opening filesystem", "Checking filesystem on", "UUID:", "["}},
};

// The checker's program from the system's directories, as a descriptor of
// the file checked, and its path; -1 with why.
int findProgram(const char* name, std::string& path, std::string& why)
{
    // The first directory with an acceptable program wins; a refused candidate does not end the
    // search.
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        path = std::string(dir) + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        std::string refused;
        const int fd = ZbTrustedFile::open(path, ZbTrustedFile::Kind::Program, refused);
        if (fd >= 0 && ::fstat(fd, &st) == 0 && (st.st_mode & 0111) != 0)
            return fd;
        if (fd >= 0) {
            ::close(fd);
            refused = "[" + path + "] cannot be run";
        }
        // The first refusal is kept, so "is not installed" is said only when no directory had an
        // entry of that name. This needs why to be empty on entry.
        if (why.empty())
            why = refused;
    }
    if (why.empty())
        why = std::string(name) + " is not installed";
    return -1;
}

// A line shorter than the prefix does not match, because compare then sees only the shorter text.
bool isProgress(const Checker& c, const std::string& line)
{
    for (const std::string& p : c.progress)
        if (line.compare(0, p.size(), p) == 0)
            return true;
    return false;
}

// The first line that says something about the file system itself, its
// control characters made blanks.
std::string firstFinding(const Checker& c, const std::string& output)
{
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // Trimmed before the tests below, so a line of blanks alone is skipped as empty.
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
            line.pop_back();
        if (line.empty() || isProgress(c, line))
            continue;
        for (char& ch : line)
            if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
                ch = ' ';
        // The question the checker answered itself ("...  Fix? no"): what
        // it found is before it.
        const size_t question = line.rfind("  ");
        // With "Free blocks count wrong.  Fix? no" the last pair of blanks stands before "Fix", so
        // the cut leaves "Free blocks count wrong." and the loop below drops the full stop. A pair
        // at position 0 is left alone, as cutting there would erase everything.
        if (line.ends_with("? no") && question != std::string::npos && question > 0)
            line.erase(question);
        // It ends a sentence of the caller's.
        while (!line.empty() && (line.back() == '.' || line.back() == ' '))
            line.pop_back();
        return line;
    }
    // Nothing but progress was printed; the caller then falls back on the exit status or the
    // signal.
    return std::string();
}

// Runs the checker and gathers what it writes on both outputs.
bool runChecker(int program, const std::string& path, const Checker& c, const std::string& device,
                std::string& output, int& status, std::string& why)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        why = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    // The checker's standard input is at its end from the start, so a question cannot wait for
    // somebody's answer.
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ZbChildPlan plan;
    plan.argv.push_back(path);
    plan.argv.insert(plan.argv.end(), c.options.begin(), c.options.end());
    plan.argv.push_back(device);
    plan.programFd = program;
    plan.replaceEnvironment = true;
    // The C locale keeps messages untranslated; the progress prefixes and the "? no" ending are
    // matched against the English text.
    plan.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    plan.stdinFd = nothing;
    plan.stdoutFd = pipeFds[1];
    // Both outputs share one pipe, so findings and progress arrive in the order they were written.
    plan.stderrFd = pipeFds[1];
    ZbProcess child;
    char text[256] = {0};
    // Our copy of the write end is closed right after this, whether or not the start worked: while
    // it stayed open, the read loop would never see the end of the output.
    const bool started = nothing >= 0 && child.Fork(plan, text, sizeof text);
    ::close(pipeFds[1]);
    if (nothing >= 0)
        ::close(nothing);
    if (!started) {
        ::close(pipeFds[0]);
        why = std::string("cannot run ") + c.program + ": " + text;
        return false;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Reading goes on past the limit because a full pipe would block the checker and it would
        // never exit. With 65000 bytes held and 4096 read, 536 are appended and the rest dropped.
        if (output.size() < kMaxOutput)
            output.append(buffer, std::min(static_cast<size_t>(n), kMaxOutput - output.size()));
    }
    ::close(pipeFds[0]);
    // Waited for only after the pipe is drained; the other way round, a checker with much to say
    // and this process would wait for each other.
    if (!child.WaitForProcessToEnd(status, text, sizeof text, -1)) {
        why = std::string("cannot wait for ") + c.program + ": " + text;
        return false;
    }
    return true;
}

}  // namespace

// Each probe must get its full length, so a device too short for one signature just fails that
// test. The ext magic 0xEF53 lies little-endian at byte 56 of the superblock at 1024; ext2 and
// ext3 carry it too and are also reported as "ext4". The btrfs superblock starts at 64 KiB, with
// its magic at byte 64.
std::string VmFileSystemOf(int fd)
{
    unsigned char ext[2] = {0, 0};
    char xfs[4] = {0};
    char btrfs[8] = {0};
    if (::pread(fd, ext, sizeof ext, 1024 + 56) == 2 && ext[0] == 0x53 && ext[1] == 0xEF)
        return "ext4";
    if (::pread(fd, xfs, sizeof xfs, 0) == 4 && std::memcmp(xfs, "XFSB", 4) == 0)
        return "xfs";
    if (::pread(fd, btrfs, sizeof btrfs, 65536 + 64) == 8 && std::memcmp(btrfs, "_BHRfS_M", 8) == 0)
        return "btrfs";
    return std::string();
}

bool VmCheckFileSystem(const std::string& type, const std::string& device, std::string& why)
{
    const Checker* checker = nullptr;
    for (const Checker& c : kCheckers)
        if (type == c.type)
            checker = &c;
    if (checker == nullptr) {
        why = "no check is known for a file system of type " + type;
        return false;
    }
    std::string path, refused;
    const int program = findProgram(checker->program, path, refused);
    if (program < 0) {
        why = "its check cannot be run: " + refused;
        return false;
    }
    std::string output;
    int status = 0;
    const bool ran = runChecker(program, path, *checker, device, output, status, why);
    ::close(program);
    if (!ran)
        return false;
    // Only a normal exit with status 0 passes; any other status, or death by a signal, counts as a
    // failed check.
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    FSR_LOG(clean ? 1 : -1, "%s of [%s]: %s", checker->program, device.c_str(),
            clean ? "nothing wrong found" : "the file system is not whole");
    if (clean)
        return true;
    std::istringstream lines(output);
    std::string line;
    for (int i = 0; i < kLoggedLines && std::getline(lines, line); ++i)
        FSR_LOG(-1, "%s: %s", checker->program, line.c_str());
    // Searched in all the output kept, not just in the lines logged above.
    const std::string finding = firstFinding(*checker, output);
    if (!finding.empty())
        why = finding;
    else if (WIFEXITED(status))
        why = std::string(checker->program) + " ended with status " + std::to_string(WEXITSTATUS(status));
    else
        why = std::string(checker->program) + " was ended by signal " + std::to_string(WTERMSIG(status));
    return false;
}
