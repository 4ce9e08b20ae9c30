// Items of OpenVMS clients: their data is a sequence of client-file records.
// The decoder and the wrapper are driven buffer by buffer with records cut
// at every place a stream can cut them; the file must be the concatenation
// of the records, and a damaged framing must fail the item.
#include "harness/SpecialItemFixtures.h"
#include "objects/ObjectsTestSupport.h"
#include "objects/ProxyClientRestoreWrapper.h"
#include "platform/proxy/ClClientFileRecord.h"
#include "stream/FileResult.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace fsrtest;

namespace {

std::string frame(const std::vector<std::string>& records)
{
    return FrameClientRecords(records);
}

// Stands for the file object a wrapper writes through.
class RecordingObject : public FsRestoreObject {
public:
    int writeData(void* data, int length) override
    {
        written.append(static_cast<const char*>(data), static_cast<size_t>(length));
        ++writes;
        return failWrites ? 0 : 1;
    }
    int closeObject() override
    {
        ++closes;
        return 1;
    }
    bool removeHalfWrittenFile() override
    {
        ++removals;
        return true;
    }
    const std::string& getTranslatedPathname() override { return destination; }

    const std::string destination = "/dest/item";
    std::string written;
    int writes = 0;
    int closes = 0;
    int removals = 0;
    bool failWrites = false;
};

// Cuts `bytes` into buffers of the given sizes (the last size repeats).
std::vector<std::string> cut(const std::string& bytes, const std::vector<size_t>& sizes)
{
    std::vector<std::string> out;
    size_t pos = 0, i = 0;
    while (pos < bytes.size()) {
        const size_t n = std::min(sizes[std::min(i, sizes.size() - 1)], bytes.size() - pos);
        out.push_back(bytes.substr(pos, n));
        pos += n;
        ++i;
    }
    return out;
}

const std::vector<std::string> kRecords = {"first record\n", "", std::string(300, 'x'), "", "z",
                                           std::string(65535, 'q'), "last"};

std::string joined(const std::vector<std::string>& records)
{
    std::string all;
    for (const std::string& r : records)
        all += r;
    return all;
}

}  // namespace

TEST(ClientFileRecords, RecordsCutAnywhereGiveTheSameFile)
{
    const std::string framed = frame(kRecords);
    struct Case {
        const char* label;
        std::vector<size_t> sizes;
    } cases[] = {
        {"one buffer", {framed.size()}},
        {"1-byte buffers", {1}},
        {"length field cut after its first byte", {1, 3, 1000}},
        {"cut inside the long record", {400, 40000, 7}},
        {"2-byte buffers", {2}},
        {"odd sizes", {3, 5, 7, 11, 13, 65536}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ClClientFileRecordSerializer decoder{ClClientFileRecord()};
        decoder.setItemBytes(framed.size());
        std::string out;
        for (const std::string& buffer : cut(framed, c.sizes)) {
            size_t used = 0;
            ASSERT_EQ(decoder.deserialize(reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size(), used), 0);
            EXPECT_EQ(used, buffer.size());
            ClClientFileRecord record;
            int status;
            while ((status = decoder.nextRecord(record)) == ClClientFileRecordSerializer::kOk)
                out.append(reinterpret_cast<const char*>(record.data()), record.size());
            ASSERT_EQ(status, ClClientFileRecordSerializer::kNoRecordLeft);
        }
        EXPECT_EQ(out, joined(kRecords));
        EXPECT_EQ(decoder.pendingBytes(), 0u);
        EXPECT_EQ(decoder.recordsDecoded(), kRecords.size());
    }
    // Every cut point of a short sequence, two buffers each.
    const std::vector<std::string> small = {"ab", "", "cde", "f"};
    const std::string shortFramed = frame(small);
    for (size_t at = 0; at <= shortFramed.size(); ++at) {
        SCOPED_TRACE(at);
        ClClientFileRecordSerializer decoder{ClClientFileRecord()};
        decoder.setItemBytes(shortFramed.size());
        std::string out;
        for (const std::string& buffer : {shortFramed.substr(0, at), shortFramed.substr(at)}) {
            size_t used = 0;
            ASSERT_EQ(decoder.deserialize(reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size(), used), 0);
            ClClientFileRecord record;
            while (decoder.nextRecord(record) == ClClientFileRecordSerializer::kOk)
                out.append(reinterpret_cast<const char*>(record.data()), record.size());
        }
        EXPECT_EQ(out, "abcdef");
        EXPECT_EQ(decoder.pendingBytes(), 0u);
    }
}

TEST_F(ObjectsTest, ClientFileRecordWrapperWritesRecordsAndFailsDamagedFraming)
{
    const std::string good = frame(kRecords);
    std::string tooLong = frame({"ok"});
    tooLong += std::string("\x01\x00", 2) + "short";  // says 256 bytes, 5 follow
    struct Case {
        const char* label;
        std::string bytes;
        uint64_t itemBytes;
        std::vector<size_t> sizes;
        bool writeOk;     // every writeData answered 1
        bool closeOk;
        std::string file; // what reached the wrapped object
    } cases[] = {
        {"whole records in 7-byte buffers", good, good.size(), {7}, true, true, joined(kRecords)},
        {"only empty records", frame({"", "", ""}), 6, {6}, true, true, ""},
        // The records before it in its buffer were written; the file goes.
        {"a record longer than the item", tooLong, tooLong.size(), {tooLong.size()}, false, false, "ok"},
        {"a record longer than the item, cut", tooLong, tooLong.size(), {3, 1}, false, false, "ok"},
        {"a record the item's data ends in", frame({"abc"}) + std::string("\x00\x02" "a", 3), 9, {8}, true, false,
         "abc"},
        {"a lone length byte left at the end", frame({"abc"}) + std::string("\x00", 1), 6, {2}, true, false, "abc"},
        {"more data than the item holds", good, good.size() - 1, {good.size()}, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestFactory factory(root, FSR_OPT_OUT_OF_PLACE);
        auto* inner = new RecordingObject;
        ProxyClientRestoreWrapper wrapper(inner, nullptr, &factory);
        wrapper.setItemBytes(c.itemBytes);
        ASSERT_EQ(wrapper.openObject(), 1);
        bool allOk = true;
        for (const std::string& buffer : cut(c.bytes, c.sizes))
            allOk = wrapper.writeData(const_cast<char*>(buffer.data()), static_cast<int>(buffer.size())) == 1 && allOk;
        EXPECT_EQ(allOk, c.writeOk);
        EXPECT_EQ(wrapper.closeObject() == 1, c.closeOk);
        EXPECT_EQ(inner->written, c.file);
        EXPECT_EQ(inner->closes, 1);
        EXPECT_EQ(factory.getErrCode(), c.closeOk ? 0u : static_cast<unsigned long>(FSR_ITEM_WRITE_FAILED));
        // A file made of part of the records does not stay.
        EXPECT_EQ(inner->removals, c.closeOk ? 0 : 1);
    }
}

TEST_F(ObjectsTest, ClientFileRecordWrapperStopsAfterAFailedWrite)
{
    TestFactory factory(root, FSR_OPT_OUT_OF_PLACE);
    auto* inner = new RecordingObject;
    inner->failWrites = true;
    ProxyClientRestoreWrapper wrapper(inner, nullptr, &factory);
    const std::string bytes = frame({"abc", "def"});
    EXPECT_EQ(wrapper.writeData(const_cast<char*>(bytes.data()), 5), 0);
    EXPECT_EQ(wrapper.writeData(const_cast<char*>(bytes.data()) + 5, static_cast<int>(bytes.size() - 5)), 0);
    // One buffer's records go in one write; nothing after the failure.
    EXPECT_EQ(inner->writes, 1);
    EXPECT_EQ(wrapper.closeObject(), 0);
    // ACL optional headers of another client's items are ignored.
    EXPECT_EQ(wrapper.writeOptHeader(nullptr, 0), 1);
}
