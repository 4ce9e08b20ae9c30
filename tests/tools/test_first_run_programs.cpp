// The programs as a user other than root runs them the first time: no
// settings file, no installation. The engine's files go to a base directory
// of the user's own, and a base the user cannot write is named as such.
#include "harness/ThrowawayUser.h"
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

using namespace fsrtest;

namespace {

const char kPassword[] = "F1rst-steps-of-a-user";

std::string programPath(const char* name)
{
    const std::string self = TestProgramPath();
    return self.substr(0, self.rfind('/')) + "/" + name;
}

// Runs a program of the build as the user, with only the environment given
// (and the sanitizers' options).
ProgramResult runAs(const ThrowawayUser& user, const std::string& dir, const char* program,
                    const std::vector<std::string>& args, std::vector<std::string> env)
{
    std::vector<std::string> all = {programPath(program)};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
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
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.signo = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.out = Slurp(outPath);
    r.err = Slurp(errPath);
    return r;
}

class FirstRunWithoutRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::getuid() != 0)
            GTEST_SKIP() << "making a user and running the programs as that user needs root";
        m_user = std::make_unique<ThrowawayUser>(kPassword);
        ASSERT_TRUE(m_user->ok()) << m_user->error();
        char tmpl[] = "/tmp/fsrfirst.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        ASSERT_EQ(::chmod(m_root.c_str(), 0711), 0);
        // The user's home, and a tree of theirs to back up.
        for (const std::string& d : {home(), home() + "/notes/sub"})
            std::filesystem::create_directories(d);
        Spit(home() + "/notes/todo.txt", "write the README\n");
        Spit(home() + "/notes/sub/idea.txt", std::string(5000, 'i'));
        for (const auto& e : std::filesystem::recursive_directory_iterator(home()))
            ASSERT_EQ(::lchown(e.path().c_str(), m_user->uid(), m_user->gid()), 0);
        ASSERT_EQ(::chown(home().c_str(), m_user->uid(), m_user->gid()), 0);
        ASSERT_EQ(::chmod(home().c_str(), 0700), 0);
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!m_root.empty())
            std::filesystem::remove_all(m_root, ec);
        m_user.reset();
    }

    std::string home() const { return m_root + "/home"; }
    // A settings file that does not exist: no installation.
    std::string noSettings() const { return "FSRESTORE_SETTINGS=" + m_root + "/no-settings.ini"; }

    ProgramResult run(const char* program, const std::vector<std::string>& args, const std::vector<std::string>& env)
    {
        return runAs(*m_user, m_root, program, args, env);
    }

    // Backs the notes up, lists them and restores them, all without a
    // store named anywhere but in the job; base is the base the user gets.
    void backUpAndRestore(const std::string& base, const std::vector<std::string>& env)
    {
        ProgramResult r = run("fsarchive", {"create", "--id", "1", home() + "/notes"}, env);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        struct stat st;
        ASSERT_EQ(::stat((base + "/store/catalog.json").c_str(), &st), 0) << r.out;
        EXPECT_EQ(st.st_uid, m_user->uid());

        r = run("fsarchive", {"list", "--id", "1"}, env);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(home() + "/notes/sub/idea.txt"), std::string::npos) << r.out;

        int levels = 0;
        for (char c : home() + "/notes")
            levels += c == '/';
        nlohmann::json job = {{"jobId", 1},
                              {"store", base + "/store"},
                              {"destination", home() + "/restored"},
                              {"sourcePaths", {{{"path", home() + "/notes"}, {"stripLevel", levels - 1}}}},
                              {"archives", {{{"id", 1}, {"select", "all"}}}}};
        Spit(home() + "/job.json", job.dump(2));
        ASSERT_EQ(::chown((home() + "/job.json").c_str(), m_user->uid(), m_user->gid()), 0);
        r = run("fsrestore", {"run", home() + "/job.json"}, env);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(Slurp(home() + "/restored/notes/todo.txt"), "write the README\n");
        EXPECT_EQ(Slurp(home() + "/restored/notes/sub/idea.txt"), std::string(5000, 'i'));
        EXPECT_NE(r.out.find("  results:        " + base + "/jobresults/ZB_JobResults/2/0/1/restore.out\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("  log:            " + base + "/log/fsrestore.log\n"), std::string::npos) << r.out;
        EXPECT_TRUE(std::filesystem::is_regular_file(base + "/jobresults/ZB_JobResults/2/0/1/restore.out"));
    }

    std::unique_ptr<ThrowawayUser> m_user;
    std::string m_root;
};

TEST_F(FirstRunWithoutRoot, TheBaseIsBelowTheHomeDirectory)
{
    backUpAndRestore(home() + "/.local/state/fsrestore", {noSettings(), "HOME=" + home()});
}

TEST_F(FirstRunWithoutRoot, TheBaseFollowsXdgStateHome)
{
    const std::string state = home() + "/state";
    backUpAndRestore(state + "/fsrestore", {noSettings(), "HOME=" + home(), "XDG_STATE_HOME=" + state});
    EXPECT_FALSE(std::filesystem::exists(home() + "/.local/state/fsrestore"));
}

// With a settings file the installation's base holds, for every user; one
// the user cannot write is named so, with where the base comes from.
TEST_F(FirstRunWithoutRoot, ABaseTheUserCannotWriteIsNamed)
{
    const std::string base = m_root + "/installed";
    std::filesystem::create_directories(base);
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    const std::string settings = m_root + "/settings.ini";
    Spit(settings, "[Base]\ndBASEHOME=" + base + "\n");
    ASSERT_EQ(::chmod(settings.c_str(), 0644), 0);
    const std::vector<std::string> env = {"FSRESTORE_SETTINGS=" + settings, "HOME=" + home()};

    ProgramResult r = run("fsarchive", {"create", "--store", home() + "/store", "--id", "1", home() + "/notes"}, env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    nlohmann::json job = {{"jobId", 2},
                          {"store", home() + "/store"},
                          {"destination", home() + "/restored"},
                          {"sourcePaths", {{{"path", home() + "/notes"}, {"stripLevel", 1}}}},
                          {"archives", {{{"id", 1}}}}};
    Spit(home() + "/job.json", job.dump(2));
    r = run("fsrestore", {"run", home() + "/job.json"}, env);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("cannot write the task directory " + base + "/tasks: Permission denied"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[Base] dBASEHOME in the settings file " + settings + " chooses another"), std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(home() + "/.local/state/fsrestore"));
    EXPECT_FALSE(std::filesystem::exists(home() + "/restored"));
}

}  // namespace
