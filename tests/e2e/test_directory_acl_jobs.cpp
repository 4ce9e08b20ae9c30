// Whole jobs with ACLs: a directory's default ACL is what every name made in
// it inherits, so the names a job restores there must get only the ACLs
// their own backup gives them, and the directory its own default ACL in the
// end. Compared attribute by attribute with the source.
#include "e2e/E2EHarness.h"
#include "harness/FileProbes.h"
#include "e2e/SentinelScene.h"
#include "objects/FsRestoreUnixObject.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace fsrtest;

namespace {

const char kSharedDefault[] = "user::rwx,user:1001:rwx,group::r-x,group:2002:r-x,mask::rwx,other::---";
const char kNestedAccess[] = "user::rwx,user:1005:r-x,group::r-x,mask::r-x,other::---";
const char kNestedDefault[] = "user::rwx,user:1004:rwx,group::---,mask::rwx,other::---";
const char kOwnAccess[] = "user::rw-,user:1003:r--,group::r--,mask::r--,other::---";

void SetAcl(const std::string& path, acl_type_t type, const char* text)
{
    ASSERT_TRUE(SetAclFromText(path, type, text)) << path << " " << text << ": " << std::strerror(errno);
}

void SetTreeTimes(const std::string& root, time_t when)
{
    std::vector<std::string> all = {root};
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        all.push_back(e.path().string());
    // Deepest first, so that nothing below touches a directory's time again.
    std::sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& p : all) {
        struct timespec ts[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW)) << p;
    }
}

// shared/ has a default ACL over files and a directory that have none;
// shared/own.txt an access ACL of its own; shared/nested/ a default and an
// access ACL of its own, over a file and a directory of none. Many small
// files (the writer threads take those) and a large one lie in shared/ too.
// The ACLs go on last: nothing in the source inherited anything.
void MakeAclTree(const std::string& src)
{
    namespace fs = std::filesystem;
    const std::string shared = src + "/shared";
    fs::create_directories(shared + "/plain");
    fs::create_directories(shared + "/nested/deeper");
    WriteFile(shared + "/a.txt", "a\n");
    WriteFile(shared + "/plain/inner.txt", "inner\n", 0640);
    WriteFile(shared + "/own.txt", "own\n", 0640);
    WriteFile(shared + "/nested/deep.txt", "deep\n");
    WriteFile(shared + "/nested/deeper/x.txt", "x\n", 0600);
    for (int i = 0; i < 150; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/small-%03d", i);
        WriteFile(shared + name, RandomBytes(static_cast<size_t>(1 + (i * 37) % 300), static_cast<unsigned>(i)));
    }
    WriteFile(shared + "/large.bin", RandomBytes(1024 * 1024 + 5, 9));
    WriteFile(src + "/outside.txt", "outside\n");
    SetAcl(shared + "/own.txt", ACL_TYPE_ACCESS, kOwnAccess);
    SetAcl(shared + "/nested", ACL_TYPE_ACCESS, kNestedAccess);
    SetAcl(shared + "/nested", ACL_TYPE_DEFAULT, kNestedDefault);
    SetAcl(shared, ACL_TYPE_DEFAULT, kSharedDefault);
    SetTreeTimes(src, 1600000000);
}

// The raw value of an ACL attribute, or what stands in for it.
std::string RawAcl(const std::string& path, const char* name)
{
    std::vector<char> buffer(65536);
    const ssize_t n = ::lgetxattr(path.c_str(), name, buffer.data(), buffer.size());
    if (n < 0)
        return errno == ENODATA ? std::string("(none)") : "(" + std::string(std::strerror(errno)) + ")";
    return std::string(buffer.data(), static_cast<size_t>(n));
}

// Entries below `source` (and `source` itself) whose ACL attributes, access
// or default, are not those of the same entry below `restored`.
std::vector<std::string> AclDifferences(const std::string& source, const std::string& restored)
{
    std::vector<std::string> rel = {""};
    for (const auto& e : std::filesystem::recursive_directory_iterator(source)) {
        if (!e.is_symlink())
            rel.push_back(e.path().string().substr(source.size()));
    }
    std::vector<std::string> out;
    for (const std::string& r : rel) {
        for (const auto& [name, type] : {std::pair{"system.posix_acl_access", ACL_TYPE_ACCESS},
                                         std::pair{"system.posix_acl_default", ACL_TYPE_DEFAULT}}) {
            if (RawAcl(source + r, name) != RawAcl(restored + r, name))
                out.push_back((r.empty() ? "/" : r) + ": " + name + " [" + AclText(source + r, type) + "] restored as [" +
                              AclText(restored + r, type) + "]");
        }
    }
    return out;
}

bool CanRun(std::string& why, const std::string& dir)
{
    if (!IsRoot()) {
        why = "needs root: owners and the writer threads";
        return false;
    }
    if (!SupportsAcls(dir)) {
        why = "the file system of " + dir + " keeps no POSIX ACLs";
        return false;
    }
    return true;
}

// A job whose source is the tree of MakeAclTree, backed up as archive 1.
class DirectoryAclJob : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!CanRun(why, job.src()))
            GTEST_SKIP() << why;
        MakeAclTree(job.src());
        job.backup(1, {job.src()});
    }

    E2EJob job;
};

struct AclJobCase {
    const char* label;
    const char* writerThreads;  // "0": the plain way
    bool inPlace;
};

class DirectoryAclJobs : public DirectoryAclJob, public ::testing::WithParamInterface<AclJobCase> {};

TEST_P(DirectoryAclJobs, RestoredNamesGetOnlyTheAclsOfTheirBackup)
{
    const AclJobCase& c = GetParam();
    nlohmann::json doc = job.jobDoc({1}, PathComponents(job.src()) - 1);
    doc["settings"]["FileSystemAgent"]["nRestoreWriterThreads"] = c.writerThreads;
    std::string source = job.src();
    std::string restored = job.dest() + "/src";
    if (c.inPlace) {
        // The job makes the whole tree again where it stood.
        source = job.root() + "/original";
        std::filesystem::rename(job.src(), source);
        ASSERT_EQ(0, ::mkdir(job.src().c_str(), 0755));
        SetTreeTimes(job.src(), 1600000000);
        restored = job.src();
        doc.erase("destination");
    }
    fsrpeer::Outcome o = job.run(doc);
    ASSERT_TRUE(o.success) << o.error;
    EXPECT_EQ(o.progress.failed, 0u);
    if (std::string(c.writerThreads) != "0") {
        EXPECT_TRUE(job.env().logged(std::string("Small files are written by ") + c.writerThreads + " writer threads"));
    }
    for (const std::string& d : AclDifferences(source, restored))
        ADD_FAILURE() << d;
    // Modes too: an inherited ACL's mask would have cut them.
    for (const std::string& d : CompareTrees(source, restored))
        ADD_FAILURE() << d;
}

INSTANTIATE_TEST_SUITE_P(Ways, DirectoryAclJobs,
                         ::testing::Values(AclJobCase{"plain", "0", false}, AclJobCase{"pooled", "2", false},
                                           AclJobCase{"in_place_pooled", "2", true}),
                         [](const auto& info) { return info.param.label; });

// A later archive of the job brings the directory again and a file that is
// new in it: the file is made after the first archive closed, and inherits
// nothing either.
TEST_F(DirectoryAclJob, ALaterArchiveMakesNamesInTheDirectoryToo)
{
    const std::string late = job.src() + "/shared/late.txt";
    WriteFile(late, "late\n");
    // Made after the default ACL: it inherited in the source, as it would
    // not have in the backed-up tree.
    ASSERT_EQ(0, ::removexattr(late.c_str(), "system.posix_acl_access"));
    ASSERT_EQ(0, ::chmod(late.c_str(), 0644));
    SetTreeTimes(job.src(), 1600000000);
    job.backup(2, {job.src() + "/shared"});
    fsrpeer::Outcome o = job.run(job.jobDoc({1, 2}, PathComponents(job.src()) - 1));
    ASSERT_TRUE(o.success) << o.error;
    EXPECT_EQ(ReadAll(job.dest() + "/src/shared/late.txt"), "late\n");
    for (const std::string& d : AclDifferences(job.src(), job.dest() + "/src"))
        ADD_FAILURE() << d;
}

// A restore of ACLs alone over a tree restored without them: nothing is made
// inside the directories, whose default ACLs are set as their items come.
TEST_F(DirectoryAclJob, AnAclOnlyRestoreSetsTheDefaultAclsOfWhatStands)
{
    nlohmann::json first = job.jobDoc({1}, PathComponents(job.src()) - 1);
    first["options"] = nlohmann::json::array();
    ASSERT_TRUE(job.run(first).success);
    const std::string restored = job.dest() + "/src";
    ASSERT_EQ(AclText(restored + "/shared", ACL_TYPE_DEFAULT), "");
    ASSERT_EQ(AclText(restored + "/shared/own.txt", ACL_TYPE_ACCESS), "user::rw-,group::r--,other::---");

    nlohmann::json aclOnly = job.jobDoc({1}, PathComponents(job.src()) - 1);
    aclOnly["options"] = {"aclOnly", "restoreAcls"};
    // The files stand as they were backed up: only this rule lets the job at them.
    aclOnly["overwrite"] = "always";
    fsrpeer::Outcome o = job.run(aclOnly);
    ASSERT_TRUE(o.success) << o.error;
    EXPECT_EQ(o.progress.failed, 0u);
    for (const std::string& d : AclDifferences(job.src(), restored))
        ADD_FAILURE() << d;
}

// A default ACL the destination's file system cannot hold next to the
// directory's access ACL (ext4 keeps one block of attributes per inode):
// setting it fails at the restore end, and the directory is reported as an
// item whose ACL could not be restored. One that fits is set.
struct DefaultAclSizeCase {
    const char* label;
    int namedUsers;
    bool fails;
};

class DirectoryAclFailure : public ::testing::TestWithParam<DefaultAclSizeCase> {};

std::string NamedUsersAcl(int count)
{
    std::string text = "user::rwx";
    for (int i = 0; i < count; ++i)
        text += ",user:" + std::to_string(5000 + i) + ":rwx";
    return text + ",group::r-x,mask::rwx,other::---";
}

TEST_P(DirectoryAclFailure, IsReportedAgainstItsDirectory)
{
    const DefaultAclSizeCase& c = GetParam();
    FsRestoreUnixObject::ResetProcessStateForTesting();
    SentinelScene sc;
    std::string why;
    if (!CanRun(why, sc.sentinel))
        GTEST_SKIP() << why;
    const std::string defaultAcl = NamedUsersAcl(c.namedUsers);
    {
        // Whether this file system could hold it after all.
        const std::string probe = sc.job.root() + "/probe";
        ASSERT_EQ(0, ::mkdir(probe.c_str(), 0755));
        acl_t acl = acl_from_text(defaultAcl.c_str());
        ASSERT_NE(acl, nullptr);
        const bool holds = acl_set_file(probe.c_str(), ACL_TYPE_DEFAULT, acl) == 0;
        acl_free(acl);
        ::rmdir(probe.c_str());
        if (c.fails && holds)
            GTEST_SKIP() << "the file system of " << sc.job.root() << " holds a default ACL of " << c.namedUsers
                         << " named users";
        ASSERT_TRUE(c.fails || holds);
    }
    StreamBuilder s;
    sc.good(s, "good1");
    ItemAttrs dirAttrs;
    dirAttrs.mode = S_IFDIR | 0750;
    dirAttrs.platformFlags = KJ_PF_PORTABLE_ACL;
    dirAttrs.clientOSId = 25;
    s.fileHeader(MakeHeader(sc.in("d"), 0, dirAttrs));
    const std::string text = "FSRACL1\naccess=user::rwx,user:1001:r-x,group::r-x,mask::r-x,other::---\ndefault=" +
                             defaultAcl + "\n";
    const std::string payload = std::string(16, '\0') + text;
    s.optHeader(std::vector<unsigned char>(payload.begin(), payload.end()));
    s.eof();
    s.regularFile(sc.in("d/inside.txt"), "inside\n");
    sc.good(s, "good2");
    fsrpeer::Outcome o = sc.run(s, sc.doc());
    ASSERT_FALSE(o.jobFailure) << o.error;
    sc.expectGood("good1");
    sc.expectGood("good2");
    sc.expectOutsideUnchanged();
    EXPECT_EQ(ReadAll(sc.out("d/inside.txt")), "inside\n");
    EXPECT_EQ(RawAcl(sc.out("d/inside.txt"), "system.posix_acl_access"), "(none)");
    EXPECT_EQ(AclText(sc.out("d"), ACL_TYPE_ACCESS), "user::rwx,user:1001:r-x,group::r-x,mask::r-x,other::---");
    // Four items: the directory counts as failed instead of restored.
    EXPECT_EQ(o.progress.failed, c.fails ? 1u : 0u) << sc.results();
    EXPECT_EQ(o.progress.succeeded, c.fails ? 3u : 4u) << sc.results();
    if (!c.fails) {
        EXPECT_EQ(AclText(sc.out("d"), ACL_TYPE_DEFAULT), defaultAcl);
        EXPECT_TRUE(sc.job.env().events(0x17000060).empty());
        return;
    }
    EXPECT_EQ(AclText(sc.out("d"), ACL_TYPE_DEFAULT), "");
    // Under the directory's own name. Status 12: failed, its ACL not restored.
    const std::string name = sc.out("d") + "/";
    EXPECT_EQ(sc.statusOf(name), 12) << sc.results();
    EXPECT_EQ(sc.job.env().events(0x17000060).size(), 1u);
    bool journalNamesIt = false;
    for (const nlohmann::json& rec : sc.job.env().journal())
        journalNamesIt |= rec.value("kind", "") == "itemFailed" && rec.value("path", "") == name &&
                          rec.value("reason", "") == "The access control list of the item could not be restored.";
    EXPECT_TRUE(journalNamesIt);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DirectoryAclFailure,
                         ::testing::Values(DefaultAclSizeCase{"fits", 3, false},
                                           DefaultAclSizeCase{"too_large", 1000, true}),
                         [](const auto& info) { return info.param.label; });

}  // namespace
