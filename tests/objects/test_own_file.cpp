// A regular-file item writes only into a file of its own: what stands at its
// name and is not a regular file with a single link is replaced, never
// opened for writing; only a file the item made is removed when the item
// cannot be finished.
#include "objects/FsRestoreFile.h"
#include "objects/FsRestoreSpecial.h"
#include "objects/ObjectsTestSupport.h"
#include "objects/StaticUtils.h"
#include "platform/host/ZbPathScope.h"
#include "session/SessionGlobals.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace {

using fsrtest::LStat;
using fsrtest::MakeHeader;
using fsrtest::ReadFile;
using fsrtest::TestFactory;
using fsrtest::WriteFile;

// An item from an HFS volume with an AppleDouble side file: its stream is 10
// bytes of data, 5 of resource fork and 92 of side file, modified at 1000.
KJFileHeader HfsHeader()
{
    KJFileHeader h = MakeHeader(0100644, 10 + 5 + 92, 1000);
    h.h_isFromHFS = 0x10;
    h.h_extentOffset = 10;
    return h;
}
const std::string kHfsStream = std::string(10, 'D') + std::string(5, 'R') + std::string(92, 'A');

// Opens a FIFO for reading when a writer is still blocked on it after a
// grace time, so that a test that would hang ends, and says so.
class FifoRelease {
public:
    explicit FifoRelease(std::string path) : m_path(std::move(path))
    {
        m_thread = std::thread([this] {
            std::unique_lock<std::mutex> lock(m_lock);
            if (m_cv.wait_for(lock, std::chrono::seconds(10), [this] { return m_done; }))
                return;
            struct stat st;
            if (::lstat(m_path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
                return;
            m_released = true;
            const int fd = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            m_cv.wait(lock, [this] { return m_done; });
            if (fd >= 0)
                ::close(fd);
        });
    }
    ~FifoRelease() { finish(); }
    void finish()
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_done = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    bool released() const { return m_released; }

private:
    std::string m_path;
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_done = false;
    std::atomic<bool> m_released{false};
    std::thread m_thread;
};

// Names of a directory that begin with a dot (a temporary beside a name).
std::vector<std::string> hiddenNames(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name[0] == '.')
                out.push_back(name);
        }
        ::closedir(d);
    }
    return out;
}

class OwnFileTest : public fsrtest::ObjectsTest {
protected:
    void SetUp() override
    {
        ObjectsTest::SetUp();
        outside = m_outside.path();
        WriteFile(outside + "/kept", "outside bytes\n");
        ASSERT_EQ(::chmod((outside + "/kept").c_str(), 0644), 0);
    }
    fsrtest::TempDir m_outside;
    std::string outside;
};

// ---- what stands at the name ----

struct StandCase {
    const char* label;
    bool needsRoot;
    // Puts something at path before the item is opened.
    std::function<void(const std::string& path, const std::string& outside)> make;
    bool opens;  // the item is restored
    // Something stood at the name, which the item's file takes at the
    // close. (A new file, made where nothing stood, takes it then too.)
    bool stood;
};

class WhatStandsThere : public OwnFileTest, public ::testing::WithParamInterface<StandCase> {};

TEST_P(WhatStandsThere, IsReplacedUnlessItIsARegularFileOfItsOwn)
{
    const StandCase& c = GetParam();
    if (c.needsRoot && !fsrtest::IsRoot())
        GTEST_SKIP() << "needs root";
    const std::string path = root + "/item";
    c.make(path, outside);
    const struct stat before = LStat(path);
    // The bytes of a regular file that stood there, seen through its inode.
    const int standing = S_ISREG(before.st_mode) ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    const std::string standingBytes = S_ISREG(before.st_mode) ? ReadFile(path) : std::string();

    TestFactory factory(root, 0xC);
    factory.name(path);
    KJFileHeader h = MakeHeader(0100600, 14, 1600000000);
    h.h_uid = ::geteuid();
    h.h_gid = ::getegid();
    FsRestoreFile object(&h, &factory);
    FifoRelease release(path);
    const int opened = object.openObject();
    release.finish();
    EXPECT_FALSE(release.released()) << "the open blocked on what stood at the name";
    ASSERT_EQ(opened, c.opens ? 1 : 0) << std::hex << factory.getErrCode();
    if (!c.opens) {
        EXPECT_EQ(factory.getErrCode(), 0x17000017u);
        EXPECT_EQ(LStat(path).st_ino, before.st_ino) << "what stood there was removed";
        EXPECT_FALSE(object.createdItsFile());
    } else {
        EXPECT_TRUE(object.replacesWhole());
        ASSERT_EQ(object.writeData(const_cast<char*>("item's own \n\n\n"), 14), 1);
        // Until the close, what stood at the name is there as it was, and
        // where nothing stood, nothing is.
        if (c.stood) {
            EXPECT_EQ(LStat(path).st_ino, before.st_ino);
        } else {
            struct stat st;
            EXPECT_NE(::lstat(path.c_str(), &st), 0) << "a part of the item stands at its name";
        }
        ASSERT_EQ(object.closeObject(), 1);
        const struct stat after = LStat(path);
        // (Reading a FIFO that stayed would wait for ever.)
        ASSERT_TRUE(S_ISREG(after.st_mode));
        EXPECT_EQ(ReadFile(path), "item's own \n\n\n");
        EXPECT_EQ(after.st_mode & 07777, 0600u);
        EXPECT_EQ(after.st_mtime, 1600000000);
        EXPECT_EQ(after.st_nlink, 1u);
        EXPECT_EQ(object.createdItsFile(), !c.stood);
        EXPECT_FALSE(object.replacesWhole());
        if (standing >= 0) {
            // The file that stood there was never written: its inode keeps its bytes.
            EXPECT_NE(after.st_ino, before.st_ino);
            char back[256];
            const ssize_t n = ::pread(standing, back, sizeof back, 0);
            EXPECT_EQ(std::string(back, n > 0 ? static_cast<size_t>(n) : 0), standingBytes);
        }
        // Nothing of the item is left beside the name.
        EXPECT_EQ(hiddenNames(root), std::vector<std::string>{});
    }
    if (standing >= 0)
        ::close(standing);
    // Nothing outside changed.
    EXPECT_EQ(ReadFile(outside + "/kept"), "outside bytes\n");
    EXPECT_EQ(LStat(outside + "/kept").st_mode & 07777, 0644u);
}

INSTANTIATE_TEST_SUITE_P(
    OwnFile, WhatStandsThere,
    ::testing::Values(
        StandCase{"nothing", false, [](const std::string&, const std::string&) {}, true, false},
        StandCase{"regular_file_of_its_own", false,
                  [](const std::string& p, const std::string&) { WriteFile(p, "old content that is longer"); }, true,
                  true},
        StandCase{"hard_link_to_an_outside_file", false,
                  [](const std::string& p, const std::string& o) {
                      ASSERT_EQ(::link((o + "/kept").c_str(), p.c_str()), 0);
                  },
                  true, true},
        StandCase{"two_names_inside", false,
                  [](const std::string& p, const std::string&) {
                      WriteFile(p + ".twin", "shared");
                      ASSERT_EQ(::link((p + ".twin").c_str(), p.c_str()), 0);
                  },
                  true, true},
        StandCase{"fifo", false, [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
                  true, true},
        StandCase{"socket", false,
                  [](const std::string& p, const std::string&) {
                      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
                      ASSERT_GE(s, 0);
                      sockaddr_un a{};
                      a.sun_family = AF_UNIX;
                      ASSERT_LT(p.size(), sizeof a.sun_path);
                      std::strcpy(a.sun_path, p.c_str());
                      EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
                      ::close(s);
                  },
                  true, true},
        StandCase{"link_to_an_outside_file", false,
                  [](const std::string& p, const std::string& o) {
                      ASSERT_EQ(::symlink((o + "/kept").c_str(), p.c_str()), 0);
                  },
                  true, true},
        StandCase{"character_device", true,
                  [](const std::string& p, const std::string&) {
                      ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
                  },
                  true, true},
        StandCase{"directory", false,
                  [](const std::string& p, const std::string&) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }, false,
                  false}),
    [](const auto& info) { return info.param.label; });

// A restore as another user sets the owner of what stands at the name before
// the open, but not of what the open replaces: the outside file keeps its owner.
TEST_F(OwnFileTest, RestoreAsAnotherUserLeavesTheOwnerOfAnOutsideFile)
{
    if (!fsrtest::IsRoot())
        GTEST_SKIP() << "needs root: owners are changed only by root";
    const std::string path = root + "/item";
    ASSERT_EQ(::link((outside + "/kept").c_str(), path.c_str()), 0);
    const uid_t ownerBefore = LStat(outside + "/kept").st_uid;
    g_impersonated = true;
    uPwd.pw_uid = 4242;
    uPwd.pw_gid = 4343;
    TestFactory factory(root, 0xC);
    factory.name(path);
    KJFileHeader h = MakeHeader(0100640, 3);
    h.h_uid = 4242;
    h.h_gid = 4343;
    FsRestoreFile object(&h, &factory);
    const int opened = object.openObject();
    if (opened == 1) {
        EXPECT_EQ(object.writeData(const_cast<char*>("new"), 3), 1);
        EXPECT_EQ(object.closeObject(), 1);
    }
    g_impersonated = false;
    std::memset(&uPwd, 0, sizeof uPwd);
    EXPECT_EQ(opened, 1) << std::hex << factory.getErrCode();
    EXPECT_EQ(LStat(outside + "/kept").st_uid, ownerBefore);
    EXPECT_EQ(ReadFile(outside + "/kept"), "outside bytes\n");
    EXPECT_EQ(LStat(path).st_uid, 4242u);
}

// The other name of a file shared inside the destination keeps its bytes too.
TEST_F(OwnFileTest, OtherNameOfASharedFileKeepsItsBytes)
{
    const std::string path = root + "/item";
    WriteFile(path + ".twin", "shared");
    ASSERT_EQ(::link((path + ".twin").c_str(), path.c_str()), 0);
    TestFactory factory(root, 0xC);
    factory.name(path);
    KJFileHeader h = MakeHeader(0100600, 3);
    FsRestoreFile object(&h, &factory);
    ASSERT_EQ(object.openObject(), 1);
    ASSERT_EQ(object.writeData(const_cast<char*>("new"), 3), 1);
    ASSERT_EQ(object.closeObject(), 1);
    EXPECT_EQ(ReadFile(path + ".twin"), "shared");
    EXPECT_EQ(ReadFile(path), "new");
}

// ---- the AppleDouble side file and extents ----

TEST_F(OwnFileTest, SideFileOverAnOutsideLinkIsReplaced)
{
    const std::string path = root + "/mac";
    ASSERT_EQ(::link((outside + "/kept").c_str(), (root + "/._mac").c_str()), 0);
    TestFactory factory(root, 0xC);
    factory.name(path);
    KJFileHeader h = HfsHeader();
    FsRestoreFile object(&h, &factory);
    ASSERT_EQ(object.openObject(), 1);
    std::string stream = kHfsStream;
    ASSERT_EQ(object.writeData(stream.data(), static_cast<int>(stream.size())), 1);
    ASSERT_EQ(object.closeObject(), 1);
    EXPECT_EQ(ReadFile(outside + "/kept"), "outside bytes\n");
    EXPECT_NE(LStat(root + "/._mac").st_ino, LStat(outside + "/kept").st_ino);
    EXPECT_GT(LStat(root + "/._mac").st_size, 0);
}

// The side file goes with its item: an item that is not whole leaves the
// side file that stood at its name, as it leaves the data file.
TEST_F(OwnFileTest, SideFileOfAnItemThatIsNotWholeLeavesTheOneThatStood)
{
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole" : "abandoned");
        const std::string path = root + (whole ? "/mac1" : "/mac2");
        const std::string side = root + (whole ? "/._mac1" : "/._mac2");
        WriteFile(path, "older data");
        WriteFile(side, "older side file");
        TestFactory factory(root, 0xC);
        factory.name(path);
        KJFileHeader h = HfsHeader();
        FsRestoreFile object(&h, &factory);
        ASSERT_EQ(object.openObject(), 1);
        std::string stream = kHfsStream;
        ASSERT_EQ(object.writeData(stream.data(), static_cast<int>(stream.size())), 1);
        if (!whole)
            object.abandonItem();
        object.closeObject();
        if (whole) {
            EXPECT_EQ(ReadFile(path), std::string(10, 'D'));
            EXPECT_NE(ReadFile(side), "older side file");
            EXPECT_EQ(LStat(side).st_mtime, 1000);
        } else {
            EXPECT_EQ(ReadFile(path), "older data");
            EXPECT_EQ(ReadFile(side), "older side file");
        }
        // Only the side files themselves: no temporary beside them.
        const std::vector<std::string> names = hiddenNames(root);
        const std::set<std::string> hidden(names.begin(), names.end());
        const std::set<std::string> expected =
            whole ? std::set<std::string>{"._mac1"} : std::set<std::string>{"._mac1", "._mac2"};
        EXPECT_EQ(hidden, expected);
    }
}

TEST_F(OwnFileTest, ExtentOpenKeepsItsFileButNeverOneWithOtherNames)
{
    ZbPathScope scope(root, true);
    WriteFile(root + "/img", "0123456789");
    int fd = -1;
    ZbOwnFile own;
    ASSERT_EQ(StaticUtils::openImageRestoreFile(scope, (root + "/img").c_str(), &fd, false, &own), 1);
    EXPECT_FALSE(own.created);
    ::close(fd);
    EXPECT_EQ(ReadFile(root + "/img"), "0123456789");

    ASSERT_EQ(::link((outside + "/kept").c_str(), (root + "/shared").c_str()), 0);
    fd = -1;
    errno = 0;
    EXPECT_EQ(StaticUtils::openImageRestoreFile(scope, (root + "/shared").c_str(), &fd, false), 0);
    EXPECT_EQ(errno, EMLINK);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(ReadFile(outside + "/kept"), "outside bytes\n");
    errno = 0;
    EXPECT_EQ(StaticUtils::openImageRestoreFile((root + "/shared").c_str(), &fd, false), 0);
    EXPECT_EQ(errno, EMLINK);

    // A FIFO at an extent's name holds no earlier extent: it is replaced.
    ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
    FifoRelease release(root + "/pipe");
    ASSERT_EQ(StaticUtils::openImageRestoreFile(scope, (root + "/pipe").c_str(), &fd, false, &own), 1);
    release.finish();
    EXPECT_FALSE(release.released());
    EXPECT_TRUE(own.created);
    ::close(fd);
    EXPECT_TRUE(S_ISREG(LStat(root + "/pipe").st_mode));
}

// The forms without a job destination follow the same rules.
TEST_F(OwnFileTest, PlainOpenReplacesWhatIsNotItsOwn)
{
    ASSERT_EQ(::link((outside + "/kept").c_str(), (root + "/f").c_str()), 0);
    ASSERT_EQ(::mkfifo((root + "/p").c_str(), 0600), 0);
    for (const char* name : {"/f", "/p"}) {
        const std::string path = root + name;
        FifoRelease release(path);
        int fd = -1;
        ASSERT_EQ(StaticUtils::openRestoreFile(path.c_str(), &fd), 1) << name;
        release.finish();
        EXPECT_FALSE(release.released()) << name;
        EXPECT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
        ASSERT_TRUE(S_ISREG(LStat(path).st_mode)) << name;
        EXPECT_EQ(ReadFile(path), "x") << name;
    }
    EXPECT_EQ(ReadFile(outside + "/kept"), "outside bytes\n");
}

// ---- raw-device items write only into nodes of their kind ----

TEST_F(OwnFileTest, RawDataGoesOnlyIntoANodeOfTheItemsKind)
{
    FqnRestore session;
    FsrObjectsSessionAccess::setRawDevData(session, 1);
    m_env.setting("FileSystemAgent", "nCreateRawDeviceOnRestore", "0");
    // A FIFO item whose node stands there, with nobody reading it: the data
    // cannot go anywhere, and the item fails instead of waiting.
    const std::string fifo = root + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        TestFactory factory(root, 0xC, &session);
        factory.name(fifo);
        KJFileHeader h = MakeHeader(010600, 4);
        FsRestoreSpecial object(&h, &factory);
        ASSERT_EQ(object.openObject(), 1);
        FifoRelease release(fifo);
        EXPECT_EQ(object.writeData(const_cast<char*>("data"), 4), 1);  // buffered
        EXPECT_EQ(object.closeObject(), 0);
        release.finish();
        EXPECT_FALSE(release.released()) << "the data waited for a reader";
        EXPECT_EQ(factory.getErrCode(), 0x17000017u);
        EXPECT_TRUE(S_ISFIFO(LStat(fifo).st_mode));
    }
    if (!fsrtest::IsRoot())
        return;
    // A device item kept over a regular file (node creation not allowed):
    // the file is kept, and the device's data is not written into it.
    const std::string plain = root + "/disk";
    WriteFile(plain, "file bytes");
    {
        TestFactory factory(root, 0xC, &session);
        factory.name(plain);
        KJFileHeader h = MakeHeader(060600, 4);
        h.h_rdev = static_cast<uint32_t>(makedev(7, 0));
        FsRestoreSpecial object(&h, &factory);
        ASSERT_EQ(object.openObject(), 1);
        EXPECT_EQ(object.writeData(const_cast<char*>("data"), 4), 1);
        EXPECT_EQ(object.closeObject(), 0);
        EXPECT_EQ(ReadFile(plain), "file bytes");
    }
    // A device item over a device node writes into it.
    const std::string node = root + "/null";
    ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    {
        TestFactory factory(root, 0xC, &session);
        factory.name(node);
        KJFileHeader h = MakeHeader(020600, 4);
        h.h_rdev = static_cast<uint32_t>(makedev(1, 3));
        FsRestoreSpecial object(&h, &factory);
        ASSERT_EQ(object.openObject(), 1);
        EXPECT_EQ(object.writeData(const_cast<char*>("data"), 4), 1);
        EXPECT_EQ(object.closeObject(), 1);
        EXPECT_EQ(factory.getErrCode(), 0u);
    }
}

// ---- removal of an item that cannot be finished ----

TEST_F(OwnFileTest, OnlyAFileTheItemMadeIsRemoved)
{
    struct Case {
        const char* what;
        bool existedBefore;
        bool open;
        bool replaceAfterOpen;  // another file took the name since
        bool removed;
    };
    const Case cases[] = {
        {"made by the item", false, true, false, true},
        {"rewritten in place", true, true, false, false},
        {"never opened", true, false, false, false},
        {"name taken by another file since", false, true, true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = root + "/half" + std::to_string(n++);
        if (c.existedBefore)
            WriteFile(path, "before");
        TestFactory factory(root, 0xC);
        factory.name(path);
        KJFileHeader h = MakeHeader(0100644, 100);
        FsRestoreFile object(&h, &factory);
        if (c.open) {
            ASSERT_EQ(object.openObject(), 1) << c.what;
            ASSERT_EQ(object.writeData(const_cast<char*>("half"), 4), 1) << c.what;
        }
        object.closeObject();
        if (c.replaceAfterOpen) {
            // The item's file is moved away (its inode lives on) and another
            // file takes the name.
            ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0);
            WriteFile(path, "someone else's");
        }
        EXPECT_EQ(object.removeHalfWrittenFile(), c.removed) << c.what;
        const bool present = LStat(path).st_mode != 0;
        EXPECT_EQ(present, !c.removed) << c.what;
    }
}

// An item told that it ends without its whole content, or one whose code
// says it failed, leaves the file that stood at its name as it was, and
// nothing beside it; a whole one takes the name.
TEST_F(OwnFileTest, OnlyAWholeItemTakesTheNameOfAFileThatStood)
{
    struct Case {
        const char* what;
        std::function<void(FsRestoreFile&, TestFactory&)> end;
        bool replaced;
    };
    const Case cases[] = {
        {"whole", [](FsRestoreFile&, TestFactory&) {}, true},
        {"abandoned", [](FsRestoreFile& o, TestFactory&) { o.abandonItem(); }, false},
        {"failed write", [](FsRestoreFile&, TestFactory& f) { f.setErrCode(0x17000012); }, false},
        {"special success code", [](FsRestoreFile&, TestFactory& f) { f.setErrCode(99999); }, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = root + "/stood" + std::to_string(n++);
        WriteFile(path, "the file that stood here");
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        const struct stat before = LStat(path);
        TestFactory factory(root, 0xC);
        factory.name(path);
        KJFileHeader h = MakeHeader(0100600, 4, 1600000000);
        h.h_uid = ::geteuid();
        h.h_gid = ::getegid();
        FsRestoreFile object(&h, &factory);
        ASSERT_EQ(object.openObject(), 1) << c.what;
        ASSERT_TRUE(object.replacesWhole()) << c.what;
        ASSERT_EQ(object.writeData(const_cast<char*>("new!"), 4), 1) << c.what;
        c.end(object, factory);
        object.closeObject();
        const struct stat after = LStat(path);
        if (c.replaced) {
            EXPECT_EQ(ReadFile(path), "new!") << c.what;
            EXPECT_EQ(after.st_mode & 07777, 0600u) << c.what;
            EXPECT_EQ(after.st_mtime, 1600000000) << c.what;
        } else {
            EXPECT_EQ(ReadFile(path), "the file that stood here") << c.what;
            EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
            EXPECT_EQ(after.st_mode & 07777, 0640u) << c.what;
            EXPECT_EQ(after.st_mtime, before.st_mtime) << c.what;
            EXPECT_FALSE(object.removeHalfWrittenFile()) << c.what;
            EXPECT_EQ(ReadFile(path), "the file that stood here") << c.what;
        }
        EXPECT_EQ(hiddenNames(root), std::vector<std::string>{}) << c.what;
    }
}

// An object dropped after its open, before any close, leaves what stood at
// its name and nothing beside it.
TEST_F(OwnFileTest, AnObjectDroppedUnclosedLeavesTheFileThatStood)
{
    const std::string path = root + "/stood";
    WriteFile(path, "the file that stood here");
    {
        TestFactory factory(root, 0xC);
        factory.name(path);
        KJFileHeader h = MakeHeader(0100600, 4);
        FsRestoreFile object(&h, &factory);
        ASSERT_EQ(object.openObject(), 1);
        ASSERT_EQ(object.writeData(const_cast<char*>("new!"), 4), 1);
        // The item writes beside the name, into a file without one.
        EXPECT_EQ(ReadFile(path), "the file that stood here");
        EXPECT_EQ(hiddenNames(root), std::vector<std::string>{});
    }
    EXPECT_EQ(ReadFile(path), "the file that stood here");
    EXPECT_EQ(hiddenNames(root), std::vector<std::string>{});
}

// Removal never passes through a link, even one that was put on the way
// after the item's open.
TEST_F(OwnFileTest, RemovalNeverFollowsALinkOnTheWay)
{
    ASSERT_EQ(::mkdir((root + "/d").c_str(), 0755), 0);
    TestFactory factory(root, 0xC);
    factory.name(root + "/d/kept");
    KJFileHeader h = MakeHeader(0100644, 100);
    FsRestoreFile object(&h, &factory);
    ASSERT_EQ(object.openObject(), 1);
    object.closeObject();
    // The directory goes away and a link to the outside takes its place.
    ASSERT_EQ(::unlink((root + "/d/kept").c_str()), 0);
    ASSERT_EQ(::rmdir((root + "/d").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/d").c_str()), 0);
    EXPECT_FALSE(object.removeHalfWrittenFile());
    EXPECT_EQ(ReadFile(outside + "/kept"), "outside bytes\n");
}

}  // namespace
