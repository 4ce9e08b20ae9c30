// What a job leaves behind of its secrets, as a person runs it: a share's
// password in the task options reaches no file below the base directory,
// whatever the job's end, and the task options go when the job does.
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using namespace fsrtest;
using namespace std::chrono_literals;

namespace {

// A password with a ";": the reserved-string reader would end it there, the
// mount command takes it whole.
const char kMountOptions[] = "username=alice,password=Sec;retTAIL9,vers=3.0";
const char* const kPasswordParts[] = {"Sec;retTAIL9", "Sec;ret", "retTAIL9", "TAIL9"};
constexpr long long kJob = 611;

enum class End { Success, FailureAtStartUp, SessionKilled };

struct EndCase {
    const char* label;
    End end;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.label; }

class JobSecretTraces : public ::testing::TestWithParam<EndCase> {
protected:
    void SetUp() override
    {
        Spit(m_wp.src() + "/a.txt", "alpha\n");
        Spit(m_wp.src() + "/sub/b.txt", "beta\n");
        m_wp.backup(1, {m_wp.src()});
        // A task directory an older version left open to everyone.
        std::filesystem::create_directories(tasks());
        ::chmod(tasks().c_str(), 0755);
    }
    std::string tasks() const { return m_wp.base() + "/tasks"; }
    std::string taskFile() const { return tasks() + "/" + std::to_string(kJob) + ".json"; }

    // Every file below the base directory that holds a part of the password.
    std::vector<std::string> filesWithThePassword() const
    {
        std::vector<std::string> found;
        for (const std::string& rel : TreeBelow(m_wp.base())) {
            const std::string path = m_wp.base() + "/" + rel;
            if (!std::filesystem::is_regular_file(path))
                continue;
            const std::string text = Slurp(path);
            for (const char* part : kPasswordParts)
                if (text.find(part) != std::string::npos)
                    found.push_back(rel + " holds \"" + part + "\"");
        }
        return found;
    }

    Workplace m_wp;
};

TEST_P(JobSecretTraces, NoPartOfASharePasswordStaysBelowTheBase)
{
    const EndCase& c = GetParam();
    nlohmann::json doc = m_wp.jobDoc(kJob, {1});
    doc["taskOptions"] = {{"options", {{"0x40c24f9b", kMountOptions}}}};
    if (c.end == End::FailureAtStartUp)
        doc["settings"] = {{"GlobalParam", {{"EnforceUnixUserPermissionsOnRestore", "1"}}}};
    const std::string jobFile = m_wp.writeJob(doc);

    ProgramResult r;
    if (c.end == End::SessionKilled) {
        Program run("fsrestore", {"run", jobFile}, m_wp.settings());
        pid_t session = -1;
        ASSERT_TRUE(WaitFor(
            [&] {
                const std::vector<pid_t> kids = ChildrenOf(run.pid());
                session = kids.size() == 1 ? kids[0] : -1;
                return session > 0;
            },
            60s));
        ::kill(session, SIGSTOP);
        // The options are there while the job runs...
        EXPECT_TRUE(std::filesystem::exists(taskFile()));
        ASSERT_EQ(::kill(session, SIGKILL), 0);
        r = run.wait();
        EXPECT_EQ(r.status, 1) << r.out << r.err;
    } else {
        r = RunProgram("fsrestore", {"run", jobFile}, m_wp.settings());
    }

    if (c.end == End::Success) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(Slurp(m_wp.dest() + "/src/sub/b.txt"), "beta\n");
        // The options were read and logged, masked whole.
        EXPECT_NE(Slurp(m_wp.base() + "/log/fsrestore.log")
                      .find("MountOptions=[username=alice,password=*****,vers=3.0]"),
                  std::string::npos);
    }
    if (c.end == End::FailureAtStartUp) {
        // Enforced user ids with no user to enforce: nothing runs as root.
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("0x17000073"), std::string::npos) << r.out << r.err;
        EXPECT_TRUE(TreeBelow(m_wp.dest()).empty());
        EXPECT_NE(Slurp(m_wp.base() + "/log/fsrestore.log").find("User ID is not set"), std::string::npos);
    }
    // ... and gone after it, with nothing else of the password.
    EXPECT_FALSE(std::filesystem::exists(taskFile()));
    EXPECT_EQ(filesWithThePassword(), std::vector<std::string>{});
    EXPECT_EQ((r.out + r.err).find("retTAIL9"), std::string::npos) << r.out << r.err;
    struct stat st;
    ASSERT_EQ(::lstat(tasks().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

INSTANTIATE_TEST_SUITE_P(Programs, JobSecretTraces,
                         ::testing::Values(EndCase{"success", End::Success},
                                           EndCase{"failure_at_start_up", End::FailureAtStartUp},
                                           EndCase{"session_killed", End::SessionKilled}),
                         [](const auto& info) { return std::string(info.param.label); });

// A task directory made by the program is closed to others from the start.
TEST(JobSecretTraces, ANewTaskDirectoryIsClosedToOthers)
{
    Workplace wp;
    Spit(wp.src() + "/a.txt", "alpha\n");
    wp.backup(1, {wp.src()});
    const ProgramResult r = RunProgram("fsrestore", {"run", wp.writeJob(wp.jobDoc(kJob, {1}))}, wp.settings());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    struct stat st;
    ASSERT_EQ(::lstat((wp.base() + "/tasks").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(TreeBelow(wp.base() + "/tasks").empty());
}

}  // namespace
