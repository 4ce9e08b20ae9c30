// A job that asked for nothing special logs no failure: the controlling
// peer writes each task option the session reads of every job, at the value
// that asks for nothing, and a client without an HSM layer never looks for
// one. What a job does set still reaches the session.
#include "tools/ProgramHarness.h"
#include "tools/peer/JobFile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <sstream>

using namespace fsrtest;
using nlohmann::json;

namespace {

// The log's lines at error level (-1).
std::vector<std::string> errorLines(const std::string& log)
{
    static const std::regex line(R"(^\S+ \d+ (\[job \d+\] )?(-?\d+) .*)");
    std::istringstream in(log);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_match(l, m, line) && m[2] == "-1")
            out.push_back(l);
    }
    return out;
}

// The texts of the failed reads a plain job used to log.
const char* const kFailedReads[] = {
    "error checking reference copy restore",
    "error getting restore as user option",
    "Error creating HVR object for",
    "Failed to read RESTORECOMMONOPTIONS_DELETE_FILES_BEFORE_RESTORE.",
    "Failed to get the option string from the DB",
    "Could not get GUI option value",
};

TEST(CleanJobLog, APlainWholeJobLogsNoFailure)
{
    Workplace w;
    Spit(w.src() + "/a.txt", "alpha\n");
    Spit(w.src() + "/sub/b.bin", RandomText(200000, 3));
    w.backup(1, {w.src()});
    const ProgramResult r = RunProgram("fsrestore", {"run", w.writeJob(w.jobDoc(6601, {1}))}, w.settings());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Slurp(w.dest() + "/src/a.txt"), "alpha\n");
    const std::string log = Slurp(w.base() + "/log/fsrestore.log");
    ASSERT_NE(log.find("6601"), std::string::npos) << "no log of the job";
    EXPECT_EQ(errorLines(log), std::vector<std::string>{});
    for (const char* text : kFailedReads)
        EXPECT_EQ(log.find(text), std::string::npos) << text;
    EXPECT_NE(log.find("RESTORECOMMONOPTIONS_DELETE_FILES_BEFORE_RESTORE was not set."), std::string::npos);
    EXPECT_NE(log.find("restore as user [0]"), std::string::npos);
}

// What the job sets reaches the session as it set it.
TEST(CleanJobLog, AnOptionTheJobSetsIsTheSessions)
{
    Workplace w;
    Spit(w.src() + "/a.txt", "alpha\n");
    w.backup(1, {w.src()});
    json doc = w.jobDoc(6602, {1});
    doc["taskOptions"] = {{"options", {{"339277882", true}}}};
    const ProgramResult r = RunProgram("fsrestore", {"run", w.writeJob(doc)}, w.settings());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string log = Slurp(w.base() + "/log/fsrestore.log");
    EXPECT_NE(log.find("RESTORECOMMONOPTIONS_DELETE_FILES_BEFORE_RESTORE was set."), std::string::npos) << log;
    EXPECT_EQ(errorLines(log), std::vector<std::string>{});
}

// The task options written for a job: each option the session reads of
// every job, unless the job sets it, however it wrote the number (a second
// key for one option would make the session refuse the record whole).
TEST(CleanJobLog, TheTaskOptionsHoldEachReadOptionOnce)
{
    struct Case {
        const char* label;
        json taskOptions;
        json options;  // what "options" must hold
        json group7;
        json group5;
    } cases[] = {
        {"nothing set", json::object(),
         {{"0x3dc4af91", 0}, {"0x1438f83a", false}},
         {{"0x3f", false}},
         {{"0x4c", true}}},
        {"set, in hexadecimal", {{"options", {{"0x1438f83a", true}, {"0x3dc4af91", 0}}}},
         {{"0x3dc4af91", 0}, {"0x1438f83a", true}},
         {{"0x3f", false}},
         {{"0x4c", true}}},
        {"set, in decimal", {{"options", {{"339277882", true}}}, {"groups", {{"7", {{"63", true}}}}}},
         {{"339277882", true}, {"0x3dc4af91", 0}},
         {{"63", true}},
         {{"0x4c", true}}},
        {"a group written in hexadecimal", {{"groups", {{"0x5", {{"0x4c", false}}}}}},
         {{"0x3dc4af91", 0}, {"0x1438f83a", false}},
         {{"0x3f", false}},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        json doc = {{"jobId", 7},
                    {"store", "/tmp/store"},
                    {"destination", "/tmp/out"},
                    {"sourcePaths", json::array({{{"path", "/data"}, {"stripLevel", 0}}})},
                    {"archives", json::array({{{"id", 1}}})},
                    {"taskOptions", c.taskOptions}};
        fsrpeer::Job job;
        std::string error;
        ASSERT_TRUE(fsrpeer::ParseJob(doc, job, error)) << error;
        // Not const: a member the record lacks reads as null.
        json written = fsrpeer::JobTaskOptions(job);
        for (auto it = c.options.begin(); it != c.options.end(); ++it)
            EXPECT_EQ(written["options"][it.key()], it.value()) << it.key() << "\n" << written.dump();
        EXPECT_EQ(written["options"].size(), c.options.size() + 2) << written.dump();  // with overwrite, validate-only
        EXPECT_EQ(written["groups"]["7"], c.group7) << written.dump();
        if (c.group5.is_null()) {
            EXPECT_EQ(written["groups"]["0x5"], json({{"0x4c", false}})) << written.dump();
            EXPECT_FALSE(written["groups"].contains("5")) << written.dump();
        } else {
            EXPECT_EQ(written["groups"]["5"], c.group5) << written.dump();
        }
    }
}

}  // namespace
