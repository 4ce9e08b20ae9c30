// Whole jobs of files backed up in the Windows form: `fsarchive create
// --client-os 2 --windows-streams` writes each regular file's data as
// backup streams (security, a named alternate stream, the data or sparse
// blocks), `fsarchive list` decodes and checks them, and `fsrestore run`
// must bring every file back byte for byte, owned by root with mode 0700.
#include "harness/FileProbes.h"
#include "tools/ProgramHarness.h"
#include "tools/fsarchive/ArchiveTool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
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

namespace {

// Windows client id written into the headers.
const std::string kWindowsOs = "2";

// Fills each half-open range [from, to) with random bytes and leaves the rest of the file
// unwritten, so that it reads as zeros and can stay a hole. The ASSERT macros need a function
// returning void, and a failure leaves this helper, not the test that called it.
void makeFile(const std::string& path, uint64_t size, const std::vector<std::pair<uint64_t, uint64_t>>& data,
              unsigned seed)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    for (const auto& [from, to] : data) {
        // The seed moves on for each range, so two ranges of a file differ and a block restored to
        // the wrong place shows. The test steps it by ten between files: sparse.bin starts at 51
        // and its second range uses 52.
        const std::string bytes = fsrtest::RandomBytes(static_cast<size_t>(to - from), seed++);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(from)),
                  static_cast<ssize_t>(bytes.size()));
    }
    // The length is set last because the ranges may stop short of it: sparse.bin is written up to
    // byte 1100001 and then extended to 2097152, which leaves a hole at its end.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ASSERT_EQ(::fchown(fd, 4321, 8765), 0);
    ::close(fd);
}

// Takes the number in front of the label on the items line. The lazy .*? matters: in "items: 3
// restored, 12 failed" a greedy one would leave 2 for the group instead of 12. A missing line or
// label gives -1, so it cannot pass for a zero.
long long figure(const std::string& out, const std::string& label)
{
    std::smatch m;
    if (std::regex_search(out, m, std::regex("items: +.*?([0-9]+) " + label)))
        return std::stoll(m[1]);
    return -1;
}

struct FileCase {
    const char* name;
    uint64_t size;
    std::vector<std::pair<uint64_t, uint64_t>> data;
    // Asks the test to compare the data ranges too: the bytes alone would be equal even if the
    // holes came back as written zeros.
    bool sparse;
};

const std::vector<FileCase> kFiles = {
    {"empty.txt", 0, {}, false},
    {"one.bin", 1, {{0, 1}}, false},
    {"small.txt", 23, {{0, 23}}, false},
    {"several.bin", 3 * 1024 * 1024 + 7, {{0, 3 * 1024 * 1024 + 7}}, false},
    // Holes before, between and after the data, so the sparse form and its
    // closing empty block are all needed.
    {"sparse.bin", 2 * 1024 * 1024, {{300000, 400000}, {1100000, 1100001}}, true},
};

class WindowsStreamJobs : public ::testing::TestWithParam<size_t> {};

TEST_P(WindowsStreamJobs, EveryFileComesBackByteForByteOwnedByRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the source files another owner";
    const size_t chunk = GetParam();
    Workplace w;
    unsigned seed = 1;
    for (const FileCase& f : kFiles)
        makeFile(w.src() + "/" + f.name, f.size, f.data, seed += 10);
    makeFile(w.src() + "/sub/inner.txt", 5, {{0, 5}}, 99);

    ProgramResult a = fsrtest::RunProgram("fsarchive",
                                          {"create", "--store", w.store(), "--id", "1", "--chunk",
                                           std::to_string(chunk), "--client-os", kWindowsOs, "--windows-streams",
                                           w.src()},
                                          w.settings());
    ASSERT_EQ(a.status, 0) << a.out << a.err;

    ProgramResult l = fsrtest::RunProgram("fsarchive", {"list", "--store", w.store(), "--id", "1"}, w.settings());
    ASSERT_EQ(l.status, 0) << l.out << l.err;
    EXPECT_EQ(l.out.find("bad streams"), std::string::npos) << l.out;
    // Security, the named alternate stream, then the data.
    EXPECT_NE(l.out.find("small.txt [streams 3:20 4:" + std::to_string((w.src() + "/small.txt").size()) +
                         "(:origin:$DATA) 1:23]"),
              std::string::npos)
        << l.out;
    EXPECT_NE(l.out.find("empty.txt [streams 3:20 4:"), std::string::npos) << l.out;
    // The listing shows a stream as its id and length: here an empty data stream, 1:0, followed by
    // stream 9, the sparse blocks.
    EXPECT_NE(l.out.find(" 1:0 9:"), std::string::npos) << "no sparse blocks listed\n" << l.out;

    ProgramResult r = fsrtest::RunProgram("fsrestore", {"run", w.writeJob(w.jobDoc(2001, {1}))}, w.settings());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(figure(r.out, "failed"), 0) << r.out;

    const std::string back = w.dest() + "/src/";
    for (const FileCase& f : kFiles) {
        SCOPED_TRACE(f.name);
        const std::string source = w.src() + "/" + f.name;
        const std::string restored = back + f.name;
        struct stat st;
        ASSERT_EQ(::stat(restored.c_str(), &st), 0) << "not restored";
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), f.size);
        // Compared inside EXPECT_TRUE so that a mismatch prints the short text and not megabytes
        // of binary.
        EXPECT_TRUE(fsrtest::Slurp(source) == fsrtest::Slurp(restored)) << "bytes differ";
        // The sources were made with mode 0644 and owner 4321:8765, so the owner 0:0 and mode 0700
        // expected here cannot have been copied from them.
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0700));
        if (f.sparse) {
            EXPECT_EQ(fsrtest::DataRanges(restored), fsrtest::DataRanges(source)) << "holes differ";
        }
    }
    EXPECT_EQ(fsrtest::Slurp(back + "sub/inner.txt"), fsrtest::Slurp(w.src() + "/sub/inner.txt"));
    struct stat dir;
    ASSERT_EQ(::stat((back + "sub").c_str(), &dir), 0);
    EXPECT_EQ(dir.st_mode, static_cast<mode_t>(S_IFDIR | 0700));
    EXPECT_EQ(dir.st_uid, 0u);
}

// The two sizes are the limits the archiver clamps a chunk to. At both of them several.bin, 3 MiB
// and 7 bytes, needs more than one chunk and is no multiple of it.
INSTANTIATE_TEST_SUITE_P(Programs, WindowsStreamJobs, ::testing::Values(size_t{64 * 1024}, size_t{1024 * 1024}),
                         [](const ::testing::TestParamInfo<size_t>& i) {
                             return "chunk_" + std::to_string(i.param / 1024) + "KiB";
                         });

// Streams under a Unix id would be restored as the file's bytes: refused.
TEST(WindowsStreamPrograms, StreamsNeedAWindowsClientId)
{
    Workplace w;
    fsrtest::Spit(w.src() + "/a.txt", "a\n");
    // Without --client-os the id is 25, so both cases ask for streams under the same Unix id, once
    // by default and once by name.
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--windows-streams"}, std::vector<std::string>{"--client-os", "25",
                                                                                 "--windows-streams"}}) {
        std::vector<std::string> args = {"create", "--store", w.store(), "--id", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(w.src());
        ProgramResult a = fsrtest::RunProgram("fsarchive", args, w.settings());
        EXPECT_EQ(a.status, 1) << a.out << a.err;
        EXPECT_NE(a.err.find("needs a Windows --client-os"), std::string::npos) << a.err;
    }
}

// The id given is written into every item's header (25 when none is
// given). Under a Windows id without streams the bare bytes are no backup
// streams, and the listing says so.
TEST(WindowsStreamPrograms, ClientIdIsWrittenIntoEveryHeader)
{
    Workplace w;
    fsrtest::Spit(w.src() + "/a.txt", "alpha\n");
    fsrtest::Spit(w.src() + "/d/b.txt", "bravo\n");
    struct Case {
        std::vector<std::string> extra;
        uint32_t id;
        int listStatus;
    };
    // Bare bytes under id 64 make the listing end with status 5, while under 7 and the default 25
    // they are not checked as streams and it ends with 0.
    const std::vector<Case> cases = {{{}, 25, 0}, {{"--client-os", "64"}, 64, 5}, {{"--client-os", "7"}, 7, 0}};
    uint64_t archiveId = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Each case takes a fresh id, 1 to 3, because create refuses an id that is already in the
        // store.
        ++archiveId;
        std::vector<std::string> args = {"create", "--store", w.store(), "--id", std::to_string(archiveId)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back(w.src());
        ProgramResult a = fsrtest::RunProgram("fsarchive", args, w.settings());
        ASSERT_EQ(a.status, 0) << a.out << a.err;
        size_t items = 0;
        CYbError err = FsrListArchive(w.store(), archiveId, [&](const ArchiveListedItem& it) {
            EXPECT_EQ(it.header.h_clientOSId, c.id) << it.path;
            ++items;
        });
        ASSERT_FALSE(err.IsError()) << err.AsString(eErrorOutputOneLine);
        // The source root, a.txt, the directory d and d/b.txt: directories are items too and carry
        // the id.
        EXPECT_EQ(items, 4u);
        ProgramResult l = fsrtest::RunProgram("fsarchive", {"list", "--store", w.store(), "--id",
                                                            std::to_string(archiveId)},
                                              w.settings());
        EXPECT_EQ(l.status, c.listStatus) << l.out << l.err;
        if (c.listStatus == 5) {
            // "alpha" and its newline are six bytes, too few to complete a stream, so the list in
            // brackets stays empty.
            EXPECT_NE(l.out.find("a.txt [streams ] [bad streams: data ends inside a stream]"), std::string::npos)
                << l.out;
        }
    }
}

}  // namespace
