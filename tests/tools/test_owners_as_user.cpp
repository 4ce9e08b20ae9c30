// A local user other than root restores their own files: a tree root made
// and gave them (`chown -R user`), whose group is one they are not in. The
// job goes on with the user as the owner, as tar run by the user does, and
// says so once; with the tolerance turned off in the settings each item
// fails with the cause of the call that failed.
#include "tools/ProgramAsUser.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>

using namespace fsrtest;

namespace {

class OwnersOfAUser : public ProgramAsUserTest {
protected:
    void SetUp() override
    {
        makeUserAndRoot("0wn-files-0nly", "fsrowners");
        if (settingUpFailed())
            return;
        std::filesystem::create_directories(tree() + "/sub/deeper");
        // Small files go to the writers, the large one is written by the
        // stream's own thread.
        Spit(tree() + "/a.txt", "alpha\n");
        Spit(tree() + "/sub/b.txt", "beta\n");
        Spit(tree() + "/sub/deeper/c.txt", "gamma\n");
        Spit(tree() + "/big.bin", RandomText(3 << 20, 5));
        Spit(tree() + "/mine.txt", "of the user's group\n");
        ASSERT_EQ(::symlink("a.txt", (tree() + "/link").c_str()), 0);
        // Root's tree given to the user: the group stays root's.
        giveHome(0);
        if (settingUpFailed())
            return;
        ASSERT_EQ(::chown((tree() + "/mine.txt").c_str(), m_user->uid(), m_user->gid()), 0);
        // Owners as the backup keeps them: the user's, group root.
        const ProgramResult r = run("fsarchive", {"create", "--id", "1", tree()}, "");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    std::string tree() const { return home() + "/tree"; }
    std::string destination() const { return home() + "/restored"; }
    std::string restored() const { return destination() + "/tree"; }
    std::string base() const { return home() + "/base"; }

    // The program as the user, with a settings file of root's that puts the
    // base in the home and holds `more`.
    ProgramResult run(const char* program, const std::vector<std::string>& args, const std::string& more)
    {
        const std::string settings = m_root + "/settings.ini";
        Spit(settings, "[Base]\ndBASEHOME=" + base() + "\n" + more);
        EXPECT_EQ(::chmod(settings.c_str(), 0644), 0);
        return RunProgramAs(*m_user, m_root, program, args, {"FSRESTORE_SETTINGS=" + settings, "HOME=" + home()});
    }

    ProgramResult restore(long long jobId, const std::string& more)
    {
        int levels = 0;
        for (char c : tree())
            levels += c == '/';
        const nlohmann::json job = {{"jobId", jobId},
                                    {"store", base() + "/store"},
                                    {"destination", destination()},
                                    {"sourcePaths", {{{"path", tree()}, {"stripLevel", levels - 1}}}},
                                    {"archives", {{{"id", 1}, {"select", "all"}}}}};
        const std::string path = home() + "/job.json";
        Spit(path, job.dump(2));
        EXPECT_EQ(::chown(path.c_str(), m_user->uid(), m_user->gid()), 0);
        return run("fsrestore", {"run", path}, more);
    }

    // The causes of the job's failed items, as its journal records them.
    std::vector<std::string> failedCauses(long long jobId) const
    {
        std::istringstream in(Slurp(base() + "/jobresults/journal-" + std::to_string(jobId) + ".jsonl"));
        std::vector<std::string> causes;
        for (std::string line; std::getline(in, line);) {
            const nlohmann::json rec = nlohmann::json::parse(line, nullptr, false);
            if (rec.is_object() && rec.value("kind", "") == "itemFailed")
                causes.push_back(rec.value("cause", ""));
        }
        return causes;
    }

    static size_t count(const std::string& text, const std::string& part)
    {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }
};

TEST_F(OwnersOfAUser, RestoresTheirFilesAndSaysOnceThatOwnersWereNotRestored)
{
    const ProgramResult r = restore(1, "");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("restore of job 1 finished\n"), std::string::npos) << r.out;
    EXPECT_EQ(count(r.out, "owners were not restored"), 1u) << r.out;
    EXPECT_NE(r.out.find("  notes:          owners were not restored"), std::string::npos) << r.out;
    EXPECT_EQ(Slurp(restored() + "/a.txt"), "alpha\n");
    EXPECT_EQ(Slurp(restored() + "/sub/b.txt"), "beta\n");
    EXPECT_EQ(Slurp(restored() + "/sub/deeper/c.txt"), "gamma\n");
    EXPECT_TRUE(Slurp(restored() + "/big.bin") == Slurp(tree() + "/big.bin"));
    EXPECT_EQ(std::filesystem::read_symlink(restored() + "/link"), "a.txt");
    // Every item is the user's; the owner the user may give is given.
    for (const std::string& rel : TreeBelow(restored())) {
        struct stat st;
        ASSERT_EQ(::lstat((restored() + "/" + rel).c_str(), &st), 0) << rel;
        EXPECT_EQ(st.st_uid, m_user->uid()) << rel;
        if (rel == "mine.txt") {
            EXPECT_EQ(st.st_gid, m_user->gid());
        }
    }
    EXPECT_EQ(failedCauses(1), std::vector<std::string>{});
}

// The settings ask for the owners' failures to count: each item that could
// not be given its owner fails, with the cause of that call.
TEST_F(OwnersOfAUser, AFailedOwnerIsReportedWithTheCauseOfItsCall)
{
    const ProgramResult r = restore(2, "[FileSystemAgent]\nignoreChownErrors=0\n");
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ(r.out.find("owners were not restored"), std::string::npos) << r.out;
    // The tree, a.txt, sub, b.txt, deeper, c.txt, big.bin and the link;
    // mine.txt is given the owner the user may give.
    EXPECT_EQ(failedCauses(2), std::vector<std::string>(8, "Operation not permitted"));
    EXPECT_NE(r.out.find("  failed items:   "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("No such file or directory"), std::string::npos) << r.out;
    EXPECT_EQ(Slurp(restored() + "/mine.txt"), "of the user's group\n");
}

}  // namespace
