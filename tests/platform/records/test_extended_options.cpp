/*
 * Checks how text such as "a=1;b=2" is split into keys and values, looked up, converted to numbers
 * and masked. A table pins the syntax case by case, querying a new object for each row through the
 * four lookup calls. Two randomised tests then cover what a table cannot: quoted values must come
 * back unchanged, and arbitrary bytes must still give usable keys and an unmasked text equal to
 * the input. Their generators have fixed seeds, so a failing round comes back on the next run.
 */
#include "platform/records/CExtendedOptions.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// One text and one key with the expected result of each lookup. A key that is not present is
// expected to give an empty value and 0 for both numbers.
struct LookupCase {
    const char* name;
    const char* text;
    const char* key;
    bool present;
    const char* value;
    int32_t asInt;
    uint64_t asUInt;
};

// Several rows may share a text to check different keys of it. A number that does not fit gives 0
// for that type alone: 2147483648 is 0 as a signed 32-bit value but intact as unsigned, and -5 is
// the reverse. The value itself stays as written, so "0x1F" is returned as text and 31 as a
// number.
const LookupCase kLookupCases[] = {
    {"plain", "a=1;b=2", "b", true, "2", 2, 2},
    {"blanks around key and value", "  a \t=  x y  ;b=2", "a", true, "x y", 0, 0},
    {"key is case-sensitive", "Key=1", "key", false, "", 0, 0},
    {"empty value", "a=;b=1", "a", true, "", 0, 0},
    {"value may hold '='", "a=x=y;b=1", "a", true, "x=y", 0, 0},
    {"quoted value with separators", "q=\"x;y=z\";r=1", "q", true, "x;y=z", 0, 0},
    {"quoted value keeps blanks", "q=\"  padded  \"", "q", true, "  padded  ", 0, 0},
    {"escaped quote and backslash", "q=\"say \\\"hi\\\" \\\\ ok\"", "q", true, "say \"hi\" \\ ok", 0, 0},
    {"other backslash kept", "q=\"a\\nb\"", "q", true, "a\\nb", 0, 0},
    {"blanks after closing quote", "q=\"v\"   ;r=2", "q", true, "v", 0, 0},
    {"piece after quoted value", "q=\"v\"   ;r=2", "r", true, "2", 2, 2},
    {"text after closing quote", "q=\"v\"junk;r=2", "q", false, "", 0, 0},
    {"recovery after text after quote", "q=\"v\"junk;r=2", "r", true, "2", 2, 2},
    {"unterminated quote swallows the rest", "a=1;b=\"xx;c=3", "c", false, "", 0, 0},
    {"unterminated quote drops its own key", "a=1;b=\"xx;c=3", "b", false, "", 0, 0},
    {"before unterminated quote", "a=1;b=\"xx;c=3", "a", true, "1", 1, 1},
    {"later repeat wins", "a=1;a=2;a=3", "a", true, "3", 3, 3},
    {"piece without equals ignored", "junk;a=4;b", "a", true, "4", 4, 4},
    {"trailing piece without equals", "junk;a=4;b", "b", false, "", 0, 0},
    {"empty key ignored", "=5;a=6", "", false, "", 0, 0},
    {"empty pieces", ";;;a=7;;", "a", true, "7", 7, 7},
    {"unquoted value keeps a quote inside", "a=x\"y", "a", true, "x\"y", 0, 0},
    {"hex", "n=0x1F", "n", true, "0x1F", 31, 31},
    {"upper-case hex prefix", "n=0XfF", "n", true, "0XfF", 255, 255},
    {"negative", "n=-5", "n", true, "-5", -5, 0},
    {"plus sign", "n=+7", "n", true, "+7", 7, 7},
    {"int max", "n=2147483647", "n", true, "2147483647", INT32_MAX, 2147483647u},
    {"int max + 1", "n=2147483648", "n", true, "2147483648", 0, 2147483648u},
    {"int min", "n=-2147483648", "n", true, "-2147483648", INT32_MIN, 0},
    {"int min - 1", "n=-2147483649", "n", true, "-2147483649", 0, 0},
    {"hex above int max", "n=0xFFFFFFFF", "n", true, "0xFFFFFFFF", 0, 0xFFFFFFFFu},
    {"uint max", "n=18446744073709551615", "n", true, "18446744073709551615", 0, UINT64_MAX},
    {"uint max + 1", "n=18446744073709551616", "n", true, "18446744073709551616", 0, 0},
    {"hex uint max", "n=0xffffffffffffffff", "n", true, "0xffffffffffffffff", 0, UINT64_MAX},
    {"hex too long", "n=0x10000000000000000", "n", true, "0x10000000000000000", 0, 0},
    {"huge decimal", "n=99999999999999999999999999", "n", true, "99999999999999999999999999", 0, 0},
    {"bare hex prefix", "n=0x", "n", true, "0x", 0, 0},
    {"trailing garbage", "n=12abc", "n", true, "12abc", 0, 0},
    {"sign only", "n=-", "n", true, "-", 0, 0},
    {"number inside quotes", "n=\" 42 \"", "n", true, " 42 ", 42, 42},
    {"leading zeros", "n=007", "n", true, "007", 7, 7},
};

} // namespace

TEST(ExtendedOptionsTest, LookupsFollowTheSyntax)
{
    for (const LookupCase& lc : kLookupCases) {
        SCOPED_TRACE(std::string(lc.name) + ": " + lc.text);
        const CExtendedOptions options(lc.text);
        // This is what tells "a=" from a missing key, since both give an empty value and zeros.
        EXPECT_EQ(options.hasOption(lc.key), lc.present);
        EXPECT_EQ(options.getOption(lc.key), lc.value);
        EXPECT_EQ(options.getOptionAsInt(lc.key), lc.asInt);
        EXPECT_EQ(options.getOptionAsUInt(lc.key), lc.asUInt);
    }
}

TEST(ExtendedOptionsTest, KeysAreListedOnceInSortedOrder)
{
    // "broken" has no equals sign and "=9" has no key, so neither is listed; " mid " loses its
    // blanks, and the repeated alpha counts once.
    const CExtendedOptions options("zeta=1;alpha=2; mid =3;alpha=4;broken;=9");
    EXPECT_EQ(options.keys(), (std::vector<std::string>{"alpha", "mid", "zeta"}));
    // The cast passes a typed null pointer, which must act like an empty text and give no keys.
    EXPECT_TRUE(CExtendedOptions(static_cast<const char*>(nullptr)).keys().empty());
    EXPECT_TRUE(CExtendedOptions("").keys().empty());
}

TEST(ExtendedOptionsTest, MaskedTextHidesOnlyTheChosenValues)
{
    // Both pass pieces must be hidden, although a lookup would return only the later one. The
    // unterminated x must be hidden too, although lookups do not know such a key.
    const CExtendedOptions options("user=bob; pass = \"a;b\" ;pass=c;x=\"unterminated");
    auto isPass = [](const std::string& key) { return key == "pass" || key == "x"; };
    // The mask replaces the quotes along with the value, while blanks around the piece stay. Its
    // five stars do not follow the value's length.
    EXPECT_EQ(options.maskedText(isPass), "user=bob; pass = ***** ;pass=*****;x=*****");
    // With no predicate nothing is hidden and the text comes back as given.
    EXPECT_EQ(options.maskedText(nullptr), "user=bob; pass = \"a;b\" ;pass=c;x=\"unterminated");
}

namespace {

// Puts a backslash before quotes and backslashes only, the two characters the reader unescapes:
// a"b becomes "a\"b". Separators, blanks and newlines need nothing more than the surrounding
// quotes.
std::string Quote(const std::string& value)
{
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

// Whatever a writer puts in values, quoting them gets them back unchanged.
TEST(ExtendedOptionsTest, QuotedValuesRoundTrip)
{
    std::mt19937 rng(12345);
    const std::string alphabet = "ab;=\"\\ \t:#~/x\n";
    for (int round = 0; round < 300; ++round) {
        std::map<std::string, std::string> written;
        std::string text;
        const int count = static_cast<int>(rng() % 6);
        for (int i = 0; i < count; ++i) {
            // Up to five pieces share four possible keys, so repeats are common.
            const std::string key = "k" + std::to_string(rng() % 4);
            std::string value;
            const int len = static_cast<int>(rng() % 12);
            for (int j = 0; j < len; ++j)
                value += alphabet[rng() % alphabet.size()];
            // The map keeps the last value for a key while the text keeps each piece, which
            // matches the rule that a later repeat wins.
            written[key] = value;
            if (!text.empty())
                text += ";";
            text += key + "=" + Quote(value);
        }
        const CExtendedOptions options(text);
        SCOPED_TRACE(text);
        std::vector<std::string> keys;
        for (const auto& entry : written) {
            // The map iterates in sorted order, the order keys() must return.
            keys.push_back(entry.first);
            EXPECT_EQ(options.getOption(entry.first), entry.second);
        }
        EXPECT_EQ(options.keys(), keys);
    }
}

// Arbitrary bytes never crash the reader or overflow a conversion (the
// sanitizer build turns either into a failure).
TEST(ExtendedOptionsTest, ArbitraryBytesAreHandled)
{
    std::mt19937 rng(777);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        const int len = static_cast<int>(rng() % 64);
        for (int j = 0; j < len; ++j) {
            // Bias toward the characters the syntax cares about.
            static const char special[] = {';', '=', '"', '\\', ' ', '0', 'x', '9', '-', '\0'};
            // About half the characters come from the syntax's own set, the rest from all byte
            // values. Both can yield a zero byte, so the text has to be passed as a std::string
            // with its length.
            text += (rng() % 2) ? special[rng() % sizeof(special)] : static_cast<char>(rng() % 256);
        }
        const CExtendedOptions options(text);
        for (const std::string& key : options.keys()) {
            EXPECT_TRUE(options.hasOption(key));
            EXPECT_FALSE(key.empty());
            // The result is ignored; the conversion only has to finish, whatever the value holds.
            options.getOptionAsInt(key);
            options.getOptionAsUInt(key);
        }
        // Hiding nothing must reproduce the input byte for byte, malformed pieces and zero bytes
        // included.
        EXPECT_EQ(options.maskedText([](const std::string&) { return false; }), text);
        options.maskedText([](const std::string&) { return true; });
    }
}

TEST(ExtendedOptionsTest, NumberParsersReportFailure)
{
    // 99 is a marker: a failed parse must leave the output variable as it was.
    int32_t i = 99;
    EXPECT_FALSE(CExtendedOptions::parseInt32("x", i));
    EXPECT_EQ(i, 99);
    EXPECT_TRUE(CExtendedOptions::parseInt32(" -12 ", i));
    EXPECT_EQ(i, -12);
    uint64_t u = 99;
    // A minus sign is refused and not wrapped round to the largest unsigned value.
    EXPECT_FALSE(CExtendedOptions::parseUInt64("-1", u));
    EXPECT_EQ(u, 99u);
    EXPECT_TRUE(CExtendedOptions::parseUInt64("0x10", u));
    EXPECT_EQ(u, 16u);
}
