// Volume mounts of the virtual-tape back end through the media manager over
// a local tape library: the retry table and limits with a fake clock, the
// unload deadline, the wrong drive, exchanges and the client's tape-mount
// requests. Every mount really moves a volume file into a drive.
#include "archive/RoadHarness.h"
#include "archive/VtlFixture.h"

#include "platform/records/ZBPlatformInfo.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <thread>

using fsrtest::FakeWaitClock;
using fsrtest::VtlEnvironment;

namespace {

// A handler with one single-stream archive file whose chunks are on volumes
// V00001L6 (sequences 100-109) and V00002L6 (110-119).
struct MountFixture {
    // Leaves an open handler with nothing mounted. The limits are then set to their defaults, 15
    // attempts two minutes apart, so that no setting influences the tests.
    MountFixture()
    {
        v1 = e.addVolume("V00001L6", 100, 10);
        v2 = e.addVolume("V00002L6", 110, 10);
        e.putArchive(40, "LIB/OBJ");
        e.putChunks(40, {{1, 100, 10, "V00001L6", v1}, {2, 110, 10, "V00002L6", v2}});
        OpenArgs_t args = fsrtest::VtlOpenArgs(40);
        OpenRet_t ret;
        EXPECT_EQ(h.open(&args, &ret, fsrtest::VtlRecord(e, 40)), 0);
        h.setMountLimits(VTLMountLimits{});
    }
    // Slot 0 is the only stream of a single-stream open.
    VTLStreamInfo& stream() { return h.streams()[0]; }
    // The volume in a drive, by serial number ("" when empty).
    std::string inDrive(const std::string& serial)
    {
        // Reads the library's stored state and not the handler's fields, so a test can compare
        // what the handler believes with where the volume is.
        TapeLibraryState s = e.state();
        TapeDriveRecord* d = s.driveBySerial(serial);
        TapeVolumeRecord* v = d ? s.volume(d->volume) : nullptr;
        return v ? v->barcode : "";
    }
    // Counts waits of exactly this length. The back end uses different lengths for different
    // reasons, so the number tells which kind of wait took place.
    size_t count(uint64_t ms)
    {
        auto s = clock.sleeps();
        return static_cast<size_t>(std::count(s.begin(), s.end(), ms));
    }

    VtlEnvironment e;
    FakeWaitClock clock;
    fsrtest::RecordingProxy proxy;
    // Declared after the environment, the clock and the proxy, so it is destroyed before them. Its
    // destructor still unmounts volumes and needs the library to do so.
    VTLDataHandlerImpl h{&proxy};
    int32_t v1 = 0, v2 = 0;
};

// Uses lstat, so a symbolic link counts by itself, even if its target is gone.
bool fileExists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Looks at one mount from three sides: the handler's stream, the files of the library and the
// reader of the client. A second handler then shows that destruction undoes its own mount and
// leaves the first one alone.
TEST(VtlMount, AMountMovesTheVolumeIntoADriveAndTheHandlerGivesItBack)
{
    MountFixture f;
    {
        ASSERT_FALSE(f.h.mountVolume(0, f.v1, false).IsError());
        VTLStreamInfo& s = f.stream();
        EXPECT_EQ(s.mountedVolume, f.v1);
        EXPECT_GE(s.driveId, 1);
        EXPECT_GE(s.reservationId, 1);
        EXPECT_EQ(f.inDrive(s.driveName), "V00001L6");
        // The volume file is moved and not copied, so it must be in the drive and no longer on the
        // shelf.
        EXPECT_TRUE(fileExists(f.e.library.drivePath(s.driveName, "V00001L6")));
        EXPECT_FALSE(fileExists(f.e.library.shelfPath("V00001L6")));
        // The IBM i client's reader sees the same volume in that drive.
        LocalTapeDriveReader reader;
        EXPECT_EQ(reader.mountedBarcode(s.driveName), "V00001L6");
        TapeFile tf;
        std::string why;
        // Sequence 103 is the fourth item of V00001L6, which starts at 100.
        ASSERT_TRUE(reader.readTapeFile(s.driveName, 103, tf, why)) << why;
        EXPECT_EQ(tf.name, "/QSYS.LIB/ITEM103");
        EXPECT_EQ(f.count(1000), 1u) << "the pause after a mount";
        EXPECT_EQ(f.e.state().activeReservations(), 1u);
    }
    {
        // The handler's end unmounts and releases what it holds.
        auto* other = new VTLDataHandlerImpl(&f.proxy);
        // Both handlers open the same archive file but mount different volumes, so each holds a
        // reservation and a drive of its own.
        OpenArgs_t args = fsrtest::VtlOpenArgs(40);
        OpenRet_t ret;
        ASSERT_EQ(other->open(&args, &ret, fsrtest::VtlRecord(f.e, 40)), 0);
        other->setMountLimits(VTLMountLimits{});
        ASSERT_FALSE(other->mountVolume(0, f.v2, false).IsError());
        EXPECT_EQ(f.e.state().activeReservations(), 2u);
        // The handler is on the heap so that its destructor runs at this point. The reservations
        // fall from 2 to 1, and V00002L6 returns to its shelf.
        delete other;
        EXPECT_EQ(f.e.state().activeReservations(), 1u);
        EXPECT_TRUE(fileExists(f.e.library.shelfPath("V00002L6")));
    }
}

// With the exchange flag false, the stream unmounts its volume and releases the reservation before
// it reserves again. Without the release, two reservations would remain active.
TEST(VtlMount, ANewVolumeForAStreamFirstGivesTheOldOneBack)
{
    MountFixture f;
    ASSERT_FALSE(f.h.mountVolume(0, f.v1, false).IsError());
    const int32_t firstReservation = f.stream().reservationId;
    ASSERT_FALSE(f.h.mountVolume(0, f.v2, false).IsError());
    EXPECT_EQ(f.stream().mountedVolume, f.v2);
    EXPECT_NE(f.stream().reservationId, firstReservation) << "released, then reserved anew";
    EXPECT_TRUE(f.e.env.logged("Volume 1 with reservation"));
    EXPECT_EQ(f.inDrive(f.stream().driveName), "V00002L6");
    EXPECT_TRUE(fileExists(f.e.library.shelfPath("V00001L6")));
    EXPECT_EQ(f.e.state().activeReservations(), 1u);
}

// With the exchange flag true, the new volume goes into the drive already held. Keeping
// reservation and drive matters to a client that is in the middle of an item and goes on reading
// from the same drive.
TEST(VtlMount, AnExchangeKeepsTheReservationAndTheDrive)
{
    MountFixture f;
    ASSERT_FALSE(f.h.mountVolume(0, f.v1, false).IsError());
    const int32_t reservation = f.stream().reservationId, drive = f.stream().driveId;
    ASSERT_FALSE(f.h.mountVolume(0, f.v2, true).IsError());
    EXPECT_EQ(f.stream().reservationId, reservation);
    EXPECT_EQ(f.stream().driveId, drive);
    EXPECT_FALSE(f.e.env.logged("is released"));
    EXPECT_TRUE(f.e.env.logged("is exchange for 2"));
    EXPECT_EQ(f.inDrive(f.stream().driveName), "V00002L6");
    EXPECT_EQ(f.e.state().activeReservations(), 1u);
}

// With no drive held, an exchange becomes an ordinary reserving mount. Drive 0 in the request asks
// for no particular drive, so even with the wrong-drive fault set, no drive can count as wrong.
TEST(VtlMount, AnExchangeWithoutADriveReservesOne)
{
    MountFixture f;
    f.e.faults(TapeLibraryFaults{{}, 0, 1, 0});
    ASSERT_FALSE(f.h.mountVolume(0, f.v2, true).IsError());
    EXPECT_TRUE(f.e.env.logged("Request mount and reserve volume 2 in drive 0"));
    EXPECT_FALSE(f.e.env.logged("wrong drive"));
    EXPECT_EQ(f.stream().mountedVolume, f.v2);
}

// The drive is fixed by the first mount, and the fault then sends the exchanged volume elsewhere
// once. The handler takes it out, pauses 500 ms and tries again.
TEST(VtlMount, AVolumeInTheWrongDriveIsTakenOutAndMountedAgain)
{
    MountFixture f;
    ASSERT_FALSE(f.h.mountVolume(0, f.v1, false).IsError());
    const std::string drive = f.stream().driveName;
    f.e.faults(TapeLibraryFaults{{}, 0, 1, 0});
    ASSERT_FALSE(f.h.mountVolume(0, f.v2, true).IsError());
    EXPECT_TRUE(f.e.env.logged("in the wrong drive"));
    EXPECT_EQ(f.count(500), 1u);
    EXPECT_EQ(f.stream().driveName, drive);
    EXPECT_EQ(f.inDrive(drive), "V00002L6");
    // The volume must not be left behind in the drive it first went to, so every other drive has
    // to be empty.
    for (const TapeDriveRecord& d : f.e.state().drives)
        if (d.serial != drive) {
            EXPECT_EQ(d.volume, 0) << d.serial;
        }
}

// The attempt limit covers this retry too. With 3 attempts there are two pauses of 500 ms, and 3
// of the 1000 faults are used up, leaving 997.
TEST(VtlMount, TheWrongDriveRetryIsBounded)
{
    MountFixture f;
    f.h.setMountLimits(VTLMountLimits{3, 2});
    // Gives the stream a drive, without which the exchange below would have no drive to miss.
    ASSERT_FALSE(f.h.mountVolume(0, f.v1, false).IsError());
    f.e.faults(TapeLibraryFaults{{}, 0, 1000, 0});
    CYbError err = f.h.mountVolume(0, f.v2, true);
    ASSERT_TRUE(err.IsError());
    EXPECT_NE(err.GetText().find("went to another drive"), std::string::npos) << err.GetText();
    EXPECT_EQ(f.count(500), 2u);
    EXPECT_EQ(f.e.state().faults.wrongDrive, 1000 - 3);
}

// A library status code and whether a mount may be tried again after it.
struct RetryCase {
    const char* label;
    int32_t code;
    bool retried;
};

class VtlMountRetry : public ::testing::TestWithParam<RetryCase> {};

// The fault applies to one attempt only, so a retried mount succeeds on the second. Any other code
// must come back at once, with the status in the text and no reservation left behind.
TEST_P(VtlMountRetry, RetryableCodesWaitTheRetrySleepOthersFailAtOnce)
{
    const RetryCase& c = GetParam();
    MountFixture f;
    f.e.faults(TapeLibraryFaults{{c.code}, 0, 0, 0});
    CYbError err = f.h.mountVolume(0, f.v1, false);
    // The decision function is checked next to the mount itself, so the two can't drift apart.
    EXPECT_EQ(shouldRetryMountOnError(c.code), c.retried);
    if (c.retried) {
        ASSERT_FALSE(err.IsError()) << err.AsString(eErrorOutputOneLine);
        EXPECT_EQ(f.count(2 * 60000), 1u);
        EXPECT_TRUE(f.e.env.logged("Waiting for reservation (1 of 15) (2 minutes)..."));
        EXPECT_EQ(f.stream().mountedVolume, f.v1);
    } else {
        ASSERT_TRUE(err.IsError());
        EXPECT_EQ(err.GetKind(), FXErrorKind::Int);
        EXPECT_EQ(err.GetValue(), 1);
        EXPECT_NE(err.GetText().find("Failed to mount volume 1 into drive 0 on media agent"), std::string::npos);
        EXPECT_NE(err.GetText().find("Status code " + std::to_string(c.code)), std::string::npos) << err.GetText();
        EXPECT_EQ(f.count(2 * 60000), 0u);
        EXPECT_EQ(f.stream().mountedVolume, 0);
        EXPECT_EQ(f.e.state().activeReservations(), 0u);
    }
}

// Codes are judged one by one and not by range: 20004 is retried while its neighbour 20003 is not,
// and neither are 20008 and 20009.
INSTANTIATE_TEST_SUITE_P(Codes, VtlMountRetry,
                         ::testing::Values(RetryCase{"drives_busy_20004", 20004, true},
                                           RetryCase{"volume_busy_20046", 20046, true},
                                           RetryCase{"code_251", 251, true}, RetryCase{"code_41007", 41007, true},
                                           RetryCase{"no_volume_20003", 20003, false},
                                           RetryCase{"no_reservation_20008", 20008, false},
                                           RetryCase{"code_20003_neighbour_20009", 20009, false}),
                         [](const auto& info) { return info.param.label; });

// Five faults meet a limit of three. Three attempts use up three codes and leave two, and there is
// no wait after the last attempt.
TEST(VtlMount, NoMoreAttemptsThanTheLimit)
{
    MountFixture f;
    f.h.setMountLimits(VTLMountLimits{3, 7});
    f.e.faults(TapeLibraryFaults{{20004, 20004, 20004, 20004, 20004}, 0, 0, 0});
    CYbError err = f.h.mountVolume(0, f.v1, false);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(f.count(7 * 60000), 2u) << "three attempts, two waits between them";
    EXPECT_EQ(f.e.state().faults.mountErrors.size(), 2u);
}

// Once a sleep in seconds is set it takes the place of the minutes: the wait is 2000 ms, and none
// of 7 minutes takes place.
TEST(VtlMount, ARetrySleepInSecondsWaitsSeconds)
{
    MountFixture f;
    VTLMountLimits limits{3, 7};
    limits.retrySleepSeconds = 2;
    f.h.setMountLimits(limits);
    f.e.faults(TapeLibraryFaults{{20004}, 0, 0, 0});
    ASSERT_FALSE(f.h.mountVolume(0, f.v1, false).IsError());
    EXPECT_EQ(f.count(2000), 1u);
    EXPECT_EQ(f.count(7 * 60000), 0u);
    EXPECT_TRUE(f.e.env.logged("Waiting for reservation (1 of 3) (2 seconds)..."));
}

// Settings are given as text, the way they are stored. An empty seconds value leaves that setting
// out.
struct LimitCase {
    const char* retry;
    const char* sleep;
    const char* seconds;
    uint64_t maxRetry;
    uint64_t sleepMinutes;
    // The wait that results once minutes and seconds have been weighed against each other.
    uint64_t sleepMs;
};

class VtlMountLimits : public ::testing::TestWithParam<LimitCase> {};

// Each setting is checked by itself, so a bad retry count does not discard a good sleep time. The
// minutes keep their value even where the seconds decide the wait.
TEST_P(VtlMountLimits, SettingsOutsideOneToAThousandFallBack)
{
    const LimitCase& c = GetParam();
    fsrtest::TestEnvironment env;
    env.setting("MediaAgent", "nDMMaxMountRetry", c.retry);
    env.setting("MediaAgent", "nDMMaxRetrySleepTime", c.sleep);
    if (*c.seconds)
        env.setting("MediaAgent", "nDMRetrySleepSeconds", c.seconds);
    VTLMountLimits l = VTLMountLimits::fromSettings();
    EXPECT_EQ(l.maxRetry, c.maxRetry);
    EXPECT_EQ(l.retrySleepMinutes, c.sleepMinutes);
    EXPECT_EQ(l.retrySleepMs(), c.sleepMs);
}

// The bounds 1 and 1000 are themselves accepted. A retry count of 0 or 1001 gives 15, and minutes
// of 0 or 1001 give 2, which is 120000 ms. Seconds of 0 or 1001 are ignored, so the 5 minutes
// apply and the wait is 300000 ms.
INSTANTIATE_TEST_SUITE_P(Settings, VtlMountLimits,
                         ::testing::Values(LimitCase{"0", "0", "", 15, 2, 120000},
                                           LimitCase{"1000", "1001", "", 1000, 2, 120000},
                                           LimitCase{"1001", "5", "", 15, 5, 300000},
                                           LimitCase{"1", "1000", "", 1, 1000, 60000000},
                                           // Seconds, when set within bounds, replace the minutes.
                                           LimitCase{"3", "5", "1", 3, 5, 1000},
                                           LimitCase{"3", "5", "1000", 3, 5, 1000000},
                                           LimitCase{"3", "5", "0", 3, 5, 300000},
                                           LimitCase{"3", "5", "1001", 3, 5, 300000}));

// The unload is made to take 400 s against a limit of 300 s. At 5 s a poll, 60 polls reach exactly
// 300 s and the 61st goes past it. The new volume is never mounted, and the stream must go on
// naming the old one.
TEST(VtlMount, AnUnloadThatOutlastsFiveMinutesFailsTheMount)
{
    MountFixture f;
    ASSERT_FALSE(f.h.mountVolume(0, f.v1, false).IsError());
    f.e.faults(TapeLibraryFaults{{}, 400 * 1000, 0, 0});
    CYbError err = f.h.mountVolume(0, f.v2, false);
    ASSERT_TRUE(err.IsError());
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, 14));
    EXPECT_EQ(err.GetText(), "Failed to unload the drive.");
    EXPECT_EQ(f.stream().mountedVolume, f.v1) << "the stream keeps its old volume";
    EXPECT_EQ(f.count(5000), 61u) << "polled every 5 s until past 300 s";
}

// An unload of 12 s is still busy at the polls after 5 and 10 s and done at 15 s, hence three
// waits.
TEST(VtlMount, ASlowUnloadWithinTheDeadlineIsWaitedFor)
{
    MountFixture f;
    ASSERT_FALSE(f.h.mountVolume(0, f.v1, false).IsError());
    const std::string drive = f.stream().driveName;
    f.e.faults(TapeLibraryFaults{{}, 12000, 0, 0});
    ASSERT_FALSE(f.h.mountVolume(0, f.v2, false).IsError());
    EXPECT_EQ(f.count(5000), 3u);
    EXPECT_TRUE(f.e.env.logged("Driver is occupied"));
    EXPECT_TRUE(f.e.env.logged("Driver is empty"));
    EXPECT_EQ(f.stream().mountedVolume, f.v2);
}

// The fault makes the first initialisation fail. Were that instance kept, every later mount of the
// handler would use it and fail too.
TEST(VtlMount, AMessageInstanceThatFailedToInitialiseIsNotKept)
{
    MountFixture f;
    f.e.faults(TapeLibraryFaults{{}, 0, 0, 1});
    CYbError err = f.h.mountVolume(0, f.v1, false);
    ASSERT_TRUE(err.IsError());
    EXPECT_TRUE(FXErrorUtil::IsTypeEventMessage(err));
    EXPECT_EQ(static_cast<uint32_t>(err.GetValue()), 0x28000014u);
    ASSERT_FALSE(f.h.mountVolume(0, f.v1, false).IsError()) << "the next mount initialises anew";
    EXPECT_TRUE(f.e.env.logged("Initialized MLMMessageInstance with context 4711"));
}

// The host name is the second of the parts separated by asterisks in the directory entry.
// mediaAgent() returns that host name, while the log shows the client's name.
TEST(VtlMount, TheMediaAgentComesFromTheClientDirectory)
{
    MountFixture f;
    fsrtest::TestEnvironment& env = f.e.env;
    const std::string dir = env.dir().sub("clients.json");
    {
        FILE* out = std::fopen(dir.c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fputs(R"({"clients":[{"id":31,"name":"ma1","networkHostName":"10.0.0.9*ma1.example*0*0"}]})", out);
        std::fclose(out);
        ::chmod(dir.c_str(), 0644);
    }
    // Set after the file has been written and closed, and before the mount that reads it.
    env.setting("Base", "sClientDirectory", dir);
    ASSERT_FALSE(f.h.mountVolume(0, f.v1, false).IsError());
    EXPECT_STREQ(f.h.mediaAgent(), "ma1.example");
    EXPECT_TRUE(env.logged("For volume 1 libraryId is 1 and MA [ma1]"));
}

// The client sends a barcode without its "L6" ending; the handler adds it and looks the volume up
// among the chunks the stream already knows.
TEST(VtlTapeMount, TheBarcodeWithL6ChoosesTheVolumeAndExchanges)
{
    MountFixture f;
    ASSERT_FALSE(f.h.mountVolume(0, f.v1, false).IsError());
    // The chunk list is known once an offset was looked up.
    unsigned long first = 0;
    {
        std::lock_guard<std::recursive_mutex> g(f.h.stateLock());
        // Offset 12 is sequence 112, on V00002L6. The lookup fetches that chunk, without which the
        // request below could not be matched to a volume.
        ASSERT_FALSE(f.stream().getTapeAndSequence(0, 12, first).IsError());
    }
    const int32_t reservation = f.stream().reservationId;
    ClTapeInfoMsg request("V00002");
    ASSERT_FALSE(f.h.handleTapeMountMessage(&request).IsError());
    EXPECT_EQ(f.stream().mountedVolume, f.v2);
    EXPECT_EQ(f.stream().reservationId, reservation) << "exchanged, not released";
    EXPECT_EQ(f.inDrive(f.stream().driveName), "V00002L6");

    // The ending is added whatever the client sends, so a full barcode becomes "V00002L6L6" and
    // matches nothing.
    ClTapeInfoMsg miss("V00002L6");
    CYbError err = f.h.handleTapeMountMessage(&miss);
    ASSERT_TRUE(err.IsError());
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, 2));
    EXPECT_EQ(err.GetText(), "Unable to identify volume for bar code [V00002L6L6]");
}

// A stop must interrupt the wait itself and not just prevent the next attempt. The fake clock
// shows that nothing more is tried, and the real one that a sleeping thread wakes.
TEST(VtlMount, AStopEndsAMountRetryAtOnce)
{
    {
        // With the fake clock: the stop arrives during the wait.
        MountFixture f;
        f.e.faults(TapeLibraryFaults{{20004, 20004, 20004}, 0, 0, 0});
        // Stopping from inside the sleep places the stop exactly between the first attempt and the
        // second.
        f.clock.onSleep = [&](uint64_t) { f.h.stop(); };
        CYbError err = f.h.mountVolume(0, f.v1, false);
        ASSERT_TRUE(err.IsError());
        EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EINTR));
        // Two fault codes remain, so a handler that ignored the stop would sleep again.
        EXPECT_EQ(f.clock.sleeps().size(), 1u);
    }
    {
        // With the real clock: a two-minute wait ends when another thread
        // stops the job, and the mounting thread is joined.
        VtlEnvironment e;
        SetWaitClock(nullptr);
        const int32_t v = e.addVolume("V00009L6", 1, 1);
        e.putArchive(40, "LIB/OBJ");
        fsrtest::RecordingProxy proxy;
        VTLDataHandlerImpl h(&proxy);
        OpenArgs_t args = fsrtest::VtlOpenArgs(40);
        OpenRet_t ret;
        ASSERT_EQ(h.open(&args, &ret, fsrtest::VtlRecord(e, 40)), 0);
        h.setMountLimits(VTLMountLimits{15, 2});
        e.faults(TapeLibraryFaults{{20004}, 0, 0, 0});
        CYbError err;
        // The error is written by the mounting thread and read only after join, so it needs no
        // lock.
        std::thread mounting([&] { err = h.mountVolume(0, v, false); });
        // The stop has to wait for the log line, or it could arrive before the retry wait has
        // begun.
        ASSERT_TRUE(fsrtest::Eventually([&] { return e.env.logged("Waiting for reservation (1 of 15)"); }));
        h.stop();
        mounting.join();
        EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EINTR)) << err.AsString(eErrorOutputOneLine);
        // The interrupted mount has left the volume on its shelf.
        EXPECT_TRUE(fileExists(e.library.shelfPath("V00009L6")));
    }
}

} // namespace
