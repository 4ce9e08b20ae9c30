// Small files written by the pool of writer threads: a job restored with the
// pool and the same job restored the plain way give the same tree, the same
// results lines and the same journal.
#include "e2e/E2EHarness.h"
#include "harness/BtrfsImage.h"
#include "harness/DiskImages.h"
#include "harness/FileProbes.h"
#include "objects/FsRestoreUnixObject.h"

#include <acl/libacl.h>
#include <sys/acl.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <utility>

using namespace fsrtest;

namespace {

// Many small files in a few directories, and beside them what never goes to
// the pool: sizes at and past its limit, a run of zeros that becomes a hole,
// links, a FIFO, an empty file, odd owners and modes, a read-only directory.
void MakeMixedTree(const std::string& root)
{
    namespace fs = std::filesystem;
    for (int d = 0; d < 4; ++d) {
        const std::string dir = root + "/d" + std::to_string(d);
        fs::create_directories(dir);
        for (int f = 0; f < 120; ++f)
            WriteFile(dir + "/f" + std::to_string(f), RandomBytes(static_cast<size_t>((f * 37) % 300), d * 1000 + f));
    }
    WriteFile(root + "/limit", RandomBytes(64 * 1024, 1));
    WriteFile(root + "/past-limit", RandomBytes(64 * 1024 + 1, 2));
    WriteFile(root + "/zeros", std::string(8192, '\0') + "tail");
    WriteFile(root + "/empty", "");
    WriteFile(root + "/private", "private\n", 0600);
    WriteFile(root + "/setuid", "#!/bin/sh\n", 04755);
    ASSERT_EQ(0, ::chmod((root + "/setuid").c_str(), 04755));
    ASSERT_EQ(0, ::symlink("d0/f1", (root + "/link").c_str()));
    WriteFile(root + "/linked", "linked\n");
    ASSERT_EQ(0, ::link((root + "/linked").c_str(), (root + "/d1/linked-2").c_str()));
    ASSERT_EQ(0, ::mkfifo((root + "/fifo").c_str(), 0640));
    WriteFile(root + "/owned", "owned\n");
    ASSERT_EQ(0, ::lchown((root + "/owned").c_str(), 1234, 5678));
    ASSERT_EQ(0, ::lchown((root + "/d2/f7").c_str(), 4321, 8765));
    ASSERT_EQ(0, ::mkdir((root + "/readonly").c_str(), 0755));
    WriteFile(root + "/readonly/inside", "ro\n", 0444);
    ASSERT_EQ(0, ::chmod((root + "/readonly").c_str(), 0555));
    std::vector<std::string> all;
    for (auto& e : fs::recursive_directory_iterator(root))
        all.push_back(e.path().string());
    std::sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& p : all) {
        struct timespec ts[2] = {{1500000000, 0}, {1600000000 + static_cast<time_t>(p.size()), 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW)) << p;
    }
}

// Why a test of ACLs among small files cannot run here ("" when it can);
// when it can, the mixed tree is made in the job's source.
std::string MixedTreeForAclsSkipReason(E2EJob& job)
{
    if (!IsRoot())
        return "needs root: the writer threads serve only a process that can give files their owners";
    MakeMixedTree(job.src());
    if (!SupportsAcls(job.src()))
        return "the test file system keeps no POSIX ACLs";
    return "";
}

// The results lines of a job with its destination taken out.
std::vector<std::string> Relative(std::vector<std::string> lines, const std::string& dest)
{
    for (std::string& l : lines) {
        for (size_t at = l.find(dest); at != std::string::npos; at = l.find(dest))
            l.erase(at, dest.size());
    }
    return lines;
}

// What the journal says of one job, apart from when: the kind of each
// record and its fields, timings and the progress reports between (which
// come by the clock) left out. Temporaries are recorded as each writer
// opens its file, so the pool records them in its own order: they come
// last, sorted.
std::vector<std::string> JournalOf(TestEnvironment& env, long long jobId, const std::string& dest)
{
    std::vector<std::string> out;
    std::vector<std::string> temporaries;
    for (nlohmann::json rec : env.journal()) {
        if (rec.value("jobId", 0LL) != jobId)
            continue;
        const std::string kind = rec.value("kind", "");
        if (kind == "perf" || kind == "progress")
            continue;
        if (kind == "temporary") {
            // A temporary's name ends in a random part and names its inode:
            // what both ways share is the name it stands beside.
            std::string path = rec.value("path", "");
            const size_t mark = path.rfind(".fsr");
            if (mark != std::string::npos)
                path.erase(mark);
            rec = nlohmann::json{{"kind", kind}, {"beside", path}, {"naming", rec.value("naming", "file")}};
        }
        for (const char* timing : {"t", "jobId", "seconds", "elapsed", "ms", "timeoutMs", "throughput"})
            rec.erase(timing);
        std::string text = rec.dump();
        for (size_t at = text.find(dest); at != std::string::npos; at = text.find(dest))
            text.erase(at, dest.size());
        (kind == "temporary" ? temporaries : out).push_back(text);
    }
    std::sort(temporaries.begin(), temporaries.end());
    out.insert(out.end(), temporaries.begin(), temporaries.end());
    return out;
}

struct Restored {
    fsrpeer::Outcome outcome;
    std::vector<std::string> results;
    std::vector<std::string> journal;
    std::string dest;
};

Restored RestoreWith(E2EJob& job, const std::string& writerThreads, const std::string& dest,
                     const std::function<void(nlohmann::json&)>& adjust = nullptr)
{
    Restored r;
    r.dest = dest;
    auto doc = job.jobDoc({1}, PathComponents(job.src()) - 1);
    doc["destination"] = dest;
    doc["settings"]["FileSystemAgent"]["nRestoreWriterThreads"] = writerThreads;
    if (adjust)
        adjust(doc);
    const long long jobId = doc["jobId"].get<long long>();
    r.outcome = job.run(doc);
    r.results = Relative(job.resultLines(jobId), dest);
    r.journal = JournalOf(job.env(), jobId, dest);
    return r;
}

// `below` names the part of the destination the stream made: a directory
// the job had to make on its own has the time it was made.
void ExpectSameJob(const Restored& pooled, const Restored& plain, const std::string& below = "")
{
    EXPECT_EQ(pooled.outcome.success, plain.outcome.success) << pooled.outcome.error;
    EXPECT_EQ(pooled.outcome.progress.succeeded, plain.outcome.progress.succeeded);
    EXPECT_EQ(pooled.outcome.progress.skipped, plain.outcome.progress.skipped);
    EXPECT_EQ(pooled.outcome.progress.failed, plain.outcome.progress.failed);
    EXPECT_EQ(pooled.results, plain.results);
    EXPECT_EQ(pooled.journal, plain.journal);
    for (const std::string& d : CompareTrees(plain.dest + below, pooled.dest + below))
        ADD_FAILURE() << d;
}

}  // namespace

TEST(SmallFileWriters, GiveTheTreeResultsAndJournalOfThePlainWay)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root: the writer threads serve only a process that can give files their owners";
    E2EJob job;
    MakeMixedTree(job.src());
    job.backup(1, {job.src()});
    // The backup sends the run of zeros as a hole: that item goes the plain way.
    auto sparse = [](nlohmann::json& doc) { doc["sparse"] = true; };
    Restored plain = RestoreWith(job, "0", job.root() + "/plain", sparse);
    ASSERT_TRUE(plain.outcome.success) << plain.outcome.error;
    EXPECT_FALSE(job.env().logged("writer threads"));
    Restored pooled = RestoreWith(job, "3", job.root() + "/pooled", sparse);
    ASSERT_TRUE(pooled.outcome.success) << pooled.outcome.error;
    EXPECT_TRUE(job.env().logged("Small files are written by 3 writer threads"));
    EXPECT_EQ(plain.outcome.progress.failed, 0u);
    // The journal holds the job's start, end and events, not only timings.
    EXPECT_GE(plain.journal.size(), 2u);
    // The results name every file once, in the order of the stream.
    EXPECT_GE(pooled.results.size(), 480u);
    ExpectSameJob(pooled, plain);
    for (const std::string& d : CompareTrees(job.src(), pooled.dest + "/src"))
        ADD_FAILURE() << d;
    EXPECT_EQ(DataRanges(job.src() + "/zeros"), DataRanges(pooled.dest + "/src/zeros"));
}

// The mixed tree restored the plain way and by the writers into
// destinations where `block` put something in the way first.
// What a test puts in the way keeps one time in both destinations, however
// far apart in time the two were set up.
static void FixedTimes(const std::string& path)
{
    const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

static std::pair<Restored, Restored> RestoreIntoBlocked(E2EJob& job, const std::function<void(const std::string&)>& block,
                                                 const std::string& writerThreads,
                                                 const std::function<void(nlohmann::json&)>& adjust = nullptr)
{
    MakeMixedTree(job.src());
    job.backup(1, {job.src()});
    block(job.root() + "/plain");
    block(job.root() + "/pooled");
    Restored plain = RestoreWith(job, "0", job.root() + "/plain", adjust);
    Restored pooled = RestoreWith(job, writerThreads, job.root() + "/pooled", adjust);
    return {plain, pooled};
}

// Whatever stands in the way fails the write of a writer thread; the item is
// then restored again the plain way and ends as the plain way ends it.
TEST(SmallFileWriters, AWriteThatFailsEndsAsThePlainWayEndsIt)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root: the writer threads serve only a process that can give files their owners";
    E2EJob job;
    // Directories where files of the backup go: their opens fail.
    auto block = [&](const std::string& dest) {
        for (const char* name : {"/src/d0/f3", "/src/d1/f100", "/src/d3/f0"}) {
            std::filesystem::create_directories(dest + name);
            FixedTimes(dest + name);
        }
    };
    auto always = [](nlohmann::json& doc) { doc["overwrite"] = "always"; };
    auto [plain, pooled] = RestoreIntoBlocked(job, block, "2", always);
    EXPECT_EQ(plain.outcome.progress.failed, 3u);
    EXPECT_TRUE(job.env().logged("it is restored again the plain way"));
    ExpectSameJob(pooled, plain);
}

// A directory is made while items of the directories before it are still
// out: when a file stands at its name, its failure and the failures of the
// items in it keep their places among the lines of the items before.
TEST(SmallFileWriters, ADirectoryThatFailsKeepsItsPlace)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root: the writer threads serve only a process that can give files their owners";
    E2EJob job;
    auto block = [&](const std::string& dest) {
        std::filesystem::create_directories(dest + "/src");
        WriteFile(dest + "/src/d2", "in the way\n");
        FixedTimes(dest + "/src/d2");
    };
    auto [plain, pooled] = RestoreIntoBlocked(job, block, "3");
    EXPECT_GE(plain.outcome.progress.failed, 1u);
    ExpectSameJob(pooled, plain, "/src");
    EXPECT_EQ(ReadAll(pooled.dest + "/src/d2"), "in the way\n");
}

// One name several times in a stream: a later item finds the earlier one
// whole, as the plain way leaves it, whether it replaces it or not.
TEST(SmallFileWriters, AnItemOfANameOutWaitsForTheEarlierOne)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root: the writer threads serve only a process that can give files their owners";
    E2EJob job;
    ::mkdir(job.src().c_str(), 0755);
    ItemAttrs attrs;
    attrs.mode = S_IFREG | 0640;
    StreamBuilder s;
    s.directory(job.src() + "/d");
    for (int round = 0; round < 3; ++round)
        for (int f = 0; f < 20; ++f)
            s.regularFile(job.src() + "/d/f" + std::to_string(f), "round " + std::to_string(round) + "\n", attrs);
    job.storeStream(1, s);
    struct Case {
        const char* overwrite;  // "" for the job's default
        const char* kept;       // what each file holds at the end
        uint64_t skipped;
    };
    for (const Case& c : {Case{"", "round 0\n", 40}, Case{"always", "round 2\n", 0}}) {
        SCOPED_TRACE(std::string("overwrite: ") + c.overwrite);
        auto rule = [&](nlohmann::json& doc) {
            if (*c.overwrite)
                doc["overwrite"] = c.overwrite;
        };
        const std::string tag = *c.overwrite ? c.overwrite : "default";
        Restored plain = RestoreWith(job, "0", job.root() + "/plain-" + tag, rule);
        Restored pooled = RestoreWith(job, "4", job.root() + "/pooled-" + tag, rule);
        ASSERT_TRUE(pooled.outcome.success) << pooled.outcome.error;
        EXPECT_EQ(pooled.outcome.progress.skipped, c.skipped);
        // Every item has its line, in the order of the stream.
        std::vector<std::string> fileLines;
        for (const std::string& l : pooled.results)
            if (l.rfind("/src/d/f", 0) == 0)
                fileLines.push_back(l.substr(0, l.find(' ')));
        ASSERT_EQ(fileLines.size(), 60u);
        for (size_t i = 0; i < fileLines.size(); ++i)
            EXPECT_EQ(fileLines[i], "/src/d/f" + std::to_string(i % 20)) << i;
        for (int f = 0; f < 20; ++f)
            EXPECT_EQ(ReadAll(pooled.dest + "/src/d/f" + std::to_string(f)), c.kept) << f;
        ExpectSameJob(pooled, plain, "/src/d");
    }
}

// A run of zeros inside a data buffer becomes a hole when holes are made: a
// write the script cannot carry, so that item is written the plain way
// between its neighbours.
TEST(SmallFileWriters, AnItemTheScriptCannotCarryIsWrittenThePlainWay)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root: the writer threads serve only a process that can give files their owners";
    E2EJob job;
    ::mkdir(job.src().c_str(), 0755);
    ItemAttrs attrs;
    attrs.mode = S_IFREG | 0644;
    const std::string zeros = "head" + std::string(16384, '\0') + "tail";
    StreamBuilder s;
    s.directory(job.src() + "/d");
    for (int f = 0; f < 30; ++f)
        s.regularFile(job.src() + "/d/f" + std::to_string(f), f == 12 ? zeros : "small " + std::to_string(f), attrs);
    job.storeStream(1, s);
    auto holes = [](nlohmann::json& doc) { doc["settings"]["iStorlet"]["OptimizeRunLengths"] = "1024"; };
    Restored plain = RestoreWith(job, "0", job.root() + "/plain", holes);
    Restored pooled = RestoreWith(job, "2", job.root() + "/pooled", holes);
    ASSERT_TRUE(pooled.outcome.success) << pooled.outcome.error;
    EXPECT_EQ(pooled.outcome.progress.succeeded, plain.outcome.progress.succeeded);
    ExpectSameJob(pooled, plain, "/src/d");
    const std::string holed = pooled.dest + "/src/d/f12";
    EXPECT_EQ(ReadAll(holed), zeros);
    EXPECT_EQ(DataRanges(holed), DataRanges(plain.dest + "/src/d/f12"));
    EXPECT_GT(DataRanges(holed).size(), 1u) << "the zeros became a hole";
}

// Hard-link groups whose members are named by the pre-headers: their lines
// are written between items, and stay in the places the plain way gives.
TEST(SmallFileWriters, HardLinkGroupLinesKeepTheirPlace)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root: the writer threads serve only a process that can give files their owners";
    E2EJob job;
    MakeMixedTree(job.src());
    for (int d = 0; d < 4; ++d)
        ASSERT_EQ(0, ::link((job.src() + "/d" + std::to_string(d) + "/f5").c_str(),
                            (job.src() + "/d" + std::to_string(d) + "/zz-link").c_str()));
    job.backup(1, {job.src()}, true);
    Restored plain = RestoreWith(job, "0", job.root() + "/plain");
    Restored pooled = RestoreWith(job, "3", job.root() + "/pooled");
    ASSERT_TRUE(pooled.outcome.success) << pooled.outcome.error;
    ExpectSameJob(pooled, plain, "/src");
}

namespace {

// Older files at the names of the mixed tree's regular files, with bytes,
// owner, mode and times of their own; some with a second name outside the
// restored tree.
void StandOlderFiles(const std::string& src, const std::string& dest)
{
    namespace fs = std::filesystem;
    fs::create_directories(dest + "/others");
    for (const auto& e : fs::recursive_directory_iterator(src)) {
        struct stat st;
        if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        const std::string rel = e.path().string().substr(src.size());
        const std::string at = dest + "/src" + rel;
        fs::create_directories(fs::path(at).parent_path());
        WriteFile(at, "older bytes of " + rel + "\n", 0600);
        ASSERT_EQ(0, ::lchown(at.c_str(), 7, 7));
        struct timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, at.c_str(), ts, AT_SYMLINK_NOFOLLOW));
    }
    // A small file (the writers') and one of the plain way.
    ASSERT_EQ(0, ::link((dest + "/src/d0/f1").c_str(), (dest + "/others/0").c_str()));
    ASSERT_EQ(0, ::link((dest + "/src/past-limit").c_str(), (dest + "/others/1").c_str()));
}

std::vector<std::string> DotNames(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.path().filename().string()[0] == '.')
            out.push_back(e.path().string());
    return out;
}

}  // namespace

// Files that stand at the names of the backup's files are replaced whole, by
// the writers as the plain way: each name gets the backup's bytes, owner,
// mode, times and ACL, another name of a replaced file keeps its older
// bytes, and nothing is left beside the names.
TEST(SmallFileWriters, ReplacedFilesAreSwappedInWholeByBothWays)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root: the writer threads serve only a process that can give files their owners";
    E2EJob job;
    MakeMixedTree(job.src());
    const bool acls = SupportsAcls(job.src());
    if (acls) {
        ASSERT_TRUE(SetAclFromText(job.src() + "/d0/f2", ACL_TYPE_ACCESS,
                                   "user::rw-,user:1001:rwx,group::r--,mask::rwx,other::---"));
        struct timespec ts[2] = {{1500000000, 0}, {1600000000, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, (job.src() + "/d0/f2").c_str(), ts, AT_SYMLINK_NOFOLLOW));
    }
    job.backup(1, {job.src()});
    auto always = [](nlohmann::json& doc) { doc["overwrite"] = "always"; };
    StandOlderFiles(job.src(), job.root() + "/plain");
    StandOlderFiles(job.src(), job.root() + "/pooled");
    Restored plain = RestoreWith(job, "0", job.root() + "/plain", always);
    Restored pooled = RestoreWith(job, "3", job.root() + "/pooled", always);
    ASSERT_TRUE(pooled.outcome.success) << pooled.outcome.error;
    EXPECT_EQ(plain.outcome.progress.failed, 0u);
    EXPECT_TRUE(job.env().logged("Small files are written by 3 writer threads"));
    ExpectSameJob(pooled, plain, "/src");
    for (const Restored* r : {&plain, &pooled}) {
        SCOPED_TRACE(r->dest);
        for (const std::string& d : CompareTrees(job.src(), r->dest + "/src"))
            ADD_FAILURE() << d;
        if (acls) {
            EXPECT_EQ(AclText(r->dest + "/src/d0/f2", ACL_TYPE_ACCESS),
                      "user::rw-,user:1001:rwx,group::r--,mask::rwx,other::---");
        }
        EXPECT_EQ(ReadAll(r->dest + "/others/0"), "older bytes of /d0/f1\n");
        EXPECT_EQ(ReadAll(r->dest + "/others/1"), "older bytes of /past-limit\n");
        EXPECT_EQ(DotNames(r->dest), std::vector<std::string>{});
    }
}

namespace {

// The names of the item lines of a job, in their order.
std::vector<std::string> LineNames(const Restored& r)
{
    std::vector<std::string> out;
    for (const std::string& l : r.results)
        out.push_back(l.substr(0, l.find(' ')));
    return out;
}

}  // namespace

// Links and directories are made on the stream thread while small files
// before them are still out, in their directory and in others, and files
// too large for the writers come between: every line keeps the place of its
// item in the stream, and the tree is the plain way's.
TEST(SmallFileWriters, PlainItemsAmongPooledFilesKeepTheirPlace)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root: the writer threads serve only a process that can give files their owners";
    E2EJob job;
    ::mkdir(job.src().c_str(), 0755);
    ItemAttrs attrs;
    attrs.mode = S_IFREG | 0640;
    ItemAttrs linkAttrs;
    linkAttrs.mode = S_IFLNK | 0777;
    ItemAttrs dirAttrs;
    dirAttrs.mode = S_IFDIR | 0750;
    const std::string big = RandomBytes(200 * 1024, 7);
    std::vector<std::string> expected;
    StreamBuilder s;
    auto file = [&](const std::string& name, const std::string& bytes) {
        s.regularFile(job.src() + name, bytes, attrs);
        expected.push_back("/src" + name);
    };
    auto link = [&](const std::string& name, const std::string& target) {
        s.symlink(job.src() + name, target, linkAttrs);
        expected.push_back("/src" + name);
    };
    // Directories have no item lines of their own.
    auto dir = [&](const std::string& name) { s.directory(job.src() + name, dirAttrs); };
    dir("/d");
    for (int f = 0; f < 40; ++f) {
        file("/d/f" + std::to_string(f), "small " + std::to_string(f) + "\n");
        if (f == 5)
            link("/d/l5", "f5");
        if (f == 12)
            file("/d/big12", big);
        if (f == 20)
            dir("/d/sub");
        if (f == 21)
            file("/d/sub/g", "in sub\n");
        if (f == 30)
            link("/d/sub/up", "../f30");
    }
    dir("/e");
    for (int f = 0; f < 20; ++f) {
        file("/e/f" + std::to_string(f), std::string(static_cast<size_t>(f * 10), 'e'));
        if (f == 3)
            link("/e/to-d", "../d/f3");
        if (f == 9)
            file("/e/big9", big.substr(0, 100 * 1024));
    }
    // A large file and a link in a directory of their own, right after.
    dir("/f");
    file("/f/big", big);
    link("/f/dangling", "nowhere");
    job.storeStream(1, s);

    Restored plain = RestoreWith(job, "0", job.root() + "/plain");
    ASSERT_TRUE(plain.outcome.success) << plain.outcome.error;
    Restored pooled = RestoreWith(job, "3", job.root() + "/pooled");
    ASSERT_TRUE(pooled.outcome.success) << pooled.outcome.error;
    EXPECT_TRUE(job.env().logged("Small files are written by 3 writer threads"));
    EXPECT_EQ(pooled.outcome.progress.failed, 0u);
    std::vector<std::string> names = LineNames(pooled);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& n) { return n.rfind("/src/", 0) != 0; }),
                names.end());
    EXPECT_EQ(names, expected);
    ExpectSameJob(pooled, plain, "/src");
    EXPECT_EQ(ReadAll(pooled.dest + "/src/d/big12"), big);
    EXPECT_EQ(ReadAll(pooled.dest + "/src/d/sub/up"), "small 30\n");
    EXPECT_EQ(ReadAll(pooled.dest + "/src/e/to-d"), "small 3\n");
}

// A link at a name a small file out writes, and a link where a directory
// holds small files out, wait for them, as a large file does: each finds
// what the plain way finds there, whether it replaces it or not.
TEST(SmallFileWriters, APlainItemAtANameOutWaitsForIt)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root: the writer threads serve only a process that can give files their owners";
    E2EJob job;
    ::mkdir(job.src().c_str(), 0755);
    ItemAttrs attrs;
    attrs.mode = S_IFREG | 0644;
    ItemAttrs linkAttrs;
    linkAttrs.mode = S_IFLNK | 0777;
    const std::string big = RandomBytes(100 * 1024, 9);
    StreamBuilder s;
    s.directory(job.src() + "/d");
    for (int f = 0; f < 20; ++f)
        s.regularFile(job.src() + "/d/f" + std::to_string(f), "small " + std::to_string(f) + "\n", attrs);
    s.directory(job.src() + "/d/sub");
    for (int f = 0; f < 20; ++f)
        s.regularFile(job.src() + "/d/sub/g" + std::to_string(f), "in sub\n", attrs);
    // The same names again, as items of another kind.
    s.symlink(job.src() + "/d/f4", "f5", linkAttrs);
    s.regularFile(job.src() + "/d/f8", big, attrs);
    s.symlink(job.src() + "/d/sub", "f9", linkAttrs);
    job.storeStream(1, s);
    struct Case {
        const char* overwrite;
        bool replaced;
    };
    for (const Case& c : {Case{"", false}, Case{"always", true}}) {
        SCOPED_TRACE(std::string("overwrite: ") + c.overwrite);
        auto rule = [&](nlohmann::json& doc) {
            if (*c.overwrite)
                doc["overwrite"] = c.overwrite;
        };
        const std::string tag = *c.overwrite ? c.overwrite : "default";
        Restored plain = RestoreWith(job, "0", job.root() + "/plain-" + tag, rule);
        Restored pooled = RestoreWith(job, "3", job.root() + "/pooled-" + tag, rule);
        ASSERT_TRUE(pooled.outcome.success) << pooled.outcome.error;
        ExpectSameJob(pooled, plain, "/src/d");
        struct stat st;
        const std::string d = pooled.dest + "/src/d";
        ASSERT_EQ(0, ::lstat((d + "/f4").c_str(), &st));
        EXPECT_EQ(S_ISLNK(st.st_mode), c.replaced);
        EXPECT_EQ(ReadAll(d + "/f8"), c.replaced ? big : std::string("small 8\n"));
        ASSERT_EQ(0, ::lstat((d + "/sub").c_str(), &st));
        EXPECT_EQ(S_ISLNK(st.st_mode), c.replaced);
        if (!c.replaced) {
            EXPECT_EQ(ReadAll(d + "/sub/g19"), "in sub\n");
        }
    }
}

// Small files with ACLs among files without: each goes to the writers with
// its ACL, set through the open file as the plain way sets it; one whose ACL
// is too long to be carried is written on the stream thread while the files
// before it are still out, not after all of them. The job ends as the plain
// way ends it, every file with its ACL.
TEST(SmallFileWriters, FilesWithAclsGoToTheWritersOrAreWrittenWhileTheFilesBeforeThemAreOut)
{
    E2EJob job;
    const std::string why = MixedTreeForAclsSkipReason(job);
    if (!why.empty())
        GTEST_SKIP() << why;
    std::vector<std::pair<std::string, std::string>> withAcl;
    for (int d = 0; d < 4; ++d)
        for (int f = d; f < 120; f += 5) {
            const std::string name = "/d" + std::to_string(d) + "/f" + std::to_string(f);
            std::string text = "user::rw-,user:" + std::to_string(2000 + f) + ":r--";
            // Hundreds of entries: a text longer than the writers carry.
            if (d == 2 && f == 62)
                for (int u = 0; u < 400; ++u)
                    text += ",user:" + std::to_string(3000 + u) + ":r--";
            text += ",group::r--,mask::r--,other::---";
            ASSERT_TRUE(SetAclFromText(job.src() + name, ACL_TYPE_ACCESS, text)) << name;
            withAcl.emplace_back(name, text);
        }
    job.backup(1, {job.src()});
    Restored plain = RestoreWith(job, "0", job.root() + "/plain");
    Restored pooled = RestoreWith(job, "2", job.root() + "/pooled");
    ASSERT_TRUE(pooled.outcome.success) << pooled.outcome.error;
    EXPECT_EQ(plain.outcome.progress.failed, 0u);
    EXPECT_TRUE(job.env().logged("/d0/f5] takes its optional header to the writers"));
    EXPECT_TRUE(job.env().logged("/d2/f62] carries an optional header: written while"));
    EXPECT_FALSE(job.env().logged("/d0/f5] carries an optional header: written while"));
    ExpectSameJob(pooled, plain, "/src");
    for (const Restored* r : {&plain, &pooled}) {
        SCOPED_TRACE(r->dest);
        for (const std::string& d : CompareTrees(job.src(), r->dest + "/src"))
            ADD_FAILURE() << d;
        for (const auto& [name, text] : withAcl)
            EXPECT_EQ(AclText(r->dest + "/src" + name, ACL_TYPE_ACCESS), text) << name;
        EXPECT_EQ(AclText(r->dest + "/src/d0/f1", ACL_TYPE_ACCESS), "user::rw-,group::r--,other::r--");
    }
}

// A destination that keeps no ACLs: the writers' ACL step fails, the file
// it made is taken back and the item restored again the plain way, which
// reports what the plain way reports of an ACL it cannot set.
TEST(SmallFileWriters, AclsOnADestinationThatKeepsNoneEndAsThePlainWayEndsThem)
{
    E2EJob job;
    const std::string why = MixedTreeForAclsSkipReason(job);
    if (!why.empty())
        GTEST_SKIP() << why;
    for (int f = 0; f < 120; f += 7)
        ASSERT_TRUE(SetAclFromText(job.src() + "/d1/f" + std::to_string(f), ACL_TYPE_ACCESS,
                                   "user::rw-,user:2001:r--,group::r--,mask::r--,other::---"));
    job.backup(1, {job.src()});
    BtrfsImage fs;
    FSR_NEED_BTRFS(fs);
    const std::string mount = fs.mount();
    std::string out;
    ASSERT_EQ(RunTool({"mount", "-o", "remount,noacl", mount}, &out), 0) << out;
    ASSERT_FALSE(SupportsAcls(mount));
    // The event of the first ACL that could not be set comes once a
    // process: each job starts as a process of its own.
    FsRestoreUnixObject::ResetProcessStateForTesting();
    Restored plain = RestoreWith(job, "0", mount + "/plain");
    FsRestoreUnixObject::ResetProcessStateForTesting();
    Restored pooled = RestoreWith(job, "2", mount + "/pooled");
    EXPECT_TRUE(job.env().logged("/d1/f7] takes its optional header to the writers"));
    EXPECT_TRUE(job.env().logged("it is restored again the plain way"));
    ExpectSameJob(pooled, plain, "/src");
    EXPECT_EQ(ReadAll(pooled.dest + "/src/d1/f7"), ReadAll(job.src() + "/d1/f7"));
    EXPECT_EQ(plain.outcome.progress.failed, 0u);
}
