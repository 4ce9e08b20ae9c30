// Seek decisions on a real destination tree: the Unix decision's table of
// cases, delete replay with hostile paths, the decision object a job gets,
// and the batches of a proxy-client destination.
#include "control/FqnRestoreUNIX.h"
#include "factory/FactoryTestSupport.h"
#include "harness/ScriptedPeer.h"
#include "harness/SessionHarness.h"
#include "platform/messaging/CZbNetwork.h"
#include "platform/records/EvEvent.h"
#include "platform/volumes/KJHSM.h"
#include "sdmrestore/SeekDecisionDeleteRoots.h"
#include "sdmrestore/SeekDecisionUnixFS.h"
#include "session/FqnRestore.h"
#include "session/FsRestoreStatistics.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using fsrtest::MakeFactory;
using fsrtest::MakeSession;
using fsrtest::TempDir;
using fsrtest::TestEnvironment;

// Sets private job state of a session that has not gone through a job's start-up. The setters do
// nothing but assign, so a pointer set before is dropped without being freed; the callers here set
// each one once per session.
class FsrSeekDecisionTestAccess {
public:
    static void setArchiveOpen(FqnRestore& s, bool open) { s.m_archiveOpen = open ? 1 : 0; }
    static void setFactory(FqnRestore& s, FsRestoreObjectsFactory* f) { s.m_factory = f; }
    static void setRestartSkipCount(FqnRestore& s, uint64_t n) { s.m_restartSkipCount = n; }
    static void setStats(FqnRestore& s, FsRestoreStatistics* stats) { s.m_stats = stats; }
    static void setEvent(FqnRestore& s, EvEvent* e) { s.m_event = e; }
};

namespace {

// The one job id that the task options, the session and the factory's InitializeJobOptions share.
// With differing ids the options a case sets would be stored for a job that is not the one under
// test.
constexpr long long kJob = 9160;

// Creates the file with a chosen modification time. The stream is a temporary that closes at the
// end of its statement, so the write cannot move the time set after it. The change time cannot be
// chosen: the kernel sets it to the present.
void writeFile(const std::string& path, const std::string& text, time_t mtime)
{
    std::ofstream(path) << text;
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Gives an empty string for a file that cannot be opened, so comparing the sentinel with "keep me"
// fails both when it was changed and when it was deleted.
std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Looks at the name itself and not at a link's target: a link counts as present even when it
// dangles, and counts as gone only once the link is removed.
bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// One job's decision object over a temporary destination: the backed-up
// tree "/src/..." goes to <dest>/... out of place, or stays where it is in
// place (the source path is then <dir>/src).
struct DecisionRig {
    TestEnvironment env;
    TempDir dir;
    std::string dest;
    std::string outside;  // a sibling of the destination with a sentinel
    // The decision is given raw pointers to the session, the factory and the sink. Members are
    // destroyed in reverse order, so the decision, declared last, goes before all three; keep that
    // order when adding members.
    std::unique_ptr<FqnRestore> session;
    std::unique_ptr<FsRestoreUnixObjectsFactory> factory;
    EvEvent sink;
    std::unique_ptr<SeekDecisionUnixFS> decision;

    // Each field has a default, so a case names only what it changes. The cases use designated
    // initialisers, which must follow the order of declaration; moving a field breaks those that
    // name two or more.
    struct Options {
        bool inPlace = false;
        uint64_t options = 0;
        nlohmann::json taskOptions = nlohmann::json::object();
        bool replayDeletes = false;
        // The last backup's time in Unix seconds. Unset is not the same as 0: it reaches init as a
        // null pointer, and a delete is then replayed however new the file on disk is.
        std::optional<long long> lastBackup{};
        std::vector<std::string> mapLines{};
        std::vector<std::array<std::string, 3>> settings{};  // section, key, value
        std::vector<std::string> traceList{};                 // lines of the trace-list file
    };

    // Builds the whole job in one go. The task options, settings, map file and trace list are all
    // in place before the session, factory and decision are made, so each of these sees them
    // whenever it reads them.
    explicit DecisionRig(const Options& o)
    {
        dest = dir.sub("dest");
        outside = dir.sub("outside");
        ::mkdir(dest.c_str(), 0755);
        ::mkdir(outside.c_str(), 0755);
        writeFile(outside + "/sentinel", "keep me", 50);
        // Out of place, the two flags go together with the 1 that MakeFactory gets beside the
        // source path: "/src" is taken off and "/src/f" lands at <dest>/f. In place neither flag
        // is set, the destination is empty, and the source becomes a real directory beside
        // "outside".
        const uint64_t oop = o.inPlace ? 0 : (FSR_OPT_OUT_OF_PLACE | FSR_OPT_STRIP_LEVELS);
        const std::string src = o.inPlace ? dir.sub("src") : "/src";
        if (o.inPlace)
            ::mkdir(src.c_str(), 0755);
        nlohmann::json task = o.taskOptions;
        if (!o.mapLines.empty()) {
            const std::string mapFile = dir.sub("map.txt");
            // The stream lives only in this block, so the map file is flushed and closed before
            // InitializeForMappedRestores runs. Declared further out, it could leave the lines in
            // its buffer and the job would see an empty map.
            std::ofstream out(mapFile);
            // "DEST" in a line stands for the rig's destination.
            for (std::string line : o.mapLines) {
                // Only the first "DEST" of a line is replaced. A line without one, such as the
                // pair with an empty destination, is written as it stands.
                const size_t p = line.find("DEST");
                if (p != std::string::npos)
                    line.replace(p, 4, dest);
                out << line << "\n";
            }
            task["options"]["1"] = mapFile;
            task["options"]["2"] = true;
        }
        env.taskOptions(kJob, task);
        for (const auto& kv : o.settings)
            env.setting(kv[0], kv[1], kv[2]);
        // Each entry is followed by a blank line, so the list {"/src/b", "*"} puts the star on the
        // third line of the file. The first entry stays on the first line, which is what the star
        // case depends on.
        if (!o.traceList.empty()) {
            const std::string listFile = dir.sub("trace.txt");
            std::ofstream out(listFile);
            for (const std::string& l : o.traceList)
                out << l << "\n\n";
            env.setting("FileSystemAgent", "SeekOptiTraceListFileName", listFile);
        }
        session = MakeSession(kJob, 29, o.inPlace ? "" : dest, oop | o.options, 1);
        factory = MakeFactory({{src, 1}}, o.inPlace ? "" : dest, oop | o.options, session.get());
        factory->InitializeJobOptions(kJob);
        // A constructor cannot hold ASSERT macros, because they return from the function. A failed
        // set-up is therefore reported here and the test body still runs.
        EXPECT_EQ(factory->InitializeForMappedRestores(kJob, {}), 0);
        decision = std::make_unique<SeekDecisionUnixFS>();
        // The time is a local, so the pointer handed to init is valid only until this constructor
        // ends.
        std::optional<CTimeStamp> t;
        if (o.lastBackup)
            t = CTimeStamp::FromUnixTime(*o.lastBackup);
        EXPECT_EQ(decision->init(factory.get(), session.get(), &sink, o.replayDeletes, t ? &*t : nullptr), 1);
    }
    // Where a backed-up path "/src/<rel>" lands.
    std::string at(const std::string& rel) const { return dest + "/" + rel; }
};

}  // namespace

// ---- the Unix decision ----

TEST(SeekDecisionUnixFS, DecisionTableAgainstTheDestination)
{
    // One call of the decision against a prepared destination. The times are those of the backup;
    // the disk side comes from what prepare creates, in most cases a file with time 100.
    struct Case {
        const char* label;
        DecisionRig::Options opts;
        // Prepares the destination; `at` names a backed-up path's destination.
        std::function<void(DecisionRig&)> prepare;
        const char* path;
        unsigned long mtime;
        unsigned long long flags;
        unsigned long ctime;  // 0: none given
        // 1 means that the file is read from the backup and 0 that it is skipped. The loop first
        // turns the decision's answer into 0 or 1, so a nonzero answer other than 1 also counts as
        // read.
        int answer;
        int reason;  // checked when the answer is 0
    };
    // The labels of the cases say what these option sets stand for. This one takes effect by being
    // false, while the two after it take effect by being true.
    const nlohmann::json never = {{"options", {{"0x67d7f74f", false}}}};
    const nlohmann::json onlyIfExists = {{"groups", {{"7", {{"0x31", true}}}}}};
    const nlohmann::json stubsOnly = {{"groups", {{"7", {{"0x5", true}}}}}};
    // The disk copy that backup times 99, 100 and 101 are set against. Equal times count as the
    // disk being newer, so 100 is skipped and 101 is the first time that is read.
    auto file100 = [](DecisionRig& r) { writeFile(r.at("f"), "disk", 100); };
    // The disk file's change time is the moment the test wrote it, so a fixed number cannot be
    // later than it. Now plus 100000 seconds is more than a day ahead; the opposite case uses 1,
    // which is long past.
    const unsigned long far = static_cast<unsigned long>(::time(nullptr)) + 100000;
    std::vector<Case> cases = {
        {"older backup: disk copy stays", {}, file100, "/src/f", 99, 0, 0, 0, FSR_SEEK_SKIP_DISK_NEWER},
        {"same time: disk copy counts as new", {}, file100, "/src/f", 100, 0, 0, 0, FSR_SEEK_SKIP_DISK_NEWER},
        {"newer backup is read", {}, file100, "/src/f", 101, 0, 0, 1, 0},
        {"change time after the disk's: read", {}, file100, "/src/f", 100, 0, far, 1, 0},
        {"change time before the disk's: skipped", {}, file100, "/src/f", 100, 0, 1, 0, FSR_SEEK_SKIP_DISK_NEWER},
        {"unconditional overwrite reads an older backup", {.options = FSR_OPT_UNCONDITIONAL_OVERWRITE}, file100,
         "/src/f", 99, 0, 0, 1, 0},
        {"do-not-overwrite keeps a file even when older", {.taskOptions = never}, file100, "/src/f", 101, 0, 0, 0,
         FSR_SEEK_SKIP_DISK_NEWER},
        {"do-not-overwrite reads a directory", {.taskOptions = never},
         [](DecisionRig& r) { ::mkdir(r.at("d").c_str(), 0755); }, "/src/d", 1, SEEK_ARCHIVE_DIR, 0, 1, 0},
        {"do-not-overwrite reads a missing file", {.taskOptions = never}, nullptr, "/src/f", 1, 0, 0, 1, 0},
        {"restore-only-if-exists skips a missing file", {.taskOptions = onlyIfExists}, nullptr, "/src/f", 101, 0, 0,
         0, FSR_SEEK_SKIP_ABSENT},
        {"restore-only-if-exists reads an older disk file", {.taskOptions = onlyIfExists}, file100, "/src/f", 101,
         0, 0, 1, 0},
        {"restore-only-if-exists ignored in index-cache restores",
         {.options = FSR_OPT_INDEX_CACHE, .taskOptions = onlyIfExists}, nullptr, "/src/f", 101, 0, 0, 1, 0},
        {"stubs-only skips a plain file even when older", {.taskOptions = stubsOnly}, file100, "/src/f", 101, 0, 0,
         0, FSR_SEEK_SKIP_DISK_NEWER},
        {"a directory is always read", {}, [](DecisionRig& r) { ::mkdir(r.at("d").c_str(), 0755); }, "/src/d", 1,
         SEEK_ARCHIVE_DIR, 0, 1, 0},
        {"a hard link is always read", {}, file100, "/src/f", 1, SEEK_ARCHIVE_HARD_LINK, 0, 1, 0},
        {"a long path is always read", {}, file100, "/src/f", 1, SEEK_ARCHIVE_LONG_PATH, 0, 1, 0},
        {"a missing destination is read", {}, nullptr, "/src/f", 1, 0, 0, 1, 0},
        // The object would replace the link: its target's time says nothing.
        {"a link to a newer file outside is read", {},
         [](DecisionRig& r) {
             // The target's time of 5000 is later than the backup's 100. If the link were
             // followed, the item would be skipped as newer on disk; the expected answer of 1
             // shows that the link itself was judged.
             writeFile(r.outside + "/new", "outside", 5000);
             ASSERT_EQ(::symlink((r.outside + "/new").c_str(), r.at("f").c_str()), 0);
         },
         "/src/f", 100, 0, 0, 1, 0},
        {"a FIFO where a file goes is read", {}, [](DecisionRig& r) { ::mkfifo(r.at("f").c_str(), 0600); }, "/src/f",
         1, 0, 0, 1, 0},
        {"a link on the way out of the destination counts as absent",
         {.taskOptions = onlyIfExists},
         [](DecisionRig& r) {
             // A file does exist behind the link, with a time later than the backup's 1. Following
             // the link would give the reason "disk newer"; the reason "absent" is what proves
             // that the way out was refused. The option is needed because an absent file is
             // otherwise read.
             writeFile(r.outside + "/f", "outside", 5000);
             ASSERT_EQ(::symlink(r.outside.c_str(), r.at("l").c_str()), 0);
         },
         "/src/l/f", 1, 0, 0, 0, FSR_SEEK_SKIP_ABSENT},
        {"a mapped item is judged at its mapped place", {.mapLines = {"\"/src/m\",\"DEST/mapped\""}},
         [](DecisionRig& r) {
             ::mkdir(r.at("mapped").c_str(), 0755);
             // Only the mapped place holds a file. Judged at <dest>/m/f the item would be missing
             // and so be read; the skip of 99 against 100 shows that the mapping was applied
             // first.
             writeFile(r.at("mapped/f"), "disk", 100);
         },
         "/src/m/f", 99, 0, 0, 0, FSR_SEEK_SKIP_DISK_NEWER},
        {"a mapping that climbs out rejects the item", {.mapLines = {"\"/src/m\",\"DEST/mapped\""}}, nullptr,
         "/src/m/../../../etc/passwd", 1, 0, 0, 0, 0x1700002e},
        {"an empty mapped destination rejects the item", {.mapLines = {"\"/src/m\",\"\""}}, nullptr, "/src/m/f", 1,
         0, 0, 0, 0x1700005c},
        {"an empty path is read", {}, nullptr, "", 1, 0, 0, 1, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case gets its own rig, so no file or count carries over and the number of skipped
        // files is exactly 0 or 1 after the single call.
        DecisionRig rigObject(c.opts);
        DecisionRig* rig = &rigObject;
        // A null prepare is an empty std::function, and calling that throws. These cases start
        // from an empty destination.
        if (c.prepare)
            c.prepare(*rig);
        const int answer = rig->decision->shouldFileBeRestored(c.path, c.mtime, c.flags, 0UL, c.ctime);
        EXPECT_EQ(answer != 0 ? 1 : 0, c.answer);
        if (c.answer == 0) {
            EXPECT_EQ(rig->decision->GetSkipReason(), c.reason);
            EXPECT_EQ(rig->decision->GetFilesSkipped(), 1u);
        } else {
            EXPECT_EQ(rig->decision->GetFilesSkipped(), 0u);
        }
        // A decision only looks at the destination, so the sentinel must survive in the cases that
        // link or climb out as well.
        EXPECT_EQ(slurp(rig->outside + "/sentinel"), "keep me");
    }
}

namespace {
// An HSM layer whose objects call the file "stub" a stub.
class StubByName : public KJHSMLowLevelDriverless {
public:
    // The length is tested first because size() - 4 would wrap round for a shorter path and substr
    // would throw. A path ending in "/stub" gives 1 and one ending in "/plain" gives 0.
    int isStub(const std::string& path) override { return path.size() >= 4 && path.substr(path.size() - 4) == "stub"; }
};
}  // namespace

TEST(SeekDecisionUnixFS, StubsOnlyReadsAStubAndJudgesTheNextFileByTheJobOption)
{
    // The provider is set for the whole process and not for one rig. It answers null for a path
    // without "/stub", which stands for a file that has no HSM object.
    KJHSMLowLevelCtx::setProvider([](const std::string& path) -> KJHSMLowLevelDriverless* {
        return path.find("/stub") != std::string::npos ? new StubByName() : nullptr;
    });
    DecisionRig rig({.taskOptions = {{"groups", {{"7", {{"0x5", true}}}}}}});
    writeFile(rig.at("stub"), "stub data", 100);
    writeFile(rig.at("plain"), "disk", 100);
    // The stub is read although the backup is older; the plain file that
    // follows has no HSM object and keeps the job's own answer.
    EXPECT_EQ(rig.decision->shouldFileBeRestored("/src/stub", 50, 0), 1);
    // 500 is later than the file's 100, so by the times alone this file would be read. The skip
    // comes from the stubs-only option and shows that the answer for the stub before it was not
    // kept.
    EXPECT_EQ(rig.decision->shouldFileBeRestored("/src/plain", 500, 0), 0);
    EXPECT_EQ(rig.decision->GetSkipReason(), FSR_SEEK_SKIP_DISK_NEWER);
    // A missing file is not read either: only stubs are overwritten.
    EXPECT_EQ(rig.decision->shouldFileBeRestored("/src/missing", 500, 0), 0);
    // Left in place, the provider would also answer in the tests that run later in this process.
    // The checks above are EXPECTs, which do not return, so that a failure still reaches this
    // line.
    KJHSMLowLevelCtx::setProvider(nullptr);
}

TEST(SeekDecisionUnixFS, RestoredPathNamesTheDecisionAndIsClearedByTheNext)
{
    DecisionRig rig({.mapLines = {"\"/src/m\",\"DEST/mapped\""}});
    writeFile(rig.at("f"), "disk", 100);
    // The path is recorded for a skipped file too: the backup's 10 is older than the disk's 100,
    // and the destination can still be asked for afterwards.
    ASSERT_EQ(rig.decision->shouldFileBeRestored("/src/f", 10, 0), 0);
    std::string restored;
    rig.decision->GetRestoredPath(restored);
    EXPECT_EQ(restored, rig.at("f"));
    // A rejected mapping leaves no destination of an earlier decision behind.
    ASSERT_EQ(rig.decision->shouldFileBeRestored("/src/m/../../x", 10, 0), 0);
    // The string still holds the path of "/src/f" at this point, so it can be empty only if the
    // call overwrites it. A call that left its argument alone would fail the check below.
    rig.decision->GetRestoredPath(restored);
    EXPECT_EQ(restored, "");
}

TEST(SeekDecisionUnixFS, DisabledBySettingForwardsEverything)
{
    DecisionRig rig({.settings = {{"FileSystemAgent", "bDisableSeekOptimization", "1"}}});
    writeFile(rig.at("f"), "disk", 100);
    EXPECT_FALSE(rig.decision->isSeekOptimizationAvailable());
    // With the optimisation on, 10 against 100 would be skipped. Here the same pair is read and
    // nothing is counted as skipped.
    EXPECT_EQ(rig.decision->shouldFileBeRestored("/src/f", 10, 0), 1);
    EXPECT_EQ(rig.decision->GetFilesSkipped(), 0u);
    EXPECT_TRUE(rig.env.logged("Seek optimization is disabled as per the registry settings"));
}

TEST(SeekDecisionUnixFS, WithoutASinkNothingIsSkippedOrTraced)
{
    // Put together by hand because the rig always passes a sink. The decision is declared after
    // the factory and session it points to, so it is destroyed before them.
    TestEnvironment env;
    TempDir dest;
    env.taskOptions(kJob, nlohmann::json::object());
    auto session = MakeSession(kJob, 29, dest.path(), FSR_OPT_OUT_OF_PLACE | FSR_OPT_STRIP_LEVELS, 1);
    auto factory = MakeFactory({{"/src", 1}}, dest.path(), FSR_OPT_OUT_OF_PLACE | FSR_OPT_STRIP_LEVELS, session.get());
    writeFile(dest.sub("f"), "disk", 100);
    SeekDecisionUnixFS d;
    // A missing sink does not make init fail; it only leaves the optimisation unavailable, so the
    // older backup further down is read. A missing factory or session, in contrast, makes init
    // return 0.
    EXPECT_EQ(d.init(factory.get(), session.get(), nullptr, false, nullptr), 1);
    EXPECT_EQ(d.readRegistryHook(), -1);
    EXPECT_FALSE(d.isSeekOptimizationAvailable());
    EXPECT_EQ(d.shouldFileBeRestored("/src/f", 10, 0), 1);
    // Without factory or session the object cannot be set up.
    SeekDecisionUnixFS bare;
    EXPECT_EQ(bare.init(nullptr, session.get(), nullptr, false, nullptr), 0);
    EXPECT_EQ(bare.init(factory.get(), nullptr, nullptr, false, nullptr), 0);
}

TEST(SeekDecisionUnixFS, TraceListStarOnlyOnTheFirstLine)
{
    struct Case {
        std::vector<std::string> list;
        const char* path;
        bool traced;
    };
    // A star on the first line traces every path. On a later line it is a plain entry that matches
    // only a path named "*". Entries are compared whole, so "/src/a/" does not match "/src/a".
    const std::vector<Case> cases = {
        {{"*"}, "/src/a", true},
        {{"/src/b", "*"}, "/src/a", false},
        {{"/src/b", "*"}, "*", true},
        {{"/src/b", "/src/a"}, "/src/a", true},
        {{"/src/a/"}, "/src/a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " against " + c.list.front());
        DecisionRig rig({.traceList = c.list});
        // The answer is not needed. The destination is empty, so each of these paths is forwarded,
        // and both log lines must appear for a traced path and neither for another.
        rig.decision->shouldFileBeRestored(c.path, 10, 0);
        EXPECT_EQ(rig.env.logged(std::string("Tracing backup file [") + c.path + "]"), c.traced);
        EXPECT_EQ(rig.env.logged("goes to the MA"), c.traced);
    }
}

// ---- delete replay ----

TEST(SeekDeleteReplay, DeleteTableOnATemporaryTree)
{
    // One delete replayed on a fresh tree. The gone and kept lists tell a delete that really
    // happened from one that was merely reported, and one that took too much from one that took
    // just its item.
    struct Case {
        const char* label;
        std::optional<long long> lastBackup;
        std::function<void(DecisionRig&)> prepare;
        const char* path;
        unsigned long long flags;
        int answer;
        int reason;
        std::vector<std::string> gone;  // relative to the destination
        std::vector<std::string> kept;
    };
    // The times are chosen around the last backup: at 950, "d/old" with 1000 is newer and
    // "d/sub/x" with 900 is not, and the one newer file is enough to keep the folder. The folders
    // themselves were made just now, yet at 1000 "d" is deleted, so it is the files inside that
    // are judged.
    auto tree = [](DecisionRig& r) {
        ::mkdir(r.at("d").c_str(), 0755);
        ::mkdir(r.at("d/sub").c_str(), 0755);
        writeFile(r.at("d/old"), "old", 1000);
        writeFile(r.at("d/sub/x"), "x", 900);
        writeFile(r.at("f"), "file", 1000);
    };
    const int kDel = SeekDecisionBase::kDeleted, kNot = SeekDecisionBase::kNotDeleted;
    std::vector<Case> cases = {
        {"a file", {}, tree, "/src/f", 0, kDel, FSR_SEEK_SKIP_DELETED, {"f"}, {"d/old"}},
        {"a folder", {}, tree, "/src/d", SEEK_ARCHIVE_DIR, kDel, FSR_SEEK_SKIP_DELETED, {"d"}, {"f"}},
        {"a file as old as the last backup", 1000, tree, "/src/f", 0, kDel, FSR_SEEK_SKIP_DELETED, {"f"}, {}},
        {"a file changed after the last backup", 999, tree, "/src/f", 0, kNot, FSR_SEEK_SKIP_DISK_NEWER, {}, {"f"}},
        {"a folder with a newer file inside", 950,
         tree, "/src/d", SEEK_ARCHIVE_DIR, kNot, FSR_SEEK_SKIP_DISK_NEWER, {}, {"d/old"}},
        {"a folder whose files are all old", 1000, tree, "/src/d", SEEK_ARCHIVE_DIR, kDel, FSR_SEEK_SKIP_DELETED,
         {"d"}, {"f"}},
        {"already gone", {}, tree, "/src/nothing", 0, kNot, FSR_SEEK_SKIP_ABSENT, {}, {}},
        {"already gone with a backup time", 1000, tree, "/src/nothing", 0, kNot, FSR_SEEK_SKIP_ABSENT, {}, {}},
        {"a folder already gone", {}, tree, "/src/nothing", SEEK_ARCHIVE_DIR, kNot, FSR_SEEK_SKIP_ABSENT, {}, {}},
        {"a hard link is never deleted", {}, tree, "/src/f", SEEK_ARCHIVE_HARD_LINK, kNot, FSR_SEEK_SKIP_NOT_MAPPED,
         {}, {"f"}},
        {"a long path is never deleted", {}, tree, "/src/f", SEEK_ARCHIVE_LONG_PATH, kNot, FSR_SEEK_SKIP_NOT_MAPPED,
         {}, {"f"}},
        // A link at the name goes as a link; what it points at stays.
        {"a folder entry naming a link", {},
         [](DecisionRig& r) { ASSERT_EQ(::symlink(r.outside.c_str(), r.at("ln").c_str()), 0); }, "/src/ln",
         SEEK_ARCHIVE_DIR, kDel, FSR_SEEK_SKIP_DELETED, {"ln"}, {}},
        {"a folder that holds a link to outside", {},
         [](DecisionRig& r) {
             ::mkdir(r.at("dl").c_str(), 0755);
             ASSERT_EQ(::symlink(r.outside.c_str(), r.at("dl/ln").c_str()), 0);
         },
         "/src/dl", SEEK_ARCHIVE_DIR, kDel, FSR_SEEK_SKIP_DELETED, {"dl"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DecisionRig rig({.replayDeletes = true, .lastBackup = c.lastBackup});
        c.prepare(rig);
        EXPECT_EQ(rig.decision->ProcessDelete(c.path, c.flags), c.answer);
        EXPECT_EQ(rig.decision->GetSkipReason(), c.reason);
        // A folder counts as one delete however much it holds: "d" takes two files and a subfolder
        // with it and still adds 1.
        EXPECT_EQ(rig.decision->GetDeletedCount(), c.answer == kDel ? 1u : 0u);
        for (const std::string& g : c.gone)
            EXPECT_FALSE(exists(rig.at(g))) << g;
        for (const std::string& k : c.kept)
            EXPECT_TRUE(exists(rig.at(k))) << k;
        EXPECT_EQ(slurp(rig.outside + "/sentinel"), "keep me");
        // Whatever the case removes, the destination root has to remain.
        EXPECT_TRUE(exists(rig.dest));
    }
}

TEST(SeekDeleteReplay, HostilePathsChangeNothingOutsideTheDestination)
{
    // Paths that must not lead to a delete, each with replay switched on and no backup time, so
    // that no file is kept merely because it is too new.
    struct Case {
        const char* label;
        bool inPlace;
        std::function<void(DecisionRig&)> prepare;
        // The backed-up path; "OUT" stands for the sibling holding the
        // sentinel, "SRC" for the in-place source path.
        std::string path;
        unsigned long long flags;
    };
    auto linkOut = [](DecisionRig& r) { ASSERT_EQ(::symlink(r.outside.c_str(), r.at("link").c_str()), 0); };
    // In place there is no stripping, so the link has to stand below the source directory itself
    // to be on the item's way.
    auto linkOutInPlace = [](DecisionRig& r) {
        ASSERT_EQ(::symlink(r.outside.c_str(), r.dir.sub("src/link").c_str()), 0);
    };
    const std::vector<Case> cases = {
        {"empty", false, nullptr, "", 0},
        {"empty folder", false, nullptr, "", SEEK_ARCHIVE_DIR},
        {"the root", false, nullptr, "/", SEEK_ARCHIVE_DIR},
        {"the source path itself, which is the destination root", false, nullptr, "/src", SEEK_ARCHIVE_DIR},
        {"dot-dot", false, nullptr, "..", SEEK_ARCHIVE_DIR},
        {"climbing out", false, nullptr, "a/../../outside/sentinel", 0},
        {"climbing out of the source", false, nullptr, "/src/../../outside", SEEK_ARCHIVE_DIR},
        {"through a link to outside", false, linkOut, "/src/link/sentinel", 0},
        {"a folder below a link to outside", false, linkOut, "/src/link/sub", SEEK_ARCHIVE_DIR},
        {"in place: outside the source paths", true, nullptr, "OUT/sentinel", 0},
        {"in place: a folder outside the source paths", true, nullptr, "OUT", SEEK_ARCHIVE_DIR},
        {"in place: the source path itself", true, nullptr, "SRC", SEEK_ARCHIVE_DIR},
        {"in place: through a link to outside", true, linkOutInPlace, "SRC/link/sentinel", 0},
        {"in place: climbing out", true, nullptr, "SRC/../outside/sentinel", 0},
        {"in place: relative", true, nullptr, "outside/sentinel", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DecisionRig rig({.inPlace = c.inPlace, .replayDeletes = true});
        if (c.prepare)
            c.prepare(rig);
        std::string path = c.path;
        // A key is replaced only at the very start of the path, so the "/outside" inside
        // "SRC/../outside/sentinel" is left alone. After "OUT" is replaced the path begins with a
        // slash and "SRC" can no longer match.
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"OUT", rig.outside},
                                         std::pair<std::string, std::string>{"SRC", rig.dir.sub("src")}})
            if (path.compare(0, key.size(), key) == 0)
                path.replace(0, key.size(), value);
        const int answer = rig.decision->ProcessDelete(path.c_str(), c.flags);
        EXPECT_NE(answer, SeekDecisionBase::kDeleted);
        const int reason = rig.decision->GetSkipReason();
        // The reason "absent" is not accepted. It would mean that the path was looked up and found
        // missing, whereas "/src/link/sub", which does not exist behind the link either, has to be
        // refused because of the way it takes.
        EXPECT_TRUE(reason == FSR_SEEK_SKIP_DELETE_FAILED || reason == FSR_SEEK_SKIP_NOT_MAPPED)
            << std::hex << reason;
        EXPECT_EQ(slurp(rig.outside + "/sentinel"), "keep me");
        EXPECT_TRUE(exists(rig.dest));
        // Only an in-place rig creates the source directory, so the check counts for those cases
        // alone.
        EXPECT_TRUE(exists(rig.dir.sub("src")) || !c.inPlace);
        EXPECT_EQ(rig.decision->GetDeletedCount(), 0u);
    }
}

TEST(SeekDeleteReplay, CountsDeletesAndTheRemovalRefusesWhatNoRootHolds)
{
    DecisionRig rig({.replayDeletes = true});
    writeFile(rig.at("a"), "a", 10);
    writeFile(rig.at("b"), "b", 10);
    EXPECT_EQ(rig.decision->ProcessDelete("/src/a", 0), SeekDecisionBase::kDeleted);
    EXPECT_EQ(rig.decision->ProcessDelete("/src/b", 0), SeekDecisionBase::kDeleted);
    EXPECT_EQ(rig.decision->GetDeletedCount(), 2u);
    // The removal itself checks its destination, whoever computed it.
    for (const std::string& p : {std::string(), rig.dest, rig.dest + "/", rig.outside + "/sentinel",
                                 rig.dest + "/../outside/sentinel", std::string("relative/x")}) {
        SCOPED_TRACE(p);
        // This overload takes a string that is already a destination, so no mapping stands between
        // the caller and the removal. The root itself, with or without a trailing slash, is
        // refused just like a path outside it.
        EXPECT_EQ(rig.decision->ProcessDelete(p, false), SeekDecisionBase::kNotDeleted);
        EXPECT_EQ(rig.decision->GetSkipReason(), FSR_SEEK_SKIP_NOT_MAPPED);
    }
    EXPECT_EQ(slurp(rig.outside + "/sentinel"), "keep me");
    // The six refusals add nothing to the two real deletes.
    EXPECT_EQ(rig.decision->GetDeletedCount(), 2u);
}

TEST(SeekDeleteReplay, APlainObjectNeverDeletes)
{
    DecisionRig rig({});
    writeFile(rig.at("f"), "f", 10);
    SeekDecisionBase plain;
    // Replay is switched on here as well, so the refusal below comes from the base class and not
    // from a missing option. The base class also reads everything: a backup time of 1 against the
    // disk's 10 would be skipped by the Unix decision.
    ASSERT_EQ(plain.init(rig.factory.get(), rig.session.get(), &rig.sink, true, nullptr), 1);
    EXPECT_EQ(plain.ProcessDelete("/src/f", 0), SeekDecisionBase::kNotDeleted);
    EXPECT_EQ(plain.GetSkipReason(), FSR_SEEK_SKIP_NOT_MAPPED);
    EXPECT_TRUE(exists(rig.at("f")));
    EXPECT_EQ(plain.shouldFileBeRestored("/src/f", 1, 0), 1);
    EXPECT_FALSE(plain.isSeekOptimizationAvailable());
}

TEST(SeekDeleteReplay, RootsAndRefusals)
{
    struct Case {
        std::string dest;
        std::vector<std::string> roots;
        bool refused;
        std::string root;
    };
    // A root matches by whole path components, so "/d" does not hold "/dx/y". Doubled slashes and
    // "." are ignored, but ".." is refused outright. The root itself is not below the root, and a
    // relative or empty root holds nothing.
    const std::vector<Case> cases = {
        {"/d/x", {"/d"}, false, "/d"},
        {"/d//x/./y", {"/d/"}, false, "/d"},
        {"/d", {"/d"}, true, ""},
        {"/d/", {"/d"}, true, ""},
        {"/dx/y", {"/d"}, true, ""},
        {"/d/../e", {"/d"}, true, ""},
        {"d/x", {"d"}, true, ""},
        {"", {"/d"}, true, ""},
        {"/e/x", {"/d", "/e"}, false, "/e"},
        {"/x", {"relative", ""}, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dest);
        std::string root;
        // The function returns null when the delete may go on, and otherwise a reason. The root it
        // reports has no trailing slash: "/d/" comes back as "/d".
        EXPECT_EQ(FsrSeekDeleteRefusal(c.dest, c.roots, root) != nullptr, c.refused);
        if (!c.refused) {
            EXPECT_EQ(root, c.root);
        }
    }
}

// ---- the decision object of a job ----

namespace {

// A session without threads, with the job state these tests need.
struct BareJob {
    TestEnvironment env;
    TempDir dir;
    std::unique_ptr<FqnRestore> session;
    // The session gets this same pointer. The copy kept here lets a test read the thread mode, and
    // is good only while the session lives.
    FsRestoreStatistics* stats = nullptr;

    BareJob(uint64_t options, const std::string& dest, uint64_t appType = 29,
            const nlohmann::json& task = nlohmann::json::object())
    {
        env.taskOptions(kJob, task);
        session = MakeSession(kJob, appType, dest, options, 1);
        auto factory = MakeFactory({{"/src", 1}}, dest, options, session.get());
        factory->InitializeJobOptions(kJob);
        // The session keeps a raw pointer. Without release() the factory would be destroyed at the
        // end of this constructor and the session would be left pointing at freed memory.
        FsrSeekDecisionTestAccess::setFactory(*session, factory.release());
        stats = new FsRestoreStatistics(10);
        FsrSeekDecisionTestAccess::setStats(*session, stats);
        FsrSeekDecisionTestAccess::setEvent(*session, new EvEvent());
    }
    SeekDecisionBase* decision() { return session->GetSeekDecision(); }
    // False for a plain decision and also when the session has none, because dynamic_cast of a
    // null pointer gives null. A test that must tell the two apart checks decision() first.
    bool isUnix() { return dynamic_cast<SeekDecisionUnixFS*>(decision()) != nullptr; }
};

constexpr uint64_t kOop = FSR_OPT_OUT_OF_PLACE | FSR_OPT_STRIP_LEVELS;

}  // namespace

TEST(SeekDecisionFactory, TypeFromOptionsAndBackupSet)
{
    struct Case {
        uint64_t options;
        uint64_t appType;
        int type;
    };
    // With several options set, the order decides: no-parent-bookkeeping (3) wins over index-cache
    // (4), which wins over synthetic full (5). With none of them the Unix decision (7) is taken,
    // except for backup set type 0x68, which gets 0.
    const std::vector<Case> cases = {
        {0, 29, 7},
        {FSR_OPT_NO_PARENT_BOOKKEEPING, 29, 3},
        {FSR_OPT_INDEX_CACHE, 29, 4},
        {FSR_OPT_SYNTH_FULL, 29, 5},
        {FSR_OPT_INDEX_CACHE | FSR_OPT_SYNTH_FULL, 29, 4},
        {FSR_OPT_NO_PARENT_BOOKKEEPING | FSR_OPT_INDEX_CACHE, 29, 3},
        {0, 0x68, 0},
        {0, 134, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.options) + "/" + std::to_string(c.appType));
        BareJob job(c.options, "", c.appType);
        EXPECT_EQ(SeekDecisionFactoryObj::decisionType(job.session->getFactory(), job.session.get()), c.type);
    }
    EXPECT_EQ(SeekDecisionFactoryObj::decisionType(nullptr, nullptr), 0);
    // 1 is a gap inside the range and not just a number past its end, so a check of the bounds
    // alone would not do. Of the valid types only 7 makes a Unix decision.
    for (int type : {-1, 1, 8}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(SeekDecisionFactoryObj::allocateObj(type), nullptr);
    }
    for (int type : {0, 2, 3, 4, 5, 6, 7}) {
        SCOPED_TRACE(type);
        std::unique_ptr<SeekDecisionBase> d(SeekDecisionFactoryObj::allocateObj(type));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(dynamic_cast<SeekDecisionUnixFS*>(d.get()) != nullptr, type == 7);
    }
}

TEST(SeekDecisionFactory, EnablingPerJobKind)
{
    TempDir dests;
    const std::string present = dests.path();
    const std::string missing = dests.sub("not-there");
    struct Case {
        const char* label;
        uint64_t options;
        std::string dest;
        nlohmann::json task;
        std::vector<std::array<std::string, 3>> settings;
        // The three results are independent of each other. Validate-only answers true with a plain
        // object and no threads, while the switched-off job answers false although it holds a Unix
        // object.
        bool answer;
        bool unixObject;
        bool multiThread;
    };
    const nlohmann::json validate = {{"options", {{"0x3fff6c45", true}}}};
    const nlohmann::json onlyIfExists = {{"groups", {{"7", {{"0x31", true}}}}}};
    // With a missing destination there is nothing to compare, so a plain object that reads
    // everything will do. Restore-only-if-exists still needs the Unix object there, because it has
    // to skip the files that are absent.
    const std::vector<Case> cases = {
        {"ordinary restore", kOop, present, {}, {}, true, true, true},
        {"in place", 0, "", {}, {}, true, true, true},
        {"validate-only gets a plain object", kOop, present, validate, {}, true, false, false},
        {"missing destination", kOop, missing, {}, {}, true, false, true},
        {"missing destination with restore-only-if-exists", kOop, missing, onlyIfExists, {}, true, true, true},
        {"index-cache restore", kOop | FSR_OPT_INDEX_CACHE, present, {}, {}, false, false, false},
        {"optimisation switched off", kOop, present, {},
         {{"FileSystemAgent", "bDisableSeekOptimization", "1"}}, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // An empty {} in the table makes a null JSON value and not an empty object, so it is
        // replaced before it is stored as the job's options.
        BareJob job(c.options, c.dest, 29, c.task.is_null() ? nlohmann::json::object() : c.task);
        for (const auto& kv : c.settings)
            job.env.setting(kv[0], kv[1], kv[2]);
        EXPECT_EQ(job.session->EnableRestoreOptimization(), c.answer);
        ASSERT_NE(job.decision(), nullptr);
        EXPECT_EQ(job.isUnix(), c.unixObject);
        EXPECT_EQ(job.stats->isMultiThreadMode(), c.multiThread);
    }
}

TEST(SeekDecisionFactory, ASecondArchiveKeepsTheObjectUnlessDistributed)
{
    TempDir dest;
    writeFile(dest.sub("f"), "disk", 100);
    for (bool distributed : {false, true}) {
        SCOPED_TRACE(distributed ? "distributed" : "ordinary");
        BareJob job(kOop, dest.path());
        if (distributed) {
            ASSERT_FALSE(job.session->getUnix()->ParseInitDataReservedString("DistributedRestore=1").IsError());
        }
        ASSERT_EQ(job.session->isDistributedRestore(), distributed);
        ASSERT_TRUE(job.session->EnableRestoreOptimization());
        auto* first = dynamic_cast<SeekDecisionUnixFS*>(job.decision());
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(first->shouldFileBeRestored("/src/f", 10, 0), 0);
        // The second archive of the same job. In the distributed run the first object may be gone
        // after this call, so the pointer "first" is not used again.
        ASSERT_TRUE(job.session->EnableRestoreOptimization());
        auto* second = dynamic_cast<SeekDecisionUnixFS*>(job.decision());
        ASSERT_NE(second, nullptr);
        // The count tells whether the state was kept: the one skip made before is still there in
        // an ordinary job and is back to 0 in a distributed one. Comparing addresses would prove
        // less, since a new object can be given the old one's address.
        EXPECT_EQ(second->GetFilesSkipped(), distributed ? 0u : 1u);
    }
}

// ---- batches of a proxy-client destination ----

TEST(SeekBatches, FullBatchDroppedByTheRestartSkipStillStartsTheNextWithTheSpare)
{
    BareJob job(FSR_OPT_RESTART_SKIP, "");
    FqnRestore& s = *job.session;
    auto [mine, theirs] = CZbNetwork::inProcessPair();
    fsrtest::ScriptedPeer head(std::move(theirs));
    FqnRestoreTestAccess::setHeadSession(s, mine.get());
    FsrSeekDecisionTestAccess::setArchiveOpen(s, true);
    // 20 lies between one batch of 16 and two. The first full batch falls within the skip and is
    // dropped; the second goes out whole.
    FsrSeekDecisionTestAccess::setRestartSkipCount(s, 20);
    s.m_proxyClientDestination = true;

    // 40 entries; each pair of entries shares an offset.
    std::vector<std::string> names;
    // All names are built before their data() is taken below. Adding a string later could move the
    // earlier ones and leave the entries with dangling pointers.
    for (int i = 0; i < 40; ++i)
        names.push_back("/src/f" + std::to_string(i));
    std::vector<FSRSeekArchive_10_V2> entries(40);
    for (int i = 0; i < 40; ++i) {
        // Entries 0 and 1 get offset 100, entries 2 and 3 get 200, and so on up to 2000 for
        // entries 38 and 39.
        entries[i].base.offset = 100 * static_cast<uint64_t>(i / 2 + 1);
        entries[i].base.linkname = names[i].data();
        entries[i].base.path = names[i].data();
        entries[i].base.linkValue = 1000 + static_cast<uint64_t>(i);
        entries[i].base.flags = i == 39 ? 0 : 0x20;
    }
    // The last entry has no link name and its flags are 0. It comes out as an entry without a name
    // at the end of the waiting batch.
    entries[39].base.linkname = nullptr;
    FSRSeekArchiveArray_10_V2 arr;
    arr.count = 40;
    arr.entries = entries.data();
    // The first full batch (entries 0-15) is within the restart skip.
    EXPECT_FALSE(s.OnMsgSeekToOffset10V2(&arr));
    // The message arrives at the peer asynchronously, so the count is polled. The ASSERT ends the
    // test before a message that did not come is looked at.
    ASSERT_TRUE(fsrtest::eventually([&] { return head.count(FSR_MSG_SEEK_TO_OFFSET) == 1; }));
    const auto sent = head.received();
    const FSRSeekArchiveArray* a = nullptr;
    for (const auto& m : sent)
        if (m.code == FSR_MSG_SEEK_TO_OFFSET)
            a = m.record<FSRSeekArchiveArray>();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->count, 16u);
    // Entry 16, the spare of the dropped batch, leads the second batch.
    for (uint32_t k = 0; k < a->count; ++k) {
        SCOPED_TRACE(k);
        // For k = 0 this is entry 16: offset 100 * (8 + 1) = 900 and name "/src/f16?1016". For k =
        // 15 it is entry 31 with offset 1600. Had the spare been lost with the dropped batch,
        // every entry would be off by one.
        const int i = 16 + static_cast<int>(k);
        EXPECT_EQ(a->entries[k].offset, entries[i].base.offset);
        ASSERT_NE(a->entries[k].name, nullptr);
        EXPECT_EQ(std::string(a->entries[k].name), names[i] + "?" + std::to_string(1000 + i));
        // The first of two entries at one offset holds the pre-header.
        EXPECT_EQ((a->entries[k].flags & SEEK_ARCHIVE_PRE_HDR_HOLD) != 0, i % 2 == 0);
    }
    // The rest wait for the next batch or the archive's close.
    FSRSeekArchiveArray& batch = s.getUnix()->GetSeekBatch();
    // 40 entries less two batches of 16 leave 8, entries 32 to 39. The first has offset 1700, and
    // index 7 is entry 39, the one without a name.
    ASSERT_EQ(batch.count, 8u);
    EXPECT_EQ(batch.entries[0].offset, entries[32].base.offset);
    EXPECT_EQ(batch.entries[7].name, nullptr);
    // The dropped batch does not count as sent.
    EXPECT_EQ(s.getUnix()->GetSeeksSent(), 1);
    // The job is declared before the connection and so outlives it. Clearing the pointer keeps the
    // session from holding a connection that is already destroyed when the session itself goes.
    FqnRestoreTestAccess::setHeadSession(s, nullptr);
}
