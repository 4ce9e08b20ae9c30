// The result of an item of an extent-based restore against the container
// table: what each kind of item reports, what counts as a file, the
// container's size and processed extents, and a last extent of a container
// that is not whole.
#include "stream/StreamRig.h"

#include "control/ContainerConfigInfo.h"
#include "control/FqnRestoreUNIX.h"
#include "session/FqnRestore.h"
#include "session/FsRestoreStatistics.h"

#include <gtest/gtest.h>

#include <functional>

using namespace fsrtest;

namespace {

// The handler can bring this code in by itself: the rows last_extent_one_missing and
// last_extent_after_a_failed_one pass in 0 and still get it back.
constexpr int kFailed = 0x1700003e;
// Kept different from kFailed so that a row can show the incoming error leaving the call
// unchanged.
constexpr int kOpenFailed = 0x17000017;

// One row is one call on a fresh rig. The fields flags, path, error, lastExtent and earlier set
// the scene; the others are what must hold after the call.
struct ExtentResultRow {
    const char* label;
    uint32_t flags;
    const char* path;           // the item's long real path
    int error;
    bool lastExtent;
    // The position in the list is the extent number, so {0} means that extent 0 was reported with
    // result 0.
    std::vector<int> earlier;   // results of extents of /data/big reported before
    bool flag;
    int errorAfter;
    bool counted;               // the item counts as a file afterwards
    // The extent now being reported is not part of this total: last_extent_whole has one earlier
    // extent and expects 1, while the table itself has then seen 2. A middle extent leaves it at
    // 0.
    uint64_t totalExtents;      // the companion's total of processed extents
    // It changes to the container's 3000 when the last extent arrives with error 0, even if the
    // container turns out not to be whole. A failed extent leaves the 7.
    uint64_t currentSize;       // the statistics' current file size (7 before)
    uint64_t processedAfter;    // extents of /data/big the table has seen
    const char* logged;         // null: no "ExtentRestore:" line
};

TEST(ExtentResults, EachKindOfItemAgainstTheContainerTable)
{
    const ExtentResultRow rows[] = {
        {"container_succeeded", 0x2000, "/data/big", 0, false, {}, true, 0, true, 0, 7, 0, nullptr},
        {"container_failed", 0x2000, "/data/big", kOpenFailed, false, {}, false, kOpenFailed, true, 0, 7, 0, nullptr},
        {"container_unknown", 0x2000, "/data/none", kOpenFailed, false, {}, false, kOpenFailed, true, 0, 7, 0,
         "ExtentRestore: Failed to handle extent restore update for container file=/data/none"},
        {"neither_kind", 0, "/data/big", kOpenFailed, false, {}, true, kOpenFailed, true, 0, 7, 0, nullptr},
        {"extent_of_unknown_container", 0x4000, "/data/none/00000000", 0, true, {}, true, 0, false, 0, 7, 0,
         nullptr},
        {"middle_extent", 0x4000, "/data/big/00000000", 0, false, {}, true, 0, false, 0, 7, 1, nullptr},
        {"last_extent_whole", 0x4000, "/data/big/00000001", 0, true, {0}, false, 0, true, 1, 3000, 2, nullptr},
        {"last_extent_one_missing", 0x4000, "/data/big/00000001", 0, true, {}, false, kFailed, true, 0, 3000, 1,
         "ExtentRestore: Error: All the extents were not restored for container file=(/data/big/00000001)"},
        {"last_extent_after_a_failed_one", 0x4000, "/data/big/00000001", 0, true, {kFailed}, false, kFailed, true, 1,
         3000, 2, "ExtentRestore: Error: All the extents were not restored for container file=(/data/big/00000001)"},
        {"first_failed_extent", 0x4000, "/data/big/00000001", kFailed, false, {0}, false, kFailed, true, 1, 7, 2,
         nullptr},
        {"failed_again", 0x4000, "/data/big/00000001", kFailed, false, {kFailed}, true, kFailed, true, 1, 7, 2,
         nullptr},
    };
    for (const ExtentResultRow& r : rows) {
        SCOPED_TRACE(r.label);
        StreamRig rig;
        FqnRestore& session = rig.session();
        FqnRestoreUNIX* unix = session.getUnix();
        ASSERT_NE(unix, nullptr);
        CContainerConfigInfo* table = unix->GetFileExtentContainerConfigs();
        // The closing 3000 is the size that the last-extent rows expect to find in the statistics.
        ASSERT_FALSE(table->Insert(CContainerConfig("/data/big", "/dest/data/big", 1, 2, 3, 0, 0, 3000)).IsError());
        // The container is named here through the path of one of its extents. After this call it
        // takes results for extents 0 and 1 to make it whole; one alone gives kFailed.
        ASSERT_FALSE(table->UpdateContainerItemWithIdxMeta("/data/big/00000000", 2, 1500).IsError());
        // The index is appended to seven zeros to form an eight-digit extent name, which holds for
        // up to ten earlier results.
        for (size_t i = 0; i < r.earlier.size(); ++i)
            ASSERT_FALSE(table->HandleRestoreExtentUpdate("/data/big/0000000" + std::to_string(i), r.earlier[i])
                             .IsError());
        // Starts as true, so a row expecting false proves that the call cleared it.
        FsrStreamTestAccess::setAccountCurrentFile(session, true);
        FsRestoreStatistics* stats = FsrStreamTestAccess::stats(session);
        ASSERT_NE(stats, nullptr);
        stats->setCurrFileSize(7);
        // The path and the last-extent mark are state of the UNIX object and have to be in place
        // before the call, whose arguments do not include the mark.
        unix->setEBLongRealPath(r.path);
        unix->SetContainerFileLastExtent(r.lastExtent);

        KJFileHeader header{};
        header.h_flags = r.flags;
        // A local copy, because the call may replace the error as well as read it.
        int error = r.error;
        // Starts as the opposite of the expected value, so a call that leaves the flag alone fails
        // the row.
        bool flag = !r.flag;
        session.HandleRestoreFileUpdateForExtentBasedRestore(r.path, error, "", nullptr, "", &header, flag);

        EXPECT_EQ(flag, r.flag);
        EXPECT_EQ(error, r.errorAfter);
        EXPECT_EQ(FsrStreamTestAccess::accountCurrentFile(session), r.counted);
        EXPECT_EQ(unix->GetTotalProcExtents(), r.totalExtents);
        EXPECT_EQ(stats->getCurrFileSize(), r.currentSize);
        uint64_t processed = 0;
        bool anyFailed = false;
        // Any extent path leads to the container's count. Failed extents count as processed too:
        // failed_again reports extent 0 and then extent 1 as failed and expects 2.
        ASSERT_FALSE(table->GetProcessedExtentsForExtentPath("/data/big/00000000", processed, anyFailed).IsError());
        EXPECT_EQ(processed, r.processedAfter);
        bool extentLine = false;
        for (const std::string& line : rig.env().logLines())
            extentLine |= line.find("ExtentRestore: Failed") != std::string::npos ||
                          line.find("ExtentRestore: Error") != std::string::npos;
        if (r.logged != nullptr) {
            EXPECT_TRUE(rig.env().logged(r.logged)) << r.logged;
        } else {
            // Rows without an expected message must log neither of the two kinds of line, so a
            // stray complaint about a container is caught as well.
            EXPECT_FALSE(extentLine);
        }
        // A failed container is never whole, whatever its extents do.
        if (r.flags == 0x2000 && r.error != 0 && std::string(r.path) == "/data/big") {
            ASSERT_FALSE(table->HandleRestoreExtentUpdate("/data/big/00000000", 0).IsError());
            ASSERT_FALSE(table->HandleRestoreExtentUpdate("/data/big/00000001", 0).IsError());
            // Starts as true so that the false below has to come from the table, although both
            // extents have just been reported with 0.
            bool all = true;
            ASSERT_FALSE(table->AreAllExtentsRestoredForContainerFile("/data/big", all).IsError());
            EXPECT_FALSE(all);
        }
    }
}

}  // namespace
