// fsarchive as a person meets it: the built program started as a child
// process, its exit status, what it prints and what it leaves in the store.
#include "harness/SessionHarness.h"
#include "platform/store/ArchiveStore.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

extern char** environ;

using fsrtest::TempDir;

namespace {

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> namesIn(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (struct dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

size_t occurrences(const std::string& text, const std::string& word)
{
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program built beside the test binary.
ProgramRun runProgram(const std::string& name, const std::vector<std::string>& args,
               const std::vector<std::string>& extraEnv = {})
{
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ProgramRun run;
    if (n <= 0)
        return run;
    self[n] = '\0';
    const std::string program = std::string(self).substr(0, std::string(self).rfind('/')) + "/" + name;
    TempDir tmp;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, tmp.sub("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, tmp.sub("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env(extraEnv);
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return run;
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = readText(tmp.sub("out"));
    run.err = readText(tmp.sub("err"));
    return run;
}

// The set-up every case shares: two small trees and a store that holds
// archive 1 of the first tree.
struct StoreScene {
    TempDir dir;
    std::string data = dir.sub("data");
    std::string other = dir.sub("other");
    std::string missing = dir.sub("missing");
    std::string store = dir.sub("store");

    StoreScene()
    {
        ::mkdir(data.c_str(), 0755);
        ::mkdir((data + "/sub").c_str(), 0755);
        writeText(data + "/a", "alpha");
        writeText(data + "/sub/b", "bravo");
        ::mkdir(other.c_str(), 0755);
        writeText(other + "/c", "charlie");
    }
    std::string expand(const std::string& arg) const
    {
        const std::map<std::string, std::string> names = {
            {"{store}", store}, {"{data}", data}, {"{other}", other}, {"{missing}", missing}};
        std::string out = arg;
        for (const auto& [name, value] : names)
            for (size_t at = out.find(name); at != std::string::npos; at = out.find(name, at + value.size()))
                out.replace(at, name.size(), value);
        return out;
    }
    std::string afile(uint64_t id) const { return ArchiveStore(store).archiveFilePath(id); }
    std::string index(uint64_t id) const { return ArchiveStore(store).indexPath(id); }
    // The paths archive id's index lists.
    std::vector<std::string> paths(uint64_t id) const
    {
        std::vector<ArchiveIndexEntry> entries;
        ArchiveStore(store).readIndex(id, entries);
        std::vector<std::string> out;
        for (const auto& e : entries)
            out.push_back(e.path);
        std::sort(out.begin(), out.end());
        return out;
    }
};

struct ProgramCase {
    const char* label;
    std::vector<std::string> args;       // after "create --store {store}"
    int status;
    std::vector<std::string> errSays;    // each said exactly once on standard error
    std::string outSays;                 // "" : nothing on standard output
    std::map<uint64_t, std::string> archives; // what the catalogue lists then: id -> tree backed up
    const char* catalogue = nullptr;     // written over the catalogue before the run
};

}  // namespace

TEST(FsArchiveProgramCreate, TellsTheTruthAboutWhatItWroteAndLeavesNoHalfArchive)
{
    const std::vector<ProgramCase> cases = {
        {"new_id", {"--id", "2", "{data}"}, 0, {}, "archive file 2: 4 items", {{1, "{data}"}, {2, "{data}"}}},
        {"taken_id_is_refused",
         {"--id", "1", "{other}"},
         2,
         {"archive file 1 is already in the store", "--replace"},
         "",
         {{1, "{data}"}}},
        {"taken_id_is_replaced_on_request",
         {"--id", "1", "--replace", "{other}"},
         0,
         {},
         "archive file 1: 2 items",
         {{1, "{other}"}}},
        {"replace_of_a_free_id", {"--replace", "--id", "3", "{other}"}, 0, {}, "archive file 3: 2 items",
         {{1, "{data}"}, {3, "{other}"}}},
        {"only_a_missing_path",
         {"--id", "5", "{missing}"},
         2,
         {"[{missing}]", "nothing could be backed up; archive file 5 was not written"},
         "",
         {{1, "{data}"}}},
        {"missing_parent_named_twice",
         {"--id", "5", "{missing}/deeper", "{missing}/deeper"},
         2,
         {"[{missing}/deeper]", "nothing could be backed up"},
         "",
         {{1, "{data}"}}},
        {"a_missing_path_among_others",
         {"--id", "6", "{missing}", "{data}", "{missing}"},
         3,
         {"[{missing}]", "1 path skipped"},
         "archive file 6: 4 items",
         {{1, "{data}"}, {6, "{data}"}}},
        {"catalogue_of_the_wrong_type",
         {"--id", "7", "{data}"},
         2,
         {"catalog.json", "field \"name\" of archive 1"},
         "",
         {},
         R"({"archives":[{"id":1,"name":5}]})"},
    };
    for (const ProgramCase& c : cases) {
        SCOPED_TRACE(c.label);
        StoreScene s;
        ProgramRun seed = runProgram("fsarchive", {"create", "--store", s.store, "--id", "1", s.data});
        ASSERT_EQ(seed.status, 0) << seed.err;
        if (c.catalogue)
            writeText(ArchiveStore(s.store).catalogPath(), c.catalogue);
        const std::string catalogueBefore = readText(ArchiveStore(s.store).catalogPath());
        const std::string afile1 = readText(s.afile(1));
        const std::string index1 = readText(s.index(1));

        std::vector<std::string> args = {"create", "--store", s.store};
        for (const std::string& a : c.args)
            args.push_back(s.expand(a));
        ProgramRun run = runProgram("fsarchive", args);
        EXPECT_EQ(run.status, c.status) << run.err;
        for (const std::string& said : c.errSays)
            EXPECT_EQ(occurrences(run.err, s.expand(said)), 1u) << "[" << s.expand(said) << "] in:\n" << run.err;
        if (c.outSays.empty())
            EXPECT_EQ(run.out, "") << "a create that wrote nothing reports nothing written";
        else
            EXPECT_NE(run.out.find(c.outSays), std::string::npos) << run.out;

        if (c.catalogue) {
            EXPECT_EQ(readText(ArchiveStore(s.store).catalogPath()), catalogueBefore);
        } else {
            std::vector<ArchiveCatalogEntry> entries;
            ASSERT_FALSE(ArchiveStore(s.store).readCatalog(entries).IsError());
            std::map<uint64_t, std::string> listed;
            for (const auto& e : entries)
                listed[e.id] = e.objectName;
            std::map<uint64_t, std::string> expected;
            for (const auto& [id, tree] : c.archives)
                expected[id] = s.expand(tree);
            EXPECT_EQ(listed, expected);
            // Every archive listed holds its tree; none other has files.
            for (const auto& [id, tree] : expected) {
                std::vector<std::string> want;
                for (const char* rel : {"", "/a", "/sub", "/sub/b", "/c"})
                    if (exists(tree + rel))
                        want.push_back(tree + rel);
                std::sort(want.begin(), want.end());
                EXPECT_EQ(s.paths(id), want) << "archive " << id;
            }
            for (uint64_t id : {2, 3, 5, 6, 7})
                if (!expected.count(id)) {
                    EXPECT_FALSE(exists(s.afile(id))) << "archive " << id;
                    EXPECT_FALSE(exists(s.index(id))) << "archive " << id;
                }
        }
        if (c.status != 0 || c.archives.count(1) == 0 || c.archives.at(1) == "{data}") {
            EXPECT_EQ(readText(s.afile(1)), afile1) << "archive 1 was changed";
            EXPECT_EQ(readText(s.index(1)), index1) << "archive 1 was changed";
        }
        // No temporary file is left, and nothing is open to other users.
        for (const std::string& d : {s.store, s.store + "/afiles"}) {
            for (const std::string& name : namesIn(d)) {
                EXPECT_EQ(name.find(".tmp"), std::string::npos) << d << "/" << name;
                struct stat st;
                ASSERT_EQ(::lstat((d + "/" + name).c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 0007, 0u) << d << "/" << name;
            }
        }
    }
}

// The restore program reports a catalogue of the wrong type as it is, with
// the file and the field, and exits with status 2 before anything runs.
TEST(FsArchiveProgramCreate, ACatalogueOfTheWrongTypeStopsARestoreWithTheFieldNamed)
{
    StoreScene s;
    ASSERT_EQ(runProgram("fsarchive", {"create", "--store", s.store, "--id", "1", s.data}).status, 0);
    writeText(ArchiveStore(s.store).catalogPath(), R"({"archives":[{"id":1,"name":5}]})");
    TempDir base;
    writeText(base.sub("settings.ini"), "[Base]\ndBASEHOME=" + base.path() + "\n");
    writeText(base.sub("job.json"), R"({"jobId": 4, "store": ")" + s.store + R"(", "destination": ")" +
                                        base.sub("out") + R"(", "sourcePaths": [{"path": ")" + s.data +
                                        R"("}], "archives": [{"id": 1}]})");
    ProgramRun run = runProgram("fsrestore", {"run", base.sub("job.json")}, {"FSRESTORE_SETTINGS=" + base.sub("settings.ini")});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(ArchiveStore(s.store).catalogPath()), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("field \"name\" of archive 1"), std::string::npos) << run.err;
    EXPECT_FALSE(exists(base.sub("out"))) << "nothing ran";
}
