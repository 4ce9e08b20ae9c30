// The fix-ups of a redirected MySQL restore: the data-directory property,
// the links of the restored data directory and the "datadir" line of the
// destination's configuration file.
#include "MySql/GetMySqlInfo.h"
#include "MySql/MySqlTestDir.h"
#include "harness/MariaDbServer.h"
#include "platform/apps/AppManager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

namespace {

using fsrtest::MySqlTestDir;
using fsrtest::ReadAll;
using Map = std::map<std::string, std::string>;

// The error_code overload keeps a missing path, or one that is no link, from throwing. Such a path
// gives an empty string, so a comparison fails with a readable message instead of ending the test
// by an exception.
std::string LinkTarget(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::read_symlink(path, ec).string();
}

bool IsLink(const std::string& path)
{
    struct stat st;
    // lstat looks at the name itself; stat would follow the link and report the type of its
    // target.
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// ---- the configuration file ----

struct ConfigCase {
    // Becomes the last part of the test's name through the lambda at the end of the table, so it
    // must be unique and made of letters, digits and underscores.
    const char* label;
    // The source directory looked up in the map. A trailing slash does not matter: "/src/data/"
    // finds the key "/src/data".
    const char* physical;
    // The path the restored file is expected to carry so far, which is what gets replaced by the
    // value from the map.
    const char* destination;
    Map map;
    const char* before;
    // 0 also stands for "nothing to change", so a row with 0 needs the text comparison to show
    // whether the file was rewritten.
    int result;
    const char* after;  // null: the file is left as it was
};

class RedirectConfig : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(RedirectConfig, RewritesOnlyTheDatadirLine)
{
    const ConfigCase& c = GetParam();
    MySqlTestDir dir;
    const std::string cnf = dir.file("my.cnf", c.before, 0640);
    EXPECT_EQ(GetMySqlInfo::MySqlConfigChangesForRedirectRestores(cnf, c.physical, c.destination, c.map), c.result);
    // A null "after" falls back to the original text, so those rows check that not a byte moved.
    EXPECT_EQ(ReadAll(cnf), c.after ? c.after : c.before);
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// The mapped directory differs from the "/dst/data" used in the rows, so a rewrite always shows in
// the text.
const Map kMoved = {{"/src/data", "/new/data"}};

// In map_hit the source "/src/data" maps to "/new/data", so "datadir=/dst/data" becomes
// "datadir=/new/data" and the port line stays. Only the first "/dst/data" of a line is replaced,
// as the row with a trailing remark shows. A log line holding the same path is not touched, and a
// last line without a newline gains one when the file is rewritten. A map miss, or a value equal
// to the destination once slashes are ignored, gives 0 with no change; an indented datadir does
// not count as the line and gives -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, RedirectConfig,
    ::testing::Values(
        ConfigCase{"map_hit", "/src/data", "/dst/data", kMoved, "[mysqld]\ndatadir=/dst/data\nport=3307\n", 0,
                   "[mysqld]\ndatadir=/new/data\nport=3307\n"},
        ConfigCase{"map_hit_trailing_slashes", "/src/data/", "/dst/data/", kMoved, "datadir = /dst/data\n", 0,
                   "datadir = /new/data\n"},
        ConfigCase{"map_miss", "/elsewhere", "/dst/data", kMoved, "datadir=/dst/data\n", 0, nullptr},
        ConfigCase{"value_is_the_destination", "/src/data", "/dst/data", {{"/src/data", "/dst/data"}},
                   "datadir=/dst/data\n", 0, nullptr},
        ConfigCase{"value_is_the_destination_with_slash", "/src/data", "/dst/data/", {{"/src/data", "/dst/data"}},
                   "datadir=/dst/data\n", 0, nullptr},
        ConfigCase{"map_value_with_slash", "/src/data", "/dst/data", {{"/src/data", "/dst/data/"}},
                   "datadir=/dst/data\n", 0, nullptr},
        ConfigCase{"indented_datadir_is_not_the_line", "/src/data", "/dst/data", kMoved, " datadir=/dst/data\n", -1,
                   nullptr},
        ConfigCase{"two_occurrences_on_one_line", "/src/data", "/dst/data", kMoved,
                   "datadir=/dst/data # was /dst/data\n", 0, "datadir=/new/data # was /dst/data\n"},
        ConfigCase{"datadir_lines_only_at_their_start", "/src/data", "/dst/data", kMoved,
                   "log=/dst/data/log\ndatadir=/dst/data", 0, "log=/dst/data/log\ndatadir=/new/data\n"},
        ConfigCase{"datadir_line_without_the_destination", "/src/data", "/dst/data", kMoved,
                   "datadir=/other\nx=1\n", 0, "datadir=/other\nx=1\n"}),
    [](const auto& info) { return info.param.label; });

TEST(RedirectConfigFile, KeepsOwnerModeAndTheAdministratorsBackup)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing the owner needs root";
    MySqlTestDir dir;
    // An unusual mode, unlikely to result from a default and the umask, so finding it afterwards
    // means it was carried over.
    const std::string cnf = dir.file("my.cnf", "datadir=/dst/data\n", 0604);
    ASSERT_EQ(::chown(cnf.c_str(), 65534, 65534), 0);
    // The name a rewrite might pick for a copy of its own. The different text would reveal an
    // overwrite.
    const std::string backup = dir.file("my.cnf.backup", "the administrator's own copy\n", 0600);
    struct stat before;
    // Taken after the chown and before the call, so that the inode of the old file can be compared
    // with the one found under the name later.
    ASSERT_EQ(::stat(cnf.c_str(), &before), 0);

    ASSERT_EQ(GetMySqlInfo::MySqlConfigChangesForRedirectRestores(cnf, "/src/data", "/dst/data", kMoved), 0);
    EXPECT_EQ(ReadAll(cnf), "datadir=/new/data\n");
    struct stat after;
    ASSERT_EQ(::stat(cnf.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, 65534u);
    EXPECT_EQ(after.st_gid, 65534u);
    // st_mode also holds the file type; the mask leaves the permission bits and the three special
    // bits.
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    // A new file took the name: readers of the old one never saw it cut.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadAll(backup), "the administrator's own copy\n");
}

// Both refusals return -1. For the link, the file it points to and the link itself must survive:
// writing through it would change real.cnf, and renaming a new file over it would turn my.cnf into
// a regular file.
TEST(RedirectConfigFile, RefusesALinkAndAMissingFile)
{
    MySqlTestDir dir;
    const std::string real = dir.file("real.cnf", "datadir=/dst/data\n");
    const std::string link = dir.path() + "/my.cnf";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    EXPECT_EQ(GetMySqlInfo::MySqlConfigChangesForRedirectRestores(link, "/src/data", "/dst/data", kMoved), -1);
    // The datadir line matches the map, so given by its own name this file would have been
    // rewritten; unchanged text shows the refusal came before any write.
    EXPECT_EQ(ReadAll(real), "datadir=/dst/data\n");
    EXPECT_TRUE(IsLink(link));
    EXPECT_EQ(GetMySqlInfo::MySqlConfigChangesForRedirectRestores(dir.path() + "/none.cnf", "/src/data", "/dst/data",
                                                                  kMoved),
              -1);
}

// ---- the links of the data directory ----

class RedirectLinks : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A directory below the temporary one, so that helpers such as "data-link" can stand
        // beside the scanned directory and not in it.
        m_target = m_dir.path() + "/data";
        ASSERT_TRUE(std::filesystem::create_directory(m_target));
    }
    // Nothing needs to exist at "to", because a symbolic link only stores text. A failed assertion
    // here leaves this helper only; the calling test runs on.
    void link(const std::string& name, const std::string& to)
    {
        ASSERT_EQ(::symlink(to.c_str(), (m_target + "/" + name).c_str()), 0) << name;
    }
    MySqlTestDir m_dir;
    // The data directory being scanned; set by SetUp and empty until then.
    std::string m_target;
};

TEST_F(RedirectLinks, RepointsTheLinksTheMapKnowsDirectlyInTheDirectory)
{
    // 1505 characters, too long for a small fixed buffer. A cut target would miss its key in the
    // map and the link would stay as it was.
    const std::string longSource = "/src/" + std::string(1500, 'l');
    // The keys are link targets as they were on the source, the values where they point after the
    // restore. The last entry serves another purpose: it turns "/physical" into the directory to
    // scan.
    const Map map = {{"/src/a", "/dst/a"},
                     {"/src/b", "/dst/b"},
                     {longSource, "/dst/long"},
                     {"/src/chain", "/src/a"},
                     {"/physical", m_target}};
    link("a", "/src/a");
    // The stored target ends in a slash and the key does not, so this link is found only if the
    // slash is dropped before the lookup.
    link("b_with_slash", "/src/b/");
    link("unknown", "/other");
    link("long", longSource);
    link("chain", "/src/chain");
    m_dir.file("data/ibdata1", "data");
    ASSERT_TRUE(std::filesystem::create_directory(m_target + "/sub"));
    // Its target is a key of the map, so it would turn into "/dst/a" if the scan went down into
    // "sub".
    ASSERT_EQ(::symlink("/src/a", (m_target + "/sub/deeper").c_str()), 0);

    // "/physical" is in the map, so the mapped directory is scanned and the second argument plays
    // no part. A bogus path there would make the call fail if it were used.
    ASSERT_EQ(GetMySqlInfo::MySqlAdjustSymlinks("/physical", "/not/used", map), 0);
    EXPECT_EQ(LinkTarget(m_target + "/a"), "/dst/a");
    EXPECT_EQ(LinkTarget(m_target + "/b_with_slash"), "/dst/b");
    EXPECT_EQ(LinkTarget(m_target + "/unknown"), "/other");
    EXPECT_EQ(LinkTarget(m_target + "/long"), "/dst/long") << "a long target is read whole";
    // Re-pointed once: its new target is itself a key, but is not looked up again.
    EXPECT_EQ(LinkTarget(m_target + "/chain"), "/src/a");
    EXPECT_EQ(LinkTarget(m_target + "/sub/deeper"), "/src/a") << "subdirectories are not entered";
    EXPECT_EQ(ReadAll(m_target + "/ibdata1"), "data");
    // No temporary names stay behind.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(m_target))
        names.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before the comparison. Five
    // links, one file and one subdirectory are expected; a leftover temporary link would be an
    // eighth name.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b_with_slash", "chain", "ibdata1", "long", "sub", "unknown"}));
}

// The map has no "/physical" key here, so the second argument becomes the directory to scan, the
// reverse of the test above.
TEST_F(RedirectLinks, WithoutAMapEntryTheDestinationIsScanned)
{
    link("a", "/src/a");
    ASSERT_EQ(GetMySqlInfo::MySqlAdjustSymlinks("/physical", m_target, {{"/src/a", "/dst/a"}}), 0);
    EXPECT_EQ(LinkTarget(m_target + "/a"), "/dst/a");
}

TEST_F(RedirectLinks, NeverScansThroughALink)
{
    link("a", "/src/a");
    const std::string viaLink = m_dir.path() + "/data-link";
    ASSERT_EQ(::symlink(m_target.c_str(), viaLink.c_str()), 0);
    // The link leads to the very directory that the previous test scans with success, so -1 comes
    // from the link alone. The link inside must keep "/src/a", which shows that the refusal
    // precedes any change.
    EXPECT_EQ(GetMySqlInfo::MySqlAdjustSymlinks("/physical", viaLink, {{"/src/a", "/dst/a"}}), -1);
    EXPECT_EQ(LinkTarget(m_target + "/a"), "/src/a");
    // A directory that does not exist is an error too, even when the map is empty and there is
    // nothing to re-point.
    EXPECT_EQ(GetMySqlInfo::MySqlAdjustSymlinks("/physical", m_dir.path() + "/missing", {}), -1);
}

// ---- the data-directory property ----

TEST(RedirectDataDir, ExtractsTheNamedElements)
{
    // Elements are separated by ";" in any order, and the last one may lack it. "mysql#dba" splits
    // into user and group; without "#", or with two of them as in "a#b#c", both stay as they were.
    // The name must match in case, and a second colon as in "/a:b" spoils the element.
    struct Case {
        const char* property;
        const char* dataDir;
        const char* user;
        const char* group;
    } cases[] = {
        {"datadir:/var/lib/mysql;usergroup:mysql#mysql;", "/var/lib/mysql", "mysql", "mysql"},
        {"usergroup:mysql#dba;datadir:/d;", "/d", "mysql", "dba"},
        {"usergroup:only;datadir:/d", "/d", "keep", "keep"},
        {"Datadir:/d;usergroup:a#b#c", "keep", "keep", "keep"},
        {"datadir:/a:b", "keep", "keep", "keep"},
        {"", "keep", "keep", "keep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        // Set anew for each row: "keep" surviving the call means that the element was not taken,
        // which an empty start value could not tell from an element that was read as empty.
        std::string dataDir = "keep", user = "keep", group = "keep";
        GetMySqlInfo::extractDataDir(c.property, dataDir, user, group);
        EXPECT_EQ(dataDir, c.dataDir);
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(group, c.group);
    }
}

TEST(RedirectDataDir, TakesTheDatadirElementOfTheInstance)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "instance records must be owned by root";
    // Unlike extractDataDir, this reader accepts a property without any element name: "/bare/path"
    // is taken whole. A property that has elements but no datadir, or is empty, gives -1 and
    // leaves the output alone.
    struct Case {
        const char* property;
        int result;
        const char* dataDir;
    } cases[] = {
        {"usergroup:mysql#mysql;datadir:/d;", 0, "/d"},
        {"datadir:/var/lib/mysql;usergroup:mysql#mysql;", 0, "/var/lib/mysql"},
        {"datadir:/x", 0, "/x"},
        {"/bare/path", 0, "/bare/path"},
        {"usergroup:mysql#mysql;", -1, "before"},
        {"", -1, "before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        fsrtest::MySqlRecordSpec spec;
        spec.instanceId = 61;
        spec.socketFile = "/nonexistent.sock";
        // The record must exist before the instance object sets its property, and it is written
        // again for each row.
        ASSERT_TRUE(fsrtest::WriteMySqlRecords(spec));
        MySqlInstance instance(61);
        ASSERT_EQ(instance.setMySqlDataDir(c.property), 0);
        std::string dataDir = "before";
        EXPECT_EQ(GetMySqlInfo::getDataDir(&instance, dataDir), c.result);
        EXPECT_EQ(dataDir, c.dataDir);
    }
    std::string dataDir;
    // A null instance is answered with -1, not dereferenced.
    EXPECT_EQ(GetMySqlInfo::getDataDir(nullptr, dataDir), -1);
}

}  // namespace
