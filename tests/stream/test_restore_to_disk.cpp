// Whole items through the stream handlers, the real factory and the real
// restore objects, into a temporary destination.
#include "harness/DiskRestore.h"
#include "stream/StreamRig.h"

#include "factory/FsRestoreUnixObjectsFactory.h"
#include "session/FqnRestore.h"
#include "stream/FileResult.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

using namespace fsrtest;

namespace {

// Every entry below a directory with its type, mode, size, times and bytes.
std::map<std::string, std::string> snapshotTree(const std::string& root)
{
    // Maps each path below the root to a one-line description, so two snapshots compare with ==.
    // On the first error of the walk the loop ends and the entries found so far are still
    // described.
    std::map<std::string, std::string> out;
    std::error_code ec;
    // The root is listed too, so a change to the directory itself, such as a new modification time
    // after an entry was added, shows in the comparison.
    std::vector<std::string> paths{root};
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        paths.push_back(it->path().string());
    for (const std::string& p : paths) {
        struct stat st;
        // lstat describes a symbolic link itself and not its target. An entry that can't be
        // examined is left out, which makes the map differ from one where it was present.
        if (::lstat(p.c_str(), &st) != 0)
            continue;
        // The inode number and change time are included because size, mode and bytes alone would
        // miss a file replaced by an identical one, or rewritten and then given its old
        // modification time.
        std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " " +
                        std::to_string(st.st_nlink) + " " + std::to_string(st.st_size) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                        std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
        // Bytes are read for regular files only; opening a FIFO for reading could block the test.
        if (S_ISREG(st.st_mode))
            d += " [" + FileBytes(p) + "]";
        // Cutting off the root leaves a relative key: "/sub/deeper" for a nested file and the
        // empty string for the root itself.
        out[p.substr(root.size())] = d;
    }
    return out;
}

}  // namespace

// One stream carries four kinds of item, and each is then checked on disk with lstat, so that the
// link is examined and not followed. The directory comes before the file inside it, so its mode
// has to survive that later write.
TEST(RestoreToDisk, FileDirectorySymlinkAndFifo)
{
    TempDir dest;
    StreamRig rig(29, kDiskRestoreOptions, dest.path());
    rig.env().setting("FileSystemAgent", "nCreateRawDeviceOnRestore", "1");
    rig.setFactory(MakeDiskFactory(rig.session(), dest.path(), 4711));

    ItemAttrs dirAttrs;
    // The octal mode holds the type bits as well as the permissions: 040750 is a directory with
    // 0750, and below 0100640 is a regular file with 0640 and 010604 a FIFO with 0604.
    dirAttrs.mode = 040750;
    dirAttrs.mtime = dirAttrs.ctime = 1600000000;
    dirAttrs.atime = 1600000000;
    ItemAttrs fileAttrs;
    fileAttrs.mode = 0100640;
    fileAttrs.mtime = fileAttrs.ctime = 1650000000;
    fileAttrs.atime = 1650000000;
    // The file is given to the user running the test, so setting its owner needs no special
    // privilege.
    fileAttrs.uid = ::geteuid();
    fileAttrs.gid = ::getegid();
    ItemAttrs fifoAttrs;
    fifoAttrs.mode = 010604;

    StreamBuilder b;
    b.fileHeader(MakeHeader("/src/dir", 0, dirAttrs)).eof();
    // The recorded size counts the hole as well as the data: 5 + 70000 + 5 = 70010, the st_size
    // expected below.
    b.fileHeader(MakeHeader("/src/dir/file", 5 + 70000 + 5, fileAttrs)).data("hello").hole(70000).data("world").eof();
    b.symlink("/src/link", "dir/file");
    b.fileHeader(MakeHeader("/src/fifo", 0, fifoAttrs)).eof();
    rig.feed(b);

    const std::string root = dest.path() + "/src";
    struct stat st;
    // ASSERT and not EXPECT, because the checks after it read st, which a failed lstat leaves
    // unfilled.
    ASSERT_EQ(::lstat((root + "/dir/file").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_size, 70010);
    EXPECT_EQ(st.st_mtime, 1650000000);
    EXPECT_EQ(FileBytes(root + "/dir/file"), "hello" + std::string(70000, '\0') + "world");

    ASSERT_EQ(::lstat((root + "/dir").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    ASSERT_EQ(::lstat((root + "/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    char target[64] = {};
    // readlink adds no terminating zero. The zeroed buffer and the one byte held back keep the
    // target a valid C string.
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
    // Results come in stream order, so index 1 is the file, the second item fed. The size check
    // above has to stop the test before this index is used.
    EXPECT_EQ(lines[1].text, root + "/dir/file  DATA ");
}

TEST(RestoreToDisk, NameLeavingTheDestinationFailsWithoutWriting)
{
    TempDir dest;
    TempDir outside;
    // The unnamed stream is closed at the end of the statement, so the bytes are on disk before
    // the snapshot is taken.
    std::ofstream(outside.path() + "/kept") << "outside bytes\n";
    ASSERT_EQ(::mkdir((outside.path() + "/sub").c_str(), 0750), 0);
    std::ofstream(outside.path() + "/sub/deeper") << "deeper\n";
    const auto before = snapshotTree(outside.path());
    StreamRig rig(29, kDiskRestoreOptions, dest.path());
    rig.setFactory(MakeDiskFactory(rig.session(), dest.path(), 4711));
    // The first ".." cancels "/src" and the others climb out of the destination. Extra ones do no
    // harm, since the parent of the file system root is the root itself. substr(1) drops the
    // leading slash of the outside path.
    const std::string climb = "/src/../../../../../../../../" + outside.path().substr(1);
    StreamBuilder b;
    // Three targets: a name that doesn't exist yet, an existing file, and an existing file one
    // directory deeper.
    b.regularFile(climb + "/evil", "bad");
    b.regularFile(climb + "/kept", "bad");
    b.regularFile(climb + "/sub/deeper", "bad");
    rig.feed(b);
    struct stat st;
    EXPECT_NE(::lstat((outside.path() + "/evil").c_str(), &st), 0);
    EXPECT_EQ(rig.succeeded(), 0u);
    EXPECT_EQ(rig.failed() + rig.skipped(), 3u);
    // Refused as failures, never skipped as if the destination were newer.
    EXPECT_EQ(rig.failed(), 3u);
    EXPECT_EQ(rig.skipped(), 0u);
    for (const ResultLine& l : rig.results())
        EXPECT_EQ(l.status, FSR_STATUS_FAILED) << l;
    EXPECT_EQ(snapshotTree(outside.path()), before) << "the outside directory changed";
}

TEST(RestoreToDisk, SparseHoleLeavesTheFileSparse)
{
    TempDir dest;
    StreamRig rig(29, kDiskRestoreOptions, dest.path());
    rig.setFactory(MakeDiskFactory(rig.session(), dest.path(), 4711));
    // A threshold of 4096 lets the 64 MiB hole be made as a real hole instead of being written as
    // zeros.
    FsrStreamTestAccess::setMinHoleSize(rig.session(), 4096);
    StreamBuilder b;
    const uint32_t hole = 64u * 1024 * 1024;
    b.fileHeader(MakeHeader("/src/sparse", hole + 4)).hole(hole).data("tail").eof();
    rig.feed(b);
    const std::string path = dest.path() + "/src/sparse";
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(hole) + 4);
    // st_blocks counts units of 512 bytes whatever the block size of the file system.
    EXPECT_LT(st.st_blocks * 512, static_cast<blkcnt_t>(hole / 2)) << "the hole takes no space";
    // Only the block of the tail is allocated (with room for a file system
    // that allocates in larger extents).
    EXPECT_LE(st.st_blocks * 512, static_cast<blkcnt_t>(64 * 1024)) << "the hole takes space";
    std::ifstream in(path, std::ios::binary);
    in.seekg(hole);
    std::string tail(4, '\0');
    in.read(tail.data(), 4);
    EXPECT_EQ(tail, "tail");
}

// A hole never makes a file longer than the size its header records, as
// real holes or as zeros written.
TEST(RestoreToDisk, HolePastTheRecordedSizeFailsTheItem)
{
    struct Case {
        const char* what;
        uint64_t declared;
        std::vector<uint32_t> holes;  // after ten bytes of data
        int minHoleSize;              // -1: holes are written as zeros
        bool fails;
    };
    const uint32_t big = 4u << 20;
    // Ten data bytes come first, so 10 leaves no room for a hole and 10 + 8192 leaves exactly
    // 8192. In the third row the holes end at 8203, one byte past 8202; its last hole is also
    // below the threshold, so both ways of making holes meet in one item.
    const Case cases[] = {
        {"real holes past the size", 10, {big, big, big, big}, 4096, true},
        {"zeros past the size", 10, {big, big, big, big}, -1, true},
        {"one byte past the size", 10 + 8192, {8192, 1}, 4096, true},
        {"holes up to the size", 10 + 8192, {4096, 4096}, 4096, false},
        {"zeros up to the size", 10 + 8192, {4096, 4096}, -1, false},
    };
    for (const Case& c : cases) {
        TempDir dest;
        StreamRig rig(29, kDiskRestoreOptions, dest.path());
        rig.setFactory(MakeDiskFactory(rig.session(), dest.path(), 4711));
        FsrStreamTestAccess::setMinHoleSize(rig.session(), c.minHoleSize);
        StreamBuilder b;
        b.fileHeader(MakeHeader("/src/holes", c.declared)).data("0123456789");
        for (uint32_t h : c.holes)
            b.hole(h);
        b.eof();
        // A second, ordinary item shows that the failure stays with the first and that the stream
        // goes on.
        b.regularFile("/src/after", "after");
        rig.feed(b);
        const std::string path = dest.path() + "/src/holes";
        struct stat st;
        EXPECT_EQ(rig.failed(), c.fails ? 1u : 0u) << c.what;
        // The item after the holes succeeds in each case, which gives 1 when the holes fail and 2
        // otherwise.
        EXPECT_EQ(rig.succeeded(), c.fails ? 1u : 2u) << c.what;
        if (c.fails) {
            // A new file that failed never took its name.
            EXPECT_NE(::lstat(path.c_str(), &st), 0) << c.what;
        } else {
            ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.what;
            EXPECT_EQ(static_cast<uint64_t>(st.st_size), c.declared) << c.what;
            EXPECT_LE(st.st_blocks * 512, static_cast<blkcnt_t>(64 * 1024)) << c.what;
        }
        EXPECT_EQ(FileBytes(dest.path() + "/src/after"), "after") << c.what;
    }
}
