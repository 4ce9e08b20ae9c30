// The file-extent restore handler and its creation for a job.
#include "stream/StreamRig.h"

#include "control/FqnRestoreUNIX.h"
#include "platform/records/FileExtentRestoreHandler.h"
#include "session/FqnRestore.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace fsrtest;
using namespace FILEEXTENT_RESTORE;

namespace {

// Builds a new report for each call, so no two containers share one. The extent count matters most
// to the tests: it is what the handler weighs the reported extents against when it settles the
// final status.
ContainerReportPtr container(RestoreStatus status, uint64_t extents, const std::string& path, uint32_t code = 0)
{
    auto r = std::make_shared<CFileExtentContainerItemRestoreReport>();
    r->status = status;
    r->numExtents = extents;
    r->restoredFilePath = path;
    r->errorCode = code;
    return r;
}

// The number comes before the code here but after it in the constructor, so the two are swapped on
// the way through.
ExtentReportPtr extent(RestoreStatus status, uint64_t number, uint32_t code = 0)
{
    return std::make_shared<CFileExtentExtentItemRestoreReport>(status, code, number);
}

// Collects the reports by name alone. Two versions of one name would fall together and the later
// visit would win, so callers use distinct names. A failed visit is noted with EXPECT, since
// ASSERT cannot be used in a function that returns a value.
std::map<std::string, ContainerReportPtr> visitAll(CFileExtentRestoreHandler& h)
{
    std::map<std::string, ContainerReportPtr> seen;
    EXPECT_FALSE(h.ForEachContainer([&](const std::string& name, uint32_t, const ContainerReportPtr& r) {
                      seen[name] = r;
                      return CYbError::Success();
                  }).IsError());
    return seen;
}

}  // namespace

TEST(FileExtentHandler, OperationsNeedInitialize)
{
    CFileExtentRestoreHandler h;
    ContainerReportPtr out;
    // Before Initialize, updates, queries and the flush must each return an error, not quietly
    // drop the news.
    EXPECT_TRUE(h.UpdateContainerItem("/f", 1, container(PROGRESSING, 1, "/d/f")).IsError());
    EXPECT_TRUE(h.QueryContainerItem("/f", 1, out).IsError());
    EXPECT_TRUE(h.Flush().IsError());
    EXPECT_TRUE(h.Initialize("", false, {}, {}, 1).IsError());
}

// Most reports go in as PROGRESSING and the visit must show the settled status. The handler gets
// there by comparing the announced number of extents with those that arrived and by looking for
// failed ones.
TEST(FileExtentHandler, FinalStatusOfContainers)
{
    TempDir dir;
    CFileExtentRestoreHandler h;
    ASSERT_FALSE(h.Initialize(dir.path(), false, {}, {}, 1).IsError());
    // all extents restored
    h.UpdateContainerItem("/a", 1, container(PROGRESSING, 2, "/d/a"));
    h.UpdateExtentItem("/a", 1, extent(PROGRESSING, 0));
    h.UpdateExtentItem("/a", 1, extent(PROGRESSING, 1));
    // one extent failed
    h.UpdateContainerItem("/b", 1, container(PROGRESSING, 2, "/d/b"));
    h.UpdateExtentItem("/b", 1, extent(PROGRESSING, 0));
    // The code of the failed extent becomes the container's own, which is why /b later shows
    // 0x17000012.
    h.UpdateExtentItem("/b", 1, extent(FAILED, 1, 0x17000012));
    // an extent missing
    h.UpdateContainerItem("/c", 1, container(PROGRESSING, 3, "/d/c"));
    // One extent of the three announced arrives. No extent failed, so the handler has to supply
    // the code 0x1700003e itself.
    h.UpdateExtentItem("/c", 1, extent(PROGRESSING, 0));
    // skipped, and failed at its own end of file
    h.UpdateContainerItem("/s", 1, container(SKIPPED, 0, "", 0x17000040));
    h.UpdateContainerItem("/f", 1, container(FAILED, 0, "/d/f", 0x1700003e));
    // extents whose container's end of file never came
    h.UpdateContainerItem("/p", 1, container(PROGRESSING, 0, ""));

    auto seen = visitAll(h);
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen["/a"]->status, SUCCESS);
    EXPECT_EQ(seen["/b"]->status, FAILED);
    EXPECT_EQ(seen["/b"]->errorCode, 0x17000012u);
    // A file the job did not note as its own is never removed.
    EXPECT_FALSE(seen["/b"]->postProcessAction && seen["/b"]->postProcessAction->IsFileDeleteEnabled());
    EXPECT_EQ(seen["/c"]->status, FAILED);
    EXPECT_EQ(seen["/c"]->errorCode, 0x1700003eu);
    EXPECT_EQ(seen["/s"]->status, SKIPPED);
    EXPECT_EQ(seen["/f"]->status, FAILED);
    // With no extent count announced there is nothing to measure against, so the container stays
    // open and is not judged as failed.
    EXPECT_EQ(seen["/p"]->status, PROGRESSING);

    bool skipped = false;
    int reason = 0;
    ASSERT_FALSE(h.QueryContainerSkipped("/s", 1, skipped, reason).IsError());
    EXPECT_TRUE(skipped);
    EXPECT_EQ(reason, 0x17000040);
    // An unknown container is no error for this query, unlike QueryContainerItem. The variable
    // still holds true from the query before, so the call must have written false.
    ASSERT_FALSE(h.QueryContainerSkipped("/unknown", 1, skipped, reason).IsError());
    EXPECT_FALSE(skipped);
    // Versions are part of the key.
    ContainerReportPtr out;
    // Version 1 of this name exists, yet asking for version 2 fails: there is no falling back to
    // another version.
    EXPECT_TRUE(h.QueryContainerItem("/a", 2, out).IsError());
    ASSERT_FALSE(h.QueryContainerItem("/a", 1, out).IsError());
    EXPECT_EQ(out->restoredFilePath, "/d/a");
}

// News of an item without a version finds the container last reported
// under its name; a name known only from its extents, or not at all, is not found.
TEST(FileExtentHandler, LatestVersionOfAContainer)
{
    TempDir dir;
    CFileExtentRestoreHandler h;
    ASSERT_FALSE(h.Initialize(dir.path(), false, {}, {}, 1).IsError());
    // A value that no report uses, to show that a failed query leaves the caller's variable as it
    // was.
    uint32_t version = 99;
    EXPECT_TRUE(FXErrorUtil::IsErrNo(h.QueryLatestContainerVersion("/a", version), ENOENT));
    // An extent under version 4 comes before its container. It must not make the name known to the
    // query below.
    h.UpdateExtentItem("/a", 4, extent(PROGRESSING, 0));
    EXPECT_TRUE(FXErrorUtil::IsErrNo(h.QueryLatestContainerVersion("/a", version), ENOENT));
    EXPECT_EQ(version, 99u);
    h.UpdateContainerItem("/a", 7, container(PROGRESSING, 1, "/d/a"));
    // The lower version is reported second and becomes the latest: the order of the reports
    // decides, not the size of the number.
    h.UpdateContainerItem("/a", 3, container(PROGRESSING, 1, "/d/a"));
    // This name begins with /a and is reported last. If names were matched by prefix, the query
    // for /a would answer 9 instead of 3.
    h.UpdateContainerItem("/ab", 9, container(PROGRESSING, 1, "/d/ab"));
    ASSERT_FALSE(h.QueryLatestContainerVersion("/a", version).IsError());
    EXPECT_EQ(version, 3u);
    // Reported again, an older version is the latest once more.
    h.UpdateContainerItem("/a", 7, container(FAILED, 1, "/d/a", 0x1700005e));
    ASSERT_FALSE(h.QueryLatestContainerVersion("/a", version).IsError());
    EXPECT_EQ(version, 7u);
    ASSERT_FALSE(h.QueryLatestContainerVersion("/ab", version).IsError());
    EXPECT_EQ(version, 9u);
}

TEST(FileExtentHandler, PrepareAttributePhaseWithoutContainers)
{
    TempDir dir;
    CFileExtentRestoreHandler h;
    ASSERT_FALSE(h.Initialize(dir.path(), false, {}, {}, 1).IsError());
    CYbError err = h.PrepareAttributePhase();
    // Having no containers is told apart from other failures by this particular code, so a caller
    // can test for it.
    EXPECT_TRUE(FXErrorUtil::IsWin32(err, 0x490));
    h.UpdateContainerItem("/a", 1, container(PROGRESSING, 0, "/d/a"));
    // A single container is enough, even one with no extents announced or reported.
    EXPECT_FALSE(h.PrepareAttributePhase().IsError());
}

TEST(FileExtentHandler, FlushWritesTheRecords)
{
    TempDir dir;
    CFileExtentRestoreHandler h;
    ASSERT_FALSE(h.Initialize(dir.path(), false, {}, {}, 1).IsError());
    h.UpdateContainerItem("/big", 3, container(PROGRESSING, 1, "/d/big"));
    h.UpdateExtentItem("/big", 3, extent(PROGRESSING, 0));
    ASSERT_FALSE(h.Flush().IsError());
    // Read back only after Flush has succeeded, from the path the handler itself gives.
    std::ifstream in(h.ReportFilePath());
    std::stringstream text;
    text << in.rdbuf();
    // Fields are separated by tabs and the status is the settled one: the container went in as
    // PROGRESSING with one extent, and that extent arrived, so SUCCESS is written. Searching for
    // the record leaves room for other text in the file.
    EXPECT_NE(text.str().find("container\t3\tSUCCESS\t0\t0\t1\t1\t/big\t/d/big"), std::string::npos) << text.str();
}

TEST(FileExtentHandler, FlushFailsWhenTheDirectoryIsGone)
{
    CFileExtentRestoreHandler h;
    // Initialize accepts a directory that does not exist; the error comes to light at Flush, so
    // its result has to be checked.
    ASSERT_FALSE(h.Initialize("/nonexistent-dir-for-flush", false, {}, {}, 1).IsError());
    h.UpdateContainerItem("/big", 1, container(PROGRESSING, 1, "/d/big"));
    EXPECT_TRUE(h.Flush().IsError());
}

TEST(FileExtentHandler, ExtentNames)
{
    std::string file;
    uint64_t n = 99;
    // The last path component is read as a hexadecimal number and the rest is the file: 0000001f
    // gives 31. The return value is 1 for an extent name and 0 for anything else.
    EXPECT_EQ(ExtentNameConverter::GetFileNameAndExtentNumber("/a/big/0000001f", file, n), 1);
    EXPECT_EQ(file, "/a/big");
    EXPECT_EQ(n, 0x1fu);
    EXPECT_EQ(ExtentNameConverter::GetFileNameAndExtentNumber("/a/big/notanumber", file, n), 0);
    EXPECT_EQ(ExtentNameConverter::GetFileNameAndExtentNumber("nofile", file, n), 0);
    // The way back pads the number with zeros to eight digits.
    EXPECT_EQ(ExtentNameConverter::MakeExtentName("/a/big", 0), "/a/big/00000000");
}

TEST(FileExtentHandler, SessionMakesOneWhenItHasAResultsStore)
{
    StreamRig rig;
    ASSERT_FALSE(rig.session().InitializeFileExtentRestoreHandler().IsError());
    // The handler is not returned by the session call but left on the UNIX object, where the rest
    // of the restore can fetch it.
    auto h = rig.session().getUnix()->GetFileExtentRestoreHandlerPtr();
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->IsInitialized());
    // The file name is added straight to the results directory, so that directory's string has to
    // end with its own separator.
    EXPECT_EQ(h->ReportFilePath(), rig.resultsDir() + "FileExtentRestore.txt");
}
