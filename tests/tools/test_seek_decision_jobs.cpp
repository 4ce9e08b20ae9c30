// Whole jobs whose items are asked for with version-10 seeks: fsarchive
// backs a tree up, `fsrestore run` restores it through the controlling peer
// into a destination that already holds some of it, and the session decides
// before reading which items need no reading.
#include "platform/store/ArchiveStore.h"
#include "stream/FileResult.h"
#include "tools/ProgramHarness.h"
#include "tools/peer/JobFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using fsrtest::ProgramResult;
using fsrtest::Workplace;
using nlohmann::json;

namespace {

constexpr long long kJob = 1616;
constexpr time_t kFuture = 4102444800;  // 2100-01-01: newer than any backup
constexpr time_t kPast = 1000;

void setTime(const std::string& path, time_t t)
{
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// Backs up src/{a.txt, b.txt, docs/c.txt} as archive 1 and puts a.txt (newer
// than the backup) and b.txt (older) at the destination.
struct Scene {
    Workplace w;
    std::map<std::string, uint64_t> offsets;  // by path below src
    json doc;

    explicit Scene(uint64_t archives = 1)
    {
        fsrtest::Spit(w.src() + "/a.txt", "alpha\n");
        fsrtest::Spit(w.src() + "/b.txt", "bravo\n");
        std::filesystem::create_directories(w.src() + "/docs");
        fsrtest::Spit(w.src() + "/docs/c.txt", "charlie\n");
        for (uint64_t id = 1; id <= archives; ++id)
            w.backup(id, {w.src()});
        std::vector<ArchiveIndexEntry> index;
        EXPECT_FALSE(ArchiveStore(w.store()).readIndex(1, index).IsError());
        for (const ArchiveIndexEntry& e : index)
            offsets[e.path.substr(w.src().size())] = e.offset;
        std::filesystem::create_directories(w.dest() + "/src");
        fsrtest::Spit(out("a.txt"), "LOCAL\n");
        setTime(out("a.txt"), kFuture);
        fsrtest::Spit(out("b.txt"), "OLD\n");
        setTime(out("b.txt"), kPast);
        // Every seek the session forwards to the restore head is logged.
        std::ofstream(w.settings(), std::ios::app) << "[EventManager]\nnDebugLevel=5\n";
        std::vector<uint64_t> ids;
        for (uint64_t id = 1; id <= archives; ++id)
            ids.push_back(id);
        doc = w.jobDoc(kJob, ids);
        doc["seekForm"] = "v10";
    }
    std::string out(const std::string& rel) const { return w.dest() + "/src/" + rel; }

    ProgramResult run()
    {
        const std::string job = w.writeJob(doc);
        return fsrtest::RunProgram("fsrestore", {"run", job}, w.settings());
    }
    std::string log() const { return fsrtest::Slurp(w.base() + "/log/fsrestore.log"); }

    // The offsets the restore head was asked for.
    std::multiset<uint64_t> headReads() const
    {
        std::multiset<uint64_t> reads;
        std::istringstream in(log());
        const std::string mark = "FSR_MSG_SEEK_TO_OFFSET [";
        for (std::string line; std::getline(in, line);) {
            const size_t p = line.find(mark);
            if (p != std::string::npos)
                reads.insert(std::stoull(line.substr(p + mark.size())));
        }
        return reads;
    }
    bool read(const std::string& rel) const { return headReads().count(offsets.at("/" + rel)) != 0; }

    // The results line of a destination path, "" when none.
    std::string resultOf(const std::string& rel) const
    {
        std::istringstream in(fsrtest::Slurp(w.resultsFile(kJob)));
        for (std::string line; std::getline(in, line);)
            for (const std::string& name : {out(rel), out(rel) + "/", w.src() + "/" + rel})
                if (line.compare(0, name.size() + 1, name + " ") == 0)
                    return line;
        return "";
    }
};

bool carries(const std::string& line, uint32_t code) { return line.find(FsrEventText(code)) != std::string::npos; }

}  // namespace

TEST(SeekDecisionJobs, NewerItemsAtTheDestinationAreNotRead)
{
    for (const char* form : {"v10", "v10v2"}) {
        SCOPED_TRACE(form);
        Scene s;
        s.doc["seekForm"] = form;
        ProgramResult r = s.run();
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_FALSE(s.read("a.txt")) << s.log();
        EXPECT_TRUE(s.read("b.txt"));
        EXPECT_TRUE(s.read("docs/c.txt"));
        EXPECT_TRUE(s.read("docs"));
        EXPECT_EQ(fsrtest::Slurp(s.out("a.txt")), "LOCAL\n");
        EXPECT_EQ(fsrtest::Slurp(s.out("b.txt")), "bravo\n");
        EXPECT_EQ(fsrtest::Slurp(s.out("docs/c.txt")), "charlie\n");
        EXPECT_TRUE(carries(s.resultOf("a.txt"), 0x17000040)) << s.resultOf("a.txt");
        EXPECT_NE(r.out.find("1 skipped, 0 failed"), std::string::npos) << r.out;
        EXPECT_NE(s.log().find("This job will optimize restore"), std::string::npos);
        EXPECT_NE(s.log().find("Number of files skipped by SEEK optimization=[1]"), std::string::npos);
    }
}

TEST(SeekDecisionJobs, JobOptionsDecideWhatIsRead)
{
    struct Case {
        const char* label;
        std::function<void(Scene&)> prepare;
        std::vector<std::string> read, notRead;
        std::map<std::string, uint32_t> skipped;  // results codes of items not read
        std::function<void(Scene&, const ProgramResult&)> check;
    };
    const std::vector<Case> cases = {
        {"do-not-overwrite",
         [](Scene& s) { s.doc["overwrite"] = "never"; },
         {"docs/c.txt"},
         {"a.txt", "b.txt"},
         {{"a.txt", 0x17000040}, {"b.txt", 0x17000040}},
         [](Scene& s, const ProgramResult&) { EXPECT_EQ(fsrtest::Slurp(s.out("b.txt")), "OLD\n"); }},
        {"restore-only-if-exists",
         [](Scene& s) { s.doc["taskOptions"] = {{"groups", {{"7", {{"0x31", true}}}}}}; },
         {"b.txt"},
         {"a.txt", "docs/c.txt"},
         {{"a.txt", 0x17000040}, {"docs", 0x17000065}, {"docs/c.txt", 0x17000065}},
         [](Scene& s, const ProgramResult&) { EXPECT_FALSE(std::filesystem::exists(s.out("docs/c.txt"))); }},
        {"optimisation switched off",
         [](Scene& s) { s.doc["settings"] = {{"FileSystemAgent", {{"bDisableSeekOptimization", "1"}}}}; },
         {"a.txt", "b.txt", "docs/c.txt"},
         {},
         {},
         [](Scene& s, const ProgramResult&) {
             EXPECT_EQ(s.log().find("This job will optimize restore"), std::string::npos);
             // The restore object still keeps the newer copy.
             EXPECT_EQ(fsrtest::Slurp(s.out("a.txt")), "LOCAL\n");
         }},
        {"validate-only gets a plain object",
         [](Scene& s) { s.doc["validateOnly"] = true; },
         {"a.txt", "b.txt", "docs/c.txt"},
         {},
         {},
         [](Scene& s, const ProgramResult&) {
             EXPECT_NE(s.log().find("Seek optimization is disabled as this is a \"Validate Only\" restore"),
                       std::string::npos);
             EXPECT_EQ(fsrtest::Slurp(s.out("b.txt")), "OLD\n");
         }},
        {"a mapping that rejects an item",
         [](Scene& s) {
             fsrtest::Spit(s.w.root() + "/map.txt", "\"" + s.w.src() + "/docs\",\"\"\n");
             s.doc["mappingFile"] = s.w.root() + "/map.txt";
             s.doc["restoreUnmapped"] = true;
         },
         {"b.txt"},
         {"a.txt", "docs/c.txt"},
         {{"a.txt", 0x17000040}, {"docs/c.txt", 0x1700005c}},
         [](Scene& s, const ProgramResult&) { EXPECT_FALSE(std::filesystem::exists(s.out("docs/c.txt"))); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Scene s;
        c.prepare(s);
        ProgramResult r = s.run();
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        for (const std::string& rel : c.read)
            EXPECT_TRUE(s.read(rel)) << rel;
        for (const std::string& rel : c.notRead)
            EXPECT_FALSE(s.read(rel)) << rel;
        for (const auto& [rel, code] : c.skipped)
            EXPECT_TRUE(carries(s.resultOf(rel), code)) << rel << ": " << s.resultOf(rel)
                                                         << "\n" << fsrtest::Slurp(s.w.resultsFile(kJob));
        if (c.check)
            c.check(s, r);
    }
}

TEST(SeekDecisionJobs, ASecondArchiveKeepsTheObjectAndItsCount)
{
    Scene s(2);
    ProgramResult r = s.run();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Archive 1 skips a.txt; archive 2 finds all three files as new as its own.
    EXPECT_NE(s.log().find("Number of files skipped by SEEK optimization=[4]"), std::string::npos) << s.log();
    EXPECT_EQ(fsrtest::Slurp(s.out("b.txt")), "bravo\n");
    EXPECT_EQ(fsrtest::Slurp(s.out("a.txt")), "LOCAL\n");
}

TEST(SeekDecisionJobs, JobFileSeekFormAndDeletes)
{
    const json base = {{"jobId", 5}, {"store", "/s"}, {"sourcePaths", {"/d"}}, {"archives", {{{"id", 1}}}}};
    struct Case {
        json extra;
        const char* error;  // "" when the job is good
    };
    const std::vector<Case> cases = {
        {{{"seekForm", "v10"}}, ""},
        {{{"seekForm", "v10v2"}}, ""},
        {{{"seekForm", "v11"}}, "\"seekForm\" must be"},
        {{{"seekForm", 10}}, "\"seekForm\" must be a string"},
        {{{"deletes", {{{"path", "/d/x"}, {"directory", true}}, {{"path", "/d/y"}}}}}, ""},
        {{{"deletes", "/d/x"}}, "\"deletes\" must be a list"},
        {{{"deletes", {{{"directory", true}}}}}, "\"deletes[0].path\" is missing"},
        {{{"deletes", {{{"path", "/d/x"}, {"directory", "yes"}}}}}, "\"deletes[0].directory\" must be true or false"},
        {{{"deletes", {{{"path", "/d/x"}, {"recursive", true}}}}}, "unknown key \"deletes[0].recursive\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra.dump());
        json doc = base;
        doc.update(c.extra);
        fsrpeer::Job job;
        std::string error;
        const bool ok = fsrpeer::ParseJob(doc, job, error);
        EXPECT_EQ(ok, std::string(c.error).empty()) << error;
        if (!ok) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    fsrpeer::Job job;
    std::string error;
    json doc = base;
    doc["seekForm"] = "v10v2";
    doc["deletes"] = {{{"path", "/d/x"}, {"directory", true}}, {{"path", "/d/y"}}};
    ASSERT_TRUE(fsrpeer::ParseJob(doc, job, error)) << error;
    EXPECT_EQ(job.seekForm, "v10v2");
    ASSERT_EQ(job.deletes.size(), 2u);
    EXPECT_EQ(job.deletes[0].path, "/d/x");
    EXPECT_TRUE(job.deletes[0].directory);
    EXPECT_FALSE(job.deletes[1].directory);
}
