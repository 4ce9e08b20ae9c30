// IBM i library-system path rules of the companion and the session's
// forwarders to them.
#include "control/FqnRestoreUNIX.h"
#include "session/FqnRestore.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One path with the verdict expected of it. The two tables that use this type go through both the
// companion's method and the session's forwarder, so a rule changed in one place but not the other
// shows up on the same row.
struct PathCase {
    const char* path;
    bool valid;
};

// The rows fix the shape: the library system is element 1, or element 2 behind a pool name,
// followed by at most one library, then a file, then a member. "/QSYS.LIB/F.FILE/M.MBR" ends at
// the member and passes; one more element, "/X", makes it invalid.
TEST(IbmiPaths, LibrarySystemPaths)
{
    const PathCase cases[] = {
        {"/QSYS.LIB", true},
        {"/IASP1/QSYS.LIB", true},
        {"/QSYS.LIB/F.FILE", true},
        {"/QSYS.LIB/F.FILE/M.MBR", true},
        {"/QSYS.LIB/F.FILE/M.MBR/X", false},
        {"/QSYS.LIB/L.LIB", true},
        {"/QSYS.LIB/L.LIB/F.FILE/M.MBR", true},
        {"/QSYS.LIB/L.LIB/F.FILE/M.MBR/X", false},
        {"/IASP1/QSYS.LIB/L.LIB/F.FILE/M.MBR", true},
        {"/IASP1/QSYS.LIB/L.LIB/F.FILE/M.MBR/X", false},
        {"/IASP1/QSYS.LIB/F.FILE/M.MBR", true},
        {"/IASP1/QSYS.LIB/F.FILE/M.MBR/X", false},
        // A library in a library; the suffix is compared without case.
        {"/QSYS.LIB/L1.LIB/L2.lib", false},
        {"/QSYS.LIB/L1.lib/L2.LIB", false},
        {"/QSYS.LIB/L1.Lib", true},
        // A second library system.
        {"/QSYS.LIB/QSYS.LIB", false},
        {"/IASP1/QSYS.LIB/QSYS.LIB", false},
        {"/QSYS.LIB/IASP1/QSYS.LIB", false},
        // The library system's own name is compared with its case.
        {"/qsys.lib/L.LIB", false},
        {"/home/user", false},
        {"/", false},
        {"", false},
        {"QSYS.LIB", false},
        // Relative: element 1 is the library system.
        {"x/QSYS.LIB", true},
    };
    FqnRestore session;
    for (const PathCase& c : cases) {
        EXPECT_EQ(session.getUnix()->isValidQSYSPath(c.path), c.valid) << c.path;
        EXPECT_EQ(session.isValidQSYSPath(c.path), c.valid) << c.path;
    }
}

// A pool path needs the library system as its second element. "/QSYS.LIB/L.LIB" has it first and
// fails, while "//QSYS.LIB" passes because the empty element fills the pool's position.
TEST(IbmiPaths, StoragePoolPaths)
{
    const PathCase cases[] = {
        {"/IASP1/QSYS.LIB", true},
        {"/IASP1/QSYS.LIB/L.LIB", true},
        {"/QSYS.LIB/L.LIB", false},
        {"/IASP1/qsys.lib", false},
        {"/IASP1", false},
        {"", false},
        {"//QSYS.LIB", true},
    };
    FqnRestore session;
    for (const PathCase& c : cases) {
        EXPECT_EQ(session.getUnix()->isValidIASPPath(c.path), c.valid) << c.path;
        EXPECT_EQ(session.isValidIASPPath(c.path), c.valid) << c.path;
    }
}

// Level n removes the text before the first slash and then n more elements. "/a/b/c" at level 1
// loses the empty start and "a", giving "b/c"; the relative "a/b/c" already loses "a" at level 0.
TEST(IbmiPaths, StripLevels)
{
    struct Case {
        const char* path;
        int level;
        const char* result;
    };
    // Negative levels and levels past the end both give an empty string. The smallest int is
    // written as a subtraction because 2147483648 does not fit an int literal.
    const Case cases[] = {
        {"/a/b/c", 0, "a/b/c"},
        {"/a/b/c", 1, "b/c"},
        {"/a/b/c", 2, "c"},
        {"/a/b/c", 3, ""},
        {"/a/b/c", 4, ""},
        {"/a/b/c", 100, ""},
        {"/a/b/c", -1, ""},
        {"/a/b/c", -2147483647 - 1, ""},
        {"a/b/c", 0, "b/c"},
        {"a/b/c", 1, "c"},
        // Empty elements are dropped, not joined.
        {"/a//b/c/", 0, "a/b/c"},
        {"/QSYS.LIB/LIB1.LIB/F.FILE", 1, "LIB1.LIB/F.FILE"},
        {"", 0, ""},
        {"/", 0, ""},
    };
    FqnRestore session;
    for (const Case& c : cases) {
        EXPECT_EQ(session.getUnix()->stripPathLevlel(c.path, c.level), c.result) << c.path << " " << c.level;
        EXPECT_EQ(session.stripPathLevlel(c.path, c.level), c.result) << c.path << " " << c.level;
    }
}

}  // namespace
