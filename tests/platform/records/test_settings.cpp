/*
 * Exercises an INI-style settings store through its static calls: lookup, number and boolean
 * parsing, writing back, overrides, directory getters and the ownership rules that apply to root.
 * The fixture gives each test a temporary directory and points the store at a settings.ini in it;
 * that path and the overrides are process-wide, so set-up and tear-down both reset them. Lookup
 * tests write the file straight to disk and query the store, while tests of setString and
 * delRegField also compare the file's text. The store keeps what it parsed between calls, so the
 * loops that rewrite the file call reload() before they query. The last two tests need root,
 * because they hand files to another user.
 */
#include "platform/records/LogWriter.h"
#include "platform/records/ZBPlatformInfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so a test that expects text fails on the
// comparison instead of throwing.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Truncates in place, so an existing file keeps its inode and its mode. The stream flushes and
// closes on return, which means the store finds the whole text as soon as the caller queries it.
void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// A private settings file in a fresh temporary directory.
class SettingsTest : public ::testing::Test {
protected:
    // Names the settings file but does not create it, so a test that never calls writeIni starts
    // with no file at all; MissingFileMeansNothingIsSet depends on this.
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "fsr_settings_XXXXXX").string();
        // mkdtemp replaces the six X characters in the buffer it is given, hence the writable
        // data() and the copy into m_dir only afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
        m_ini = m_dir + "/settings.ini";
        ZBPlatformInfo::setSettingsPath(m_ini);
        ZBPlatformInfo::clearOverrides();
        CLogWriterInterface::instance()->setSink(
            [this](int, const char*, const std::string& text) { m_logged.push_back(text); });
    }

    void TearDown() override
    {
        // The sink captured this fixture's pointer, so it must be removed before the fixture is
        // destroyed; a later log line would otherwise push into a vector that no longer exists.
        CLogWriterInterface::instance()->setSink(nullptr);
        ZBPlatformInfo::clearOverrides();
        ZBPlatformInfo::setSettingsPath("");
        fs::remove_all(m_dir);
    }

    void writeIni(const std::string& text) { writeFile(m_ini, text); }

    std::string m_dir;
    std::string m_ini;
    std::vector<std::string> m_logged;
};

// One file text with one query against it. When found is false the loop does not look at value,
// since it then expects the output to be left as it was.
struct LookupCase {
    const char* name;
    const char* ini;
    const char* section;
    const char* key;
    bool found;
    const char* value;
};

// Each row pins one parsing rule. The name ends at the first equals sign, so "key=a=b" gives
// "a=b", and a comment sign counts only as the first non-blank character of a line, so "key=a;b#c"
// is kept whole. A broken header opens no section: the key after "[Broken" still belongs to Base.
// In the byte order mark row the bracket ends the last hex escape; a hex digit in its place would
// be swallowed by the escape.
const LookupCase kLookupCases[] = {
    {"plain", "[Base]\nkey=value\n", "Base", "key", true, "value"},
    {"whitespace trimmed", "  [ Base ]  \n   key  =   some value \t\n", "Base", "key", true,
     "some value"},
    {"hash comment", "[Base]\n# key=commented\n", "Base", "key", false, ""},
    {"semicolon comment", "[Base]\n ; key=commented\nkey=real\n", "Base", "key", true, "real"},
    {"value keeps ; and #", "[Base]\nkey=a;b#c\n", "Base", "key", true, "a;b#c"},
    {"value keeps =", "[Base]\nkey=a=b\n", "Base", "key", true, "a=b"},
    {"empty value is set", "[Base]\nkey=\n", "Base", "key", true, ""},
    {"empty key name", "[FileSystemAgent]\n=600\n", "FileSystemAgent", "", true, "600"},
    {"missing section", "[Other]\nkey=value\n", "Base", "key", false, ""},
    {"missing key", "[Base]\nother=value\n", "Base", "key", false, ""},
    {"key of another section", "[Base]\n[Next]\nkey=value\n", "Base", "key", false, ""},
    {"last duplicate wins", "[Base]\nkey=one\nkey=two\n", "Base", "key", true, "two"},
    {"section reopened", "[Base]\na=1\n[X]\n[Base]\nkey=v\n", "Base", "key", true, "v"},
    {"crlf line ends", "[Base]\r\nkey=value\r\n", "Base", "key", true, "value"},
    {"byte order mark", "\xEF\xBB\xBF[Base]\nkey=value\n", "Base", "key", true, "value"},
    {"no final newline", "[Base]\nkey=value", "Base", "key", true, "value"},
    {"keys before any section", "key=top\n[Base]\n", "", "key", true, "top"},
    {"line without =", "[Base]\njunk line\nkey=v\n", "Base", "junk line", false, ""},
    {"unclosed header ignored", "[Base]\n[Broken\nkey=v\n", "Base", "key", true, "v"},
    {"names are case-sensitive", "[Base]\nKey=v\n", "Base", "key", false, ""},
    {"focus prefix is the same section", "[FileSystemAgent]\nkey=v\n",
     "Tessal/default/FileSystemAgent", "key", true, "v"},
    {"other focus is its own section", "[FileSystemAgent]\nkey=v\n",
     "Tessal/other/FileSystemAgent", "key", false, ""},
};

TEST_F(SettingsTest, LookupTable)
{
    for (const LookupCase& c : kLookupCases) {
        SCOPED_TRACE(c.name);
        writeIni(c.ini);
        ZBPlatformInfo::reload();
        // A value no row produces, so a failed lookup that still wrote to its output would show.
        std::string value = "untouched";
        bool found = ZBPlatformInfo::getString(c.section, c.key, value);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(value, c.found ? std::string(c.value) : std::string("untouched"));
    }
}

TEST_F(SettingsTest, MissingFileMeansNothingIsSet)
{
    std::string value;
    EXPECT_FALSE(ZBPlatformInfo::getString("Base", "dBASEHOME", value));
    unsigned long n = 7;
    EXPECT_FALSE(ZBPlatformInfo::getNumber("FileSystemAgent", "nSeekMarkerBatchSize", n));
    EXPECT_EQ(n, 7UL);
    // The error kept from the last lookup tells a missing file apart from a key that is merely
    // absent: both return false, but here the code is ENOENT.
    EXPECT_EQ(ZBPlatformInfo::getLastError(), static_cast<unsigned long>(ENOENT));
}

struct NumberCase {
    const char* text;
    bool ok;
    unsigned long value;
};

// The limits assume a 64-bit unsigned long: 18446744073709551615 is the largest value and is
// accepted, while one more is refused rather than wrapped to 0. The whole text has to be a number
// once outer blanks are trimmed, so "12abc", "1 2" and "0x1g" fail instead of giving their leading
// digits, and a sign is refused even in "+5".
const NumberCase kNumberCases[] = {
    {"0", true, 0},
    {"42", true, 42},
    {"  600  ", true, 600},
    {"0x1F", true, 31},
    {"0X10", true, 16},
    {"0xffffffffffffffff", true, ULONG_MAX},
    {"18446744073709551615", true, ULONG_MAX},
    {"18446744073709551616", false, 0},
    {"0x10000000000000000", false, 0},
    {"", false, 0},
    {"0x", false, 0},
    {"abc", false, 0},
    {"12abc", false, 0},
    {"0x1g", false, 0},
    {"-1", false, 0},
    {"+5", false, 0},
    {"1 2", false, 0},
    {"1.5", false, 0},
};

TEST_F(SettingsTest, NumbersDecimalHexAndInvalid)
{
    for (const NumberCase& c : kNumberCases) {
        SCOPED_TRACE(std::string("value [") + c.text + "]");
        writeIni(std::string("[FileSystemAgent]\nn=") + c.text + "\n");
        // Neighbouring rows can make files of equal size, such as 0x1F followed by 0X10, written
        // moments apart. The store might not notice such a change by itself, so the read is
        // forced.
        ZBPlatformInfo::reload();
        // No row expects 12345, so it proves both that success writes the output and that failure
        // leaves it alone.
        unsigned long out = 12345;
        EXPECT_EQ(ZBPlatformInfo::getNumber("FileSystemAgent", "n", out), c.ok);
        EXPECT_EQ(out, c.ok ? c.value : 12345UL);
    }
}

TEST_F(SettingsTest, NumberPointerFormsWriteOnlyOnSuccess)
{
    writeIni("[S]\nbig=0x100000005\nbad=x\n");
    // 0x100000005 is 2^32 + 5. The unsigned int form succeeds and stores 5, dropping the high part
    // without an error, whereas the unsigned long form further down keeps the full value.
    unsigned int low = 99;
    EXPECT_TRUE(ZBPlatformInfo::getNumber("S", "big", &low));
    EXPECT_EQ(low, 5u); // the low 32 bits
    // Set back to 99 because the successful call left 5 here; the two failing calls must then
    // leave 99 standing.
    low = 99;
    EXPECT_FALSE(ZBPlatformInfo::getNumber("S", "bad", &low));
    EXPECT_FALSE(ZBPlatformInfo::getNumber("S", "missing", &low));
    EXPECT_EQ(low, 99u);
    unsigned long wide = 0;
    EXPECT_TRUE(ZBPlatformInfo::getNumber("S", "big", &wide));
    EXPECT_EQ(wide, 0x100000005UL);
    // The key exists and parses, so the null pointer alone is what makes this call return false.
    EXPECT_FALSE(ZBPlatformInfo::getNumber("S", "big", static_cast<unsigned int*>(nullptr)));
}

TEST_F(SettingsTest, Booleans)
{
    // Words match in any letter case, and a number counts as true when it is not zero: "2" is true
    // and "0x0" is false. For rows with ok false, value serves only to choose the sentinel below.
    struct {
        const char* text;
        bool ok;
        bool value;
    } cases[] = {
        {"1", true, true},     {"0", true, false},     {"TRUE", true, true},
        {"False", true, false}, {"yes", true, true},    {"No", true, false},
        {"on", true, true},    {"off", true, false},   {"y", true, true},
        {"n", true, false},    {"2", true, true},      {"0x0", true, false},
        {"maybe", false, false}, {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("value [") + c.text + "]");
        writeIni(std::string("[S]\nb=") + c.text + "\n");
        ZBPlatformInfo::reload();
        // The opposite of the expected result, so a successful call has to write. With a fixed
        // false, the "0" row would pass even if nothing had been stored.
        const bool sentinel = !c.value;
        bool out = sentinel;
        EXPECT_EQ(ZBPlatformInfo::getBoolean("S", "b", out), c.ok);
        EXPECT_EQ(out, c.ok ? c.value : sentinel);
    }
}

TEST_F(SettingsTest, StringIntoBufferRefusesToCut)
{
    writeIni("[S]\npath=/a/b/c\n");
    // "/a/b/c" has six characters, so seven bytes are the smallest buffer that holds it with its
    // terminator.
    char buf[7];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_TRUE(ZBPlatformInfo::getString("S", "path", buf, sizeof buf));
    EXPECT_STREQ(buf, "/a/b/c");
    // One byte short: the text would fit but its terminator would not. The call must fail and
    // leave the buffer as it was, not hand back a shortened path that could name something else.
    char small[6];
    std::memset(small, 'x', sizeof small);
    EXPECT_FALSE(ZBPlatformInfo::getString("S", "path", small, sizeof small));
    EXPECT_EQ(small[0], 'x');
}

TEST_F(SettingsTest, SetAndDeleteKeepEverythingElse)
{
    // Holds comments, blank lines and a section on each side of the edited one, so that a rewrite
    // which normalised or reordered anything would fail the comparison at the end.
    const std::string original = "# installation settings\n"
                                 "[Base]\n"
                                 "dBASEHOME=/opt/x\n"
                                 "\n"
                                 "; agent part\n"
                                 "[FileSystemAgent]\n"
                                 "nSeekMarkerBatchSize=100\n"
                                 "nPreserveOwnership=1\n"
                                 "\n"
                                 "[Zbd]\n"
                                 "nKEEPALIVEINTERVAL=5\n";
    writeIni(original);
    ::chmod(m_ini.c_str(), 0640);

    ASSERT_TRUE(ZBPlatformInfo::setString("FileSystemAgent", "sSyncRestoreInProgress", "yes", 3));
    std::string v;
    ASSERT_TRUE(ZBPlatformInfo::getString("FileSystemAgent", "sSyncRestoreInProgress", v));
    EXPECT_EQ(v, "yes");
    // Added inside its section, not at the end of the file.
    std::string text = readFile(m_ini);
    // If the key were missing, find would return npos, the largest size_t, and this comparison
    // would fail; the next one can therefore rely on a real position.
    EXPECT_LT(text.find("sSyncRestoreInProgress=yes"), text.find("[Zbd]"));
    EXPECT_GT(text.find("sSyncRestoreInProgress=yes"), text.find("nPreserveOwnership=1"));

    ASSERT_TRUE(ZBPlatformInfo::setString("FileSystemAgent", "nSeekMarkerBatchSize", "200"));
    unsigned long n = 0;
    ASSERT_TRUE(ZBPlatformInfo::getNumber("FileSystemAgent", "nSeekMarkerBatchSize", n));
    EXPECT_EQ(n, 200UL);

    // Removal through the focus-qualified name, as shut-down does it.
    ASSERT_TRUE(ZBPlatformInfo::delRegField("Tessal/default/FileSystemAgent",
                                            "sSyncRestoreInProgress"));
    EXPECT_FALSE(ZBPlatformInfo::getString("FileSystemAgent", "sSyncRestoreInProgress", v));
    // Undoes the change to 200. With the added key deleted as well, the file must now match the
    // original byte for byte.
    ASSERT_TRUE(ZBPlatformInfo::setString("FileSystemAgent", "nSeekMarkerBatchSize", "100"));

    // Back to the original text, comments and blank lines included.
    EXPECT_EQ(readFile(m_ini), original);
    struct stat st;
    ASSERT_EQ(::stat(m_ini.c_str(), &st), 0);
    // 0640 differs from the 0600 that a newly created settings file gets, so this shows that a
    // rewrite carries over the mode of the file it changes.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Deleting what is not there is not a failure and changes nothing.
    EXPECT_TRUE(ZBPlatformInfo::delRegField("FileSystemAgent", "neverSet"));
    EXPECT_EQ(readFile(m_ini), original);
}

TEST_F(SettingsTest, SetCreatesSectionAndFile)
{
    // The conf directory does not exist yet, so the first setString has to create the directory as
    // well as the file.
    std::string nested = m_dir + "/conf/settings.ini";
    ZBPlatformInfo::setSettingsPath(nested);
    ASSERT_TRUE(ZBPlatformInfo::setString("MediaAgent", "nDMMaxMountRetry", "3"));
    ASSERT_TRUE(ZBPlatformInfo::setString("Base", "sClientName", "alpha"));
    struct stat st;
    ASSERT_EQ(::stat(nested.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A section the file lacks is appended at the end, with one blank line between it and the text
    // before it, and none ahead of the first section.
    EXPECT_EQ(readFile(nested), "[MediaAgent]\nnDMMaxMountRetry=3\n\n[Base]\nsClientName=alpha\n");
    EXPECT_EQ(ZBPI_MediaAgent::getDMMaxMountRetry(true), 3UL);
    // No temporary file is left behind.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(m_dir + "/conf")) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(SettingsTest, SetCollapsesDuplicatesAndRefusesLineBreaks)
{
    writeIni("[S]\nk=1\nother=x\nk=2\n");
    ASSERT_TRUE(ZBPlatformInfo::setString("S", "k", "3"));
    // The new value takes the place of the first duplicate and the later one is dropped: k=1,
    // other=x, k=2 becomes k=3, other=x. Had only the first been changed, the last-duplicate-wins
    // rule would still return 2.
    EXPECT_EQ(readFile(m_ini), "[S]\nk=3\nother=x\n");

    // Keys before any header are the section without a name.
    ASSERT_TRUE(ZBPlatformInfo::setString("", "top", "1"));
    // The key must go above the first header, because written below [S] it would be read back as a
    // key of S.
    EXPECT_EQ(readFile(m_ini), "top=1\n[S]\nk=3\nother=x\n");
    ASSERT_TRUE(ZBPlatformInfo::delRegField("", "top"));
    EXPECT_EQ(readFile(m_ini), "[S]\nk=3\nother=x\n");

    const std::string before = readFile(m_ini);
    // Written as given, this value would add lines of its own, and a later read would find a
    // client name in [Base] that nobody had set there.
    EXPECT_FALSE(ZBPlatformInfo::setString("S", "k", "3\n[Base]\nsClientName=evil"));
    // A key containing an equals sign could not be read back: the line "a=b=1" parses as key a
    // with value "b=1".
    EXPECT_FALSE(ZBPlatformInfo::setString("S", "a=b", "1"));
    EXPECT_FALSE(ZBPlatformInfo::setString("S]\n[T", "k", "1"));
    EXPECT_FALSE(ZBPlatformInfo::delRegField("S", "k\nother"));
    // All four refusals must come without any change to the file, not after part of an edit.
    EXPECT_EQ(readFile(m_ini), before);
}

TEST_F(SettingsTest, ForeignFocusSectionIsKeptApart)
{
    // With no sFocusName set, the focus is "default" and its prefix is dropped, so the second
    // write lands in plain [FileSystemAgent]. The first keeps its full name as a separate section,
    // and the two values of k do not collide.
    ASSERT_TRUE(ZBPlatformInfo::setString("Tessal/other/FileSystemAgent", "k", "theirs"));
    ASSERT_TRUE(ZBPlatformInfo::setString("Tessal/default/FileSystemAgent", "k", "ours"));
    std::string v;
    ASSERT_TRUE(ZBPlatformInfo::getString("FileSystemAgent", "k", v));
    EXPECT_EQ(v, "ours");
    ASSERT_TRUE(ZBPlatformInfo::getString("Tessal/other/FileSystemAgent", "k", v));
    EXPECT_EQ(v, "theirs");

    // With another focus configured, that focus is the short name.
    writeIni("[Base]\nsFocusName=inst2\n[FileSystemAgent]\nk=mine\n");
    ASSERT_TRUE(ZBPlatformInfo::getString("Tessal/inst2/FileSystemAgent", "k", v));
    EXPECT_EQ(v, "mine");
    // The short section now answers for inst2, so the default prefix has become a foreign one and
    // no longer reaches it.
    EXPECT_FALSE(ZBPlatformInfo::getString("Tessal/default/FileSystemAgent", "k", v));
    EXPECT_STREQ(ZBPI_Focus::getFocus(), "inst2");
    ZBPI_Focus focus;
    EXPECT_TRUE(focus.setFocus("inst2"));
    // Here setFocus accepts the configured focus and refuses another name; it does not switch to
    // it.
    EXPECT_FALSE(focus.setFocus("inst3"));
}

TEST_F(SettingsTest, ChangedFileIsSeenAndReloadForcesARead)
{
    writeIni("[S]\nk=first\n");
    std::string v;
    ASSERT_TRUE(ZBPlatformInfo::getString("S", "k", v));
    EXPECT_EQ(v, "first");

    writeIni("[S]\nk=second value\n"); // another size: noticed on its own
    ASSERT_TRUE(ZBPlatformInfo::getString("S", "k", v));
    EXPECT_EQ(v, "second value");

    // Same size, same inode and the old modification time: only reload() sees it.
    struct stat st;
    // Taken before the edit, so that the old timestamps can be put back afterwards.
    ASSERT_EQ(::stat(m_ini.c_str(), &st), 0);
    {
        // Opening for both input and output overwrites without truncating. The enclosing block
        // closes the stream before the times are restored; a later flush would set a new
        // modification time again.
        std::fstream f(m_ini, std::ios::in | std::ios::out);
        // The prefix "[S]\nk=" is six bytes long, so writing starts at offset 6 and the six
        // letters of SECOND replace exactly "second". The file size stays the same.
        f.seekp(static_cast<std::streamoff>(std::string("[S]\nk=").size()));
        f << "SECOND";
    }
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, m_ini.c_str(), times, 0), 0);
    ASSERT_TRUE(ZBPlatformInfo::getString("S", "k", v));
    // The old text is the expected answer: with size, inode and modification time unchanged, the
    // store goes on serving what it parsed before.
    EXPECT_EQ(v, "second value");
    ZBPlatformInfo::reload();
    ASSERT_TRUE(ZBPlatformInfo::getString("S", "k", v));
    EXPECT_EQ(v, "SECOND value");
}

TEST_F(SettingsTest, PathFromEnvironment)
{
    const char* old = std::getenv("FSRESTORE_SETTINGS");
    // Copied because the setenv call below may invalidate the pointer that getenv returned.
    std::string saved = old != nullptr ? old : "";
    std::string envIni = m_dir + "/env.ini";
    writeFile(envIni, "[S]\nk=from env\n");
    writeIni("[S]\nk=explicit\n");

    ::setenv("FSRESTORE_SETTINGS", envIni.c_str(), 1);
    std::string v;
    ASSERT_TRUE(ZBPlatformInfo::getString("S", "k", v));
    EXPECT_EQ(v, "explicit"); // an explicit path wins
    ZBPlatformInfo::setSettingsPath("");
    // Once the explicit path is dropped, the variable decides. It is looked up after the process
    // has started, since this test sets it only a few lines earlier.
    EXPECT_EQ(ZBPlatformInfo::getSettingsPath(), envIni);
    ASSERT_TRUE(ZBPlatformInfo::getString("S", "k", v));
    EXPECT_EQ(v, "from env");
    ::unsetenv("FSRESTORE_SETTINGS");
    EXPECT_EQ(ZBPlatformInfo::getSettingsPath(), "/etc/fsrestore/settings.ini");

    if (!saved.empty())
        ::setenv("FSRESTORE_SETTINGS", saved.c_str(), 1);
}

TEST_F(SettingsTest, OverridesWinUntilRemoved)
{
    writeIni("[S]\nk=file\n");
    ZBPlatformInfo::setOverride("S", "k", "override");
    // The file has no n, so an override can supply a key as well as replace one, and its text goes
    // through the same number parsing: 0x20 gives 32.
    ZBPlatformInfo::setOverride("S", "n", "0x20");
    std::string v;
    ASSERT_TRUE(ZBPlatformInfo::getString("S", "k", v));
    EXPECT_EQ(v, "override");
    unsigned long n = 0;
    ASSERT_TRUE(ZBPlatformInfo::getNumber("S", "n", n));
    EXPECT_EQ(n, 32UL);
    // Hiding makes the key look unset although the file still holds it. The removeOverride call
    // that follows lifts the hiding too, and the value from the file shows again.
    ZBPlatformInfo::hideKey("S", "k");
    EXPECT_FALSE(ZBPlatformInfo::getString("S", "k", v));
    ZBPlatformInfo::removeOverride("S", "k");
    ASSERT_TRUE(ZBPlatformInfo::getString("S", "k", v));
    EXPECT_EQ(v, "file");
}

TEST_F(SettingsTest, DirectoriesAndInstallationServices)
{
    const std::string root = m_dir + "/root";
    // The trailing slash is deliberate: the getters must drop it, or the derived paths would
    // contain a double slash.
    writeIni("[Base]\ndBASEHOME=" + root + "/\n");
    EXPECT_EQ(ZBPI_Base::getBaseDirectory(), root);
    EXPECT_STREQ(ZBPI_Base::getTessalTempDirectory(), (root + "/tmp").c_str());
    EXPECT_EQ(ZBPI_Base::getLogDirectory(), root + "/log");
    EXPECT_EQ(ZBPI_Base::getJobResultsDirectory(), root + "/jobresults");
    EXPECT_EQ(ZBPI_Base::getAgentDirectory(), root + "/agent");
    EXPECT_EQ(ZBPI_Base::getInstallDirectory(), root + "/install");
    EXPECT_EQ(ZBPI_Base::getTaskDirectory(), root + "/tasks");
    // No setting mentions this client name, and the result is the same directory that ZBPI_Base
    // returns.
    EXPECT_STREQ(ZBPI_CommClient::getJobResultsDirectory("anyclient"),
                 (root + "/jobresults").c_str());
    EXPECT_EQ(ZBPI_FileSystemAgent::invalidApplicationAgentType(), 0);
    std::string agent;
    ASSERT_TRUE(ZBPI_FileSystemAgent::getAgentDirectory(agent));
    EXPECT_EQ(agent, root + "/agent");

    // Own keys win; an empty key takes the directory away.
    writeIni("[Base]\ndBASEHOME=" + root + "\ndTESSALTEMPDIR=\ndAGENTHOME=\ndJOBRESULTS=/jr\n"
             "[EventManager]\ndEVLOGDIR=/logs//\n");
    // A key that is present but empty differs from an absent one: absent gives the base directory
    // plus /tmp, empty gives no directory at all, returned as a null pointer that callers have to
    // check for.
    EXPECT_EQ(ZBPI_Base::getTessalTempDirectory(), nullptr);
    // The result follows the agent directory: 0 while there is one, as checked earlier, and
    // non-zero now that dAGENTHOME is empty.
    EXPECT_NE(ZBPI_FileSystemAgent::invalidApplicationAgentType(), 0);
    agent = "unchanged";
    EXPECT_FALSE(ZBPI_FileSystemAgent::getAgentDirectory(agent));
    EXPECT_EQ(agent, "unchanged");
    EXPECT_EQ(ZBPI_Base::getJobResultsDirectory(), "/jr");
    // The log directory comes from [EventManager], not [Base], and both trailing slashes of
    // "/logs//" are removed.
    EXPECT_EQ(ZBPI_Base::getLogDirectory(), "/logs");

    // Nothing set: the documented defaults.
    writeIni("");
    EXPECT_EQ(ZBPI_Base::getBaseDirectory(), "/var/lib/fsrestore");
    EXPECT_STREQ(ZBPI_Base::getTessalTempDirectory(), "/var/lib/fsrestore/tmp");
}

TEST_F(SettingsTest, ClientMediaAgentAndGlobalParameters)
{
    writeIni("");
    char host[256] = {};
    // Passing one byte less than the buffer keeps the final zero in place, since gethostname need
    // not terminate a name it had to cut.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    // Without sClientName the host name stands in for the client name; further down, client7
    // replaces it.
    EXPECT_STREQ(ZBPI_Focus::getFocusClientName(true), host);
    EXPECT_STREQ(EvDebug::getClientName(), host);
    EXPECT_TRUE(ZBPI_CommClient::isValid());
    EXPECT_FALSE(ZBPI_MediaAgent::isValid());
    EXPECT_EQ(ZBPI_MediaAgent::getDMMaxMountRetry(true), 0UL);
    EXPECT_EQ(ZBPI_MediaAgent::getDMMaxRetrySleepTime(true), 0UL);
    EXPECT_FALSE(ZBPI_FileSystemAgent::getRemoveBeforeOpen());
    std::string text = "stale";
    EXPECT_EQ(ZBGlobalParam::getUpdateRecoverySec(29, text), -1);
    EXPECT_FALSE(ZBGlobalParam::getProperty("restoreUser", text));
    // After these two misses the text is empty, unlike getString, which leaves its output
    // untouched when a key is not found.
    EXPECT_EQ(text, "");

    writeIni("[Base]\nsClientName=client7\nbMediaAgent=yes\n"
             "[MediaAgent]\nnDMMaxMountRetry=15\nnDMMaxRetrySleepTime=0x2\n"
             "[FileSystemAgent]\nnRemoveBeforeOpen=1\n"
             "[EventManager]\nnUpdateRecoverySec=60\nnUpdateRecoverySec_75=abc\n"
             "[GlobalParam]\nrestoreUser=bob\n");
    EXPECT_STREQ(ZBPI_Focus::getFocusClientName(true), "client7");
    EXPECT_STREQ(ZBPlatformInfo::getPhysicalMachine(), "client7");
    EXPECT_TRUE(ZBPI_MediaAgent::isValid());
    EXPECT_EQ(ZBPI_MediaAgent::getDMMaxMountRetry(true), 15UL);
    EXPECT_EQ(ZBPI_MediaAgent::getDMMaxRetrySleepTime(true), 2UL);
    EXPECT_TRUE(ZBPI_FileSystemAgent::getRemoveBeforeOpen());
    // Type 29 has no nUpdateRecoverySec_29 of its own, so the general value of 60 applies.
    ASSERT_EQ(ZBGlobalParam::getUpdateRecoverySec(29, text), 0);
    EXPECT_EQ(text, "60");
    // A per-type value wins, and its text is handed over as it is.
    ASSERT_EQ(ZBGlobalParam::getUpdateRecoverySec(75, text), 0);
    EXPECT_EQ(text, "abc");
    unsigned long secs = 1;
    EXPECT_TRUE(ZBGlobalParam::getUpdateRecoverySec(29, secs));
    EXPECT_EQ(secs, 60UL);
    // The numeric form finds "abc" for type 75 and fails on it; it does not fall back to the
    // general 60.
    EXPECT_FALSE(ZBGlobalParam::getUpdateRecoverySec(75, secs));
    ASSERT_TRUE(ZBGlobalParam::getProperty("restoreUser", text, nullptr));
    EXPECT_EQ(text, "bob");
}

TEST_F(SettingsTest, ReadersSeeOldOrNewValueWhileAWriterRewrites)
{
    writeIni("[S]\nstable=1\nk=0\n");
    std::atomic<bool> stop{false};
    // Readers count their failures here and the main thread checks the total after joining them,
    // so no assertion has to run in a reader thread.
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                unsigned long stable = 0;
                unsigned long k = 0;
                // A reader that caught the file half rewritten would miss a key or get a wrong
                // number. Any k from 0 to 50 is acceptable, because the reader cannot know how far
                // the writer has come, but stable must be 1 throughout.
                if (!ZBPlatformInfo::getNumber("S", "stable", stable) || stable != 1 ||
                    !ZBPlatformInfo::getNumber("S", "k", k) || k > 50)
                    bad.fetch_add(1);
            }
        });
    }
    for (int i = 1; i <= 50; ++i)
        ASSERT_TRUE(ZBPlatformInfo::setString("S", "k", std::to_string(i)));
    // Has to come before the joins, as the readers loop until they see it.
    stop.store(true);
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    unsigned long k = 0;
    ASSERT_TRUE(ZBPlatformInfo::getNumber("S", "k", k));
    EXPECT_EQ(k, 50UL);
}

} // namespace

// As root, a settings file is believed only when nobody but root can change
// it or the path to it: otherwise nothing of it is read, it is never
// rewritten, and the refusal names it.
TEST_F(SettingsTest, RootBelievesOnlyASettingsFileNoOneElseCanChange)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the rule is root's (files of another user)";
    // Any uid other than 0 serves here; chown takes the bare number and needs no account behind
    // it.
    constexpr uid_t kOther = 65534;
    // Each arrange changes one thing about the file or its directory, so the reason found in the
    // refusal can be tied to that change.
    struct Case {
        const char* label;
        std::function<void(const std::string& dir, const std::string& ini)> arrange;
        const char* reason;  // null: believed
    } cases[] = {
        {"roots_0644", [](const std::string&, const std::string& ini) { ::chmod(ini.c_str(), 0644); }, nullptr},
        {"of_another_user", [](const std::string&, const std::string& ini) { ::chown(ini.c_str(), kOther, 0); },
         "does not belong to root"},
        {"group_writable", [](const std::string&, const std::string& ini) { ::chmod(ini.c_str(), 0664); },
         "can be written by others than root"},
        {"in_a_directory_of_another_user",
         [](const std::string& dir, const std::string&) { ::chown(dir.c_str(), kOther, 0); },
         "the directory ["},
        {"in_a_directory_others_write",
         [](const std::string& dir, const std::string&) { ::chmod(dir.c_str(), 0777); },
         "can be written by others than root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string dir = m_dir + "/" + c.label;
        // A directory for each case keeps the owner or mode changed by one from affecting the
        // next.
        fs::create_directories(dir);
        ::chmod(dir.c_str(), 0755);
        const std::string ini = dir + "/settings.ini";
        writeFile(ini, "[Base]\ndBASEHOME=/elsewhere\n[S]\nk=file\n");
        // Runs after the file is written, so the content is the same in all cases and only
        // ownership or mode decides whether it is believed.
        c.arrange(dir, ini);
        ZBPlatformInfo::setSettingsPath(ini);
        std::string v;
        const std::string refusal = ZBPlatformInfo::getSettingsRefusal();
        if (c.reason == nullptr) {
            EXPECT_EQ(refusal, "");
            ASSERT_TRUE(ZBPlatformInfo::getString("S", "k", v));
            EXPECT_EQ(v, "file");
            // Other complaints about directories are allowed here; the check is only that the
            // settings file is not among them.
            EXPECT_EQ(ZBPI_Base::ownDirectoriesRefusal().find("settings file"), std::string::npos);
            continue;
        }
        EXPECT_NE(refusal.find("the settings file " + ini + " is not used: "), std::string::npos) << refusal;
        EXPECT_NE(refusal.find(c.reason), std::string::npos) << refusal;
        EXPECT_EQ(ZBPI_Base::ownDirectoriesRefusal(), refusal);
        EXPECT_FALSE(ZBPlatformInfo::getString("S", "k", v));
        // The file says /elsewhere, so the built-in default proves that its content was ignored
        // rather than partly used.
        EXPECT_EQ(ZBPI_Base::getBaseDirectory(), "/var/lib/fsrestore");
        // Not rewritten either.
        EXPECT_FALSE(ZBPlatformInfo::setString("S", "k", "root"));
        EXPECT_EQ(readFile(ini), "[Base]\ndBASEHOME=/elsewhere\n[S]\nk=file\n");
    }
}

// As root, the engine's own directories are made through the directory
// above and never through a link of another user's; directories elsewhere
// (an archive store, say) are made as before.
TEST_F(SettingsTest, RootMakesItsOwnDirectoriesOnlyUnderTheTrustedRule)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the rule is root's (links of another user)";
    constexpr uid_t kOther = 65534;
    const std::string base = m_dir + "/base";
    const std::string theirs = m_dir + "/theirs";
    fs::create_directories(base);
    fs::create_directories(theirs);
    ::chown(theirs.c_str(), kOther, 0);
    writeIni("[Base]\ndBASEHOME=" + base + "\n");
    ASSERT_EQ(::symlink(theirs.c_str(), (base + "/log").c_str()), 0);
    // lchown changes the owner of the link itself, where chown would follow it to the target. The
    // refusal below is about who owns the link.
    ASSERT_EQ(::lchown((base + "/log").c_str(), kOther, 0), 0);

    std::string why;
    EXPECT_FALSE(ZBPI_Base::createDirectories(base + "/log/deeper", why));
    EXPECT_NE(why.find("the link [" + base + "/log] does not belong to root"), std::string::npos) << why;
    // Cleared first, so that the EPERM checked below can only come from this call and not from an
    // earlier one.
    errno = 0;
    EXPECT_FALSE(ZBPI_Base::createDirectories(base + "/log"));
    EXPECT_EQ(errno, EPERM);
    // Neither refused call may have made anything through the link before it gave up; "deeper"
    // would have appeared here.
    EXPECT_TRUE(fs::is_empty(theirs));
    // With no log directory configured, it defaults to log under the base directory, which is the
    // planted link, so the general check reports it too.
    const std::string refusal = ZBPI_Base::ownDirectoriesRefusal();
    EXPECT_NE(refusal.find("the log directory " + base + "/log is not used: the link ["), std::string::npos)
        << refusal;

    // Made where missing: root's, 0750.
    ASSERT_TRUE(ZBPI_Base::createDirectories(base + "/jobresults/temporaries/", why)) << why;
    struct stat st;
    ASSERT_EQ(::stat((base + "/jobresults/temporaries").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, 0u);
    // Another user's directory elsewhere is no record of the engine's.
    EXPECT_TRUE(ZBPI_Base::createDirectories(theirs + "/store/afiles", why)) << why;
}
