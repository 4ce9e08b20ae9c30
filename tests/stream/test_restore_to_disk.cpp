// Whole items through the stream handlers, the real factory and the real
// restore objects, into a temporary destination.
#include "stream/StreamRig.h"

#include "factory/FsRestoreUnixObjectsFactory.h"
#include "session/FqnRestore.h"
#include "stream/FileResult.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

using namespace fsrtest;

namespace {

constexpr uint64_t kOptions = FSR_OPT_PROGRESS | FSR_OPT_OUT_OF_PLACE | FSR_OPT_STRIP_LEVELS;

// The job's factory as the source-path handler builds it: one source path
// "/src" with strip level 0, so items keep their whole path below the
// destination.
FsRestoreUnixObjectsFactory* makeFactory(FqnRestore& session, const std::string& dest)
{
    FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
    const char src[] = "/src";
    table[0].path = static_cast<char*>(std::calloc(sizeof src + 20, 1));
    std::memcpy(table[0].path, src, sizeof src);
    auto* f = new FsRestoreUnixObjectsFactory(nullptr, table, 1, const_cast<char*>(dest.c_str()), kOptions, &session);
    f->InitializeJobOptions(4711);
    return f;
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(RestoreToDisk, FileDirectorySymlinkAndFifo)
{
    TempDir dest;
    StreamRig rig(29, kOptions, dest.path());
    rig.env().setting("FileSystemAgent", "nCreateRawDeviceOnRestore", "1");
    rig.setFactory(makeFactory(rig.session(), dest.path()));

    ItemAttrs dirAttrs;
    dirAttrs.mode = 040750;
    dirAttrs.mtime = dirAttrs.ctime = 1600000000;
    dirAttrs.atime = 1600000000;
    ItemAttrs fileAttrs;
    fileAttrs.mode = 0100640;
    fileAttrs.mtime = fileAttrs.ctime = 1650000000;
    fileAttrs.atime = 1650000000;
    fileAttrs.uid = ::geteuid();
    fileAttrs.gid = ::getegid();
    ItemAttrs fifoAttrs;
    fifoAttrs.mode = 010604;

    StreamBuilder b;
    b.fileHeader(MakeHeader("/src/dir", 0, dirAttrs)).eof();
    b.fileHeader(MakeHeader("/src/dir/file", 5 + 70000 + 5, fileAttrs)).data("hello").hole(70000).data("world").eof();
    b.symlink("/src/link", "dir/file");
    b.fileHeader(MakeHeader("/src/fifo", 0, fifoAttrs)).eof();
    rig.feed(b);

    const std::string root = dest.path() + "/src";
    struct stat st;
    ASSERT_EQ(::lstat((root + "/dir/file").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_size, 70010);
    EXPECT_EQ(st.st_mtime, 1650000000);
    EXPECT_EQ(readAll(root + "/dir/file"), "hello" + std::string(70000, '\0') + "world");

    ASSERT_EQ(::lstat((root + "/dir").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    ASSERT_EQ(::lstat((root + "/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    char target[64] = {};
    ASSERT_GT(::readlink((root + "/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "dir/file");

    ASSERT_EQ(::lstat((root + "/fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0604u);

    EXPECT_EQ(rig.succeeded(), 4u);
    EXPECT_EQ(rig.failed(), 0u);
    const std::vector<ResultLine> lines = rig.results();
    ASSERT_EQ(lines.size(), 4u);
    for (const ResultLine& l : lines)
        EXPECT_EQ(l.status, FSR_STATUS_SUCCEEDED) << l;
    EXPECT_EQ(lines[1].text, root + "/dir/file  DATA ");
}

TEST(RestoreToDisk, NameLeavingTheDestinationFailsWithoutWriting)
{
    TempDir dest;
    TempDir outside;
    StreamRig rig(29, kOptions, dest.path());
    rig.setFactory(makeFactory(rig.session(), dest.path()));
    const std::string escape = "/src/../../../../../../../../" + outside.path().substr(1) + "/evil";
    StreamBuilder b;
    b.regularFile(escape, "bad");
    rig.feed(b);
    struct stat st;
    EXPECT_NE(::lstat((outside.path() + "/evil").c_str(), &st), 0);
    EXPECT_EQ(rig.succeeded(), 0u);
    EXPECT_EQ(rig.failed() + rig.skipped(), 1u);
}

TEST(RestoreToDisk, SparseHoleLeavesTheFileSparse)
{
    TempDir dest;
    StreamRig rig(29, kOptions, dest.path());
    rig.setFactory(makeFactory(rig.session(), dest.path()));
    FsrStreamTestAccess::setMinHoleSize(rig.session(), 4096);
    StreamBuilder b;
    const uint32_t hole = 64u * 1024 * 1024;
    b.fileHeader(MakeHeader("/src/sparse", hole + 4)).hole(hole).data("tail").eof();
    rig.feed(b);
    const std::string path = dest.path() + "/src/sparse";
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(hole) + 4);
    EXPECT_LT(st.st_blocks * 512, static_cast<blkcnt_t>(hole / 2)) << "the hole takes no space";
    std::ifstream in(path, std::ios::binary);
    in.seekg(hole);
    std::string tail(4, '\0');
    in.read(tail.data(), 4);
    EXPECT_EQ(tail, "tail");
}
