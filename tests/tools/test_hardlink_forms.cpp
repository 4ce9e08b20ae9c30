// The archive writer's hard-link forms: the buffers each form writes, the
// index lines of a group, the listing of a group, the fallback of groups
// with paths too long for a form, and seeks of index groups at the restore
// head.
#include "tools/fsarchive/ArchiveTool.h"
#include "tools/fsarchive/HardLinkForms.h"

#include "common/PipelineBuffer.h"
#include "harness/SessionHarness.h"
#include "harness/StreamBuilder.h"
#include "platform/store/ArchiveFile.h"
#include "platform/store/ArchiveRestoreHead.h"
#include "platform/store/ArchiveStore.h"
#include "platform/messaging/CZbNetwork.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

// Archives small trees in each hard-link form and compares three views of the result: the raw
// buffers, the index lines and the listing. create() writes an archive into a store, buffersOf()
// walks its file buffer by buffer, and indexOf() gives the offsets that must point at those
// buffers. Further tests cover path length limits, form names and the fsarchive program run as a
// child process. The last one feeds a hand-built stream to a restore head and records what its
// seeks bring.
extern char** environ;

using fsrtest::TempDir;
using fsrtest::TestEnvironment;

namespace {

// The temporary stream closes at the end of the statement, so the content is in the file before
// the caller links or archives it.
void put(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

struct Buffer {
    // Where the buffer's header begins in the archive file, so it can be compared directly with an
    // index line's offset.
    uint64_t offset;
    uint32_t type;
    std::string payload;
};

std::vector<Buffer> buffersOf(const std::string& store, uint64_t id)
{
    std::vector<Buffer> out;
    ArchiveFileReader reader;
    EXPECT_FALSE(reader.open(ArchiveStore(store).archiveFilePath(id)).IsError());
    std::vector<unsigned char> buf;
    for (uint64_t offset = 0;;) {
        uint32_t type = 0, length = 0;
        // A result other than Ok ends the walk, the end of the file included; the callers' checks
        // on the buffers found decide whether it went far enough.
        if (reader.readAt(offset, buf, type, length) != ArchiveReadResult::Ok)
            break;
        out.push_back({offset, type, std::string(reinterpret_cast<const char*>(buf.data()) + PL_BUFFER_HEADER_SIZE,
                                                 length)});
        // The length counts the payload alone, so the header size is added to reach the next
        // buffer.
        offset += PL_BUFFER_HEADER_SIZE + length;
    }
    return out;
}

FSRPreHeader preHeaderOf(const Buffer& b)
{
    FSRPreHeader rec;
    EXPECT_TRUE(FsrParsePreHeader(b.payload.data(), b.payload.size(), &rec));
    return rec;
}

std::string headerName(const Buffer& b)
{
    KJFileHeader h;
    EXPECT_TRUE(FsrConvertKJFileHeaderChecked(reinterpret_cast<const unsigned char*>(b.payload.data()),
                                              b.payload.size(), &h));
    return h.h_filename;
}

// A tree with one file under three names and a plain file.
struct LinkedTree {
    TempDir dir;
    std::string root;
    LinkedTree()
    {
        root = dir.sub("r");
        ::mkdir(root.c_str(), 0755);
        ::mkdir((root + "/sub").c_str(), 0755);
        // The file must exist before the two links to it are made. All three names then share one
        // inode with a link count of 3.
        put(root + "/a", "shared bytes");
        ::link((root + "/a").c_str(), (root + "/c").c_str());
        ::link((root + "/a").c_str(), (root + "/sub/b").c_str());
        put(root + "/plain", "alone");
    }
};

ArchiveCreateReport create(const std::string& store, const std::string& root, FsrHardLinkForm form, uint64_t id = 1)
{
    ArchiveCreateOptions opt;
    opt.store = store;
    opt.id = id;
    opt.roots = {root};
    opt.hardLinks = form;
    ArchiveCreateReport report;
    std::vector<std::string> warnings;
    EXPECT_FALSE(FsrCreateArchive(opt, report, [&](const std::string& w) { warnings.push_back(w); }).IsError());
    // A warning fails the test too, so the groups that fall back to inode items must do so
    // silently. The message is evaluated only when the check fails, which keeps front() away from
    // an empty vector.
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    return report;
}

// Keyed by path: a second line for the same path would replace the first, so the map's size counts
// distinct paths, not lines.
std::map<std::string, ArchiveIndexEntry> indexOf(const std::string& store, uint64_t id)
{
    std::vector<ArchiveIndexEntry> lines;
    EXPECT_FALSE(ArchiveStore(store).readIndex(id, lines).IsError());
    std::map<std::string, ArchiveIndexEntry> byPath;
    for (const auto& e : lines)
        byPath[e.path] = e;
    return byPath;
}

}  // namespace

TEST(HardLinkForms, EachFormWritesTheGroupAsItSays)
{
    TestEnvironment env;
    LinkedTree tree;
    const std::string a = tree.root + "/a", b = tree.root + "/sub/b", c = tree.root + "/c";
    for (FsrHardLinkForm form : {FsrHardLinkForm::Inode, FsrHardLinkForm::Index, FsrHardLinkForm::Job}) {
        SCOPED_TRACE(FsrHardLinkFormName(form));
        // A fresh store for each form lets every round use archive id 1.
        TempDir store;
        const ArchiveCreateReport report = create(store.path(), tree.root, form);
        const std::vector<Buffer> buffers = buffersOf(store.path(), 1);
        const auto index = indexOf(store.path(), 1);
        // The six paths are the root, a, c, plain, sub and sub/b.
        ASSERT_EQ(index.size(), 6u);
        EXPECT_EQ(report.paths, 6u);

        std::vector<std::string> headers, preHeaders, linkPaths;
        std::vector<uint32_t> preFlags;
        for (const Buffer& buf : buffers) {
            if (buf.type == PL_FS_HDR)
                headers.push_back(headerName(buf));
            if (buf.type == PL_FS_PREHDR) {
                preHeaders.push_back(preHeaderOf(buf).name);
                preFlags.push_back(preHeaderOf(buf).flags);
            }
            // c_str() ends the path at the first zero byte, so whatever follows it in the payload
            // is left out of the comparison.
            if (buf.type == PL_FS_OPT_HDR2)
                linkPaths.push_back(buf.payload.c_str());
        }
        switch (form) {
        case FsrHardLinkForm::Inode:
            EXPECT_EQ(report.hardLinkGroups, 0u);
            EXPECT_TRUE(preHeaders.empty());
            EXPECT_TRUE(linkPaths.empty());
            // Without grouping, each of the six paths has a file header of its own, and the names
            // of one inode get different offsets.
            EXPECT_EQ(headers.size(), 6u);
            EXPECT_NE(index.at(a).offset, index.at(b).offset);
            EXPECT_EQ(index.at(b).flags, 0u);
            break;
        case FsrHardLinkForm::Index: {
            EXPECT_EQ(report.hardLinkGroups, 1u);
            // The three names count as one item: 6 paths - 3 names + 1 group = 4.
            EXPECT_EQ(report.items, 4u);
            // The order is that of the sorted paths: /a, /c, then /sub/b, which is the variable b.
            EXPECT_EQ(preHeaders, (std::vector<std::string>{a, c, b}));
            // All three records carry 0x2; the one that opens the group carries 0x4 as well.
            EXPECT_EQ(preFlags, (std::vector<uint32_t>{0x6, 0x2, 0x2}));
            EXPECT_TRUE(linkPaths.empty());
            // The group start right before the first path's item, the
            // members right after its end of file.
            size_t start = 0;
            while (start < buffers.size() && buffers[start].type != PL_FS_PREHDR)
                ++start;
            // The checks below read up to start + 5. Asking for one buffer more also requires that
            // something follows the group.
            ASSERT_LT(start + 6, buffers.size());
            EXPECT_EQ(buffers[start + 1].type, PL_FS_HDR);
            EXPECT_EQ(headerName(buffers[start + 1]), a);
            // The 12 bytes of content fit in one data buffer, so the end of file comes at start +
            // 3.
            EXPECT_EQ(buffers[start + 2].type, PL_DATA);
            EXPECT_EQ(buffers[start + 3].type, PL_FS_EOF);
            EXPECT_EQ(buffers[start + 4].type, PL_FS_PREHDR);
            EXPECT_EQ(buffers[start + 5].type, PL_FS_PREHDR);
            for (const std::string& p : {a, b, c}) {
                // Each name points at the opening pre-header, not at the file header after it. A
                // seek by any name therefore starts where the whole group can be read.
                EXPECT_EQ(index.at(p).offset, buffers[start].offset) << p;
                EXPECT_EQ(index.at(p).flags, FSR_SEEK_ARCHIVE_HARD_LINK) << p;
            }
            break;
        }
        case FsrHardLinkForm::Job: {
            EXPECT_EQ(report.hardLinkGroups, 1u);
            EXPECT_TRUE(preHeaders.empty());
            EXPECT_EQ(linkPaths, (std::vector<std::string>{a, c, b}));
            uint64_t phony = 0;
            // rfind with position 0 matches only at the start of the name, so this picks out the
            // file header whose name begins with the prefix. The index lines of all three names
            // must point at it.
            for (const Buffer& buf : buffers)
                if (buf.type == PL_FS_HDR && headerName(buf).rfind(FSR_HARDLINK_PHONY_PREFIX, 0) == 0)
                    phony = buf.offset;
            for (const std::string& p : {a, b, c}) {
                EXPECT_EQ(index.at(p).offset, phony) << p;
                EXPECT_EQ(index.at(p).flags, FSR_SEEK_ARCHIVE_HARD_LINK) << p;
            }
            break;
        }
        }

        // The listing shows the group's paths in both group forms.
        std::vector<ArchiveListedItem> listed;
        ASSERT_FALSE(FsrListArchive(store.path(), 1, [&](const ArchiveListedItem& it) { listed.push_back(it); })
                         .IsError());
        // A group is listed as one entry, just as it is counted as one item in the report.
        EXPECT_EQ(listed.size(), report.items);
        size_t groups = 0;
        for (const ArchiveListedItem& it : listed) {
            if (it.linkPaths.empty())
                continue;
            ++groups;
            std::vector<std::string> paths = it.linkPaths;
            // Sorting makes the check independent of the order in which the listing gives the
            // paths.
            std::sort(paths.begin(), paths.end());
            EXPECT_EQ(paths, (std::vector<std::string>{a, c, b}));
            EXPECT_EQ(it.offset, index.at(a).offset);
        }
        EXPECT_EQ(groups, form == FsrHardLinkForm::Inode ? 0u : 1u);
    }
}

TEST(HardLinkForms, GroupsWithPathsTooLongForTheirFormGoAsInodeItems)
{
    TestEnvironment env;
    TempDir dir;
    // A path of exactly `length` characters below the root.
    auto pathOf = [&](size_t length) {
        std::string p = dir.path();
        // Each round adds 200 characters, and the last name takes the rest. From a root of 20
        // characters and a length of 1024, the directories reach 1020, which leaves a slash and a
        // name of 3. The bound of 201 keeps that last name between 1 and 200 characters, within
        // what file systems allow. Directories left by an earlier case are reused, as a failing
        // mkdir is ignored.
        while (p.size() + 201 < length) {
            p += "/" + std::string(199, 'd');
            ::mkdir(p.c_str(), 0755);
        }
        return p + "/" + std::string(length - p.size() - 1, 'f');
    };
    // Each pair stands on both sides of a limit: the index form takes paths of up to 1024
    // characters and the job form up to 1027. One character more sends the group to the inode
    // form.
    struct Case {
        size_t length;
        FsrHardLinkForm wanted;
        FsrHardLinkForm written;
    } cases[] = {
        {1024, FsrHardLinkForm::Index, FsrHardLinkForm::Index},
        {1025, FsrHardLinkForm::Index, FsrHardLinkForm::Inode},
        {1027, FsrHardLinkForm::Job, FsrHardLinkForm::Job},
        {1028, FsrHardLinkForm::Job, FsrHardLinkForm::Inode},
    };
    const std::string shortName = dir.sub("short");
    put(shortName, "x");
    for (const Case& k : cases) {
        const std::string longName = pathOf(k.length);
        ASSERT_EQ(longName.size(), k.length);
        // The long name is removed again at the end of the round, so the group has exactly two
        // names in every case.
        ASSERT_EQ(0, ::link(shortName.c_str(), longName.c_str())) << longName.size();
        TempDir store;
        // The store is a directory of its own, outside the tree being archived.
        create(store.path(), dir.path(), k.wanted);
        const auto index = indexOf(store.path(), 1);
        // The short name fits either form, so its flags show that one long path takes the whole
        // group out of the form, not just itself.
        const bool grouped = index.at(shortName).flags == FSR_SEEK_ARCHIVE_HARD_LINK;
        EXPECT_EQ(grouped, k.written != FsrHardLinkForm::Inode) << k.length;
        // Grouped names share an offset and separate items do not, so equality must match the flag
        // in both directions.
        EXPECT_EQ(index.at(shortName).offset == index.at(longName).offset, grouped) << k.length;
        // The function that chooses the form must agree with what the archive really holds.
        EXPECT_EQ(FsrHardLinkFormFor(k.wanted, {shortName, longName}), k.written) << k.length;
        ::unlink(longName.c_str());
    }
}

TEST(HardLinkForms, TheProgramTakesTheFormByName)
{
    FsrHardLinkForm form = FsrHardLinkForm::Job;
    struct Case {
        const char* text;
        bool ok;
        FsrHardLinkForm form;
    } cases[] = {{"inode", true, FsrHardLinkForm::Inode},
                 {"index", true, FsrHardLinkForm::Index},
                 {"job", true, FsrHardLinkForm::Job},
                 {"Job", false, FsrHardLinkForm::Job},
                 {"", false, FsrHardLinkForm::Job}};
    for (const Case& k : cases) {
        // Set again before each parse, so the refused texts show that a failed parse leaves the
        // caller's value alone. Names are matched with their case: \"Job\" is refused.
        form = FsrHardLinkForm::Job;
        EXPECT_EQ(FsrParseHardLinkForm(k.text, form), k.ok) << k.text;
        EXPECT_EQ(form, k.form) << k.text;
    }
    ArchiveCreateOptions opt;
    EXPECT_EQ(FsrHardLinkFormOf(opt), FsrHardLinkForm::Inode) << "the default";
    // This switch alone selects the job form when no form is named.
    opt.groupHardLinks = true;
    EXPECT_EQ(FsrHardLinkFormOf(opt), FsrHardLinkForm::Job);
}

namespace {

// Runs the fsarchive program built beside the tests; its exit status, with
// what it printed in out.
int runFsarchive(const std::vector<std::string>& args, std::string& out)
{
    char self[4096];
    // readlink does not terminate what it writes, so one byte is kept free for the zero added
    // below.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return -1;
    self[n] = '\0';
    // Replaces the test binary's own name: /build/tests becomes /build/fsarchive.
    const std::string program = std::string(self).substr(0, std::string(self).rfind('/')) + "/fsarchive";
    TempDir tmp;
    const std::string capture = tmp.sub("out");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to a file, not a pipe, so the child cannot block on a full pipe while the parent
    // waits for it.
    posix_spawn_file_actions_addopen(&actions, 1, capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // argv points into these strings, so the vector must be complete before the pointers are
    // taken; growing it later could move them.
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    // posix_spawn returns the error number itself. When it is not zero there is no child to wait
    // for.
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Read only after the child has ended, when its output is complete, and before tmp goes away
    // with the capture file.
    std::ifstream in(capture, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), {});
    // Death by a signal gives -1, so it cannot pass for the 0 or 1 the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(HardLinkForms, TheProgramWritesAndListsEachForm)
{
    LinkedTree tree;
    for (const char* form : {"index", "job"}) {
        TempDir store;
        std::string out;
        ASSERT_EQ(runFsarchive({"create", "--store", store.path(), "--id", "5", "--hard-links", form, tree.root}, out),
                  0)
            << form;
        EXPECT_NE(out.find("1 hard-link groups"), std::string::npos) << form << ": " << out;
        ASSERT_EQ(runFsarchive({"list", "--store", store.path(), "--id", "5"}, out), 0);
        // Every name of the group must be listed with the group's size, not only the first.
        for (const std::string& p : {tree.root + "/a", tree.root + "/c", tree.root + "/sub/b"})
            EXPECT_NE(out.find(p + " [hard link, 3 paths]"), std::string::npos) << form << ": " << out;
    }
    TempDir store;
    std::string out;
    // An unknown form and a missing value are both refused with exit status 1.
    EXPECT_EQ(runFsarchive({"create", "--store", store.path(), "--id", "5", "--hard-links", "all", tree.root}, out), 1);
    EXPECT_EQ(runFsarchive({"create", "--store", store.path(), "--id", "5", "--hard-links"}, out), 1);
}

// ---- seeks of an index group at the restore head ----

TEST(HardLinkForms, ASeekOfAnIndexGroupBringsItsMembersAndNothingAfterThem)
{
    TestEnvironment env;
    fsrtest::StreamBuilder b;
    b.regularFile("/one", "1");
    // The size of the stream so far is the offset at which the next buffer will begin, here the
    // opening pre-header of the first group.
    const uint64_t group = b.serialize().size();
    b.preHeader(0x6, 0, "/g/a").regularFile("/g/a", "aa").preHeader(0x2, 0, "/g/b").preHeader(0x2, 0, "/g/c");
    const uint64_t next = b.serialize().size();
    // A second group follows directly, so the first seek has to stop at a pre-header that is not
    // its own. The file after it checks the same for a group followed by a plain item.
    b.preHeader(0x6, 0, "/h/a").regularFile("/h/a", "hh").preHeader(0x2, 0, "/h/b");
    b.regularFile("/last", "z");
    TempDir dir;
    {
        std::vector<unsigned char> bytes = b.serialize();
        std::ofstream(dir.sub("a.pl"), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                               static_cast<std::streamsize>(bytes.size()));
    }
    CYbError err;
    ArchiveRestoreHead::Identity id{1, 1, 2};
    std::unique_ptr<ArchiveRestoreHead> head = ArchiveRestoreHead::start(dir.sub("a.pl"), id, "test-head", err);
    ASSERT_TRUE(head) << err.AsString();
    std::vector<FSRSeekArchive> entries(3);
    entries[0].offset = group;
    entries[1].offset = next;
    entries[2].offset = group;  // another path of the same group: served once
    FSRSeekArchiveArray seeks;
    // The array only points at the entries, so the vector has to stay alive and unchanged while
    // the message is sent.
    seeks.count = 3;
    seeks.entries = entries.data();
    ASSERT_FALSE(head->sessionConnection()->Send(FSR_MSG_SEEK_TO_OFFSET, &seeks, sizeof seeks).IsError());
    // Closing the archive leads to the PL_FS_CLOSE_AFILE buffer that ends the read loop.
    ASSERT_FALSE(head->sessionConnection()->Send(FSR_MSG_CLOSE_ARCHIVE).IsError());
    std::vector<std::string> seen;
    for (;;) {
        void* buffer = nullptr;
        uint32_t type = 0, length = 0;
        int error = 0;
        ASSERT_TRUE(head->readBuffer(&buffer, &type, &length, &error)) << error;
        const unsigned char* payload = static_cast<unsigned char*>(buffer) + PL_BUFFER_HEADER_SIZE;
        if (type == PL_FS_PREHDR) {
            FSRPreHeader rec;
            ASSERT_TRUE(FsrParsePreHeader(payload, length, &rec));
            seen.push_back("pre:" + std::string(rec.name));
        } else if (type == PL_FS_HDR) {
            KJFileHeader h;
            ASSERT_TRUE(FsrConvertKJFileHeaderChecked(payload, length, &h));
            seen.push_back(std::string("hdr:") + h.h_filename);
        } else if (type == PL_FS_EOF) {
            seen.push_back("eof");
        }
        // The payload points into this buffer, so it is freed only after the names have been
        // copied into strings.
        head->freeBuffer(buffer);
        if (type == PL_FS_CLOSE_AFILE)
            break;
    }
    // Neither /one nor /last appears, and /g comes once although two of the three seeks point at
    // it. Data buffers are not recorded.
    EXPECT_EQ(seen, (std::vector<std::string>{"pre:/g/a", "hdr:/g/a", "eof", "pre:/g/b", "pre:/g/c", "pre:/h/a",
                                              "hdr:/h/a", "eof", "pre:/h/b"}));
}
