// The snapshot client against a real btrfs file system: snapshot sets taken
// as `fsarchive create --snapshot` takes them, found and reverted by the
// platform's own client, a revert that fails part way, store records that
// name what the store never took, a swap of the checked paths before the
// first change, and processes that still use a subvolume.
#include "harness/BtrfsImage.h"
#include "platform/volumes/BtrfsVolumes.h"
#include "platform/volumes/SnapshotSets.h"
#include "platform/records/ZBPlatformInfo.h"
#include "platform/volumes/ZBSnapClientAPI.h"
#include "tools/fsarchive/SnapshotForm.h"
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

using fsrtest::BtrfsImage;
using fsrtest::Slurp;
using fsrtest::Spit;

namespace {

constexpr uint64_t kArchive = 31;
// The owner of a directory on the way, and of the link it puts there: a
// local user with no account of its own is enough for the rule.
constexpr uid_t kUser = 4321;

class SnapClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        FSR_NEED_BTRFS(m_fs);
        m_store = m_fs.dir() + "/store";
        ASSERT_EQ(::mkdir(m_store.c_str(), 0700), 0);
        ZBPlatformInfo::setOverride("ArchiveStore", "dSTOREDIR", m_store);
        std::string why;
        for (const char* v : {"a", "b"}) {
            ASSERT_TRUE(m_fs.Subvolume(v, why)) << why;
            Spit(m_fs.mount() + "/" + v + "/data", std::string("backed up ") + v + "\n");
        }
        ASSERT_EQ(::mkdir((m_fs.mount() + "/a/dir").c_str(), 0750), 0);
        Spit(m_fs.mount() + "/a/dir/kept", "kept\n");
    }
    void TearDown() override
    {
        FsrSetCheckedHook(nullptr);
        ZBPlatformInfo::removeOverride("ArchiveStore", "dSTOREDIR");
        if (!m_immutable.empty())
            BtrfsImage::SetImmutable(m_immutable, false);
    }

    std::string at(const std::string& rel) const { return m_fs.mount() + "/" + rel; }

    // The snapshots of both subvolumes, recorded for the archive.
    void takeAndRecord()
    {
        bool refused = false;
        std::string why;
        std::map<std::string, std::string> readRoots;
        ASSERT_TRUE(FsrTakeSnapshots(kArchive, {at("a/dir"), at("b")}, m_set, readRoots, refused, why)) << why;
        ASSERT_EQ(m_set.volumes.size(), 2u);
        EXPECT_EQ(readRoots[at("a/dir")], m_set.volumes[0].snapshot + "/dir");
        EXPECT_EQ(readRoots[at("b")], m_set.volumes[1].snapshot);
        ASSERT_TRUE(FsrRecordSnapshots(m_store, m_set, why)) << why;
    }

    // The live data changes after the backup.
    void changeLive()
    {
        Spit(at("a/data"), "changed a\n");
        Spit(at("a/added"), "added\n");
        std::filesystem::remove(at("a/dir/kept"));
        Spit(at("b/data"), "changed b\n");
    }

    SMVolSnapInfo query(uint64_t archive = kArchive) const
    {
        SMVolSnapInfo info;
        info.setArchFileId(static_cast<int>(archive));
        info.setFenwoldId(2);
        info.setJobId(77);
        info.setRetrieveValidFlags(0x1E);
        return info;
    }

    // A subvolume whose way passes a directory a user owns: u (the user's)
    // / db (root's) / data, and beside it root's decoy of the same shape,
    // victim/data, whose data moved on after a snapshot of its own: what a
    // link of the user's in place of u/db would lead a revert or a snapshot
    // to.
    void makeSwapScene()
    {
        std::string why;
        ASSERT_EQ(::mkdir(at("u").c_str(), 0755), 0);
        ASSERT_EQ(::chown(at("u").c_str(), kUser, kUser), 0);
        ASSERT_EQ(::mkdir(at("u/db").c_str(), 0755), 0);
        ASSERT_TRUE(m_fs.Subvolume("u/db/data", why)) << why;
        Spit(at("u/db/data/file"), "backed up\n");
        ASSERT_EQ(::mkdir(at("victim").c_str(), 0755), 0);
        ASSERT_TRUE(m_fs.Subvolume("victim/data", why)) << why;
        Spit(at("victim/data/file"), "precious\n");
        ASSERT_EQ(::mkdir(at("victim/.fsrestore-snapshots").c_str(), 0700), 0);
    }
    // What the user does once the checks are made: db moves aside and a
    // link of theirs to the decoy takes its name.
    void swapInTheLink()
    {
        ASSERT_EQ(::rename(at("u/db").c_str(), at("u/db.moved").c_str()), 0);
        ASSERT_EQ(::symlink(at("victim").c_str(), at("u/db").c_str()), 0);
        ASSERT_EQ(::lchown(at("u/db").c_str(), kUser, kUser), 0);
    }
    std::vector<std::string> victimListing() const
    {
        std::vector<std::string> out;
        for (const std::string& e : m_fs.Listing())
            if (e.rfind("/victim", 0) == 0)
                out.push_back(e);
        return out;
    }

    BtrfsImage m_fs;
    std::string m_store;
    std::string m_immutable;
    FsrSnapshotSet m_set;
};

TEST_F(SnapClient, TheRecordedSetIsWhatWasTaken)
{
    takeAndRecord();
    FsrSnapshotSet read;
    bool found = false;
    std::string why;
    ASSERT_TRUE(FsrReadSnapshotSet(m_store, kArchive, read, found, why)) << why;
    ASSERT_TRUE(found);
    EXPECT_EQ(read.fenwoldId, 2u);
    ASSERT_EQ(read.volumes.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const FsrSnapshotVolume& v = read.volumes[i];
        SCOPED_TRACE(v.subvolume);
        EXPECT_EQ(v.subvolume, at(i == 0 ? "a" : "b"));
        EXPECT_EQ(v.snapshot.rfind(at(".fsrestore-snapshots/") + (i == 0 ? "a" : "b") + ".archive-31.", 0), 0u)
            << v.snapshot;
        FsrSubvolume live, snap;
        ASSERT_TRUE(FsrSubvolumeInfo(v.subvolume, live, why)) << why;
        ASSERT_TRUE(FsrSubvolumeInfo(v.snapshot, snap, why)) << why;
        EXPECT_EQ(v.subvolumeUuid, live.uuid);
        EXPECT_EQ(v.snapshotUuid, snap.uuid);
        EXPECT_EQ(snap.parentUuid, live.uuid);
        EXPECT_TRUE(snap.readOnly);
        EXPECT_GT(v.generation, 0u);
    }
    EXPECT_EQ(Slurp(read.volumes[0].snapshot + "/dir/kept"), "kept\n");
}

TEST_F(SnapClient, ARevertPutsEverySnapshotInPlaceAndCanBeDoneAgain)
{
    takeAndRecord();
    changeLive();
    // A server that ended long ago left its postmaster.pid: no obstacle.
    pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    Spit(at("b/postmaster.pid"), std::to_string(gone) + "\n" + at("b") + "\n");

    ZBSnapClientAPI client;
    SMVolSnapInfo info = query();
    ASSERT_TRUE(client.getVolumeSnaps(info)) << client.lastError();
    ASSERT_EQ(client.revertVolumeSnaps(info), 1) << client.lastError();
    EXPECT_EQ(Slurp(at("a/data")), "backed up a\n");
    EXPECT_FALSE(std::filesystem::exists(at("a/added")));
    EXPECT_EQ(Slurp(at("a/dir/kept")), "kept\n");
    EXPECT_EQ(Slurp(at("b/data")), "backed up b\n");
    EXPECT_FALSE(std::filesystem::exists(at("b/postmaster.pid")));
    // The live ones are writable snapshots of the recorded ones; the old
    // subvolumes and the temporary names are gone.
    FsrSubvolume live;
    std::string why;
    ASSERT_TRUE(FsrSubvolumeInfo(at("a"), live, why)) << why;
    EXPECT_FALSE(live.readOnly);
    EXPECT_EQ(live.parentUuid, m_set.volumes[0].snapshotUuid);
    Spit(at("a/written-after"), "x");
    EXPECT_EQ(m_fs.Listing(), (std::vector<std::string>{
                                  "/.fsrestore-snapshots/",
                                  m_set.volumes[0].snapshot.substr(m_fs.mount().size()) + "/",
                                  m_set.volumes[0].snapshot.substr(m_fs.mount().size()) + "/data=backed up a\n",
                                  m_set.volumes[0].snapshot.substr(m_fs.mount().size()) + "/dir/",
                                  m_set.volumes[0].snapshot.substr(m_fs.mount().size()) + "/dir/kept=kept\n",
                                  m_set.volumes[1].snapshot.substr(m_fs.mount().size()) + "/",
                                  m_set.volumes[1].snapshot.substr(m_fs.mount().size()) + "/data=backed up b\n",
                                  "/a/",
                                  "/a/data=backed up a\n",
                                  "/a/dir/",
                                  "/a/dir/kept=kept\n",
                                  "/a/written-after=x",
                                  "/b/",
                                  "/b/data=backed up b\n",
                              }));
    // The snapshot stays for another revert, which the reverted subvolumes
    // (of another UUID now) still allow.
    Spit(at("b/data"), "changed again\n");
    ASSERT_TRUE(client.getVolumeSnaps(info)) << client.lastError();
    ASSERT_EQ(client.revertVolumeSnaps(info), 1) << client.lastError();
    EXPECT_EQ(Slurp(at("b/data")), "backed up b\n");
    EXPECT_FALSE(std::filesystem::exists(at("a/written-after")));
}

TEST_F(SnapClient, AFailurePartWayPutsEveryVolumeBack)
{
    takeAndRecord();
    changeLive();
    // The second subvolume cannot be moved aside.
    m_immutable = at("b");
    ASSERT_TRUE(BtrfsImage::SetImmutable(m_immutable, true));
    const std::vector<std::string> before = m_fs.Listing();
    FsrSubvolume liveA;
    std::string why;
    ASSERT_TRUE(FsrSubvolumeInfo(at("a"), liveA, why)) << why;

    ZBSnapClientAPI client;
    SMVolSnapInfo info = query();
    ASSERT_TRUE(client.getVolumeSnaps(info)) << client.lastError();
    EXPECT_EQ(client.revertVolumeSnaps(info), 0);
    EXPECT_NE(client.lastError().find("cannot rename [" + at("b") + "]"), std::string::npos) << client.lastError();
    EXPECT_EQ(m_fs.Listing(), before) << "the first volume, reverted already, is put back; nothing is left over";
    FsrSubvolume after;
    ASSERT_TRUE(FsrSubvolumeInfo(at("a"), after, why)) << why;
    EXPECT_EQ(after.uuid, liveA.uuid) << "the very subvolume that was live";
    EXPECT_EQ(Slurp(at("a/data")), "changed a\n");
}

TEST_F(SnapClient, ADeletedSnapshotIsNotAvailable)
{
    takeAndRecord();
    changeLive();
    std::string why;
    ASSERT_TRUE(FsrDeleteSubvolume(m_set.volumes[1].snapshot, why)) << why;
    const std::vector<std::string> before = m_fs.Listing();
    ZBSnapClientAPI client;
    SMVolSnapInfo info = query();
    EXPECT_FALSE(client.getVolumeSnaps(info));
    EXPECT_NE(client.lastError().find("snapshot of [" + at("b") + "] is not available"), std::string::npos)
        << client.lastError();
    EXPECT_EQ(client.revertVolumeSnaps(info), 0);
    EXPECT_EQ(m_fs.Listing(), before);
    // Another archive, and another Fenwold id, have no set.
    SMVolSnapInfo other = query(kArchive + 1);
    EXPECT_FALSE(client.getVolumeSnaps(other));
    EXPECT_NE(client.lastError().find("has no snapshot set"), std::string::npos) << client.lastError();
}

// Records the store never wrote: each is refused before anything is
// looked at or moved.
TEST_F(SnapClient, HostileRecordsAreRefusedAndNothingIsRenamed)
{
    takeAndRecord();
    changeLive();
    // A subvolume of another file system's place, with a snapshot of its
    // own: a record may not name it.
    const std::string outside = m_fs.dir() + "/outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
    const FsrSnapshotVolume good = m_set.volumes[0];
    struct Case {
        const char* label;
        std::function<void(FsrSnapshotVolume&)> spoil;
        const char* refusal;
    } cases[] = {
        {"snapshot_outside_the_file_system", [&](FsrSnapshotVolume& v) { v.snapshot = outside + "/a.archive-31.1"; },
         "is not in the snapshot directory"},
        {"snapshot_through_dotdot",
         [&](FsrSnapshotVolume& v) { v.snapshot = at(".fsrestore-snapshots/../b"); }, "has a component \"..\""},
        {"subvolume_through_dotdot", [&](FsrSnapshotVolume& v) { v.subvolume = at("a/../b"); },
         "has a component \"..\""},
        {"subvolume_is_root", [&](FsrSnapshotVolume& v) { v.subvolume = "/"; }, "is the root directory"},
        {"snapshot_is_root", [&](FsrSnapshotVolume& v) { v.snapshot = "/"; }, "is the root directory"},
        {"relative_subvolume", [&](FsrSnapshotVolume& v) { v.subvolume = "a"; }, "is not an absolute path"},
        {"snapshot_of_another_archive",
         [&](FsrSnapshotVolume& v) { v.snapshot = at(".fsrestore-snapshots/a.archive-32.1"); },
         "is not named by archive file 31"},
        {"uuid_of_another_subvolume", [&](FsrSnapshotVolume& v) { v.subvolumeUuid = m_set.volumes[1].subvolumeUuid; },
         "is not the read-only snapshot recorded"},
        {"snapshot_of_the_other_subvolume",
         [&](FsrSnapshotVolume& v) {
             v.snapshot = m_set.volumes[1].snapshot;
             v.snapshotUuid = m_set.volumes[1].snapshotUuid;
         },
         "is not named by archive file 31"},
    };
    const std::vector<std::string> before = m_fs.Listing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FsrSnapshotSet hostile = m_set;
        hostile.volumes[0] = good;
        c.spoil(hostile.volumes[0]);
        std::string why;
        ASSERT_TRUE(FsrWriteSnapshotSet(m_store, hostile, why)) << why;
        ZBSnapClientAPI client;
        SMVolSnapInfo info = query();
        EXPECT_FALSE(client.getVolumeSnaps(info));
        EXPECT_NE(client.lastError().find(c.refusal), std::string::npos) << client.lastError();
        EXPECT_EQ(client.revertVolumeSnaps(info), 0);
        EXPECT_NE(client.lastError().find(c.refusal), std::string::npos) << client.lastError();
        EXPECT_EQ(m_fs.Listing(), before);
    }
    // A live path that is a plain directory now, not the subvolume.
    std::string why;
    ASSERT_TRUE(FsrWriteSnapshotSet(m_store, m_set, why)) << why;
    ASSERT_EQ(::rename(at("b").c_str(), at("b-moved").c_str()), 0);
    ASSERT_EQ(::mkdir(at("b").c_str(), 0755), 0);
    // The snapshots are there; the revert refuses what stands in place of
    // the subvolume.
    ZBSnapClientAPI client;
    SMVolSnapInfo info = query();
    EXPECT_TRUE(client.getVolumeSnaps(info)) << client.lastError();
    EXPECT_EQ(client.revertVolumeSnaps(info), 0);
    EXPECT_NE(client.lastError().find("[" + at("b") + "] is no longer a subvolume"), std::string::npos)
        << client.lastError();
    EXPECT_EQ(Slurp(at("a/data")), "changed a\n") << "nothing of the set is reverted";
}

// After the revert checked the set, the user swaps a directory on the way
// for a link to root's decoy, which even holds a snapshot under the recorded
// name. The revert goes on with what it checked, through the descriptors it
// holds: the decoy keeps its data, and the subvolume that was checked is the
// one reverted, wherever the user moved it.
TEST_F(SnapClient, ASwapAfterTheRevertsCheckMovesNothingElse)
{
    makeSwapScene();
    bool refused = false;
    std::string why;
    std::map<std::string, std::string> readRoots;
    ASSERT_TRUE(FsrTakeSnapshots(kArchive, {at("u/db/data")}, m_set, readRoots, refused, why)) << why;
    ASSERT_TRUE(FsrRecordSnapshots(m_store, m_set, why)) << why;
    Spit(at("u/db/data/file"), "changed\n");
    const std::string recorded = FsrPathLeaf(m_set.volumes[0].snapshot);
    ASSERT_TRUE(m_fs.Snapshot("victim/data", "victim/.fsrestore-snapshots/" + recorded, true, why)) << why;
    Spit(at("victim/data/file"), "precious, later\n");
    const std::vector<std::string> victimBefore = victimListing();
    FsrSubvolume victim;
    ASSERT_TRUE(FsrSubvolumeInfo(at("victim/data"), victim, why)) << why;

    ZBSnapClientAPI client;
    SMVolSnapInfo info = query();
    ASSERT_TRUE(client.getVolumeSnaps(info)) << client.lastError();
    int swaps = 0;
    FsrSetCheckedHook([&] {
        ++swaps;
        swapInTheLink();
    });
    EXPECT_EQ(client.revertVolumeSnaps(info), 1) << client.lastError();
    EXPECT_EQ(swaps, 1);
    EXPECT_EQ(victimListing(), victimBefore);
    FsrSubvolume after;
    ASSERT_TRUE(FsrSubvolumeInfo(at("victim/data"), after, why)) << why;
    EXPECT_EQ(after.uuid, victim.uuid) << "the decoy is the very subvolume it was";
    EXPECT_EQ(Slurp(at("u/db.moved/data/file")), "backed up\n");
    ASSERT_TRUE(FsrSubvolumeInfo(at("u/db.moved/data"), after, why)) << why;
    EXPECT_EQ(after.parentUuid, m_set.volumes[0].snapshotUuid);
}

// The same swap between the checks of `fsarchive create --snapshot` and its
// first change: the snapshot is of the subvolume checked, made in its own
// snapshot directory, and the decoy gains nothing.
TEST_F(SnapClient, ASwapAfterTheSnapshotsCheckTakesNothingElse)
{
    makeSwapScene();
    std::string why;
    FsrSubvolume data;
    ASSERT_TRUE(FsrSubvolumeInfo(at("u/db/data"), data, why)) << why;
    const std::vector<std::string> victimBefore = victimListing();
    FsrSetCheckedHook([&] { swapInTheLink(); });
    bool refused = false;
    std::map<std::string, std::string> readRoots;
    ASSERT_TRUE(FsrTakeSnapshots(kArchive, {at("u/db/data")}, m_set, readRoots, refused, why)) << why;
    EXPECT_EQ(victimListing(), victimBefore);
    ASSERT_EQ(m_set.volumes.size(), 1u);
    const std::string taken = at("u/db.moved/.fsrestore-snapshots/") + FsrPathLeaf(m_set.volumes[0].snapshot);
    FsrSubvolume snap;
    ASSERT_TRUE(FsrSubvolumeInfo(taken, snap, why)) << why;
    EXPECT_EQ(snap.uuid, m_set.volumes[0].snapshotUuid);
    EXPECT_EQ(snap.parentUuid, data.uuid);
    EXPECT_EQ(m_set.volumes[0].subvolumeUuid, data.uuid);
    EXPECT_EQ(Slurp(taken + "/file"), "backed up\n");
}

// A process that uses a subvolume, forked: it works in a directory of it,
// holds a file of it open, or has it as its root directory, under a name of
// its own, until it is killed.
class VolumeUser {
public:
    enum class Use { WorkingDirectory, OpenFile, RootDirectory };
    VolumeUser(Use use, const std::string& path, const char* name)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        const char* p = path.c_str();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::prctl(PR_SET_NAME, name);
            bool ok = false;
            switch (use) {
            case Use::WorkingDirectory:
                ok = ::chdir(p) == 0;
                break;
            case Use::OpenFile:
                ok = ::open(p, O_RDONLY) >= 0 && ::chdir("/") == 0;
                break;
            case Use::RootDirectory:
                ok = ::chroot(p) == 0;
                break;
            }
            const char c = ok ? '1' : '0';
            if (::write(ready[1], &c, 1) != 1)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char c = 0;
        m_ready = m_pid > 0 && ::read(ready[0], &c, 1) == 1 && c == '1';
        ::close(ready[0]);
    }
    ~VolumeUser()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    bool ready() const { return m_ready; }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    bool m_ready = false;
};

// A subvolume some process uses is not reverted, nor is any other of the
// set; the refusal names the process and how it uses it. This process's own
// descriptors there (the revert's, and any other) never count.
TEST_F(SnapClient, ARevertIsRefusedWhileAProcessUsesASubvolume)
{
    takeAndRecord();
    changeLive();
    FsrSubvolume liveA;
    std::string why;
    ASSERT_TRUE(FsrSubvolumeInfo(at("a"), liveA, why)) << why;
    const std::vector<std::string> before = m_fs.Listing();
    struct Case {
        const char* label;
        VolumeUser::Use use;
        std::string path;
        const char* name;
        const char* how;
    } cases[] = {
        {"working_directory", VolumeUser::Use::WorkingDirectory, at("a/dir"), "fsr-in-dir", "working directory"},
        {"open_file", VolumeUser::Use::OpenFile, at("b/data"), "fsr-open-file", "open file"},
        {"root_directory", VolumeUser::Use::RootDirectory, at("b"), "fsr-chrooted", "root directory"},
    };
    ZBSnapClientAPI client;
    SMVolSnapInfo info = query();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        VolumeUser user(c.use, c.path, c.name);
        ASSERT_TRUE(user.ready());
        EXPECT_EQ(client.revertVolumeSnaps(info), 0);
        const std::string named = "process " + std::to_string(user.pid()) + " (" + c.name + ": ";
        EXPECT_NE(client.lastError().find(named), std::string::npos) << client.lastError();
        EXPECT_NE(client.lastError().find(c.how), std::string::npos) << client.lastError();
        EXPECT_EQ(m_fs.Listing(), before);
        FsrSubvolume after;
        ASSERT_TRUE(FsrSubvolumeInfo(at("a"), after, why)) << why;
        EXPECT_EQ(after.uuid, liveA.uuid);
    }
    const int own = ::open(at("a/data").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(own, 0);
    EXPECT_EQ(client.revertVolumeSnaps(info), 1) << client.lastError();
    ::close(own);
    EXPECT_EQ(Slurp(at("a/data")), "backed up a\n");
    EXPECT_EQ(Slurp(at("b/data")), "backed up b\n");
}

}  // namespace
