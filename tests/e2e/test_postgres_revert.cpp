// A PostgreSQL cluster on a btrfs subvolume, backed up from a snapshot and
// reverted to it through the programs: a real server (initdb, the postgres
// program as nobody, a Unix socket only). A revert while the cluster runs
// fails, naming the server, and touches nothing, whether the cluster is the
// subvolume's top or a directory below it; with the cluster stopped, the
// server comes back with exactly the snapshot's tables and rows.
#include "harness/BtrfsImage.h"
#include "harness/PostgresServer.h"
#include "harness/ServerProcess.h"
#include "platform/volumes/BtrfsVolumes.h"
#include "platform/volumes/SnapshotSets.h"
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

using fsrtest::BtrfsImage;
using fsrtest::PostgresServer;
using fsrtest::ProgramResult;
using fsrtest::RunProgram;
using fsrtest::Slurp;
using fsrtest::SqlAnswer;

namespace {

constexpr long long kJob = 3502;

// The names at the top of the file system and in its snapshot directory,
// where a revert makes and moves subvolumes (the running server's files
// change by themselves).
std::vector<std::string> topNames(const BtrfsImage& fs)
{
    std::vector<std::string> out;
    for (const std::string& dir : {fs.mount(), fs.mount() + "/.fsrestore-snapshots"})
        for (const auto& e : std::filesystem::directory_iterator(dir))
            out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

// One server for the whole story of each case: each start costs seconds.
// The cluster's data directory is the subvolume's top, or a directory
// below it (where no postmaster.pid stands at the top): either way the
// server's processes work on the subvolume, and the revert waits for them.
TEST(PostgresRevert, TheClusterComesBackAsItsSnapshot)
{
    std::string why;
    if (!PostgresServer::Available(why))
        GTEST_SKIP() << why;
    struct Case {
        const char* label;
        const char* below;  // the data directory's place in the subvolume
    } cases[] = {
        {"cluster_at_the_top", ""},
        {"cluster_below_the_top", "/cluster"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        BtrfsImage fs;
        FSR_NEED_BTRFS(fs);
        const std::string subvolume = fs.ServerDataSubvolume("pgdata", why);
        ASSERT_FALSE(subvolume.empty()) << why;
        const std::string data = subvolume + c.below;
        if (data != subvolume) {
            ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
        }
        PostgresServer pg(data);
        ASSERT_TRUE(pg.Init(why)) << why;
        ASSERT_TRUE(pg.Start(why)) << why;
        SqlAnswer(pg, "CREATE TABLE kept (i int); INSERT INTO kept VALUES (1), (2), (3);"
                      "CREATE TABLE dropped (t text); INSERT INTO dropped VALUES ('x'), ('y');");

        // The backup of the running cluster, from its snapshot.
        fsrtest::Workplace w;
        FsrSnapshotSet set;
        ASSERT_TRUE(fsrtest::BackUpFromSnapshot(w, 1, 125, data, set, why)) << why;
        ASSERT_EQ(set.volumes.size(), 1u);
        EXPECT_EQ(set.volumes[0].subvolume, subvolume);

        SqlAnswer(pg, "INSERT INTO kept VALUES (4), (5); DROP TABLE dropped; CREATE TABLE added (i int);");

        nlohmann::json doc = w.jobDoc(kJob, {1});
        doc["appType"] = 125;
        doc.erase("destination");
        doc["sourcePaths"] = {{{"path", data}, {"stripLevel", 0}}};
        doc["taskOptions"] = {{"options", {{"0x8e66a87", true}}}};
        const std::string job = w.writeJob(doc);

        // The cluster still runs: the revert is refused, naming the
        // server, and the live subvolume stays the very one the server
        // works in.
        FsrSubvolume before;
        ASSERT_TRUE(FsrSubvolumeInfo(subvolume, before, why)) << why;
        const std::vector<std::string> names = topNames(fs);
        ProgramResult r = RunProgram("fsrestore", {"run", job}, w.settings());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("could not be reverted to its snapshots"), std::string::npos) << r.out;
        const std::string log = Slurp(w.base() + "/log/fsrestore.log");
        EXPECT_NE(log.find("[" + subvolume + "] is in use by "), std::string::npos) << log;
        EXPECT_NE(log.find("process " + std::to_string(pg.pid()) + " (postgres: working directory"),
                  std::string::npos)
            << log;
        FsrSubvolume after;
        ASSERT_TRUE(FsrSubvolumeInfo(subvolume, after, why)) << why;
        EXPECT_EQ(after.uuid, before.uuid);
        EXPECT_EQ(topNames(fs), names) << "no subvolume made, none moved aside";
        ASSERT_TRUE(pg.running());
        EXPECT_EQ(SqlAnswer(pg, "SELECT count(*) FROM kept"), "5\n");
        EXPECT_EQ(SqlAnswer(pg, "SELECT count(*) FROM pg_tables WHERE tablename = 'dropped'"), "0\n");

        // Stopped, the cluster is reverted, and starts as it was backed up.
        ASSERT_TRUE(pg.Stop(why)) << why;
        r = RunProgram("fsrestore", {"run", job}, w.settings());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("reverted:"), std::string::npos) << r.out;
        ASSERT_TRUE(FsrSubvolumeInfo(subvolume, after, why)) << why;
        EXPECT_EQ(after.parentUuid, set.volumes[0].snapshotUuid);
        ASSERT_TRUE(pg.Start(why)) << why;
        EXPECT_EQ(SqlAnswer(pg, "SELECT string_agg(i::text, ',' ORDER BY i) FROM kept"), "1,2,3\n");
        EXPECT_EQ(SqlAnswer(pg, "SELECT string_agg(t, ',' ORDER BY t) FROM dropped"), "x,y\n");
        EXPECT_EQ(SqlAnswer(pg, "SELECT count(*) FROM pg_tables WHERE tablename = 'added'"), "0\n");
        ASSERT_TRUE(pg.Stop(why)) << why;
    }
}

}  // namespace
