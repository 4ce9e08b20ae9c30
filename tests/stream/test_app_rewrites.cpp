// The application-type rewrites of file-header names.
#include "stream/StreamRig.h"

#include "control/FqnRestoreUNIX.h"
#include "session/FqnRestore.h"
#include "stream/AppTypeRewrites.h"
#include "stream/FileResult.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace fsrtest;

namespace {

// Each row describes a job, a file name in that job and what the rewrite must make of it. The test
// builds a fresh session from the first fields, puts the name in a header, runs the rewrite once
// and compares the answer, the code, the name and the name length with the last four.
struct RewriteCase {
    const char* label;
    uint64_t appType;
    uint64_t options;
    const char* reserved;  // reserved-string options of the job
    // Only snapArchive is looked at by the test; a row that sets another mode here would have it
    // ignored.
    FqnRestore::StreamModesForTesting modes;
    bool container;
    std::string name;
    uint64_t mode;
    bool goesOn;
    unsigned long skipCode;  // when it does not go on
    // Compared for skipped items too, so a row must state the name as the rule leaves it. The pid
    // file is stripped to "/postmaster.pid" before it is skipped, while a refused name stays
    // whole.
    std::string expectedName;
    // A length counts the closing NUL: "/base/1/2" has 9 characters and gives 10. The renamed
    // PostgreSQL configuration still expects 17, the length of "/postgresql.conf" with its NUL,
    // because adding "_restore" does not change the field. With -1 the name itself may still have
    // changed, as in the Greenplum and Cassandra rows.
    int expectedNamelen;  // -1: left as it was
};

FqnRestore::StreamModesForTesting snapArchive()
{
    FqnRestore::StreamModesForTesting m;
    m.snapArchive = true;
    return m;
}

// Mode words hold the file type above the permission bits. The directory value 0040755 is 0x41ed,
// the same value the last row writes out, whereas the placeholder row uses 0x4000, a directory
// with no permission bits at all.
constexpr uint64_t kFile = 0100644;
constexpr uint64_t kDir = 0040755;
// The data directory option maps node names to directories, with "##" between the entries. For
// "/r/c/node1/ks/t1/f.db" the third component picks /var/lib/cass, and keyspace ks, table t1 and
// table id "id" give "/var/lib/cass/ks/t1-id/f.db".
const char kCassandra[] = "CassandraRestore=1;CassandraRestoreDataDirectory=node1:/var/lib/cass##node2:/x;"
                          "CassandraMeta=~KEYSPACE~ks~BEGIN~~TABLEMETA~t1~TABLEID~id";
// For node1 the staging location is /stage. A data file keeps its whole path below it, while a
// commit log keeps only the marker directory and its base name: "/r/c/node1/#COMMITLOG#/x/log1"
// becomes "/stage/#COMMITLOG#/log1".
const char kStaged[] = "CassandraStagedRestore=1;CassandraStagedRestoreStagingLoc=node1:/stage##node2:/s2";

const std::vector<RewriteCase>& rewriteCases()
{
    // 6 + 1003 + 16 characters make 1025, which fits the header's limit of 1027. Adding "_restore"
    // would need 1033, so the rename must be refused. The row uses a snap archive, which keeps
    // /data, so the expected name is the whole input.
    static const std::string longName = "/data/" + std::string(1003, 'p') + "/postgresql.conf";
    // Built on the first call and kept for the whole run. It must stay below longName, which one
    // of its rows copies.
    static const std::vector<RewriteCase> cases = {
        {"PostgreSQL strips /data", 125, 0, "", {}, false, "/data/base/1/2", kFile, true, 0, "/base/1/2", 10},
        {"PostgreSQL keeps /data of a snap archive", 125, 0, "", snapArchive(), false, "/data/base/1", kFile, true, 0,
         "/data/base/1", -1},
        {"PostgreSQL log directory stripped", 125, 0, "pgSrcWalDir=/pg_wal", {}, false, "/data/pg_wal/0001", kFile,
         true, 0, "/pg_wal/0001", 13},
        {"PostgreSQL data kept beside a log directory", 125, 0, "pgSrcWalDir=/pg_wal", {}, false, "/data/base/1",
         kFile, true, 0, "/data/base/1", -1},
        {"PostgreSQL pid file skipped", 125, 0, "", {}, false, "/data/postmaster.pid", kFile, false, FSR_ITEM_SKIPPED,
         "/postmaster.pid", 16},
        {"PostgreSQL configuration renamed in a container", 125, 0, "", {}, true, "/data/postgresql.conf", kFile, true,
         0, "/postgresql.conf_restore", 17},
        {"PostgreSQL configuration kept outside a container", 125, 0, "", {}, false, "/data/postgresql.conf", kFile,
         true, 0, "/postgresql.conf", 17},
        {"PostgreSQL configuration whose new name does not fit fails", 125, 0x8, "", snapArchive(), true, longName,
         kFile, false, FSR_ITEM_NAME_TOO_LONG, longName, -1},
        {"type 128 in place drops two components", 128, 0, "", {}, false, "/x/y/z", kFile, true, 0, "/z", 3},
        {"type 128 in place keeps a short name", 128, 0, "", {}, false, "/x/y", kFile, true, 0, "/x/y", -1},
        {"type 128 out of place unchanged", 128, 0x8, "", {}, false, "/x/y/z", kFile, true, 0, "/x/y/z", -1},
        {"Sybase device decoded", 5, 0, "", {}, false, "C:\\dump\\~ZB_SYB_DEVICES~\\~opt~sybase~master.dat", kFile,
         true, 0, "/opt/sybase/master.dat", 23},
        {"Sybase device escaping its root refused", 5, 0, "", {}, false, "/d/~ZB_SYB_DEVICES~/~..~..~etc~passwd",
         kFile, false, FSR_ITEM_NAME_TOO_LONG, "/d/~ZB_SYB_DEVICES~/~..~..~etc~passwd", -1},
        {"type 22 smart content skipped", 22, 0, "", {}, false, "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/x", kFile,
         false, FSR_ITEM_SKIPPED, "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/x", -1},
        {"Greenplum dump path", 29, 0, "GreenplumExtendedRestoreOption=2", {}, false, "/a/db_dumps/b/db_dumps/c",
         kFile, true, 0, "/db_dumps/c", -1},
        {"Greenplum path without dumps unchanged", 29, 0, "GreenplumExtendedRestoreOption=2", {}, false, "/a/b",
         kFile, true, 0, "/a/b", -1},
        {"Greenplum dump path leaving its root refused", 29, 0, "GreenplumExtendedRestoreOption=2", {}, false,
         "/a/db_dumps/../../etc", kFile, false, FSR_ITEM_NAME_TOO_LONG, "/a/db_dumps/../../etc", -1},
        {"Cassandra file to its table directory", 29, 0, kCassandra, {}, false, "/r/c/node1/ks/t1/f.db", kFile, true,
         0, "/var/lib/cass/ks/t1-id/f.db", -1},
        {"Cassandra shallow directory skipped", 29, 0, kCassandra, {}, false, "/a/b/c/d/e", kDir, false,
         FSR_ITEM_SKIPPED, "/a/b/c/d/e", -1},
        {"Cassandra deep directory restored", 29, 0, kCassandra, {}, false, "/r/c/node1/ks/t1/sub", kDir, true, 0,
         "/var/lib/cass/ks/t1-id/sub", -1},
        {"Cassandra name too short for node, keyspace and table skipped", 29, 0, kCassandra, {}, false, "/a/b",
         kFile, false, FSR_ITEM_SKIPPED, "/a/b", -1},
        {"Cassandra base name that leaves its table refused", 29, 0, kCassandra, {}, false, "/r/c/node1/ks/t1/..",
         kFile, false, FSR_ITEM_SKIPPED, "/r/c/node1/ks/t1/..", -1},
        {"Cassandra staged directory skipped", 29, 0, kStaged, {}, false, "/r/c/node1/ks/t1/sub", kDir, false,
         FSR_ITEM_SKIPPED, "/r/c/node1/ks/t1/sub", -1},
        {"Cassandra staged commit log", 29, 0, kStaged, {}, false, "/r/c/node1/#COMMITLOG#/x/log1", kFile, true, 0,
         "/stage/#COMMITLOG#/log1", -1},
        {"Cassandra staged data file", 29, 0, kStaged, {}, false, "/r/c/node1/ks/t1/f", kFile, true, 0,
         "/stage/r/c/node1/ks/t1/f", -1},
        {"MongoDB top directory skipped", 29, 0, "MongoDbRestore=1", {}, false, "/a", kDir, false, FSR_ITEM_SKIPPED,
         "/", -1},
        {"MongoDB first component dropped", 29, 0, "MongoDbRestore=1", {}, false, "/a/b", kFile, true, 0, "/b", -1},
        {"MongoDB log into the log directory", 29, 0, "MongoDbRestore=1;MongoDbLogRestore=/mlog", {}, false,
         "/x/y/oplog.1", kFile, true, 0, "/mlog/local/oplog.1", -1},
        {"MongoDB of a snap archive unchanged", 29, 0, "MongoDbRestore=1", snapArchive(), false, "/a/b", kFile, true,
         0, "/a/b", -1},
        {"Splunk two levels skipped", 29, 0, "SplunkRestore=1", {}, false, "/a/b", kDir, false, FSR_ITEM_SKIPPED, "/",
         -1},
        {"Splunk one level unchanged", 29, 0, "SplunkRestore=1", {}, false, "/a", kDir, true, 0, "/a", -1},
        {"Splunk two components dropped", 29, 0, "SplunkRestore=1", {}, false, "/a/b/c", kFile, true, 0, "/c", -1},
        {"placeholder directory skipped", 29, 0, "", {}, false, "/fake", 0x4000, false, FSR_ITEM_SKIPPED, "/fake", -1},
        {"directory with permission bits kept", 29, 0, "", {}, false, "/real", 0x41ed, true, 0, "/real", -1},
    };
    return cases;
}

}  // namespace

TEST(AppTypeRewrites, TableOfRules)
{
    // Rows share nothing but the container probe, so they can be added or reordered freely.
    for (const RewriteCase& c : rewriteCases()) {
        SCOPED_TRACE(c.label);
        // The options are given explicitly because the rig's default includes
        // FSR_OPT_OUT_OF_PLACE, and the in-place rows of type 128 would then not drop their
        // components.
        StreamRig rig(c.appType, FSR_OPT_PROGRESS | c.options);
        // The reserved string has to be parsed before the rewrite, which takes the log directory,
        // node maps and product switches from it. A string that does not parse ends the whole
        // test, not just its row.
        ASSERT_FALSE(rig.session().getUnix()->ParseInitDataReservedString(c.reserved).IsError());
        if (c.modes.snapArchive)
            rig.session().SetStreamModesForTesting(c.modes);
        // Replaces the real container check with the row's answer, so the result does not depend
        // on where the tests run.
        FsrSetLinuxContainerProbe([&c] { return c.container; });
        ItemAttrs a;
        a.mode = c.mode;
        a.atime = 1700000000;
        a.mtime = a.ctime = 1700000000;
        KJFileHeader h = MakeHeader(c.name, 0, a);
        // The rewrite changes the header in place, so the length is saved first for the rows that
        // expect it untouched.
        const uint32_t namelen = h.h_namelen;
        unsigned long skipCode = 0;
        const bool goesOn = FsrStreamTestAccess::rewrite(rig.session(), &h, skipCode);
        // Takes the row's answer out again before anything is checked, so that later tests do not
        // inherit it.
        FsrSetLinuxContainerProbe({});
        EXPECT_EQ(goesOn, c.goesOn);
        if (!c.goesOn) {
            EXPECT_EQ(skipCode, c.skipCode);
        }
        EXPECT_EQ(std::string(h.h_filename), c.expectedName);
        EXPECT_EQ(h.h_namelen, c.expectedNamelen < 0 ? namelen : static_cast<uint32_t>(c.expectedNamelen));
    }
}

namespace {
// These stand at file level so that the plain function below can reach them. They outlive a test,
// so the tests set the call count and the result again before use.
int g_fetchCalls = 0;
bool g_lastBrowsable = true;
int g_fetchResult = 0;

// Stands in for the metadata fetch: it notes the call and the browsable argument, and returns what
// the test chose, 0 for success or -1 for failure.
int recordFetch(FqnRestore*, bool browsable)
{
    ++g_fetchCalls;
    g_lastBrowsable = browsable;
    return g_fetchResult;
}
}  // namespace

TEST(AppTypeRewrites, MySqlFetchesTheIndexMetadataOnce)
{
    StreamRig rig(104);
    rig.session().m_mysqlIndexFetch = recordFetch;
    // The flag is static and so shared by all sessions of the process. Left true by an earlier
    // test, it would suppress the fetch expected here.
    FqnRestore::m_mysqlIndexFetched = false;
    g_fetchCalls = 0;
    g_fetchResult = 0;
    // The "+NOBROWSE+" component does two things: it makes the fetch run with browsable false, and
    // it is removed with the database directory. "/t1.ibd" is 7 characters, hence the length 8.
    KJFileHeader h = MakeHeader("/db/+NOBROWSE+/t1.ibd", 0);
    unsigned long code = 0;
    ASSERT_TRUE(FsrStreamTestAccess::rewrite(rig.session(), &h, code));
    EXPECT_STREQ(h.h_filename, "/t1.ibd");
    EXPECT_EQ(h.h_namelen, 8u);
    EXPECT_EQ(g_fetchCalls, 1);
    EXPECT_FALSE(g_lastBrowsable);
    // A second file of the same job is still rewritten but must not fetch again, so the count
    // stays at 1.
    KJFileHeader second = MakeHeader("/db/t2.ibd", 0);
    ASSERT_TRUE(FsrStreamTestAccess::rewrite(rig.session(), &second, code));
    EXPECT_EQ(g_fetchCalls, 1);
    FqnRestore::m_mysqlIndexFetched = false;
}

TEST(AppTypeRewrites, FailedMySqlFetchEndsTheJob)
{
    StreamRig rig(104);
    rig.session().m_mysqlIndexFetch = recordFetch;
    FqnRestore::m_mysqlIndexFetched = false;
    g_fetchCalls = 0;
    g_fetchResult = -1;
    // Without the "+NOBROWSE+" component the fetch is asked for with browsable true.
    KJFileHeader h = MakeHeader("/db/t1.ibd", 0);
    unsigned long code = 0;
    EXPECT_FALSE(FsrStreamTestAccess::rewrite(rig.session(), &h, code));
    EXPECT_EQ(code, FSR_ITEM_FAILED);
    EXPECT_TRUE(g_lastBrowsable);
    EXPECT_TRUE(rig.session().hasFatalError());
    // A failed fetch must not be remembered as done, or a later rewrite would go on without the
    // metadata.
    EXPECT_FALSE(FqnRestore::m_mysqlIndexFetched);
    EXPECT_TRUE(rig.env().logged("FetchMySqlIndexMetadata failed.i Fatal error"));
    g_fetchResult = 0;
}

TEST(AppTypeRewrites, NameHelpers)
{
    // The leading slash yields an empty first component, so "/a/b" splits into three parts; code
    // that counts components has to allow for it.
    EXPECT_EQ(FsrSplitPath("/a/b"), (std::vector<std::string>{"", "a", "b"}));
    EXPECT_EQ(FsrAppendPath("/x/", "/y"), "/x/y");
    EXPECT_EQ(FsrAppendPath("", "y"), "y");
    // Only a component that is exactly ".." counts, so a name that merely begins with two dots is
    // accepted.
    EXPECT_TRUE(FsrHasDotDot("a/../b"));
    EXPECT_FALSE(FsrHasDotDot("a/..b/c"));
    char field[KJ_HEADER_NAME_SIZE];
    std::memset(field, 'k', sizeof field);
    // The refused copy comes first, so that the 'k' filling shows the field was not touched. The
    // limit is 1027 characters, with the NUL at index 1027.
    EXPECT_FALSE(FsrCopyHeaderName(field, std::string(1028, 'x')));
    EXPECT_EQ(field[0], 'k');
    EXPECT_TRUE(FsrCopyHeaderName(field, std::string(1027, 'x')));
    EXPECT_EQ(field[1027], '\0');
}
