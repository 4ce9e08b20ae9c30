#include "objects/FsrInodeTable.h"
#include "objects/ObjectsTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(InodeTable, GrowsFrom47To97WhileHalfFullAndKeepsEveryEntry)
{
    FsrInodeTable t;
    EXPECT_EQ(t.find_inode_file(1, 1, 1, 1), nullptr);
    ASSERT_EQ(t.add_inode(1000, "/p/1000", 7, 100, 10), 0);
    EXPECT_EQ(t.size(), 47);
    for (uint64_t i = 1; i < 23; ++i)
        ASSERT_EQ(t.add_inode(1000 + i, ("/p/" + std::to_string(1000 + i)).c_str(), 7, 100, 10), 0);
    EXPECT_EQ(t.size(), 47);
    EXPECT_EQ(t.count(), 23);
    // The 24th entry would take more than half of the slots.
    ASSERT_EQ(t.add_inode(5000, "/p/5000", 7, 100, 10), 0);
    EXPECT_EQ(t.size(), 97);
    for (uint64_t i = 23; i < 200; ++i) {
        ASSERT_EQ(t.add_inode(1000 + i, ("/p/" + std::to_string(1000 + i)).c_str(), 7, 100, 10), 0);
        EXPECT_LE(2 * t.count(), t.size()) << i;
    }
    for (uint64_t i = 0; i < 200; ++i) {
        char* p = t.find_inode_file(1000 + i, 7, 100, 10);
        ASSERT_NE(p, nullptr) << i;
        EXPECT_EQ(std::string(p), "/p/" + std::to_string(1000 + i));
    }
    EXPECT_STREQ(t.find_inode_file(5000, 7, 100, 10), "/p/5000");
}

TEST(InodeTable, FindsCollidingInodesByProbingAndMatchesAllFourFields)
{
    FsrInodeTable t;
    ASSERT_EQ(t.add_inode(5, "/a", 1, 2, 3), 0);
    ASSERT_EQ(t.add_inode(5 + 47, "/b", 1, 2, 3), 0);
    ASSERT_EQ(t.add_inode(5 + 94, "/c", 1, 2, 3), 0);
    EXPECT_STREQ(t.find_inode_file(5, 1, 2, 3), "/a");
    EXPECT_STREQ(t.find_inode_file(52, 1, 2, 3), "/b");
    EXPECT_STREQ(t.find_inode_file(99, 1, 2, 3), "/c");
    EXPECT_EQ(t.find_inode_file(5, 9, 2, 3), nullptr);  // other device
    EXPECT_EQ(t.find_inode_file(5, 1, 9, 3), nullptr);  // other mtime
    EXPECT_EQ(t.find_inode_file(5, 1, 2, 99), nullptr); // other size
    EXPECT_EQ(t.find_inode_file(146, 1, 2, 3), nullptr);
}

TEST(InodeTable, LookupOfAbsentInodeEndsAtAnEmptySlot)
{
    FsrInodeTable t;
    for (uint64_t i = 0; i < 47; ++i)
        ASSERT_EQ(t.add_inode(i, "/x", 0, 0, 0), 0);
    EXPECT_LT(t.count(), t.size());
    const uint64_t before = t.probes();
    EXPECT_EQ(t.find_inode_file(1000, 0, 0, 0), nullptr);
    EXPECT_LT(t.probes() - before, static_cast<uint64_t>(t.count()));
}

// The stream chooses the inode numbers: numbers that all fall on one slot of
// a plain modulo (multiples of the size the table reaches) cost no more
// than any others.
TEST(InodeTable, ChosenInodeNumbersKeepLookupsShort)
{
    constexpr uint64_t kEntries = 20000;
    // The sizes 47, 97, 197, ... reach 25,597 for this many entries.
    constexpr uint64_t kStride = 25597;
    FsrInodeTable t;
    for (uint64_t i = 1; i <= kEntries; ++i)
        ASSERT_EQ(t.add_inode(i * kStride, "/same/slot", 1, 1, 1), 0);
    for (uint64_t i = 1; i <= kEntries; ++i) {
        ASSERT_NE(t.find_inode_file(i * kStride, 1, 1, 1), nullptr) << i;
        ASSERT_EQ(t.find_inode_file(i * kStride + kEntries * kStride, 1, 1, 1), nullptr) << i;
    }
    // A few slots per operation on average (the insertions include the
    // moves of every growth), where one slot for all would cost about
    // kEntries / 2 each.
    EXPECT_LT(t.probes(), 16 * kEntries);
}

// A second job in the same process starts with an empty table.
TEST(InodeTable, EachJobHasItsOwnTable)
{
    FqnRestore first;
    FqnRestore second;
    auto a = first.GetObjectsJobState();
    auto b = second.GetObjectsJobState();
    ASSERT_NE(a.get(), b.get());
    ASSERT_EQ(a->inodeTable().add_inode(77, "/job1/file", 1, 1, 1), 0);
    EXPECT_EQ(b->inodeTable().find_inode_file(77, 1, 1, 1), nullptr);
    EXPECT_EQ(first.GetObjectsJobState().get(), a.get());

    fsrtest::TestFactory f1("/", 0);
    auto s1 = FsrObjectsJobState::forFactory(&f1);
    s1->inodeTable().add_inode(9, "/f1", 0, 0, 0);
    FsrObjectsJobState::releaseForFactory(&f1);
    EXPECT_EQ(FsrObjectsJobState::forFactory(&f1)->inodeTable().find_inode_file(9, 0, 0, 0), nullptr);
}

}  // namespace
