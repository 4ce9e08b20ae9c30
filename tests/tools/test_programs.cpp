// fsrestore as a person runs it: the built program started as a child
// process with a job file, its exit status, its summary and the tree it
// leaves on disk.
#include "tools/ProgramHarness.h"
#include "harness/FileProbes.h"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using fsrtest::ProgramResult;
using fsrtest::Workplace;
using nlohmann::json;

namespace {

// The number is also spelled out as 61 in the expected summaries, in the broken job text and in
// the RestoreRestart paths below, so changing it here means changing those too.
constexpr long long kJob = 61;
constexpr uint64_t kSparseSize = 8 * 1024 * 1024;

bool setAcl(const std::string& path, const char* text)
{
    return fsrtest::SetAclFromText(path, ACL_TYPE_ACCESS, text);
}

// Gives the access ACL as comma-separated entries such as user:1001:r--, or an empty string when
// it cannot be read. The text and the ACL are two separate libacl allocations, so each gets its
// own acl_free, after the text has been copied.
std::string aclText(const std::string& path)
{
    acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (acl == nullptr)
        return std::string();
    // Numeric: other tests may add a user of the same id while this one runs.
    char* text = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
    std::string out = text ? text : "";
    acl_free(text);
    acl_free(acl);
    return out;
}

// Bytes really held on disk, unlike the file's length: st_blocks counts units of 512 bytes
// whatever the file system's block size. A path that cannot be examined gives 0.
uint64_t allocated(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

// Looks at a link itself rather than its target, and keeps the set-id and sticky bits beside the
// permissions. Failure gives 0, which matches none of the modes the cases expect.
mode_t modeOf(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The tree every case backs up as archive 1:
//   docs/ a.txt b.txt   c.txt (with an ACL)   sparse.img (8 MiB, mostly a hole)   link -> c.txt
struct Scene {
    Workplace w;
    // False when the file system refused the ACL on c.txt; the ACL case then skips itself instead
    // of failing.
    bool acls = false;
    // What {M} expands to. It starts as the item count of archive 1; a case that selects fewer
    // items and uses {M} must set it to its own count.
    uint64_t items = 0;
    std::string job;       // the job file
    std::string lastItem;  // a case's item of note

    // The order matters: contents, modes, ACL, hole and link must all be in place before the
    // backup, which records the tree as it stands. The 0751 on docs is the mode the parent
    // directory cases look for later.
    Scene()
    {
        fsrtest::Spit(w.src() + "/docs/a.txt", "alpha\n");
        fsrtest::Spit(w.src() + "/docs/b.txt", "bravo\n");
        fsrtest::Spit(w.src() + "/c.txt", "charlie\n");
        ::chmod((w.src() + "/docs").c_str(), 0751);
        // The entry for user 1001 is what the ACL case searches for after the restore. An ACL with
        // a named user must also have a mask entry, hence m::r--.
        acls = setAcl(w.src() + "/c.txt", "u::rw-,u:1001:r--,g::r--,m::r--,o::---");
        // Two four-byte writes, at 0 and at 8388604, give a length of exactly 8388608 bytes with
        // nothing written in between, which leaves the hole.
        int fd = ::open((w.src() + "/sparse.img").c_str(), O_CREAT | O_WRONLY, 0644);
        ::pwrite(fd, "head", 4, 0);
        ::pwrite(fd, "tail", 4, kSparseSize - 4);
        ::close(fd);
        ::symlink("c.txt", (w.src() + "/link").c_str());
        w.backup(1, {w.src()});
        items = w.itemsIn(1);
    }
    // By default the source directory's own name is kept below the destination, so docs/a.txt is
    // expected at src/docs/a.txt there. Cases with a stripLevel or a mapping build their paths
    // themselves.
    std::string out(const std::string& rel) const { return w.dest() + "/src/" + rel; }
};

// Fills the placeholders of an expected text from the scene. It has to run after prepare, which
// may change the item count: with items at 4, "1 of {M} items" becomes "1 of 4 items".
std::string expand(std::string text, const Scene& s)
{
    auto put = [&](const std::string& key, const std::string& value) {
        // Each search starts again at the front of the text, so a value must not contain its own
        // key, or the loop would never end.
        for (size_t p; (p = text.find(key)) != std::string::npos;)
            text.replace(p, key.size(), value);
    };
    put("{M}", std::to_string(s.items));
    put("{src}", s.w.src());
    put("{dest}", s.w.dest());
    put("{job}", s.job);
    put("{results}", s.w.resultsFile(kJob));
    return text;
}

// One run of the program. A null prepare leaves the default job as it is and a null check adds
// nothing. The expected parts are looked up separately, so their order is not tested, and an empty
// list leaves that stream unchecked.
struct JobCase {
    const char* label;
    std::function<void(Scene&, json&)> prepare;
    int status;
    std::vector<std::string> out;  // lines or parts of the summary ({M}, {src}, ... expanded)
    std::vector<std::string> err;
    std::function<void(const Scene&, const ProgramResult&)> check;
};

class FsRestoreJobs : public ::testing::TestWithParam<JobCase> {};

// Builds a new scene for each case, lets prepare alter the scene and the job document, writes the
// job, runs the program, then compares status, output and tree. No case sees files left in
// another's workplace.
TEST_P(FsRestoreJobs, ExitStatusSummaryAndTree)
{
    const JobCase& c = GetParam();
    Scene s;
    json doc = s.w.jobDoc(kJob, {1});
    // Set before prepare runs, because a case may write the job file itself. It must be the path
    // writeJob writes to, since this is the one handed to the program.
    s.job = s.w.root() + "/job.json";
    if (c.prepare)
        c.prepare(s, doc);
    // GTEST_SKIP inside prepare only leaves that lambda, so the test body has to look for the skip
    // and stop here itself.
    if (::testing::Test::IsSkipped())
        return;
    // A null document says that prepare has already put its own text at the job path; writing here
    // would replace it.
    if (!doc.is_null())
        s.w.writeJob(doc);
    ProgramResult r = fsrtest::RunProgram("fsrestore", {"run", s.job}, s.w.settings());
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string& part : c.out)
        EXPECT_NE(r.out.find(expand(part, s)), std::string::npos) << expand(part, s) << "\n--- stdout:\n" << r.out;
    for (const std::string& part : c.err)
        EXPECT_NE(r.err.find(expand(part, s)), std::string::npos) << expand(part, s) << "\n--- stderr:\n" << r.err;
    if (c.check)
        c.check(s, r);
}

// Writes a mapping file beside the job and returns its path, ready to be the job's mappingFile
// value. Each line of the text is a quoted source path, a comma, a quoted target path and CRLF.
json mapping(const Scene& s, const std::string& name, const std::string& text)
{
    fsrtest::Spit(s.w.root() + "/" + name, text);
    return s.w.root() + "/" + name;
}

// The statuses expected here follow one scheme: 0 for a job that finished, 1 for a job that failed
// as a whole, 2 for a job refused before anything was restored, and 3 for a job that ended with
// some items or selected paths not restored.
const JobCase kJobCases[] = {
    {"every_item_restored", nullptr, 0,
     {"restore of job 61 finished\n", "{M} restored, 0 skipped, 0 failed, 0 never arrived (of {M})",
      "  results:        {results}\n", "  journal:        "},
     {},
     [](const Scene& s, const ProgramResult&) {
         // This compares the relative paths in both trees, not what the files hold; the contents
         // are sampled by the lines that follow.
         EXPECT_EQ(fsrtest::TreeBelow(s.w.dest() + "/src"), fsrtest::TreeBelow(s.w.src()));
         EXPECT_EQ(fsrtest::Slurp(s.out("docs/b.txt")), "bravo\n");
         EXPECT_EQ(fsrtest::Slurp(s.out("c.txt")), "charlie\n");
         // Holes stay holes by default ("sparse": true).
         EXPECT_LT(allocated(s.out("sparse.img")), kSparseSize / 4);
         // The full length is checked as well, because a file cut short would also pass the limit
         // on allocated space.
         EXPECT_EQ(std::filesystem::file_size(s.out("sparse.img")), kSparseSize);
         // The results file is closed with its end line.
         const std::string results = fsrtest::Slurp(s.w.resultsFile(kJob));
         EXPECT_NE(results.find("EndIndexedRestore"), std::string::npos) << results;
         // A job that finishes leaves no restart record. The restartCheckpoint case expects the
         // same path to exist.
         EXPECT_FALSE(std::filesystem::exists(s.w.base() + "/agent/RestoreRestart/2/61/RestartInfo"));
     }},
    {"selected_path_not_in_archive",
     [](Scene& s, json& d) { d["archives"][0]["select"] = {s.w.src() + "/docs", s.w.src() + "/nope"}; }, 3,
     {"3 restored, 0 skipped, 0 failed, 0 never arrived (of 3)", "not in archive: 1 selected path"},
     {"not in archive 1: {src}/nope\n"},
     [](const Scene& s, const ProgramResult& r) {
         // The three restored items are docs and its two files. The path missing from the archive
         // is not part of that total, yet it is enough to turn the status into 3.
         EXPECT_EQ(fsrtest::Slurp(s.out("docs/a.txt")), "alpha\n");
         EXPECT_FALSE(std::filesystem::exists(s.out("c.txt")));
         // The first and the last match being at the same position means the message occurs once;
         // that it occurs at all is covered by the expected stderr part.
         EXPECT_EQ(r.err.find("not in archive 1:"), r.err.rfind("not in archive 1:")) << "named once: " << r.err;
     }},
    {"no_selected_path_in_archive", [](Scene& s, json& d) { d["archives"][0]["select"] = {s.w.src() + "/nope"}; },
     2, {}, {"not in archive 1: {src}/nope\n", "nothing to restore"},
     [](const Scene& s, const ProgramResult& r) {
         // With nothing left to restore, the program must stop before it creates the destination
         // or prints a summary.
         EXPECT_FALSE(std::filesystem::exists(s.w.dest()));
         EXPECT_EQ(r.out, "");
     }},
    {"archive_fails_to_open",
     [](Scene& s, json&) { std::filesystem::remove(s.w.store() + "/afiles/1.pl"); }, 1,
     {"restore of job 61 FAILED\n", "{M} of {M} items not restored (An archive file could not be opened.)",
      "0 restored, 0 skipped, 0 failed, {M} never arrived (of {M})", "major 0x18000032"},
     {},
     [](const Scene& s, const ProgramResult&) {
         // Only the archive's data file was removed; its index is still there, so the total is
         // known. Directories may have been made, but no regular file may appear.
         for (const std::string& p : fsrtest::TreeBelow(s.w.dest()))
             EXPECT_FALSE(std::filesystem::is_regular_file(s.w.dest() + "/" + p)) << p;
     }},
    {"start_up_refused", [](Scene&, json& d) { d["reservedString"] = "SkiffDriveRestore=1"; }, 1,
     {"restore of job 61 FAILED\n", "0 restored, 0 skipped, 0 failed, {M} never arrived (of {M})"}, {},
     [](const Scene& s, const ProgramResult&) { EXPECT_TRUE(fsrtest::TreeBelow(s.w.dest()).empty()); }},
    {"set_up_fails_after_a_directory",
     [](Scene& s, json& d) {
         // The plan starts with the directory src: nothing of it was restored.
         fsrtest::Spit(s.w.dest() + "/here.txt", "was here\n");
         d["taskOptions"] = {{"options", {{"0x1d4cd", 0}}}};
     },
     1, {"restore of job 61 FAILED\n", "0 restored, 0 skipped, 0 failed, {M} never arrived (of {M})",
         "major 0x17000078"},
     {},
     [](const Scene& s, const ProgramResult&) {
         // The file put there beforehand must survive and stay alone, so the exact listing also
         // shows that the directory src was not left behind.
         EXPECT_EQ(fsrtest::TreeBelow(s.w.dest()), std::vector<std::string>{"here.txt"});
     }},
    {"archive_cut_short",
     [](Scene& s, json& d) {
         // The archive ends inside the last item the job selects.
         const std::vector<std::string> selected = {"/docs", "/docs/a.txt", "/docs/b.txt", "/c.txt"};
         d["archives"][0]["select"] = {s.w.src() + "/docs", s.w.src() + "/c.txt"};
         // Finds which selected item lies furthest into the archive. An index line begins with a
         // decimal offset and ends with a tab and the path; stoull stops at the first character
         // that is not a digit. The order is read from the index rather than assumed.
         uint64_t last = 0;
         std::istringstream index(fsrtest::Slurp(s.w.store() + "/afiles/1.idx"));
         for (std::string line; std::getline(index, line);) {
             const std::string path = line.substr(line.rfind('\t') + 1);
             const uint64_t offset = std::stoull(line);
             for (const std::string& rel : selected)
                 if (path == s.w.src() + rel && offset >= last) {
                     last = offset;
                     // Drops the leading slash, so that the name fits out() and the failure
                     // message: /c.txt becomes c.txt.
                     s.lastItem = rel.substr(1);
                 }
         }
         ASSERT_GT(last, 0u);
         // Keeps the archive up to 40 bytes past the start of that item: an item at offset 5000
         // would leave a file of 5040 bytes. Items stored before it stay whole.
         std::filesystem::resize_file(s.w.store() + "/afiles/1.pl", last + 40);
         // The job selects four items, so {M} must be 4 here and not the archive's total; three
         // restored and one failed add up to it.
         s.items = selected.size();
         // Progress after every item, as a slow machine sees it.
         std::ofstream settings(s.w.settings(), std::ios::app);
         settings << "[EventManager]\nnUpdateRecoverySec=0\n";
     },
     // The item the archive ends in fails alone, as unreadable; the job
     // ends in order, the directory docs with it.
     3, {"3 restored, 0 skipped, 1 failed, 0 never arrived", "1 of {M} items not restored"}, {},
     [](const Scene& s, const ProgramResult& r) {
         // The item that failed must not leave a partly written file under its final name.
         EXPECT_FALSE(std::filesystem::exists(s.out(s.lastItem))) << s.lastItem;
         EXPECT_NE(r.out.find("failed items:   " + s.w.src() + "/" + s.lastItem +
                              ": The item could not be read from the backup media."),
                   std::string::npos)
             << r.out;
         // Which file comes last depends on the order of the backup, so the loop covers all three
         // and passes over the one that was cut.
         for (const char* rel : {"docs/a.txt", "docs/b.txt", "c.txt"}) {
             if (s.lastItem != rel) {
                 EXPECT_TRUE(std::filesystem::is_regular_file(s.out(rel))) << rel;
             }
         }
     }},
    {"an_item_fails",
     [](Scene& s, json& d) {
         // The target is an absolute path outside the destination. That item must fail and create
         // nothing there, while the rest of the job goes on.
         d["mappingFile"] = mapping(s, "map.txt", "\"" + s.w.src() + "/c.txt\",\"/outside-of-the-destination/c\"\r\n");
     },
     3, {"restore of job 61 finished with items not restored\n", "1 failed", "1 of {M} items not restored"}, {},
     [](const Scene& s, const ProgramResult&) {
         EXPECT_FALSE(std::filesystem::exists("/outside-of-the-destination"));
         EXPECT_EQ(fsrtest::Slurp(s.out("docs/a.txt")), "alpha\n");
     }},
    {"job_field_of_the_wrong_type", [](Scene&, json& d) { d["sparse"] = "yes"; }, 2, {},
     {"{job}: \"sparse\" must be true or false"},
     [](const Scene& s, const ProgramResult&) { EXPECT_FALSE(std::filesystem::exists(s.w.dest())); }},
    {"archive_entry_of_the_wrong_type", [](Scene&, json& d) { d["archives"][0]["select"] = {5}; }, 2, {},
     {"{job}: \"archives[0].select[0]\" must be a path"}, nullptr},
    {"job_file_not_json", [](Scene& s, json& d) {
         fsrtest::Spit(s.job, "{\"jobId\": 61,");
         d = json();
     },
     2, {}, {"{job} is not valid JSON"}, nullptr},
    {"store_missing", [](Scene& s, json& d) { d["store"] = s.w.root() + "/nostore"; }, 2, {},
     {"the archive store ", "/nostore does not exist"}, nullptr},
    {"archive_not_in_store", [](Scene&, json& d) { d["archives"] = {{{"id", 7}}}; }, 2, {},
     {"archive 7 is not in the store"}, nullptr},
    {"sparse_false_writes_the_holes", [](Scene&, json& d) { d["sparse"] = false; }, 0, {"finished\n"}, {},
     [](const Scene& s, const ProgramResult&) {
         // The lower limit is 8388608 - 65536 = 8323072 bytes, so nearly the whole length must be
         // backed by real blocks.
         EXPECT_GE(allocated(s.out("sparse.img")), kSparseSize - 64 * 1024);
         EXPECT_EQ(fsrtest::Slurp(s.out("sparse.img")).substr(kSparseSize - 4), "tail");
     }},
    {"sparse_false_with_allHoles_keeps_them",
     [](Scene&, json& d) {
         // The allHoles option wins over "sparse": false, so the limit is again the one for a file
         // with holes.
         d["sparse"] = false;
         d["options"] = {"allHoles"};
     },
     0, {"finished\n"}, {},
     [](const Scene& s, const ProgramResult&) { EXPECT_LT(allocated(s.out("sparse.img")), kSparseSize / 4); }},
    {"restoreUnmapped_false_leaves_the_rest",
     [](Scene& s, json& d) {
         // Only docs/a.txt is mapped. Items without a mapping are left out without counting as
         // failures, so the status stays 0.
         d["mappingFile"] = mapping(s, "map.txt", "\"" + s.w.src() + "/docs/a.txt\",\"" + s.w.dest() + "/mapped/a\"\r\n");
         d["restoreUnmapped"] = false;
     },
     0, {}, {},
     [](const Scene& s, const ProgramResult&) {
         EXPECT_EQ(fsrtest::Slurp(s.w.dest() + "/mapped/a"), "alpha\n");
         EXPECT_FALSE(std::filesystem::exists(s.out("c.txt")));
         EXPECT_FALSE(std::filesystem::exists(s.out("docs/b.txt")));
     }},
    {"restoreUnmapped_true_restores_the_rest",
     [](Scene& s, json& d) {
         // The same mapping as in the case before, with only restoreUnmapped changed: c.txt now
         // goes to its usual place beside the mapped file.
         d["mappingFile"] = mapping(s, "map.txt", "\"" + s.w.src() + "/docs/a.txt\",\"" + s.w.dest() + "/mapped/a\"\r\n");
         d["restoreUnmapped"] = true;
     },
     0, {}, {},
     [](const Scene& s, const ProgramResult&) {
         EXPECT_EQ(fsrtest::Slurp(s.w.dest() + "/mapped/a"), "alpha\n");
         EXPECT_EQ(fsrtest::Slurp(s.out("c.txt")), "charlie\n");
     }},
    {"newer_file_on_disk_is_kept",
     [](Scene& s, json&) {
         fsrtest::Spit(s.out("c.txt"), "mine\n");
         // Access and modification time are set to the start of the year 2100 (UTC), later than
         // the archived copy. This has to follow the write, which would otherwise reset the
         // modification time.
         struct timespec t[2] = {{4102444800, 0}, {4102444800, 0}};
         ::utimensat(AT_FDCWD, s.out("c.txt").c_str(), t, 0);
     },
     0, {"finished\n"}, {},
     [](const Scene& s, const ProgramResult&) { EXPECT_EQ(fsrtest::Slurp(s.out("c.txt")), "mine\n"); }},
    {"unconditionalOverwrite_replaces_a_newer_file",
     [](Scene& s, json& d) {
         fsrtest::Spit(s.out("c.txt"), "mine\n");
         struct timespec t[2] = {{4102444800, 0}, {4102444800, 0}};
         ::utimensat(AT_FDCWD, s.out("c.txt").c_str(), t, 0);
         // The file on disk is prepared just as in the case before, so this option alone accounts
         // for the different result.
         d["options"] = {"unconditionalOverwrite"};
     },
     0, {"finished\n"}, {},
     [](const Scene& s, const ProgramResult&) { EXPECT_EQ(fsrtest::Slurp(s.out("c.txt")), "charlie\n"); }},
    {"restartCheckpoint_keeps_its_record", [](Scene&, json& d) { d["options"] = {"restartCheckpoint"}; }, 0,
     {"finished\n"}, {},
     [](const Scene& s, const ProgramResult&) {
         const std::string record = s.w.base() + "/agent/RestoreRestart/2/61/RestartInfo";
         ASSERT_TRUE(std::filesystem::is_regular_file(record));
         // The record must be readable and writable by its owner only.
         EXPECT_EQ(modeOf(record), 0600u);
         EXPECT_EQ(fsrtest::Slurp(s.out("c.txt")), "charlie\n");
     }},
    {"aclOnly_changes_only_the_acl_of_what_exists",
     [](Scene& s, json& d) {
         if (!s.acls)
             GTEST_SKIP() << "the file system keeps no ACLs";
         // The text differs from the archived "charlie", so the check can tell a changed ACL from
         // rewritten data.
         fsrtest::Spit(s.out("c.txt"), "current\n");
         // The file was written after the backup and is therefore newer than the archived one; by
         // default a newer file is kept, as an earlier case shows.
         d["overwrite"] = "always";
         d["options"] = {"aclOnly", "restoreAcls"};
     },
     0, {"finished\n"}, {},
     [](const Scene& s, const ProgramResult&) {
         EXPECT_EQ(fsrtest::Slurp(s.out("c.txt")), "current\n");
         EXPECT_NE(aclText(s.out("c.txt")).find("user:1001:r--"), std::string::npos) << aclText(s.out("c.txt"));
         // Files that are not on disk must not be created by a run that only sets ACLs.
         EXPECT_FALSE(std::filesystem::exists(s.out("docs/a.txt")));
     }},
    {"parent_directories_take_the_top_directorys_mode",
     [](Scene& s, json& d) {
         // A stripLevel of 0 keeps the full source path below the destination, so the directories
         // above docs have to be made although the job does not select them.
         d["sourcePaths"] = {{{"path", s.w.src() + "/docs"}, {"stripLevel", 0}}};
         d["archives"][0]["select"] = {s.w.src() + "/docs"};
     },
     0, {"finished\n"}, {},
     [](const Scene& s, const ProgramResult&) {
         EXPECT_EQ(fsrtest::Slurp(s.w.dest() + s.w.src() + "/docs/a.txt"), "alpha\n");
         // The directory above docs was not selected, so it has no restored mode of its own and is
         // expected to take the 0751 of docs, the top directory of the selection.
         EXPECT_EQ(modeOf(s.w.dest() + s.w.src()), 0751u);
     }},
    {"noParentDirs_leaves_them_as_made",
     [](Scene& s, json& d) {
         d["sourcePaths"] = {{{"path", s.w.src() + "/docs"}, {"stripLevel", 0}}};
         d["archives"][0]["select"] = {s.w.src() + "/docs"};
         d["options"] = {"noParentDirs"};
     },
     0, {"finished\n"}, {},
     [](const Scene& s, const ProgramResult&) {
         EXPECT_EQ(fsrtest::Slurp(s.w.dest() + s.w.src() + "/docs/a.txt"), "alpha\n");
         // With the option set, the directory keeps the 0700 it was made with instead of the 0751
         // of docs.
         EXPECT_EQ(modeOf(s.w.dest() + s.w.src()), 0700u);
     }},
};

// The label becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, FsRestoreJobs, ::testing::ValuesIn(kJobCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Bad command lines must give status 2 and a reason on stderr. No backup is made and no job file
// is written, so each refusal has to come from the arguments or from the missing file.
TEST(FsRestoreUsage, RefusesWhatItCannotDo)
{
    Workplace w;
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{}, "usage:"},
        {{"run"}, "usage:"},
        {{"run", w.root() + "/missing.json"}, "cannot read the job file"},
        {{"host", "--port", "7000"}, "--port is gone"},
        {{"control", "--socket", w.root() + "/s"}, "usage:"},
        {{"restore", w.root() + "/job.json"}, "usage:"},
    };
    for (const Case& c : cases) {
        ProgramResult r = fsrtest::RunProgram("fsrestore", c.args, w.settings());
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

}  // namespace

// On a terminal the progress bar is left showing the job's last state, not
// the one of its last redraw, above the summary.
TEST(FsRestoreTerminal, TheBarEndsWithTheJobsLastState)
{
    Workplace w;
    for (int i = 0; i < 40; ++i)
        fsrtest::Spit(w.src() + "/f" + std::to_string(i), std::string(1000, 'x'));
    w.backup(1, {w.src()});
    const uint64_t items = w.itemsIn(1);
    {
        // The inner block closes the stream, which flushes the settings to disk before the program
        // reads them. Appending keeps what the workplace already wrote there.
        std::ofstream settings(w.settings(), std::ios::app);
        settings << "[EventManager]\nnUpdateRecoverySec=0\n";
    }
    const std::string job = w.writeJob(w.jobDoc(kJob, {1}));

    // The test must not gain a controlling terminal from this, and the child must not inherit the
    // master side. The slave can be opened only after grantpt and unlockpt.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    char self[4096];
    // readlink adds no terminating zero, so one byte is held back for it. The program is expected
    // in the directory of the test binary: /build/bin/tests leads to /build/bin/fsrestore.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string program = self;
    program = program.substr(0, program.rfind('/')) + "/fsrestore";
    std::vector<std::string> args = {program, "run", job};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = fsrtest::KeptEnvironment();
    env.push_back("FSRESTORE_SETTINGS=" + w.settings());
    env.push_back("PATH=/usr/bin:/bin");
    // The pointers refer to the strings inside env, so they are collected only after the last
    // push_back; a later one could move the strings and leave them dangling.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Only stdout is the terminal. The slave is opened in the child alone: if the test held it
    // open too, the read loop below would never see the end.
    posix_spawn_file_actions_addopen(&actions, 1, slave.c_str(), O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);
    std::string out;
    char buf[4096];
    // Everything is read before waitpid, since a child that fills the terminal's buffer would
    // block in its write and never exit.
    for (;;) {
        const ssize_t got = ::read(master, buf, sizeof buf);
        if (got > 0) {
            out.append(buf, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        break;  // EIO: the program closed the terminal
    }
    ::close(master);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    const size_t summary = out.find("restore of job 61 finished");
    ASSERT_NE(summary, std::string::npos) << out;
    // Each redraw starts with a carriage return and a bracket, so searching backwards from the
    // summary finds the last one drawn before it.
    const size_t bar = out.rfind("\r[", summary);
    ASSERT_NE(bar, std::string::npos) << "no progress bar: " << out;
    const std::string last = out.substr(bar, summary - bar);
    // The final state must count every item: for an archive of 41 items the text is "41/41 items".
    const std::string all = std::to_string(items) + "/" + std::to_string(items) + " items";
    EXPECT_NE(last.find(all), std::string::npos) << last;
    EXPECT_NE(last.find("[##############################]"), std::string::npos) << last;
}
