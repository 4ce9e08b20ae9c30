#pragma once
// The built programs as a person runs them: child processes with their own
// settings file, standard output and error captured, signals sent with kill.
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fsrtest {

struct ProgramResult {
    int status = -1;   // exit status, or -1 when a signal ended it
    int signo = 0;     // the signal that ended it
    std::string out;
    std::string err;
};

// A program of the build directory started in the background (a name that
// starts with "/" is that program, wherever it is), with `extraEnv`
// ("NAME=value") added to the environment.
class Program {
public:
    Program(const std::string& name, const std::vector<std::string>& args, const std::string& settingsPath,
            const std::vector<std::string>& extraEnv = {});
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return m_pid; }
    bool running();
    // Waits for the end; a program still running at the limit is killed and
    // the test fails.
    ProgramResult wait(std::chrono::seconds limit = std::chrono::seconds(240));
    std::string outSoFar() const;
    std::string errSoFar() const;

private:
    std::string m_dir;
    pid_t m_pid = -1;
    bool m_reaped = false;
    ProgramResult m_result;
};

ProgramResult RunProgram(const std::string& name, const std::vector<std::string>& args,
                         const std::string& settingsPath, std::chrono::seconds limit = std::chrono::seconds(240));

// What a program started with an environment of the test's making keeps of
// the test's own ("ASAN_OPTIONS=...", ...): the sanitizers' options and
// TMPDIR.
std::vector<std::string> KeptEnvironment();

// The children of a process (the session's process of `run` or `host`).
std::vector<pid_t> ChildrenOf(pid_t pid);
// Polls until the condition holds, up to the limit.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// One person's workplace: a settings file and base directory, a source
// tree, an archive store and a destination, all below one directory.
class Workplace {
public:
    Workplace();
    ~Workplace();

    const std::string& root() const { return m_root; }
    std::string settings() const { return m_root + "/settings.ini"; }
    std::string base() const { return m_root + "/base"; }
    std::string src() const { return m_root + "/src"; }
    std::string store() const { return m_root + "/store"; }
    std::string dest() const { return m_root + "/dest"; }
    // Components of src(): a strip level that keeps only its last one.
    int srcStrip() const;

    void backup(uint64_t id, const std::vector<std::string>& roots);
    // Index entries of an archive.
    uint64_t itemsIn(uint64_t id) const;
    // Where the index of an archive puts a path's item; 0 when it has none.
    uint64_t itemOffset(uint64_t id, const std::string& path) const;
    nlohmann::json jobDoc(long long jobId, const std::vector<uint64_t>& archives) const;
    std::string writeJob(const nlohmann::json& doc, const std::string& name = "job.json") const;
    std::string resultsFile(long long jobId) const;
    std::string journal(long long jobId) const;

private:
    std::string m_root;
};

// The lines of a results file (restore.out), its runs' first and last lines
// and its item lines, in order. A torn line (a run killed while it wrote
// it) is passed over with a note on standard error and counted in `torn`.
std::vector<std::string> ResultsFileLines(const std::string& path, size_t* torn = nullptr);
// The sizes of the regular files that the item lines of a results file
// (from `offset` on) name as restored.
uint64_t RestoredFilesSize(const std::string& path, uint64_t offset = 0);
// The exact byte count of a summary's "bytes:" line ("100 B restored", or
// "1.2 KiB (1234 bytes) restored"); -1 without one.
long long SummaryBytes(const std::string& out);
// Sizes of the regular files below a directory.
uint64_t RegularFilesSize(const std::string& dir);
// Paths below a directory, relative to it, sorted ("" excluded).
std::vector<std::string> TreeBelow(const std::string& dir);
std::string Slurp(const std::string& path);
void Spit(const std::string& path, const std::string& content);
std::string RandomText(size_t size, unsigned seed);
// The payload of the buffer at `offset` of an archive file, changed in place
// by `edit` (same length) and given its checksum anew, so that the store
// hands the damage out as written.
void EditArchiveBuffer(const std::string& archiveFile, uint64_t offset,
                       const std::function<void(std::vector<unsigned char>& payload)>& edit);

// A small file system (tmpfs of `size`, as mount takes it) mounted at `dir`
// for a test and taken away after; `mounted` is false where it cannot be
// (needs root).
struct SmallDisk {
    std::string at;
    bool mounted = false;
    SmallDisk(const std::string& dir, const char* size);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
};

}  // namespace fsrtest
