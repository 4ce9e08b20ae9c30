// Whole jobs over hostile Windows backup streams: a crafted item from a
// Windows client between two ordinary items, restored by a real session
// driven by the controlling peer. The hostile item fails with its own code
// and a reason in the log, the ordinary items are restored, and a sentinel
// tree beside the destination comes out untouched.
#include "e2e/E2EHarness.h"
#include "harness/WinStreamBytes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using namespace fsrtest;

namespace {

constexpr int kFailed = 3;
constexpr int kSucceeded = 5;
constexpr uint32_t kWindowsOs = 2;

// Mode, size, time and bytes of every entry below a directory.
std::map<std::string, std::string> snapshot(const std::string& dir)
{
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        struct stat st;
        if (::lstat(e.path().c_str(), &st) != 0)
            continue;
        std::string seen = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                           std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                           std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode))
            seen += " " + ReadAll(e.path());
        out[e.path().string()] = seen;
    }
    return out;
}

struct HostileCase {
    const char* label;
    std::string data;   // the item's data bytes
    size_t chunk;       // bytes per data buffer
    uint64_t size;      // the size its header records
    int status;         // its results status
    const char* logged; // the reason in the log ("" for a restored item)
    std::string restored;  // the file's bytes when restored
};

std::vector<HostileCase> Cases()
{
    const std::string sec = WinStream(3, std::string(20, 's'));
    const std::string name258(258, 'n');
    std::vector<HostileCase> cases = {
        {"stream id 10", sec + WinStream(10, "xyz") + WinStream(1, "data"), 65536, 4, kFailed,
         "WinStreamParser::parse fail", ""},
        {"name of 258 bytes", sec + WinStream(4, "ads", name258) + WinStream(1, "data"), 65536, 4, kFailed,
         "WinStreamParser::parse fail", ""},
        {"payload longer than the item", sec + WinStream(1, "only these bytes", "", 1 << 20), 65536, 1 << 20, kFailed,
         "ends inside a backup stream", ""},
        {"stream still open at end of file", sec + WinStream(1, "abc") + WinStream(4, "x", "name").substr(0, 23), 65536, 3,
         kFailed, "ends inside a backup stream", ""},
        {"header cut into 1-byte buffers, never finished", sec + WinStream(1, "ab").substr(0, 13), 1, 2, kFailed,
         "ends inside a backup stream", ""},
        {"sparse block past the recorded size", sec + WinStream(1, "") + WinStream(9, LittleEndian(1ULL << 40, 8) + "far"), 65536,
         4096, kFailed, "WinStreamParser::parse fail", ""},
        // A header cut by many buffer boundaries is still a valid stream.
        {"header cut into 1-byte buffers", sec + WinStream(4, "ads", std::string("n\0", 2)) + WinStream(1, "whole data"), 1,
         10, kSucceeded, "", "whole data"},
    };
    return cases;
}

class WindowsHostileStreams : public ::testing::TestWithParam<size_t> {};

TEST_P(WindowsHostileStreams, ItemFailsAloneAndNothingBesideChanges)
{
    const HostileCase c = Cases()[GetParam()];
    SCOPED_TRACE(c.label);
    E2EJob job;
    const std::string P = job.src();
    const std::string dest = job.dest();
    const std::string sentinel = job.root() + "/sentinel";
    ASSERT_EQ(0, ::mkdir(dest.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(sentinel.c_str(), 0755));
    WriteFile(sentinel + "/a", "alpha\n", 0644);
    WriteFile(sentinel + "/bad", "sentinel of the same name\n", 0600);
    const auto before = snapshot(sentinel);

    StreamBuilder s;
    s.regularFile(P + "/good1", "good item 1\n");
    ItemAttrs a;
    a.clientOSId = kWindowsOs;
    a.mode = 0100644;
    s.fileHeader(MakeHeader(P + "/bad", c.size, a)).data(c.data, c.chunk).eof();
    s.regularFile(P + "/good2", "good item 2\n");
    job.storeStream(1, s);

    nlohmann::json doc = job.jobDoc({1}, PathComponents(P));
    const long long jobId = doc["jobId"].get<long long>();
    fsrpeer::Outcome o = job.run(doc);
    ASSERT_TRUE(o.success) << o.error;

    EXPECT_EQ(ReadAll(dest + "/good1"), "good item 1\n");
    EXPECT_EQ(ReadAll(dest + "/good2"), "good item 2\n");
    std::map<std::string, int> status;
    for (const std::string& line : job.resultLines(jobId)) {
        const size_t blank = line.rfind(' ');
        if (blank != std::string::npos)
            status[line.substr(0, line.find(' '))] = std::atoi(line.c_str() + blank + 1);
    }
    EXPECT_EQ(status[dest + "/good1"], kSucceeded);
    EXPECT_EQ(status[dest + "/good2"], kSucceeded);
    EXPECT_EQ(status[dest + "/bad"], c.status);
    if (c.status == kFailed) {
        EXPECT_EQ(o.progress.failed, 1u);
        EXPECT_TRUE(job.env().logged(c.logged)) << "no reason logged: " << c.logged;
    } else {
        EXPECT_EQ(o.progress.failed, 0u);
        EXPECT_EQ(ReadAll(dest + "/bad"), c.restored);
    }
    EXPECT_EQ(snapshot(sentinel), before) << "beside the destination";
}

INSTANTIATE_TEST_SUITE_P(Hostile, WindowsHostileStreams, ::testing::Range(size_t{0}, Cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& i) {
                             std::string name = Cases()[i.param].label;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

}  // namespace
