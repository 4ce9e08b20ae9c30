// Closing regular files (AppleDouble, late modes, ufsdump names, Finder
// information) and ACL restore read back with libacl.
#include "control/FqnRestoreUNIX.h"
#include "objects/FsRestoreDirectory.h"
#include "objects/FsRestoreFile.h"
#include "harness/FileProbes.h"
#include "objects/ObjectsTestSupport.h"
#include "platform/host/ZbACL.h"
#include "session/SessionGlobals.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

namespace {

using fsrtest::AclText;
using fsrtest::LStat;
using fsrtest::MakeHeader;
using fsrtest::ReadFile;
using fsrtest::TestFactory;
using fsrtest::WriteFile;

// Fixture for the close and ACL tests. Several tests change hooks and flags that belong to the
// process and not to one object, so the teardown puts them back before the next test runs.
class CloseTest : public fsrtest::ObjectsTest {
protected:
    void TearDown() override
    {
        // A test that stops at a failed ASSERT skips the rest of its body but still reaches
        // TearDown, so these resets belong here and not at the end of each test.
        _fsetxattr_func = nullptr;
        ZbACL::Helper::setAclSupportedForTesting(true);
        ZbACL::Helper::SetOptions(0);
        ObjectsTest::TearDown();
    }
};

// Appends v with its most significant byte first, whatever the byte order of the host: 0x00051607
// becomes 00 05 16 07. The cast keeps the low eight bits of each shifted value.
void BE32(std::string& s, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        s.push_back(static_cast<char>(v >> shift));
}

// Builds the 92 bytes that end a forked stream in these tests. They run from 0x40 to 0x9B with no
// value repeated, so a part copied from the wrong offset cannot compare equal.
std::string AttrBlock()
{
    std::string a;
    for (int i = 0; i < 92; ++i)
        a.push_back(static_cast<char>(0x40 + i));
    return a;
}

// Sends data, resource bytes and attribute block as one stream, then compares the side file byte
// for byte with one built here by hand.
TEST_F(CloseTest, AppleDoubleSideFileMatchesTheGoldenBytes)
{
    TestFactory factory(root, 0x8);
    const std::string rsrc(1000, 'R');
    const std::string attr = AttrBlock();
    // The size covers the whole stream: 10 + 1000 + 92 = 1102. With h_extentOffset at 10, the
    // first 10 bytes are file data, the last 92 are the attribute block, and the 1000 between them
    // are the resource fork.
    KJFileHeader h = MakeHeader(0100644, 10 + rsrc.size() + 92, 1000);
    h.h_isFromHFS = 0x2;
    h.h_extentOffset = 10;
    factory.name(root + "/mac");
    FsRestoreFile object(&h, &factory);
    ASSERT_EQ(object.openObject(), 1);
    std::string stream = std::string(10, 'D') + rsrc + attr;
    ASSERT_EQ(object.writeData(stream.data(), static_cast<int>(stream.size())), 1);
    ASSERT_EQ(object.closeObject(), 1);

    // The AppleDouble header is big-endian: magic, version, 16 filler bytes and a two-byte entry
    // count, here 3. That makes 26 bytes before the entry table.
    std::string golden;
    BE32(golden, 0x00051607);
    BE32(golden, 0x00020000);
    golden.append(16, '\0');
    golden.push_back(0);
    golden.push_back(3);
    // Three entries of id, offset and length. The table ends at 26 + 3 * 12 = 62, where the first
    // entry's 32 bytes start; the resource fork follows at 62 + 32 = 94 and the last entry at 94 +
    // 1000 = 1094. A change to one length moves the offsets after it.
    for (uint32_t v : {9u, 62u, 32u, 2u, 94u, 1000u, 0x80000001u, 1094u, 60u})
        BE32(golden, v);
    // The attribute block is split and its parts change places: its last 32 bytes go before the
    // resource fork, its first 60 bytes go to the end of the file.
    golden += attr.substr(60, 32);
    golden += rsrc;
    golden += attr.substr(0, 60);
    ASSERT_EQ(golden.size(), 24u + 2 + 36 + 32 + 1000 + 60);
    EXPECT_EQ(ReadFile(root + "/._mac"), golden);
    EXPECT_EQ(ReadFile(root + "/mac"), std::string(10, 'D'));
    // The side file takes its modification time from the header, like the data file it belongs to.
    EXPECT_EQ(LStat(root + "/._mac").st_mtime, 1000);
}

// Covers streams without resource bytes, where the entry table shrinks. Each entry left out saves
// 12 bytes of table besides its content.
TEST_F(CloseTest, AppleDoubleEntryCounts)
{
    struct Case {
        const char* what;
        uint8_t flags;
        uint16_t count;
        size_t size;
    };
    // With two entries the file is 26 + 24 + 32 + 60 = 142 bytes; with flag 0x10 added, the
    // 60-byte entry goes and 26 + 12 + 32 = 70 bytes remain.
    const Case cases[] = {{"attribute block only", 0x2, 2, 26 + 24 + 32 + 60}, {"no private entry", 0x12, 1, 26 + 12 + 32}};
    for (const Case& c : cases) {
        TestFactory factory(root, 0x8);
        KJFileHeader h = MakeHeader(0100644, 4 + 92, 1000);
        h.h_isFromHFS = c.flags;
        h.h_extentOffset = 4;
        const std::string data = root + "/d" + std::to_string(c.count);
        const std::string side = root + "/side" + std::to_string(c.count);
        factory.name(data);
        FsRestoreUnixObject object(&h, &factory);
        // The test opens both descriptors itself and hands them over in place of openObject. It
        // does not close them afterwards, because closeObject is expected to finish with them.
        FsrObjectsTestAccess::setHandle(object, ::open(data.c_str(), O_WRONLY | O_CREAT, 0600));
        FsrObjectsTestAccess::setRsrcHandle(object, ::open(side.c_str(), O_WRONLY | O_CREAT, 0600), side);
        // Four data bytes match h_extentOffset, and 96 - 4 - 92 leaves nothing for a resource
        // fork.
        std::string stream = "DDDD" + AttrBlock();
        ASSERT_EQ(object.writeData(stream.data(), static_cast<int>(stream.size())), 1);
        ASSERT_EQ(object.closeObject(), 1) << c.what;
        const std::string bytes = ReadFile(side);
        ASSERT_EQ(bytes.size(), c.size) << c.what;
        // The count is a big-endian 16-bit value at offset 24, so for these small numbers byte 25
        // holds all of it.
        EXPECT_EQ(static_cast<uint8_t>(bytes[25]), c.count) << c.what;
    }
}

// The set-user-ID bit must be missing while data is still being written and present after the
// close. The time is checked as well, since a write after setting it would move it to the present.
TEST_F(CloseTest, SetIdBitsAreAppliedLateWithTheTimes)
{
    if (!fsrtest::IsRoot())
        GTEST_SKIP() << "needs root";
    m_env.setting("FileSystemAgent", "preventStickyBeforeWrite", "Y");
    TestFactory factory(root, 0x8);
    KJFileHeader h = MakeHeader(0104755, 3, 123456);
    factory.name(root + "/suid");
    FsRestoreFile object(&h, &factory);
    ASSERT_EQ(object.openObject(), 1);
    // A new file has no name before its commit: it is seen through its descriptor.
    struct stat open {};
    ASSERT_EQ(::fstat(object.handle(), &open), 0);
    // The mask 07777 keeps the set-ID and sticky bits along with the permissions, so 0755 here
    // proves that the bit of 04755 is still held back.
    EXPECT_EQ(open.st_mode & 07777, 0755u);
    ASSERT_EQ(object.writeData(const_cast<char*>("abc"), 3), 1);
    ASSERT_EQ(object.closeObject(), 1);
    struct stat st = LStat(root + "/suid");
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    EXPECT_EQ(st.st_mtime, 123456);
}

// Both files carry flag 0x1 and must end up under a name with .ufsdump added. An existing file of
// that name is kept, and a number is appended until a free name is found.
TEST_F(CloseTest, UfsDumpFilesMoveToAFreeNameAndRaiseTheEventOnce)
{
    TestFactory factory(root, 0x8);
    // With these two names taken, /dump has to move on to dump.ufsdump.2, while /other finds its
    // first choice free.
    WriteFile(root + "/dump.ufsdump", "taken");
    WriteFile(root + "/dump.ufsdump.1", "taken");
    for (const char* name : {"/dump", "/other"}) {
        KJFileHeader h = MakeHeader(0100644, 2, 1000);
        h.h_flags = 0x1;
        factory.name(root + name);
        FsRestoreFile object(&h, &factory);
        ASSERT_EQ(object.openObject(), 1);
        ASSERT_EQ(object.writeData(const_cast<char*>("xy"), 2), 1);
        EXPECT_EQ(object.closeObject(), 1);
    }
    EXPECT_EQ(ReadFile(root + "/dump.ufsdump.2"), "xy");
    EXPECT_EQ(LStat(root + "/dump.ufsdump.2").st_mtime, 1000);
    EXPECT_EQ(ReadFile(root + "/other.ufsdump"), "xy");
    EXPECT_EQ(ReadFile(root + "/dump.ufsdump"), "taken");
    // An existing file has type bits in its mode, so a mode of 0 can only mean that nothing was
    // left under the plain name.
    EXPECT_EQ(LStat(root + "/dump").st_mode, 0u);
    // Two files were renamed through one factory, yet the event is there a single time.
    EXPECT_EQ(m_env.events(0x18000030).size(), 1u);
}

// Stands in for the call that stores an extended attribute and fails as such a system call does,
// with -1 and errno set.
int FailingSetXattr(int, const char*, const void*, size_t, uint32_t, int)
{
    errno = EIO;
    return -1;
}

// An error while the attributes are stored must fail the close without leaking the descriptor. The
// stream is the 92-byte attribute block alone: with h_extentOffset 0 and size 92 there is neither
// file data nor a resource fork.
TEST_F(CloseTest, FailedFinderInformationClosesTheDescriptors)
{
    _fsetxattr_func = FailingSetXattr;
    TestFactory factory(root, 0x8);
    KJFileHeader h = MakeHeader(0100644, 92, 1000);
    h.h_isFromHFS = 0x2;
    h.h_extentOffset = 0;
    factory.name(root + "/finder");
    FsRestoreUnixObject object(&h, &factory);
    // The number is kept in a local because handle() is reset to -1 by the close, and the last
    // check still has to ask the kernel about it.
    const int fd = ::open((root + "/finder").c_str(), O_WRONLY | O_CREAT, 0600);
    FsrObjectsTestAccess::setHandle(object, fd);
    std::string attr = AttrBlock();
    ASSERT_EQ(object.writeData(attr.data(), 92), 1);
    EXPECT_EQ(object.closeObject(), 0);
    EXPECT_EQ(factory.getErrCode(), 0x17000012u);
    EXPECT_EQ(object.handle(), -1);
    // F_GETFD fails on a number that is not open, which shows that the descriptor was really
    // closed and not just forgotten by the object.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

// ---- ACLs ----

bool FileSystemKeepsAcls(const std::string& dir)
{
    // Tries a real ACL on a scratch file, since support depends on the mount. The ACL names a user
    // on purpose: one with owner, group and other entries alone says no more than the mode bits.
    // The probe file is removed whatever the result.
    const std::string probe = dir + "/acl-probe";
    WriteFile(probe, "");
    acl_t acl = acl_from_text("u::rw-,u:1001:r--,g::r--,m::r--,o::---");
    const bool ok = acl && acl_set_file(probe.c_str(), ACL_TYPE_ACCESS, acl) == 0;
    if (acl)
        acl_free(acl);
    ::unlink(probe.c_str());
    return ok;
}

// Puts 16 zero bytes before the ACL text, the prefix that an optional header has in these tests. A
// payload shorter than that is one of the ignored cases further down.
std::string OptHeader(const std::string& portable) { return std::string(16, '\0') + portable; }

// A directory item with an access and a default ACL, opened, given its ACL
// header and closed.
void RestoreAclDirectory(TestFactory& factory, const std::string& path, const std::string& access,
                         const std::string& def)
{
    KJFileHeader d = MakeHeader(040750, 0, 1000);
    d.h_platform_flags = KJ_PF_PORTABLE_ACL;
    factory.name(path);
    FsRestoreDirectory dir(&d, &factory);
    // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE, or they would go on with a directory that was not
    // restored.
    ASSERT_EQ(dir.openObject(), 1);
    const std::string opt = OptHeader("FSRACL1\naccess=" + access + "\ndefault=" + def + "\n");
    ASSERT_EQ(dir.writeOptHeader(const_cast<char*>(opt.data()), static_cast<int>(opt.size())), 1);
    ASSERT_EQ(dir.closeObject(), 1);
}

// Feeds the parser text directly, with no file involved. A refused text must also leave
// hasDefault() false, so both results are checked for every case.
TEST(PortableAcl, ParserRefusesWhatIsNotTheFormat)
{
    struct Case {
        const char* what;
        std::string text;
        bool accepted;
        bool hasDefault;
    };
    // Most refused texts differ from a good one in a single point. The ACL without a mask has
    // entries that parse one by one, but POSIX ACLs require a mask as soon as a named user is
    // present. The "missing newline" text lacks only its last character.
    const Case cases[] = {
        {"access only", "FSRACL1\naccess=user::rw-,user:1001:r--,group::r--,mask::r--,other::r--\n", true, false},
        {"access and default",
         "FSRACL1\naccess=user::rwx,group::r-x,other::r-x\ndefault=user::rwx,user:7:rwx,group::r-x,mask::rwx,other::---\n",
         true, true},
        {"no magic", "access=user::rw-,group::r--,other::r--\n", false, false},
        {"other version", "FSRACL2\naccess=user::rw-,group::r--,other::r--\n", false, false},
        {"unknown line", "FSRACL1\naccess=user::rw-,group::r--,other::r--\nextra=1\n", false, false},
        {"entries that do not parse", "FSRACL1\naccess=user::rw-,bogus,other::r--\n", false, false},
        {"invalid ACL (no mask)", "FSRACL1\naccess=user::rw-,user:5:r--,group::r--,other::r--\n", false, false},
        {"missing newline", "FSRACL1\naccess=user::rw-,group::r--,other::r--", false, false},
        {"no access line", "FSRACL1\n", false, false},
        {"empty", "", false, false},
    };
    for (const Case& c : cases) {
        auto helper = ZbACL::Helper::getInstance(0x13);
        EXPECT_EQ(helper->fromNetworkBuffer(c.text.data(), c.text.size(), 0) == 0, c.accepted) << c.what;
        EXPECT_EQ(helper->hasDefault(), c.hasDefault) << c.what;
    }
}

// Restores a file and then a directory, each with the sequence open, ACL header, data if any,
// close. The ACL strings are both input and expected result, so they are written in the form in
// which they are read back.
TEST_F(CloseTest, AccessAndDefaultAclsAreRestored)
{
    if (!FileSystemKeepsAcls(root))
        GTEST_SKIP() << "the file system of the test directory keeps no ACLs";
    const std::string fileAcl = "user::rw-,user:1001:r--,group::r--,mask::r--,other::r--";
    // Options 0x88 add the bit 0x80 to the 0x8 used elsewhere. Without it an ACL header is
    // ignored, as the "ACL restore off" case shows.
    TestFactory factory(root, 0x88);
    KJFileHeader h = MakeHeader(0100644, 4, 1000);
    h.h_platform_flags = KJ_PF_PORTABLE_ACL;
    factory.name(root + "/withacl");
    FsRestoreFile file(&h, &factory);
    ASSERT_EQ(file.openObject(), 1);
    std::string opt = OptHeader("FSRACL1\naccess=" + fileAcl + "\n");
    ASSERT_EQ(file.writeOptHeader(opt.data(), static_cast<int>(opt.size())), 1);
    ASSERT_EQ(file.writeData(const_cast<char*>("data"), 4), 1);
    ASSERT_EQ(file.closeObject(), 1);
    EXPECT_EQ(AclText(root + "/withacl", ACL_TYPE_ACCESS), fileAcl);

    const std::string dirAccess = "user::rwx,user:1002:r-x,group::r-x,mask::r-x,other::---";
    const std::string dirDefault = "user::rwx,user:1003:rwx,group::r-x,mask::rwx,other::---";
    KJFileHeader d = MakeHeader(040750, 0, 1000);
    d.h_platform_flags = KJ_PF_PORTABLE_ACL;
    factory.name(root + "/dir");
    FsRestoreDirectory dir(&d, &factory);
    ASSERT_EQ(dir.openObject(), 1);
    opt = OptHeader("FSRACL1\naccess=" + dirAccess + "\ndefault=" + dirDefault + "\n");
    ASSERT_EQ(dir.writeOptHeader(opt.data(), static_cast<int>(opt.size())), 1);
    ASSERT_EQ(dir.closeObject(), 1);
    EXPECT_EQ(AclText(root + "/dir", ACL_TYPE_ACCESS), dirAccess);
    // This factory was given no session, so the default ACL is already in place after the close.
    // With a session it waits for ApplyDirectoryDefaultAcls.
    EXPECT_EQ(AclText(root + "/dir", ACL_TYPE_DEFAULT), dirDefault);
}

// An extended ACL that went on through the open file before the data is set
// once: the close does not set it again (the ACL changed in between shows
// whether it did).
TEST_F(CloseTest, AnAclOnTheOpenFileIsNotSetAgainAtTheClose)
{
    if (!FileSystemKeepsAcls(root))
        GTEST_SKIP() << "the file system of the test directory keeps no ACLs";
    const std::string backedUp = "user::rw-,user:1001:r--,group::r--,mask::r--,other::r--";
    // Differs from the backed-up ACL in the named user and in the mask, so the final comparison
    // tells clearly which of the two the file ended up with.
    const std::string changed = "user::rw-,user:1004:rw-,group::r--,mask::rw-,other::r--";
    TestFactory factory(root, 0x88);
    const std::string opt = OptHeader("FSRACL1\naccess=" + backedUp + "\n");

    KJFileHeader h = MakeHeader(0100644, 4, 1000);
    h.h_platform_flags = KJ_PF_PORTABLE_ACL;
    factory.name(root + "/once");
    FsRestoreFile file(&h, &factory);
    ASSERT_EQ(file.openObject(), 1);
    ASSERT_EQ(file.writeOptHeader(const_cast<char*>(opt.data()), static_cast<int>(opt.size())), 1);
    // The new file has no name before its commit: it is reached through its descriptor.
    const std::string open = "/proc/self/fd/" + std::to_string(file.handle());
    // Proves that the header took effect on the open descriptor. Without this step the test could
    // pass although the backed-up ACL had never been set.
    ASSERT_EQ(AclText(open, ACL_TYPE_ACCESS), backedUp);
    ASSERT_EQ(file.writeData(const_cast<char*>("data"), 4), 1);
    ASSERT_TRUE(fsrtest::SetAclFromText(open, ACL_TYPE_ACCESS, changed));
    ASSERT_EQ(file.closeObject(), 1);
    EXPECT_EQ(AclText(root + "/once", ACL_TYPE_ACCESS), changed);
}

// None of these headers is an error: writeOptHeader returns 1, no error code is set, and the file
// keeps the ACL that its mode implies.
TEST_F(CloseTest, AclHeadersThatAreIgnored)
{
    struct Case {
        const char* what;
        uint64_t options;
        uint64_t platformFlags;
        std::string payload;
        bool supported;
    };
    // This payload is valid and names user 1001. Applied by mistake, it would show in the ACL read
    // back, so the first three cases really test the conditions that hold it off.
    const std::string good = OptHeader("FSRACL1\naccess=user::rw-,user:1001:r--,group::r--,mask::r--,other::r--\n");
    const Case cases[] = {
        {"ACL restore off", 0x8, KJ_PF_PORTABLE_ACL, good, true},
        {"incompatible header", 0x88, 0, good, true},
        {"no ACL support", 0x88, KJ_PF_PORTABLE_ACL, good, false},
        {"shorter than its prefix", 0x88, KJ_PF_PORTABLE_ACL, std::string(10, 'x'), true},
        {"payload that does not parse", 0x88, KJ_PF_PORTABLE_ACL, OptHeader("FSRACL1\nbad\n"), true},
    };
    for (const Case& c : cases) {
        ZbACL::Helper::setAclSupportedForTesting(c.supported);
        const std::string path = root + "/plain";
        // The same path serves every case, so its content and mode are set anew. The chmod makes
        // the mode 0644 whatever the umask, and the expected three-entry ACL is that mode spelled
        // out.
        WriteFile(path, "");
        ::chmod(path.c_str(), 0644);
        TestFactory factory(root, c.options);
        KJFileHeader h = MakeHeader(0100644);
        h.h_platform_flags = c.platformFlags;
        factory.name(path);
        FsRestoreUnixObject object(&h, &factory);
        EXPECT_EQ(object.writeOptHeader(const_cast<char*>(c.payload.data()), static_cast<int>(c.payload.size())), 1)
            << c.what;
        EXPECT_EQ(factory.getErrCode(), 0u) << c.what;
        EXPECT_EQ(AclText(path, ACL_TYPE_ACCESS), "user::rw-,group::r--,other::r--") << c.what;
    }
}

// An item is held back only when three things meet: it is a regular file, its owner is not the
// restore user, and its ACL is extended. Each of the other cases changes one of these and must be
// restored.
TEST_F(CloseTest, PassThroughKeepsBackFilesTheUserIsNotShown)
{
    struct Case {
        const char* what;
        uint32_t mode;
        uint64_t owner;
        const char* acl;
        bool restore;
    };
    const char* extended = "user::rw-,user:1001:r--,group::r--,mask::r--,other::r--";
    const char* plain = "user::rw-,group::r--,other::r--";
    const Case cases[] = {
        {"extended ACL, another owner", 0100644, 2000, extended, false},
        {"no extended ACL", 0100644, 2000, plain, true},
        {"owned by the restore user", 0100644, 1000, extended, true},
        {"directory", 040755, 2000, extended, true},
    };
    // The restore user is read from a global that TearDown does not reset. The loop uses EXPECT
    // and no ASSERT, so a failed check still reaches the line that sets it back to 0.
    uPwd.pw_uid = 1000;
    for (const Case& c : cases) {
        TestFactory factory(root, 0x88);
        KJFileHeader h = MakeHeader(c.mode);
        h.h_uid = c.owner;
        h.h_platform_flags = KJ_PF_PORTABLE_ACL;
        factory.name(root + "/pt");
        FsRestoreUnixObject object(&h, &factory);
        std::string opt = OptHeader(std::string("FSRACL1\naccess=") + c.acl + "\n");
        EXPECT_EQ(object.ShouldRestoreFileBasedOnACL(opt.data(), static_cast<int>(opt.size())), c.restore) << c.what;
        EXPECT_EQ(factory.getErrCode(), c.restore ? 0u : 0x170000a7u) << c.what;
    }
    uPwd.pw_uid = 0;
}

}  // namespace

// A destination on a GlusterFS mount gets access ACLs only; a destination
// elsewhere keeps a directory's default ACL too.
TEST_F(CloseTest, GlusterDestinationRestoresAccessAclsOnly)
{
    if (!FileSystemKeepsAcls(root))
        GTEST_SKIP() << "the file system of the test directory keeps no ACLs";
    const std::string dirAccess = "user::rwx,user:1002:r-x,group::r-x,mask::r-x,other::---";
    const std::string dirDefault = "user::rwx,user:1003:rwx,group::r-x,mask::rwx,other::---";
    for (bool gluster : {false, true}) {
        SCOPED_TRACE(gluster ? "gluster" : "elsewhere");
        // Both passes run in one process, so the ACL options and the object state of the first
        // pass are cleared before the second.
        ZbACL::Helper::SetOptions(0);
        FsRestoreUnixObject::ResetProcessStateForTesting();
        ZbMntTab::Entry mount;
        // Both passes list a GlusterFS mount, and only its place differs. With root /tmp/t, the
        // mount /tmp/t holds /tmp/t/restore, while /tmp/tx does not.
        mount.mountPoint = gluster ? root : root + "x";
        mount.fsType = "fuse.glusterfs";
        FqnRestoreUNIX::setMountTableReaderForTesting([mount](std::vector<ZbMntTab::Entry>& out) {
            out = {mount};
            return true;
        });
        FqnRestore session;
        session.getUnix()->CheckIfDestinationIsGluster(root + "/restore");
        // The reader is removed before the ASSERT below can end the test, because TearDown leaves
        // it alone. It had captured the mount by value, so it did not depend on this scope.
        FqnRestoreUNIX::setMountTableReaderForTesting(nullptr);
        ASSERT_EQ(session.IsDestinationGluster(), gluster);

        TestFactory factory(root, 0x88, &session);
        const std::string path = root + (gluster ? "/gdir" : "/pdir");
        ASSERT_NO_FATAL_FAILURE(RestoreAclDirectory(factory, path, dirAccess, dirDefault));
        session.ApplyDirectoryDefaultAcls();
        EXPECT_EQ(AclText(path, ACL_TYPE_ACCESS), dirAccess);
        // Reading a default ACL that does not exist gives an empty string, which is the expected
        // result on GlusterFS even after the pending ACLs were applied.
        EXPECT_EQ(AclText(path, ACL_TYPE_DEFAULT), gluster ? "" : dirDefault);
    }
}

// In a job, a directory's default ACL waits for the restore end: a file made
// inside meanwhile inherits nothing, and the end sets it on the directory
// that was restored only, never through a link nor on another directory
// that took its name.
TEST_F(CloseTest, ADirectorysDefaultAclWaitsForTheRestoreEnd)
{
    if (!FileSystemKeepsAcls(root))
        GTEST_SKIP() << "the file system of the test directory keeps no ACLs";
    const std::string dirAccess = "user::rwx,user:1002:r-x,group::r-x,mask::r-x,other::---";
    const std::string dirDefault = "user::rwx,user:1003:rwx,group::r-x,mask::rwx,other::---";
    // Serves as the target of the symbolic link. It is never restored itself, so it must not have
    // a default ACL after any case.
    const std::string outside = root + "/outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    struct Case {
        const char* what;
        // Done to the restored directory before the restore end.
        std::function<void(const std::string&)> meanwhile;
        bool set;
    };
    const Case cases[] = {
        {"left as restored", nullptr, true},
        {"replaced by another directory",
         [](const std::string& d) {
             // A rename keeps the inode, so the restored directory lives on under the .old name
             // while the path leads to a new one. An ACL applied by path alone would land on the
             // wrong directory.
             ASSERT_EQ(::rename(d.c_str(), (d + ".old").c_str()), 0);
             ASSERT_EQ(::mkdir(d.c_str(), 0750), 0);
         },
         false},
        {"replaced by a link to a directory",
         [&](const std::string& d) {
             ASSERT_EQ(::rename(d.c_str(), (d + ".old").c_str()), 0);
             ASSERT_EQ(::symlink(outside.c_str(), d.c_str()), 0);
         },
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own session and its own directory name, so nothing pending from one
        // case can be applied in the next.
        FqnRestore session;
        TestFactory factory(root, 0x88, &session);
        const std::string path = root + "/d" + std::to_string(n++);
        ASSERT_NO_FATAL_FAILURE(RestoreAclDirectory(factory, path, dirAccess, dirDefault));
        EXPECT_EQ(AclText(path, ACL_TYPE_ACCESS), dirAccess);
        EXPECT_EQ(AclText(path, ACL_TYPE_DEFAULT), "");

        KJFileHeader h = MakeHeader(0100644, 4, 1000);
        factory.name(path + "/inside");
        FsRestoreFile file(&h, &factory);
        ASSERT_EQ(file.openObject(), 1);
        ASSERT_EQ(file.writeData(const_cast<char*>("data"), 4), 1);
        ASSERT_EQ(file.closeObject(), 1);
        // Had the default ACL been on the directory already, the kernel would have passed its
        // entry for user 1003 on to this new file.
        EXPECT_EQ(AclText(path + "/inside", ACL_TYPE_ACCESS), "user::rw-,group::r--,other::r--");

        if (c.meanwhile)
            c.meanwhile(path);
        session.ApplyDirectoryDefaultAcls();
        EXPECT_EQ(AclText(path, ACL_TYPE_DEFAULT), c.set ? dirDefault : "");
        EXPECT_EQ(AclText(outside, ACL_TYPE_DEFAULT), "");
        if (c.meanwhile) {
            // The directory that was moved away gets nothing either, although it is the one that
            // was restored.
            EXPECT_EQ(AclText(path + ".old", ACL_TYPE_DEFAULT), "");
        }
    }
}
