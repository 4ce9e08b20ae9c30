// The programs as a user other than root runs them the first time: no
// settings file, no installation. The engine's files go to a base directory
// of the user's own, and a base the user cannot write is named as such.
#include "tools/ProgramAsUser.h"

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

class FirstRunWithoutRoot : public ProgramAsUserTest {
protected:
    void SetUp() override
    {
        makeUserAndRoot(kPassword, "fsrfirst");
        if (settingUpFailed())
            return;
        // The user's home, and a tree of theirs to back up.
        std::filesystem::create_directories(home() + "/notes/sub");
        Spit(home() + "/notes/todo.txt", "write the README\n");
        Spit(home() + "/notes/sub/idea.txt", std::string(5000, 'i'));
        giveHome(m_user->gid());
    }

    // A settings file that does not exist: no installation.
    std::string noSettings() const { return "FSRESTORE_SETTINGS=" + m_root + "/no-settings.ini"; }

    ProgramResult run(const char* program, const std::vector<std::string>& args, const std::vector<std::string>& env)
    {
        return RunProgramAs(*m_user, m_root, program, args, env);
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
