// Whole jobs with hard-link groups: a tree holding one file under three
// names backed up in the index and job forms, restored by a real session
// in place and out of place, every item or one selected path, under each
// overwrite rule; restores of existing files only, validate-only jobs and
// mapping files; and crafted streams whose bad group input must never
// reach past the destination.
#include "e2e/E2EHarness.h"

#include "stream/FileResult.h"
#include "tools/fsarchive/ArchiveTool.h"
#include "tools/fsarchive/HardLinkForms.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace fsrtest;

namespace {

// Every file time in these tests is judged against this one: 1500000000 is older than the backup
// and 1700000000 is newer.
constexpr time_t kBackupTime = 1600000000;
// The mask of r-- and the empty other entry agree with mode 0640, which the file is created with,
// so setting this ACL leaves the permission bits as they were. The named user entry is what a
// plain mode could not carry.
const char* const kAcl = "user::rw-,user:1001:r--,group::r--,mask::r--,other::---";
// Order matters: GroupTree creates the first name as the file and links the others to it, and the
// tests use kGroup[0] as the source to compare with.
const std::vector<std::string> kGroup = {"/grp/a", "/grp/sub/b", "/other/c"};

// AT_SYMLINK_NOFOLLOW stamps a link itself and not its target. ASSERT needs a void function, and a
// failure here leaves only this helper; the caller goes on.
void setTimes(const std::string& path, time_t when)
{
    struct timespec ts[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW)) << path;
}

// src/grp/a, src/grp/sub/b and src/other/c: one sparse file with an owner,
// a mode, an ACL and its time; src/plain and src/extra beside them.
struct GroupTree {
    bool acls = false;
    std::string content;

    explicit GroupTree(const std::string& src)
    {
        for (const char* d : {"/grp", "/grp/sub", "/other"})
            EXPECT_EQ(0, ::mkdir((src + d).c_str(), 0755));
        const std::string a = src + kGroup[0];
        int fd = ::open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, "head", 4, 0), 4);
        // The second write starts at 1048576 + 4096 = 1052672, so the file is 1052676 bytes long
        // with only eight bytes written. The gap between the writes is the hole that
        // expectGroupFile looks for through DataRanges.
        EXPECT_EQ(::pwrite(fd, "tail", 4, (1 << 20) + 4096), 4);
        ::close(fd);
        content = ReadAll(a);
        // Giving a file away needs root, so the owner is set, and later checked, only when the
        // test runs as root.
        if (IsRoot()) {
            EXPECT_EQ(0, ::chown(a.c_str(), 1234, 5678));
        }
        if (SupportsAcls(a)) {
            acl_t acl = acl_from_text(kAcl);
            // A filesystem may still refuse the ACL, so acls records whether it was really set;
            // expectGroupFile compares ACLs only then.
            acls = acl_set_file(a.c_str(), ACL_TYPE_ACCESS, acl) == 0;
            acl_free(acl);
        }
        // Starts at 1 because kGroup[0] is the file itself. The new names share its inode, so
        // owner, mode and ACL need no second setting.
        for (size_t i = 1; i < kGroup.size(); ++i)
            EXPECT_EQ(0, ::link(a.c_str(), (src + kGroup[i]).c_str()));
        WriteFile(src + "/plain", "plain\n");
        WriteFile(src + "/extra", "extra\n");
        // Times come last, since creating files and links inside a directory changes the
        // directory's own time. One group name is enough because the three share an inode, and the
        // empty string stands for src itself.
        for (const char* p : {"/grp/a", "/plain", "/extra", "/grp/sub", "/grp", "/other", ""})
            setTimes(src + p, kBackupTime);
    }
};

// Stores the source tree as archive 1, the id the jobs then ask for with jobDoc({1}, ...). The
// three names must be counted as one group, or the tests that follow would not be restoring a
// group at all.
void backup(E2EJob& job, FsrHardLinkForm form)
{
    ArchiveCreateOptions opt;
    opt.store = job.store();
    opt.id = 1;
    opt.roots = {job.src()};
    opt.hardLinks = form;
    ArchiveCreateReport report;
    std::vector<std::string> warnings;
    ASSERT_FALSE(FsrCreateArchive(opt, report, [&](const std::string& w) { warnings.push_back(w); }).IsError());
    // The message after << is evaluated only when the check fails, so front() is never called on
    // an empty list.
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    EXPECT_EQ(report.hardLinkGroups, 1u);
}

// The item lines of a job's results: text before the status, and status.
std::vector<std::pair<std::string, int>> itemLines(const E2EJob& job, long long jobId)
{
    std::vector<std::pair<std::string, int>> out;
    for (const std::string& line : job.resultLines(jobId)) {
        // Splits at the last blank, because the text before the status may hold blanks itself: "x
        // y 3" gives "x y" and 3.
        const size_t blank = line.rfind(' ');
        if (blank == std::string::npos)
            continue;
        // atoi gives 0 for a last word that is not a number, so such lines are dropped together
        // with those whose status is 0.
        const int status = std::atoi(line.c_str() + blank + 1);
        if (status != 0)
            out.emplace_back(line.substr(0, blank), status);
    }
    return out;
}

// The lines naming path (the path and then a blank).
std::vector<std::pair<std::string, int>> linesOf(const std::vector<std::pair<std::string, int>>& lines,
                                                 const std::string& path)
{
    // The blank is required so that a path does not match longer ones: "/grp" does not find
    // "/grp/a ...". The size test comes first and keeps the index l.first[path.size()] within the
    // text.
    std::vector<std::pair<std::string, int>> out;
    for (const auto& l : lines)
        if (l.first.size() > path.size() && l.first.compare(0, path.size(), path) == 0 && l.first[path.size()] == ' ')
            out.push_back(l);
    return out;
}

std::string describe(const std::vector<std::pair<std::string, int>>& lines)
{
    // Puts each status back behind its text, so a failed check prints all the result lines it was
    // judged on.
    std::string all;
    for (const auto& [text, status] : lines)
        all += text + " " + std::to_string(status) + "\n";
    return all;
}

// The restored group: one inode with a link for every name, the source's
// bytes, holes, mode, time, owner and ACL.
void expectGroupFile(const std::vector<std::string>& names, const std::string& source, const GroupTree& tree)
{
    // names must not be empty, as front() stands for the whole group. Inode attributes are checked
    // on that name alone; the loop at the end then proves that the other names are the same inode.
    struct stat src, first;
    ASSERT_EQ(0, ::lstat(source.c_str(), &src));
    ASSERT_EQ(0, ::lstat(names.front().c_str(), &first)) << names.front();
    // An exact link count also catches a name nobody listed, such as a temporary one left behind:
    // two expected names demand a count of 2, not 3.
    EXPECT_EQ(first.st_nlink, names.size());
    // The mask drops the file type and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(first.st_mode & 07777, src.st_mode & 07777);
    EXPECT_EQ(first.st_mtime, kBackupTime);
    if (IsRoot()) {
        EXPECT_EQ(first.st_uid, 1234u);
        EXPECT_EQ(first.st_gid, 5678u);
    }
    if (tree.acls) {
        EXPECT_EQ(AclText(names.front(), ACL_TYPE_ACCESS), AclText(source, ACL_TYPE_ACCESS));
    }
    // Holes read back as zeros, so comparing bytes alone would pass a restore that wrote the whole
    // megabyte out. Comparing the data ranges does not.
    EXPECT_EQ(DataRanges(names.front()), DataRanges(source));
    for (const std::string& n : names) {
        struct stat st;
        ASSERT_EQ(0, ::lstat(n.c_str(), &st)) << n;
        EXPECT_EQ(st.st_ino, first.st_ino) << n;
        EXPECT_EQ(ReadAll(n), tree.content) << n;
    }
}

// ---- the whole-job table ----

struct RuleCase {
    const char* label;
    const char* rule;
    time_t existing;  // modification time of the path in the way
    // Whether the restore is expected to take over the path in the way; if false, that file must
    // survive untouched and outside the group.
    bool replaced;
};

// Under "newer", the backup's 1600000000 beats 1500000000 and loses to 1700000000. The "always"
// and "never" rows use the time that would give the opposite answer under "newer", so only the
// rule itself can explain their result.
const RuleCase kRules[] = {
    {"always_newer_in_the_way", "always", 1700000000, true},
    {"newer_older_in_the_way", "newer", 1500000000, true},
    {"newer_newer_in_the_way", "newer", 1700000000, false},
    {"never_older_in_the_way", "never", 1500000000, false},
};

using WholeParam = std::tuple<FsrHardLinkForm, bool /*inPlace*/, bool /*selected*/, RuleCase>;

// Two forms, in or out of place, all or selected, and four rules make 2 x 2 x 2 x 4 = 32 jobs.
class HardLinkGroupJobs : public ::testing::TestWithParam<WholeParam> {};

// Each run backs up the tree, puts an older or newer file at one group path, restores, and then
// checks the files on disk, the result lines and the summary counts against each other.
TEST_P(HardLinkGroupJobs, EachGroupComesBackAsOneFileWithAllItsNames)
{
    const auto& [form, inPlace, selected, rule] = GetParam();
    E2EJob job;
    const std::string src = job.src();
    GroupTree tree(src);
    backup(job, form);
    // A failed ASSERT inside backup only returns from backup, so the test has to stop itself here
    // before restoring from an archive that may not exist.
    ASSERT_FALSE(HasFatalFailure());

    // Where each path goes, and what stands in the way: a member of an index
    // group, the first path of a group by job.
    const std::string base = inPlace ? src : job.dest() + "/src";
    // Maps a path relative to the source tree to the place where this job should restore it.
    auto at = [&](const std::string& rel) { return base + rel; };
    if (inPlace) {
        // Moving the tree aside keeps the original inodes for comparison and clears the paths the
        // restore will write to. The directories are made again only so that a file can be put in
        // the way.
        std::filesystem::rename(src, job.root() + "/original");
        std::filesystem::create_directories(src + "/grp/sub");
        std::filesystem::create_directories(src + "/other");
    } else {
        std::filesystem::create_directories(at("/grp/sub"));
        std::filesystem::create_directories(at("/other"));
    }
    const std::string source = inPlace ? job.root() + "/original" : src;
    const std::string inTheWay = form == FsrHardLinkForm::Index ? "/other/c" : "/grp/a";
    WriteFile(at(inTheWay), "in the way\n");
    // Must follow WriteFile, which would otherwise leave the current time on the file and decide
    // the "newer" cases wrongly.
    setTimes(at(inTheWay), rule.existing);

    // Stripping one component fewer than src has keeps its last one, which is why the results are
    // expected under dest/src. The selection names only one path of the group, yet all three names
    // are expected back.
    nlohmann::json doc = selected ? job.jobDoc({1}, PathComponents(src) - 1, {src + "/grp/sub/b", src + "/plain"})
                                  : job.jobDoc({1}, PathComponents(src) - 1);
    if (inPlace)
        doc.erase("destination");
    doc["overwrite"] = rule.rule;
    // The id is needed after the run to find this job's result lines.
    const long long jobId = doc["jobId"].get<long long>();
    fsrpeer::Outcome o = job.run(doc);
    ASSERT_TRUE(o.success) << o.error;
    EXPECT_EQ(o.progress.failed, 0u);

    // The names that should now share one inode. If /other/c is kept by the rule, these are /grp/a
    // and /grp/sub/b, and the link count must be 2.
    std::vector<std::string> restored;
    for (const std::string& rel : kGroup)
        if (rule.replaced || rel != inTheWay)
            restored.push_back(at(rel));
    expectGroupFile(restored, source + kGroup[0], tree);
    // A link count of 1 shows that the kept file was not drawn into the group, beyond having its
    // bytes and time intact.
    if (!rule.replaced) {
        EXPECT_EQ(ReadAll(at(inTheWay)), "in the way\n");
        struct stat st;
        ASSERT_EQ(0, ::lstat(at(inTheWay).c_str(), &st));
        EXPECT_EQ(st.st_mtime, rule.existing);
        EXPECT_EQ(st.st_nlink, 1u);
    }
    EXPECT_EQ(ReadAll(at("/plain")), "plain\n");
    // Being beside a selected file is not enough: /extra comes back only when everything is
    // restored.
    EXPECT_EQ(std::filesystem::exists(at("/extra")), !selected);

    // One line for every path; the summary counts every line and the
    // directories (src, grp, grp/sub, other), which have none.
    const auto lines = itemLines(job, jobId);
    for (const std::string& rel : kGroup) {
        const auto mine = linesOf(lines, at(rel));
        ASSERT_EQ(mine.size(), 1u) << rel << "\n" << describe(lines);
        if (rule.replaced || rel != inTheWay) {
            EXPECT_EQ(mine[0].second, FSR_STATUS_SUCCEEDED) << rel << "\n" << describe(lines);
        } else {
            EXPECT_EQ(mine[0].second, FSR_STATUS_SKIPPED) << describe(lines);
            // The reason given for the skip depends on the form, so the line must carry the event
            // text that belongs to the form under test.
            const uint32_t code = form == FsrHardLinkForm::Index ? 0x17000065 : 0x17000040;
            EXPECT_NE(mine[0].first.find(FsrEventText(code)), std::string::npos) << describe(lines);
        }
    }
    // With everything restored, one line each for the five files plus 4 directories makes 9. With
    // the selection, the three group names and /plain make 4, and no directory is counted.
    const uint64_t directories = selected ? 0 : 4;
    EXPECT_EQ(o.progress.succeeded + o.progress.skipped + o.progress.failed, lines.size() + directories)
        << describe(lines);
}

// GoogleTest wants unique names made of letters, digits and underscores. After the form's name
// comes, for example, "_in_place_selected_newer_older_in_the_way".
std::string wholeName(const ::testing::TestParamInfo<WholeParam>& info)
{
    const auto& [form, inPlace, selected, rule] = info.param;
    return std::string(FsrHardLinkFormName(form)) + (inPlace ? "_in_place_" : "_out_of_place_") +
           (selected ? "selected_" : "all_") + rule.label;
}

INSTANTIATE_TEST_SUITE_P(Forms, HardLinkGroupJobs,
                         ::testing::Combine(::testing::Values(FsrHardLinkForm::Index, FsrHardLinkForm::Job),
                                            ::testing::Bool(), ::testing::Bool(), ::testing::ValuesIn(kRules)),
                         wholeName);

// ---- restores of existing files only, validate-only jobs, mapping files ----

class HardLinkGroupOptions : public ::testing::TestWithParam<FsrHardLinkForm> {};

// Only /grp/sub/b exists beforehand. It must receive the group's data although the archive's first
// path, /grp/a, may not remain in the destination.
TEST_P(HardLinkGroupOptions, RestoreOnlyIfExistsLinksTheExistingPathsAndRemovesTheBaseFile)
{
    E2EJob job;
    const std::string src = job.src();
    GroupTree tree(src);
    backup(job, GetParam());
    const std::string base = job.dest() + "/src";
    std::filesystem::create_directories(base + "/grp/sub");
    WriteFile(base + "/grp/sub/b", "stale\n");
    // Older than the backup, so the stale file's own time gives no reason to keep it.
    setTimes(base + "/grp/sub/b", 1500000000);
    nlohmann::json doc = job.jobDoc({1}, PathComponents(src) - 1);
    doc["taskOptions"] = {{"groups", {{"7", {{"0x31", true}}}}}};
    const long long jobId = doc["jobId"].get<long long>();
    fsrpeer::Outcome o = job.run(doc);
    ASSERT_TRUE(o.success) << o.error;
    EXPECT_EQ(o.progress.failed, 0u);
    // The base file carried the data to the existing path and is gone.
    EXPECT_FALSE(std::filesystem::exists(base + "/grp/a"));
    EXPECT_FALSE(std::filesystem::exists(base + "/other/c"));
    EXPECT_EQ(ReadAll(base + "/grp/sub/b"), tree.content);
    struct stat st;
    ASSERT_EQ(0, ::lstat((base + "/grp/sub/b").c_str(), &st));
    // A count of 1 means that no other name for the restored inode was left anywhere, including
    // outside the paths checked above.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mtime, kBackupTime);
    const auto lines = itemLines(job, jobId);
    // Paths that were not there still get exactly one line each; only the existing path has its
    // status checked.
    for (const std::string& rel : kGroup)
        EXPECT_EQ(linesOf(lines, base + rel).size(), 1u) << rel << "\n" << describe(lines);
    EXPECT_EQ(linesOf(lines, base + "/grp/sub/b")[0].second, FSR_STATUS_SUCCEEDED) << describe(lines);
}

TEST_P(HardLinkGroupOptions, ValidateOnlyChangesNothingAndReportsEveryPath)
{
    E2EJob job;
    const std::string src = job.src();
    GroupTree tree(src);
    backup(job, GetParam());
    const std::string base = job.dest() + "/src";
    std::filesystem::create_directories(base + "/grp/sub");
    WriteFile(base + "/grp/sub/b", "stale\n");
    // The file first and the directories afterwards, from the inside out, once nothing more is
    // created in them. Known old times make a later change easy to see.
    setTimes(base + "/grp/sub/b", 1500000000);
    setTimes(base + "/grp/sub", 1500000000);
    setTimes(base + "/grp", 1500000000);
    // Maps each path to its inode, links, mode, size, times and contents, so comparing two maps
    // also finds added and removed entries. The change time is included because utimensat cannot
    // set it back, so a write that restored the modification time would still show.
    auto snapshot = [&]() {
        std::map<std::string, std::string> seen;
        for (const auto& e : std::filesystem::recursive_directory_iterator(job.dest())) {
            struct stat st;
            ::lstat(e.path().c_str(), &st);
            seen[e.path().string()] = std::to_string(st.st_ino) + " " + std::to_string(st.st_nlink) + " " +
                                      std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                                      std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                                      " " + std::to_string(st.st_ctim.tv_sec) + "." +
                                      std::to_string(st.st_ctim.tv_nsec) + " " + ReadAll(e.path().string());
        }
        return seen;
    };
    const auto before = snapshot();
    nlohmann::json doc = job.jobDoc({1}, PathComponents(src) - 1);
    doc["validateOnly"] = true;
    // The rule that would replace the stale file in a real restore, so an unchanged tree is due to
    // validateOnly and not to a skip.
    doc["overwrite"] = "always";
    const long long jobId = doc["jobId"].get<long long>();
    fsrpeer::Outcome o = job.run(doc);
    ASSERT_TRUE(o.success) << o.error;
    EXPECT_EQ(o.progress.failed, 0u);
    EXPECT_EQ(snapshot(), before);
    // The path that carries the data is reported under its archive name.
    const auto lines = itemLines(job, jobId);
    // Adding the counts under both names accepts either one but still refuses a path reported
    // twice or not at all.
    for (const std::string& rel : kGroup)
        EXPECT_EQ(linesOf(lines, base + rel).size() + linesOf(lines, src + rel).size(), 1u) << rel << "\n"
                                                                                           << describe(lines);
}

TEST_P(HardLinkGroupOptions, AMappingThatLeavesAPathOutLinksTheOthers)
{
    E2EJob job;
    const std::string src = job.src();
    GroupTree tree(src);
    const FsrHardLinkForm form = GetParam();
    backup(job, form);
    // By job the first path is left out (the next one carries the data); by
    // index a member is.
    const std::string left = form == FsrHardLinkForm::Job ? "/grp/a" : "/other/c";
    std::string map;
    std::vector<std::string> kept;
    for (const std::string& rel : kGroup) {
        if (rel == left)
            continue;
        // One line per kept path: the quoted source, a comma, the quoted target, CR LF. The
        // targets lie under dest/m, a place the job would not choose by itself.
        map += "\"" + src + rel + "\",\"" + job.dest() + "/m" + rel + "\"\r\n";
        kept.push_back(job.dest() + "/m" + rel);
    }
    const std::string mapFile = job.root() + "/map.txt";
    WriteFile(mapFile, map);
    nlohmann::json doc = job.jobDoc({1}, PathComponents(src));
    doc["mappingFile"] = mapFile;
    // Without this the path left out could be restored by the ordinary rule. All components of src
    // are stripped, so it would then land at dest plus its relative path, which is checked below
    // as well as dest/m.
    doc["restoreUnmapped"] = false;
    const long long jobId = doc["jobId"].get<long long>();
    fsrpeer::Outcome o = job.run(doc);
    ASSERT_TRUE(o.success) << o.error;
    // Two names are kept, so the link count must be 2 although the archived file had three.
    expectGroupFile(kept, src + kGroup[0], tree);
    EXPECT_FALSE(std::filesystem::exists(job.dest() + "/m" + left));
    EXPECT_FALSE(std::filesystem::exists(job.dest() + left));
    const auto lines = itemLines(job, jobId);
    for (const std::string& k : kept)
        EXPECT_EQ(linesOf(lines, k).size(), 1u) << k << "\n" << describe(lines);
    // Searches the whole text, so the path is caught under its archive name and under a
    // destination name alike.
    for (const auto& l : lines)
        EXPECT_EQ(l.first.find(left + " "), std::string::npos) << "no result for the path left out\n"
                                                                << describe(lines);
}

INSTANTIATE_TEST_SUITE_P(Forms, HardLinkGroupOptions,
                         ::testing::Values(FsrHardLinkForm::Index, FsrHardLinkForm::Job),
                         [](const auto& info) { return std::string(FsrHardLinkFormName(info.param)); });

// ---- bad group input ----

constexpr time_t kSentinelTime = 1500000000;
// The two numbers at the end are the dev and inode that groupAttrs puts in the same header.
const std::string kPhony = "/__ZBHardLink@-@-Files__/801-4711";

struct HostileCase {
    const char* label;
    // Appends the hostile part; P is the source path, S the sentinel.
    std::function<void(StreamBuilder&, const std::string& P, const std::string& S)> stream;
    // The name the failed path is recorded under ("" when no path fails).
    std::function<std::string(const std::string& P, const std::string& dest, const std::string& S)> failed;
    // Items after the bad input that must hold their own bytes.
    std::vector<std::pair<std::string, std::string>> ownBytes = {};
};

ItemAttrs groupAttrs()
{
    ItemAttrs a;
    a.mode = S_IFREG | 0644;
    // Matches the three link paths that jobGroupWith sends: g1, the hostile one and g2.
    a.nlink = 3;
    a.inode = 4711;
    a.dev = 801;
    return a;
}

StreamBuilder& linkPath(StreamBuilder& b, const std::string& path)
{
    // The extra byte is the NUL that c_str() guarantees after the text. Hostile payloads bypass
    // this helper so that they can leave it out.
    return b.raw(PL_FS_OPT_HDR2, path.c_str(), path.size() + 1);
}

// A group by job with a good path, the hostile path and another good path.
std::function<void(StreamBuilder&, const std::string&, const std::string&)> jobGroupWith(
    const std::function<std::string(const std::string& P, const std::string& S)>& payload)
{
    // payload is captured by copy because the returned function is called long after the reference
    // passed in has ended.
    return [payload](StreamBuilder& b, const std::string& P, const std::string& S) {
        // The link to the sentinel goes first, so it is already restored when a later group path
        // tries to pass through it.
        b.symlink(P + "/door", S);
        b.fileHeader(MakeHeader(kPhony, 5, groupAttrs()));
        linkPath(b, P + "/g1");
        const std::string bad = payload(P, S);
        // Sends exactly the bytes of the payload; a NUL goes out only if the payload holds one.
        b.raw(PL_FS_OPT_HDR2, bad.data(), bad.size());
        // A good path after the hostile one shows that the group is carried on. The five bytes of
        // "group" match the size of 5 in the header.
        linkPath(b, P + "/g2").data("group").eof();
    };
}

class HostileGroups : public ::testing::TestWithParam<HostileCase> {};

// Each case runs between two ordinary files, before and after. The job as a whole must succeed,
// the sentinel must not change in any way, and at most the one path named by the case may fail.
TEST_P(HostileGroups, NeverReachPastTheDestinationAndFailOnlyTheirPath)
{
    const HostileCase& c = GetParam();
    E2EJob job;
    const std::string P = job.src();
    const std::string dest = job.dest();
    const std::string S = job.root() + "/sentinel";
    ASSERT_EQ(0, ::mkdir(dest.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(S.c_str(), 0755));
    WriteFile(S + "/a", "alpha\n", 0644);
    setTimes(S + "/a", kSentinelTime);
    // After the file, because creating it changes the time of S.
    setTimes(S, kSentinelTime);
    struct stat sentinelBefore, fileBefore;
    ASSERT_EQ(0, ::lstat(S.c_str(), &sentinelBefore));
    ASSERT_EQ(0, ::lstat((S + "/a").c_str(), &fileBefore));

    StreamBuilder s;
    s.regularFile(P + "/before", "before\n");
    c.stream(s, P, S);
    s.regularFile(P + "/after", "after\n");
    job.storeStream(1, s);
    nlohmann::json doc = job.jobDoc({1}, PathComponents(P));
    const long long jobId = doc["jobId"].get<long long>();
    fsrpeer::Outcome o = job.run(doc);
    ASSERT_TRUE(o.success) << o.error;

    // The sentinel beside the destination is as it was.
    struct stat sentinelAfter, fileAfter;
    ASSERT_EQ(0, ::lstat(S.c_str(), &sentinelAfter));
    ASSERT_EQ(0, ::lstat((S + "/a").c_str(), &fileAfter));
    EXPECT_EQ(ReadAll(S + "/a"), "alpha\n");
    // The inode shows that the file was not replaced, the link count that nothing was linked to
    // it, and the change time that not even its attributes were set.
    EXPECT_EQ(fileAfter.st_ino, fileBefore.st_ino);
    EXPECT_EQ(fileAfter.st_nlink, 1u);
    EXPECT_EQ(fileAfter.st_mtime, kSentinelTime);
    EXPECT_EQ(fileAfter.st_ctim.tv_sec, fileBefore.st_ctim.tv_sec);
    EXPECT_EQ(fileAfter.st_ctim.tv_nsec, fileBefore.st_ctim.tv_nsec);
    EXPECT_EQ(sentinelAfter.st_mtim.tv_nsec, sentinelBefore.st_mtim.tv_nsec);
    EXPECT_EQ(sentinelAfter.st_mtime, kSentinelTime);
    // A listing with only "a" in it shows that nothing new was created through the link or by a
    // path leading here.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(S))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"a"});

    // The job went on: the items around the bad input keep their own bytes.
    EXPECT_EQ(ReadAll(dest + "/before"), "before\n");
    EXPECT_EQ(ReadAll(dest + "/after"), "after\n");
    for (const auto& [name, bytes] : c.ownBytes)
        EXPECT_EQ(ReadAll(dest + name), bytes) << name;
    const auto lines = itemLines(job, jobId);
    EXPECT_EQ(linesOf(lines, dest + "/after").size(), 1u) << describe(lines);
    EXPECT_EQ(linesOf(lines, dest + "/after")[0].second, FSR_STATUS_SUCCEEDED) << describe(lines);
    // Calling an empty std::function throws, so a case with nullptr is turned into the empty name,
    // which means that no path may fail.
    const std::string failedName = c.failed ? c.failed(P, dest, S) : std::string();
    if (!failedName.empty()) {
        const auto mine = linesOf(lines, failedName);
        ASSERT_EQ(mine.size(), 1u) << failedName << "\n" << describe(lines);
        EXPECT_EQ(mine[0].second, FSR_STATUS_FAILED) << describe(lines);
        // Exactly one failure: the good paths of the same group must not be counted with the
        // hostile one.
        EXPECT_EQ(o.progress.failed, 1u) << describe(lines);
    } else {
        EXPECT_EQ(o.progress.failed, 0u) << describe(lines);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, HostileGroups,
    ::testing::Values(
        HostileCase{"link_path_without_nul",
                    jobGroupWith([](const std::string& P, const std::string&) { return P + "/../sentinel/a"; }),
                    [](const std::string& P, const std::string&, const std::string&) { return P + "/../sentinel/a"; }},
        HostileCase{"link_path_too_long",
                    jobGroupWith([](const std::string& P, const std::string&) {
                        // The NUL is added as a one-character string because appending the literal
                        // "\0" would add nothing. With it in place, the length is the only thing
                        // wrong with this path.
                        return P + "/" + std::string(1100, 'x') + std::string(1, '\0');
                    }),
                    [](const std::string& P, const std::string&, const std::string&) {
                        return P + "/" + std::string(1100, 'x');
                    }},
        HostileCase{"link_path_with_dotdot",
                    jobGroupWith([](const std::string& P, const std::string&) {
                        // The same path as in the first case, now properly ended, so that it has
                        // to be refused for its ".." alone.
                        return P + "/../sentinel/a" + std::string(1, '\0');
                    }),
                    [](const std::string& P, const std::string&, const std::string&) { return P + "/../sentinel/a"; }},
        HostileCase{"link_path_absolute_outside_the_source",
                    jobGroupWith([](const std::string&, const std::string& S) { return S + "/a" + std::string(1, '\0'); }),
                    [](const std::string&, const std::string&, const std::string& S) { return S + "/a"; }},
        HostileCase{"link_path_through_a_link_the_job_restored",
                    jobGroupWith([](const std::string& P, const std::string&) {
                        // The text looks ordinary and lies below the source, but door points to
                        // the sentinel directory. Only what is on disk at restore time gives it
                        // away. This failure is recorded under the destination name, not the
                        // archive name.
                        return P + "/door/a" + std::string(1, '\0');
                    }),
                    [](const std::string&, const std::string& dest, const std::string&) { return dest + "/door/a"; }},
        HostileCase{"member_pre_header_without_a_group",
                    [](StreamBuilder& b, const std::string& P, const std::string& S) {
                        // No group came before this pre-header, so the member has nothing to be
                        // linked to and must fail by itself.
                        b.symlink(P + "/door", S).preHeader(FSR_PREHDR_HARDLINK_NAME, 0, P + "/door/a");
                    },
                    [](const std::string&, const std::string& dest, const std::string&) { return dest + "/door/a"; }},
        HostileCase{"link_path_without_a_phony_item",
                    [](StreamBuilder& b, const std::string& P, const std::string& S) {
                        // An ordinary file carries the link path here. No path is expected to
                        // fail, so the sentinel's link count and change time are what show that no
                        // link was made.
                        b.symlink(P + "/door", S).fileHeader(MakeHeader(P + "/plain", 5));
                        linkPath(b, P + "/door/a").data("plain").eof();
                    },
                    nullptr},
        HostileCase{"group_ended_by_a_bad_file",
                    [](StreamBuilder& b, const std::string& P, const std::string&) {
                        // The header announces 100 bytes, but only the seven of "partial" arrive
                        // before the file is ended as bad.
                        b.fileHeader(MakeHeader(kPhony, 100, groupAttrs()));
                        linkPath(b, P + "/g1").data("partial").badFile();
                        // Follows at once, so that any group state left over from the bad file
                        // would show up as wrong bytes in this one.
                        b.regularFile(P + "/next", "own bytes\n");
                    },
                    [](const std::string&, const std::string& dest, const std::string&) { return dest + "/g1"; },
                    // g1, never whole, took no name.
                    {{"/next", "own bytes\n"}}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
