// Whole jobs of large files written in the extent form: `fsarchive create
// --extent-size` writes each as a container and its extents, `fsrestore
// run` restores them through the controlling peer, and every file must come
// back identical in bytes and holes, with its owner, mode, ACL and times.
#include "harness/FileProbes.h"
#include "platform/store/ArchiveStore.h"
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

using fsrtest::ProgramResult;
using fsrtest::Workplace;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr time_t kMtime = 1234567890;
constexpr time_t kAtime = 1300000000;
constexpr uint64_t k64K = 64 * 1024;

// A file of `size` bytes holding pseudo-random data at the given ranges and
// holes elsewhere.
void makeSparse(const std::string& path, uint64_t size, const std::vector<std::pair<uint64_t, uint64_t>>& data,
                unsigned seed)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    for (const auto& [from, to] : data) {
        const std::string bytes = fsrtest::RandomBytes(static_cast<size_t>(to - from), seed++);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(from)),
                  static_cast<ssize_t>(bytes.size()));
    }
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

void setAcl(const std::string& path, const char* text)
{
    ASSERT_TRUE(fsrtest::SetAclFromText(path, ACL_TYPE_ACCESS, text)) << path;
}

// Owner, mode, ACL and times the large files carry.
void dressUp(const std::string& path)
{
    ASSERT_EQ(::chown(path.c_str(), 4321, 8765), 0);
    setAcl(path, "user::rw-,user:4321:r--,group::r--,mask::r--,other::---");
    struct timespec ts[2] = {{kAtime, 0}, {kMtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

void expectSameFile(const std::string& source, const std::string& restored)
{
    SCOPED_TRACE(restored);
    struct stat a, b;
    ASSERT_EQ(::stat(source.c_str(), &a), 0);
    ASSERT_EQ(::stat(restored.c_str(), &b), 0) << "not restored";
    EXPECT_EQ(a.st_size, b.st_size);
    EXPECT_TRUE(fsrtest::Slurp(source) == fsrtest::Slurp(restored)) << "bytes differ";
    EXPECT_EQ(fsrtest::DataRanges(source), fsrtest::DataRanges(restored)) << "holes differ";
    EXPECT_EQ(a.st_mode, b.st_mode);
    EXPECT_EQ(a.st_uid, b.st_uid);
    EXPECT_EQ(a.st_gid, b.st_gid);
    EXPECT_EQ(fsrtest::AclText(source, ACL_TYPE_ACCESS), fsrtest::AclText(restored, ACL_TYPE_ACCESS));
    EXPECT_EQ(b.st_mtime, a.st_mtime);
    EXPECT_EQ(b.st_atime, kAtime);  // read before anything here reads the file
}

// The figure before `label` in the summary's items line.
long long figure(const std::string& out, const std::string& label)
{
    std::smatch m;
    if (std::regex_search(out, m, std::regex("items: +.*?([0-9]+) " + label)))
        return std::stoll(m[1]);
    return -1;
}

// Lines of restore.out that name a path.
std::vector<std::string> resultLines(const Workplace& w, long long job)
{
    std::vector<std::string> lines;
    std::istringstream in(fsrtest::Slurp(w.resultsFile(job)));
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l[0] == '/')
            lines.push_back(l);
    return lines;
}

ProgramResult archive(const Workplace& w, uint64_t id, const std::vector<std::string>& extra,
                      const std::vector<std::string>& roots)
{
    std::vector<std::string> args = {"create", "--store", w.store(), "--id", std::to_string(id)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), roots.begin(), roots.end());
    return fsrtest::RunProgram("fsarchive", args, w.settings());
}

ProgramResult listing(const Workplace& w, uint64_t id)
{
    return fsrtest::RunProgram("fsarchive", {"list", "--store", w.store(), "--id", std::to_string(id)},
                               w.settings());
}

ProgramResult runJob(const Workplace& w, json doc)
{
    doc["options"] = json::array({"restoreAcls"});
    return fsrtest::RunProgram("fsrestore", {"run", w.writeJob(doc)}, w.settings());
}

struct FormCase {
    const char* label;
    std::vector<std::string> options;
    uint64_t size;
    std::vector<std::pair<uint64_t, uint64_t>> data;
    uint64_t extents;  // extent items the archive must hold
};

class ExtentForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(ExtentForms, LargeFileComesBackWhole)
{
    const FormCase& c = GetParam();
    Workplace w;
    fsrtest::Spit(w.src() + "/a.txt", "alpha\n");
    makeSparse(w.src() + "/big.bin", c.size, c.data, 3);
    dressUp(w.src() + "/big.bin");
    fsrtest::Spit(w.src() + "/z.txt", "zulu\n");
    ProgramResult a = archive(w, 1, c.options, {w.src()});
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    ProgramResult l = listing(w, 1);
    ASSERT_EQ(l.status, 0) << l.out << l.err;
    EXPECT_NE(l.out.find("big.bin: " + std::to_string(c.size) + " bytes, " + std::to_string(c.extents) + " extents"),
              std::string::npos)
        << l.out;
    EXPECT_NE(l.out.find(", covered"), std::string::npos) << l.out;

    ProgramResult r = runJob(w, w.jobDoc(1701, {1}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expectSameFile(w.src() + "/big.bin", w.dest() + "/src/big.bin");
    EXPECT_EQ(fsrtest::Slurp(w.dest() + "/src/a.txt"), "alpha\n");
    EXPECT_EQ(fsrtest::Slurp(w.dest() + "/src/z.txt"), "zulu\n");
    // One line and one count for the large file; its extents move bytes only.
    int bigLines = 0;
    for (const std::string& line : resultLines(w, 1701)) {
        EXPECT_EQ(line.find("/big.bin/"), std::string::npos) << line;
        bigLines += line.find("/big.bin ") != std::string::npos;
    }
    EXPECT_EQ(bigLines, 1);
    EXPECT_EQ(figure(r.out, "restored"), 4) << r.out;  // src, a.txt, big.bin, z.txt
    EXPECT_EQ(figure(r.out, "failed"), 0) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ExtentForms,
    ::testing::Values(
        FormCase{"exact_multiple", {"--extent-size", "65536"}, 4 * k64K, {{0, 4 * k64K}}, 4},
        FormCase{"remainder", {"--extent-size", "65536"}, 200000, {{0, 200000}}, 4},
        FormCase{"single_extent", {"--extent-size", "65536", "--single-extent"}, 300000, {{0, 300000}}, 1},
        FormCase{"holes_across_boundaries",
                 {"--extent-size", "65536"},
                 1024 * 1024,
                 {{10000, 20000}, {600000, 700000}},
                 16},
        FormCase{"threshold_and_leading_hole",
                 {"--extent-size", "131072", "--extent-threshold", "100000"},
                 500000,
                 {{300000, 310000}},
                 4}),
    [](const ::testing::TestParamInfo<FormCase>& i) { return std::string(i.param.label); });

// Several large files between small ones, one of them below a path too long
// for a file header, across two archives of one job; in place as well.
TEST(ExtentJobs, MixedTreeTwoArchivesOutOfPlaceAndInPlace)
{
    Workplace w;
    std::string deep = w.src() + "/deep";
    while (deep.size() < 1100)
        deep += "/directory-with-a-rather-long-name";
    fsrtest::Spit(w.src() + "/a.txt", "a\n");
    makeSparse(w.src() + "/one.bin", 300000, {{0, 300000}}, 11);
    fsrtest::Spit(w.src() + "/m.txt", "m\n");
    makeSparse(deep + "/two.bin", 500000, {{0, 1000}, {400000, 500000}}, 12);
    makeSparse(w.src() + "/second/three.bin", 200001, {{0, 200001}}, 13);
    fsrtest::Spit(w.src() + "/second/z.txt", "z\n");
    for (const char* f : {"/one.bin", "/second/three.bin"})
        dressUp(w.src() + f);
    dressUp(deep + "/two.bin");
    const std::vector<std::string> opts = {"--extent-size", "65536"};
    ASSERT_EQ(archive(w, 1, opts, {w.src() + "/a.txt", w.src() + "/one.bin", w.src() + "/m.txt", w.src() + "/deep"})
                  .status,
              0);
    ASSERT_EQ(archive(w, 2, opts, {w.src() + "/second"}).status, 0);
    ASSERT_EQ(listing(w, 1).status, 0);

    json doc = w.jobDoc(1702, {1, 2});
    ProgramResult r = runJob(w, doc);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expectSameFile(w.src() + "/one.bin", w.dest() + "/src/one.bin");
    expectSameFile(deep + "/two.bin", w.dest() + "/src" + deep.substr(w.src().size()) + "/two.bin");
    expectSameFile(w.src() + "/second/three.bin", w.dest() + "/src/second/three.bin");
    EXPECT_EQ(fsrtest::Slurp(w.dest() + "/src/m.txt"), "m\n");
    EXPECT_EQ(figure(r.out, "failed"), 0) << r.out;

    // In place: the files the job replaces come back as they were.
    const std::string before = fsrtest::Slurp(w.src() + "/one.bin");
    ASSERT_EQ(::unlink((w.src() + "/one.bin").c_str()), 0);
    makeSparse(w.src() + "/second/three.bin", 10, {{0, 10}}, 99);
    json inPlace = w.jobDoc(1703, {1, 2});
    inPlace.erase("destination");
    inPlace["overwrite"] = "always";
    ProgramResult p = runJob(w, inPlace);
    ASSERT_EQ(p.status, 0) << p.out << p.err;
    EXPECT_TRUE(fsrtest::Slurp(w.src() + "/one.bin") == before);
    expectSameFile(w.dest() + "/src/second/three.bin", w.src() + "/second/three.bin");
}

// Selected paths through version-10 seeks: only the chosen large file is read.
TEST(ExtentJobs, SelectedLargeFileByVersion10Seeks)
{
    Workplace w;
    makeSparse(w.src() + "/big.bin", 400000, {{0, 400000}}, 21);
    dressUp(w.src() + "/big.bin");
    makeSparse(w.src() + "/other.bin", 400000, {{0, 400000}}, 22);
    ASSERT_EQ(archive(w, 1, {"--extent-size", "65536"}, {w.src()}).status, 0);
    json doc = w.jobDoc(1704, {1});
    doc["seekForm"] = "v10";
    doc["archives"][0]["select"] = json::array({w.src() + "/big.bin"});
    ProgramResult r = runJob(w, doc);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expectSameFile(w.src() + "/big.bin", w.dest() + "/src/big.bin");
    EXPECT_FALSE(std::filesystem::exists(w.dest() + "/src/other.bin"));
    EXPECT_EQ(figure(r.out, "restored"), 1) << r.out;
}

// A container the rules skip (the destination holds a newer file) is left
// as it stands and counted skipped; what the restore head reads for it is
// counted in tests/e2e/test_extent_hostile.cpp.
TEST(ExtentJobs, SkippedContainerIsLeftAndCounted)
{
    Workplace w;
    makeSparse(w.src() + "/big.bin", 400000, {{0, 400000}}, 31);
    ASSERT_EQ(archive(w, 1, {"--extent-size", "65536"}, {w.src()}).status, 0);
    std::filesystem::create_directories(w.dest() + "/src");
    fsrtest::Spit(w.dest() + "/src/big.bin", "NEWER\n");
    struct timespec ts[2] = {{4102444800, 0}, {4102444800, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (w.dest() + "/src/big.bin").c_str(), ts, 0), 0);
    json doc = w.jobDoc(1705, {1});
    doc["seekForm"] = "v10";
    doc["archives"][0]["select"] = json::array({w.src() + "/big.bin"});
    ProgramResult r = runJob(w, doc);
    EXPECT_EQ(fsrtest::Slurp(w.dest() + "/src/big.bin"), "NEWER\n");
    EXPECT_EQ(figure(r.out, "skipped"), 1) << r.out;
    EXPECT_EQ(figure(r.out, "restored"), 0) << r.out;
}

// An extent that cannot be written (its offset lies past its container's
// size) fails its container: the result line carries the code, the file this
// job made is removed, nothing is written beyond the container's size, and
// the other files are whole.
TEST(ExtentJobs, FailedExtentFailsItsContainer)
{
    Workplace w;
    makeSparse(w.src() + "/big.bin", 300000, {{0, 300000}}, 41);
    fsrtest::Spit(w.src() + "/z.txt", "zulu\n");
    ASSERT_EQ(archive(w, 1, {"--extent-size", "65536"}, {w.src()}).status, 0);
    const uint64_t extentAt = w.itemOffset(1, w.src() + "/big.bin/00000002");
    ASSERT_GT(extentAt, 0u);
    // The extent's header buffer: its offset moved far past the file.
    fsrtest::EditArchiveBuffer(w.store() + "/afiles/1.pl", extentAt, [](std::vector<unsigned char>& payload) {
        const uint64_t far = 1ULL << 40;
        for (int i = 0; i < 8; ++i)
            payload[80 + i] = static_cast<unsigned char>(far >> (56 - 8 * i));
    });

    ProgramResult r = runJob(w, w.jobDoc(1706, {1}));
    ASSERT_GE(r.status, 0) << "the process must not die";
    EXPECT_EQ(fsrtest::Slurp(w.dest() + "/src/z.txt"), "zulu\n");
    EXPECT_FALSE(std::filesystem::exists(w.dest() + "/src/big.bin")) << "a partial file the job made stays";
    bool failedLine = false;
    for (const std::string& line : resultLines(w, 1706))
        if (line.find("/big.bin ") != std::string::npos)
            failedLine = line.find("[ ") != std::string::npos;
    EXPECT_TRUE(failedLine) << fsrtest::Slurp(w.resultsFile(1706));
    EXPECT_EQ(figure(r.out, "failed"), 1) << r.out;
}

// Pieces the archive cannot deliver (the index points past the end of the
// archive file): the restore head answers a read error for each, the
// controlling peer names the item by its archive and offset, and the large
// file fails once, under its own name, with the read error's reason. Its
// file goes only when this job made it.
struct UnreadableCase {
    const char* label;
    bool preExisting;   // a file stood at the name before the job
    bool tailLost;      // the archive file ends before the third extent
    const char* seekForm;  // "" selects the tree by path (plain seeks)
};

class UnreadableExtents : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableExtents, FailTheirContainerOnce)
{
    const UnreadableCase& c = GetParam();
    Workplace w;
    fsrtest::Spit(w.src() + "/a.txt", "alpha\n");
    makeSparse(w.src() + "/big.bin", 300000, {{0, 300000}}, 61);
    fsrtest::Spit(w.src() + "/z.txt", "zulu\n");
    ASSERT_EQ(archive(w, 1, {"--extent-size", "65536"}, {w.src()}).status, 0);
    ArchiveStore store(w.store());
    std::vector<ArchiveIndexEntry> index;
    ASSERT_FALSE(store.readIndex(1, index).IsError());
    uint64_t extentAt = 0;
    for (const ArchiveIndexEntry& e : index)
        if (e.path == w.src() + "/big.bin/00000002")
            extentAt = e.offset;
    ASSERT_GT(extentAt, 0u);
    if (c.tailLost) {
        ASSERT_EQ(::truncate(store.archiveFilePath(1).c_str(), static_cast<off_t>(extentAt)), 0);
    } else {
        struct stat pl;
        ASSERT_EQ(::stat(store.archiveFilePath(1).c_str(), &pl), 0);
        std::string text;
        for (ArchiveIndexEntry& e : index) {
            if (e.offset == extentAt)
                e.offset = static_cast<uint64_t>(pl.st_size) + 4096;
            text += FsrFormatIndexLine(e) + "\n";
        }
        fsrtest::Spit(store.indexPath(1), text);
    }
    const std::string big = w.dest() + "/src/big.bin";
    json doc = w.jobDoc(1708, {1});
    if (*c.seekForm)
        doc["seekForm"] = c.seekForm;
    else
        doc["archives"][0]["select"] = json::array({w.src()});
    if (c.preExisting) {
        std::filesystem::create_directories(w.dest() + "/src");
        fsrtest::Spit(big, "stood here before the job\n");
        doc["overwrite"] = "always";
    }
    ProgramResult r = runJob(w, doc);
    ASSERT_GE(r.status, 0) << "the process must not die";
    EXPECT_EQ(fsrtest::Slurp(w.dest() + "/src/a.txt"), "alpha\n");
    EXPECT_EQ(std::filesystem::exists(big), c.preExisting) << "a partial file the job made stays, or one that stood went";

    int bigLines = 0;
    int zuluLines = 0;
    for (const std::string& line : resultLines(w, 1708)) {
        EXPECT_EQ(line.find("/big.bin/"), std::string::npos) << "an extent has a line of its own: " << line;
        EXPECT_EQ(line.find("(unreadable item)"), std::string::npos) << line;
        if (line.find("/big.bin ") != std::string::npos) {
            ++bigLines;
            EXPECT_NE(line.find("The item could not be read from the backup media."), std::string::npos) << line;
        }
        if (line.rfind(w.src() + "/z.txt ", 0) == 0) {
            ++zuluLines;
            EXPECT_NE(line.find("The item could not be read from the backup media."), std::string::npos) << line;
        }
    }
    EXPECT_EQ(bigLines, 1) << fsrtest::Slurp(w.resultsFile(1708));
    if (c.tailLost)
        EXPECT_EQ(zuluLines, 1) << "an unreadable plain item is named by the peer";
    else
        EXPECT_EQ(fsrtest::Slurp(w.dest() + "/src/z.txt"), "zulu\n");
    EXPECT_EQ(figure(r.out, "failed"), c.tailLost ? 2 : 1) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, UnreadableExtents,
    ::testing::Values(UnreadableCase{"one_extent_v10_new_file", false, false, "v10"},
                      UnreadableCase{"one_extent_plain_seeks_existing_file", true, false, ""},
                      UnreadableCase{"archive_tail_lost_v10_new_file", false, true, "v10"}),
    [](const ::testing::TestParamInfo<UnreadableCase>& i) { return std::string(i.param.label); });

// A stop in the middle of a large file runs no attribute phase: the file
// does not get its backed-up times, and it is reported failed, not
// restored. A file that stood at the name before the job is kept; one the
// job made is removed. A stop that falls between two pieces is pinned down
// with a crafted stream in tests/e2e/test_extent_hostile.cpp.
class ExtentStop : public ::testing::TestWithParam<bool> {};

TEST_P(ExtentStop, StopInTheMiddleSetsNoTimes)
{
    const bool preExisting = GetParam();
    Workplace w;
    makeSparse(w.src() + "/big.bin", 48 * 1024 * 1024, {{0, 48 * 1024 * 1024}}, 51);
    dressUp(w.src() + "/big.bin");
    ASSERT_EQ(archive(w, 1, {"--extent-size", "1048576"}, {w.src()}).status, 0);
    const std::string big = w.dest() + "/src/big.bin";
    json doc = w.jobDoc(1707, {1});
    if (preExisting) {
        std::filesystem::create_directories(w.dest() + "/src");
        fsrtest::Spit(big, "stood here before the job\n");
        doc["overwrite"] = "always";
    }
    fsrtest::Program program("fsrestore", {"run", w.writeJob(doc)}, w.settings());
    pid_t session = -1;
    ASSERT_TRUE(fsrtest::WaitFor(
        [&] {
            auto kids = fsrtest::ChildrenOf(program.pid());
            if (kids.size() == 1)
                session = kids[0];
            return session > 0;
        },
        60s));
    ASSERT_TRUE(fsrtest::WaitFor(
        [&] {
            struct stat st;
            return ::stat(big.c_str(), &st) == 0 && st.st_size > 1024 * 1024;
        },
        120s));
    ASSERT_EQ(::kill(session, SIGSTOP), 0);
    ASSERT_EQ(::kill(program.pid(), SIGINT), 0);
    EXPECT_TRUE(fsrtest::WaitFor([&] { return program.errSoFar().find("stopping the job") != std::string::npos; }, 30s));
    ::kill(session, SIGCONT);
    ProgramResult r = program.wait();
    struct stat st;
    const bool present = ::stat(big.c_str(), &st) == 0;
    if (preExisting) {
        ASSERT_TRUE(present) << "a file that stood before the job was removed";
    }
    if (present) {
        EXPECT_NE(st.st_mtime, kMtime) << "the attribute phase ran after a stop";
        EXPECT_LE(st.st_size, 48 * 1024 * 1024);
    }
    // One failed line for the file, whether the stop cut a piece or fell
    // between two; none for its pieces.
    int bigLines = 0;
    for (const std::string& line : resultLines(w, 1707)) {
        if (line.find("/big.bin") == std::string::npos)
            continue;
        EXPECT_EQ(line.find("/big.bin/"), std::string::npos) << line;
        EXPECT_NE(line.find("[ "), std::string::npos) << "not reported failed: " << line;
        ++bigLines;
    }
    EXPECT_EQ(bigLines, 1) << fsrtest::Slurp(w.resultsFile(1707));
}

INSTANTIATE_TEST_SUITE_P(Programs, ExtentStop, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "over_existing_file" : "new_file");
                         });

}  // namespace
