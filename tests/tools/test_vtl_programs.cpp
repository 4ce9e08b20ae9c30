// Whole virtual-tape jobs through the programs: `fsarchive create --vtl`
// writes the items onto volumes of the local tape library, `fsrestore run`
// drives the session over the real transport, and the session launches the
// IBM i client (`fsrestore ibmi-client`) as a process of its own, which reads
// the volumes the media manager mounted in the library's drives and writes
// the items below its root.
#include "harness/FileProbes.h"
#include "platform/store/ArchiveStore.h"
#include "platform/store/TapeLibrary.h"
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <string>
#include <vector>

using fsrtest::Program;
using fsrtest::ProgramResult;
using fsrtest::Workplace;
using nlohmann::json;

namespace {

using namespace std::chrono_literals;

constexpr long long kJob = 2207;

// A backed-up tree on tapes and a job that restores it through the IBM i
// client of this machine.
struct TapeScene {
    Workplace w;
    std::map<std::string, std::string> files;  // below src
    json doc;

    // streams: streams of the backup; volumeSize: data bytes per volume.
    TapeScene(uint32_t streams, uint64_t volumeSize)
    {
        files["a.txt"] = "alpha\n";
        files["b.bin"] = fsrtest::RandomText(700, 3);
        files["docs/c.txt"] = "charlie\n";
        files["docs/d.bin"] = fsrtest::RandomText(1500, 4);
        for (const auto& f : files)
            fsrtest::Spit(w.src() + "/" + f.first, f.second);
        ProgramResult r = fsrtest::RunProgram(
            "fsarchive",
            {"create", "--store", w.store(), "--id", "1", "--vtl", std::to_string(streams), "--vtl-volume-size",
             std::to_string(volumeSize), w.src()},
            w.settings());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        doc = w.jobDoc(kJob, {1});
        doc["proxyClientDestination"] = "localhost*ibmi*2*3";
        doc["settings"]["ProxyClient"]["dClientRoot"] = clientRoot();
        doc["settings"]["MediaAgent"]["nDMRetrySleepSeconds"] = "1";
        ::mkdir(clientRoot().c_str(), 0700);
    }

    std::string library() const { return w.base() + "/tapelib"; }
    std::string clientRoot() const { return w.root() + "/client"; }
    // Where the client puts an item of src: the job restores src below the
    // destination, and the client writes that path below its root.
    std::string restored(const std::string& rel) const { return clientRoot() + w.dest() + "/src/" + rel; }
    std::string job() const { return w.writeJob(doc); }

    TapeLibraryState state() const
    {
        TapeLibraryState s;
        EXPECT_FALSE(TapeLibrary(library()).read(s).IsError());
        return s;
    }
    void faults(const std::function<void(TapeLibraryFaults&)>& change) const
    {
        ASSERT_FALSE(TapeLibrary(library())
                         .update([&](TapeLibraryState& s) {
                             change(s.faults);
                             return CYbError::Success();
                         })
                         .IsError());
    }
    // After any job: every drive empty, every reservation given back.
    void expectLibraryIdle() const
    {
        TapeLibraryState s = state();
        ASSERT_FALSE(s.drives.empty());
        for (const TapeDriveRecord& d : s.drives)
            EXPECT_EQ(d.volume, 0) << d.serial << " still holds a volume";
        EXPECT_EQ(s.activeReservations(), 0u);
        std::error_code ec;
        for (const auto& d : std::filesystem::directory_iterator(library() + "/drives", ec))
            EXPECT_TRUE(std::filesystem::is_empty(d.path())) << d.path();
    }
    void expectAllRestored() const
    {
        for (const auto& f : files)
            EXPECT_EQ(fsrtest::Slurp(restored(f.first)), f.second) << f.first;
        // Nothing is written by the engine itself.
        EXPECT_TRUE(fsrtest::TreeBelow(w.dest()).empty());
    }
    std::vector<std::string> resultLines() const
    {
        std::vector<std::string> out;
        std::string text = fsrtest::Slurp(w.resultsFile(kJob));
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(text.substr(start, nl - start));
        return out;
    }
    // Results lines that name an item of the job.
    std::vector<std::string> itemLines() const
    {
        std::vector<std::string> out;
        for (const std::string& line : resultLines())
            if (line.find(w.dest() + "/src/") != std::string::npos)
                out.push_back(line);
        return out;
    }
};

std::string showAll(const ProgramResult& r) { return "--- out:\n" + r.out + "--- err:\n" + r.err; }

struct TapeJobCase {
    const char* label;
    uint32_t streams;
    uint64_t volumeSize;
    size_t minVolumes;  // volumes the backup took at least
};

class VtlPrograms : public ::testing::TestWithParam<TapeJobCase> {};

TEST_P(VtlPrograms, TheClientRestoresEveryItemFromTheTapes)
{
    const TapeJobCase& c = GetParam();
    TapeScene s(c.streams, c.volumeSize);
    EXPECT_GE(s.state().volumes.size(), c.minVolumes);
    ProgramResult r = fsrtest::RunProgram("fsrestore", {"run", s.job()}, s.w.settings(), 120s);
    EXPECT_EQ(r.status, 0) << showAll(r);
    s.expectAllRestored();
    // One line per item the client reported, each a success.
    const std::vector<std::string> lines = s.itemLines();
    EXPECT_EQ(lines.size(), s.files.size()) << fsrtest::Slurp(s.w.resultsFile(kJob));
    for (const auto& f : s.files) {
        size_t n = 0;
        for (const std::string& line : lines)
            n += line.find(s.w.dest() + "/src/" + f.first) != std::string::npos;
        EXPECT_EQ(n, 1u) << f.first;
    }
    s.expectLibraryIdle();
}

INSTANTIATE_TEST_SUITE_P(Jobs, VtlPrograms,
                         ::testing::Values(TapeJobCase{"single_stream", 1, 64 * 1024, 1},
                                           // Items span a volume change in both streams.
                                           TapeJobCase{"two_streams_volume_change", 2, 600, 4}),
                         [](const auto& info) { return std::string(info.param.label); });

bool alive(pid_t pid)
{
    const std::string stat = fsrtest::Slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The session's process of `fsrestore run`, and the IBM i client it launched.
struct Processes {
    pid_t session = -1;
    pid_t client = -1;
};

Processes processesOf(const Program& run)
{
    Processes p;
    EXPECT_TRUE(fsrtest::WaitFor(
        [&] {
            auto kids = fsrtest::ChildrenOf(run.pid());
            if (kids.size() == 1)
                p.session = kids[0];
            if (p.session > 0) {
                auto grand = fsrtest::ChildrenOf(p.session);
                if (grand.size() == 1)
                    p.client = grand[0];
            }
            return p.client > 0;
        },
        60s));
    return p;
}

struct MountFailureCase {
    const char* label;
    std::vector<int32_t> errors;
    bool succeeds;
};

class VtlProgramMounts : public ::testing::TestWithParam<MountFailureCase> {};

TEST_P(VtlProgramMounts, ARetryableCodeIsRetriedAnotherFailsTheJob)
{
    const MountFailureCase& c = GetParam();
    TapeScene s(1, 64 * 1024);
    s.faults([&](TapeLibraryFaults& f) { f.mountErrors = c.errors; });
    ProgramResult r = fsrtest::RunProgram("fsrestore", {"run", s.job()}, s.w.settings(), 120s);
    EXPECT_TRUE(s.state().faults.mountErrors.empty()) << "every scripted error struck";
    if (c.succeeds) {
        EXPECT_EQ(r.status, 0) << showAll(r);
        s.expectAllRestored();
        EXPECT_EQ(s.itemLines().size(), s.files.size());
    } else {
        EXPECT_NE(r.status, 0) << showAll(r);
        EXPECT_NE(r.out.find("FAILED"), std::string::npos) << showAll(r);
        for (const auto& f : s.files)
            EXPECT_FALSE(std::filesystem::exists(s.restored(f.first))) << f.first;
    }
    s.expectLibraryIdle();
}

INSTANTIATE_TEST_SUITE_P(Codes, VtlProgramMounts,
                         ::testing::Values(MountFailureCase{"drives_busy_retried", {20004}, true},
                                           MountFailureCase{"no_volume_not_retried", {20003}, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// A stopped tape job ends at once, whatever it waits for: its processes
// end, the drives are emptied and the reservations given back.
TEST(VtlProgramStops, AStopDuringAMountRetryEndsTheJobAtOnce)
{
    TapeScene s(1, 64 * 1024);
    // Minutes between attempts: only the stop can end the wait.
    s.doc["settings"]["MediaAgent"].erase("nDMRetrySleepSeconds");
    s.faults([](TapeLibraryFaults& f) { f.mountErrors = {20004, 20004, 20004}; });
    Program run("fsrestore", {"run", s.job()}, s.w.settings());
    const Processes p = processesOf(run);
    ASSERT_GT(p.client, 0);
    ASSERT_TRUE(fsrtest::WaitFor([&] { return s.state().faults.mountErrors.size() == 2; }, 60s))
        << "the first mount never failed";
    std::this_thread::sleep_for(200ms);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
    ProgramResult r = run.wait(60s);
    const auto took = std::chrono::steady_clock::now() - sent;
    // The retry would wait two minutes; a loaded machine can take seconds
    // to start and end processes under the sanitizers (0.4 s when idle).
    EXPECT_LT(took, 30s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(r.status, 128 + SIGINT) << showAll(r);
    EXPECT_NE(r.out.find("restore of job 2207 stopped"), std::string::npos) << showAll(r);
    // The session's process and the client are gone with it.
    EXPECT_FALSE(alive(p.session));
    EXPECT_TRUE(fsrtest::WaitFor([&] { return !alive(p.client); }, 5s));
    EXPECT_EQ(s.state().faults.mountErrors.size(), 2u) << "no attempt after the stop";
    s.expectLibraryIdle();
}

TEST(VtlProgramStops, AStopWhileTheClientRestoresEndsTheJobAtOnce)
{
    // The volume goes into its drive a second before the client is asked to
    // read it: a client frozen in that second never answers. A test starved
    // of the processor for that second freezes it too late, with items
    // already restored; such an attempt proves nothing and the scene is set
    // again.
    bool frozenInTime = false;
    for (int attempt = 0; attempt < 3 && !frozenInTime; ++attempt) {
        TapeScene s(1, 64 * 1024);
        // A client that hangs is given a second to answer the job's end.
        s.doc["settings"]["ProxyClient"]["nJobCompleteSec"] = "1";
        s.doc["settings"]["ProxyClient"]["nExitWaitSec"] = "1";
        Program run("fsrestore", {"run", s.job()}, s.w.settings());
        const Processes p = processesOf(run);
        ASSERT_GT(p.client, 0);
        ASSERT_TRUE(fsrtest::WaitFor(
            [&] {
                for (const TapeDriveRecord& d : s.state().drives)
                    if (d.volume != 0)
                        return true;
                return false;
            },
            60s));
        // A client that is gone already was not frozen in time either.
        frozenInTime = ::kill(p.client, SIGSTOP) == 0;
        std::this_thread::sleep_for(1500ms);
        for (const auto& f : s.files)
            frozenInTime = frozenInTime && !std::filesystem::exists(s.restored(f.first));
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
        ProgramResult r = run.wait(60s);
        const auto took = std::chrono::steady_clock::now() - sent;
        ::kill(p.client, SIGCONT);
        if (!frozenInTime)
            continue;
        // Two one-second waits. Either wait left at its default (300 s for
        // the job's end, 10 s for the exit) takes 11 s at the least; a
        // crowded machine has been seen to take 10 s for the two.
        EXPECT_LT(took, 10800ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_EQ(r.status, 128 + SIGINT) << showAll(r);
        EXPECT_FALSE(alive(p.session));
        EXPECT_TRUE(fsrtest::WaitFor([&] { return !alive(p.client); }, 5s));
        for (const auto& f : s.files)
            EXPECT_FALSE(std::filesystem::exists(s.restored(f.first))) << f.first;
        s.expectLibraryIdle();
    }
    EXPECT_TRUE(frozenInTime) << "the client was never frozen before it restored";
}

// What a local user plants in /tmp never reaches the client's job start;
// the job's own task options do.
TEST(VtlProgramOverrides, FilesPlantedInTmpAreIgnored)
{
    ProgramResult r;
    TapeScene s(1, 64 * 1024);
    s.doc["taskOptions"]["options"]["0x49424d03"] = "IASP7";
    {
        fsrtest::PlantedTmpOverrides planted;
        r = fsrtest::RunProgram("fsrestore", {"run", s.job()}, s.w.settings(), 120s);
    }
    EXPECT_EQ(r.status, 0) << showAll(r);
    s.expectAllRestored();
    const std::string log = fsrtest::Slurp(s.w.base() + "/log/fsrestore.log");
    EXPECT_NE(log.find("IBM i client: job 2207 starts (member flag [], object difference flag [], target ASP "
                       "[IASP7])"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("FROM-TMP"), std::string::npos);
    s.expectLibraryIdle();
}

// An archive of this machine's own form in a job through the IBM i client:
// the client is sent the files and directories, an item it cannot take
// fails alone, and nothing is written here.
TEST(VtlProgramNative, ANativeArchiveGoesToTheClientOrFailsItemByItem)
{
    Workplace w;
    fsrtest::Spit(w.src() + "/a.txt", "alpha\n");
    fsrtest::Spit(w.src() + "/docs/c.txt", "charlie\n");
    ASSERT_EQ(::symlink("a.txt", (w.src() + "/link").c_str()), 0);
    w.backup(1, {w.src()});
    json doc = w.jobDoc(kJob, {1});
    const std::string root = w.root() + "/client";
    ::mkdir(root.c_str(), 0700);
    doc["proxyClientDestination"] = "localhost*ibmi*2*3";
    doc["settings"]["ProxyClient"]["dClientRoot"] = root;
    ProgramResult r = fsrtest::RunProgram("fsrestore", {"run", w.writeJob(doc)}, w.settings(), 120s);
    EXPECT_EQ(fsrtest::Slurp(root + w.dest() + "/src/a.txt"), "alpha\n") << showAll(r);
    EXPECT_EQ(fsrtest::Slurp(root + w.dest() + "/src/docs/c.txt"), "charlie\n");
    EXPECT_FALSE(std::filesystem::exists(root + w.dest() + "/src/link"));
    EXPECT_TRUE(fsrtest::TreeBelow(w.dest()).empty());
    // The link fails alone with the factory's code for an item the client
    // cannot take; the others are restored by the client.
    EXPECT_NE(r.out.find("items:          4 restored, 0 skipped, 1 failed"), std::string::npos) << showAll(r);
    EXPECT_TRUE(std::filesystem::is_directory(root + w.dest() + "/src/docs"));
    const std::string log = fsrtest::Slurp(w.base() + "/log/fsrestore.log");
    EXPECT_NE(log.find("unexpected file mode A000 for [" + w.src() + "/link]"), std::string::npos);
    EXPECT_NE(r.status, 0) << showAll(r);
}

} // namespace
