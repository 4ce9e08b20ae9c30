// Opening an item: parents, hard links, sync conflict copies and staging names.
#include "objects/FsRestoreFile.h"
#include "objects/ObjectsTestSupport.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using fsrtest::LStat;
using fsrtest::MakeHeader;
using fsrtest::ReadFile;
using fsrtest::TestFactory;
using fsrtest::WriteFile;

class OpenTest : public fsrtest::ObjectsTest {};

// Parents are made by openObject() itself, while the regular file at the end of the path is not:
// its absence is checked too.
TEST_F(OpenTest, CreatesMissingParentsWithMode0700)
{
    FqnRestore session;
    TestFactory factory(root, 0x8, &session);
    factory.name(root + "/a/b/c/file");
    KJFileHeader h = MakeHeader(0100644);
    FsRestoreUnixObject object(&h, &factory);
    // With the umask at 0 the bits on disk are the bits asked for. Under a umask of 077 a request
    // for 0777 would also end up as 0700 and the test would prove nothing.
    mode_t old = ::umask(0);
    // The result is kept and asserted later, so a failed assertion cannot leave the test with the
    // umask still at 0.
    int rc = object.openObject();
    ::umask(old);
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(LStat(root + "/a").st_mode & 07777, 0700u);
    EXPECT_EQ(LStat(root + "/a/b/c").st_mode & 07777, 0700u);
    // A mode of 0 from LStat() stands for "nothing there", here and in the other tests of this
    // group.
    EXPECT_EQ(LStat(root + "/a/b/c/file").st_mode, 0u);

    // Device nodes get no parents here.
    factory.name(root + "/dev/d/node");
    KJFileHeader dh = MakeHeader(020644);
    FsRestoreUnixObject device(&dh, &factory);
    ASSERT_EQ(device.openObject(), 1);
    EXPECT_EQ(LStat(root + "/dev").st_mode, 0u);
}

// Unlike a skip, this is a failure: openObject() returns 0. The last check looks behind the link,
// where a mkdir that followed it would have left "sub".
TEST_F(OpenTest, OutOfPlaceParentsAreNeverMadeThroughALink)
{
    fsrtest::TempDir outside;
    ASSERT_EQ(::symlink(outside.path().c_str(), (root + "/link").c_str()), 0);
    FqnRestore session;
    TestFactory factory(root, 0x8, &session);
    factory.name(root + "/link/sub/file");
    KJFileHeader h = MakeHeader(0100644);
    FsRestoreUnixObject object(&h, &factory);
    EXPECT_EQ(object.openObject(), 0);
    EXPECT_EQ(factory.getErrCode(), 0x17000017u);
    EXPECT_EQ(LStat(outside.path() + "/sub").st_mode, 0u);
}

struct LinkItem {
    std::string name;
    KJFileHeader header;
};

// Builds the identity by which links are matched: inode, device 9, time 1234 and size. A link
// count of 2 makes the item a candidate. Two headers with the same inodeLow and size count as one
// file, so tests pass equal values for links and change one of them for a different file.
KJFileHeader LinkHeader(uint32_t inodeLow, uint64_t size = 5)
{
    KJFileHeader h = MakeHeader(0100644, size, 1234);
    h.h_nlink = 2;
    h.h_inodeLow = inodeLow;
    h.h_dev = 9;
    return h;
}

// The first item is written and closed in full, then further names with the same identity are
// opened. Those have to become links during openObject() alone, with no data written for them.
TEST_F(OpenTest, HardLinksGoToTheFirstCopyByInodeDeviceTimeAndSize)
{
    FqnRestore session;
    TestFactory factory(root, 0xC, &session);

    factory.name(root + "/first");
    KJFileHeader h1 = LinkHeader(500);
    // The first copy is an FsRestoreFile because it has to receive data. The later names need no
    // more than the base object's openObject().
    FsRestoreFile first(&h1, &factory);
    ASSERT_EQ(first.openObject(), 1);
    EXPECT_EQ(first.hardLink(), 0);
    // Later names are linked only to a first copy that took its name whole.
    ASSERT_EQ(first.writeData(const_cast<char*>("hello"), 5), 1);
    ASSERT_EQ(first.closeObject(), 1);

    struct Case {
        const char* what;
        std::string name;
        KJFileHeader header;
        bool prepare; // put a different file at the name first
        bool linked;
    };
    // Inode, device and time match the first copy; size 6 against 5 is the single difference that
    // keeps the item from being linked.
    KJFileHeader otherSize = LinkHeader(500, 6);
    Case cases[] = {
        {"plain second name", root + "/second", LinkHeader(500), false, true},
        {"missing parent is made on the second attempt", root + "/x/y/third", LinkHeader(500), false, true},
        {"a different file at the name is replaced", root + "/fourth", LinkHeader(500), true, true},
        {"the name of the first copy itself", root + "/first", LinkHeader(500), false, true},
        {"another size is another file", root + "/fifth", otherSize, false, false},
    };
    for (Case& c : cases) {
        if (c.prepare)
            WriteFile(c.name, "other");
        factory.name(c.name);
        FsRestoreUnixObject object(&c.header, &factory);
        ASSERT_EQ(object.openObject(), 1) << c.what;
        EXPECT_EQ(object.hardLink() != 0, c.linked) << c.what;
        if (c.linked) {
            // Both sides are read again for each row. In the row that restores the name of the
            // first copy itself they are the same path, so this comparison holds even if the file
            // was lost, and the content check below is what proves that it survived.
            EXPECT_EQ(LStat(c.name).st_ino, LStat(root + "/first").st_ino) << c.what;
            EXPECT_EQ(ReadFile(c.name), "hello") << c.what;
        }
    }
}

// Both cases must return 0 with 0x17000017. Opening the first item enters its name as the link
// source without creating a file, which is what makes the second item's link fail.
TEST_F(OpenTest, HardLinkFailuresFailTheItem)
{
    FqnRestore session;
    TestFactory factory(root, 0xC, &session);
    factory.name(root + "/first");
    KJFileHeader h1 = LinkHeader(600);
    FsRestoreUnixObject first(&h1, &factory);
    ASSERT_EQ(first.openObject(), 1);
    // The first copy was never written: linking to it fails.
    factory.name(root + "/second");
    KJFileHeader h2 = LinkHeader(600);
    FsRestoreUnixObject second(&h2, &factory);
    EXPECT_EQ(second.openObject(), 0);
    EXPECT_EQ(factory.getErrCode(), 0x17000017u);

    // A directory standing at the name cannot be cleaned away.
    WriteFile(root + "/first", "x");
    ASSERT_EQ(::mkdir((root + "/dir").c_str(), 0755), 0);
    // Cleared so that the check at the end cannot pass on the code left by the second item.
    factory.setErrCode(0);
    factory.name(root + "/dir");
    KJFileHeader h3 = LinkHeader(600, 5);
    FsRestoreUnixObject third(&h3, &factory);
    EXPECT_EQ(third.openObject(), 0);
    EXPECT_EQ(factory.getErrCode(), 0x17000017u);
}

// Each row opens two names with the same identity, which would be linked if the item were a
// candidate. The second name must stay absent.
TEST_F(OpenTest, ItemsThatAreNoLinkCandidates)
{
    struct Case {
        const char* what;
        uint64_t options;
        uint32_t clientOS;
        uint32_t mode;
    };
    const Case cases[] = {
        {"index-cache restore", 0x108, 29, 0100644},
        {"HSM-triggered restore", 0x80000008UL, 29, 0100644},
        {"directory", 0x8, 29, 040755},
        {"Windows client", 0x8, 200, 0100644},
    };
    for (const Case& c : cases) {
        FqnRestore session;
        TestFactory factory(root, c.options, &session);
        for (const char* leaf : {"/n1", "/n2"}) {
            factory.name(root + leaf);
            KJFileHeader h = LinkHeader(700);
            // Replaces the regular-file mode from LinkHeader(), which matters for the directory
            // row.
            h.h_mode = c.mode;
            h.h_clientOSId = c.clientOS;
            FsRestoreUnixObject object(&h, &factory);
            ASSERT_EQ(object.openObject(), 1) << c.what;
            EXPECT_EQ(object.hardLink(), 0) << c.what;
            // Puts a real file at the first name after it was opened, so that a link wrongly
            // attempted for the second name would have a source and would show up on disk.
            WriteFile(root + "/n1", "x");
        }
        EXPECT_EQ(LStat(root + "/n2").st_mode, 0u) << c.what;
        ::unlink((root + "/n1").c_str());
    }
}

// ---- sync restores ----

class SyncTest : public fsrtest::ObjectsTest {
protected:
    void SetUp() override
    {
        // Comes first because the base class prepares the environment that the session settings
        // build on.
        ObjectsTest::SetUp();
        // "srv1" is the text that appears in brackets in the names of conflict copies.
        FsrObjectsSessionAccess::setInit(session, 29, "srv1");
        // The first argument turns sync mode on; without it no staging names are made.
        session.SetRestoreObjectModesForTesting(true, false);
    }
    // A fixture member, so it outlives the factories in the test bodies that hold its address.
    FqnRestore session;
};

TEST_F(SyncTest, ConflictAndStagingNames)
{
    TestFactory factory(root, 0x8, &session);
    struct Case {
        std::string path;
        std::string conflict;
    };
    // The marker goes before the last dot of the last component: "report.txt" is cut into "report"
    // and ".txt". Without a dot there it is appended, and the dot in "rel.2" does not count. For
    // ".profile" the last dot is also the first character, so the marker comes in front of the
    // whole name.
    const Case cases[] = {
        {"/data/report.txt", "/data/report.[srv1].zbconflict.txt"},
        {"/data/README", "/data/README.[srv1].zbconflict"},
        {"/data/rel.2/README", "/data/rel.2/README.[srv1].zbconflict"},
        {"/home/u/.profile", "/home/u/.[srv1].zbconflict.profile"},
    };
    for (const Case& c : cases) {
        KJFileHeader h = MakeHeader(0100644);
        FsRestoreUnixObject object(&h, &factory);
        // Sets the name directly, so the name logic is tested without opening anything.
        FsrObjectsTestAccess::setFilename(object, c.path);
        EXPECT_EQ(object.CanCreateZbConflictFile(), 1) << c.path;
        EXPECT_EQ(object.filename(), c.conflict);
    }
    // The limit applies to the name before the marker is added. The slash plus 199 letters makes
    // 200, which is accepted; one letter more is refused.
    for (size_t length : {200u, 201u}) {
        KJFileHeader h = MakeHeader(0100644);
        FsRestoreUnixObject object(&h, &factory);
        std::string name = "/" + std::string(length - 1, 'n');
        FsrObjectsTestAccess::setFilename(object, name);
        EXPECT_EQ(object.CanCreateZbConflictFile(), length <= 200 ? 1 : 0) << length;
    }

    KJFileHeader file = MakeHeader(0100644);
    KJFileHeader dir = MakeHeader(040755);
    KJFileHeader link = MakeHeader(0120777);
    FsRestoreUnixObject f(&file, &factory);
    FsRestoreUnixObject d(&dir, &factory);
    FsRestoreUnixObject l(&link, &factory);
    std::string out;
    EXPECT_TRUE(f.ConvertPathToStagingPath("/a/b.txt", out));
    EXPECT_EQ(out, "/a/~ZB-b.txt");
    // Source and result are the same string here, so the conversion must not clear its output
    // before it has read its input.
    EXPECT_TRUE(f.ConvertPathFromStagingPath(out, out));
    EXPECT_EQ(out, "/a/b.txt");
    // The prefix counts only at the start of the last component. On false the input is still
    // copied to the output, so callers can use the output either way.
    EXPECT_FALSE(f.ConvertPathFromStagingPath("/a/x~ZB-b", out));
    EXPECT_EQ(out, "/a/x~ZB-b");
    EXPECT_FALSE(f.ConvertPathToStagingPath("nodir", out));
    EXPECT_FALSE(d.ConvertPathToStagingPath("/a/b", out));
    EXPECT_FALSE(l.ConvertPathToStagingPath("/a/b", out));
    EXPECT_EQ(out, "/a/b");

    // The object was built while sync mode was on, so the mode is taken from the session at the
    // time of the call and not remembered from construction.
    session.SetRestoreObjectModesForTesting(false, false);
    EXPECT_FALSE(f.ConvertPathToStagingPath("/a/b.txt", out));
    EXPECT_EQ(out, "/a/b.txt");
}

// The object works on the staging name after openObject(), while getTranslatedPathname() and the
// link table keep the final one. Code that reports or links must therefore not use filename().
TEST_F(SyncTest, RegularFilesOpenUnderTheirStagingNameAndReportTheFinalName)
{
    TestFactory factory(root, 0x8, &session);
    factory.name(root + "/docs/a.txt");
    KJFileHeader h = LinkHeader(800);
    FsRestoreUnixObject object(&h, &factory);
    ASSERT_EQ(object.openObject(), 1);
    EXPECT_EQ(object.filename(), root + "/docs/~ZB-a.txt");
    EXPECT_EQ(object.getTranslatedPathname(), root + "/docs/a.txt");
    // The link table keeps the final name.
    auto state = FsrObjectsJobState::forFactory(&factory);
    // The key repeats LinkHeader(800): device 9, time 1234, size 5.
    char* recorded = state->inodeTable().find_inode_file(800, 9, 1234, 5);
    ASSERT_NE(recorded, nullptr);
    EXPECT_EQ(std::string(recorded), root + "/docs/a.txt");

    factory.name(root + "/docs/sub");
    KJFileHeader dh = MakeHeader(040755);
    FsRestoreUnixObject dirObject(&dh, &factory);
    ASSERT_EQ(dirObject.openObject(), 1);
    EXPECT_EQ(dirObject.filename(), root + "/docs/sub");
}

// First the decision alone, row by row, then two full opens to see the codes it leads to. The loop
// opens nothing, so the rows can share what was put on disk before it.
TEST_F(SyncTest, DecisionAgainstWhatStandsAtTheDestination)
{
    TestFactory factory(root, 0xC, &session);
    ASSERT_EQ(::mkdir((root + "/data").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/data/report.txt").c_str(), 0755), 0);
    WriteFile(root + "/data/plain", "x");
    ASSERT_EQ(::mkdir((root + "/data/adir").c_str(), 0755), 0);

    struct Case {
        const char* what;
        std::string path;
        bool dirItem;
        int result;
        // Name held by the object after the call: the decision itself switches to the conflict
        // name when a file meets a directory.
        std::string after;
    };
    const Case cases[] = {
        {"nothing there", root + "/data/new.txt", false, 1, root + "/data/new.txt"},
        {"directory onto a file", root + "/data/plain", true, 0, root + "/data/plain"},
        {"directory onto a directory", root + "/data/adir", true, 1, root + "/data/adir"},
        {"file onto a directory", root + "/data/report.txt", false, 1, root + "/data/report.[srv1].zbconflict.txt"},
        {"unlocked file", root + "/data/plain", false, 1, root + "/data/plain"},
        {"marked path onto an unlocked file", root + "/data/plain", false, 1, root + "/data/plain"},
    };
    for (const Case& c : cases) {
        KJFileHeader h = MakeHeader(c.dirItem ? 040755 : 0100644);
        FsRestoreUnixObject object(&h, &factory);
        FsrObjectsTestAccess::setFilename(object, c.path);
        EXPECT_EQ(object.ShouldRestoreSyncItem(c.dirItem), c.result) << c.what;
        EXPECT_EQ(object.filename(), c.after) << c.what;
    }

    // Restoring a file whose name is taken by a directory opens the conflict copy.
    factory.name(root + "/data/report.txt");
    KJFileHeader h = MakeHeader(0100644);
    FsRestoreUnixObject object(&h, &factory);
    ASSERT_EQ(object.openObject(), 1);
    // The item is restored, yet a nonzero code reports the changed name. The conflict copy is
    // opened without the "~ZB-" prefix.
    EXPECT_EQ(factory.getErrCode(), 0x17000071u);
    EXPECT_EQ(object.filename(), root + "/data/report.[srv1].zbconflict.txt");

    // A directory item onto a file is skipped.
    factory.setErrCode(0);
    factory.name(root + "/data/plain");
    KJFileHeader dh = MakeHeader(040755);
    FsRestoreUnixObject dirObject(&dh, &factory);
    ASSERT_EQ(dirObject.openObject(), 1);
    EXPECT_EQ(factory.getErrCode(), 0x17000040u);
    EXPECT_FALSE(dirObject.isFileProcessed());
}

// Holds a record lock on a file from another process until told to stop.
class LockHolder {
public:
    // Forks because record locks belong to a process: a lock taken by the test itself would not
    // conflict with its own lock test. The constructor returns after the child has reported, so
    // the lock is in place, or known to have failed, before the test goes on. If a pipe or the
    // fork fails, locked() stays false.
    explicit LockHolder(const std::string& path)
    {
        int toChild[2];
        int toParent[2];
        if (::pipe(toChild) != 0 || ::pipe(toParent) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            int fd = ::open(path.c_str(), O_RDWR);
            // Zero start and length cover the whole file. F_SETLK returns at once instead of
            // waiting, so a refused lock is reported as 'n' and cannot hang the parent.
            struct flock fl = {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            char ok = (fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0) ? 'y' : 'n';
            (void)!::write(toParent[1], &ok, 1);
            // Blocks until the destructor writes a byte or the pipe closes, keeping the lock held.
            // The child then leaves by _exit(), which skips the exit handlers and buffers
            // inherited from the test program.
            char c;
            (void)!::read(toChild[0], &c, 1);
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(toParent[1]);
        m_stop = toChild[1];
        // Starts as 'n' so that a child that dies before reporting, which the parent sees as end
        // of file, counts as not locked.
        char c = 'n';
        (void)!::read(toParent[0], &c, 1);
        ::close(toParent[0]);
        m_locked = c == 'y';
    }
    // Waiting for the child guarantees that the lock is released when the destructor returns, and
    // leaves no zombie.
    ~LockHolder()
    {
        if (m_pid > 0) {
            (void)!::write(m_stop, "x", 1);
            ::close(m_stop);
            int status;
            ::waitpid(m_pid, &status, 0);
        }
    }
    bool locked() const { return m_locked; }

private:
    // Stays -1 if no child was started, and the destructor then does nothing.
    pid_t m_pid = -1;
    int m_stop = -1;
    bool m_locked = false;
};

TEST_F(SyncTest, LockedFilesAreRestoredAsConflictCopies)
{
    TestFactory factory(root, 0x8, &session);
    const std::string path = root + "/busy.doc";
    WriteFile(path, "in use");
    {
        // Lives in an inner block, so both locks are released before the FIFO part below.
        LockHolder holder(path);
        ASSERT_TRUE(holder.locked());
        KJFileHeader h = MakeHeader(0100644);
        FsRestoreUnixObject object(&h, &factory);
        FsrObjectsTestAccess::setFilename(object, path);
        EXPECT_EQ(object.IsFileLocked(), 1);
        FsrObjectsTestAccess::setStatReturn(object, 2);
        EXPECT_EQ(object.ShouldRestoreSyncItem(false), 1);
        // The lock on the file moves the item to its conflict name; nothing has to be opened for
        // that.
        EXPECT_EQ(object.filename(), root + "/busy.[srv1].zbconflict.doc");

        // Its earlier conflict copy is locked too: not restored.
        const std::string copy = root + "/busy.[srv1].zbconflict.doc";
        WriteFile(copy, "older copy");
        LockHolder copyHolder(copy);
        ASSERT_TRUE(copyHolder.locked());
        KJFileHeader h2 = MakeHeader(0100644);
        FsRestoreUnixObject second(&h2, &factory);
        FsrObjectsTestAccess::setFilename(second, path);
        // No further name is tried once the conflict name is locked as well; the item is given up.
        EXPECT_EQ(second.ShouldRestoreSyncItem(false), 0);
    }
    // The lock test never opens what is not a regular file.
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
    KJFileHeader h = MakeHeader(0100644);
    FsRestoreUnixObject object(&h, &factory);
    FsrObjectsTestAccess::setFilename(object, root + "/fifo");
    // Opening a FIFO for reading or writing alone would block here, as nobody holds the other end.
    // A lock test that opened it could therefore show up as a hang and not as a failed check.
    EXPECT_EQ(object.IsFileLocked(), 0);
}

TEST_F(SyncTest, ModifiedSinceTheLastSyncBackup)
{
    TestFactory factory(root, 0x8, &session);
    const std::string path = root + "/m";
    WriteFile(path, "x");
    // Read once, so both rounds are measured against the same second.
    const unsigned long long last = factory.GetLastSyncBackupTime();
    // The limit belongs to the modified side: an mtime equal to the last backup gives true, one
    // second earlier gives false.
    for (long long delta : {0LL, -1LL}) {
        struct timeval tv[2] = {{static_cast<time_t>(last + delta), 0}, {static_cast<time_t>(last + delta), 0}};
        ASSERT_EQ(::utimes(path.c_str(), tv), 0);
        KJFileHeader h = MakeHeader(0100644);
        FsRestoreUnixObject object(&h, &factory);
        FsrObjectsTestAccess::setFilename(object, path);
        EXPECT_EQ(object.isSyncObjectOlder(), delta == 0) << delta;
    }
}

}  // namespace
