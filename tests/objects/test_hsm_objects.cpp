// HSM branches of the regular-file object, reached through the HSM layer's
// provider hook.
#include "control/FqnRestoreUNIX.h"
#include "objects/FsRestoreFile.h"
#include "objects/ObjectsTestSupport.h"
#include "platform/KJHSM.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using fsrtest::LStat;
using fsrtest::MakeHeader;
using fsrtest::TestFactory;

// What the fake HSM objects of one test saw.
struct HsmLog {
    bool transparentDir = false;
    std::string written;
    std::vector<long long> seeks;
    std::vector<unsigned char> reparse;
    std::string reparsePath;
    int amcCalls = 0;
    int completions = 0;
};

class FakeHsmObject : public KJHSMLowLevelDriverless {
public:
    explicit FakeHsmObject(HsmLog& log) : m_log(log) {}
    int isDirReady(const std::string&) override { return m_log.transparentDir ? 1 : 0; }
    int isStub(const std::string&) override { return m_log.transparentDir ? 1 : 0; }
    // The layer creates the file it opens.
    int openFileTrans(const std::string& path, int flags, int mode) override
    {
        int fd = ::open(path.c_str(), flags, mode);
        if (fd < 0)
            return -1;
        ::close(fd);
        return 0;
    }
    long long writeFileTrans(const void* data, long long length, int) override
    {
        m_log.written.append(static_cast<const char*>(data), static_cast<size_t>(length));
        return length;
    }
    long long seekFileTrans(long long offset, int) override
    {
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
        KJHSMLowLevelCtx::setProvider([this](const std::string&) { return new FakeHsmObject(log); });
    }
    void TearDown() override
    {
        KJHSMLowLevelCtx::setProvider(nullptr);
        ObjectsTest::TearDown();
    }
    HsmLog log;
};

TEST_F(HsmObjectTest, StubDataIsCollectedConvertedAndWrittenAsReparseData)
{
    FqnRestore session;
    TestFactory factory(root, 0x8, &session);
    factory.name(root + "/stub");
    KJFileHeader h = MakeHeader(0100644, 5000, 1000);
    h.h_flags = 0x4;
    FsRestoreFile object(&h, &factory);
    ASSERT_EQ(object.openObject(), 1);
    // A stub from a non-Unix source in its own format is converted to a Unix stub.
    ZbStubRecord source{};
    source.stubType = 1;
    source.identifier[0] = 0x7e;
    std::vector<unsigned char> wire(1024);
    ASSERT_GT(GenerateReparseData(&source, 1, wire.data(), wire.size()), 0);
    ASSERT_EQ(object.writeData(wire.data(), 60), 1);
    ASSERT_EQ(object.makeHole(4), 1);
    EXPECT_EQ(object.stubData().size(), 64u);
    ASSERT_EQ(object.closeObject(), 1);
    EXPECT_EQ(object.GetRestoredItemType(), " STUB");
    ASSERT_EQ(log.reparse.size(), 1024u);
    ZbStubRecord written{};
    ASSERT_EQ(ParseReparseDataFor(log.reparse.data(), &written, 3), 0);
    EXPECT_EQ(written.stubType, 6);
    EXPECT_EQ(written.size, 5000u);
    EXPECT_EQ(written.identifier[0], 0x7e);
    EXPECT_EQ(log.amcCalls, 1);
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
    const Case cases[] = {
        {"data", 16 * 1024 + 1, 0},
        {"a hole", 100, 64 << 20},
    };
    int n = 0;
    for (const Case& c : cases) {
        factory.setErrCode(0);
        factory.name(root + "/stub" + std::to_string(n++));
        KJFileHeader h = MakeHeader(0100644, 5000, 1000);
        h.h_flags = 0x4;
        FsRestoreFile object(&h, &factory);
        ASSERT_EQ(object.openObject(), 1) << c.what;
        std::vector<unsigned char> bytes(static_cast<size_t>(c.data), 0x5a);
        const int wrote = object.writeData(bytes.data(), c.data);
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
    EXPECT_EQ(object.handle(), -1);
    ASSERT_EQ(object.writeData(const_cast<char*>("hello "), 6), 1);
    ASSERT_EQ(object.makeHole(6), 1);
    ASSERT_EQ(object.closeObject(), 1);
    EXPECT_EQ(log.written, std::string("hello ") + std::string(1, '\0'));
    EXPECT_EQ(log.seeks, (std::vector<long long>{6, -1}));
    EXPECT_EQ(log.completions, 1);
    EXPECT_EQ(log.amcCalls, 1);
    EXPECT_EQ(LStat(root + "/managed").st_size, 0);
}

}  // namespace
