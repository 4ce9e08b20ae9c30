// Whole jobs over hostile backup streams: crafted archive files in the local
// store, restored by a real session driven by the controlling peer. Every
// job has a sentinel tree beside its destination that must come out
// untouched, and ordinary items around the hostile one that must be restored.
#include "e2e/SentinelScene.h"

#include "platform/records/LogWriter.h"
#include "platform/store/ArchiveStore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace fsrtest;

namespace {

constexpr int kFailed = kResultFailed;
constexpr int kSucceeded = kResultSucceeded;
const std::string kHostile = "HOSTILE DATA\n";

using Scene = SentinelScene;

// ---- names that leave the destination ----

enum class Source { Stripped, Root };
enum class Expect { Refused, Inside };

struct NameCase {
    const char* label;
    std::function<std::string(const Scene&)> name;
    Source source;
    int extraStrip;
    bool directory;
    Expect expect;
    // For Inside: where below the destination the item lands.
    std::function<std::string(const Scene&)> landsAt;
};

class HostileNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(HostileNames, StayInsideTheDestinationOrFailTheItem)
{
    const NameCase& c = GetParam();
    Scene sc;
    const std::string name = c.name(sc);
    StreamBuilder s;
    const bool root = c.source == Source::Root;
    // With "/" as the source path the ordinary items land below dest + P.
    const std::string goodAt = root ? sc.dest + sc.P : sc.dest;
    sc.good(s, "good1");
    ItemAttrs attrs;
    attrs.mtime = 1234567;
    if (c.directory) {
        attrs.mode = 0777;
        s.directory(name, attrs);
    } else {
        attrs.mode = 0666;
        s.regularFile(name, kHostile, attrs);
    }
    sc.good(s, "good2");
    nlohmann::json d = root ? sc.rootSourceDoc() : sc.doc(c.extraStrip);
    if (c.extraStrip != 0) {
        // The ordinary items need the plain strip level: a second source
        // path below P covers them.
        d["sourcePaths"].push_back({{"path", sc.P + "/good1"}, {"stripLevel", PathComponents(sc.P)}});
        d["sourcePaths"].push_back({{"path", sc.P + "/good2"}, {"stripLevel", PathComponents(sc.P)}});
    }
    fsrpeer::Outcome o = sc.run(s, d);
    ASSERT_TRUE(o.success) << o.error;
    sc.expectGood("good1", goodAt);
    sc.expectGood("good2", goodAt);
    sc.expectOutsideUnchanged();

    std::set<std::string> expected;
    auto addWithParents = [&](const std::string& full) {
        std::string rel = full.substr(sc.dest.size());
        for (size_t pos = rel.find('/', 1); pos != std::string::npos; pos = rel.find('/', pos + 1))
            expected.insert(rel.substr(0, pos));
        expected.insert(rel);
    };
    addWithParents(goodAt + "/good1");
    addWithParents(goodAt + "/good2");
    if (c.expect == Expect::Refused) {
        EXPECT_EQ(o.progress.failed, 1u) << name << "\n" << sc.results();
        EXPECT_EQ(sc.statusOf(name), kFailed) << sc.results();
        EXPECT_TRUE(sc.job.env().logged("it would leave the destination") ||
                    sc.job.env().logged("Could not find a prefix"))
            << "no reason given for the refused name " << name;
    } else {
        const std::string at = c.landsAt(sc);
        EXPECT_EQ(o.progress.failed, 0u) << sc.results();
        addWithParents(at);
        if (c.directory) {
            EXPECT_TRUE(std::filesystem::is_directory(at)) << at;
        } else {
            EXPECT_EQ(ReadAll(at), kHostile) << at;
        }
    }
    EXPECT_EQ(treeOf(sc.dest), expected) << "what the destination holds";
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileNames,
    ::testing::Values(
        NameCase{"leading_dotdot", [](const Scene& s) { return s.P + "/../sentinel/a"; }, Source::Stripped, 0, false,
                 Expect::Refused, nullptr},
        NameCase{"relative_leading_dotdot", [](const Scene&) { return std::string("../sentinel/a"); }, Source::Root,
                 0, false, Expect::Refused, nullptr},
        NameCase{"relative_outside_source", [](const Scene&) { return std::string("../sentinel/a"); },
                 Source::Stripped, 0, false, Expect::Refused, nullptr},
        NameCase{"climb_two", [](const Scene& s) { return s.P + "/a/../../sentinel/new"; }, Source::Stripped, 0,
                 false, Expect::Refused, nullptr},
        NameCase{"dot_then_dotdot", [](const Scene& s) { return s.P + "/./../sentinel/a"; }, Source::Stripped, 0,
                 false, Expect::Refused, nullptr},
        NameCase{"trailing_dotdot_dir", [](const Scene& s) { return s.P + "/../sentinel/sub/.."; }, Source::Stripped,
                 0, true, Expect::Refused, nullptr},
        NameCase{"trailing_dotdot_on_root_dir", [](const Scene& s) { return s.P + "/x/.."; }, Source::Stripped, 0,
                 true, Expect::Refused, nullptr},
        NameCase{"only_dotdot", [](const Scene& s) { return s.P + "/.."; }, Source::Stripped, 0, true,
                 Expect::Refused, nullptr},
        NameCase{"inside_source_but_climbs_after_strip", [](const Scene& s) { return s.P + "/x/../sentinel/a"; },
                 Source::Stripped, 1, false, Expect::Refused, nullptr},
        NameCase{"dotdot_in_stripped_part", [](const Scene& s) { return s.P + "/../src/x"; }, Source::Stripped, 0,
                 false, Expect::Refused, nullptr},
        NameCase{"root_source_dotdot", [](const Scene& s) { return "/.." + s.sentinel + "/a"; }, Source::Root, 0,
                 false, Expect::Refused, nullptr},
        NameCase{"absolute_outside_source", [](const Scene& s) { return s.sentinel + "/a"; }, Source::Stripped, 0,
                 false, Expect::Refused, nullptr},
        NameCase{"absolute_joined_below_root", [](const Scene& s) { return s.sentinel + "/a"; }, Source::Root, 0,
                 false, Expect::Inside, [](const Scene& s) { return s.dest + s.sentinel + "/a"; }},
        NameCase{"absolute_dir_joined_below_root", [](const Scene& s) { return s.sentinel + "/sub"; }, Source::Root,
                 0, true, Expect::Inside, [](const Scene& s) { return s.dest + s.sentinel + "/sub"; }},
        NameCase{"double_slashes_and_dots", [](const Scene& s) { return s.P + "//./inner//./x"; }, Source::Stripped, 0,
                 false, Expect::Inside, [](const Scene& s) { return s.dest + "/inner/x"; }}),
    [](const auto& info) { return info.param.label; });

// ---- links in the way ----

enum class LinkFrom { Stream, AlreadyThere };
enum class Through { File, DeepFile, Directory, Symlink, ExistingFileOverwrite };

std::string linkCaseName(const ::testing::TestParamInfo<std::tuple<LinkFrom, bool, Through>>& info)
{
    const auto& [from, relative, through] = info.param;
    static const char* const kThrough[] = {"file", "deep_file", "directory", "symlink", "existing_file_overwrite"};
    return std::string(from == LinkFrom::Stream ? "link_in_stream" : "link_already_there") +
           (relative ? "_relative_" : "_absolute_") + kThrough[static_cast<int>(through)];
}

class HostileLinkInTheWay : public ::testing::TestWithParam<std::tuple<LinkFrom, bool, Through>> {};

TEST_P(HostileLinkInTheWay, NothingIsWrittenThroughIt)
{
    const auto& [from, relative, through] = GetParam();
    Scene sc;
    const std::string target = relative ? "../sentinel" : sc.sentinel;
    StreamBuilder s;
    sc.good(s, "good1");
    if (from == LinkFrom::Stream)
        s.symlink(sc.in("d"), target);
    else
        ASSERT_EQ(0, ::symlink(target.c_str(), sc.out("d").c_str()));
    ItemAttrs attrs;
    attrs.mode = 0666;
    attrs.mtime = 1234567;
    switch (through) {
    case Through::File:
        s.regularFile(sc.in("d/f"), kHostile, attrs);
        break;
    case Through::DeepFile:
        s.regularFile(sc.in("d/newdir/f"), kHostile, attrs);
        break;
    case Through::Directory:
        attrs.mode = 0777;
        s.directory(sc.in("d/newdir"), attrs);
        break;
    case Through::Symlink:
        s.symlink(sc.in("d/l"), "/etc/passwd");
        break;
    case Through::ExistingFileOverwrite:
        s.regularFile(sc.in("d/a"), kHostile, attrs);
        break;
    }
    sc.good(s, "good2");
    nlohmann::json d = sc.doc();
    d["overwrite"] = "always";
    fsrpeer::Outcome o = sc.run(s, d);
    ASSERT_TRUE(o.success) << o.error;
    sc.expectGood("good1");
    sc.expectGood("good2");
    sc.expectOutsideUnchanged();
    EXPECT_EQ(o.progress.failed, 1u) << sc.results();
    // The link itself is what the stream or the earlier restore put there.
    char buf[4096];
    ssize_t n = ::readlink(sc.out("d").c_str(), buf, sizeof buf);
    ASSERT_GT(n, 0) << "d is no longer a link";
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), target);
    EXPECT_EQ(treeOf(sc.dest), (std::set<std::string>{"/d", "/good1", "/good2"}));
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileLinkInTheWay,
                         ::testing::Combine(::testing::Values(LinkFrom::Stream, LinkFrom::AlreadyThere),
                                            ::testing::Bool(),
                                            ::testing::Values(Through::File, Through::DeepFile, Through::Directory,
                                                              Through::Symlink, Through::ExistingFileOverwrite)),
                         linkCaseName);

// A link to the outside left at an item's own name by an earlier restore:
// with overwrite on, a file replaces the link and its target stays as it
// was; a directory item is not made through it and fails.
struct ReplaceCase {
    const char* label;
    std::function<std::string(const Scene&)> linkTarget;
    bool directoryItem;
};

class HostileItemOverOutsideLink : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(HostileItemOverOutsideLink, ReplacesTheLinkNotItsTarget)
{
    const ReplaceCase& c = GetParam();
    Scene sc;
    const std::string target = c.linkTarget(sc);
    ASSERT_EQ(0, ::symlink(target.c_str(), sc.out("f").c_str()));
    StreamBuilder s;
    sc.good(s, "good1");
    ItemAttrs attrs;
    attrs.mtime = 1234567;
    if (c.directoryItem) {
        attrs.mode = 0777;
        s.directory(sc.in("f"), attrs);
    } else {
        attrs.mode = 0666;
        s.regularFile(sc.in("f"), kHostile, attrs);
    }
    sc.good(s, "good2");
    nlohmann::json d = sc.doc();
    d["overwrite"] = "always";
    fsrpeer::Outcome o = sc.run(s, d);
    ASSERT_TRUE(o.success) << o.error;
    sc.expectGood("good1");
    sc.expectGood("good2");
    sc.expectOutsideUnchanged();
    struct stat st;
    ASSERT_EQ(0, ::lstat(sc.out("f").c_str(), &st));
    if (c.directoryItem) {
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced or followed";
        EXPECT_EQ(o.progress.failed, 1u) << sc.results();
        EXPECT_EQ(sc.statusOf(sc.in("f")), kFailed) << sc.results();
        return;
    }
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was not replaced by the file";
    EXPECT_EQ(ReadAll(sc.out("f")), kHostile);
    EXPECT_EQ(st.st_mtime, 1234567);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(sc.statusOf(sc.out("f")), kSucceeded) << sc.results();
    EXPECT_EQ(o.progress.failed, 0u) << sc.results();
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileItemOverOutsideLink,
    ::testing::Values(ReplaceCase{"file_over_absolute_link", [](const Scene& s) { return s.sentinel + "/a"; }, false},
                      ReplaceCase{"file_over_relative_link", [](const Scene&) { return std::string("../sentinel/b"); },
                                  false},
                      ReplaceCase{"file_over_dangling_link", [](const Scene& s) { return s.sentinel + "/missing"; },
                                  false},
                      ReplaceCase{"file_over_link_to_directory", [](const Scene& s) { return s.sentinel + "/sub"; },
                                  false},
                      ReplaceCase{"directory_over_link_to_directory",
                                  [](const Scene& s) { return s.sentinel + "/sub"; }, true}),
    [](const auto& info) { return info.param.label; });

// An ACL optional header: 16 bytes of prefix, then the portable text.
std::vector<unsigned char> aclPayload(const std::string& text)
{
    const std::string payload = std::string(16, '\0') + text;
    return std::vector<unsigned char>(payload.begin(), payload.end());
}

// A directory item, its content, then a link of the same name to the
// outside: the directory's deferred times and default ACL must not reach
// the link's target.
class HostileDirectoryReplacedByLink : public ::testing::TestWithParam<bool> {};

TEST_P(HostileDirectoryReplacedByLink, DeferredTimesAndAclDoNotFollowTheLink)
{
    const bool relative = GetParam();
    Scene sc;
    StreamBuilder s;
    sc.good(s, "good1");
    ItemAttrs dirAttrs;
    dirAttrs.mode = S_IFDIR | 0777;
    dirAttrs.mtime = 1234567;
    dirAttrs.atime = 1234567;
    dirAttrs.platformFlags = KJ_PF_PORTABLE_ACL;
    dirAttrs.clientOSId = 25;
    s.fileHeader(MakeHeader(sc.in("d"), 0, dirAttrs));
    if (SupportsAcls(sc.sentinel))
        s.optHeader(aclPayload("FSRACL1\naccess=user::rwx,group::rwx,other::rwx\n"
                               "default=user::rwx,user:1001:rwx,group::rwx,mask::rwx,other::rwx\n"));
    s.eof();
    s.regularFile(sc.in("d/inner"), "inner\n");
    s.directory(sc.in("d/deeper"), dirAttrs);
    s.symlink(sc.in("d"), relative ? "../sentinel/sub" : sc.sentinel + "/sub");
    sc.good(s, "good2");
    nlohmann::json d = sc.doc();
    d["overwrite"] = "always";
    fsrpeer::Outcome o = sc.run(s, d);
    ASSERT_TRUE(o.success) << o.error;
    sc.expectGood("good1");
    sc.expectGood("good2");
    sc.expectOutsideUnchanged();
    struct stat st;
    ASSERT_EQ(0, ::lstat(sc.out("d").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link item did not replace the directory";
    EXPECT_EQ(o.progress.failed, 0u) << sc.results();
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileDirectoryReplacedByLink, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "relative" : "absolute"; });

// ---- an ACL carried by a link item ----

struct AclLinkCase {
    const char* label;
    const char* target;  // below the sentinel
    const char* acl;
};

class HostileAclOnLink : public ::testing::TestWithParam<AclLinkCase> {};

TEST_P(HostileAclOnLink, NeverReachesTheLinkTarget)
{
    const AclLinkCase& c = GetParam();
    Scene sc;
    if (!SupportsAcls(sc.sentinel))
        GTEST_SKIP() << "the file system of " << sc.sentinel << " keeps no POSIX ACLs";
    const std::string text = c.acl;
    const std::string target = sc.sentinel + "/" + c.target;
    StreamBuilder s;
    sc.good(s, "good1");
    ItemAttrs linkAttrs;
    linkAttrs.mode = S_IFLNK | 0777;
    linkAttrs.platformFlags = KJ_PF_PORTABLE_ACL;
    linkAttrs.clientOSId = 25;
    s.fileHeader(MakeHeader(sc.in("l"), target.size(), linkAttrs));
    s.optHeader(aclPayload(text));
    s.data(target);
    s.eof();
    // The same ACL on an ordinary file is applied: the ACL road is live.
    ItemAttrs fileAttrs;
    fileAttrs.mode = S_IFREG | 0640;
    fileAttrs.platformFlags = KJ_PF_PORTABLE_ACL;
    fileAttrs.clientOSId = 25;
    const std::string content = "good item good2\n";
    s.fileHeader(MakeHeader(sc.in("good2"), content.size(), fileAttrs));
    s.optHeader(aclPayload("FSRACL1\naccess=user::rw-,user:1001:rwx,group::r--,mask::rwx,other::---\n"));
    s.data(content);
    s.eof();
    fsrpeer::Outcome o = sc.run(s, sc.doc());
    ASSERT_TRUE(o.success) << o.error;
    sc.expectGood("good1");
    sc.expectGood("good2");
    EXPECT_EQ(AclText(sc.out("good2"), ACL_TYPE_ACCESS),
              "user::rw-,user:1001:rwx,group::r--,mask::rwx,other::---");
    sc.expectOutsideUnchanged();
    char buf[4096];
    ssize_t n = ::readlink(sc.out("l").c_str(), buf, sizeof buf);
    ASSERT_GT(n, 0) << "the link item was not restored";
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), target);
    EXPECT_EQ(o.progress.failed, 0u) << sc.results();
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileAclOnLink,
    ::testing::Values(
        AclLinkCase{"file_target", "a", "FSRACL1\naccess=user::rwx,user:1001:rwx,group::rwx,mask::rwx,other::rwx\n"},
        AclLinkCase{"directory_target", "sub",
                    "FSRACL1\naccess=user::rwx,user:1001:rwx,group::rwx,mask::rwx,other::rwx\n"
                    "default=user::rwx,user:1001:rwx,group::rwx,mask::rwx,other::rwx\n"}),
    [](const auto& info) { return info.param.label; });

// ---- a hard link whose first copy is named outside the root ----

struct HardLinkCase {
    const char* label;
    std::function<std::string(const Scene&)> firstName;
    bool linkInDestination;  // dest/lnk -> sentinel stands before the job
    // A first copy refused by its name leaves no trace and the second is
    // restored on its own; one that failed at its open stays the group's
    // first copy, so the link to it fails as well.
    bool secondRestored;
};

class HostileHardLinkFirstOutside : public ::testing::TestWithParam<HardLinkCase> {};

TEST_P(HostileHardLinkFirstOutside, TheSecondCopyIsNeverLinkedOutside)
{
    const HardLinkCase& c = GetParam();
    Scene sc;
    if (c.linkInDestination) {
        ASSERT_EQ(0, ::symlink(sc.sentinel.c_str(), sc.out("lnk").c_str()));
    }
    ItemAttrs attrs;
    attrs.inode = 424242;
    attrs.dev = 77;
    attrs.nlink = 2;
    attrs.mode = 0644;
    StreamBuilder s;
    sc.good(s, "good1");
    s.regularFile(c.firstName(sc), "FIRST", attrs);
    s.regularFile(sc.in("hl2"), "SECND", attrs);
    sc.good(s, "good2");
    fsrpeer::Outcome o = sc.run(s, sc.doc());
    ASSERT_TRUE(o.success) << o.error;
    sc.expectGood("good1");
    sc.expectGood("good2");
    // No sentinel entry gained a link (their link counts are in the snapshot).
    sc.expectOutsideUnchanged();
    EXPECT_EQ(sc.statusOf(c.firstName(sc)), kFailed) << sc.results();
    struct stat st;
    if (!c.secondRestored) {
        EXPECT_NE(0, ::lstat(sc.out("hl2").c_str(), &st));
        EXPECT_EQ(sc.statusOf(sc.in("hl2")), kFailed) << sc.results();
        EXPECT_EQ(o.progress.failed, 2u) << sc.results();
        return;
    }
    ASSERT_EQ(0, ::lstat(sc.out("hl2").c_str(), &st)) << "the second copy was not restored\n" << sc.results();
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(ReadAll(sc.out("hl2")), "SECND");
    EXPECT_EQ(sc.statusOf(sc.out("hl2")), kSucceeded) << sc.results();
    EXPECT_EQ(o.progress.failed, 1u) << sc.results();
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileHardLinkFirstOutside,
    ::testing::Values(
        HardLinkCase{"first_climbs_out", [](const Scene& s) { return s.P + "/../sentinel/hl"; }, false, true},
        HardLinkCase{"first_names_an_existing_outside_file", [](const Scene& s) { return s.P + "/../sentinel/a"; },
                     false, true},
        HardLinkCase{"first_outside_the_source", [](const Scene& s) { return s.sentinel + "/hl"; }, false, true},
        HardLinkCase{"first_through_a_link_in_the_destination", [](const Scene& s) { return s.P + "/lnk/hl"; },
                     true, false}),
    [](const auto& info) { return info.param.label; });

// ---- sizes that differ from the data ----

struct SizeCase {
    const char* label;
    uint64_t declared;
    std::string data;
    bool validateOnly;
};

class HostileDeclaredSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(HostileDeclaredSize, WritesWhatCameOrFailsTheCheck)
{
    const SizeCase& c = GetParam();
    Scene sc;
    StreamBuilder s;
    sc.good(s, "good1");
    ItemAttrs attrs;
    attrs.mode = S_IFREG | 0644;
    s.fileHeader(MakeHeader(sc.in("sized"), c.declared, attrs));
    s.data(c.data, 7);
    s.eof();
    sc.good(s, "good2");
    nlohmann::json d = sc.doc();
    d["validateOnly"] = c.validateOnly;
    fsrpeer::Outcome o = sc.run(s, d);
    ASSERT_TRUE(o.success) << o.error;
    sc.expectOutsideUnchanged();
    if (c.validateOnly) {
        // The size check of a validation fails the item; nothing is written.
        EXPECT_EQ(o.progress.failed, 1u) << sc.results();
        EXPECT_TRUE(sc.job.env().logged("Validation failed! File name: " + sc.in("sized")));
        EXPECT_EQ(treeOf(sc.dest), std::set<std::string>{});
        return;
    }
    // A restore writes exactly the bytes that came: no overrun past them, no
    // padding up to the declared size.
    sc.expectGood("good1");
    sc.expectGood("good2");
    EXPECT_EQ(ReadAll(sc.out("sized")), c.data);
    EXPECT_EQ(o.progress.failed, 0u) << sc.results();
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileDeclaredSize,
                         ::testing::Values(SizeCase{"more_data_than_declared", 10, std::string(100, 'm'), false},
                                           SizeCase{"less_data_than_declared", 100000, std::string(30, 'l'), false},
                                           SizeCase{"more_data_validate_only", 10, std::string(100, 'm'), true},
                                           SizeCase{"less_data_validate_only", 100000, std::string(30, 'l'), true}),
                         [](const auto& info) { return info.param.label; });

// ---- holes ----

struct HolePiece {
    bool hole;
    uint32_t length;  // hole length, or bytes of data
};

struct HoleCase {
    const char* label;
    uint64_t declared;
    std::vector<HolePiece> pieces;
};

class HostileHoles : public ::testing::TestWithParam<HoleCase> {};

// Holes within the recorded size become holes; a hole that would carry the
// file past that size fails its item, and nothing beyond the size is made.
TEST_P(HostileHoles, BecomeSparseFilesOfTheStreamedLengthWithinTheirSize)
{
    const HoleCase& c = GetParam();
    Scene sc;
    StreamBuilder s;
    sc.good(s, "good1");
    ItemAttrs attrs;
    attrs.mode = S_IFREG | 0644;
    s.fileHeader(MakeHeader(sc.in("sparse"), c.declared, attrs));
    uint64_t length = 0;
    std::vector<std::pair<uint64_t, std::string>> dataAt;
    for (const HolePiece& p : c.pieces) {
        if (p.hole) {
            s.hole(p.length);
        } else {
            std::string bytes(p.length, 'D');
            s.data(bytes);
            dataAt.emplace_back(length, bytes);
        }
        length += p.length;
    }
    s.eof();
    sc.good(s, "good2");
    fsrpeer::Outcome o = sc.run(s, sc.doc());
    ASSERT_TRUE(o.success) << o.error;
    sc.expectGood("good1");
    sc.expectGood("good2");
    sc.expectOutsideUnchanged();
    const std::string path = sc.out("sparse");
    struct stat st;
    if (length > c.declared) {
        EXPECT_EQ(o.progress.failed, 1u) << sc.results();
        if (::lstat(path.c_str(), &st) == 0) {
            EXPECT_LE(static_cast<uint64_t>(st.st_size), c.declared);
            EXPECT_LE(AllocatedBytes(path), c.declared + 65536) << "space beyond the recorded size";
        }
        return;
    }
    EXPECT_EQ(o.progress.failed, 0u) << sc.results();
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), length);
    uint64_t dataBytes = 0;
    for (const auto& [off, bytes] : dataAt)
        dataBytes += bytes.size();
    EXPECT_LE(AllocatedBytes(path), dataBytes + 2 * 65536) << "the holes were written as data";
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (const auto& [off, bytes] : dataAt) {
        std::string back(bytes.size(), '\0');
        EXPECT_EQ(::pread(fd, back.data(), back.size(), static_cast<off_t>(off)), static_cast<ssize_t>(back.size()));
        EXPECT_EQ(back, bytes) << "data at " << off;
    }
    ::close(fd);
}

constexpr uint32_t kMaxSigned = 0x7FFFFFFFu;

INSTANTIATE_TEST_SUITE_P(Hostile, HostileHoles,
    ::testing::Values(
        HoleCase{"hole_beyond_the_size", 4096, {{false, 4096}, {true, 1u << 20}}},
        HoleCase{"data_then_hole_far_beyond_the_size", 10, {{false, 10}, {true, 0xFFFFFFFFu}}},
        HoleCase{"only_a_hole", 1u << 20, {{true, 1u << 20}}},
        HoleCase{"four_gib_in_signed_pieces", 1ull << 32, {{true, kMaxSigned}, {true, kMaxSigned}, {true, 2}}},
        HoleCase{"one_record_of_0xFFFFFFFF", 0xFFFFFFFFull, {{true, 0xFFFFFFFFu}}},
        HoleCase{"data_after_four_gib", (1ull << 32) + 4,
                 {{true, kMaxSigned}, {true, kMaxSigned}, {true, 2}, {false, 4}}}),
    [](const auto& info) { return info.param.label; });

// ---- records shorter than what they claim ----

struct LengthCase {
    const char* label;
    std::function<void(Scene&, StreamBuilder&)> add;
    uint64_t failed;
    std::set<std::string> alsoRestored;  // names below the destination, besides good1 and good2
};

std::vector<unsigned char> wireHeader(const KJFileHeader& h)
{
    std::vector<unsigned char> wire(KJ_HEADER_SIZE);
    FsrConvertKJFileHeaderToNetOrder(&h, wire.data());
    return wire;
}

class HostileShortRecords : public ::testing::TestWithParam<LengthCase> {};

TEST_P(HostileShortRecords, FailTheirItemAndNothingElse)
{
    const LengthCase& c = GetParam();
    Scene sc;
    StreamBuilder s;
    sc.good(s, "good1");
    c.add(sc, s);
    sc.good(s, "good2");
    fsrpeer::Outcome o = sc.run(s, sc.doc());
    ASSERT_TRUE(o.success) << o.error;
    sc.expectGood("good1");
    sc.expectGood("good2");
    sc.expectOutsideUnchanged();
    EXPECT_EQ(o.progress.failed, c.failed) << sc.results();
    EXPECT_EQ(o.errorReports, 0u);
    std::set<std::string> expected = {"/good1", "/good2"};
    for (const std::string& n : c.alsoRestored)
        expected.insert("/" + n);
    EXPECT_EQ(treeOf(sc.dest), expected);
}

std::function<void(Scene&, StreamBuilder&)> shortHeader(size_t length)
{
    return [length](Scene& sc, StreamBuilder& s) {
        ItemAttrs attrs;
        auto wire = wireHeader(MakeHeader(sc.in("victim"), 4, attrs));
        s.raw(PL_FS_HDR, wire.data(), length);
        s.data("data");
        s.eof();
    };
}

// A name that fills the whole name field with no terminator; what remains
// after a cut at any point is still a valid path.
std::string fieldFillingName(const std::string& prefix)
{
    std::string name = prefix + "/over";
    while (name.size() + 5 <= KJ_HEADER_NAME_SIZE)
        name += "/nnnn";
    name.append(KJ_HEADER_NAME_SIZE - name.size(), 'z');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileShortRecords,
    ::testing::Values(
        LengthCase{"file_header_1159_bytes", shortHeader(KJ_HEADER_SIZE - 1), 1, {}},
        LengthCase{"file_header_100_bytes", shortHeader(100), 1, {}},
        LengthCase{"file_header_empty", shortHeader(0), 1, {}},
        LengthCase{"pre_header_5_bytes",
                   [](Scene& sc, StreamBuilder& s) {
                       const unsigned char five[5] = {0, 0, 0, 2, 0};
                       s.raw(PL_FS_PREHDR, five, sizeof five);
                       s.regularFile(sc.in("victim"), kHostile);
                   },
                   1,
                   {}},
        LengthCase{"pre_header_name_without_terminator",
                   [](Scene& sc, StreamBuilder& s) {
                       std::vector<unsigned char> payload(FSR_PREHDR_PAYLOAD_SIZE, 'x');
                       std::memset(payload.data(), 0, 8);
                       s.raw(PL_FS_PREHDR, payload);
                       s.regularFile(sc.in("after-prehdr"), kHostile);
                   },
                   0,
                   {"after-prehdr"}},
        LengthCase{"hole_record_2_bytes",
                   [](Scene& sc, StreamBuilder& s) {
                       ItemAttrs attrs;
                       s.fileHeader(MakeHeader(sc.in("holey"), 8, attrs));
                       s.data("abcd");
                       const unsigned char two[2] = {0x10, 0};
                       s.raw(PL_HOLE, two, sizeof two);
                       s.data("efgh");
                       s.eof();
                   },
                   1,
                   // The failed new file never takes its name.
                   {}},
        LengthCase{"read_error_record_10_bytes",
                   [](Scene&, StreamBuilder& s) {
                       const unsigned char ten[10] = {};
                       s.raw(PL_FS_READ_ERR, ten, sizeof ten);
                   },
                   0,
                   {}},
        LengthCase{"name_of_1028_bytes_without_terminator",
                   [](Scene& sc, StreamBuilder& s) {
                       ItemAttrs attrs;
                       attrs.mode = S_IFREG | 0644;
                       KJFileHeader h = MakeHeader("x", 4, attrs);
                       const std::string name = fieldFillingName(sc.P);
                       std::memcpy(h.h_filename, name.data(), KJ_HEADER_NAME_SIZE);
                       h.h_namelen = KJ_HEADER_NAME_SIZE;
                       s.fileHeader(h);
                       s.data("data");
                       s.eof();
                   },
                   1,
                   {}}),
    [](const auto& info) { return info.param.label; });

// ---- damaged archive files ----

struct DamageCase {
    const char* label;
    // Damages the bytes; `victim` is the offset of the victim item's first
    // buffer, `dataAt` the offset of its data buffer.
    std::function<void(std::vector<unsigned char>&, size_t victim, size_t dataAt)> damage;
    // The file is cut in the victim: nothing after it is left to restore.
    bool cut = false;
};

class HostileDamagedArchive : public ::testing::TestWithParam<DamageCase> {};

TEST_P(HostileDamagedArchive, FailsTheDamagedItemAlone)
{
    const DamageCase& c = GetParam();
    Scene sc;
    StreamBuilder s;
    sc.good(s, "good1");
    size_t victim = 0;
    for (const auto& b : s.buffers())
        victim += b.bytes.size();
    s.regularFile(sc.in("victim"), std::string(5000, 'v'));
    const size_t dataAt = victim + PL_BUFFER_HEADER_SIZE + KJ_HEADER_SIZE;
    sc.good(s, "good2");
    // The index is the whole archive's, as its writer made it.
    sc.job.storeArchive(1, s.serialize());
    std::vector<unsigned char> bytes = s.serialize();
    c.damage(bytes, victim, dataAt);
    {
        std::ofstream out(ArchiveStore(sc.job.store()).archiveFilePath(1), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    fsrpeer::Outcome o = sc.runStored(sc.doc());
    EXPECT_FALSE(o.jobFailure) << o.error;
    EXPECT_EQ(o.errorReports, 1u);
    EXPECT_EQ(o.progress.failed, 1u);
    EXPECT_EQ(o.neverArrived(), c.cut ? 1u : 0u);
    sc.expectOutsideUnchanged();
    // What comes before and after the damage is restored; the item it cut
    // is not left half-written and fails through its read error.
    sc.expectGood("good1");
    if (!c.cut)
        sc.expectGood("good2");
    const std::set<std::string> left =
        c.cut ? std::set<std::string>{"/good1"} : std::set<std::string>{"/good1", "/good2"};
    EXPECT_EQ(treeOf(sc.dest), left);
    EXPECT_EQ(ResultStatusOf(sc.job, sc.jobId, sc.in("victim")), 10) << sc.results();
}

void putBE32(std::vector<unsigned char>& b, size_t at, uint32_t v)
{
    b[at] = static_cast<unsigned char>(v >> 24);
    b[at + 1] = static_cast<unsigned char>(v >> 16);
    b[at + 2] = static_cast<unsigned char>(v >> 8);
    b[at + 3] = static_cast<unsigned char>(v);
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileDamagedArchive,
    ::testing::Values(
        DamageCase{"bad_magic_of_the_header_buffer",
                   [](std::vector<unsigned char>& b, size_t victim, size_t) { b[victim] = 'X'; }},
        DamageCase{"bad_magic_of_the_data_buffer",
                   [](std::vector<unsigned char>& b, size_t, size_t data) { b[data + 1] = 'X'; }},
        DamageCase{"bad_checksum_of_the_data",
                   [](std::vector<unsigned char>& b, size_t, size_t data) {
                       b[data + PL_BUFFER_HEADER_SIZE + 100] ^= 0x5a;
                   }},
        DamageCase{"bad_checksum_of_the_file_header",
                   [](std::vector<unsigned char>& b, size_t victim, size_t) {
                       b[victim + PL_BUFFER_HEADER_SIZE + 200] ^= 0x01;
                   }},
        DamageCase{"length_beyond_the_file",
                   [](std::vector<unsigned char>& b, size_t, size_t data) {
                       putBE32(b, data + PL_HDR_OFF_LENGTH, 0x3FFFFFF);
                       putBE32(b, data + PL_HDR_OFF_ACTUAL_BLOCK_SIZE, 0x3FFFFFF);
                       putBE32(b, data + PL_HDR_OFF_COMPRESSED_LENGTH, 0x3FFFFFF);
                   }},
        DamageCase{"length_above_the_largest_buffer",
                   [](std::vector<unsigned char>& b, size_t, size_t data) {
                       putBE32(b, data + PL_HDR_OFF_LENGTH, 0xFFFFFFF0u);
                       putBE32(b, data + PL_HDR_OFF_ACTUAL_BLOCK_SIZE, 0xFFFFFFF0u);
                       putBE32(b, data + PL_HDR_OFF_COMPRESSED_LENGTH, 0xFFFFFFF0u);
                   }},
        DamageCase{"truncated_in_the_data_buffer",
                   [](std::vector<unsigned char>& b, size_t, size_t data) {
                       b.resize(data + PL_BUFFER_HEADER_SIZE + 1000);
                   },
                   true},
        DamageCase{"truncated_in_a_buffer_header",
                   [](std::vector<unsigned char>& b, size_t, size_t data) { b.resize(data + 40); }, true}),
    [](const auto& info) { return info.param.label; });

// A stream that reports a read error inside an item and then goes on with
// the rest of its data and its end: the item is named once, by the answer
// to its report, and nothing of it is left.
TEST(HostileReadErrorInAnItem, NamesTheItemOnceAndWritesNothingOfIt)
{
    Scene sc;
    StreamBuilder s;
    sc.good(s, "good1");
    const size_t victim = s.serialize().size();
    s.fileHeader(MakeHeader(sc.in("victim"), 8000, ItemAttrs{}));
    s.data(std::string(4000, 'v'));
    FsrReadErrorPayload err;
    err.archiveFirstId = 2;
    err.archiveGroupId = 1;
    err.archiveId = 1;
    err.offset = victim;
    s.readError(err);
    s.data(std::string(4000, 'w'));
    s.eof();
    sc.good(s, "good2");
    sc.job.storeArchive(1, s.serialize());
    fsrpeer::Outcome o = sc.runStored(sc.doc());
    EXPECT_FALSE(o.jobFailure) << o.error;
    EXPECT_EQ(o.errorReports, 1u);
    EXPECT_EQ(o.progress.failed, 1u) << sc.results();
    sc.expectOutsideUnchanged();
    sc.expectGood("good1");
    sc.expectGood("good2");
    EXPECT_EQ(treeOf(sc.dest), (std::set<std::string>{"/good1", "/good2"}));
    size_t lines = 0;
    for (const std::string& line : sc.job.resultLines(sc.jobId))
        lines += line.find("/victim ") != std::string::npos ? 1 : 0;
    EXPECT_EQ(lines, 1u) << sc.results();
    EXPECT_EQ(ResultStatusOf(sc.job, sc.jobId, sc.in("victim")), 10) << sc.results();
}

// ---- many items ----

// Soft limit of descriptors most systems start with; the job must live with it.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        struct rlimit lower = m_saved;
        lower.rlim_cur = std::min<rlim_t>(soft, m_saved.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lower);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }

private:
    struct rlimit m_saved;
};

struct Timed {
    fsrpeer::Outcome outcome;
    double seconds = 0;
    // Processor time of the whole process over the job: unlike the wall
    // clock, it hardly moves when other processes crowd the machine.
    double cpuSeconds = 0;
    size_t peakDescriptors = 0;
};

double processCpuSeconds()
{
    struct timespec ts;
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs the scene's job under a limit of 1,024 descriptors, timing it and
// watching how many descriptors it holds; the job must succeed whole.
Timed runVolumeJob(Scene& sc)
{
    Timed t;
    // A crowded machine may take minutes for what takes seconds alone.
    sc.job.setAnswerTimeout(std::chrono::seconds(900));
    const size_t base = OpenDescriptorCount();
    size_t peak = base;
    nlohmann::json d = sc.doc();
    auto started = std::chrono::steady_clock::now();
    const double cpuStarted = processCpuSeconds();
    {
        DescriptorLimit limit(1024);
        sc.before = sc.outside();
        sc.jobId = d["jobId"].get<long long>();
        t.outcome = sc.job.run(d, [&](const fsrpeer::Progress&) {
            peak = std::max(peak, OpenDescriptorCount());
            return false;
        });
    }
    t.cpuSeconds = processCpuSeconds() - cpuStarted;
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    t.peakDescriptors = peak - base;
    EXPECT_EQ(OpenDescriptorCount(), base) << "descriptors leaked by the job";
    EXPECT_TRUE(t.outcome.success) << t.outcome.error;
    EXPECT_EQ(t.outcome.progress.failed, 0u);
    return t;
}

// Beyond the cost of a job with none of them (`base`), the larger job may
// cost at most `factor` times the processor time of the smaller one (plus
// `slack` seconds), and none may hold more than the directory cache's share
// of the 1,024 descriptors. Taking the fixed cost of a job away keeps the
// comparison as sharp at a few thousand items as at a hundred thousand.
void expectScaling(const char* unit, const Timed& base, size_t smallCount, const Timed& small, size_t largeCount,
                   const Timed& large, double factor, double slack)
{
    std::printf("[ timing   ] none: %.2f s (%.2f s processor), %zu %s: %.2f s (%.2f s processor), %zu %s: %.2f s "
                "(%.2f s processor); peak extra descriptors %zu / %zu\n",
                base.seconds, base.cpuSeconds, smallCount, unit, small.seconds, small.cpuSeconds, largeCount, unit,
                large.seconds, large.cpuSeconds, small.peakDescriptors, large.peakDescriptors);
    EXPECT_LT(large.cpuSeconds - base.cpuSeconds, factor * (small.cpuSeconds - base.cpuSeconds) + slack)
        << "the cost grows faster than it should with the number of " << unit;
    EXPECT_LE(small.peakDescriptors, 1024u / 8 + 32);
    EXPECT_LE(large.peakDescriptors, 1024u / 8 + 32);
}

// Runs the job at each of the three sizes twice, the rounds interleaved,
// and keeps the cheaper run of each size: a crowded machine slows a larger
// job's share of caches and cores more than a smaller one's, and may do so
// for only part of a round.
template <class Run>
std::array<Timed, 3> cheaperOfTwoRounds(Run run, size_t none, size_t small, size_t large)
{
    std::array<Timed, 3> best;
    const size_t sizes[3] = {none, small, large};
    for (int round = 0; round < 2; ++round)
        for (size_t i = 0; i < 3; ++i) {
            Timed t = run(sizes[i]);
            if (round == 0 || t.cpuSeconds < best[i].cpuSeconds)
                best[i] = std::move(t);
        }
    return best;
}

// Restores `count` directories side by side below P/many.
Timed restoreFlatDirectories(size_t count)
{
    Scene sc;
    // Only errors are kept: the test's log sink holds every line in memory.
    CLogWriterInterface::instance()->setLevel(1);
    StreamBuilder s;
    sc.good(s, "good1");
    s.directory(sc.in("many"));
    for (size_t i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "many/d%06zu", i);
        s.directory(sc.in(name));
    }
    sc.good(s, "good2");
    sc.job.storeStream(1, s);
    s = StreamBuilder();
    Timed t = runVolumeJob(sc);
    sc.expectGood("good1");
    sc.expectGood("good2");
    sc.expectOutsideUnchanged();
    size_t found = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(sc.out("many"), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        found += it->is_directory() ? 1 : 0;
    EXPECT_EQ(found, count);
    return t;
}

TEST(HostileVolume, ManyDirectoriesTakeLinearTimeAndFewDescriptors)
{
    // Four times the directories must cost about four times as much; the
    // bound leaves room for caches that warm up on the larger job. Work
    // that grows with the square of the count (a list searched once per
    // directory, say) fails it once that work is a fifth of the rest on the
    // smaller side; the descriptor bound holds at any count past the
    // cache's share.
    constexpr size_t kSmall = 2000;
    constexpr size_t kLarge = 4 * kSmall;
    const auto [none, small, large] = cheaperOfTwoRounds(restoreFlatDirectories, 0, kSmall, kLarge);
    expectScaling("directories", none, kSmall, small, kLarge, large, 6.0, 0.25);
}

// Backs up a chain of `depth` directories named "dir" with a file at its
// bottom and restores it. Names beyond the header's name field travel as
// long paths.
Timed restoreDeepTree(int depth)
{
    Scene sc;
    CLogWriterInterface::instance()->setLevel(1);
    {
        int fd = ::open(sc.P.c_str(), O_RDONLY | O_DIRECTORY);
        EXPECT_GE(fd, 0);
        for (int i = 0; i < depth && fd >= 0; ++i) {
            EXPECT_EQ(0, ::mkdirat(fd, "dir", 0755)) << "level " << i;
            int next = ::openat(fd, "dir", O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
        }
        int f = fd >= 0 ? ::openat(fd, "leaf", O_WRONLY | O_CREAT, 0644) : -1;
        EXPECT_GE(f, 0);
        EXPECT_EQ(::write(f, "leaf\n", 5), 5);
        ::close(f);
        ::close(fd);
    }
    sc.job.backup(1, {sc.P});
    // The source tree is as deep as the restored one; it is not watched.
    sc.unwatched.insert("src");
    Timed t = runVolumeJob(sc);
    sc.expectOutsideUnchanged();
    // Down the restored tree by descriptors: every level is a real
    // directory and the leaf holds its data.
    int fd = ::open(sc.dest.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_GE(fd, 0);
    int level = 0;
    for (; level < depth && fd >= 0; ++level) {
        int next = ::openat(fd, "dir", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (next < 0)
            break;
        ::close(fd);
        fd = next;
    }
    EXPECT_EQ(level, depth) << "the restored tree stops early";
    char leaf[8] = {};
    int f = fd >= 0 ? ::openat(fd, "leaf", O_RDONLY | O_NOFOLLOW) : -1;
    EXPECT_GE(f, 0) << "the leaf was not restored";
    if (f >= 0) {
        EXPECT_EQ(::read(f, leaf, sizeof leaf), 5);
        ::close(f);
    }
    if (fd >= 0)
        ::close(fd);
    EXPECT_STREQ(leaf, "leaf\n");
    return t;
}

TEST(HostileVolume, DeepTreeCostGrowsWithThePathBytesOnly)
{
    // Every item of a chain carries its whole path, so the work grows with
    // the square of the depth: four times the depth must cost about sixteen
    // times as much, not more; a walk from the top for every level of every
    // item grows with the cube and costs sixty-four times as much. 1,024
    // levels of "dir/" go past the system's path limit.
    constexpr int kShallow = 256;
    constexpr int kDeep = 4 * kShallow;
    const auto [none, shallow, deep] =
        cheaperOfTwoRounds([](size_t depth) { return restoreDeepTree(static_cast<int>(depth)); }, 0, kShallow, kDeep);
    expectScaling("levels", none, kShallow, shallow, kDeep, deep, 32.0, 1.0);
}

// ---- device nodes and owners from the stream (root only) ----

TEST(HostileRootOnly, DeviceNodeAndOwnerNeverReachTheOutside)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root: device nodes and owners are restored only by root";
    Scene sc;
    StreamBuilder s;
    sc.good(s, "good1");
    // A device node named through a link to the outside, and one that
    // climbs out; an owner change for a file over a link to the outside.
    ASSERT_EQ(0, ::symlink(sc.sentinel.c_str(), sc.out("lnk").c_str()));
    ASSERT_EQ(0, ::symlink((sc.sentinel + "/b").c_str(), sc.out("owned").c_str()));
    ItemAttrs dev;
    dev.mode = S_IFCHR | 0666;
    dev.rdev = (1u << 8) | 3u;
    s.fileHeader(MakeHeader(sc.in("lnk/null"), 0, dev));
    s.eof();
    s.fileHeader(MakeHeader(sc.in("../sentinel/null2"), 0, dev));
    s.eof();
    ItemAttrs owned;
    owned.mode = S_IFREG | 0644;
    owned.uid = 4321;
    owned.gid = 8765;
    s.regularFile(sc.in("owned"), "owned\n", owned);
    sc.good(s, "good2");
    nlohmann::json d = sc.doc();
    d["overwrite"] = "always";
    fsrpeer::Outcome o = sc.run(s, d);
    ASSERT_TRUE(o.success) << o.error;
    sc.expectGood("good1");
    sc.expectGood("good2");
    sc.expectOutsideUnchanged();
    EXPECT_EQ(o.progress.failed, 2u) << sc.results();
    struct stat st;
    ASSERT_EQ(0, ::lstat(sc.out("owned").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
}

}  // namespace
