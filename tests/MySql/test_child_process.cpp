// The client runner with small shell scripts standing in for the clients.
#include "MySql/GetMySqlInfo.h"
#include "MySql/MySqlChildProcess.h"
#include "MySql/MySqlTestDir.h"
#include "platform/records/JobJournal.h"
#include "platform/records/ZBPlatformInfo.h"
#include "platform/host/ZbProcess.h"
#include "platform/host/ZbTrustedFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace {

using fsrtest::MySqlTestDir;

// The -1 defaults mark a step that was not reached: create stays -1 if Initialize refuses, and
// wait stays -1 if no child was created.
struct RunResult {
    int create = -1;
    int wait = -1;
    int lastError = 0;
    std::string out;
    std::string err;
    std::string errorFile;
};

// Takes one child through the whole order of calls: Initialize, ZB_CreateProcess, ReadBuf until
// nothing is left, Finalize, Wait, and only then the error number and the error text. A refusal
// returns early with what is known so far.
RunResult RunChild(const std::vector<std::string>& argv, GetMySqlInfo* owner = nullptr, int timeoutSec = -1)
{
    RunResult r;
    MySqlChildProcess child;
    if (timeoutSec > 0)
        child.setTimeout(timeoutSec);
    if (child.Initialize(argv, owner) != 0)
        return r;
    // The name is taken before the process is created, so it is filled in even when the creation
    // fails.
    r.errorFile = child.errorFile();
    r.create = child.ZB_CreateProcess(true, false, false);
    if (r.create != 0)
        return r;
    // len goes in as the room in buf and comes back as the bytes read. With 64 bytes of room,
    // longer output takes several rounds; a failure or a length of 0 ends the loop.
    for (;;) {
        char buf[64];
        long len = sizeof buf;
        if (child.ReadBuf(buf, &len) != 0 || len == 0)
            break;
        r.out.append(buf, static_cast<size_t>(len));
    }
    child.Finalize();
    r.wait = child.Wait(0);
    r.lastError = child.GetLastErrNo();
    char err[1024];
    long len = sizeof err;
    if (child.ReadErrBuf(err, &len) == 0)
        r.err = err;
    return r;
}

TEST(MySqlChildRunner, ExitCodesBecomeTheLastError)
{
    MySqlTestDir dir;
    // A root-owned file that cannot be executed: the child's exec fails.
    const std::string notExecutable = dir.file("not-a-program", "data\n", 0644);
    // Wait gives 0 only for exit code 0. Of the codes tried, 1 and 81 come through as the last
    // error, while 77, 79 and a failed exec all become -1. The failed exec still has create 0, so
    // it shows only at the wait.
    const struct {
        std::vector<std::string> argv;
        int wait;
        int lastError;
    } cases[] = {
        {{"/bin/sh", "-c", "exit 0"}, 0, 0},
        {{"/bin/sh", "-c", "exit 1"}, -1, 1},
        {{"/bin/sh", "-c", "exit 77"}, -1, -1},
        {{"/bin/sh", "-c", "exit 79"}, -1, -1},
        {{"/bin/sh", "-c", "exit 81"}, -1, 81},
        {{notExecutable}, -1, -1},
    };
    for (const auto& c : cases) {
        RunResult r = RunChild(c.argv);
        ASSERT_EQ(r.create, 0) << c.argv.back();
        EXPECT_EQ(r.wait, c.wait) << c.argv.back();
        EXPECT_EQ(r.lastError, c.lastError) << c.argv.back();
    }
}

TEST(MySqlChildRunner, ArgumentsArriveAsGiven)
{
    const std::vector<std::string> args = {"two words", "say \"hi\"", "it's", "back\\slash", "", "--stop-datetime",
                                           "2024-01-01 10:00:00", "a;b|c $(x)"};
    // The word after the script becomes $0, so "$@" starts at the first entry of args. Each
    // argument is printed in brackets on its own line: "two words" split by a shell would give two
    // lines instead of [two words], and the empty argument must still give [].
    std::vector<std::string> argv = {"/bin/sh", "-c", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done", "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = RunChild(argv);
    ASSERT_EQ(r.wait, 0);
    std::string expected;
    for (const auto& a : args)
        expected += "[" + a + "]\n";
    EXPECT_EQ(r.out, expected);
}

TEST(MySqlChildRunner, StandardErrorGoesToAPrivateErrorFile)
{
    RunResult r = RunChild({"/bin/sh", "-c", "echo out; echo 'ERROR 1049 (42000): Unknown database' >&2; exit 1"});
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "ERROR 1049 (42000): Unknown database\n");
    EXPECT_EQ(r.wait, -1);
    struct stat st;
    // lstat does not follow links, so a link at this name would fail the regular file check below.
    ASSERT_EQ(::lstat(r.errorFile.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask keeps the setuid, setgid and sticky bits too, so the mode has to be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const char* results = ZBPI_CommClient::getJobResultsDirectory("x");
    ASSERT_NE(results, nullptr);
    const std::string dir =
        std::string(results) + "/ZB_JobResults/2/0/" + std::to_string(JobJournal::getJobId()) + "/MySqlErrors_";
    // rfind with position 0 matches only at the start, which makes this a prefix test; the rest of
    // the name after MySqlErrors_ is left open.
    EXPECT_EQ(r.errorFile.rfind(dir, 0), 0u) << r.errorFile;

    // An empty error file reads as an empty text.
    RunResult quiet = RunChild({"/bin/sh", "-c", "exit 0"});
    EXPECT_EQ(quiet.err, "");
    // Both runs belong to the same job, so the job id in the path cannot be what keeps their files
    // apart.
    EXPECT_NE(quiet.errorFile, r.errorFile);
}

TEST(MySqlChildRunner, RunsAsTheInstanceAccountOrNotAtAll)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching accounts needs root";
    MySqlServer server;
    server.unixUser = "nobody";
    GetMySqlInfo asNobody;
    ASSERT_EQ(asNobody.Init(server), 0);
    // id -G lists the supplementary groups as well. A single 65534 there shows that root's own
    // groups were dropped, not only the user and the main group.
    RunResult r = RunChild({"/bin/sh", "-c", "id -u; id -g; id -G; echo problem >&2"}, &asNobody);
    ASSERT_EQ(r.wait, 0) << r.err;
    EXPECT_EQ(r.out, "65534\n65534\n65534\n");
    // The error file was opened by the parent: the account could write it
    // although it cannot open the job's directory.
    EXPECT_EQ(r.err, "problem\n");

    // An account the system does not know: the child never runs (as root
    // or otherwise).
    server.unixUser = "no-such-account-h23";
    GetMySqlInfo unknown;
    ASSERT_EQ(unknown.Init(server), 0);
    MySqlTestDir dir;
    const std::string marker = dir.path() + "/ran";
    RunResult u = RunChild({"/bin/sh", "-c", "touch " + marker}, &unknown);
    EXPECT_EQ(u.wait, -1);
    // This is the same 81 that a child's exit code 81 gives. Had the command run under another
    // account, touch would have failed in root's 0700 directory and given 1 instead, so the number
    // matters as well as the absent marker.
    EXPECT_EQ(u.lastError, 81);
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST(MySqlChildRunner, RefusesProgramsOthersCouldChange)
{
    MySqlTestDir dir;
    const std::string script = dir.file("prog", "#!/bin/sh\nexit 0\n", 0755);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    std::string why;
    EXPECT_TRUE(MySqlChildProcess::isTrustedProgram("/bin/sh", why)) << why;
    // The script belongs to whoever runs the test, so it can pass the ownership check only when
    // that is root.
    if (::geteuid() == 0) {
        EXPECT_TRUE(MySqlChildProcess::isTrustedProgram(script, why)) << why;
    }
    // Only absolute paths are accepted: neither a bare name nor a relative path with a slash is
    // looked up.
    EXPECT_FALSE(MySqlChildProcess::isTrustedProgram("sh", why));
    EXPECT_FALSE(MySqlChildProcess::isTrustedProgram("bin/sh", why));
    EXPECT_FALSE(MySqlChildProcess::isTrustedProgram(dir.path() + "/missing", why));

    ASSERT_EQ(::chmod(script.c_str(), 0775), 0);  // group-writable program
    EXPECT_FALSE(MySqlChildProcess::isTrustedProgram(script, why));
    RunResult r = RunChild({script});
    // The refusal must stop the run itself, not just the check: no child is created for this
    // script.
    EXPECT_EQ(r.create, -1);
    // The program's mode is put back first, so that the directory is the only reason left for the
    // next refusal. The sticky bit in 01777 does not make up for everyone's write access there.
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);  // a directory anyone can write
    EXPECT_FALSE(MySqlChildProcess::isTrustedProgram(script, why));
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
}

// The whole path counts, from "/" down: a directory further up that others
// can write, or a link of another user on the way, is refused as the
// program's own directory is.
TEST(MySqlChildRunner, RefusesProgramsReachedThroughWhatOthersCouldChange)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root (files of root's and of another user)";
    MySqlTestDir dir;
    ASSERT_EQ(::mkdir((dir.path() + "/open").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir.path() + "/open/bin").c_str(), 0755), 0);
    const std::string script = dir.file("open/bin/prog", "#!/bin/sh\nexit 0\n", 0755);
    std::string why;
    // The untouched tree has to pass first; otherwise the refusals below could come from something
    // other than the change each case makes.
    ASSERT_TRUE(MySqlChildProcess::isTrustedProgram(script, why)) << why;

    // arrange makes one change and returns the path to check, undo takes it back, and reason is a
    // piece of the text expected in why. Each case thus starts from the same accepted tree.
    struct Case {
        const char* label;
        std::function<std::string()> arrange;
        std::function<void()> undo;
        const char* reason;
    } cases[] = {
        {"a directory further up anyone can write",
         [&] {
             ::chmod((dir.path() + "/open").c_str(), 0777);
             return script;
         },
         [&] { ::chmod((dir.path() + "/open").c_str(), 0755); }, "can be written by others than root"},
        {"a directory further up of another user",
         [&] {
             ::chown((dir.path() + "/open").c_str(), 65534, 0);
             return script;
         },
         [&] { ::chown((dir.path() + "/open").c_str(), 0, 0); }, "does not belong to root"},
        {"a link of another user to the program",
         [&] {
             const std::string link = dir.path() + "/open/bin/mysql";
             ::symlink(script.c_str(), link.c_str());
             ::lchown(link.c_str(), 65534, 0);
             return link;
         },
         [&] { ::unlink((dir.path() + "/open/bin/mysql").c_str()); }, "the link ["},
        {"a link of another user on the way",
         [&] {
             // lchown changes the owner of the link itself and leaves its target with root. Here
             // the link stands for a directory in the middle of the path, so checking only the
             // last name would miss it.
             const std::string link = dir.path() + "/via";
             ::symlink((dir.path() + "/open").c_str(), link.c_str());
             ::lchown(link.c_str(), 65534, 0);
             return link + "/bin/prog";
         },
         [&] { ::unlink((dir.path() + "/via").c_str()); }, "the link ["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = c.arrange();
        EXPECT_FALSE(MySqlChildProcess::isTrustedProgram(path, why));
        // The reason is checked too, so a refusal on other grounds does not count as a pass.
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        RunResult r = RunChild({path});
        EXPECT_EQ(r.create, -1);
        c.undo();
    }
    // A link of root's in a directory of root's is followed.
    ASSERT_EQ(::symlink("prog", (dir.path() + "/open/bin/mysql").c_str()), 0);
    // The target "prog" is relative, so it is resolved from the link's own directory, open/bin.
    // The name mysql is free again because the earlier case's undo removed its link.
    EXPECT_TRUE(MySqlChildProcess::isTrustedProgram(dir.path() + "/open/bin/mysql", why)) << why;
    RunResult r = RunChild({dir.path() + "/open/bin/mysql"});
    EXPECT_EQ(r.create, 0);
    EXPECT_EQ(r.wait, 0);
}

// What runs is the file that was checked, by its descriptor: a program put
// at the name afterwards is not run.
TEST(MySqlChildRunner, RunsTheCheckedFileNotWhatStandsAtItsNameLater)
{
    MySqlTestDir dir;
    const std::string out = dir.path() + "/ran";
    const std::string prog = dir.file("prog", "#!/bin/sh\necho checked > " + out + "\n", 0755);
    std::string why;
    const int fd = ZbTrustedFile::open(prog, ZbTrustedFile::Kind::Program, why);
    if (fd < 0)
        GTEST_SKIP() << "the test directory is not one root alone may change: " << why;
    // The replacement is written as a separate file and renamed over the name. Writing into prog
    // instead would change the very file that fd holds open, and the test could not tell the two
    // apart.
    const std::string other = dir.file("other", "#!/bin/sh\necho swapped > " + out + "\n", 0755);
    ASSERT_EQ(::rename(other.c_str(), prog.c_str()), 0);
    ZbChildPlan plan;
    plan.argv = {prog, "an-argument"};
    // argv[0] still gives the name, which now leads to the other script; the descriptor leads to
    // the file that was checked.
    plan.programFd = fd;
    ZbProcess process;
    char text[120] = {0};
    ASSERT_TRUE(process.Fork(plan, text, sizeof text)) << text;
    ::close(fd);
    int status = -1;
    ASSERT_TRUE(process.WaitForProcessToEnd(status, text, sizeof text, 30)) << text;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // A start by name would have written "swapped" here.
    EXPECT_EQ(fsrtest::ReadAll(out), "checked\n");
}

TEST(MySqlChildRunner, AHungChildIsKilledAtTheLimit)
{
    // exec puts sleep in the shell's place, so the process that is killed is the sleeping one and
    // no grandchild is left holding the output open.
    RunResult r = RunChild({"/bin/sh", "-c", "exec sleep 600"}, nullptr, 1);
    EXPECT_EQ(r.wait, -1);
    MySqlChildProcess child;
    child.setTimeout(1);
    ASSERT_EQ(child.Initialize({"/bin/sh", "-c", "exec sleep 600"}, nullptr), 0);
    ASSERT_EQ(child.ZB_CreateProcess(true, false, false), 0);
    char buf[16];
    long len = sizeof buf;
    // The child writes nothing, so the limit has to end the read itself; the caller never gets as
    // far as Wait.
    EXPECT_EQ(child.ReadBuf(buf, &len), -1);
    // A killed child that has not been reaped still accepts signal 0, so the check below also
    // needs the child to have been collected by now.
    EXPECT_EQ(child.GetLastErrNo(), ETIMEDOUT);
    // The child is gone: nothing answers a signal at its pid any more.
    EXPECT_NE(::kill(child.childPid(), 0), 0);
}

TEST(MySqlChildRunner, StartServerRunsItsCommandWithoutAShell)
{
    MySqlTestDir dir;
    GetMySqlInfo info;
    EXPECT_EQ(info.StartServer("/bin/true"), 0);
    // The program's own exit code counts, not only whether it could be started.
    EXPECT_EQ(info.StartServer("/bin/false"), -1);
    EXPECT_EQ(info.StartServer("true"), -1);  // not an absolute program
    const std::string a = dir.path() + "/a";
    // The command splits into three words: /usr/bin/touch, "<dir>/a;touch" and "<dir>/b". One
    // touch therefore makes two files, whereas a shell would have run two commands and made "a"
    // and "b".
    ASSERT_EQ(info.StartServer(("/usr/bin/touch " + a + ";touch " + dir.path() + "/b").c_str()), 0);
    // Split at blanks, no shell: ";" is part of a name.
    EXPECT_NE(::access(a.c_str(), F_OK), 0);
    EXPECT_EQ(::access((a + ";touch").c_str(), F_OK), 0);
    EXPECT_EQ(::access((dir.path() + "/b").c_str(), F_OK), 0);
}

}  // namespace
