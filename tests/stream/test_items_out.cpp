// What the items handed to the writers say about a later name: whether one
// of them lies below it, as the runs of their directories come and go.
#include "stream/PooledItems.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Below path: a directory that is path or lies under it, trailing slashes
// of path aside.
bool ReferenceBelow(const std::deque<std::string>& dirs, std::string path)
{
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    for (const std::string& dir : dirs)
        if (dir.compare(0, path.size(), path) == 0 && (dir.size() == path.size() || dir[path.size()] == '/'))
            return true;
    return false;
}

TEST(ItemsOut, WhatLiesBelowANameFollowsTheItemsInAndOut)
{
    FsrPooledItems items(1);
    std::deque<std::string> dirs; // one per item out, oldest first
    const std::vector<std::string> names = {"/a/f",      "/a/b/f",   "/a/b/c/f", "/a/bc/f",  "/a//b/f", "/ab/f",
                                            "/x/y/z/f",  "/f",       "rel/f",    "rel/d/e/f", "/a/b/",   "/x/y/f"};
    const std::vector<std::string> asked = {"/",    "",      "/a",    "/a/",   "/a/b",  "/a/b/c", "/a/bc", "/ab",
                                            "/a/c", "/a//b", "/x",    "/x/y",  "/x/y/z", "rel",   "rel/d", "re",
                                            "/b",   "/a/b/c/f"};
    std::mt19937 random(7);
    for (int step = 0; step < 4000; ++step) {
        if (dirs.empty() || random() % 3 != 0) {
            const std::string& name = names[random() % names.size()];
            // Items of one directory come in runs.
            for (unsigned n = 1 + random() % 3; n > 0; --n) {
                items.dirIn(name);
                dirs.emplace_back(FsrPooledItems::dirOf(name));
            }
        } else {
            items.dirDone();
            dirs.pop_front();
        }
        for (const std::string& path : asked)
            ASSERT_EQ(items.outBelow(path), ReferenceBelow(dirs, path)) << "step " << step << ": " << path;
    }
    while (!dirs.empty()) {
        items.dirDone();
        dirs.pop_front();
    }
    for (const std::string& path : asked)
        EXPECT_FALSE(items.outBelow(path)) << path;
}

}  // namespace
