/*
 * Runs built programs as child processes and gives tests the means to set up their input and
 * inspect what they leave behind. A Program writes its output to files in a temporary directory of
 * its own; running() reaps the process and records its end, and wait() polls it before reading
 * those files. A Workplace supplies the settings, source tree and archives that such a run works
 * on. The free functions read results files, summaries and directory trees, or damage an archive
 * on purpose.
 */
#include "tools/ProgramHarness.h"

#include "platform/records/StoreResults.h"
#include "platform/store/ArchiveStore.h"
#include "tools/fsarchive/ArchiveTool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace fsrtest {

namespace {

// Gives an empty string on failure; the destructors test for that before they remove anything.
std::string makeTempDir()
{
    char tmpl[] = "/tmp/fsrprog.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr)
        return std::string();
    return tmpl;
}

std::string buildDirectory()
{
    char self[4096];
    // readlink adds no terminating NUL, so one byte of the buffer is kept free for it.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return ".";
    self[n] = '\0';
    std::string s(self);
    return s.substr(0, s.rfind('/'));
}

}  // namespace

Program::Program(const std::string& name, const std::vector<std::string>& args, const std::string& settingsPath,
                 const std::vector<std::string>& extraEnv)
    : m_dir(makeTempDir())
{
    const std::string program = !name.empty() && name[0] == '/' ? name : buildDirectory() + "/" + name;
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    // Compares up to and including the "=", so an extra "TMPDIR=/x" displaces the inherited
    // "TMPDIR=/tmp" but not a "TMPDIRS=...". Inherited entries have to go because a name that
    // stands twice in an environment has no sure value.
    auto overridden = [&extraEnv](const char* e) {
        for (const std::string& x : extraEnv) {
            const size_t eq = x.find('=');
            if (eq != std::string::npos && std::strncmp(e, x.c_str(), eq + 1) == 0)
                return true;
        }
        return std::strncmp(e, "FSRESTORE_SETTINGS=", 19) == 0;
    };
    for (char** e = environ; *e; ++e)
        if (!overridden(*e))
            env.emplace_back(*e);
    env.push_back("FSRESTORE_SETTINGS=" + settingsPath);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries these out in the order added, before the program starts. Standard input is
    // /dev/null, so a program that reads it sees the end at once instead of waiting on the test's
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (m_dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (m_dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The test process's own blocked signals must not reach the program.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // Ignored signals stay ignored across an exec. Setting these three back to default lets a
    // SIGINT or SIGTERM sent by a test take effect even where the test process ignores it.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without these flags posix_spawn disregards the mask and the default set given above.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&m_pid, program.c_str(), &actions, &attr, argv.data(), envp.data()) != 0)
        m_pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_GT(m_pid, 0) << "cannot start " << program;
}

Program::~Program()
{
    // The check on m_pid matters: kill with -1 would signal every process it may reach. A reaped
    // id may already belong to another process, hence m_reaped. The program is ended before its
    // directory is removed, as it may still be writing there.
    if (m_pid > 0 && !m_reaped) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    std::error_code ec;
    if (!m_dir.empty())
        std::filesystem::remove_all(m_dir, ec);
}

// Does not block. The call that first finds the program ended also reaps it and stores its status
// or signal; later calls return false without another waitpid, so the stored result stays.
bool Program::running()
{
    if (m_pid <= 0 || m_reaped)
        return false;
    int status = 0;
    pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == 0)
        return true;
    m_reaped = true;
    if (WIFEXITED(status))
        m_result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        m_result.signo = WTERMSIG(status);
    return false;
}

// May be called again after the end: the status is kept and the output files are read anew. A
// program that never started skips the loop and gives status -1 and signo 0.
ProgramResult Program::wait(std::chrono::seconds limit)
{
    if (m_pid > 0 && !m_reaped) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (running()) {
            if (std::chrono::steady_clock::now() > end) {
                // The loop goes on after the kill so that running() reaps the program and records
                // the signal.
                ADD_FAILURE() << "the program did not end within " << limit.count() << " s; killed";
                ::kill(m_pid, SIGKILL);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    m_result.out = Slurp(m_dir + "/out");
    m_result.err = Slurp(m_dir + "/err");
    return m_result;
}

std::string Program::outSoFar() const
{
    // Read while the program may still be writing, so the text can stop in the middle of a line.
    return Slurp(m_dir + "/out");
}

std::string Program::errSoFar() const
{
    return Slurp(m_dir + "/err");
}

ProgramResult RunProgram(const std::string& name, const std::vector<std::string>& args,
                         const std::string& settingsPath, std::chrono::seconds limit)
{
    Program p(name, args, settingsPath);
    return p.wait(limit);
}

std::vector<std::string> KeptEnvironment()
{
    std::vector<std::string> env;
    // A variable that is unset is left out; one set to nothing is kept as "NAME=".
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "TMPDIR"})
        if (const char* v = std::getenv(keep))
            env.push_back(std::string(keep) + "=" + v);
    return env;
}

std::vector<pid_t> ChildrenOf(pid_t pid)
{
    std::vector<pid_t> out;
    // The kernel lists children by thread, and this is the list of the main thread: a child forked
    // by another thread of the process is not in it. An unreadable file gives an empty list.
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t c; in >> c;)
        out.push_back(c);
    return out;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts, and a limit of zero still checks once.
    return condition();
}

Workplace::Workplace() : m_root(makeTempDir())
{
    ::mkdir(src().c_str(), 0755);
    ::mkdir(base().c_str(), 0700);
    // Only the source and base directories and the settings file are made here; the store and the
    // destination are just paths at this point.
    Spit(settings(), "[Base]\ndBASEHOME=" + base() + "\nsClientName=progclient\n");
}

Workplace::~Workplace()
{
    std::error_code ec;
    if (!m_root.empty())
        std::filesystem::remove_all(m_root, ec);
}

// For "/tmp/fsrprog.AbCdEf/src" there are three slashes, thus three components, and the result is
// 2. With that level a file src/a.txt is restored as dest/src/a.txt.
int Workplace::srcStrip() const
{
    int n = 0;
    for (char c : src())
        n += c == '/';
    return n - 1;
}

// Makes the archive within the test process, not through a child program. An error ends this
// function only, and each warning fails the case too.
void Workplace::backup(uint64_t id, const std::vector<std::string>& roots)
{
    ArchiveCreateOptions opt;
    opt.store = store();
    opt.id = id;
    opt.roots = roots;
    ArchiveCreateReport report;
    std::vector<std::string> warnings;
    CYbError err = FsrCreateArchive(opt, report, [&](const std::string& w) { warnings.push_back(w); });
    ASSERT_FALSE(err.IsError()) << err.AsString(eErrorOutputOneLine);
    for (const auto& w : warnings)
        ADD_FAILURE() << "backup warning: " << w;
}

uint64_t Workplace::itemsIn(uint64_t id) const
{
    uint64_t count = 0;
    EXPECT_FALSE(ArchiveStore(store()).countIndexEntries(id, count).IsError());
    return count;
}

uint64_t Workplace::itemOffset(uint64_t id, const std::string& path) const
{
    std::vector<ArchiveIndexEntry> index;
    EXPECT_FALSE(ArchiveStore(store()).readIndex(id, index).IsError());
    // The path must equal the one in the index exactly; the first match wins.
    for (const ArchiveIndexEntry& e : index)
        if (e.path == path)
            return e.offset;
    return 0;
}

nlohmann::json Workplace::jobDoc(long long jobId, const std::vector<uint64_t>& archives) const
{
    nlohmann::json doc;
    doc["jobId"] = jobId;
    doc["store"] = store();
    doc["destination"] = dest();
    doc["sourcePaths"] = {{{"path", src()}, {"stripLevel", srcStrip()}}};
    // Set as an array explicitly so that a job without archives holds [] and not null.
    doc["archives"] = nlohmann::json::array();
    for (uint64_t id : archives)
        doc["archives"].push_back({{"id", id}});
    return doc;
}

// A second job in the same workplace needs a name of its own, or it replaces the first one's file.
std::string Workplace::writeJob(const nlohmann::json& doc, const std::string& name) const
{
    const std::string path = m_root + "/" + name;
    Spit(path, doc.dump(2));
    return path;
}

std::string Workplace::resultsFile(long long jobId) const
{
    return base() + "/jobresults/ZB_JobResults/2/0/" + std::to_string(jobId) + "/restore.out";
}

std::string Workplace::journal(long long jobId) const
{
    return base() + "/jobresults/journal-" + std::to_string(jobId) + ".jsonl";
}

std::vector<std::string> ResultsFileLines(const std::string& path, size_t* torn)
{
    std::vector<std::string> lines;
    const StoreResults::ReadNote note = StoreResults::ReadLines(path, 0, [&](const StoreResults::Line& line) {
        // The text is printed with its length, as it is a piece of a larger text and need not end
        // in a NUL.
        if (line.kind == StoreResults::Line::Torn)
            std::fprintf(stderr, "note: passed over a torn line of %s: [%.*s]\n", path.c_str(),
                         static_cast<int>(line.text.size()), line.text.data());
        else if (line.kind != StoreResults::Line::Empty)
            lines.emplace_back(line.text);
    });
    if (torn)
        *torn = note.tornLines;
    return lines;
}

uint64_t RestoredFilesSize(const std::string& path, uint64_t offset)
{
    uint64_t total = 0;
    StoreResults::ReadLines(path, offset, [&](const StoreResults::Line& line) {
        // Restored: plain, as a conflict copy, as content (FileResult.h).
        if (line.kind != StoreResults::Line::Item || (line.status != 5 && line.status != 14 && line.status != 17))
            return;
        struct stat st;
        // Adds the size the file has on disk now, not one from the results line. A file that is
        // gone adds nothing, a symbolic link is not followed, and a file named by two lines counts
        // twice.
        if (::lstat(std::string(line.name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            total += static_cast<uint64_t>(st.st_size);
    });
    return total;
}

long long SummaryBytes(const std::string& out)
{
    // The leading newline means the "bytes:" line is found only at the start of a line, and not as
    // the first line of the output.
    const size_t at = out.find("\n  bytes:");
    if (at == std::string::npos)
        return -1;
    // If no newline follows, the length comes out huge and substr cuts it to the end of the text.
    const std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
    const size_t open = line.find('(');
    // "1.2 KiB (1234 bytes) restored" gives 1234, read from just after the bracket; stoll stops at
    // the blank.
    if (open != std::string::npos)
        return std::stoll(line.substr(open + 1));
    // Without brackets the figure is exact only when its unit is B: "100 B restored" gives 100,
    // while "1.2 KiB restored" gives -1.
    const size_t value = line.find_first_of("0123456789");
    if (value == std::string::npos || line.find(" B ", value) == std::string::npos)
        return -1;
    return std::stoll(line.substr(value));
}

uint64_t RegularFilesSize(const std::string& dir)
{
    uint64_t total = 0;
    for (const std::string& rel : TreeBelow(dir)) {
        struct stat st;
        if (::lstat((dir + "/" + rel).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            total += static_cast<uint64_t>(st.st_size);
    }
    return total;
}

// `dir` must come without a trailing slash, as one character beyond its length is cut: below
// "/tmp/x", "/tmp/x/sub/a" becomes "sub/a". A missing directory gives an empty list. Sorting is
// needed because directory order is unspecified.
std::vector<std::string> TreeBelow(const std::string& dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec))
        return out;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        out.push_back(it->path().string().substr(dir.size() + 1));
    std::sort(out.begin(), out.end());
    return out;
}

// A file that is missing or cannot be read gives an empty string, the same as an empty file.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the missing parent directories first and replaces any earlier content.
void Spit(const std::string& path, const std::string& content)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

SmallDisk::SmallDisk(const std::string& dir, const char* size) : at(dir)
{
    std::filesystem::create_directories(dir);
    mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
}

SmallDisk::~SmallDisk()
{
    // MNT_DETACH takes the mount away even while a process still has files open on it. The
    // directory itself stays. A SmallDisk inside a Workplace belongs after it in the test, so that
    // it is unmounted before the workplace's tree is removed.
    if (mounted)
        ::umount2(at.c_str(), MNT_DETACH);
}

void EditArchiveBuffer(const std::string& archiveFile, uint64_t offset,
                       const std::function<void(std::vector<unsigned char>& payload)>& edit)
{
    std::fstream f(archiveFile, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char head[96];
    f.seekg(static_cast<std::streamoff>(offset));
    f.read(reinterpret_cast<char*>(head), sizeof head);
    // The header is 96 bytes, with the payload's length in bytes 8 to 11, highest byte first: 00
    // 03 0D 40 is 200000. The casts come before the shifts because a byte of 0x80 or more shifted
    // by 24 would not fit an int.
    const uint32_t len = (uint32_t(head[8]) << 24) | (uint32_t(head[9]) << 16) | (uint32_t(head[10]) << 8) | head[11];
    std::vector<unsigned char> payload(len);
    f.read(reinterpret_cast<char*>(payload.data()), len);
    ASSERT_TRUE(f.good()) << archiveFile << " at " << offset;
    edit(payload);
    // Checked before anything is written, so an edit that changes the length leaves the file as it
    // was.
    ASSERT_EQ(payload.size(), len) << "the edit keeps the payload's length";
    const uint32_t crc = static_cast<uint32_t>(::crc32(0L, payload.data(), len));
    // Stores the checksum in bytes 12 to 15, highest byte first: 0x11223344 becomes 11 22 33 44.
    // It covers the payload alone.
    for (int i = 0; i < 4; ++i)
        head[12 + i] = static_cast<unsigned char>(crc >> (24 - 8 * i));
    // The reads left the position behind the payload, and a file stream needs a seek between
    // reading and writing anyway.
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(head), sizeof head);
    f.write(reinterpret_cast<const char*>(payload.data()), len);
    ASSERT_TRUE(f.good()) << archiveFile;
}

std::string RandomText(size_t size, unsigned seed)
{
    // The standard fixes the output of mt19937, so the same seed gives the same bytes on each run.
    // They take any value, NUL and newline included.
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

}  // namespace fsrtest
