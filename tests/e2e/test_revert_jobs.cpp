// Revert jobs through the programs on a real btrfs file system:
// `fsarchive create --snapshot` records the snapshots of the subvolumes
// that hold the backed-up paths, and `fsrestore run` of a database job that
// asks for a revert puts them back in place of the live subvolumes, or fails
// and leaves every live subvolume as it was.
#include "harness/BtrfsImage.h"
#include "harness/ThrowawayUser.h"
#include "platform/volumes/BtrfsVolumes.h"
#include "platform/volumes/SnapshotSets.h"
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>

using fsrtest::BtrfsImage;
using fsrtest::ThrowawayUser;
using fsrtest::ProgramResult;
using fsrtest::RunProgram;
using fsrtest::Slurp;
using fsrtest::Spit;
using nlohmann::json;

namespace {

// The job's id, used both to write the job document and to find its journal afterwards, so run()
// and journalCodes() must agree on it.
constexpr long long kJob = 3501;
// Added to a job's options to make it a log restore: 0x20 | 0x1000000 gives 0x1000020, and such a
// job ignores the revert option.
constexpr uint64_t kPostgresLogRestore = 0x1000000;

// Every test starts from two subvolumes, "a" and "b", holding known text. backupWithSnapshots()
// archives them as id 1 and then changes the live files, so the text read later tells which state
// is in place: "backed up" after a revert, "changed" where nothing was touched. run() needs that
// archive to exist, and m_set holds the snapshot paths the tests check or delete.
class RevertJob : public ::testing::Test {
protected:
    void SetUp() override
    {
        FSR_NEED_BTRFS(m_fs);
        std::string why;
        for (const char* v : {"a", "b"}) {
            ASSERT_TRUE(m_fs.Subvolume(v, why)) << why;
            Spit(at(v) + "/data", std::string("backed up ") + v + "\n");
        }
        // A plain directory inside "b". Backing up b/base rather than "b" makes a root that lies
        // below its subvolume, so the snapshot covers more than the path that was asked for.
        ASSERT_EQ(::mkdir(at("b/base").c_str(), 0700), 0);
        Spit(at("b/base/16384"), "table\n");
    }
    void TearDown() override
    {
        // gtest calls TearDown after a failed assertion too, so the flag is cleared before m_fs is
        // destroyed, however the test ended. The name is empty unless a test set the flag.
        if (!m_immutable.empty())
            BtrfsImage::SetImmutable(m_immutable, false);
    }

    std::string at(const std::string& rel) const { return m_fs.mount() + "/" + rel; }

    ProgramResult backup(const std::vector<std::string>& extra, const std::vector<std::string>& roots)
    {
        // The id is fixed at 1, so a second backup in the same test meets the first one's archive
        // and passes --replace.
        std::vector<std::string> args = {"create", "--store", m_w.store(), "--id", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), roots.begin(), roots.end());
        return RunProgram("fsarchive", args, m_w.settings());
    }

    void backupWithSnapshots()
    {
        const ProgramResult r = backup({"--snapshot", "--app-type", "125"}, {at("a"), at("b/base")});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        bool found = false;
        std::string why;
        ASSERT_TRUE(FsrReadSnapshotSet(m_w.store(), 1, m_set, found, why)) << why;
        ASSERT_TRUE(found);
        // One volume for each subvolume that holds a root, in the order of the roots: volumes[0]
        // is the snapshot of "a", volumes[1] that of "b", although the second root was b/base.
        ASSERT_EQ(m_set.volumes.size(), 2u);
        EXPECT_NE(r.out.find("snapshot of [" + at("a") + "] kept at [" + m_set.volumes[0].snapshot + "]"),
                  std::string::npos)
            << r.out;
        // After the backup the live data moves on.
        Spit(at("a/data"), "changed a\n");
        // A file the snapshot does not have. Only replacing the whole subvolume makes it go away;
        // writing the archived items over the live ones would leave it.
        Spit(at("a/new"), "new\n");
        Spit(at("b/base/16384"), "changed table\n");
    }

    // Runs a job over the two roots of backupWithSnapshots(). Without a destination the job works
    // in place, which is the default here; with inPlace false it keeps the destination jobDoc()
    // gave it.
    ProgramResult run(bool revert, uint64_t options = 0x20, bool inPlace = true)
    {
        json doc = m_w.jobDoc(kJob, {1});
        doc["appType"] = 125;
        doc["options"] = options;
        doc["sourcePaths"] = {{{"path", at("a")}, {"stripLevel", 0}}, {{"path", at("b/base")}, {"stripLevel", 0}}};
        if (inPlace)
            doc.erase("destination");
        doc["taskOptions"] = {{"options", {{"0x8e66a87", revert}}}};
        return RunProgram("fsrestore", {"run", m_w.writeJob(doc)}, m_w.settings());
    }

    // Returns the codes of the journal records of one kind, in file order. The journal holds one
    // JSON record per line; a record without a code adds an empty string.
    std::vector<std::string> journalCodes(const char* kind)
    {
        std::vector<std::string> out;
        std::istringstream in(Slurp(m_w.journal(kJob)));
        for (std::string line; std::getline(in, line);) {
            // With exceptions off, a line that does not parse gives a discarded value, which is no
            // object, so it is skipped instead of ending the test.
            const json rec = json::parse(line, nullptr, false);
            if (rec.is_object() && rec.value("kind", "") == kind)
                out.push_back(rec.value("code", ""));
        }
        return out;
    }

    BtrfsImage m_fs;
    fsrtest::Workplace m_w;
    FsrSnapshotSet m_set;
    std::string m_immutable;
};

TEST_F(RevertJob, ARevertPutsTheSnapshotsBackAndCountsEveryItem)
{
    backupWithSnapshots();
    const uint64_t items = m_w.itemsIn(1);
    ASSERT_GT(items, 3u);
    const ProgramResult r = run(true);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("reverted:"), std::string::npos) << r.out;
    // A revert writes no single item, yet it must report each item of the archive as restored, so
    // the expected number comes from the archive itself.
    EXPECT_NE(r.out.find(std::to_string(items) + " restored, 0 skipped, 0 failed"), std::string::npos) << r.out;
    EXPECT_EQ(Slurp(at("a/data")), "backed up a\n");
    EXPECT_FALSE(std::filesystem::exists(at("a/new")));
    EXPECT_EQ(Slurp(at("b/base/16384")), "table\n");
    // b/data was not among the backed-up roots. It is still there because the snapshot that
    // replaces "b" holds the whole subvolume, not just b/base.
    EXPECT_EQ(Slurp(at("b/data")), "backed up b\n");
    // The job wrote nothing item by item.
    EXPECT_TRUE(fsrtest::TreeBelow(m_w.dest()).empty());
    EXPECT_TRUE(journalCodes("pendingCause").empty()) << Slurp(m_w.journal(kJob));
}

TEST_F(RevertJob, ADeletedSnapshotFailsTheJobAndLeavesTheLiveData)
{
    backupWithSnapshots();
    std::string why;
    // Only the snapshot of "a" goes; that of "b" stays usable. One missing snapshot must fail the
    // whole job rather than revert the other volume alone.
    ASSERT_TRUE(FsrDeleteSubvolume(m_set.volumes[0].snapshot, why)) << why;
    // Taken after the deletion, so that the comparison below shows only what the job itself
    // changed.
    const std::vector<std::string> before = m_fs.Listing();
    const ProgramResult r = run(true);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("The snapshot is not available for revert restore."), std::string::npos) << r.out;
    const std::vector<std::string> causes = journalCodes("pendingCause");
    EXPECT_EQ(std::count(causes.begin(), causes.end(), "0x17000075"), 1) << Slurp(m_w.journal(kJob));
    EXPECT_EQ(m_fs.Listing(), before);
    EXPECT_EQ(Slurp(at("a/data")), "changed a\n");
}

TEST_F(RevertJob, AFailurePartWayLeavesBothVolumesAsTheyWere)
{
    backupWithSnapshots();
    // Recorded before the flag is set, so that TearDown clears it even if the next assertion
    // fails.
    m_immutable = at("b");
    ASSERT_TRUE(BtrfsImage::SetImmutable(m_immutable, true));
    const std::vector<std::string> before = m_fs.Listing();
    const ProgramResult r = run(true);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("could not be reverted to its snapshots"), std::string::npos) << r.out;
    // An immutable subvolume cannot be renamed, so the job fails at "b". An equal listing means
    // that whatever was already done to "a" has been undone.
    EXPECT_EQ(m_fs.Listing(), before);
    const std::string log = Slurp(m_w.base() + "/log/fsrestore.log");
    EXPECT_NE(log.find("Failed to revert snapshot for ArchFile"), std::string::npos);
    EXPECT_NE(log.find("cannot rename [" + at("b") + "]"), std::string::npos);
}

// Without the option, and for a log restore with it, the archive is read
// item by item as for any job; the snapshots and the live data stay.
TEST_F(RevertJob, WithoutARevertTheItemsAreRestoredFromTheArchive)
{
    backupWithSnapshots();
    struct Case {
        const char* label;
        bool revert;
        uint64_t options;
    } cases[] = {
        {"revert_not_asked", false, 0x20},
        {"log_restore_with_revert_asked", true, 0x20 | kPostgresLogRestore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Emptied for each case, or the files of the first would satisfy the checks of the second.
        std::filesystem::remove_all(m_w.dest());
        const ProgramResult r = run(c.revert, c.options, false);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("reverted:"), std::string::npos) << r.out;
        // The items hold what the snapshot held, under their live names.
        bool data = false, table = false;
        for (const auto& e : std::filesystem::recursive_directory_iterator(m_w.dest())) {
            // The parent's name is checked too: the item must lie under "a", its live name, and
            // not under the name of the snapshot it was read from.
            if (e.path().filename() == "data" && e.path().parent_path().filename() == "a")
                data = Slurp(e.path().string()) == "backed up a\n";
            if (e.path().filename() == "16384")
                table = Slurp(e.path().string()) == "table\n";
        }
        EXPECT_TRUE(data) << ::testing::PrintToString(fsrtest::TreeBelow(m_w.dest()));
        EXPECT_TRUE(table) << ::testing::PrintToString(fsrtest::TreeBelow(m_w.dest()));
        EXPECT_EQ(Slurp(at("a/data")), "changed a\n");
        EXPECT_TRUE(FsrIsSubvolume(m_set.volumes[1].snapshot));
    }
}

// What `fsarchive create --snapshot` refuses leaves the store and the file
// system as they were; an archive written again without it has no set.
TEST_F(RevertJob, FsarchiveSnapshotRefusalsAndReplacement)
{
    std::string why;
    // A btrfs snapshot does not take in subvolumes nested below its source, so a snapshot of "a"
    // would lack what "inner" holds.
    ASSERT_TRUE(m_fs.Subvolume("a/inner", why)) << why;
    ASSERT_EQ(::mkdir(at("plain").c_str(), 0755), 0);
    struct Case {
        const char* label;
        std::string root;
        const char* refusal;
    } cases[] = {
        {"not_on_btrfs", m_w.src(), "is not on a btrfs file system"},
        {"top_level", at("plain"), "lies on the top level of its btrfs file system"},
        {"holds_a_subvolume", at("a"), "holds another subvolume [inner]"},
    };
    const std::vector<std::string> before = m_fs.Listing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The good root comes first, so a refusal of the second must also leave no snapshot of "b"
        // behind. These refusals exit with 2, while the link case below exits with 1.
        const ProgramResult r = backup({"--snapshot"}, {at("b"), c.root});
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
        EXPECT_EQ(m_fs.Listing(), before);
        EXPECT_FALSE(std::filesystem::exists(m_w.store() + "/catalog.json"));
    }

    // A link at the snapshot directory's name does not steer the snapshot.
    const std::string elsewhere = m_fs.dir() + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), at(".fsrestore-snapshots").c_str()), 0);
    {
        const ProgramResult r = backup({"--snapshot"}, {at("b")});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("is not a directory of this user's"), std::string::npos) << r.err;
        EXPECT_TRUE(fsrtest::TreeBelow(elsewhere).empty());
        EXPECT_FALSE(std::filesystem::exists(m_w.store() + "/catalog.json"));
    }
    // The link has to go before the next backup, which needs a real directory of that name for its
    // snapshots.
    ASSERT_EQ(::unlink(at(".fsrestore-snapshots").c_str()), 0);

    // A set, then the same archive written again without snapshots.
    ProgramResult r = backup({"--snapshot"}, {at("b")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    bool found = false;
    ASSERT_TRUE(FsrReadSnapshotSet(m_w.store(), 1, m_set, found, why)) << why;
    ASSERT_TRUE(found);
    // Copied now, because the read after the replacement fills m_set again and the old path is
    // still needed to check that the snapshot is gone.
    const std::string snapshot = m_set.volumes.at(0).snapshot;
    ASSERT_TRUE(FsrIsSubvolume(snapshot));
    // The archive holds the live paths.
    r = RunProgram("fsarchive", {"list", "--store", m_w.store(), "--id", "1"}, m_w.settings());
    ASSERT_EQ(r.status, 0) << r.err;
    // The leading space and the line end pin down the whole path, so a longer path that merely
    // ends the same way would not match.
    EXPECT_NE(r.out.find(" " + at("b/base/16384") + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(".fsrestore-snapshots"), std::string::npos) << r.out;

    r = backup({"--replace"}, {at("b")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // An archive without snapshots is no error for the read: it succeeds and reports found as
    // false.
    ASSERT_TRUE(FsrReadSnapshotSet(m_w.store(), 1, m_set, found, why)) << why;
    EXPECT_FALSE(found);
    EXPECT_FALSE(std::filesystem::exists(snapshot)) << "the replaced archive's snapshot goes with its set";
}

// A user owns a directory on the way to the subvolume and, after the
// backup, puts a link of theirs where root's directory stood (to that very
// directory, moved). Root's revert job does not pass through it: the job
// fails as for snapshots it cannot use, naming the link, and nothing on the
// file system moves.
TEST_F(RevertJob, ASubvolumeReachedThroughAUsersLinkIsNotReverted)
{
    ThrowawayUser user("Revert-L1nk-Owner");
    ASSERT_TRUE(user.ok()) << user.error();
    std::string why;
    ASSERT_EQ(::mkdir(at("u").c_str(), 0755), 0);
    // Owning "u" is what lets the user rename root's "db" inside it and put something else in its
    // place.
    ASSERT_EQ(::chown(at("u").c_str(), user.uid(), user.gid()), 0);
    ASSERT_EQ(::mkdir(at("u/db").c_str(), 0755), 0);
    ASSERT_TRUE(m_fs.Subvolume("u/db/data", why)) << why;
    Spit(at("u/db/data/table"), "backed up\n");
    ProgramResult r = backup({"--snapshot", "--app-type", "125"}, {at("u/db/data")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Spit(at("u/db/data/table"), "changed\n");

    ASSERT_EQ(::rename(at("u/db").c_str(), at("u/real").c_str()), 0);
    // The target is relative to "u", so u/db/data still leads to the same subvolume. Only the link
    // on the way differs, and that alone must stop the job.
    ASSERT_EQ(::symlink("real", at("u/db").c_str()), 0);
    // lchown changes the owner of the link itself; chown would follow it and hand root's directory
    // to the user.
    ASSERT_EQ(::lchown(at("u/db").c_str(), user.uid(), user.gid()), 0);
    const std::vector<std::string> before = m_fs.Listing();

    // Built here because run() names "a" and b/base as its source paths.
    json doc = m_w.jobDoc(kJob, {1});
    doc["appType"] = 125;
    doc.erase("destination");
    doc["sourcePaths"] = {{{"path", at("u/db/data")}, {"stripLevel", 0}}};
    doc["taskOptions"] = {{"options", {{"0x8e66a87", true}}}};
    r = RunProgram("fsrestore", {"run", m_w.writeJob(doc)}, m_w.settings());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("The snapshot is not available for revert restore."), std::string::npos) << r.out;
    const std::string log = Slurp(m_w.base() + "/log/fsrestore.log");
    EXPECT_NE(log.find("passes the link [" + at("u/db") + "]"), std::string::npos) << log;
    EXPECT_EQ(m_fs.Listing(), before);
    // Read through the directory's new name, so the check does not depend on the link.
    EXPECT_EQ(Slurp(at("u/real/data/table")), "changed\n");
}

}  // namespace
