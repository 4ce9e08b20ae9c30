// fsrestore's two sides as separate programs, and the ends a job can meet
// that the session does not report by itself: a stop by a signal, and a
// destination that fills up.
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

using fsrtest::Program;
using fsrtest::ProgramResult;
using fsrtest::SmallDisk;
using fsrtest::Workplace;
using nlohmann::json;

namespace {

constexpr long long kJob = 71;
using namespace std::chrono_literals;

// A tree whose job lasts long enough to be stopped in the middle: one
// large file and a handful of small ones.
struct BigScene {
    Workplace w;
    std::string bigContent;
    std::string job;

    explicit BigScene(size_t bigSize = 64 * 1024 * 1024)
    {
        bigContent = fsrtest::RandomText(bigSize, 5);
        fsrtest::Spit(w.src() + "/big.bin", bigContent);
        for (int i = 0; i < 12; ++i)
            fsrtest::Spit(w.src() + "/small/f" + std::to_string(i), "small " + std::to_string(i) + "\n");
        w.backup(1, {w.src()});
        job = w.writeJob(w.jobDoc(kJob, {1}));
    }
    std::string big() const { return w.dest() + "/src/big.bin"; }
};

// Whether the process writes a file in `dir`: one of its descriptors holds
// a regular file there with bytes in it. A new file has no name until it is
// whole; its descriptor still names the directory it will take its name in.
bool writesIn(pid_t process, const std::string& dir)
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/fd", ec)) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(e.path().c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        const std::string held(target, static_cast<size_t>(n));
        if (held.rfind(dir + "/", 0) != 0 || held.find('/', dir.size() + 1) != std::string::npos)
            continue;
        struct stat st;
        if (::stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
            return true;
    }
    return false;
}

// The one child the program started: the session's process.
pid_t sessionOf(pid_t program)
{
    pid_t child = -1;
    EXPECT_TRUE(fsrtest::WaitFor(
        [&] {
            auto kids = fsrtest::ChildrenOf(program);
            if (kids.size() == 1)
                child = kids[0];
            return child > 0;
        },
        60s));
    return child;
}

// The figure before `label` in the summary's items line.
long long figure(const std::string& out, const std::string& label)
{
    std::smatch m;
    if (std::regex_search(out, m, std::regex("items: +.*?([0-9]+) " + label)))
        return std::stoll(m[1]);
    return -1;
}

// What a stopped job leaves: nothing that looks restored but is not whole,
// a results line for each file on disk, the results file closed. The
// summary counts what stayed: as restored the items whose line says so
// (a directory whose times wait for the archive's end has none), and the
// bytes of the files they name (the item the stop came in went with it).
void checkStoppedTree(const BigScene& s, const std::string& out)
{
    std::set<std::string> restoredLines;
    for (const std::string& line : fsrtest::ResultsFileLines(s.w.resultsFile(kJob)))
        if (line.size() > 2 && line.compare(line.size() - 2, 2, " 5") == 0)
            restoredLines.insert(line.substr(0, line.find("  ")));
    EXPECT_EQ(figure(out, "restored"), static_cast<long long>(restoredLines.size())) << out;
    for (const std::string& rel : fsrtest::TreeBelow(s.w.dest())) {
        const std::string path = s.w.dest() + "/" + rel;
        if (!std::filesystem::is_regular_file(path))
            continue;
        const std::string source = s.w.src() + rel.substr(3);  // "src/..." below the destination
        EXPECT_EQ(fsrtest::Slurp(path) == fsrtest::Slurp(source), true) << rel << " is not whole";
        EXPECT_EQ(restoredLines.count(path), 1u) << rel << " has no results line";
    }
    const std::string results = fsrtest::Slurp(s.w.resultsFile(kJob));
    EXPECT_NE(results.find("EndIndexedRestore"), std::string::npos)
        << results << fsrtest::Slurp(s.w.base() + "/log/fsrestore.log");
    EXPECT_TRUE(std::filesystem::exists(s.w.journal(kJob)));
    EXPECT_EQ(fsrtest::SummaryBytes(out), static_cast<long long>(fsrtest::RegularFilesSize(s.w.dest()))) << out;
    EXPECT_EQ(fsrtest::SummaryBytes(out), static_cast<long long>(fsrtest::RestoredFilesSize(s.w.resultsFile(kJob))))
        << out;
}

// Freezes the session's process while the large file is being written, so
// that the stop lands in the middle of the job on any machine.
void freezeMidJob(const BigScene& s, pid_t session)
{
    const std::string dir = s.big().substr(0, s.big().rfind('/'));
    ASSERT_TRUE(fsrtest::WaitFor([&] { return writesIn(session, dir); }, 120s)) << "the large file never began";
    ASSERT_EQ(::kill(session, SIGSTOP), 0);
}

// The two sides as separate programs, the session frozen in the middle of
// the job.
struct HostScene {
    BigScene s;
    std::string socket = s.w.root() + "/sock/host.sock";
    Program host{"fsrestore", {"host", "--socket", socket}, s.w.settings()};
    Program control{"fsrestore", {"control", "--socket", socket, s.job}, s.w.settings()};
    pid_t session = sessionOf(host.pid());

    HostScene()
    {
        EXPECT_GT(session, 0);
        if (session > 0)
            freezeMidJob(s, session);
    }
};

struct StopCase {
    const char* label;
    const char* mode;   // "run" or "control": the program that gets the signal
    int signo;
};

class StopSignals : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopSignals, StopTheJobAsThePeersStopDoes)
{
    const StopCase& c = GetParam();
    BigScene s;
    const std::string socket = s.w.root() + "/sock/host.sock";
    std::unique_ptr<Program> host;
    std::unique_ptr<Program> program;
    pid_t session = -1;
    if (std::string(c.mode) == "run") {
        program = std::make_unique<Program>("fsrestore", std::vector<std::string>{"run", s.job}, s.w.settings());
        session = sessionOf(program->pid());
    } else {
        host = std::make_unique<Program>("fsrestore", std::vector<std::string>{"host", "--socket", socket},
                                         s.w.settings());
        program = std::make_unique<Program>(
            "fsrestore", std::vector<std::string>{"control", "--socket", socket, s.job}, s.w.settings());
        session = sessionOf(host->pid());
    }
    ASSERT_GT(session, 0);
    freezeMidJob(s, session);
    ASSERT_EQ(::kill(program->pid(), c.signo), 0);
    EXPECT_TRUE(fsrtest::WaitFor([&] { return program->errSoFar().find("stopping the job") != std::string::npos; },
                                 30s));
    ::kill(session, SIGCONT);
    ProgramResult r = program->wait();
    EXPECT_EQ(r.status, 128 + c.signo) << r.out << r.err;
    EXPECT_NE(r.out.find("restore of job 71 stopped\n"), std::string::npos) << r.out;
    const std::string by = std::string("by ") + (c.signo == SIGINT ? "SIGINT" : "SIGTERM") + " after ";
    EXPECT_NE(r.out.find(by), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("items not restored (the job was stopped"), std::string::npos) << r.out;
    checkStoppedTree(s, r.out);
    if (host) {
        ProgramResult h = host->wait();
        EXPECT_EQ(h.status, 1) << h.out << h.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, StopSignals,
                         ::testing::Values(StopCase{"run_sigint", "run", SIGINT},
                                           StopCase{"run_sigterm", "run", SIGTERM},
                                           StopCase{"control_sigint", "control", SIGINT},
                                           StopCase{"control_sigterm", "control", SIGTERM}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(StopSignals, TheHostStopsItsSessionOnSigterm)
{
    HostScene scene;
    ASSERT_GT(scene.session, 0);
    const BigScene& s = scene.s;
    Program& host = scene.host;
    Program& control = scene.control;
    const pid_t session = scene.session;
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    // The host records the stop, then hands it on to its frozen session,
    // which takes it on waking.
    EXPECT_TRUE(fsrtest::WaitFor(
        [&] { return fsrtest::Slurp(s.w.journal(kJob)).find("\"kind\":\"stop\"") != std::string::npos; }, 30s));
    ::kill(session, SIGCONT);
    ProgramResult h = host.wait();
    EXPECT_EQ(h.status, 143) << h.out << h.err;
    EXPECT_NE(h.out.find("job 71 stopped (SIGTERM)"), std::string::npos) << h.out;
    ProgramResult r = control.wait();
    // Not stopped by a signal of its own: items restored before the stop
    // and items that never came.
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("stopped:        by the host (SIGTERM) after "), std::string::npos) << r.out;
    checkStoppedTree(s, r.out);
}

// The host's process killed (a crash, the OOM killer): its session does not
// go on alone, it stops the job as the host's SIGTERM would, and the
// journal says who stopped it.
TEST(StopSignals, KillingTheHostStopsItsSession)
{
    HostScene scene;
    ASSERT_GT(scene.session, 0);
    ASSERT_EQ(::kill(scene.host.pid(), SIGKILL), 0);
    EXPECT_EQ(scene.host.wait().signo, SIGKILL);
    ::kill(scene.session, SIGCONT);
    ProgramResult r = scene.control.wait();
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("restore of job 71 stopped\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("stopped:        by the host (the host's process ended) after "), std::string::npos)
        << r.out;
    checkStoppedTree(scene.s, r.out);
    const std::string journal = fsrtest::Slurp(scene.s.w.journal(kJob));
    EXPECT_NE(journal.find("\"cause\":\"the host's process ended\""), std::string::npos) << journal;
    EXPECT_NE(fsrtest::Slurp(scene.s.big()), scene.s.bigContent) << "the job did not go on to its end";
}

// The controlling side killed: the host says what its session found, in
// the connection's words, not only that the job failed.
TEST(HostAndControl, AHostWhoseControllingSideIsKilledSaysWhy)
{
    HostScene scene;
    ASSERT_GT(scene.session, 0);
    ASSERT_EQ(::kill(scene.control.pid(), SIGKILL), 0);
    EXPECT_EQ(scene.control.wait().signo, SIGKILL);
    ::kill(scene.session, SIGCONT);
    ProgramResult h = scene.host.wait();
    EXPECT_EQ(h.status, 1) << h.out << h.err;
    EXPECT_NE(h.out.find("fsrestore host: job 71 FAILED: the controlling side went away (connection closed by the "
                         "peer)\n"),
              std::string::npos)
        << h.out;
}

TEST(StopSignals, ASecondInterruptEndsAtOnce)
{
    BigScene s;
    Program run("fsrestore", {"run", s.job}, s.w.settings());
    pid_t session = sessionOf(run.pid());
    ASSERT_GT(session, 0);
    // A session that will not answer: only the second Ctrl-C can end it.
    freezeMidJob(s, session);
    ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
    ASSERT_TRUE(
        fsrtest::WaitFor([&] { return run.errSoFar().find("stopping the job") != std::string::npos; }, 30s));
    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
    ProgramResult r = run.wait(60s);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 20s);
    EXPECT_NE(r.err.find("ended at once"), std::string::npos) << r.err;
    // The session's process went with it.
    EXPECT_TRUE(fsrtest::WaitFor(
        [&] {
            std::ifstream stat("/proc/" + std::to_string(session) + "/stat");
            std::string pid, name, state;
            return !(stat >> pid >> name >> state) || state == "Z";
        },
        20s));
}

TEST(HostAndControl, TheHostServesTheStoreOfTheJob)
{
    BigScene s(256 * 1024);
    // The host's settings name another store, as a host started without a
    // job file has: the job's own store must still be the one read.
    fsrtest::Spit(s.w.settings(), fsrtest::Slurp(s.w.settings()) + "[ArchiveStore]\ndSTOREDIR=" + s.w.root() +
                                      "/empty-store\n");
    const std::string socket = s.w.root() + "/private/host.sock";
    Program host("fsrestore", {"host", "--socket", socket}, s.w.settings());
    ProgramResult r = fsrtest::RunProgram("fsrestore", {"control", "--socket", socket, s.job}, s.w.settings());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("restore of job 71 finished\n"), std::string::npos) << r.out;
    ProgramResult h = host.wait();
    EXPECT_EQ(h.status, 0) << h.out << h.err;
    EXPECT_EQ(fsrtest::Slurp(s.big()), s.bigContent);
    EXPECT_EQ(fsrtest::Slurp(s.w.dest() + "/src/small/f3"), "small 3\n");
    struct stat st;
    ASSERT_EQ(::stat((s.w.root() + "/private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(std::filesystem::exists(socket)) << "the host removes its socket";
}

TEST(HostAndControl, AHostWithAJobRefusesAJobOfAnotherStore)
{
    BigScene s(4096);
    const std::string other = s.w.root() + "/other-store";
    std::filesystem::copy(s.w.store(), other, std::filesystem::copy_options::recursive);
    json doc = s.w.jobDoc(kJob, {1});
    doc["store"] = other;
    const std::string otherJob = s.w.writeJob(doc, "other.json");
    const std::string socket = s.w.root() + "/private/host.sock";
    Program host("fsrestore", {"host", "--socket", socket, s.job}, s.w.settings());
    ProgramResult r = fsrtest::RunProgram("fsrestore", {"control", "--socket", socket, otherJob}, s.w.settings());
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    const std::string sentence = "the host refused the job: this host serves job 71 from the store " + s.w.store() +
                                 ", not job 71 from the store " + other;
    EXPECT_NE(r.err.find(sentence), std::string::npos) << r.err;
    ProgramResult h = host.wait();
    EXPECT_EQ(h.status, 2) << h.err;
    EXPECT_FALSE(std::filesystem::exists(s.w.dest()));
}

TEST(HostAndControl, RefuseWhatOthersCouldReachOrWhatIsNotThere)
{
    Workplace w;
    ::mkdir((w.root() + "/open").c_str(), 0755);
    ::chmod((w.root() + "/open").c_str(), 0755);
    ProgramResult h = fsrtest::RunProgram("fsrestore", {"host", "--socket", w.root() + "/open/s"}, w.settings());
    EXPECT_EQ(h.status, 2);
    EXPECT_NE(h.err.find("must belong to this user and be closed to everyone else"), std::string::npos) << h.err;
    EXPECT_FALSE(std::filesystem::exists(w.root() + "/open/s"));

    fsrtest::Spit(w.root() + "/store/catalog.json", R"({"archives":[]})");
    json doc = w.jobDoc(kJob, {1});
    ProgramResult c = fsrtest::RunProgram("fsrestore", {"control", "--socket", w.root() + "/none/s", w.writeJob(doc)},
                                          w.settings());
    EXPECT_EQ(c.status, 2) << c.err;  // archive 1 is not in the store: refused before connecting
    EXPECT_NE(c.err.find("archive 1 is not in the store"), std::string::npos) << c.err;
}

struct FullCase {
    const char* label;
    const char* mode;
};

class FullDestination : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullDestination, EndsTheJobWithASummaryThatSaysSo)
{
    BigScene s(4 * 1024 * 1024);
    SmallDisk disk(s.w.dest(), "1m");
    if (!disk.mounted)
        GTEST_SKIP() << "a small file system cannot be mounted here (needs root): " << std::strerror(errno);
    const uint64_t items = s.w.itemsIn(1);
    ProgramResult r;
    std::unique_ptr<Program> host;
    if (std::string(GetParam().mode) == "run") {
        r = fsrtest::RunProgram("fsrestore", {"run", s.job}, s.w.settings());
    } else {
        const std::string socket = s.w.root() + "/private/host.sock";
        host = std::make_unique<Program>("fsrestore", std::vector<std::string>{"host", "--socket", socket},
                                         s.w.settings());
        r = fsrtest::RunProgram("fsrestore", {"control", "--socket", socket, s.job}, s.w.settings());
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("restore of job 71 FAILED: destination full\n"), std::string::npos) << r.out;
    // What the summary counts as restored is what stands on the disk.
    const size_t onDisk = fsrtest::TreeBelow(s.w.dest()).size();
    const std::string full = "destination full: " + std::to_string(onDisk) + " of " + std::to_string(items) +
                             " items restored";
    EXPECT_NE(r.out.find(full), std::string::npos) << full << "\n" << r.out;
    EXPECT_NE(r.out.find("failed item:    " + s.w.src() + "/big.bin\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("results:        " + s.w.resultsFile(kJob)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(The destination disk is full.)"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(s.big())) << "a file that was never whole is not left";
    if (host) {
        ProgramResult h = host->wait();
        EXPECT_EQ(h.status, 1) << h.out << h.err;
        EXPECT_NE(h.out.find("destination full"), std::string::npos) << h.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, FullDestination,
                         ::testing::Values(FullCase{"run", "run"}, FullCase{"host_and_control", "control"}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace

namespace {

// An in-place "always" job on a small disk whose larger file no longer
// fits beside the old one: the job ends as soon as the disk is full, keeps
// the old file, and its summary counts the bytes that stayed.
TEST(FullDestination, AnInPlaceJobThatNoLongerFitsEndsAtOnce)
{
    Workplace w;
    SmallDisk disk(w.src(), "8m");
    if (!disk.mounted)
        GTEST_SKIP() << "a small file system cannot be mounted here (needs root): " << std::strerror(errno);
    for (int i = 0; i < 5; ++i)
        fsrtest::Spit(w.src() + "/a" + std::to_string(i), fsrtest::RandomText(20000 + 1000 * i, 10 + i));
    const std::string big = w.src() + "/z-big.bin";
    const std::string bigContent = fsrtest::RandomText(3 * 1024 * 1024, 9);
    fsrtest::Spit(big, bigContent);
    w.backup(1, {w.src()});
    // What is not the job's takes the room the new copy of the large file
    // needs beside the old one.
    fsrtest::Spit(w.src() + "/filler", std::string(3 * 1024 * 1024 + 512 * 1024, 'f'));
    json doc = w.jobDoc(kJob, {1});
    doc.erase("destination");
    doc["overwrite"] = "always";
    const std::string job = w.writeJob(doc);

    const auto started = std::chrono::steady_clock::now();
    const ProgramResult r = fsrtest::RunProgram("fsrestore", {"run", job}, w.settings());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("restore of job 71 FAILED: destination full\n"), std::string::npos) << r.out;
    // The job's own time, from its start to its end (the program's adds
    // the start of a program under a sanitizer): a wait that ran out took
    // ten seconds on its own; a busy machine takes some of the margin.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\n  time: +([0-9.]+) s\n"))) << r.out;
    EXPECT_LT(std::stod(m[1]), 6.0) << "the job waited for the end of a wait instead of ending at the full disk ("
                                    << std::chrono::duration<double>(took).count() << " s in all)";
    EXPECT_EQ(fsrtest::Slurp(big), bigContent) << "the old file is kept";
    // The files written before the full disk stay, and are what the
    // summary counts.
    const uint64_t stayed = fsrtest::RestoredFilesSize(w.resultsFile(kJob));
    EXPECT_GT(stayed, 0u) << fsrtest::Slurp(w.resultsFile(kJob));
    EXPECT_EQ(fsrtest::SummaryBytes(r.out), static_cast<long long>(stayed)) << r.out;
    EXPECT_EQ(r.out.find("by the last progress report"), std::string::npos) << r.out;
}

}  // namespace
