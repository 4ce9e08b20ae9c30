// Round trips through the regular-file, directory, link, special-file and
// validate-only objects on a temporary directory.
#include "control/FqnRestoreUNIX.h"
#include "objects/FsRestoreDirectory.h"
#include "objects/FsRestoreFile.h"
#include "objects/FsRestoreSpecial.h"
#include "objects/FsRestoreSymlink.h"
#include "objects/FsRestoreValidateOnlyObject.h"
#include "objects/ObjectsTestSupport.h"
#include "platform/records/RestoreTimestampHandler.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using fsrtest::LStat;
using fsrtest::MakeHeader;
using fsrtest::ReadFile;
using fsrtest::TestFactory;
using fsrtest::WriteFile;

// Adds nothing to the shared fixture. It gives these tests a suite name and is the base of the
// link and special-file suites below; root, the destination directory, and m_env come from
// ObjectsTest.
class KindsTest : public fsrtest::ObjectsTest {};

TEST_F(KindsTest, RegularFileGetsItsBytesOwnerModeAndTimes)
{
    TestFactory factory(root, 0x8);
    // The octal mode carries the file type as well as the permissions: 0100000 is a regular file,
    // 0640 its bits. The third argument is the modification time expected at the end; the access
    // time has to be set on its own.
    KJFileHeader h = MakeHeader(0100640, 0, 1500000000);
    h.h_atime = 1400000000;
    // Only root can give a file to another owner. Any other user restores to its own ids, so the
    // owner checks below hold for both.
    h.h_uid = fsrtest::IsRoot() ? 321 : ::getuid();
    h.h_gid = fsrtest::IsRoot() ? 654 : ::getgid();
    factory.name(root + "/a/b/file.bin");
    FsRestoreFile object(&h, &factory);
    // Nothing has made /a or /a/b, so the open has to create the missing parents too.
    ASSERT_EQ(object.openObject(), 1);
    // 1 MiB is exactly 16 buffers of 65536 bytes, so the fixed length in the write loop never
    // reads past the end of the string. A size that is no multiple of 65536 would need a shorter
    // last write.
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 31 + 7);
    for (size_t pos = 0; pos < data.size(); pos += 65536)
        ASSERT_EQ(object.writeData(data.data() + pos, 65536), 1);
    ASSERT_EQ(object.closeObject(), 1);
    EXPECT_EQ(object.getTranslatedPathname(), root + "/a/b/file.bin");
    EXPECT_EQ(object.GetRestoredItemType(), " DATA");
    struct stat st = LStat(root + "/a/b/file.bin");
    EXPECT_EQ(ReadFile(root + "/a/b/file.bin"), data);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, h.h_uid);
    EXPECT_EQ(st.st_gid, h.h_gid);
    EXPECT_EQ(st.st_mtime, 1500000000);
    EXPECT_EQ(st.st_atime, 1400000000);
}

TEST_F(KindsTest, DenyListFilesAreSkipped)
{
    // Repeated slashes and "/./" make no difference to the match, but the whole path has to agree:
    // neither a directory in front (/tmp/etc/...) nor a suffix (.old) is taken for a deny list.
    const std::pair<const char*, bool> cases[] = {
        {"/etc/zb_backup_denylist", true},     {"/etc//zb_backup_denylist", true},
        {"/etc/zb_backup_blacklist", true},    {"//etc/./zb_backup_blacklist", true},
        {"/tmp/etc/zb_backup_denylist", false}, {"/etc/zb_backup_denylist.old", false},
    };
    for (const auto& [path, denied] : cases)
        EXPECT_EQ(FsRestoreFile::IsDenyListFile(path), denied) << path;

    TestFactory factory("/", 0);
    factory.name("/etc//zb_backup_denylist");
    KJFileHeader h = MakeHeader(0100644);
    FsRestoreFile object(&h, &factory);
    // A skipped item reports success from both open and close, so that the restore goes on. Only
    // the code and isFileProcessed() tell it from a restored one.
    EXPECT_EQ(object.openObject(), 1);
    EXPECT_EQ(factory.getErrCode(), 0x1700008cu);
    EXPECT_FALSE(object.isFileProcessed());
    EXPECT_EQ(object.closeObject(), 1);
}

TEST_F(KindsTest, StagingRenameNeverReplacesAFileMadeMeanwhile)
{
    FqnRestore session;
    session.SetRestoreObjectModesForTesting(true, false);
    TestFactory factory(root, 0xC, &session);
    ASSERT_EQ(::mkdir((root + "/docs").c_str(), 0755), 0);
    // The first round has nothing at the name and must end with the item's file. In the second,
    // another file appears between open and close, and the close has to fail and leave that file
    // as it is.
    for (bool intruder : {false, true}) {
        const std::string name = root + (intruder ? "/docs/b.txt" : "/docs/a.txt");
        // One factory serves both rounds, and the round without an intruder expects a code of
        // exactly 0, so each starts from a cleared one.
        factory.setErrCode(0);
        factory.name(name);
        KJFileHeader h = MakeHeader(0100644, 3, 1000);
        FsRestoreFile object(&h, &factory);
        ASSERT_EQ(object.openObject(), 1);
        // The write has to come before the intruder: the item already holds its whole content when
        // the name is taken, so only the last step, giving the file its name, can fail.
        ASSERT_EQ(object.writeData(const_cast<char*>("new"), 3), 1);
        if (intruder)
            WriteFile(name, "someone else's");
        EXPECT_EQ(object.closeObject(), intruder ? 0 : 1);
        EXPECT_EQ(ReadFile(name), intruder ? "someone else's" : "new");
        EXPECT_EQ(factory.getErrCode(), intruder ? 0x17000014u : 0u);
    }
    // A file that stood there when the item was opened is replaced.
    factory.setErrCode(0);
    // a.txt is the file left by the first round above. It stands there before the open, which is
    // what sets this case apart from the intruder's.
    factory.name(root + "/docs/a.txt");
    KJFileHeader h = MakeHeader(0100644, 3, 1000);
    FsRestoreFile again(&h, &factory);
    ASSERT_EQ(again.openObject(), 1);
    ASSERT_EQ(again.writeData(const_cast<char*>("2nd"), 3), 1);
    EXPECT_EQ(again.closeObject(), 1);
    EXPECT_EQ(ReadFile(root + "/docs/a.txt"), "2nd");
}

TEST_F(KindsTest, DirectoriesAreCreatedAndTheirTimesAppliedDeepestFirstAfterTheirChildren)
{
    FqnRestore session;
    // Has to be on before the directories are closed: their times are then recorded with the
    // session's handler, which is checked further down.
    session.getUnix()->SetTimestampRestoreEnabled(true);
    TestFactory factory(root, 0x8, &session);
    // The parent comes first, as in a restore. Creating /r/a/b inside /r/a already changes the
    // modification time of /r/a, so a time set at the close of /r/a could not last.
    for (const char* name : {"/r/a", "/r/a/b"}) {
        factory.name(root + name);
        KJFileHeader h = MakeHeader(040751, 0, 1111111111);
        FsRestoreDirectory dir(&h, &factory);
        ASSERT_EQ(dir.openObject(), 1) << name;
        ASSERT_EQ(dir.closeObject(), 1) << name;
        // Permissions are checked straight after the close, while the times wait for the handler.
        EXPECT_EQ(LStat(root + name).st_mode & 07777, 0751u);
    }
    // Children change the directories' times again...
    WriteFile(root + "/r/a/b/child", "x");
    WriteFile(root + "/r/a/child", "x");
    EXPECT_NE(LStat(root + "/r/a").st_mtime, 1111111111);
    auto handler = session.GetRestoreTimestampHandler();
    ASSERT_NE(handler, nullptr);
    // One record for each directory item. /r was created only as a parent on the way and has no
    // header, so it is not counted.
    EXPECT_EQ(handler->pending(), 2u);
    EXPECT_TRUE(session.IsSkipAddtoRestoreStatus());
    // ... until the handler closes.
    EXPECT_FALSE(handler->Close().IsError());
    EXPECT_EQ(handler->applied(), 2u);
    // Both times are back although entries were made in both directories, so the handler has to be
    // closed after the last child is written. Setting a directory's times does not change its
    // parent's modification time.
    EXPECT_EQ(LStat(root + "/r/a").st_mtime, 1111111111);
    EXPECT_EQ(LStat(root + "/r/a/b").st_mtime, 1111111111);
}

// The restore end applies every record again after the archives' closes:
// times still in place are left alone (the change time shows whether they
// were set), times something changed since are set again, and a directory
// put in the place of the restored one is refused even when its times match.
TEST_F(KindsTest, TimestampHandlerSetsAgainOnlyTimesThatMoved)
{
    auto scope = std::make_shared<ZbPathScope>(root, true);
    CRestoreTimestampHandler handler(scope);
    for (const char* name : {"/kept", "/moved", "/swapped"}) {
        ASSERT_EQ(::mkdir((root + name).c_str(), 0755), 0);
        CTimestampData data;
        data.m_fileName = root + name;
        data.m_modificationTime = CTimeStamp::FromUnixTime(1000);
        data.m_accessTime = CTimeStamp::FromUnixTime(900);
        struct stat st = LStat(root + name);
        // Device and inode number identify the directory the record was made for, so that a later
        // pass can tell it from another one under the same name.
        data.m_device = st.st_dev;
        data.m_inode = st.st_ino;
        data.m_identified = true;
        ASSERT_FALSE(handler.Add(data).IsError());
    }
    ASSERT_FALSE(handler.Close().IsError());
    EXPECT_EQ(handler.applied(), 3u);

    WriteFile(root + "/moved/child", "x");
    // The directory is renamed and not removed: while it exists its inode number stays in use, so
    // the new /swapped is sure to get a different one.
    ASSERT_EQ(::rename((root + "/swapped").c_str(), (root + "/old").c_str()), 0);
    ASSERT_EQ(::mkdir((root + "/swapped").c_str(), 0755), 0);
    // utimensat takes the access time first, then the modification time. These equal the recorded
    // 900 and 1000, which leaves the inode as the only sign that the directory was swapped.
    const struct timespec same[2] = {{900, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/swapped").c_str(), same, 0), 0);
    const struct stat keptBefore = LStat(root + "/kept");
    ::usleep(30000);  // past the change time's granularity

    EXPECT_FALSE(handler.Apply().IsError());
    // The counters run on over the passes: 3 from Close, then 2 more for /kept and /moved. A
    // directory whose times were already right counts as applied though nothing was set; /swapped
    // goes to refused() instead.
    EXPECT_EQ(handler.applied(), 5u);
    EXPECT_EQ(handler.refused(), 1u);
    const struct stat kept = LStat(root + "/kept");
    EXPECT_EQ(kept.st_mtime, 1000);
    EXPECT_EQ(kept.st_atime, 900);
    // Setting times moves the change time to now even when the values are the same, and a program
    // cannot set it back. An equal change time, down to the nanosecond, therefore shows that /kept
    // was not touched.
    EXPECT_EQ(kept.st_ctim.tv_sec, keptBefore.st_ctim.tv_sec);
    EXPECT_EQ(kept.st_ctim.tv_nsec, keptBefore.st_ctim.tv_nsec);
    const struct stat moved = LStat(root + "/moved");
    EXPECT_EQ(moved.st_mtime, 1000);
    EXPECT_EQ(moved.st_atime, 900);
    EXPECT_TRUE(moved.st_ctim.tv_sec > keptBefore.st_ctim.tv_sec ||
                (moved.st_ctim.tv_sec == keptBefore.st_ctim.tv_sec && moved.st_ctim.tv_nsec > keptBefore.st_ctim.tv_nsec));
}

TEST_F(KindsTest, TimestampHandlerRefusesADirectoryThatWasReplaced)
{
    auto scope = std::make_shared<ZbPathScope>(root, true);
    CRestoreTimestampHandler handler(scope);
    ASSERT_EQ(::mkdir((root + "/d").c_str(), 0755), 0);
    CTimestampData data;
    data.m_fileName = root + "/d";
    data.m_modificationTime = CTimeStamp::FromUnixTime(1000);
    struct stat st = LStat(root + "/d");
    data.m_device = st.st_dev;
    data.m_inode = st.st_ino;
    data.m_identified = true;
    ASSERT_FALSE(handler.Add(data).IsError());
    // The name has to be free before symlink() can take it. The link leads to a directory outside
    // root, whose times would become 1000 if the handler followed it.
    ASSERT_EQ(::rmdir((root + "/d").c_str()), 0);
    fsrtest::TempDir other;
    ASSERT_EQ(::symlink(other.path().c_str(), (root + "/d").c_str()), 0);
    handler.Close();
    EXPECT_EQ(handler.applied(), 0u);
    EXPECT_NE(LStat(other.path()).st_mtime, 1000);
}

TEST_F(KindsTest, DirectoryFromAWindowsSourceIsOwnedByRoot)
{
    if (!fsrtest::IsRoot())
        GTEST_SKIP() << "needs root";
    TestFactory factory(root, 0x8);
    factory.name(root + "/win");
    KJFileHeader h = MakeHeader(040755);
    // This value marks the item as coming from Windows, whose owner and mode mean nothing here:
    // uid 55 and 0755 in the header must end as uid 0 and 0700.
    h.h_clientOSId = 200;
    h.h_uid = 55;
    FsRestoreDirectory dir(&h, &factory);
    ASSERT_EQ(dir.openObject(), 1);
    ASSERT_EQ(dir.closeObject(), 1);
    EXPECT_EQ(LStat(root + "/win").st_uid, 0u);
    EXPECT_EQ(LStat(root + "/win").st_mode & 0777, 0700u);

    // An item with an empty name is passed over without an error: the open returns 1, but nothing
    // is processed.
    factory.name("");
    FsRestoreDirectory empty(&h, &factory);
    EXPECT_EQ(empty.openObject(), 1);
    EXPECT_FALSE(empty.isFileProcessed());
}

struct LinkCase {
    const char* what;
    // The pieces of the target, one for each writeData call. With no piece the link has no target,
    // and its close must fail.
    std::vector<std::string> buffers;
    const char* existing; // "file", "dir", or null
    // Bit 0x4 allows overwriting. The table's 0xC & ~0x4 is 0x8, the same options without it.
    uint64_t options;
    int result;
    // What readlink must return; null where the close fails, since then only the error code is
    // compared.
    const char* target;
};

class SymlinkTable : public KindsTest, public ::testing::WithParamInterface<LinkCase> {};

// Puts the case's obstacle at the name, sends the target through open, write and close, then reads
// back the link or the error code. Without an obstacle /sub does not exist either, and the object
// has to make it.
TEST_P(SymlinkTable, CreatesTheLinkByTheRules)
{
    const LinkCase& c = GetParam();
    const std::string name = root + "/sub/link";
    if (c.existing) {
        ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
        if (std::string(c.existing) == "file") {
            WriteFile(name, "old");
        } else {
            ASSERT_EQ(::mkdir(name.c_str(), 0755), 0);
            // The file inside makes the directory non-empty, so a plain rmdir would fail.
            // Replacing it takes a removal of the whole tree, which is expected only with the
            // overwrite bit.
            WriteFile(name + "/inside", "x");
        }
    }
    TestFactory factory(root, c.options);
    factory.name(name);
    KJFileHeader h = MakeHeader(0120777, 0, 2000000000);
    FsRestoreSymlink link(&h, &factory);
    // The open succeeds even in the cases that fail: the target comes with the data, so the
    // outcome is known only at the close.
    ASSERT_EQ(link.openObject(), 1) << c.what;
    for (const std::string& b : c.buffers)
        ASSERT_EQ(link.writeData(const_cast<char*>(b.data()), static_cast<int>(b.size())), 1);
    EXPECT_EQ(link.closeObject(), c.result) << c.what;
    if (c.result == 1) {
        // readlink adds no terminating null. The zeroed buffer and the length one short of its
        // size keep the result a valid string.
        char buf[256] = {};
        ASSERT_GT(::readlink(name.c_str(), buf, sizeof buf - 1), 0) << c.what;
        EXPECT_STREQ(buf, c.target) << c.what;
    } else {
        EXPECT_EQ(factory.getErrCode(), 0x17000017u) << c.what;
    }
}

// Targets are stored as they came, relative ones included, except that "///device" in front is
// cut: "///device/dev/sda1" becomes "/dev/sda1". Pieces are joined with nothing between them,
// "/usr/" and "share" giving "/usr/share".
INSTANTIATE_TEST_SUITE_P(
    Links, SymlinkTable,
    ::testing::Values(LinkCase{"device prefix is dropped", {"///device/dev/sda1"}, nullptr, 0x8, 1, "/dev/sda1"},
                      LinkCase{"relative target, missing parent", {"../lib"}, nullptr, 0x8, 1, "../lib"},
                      LinkCase{"target in two buffers", {"/usr/", "share"}, nullptr, 0x8, 1, "/usr/share"},
                      LinkCase{"replaces a file", {"t"}, "file", 0xC, 1, "t"},
                      LinkCase{"non-empty directory without overwrite", {"t"}, "dir", 0xC & ~0x4, 0, nullptr},
                      LinkCase{"non-empty directory with overwrite", {"t"}, "dir", 0xC, 1, "t"},
                      LinkCase{"empty target", {}, nullptr, 0x8, 0, nullptr}));

TEST_F(KindsTest, InPlaceRestoreNeverWritesThroughALinkItRestored)
{
    fsrtest::TempDir elsewhere;
    // The destination is the file system's own root, so the temporary directory's path is used in
    // place. The link is the restore's own work here, yet it must not serve as a way to other
    // places.
    TestFactory factory("/", 0);
    factory.name(root + "/ln");
    KJFileHeader h = MakeHeader(0120777, 0, 1);
    FsRestoreSymlink link(&h, &factory);
    ASSERT_EQ(link.openObject(), 1);
    ASSERT_EQ(link.writeData(const_cast<char*>(elsewhere.path().c_str()), static_cast<int>(elsewhere.path().size())),
              1);
    ASSERT_EQ(link.closeObject(), 1);

    factory.name(root + "/ln/file");
    KJFileHeader f = MakeHeader(0100644, 1, 1);
    FsRestoreFile file(&f, &factory);
    EXPECT_EQ(file.openObject(), 0);
    // LStat gives mode 0 for a name that does not exist. Looking under the real directory, and not
    // through the link, shows that nothing was created there.
    EXPECT_EQ(LStat(elsewhere.path() + "/file").st_mode, 0u);
}

// ---- special files ----

class SpecialTest : public KindsTest {};

TEST_F(SpecialTest, SocketsFifosAndDeviceNodes)
{
    struct Case {
        const char* what;
        uint32_t mode;
        uint32_t rdev;
        // Null hides the setting altogether, which is a case of its own beside the values "1" and
        // "2".
        const char* sockets;
        bool createNodes;
        // Making a device node takes root's rights; sockets and FIFOs can be made by any user.
        bool needsRoot;
        int result;
        unsigned long code;
        bool created;
    };
    const Case cases[] = {
        {"socket without the setting", 0140755, 0, nullptr, true, false, 1, 0x17000065, false},
        {"socket with setting 1", 0140755, 0, "1", false, false, 1, 0, true},
        {"socket with setting 2, nodes not created", 0140755, 0, "2", false, false, 0, 0x17000017, false},
        {"FIFO without node creation", 010644, 0, nullptr, false, false, 0, 0x17000017, false},
        {"FIFO with node creation", 010640, 0, nullptr, true, false, 1, 0, true},
        {"character device", 020660, static_cast<uint32_t>(makedev(1, 3)), nullptr, true, true, 1, 0, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        if (c.needsRoot && !fsrtest::IsRoot())
            continue;
        // State kept for the whole process must not carry one round's socket setting into the
        // next, so it is reset before the new setting is put in place.
        FsRestoreUnixObject::ResetProcessStateForTesting();
        if (c.sockets)
            m_env.setting("FileSystemAgent", "nRestoreSockets", c.sockets);
        else
            m_env.hideSetting("FileSystemAgent", "nRestoreSockets");
        TestFactory factory(root, 0x8);
        factory.setCreateRawDevices(c.createNodes);
        // Each case gets a directory of its own (dev0, dev1, ...), so a node left by an earlier
        // case cannot stand in the way. The directory does not exist yet, and the open has to
        // create it.
        const std::string name = root + "/dev" + std::to_string(n++) + "/node";
        factory.name(name);
        KJFileHeader h = MakeHeader(c.mode, 0, 1000);
        h.h_rdev = c.rdev;
        FsRestoreSpecial object(&h, &factory);
        // Result and code are separate answers. A socket without the setting is skipped: result 1,
        // code 0x17000065, no node. A FIFO without node creation fails: result 0, code 0x17000017.
        // With setting 1 a socket is made even though node creation is off.
        EXPECT_EQ(object.openObject(), c.result) << c.what;
        EXPECT_EQ(factory.getErrCode(), c.code) << c.what;
        struct stat st = LStat(name);
        EXPECT_EQ(st.st_mode != 0, c.created) << c.what;
        if (c.created) {
            EXPECT_EQ(st.st_mode & S_IFMT, c.mode & S_IFMT) << c.what;
            // Checked before closeObject, so the open itself has to leave the node with its final
            // permission bits.
            EXPECT_EQ(st.st_mode & 07777, c.mode & 07777) << c.what;
            EXPECT_EQ(object.closeObject(), 1) << c.what;
        }
    }
}

TEST_F(SpecialTest, ExistingDeviceIsReusedWhateverItsDeviceNumber)
{
    if (!fsrtest::IsRoot())
        GTEST_SKIP() << "needs root";
    const std::string name = root + "/null";
    ASSERT_EQ(::mknod(name.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    struct Case {
        const char* what;
        uint32_t mode;
        uint32_t rdev;
        uint64_t options;
        int result;
    };
    // A device item accepts the device node that is there, even with another number, the overwrite
    // bit set, or block in place of character. A FIFO item does not count as a device and fails on
    // it.
    const Case cases[] = {
        {"same device number", 020600, static_cast<uint32_t>(makedev(1, 3)), 0x8, 1},
        {"another device number", 020600, static_cast<uint32_t>(makedev(1, 5)), 0x8, 1},
        {"another device number, overwrite", 020600, static_cast<uint32_t>(makedev(1, 5)), 0xC, 1},
        {"block item over the character node", 060600, static_cast<uint32_t>(makedev(7, 0)), 0x8, 1},
        {"FIFO item over the node, no overwrite", 010600, 0, 0x8, 0},
    };
    // All rounds share the one node made above and nothing restores it between them, so a round
    // that replaced it would upset those that follow.
    for (const Case& c : cases) {
        TestFactory factory(root, c.options);
        factory.setCreateRawDevices(true);
        factory.name(name);
        KJFileHeader h = MakeHeader(c.mode, 0, 2000000000);
        h.h_rdev = c.rdev;
        FsRestoreSpecial object(&h, &factory);
        EXPECT_EQ(object.openObject(), c.result) << c.what;
        // The node that stood there is the one kept.
        EXPECT_TRUE(S_ISCHR(LStat(name).st_mode)) << c.what;
        EXPECT_EQ(LStat(name).st_rdev, makedev(1, 3)) << c.what;
    }
}

TEST_F(SpecialTest, DeviceDataIsWrittenInWholeBlocks)
{
    if (!fsrtest::IsRoot())
        GTEST_SKIP() << "needs root";
    FqnRestore session;
    FsrObjectsSessionAccess::setRawDevData(session, 1);
    const std::string name = root + "/blk";
    // On Linux character device 1,3 is the null device: it takes any amount of data and keeps
    // none, so the test can look at the buffering without a real disk.
    ASSERT_EQ(::mknod(name.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    TestFactory factory(root, 0xC, &session);
    factory.name(name);
    KJFileHeader h = MakeHeader(020600, 10000, 1);
    h.h_rdev = static_cast<uint32_t>(makedev(1, 3));
    FsRestoreSpecial object(&h, &factory);
    ASSERT_EQ(object.openObject(), 1);
    std::string data(10000, 'z');
    ASSERT_EQ(object.writeData(data.data(), 10000), 1);
    const int block = object.blockSize();
    ASSERT_GT(block, 0);
    // Whole blocks go out and the rest waits. With a block of 4096, for example, 8192 of the 10000
    // bytes are written and 1808 stay in the buffer.
    EXPECT_EQ(object.dataInBuffer(), 10000 % block);
    // The buffer holds 65536 bytes, or one block where a block is larger, so that a whole block
    // always fits.
    EXPECT_EQ(object.bufferCapacity(), block <= 65536 ? 65536 : block);
    // The close has to write out the incomplete last block; without that the end of the data would
    // be lost.
    EXPECT_EQ(object.closeObject(), 1);
    EXPECT_EQ(object.dataInBuffer(), 0);
}

// ---- validate-only ----

TEST(ValidateOnly, OutcomesByKindAndByteCount)
{
    struct Case {
        const char* what;
        uint32_t mode;
        uint64_t size;
        uint32_t flags;
        uint64_t platformFlags;
        const char* name;
        // Lengths of the writeData calls; holes lists those of the makeHole calls. Both count
        // towards the size, so 4 bytes of data and a hole of 6 make a whole item of 10.
        std::vector<int> data;
        std::vector<int> holes;
        unsigned long code;
    };
    // Fewer bytes than the header's size give 0x1700003e, but a link may have one more: 7 and 8
    // pass for a size of 7, 6 does not. Block devices, stubs (flag 0x4) and items with the
    // platform flag pass with 0 of 100 bytes. The reserved identifier gives 99999 although its 2
    // bytes are all there.
    const Case cases[] = {
        {"all bytes", 0100644, 10, 0, 0, "/f", {10}, {}, 0},
        {"data and a hole", 0100644, 10, 0, 0, "/f", {4}, {6}, 0},
        {"short", 0100644, 10, 0, 0, "/f", {4}, {}, 0x1700003e},
        {"link of 7 with 8 bytes", 0120777, 7, 0, 0, "/l", {8}, {}, 0},
        {"link of 7 with 7 bytes", 0120777, 7, 0, 0, "/l", {7}, {}, 0},
        {"link of 7 with 6 bytes", 0120777, 7, 0, 0, "/l", {6}, {}, 0x1700003e},
        {"block device", 060644, 100, 0, 0, "/b", {}, {}, 0},
        {"stub", 0100644, 100, 0x4, 0, "/s", {}, {}, 0},
        {"no size check", 0100644, 100, 0, 0x100000000000ULL, "/n", {}, {}, 0},
        {"reserved identifier", 0100644, 2, 0, 0, "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/x", {2}, {}, 99999},
    };
    for (const Case& c : cases) {
        TestFactory factory("/", 0);
        KJFileHeader h = MakeHeader(c.mode, c.size);
        h.h_flags = c.flags;
        h.h_platform_flags = c.platformFlags;
        // The name is put in the header and not in the factory: this object reports the header's
        // name as its translated path, unchanged.
        std::snprintf(h.h_filename, sizeof h.h_filename, "%s", c.name);
        FsRestoreValidateOnlyObject object(&h, &factory);
        std::string bytes(1000, 'v');
        for (int len : c.data)
            EXPECT_EQ(object.writeData(bytes.data(), len), 1);
        for (int len : c.holes)
            EXPECT_EQ(object.makeHole(len), 1);
        // The open comes after the data here, so it must not clear the bytes already counted, or
        // the complete cases would come out short.
        EXPECT_EQ(object.openObject(), 1);
        // The close returns 1 even for a short item; the shortfall shows only in the factory's
        // code.
        EXPECT_EQ(object.closeObject(), 1) << c.what;
        EXPECT_EQ(factory.getErrCode(), c.code) << c.what;
        EXPECT_EQ(object.getTranslatedPathname(), c.name);
        EXPECT_EQ(object.GetRestoredItemType(), c.flags & 0x4 ? " STUB" : " DATA");
    }

    TestFactory factory("/", 0);
    KJFileHeader h = MakeHeader(0100644, 10);
    h.h_flags = 0x4000;
    std::snprintf(h.h_filename, sizeof h.h_filename, "%s", "/extent");
    FsRestoreSkipValidateObject skip(&h, &factory);
    // Closed without an open or any data. The code is the one for a skipped validation, not the
    // 0x1700003e that 0 of 10 bytes would give above.
    EXPECT_EQ(skip.closeObject(), 1);
    EXPECT_EQ(factory.getErrCode(), 0x17000094u);
    EXPECT_EQ(skip.getTranslatedPathname(), "/extent");
}

}  // namespace
