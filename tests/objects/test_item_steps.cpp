// Steps of the item open, write and close that are easy to get subtly wrong:
// one row per step, each showing what the step does with what it meets.
#include "objects/FsRestoreFile.h"
#include "objects/FsRestoreSpecial.h"
#include "objects/ObjectsTestSupport.h"
#include "session/SessionGlobals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace {

using fsrtest::LStat;
using fsrtest::MakeHeader;
using fsrtest::ReadFile;
using fsrtest::TestFactory;
using fsrtest::WriteFile;

// A regular-file object whose file-system primitives a row replaces.
class ScriptedFile : public FsRestoreFile {
public:
    using FsRestoreFile::FsRestoreFile;
    std::function<bool(int& handle)> open;
    std::function<int()> postOpen;
    std::function<int()> utime;
    std::function<int()> fchown;
    int closes = 0;

    bool OpenRestoreFile(const std::string& path, int& handle) override
    {
        return open ? open(handle) : FsRestoreFile::OpenRestoreFile(path, handle);
    }
    int postOpenObject(IMPERSONATION_FLAG flag) override
    {
        return postOpen ? postOpen() : FsRestoreFile::postOpenObject(flag);
    }
    int Utime(const std::string& path, struct utimbuf* times) override
    {
        return utime ? utime() : FsRestoreFile::Utime(path, times);
    }
    int FChownFile(ZBHANDLE handle, uint32_t uid, uint32_t gid) override
    {
        return fchown ? fchown() : FsRestoreFile::FChownFile(handle, uid, gid);
    }
    int closeObject() override
    {
        ++closes;
        return FsRestoreFile::closeObject();
    }
};

class StepTest : public fsrtest::ObjectsTest {
public:
    void TearDown() override
    {
        g_impersonated = false;
        std::memset(&uPwd, 0, sizeof uPwd);
        FsRestoreUnixObject::createHoles(0);
        FsRestoreUnixObject::setMinHoleSize(512);
        ObjectsTest::TearDown();
    }
    bool logged(const std::string& text) const { return m_env.logged(text); }
    std::string root_() const { return root; }
    fsrtest::TestEnvironment& env() { return m_env; }
};

struct StepCase {
    const char* label;
    bool needsRoot;
    std::function<void(StepTest&)> run;
};

class ItemSteps : public StepTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(ItemSteps, DoWhatTheStepSays)
{
    const StepCase& c = GetParam();
    if (c.needsRoot && !fsrtest::IsRoot())
        GTEST_SKIP() << "needs root";
    c.run(*this);
}

// With unconditional overwrite and node creation not allowed, what stands
// at a special item's name is kept and used, not removed.
void keepWhatStands(StepTest& t)
{
    const std::string path = t.root_() + "/fifo";
    WriteFile(path, "keep");
    const ino_t ino = LStat(path).st_ino;
    TestFactory factory(t.root_(), 0xC);
    factory.setCreateRawDevices(false);
    factory.name(path);
    KJFileHeader h = MakeHeader(010644, 0, 1000);
    h.h_uid = ::geteuid();
    h.h_gid = ::getegid();
    FsRestoreSpecial object(&h, &factory);
    EXPECT_EQ(object.openObject(), 1);
    EXPECT_EQ(factory.getErrCode(), 0u);
    EXPECT_EQ(LStat(path).st_ino, ino);
    EXPECT_EQ(ReadFile(path), "keep");
    EXPECT_TRUE(t.logged("will not be created"));
}

// A device node at the destination is reused whatever its number.
void reuseDeviceOfAnotherNumber(StepTest& t)
{
    const std::string path = t.root_() + "/null";
    ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    TestFactory factory(t.root_(), 0x8);
    factory.setCreateRawDevices(true);
    factory.name(path);
    KJFileHeader h = MakeHeader(020600, 0, 2000000000);
    h.h_rdev = static_cast<uint32_t>(makedev(1, 5));
    FsRestoreSpecial object(&h, &factory);
    EXPECT_EQ(object.openObject(), 1);
    EXPECT_EQ(factory.getErrCode(), 0u);
    EXPECT_EQ(LStat(path).st_rdev, makedev(1, 3));
    EXPECT_TRUE(t.logged("INFO: Reusing Exiting Device File [" + path + "]"));
    EXPECT_FALSE(t.logged("non-device file"));
}

// A full disk when the file is created fails the item, not the job.
void fullDiskAtCreate(StepTest& t)
{
    for (int err : {ENOSPC, EDQUOT}) {
        TestFactory factory(t.root_(), 0x8);
        factory.name(t.root_() + "/f" + std::to_string(err));
        KJFileHeader h = MakeHeader(0100644, 10);
        ScriptedFile object(&h, &factory);
        object.open = [err](int&) {
            errno = err;
            return false;
        };
        EXPECT_EQ(object.openObject(), 0) << err;
        EXPECT_EQ(factory.getErrCode(), 0x17000017u) << err;
    }
}

// A failed post-open step runs the object's own close, which closes the file.
void failedPostOpenCloses(StepTest& t)
{
    TestFactory factory(t.root_(), 0x8);
    factory.name(t.root_() + "/f");
    KJFileHeader h = MakeHeader(0100644, 10);
    ScriptedFile object(&h, &factory);
    object.postOpen = [&factory]() {
        factory.setErrCode(0x17000014);
        return 0;
    };
    EXPECT_EQ(object.openObject(), 0);
    EXPECT_EQ(object.closes, 1);
    EXPECT_EQ(object.handle(), -1);
    EXPECT_EQ(factory.getErrCode(), 0x17000017u);
}

// A close whose base step fails sets 0x17000014, whatever code stood before.
// The step that fails is the new file's taking of its name: its directory
// went away while it was written.
void closeFailureCode(StepTest& t)
{
    const std::string dir = t.root_() + "/gone";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    TestFactory factory(t.root_(), 0x8);
    factory.name(dir + "/f");
    KJFileHeader h = MakeHeader(0100644, 10);
    ScriptedFile object(&h, &factory);
    ASSERT_EQ(object.openObject(), 1);
    ASSERT_EQ(::rmdir(dir.c_str()), 0);
    factory.setErrCode(99999);
    EXPECT_EQ(object.closeObject(), 0);
    EXPECT_EQ(factory.getErrCode(), 0x17000014u);
}

// The failure lines of the sparse writer name the write that failed.
void sparseWriteTexts(StepTest& t)
{
    FsRestoreUnixObject::createHoles(1);
    FsRestoreUnixObject::setMinHoleSize(512);
    TestFactory factory(t.root_(), 0x8);
    factory.name(t.root_() + "/ro");
    WriteFile(t.root_() + "/ro", "");
    KJFileHeader h = MakeHeader(0100644, 100000);
    {
        FsRestoreUnixObject object(&h, &factory);
        const int fd = ::open((t.root_() + "/ro").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        FsrObjectsTestAccess::setHandle(object, fd);
        std::string data(100, 'd');
        EXPECT_EQ(object.writeData(data.data(), 100), 0);
        EXPECT_TRUE(t.logged("write1 [" + t.root_() + "/ro] len 100 returns -1, errno 9."));
        FsrObjectsTestAccess::setHandle(object, -1);
        ::close(fd);
    }
    {
        // A pipe cannot seek over a hole, and nobody reads it: the zeros
        // written instead fail.
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        ::close(p[0]);
        struct sigaction ignore{}, old{};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &old);
        factory.setErrCode(0);
        FsRestoreUnixObject object(&h, &factory);
        FsrObjectsTestAccess::setHandle(object, p[1]);
        std::string zeros(4096, '\0');
        EXPECT_EQ(object.writeData(zeros.data(), 4096), 0);
        ::sigaction(SIGPIPE, &old, nullptr);
        EXPECT_TRUE(t.logged("write2 [" + t.root_() + "/ro] len 4096 returns -1, errno 32."));
        EXPECT_EQ(factory.getErrCode(), 0x17000012u);
        FsrObjectsTestAccess::setHandle(object, -1);
        ::close(p[1]);
    }
}

// An owner change by descriptor that fails is ignored when the restore user
// may read the item, as it is by path.
void fchownToleratedWhenReadable(StepTest& t)
{
    const std::string path = t.root_() + "/mine";
    WriteFile(path, "x");
    g_impersonated = true;
    uPwd.pw_uid = ::geteuid() + 1000;
    uPwd.pw_gid = ::getegid();
    TestFactory factory(t.root_(), 0x8);
    factory.name(path);
    KJFileHeader h = MakeHeader(0100600);
    h.h_uid = uPwd.pw_uid;
    h.h_gid = uPwd.pw_gid;
    ScriptedFile object(&h, &factory);
    object.fchown = []() {
        errno = EPERM;
        return -1;
    };
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FsrObjectsTestAccess::setHandle(object, fd);
    EXPECT_EQ(object.postOpenObject(IMPERSONATION_NONE), 1);
    EXPECT_EQ(factory.getErrCode(), 0u);
    EXPECT_TRUE(t.logged("fchown failed (1) when called with"));
    EXPECT_EQ(LStat(path).st_mode & 07777, 0600u);
    FsrObjectsTestAccess::setHandle(object, -1);
    ::close(fd);
}

// A full disk while an item's open makes the directories above it. The
// base open (the parents of a hard link's second name) reports a full
// destination (0x17000046), which ends the job as every full disk does; the
// open of the item's data file fails only its item (0x17000017).
TEST_F(StepTest, FullDiskWhileMakingParents)
{
    if (!fsrtest::IsRoot())
        GTEST_SKIP() << "needs root: mounts a small file system";
    const std::string disk = root_() + "/disk";
    ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m,nr_inodes=64") != 0)
        GTEST_SKIP() << "a small file system cannot be mounted here: " << std::strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    ASSERT_EQ(::mkdir((disk + "/a").c_str(), 0755), 0);

    TestFactory factory(root_(), 0xC);
    KJFileHeader h = MakeHeader(0100644, 4, 1600000000);
    h.h_nlink = 2;
    h.h_inodeLow = 4711;
    h.h_dev = 9;
    h.h_uid = ::geteuid();
    h.h_gid = ::getegid();
    factory.name(disk + "/a/first");
    {
        FsRestoreFile first(&h, &factory);
        ASSERT_EQ(first.openObject(), 1);
        ASSERT_EQ(first.writeData(const_cast<char*>("data"), 4), 1);
        ASSERT_EQ(first.closeObject(), 1);
    }
    // Every inode of the file system taken.
    ASSERT_EQ(::mkdir((disk + "/fill").c_str(), 0755), 0);
    for (int i = 0;; ++i) {
        const int fd = ::open((disk + "/fill/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
            ASSERT_EQ(errno, ENOSPC);
            break;
        }
        ::close(fd);
    }

    factory.setErrCode(0);
    factory.name(disk + "/b/second");
    {
        FsRestoreFile second(&h, &factory);
        EXPECT_EQ(second.openObject(), 0);
        EXPECT_EQ(factory.getErrCode(), 0x17000046u);
    }
    factory.setErrCode(0);
    factory.name(disk + "/c/own");
    KJFileHeader plain = MakeHeader(0100644, 4, 1600000000);
    {
        FsRestoreFile own(&plain, &factory);
        EXPECT_EQ(own.openObject(), 0);
        EXPECT_EQ(factory.getErrCode(), 0x17000017u);
    }
    EXPECT_EQ(ReadFile(disk + "/a/first"), "data");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ItemSteps,
    ::testing::Values(StepCase{"special_keeps_what_stands_without_node_creation", false, keepWhatStands},
                      StepCase{"special_reuses_a_device_of_another_number", true, reuseDeviceOfAnotherNumber},
                      StepCase{"file_full_disk_at_create_fails_the_item", false, fullDiskAtCreate},
                      StepCase{"file_failed_post_open_runs_its_close", false, failedPostOpenCloses},
                      StepCase{"file_close_failure_sets_0x17000014", false, closeFailureCode},
                      StepCase{"writer_sparse_failure_texts", false, sparseWriteTexts},
                      StepCase{"owner_fchown_tolerated_when_readable", false, fchownToleratedWhenReadable}),
    [](const auto& info) { return info.param.label; });

}  // namespace
