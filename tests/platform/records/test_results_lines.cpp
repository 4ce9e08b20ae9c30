// The item lines of the results file: every name stays on its one line.
#include "platform/records/StoreResults.h"

#include <gtest/gtest.h>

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
