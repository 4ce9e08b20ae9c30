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
#include <sys/stat.h>
#include <unistd.h>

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

// The offset of the first buffer of a type in the item named path; 0 when
// the archive has none.
uint64_t bufferOf(const std::string& archive, const std::string& path, uint32_t wanted)
{
    ArchiveFileReader reader;
    EXPECT_FALSE(reader.open(archive).IsError());
    std::vector<unsigned char> buf;
    bool inItem = false;
    for (uint64_t at = 0;;) {
        uint32_t type = 0, length = 0;
        if (reader.readAt(at, buf, type, length) != ArchiveReadResult::Ok)
            return 0;
        KJFileHeader h;
        if (type == PL_FS_HDR && FsrConvertKJFileHeaderChecked(buf.data() + PL_BUFFER_HEADER_SIZE, length, &h))
            inItem = std::string(h.h_filename) == path;
        if (inItem && type == wanted)
            return at;
        at += PL_BUFFER_HEADER_SIZE + length;
    }
}

// One bit of the archive file at offset changed in place.
void flipBit(const std::string& archive, uint64_t at)
{
    std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    const char byte = static_cast<char>(f.get() ^ 0x01);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(byte);
}

// `fsrestore run` of the whole of archive 1, one item of which is damaged:
// it exits 3 and counts every other item restored.
ProgramResult runWithOneDamaged(const Workplace& w, long long jobId)
{
    ProgramResult r = RunProgram("fsrestore", {"run", w.writeJob(w.jobDoc(jobId, {1}))}, w.settings());
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.out.find(std::to_string(w.itemsIn(1) - 1) + " restored, 0 skipped, 1 failed, 0 never arrived"),
              std::string::npos)
        << r.out;
    return r;
}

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
    const uint64_t damaged = bufferOf(archive, w.src() + "/" + c.victim, PL_DATA);
    ASSERT_NE(damaged, 0u);
    flipBit(archive, damaged + PL_BUFFER_HEADER_SIZE + 10);

    ProgramResult list = RunProgram("fsarchive", {"list", "--store", w.store(), "--id", "1"}, w.settings());
    EXPECT_EQ(list.status, 1);
    EXPECT_NE(list.err.find("damaged at offset " + std::to_string(damaged) + ": payload checksum mismatch; [" +
                            w.src() + "/" + c.victim + "] cannot be read"),
              std::string::npos)
        << list.err;

    const long long jobId = 4901;
    const ProgramResult r = runWithOneDamaged(w, jobId);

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

namespace {

// A user's file that holds, after 1,000 bytes of its own, an archive of a
// root-owned set-user-id file, and 200,000 bytes more; the last item of
// root's backup. One byte of its data changed, or the archive cut 100 bytes
// past the archive it holds: the file fails alone and is named once; what
// it holds is never restored; every item before it is restored whole.
struct HeldArchiveCase {
    const char* label;
    bool cut;
};

class HeldArchiveProgram : public ::testing::TestWithParam<HeldArchiveCase> {};

TEST_P(HeldArchiveProgram, AFileHoldingAnArchiveFailsAloneAndWhatItHoldsIsNotRestored)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the held archive's item is root's and set-user-id: root only";
    const HeldArchiveCase& c = GetParam();
    Workplace w;
    const std::string rootonly = w.root() + "/rootonly";
    std::filesystem::create_directories(rootonly);
    fsrtest::Spit(rootonly + "/INJECTED", "#!/bin/sh\nid\n");
    ASSERT_EQ(0, ::chmod((rootonly + "/INJECTED").c_str(), 04755));
    const std::string heldStore = w.root() + "/heldstore";
    ProgramResult heldMade =
        RunProgram("fsarchive", {"create", "--store", heldStore, "--id", "7", rootonly + "/INJECTED"}, w.settings());
    ASSERT_EQ(heldMade.status, 0) << heldMade.err;
    const std::string held = fsrtest::Slurp(ArchiveStore(heldStore).archiveFilePath(7));
    ASSERT_FALSE(held.empty());
    std::filesystem::remove_all(rootonly);

    const std::vector<std::string> before = {"a1", "a2"};
    fsrtest::Spit(w.src() + "/a1", fsrtest::RandomText(3000, 1));
    fsrtest::Spit(w.src() + "/a2", fsrtest::RandomText(500, 2));
    std::filesystem::create_directories(w.src() + "/u");
    fsrtest::Spit(w.src() + "/u/zz", fsrtest::RandomText(1000, 3) + held + fsrtest::RandomText(200000, 4));
    ProgramResult made =
        RunProgram("fsarchive", {"create", "--store", w.store(), "--id", "1", w.src()}, w.settings());
    ASSERT_EQ(made.status, 0) << made.err;

    const std::string archive = ArchiveStore(w.store()).archiveFilePath(1);
    const uint64_t data = bufferOf(archive, w.src() + "/u/zz", PL_DATA);
    ASSERT_NE(data, 0u);
    if (c.cut) {
        std::filesystem::resize_file(archive, data + PL_BUFFER_HEADER_SIZE + 1000 + held.size() + 100);
    } else {
        flipBit(archive, data + PL_BUFFER_HEADER_SIZE + 10);
    }

    const long long jobId = 4902;
    runWithOneDamaged(w, jobId);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(w.dest()))
        EXPECT_EQ(entry.path().filename().string().find("INJECTED"), std::string::npos) << entry.path();
    for (const std::string& f : before)
        EXPECT_EQ(fsrtest::Slurp(w.dest() + "/src/" + f), fsrtest::Slurp(w.src() + "/" + f)) << f;
    EXPECT_FALSE(std::filesystem::exists(w.dest() + "/src/u/zz"));

    const std::string results = fsrtest::Slurp(w.resultsFile(jobId));
    size_t named = 0;
    for (size_t at = 0, nl; (nl = results.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = results.substr(at, nl - at);
        EXPECT_EQ(line.find("INJECTED"), std::string::npos) << line;
        if (line.find("/u/zz ") != std::string::npos) {
            ++named;
            EXPECT_EQ(line.substr(line.rfind(' ') + 1), "10") << line;
        }
    }
    EXPECT_EQ(named, 1u) << results;
}

INSTANTIATE_TEST_SUITE_P(Programs, HeldArchiveProgram,
                         ::testing::Values(HeldArchiveCase{"byte_changed", false},
                                           HeldArchiveCase{"cut_past_the_held_archive", true}),
                         [](const auto& info) { return info.param.label; });

}  // namespace

namespace {

// `fsarchive list` goes on past a damaged buffer as the restore does, names
// each damaged item with the damaged buffer's offset, lists every item it
// could read and keeps the status of a damaged archive (1).
struct ListCase {
    const char* label;
    uint32_t type;    // the victim's buffer that is damaged
    bool magic;       // its magic (else one byte of its payload)
    bool withIndex;
    bool restListed;  // the items after the victim are listed
};

class DamagedArchiveList : public ::testing::TestWithParam<ListCase> {};

TEST_P(DamagedArchiveList, GoesOnPastTheDamageAndNamesTheDamagedItem)
{
    const ListCase& c = GetParam();
    Workplace w;
    std::vector<std::string> files;
    for (int i = 1; i <= 8; ++i) {
        files.push_back("s" + std::to_string(i));
        fsrtest::Spit(w.src() + "/" + files.back(), fsrtest::RandomText(300 + 41 * i, static_cast<unsigned>(i)));
    }
    ProgramResult made =
        RunProgram("fsarchive", {"create", "--store", w.store(), "--id", "1", w.src()}, w.settings());
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string victim = w.src() + "/s3";
    const std::string archive = ArchiveStore(w.store()).archiveFilePath(1);
    const uint64_t damaged = bufferOf(archive, victim, c.type);
    ASSERT_NE(damaged, 0u);
    flipBit(archive, damaged + (c.magic ? 1 : PL_BUFFER_HEADER_SIZE + 10));
    if (!c.withIndex)
        std::filesystem::remove(ArchiveStore(w.store()).indexPath(1));

    ProgramResult list = RunProgram("fsarchive", {"list", "--store", w.store(), "--id", "1"}, w.settings());
    EXPECT_EQ(list.status, 1) << list.out << list.err;
    EXPECT_NE(list.err.find("damaged at offset " + std::to_string(damaged) + ": "), std::string::npos) << list.err;
    // Named by the index, else by its file header when that was read whole.
    const bool known = c.withIndex || c.type != PL_FS_HDR;
    EXPECT_NE(list.err.find(known ? "[" + victim + "] cannot be read" : "the item there cannot be read"),
              std::string::npos)
        << list.err;
    EXPECT_EQ(list.err.find("the rest of the archive cannot be read") != std::string::npos, !c.restListed)
        << list.err;
    size_t listed = 0;
    for (const std::string& f : files) {
        const bool shown = list.out.find(" " + w.src() + "/" + f + "\n") != std::string::npos;
        const bool wanted = f < "s3" || (f > "s3" && c.restListed);
        EXPECT_EQ(shown, wanted) << f << "\n" << list.out;
        listed += shown ? 1 : 0;
    }
    // The tree's directory and the files listed.
    EXPECT_NE(list.out.find("\n" + std::to_string(listed + 1) + " items\n"), std::string::npos) << list.out;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, DamagedArchiveList,
    ::testing::Values(ListCase{"data_payload", PL_DATA, false, true, true},
                      ListCase{"data_payload_unindexed", PL_DATA, false, false, true},
                      ListCase{"header_payload", PL_FS_HDR, false, true, true},
                      ListCase{"header_magic", PL_FS_HDR, true, true, true},
                      ListCase{"data_magic", PL_DATA, true, true, true},
                      ListCase{"header_magic_unindexed", PL_FS_HDR, true, false, false}),
    [](const auto& info) { return info.param.label; });

}  // namespace
