// A job killed (SIGKILL) while it replaces a large file: the file that stood
// at the name is kept and nothing of the new one is left, neither then nor
// after a later job into the same destination. Where the file system has no
// files without a name (here, a seam that refuses O_TMPFILE), the killed
// job leaves its recorded temporary, and the next job into the destination
// removes exactly that file: a file at its path with another inode, or one
// of a temporary's name that no journal records, stays.
//
// The job runs in a child process of its own, which stops itself once it
// holds the large item's new file and the controlling peer hears of its
// progress; the test looks at what the stopped job holds open, then kills it.
#include "e2e/E2EHarness.h"
#include "e2e/SentinelScene.h"

#include "platform/host/ZbPathScope.h"
#include "platform/records/JobJournal.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

using namespace fsrtest;

namespace {

constexpr time_t kOldTime = 1400000000;
const std::string kPrecious = "precious big\n";

std::set<std::string> namesIn(const std::string& dir)
{
    std::set<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                out.insert(name);
        }
        ::closedir(d);
    }
    return out;
}

// What the process holds open in `dir`, as /proc names it ("#<inode>
// (deleted)" for a file without a name).
std::set<std::string> openBelow(pid_t pid, const std::string& dir)
{
    std::set<std::string> out;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(fds.c_str());
    if (d == nullptr)
        return out;
    while (dirent* e = ::readdir(d)) {
        char target[4096];
        const ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        const std::string t(target, static_cast<size_t>(n));
        if (t.compare(0, dir.size() + 1, dir + "/") == 0)
            out.insert(t.substr(dir.size() + 1));
    }
    ::closedir(d);
    return out;
}

enum class After {
    Nothing,     // the leftover stays as the killed job left it
    LookAlike,   // another file (another inode) takes the leftover's path
};

struct KillCase {
    const char* label;
    bool refuseAnonymous;
    After after;
};

class KilledReplacement : public ::testing::TestWithParam<KillCase> {};

TEST_P(KilledReplacement, LeavesTheFileThatStoodAndNothingOfTheNewOne)
{
    const KillCase& c = GetParam();
    SentinelScene sc;
    const std::string big = sc.out("big");
    WriteFile(big, kPrecious, 0640);
    setTimes(big, kOldTime);
    struct stat before;
    ASSERT_EQ(0, ::lstat(big.c_str(), &before));
    // A name of a temporary's form that no journal records.
    const std::string stranger = ".big.fsr0123456789ab";
    WriteFile(sc.out(stranger), "not the job's\n");

    // Enough buffers that the stop comes while they are written.
    StreamBuilder s;
    const std::string piece(65536, 'N');
    s.fileHeader(MakeHeader(sc.in("big"), 1024 * piece.size()));
    for (int i = 0; i < 1024; ++i)
        s.data(piece);
    s.eof();
    sc.good(s, "after");
    sc.job.storeStream(1, s);
    nlohmann::json first = sc.doc();
    first["overwrite"] = "always";
    // Progress on every buffer, so that the stop comes while the item is read.
    first["settings"]["EventManager"] = {{"nUpdateRecoverySec", "0"}};

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ZbPathScope::refuseAnonymousFiles(c.refuseAnonymous);
        const std::string dest = sc.dest;
        sc.job.run(first, [dest](const fsrpeer::Progress&) {
            // Once the session holds the item's new file, part of its data
            // written, the job stops itself.
            if (!openBelow(::getpid(), dest).empty())
                ::raise(SIGSTOP);
            return false;
        });
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the job ended before it was stopped";

    // Stopped inside the item: its new file is open and the name still
    // holds the file that stood there.
    const std::set<std::string> held = openBelow(child, sc.dest);
    ASSERT_EQ(held.size(), 1u) << "the job holds no new file of its own";
    EXPECT_EQ(ReadAll(big), kPrecious);
    const std::set<std::string> whileWriting = namesIn(sc.dest);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    struct stat after;
    ASSERT_EQ(0, ::lstat(big.c_str(), &after));
    EXPECT_EQ(ReadAll(big), kPrecious);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtime, kOldTime);

    std::set<std::string> left = namesIn(sc.dest);
    EXPECT_EQ(left, whileWriting);
    left.erase("big");
    left.erase(stranger);
    std::string leftover;
    if (!c.refuseAnonymous) {
        // Without a name, nothing of it outlives the job.
        EXPECT_TRUE(left.empty()) << "left behind: " << *left.begin();
        EXPECT_NE(held.begin()->find("(deleted)"), std::string::npos) << *held.begin();
    } else {
        ASSERT_EQ(left.size(), 1u);
        leftover = *left.begin();
        EXPECT_EQ(*held.begin(), leftover);
        EXPECT_EQ(leftover.rfind(".big.fsr", 0), 0u) << leftover;
        if (c.after == After::LookAlike) {
            ASSERT_EQ(0, ::unlink(sc.out(leftover).c_str()));
            WriteFile(sc.out(leftover), "a look-alike\n");
        }
    }

    // The next job into the destination.
    StreamBuilder next;
    sc.good(next, "next");
    sc.job.storeStream(2, next);
    nlohmann::json second = sc.job.jobDoc({2}, PathComponents(sc.P));
    const long long secondId = second["jobId"].get<long long>();
    fsrpeer::Outcome o = sc.job.run(second);
    ASSERT_TRUE(o.success) << o.error;
    EXPECT_EQ(ReadAll(sc.out("next")), "good item next\n");
    EXPECT_EQ(ReadAll(big), kPrecious);
    EXPECT_EQ(ReadAll(sc.out(stranger)), "not the job's\n");

    std::set<std::string> expected{"big", "next", stranger};
    if (c.after == After::LookAlike) {
        expected.insert(leftover);
        EXPECT_EQ(ReadAll(sc.out(leftover)), "a look-alike\n");
    }
    EXPECT_EQ(namesIn(sc.dest), expected);
    size_t removals = 0;
    for (const nlohmann::json& r : JobJournal::readJournal(secondId))
        if (r.value("kind", "") == "temporaryRemoved")
            ++removals;
    EXPECT_EQ(removals, c.refuseAnonymous && c.after == After::Nothing ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Kills, KilledReplacement,
                         ::testing::Values(KillCase{"without_a_name", false, After::Nothing},
                                           KillCase{"named_temporary_removed_by_the_next_job", true, After::Nothing},
                                           KillCase{"look_alike_at_its_path_stays", true, After::LookAlike}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
