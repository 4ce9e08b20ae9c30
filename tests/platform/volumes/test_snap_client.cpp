// The snapshot client against a real btrfs file system: snapshot sets taken
// as `fsarchive create --snapshot` takes them, found and reverted by the
// platform's own client, a revert that fails part way, and store records
// that name what the store never took.
#include "harness/BtrfsImage.h"
#include "platform/volumes/BtrfsVolumes.h"
#include "platform/volumes/SnapshotSets.h"
#include "platform/records/ZBPlatformInfo.h"
#include "platform/volumes/ZBSnapClientAPI.h"
#include "tools/fsarchive/SnapshotForm.h"
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>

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

}  // namespace
