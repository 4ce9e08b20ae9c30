// The restore object each file header gets, and the raw-device and link rules.
#include "factory/FactoryTestSupport.h"

#include "common/YbError.h"
#include "control/FqnRestoreUNIX.h"
#include "objects/FsRestoreDirectory.h"
#include "objects/FsRestoreFile.h"
#include "objects/FsRestoreSpecial.h"
#include "objects/FsRestoreSymlink.h"
#include "objects/FsRestoreUnixCacheFile.h"
#include "objects/FsRestoreValidateOnlyObject.h"
#include "objects/ProxyClientRestoreWrapper.h"
#include "objects/ProxyRestoreFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

using namespace fsrtest;

namespace {

// The job id under which the task options are stored, the session is made and the factory reads
// its options. All three must use the same id, or the validate-only option set for a case would
// not reach its factory.
constexpr long long kJob = 9303;

// None covers two results of KindOf: no object at all, and an object of a class that KindOf does
// not test for.
enum class Kind { None, SkipValidate, ValidateOnly, File, Directory, CacheDirectory, Symlink, Special, CacheFile, Proxy,
                  ClientRecords };

const char* KindName(Kind k)
{
    switch (k) {
    case Kind::None: return "none";
    case Kind::SkipValidate: return "skip-validate";
    case Kind::ValidateOnly: return "validate-only";
    case Kind::File: return "file";
    case Kind::Directory: return "directory";
    case Kind::CacheDirectory: return "cache directory";
    case Kind::Symlink: return "symlink";
    case Kind::Special: return "special";
    case Kind::CacheFile: return "cache file";
    case Kind::Proxy: return "proxy item";
    case Kind::ClientRecords: return "client-file record wrapper";
    }
    return "?";
}

// A dynamic_cast to a base class also succeeds on objects of classes derived from it, so the first
// match wins and the order matters. Test a new class above any class it derives from, or its
// objects are reported as the base's kind.
Kind KindOf(FsRestoreObject* o)
{
    if (o == nullptr)
        return Kind::None;
    if (dynamic_cast<FsRestoreSkipValidateObject*>(o))
        return Kind::SkipValidate;
    if (dynamic_cast<FsRestoreValidateOnlyObject*>(o))
        return Kind::ValidateOnly;
    if (dynamic_cast<ProxyClientRestoreWrapper*>(o))
        return Kind::ClientRecords;
    if (dynamic_cast<ProxyRestoreFile*>(o))
        return Kind::Proxy;
    if (dynamic_cast<FsRestoreUnixCacheFile*>(o))
        return Kind::CacheFile;
    if (dynamic_cast<FsRestoreUnixCacheDirectory*>(o))
        return Kind::CacheDirectory;
    if (dynamic_cast<FsRestoreDirectory*>(o))
        return Kind::Directory;
    if (dynamic_cast<FsRestoreFile*>(o))
        return Kind::File;
    if (dynamic_cast<FsRestoreSymlink*>(o))
        return Kind::Symlink;
    if (dynamic_cast<FsRestoreSpecial*>(o))
        return Kind::Special;
    return Kind::None;
}

// One row: the item's header, the job's settings, then the expected outcome. The rows use
// designated initializers, which must follow the order of declaration, so a new field has to be
// placed where the rows that set it can still name it in order.
struct KindCase {
    const char* label;
    uint32_t mode;
    uint32_t clientOS = 29;
    uint32_t flags = 0;
    uint64_t platformFlags = 0;
    uint64_t options = 0;
    bool validateOnly = false;
    bool cacheDb = false;
    bool solr = false;
    bool proxy = false;
    int rawDevData = 0;
    // Handed to the session in every case, but the resulting hole size is compared only when this
    // is above 0.
    int minHole = -1;
    // expected
    Kind kind = Kind::None;
    // Code of the ClExceptError expected from createRestoreObject; 0 means that it must return
    // without throwing.
    int thrown = 0;
    // Code expected to be left on the factory when nothing is thrown. It is compared only if
    // `thrown` is 0, so a row that sets both would not have this one checked.
    unsigned long errCode = 0;
    int holesAfter = -1; // -1: unchanged from the 7 set before
};

// The modes are octal st_mode values: type bits above, permissions in the low digits. 0100644 is a
// regular file with 0644, 060600 a block device with 0600, 010644 a FIFO with 0644, and 0160000
// matches no file type. The extent flag shows how one header can end three ways: skipped when only
// validating, a plain file when the long-path flag is also set, and otherwise no object with error
// 0x1700003e.
std::vector<KindCase> KindCases()
{
    const uint64_t OOP = FSR_OPT_OUT_OF_PLACE;
    return {
        {.label = "validate only: container item", .mode = 0100644, .flags = KJ_FLAG_CONTAINER,
         .validateOnly = true, .kind = Kind::SkipValidate},
        {.label = "validate only: extent item", .mode = 0100644, .flags = KJ_FLAG_EXTENT, .validateOnly = true,
         .kind = Kind::SkipValidate},
        {.label = "validate only: regular file", .mode = 0100644, .validateOnly = true, .kind = Kind::ValidateOnly},
        {.label = "regular file", .mode = 0100644, .kind = Kind::File},
        {.label = "regular file with hole threshold", .mode = 0100644, .minHole = 4096, .kind = Kind::File,
         .holesAfter = 1},
        {.label = "directory", .mode = 040755, .kind = Kind::Directory},
        {.label = "cache database directory", .mode = 040755, .cacheDb = true, .kind = Kind::CacheDirectory},
        {.label = "symbolic link", .mode = 0120777, .kind = Kind::Symlink},
        {.label = "socket leaves holes alone", .mode = 0140755, .kind = Kind::Special},
        {.label = "FIFO leaves holes alone", .mode = 010644, .kind = Kind::Special},
        {.label = "block device in place turns holes off", .mode = 060600, .kind = Kind::Special, .holesAfter = 0},
        {.label = "character device out of place, no raw data", .mode = 020600, .options = OOP,
         .kind = Kind::Special, .holesAfter = 0},
        {.label = "IBM i item without a type is a file", .mode = 0, .clientOS = 118, .kind = Kind::File},
        {.label = "OpenVMS item with flag 0x8 is not wrapped", .mode = 0100644, .clientOS = 49,
         .platformFlags = 0x8, .kind = Kind::File},
        {.label = "extent item with a long path skips its container", .mode = 0100644,
         .flags = KJ_FLAG_EXTENT | KJ_FLAG_LONG_PATH, .kind = Kind::File},
        {.label = "extent item without its container", .mode = 0100644, .flags = KJ_FLAG_EXTENT,
         .errCode = 0x1700003e},
        {.label = "invalid file type", .mode = 0160000, .thrown = 0x1700000f},
        {.label = "Oracle item whose name does not decode", .mode = 0100644, .platformFlags = KJ_PF_ORACLE_ITEM,
         .thrown = 0x1700002e},
        {.label = "Windows-source file", .mode = 0100644, .clientOS = 200, .kind = Kind::File},
        {.label = "cache database file", .mode = 0100644, .cacheDb = true, .kind = Kind::CacheFile},
        {.label = "search-index file without the job's index database", .mode = 0100644, .solr = true,
         .errCode = 0x1700002d},
        // No proxy channel exists on this client: the item fails as it starts.
        {.label = "proxy restore of a file", .mode = 0100644, .proxy = true, .kind = Kind::Proxy,
         .errCode = 0x17000017},
        {.label = "proxy restore of a FIFO", .mode = 010644, .proxy = true, .thrown = 0x1700000f},
        {.label = "OpenVMS item needing the wrapper", .mode = 0100644, .clientOS = 49, .kind = Kind::ClientRecords},
        {.label = "raw device data without a device", .mode = 060600, .options = OOP, .rawDevData = 1,
         .thrown = 0x1700002d},
    };
}

}  // namespace

TEST(FactoryObjectKinds, KindByHeaderAndJob)
{
    for (const KindCase& k : KindCases()) {
        SCOPED_TRACE(k.label);
        // Environment, destination, session and factory are new for each case, so only static
        // settings, such as those for holes, carry over from one case to the next.
        TestEnvironment env;
        TempDir dest;
        env.taskOptions(kJob, {{"options", {{"0x3fff6c45", k.validateOnly}}}});
        auto session = MakeSession(kJob, 29, dest.path(), k.options, 1);
        FqnRestore::FactoryModesForTesting modes;
        modes.cacheDb = k.cacheDb;
        modes.solr = k.solr;
        session->SetFactoryModesForTesting(modes);
        FsrFactorySessionAccess::setProxyMode(*session, k.proxy);
        FsrFactorySessionAccess::setRawDevData(*session, k.rawDevData);
        FsrFactorySessionAccess::setMinHoleSize(*session, k.minHole);
        // The strip-levels option is added for the factory alone; the session keeps the options of
        // the row.
        auto f = MakeFactory({{"/", 0}}, dest.path(), k.options | FSR_OPT_STRIP_LEVELS, session.get());
        f->InitializeJobOptions(kJob);
        // Stops here if the option did not arrive, as the validate-only rows would otherwise go
        // through the ordinary path and fail for a misleading reason.
        ASSERT_EQ(f->getValidateOnlyOption(), k.validateOnly);

        // 7 is neither 0 nor 1, the values the factory is expected to set, so finding 7 afterwards
        // proves that the setting was left alone.
        FsRestoreUnixObject::createHoles(7);
        KJFileHeader h = MakeItem("/a/item", k.mode, k.clientOS);
        h.h_flags = k.flags;
        h.h_platform_flags = k.platformFlags;
        // Read before the call because the check below is on the difference, not on the total.
        const uint64_t extentsBefore = session->getUnix()->GetTotalProcExtents();
        // Declared after the session and the factory, so it is destroyed before them.
        std::unique_ptr<FsRestoreObject> object;
        int thrown = 0;
        try {
            // The second argument, 3, comes back as the suffix of the file name checked below:
            // "/a/item" becomes "/a/item,3".
            object.reset(f->createRestoreObject(&h, 3));
        } catch (const ClExceptError& e) {
            thrown = e.getErrCode();
        }
        EXPECT_EQ(thrown, k.thrown) << std::hex << "got 0x" << thrown;
        EXPECT_EQ(KindOf(object.get()), k.kind) << KindName(KindOf(object.get())) << " instead of "
                                                 << KindName(k.kind);
        if (k.thrown == 0) {
            EXPECT_EQ(f->getErrCode(), k.errCode);
        }
        // An extent without its container gives no object but must still be counted as processed,
        // exactly once.
        if (k.errCode == 0x1700003e) {
            EXPECT_EQ(session->getUnix()->GetTotalProcExtents(), extentsBefore + 1);
        }
        // A row without holesAfter expects the 7 set above; the row with a 4096 threshold expects
        // 1, and the block device row 0.
        EXPECT_EQ(FsRestoreUnixObject::getCreateHoles(), k.holesAfter == -1 ? 7 : k.holesAfter);
        if (k.minHole > 0) {
            EXPECT_EQ(FsRestoreUnixObject::getMinHoleSize(), k.minHole);
        }
        // Rows that give no object, or one that only validates, have no destination name to
        // compare. For the others the name starts with the destination directory only when the job
        // is out of place. The failed proxy file is included: it has an object and a name despite
        // its error code.
        if (k.kind != Kind::None && k.kind != Kind::SkipValidate && k.kind != Kind::ValidateOnly) {
            EXPECT_EQ(f->getFilename(), (k.options & FSR_OPT_OUT_OF_PLACE ? dest.path() : "") + "/a/item,3");
        }
        EXPECT_EQ(f->getOpenSpecialFileFlag(), 0);
    }
    // The setting is static and outlives this test, so it is put back to 0 for tests that run
    // later in the same process.
    FsRestoreUnixObject::createHoles(0);
}

// Database raw devices restored out of place: the walk follows links that
// stood before the job from the destination to the device node.
class FactoryRawDevice : public ::testing::Test {
protected:
    // Skipping in SetUp keeps the test body from running, so the tests may rely on /dev/null being
    // a character device.
    void SetUp() override
    {
        struct stat st;
        if (stat("/dev/null", &st) != 0 || !S_ISCHR(st.st_mode))
            GTEST_SKIP() << "no /dev/null character device";
        nullRdev = st.st_rdev;
    }

    // Builds the factory after the tree is made, as a job starts after the
    // system's links stand.
    std::unique_ptr<FsRestoreUnixObjectsFactory> factory(const TempDir& root, bool asFile = false)
    {
        // Puts a clear gap between the times of the links just made and the start of the job, so
        // that they count as standing before it.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const uint64_t options = FSR_OPT_OUT_OF_PLACE | FSR_OPT_STRIP_LEVELS;
        // The fixture owns the session because the factory gets only a plain pointer to it.
        // Calling this again replaces the session, so an earlier factory must be gone by then; in
        // the loops below each one ends with its iteration.
        session = MakeSession(kJob, 29, root.path(), options, 1);
        // 1 asks for the data to go to a device, 2 for it to go to a regular file;
        // m_rawDeviceAsFile is set to agree with it.
        FsrFactorySessionAccess::setRawDevData(*session, asFile ? 2 : 1);
        session->m_rawDeviceAsFile = asFile ? 1 : 0;
        return MakeFactory({{"/", 0}}, root.path(), options, session.get());
    }

    // Turns a thrown error into a return value. 0 means only that nothing was thrown, so callers
    // check the object as well. The header is passed by reference because the factory rewrites its
    // mode or device number, which the tests read afterwards.
    int create(FsRestoreUnixObjectsFactory& f, KJFileHeader& h, std::unique_ptr<FsRestoreObject>& out)
    {
        try {
            out.reset(f.createRestoreObject(&h, 0));
        } catch (const ClExceptError& e) {
            return e.getErrCode();
        }
        return 0;
    }

    TestEnvironment env;
    TempDir dest;
    std::unique_ptr<FqnRestore> session;
    dev_t nullRdev = 0;
};

TEST_F(FactoryRawDevice, LinkChainAtTheDestinationLeadsToTheDevice)
{
    ASSERT_EQ(symlink("/dev/null", dest.sub("hop").c_str()), 0);
    // A relative target is resolved from the link's own directory, so the walk goes from disk to
    // hop beside it and then to /dev/null.
    ASSERT_EQ(symlink("hop", dest.sub("disk").c_str()), 0);
    auto f = factory(dest);
    KJFileHeader h = MakeItem("/disk", 060600);
    std::unique_ptr<FsRestoreObject> object;
    ASSERT_EQ(create(*f, h, object), 0);
    EXPECT_EQ(KindOf(object.get()), Kind::Special);
    // The name is that of the device at the end of the chain, not of the link the item was
    // addressed to.
    EXPECT_EQ(f->getFilename(), "/dev/null");
    // MakeItem was given no device number, so this value must have come from the device found on
    // this machine.
    EXPECT_EQ(h.h_rdev, static_cast<uint32_t>(nullRdev));
    EXPECT_EQ(session->m_rawDeviceFound, 1);
}

// The walk climbs from the destination towards "/" over missing levels,
// directories and files, and follows the links that stood before the job.
TEST_F(FactoryRawDevice, WalkFindsTheDeviceAtOrAboveTheDestination)
{
    // In the first case up/disk is missing, so the walk climbs to up and follows it to /dev/null.
    // In the second, /dev/null/part cannot exist below a device, so it climbs to /dev/null. In the
    // third, ../dev is taken from sub and leads to the link dev. In the last, node/a/b and node/a
    // are missing, which leaves node, made with the numbers 1 and 3 that Linux gives /dev/null.
    struct Case {
        const char* label;
        void (*prepare)(const TempDir& d);
        const char* item;
        const char* device; // "" for /dev/null, else below the destination
        bool needsRoot;
    } cases[] = {
        {"a link above a missing level",
         [](const TempDir& d) { (void)symlink("/dev/null", d.sub("up").c_str()); }, "/up/disk", "", false},
        {"a link to a missing name below the device",
         [](const TempDir& d) { (void)symlink("/dev/null/part", d.sub("disk").c_str()); }, "/disk", "", false},
        {"a relative link climbing to a link",
         [](const TempDir& d) {
             (void)mkdir(d.sub("sub").c_str(), 0755);
             (void)symlink("/dev/null", d.sub("dev").c_str());
             (void)symlink("../dev", d.sub("sub/disk").c_str());
         },
         "/sub/disk", "", false},
        {"a device node above two missing levels",
         [](const TempDir& d) { (void)mknod(d.sub("node").c_str(), S_IFCHR | 0600, makedev(1, 3)); },
         "/node/a/b", "node", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        if (k.needsRoot && !IsRoot())
            continue; // making a device node needs root
        TempDir root;
        k.prepare(root);
        // Must come after prepare: links made later would count as the job's own and be refused.
        auto f = factory(root);
        KJFileHeader h = MakeItem(k.item, 060600);
        std::unique_ptr<FsRestoreObject> object;
        ASSERT_EQ(create(*f, h, object), 0);
        EXPECT_EQ(KindOf(object.get()), Kind::Special);
        const std::string device = *k.device ? root.sub(k.device) : "/dev/null";
        EXPECT_EQ(f->getFilename(), device);
        struct stat st;
        // The expected number is read from the device itself, since the last case uses a node of
        // its own instead of /dev/null.
        ASSERT_EQ(stat(device.c_str(), &st), 0);
        EXPECT_EQ(h.h_rdev, static_cast<uint32_t>(st.st_rdev));
        EXPECT_EQ(session->m_rawDeviceFound, 1);
    }
}

TEST_F(FactoryRawDevice, RefusedDestinations)
{
    struct Case {
        const char* label;
        void (*prepare)(const TempDir& d);
        // Made after the job started: "link" is a link at the item's name
        // to /dev/null, "dir" a link in the item's path to /dev.
        const char* afterStart;
        const char* item;
    } cases[] = {
        {"nothing at the destination", [](const TempDir&) {}, "", "/disk"},
        {"a circular chain of links",
         [](const TempDir& d) {
             (void)symlink("b", d.sub("a").c_str());
             (void)symlink("a", d.sub("b").c_str());
             (void)symlink("a", d.sub("disk").c_str());
         },
         "", "/disk"},
        {"a link this job made is not followed", [](const TempDir&) {}, "link", "/disk"},
        {"a link this job made above a missing level is not followed", [](const TempDir&) {}, "link", "/disk/a/b"},
        {"a device reached through a link this job made is not written", [](const TempDir&) {}, "dir",
         "/disk/null"},
    };
    // The circular case also checks that the walk ends: disk leads to a, a to b, and b back to a.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        TempDir root;
        k.prepare(root);
        auto f = factory(root);
        if (*k.afterStart) {
            // The second wait makes the link clearly newer than the job, the reverse of the wait
            // inside factory().
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            const bool dir = std::string(k.afterStart) == "dir";
            // The link is named disk in both variants. With "dir" it points to /dev, so the item
            // /disk/null would reach the real /dev/null through it.
            ASSERT_EQ(symlink(dir ? "/dev" : "/dev/null", root.sub("disk").c_str()), 0);
        }
        KJFileHeader h = MakeItem(k.item, 060600);
        std::unique_ptr<FsRestoreObject> object;
        // The same code as in the table row for raw device data without a device: every refusal
        // here is thrown and leaves neither an object nor the found flag.
        EXPECT_EQ(create(*f, h, object), 0x1700002d);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(session->m_rawDeviceFound, 0);
    }
}

TEST_F(FactoryRawDevice, AsFileModeWritesARegularFile)
{
    // Nothing stands at /disk, which in device mode is refused; as a file the item needs no
    // device.
    auto f = factory(dest, true);
    KJFileHeader h = MakeItem("/disk", 060600);
    std::unique_ptr<FsRestoreObject> object;
    ASSERT_EQ(create(*f, h, object), 0);
    EXPECT_EQ(KindOf(object.get()), Kind::File);
    // 0xF000 masks the type bits and 0x8000 is the regular-file type, octal 0100000. The header
    // goes from 060600 to 0100600, so the type changes and the permissions stay.
    EXPECT_EQ(h.h_mode & 0xF000, 0x8000u);
    EXPECT_EQ(h.h_mode & 07777, 0600u);
}

TEST_F(FactoryRawDevice, LinkBelowAProbedDirectoryLink)
{
    // A link that stood before the job leads to a writable directory: the
    // probe file is made and removed, an existing one is left alone, and
    // the link item keeps its out-of-place name.
    TempDir target;
    // Takes the probe's own file name beforehand, so a probe that overwrote or removed an existing
    // file would lose the content checked at the end.
    std::ofstream(target.sub(".tempfile0")) << "keep";
    ASSERT_EQ(symlink(target.path().c_str(), dest.sub("dir").c_str()), 0);
    auto f = factory(dest);
    KJFileHeader h = MakeItem("/dir/l", 0120777);
    std::unique_ptr<FsRestoreObject> object;
    ASSERT_EQ(create(*f, h, object), 0);
    EXPECT_EQ(KindOf(object.get()), Kind::Symlink);
    // Unlike a raw device, a link item is not renamed to the place the directory link leads to.
    EXPECT_EQ(f->getFilename(), dest.path() + "/dir/l");
    std::ifstream in(target.sub(".tempfile0"));
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
}

TEST_F(FactoryRawDevice, LinkBelowADanglingLinkStaysInTheDestination)
{
    // The probe fails: the item would go to its archive path, which lies
    // outside this destination.
    ASSERT_EQ(symlink(dest.sub("nowhere/at/all").c_str(), dest.sub("dangling").c_str()), 0);
    auto f = factory(dest);
    KJFileHeader h = MakeItem("/dangling/l", 0120777);
    std::unique_ptr<FsRestoreObject> object;
    // The item must fail with an error, not be created at /dangling/l on the machine itself.
    EXPECT_EQ(create(*f, h, object), 0x1700002e);
    EXPECT_EQ(object, nullptr);
}
