// The mapping list and the live-sync flag of a job file's task options.
#include "tools/peer/JobFile.h"

#include <gtest/gtest.h>

#include <string>

using nlohmann::json;

TEST(JobFileMappingList, ShapesAcceptedAndRefused)
{
    const json good = json::array({{{"source", "/data/a"}, {"destination", "/restore/a"}}});
    struct Case {
        const char* label;
        json taskOptions;
        std::string error; // "" when the job file is accepted
    } cases[] = {
        {"a list of mappings", {{"options", {{"0x5e93ea78", good}}}}, ""},
        {"the key written in decimal", {{"options", {{"1586752120", good}}}}, ""},
        {"an empty list", {{"options", {{"0x5e93ea78", json::array()}}}}, ""},
        {"live-sync restore flag", {{"jobOption", {{"liveSyncRestore", true}}}}, ""},
        {"a text instead of a list", {{"options", {{"0x5e93ea78", "/data/a"}}}},
         "\"taskOptions.options.0x5e93ea78\" must be a list of mappings"},
        {"an entry without its destination",
         {{"options", {{"0x5e93ea78", json::array({good[0], {{"source", "/b"}}})}}}},
         "\"taskOptions.options.0x5e93ea78[1]\" must hold the texts \"source\" and \"destination\""},
        {"an entry with a number",
         {{"options", {{"0x5e93ea78", json::array({{{"source", "/b"}, {"destination", 5}}})}}}},
         "\"taskOptions.options.0x5e93ea78[0]\" must hold the texts \"source\" and \"destination\""},
        {"an entry with a further member",
         {{"options",
           {{"0x5e93ea78", json::array({{{"source", "/b"}, {"destination", "/c"}, {"range", 5}}})}}}},
         "\"taskOptions.options.0x5e93ea78[0]\" must hold the texts \"source\" and \"destination\""},
        {"a list under another option", {{"options", {{"0x1", good}}}},
         "\"taskOptions.options.0x1\" must be a string, a number or true/false"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        json doc = {{"jobId", 77},
                    {"store", "/tmp/store"},
                    {"sourcePaths", json::array({{{"path", "/data"}, {"stripLevel", 0}}})},
                    {"archives", json::array({{{"id", 1}}})},
                    {"taskOptions", k.taskOptions}};
        fsrpeer::Job job;
        std::string error;
        EXPECT_EQ(fsrpeer::ParseJob(doc, job, error), k.error.empty());
        EXPECT_EQ(error, k.error);
        // What the job file gives reaches the task options unchanged.
        if (k.error.empty()) {
            const json written = fsrpeer::JobTaskOptions(job);
            for (const char* part : {"options", "jobOption"}) {
                if (!k.taskOptions.contains(part))
                    continue;
                for (auto it = k.taskOptions[part].begin(); it != k.taskOptions[part].end(); ++it)
                    EXPECT_EQ(written[part][it.key()], it.value()) << part << "." << it.key();
            }
        }
    }
}
