// HSM branches of the regular-file object, reached through the HSM layer's
// provider hook.
#include "control/FqnRestoreUNIX.h"
#include "harness/ClientDirectory.h"
#include "objects/FsRestoreFile.h"
#include "objects/ObjectsTestSupport.h"
#include "platform/volumes/KJHSM.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

namespace {

using fsrtest::LStat;
using fsrtest::MakeHeader;
using fsrtest::TestFactory;

// What the fake HSM objects of one test saw.
struct HsmLog {
    // Input rather than record: a test sets this before opening its object, while the other fields
    // are filled in by the fake.
    bool transparentDir = false;
    std::string written;
    // Offsets in call order, kept as passed, so negative ones show up too.
    std::vector<long long> seeks;
    std::vector<unsigned char> reparse;
    std::string reparsePath;
    int amcCalls = 0;
    int completions = 0;
};

// Stands in for the HSM layer's low-level object. It stores only a reference to the log, so what
// it saw can still be checked once the object itself is gone; the log must therefore outlive it.
class FakeHsmObject : public KJHSMLowLevelDriverless {
public:
    explicit FakeHsmObject(HsmLog& log) : m_log(log) {}
    // This and isStub() read the flag at call time, so a test can still switch it after SetUp()
    // has installed the provider.
    int isDirReady(const std::string&) override { return m_log.transparentDir ? 1 : 0; }
    int isStub(const std::string&) override { return m_log.transparentDir ? 1 : 0; }
    // The layer creates the file it opens.
    int openFileTrans(const std::string& path, int flags, int mode) override
    {
        // Creates a real file with the caller's flags and mode but keeps no descriptor. Later data
        // can then reach only writeFileTrans(), and the file on disk stays empty, which the
        // transparent-access test checks.
        int fd = ::open(path.c_str(), flags, mode);
        if (fd < 0)
            return -1;
        ::close(fd);
        return 0;
    }
    long long writeFileTrans(const void* data, long long length, int) override
    {
        // Appends in call order and takes no account of seeks, so a gap left by a seek does not
        // show in the string.
        m_log.written.append(static_cast<const char*>(data), static_cast<size_t>(length));
        return length;
    }
    long long seekFileTrans(long long offset, int) override
    {
        // Reports plain success with 0, not the new position.
        m_log.seeks.push_back(offset);
        return 0;
    }
    int completeFileTrans(const std::string&, bool, const std::vector<uint64_t>&) override
    {
        ++m_log.completions;
        return 0;
    }
    int writeReparseData(const std::string& path, const void* data, size_t length) override
    {
        m_log.reparsePath = path;
        // Copies the bytes, as the log is read after the call returns. Each call replaces the
        // previous one's data, so only the latest write can be examined.
        m_log.reparse.assign(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + length);
        return 0;
    }
    int setAMCTime(const std::string&, uint64_t, uint64_t, uint64_t) override
    {
        ++m_log.amcCalls;
        return 0;
    }

private:
    HsmLog& m_log;
};

class HsmObjectTest : public fsrtest::ObjectsTest {
protected:
    void SetUp() override
    {
        ObjectsTest::SetUp();
        // Each call of the provider makes a new fake, and all of them share this fixture's log.
        // The fixture keeps no pointer to the fakes it hands out.
        KJHSMLowLevelCtx::setProvider([this](const std::string&) { return new FakeHsmObject(log); });
    }
    void TearDown() override
    {
        // The provider captures this fixture, so it has to be removed before the fixture is
        // destroyed; otherwise a later test could call into a dead object.
        KJHSMLowLevelCtx::setProvider(nullptr);
        ObjectsTest::TearDown();
    }
    HsmLog log;
};

// A job from client 1 to client 2 whose operating systems are given; the
// client directory lives as long as the returned object.
std::unique_ptr<fsrtest::ClientDirectory> crossPlatformJob(FqnRestore& session, const std::string& file,
                                                           int32_t sourceOs, bool nas = false,
                                                           const char* cifsPath = "", bool sameClient = false)
{
    auto clients = std::make_unique<fsrtest::ClientDirectory>(file);
    // Only this record varies between jobs. Client 2 is fixed at osId 25, so a sourceOs of 25
    // gives two different clients with equal systems.
    clients->add({{"id", 1}, {"osId", sourceOs}, {"nas", nas}, {"celerraCifsPath", cifsPath}});
    clients->add({{"id", 2}, {"osId", 25}});
    FSRInitDataVer2 v2;
    // With sameClient both ids are 2, and the record of client 1 plays no part as the source.
    v2.sourceClientId = sameClient ? 2 : 1;
    v2.destClientId = 2;
    session.OnMsgInitDataVer2(&v2);
    return clients;
}

TEST_F(HsmObjectTest, StubDataIsCollectedConvertedAndWrittenAsReparseData)
{
    if (!fsrtest::ClientDirectory::Trusted())
        GTEST_SKIP() << fsrtest::ClientDirectory::kNeedsRoot;
    FqnRestore session;
    auto clients = crossPlatformJob(session, m_env.dir().sub("clients.json"), 2);
    TestFactory factory(root, 0x8, &session);
    factory.name(root + "/stub");
    KJFileHeader h = MakeHeader(0100644, 5000, 1000);
    // The stub tests set this bit in the header; the transparent-access test leaves it as
    // MakeHeader made it.
    h.h_flags = 0x4;
    FsRestoreFile object(&h, &factory);
    ASSERT_EQ(object.openObject(), 1);
    // A stub from a non-Unix source in its own format is converted to a Unix stub.
    ZbStubRecord source{};
    source.stubType = 1;
    source.identifier[0] = 0x7e;
    std::vector<unsigned char> wire(1024);
    ASSERT_GT(GenerateReparseData(&source, 1, wire.data(), wire.size()), 0);
    // Only the first 64 of the 1,024 generated bytes are delivered, 60 as data and 4 as a hole.
    // The hole has to be collected as bytes too, or stubData() would hold 60.
    ASSERT_EQ(object.writeData(wire.data(), 60), 1);
    ASSERT_EQ(object.makeHole(4), 1);
    EXPECT_EQ(object.stubData().size(), 64u);
    ASSERT_EQ(object.closeObject(), 1);
    EXPECT_EQ(object.GetRestoredItemType(), " STUB");
    // The write is a full 1,024 bytes although 64 were collected: what is written is a newly
    // generated record, not the collected bytes.
    ASSERT_EQ(log.reparse.size(), 1024u);
    ZbStubRecord written{};
    ASSERT_EQ(ParseReparseDataFor(log.reparse.data(), &written, 3), 0);
    EXPECT_EQ(written.stubType, 6);
    // The source record left its size at 0, so 5000 can only come from the file header. The
    // identifier, in contrast, must survive the conversion from type 1 to type 6.
    EXPECT_EQ(written.size, 5000u);
    EXPECT_EQ(written.identifier[0], 0x7e);
    EXPECT_EQ(log.amcCalls, 1);
}

// A stub from a Unix-family header is read in its source client's stub
// format: data in that format is taken (and written as a Unix stub), data
// in another format fails the item. Without a cross-platform check the
// data is written as it came.
TEST_F(HsmObjectTest, StubIsCheckedInTheSourceClientsFormat)
{
    if (!fsrtest::ClientDirectory::Trusted())
        GTEST_SKIP() << fsrtest::ClientDirectory::kNeedsRoot;
    struct Case {
        const char* label;
        int32_t sourceOs;
        bool nas;
        const char* cifsPath;
        bool sameClient;
        int sourceType;  // the format the source writes; 0: no check
    };
    // The two celerra rows differ only in the CIFS path, which alone moves the expected format
    // from 3 to 4. The last two rows turn the check off in different ways: one client for both
    // ends, or two clients with equal osIds.
    const Case cases[] = {
        {"unix", 7, false, "", false, 6},
        {"nas", 16, false, "", false, 4},
        {"bluearc", 29, false, "", false, 4},
        {"celerra", 17, false, "\\\\filer", false, 3},
        {"celerra_dmnas", 17, false, "", false, 4},
        {"windows", 2, false, "", false, 1},
        {"same_client", 2, false, "", true, 0},
        {"equal_os_ids", 25, false, "", false, 0},
    };
    // Eight rows by four formats make 32 items. The six checked rows each accept one format and
    // refuse three, giving 6 conversions and 18 failures; the two unchecked rows write all 8 of
    // theirs unchanged.
    const int formats[] = {1, 3, 4, 6};
    int n = 0;
    for (const Case& c : cases) {
        for (int format : formats) {
            SCOPED_TRACE(std::string(c.label) + " format " + std::to_string(format));
            FqnRestore session;
            auto clients =
                crossPlatformJob(session, m_env.dir().sub("clients.json"), c.sourceOs, c.nas, c.cifsPath, c.sameClient);
            TestFactory factory(root, 0x8, &session);
            // A new name for each item, so none meets a file left by an earlier one.
            factory.name(root + "/stub" + std::to_string(n++));
            KJFileHeader h = MakeHeader(0100644, 5000, 1000);
            h.h_flags = 0x4;
            // The header is the same in every row while the expected format changes, so the format
            // has to come from the client directory.
            h.h_clientOSId = 2;  // a Unix-family header
            FsRestoreFile object(&h, &factory);
            ASSERT_EQ(object.openObject(), 1);
            ZbStubRecord source{};
            source.identifier[0] = 0x5b;
            std::vector<unsigned char> wire(1024);
            ASSERT_GT(GenerateReparseData(&source, format, wire.data(), wire.size()), 0);
            ASSERT_EQ(object.writeData(wire.data(), 84), 1);
            // The log lasts for the whole test. Without this, the 1,024 bytes of an earlier item
            // could pass the size check for an item that wrote nothing.
            log.reparse.clear();
            const int closed = object.closeObject();
            // The mismatch shows only at close, since writeData() above accepted the bytes
            // whatever their format.
            if (c.sourceType != 0 && format != c.sourceType) {
                EXPECT_EQ(closed, 0);
                EXPECT_EQ(factory.getErrCode(), 0x17000014u);
                continue;
            }
            ASSERT_EQ(closed, 1);
            ASSERT_EQ(log.reparse.size(), 1024u);
            ZbStubRecord written{};
            ASSERT_EQ(ParseReparseDataFor(log.reparse.data(), &written, 3), 0);
            // For example, format 3 from "celerra" is written as type 6, while format 3 from
            // "same_client" stays 3.
            EXPECT_EQ(written.stubType, c.sourceType != 0 ? 6 : format);
            EXPECT_EQ(written.identifier[0], 0x5b);
        }
    }
}

// Stub data is reparse data of at most a few kilobytes; a stream that
// sends more, in data or in holes, fails the item instead of filling memory.
TEST_F(HsmObjectTest, StubDataPastItsLimitFailsTheItem)
{
    FqnRestore session;
    TestFactory factory(root, 0x8, &session);
    struct Case {
        const char* what;
        int data;
        int hole;
    };
    // The first row is one byte over the limit, 16,385 against 16,384. The second stays far below
    // it with 100 bytes and then asks for a 64 MiB hole.
    const Case cases[] = {
        {"data", 16 * 1024 + 1, 0},
        {"a hole", 100, 64 << 20},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Both rows share one factory, so the code of the first failure must not stand in for the
        // second.
        factory.setErrCode(0);
        factory.name(root + "/stub" + std::to_string(n++));
        KJFileHeader h = MakeHeader(0100644, 5000, 1000);
        h.h_flags = 0x4;
        FsRestoreFile object(&h, &factory);
        ASSERT_EQ(object.openObject(), 1) << c.what;
        std::vector<unsigned char> bytes(static_cast<size_t>(c.data), 0x5a);
        const int wrote = object.writeData(bytes.data(), c.data);
        // A row without a hole counts as a successful one, leaving the result to writeData()
        // alone.
        const int holed = c.hole ? object.makeHole(c.hole) : 1;
        EXPECT_EQ(wrote == 1 && holed == 1, false) << c.what;
        EXPECT_EQ(factory.getErrCode(), 0x1700000bu) << c.what;
        EXPECT_LE(object.stubData().size(), 16u * 1024) << c.what;
        // Nothing more is taken.
        EXPECT_EQ(object.writeData(bytes.data(), 1), 0) << c.what;
    }
}

TEST_F(HsmObjectTest, TransparentAccessWritesThroughTheHsmLayer)
{
    log.transparentDir = true;
    FqnRestore session;
    TestFactory factory(root, 0x8, &session);
    factory.name(root + "/managed");
    KJFileHeader h = MakeHeader(0100644, 12, 1000);
    FsRestoreFile object(&h, &factory);
    ASSERT_EQ(object.openObject(), 1);
    // No descriptor is held, as the data goes through the layer's calls.
    EXPECT_EQ(object.handle(), -1);
    ASSERT_EQ(object.writeData(const_cast<char*>("hello "), 6), 1);
    ASSERT_EQ(object.makeHole(6), 1);
    ASSERT_EQ(object.closeObject(), 1);
    EXPECT_EQ(log.written, std::string("hello ") + std::string(1, '\0'));
    // Taken as relative moves, 6 bytes plus 6 reach offset 12, and -1 steps back to 11. The single
    // zero written there ends the file at 12, the size in the header, without sending the whole
    // hole.
    EXPECT_EQ(log.seeks, (std::vector<long long>{6, -1}));
    EXPECT_EQ(log.completions, 1);
    EXPECT_EQ(log.amcCalls, 1);
    EXPECT_EQ(LStat(root + "/managed").st_size, 0);
}

}  // namespace
