// The restore-to-VM library on its own: where it may be loaded from, how its
// object takes a disk image and gives it back, and what a hostile guest or a
// second job cannot make it do. Whole jobs are in e2e/test_vm_restore_jobs.cpp.
#include "harness/DiskImages.h"
#include "harness/SessionHarness.h"

#include "common/FsrRecords.h"
#include "common/KJFileHeader.h"
#include "platform/volumes/VSAgentlessRestoreToVM.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

using namespace fsrtest;

namespace {

void writeText(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The library of the build, as the engine loads it.
VSAgentlessCreateFn createEntry()
{
    std::string why;
    const std::string path = ZbVSAgentlessLibraryPath(why);
    if (path.empty())
        return nullptr;
    void* handle = dlopen(path.c_str(), RTLD_LAZY);
    return handle ? reinterpret_cast<VSAgentlessCreateFn>(dlsym(handle, kVSAgentlessCreateEntry)) : nullptr;
}

std::unique_ptr<VSAgentlessRestoreToVM> makeObject()
{
    VSAgentlessCreateFn create = createEntry();
    VSAgentlessRestoreToVM* made = nullptr;
    if (create)
        create(&made);
    return std::unique_ptr<VSAgentlessRestoreToVM>(made);
}

// A job set up as the session does it, in a child process that will end
// without releasing anything.
bool setUpWithoutEnd(long long jobId)
{
    FSRInitData init = MakeInitData(jobId);
    FSRInitDataVer2 init2;
    FSRSetParams params;
    VSAgentlessRestoreToVM* vm = nullptr;
    createEntry()(&vm);
    return vm && vm->initialize(&init, &init2, &params, nullptr, nullptr, "c") && vm->createFolders();
}

KJFileHeader fileHeader(const char* name, mode_t mode, uint64_t mtime)
{
    KJFileHeader h;
    h.h_mode = mode;
    h.h_uid = 0;
    h.h_gid = 0;
    h.h_mtime = mtime;
    h.h_atime = static_cast<uint32_t>(mtime);
    h.h_nlink = 1;
    std::strncpy(h.h_filename, name, sizeof h.h_filename - 1);
    return h;
}

// One job of the library: its task options, records and object.
class VmJob {
public:
    VmJob(TestEnvironment& env, long long jobId, const nlohmann::json& restoreToVM) : m_init(MakeInitData(jobId))
    {
        env.taskOptions(jobId, {{"jobOption", {{"vmAgentless", true}, {"restoreToVM", restoreToVM}}}});
        m_params.options = 0x4;
        object = makeObject();
    }
    ~VmJob()
    {
        object.reset();
        std::free(m_params.destPath);
    }
    bool initialize() { return object && object->initialize(&m_init, &m_init2, &m_params, nullptr, nullptr, "c"); }
    bool prepare()
    {
        return initialize() && object->setJobOptions(EvRstTask(m_init.jobId).getJobOption()) &&
               object->createFolders();
    }
    std::string staging() const { return m_params.destPath ? m_params.destPath : ""; }
    uint64_t options() const { return m_params.options; }

    std::unique_ptr<VSAgentlessRestoreToVM> object;

private:
    FSRInitData m_init;
    FSRInitDataVer2 m_init2;
    FSRSetParams m_params;
};

class VSAgentless : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string skip = DiskImageSkipReason();
        if (!skip.empty())
            GTEST_SKIP() << skip;
        ASSERT_NE(createEntry(), nullptr) << "libZBVSAgentless.so not built beside the engine";
    }
    std::string agentJobs() const { return env.dir().path() + "/agent/vmrestore"; }
    size_t jobFolders() const
    {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(agentJobs()))
            n += e.path().filename().string().rfind("job-", 0) == 0;
        return n;
    }

    TestEnvironment env;
    TempDir work;
    DiskGuard guardWork{work.path()};
    DiskGuard guardAgent{env.dir().path()};
};

}  // namespace

// The library is loaded only from a file that no one but root can change.
TEST(VSAgentlessLibrary, LoadsOnlyFromATrustedPath)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // Beside the test program: /tmp itself may be written by anyone.
    std::string where = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/trust.XXXXXX";
    ASSERT_NE(::mkdtemp(where.data()), nullptr);
    struct Dir {
        std::string p;
        std::string sub(const std::string& n) const { return p + "/" + n; }
        ~Dir() { std::filesystem::remove_all(p); }
    } dir{where};
    ::chmod(dir.p.c_str(), 0755);
    const std::string lib = dir.sub("lib.so");
    writeText(lib, "x", 0755);
    const std::string openDir = dir.sub("open");
    ::mkdir(openDir.c_str(), 0777);
    ::chmod(openDir.c_str(), 0777);
    writeText(openDir + "/lib.so", "x", 0755);
    writeText(dir.sub("groupwritable.so"), "x", 0775);
    ::symlink(lib.c_str(), dir.sub("link.so").c_str());
    struct Case {
        std::string path;
        bool trusted;
        const char* why;
    } cases[] = {
        {lib, true, ""},
        {"lib.so", false, "not an absolute path"},
        {dir.sub("groupwritable.so"), false, "can be written by others than root"},
        {openDir + "/lib.so", false, "can be written by others than root"},
        // Root's own link in root's own directory leads where only root decides.
        {dir.sub("link.so"), true, ""},
        {dir.sub("missing.so"), false, "No such file or directory"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(ZbTrustedLoadPath(c.path, why), c.trusted) << c.path;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.path << ": " << why;
    }
    TestEnvironment env;
    env.setting("VSAgentless", "sLibrary", dir.sub("groupwritable.so"));
    std::string why;
    EXPECT_EQ(ZbVSAgentlessLibraryPath(why), "");
    env.setting("VSAgentless", "sLibrary", "libZBVSAgentless.so");
    EXPECT_EQ(ZbVSAgentlessLibraryPath(why), "");
    EXPECT_NE(why.find("not an absolute path"), std::string::npos) << why;
}

// What is not a plain image of its own is refused before anything is
// attached or mounted; a device node or a FIFO at the name is never even
// opened (a watchdog would arm, a tape rewind on close).
TEST_F(VSAgentless, ImagesThatAreNotPlainFilesAreRefused)
{
    const std::string image = work.sub("disk.img");
    ASSERT_TRUE(MakeExt4Image(image, 8));
    ASSERT_EQ(::symlink(image.c_str(), work.sub("link.img").c_str()), 0);
    ASSERT_EQ(::mknod(work.sub("node.img").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(::mkfifo(work.sub("fifo.img").c_str(), 0600), 0);
    const std::string partitioned = work.sub("part.img");
    ASSERT_TRUE(MakePartitionedImage(partitioned, 12));
    // Every open of the node or the FIFO shows here; a look by O_PATH does not.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, work.sub("node.img").c_str(), IN_OPEN | IN_CLOSE_WRITE), 0);
    ASSERT_GE(::inotify_add_watch(watch, work.sub("fifo.img").c_str(), IN_OPEN | IN_CLOSE_WRITE), 0);
    struct Case {
        nlohmann::json disk;
        const char* why;
    } cases[] = {
        {{{"image", work.sub("link.img")}}, "is a symbolic link"},
        {{{"image", work.sub("node.img")}}, "is not a regular file"},
        {{{"image", work.sub("fifo.img")}}, "is not a regular file"},
        {{{"image", work.sub("missing.img")}}, "cannot open the image"},
        {{{"image", partitioned}, {"partition", 3}}, "has no partition 3"},
        // The job's record holds the name: a line of its own would forge it.
        {{{"image", work.sub("a\nstart=1.img")}}, "holds a control character"},
        {{{"partition", 1}}, "names no image"},
        {"disk.img", "is not an object"},
    };
    long long jobId = 700;
    for (const Case& c : cases) {
        VmJob job(env, ++jobId, c.disk);
        EXPECT_FALSE(job.initialize()) << c.disk.dump();
        EXPECT_NE(job.object->lastError().find(c.why), std::string::npos) << job.object->lastError();
        EXPECT_TRUE(DiskGuard::MountsBelow(env.dir().path()).empty()) << c.disk.dump();
        EXPECT_TRUE(DiskGuard::LoopsBelow(work.path()).empty()) << c.disk.dump();
    }
    char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "the device node or the FIFO was opened";
    ::close(watch);
}

// One job holds an image at a time; the image is free again once the job
// has ended, and nothing of the job is left mounted or attached.
TEST_F(VSAgentless, ASecondJobOnTheSameImageIsRefused)
{
    const std::string image = work.sub("disk.img");
    ASSERT_TRUE(MakeExt4Image(image, 8));
    auto first = std::make_unique<VmJob>(env, 801, nlohmann::json{{"image", image}});
    ASSERT_TRUE(first->prepare()) << first->object->lastError();
    EXPECT_EQ(DiskGuard::MountsBelow(env.dir().path()).size(), 1u);
    EXPECT_EQ(first->options() & 0x8, 0x8u);
    EXPECT_EQ(first->staging().rfind(agentJobs() + "/job-801-", 0), 0u) << first->staging();
    {
        VmJob second(env, 802, {{"image", image}});
        EXPECT_FALSE(second.initialize());
        EXPECT_NE(second.object->lastError().find("in use by another job"), std::string::npos)
            << second.object->lastError();
    }
    first.reset();
    EXPECT_TRUE(DiskGuard::MountsBelow(env.dir().path()).empty());
    EXPECT_TRUE(DiskGuard::LoopsBelow(work.path()).empty());
    EXPECT_EQ(jobFolders(), 0u);
    VmJob third(env, 803, {{"image", image}});
    EXPECT_TRUE(third.prepare()) << third.object->lastError();
}

// A job whose process died with the guest mounted leaves its record: the
// next job unmounts that guest, detaches its loop device and goes on.
TEST_F(VSAgentless, TheMountOfADeadJobIsCleanedByTheNext)
{
    const std::string image = work.sub("disk.img");
    ASSERT_TRUE(MakeExt4Image(image, 8));
    env.taskOptions(901, {{"jobOption", {{"vmAgentless", true}, {"restoreToVM", {{"image", image}}}}}});
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The session's process ends without a word: nothing is released.
        ::_exit(setUpWithoutEnd(901) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(DiskGuard::MountsBelow(env.dir().path()).size(), 1u);
    ASSERT_EQ(jobFolders(), 1u);

    {
        VmJob next(env, 902, {{"image", image}});
        ASSERT_TRUE(next.prepare()) << next.object->lastError();
        const auto mounts = DiskGuard::MountsBelow(env.dir().path());
        ASSERT_EQ(mounts.size(), 1u);
        EXPECT_NE(mounts[0].find("/job-902-"), std::string::npos) << mounts[0];
        EXPECT_EQ(jobFolders(), 1u);
    }
    EXPECT_TRUE(DiskGuard::MountsBelow(env.dir().path()).empty());
    EXPECT_TRUE(DiskGuard::LoopsBelow(work.path()).empty());
    EXPECT_EQ(jobFolders(), 0u);
    EXPECT_TRUE(ImageIsClean(image));
}

// A job is alive while its record is held, whatever became of the process
// its folder names: a process of the job that outlived it (here a fork that
// kept the record open) keeps the guest from the next job's cleaning, and
// once that is gone too, the next job cleans it.
TEST_F(VSAgentless, AJobWhoseRecordIsHeldIsNotCleaned)
{
    const std::string image = work.sub("held.img");
    const std::string other = work.sub("other.img");
    ASSERT_TRUE(MakeExt4Image(image, 8));
    ASSERT_TRUE(MakeExt4Image(other, 8));
    env.taskOptions(911, {{"jobOption", {{"vmAgentless", true}, {"restoreToVM", {{"image", image}}}}}});
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!setUpWithoutEnd(911))
            ::_exit(1);
        if (::fork() == 0) {
            // Its own copy of the hold end would keep it waiting for ever.
            ::close(hold[1]);
            ::close(ready[0]);
            const char y = 'y';
            (void)!::write(ready[1], &y, 1);
            char c;
            (void)!::read(hold[0], &c, 1);
            ::_exit(0);
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    char y = 0;
    ASSERT_EQ(::read(ready[0], &y, 1), 1);
    ::close(ready[0]);
    const std::string record = agentJobs() + "/job-911-" + std::to_string(child) + "/record";
    ASSERT_TRUE(std::filesystem::exists(record));

    {
        VmJob next(env, 912, {{"image", other}});
        ASSERT_TRUE(next.prepare()) << next.object->lastError();
        EXPECT_EQ(jobFolders(), 2u);
        EXPECT_EQ(DiskGuard::MountsBelow(env.dir().path()).size(), 2u);
    }
    EXPECT_TRUE(std::filesystem::exists(record));
    EXPECT_EQ(DiskGuard::MountsBelow(env.dir().path()).size(), 1u);

    // The last holder goes; its lock goes with it.
    ::close(hold[1]);
    const int fd = ::open(record.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    bool free = false;
    for (int i = 0; i < 500 && !free; ++i) {
        free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
        if (!free)
            ::usleep(10000);
    }
    ::close(fd);
    ASSERT_TRUE(free) << "the record is still held";
    {
        VmJob third(env, 913, {{"image", other}});
        ASSERT_TRUE(third.prepare()) << third.object->lastError();
        EXPECT_EQ(jobFolders(), 1u);
    }
    EXPECT_TRUE(DiskGuard::MountsBelow(env.dir().path()).empty());
    EXPECT_TRUE(DiskGuard::LoopsBelow(work.path()).empty());
    EXPECT_EQ(jobFolders(), 0u);
    EXPECT_TRUE(ImageIsClean(image));
}

// Links in a guest are never followed: a directory on the way that is a
// link out of the guest fails the item, and a link standing at an item's
// own name is replaced, not written through.
TEST_F(VSAgentless, LinksInTheGuestAreNotFollowed)
{
    const std::string outside = work.sub("outside");
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    writeText(outside + "/victim", "untouched\n");
    const std::string tree = work.sub("guest");
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (tree + "/abs").c_str()), 0);
    ASSERT_EQ(::symlink("../../../../../../../../..", (tree + "/up").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/victim").c_str(), (tree + "/victim").c_str()), 0);
    const std::string image = work.sub("disk.img");
    ASSERT_TRUE(MakeExt4Image(image, 8, tree));

    VmJob job(env, 950, {{"image", image}});
    ASSERT_TRUE(job.prepare()) << job.object->lastError();
    const std::string staging = job.staging();
    struct Case {
        const char* path;
        bool handed;
    } cases[] = {
        {"/abs/victim", false},
        {"/up/victim", false},
        {"/victim", true},
    };
    for (const Case& c : cases) {
        const std::string staged = staging + c.path;
        std::filesystem::create_directories(std::filesystem::path(staged).parent_path());
        writeText(staged, "from the backup\n");
        std::string text;
        bool skipped = true, noSpace = true;
        const int done = job.object->restoreFile(staged.c_str(), 16, 16, fileHeader(c.path, S_IFREG | 0640, 2000000000),
                                                 text, skipped, noSpace);
        EXPECT_EQ(done != 0, c.handed) << c.path << ": " << text;
        EXPECT_FALSE(skipped) << c.path;
        EXPECT_FALSE(noSpace) << c.path;
    }
    EXPECT_EQ(readText(outside + "/victim"), "untouched\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), std::filesystem::directory_iterator()), 1);
    job.object.reset();

    ImageView view(image, work.sub("view"));
    ASSERT_TRUE(view.ok());
    struct stat st;
    ASSERT_EQ(::lstat((view.path() + "/victim").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(readText(view.path() + "/victim"), "from the backup\n");
    ASSERT_EQ(::lstat((view.path() + "/abs").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}
