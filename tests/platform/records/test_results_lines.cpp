// The item lines of the results file: every name stays on its one line.
#include "platform/records/StoreResults.h"

#include "harness/SessionHarness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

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

// Each line reaches the file whole when it is written: a process killed
// after it leaves it there, and one killed before leaves nothing of it. A
// run that finds the file ending in a torn line starts on a new line.
TEST(ResultsFile, EveryLineIsInTheFileWholeOnceWrittenAndARunStartsOnANewLine)
{
    fsrtest::TestEnvironment env;
    StoreResults results(2, 4711, true, "");
    const std::string path = std::string(results.getDirectory()) + "restore.out";
    {
        std::FILE* torn = std::fopen(path.c_str(), "w");
        ASSERT_NE(torn, nullptr);
        std::fputs("BeginIndexedRestore pid:1\n/dest/a 1\n/dest/t/sha", torn);
        std::fclose(torn);
    }
    ASSERT_EQ(results.openFile(RESULTS_FILE_RESTORE, true, false), 0);
    ASSERT_EQ(results.putLine("BeginIndexedRestore pid:2", true), 0);
    const std::string before = readText(path);
    EXPECT_EQ(before, "BeginIndexedRestore pid:1\n/dest/a 1\n/dest/t/sha\nBeginIndexedRestore pid:2\n");
    ASSERT_EQ(results.setRestoreStatusOnObject("/dest/b  DATA", 1, false), 0);
    // Read by another reader while the file is still open, as after a kill.
    EXPECT_EQ(readText(path), before + "/dest/b  DATA 1\n");
    ASSERT_EQ(results.closeFile(), 0);

    // A file that ends in a newline gets none of its own.
    StoreResults again(2, 4711, true, "");
    ASSERT_EQ(again.openFile(RESULTS_FILE_RESTORE, true, false), 0);
    ASSERT_EQ(again.putLine("BeginIndexedRestore pid:3", true), 0);
    EXPECT_EQ(readText(path), before + "/dest/b  DATA 1\nBeginIndexedRestore pid:3\n");
}

// The readers pass over a torn line and count it: the last line without its
// newline, the head of a line a later run was glued to (a file written
// before runs started on a new line), a line that is neither an item nor a
// run's first or last.
TEST(ResultsFile, ReadersPassOverTornLinesAndCountThem)
{
    struct Case {
        const char* label;
        std::string content;
        uint64_t offset;
        std::vector<std::string> items;  // "<name>=<status>"
        std::vector<std::string> torn;
        bool tornBefore;
    };
    const Case cases[] = {
        {"whole", "BeginIndexedRestore pid:1\n/d/a 1\n/d/b  DATA  [ Reason: x ]  3\nEndIndexedRestore pid:1\n", 0,
         {"/d/a=1", "/d/b=3"}, {}, false},
        {"last_line_cut", "BeginIndexedRestore pid:1\n/d/a 1\n/d/t/sha", 0, {"/d/a=1"}, {"/d/t/sha"}, false},
        {"glued_to_the_next_run", "BeginIndexedRestore pid:1\n/d/t/shaBeginIndexedRestore pid:15056\n/d/a 1\n", 0,
         {"/d/a=1"}, {"/d/t/sha"}, false},
        {"glued_distributed", "/d/xBeginDistributedRestore pid:7\n/d/a 1\n", 0, {"/d/a=1"}, {"/d/x"}, false},
        {"name_that_holds_a_run_start", "/d/BeginIndexedRestore pid:5 1\n", 0, {"/d/BeginIndexedRestore pid:5=1"},
         {}, false},
        {"started_on_a_new_line", "BeginIndexedRestore pid:1\n/d/t/sha\nBeginIndexedRestore pid:2\n/d/a 1\n", 0,
         {"/d/a=1"}, {"/d/t/sha"}, false},
        {"read_from_the_run_after_a_torn_one", "/d/t/sha\nBeginIndexedRestore pid:2\n/d/a 1\n", 8, {"/d/a=1"}, {},
         true},
        {"read_from_a_run_glued_on", "/d/t/shaBeginIndexedRestore pid:2\n/d/a 1\n", 8, {"/d/a=1"}, {}, true},
        {"neither_item_nor_marker", "/d/a 1\nnot a line\n/d/b 0\n", 0, {"/d/a=1", "/d/b=0"}, {"not a line"}, false},
    };
    fsrtest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = dir.sub(std::string(c.label) + ".out");
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(c.content.c_str(), f);
        std::fclose(f);
        std::vector<std::string> items;
        std::vector<std::string> torn;
        const StoreResults::ReadNote note = StoreResults::ReadLines(path, c.offset, [&](const StoreResults::Line& l) {
            if (l.kind == StoreResults::Line::Item)
                items.push_back(std::string(l.name) + "=" + std::to_string(l.status));
            else if (l.kind == StoreResults::Line::Torn)
                torn.emplace_back(l.text);
        });
        EXPECT_EQ(items, c.items);
        EXPECT_EQ(torn, c.torn);
        EXPECT_EQ(note.tornLines, c.torn.size());
        EXPECT_EQ(note.tornBefore, c.tornBefore);
    }
}
