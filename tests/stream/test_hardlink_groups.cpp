// Hard-link groups through the stream handlers, the real factory and the
// real restore objects into a temporary destination: groups by index (the
// pre-header steps), stub copies, groups by job (link-path headers) and the
// ends of groups that the stream leaves open.
#include "stream/StreamRig.h"

#include "factory/FsRestoreUnixObjectsFactory.h"
#include "objects/FsrObjectsJobState.h"
#include "session/FqnRestore.h"
#include "stream/FileResult.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

using namespace fsrtest;

namespace {

// Default options of a Job. InPlaceMembersNeverLinkToTheOldFileAtTheirPrimarysName passes
// FSR_OPT_PROGRESS alone, and the names in its stream are then the destination paths themselves.
constexpr uint64_t kOptions = FSR_OPT_PROGRESS | FSR_OPT_OUT_OF_PLACE | FSR_OPT_STRIP_LEVELS;
// Times in the tests are offsets from this one: a file written at +100 counts as newer than the
// archive and is kept, one at -100 is older and is replaced.
constexpr uint64_t kArchiveTime = 1700000000;
// The start of a group carries the same name flag as a member plus the new-group flag, so a
// handler that tests only for the name flag would take a start for a member. The stub pair below
// is built the same way.
constexpr uint32_t kGroupStart = FSR_PREHDR_NEW_LINK_GROUP | FSR_PREHDR_HARDLINK_NAME;
constexpr uint32_t kMember = FSR_PREHDR_HARDLINK_NAME;
constexpr uint32_t kStubGroupStart = FSR_PREHDR_NEW_LINK_GROUP | FSR_PREHDR_STUB_COPY;
constexpr uint32_t kStubCopy = FSR_PREHDR_STUB_COPY;
// Header name for the groups by job. It is no path to restore to: the names of such a group come
// after the header, in records written by linkPath().
const std::string kPhony = "/__ZBHardLink@-@-Files__/801-4711";

// A Unix factory whose objects for the named items are recording objects
// (for failures a real file system does not give on demand).
class ScriptedUnixFactory : public FsRestoreUnixObjectsFactory {
public:
    using FsRestoreUnixObjectsFactory::FsRestoreUnixObjectsFactory;
    // Each recording object gets a pointer to this log, so the calls of the factory and of its
    // objects end up in one list, in the order they happened.
    CallLog log;
    // Keyed by the name as the stream sends it, such as "/src/a", and not by the destination path.
    // An entry must be added before the item is fed, because the lookup happens when its object is
    // created.
    std::map<std::string, ObjectScript> scripts;

    // Names without a script go to the real factory, so one job can mix real files with recorded
    // ones. For a group by job the header that arrives here holds the link path and not kPhony,
    // which is why a script for "/src/a" is found.
    FsRestoreObject* createRestoreObject(KJFileHeader* header, unsigned long version) override
    {
        auto it = scripts.find(header->h_filename);
        if (it == scripts.end())
            return FsRestoreUnixObjectsFactory::createRestoreObject(header, version);
        // The base method is not called on this branch, so an error code from an earlier item
        // would otherwise still stand beside a valid object.
        _errCode = 0;
        std::string name, nameA;
        // Uses the factory's own name translation, so that the log shows the destination path and
        // a test can compare it with job.d("/src/a").
        preapreFileName(header->h_filename, name, nameA, header);
        log.calls.push_back("create:" + name);
        return new RecordingObject(this, &log, it->second, name);
    }
};

// One job into its own destination: source path "/src" with strip level 0,
// so that "/src/x" goes to <dest>/src/x.
class Job {
public:
    // The initializer of rig reads dest.path(), which works because dest is declared first. In the
    // body, the task options are set for 4711 before InitializeJobOptions(4711) is called, and the
    // factory is fully set up before the rig gets it.
    explicit Job(uint64_t options = kOptions, const nlohmann::json& task = nlohmann::json::object())
        : rig(29, options, dest.path())
    {
        rig.env().taskOptions(4711, task);
        // calloc leaves every field but the path zero. The path gets a block of 32 bytes, of which
        // "/src" with its NUL uses 5; strcpy does no check, so a longer source path needs a larger
        // block.
        FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
        table[0].path = static_cast<char*>(std::calloc(32, 1));
        std::strcpy(table[0].path, "/src");
        factory = new ScriptedUnixFactory(nullptr, table, 1, const_cast<char*>(dest.path().c_str()), options,
                                          &rig.session());
        factory->InitializeJobOptions(4711);
        rig.setFactory(factory);
    }

    // Plain concatenation: the path must begin with a slash, or it would run into the last part of
    // the destination's name.
    std::string d(const std::string& path) const { return dest.path() + path; }

    // Must stay above rig: members are built in order of declaration and destroyed in reverse, so
    // the directory is there before the rig starts and outlives it.
    TempDir dest;
    StreamRig rig;
    // Kept so that tests can add scripts and read the log after the rig has been given the
    // factory. Job does not delete it.
    ScriptedUnixFactory* factory = nullptr;
};

// Tests with these options expect a path that is absent from the destination to be skipped with
// 0x17000065, and an older file that is there to be replaced.
nlohmann::json onlyIfExists() { return {{"groups", {{"7", {{"0x31", true}}}}}}; }
// Tests with these options expect the usual success lines, while not even a directory appears in
// the destination.
nlohmann::json validateOnly() { return {{"options", {{"0x3fff6c45", true}}}}; }

// The owner is the user running the test, so giving the file its owner needs no privileges. Inode
// and device are the same for every item, whatever its group, and are the two numbers at the end
// of kPhony. nlink is only what the header claims; the links themselves come from the names in the
// stream.
ItemAttrs fileAttrs(uint32_t nlink = 1)
{
    ItemAttrs a;
    a.mode = S_IFREG | 0640;
    a.mtime = a.ctime = kArchiveTime;
    a.atime = static_cast<uint32_t>(kArchiveTime);
    a.uid = ::geteuid();
    a.gid = ::getegid();
    a.nlink = nlink;
    a.inode = 4711;
    a.dev = 801;
    return a;
}

KJFileHeader header(const std::string& name, uint64_t size, uint32_t nlink = 1)
{
    return MakeHeader(name, size, fileAttrs(nlink));
}

StreamBuilder& linkPath(StreamBuilder& b, const std::string& path)
{
    // The size counts the terminating NUL, which the receiver requires: the same record without it
    // is the first failing case of LinkPathsThatAreNotWholeContainedPathsFailOnTheirOwn.
    return b.raw(PL_FS_OPT_HDR2, path.c_str(), path.size() + 1);
}

// The assertion returns from this helper only; after a failure to set the time the test itself
// runs on.
void writeFile(const std::string& path, const std::string& content, time_t mtime)
{
    // The temporary stream is destroyed at the semicolon, so the data is written and the file
    // closed before the time is set. A stream still open could flush later and move the
    // modification time to now.
    std::ofstream(path, std::ios::binary) << content;
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW)) << path;
}

void makeDirs(const std::string& path)
{
    std::string cur;
    // Starts at 1 to step over the leading slash and makes each prefix in turn: "/tmp/x" gives
    // "/tmp" at i = 4 and "/tmp/x" at i = 6. Results of mkdir are ignored, since the upper
    // directories usually exist already.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            cur = path.substr(0, i);
            ::mkdir(cur.c_str(), 0755);
        }
    }
}

// A file that cannot be opened reads as "", just like an empty one. Where an empty file is
// expected, existence has to be checked as well, as expectOneFile() does by inode.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Uses lstat, so a symbolic link is described itself and not its target. A path that cannot be
// examined gives inode 0, which exists() and expectOneFile() take as "not there".
struct stat statOf(const std::string& path)
{
    struct stat st;
    std::memset(&st, 0, sizeof st);
    if (::lstat(path.c_str(), &st) != 0)
        st.st_ino = 0;
    return st;
}

bool exists(const std::string& path) { return statOf(path).st_ino != 0; }

// A directory that cannot be opened gives an empty list too, so an empty result alone does not
// show that the directory exists.
std::vector<std::string> entriesOf(const std::string& dir)
{
    std::vector<std::string> names;
    // Closes the directory on every return; for a null pointer unique_ptr does not call the
    // deleter.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d)
        return names;
    while (dirent* e = ::readdir(d.get()))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    return names;
}

// Results are compared as exact text, blanks included. Status 5 is success, 3 failure and 4
// skipped. Restored data is marked with two blanks, "  DATA", a stub copy with one, " DATA", and a
// linked name has no mark.
ResultLine ok(const std::string& path, const std::string& stream = "") { return {path + stream + " ", 5}; }
ResultLine dataOk(const std::string& path) { return ok(path, "  DATA"); }
ResultLine failed(const std::string& path, const std::string& stream = "")
{
    // All failures expected in these tests are recorded with this one code, whatever their cause;
    // a scripted write error of 0x17000012 also shows up as 0x1700003e.
    return {BracketLine(path, stream, 0x1700003e), 3};
}
ResultLine skipped(const std::string& path, uint32_t code, const std::string& stream = "")
{
    return {BracketLine(path, stream, code), 4};
}

// Every path shares one inode with as many links as names.
void expectOneFile(const std::vector<std::string>& paths, const std::string& content)
{
    ASSERT_FALSE(paths.empty());
    const struct stat first = statOf(paths.front());
    ASSERT_NE(first.st_ino, 0u) << paths.front();
    // The count must equal the number of paths given, so callers have to list every name the file
    // should have. A forgotten temporary name or a base file that was not removed makes the count
    // too high and fails here.
    EXPECT_EQ(first.st_nlink, paths.size()) << paths.front();
    for (const std::string& p : paths) {
        const struct stat st = statOf(p);
        EXPECT_EQ(st.st_ino, first.st_ino) << p;
        EXPECT_EQ(readFile(p), content) << p;
    }
}

}  // namespace

// ---- groups by index ----

TEST(IndexGroups, PrimaryAndMembersBecomeOneFileWithAllNames)
{
    Job job;
    makeDirs(job.d("/src"));
    writeFile(job.d("/src/newer"), "kept", kArchiveTime + 100);
    writeFile(job.d("/src/older"), "replaced", kArchiveTime - 100);
    StreamBuilder b;
    b.preHeader(kGroupStart, 0, "/src/a").fileHeader(header("/src/a", 6, 4)).data("shared").eof();
    // The trailing slash of "/src/sub/dir/c/" must be dropped and the missing directories made:
    // the file is expected at /src/sub/dir/c.
    b.preHeader(kMember, 0, "/src/b").preHeader(kMember, 0, "/src/sub/dir/c/");
    b.preHeader(kMember, 0, "/src/newer").preHeader(kMember, 0, "/src/older");
    b.regularFile("/src/z", "other", fileAttrs());
    job.rig.feed(b);

    // Four names remain of the five in the group, because the newer file keeps its own inode. The
    // link count is therefore 4.
    expectOneFile({job.d("/src/a"), job.d("/src/b"), job.d("/src/sub/dir/c"), job.d("/src/older")}, "shared");
    EXPECT_EQ(readFile(job.d("/src/newer")), "kept");
    // Mode and time are read after the links were made and the next item has ended the group, so
    // they also show that neither step changed them on the shared file.
    EXPECT_EQ(statOf(job.d("/src/a")).st_mode & 07777, 0640u);
    EXPECT_EQ(statOf(job.d("/src/a")).st_mtime, static_cast<time_t>(kArchiveTime));
    EXPECT_EQ(job.rig.results(), (std::vector<ResultLine>{dataOk(job.d("/src/a")), ok(job.d("/src/b")),
                                                          ok(job.d("/src/sub/dir/c")),
                                                          skipped(job.d("/src/newer"), 0x17000065),
                                                          ok(job.d("/src/older")), dataOk(job.d("/src/z"))}));
    // The five are a, b, c, older and z; the one skipped is newer.
    EXPECT_EQ(job.rig.succeeded(), 5u);
    EXPECT_EQ(job.rig.skipped(), 1u);
}

// Each case brings a member for /src/b at a moment when the group has no file to link to. The
// member must get exactly one failure line and must not appear in the destination.
TEST(IndexGroups, MembersWithoutALinkablePrimaryFailAndLinkNothing)
{
    struct Case {
        const char* label;
        std::function<void(StreamBuilder&)> stream;
    };
    ItemAttrs badKind = fileAttrs(2);
    // The type bits 0xE000 are none of the Linux file types, so the factory makes no object for
    // this header.
    badKind.mode = 0xE000 | 0644;
    const Case cases[] = {
        {"member before its primary's header",
         [](StreamBuilder& b) {
             // Both steps come before the file header, so the group is open but its primary has no
             // object yet when the member arrives.
             b.preHeader(kGroupStart, 0, "/src/a").preHeader(kMember, 0, "/src/b");
             b.fileHeader(header("/src/a", 1, 2)).data("x").eof();
         }},
        {"primary refused by the factory",
         [&](StreamBuilder& b) {
             b.preHeader(kGroupStart, 0, "/src/a").fileHeader(MakeHeader("/src/a", 1, badKind)).data("x").eof();
             b.preHeader(kMember, 0, "/src/b");
         }},
        {"no group open",
         [](StreamBuilder& b) { b.regularFile("/src/a", "x", fileAttrs()).preHeader(kMember, 0, "/src/b"); }},
        {"group closed by the next item",
         [](StreamBuilder& b) {
             b.preHeader(kGroupStart, 0, "/src/a").fileHeader(header("/src/a", 1, 2)).data("x").eof();
             b.regularFile("/src/z", "z", fileAttrs()).preHeader(kMember, 0, "/src/b");
         }},
        {"group ended by a bad file",
         [](StreamBuilder& b) {
             // The header promises 10 bytes and one arrives before the bad-file mark, so a file
             // was started but never became whole.
             b.preHeader(kGroupStart, 0, "/src/a").fileHeader(header("/src/a", 10, 2)).data("x").badFile();
             b.preHeader(kMember, 0, "/src/b");
         }},
    };
    for (const Case& k : cases) {
        Job job;
        StreamBuilder b;
        k.stream(b);
        job.rig.feed(b);
        EXPECT_FALSE(exists(job.d("/src/b"))) << k.label;
        const std::vector<ResultLine> lines = job.rig.results();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), failed(job.d("/src/b"))), 1) << k.label;
        // In the two cases named here the primary fails as well, which makes two failures; in the
        // others only the member does. The label is compared as a std::string because comparing
        // two char pointers would compare addresses.
        EXPECT_EQ(job.rig.failed(), k.label == std::string("primary refused by the factory") ||
                                            k.label == std::string("group ended by a bad file")
                                        ? 2u
                                        : 1u)
            << k.label;
    }
}

// Without the out-of-place options the primary's name already holds a file from before the job. A
// member linked simply by that name would succeed and share the old content, so the test looks for
// /b in both orders: member before the header, and member after a refused primary.
TEST(IndexGroups, InPlaceMembersNeverLinkToTheOldFileAtTheirPrimarysName)
{
    for (bool refused : {false, true}) {
        Job job(FSR_OPT_PROGRESS);
        const std::string a = job.d("/a"), b = job.d("/b");
        writeFile(a, "old", kArchiveTime - 100);
        ItemAttrs attrs = fileAttrs(2);
        if (refused)
            attrs.mode = 0xE000 | 0644;
        StreamBuilder s;
        s.preHeader(kGroupStart, 0, a);
        if (!refused)
            s.preHeader(kMember, 0, b);
        s.fileHeader(MakeHeader(a, 3, attrs)).data("new").eof();
        if (refused)
            s.preHeader(kMember, 0, b);
        job.rig.feed(s);
        EXPECT_FALSE(exists(b)) << (refused ? "refused primary" : "member before its primary");
        EXPECT_EQ(readFile(a), refused ? "old" : "new");
    }
}

// The primary does not exist in the destination, so by the option it should not be restored, yet
// the members need a file to link to. It is written as a base file, recorded as skipped, and
// removed when the group ends.
TEST(IndexGroups, RestoreOnlyIfExistsWritesABaseFileAndRemovesIt)
{
    Job job(kOptions, onlyIfExists());
    makeDirs(job.d("/src"));
    writeFile(job.d("/src/old1"), "stale", kArchiveTime - 100);
    writeFile(job.d("/src/old2"), "stale", kArchiveTime - 100);
    StreamBuilder b;
    b.preHeader(kGroupStart, 0, "/src/base").fileHeader(header("/src/base", 5, 4)).data("fresh").eof();
    b.preHeader(kMember, 0, "/src/old1").preHeader(kMember, 0, "/src/missing").preHeader(kMember, 0, "/src/old2");
    job.rig.feed(b);
    // The base file stays until the group ends.
    EXPECT_TRUE(exists(job.d("/src/base")));
    // Fed separately, so that the check above sees the state between the last member and the end
    // of the group. The next file header is what ends it.
    StreamBuilder next;
    // By now old1 is a link to the base file and has the archive time itself, so this item finds
    // nothing older to replace. It is skipped with 0x17000040 and the content stays "fresh".
    next.fileHeader(header("/src/old1", 1)).data("!").eof();
    job.rig.feed(next);

    EXPECT_FALSE(exists(job.d("/src/base")));
    EXPECT_FALSE(exists(job.d("/src/missing")));
    expectOneFile({job.d("/src/old1"), job.d("/src/old2")}, "fresh");
    EXPECT_EQ(job.rig.results(), (std::vector<ResultLine>{skipped(job.d("/src/base"), 0x17000065, "  DATA"),
                                                          ok(job.d("/src/old1")),
                                                          skipped(job.d("/src/missing"), 0x17000065),
                                                          ok(job.d("/src/old2")),
                                                          skipped(job.d("/src/old1"), 0x17000040, "  DATA")}));
}

TEST(IndexGroups, TheBaseFileOfAGroupEndedByTheStreamIsRemovedByItsOwnGroupOnly)
{
    Job job(kOptions, onlyIfExists());
    makeDirs(job.d("/src"));
    writeFile(job.d("/src/old"), "stale", kArchiveTime - 100);
    StreamBuilder b;
    b.preHeader(kGroupStart, 0, "/src/base").fileHeader(header("/src/base", 5, 2)).data("fresh").eof();
    b.preHeader(kMember, 0, "/src/old");
    // A stub group's start ends the open group first: its base file goes
    // with it, and the stub (which exists afterwards) is never taken for it.
    b.preHeader(kStubGroupStart, 0, "/src/stub").fileHeader(header("/src/stub", 4)).data("stub").eof();
    job.rig.feed(b);
    EXPECT_FALSE(exists(job.d("/src/base")));
    EXPECT_EQ(readFile(job.d("/src/old")), "fresh");
    // The stub's name is given a file only after the stub group's data has ended. If the end of
    // the job removed a base file by a name left over from the groups, this file would be lost.
    writeFile(job.d("/src/stub"), "now here", kArchiveTime - 1);
    FsrStreamTestAccess::setLastBufferLength(job.rig.session(), 0);
    job.rig.session().OnMsgRestoreEnd();
    EXPECT_EQ(readFile(job.d("/src/stub")), "now here");
}

TEST(IndexGroups, ValidateOnlyCreatesLinksNorFiles)
{
    Job job(kOptions, validateOnly());
    StreamBuilder b;
    b.preHeader(kGroupStart, 0, "/src/a").fileHeader(header("/src/a", 4, 3)).data("data").eof();
    b.preHeader(kMember, 0, "/src/b").preHeader(kMember, 0, "/src/deep/c");
    b.preHeader(kStubGroupStart, 0, "/src/stub").fileHeader(header("/src/stub", 1)).data("s").eof();
    b.preHeader(kStubCopy, 0, "/src/copy");
    job.rig.feed(b);
    EXPECT_FALSE(exists(job.d("/src")));
    EXPECT_FALSE(exists(job.dest.path() + "/src"));
    const std::vector<ResultLine> lines = job.rig.results();
    // Must be an ASSERT: the checks below index up to lines[4]. The five lines are a, b, deep/c,
    // stub and copy.
    ASSERT_EQ(lines.size(), 5u);
    for (const ResultLine& l : lines)
        EXPECT_EQ(l.status, 5) << l;
    EXPECT_EQ(lines[1], ok(job.d("/src/b")));
    EXPECT_EQ(lines[2], ok(job.d("/src/deep/c")));
    EXPECT_EQ(lines[4], ok(job.d("/src/copy"), " DATA"));
}

TEST(IndexGroups, PhonyAndExchangeHeadersInAGroupAreRestoredUnderThePrimarysName)
{
    ItemAttrs exchange = fileAttrs(2);
    exchange.platformFlags = 0x2000000000000000ULL | 0x4000000000000000ULL | 0x0100000000000000ULL;
    // Neither header's own name may be used: the name from the group's pre-header step wins. The
    // link path that follows is no name for the group either, since this group goes by index and
    // not by job.
    for (const KJFileHeader& h : {header(kPhony, 3, 2), MakeHeader("/src/exchange-name", 3, exchange)}) {
        Job job;
        StreamBuilder b;
        b.preHeader(kGroupStart, 0, "/src/a").fileHeader(h);
        linkPath(b, "/src/elsewhere").data("xyz").eof();
        b.preHeader(kMember, 0, "/src/b");
        b.regularFile("/src/z", "zz", fileAttrs());
        job.rig.feed(b);
        expectOneFile({job.d("/src/a"), job.d("/src/b")}, "xyz");
        EXPECT_EQ(readFile(job.d("/src/z")), "zz") << "the item after the group keeps its data";
        EXPECT_FALSE(exists(job.d("/src/elsewhere")));
        EXPECT_FALSE(exists(job.d("/src/exchange-name")));
        EXPECT_EQ(job.rig.results(),
                  (std::vector<ResultLine>{dataOk(job.d("/src/a")), ok(job.d("/src/b")), dataOk(job.d("/src/z"))}));
    }
}

// ---- stub copies ----

TEST(StubCopies, CopiesAreNewFilesRenamedOverTheirNames)
{
    Job job;
    TempDir outside;
    writeFile(outside.sub("victim"), "outside", kArchiveTime);
    makeDirs(job.d("/src"));
    // A copy that opened its name for writing would follow this link and overwrite the victim
    // outside the destination. Renaming a new file over the name replaces the link itself.
    ASSERT_EQ(0, ::symlink(outside.sub("victim").c_str(), job.d("/src/through-link").c_str()));
    // A file cannot be renamed over a directory, so this copy has to fail, leave the directory in
    // place and take its temporary file away again.
    ASSERT_EQ(0, ::mkdir(job.d("/src/a-directory").c_str(), 0755));
    StreamBuilder b;
    b.preHeader(kStubGroupStart, 0, "/src/stub").fileHeader(header("/src/stub", 9)).data("stub data").eof();
    b.preHeader(kStubCopy, 0, "/src/copy").preHeader(kStubCopy, 0, "/src/through-link");
    b.preHeader(kStubCopy, 0, "/src/a-directory").preHeader(kStubCopy, 0, "/src/new/dir/copy");
    job.rig.feed(b);
    // A copy already linked to the stub is left as it is.
    ASSERT_EQ(0, ::link(job.d("/src/stub").c_str(), job.d("/src/linked").c_str()));
    // Nothing between the two feeds closes the stub group, so it is still open here. The link
    // could only be made after the first feed, when the stub existed.
    StreamBuilder more;
    more.preHeader(kStubCopy, 0, "/src/linked");
    job.rig.feed(more);

    for (const char* copy : {"/src/copy", "/src/through-link", "/src/new/dir/copy"}) {
        const struct stat st = statOf(job.d(copy));
        EXPECT_TRUE(S_ISREG(st.st_mode)) << copy;
        // A stub copy must be a file of its own: sharing the stub's inode would make it a hard
        // link.
        EXPECT_NE(st.st_ino, statOf(job.d("/src/stub")).st_ino) << copy;
        EXPECT_EQ(readFile(job.d(copy)), "stub data") << copy;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << copy;
        EXPECT_EQ(st.st_mtime, static_cast<time_t>(kArchiveTime)) << copy;
    }
    EXPECT_EQ(readFile(outside.sub("victim")), "outside");
    EXPECT_TRUE(S_ISDIR(statOf(job.d("/src/a-directory")).st_mode));
    EXPECT_EQ(statOf(job.d("/src/linked")).st_ino, statOf(job.d("/src/stub")).st_ino);
    // No half copy is left behind.
    for (const char* dir : {"/src", "/src/new/dir"})
        for (const std::string& name : entriesOf(job.d(dir)))
            EXPECT_EQ(name.find(".fsr-copy"), std::string::npos) << name;
    EXPECT_EQ(job.rig.results(),
              (std::vector<ResultLine>{dataOk(job.d("/src/stub")), ok(job.d("/src/copy"), " DATA"),
                                       ok(job.d("/src/through-link"), " DATA"),
                                       failed(job.d("/src/a-directory"), " DATA"),
                                       ok(job.d("/src/new/dir/copy"), " DATA"), ok(job.d("/src/linked"), " DATA")}));
}

TEST(StubCopies, ACopyWithoutAStubGroupFails)
{
    // The item before the copy is a normal file outside any stub group, and its data must not be
    // taken as a source.
    Job job;
    StreamBuilder b;
    b.regularFile("/src/a", "a", fileAttrs()).preHeader(kStubCopy, 0, "/src/copy");
    job.rig.feed(b);
    EXPECT_FALSE(exists(job.d("/src/copy")));
    EXPECT_EQ(job.rig.results(), (std::vector<ResultLine>{dataOk(job.d("/src/a")), failed(job.d("/src/copy"), " DATA")}));
}

// ---- groups by job ----

TEST(JobGroups, TheFirstWritablePathTakesTheDataAndLaterPathsAreLinked)
{
    Job job;
    makeDirs(job.d("/src"));
    writeFile(job.d("/src/newer"), "kept", kArchiveTime + 100);
    const uint32_t hole = 200000;
    StreamBuilder b;
    // The size covers the hole and the four bytes of "tail", 200004 in all. The first path, newer,
    // is skipped for its date, so the next one, a, becomes the group's file and b and deep/c are
    // linked to it.
    b.fileHeader(header(kPhony, hole + 4, 4));
    linkPath(b, "/src/newer");
    linkPath(b, "/src/a");
    linkPath(b, "/src/b");
    linkPath(b, "/src/deep/c");
    // The file starts with a hole: it is part of the group's data too.
    b.hole(hole).data("tail").eof();
    b.regularFile("/src/z", "zz", fileAttrs());
    job.rig.feed(b);

    expectOneFile({job.d("/src/a"), job.d("/src/b"), job.d("/src/deep/c")}, std::string(hole, '\0') + "tail");
    EXPECT_EQ(readFile(job.d("/src/newer")), "kept");
    EXPECT_EQ(readFile(job.d("/src/z")), "zz");
    // The first written path is recorded once, at the group's end of file.
    EXPECT_EQ(job.rig.results(),
              (std::vector<ResultLine>{skipped(job.d("/src/newer"), 0x17000040), ok(job.d("/src/b")),
                                       ok(job.d("/src/deep/c")), dataOk(job.d("/src/a")), dataOk(job.d("/src/z"))}));
    // Succeeded are a, b, deep/c and z. The first path counts once, although it is both created
    // and completed.
    EXPECT_EQ(job.rig.succeeded(), 4u);
    EXPECT_EQ(job.rig.skipped(), 1u);
}

TEST(JobGroups, AnEmptyGroupFileIsRecordedOnceAtItsEnd)
{
    Job job;
    StreamBuilder b;
    b.fileHeader(header(kPhony, 0, 2));
    linkPath(b, "/src/a");
    linkPath(b, "/src/b").eof();
    job.rig.feed(b);
    expectOneFile({job.d("/src/a"), job.d("/src/b")}, "");
    // The later path is linked once the first has taken its name.
    EXPECT_EQ(job.rig.results(), (std::vector<ResultLine>{dataOk(job.d("/src/a")), ok(job.d("/src/b"))}));
}

TEST(JobGroups, AFailedWriteRecordsTheFirstPathFailedOnce)
{
    Job job;
    ObjectScript s;
    // Only the write fails; creating and opening succeed. The log must then show one write, a
    // close and the deletion of the object, and the path must get one failure line, not one for
    // the write and another at the end of file.
    s.writeErr = 0x17000012;
    job.factory->scripts["/src/a"] = s;
    StreamBuilder b;
    b.fileHeader(header(kPhony, 4, 2));
    linkPath(b, "/src/a").data("data").eof();
    job.rig.feed(b);
    EXPECT_EQ(job.factory->log.calls, (std::vector<std::string>{"create:" + job.d("/src/a"), "open", "write:4",
                                                                "close", "delete"}));
    EXPECT_EQ(job.rig.results(), (std::vector<ResultLine>{failed(job.d("/src/a"), "  DATA")}));
    EXPECT_EQ(job.rig.failed(), 1u);
    EXPECT_EQ(job.rig.succeeded(), 0u);
}

TEST(JobGroups, AnAclBeforeTheFirstDataGoesToTheGroupsObject)
{
    Job job;
    // An empty script records the calls without any failure.
    job.factory->scripts["/src/a"] = ObjectScript();
    StreamBuilder b;
    b.fileHeader(header(kPhony, 2, 2));
    linkPath(b, "/src/a");
    // The ACL comes after the path but before any data. The log must show it after "open" and
    // before "write:2", so the group's object has to be open by then; otherwise the ACL would have
    // nowhere to go.
    b.optHeader({1, 2, 3}).data("hi").eof();
    job.rig.feed(b);
    EXPECT_EQ(job.factory->log.calls, (std::vector<std::string>{"create:" + job.d("/src/a"), "open", "acl:3",
                                                                "write:2", "close", "delete"}));
}

TEST(JobGroups, ABadFileEndsTheGroupAndTheNextItemsKeepTheirBytes)
{
    Job job;
    StreamBuilder b;
    // 100 bytes are announced and four arrive, so the bad-file mark ends the group with an
    // incomplete file. State left over from the group would show in the next items, as wrong bytes
    // or a wrong name.
    b.fileHeader(header(kPhony, 100, 2));
    linkPath(b, "/src/a");
    linkPath(b, "/src/b").data("part").badFile();
    b.regularFile("/src/z", "own bytes", fileAttrs());
    // An exchange item ended early leaves nothing behind either.
    ItemAttrs exchange = fileAttrs();
    exchange.platformFlags = 0x2000000000000000ULL | 0x4000000000000000ULL | 0x0100000000000000ULL;
    b.fileHeader(MakeHeader("/src/ex", 10, exchange)).data("ex").badFile();
    b.regularFile("/src/y", "mine", fileAttrs());
    job.rig.feed(b);
    EXPECT_EQ(readFile(job.d("/src/z")), "own bytes");
    EXPECT_EQ(readFile(job.d("/src/y")), "mine");
    // A group's file that did not end whole never took its first name.
    EXPECT_FALSE(exists(job.d("/src/a")));
    EXPECT_FALSE(exists(job.d("/src/ex")));
    // The later path is never linked to a file that did not end whole.
    EXPECT_FALSE(exists(job.d("/src/b")));
    // Both paths of the group fail, each once. The exchange item that ended early is expected to
    // leave no line at all.
    EXPECT_EQ(job.rig.results(), (std::vector<ResultLine>{failed(job.d("/src/a")), failed(job.d("/src/b")),
                                                          dataOk(job.d("/src/z")), dataOk(job.d("/src/y"))}));
}

TEST(JobGroups, AStreamThatEndsInAGroupEndsTheGroup)
{
    Job job;
    StreamBuilder b;
    b.fileHeader(header(kPhony, 100, 2));
    linkPath(b, "/src/a").data("part");
    job.rig.feed(b);
    // Set to 0 before OnMsgRestoreEnd() is called, as in the base file test above, since the job
    // is ended here without a last data buffer.
    FsrStreamTestAccess::setLastBufferLength(job.rig.session(), 0);
    job.rig.session().OnMsgRestoreEnd();
    const std::vector<ResultLine> lines = job.rig.results();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), failed(job.d("/src/a"))), 1);
    EXPECT_EQ(job.rig.failed(), 1u);
    // The end of the job must also let go of the group's object, not only record the failure.
    EXPECT_EQ(FsrStreamTestAccess::currentObject(job.rig.session()), nullptr);
}

TEST(JobGroups, LinkPathsThatAreNotWholeContainedPathsFailOnTheirOwn)
{
    struct Case {
        const char* label;
        // The raw bytes of the record, NUL included. Literals with a NUL inside need an explicit
        // length, or the string would stop there: "/src/early" is 10 bytes, its NUL 1 and
        // "/../../x" 8, which gives 19.
        std::string payload;
        std::string recorded;  // "" : the destination of the path
        // Says which form of the path the failure line shows. Only the path through the link had
        // been turned into a destination path before it failed; the others are recorded as they
        // came.
        bool translated;
    };
    const std::string over(1100, 'o');
    const Case cases[] = {
        {"without a NUL", "/src/nonul", "/src/nonul", false},
        {"bytes after its NUL", std::string("/src/early\0/../../x", 19), "/src/early", false},
        {"longer than a header's name", "/src/" + over + std::string(1, '\0'), "/src/" + over, false},
        {"empty", std::string(1, '\0'), "", false},
        {"climbing out", std::string("/src/../../../../etc/x\0", 23), "/src/../../../../etc/x", false},
        {"through a link the job restored", std::string("/src/door/x\0", 12), "/src/door/x", true},
    };
    for (const Case& k : cases) {
        Job job;
        TempDir outside;
        StreamBuilder b;
        // The job itself restores a link that leads out of the destination, so a later path below
        // /src/door looks harmless by its text and would still land outside.
        b.symlink("/src/door", outside.path());
        b.fileHeader(header(kPhony, 4, 3));
        linkPath(b, "/src/a");
        // The faulty path stands between two good ones, which shows that it neither ends the group
        // nor keeps /src/b from being linked.
        b.raw(PL_FS_OPT_HDR2, k.payload.data(), k.payload.size());
        linkPath(b, "/src/b").data("data").eof();
        job.rig.feed(b);
        // Also checks a link count of 2, so the faulty path did not create a further name
        // somewhere else.
        expectOneFile({job.d("/src/a"), job.d("/src/b")}, "data");
        EXPECT_TRUE(entriesOf(outside.path()).empty()) << k.label;
        const std::string recorded = k.translated ? job.d(k.recorded) : k.recorded;
        EXPECT_EQ(job.rig.results(), (std::vector<ResultLine>{dataOk(job.d("/src/door")), failed(recorded),
                                                              ok(job.d("/src/b")), dataOk(job.d("/src/a"))}))
            << k.label;
    }
}

TEST(JobGroups, APathAfterTheGroupsDataCameNeverGetsPartOfIt)
{
    Job job;
    StreamBuilder b;
    // Four of the eight bytes come before any path and have no file to go to. A file opened for
    // /src/a now would hold only "kept", so both paths must fail rather than receive half the
    // data.
    b.fileHeader(header(kPhony, 8, 2)).data("lost");
    linkPath(b, "/src/a");
    linkPath(b, "/src/b").data("kept").eof();
    job.rig.feed(b);
    EXPECT_FALSE(exists(job.d("/src/a")));
    EXPECT_FALSE(exists(job.d("/src/b")));
    EXPECT_EQ(job.rig.results(), (std::vector<ResultLine>{failed(job.d("/src/a")), failed(job.d("/src/b"))}));
}

TEST(JobGroups, ALaterPathThatCannotBeLinkedFails)
{
    // With unconditional overwrite the date of what is there gives no reason to skip, so the
    // directory has to be met by the link step and recorded as failed, not skipped.
    Job job(kOptions | FSR_OPT_UNCONDITIONAL_OVERWRITE);
    makeDirs(job.d("/src/dir"));
    StreamBuilder b;
    b.fileHeader(header(kPhony, 1, 2));
    linkPath(b, "/src/a");
    linkPath(b, "/src/dir").data("x").eof();
    job.rig.feed(b);
    EXPECT_TRUE(S_ISDIR(statOf(job.d("/src/dir")).st_mode));
    EXPECT_EQ(job.rig.results(), (std::vector<ResultLine>{failed(job.d("/src/dir")), dataOk(job.d("/src/a"))}));
}

TEST(JobGroups, RestoreOnlyIfExistsLinksTheExistingPathsToABaseFileItRemoves)
{
    Job job(kOptions, onlyIfExists());
    makeDirs(job.d("/src"));
    writeFile(job.d("/src/old"), "stale", kArchiveTime - 100);
    StreamBuilder b;
    b.fileHeader(header(kPhony, 5, 3));
    linkPath(b, "/src/base");
    linkPath(b, "/src/old");
    linkPath(b, "/src/missing").data("fresh").eof();
    job.rig.feed(b);
    EXPECT_FALSE(exists(job.d("/src/base")));
    EXPECT_FALSE(exists(job.d("/src/missing")));
    EXPECT_EQ(readFile(job.d("/src/old")), "fresh");
    EXPECT_EQ(statOf(job.d("/src/old")).st_mtime, static_cast<time_t>(kArchiveTime));
    // The base file comes last because its line is written at the group's end of file, after the
    // later paths were handled. It is shown as skipped although its data was written.
    EXPECT_EQ(job.rig.results(), (std::vector<ResultLine>{ok(job.d("/src/old")),
                                                          skipped(job.d("/src/missing"), 0x17000065),
                                                          skipped(job.d("/src/base"), 0x17000065, "  DATA")}));
}

TEST(JobGroups, TheBaseFileIsKnownByTheFileTheGroupWroteNotByWhatItsNameHeld)
{
    Job job(kOptions, onlyIfExists());
    makeDirs(job.d("/src"));
    writeFile(job.d("/src/old"), "stale", kArchiveTime - 100);
    StreamBuilder first;
    first.fileHeader(header(kPhony, 5, 2));
    linkPath(first, "/src/base");
    // No end of file yet: the group stays open with its data written, which leaves a gap to put a
    // foreign file at the base file's name.
    linkPath(first, "/src/old").data("fresh");
    job.rig.feed(first);
    // The group's file has no name until it is whole; another program's
    // file takes the name meanwhile. The commit replaces it as the open
    // would have, and the group then knows its own file by what it wrote,
    // not by what the name held before.
    ASSERT_NE(0, ::access(job.d("/src/base").c_str(), F_OK));
    writeFile(job.d("/src/base"), "someone else's", kArchiveTime);
    StreamBuilder rest;
    rest.eof();
    // The end of file gives the base file its name, links old to it and then removes it. If the
    // group took the foreign file for its own, old would not read "fresh".
    job.rig.feed(rest);
    EXPECT_EQ(readFile(job.d("/src/old")), "fresh");
    EXPECT_FALSE(exists(job.d("/src/base")));
}

TEST(JobGroups, ValidateOnlyCreatesNothing)
{
    Job job(kOptions, validateOnly());
    StreamBuilder b;
    b.fileHeader(header(kPhony, 4, 3));
    linkPath(b, "/src/a");
    linkPath(b, "/src/b");
    linkPath(b, "/src/deep/c").data("data").eof();
    job.rig.feed(b);
    EXPECT_FALSE(exists(job.dest.path() + "/src"));
    const std::vector<ResultLine> lines = job.rig.results();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], ok(job.d("/src/b")));
    EXPECT_EQ(lines[1], ok(job.d("/src/deep/c")));
    // Only the status is checked for the group's first path, whose line comes last, after those of
    // the linked paths.
    EXPECT_EQ(lines[2].status, 5);
}

TEST(JobGroups, LinkPathsOutsideAGroupAreIgnored)
{
    Job job;
    StreamBuilder b;
    // An ordinary name in the header, not kPhony, so no group by job is open. The link path must
    // then create nothing and leave no line, not even a failure.
    b.fileHeader(header("/src/a", 1));
    linkPath(b, "/src/b").data("a").eof();
    job.rig.feed(b);
    EXPECT_FALSE(exists(job.d("/src/b")));
    EXPECT_EQ(readFile(job.d("/src/a")), "a");
    EXPECT_EQ(job.rig.results(), (std::vector<ResultLine>{dataOk(job.d("/src/a"))}));
}
