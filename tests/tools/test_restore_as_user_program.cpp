// `fsrestore password` and `fsrestore run` of a job that restores as
// another user, as a person runs them.
#include "harness/ThrowawayUser.h"
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>

using namespace fsrtest;

namespace {

const char kPassword[] = "C0rrect-Horse-Battery";

// The programs are looked for beside the running test: if the test is /b/t, "fsrestore" becomes
// /b/fsrestore.
std::string programPath(const char* name)
{
    const std::string self = TestProgramPath();
    return self.substr(0, self.rfind('/')) + "/" + name;
}

// Each test gets its own user, workplace and archive. A test takes the stored password first, lays
// out the destination, then writes and runs the job; the stored form has to exist before the job
// file that carries it.
class RestoreAsUserProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip or a failed assertion here keeps the test body from running, but TearDown still
        // runs.
        if (::getuid() != 0)
            GTEST_SKIP() << "making users and switching ids needs root";
        m_user = std::make_unique<ThrowawayUser>(kPassword);
        ASSERT_TRUE(m_user->ok()) << m_user->error();
        m_wp = std::make_unique<Workplace>();
        // Items are written under the user's id, so the user needs search permission on the
        // directories leading to the destination.
        OpenPathForSearch(m_wp->root());
        Spit(m_wp->src() + "/a.txt", "alpha\n");
        std::filesystem::create_directories(m_wp->src() + "/locked");
        Spit(m_wp->src() + "/locked/c.txt", "gamma\n");
        m_wp->backup(1, {m_wp->src()});
    }
    void TearDown() override
    {
        // The reverse of the order in SetUp. After a skip both pointers are null and reset does
        // nothing.
        m_wp.reset();
        m_user.reset();
    }

    // The stored form `fsrestore password` prints for a clear text.
    std::string storedPassword(const std::string& clear = kPassword)
    {
        // The clear text goes in on standard input, ended by a newline, and not as an argument.
        // Only the first line of output is kept; without a newline, find gives npos and the whole
        // output is returned.
        std::string out;
        EXPECT_EQ(RunWithInput({programPath("fsrestore"), "password"}, clear + "\n", &out,
                               {"FSRESTORE_SETTINGS=" + m_wp->settings()}),
                  0);
        return out.substr(0, out.find('\n'));
    }

    // The destination below which the job puts the tree, the user's, with a
    // directory "locked" of root's where the job would put an item.
    std::string userDestination(mode_t lockedMode)
    {
        const std::string restored = m_wp->dest() + "/src";
        std::filesystem::create_directories(restored);
        // Ownership changes before "locked" is made, so that directory stays root's while the user
        // can write beside it.
        for (const std::string& d : {m_wp->dest(), restored})
            EXPECT_EQ(::chown(d.c_str(), m_user->uid(), m_user->gid()), 0);
        EXPECT_EQ(::mkdir((restored + "/locked").c_str(), lockedMode), 0);
        // mkdir's mode is cut by the umask, for example 0755 under 077 becomes 0700; chmod sets
        // the exact mode.
        EXPECT_EQ(::chmod((restored + "/locked").c_str(), lockedMode), 0);
        return restored;
    }

    // The number 801 is also the one the tests use to find the results file and the journal, so
    // they must change together.
    std::string writeJob(const std::string& stored)
    {
        nlohmann::json doc = m_wp->jobDoc(801, {1});
        doc["taskOptions"] = {
            {"options", {{"0x3dc4af91", 1}, {"0x4322b07d", m_user->name()}, {"0x646e91de", stored}}}};
        return m_wp->writeJob(doc);
    }

    std::unique_ptr<ThrowawayUser> m_user;
    std::unique_ptr<Workplace> m_wp;
};

TEST_F(RestoreAsUserProgram, RunsAsTheUserWithAStoredPassword)
{
    const std::string stored = storedPassword();
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(stored.rfind("ZBP1:", 0), 0u) << stored;
    EXPECT_EQ(stored.find(kPassword), std::string::npos);
    struct stat key;
    // Looked at before the job runs, so the key file is already there by then. The mask 07777
    // takes in the set-id and sticky bits as well.
    ASSERT_EQ(::stat((m_wp->base() + "/keys/password.key").c_str(), &key), 0);
    EXPECT_EQ(key.st_mode & 07777, 0600u);
    EXPECT_EQ(key.st_uid, 0u);

    // With 0700 the user cannot even enter root's directory; the test, being root, can still list
    // it below.
    const std::string restored = userDestination(0700);

    const ProgramResult r = RunProgram("fsrestore", {"run", writeJob(stored)}, m_wp->settings());
    // Ended, with the item the user may not write failed.
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ(Slurp(restored + "/a.txt"), "alpha\n");
    struct stat st;
    ASSERT_EQ(::stat((restored + "/a.txt").c_str(), &st), 0);
    // The source file was made by root, so this owner shows that the file was written under the
    // user's id.
    EXPECT_EQ(st.st_uid, m_user->uid());
    EXPECT_TRUE(TreeBelow(restored + "/locked").empty());
    EXPECT_NE(Slurp(m_wp->resultsFile(801)).find("locked/c.txt"), std::string::npos);
    const std::string log = Slurp(m_wp->base() + "/log/fsrestore.log");
    // Neither the clear text nor its stored form may reach the log; the journal is checked for the
    // stored form.
    EXPECT_EQ(log.find(kPassword), std::string::npos);
    EXPECT_EQ(log.find(stored), std::string::npos);
    EXPECT_EQ(Slurp(m_wp->journal(801)).find(stored), std::string::npos);
}

// A failure says why: the summary lists the failed item with its cause in
// words and names the log, the journal keeps the item with the system's
// error, and the log gives the error's text beside its number; the results
// line stays as its format gives it.
TEST_F(RestoreAsUserProgram, AFailedItemIsNamedWithItsCause)
{
    const std::string stored = storedPassword();
    // root's, open to look into, closed to writing.
    const std::string restored = userDestination(0755);

    const ProgramResult r = RunProgram("fsrestore", {"run", writeJob(stored)}, m_wp->settings());
    ASSERT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ(Slurp(restored + "/a.txt"), "alpha\n");
    EXPECT_FALSE(std::filesystem::exists(restored + "/locked/c.txt"));
    // The item goes by its source path, while the place it was to be written lies below the
    // destination; the checks below need both.
    const std::string item = m_wp->src() + "/locked/c.txt";
    const std::string written = restored + "/locked/c.txt";

    EXPECT_NE(r.out.find("  failed items:   " + item + ": Permission denied (at " + written + ")\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  log:            " + m_wp->base() + "/log/fsrestore.log\n"), std::string::npos) << r.out;

    std::istringstream results(Slurp(m_wp->resultsFile(801)));
    std::string line;
    // The space after the path keeps longer names with the same beginning from matching. If
    // several lines match, the last one counts.
    for (std::string l; std::getline(results, l);)
        if (l.rfind(item + " ", 0) == 0)
            line = l;
    EXPECT_NE(line.find("[ Reason:  The item could not be restored.  ]"), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 2), " 3") << line;

    std::vector<nlohmann::json> failed;
    std::istringstream journal(Slurp(m_wp->journal(801)));
    for (std::string l; std::getline(journal, l);) {
        // With exceptions off, a line that does not parse gives a discarded value, which is no
        // object and is passed over.
        nlohmann::json rec = nlohmann::json::parse(l, nullptr, false);
        if (rec.is_object() && rec.value("kind", "") == "itemFailed")
            failed.push_back(rec);
    }
    ASSERT_EQ(failed.size(), 1u) << Slurp(m_wp->journal(801));
    // A missing key yields the default given here, so the comparison fails with a message instead
    // of throwing.
    EXPECT_EQ(failed[0].value("path", ""), item);
    EXPECT_EQ(failed[0].value("destination", ""), written);
    // EACCES is 13, the number the log line below must show.
    EXPECT_EQ(failed[0].value("errno", 0), EACCES);
    EXPECT_EQ(failed[0].value("cause", ""), "Permission denied");
    EXPECT_EQ(failed[0].value("code", ""), "0x17000017");
    EXPECT_FALSE(failed[0].value("reason", "").empty());

    const std::string log = Slurp(m_wp->base() + "/log/fsrestore.log");
    EXPECT_NE(log.find("Error [13] while opening [" + written + "] (Permission denied)"), std::string::npos) << log;
}

// Storing a wrong password succeeds, since the helper expects status 0 from the command; the
// mismatch comes out only when the job starts.
TEST_F(RestoreAsUserProgram, AWrongPasswordFailsTheJobAtStartUp)
{
    const std::string stored = storedPassword("not-it");
    std::filesystem::create_directories(m_wp->dest());
    // The user owns the destination, so its permissions cannot be what stops the job, and an empty
    // tree means that nothing was written.
    ASSERT_EQ(::chown(m_wp->dest().c_str(), m_user->uid(), m_user->gid()), 0);
    const ProgramResult r = RunProgram("fsrestore", {"run", writeJob(stored)}, m_wp->settings());
    EXPECT_NE(r.status, 0) << r.out << r.err;
    // Both streams are joined, so the code and the sentence may appear on either.
    EXPECT_NE((r.out + r.err).find("0x17000073"), std::string::npos) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("could not be verified"), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(TreeBelow(m_wp->dest()).empty());
}

}  // namespace
