// The blocks of restore objects kept per thread (objects/ObjectBlocks.h).
#include "objects/FsRestoreObject.h"
#include "objects/ObjectBlocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Objects of the hierarchy of two sizes, one about a Unix object's; a
// byte pattern shows what a block held.
struct SmallObject : FsRestoreObject {
    char bytes[40];
    SmallObject() { std::memset(bytes, 0x5a, sizeof bytes); }
};
struct LargeObject : FsRestoreObject {
    char bytes[2352];
    LargeObject() { std::memset(bytes, 0xa5, sizeof bytes); }
};
struct ThrowingObject : FsRestoreObject {
    char bytes[2352];
    ThrowingObject() { throw std::runtime_error("no"); }
};

class ObjectBlocksTest : public ::testing::Test {
protected:
    void SetUp() override { FsrObjectBlocks::release(); }
    void TearDown() override { FsrObjectBlocks::release(); }
};

TEST_F(ObjectBlocksTest, ADeletedObjectsBlockServesTheNextOfItsSizeOnly)
{
    FsRestoreObject* large = new LargeObject();
    void* const largeBlock = large;
    FsRestoreObject* small = new SmallObject();
    void* const smallBlock = small;
    EXPECT_EQ(FsrObjectBlocks::keptBlocks(), 0u);

    // Deleted through the base: the block is kept with the whole object's size.
    delete large;
    delete small;
    EXPECT_EQ(FsrObjectBlocks::keptBlocks(), 2u);
    EXPECT_GE(FsrObjectBlocks::keptBytes(), sizeof(LargeObject) + sizeof(SmallObject));

    // Each size gets its own block back, a new object whole in it.
    auto* again = new SmallObject();
    EXPECT_EQ(static_cast<void*>(again), smallBlock);
    auto* large2 = new LargeObject();
    EXPECT_EQ(static_cast<void*>(large2), largeBlock);
    EXPECT_EQ(FsrObjectBlocks::keptBlocks(), 0u);
    for (unsigned char c : large2->bytes)
        ASSERT_EQ(c, 0xa5);

    // A size with nothing kept is not served from another size's block.
    delete large2;
    auto* small2 = new SmallObject();
    EXPECT_NE(static_cast<void*>(small2), largeBlock);
    EXPECT_EQ(FsrObjectBlocks::keptBlocks(), 1u);
    delete again;
    delete small2;

    // A block is never handed out twice while its object lives.
    std::set<void*> live;
    std::vector<std::unique_ptr<FsRestoreObject>> objects;
    for (int i = 0; i < 50; ++i) {
        objects.emplace_back(i % 2 ? static_cast<FsRestoreObject*>(new LargeObject())
                                   : static_cast<FsRestoreObject*>(new SmallObject()));
        EXPECT_TRUE(live.insert(objects.back().get()).second);
    }
}

TEST_F(ObjectBlocksTest, WhatAThreadKeepsIsBounded)
{
    const size_t many = FsrObjectBlocks::kMostBlocksPerSize + 100;
    std::vector<FsRestoreObject*> objects;
    for (size_t i = 0; i < many; ++i)
        objects.push_back(new LargeObject());
    for (FsRestoreObject* o : objects)
        delete o;
    EXPECT_LE(FsrObjectBlocks::keptBlocks(), FsrObjectBlocks::kMostBlocksPerSize);
    EXPECT_LE(FsrObjectBlocks::keptBytes(), FsrObjectBlocks::kMostBytes);
    EXPECT_GT(FsrObjectBlocks::keptBlocks(), 0u);

    // Blocks of more sizes than are kept at once: the further ones go back.
    FsrObjectBlocks::release();
    std::vector<std::pair<void*, size_t>> blocks;
    for (size_t k = 0; k < FsrObjectBlocks::kSizes + 3; ++k)
        blocks.emplace_back(FsrObjectBlocks::take(64 + 32 * k), 64 + 32 * k);
    for (auto& [block, size] : blocks)
        FsrObjectBlocks::give(block, size);
    EXPECT_EQ(FsrObjectBlocks::keptBlocks(), FsrObjectBlocks::kSizes);

    // The byte bound holds whatever the sizes.
    FsrObjectBlocks::release();
    const size_t big = FsrObjectBlocks::kMostBytes / 3 + 16;
    for (int i = 0; i < 5; ++i)
        blocks[static_cast<size_t>(i)] = {FsrObjectBlocks::take(big), big};
    for (int i = 0; i < 5; ++i)
        FsrObjectBlocks::give(blocks[static_cast<size_t>(i)].first, big);
    EXPECT_EQ(FsrObjectBlocks::keptBlocks(), 2u);
    EXPECT_LE(FsrObjectBlocks::keptBytes(), FsrObjectBlocks::kMostBytes);
}

// An object deleted on another thread than the one that made it: its block
// stays with the deleting thread, and is given back when that thread ends.
TEST_F(ObjectBlocksTest, AnObjectDeletedOnAnotherThreadIsKeptThere)
{
    FsRestoreObject* made = new LargeObject();
    void* const block = made;
    size_t keptThere = 0;
    std::thread other([&] {
        delete made;
        keptThere = FsrObjectBlocks::keptBlocks();
        // The other thread serves its own next object from it.
        auto* next = new LargeObject();
        EXPECT_EQ(static_cast<void*>(next), block);
        delete next;
    });
    other.join();
    EXPECT_EQ(keptThere, 1u);
    EXPECT_EQ(FsrObjectBlocks::keptBlocks(), 0u);
    auto* here = new LargeObject();
    delete here;
    EXPECT_EQ(FsrObjectBlocks::keptBlocks(), 1u);
}

TEST_F(ObjectBlocksTest, AConstructorThatThrowsLeavesNoBlockBehind)
{
    EXPECT_THROW(new ThrowingObject(), std::runtime_error);
    EXPECT_EQ(FsrObjectBlocks::keptBlocks(), 1u);
    auto* next = new (std::nothrow) LargeObject();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(FsrObjectBlocks::keptBlocks(), 0u);
    delete next;
    EXPECT_THROW(new (std::nothrow) ThrowingObject(), std::runtime_error);
}

#if defined(__SANITIZE_ADDRESS__)
// A kept block is no object: reading a deleted object is still caught.
TEST_F(ObjectBlocksTest, ReadingADeletedObjectIsStillCaught)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto* o = new LargeObject();
            volatile char* p = o->bytes;
            delete o;
            (void)p[10];
        },
        "use-after-poison|use-after-free");
}
#endif

}  // namespace
