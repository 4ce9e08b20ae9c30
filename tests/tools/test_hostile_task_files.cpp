// Whole jobs through `fsrestore run` whose own files are hostile: a task
// file the session refuses fails the job at set-up with a sentence naming
// the file and the key or field, before anything is written; a job file
// nested deep enough to end a recursive copy is refused with exit 2.
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>

#include <filesystem>

using fsrtest::ProgramResult;
using fsrtest::RunProgram;
using fsrtest::Workplace;
using nlohmann::json;

namespace {

constexpr long long kJob = 63;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(TaskOptionFileJobs, ARefusedTaskFileFailsTheJobAndWritesNothing)
{
    struct Case {
        const char* label;
        json taskOptions;
        std::string says;  // after "task options [<file>]"
    } cases[] = {
        {"key_with_a_blank", {{"options", {{" 0x20", true}}}},
         ": key \" 0x20\" of \"options\" is not a decimal or 0x-hexadecimal number of 32 bits"},
        {"negative_key", {{"options", {{"-18446744073709551615", "x"}}}},
         ": key \"-18446744073709551615\" of \"options\""},
        {"option_key_twice", {{"options", {{"10", true}, {"0xa", false}}}},
         ": keys \"0xa\" and \"10\" of \"options\" name the same option"},
        {"narrowing_app_type", {{"jobOption", {{"destAppType", 4294967325ull}}}},
         ": field \"jobOption.destAppType\" is 4294967325, not a whole number from 0 to 4294967295"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Workplace w;
        fsrtest::Spit(w.src() + "/a.txt", "alpha\n");
        w.backup(1, {w.src()});
        json doc = w.jobDoc(kJob, {1});
        doc["taskOptions"] = c.taskOptions;
        ProgramResult r = RunProgram("fsrestore", {"run", w.writeJob(doc)}, w.settings());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(has(r.out, "Restore: The task options of the job cannot be read: task options [")) << r.out;
        EXPECT_TRUE(has(r.out, "/" + std::to_string(kJob) + ".json]" + c.says)) << r.out;
        EXPECT_TRUE(fsrtest::TreeBelow(w.dest()).empty());
    }
}

TEST(TaskOptionFileJobs, KeysOfTheDocumentedFormsStillRun)
{
    Workplace w;
    fsrtest::Spit(w.src() + "/a.txt", "alpha\n");
    w.backup(1, {w.src()});
    json doc = w.jobDoc(kJob, {1});
    // Decimal with a leading zero, and hexadecimal of either case.
    doc["taskOptions"] = {{"options", {{"0100", true}, {"0xABCDEF01", "x"}}}, {"groups", {{"07", {{"0x3f", false}}}}}};
    ProgramResult r = RunProgram("fsrestore", {"run", w.writeJob(doc)}, w.settings());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(fsrtest::Slurp(w.dest() + "/src/a.txt"), "alpha\n");
}

TEST(TaskOptionFileJobs, ADeepJobFileIsRefused)
{
    Workplace w;
    // 300,000 nested lists below a member the job file copies.
    const std::string deep = std::string(300000, '[') + std::string(300000, ']');
    fsrtest::Spit(w.root() + "/deep.json", "{\"jobId\":" + std::to_string(kJob) + ",\"store\":\"" + w.store() +
                                               "\",\"sourcePaths\":[\"/x\"],\"archives\":[{\"id\":1}],"
                                               "\"taskOptions\":{\"options\":{\"0x10\":" + deep + "}}}");
    ProgramResult r = RunProgram("fsrestore", {"run", w.root() + "/deep.json"}, w.settings());
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.signo, 0);
    EXPECT_TRUE(has(r.err, w.root() + "/deep.json nests lists and objects more than 64 levels deep")) << r.err;
}
