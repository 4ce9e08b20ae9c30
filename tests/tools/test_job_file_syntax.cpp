// A job file that is not JSON is named with where it stops being JSON, as
// an editor shows the place: line and column.
#include "tools/ProgramHarness.h"
#include "tools/peer/JobFile.h"

#include <gtest/gtest.h>

namespace {

struct SyntaxCase {
    const char* label;
    const char* text;
    const char* place;  // "line L, column C" as the message gives it
    const char* why;    // a part of the parser's sentence
};

class JobFileSyntax : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(JobFileSyntax, NamesTheLineAndColumn)
{
    const SyntaxCase& c = GetParam();
    fsrtest::Workplace w;
    const std::string path = w.root() + "/job.json";
    fsrtest::Spit(path, c.text);
    fsrpeer::Job job;
    std::string error;
    ASSERT_FALSE(fsrpeer::LoadJobFile(path, job, error));
    EXPECT_EQ(error.rfind(path + " is not valid JSON at " + c.place + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
    // The library's own prefix and place are not repeated.
    EXPECT_EQ(error.find("[json.exception"), std::string::npos) << error;
    EXPECT_EQ(error.find("parse error at"), std::string::npos) << error;
}

const SyntaxCase kSyntaxCases[] = {
    {"a_comma_before_the_closing_brace", "{\n  \"jobId\": 61,\n  \"store\": \"/x\",\n}\n", "line 4, column 1",
     "unexpected '}'"},
    {"a_word_that_is_no_value", "{\n  \"jobId\": 61 x\n}\n", "line 2, column 15", "invalid literal"},
    {"a_line_break_inside_a_string", "{\"jobId\": 61, \"store\": \"abc\n\"}", "line 1, column 28",
     "control character"},
    {"the_text_ends_early", "{\"jobId\": 61,", "line 1, column 13", "unexpected end of input"},
    {"an_empty_file", "", "line 1, column 1", "unexpected end of input"},
};

INSTANTIATE_TEST_SUITE_P(Texts, JobFileSyntax, ::testing::ValuesIn(kSyntaxCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The program says so on standard error and refuses the job.
TEST(JobFileSyntaxProgram, IsRefusedWithThePlace)
{
    fsrtest::Workplace w;
    const std::string path = w.root() + "/job.json";
    fsrtest::Spit(path, "{\n  \"jobId\": 61,\n  \"store\": \"/x\",\n}\n");
    const fsrtest::ProgramResult r = fsrtest::RunProgram("fsrestore", {"run", path}, w.settings());
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(path + " is not valid JSON at line 4, column 1: "), std::string::npos) << r.err;
}

}  // namespace
