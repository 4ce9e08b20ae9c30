// Extent-based restore inside the session: the container table, the
// decisions on seek entries of containers and extents, and the attribute
// phase that finishes each container at restore end.
#include "stream/StreamRig.h"

#include "control/ContainerConfigInfo.h"
#include "control/FqnRestoreUNIX.h"
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "platform/records/FileExtentRestoreHandler.h"
#include "sdmrestore/SeekDecisionBase.h"
#include "session/FqnRestore.h"
#include "session/FsRestoreStatistics.h"
#include "stream/FileResult.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <cstring>
#include <functional>
#include <set>

using namespace fsrtest;
using namespace FILEEXTENT_RESTORE;

// Gives the extent tests the session's seek decision and its counting flag. Setting the decision
// only stores the pointer and frees nothing, so whoever sets one must take it out before deleting
// it.
class FsrExtentTestAccess {
public:
    static void setSeekDecision(FqnRestore& s, SeekDecisionBase* d) { s.m_seekDecision = d; }
    static bool accountCurrentFile(FqnRestore& s) { return s.m_accountCurrentFile; }
};

namespace {

// ---- the container table ----

struct TableStep {
    const char* label;
    // The call under test. Some steps also make a follow-up query here and store its answer in the
    // test's variables for the check, but only the error returned is compared with the fails
    // field.
    std::function<CYbError(CContainerConfigInfo&)> op;
    bool fails;
    // Runs after failing steps as well, since a failed query can still have to reset its output.
    // May be null.
    std::function<void(CContainerConfigInfo&)> check;
};

CContainerConfig record(const std::string& name, uint64_t size = 1000)
{
    // The mapped path is "/dest" plus the name. The third time needs more than 32 bits, so a table
    // that cut it down would give back 5 instead of 0x100000005.
    return CContainerConfig(name, "/dest" + name, 11, 22, 0x1'0000'0005ULL, 0, 0, size);
}

TEST(ContainerTable, OperationsByNameAndByExtentPath)
{
    // One table serves all the steps, and each builds on what the earlier ones left in it. A step
    // moved or removed changes what the following ones see.
    CContainerConfigInfo t;
    // The starting values differ from what the first checks expect, false and 0, so those checks
    // pass only if the table wrote an answer.
    bool b = true;
    uint64_t n = 7;
    std::string text;
    const TableStep steps[] = {
        {"absent query", [&](auto& x) { CContainerConfig r; return x.Query("/f", r); }, true, nullptr},
        {"absent delete", [&](auto& x) { return x.Delete("/f"); }, true, nullptr},
        {"absent extent update", [&](auto& x) { return x.HandleRestoreExtentUpdate("/f/00000000", 0); }, true, nullptr},
        {"absent size", [&](auto& x) { return x.GetContainerFileSizeForExtentPath("/f/00000000", n); }, true,
         [&](auto&) { EXPECT_EQ(n, 0u); }},
        {"absent should-restore answers false, succeeds",
         [&](auto& x) { return x.ShouldRestoreCurrFileExtent("/f/00000001", b); }, false,
         [&](auto&) { EXPECT_FALSE(b); }},
        {"insert", [&](auto& x) { return x.Insert(record("/f", 3000)); }, false, nullptr},
        {"full-width times", [&](auto& x) { CContainerConfig r; CYbError e = x.Query("/f", r); EXPECT_EQ(r.GetMTime(), 0x1'0000'0005ULL); return e; }, false, nullptr},
        {"size by extent path", [&](auto& x) { return x.GetContainerFileSizeForExtentPath("/f/0000000a", n); }, false,
         [&](auto&) { EXPECT_EQ(n, 3000u); }},
        {"trailing slash finds the container",
         [&](auto& x) { return x.GetContainerFileSizeForExtentPath("/f//00000002", n); }, false,
         [&](auto&) { EXPECT_EQ(n, 3000u); }},
        {"index metadata", [&](auto& x) { return x.UpdateContainerItemWithIdxMeta("/f/00000000", 2, 1500); }, false,
         nullptr},
        {"one extent: not all yet", [&](auto& x) {
             // The index metadata announced 2 extents of 1500 bytes for the 3000-byte file, so
             // after extent 0 the container is not complete.
             CYbError e = x.HandleRestoreExtentUpdate("/f/00000000", 0);
             x.AreAllExtentsRestoredForContainerFile("/f", b);
             return e;
         }, false, [&](auto&) { EXPECT_FALSE(b); }},
        {"second extent: all", [&](auto& x) {
             // Extent 1 is the second of the two announced, which completes the container.
             CYbError e = x.HandleRestoreExtentUpdate("/f/00000001", 0);
             x.AreAllExtentsRestoredForContainerFile("/f", b);
             return e;
         }, false, [&](auto&) { EXPECT_TRUE(b); }},
        {"container code 0 changes nothing", [&](auto& x) {
             CYbError e = x.HandleRestoreContainerUpdate("/f", 0);
             x.ShouldRestoreCurrFileExtent("/f/00000001", b);
             return e;
         }, false, [&](auto&) { EXPECT_TRUE(b); }},
        {"container code stops its extents", [&](auto& x) {
             // A non-zero code given for the container itself makes the table refuse its further
             // extents, though both had been restored without error.
             CYbError e = x.HandleRestoreContainerUpdate("/f", 0x17000017);
             x.ShouldRestoreCurrFileExtent("/f/00000001", b);
             return e;
         }, false, [&](auto&) { EXPECT_FALSE(b); }},
        {"replacement restarts the count", [&](auto& x) {
             // Inserting under a name already present replaces the record: the earlier extents and
             // the container's error are forgotten. The failed variable starts as true to show
             // that the query clears it.
             CYbError e = x.Insert(record("/f", 10));
             bool failed = true;
             x.GetProcessedExtentsForExtentPath("/f/00000000", n, failed);
             EXPECT_FALSE(failed);
             return e;
         }, false, [&](auto&) { EXPECT_EQ(n, 0u); }},
        {"failed extent", [&](auto& x) {
             // An extent that failed still counts as processed, so the number goes to 1, but the
             // container can no longer count as fully restored.
             CYbError e = x.HandleRestoreExtentUpdate("/f/00000000", 0x1700003e);
             bool failed = false;
             x.GetProcessedExtentsForExtentPath("/f/00000000", n, failed);
             EXPECT_TRUE(failed);
             x.AreAllExtentsRestoredForContainerFile("/f", b);
             return e;
         }, false, [&](auto&) { EXPECT_FALSE(b); EXPECT_EQ(n, 1u); }},
        {"mapped path", [&](auto& x) { return x.GetMappedPathForHdrPath("/f", text); }, false,
         [&](auto&) { EXPECT_EQ(text, "/dest/f"); }},
        {"delete", [&](auto& x) { return x.Delete("/f"); }, false, [&](auto& x) { EXPECT_EQ(x.Size(), 0u); }},
    };
    // The error is checked before the step's own check runs. Every failure expected here is for an
    // unknown name and must carry ENOENT, not just any error.
    for (const TableStep& s : steps) {
        SCOPED_TRACE(s.label);
        CYbError e = s.op(t);
        EXPECT_EQ(e.IsError(), s.fails) << e.AsString(eErrorOutputOneLine);
        if (s.fails) {
            EXPECT_TRUE(FXErrorUtil::IsErrNo(e, ENOENT));
        }
        if (s.check)
            s.check(t);
    }
}

TEST(ContainerTable, CompanionForwarders)
{
    // The table is reached through the companion object here, which turns most of its errors into
    // a plain true or false. No session is needed for these calls.
    FqnRestoreUNIX c(nullptr);
    EXPECT_TRUE(c.HandleRestoreContainerUpdate("/unknown", 5)) << "an unknown container is no failure";
    // Unlike the container update above, an extent update for an unknown container is reported as
    // a failure.
    EXPECT_FALSE(c.HandleRestoreExtentUpdate("/unknown/00000000", 0));
    KJFileHeader h{};
    std::strcpy(h.h_filename, "/data/big");
    h.h_size = 5000;
    ASSERT_FALSE(c.AddContainerItem(h, "").IsError());
    std::string mapped = "x";
    EXPECT_FALSE(c.GetMappedPathForHdrPath("/data/big", mapped)) << "an empty mapped path is no answer";
    // Adding the same name again replaces the first record, so the mapped path is now answered.
    ASSERT_FALSE(c.AddContainerItem(h, "/d/data/big").IsError());
    EXPECT_TRUE(c.GetMappedPathForHdrPath("/data/big", mapped));
    EXPECT_EQ(mapped, "/d/data/big");
    uint64_t size = 0;
    EXPECT_TRUE(c.GetContainerFileSizeForExtentPath("/data/big/00000003", size));
    EXPECT_EQ(size, 5000u);
    EXPECT_FALSE(c.RemoveContainerFileEntry("/data/big").IsError());
    // The first removal took the record out, so a repeated one finds nothing and is an error.
    EXPECT_TRUE(c.RemoveContainerFileEntry("/data/big").IsError());
}

// ---- seek entries of containers and extents ----

// Skips every path it is told to skip, with its reason.
class ScriptedDecision : public SeekDecisionBase {
public:
    // Paths are matched whole. Skipping "/data/big" does not match "/data/big/00000001", so an
    // extent can be refused only through what is known of its container.
    std::set<std::string> skip;
    // Returns 0 to skip the item and 1 to restore it.
    int shouldFileBeRestored(const char* path, unsigned long, unsigned long long, unsigned long,
                             unsigned long) override
    {
        return skip.count(path) ? 0 : 1;
    }
    int GetSkipReason() override { return FSR_ITEM_SKIPPED; }
};

// A session in extent mode, with or without a restore handler and a scripted decision. The
// decision belongs to this object and is only lent to the session.
struct ExtentSession {
    StreamRig rig;
    ScriptedDecision* decision = nullptr;

    explicit ExtentSession(bool handler = true, bool withDecision = true)
    {
        FqnRestore::StreamModesForTesting modes;
        modes.extentBased = true;
        // The mode is set before the handler is initialised, so the session is already
        // extent-based when the handler is made.
        rig.session().SetStreamModesForTesting(modes);
        if (handler) {
            // A constructor cannot use ASSERT, which returns from the function, so a failure here
            // is noted and the test carries on.
            EXPECT_FALSE(rig.session().InitializeFileExtentRestoreHandler().IsError());
        }
        if (withDecision) {
            decision = new ScriptedDecision;
            FsrExtentTestAccess::setSeekDecision(rig.session(), decision);
        }
    }
    ~ExtentSession()
    {
        // The rig is a member and is destroyed after this body, so the session outlives the
        // decision. The pointer is taken out first, or the session would be left holding a deleted
        // object. Without a decision both steps do nothing.
        FsrExtentTestAccess::setSeekDecision(rig.session(), nullptr);
        delete decision;
    }
    // Null when the session was made without a handler, so callers test it before use.
    std::shared_ptr<CFileExtentRestoreHandler> handler() { return rig.session().GetFileExtentRestoreHandlerPtr(); }
};

struct SeekRow {
    const char* label;
    const char* path;
    // By the rows, 0x1000 marks a container and 0x800 an extent, and the container bit wins when
    // both are set. 0x5000 is the container bit with 0x4000, a file that is its own single extent
    // and is registered with a count of 1.
    uint64_t flags;
    bool withHandler;
    bool skipContainer;        // the rules skip "/data/big"
    bool expectForward;
    bool expectError;
    // With "" the test instead requires that the handler, if there is one, knows no container at
    // all; the two fields below are then not looked at.
    const char* registered;    // container name the handler must know ("" none)
    RestoreStatus registeredAs;
    uint64_t registeredExtents;
};

TEST(ExtentSeekEntries, DecisionsPerEntry)
{
    const SeekRow rows[] = {
        {"container", "/data/big", 0x1000, true, false, true, false, "/data/big", PROGRESSING, 0},
        {"container and extent bits: a container", "/data/big", 0x1800, true, false, true, false, "/data/big",
         PROGRESSING, 0},
        {"single extent", "/data/big", 0x5000, true, false, true, false, "/data/big", PROGRESSING, 1},
        {"container skipped by the rules", "/data/big", 0x1000, true, true, false, false, "/data/big", SKIPPED, 0},
        {"backslash path registered in Unix form", "\\data\\big", 0x1000, true, false, true, false, "/data/big",
         PROGRESSING, 0},
        {"extent of a container being restored", "/data/big/00000001", 0x800, true, false, true, false, "", SUCCESS,
         0},
        {"extent forwarded unchecked", "/data/big/zz", 0x810, false, false, true, false, "", SUCCESS, 0},
        {"extent name that does not split", "/data/big/zz", 0x800, true, false, false, false, "", SUCCESS, 0},
        {"extent without a handler", "/data/big/00000001", 0x800, false, false, true, true, "", SUCCESS, 0},
        {"container without a handler: restored as a file", "/data/big", 0x1000, false, false, true, false, "",
         SUCCESS, 0},
    };
    for (const SeekRow& r : rows) {
        SCOPED_TRACE(r.label);
        // A new session for each row, so that a container registered by one row cannot be found by
        // the next.
        ExtentSession s(r.withHandler);
        // Backslash paths are put in Unix form by the job's own factory.
        s.rig.setFactory(new FsRestoreUnixObjectsFactory(nullptr, nullptr, 0, const_cast<char*>("/dest"),
                                                         FSR_OPT_PROGRESS, &s.rig.session()));
        if (r.skipContainer)
            s.decision->skip.insert("/data/big");
        // The entry takes a pointer to writable characters, so the row's constant is copied into a
        // string that lives until the call is over.
        std::string path = r.path;
        FSRSeekArchive_10 e;
        e.path = path.data();
        e.flags = r.flags;
        e.size = 4096;
        e.offset = 96;
        EXPECT_TRUE(FqnRestore::IsFileExtentItemFromIndex(e.flags));
        // Starts as false, so a row that expects the entry to be forwarded passes only if the call
        // sets it.
        bool forward = false;
        CYbError err = s.rig.session().OnFileExtentItemFromIndex(e, forward, nullptr);
        EXPECT_EQ(forward, r.expectForward);
        // The error and the forward answer are independent: an extent without a handler is an
        // error and is forwarded all the same.
        EXPECT_EQ(err.IsError(), r.expectError) << err.AsString(eErrorOutputOneLine);
        if (*r.registered) {
            ContainerReportPtr rep;
            // The query uses the Unix form of the name, which is how the backslash row shows that
            // the path was converted before it was registered.
            ASSERT_FALSE(s.handler()->QueryContainerItem(r.registered, 0, rep).IsError());
            EXPECT_EQ(rep->status, r.registeredAs);
            EXPECT_EQ(rep->numExtents, r.registeredExtents);
        } else if (s.handler()) {
            EXPECT_EQ(s.handler()->ContainerCount(), 0u);
        }
    }
    // The two tests on flags do not overlap here: 0x4000 without the container bit is a regular
    // file treated as an extent, while 0x1800 is not.
    EXPECT_FALSE(FqnRestore::IsFileExtentItemFromIndex(0x4010));
    EXPECT_TRUE(FqnRestore::IsFileRegularFileAsExtentFromIndexItem(0x4000));
    EXPECT_FALSE(FqnRestore::IsFileRegularFileAsExtentFromIndexItem(0x1800));
}

TEST(ExtentSeekEntries, ExtentsOfASkippedContainerAreNotRead)
{
    ExtentSession s;
    // Only the container is named to the rules. Its extents must be refused because the handler
    // already holds the container as skipped, so the container's entry has to come first.
    s.decision->skip.insert("/data/big");
    std::string c = "/data/big", x0 = "/data/big/00000000", x1 = "/data/big/00000001";
    FSRSeekArchive_10 container, e0, e1;
    container.path = c.data();
    container.flags = 0x1000;
    container.size = 3000;
    e0.path = x0.data();
    e0.flags = e1.flags = 0x800;
    e0.size = 2000;
    e1.path = x1.data();
    e1.size = 1000;
    bool f = true;
    ASSERT_FALSE(s.rig.session().OnFileExtentItemFromIndex(container, f, nullptr).IsError());
    EXPECT_FALSE(f);
    for (FSRSeekArchive_10* e : {&e0, &e1}) {
        f = false;
        ASSERT_FALSE(s.rig.session().OnFileExtentItemFromIndex(*e, f, nullptr).IsError());
        EXPECT_FALSE(f);
    }
    // The container's skip is its one line and its one file; each entry adds
    // its own size to the skipped bytes (the container's and its extents').
    EXPECT_EQ(s.rig.results().size(), 1u);
    EXPECT_EQ(s.rig.skipped(), 1u);
    // 3000 for the container plus 2000 and 1000 for its extents.
    EXPECT_EQ(FsrStreamTestAccess::stats(s.rig.session())->getNumBytesSkipped(), 6000u);
}

// ---- the attribute phase ----

struct PhaseFile {
    std::string path;
    // Device and inode identify the file itself, so that another file later put under the same
    // path can be told apart from it.
    dev_t dev = 0;
    ino_t ino = 0;
};

PhaseFile makeFile(const std::string& path)
{
    // The temporary stream is closed at the end of this statement, so the 7 bytes are in the file
    // before it is looked up.
    std::ofstream(path) << "partial";
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return PhaseFile{path, st.st_dev, st.st_ino};
}

// Builds a container's report as the restore would leave it, for the one file f. The created
// argument records f as made by the job, and the deletion argument separately allows its removal.
ContainerReportPtr phaseReport(RestoreStatus status, const PhaseFile& f, bool created, bool deletion)
{
    auto r = std::make_shared<CFileExtentContainerItemRestoreReport>();
    r->status = status;
    r->restoredFilePath = f.path;
    r->numExtents = 1;
    r->fileSize = 7;
    // The second and third values are the modification and access times that the phase must put on
    // a finished file; the tests look for exactly these two.
    r->attributes = std::make_shared<CFileExtentContainerItemRestoredAttributes>(500, 1000000, 2000000, 7);
    r->fileIdentified = true;
    r->fileDevice = f.dev;
    r->fileInode = f.ino;
    // Only a failed container carries an error code; the others reach the phase with 0.
    r->errorCode = status == FAILED ? 0x17000017 : 0;
    auto a = std::make_shared<CFileExtentRestoredItemPostProcessAction>();
    if (created)
        a->SetCreatedFile(f.dev, f.ino);
    if (deletion)
        a->EnableFileDelete();
    r->postProcessAction = a;
    return r;
}

struct PhaseRow {
    const char* label;
    RestoreStatus status;
    bool created;
    // The new file has another inode than the one in the report, so it must survive although the
    // report allows a removal.
    bool replaceFileFirst;   // another file stands at the name by restore end
    bool extentArrives;
    bool fileRemains;
    // Result lines written by the phase itself. A skipped container gets none here, because its
    // line is written when its seek entry is refused.
    int lines;
    uint64_t failed;
    uint64_t succeeded;
    bool timesSet;
};

TEST(ExtentAttributePhase, EachStatusOfAContainer)
{
    const PhaseRow rows[] = {
        {"skipped: left alone", SKIPPED, true, false, false, true, 0, 0, 0, false},
        {"failed, made by the job: removed", FAILED, true, false, false, false, 1, 1, 0, false},
        {"failed, stood before the job: kept", FAILED, false, false, false, true, 1, 1, 0, false},
        {"failed, replaced since: kept", FAILED, true, true, false, true, 1, 1, 0, false},
        {"never ended: failed under its name", PROGRESSING, true, false, false, true, 1, 1, 0, false},
        {"all extents in: times set", PROGRESSING, true, false, true, true, 1, 0, 1, true},
        {"missing extent: failed and removed", PROGRESSING, true, false, false, false, 1, 1, 0, false},
    };
    for (const PhaseRow& r : rows) {
        SCOPED_TRACE(r.label);
        ExtentSession s(true, false);
        TempDir dir;
        PhaseFile f = makeFile(dir.path() + "/big");
        // Deletion is allowed beforehand only for a failed container that the job created. The row
        // with the missing extent has no such permission, yet its file must go: the phase itself
        // turns that container into a failed one.
        auto report = phaseReport(r.status, f, r.created, r.status == FAILED && r.created);
        // The row is picked by its label, so these words must stay in the label. Without a
        // restored path the phase has no file to remove, and the line is written under the
        // container's own name.
        if (std::string(r.label).find("never ended") != std::string::npos)
            report->restoredFilePath.clear();
        ASSERT_FALSE(s.handler()->UpdateContainerItem("/src/big", 0, report).IsError());
        if (r.extentArrives) {
            // The report asks for one extent, so number 0 arriving without an error is enough to
            // finish the container.
            ASSERT_FALSE(s.handler()->UpdateExtentItem("/src/big", 0, std::make_shared<CFileExtentExtentItemRestoreReport>(
                                                                         PROGRESSING, 0, 0)).IsError());
        }
        if (r.replaceFileFirst) {
            // Made while the first still stands, so that it cannot get its inode.
            makeFile(f.path + ".other");
            // The rename puts the second file under the restored path in one step, so the name now
            // leads to an inode the report does not know.
            ASSERT_EQ(::rename((f.path + ".other").c_str(), f.path.c_str()), 0);
        }
        ASSERT_FALSE(s.rig.session().RunFileExtentRestoreAttributePhase().IsError());
        struct stat st;
        EXPECT_EQ(::stat(f.path.c_str(), &st) == 0, r.fileRemains);
        // The times are read only for a file that must remain, since the lookup fills st only
        // then. Rows that are not finished must show that neither time was applied.
        if (r.fileRemains) {
            EXPECT_EQ(st.st_mtime == 1000000, r.timesSet);
            EXPECT_EQ(st.st_atime == 2000000, r.timesSet);
        }
        EXPECT_EQ(s.rig.results().size(), static_cast<size_t>(r.lines));
        EXPECT_EQ(s.rig.failed(), r.failed);
        EXPECT_EQ(s.rig.succeeded(), r.succeeded);
    }
}

TEST(ExtentAttributePhase, NothingToFinishAndDistributed)
{
    {
        SCOPED_TRACE("no container: no visit, the counting flag untouched");
        ExtentSession s(true, false);
        // The flag is set to false first, so a phase that touched it while having nothing to
        // finish would be noticed.
        FsrStreamTestAccess::setAccountCurrentFile(s.rig.session(), false);
        ASSERT_FALSE(s.rig.session().RunFileExtentRestoreAttributePhase().IsError());
        EXPECT_FALSE(FsrExtentTestAccess::accountCurrentFile(s.rig.session()));
    }
    {
        SCOPED_TRACE("distributed: no visit");
        ExtentSession s(true, false);
        ASSERT_FALSE(s.rig.session().getUnix()->ParseInitDataReservedString("DistributedRestore=1").IsError());
        TempDir dir;
        PhaseFile f = makeFile(dir.path() + "/big");
        // In an ordinary job this very report gets its file removed and one line written. The file
        // still standing, with no results, shows that a distributed job leaves its containers
        // alone here.
        ASSERT_FALSE(s.handler()->UpdateContainerItem("/src/big", 0, phaseReport(FAILED, f, true, true)).IsError());
        ASSERT_FALSE(s.rig.session().RunFileExtentRestoreAttributePhase().IsError());
        EXPECT_TRUE(::access(f.path.c_str(), F_OK) == 0);
        EXPECT_TRUE(s.rig.results().empty());
    }
    {
        SCOPED_TRACE("no handler");
        ExtentSession s(false, false);
        // Having no handler is not an error: the phase simply ends with success.
        EXPECT_FALSE(s.rig.session().RunFileExtentRestoreAttributePhase().IsError());
    }
}

// The final status counts each extent number below the count once.
TEST(ExtentAttributePhase, ExtentsBeyondTheCountNeverStandInForMissingOnes)
{
    TempDir dir;
    // The handler is used directly, without a session, so only its own reckoning of the final
    // status is tested.
    CFileExtentRestoreHandler h;
    ASSERT_FALSE(h.Initialize(dir.path(), false, {}, {}, 1).IsError());
    PhaseFile f = makeFile(dir.path() + "/big");
    auto three = phaseReport(PROGRESSING, f, true, false);
    // Numbers 0, 1 and 7 arrive, three in all, but 7 is not below the count of 3 and number 2
    // never came, so the container must end as failed.
    three->numExtents = 3;
    ASSERT_FALSE(h.UpdateContainerItem("/a", 0, three).IsError());
    for (uint64_t n : {0, 1, 7})
        ASSERT_FALSE(h.UpdateExtentItem("/a", 0, std::make_shared<CFileExtentExtentItemRestoreReport>(PROGRESSING, 0, n))
                         .IsError());
    // Count unknown: the sizes tell how many must have come (7 bytes, 7 per extent: one).
    auto unknown = phaseReport(PROGRESSING, f, true, false);
    unknown->numExtents = 0;
    // At 7 bytes per extent, 15 bytes need three extents. Only number 0 arrives, so this one fails
    // too.
    unknown->fileSize = 15;
    ASSERT_FALSE(h.UpdateContainerItem("/b", 0, unknown).IsError());
    ASSERT_FALSE(h.UpdateExtentItem("/b", 0, std::make_shared<CFileExtentExtentItemRestoreReport>(PROGRESSING, 0, 0))
                     .IsError());
    auto unknownDone = phaseReport(PROGRESSING, f, true, false);
    unknownDone->numExtents = 0;
    // 14 bytes fill exactly two extents of 7, and numbers 0 and 1 both arrive, so the container is
    // complete although its count was never given.
    unknownDone->fileSize = 14;
    ASSERT_FALSE(h.UpdateContainerItem("/c", 0, unknownDone).IsError());
    for (uint64_t n : {0, 1})
        ASSERT_FALSE(h.UpdateExtentItem("/c", 0, std::make_shared<CFileExtentExtentItemRestoreReport>(PROGRESSING, 0, n))
                         .IsError());
    std::map<std::string, RestoreStatus> seen;
    // The containers were stored as still in progress; the status seen during this visit is the
    // one worked out from their extents.
    h.ForEachContainer([&](const std::string& name, uint32_t, const ContainerReportPtr& r) {
        seen[name] = r->status;
        return CYbError::Success();
    });
    EXPECT_EQ(seen["/a"], FAILED);
    EXPECT_EQ(seen["/b"], FAILED);
    EXPECT_EQ(seen["/c"], SUCCESS);
}

}  // namespace
