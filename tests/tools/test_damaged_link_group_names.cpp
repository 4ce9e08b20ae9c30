// `fsrestore run` over an archive whose hard-link group has its first name's
// data damaged: every name of the group fails with the read error, and the
// results file, the journal and the summary name each one the same way, by
// its backed-up path as the answer to the read error names the first (the
// later names with where they would have gone), whichever form the group
// was written in.
#include "tools/ProgramHarness.h"

#include "common/KJFileHeader.h"
#include "common/PipelineBuffer.h"
#include "platform/store/ArchiveFile.h"
#include "platform/store/ArchiveStore.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using fsrtest::ProgramResult;
using fsrtest::RunProgram;
using fsrtest::Workplace;

namespace {

// The lines of a text, without their ends.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    return lines;
}

// Flips one byte of the first data buffer that is not `plain`'s: the group's
// data, under its first name or its by-job item.
uint64_t damageGroupData(const std::string& archive, const std::string& plain)
{
    ArchiveFileReader reader;
    EXPECT_FALSE(reader.open(archive).IsError());
    std::vector<unsigned char> buf;
    std::string item;
    uint64_t damaged = 0;
    for (uint64_t at = 0; damaged == 0;) {
        uint32_t type = 0, length = 0;
        if (reader.readAt(at, buf, type, length) != ArchiveReadResult::Ok) {
            ADD_FAILURE() << "no data buffer of the group in " << archive;
            return 0;
        }
        if (type == PL_FS_HDR) {
            KJFileHeader h;
            EXPECT_TRUE(FsrConvertKJFileHeaderChecked(buf.data() + PL_BUFFER_HEADER_SIZE, length, &h));
            item = h.h_filename;
        }
        if (type == PL_DATA && item != plain)
            damaged = at;
        at += PL_BUFFER_HEADER_SIZE + length;
    }
    reader.close();
    std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(damaged + PL_BUFFER_HEADER_SIZE + 10));
    const char byte = static_cast<char>(f.get() ^ 0x01);
    f.seekp(static_cast<std::streamoff>(damaged + PL_BUFFER_HEADER_SIZE + 10));
    f.put(byte);
    return damaged;
}

class DamagedLinkGroupNames : public ::testing::TestWithParam<const char*> {};

TEST_P(DamagedLinkGroupNames, NameEveryMemberByItsBackedUpPath)
{
    Workplace w;
    const std::string plain = w.src() + "/plain";
    const std::vector<std::string> group = {w.src() + "/g/a", w.src() + "/g/sub/b", w.src() + "/h/c"};
    fsrtest::Spit(plain, fsrtest::RandomText(3000, 1));
    fsrtest::Spit(group[0], fsrtest::RandomText(5000, 2));
    std::filesystem::create_directories(w.src() + "/g/sub");
    std::filesystem::create_directories(w.src() + "/h");
    for (size_t i = 1; i < group.size(); ++i)
        ASSERT_EQ(::link(group[0].c_str(), group[i].c_str()), 0) << group[i];
    const ProgramResult made = RunProgram(
        "fsarchive", {"create", "--store", w.store(), "--id", "1", "--hard-links", GetParam(), w.src()}, w.settings());
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    ASSERT_NE(damageGroupData(ArchiveStore(w.store()).archiveFilePath(1), plain), 0u);

    const long long jobId = 4971;
    const ProgramResult r = RunProgram("fsrestore", {"run", w.writeJob(w.jobDoc(jobId, {1}))}, w.settings());
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ(fsrtest::Slurp(w.dest() + "/src/plain"), fsrtest::Slurp(plain));

    // Where each name would have gone: out of place, below the destination.
    auto destinationOf = [&](const std::string& name) { return w.dest() + "/src" + name.substr(w.src().size()); };
    const std::vector<std::string> results = linesOf(fsrtest::Slurp(w.resultsFile(jobId)));
    const std::vector<std::string> journal = linesOf(fsrtest::Slurp(w.journal(jobId)));
    for (const std::string& name : group) {
        SCOPED_TRACE(name);
        const std::string at = destinationOf(name);
        EXPECT_FALSE(std::filesystem::exists(at));
        size_t lines = 0;
        for (const std::string& line : results) {
            EXPECT_NE(line.rfind(at + " ", 0), 0u) << "named by its destination: " << line;
            if (line.rfind(name + " ", 0) != 0)
                continue;
            ++lines;
            EXPECT_NE(line.find("The item could not be read from the backup media."), std::string::npos) << line;
            EXPECT_EQ(line.substr(line.rfind(' ') + 1), "10") << line;
        }
        EXPECT_EQ(lines, 1u);
        // The later names also say where they would have gone.
        const bool later = name != group.front();
        size_t records = 0;
        for (const std::string& line : journal)
            if (line.find("\"itemFailed\"") != std::string::npos &&
                line.find("\"path\":\"" + name + "\"") != std::string::npos) {
                ++records;
                if (later) {
                    EXPECT_NE(line.find("\"destination\":\"" + at + "\""), std::string::npos) << line;
                }
            }
        EXPECT_EQ(records, 1u);
        const std::string shown = name + ": The item could not be read from the backup media.";
        EXPECT_NE(r.out.find("   " + shown + (later ? " (at " + at + ")\n" : "\n")), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(at + ":"), std::string::npos) << r.out;
    }
    EXPECT_NE(r.out.find(" skipped, 3 failed, 0 never arrived"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Forms, DamagedLinkGroupNames, ::testing::Values("index", "job"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
