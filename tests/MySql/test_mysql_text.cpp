// The text rules of the MySQL object: error numbers, quoting, option-file
// values, encoded names and the small splitters.
#include "MySql/GetMySqlInfo.h"
#include "MySql/MySqlSqlText.h"
#include "platform/host/ZBPassword.h"

#include <gtest/gtest.h>

namespace {

TEST(MySqlErrorText, NumberComesFromTheErrorLine)
{
    // The number counts only on a line that starts with "ERROR"; other lines may come before it,
    // and a colon may follow the word. Text of several words without such a line gives 0, as does
    // "ERROR" in the middle of a line. Empty text or a single word gives -1, so callers can tell
    // "no number found" from "nothing to parse".
    const struct {
        const char* text;
        int code;
    } cases[] = {
        // The batch client echoes the failing statement between dashed lines.
        {"--------------\nDROP DATABASE nope\n--------------\n\nERROR 1008 (HY000) at line 1: Can't drop database "
         "'nope'; database doesn't exist\n",
         1008},
        {"ERROR 1049 (42000): Unknown database 'x'\n", 1049},
        {"ERROR 2002 (HY000): Can't connect to local server through socket '/x' (2)\n", 2002},
        {"single", -1},
        {"single\n", -1},
        {"", -1},
        {"mysqladmin: connect to server at 'localhost' failed\nerror: 'Access denied'\n", 0},
        {"ERROR: 12 something", 12},
        {"an ERROR 1045 in the middle\n", 0},
        {"note first\nERROR 1045 (28000): Access denied\n", 1045},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetMySqlInfo::ParseErrorCode(c.text), c.code) << c.text;
}

TEST(MySqlSqlText, NamesAreQuotedAndLiteralsEscaped)
{
    // Inside backticks only a backtick needs care and is doubled; both kinds of quotes pass
    // unchanged. An empty name, one with a NUL and one of 257 bytes are refused. The NUL case is
    // built with an explicit length, because a plain literal would end at the "a".
    const struct {
        std::string name;
        bool ok;
        const char* quoted;
    } ids[] = {
        {"db1", true, "`db1`"},
        {"we`ird", true, "`we``ird`"},
        {"it's \"x\"", true, "`it's \"x\"`"},
        {"", false, ""},
        {std::string("a\0b", 3), false, ""},
        {std::string(257, 'a'), false, ""},
    };
    for (const auto& c : ids) {
        std::string q;
        EXPECT_EQ(MySqlSqlText::quoteIdentifier(c.name, q), c.ok) << c.name;
        // For a refused name only the result is checked, and what the output holds is left open.
        if (c.ok) {
            EXPECT_EQ(q, c.quoted);
        }
    }
    EXPECT_EQ(MySqlSqlText::quoteLiteral("plain"), "'plain'");
    // Read alike with and without backslash escapes: quotes doubled, and a
    // value with a backslash or a NUL in hexadecimal.
    EXPECT_EQ(MySqlSqlText::quoteLiteral("it's"), "'it''s'");
    // Byte by byte: "a" is 61, the backslash 5c, "b" 62. Hexadecimal leaves no backslash for the
    // server to interpret, whichever way its escape setting stands.
    EXPECT_EQ(MySqlSqlText::quoteLiteral("a\\b"), "X'615c62'");
    EXPECT_EQ(MySqlSqlText::quoteLiteral("a\\'"), "X'615c27'");
    EXPECT_EQ(MySqlSqlText::quoteLiteral(std::string("a\0b", 3)), "X'610062'");
    // Four quotes inside become eight, and with the enclosing pair ten, so the whole text remains
    // one literal.
    EXPECT_EQ(MySqlSqlText::quoteLiteral("' OR '1'='1"), "''' OR ''1''=''1'");
    EXPECT_EQ(MySqlSqlText::quoteLiteral("x;y'"), "'x;y'''");
    // LIKE: "_" and "%" match themselves, and so does a backslash.
    EXPECT_EQ(MySqlSqlText::likeLiteral("a_b%c"), "X'615c5f625c2563'");
    // The pattern is escaped first and then written as a literal: a\b becomes a\\b, and since that
    // holds backslashes it comes out in hexadecimal as 61 5c 5c 62.
    EXPECT_EQ(MySqlSqlText::likeLiteral("a\\b"), "X'615c5c62'");
    // Escapes the two wildcards only. It adds no quotes and no hexadecimal form, so the result is
    // a pattern and not yet a literal.
    EXPECT_EQ(GetMySqlInfo::SpecialCharactersCheck("db_1%x"), "db\\_1\\%x");
}

TEST(MySqlSqlText, OptionFileValuesReadBackAsThePassword)
{
    // Without the C++ escapes, p'a\ss"x is written as 'p\'a\\ss"x'. Left single, the backslash
    // before "s" would be read as an escape sequence; the double quote needs nothing inside single
    // quotes.
    EXPECT_EQ(MySqlSqlText::optionFileValue("p'a\\ss\"x"), "'p\\'a\\\\ss\"x'");
    EXPECT_EQ(MySqlSqlText::optionFileValue("two words"), "'two words'");
    // An option file is read line by line, so a real line break would end the value. It is written
    // as a backslash and an "n", and the tab likewise.
    EXPECT_EQ(MySqlSqlText::optionFileValue("line\nbreak\ttab"), "'line\\nbreak\\ttab'");
    EXPECT_EQ(MySqlSqlText::optionFileValue(""), "''");
}

TEST(MySqlText, EncodedNames)
{
    // Letters, digits and the underscore stay; other characters become "@" and the four
    // hexadecimal digits of their code point. In "a@002db" the final "b" is the letter from "a-b",
    // not a fifth digit. The code point is decoded from UTF-8 first: the two bytes c3 a9 give one
    // 00e9, and the three bytes of the euro sign give 20ac.
    const struct {
        const char* name;
        const char* encoded;
    } cases[] = {{"Db_1", "Db_1"},         {"a-b", "a@002db"},    {"a.b", "a@002eb"},
                 {"a b", "a@0020b"},       {"caf\xc3\xa9", "caf@00e9"}, {"", ""},
                 {"\xe2\x82\xac", "@20ac"}};
    for (const auto& c : cases)
        EXPECT_EQ(GetMySqlInfo::getMySqlHexName(c.name), c.encoded) << c.name;
}

TEST(MySqlText, SplittersAndConnectionOptions)
{
    // Lines are appended to what the list already holds. A blank line in the middle is an entry of
    // its own, but the final newline does not open another one.
    std::list<std::string> lines = {"kept"};
    GetMySqlInfo::MakeListFromBuffer("one\n\nthree\n", lines);
    EXPECT_EQ(lines, (std::list<std::string>{"kept", "one", "", "three"}));
    lines.clear();
    GetMySqlInfo::MakeListFromBuffer("", lines);
    EXPECT_TRUE(lines.empty());
    // Only the newline separates, so a carriage return stays at the end of its line.
    GetMySqlInfo::MakeListFromBuffer("a\r\nb", lines);
    EXPECT_EQ(lines, (std::list<std::string>{"a\r", "b"}));

    std::string host = "h", port = "p";
    GetMySqlInfo::GetHostPortFromSocket("10.0.0.5:3306", host, port);
    EXPECT_EQ(host, "10.0.0.5");
    EXPECT_EQ(port, "3306");
    // Cleared so that the joined check below shows that neither call wrote anything: a path has no
    // colon and "a:b:c" has one too many.
    host.clear();
    port.clear();
    GetMySqlInfo::GetHostPortFromSocket("/run/mysqld/mysqld.sock", host, port);
    GetMySqlInfo::GetHostPortFromSocket("a:b:c", host, port);
    EXPECT_EQ(host + port, "");
    // Anything that does not split into exactly a host and a port is passed on as a socket. The
    // leading space lets the result be appended directly to a command.
    EXPECT_EQ(GetMySqlInfo::GetConnectMethod("a:b:c"), " --socket=a:b:c");
    EXPECT_EQ(GetMySqlInfo::GetConnectMethod("10.0.0.5:3306"), " --host=10.0.0.5 --port=3306");

    std::string s = "unchanged";
    // Without a dot the output is not touched, so a caller must not expect it to be cleared. With
    // dots the name ends at the first one.
    GetMySqlInfo::GetShortName("nodots", s);
    EXPECT_EQ(s, "unchanged");
    GetMySqlInfo::GetShortName("binlog.000007.x", s);
    EXPECT_EQ(s, "binlog");
}

TEST(MySqlText, FixedResultOperations)
{
    // Init is not called on purpose: the results below must hold without an instance behind the
    // object.
    GetMySqlInfo info;
    EXPECT_EQ(info.fillDatabaseInfo("db", nullptr), -1);
    EXPECT_EQ(info.getErrCode(), -1);
    EXPECT_EQ(info.getErrMsg(), "We dont support this for mysql CommandLine");
    info.clearErrors();
    EXPECT_EQ(info.getErrCode(), 0);
    EXPECT_EQ(info.getErrMsg(), "");
    std::vector<std::string> users = {"u"};
    EXPECT_EQ(info.getUsers(users), -1);
    // The list passed in keeps its one entry; the failing call neither clears nor extends it.
    EXPECT_EQ(users.size(), 1u);
    EXPECT_EQ(info.isPartitionedTable("a", "b"), 0);
    EXPECT_EQ(info.isMySQL8orMore(), 0);
    EXPECT_EQ(info.setIdentifiedWithAsHex("u"), -1);
    // Not initialised: nothing runs.
    std::string out = "untouched";
    EXPECT_EQ(info.executeMySqlCommand("SELECT 1", out, 0), -1);
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(info.PingServer(), GetMySqlInfo::kPingUnknown);
}

TEST(StoredPasswords, RoundTripAndRefusals)
{
    // Instance records keep the administrator password in the stored form.
    for (const std::string pw : {"a", "p'a\\ss\"x y", "\xff\x01 long password text"}) {
        std::string stored;
        std::string why;
        ASSERT_TRUE(ZBPassword::encrypt(pw, stored, why)) << why;
        // A short password such as "a" could turn up in the stored text by chance, so only longer
        // ones are searched for. The second one, with 10 characters, already qualifies.
        if (pw.size() > 8) {
            EXPECT_EQ(stored.find(pw), std::string::npos);
        }
        char out[64];
        // Goes in as the size of the buffer and comes back as the length of the password, which is
        // why the string below is built from it and not from a terminating NUL.
        size_t size = sizeof out;
        ASSERT_EQ(ZBPassword::decrypt(stored.c_str(), out, &size), 0) << pw;
        EXPECT_EQ(std::string(out, size), pw);
    }
    char out[8];
    for (const char* bad : {"plain", "b64:abc", "ZBP1:", "ZBP1:****"}) {
        // Set again in each round, because decrypt receives a pointer to it and may have changed
        // it.
        size_t size = sizeof out;
        EXPECT_EQ(ZBPassword::decrypt(bad, out, &size), -1) << bad;
    }
    std::string stored;
    std::string why;
    // 13 characters for a buffer of 8. The stored form is valid, so the -1 comes from the lack of
    // room: a password is never handed back cut short.
    ASSERT_TRUE(ZBPassword::encrypt("much too long", stored, why));
    size_t size = sizeof out;
    EXPECT_EQ(ZBPassword::decrypt(stored.c_str(), out, &size), -1);
}

}  // namespace
