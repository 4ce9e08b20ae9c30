// A job file's "settings" tune the job, but never name a program the
// engine runs or a library it loads as root: such a job file is refused,
// naming the key, and the program ends with status 2 before anything runs.
#include "tools/ProgramHarness.h"
#include "tools/peer/JobFile.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace fsrtest;

namespace {

nlohmann::json minimalJob()
{
    return {{"jobId", 5}, {"store", "/nonexistent/store"}, {"destination", "/nonexistent/dest"},
            {"sourcePaths", {{{"path", "/src"}, {"stripLevel", 0}}}}, {"archives", {{{"id", 1}}}}};
}

TEST(JobFileRootSettings, ProgramAndLibraryPathsAreRefusedNamingTheKey)
{
    struct Case {
        const char* section;
        const char* key;
        bool refused;
    } cases[] = {
        {"AutoMount", "sMountProgram", true},
        {"MediaManager", "sClientLibrary", true},
        {"ProxyClient", "sClientProgram", true},
        {"MySQL", "sLibPath", true},
        {"Tessal/inst2/AutoMount", "sMountProgram", true},
        // Whose disk images a job may mount and write as root.
        {"VSAgentless", "sImageOwner", true},
        // Other settings of the same sections still tune the job.
        {"AutoMount", "sFilesystems", false},
        {"MediaManager", "sMountPathTable", false},
        {"MySQL", "nClientTimeoutSec", false},
        {"FileSystemAgent", "nRestoreSockets", false},
    };
    for (const Case& c : cases) {
        nlohmann::json doc = minimalJob();
        doc["settings"][c.section][c.key] = "/tmp/x";
        fsrpeer::Job job;
        std::string error;
        const bool parsed = fsrpeer::ParseJob(doc, job, error);
        EXPECT_EQ(parsed, !c.refused) << c.section << "." << c.key << ": " << error;
        if (c.refused) {
            const std::string name = std::string("\"settings.") + c.section + "." + c.key + "\"";
            EXPECT_NE(error.find(name), std::string::npos) << error;
            EXPECT_NE(error.find("program or library"), std::string::npos) << error;
        }
    }
}

TEST(JobFileRootSettings, TheProgramRefusesSuchAJobWithStatus2)
{
    Workplace wp;
    Spit(wp.src() + "/a.txt", "alpha\n");
    wp.backup(1, {wp.src()});
    for (const auto& [section, key] : {std::pair<const char*, const char*>{"MediaManager", "sClientLibrary"},
                                       {"AutoMount", "sMountProgram"}}) {
        nlohmann::json doc = wp.jobDoc(31, {1});
        doc["settings"][section][key] = wp.root() + "/evil.so";
        const ProgramResult r = RunProgram("fsrestore", {"run", wp.writeJob(doc)}, wp.settings());
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(std::string("\"settings.") + section + "." + key + "\""), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(wp.dest()));
    }
}

}  // namespace
