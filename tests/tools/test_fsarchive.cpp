// fsarchive: backing a tree up into the store and reading it back through
// the store's reader and restore head.
#include "tools/fsarchive/ArchiveTool.h"

#include "common/PipelineBuffer.h"
#include "harness/FileProbes.h"
#include "harness/SessionHarness.h"
#include "platform/store/ArchiveFile.h"
#include "platform/store/ArchiveStore.h"
#include "platform/messaging/CNMessageBase.h"
#include "platform/messaging/CZbNetwork.h"
#include "platform/store/ZBArchive.h"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/acl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>

// posix_spawn takes the child's environment as an argument; runProgram passes this one, so
// fsarchive sees the same variables as the test process.
extern char** environ;

using fsrtest::TempDir;
using fsrtest::TestEnvironment;

namespace {

// Replaces the whole file and creates no directories, so the parent must exist before the call.
void put(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened yields an empty string, not a failure.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The result is returned rather than asserted, so a caller can leave out its ACL checks where the
// file system takes no ACLs.
bool setAcl(const std::string& path, const char* text, acl_type_t type)
{
    return fsrtest::SetAclFromText(path, type, text);
}

// A tree with every kind of item.
struct Tree {
    // All paths of the tree lie below this directory, so a Tree has to outlive the backup made of
    // it.
    TempDir dir;
    std::string root;
    std::string longPath;
    std::string bigContent;
    // True only when both ACLs below were set; the ACL expectations depend on it.
    bool haveAcls = false;
    // Making a device node needs privilege, so the device is checked only where mknod succeeded.
    bool haveDevice = false;

    Tree()
    {
        root = dir.sub("src");
        ::mkdir(root.c_str(), 0750);
        // The fixed seed gives the same bytes on every run, and a copy stays in bigContent for the
        // comparison after reading back.
        std::mt19937 rng(7);
        // Deliberately no multiple of the chunk size: with chunks of 256 KiB this makes eight full
        // ones and a last one of 333 bytes.
        bigContent.resize(2 * 1024 * 1024 + 333);
        for (char& c : bigContent)
            c = static_cast<char>(rng());
        put(root + "/big.bin", bigContent);
        put(root + "/empty", "");
        // The index holds a line per path, so a tab and a line break in a name show whether the
        // name survives there without splitting its entry.
        put(root + "/odd\tname\nwith breaks", "x");
        // A sparse file: data, a hole of 1 MiB, data, a hole at the end.
        int fd = ::open((root + "/sparse").c_str(), O_CREAT | O_WRONLY, 0600);
        ::pwrite(fd, "head", 4, 0);
        ::pwrite(fd, "tail", 4, 1024 * 1024 + 4096);
        ::ftruncate(fd, 3 * 1024 * 1024);
        ::close(fd);
        ::symlink("big.bin", (root + "/link").c_str());
        ::mkfifo((root + "/fifo").c_str(), 0640);
        haveDevice = ::mknod((root + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
        // bind creates the socket's name in the file system, and that name stays after the
        // descriptor is closed, so the backup finds it.
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string sock = root + "/sock";
        // sun_path is a small fixed array. The strict comparison leaves room for the terminating
        // null, which the zeroed addr already supplies after the copy.
        if (sock.size() < sizeof addr.sun_path) {
            std::memcpy(addr.sun_path, sock.c_str(), sock.size());
            ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        }
        ::close(s);
        ::mkdir((root + "/links").c_str(), 0755);
        put(root + "/links/first", "shared");
        ::link((root + "/links/first").c_str(), (root + "/links/second").c_str());
        ::link((root + "/links/first").c_str(), (root + "/links/third").c_str());
        // The order of the steps below matters. chown can clear the set-user-ID bit, so the mode
        // 04751 is set after it, and the times come last because writing the content would change
        // the modification time.
        put(root + "/owned", "o");
        ::chown((root + "/owned").c_str(), 1234, 5678);
        ::chmod((root + "/owned").c_str(), 04751);
        // Access time first, modification time second. The two differ so that a header with them
        // swapped would be noticed.
        struct timespec times[2] = {{1600000000, 0}, {1500000000, 0}};
        ::utimensat(AT_FDCWD, (root + "/owned").c_str(), times, 0);
        // A path longer than a header's name.
        longPath = root;
        // Each turn adds 101 characters, a slash and a 100-character name, and makes that
        // directory at once, since mkdir creates one level only. Single names stay short enough
        // for the file system; only the whole path grows past the header's limit.
        while (longPath.size() < 1100) {
            longPath += "/" + std::string(100, 'd');
            ::mkdir(longPath.c_str(), 0755);
        }
        longPath += "/deep.txt";
        put(longPath, "deep");
        put(root + "/acl.txt", "acl");
        ::mkdir((root + "/acldir").c_str(), 0755);
        // The file gets an access ACL and the directory a default ACL, so both kinds are covered.
        // If the first call fails the second is not tried and haveAcls stays false.
        haveAcls = setAcl(root + "/acl.txt", "u::rw-,u:1001:r--,g::r--,m::r--,o::---", ACL_TYPE_ACCESS) &&
                   setAcl(root + "/acldir", "u::rwx,g::r-x,g:2002:rwx,m::rwx,o::r-x", ACL_TYPE_DEFAULT);
    }
};

// One backed-up item as the restore head delivers it. readBack starts a new one at each PL_FS_HDR
// and drops what comes before the first, so buffers[0] is the file header and the rest follow in
// archive order.
struct Item {
    uint32_t type = 0;
    std::vector<std::pair<uint32_t, std::string>> buffers;  // type, payload
};

// Reads the archive back through the archive reader's restore head
// (read-all) and splits it into items.
std::vector<Item> readBack(const std::string& store, uint64_t id)
{
    ZBArchive reader(nullptr, true, nullptr);
    reader.setStoreDirectory(store);
    OpenArgs_t args;
    args.archiveFileId = id;
    args.archiveGroupId = 1;
    OpenRet_t ret;
    // EXPECT rather than ASSERT, because the fatal assertions of GoogleTest cannot be used in a
    // function that returns a value. The null check on the session below therefore has to stop the
    // helper itself.
    EXPECT_EQ(reader.openArchiveFile(&args, &ret), 0);
    EXPECT_EQ(ret.appType, 29u);
    if (!ret.headSession)
        return {};
    // Both requests are sent before anything is read: the first asks for all items, and the second
    // leads to the PL_FS_CLOSE_AFILE buffer that ends the loop below.
    ret.headSession->Send(FSR_MSG_READ_ALL);
    ret.headSession->Send(FSR_MSG_CLOSE_ARCHIVE);
    std::vector<Item> items;
    for (;;) {
        ReadBufArgs_t ra;
        ReadBufRet_t rr;
        // Here 0 means failure, the opposite of openArchiveFile above, where 0 means success.
        if (reader.readBuffer(&ra, &rr) == 0) {
            ADD_FAILURE() << "read failure " << rr.error;
            break;
        }
        if (rr.type == PL_FS_CLOSE_AFILE)
            break;
        // The payload starts behind the buffer's own header, and rr.length counts the payload
        // alone. It is copied because the buffer goes back to the reader at the end of each turn.
        std::string payload(static_cast<const char*>(rr.buffer) + PL_BUFFER_HEADER_SIZE, rr.length);
        if (rr.type == PL_FS_HDR)
            items.emplace_back();
        // The restore head's name buffers belong to no item and would disturb the exact type
        // sequences the tests compare.
        if (!items.empty() && rr.type != PL_RESTORE_HEAD_NAME)
            items.back().buffers.emplace_back(rr.type, payload);
        FreeBufArgs_t fa;
        reader.freeBuffer(&fa, nullptr);
    }
    return items;
}

// Needs an item with at least one buffer, which readBack guarantees.
KJFileHeader headerOf(const Item& item)
{
    KJFileHeader h;
    EXPECT_TRUE(FsrConvertKJFileHeaderChecked(item.buffers[0].second.data(), item.buffers[0].second.size(), &h));
    return h;
}

// The file content an item's data and holes make.
std::string contentOf(const Item& item)
{
    std::string out;
    for (const auto& [type, payload] : item.buffers) {
        if (type == PL_DATA)
            out += payload;
        // A hole stores only its length, so it is expanded to that many zero bytes, which is what
        // reading the hole in the source file gives.
        if (type == PL_HOLE) {
            uint32_t n = 0;
            EXPECT_TRUE(FsrParseHolePayload(payload.data(), payload.size(), &n));
            out.append(n, '\0');
        }
    }
    return out;
}

// A header too small for the path names only an ancestor, so the full path is taken from the index
// metadata when the item has any. Other items use the header's name; for a hard link group that is
// the phony name, not one of its links.
std::string realPath(const Item& item)
{
    KJFileHeader h = headerOf(item);
    for (const auto& [type, payload] : item.buffers) {
        if (type != PL_FS_INDEX_HDR)
            continue;
        // The collator lives for one buffer and the function returns right after it, so the
        // metadata must be complete in the first index header buffer.
        FsrIndexHeaderCollator c;
        EXPECT_EQ(c.add(payload.data(), payload.size()), 0);
        CNMessageBase meta;
        EXPECT_TRUE(meta.unserializeBinary(c.message().data(), c.message().size()));
        CNMessageBase* lp = meta.getObjectAccessor(true, false, 22, 22, 0, 0, 0x65, 0x22);
        // Metadata without the expected object gives an empty path, which makes a later lookup by
        // the real path fail.
        return lp ? lp->getstring(1) : std::string();
    }
    return h.h_filename;
}

std::vector<uint32_t> typesOf(const Item& item)
{
    std::vector<uint32_t> t;
    for (const auto& b : item.buffers)
        t.push_back(b.first);
    return t;
}

}  // namespace

// Checks one archive from two sides: first the items as the restore head delivers them, then the
// index and catalog that lead to them.
TEST(FsArchiveCreate, EveryKindOfItemReadsBackThroughTheRestoreHead)
{
    TestEnvironment env;
    Tree tree;
    TempDir store;
    ArchiveCreateOptions opt;
    // Makes the three names of the shared file one item instead of three.
    opt.groupHardLinks = true;
    opt.store = store.path();
    opt.id = 42;
    opt.dataChunk = 256 * 1024;
    opt.roots = {tree.root};
    ArchiveCreateReport report;
    std::vector<std::string> warnings;
    ASSERT_FALSE(FsrCreateArchive(opt, report, [&](const std::string& w) { warnings.push_back(w); }).IsError());
    // The message is evaluated only when the expectation fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    EXPECT_EQ(report.hardLinkGroups, 1u);
    EXPECT_GE(report.longPaths, 2u) << "the deepest directories and the file";
    EXPECT_EQ(report.badFiles, 0u);

    std::vector<Item> items = readBack(store.path(), 42);
    std::map<std::string, Item> byPath;
    for (const Item& it : items)
        byPath[realPath(it)] = it;
    // Compared with the vector, not the map, because items with equal paths would collapse in the
    // map.
    ASSERT_EQ(items.size(), report.items);

    // Regular file: chunks of the chosen size, content intact, no holes.
    const Item& big = byPath.at(tree.root + "/big.bin");
    EXPECT_EQ(contentOf(big), tree.bigContent);
    EXPECT_EQ(big.buffers[1].first, PL_DATA);
    EXPECT_EQ(big.buffers[1].second.size(), 256u * 1024);
    EXPECT_EQ(big.buffers.back().first, PL_FS_EOF);

    // Sparse file: holes where the file has none of its data.
    const Item& sparse = byPath.at(tree.root + "/sparse");
    // With blocks of 4 KiB the first hole runs from 4096 to 1052672, exactly 1 MiB, and the second
    // from the end of the tail's block to 3 MiB.
    std::string expected(3 * 1024 * 1024, '\0');
    std::memcpy(expected.data(), "head", 4);
    std::memcpy(expected.data() + 1024 * 1024 + 4096, "tail", 4);
    EXPECT_EQ(contentOf(sparse), expected);
    size_t holes = 0;
    for (const auto& b : sparse.buffers)
        holes += b.first == PL_HOLE;
    // A lower bound only, since the number of hole buffers may depend on how the file system lays
    // the file out.
    EXPECT_GE(holes, 2u);
    EXPECT_EQ(headerOf(sparse).h_size, 3u * 1024 * 1024);

    // Owners, modes and times.
    KJFileHeader owned = headerOf(byPath.at(tree.root + "/owned"));
    EXPECT_EQ(owned.h_uid, 1234u);
    EXPECT_EQ(owned.h_gid, 5678u);
    EXPECT_EQ(owned.h_mode, static_cast<uint64_t>(S_IFREG | 04751));
    EXPECT_EQ(owned.h_mtime, 1500000000u);
    EXPECT_EQ(owned.h_atime, 1600000000u);
    EXPECT_EQ(owned.h_clientOSId, FSR_CLIENT_OS_ID_UNIX);

    // The other kinds.
    const Item& link = byPath.at(tree.root + "/link");
    EXPECT_EQ(headerOf(link).h_mode & S_IFMT, static_cast<uint64_t>(S_IFLNK));
    // A symbolic link stores its target as data, and its size is the target's length, 7 here.
    EXPECT_EQ(contentOf(link), "big.bin");
    EXPECT_EQ(headerOf(link).h_size, 7u);
    EXPECT_EQ(typesOf(byPath.at(tree.root + "/fifo")), (std::vector<uint32_t>{PL_FS_HDR, PL_FS_EOF}));
    EXPECT_EQ(headerOf(byPath.at(tree.root + "/fifo")).h_mode & S_IFMT, static_cast<uint64_t>(S_IFIFO));
    EXPECT_EQ(headerOf(byPath.at(tree.root + "/sock")).h_mode & S_IFMT, static_cast<uint64_t>(S_IFSOCK));
    if (tree.haveDevice) {
        KJFileHeader dev = headerOf(byPath.at(tree.root + "/null"));
        EXPECT_EQ(dev.h_mode & S_IFMT, static_cast<uint64_t>(S_IFCHR));
        EXPECT_EQ(dev.h_rdev, static_cast<uint32_t>(makedev(1, 3)));
    }
    EXPECT_EQ(headerOf(byPath.at(tree.root)).h_mode, static_cast<uint64_t>(S_IFDIR | 0750));
    EXPECT_EQ(contentOf(byPath.at(tree.root + "/odd\tname\nwith breaks")), "x");
    EXPECT_EQ(typesOf(byPath.at(tree.root + "/empty")), (std::vector<uint32_t>{PL_FS_HDR, PL_FS_EOF}));

    // Long path: the header names an ancestor and carries the flag; the
    // index metadata follows the header.
    const Item& deep = byPath.at(tree.longPath);
    KJFileHeader dh = headerOf(deep);
    EXPECT_TRUE(dh.h_flags & KJ_FLAG_LONG_PATH);
    // A prefix test: the added slash makes sure the header names a real ancestor directory and not
    // merely a path that begins with the same characters.
    EXPECT_EQ(tree.longPath.rfind(std::string(dh.h_filename) + "/", 0), 0u);
    EXPECT_LE(std::strlen(dh.h_filename), FSR_MAX_HEADER_PATH);
    // The stored name length includes the terminating null.
    EXPECT_EQ(dh.h_namelen, std::strlen(dh.h_filename) + 1);
    EXPECT_EQ(typesOf(deep), (std::vector<uint32_t>{PL_FS_HDR, PL_FS_INDEX_HDR, PL_DATA, PL_FS_EOF}));

    // Hard links: one phony item with every path and the data once.
    const Item* group = nullptr;
    for (const Item& it : items)
        if (std::string(headerOf(it).h_filename).rfind(FSR_HARDLINK_PHONY_PREFIX, 0) == 0)
            group = &it;
    ASSERT_NE(group, nullptr);
    std::vector<std::string> linkPaths;
    // Each of these buffers carries one path of the group; c_str() cuts the payload at its
    // terminating null.
    for (const auto& [type, payload] : group->buffers)
        if (type == PL_FS_OPT_HDR2)
            linkPaths.push_back(payload.c_str());
    EXPECT_EQ(linkPaths, (std::vector<std::string>{tree.root + "/links/first", tree.root + "/links/second",
                                                   tree.root + "/links/third"}));
    EXPECT_EQ(contentOf(*group), "shared");
    EXPECT_EQ(headerOf(*group).h_nlink, 3u);

    // ACLs in the portable format, right after the header.
    if (tree.haveAcls) {
        const Item& aclFile = byPath.at(tree.root + "/acl.txt");
        ASSERT_EQ(aclFile.buffers[1].first, PL_FS_OPT_HDR);
        EXPECT_EQ(aclFile.buffers[1].second, std::string(FSR_OPT_HDR_PREFIX, '\0') +
                                                 "FSRACL1\naccess=user::rw-,user:1001:r--,group::r--,mask::r--,other::---\n");
        EXPECT_TRUE(headerOf(aclFile).h_platform_flags & KJ_PF_PORTABLE_ACL);
        const Item& aclDir = byPath.at(tree.root + "/acldir");
        ASSERT_EQ(aclDir.buffers[1].first, PL_FS_OPT_HDR);
        // No access ACL was set on the directory, so the access line reflects its mode 0755. The
        // default line is the ACL set by Tree.
        EXPECT_EQ(aclDir.buffers[1].second, std::string(FSR_OPT_HDR_PREFIX, '\0') +
                                                "FSRACL1\naccess=user::rwx,group::r-x,other::r-x\n"
                                            "default=user::rwx,group::r-x,group:2002:rwx,mask::rwx,other::r-x\n");
        EXPECT_FALSE(headerOf(big).h_platform_flags & KJ_PF_PORTABLE_ACL) << "no ACL, no optional header";
    }

    // The index: one line per path, pointing at its item.
    std::vector<ArchiveIndexEntry> index;
    ASSERT_FALSE(ArchiveStore(store.path()).readIndex(42, index).IsError());
    // The linked names share one item but have a line each, so this is the count of paths, not of
    // items.
    EXPECT_EQ(index.size(), report.paths);
    ArchiveFileReader reader;
    ASSERT_FALSE(reader.open(ArchiveStore(store.path()).archiveFilePath(42)).IsError());
    std::map<std::string, ArchiveIndexEntry> lines;
    for (const auto& e : index) {
        lines[e.path] = e;
        // Each offset must land exactly on a file header, or a seek to that path would start in
        // the middle of an item.
        uint32_t type, length;
        EXPECT_EQ(reader.headerAt(e.offset, type, length), ArchiveReadResult::Ok) << e.path;
        EXPECT_EQ(type, PL_FS_HDR) << e.path;
    }
    EXPECT_EQ(lines.at(tree.root).flags, FSR_SEEK_ARCHIVE_DIR);
    EXPECT_EQ(lines.at(tree.longPath).flags, FSR_SEEK_ARCHIVE_LONG_PATH);
    size_t longLines = 0;
    for (const auto& e : index)
        longLines += (e.flags & FSR_SEEK_ARCHIVE_LONG_PATH) != 0;
    EXPECT_EQ(longLines, report.longPaths);
    EXPECT_EQ(lines.at(tree.root + "/links/second").flags, FSR_SEEK_ARCHIVE_HARD_LINK);
    // Equal offsets let a selection of either name reach the same data.
    EXPECT_EQ(lines.at(tree.root + "/links/second").offset, lines.at(tree.root + "/links/third").offset);
    EXPECT_EQ(lines.at(tree.root + "/big.bin").size, tree.bigContent.size());
    EXPECT_EQ(lines.at(tree.root + "/owned").mtime, 1500000000u);

    ArchiveCatalogEntry entry;
    ASSERT_FALSE(ArchiveStore(store.path()).findEntry(42, entry).IsError());
    // No name was given in the options, so it is formed from the id.
    EXPECT_EQ(entry.name, "afile-42");
    EXPECT_EQ(entry.objectName, tree.root);
}

TEST(FsArchiveCreate, AHardLinkGroupWithAnAclCarriesItAfterAFirstDataBuffer)
{
    TestEnvironment env;
    TempDir tree, store;
    const std::string root = tree.sub("r");
    ::mkdir(root.c_str(), 0755);
    // Empty on purpose: an ordinary empty file has no data buffer at all, but in a group the ACL
    // must follow one, so an empty one is expected at position 3.
    put(root + "/a", "");
    ::link((root + "/a").c_str(), (root + "/b").c_str());
    if (!setAcl(root + "/a", "u::rw-,u:7:rw-,g::r--,m::rw-,o::---", ACL_TYPE_ACCESS))
        GTEST_SKIP() << "no ACL support here";
    ArchiveCreateOptions opt;
    opt.groupHardLinks = true;
    opt.store = store.path();
    opt.id = 1;
    opt.roots = {root};
    ArchiveCreateReport report;
    ASSERT_FALSE(FsrCreateArchive(opt, report, nullptr).IsError());
    std::vector<Item> items = readBack(store.path(), 1);
    // The root directory and the group. This has to be fatal, since items[1] is used next.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(typesOf(items[1]), (std::vector<uint32_t>{PL_FS_HDR, PL_FS_OPT_HDR2, PL_FS_OPT_HDR2, PL_DATA,
                                                          PL_FS_OPT_HDR, PL_FS_EOF}));
    EXPECT_TRUE(items[1].buffers[3].second.empty());
}

TEST(FsArchiveList, ListsEveryItemAndRefusesADamagedArchive)
{
    TestEnvironment env;
    Tree tree;
    TempDir store;
    ArchiveCreateOptions opt;
    opt.groupHardLinks = true;
    opt.store = store.path();
    opt.id = 3;
    opt.roots = {tree.root};
    ArchiveCreateReport report;
    ASSERT_FALSE(FsrCreateArchive(opt, report, nullptr).IsError());
    std::map<std::string, ArchiveListedItem> listed;
    ASSERT_FALSE(FsrListArchive(store.path(), 3, [&](const ArchiveListedItem& it) { listed[it.path] = it; }).IsError());
    EXPECT_EQ(listed.size(), report.items);
    EXPECT_EQ(listed.at(tree.longPath).dataBytes, 4u);
    EXPECT_EQ(listed.at(tree.root + "/link").symlinkTarget, "big.bin");
    // The sum holds however the file system divides the file between data and holes.
    EXPECT_EQ(listed.at(tree.root + "/sparse").holeBytes + listed.at(tree.root + "/sparse").dataBytes,
              3u * 1024 * 1024);

    const std::string afile = ArchiveStore(store.path()).archiveFilePath(3);
    std::string bytes = slurp(afile);
    // XOR with a nonzero value always changes the byte, and the file keeps its length, so the size
    // alone cannot give the damage away.
    bytes[bytes.size() / 2] ^= 0x55;
    put(afile, bytes);
    EXPECT_TRUE(FsrListArchive(store.path(), 3, [](const ArchiveListedItem&) {}).IsError());
}

namespace {

// Runs the fsarchive that lies beside the test binary and captures its standard output; error
// output is not redirected. Returns the exit status, or -1 when the program could not be started
// or did not exit normally.
int runProgram(const std::vector<std::string>& args, std::string& out)
{
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return -1;
    // readlink writes no terminating null, which is why one byte was held back above.
    self[n] = '\0';
    std::string program = std::string(self).substr(0, std::string(self).rfind('/')) + "/fsarchive";
    TempDir tmp;
    const std::string capture = tmp.sub("out");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    // argv points into these strings, so the vector must be complete first: growing it later could
    // move them and leave dangling pointers.
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    // Returns an error number directly instead of setting errno, hence the test against 0.
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Read only after the child has ended, when its output is complete, and before tmp goes out of
    // scope.
    out = slurp(capture);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(FsArchiveProgram, CreatesAndListsAnArchive)
{
    TempDir tree, store;
    const std::string root = tree.sub("data");
    ::mkdir(root.c_str(), 0755);
    put(root + "/f", "file");
    ::symlink("f", (root + "/l").c_str());
    std::string out;
    ASSERT_EQ(runProgram({"create", "--store", store.path(), "--id", "9", "--group", "4", "--name", "IBMVTL", root}, out),
              0)
        << out;
    // The directory itself, the file and the link.
    EXPECT_NE(out.find("archive file 9: 3 items"), std::string::npos) << out;
    ArchiveCatalogEntry e;
    ASSERT_FALSE(ArchiveStore(store.path()).findEntry(9, e).IsError());
    EXPECT_EQ(e.archiveGroupId, 4u);
    EXPECT_EQ(e.name, "IBMVTL");

    ASSERT_EQ(runProgram({"list", "--store", store.path(), "--id", "9"}, out), 0);
    EXPECT_NE(out.find(root + "/f"), std::string::npos) << out;
    EXPECT_NE(out.find(root + "/l -> f"), std::string::npos) << out;
    EXPECT_NE(out.find("3 items"), std::string::npos) << out;

    EXPECT_EQ(runProgram({"create", "--store", store.path(), root}, out), 1) << "an archive needs an id";
    EXPECT_EQ(runProgram({"list", "--store", store.path(), "--id", "10"}, out), 1) << "no such archive";
}
