// A job that stops in the middle while small files are out with the writer
// threads ends as the same job ends the plain way.
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using fsrtest::ProgramResult;
using fsrtest::Workplace;

namespace {

constexpr int kSmall = 1000;

// A small file system mounted for the test and taken away after.
struct SmallDisk {
    std::string at;
    bool mounted = false;
    SmallDisk(const std::string& dir, const char* size) : at(dir)
    {
        std::filesystem::create_directories(dir);
        mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    ~SmallDisk()
    {
        if (mounted)
            ::umount2(at.c_str(), MNT_DETACH);
    }
};

struct Ended {
    ProgramResult run;
    std::vector<std::string> results;  // item lines, the destination taken out
    std::vector<std::string> tree;
};

}  // namespace

// Small files go out to the writers; the large file after them fills the
// disk. Had it been written while they were still out, it could have taken
// the room of some of them and ended the job at one of those: every small
// file keeps its line and its place on the disk, the large file is the one
// that failed and is not left, and nothing after it was begun.
TEST(PooledStops, AFullDiskAfterSmallFilesOutEndsAsThePlainWay)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the writer threads serve only a process that can give files their owners";
    Workplace w;
    // Files of one directory are written by one writer at a time: many of
    // them are still out when the large file comes.
    for (int i = 0; i < kSmall; ++i)
        fsrtest::Spit(w.src() + "/a/f" + std::to_string(1000 + i), "small " + std::to_string(i) + "\n");
    fsrtest::Spit(w.src() + "/b/big.bin", fsrtest::RandomText(4 * 1024 * 1024, 9));
    fsrtest::Spit(w.src() + "/c/after", "after\n");
    w.backup(1, {w.src()});

    auto restore = [&](const std::string& threads, long long jobId) {
        Ended e;
        const std::string dest = w.root() + "/dest-" + threads;
        // A page for each small file, and not enough for the large one.
        SmallDisk disk(dest, "6m");
        if (!disk.mounted) {
            ADD_FAILURE() << "a small file system cannot be mounted here: " << std::strerror(errno);
            return e;
        }
        nlohmann::json doc = w.jobDoc(jobId, {1});
        doc["destination"] = dest;
        doc["settings"]["FileSystemAgent"]["nRestoreWriterThreads"] = threads;
        e.run = fsrtest::RunProgram("fsrestore", {"run", w.writeJob(doc, "job-" + threads + ".json")}, w.settings());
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
    };
    const Ended plain = restore("0", 81);
    const Ended pooled = restore("3", 82);

    EXPECT_EQ(plain.run.status, 1) << plain.run.out << plain.run.err;
    EXPECT_EQ(pooled.run.status, 1) << pooled.run.out << pooled.run.err;
    EXPECT_NE(pooled.run.out.find("destination full"), std::string::npos) << pooled.run.out;
    EXPECT_NE(pooled.run.out.find("failed item:    " + w.src() + "/b/big.bin\n"), std::string::npos)
        << pooled.run.out;
    EXPECT_EQ(pooled.results, plain.results);
    EXPECT_EQ(pooled.tree, plain.tree);
    // The small files all stand, with their lines; the large one and what
    // came after it do not.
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
