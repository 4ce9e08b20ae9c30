// A directory the scope made answers "certainly not there" without a system
// call for names it never created; a wrong "not there" would let a create
// replace a file, a wrong "maybe" costs a lookup that waits on the writers
// creating files in that directory.
#include "objects/ObjectsTestSupport.h"
#include "platform/host/ZbDirHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using fsrtest::TempDir;

int OpenDir(const std::string& path)
{
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::string Name(int thread, int i)
{
    return "t" + std::to_string(thread) + "-file-" + std::to_string(i) + ".dat";
}

}  // namespace

TEST(DirHandleNames, LargeDirectoriesKeepAnsweringAndNeverMissANoted)
{
    TempDir dir;
    // Sizes about the first filter's share of names, several times it, and
    // far beyond: the answers must hold at each.
    for (const int names : {1000, 3000, 30000, 120000}) {
        const int fd = OpenDir(dir.path());
        ASSERT_GE(fd, 0);
        ZbDirHandle handle(fd, true);
        for (int i = 0; i < names; ++i)
            handle.noteName(Name(0, i));
        for (int i = 0; i < names; ++i)
            ASSERT_FALSE(handle.certainlyLacks(Name(0, i))) << names << " names, missed " << i;
        int certain = 0;
        const int asked = 10000;
        for (int i = 0; i < asked; ++i)
            certain += handle.certainlyLacks(Name(1, i)) ? 1 : 0;
        EXPECT_GE(certain, asked * 9 / 10) << names << " names: too many names answered \"maybe\"";
    }
}

TEST(DirHandleNames, NamesNotedByThreadsAtOnceAreAllSeen)
{
    TempDir dir;
    const int fd = OpenDir(dir.path());
    ASSERT_GE(fd, 0);
    ZbDirHandle handle(fd, true);
    // Enough names that the threads pass from one filter to the next while
    // the others note and ask.
    constexpr int kThreads = 4;
    constexpr int kEach = 8000;
    std::vector<std::thread> threads;
    std::vector<int> missed(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&handle, &missed, t] {
            for (int i = 0; i < kEach; ++i) {
                handle.noteName(Name(t, i));
                // Once noted, the thread's own name is never "not there".
                if (handle.certainlyLacks(Name(t, i)))
                    ++missed[t];
            }
        });
    for (std::thread& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(missed[t], 0) << "thread " << t;
        for (int i = 0; i < kEach; ++i)
            ASSERT_FALSE(handle.certainlyLacks(Name(t, i))) << t << " " << i;
    }
}

TEST(DirHandleNames, AHandleOfADirectoryItDidNotMakeIsAlwaysAsked)
{
    TempDir dir;
    const int fd = OpenDir(dir.path());
    ASSERT_GE(fd, 0);
    ZbDirHandle handle(fd, false);
    EXPECT_FALSE(handle.certainlyLacks("anything"));
    const int made = OpenDir(dir.path());
    ASSERT_GE(made, 0);
    ZbDirHandle own(made, true);
    EXPECT_TRUE(own.certainlyLacks("anything"));
    own.stopKnowing();
    EXPECT_FALSE(own.certainlyLacks("anything")) << "a descriptor handed out may have made it";
}
