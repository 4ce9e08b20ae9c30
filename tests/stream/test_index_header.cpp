// Index headers: the real path of an item whose name did not fit its file
// header, delivered in one or several PL_FS_INDEX_HDR buffers, renames and
// opens the object the file header left closed; damaged index metadata
// fails its item without writing anything.
#include "stream/StreamRig.h"

#include "control/FqnRestoreUNIX.h"
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "objects/FsRestoreUnixObject.h"
#include "platform/messaging/CNMessageBase.h"
#include "session/FqnRestore.h"
#include "stream/FileResult.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace fsrtest;

namespace {

using Calls = std::vector<std::string>;

// ---- a factory whose objects can be renamed ----

// A recording object that also records resetFilePath and takes the new
// name as its translated path.
class RenamableObject : public RecordingObject {
public:
    // The name starts as the path from creation and changes only through resetFilePath, so the
    // result line shows which of the two was in force at the end.
    RenamableObject(FsRestoreObjectsFactory* factory, CallLog* log, ObjectScript script, const std::string& path)
        : RecordingObject(factory, log, script, path), m_log(log), m_name(path)
    {
    }
    void resetFilePath(const std::string& sourcePath, const KJFileHeader&, int) override
    {
        m_log->calls.push_back("reset:" + sourcePath);
        // Puts "/dest" before the whole source path without stripping anything, so "/src/x"
        // becomes "/dest/src/x". The expected result lines are built the same way.
        m_name = "/dest" + sourcePath;
    }
    const std::string& getTranslatedPathname() override { return m_name; }

private:
    CallLog* m_log;
    std::string m_name;
};

// Logs each creation into the same list the objects write to, so a test can compare the order of
// create, reset, open and the later calls as one sequence.
class RenamingFactory : public FsRestoreObjectsFactory {
public:
    RenamingFactory(CallLog* log, uint64_t options) : FsRestoreObjectsFactory(nullptr, 0, "/dest", options), m_log(log)
    {
    }
    // Returns a new object that the caller has to delete; the "delete" entry at the end of the
    // expected call lists shows that this happens.
    FsRestoreObject* createRestoreObject(KJFileHeader* header, unsigned long version) override
    {
        const std::string name = header->h_filename;
        m_log->calls.push_back("create:" + name + ",v" + std::to_string(version));
        return new RenamableObject(this, m_log, script, "/dest" + name);
    }
    int isReboot() const override { return 0; }
    // Passed by value to each object at creation. A test has to change it before it feeds the file
    // header; a later change does not reach an existing object.
    ObjectScript script;

private:
    CallLog* m_log;
};

// ---- streams ----

constexpr const char* kAncestor = "/src/a";
// The 212-character path the index header delivers, while the file header carries just kAncestor.
// The two differ, so a test can see which name an object was opened under.
const std::string kRealPath = std::string(kAncestor) + "/" + std::string(200, 'b') + "/file";

// KJ_FLAG_LONG_PATH marks the item whose open waits for an index header. Further flags are added
// to it, such as KJ_FLAG_EXTENT for an extent item.
ItemAttrs longPathAttrs(uint32_t extraFlags = 0)
{
    ItemAttrs a;
    a.flags = KJ_FLAG_LONG_PATH | extraFlags;
    return a;
}

// The path is nested: the long-path field holds an object, and that object holds the text. Several
// damaged cases below break just one of these two levels.
CNMessageBase longPathMessage(const std::string& path)
{
    CNMessageBase m(FSR_IDXMETA_FAMILY, FSR_IDXMETA_TYPE);
    m.setObject(FSR_IDXMETA_LONG_PATH_FIELD, FSR_IDXMETA_FAMILY, FSR_IDXMETA_LONG_PATH_TYPE)
        .setstring(FSR_IDXMETA_LONG_PATH_TEXT_FIELD, path);
    return m;
}

// The message as index-header buffers of at most maxPiece message bytes.
void indexHeader(StreamBuilder& b, const CNMessageBase& m, size_t maxPiece = 64 * 1024)
{
    // Each payload becomes a buffer of its own, in order. With the default limit of 64 KiB the
    // messages of these tests fit into one.
    for (const auto& piece : FsrBuildIndexHeaderPayloads(m, maxPiece))
        b.raw(PL_FS_INDEX_HDR, piece);
}

// Size of the serialized message alone, without the frame that each piece carries in front of it.
size_t messageSize(const CNMessageBase& m) { return m.serializeBinary().size(); }

// Hands buffers to the handlers as the pipeline reader does, index
// headers included.
void feed(StreamRig& rig, const StreamBuilder& b)
{
    for (const PipelineBufferBytes& buffer : b.buffers()) {
        if (buffer.type != PL_FS_INDEX_HDR) {
            rig.feed(buffer);
            continue;
        }
        const int length = static_cast<int>(buffer.payloadLength());
        // Index headers bypass rig.feed, so the session's last buffer length is set here by hand,
        // to the same length the handler is given.
        FsrStreamTestAccess::setLastBufferLength(rig.session(), length);
        rig.session().OnBufferPlFsIndexHdr(const_cast<unsigned char*>(buffer.bytes.data()), length);
    }
}

// Hands the factory to the rig and also returns it, so that a test can still adjust its script
// before feeding the stream.
RenamingFactory* useRenamingFactory(StreamRig& rig)
{
    auto* f = new RenamingFactory(&rig.log(), FSR_OPT_PROGRESS | FSR_OPT_OUT_OF_PLACE);
    rig.setFactory(f);
    return f;
}

// The text expected in the result line of an item that was restored.
std::string ok(const std::string& path) { return path + "  DATA "; }

// True if a logged call starts with the prefix, so "write:" matches a write of any length.
bool has(const Calls& calls, const std::string& prefix)
{
    return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
}

// ---- the delayed open ----

struct SplitCase {
    const char* name;
    size_t pieces;  // buffers the message is spread over
};

class LongPathOpen : public ::testing::TestWithParam<SplitCase> {};

// The file header creates the object but leaves it closed, and the optional header that follows
// has to be kept. Only the last index piece may rename and open the object; the kept header is
// applied then, and data follows.
TEST_P(LongPathOpen, ObjectOpensUnderItsRealNameOnlyAfterTheWholeIndexHeader)
{
    const SplitCase& c = GetParam();
    StreamRig rig;
    useRenamingFactory(rig);
    const CNMessageBase m = longPathMessage(kRealPath);
    // Division rounded up, so that the message fills exactly the wanted number of pieces. For 250
    // bytes in 3 pieces it gives (250 + 2) / 3 = 84, hence pieces of 84, 84 and 82 bytes.
    const size_t maxPiece = (messageSize(m) + c.pieces - 1) / c.pieces;

    StreamBuilder head;
    // The optional header arrives while the object is still closed. It shows up in the log as
    // "acl:3", after "open".
    head.fileHeader(MakeHeader(kAncestor, 5, longPathAttrs())).optHeader({'a', 'c', 'l'});
    feed(rig, head);
    EXPECT_TRUE(FsrStreamTestAccess::openDelayed(rig.session()));

    // Every piece but the last leaves the object closed.
    StreamBuilder index;
    indexHeader(index, m, maxPiece);
    // The loop derives from the buffer count which piece is the last, so a different split would
    // test something else.
    ASSERT_EQ(index.buffers().size(), c.pieces);
    for (size_t i = 0; i < index.buffers().size(); ++i) {
        StreamBuilder one;
        // Each piece is fed through its own builder so that the state can be checked between two
        // pieces.
        one.raw(PL_FS_INDEX_HDR, index.buffers()[i].payload(), index.buffers()[i].payloadLength());
        feed(rig, one);
        const bool last = i + 1 == index.buffers().size();
        EXPECT_EQ(has(rig.log().calls, "open"), last) << "after piece " << i;
        EXPECT_EQ(FsrStreamTestAccess::openDelayed(rig.session()), !last) << "after piece " << i;
    }
    // The waiting message is expected only when the index header was split; a single buffer is
    // complete at once.
    EXPECT_EQ(rig.env().logged("Awaiting more data in indexMetadata..."), c.pieces > 1);

    StreamBuilder tail;
    tail.data("hello").eof();
    feed(rig, tail);

    // The rename has to come before the open, or the file would be opened under the ancestor's
    // name. The kept optional header comes after the open and before the first data.
    EXPECT_EQ(rig.log().calls,
              (Calls{"create:/src/a,v0", "reset:" + kRealPath, "open", "acl:3", "write:5", "close", "delete"}));
    EXPECT_EQ(rig.results(), (std::vector<ResultLine>{{ok("/dest" + kRealPath), FSR_STATUS_SUCCEEDED}}));
    EXPECT_EQ(rig.succeeded(), 1u);
    EXPECT_EQ(rig.failed(), 0u);
    EXPECT_EQ(rig.session().getUnix()->getEBLongRealPath(), kRealPath);
}

INSTANTIATE_TEST_SUITE_P(Pieces, LongPathOpen,
                         ::testing::Values(SplitCase{"one_buffer", 1}, SplitCase{"two_buffers", 2},
                                           SplitCase{"three_buffers", 3}),
                         [](const auto& info) { return info.param.name; });

TEST(IndexHeader, LongPathItemWithoutAclLogsTheMissingOptionalHeaderAndWritesData)
{
    StreamRig rig;
    useRenamingFactory(rig);
    StreamBuilder b;
    b.fileHeader(MakeHeader(kAncestor, 3, longPathAttrs()));
    indexHeader(b, longPathMessage(kRealPath));
    b.data("abc").eof();
    feed(rig, b);
    // No optional header was sent, so nothing was kept for the delayed open. That is logged, there
    // is no "acl:" call, and the item still succeeds.
    EXPECT_TRUE(rig.env().logged("No saved info found for OptHeader."));
    EXPECT_EQ(rig.log().calls, (Calls{"create:/src/a,v0", "reset:" + kRealPath, "open", "write:3", "close", "delete"}));
    EXPECT_EQ(rig.succeeded(), 1u);
}

TEST(IndexHeader, FailedDelayedOpenDropsTheObjectAndItsData)
{
    StreamRig rig;
    RenamingFactory* f = useRenamingFactory(rig);
    // Set before the stream is fed, because the object receives its script when the file header
    // creates it.
    f->script.openResult = 0;
    f->script.openErr = FSR_ITEM_CREATE_FAILED;
    StreamBuilder b;
    b.fileHeader(MakeHeader(kAncestor, 3, longPathAttrs())).optHeader({1, 2});
    indexHeader(b, longPathMessage(kRealPath));
    b.data("abc").eof();
    feed(rig, b);
    // After the failed open there is neither "acl:", "write:" nor "close": the object is deleted,
    // and the data still in the stream for this item has nowhere to go.
    EXPECT_EQ(rig.log().calls, (Calls{"create:/src/a,v0", "reset:" + kRealPath, "open", "delete"}));
    EXPECT_EQ(rig.failed(), 1u);
    EXPECT_EQ(rig.succeeded(), 0u);
    EXPECT_TRUE(rig.env().logged("openObject() failed for '/dest" + kRealPath + "'"));
}

// ---- index metadata that cannot be used ----

std::vector<unsigned char> piece(const std::string& magic, uint32_t total, uint32_t offset,
                                 const std::vector<unsigned char>& bytes)
{
    // Builds a frame by hand so that single fields can be made wrong: the magic, the total message
    // size, the offset of this piece, then its bytes.
    std::vector<unsigned char> p(magic.begin(), magic.end());
    // Both numbers are written as four bytes, highest first; a total of 300 becomes 00 00 01 2C.
    // With a four-character magic the frame is 12 bytes long.
    for (uint32_t v : {total, offset})
        for (int shift = 24; shift >= 0; shift -= 8)
            p.push_back(static_cast<unsigned char>(v >> shift));
    p.insert(p.end(), bytes.begin(), bytes.end());
    return p;
}

// A limit of 1 MiB keeps the whole message in one payload, so element 0 is all of it.
std::vector<unsigned char> firstPiece(const CNMessageBase& m) { return FsrBuildIndexHeaderPayloads(m, 1 << 20)[0]; }

// The function appends the damaged buffers to a stream that already holds the file header and
// optional header.
struct BadIndexCase {
    const char* name;
    std::function<void(StreamBuilder&)> index;
};

// Built on the first call and then shared. The lambdas make their messages only when a test runs
// them, not when the table is built.
const std::vector<BadIndexCase>& badIndexCases()
{
    static const std::vector<BadIndexCase> cases = {
        {"payload_shorter_than_announced",
         [](StreamBuilder& b) {
             indexHeader(b, longPathMessage(kRealPath));
             // Delivered short: the buffer header still announces the whole piece.
             PipelineBufferBytes& last = const_cast<PipelineBufferBytes&>(b.buffers().back());
             // Cuts 40 bytes off the end of the delivered buffer.
             last.bytes.resize(last.bytes.size() - 40);
         }},
        {"piece_shorter_than_its_frame",
         [](StreamBuilder& b) { b.raw(PL_FS_INDEX_HDR, std::vector<unsigned char>{'I', 'D', 'X'}); }},
        {"wrong_magic",
         [](StreamBuilder& b) {
             // Starts from a valid payload and changes only its first byte, so nothing but the
             // magic is wrong.
             std::vector<unsigned char> p = firstPiece(longPathMessage(kRealPath));
             p[0] = 'X';
             b.raw(PL_FS_INDEX_HDR, p);
         }},
        {"piece_longer_than_the_message",
         [](StreamBuilder& b) {
             std::vector<unsigned char> p = firstPiece(longPathMessage(kRealPath));
             // One byte more than the announced total, behind a message that is otherwise
             // complete.
             p.push_back(0);
             b.raw(PL_FS_INDEX_HDR, p);
         }},
        {"second_piece_without_the_first",
         [](StreamBuilder& b) {
             // Sends the bytes from offset 10 to the end; the first ten never arrive, so there is
             // nothing to append to.
             const std::vector<unsigned char> bytes = longPathMessage(kRealPath).serializeBinary();
             b.raw(PL_FS_INDEX_HDR, piece("IDX1", static_cast<uint32_t>(bytes.size()), 10,
                                          std::vector<unsigned char>(bytes.begin() + 10, bytes.end())));
         }},
        {"pieces_of_two_messages",
         [](StreamBuilder& b) {
             // The second piece continues at offset 10, just where the first one ends, but
             // announces a total larger by one. Only the totals reveal that the two do not belong
             // together.
             const std::vector<unsigned char> bytes = longPathMessage(kRealPath).serializeBinary();
             b.raw(PL_FS_INDEX_HDR, piece("IDX1", static_cast<uint32_t>(bytes.size()), 0,
                                          std::vector<unsigned char>(bytes.begin(), bytes.begin() + 10)));
             b.raw(PL_FS_INDEX_HDR, piece("IDX1", static_cast<uint32_t>(bytes.size()) + 1, 10,
                                          std::vector<unsigned char>(bytes.begin() + 10, bytes.end())));
         }},
        {"whole_but_not_a_message",
         [](StreamBuilder& b) {
             // Size and offset in the frame match these 15 bytes, so the pieces are complete and
             // the failure has to come from parsing the content.
             const std::vector<unsigned char> junk = {0, 0, 0, 0x65, 0, 0, 0, 0x5d, 0, 0, 0, 9, 1, 2, 3};
             b.raw(PL_FS_INDEX_HDR, piece("IDX1", static_cast<uint32_t>(junk.size()), 0, junk));
         }},
        {"message_of_another_family",
         [](StreamBuilder& b) {
             // Field and text are those of a usable long path; only the family of the outer
             // message differs.
             CNMessageBase m(0x66, FSR_IDXMETA_TYPE);
             m.setObject(FSR_IDXMETA_LONG_PATH_FIELD, FSR_IDXMETA_FAMILY, FSR_IDXMETA_LONG_PATH_TYPE)
                 .setstring(FSR_IDXMETA_LONG_PATH_TEXT_FIELD, kRealPath);
             indexHeader(b, m);
         }},
        {"long_path_field_without_text",
         [](StreamBuilder& b) {
             CNMessageBase m(FSR_IDXMETA_FAMILY, FSR_IDXMETA_TYPE);
             // The field holds an object of the right family and type, but with a number inside
             // and no text.
             m.setObject(FSR_IDXMETA_LONG_PATH_FIELD, FSR_IDXMETA_FAMILY, FSR_IDXMETA_LONG_PATH_TYPE).setint64(1, 7);
             indexHeader(b, m);
         }},
        {"long_path_field_holding_a_number",
         [](StreamBuilder& b) {
             CNMessageBase m(FSR_IDXMETA_FAMILY, FSR_IDXMETA_TYPE);
             // Here the field is a plain number where an object is expected, one level above the
             // previous case.
             m.setint64(FSR_IDXMETA_LONG_PATH_FIELD, 42);
             indexHeader(b, m);
         }},
        {"long_path_with_an_embedded_nul",
         [](StreamBuilder& b) {
             // The NUL is added as a one-character string because a literal would end there.
             // Treated as a C string the path would shrink to "/src/a/x", a different and valid
             // name.
             indexHeader(b, longPathMessage(std::string(kAncestor) + "/x" + std::string(1, '\0') + "/file"));
         }},
        {"message_without_a_long_path",
         [](StreamBuilder& b) {
             CNMessageBase m(FSR_IDXMETA_FAMILY, FSR_IDXMETA_TYPE);
             // A well-formed message that lacks the one field a long-path item needs.
             m.setstring(3, "something else");
             indexHeader(b, m);
         }},
        {"message_split_but_never_completed",
         [](StreamBuilder& b) {
             const CNMessageBase m = longPathMessage(kRealPath);
             StreamBuilder all;
             // Pieces of half the size plus one byte give two of them, for example 126 and 124
             // bytes for 250. Only the first is sent, so the message stays incomplete when the
             // data arrives.
             indexHeader(all, m, messageSize(m) / 2 + 1);
             b.raw(PL_FS_INDEX_HDR, all.buffers()[0].payload(), all.buffers()[0].payloadLength());
         }},
    };
    return cases;
}

class BadIndexHeader : public ::testing::TestWithParam<BadIndexCase> {};

// Runs a damaged item and then a good one through the same session. The first must leave no trace
// on disk, the second must come out as if it stood alone.
TEST_P(BadIndexHeader, FailsTheLongPathItemAndWritesNothing)
{
    StreamRig rig;
    useRenamingFactory(rig);
    StreamBuilder b;
    b.fileHeader(MakeHeader(kAncestor, 4, longPathAttrs())).optHeader({1, 2, 3});
    GetParam().index(b);
    b.data("data").eof();
    feed(rig, b);
    // A good item after it is not disturbed by what was left over.
    StreamBuilder next;
    // This item has no optional header on purpose: an "acl:" call among its calls would show that
    // the three bytes kept for the failed item had leaked into it.
    next.fileHeader(MakeHeader("/src/next", 2, longPathAttrs()));
    indexHeader(next, longPathMessage(kRealPath + "2"));
    next.data("ok").eof();
    feed(rig, next);

    const Calls& calls = rig.log().calls;
    // The creation of the second item splits the log; the calls before it belong to the damaged
    // one.
    const auto secondItem = std::find(calls.begin(), calls.end(), "create:/src/next,v0");
    ASSERT_NE(secondItem, calls.end());
    const Calls first(calls.begin(), secondItem);
    EXPECT_FALSE(has(first, "reset:")) << ::testing::PrintToString(first);
    EXPECT_FALSE(has(first, "open")) << ::testing::PrintToString(first);
    EXPECT_FALSE(has(first, "write:")) << ::testing::PrintToString(first);
    EXPECT_FALSE(has(first, "acl:")) << ::testing::PrintToString(first);
    // The good item is compared call by call, so a leftover piece, name or optional header from
    // the first would show.
    EXPECT_EQ(Calls(secondItem, calls.end()),
              (Calls{"create:/src/next,v0", "reset:" + kRealPath + "2", "open", "write:2", "close", "delete"}));
    EXPECT_EQ(rig.failed(), 1u);
    EXPECT_EQ(rig.succeeded(), 1u);
    const std::vector<ResultLine> lines = rig.results();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].status, FSR_STATUS_FAILED) << lines[0];
    EXPECT_EQ(lines[1], (ResultLine{ok("/dest" + kRealPath + "2"), FSR_STATUS_SUCCEEDED}));
}

INSTANTIATE_TEST_SUITE_P(Cases, BadIndexHeader, ::testing::ValuesIn(badIndexCases()),
                         [](const auto& info) { return info.param.name; });

TEST(IndexHeader, LongPathItemWhoseIndexHeaderNeverComesIsRecordedFailed)
{
    StreamRig rig;
    useRenamingFactory(rig);
    StreamBuilder b;
    b.fileHeader(MakeHeader(kAncestor, 4, longPathAttrs())).optHeader({1, 2, 3}).data("data").eof();
    feed(rig, b);
    // The object was created and never opened, so neither the data nor the optional header reached
    // it; it is only deleted.
    EXPECT_EQ(rig.log().calls, (Calls{"create:/src/a,v0", "delete"}));
    // The real path never arrived, so the result line names the item by the ancestor from its file
    // header.
    EXPECT_EQ(rig.results(), (std::vector<ResultLine>{{BracketLine("/dest/src/a", "  DATA", FSR_ITEM_FAILED), 3}}));
    EXPECT_EQ(rig.failed(), 1u);
}

TEST(IndexHeader, DamagedIndexHeaderOfAnOpenItemFailsIt)
{
    StreamRig rig;
    useRenamingFactory(rig);
    StreamBuilder b;
    // This item has no long-path flag and is therefore opened at its file header. The twelve zero
    // bytes are as long as a frame, but they do not start with its magic.
    b.fileHeader(MakeHeader("/src/plain", 4)).raw(PL_FS_INDEX_HDR, std::vector<unsigned char>(12, 0));
    b.data("data").eof();
    feed(rig, b);
    // The object was already open, so it is closed before it is deleted. The missing "write:4"
    // shows that data after the damaged header is dropped.
    EXPECT_EQ(rig.log().calls, (Calls{"create:/src/plain,v0", "open", "close", "delete"}));
    EXPECT_EQ(rig.failed(), 1u);
    EXPECT_TRUE(rig.env().logged("Failed to parse IndexHeader buffer"));
}

TEST(IndexHeader, LongPathForAnItemOpenedAtItsHeaderIsIgnored)
{
    // An item that was opened at its header takes no name from the index.
    StreamRig rig;
    useRenamingFactory(rig);
    StreamBuilder b;
    b.fileHeader(MakeHeader("/src/plain", 2));
    indexHeader(b, longPathMessage(kRealPath));
    b.data("ok").eof();
    feed(rig, b);
    // There is no "reset:" entry although the message was valid and carried a path, and the item
    // still counts as restored.
    EXPECT_EQ(rig.log().calls, (Calls{"create:/src/plain,v0", "open", "write:2", "close", "delete"}));
    EXPECT_EQ(rig.succeeded(), 1u);
}

TEST(IndexHeader, LongPathExtentItemIsOpenedAndWritten)
{
    StreamRig rig;
    useRenamingFactory(rig);
    StreamBuilder b;
    b.fileHeader(MakeHeader(kAncestor, 4, longPathAttrs(KJ_FLAG_EXTENT)));
    // The real path of an extent has one more component below the long path, and the rename takes
    // it whole.
    indexHeader(b, longPathMessage(kRealPath + "/00000000"));
    b.data("data").eof();
    feed(rig, b);
    EXPECT_EQ(rig.log().calls, (Calls{"create:/src/a,v0", "reset:" + kRealPath + "/00000000", "open", "write:4",
                                      "close", "delete"}));
    // Written into its container's path; without the job's file-extent
    // handler nothing can account for it, so its result is a failure.
    EXPECT_EQ(rig.failed(), 1u);
    EXPECT_EQ(rig.session().getUnix()->GetTotalProcExtents(), 0u);
}

// ---- content-indexing restore ----

struct ContentIndexCase {
    const char* name;
    bool withEntry;
    Calls calls;
};

// In this mode an item without the long-path flag is opened by its index header too. In the first
// case "reset:" stands before "open", so the open cannot have happened at the file header.
class ContentIndexing : public ::testing::TestWithParam<ContentIndexCase> {};

TEST_P(ContentIndexing, EntryRenamesTheObjectBelowTheDestinationAndOpensIt)
{
    const ContentIndexCase& c = GetParam();
    StreamRig rig;
    useRenamingFactory(rig);
    FqnRestore::StreamModesForTesting modes;
    modes.contentIndexing = true;
    // Has to precede the file header, since it decides whether the object is opened there or left
    // for the index header.
    rig.session().SetStreamModesForTesting(modes);
    // Without the entry the message stays empty. The object then keeps the name from its file
    // header and is opened all the same.
    CNMessageBase m(FSR_IDXMETA_FAMILY, FSR_IDXMETA_TYPE);
    if (c.withEntry)
        m.setstring(static_cast<int>(0x85ED33A1u), "docs/report.txt");
    StreamBuilder b;
    b.fileHeader(MakeHeader("/src/ci", 0));
    indexHeader(b, m);
    feed(rig, b);
    EXPECT_EQ(rig.log().calls, c.calls);
    // Opened here: the data that follows has an object to go to.
    EXPECT_FALSE(FsrStreamTestAccess::openDelayed(rig.session()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContentIndexing,
    ::testing::Values(ContentIndexCase{"with_entry", true, {"create:/src/ci,v0", "reset:/dest/docs/report.txt", "open"}},
                      ContentIndexCase{"without_entry", false, {"create:/src/ci,v0", "open"}}),
    [](const auto& info) { return info.param.name; });

// ---- the real factory and objects, beyond PATH_MAX ----

constexpr uint64_t kDiskOptions = FSR_OPT_PROGRESS | FSR_OPT_OUT_OF_PLACE | FSR_OPT_STRIP_LEVELS;

// The same setup as a real job with the source path "/src", but with a session. It returns a plain
// pointer for rig.setFactory.
FsRestoreUnixObjectsFactory* makeFactory(FqnRestore& session, const std::string& dest)
{
    FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
    const char src[] = "/src";
    // sizeof counts the terminator, so the block has 5 + 20 zeroed bytes.
    table[0].path = static_cast<char*>(std::calloc(sizeof src + 20, 1));
    std::memcpy(table[0].path, src, sizeof src);
    auto* f =
        new FsRestoreUnixObjectsFactory(nullptr, table, 1, const_cast<char*>(dest.c_str()), kDiskOptions, &session);
    f->InitializeJobOptions(4711);
    return f;
}

// Walks to a path relative to root one component at a time, so that its
// length does not matter; -1 when a component is missing.
int openBelow(const std::string& root, const std::string& relative, int lastFlags)
{
    // Each step opens one component relative to the directory before it, so no call sees a path
    // near PATH_MAX. The caller closes the descriptor that is returned.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t pos = 0;
    while (fd >= 0 && pos < relative.size()) {
        size_t slash = relative.find('/', pos);
        if (slash == std::string::npos)
            slash = relative.size();
        // A leading or doubled slash gives an empty name, which is skipped.
        const std::string name = relative.substr(pos, slash - pos);
        pos = slash + 1;
        if (name.empty())
            continue;
        // True once nothing follows the component. For "/a/b", of size 4, "a" leaves pos at 3 and
        // "b" leaves it at 5, so only "b" is opened with lastFlags.
        const bool last = pos >= relative.size();
        // O_NOFOLLOW makes a symlink anywhere below root an error, so the walk proves that real
        // directories were created.
        const int flags = (last ? lastFlags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC;
        const int next = ::openat(fd, name.c_str(), flags);
        ::close(fd);
        // On failure this is -1, which ends the loop and becomes the result; the previous
        // descriptor has been closed by then.
        fd = next;
    }
    return fd;
}

// Reads from the descriptor's current position to the end and leaves it open for the caller to
// close.
std::string readFd(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// Appends components of 200 equal letters, a new letter each time, until the path is longer than
// minLength. From "/src" with a minimum of 1100 that takes six, since 4 + 6 * 201 = 1210. Each
// component stays below the usual 255-byte limit for a name.
std::string deepName(const std::string& start, size_t minLength)
{
    std::string path = start;
    for (char c = 'a'; path.size() <= minLength; ++c)
        path += "/" + std::string(200, c);
    return path;
}

// Restores a directory and then a file inside it, both with full paths too long for one system
// call, and checks them on disk by walking down component by component.
TEST(IndexHeaderOnDisk, FileAndDirectoryBeyondPathMaxAreRestoredUnderTheirRealPaths)
{
    TempDir dest;
    StreamRig rig(29, kDiskOptions, dest.path());
    rig.setFactory(makeFactory(rig.session(), dest.path()));

    const std::string deepDir = deepName("/src", PATH_MAX + 100);
    const std::string deepFile = deepDir + "/deep.txt";
    ASSERT_GT(dest.path().size() + deepFile.size(), static_cast<size_t>(PATH_MAX));
    // Cuts at the last slash at or before position 1000. The slashes stand at 4, 205, 406, 607,
    // 808 and 1009, so the ancestor has 808 characters: "/src" and four long components.
    const std::string ancestor = deepDir.substr(0, deepDir.rfind('/', 1000));

    ItemAttrs dirAttrs = longPathAttrs();
    // Modes 0710 and 0604 are unusual on purpose: default creation modes would not produce them,
    // so finding them on disk shows that the attributes were applied.
    dirAttrs.mode = 040710;
    ItemAttrs fileAttrs = longPathAttrs();
    fileAttrs.mode = 0100604;
    fileAttrs.mtime = fileAttrs.ctime = 1650000000;
    // The process's own ids, which it may set on its files without special rights.
    fileAttrs.uid = ::geteuid();
    fileAttrs.gid = ::getegid();

    StreamBuilder b;
    b.fileHeader(MakeHeader(ancestor, 0, dirAttrs));
    indexHeader(b, longPathMessage(deepDir));
    b.eof();
    b.fileHeader(MakeHeader(ancestor, 11, fileAttrs));
    // Pieces of 700 bytes spread a path of more than 4200 characters over several buffers, so this
    // also covers reassembly with real objects.
    indexHeader(b, longPathMessage(deepFile), 700);
    b.data("deep inside").eof();
    feed(rig, b);

    EXPECT_EQ(rig.succeeded(), 2u);
    EXPECT_EQ(rig.failed(), 0u);
    // The full path is over PATH_MAX, so a plain open would fail with ENAMETOOLONG even if the
    // file were there.
    const int file = openBelow(dest.path(), deepFile, O_RDONLY);
    ASSERT_GE(file, 0);
    struct stat st;
    ASSERT_EQ(::fstat(file, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_mtime, 1650000000);
    EXPECT_EQ(readFd(file), "deep inside");
    ::close(file);
    const int dir = openBelow(dest.path(), deepDir, O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(::fstat(dir, &st), 0);
    // The directory was restored first, so this also shows that creating the file inside it did
    // not change its mode.
    EXPECT_EQ(st.st_mode & 07777, 0710u);
    ::close(dir);
    // The ancestor that named the items until their index header came is
    // a plain directory on the way, not a restored file.
    const int parent = openBelow(dest.path(), ancestor, O_RDONLY | O_DIRECTORY);
    EXPECT_GE(parent, 0);
    if (parent >= 0)
        ::close(parent);

    const std::vector<ResultLine> lines = rig.results();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], (ResultLine{ok(dest.path() + deepFile), FSR_STATUS_SUCCEEDED}));
}

TEST(IndexHeaderOnDisk, LongPathLeavingTheDestinationFailsWithoutWriting)
{
    TempDir dest;
    TempDir outside;
    StreamRig rig(29, kDiskOptions, dest.path());
    rig.setFactory(makeFactory(rig.session(), dest.path()));
    // Seven components, "/src" and six long ones. Twelve times ".." undoes these and leaves five
    // more levels to climb before the path turns to the outside directory.
    std::string escape = deepName("/src", 1100);
    for (size_t i = 0; i < 12; ++i)
        escape += "/..";
    escape += outside.path() + "/evil";
    // The cut at 808 characters lies before the first "..", so the name in the file header is
    // harmless. The refusal has to come from the path in the index header.
    const std::string ancestor = escape.substr(0, escape.rfind('/', 1000));
    StreamBuilder b;
    b.fileHeader(MakeHeader(ancestor, 3, longPathAttrs()));
    indexHeader(b, longPathMessage(escape));
    b.data("bad").eof();
    feed(rig, b);
    struct stat st;
    // lstat would also find a symlink at that place, so nothing of any kind may have been created
    // there.
    EXPECT_NE(::lstat((outside.path() + "/evil").c_str(), &st), 0);
    EXPECT_EQ(rig.succeeded(), 0u);
    EXPECT_EQ(rig.failed(), 1u);
}

// Container metadata reaches a container item's object.
struct ContainerCase {
    const char* name;
    const char* count;  // nullptr: no entry
    const char* size;
    // When set, a pre-header names the container before its file header does. The expected extent
    // count is then 1 instead of the number sent.
    bool byIndex;
    uint64_t expectCount;
    uint64_t expectSize;
    bool lastExtent;
};

class ContainerGeometry : public ::testing::TestWithParam<ContainerCase> {};

TEST_P(ContainerGeometry, EntriesGoToTheContainerObject)
{
    const ContainerCase& c = GetParam();
    TempDir dest;
    StreamRig rig(29, kDiskOptions, dest.path());
    rig.setFactory(makeFactory(rig.session(), dest.path()));
    CNMessageBase m(FSR_IDXMETA_FAMILY, FSR_IDXMETA_TYPE);
    // A null pointer leaves the entry out of the message altogether, which is different from
    // sending an empty string.
    if (c.count)
        m.setstring(static_cast<int>(0x2089DE11u), c.count);
    if (c.size)
        m.setstring(static_cast<int>(0x5919F12Eu), c.size);
    ItemAttrs a;
    a.flags = KJ_FLAG_CONTAINER;
    a.uid = ::geteuid();
    a.gid = ::getegid();
    StreamBuilder b;
    if (c.byIndex)
        b.preHeader(0x100, 0, "/src/container");
    b.fileHeader(MakeHeader("/src/container", 0, a));
    indexHeader(b, m);
    // No end-of-file buffer is fed, so the object still exists and can be inspected below.
    feed(rig, b);
    // The cast gives null both when there is no current object and when it has another type, so
    // the assertion covers both before the object is used.
    auto* object = dynamic_cast<FsRestoreUnixObject*>(FsrStreamTestAccess::currentObject(rig.session()));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->getNumExtents(), c.expectCount);
    EXPECT_EQ(object->getExtentSize(), c.expectSize);
    // Expected true as soon as either entry was sent, including size without count, and false when
    // neither was.
    EXPECT_EQ(rig.session().getUnix()->IsContainerFileLastExtent(), c.lastExtent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContainerGeometry,
    ::testing::Values(ContainerCase{"count_and_size", "5", "1048576", false, 5, 1048576, true},
                      ContainerCase{"announced_by_the_index_counts_one", "5", "4096", true, 1, 4096, true},
                      ContainerCase{"size_only", nullptr, "4096", false, 0, 4096, true},
                      ContainerCase{"neither", nullptr, nullptr, false, 0, 0, false}),
    [](const auto& info) { return info.param.name; });

TEST(IndexHeaderOnDisk, ContainerGeometryThatIsNotANumberFailsTheItem)
{
    TempDir dest;
    StreamRig rig(29, kDiskOptions, dest.path());
    rig.setFactory(makeFactory(rig.session(), dest.path()));
    CNMessageBase m(FSR_IDXMETA_FAMILY, FSR_IDXMETA_TYPE);
    // Starts with a digit on purpose: a parser that stops at the first other character would read
    // 5 and accept it, while the item is expected to fail.
    m.setstring(static_cast<int>(0x2089DE11u), "5 extents");
    ItemAttrs a;
    a.flags = KJ_FLAG_CONTAINER;
    StreamBuilder b;
    b.fileHeader(MakeHeader("/src/container", 0, a));
    indexHeader(b, m);
    b.eof();
    feed(rig, b);
    // After the failure no object remains, and the last-extent state was not set by the rejected
    // entry.
    EXPECT_EQ(FsrStreamTestAccess::currentObject(rig.session()), nullptr);
    EXPECT_EQ(rig.failed(), 1u);
    EXPECT_FALSE(rig.session().getUnix()->IsContainerFileLastExtent());
}

}  // namespace
