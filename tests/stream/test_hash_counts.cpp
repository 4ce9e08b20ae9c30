// The table of names in flight answers as a multiset would, through growth,
// wrap-around at the table's end and removals in the middle of probe runs.
#include "stream/HashCounts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

namespace {

// Few distinct low bits, so that runs collide, wrap and get removed from
// inside; high bits keep the hashes distinct.
size_t Crowded(std::mt19937_64& rng)
{
    return (rng() << 8) | (rng() % 6 == 0 ? 63 : rng() % 8);
}

TEST(HashCounts, AgreesWithAMultisetThroughRandomAddsAndRemovals)
{
    for (unsigned seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        FsrHashCounts table;
        std::map<size_t, unsigned> reference;
        std::vector<size_t> seen;
        for (int step = 0; step < 4000; ++step) {
            const bool adding = seen.empty() || rng() % 100 < 55;
            size_t h = 0;
            if (adding) {
                h = !seen.empty() && rng() % 4 == 0 ? seen[rng() % seen.size()] : Crowded(rng);
                seen.push_back(h);
                table.add(h);
                ++reference[h];
            } else {
                // Sometimes one never added: nothing changes.
                h = rng() % 8 == 0 ? Crowded(rng) : seen[rng() % seen.size()];
                table.remove(h);
                auto it = reference.find(h);
                if (it != reference.end() && --it->second == 0)
                    reference.erase(it);
            }
            ASSERT_EQ(table.distinct(), reference.size()) << "step " << step;
            if (step % 50 == 0) {
                for (size_t s : seen)
                    ASSERT_EQ(table.contains(s), reference.count(s) != 0) << "step " << step;
            }
        }
    }
}

TEST(HashCounts, ClearEmptiesAndTheTableServesAgain)
{
    FsrHashCounts table;
    EXPECT_FALSE(table.contains(7));
    table.remove(7);
    for (size_t h = 0; h < 1000; ++h)
        table.add(h * 64);
    table.add(64);
    table.remove(64);
    EXPECT_TRUE(table.contains(64));
    table.clear();
    EXPECT_EQ(table.distinct(), 0u);
    EXPECT_FALSE(table.contains(64));
    table.add(5);
    EXPECT_TRUE(table.contains(5));
    EXPECT_EQ(table.distinct(), 1u);
}

}  // namespace
