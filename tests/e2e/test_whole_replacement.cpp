// A failed item never costs the file that stood at its name: whole jobs over
// crafted streams that overwrite an existing file, where the item fails part
// way. The file that stood there keeps its bytes, inode, mode and times, the
// item is failed in the results, and nothing of the item is left beside it.
#include "e2e/SentinelScene.h"
#include "harness/WinStreamBytes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <tuple>

using namespace fsrtest;

namespace {

constexpr time_t kOldTime = 1400000000;
const std::string kOldContent = "the file that stood here before the job\n";
constexpr uint32_t kWindowsOs = 2;

// The file that stands at the item's name before the job: old bytes, mode
// 0640 and an old modification time, and what lstat said of it then.
struct StandingFile {
    std::string path;
    struct stat before {};

    void plant(const std::string& at)
    {
        path = at;
        WriteFile(path, kOldContent, 0640);
        ASSERT_EQ(0, ::chmod(path.c_str(), 0640));
        setTimes(path, kOldTime);
        ASSERT_EQ(0, ::lstat(path.c_str(), &before));
    }
    // It is still there, the very same file, with its bytes and time; what
    // lstat says of it now.
    void expectKept(struct stat& after) const
    {
        ASSERT_EQ(0, ::lstat(path.c_str(), &after)) << "the file that stood there is gone";
        EXPECT_EQ(ReadAll(path), kOldContent);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_sec, kOldTime);
    }
};

struct FailCase {
    const char* label;
    // Adds the failing item named `name` to the stream.
    std::function<void(StreamBuilder&, const std::string& name)> add;
};

std::vector<FailCase> Cases()
{
    return {
        {"hole_past_the_size",
         [](StreamBuilder& s, const std::string& name) {
             s.fileHeader(MakeHeader(name, 4096));
             s.data(std::string(4096, 'D'));
             s.hole(1u << 20);
             s.eof();
         }},
        {"short_hole_record",
         [](StreamBuilder& s, const std::string& name) {
             s.fileHeader(MakeHeader(name, 8));
             s.data("abcd");
             const unsigned char two[2] = {0x10, 0};
             s.raw(PL_HOLE, two, sizeof two);
             s.data("efgh");
             s.eof();
         }},
        {"windows_sparse_block_past_the_size",
         [](StreamBuilder& s, const std::string& name) {
             ItemAttrs a;
             a.clientOSId = kWindowsOs;
             const std::string bytes = WinStream(3, std::string(20, 's')) + WinStream(1, "new bytes") +
                                       WinStream(9, LittleEndian(1ULL << 40, 8) + "far");
             s.fileHeader(MakeHeader(name, 4096, a)).data(bytes).eof();
         }},
        {"windows_stream_cut_inside_a_stream",
         [](StreamBuilder& s, const std::string& name) {
             ItemAttrs a;
             a.clientOSId = kWindowsOs;
             const std::string bytes = WinStream(3, std::string(20, 's')) + WinStream(1, "only these", "", 1 << 20);
             s.fileHeader(MakeHeader(name, 1 << 20, a)).data(bytes).eof();
         }},
        {"end_of_file_never_comes",
         [](StreamBuilder& s, const std::string& name) {
             s.fileHeader(MakeHeader(name, 64));
             s.data("the first part of the new bytes");
         }},
    };
}

using Param = std::tuple<size_t, const char*>;
class FailedReplacement : public ::testing::TestWithParam<Param> {};

TEST_P(FailedReplacement, LeavesTheFileThatStoodThere)
{
    const FailCase c = Cases()[std::get<0>(GetParam())];
    const std::string overwrite = std::get<1>(GetParam());
    SentinelScene sc;
    const std::string victim = sc.out("victim");
    StandingFile standing;
    ASSERT_NO_FATAL_FAILURE(standing.plant(victim));

    StreamBuilder s;
    sc.good(s, "good1");
    // (The item's header is newer than the file: "newer" restores it too.)
    c.add(s, sc.in("victim"));
    sc.good(s, "good2");
    nlohmann::json d = sc.doc();
    d["overwrite"] = overwrite;
    fsrpeer::Outcome o = sc.run(s, d);
    ASSERT_TRUE(o.success) << o.error;
    EXPECT_FALSE(o.jobFailure);
    sc.expectGood("good1");
    sc.expectGood("good2");
    sc.expectOutsideUnchanged();

    struct stat after;
    ASSERT_NO_FATAL_FAILURE(standing.expectKept(after));
    EXPECT_EQ(after.st_size, standing.before.st_size);
    EXPECT_EQ(after.st_mode, standing.before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_nsec, 0);
    // Nothing of the failed item beside it.
    EXPECT_EQ(treeOf(sc.dest), (std::set<std::string>{"/good1", "/good2", "/victim"}));

    // The item is failed, and so the job ends as one with failed items
    // (exit status 3 of `fsrestore run`).
    // (An item that fails before it has an object is named as the stream
    // names it.)
    const int status = std::max(sc.statusOf(victim), sc.statusOf(sc.in("victim")));
    EXPECT_EQ(status, kResultFailed) << sc.results();
    EXPECT_EQ(o.progress.failed, 1u) << sc.results();
    EXPECT_NE(sc.statusOf(victim), kResultSucceeded) << sc.results();
    EXPECT_EQ(o.progress.succeeded, 2u) << sc.results();
}

INSTANTIATE_TEST_SUITE_P(Replacement, FailedReplacement,
                         ::testing::Combine(::testing::Range(size_t{0}, Cases().size()),
                                            ::testing::Values("always", "newer")),
                         [](const ::testing::TestParamInfo<Param>& i) {
                             return std::string(Cases()[std::get<0>(i.param)].label) + "_" + std::get<1>(i.param);
                         });

// The stream ends inside the item: its end of file never comes, nor any
// item after it.
TEST(FailedReplacement, AStreamCutInsideTheItemLeavesTheFileThatStoodThere)
{
    SentinelScene sc;
    const std::string victim = sc.out("victim");
    StandingFile standing;
    ASSERT_NO_FATAL_FAILURE(standing.plant(victim));
    StreamBuilder s;
    sc.good(s, "good1");
    s.fileHeader(MakeHeader(sc.in("victim"), 1 << 20));
    s.data(std::string(70000, 'N'));
    nlohmann::json d = sc.doc();
    d["overwrite"] = "always";
    fsrpeer::Outcome o = sc.run(s, d);
    sc.expectGood("good1");
    sc.expectOutsideUnchanged();
    struct stat after;
    ASSERT_NO_FATAL_FAILURE(standing.expectKept(after));
    EXPECT_EQ(treeOf(sc.dest), (std::set<std::string>{"/good1", "/victim"}));
    EXPECT_NE(sc.statusOf(victim), kResultSucceeded) << sc.results();
}

// A stop in the middle of a large item: the file that stood at its name is
// kept and nothing of the item is left.
TEST(FailedReplacement, AStopInsideTheItemLeavesTheFileThatStoodThere)
{
    SentinelScene sc;
    const std::string victim = sc.out("victim");
    StandingFile standing;
    ASSERT_NO_FATAL_FAILURE(standing.plant(victim));
    StreamBuilder s;
    sc.good(s, "good1");
    // Enough buffers that the stop comes while they are written.
    const std::string piece(65536, 'N');
    s.fileHeader(MakeHeader(sc.in("victim"), 1024 * piece.size()));
    for (int i = 0; i < 1024; ++i)
        s.data(piece);
    s.eof();
    sc.good(s, "good2");
    nlohmann::json d = sc.doc();
    d["overwrite"] = "always";
    // Progress on every buffer, so that the stop comes while the item is read.
    d["settings"]["EventManager"] = {{"nUpdateRecoverySec", "0"}};
    sc.job.storeStream(1, s);
    sc.before = sc.outside();
    sc.jobId = d["jobId"].get<long long>();
    std::atomic<bool> stopSent{false};
    fsrpeer::Outcome o = sc.job.run(d, [&](const fsrpeer::Progress& p) {
        const bool now = p.currentItem.find("victim") != std::string::npos;
        stopSent = stopSent || now;
        return now;
    });
    ASSERT_TRUE(stopSent) << o.error;
    EXPECT_TRUE(o.stopped);
    sc.expectOutsideUnchanged();
    struct stat after;
    ASSERT_NO_FATAL_FAILURE(standing.expectKept(after));
    const std::set<std::string> tree = treeOf(sc.dest);
    for (const std::string& name : tree)
        EXPECT_TRUE(name == "/good1" || name == "/victim" || name == "/good2") << "left behind: " << name;
    EXPECT_NE(sc.statusOf(victim), kResultSucceeded) << sc.results();
}

}  // namespace
