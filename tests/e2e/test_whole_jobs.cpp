// Whole restore jobs: back a tree up, restore it with a real session, and
// compare what is on disk with the source.
#include "e2e/E2EHarness.h"
#include "harness/StopRun.h"
#include "platform/store/ArchiveStore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>

using namespace fsrtest;

namespace {

// Puts the same whole-second value, with zero nanoseconds, on both access and modification time.
// AT_SYMLINK_NOFOLLOW dates a symlink itself, so the file it points to keeps its own time and a
// dangling link can be dated too. The function has to return void, because a failing ASSERT_EQ
// leaves it with a bare return.
void setTimes(const std::string& path, time_t when)
{
    struct timespec ts[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW)) << path;
}

// One line per entry below root (root included), in name order: its path,
// type, mode, owner, size, modification time, inode, link count and content
// or link target. Two snapshots are equal only when nothing changed.
std::vector<std::string> TreeSnapshot(const std::string& root)
{
    std::vector<std::string> paths = {root};
    // The iterator lists a symlink to a directory but does not descend into it, so nothing is
    // reported twice or from outside the tree.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        paths.push_back(e.path().string());
    // Directory order is unspecified. Sorting lets two snapshots be compared as plain vectors.
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> out;
    for (const std::string& p : paths) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) {
            out.push_back(p + " (gone)");
            continue;
        }
        // Access time is left out because reading the contents below can move it. The inode and
        // the nanoseconds of the modification time are in, so a file deleted and recreated with
        // equal bytes still tends to show as a difference.
        std::string line = p + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                           std::to_string(st.st_gid) + " " + std::to_string(st.st_size) + " " +
                           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                           std::to_string(st.st_ino) + " " + std::to_string(st.st_nlink);
        // Only regular files are read; opening a fifo for reading would block until a writer came.
        if (S_ISREG(st.st_mode))
            line += " [" + ReadAll(p) + "]";
        if (S_ISLNK(st.st_mode))
            line += " -> " + std::filesystem::read_symlink(p).string();
        out.push_back(line);
    }
    return out;
}

// A tree with every kind of item the engine restores.
void MakeRichTree(const std::string& root)
{
    namespace fs = std::filesystem;
    WriteFile(root + "/plain.txt", "hello world\n");
    WriteFile(root + "/empty", "");
    // 3 MiB plus 17 bytes is 3145745, an odd size, so the last block of the file is a partial one.
    WriteFile(root + "/big.bin", RandomBytes(3 * 1024 * 1024 + 17, 7));
    // A sparse file: a hole, data, a hole, data, and a trailing hole.
    {
        int fd = ::open((root + "/sparse.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::string block = RandomBytes(65536, 3);
        // Writing 64 KiB at 4 MiB into an empty file leaves the first 4 MiB unallocated where the
        // file system supports holes. The second write, at 9 MiB, leaves a gap the same way.
        ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 4 << 20), static_cast<ssize_t>(block.size()));
        ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 9 << 20), static_cast<ssize_t>(block.size()));
        // Growing the file to 16 MiB without writing makes the trailing hole. Only 128 KiB of the
        // 16 MiB is data.
        ASSERT_EQ(0, ::ftruncate(fd, 16 << 20));
        ::close(fd);
    }
    WriteFile(root + "/setuid-prog", "#!/bin/sh\n", 04755);
    // The mode given at creation is filtered by the umask, so chmod sets the exact bits. The same
    // goes for the sticky directory below.
    ASSERT_EQ(0, ::chmod((root + "/setuid-prog").c_str(), 04755));
    fs::create_directories(root + "/dir/sub");
    WriteFile(root + "/dir/sub/deep.txt", "deep\n");
    ASSERT_EQ(0, ::mkdir((root + "/sticky").c_str(), 0777));
    ASSERT_EQ(0, ::chmod((root + "/sticky").c_str(), 01777));
    ASSERT_EQ(0, ::mkdir((root + "/emptydir").c_str(), 0750));
    ASSERT_EQ(0, ::mkdir((root + "/readonly").c_str(), 0755));
    WriteFile(root + "/readonly/inside.txt", "ro\n", 0444);
    // Write permission goes last: without root, inside.txt could not be created in a 0555
    // directory.
    ASSERT_EQ(0, ::chmod((root + "/readonly").c_str(), 0555));
    WriteFile(root + "/name with spaces", "spaces\n");
    WriteFile(root + "/new\nline", "newline\n");
    WriteFile(root + "/caf\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac", "utf8\n");
    WriteFile(root + "/latin\xe9", "not utf8\n");
    ASSERT_EQ(0, ::symlink("plain.txt", (root + "/rel-link").c_str()));
    // An absolute target outside the tree. The link is data here, and its target need not exist.
    ASSERT_EQ(0, ::symlink("/etc/hostname", (root + "/abs-link").c_str()));
    ASSERT_EQ(0, ::symlink("dir/sub", (root + "/dir-link").c_str()));
    WriteFile(root + "/linked", "linked data\n");
    // One inode gets three names, one of them in another directory, so the restore has to link
    // across directories. The link count of 3 is checked after the out-of-place restore.
    ASSERT_EQ(0, ::link((root + "/linked").c_str(), (root + "/dir/linked-2").c_str()));
    ASSERT_EQ(0, ::link((root + "/linked").c_str(), (root + "/linked-3").c_str()));
    ASSERT_EQ(0, ::mkfifo((root + "/fifo").c_str(), 0640));
    {
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string p = root + "/sock";
        // sun_path is a small fixed array. The strict comparison leaves room for the terminating
        // null, and a longer path simply means a tree without a socket.
        if (p.size() < sizeof addr.sun_path) {
            std::strcpy(addr.sun_path, p.c_str());
            ASSERT_EQ(0, ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
        }
        ::close(s);
    }
    if (IsRoot()) {
        ASSERT_EQ(0, ::mknod((root + "/chardev").c_str(), S_IFCHR | 0600, makedev(1, 3)));
        ASSERT_EQ(0, ::mknod((root + "/blockdev").c_str(), S_IFBLK | 0600, makedev(7, 200)));
        WriteFile(root + "/owned", "owned\n");
        // The ids are plain numbers and need no matching accounts on the machine.
        ASSERT_EQ(0, ::lchown((root + "/owned").c_str(), 1234, 5678));
        ASSERT_EQ(0, ::lchown((root + "/dir").c_str(), 2345, 6789));
    }
    if (SupportsAcls(root)) {
        WriteFile(root + "/acl-file", "acl\n", 0640);
        acl_t acl = acl_from_text("user::rw-,user:1001:r--,group::r--,mask::r--,other::---");
        ASSERT_EQ(0, acl_set_file((root + "/acl-file").c_str(), ACL_TYPE_ACCESS, acl));
        acl_free(acl);
        ASSERT_EQ(0, ::mkdir((root + "/acl-dir").c_str(), 0755));
        // A default ACL is inherited by whatever is created in the directory later, unlike the
        // access ACL set on the file above.
        acl_t def = acl_from_text("user::rwx,group::r-x,group:2002:rwx,mask::rwx,other::r-x");
        ASSERT_EQ(0, acl_set_file((root + "/acl-dir").c_str(), ACL_TYPE_DEFAULT, def));
        acl_free(def);
    }
    // Times last, deepest first, so that nothing above touches them again.
    std::vector<std::string> all;
    // The list is complete before any time is changed. The iterator does not yield the root, which
    // is why it is dated separately at the end.
    for (auto& e : fs::recursive_directory_iterator(root))
        all.push_back(e.path().string());
    // A child's path is longer than its parent's, so sorting by falling length puts
    // dir/sub/deep.txt before dir/sub, and that before dir.
    std::sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const auto& p : all)
        setTimes(p, 1600000000);
    setTimes(root, 1600000000);
}

TEST(WholeJob, OutOfPlaceRestoreRecreatesEveryKindOfItem)
{
    E2EJob job;
    MakeRichTree(job.src());
    job.backup(1, {job.src()});
    // One component fewer than the source path has is stripped, so its last component survives and
    // the tree lands in dest/src.
    auto doc = job.jobDoc({1}, PathComponents(job.src()) - 1);
    fsrpeer::Outcome o = job.run(doc);
    ASSERT_TRUE(o.success) << o.error;
    EXPECT_EQ(o.progress.failed, 0u);
    const std::string restored = job.dest() + "/src";
    // Each difference becomes its own non-fatal failure, so one run reports them all.
    for (const std::string& d : CompareTrees(job.src(), restored))
        ADD_FAILURE() << d;

    // Holes are real holes, in the same places.
    EXPECT_EQ(DataRanges(job.src() + "/sparse.img"), DataRanges(restored + "/sparse.img"));
    // The 64 KiB of slack allows for differences in block allocation. A copy with its holes filled
    // in would take about 16 MiB and exceed the limit by far.
    EXPECT_LE(AllocatedBytes(restored + "/sparse.img"), AllocatedBytes(job.src() + "/sparse.img") + 65536);
    // Hard links share one inode.
    struct stat a, b, c;
    ASSERT_EQ(0, ::stat((restored + "/linked").c_str(), &a));
    ASSERT_EQ(0, ::stat((restored + "/dir/linked-2").c_str(), &b));
    ASSERT_EQ(0, ::stat((restored + "/linked-3").c_str(), &c));
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_ino, c.st_ino);
    EXPECT_EQ(a.st_nlink, 3u);
}

TEST(WholeJob, InPlaceRestoreOverAnEmptiedTree)
{
    E2EJob job;
    MakeRichTree(job.src());
    job.backup(1, {job.src()});
    // Renaming keeps inodes, times and owners, so the moved tree serves as the reference while an
    // empty directory takes its place.
    std::filesystem::rename(job.src(), job.root() + "/original");
    ::mkdir(job.src().c_str(), 0755);
    auto doc = job.jobDoc({1});
    // With no destination in the document, items go back to the paths they were backed up from.
    doc.erase("destination");
    fsrpeer::Outcome o = job.run(doc);
    ASSERT_TRUE(o.success) << o.error;
    for (const std::string& d : CompareTrees(job.root() + "/original", job.src()))
        ADD_FAILURE() << d;
}

TEST(WholeJob, StripLevelsAndSelectedPaths)
{
    E2EJob job;
    MakeRichTree(job.src());
    job.backup(1, {job.src()});
    // Strip every component of the source path: the items land directly
    // in the destination. Only the selected paths are read (seeks).
    auto doc = job.jobDoc({1}, PathComponents(job.src()), {job.src() + "/dir", job.src() + "/plain.txt"});
    fsrpeer::Outcome o = job.run(doc);
    ASSERT_TRUE(o.success) << o.error;
    EXPECT_EQ(ReadAll(job.dest() + "/plain.txt"), "hello world\n");
    EXPECT_EQ(ReadAll(job.dest() + "/dir/sub/deep.txt"), "deep\n");
    EXPECT_FALSE(std::filesystem::exists(job.dest() + "/big.bin"));
    EXPECT_FALSE(std::filesystem::exists(job.dest() + "/sparse.img"));
}

TEST(WholeJob, TwoArchivesInOneJob)
{
    E2EJob job;
    ::mkdir((job.src() + "/one").c_str(), 0755);
    ::mkdir((job.src() + "/two").c_str(), 0755);
    WriteFile(job.src() + "/one/a", "first archive\n");
    WriteFile(job.src() + "/two/b", "second archive\n");
    job.backup(1, {job.src() + "/one"});
    job.backup(2, {job.src() + "/two"});
    // The strip count is that of src, one less than the depth of each backup root, so the names
    // one and two remain and the archives do not mix in the destination.
    fsrpeer::Outcome o = job.run(job.jobDoc({1, 2}, PathComponents(job.src())));
    ASSERT_TRUE(o.success) << o.error;
    EXPECT_EQ(ReadAll(job.dest() + "/one/a"), "first archive\n");
    EXPECT_EQ(ReadAll(job.dest() + "/two/b"), "second archive\n");
}

struct OverwriteCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* label;
    const char* rule;
    time_t existingMtime;  // the destination copy's time (the backup's is 1600000000)
    bool replaced;
};

class OverwriteRules : public ::testing::TestWithParam<OverwriteCase> {};

TEST_P(OverwriteRules, DecideWhatHappensToAnExistingFile)
{
    const OverwriteCase& c = GetParam();
    E2EJob job;
    WriteFile(job.src() + "/f", "backed up\n");
    setTimes(job.src() + "/f", 1600000000);
    job.backup(1, {job.src()});
    const int strip = PathComponents(job.src());
    std::filesystem::create_directories(job.dest());
    WriteFile(job.dest() + "/f", "already here\n");
    // Set after the write, which would otherwise leave the current time on the file.
    setTimes(job.dest() + "/f", c.existingMtime);
    auto doc = job.jobDoc({1}, strip);
    doc["overwrite"] = c.rule;
    fsrpeer::Outcome o = job.run(doc);
    // The job succeeds even when the rule leaves the existing file alone; only the content tells
    // the two outcomes apart.
    ASSERT_TRUE(o.success) << o.error;
    EXPECT_EQ(ReadAll(job.dest() + "/f"), c.replaced ? "backed up\n" : "already here\n");
}

// The always case has a newer file on disk and the never case an older one, so a plain time
// comparison would give the wrong answer in both. For newer, the backup's 1600000000 beats
// 1500000000 and replaces the file, but loses to 1700000000 and leaves it.
INSTANTIATE_TEST_SUITE_P(Rules, OverwriteRules,
                         ::testing::Values(OverwriteCase{"always_newer_on_disk", "always", 1700000000, true},
                                           OverwriteCase{"newer_older_on_disk", "newer", 1500000000, true},
                                           OverwriteCase{"newer_newer_on_disk", "newer", 1700000000, false},
                                           OverwriteCase{"never_older_on_disk", "never", 1500000000, false}),
                         [](const auto& info) { return info.param.label; });

TEST(WholeJob, ValidateOnlyWritesNothing)
{
    E2EJob job;
    MakeRichTree(job.src());
    job.backup(1, {job.src()});
    // The destination holds things of its own, some where the backup has
    // items too: none of it may change, and nothing may be added.
    std::filesystem::create_directories(job.dest() + "/src/dir");
    WriteFile(job.dest() + "/src/linked", "kept as it is\n", 0600);
    WriteFile(job.dest() + "/mine", "not the backup's\n");
    ASSERT_EQ(0, ::symlink("mine", (job.dest() + "/src/rel-link").c_str()));
    // Directory times are set once their entries exist, since adding an entry updates them. A file
    // created and removed again during the job would then show in the snapshot.
    setTimes(job.dest() + "/src/dir", 1500000000);
    setTimes(job.dest() + "/src", 1500000000);
    const std::vector<std::string> before = TreeSnapshot(job.dest());

    auto doc = job.jobDoc({1}, PathComponents(job.src()) - 1);
    doc["validateOnly"] = true;
    fsrpeer::Outcome o = job.run(doc);
    ASSERT_TRUE(o.success) << o.error;
    EXPECT_EQ(o.progress.failed, 0u);
    EXPECT_GT(o.progress.succeeded + o.progress.skipped, 0u);
    EXPECT_FALSE(std::filesystem::exists(job.dest() + "/src/plain.txt"));
    // Every item of the archive was read and counted.
    uint64_t items = 0;
    ASSERT_FALSE(ArchiveStore(job.store()).countIndexEntries(1, items).IsError());
    // Guards the equalities below against passing on an empty index. Without the optional items
    // the tree still has 23 entries below its root.
    EXPECT_GT(items, 20u);
    EXPECT_EQ(o.progress.toRestore, items);
    // With no failures, succeeded and skipped together must account for the whole archive.
    EXPECT_EQ(o.progress.succeeded + o.progress.skipped, items);
    EXPECT_EQ(TreeSnapshot(job.dest()), before);
}

TEST(WholeJob, MappingFileSendsItemsWhereItSaysInsideTheDestination)
{
    E2EJob job;
    ::mkdir((job.src() + "/mapped").c_str(), 0755);
    WriteFile(job.src() + "/mapped/a", "to elsewhere\n");
    WriteFile(job.src() + "/mapped/b", "to outside\n");
    WriteFile(job.src() + "/other", "unmapped\n");
    job.backup(1, {job.src()});
    const std::string elsewhere = job.dest() + "/elsewhere";
    const std::string outside = job.root() + "/outside";
    const std::string map = job.root() + "/map.txt";
    // Each line of the map is a quoted source path, a comma and a quoted target, ended by CR LF.
    WriteFile(map, "\"" + job.src() + "/mapped/a\",\"" + elsewhere + "/a\"\r\n\"" + job.src() + "/mapped/b\",\"" +
                       outside + "/b\"\r\n");
    auto doc = job.jobDoc({1}, PathComponents(job.src()));
    doc["mappingFile"] = map;
    // Lets the item without a mapping be restored too; it follows the strip count and lands
    // directly in the destination.
    doc["restoreUnmapped"] = true;
    fsrpeer::Outcome o = job.run(doc);
    // Success describes the job as a whole: it holds although one item fails, and the failed
    // counter carries that item.
    ASSERT_TRUE(o.success) << o.error;
    EXPECT_EQ(ReadAll(elsewhere + "/a"), "to elsewhere\n");
    EXPECT_EQ(ReadAll(job.dest() + "/other"), "unmapped\n");
    // A mapping that leaves the destination fails its item and writes nothing there.
    EXPECT_FALSE(std::filesystem::exists(outside));
    EXPECT_EQ(o.progress.failed, 1u);
}

TEST(WholeJob, StopInTheMiddleOfALargeFileLeavesNoHalfFile)
{
    E2EJob job;
    // 96 MiB makes the write long enough for a stop to arrive during it.
    WriteFile(job.src() + "/huge.bin", RandomBytes(96 * 1024 * 1024, 11));
    job.backup(1, {job.src()});
    auto doc = job.jobDoc({1}, PathComponents(job.src()));
    // The stop comes while the big file is being written.
    bool stopSent = false;
    fsrpeer::Outcome o = RunStoppingInItem(job, doc, "huge.bin", stopSent);
    // Without this check, a job that finished before the stop would be judged by expectations
    // meant for a stopped one.
    ASSERT_TRUE(stopSent) << "the job ended before the big file was being written: " << o.error;
    EXPECT_FALSE(o.success);
    // The session took the stop and ended the job for it, not for a failure
    // of its own.
    EXPECT_TRUE(job.env().logged("Received FSR_MSG_STOP"));
    EXPECT_TRUE(job.env().logged("Restore failed"));
    EXPECT_FALSE(o.jobFailure);
    EXPECT_EQ(job.lastFailureReason(), "");
    EXPECT_EQ(o.progress.failed, 0u);
    // Nothing half-written is left: the item's file was removed on the stop,
    // and the destination holds nothing else.
    EXPECT_FALSE(std::filesystem::exists(job.dest() + "/huge.bin"));
    std::vector<std::string> left;
    // The destination may not exist after an early stop, and the iterator would throw on a missing
    // directory.
    if (std::filesystem::exists(job.dest()))
        for (const auto& e : std::filesystem::recursive_directory_iterator(job.dest()))
            left.push_back(e.path().string());
    // Comparing the list, not its size, prints the names of leftovers when this fails.
    EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
