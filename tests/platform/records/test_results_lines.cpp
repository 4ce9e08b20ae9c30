// The item lines of the results file: every name stays on its one line.
#include "platform/records/StoreResults.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

TEST(ResultsLines, NamesAreEscapedAndFollowedByTheirStatus)
{
    struct Case {
        const char* text;
        int status;
        std::string line;
    };
    const Case cases[] = {
        {"/d/f", 1, "/d/f 1\n"},
        {"", 0, " 0\n"},
        {"/d/a b  DATA", 12, "/d/a b  DATA 12\n"},
        {"/d/back\\slash", 3, "/d/back\\\\slash 3\n"},
        {"/d/new\nline", 3, "/d/new\\nline 3\n"},
        {"\x01start", 2, "\\x01start 2\n"},
        {"end\x1f", 2, "end\\x1F 2\n"},
        {"/d/del\x7f", 2, "/d/del\\x7F 2\n"},
        {"/d/\t\r", 2, "/d/\\x09\\x0D 2\n"},
        {"/d/\xc3\xa9t\xc3\xa9", 5, "/d/\xc3\xa9t\xc3\xa9 5\n"},
        {"/d/f", -7, "/d/f -7\n"},
        {"/d/f", 2147483647, "/d/f 2147483647\n"},
    };
    std::string appended = "kept|";
    std::string expectedAppended = "kept|";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(StoreResults::FormatItemLine(c.text, c.status), c.line);
        EXPECT_EQ(StoreResults::EscapeForLine(c.text) + " " + std::to_string(c.status) + "\n", c.line);
        StoreResults::AppendItemLine(appended, c.text, c.status);
        expectedAppended += c.line;
    }
    EXPECT_EQ(appended, expectedAppended);
    EXPECT_EQ(StoreResults::EscapeForLine(nullptr), "");
}

// Names are passed over several bytes at a time: a byte to escape is found
// wherever it stands in a long name, and a byte beside one (or one with the
// high bit set) is not taken for one.
TEST(ResultsLines, EveryByteIsEscapedWhereverItStandsInALongName)
{
    const auto reference = [](const std::string& text) {
        std::string out;
        for (unsigned char c : text) {
            if (c == '\\') {
                out += "\\\\";
            } else if (c == '\n') {
                out += "\\n";
            } else if (c < 0x20 || c == 0x7f) {
                char buf[5];
                std::snprintf(buf, sizeof buf, "\\x%02X", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
        return out;
    };
    for (int byte = 1; byte < 256; ++byte) {
        for (size_t at = 0; at < 24; ++at) {
            std::string name(24, 'a');
            name[at] = static_cast<char>(byte);
            // A neighbour that borrows in the word arithmetic.
            if (at + 1 < name.size())
                name[at + 1] = static_cast<char>(0x20);
            SCOPED_TRACE(testing::Message() << "byte " << byte << " at " << at);
            EXPECT_EQ(StoreResults::EscapeForLine(name.c_str()), reference(name));
        }
    }
    std::mt19937 random(52);
    for (int round = 0; round < 2000; ++round) {
        std::string name(1 + random() % 40, 'x');
        for (char& c : name)
            c = static_cast<char>(1 + random() % 255);
        EXPECT_EQ(StoreResults::EscapeForLine(name.c_str()), reference(name)) << "round " << round;
    }
}
