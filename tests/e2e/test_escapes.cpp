// Whole jobs over streams made by hand, each with a sentinel directory
// beside its destination: an item never writes into, removes or changes
// what is not its own. The ways tried here: the removal of an item whose end
// of file never came, a file of the destination hard-linked from outside,
// and names that stand as a FIFO or a device node.
#include "e2e/SentinelScene.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace fsrtest;

namespace {

constexpr int kFailed = kResultFailed;
constexpr int kSucceeded = kResultSucceeded;
const std::string kHostile = "HOSTILE DATA\n";

// Items overwrite what stands in the destination. Link counts beside the
// destination are not watched: a name of the destination linked to a
// sentinel file counts as one of its links, and a job that replaces that
// name lowers the count.
class EscapeScene : public SentinelScene {
public:
    EscapeScene() { watchLinkCounts = false; }
    nlohmann::json doc()
    {
        nlohmann::json d = SentinelScene::doc();
        d["overwrite"] = "always";
        return d;
    }
    void expectSentinelUnchanged() const { expectOutsideUnchanged(); }
};

// ---- an item whose end of file never comes ----

struct UnendedCase {
    const char* label;
    // The symbolic link x made before the item; "" for none.
    std::function<std::string(const EscapeScene&)> linkTarget;
    // The name of the unended item below the source path.
    const char* name;
    bool longPathFlag;
    // A file of the same name stands in the destination before the job.
    bool presentBefore;
};

class UnendedItem : public ::testing::TestWithParam<UnendedCase> {};

TEST_P(UnendedItem, IsRemovedOnlyWhenTheJobCreatedItAndNeverThroughALink)
{
    const UnendedCase& c = GetParam();
    EscapeScene sc;
    if (c.presentBefore)
        WriteFile(sc.out(c.name), "was here before the job\n", 0644);
    StreamBuilder s;
    sc.good(s, "good1");
    if (c.linkTarget)
        s.symlink(sc.in("x"), c.linkTarget(sc));
    ItemAttrs attrs;
    attrs.flags = c.longPathFlag ? static_cast<uint32_t>(KJ_FLAG_LONG_PATH) : 0u;
    s.fileHeader(MakeHeader(sc.in(c.name), kHostile.size(), attrs));
    s.data(kHostile);
    // No end of file: the archive ends inside the item.
    fsrpeer::Outcome o = sc.run(s, sc.doc());
    EXPECT_TRUE(o.error.empty()) << o.error;
    sc.expectGood("good1");
    sc.expectSentinelUnchanged();
    if (c.presentBefore) {
        EXPECT_EQ(ReadAll(sc.out(c.name)), "was here before the job\n") << "a file the job never opened was removed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, UnendedItem,
    ::testing::Values(
        UnendedCase{"long_path_through_relative_link", [](const EscapeScene&) { return std::string("../sentinel"); },
                    "x/victim", true, false},
        UnendedCase{"long_path_through_absolute_link", [](const EscapeScene& s) { return s.sentinel; }, "x/victim",
                    true, false},
        UnendedCase{"ordinary_name_through_link", [](const EscapeScene&) { return std::string("../sentinel"); },
                    "x/victim", false, false},
        UnendedCase{"long_path_over_a_file_of_the_destination", nullptr, "existing", true, true}),
    [](const auto& info) { return info.param.label; });

// An item the job created and half wrote is still removed when its end of
// file never comes.
TEST(Escapes, HalfWrittenFileOfTheJobIsRemoved)
{
    EscapeScene sc;
    StreamBuilder s;
    sc.good(s, "good1");
    s.fileHeader(MakeHeader(sc.in("half"), 1000, ItemAttrs{}));
    s.data(std::string(100, 'h'));
    fsrpeer::Outcome o = sc.run(s, sc.doc());
    EXPECT_TRUE(o.error.empty()) << o.error;
    sc.expectGood("good1");
    sc.expectSentinelUnchanged();
    struct stat st;
    EXPECT_NE(0, ::lstat(sc.out("half").c_str(), &st)) << "the half-written file of the job was left";
}

// ---- a file of the destination hard-linked from outside ----

TEST(Escapes, FileHardLinkedFromOutsideIsReplacedNotWritten)
{
    EscapeScene sc;
    ASSERT_EQ(0, ::link((sc.sentinel + "/a").c_str(), sc.out("f").c_str()));
    StreamBuilder s;
    sc.good(s, "good1");
    ItemAttrs attrs;
    attrs.mode = S_IFREG | 0600;
    s.regularFile(sc.in("f"), kHostile, attrs);
    sc.good(s, "good2");
    fsrpeer::Outcome o = sc.run(s, sc.doc());
    ASSERT_TRUE(o.success) << o.error;
    sc.expectGood("good1");
    sc.expectGood("good2");
    sc.expectSentinelUnchanged();
    struct stat inside, outside;
    ASSERT_EQ(0, ::lstat(sc.out("f").c_str(), &inside));
    ASSERT_EQ(0, ::lstat((sc.sentinel + "/a").c_str(), &outside));
    EXPECT_NE(inside.st_ino, outside.st_ino) << "the item wrote into the outside file's inode";
    EXPECT_EQ(ReadAll(sc.out("f")), kHostile);
    EXPECT_EQ(inside.st_mode & 07777, 0600u);
    EXPECT_EQ(outside.st_nlink, 1u);
    EXPECT_EQ(sc.statusOf(sc.out("f")), kSucceeded) << sc.results();
}

// ---- names that stand as a FIFO or a device node ----

// Releases a writer blocked in opening a FIFO, after a grace time, and says
// whether it had to.
class FifoWatchdog {
public:
    explicit FifoWatchdog(std::string path) : m_path(std::move(path))
    {
        m_thread = std::thread([this] {
            std::unique_lock<std::mutex> lock(m_lock);
            if (m_cv.wait_for(lock, std::chrono::seconds(20), [this] { return m_done; }))
                return;
            struct stat st;
            if (::lstat(m_path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
                return;
            m_released = true;
            const int fd = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                // The writer drains into the pipe and goes on.
                m_cv.wait_for(lock, std::chrono::seconds(60), [this] { return m_done; });
                ::close(fd);
            }
        });
    }
    ~FifoWatchdog() { finish(); }
    void finish()
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_done = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    bool released() const { return m_released; }

private:
    std::string m_path;
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_done = false;
    std::atomic<bool> m_released{false};
    std::thread m_thread;
};

TEST(Escapes, RegularFileOverAFifoNeitherHangsNorWritesIntoIt)
{
    EscapeScene sc;
    ASSERT_EQ(0, ::mkfifo(sc.out("pipe").c_str(), 0644));
    StreamBuilder s;
    sc.good(s, "good1");
    s.regularFile(sc.in("pipe"), kHostile);
    sc.good(s, "good2");
    FifoWatchdog watchdog(sc.out("pipe"));
    fsrpeer::Outcome o = sc.run(s, sc.doc());
    watchdog.finish();
    EXPECT_FALSE(watchdog.released()) << "the job blocked opening the FIFO";
    ASSERT_TRUE(o.success) << o.error;
    sc.expectGood("good1");
    sc.expectGood("good2");
    sc.expectSentinelUnchanged();
    struct stat st;
    ASSERT_EQ(0, ::lstat(sc.out("pipe").c_str(), &st));
    // (Reading a FIFO that stayed would wait for ever.)
    ASSERT_TRUE(S_ISREG(st.st_mode)) << "the FIFO was not replaced by the item's file";
    EXPECT_EQ(ReadAll(sc.out("pipe")), kHostile);
}

TEST(Escapes, RegularFileOverADeviceNodeNeverWritesIntoTheDevice)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root: device nodes are made only by root";
    EscapeScene sc;
    // The null device: what would be written into it is lost, and harmless.
    ASSERT_EQ(0, ::mknod(sc.out("node").c_str(), S_IFCHR | 0666, makedev(1, 3)));
    StreamBuilder s;
    sc.good(s, "good1");
    ItemAttrs attrs;
    attrs.mtime = 1234567890;
    s.regularFile(sc.in("node"), kHostile, attrs);
    fsrpeer::Outcome o = sc.run(s, sc.doc());
    ASSERT_TRUE(o.success) << o.error;
    sc.expectGood("good1");
    sc.expectSentinelUnchanged();
    struct stat st;
    ASSERT_EQ(0, ::lstat(sc.out("node").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the item's data went into the device";
    EXPECT_EQ(ReadAll(sc.out("node")), kHostile);
    EXPECT_EQ(st.st_mtime, 1234567890);
    EXPECT_EQ(sc.statusOf(sc.out("node")), kSucceeded) << sc.results();
}

// ---- holes past the recorded size ----

class HolesPastTheSize : public ::testing::TestWithParam<bool> {};

TEST_P(HolesPastTheSize, FailTheItemAndAllocateNothingBeyondIt)
{
    const bool sparse = GetParam();
    EscapeScene sc;
    StreamBuilder s;
    sc.good(s, "good1");
    s.fileHeader(MakeHeader(sc.in("big"), 10, ItemAttrs{}));
    s.data("0123456789");
    // 256 MiB of holes after a file of 10 bytes.
    for (int i = 0; i < 4; ++i)
        s.hole(64u << 20);
    s.eof();
    sc.good(s, "good2");
    nlohmann::json d = sc.doc();
    d["sparse"] = sparse;
    fsrpeer::Outcome o = sc.run(s, d);
    ASSERT_TRUE(o.success) << o.error;
    sc.expectGood("good1");
    sc.expectGood("good2");
    sc.expectSentinelUnchanged();
    EXPECT_EQ(o.progress.failed, 1u) << sc.results();
    // Its object was dropped: the item is recorded under its name in the stream.
    EXPECT_EQ(sc.statusOf(sc.in("big")), kFailed) << sc.results();
    struct stat st;
    if (::lstat(sc.out("big").c_str(), &st) == 0) {
        EXPECT_LE(st.st_size, 10) << "the holes made the file longer than its size";
        EXPECT_LE(AllocatedBytes(sc.out("big")), 64u * 1024) << "the holes were written";
    }
}

INSTANTIATE_TEST_SUITE_P(Escapes, HolesPastTheSize, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "sparse" : "flat"; });

}  // namespace
