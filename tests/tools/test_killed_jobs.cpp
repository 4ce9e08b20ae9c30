// Whole jobs killed (SIGKILL, injected by strace at one system call) at the
// moments a name changes hands, then run again: right after the kill every
// name holds what stood there or what was backed up, and nothing stands
// beside them but temporaries of ours that the job recorded; the next run
// of the same job removes those, completes the tree and exits 0.
//
// - a new file out of place, killed before it is whole (its trailing hole
//   not yet given) or as it is given its name;
// - a replaced file, and the later name of a hard-link group, killed
//   between the link under a temporary name and the rename over the name;
// - a symbolic link replacing a link or a file, killed as it is made or
//   before it is renamed over the name.
#include "platform/host/ZbPathScope.h"
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

using namespace fsrtest;
using nlohmann::json;

namespace {

const char* kStrace = "/usr/bin/strace";

std::string programDirectory()
{
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return ".";
    const std::string s(self, static_cast<size_t>(n));
    return s.substr(0, s.rfind('/'));
}

// Each name below `dir` and what it is: "d", "f:<content>", "l:<target>".
using Tree = std::map<std::string, std::string>;

Tree treeOf(const std::string& dir)
{
    Tree out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string path = it->path().string();
        const std::string rel = path.substr(dir.size() + 1);
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            out[rel] = "d";
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
            out[rel] = "l:" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        } else {
            out[rel] = "f:" + Slurp(path);
        }
    }
    return out;
}

std::string leafOf(const std::string& rel)
{
    const size_t slash = rel.find_last_of('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

void makeLink(const std::string& target, const std::string& path)
{
    std::filesystem::remove(path);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// A file of `data` bytes followed by a hole to `size`: its restore gives the
// length last, once the data is written.
void sparseFile(const std::string& path, size_t data, off_t size)
{
    Spit(path, RandomText(data, 7));
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

struct KillCase {
    const char* label;
    // In place over the backed-up tree ("always"), or out of place into a
    // new destination.
    bool inPlace;
    // The tree backed up, in `src`.
    std::function<void(const std::string& src)> tree;
    // In place: what stands at the names when the job runs.
    std::function<void(const std::string& src)> change;
    // The system call the session is killed at, and at which of its calls.
    const char* call;
    int when;
};

class KilledJobs : public ::testing::TestWithParam<KillCase> {
protected:
    void SetUp() override
    {
        if (::access(kStrace, X_OK) != 0)
            GTEST_SKIP() << "strace is not installed (scripts/install-deps.sh installs it)";
    }
    Workplace wp;
};

TEST_P(KilledJobs, EveryNameIsTheOldOrTheBackedUpOneAndTheRerunCompletesTheTree)
{
    const KillCase& c = GetParam();
    c.tree(wp.src());
    ASSERT_NO_FATAL_FAILURE(wp.backup(1, {wp.src()}));
    const Tree backed = treeOf(wp.src());
    json doc = wp.jobDoc(70, {1});
    std::string dest = wp.dest();
    if (c.inPlace) {
        c.change(wp.src());
        doc.erase("destination");
        doc["sourcePaths"] = json::array({{{"path", wp.src()}, {"stripLevel", 0}}});
        doc["overwrite"] = "always";
        dest = wp.src();
    }
    const Tree old = c.inPlace ? treeOf(dest) : Tree{};
    const std::string job = wp.writeJob(doc);

    const std::string trace = wp.root() + "/strace.out";
    const ProgramResult killed =
        RunProgram(kStrace,
                   {"-f", "-qq", "-o", trace, "-e", std::string("trace=") + c.call, "-e",
                    std::string("inject=") + c.call + ":signal=KILL:when=" + std::to_string(c.when),
                    programDirectory() + "/fsrestore", "run", job},
                   wp.settings());
    ASSERT_NE(Slurp(trace).find("killed by SIGKILL"), std::string::npos)
        << "the session was not killed at " << c.call << " " << c.when << "\n"
        << Slurp(trace) << killed.out << killed.err;
    EXPECT_NE(killed.status, 0);

    // Each name is what stood or what was backed up; beside them, only
    // temporaries of ours. No name that stood is gone.
    const std::string inside = c.inPlace ? std::string() : leafOf(wp.src()) + "/";
    const Tree afterKill = treeOf(dest);
    for (const auto& [rel, what] : old)
        EXPECT_EQ(afterKill.count(rel), 1u) << rel << " is gone";
    for (const auto& [rel, what] : afterKill) {
        if (ZbPathScope::isTemporaryName(leafOf(rel)))
            continue;
        const auto was = old.find(rel);
        const std::string backedRel = c.inPlace ? rel : rel.substr(std::min(rel.size(), inside.size()));
        const auto wanted = rel.compare(0, inside.size(), inside) == 0 ? backed.find(backedRel) : backed.end();
        const bool asOld = was != old.end() && was->second == what;
        const bool asBacked = (wanted != backed.end() && wanted->second == what) || (!c.inPlace && what == "d");
        EXPECT_TRUE(asOld || asBacked) << rel << " holds " << what.substr(0, 40);
    }

    // The same job again: the whole tree, and nothing beside it.
    const ProgramResult again = RunProgram("fsrestore", {"run", job}, wp.settings());
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    Tree now = treeOf(dest);
    if (!c.inPlace) {
        Tree below;
        for (const auto& [rel, what] : now)
            if (rel.compare(0, inside.size(), inside) == 0)
                below[rel.substr(inside.size())] = what;
        now = below;
    }
    EXPECT_EQ(now, backed);
}

INSTANTIATE_TEST_SUITE_P(
    Kills, KilledJobs,
    ::testing::Values(
        KillCase{"new_file_before_it_is_whole", false,
                 [](const std::string& src) {
                     Spit(src + "/d/small", "small\n");
                     sparseFile(src + "/d/sparse", 65536, 4 << 20);
                 },
                 nullptr, "ftruncate", 1},
        KillCase{"new_file_as_it_takes_its_name", false,
                 [](const std::string& src) {
                     Spit(src + "/d/a", "first\n");
                     Spit(src + "/d/b", RandomText(200000, 3));
                 },
                 nullptr, "linkat", 1},
        KillCase{"replaced_file_between_link_and_rename", true,
                 [](const std::string& src) {
                     Spit(src + "/f", "backed up\n");
                     Spit(src + "/g", "backed up too\n");
                 },
                 [](const std::string& src) {
                     Spit(src + "/f", "stood\n");
                     Spit(src + "/g", "stood too\n");
                 },
                 "renameat", 1},
        KillCase{"later_name_of_a_hard_link_group_between_link_and_rename", true,
                 [](const std::string& src) {
                     Spit(src + "/h1", "the group's\n");
                     ASSERT_EQ(::link((src + "/h1").c_str(), (src + "/h2").c_str()), 0);
                 },
                 [](const std::string& src) {
                     std::filesystem::remove(src + "/h2");
                     Spit(src + "/h1", "stood first\n");
                     Spit(src + "/h2", "stood second\n");
                 },
                 "renameat", 2},
        KillCase{"link_replacing_a_link_or_a_file_as_it_is_made", true,
                 [](const std::string& src) {
                     Spit(src + "/f", "target\n");
                     makeLink("f", src + "/lnk");
                     makeLink("f", src + "/lnk2");
                 },
                 [](const std::string& src) {
                     makeLink("elsewhere", src + "/lnk");
                     std::filesystem::remove(src + "/lnk2");
                     Spit(src + "/lnk2", "a file stood here\n");
                 },
                 "symlinkat", 2},
        KillCase{"link_replacing_a_link_before_its_rename", true,
                 [](const std::string& src) {
                     ::mkdir((src + "/d").c_str(), 0755);
                     makeLink("../f", src + "/d/lnk");
                 },
                 [](const std::string& src) { makeLink("elsewhere", src + "/d/lnk"); }, "renameat", 1}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
