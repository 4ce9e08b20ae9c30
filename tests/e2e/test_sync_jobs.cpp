// Whole sync jobs over the real transport: what sync scans are told while
// the job runs, and two sync jobs on one machine.
#include "e2e/E2EHarness.h"

#include "platform/messaging/TMMsg.h"
#include "platform/records/ZBPlatformInfo.h"
#include "platform/host/ZbNamedMutex.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>

using namespace fsrtest;

namespace {

std::optional<std::string> InProgress()
{
    std::string v;
    if (!ZBPlatformInfo::getString("FileSystemAgent", "sSyncRestoreInProgress", v))
        return std::nullopt;
    return v;
}

nlohmann::json SyncDoc(E2EJob& job, const std::string& dest, bool preserve)
{
    nlohmann::json doc = job.jobDoc({1});
    doc.erase("destination");
    doc["taskOptions"]["options"] = {
        {"0x1686915f", true},
        {"0x17f79268", preserve},
        {"0x5e93ea78", nlohmann::json::array({TMMsg::MapFilePath(job.src(), dest).toXml()})}};
    return doc;
}

bool ReadByte(int fd, char expected, int timeoutMs)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1)
        return false;
    char c = 0;
    return ::read(fd, &c, 1) == 1 && c == expected;
}

}  // namespace

TEST(SyncJobsE2E, InProgressSettingDuringTheJobOnly)
{
    E2EJob job;
    for (int i = 0; i < 5; ++i)
        WriteFile(job.src() + "/f" + std::to_string(i), "data\n");
    job.backup(1, {job.src()});
    const std::string dest = job.root() + "/synced";
    std::optional<std::string> seen;
    fsrpeer::Outcome o = job.run(SyncDoc(job, dest, false), [&](const fsrpeer::Progress&) {
        if (!seen)
            seen = InProgress();
        return false;
    });
    ASSERT_TRUE(o.success);
    EXPECT_EQ(seen, std::optional<std::string>("yes"));
    EXPECT_EQ(InProgress(), std::nullopt);
    EXPECT_EQ(ReadAll(dest + "/f3"), "data\n");
}

// The first job holds the sync-scan lock (in another process); the second
// waits its configured timeout, on an injected clock, and fails. The first
// then ends normally.
TEST(SyncJobsE2E, SecondSyncJobTimesOutWhileTheFirstRuns)
{
    E2EJob job;
    WriteFile(job.src() + "/a", "alpha\n");
    WriteFile(job.src() + "/b", "bravo\n");
    job.backup(1, {job.src()});
    const std::string dest1 = job.root() + "/first";
    const std::string dest2 = job.root() + "/second";
    nlohmann::json first = SyncDoc(job, dest1, true);
    nlohmann::json second = SyncDoc(job, dest2, true);
    second["settings"]["FileSystemAgent"]["nSyncScanLockTimeout"] = "900";

    int toChild[2];
    int toParent[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(toParent), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(toChild[1]);
        ::close(toParent[0]);
        bool told = false;
        fsrpeer::Outcome o = job.run(first, [&](const fsrpeer::Progress&) {
            if (!told) {
                told = true;
                // The job is past its start-up: it holds the lock. Hold
                // it until the other job has given up.
                char c = 'L';
                if (::write(toParent[1], &c, 1) != 1 || !ReadByte(toChild[0], 'G', 120000))
                    ::_exit(3);
            }
            return false;
        });
        ::_exit(o.success && ReadAll(dest1 + "/a") == "alpha\n" ? 0 : 1);
    }
    ::close(toChild[0]);
    ::close(toParent[1]);
    const bool firstHoldsLock = ReadByte(toParent[0], 'L', 120000);

    std::atomic<uint64_t> now{0};
    ZbNamedMutex::SetClock([&] { return now.load(); }, [&](uint64_t ms) { now += ms; });
    fsrpeer::Outcome o = firstHoldsLock ? job.run(second) : fsrpeer::Outcome{};
    ZbNamedMutex::SetClock({}, {});
    char go = 'G';
    EXPECT_EQ(::write(toChild[1], &go, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(toChild[1]);
    ::close(toParent[0]);

    ASSERT_TRUE(firstHoldsLock);
    EXPECT_FALSE(o.success);
    EXPECT_EQ(now.load(), 900000u);
    EXPECT_TRUE(job.env().logged("timeout: another sync operaton is running"));
    std::vector<nlohmann::json> events = job.env().events(0x3e0000b6);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["args"][0]["value"], "timeout: another sync operaton is running");
    EXPECT_FALSE(std::filesystem::exists(dest2));
    // The first job was not disturbed by the second one's release.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadAll(dest1 + "/b"), "bravo\n");
}

// A source path under the source-moniker folder names the real source of a
// pair whose source is a moniker.
TEST(SyncJobsE2E, SourceMonikerPairs)
{
    E2EJob job;
    WriteFile(job.src() + "/note.txt", "note\n");
    job.backup(1, {job.src()});
    const std::string dest = job.root() + "/desk";
    nlohmann::json doc = job.jobDoc({1});
    doc.erase("destination");
    doc["sourcePaths"] = {{{"path", "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/SmartContent/john/Desktop|" + job.src()},
                           {"stripLevel", 0}}};
    doc["taskOptions"]["options"] = {
        {"0x1686915f", true},
        {"0x17f79268", false},
        {"0x5e93ea78", nlohmann::json::array({TMMsg::MapFilePath("!#22!john|Desktop", dest).toXml()})}};
    fsrpeer::Outcome o = job.run(doc);
    EXPECT_TRUE(o.success);
    EXPECT_EQ(ReadAll(dest + "/note.txt"), "note\n");
    EXPECT_TRUE(job.env().logged("Src=" + job.src() + " => Dest=" + dest));
}
