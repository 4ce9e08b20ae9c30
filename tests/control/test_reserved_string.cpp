/*
 * Feeds semicolon-separated reserved strings to FqnRestoreUNIX::ParseInitDataReservedString and
 * checks three results: the error it returns, the state its getters then report, and the lines it
 * logs. A table drives the state checks, listing for each string just what differs from a fresh
 * companion. The fixture redirects the process-wide log writer into m_lines, and the tests search
 * that list for exact lines, for fragments or for the masked parsing line. Captured lines pile up
 * within a test, so tests that parse more than once clear them wherever an older line could
 * satisfy or spoil a check.
 */
#include "control/FqnRestoreUNIX.h"

#include "platform/records/LogWriter.h"
#include "platform/records/ZBPlatformInfo.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using StrMap = std::map<std::string, std::string>;

// What a parse should leave in the companion; the defaults are those of a
// fresh companion.
struct Expect {
    // When true, the details of the error are checked as well. The state fields below are still
    // compared, because a failed parse keeps what it had set before it stopped.
    bool error = false;
    bool skiffSync = false;
    // Zero together with skiff sync makes the parse fail, unless a Hadoop id is given too:
    // SkiffDriveRestore=1 with HadoopInstance=42 and no folder id is accepted.
    int32_t folderId = 0;
    // Holds the number from the string, not a flag: 1 stays 1 and 5 stays 5.
    int32_t greenplum = 0;
    bool skiffDownload = false;
    bool indexingV2 = false;
    bool autoMount = false;
    // Starts out true, unlike the other flags, and OPT:donotunmountshares=1 turns it off.
    bool unmount = true;
    // Unsigned and 64 bits wide, so that the largest id in the table, 18446744073709551615, fits
    // without wrapping.
    uint64_t hadoopId = 0;
    bool hadoop = false;
    // Opens the way for the timestamp, multi-node, VLR and Solr keys. With DistributedRestore=0 or
    // without the key, they leave their fields at the defaults even when set to 1.
    bool distributed = false;
    bool tsEnabled = false;
    bool tsPhase = false;
    bool multiNode = false;
    bool vlr = false;
    bool solrCloud = false;
    // Taken from the leading digits, so 123abc gives 123. A missing id, one without digits and one
    // too large for the type all leave 0, and none of them fails the parse.
    int64_t solrClientId = 0;
    bool solrDB = false;
    bool extent = false;
    bool contentIndexing = false;
    bool hbase = false;
    // The data directory and keyspace lists are read when this flag is set; the staging list
    // depends on the staged flag below instead. Lists sent without their flag leave the maps
    // empty.
    bool cassandra = false;
    bool cassandraStaged = false;
    bool splunk = false;
    bool mongo = false;
    std::string mongoLog{};
    // Pairs are split at ## and then at the colon. From k1:/d1##k2:/d2:extra##nocolon##k1:/d3 the
    // result is k2 with /d2 and k1 with /d3: a second colon ends the path, an entry without a
    // colon is dropped, and the later duplicate wins. A list with no ## in it gives nothing.
    StrMap dataDirs{};
    // Maps keyspace:table to a directory. Keyspace ks with table t1 and id abc gives ks:t1 with
    // ks/t1-abc; without an id, or with an empty one, the dash is left out, as in ks/t2. Text
    // before the first ~KEYSPACE~ is ignored, and a keyspace without a BEGIN part or without
    // tables adds nothing.
    StrMap tableDirs{};
    StrMap stagingDirs{};
    // Needs fsLiveRestore=1, fsBlockLevelRestore=1 and well-formed XML with the expected root
    // element, all three together.
    bool blockLive = false;
    // Comes last in precedence: a Hadoop id, skiff sync or an accepted block-level live restore
    // keeps it false although its key is 1. Refused XML does not claim the job, so the flag is
    // then set.
    bool multiplexed = false;
    // Stays empty when the path has a whole element of two dots, as in /var/../etc. Dots inside a
    // longer name are kept, as in /var/..pg/wal.. from the table.
    std::string walDir{};
};

// The name labels a failure through SCOPED_TRACE. The expectation is written with designated
// initializers, which must follow the declaration order in Expect, so a new field's position there
// decides where the cases may name it.
struct ParseCase {
    const char* name;
    const char* reserved;
    Expect expect;
};

// Mixes a declaration, both kinds of attribute quotes, a child with text and a self-closing child.
// Its double quotes also mean that it has to be escaped before it can stand in a quoted reserved
// value.
const char* const kValidXml = "<?xml version=\"1.0\"?><Dak_BlockLevelMountInfo a='1'><Vol id=\"v1\">x</Vol>"
                              "<Empty/></Dak_BlockLevelMountInfo>";

// Several cases pin the order of the parse steps. With SkiffDriveRestore=1 and no folder id,
// UseIndexingV2 and ExtentItemRestore still take effect while the multiplexed and WAL keys do not,
// so the folder check sits between them; moving a step across it changes what a failed parse
// leaves behind. Others pin that a plain flag counts as set at 1 and not at 2, and that
// SolrIndexRestoreType selects the database restore at 1 and the cloud restore at 2.
const ParseCase kParseCases[] = {
    {"empty string", "", {}},
    {"only garbage", ";;junk;=;", {}},
    {"skiff sync without folder id", "SkiffDriveRestore=1;pgSrcWalDir=/wal",
     {.error = true, .skiffSync = true}},
    {"skiff sync with folder id", "SkiffDriveRestore=1;SkiffWebFolderID=7;pgSrcWalDir=/wal",
     {.skiffSync = true, .folderId = 7, .walDir = "/wal"}},
    {"skiff sync claimed by hadoop", "SkiffDriveRestore=1;HadoopInstance=42;pgSrcWalDir=/w",
     {.skiffSync = true, .hadoopId = 42, .hadoop = true, .walDir = "/w"}},
    {"failed skiff check keeps earlier steps",
     "SkiffDriveRestore=1;UseIndexingV2=1;ExtentItemRestore=1;DBRestoreFromMultiplexedBackup=1",
     {.error = true, .skiffSync = true, .indexingV2 = true, .extent = true}},
    {"flag value 2 is false", "SkiffDriveDownload=2;UseIndexingV2=2;OPT:automountshare=2;HBaseRestore=2", {}},
    {"plain flags", "SkiffDriveDownload=1;UseIndexingV2=1;OPT:automountshare=1;OPT:donotunmountshares=1;"
                    "ExtentItemRestore=1;ContentIndexingRestore=1;HBaseRestore=1;SplunkRestore=1;MongoDbRestore=1;"
                    "MongoDbLogRestore=/mongo/logs",
     {.skiffDownload = true, .indexingV2 = true, .autoMount = true, .unmount = false, .extent = true,
      .contentIndexing = true, .hbase = true, .splunk = true, .mongo = true, .mongoLog = "/mongo/logs"}},
    {"greenplum segment", "GreenplumExtendedRestoreOption=1", {.greenplum = 1}},
    {"greenplum job results", "GreenplumExtendedRestoreOption=5", {.greenplum = 5}},
    {"largest hadoop id", "HadoopInstance=18446744073709551615",
     {.hadoopId = 18446744073709551615ull, .hadoop = true}},
    {"distributed keys ignored without distributed",
     "TimestampRestoreEnabled=1;DistributedRestoreTimestampPhase=1;DistributedMultiNodeRestore=1;"
     "DistributedVLRBackupCopyRestore=1;SolrIndexRestoreType=1;DistributedRestore=0",
     {}},
    {"distributed with all its keys",
     "DistributedRestore=1;TimestampRestoreEnabled=1;DistributedRestoreTimestampPhase=1;"
     "DistributedMultiNodeRestore=1;DistributedVLRBackupCopyRestore=1;SolrIndexRestoreType=1",
     {.distributed = true, .tsEnabled = true, .tsPhase = true, .multiNode = true, .vlr = true, .solrDB = true}},
    {"solr cloud with client id", "DistributedRestore=1;SolrIndexRestoreType=2;SolrCloudClientID=123abc",
     {.distributed = true, .solrCloud = true, .solrClientId = 123}},
    {"solr cloud without client id", "DistributedRestore=1;SolrIndexRestoreType=2",
     {.distributed = true, .solrCloud = true}},
    {"solr cloud client id without digits", "DistributedRestore=1;SolrIndexRestoreType=2;SolrCloudClientID=abc",
     {.distributed = true, .solrCloud = true}},
    {"solr cloud client id too large",
     "DistributedRestore=1;SolrIndexRestoreType=2;SolrCloudClientID=99999999999999999999",
     {.distributed = true, .solrCloud = true}},
    {"cassandra pair list without separator", "CassandraRestore=1;CassandraRestoreDataDirectory=k1:/d1",
     {.cassandra = true}},
    {"cassandra pair list",
     "CassandraRestore=1;CassandraRestoreDataDirectory=k1:/d1##k2:/d2:extra##nocolon##k1:/d3",
     {.cassandra = true, .dataDirs = {{"k1", "/d3"}, {"k2", "/d2"}}}},
    {"cassandra lists need their flag",
     "CassandraRestoreDataDirectory=k1:/d1##k2:/d2;CassandraMeta=~KEYSPACE~ks~BEGIN~m~TABLEMETA~t1;"
     "CassandraStagedRestoreStagingLoc=a:/s##b:/t",
     {}},
    {"cassandra keyspace list",
     "CassandraRestore=1;CassandraMeta=head~KEYSPACE~ks~BEGIN~meta~TABLEMETA~t1~TABLEID~abc~TABLEMETA~t2"
     "~KEYSPACE~nobegin~KEYSPACE~empty~BEGIN~~KEYSPACE~ks2~BEGIN~m~TABLEMETA~t3~TABLEID~",
     {.cassandra = true, .tableDirs = {{"ks:t1", "ks/t1-abc"}, {"ks:t2", "ks/t2"}, {"ks2:t3", "ks2/t3"}}}},
    {"cassandra keyspace list without separator", "CassandraRestore=1;CassandraMeta=ks~BEGIN~m~TABLEMETA~t1",
     {.cassandra = true}},
    {"cassandra staged", "CassandraStagedRestore=1;CassandraStagedRestoreStagingLoc=a:/s1##b:/s2",
     {.cassandraStaged = true, .stagingDirs = {{"a", "/s1"}, {"b", "/s2"}}}},
    {"block-level live with valid xml skips multiplexed",
     "fsLiveRestore=1;fsBlockLevelRestore=1;SnapMountXMLParams=\"<Dak_BlockLevelMountInfo a=\\\"1\\\">"
     "<x y='2'/></Dak_BlockLevelMountInfo>\";DBRestoreFromMultiplexedBackup=1",
     {.blockLive = true}},
    {"block-level live with wrong root", "fsLiveRestore=1;fsBlockLevelRestore=1;"
                                         "SnapMountXMLParams=<Other></Other>;DBRestoreFromMultiplexedBackup=1",
     {.multiplexed = true}},
    {"block-level live with unbalanced xml",
     "fsLiveRestore=1;fsBlockLevelRestore=1;SnapMountXMLParams=<Dak_BlockLevelMountInfo><a></b>"
     "</Dak_BlockLevelMountInfo>;DBRestoreFromMultiplexedBackup=1",
     {.multiplexed = true}},
    {"block-level live with text after root",
     "fsLiveRestore=1;fsBlockLevelRestore=1;SnapMountXMLParams=<Dak_BlockLevelMountInfo/>tail;"
     "DBRestoreFromMultiplexedBackup=1",
     {.multiplexed = true}},
    {"block-level live with unclosed root",
     "fsLiveRestore=1;fsBlockLevelRestore=1;SnapMountXMLParams=<Dak_BlockLevelMountInfo><a/>;"
     "DBRestoreFromMultiplexedBackup=1",
     {.multiplexed = true}},
    {"block-level needs both keys", "fsLiveRestore=1;SnapMountXMLParams=<Dak_BlockLevelMountInfo/>;"
                                    "DBRestoreFromMultiplexedBackup=1",
     {.multiplexed = true}},
    {"block-level with empty xml", "fsLiveRestore=1;fsBlockLevelRestore=1;SnapMountXMLParams=", {}},
    {"multiplexed claimed by hadoop", "HadoopInstance=3;DBRestoreFromMultiplexedBackup=1",
     {.hadoopId = 3, .hadoop = true}},
    {"multiplexed claimed by skiff", "SkiffDriveRestore=1;SkiffWebFolderID=4;DBRestoreFromMultiplexedBackup=1",
     {.skiffSync = true, .folderId = 4}},
    {"multiplexed", "DBRestoreFromMultiplexedBackup=1;pgSrcWalDir=/var/lib/pg/wal",
     {.multiplexed = true, .walDir = "/var/lib/pg/wal"}},
    {"wal dir with dot-dot refused", "pgSrcWalDir=/var/../etc", {}},
    {"wal dir with dots in names kept", "pgSrcWalDir=/var/..pg/wal..", {.walDir = "/var/..pg/wal.."}},
    {"mongo log path with dot-dot refused", "MongoDbRestore=1;MongoDbLogRestore=../../root", {.mongo = true}},
    {"cassandra pair with dot-dot refused",
     "CassandraRestore=1;CassandraRestoreDataDirectory=k1:/d/../../etc##k2:/ok##../k3:/x",
     {.cassandra = true, .dataDirs = {{"k2", "/ok"}}}},
    {"cassandra names with slash or dot-dot refused",
     "CassandraRestore=1;CassandraMeta=~KEYSPACE~..~BEGIN~m~TABLEMETA~t1~KEYSPACE~a/b~BEGIN~m~TABLEMETA~t1"
     "~KEYSPACE~ks~BEGIN~m~TABLEMETA~..~TABLEMETA~x/y~TABLEMETA~t4~TABLEID~../z~TABLEMETA~good",
     {.cassandra = true, .tableDirs = {{"ks:good", "ks/good"}}}},
};

// Gives each test its own list of captured lines and puts the shared log writer and platform
// settings back afterwards.
class ReservedStringTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The writer is one instance for the whole process, so its old level is kept for TearDown;
        // otherwise later tests would run with the level set here.
        m_savedLevel = CLogWriterInterface::instance()->getLevel();
        CLogWriterInterface::instance()->setLevel(5);
        // Level and text are stored together because logged() compares both; the middle argument
        // is dropped. The lambda holds a pointer to this fixture, which is why TearDown has to
        // remove it.
        CLogWriterInterface::instance()->setSink([this](int level, const char*, const std::string& text) {
            std::lock_guard<std::mutex> lock(m_mu);
            m_lines.push_back({level, text});
        });
        // Overrides are cleared before the two keys are hidden, so each test starts from the same
        // settings. A test that wants a value sets it itself, as the Hadoop block does with
        // nReplicateHadoopExtentsAfterConcat.
        ZBPlatformInfo::clearOverrides();
        ZBPlatformInfo::hideKey("FileSystemAgent", "nSeekMarkerBatchSize");
        ZBPlatformInfo::hideKey("FileSystemAgent", "nReplicateHadoopExtentsAfterConcat");
    }

    void TearDown() override
    {
        // Must happen before the fixture is destroyed: the writer outlives it, and a later log
        // line would otherwise call into a dead object.
        CLogWriterInterface::instance()->setSink(nullptr);
        CLogWriterInterface::instance()->setLevel(m_savedLevel);
        // Tests that set or hide a key do not undo it themselves and rely on this call.
        ZBPlatformInfo::clearOverrides();
    }

    // Matches the whole text at exactly the given level, so the same words at another level do not
    // count. Expected errors have to pass -1.
    bool logged(const std::string& text, int level = 0)
    {
        std::lock_guard<std::mutex> lock(m_mu);
        for (const auto& line : m_lines) {
            if (line.first == level && line.second == text)
                return true;
        }
        return false;
    }

    // Looks for a fragment at whatever level it was logged, which suits checks that something must
    // not appear anywhere.
    bool anyLineContains(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(m_mu);
        for (const auto& line : m_lines) {
            if (line.second.find(part) != std::string::npos)
                return true;
        }
        return false;
    }

    // Returns the first parsing line, or an empty string when there is none. After a second parse
    // it would still return the older line unless m_lines was cleared in between.
    std::string parsingLine()
    {
        std::lock_guard<std::mutex> lock(m_mu);
        for (const auto& line : m_lines) {
            // Searching backwards from position 0 can match at the very start alone, so this is a
            // prefix test.
            if (line.second.rfind("Parsing InitData reserved string [", 0) == 0)
                return line.second;
        }
        return "";
    }

    int m_savedLevel = 1;
    // Taken by the sink and by the search helpers. It is not recursive, so a helper must not log
    // or call another helper while holding it.
    std::mutex m_mu;
    std::vector<std::pair<int, std::string>> m_lines;
};

// Rebuilds the map with std::string keys and values through c_str(), giving it the type of
// Expect::tableDirs so that the two compare directly.
StrMap TableDirs(const FqnRestoreUNIX& c)
{
    StrMap out;
    for (const auto& entry : c.GetCassandraTableDirs())
        out[entry.first.c_str()] = entry.second.c_str();
    return out;
}

} // namespace

TEST_F(ReservedStringTest, KeysSetTheCompanionAsTheTableSays)
{
    for (const ParseCase& pc : kParseCases) {
        SCOPED_TRACE(pc.name);
        // A new companion for each case, so that what one string sets cannot count towards the
        // next.
        FqnRestoreUNIX c(nullptr);
        const CYbError result = c.ParseInitDataReservedString(pc.reserved);
        const Expect& e = pc.expect;
        // A mismatch here leaves the whole test, so the cases after it are not run; the EXPECT
        // checks below let the loop go on.
        ASSERT_EQ(result.IsError(), e.error);
        if (e.error) {
            EXPECT_EQ(result.GetKind(), FXErrorKind::Win32);
            EXPECT_EQ(result.GetValue(), 0x65b);
            // The text is compared letter by letter, so a change of wording has to be made in the
            // parser and here together.
            EXPECT_EQ(result.GetText(), "Skiff sync restore recived 0 as WebFolderID");
            EXPECT_FALSE(result.GetLocations().empty());
        }
        // Runs after a failed parse too, which proves both what was kept and that the later steps
        // were not reached.
        EXPECT_EQ(c.IsSkiffSyncRestore(), e.skiffSync);
        EXPECT_EQ(c.GetSkiffWebFolderId(), e.folderId);
        EXPECT_EQ(c.GetGreenplumRestoreOption(), e.greenplum);
        EXPECT_EQ(c.IsSkiffDownloadRestore(), e.skiffDownload);
        EXPECT_EQ(c.IsUseIndexingV2(), e.indexingV2);
        EXPECT_EQ(c.ShouldAutoMountShare(), e.autoMount);
        EXPECT_EQ(c.ShouldUnmountShares(), e.unmount);
        EXPECT_EQ(c.GetHadoopDestInstanceId(), e.hadoopId);
        EXPECT_EQ(c.IsHadoopRestore(), e.hadoop);
        EXPECT_EQ(c.IsDistributedRestore(), e.distributed);
        EXPECT_EQ(c.IsTimestampRestoreEnabled(), e.tsEnabled);
        EXPECT_EQ(c.IsDistributedTimestampRestore(), e.tsPhase);
        EXPECT_EQ(c.IsMultiNodeRestore(), e.multiNode);
        EXPECT_EQ(c.IsVLRBackupCopyMultiStreamRestore(), e.vlr);
        EXPECT_EQ(c.IsSolrCloudRestore(), e.solrCloud);
        EXPECT_EQ(c.GetSolrCloudClientId(), e.solrClientId);
        EXPECT_EQ(c.IsSolrDBRestore(), e.solrDB);
        EXPECT_EQ(c.IsExtentBasedRestore(), e.extent);
        EXPECT_EQ(c.IsContentIndexingRestore(), e.contentIndexing);
        EXPECT_EQ(c.IsHBaseRestore(), e.hbase);
        EXPECT_EQ(c.IsCassandraRestore(), e.cassandra);
        EXPECT_EQ(c.IsCassandraStagedRestore(), e.cassandraStaged);
        EXPECT_EQ(c.IsSplunkRestore(), e.splunk);
        EXPECT_EQ(c.IsMongoDbRestore(), e.mongo);
        EXPECT_EQ(c.GetMongoDbLogRestorePath(), e.mongoLog);
        EXPECT_EQ(c.GetCassandraDataDirs(), e.dataDirs);
        EXPECT_EQ(TableDirs(c), e.tableDirs);
        EXPECT_EQ(c.GetCassandraStagingDirs(), e.stagingDirs);
        EXPECT_EQ(c.IsFsBlockLevelLiveRestore(), e.blockLive);
        EXPECT_EQ(c.isDBRestoreFromMultiplexedBackup(), e.multiplexed);
        EXPECT_EQ(c.GetPgSrcWalDir(), e.walDir);
    }
}

TEST_F(ReservedStringTest, NullOrEmptyTextChangesNothingAndLogsNothing)
{
    // The cast gives both elements the type const char*; a bare nullptr beside a string literal
    // would leave the list without a common type.
    for (const char* text : {static_cast<const char*>(nullptr), ""}) {
        FqnRestoreUNIX c(nullptr);
        m_lines.clear();
        EXPECT_FALSE(c.ParseInitDataReservedString(text).IsError());
        EXPECT_TRUE(parsingLine().empty());
        // The parses with text log one of two lines with this beginning, depending on the unmount
        // setting. Its absence shows that the parse returned before that step.
        EXPECT_FALSE(anyLineContains("Automatic mounted shares"));
        EXPECT_TRUE(c.ShouldUnmountShares());
    }
}

TEST_F(ReservedStringTest, ValidBlockLevelXmlWithDeclarationAndComments)
{
    // Covers what a simple tag scan would trip over: a > inside an attribute value, markup inside
    // CDATA, comments before and inside the root, and blanks around it.
    const std::string good[] = {
        kValidXml,
        "<Dak_BlockLevelMountInfo/>",
        "  <!-- c --><Dak_BlockLevelMountInfo x=\"a>b\"><![CDATA[<raw>]]><!-- in --></Dak_BlockLevelMountInfo>\n",
    };
    for (const std::string& xml : good) {
        SCOPED_TRACE(xml);
        FqnRestoreUNIX c(nullptr);
        std::string quoted;
        // Puts a backslash before each quote and backslash, so a="1" travels as a=\"1\" and the
        // inner quotes do not end the quoted value.
        for (char ch : xml) {
            if (ch == '"' || ch == '\\')
                quoted += '\\';
            quoted += ch;
        }
        const std::string reserved = "fsLiveRestore=1;fsBlockLevelRestore=1;SnapMountXMLParams=\"" + quoted + "\"";
        ASSERT_FALSE(c.ParseInitDataReservedString(reserved.c_str()).IsError());
        EXPECT_TRUE(c.IsFsBlockLevelLiveRestore());
    }
    // Each text breaks one rule, among them an unclosed root, an unquoted attribute value, no
    // blank between attributes, a second root, text before the root, a root name in the wrong
    // case, and a closing name that merely begins like the root.
    const std::string bad[] = {
        "<Dak_BlockLevelMountInfo>",
        "<Dak_BlockLevelMountInfo a=1/>",
        "<Dak_BlockLevelMountInfo a='1'b='2'/>",
        "<Dak_BlockLevelMountInfo/><Dak_BlockLevelMountInfo/>",
        "text<Dak_BlockLevelMountInfo/>",
        "<Dak_BlockLevelMountInfo><!-- open </Dak_BlockLevelMountInfo>",
        "<dak_blocklevelmountinfo/>",
        "<Dak_BlockLevelMountInfo></Dak_BlockLevelMountInfoX>",
        "<?xml",
    };
    for (const std::string& xml : bad) {
        SCOPED_TRACE(xml);
        FqnRestoreUNIX c(nullptr);
        m_lines.clear();
        std::string quoted;
        for (char ch : xml) {
            if (ch == '"' || ch == '\\')
                quoted += '\\';
            quoted += ch;
        }
        const std::string reserved = "fsLiveRestore=1;fsBlockLevelRestore=1;SnapMountXMLParams=\"" + quoted + "\"";
        // Refused XML is no error of the parse: it succeeds, leaves the flag off and reports the
        // problem in the log.
        ASSERT_FALSE(c.ParseInitDataReservedString(reserved.c_str()).IsError());
        EXPECT_FALSE(c.IsFsBlockLevelLiveRestore());
        // The message shows the XML without the added backslashes, so this also proves that the
        // parser undoes the quoting. It is logged at level -1.
        EXPECT_TRUE(logged("Failed to unserialize XML string [" + xml +
                               "], though the options of Live Block Level restores were set, restore may fail!!!",
                           -1));
    }
}

TEST_F(ReservedStringTest, SecretValuesAreMaskedInTheParsingLine)
{
    // Key names match in any case and by part, so DbPassword and authTOKEN are both masked. A
    // quoted value may contain semicolons; one without a closing quote is masked to the end of the
    // string, and text between the closing quote and the next semicolon is masked with it. Blanks
    // around the value and harmless keys stay as they were.
    const struct {
        const char* reserved;
        const char* logged;
    } cases[] = {
        {"DbPassword=hunter2;x=1", "DbPassword=*****;x=1"},
        {"x=1; authTOKEN = \"hun;ter2=\" ;y=2", "x=1; authTOKEN = ***** ;y=2"},
        {"pwd=hunter2;passwd=hunter2;MySecret=hunter2;CREDENTIALS=hunter2", "pwd=*****;passwd=*****;"
                                                                            "MySecret=*****;CREDENTIALS=*****"},
        {"password=first;password=hunter2", "password=*****;password=*****"},
        {"secret=\"unterminated hunter2", "secret=*****"},
        {"secret=\"hunter2\"tail;z=3", "secret=*****;z=3"},
        {"user=bob;SkiffWebFolderID=5", "user=bob;SkiffWebFolderID=5"},
    };
    for (const auto& pc : cases) {
        SCOPED_TRACE(pc.reserved);
        // Without this, parsingLine() would return the line of the first case for each later one.
        m_lines.clear();
        FqnRestoreUNIX c(nullptr);
        c.ParseInitDataReservedString(pc.reserved);
        EXPECT_EQ(parsingLine(), std::string("Parsing InitData reserved string [") + pc.logged + "]");
        // Covers the other lines of the parse as well. The case with a semicolon inside its secret
        // does not contain this word unbroken, so there the exact comparison above does the work.
        EXPECT_FALSE(anyLineContains("hunter2"));
    }
}

TEST_F(ReservedStringTest, RefusedPathValuesAreLoggedAsErrors)
{
    FqnRestoreUNIX c(nullptr);
    // Refusing a path does not fail the parse; the value is dropped and the rest goes on.
    ASSERT_FALSE(c.ParseInitDataReservedString("pgSrcWalDir=../x;MongoDbLogRestore=/a/../b").IsError());
    EXPECT_TRUE(c.GetPgSrcWalDir().empty());
    EXPECT_TRUE(c.GetMongoDbLogRestorePath().empty());
    int refusals = 0;
    for (const auto& line : m_lines) {
        if (line.first == -1 && line.second.rfind("Refusing ", 0) == 0)
            ++refusals;
    }
    // One line for each of the two refused values, so neither is dropped silently.
    EXPECT_EQ(refusals, 2);
    // This line belongs to an accepted path, as the /wal case in the next test shows.
    EXPECT_FALSE(anyLineContains("Postgres Log restore"));
}

TEST_F(ReservedStringTest, ModeLinesAreLoggedWithTheirTexts)
{
    // Lines are matched whole, so the length of this rule counts: 103 or 105 signs would not
    // match.
    const std::string equals(104, '=');
    {
        FqnRestoreUNIX c(nullptr);
        ASSERT_FALSE(c.ParseInitDataReservedString("SkiffDriveRestore=1;SkiffWebFolderID=12;GreenplumExtendedRestoreOption=1;"
                                                   "OPT:automountshare=1;UseIndexingV2=1;pgSrcWalDir=/wal")
                         .IsError());
        EXPECT_TRUE(logged("This restore requires automatic mount of share for in-place restore"));
        EXPECT_TRUE(logged("Automatic mounted shares will be unmounted"));
        EXPECT_TRUE(logged("Using Indexing V2"));
        EXPECT_TRUE(logged("=============================== This is Greenplum Restore option [SEGMENT ] "
                           "======================="));
        EXPECT_TRUE(logged(equals));
        EXPECT_TRUE(logged("===========================   This is a Skiff Sync Restore for WebFolder(12) "
                           "============================"));
        EXPECT_TRUE(logged("Postgres Log restore : Source Wal directory = /wal"));
    }
    m_lines.clear();
    {
        // Set before the companion is created, so the value is in place whether construction or
        // the parse reads it.
        ZBPlatformInfo::setOverride("FileSystemAgent", "nReplicateHadoopExtentsAfterConcat", "1");
        FqnRestoreUNIX c(nullptr);
        ASSERT_FALSE(c.ParseInitDataReservedString("HadoopInstance=77;OPT:donotunmountshares=1;"
                                                   "GreenplumExtendedRestoreOption=3;DistributedRestore=1;"
                                                   "DistributedMultiNodeRestore=1;DistributedRestoreTimestampPhase=1")
                         .IsError());
        EXPECT_TRUE(c.IsReplicateHadoopExtentsAfterConcat());
        EXPECT_TRUE(logged("Automatic mounted shares will not be unmounted, will be done by Controller"));
        EXPECT_TRUE(logged("=============================== This is Greenplum Restore option [JOBRESULTS] "
                           "======================="));
        EXPECT_TRUE(logged("This is Distributed restore"));
        // Takes the multi-node and the timestamp phase keys together, on top of
        // DistributedRestore=1.
        EXPECT_TRUE(logged("This is a distributed multinode timestamp restore"));
        EXPECT_TRUE(logged("===========================  This is a Hadoop Restore (destination instance ID=77 "
                           "=================================="));
        EXPECT_TRUE(logged("Holes will be restored as flat"));
        EXPECT_TRUE(logged("Hadoop largefile extents will be replicated after concat"));
    }
    m_lines.clear();
    {
        // Replaces the override of the block before, which would otherwise still be 1 and turn
        // replication on here.
        ZBPlatformInfo::hideKey("FileSystemAgent", "nReplicateHadoopExtentsAfterConcat");
        FqnRestoreUNIX c(nullptr);
        ASSERT_FALSE(c.ParseInitDataReservedString("HadoopInstance=1;DistributedRestore=1;SolrIndexRestoreType=2;"
                                                   "CassandraRestore=1;CassandraRestoreDataDirectory=a:/b##c:/d;"
                                                   "DBRestoreFromMultiplexedBackup=1")
                         .IsError());
        EXPECT_FALSE(c.IsReplicateHadoopExtentsAfterConcat());
        EXPECT_TRUE(logged("This is a distributed restore"));
        EXPECT_TRUE(logged("This is Solr cloud restore"));
        // The missing id is reported at level 0, and the parse still succeeds.
        EXPECT_TRUE(logged("Missing solr cloud client id"));
        EXPECT_TRUE(logged(" Cassandra restores [1]"));
        EXPECT_TRUE(logged(" Cassandra data directory [a:/b##c:/d]"));
        // The Hadoop id has claimed the job, so the multiplexed key is passed over; the next block
        // sends the same key alone and does get the line.
        EXPECT_FALSE(logged("Restore of DB from multiplexed backup "));
    }
    // The row of equals signs was already logged in the first block, so without clearing, the
    // check below could pass on an old line.
    m_lines.clear();
    {
        FqnRestoreUNIX c(nullptr);
        ASSERT_FALSE(c.ParseInitDataReservedString("DBRestoreFromMultiplexedBackup=1").IsError());
        EXPECT_TRUE(logged("Restore of DB from multiplexed backup "));
        EXPECT_TRUE(logged(equals));
    }
}
