// A job that stops in the middle while small files are out with the writer
// threads ends as the same job ends the plain way.
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using fsrtest::ProgramResult;
using fsrtest::Workplace;

namespace {

constexpr int kSmall = 1000;

struct Ended {
    ProgramResult run;
    std::vector<std::string> results;  // item lines, the destination taken out
    std::vector<std::string> tree;
    bool filled = false;  // the disk was filled while the larger file was written
};

// Waits for `file` to hold `bytes`, then takes the room left on the disk
// at `at` away, as another program writing there would.
// The size of the largest file that some process holds open in `dir`,
// whether it has its name there yet or not ("#<inode> (deleted)" until its
// commit); -1 when none is open.
off_t largestOpenIn(const std::string& dir)
{
    off_t largest = -1;
    DIR* procs = ::opendir("/proc");
    if (procs == nullptr)
        return largest;
    while (dirent* p = ::readdir(procs)) {
        if (p->d_name[0] < '0' || p->d_name[0] > '9')
            continue;
        const std::string fds = std::string("/proc/") + p->d_name + "/fd";
        DIR* d = ::opendir(fds.c_str());
        if (d == nullptr)
            continue;
        while (dirent* e = ::readdir(d)) {
            char target[4096];
            const std::string fd = fds + "/" + e->d_name;
            const ssize_t n = ::readlink(fd.c_str(), target, sizeof target - 1);
            struct stat st;
            if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(dir + "/", 0) == 0 &&
                ::stat(fd.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                largest = std::max(largest, st.st_size);
        }
        ::closedir(d);
    }
    ::closedir(procs);
    return largest;
}

struct DiskFiller {
    std::atomic<bool> done{false};
    std::atomic<bool> shrunk{false};
    std::thread watcher;
    DiskFiller(const std::string& at, const std::string& file, off_t bytes)
    {
        watcher = std::thread([this, at, file, bytes] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (!done && std::chrono::steady_clock::now() < until) {
                // The file takes its name only when whole: it is found
                // through the descriptor it is written by.
                const size_t slash = file.find_last_of('/');
                if (largestOpenIn(file.substr(0, slash)) >= bytes) {
                    // A tmpfs takes no size below what it holds: tried again
                    // while the file grows.
                    for (int i = 0; i < 1000 && !shrunk; ++i) {
                        struct statvfs vfs;
                        if (::statvfs(at.c_str(), &vfs) != 0)
                            break;
                        const unsigned long long used = (vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
                        const std::string opts = "size=" + std::to_string(used + 512 * 1024);
                        shrunk = ::mount("tmpfs", at.c_str(), "tmpfs", MS_REMOUNT, opts.c_str()) == 0;
                    }
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~DiskFiller()
    {
        done = true;
        watcher.join();
    }
};

// Small files in one directory (one writer at a time writes them, so many
// are still out when the large file comes), the large file, and one after.
void BackUpSmallFilesThenALargeOne(Workplace& w, size_t bigBytes, unsigned seed)
{
    for (int i = 0; i < kSmall; ++i)
        fsrtest::Spit(w.src() + "/a/f" + std::to_string(1000 + i), "small " + std::to_string(i) + "\n");
    fsrtest::Spit(w.src() + "/b/big.bin", fsrtest::RandomText(bigBytes, seed));
    fsrtest::Spit(w.src() + "/c/after", "after\n");
    w.backup(1, {w.src()});
}

// The job restored onto a disk of `size` with `threads` writers; with
// `fillAt`, the disk is filled once the large file holds that many bytes.
Ended RestoreOnSmallDisk(Workplace& w, const std::string& threads, long long jobId, const char* size,
                         off_t fillAt = 0)
{
    Ended e;
    const std::string dest = w.root() + "/dest-" + threads;
    fsrtest::SmallDisk disk(dest, size);
    if (!disk.mounted) {
        ADD_FAILURE() << "a small file system cannot be mounted here: " << std::strerror(errno);
        return e;
    }
    nlohmann::json doc = w.jobDoc(jobId, {1});
    doc["destination"] = dest;
    doc["settings"]["FileSystemAgent"]["nRestoreWriterThreads"] = threads;
    // The log tells whether the large file went ahead of small files out.
    if (fillAt > 0)
        doc["settings"]["EventManager"]["nDebugLevel"] = "3";
    const std::string job = w.writeJob(doc, "job-" + threads + ".json");
    if (fillAt > 0) {
        DiskFiller filler(dest, dest + "/src/b/big.bin", fillAt);
        e.run = fsrtest::RunProgram("fsrestore", {"run", job}, w.settings());
        e.filled = filler.shrunk;
    } else {
        e.run = fsrtest::RunProgram("fsrestore", {"run", job}, w.settings());
    }
    std::istringstream lines(fsrtest::Slurp(w.resultsFile(jobId)));
    for (std::string l; std::getline(lines, l);) {
        for (size_t at = l.find(dest); at != std::string::npos; at = l.find(dest))
            l.erase(at, dest.size());
        // The item lines; the others name the process.
        if (l.rfind("/", 0) == 0)
            e.results.push_back(l);
    }
    e.tree = fsrtest::TreeBelow(dest);
    return e;
}

// Both ways end the job at the large file on a full disk: every small file
// keeps its line and its place on the disk, the large file is the one that
// failed and is not left, and nothing after it was begun.
void ExpectBothEndAtTheLargeFile(const Workplace& w, const Ended& plain, const Ended& pooled)
{
    EXPECT_EQ(plain.run.status, 1) << plain.run.out << plain.run.err;
    EXPECT_EQ(pooled.run.status, 1) << pooled.run.out << pooled.run.err;
    EXPECT_NE(pooled.run.out.find("destination full"), std::string::npos) << pooled.run.out;
    EXPECT_NE(pooled.run.out.find("failed item:    " + w.src() + "/b/big.bin\n"), std::string::npos)
        << pooled.run.out;
    EXPECT_EQ(pooled.results, plain.results);
    EXPECT_EQ(pooled.tree, plain.tree);
    for (int i = 0; i < kSmall; ++i) {
        const std::string rel = "src/a/f" + std::to_string(1000 + i);
        EXPECT_NE(std::find(pooled.tree.begin(), pooled.tree.end(), rel), pooled.tree.end()) << rel;
    }
    size_t smallLines = 0;
    for (const std::string& l : pooled.results)
        smallLines += l.find("/src/a/f") != std::string::npos ? 1 : 0;
    EXPECT_EQ(smallLines, static_cast<size_t>(kSmall));
    EXPECT_EQ(std::find(pooled.tree.begin(), pooled.tree.end(), "src/b/big.bin"), pooled.tree.end());
    EXPECT_EQ(std::find(pooled.tree.begin(), pooled.tree.end(), "src/c/after"), pooled.tree.end());
}

}  // namespace

// Small files go out to the writers; the large file after them fills the
// disk. Had it been written while they were still out, it could have taken
// the room of some of them and ended the job at one of those.
TEST(PooledStops, AFullDiskAfterSmallFilesOutEndsAsThePlainWay)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the writer threads serve only a process that can give files their owners";
    Workplace w;
    BackUpSmallFilesThenALargeOne(w, 4 * 1024 * 1024, 9);
    // A page for each small file, and not enough for the large one.
    const Ended plain = RestoreOnSmallDisk(w, "0", 81, "6m");
    const Ended pooled = RestoreOnSmallDisk(w, "3", 82, "6m");
    ExpectBothEndAtTheLargeFile(w, plain, pooled);
}

// The larger file goes ahead of the small files out when the disk has room
// for all; when the room goes anyway while it is written, it gives its room
// back to them: the job ends as the plain way ends it on that disk.
TEST(PooledStops, ALargerFileThatMeetsAFullDiskGivesItsRoomToTheSmallFilesBefore)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the writer threads serve only a process that can give files their owners";
    Workplace w;
    BackUpSmallFilesThenALargeOne(w, 96u * 1024 * 1024, 11);
    // Room for everything and the margin the writers keep, until the filler
    // takes it.
    const Ended plain = RestoreOnSmallDisk(w, "0", 91, "256m", 4 * 1024 * 1024);
    const Ended pooled = RestoreOnSmallDisk(w, "3", 92, "256m", 4 * 1024 * 1024);
    EXPECT_TRUE(plain.filled) << "the disk was not filled while the larger file was written";
    EXPECT_TRUE(pooled.filled) << "the disk was not filled while the larger file was written";
    ExpectBothEndAtTheLargeFile(w, plain, pooled);
    // Where the larger file went ahead of small files still out (the writers
    // may have ended them all first on a slow machine), it met the full disk
    // while they were out and gave its room back.
    const std::string log = fsrtest::Slurp(w.base() + "/log/fsrestore.log");
    if (log.find("big.bin] is written while") != std::string::npos) {
        EXPECT_NE(log.find("The destination filled while small files before this item were being written"),
                  std::string::npos);
    }
}
