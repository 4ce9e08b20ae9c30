// fsarchive and a tree that changes under it: an item opened is compared
// with what the walk examined, and one that is no longer the same (a FIFO
// put where a file was, another file renamed over it) is skipped and named,
// never read as the item examined and never waited on.
#include "tools/fsarchive/ArchiveTool.h"

#include "harness/SessionHarness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

using fsrtest::TempDir;
using fsrtest::TestEnvironment;

namespace {

void put(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

TEST(FsArchiveChangedItems, SameItemMeansSameTypeDeviceAndInode)
{
    struct stat file {};
    file.st_mode = S_IFREG | 0644;
    file.st_dev = 8;
    file.st_ino = 100;
    file.st_size = 4;
    struct Case {
        const char* label;
        void (*change)(struct stat&);
        bool same;
    } cases[] = {
        {"unchanged", [](struct stat&) {}, true},
        {"written to meanwhile", [](struct stat& s) { s.st_size = 99; }, true},
        {"mode changed", [](struct stat& s) { s.st_mode = S_IFREG | 0600; }, true},
        {"a FIFO now", [](struct stat& s) { s.st_mode = S_IFIFO | 0644; }, false},
        {"a directory now", [](struct stat& s) { s.st_mode = S_IFDIR | 0755; }, false},
        {"another inode", [](struct stat& s) { s.st_ino = 101; }, false},
        {"another device", [](struct stat& s) { s.st_dev = 9; }, false},
    };
    for (const Case& c : cases) {
        struct stat opened = file;
        c.change(opened);
        EXPECT_EQ(FsrSameExaminedItem(file, opened), c.same) << c.label;
    }
}

TEST(FsArchiveChangedItems, AnItemReplacedAfterItsExaminationIsSkippedAndNamed)
{
    TestEnvironment env;
    TempDir dir;
    TempDir store;
    const std::string root = dir.sub("src");
    ::mkdir(root.c_str(), 0755);
    put(root + "/a.txt", "alpha");
    put(root + "/b.txt", "beta");
    put(root + "/c.txt", "gamma");
    put(dir.sub("other"), "not the file examined");

    // Between the examination and the opening: a FIFO where b.txt was, and
    // another file renamed over c.txt.
    FsrSetArchiveOpenHook([&](const std::string& path) {
        if (path == root + "/b.txt") {
            ::unlink(path.c_str());
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        } else if (path == root + "/c.txt") {
            ASSERT_EQ(::rename(dir.sub("other").c_str(), path.c_str()), 0);
        }
    });
    // A writer for the FIFO, so that a backup that waited on it would read
    // what it writes rather than hang the test.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done) {
            const int fd = ::open((root + "/b.txt").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                (void)!::write(fd, "from the fifo", 13);
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    ArchiveCreateOptions opt;
    opt.store = store.path();
    opt.id = 4;
    opt.roots = {root};
    ArchiveCreateReport report;
    std::vector<std::string> warnings;
    const CYbError err = FsrCreateArchive(opt, report, [&](const std::string& w) { warnings.push_back(w); });
    FsrSetArchiveOpenHook(nullptr);
    done = true;
    writer.join();
    ASSERT_FALSE(err.IsError()) << err.AsString(eErrorOutputOneLine);

    EXPECT_EQ(report.skipped, 2u);
    for (const char* name : {"/b.txt", "/c.txt"}) {
        const std::string sentence = "[" + root + name + "] changed between its examination and its opening: skipped";
        EXPECT_NE(std::find(warnings.begin(), warnings.end(), sentence), warnings.end()) << name;
    }
    std::map<std::string, ArchiveListedItem> listed;
    ASSERT_FALSE(FsrListArchive(store.path(), 4, [&](const ArchiveListedItem& it) { listed[it.path] = it; }).IsError());
    EXPECT_EQ(listed.count(root + "/b.txt"), 0u);
    EXPECT_EQ(listed.count(root + "/c.txt"), 0u);
    ASSERT_EQ(listed.count(root + "/a.txt"), 1u);
    EXPECT_EQ(listed.at(root + "/a.txt").dataBytes, 5u);
}

}  // namespace
