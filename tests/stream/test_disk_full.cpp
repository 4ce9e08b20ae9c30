// A full destination disk ends the process: run in a child.
#include "stream/StreamRig.h"

#include "platform/records/JobJournal.h"
#include "session/FqnRestore.h"
#include "stream/FileResult.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace fsrtest;

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// The session runs in a child forked before any thread exists: a child
// forked beside the peer's thread could inherit a lock held by it.
TEST(DiskFull, WriteToAFullDiskEndsTheProcessAfterReporting)
{
    TempDir dest;
    const std::string partial = dest.sub("partial.bin");
    std::ofstream(partial) << "half";

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        StreamRig rig;
        FsrStreamTestAccess::setJobClientReady(rig.session(), true);
        FsrStreamTestAccess::setSourcePath(rig.session(), "/src/tree");
        ObjectScript full;
        full.writeErr = FSR_DISK_FULL;
        full.path = partial;
        rig.factory()->plan("/src/big", [&] {
            ItemPlan p;
            p.script = full;
            return p;
        }());
        // A finished item whose line must reach restore.out before the end.
        StreamBuilder before;
        before.fileHeader(MakeHeader("/src/done", 0)).eof();
        rig.feed(before);
        const std::string paths =
            rig.resultsFile() + "\n" + JobJournal::journalPath(4711) + "\n" + rig.env().dir().path() + "\n";
        if (::write(fds[1], paths.data(), paths.size()) != static_cast<ssize_t>(paths.size()))
            _exit(98);
        FqnRestore::setDiskFullExitDelayForTesting(0);
        StreamBuilder b;
        b.fileHeader(MakeHeader("/src/big", 10)).data("0123456789");
        rig.feed(b);
        _exit(99);  // not reached: the full disk ends the process
    }
    ::close(fds[1]);
    std::string paths;
    char chunk[512];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        ASSERT_GT(n, 0);
        paths.append(chunk, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::istringstream lines(paths);
    std::string resultsFile, journal, envDir;
    ASSERT_TRUE(std::getline(lines, resultsFile) && std::getline(lines, journal) && std::getline(lines, envDir))
        << paths;

    struct stat st;
    EXPECT_NE(::lstat(partial.c_str(), &st), 0) << "the partly written file is removed";
    EXPECT_NE(readFile(resultsFile).find("/dest/src/done  DATA  5"), std::string::npos);
    const std::string records = readFile(journal);
    EXPECT_NE(records.find("\"pendingCause\""), std::string::npos) << records;
    EXPECT_NE(records.find("0x17000046"), std::string::npos) << records;
    EXPECT_NE(records.find("/src/tree"), std::string::npos) << records;
    EXPECT_NE(records.find("\"critical\""), std::string::npos) << records;
    // The child ended without its destructors: its directories are ours to remove.
    std::error_code ec;
    std::filesystem::remove_all(envDir, ec);
}
