// Whole restores into a virtual machine's disk image: a tree backed up,
// restored by a real session through the restore-to-VM library into an
// image the test made, and the image read back through a read-only mount.
#include "e2e/E2EHarness.h"
#include "harness/DiskImages.h"
#include "harness/StopRun.h"
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

using namespace fsrtest;

namespace {

void setTimes(const std::string& path, time_t when)
{
    struct timeval tv[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::lutimes(path.c_str(), tv), 0) << path;
}

// A tree of every kind a guest takes, owners and times of its own.
void makeTree(const std::string& src)
{
    ASSERT_EQ(::mkdir((src + "/etc").c_str(), 0750), 0);
    ASSERT_EQ(::mkdir((src + "/etc/conf.d").c_str(), 0755), 0);
    WriteFile(src + "/etc/hosts", "127.0.0.1 guest\n", 0644);
    WriteFile(src + "/etc/conf.d/app.conf", RandomText(200000, 7), 0600);
    WriteFile(src + "/run.sh", "#!/bin/sh\necho guest\n", 0755);
    WriteFile(src + "/owned", "someone else's\n", 0640);
    ASSERT_EQ(::chown((src + "/owned").c_str(), 1234, 2345), 0);
    ASSERT_EQ(::chown((src + "/etc/conf.d").c_str(), 1234, 2345), 0);
    ASSERT_EQ(::symlink("etc/hosts", (src + "/hosts.link").c_str()), 0);
    ASSERT_EQ(::link((src + "/run.sh").c_str(), (src + "/etc/run.sh").c_str()), 0);
    ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0620), 0);
    setTimes(src + "/etc/hosts", 1600000000);
    setTimes(src + "/etc/conf.d/app.conf", 1600000100);
    setTimes(src + "/run.sh", 1600000200);
    setTimes(src + "/owned", 1600000300);
    setTimes(src + "/hosts.link", 1600000400);
    setTimes(src + "/pipe", 1600000500);
    setTimes(src + "/etc/conf.d", 1600000600);
    setTimes(src + "/etc", 1600000700);
}

size_t itemsBelow(const std::string& dir)
{
    return TreeBelow(dir).size();
}

// A restore-to-VM job of the e2e harness: no destination, the disk instead.
nlohmann::json vmDoc(E2EJob& job, const std::vector<uint64_t>& archives, const nlohmann::json& disk,
                     const std::vector<std::string>& select = {})
{
    nlohmann::json doc = job.jobDoc(archives, 0, select);
    doc.erase("destination");
    doc["restoreToVM"] = disk;
    return doc;
}

class VmRestoreJobs : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string skip = DiskImageSkipReason();
        if (!skip.empty())
            GTEST_SKIP() << skip;
    }
    std::string agentJobs() { return job.env().dir().path() + "/agent/vmrestore"; }
    // Nothing of any job is left: no mount, no loop device, no folder.
    void expectReleased(const std::string& images)
    {
        EXPECT_TRUE(DiskGuard::MountsBelow(job.env().dir().path()).empty());
        EXPECT_TRUE(DiskGuard::LoopsBelow(images).empty());
        std::error_code ec;
        size_t folders = 0;
        for (const auto& e : std::filesystem::directory_iterator(agentJobs(), ec))
            folders += e.path().filename().string().rfind("job-", 0) == 0;
        EXPECT_EQ(folders, 0u) << "a job folder (staging) is left in " << agentJobs();
    }

    E2EJob job;
    TempDir images;
    DiskGuard guardImages{images.path()};
    DiskGuard guardAgent{job.env().dir().path()};
};

}  // namespace

// Every item lands in the guest at its guest path, byte for byte, with its
// owner, mode and times; nothing stays mounted or staged.
TEST_F(VmRestoreJobs, ATreeGoesIntoABareImage)
{
    makeTree(job.src());
    job.backup(1, {job.src()});
    const std::string image = images.sub("disk.img");
    ASSERT_TRUE(MakeExt4Image(image, 16));

    fsrpeer::Outcome o =
        job.run(vmDoc(job, {1}, {{"image", image}, {"guestPaths", {{job.src(), "/srv/restored"}}}}));
    ASSERT_TRUE(o.success) << o.error << " " << job.lastFailureReason();
    EXPECT_EQ(o.progress.failed, 0u);
    EXPECT_EQ(o.progress.skipped, 0u);
    // The source directory itself and everything below it.
    EXPECT_EQ(o.progress.succeeded, itemsBelow(job.src()) + 1);
    expectReleased(images.path());
    EXPECT_TRUE(ImageIsClean(image));

    ImageView view(image, images.sub("view"));
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(CompareTrees(job.src(), view.path() + "/srv/restored", {true, true, false}),
              std::vector<std::string>{});
    // Nothing went to this client's own paths.
    struct stat st;
    EXPECT_NE(::lstat((job.dest() + job.src()).c_str(), &st), 0);
}

// A whole disk with a partition table: the file system of the partition
// named is the one that gets the items, at their own paths.
TEST_F(VmRestoreJobs, APartitionOfAWholeDiskGetsTheTree)
{
    WriteFile(job.src() + "/a.txt", "first\n");
    ASSERT_EQ(::mkdir((job.src() + "/sub").c_str(), 0700), 0);
    WriteFile(job.src() + "/sub/b.bin", RandomText(70000, 3), 0600);
    setTimes(job.src() + "/a.txt", 1500000000);
    job.backup(1, {job.src()});
    const std::string image = images.sub("whole.img");
    ASSERT_TRUE(MakePartitionedImage(image, 24));

    fsrpeer::Outcome o = job.run(vmDoc(job, {1}, {{"image", image}, {"partition", 1}}));
    ASSERT_TRUE(o.success) << o.error << " " << job.lastFailureReason();
    EXPECT_EQ(o.progress.failed, 0u);
    expectReleased(images.path());
    EXPECT_TRUE(ImageIsClean(image, kPartitionOffset));

    ImageView view(image, images.sub("view"), kPartitionOffset);
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(CompareTrees(job.src(), view.path() + job.src(), {true, true, false}), std::vector<std::string>{});
}

// Selected items only; "never" keeps the guest's own copy, and the item is
// counted as skipped.
TEST_F(VmRestoreJobs, OverwriteNeverKeepsTheGuestsFile)
{
    WriteFile(job.src() + "/keep.txt", "from the backup\n");
    WriteFile(job.src() + "/new.txt", "new\n");
    WriteFile(job.src() + "/other.txt", "not selected\n");
    job.backup(1, {job.src()});
    const std::string tree = images.sub("tree");
    std::filesystem::create_directories(tree + "/srv");
    WriteFile(tree + "/srv/keep.txt", "the guest's own\n");
    const std::string image = images.sub("disk.img");
    ASSERT_TRUE(MakeExt4Image(image, 8, tree));

    nlohmann::json doc = vmDoc(job, {1}, {{"image", image}, {"guestPaths", {{job.src(), "/srv"}}}},
                               {job.src() + "/keep.txt", job.src() + "/new.txt"});
    doc["overwrite"] = "never";
    fsrpeer::Outcome o = job.run(doc);
    ASSERT_TRUE(o.success) << o.error << " " << job.lastFailureReason();
    EXPECT_EQ(o.progress.succeeded, 1u);
    EXPECT_EQ(o.progress.skipped, 1u);
    EXPECT_EQ(o.progress.failed, 0u);
    EXPECT_TRUE(job.env().logged("Can't restore file [" + job.src() + "/keep.txt] to VM. Error code [" +
                                 std::to_string(0x17000040) + "]"));
    expectReleased(images.path());

    ImageView view(image, images.sub("view"));
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(ReadAll(view.path() + "/srv/keep.txt"), "the guest's own\n");
    EXPECT_EQ(ReadAll(view.path() + "/srv/new.txt"), "new\n");
    struct stat st;
    EXPECT_NE(::lstat((view.path() + "/srv/other.txt").c_str(), &st), 0);
}

// A guest whose file system fills up: the items that do not fit fail, the
// job ends, and the file system is still consistent.
TEST_F(VmRestoreJobs, AFullGuestFailsItemsNotTheImage)
{
    for (int i = 0; i < 4; ++i)
        WriteFile(job.src() + "/big" + std::to_string(i), RandomText(3 * 1024 * 1024, 11 + i));
    job.backup(1, {job.src()});
    const std::string image = images.sub("small.img");
    ASSERT_TRUE(MakeExt4Image(image, 6));

    fsrpeer::Outcome o = job.run(vmDoc(job, {1}, {{"image", image}}));
    EXPECT_FALSE(o.sessionLost);
    EXPECT_GT(o.progress.failed, 0u);
    EXPECT_EQ(o.progress.succeeded + o.progress.failed, 5u);
    // Every failure is the guest's lack of space.
    size_t full = 0;
    for (const std::string& line : job.env().logLines())
        full += line.find("] to VM. Error code [" + std::to_string(0x17000060) + "]") != std::string::npos;
    EXPECT_EQ(full, o.progress.failed);
    expectReleased(images.path());
    std::string report;
    EXPECT_TRUE(ImageIsClean(image, 0, &report)) << report;
}

// A job stopped half way leaves the guest unmounted and consistent, without
// the item it was writing.
TEST_F(VmRestoreJobs, AStoppedJobLeavesTheImageConsistent)
{
    for (int i = 0; i < 5; ++i)
        WriteFile(job.src() + "/a" + std::to_string(i), RandomText(2000, static_cast<unsigned>(i)));
    WriteFile(job.src() + "/huge.bin", RandomText(48 * 1024 * 1024, 9));
    job.backup(1, {job.src()});
    const std::string image = images.sub("disk.img");
    ASSERT_TRUE(MakeExt4Image(image, 80));

    nlohmann::json doc = vmDoc(job, {1}, {{"image", image}});
    // The stop comes while the big file is being written.
    bool stopSent = false;
    fsrpeer::Outcome o = RunStoppingInItem(job, doc, "huge.bin", stopSent);
    ASSERT_TRUE(stopSent) << "the job ended before the big file was being written: " << o.error;
    EXPECT_FALSE(o.success);
    expectReleased(images.path());
    std::string report;
    EXPECT_TRUE(ImageIsClean(image, 0, &report)) << report;
    ImageView view(image, images.sub("view"));
    ASSERT_TRUE(view.ok());
    EXPECT_FALSE(std::filesystem::exists(view.path() + job.src() + "/huge.bin"));
}

// A guest in which a directory on the way is a link out of it: nothing is
// written outside the guest, the item fails, the others go on.
TEST_F(VmRestoreJobs, ALinkInTheGuestLeadsNowhere)
{
    ASSERT_EQ(::mkdir((job.src() + "/conf").c_str(), 0755), 0);
    WriteFile(job.src() + "/conf/evil", "should not escape\n");
    WriteFile(job.src() + "/fine", "fine\n");
    job.backup(1, {job.src()});
    const std::string sentinel = images.sub("sentinel");
    ASSERT_EQ(::mkdir(sentinel.c_str(), 0755), 0);
    const std::string tree = images.sub("tree");
    std::filesystem::create_directories(tree + "/srv");
    ASSERT_EQ(::symlink(sentinel.c_str(), (tree + "/srv/conf").c_str()), 0);
    const std::string image = images.sub("disk.img");
    ASSERT_TRUE(MakeExt4Image(image, 8, tree));

    nlohmann::json doc = vmDoc(job, {1}, {{"image", image}, {"guestPaths", {{job.src(), "/srv"}}}});
    doc["overwrite"] = "newer";
    fsrpeer::Outcome o = job.run(doc);
    EXPECT_GE(o.progress.failed, 1u);
    EXPECT_TRUE(std::filesystem::is_empty(sentinel));
    expectReleased(images.path());
    ImageView view(image, images.sub("view"));
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(ReadAll(view.path() + "/srv/fine"), "fine\n");
    struct stat st;
    ASSERT_EQ(::lstat((view.path() + "/srv/conf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// The job fails at set-up, with a sentence that says why, when the disk or
// the library cannot be had; nothing is restored anywhere.
TEST_F(VmRestoreJobs, SetUpFailuresFailTheJob)
{
    WriteFile(job.src() + "/data.txt", "payload\n");
    job.backup(1, {job.src()});
    const std::string image = images.sub("disk.img");
    ASSERT_TRUE(MakeExt4Image(image, 8));
    ASSERT_EQ(::symlink(image.c_str(), images.sub("link.img").c_str()), 0);
    struct Case {
        std::string label;
        nlohmann::json disk;
        std::string library;
        std::string sentence;
    } cases[] = {
        {"missing image", {{"image", images.sub("missing.img")}}, "",
         "Restore: The virtual machine's disk cannot be used: cannot open the image [" + images.sub("missing.img") +
             "]: No such file or directory."},
        {"image through a link", {{"image", images.sub("link.img")}}, "",
         "Restore: The virtual machine's disk cannot be used: the image [" + images.sub("link.img") +
             "] is a symbolic link."},
        {"no library", {{"image", image}}, images.sub("libZBVSAgentless.so"),
         "Restore: Restores to a virtual machine without an agent are not available on this client."},
    };
    for (const Case& c : cases) {
        if (!c.library.empty())
            job.env().setting("VSAgentless", "sLibrary", c.library);
        fsrpeer::Outcome o = job.run(vmDoc(job, {1}, c.disk));
        EXPECT_FALSE(o.success) << c.label;
        EXPECT_TRUE(o.jobFailure) << c.label;
        EXPECT_EQ(job.lastFailureReason(), c.sentence) << c.label;
        EXPECT_EQ(o.progress.succeeded, 0u) << c.label;
        struct stat st;
        EXPECT_NE(::lstat((job.dest() + "/data.txt").c_str(), &st), 0) << c.label;
        expectReleased(images.path());
    }
    EXPECT_TRUE(job.env().logged("libZBVSAgentless.so is not installed."));
    EXPECT_TRUE(job.env().logged("Can't initialize VSAAgentlessRestoreToVM."));
}

// Through the programs a person runs: fsarchive, then fsrestore run with
// the job file's "restoreToVM"; exit 0 and the files in the image.
TEST(VmRestorePrograms, FsrestoreRunRestoresIntoTheImage)
{
    const std::string skip = DiskImageSkipReason();
    if (!skip.empty())
        GTEST_SKIP() << skip;
    Workplace wp;
    DiskGuard guard(wp.root());
    WriteFile(wp.src() + "/hello.txt", "hello, guest\n", 0604);
    ASSERT_EQ(::mkdir((wp.src() + "/d").c_str(), 0711), 0);
    WriteFile(wp.src() + "/d/data", RandomText(50000, 5));
    wp.backup(1, {wp.src()});
    const std::string image = wp.root() + "/vm.img";
    ASSERT_TRUE(MakeExt4Image(image, 8));

    nlohmann::json doc = wp.jobDoc(61, {1});
    doc.erase("destination");
    doc["restoreToVM"] = {{"image", image}, {"partition", 0}};
    const ProgramResult r = RunProgram("fsrestore", {"run", wp.writeJob(doc)}, wp.settings());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(DiskGuard::MountsBelow(wp.root()).empty());
    EXPECT_TRUE(DiskGuard::LoopsBelow(wp.root()).empty());
    EXPECT_TRUE(ImageIsClean(image));
    ImageView view(image, wp.root() + "/view");
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(CompareTrees(wp.src(), view.path() + "/src", {true, true, false}), std::vector<std::string>{});
}
