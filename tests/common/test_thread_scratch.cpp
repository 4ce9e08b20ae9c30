/*
 * Checks that FsrThreadScratch hands out one object per tag and thread: repeated calls return the
 * same object with its contents kept, another tag or thread gets a different one, and a counter of
 * live instances shows that a thread's object is gone once the thread has been joined.
 */
#include "common/ThreadScratch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

std::atomic<int> g_alive{0};

struct Counted {
    Counted() { g_alive.fetch_add(1); }
    ~Counted() { g_alive.fetch_sub(1); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    int uses = 0;
};

struct NameTag;
struct OtherNameTag;
struct CountedTag;

std::string& name() { return FsrThreadScratch<NameTag, std::string>(); }
Counted& counted() { return FsrThreadScratch<CountedTag, Counted>(); }

}  // namespace

TEST(ThreadScratch, EachTagKeepsItsOwnBufferForTheThread)
{
    std::string& first = name();
    first = "kept";
    EXPECT_EQ(&name(), &first);
    EXPECT_EQ(name(), "kept");
    std::string& other = FsrThreadScratch<OtherNameTag, std::string>();
    EXPECT_NE(&other, &first);
    EXPECT_TRUE(other.empty());
    EXPECT_EQ(name(), "kept");
}

TEST(ThreadScratch, AnotherThreadStartsWithBuffersOfItsOwnAndFreesThemAtItsExit)
{
    name() = "this thread's";
    const int before = g_alive.load();
    std::string seen = "unset";
    const std::string* theirs = nullptr;
    std::thread t([&] {
        theirs = &name();
        seen = name();
        name() = "theirs";
        ++counted().uses;
        // The count is 1 because this second call returns the object the first call made; g_alive
        // has risen by just one for the same reason.
        EXPECT_EQ(counted().uses, 1);
        EXPECT_EQ(g_alive.load(), before + 1);
    });
    t.join();
    EXPECT_TRUE(seen.empty());
    EXPECT_NE(theirs, &name());
    EXPECT_EQ(name(), "this thread's");
    EXPECT_EQ(g_alive.load(), before);
}
