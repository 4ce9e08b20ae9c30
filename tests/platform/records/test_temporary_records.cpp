// Named temporaries in the job's journal: a file made beside the name it
// replaces, where O_TMPFILE is refused, is recorded before it is written; a
// job that ends its temporaries leaves no marker; what a job that died
// first left is removed by the next job into that destination, only while
// its path holds the very file recorded, and never while that job lives;
// a marker or journal that a user other than the process's own could have
// written, or a record naming anything but a temporary of ours, removes
// nothing, and the log says why.
#include "harness/SessionHarness.h"
#include "harness/TemporaryRecordOf.h"
#include "harness/ThrowawayUser.h"
#include "platform/host/ZbPathScope.h"
#include "platform/records/JobJournal.h"
#include "platform/records/TemporaryRecords.h"
#include "platform/records/ZBPlatformInfo.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>

using namespace fsrtest;

namespace {

constexpr long long kDeadJob = 901;
constexpr long long kThisJob = 902;

struct RefuseAnonymous {
    RefuseAnonymous() { ZbPathScope::refuseAnonymousFiles(true); }
    ~RefuseAnonymous() { ZbPathScope::refuseAnonymousFiles(false); }
    RefuseAnonymous(const RefuseAnonymous&) = delete;
    RefuseAnonymous& operator=(const RefuseAnonymous&) = delete;
};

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

void spit(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string marker(long long job)
{
    return ZBPI_Base::getJobResultsDirectory() + "/temporaries/" + std::to_string(job);
}

// A job in a process of its own that opens `path` to replace it under a
// named temporary, writes a part and dies without ending it, or, with
// `live`, waits on `hold` until the test closes the other end. The name of
// its temporary comes back through a pipe.
struct DeadJob {
    pid_t pid = -1;
    int hold = -1;
    std::string temp;

    void run(const std::string& dir, const std::string& path, bool live)
    {
        int names[2], wait[2];
        ASSERT_EQ(::pipe(names), 0);
        ASSERT_EQ(::pipe(wait), 0);
        pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(names[0]);
            ::close(wait[1]);
            ZbPathScope::refuseAnonymousFiles(true);
            JobJournal::setJobId(kDeadJob);
            ZbPathScope scope(dir, true);
            ZbOwnFile own;
            const int fd = scope.openOwnFile(path, ZbOwnMode::Whole, own);
            if (fd >= 0 && ::write(fd, "partial", 7) == 7 && ::write(names[1], own.temp.data(), own.temp.size()) > 0) {
                ::close(names[1]);
                char c;
                if (live)
                    while (::read(wait[0], &c, 1) > 0) {
                    }
            }
            ::_exit(0);
        }
        ::close(names[1]);
        ::close(wait[0]);
        hold = wait[1];
        char buf[512];
        const ssize_t n = ::read(names[0], buf, sizeof buf);
        ::close(names[0]);
        ASSERT_GT(n, 0) << "the job made no temporary";
        temp.assign(buf, static_cast<size_t>(n));
        if (!live)
            end();
    }
    void end()
    {
        if (hold >= 0)
            ::close(hold);
        hold = -1;
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~DeadJob() { end(); }
};

class TemporaryRecordsTest : public ::testing::Test {
protected:
    void SetUp() override { JobJournal::setJobId(kThisJob); }

    TestEnvironment env;
    TempDir work;
};

TEST_F(TemporaryRecordsTest, ATemporaryIsRecordedBeforeItIsWrittenAndItsMarkerGoesWhenItEnds)
{
    RefuseAnonymous refuse;
    const std::string dest = work.sub("dest");
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    spit(dest + "/name", "stood");
    ZbPathScope scope(dest, true);
    ZbOwnFile own;
    const int fd = scope.openOwnFile(dest + "/name", ZbOwnMode::Whole, own);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_FALSE(own.temp.empty());
    EXPECT_TRUE(own.recorded);

    // Recorded before anything was written into it.
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // The name is recorded before it is given, and the file with its
    // identity before anything is written into it.
    const auto records = JobJournal::readJournal(kThisJob);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["kind"], "temporary");
    EXPECT_EQ(records[0]["naming"], "emptyFile");
    EXPECT_EQ(records[0]["path"], records[1]["path"]);
    const nlohmann::json& r = records[1];
    EXPECT_EQ(r["kind"], "temporary");
    EXPECT_EQ(r["dev"].get<uint64_t>(), static_cast<uint64_t>(st.st_dev));
    EXPECT_EQ(r["ino"].get<uint64_t>(), static_cast<uint64_t>(st.st_ino));
    char real[PATH_MAX];
    ASSERT_NE(::realpath(dest.c_str(), real), nullptr);
    EXPECT_EQ(r["path"], std::string(real) + "/" + own.temp);
    std::string hex;
    for (unsigned char c : std::string(real) + "/" + own.temp) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    EXPECT_EQ(r["pathHex"], hex);
    EXPECT_EQ(::access(marker(kThisJob).c_str(), F_OK), 0);

    // Not while it is open; once it took its name, the job leaves no marker.
    FsrTemporaryRecords::jobEnded();
    EXPECT_EQ(::access(marker(kThisJob).c_str(), F_OK), 0);
    ::close(fd);
    ASSERT_EQ(ZbPathScope::commitOwnFile(own), 0);
    FsrTemporaryRecords::jobEnded();
    EXPECT_NE(::access(marker(kThisJob).c_str(), F_OK), 0);
    EXPECT_EQ(namesIn(dest), std::set<std::string>{"name"});
}

struct LeftCase {
    const char* label;
    // Changes what the dead job left (dest, its temporary's path).
    std::function<void(const std::string& dest, const std::string& temp)> after;
    // Whether the next job's scope is the dead job's destination.
    bool sameDestination;
    bool removed;
    bool markerStays;
    // Where the temporary stands after `after`, below dest (null: its path).
    const char* movedTo = nullptr;
};

class LeftTemporaries : public TemporaryRecordsTest, public ::testing::WithParamInterface<LeftCase> {};

TEST_P(LeftTemporaries, TheNextJobRemovesOnlyTheRecordedFile)
{
    const LeftCase& c = GetParam();
    const std::string dest = work.sub("dest");
    const std::string elsewhere = work.sub("elsewhere");
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    spit(dest + "/name", "stood");
    // A name of a temporary's form that no journal records.
    spit(dest + "/.name.fsr0123456789ab", "not the job's");
    DeadJob dead;
    ASSERT_NO_FATAL_FAILURE(dead.run(dest, dest + "/name", false));
    const std::string temp = dest + "/" + dead.temp;
    ASSERT_EQ(slurp(temp), "partial");
    if (c.after)
        c.after(dest, temp);

    ZbPathScope scope(c.sameDestination ? dest : elsewhere, true);
    EXPECT_EQ(FsrTemporaryRecords::removeLeftovers(scope), c.removed ? 1u : 0u);
    const std::string standing = c.movedTo ? dest + "/" + c.movedTo : temp;
    EXPECT_EQ(::access(standing.c_str(), F_OK) == 0, !c.removed);
    EXPECT_EQ(slurp(dest + "/name"), "stood");
    EXPECT_EQ(slurp(dest + "/.name.fsr0123456789ab"), "not the job's");
    EXPECT_EQ(::access(marker(kDeadJob).c_str(), F_OK) == 0, c.markerStays);
    size_t removals = 0;
    for (const nlohmann::json& r : JobJournal::readJournal(kThisJob))
        if (r["kind"] == "temporaryRemoved") {
            ++removals;
            EXPECT_EQ(r["job"], kDeadJob);
        }
    EXPECT_EQ(removals, c.removed ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Left, LeftTemporaries,
    ::testing::Values(
        LeftCase{"as_left", nullptr, true, true, false},
        LeftCase{"look_alike_at_its_path",
                 [](const std::string&, const std::string& temp) {
                     ::unlink(temp.c_str());
                     spit(temp, "partial");
                 },
                 true, false, false},
        LeftCase{"a_directory_at_its_path",
                 [](const std::string&, const std::string& temp) {
                     ::unlink(temp.c_str());
                     ::mkdir(temp.c_str(), 0755);
                 },
                 true, false, false},
        LeftCase{"moved_away",
                 [](const std::string& dest, const std::string& temp) {
                     ::rename(temp.c_str(), (dest + "/moved").c_str());
                 },
                 true, false, false, "moved"},
        LeftCase{"another_destination", nullptr, false, false, true}),
    [](const auto& info) { return std::string(info.param.label); });

// A job that still runs holds its marker: its temporaries are its own.
TEST_F(TemporaryRecordsTest, ALiveJobsTemporariesAreLeftAlone)
{
    const std::string dest = work.sub("dest");
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    spit(dest + "/name", "stood");
    DeadJob live;
    ASSERT_NO_FATAL_FAILURE(live.run(dest, dest + "/name", true));
    const std::string temp = dest + "/" + live.temp;
    ZbPathScope scope(dest, true);
    EXPECT_EQ(FsrTemporaryRecords::removeLeftovers(scope), 0u);
    EXPECT_EQ(slurp(temp), "partial");
    EXPECT_EQ(::access(marker(kDeadJob).c_str(), F_OK), 0);
    live.end();
    EXPECT_EQ(FsrTemporaryRecords::removeLeftovers(scope), 1u);
    EXPECT_NE(::access(temp.c_str(), F_OK), 0);
    EXPECT_NE(::access(marker(kDeadJob).c_str(), F_OK), 0);
    EXPECT_EQ(namesIn(dest), std::set<std::string>{"name"});
}

// What a forged record pair looks like, and why the sweep refuses it.
struct ForgedCase {
    const char* label;
    // Who owns what: the results directory, the marker, the journal.
    bool userResults;
    bool userMarker;
    bool userJournal;
    mode_t markerMode;
    mode_t journalMode;
    // The record names the precious file itself, not a temporary's name.
    bool plainName;
    // The record holds the file's birth time.
    bool withBirth;
    bool removed;
    // What the log says (null: nothing needed).
    const char* logged;
};

class ForgedRecords : public TemporaryRecordsTest, public ::testing::WithParamInterface<ForgedCase> {};

// A root file in a root-only directory, named by a marker and journal of
// job 999 that someone wrote into the results directory; an in-place job
// (scope "/") sweeps.
TEST_P(ForgedRecords, RemoveOnlyWhatTheProcesssOwnRecordsName)
{
    const ForgedCase& c = GetParam();
    std::unique_ptr<ThrowawayUser> user;
    if (c.userResults || c.userMarker || c.userJournal) {
        if (::geteuid() != 0)
            GTEST_SKIP() << "files of another user need root";
        user = std::make_unique<ThrowawayUser>("F0rged-Rec0rds");
        ASSERT_TRUE(user->ok()) << user->error();
    }
    const std::string rootdir = work.sub("rootdir");
    ASSERT_EQ(::mkdir(rootdir.c_str(), 0700), 0);
    const std::string precious = rootdir + "/" + (c.plainName ? "precious" : ".precious.fsr0123456789ab");
    spit(precious, "root's own\n");
    ASSERT_EQ(::chmod(precious.c_str(), 0644), 0);
    if (!c.withBirth && !KeepsBirthTimes(precious))
        GTEST_SKIP() << "this file system keeps no birth times";

    std::string results = ZBPI_Base::getJobResultsDirectory();
    if (c.userResults) {
        results = work.sub("users-results");
        ASSERT_EQ(::mkdir(results.c_str(), 0755), 0);
        ASSERT_EQ(::chown(results.c_str(), user->uid(), user->gid()), 0);
        env.setting("Base", "dJOBRESULTS", results);
        ASSERT_EQ(ZBPI_Base::getJobResultsDirectory(), results);
    }
    const std::string temporaries = results + "/temporaries";
    std::filesystem::create_directories(temporaries);
    if (c.userResults) {
        ASSERT_EQ(::chown(temporaries.c_str(), user->uid(), user->gid()), 0);
    }
    const std::string markerFile = temporaries + "/999";
    const std::string journalFile = results + "/journal-999.jsonl";
    spit(markerFile, "");
    const nlohmann::json rec = TemporaryRecordOf(precious, c.withBirth);
    ASSERT_FALSE(rec.is_null());
    spit(journalFile, rec.dump() + "\n");
    ASSERT_EQ(::chmod(markerFile.c_str(), c.markerMode), 0);
    ASSERT_EQ(::chmod(journalFile.c_str(), c.journalMode), 0);
    if (c.userMarker) {
        ASSERT_EQ(::chown(markerFile.c_str(), user->uid(), user->gid()), 0);
    }
    if (c.userJournal) {
        ASSERT_EQ(::chown(journalFile.c_str(), user->uid(), user->gid()), 0);
    }

    ZbPathScope scope("/", false);
    EXPECT_EQ(FsrTemporaryRecords::removeLeftovers(scope), c.removed ? 1u : 0u);
    EXPECT_EQ(::access(precious.c_str(), F_OK) == 0, !c.removed);
    if (c.logged != nullptr) {
        std::string log;
        for (const std::string& line : env.logLines())
            log += line + "\n";
        EXPECT_TRUE(env.logged(c.logged)) << "the log does not say: " << c.logged << "\n" << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forged, ForgedRecords,
    ::testing::Values(
        // The sound record of a temporary of ours: the one the sweep removes.
        ForgedCase{"own_record_of_a_temporary", false, false, false, 0600, 0640, false, true, true, nullptr},
        ForgedCase{"results_directory_of_another_user", true, true, true, 0600, 0640, false, true, false,
                   "does not belong to root"},
        ForgedCase{"marker_of_another_user", false, true, false, 0600, 0640, false, true, false,
                   "does not belong to root"},
        ForgedCase{"journal_of_another_user", false, false, true, 0600, 0640, false, true, false,
                   "does not belong to root"},
        ForgedCase{"marker_written_by_others", false, false, false, 0606, 0640, false, true, false,
                   "can be written by its group or by others"},
        ForgedCase{"journal_written_by_its_group", false, false, false, 0600, 0660, false, true, false,
                   "can be written by its group or by others"},
        ForgedCase{"a_name_of_no_temporary", false, false, false, 0600, 0640, true, true, false,
                   "it is no temporary name of ours"},
        ForgedCase{"a_record_without_the_birth_time", false, false, false, 0600, 0640, false, false, false,
                   nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
