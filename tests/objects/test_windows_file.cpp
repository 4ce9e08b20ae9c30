// Regular files backed up on Windows, through the real factory: the object
// it builds for a Windows client id, fed with data buffers cut as the
// stream builder cuts them, restores the data stream, collects the stub
// stream the session's source stub type chooses, writes sparse blocks at
// their offsets and fails an item whose data ends inside a stream.
#include "common/YbError.h"
#include "control/FqnRestoreUNIX.h"
#include "factory/FactoryTestSupport.h"
#include "harness/FileProbes.h"
#include "harness/StreamBuilder.h"
#include "harness/WinStreamBytes.h"
#include "objects/FsRestoreWindowsFile.h"
#include "platform/volumes/KJHSM.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using namespace fsrtest;

namespace {

constexpr long long kJob = 9420;
constexpr uint32_t kWindowsOs = 2;

std::string readAll(const std::string& path)
{
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY);
    char buf[65536];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    if (fd >= 0)
        ::close(fd);
    return out;
}

// What the HSM layer of one test was asked to do.
struct HsmSeen {
    bool transparent = false;
    std::vector<unsigned char> reparse;
    int reparseWrites = 0;
};

class RecordingHsm : public KJHSMLowLevelDriverless {
public:
    explicit RecordingHsm(HsmSeen& seen) : m_seen(seen) {}
    int isDirReady(const std::string&) override { return m_seen.transparent ? 1 : 0; }
    int isStub(const std::string&) override { return m_seen.transparent ? 1 : 0; }
    // The layer creates the file it opens.
    int openFileTrans(const std::string& path, int flags, int mode) override
    {
        const int fd = ::open(path.c_str(), flags, mode);
        if (fd < 0)
            return -1;
        ::close(fd);
        return 0;
    }
    long long writeFileTrans(const void*, long long length, int) override { return length; }
    int completeFileTrans(const std::string&, bool, const std::vector<uint64_t>&) override { return 0; }
    int writeReparseData(const std::string&, const void* data, size_t length) override
    {
        ++m_seen.reparseWrites;
        m_seen.reparse.assign(static_cast<const unsigned char*>(data),
                              static_cast<const unsigned char*>(data) + length);
        return 0;
    }
    int setAMCTime(const std::string&, uint64_t, uint64_t, uint64_t) override { return 0; }

private:
    HsmSeen& m_seen;
};

class WindowsFileObject : public ::testing::Test {
protected:
    void SetUp() override
    {
        FsRestoreUnixObject::ResetProcessStateForTesting();
        KJHSMLowLevelCtx::setProvider([this](const std::string&) { return new RecordingHsm(hsm); });
        // Not a Unix file-system job: its stubs need no stub-capable destination.
        session = MakeSession(kJob, 0, dest.path(), FSR_OPT_OUT_OF_PLACE, 1);
        factory = MakeFactory({{"/", 0}}, dest.path(), FSR_OPT_OUT_OF_PLACE | FSR_OPT_STRIP_LEVELS, session.get());
    }
    void TearDown() override
    {
        KJHSMLowLevelCtx::setProvider(nullptr);
        FsRestoreUnixObject::ResetProcessStateForTesting();
    }

    // The object the factory builds for a Windows item of that name.
    std::unique_ptr<FsRestoreObject> create(const std::string& name, uint64_t size, uint32_t flags = 0,
                                            uint32_t attributes = 0)
    {
        ItemAttrs a;
        a.clientOSId = kWindowsOs;
        a.uid = 4321;
        a.gid = 8765;
        a.mode = 0100644;
        a.flags = flags;
        a.dev = attributes;
        header = MakeHeader(name, size, a);
        factory->setErrCode(0);
        std::unique_ptr<FsRestoreObject> object(factory->createRestoreObject(&header, 0));
        EXPECT_NE(dynamic_cast<FsRestoreWindowsFile*>(object.get()), nullptr) << "not a Windows-source object";
        return object;
    }

    // Feeds the bytes in data buffers of `chunk` bytes; the first refusal ends it.
    static int feed(FsRestoreObject& object, const std::string& bytes, size_t chunk)
    {
        StreamBuilder b;
        b.data(bytes, chunk);
        for (const PipelineBufferBytes& buf : b.buffers()) {
            if (object.writeData(const_cast<unsigned char*>(buf.payload()), static_cast<int>(buf.payloadLength())) !=
                1)
                return 0;
        }
        return 1;
    }

    void setSourceStubType(int type)
    {
        session->getUnix()->GetSourceStubType();  // settles the job's own reading first
        session->getUnix()->SetSourceStubType(type);
    }

    TestEnvironment env;
    TempDir dest;
    std::unique_ptr<FqnRestore> session;
    std::unique_ptr<FsRestoreUnixObjectsFactory> factory;
    KJFileHeader header;
    HsmSeen hsm;
};

TEST_F(WindowsFileObject, DataStreamIsRestoredOwnedByRootWithFixedMode)
{
    struct Case {
        const char* label;
        bool workstation;
        mode_t mode;
    };
    const std::string data = RandomBytes(200000, 5);
    const std::string run = WinStream(3, std::string(20, 's')) + WinStream(4, "ads", std::string("n\0a\0m\0e\0", 8)) +
                            WinStream(1, data) + WinStream(7, "objectid");
    int n = 0;
    for (const Case& c : {Case{"server", false, 0700}, Case{"personal workstation", true, 0755}}) {
        SCOPED_TRACE(c.label);
        FsrFactorySessionAccess::setPersonalWorkstation(*session, c.workstation);
        const std::string name = "/w/file" + std::to_string(n++);
        auto object = create(name, data.size());
        ASSERT_EQ(object->openObject(), 1);
        ASSERT_EQ(feed(*object, run, 65536 + 7), 1);
        ASSERT_EQ(object->closeObject(), 1);
        EXPECT_EQ(factory->getErrCode(), 0u);
        const std::string path = dest.path() + name;
        EXPECT_TRUE(readAll(path) == data);
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | c.mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
    }
}

// Directories of a Windows source get the fixed owner and mode too: no
// write permission for anyone but root, on a personal workstation as well.
TEST_F(WindowsFileObject, DirectoriesGetTheSameFixedMode)
{
    int n = 0;
    for (bool workstation : {false, true}) {
        SCOPED_TRACE(workstation ? "personal workstation" : "server");
        FsrFactorySessionAccess::setPersonalWorkstation(*session, workstation);
        ItemAttrs a;
        a.clientOSId = kWindowsOs;
        a.uid = 4321;
        a.mode = 040777;
        const std::string name = "/dir" + std::to_string(n++);
        header = MakeHeader(name, 0, a);
        std::unique_ptr<FsRestoreObject> object(factory->createRestoreObject(&header, 0));
        ASSERT_NE(object, nullptr);
        ASSERT_EQ(object->openObject(), 1);
        ASSERT_EQ(object->closeObject(), 1);
        struct stat st;
        ASSERT_EQ(::stat((dest.path() + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFDIR | (workstation ? 0755 : 0700)));
        EXPECT_EQ(st.st_uid, 0u);
    }
}

// A raw device's contents restored into a regular file come from the
// device's backup streams as well.
TEST_F(WindowsFileObject, RawDeviceContentsAsAFileAreReadAsStreams)
{
    FsrFactorySessionAccess::setRawDevData(*session, 2);
    session->m_rawDeviceAsFile = 1;
    ItemAttrs a;
    a.clientOSId = kWindowsOs;
    a.mode = 060600;
    header = MakeHeader("/dev/disk0", 6, a);
    std::unique_ptr<FsRestoreObject> object(factory->createRestoreObject(&header, 0));
    ASSERT_NE(dynamic_cast<FsRestoreWindowsFile*>(object.get()), nullptr);
    ASSERT_EQ(object->openObject(), 1);
    ASSERT_EQ(feed(*object, WinStream(3, "sec") + WinStream(1, "device"), 7), 1);
    ASSERT_EQ(object->closeObject(), 1);
    EXPECT_EQ(readAll(dest.path() + "/dev/disk0"), "device");
    struct stat st;
    ASSERT_EQ(::lstat((dest.path() + "/dev/disk0").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The stub stream follows the session's source stub type and the header's
// reparse-point attribute; the type the item implies is left in the session.
TEST_F(WindowsFileObject, StubsCollectTheStreamTheirTypeNames)
{
    struct Case {
        const char* label;
        int sourceType;
        uint32_t attributes;
        std::string run;
        std::string stub;      // expected start of the reparse data written
        std::string fileData;  // what the file holds
        int typeAfter;
    };
    const std::string sparse = WinStream(1, "") + WinStream(9, LittleEndian(0, 8) + "SPARSESTUB");
    const std::vector<Case> cases = {
        {"reparse point", 1, 0x400, WinStream(8, "REPARSE") + WinStream(1, "file bytes"), "REPARSE", "file bytes", 1},
        {"no reparse point: the data stream", 1, 0, WinStream(3, "sec") + WinStream(1, "DATASTUB"), "DATASTUB", "", 2},
        {"type 2 with reparse point", 2, 0x400, WinStream(8, "RP2") + WinStream(1, "xy"), "RP2", "xy", 1},
        {"empty data stream: the sparse block", 2, 0, sparse, "SPARSESTUB", "", 2},
        {"type 3: the data stream, type kept", 3, 0x400, WinStream(1, "T3"), "T3", "", 3},
        {"type 4: the data stream, type kept", 4, 0, WinStream(1, "T4"), "T4", "", 4},
        // Reparse data is stub data whatever the type; the data is the file's.
        {"other type: no stub stream", 6, 0, WinStream(8, "RPDATA") + WinStream(1, "plain"), "RPDATA", "plain", 6},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (size_t chunk : {size_t{1}, size_t{65536}}) {
            SCOPED_TRACE(std::string(c.label) + ", buffers of " + std::to_string(chunk));
            setSourceStubType(c.sourceType);
            hsm = HsmSeen();
            const std::string name = "/stub/s" + std::to_string(n++);
            auto object = create(name, 5000, 0x4, c.attributes);
            ASSERT_EQ(object->openObject(), 1);
            ASSERT_EQ(feed(*object, c.run, chunk), 1);
            ASSERT_EQ(object->closeObject(), 1) << std::hex << factory->getErrCode();
            EXPECT_EQ(session->getUnix()->GetSourceStubType(), c.typeAfter);
            ASSERT_EQ(hsm.reparseWrites, 1);
            ASSERT_EQ(hsm.reparse.size(), 1024u);
            EXPECT_EQ(std::string(hsm.reparse.begin(), hsm.reparse.begin() + static_cast<long>(c.stub.size())), c.stub);
            EXPECT_EQ(hsm.reparse[c.stub.size()], 0) << "more than the stub stream was collected";
            EXPECT_EQ(readAll(dest.path() + name), c.fileData);
        }
    }
}

// Opened through the HSM layer there is no descriptor: data to write fails
// the item instead of vanishing.
TEST_F(WindowsFileObject, NoHandleFailsTheItemWithData)
{
    hsm.transparent = true;
    auto object = create("/hsm/managed", 10);
    ASSERT_EQ(object->openObject(), 1);
    EXPECT_EQ(object->writeData(const_cast<char*>(WinStream(3, "sec").data()), 23), 1);
    const std::string data = WinStream(1, "0123456789");
    EXPECT_EQ(object->writeData(const_cast<char*>(data.data()), static_cast<int>(data.size())), 0);
    EXPECT_EQ(factory->getErrCode(), 0x17000012u);
    object->closeObject();
    EXPECT_EQ(factory->getErrCode(), 0x17000012u);
}

// Data that ends with a payload, a header or a name still to come is a
// short file: the item fails with a write error.
TEST_F(WindowsFileObject, DataEndingInsideAStreamFailsTheItem)
{
    struct Case {
        const char* label;
        std::string bytes;
        unsigned long code;
    };
    const std::string named = WinStream(4, "p", "namename");
    const std::vector<Case> cases = {
        {"whole", WinStream(3, "s") + WinStream(1, "abc"), 0},
        {"payload pending", WinStream(1, "abc", "", 10), 0x17000012},
        {"header cut", WinStream(1, "abc") + WinStream(1, "x").substr(0, 11), 0x17000012},
        {"name cut", named.substr(0, 24), 0x17000012},
        {"bad id", WinStream(10, "abc"), 0x17000012},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto object = create("/short/f" + std::to_string(n++), 3);
        ASSERT_EQ(object->openObject(), 1);
        const int fed = feed(*object, c.bytes, 5);
        const int closed = object->closeObject();
        EXPECT_EQ(fed == 1 && closed == 1, c.code == 0);
        EXPECT_EQ(factory->getErrCode(), c.code) << std::hex << factory->getErrCode();
    }
}

// The stream handlers go on handing over buffers after a refused one: none
// of them is taken as a fresh stream.
TEST_F(WindowsFileObject, NothingIsWrittenAfterARefusedBuffer)
{
    auto object = create("/after/f", 4);
    ASSERT_EQ(object->openObject(), 1);
    const std::string bad = WinStream(10, "xyz");
    const std::string late = WinStream(1, "LATE");
    EXPECT_EQ(object->writeData(const_cast<char*>(bad.data()), static_cast<int>(bad.size())), 0);
    EXPECT_EQ(object->writeData(const_cast<char*>(late.data()), static_cast<int>(late.size())), 0);
    EXPECT_EQ(object->closeObject(), 0);
    EXPECT_EQ(factory->getErrCode(), 0x17000012u);
    EXPECT_EQ(readAll(dest.path() + "/after/f"), "");
}

TEST_F(WindowsFileObject, SparseBlocksLandAtTheirOffsetsWithHolesBetween)
{
    const uint64_t size = 4 * 1024 * 1024;
    const std::string a = RandomBytes(8192, 1);
    const std::string b = RandomBytes(4096, 2);
    const std::string run = WinStream(3, "sec") + WinStream(1, "") + WinStream(9, LittleEndian(1024 * 1024, 8) + a) +
                            WinStream(9, LittleEndian(3 * 1024 * 1024, 8) + b) + WinStream(9, LittleEndian(size, 8));
    for (size_t chunk : {size_t{3}, size_t{65536}}) {
        SCOPED_TRACE(chunk);
        const std::string name = "/sparse/f" + std::to_string(chunk);
        auto object = create(name, size);
        ASSERT_EQ(object->openObject(), 1);
        ASSERT_EQ(feed(*object, run, chunk), 1);
        ASSERT_EQ(object->closeObject(), 1) << std::hex << factory->getErrCode();
        const std::string path = dest.path() + name;
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
        const std::string on = readAll(path);
        EXPECT_TRUE(on.substr(1024 * 1024, a.size()) == a);
        EXPECT_TRUE(on.substr(3 * 1024 * 1024, b.size()) == b);
        EXPECT_EQ(on.find_first_not_of('\0'), size_t{1024 * 1024});
        const std::vector<std::pair<uint64_t, uint64_t>> expected = {
            {1024 * 1024, 1024 * 1024 + a.size()}, {3 * 1024 * 1024, 3 * 1024 * 1024 + b.size()}};
        EXPECT_EQ(DataRanges(path), expected);
    }
}

// A sparse block reaching past the recorded size fails the item; the file
// never grows past that size.
TEST_F(WindowsFileObject, SparseBlockPastTheRecordedSizeFailsTheItem)
{
    auto object = create("/sparse/huge", 4096);
    ASSERT_EQ(object->openObject(), 1);
    const std::string run = WinStream(1, "") + WinStream(9, LittleEndian(1ULL << 40, 8) + "x");
    EXPECT_EQ(feed(*object, run, 65536), 0);
    object->closeObject();
    EXPECT_EQ(factory->getErrCode(), 0x17000012u);
    // A new file that failed never took its name, nor grew past the size.
    struct stat st;
    EXPECT_NE(::stat((dest.path() + "/sparse/huge").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
