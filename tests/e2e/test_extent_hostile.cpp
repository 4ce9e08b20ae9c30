// Extent-based files over damaged and hostile streams, restored by a real
// session driven by the controlling peer: each bad piece fails its own item
// or its container with a clear code, the job and the process go on, and
// nothing is written beside the destination or past a container's size.
// Also: what the restore head reads for a container the rules skip.
#include "e2e/E2EHarness.h"
#include "e2e/SentinelScene.h"

#include "common/KJFileHeader.h"
#include "platform/store/ArchiveRestoreHead.h"
#include "platform/messaging/CNMessageBase.h"
#include "platform/records/FileExtentRestoreHandler.h"
#include "tools/fsarchive/ArchiveTool.h"
#include "tools/fsarchive/ExtentForm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace fsrtest;

namespace {

constexpr int kFailed = 3;
constexpr int kSucceeded = 5;
constexpr uint64_t k64K = 64 * 1024;
constexpr time_t kMtime = 1234567890;

// Every entry below root (not below the skipped top-level names) with its
// kind, size, modification time and content.
std::map<std::string, std::string> snapshot(const std::string& root, const std::set<std::string>& skip)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = it->path().string().substr(root.size());
        if (it.depth() == 0 && skip.count(it->path().filename().string())) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0)
            continue;
        std::string seen = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode))
            seen += " " + ReadAll(it->path().string());
        out[rel] = seen;
    }
    return out;
}

// One job over a crafted stream, with a sentinel tree beside the destination.
struct ExtentScene {
    ExtentScene()
    {
        P = job.src();
        dest = job.dest();
        const std::string sentinel = job.root() + "/sentinel";
        EXPECT_EQ(0, ::mkdir(dest.c_str(), 0755));
        EXPECT_EQ(0, ::mkdir(sentinel.c_str(), 0755));
        WriteFile(sentinel + "/big.bin", "sentinel\n", 0644);
        WriteFile(sentinel + "/00000001", "sentinel\n", 0644);
    }

    std::string in(const std::string& name) const { return P + "/" + name; }
    std::string out(const std::string& name) const { return dest + "/" + name; }

    void good(StreamBuilder& s, const std::string& name) { s.regularFile(in(name), "good item " + name + "\n"); }

    // A container of `size` bytes whose index header carries the given
    // geometry texts (an empty text leaves its key out).
    void container(StreamBuilder& s, const std::string& name, uint64_t size, const std::string& count,
                   const std::string& extentSize)
    {
        ItemAttrs attrs;
        attrs.flags = KJ_FLAG_CONTAINER;
        attrs.mtime = kMtime;
        s.fileHeader(MakeHeader(in(name), size, attrs));
        CNMessageBase meta(FSR_IDXMETA_FAMILY, FSR_IDXMETA_TYPE);
        if (!count.empty())
            meta.setstring(FSR_IDXMETA_EXTENT_COUNT_KEY, count);
        if (!extentSize.empty())
            meta.setstring(FSR_IDXMETA_EXTENT_SIZE_KEY, extentSize);
        for (const auto& piece : FsrBuildIndexHeaderPayloads(meta, 64 * 1024))
            s.raw(PL_FS_INDEX_HDR, piece);
        s.eof();
    }

    // An extent item named `name` (below P) at `offset`: its bytes, then a
    // hole of `hole` bytes.
    void extent(StreamBuilder& s, const std::string& name, uint64_t offset, const std::string& bytes,
                uint32_t hole = 0, bool damaged = false)
    {
        ItemAttrs attrs;
        attrs.flags = KJ_FLAG_EXTENT;
        KJFileHeader h = MakeHeader(in(name), bytes.size() + hole, attrs);
        h.h_extentOffset = offset;
        s.fileHeader(h);
        if (!bytes.empty())
            s.data(bytes);
        if (hole)
            s.hole(hole);
        // A damaged piece ends with the data mover's bad-file notice.
        if (damaged)
            s.badFile();
        else
            s.eof();
    }

    nlohmann::json doc()
    {
        nlohmann::json d = job.jobDoc({1}, PathComponents(P));
        // Crafted archives carry no container marks in their index: the job
        // asks for the extent-based restore itself.
        d["reservedString"] = "ExtentItemRestore=1";
        return d;
    }

    fsrpeer::Outcome run(const StreamBuilder& s, const nlohmann::json& d,
                         const std::function<bool(const fsrpeer::Progress&)>& stopWhen = nullptr)
    {
        job.storeStream(1, s);
        before = snapshot(job.root(), {"dest", "store"});
        jobId = d["jobId"].get<long long>();
        const size_t fds = OpenDescriptorCount();
        fsrpeer::Outcome o = job.run(d, stopWhen);
        EXPECT_EQ(OpenDescriptorCount(), fds) << "descriptors leaked by the job";
        return o;
    }

    void expectOutsideUnchanged() const
    {
        EXPECT_EQ(snapshot(job.root(), {"dest", "store"}), before) << "beside the destination";
    }

    void expectGood(const std::string& name)
    {
        EXPECT_EQ(ReadAll(out(name)), "good item " + name + "\n") << name;
        EXPECT_EQ(statusOf(out(name)), kSucceeded) << results();
    }

    // Status of the last results line of `name`; -1 when none.
    int statusOf(const std::string& name) const { return ResultStatusOf(job, jobId, name); }
    std::string results() const { return ResultsText(job, jobId); }

    E2EJob job;
    std::string P;
    std::string dest;
    std::map<std::string, std::string> before;
    long long jobId = 0;
};

struct HostileExtentCase {
    const char* label;
    // Items between good1 and good2.
    std::function<void(ExtentScene&, StreamBuilder&)> build;
    // A file standing at big.bin before the job (overwritten in place).
    bool preExisting;
    // What big.bin must be afterwards: absent, or at most this size.
    bool bigRemains;
    uint64_t containerSize;
    // Names whose results line must say failed.
    std::vector<std::string> failedNames;
    uint64_t failedCount;
};

class HostileExtents : public ::testing::TestWithParam<HostileExtentCase> {};

TEST_P(HostileExtents, FailTheirItemsAndNothingElse)
{
    const HostileExtentCase& c = GetParam();
    ExtentScene sc;
    if (c.preExisting)
        WriteFile(sc.out("big.bin"), "what stood here before the job\n", 0644);
    StreamBuilder s;
    sc.good(s, "good1");
    c.build(sc, s);
    sc.good(s, "good2");
    nlohmann::json d = sc.doc();
    d["overwrite"] = "always";
    fsrpeer::Outcome o = sc.run(s, d);
    ASSERT_TRUE(o.success) << o.error << "\n" << sc.results();
    EXPECT_FALSE(o.sessionLost);
    sc.expectGood("good1");
    sc.expectGood("good2");
    sc.expectOutsideUnchanged();
    // An item that got no destination name is recorded under its name in the stream.
    for (const std::string& name : c.failedNames)
        EXPECT_EQ(std::max(sc.statusOf(sc.out(name)), sc.statusOf(sc.in(name))), kFailed) << name << "\n"
                                                                                           << sc.results();
    EXPECT_EQ(o.progress.failed, c.failedCount) << sc.results();

    struct stat st;
    const bool present = ::lstat(sc.out("big.bin").c_str(), &st) == 0;
    EXPECT_EQ(present, c.bigRemains) << sc.results();
    if (present) {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_LE(static_cast<uint64_t>(st.st_size), c.containerSize) << "written past the container's size";
    }
    // Nothing but the good items and the large file in the destination.
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(sc.dest))
        names.insert(e.path().filename().string());
    std::set<std::string> expected{"good1", "good2"};
    if (c.bigRemains)
        expected.insert("big.bin");
    EXPECT_EQ(names, expected);
}

const std::string kPiece(k64K, 'x');

INSTANTIATE_TEST_SUITE_P(
    Streams, HostileExtents,
    ::testing::Values(
        // Extents of a container that never came fail on their own; no file
        // is made for them.
        HostileExtentCase{"container_never_came",
                          [](ExtentScene& sc, StreamBuilder& s) {
                              sc.extent(s, "big.bin/00000000", 0, kPiece);
                              sc.extent(s, "big.bin/00000001", k64K, kPiece);
                          },
                          false, false, 0, {"big.bin/00000000", "big.bin/00000001"}, 2},
        // The second extent's offset lies far past the file: it fails, the
        // container fails, and the file this job made is removed.
        HostileExtentCase{"extent_far_beyond_size_new_file",
                          [](ExtentScene& sc, StreamBuilder& s) {
                              sc.container(s, "big.bin", 100000, "2", "65536");
                              sc.extent(s, "big.bin/00000000", 0, kPiece);
                              sc.extent(s, "big.bin/00000001", uint64_t{1} << 40, std::string(1000, 'y'));
                          },
                          false, false, 100000, {"big.bin"}, 1},
        // The second extent runs past the container's end: a file that
        // stood before the job is kept, failed, and never grows past the size.
        HostileExtentCase{"extent_runs_past_size_existing_file",
                          [](ExtentScene& sc, StreamBuilder& s) {
                              sc.container(s, "big.bin", 100000, "2", "65536");
                              sc.extent(s, "big.bin/00000000", 0, kPiece);
                              sc.extent(s, "big.bin/00000001", k64K, std::string(60000, 'y'));
                          },
                          true, true, 100000, {"big.bin"}, 1},
        // The same with a hole: a hole never lengthens the file either.
        HostileExtentCase{"hole_runs_past_size_existing_file",
                          [](ExtentScene& sc, StreamBuilder& s) {
                              sc.container(s, "big.bin", 100000, "2", "65536");
                              sc.extent(s, "big.bin/00000000", 0, kPiece);
                              sc.extent(s, "big.bin/00000001", k64K, std::string(100, 'y'), 59000);
                          },
                          true, true, 100000, {"big.bin"}, 1},
        // An extent whose name names no container fails under its own name;
        // the container whose extents are all there is whole.
        HostileExtentCase{"extent_name_does_not_split",
                          [](ExtentScene& sc, StreamBuilder& s) {
                              sc.container(s, "big.bin", k64K, "1", "65536");
                              sc.extent(s, "big.bin/00000000", 0, kPiece);
                              sc.extent(s, "big.bin/not-a-number", 0, std::string(100, 'z'));
                          },
                          false, true, k64K, {"big.bin/not-a-number"}, 1},
        // A container whose extent count is no number fails; so do its extents.
        HostileExtentCase{"extent_count_not_a_number",
                          [](ExtentScene& sc, StreamBuilder& s) {
                              sc.container(s, "big.bin", 2 * k64K, "two", "65536");
                              sc.extent(s, "big.bin/00000000", 0, kPiece);
                              sc.extent(s, "big.bin/00000001", k64K, kPiece);
                          },
                          false, false, 2 * k64K, {"big.bin"}, 1},
        // A damaged extent fails its container once, under the container's
        // name; the rest of the job goes on.
        HostileExtentCase{"damaged_extent",
                          [](ExtentScene& sc, StreamBuilder& s) {
                              sc.container(s, "big.bin", 2 * k64K, "2", "65536");
                              sc.extent(s, "big.bin/00000000", 0, kPiece, 0, true);
                              sc.extent(s, "big.bin/00000001", k64K, kPiece);
                          },
                          false, false, 2 * k64K, {"big.bin"}, 1},
        HostileExtentCase{"damaged_extent_existing_file",
                          [](ExtentScene& sc, StreamBuilder& s) {
                              sc.container(s, "big.bin", 2 * k64K, "2", "65536");
                              sc.extent(s, "big.bin/00000000", 0, kPiece);
                              sc.extent(s, "big.bin/00000001", k64K, kPiece, 0, true);
                          },
                          true, true, 2 * k64K, {"big.bin"}, 1},
        // Extents missing from a container of known count: the file is not whole.
        HostileExtentCase{"extent_missing",
                          [](ExtentScene& sc, StreamBuilder& s) {
                              sc.container(s, "big.bin", 3 * k64K, "3", "65536");
                              sc.extent(s, "big.bin/00000000", 0, kPiece);
                              sc.extent(s, "big.bin/00000002", 2 * k64K, kPiece);
                          },
                          false, false, 3 * k64K, {"big.bin"}, 1}),
    [](const ::testing::TestParamInfo<HostileExtentCase>& i) { return std::string(i.param.label); });

// ---- a stop between two pieces ----

// The stop falls after the first extent's end of file and before the
// second's header: a plain item stands between them, and the stop is asked
// for as soon as that item begins. No attribute phase runs, the file gets no
// times, and it fails with one result line; the file this job made is
// removed, one that stood before the job is kept.
class StopBetweenExtents : public ::testing::TestWithParam<bool> {};

TEST_P(StopBetweenExtents, FailsTheContainerOnce)
{
    const bool preExisting = GetParam();
    ExtentScene sc;
    if (preExisting)
        WriteFile(sc.out("big.bin"), "what stood here before the job\n", 0644);
    StreamBuilder s;
    sc.good(s, "good1");
    sc.container(s, "big.bin", 2 * k64K, "2", "65536");
    sc.extent(s, "big.bin/00000000", 0, kPiece);
    ItemAttrs plain;
    s.fileHeader(MakeHeader(sc.in("pause"), 1024 * k64K, plain));
    for (int i = 0; i < 1024; ++i)
        s.data(kPiece);
    s.eof();
    sc.extent(s, "big.bin/00000001", k64K, kPiece);
    sc.good(s, "good2");
    nlohmann::json d = sc.doc();
    d["overwrite"] = "always";
    // Progress on every buffer, so that the stop comes while "pause" is read.
    d["settings"]["EventManager"] = {{"nUpdateRecoverySec", "0"}};
    std::atomic<bool> stopSent{false};
    fsrpeer::Outcome o = sc.run(s, d, [&](const fsrpeer::Progress& p) {
        const bool now = p.currentItem.find("pause") != std::string::npos;
        stopSent = stopSent || now;
        return now;
    });
    ASSERT_TRUE(stopSent) << o.error;
    EXPECT_TRUE(o.stopped);
    EXPECT_TRUE(sc.job.env().logged("Received FSR_MSG_STOP"));
    EXPECT_TRUE(sc.job.env().logged("is incomplete at the end of a stopped job"));
    sc.expectOutsideUnchanged();
    EXPECT_EQ(ReadAll(sc.out("good1")), "good item good1\n");
    EXPECT_FALSE(std::filesystem::exists(sc.out("good2"))) << "the stop came too late to fall between the pieces";

    struct stat st;
    const bool present = ::lstat(sc.out("big.bin").c_str(), &st) == 0;
    EXPECT_EQ(present, preExisting);
    if (present) {
        EXPECT_NE(st.st_mtime, kMtime) << "times were set after a stop";
        EXPECT_LE(static_cast<uint64_t>(st.st_size), 2 * k64K);
    }
    EXPECT_EQ(sc.statusOf(sc.out("big.bin")), kFailed) << sc.results();
    int bigLines = 0;
    for (const std::string& line : sc.job.resultLines(sc.jobId)) {
        EXPECT_EQ(line.find("/big.bin/"), std::string::npos) << line;
        bigLines += line.find("/big.bin ") != std::string::npos;
    }
    EXPECT_EQ(bigLines, 1) << sc.results();
}

INSTANTIATE_TEST_SUITE_P(Streams, StopBetweenExtents, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "over_existing_file" : "new_file");
                         });

// ---- what the restore head reads ----

struct HeadCase {
    const char* label;
    bool newerAtDestination;  // the rules skip the container
    bool restored;
};

class SkippedContainerReads : public ::testing::TestWithParam<HeadCase> {};

// Seeks of a chosen large file: the container and its extents are read only
// when the container is restored.
TEST_P(SkippedContainerReads, HeadReadsExtentsOnlyOfARestoredContainer)
{
    const HeadCase& c = GetParam();
    E2EJob job;
    const std::string big = job.src() + "/big.bin";
    std::filesystem::create_directories(job.src());
    WriteFile(big, RandomBytes(400000, 7), 0644);
    WriteFile(job.src() + "/small.txt", "small\n", 0644);
    ArchiveCreateOptions opt;
    opt.store = job.store();
    opt.id = 1;
    opt.roots = {job.src()};
    opt.extentSize = k64K;
    ArchiveCreateReport report;
    ASSERT_FALSE(FsrCreateArchive(opt, report, [](const std::string&) {}).IsError());
    ASSERT_EQ(report.extents, 7u);

    const std::string restored = job.dest() + "/src/big.bin";
    if (c.newerAtDestination) {
        std::filesystem::create_directories(job.dest() + "/src");
        WriteFile(restored, "NEWER\n", 0644);
        struct timespec ts[2] = {{4102444800, 0}, {4102444800, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, restored.c_str(), ts, 0), 0);
    }
    nlohmann::json doc = job.jobDoc({1}, PathComponents(job.src()) - 1, {big});
    doc["seekForm"] = "v10";
    doc["overwrite"] = "newer";
    const uint64_t soughtBefore = ArchiveRestoreHead::processItemsSought();
    const uint64_t readBefore = ArchiveRestoreHead::processBytesRead();
    fsrpeer::Outcome o = job.run(doc);
    ASSERT_TRUE(o.success) << o.error;
    const uint64_t sought = ArchiveRestoreHead::processItemsSought() - soughtBefore;
    const uint64_t read = ArchiveRestoreHead::processBytesRead() - readBefore;
    if (c.restored) {
        EXPECT_EQ(sought, 1u + 7u);
        EXPECT_GE(read, 400000u);
        EXPECT_EQ(ReadAll(restored), ReadAll(big));
        EXPECT_EQ(o.progress.succeeded, 1u);
    } else {
        // The rules decide on the container's seek entry: neither it nor
        // its extents are read.
        EXPECT_EQ(sought, 0u) << "a skipped container or its extents were sought";
        EXPECT_EQ(read, 0u) << "data of a skipped container was read";
        EXPECT_EQ(ReadAll(restored), "NEWER\n");
        EXPECT_EQ(o.progress.skipped, 1u);
        EXPECT_EQ(o.progress.succeeded, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Head, SkippedContainerReads,
                         ::testing::Values(HeadCase{"skipped", true, false}, HeadCase{"restored", false, true}),
                         [](const ::testing::TestParamInfo<HeadCase>& i) { return std::string(i.param.label); });

}  // namespace
