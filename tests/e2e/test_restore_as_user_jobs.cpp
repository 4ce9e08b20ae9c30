// Whole jobs restored as another user: what lands on disk and with whose
// ids, items the user may not write, a destination the user may not write,
// and which threads ever hold the user's ids.
#include "e2e/E2EHarness.h"
#include "harness/ThrowawayUser.h"
#include "tools/ProgramHarness.h"
#include "platform/records/LogWriter.h"
#include "platform/host/ThreadIds.h"
#include "platform/host/UserAccounts.h"
#include "session/SessionGlobals.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

using namespace fsrtest;

namespace {

const char kPassword[] = "Sw0rdfish-for-the-job";

// The Uid: and Gid: lines of every thread of the process.
struct ThreadIdsSeen {
    pid_t tid = 0;
    std::string uid;
    std::string gid;
    std::string groups;
};

std::vector<ThreadIdsSeen> allThreads()
{
    std::vector<ThreadIdsSeen> out;
    DIR* d = ::opendir("/proc/self/task");
    if (d == nullptr)
        return out;
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        ThreadIdsSeen t;
        t.tid = std::atoi(e->d_name);
        t.uid = ThreadStatusLine(t.tid, "Uid:");
        t.gid = ThreadStatusLine(t.tid, "Gid:");
        t.groups = ThreadStatusLine(t.tid, "Groups:");
        // A thread that ended between the reads is one that ended while
        // the list was read: its lines are not all there.
        if (t.gid.empty())
            t.uid.clear();
        out.push_back(t);
    }
    ::closedir(d);
    return out;
}

void expectEveryThreadOnTheProcessIds()
{
    for (const ThreadIdsSeen& t : allThreads()) {
        if (t.uid.empty())
            continue;  // the thread ended while the list was read
        EXPECT_EQ(t.uid, IdsLine(0, 0, 0, 0)) << "thread " << t.tid;
        EXPECT_EQ(t.gid, IdsLine(0, 0, 0, 0)) << "thread " << t.tid;
    }
    EXPECT_TRUE(ZbThreadIds::holders().empty());
}

class RestoreAsUserJobs : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::getuid() != 0)
            GTEST_SKIP() << "making users and switching ids needs root";
        m_user = std::make_unique<ThrowawayUser>(kPassword);
        ASSERT_TRUE(m_user->ok()) << m_user->error();
        m_job = std::make_unique<E2EJob>();
        // The user must reach the destination below the test's directory.
        OpenPathForSearch(m_job->root());
        WriteFile(src() + "/a.txt", "first file\n", 0644);
        std::filesystem::create_directories(src() + "/sub");
        WriteFile(src() + "/sub/b.txt", "second file\n", 0644);
        std::filesystem::create_directories(src() + "/locked");
        WriteFile(src() + "/locked/c.txt", "not for the user\n", 0644);
        m_job->backup(1, {src()});
    }
    void TearDown() override
    {
        // Removed before the user, so that no file of a deleted user stays.
        m_job.reset();
        m_user.reset();
    }

    std::string src() const { return m_job->src(); }
    std::string restored() const { return m_job->dest() + "/src"; }

    nlohmann::json asUserDoc()
    {
        std::string stored, error;
        EXPECT_TRUE(ZBPassword::encrypt(kPassword, stored, error)) << error;
        nlohmann::json doc = m_job->jobDoc({1}, PathComponents(src()) - 1);
        doc["taskOptions"] = {
            {"options", {{"0x3dc4af91", 1}, {"0x4322b07d", m_user->name()}, {"0x646e91de", stored}}}};
        m_stored = stored;
        return doc;
    }

    void ownDestination(bool userOwnsIt)
    {
        std::filesystem::create_directories(restored());
        for (const std::string& d : {m_job->dest(), restored()}) {
            ASSERT_EQ(::chown(d.c_str(), userOwnsIt ? m_user->uid() : 0, userOwnsIt ? m_user->gid() : 0), 0);
            ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
        }
    }

    std::unique_ptr<ThrowawayUser> m_user;
    std::unique_ptr<E2EJob> m_job;
    std::string m_stored;
};

TEST_F(RestoreAsUserJobs, ItemsGetTheUsersIdsAndWhatTheUserCannotWriteFails)
{
    ownDestination(true);
    // A directory of root's that the user cannot enter, where the job would
    // put an item.
    ASSERT_EQ(::mkdir((restored() + "/locked").c_str(), 0700), 0);

    std::mutex lock;
    std::vector<std::vector<ThreadIdsSeen>> whileUser;
    std::vector<pid_t> userThreads;
    std::vector<std::string> lines;
    const uid_t uid = m_user->uid();
    // Every log line is a moment to look: a line written by a thread that
    // runs as the user shows which threads hold which ids.
    CLogWriterInterface::instance()->setSink([&](int, const char*, const std::string& text) {
        std::lock_guard<std::mutex> g(lock);
        lines.push_back(text);
        if (::geteuid() == uid && whileUser.size() < 20) {
            whileUser.push_back(allThreads());
            userThreads.push_back(static_cast<pid_t>(::syscall(SYS_gettid)));
        }
    });
    const mode_t umaskBefore = ::umask(022);
    ::umask(umaskBefore);

    nlohmann::json doc = asUserDoc();
    const long long jobId = doc["jobId"];
    fsrpeer::Outcome outcome = m_job->run(doc);
    CLogWriterInterface::instance()->setSink({});

    EXPECT_FALSE(outcome.jobFailure) << m_job->lastFailureReason();
    EXPECT_EQ(outcome.progress.failed, 1u);
    EXPECT_EQ(ReadAll(restored() + "/a.txt"), "first file\n");
    EXPECT_EQ(ReadAll(restored() + "/sub/b.txt"), "second file\n");
    for (const std::string& p : {restored() + "/a.txt", restored() + "/sub", restored() + "/sub/b.txt"}) {
        struct stat st;
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, m_user->uid()) << p;
        EXPECT_EQ(st.st_gid, m_user->gid()) << p;
    }
    // Nothing was written where the user may not write.
    EXPECT_TRUE(TreeBelow(restored() + "/locked").empty());
    struct stat locked;
    ASSERT_EQ(::stat((restored() + "/locked").c_str(), &locked), 0);
    EXPECT_EQ(locked.st_uid, 0u);
    EXPECT_EQ(locked.st_mode & 07777, 0700u);

    // The failed item still has its results line, written while the reader
    // runs as the user, and no record of the job's journal was lost.
    bool failedLine = false;
    for (const std::string& l : m_job->resultLines(jobId))
        failedLine |= l.find("locked/c.txt") != std::string::npos;
    EXPECT_TRUE(failedLine);
    for (const std::string& l : lines) {
        EXPECT_EQ(l.find("Cannot write job journal"), std::string::npos) << l;
        EXPECT_EQ(l.find("Cannot write the FileExtent"), std::string::npos) << l;
    }

    // Only the reader held the user's ids: real and saved ids stayed the
    // process's, and every other thread kept the process's ids.
    ASSERT_FALSE(whileUser.empty()) << "no line was written while a thread ran as the user";
    const std::set<pid_t> readers(userThreads.begin(), userThreads.end());
    EXPECT_EQ(readers.size(), 1u);
    for (size_t i = 0; i < whileUser.size(); ++i) {
        for (const ThreadIdsSeen& t : whileUser[i]) {
            if (t.uid.empty())
                continue;  // the thread ended while the list was read
            if (t.tid == userThreads[i]) {
                EXPECT_EQ(t.uid, IdsLine(0, uid, 0, uid));
                EXPECT_EQ(t.gid, IdsLine(0, m_user->gid(), 0, m_user->gid()));
                EXPECT_NE((" " + t.groups + " ").find(" " + std::to_string(m_user->gid()) + " "), std::string::npos);
            } else {
                EXPECT_EQ(t.uid, IdsLine(0, 0, 0, 0)) << "thread " << t.tid;
                EXPECT_EQ(t.gid, IdsLine(0, 0, 0, 0)) << "thread " << t.tid;
            }
        }
    }
    // Afterwards every thread has the process's ids and the umask is as it was.
    expectEveryThreadOnTheProcessIds();
    const mode_t umaskAfter = ::umask(umaskBefore);
    EXPECT_EQ(umaskAfter, umaskBefore);
    EXPECT_FALSE(g_impersonated.load());

    // No password, clear or stored, in the log or the journal.
    for (const std::string& l : lines) {
        EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
        EXPECT_EQ(l.find(m_stored), std::string::npos) << l;
    }
    for (const nlohmann::json& rec : m_job->env().journal()) {
        EXPECT_EQ(rec.dump().find(kPassword), std::string::npos);
        EXPECT_EQ(rec.dump().find(m_stored), std::string::npos);
    }
}

TEST_F(RestoreAsUserJobs, ADestinationTheUserCannotWriteFailsAtSetParameters)
{
    ownDestination(false);
    nlohmann::json doc = asUserDoc();
    fsrpeer::Outcome outcome = m_job->run(doc);
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(m_job->lastFailureReason(), "Restore: Insufficient privileges to restore to path.");
    const std::vector<nlohmann::json> events = m_job->env().events(0x17000047);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["severity"], "major");
    EXPECT_EQ(events[0]["args"][0]["value"], m_job->dest());
    EXPECT_TRUE(TreeBelow(restored()).empty());
    EXPECT_EQ(outcome.progress.succeeded, 0u);
}

// A directory with a default ACL, restored by the user's job: what the job
// makes inside inherits nothing, and the directory gets its default ACL with
// the user's ids once its contents are in. Every thread has the process's
// ids again afterwards.
TEST_F(RestoreAsUserJobs, ADirectorysDefaultAclComesAfterItsContents)
{
    if (!SupportsAcls(src()))
        GTEST_SKIP() << "the file system of " << src() << " keeps no POSIX ACLs";
    ownDestination(true);
    const std::string dir = src() + "/shared";
    std::filesystem::create_directories(dir + "/sub");
    WriteFile(dir + "/f.txt", "f\n", 0644);
    WriteFile(dir + "/sub/g.txt", "g\n", 0644);
    acl_t def = acl_from_text("user::rwx,user:1001:rwx,group::r-x,mask::rwx,other::---");
    ASSERT_NE(def, nullptr);
    ASSERT_EQ(0, acl_set_file(dir.c_str(), ACL_TYPE_DEFAULT, def));
    acl_free(def);
    m_job->backup(2, {dir});
    nlohmann::json doc = asUserDoc();
    doc["archives"] = nlohmann::json::array({{{"id", 2}}});
    fsrpeer::Outcome outcome = m_job->run(doc);
    EXPECT_FALSE(outcome.jobFailure) << m_job->lastFailureReason();
    EXPECT_EQ(outcome.progress.failed, 0u);

    const std::string out = restored() + "/shared";
    EXPECT_EQ(AclText(out, ACL_TYPE_DEFAULT), AclText(dir, ACL_TYPE_DEFAULT));
    EXPECT_EQ(AclText(out + "/sub", ACL_TYPE_DEFAULT), "");
    for (const std::string& p : {out, out + "/f.txt", out + "/sub", out + "/sub/g.txt"}) {
        char value[256];
        EXPECT_LT(::lgetxattr(p.c_str(), "system.posix_acl_access", value, sizeof value), 0) << p;
        struct stat st;
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, m_user->uid()) << p;
    }
    expectEveryThreadOnTheProcessIds();
}

// A second job of the same process, not as a user, restores with root's
// ids again: the owners come from the backup.
TEST_F(RestoreAsUserJobs, TheNextJobOfTheProcessStartsClean)
{
    ownDestination(true);
    ASSERT_FALSE(m_job->run(asUserDoc()).jobFailure);
    struct stat st;
    ASSERT_EQ(::stat((restored() + "/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, m_user->uid());

    std::filesystem::remove_all(restored());
    nlohmann::json plain = m_job->jobDoc({1}, PathComponents(src()) - 1);
    fsrpeer::Outcome outcome = m_job->run(plain);
    EXPECT_FALSE(outcome.jobFailure);
    ASSERT_EQ(::stat((restored() + "/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(ReadAll(restored() + "/locked/c.txt"), "not for the user\n");
}

}  // namespace
