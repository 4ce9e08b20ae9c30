// The Oracle name decoder installed by default: names written in our
// encoding decode to their element, and anything else, however close,
// decodes to an empty name. Encoded names are spelt out here by hand from
// the documented form, not made by the engine's encoder.
#include "objects/OracleRestoreHandler.h"
#include "platform/apps/OraDBInfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// "ORA1:<db>:<file>:<block>:<length of name>:<name>", the length counted here.
std::string enc(const std::string& db, const std::string& file, const std::string& block, const std::string& name)
{
    // The fields go in unchecked, so a case can spell out a wrong number or database and still
    // carry a right length. The length counts bytes, not characters: "/ora/data/users01.dbf" gives
    // 21, and a UTF-8 letter of two bytes counts as two.
    return "ORA1:" + db + ":" + file + ":" + block + ":" + std::to_string(name.size()) + ":" + name;
}

// A name of `total` bytes: "/" and then components of 200 bytes.
std::string longName(size_t total)
{
    std::string name;
    // A slash lands at offsets 0, 201, 402 and so on, with 200 bytes of "n" between them.
    // longName(1009) has its last slash at offset 1005 and ends in "nnn". A total such as 202
    // would end in a slash, which the decoder refuses for another reason than length.
    while (name.size() < total)
        name += name.size() % 201 == 0 ? '/' : 'n';
    return name;
}

struct DecodeCase {
    const char* label;
    std::string encoded;
    bool decodes;
    std::string name;       // when it decodes
    std::string database;
    int32_t fileNumber;
    int32_t blockSize;
};

// The empty and zero fields are fillers: the loop leaves a refused case before it would compare
// them.
DecodeCase bad(const char* label, const std::string& encoded)
{
    return {label, encoded, false, "", "", 0, 0};
}

}  // namespace

TEST(OraNameDecoder, DecodesOurEncodingAndNothingElse)
{
    const std::string ok = enc("FSRDB", "3", "8192", "/ora/data/users01.dbf");
    // An encoded name that fills the header's name field exactly.
    const std::string prefix = "ORA1:D:1:512:1009:";
    // The prefix takes 18 bytes, which leaves 1027 - 18 = 1009 for the name. The 1009 written
    // inside the prefix must agree with that, or the case would fail on its length field instead
    // of testing the limit.
    const std::string fills = prefix + longName(1027 - prefix.size());
    ASSERT_EQ(fills.size(), 1027u);
    // One byte more, 18 + 1010 = 1028, with a length field that is right, so that the total size
    // is the fault under test.
    const std::string tooLong = "ORA1:D:1:512:1010:" + longName(1010);
    ASSERT_EQ(tooLong.size(), 1028u);
    // The accepted cases sit on the edges of the rules and the refused ones just past them:
    // database names of 30 and 31 characters, file numbers 2147483647 and 2147483648, block sizes
    // 65536 and 131072. Numbers have one spelling, so "01", "02" and "+2" are refused. The name is
    // taken by its length and may itself hold colons. The NUL case passes its size of 8 by hand,
    // since a plain literal would end at the NUL and become the valid "/ora/x".
    const DecodeCase cases[] = {
        {"plain", ok, true, "/ora/data/users01.dbf", "FSRDB", 3, 8192},
        {"colons in the name", enc("DB", "7", "512", "/a:b/c:"), true, "/a:b/c:", "DB", 7, 512},
        {"largest numbers", enc(std::string(30, 'Z'), "2147483647", "65536", "/x"), true, "/x",
         std::string(30, 'Z'), INT32_MAX, 65536},
        {"database characters", enc("a_$#9", "1", "1024", "/x"), true, "/x", "a_$#9", 1, 1024},
        {"dots that are not . or ..", enc("D", "1", "4096", "/a/.../..b/.c/d."), true, "/a/.../..b/.c/d.", "D", 1,
         4096},
        {"bytes above 0x7f", enc("D", "1", "4096", "/\xc3\xa9t\xc3\xa9"), true, "/\xc3\xa9t\xc3\xa9", "D", 1,
         4096},
        {"fills the header", fills, true, fills.substr(prefix.size()), "D", 1, 512},

        bad("empty", ""),
        bad("prefix alone", "ORA1:"),
        bad("plain path", "/ora/data/users01.dbf"),
        bad("another version", "ORA2" + ok.substr(4)),
        bad("prefix in lower case", "ora1" + ok.substr(4)),
        bad("truncated in the name", ok.substr(0, ok.size() - 3)),
        bad("truncated before the name", "ORA1:FSRDB:3:8192:21"),
        bad("truncated in the fields", "ORA1:FSRDB:3"),
        bad("longer than its length", ok + "x"),
        bad("length zero", "ORA1:D:1:512:0:"),
        bad("length with a leading zero", "ORA1:D:1:512:02:/x"),
        bad("length with a sign", "ORA1:D:1:512:+2:/x"),
        bad("length past the field", "ORA1:D:1:512:99999999999:/x"),
        bad("file number zero", enc("D", "0", "512", "/x")),
        bad("file number with a leading zero", enc("D", "01", "512", "/x")),
        bad("file number negative", enc("D", "-1", "512", "/x")),
        bad("file number past 2^31-1", enc("D", "2147483648", "512", "/x")),
        bad("file number not digits", enc("D", "1a", "512", "/x")),
        bad("block size not a power of two", enc("D", "1", "1000", "/x")),
        bad("block size below 512", enc("D", "1", "256", "/x")),
        bad("block size above 65536", enc("D", "1", "131072", "/x")),
        bad("block size empty", enc("D", "1", "", "/x")),
        bad("database empty", enc("", "1", "512", "/x")),
        bad("database of 31 characters", enc(std::string(31, 'D'), "1", "512", "/x")),
        bad("database with a dash", enc("D-B", "1", "512", "/x")),
        bad("database with a space", enc("D B", "1", "512", "/x")),
        bad("database with a newline", enc("D\nB", "1", "512", "/x")),
        bad("relative name", enc("D", "1", "512", "ora/x")),
        bad("name with ..", enc("D", "1", "512", "/ora/../etc/passwd")),
        bad("name ending in ..", enc("D", "1", "512", "/ora/..")),
        bad("name with .", enc("D", "1", "512", "/ora/./x")),
        bad("name with an empty component", enc("D", "1", "512", "/ora//x")),
        bad("name ending in /", enc("D", "1", "512", "/ora/x/")),
        bad("name /", enc("D", "1", "512", "/")),
        bad("name with a newline", enc("D", "1", "512", "/ora/x\nFAKE LINE")),
        bad("name with a tab", enc("D", "1", "512", "/ora/x\ty")),
        bad("name with DEL", enc("D", "1", "512", "/ora/x\x7fy")),
        bad("name with NUL", enc("D", "1", "512", std::string("/ora/x\0y", 8))),
        bad("longer than a header holds", tooLong),
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The element and the reason are new for each case, so an earlier result cannot make a
        // later check pass.
        OraElement e;
        std::string why;
        EXPECT_EQ(FsrDecodeOraName(c.encoded, e, why), c.decodes) << why;
        // The decoder the handler builds answers the same.
        std::unique_ptr<OraDBInfo> info = CreateOraDBInfo();
        // An ASSERT, because the next statement calls through the pointer.
        ASSERT_NE(info, nullptr);
        const OraElement viaDecoder = info->createOraElement(c.encoded, 0, 1, 0);
        // This also covers refused names, where both sides have to be empty. The name is the one
        // field compared between the two ways of decoding.
        EXPECT_EQ(viaDecoder.name, e.name);
        // A refusal has to show in three ways: the false result, an empty name and a reason in
        // words.
        if (!c.decodes) {
            EXPECT_TRUE(e.name.empty()) << e.name;
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_TRUE(why.empty()) << why;
        EXPECT_EQ(e.name, c.name);
        EXPECT_EQ(e.database, c.database);
        EXPECT_EQ(e.fileNumber, c.fileNumber);
        EXPECT_EQ(e.blockSize, c.blockSize);
        // The numbers the encoding does not carry stay as constructed.
        EXPECT_EQ(e.diskGroup, -1);
        EXPECT_EQ(e.disk, -1);
        EXPECT_EQ(e.version, 2);
    }
}

TEST(OraNameDecoder, EncodesOnlyWhatDecodesToTheSameElement)
{
    // The same limits seen from the encoder. The first case counts 10 bytes for "/ora/a.dbf". The
    // two long names have 1009 and 1010 bytes, which with 18 bytes of prefix make 1027, accepted,
    // and 1028, refused. A colon in the database is refused because it would read as the end of
    // that field.
    struct Case {
        const char* label;
        std::string name;
        std::string database;
        int32_t fileNumber;
        int32_t blockSize;
        std::string encoded;  // "" when refused
    } cases[] = {
        {"plain", "/ora/a.dbf", "FSRDB", 12, 8192, "ORA1:FSRDB:12:8192:10:/ora/a.dbf"},
        {"fills the header", longName(1027 - 18), "D", 1, 512, "ORA1:D:1:512:1009:" + longName(1009)},
        {"one byte too long", longName(1027 - 17), "D", 1, 512, ""},
        {"relative", "ora/a", "D", 1, 512, ""},
        {"dot-dot", "/ora/../a", "D", 1, 512, ""},
        {"control character", "/ora/a\rb", "D", 1, 512, ""},
        {"bad database", "/ora/a", "D:B", 1, 512, ""},
        {"file number zero", "/ora/a", "D", 0, 512, ""},
        {"negative file number", "/ora/a", "D", -4, 512, ""},
        {"block size not a power of two", "/ora/a", "D", 1, 3000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        OraElement e;
        e.name = c.name;
        e.database = c.database;
        e.fileNumber = c.fileNumber;
        e.blockSize = c.blockSize;
        std::string encoded, why;
        const bool made = FsrEncodeOraName(e, encoded, why);
        // An empty expected text means refusal, so one column gives both the expected result and
        // the expected output.
        EXPECT_EQ(made, !c.encoded.empty()) << why;
        if (made)
            EXPECT_EQ(encoded, c.encoded);
        else
            EXPECT_TRUE(encoded.empty());
    }
}

namespace {

// Decodes every name to "/double".
class FixedDecoder : public OraDBInfo {
public:
    // The arguments are ignored, so "/double" coming out of a handler shows that this decoder was
    // asked, whatever the header held.
    OraElement createOraElement(const std::string&, int, int, int) override
    {
        OraElement e;
        e.name = "/double";
        return e;
    }
};

KJFileHeader headerNamed(const std::string& name)
{
    KJFileHeader h;
    // The zeros after a shorter name end it with a NUL.
    std::memset(h.h_filename, 0, sizeof h.h_filename);
    // The copy is cut at the size of the field. A name as long as the field overwrites the last
    // zero, which gives the header without a NUL that the handler test needs.
    std::memcpy(h.h_filename, name.data(), std::min(name.size(), sizeof h.h_filename));
    return h;
}

}  // namespace

// The handler decodes with a fresh decoder for each header: ours unless
// another is installed, and ours again once that one is removed.
TEST(OraNameDecoder, HandlerNamesEachItemWithTheInstalledDecoder)
{
    const std::string good = enc("FSRDB", "1", "8192", "/ora/a.dbf");
    {
        OracleRestoreHandler handler(nullptr);
        EXPECT_EQ(handler.getType(), 2);
        EXPECT_TRUE(handler.getActualFileName().empty());
        // The result tells whether the name decoded; the decoded path is then kept in the handler
        // for getActualFileName.
        EXPECT_TRUE(handler.fromString(headerNamed(good)));
        EXPECT_EQ(handler.getActualFileName(), "/ora/a.dbf");
        // A second header that does not decode leaves nothing of the first.
        EXPECT_FALSE(handler.fromString(headerNamed("/ora/raw")));
        EXPECT_EQ(handler.getActualFileName(), "");
        // A name that fills the whole field without its NUL is read no further.
        std::string full(sizeof(KJFileHeader::h_filename), 'x');
        // The text lacks the "ORA1:" prefix, so it is refused by its content; the point is that
        // reading it stops at the end of the field.
        EXPECT_FALSE(handler.fromString(headerNamed(full)));
        long long length = 42;
        // The given length comes back as the count written, even with null data, so a caller sees
        // a complete write.
        EXPECT_EQ(handler.writeToDataHandler(0, nullptr, length), 42);
        EXPECT_EQ(handler.finalizeData(0, nullptr, length), 0);
        // The result here follows the argument: false for false, true for true.
        EXPECT_FALSE(handler.finalize(false));
        EXPECT_TRUE(handler.finalize(true));
    }
    // The maker is not bound to a handler and outlives this block, so it has to be removed again
    // below. The checks in between are EXPECTs, which do not leave the test early and skip the
    // removal.
    SetOraDBInfoMaker([] { return std::make_unique<FixedDecoder>(); });
    {
        OracleRestoreHandler handler(nullptr);
        // Our decoder would refuse "/anything", so a true result can come only from the installed
        // one.
        EXPECT_TRUE(handler.fromString(headerNamed("/anything")));
        EXPECT_EQ(handler.getActualFileName(), "/double");
    }
    // A null maker brings our decoder back.
    SetOraDBInfoMaker(nullptr);
    {
        OracleRestoreHandler handler(nullptr);
        // The same name that was accepted a moment ago is refused again, which shows that the
        // installed decoder is gone.
        EXPECT_FALSE(handler.fromString(headerNamed("/anything")));
        EXPECT_TRUE(handler.fromString(headerNamed(good)));
        EXPECT_EQ(handler.getActualFileName(), "/ora/a.dbf");
    }
}
