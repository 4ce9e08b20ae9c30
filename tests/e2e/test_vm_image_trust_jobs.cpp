// Whole restores into a virtual machine's disk image through `fsrestore run`,
// against what a local user, another program or a damaged image can put in
// root's way: an image of the user's, an image reached through the user's
// link, an image a hypervisor holds with byte-range locks, a file system
// whose check fails, an image name that would forge the job's record, and a
// second job while the first is stopped. Nothing root does not trust is
// mounted or written; the images come out byte for byte as they were.
#include "harness/DiskImages.h"
#include "harness/FileProbes.h"
#include "harness/ThrowawayUser.h"
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

using namespace fsrtest;
using nlohmann::json;

namespace {

class VmImageJobs : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string skip = DiskImageSkipReason();
        if (!skip.empty())
            GTEST_SKIP() << skip;
        m_user = std::make_unique<ThrowawayUser>("Ow4s-the-Image");
        ASSERT_TRUE(m_user->ok()) << m_user->error();
        m_wp = std::make_unique<Workplace>();
        images = m_wp->root() + "/images";
        ASSERT_EQ(::mkdir(images.c_str(), 0755), 0);
        Spit(m_wp->src() + "/notes.txt", "notes\n");
        Spit(m_wp->src() + "/docs/letter.txt", "dear\n");
        m_wp->backup(1, {m_wp->src()});
        m_guard = std::make_unique<DiskGuard>(m_wp->root());
    }
    void TearDown() override
    {
        m_guard.reset();
        m_wp.reset();
        m_user.reset();
    }

    std::string agentJobs() const { return m_wp->base() + "/agent/vmrestore"; }
    json vmJob(long long jobId, const std::string& image)
    {
        json doc = m_wp->jobDoc(jobId, {1});
        doc.erase("destination");
        doc["restoreToVM"] = {{"image", image}};
        return doc;
    }
    ProgramResult run(const json& doc, const std::string& name = "job.json")
    {
        return RunProgram("fsrestore", {"run", m_wp->writeJob(doc, name)}, m_wp->settings());
    }
    void giveToUser(const std::string& path)
    {
        ASSERT_EQ(::lchown(path.c_str(), m_user->uid(), m_user->gid()), 0) << path;
    }
    // Nothing of a job is left: no mount, no loop device, no folder.
    void expectReleased()
    {
        EXPECT_EQ(DiskGuard::MountsBelow(m_wp->root()), std::vector<std::string>{});
        EXPECT_EQ(DiskGuard::LoopsBelow(m_wp->root()), std::vector<std::string>{});
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(agentJobs(), ec))
            ADD_FAILURE() << "left behind: " << e.path();
    }
    // The job's items, read from the image.
    void expectRestoredInto(const std::string& image, const std::string& at = "/src")
    {
        ImageView view(image, m_wp->root() + "/view");
        ASSERT_TRUE(view.ok());
        EXPECT_EQ(Slurp(view.path() + at + "/notes.txt"), "notes\n");
        EXPECT_EQ(Slurp(view.path() + at + "/docs/letter.txt"), "dear\n");
    }

    std::unique_ptr<ThrowawayUser> m_user;
    std::unique_ptr<Workplace> m_wp;
    std::unique_ptr<DiskGuard> m_guard;
    std::string images;
};

}  // namespace

// Root writes only into an image that root (or the account a setting names)
// owns and that no one else can change, reached from "/" through nothing
// another user owns: the user's own image, one beside root's that the user
// owns, and root's image reached through the user's directory or link are
// refused before anything is attached, and come out unchanged.
TEST_F(VmImageJobs, OnlyImagesRootMayTrustAreOpened)
{
    const std::string roots = images + "/root.img";
    ASSERT_TRUE(MakeExt4Image(roots, 8));
    const std::string home = m_wp->root() + "/home-u";
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    giveToUser(home);
    const std::string usersOwn = home + "/mine.img";
    ASSERT_TRUE(MakeExt4Image(usersOwn, 8));
    ASSERT_EQ(::chmod(usersOwn.c_str(), 0644), 0);
    giveToUser(usersOwn);
    const std::string besideRoots = images + "/users.img";
    ASSERT_TRUE(MakeExt4Image(besideRoots, 8));
    giveToUser(besideRoots);
    const std::string groupWritable = images + "/shared.img";
    ASSERT_TRUE(MakeExt4Image(groupWritable, 8));
    ASSERT_EQ(::chmod(groupWritable.c_str(), 0664), 0);
    // The user's link to root's images, in the user's directory and in one
    // of root's.
    ASSERT_EQ(::symlink(images.c_str(), (home + "/link").c_str()), 0);
    giveToUser(home + "/link");
    const std::string pub = m_wp->root() + "/pub";
    ASSERT_EQ(::mkdir(pub.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(images.c_str(), (pub + "/link").c_str()), 0);
    giveToUser(pub + "/link");

    struct Case {
        const char* label;
        std::string image;
        std::string reason;
    } cases[] = {
        {"the user's image in the user's directory", usersOwn, "the directory [" + home + "] does not belong to root"},
        {"the user's image beside root's", besideRoots, "the image [" + besideRoots + "] does not belong to root"},
        {"root's image that its group can write", groupWritable,
         "the image [" + groupWritable + "] can be written by its group or by others"},
        {"root's image through the user's directory", home + "/link/root.img",
         "the directory [" + home + "] does not belong to root"},
        {"root's image through the user's link", pub + "/link/root.img",
         "the link [" + pub + "/link] does not belong to root"},
    };
    long long jobId = 4800;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string before = Slurp(c.image);
        const std::string rootsBefore = Slurp(roots);
        const ProgramResult r = run(vmJob(++jobId, c.image));
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.reason), std::string::npos) << r.out << r.err;
        expectReleased();
        EXPECT_TRUE(Slurp(c.image) == before) << "the image was changed";
        EXPECT_TRUE(Slurp(roots) == rootsBefore) << "root's image was changed";
    }

    // The account a setting names is trusted as root is: its image beside
    // root's is restored into.
    Spit(m_wp->settings(), Slurp(m_wp->settings()) + "[VSAgentless]\nsImageOwner=" + m_user->name() + "\n");
    const ProgramResult r = run(vmJob(++jobId, besideRoots));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expectReleased();
    expectRestoredInto(besideRoots);
}

// A running virtual machine holds its disk with byte-range locks, which an
// flock does not meet: an image another process holds one byte of, with a
// POSIX or an open-file-description lock, is busy; once the lock is gone,
// the same job restores into it.
TEST_F(VmImageJobs, AnImageWithAByteRangeLockIsBusy)
{
    const std::string image = images + "/running.img";
    ASSERT_TRUE(MakeExt4Image(image, 8));
    const std::string before = Slurp(image);
    long long jobId = 4820;
    for (const int command : {F_SETLK, F_OFD_SETLK}) {
        SCOPED_TRACE(command == F_SETLK ? "a POSIX lock" : "an OFD lock");
        // A process of its own, as a hypervisor is; it holds the lock until
        // its pipe closes.
        int ready[2], release[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(release), 0);
        const pid_t holder = ::fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            // Its own copy of the release end would keep its read waiting.
            ::close(release[1]);
            ::close(ready[0]);
            const int fd = ::open(image.c_str(), O_RDONLY);
            struct flock one {};
            one.l_type = F_RDLCK;
            one.l_whence = SEEK_SET;
            one.l_start = 100;
            one.l_len = 1;
            const char ok = fd >= 0 && ::fcntl(fd, command, &one) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            char c;
            (void)!::read(release[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char ok = 0;
        ASSERT_EQ(::read(ready[0], &ok, 1), 1);
        ASSERT_EQ(ok, 'y');
        const ProgramResult r = run(vmJob(++jobId, image));
        ::close(release[1]);
        ::close(ready[0]);
        int status = 0;
        ::waitpid(holder, &status, 0);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("the image [" + image + "] is in use: another program holds a lock on it"),
                  std::string::npos)
            << r.out << r.err;
        expectReleased();
        EXPECT_TRUE(Slurp(image) == before) << "the image was changed";
    }
    const ProgramResult r = run(vmJob(++jobId, image));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expectRestoredInto(image);
}

// An ext4 file system whose root directory has a wrong link count: the
// kernel mounts it, but its check fails, so the job refuses it with the
// check's finding; nothing is mounted and its bytes stay as they were.
TEST_F(VmImageJobs, AFileSystemThatFailsItsCheckIsNotMounted)
{
    const std::string image = images + "/damaged.img";
    ASSERT_TRUE(MakeExt4Image(image, 8));
    std::string out;
    ASSERT_EQ(RunTool({"debugfs", "-w", "-R", "sif <2> links_count 7", image}, &out), 0) << out;
    const std::string before = Slurp(image);

    const ProgramResult r = run(vmJob(4840, image));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("the ext4 file system of the image [" + image +
                                   "] did not pass its check: Inode 2 ref count is 7, should be 3."),
              std::string::npos)
        << r.out << r.err;
    expectReleased();
    EXPECT_TRUE(Slurp(image) == before) << "the image was changed";
    // What the check refused is what the kernel would have taken.
    ImageView view(image, m_wp->root() + "/view");
    EXPECT_TRUE(view.ok());
}

// The other file systems a guest may hold pass their own checks when
// whole, and are restored into.
TEST_F(VmImageJobs, XfsAndBtrfsGuestsAreCheckedByTheirOwnTools)
{
    struct Case {
        const char* type;
        const char* mkfs;
        unsigned megabytes;
    } cases[] = {{"xfs", "mkfs.xfs", 300}, {"btrfs", "mkfs.btrfs", 120}};
    long long jobId = 4850;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        std::string out;
        if (RunTool({"sh", "-c", std::string("command -v ") + c.mkfs}, &out) != 0) {
            ADD_FAILURE() << c.mkfs << " is missing (scripts/install-deps.sh installs it)";
            continue;
        }
        const std::string image = images + "/" + c.type + ".img";
        ASSERT_EQ(RunTool({"truncate", "-s", std::to_string(c.megabytes) + "M", image}), 0);
        ASSERT_EQ(RunTool({c.mkfs, "-q", "-f", image}, &out), 0) << out;
        const ProgramResult r = run(vmJob(++jobId, image));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        expectReleased();
    }
}

// The job file refuses an image name with a control character (the
// engine's records hold it) and a guest path whose key lies under no source
// path: exit 2, naming the field and the key; no session runs.
TEST_F(VmImageJobs, TheJobFileRefusesNamesThatCannotServe)
{
    const std::string image = images + "/disk.img";
    ASSERT_TRUE(MakeExt4Image(image, 8));
    struct Case {
        const char* label;
        json restoreToVM;
        std::string reason;
    } cases[] = {
        {"a newline in the image name", {{"image", images + "/a\nstart=1.img"}},
         "\"restoreToVM.image\": the image name [" + images + "/a\\nstart=1.img] holds a control character"},
        {"a tab in the image name", {{"image", images + "/a\tb.img"}}, "holds a control character"},
        {"a key under no source path", {{"image", image}, {"guestPaths", {{"/elsewhere/data", "/srv"}}}},
         "\"restoreToVM.guestPaths\" names \"/elsewhere/data\", which lies under no source path"},
        {"a key that climbs out", {{"image", image}, {"guestPaths", {{m_wp->src() + "/../x", "/srv"}}}},
         "\"restoreToVM.guestPaths\" must map absolute paths without \"..\""},
    };
    long long jobId = 4860;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        json doc = vmJob(++jobId, image);
        doc["restoreToVM"] = c.restoreToVM;
        const ProgramResult r = run(doc);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        expectReleased();
    }
}

// The keys of "guestPaths" are backed-up paths, as "sourcePaths" names them:
// the README's own example, the source "/home/alice" at strip level 1 and
// the key "/home/alice", puts alice's files below /srv/alice in the guest.
TEST_F(VmImageJobs, GuestPathKeysAreBackedUpPaths)
{
    const std::string alice = m_wp->root() + "/home/alice";
    Spit(alice + "/notes.txt", "notes\n");
    Spit(alice + "/docs/letter.txt", "dear\n");
    m_wp->backup(2, {alice});
    const std::string image = images + "/disk.img";
    ASSERT_TRUE(MakeExt4Image(image, 8));

    json doc = vmJob(4870, image);
    doc["archives"] = json::array({{{"id", 2}}});
    // Every component but "alice" is stripped, as "/home" is in the example.
    doc["sourcePaths"] = json::array({{{"path", alice}, {"stripLevel", PathComponents(alice) - 1}}});
    doc["restoreToVM"]["guestPaths"] = {{alice, "/srv/alice"}};
    const ProgramResult r = run(doc);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expectReleased();
    expectRestoredInto(image, "/srv/alice");
    ImageView view(image, m_wp->root() + "/view2");
    ASSERT_TRUE(view.ok());
    EXPECT_FALSE(std::filesystem::exists(view.path() + "/alice"));
}

// A job stopped (SIGSTOP) with its guest mounted is alive: its record is
// held, so a second job into another image leaves its folder and mount
// alone, and the first job, let go on, ends well.
TEST_F(VmImageJobs, AStoppedJobKeepsItsGuestWhileASecondRuns)
{
    Spit(m_wp->src() + "/big.bin", RandomText(24 * 1024 * 1024, 3));
    m_wp->backup(3, {m_wp->src()});
    const std::string first = images + "/first.img";
    const std::string second = images + "/second.img";
    ASSERT_TRUE(MakeExt4Image(first, 64));
    ASSERT_TRUE(MakeExt4Image(second, 64));

    json doc = vmJob(4880, first);
    doc["archives"] = json::array({{{"id", 3}}});
    Program running("fsrestore", {"run", m_wp->writeJob(doc, "first.json")}, m_wp->settings());
    // The session's process, from its folder's name, once the guest is
    // mounted.
    std::string folder;
    ASSERT_TRUE(WaitFor(
        [&] {
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(agentJobs(), ec))
                if (!DiskGuard::MountsBelow(e.path().string()).empty())
                    folder = e.path().string();
            return !folder.empty();
        },
        std::chrono::seconds(60)))
        << running.errSoFar();
    const pid_t session = static_cast<pid_t>(std::stol(folder.substr(folder.rfind('-') + 1)));
    ASSERT_EQ(::kill(session, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{session};
    ASSERT_EQ(DiskGuard::MountsBelow(folder).size(), 1u) << "the first job ended before it was stopped";

    json next = vmJob(4881, second);
    const ProgramResult r = run(next, "second.json");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(std::filesystem::exists(folder + "/record"));
    EXPECT_EQ(DiskGuard::MountsBelow(folder).size(), 1u);

    ASSERT_EQ(::kill(session, SIGCONT), 0);
    const ProgramResult done = running.wait();
    EXPECT_EQ(done.status, 0) << done.out << done.err;
    expectReleased();
    expectRestoredInto(first);
    expectRestoredInto(second);
}
