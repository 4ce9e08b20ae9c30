// Share auto-mount: the mount command the manager builds, mounts and
// unmounts through a recording mount program, and whole jobs to and from
// shares. Cases that mount run in a copy of the test program inside a
// mount namespace of its own, so nothing they mount is seen outside.
#include "control/FqnRestoreUNIX.h"
#include "e2e/E2EHarness.h"
#include "harness/ThrowawayUser.h"
#include "factory/ZbMntTab.h"
#include "platform/store/ArchiveStore.h"
#include "platform/volumes/FileShareAutoMount.h"
#include "platform/records/ZBPlatformInfo.h"
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

// Checks automatic mounting of network shares from three sides: the texts and options a manager
// accepts, the mounts it makes, and whole jobs that restore to shares. The first group calls the
// manager or the restore companion directly and mounts nothing. The fixture then starts the
// running test again as a child in a private mount namespace, and the child's m_child flag decides
// whether a test body goes on. There a shell script takes the place of the mount program, records
// what it was given and bind-mounts a temporary directory, so a test can inspect both the call and
// the files that arrive. Shares have to be registered before the script is installed, and the
// settings have to name the script before a manager or job mounts through it.
extern char** environ;

using namespace fsrtest;

namespace {

// Set only in the child's environment. It is what stops the child from starting another child of
// its own.
const char kInNamespace[] = "FSR_TEST_IN_MOUNT_NAMESPACE";

bool isMounted(const std::string& point)
{
    std::vector<ZbMntTab::Entry> table;
    // A table that cannot be read counts as not mounted.
    if (!ZbMntTab::readSystemTable(table))
        return false;
    // The comparison is on the exact text, so the caller passes the mount point as the table
    // writes it, without a trailing slash.
    return std::any_of(table.begin(), table.end(), [&](const ZbMntTab::Entry& e) { return e.mountPoint == point; });
}

// Runs the current test again in a child program that first enters a
// mount namespace of its own; true when this process is that child (the
// caller then runs the test body), false after the parent checked the
// child's result.
bool InOwnMountNamespace()
{
    // The child branch. A new namespace starts with copies of the parent's mounts, which may still
    // propagate changes back, so the whole tree is made private before anything is mounted. If
    // either call fails, the recorded failure makes the child exit with a nonzero status, which
    // the parent then reports.
    if (std::getenv(kInNamespace) != nullptr) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ADD_FAILURE() << "no mount namespace: " << std::strerror(errno);
            return false;
        }
        return true;
    }
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Suite and name together select exactly the test that is running now, so the child comes back
    // to the same call and takes the branch above.
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const std::string self = TestProgramPath();
    std::string out;
    // The child runs this one test whatever sharding the parent was given.
    const int status = RunWithInput({self, filter}, "", &out,
                                    {std::string(kInNamespace) + "=1", "GTEST_TOTAL_SHARDS=1", "GTEST_SHARD_INDEX=0"});
    EXPECT_EQ(status, 0) << out;
    // The exit status alone is not enough: a run whose filter matches no test also ends with 0.
    // The summary line shows that one test really ran and passed. The child's output is attached
    // so that its failures can be read in the parent.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return false;
}

// A mount program for the tests: records its arguments and the mode and
// owner of the credentials file, then bind-mounts the local directory that
// stands for the share; unknown shares fail as mount(8) would.
class FakeMountProgram {
public:
    // The records go directly into this directory and the script into bin below it. The mode is
    // set explicitly because the umask would otherwise take part in it.
    explicit FakeMountProgram(const std::string& dir) : m_dir(dir)
    {
        std::filesystem::create_directories(m_dir + "/bin");
        ::chmod((m_dir + "/bin").c_str(), 0755);
    }
    // Takes effect at the next install(), which writes the pairs known by then into the script.
    // Name and directory end up inside single quotes there, so neither may contain one.
    void share(const std::string& name, const std::string& local) { m_shares.emplace_back(name, local); }
    std::string install()
    {
        // The script relies on the argument order -t TYPE -o OPTIONS SHARE POINT, so $4 is the
        // option list, $5 the share and $6 the mount point. It empties the argument record first,
        // so the record describes the latest call only. The credentials file has to be copied
        // while the script runs, since it is expected to be gone after the mount. From
        // "nosuid,credentials=/c" the tr and sed steps extract "/c".
        std::string s = "#!/bin/sh\n"
                        "rec=" + m_dir + "/record\n"
                        ": > \"$rec.argv\"\n"
                        "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$rec.argv\"; done\n"
                        "cred=$(printf '%s' \"$4\" | tr ',' '\\n' | sed -n 's/^credentials=//p')\n"
                        "if [ -n \"$cred\" ]; then stat -c '%a %u' \"$cred\" > \"$rec.cred\"; "
                        "cat \"$cred\" > \"$rec.credtext\"; fi\n"
                        "case \"$5\" in\n";
        // Each share becomes one case branch. The exec hands the exit status of the real mount
        // straight to the caller, and the absolute path keeps this script, itself called mount,
        // from being found instead.
        for (const auto& [name, local] : m_shares)
            s += "  '" + name + "') exec /bin/mount --bind '" + local + "' \"$6\" ;;\n";
        // Reached only when no branch matched, because a matching branch has replaced the shell by
        // then.
        s += "esac\nexit 32\n";
        const std::string path = m_dir + "/bin/mount";
        // Written first, then given to root with mode 0755. The manager refuses a program that
        // group or others may write, as a test below shows by loosening this mode.
        Spit(path, s);
        ::chown(path.c_str(), 0, 0);
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::vector<std::string> argv() const
    {
        // One argument per line, in order and without the program name, since the script records
        // "$@". An argument that contained a newline would come back as two entries.
        std::vector<std::string> out;
        std::istringstream in(Slurp(m_dir + "/record.argv"));
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    // Mode and owner id as stat prints them, for example "600 0" and a newline.
    std::string cred() const { return Slurp(m_dir + "/record.cred"); }
    std::string credText() const { return Slurp(m_dir + "/record.credtext"); }

private:
    std::string m_dir;
    std::vector<std::pair<std::string, std::string>> m_shares;
};

void allowSharesHere(TestEnvironment& env, const std::string& program, const std::string& dir)
{
    // Uses the layout of /proc/filesystems, so cifs and nfs count as available whatever the
    // running kernel supports.
    Spit(dir + "/filesystems", "nodev\tcifs\nnodev\tnfs\n");
    env.setting("AutoMount", "sMountProgram", program);
    env.setting("AutoMount", "sFilesystems", dir + "/filesystems");
}

// ---- what needs no mount --------------------------------------------------

TEST(ShareAutoMount, DestinationModeByTheDestinationsForm)
{
    struct Case {
        const char* dest;
        uint64_t options;
        bool share;
    } cases[] = {
        {"C:", 0x8, false},
        {"c:\\restore", 0x8, false},
        {"C:restore", 0x8, false},  // not a drive path, but no share either
        {"//host/share/dir", 0x8, true},
        {"\\\\host\\share\\dir", 0x8, true},
        {"//host/share", 0x8, true},
        {"//host", 0x8, false},
        {"nfshost:/export/dir", 0x8, true},
        {"/local/dir", 0x8, false},
        {"//host/share/dir", 0, false},
    };
    // Each case gets a new companion, so the answer for one destination cannot carry over to the
    // next. The same //host/share/dir appears with option 0x8 and with 0: the form of the path
    // alone does not turn the mode on. "//host" names no share and stays off even with the bit
    // set.
    for (const Case& c : cases) {
        FqnRestoreUNIX companion(nullptr);
        FSRSetParams params;
        params.options = c.options;
        params.destPath = const_cast<char*>(c.dest);
        ASSERT_FALSE(companion.SetAutoMountDestShare(&params).IsError());
        EXPECT_EQ(companion.ShouldAutoMountDestShare(), c.share) << c.dest;
    }
}

TEST(ShareAutoMount, MountCommandTakesOnlyKnownOptionsAndMovesCredentials)
{
    // In the second case the doubled comma stands for a literal one, so "password=p,,w;x" yields
    // the password "p,w;x" and does not end the option there. The user name, password and domain
    // leave the option list and become lines of the credentials text, with credentials=/c in their
    // place. The nosuid and nodev options come first even when no options were given.
    struct Case {
        const char* share;
        const char* options;
        const char* expectOptions;  // null: refused
        const char* expectCredentials;
    } cases[] = {
        {"//srv/data", "", "nosuid,nodev", ""},
        {"//srv/data", "vers=3.0,username=bob,password=p,,w;x,domain=CORP",
         "nosuid,nodev,vers=3.0,credentials=/c", "username=bob\npassword=p,w;x\ndomain=CORP\n"},
        {"//srv/data", "ro,uid=1000,file_mode=0640", "nosuid,nodev,ro,uid=1000,file_mode=0640", ""},
        {"//srv/data", "suid", nullptr, ""},
        {"//srv/data", "dev", nullptr, ""},
        {"//srv/data", "exec", nullptr, ""},
        {"//srv/data", "iocharset=utf8 x", nullptr, ""},
        {"//srv/data", "password=a\nb", nullptr, ""},
        {"nfs1:/export", "vers=4,soft", "nosuid,nodev,vers=4,soft", ""},
        {"nfs1:/export", "username=bob", nullptr, ""},
    };
    for (const Case& c : cases) {
        FileShareAutoMount::Share share;
        std::string why;
        ASSERT_TRUE(FileShareAutoMount::parseShare(c.share, share, why)) << c.share;
        // The third argument is the job number. With folder /m, job 9 and share index 0 the mount
        // point is /m/9-0, the one passed below.
        FileShareAutoMountManager manager(2, 3, 9, "/m", c.options);
        std::vector<std::string> argv;
        std::string credentials;
        const CYbError e = manager.buildMountCommand(share, "/m/9-0", "/c", argv, credentials);
        // A null expectation means the whole command is refused, not that the one option is
        // dropped. The outputs are not looked at then.
        if (c.expectOptions == nullptr) {
            EXPECT_TRUE(e.IsError()) << c.options;
            continue;
        }
        ASSERT_FALSE(e.IsError()) << c.options << ": " << e.AsString(eErrorOutputOneLine);
        // Here the vector includes the program name as its first element, unlike the arguments the
        // recording script sees.
        EXPECT_EQ(argv, (std::vector<std::string>{"mount", "-t", share.fsType, "-o", c.expectOptions, share.share,
                                                  "/m/9-0"}));
        EXPECT_EQ(credentials, c.expectCredentials);
    }
}

TEST(ShareAutoMount, HostileShareTextsAreRefused)
{
    // Covers whitespace, commas and names that begin with a dash, in both the // form and the
    // host:/path form. Mount options are separated by commas, and a text such as "-h:/x" would
    // itself read as an option on a command line.
    for (const char* text : {"//srv/sh are", "//srv/-o", "//-srv/x", "//srv/a,b", "//srv/a\nb", "-h:/x",
                             "//srv/a\tb", "nfs1:/ex port", "nfs1:/a,b"}) {
        std::string scan, second;
        bool flag = false;
        EXPECT_TRUE(FileShareAutoMount::convertMountToScanFormat(text, scan, second, flag).IsError()) << text;
    }
}

// ---- mounts ----------------------------------------------------------------

// Root, in a mount namespace of its own (the parent only checks the child),
// with a recording mount program that knows //srv/share1.
class ShareAutoMountNs : public ::testing::Test {
protected:
    // In the parent this returns with m_child false and m_program still null, which is why each
    // test body checks m_child before it touches anything else.
    void SetUp() override
    {
        if (::getuid() != 0)
            GTEST_SKIP() << "mounting needs root";
        m_child = InOwnMountNamespace();
        if (!m_child)
            return;
        m_program = std::make_unique<FakeMountProgram>(m_work.sub("prog"));
        std::filesystem::create_directories(share1());
        m_program->share("//srv/share1", share1());
    }
    std::string share1() const { return m_work.sub("share1"); }
    // Installs the script anew and points the given environment at it. Settings belong to one
    // environment, so each new job or environment needs its own call.
    void allow(TestEnvironment& env) { allowSharesHere(env, m_program->install(), m_work.path()); }

    bool m_child = false;
    TempDir m_work;
    std::unique_ptr<FakeMountProgram> m_program;
};

TEST_F(ShareAutoMountNs, MountsTranslatesAndUnmountsOnlyItsOwn)
{
    if (!m_child)
        return;
    TestEnvironment env;
    allow(env);
    std::filesystem::create_directories(share1() + "/dir");
    const std::string folder = m_work.sub("agent/automount");
    // Only the parent directory is made here. The mode checked further down is that of the
    // automount folder itself after the mount.
    std::filesystem::create_directories(m_work.sub("agent"));
    FakeMountProgram& program = *m_program;

    FileShareAutoMountManager manager(2, 3, 41, folder, "vers=3.0,username=bob,password=hunter2");
    // The path is given with backslashes and reaches below the share. What gets mounted is the
    // share root, as the recorded "//srv/share1" shows; dir is only resolved later, when paths are
    // translated.
    CYbError e = manager.mountPath(0, "\\\\srv\\share1\\dir");
    ASSERT_FALSE(e.IsError()) << e.AsString(eErrorOutputOneLine);
    // Job 41 and share index 0 give the name 41-0.
    const std::string point = folder + "/41-0";
    EXPECT_EQ(manager.mountPoints(), std::vector<std::string>{point});
    EXPECT_TRUE(isMounted(point));
    const std::vector<std::string> argv = program.argv();
    ASSERT_EQ(argv.size(), 6u);
    EXPECT_EQ(argv[0], "-t");
    EXPECT_EQ(argv[1], "cifs");
    // A search from position 0 that must match at 0 is a starts-with test, so text after the
    // prefix does not matter here.
    EXPECT_EQ(argv[3].rfind("nosuid,nodev,vers=3.0,credentials=" + folder + "/.credentials-41-0", 0), 0u) << argv[3];
    EXPECT_EQ(argv[4], "//srv/share1");
    EXPECT_EQ(argv[5], point);
    // The credentials were in a 0600 file of root's, gone after the mount.
    EXPECT_EQ(program.cred(), "600 0\n");
    EXPECT_EQ(program.credText(), "username=bob\npassword=hunter2\n");
    EXPECT_FALSE(std::filesystem::exists(folder + "/.credentials-41-0"));
    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so none of them
    // may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The password never reached the log.
    for (const std::string& line : env.logLines())
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;

    std::string out;
    ASSERT_FALSE(manager.translatePath(out, "//srv/share1/dir/f.txt").IsError());
    EXPECT_EQ(out, point + "/dir/f.txt");
    // The first ".." cancels dir and the next two climb above the mount point, so the translation
    // has to fail instead of naming a local file outside the share.
    EXPECT_TRUE(manager.translatePath(out, "//srv/share1/dir/../../../etc/passwd").IsError());
    EXPECT_TRUE(manager.translatePath(out, "//srv/other/f.txt").IsError());
    ASSERT_FALSE(manager.unTranslatePath(out, point + "/dir/f.txt").IsError());
    EXPECT_EQ(out, "//srv/share1/dir/f.txt");
    // With a single leading slash this is an ordinary local path that does not lie below the mount
    // point, so there is no share name to turn it into.
    EXPECT_TRUE(manager.unTranslatePath(out, "/srv/share1/dir/f.txt").IsError());
    std::string share, location;
    ASSERT_FALSE(manager.getMountedShareFromPath(share, location, "//srv/share1/dir").IsError());
    EXPECT_EQ(share, "//srv/share1");
    EXPECT_EQ(location, point);

    // A share that is not this manager's is never unmounted.
    EXPECT_TRUE(manager.unmountPath(0, "//srv/other").IsError());
    // A path below the share is enough to find the mount. Afterwards the table entry, the mount
    // point directory and the manager's own list entry must be gone.
    ASSERT_FALSE(manager.unmountPath(0, "//srv/share1/dir").IsError());
    EXPECT_FALSE(isMounted(point));
    EXPECT_FALSE(std::filesystem::exists(point));
    EXPECT_TRUE(manager.mountPoints().empty());

    // A share the mount program fails on leaves nothing behind.
    EXPECT_TRUE(manager.mountPath(0, "//srv/missing").IsError());
    EXPECT_TRUE(manager.mountPoints().empty());
}

TEST_F(ShareAutoMountNs, AMountProgramOthersMayChangeIsRefused)
{
    if (!m_child)
        return;
    TestEnvironment env;
    const std::string path = m_program->install();
    allowSharesHere(env, path, m_work.path());
    const TempDir& work = m_work;
    // 0775 lets the group write to the program and 0757 lets others do so; either one is enough
    // for a refusal.
    for (const mode_t mode : {0775, 0757}) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        FileShareAutoMountManager manager(2, 3, 42, work.sub("automount"), "");
        EXPECT_TRUE(manager.mountPath(0, "//srv/share1").IsError()) << std::oct << mode;
        // The script creates this record as its first action, so its absence shows that the
        // program was never started, not merely that the mount failed.
        EXPECT_FALSE(std::filesystem::exists(work.sub("prog/record.argv")));
    }
    // What a relative path names depends on the current directory, so it is refused too.
    env.setting("AutoMount", "sMountProgram", "bin/mount");
    FileShareAutoMountManager relative(2, 3, 42, work.sub("automount"), "");
    EXPECT_TRUE(relative.mountPath(0, "//srv/share1").IsError());
}

TEST_F(ShareAutoMountNs, WholeJobToAShareDestination)
{
    if (!m_child)
        return;
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "shares kept" : "shares unmounted");
        E2EJob job;
        allow(job.env());
        const std::string shareDir = share1();
        WriteFile(job.src() + "/a.txt", "on the share\n");
        job.backup(1, {job.src()});

        // Strips all but the last component of the source path, so a source /x/y/src with three
        // components has two removed and a.txt arrives as src/a.txt below the destination.
        nlohmann::json doc = job.jobDoc({1}, PathComponents(job.src()) - 1);
        doc["destination"] = "//srv/share1/restored";
        if (keep)
            doc["reservedString"] = "OPT:donotunmountshares=1";
        fsrpeer::Outcome outcome = job.run(doc);
        EXPECT_TRUE(outcome.success) << job.lastFailureReason();
        EXPECT_EQ(ReadAll(shareDir + "/restored/src/a.txt"), "on the share\n");
        // Never into a local directory of the same name.
        EXPECT_FALSE(std::filesystem::exists("/srv/share1/restored"));
        // The job id as digits, then the index of the first share: job 7 would use 7-0 in the
        // mount folder.
        const std::string point = FileShareAutoMount::getMountFolder() + "/" + doc["jobId"].dump() + "-0";
        // One check for both rounds: the mount must be gone by default and still present when the
        // job was told to keep it.
        EXPECT_EQ(isMounted(point), keep);
        // Results name the share, not the mount point.
        bool shareNamed = false;
        for (const std::string& line : job.resultLines(doc["jobId"]))
            shareNamed |= line.find("//srv/share1/restored/src/a.txt") != std::string::npos;
        EXPECT_TRUE(shareNamed);
        // A kept mount outlives the job, so the test removes it. UMOUNT_NOFOLLOW makes the call
        // refuse a symbolic link at that path.
        if (keep)
            ::umount2(point.c_str(), UMOUNT_NOFOLLOW);
    }
}

TEST_F(ShareAutoMountNs, SourceSharesWithOneThatDoesNotMount)
{
    if (!m_child)
        return;
    E2EJob job;
    allow(job.env());  // share2 does not mount

    StreamBuilder stream;
    // Both items travel in one stream, so the item for the share that mounts has to be restored
    // although the other share fails.
    stream.regularFile("//srv/share1/a.txt", "first\n").regularFile("//srv/share2/b.txt", "second\n");
    job.storeStream(1, stream);
    nlohmann::json doc = job.jobDoc({1});
    // Without a destination the items go back to their own paths, which are on the shares, so the
    // shares to mount come from the source paths.
    doc.erase("destination");
    doc["sourcePaths"] = {{{"path", "//srv/share1"}, {"stripLevel", 0}}, {{"path", "//srv/share2"}, {"stripLevel", 0}}};
    doc["reservedString"] = "OPT:automountshare=1";
    fsrpeer::Outcome outcome = job.run(doc);
    // One share that cannot be mounted costs its own item, counted as one failure, but does not
    // fail the job. The item must not land in a local /srv/share2 either.
    EXPECT_FALSE(outcome.jobFailure) << job.lastFailureReason();
    EXPECT_EQ(ReadAll(share1() + "/a.txt"), "first\n");
    EXPECT_EQ(outcome.progress.failed, 1u);
    EXPECT_FALSE(std::filesystem::exists("/srv/share2"));
    EXPECT_EQ(job.env().events(0x170000b6).size(), 1u);
    EXPECT_FALSE(isMounted(FileShareAutoMount::getMountFolder() + "/" + doc["jobId"].dump() + "-0"));
}

// A job that asks for its items with version-10 seeks decides them below
// the share's mount point: what the share already holds as new is never read.
TEST_F(ShareAutoMountNs, SeekJobIntoAShareSkipsWhatTheShareHasAsNew)
{
    if (!m_child)
        return;
    E2EJob job;
    allow(job.env());
    job.env().setting("EventManager", "nDebugLevel", "5");
    StreamBuilder stream;
    stream.regularFile("//srv/share1/a.txt", "backed up a\n").regularFile("//srv/share1/b.txt", "backed up b\n");
    job.storeStream(1, stream);
    // Offsets by path, taken from the stored archive's index, so that the seek requests in the log
    // can be matched to files.
    std::map<std::string, uint64_t> offsets;
    std::vector<ArchiveIndexEntry> index;
    ASSERT_FALSE(ArchiveStore(job.store()).readIndex(1, index).IsError());
    for (const ArchiveIndexEntry& e : index)
        offsets[e.path] = e.offset;
    // Stops the test here if an item is missing or two share a path.
    ASSERT_EQ(offsets.size(), 2u);
    // a.txt is newer on the share than in the backup, b.txt older.
    WriteFile(share1() + "/a.txt", "ON THE SHARE\n");
    WriteFile(share1() + "/b.txt", "OLD\n");
    // Each pair holds the access and the modification time. 4102444800 seconds is the start of the
    // year 2100 and 1000 is minutes after the epoch, so the order relative to the backup does not
    // depend on the clock.
    struct timespec future[2] = {{4102444800, 0}, {4102444800, 0}};
    struct timespec past[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (share1() + "/a.txt").c_str(), future, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (share1() + "/b.txt").c_str(), past, 0), 0);

    nlohmann::json doc = job.jobDoc({1});
    doc.erase("destination");
    doc["sourcePaths"] = {{{"path", "//srv/share1"}, {"stripLevel", 0}}};
    doc["reservedString"] = "OPT:automountshare=1";
    doc["seekForm"] = "v10";
    fsrpeer::Outcome outcome = job.run(doc);
    EXPECT_TRUE(outcome.success) << job.lastFailureReason();
    EXPECT_EQ(ReadAll(share1() + "/a.txt"), "ON THE SHARE\n");
    EXPECT_EQ(ReadAll(share1() + "/b.txt"), "backed up b\n");
    EXPECT_FALSE(std::filesystem::exists("/srv/share1"));
    EXPECT_TRUE(job.env().logged("Number of files skipped by SEEK optimization=[1]"));
    auto asked = [&](const std::string& path) {
        // The bracket before and the colon after enclose the whole number, so offset 12 cannot
        // match a request for 512 or 123.
        return job.env().logged("FSR_MSG_SEEK_TO_OFFSET [" + std::to_string(offsets.at(path)) + ":");
    };
    // The two checks belong together: finding the request for b.txt proves that the searched text
    // is what the log contains, which gives the absence for a.txt its meaning.
    EXPECT_FALSE(asked("//srv/share1/a.txt"));
    EXPECT_TRUE(asked("//srv/share1/b.txt"));
    // The skipped item's line names it on the share.
    bool skippedLine = false;
    for (const std::string& line : job.resultLines(doc["jobId"]))
        skippedLine |= line.rfind("//srv/share1/a.txt ", 0) == 0;
    EXPECT_TRUE(skippedLine);
}

TEST_F(ShareAutoMountNs, AnNfsShareOnThisKernelIsRefusedClearly)
{
    if (!m_child)
        return;
    // allow() is left out on purpose, because its file system list names nfs. The job therefore
    // meets the machine's real state, and the test applies only where the kernel does not list
    // NFS.
    E2EJob job;
    WriteFile(job.src() + "/a.txt", "x\n");
    job.backup(1, {job.src()});
    std::string filesystems = Slurp("/proc/filesystems");
    if (filesystems.find("\tnfs") != std::string::npos)
        GTEST_SKIP() << "this kernel has NFS";
    nlohmann::json doc = job.jobDoc({1}, PathComponents(job.src()) - 1);
    doc["destination"] = "nfshost:/export/dir";
    fsrpeer::Outcome outcome = job.run(doc);
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.progress.succeeded, 0u);
    bool cause = false;
    // The reason must also be in the journal, as a pendingCause record that contains this code,
    // besides the readable text in the log.
    for (const nlohmann::json& rec : job.env().journal())
        cause |= rec.value("kind", "") == "pendingCause" && rec.dump().find("170000b7") != std::string::npos;
    EXPECT_TRUE(cause);
    EXPECT_TRUE(job.env().logged("is not available on this machine"));
}

}  // namespace
