// A PostgreSQL cluster on a btrfs subvolume, backed up from a snapshot and
// reverted to it through the programs: a real server (initdb, the postgres
// program as nobody, a Unix socket only). A revert while the cluster runs
// fails and touches nothing; with the cluster stopped, the server comes back
// with exactly the snapshot's tables and rows.
#include "harness/BtrfsImage.h"
#include "harness/PostgresServer.h"
#include "platform/volumes/BtrfsVolumes.h"
#include "platform/volumes/SnapshotSets.h"
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>

using fsrtest::BtrfsImage;
using fsrtest::PostgresServer;
using fsrtest::ProgramResult;
using fsrtest::RunProgram;
using fsrtest::Slurp;

namespace {

constexpr long long kJob = 3502;

std::string query(PostgresServer& pg, const std::string& sql)
{
    std::string out, why;
    EXPECT_TRUE(pg.Sql(sql, out, why)) << why;
    return out;
}

// One server for the whole story: each start costs seconds.
TEST(PostgresRevert, TheClusterComesBackAsItsSnapshot)
{
    BtrfsImage fs;
    FSR_NEED_BTRFS(fs);
    std::string why;
    if (!PostgresServer::Available(why))
        GTEST_SKIP() << why;
    const std::string data = fs.ServerDataSubvolume("pgdata", why);
    ASSERT_FALSE(data.empty()) << why;
    PostgresServer pg(data);
    ASSERT_TRUE(pg.Init(why)) << why;
    ASSERT_TRUE(pg.Start(why)) << why;
    query(pg, "CREATE TABLE kept (i int); INSERT INTO kept VALUES (1), (2), (3);"
              "CREATE TABLE dropped (t text); INSERT INTO dropped VALUES ('x'), ('y');");

    // The backup of the running cluster, from its snapshot.
    fsrtest::Workplace w;
    FsrSnapshotSet set;
    ASSERT_TRUE(fsrtest::BackUpFromSnapshot(w, 1, 125, data, set, why)) << why;
    ASSERT_EQ(set.volumes.size(), 1u);

    query(pg, "INSERT INTO kept VALUES (4), (5); DROP TABLE dropped; CREATE TABLE added (i int);");

    nlohmann::json doc = w.jobDoc(kJob, {1});
    doc["appType"] = 125;
    doc.erase("destination");
    doc["sourcePaths"] = {{{"path", data}, {"stripLevel", 0}}};
    doc["taskOptions"] = {{"options", {{"0x8e66a87", true}}}};
    const std::string job = w.writeJob(doc);

    // The cluster still runs: the revert is refused, the live subvolume
    // stays the very one the server works in.
    FsrSubvolume before;
    ASSERT_TRUE(FsrSubvolumeInfo(data, before, why)) << why;
    ProgramResult r = RunProgram("fsrestore", {"run", job}, w.settings());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("could not be reverted to its snapshots"), std::string::npos) << r.out;
    const std::string log = Slurp(w.base() + "/log/fsrestore.log");
    EXPECT_NE(log.find("a PostgreSQL server (process " + std::to_string(pg.pid()) + ", named in [" + data +
                       "/postmaster.pid]) still runs"),
              std::string::npos)
        << log;
    FsrSubvolume after;
    ASSERT_TRUE(FsrSubvolumeInfo(data, after, why)) << why;
    EXPECT_EQ(after.uuid, before.uuid);
    ASSERT_TRUE(pg.running());
    EXPECT_EQ(query(pg, "SELECT count(*) FROM kept"), "5\n");
    EXPECT_EQ(query(pg, "SELECT count(*) FROM pg_tables WHERE tablename = 'dropped'"), "0\n");

    // Stopped, the cluster is reverted, and starts as it was backed up.
    ASSERT_TRUE(pg.Stop(why)) << why;
    r = RunProgram("fsrestore", {"run", job}, w.settings());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("reverted:"), std::string::npos) << r.out;
    ASSERT_TRUE(FsrSubvolumeInfo(data, after, why)) << why;
    EXPECT_EQ(after.parentUuid, set.volumes[0].snapshotUuid);
    ASSERT_TRUE(pg.Start(why)) << why;
    EXPECT_EQ(query(pg, "SELECT string_agg(i::text, ',' ORDER BY i) FROM kept"), "1,2,3\n");
    EXPECT_EQ(query(pg, "SELECT string_agg(t, ',' ORDER BY t) FROM dropped"), "x,y\n");
    EXPECT_EQ(query(pg, "SELECT count(*) FROM pg_tables WHERE tablename = 'added'"), "0\n");
    ASSERT_TRUE(pg.Stop(why)) << why;
}

}  // namespace
