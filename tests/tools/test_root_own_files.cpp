// What root reads to decide where it writes: its settings file and the
// directories it keeps its records in (base, job results, log, agent). As
// root, `fsrestore run` believes them only when nobody but root can change
// them, nor anything on the way from "/"; otherwise the job is refused,
// naming what is at fault, before anything is written. A second local
// account plays the user who would steer root; a sound installation runs
// as it always did. And a log that cannot be opened is named once on
// standard error, without its lines following it there.
#include "harness/ThrowawayUser.h"
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

using namespace fsrtest;

namespace {

class RootOwnFiles : public ::testing::Test {
public:  // the cases' tables lay the files out through the fixture
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root (the rule is root's; files of another user)";
        m_user = std::make_unique<ThrowawayUser>("R00t-Own-Files");
        ASSERT_TRUE(m_user->ok()) << m_user->error();
        wp = std::make_unique<Workplace>();
        ASSERT_EQ(::chmod(wp->root().c_str(), 0755), 0);
        Spit(wp->src() + "/a.txt", "alpha\n");
        wp->backup(1, {wp->src()});
        // The user's own directory, where the user would have root's records go.
        userDir = wp->root() + "/user";
        ASSERT_EQ(::mkdir(userDir.c_str(), 0755), 0);
        giveToUser(userDir);
    }
    void TearDown() override
    {
        wp.reset();
        m_user.reset();
    }

    void giveToUser(const std::string& path)
    {
        ASSERT_EQ(::lchown(path.c_str(), m_user->uid(), m_user->gid()), 0) << path;
    }
    // A settings file of root's, 0644, naming the base.
    std::string settingsNaming(const std::string& base, const std::string& name = "own.ini")
    {
        const std::string path = wp->root() + "/" + name;
        Spit(path, "[Base]\ndBASEHOME=" + base + "\nsClientName=progclient\n");
        EXPECT_EQ(::chmod(path.c_str(), 0644), 0);
        return path;
    }
    ProgramResult run(const std::string& settings, long long jobId = 41)
    {
        return RunProgram("fsrestore", {"run", wp->writeJob(wp->jobDoc(jobId, {1}))}, settings);
    }
    void expectRefused(const ProgramResult& r, const std::string& sentence)
    {
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(sentence), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the job is refused"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(wp->dest()));
        EXPECT_EQ(TreeBelow(userDir), std::vector<std::string>{});
    }

    std::unique_ptr<ThrowawayUser> m_user;
    std::unique_ptr<Workplace> wp;
    std::string userDir;
};

// A sound settings file and base: the job runs as it always did, the
// directories it makes are root's and closed to others, and a link of
// root's in the base is followed.
TEST_F(RootOwnFiles, ASoundInstallationRunsAsBefore)
{
    const std::string results = wp->root() + "/results";
    ASSERT_EQ(::mkdir(results.c_str(), 0750), 0);
    ASSERT_EQ(::symlink(results.c_str(), (wp->base() + "/jobresults").c_str()), 0);
    const ProgramResult r = run(wp->settings());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Slurp(wp->dest() + "/src/a.txt"), "alpha\n");
    EXPECT_TRUE(std::filesystem::exists(results + "/journal-41.jsonl"));
    struct stat st;
    ASSERT_EQ(::stat((wp->base() + "/log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_NE(Slurp(wp->base() + "/log/fsrestore.log"), "");
}

struct SettingsCase {
    const char* label;
    // Makes the settings file (naming a base of the user's) and answers its path.
    std::function<std::string(RootOwnFiles&)> arrange;
    const char* reason;
};

TEST_F(RootOwnFiles, ASettingsFileAnotherUserCanChangeIsRefused)
{
    const SettingsCase cases[] = {
        {"OfAnotherUser",
         [](RootOwnFiles& t) {
             const std::string path = t.settingsNaming(t.userDir + "/base", "u1.ini");
             t.giveToUser(path);
             return path;
         },
         "does not belong to root"},
        {"GroupWritable",
         [](RootOwnFiles& t) {
             const std::string path = t.settingsNaming(t.userDir + "/base", "u2.ini");
             EXPECT_EQ(::chmod(path.c_str(), 0664), 0);
             return path;
         },
         "can be written by others than root"},
        {"InADirectoryOfTheUsers",
         [](RootOwnFiles& t) {
             const std::string dir = t.wp->root() + "/theirs";
             EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0);
             t.giveToUser(dir);
             const std::string path = dir + "/settings.ini";
             Spit(path, "[Base]\ndBASEHOME=" + t.userDir + "/base\n");
             EXPECT_EQ(::chmod(path.c_str(), 0644), 0);
             return path;
         },
         "does not belong to root"},
        {"ALinkOfTheUsers",
         [](RootOwnFiles& t) {
             const std::string target = t.settingsNaming(t.userDir + "/base", "u3.ini");
             const std::string path = t.wp->root() + "/link.ini";
             EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0);
             t.giveToUser(path);
             return path;
         },
         "the link ["},
    };
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string settings = c.arrange(*this);
        const ProgramResult r = run(settings);
        expectRefused(r, "the settings file " + settings + " is not used: ");
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

struct BaseCase {
    const char* label;
    // Lays the base out and answers it; `noun` and `at` are the directory
    // the refusal names.
    std::function<std::string(RootOwnFiles&)> arrange;
    const char* noun;
    const char* at;  // below the base
    const char* reason;
};

TEST_F(RootOwnFiles, ABaseWithAnotherUsersLinksOrDirectoriesIsRefused)
{
    // The user's links: log -> X, jobresults -> Y, agent -> Z, below the user's directory.
    const auto plant = [](RootOwnFiles& t, const std::string& base, const char* name) {
        const std::string to = t.userDir + "/" + name + "-target";
        EXPECT_EQ(::symlink(to.c_str(), (base + "/" + name).c_str()), 0);
        t.giveToUser(base + "/" + name);
    };
    const BaseCase cases[] = {
        {"TheUsersOwnBaseWithLinks",
         [&](RootOwnFiles& t) {
             const std::string base = t.wp->root() + "/userbase";
             EXPECT_EQ(::mkdir(base.c_str(), 0755), 0);
             for (const char* name : {"log", "jobresults", "agent"})
                 plant(t, base, name);
             t.giveToUser(base);
             return base;
         },
         "base directory", "", "does not belong to root"},
        {"LogLink", [&](RootOwnFiles& t) { plant(t, t.wp->base(), "log"); return t.wp->base(); }, "log directory",
         "/log", "the link ["},
        {"JobResultsLink", [&](RootOwnFiles& t) { plant(t, t.wp->base(), "jobresults"); return t.wp->base(); },
         "job results directory", "/jobresults", "the link ["},
        {"AgentLink", [&](RootOwnFiles& t) { plant(t, t.wp->base(), "agent"); return t.wp->base(); },
         "agent directory", "/agent", "the link ["},
        {"BaseTheUserMadeFirstInASharedDirectory",
         [](RootOwnFiles& t) {
             const std::string shared = t.wp->root() + "/shared";
             EXPECT_EQ(::mkdir(shared.c_str(), 0777), 0);
             EXPECT_EQ(::chmod(shared.c_str(), 01777), 0);
             EXPECT_EQ(::mkdir((shared + "/base").c_str(), 0700), 0);
             t.giveToUser(shared + "/base");
             return shared + "/base";
         },
         "base directory", "", "does not belong to root"},
        {"GroupWritableJobResults",
         [](RootOwnFiles& t) {
             const std::string base = t.wp->root() + "/gbase";
             std::filesystem::create_directories(base + "/jobresults");
             EXPECT_EQ(::chmod((base + "/jobresults").c_str(), 0770), 0);
             return base;
         },
         "job results directory", "/jobresults", "can be written by others than root"},
    };
    for (const BaseCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(wp->base());
        ASSERT_EQ(::mkdir(wp->base().c_str(), 0700), 0);
        const std::string base = c.arrange(*this);
        const std::string settings = settingsNaming(base);
        const ProgramResult r = run(settings);
        expectRefused(r, "the " + std::string(c.noun) + " " + base + c.at + " is not used: ");
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        std::filesystem::remove_all(base);
        for (const std::string& rel : TreeBelow(userDir))
            std::filesystem::remove_all(userDir + "/" + rel);
    }
}

// A base that does not exist yet, below a directory everyone writes (the
// sticky bit): root makes it, closed to others, and the job runs.
TEST_F(RootOwnFiles, ABaseMadeBelowASharedDirectoryIsRoots)
{
    const std::string shared = wp->root() + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const ProgramResult r = run(settingsNaming(shared + "/base"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Slurp(wp->dest() + "/src/a.txt"), "alpha\n");
    for (const char* dir : {"", "/log", "/jobresults"}) {
        struct stat st;
        ASSERT_EQ(::lstat((shared + "/base" + dir).c_str(), &st), 0) << dir;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
        EXPECT_EQ(st.st_uid, 0u) << dir;
        EXPECT_EQ(st.st_mode & 022, 0u) << dir;
    }
}

// A link at the log file's name: the job runs, its log is not written
// through the link, and standard error says once why there is no log,
// without the log's lines.
TEST_F(RootOwnFiles, AnUnopenableLogIsNamedOnceAndItsLinesStayOffTheTerminal)
{
    const std::string elsewhere = wp->root() + "/elsewhere.log";
    ASSERT_EQ(::mkdir((wp->base() + "/log").c_str(), 0750), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (wp->base() + "/log/fsrestore.log").c_str()), 0);
    const ProgramResult r = run(wp->settings());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Slurp(wp->dest() + "/src/a.txt"), "alpha\n");
    EXPECT_FALSE(std::filesystem::exists(elsewhere));
    const std::string notice =
        "the log " + wp->base() + "/log/fsrestore.log cannot be opened: a symbolic link stands at its name";
    const size_t at = r.err.find(notice);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(notice, at + 1), std::string::npos) << r.err;
    // Nothing else: the log's lines (one for each step of the job) are not
    // on the terminal.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

}  // namespace
