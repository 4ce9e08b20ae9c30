// A job file's "settings" tune the job, but never name a program the
// engine runs or a library it loads as root, nor move the directories where
// root keeps its records: such a job file is refused, naming the key, and
// the program ends with status 2 before anything runs.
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
    const char* const runs = "program or library";
    const char* const where = "keeps its own records or writes";
    struct Case {
        const char* section;
        const char* key;
        const char* refusal;  // null: the job may set it
    } cases[] = {
        {"AutoMount", "sMountProgram", runs},
        {"MediaManager", "sClientLibrary", runs},
        {"ProxyClient", "sClientProgram", runs},
        {"MySQL", "sLibPath", runs},
        {"Tessal/inst2/AutoMount", "sMountProgram", runs},
        // Whose disk images a job may mount and write as root.
        {"VSAgentless", "sImageOwner", runs},
        // Where root writes its journal, results and log, and what its
        // sweep of leftovers reads; which index directories it writes.
        {"Base", "dBASEHOME", where},
        {"Base", "dJOBRESULTS", where},
        {"EventManager", "dEVLOGDIR", where},
        {"SearchIndex", "sNodeFile", where},
        {"Tessal/inst2/Base", "dJOBRESULTS", where},
        // Other settings of the same sections still tune the job.
        {"AutoMount", "sFilesystems", nullptr},
        {"MediaManager", "sMountPathTable", nullptr},
        {"MySQL", "nClientTimeoutSec", nullptr},
        {"FileSystemAgent", "nRestoreSockets", nullptr},
        {"Base", "sClientName", nullptr},
        {"EventManager", "nDebugLevel", nullptr},
    };
    for (const Case& c : cases) {
        nlohmann::json doc = minimalJob();
        doc["settings"][c.section][c.key] = "/tmp/x";
        fsrpeer::Job job;
        std::string error;
        const bool parsed = fsrpeer::ParseJob(doc, job, error);
        EXPECT_EQ(parsed, c.refusal == nullptr) << c.section << "." << c.key << ": " << error;
        if (c.refusal != nullptr) {
            const std::string name = std::string("\"settings.") + c.section + "." + c.key + "\"";
            EXPECT_NE(error.find(name), std::string::npos) << error;
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
            EXPECT_NE(error.find("only the machine's settings file may set it"), std::string::npos) << error;
        }
    }
}

TEST(JobFileRootSettings, TheProgramRefusesSuchAJobWithStatus2)
{
    Workplace wp;
    Spit(wp.src() + "/a.txt", "alpha\n");
    wp.backup(1, {wp.src()});
    // A directory of a user's, where the job's records would go.
    const std::string elsewhere = wp.root() + "/elsewhere";
    std::filesystem::create_directories(elsewhere);
    for (const auto& [section, key] : {std::pair<const char*, const char*>{"MediaManager", "sClientLibrary"},
                                       {"AutoMount", "sMountProgram"},
                                       {"Base", "dBASEHOME"},
                                       {"Base", "dJOBRESULTS"},
                                       {"EventManager", "dEVLOGDIR"},
                                       {"SearchIndex", "sNodeFile"}}) {
        nlohmann::json doc = wp.jobDoc(31, {1});
        doc["settings"][section][key] = std::string(section) == "Base" || std::string(section) == "EventManager"
                                            ? elsewhere
                                            : wp.root() + "/evil.so";
        const ProgramResult r = RunProgram("fsrestore", {"run", wp.writeJob(doc)}, wp.settings());
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(std::string("\"settings.") + section + "." + key + "\""), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(wp.dest()));
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << section << "." << key;
    }
}

}  // namespace
