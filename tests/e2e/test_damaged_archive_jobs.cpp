// Whole jobs over an archive made by the archive writer with one damaged
// byte (or a damaged length, or cut short): the item the damage lies in fails
// through its read-error road ("The item could not be read from the backup
// media.", status 10), named by the controlling side from the archive's
// index; the restore head goes on at the next item; every other item is
// restored byte for byte; the results file ends with its End line.
#include "e2e/E2EHarness.h"

#include "common/KJFileHeader.h"
#include "common/PipelineBuffer.h"
#include "common/FsrRecords.h"
#include "platform/store/ArchiveFile.h"
#include "platform/store/ArchiveStore.h"
#include "tools/fsarchive/ArchiveTool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace fsrtest;

namespace {

// The tree every case backs up, in archive order: the root directory, the
// first file, a 200 KB file in four data buffers, a directory of small
// files, a hard-linked file under three names and the last file.
const std::vector<std::string> kFiles = {"/a-first", "/big",     "/d/f1",     "/d/f2",   "/d/f3",
                                         "/d/f4",    "/d/f5",    "/d/f6",     "/g/a",    "/g/sub/b",
                                         "/h/c",     "/z-last"};
const std::vector<std::string> kLinked = {"/g/a", "/g/sub/b", "/h/c"};
constexpr size_t kChunk = 64 * 1024;

void makeTree(const std::string& src)
{
    namespace fs = std::filesystem;
    for (const char* d : {"/d", "/g/sub", "/h"})
        fs::create_directories(src + d);
    WriteFile(src + "/a-first", RandomBytes(3000, 1));
    WriteFile(src + "/big", RandomBytes(200 * 1024, 2));
    for (int i = 1; i <= 6; ++i)
        WriteFile(src + "/d/f" + std::to_string(i), RandomBytes(static_cast<size_t>(100 * i + 7), 10 + i));
    WriteFile(src + "/g/a", RandomBytes(5000, 3));
    ASSERT_EQ(0, ::link((src + "/g/a").c_str(), (src + "/g/sub/b").c_str()));
    ASSERT_EQ(0, ::link((src + "/g/a").c_str(), (src + "/h/c").c_str()));
    WriteFile(src + "/z-last", RandomBytes(900, 4));
}

// One buffer of the archive file and the item it belongs to: the path of
// its item relative to the tree ("" the root directory, "group" a by-job
// group's phony item).
struct Buffer {
    uint64_t offset = 0;
    uint32_t type = 0;
    uint32_t length = 0;
    std::string item;
};

std::vector<Buffer> buffersOf(const std::string& archive, const std::string& src)
{
    std::vector<Buffer> out;
    ArchiveFileReader reader;
    EXPECT_FALSE(reader.open(archive).IsError());
    std::vector<unsigned char> bytes;
    std::string item;
    // The first buffer of an item whose file header is still to come.
    size_t pending = SIZE_MAX;
    for (uint64_t at = 0;;) {
        Buffer b;
        b.offset = at;
        if (reader.readAt(at, bytes, b.type, b.length) != ArchiveReadResult::Ok)
            break;
        at += PL_BUFFER_HEADER_SIZE + b.length;
        FSRPreHeader pre;
        const bool member = b.type == PL_FS_PREHDR &&
                            FsrParsePreHeader(bytes.data() + PL_BUFFER_HEADER_SIZE, b.length, &pre) &&
                            pre.flags == FSR_PREHDR_HARDLINK_NAME;
        if (b.type == PL_FS_PREHDR && !member && pending == SIZE_MAX)
            pending = out.size();
        if (b.type == PL_FS_HDR) {
            KJFileHeader h;
            EXPECT_TRUE(FsrConvertKJFileHeaderChecked(bytes.data() + PL_BUFFER_HEADER_SIZE, b.length, &h));
            const std::string name = h.h_filename;
            item = name.compare(0, src.size(), src) == 0 ? name.substr(src.size()) : "group";
            for (size_t i = pending == SIZE_MAX ? out.size() : pending; i < out.size(); ++i)
                out[i].item = item;
            pending = SIZE_MAX;
        }
        b.item = item;
        out.push_back(b);
    }
    return out;
}

enum class Damage {
    Payload,       // one byte of the payload (of the header's checksum when there is none)
    Magic,         // one byte of the buffer's magic
    LongerLength,  // the length fields claim more than the file holds
    HugeLength,    // the length fields claim more than a buffer may hold
    Cut,           // the file ends inside the buffer's payload
};

// Which buffer is damaged: the nth (-1 the last) of a type in an item.
struct Where {
    std::string item;
    uint32_t type;
    int nth;
};

struct DamageCase {
    const char* label;
    FsrHardLinkForm form;
    Where where;
    Damage how;
    // A seek job of these paths (relative to the tree); empty: a full read.
    std::vector<std::string> select;
    // "FileSystemAgent"/"nRestoreWriterThreads", when set.
    const char* writers;
    // Paths that fail with the read error; every other selected file is
    // restored byte for byte.
    std::vector<std::string> unread;
    // Paths neither restored nor named: they never arrive.
    std::vector<std::string> lost = {};
    // The index keeps only the items up to the damaged one, as an index cut
    // short would: past a sound header the restore head finds the next item
    // by the archive's own framing; past a damaged one nothing more is read.
    bool cutIndex = false;
    // The damaged names were linked to their inode's first copy, whole,
    // before their own data came: they hold that file.
    bool heldByLink = false;
    // Paths neither restored nor named that the (cut) index does not know:
    // they count nowhere.
    std::vector<std::string> unreached = {};
};

void putBE32(std::vector<unsigned char>& b, uint64_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// Applies the damage; the offset of the damaged buffer.
uint64_t damage(const std::string& archive, const std::vector<Buffer>& buffers, const Where& w, Damage how)
{
    std::vector<const Buffer*> of;
    for (const Buffer& b : buffers)
        if (b.item == w.item && b.type == w.type)
            of.push_back(&b);
    if (of.empty()) {
        ADD_FAILURE() << "no buffer of type " << w.type << " in item [" << w.item << "]";
        return 0;
    }
    const Buffer& b = *of[w.nth < 0 ? of.size() - 1 : static_cast<size_t>(w.nth)];
    std::ifstream in(archive, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    switch (how) {
    case Damage::Payload:
        bytes[b.length ? b.offset + PL_BUFFER_HEADER_SIZE + b.length / 2 : b.offset + PL_HDR_OFF_CRC] ^= 0x10;
        break;
    case Damage::Magic: bytes[b.offset + 1] ^= 0x20; break;
    case Damage::LongerLength:
    case Damage::HugeLength: {
        const uint32_t claim = how == Damage::HugeLength ? 0xFFFFFFF0u : static_cast<uint32_t>(bytes.size() * 4);
        for (uint32_t field : {PL_HDR_OFF_LENGTH, PL_HDR_OFF_ACTUAL_BLOCK_SIZE, PL_HDR_OFF_COMPRESSED_LENGTH})
            putBE32(bytes, b.offset + field, claim);
        break;
    }
    case Damage::Cut: bytes.resize(b.offset + PL_BUFFER_HEADER_SIZE + b.length / 2); break;
    }
    std::ofstream(archive, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return b.offset;
}

// The item lines of a job's results file: text before the status, and status.
std::vector<std::pair<std::string, int>> itemLines(const std::vector<std::string>& lines)
{
    std::vector<std::pair<std::string, int>> out;
    for (const std::string& line : lines) {
        const size_t blank = line.rfind(' ');
        if (blank == std::string::npos || line.rfind("BeginIndexedRestore", 0) == 0 ||
            line.rfind("EndIndexedRestore", 0) == 0)
            continue;
        out.emplace_back(line.substr(0, blank), std::atoi(line.c_str() + blank + 1));
    }
    return out;
}

// Whether a line's text names the path of the tree (the backed-up path, as
// the index has it, or its destination).
bool names(const std::string& text, const std::string& rel)
{
    const std::string tail = "/src" + rel;
    const size_t at = text.find(tail);
    return at != std::string::npos && (text.size() == at + tail.size() || text[at + tail.size()] == ' ');
}

class DamagedArchiveJobs : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedArchiveJobs, OnlyTheDamagedItemFails)
{
    const DamageCase& c = GetParam();
    E2EJob job;
    makeTree(job.src());
    ArchiveCreateOptions opt;
    opt.store = job.store();
    opt.id = 1;
    opt.roots = {job.src()};
    opt.hardLinks = c.form;
    opt.dataChunk = kChunk;
    ArchiveCreateReport report;
    ASSERT_FALSE(FsrCreateArchive(opt, report, [](const std::string& w) { ADD_FAILURE() << w; }).IsError());
    const std::string archive = ArchiveStore(job.store()).archiveFilePath(1);
    const uint64_t damaged = damage(archive, buffersOf(archive, job.src()), c.where, c.how);
    if (c.cutIndex) {
        const std::string index = ArchiveStore(job.store()).indexPath(1);
        std::ifstream in(index);
        std::string kept;
        for (std::string line; std::getline(in, line);) {
            ArchiveIndexEntry e;
            if (FsrParseIndexLine(line, e) && e.offset <= damaged)
                kept += line + "\n";
        }
        std::ofstream(index, std::ios::trunc) << kept;
    }

    const int strip = PathComponents(job.src()) - 1;
    std::vector<std::string> select;
    for (const std::string& rel : c.select)
        select.push_back(job.src() + rel);
    nlohmann::json doc = job.jobDoc({1}, strip, select);
    if (c.writers)
        doc["settings"]["FileSystemAgent"]["nRestoreWriterThreads"] = c.writers;
    fsrpeer::Outcome o = job.run(doc);
    const long long jobId = doc["jobId"].get<long long>();

    EXPECT_FALSE(o.jobFailure) << o.error;
    EXPECT_FALSE(o.sessionLost) << o.error;
    EXPECT_EQ(o.errorReports, 1u);
    EXPECT_EQ(o.progress.failed, c.unread.size());
    EXPECT_EQ(o.neverArrived(), c.lost.size());
    // The error report's log line gives the damaged buffer's offset.
    EXPECT_TRUE(job.env().logged("offset:" + std::to_string(damaged)));

    const std::vector<std::string> lines = job.resultLines(jobId);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("EndIndexedRestore", 0), 0u) << lines.back();
    const auto items = itemLines(lines);
    std::string shown;
    for (const auto& [text, status] : items)
        shown += text + " " + std::to_string(status) + "\n";
    for (const std::string& rel : c.unread) {
        size_t named = 0;
        for (const auto& [text, status] : items)
            if (names(text, rel)) {
                ++named;
                EXPECT_EQ(status, 10) << rel << "\n" << shown;
                EXPECT_NE(text.find("The item could not be read from the backup media."), std::string::npos) << text;
            }
        EXPECT_EQ(named, 1u) << rel << "\n" << shown;
        struct stat st;
        if (c.heldByLink) {
            EXPECT_TRUE(ReadAll(job.dest() + "/src" + rel) == ReadAll(job.src() + rel)) << rel;
        } else if (std::find(kFiles.begin(), kFiles.end(), rel) != kFiles.end()) {
            EXPECT_NE(0, ::lstat((job.dest() + "/src" + rel).c_str(), &st)) << rel << " was left behind";
        }
    }
    size_t failed = 0;
    for (const auto& [text, status] : items)
        failed += status != 5 ? 1 : 0;
    EXPECT_EQ(failed, c.unread.size()) << shown;

    std::vector<std::string> absent = c.lost;
    absent.insert(absent.end(), c.unreached.begin(), c.unreached.end());
    for (const std::string& rel : absent) {
        for (const auto& [text, status] : items)
            EXPECT_FALSE(names(text, rel)) << rel << "\n" << shown;
        EXPECT_FALSE(std::filesystem::exists(job.dest() + "/src" + rel)) << rel;
    }
    for (const std::string& rel : kFiles) {
        if (std::find(c.unread.begin(), c.unread.end(), rel) != c.unread.end() ||
            std::find(absent.begin(), absent.end(), rel) != absent.end())
            continue;
        auto picked = [&](const std::string& path) {
            return c.select.empty() || std::any_of(c.select.begin(), c.select.end(), [&](const std::string& s) {
                       return path == s || path.compare(0, s.size() + 1, s + "/") == 0;
                   });
        };
        // A group of the index form is one item: one selected name brings all.
        const bool grouped = c.form == FsrHardLinkForm::Index &&
                             std::find(kLinked.begin(), kLinked.end(), rel) != kLinked.end();
        const bool selected = picked(rel) || (grouped && std::any_of(kLinked.begin(), kLinked.end(), picked));
        const std::string restored = job.dest() + "/src" + rel;
        if (!selected) {
            EXPECT_FALSE(std::filesystem::exists(restored)) << rel;
            continue;
        }
        ASSERT_TRUE(std::filesystem::exists(restored)) << rel << "\n" << shown;
        EXPECT_TRUE(ReadAll(restored) == ReadAll(job.src() + rel)) << rel << " is not restored byte for byte";
    }
    // The names of the linked file that were restored are one file again.
    std::vector<std::string> linked;
    for (const std::string& rel : kLinked)
        if (std::find(c.unread.begin(), c.unread.end(), rel) == c.unread.end() &&
            std::find(absent.begin(), absent.end(), rel) == absent.end() &&
            (c.select.empty() || std::filesystem::exists(job.dest() + "/src" + rel)))
            linked.push_back(job.dest() + "/src" + rel);
    if (c.form != FsrHardLinkForm::Inode && linked.size() > 1) {
        struct stat first;
        ASSERT_EQ(0, ::lstat(linked.front().c_str(), &first));
        EXPECT_EQ(first.st_nlink, linked.size());
    }
}

const Where kBigSecondData{"/big", PL_DATA, 1};

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedArchiveJobs,
    ::testing::Values(
        DamageCase{"first_item_header", FsrHardLinkForm::Inode, {"", PL_FS_HDR, 0}, Damage::Payload, {}, nullptr,
                   {""}},
        DamageCase{"first_file_data", FsrHardLinkForm::Inode, {"/a-first", PL_DATA, 0}, Damage::Payload, {}, nullptr,
                   {"/a-first"}},
        DamageCase{"middle_item_data", FsrHardLinkForm::Inode, kBigSecondData, Damage::Payload, {}, nullptr,
                   {"/big"}},
        DamageCase{"last_item_data", FsrHardLinkForm::Inode, {"/z-last", PL_DATA, 0}, Damage::Payload, {}, nullptr,
                   {"/z-last"}},
        DamageCase{"end_of_file_buffer", FsrHardLinkForm::Inode, {"/d/f2", PL_FS_EOF, 0}, Damage::Payload, {},
                   nullptr, {"/d/f2"}},
        DamageCase{"file_header", FsrHardLinkForm::Inode, {"/d/f3", PL_FS_HDR, 0}, Damage::Payload, {}, nullptr,
                   {"/d/f3"}},
        DamageCase{"file_header_magic", FsrHardLinkForm::Inode, {"/d/f3", PL_FS_HDR, 0}, Damage::Magic, {}, nullptr,
                   {"/d/f3"}},
        DamageCase{"data_magic", FsrHardLinkForm::Inode, kBigSecondData, Damage::Magic, {}, nullptr, {"/big"}},
        DamageCase{"length_beyond_the_file", FsrHardLinkForm::Inode, kBigSecondData, Damage::LongerLength, {},
                   nullptr, {"/big"}},
        DamageCase{"length_above_any_buffer", FsrHardLinkForm::Inode, {"/d/f4", PL_DATA, 0}, Damage::HugeLength, {},
                   nullptr, {"/d/f4"}},
        DamageCase{"cut_in_the_last_item", FsrHardLinkForm::Inode, {"/z-last", PL_DATA, 0}, Damage::Cut, {},
                   nullptr, {"/z-last"}},
        // The index form: the group's pre-header, its data; the names after
        // it fail with it, as they have nothing to be linked to.
        // A damaged group start takes the group's announcement of its
        // further names with it: they never arrive.
        DamageCase{"group_pre_header", FsrHardLinkForm::Index, {"/g/a", PL_FS_PREHDR, 0}, Damage::Payload, {},
                   nullptr, {"/g/a"}, {"/g/sub/b", "/h/c"}},
        DamageCase{"group_data_index_form", FsrHardLinkForm::Index, {"/g/a", PL_DATA, 0}, Damage::Payload, {},
                   nullptr, {"/g/a", "/g/sub/b", "/h/c"}},
        DamageCase{"group_data_job_form", FsrHardLinkForm::Job, {"group", PL_DATA, 0}, Damage::Payload, {}, nullptr,
                   {"/g/a", "/g/sub/b", "/h/c"}},
        DamageCase{"group_data_index_form_sought", FsrHardLinkForm::Index, {"/g/a", PL_DATA, 0}, Damage::Payload,
                   {"/g/sub/b", "/z-last"}, nullptr, {"/g/a", "/g/sub/b", "/h/c"}},
        // A further path of an index group: only that name fails; the
        // group's file and its other names stand.
        DamageCase{"group_further_path", FsrHardLinkForm::Index, {"/g/a", PL_FS_PREHDR, 1}, Damage::Payload, {},
                   nullptr, {"/g/sub/b"}},
        DamageCase{"group_further_path_sought", FsrHardLinkForm::Index, {"/g/a", PL_FS_PREHDR, 1}, Damage::Payload,
                   {"/h/c", "/z-last"}, nullptr, {"/g/sub/b"}},
        DamageCase{"group_last_further_path", FsrHardLinkForm::Index, {"/g/a", PL_FS_PREHDR, -1}, Damage::Magic, {},
                   nullptr, {"/h/c"}},
        // Every name a copy of its own, linked to the first copy: after an
        // unreadable first copy the next writes its own data.
        DamageCase{"linked_copy_first", FsrHardLinkForm::Inode, {"/g/a", PL_DATA, 0}, Damage::Payload, {}, nullptr,
                   {"/g/a"}},
        DamageCase{"linked_copy_later", FsrHardLinkForm::Inode, {"/h/c", PL_DATA, 0}, Damage::Payload, {}, nullptr,
                   {"/h/c"}, {}, false, true},
        DamageCase{"group_header_job_form", FsrHardLinkForm::Job, {"group", PL_FS_HDR, 0}, Damage::Payload, {},
                   nullptr, {"/g/a"}, {"/g/sub/b", "/h/c"}},
        // Small files written by the pool of writer threads, and without it.
        DamageCase{"pooled_small_file", FsrHardLinkForm::Inode, {"/d/f3", PL_DATA, 0}, Damage::Payload, {}, "2",
                   {"/d/f3"}},
        DamageCase{"plain_small_file", FsrHardLinkForm::Inode, {"/d/f3", PL_DATA, 0}, Damage::Payload, {}, "0",
                   {"/d/f3"}},
        // A seek job: the damaged item among those selected.
        DamageCase{"selected_paths", FsrHardLinkForm::Inode, kBigSecondData, Damage::Payload,
                   {"/a-first", "/big", "/d", "/z-last"}, nullptr, {"/big"}},
        DamageCase{"selected_item_header", FsrHardLinkForm::Inode, {"/d/f3", PL_FS_HDR, 0}, Damage::Magic,
                   {"/d", "/z-last"}, nullptr, {"/d/f3"}},
        // Damaged headers. Past a damaged one only the index leads on: the
        // further paths of a group before its next item never arrive (past a
        // sound one the lengths of the archive's own headers lead to them, as
        // in group_data_index_form).
        DamageCase{"group_header_magic_index_form", FsrHardLinkForm::Index, {"/g/a", PL_FS_HDR, 0}, Damage::Magic,
                   {}, nullptr, {"/g/a"}, {"/g/sub/b", "/h/c"}},
        DamageCase{"last_item_header", FsrHardLinkForm::Inode, {"/z-last", PL_FS_HDR, 0}, Damage::Payload, {},
                   nullptr, {"/z-last"}},
        DamageCase{"last_item_header_magic", FsrHardLinkForm::Inode, {"/z-last", PL_FS_HDR, 0}, Damage::Magic, {},
                   nullptr, {"/z-last"}},
        // Without the index's next item: the archive's own framing leads on
        // past a sound header; past a damaged one nothing more is read, and
        // what the cut index does not name counts nowhere.
        DamageCase{"index_cut_short", FsrHardLinkForm::Inode, kBigSecondData, Damage::Payload, {}, nullptr,
                   {"/big"}, {}, true},
        DamageCase{"index_cut_short_at_a_group", FsrHardLinkForm::Index, {"/g/a", PL_DATA, 0}, Damage::Payload, {},
                   nullptr, {"/g/a", "/g/sub/b", "/h/c"}, {}, true},
        DamageCase{"index_cut_short_header_damaged", FsrHardLinkForm::Inode, kBigSecondData, Damage::Magic, {},
                   nullptr, {"/big"}, {}, true, false,
                   {"/d/f1", "/d/f2", "/d/f3", "/d/f4", "/d/f5", "/d/f6", "/g/a", "/g/sub/b", "/h/c", "/z-last"}}),
    [](const auto& info) { return info.param.label; });

}  // namespace
