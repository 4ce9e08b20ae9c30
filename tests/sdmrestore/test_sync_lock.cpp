// The sync-scan lock: a named lock shared by processes, its timeout on an
// injected clock, and the session companion's sync set-up around it.
#include "control/FqnRestoreUNIX.h"
#include "harness/SessionHarness.h"
#include "platform/messaging/TMMsg.h"
#include "platform/host/ZbNamedMutex.h"
#include "sdmrestore/SyncPathMapper.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

using fsrtest::TestEnvironment;
using nlohmann::json;

namespace {

// Another process holding the lock of a name until it is told to let go.
class Holder {
public:
    explicit Holder(const std::string& name)
    {
        if (::pipe(m_toChild) != 0 || ::pipe(m_toParent) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(m_toChild[1]);
            ::close(m_toParent[0]);
            char c = 'n';
            {
                ZbNamedMutex mutex(name);
                if (mutex.lock())
                    c = 'y';
                if (::write(m_toParent[1], &c, 1) != 1)
                    ::_exit(2);
                ::read(m_toChild[0], &c, 1);
                mutex.unlock();
            }
            c = 'r';
            if (::write(m_toParent[1], &c, 1) != 1)
                ::_exit(2);
            ::_exit(0);
        }
        ::close(m_toChild[0]);
        ::close(m_toParent[1]);
        char c = 0;
        m_locked = ::read(m_toParent[0], &c, 1) == 1 && c == 'y';
    }
    ~Holder()
    {
        release();
        if (m_pid > 0) {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        ::close(m_toChild[1]);
        ::close(m_toParent[0]);
    }
    bool locked() const { return m_locked; }
    // Returns once the other process has released the lock.
    bool release()
    {
        if (!m_locked)
            return true;
        m_locked = false;
        char c = 'x';
        if (::write(m_toChild[1], &c, 1) != 1)
            return false;
        return ::read(m_toParent[0], &c, 1) == 1 && c == 'r';
    }

private:
    int m_toChild[2] = {-1, -1};
    int m_toParent[2] = {-1, -1};
    pid_t m_pid = -1;
    bool m_locked = false;
};

// A clock that only moves when the lock pauses; records the total wait.
struct FakeClock {
    std::atomic<uint64_t> now{1000000};
    std::atomic<int> pauses{0};
    FakeClock()
    {
        ZbNamedMutex::SetClock([this] { return now.load(); },
                               [this](uint64_t ms) {
                                   now += ms;
                                   ++pauses;
                               });
    }
    ~FakeClock() { ZbNamedMutex::SetClock({}, {}); }
    uint64_t waited() const { return now.load() - 1000000; }
};

}  // namespace

TEST(SyncLock, TwoProcessesAndATimeout)
{
    TestEnvironment env;
    const std::string name = SXSyncMisc::syncSubClientMutexName(0);
    Holder other(name);
    ASSERT_TRUE(other.locked());

    FakeClock clock;
    ZbNamedMutex mine(name);
    ASSERT_TRUE(mine.isValid());
    EXPECT_FALSE(mine.lock(5000));
    EXPECT_EQ(clock.waited(), 5000u);
    EXPECT_GT(clock.pauses.load(), 1);
    EXPECT_FALSE(mine.isHeld());

    // Releasing a lock this object never got leaves the holder's in place.
    mine.unlock();
    ZbNamedMutex third(name);
    EXPECT_FALSE(third.lock(0));

    ASSERT_TRUE(other.release());
    EXPECT_TRUE(mine.lock(5000));
    EXPECT_TRUE(mine.isHeld());
    // Within one process, two objects of the same name conflict too.
    EXPECT_FALSE(third.lock(0));
    mine.unlock();
    EXPECT_TRUE(third.lock(0));
}

TEST(SyncLock, NamesAreSingleFileNamesInTheAgentDirectory)
{
    TestEnvironment env;
    ZbNamedMutex good("SyncScan_0");
    ASSERT_TRUE(good.isValid());
    EXPECT_EQ(good.path(), env.dir().sub("agent") + "/SyncScan_0.lock");
    for (const char* bad : {"", "../escape", "a/b", ".hidden"}) {
        ZbNamedMutex m(bad);
        EXPECT_FALSE(m.isValid()) << bad;
        EXPECT_FALSE(m.lock(0)) << bad;
    }
    // A link planted at the lock's name is not followed.
    const std::string target = env.dir().sub("target");
    ASSERT_EQ(::symlink(target.c_str(), (env.dir().sub("agent") + "/Planted.lock").c_str()), 0);
    ZbNamedMutex planted("Planted");
    EXPECT_FALSE(planted.isValid());
    EXPECT_NE(::access(target.c_str(), F_OK), 0);
}

namespace {

constexpr long long kJob = 7109;

void SyncJobOptions(TestEnvironment& env, bool preserve)
{
    env.taskOptions(kJob, {{"options",
                            {{"0x1686915f", true},
                             {"0x17f79268", preserve},
                             {"0x5e93ea78", json::array({TMMsg::MapFilePath("/s", "/d").toXml()})}}}});
}

}  // namespace

// The configured timeout (seconds, at least 600, 600 when unset) passes on
// the injected clock; the error carries the event message and its text.
TEST(SyncLock, CompanionTimeoutFromTheNamedSetting)
{
    struct Case {
        const char* setting; // null: unset
        uint64_t waitedMs;
    } cases[] = {{nullptr, 600000}, {"30", 600000}, {"0", 600000}, {"900", 900000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "unset");
        TestEnvironment env;
        if (c.setting)
            env.setting("FileSystemAgent", "nSyncScanLockTimeout", c.setting);
        SyncJobOptions(env, true);
        Holder other(SXSyncMisc::syncSubClientMutexName(0));
        ASSERT_TRUE(other.locked());
        FakeClock clock;
        FqnRestoreUNIX companion(nullptr);
        ASSERT_FALSE(companion.CreateSyncPathMapper(kJob).IsError());
        ASSERT_TRUE(companion.IsSyncRestore());
        CYbError err = companion.lockSyncScan();
        ASSERT_TRUE(err.IsError());
        EXPECT_TRUE(FXErrorUtil::IsTypeEventMessage(err));
        EXPECT_EQ(static_cast<uint32_t>(err.GetValue()), 0x3e0000b6u);
        EXPECT_EQ(err.GetText(), "timeout: another sync operaton is running");
        EXPECT_EQ(clock.waited(), c.waitedMs);
        // Shut-down's release leaves the other job's lock alone.
        EXPECT_FALSE(companion.unLockSyncScan().IsError());
        ZbNamedMutex probe(SXSyncMisc::syncSubClientMutexName(0));
        EXPECT_FALSE(probe.lock(0));
    }
}

TEST(SyncLock, CompanionSetUpOutcomes)
{
    {
        // Not a sync restore: no mapper, no lock, nothing released.
        TestEnvironment env;
        env.taskOptions(kJob, {{"options", {{"0x1686915f", false}}}});
        FqnRestoreUNIX companion(nullptr);
        EXPECT_FALSE(companion.CreateSyncPathMapper(kJob).IsError());
        EXPECT_FALSE(companion.IsSyncRestore());
        EXPECT_EQ(companion.GetSyncPathMapper(), nullptr);
        EXPECT_FALSE(companion.lockSyncScan().IsError());
        EXPECT_FALSE(env.logged("Suspending Sync Scan Check"));
    }
    {
        TestEnvironment env;
        env.taskOptions(kJob, {{"options", {{"0x1686915f", true}}}});
        FqnRestoreUNIX companion(nullptr);
        CYbError err = companion.CreateSyncPathMapper(kJob);
        ASSERT_TRUE(err.IsError());
        EXPECT_EQ(err.GetText(), "Critical error while initializing SYNC_RESTORE");
        EXPECT_FALSE(companion.IsSyncRestore());
        EXPECT_EQ(companion.GetSyncPathMapper(), nullptr);
    }
    {
        // Preserve off: no lock is taken, even while another holds it.
        TestEnvironment env;
        SyncJobOptions(env, false);
        Holder other(SXSyncMisc::syncSubClientMutexName(0));
        FakeClock clock;
        FqnRestoreUNIX companion(nullptr);
        ASSERT_FALSE(companion.CreateSyncPathMapper(kJob).IsError());
        EXPECT_FALSE(companion.lockSyncScan().IsError());
        EXPECT_EQ(clock.waited(), 0u);
        EXPECT_FALSE(companion.unLockSyncScan().IsError());
    }
    {
        // Preserve on and the lock free: held until released, released once.
        TestEnvironment env;
        SyncJobOptions(env, true);
        FqnRestoreUNIX companion(nullptr);
        ASSERT_FALSE(companion.CreateSyncPathMapper(kJob).IsError());
        ASSERT_FALSE(companion.lockSyncScan().IsError());
        EXPECT_TRUE(env.logged("Suspending Sync Scan Check"));
        ZbNamedMutex probe(SXSyncMisc::syncSubClientMutexName(0));
        EXPECT_FALSE(probe.lock(0));
        EXPECT_FALSE(companion.unLockSyncScan().IsError());
        EXPECT_TRUE(env.logged("Resuming Sync Scan Check"));
        EXPECT_TRUE(probe.lock(0));
        probe.unlock();
        EXPECT_FALSE(companion.unLockSyncScan().IsError());
    }
}
