// The proxy channel against the real IBM i client: over a socket pair and
// over the channel's Unix socket, with a tape library in memory.
#include "ProxyTestKit.h"

#include "common/KJFileHeader.h"
#include "harness/SessionHarness.h"
#include "platform/proxy/IbmiClient.h"
#include "platform/proxy/ProxyFraming.h"
#include "platform/proxy/ProxyRestoreLocal.h"
#include "platform/records/TaskOptions.h"
#include "platform/records/ZBPlatformInfo.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <tuple>

namespace {

using fsrtest::TempDir;
using fsrtest::TestEnvironment;

// A file that cannot be opened leaves the stream failed and gives "<missing>", while an empty file
// gives an empty string, so a test can tell the two apart.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return in ? s.str() : std::string("<missing>");
}

// One file report as the channel hands it out; the fields follow the order of
// getFileRestoreStatusInfo's arguments.
struct Status {
    std::string name;
    int32_t status;
    std::string reason;
    uint64_t size;
};

// Takes reports until the call returns an error, which here stands for an empty queue. The reports
// are consumed: a second drain returns just those queued since the first, which the hard link test
// relies on.
std::vector<Status> drain(ProxyRestore& proxy)
{
    std::vector<Status> out;
    Status s;
    while (!proxy.getFileRestoreStatusInfo(s.name, s.status, s.reason, s.size).IsError())
        out.push_back(s);
    return out;
}

// A channel over a socket pair with the real client on a thread.
class ChannelWithClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fd[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd));
        // The root has to be set and created before the thread below starts, because the client
        // reads the member through this.
        root = env.dir().sub("client-root");
        ASSERT_EQ(0, ::mkdir(root.c_str(), 0700));
        proxy.reset(CreateProxyRestoreOverSocket(fd[0], 4711));
        // Copied out of the array, which is gone once SetUp returns while the thread may still be
        // starting.
        const int clientFd = fd[1];
        client = std::async(std::launch::async, [this, clientFd] {
            std::string error;
            const int rc = RunIbmiClient(clientFd, root, error);
            return std::make_pair(rc, error);
        });
    }
    void TearDown() override
    {
        // The future is still valid only when a test stopped before complete(), for instance on a
        // failed ASSERT. The channel is dropped first because the client may still be waiting for
        // a message on it; waiting for the thread first could then hang.
        if (client.valid()) {
            proxy.reset();
            client.wait();
        }
    }
    // Ends the job; the client's answer.
    CYbError complete()
    {
        // The order matters: the client runs until it is told that the job is complete, so asking
        // for its result first would wait on a client that is itself waiting. The get() also uses
        // up the future, so this can be called once per test, and TearDown then has nothing left
        // to do.
        CYbError err = proxy->sendJobComplete();
        auto r = client.get();
        EXPECT_EQ(0, r.first) << r.second;
        return err;
    }

    TestEnvironment env;
    // Declared before proxy and so destroyed after it: the reader stays registered for as long as
    // the channel exists.
    FakeTapeLibrary library;
    std::string root;
    std::unique_ptr<ProxyRestore> proxy;
    // Destroyed first of the members, and the destructor of a future from std::async waits for its
    // thread. TearDown therefore has to have let the client go by then.
    std::future<std::pair<int, std::string>> client;
};

// The tape files carry names below A.LIB, and the source and destination pair moves them to B.LIB.
// Both the files on disk and the names in the reports have to show the new place.
TEST_F(ChannelWithClient, TapeRestoreWritesTheItemAndReportsIt)
{
    library.mount("drive0", "V00001L6");
    library.addFile("V00001L6", 100, MakeTapeFile("/QSYS.LIB/A.LIB/F.FILE", "first item"));
    library.addFile("V00001L6", 101, MakeTapeFile("/QSYS.LIB/A.LIB/G.FILE", "second"));
    ASSERT_FALSE(proxy->addSourceDestination("/QSYS.LIB/A.LIB", "/QSYS.LIB/B.LIB").IsError());
    proxy->setDoNotOverwrite(false);
    ASSERT_FALSE(proxy->sendJobStart().IsError());
    ASSERT_FALSE(proxy->sendSourceFilters().IsError());
    // Drives, volumes and sequences are parallel lists with one entry per stream, so this item has
    // a single stream: file 100 of the volume in drive0.
    ASSERT_FALSE(proxy->tapeRestore({"drive0"}, {"V00001L6"}, {100}, 0, 0, "/QSYS.LIB/A.LIB/F.FILE", {}).IsError());
    ASSERT_FALSE(proxy->tapeRestore({"drive0"}, {"V00001L6"}, {101}, 0, 0, "/QSYS.LIB/A.LIB/G.FILE", {}).IsError());
    // Has to go out before serveClient, which holds this thread until serving ends; nothing after
    // that call could send the close in time.
    ASSERT_FALSE(proxy->tapeClose().IsError());
    EXPECT_FALSE(proxy->serveClient().IsError());
    EXPECT_FALSE(complete().IsError());

    EXPECT_EQ("first item", readAll(root + "/QSYS.LIB/B.LIB/F.FILE"));
    EXPECT_EQ("second", readAll(root + "/QSYS.LIB/B.LIB/G.FILE"));
    struct stat st;
    ASSERT_EQ(0, ::stat((root + "/QSYS.LIB/B.LIB/F.FILE").c_str(), &st));
    // The 0640 comes from the mode 0100640 that MakeTapeFile gives its files; the mask drops the
    // file type bits.
    EXPECT_EQ(0640u, st.st_mode & 07777);
    auto statuses = drain(*proxy);
    ASSERT_EQ(2u, statuses.size());
    EXPECT_EQ("/QSYS.LIB/B.LIB/F.FILE", statuses[0].name);
    EXPECT_EQ(0, statuses[0].status);
    // The length of "first item", counted in bytes.
    EXPECT_EQ(10u, statuses[0].size);
    EXPECT_EQ("/QSYS.LIB/B.LIB/G.FILE", statuses[1].name);
}

// Two streams make one file. The order is that of the lists, not of the tape sequences: file 7
// from drive0 comes before file 3 from drive1.
TEST_F(ChannelWithClient, ItemsPerStreamAreJoinedInStreamOrder)
{
    library.mount("drive0", "V00001L6");
    library.mount("drive1", "V00009L6");
    library.addFile("V00001L6", 7, MakeTapeFile("/QSYS.LIB/S.LIB", "stream one|"));
    // The second stream's file has no name of its own. The result is looked for under the first
    // stream's name, not under the "/x" passed to tapeRestore.
    library.addFile("V00009L6", 3, MakeTapeFile("", "stream two"));
    ASSERT_FALSE(proxy->sendJobStart().IsError());
    ASSERT_FALSE(proxy->tapeRestore({"drive0", "drive1"}, {"V00001L6", "V00009L6"}, {7, 3}, 0, 0, "/x", {}).IsError());
    ASSERT_FALSE(proxy->tapeClose().IsError());
    EXPECT_FALSE(proxy->serveClient().IsError());
    EXPECT_FALSE(complete().IsError());
    EXPECT_EQ("stream one|stream two", readAll(root + "/QSYS.LIB/S.LIB"));
}

// Follows one item over two volumes. File 100 says it goes on at V00002L6, the client asks for
// V00002, and the handler adds L6, finds the name on its list and mounts it in drive0. Reading
// then goes on at that volume's first sequence, 1.
TEST_F(ChannelWithClient, ContinuationIsReadAfterTheMountRequestIsAnswered)
{
    library.mount("drive0", "V00001L6");
    library.addFile("V00001L6", 100, MakeTapeFile("/big", "part one,", "V00002L6"));
    library.setFirstSequence("V00002L6", 1);
    library.addFile("V00002L6", 1, MakeTapeFile("", "part two"));
    MountingHandler handler(proxy.get(), library, "drive0", {"V00002L6"});
    // The handler is registered by address and must stay alive while the client is served, since
    // mount requests reach it during serveClient.
    proxy->registerVTLDataHandler(&handler);
    ASSERT_FALSE(proxy->sendJobStart().IsError());
    // One stream can span several volumes: its entry is a single string with the barcodes
    // separated by a comma, so the three lists still have one element each.
    ASSERT_FALSE(proxy->tapeRestore({"drive0"}, {"V00001L6,V00002L6"}, {100}, 0, 0, "/big", {}).IsError());
    ASSERT_FALSE(proxy->tapeClose().IsError());
    EXPECT_FALSE(proxy->serveClient().IsError());
    EXPECT_FALSE(complete().IsError());
    // The handler is a local and dies at the end of this test, while the channel lives until the
    // fixture is taken down; without this the channel would keep a dangling pointer.
    proxy->unRegisterVTLDataHandler();

    // The request names the volume without its media suffix.
    EXPECT_EQ(std::vector<std::string>{"V00002"}, handler.requests());
    // The drive still holds the second volume: the handler's mount replaced the first, and nothing
    // puts it back.
    EXPECT_EQ("V00002L6", library.mountedBarcode("drive0"));
    EXPECT_EQ("part one,part two", readAll(root + "/big"));
}

// The tape asks for V00077L6 but the handler knows only V00002L6. The refusal belongs to the item:
// serving and the job still end without an error, and the failure is seen only in the report.
TEST_F(ChannelWithClient, RefusedMountFailsTheItemWithTheHandlersCode)
{
    library.mount("drive0", "V00001L6");
    library.addFile("V00001L6", 100, MakeTapeFile("/big", "part one,", "V00077L6"));
    MountingHandler handler(proxy.get(), library, "drive0", {"V00002L6"});
    proxy->registerVTLDataHandler(&handler);
    ASSERT_FALSE(proxy->sendJobStart().IsError());
    ASSERT_FALSE(proxy->tapeRestore({"drive0"}, {"V00001L6"}, {100}, 0, 0, "/big", {}).IsError());
    ASSERT_FALSE(proxy->tapeClose().IsError());
    EXPECT_FALSE(proxy->serveClient().IsError());
    EXPECT_FALSE(complete().IsError());
    proxy->unRegisterVTLDataHandler();

    EXPECT_EQ(std::vector<std::string>{"V00077"}, handler.requests());
    auto statuses = drain(*proxy);
    ASSERT_EQ(1u, statuses.size());
    // The handler's errno value, 2, comes through as the item's status, and its message, which
    // holds the full barcode, as the reason.
    EXPECT_EQ(2, statuses[0].status);
    EXPECT_NE(std::string::npos, statuses[0].reason.find("V00077L6")) << statuses[0].reason;
    // Part one had been readable, yet nothing may be left under the final name when the rest
    // cannot be had.
    EXPECT_EQ("<missing>", readAll(root + "/big"));
}

// Here no handler is there to supply a code, so the test asks only that the status is not zero.
// The channel has to answer the client all the same, or serveClient would not return.
TEST_F(ChannelWithClient, MountRequestWithoutAHandlerFailsTheItem)
{
    library.mount("drive0", "V00001L6");
    library.addFile("V00001L6", 100, MakeTapeFile("/big", "part one,", "V00002L6"));
    ASSERT_FALSE(proxy->tapeRestore({"drive0"}, {"V00001L6"}, {100}, 0, 0, "/big", {}).IsError());
    ASSERT_FALSE(proxy->tapeClose().IsError());
    EXPECT_FALSE(proxy->serveClient().IsError());
    EXPECT_FALSE(complete().IsError());
    auto statuses = drain(*proxy);
    ASSERT_EQ(1u, statuses.size());
    EXPECT_NE(0, statuses[0].status);
}

// Two ways out of the root are tried: ".." components, and a symbolic link inside the root that
// points to a directory beside it. Such items have to be reported as failed, while absolute and
// relative names without these land below the root.
TEST_F(ChannelWithClient, NamesFromTheTapeStayBelowTheRoot)
{
    const std::string outside = env.dir().sub("outside");
    ASSERT_EQ(0, ::mkdir(outside.c_str(), 0700));
    ASSERT_EQ(0, ::symlink(outside.c_str(), (root + "/link").c_str()));
    // What is expected for one tape name: whether the item is written, and the path below the root
    // to read back, or null when there is nothing to read.
    struct Case {
        const char* name;
        bool written;
        const char* where;
    };
    const Case cases[] = {
        {"/../escape", false, nullptr},
        {"a/../../escape", false, nullptr},
        {"/link/through", false, nullptr},
        {"/abs/inside", true, "/abs/inside"},
        {"relative/inside", true, "/relative/inside"},
    };
    library.mount("drive0", "V1L6");
    int64_t seq = 1;
    for (const Case& c : cases) {
        // Each name gets its own tape file, numbered from 1, on the one volume, so the failure of
        // one item cannot hide that of another.
        library.addFile("V1L6", static_cast<uint64_t>(seq), MakeTapeFile(c.name, "x"));
        ASSERT_FALSE(proxy->tapeRestore({"drive0"}, {"V1L6"}, {seq}, 0, 0, c.name, {}).IsError());
        ++seq;
    }
    ASSERT_FALSE(proxy->tapeClose().IsError());
    EXPECT_FALSE(proxy->serveClient().IsError());
    EXPECT_FALSE(complete().IsError());
    auto statuses = drain(*proxy);
    // One report per item, in the order of the requests; the loop below pairs cases and reports by
    // index and depends on this.
    ASSERT_EQ(std::size(cases), statuses.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(cases[i].written, statuses[i].status == 0) << statuses[i].reason;
        if (cases[i].where) {
            EXPECT_EQ("x", readAll(root + cases[i].where));
        }
    }
    // Joined plainly to the root, both "/../escape" and "a/../../escape" come out here: the second
    // goes down into "a" and then up two levels.
    EXPECT_EQ("<missing>", readAll(env.dir().sub("escape")));
    EXPECT_EQ("<missing>", readAll(outside + "/through"));
}

TEST_F(ChannelWithClient, DoNotOverwriteKeepsAnExistingFile)
{
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the client can look at it.
        std::ofstream(root + "/kept") << "old";
    }
    library.mount("drive0", "V1L6");
    library.addFile("V1L6", 1, MakeTapeFile("/kept", "new"));
    proxy->setDoNotOverwrite(true);
    ASSERT_FALSE(proxy->sendJobStart().IsError());
    ASSERT_FALSE(proxy->tapeRestore({"drive0"}, {"V1L6"}, {1}, 0, 0, "/kept", {}).IsError());
    ASSERT_FALSE(proxy->tapeClose().IsError());
    EXPECT_FALSE(proxy->serveClient().IsError());
    EXPECT_FALSE(complete().IsError());
    EXPECT_EQ("old", readAll(root + "/kept"));
    auto statuses = drain(*proxy);
    ASSERT_EQ(1u, statuses.size());
    // A kept file counts as a failed item, with EEXIST as its status, although the job itself
    // completes without an error.
    EXPECT_EQ(EEXIST, statuses[0].status);
}

// Items sent this way are pushed to the client, which has no tape to ask for, so there is no
// serveClient call; complete() alone brings the reports in.
TEST_F(ChannelWithClient, ItemRoadWritesDataBetweenPreHeaderAndEnd)
{
    // Left all zero: the item's name comes from the pre-header, and the check below reads the file
    // back under that name.
    KJFileHeader header{};
    ASSERT_FALSE(proxy->registerPreHeader(true, "/items/good").IsError());
    ASSERT_FALSE(proxy->setKjHeader(header).IsError());
    const uint8_t opt[] = {1, 2, 3};
    ASSERT_FALSE(proxy->setOptHeader(opt, sizeof opt).IsError());
    ASSERT_FALSE(proxy->sendHeader().IsError());
    const std::string body = "item body";
    ASSERT_FALSE(proxy->sendData(reinterpret_cast<const uint8_t*>(body.data()), body.size()).IsError());
    ASSERT_FALSE(proxy->sendGoodEOF().IsError());
    ASSERT_FALSE(proxy->registerPreHeader(true, "/items/bad").IsError());
    // Only the first four bytes go out before the bad end, so the item fails with part of its data
    // already sent.
    ASSERT_FALSE(proxy->sendData(reinterpret_cast<const uint8_t*>(body.data()), 4).IsError());
    ASSERT_FALSE(proxy->sendBadEOF().IsError());
    EXPECT_FALSE(complete().IsError());
    EXPECT_EQ(body, readAll(root + "/items/good"));
    auto statuses = drain(*proxy);
    ASSERT_EQ(2u, statuses.size());
    EXPECT_EQ(0, statuses[0].status);
    EXPECT_EQ(body.size(), statuses[0].size);
    // A bad end is reported as EIO. Both sends before it succeeded, so the report is where the
    // failure shows.
    EXPECT_EQ(EIO, statuses[1].status);
}

// Items of an archive of this machine's form come without a pre-header or
// an optional header: the header sent with their data or end names them.
TEST_F(ChannelWithClient, ItemsNamedOnlyByTheirHeaderAreRestored)
{
    // The copy takes size() + 1 bytes to include the terminating null. Nothing checks the length,
    // so a name used here has to fit h_filename with that null.
    auto header = [](const std::string& name, uint64_t mode) {
        KJFileHeader h{};
        std::memcpy(h.h_filename, name.c_str(), name.size() + 1);
        h.h_mode = mode;
        return h;
    };
    // The type bits in the mode decide what is made: 040755 is a directory, 0100644 a regular
    // file. The directory's name ends in a slash, which its report no longer has.
    ASSERT_FALSE(proxy->setKjHeader(header("/plain/dir/", 040755)).IsError());
    ASSERT_FALSE(proxy->sendGoodEOF().IsError());
    ASSERT_FALSE(proxy->setKjHeader(header("/plain/dir/file", 0100644)).IsError());
    const std::string body = "plain body";
    ASSERT_FALSE(proxy->sendArchvieEntries().IsError());
    ASSERT_FALSE(proxy->sendData(reinterpret_cast<const uint8_t*>(body.data()), body.size()).IsError());
    ASSERT_FALSE(proxy->sendGoodEOF().IsError());
    ASSERT_FALSE(proxy->setKjHeader(header("/plain/empty", 0100644)).IsError());
    ASSERT_FALSE(proxy->sendGoodEOF().IsError());
    // Below a regular file: the client cannot make it and says so.
    ASSERT_FALSE(proxy->setKjHeader(header("/plain/empty/under", 0100644)).IsError());
    // The send itself succeeds, as the channel learns of the failure only from the client's
    // report.
    ASSERT_FALSE(proxy->sendGoodEOF().IsError());
    EXPECT_FALSE(complete().IsError());
    EXPECT_EQ(body, readAll(root + "/plain/dir/file"));
    EXPECT_TRUE(std::filesystem::is_regular_file(root + "/plain/empty"));
    // Every item is reported once, when the client has finished it: its
    // report is its results line.
    auto statuses = drain(*proxy);
    ASSERT_EQ(4u, statuses.size());
    EXPECT_EQ("/plain/dir", statuses[0].name);
    EXPECT_EQ(0, statuses[0].status);
    EXPECT_EQ("/plain/dir/file", statuses[1].name);
    EXPECT_EQ(0, statuses[1].status);
    EXPECT_EQ(body.size(), statuses[1].size);
    EXPECT_EQ("/plain/empty", statuses[2].name);
    EXPECT_EQ(0, statuses[2].status);
    EXPECT_EQ("/plain/empty/under", statuses[3].name);
    EXPECT_NE(0, statuses[3].status);
    EXPECT_FALSE(statuses[3].reason.empty());
}

// The client's side of hard links: the further paths of a group by index
// are linked to where its first path was written; the paths sent with a
// group by job's data all name the one file. Every path is reported, and an
// item's reports are queued once the channel has its answer.
TEST_F(ChannelWithClient, GroupsOfHardLinksAreLinkedAtTheClient)
{
    // The link count is that of the whole group, its first path included: 3 for a, b and sub/c.
    auto header = [](const std::string& name, uint32_t nlink) {
        KJFileHeader h{};
        std::memcpy(h.h_filename, name.c_str(), name.size() + 1);
        h.h_mode = 0100640;
        h.h_nlink = nlink;
        return h;
    };
    uint32_t reports = 0;
    // The unmodified pre-header gives a different path from the one restored to. The report below
    // carries "/index/a", the name from the pre-header that follows.
    ASSERT_FALSE(proxy->registerUnmodifiedPreHeader("/src/a").IsError());
    // True goes with the path that brings the data; the further paths of the group are sent with
    // false and need neither header, data nor end.
    ASSERT_FALSE(proxy->registerPreHeader(true, "/index/a").IsError());
    ASSERT_FALSE(proxy->setKjHeader(header("/index/a", 3)).IsError());
    const std::string body = "linked body";
    ASSERT_FALSE(proxy->sendData(reinterpret_cast<const uint8_t*>(body.data()), body.size()).IsError());
    ASSERT_FALSE(proxy->sendGoodEOF().IsError());
    // Returns once the client has finished the item whose end was just sent. Its report is queued
    // by then, so the drain below is complete without ending the job.
    ASSERT_FALSE(proxy->waitForItemReports(reports).IsError());
    EXPECT_EQ(1u, reports);
    auto statuses = drain(*proxy);
    ASSERT_EQ(1u, statuses.size());
    EXPECT_EQ("/index/a", statuses[0].name);
    for (const char* member : {"/index/b", "/index/sub/c"}) {
        // No item end is sent for these members, so there is nothing to wait for here; their
        // reports are picked up after the next wait.
        ASSERT_FALSE(proxy->registerUnmodifiedPreHeader(member).IsError());
        ASSERT_FALSE(proxy->registerPreHeader(false, member).IsError());
    }
    // A group by job without data: its paths go with its end.
    ASSERT_FALSE(proxy->setKjHeader(header("/__ZBHardLink@-@-Files__/1-2", 2)).IsError());
    // The header names the group, not a file to restore. The paths to make are registered as
    // content entries before the end, and the last check of this test makes sure that the group's
    // name was not created.
    ASSERT_FALSE(proxy->registerArchiveContentEntry("/job/a").IsError());
    ASSERT_FALSE(proxy->registerArchiveContentEntry("/job/deep/b").IsError());
    ASSERT_FALSE(proxy->sendGoodEOF().IsError());
    ASSERT_FALSE(proxy->waitForItemReports(reports).IsError());
    // Two is the count for the item just ended, /job/a and /job/deep/b. The drain gives four,
    // because the reports of /index/b and /index/sub/c were waiting in the queue as well.
    EXPECT_EQ(2u, reports);
    statuses = drain(*proxy);
    // The members' reports came before the group by job's.
    ASSERT_EQ(4u, statuses.size());
    EXPECT_EQ("/index/b", statuses[0].name);
    EXPECT_EQ("/index/sub/c", statuses[1].name);
    EXPECT_EQ("/job/a", statuses[2].name);
    EXPECT_EQ("/job/deep/b", statuses[3].name);
    for (const Status& st : statuses)
        EXPECT_EQ(0, st.status) << st.name << ": " << st.reason;
    EXPECT_FALSE(complete().IsError());
    struct stat a, b, c, ja, jb;
    // lstat does not follow a symbolic link, so equal inode numbers show real hard links and not
    // links that merely point to the same file.
    ASSERT_EQ(0, ::lstat((root + "/index/a").c_str(), &a));
    ASSERT_EQ(0, ::lstat((root + "/index/b").c_str(), &b));
    ASSERT_EQ(0, ::lstat((root + "/index/sub/c").c_str(), &c));
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_ino, c.st_ino);
    EXPECT_EQ(3u, a.st_nlink);
    EXPECT_EQ(body, readAll(root + "/index/sub/c"));
    ASSERT_EQ(0, ::lstat((root + "/job/a").c_str(), &ja));
    ASSERT_EQ(0, ::lstat((root + "/job/deep/b").c_str(), &jb));
    EXPECT_EQ(ja.st_ino, jb.st_ino);
    // No data was sent for this group, so the shared file exists but is empty.
    EXPECT_EQ(0, ja.st_size);
    EXPECT_FALSE(std::filesystem::exists(root + "/__ZBHardLink@-@-Files__"));
}

// Further links of a file each sent as an item of its own (same inode,
// device, time and size) are linked to the first; the file is written once.
TEST_F(ChannelWithClient, ItemsOfOneBackedUpFileAreLinked)
{
    // Device, size and time are the same for all three items, so only the inode number can keep
    // "/inode/other" apart from the first two.
    auto header = [](const std::string& name, uint32_t inode) {
        KJFileHeader h{};
        std::memcpy(h.h_filename, name.c_str(), name.size() + 1);
        h.h_mode = 0100640;
        h.h_nlink = 2;
        h.h_inodeLow = inode;
        h.h_dev = 9;
        h.h_size = 4;
        h.h_mtime = 1700000000;
        return h;
    };
    // The first element spells out the tuple type because the list's type is deduced from it; the
    // bare braces after it are then converted.
    for (const auto& [name, inode, bytes] : {std::tuple<const char*, uint32_t, const char*>{"/inode/a", 7, "same"},
                                             {"/inode/b", 7, "same"},
                                             {"/inode/other", 8, "diff"}}) {
        ASSERT_FALSE(proxy->setKjHeader(header(name, inode)).IsError());
        // The bytes go out for "/inode/b" too, although the client ends up linking it. The length
        // 4 agrees with h_size in the header.
        ASSERT_FALSE(proxy->sendData(reinterpret_cast<const uint8_t*>(bytes), 4).IsError());
        ASSERT_FALSE(proxy->sendGoodEOF().IsError());
    }
    EXPECT_FALSE(complete().IsError());
    struct stat a, b, other;
    ASSERT_EQ(0, ::lstat((root + "/inode/a").c_str(), &a));
    ASSERT_EQ(0, ::lstat((root + "/inode/b").c_str(), &b));
    ASSERT_EQ(0, ::lstat((root + "/inode/other").c_str(), &other));
    // Inode 7 was sent twice and gives one file with two names, while 8 gives a file of its own.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_NE(a.st_ino, other.st_ino);
    EXPECT_EQ("same", readAll(root + "/inode/b"));
    auto statuses = drain(*proxy);
    ASSERT_EQ(3u, statuses.size());
    for (const Status& st : statuses)
        EXPECT_EQ(0, st.status) << st.name;
}

// A further path of a group whose first path the client could not write
// fails with it; an existing file is kept when the job does not overwrite.
TEST_F(ChannelWithClient, MembersOfAFailedGroupFailAndKeptFilesStay)
{
    ASSERT_EQ(0, ::mkdir((root + "/g").c_str(), 0700));
    // A regular file where the first path needs a directory: "/g/blocker/a" cannot be created,
    // which makes the first group fail.
    std::ofstream(root + "/g/blocker") << "file";
    std::ofstream(root + "/g/kept") << "old";
    proxy->setDoNotOverwrite(true);
    ASSERT_FALSE(proxy->sendJobStart().IsError());
    KJFileHeader h{};
    const std::string first = "/g/blocker/a";
    std::memcpy(h.h_filename, first.c_str(), first.size() + 1);
    h.h_mode = 0100600;
    ASSERT_FALSE(proxy->registerPreHeader(true, first).IsError());
    ASSERT_FALSE(proxy->setKjHeader(h).IsError());
    ASSERT_FALSE(proxy->sendGoodEOF().IsError());
    // Refers to the group just ended, whose first path failed. There is nothing to link to, so the
    // member takes over that path's status.
    ASSERT_FALSE(proxy->registerPreHeader(false, "/g/member").IsError());
    // A group that was written: an existing name is not replaced.
    const std::string second = "/g/new";
    // The header is reused and the new name is shorter. Seven bytes are copied, "/g/new" and its
    // null, and that null hides what is left of "/g/blocker/a" behind it.
    std::memcpy(h.h_filename, second.c_str(), second.size() + 1);
    ASSERT_FALSE(proxy->registerPreHeader(true, second).IsError());
    ASSERT_FALSE(proxy->setKjHeader(h).IsError());
    ASSERT_FALSE(proxy->sendGoodEOF().IsError());
    ASSERT_FALSE(proxy->registerPreHeader(false, "/g/kept").IsError());
    EXPECT_FALSE(complete().IsError());
    auto statuses = drain(*proxy);
    ASSERT_EQ(4u, statuses.size());
    EXPECT_EQ(first, statuses[0].name);
    EXPECT_NE(0, statuses[0].status);
    EXPECT_EQ("/g/member", statuses[1].name);
    // The same code, not just some failure: the member is reported with the reason its group
    // failed.
    EXPECT_EQ(statuses[0].status, statuses[1].status);
    EXPECT_FALSE(std::filesystem::exists(root + "/g/member"));
    // This is "/g/new", written normally, so the EEXIST that follows belongs to the kept name
    // alone and not to its group.
    EXPECT_EQ(0, statuses[2].status);
    EXPECT_EQ("/g/kept", statuses[3].name);
    EXPECT_EQ(EEXIST, statuses[3].status);
    EXPECT_EQ("old", readAll(root + "/g/kept"));
}

TEST_F(ChannelWithClient, FiltersForAPathAreTheSelectionsAroundIt)
{
    proxy->addSourceDestination("/QSYS.LIB/A.LIB/F.FILE", "");
    proxy->addSourceDestination("/QSYS.LIB/A.LIBX", "");
    proxy->addSourceDestination("/QSYS.LIB", "");
    std::list<std::string> filters;
    ASSERT_FALSE(proxy->getFiltersFor("/QSYS.LIB/A.LIB", &filters).IsError());
    EXPECT_EQ((std::list<std::string>{"/QSYS.LIB/A.LIB/F.FILE", "/QSYS.LIB"}), filters);
    complete();
}

// A channel whose far end the test holds as raw frames.
class ChannelWithRawPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fd[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd));
        proxy.reset(CreateProxyRestoreOverSocket(fd[0], 7));
        // No client runs in this fixture: the test reads and writes this end itself, so a frame is
        // answered only where a test does so.
        peer = fd[1];
    }
    void TearDown() override
    {
        // Tests that close the peer themselves set it to -1. Closing the number again could hit an
        // unrelated descriptor that has since been given the same number.
        if (peer >= 0)
            ::close(peer);
    }
    TestEnvironment env;
    std::unique_ptr<ProxyRestore> proxy;
    int peer = -1;
};

TEST_F(ChannelWithRawPeer, ServeEndsWhenTheArchiveIsClosed)
{
    auto serving = std::async(std::launch::async, [&] { return proxy->serveClient(); });
    // The wait really waits: nothing ends it until the close.
    EXPECT_EQ(std::future_status::timeout, serving.wait_for(std::chrono::milliseconds(50)));
    // A close ends only a wait under way, and on a busy machine the thread
    // may not have begun it yet: the close is made again until it has.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do
        proxy->onCloseArchive();
    while (serving.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout &&
           std::chrono::steady_clock::now() < giveUp);
    // Looked at once more because the loop also ends on its time limit. The wait must be released
    // before the ASSERT leaves the test, since the future's destructor waits for the thread.
    const bool ended = serving.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    if (!ended)
        proxy->stopServing();  // lets the wait go, so the test fails instead of hanging
    ASSERT_TRUE(ended) << "no close ended the wait";
    CYbError err = serving.get();
    ASSERT_TRUE(err.IsError());
    // A close or a stop gives ECANCELED, a lost connection ECONNRESET, so a caller can tell the
    // two apart.
    EXPECT_EQ(ECANCELED, err.GetValue());
}

// A stop that lands before the reader begins to wait still ends the wait:
// the reader's own check of the stop and the wait are not one step.
TEST_F(ChannelWithRawPeer, AStopBeforeTheWaitEndsItAndEveryLaterOne)
{
    proxy->stopServing();
    // The second round is started without another stop: the first wait must not use the stop up.
    for (int i = 0; i < 2; ++i) {
        auto serving = std::async(std::launch::async, [&] { return proxy->serveClient(); });
        const bool ended = serving.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!ended)
            proxy->onCloseArchive();  // lets the wait go, so the test fails instead of hanging
        ASSERT_TRUE(ended) << "wait " << i << " did not end";
        CYbError err = serving.get();
        ASSERT_TRUE(err.IsError());
        EXPECT_EQ(ECANCELED, err.GetValue());
    }
}

TEST_F(ChannelWithRawPeer, ServeEndsWhenTheConnectionDrops)
{
    auto serving = std::async(std::launch::async, [&] { return proxy->serveClient(); });
    ::close(peer);
    // Keeps TearDown from closing the descriptor a second time.
    peer = -1;
    CYbError err = serving.get();
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(ECONNRESET, err.GetValue());
    // Later sends fail at once instead of writing into a dead socket.
    EXPECT_TRUE(proxy->tapeClose().IsError());
}

TEST_F(ChannelWithRawPeer, MalformedFrameFromTheClientEndsTheConnection)
{
    const uint8_t junk[] = {0, 0, 0, 33, 0xff, 0xff, 0xff, 0xff};
    // The bytes wait in the socket's buffer until serveClient reads them, so this test needs no
    // second thread. A frame that cannot be read is treated like a dropped connection and gives
    // the same code.
    ASSERT_EQ(ssize_t(sizeof junk), ::write(peer, junk, sizeof junk));
    CYbError err = proxy->serveClient();
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(ECONNRESET, err.GetValue());
}

// An item's reports are waited for until the client says it has finished
// the item; a wait with no item end sent, or with the client gone, fails.
TEST_F(ChannelWithRawPeer, TheWaitForAnItemEndsWithTheClientsItemDone)
{
    // Starts at a value that cannot be right, to show that a failed wait sets the count to 0
    // instead of leaving it alone.
    uint32_t reports = 7;
    EXPECT_TRUE(proxy->waitForItemReports(reports).IsError());
    EXPECT_EQ(0u, reports);
    ASSERT_FALSE(proxy->sendGoodEOF().IsError());
    // The wait blocks until the client has answered, and this thread plays the client, so it has
    // to run on another one.
    auto waiting = std::async(std::launch::async, [&] {
        uint32_t n = 0;
        CYbError err = proxy->waitForItemReports(n);
        return std::make_pair(err.IsError(), n);
    });
    ProxyMessage m;
    std::string error;
    ASSERT_EQ(ProxyReadResult::Ok, ReadProxyMessage(peer, m, error));
    EXPECT_EQ(ProxyKind::GoodEOF, m.kind);
    // The wait really waits for the client.
    EXPECT_EQ(std::future_status::timeout, waiting.wait_for(std::chrono::milliseconds(50)));
    // The report is written before the item-done frame. The wait ends on the latter, so by then
    // the report has been read and can be counted and drained.
    ProxyMessage status;
    status.kind = ProxyKind::FileStatus;
    status.name = "/item";
    ASSERT_TRUE(WriteProxyMessage(peer, status));
    ProxyMessage done;
    done.kind = ProxyKind::ItemDone;
    done.number = 1;
    ASSERT_TRUE(WriteProxyMessage(peer, done));
    const auto result = waiting.get();
    EXPECT_FALSE(result.first);
    EXPECT_EQ(1u, result.second);
    auto statuses = drain(*proxy);
    ASSERT_EQ(1u, statuses.size());
    EXPECT_EQ("/item", statuses[0].name);

    // The next item's client goes away before it answers.
    ASSERT_FALSE(proxy->sendBadEOF().IsError());
    ASSERT_EQ(ProxyReadResult::Ok, ReadProxyMessage(peer, m, error));
    EXPECT_EQ(ProxyKind::BadEOF, m.kind);
    ::close(peer);
    peer = -1;
    // Nothing will answer any more: the item end was sent and read, but the wait has to fail on
    // the closed connection instead of hanging.
    CYbError err = proxy->waitForItemReports(reports);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(ECONNRESET, err.GetValue());
}

// The client cannot finish an item it was never sent: the channel ends.
TEST_F(ChannelWithRawPeer, AnItemDoneForNoItemEndsTheConnection)
{
    // No item end has been sent on this channel, so the frame is well formed but has nothing to
    // refer to. It ends the connection as an unreadable one does.
    ProxyMessage done;
    done.kind = ProxyKind::ItemDone;
    ASSERT_TRUE(WriteProxyMessage(peer, done));
    CYbError err = proxy->serveClient();
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(ECONNRESET, err.GetValue());
}

TEST_F(ChannelWithRawPeer, JobCompleteCarriesTheClientsCode)
{
    // sendJobComplete returns only when the acknowledgement is in, so the client's part runs on a
    // second thread.
    auto answering = std::async(std::launch::async, [&] {
        ProxyMessage m;
        std::string error;
        EXPECT_EQ(ProxyReadResult::Ok, ReadProxyMessage(peer, m, error));
        EXPECT_EQ(ProxyKind::JobComplete, m.kind);
        ProxyMessage status;
        status.kind = ProxyKind::FileStatus;
        // Sent ahead of the acknowledgement, as a report that is still on its way when the job
        // ends; it has to reach the queue and not be lost.
        status.name = "/full";
        status.status = 28;
        WriteProxyMessage(peer, status);
        ProxyMessage ack;
        ack.kind = ProxyKind::JobCompleteAck;
        ack.status = 28;
        ack.reason = "disk full";
        WriteProxyMessage(peer, ack);
    });
    CYbError err = proxy->sendJobComplete();
    answering.get();
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(FXErrorKind::ErrNo, err.GetKind());
    // The status of the acknowledgement comes back as the error's value, 28, under the errno kind.
    EXPECT_EQ(28, err.GetValue());
    auto statuses = drain(*proxy);
    ASSERT_EQ(1u, statuses.size());
    EXPECT_EQ("/full", statuses[0].name);
}

// The channel's own socket: init, launch, accept, with the credentials of
// the connecting process checked.
class ChannelOverUnixSocket : public ::testing::Test {
protected:
    // The launchers set by these tests capture locals of the test by reference, so one must not
    // stay registered for the next test.
    void TearDown() override { SetProxyClientLauncher(nullptr); }
    TestEnvironment env;
};

TEST_F(ChannelOverUnixSocket, LaunchedClientIsAcceptedAndServed)
{
    FakeTapeLibrary library;
    library.mount("drive0", "V1L6");
    library.addFile("V1L6", 5, MakeTapeFile("/over/socket", "bytes"));
    const std::string root = env.dir().sub("root");
    ASSERT_EQ(0, ::mkdir(root.c_str(), 0700));
    std::string socketPath;
    std::future<int> client;
    // Runs the client on a thread of this process where a real launcher would start a program. The
    // path is copied into the thread, which can outlive the launcher's argument.
    SetProxyClientLauncher([&](const std::string& path, pid_t& pid, std::string&) {
        socketPath = path;
        client = std::async(std::launch::async, [path, root] {
            std::string error;
            int fd = ConnectIbmiClient(path, error);
            return fd < 0 ? -1 : RunIbmiClient(fd, root, error);
        });
        // The credentials of the connecting process are checked, and here the connection comes
        // from this very process.
        pid = ::getpid();
        return true;
    });
    std::unique_ptr<ProxyRestore> proxy(CreateProxyRestore());
    ASSERT_FALSE(proxy->init(2, 3, 0, 4711, "localhost", 0).IsError());
    ASSERT_FALSE(proxy->launchClient().IsError());
    // The socket is the owner's alone, in a directory of its own.
    struct stat st;
    // Has to be looked at before acceptClient, after which the path no longer exists.
    ASSERT_EQ(0, ::stat(socketPath.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, ::stat(socketPath.substr(0, socketPath.rfind('/')).c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ASSERT_FALSE(proxy->acceptClient().IsError());
    // Once the client is in, nobody else can reach the socket.
    EXPECT_NE(0, ::access(socketPath.c_str(), F_OK));

    ASSERT_FALSE(proxy->tapeRestore({"drive0"}, {"V1L6"}, {5}, 0, 0, "/over/socket", {}).IsError());
    ASSERT_FALSE(proxy->tapeClose().IsError());
    EXPECT_FALSE(proxy->serveClient().IsError());
    EXPECT_FALSE(proxy->sendJobComplete().IsError());
    // Read after sendJobComplete, which is what lets the client finish. A failed connect would
    // show up here as -1.
    EXPECT_EQ(0, client.get());
    EXPECT_EQ("bytes", readAll(root + "/over/socket"));
}

TEST_F(ChannelOverUnixSocket, ConnectionFromAnotherProcessIsRefused)
{
    env.setting("ProxyClient", "nAcceptSec", "2");
    std::future<int> intruder;
    pid_t child = -1;
    SetProxyClientLauncher([&](const std::string& path, pid_t& pid, std::string&) {
        // The launched process idles; this process connects in its place.
        const pid_t parent = ::getpid();
        child = ::fork();
        // A fork copies the whole test process, so the child leaves only through _exit, which
        // skips exit handlers and does not flush the copied output buffers.
        if (child == 0) {
            // Ends with this process however the test ends: a child left
            // paused would hold the test runner's output open.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died before prctl took effect, its death signal would not come. The
            // child then has another parent, sees the difference and exits at once.
            if (::getppid() == parent)
                ::pause();
            ::_exit(0);
        }
        // The channel is told to expect the child, while the connection below is made by this
        // process, so the process ids differ.
        pid = child;
        // Connected before the channel starts to accept, so the intruder is
        // always there to be refused, however slow this machine is.
        std::string error;
        const int fd = ConnectIbmiClient(path, error);
        intruder = std::async(std::launch::async, [fd] {
            // 99 stands for a connect that failed. The test accepts only 0 or less, so it cannot
            // pass without a connection having been made.
            if (fd < 0)
                return 99;
            // A proper greeting with the current protocol version, so that a refusal cannot be put
            // down to a malformed frame or a wrong version.
            ProxyMessage hello;
            hello.kind = ProxyKind::Hello;
            hello.number = kProxyProtocolVersion;
            WriteProxyMessage(fd, hello);
            char c;
            // The channel closes it without a word.
            const ssize_t n = ::read(fd, &c, 1);
            ::close(fd);
            // 0 means the channel closed the connection, -1 that it was reset, and 1 that a byte
            // was sent in answer, which fails the test.
            return static_cast<int>(n);
        });
        return true;
    });
    std::unique_ptr<ProxyRestore> proxy(CreateProxyRestore());
    ASSERT_FALSE(proxy->init(2, 3, 0, 4711, "localhost", 0).IsError());
    ASSERT_FALSE(proxy->launchClient().IsError());
    CYbError err = proxy->acceptClient();
    EXPECT_TRUE(err.IsError());
    // Closed (or reset, with its greeting unread), never answered.
    EXPECT_LE(intruder.get(), 0);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// Refused already in init, before a launcher or a client comes into play; the other tests pass
// "localhost" in the same place and succeed.
TEST_F(ChannelOverUnixSocket, RemoteAddressIsRefused)
{
    std::unique_ptr<ProxyRestore> proxy(CreateProxyRestore());
    EXPECT_TRUE(proxy->init(2, 3, 0, 4711, "ibmi.elsewhere.example", 0).IsError());
}

TEST_F(ChannelOverUnixSocket, TaskOfAnotherJobIsRefused)
{
    // Job 4712 is given task options as well, so its refusal below cannot come from options that
    // are missing.
    env.taskOptions(4712, {{"options", nlohmann::json::object()}});
    std::unique_ptr<ProxyRestore> proxy(CreateProxyRestore());
    ASSERT_FALSE(proxy->init(2, 3, 0, 4711, "localhost", 0).IsError());
    // The same task form is used twice, differing only in the job number: 4711, which init was
    // given, is taken, and 4712 is not.
    EXPECT_FALSE(proxy->prepareWithRestoreTask(EvRstTask(4711, 0, nullptr, true)).IsError());
    EXPECT_TRUE(proxy->prepareWithRestoreTask(EvRstTask(4712, 0, nullptr, true)).IsError());
}

} // namespace
