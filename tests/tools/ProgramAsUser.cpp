/*
 * Starts a program of the build under another user's ids and hands back how it ended and what it
 * wrote. RunProgramAs opens the output files as root, forks, drops to the user's ids in the child
 * and waits there for the end, with no time limit. The fixture around it makes the user and a root
 * directory. A case fills home() as root, then calls giveHome, then runs programs.
 */
#include "tools/ProgramAsUser.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace fsrtest {

std::string BuiltProgramPath(const char* name)
{
    const std::string self = TestProgramPath();
    return self.substr(0, self.rfind('/')) + "/" + name;
}

ProgramResult RunProgramAs(const ThrowawayUser& user, const std::string& dir, const char* program,
                           const std::vector<std::string>& args, std::vector<std::string> env)
{
    std::vector<std::string> all = {BuiltProgramPath(program)};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers go into the strings of `all`, so `all` must not change from here until the
    // fork.
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    env.push_back("PATH=/usr/bin:/bin");
    for (const std::string& kept : KeptEnvironment())
        env.push_back(kept);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string outPath = dir + "/out";
    const std::string errPath = dir + "/err";
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ProgramResult r;
    if (out < 0 || err < 0) {
        ADD_FAILURE() << "cannot make the output files in " << dir;
        return r;
    }
    const uid_t uid = user.uid();
    const gid_t gid = user.gid();
    const pid_t pid = ::fork();
    // The order matters: setgroups and setresgid need root, which setresuid gives up for good. The
    // output files are already open, so the user needs no right to them. Exit status 126 means
    // this setup failed, 127 that execve did.
    if (pid == 0) {
        // Only calls that are safe after a fork of a threaded process.
        if (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(126);
        const int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0)
            ::dup2(in, 0);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(err);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        ADD_FAILURE() << "cannot run " << program;
        return r;
    }
    // A program killed by SIGKILL gives status -1 and signo 9; one that exits with 3 gives status
    // 3 and signo 0.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.signo = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.out = Slurp(outPath);
    r.err = Slurp(errPath);
    return r;
}

// GTEST_SKIP and the ASSERT macros return from this function only, so the caller has to check
// settingUpFailed() before it goes on.
void ProgramAsUserTest::makeUserAndRoot(const char* password, const char* prefix)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "making a user and running the programs as that user needs root";
    m_user = std::make_unique<ThrowawayUser>(password);
    ASSERT_TRUE(m_user->ok()) << m_user->error();
    std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    m_root = tmpl;
    // mkdtemp makes the directory with mode 0700, which would keep the user out of the home.
    ASSERT_EQ(::chmod(m_root.c_str(), 0711), 0);
    std::filesystem::create_directories(home());
}

void ProgramAsUserTest::TearDown()
{
    std::error_code ec;
    // m_root stays empty until mkdtemp has succeeded, so a skipped case removes nothing.
    if (!m_root.empty())
        std::filesystem::remove_all(m_root, ec);
    m_user.reset();
}

void ProgramAsUserTest::giveHome(gid_t group)
{
    // lchown changes a symbolic link itself, not its target. The iterator does not visit the home,
    // hence the separate chown below.
    for (const auto& e : std::filesystem::recursive_directory_iterator(home()))
        ASSERT_EQ(::lchown(e.path().c_str(), m_user->uid(), group), 0) << e.path();
    ASSERT_EQ(::chown(home().c_str(), m_user->uid(), m_user->gid()), 0);
    ASSERT_EQ(::chmod(home().c_str(), 0700), 0);
}

}  // namespace fsrtest
