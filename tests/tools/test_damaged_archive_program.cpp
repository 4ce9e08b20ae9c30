// `fsrestore run` over an archive that `fsarchive create` wrote and one byte
// of an item's data then changed: `fsarchive list` names the damage, the job
// restores every other item, names the damaged one as unreadable (results
// file, journal and summary), ends its results file and exits 3.
#include "tools/ProgramHarness.h"

#include "common/KJFileHeader.h"
#include "common/PipelineBuffer.h"
#include "platform/store/ArchiveFile.h"
#include "platform/store/ArchiveStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using fsrtest::ProgramResult;
using fsrtest::RunProgram;
using fsrtest::Workplace;

namespace {

struct ProgramDamageCase {
    const char* label;
    int smallFiles;
    bool bigFile;
    // The file whose first data buffer gets the changed byte.
    const char* victim;
};

class DamagedArchiveProgram : public ::testing::TestWithParam<ProgramDamageCase> {};

TEST_P(DamagedArchiveProgram, RestoresEveryOtherItemAndExits3)
{
    const ProgramDamageCase& c = GetParam();
    Workplace w;
    std::vector<std::string> files;
    for (int i = 1; i <= c.smallFiles; ++i)
        files.push_back("s" + std::to_string(i));
    if (c.bigFile)
        files.push_back("zbig");
    for (size_t i = 0; i < files.size(); ++i)
        fsrtest::Spit(w.src() + "/" + files[i],
                      fsrtest::RandomText(files[i] == "zbig" ? 200 * 1024 : 200 + 37 * i, static_cast<unsigned>(i)));
    ProgramResult made =
        RunProgram("fsarchive", {"create", "--store", w.store(), "--id", "1", w.src()}, w.settings());
    ASSERT_EQ(made.status, 0) << made.err;

    // The victim's first data buffer, one byte of it changed.
    const std::string archive = ArchiveStore(w.store()).archiveFilePath(1);
    ArchiveFileReader reader;
    ASSERT_FALSE(reader.open(archive).IsError());
    std::vector<unsigned char> buf;
    uint64_t damaged = 0;
    bool inVictim = false;
    for (uint64_t at = 0; damaged == 0;) {
        uint32_t type = 0, length = 0;
        ASSERT_EQ(reader.readAt(at, buf, type, length), ArchiveReadResult::Ok);
        if (type == PL_FS_HDR) {
            KJFileHeader h;
            ASSERT_TRUE(FsrConvertKJFileHeaderChecked(buf.data() + PL_BUFFER_HEADER_SIZE, length, &h));
            inVictim = std::string(h.h_filename) == w.src() + "/" + c.victim;
        }
        if (inVictim && type == PL_DATA)
            damaged = at;
        at += PL_BUFFER_HEADER_SIZE + length;
    }
    reader.close();
    {
        std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(static_cast<std::streamoff>(damaged + PL_BUFFER_HEADER_SIZE + 10));
        const char byte = static_cast<char>(f.get() ^ 0x01);
        f.seekp(static_cast<std::streamoff>(damaged + PL_BUFFER_HEADER_SIZE + 10));
        f.put(byte);
    }

    ProgramResult list = RunProgram("fsarchive", {"list", "--store", w.store(), "--id", "1"}, w.settings());
    EXPECT_EQ(list.status, 1);
    EXPECT_NE(list.err.find("damaged at offset " + std::to_string(damaged) + ": payload checksum mismatch"),
              std::string::npos)
        << list.err;

    const long long jobId = 4901;
    ProgramResult r = RunProgram("fsrestore", {"run", w.writeJob(w.jobDoc(jobId, {1}))}, w.settings());
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    const uint64_t items = w.itemsIn(1);
    EXPECT_NE(r.out.find(std::to_string(items - 1) + " restored, 0 skipped, 1 failed, 0 never arrived"),
              std::string::npos)
        << r.out;

    for (const std::string& f : files) {
        const std::string restored = w.dest() + "/src/" + f;
        if (f == c.victim)
            EXPECT_FALSE(std::filesystem::exists(restored)) << "the damaged item is not left half-written";
        else
            EXPECT_EQ(fsrtest::Slurp(restored), fsrtest::Slurp(w.src() + "/" + f)) << f;
    }
    const std::string results = fsrtest::Slurp(w.resultsFile(jobId));
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = results.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(results.substr(at, nl - at));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("EndIndexedRestore", 0), 0u) << results;
    size_t unreadable = 0;
    for (const std::string& line : lines)
        if (line.find(w.src() + "/" + c.victim + " ") == 0) {
            ++unreadable;
            EXPECT_NE(line.find("The item could not be read from the backup media."), std::string::npos) << line;
            EXPECT_EQ(line.substr(line.rfind(' ') + 1), "10") << line;
        }
    EXPECT_EQ(unreadable, 1u) << results;

    // The summary names the damaged item and why; the journal records it
    // with its code; the log the damaged buffer's offset.
    const std::string victim = w.src() + "/" + c.victim;
    EXPECT_NE(r.out.find("failed items:   " + victim + ": The item could not be read from the backup media."),
              std::string::npos)
        << r.out;
    size_t journaled = 0;
    const std::string journal = fsrtest::Slurp(w.journal(jobId));
    for (size_t at = 0, nl; (nl = journal.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = journal.substr(at, nl - at);
        if (line.find("\"itemFailed\"") == std::string::npos)
            continue;
        ++journaled;
        EXPECT_NE(line.find("\"path\":\"" + victim + "\""), std::string::npos) << line;
        EXPECT_NE(line.find("0x1700005e"), std::string::npos) << line;
    }
    EXPECT_EQ(journaled, 1u) << journal;
    const size_t logAt = r.out.find("log:");
    ASSERT_NE(logAt, std::string::npos) << r.out;
    const size_t from = r.out.find_first_not_of(' ', logAt + 4);
    const std::string log = fsrtest::Slurp(r.out.substr(from, r.out.find('\n', from) - from));
    EXPECT_NE(log.find("offset:" + std::to_string(damaged)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Programs, DamagedArchiveProgram,
                         ::testing::Values(ProgramDamageCase{"third_of_eight_and_a_large_file", 8, true, "s3"},
                                           ProgramDamageCase{"second_of_ten", 10, false, "s2"},
                                           ProgramDamageCase{"the_large_file", 8, true, "zbig"}),
                         [](const auto& info) { return info.param.label; });

}  // namespace
