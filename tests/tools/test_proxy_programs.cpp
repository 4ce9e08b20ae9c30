// Whole jobs of an archive of this machine's form through the IBM i client:
// `fsarchive create` writes the tree, `fsrestore run` drives the session,
// which launches `fsrestore ibmi-client` as a process of its own; the client
// writes below its root, links the names of hard-linked files there, and
// reports every item it finished. Nothing is written by the engine.
#include "harness/FileProbes.h"
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

using fsrtest::ProgramResult;
using fsrtest::Workplace;
using nlohmann::json;

namespace {

using namespace std::chrono_literals;

constexpr long long kJob = 2311;

std::string showAll(const ProgramResult& r) { return "--- out:\n" + r.out + "--- err:\n" + r.err; }

// A source tree and a job that restores it through the IBM i client.
struct ClientScene {
    Workplace w;

    std::string clientRoot() const { return w.root() + "/client"; }
    // Where the client puts an item of src.
    std::string restored(const std::string& rel) const { return clientRoot() + w.dest() + "/src/" + rel; }

    void backup(const std::vector<std::string>& formArgs)
    {
        std::vector<std::string> args = {"create", "--store", w.store(), "--id", "1"};
        args.insert(args.end(), formArgs.begin(), formArgs.end());
        args.push_back(w.src());
        ProgramResult r = fsrtest::RunProgram("fsarchive", args, w.settings());
        ASSERT_EQ(r.status, 0) << showAll(r);
    }
    ProgramResult restore()
    {
        json doc = w.jobDoc(kJob, {1});
        ::mkdir(clientRoot().c_str(), 0700);
        doc["proxyClientDestination"] = "localhost*ibmi*2*3";
        doc["settings"]["ProxyClient"]["dClientRoot"] = clientRoot();
        return fsrtest::RunProgram("fsrestore", {"run", w.writeJob(doc)}, w.settings(), 120s);
    }
    // Results lines that name an item below dest/src.
    std::vector<std::string> itemLines() const
    {
        std::vector<std::string> out;
        const std::string text = fsrtest::Slurp(w.resultsFile(kJob));
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
            const std::string line = text.substr(start, nl - start);
            if (line.find(w.dest() + "/src") != std::string::npos)
                out.push_back(line);
        }
        return out;
    }
    size_t linesNaming(const std::string& rel) const
    {
        const std::string name = w.dest() + "/src/" + rel + " ";
        size_t n = 0;
        for (const std::string& line : itemLines())
            n += line.compare(0, name.size(), name) == 0;
        return n;
    }
};

struct stat statOf(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        st.st_ino = 0;
    return st;
}

struct FormCase {
    const char* label;
    std::vector<std::string> args;
};

class ProxyHardLinkForms : public ::testing::TestWithParam<FormCase> {};

// A file under three names and a file alone: whatever form the archive
// carries the group in, the client ends up with one file under all three
// names, and every name has exactly one results line.
TEST_P(ProxyHardLinkForms, TheClientLinksEveryNameOfTheFile)
{
    ClientScene s;
    fsrtest::Spit(s.w.src() + "/a", "shared bytes\n");
    fsrtest::Spit(s.w.src() + "/plain", "alone\n");
    ::mkdir((s.w.src() + "/sub").c_str(), 0755);
    ASSERT_EQ(0, ::link((s.w.src() + "/a").c_str(), (s.w.src() + "/c").c_str()));
    ASSERT_EQ(0, ::link((s.w.src() + "/a").c_str(), (s.w.src() + "/sub/b").c_str()));
    s.backup(GetParam().args);
    const ProgramResult r = s.restore();
    EXPECT_EQ(r.status, 0) << showAll(r);

    const struct stat first = statOf(s.restored("a"));
    ASSERT_NE(first.st_ino, 0u) << showAll(r);
    EXPECT_EQ(first.st_nlink, 3u);
    for (const char* rel : {"a", "c", "sub/b"}) {
        EXPECT_EQ(statOf(s.restored(rel)).st_ino, first.st_ino) << rel;
        EXPECT_EQ(fsrtest::Slurp(s.restored(rel)), "shared bytes\n") << rel;
        EXPECT_EQ(s.linesNaming(rel), 1u) << rel << "\n" << fsrtest::Slurp(s.w.resultsFile(kJob));
    }
    EXPECT_EQ(fsrtest::Slurp(s.restored("plain")), "alone\n");
    EXPECT_EQ(statOf(s.restored("plain")).st_nlink, 1u);
    EXPECT_EQ(s.linesNaming("plain"), 1u);
    EXPECT_TRUE(fsrtest::TreeBelow(s.w.dest()).empty());
    // src, sub, three names and plain.
    EXPECT_NE(r.out.find("items:          6 restored, 0 skipped, 0 failed"), std::string::npos) << showAll(r);
}

INSTANTIATE_TEST_SUITE_P(Forms, ProxyHardLinkForms,
                         ::testing::Values(FormCase{"inode", {"--hard-links", "inode"}},
                                           FormCase{"index", {"--hard-links", "index"}},
                                           FormCase{"job", {"--hard-links", "job"}},
                                           FormCase{"group", {"--group-hard-links"}}),
                         [](const ::testing::TestParamInfo<FormCase>& info) { return std::string(info.param.label); });

// An item the client cannot write (a directory stands at its name there):
// its one results line is the client's failure, the others are restored,
// the summary counts each item once and the job exits 3.
TEST(ProxyClientFailure, AnItemTheClientFailedIsFailedOnce)
{
    ClientScene s;
    fsrtest::Spit(s.w.src() + "/a.txt", "alpha\n");
    fsrtest::Spit(s.w.src() + "/b.txt", "bravo\n");
    fsrtest::Spit(s.w.src() + "/docs/c.txt", "charlie\n");
    s.backup({});
    std::filesystem::create_directories(s.restored("b.txt/in-the-way"));
    const ProgramResult r = s.restore();
    EXPECT_EQ(r.status, 3) << showAll(r);
    EXPECT_EQ(fsrtest::Slurp(s.restored("a.txt")), "alpha\n");
    EXPECT_EQ(fsrtest::Slurp(s.restored("docs/c.txt")), "charlie\n");
    EXPECT_TRUE(std::filesystem::is_directory(s.restored("b.txt/in-the-way")));
    for (const char* rel : {"a.txt", "b.txt", "docs", "docs/c.txt"})
        EXPECT_EQ(s.linesNaming(rel), 1u) << rel << "\n" << fsrtest::Slurp(s.w.resultsFile(kJob));
    // src, a.txt, docs, docs/c.txt restored; b.txt failed, once.
    EXPECT_NE(r.out.find("items:          4 restored, 0 skipped, 1 failed"), std::string::npos) << showAll(r);
    EXPECT_TRUE(fsrtest::TreeBelow(s.w.dest()).empty());
}

} // namespace
