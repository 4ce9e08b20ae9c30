// Buffers small files gather their data into: one of the item's size class,
// reused by later items of that class, grown when more data comes than the
// header said, and never more kept of their own than the bound.
#include "stream/PooledItems.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Items = FsrPooledItems;

TEST(GatherBuffers, EachItemTakesOneOfItsClassAndLaterItemsReuseIt)
{
    Items items(1);
    struct Case {
        size_t bytes;
        size_t capacity;
    };
    for (const Case& c : {Case{0, 512}, Case{1, 512}, Case{512, 512}, Case{513, 1024}, Case{40000, 65536},
                          Case{Items::kMaxItemBytes, Items::kMaxItemBytes}}) {
        SCOPED_TRACE(c.bytes);
        FsrGatherBuffer first = items.takeData(c.bytes);
        ASSERT_EQ(first.capacity(), c.capacity);
        const char* at = first.data();
        const std::string bytes(c.bytes, 'x');
        first.append(bytes.data(), bytes.size());
        items.keepData(first);
        EXPECT_EQ(first.capacity(), 0u) << "a kept buffer stays with its holder";
        FsrGatherBuffer again = items.takeData(c.bytes);
        EXPECT_EQ(again.data(), at) << "the buffer kept was not reused";
        EXPECT_EQ(again.size(), 0u);
        items.keepData(again);
    }
}

TEST(GatherBuffers, MoreThanTheHeaderSaidMovesToALargerBufferWithWhatCameBefore)
{
    Items items(1);
    FsrGatherBuffer buffer = items.takeData(10);
    ASSERT_EQ(buffer.capacity(), 512u);
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        const std::string piece = std::to_string(i) + ",";
        if (buffer.size() + piece.size() > buffer.capacity())
            items.growData(buffer, piece.size());
        buffer.append(piece.data(), piece.size());
        expected += piece;
    }
    ASSERT_GE(buffer.capacity(), expected.size());
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), expected);
    items.keepData(buffer);
}

// However many buffers of its own the items held at once, no more than
// twice the data that may be out is kept afterwards.
TEST(GatherBuffers, BuffersOfTheirOwnAreKeptUpToTheBound)
{
    Items items(1);
    std::vector<FsrGatherBuffer> held;
    const size_t count = 3 * Items::kMaxOutBytes / Items::kMaxItemBytes + 64;
    for (size_t i = 0; i < count; ++i) {
        held.push_back(items.takeData(Items::kMaxItemBytes));
        held.back().append("abc", 3);
    }
    size_t own = 0;
    for (FsrGatherBuffer& b : held) {
        own += b.owned() ? 1 : 0;
        items.keepData(b);
    }
    EXPECT_GT(own, 0u) << "every buffer came from the region";
    EXPECT_LE(items.spareDataBytes, 2 * Items::kMaxOutBytes);
    size_t kept = 0;
    for (const auto& list : items.spareData)
        for (const FsrGatherBuffer& b : list)
            kept += b.owned() ? b.capacity() : 0;
    EXPECT_EQ(kept, items.spareDataBytes);
}

}  // namespace
