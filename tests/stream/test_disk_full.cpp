// A full destination disk ends the process: run in a child.
#include "stream/StreamRig.h"

#include "platform/JobJournal.h"
#include "session/FqnRestore.h"
#include "stream/FileResult.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST(DiskFull, WriteToAFullDiskEndsTheProcessAfterReporting)
{
    TempDir dest;
    const std::string partial = dest.sub("partial.bin");
    std::ofstream(partial) << "half";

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
    const std::string journal = JobJournal::journalPath(4711);
    FqnRestore::setDiskFullExitDelayForTesting(0);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        StreamBuilder b;
        b.fileHeader(MakeHeader("/src/big", 10)).data("0123456789");
        rig.feed(b);
        _exit(99);  // not reached: the full disk ends the process
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    FqnRestore::setDiskFullExitDelayForTesting(10);
    FsrStreamTestAccess::releaseSourcePath(rig.session());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    struct stat st;
    EXPECT_NE(::lstat(partial.c_str(), &st), 0) << "the partly written file is removed";
    EXPECT_NE(readFile(rig.resultsFile()).find("/dest/src/done  DATA  5"), std::string::npos);
    const std::string records = readFile(journal);
    EXPECT_NE(records.find("\"pendingCause\""), std::string::npos) << records;
    EXPECT_NE(records.find("0x17000046"), std::string::npos) << records;
    EXPECT_NE(records.find("/src/tree"), std::string::npos) << records;
    EXPECT_NE(records.find("\"critical\""), std::string::npos) << records;
}
