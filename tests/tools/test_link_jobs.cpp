// Whole jobs against links a local user plants: `fsarchive create` backs a
// user's home up, the user turns a directory of the backup into a link to a
// root-owned sentinel tree (standing in for /etc), and root's `fsrestore
// run` restores the home in place, or out of place into a destination that
// the user made a link. Nothing may be written into or removed from the
// sentinel; the items below the link fail and name it. The system's own
// links (a merged /usr) keep working.
#include "e2e/SentinelScene.h"
#include "harness/ThrowawayUser.h"
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>

using namespace fsrtest;
using nlohmann::json;

namespace {

class LinkJobs : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::getuid() != 0)
            GTEST_SKIP() << "making users and owning links as them needs root";
        m_user = std::make_unique<ThrowawayUser>("Pl4nted-Link-Owner");
        ASSERT_TRUE(m_user->ok()) << m_user->error();
        m_wp = std::make_unique<Workplace>();
        ASSERT_EQ(::chmod(m_wp->root().c_str(), 0755), 0);
        home = m_wp->root() + "/home-u";
        sentinel = m_wp->root() + "/sentinel";

        // The sentinel: root's, 0755, like /etc.
        Spit(sentinel + "/profile.d/lang.sh", "export LANG=C\n");
        Spit(sentinel + "/ssl/certs/ca.pem", "-----CERT-----\n");
        Spit(sentinel + "/ssl/private/key.pem", "-----KEY-----\n");
        for (const std::string& d : {sentinel, sentinel + "/profile.d", sentinel + "/ssl", sentinel + "/ssl/certs",
                                     sentinel + "/ssl/private"})
            ASSERT_EQ(::chmod(d.c_str(), 0755), 0);

        // The user's home as it was backed up.
        Spit(home + "/notes.txt", "notes\n");
        Spit(home + "/docs/evil.sh", "echo owned\n");
        Spit(home + "/docs/letter.txt", "dear\n");
    }
    void TearDown() override
    {
        m_wp.reset();
        m_user.reset();
    }

    void giveToUser(const std::string& path)
    {
        ASSERT_EQ(::lchown(path.c_str(), m_user->uid(), m_user->gid()), 0) << path;
    }
    void giveHomeToUser()
    {
        for (const auto& rel : TreeBelow(home))
            giveToUser(home + "/" + rel);
        giveToUser(home);
        ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
    }
    // What the user does after the backup: `name` in the home becomes a
    // link of theirs to `to`.
    void plantLink(const std::string& name, const std::string& to)
    {
        std::filesystem::remove_all(home + "/" + name);
        ASSERT_EQ(::symlink(to.c_str(), (home + "/" + name).c_str()), 0);
        giveToUser(home + "/" + name);
    }
    void backup(const std::string& root)
    {
        const ProgramResult a = RunProgram(
            "fsarchive", {"create", "--store", m_wp->store(), "--id", "1", root}, m_wp->settings());
        ASSERT_EQ(a.status, 0) << a.out << a.err;
    }
    // In place: the home's own paths, every item replaced.
    json inPlaceJob(long long jobId, const std::string& root)
    {
        json doc = m_wp->jobDoc(jobId, {1});
        doc.erase("destination");
        doc["sourcePaths"] = json::array({{{"path", root}, {"stripLevel", 0}}});
        doc["overwrite"] = "always";
        return doc;
    }
    ProgramResult run(const json& doc)
    {
        return RunProgram("fsrestore", {"run", m_wp->writeJob(doc)}, m_wp->settings());
    }
    Snapshot sentinelNow() const
    {
        Snapshot s;
        snapshotInto(sentinel, "", {}, s);
        return s;
    }
    // The results line of `path` (the last one), "" when none.
    std::string resultLine(long long jobId, const std::string& path) const
    {
        std::istringstream in(Slurp(m_wp->resultsFile(jobId)));
        std::string line;
        std::string found;
        while (std::getline(in, line))
            if (line.rfind(path + " ", 0) == 0)
                found = line;
        return found;
    }
    static int statusOf(const std::string& line)
    {
        const size_t sp = line.find_last_of(' ');
        return sp == std::string::npos ? -1 : std::atoi(line.c_str() + sp + 1);
    }

    std::unique_ptr<ThrowawayUser> m_user;
    std::unique_ptr<Workplace> m_wp;
    std::string home;
    std::string sentinel;
};

// The user's `docs` (a directory in the backup) is now their link to the
// sentinel's profile.d: nothing lands there, and the items below docs fail
// naming the link.
TEST_F(LinkJobs, InPlaceWritesNothingThroughAUsersLink)
{
    giveHomeToUser();
    backup(home);
    plantLink("docs", sentinel + "/profile.d");
    ASSERT_EQ(::unlink((home + "/notes.txt").c_str()), 0);
    const Snapshot before = sentinelNow();

    const ProgramResult r = run(inPlaceJob(3301, home));
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ(snapshotDiff(before, sentinelNow()), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(sentinel + "/profile.d/evil.sh"));
    // The rest of the home is restored.
    EXPECT_EQ(Slurp(home + "/notes.txt"), "notes\n");
    for (const char* item : {"/docs/evil.sh", "/docs/letter.txt"}) {
        const std::string line = resultLine(3301, home + item);
        EXPECT_EQ(statusOf(line), kResultFailed) << line;
        EXPECT_NE(line.find("The link " + home + "/docs on its path is not followed."), std::string::npos) << line;
    }
    // The user's link is left as they made it.
    struct stat st;
    ASSERT_EQ(::lstat((home + "/docs").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(std::filesystem::read_symlink(home + "/docs"), sentinel + "/profile.d");
}

// The backup holds a link item docs/ssl; the user makes docs a link to the
// sentinel, which has an ssl tree: replacing docs/ssl must not remove it.
TEST_F(LinkJobs, InPlaceRemovesNothingThroughAUsersLink)
{
    ASSERT_EQ(::symlink("/nowhere/ssl", (home + "/docs/ssl").c_str()), 0);
    giveHomeToUser();
    backup(home);
    plantLink("docs", sentinel);
    const Snapshot before = sentinelNow();

    const ProgramResult r = run(inPlaceJob(3302, home));
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ(snapshotDiff(before, sentinelNow()), std::vector<std::string>{});
    EXPECT_EQ(Slurp(sentinel + "/ssl/certs/ca.pem"), "-----CERT-----\n");
    const std::string line = resultLine(3302, home + "/docs/ssl");
    EXPECT_EQ(statusOf(line), kResultFailed) << line;
    EXPECT_NE(line.find("The link " + home + "/docs on its path"), std::string::npos) << line;
    EXPECT_EQ(std::filesystem::read_symlink(home + "/docs"), sentinel);
}

// Out of place into the user's home, whose `restored` is their link to the
// sentinel: the job fails when it is set up, naming the link.
TEST_F(LinkJobs, DestinationReachedThroughAUsersLinkFailsTheJob)
{
    giveHomeToUser();
    backup(home + "/docs");
    plantLink("restored", sentinel);
    const Snapshot before = sentinelNow();

    json doc = m_wp->jobDoc(3303, {1});
    doc["destination"] = home + "/restored/new";
    doc["sourcePaths"] = json::array({{{"path", home}, {"stripLevel", 0}}});
    const ProgramResult r = run(doc);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("reached through the link [" + home + "/restored]"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(snapshotDiff(before, sentinelNow()), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(sentinel + "/new"));
}

// The system's own links: a root-owned link in a root-owned 0755 directory
// (like /lib -> usr/lib) is followed in place.
TEST_F(LinkJobs, InPlaceFollowsTheSystemsOwnLinks)
{
    const std::string sys = m_wp->root() + "/sys";
    Spit(sys + "/usr/lib/app/conf.txt", "conf\n");
    Spit(sys + "/usr/lib/app/more/data.bin", RandomText(5000, 7));
    for (const std::string& d : {sys, sys + "/usr", sys + "/usr/lib"})
        ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
    ASSERT_EQ(::symlink("usr/lib", (sys + "/lib").c_str()), 0);
    const std::string data = Slurp(sys + "/usr/lib/app/more/data.bin");
    backup(sys + "/lib/app");
    Spit(sys + "/usr/lib/app/conf.txt", "changed\n");
    std::filesystem::remove_all(sys + "/usr/lib/app/more");

    const ProgramResult r = run(inPlaceJob(3304, sys + "/lib/app"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Slurp(sys + "/usr/lib/app/conf.txt"), "conf\n");
    EXPECT_TRUE(Slurp(sys + "/usr/lib/app/more/data.bin") == data);
    struct stat st;
    ASSERT_EQ(::lstat((sys + "/lib").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A directory item whose name became a link: root's, in a directory only
// root can write (a merged /usr), it is followed, and the directory it leads
// to takes the item's owner, mode and times while the files below arrive
// through it; the user's own link fails the item as before, and nothing
// reaches the directory it names.
TEST_F(LinkJobs, InPlaceDirectoryItemAtALinkTakesTheLinkRule)
{
    struct Case {
        const char* label;
        bool usersLink;
    } cases[] = {{"roots_link", false}, {"users_link", true}};
    long long jobId = 3305;
    uint64_t archive = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string base = m_wp->root() + "/" + c.label;
        const std::string d = base + "/d";
        const std::string other = base + "/other";
        Spit(d + "/sub/one.txt", "one\n");
        Spit(d + "/sub/deeper/two.bin", RandomText(3000, 11));
        for (const std::string& dir : {base, d, d + "/sub/deeper"})
            ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        ASSERT_EQ(::chmod((d + "/sub").c_str(), 0750), 0);
        giveToUser(d + "/sub");
        const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (d + "/sub").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
        const ProgramResult made = RunProgram(
            "fsarchive", {"create", "--store", m_wp->store(), "--id", std::to_string(archive), d}, m_wp->settings());
        ASSERT_EQ(made.status, 0) << made.out << made.err;

        // After the backup: sub is a link to another directory of root's.
        std::filesystem::remove_all(d + "/sub");
        std::filesystem::create_directories(other);
        ASSERT_EQ(::chmod(other.c_str(), 0700), 0);
        ASSERT_EQ(::symlink(other.c_str(), (d + "/sub").c_str()), 0);
        if (c.usersLink)
            giveToUser(d + "/sub");

        json doc = inPlaceJob(jobId, d);
        doc["archives"] = json::array({{{"id", archive}}});
        const ProgramResult r = run(doc);
        struct stat link, target;
        ASSERT_EQ(::lstat((d + "/sub").c_str(), &link), 0);
        EXPECT_TRUE(S_ISLNK(link.st_mode));
        EXPECT_EQ(link.st_uid, c.usersLink ? m_user->uid() : 0u);
        ASSERT_EQ(::stat(other.c_str(), &target), 0);
        const std::string line = resultLine(jobId, d + "/sub");
        if (c.usersLink) {
            EXPECT_EQ(r.status, 3) << r.out << r.err;
            EXPECT_EQ(statusOf(line), kResultFailed) << line;
            EXPECT_NE(line.find("The link " + d + "/sub on its path is not followed."), std::string::npos) << line;
            EXPECT_EQ(TreeBelow(other), std::vector<std::string>{});
            EXPECT_EQ(target.st_mode & 07777, 0700u);
            EXPECT_EQ(target.st_uid, 0u);
        } else {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            // A directory restored whole has no line of its own (its times come at the end).
            EXPECT_TRUE(line.empty() || statusOf(line) == kResultSucceeded) << line;
            EXPECT_EQ(Slurp(other + "/one.txt"), "one\n");
            EXPECT_EQ(Slurp(other + "/deeper/two.bin"), RandomText(3000, 11));
            EXPECT_EQ(target.st_mode & 07777, 0750u);
            EXPECT_EQ(target.st_uid, m_user->uid());
            EXPECT_EQ(target.st_mtime, 1000000000);
        }
        ++jobId;
        ++archive;
    }
}

}  // namespace
