// A MariaDB server whose data directory is a btrfs subvolume, backed up from
// a snapshot and reverted to it by a MySQL revert job of the programs: the
// job stops the running server itself, and the server started again shows
// exactly the snapshot's tables and rows. The server is one of this test's
// own (the program's shared one stays as it is).
#include "harness/BtrfsImage.h"
#include "harness/MariaDbServer.h"
#include "harness/ServerProcess.h"
#include "mysql_server/ServerEnvironment.h"
#include "platform/volumes/BtrfsVolumes.h"
#include "platform/volumes/SnapshotSets.h"
#include "platform/records/ZBPlatformInfo.h"
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <sstream>

using namespace std::chrono_literals;
using fsrtest::BtrfsImage;
using fsrtest::MariaDbServer;
using fsrtest::ProgramResult;
using fsrtest::RunProgram;
using fsrtest::SqlAnswer;

namespace {

constexpr long long kJob = 3503;

// The session's log lines that say why the volumes were not reverted, for
// the message of a failure.
std::string revertFailures(const fsrtest::Workplace& w)
{
    std::istringstream in(fsrtest::Slurp(w.base() + "/log/fsrestore.log"));
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.find("were not reverted") != std::string::npos)
            out += line + "\n";
    return out;
}

TEST(MariaDbRevert, TheJobStopsTheServerAndRevertsItsDataDirectory)
{
    BtrfsImage fs;
    FSR_NEED_BTRFS(fs);
    std::string why;
    const std::string data = fs.ServerDataSubvolume("mysql", why);
    ASSERT_FALSE(data.empty()) << why;
    MariaDbServer db;
    db.useDataDir(data);
    ASSERT_TRUE(db.Install(why)) << why;
    ASSERT_TRUE(db.Start(why)) << why;
    ASSERT_TRUE(db.CreateAdmin("admin", fsrtest::kAdminPassword, why)) << why;
    SqlAnswer(db, "CREATE DATABASE shop; CREATE TABLE shop.kept (i INT) ENGINE=InnoDB;"
                  "INSERT INTO shop.kept VALUES (1), (2), (3);"
                  "CREATE TABLE shop.dropped (t VARCHAR(8)) ENGINE=InnoDB;"
                  "INSERT INTO shop.dropped VALUES ('x'), ('y');");

    fsrtest::Workplace w;
    FsrSnapshotSet set;
    ASSERT_TRUE(fsrtest::BackUpFromSnapshot(w, 1, 104, data, set, why)) << why;

    SqlAnswer(db, "INSERT INTO shop.kept VALUES (4), (5); DROP TABLE shop.dropped; CREATE TABLE shop.added (i INT);");

    // The instance the job stops, in the workplace's own records.
    ZBPlatformInfo::setSettingsPath(w.settings());
    fsrtest::MySqlRecordSpec spec;
    spec.instanceId = fsrtest::kInstanceId;
    spec.password = fsrtest::kAdminPassword;
    spec.socketFile = db.socket();
    spec.dataPath = data;
    const bool written = fsrtest::WriteMySqlRecords(spec);
    ZBPlatformInfo::setSettingsPath("");
    ASSERT_TRUE(written);

    nlohmann::json doc = w.jobDoc(kJob, {1});
    doc["appType"] = 104;
    doc.erase("destination");
    doc["sourcePaths"] = {{{"path", data}, {"stripLevel", 0}}};
    doc["taskOptions"] = {{"destinationInstanceId", fsrtest::kInstanceId},
                          {"toTime", 0},
                          {"options", {{"0x127c15c8", 0}, {"0x8e66a87", true}, {"0x16e40911", false}}}};
    ProgramResult r = RunProgram("fsrestore", {"run", w.writeJob(doc)}, w.settings());
    ASSERT_EQ(r.status, 0) << r.out << r.err << revertFailures(w);
    EXPECT_NE(r.out.find("reverted:"), std::string::npos) << r.out;
    EXPECT_TRUE(fsrtest::WaitFor([&] { return db.processEnded(); }, 60000ms)) << "the job stopped the server";
    FsrSubvolume live;
    ASSERT_TRUE(FsrSubvolumeInfo(data, live, why)) << why;
    EXPECT_EQ(live.parentUuid, set.volumes.at(0).snapshotUuid);

    db.Stop();
    ASSERT_TRUE(db.Start(why)) << why;
    EXPECT_EQ(SqlAnswer(db, "SELECT GROUP_CONCAT(i ORDER BY i) FROM shop.kept"), "1,2,3\n");
    EXPECT_EQ(SqlAnswer(db, "SELECT GROUP_CONCAT(t ORDER BY t) FROM shop.dropped"), "x,y\n");
    EXPECT_EQ(SqlAnswer(db, "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'shop' AND "
                            "table_name = 'added'"),
              "0\n");
    db.Stop();
}

}  // namespace
